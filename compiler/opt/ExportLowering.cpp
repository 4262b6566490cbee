// Export lowering: groups, position writes, forwarding and copies.
//
// One run's state is an ExportLowering object: the program, the context,
// the target and the work that a forwarding defers to its end. The
// deferral matters: whether an instruction may write an output itself
// depends on its use count, and a reader that goes away (a previous-value
// operand dropped, a phi or move removed) would lower that count before the
// instruction's own turn. So readers go only once the walk of one export is
// over.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/ExportLowering.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/InstructionWalk.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/Scratch.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

const IrTarget& targetOf(const IrContext& ctx) {
    static const IrTarget defaults;
    return ctx.target != nullptr ? *ctx.target : defaults;
}

// Whether block `to` can be reached from block `from` (itself included).
bool reaches(IrProgram& program, Block* from, const Block* to, IrContext& ctx) {
    const int32_t stamp = program.nextVisitStamp();
    IrPtrVector* pending = IrPtrVector::create(ctx, IR_POOL_PASS, 8);
    pending->push(from);
    from->visitStamp = stamp;
    while (!pending->empty()) {
        auto* b = static_cast<Block*>(pending->popBack());
        if (b == to) return true;
        for (uint32_t i = 0; i < b->successorCount(); ++i) {
            Block* s = b->successor(i);
            if (s->visitStamp == stamp) continue;
            s->visitStamp = stamp;
            pending->push(s);
        }
    }
    return false;
}

// Whether the sources of `phi`, each written straight into the output in
// its own place, leave the output with the phi's value: on every way into
// the predecessor of edge j, the last source written must be source j. A
// source k, or a previous value it keeps (written where it is defined),
// whose block reaches that predecessor may run on such a way, so source j
// must then run after it every time: its block, and the blocks of the
// previous values it keeps, strictly dominated by that write's (the same
// value on both edges aside). A loop's value hoisted out beside its entry
// value, two values of one block, a partial write in a loop whose kept
// channels come from before the loop's entry value, or a source that keeps
// channels of another phi (whose own sources are written in their places),
// fail.
bool sourcesWriteInEdgeOrder(IrProgram& program, const IrInstruction& phi, IrContext& ctx) {
    Block* block = phi.owner;
    if (block == nullptr || block->isSubrEntry() ||
        block->predecessorCount() != static_cast<uint32_t>(phi.srcCount))
        return false;
    const auto inChain = [](const IrInstruction* chain, const IrInstruction* write) {
        for (const IrInstruction* w = chain; w != nullptr; w = w->previousValueDefinition())
            if (w == write) return true;
        return false;
    };
    for (int k = 1; k <= phi.srcCount; ++k) {
        const IrInstruction* source = phi.operand(k).definition;
        if (source == nullptr || source->owner == nullptr) return false;
        for (int j = 1; j <= phi.srcCount; ++j) {
            const IrInstruction* other = phi.operand(j).definition;
            if (j == k || other == source) continue;
            if (other == nullptr || other->owner == nullptr) return false;
            // Source k and its previous values are all written; each one
            // that may run on a way into edge j's predecessor must be
            // followed there by all of source j's writes (a previous value
            // the two sources share is the same write on both edges).
            for (const IrInstruction* u = source; u != nullptr; u = u->previousValueDefinition()) {
                if (u->owner == nullptr) return false;
                // A phi the chain keeps is written by its own sources, in
                // their places, which this walk does not follow.
                if (u != source && u->isPhi()) return false;
                if ((u != source && inChain(other, u)) ||
                    !reaches(program, u->owner, block->predecessor(static_cast<uint32_t>(j - 1)),
                             ctx))
                    continue;
                // Source j's previous values are written in their own places.
                for (const IrInstruction* w = other; w != nullptr; w = w->previousValueDefinition())
                    if (w->owner == nullptr || w->owner == u->owner ||
                        !u->owner->dominates(w->owner))
                        return false;
            }
        }
    }
    return true;
}

// Selections -------------------------------------------------------------------

uint8_t pick(uint32_t selection, int i) {
    return selectorByte(selection, static_cast<uint32_t>(i));
}

bool selectsNothing(uint32_t selection) { return selection == SWIZZLE_NONE; }

// Identity on every channel that takes a component.
bool isIdentitySelection(uint32_t selection) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = pick(selection, i);
        if (b < 4 && b != i) return false;
    }
    return true;
}

bool selectsByte(uint32_t selection, uint8_t value) {
    for (int i = 0; i < 4; ++i)
        if (pick(selection, i) == value) return true;
    return false;
}

bool readsComponent(uint32_t selection) {
    for (int i = 0; i < 4; ++i)
        if (pick(selection, i) < 4) return true;
    return false;
}

// The write mask a selection stands for: components written, 0.0 and 1.0
// written as constants, nothing left unchanged.
uint32_t maskOfSelection(uint32_t selection) {
    uint32_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = pick(selection, i);
        const uint8_t m = b < 4              ? MASK_WRITTEN
                          : b == SELECT_ZERO ? MASK_ZERO
                          : b == SELECT_ONE  ? MASK_ONE
                                             : MASK_SKIPPED;
        mask = withSelectorByte(mask, static_cast<uint32_t>(i), m);
    }
    return mask;
}

// The selection through an operand's swizzle: component c of the operand's
// result is component swizzle[c] of its definition.
uint32_t throughSwizzle(uint32_t swizzle, uint32_t selection) {
    return composeSwizzles(InnerSwizzle{swizzle}, OuterSwizzle{selection});
}

