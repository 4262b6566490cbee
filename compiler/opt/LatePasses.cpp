// Late program passes, fetch-usage recording and the constant-slot passes.
//
// Memory-export chains. The value of a memory export (an OP_EXPORT of the
// output list writing MEM i) comes through a chain: OP_270 and OP_289 are
// the links the pass counts, OP_214 and OP_MEM_STORE continue the chain
// through their last source, OP_287 wraps the export's value, phis merge
// chains. Each link gets (count, length) in per-channel words 3 and 4: the
// fewest and the most links below it, min and max over a phi's sources.
// The program's chain depth limit L bounds the count: a link whose count
// exceeds L goes and so does the chain between it and the next link.
// Removed links are read through: every reader of a removed link reads the
// next live link instead, as memoryChainNext sees it. The walk is
// iterative: a stack of links still to finish, a descent along source 1
// that pushes unfinished links, and an ascent that finishes the top one;
// finished links carry the pass's stamp in their stamp word.
//
// Colour alpha. A work stack of (instruction, component) pairs walks back
// from the w component of the colour exports; each instruction carries, in
// its stamp word above the program's pass stamp, a bit for every component
// already visited (at most 15 above it), and the pass raises the stamp by
// 15 at its end so that the marks lapse.
//
// Input fetches. Grouping key, start and span come from
// IrInstruction::inputFetchKey (key 0, start 0, span 4 for every fetch, so
// every member lies within reach of its group's start).
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/LatePasses.h"

#include <algorithm>

#include "compiler/il/IlTranslator.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/InstructionWalk.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/Regions.h"

namespace zel {

namespace {

// Per-channel words of a chain link: its count and its length.
constexpr int CHAIN_COUNT_WORD = 3;
constexpr int CHAIN_LENGTH_WORD = 4;
// Per-channel words of a grouped input fetch: the id of its copy and the
// largest distance of a member from the group's start.
constexpr int GROUP_COPY_WORD = 3;
constexpr int GROUP_DISTANCE_WORD = 4;
// A walk along links that point backwards ends long before this; the bound
// only guards against a malformed cycle.
constexpr int MAX_CHAIN_STEPS = 1000000;

// The program's pass stamp raised by `by` (wrapping as the 32-bit word it
// is); answers the new stamp.
uint32_t raisePassStamp(IrProgram& program, uint32_t by) {
    const uint32_t stamp = static_cast<uint32_t>(program.passStamp) + by;
    program.passStamp = static_cast<int32_t>(stamp);
    return stamp;
}

// Sources of live instructions other than `except` that read `definition`.
int32_t countReaders(const IrProgram& program, const IrInstruction* definition,
                     const IrInstruction* except) {
    int32_t n = 0;
    forEachLiveInstruction(program, [&](IrInstruction& in) {
        if (&in == except) return;
        for (int i = 1; i <= in.srcCount; ++i)
            if (in.operand(i).definition == definition) ++n;
    });
    return n;
}

// Every source of a live instruction that reads `old` reads `replacement`
// (swizzles and modifiers kept; uses move with the program's bookkeeping).
void redirectReaders(const IrProgram& program, IrInstruction* old, IrInstruction* replacement,
                     IrContext& ctx) {
    forEachLiveInstruction(program, [&](IrInstruction& in) {
        if (&in == old) return;
        for (int i = 1; i <= in.srcCount; ++i)
            if (in.operand(i).definition == old) relinkSource(in, i, replacement, ctx);
    });
}

// Takes a live instruction out of its block and gives back the uses of its
// sources (lists and counts alike). Its source links stay, so that chain
// walks can read through it.
void removeInstruction(IrInstruction& in, IrContext& ctx) {
    if (!in.isLive()) return;
    for (int i = 1; i <= in.srcCount; ++i) dropReaderUse(in.operand(i).definition, &in, ctx);
    in.removeKeepingUseCounts(ctx);
}

// Links of a chain.
bool isLinkOpcode(uint32_t opcode) {
    return opcode == OP_PHI || opcode == OP_270 || opcode == OP_289;
}
bool isLiveLink(const IrInstruction& in) { return in.isLive() && isLinkOpcode(in.opcode()); }
// The source a chain continues through.
int chainSource(const IrInstruction& in) {
    return (in.opcode() == OP_214 || in.opcode() == OP_MEM_STORE) ? in.srcCount : 1;
}

// Sources 1 and (when the instruction has it) 2 read `definition`.
void setChainSources(IrInstruction& in, IrInstruction* definition, IrContext& ctx) {
    relinkSource(in, 1, definition, ctx);
    if (in.srcCount >= 2) relinkSource(in, 2, definition, ctx);
}

struct ChainWords {
    uint32_t count = 0;
    uint32_t length = 0;
};

// One run of the chain pass over one memory export.
class ChainWalk {
public:
    ChainWalk(IrProgram& program, IrContext& ctx, uint32_t stamp)
        : program_(program),
          ctx_(ctx),
          stamp_(stamp),
          limit_(program.exportChainDepthLimit),
          stack_(IrPtrVector::create(ctx, IR_POOL_PASS, 16)) {}

