// Loop unrolling and single-iteration loops.
//
// Copies are tracked in maps keyed by instruction id (ids are unique within
// the compile), never by address, so nothing depends on where the pools put
// the instructions. Counter values are computed in 64 bits and every
// register number a counter value produces is checked before the program is
// touched, so a loop is either transformed whole or left as it was.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/LoopUnrolling.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/InstructionWalk.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/Regions.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Register numbers an IL register may carry.
constexpr int64_t MAX_REGISTER_NUMBER = 0x7fff;
// The IL register type of vertex inputs.
constexpr uint32_t IL_VERTEX_INPUT_TYPE = 5;

using CopyMap = PoolHashMap<int32_t, IrInstruction*>;

template <class Visit>
void forEachInstruction(Block* b, Visit visit) {
    forEachLiveInstruction(*b, [&visit](IrInstruction& in) { visit(&in); });
}

IrInstruction* lookup(const CopyMap& map, const IrInstruction* in) {
    if (in == nullptr) return nullptr;
    auto it = map.find(in->id);
    return it == map.end() ? nullptr : it->second;
}

// Use bookkeeping -----------------------------------------------------------

// Source i of `in` starts reading its definition (a copy's sources, a
// rewired source).
void noteSourceUse(IrProgram& program, IrInstruction* in, int i, IrContext& ctx) {
    IrInstruction* d = in->operand(i).definition;
    if (d == nullptr) return;
    if (program.keepsUseLists()) {
        if (d->uses == nullptr) d->uses = IrInstruction::newUseList(ctx);
        d->uses->push(in);
    }
    d->addUse(program);
}

void dropSourceUse(IrProgram& program, IrInstruction* in, int i) {
    IrInstruction* d = in->operand(i).definition;
    if (d == nullptr) return;
    if (program.keepsUseLists() && d->uses != nullptr) d->uses->removeFirst(in);
    d->dropUse();
}

void redirectSource(IrProgram& program, IrInstruction* in, int i, IrInstruction* to,
                    IrContext& ctx) {
    if (in->operand(i).definition == to) return;
    dropSourceUse(program, in, i);
    in->setOperandDefinitionRaw(i, to, ctx);
    noteSourceUse(program, in, i, ctx);
}

// A register-form instruction joins the definition and use lists of the
// registers it names.
void listRegisters(IrInstruction* in) {
    if (in->dstCount != 0)
        if (IlRegister* reg = in->operand(0).reg) reg->addDefinition(in);
    for (int i = 1; i <= in->srcCount; ++i)
        if (IlRegister* reg = in->operand(i).reg) reg->addUse(i, in);
}

void unlistRegisters(IrInstruction* in) {
    for (int i = 1; i <= in->srcCount; ++i)
        if (IlRegister* reg = in->operand(i).reg) reg->removeUse(in);
    if (in->dstCount != 0)
        if (IlRegister* reg = in->operand(0).reg) reg->removeDefinition(in);
}

// Takes an instruction out of the program: its sources give up their uses,
// it leaves the output list and its block.
void deleteInstruction(IrProgram& program, IrInstruction* in) {
    program.removeOutputInstruction(in);
    if (program.isLinked()) {
        for (int i = 1; i <= in->srcCount; ++i) dropSourceUse(program, in, i);
    } else {
        unlistRegisters(in);
    }
    in->detach();
}

// Loop shape --------------------------------------------------------------------

// What unrolling needs to know of a loop, checked before anything changes.
struct LoopShape {
    explicit LoopShape(PoolMemory memory) : body(memory), ownLevel(memory), index(memory) {}

    LoopHeaderBlock* loop = nullptr;
    Block* entry = nullptr;      // the header's predecessor outside the loop
    Block* exitBlock = nullptr;  // the header's second successor
    Block* after = nullptr;      // the block behind the post-loop footer
    PoolVector<Block*> body;     // in list order
    PoolVector<char> ownLevel;   // per body block: not inside a nested loop
    PoolHashMap<const Block*, int32_t> index;
    int32_t entryOperand = 0;    // phi source of the entry edge
    int32_t carriedOperand = 0;  // phi source of the back edge (0 without)

    bool inBody(const Block* b) const { return index.find(b) != index.end(); }
};

bool kindCanBeCopied(const Block* b, bool linked) {
    switch (b->kind()) {
        case BLOCK_SIMPLE:
        case BLOCK_LOOP_HEADER:
        case BLOCK_LOOP_FOOTER:
        case BLOCK_POST_LOOP_FOOTER:
        case BLOCK_IF_HEADER:
        case BLOCK_IF_FOOTER:
        case BLOCK_IF_HEADER_S:
        case BLOCK_IF_FOOTER_S:
        case BLOCK_BREAK:
        case BLOCK_CONTINUE:
        case BLOCK_INLINE_FUNC_END: return true;
        // A copied call needs one more source in every phi of its
        // subroutine's entry; linked form keeps such loops.
        case BLOCK_CALL: return !linked;
        default: return false;
    }
}

// The structural links of a body block stay inside the body.
bool linksStayInBody(const LoopShape& shape, const Block* b) {
    auto in = [&shape](const Block* x) { return x == nullptr || shape.inBody(x); };
    if (b->isIfHeader()) {
        const auto* h = static_cast<const IfHeaderBlock*>(b);
        return in(h->thenBlock) && in(h->elseBlock) && in(h->footer) &&
               (h->condition == nullptr || h->condition->owner == b);
    }
    if (b->isIfFooter()) return in(static_cast<const IfFooterBlock*>(b)->header);
    if (b->isLoopHeader()) {
        const auto* h = static_cast<const LoopHeaderBlock*>(b);
        return in(h->footer) && in(h->postFooter) &&
               (h->loopInstruction == nullptr || h->loopInstruction->owner == b);
    }
    if (b->isLoopFooter()) return in(static_cast<const LoopFooterBlock*>(b)->header);
    if (b->isPostLoopFooter()) return in(static_cast<const PostLoopFooterBlock*>(b)->header);
    if (b->isBreak() || b->isContinue()) return in(static_cast<const JumpBlock*>(b)->loop);
    return true;
}