// The channels of `selection` that instruction m writes itself (its own
// constant channels turned into constant selections) and those it leaves to
// its previous value (as a selection of the previous value's definition);
// channels m leaves alone without a previous value select nothing.
void splitSelection(const IrInstruction& m, uint32_t selection, uint32_t* own, uint32_t* previous) {
    const uint32_t mask = m.operand(0).selector;
    uint32_t mine = selection;
    uint32_t left = SWIZZLE_NONE;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t b = selectorByte(selection, i);
        if (b >= 4) continue;
        const uint8_t written = selectorByte(mask, b);
        if (written == MASK_SKIPPED) {
            mine = withSelectorByte(mine, i, SELECT_NOTHING);
            left = withSelectorByte(left, i, b);
        } else if (written == MASK_ZERO) {
            mine = withSelectorByte(mine, i, SELECT_ZERO);
        } else if (written == MASK_ONE) {
            mine = withSelectorByte(mine, i, SELECT_ONE);
        }
    }
    *own = mine;
    *previous = m.hasPreviousValue() && !selectsNothing(left)
                    ? throughSwizzle(m.operand(m.srcCount).selector, left)
                    : SWIZZLE_NONE;
}

// The sources an instruction computes from (no previous value, no extra
// sources).
int computedSourceCount(const IrInstruction& m) {
    const int n = m.fixedSourceCount();
    const int own = m.hasPreviousValue() ? m.srcCount - 1 : m.srcCount;
    return n < own ? n : own;
}

bool isPositionKind(uint32_t kind) { return kind == REGTYPE_EP || kind == REGTYPE_ES; }

// The result of a scalar-unit opcode (without bit 9) or of an opcode that
// replicates its result is one value in every channel.
bool resultIsReplicated(const IrInstruction& m, const IrContext& ctx) {
    const uint32_t op = m.opcode();
    return (opcodeIsScalarUnit(op, ctx) && !opcodeHasPropertyBit9(op, ctx)) ||
           opcodeReplicatesResult(op, ctx);
}

// A move that only copies: no saturate, output shift or source modifier.
bool copiesOnly(const IrInstruction& m) {
    return m.category() == 21 && !hasSaturateOrShift(m) && !m.hasSourceModifier(1) &&
           m.operand(1).definition != nullptr;
}

// The run ----------------------------------------------------------------------

class ExportLowering {
public:
    ExportLowering(IrProgram& program, IrContext& ctx)
        : program_(program), ctx_(ctx), target_(targetOf(ctx)) {}

    void run();
    // Export `e` (in `group`) takes its value from the instructions that
    // compute it, which then write the export directly where they can;
    // otherwise it joins the group's chain as it is.
    void forwardValue(IrInstruction* group, IrInstruction* e);
    IrInstruction* groupPositions(IrInstruction* positionExport, IrInstruction* sizeExport);
    IrInstruction* createGroup(int32_t count);
    IrInstruction* copy(IrInstruction* value, IrInstruction* group, uint32_t kind, int32_t index,
                        uint32_t selection);
    IrInstruction* createEntryGroup();

private:
    IrInstruction* makeGroup(uint32_t opcode, uint32_t kind, int32_t count);
    void chain(IrInstruction* instruction, IrInstruction* group);
    void collectExitExports(IrPtrVector* out) const;
    void placeCopy(IrInstruction* copy, IrInstruction* value, IrInstruction* group);
    void writeDirectly(IrInstruction* m, uint32_t selection, uint32_t kind, int32_t index,
                       IrInstruction* group);
    IrInstruction* zeroMove(uint32_t channels, uint32_t kind, int32_t index, IrInstruction* group);
    bool canWriteHere(IrInstruction* m, uint32_t selection);
    bool isRemovableWriter(const IrInstruction& m) const;
    bool positionWriterQualifies(IrInstruction* m, const Block* block, bool vectorOnly);
    void writePositionChain(IrInstruction* e, IrInstruction* v, IrInstruction* group,
                            bool vectorOnly);
    void beginDeferred();
    void finishDeferred();
    void remove(IrInstruction* instruction);
    void dropPreviousValue(IrInstruction* instruction);

    // The phases of forwardValue.
    void widenZeroExportMask(IrInstruction& e);
    // The value the export forwards (a MIX is pushed into its definition
    // first); null when it is not forwarded.
    IrInstruction* forwardedSource(IrInstruction* group, IrInstruction* e, uint32_t t);
    // How a writer of the forwarded value serves the export.
    enum class WriterWay { DIRECT, THROUGH_PHI, THROUGH_MOVE, DROP, COPY };
    // `joined` is set for a writer reached through a phi.
    WriterWay chooseWay(IrInstruction* m, uint32_t own, bool joined);
    // Walks the writers of selection `t` of `v` back through phis, moves
    // and previous values, making each write the export or a copy.
    void writeChainIntoExport(IrInstruction* v, uint32_t t, IrInstruction* group, uint32_t kind,
                              int32_t index);

    IrProgram& program_;
    IrContext& ctx_;
    const IrTarget& target_;
    // Work one walk defers to its end: instructions that lose their
    // previous-value operand, and instructions that leave the program.
    IrPtrVector* dropPrevious_ = nullptr;
    IrPtrVector* removals_ = nullptr;
    // Values a removal left unread (an export that writes nothing kept its
    // whole computation alive until it went).
    IrPtrVector* unread_ = nullptr;
    void removeUnreadComputations();
};

// Helpers ----------------------------------------------------------------------

IrInstruction* ExportLowering::makeGroup(uint32_t opcode, uint32_t kind, int32_t count) {
    IrInstruction* g = IrInstruction::create(opcode, ctx_);
    IrOperand& d = g->operand(0);
    d.kind = kind;
    d.number = 0;
    d.reg = nullptr;
    g->perChannel[0] = static_cast<uint32_t>(count > 0 ? count - 1 : 0);
    return g;
}

void ExportLowering::chain(IrInstruction* instruction, IrInstruction* group) {
    if (group == nullptr || instruction == nullptr || !instruction->isLive()) return;
    for (int k = 1; k <= instruction->srcCount; ++k)
        if (instruction->operand(k).definition == group) return;  // chained already
    const int i = instruction->appendSource(group, ctx_);
    if (i == 0) return;  // phis and MIX-like instructions take no extra source
    instruction->operand(i).kind = group->operand(0).kind;
    instruction->operand(i).number = group->operand(0).number;
    addReaderUse(group, instruction, ctx_);
}