    // Answers whether anything changed.
    bool run(IrInstruction& exportInstruction) {
        stack_->push(&exportInstruction);
        while (!stack_->empty() && !gaveUp_) {
            IrInstruction* top = stack_->get<IrInstruction>(stack_->size() - 1);
            if (!descend(memoryChainNext(*top, 1))) break;
            top = stack_->get<IrInstruction>(stack_->size() - 1);
            if (top->isPhi()) {
                ascendPhi(*top);
            } else if (top->opcode() == OP_270 || top->opcode() == OP_289) {
                ascendLink(*top);
            } else {
                ascendOther(*top);
            }
        }
        return changed_;
    }

private:
    bool finished(const IrInstruction& in) const { return in.stampWord == stamp_; }
    ChainWords wordsOf(const IrInstruction* in) const {
        if (in == nullptr || in->srcCount == 0 || !finished(*in)) return {};
        return {in->perChannel[CHAIN_COUNT_WORD], in->perChannel[CHAIN_LENGTH_WORD]};
    }
    void finish(IrInstruction& in, ChainWords words) {
        in.perChannel[CHAIN_COUNT_WORD] = words.count;
        in.perChannel[CHAIN_LENGTH_WORD] = words.length;
        in.stampWord = stamp_;
        stack_->popBack();
        running_ = words;
    }
    void giveUp() {
        program_.flags |= PROGRAM_FLAG_CHAIN_THROUGH_LOOP;
        gaveUp_ = true;
    }

    // Pushes the unfinished links from `start` down; ends at an instruction
    // without sources or a finished link, whose words become the running
    // words. False when the walk gave up (a loop header's phi).
    bool descend(IrInstruction* start) {
        IrInstruction* x = start;
        while (x != nullptr && x->srcCount != 0 && !finished(*x)) {
            x->perChannel[CHAIN_COUNT_WORD] = 0;
            x->perChannel[CHAIN_LENGTH_WORD] = 0;
            stack_->push(x);
            if (x->isPhi() && x->owner != nullptr && x->owner->isLoopHeader()) {
                giveUp();
                return false;
            }
            // A link met again while it is still on the stack: a cycle that
            // no loop header closes, which well-formed programs never have.
            if (stack_->size() > static_cast<uint32_t>(ctx_.instructionCounter) + 1) {
                giveUp();
                return false;
            }
            x = memoryChainNext(*x, 1);
        }
        running_ = wordsOf(x);
        return true;
    }

    void ascendPhi(IrInstruction& t) {
        for (int k = 1; k <= t.srcCount; ++k) {
            IrInstruction* d = memoryChainNext(t, k);
            if (d != nullptr && d->srcCount != 0 && !finished(*d)) {
                descend(d);
                return;  // the new top is finished first
            }
        }
        uint32_t fewest = 0xFFFFFFFFu;
        uint32_t most = 0;
        IrInstruction* common = t.srcCount != 0 ? memoryChainNext(t, 1) : nullptr;
        bool same = true;
        bool joinable = false;
        for (int k = 1; k <= t.srcCount; ++k) {
            IrInstruction* d = memoryChainNext(t, k);
            const ChainWords w = wordsOf(d);
            if (d != common) same = false;
            if (static_cast<int64_t>(w.count) < limit_) {
                if (d != t.operandDefinition(k)) {
                    joinable = true;
                    if (w.length == w.count) {
                        forwardChainLiteral(program_, t, k, ctx_);
                        changed_ = true;
                    }
                }
            } else {
                cutMemoryChain(program_, t, k, ctx_);
                if (d != nullptr) relinkSource(t, k, d, ctx_);
                changed_ = true;
            }
            if (w.count < fewest) fewest = w.count;
            if (w.length > most) most = w.length;
        }
        const ChainWords words{t.srcCount != 0 ? fewest : 0, most};
        if (same && !joinable && common != nullptr) {
            // Every source reaches the same link: the phi merges nothing.
            for (int k = 1; k <= t.srcCount; ++k) cutMemoryChain(program_, t, k, ctx_);
            redirectReaders(program_, &t, common, ctx_);
            finish(t, words);
            removeInstruction(t, ctx_);
            changed_ = true;
            return;
        }
        if (words.count != words.length && words.count == 0)
            program_.flags |= PROGRAM_FLAG_CHAIN_THROUGH_LOOP;
        finish(t, words);
    }