bool collectShape(IrProgram& program, LoopHeaderBlock* loop, LoopShape& shape) {
    shape.loop = loop;
    LoopFooterBlock* footer = loop->footer;
    PostLoopFooterBlock* post = loop->postFooter;
    if (footer == nullptr || post == nullptr || loop->successorCount() != 2) return false;
    // The header's predecessors: one from outside and the back edge.
    for (uint32_t i = 0; i < loop->predecessorCount(); ++i) {
        Block* p = loop->predecessor(i);
        if (p == footer) {
            shape.carriedOperand = static_cast<int32_t>(i) + 1;
        } else {
            if (shape.entry != nullptr) return false;
            shape.entry = p;
            shape.entryOperand = static_cast<int32_t>(i) + 1;
        }
    }
    if (shape.entry == nullptr) return false;
    // The body: the blocks between the header and the footer.
    for (Block* b = program.nextBlock(loop); b != footer; b = program.nextBlock(b)) {
        if (b == nullptr || b == post || b->isExit()) return false;
        if (!kindCanBeCopied(b, program.isLinked())) return false;
        shape.index[b] = static_cast<int32_t>(shape.body.size());
        shape.body.push_back(b);
    }
    if (shape.body.empty() || shape.body.front() != loop->successor(0)) return false;
    Block* last = shape.body.back();
    if (footer->predecessorCount() != 1 || footer->predecessor(0) != last ||
        footer->successorCount() != 1 || footer->successor(0) != loop)
        return false;
    shape.exitBlock = loop->successor(1);
    if (shape.exitBlock != program.nextBlock(footer) || shape.exitBlock->successorCount() != 1 ||
        shape.exitBlock->successor(0) != post || shape.exitBlock->predecessorCount() != 1 ||
        program.nextBlock(shape.exitBlock) != post)
        return false;
    if (post->predecessorCount() != 1 || post->successorCount() != 1) return false;
    shape.after = post->successor(0);
    if (shape.after == loop || shape.inBody(shape.after)) return false;
    // Every edge of the body stays inside it, but for the way in and out.
    for (Block* b : shape.body) {
        for (uint32_t i = 0; i < b->successorCount(); ++i) {
            const Block* s = b->successor(i);
            if (!shape.inBody(s) && !(b == last && s == footer)) return false;
        }
        for (uint32_t i = 0; i < b->predecessorCount(); ++i) {
            const Block* p = b->predecessor(i);
            if (!shape.inBody(p) && !(b == shape.body.front() && p == loop)) return false;
        }
        if (!linksStayInBody(shape, b)) return false;
    }
    if (last->successorCount() != 1) return false;
    // Blocks of nested loops (header to footer) belong to those loops'
    // counters.
    shape.ownLevel.assign(shape.body.size(), 1);
    for (size_t k = 0; k < shape.body.size(); ++k) {
        if (!shape.body[k]->isLoopHeader()) continue;
        const Block* nestedFooter = static_cast<LoopHeaderBlock*>(shape.body[k])->footer;
        for (size_t j = k; j < shape.body.size(); ++j) {
            shape.ownLevel[j] = 0;
            if (shape.body[j] == nestedFooter) break;
        }
    }
    return true;
}

// Counter-relative operands -----------------------------------------------------

uint32_t sourceKind(const IrInstruction& in, int i) {
    const IrOperand& o = in.operand(i);
    return o.definition != nullptr ? o.definition->operand(0).kind : o.kind;
}

uint32_t inputKind(const IrProgram& program) {
    if (program.shaderKind != SHADER_KIND_PIXEL)
        return program.registerTypeFromIl(IL_VERTEX_INPUT_TYPE);
    if ((program.rangeFlags & INPUT_RANGE_PIXEL_DECLARED) != 0 && program.indexedRegisterType != 0)
        return program.indexedRegisterType;
    return REGTYPE_PIVO;
}

int64_t companion(const IrInstruction& in, int i) {
    return static_cast<int32_t>(in.operandCompanionValue(i));
}

// Whether every counter-relative operand of `in` stays in range for counter
// values from `first` to `last` (the operands are linear in the counter).
bool indexOperandsInRange(const IrInstruction& in, int64_t first, int64_t last) {
    auto inRange = [&](int64_t c, int64_t low, int64_t high) {
        return c + first >= low && c + first <= high && c + last >= low && c + last <= high;
    };
    for (int i = 0; i <= in.srcCount; ++i) {
        if (i == 0 && in.dstCount == 0) continue;
        if (!isLoopRelativeCode(in.operandRelativeMode(i))) continue;
        const int64_t c = companion(in, i);
        const uint32_t kind = i == 0 ? in.operand(0).kind : sourceKind(in, i);
        if (i == 0) {
            if (!inRange(c, 0, MAX_REGISTER_NUMBER)) return false;
            continue;
        }
        switch (kind) {
            case REGTYPE_LOOP:
            case REGTYPE_TRI:
                if (!inRange(c, INT32_MIN, INT32_MAX)) return false;
                break;
            case REGTYPE_CLI: break;  // out of range reads register 0
            case REGTYPE_VLI:
                if (!inRange(c, 0, MAX_REGISTER_NUMBER)) return false;
                break;
            default: return false;
        }
    }
    return true;
}

// The declaration (linked form) or register (register form) that source i
// reads from now on: register `number` of `kind`.
void readRegister(IrProgram& program, IrInstruction* in, int i, uint32_t kind, int32_t number,
                  IrContext& ctx) {
    IrOperand& o = in->operand(i);
    if (program.isLinked()) {
        IrInstruction* decl = program.registers->findOrCreateDeclaration(kind, number);
        redirectSource(program, in, i, decl, ctx);
        o.kind = kind;
        o.number = number;
        if (kind == REGTYPE_C) {
            // The declaration writes every component the source reads.
            uint32_t mask = decl->operand(0).selector;
            for (uint32_t p = 0; p < 4; ++p) {
                const uint8_t s = selectorByte(o.selector, p);
                if (s < 4) mask = withSelectorByte(mask, s, MASK_WRITTEN);
            }
            decl->operand(0).selector = mask;
        }
        return;
    }
    if (IlRegister* old = o.reg) old->removeUse(in);
    IlRegister* reg = program.registers->findOrCreate(kind, number, 0);
    in->bindOperandRegister(i, reg);
    reg->addUse(i, in);
}