void ExportLowering::collectExitExports(IrPtrVector* out) const {
    Block* exit = program_.exit;
    for (IrInstruction* in = exit->firstInstruction(); in != exit->endMarker();
         in = IrInstruction::fromNode(in->next))
        if (in->isLive() && isExport(*in)) out->push(in);
}

void ExportLowering::beginDeferred() {
    dropPrevious_ = IrPtrVector::create(ctx_, IR_POOL_PASS, 8);
    removals_ = IrPtrVector::create(ctx_, IR_POOL_PASS, 8);
    if (unread_ == nullptr) unread_ = IrPtrVector::create(ctx_, IR_POOL_PASS, 8);
}

void ExportLowering::finishDeferred() {
    for (uint32_t k = 0; k < dropPrevious_->size(); ++k) {
        IrInstruction* m = dropPrevious_->get<IrInstruction>(k);
        if (m->isLive() && !removals_->contains(m)) dropPreviousValue(m);
    }
    for (uint32_t k = 0; k < removals_->size(); ++k) remove(removals_->get<IrInstruction>(k));
    dropPrevious_->clear();
    removals_->clear();
}

// Unlinks every source (the definitions' counts and lists follow), then
// takes the instruction out of its block and the output list.
void ExportLowering::remove(IrInstruction* instruction) {
    if (!instruction->isLive()) return;
    for (int i = 1; i <= instruction->srcCount; ++i) {
        IrInstruction* definition = instruction->operand(i).definition;
        relinkSource(*instruction, i, nullptr, ctx_);
        if (unread_ != nullptr && definition != nullptr && definition->isLive() &&
            definition->useCount(program_) == 0)
            unread_->push(definition);
    }
    program_.removeOutputInstruction(instruction);
    instruction->remove(ctx_);
}

// What only removed exports read goes, loop-carried cycles too: left
// behind, the scheduler dropped the start of such a computation as unread
// and kept its end (a phi's operand), reading the dropped value. The
// candidates are what the unread values read, transitively, short of kept
// instructions, output writes and declarations; a candidate stays when an
// instruction outside the candidates, or a staying one, reads it.
void ExportLowering::removeUnreadComputations() {
    if (unread_ == nullptr || unread_->empty()) return;
    const uint32_t candidate = static_cast<uint32_t>(++program_.passStamp);
    const uint32_t staying = static_cast<uint32_t>(++program_.passStamp);
    auto removable = [](const IrInstruction* in) {
        return in != nullptr && in->isLive() && !in->isDeclaration() &&
               (in->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP | INSTR_OUTPUT_WRITE)) == 0;
    };
    PoolVector<IrInstruction*> candidates(program_.passMemory());
    PoolVector<IrInstruction*> work(program_.passMemory());
    for (uint32_t k = 0; k < unread_->size(); ++k) work.push_back(unread_->get<IrInstruction>(k));
    while (!work.empty()) {
        IrInstruction* in = work.back();
        work.pop_back();
        if (!removable(in) || in->stampWord == candidate) continue;
        in->stampWord = candidate;
        candidates.push_back(in);
        for (int i = 1; i <= in->srcCount; ++i) work.push_back(in->operand(i).definition);
    }
    auto keep = [&](IrInstruction* in) {
        if (in != nullptr && in->stampWord == candidate) {
            in->stampWord = staying;
            work.push_back(in);
        }
    };
    forEachLiveInstruction(program_, [&](IrInstruction& in) {
        if (in.stampWord == candidate || in.stampWord == staying) return;
        for (int i = 1; i <= in.srcCount; ++i) keep(in.operand(i).definition);
    });
    while (!work.empty()) {
        IrInstruction* in = work.back();
        work.pop_back();
        for (int i = 1; i <= in->srcCount; ++i) keep(in->operand(i).definition);
    }
    for (IrInstruction* in : candidates)
        if (in->stampWord == candidate)
            for (int i = 1; i <= in->srcCount; ++i) relinkSource(*in, i, nullptr, ctx_);
    for (IrInstruction* in : candidates)
        if (in->stampWord == candidate) in->remove(ctx_);
    unread_->clear();
}

void ExportLowering::dropPreviousValue(IrInstruction* instruction) {
    if (!instruction->hasPreviousValue()) return;
    relinkSource(*instruction, instruction->srcCount, nullptr, ctx_);
    instruction->removePreviousValueOperand(false, ctx_);
}

// The output register written by m itself: its write mask from the
// selection, its sources re-channelled when its result differs per channel,
// chained to the group. 0.0 channels beside unchanged ones go to a MOV of
// the literal 0.0 behind m.
void ExportLowering::writeDirectly(IrInstruction* m, uint32_t selection, uint32_t kind,
                                   int32_t index, IrInstruction* group) {
    uint32_t zeroChannels = 0;
    if (selectsByte(selection, SELECT_ZERO) && selectsByte(selection, SELECT_NOTHING)) {
        for (uint32_t i = 0; i < 4; ++i) {
            if (selectorByte(selection, i) != SELECT_ZERO) continue;
            zeroChannels = withSelectorByte(zeroChannels, i, 1);
            selection = withSelectorByte(selection, i, SELECT_NOTHING);
        }
    }
    if (!isIdentitySelection(selection) && !resultIsReplicated(*m, ctx_)) {
        const int n = computedSourceCount(*m);
        for (int s = 1; s <= n; ++s) {
            uint32_t swizzle = throughSwizzle(m->operand(s).selector, selection);
            for (uint32_t i = 0; i < 4; ++i)
                if (selectorByte(selection, i) >= 4)
                    swizzle = withSelectorByte(swizzle, i, SWIZZLE_UNUSED);
            m->operand(s).selector = swizzle;
        }
    }
    m->operand(0).selector = maskOfSelection(selection);
    m->makeOutputWrite(ctx_, kind, index);
    chain(m, group);
    if (zeroChannels != 0) {
        IrInstruction* zero = zeroMove(zeroChannels, kind, index, group);
        m->owner->insertInstructionAfter(m, zero);
    }
    // A move of a literal may carry the value as an output shift of 1.0
    // where the target supplies (1, 1, 1, 1) by itself.
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    if (m->category() == 21 && m->hasPlainOperands() && m->operand(1).definition != nullptr &&
        m->operand(1).definition->isLiteralDeclaration() && target_.builtInConstant(ones) >= 0)
        exportConstantAsShift(program_, m, ctx_);
}