    void ascendLink(IrInstruction& t) {
        const ChainWords below = running_;
        const ChainWords words{below.count + 1, below.length + 1};
        finish(t, words);
        if (limit_ >= static_cast<int64_t>(words.length)) {
            IrInstruction* d = t.operandDefinition(1);
            if (d != nullptr && d->isLive() && d->opcode() == OP_214 && d->srcCount != 0 &&
                d->operandDefinition(d->srcCount) != nullptr) {
                setChainSources(t, d->operandDefinition(d->srcCount), ctx_);
                if (countReaders(program_, d, nullptr) == 0) removeInstruction(*d, ctx_);
                changed_ = true;
            }
            if (below.count == below.length) {
                forwardChainLiteral(program_, t, 1, ctx_);
                changed_ = true;
            }
        }
        if (limit_ < static_cast<int64_t>(words.count)) {
            cutMemoryChain(program_, t, 1, ctx_);
            if (IrInstruction* next = memoryChainNext(t, 1))
                redirectReaders(program_, &t, next, ctx_);
            removeInstruction(t, ctx_);
            changed_ = true;
        }
    }

    void ascendOther(IrInstruction& t) {
        IrInstruction* next = memoryChainNext(t, 1);
        if (next != nullptr && next != t.operandDefinition(1)) {
            setChainSources(t, next, ctx_);
            changed_ = true;
        }
        stack_->popBack();
    }