void readIntegerLiteral(IrProgram& program, IrInstruction* in, int i, int32_t value,
                        IrContext& ctx) {
    const int32_t values[4] = {value, value, value, value};
    if (program.isLinked()) {
        // With use lists the literal's source change moves the use itself.
        if (!program.keepsUseLists()) dropSourceUse(program, in, i);
        setIntLiteralOperand(*in, ctx, i, values);
        return;
    }
    if (IlRegister* old = in->operand(i).reg) old->removeUse(in);
    setIntLiteralOperand(*in, ctx, i, values);
    if (IlRegister* reg = in->operand(i).reg) reg->addUse(i, in);
}

// Loop shape and counter checks shared by the two transforms: every
// counter-relative operand at the loop's own level stays in range.
bool counterOperandsInRange(const LoopShape& shape, int64_t first, int64_t last) {
    for (size_t k = 0; k < shape.body.size(); ++k) {
        if (!shape.ownLevel[k]) continue;
        bool ok = true;
        forEachInstruction(shape.body[k], [&](IrInstruction* in) {
            if (ok && !indexOperandsInRange(*in, first, last)) ok = false;
        });
        if (!ok) return false;
    }
    return true;
}

// The header's counter-index instructions (category 3), and whether every
// other instruction of the header is the loop instruction or a phi.
bool headerInstructionsKnown(LoopHeaderBlock* loop, bool* hasIndexInstructions) {
    bool known = true;
    *hasIndexInstructions = false;
    forEachInstruction(loop, [&](IrInstruction* in) {
        if (in->category() == 3)
            *hasIndexInstructions = true;
        else if (in != loop->loopInstruction && !in->isPhi())
            known = false;
    });
    return known;
}

// A nested repeat loop reads this loop's counter through its own index
// instructions; such a loop is kept.
bool bodyHasRepeatLoopReadingCounter(const LoopShape& shape) {
    for (Block* b : shape.body) {
        if (!b->isLoopHeader() || !static_cast<LoopHeaderBlock*>(b)->repeat) continue;
        bool index = false;
        headerInstructionsKnown(static_cast<LoopHeaderBlock*>(b), &index);
        if (index) return true;
    }
    return false;
}

// Block surgery -----------------------------------------------------------------

// A body block leaves the loop: one level less of loop depth, and a loop
// that lay in the removed loop now lies in the loop around it.
void liftBlock(Block* b, LoopHeaderBlock* loop) {
    --b->loopDepth;
    if (b->isLoopHeader()) {
        auto* h = static_cast<LoopHeaderBlock*>(b);
        if (h->enclosingLoop == loop) h->enclosingLoop = loop->enclosingLoop;
    }
}

// Moves every live instruction of `from` (phis are deleted) in front of the
// first non-phi instruction of `to`.
void moveInstructionsInto(IrProgram& program, Block* from, Block* to) {
    forEachInstruction(from, [&](IrInstruction* in) {
        if (in->isPhi()) {
            deleteInstruction(program, in);
            return;
        }
        in->unlink();
        to->insertInstructionBefore(to->firstNonPhi(), in);
    });
}

// The header's own instructions go (step of both transforms): the loop
// instruction and phis give up their sources; an index instruction of a
// repeat loop moves in front of the enclosing loop's loop instruction and
// reads its counter, any other one goes.
void removeHeaderInstructions(IrProgram& program, LoopHeaderBlock* loop, IrContext& ctx) {
    LoopHeaderBlock* enclosing = loop->enclosingLoop;
    forEachInstruction(loop, [&](IrInstruction* in) {
        if (in->category() == 3 && loop->repeat && enclosing != nullptr &&
            enclosing->loopInstruction != nullptr) {
            in->unlink();
            enclosing->insertInstructionBefore(enclosing->loopInstruction, in);
            if (program.isLinked()) redirectSource(program, in, 1, enclosing->loopInstruction, ctx);
            return;
        }
        deleteInstruction(program, in);
    });
    loop->loopInstruction = nullptr;
}

// Linked-form value resolution --------------------------------------------------

bool isHeaderPhi(const LoopShape& shape, const IrInstruction* d) {
    return d != nullptr && d->isPhi() && d->owner == shape.loop;
}

IrInstruction* phiSource(const IrInstruction* phi, int32_t operand) {
    return operand >= 1 && operand <= phi->srcCount ? phi->operand(operand).definition : nullptr;
}

// The value a header phi stands for in the iteration after the one whose
// copies `previous` holds (identity for the body itself); its entry value
// when the loop never ran (`previous` null).
IrInstruction* phiValueAfter(const LoopShape& shape, IrInstruction* phi, const CopyMap* previous) {
    IrInstruction* entry = phiSource(phi, shape.entryOperand);
    if (previous == nullptr) return entry;
    IrInstruction* carried = phiSource(phi, shape.carriedOperand);
    if (carried == nullptr || carried == phi) return entry;
    if (IrInstruction* copy = lookup(*previous, carried)) return copy;
    return carried;
}

// The value that reaches a reader behind the loop: a post-loop footer phi
// stands for its one source; a header phi for its value once the last
// iteration (whose copies `last` holds) has run.
IrInstruction* valueBehindLoop(const LoopShape& shape, IrInstruction* d, const CopyMap* last) {
    if (d != nullptr && d->isPhi() && d->owner == shape.loop->postFooter) d = phiSource(d, 1);
    if (isHeaderPhi(shape, d)) return phiValueAfter(shape, d, last);
    return d;
}

// Sources of a copy made in this iteration read this iteration's copies; a
// header phi reads the value the previous iteration carried into it.
void renameUnrolledSources(IrProgram& program, IrInstruction* copy, const LoopShape& shape,
                           const CopyMap& previous, const CopyMap& current, IrContext& ctx) {
    for (int i = 1; i <= copy->srcCount; ++i) {
        IrInstruction* d = copy->operand(i).definition;
        if (d == nullptr) continue;
        IrInstruction* to = lookup(current, d);
        if (to == nullptr && isHeaderPhi(shape, d)) to = phiValueAfter(shape, d, &previous);
        if (to != nullptr && to != d) redirectSource(program, copy, i, to, ctx);
    }
}

// The body is the first iteration: its reads of header phis read the values
// from before the loop.
void useLoopEntryValues(IrProgram& program, IrInstruction* in, const LoopShape& shape,
                        IrContext& ctx) {
    for (int i = 1; i <= in->srcCount; ++i) {
        IrInstruction* d = in->operand(i).definition;
        if (isHeaderPhi(shape, d))
            redirectSource(program, in, i, phiValueAfter(shape, d, nullptr), ctx);
    }
}