// An unplaced MOV of the literal (0, 0, 0, 0) writing output (kind, index)
// in the channels set in `channels`, chained to the group.
IrInstruction* ExportLowering::zeroMove(uint32_t channels, uint32_t kind, int32_t index,
                                        IrInstruction* group) {
    IrInstruction* y = IrInstruction::create(OP_MOV, ctx_);
    y->operand(0).selector = writeMaskFromChannels(channels);
    y->operand(1).selector = SWIZZLE_IDENTITY;
    const float zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    setFloatLiteralOperand(*y, ctx_, 1, zeros);
    y->makeOutputWrite(ctx_, kind, index);
    chain(y, group);
    return y;
}

bool ExportLowering::canWriteHere(IrInstruction* m, uint32_t selection) {
    return m->category() != 24 && canWriteExportDirectly(*m, selection, ctx_);
}

// A writer whose channels are all written elsewhere can go instead of
// becoming a write of nothing.
bool ExportLowering::isRemovableWriter(const IrInstruction& m) const {
    return (m.flags[0] & (INSTR_KEEP | INSTR_SIDE_EFFECT)) == 0 && !m.isPhi();
}

// Copies ------------------------------------------------------------------------

IrInstruction* ExportLowering::copy(IrInstruction* value, IrInstruction* group, uint32_t kind,
                                    int32_t index, uint32_t selection) {
    IrInstruction* x = IrInstruction::create(OP_MOV, ctx_);
    uint32_t mask = WRITE_MASK_NONE;
    uint32_t swizzle = SWIZZLE_NONE;
    uint32_t zeroChannels = 0;
    bool unchanged = false;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t b = selectorByte(selection, i);
        if (b < 4) {
            mask = withSelectorByte(mask, i, MASK_WRITTEN);
            swizzle = withSelectorByte(swizzle, i, b);
        } else if (b == SELECT_ONE) {
            mask = withSelectorByte(mask, i, MASK_ONE);
        } else if (b == SELECT_ZERO) {
            mask = withSelectorByte(mask, i, MASK_ZERO);
            zeroChannels = withSelectorByte(zeroChannels, i, 1);
        } else {
            unchanged = true;
        }
    }
    IrInstruction* y = nullptr;
    const bool split = zeroChannels != 0 && unchanged;
    if (split && readsComponent(selection)) {
        // The 0.0 channels go to a MOV of the literal behind x.
        for (uint32_t i = 0; i < 4; ++i)
            if (selectorByte(zeroChannels, i) != 0) mask = withSelectorByte(mask, i, MASK_SKIPPED);
        y = zeroMove(zeroChannels, kind, index, group);
    }
    if (split && y == nullptr) {
        // x reads nothing of the value: it writes the 0.0 channels from the
        // literal itself.
        for (uint32_t i = 0; i < 4; ++i)
            if (selectorByte(zeroChannels, i) != 0) mask = withSelectorByte(mask, i, MASK_WRITTEN);
        x->operand(0).selector = mask;
        x->operand(1).selector = SWIZZLE_IDENTITY;
        const float zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        setFloatLiteralOperand(*x, ctx_, 1, zeros);
    } else {
        x->operand(0).selector = mask;
        setSourceOperand(*x, 1, value, swizzle, false, false, ctx_);
    }
    x->makeOutputWrite(ctx_, kind, index);
    chain(x, group);
    placeCopy(x, value, group);
    if (y != nullptr) x->owner->insertInstructionAfter(x, y);
    return x;
}

// Behind the value or the group, whichever comes later: in one block the
// later in list order; in two blocks the value's when its block lies in the
// export region (the group's block dominates it), else the group's. A loop
// header would run the copy on every iteration: its post-loop footer takes
// it instead. Phis are passed.
void ExportLowering::placeCopy(IrInstruction* copy, IrInstruction* value, IrInstruction* group) {
    IrInstruction* after = value;
    if (group != nullptr && group->owner != nullptr) {
        if (value->owner == group->owner)
            after = value->dominates(*group) ? group : value;
        else if ((value->owner->flags & BLOCK_FLAG_EXPORT_REGION) == 0)
            after = group;
    }
    Block* block = after->owner;
    if (block->isLoopHeader()) {
        PostLoopFooterBlock* footer = static_cast<LoopHeaderBlock*>(block)->postFooter;
        if (footer != nullptr) {
            footer->insertAfterPhis(copy);
            return;
        }
    }
    if (after->isPhi())
        block->insertAfterPhis(copy);
    else
        block->insertInstructionAfter(after, copy);
}

// Forwarding -------------------------------------------------------------------

void ExportLowering::forwardValue(IrInstruction* group, IrInstruction* e) {
    const uint32_t t = exportSelection(*e);
    widenZeroExportMask(*e);
    IrInstruction* v = forwardedSource(group, e, t);
    if (v == nullptr) {
        chain(e, group);
        return;
    }
    beginDeferred();
    writeChainIntoExport(v, t, group, e->operand(0).kind, e->operand(0).number);
    removals_->insertAt(0, e);
    finishDeferred();
}

