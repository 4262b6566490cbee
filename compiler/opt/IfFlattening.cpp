#include "compiler/opt/IfFlattening.h"

#include <cstring>
#include <optional>
#include <utility>

#include "compiler/ir/Block.h"
#include "compiler/ir/InstructionWalk.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/PtrVector.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/ControlFlow.h"
#include "compiler/opt/Regions.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RewriteSupport.h"

namespace zel {
namespace {

// Descriptor categories the classification looks for.
constexpr uint32_t CATEGORY_FETCH_A = 20;
constexpr uint32_t CATEGORY_FETCH_B = 36;
constexpr uint32_t CATEGORY_FETCH_C = 37;
constexpr uint32_t CATEGORY_INPUT_DECLARATION = 33;

bool isFetch(const IrInstruction& instruction) {
    const uint32_t c = instruction.category();
    return c == CATEGORY_FETCH_A || c == CATEGORY_FETCH_B || c == CATEGORY_FETCH_C;
}

bool holdsLiveFetch(const Block* block) {
    bool found = false;
    forEachLiveInstruction(*block, [&found](IrInstruction& in) { found |= isFetch(in); });
    return found;
}

int countInstructions(const Block* block) {
    int n = 0;
    forEachLiveInstruction(*block, [&n](IrInstruction&) { ++n; });
    return n;
}

// The diamond of one if header: its blocks, and which phi source comes
// from each branch.
struct Diamond {
    IfHeaderBlock* header;
    Block* thenBlock;
    Block* elseBlock;
    Block* footer;
    Block* predecessor;
    int thenSource;  // the phi source fed by the then-block (1 or 2)
    int elseSource;