// Every reader outside the loop's blocks of a header phi or post-loop
// footer phi reads the value behind the loop instead.
void rewireReadersBehindLoop(IrProgram& program, const LoopShape& shape, const CopyMap* last,
                             int32_t loopStamp, IrContext& ctx) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->visitStamp == loopStamp) continue;
        forEachInstruction(b, [&](IrInstruction* in) {
            if (b == shape.loop->postFooter && in->isPhi()) return;
            for (int i = 1; i <= in->srcCount; ++i) {
                IrInstruction* d = in->operand(i).definition;
                IrInstruction* to = valueBehindLoop(shape, d, last);
                if (to != d && to != nullptr) redirectSource(program, in, i, to, ctx);
            }
        });
    }
}

// A header phi whose back-edge value is another phi of the header would
// read, in a copy, a phi that the copy replaces: it reads a move of that
// phi, made at the end of the body, instead.
void separateSwappedPhis(IrProgram& program, const LoopShape& shape, IrContext& ctx) {
    PoolVector<IrInstruction*> phis(ctx.memory(IR_POOL_PASS));
    forEachInstruction(shape.loop, [&](IrInstruction* in) {
        if (in->isPhi()) phis.push_back(in);
    });
    Block* last = shape.body.back();
    for (IrInstruction* phi : phis) {
        IrInstruction* carried = phiSource(phi, shape.carriedOperand);
        if (carried == phi || !isHeaderPhi(shape, carried)) continue;
        IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
        IrOperand& d = move->operand(0);
        d.clear();
        d.kind = REGTYPE_R;
        d.number = move->id;
        d.selector = phi->operand(0).selector;
        IrOperand& s = move->operand(1);
        s.clear();
        s.kind = carried->operand(0).kind;
        s.number = carried->operand(0).number;
        s.selector = SWIZZLE_IDENTITY;
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(d.selector, c) == MASK_SKIPPED)
                s.selector = withSelectorByte(s.selector, c, SWIZZLE_UNUSED);
        move->setOperandDefinitionRaw(1, carried, ctx);
        noteSourceUse(program, move, 1, ctx);
        last->appendInstruction(move);
        redirectSource(program, phi, shape.carriedOperand, move, ctx);
    }
}

// Writes of kind ORI keep their order: each reads the one before it.
void chainOutputIndexWrites(IrProgram& program, Block* from, Block* to, IrContext& ctx) {
    IrInstruction* previous = nullptr;
    for (Block* b = from; b != nullptr; b = program.nextBlock(b)) {
        forEachInstruction(b, [&](IrInstruction* in) {
            if (in->dstCount == 0 || in->operand(0).kind != REGTYPE_ORI) return;
            if (previous != nullptr) {
                const int i = in->appendSource(previous, ctx);
                if (i > 0) noteSourceUse(program, in, i, ctx);
            }
            previous = in;
        });
        if (b == to) break;
    }
}

// One iteration's copy -----------------------------------------------------------

struct IterationCopy {
    explicit IterationCopy(PoolMemory memory) : blocks(memory) {}

    PoolHashMap<const Block*, Block*> blocks;
    Block* first = nullptr;
    Block* last = nullptr;
};

Block* mapBlock(const IterationCopy& copy, Block* b) {
    if (b == nullptr) return nullptr;
    auto it = copy.blocks.find(b);
    return it == copy.blocks.end() ? b : it->second;
}

void copyStructuralLinks(const IterationCopy& copy, const CopyMap& current, Block* original,
                         Block* clone) {
    if (original->isIfHeader()) {
        const auto* o = static_cast<const IfHeaderBlock*>(original);
        auto* c = static_cast<IfHeaderBlock*>(clone);
        c->thenBlock = mapBlock(copy, o->thenBlock);
        c->elseBlock = mapBlock(copy, o->elseBlock);
        c->footer = static_cast<IfFooterBlock*>(mapBlock(copy, o->footer));
        c->enclosingIf = static_cast<IfHeaderBlock*>(mapBlock(copy, o->enclosingIf));
        c->condition = lookup(current, o->condition);
        c->knownOutcome = o->knownOutcome;
    } else if (original->isIfFooter()) {
        static_cast<IfFooterBlock*>(clone)->header = static_cast<IfHeaderBlock*>(
            mapBlock(copy, static_cast<IfFooterBlock*>(original)->header));
    } else if (original->isLoopHeader()) {
        const auto* o = static_cast<const LoopHeaderBlock*>(original);
        auto* c = static_cast<LoopHeaderBlock*>(clone);
        c->footer = static_cast<LoopFooterBlock*>(mapBlock(copy, o->footer));
        c->postFooter = static_cast<PostLoopFooterBlock*>(mapBlock(copy, o->postFooter));
        c->enclosingLoop = static_cast<LoopHeaderBlock*>(mapBlock(copy, o->enclosingLoop));
        c->loopInstruction = lookup(current, o->loopInstruction);
        c->start = o->start;
        c->step = o->step;
        c->constantKind = o->constantKind;
        c->firstInstructionId = o->firstInstructionId;
    } else if (original->isLoopFooter()) {
        static_cast<LoopFooterBlock*>(clone)->header = static_cast<LoopHeaderBlock*>(
            mapBlock(copy, static_cast<LoopFooterBlock*>(original)->header));
    } else if (original->isPostLoopFooter()) {
        static_cast<PostLoopFooterBlock*>(clone)->header = static_cast<LoopHeaderBlock*>(
            mapBlock(copy, static_cast<PostLoopFooterBlock*>(original)->header));
    } else if (original->isBreak() || original->isContinue()) {
        static_cast<JumpBlock*>(clone)->loop =
            static_cast<LoopHeaderBlock*>(mapBlock(copy, static_cast<JumpBlock*>(original)->loop));
    } else if (original->isCallBlock()) {
        auto* c = static_cast<CallBlock*>(clone);
        const auto* o = static_cast<const CallBlock*>(original);
        c->callNesting = o->callNesting;
        c->startOffset = o->startOffset;
        c->callPosition = o->callPosition;
        if (c->subroutine != nullptr && c->subroutine->callers != nullptr)
            c->subroutine->callers->push(c);
    }
}