void ExportLowering::widenZeroExportMask(IrInstruction& e) {
    // An export cannot write 0.0 and leave channels unchanged at once: the
    // unchanged channels write 1.0 instead. (Only exports: the mask of a
    // computing instruction decides the value its other readers see.)
    uint32_t& mask = e.operand(0).selector;
    bool zero = false;
    for (uint32_t i = 0; i < 4; ++i) zero |= selectorByte(mask, i) == MASK_ZERO;
    if (zero && isExport(e))
        for (uint32_t i = 0; i < 4; ++i)
            if (selectorByte(mask, i) == MASK_SKIPPED) mask = withSelectorByte(mask, i, MASK_ONE);
}

IrInstruction* ExportLowering::forwardedSource(IrInstruction* group, IrInstruction* e, uint32_t t) {
    IrInstruction* v = e->srcCount >= 1 ? e->operand(1).definition : nullptr;
    const bool forward =
        group != nullptr && (e->flags[0] & INSTR_SIDE_EFFECT) == 0 && e->dstCount <= 1 &&
        e->srcCount >= 1 && (isExport(*e) || e->category() == 21) && !e->hasSourceModifier(1) &&
        !hasSaturateOrShift(*e) && v != nullptr && canWriteExportDirectly(*v, t, ctx_);
    if (!forward) return nullptr;
    if (v->category() != 24) return v;
    // A MIX is pushed into the definition it reads first.
    const SimplifierRuleTable* rules = ctx_.simplifierRules;
    IrInstruction* pushed = rules != nullptr && rules->pushMixThroughDefinition != nullptr
                                ? rules->pushMixThroughDefinition(v, ctx_)
                                : nullptr;
    if (pushed == nullptr) return nullptr;
    // The push already moved the export's use from the MIX to D; only the
    // link (and the use-list entry) follows.
    if (e->operand(1).definition != pushed) {
        if (keepsUseLists(ctx_)) {
            if (v->uses != nullptr) v->uses->removeFirst(e);
            if (pushed->uses == nullptr) pushed->uses = IrInstruction::newUseList(ctx_);
            pushed->uses->push(e);
        }
        e->setOperandDefinitionRaw(1, pushed, ctx_);
    }
    return pushed;
}

// A writer reached through a phi writes the output in its own place, which
// the phi's edge-order check vetted; a copy among them may hand the write on
// to its source only where that lands in the same place (the copy's block,
// without previous values written elsewhere). Otherwise a loop's value
// hoisted out of the loop, say, would write the output before the loop's
// entry value and be overwritten by it.
bool writesInItsCopysPlace(const IrInstruction& move) {
    const IrInstruction* source = move.operand(1).definition;
    for (const IrInstruction* w = source; w != nullptr; w = w->previousValueDefinition())
        if (w->owner == nullptr || w->owner != move.owner) return false;
    return true;
}

ExportLowering::WriterWay ExportLowering::chooseWay(IrInstruction* m, uint32_t own, bool joined) {
    if (!canWriteHere(m, own)) return WriterWay::COPY;
    if (m->isPhi()) {
        if (!sourcesWriteInEdgeOrder(program_, *m, ctx_)) return WriterWay::COPY;
        for (int k = 1; k <= m->srcCount; ++k) {
            IrInstruction* s = m->operand(k).definition;
            if (s == nullptr || s->isPhi() ||
                !canWriteHere(s, throughSwizzle(m->operand(k).selector, own)))
                return WriterWay::COPY;
        }
        return WriterWay::THROUGH_PHI;
    }
    if (copiesOnly(*m) && (!joined || writesInItsCopysPlace(*m)) &&
        canWriteHere(m->operand(1).definition, throughSwizzle(m->operand(1).selector, own)))
        return WriterWay::THROUGH_MOVE;
    if (selectsNothing(own) && isRemovableWriter(*m)) return WriterWay::DROP;
    return WriterWay::DIRECT;
}

void ExportLowering::writeChainIntoExport(IrInstruction* v, uint32_t t, IrInstruction* group,
                                          uint32_t kind, int32_t index) {
    IrPtrVector* stack = IrPtrVector::create(ctx_, IR_POOL_PASS, 8);
    // Phis this walk visited (a stamp word would need a value no earlier
    // pass left in any instruction).
    IrPtrVector* visitedPhis = IrPtrVector::create(ctx_, IR_POOL_PASS, 4);
    // Each entry: the writer, its selection, and whether a phi led to it.
    auto push = [&](IrInstruction* m, uint32_t selection, bool joined) {
        if (m == nullptr || selectsNothing(selection)) return;
        stack->push(m);
        stack->pushWord(selection);
        stack->pushWord(joined ? 1u : 0u);
    };
    push(v, t, false);
    while (!stack->empty()) {
        const bool joined = stack->wordAt(stack->size() - 1) != 0;
        stack->popBack();
        const uint32_t selection = stack->wordAt(stack->size() - 1);
        stack->popBack();
        IrInstruction* m = static_cast<IrInstruction*>(stack->popBack());
        if (!canWriteHere(m, selection) && !m->hasSingleUse(program_) && m->category() != 31) {
            copy(m, group, kind, index, selection);
            continue;
        }
        if (m->isPhi()) {
            if (visitedPhis->contains(m)) continue;
            visitedPhis->push(m);
        }

        uint32_t own, previous;
        splitSelection(*m, selection, &own, &previous);
        const WriterWay way = chooseWay(m, own, joined);
        if (way == WriterWay::COPY) {
            // m stays as it is, previous value included: the copy reads
            // every channel from it.
            copy(m, group, kind, index, selection);
            continue;
        }
        push(m->previousValueDefinition(), previous, joined);
        if (m->hasPreviousValue()) dropPrevious_->push(m);
        switch (way) {
            case WriterWay::THROUGH_PHI:
                for (int k = 1; k <= m->srcCount; ++k)
                    push(m->operand(k).definition, throughSwizzle(m->operand(k).selector, own),
                         true);
                removals_->push(m);
                break;
            case WriterWay::THROUGH_MOVE:
                push(m->operand(1).definition, throughSwizzle(m->operand(1).selector, own), joined);
                removals_->push(m);
                break;
            case WriterWay::DROP: removals_->push(m); break;
            case WriterWay::DIRECT: writeDirectly(m, own, kind, index, group); break;
            case WriterWay::COPY: break;
        }
    }
}