    IrProgram& program_;
    IrContext& ctx_;
    const uint32_t stamp_;
    const int64_t limit_;
    IrPtrVector* stack_;
    ChainWords running_;
    bool changed_ = false;
    bool gaveUp_ = false;
};

}  // namespace

// Memory-export chains ------------------------------------------------------------

IrInstruction* findMemoryExport(const IrProgram& program, int32_t index) {
    const IrPtrVector* outputs = program.outputList;
    if (outputs == nullptr) return nullptr;
    for (uint32_t k = 0; k < outputs->size(); ++k) {
        IrInstruction* in = outputs->get<IrInstruction>(k);
        if (in != nullptr && in->isLive() && in->opcode() == OP_EXPORT &&
            in->operand(0).kind == REGTYPE_MEM && in->operand(0).number == index)
            return in;
    }
    return nullptr;
}

IrInstruction* memoryChainNext(const IrInstruction& instruction, int operand) {
    if (operand < 1 || operand > instruction.srcCount) return nullptr;
    IrInstruction* d = instruction.operandDefinition(operand);
    for (int steps = 0; d != nullptr && steps < MAX_CHAIN_STEPS; ++steps) {
        if (isLiveLink(*d) || d->srcCount == 0) return d;
        d = d->operandDefinition(chainSource(*d));
    }
    return nullptr;
}

void cutMemoryChain(IrProgram& program, IrInstruction& instruction, int operand, IrContext& ctx) {
    if (operand < 1 || operand > instruction.srcCount) return;
    IrInstruction* d = instruction.operandDefinition(operand);
    for (int steps = 0; d != nullptr && steps < MAX_CHAIN_STEPS; ++steps) {
        if (isLinkOpcode(d->opcode()) || d->srcCount == 0) return;
        IrInstruction* next = d->operandDefinition(chainSource(*d));
        if (d->isLive()) {
            // An instruction some other reader still needs stays, and with
            // it the chain it reads.
            if (countReaders(program, d, &instruction) != 0) return;
            removeInstruction(*d, ctx);
        }
        d = next;
    }
}

bool forwardChainLiteral(IrProgram& program, IrInstruction& instruction, int operand,
                         IrContext& ctx) {
    if (operand < 1 || operand > instruction.srcCount) return false;
    bool changed = false;
    IrInstruction* d = instruction.operandDefinition(operand);
    for (int steps = 0; d != nullptr && steps < MAX_CHAIN_STEPS; ++steps) {
        if (isLinkOpcode(d->opcode()) || d->srcCount == 0) break;
        IrInstruction* next = d->operandDefinition(chainSource(*d));
        if (d->isLive() && d->opcode() == OP_MEM_STORE && d->srcCount == 3) {
            const IrInstruction* move = d->operandDefinition(2);
            IrInstruction* literal = move != nullptr ? move->operandDefinition(1) : nullptr;
            if (move != nullptr && move->isLive() && move->category() == CATEGORY_MOVE &&
                move->dstCount != 0 && literal != nullptr && literal->isLiteralDeclaration() &&
                selectorByte(move->operand(1).selector, 0) == 0 &&
                literal->isLiteralComponentDefined(0) && !move->hasSourceModifier(1) &&
                move->saturate == 0 && move->outputShift == 0 && !move->hasPreviousValue()) {
                // The store reads, through the move, the literal's components
                // that the move copies; every component it reads must be one
                // the move writes.
                const uint32_t read = d->operand(2).selector;
                const uint32_t mask = move->operand(0).selector;
                bool covered = true;
                for (uint32_t p = 0; p < 4; ++p) {
                    const uint32_t c = selectorByte(read, p);
                    if (c < 4 && selectorByte(mask, c) != MASK_WRITTEN) covered = false;
                }
                if (covered) {
                    const uint32_t swizzle = composeSwizzles(
                        InnerSwizzle{move->operand(1).selector}, OuterSwizzle{read});
                    setSourceOperand(*d, 2, literal, swizzle, d->isSourceAbsolute(2),
                                     d->isSourceNegated(2), ctx);
                    changed = true;
                }
            }
        }
        d = next;
    }
    (void)program;
    return changed;
}

bool simplifyMemoryExportChain(IrProgram& program, int32_t index, IrContext& ctx) {
    IrInstruction* e = findMemoryExport(program, index);
    if (e == nullptr || e->srcCount == 0) return false;
    bool changed = false;
    IrInstruction* v = e->operandDefinition(1);
    if (v != nullptr && v->opcode() == OP_287 && v->srcCount != 0 &&
        v->operandDefinition(1) != nullptr) {
        IrInstruction* inner = v->operandDefinition(1);
        setChainSources(*e, inner, ctx);
        if (countReaders(program, v, nullptr) == 0) removeInstruction(*v, ctx);
        v = inner;
        changed = true;
    }
    if (v != nullptr && v->isLive() && v->opcode() == OP_289) {
        v->changeOpcode(OP_270, ctx);
        changed = true;
    }
    const uint32_t stamp = raisePassStamp(program, 1);
    program.flags &= ~PROGRAM_FLAG_CHAIN_THROUGH_LOOP;
    ChainWalk walk(program, ctx, stamp);
    return walk.run(*e) || changed;
}

void simplifyMemoryExportChains(IrProgram& program, IrContext& ctx) {
    if (program.shaderKind != SHADER_KIND_GEOMETRY) return;
    bool changed = false;
    if ((program.flags & PROGRAM_FLAG_ALL_MEMORY_EXPORTS) != 0) {
        const int32_t count = ctx.target != nullptr ? ctx.target->memoryExportCount() : 0;
        for (int32_t i = 0; i < count; ++i)
            if (ctx.target->memoryExportPresent(i))
                changed |= simplifyMemoryExportChain(program, i, ctx);
    } else {
        changed = simplifyMemoryExportChain(program, 0, ctx);
    }
    if (!changed) return;
    removeDeadInstructions(program, ctx, false);
    program.invalidateBlockOrders();
    program.canonicalizeBlocks(program.entry, program.exit);
}

// Colour alpha ----------------------------------------------------------------------

namespace {

// Components of source `i` of `in` that produce component `c` of its result
// (bit k for component k).
uint32_t producingComponents(const IrInstruction& in, int i, uint32_t c, IrContext& ctx) {
    const uint32_t swizzle = in.operand(i).selector;
    const uint32_t cls = componentClass(*in.descriptor, in, ctx);
    uint32_t bits = 0;
    auto add = [&bits](uint32_t component) {
        if (component < 4) bits |= 1u << component;
    };
    if (cls == 3 || cls == 4 || cls == 5 || in.opcode() == OP_331) {
        for (uint32_t p = 0; p < 4; ++p) add(selectorByte(swizzle, p));
    } else if (cls == 16) {
        add(selectorByte(swizzle, 0));
        if (in.opcode() == OP_335) add(selectorByte(swizzle, 1));
    } else if (isScalarUnitInstruction(ctx, in)) {
        const int32_t r = replicatedComponent(swizzle);
        if (r >= 0) add(static_cast<uint32_t>(r));
    } else {
        add(selectorByte(swizzle, c));
    }
    return bits;
}

}  // namespace

void markColorAlphaSources(IrProgram& program, IrContext& ctx) {
    const uint32_t base = static_cast<uint32_t>(program.passStamp);
    IrPtrVector* instructions = IrPtrVector::create(ctx, IR_POOL_PASS, 16);
    IrPtrVector* components = IrPtrVector::create(ctx, IR_POOL_PASS, 16);
    auto visitedBits = [base](const IrInstruction& in) {
        const uint32_t rel = in.stampWord - base;
        return rel >= 1 && rel <= 15 ? rel : 0u;
    };
    forEachLiveInstruction(program, [&](IrInstruction& in) {
        if (in.category() == CATEGORY_EXPORT && in.operand(0).kind == REGTYPE_EC && writesW(in)) {
            instructions->push(&in);
            components->pushWord(3);
        }
    });
    while (!instructions->empty()) {
        IrInstruction* m = static_cast<IrInstruction*>(instructions->popBack());
        const uint32_t c = components->wordAt(components->size() - 1);
        components->popBack();
        if ((m->descriptor->flags & OPCODE_FLAG_FETCH_RESOURCE) != 0 && ctx.target != nullptr)
            ctx.target->markResourceReferenced(m->perChannel[1]);
        const uint32_t category = m->category();
        const bool indexed = category >= 39 && category <= 43;
        if (!m->isComputation() && !m->isPhi() && !indexed) continue;
        const int first = m->isConditionalSelect() ? 2 : 1;
        const int last = indexed ? 1 : m->fixedSourceCount();
        for (int i = first; i <= last && i <= m->srcCount; ++i) {
            IrInstruction* definition = m->operand(i).definition;
            if (definition == nullptr) continue;
            const uint32_t wanted = producingComponents(*m, i, c, ctx);
            for (int j = 0; j < 4; ++j) {
                if (((wanted >> j) & 1u) == 0) continue;
                int component = j;
                IrInstruction* producer = findComponentDefinition(definition, &component);
                if (producer == nullptr) continue;
                const uint32_t bit = 1u << component;
                const uint32_t seen = visitedBits(*producer);
                if ((seen & bit) != 0) continue;
                producer->stampWord = base + (seen | bit);
                instructions->push(producer);
                components->pushWord(static_cast<uint32_t>(component));
            }
        }
    }
    raisePassStamp(program, 15);
}

// Input fetches --------------------------------------------------------------------------

namespace {

// The register type a source reads (its definition's destination in
// linked form).
uint32_t sourceType(const IrInstruction& in, int i) {
    const IrOperand& o = in.operand(i);
    return o.definition != nullptr ? o.definition->operand(0).kind : o.kind;
}

bool isGroupedInputType(uint32_t type) {
    return type == REGTYPE_BARY_HOS || type == REGTYPE_PRIM || type == REGTYPE_QUAD ||
           type == REGTYPE_SI;
}

bool isInputFetch(const IrInstruction& in) {
    return in.isLive() && in.isFetchOrMemoryOperation() && in.category() == CATEGORY_INPUT_FETCH &&
           in.srcCount >= 1 && isGroupedInputType(sourceType(in, 1));
}

struct FetchGroup {
    uint32_t key;
    uint32_t type;
    uint32_t swizzle;
    IrPtrVector* members;  // in list order
    IrPtrVector* starts;   // words, beside the members
};

// Two operands name the same register; an operand addressed relatively may
// name any register of its type.
bool sameRegister(const IrInstruction& a, int i, const IrInstruction& b, int j) {
    const IrOperand& x = a.operand(i);
    const IrOperand& y = b.operand(j);
    if (x.kind != y.kind || x.kind >= REGISTER_TYPE_NONE) return false;
    if (a.operandRelativeMode(i) != 0 || b.operandRelativeMode(j) != 0) return true;
    return x.number == y.number;
}

bool writesRegisterReadBy(const IrInstruction& writer, const IrInstruction& reader) {
    if (writer.dstCount == 0) return false;
    for (int i = 1; i <= reader.srcCount; ++i)
        if (sameRegister(writer, 0, reader, i)) return true;
    return false;
}

// `member` can move up to just behind `anchor` (same block, earlier in the
// list): no instruction in between writes what it reads, reads what it
// writes or writes what it writes.
bool canMoveBehind(const IrInstruction& member, const IrInstruction& anchor) {
    if (member.owner == nullptr || member.owner != anchor.owner) return false;
    const IrInstruction* end = member.owner->endMarker();
    const IrListNode* n = anchor.next;
    for (; n != nullptr && n != &member; n = n->next) {
        const IrInstruction& x = *IrInstruction::fromNode(n);
        if (&x == end) return false;  // the member is not behind the anchor
        if (!x.isLive() || x.isBlockMarker()) continue;
        if (writesRegisterReadBy(x, member) || writesRegisterReadBy(member, x)) return false;
        if (x.dstCount != 0 && member.dstCount != 0 && sameRegister(x, 0, member, 0)) return false;
    }
    return n == &member;
}

void groupFetchesOfBlock(IrProgram& program, Block& block, IrContext& ctx) {
    IrPtrVector* groups = IrPtrVector::create(ctx, IR_POOL_PASS, 4);
    for (IrInstruction* in = block.firstInstruction(); in != nullptr && in != block.endMarker();
         in = IrInstruction::fromNode(in->next)) {
        if (!isInputFetch(*in)) continue;
        uint32_t key = 0, start = 0, span = 0;
        IrInstruction::inputFetchKey(&key, &start, &span);
        const uint32_t type = sourceType(*in, 1);
        const uint32_t swizzle = in->operand(1).selector;
        FetchGroup* group = nullptr;
        for (uint32_t g = 0; g < groups->size() && group == nullptr; ++g) {
            FetchGroup* candidate = groups->get<FetchGroup>(g);
            if (candidate->key == key && candidate->type == type && candidate->swizzle == swizzle)
                group = candidate;
        }
        if (group == nullptr) {
            group = ctx.make<FetchGroup>(IR_POOL_PASS);
            *group = FetchGroup{key, type, swizzle, IrPtrVector::create(ctx, IR_POOL_PASS),
                                IrPtrVector::create(ctx, IR_POOL_PASS)};
            groups->push(group);
        }
        group->members->push(in);
        group->starts->pushWord(start);
    }
    IlRegister* mfn = nullptr;
    // Groups in creation order; a sweep may append the members that lie
    // too far from their group's start as a further group.
    for (uint32_t g = 0; g < groups->size(); ++g) {
        const FetchGroup* group = groups->get<FetchGroup>(g);
        const uint32_t n = group->members->size();
        if (n < 2) continue;
        uint32_t key = 0, start = 0, span = 0;
        IrInstruction::inputFetchKey(&key, &start, &span);
        // The first member: the smallest start, the earliest on ties.
        uint32_t firstIndex = 0;
        for (uint32_t k = 1; k < n; ++k)
            if (group->starts->wordAt(k) < group->starts->wordAt(firstIndex)) firstIndex = k;
        IrInstruction* first = group->members->get<IrInstruction>(firstIndex);
        const uint32_t groupStart = group->starts->wordAt(firstIndex);
        if (mfn == nullptr) mfn = program.registers->findOrCreate(REGTYPE_MFN, 0, 0);

        IrInstruction* copy = IrInstruction::create(OP_INDEX_LOAD, ctx);
        IrOperand& former = first->operand(0);
        copy->operand(0).kind = former.kind;
        copy->operand(0).number = former.number;
        copy->operand(0).reg = former.reg;
        copy->operand(0).selector = former.selector;
        copy->bindOperandRegister(1, mfn);
        copy->operand(1).selector = SWIZZLE_IDENTITY;
        if (former.reg != nullptr) {
            former.reg->removeDefinition(first);
            former.reg->addDefinition(copy);
        }
        first->bindOperandRegister(0, mfn);
        first->operand(0).selector = WRITE_MASK_ALL;
        mfn->addDefinition(first);
        block.insertInstructionAfter(first, copy);
        mfn->addUse(1, copy);
        first->perChannel[GROUP_COPY_WORD] = static_cast<uint32_t>(copy->id);
        first->perChannel[GROUP_DISTANCE_WORD] = 0;

        FetchGroup* further = nullptr;
        IrInstruction* anchor = copy;
        for (uint32_t k = 0; k < n; ++k) {
            IrInstruction* member = group->members->get<IrInstruction>(k);
            const uint32_t memberStart = group->starts->wordAt(k);
            const uint32_t distance = memberStart + span - groupStart;
            if (distance > INPUT_FETCH_GROUP_SPAN) {
                if (further == nullptr) {
                    further = ctx.make<FetchGroup>(IR_POOL_PASS);
                    *further = FetchGroup{group->key, group->type, group->swizzle,
                                          IrPtrVector::create(ctx, IR_POOL_PASS),
                                          IrPtrVector::create(ctx, IR_POOL_PASS)};
                    groups->push(further);
                }
                further->members->push(member);
                further->starts->pushWord(memberStart);
                continue;
            }
            if (member != first) {
                if (!canMoveBehind(*member, *anchor)) continue;
                member->unlink();
                block.insertInstructionAfter(anchor, member);
                anchor = member;
                // A previous-value operand stays the last source.
                int added = 0;
                if (member->hasPreviousValue()) {
                    member->addSourceRegister(mfn);
                    added = member->srcCount - 1;
                } else {
                    member->appendSourceRegister(mfn);
                    added = member->srcCount;
                }
                mfn->addUse(added, member);
            }
            if (distance > first->perChannel[GROUP_DISTANCE_WORD])
                first->perChannel[GROUP_DISTANCE_WORD] = distance;
        }
    }
}

}  // namespace

void groupInputFetches(IrProgram& program, IrContext& ctx) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        groupFetchesOfBlock(program, *b, ctx);
}