    bool holds(const IrInstruction* instruction) const {
        const Block* b = instruction->owner;
        return b == header || b == thenBlock || b == elseBlock;
    }
};

bool findDiamond(IfHeaderBlock& header, Diamond* d) {
    if (!header.isSimpleDiamond() || header.footer == nullptr) return false;
    d->header = &header;
    d->thenBlock = header.thenBlock;
    d->elseBlock = header.elseBlock;
    d->footer = header.footer;
    if (d->thenBlock == d->elseBlock || d->thenBlock->successor(0) != d->footer ||
        d->elseBlock->successor(0) != d->footer || d->footer->predecessorCount() != 2)
        return false;
    d->thenSource = d->footer->predecessorOperandIndex(d->thenBlock);
    d->elseSource = d->footer->predecessorOperandIndex(d->elseBlock);
    if (d->thenSource < 1 || d->elseSource < 1) return false;
    // The new straight code goes to the end of the block in front of the
    // header, which runs exactly when the header does.
    if (header.predecessorCount() != 1) return false;
    d->predecessor = header.predecessor(0);
    Block* p = d->predecessor;
    return (p->isSimple() || p->isEntry()) && p->successorCount() == 1;
}

// A phi source the flattening can take: a single-use plain move in the
// branch it comes from (it moves to the predecessor), or a value defined
// outside the diamond. *move is set for a branch move.
bool acceptsPhiSource(const IrInstruction* definition, const Block* branch, const Diamond& d,
                      const IrProgram& program, bool* move) {
    *move = false;
    if (definition == nullptr) return false;
    if (!d.holds(definition)) return true;
    if (definition->owner != branch || !isCoalescableMove(*definition)) return false;
    const bool single = program.keepsUseLists() && definition->uses != nullptr
                            ? definition->uses->size() == 1
                            : definition->useCount(program) == 1;
    if (!single) return false;
    // The move reads a value from above the diamond (or a register nothing
    // in the program defines), so it may run in the predecessor.
    const IrInstruction* source = definition->operand(1).definition;
    if (source != nullptr && d.holds(source)) return false;
    *move = true;
    return true;
}

// The selector byte an OP_IF reads: the first position its swizzle uses.
bool testedComponent(const IrInstruction& condition, uint32_t* component) {
    const uint32_t swizzle = condition.operand(1).selector;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t c = selectorByte(swizzle, p);
        if (c == SWIZZLE_UNUSED) continue;
        if (c > 3) return false;
        *component = c;
        return true;
    }
    return false;
}

// The word of -0.0, the one value a float test for 0.0 and a word test for
// 0 tell apart.
constexpr uint32_t NEGATIVE_ZERO_WORD = 0x80000000u;
// How many (definition, component) pairs the proof below looks at.
constexpr size_t NEGATIVE_ZERO_PROOF_LIMIT = 64;

// Whether component `component` of `value` is shown never to hold -0.0:
// literal components other than -0.0, and moves, phis and selects of such
// values (read without negation; an absolute value never is -0.0). Any
// other definition, an output shift or saturate on the way, or a longer
// walk than the limit answers false.
bool neverNegativeZero(IrInstruction* value, uint32_t component, PoolMemory memory) {
    PoolVector<std::pair<IrInstruction*, uint32_t>> pending(memory);
    PoolVector<std::pair<IrInstruction*, uint32_t>> seen(memory);
    pending.emplace_back(value, component);
    while (!pending.empty()) {
        const auto [d, c] = pending.back();
        pending.pop_back();
        if (d == nullptr || c > 3) return false;
        bool known = false;
        for (const auto& s : seen) known |= s.first == d && s.second == c;
        if (known) continue;
        if (seen.size() == NEGATIVE_ZERO_PROOF_LIMIT) return false;
        seen.emplace_back(d, c);
        if (d->isLiteralDeclaration()) {
            uint32_t word = 0;
            if (!readLiteralComponent(d, c, &word) || word == NEGATIVE_ZERO_WORD) return false;
            continue;
        }
        int first = 1;
        int last = d->srcCount;
        if (d->opcode() == OP_CNDE_V) {
            first = 2;
            last = 3;
        } else if (d->opcode() != OP_MOV && !d->isPhi()) {
            return false;
        }
        if (d->hasPreviousValue() || hasSaturateOrShift(*d) || last < first) return false;
        const uint32_t written = selectorByte(d->operand(0).selector, c);
        if (written == MASK_ZERO || written == MASK_ONE) continue;
        if (written != MASK_WRITTEN) return false;
        for (int i = first; i <= last; ++i) {
            const IrOperand& source = d->operand(i);
            if (source.negated()) return false;
            if (source.absolute()) continue;
            pending.emplace_back(source.definition, selectorByte(source.selector, c));
        }
    }
    return true;
}

// What the definitions behind a value reach: a fetch, an interpolated-input
// declaration. KNOWN marks a finished entry, OPEN one on the walk's stack.
constexpr uint8_t REACHES_FETCH = 0x1;
constexpr uint8_t REACHES_INPUT = 0x2;
constexpr uint8_t REACH_KNOWN = 0x4;
constexpr uint8_t REACH_OPEN = 0x8;

uint8_t reachOfDefinition(const IrInstruction& d) {
    return static_cast<uint8_t>((isFetch(d) ? REACHES_FETCH : 0) |
                                (d.category() == CATEGORY_INPUT_DECLARATION ? REACHES_INPUT : 0));
}

// The headers' conditions share most of the definitions behind them (the
// values several lights test, say), so what each definition reaches is
// found once, depth first, and kept by instruction id for the following
// conditions. A cycle through the walk's stack or an id out of range ends
// the walk without an answer; the header is then classified by the plain
// walk.
class ConditionReach {
public:
    explicit ConditionReach(IrContext& ctx)
        : ids_(ctx.instructionCounter > 0 ? ctx.instructionCounter : 0),
          reach_(static_cast<uint8_t*>(ctx.alloc(IR_POOL_PASS, static_cast<size_t>(ids_)))),
          stack_(ctx.memory(IR_POOL_PASS)) {
        std::memset(reach_, 0, static_cast<size_t>(ids_));
    }

    // What the sources of `condition` reach (REACHES_* bits); false when
    // it could not be found this way.
    bool sourcesReach(IrInstruction& condition, uint8_t* result) {
        if (!inRange(condition)) return false;
        stack_.push_back(Frame{&condition, 1, 0});
        reach_[condition.id] |= REACH_OPEN;
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (f.next > f.in->srcCount) {
                const Frame done = f;
                stack_.pop_back();
                reach_[done.in->id] = static_cast<uint8_t>(done.reach | REACH_KNOWN);
                if (stack_.empty()) {
                    *result = done.reach;
                    return true;
                }
                stack_.back().reach |= done.reach;
                continue;
            }
            IrInstruction* d = f.in->operand(f.next++).definition;
            if (d == nullptr) continue;
            f.reach |= reachOfDefinition(*d);
            if (d->srcCount == 0) continue;
            if (!inRange(*d)) return abandon();
            const uint8_t known = reach_[d->id];
            if ((known & REACH_OPEN) != 0) return abandon();
            if ((known & REACH_KNOWN) != 0) {
                f.reach |= known & (REACHES_FETCH | REACHES_INPUT);
                continue;
            }
            reach_[d->id] = REACH_OPEN;
            stack_.push_back(Frame{d, 1, 0});
        }
        return false;
    }

private:
    struct Frame {
        IrInstruction* in;
        int next;  // the next source to look at
        uint8_t reach;
    };

    bool inRange(const IrInstruction& in) const { return in.id >= 0 && in.id < ids_; }
    // The entries of the walk's stack are forgotten; finished ones stay.
    bool abandon() {
        for (const Frame& f : stack_) reach_[f.in->id] = 0;
        stack_.clear();
        return false;
    }