// Position exports -------------------------------------------------------------

bool ExportLowering::positionWriterQualifies(IrInstruction* m, const Block* block,
                                             bool vectorOnly) {
    return m != nullptr && m->isLive() && m->owner == block && !m->isPhi() && m->srcCount > 0 &&
           m->useCount(program_) <= 1 && !m->isFetchOrMemoryOperation() &&
           target_.canWriteExportDirectly(*m) && (!vectorOnly || isVectorAluInstruction(ctx_, *m));
}

// e's value v and the partial writes of its previous-value chain that
// qualify become direct writes of e's output, chained to the group; where
// the chain stops, a MOV of the remaining value writes the rest. v
// qualifies already.
void ExportLowering::writePositionChain(IrInstruction* e, IrInstruction* v, IrInstruction* group,
                                        bool vectorOnly) {
    const uint32_t kind = e->operand(0).kind;
    const int32_t index = e->operand(0).number;
    IrInstruction* m = v;
    uint32_t selection = exportSelection(*e);
    bool first = true;
    while (m != nullptr && !selectsNothing(selection)) {
        uint32_t own, previous;
        splitSelection(*m, selection, &own, &previous);
        const bool fits = isIdentitySelection(own) || producesReplicatedValue(*m, ctx_);
        if ((!first && !positionWriterQualifies(m, v->owner, vectorOnly)) || !fits) {
            copy(m, group, kind, index, selection);
            break;
        }
        first = false;
        IrInstruction* next = m->previousValueDefinition();
        if (m->hasPreviousValue()) dropPrevious_->push(m);
        if (selectsNothing(own) && isRemovableWriter(*m))
            removals_->push(m);
        else
            writeDirectly(m, own, kind, index, group);
        m = next;
        selection = previous;
    }
}

IrInstruction* ExportLowering::groupPositions(IrInstruction* e, IrInstruction* s) {
    IrInstruction* group = makeGroup(OP_EXPORT_GROUP_POS, REGTYPE_P_RSC, 0);
    program_.positionExportGroup = group;
    if (program_.shaderKind != SHADER_KIND_VERTEX || e == nullptr) return group;
    if (!ctx_.isOptionEnabled(OPTION_DIRECT_POSITION_WRITES)) {
        e->owner->insertAfterPhis(group);
        chain(e, group);
        if (s != nullptr) {
            group->perChannel[0] = 1;
            chain(s, group);
        }
        return group;
    }
    IrInstruction* v = e->operand(1).definition;
    Block* exit = program_.exit;
    beginDeferred();
    if (s != nullptr) {
        group->perChannel[0] = 1;
        IrInstruction* u = s->operand(1).definition;
        // A direct write takes the value as its writer computes it: an
        // export that negates or takes the absolute value of it keeps its
        // own copy.
        const bool direct = v != nullptr && u != nullptr && v != u && !e->hasSourceModifier(1) &&
                            !s->hasSourceModifier(1) &&
                            positionWriterQualifies(v, v->owner, false) &&
                            positionWriterQualifies(u, v->owner, false);
        if (!direct) {
            exit->insertAfterPhis(group);
            chain(e, group);
            chain(s, group);
            return group;
        }
        v->owner->insertAfterPhis(group);
        writePositionChain(e, v, group, false);
        writePositionChain(s, u, group, false);
        removals_->insertAt(0, s);
        removals_->insertAt(0, e);
        finishDeferred();
        return group;
    }
    const bool direct = v != nullptr && positionWriterQualifies(v, v->owner, true) &&
                        isIdentitySwizzle(e->operand(1).selector) && !e->hasSourceModifier(1);
    if (!direct) {
        exit->insertAfterPhis(group);
        chain(e, group);
        return group;
    }
    v->owner->insertAfterPhis(group);
    writePositionChain(e, v, group, true);
    removals_->insertAt(0, e);
    finishDeferred();
    return group;
}

// Groups -----------------------------------------------------------------------

IrInstruction* ExportLowering::createGroup(int32_t count) {
    IrInstruction* g = nullptr;
    switch (program_.shaderKind) {
        case 0:
        case 2: g = makeGroup(OP_EXPORT_GROUP_VS, REGTYPE_IC_RSC, count); break;
        case 1: g = makeGroup(OP_EXPORT_GROUP_PS, REGTYPE_IC_RSC, count); break;
        case 3: return nullptr;
        default:
            // Other kinds keep the group they hold; one that holds none gets
            // the vertex-like group their exports need.
            g = program_.exportGroup;
            if (g == nullptr) {
                g = makeGroup(OP_EXPORT_GROUP_VS, REGTYPE_IC_RSC, count);
            } else {
                if (g->isLinked()) g->unlink();
                g->flags[0] |= INSTR_LIVE;
                g->operand(0).kind = REGTYPE_IC_RSC;
                g->operand(0).number = 0;
                g->perChannel[0] = static_cast<uint32_t>(count > 0 ? count - 1 : 0);
            }
            break;
    }
    program_.exportGroup = g;
    Block* exit = program_.exit;
    exit->flags |= BLOCK_FLAG_EXPORT_REGION;
    Block* b = exit;
    if (count > target_.exportGroupLimit()) {
        exit->insertAfterPhis(g);
    } else {
        // Up the dominator tree while the next block up reaches no fetch,
        // memory access or kill.
        for (Block* d = b->immediateDominator; d != nullptr; d = b->immediateDominator) {
            b->flags |= BLOCK_FLAG_EXPORT_REGION;
            if ((d->flags & BLOCK_FLAGS_STOP_EXPORT_GROUP) != 0) {
                if (b->predecessorCount() == 1) {
                    b = d;
                    d->flags |= BLOCK_FLAG_EXPORT_REGION;
                }
                break;
            }
            b = d;
        }
        IrInstruction* position = b->firstInstruction();
        while (position != b->endMarker() && (!position->isLive() || position->isPhi()))
            position = IrInstruction::fromNode(position->next);
        b->insertInstructionBefore(position, g);
        b->flags |= BLOCK_FLAG_EXPORT_REGION;
    }
    if (program_.chainedExport != nullptr) {
        const int i = g->appendSource(program_.chainedExport, ctx_);
        if (i != 0) addReaderUse(program_.chainedExport, g, ctx_);
    }
    // The region: b and its dominator subtree, breadth first.
    IrPtrVector* queue = IrPtrVector::create(ctx_, IR_POOL_PASS, 8);
    queue->push(b);
    for (uint32_t head = 0; head < queue->size(); ++head) {
        Block* block = queue->get<Block>(head);
        block->flags |= BLOCK_FLAG_EXPORT_REGION;
        IrPtrVector* children = block->dominatorChildren();
        for (uint32_t k = 0; children != nullptr && k < children->size(); ++k)
            queue->push(children->at(k));
    }
    return g;
}