// Barrier ----------------------------------------------------------------------------------

BarrierBlock* insertBarrierBlock(IrProgram& program, IrContext& ctx) {
    if (program.barrierInstruction == nullptr || program.exit == nullptr) return nullptr;
    // The flag goes up to every enclosing header.
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if ((b->flags & BLOCK_FLAG_BARRIER_PATH) == 0) continue;
        Block* from = b;
        for (uint32_t steps = 0; steps <= program.blockCount(); ++steps) {
            Block* header = precedingHeader(program, from);
            if (header == nullptr || (header->flags & BLOCK_FLAG_BARRIER_PATH) != 0) break;
            header->flags |= BLOCK_FLAG_BARRIER_PATH;
            from = header;
        }
    }
    // The walk back from EXIT.
    Block* x = program.exit->hasPredecessors() ? program.exit->predecessor(0) : nullptr;
    Block* at = nullptr;
    for (uint32_t steps = 0; x != nullptr && steps <= 2 * program.blockCount(); ++steps) {
        if (x->isBarrier()) return nullptr;
        if ((x->flags & BLOCK_FLAG_BARRIER_PATH) != 0) {
            at = x;
            break;
        }
        if (x->isPostLoopFooter()) {
            LoopHeaderBlock* header = static_cast<PostLoopFooterBlock*>(x)->header;
            if (header == nullptr) break;
            if ((header->flags & BLOCK_FLAG_BARRIER_PATH) != 0) {
                at = x;
                break;
            }
            x = header->firstSimpleOrEntryPredecessor();
        } else if (x->isIfFooter()) {
            IfHeaderBlock* header = static_cast<IfFooterBlock*>(x)->header;
            if (header == nullptr) break;
            if ((header->flags & BLOCK_FLAG_BARRIER_PATH) != 0) {
                at = x;
                break;
            }
            x = header->hasPredecessors() ? header->predecessor(0) : nullptr;
        } else {
            x = x->hasPredecessors() ? x->predecessor(0) : nullptr;
        }
    }
    if (at == nullptr) return nullptr;
    BarrierBlock* barrier =
        BarrierBlock::create(IrInstruction::clone(*program.barrierInstruction, ctx, false), ctx);
    program.insertBlockAfter(at, barrier);
    program.invalidateBlockOrders();
    at->addEdge(barrier);
    return barrier;
}