// Copies the body once, behind `insertAfter`, for counter value v; the
// previous iteration ends in `previousLast`.
IterationCopy copyIteration(IrProgram& program, const LoopShape& shape, Block* insertAfter,
                            Block* previousLast, int64_t v, const CopyMap& previous,
                            CopyMap& current, IrContext& ctx) {
    const bool linked = program.isLinked();
    LoopHeaderBlock* loop = shape.loop;
    IterationCopy copy(ctx.memory(IR_POOL_PASS));
    for (Block* b : shape.body) {
        Block* c = b->clone(ctx);
        program.insertBlockAfter(insertAfter, c);
        insertAfter = c;
        copy.blocks[b] = c;
    }
    copy.first = copy.blocks[shape.body.front()];
    copy.last = copy.blocks[shape.body.back()];
    PoolVector<std::pair<IrInstruction*, IrInstruction*>> made(ctx.memory(IR_POOL_PASS));
    for (size_t k = 0; k < shape.body.size(); ++k) {
        Block* b = shape.body[k];
        Block* c = copy.blocks[b];
        forEachInstruction(b, [&](IrInstruction* in) {
            IrInstruction* cp = IrInstruction::clone(*in, ctx, false);
            c->appendInstruction(cp);
            current[in->id] = cp;
            made.emplace_back(in, cp);
            if (linked) {
                for (int i = 1; i <= cp->srcCount; ++i) noteSourceUse(program, cp, i, ctx);
                if (cp->dstCount != 0 && cp->operand(0).kind == REGTYPE_R)
                    cp->operand(0).number = cp->id;
            } else {
                listRegisters(cp);
            }
            if ((in->flags[0] & INSTR_KEEP) != 0) program.addOutputInstruction(cp);
        });
    }
    // Edges in the order of the originals, so that phi sources line up.
    for (Block* b : shape.body) {
        Block* c = copy.blocks[b];
        for (uint32_t i = 0; i < b->successorCount(); ++i)
            if (shape.inBody(b->successor(i)))
                c->successorVector()->push(copy.blocks[b->successor(i)]);
        for (uint32_t i = 0; i < b->predecessorCount(); ++i) {
            Block* p = b->predecessor(i);
            c->predecessorVector()->push(p == loop ? previousLast : copy.blocks[p]);
        }
        Block* idom = b->immediateDominator;
        c->immediateDominator = shape.inBody(idom) ? copy.blocks[idom] : previousLast;
        copyStructuralLinks(copy, current, b, c);
    }
    if (previousLast == shape.body.back())
        previousLast->replaceSuccessorEntry(loop->footer, copy.first);
    else
        previousLast->successorVector()->push(copy.first);
    for (auto& [in, cp] : made) {
        if (linked) {
            renameUnrolledSources(program, cp, shape, previous, current, ctx);
            if (in->isIndexLoadFromOutputIndex() && cp->hasPreviousValue())
                if (IrInstruction* before = lookup(previous, in))
                    redirectSource(program, cp, cp->srcCount, before, ctx);
        }
        if (!loop->repeat && shape.ownLevel[static_cast<size_t>(shape.index.at(in->owner))])
            rewriteLoopIndexOperands(program, cp, v, ctx);
    }
    return copy;
}

int64_t blockSize(const IrTarget& target, const Block* b) {
    return target.blockInstructionCount(*b);
}

// Deletes the loop's control blocks once nothing outside them points at
// them: the footer, the exit block, the post-loop footer and the header.
void deleteLoopBlocks(IrProgram& program, const LoopShape& shape, IrContext& ctx) {
    LoopHeaderBlock* loop = shape.loop;
    removeHeaderInstructions(program, loop, ctx);
    moveInstructionsInto(program, shape.exitBlock, shape.after);
    moveInstructionsInto(program, loop->postFooter, shape.after);
    forEachInstruction(loop->footer, [&](IrInstruction* in) { deleteInstruction(program, in); });
    Block* blocks[] = {loop->footer, shape.exitBlock, loop->postFooter, loop};
    for (Block* b : blocks) b->deleteFromProgram();
}

// Marks the loop's header, body and footer with a fresh stamp (the exit
// block and the post-loop footer lie behind the loop: their instructions
// move into the block that follows it).
int32_t stampLoop(IrProgram& program, const LoopShape& shape) {
    const int32_t stamp = program.nextVisitStamp();
    for (Block* b = shape.loop; b != nullptr; b = program.nextBlock(b)) {
        b->visitStamp = stamp;
        if (b == shape.loop->footer) break;
    }
    return stamp;
}

// A call block that leaves the program leaves its subroutine's callers.
void forgetCall(Block* b) {
    if (!b->isCallBlock()) return;
    auto* call = static_cast<CallBlock*>(b);
    if (call->subroutine != nullptr && call->subroutine->callers != nullptr)
        call->subroutine->callers->removeAll(call);
}

}  // namespace

// Predicates ------------------------------------------------------------------------

bool hasKnownTripCount(const LoopHeaderBlock& loop) {
    if (loop.counterless) return true;
    return loop.hasIntegerLoopConstant() && loop.iterationCount() > 0;
}

Block* findSingleIterationPath(LoopHeaderBlock& loop, Block** breakBlock) {
    *breakBlock = nullptr;
    if (loop.successorCount() == 0) return nullptr;
    Block* previous = &loop;
    Block* b = loop.successor(0);
    // Each step leaves a block or a whole nested structure; the walk is
    // bounded by the program's blocks.
    for (uint32_t steps = 0; b != nullptr && steps < 0x100000; ++steps) {
        if (b->isBreak()) {
            if (static_cast<JumpBlock*>(b)->loop != &loop) return nullptr;
            *breakBlock = b;
            return previous;
        }
        if (b->isContinue() || b == loop.footer || b->isExit() || b->isSubrExit()) return nullptr;
        if (b->isIfHeader()) {
            auto* h = static_cast<IfHeaderBlock*>(b);
            if (containsBreakOrContinue(*h) || h->footer == nullptr) return nullptr;
            b = h->footer;
        } else if (b->isLoopHeader()) {
            b = static_cast<LoopHeaderBlock*>(b)->postFooter;
            if (b == nullptr) return nullptr;
        }
        if (b->successorCount() != 1) return nullptr;
        previous = b;
        b = b->successor(0);
    }
    return nullptr;
}

// Single-iteration loops ---------------------------------------------------------------