    int32_t ids_;
    uint8_t* reach_;
    PoolVector<Frame> stack_;
};

// The classification's flags once the condition's reach is known.
void classifyReach(IfHeaderBlock& header, bool fetch, bool input) {
    if (!(fetch && input)) {
        header.flags |= BLOCK_FLAG_KEEP_BRANCHES;
        return;
    }
    const bool fetchInBranch = header.isSimpleDiamond() && (holdsLiveFetch(header.thenBlock) ||
                                                            holdsLiveFetch(header.elseBlock));
    header.flags |= fetchInBranch ? BLOCK_FLAG_KEEP_BRANCHES : BLOCK_FLAG_FETCH_CONDITION;
}

}  // namespace

void classifyCondition(IfHeaderBlock& header, PoolVector<IrInstruction*>& worklist,
                       uint32_t stamp) {
    if (header.kind() == BLOCK_IF_HEADER_S) return;
    bool fetch = false;
    bool input = false;
    if (header.condition != nullptr) worklist.push_back(header.condition);
    while (!worklist.empty() && !(fetch && input)) {
        IrInstruction* in = worklist.back();
        worklist.pop_back();
        for (int i = 1; i <= in->srcCount && !(fetch && input); ++i) {
            IrInstruction* d = in->operand(i).definition;
            // A stamped definition was looked at when it was stamped.
            if (d == nullptr || d->stampWord == stamp) continue;
            d->stampWord = stamp;
            fetch |= isFetch(*d);
            input |= d->category() == CATEGORY_INPUT_DECLARATION;
            worklist.push_back(d);
        }
    }
    worklist.clear();
    classifyReach(header, fetch, input);
}

void classifyIfHeaders(IrProgram& program, IrContext& ctx) {
    PoolVector<IrInstruction*> worklist(ctx.memory(IR_POOL_PASS));
    std::optional<ConditionReach> reach;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (!b->isIfHeader()) continue;
        auto& header = *static_cast<IfHeaderBlock*>(b);
        if (header.kind() == BLOCK_IF_HEADER_S) continue;
        if (header.condition == nullptr) {
            classifyReach(header, false, false);
            continue;
        }
        if (!reach) reach.emplace(ctx);
        uint8_t found = 0;
        if (reach->sourcesReach(*header.condition, &found)) {
            classifyReach(header, (found & REACHES_FETCH) != 0, (found & REACHES_INPUT) != 0);
            continue;
        }
        program.passStamp = static_cast<int32_t>(static_cast<uint32_t>(program.passStamp) + 1);
        classifyCondition(header, worklist, static_cast<uint32_t>(program.passStamp));
    }
}