// Emitter --------------------------------------------------------------------------------

IrInstruction* groupedFetchCopy(const IrInstruction& fetch, uint32_t* count) {
    if (fetch.category() != CATEGORY_INPUT_FETCH || fetch.perChannel[GROUP_COPY_WORD] == 0 ||
        fetch.owner == nullptr)
        return nullptr;
    const auto id = static_cast<int32_t>(fetch.perChannel[GROUP_COPY_WORD]);
    Block& block = *fetch.owner;
    for (IrInstruction* i = block.firstInstruction(); i != block.endMarker();
         i = IrInstruction::fromNode(i->next)) {
        if (i->id != id || i->opcode() != OP_INDEX_LOAD) continue;
        if (count != nullptr)
            *count = std::clamp<uint32_t>(fetch.perChannel[GROUP_DISTANCE_WORD], 1u,
                                          INPUT_FETCH_GROUP_SPAN);
        return i;
    }
    return nullptr;
}

void recordFetchUsage(IrContext& ctx, const IrInstruction& instruction) {
    if ((instruction.descriptor->flags & OPCODE_FLAG_FETCH_RESOURCE) == 0 || ctx.target == nullptr)
        return;
    const uint32_t resource = instruction.perChannel[1];
    const uint32_t opcode = instruction.opcode();
    if (opcode != OP_275 && opcode != OP_276 && ctx.program != nullptr) {
        if (const il::IlSamplerState* state = il::samplerStateOf(*ctx.program, instruction))
            ctx.target->markFetchResourceForRegister(state->sampler, resource);
    }
    ctx.target->countFetchResourceUse(resource);
    const uint32_t mask = instruction.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_SKIPPED)
            ctx.target->markFetchResourceForComponent(c, resource);
}