namespace {

bool unwrapLoop(IrProgram& program, LoopHeaderBlock* loop, IrContext& ctx) {
    if (loop->breakCount <= 0 || !hasKnownTripCount(*loop)) return false;
    Block* breakBlock = nullptr;
    Block* last = findSingleIterationPath(*loop, &breakBlock);
    if (last == nullptr) return false;
    PostLoopFooterBlock* post = loop->postFooter;
    if (post == nullptr || post->successorCount() != 1) return false;
    Block* after = post->successor(0);
    Block* entry = nullptr;
    for (uint32_t i = 0; i < loop->predecessorCount(); ++i)
        if (loop->predecessor(i) != loop->footer) {
            if (entry != nullptr) return false;
            entry = loop->predecessor(i);
        }
    if (entry == nullptr) return false;
    // The path, in list order from the first body block to its last block.
    PoolVector<Block*> path(ctx.memory(IR_POOL_PASS));
    if (last != loop) {
        for (Block* b = program.nextBlock(loop); b != nullptr; b = program.nextBlock(b)) {
            if (b == loop->footer || b == post) return false;
            path.push_back(b);
            if (b == last) break;
        }
        if (path.empty() || path.back() != last || path.front() != loop->successor(0)) return false;
    }
    // Operands relative to this loop's counter read its start value.
    bool hasIndex = false;
    if (!headerInstructionsKnown(loop, &hasIndex)) return false;
    LoopShape shape(ctx.memory(IR_POOL_PASS));
    shape.loop = loop;
    shape.body = path;
    shape.ownLevel.assign(path.size(), 1);
    for (size_t k = 0; k < path.size(); ++k) {
        shape.index[path[k]] = static_cast<int32_t>(k);
        if (!path[k]->isLoopHeader()) continue;
        const Block* nestedFooter = static_cast<LoopHeaderBlock*>(path[k])->footer;
        for (size_t j = k; j < path.size(); ++j) {
            shape.ownLevel[j] = 0;
            if (path[j] == nestedFooter) break;
        }
    }
    const bool rewrite = (hasIndex || loop->counterAddressed) && !loop->repeat;
    if (hasIndex || loop->counterAddressed) {
        if (loop->repeat || loop->counterless || !loop->hasIntegerLoopConstant()) return false;
        if (!counterOperandsInRange(shape, loop->loopStart(), loop->loopStart())) return false;
    }
    if (bodyHasRepeatLoopReadingCounter(shape)) return false;

    // The path moves in front of the header, between the header's
    // predecessor and the block behind the post-loop footer.
    Block* first = path.empty() ? nullptr : path.front();
    for (Block* b : path) {
        b->unlink();
        program.insertBlockBefore(loop, b);
        liftBlock(b, loop);
    }
    program.invalidateBlockOrders();
    if (first != nullptr) {
        entry->replaceSuccessorEntry(loop, first);
        first->replacePredecessorEntry(loop, entry);
        loop->predecessorVector()->removeFirst(entry);
        last->replaceSuccessorEntry(breakBlock, after);
        breakBlock->predecessorVector()->removeFirst(last);
        after->replacePredecessorEntry(post, last);
        post->successorVector()->removeFirst(after);
        first->immediateDominator = entry;
        after->immediateDominator = last;
    } else {
        entry->replaceSuccessorEntry(loop, after);
        loop->predecessorVector()->removeFirst(entry);
        after->replacePredecessorEntry(post, entry);
        post->successorVector()->removeFirst(after);
        after->immediateDominator = entry;
    }
    if (rewrite)
        for (size_t k = 0; k < path.size(); ++k)
            if (shape.ownLevel[k])
                forEachInstruction(path[k], [&](IrInstruction* in) {
                    rewriteLoopIndexOperands(program, in, loop->loopStart(), ctx);
                });
    // What is left of the loop, header to post-loop footer, goes.
    const int32_t stamp = program.nextVisitStamp();
    PoolVector<Block*> rest(ctx.memory(IR_POOL_PASS));
    for (Block* b = loop; b != nullptr; b = program.nextBlock(b)) {
        b->visitStamp = stamp;
        rest.push_back(b);
        if (b == post) break;
    }
    for (Block* b : rest) {
        forEachInstruction(b, [&](IrInstruction* in) { deleteInstruction(program, in); });
        cutOutsideEdges(b, stamp);
    }
    for (Block* b : rest) {
        forgetCall(b);
        b->deleteFromProgram();
    }
    countTransform(&program, COUNT_LOOP_UNWRAPPED);
    return true;
}

PoolVector<LoopHeaderBlock*> loopHeaders(IrProgram& program) {
    PoolVector<LoopHeaderBlock*> loops(program.passMemory());
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->isLoopHeader()) loops.push_back(static_cast<LoopHeaderBlock*>(b));
    return loops;
}

bool stillInProgram(IrProgram& program, const Block* block) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b == block) return true;
    return false;
}

}  // namespace

bool unwrapSingleIterationLoops(IrProgram& program, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_UNWRAP_SINGLE_ITERATION) || program.isLinked()) return false;
    const int32_t before = program.transformCounters[COUNT_LOOP_UNWRAPPED];
    PoolVector<LoopHeaderBlock*> loops = loopHeaders(program);
    for (size_t k = loops.size(); k-- > 0;) {
        if (!stillInProgram(program, loops[k])) continue;
        unwrapLoop(program, loops[k], ctx);
    }
    return program.transformCounters[COUNT_LOOP_UNWRAPPED] > before;
}

// Unrolling --------------------------------------------------------------------------

namespace {

// What an unrolled program may hold: the target's budget, twice that in the
// register form.
int64_t unrolledProgramLimit(const IrProgram& program, const IrTarget& target) {
    return static_cast<int64_t>(target.unrollBudget()) * (program.isLinked() ? 1 : 2);
}

}  // namespace

bool unrollSizeExceeded(const IrProgram& program, IrContext& ctx, const LoopHeaderBlock& loop,
                        int64_t unrolledSize, int64_t programSize, int64_t bodySize) {
    const IrTarget* target = ctx.target;
    if (target == nullptr) return true;
    const bool linked = program.isLinked();
    if (loop.counterAddressed && loop.loopEnd() > target->floatConstantLimit()) return true;
    if (target->restructureQuery(loop) != 0) return true;
    const int64_t budget = ctx.unrollBudget(static_cast<uint32_t>(target->unrollBudget()));
    if (ctx.hasRetried() && budget < unrolledSize) return true;
    if (programSize + unrolledSize - bodySize > unrolledProgramLimit(program, *target)) return true;
    return bodySize > (linked ? MAX_UNROLLED_BODY_LINKED_FORM : MAX_UNROLLED_BODY_REGISTER_FORM);
}