IrInstruction* ExportLowering::createEntryGroup() {
    IrInstruction* g = makeGroup(OP_EXPORT_GROUP_POS, REGTYPE_IC_RSC, 0);
    program_.exportGroup = g;
    program_.entry->prependInstruction(g);
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
        b->flags |= BLOCK_FLAG_EXPORT_REGION;
    return g;
}

// The pass ----------------------------------------------------------------------

void ExportLowering::run() {
    finalizeExports(program_, ctx_);
    if (ctx_.isInputSpillingEnabled()) spillInputsToScratch(program_, ctx_);
    if (program_.exit == nullptr || program_.entry == nullptr) return;
    recountUses(program_, ctx_);
    computeDominators(program_, ctx_);
    IrPtrVector* exports = IrPtrVector::create(ctx_, IR_POOL_PASS, 8);

    if (!target_.placesExportGroups()) {
        IrInstruction* group = createEntryGroup();
        collectExitExports(exports);
        for (uint32_t k = 0; k < exports->size(); ++k) {
            IrInstruction* e = exports->get<IrInstruction>(k);
            if ((e->perChannel[8] & 0xFFu) != 0)
                forwardExportComponents(program_, group, e, ctx_);
            else
                forwardValue(group, e);
        }
    } else if (target_.exportGroupAtExit()) {
        IrInstruction* group = makeGroup(
            program_.shaderKind == SHADER_KIND_PIXEL ? OP_EXPORT_GROUP_PS : OP_EXPORT_GROUP_VS,
            REGTYPE_IC_RSC, 0);
        IrInstruction* positions = makeGroup(OP_EXPORT_GROUP_POS, REGTYPE_P_RSC, 0);
        program_.exportGroup = group;
        program_.positionExportGroup = positions;
        Block* exit = program_.exit;
        exit->insertAfterPhis(positions);
        exit->insertInstructionAfter(positions, group);
        collectExitExports(exports);
        int32_t chainedPositions = 0;
        int32_t chainedOthers = 0;
        for (uint32_t k = 0; k < exports->size(); ++k) {
            IrInstruction* e = exports->get<IrInstruction>(k);
            const bool position = RegisterTypeTable::isPositionExport(e->operand(0).kind);
            chain(e, position ? positions : group);
            ++(position ? chainedPositions : chainedOthers);
        }
        positions->perChannel[0] =
            static_cast<uint32_t>(chainedPositions > 0 ? chainedPositions - 1 : 0);
        group->perChannel[0] = static_cast<uint32_t>(chainedOthers > 0 ? chainedOthers - 1 : 0);
    } else {
        propagateBranchFlags(program_, ctx_);
        collectExitExports(exports);
        int32_t count = 0;
        IrInstruction* positionExport = nullptr;
        IrInstruction* sizeExport = nullptr;
        for (uint32_t k = 0; k < exports->size(); ++k) {
            IrInstruction* e = exports->get<IrInstruction>(k);
            const uint32_t kind = e->operand(0).kind;
            if (kind == REGTYPE_EP)
                positionExport = e;
            else if (kind == REGTYPE_ES)
                sizeExport = e;
            else
                ++count;
        }
        if (positionExport != nullptr) groupPositions(positionExport, sizeExport);
        IrInstruction* colour = program_.colorExport0;
        const bool blended = target_.groupsColourExport() && colour != nullptr &&
                             colour->isLive() &&
                             (colour->opcode() == OP_179 || colour->opcode() == OP_180);
        if (blended) ++count;
        IrInstruction* group = createGroup(count);
        exports->clear();
        collectExitExports(exports);
        for (uint32_t k = 0; k < exports->size(); ++k) {
            IrInstruction* e = exports->get<IrInstruction>(k);
            if (!isPositionKind(e->operand(0).kind)) forwardValue(group, e);
        }
        if (blended && colour->isLive()) {
            colour->flags[0] |= INSTR_OUTPUT_WRITE;
            forwardValue(group, colour);
        }
    }
    program_.flags |= PROGRAM_FLAG_EXPORTS_LOWERED;
    removeUnreadComputations();
    target_.afterExportLowering(program_);
}

}  // namespace

// Entry points -------------------------------------------------------------------

void lowerExports(IrProgram& program, IrContext& ctx) { ExportLowering(program, ctx).run(); }

void finalizeExports(IrProgram& program, IrContext& ctx) {
    const IrTarget& target = targetOf(ctx);
    switch (program.shaderKind) {
        case 0:
            target.assignExportSlots(program);
            target.buildExportRecords(program);
            break;
        case 1: target.finalizePixelExports(program); break;
        case 5: target.buildExportRecords(program); break;
        default: break;
    }
}