// Constant slots ---------------------------------------------------------------------------

namespace {

int32_t constantSlot(IrContext& ctx, uint32_t literalKind, int32_t current) {
    if (ctx.target == nullptr) return current;
    const int32_t slot = ctx.target->allocateConstantSlot(ctx, REGTYPE_K, literalKind, current);
    if (slot < 0) ctx.fail(COMPILE_ERROR_CONSTANTS_EXHAUSTED, "no constant slot for a literal");
    return slot;
}

// The OP_CB_LOAD instructions reading `declaration` (once each).
IrPtrVector* constantBufferLoadsReading(const IrProgram& program, const IrInstruction* declaration,
                                        IrContext& ctx) {
    IrPtrVector* loads = IrPtrVector::create(ctx, IR_POOL_PASS);
    const IlRegister* reg = declaration->operand(0).reg;
    forEachLiveInstruction(program, [&](IrInstruction& in) {
        if (in.opcode() != OP_CB_LOAD) return;
        for (int i = 1; i <= in.srcCount; ++i) {
            const IrOperand& o = in.operand(i);
            if (o.definition == declaration || (reg != nullptr && o.reg == reg)) {
                loads->push(&in);
                return;
            }
        }
    });
    return loads;
}

}  // namespace

void assignDriverConstantSlots(IrProgram& program, IrContext& ctx) {
    IrPtrVector* list = program.literalDefinitions;
    if (list == nullptr) return;
    // The list may grow while loads are patched (their integer literals);
    // those declarations hold no driver constant.
    for (uint32_t k = 0; k < list->size(); ++k) {
        IrInstruction* d = list->get<IrInstruction>(k);
        if (!d->isLive() || d->operand(0).kind != REGTYPE_K ||
            d->literalKind(0) != LITERAL_DRIVER_CONSTANT)
            continue;
        const int32_t slot = constantSlot(ctx, LITERAL_DRIVER_CONSTANT, d->operand(0).number);
        d->operand(0).number = slot;
        if (ctx.target == nullptr || !ctx.target->patchesConstantBufferLoads()) continue;
        IrPtrVector* loads = constantBufferLoadsReading(program, d, ctx);
        const int32_t values[4] = {slot, slot, slot, slot};
        for (uint32_t j = 0; j < loads->size(); ++j)
            setIntLiteralOperand(*loads->get<IrInstruction>(j), ctx, 2, values);
        d->flags[0] |= INSTR_KEEP;
    }
}

void assignLiteralSlots(IrProgram& program, IrContext& ctx) {
    IrPtrVector* list = program.literalDefinitions;
    if (list == nullptr) return;
    for (uint32_t k = 0; k < list->size(); ++k) {
        IrInstruction* d = list->get<IrInstruction>(k);
        if (!d->isLive() || d->operand(0).kind != REGTYPE_K || (d->literalDefinedBits() & 1) == 0)
            continue;
        d->operand(0).number = constantSlot(ctx, d->literalKind(0), d->operand(0).number);
    }
}

}  // namespace zel