void rewriteLoopIndexOperands(IrProgram& program, IrInstruction* in, int64_t counterValue,
                              IrContext& ctx) {
    for (int i = 1; i <= in->srcCount; ++i) {
        if (!isLoopRelativeCode(in->operandRelativeMode(i))) continue;
        const int64_t value = companion(*in, i) + counterValue;
        switch (sourceKind(*in, i)) {
            case REGTYPE_LOOP:
            case REGTYPE_TRI:
                readIntegerLiteral(program, in, i, static_cast<int32_t>(value), ctx);
                break;
            case REGTYPE_CLI: {
                const int64_t count = ctx.target != nullptr ? ctx.target->floatConstantLimit() : 0;
                const int32_t number =
                    value >= 0 && value < count ? static_cast<int32_t>(value) : 0;
                readRegister(program, in, i, REGTYPE_C, number, ctx);
                break;
            }
            case REGTYPE_VLI:
                readRegister(program, in, i, inputKind(program), static_cast<int32_t>(value), ctx);
                break;
            default: break;
        }
    }
    if (in->dstCount != 0 && isLoopRelativeCode(in->operandRelativeMode(0))) {
        IrOperand& d = in->operand(0);
        if (program.isLinked()) {
            d.kind = REGTYPE_R;
            d.number = in->id;
        } else {
            const int64_t value = companion(*in, 0) + counterValue;
            if (IlRegister* old = d.reg) old->removeDefinition(in);
            IlRegister* reg =
                program.registers->findOrCreate(REGTYPE_PIVO, static_cast<int32_t>(value), 0);
            in->bindOperandRegister(0, reg);
            reg->addDefinition(in);
        }
        in->companionValue = 0;
        if ((in->flags[0] & INSTR_OUTPUT_WRITE) == 0) {
            in->flags[0] &= ~INSTR_KEEP;
            program.removeOutputInstruction(in);
        }
    }
}

void loadLoopIndexedConstants(IrProgram& program, Block* block, IrContext& ctx) {
    const IrTarget* target = ctx.target;
    if (target == nullptr) return;
    const int32_t buffer = target->driverConstantBufferIndex();
    if (buffer >= target->constantBufferCount())
        ctx.fail(COMPILE_ERROR_TARGET_COUNT_LIMIT, "driver constant buffer beyond the buffers");
    forEachInstruction(block, [&](IrInstruction* in) {
        if (in->opcode() == OP_CB_LOAD) return;
        for (int i = 1; i <= in->srcCount; ++i) {
            if (sourceKind(*in, i) != REGTYPE_CLI) continue;
            IrInstruction* load = IrInstruction::create(OP_CB_LOAD, ctx);
            IrOperand& d = load->operand(0);
            d.clear();
            d.kind = REGTYPE_R;
            d.selector = WRITE_MASK_ALL;
            if (program.isLinked()) {
                d.number = load->id;
                IrInstruction* first = target->loopInstructionHook(*in);
                load->setOperandDefinitionRaw(1, first, ctx);
                noteSourceUse(program, load, 1, ctx);
                load->setOperandDefinitionRaw(2, in->operand(i).definition, ctx);
                noteSourceUse(program, load, 2, ctx);
                block->insertInstructionBefore(in, load);
                redirectSource(program, in, i, load, ctx);
                in->operand(i).kind = REGTYPE_R;
                in->operand(i).number = load->id;
            } else {
                const int32_t t = ctx.nextTemporaryNumber();
                IlRegister* temporary = program.registers->findOrCreate(REGTYPE_R, t, 0);
                load->bindOperandRegister(0, temporary);
                load->bindOperandRegister(
                    1, program.registers->findOrCreate(REGTYPE_CB, buffer < 0 ? 0 : buffer, 0));
                load->operand(1).selector = SWIZZLE_IDENTITY;
                if (IlRegister* reg = in->operand(i).reg) load->bindOperandRegister(2, reg);
                load->operand(2).selector = SWIZZLE_IDENTITY;
                block->insertInstructionBefore(in, load);
                listRegisters(load);
                if (IlRegister* old = in->operand(i).reg) old->removeUse(in);
                in->bindOperandRegister(i, temporary);
                temporary->addUse(i, in);
            }
        }
    });
}