void recountUses(IrProgram& program, IrContext& ctx) {
    if (!program.isLinked()) return;
    const bool lists = program.keepsUseLists();
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            in->useCountRaw = program.useCountBase;
            if (lists && in->uses != nullptr) in->uses->clear();
        }
    // The counts first (a definition outside the blocks keeps counting on
    // from its stored count, as addUse does), so that each list made below
    // starts with room for all its readers instead of growing to it.
    const int32_t base = program.useCountBase;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive()) continue;
            for (int i = 1; i <= in->srcCount; ++i)
                if (IrInstruction* d = in->operand(i).definition) d->addUseOver(base);
        }
    // The lists follow the rule of every reader added one by one: kept
    // while the compile's program keeps them.
    if (ctx.program == nullptr || !ctx.program->keepsUseLists()) return;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive()) continue;
            for (int i = 1; i <= in->srcCount; ++i) {
                IrInstruction* d = in->operand(i).definition;
                if (d == nullptr) continue;
                if (d->uses == nullptr)
                    d->uses = IrInstruction::newUseList(
                        ctx, static_cast<uint32_t>(d->useCountRaw - base));
                d->uses->push(in);
            }
        }
}

void propagateBranchFlags(IrProgram& program, IrContext& ctx) {
    (void)ctx;
    constexpr uint32_t BITS = 0x1 | 0x2;
    for (bool changed = true; changed;) {
        changed = false;
        Block** order = program.reverseDfsPreorder();
        const int32_t n = program.preorderCount();
        for (int32_t i = 1; i <= n; ++i) {
            Block* b = order[i];
            if (b == nullptr || b->isExit()) continue;
            uint32_t flags = b->flags;
            for (uint32_t k = 0; k < b->successorCount(); ++k)
                flags |= b->successor(k)->flags & BITS;
            if (flags != b->flags) {
                b->flags = flags;
                changed = true;
            }
        }
    }
}

IrInstruction* groupPositionExports(IrProgram& program, IrInstruction* positionExport,
                                    IrInstruction* sizeExport, IrContext& ctx) {
    return ExportLowering(program, ctx).groupPositions(positionExport, sizeExport);
}

IrInstruction* createExportGroup(IrProgram& program, int32_t exportCount, IrContext& ctx) {
    return ExportLowering(program, ctx).createGroup(exportCount);
}

void forwardExportValue(IrProgram& program, IrInstruction* group, IrInstruction* exportInstruction,
                        IrContext& ctx) {
    ExportLowering(program, ctx).forwardValue(group, exportInstruction);
}

void forwardExportComponents(IrProgram& program, IrInstruction* group,
                             IrInstruction* exportInstruction, IrContext& ctx) {
    ExportLowering(program, ctx).forwardValue(group, exportInstruction);
}

IrInstruction* insertExportCopy(IrProgram& program, IrInstruction* value, IrInstruction* group,
                                uint32_t outputKind, int32_t outputIndex, uint32_t selection,
                                IrContext& ctx) {
    return ExportLowering(program, ctx).copy(value, group, outputKind, outputIndex, selection);
}

int exportConstantAsShift(IrProgram& program, IrInstruction* move, IrContext& ctx) {
    (void)program;
    if (move == nullptr || move->outputShift != 0 || move->srcCount < 1) return 0;
    IrInstruction* literal = move->operand(1).definition;
    if (literal == nullptr || !literal->isLiteralDeclaration()) return 0;
    const uint32_t mask = move->operand(0).selector;
    const uint32_t swizzle = move->operand(1).selector;
    bool any = false;
    uint32_t scale = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (selectorByte(mask, i) != MASK_WRITTEN) continue;
        uint32_t word;
        if (!readLiteralComponent(literal, selectorByte(swizzle, i), &word) ||
            !isOutputShiftScale(word) || (any && word != scale))
            return 0;
        scale = word;
        any = true;
    }
    if (!any) return 0;
    const int code = outputShiftCodeOf(scale);
    if (!targetOf(ctx).acceptsShiftCode(code, move)) return 0;
    const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    relinkSource(*move, 1, nullptr, ctx);
    move->operand(1).selector = SWIZZLE_IDENTITY;
    setFloatLiteralOperand(*move, ctx, 1, ones);
    move->outputShift = code;
    return 1;
}

IrInstruction* createEntryExportGroup(IrProgram& program, IrContext& ctx) {
    return ExportLowering(program, ctx).createEntryGroup();
}

bool canWriteExportDirectly(IrInstruction& instruction, uint32_t selection, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    IrInstruction* m = &instruction;
    if (m->category() == 24) {
        const SimplifierRuleTable* rules = ctx.simplifierRules;
        if (!m->hasSingleUse(program) || rules == nullptr ||
            rules->canPushMixThroughDefinition == nullptr ||
            !rules->canPushMixThroughDefinition(m, ctx))
            return false;
        m = m->operand(1).definition;
        if (m == nullptr) return false;
    }
    if (!m->hasSingleUse(program) || !targetOf(ctx).canWriteExportDirectly(*m)) return false;
    if (m->owner == nullptr || (m->owner->flags & BLOCK_FLAG_EXPORT_REGION) == 0) return false;
    return isIdentitySelection(selection) || producesReplicatedValue(*m, ctx);
}

bool producesReplicatedValue(const IrInstruction& instruction, const IrContext& ctx) {
    return isVectorAluInstruction(ctx, instruction) || resultIsReplicated(instruction, ctx);
}

uint32_t exportSelection(const IrInstruction& e) {
    const uint32_t mask = e.operand(0).selector;
    const uint32_t swizzle = e.srcCount >= 1 ? e.operand(1).selector : SWIZZLE_NONE;
    uint32_t selection = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t m = selectorByte(mask, i);
        const uint8_t b = m == MASK_SKIPPED ? SELECT_NOTHING
                          : m == MASK_ZERO  ? SELECT_ZERO
                          : m == MASK_ONE   ? SELECT_ONE
                                            : selectorByte(swizzle, i);
        selection = withSelectorByte(selection, i, b);
    }
    return selection;
}

}  // namespace zel