namespace {

// The condition: a compare of two sources becomes a set-on-compare read in
// x; a test of one value against zero selects on that value directly (its
// tested component in *component). The select takes its third source (phi
// source 1) where the value is not 0.0, so an equality test exchanges the
// phi's sources (*exchange). False when the condition cannot be selected
// on.
bool readSelectCondition(const IrInstruction& condition, const Diamond& d, IrContext& ctx,
                         uint32_t* component, bool* exchange) {
    *component = 0;
    *exchange = false;
    const uint32_t opcode = condition.opcode();
    if (opcode == OP_IF_CMP) {
        if (condition.perChannel[0] > COMPARE_NOT_EQUAL_INT) return false;
        for (int i = 1; i <= condition.srcCount; ++i) {
            const IrInstruction* s = condition.operand(i).definition;
            if (s == nullptr || d.holds(s)) return false;
        }
        return true;
    }
    if (opcode != OP_IF) return false;
    // Equal and not equal to zero on floats: exactly what the select asks.
    // The word compares agree with them unless the value can be -0.0 (read
    // as it is); the orders have no select that keeps their meaning.
    const uint32_t kind = condition.perChannel[0];
    IrInstruction* tested = condition.operand(1).definition;
    if (tested == nullptr || d.holds(tested)) return false;
    if (!testedComponent(condition, component)) return false;
    const bool floatTest = kind == COMPARE_EQUAL || kind == COMPARE_NOT_EQUAL;
    const bool wordTest = kind == COMPARE_EQUAL_INT || kind == COMPARE_NOT_EQUAL_INT;
    if (!floatTest && !wordTest) return false;
    if (wordTest && (condition.hasSourceModifier(1) ||
                     !neverNegativeZero(tested, *component, ctx.memory(IR_POOL_PASS))))
        return false;
    *exchange = kind == COMPARE_EQUAL || kind == COMPARE_EQUAL_INT;
    return true;
}

// The footer has phis of two sources, and each branch holds nothing but
// the moves that feed them.
bool branchesOnlyFeedPhis(const Diamond& d, IrProgram& program) {
    int phis = 0;
    int thenMoves = 0;
    int elseMoves = 0;
    bool acceptable = true;
    forEachLiveInstruction(*d.footer, [&](IrInstruction& in) {
        if (!acceptable || !in.isPhi()) return;
        ++phis;
        bool move = false;
        if (in.srcCount != 2 || !in.hasRegisterResult()) {
            acceptable = false;
            return;
        }
        if (!acceptsPhiSource(in.operand(d.thenSource).definition, d.thenBlock, d, program,
                              &move)) {
            acceptable = false;
            return;
        }
        thenMoves += move ? 1 : 0;
        if (!acceptsPhiSource(in.operand(d.elseSource).definition, d.elseBlock, d, program,
                              &move)) {
            acceptable = false;
            return;
        }
        elseMoves += move ? 1 : 0;
    });
    return acceptable && phis != 0 && countInstructions(d.thenBlock) == thenMoves &&
           countInstructions(d.elseBlock) == elseMoves;
}

// The rewrite: the condition (or the value it tests) and every phi, as a
// select or a move, with the branch moves it reads, go to the end of the
// predecessor.
void rewriteToSelects(IrInstruction& condition, const Diamond& d, uint32_t component, bool exchange,
                      IrProgram& program, IrContext& ctx) {
    countTransform(&program, COUNT_DIAMOND_FLATTENED);
    Block* p = d.predecessor;
    IrInstruction* selectOn = nullptr;
    uint32_t swizzle = SWIZZLE_XXXX;
    if (condition.opcode() == OP_IF_CMP) {
        if (program.outputList != nullptr) program.removeOutputInstruction(&condition);
        rewriteCompareByKind(condition, ctx);
        moveInstructionBefore(condition, *p->endMarker());
        selectOn = &condition;
    } else {
        if (program.outputList != nullptr) program.removeOutputInstruction(&condition);
        selectOn = condition.operand(1).definition;
        swizzle = makeSelector(static_cast<uint8_t>(component), static_cast<uint8_t>(component),
                               static_cast<uint8_t>(component), static_cast<uint8_t>(component));
    }
    // Phi source 1 must be the then-value of the select.
    const bool swapSources = exchange != (d.thenSource == 2);
    forEachLiveInstruction(*d.footer, [&](IrInstruction& in) {
        if (!in.isPhi()) {
            moveInstructionBefore(in, *p->endMarker());
            return;
        }
        for (int i = 1; i <= 2; ++i) {
            IrInstruction* s = in.operand(i).definition;
            if (s != nullptr && d.holds(s)) moveInstructionBefore(*s, *p->endMarker());
        }
        if (swapSources) swapSourceOperands(in, 1, 2, ctx);
        convertToSelectOrMove(in, selectOn, swizzle, ctx);
        moveInstructionBefore(in, *p->endMarker());
    });
}

}  // namespace

bool flattenToSelects(IfHeaderBlock& header, IrProgram& program, IrContext& ctx) {
    if (header.kind() != BLOCK_IF_HEADER || (header.flags & BLOCK_FLAG_KEEP_BRANCHES) != 0)
        return false;
    Diamond d;
    if (!findDiamond(header, &d)) return false;
    IrInstruction* condition = header.condition;
    if (condition == nullptr || !condition->isLive() || condition->owner != &header) return false;
    // Whatever else the header computed would have to run before the new
    // code in the predecessor.
    if (countInstructions(&header) != 1) return false;
    uint32_t component = 0;
    bool exchange = false;
    if (!readSelectCondition(*condition, d, ctx, &component, &exchange)) return false;
    if (!branchesOnlyFeedPhis(d, program)) return false;
    rewriteToSelects(*condition, d, component, exchange, program, ctx);
    return true;
}

bool flattenDiamonds(IrProgram& program, IrContext& ctx) {
    bool changed = false;
    for (Block* b = program.firstBlock(); b != nullptr;) {
        Block* next = program.nextBlock(b);
        if (b->isIfHeader()) {
            auto* header = static_cast<IfHeaderBlock*>(b);
            if (flattenToSelects(*header, program, ctx)) {
                changed = true;
                // The emptied diamond goes at once: a compare-and-branch
                // that became a set-on-compare leaves its if without a
                // condition, which no later step can run.
                Block* footer = header->footer;
                if (isEmptyRegion(program, header, footer)) {
                    next = program.nextBlock(footer);
                    if (Block* resume = removeEmptyStructure(program, header, footer))
                        next = program.nextBlock(resume);
                }
            }
        }
        b = next;
    }
    return changed;
}

}  // namespace zel