namespace {

// Whether `count` copies of the body fit the unrolling budget; a loop that
// runs records the size it unrolls to.
bool unrolledSizeFits(IrProgram& program, const LoopHeaderBlock& loop, const LoopShape& shape,
                      int64_t count, IrContext& ctx) {
    const IrTarget& target = *ctx.target;
    int64_t bodySize = 0;
    for (Block* b : shape.body) bodySize += blockSize(target, b);
    if (count == 0) return true;
    // Every iteration copies every body block, so the copies are bounded in
    // blocks as well: a body of empty blocks measures nothing in
    // instructions, and a loop of millions of passes over one made a block
    // for each until memory ran out.
    if (count > unrolledProgramLimit(program, target) /
                    static_cast<int64_t>(shape.body.size()))  // never empty here
        return false;
    int64_t programSize = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        programSize += blockSize(target, b);
    if (unrollSizeExceeded(program, ctx, loop, count * bodySize, programSize, bodySize))
        return false;
    const int64_t size = count * bodySize;
    ctx.recordUnrolledSize(size > 0xffffffffLL ? 0xffffffffu : static_cast<uint32_t>(size));
    return true;
}

// The body never runs: readers behind the loop take the values from before
// it, and the body goes.
void removeBodyThatNeverRuns(IrProgram& program, LoopHeaderBlock* loop, LoopShape& shape,
                             int32_t loopStamp, IrContext& ctx) {
    if (program.isLinked()) rewireReadersBehindLoop(program, shape, nullptr, loopStamp, ctx);
    for (Block* b : shape.body)
        forEachInstruction(b, [&](IrInstruction* in) { deleteInstruction(program, in); });
    for (Block* b : shape.body) {
        forgetCall(b);
        b->deleteFromProgram();
    }
    shape.entry->replaceSuccessorEntry(loop, shape.after);
    shape.after->replacePredecessorEntry(loop->postFooter, shape.entry);
    shape.after->immediateDominator = shape.entry;
}

// The body becomes the first iteration and `count - 1` copies follow it,
// each with the counter's value of its pass (from `start` by `step`); the last leads to the block
// behind the loop. With one iteration too: the values behind the loop are
// then read through the moves.
void unrollIterations(IrProgram& program, LoopHeaderBlock* loop, LoopShape& shape, int64_t count,
                      int64_t start, int64_t step, int32_t loopStamp, IrContext& ctx) {
    const bool linked = program.isLinked();
    if (linked) separateSwappedPhis(program, shape, ctx);
    for (Block* b : shape.body) liftBlock(b, loop);
    CopyMap previous(ctx.memory(IR_POOL_PASS));
    CopyMap current(ctx.memory(IR_POOL_PASS));
    for (Block* b : shape.body)
        forEachInstruction(b, [&](IrInstruction* in) { previous[in->id] = in; });
    Block* lastBlock = shape.body.back();
    int64_t v = start;
    for (int64_t i = 1; i < count; ++i) {
        v += step;
        IterationCopy copy =
            copyIteration(program, shape, lastBlock, lastBlock, v, previous, current, ctx);
        for (auto& [b, c] : copy.blocks) c->visitStamp = loopStamp;
        lastBlock = copy.last;
        previous.swap(current);
        current.clear();
    }
    // The body itself is the first iteration.
    Block* first = shape.body.front();
    first->replacePredecessorEntry(loop, shape.entry);
    first->immediateDominator = shape.entry;
    shape.entry->replaceSuccessorEntry(loop, first);
    for (size_t k = 0; k < shape.body.size(); ++k) {
        forEachInstruction(shape.body[k], [&](IrInstruction* in) {
            if (linked) useLoopEntryValues(program, in, shape, ctx);
            if (!loop->repeat && shape.ownLevel[k])
                rewriteLoopIndexOperands(program, in, start, ctx);
        });
    }
    if (linked) rewireReadersBehindLoop(program, shape, &previous, loopStamp, ctx);
    // The last copy leads to the block behind the loop.
    if (lastBlock == shape.body.back())
        lastBlock->replaceSuccessorEntry(loop->footer, shape.after);
    else
        lastBlock->successorVector()->push(shape.after);
    shape.after->replacePredecessorEntry(loop->postFooter, lastBlock);
    shape.after->immediateDominator = lastBlock;
    if (linked) chainOutputIndexWrites(program, first, lastBlock, ctx);
}

}  // namespace

bool unrollLoop(IrProgram& program, LoopHeaderBlock* loop, IrContext& ctx) {
    const IrTarget* target = ctx.target;
    if (target == nullptr || loop == nullptr) return false;
    if (!loop->hasIntegerLoopConstant() || loop->breakCount != 0 || loop->hasContinue) return false;
    const int64_t count = loop->iterationCount();
    if (count < 0) return false;
    const bool linked = program.isLinked();
    LoopShape shape(ctx.memory(IR_POOL_PASS));
    if (!collectShape(program, loop, shape)) return false;
    bool hasIndex = false;
    // Other instructions of a linked header (values hoisted out of the body)
    // run once whatever the count; they go to the end of the entry block.
    const bool hoisted = !headerInstructionsKnown(loop, &hasIndex);
    if (hoisted && (!linked || !(shape.entry->isSimple() || shape.entry->isEntry()))) return false;
    if (hasIndex && loop->repeat && loop->enclosingLoop == nullptr) return false;
    if (bodyHasRepeatLoopReadingCounter(shape)) return false;
    const int64_t start = loop->loopStart();
    const int64_t step = loop->loopStep();
    if (count > 0 && !loop->repeat &&
        !counterOperandsInRange(shape, start, start + (count - 1) * step))
        return false;
    if (!unrolledSizeFits(program, *loop, shape, count, ctx)) return false;
    if (!target->readsDriverConstantsDirectly())
        for (Block* b : shape.body) loadLoopIndexedConstants(program, b, ctx);

    if (hoisted)
        forEachInstruction(loop, [&](IrInstruction* in) {
            if (in->isPhi() || in->category() == 3 || in == loop->loopInstruction) return;
            in->unlink();
            shape.entry->insertInstructionBefore(shape.entry->endMarker(), in);
        });
    const int32_t loopStamp = stampLoop(program, shape);
    if (count == 0)
        removeBodyThatNeverRuns(program, loop, shape, loopStamp, ctx);
    else
        unrollIterations(program, loop, shape, count, start, step, loopStamp, ctx);
    // Nothing outside the control blocks points at them any more.
    loop->footer->predecessorVector()->clear();
    loop->predecessorVector()->clear();
    loop->postFooter->successorVector()->clear();
    deleteLoopBlocks(program, shape, ctx);
    program.invalidateBlockOrders();
    return true;
}

bool unrollLoops(IrProgram& program, IrContext& ctx) {
    const IrTarget* target = ctx.target;
    if (target == nullptr) return false;
    if (ctx.unrollBudget(static_cast<uint32_t>(target->unrollBudget())) < 1) return false;
    if ((program.flags & PROGRAM_FLAG_UNROLL_NEEDS_OPTION) != 0 &&
        !ctx.isOptionEnabled(OPTION_INLINE_SUBROUTINES))
        return false;
    const bool linked = program.isLinked();
    if (!ctx.isOptionEnabled(linked ? OPTION_UNROLL_LINKED_FORM : OPTION_UNROLL_REGISTER_FORM))
        return false;
    const bool firstRun = program.transformCounters[COUNT_LOOP_VISITED] == 0;
    bool changed = false;
    PoolVector<LoopHeaderBlock*> loops = loopHeaders(program);
    for (size_t k = loops.size(); k-- > 0;) {
        LoopHeaderBlock* loop = loops[k];
        if (!stillInProgram(program, loop)) continue;
        if (firstRun) countTransform(&program, COUNT_LOOP_VISITED);
        if (linked && program.transformCounters[COUNT_LOOP_UNROLLED_LINKED] >=
                          ctx.limit(LIMIT_UNROLLED_LINKED_LOOPS))
            continue;
        if (!unrollLoop(program, loop, ctx)) continue;
        countTransform(&program,
                       linked ? COUNT_LOOP_UNROLLED_LINKED : COUNT_LOOP_UNROLLED_REGISTER);
        changed = true;
    }
    return changed;
}

}  // namespace zel
