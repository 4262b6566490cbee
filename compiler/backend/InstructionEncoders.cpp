#include "compiler/backend/InstructionEncoders.h"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "contracts/compiler/CompileInput.h"
#include "compiler/backend/DependenceGraph.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/ShaderFixups.h"
#include "compiler/backend/SchedulingModels.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetTables.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

namespace {

// Sets the field of source slot `slot`, one of the three slots' fields `a`,
// `b` and `c`. Each case names its field, so that its place in the words
// is a constant where the call is inlined (a table of fields indexed by
// the slot would be read and decoded for every field written).
inline void setSlotField(AluInstruction& out, AluSourceSlot slot, const MicrocodeField& a,
                         const MicrocodeField& b, const MicrocodeField& c, uint32_t value) {
    switch (slot) {
        case ALU_SLOT_A: out.set(a, value); return;
        case ALU_SLOT_B: out.set(b, value); return;
        case ALU_SLOT_C: out.set(c, value); return;
    }
}

// Register-operand byte: bit 6 loop-relative, bit 7 absolute value.
constexpr uint32_t OPERAND_LOOP_RELATIVE_BIT = 0x40;
constexpr uint32_t OPERAND_ABSOLUTE_BIT = 0x80;

// Scalar source C swizzle: bits 0-1 select the second operand's component
// (x), bits 6-7 the first operand's (w); bits 2-5 carry the register of
// the register-and-constant forms.
constexpr uint32_t SCALAR_SWIZZLE_OPERAND_BITS = 0xC3;

// The set-LOD and set-gradient fetches write no register.
bool writesNoFetchResult(uint32_t opcode) {
    return opcode >= OP_SETTEXLOD && opcode <= OP_SETFILTER4WEIGHTS;
}

bool isPairedExportOpcode(uint32_t opcode) { return opcode == OP_179 || opcode == OP_180; }

// The unit write-mask bits of a write mask: bit c set where byte c is even
// (MASK_WRITTEN, or MASK_ZERO, which an export writes through its unit).
// The four bytes' low bits are gathered at once.
uint32_t unitMaskBits(WriteMask mask) {
    const uint32_t even = ~mask & 0x01010101u;
    return (even | even >> 7 | even >> 14 | even >> 21) & 0xFu;
}

}  // namespace

// ---------------------------------------------------------------------------
// Instruction attributes

uint32_t predicateModeOf(const IrInstruction& instruction) {
    if (instruction.flags[0] & (INSTR_PREDICATE_IGNORED_A | INSTR_PREDICATE_IGNORED_B)) {
        return PREDICATE_NONE;
    }
    return instruction.emitterWord & EMITTER_WORD_PREDICATE_MASK;
}

void setPredicateMode(IrInstruction& instruction, uint32_t mode) {
    instruction.emitterWord = (instruction.emitterWord & ~EMITTER_WORD_PREDICATE_MASK) |
                              (mode & EMITTER_WORD_PREDICATE_MASK);
}

bool wantsUnnormalisedCoordinates(const IrInstruction& instruction) {
    return (instruction.emitterWord & EMITTER_WORD_UNNORMALISED) != 0;
}

uint32_t vertexFetchOffsetWord(const IrInstruction& instruction) {
    return instruction.fetchWords[0];
}

// ---------------------------------------------------------------------------
// Field encodings

uint32_t fetchDestinationSwizzle(WriteMask mask, uint32_t fetchSwizzle) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t byte = selectorByte(mask, i);
        uint32_t code = 0;
        if (byte == MASK_SKIPPED) {
            code = 7;
        } else if (byte == MASK_WRITTEN) {
            switch (selectorByte(fetchSwizzle, i)) {
                case 1: code = 1; break;
                case 2: code = 2; break;
                case 3: code = 3; break;
                case 5: code = 4; break;  // 0.0
                case 6: code = 5; break;  // 1.0
                default: code = 0; break;
            }
        }
        result |= code << (3 * i);
    }
    return result;
}

uint32_t exportNumber(uint32_t kind, int32_t physicalRegister) {
    switch (canonicalInputKind(kind)) {
        case REGTYPE_EP: return 62;
        case REGTYPE_ES: return 63;
        case REGTYPE_EZ: return 61;
        case REGTYPE_ADDR: return 32;
        case REGTYPE_MEM: return 33;
        default: return static_cast<uint32_t>(physicalRegister);
    }
}

// ---------------------------------------------------------------------------
// Expansions

namespace {

// `mask` restricted to the components in `components` (others kept).
WriteMask maskOnly(WriteMask mask, std::initializer_list<uint32_t> components) {
    WriteMask result = WRITE_MASK_NONE;
    for (uint32_t c : components) result = withSelectorByte(result, c, selectorByte(mask, c));
    return result;
}

// A new live instruction writing `like`'s destination register under `mask`,
// predicated as `like`.
IrInstruction* newWriterOf(uint32_t opcode, const IrInstruction& like, WriteMask mask,
                           IrContext& ctx) {
    IrInstruction* n = IrInstruction::create(opcode, ctx);
    n->operand(0).assign(like.operand(0));
    n->operand(0).selector = mask;
    n->companionValue = like.companionValue;
    n->flags[0] |= INSTR_LIVE | (like.flags[0] & (INSTR_FIXED_POSITION | 0x20u));
    setPredicateMode(*n, like.emitterWord & EMITTER_WORD_PREDICATE_MASK);
    n->flags[0] |= like.flags[0] & (INSTR_PREDICATE_IGNORED_A | INSTR_PREDICATE_IGNORED_B);
    return n;
}

// A new instruction that writes nothing to register `number` of `kind`.
IrInstruction* newStateSetter(uint32_t opcode, const IrInstruction& like, uint32_t kind,
                              IrContext& ctx) {
    IrInstruction* n = IrInstruction::create(opcode, ctx);
    n->operand(0).clear();
    n->operand(0).kind = kind;
    n->operand(0).number = 0;
    n->operand(0).selector = WRITE_MASK_NONE;
    n->flags[0] |= INSTR_LIVE;
    n->perChannel[1] = like.perChannel[1];
    setPredicateMode(*n, like.emitterWord & EMITTER_WORD_PREDICATE_MASK);
    n->flags[0] |= like.flags[0] & (INSTR_PREDICATE_IGNORED_A | INSTR_PREDICATE_IGNORED_B);
    return n;
}

// Sets source i of `to` to `from` read through `swizzle` with `modifiers`.
void setSourceOf(IrInstruction& to, int i, const IrOperand& from, Swizzle swizzle,
                 uint32_t modifiers, IrContext& ctx) {
    IrOperand value = from;
    value.selector = swizzle;
    value.modifiers = modifiers;
    to.setOperand(i, value, ctx);
    if (to.srcCount < i) to.srcCount = i;
}

// Source i reading the result of `definition`.
void setResultSource(IrInstruction& to, int i, IrInstruction* definition, Swizzle swizzle,
                     IrContext& ctx) {
    IrOperand value = definition->operand(0);
    value.definition = definition;
    value.selector = swizzle;
    value.modifiers = 0;
    to.setOperand(i, value, ctx);
    if (to.srcCount < i) to.srcCount = i;
}

Swizzle replicate(uint32_t select) { return makeSelector(select, select, select, select); }

}  // namespace

IrInstruction* expandOpcode49(IrInstruction& instruction, IrContext& ctx, int32_t copyRegister,
                              bool movePreviousValue) {
    Block* block = instruction.owner;
    IrOperand s = instruction.operand(1);
    IrInstruction* copy = nullptr;
    if (copyRegister >= 0) {
        copy = newWriterOf(OP_MOV, instruction, WRITE_MASK_ALL, ctx);
        copy->operand(0).kind = REGTYPE_R;
        copy->operand(0).number = copyRegister;
        copy->operand(0).reg = nullptr;
        copy->flags[0] |= INSTR_FIXED_POSITION;
        IrOperand whole = s;
        whole.selector = SWIZZLE_IDENTITY;
        whole.modifiers = 0;
        copy->setOperand(1, whole, ctx);
        copy->srcCount = 1;
        const Swizzle selects = s.selector;
        const uint32_t modifiers = s.modifiers;
        s = copy->operand(0);
        s.definition = copy;
        s.selector = selects;
        s.modifiers = modifiers;
    }
    const Swizzle sw = s.selector;
    const uint32_t absolute = s.modifiers & OPERAND_ABS;
    const uint32_t both = s.modifiers & (OPERAND_ABS | OPERAND_NEGATE);
    // A component the operand reads: the first of its x, y, z selects in
    // use, else its w select.
    uint32_t t = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        if (selectorByte(sw, i) != SWIZZLE_UNUSED) {
            t = i;
            break;
        }
    }
    const Swizzle T = replicate(selectorByte(sw, t));
    const WriteMask mask = instruction.operand(0).selector;
    const uint8_t saturate = instruction.saturate;

    // +0.0 for y's choice: a value is never greater than itself, so the
    // compare gives +0.0 for every value, infinities and NaN included (the
    // difference t - t is NaN for an infinite t).
    // It is written into x or w as well, the first of them written: x and
    // w are 1.0 for every source value (as constant folding has them), and
    // a compare of t with itself would give +0.0 for a NaN, so they are
    // the equality of that +0.0 with itself.
    const uint32_t oneAt = selectorByte(mask, 0) == MASK_WRITTEN ? 0u : 3u;
    IrInstruction* zero = newWriterOf(OP_SETGT_V, instruction, maskOnly(mask, {oneAt, 1}), ctx);
    setSourceOf(*zero, 1, s, T, absolute, ctx);
    setSourceOf(*zero, 2, s, T, absolute, ctx);
    zero->flags[0] |= INSTR_GROUPED;
    IrInstruction* log = newWriterOf(OP_LOG_IEEE_S, instruction, maskOnly(mask, {2}), ctx);
    setSourceOf(*log, 1, s, replicate(selectorByte(sw, 1)), both, ctx);
    IrInstruction* ones = newWriterOf(OP_SETE_V, instruction, maskOnly(mask, {0, 3}), ctx);
    setResultSource(*ones, 1, zero, replicate(oneAt), ctx);
    setResultSource(*ones, 2, zero, replicate(oneAt), ctx);
    ones->flags[0] |= INSTR_GROUPED;
    IrInstruction* product = newWriterOf(OP_MUL_PREV2_S, instruction, maskOnly(mask, {2}), ctx);
    setSourceOf(*product, 1, s, replicate(selectorByte(sw, 3)), both, ctx);
    setSourceOf(*product, 2, s, replicate(selectorByte(sw, 0)), both, ctx);
    // y is x when x > 0.0, else +0.0: -0.0 and NaN give +0.0. (The maximum
    // of x and +0.0 answers x = -0.0 itself, a zero not below the other.)
    // Its three sources leave the scalar unit none: the exponential takes an
    // instruction of its own.
    const Swizzle X = replicate(selectorByte(sw, 0));
    IrInstruction* positive = newWriterOf(OP_CNDGT_V, instruction, maskOnly(mask, {1}), ctx);
    positive->saturate = saturate;
    setSourceOf(*positive, 1, s, X, both, ctx);
    setSourceOf(*positive, 2, s, X, both, ctx);
    setResultSource(*positive, 3, zero, SWIZZLE_YYYY, ctx);
    IrInstruction* exp = newWriterOf(OP_EXP_IEEE_S, instruction, maskOnly(mask, {2}), ctx);
    exp->saturate = saturate;
    setResultSource(*exp, 1, log, SWIZZLE_ZZZZ, ctx);

    // The components the instruction keeps, from its previous value when
    // that sits in another register (the six write the destination without
    // one).
    IrInstruction* kept = nullptr;
    if (movePreviousValue && instruction.hasPreviousValue()) {
        WriteMask keptMask = WRITE_MASK_NONE;
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(mask, c) == MASK_SKIPPED)
                keptMask = withSelectorByte(keptMask, c, MASK_WRITTEN);
        if (keptMask != WRITE_MASK_NONE) {
            kept = newWriterOf(OP_MOV, instruction, keptMask, ctx);
            setResultSource(*kept, 1, instruction.operand(instruction.srcCount).definition,
                            SWIZZLE_IDENTITY, ctx);
        }
    }
    if (copy != nullptr) block->insertInstructionBefore(&instruction, copy);
    if (kept != nullptr) block->insertInstructionBefore(&instruction, kept);
    for (IrInstruction* n : {zero, log, ones, product, positive, exp})
        block->insertInstructionBefore(&instruction, n);
    block->deleteInstruction(&instruction);
    return copy != nullptr ? copy : kept != nullptr ? kept : zero;
}

IrInstruction* expandGradientSample(IrInstruction& sample, IrContext& ctx) {
    Block* block = sample.owner;
    IrInstruction* vertical = newStateSetter(OP_SETGRADIENTV, sample, REGTYPE_GRAD, ctx);
    setSourceOf(*vertical, 1, sample.operand(2), sample.operand(2).selector,
                sample.operand(2).modifiers, ctx);
    IrInstruction* horizontal = newStateSetter(OP_SETGRADIENTH, sample, REGTYPE_GRAD, ctx);
    setSourceOf(*horizontal, 1, sample.operand(3), sample.operand(3).selector,
                sample.operand(3).modifiers, ctx);
    vertical->flags[0] |= sample.flags[0] & INSTR_WAITS;
    sample.flags[0] &= ~INSTR_WAITS;
    block->insertInstructionBefore(&sample, vertical);
    block->insertInstructionBefore(&sample, horizontal);
    // The sample keeps its coordinate and, behind it, its previous value
    // (the components a partial write keeps come from there: dropped, the
    // operand last in line, the coordinate, would pass for it).
    const int32_t previous = sample.hasPreviousValue() ? sample.srcCount : 0;
    if (previous != 0) sample.copyOperandFrom(2, sample, previous);
    for (int32_t i = previous != 0 ? 3 : 2; i <= sample.srcCount; ++i) sample.clearOperand(i);
    sample.srcCount = previous != 0 ? 2 : 1;
    return vertical;
}

IrInstruction* expandLodSample(IrInstruction& sample, IrContext& ctx) {
    Block* block = sample.owner;
    IrInstruction* lod = newStateSetter(OP_SETTEXLOD, sample, REGTYPE_LOD, ctx);
    const IrOperand& coordinate = sample.operand(1);
    setSourceOf(*lod, 1, coordinate, replicate(selectorByte(coordinate.selector, 3)),
                coordinate.modifiers, ctx);
    lod->flags[0] |= sample.flags[0] & INSTR_WAITS;
    sample.flags[0] &= ~INSTR_WAITS;
    block->insertInstructionBefore(&sample, lod);
    sample.changeOpcode(OP_SAMPLE_102, ctx);
    return lod;
}

// ---------------------------------------------------------------------------
// Partial-write resolution

namespace {

IrInstruction* previousValueOf(const IrInstruction& instruction) {
    return instruction.operand(instruction.srcCount).definition;
}

// Write mask writing the components whose channel flag is set.
WriteMask maskOfChannels(uint32_t channels) {
    WriteMask mask = WRITE_MASK_NONE;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(channels, c) != 0) mask = withSelectorByte(mask, c, MASK_WRITTEN);
    }
    return mask;
}

// `mask` without the components `other` writes (any byte but 1).
WriteMask withoutWrittenBy(WriteMask mask, WriteMask other) {
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(other, c) != MASK_SKIPPED) mask = withSelectorByte(mask, c, MASK_SKIPPED);
    }
    return mask;
}

class PartialWriteResolver {
public:
    PartialWriteResolver(IrInstruction& head, IrProgram& program, PartialWriteState& state,
                         IrContext& ctx)
        : head_(&head),
          program_(program),
          state_(state),
          ctx_(ctx),
          group_(ctx.memory(IR_POOL_PASS)) {
        IrInstruction* end = endOfInstructionGroup(&head);
        for (IrInstruction* i = &head;; i = nextInstruction(*i)) {
            group_.push_back(i);
            if (i == end || i == nullptr) break;
        }
        after_ = end;
        block_ = head.owner;
    }

    IrInstruction* run() {
        PoolVector<IrInstruction*> writes(ctx_.memory(IR_POOL_PASS));
        for (IrInstruction* p : group_) {
            if (!p->isLive() || !p->hasPreviousValue()) continue;
            if (p->flags[0] & INSTR_OUTPUT_WRITE) {
                p->removePreviousValueOperand(program_.keepsUseLists(), ctx_);
                continue;
            }
            const IrInstruction* v = previousValueOf(*p);
            if (v == nullptr || v->category() == 31 || (p->flags[0] & INSTR_PARTIAL_RESOLVED) ||
                phys(*v) == phys(*p))
                continue;
            p->flags[0] |= INSTR_PARTIAL_RESOLVED;
            if (writes.size() < 2) writes.push_back(p);
        }
        if (writes.empty()) return head_;
        if (writes.size() == 1) return alone(*writes[0]);

        IrInstruction& p1 = *writes[0];
        IrInstruction& p2 = *writes[1];
        IrInstruction* v1 = previousValueOf(p1);
        IrInstruction* v2 = previousValueOf(p2);
        if (phys(p1) == phys(p2) && v1 == v2) {
            // One register, one old value: the move brings what neither writes.
            IrInstruction* move = fixupMove(p1);
            move->operand(0).selector =
                withoutWrittenBy(move->operand(0).selector, p2.operand(0).selector);
            placeAfter(move);
            return head_;
        }
        if (phys(*v1) != phys(p2)) {
            placeAfter(fixupMove(p1));
            return alone(p2);
        }
        if (phys(*v2) != phys(p1)) {
            placeAfter(fixupMove(p2));
            return alone(p1);
        }
        // One write keeps channels of the other, whose old value sits in
        // the first one's register: the kept write is resolved first (the
        // keeping write overwrites its old value and reads its register, so
        // it goes through the spare register), and the keeping write's
        // fix-up move follows its move back.
        if (v1 == &p2) return keptThenKeeping(p2, p1);
        if (v2 == &p1) return keptThenKeeping(p1, p2);
        // Each old value sits in the other's register: P1 goes through the
        // spare register, its move back behind P2's fix-up move.
        IrInstruction* continueWith = throughSpare(p1, &p2);
        return continueWith;
    }

private:
    int32_t phys(const IrInstruction& instruction) const {
        return program_.physicalRegister(instruction);
    }

    // Copies the predicate of `like` onto `to`: its mode and its predicate
    // sources.
    void copyPredicate(IrInstruction& to, const IrInstruction& like) {
        setPredicateMode(to, like.emitterWord & EMITTER_WORD_PREDICATE_MASK);
        to.flags[0] |= like.flags[0] & (INSTR_PREDICATE_IGNORED_A | INSTR_PREDICATE_IGNORED_B);
        const int32_t sources = like.fixedSourceCount();
        for (int i = 1; i <= sources; ++i) {
            if ((like.operand(i).modifiers & OPERAND_PREDICATE) == 0) continue;
            const int k = to.srcCount + 1;
            to.setOperand(k, like.operand(i), ctx_);
            to.operand(k).modifiers = like.operand(i).modifiers;
            to.srcCount = k;
        }
    }

    // A move (opcode 48) reading `source` and writing `p`'s destination
    // register under `mask`.
    IrInstruction* moveInto(const IrInstruction& p, IrInstruction* source, WriteMask mask) {
        IrInstruction* move = IrInstruction::create(OP_MOV, ctx_);
        move->operand(0).assign(p.operand(0));
        move->operand(0).selector = mask;
        move->companionValue = p.companionValue;
        move->flags[0] |= INSTR_LIVE | (p.flags[0] & (INSTR_FIXED_POSITION | INSTR_CROSSES_BLOCK));
        IrOperand value = source->operand(0);
        value.definition = source;
        value.selector = SWIZZLE_IDENTITY;
        value.modifiers = 0;
        move->setOperand(1, value, ctx_);
        move->srcCount = 1;
        copyPredicate(*move, p);
        return move;
    }

    // The fix-up move of `p`: its previous value's components that `p`
    // keeps, moved into `p`'s register.
    IrInstruction* fixupMove(const IrInstruction& p) {
        ++state_.fixupMoves;
        return moveInto(p, previousValueOf(p), maskOfChannels(keptChainChannels(p)));
    }

    void placeAfter(IrInstruction* move) {
        block_->insertInstructionAfter(after_, move);
        after_ = move;
    }
    void placeBefore(IrInstruction* instruction) {
        block_->insertInstructionBefore(head_, instruction);
    }

    bool writesRegister(const IrInstruction& i, int32_t reg) const {
        return i.isLive() && i.hasRegisterResult() && i.operand(0).selector != WRITE_MASK_NONE &&
               phys(i) == reg;
    }
    bool readsRegister(const IrInstruction& i, int32_t reg) const {
        if (!i.isLive()) return false;
        const int32_t sources = i.fixedSourceCount();
        for (int k = 1; k <= sources && k <= i.srcCount; ++k) {
            const IrInstruction* d = i.operand(k).definition;
            if (d == nullptr || RegisterTypeTable::isConstant(d->operand(0).kind)) continue;
            if (phys(*d) == reg) return true;
        }
        if (i.hasPreviousValue()) {
            const IrInstruction* v = previousValueOf(i);
            if (v != nullptr && phys(*v) == reg) return true;
        }
        return false;
    }

    // `keeping` keeps channels of `kept`, a member of the same group.
    IrInstruction* keptThenKeeping(IrInstruction& kept, IrInstruction& keeping) {
        IrInstruction* continueWith = alone(kept);
        placeAfter(fixupMove(keeping));
        return continueWith;
    }

    IrInstruction* alone(IrInstruction& p) {
        IrInstruction* v = previousValueOf(p);
        const int32_t d = phys(p);
        const int32_t r = phys(*v);
        bool overwritten = false;
        for (const IrInstruction* i : group_) {
            if (i != v && writesRegister(*i, r)) overwritten = true;
        }
        if (!overwritten) {
            IrInstruction* move = fixupMove(p);
            for (const IrInstruction* i : group_) {
                if (i != &p && writesRegister(*i, d))
                    move->operand(0).selector =
                        withoutWrittenBy(move->operand(0).selector, i->operand(0).selector);
            }
            placeAfter(move);
            return head_;
        }
        bool destinationRead = false;
        for (const IrInstruction* i : group_) destinationRead |= readsRegister(*i, d);
        if (!destinationRead) {
            IrInstruction* move = fixupMove(p);
            placeBefore(move);
            p.setPreviousValueOperand(move, program_.keepsUseLists(), ctx_);
            return move;
        }
        return throughSpare(p, nullptr);
    }

    // Step through the spare register S: a copy of the old value into S in
    // front of the group, `p` computed into S, and a move back into `p`'s
    // register behind the group, which its readers then read (S serves the
    // next group that needs it, and a reader by register, such as a loop's
    // back edge, finds the value where allocation put it). `partner`, when given, is
    // the other partial write of the group: it gets its fix-up move behind
    // the group and loses its previous value, before the move back.
    IrInstruction* throughSpare(IrInstruction& p, IrInstruction* partner) {
        IrInstruction* v = previousValueOf(p);
        if (state_.spareRegister < 0)
            state_.spareRegister = program_.takePinnedRegister(p.operand(0).kind != 0 ? 1 : 0);
        const int32_t spare = state_.spareRegister;

        WriteMask oldComponents = WRITE_MASK_NONE;
        for (int c = 0; c < 4; ++c) {
            if (isComponentWrittenInChain(*v, c))
                oldComponents = withSelectorByte(oldComponents, static_cast<uint32_t>(c), 0);
        }
        IrInstruction* copy = moveInto(p, v, oldComponents);
        copy->operand(0).number = spare;
        copy->operand(0).reg = nullptr;
        copy->flags[0] |= INSTR_FIXED_POSITION;
        placeBefore(copy);
        ++state_.spareCopies;
        IrInstruction* continueWith = copy;

        if (partner != nullptr) {
            placeAfter(fixupMove(*partner));
            partner->removePreviousValueOperand(program_.keepsUseLists(), ctx_);
        }
        // The copy of `p` into S finds its kept components there already.
        IrInstruction* inSpare = IrInstruction::clone(p, ctx_, false);
        inSpare->operand(0).number = spare;
        inSpare->operand(0).reg = nullptr;
        inSpare->flags[0] |= INSTR_FIXED_POSITION;
        inSpare->flags[0] &= ~INSTR_PREVIOUS_VALUE;
        inSpare->operand(inSpare->srcCount).clear();
        --inSpare->srcCount;
        block_->insertInstructionBefore(&p, inSpare);
        for (IrInstruction*& member : group_) {
            if (member == &p) member = inSpare;
        }
        if (head_ == &p) head_ = inSpare;
        if (after_ == &p) after_ = inSpare;

        WriteMask all = WRITE_MASK_NONE;
        for (int c = 0; c < 4; ++c) {
            if (isComponentWrittenInChain(p, c) ||
                selectorByte(p.operand(0).selector, static_cast<uint32_t>(c)) != MASK_SKIPPED)
                all = withSelectorByte(all, static_cast<uint32_t>(c), MASK_WRITTEN);
        }
        // The move back holds `p`'s value from now on: its readers read it.
        IrInstruction* back = moveInto(p, inSpare, all);
        redirectReaders(p, *back);
        block_->deleteInstruction(&p);
        placeAfter(back);
        return continueWith;
    }

    void redirectReaders(IrInstruction& from, IrInstruction& to) {
        const bool lists = program_.keepsUseLists();
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = nextInstruction(*in)) {
                for (int32_t i = 1; i <= in->srcCount; ++i) {
                    if (in != &to && in->operandDefinition(i) == &from)
                        in->setOperandDefinition(i, &to, lists, ctx_);
                }
            }
        }
    }

    IrInstruction* head_;
    IrProgram& program_;
    PartialWriteState& state_;
    IrContext& ctx_;
    Block* block_ = nullptr;
    IrInstruction* after_ = nullptr;
    PoolVector<IrInstruction*> group_;
};

}  // namespace

IrInstruction* resolvePartialWrites(IrInstruction& head, IrProgram& program,
                                    PartialWriteState& state, IrContext& ctx) {
    // Most groups hold no live instruction with a previous value: nothing
    // to resolve, so the group's lists are not built. Most heads also stand
    // in a group of their own (not grouped with the next instruction, not a
    // fetch run), which needs no walk to find its end.
    const bool previous = head.isLive() && head.hasPreviousValue();
    if (!previous && (head.flags[0] & INSTR_GROUPED) == 0 && !isFetchLikeInstruction(head))
        return &head;
    const IrInstruction* end = endOfInstructionGroup(&head);
    for (const IrInstruction* i = &head; i != nullptr; i = nextInstruction(*i)) {
        if (i->isLive() && i->hasPreviousValue())
            return PartialWriteResolver(head, program, state, ctx).run();
        if (i == end) break;
    }
    return &head;
}

// ---------------------------------------------------------------------------
// MicrocodeEmitter

namespace {

// The components `declaration` gives a value, one bit each (x is bit 0): a
// literal declaration's defined components and driver constants; for other
// definitions the written ones. Read once per declaration, so that the
// usage maps and the constant lists visit only those components.
uint32_t givenComponents(const IrInstruction& declaration) {
    uint32_t given = 0;
    if (declaration.isLiteralDeclaration()) {
        given = declaration.literalDefinedBits() & 0xFu;
        for (int32_t c = 0; c < 4; ++c) {
            if (declaration.literalKind(c) == LITERAL_DRIVER_CONSTANT) given |= 1u << c;
        }
        return given;
    }
    const Swizzle selector = declaration.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(selector, c) != MASK_SKIPPED) given |= 1u << c;
    }
    return given;
}

// A driver-constant component's value: (texture unit << 16) | constant id.
int32_t driverConstantId(uint32_t value) { return static_cast<int32_t>(value & 0xFFFFu); }
int32_t driverConstantUnit(uint32_t value) { return static_cast<int32_t>(value >> 16); }

}  // namespace

void MicrocodeEmitter::recordConstantUsage(const IrInstruction& definition) {
    markComponentsUsed(definition, givenComponents(definition));
}

void MicrocodeEmitter::markComponentsUsed(const IrInstruction& definition, uint32_t components) {
    if (links_.markConstantUsed == nullptr || (components & 0xFu) == 0) return;
    const IrOperand& destination = definition.operand(0);
    links_.markConstantUsed(links_.host, destination.kind, destination.number, components & 0xFu);
}

uint32_t MicrocodeEmitter::literalValue(uint32_t, uint32_t value) const { return value; }

// ---------------------------------------------------------------------------
// VarrowMicrocodeEmitter

VarrowMicrocodeEmitter::VarrowMicrocodeEmitter(IrProgram& program, VarrowTarget& target,
                                               TargetHost& host, const EmitterLinks& links)
    : MicrocodeEmitter(links), program_(program), target_(target), host_(host) {}

void VarrowMicrocodeEmitter::fail(int32_t code, const char* reason) const {
    host_.abortCompile(code, reason);
}

ShaderInfo* VarrowMicrocodeEmitter::shaderInfo() const { return host_.currentShaderInfo(); }

int32_t VarrowMicrocodeEmitter::sourceRegister(const IrInstruction& instruction, int source) const {
    const IrOperand& operand = instruction.operand(source);
    if (operand.definition != nullptr) return program_.physicalRegister(*operand.definition);
    return operand.number;
}

bool VarrowMicrocodeEmitter::isScalarUnit(const IrInstruction& instruction) const {
    return isScalarUnitOpcode(instruction.opcode());
}

uint32_t VarrowMicrocodeEmitter::hardwareOpcode(const IrInstruction& instruction,
                                                uint32_t limit) const {
    const int32_t code = hardwareOpcodeOf(instruction.opcode(), host_);
    // Entries of 160 and above mark operations the emitter builds itself;
    // one that reaches a plain encoder has no instruction of this unit.
    if (code < 0 || static_cast<uint32_t>(code) >= limit)
        fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "no hardware opcode on the instruction's unit");
    return static_cast<uint32_t>(code);
}

void VarrowMicrocodeEmitter::encodeAluSource(IrInstruction& instruction, AluInstruction& out,
                                             int source, AluSourceSlot slot) {
    IrOperand& operand = instruction.operand(source);
    const IrInstruction* definition = operand.definition;
    const uint32_t kind = definition != nullptr ? definition->operand(0).kind : operand.kind;
    const bool constant = RegisterTypeTable::isConstant(kind);
    // The source's relative-addressing code (operandRelativeMode), taken
    // from the kind already in hand.
    const uint32_t code = RegisterTypeTable::relativeCode(kind);
    // Code 0, the usual one, is neither relative mode.
    const bool loopRelative = code != 0 && isLoopRelativeCode(code);
    const bool registerRelative = code != 0 && isRegisterRelativeCode(code);
    const uint32_t number = code != 0 ? instruction.operandCompanionValue(source)
                                      : static_cast<uint32_t>(sourceRegister(instruction, source));
    if (constant && code != 0 && links_.markRelativeConstantBase != nullptr)
        links_.markRelativeConstantBase(links_.host, instruction, source, code);

    setSlotField(out, slot, ALU_SRC_A_IS_REGISTER, ALU_SRC_B_IS_REGISTER, ALU_SRC_C_IS_REGISTER,
                 constant ? 0u : 1u);
    uint32_t byte = number & 0xFFu;
    if (operand.negated())
        setSlotField(out, slot, ALU_SRC_A_NEGATE, ALU_SRC_B_NEGATE, ALU_SRC_C_NEGATE, 1);

    if (constant) {
        // The constant sources encoded so far, this one included.
        const uint32_t constants = (out.get(ALU_SRC_A_IS_REGISTER) == 0 ? 1u : 0u) +
                                   (out.get(ALU_SRC_B_IS_REGISTER) == 0 ? 1u : 0u) +
                                   (out.get(ALU_SRC_C_IS_REGISTER) == 0 ? 1u : 0u);
        const bool first = constants == 1;
        const bool second = constants == 2;
        if (registerRelative || loopRelative) {
            // Only the first two constant sources have relative bits; the
            // scheduler's constant-read rule never pairs a third relative
            // read, and one that got here would be read at its plain index.
            if (!first && !second)
                fail(COMPILE_ERROR_RELATIVE_ADDRESSING, "a third constant source read relative");
            if (first) out.set(ALU_FIRST_CONST_RELATIVE, 1);
            if (second) out.set(ALU_SECOND_CONST_RELATIVE, 1);
            out.set(ALU_CONST_ADDRESS_A0, registerRelative ? 1u : 0u);
        } else if (kind == REGTYPE_K && first) {
            // Bit 29 alone: the constant is read from the instruction-local
            // literals.
            out.set(ALU_FIRST_CONST_RELATIVE, 0);
            out.set(ALU_SECOND_CONST_RELATIVE, 0);
            out.set(ALU_CONST_ADDRESS_A0, 1);
        } else if (first) {
            out.set(ALU_FIRST_CONST_RELATIVE, 0);
            out.set(ALU_SECOND_CONST_RELATIVE, 0);
            out.set(ALU_CONST_ADDRESS_A0, 0);
        } else if (second) {
            out.set(ALU_SECOND_CONST_RELATIVE, 0);
        }
    } else {
        if (loopRelative) byte |= OPERAND_LOOP_RELATIVE_BIT;
        if (operand.absolute()) byte |= OPERAND_ABSOLUTE_BIT;
    }
    setSlotField(out, slot, ALU_SRC_A_OPERAND, ALU_SRC_B_OPERAND, ALU_SRC_C_OPERAND, byte);

    // A literal declaration may hold its values in another component order
    // than the one the operand was written against: its remap swizzle. (The
    // declaration has no sources; its source slots hold nothing to read.)
    if (kind == REGTYPE_K && definition != nullptr && definition->isLiteralDeclaration()) {
        operand.selector = composeSwizzles(InnerSwizzle{definition->literalRemapSwizzle},
                                           OuterSwizzle{operand.selector});
    }
}

void VarrowMicrocodeEmitter::encodeAluDestination(IrInstruction& instruction, AluInstruction& out,
                                                  bool scalarUnit) {
    out.set(scalarUnit ? ALU_SCALAR_CLAMP : ALU_VECTOR_CLAMP, instruction.saturate != 0 ? 1u : 0u);
    const IrOperand& destination = instruction.operand(0);
    const WriteMask mask = destination.selector;
    const MicrocodeField& unitMask = scalarUnit ? ALU_SCALAR_WRITE_MASK : ALU_VECTOR_WRITE_MASK;

    if (instruction.flags[0] & INSTR_OUTPUT_WRITE) {
        // One bit (14) says whether the components neither unit writes are
        // kept or set to 0.0, so an export cannot do both.
        bool kept = false;
        bool zero = false;
        for (uint32_t i = 0; i < 4; ++i) {
            kept |= selectorByte(mask, i) == MASK_SKIPPED;
            zero |= selectorByte(mask, i) == MASK_ZERO;
        }
        if (kept && zero)
            fail(COMPILE_ERROR_TARGET_SPECIFIC, "export mixes kept and 0.0 components");
        out.set(ALU_EXPORT, 1);
        uint32_t unitBits = out.get(unitMask);
        uint32_t vectorBits = out.get(ALU_VECTOR_WRITE_MASK);
        uint32_t scalarBits = out.get(ALU_SCALAR_WRITE_MASK);
        for (uint32_t i = 0; i < 4; ++i) {
            switch (selectorByte(mask, i)) {
                case MASK_WRITTEN: unitBits |= 1u << i; break;
                case MASK_SKIPPED: out.set(ALU_SCALAR_DEST_RELATIVE, 0); break;
                case MASK_ZERO: out.set(ALU_SCALAR_DEST_RELATIVE, 1); break;
                case MASK_ONE:
                    vectorBits |= 1u << i;
                    scalarBits |= 1u << i;
                    break;
                default: break;
            }
        }
        if (scalarUnit) {
            scalarBits |= unitBits;
        } else {
            vectorBits |= unitBits;
        }
        out.set(ALU_VECTOR_WRITE_MASK, vectorBits);
        out.set(ALU_SCALAR_WRITE_MASK, scalarBits);
        out.set(ALU_VECTOR_DEST,
                exportNumber(destination.kind, program_.physicalRegister(instruction)));
        return;
    }

    // Only exports can fill a component with a constant. Bytes 2 (0.0) and
    // 3 (1.0) are the mask bytes with bit 1 set; most masks have none.
    if ((mask & 0x02020202u) != 0 && writesConstantComponent(mask))
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "constant write-mask byte on a register destination");
    out.set(unitMask, out.get(unitMask) | unitMaskBits(mask));
    const uint32_t code = instruction.operandRelativeMode(0);
    if (code != 0 && isRegisterRelativeCode(code)) return;  // the index register supplies it
    const bool loopRelative = code != 0 && isLoopRelativeCode(code);
    const uint32_t number = loopRelative
                                ? instruction.operandCompanionValue(0)
                                : static_cast<uint32_t>(program_.physicalRegister(instruction));
    if (scalarUnit) {
        out.set(ALU_SCALAR_DEST, number);
        if (loopRelative) out.set(ALU_SCALAR_DEST_RELATIVE, 1);
    } else {
        out.set(ALU_VECTOR_DEST, number);
        if (loopRelative) out.set(ALU_VECTOR_DEST_RELATIVE, 1);
    }
}

namespace {

bool readsConstantFile(const IrOperand& operand) {
    const uint32_t kind =
        operand.definition != nullptr ? operand.definition->operand(0).kind : operand.kind;
    return RegisterTypeTable::isConstantFile(kind);
}

// A scalar add or multiply whose source 1 is an unmodified register value
// and whose source 2 is a constant.
bool readsRegisterThenConstant(const IrInstruction& instruction) {
    const uint32_t opcode = instruction.opcode();
    if (opcode != OP_ADD_S && opcode != OP_MUL_S) return false;
    const IrOperand& first = instruction.operand(1);
    const IrOperand& second = instruction.operand(2);
    return !readsConstantFile(first) && first.definition != nullptr &&
           first.definition->hasRegisterResult() && !first.negated() && !first.absolute() &&
           readsConstantFile(second);
}

}  // namespace

// Every ALU instruction is encoded here, so its helpers are inlined into it
// (flatten): the source encoder then sees each slot as a constant, and the
// calls' register saves and reloads go (about a tenth of the whole
// assembly's cost on a long program).
[[gnu::flatten]] void VarrowMicrocodeEmitter::emitAlu(IrInstruction& instruction,
                                                      AluInstruction& out) {
    if (isPairedExportOpcode(instruction.opcode())) {
        encodePairedExport(instruction, out);
        return;
    }
    const bool scalar = isScalarUnit(instruction);
    int32_t sources = instruction.fixedSourceCount();
    // SETEs, SETGTs, SETGTEs and SETNEs test one value, source C at its w
    // select, against 0.0 and give 1.0 or 0.0: only a one-source compare
    // has an encoding (the exit value of a conditional break or continue).
    // A compare of two values would silently become a test of the first.
    if (instruction.opcode() >= OP_SETE_S && instruction.opcode() <= OP_SETNE_S) {
        if (instruction.srcCount != 1)
            fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "a scalar compare of two values");
        sources = 1;
    }
    // The register-and-constant form reads the constant first: an add or a
    // multiply of an unmodified register and a constant is encoded with its
    // operands exchanged (the same value). A scalar operation reads source 1
    // at its w position and source 2 at its x position, so each exchanged
    // operand reads its component in every position. The instruction is
    // left as it was.
    if (scalar && sources >= 2 && readsRegisterThenConstant(instruction)) {
        IrOperand& first = instruction.operand(1);
        IrOperand& second = instruction.operand(2);
        const uint32_t registerComponent = selectorByte(first.selector, 3);
        const uint32_t constantComponent = selectorByte(second.selector, 0);
        if (registerComponent <= 3 && constantComponent <= 3) {
            const IrOperand registerOperand = first;
            const IrOperand constantOperand = second;
            first = constantOperand;
            first.selector = constantComponent * 0x01010101u;
            second = registerOperand;
            second.selector = registerComponent * 0x01010101u;
            emitAlu(instruction, out);
            first = registerOperand;
            second = constantOperand;
            return;
        }
    }
    if (scalar) {
        const uint32_t opcode = instruction.opcode();
        out.set(ALU_SCALAR_OPCODE, hardwareOpcode(instruction, SCALAR_OPCODE_COUNT));
        uint32_t swizzle = 0;
        if (sources >= 1) {
            encodeAluSource(instruction, out, 1, ALU_SLOT_C);
            // The first operand's component: bits 6-7 of its rotation byte.
            swizzle = aluSwizzleByte(instruction.operand(1).selector) & 0xC0u;
        }
        if (sources >= 2) {
            const IrOperand& first = instruction.operand(1);
            const uint32_t firstKind =
                first.definition != nullptr ? first.definition->operand(0).kind : first.kind;
            const IrInstruction* second = instruction.operand(2).definition;
            const bool packs = opcode != OP_ADD_PREV_S && opcode != OP_MUL_PREV_S &&
                               opcode != OP_SUB_PREV_S &&
                               RegisterTypeTable::isConstantFile(firstKind) && second != nullptr &&
                               second->hasRegisterResult();
            if (packs) {
                const int32_t form = scalarFormOpcode(opcode, 0);
                // Only add, subtract and multiply have a register-and-constant
                // form; any other would lose its register operand.
                if (form < 0)
                    fail(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                         "scalar operation of a constant and a register without a form");
                const int32_t r = program_.physicalRegister(*second);
                if (r < 0 || r >= 64)
                    fail(COMPILE_ERROR_REGISTER_ALLOCATION,
                         "scalar register operand not encodable");
                packScalarConstantRegister(out, static_cast<uint32_t>(form),
                                           static_cast<uint32_t>(r));
            }
            // The second operand's component: bits 0-1 of its rotation byte.
            swizzle |= aluSwizzleByte(instruction.operand(2).selector) & 0x03u;
            swizzle |= out.get(ALU_SRC_C_SWIZZLE) & 0x3Cu;
        }
        out.set(ALU_SRC_C_SWIZZLE, swizzle);
    } else {
        // Source k in slot k, each slot written out (flattened, every slot's
        // fields are then constants).
        const auto encodeSource = [&](AluSourceSlot slot) {
            const int k = static_cast<int>(slot);
            encodeAluSource(instruction, out, k, slot);
            Swizzle selector = instruction.operand(k).selector;
            if (instruction.opcode() == OP_DOT2ADD_V && slot == ALU_SLOT_C)
                selector = withSelectorByte(selector, 0, selectorByte(selector, 2));
            setSlotField(out, slot, ALU_SRC_A_SWIZZLE, ALU_SRC_B_SWIZZLE, ALU_SRC_C_SWIZZLE,
                         aluSwizzleByte(selector));
        };
        if (sources >= 1) encodeSource(ALU_SLOT_A);
        if (sources >= 2) encodeSource(ALU_SLOT_B);
        if (sources >= 3) encodeSource(ALU_SLOT_C);
        out.set(ALU_VECTOR_OPCODE, hardwareOpcode(instruction, VECTOR_OPCODE_COUNT));
    }
    encodeAluDestination(instruction, out, scalar);
    out.set(ALU_PREDICATE, predicateModeOf(instruction));
}

void VarrowMicrocodeEmitter::recordConstantDefinition(const IrInstruction& declaration) {
    const uint32_t given = givenComponents(declaration);
    markComponentsUsed(declaration, given);
    // A declaration that gives no component a value (a constant the driver
    // loads) records nothing more.
    if (given == 0) return;
    ShaderInfo* info = shaderInfo();
    if (info == nullptr || !declaration.isLiteralDeclaration()) return;
    const uint32_t kind = declaration.operand(0).kind;
    const int32_t number = declaration.operand(0).number;

    if (kind == REGTYPE_K) {
        InlineConstantTable* table = inlineConstantTable(*info, program_.shaderKind);
        if (table == nullptr) return;
        const uint32_t listed =
            table->count < INLINE_CONSTANT_CAPACITY ? table->count : INLINE_CONSTANT_CAPACITY;
        for (uint32_t n = 0; n < listed; ++n) {
            if (table->entries[n].registerNumber == number) return;
        }
        // Appended straight into the table found above (as
        // appendInlineConstant would, without finding it again), after the
        // caller's entries about to be written are kept.
        if (links_.keepInlineConstants != nullptr) {
            const uint32_t adding =
                (given & 1u) + ((given >> 1) & 1u) + ((given >> 2) & 1u) + ((given >> 3) & 1u);
            links_.keepInlineConstants(links_.host,
                                       std::min(listed + adding, INLINE_CONSTANT_CAPACITY));
        }
        for (int32_t c = 0; c < 4; ++c) {
            if (((given >> c) & 1u) == 0) continue;
            if (table->count >= INLINE_CONSTANT_CAPACITY)
                fail(COMPILE_ERROR_CONSTANTS_EXHAUSTED, "no room in the inline constant table");
            ShaderConstantEntry& entry = table->entries[table->count++];
            entry = ShaderConstantEntry{};
            entry.registerNumber = number;
            entry.component = c;
            const uint32_t value = declaration.literalValue(c);
            if (declaration.literalKind(c) == LITERAL_DRIVER_CONSTANT) {
                entry.entryType = driverConstantId(value);
                entry.value =
                    std::bit_cast<uint32_t>(static_cast<float>(driverConstantUnit(value)));
            } else {
                entry.entryType = SHADER_CONSTANT_FLOAT;
                entry.value = literalValue(declaration.literalKind(c), value);
            }
        }
        return;
    }

    for (int32_t c = 0; c < 4; ++c) {
        if (((given >> c) & 1u) == 0) continue;
        const uint32_t literalKind = declaration.literalKind(c);
        const uint32_t value = declaration.literalValue(c);
        const bool defined = ((declaration.literalDefinedBits() >> c) & 1u) != 0;
        switch (kind) {
            case REGTYPE_C:
                if (literalKind == LITERAL_DRIVER_CONSTANT) {
                    info->addDriverConstant(number, driverConstantId(value),
                                            driverConstantUnit(value), c);
                } else if (defined) {
                    info->addFloatConstant(number, literalValue(literalKind, value), c, false);
                }
                break;
            case REGTYPE_B:
                if (defined) info->addBoolConstant(number, value == 1 ? 1u : 0u, c, false);
                break;
            case REGTYPE_I:
            case REGTYPE_KI:
                if (!defined) break;
                if (literalKind == LITERAL_INTEGER) {
                    info->addIntConstant(number, value, c, kind == REGTYPE_KI);
                } else {
                    LoopConstantDescription description{};
                    if (links_.loopDescription == nullptr ||
                        !links_.loopDescription(links_.host, declaration, c, &description))
                        fail(COMPILE_ERROR_INT_CONSTANT_INDEX, "loop constant without description");
                    if (!loopConstantMarksInMap(description))
                        fail(COMPILE_ERROR_INT_CONSTANT_INDEX,
                             "loop constant register outside the map");
                    info->addLoopConstant(number, c, description);
                }
                break;
            default: break;
        }
    }
}

IrInstruction* VarrowMicrocodeEmitter::findLiteralOne(int32_t* component) const {
    IrInstruction* found = nullptr;
    const IrPtrVector* literals = program_.literalDefinitions;
    if (literals == nullptr) return nullptr;
    for (uint32_t n = 0; n < literals->size(); ++n) {
        auto* declaration = literals->get<IrInstruction>(n);
        if (declaration == nullptr || !declaration->isLive() ||
            !declaration->isLiteralDeclaration() || declaration->operand(0).kind != REGTYPE_K)
            continue;
        for (int c = 0; c < 4; ++c) {
            if (declaration->isLiteralComponentDefined(c) &&
                declaration->literalValue(c) == FLOAT_ONE_BITS) {
                found = declaration;
                *component = c;
            }
        }
    }
    return found;
}

void VarrowMicrocodeEmitter::encodePairedExport(IrInstruction& instruction, AluInstruction& out) {
    // Vector half: a copy of source 1 (MAXv of it with itself).
    encodeAluSource(instruction, out, 1, ALU_SLOT_A);
    encodeAluSource(instruction, out, 1, ALU_SLOT_B);
    const uint8_t swizzle = aluSwizzleByte(instruction.operand(1).selector);
    out.set(ALU_SRC_A_SWIZZLE, swizzle);
    out.set(ALU_SRC_B_SWIZZLE, swizzle);
    out.set(ALU_VECTOR_OPCODE, VECTOR_OPCODE_MAX);
    out.set(ALU_VECTOR_WRITE_MASK, unitMaskBits(instruction.operand(0).selector));
    const int32_t destination = program_.physicalRegister(instruction);
    out.set(ALU_VECTOR_DEST, static_cast<uint32_t>(destination));

    // Scalar half: register r plus the literal 1.0, in the constant form.
    // A program without a live literal 1.0 has nothing safe to read there.
    int32_t component = 0;
    const IrInstruction* one = findLiteralOne(&component);
    if (one == nullptr)
        fail(COMPILE_ERROR_CONSTANTS_EXHAUSTED, "no literal 1.0 for a paired export");
    const int registerSource = instruction.fixedSourceCount() >= 2 ? 2 : 1;
    const int32_t r = sourceRegister(instruction, registerSource);
    if (r < 0 || r >= 64)
        fail(COMPILE_ERROR_REGISTER_ALLOCATION, "scalar register operand not encodable");
    packScalarConstantRegister(out, scalarFormOpcode(OP_ADD_S, 0), static_cast<uint32_t>(r));
    out.set(ALU_SRC_C_OPERAND, static_cast<uint32_t>(one->operand(0).number) & 0x3Fu);
    out.set(ALU_SRC_C_SWIZZLE, (out.get(ALU_SRC_C_SWIZZLE) & ~0xC0u) |
                                   ((static_cast<uint32_t>(component + 1) & 3u) << 6));
    out.set(ALU_SCALAR_WRITE_MASK, 0);
    out.set(ALU_SCALAR_DEST, static_cast<uint32_t>(destination));
    out.set(ALU_FIRST_CONST_RELATIVE, 0);
    out.set(ALU_SECOND_CONST_RELATIVE, 0);
    out.set(ALU_CONST_ADDRESS_A0, 1);
    out.set(ALU_EXPORT, 1);
    out.set(ALU_PREDICATE, predicateModeOf(instruction));
}

[[gnu::flatten]] void VarrowMicrocodeEmitter::emitExportAlu(IrInstruction& instruction,
                                                            AluInstruction& out) {
    const bool scalar = isScalarUnit(instruction);
    if (scalar) {
        out.set(ALU_SCALAR_OPCODE, SCALAR_OPCODE_MAX);
        encodeAluSource(instruction, out, 1, ALU_SLOT_C);
        out.set(ALU_SRC_C_SWIZZLE,
                aluSwizzleByte(instruction.operand(1).selector) & SCALAR_SWIZZLE_OPERAND_BITS);
    } else {
        out.set(ALU_VECTOR_OPCODE, VECTOR_OPCODE_MAX);
        encodeAluSource(instruction, out, 1, ALU_SLOT_A);
        encodeAluSource(instruction, out, 1, ALU_SLOT_B);
        const uint8_t rotated = aluSwizzleByte(instruction.operand(1).selector);
        out.set(ALU_SRC_A_SWIZZLE, rotated);
        out.set(ALU_SRC_B_SWIZZLE, rotated);
    }
    out.set(ALU_PREDICATE, predicateModeOf(instruction));
    out.set(ALU_EXPORT, 1);
    encodeAluDestination(instruction, out, scalar);
}

void VarrowMicrocodeEmitter::encodeScalarZeroMove(IrInstruction& instruction, AluInstruction& out) {
    // The move of a literal 0.0 is a MAXs of that literal with itself: exact
    // for every value. The literal can be read only when the instruction
    // reads its constants from the literals and has a constant read left (or
    // the vector half already reads that literal). Otherwise the scalar half
    // reads a register instead of a constant: SETGTs of -|R0.x| tests
    // -|x| > 0.0, which is false, giving +0.0, for every value the register
    // may hold, infinities and NaN included. (A subtraction of a constant
    // from itself gives NaN for an infinite or NaN constant, and a compare
    // of a constant against 0.0 depends on its value.)
    out.set(ALU_SCALAR_OPCODE, SCALAR_OPCODE_MAX);
    const IrInstruction* literal = instruction.operand(1).definition;
    const uint32_t literalNumber = static_cast<uint32_t>(literal->operand(0).number);
    const bool aConstant = out.get(ALU_SRC_A_IS_REGISTER) == 0;
    const bool bConstant = out.get(ALU_SRC_B_IS_REGISTER) == 0;
    const bool literalMode = out.get(ALU_CONST_ADDRESS_A0) != 0 &&
                             out.get(ALU_FIRST_CONST_RELATIVE) == 0 &&
                             out.get(ALU_SECOND_CONST_RELATIVE) == 0;
    const uint32_t byte = literalNumber & 0xFFu;
    const bool shared = literalMode && ((aConstant && out.get(ALU_SRC_A_OPERAND) == byte) ||
                                        (bConstant && out.get(ALU_SRC_B_OPERAND) == byte));
    // The literal is read as the first constant (it sets the literal mode
    // itself), as the second in literal mode, or as the vector half's read
    // of the same literal.
    const bool readsLiteral =
        (!aConstant && !bConstant) || (literalMode && (shared || !(aConstant && bConstant)));
    if (readsLiteral) {
        encodeAluSource(instruction, out, 1, ALU_SLOT_C);
        out.set(ALU_SRC_C_SWIZZLE, aluSwizzleByte(instruction.operand(1).selector));
        return;
    }
    encodeRegisterZeroMove(out);
}

void VarrowMicrocodeEmitter::encodeRegisterZeroMove(AluInstruction& out) {
    const bool readsConstant = out.get(ALU_SRC_C_IS_REGISTER) == 0;
    out.set(ALU_SCALAR_OPCODE, SCALAR_OPCODE_SETGT);
    out.set(ALU_SRC_C_IS_REGISTER, 1);
    out.set(ALU_SRC_C_OPERAND, OPERAND_ABSOLUTE_BIT);  // |R0|
    out.set(ALU_SRC_C_NEGATE, 1);
    out.set(ALU_SRC_C_SWIZZLE, aluSwizzleByte(SWIZZLE_XXXX));
    // A literal the move read alone no longer sets the constant addressing:
    // the vector half's constants choose it.
    if (readsConstant && out.get(ALU_SRC_A_IS_REGISTER) != 0 &&
        out.get(ALU_SRC_B_IS_REGISTER) != 0) {
        out.set(ALU_FIRST_CONST_RELATIVE, 0);
        out.set(ALU_SECOND_CONST_RELATIVE, 0);
        out.set(ALU_CONST_ADDRESS_A0, 0);
    }
}

bool isScalarMoveOfLiteralZero(const IrInstruction& instruction) {
    if (instruction.opcode() != OP_MOV_S || instruction.srcCount < 1) return false;
    const IrOperand& source = instruction.operand(1);
    const IrInstruction* definition = source.definition;
    if (definition == nullptr || !definition->isLiteralDeclaration() ||
        definition->operand(0).kind != REGTYPE_K || source.negated())
        return false;
    const int32_t c = firstSwizzleComponent(source.selector);
    return c >= 0 && definition->isLiteralComponentDefined(c) && definition->literalValue(c) == 0u;
}

[[gnu::flatten]] void VarrowMicrocodeEmitter::emitMove(IrInstruction& instruction,
                                                       AluInstruction& out) {
    const bool scalar = isScalarUnit(instruction);
    if (scalar) {
        if (isScalarMoveOfLiteralZero(instruction)) {
            encodeScalarZeroMove(instruction, out);
        } else {
            out.set(ALU_SCALAR_OPCODE, SCALAR_OPCODE_MAX);
            encodeAluSource(instruction, out, 1, ALU_SLOT_C);
            out.set(ALU_SRC_C_SWIZZLE, aluSwizzleByte(instruction.operand(1).selector));
        }
    } else {
        out.set(ALU_VECTOR_OPCODE, VECTOR_OPCODE_MAX);
        encodeAluSource(instruction, out, 1, ALU_SLOT_A);
        encodeAluSource(instruction, out, 1, ALU_SLOT_B);
        if (sourceRegister(instruction, 1) >= 0) {
            const uint8_t rotated = aluSwizzleByte(instruction.operand(1).selector);
            out.set(ALU_SRC_A_SWIZZLE, rotated);
            out.set(ALU_SRC_B_SWIZZLE, rotated);
        }
    }
    encodeAluDestination(instruction, out, scalar);
    out.set(ALU_PREDICATE, predicateModeOf(instruction));
}

void VarrowMicrocodeEmitter::emitEmptyExport(IrInstruction& instruction, AluInstruction& out) {
    IrOperand& destination = instruction.operand(0);
    destination.number = 0;
    destination.kind = REGTYPE_R;
    destination.selector = WRITE_MASK_NONE;
    instruction.flags[0] |= INSTR_FIXED_POSITION;
    emitAlu(instruction, out);
}

void VarrowMicrocodeEmitter::emitCopiedExport(IrInstruction& instruction, AluInstruction& out) {
    uint32_t count = 0;
    const IrInstruction* linked = links_.linkedInstruction != nullptr
                                      ? links_.linkedInstruction(links_.host, instruction, &count)
                                      : nullptr;
    IrOperand& destination = instruction.operand(0);
    if (linked != nullptr && linked->isLive()) {
        destination.number = linked->operand(0).number;
        destination.kind = linked->operand(0).kind;
        destination.selector = linked->operand(0).selector;
    } else {
        destination.number = 0;
        destination.kind = REGTYPE_R;
        destination.selector = WRITE_MASK_NONE;
        instruction.flags[0] |= INSTR_FIXED_POSITION;
    }
    if (program_.shaderKind == SHADER_KIND_PIXEL) {
        if (ShaderInfo* info = shaderInfo())
            reinterpret_cast<PixelShaderInfo*>(info)->tail.killFlag = 1;
    }
    emitAlu(instruction, out);
}

void VarrowMicrocodeEmitter::writeFetchPredicate(const IrInstruction& instruction,
                                                 FetchInstruction& out, bool vertex) const {
    const uint32_t mode = predicateModeOf(instruction);
    const bool predicated = mode == PREDICATE_WHEN_FALSE || mode == PREDICATE_WHEN_TRUE;
    out.set(vertex ? VFETCH_PREDICATED : TFETCH_PREDICATED, predicated ? 1u : 0u);
    out.set(vertex ? VFETCH_PREDICATE_VALUE : TFETCH_PREDICATE_VALUE,
            mode == PREDICATE_WHEN_TRUE ? 1u : 0u);
}

void VarrowMicrocodeEmitter::recordFetchUsage(const IrInstruction& fetch) {
    if ((fetch.descriptor->flags & 1u) == 0) return;
    const uint32_t resource = fetch.perChannel[1];
    const uint32_t opcode = fetch.opcode();
    if (opcode != OP_275 && opcode != OP_276) {
        if (const il::IlSamplerState* state = il::samplerStateOf(program_, fetch))
            target_.markFetchResourceForRegister(state->sampler, resource, nullptr);
    }
    target_.countFetchResourceUse(resource, nullptr);
    const WriteMask mask = fetch.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) != MASK_SKIPPED)
            target_.markFetchResourceForComponent(c, resource, nullptr);
    }
}

void VarrowMicrocodeEmitter::emitTextureFetch(IrInstruction& instruction, FetchInstruction& out) {
    const uint32_t opcode = instruction.opcode();
    const WriteMask mask = instruction.operand(0).selector;
    if (!writesNoFetchResult(opcode) && writesConstantComponent(mask))
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "constant write-mask byte on a fetch");

    out.set(FETCH_OPCODE, hardwareOpcode(instruction, 32));
    out.set(FETCH_SOURCE_REGISTER, static_cast<uint32_t>(sourceRegister(instruction, 1)));
    out.set(FETCH_SOURCE_RELATIVE, isLoopRelativeCode(instruction.operandRelativeMode(1)));
    out.set(FETCH_DEST_REGISTER, static_cast<uint32_t>(program_.physicalRegister(instruction)));
    out.set(FETCH_DEST_RELATIVE, isLoopRelativeCode(instruction.operandRelativeMode(0)));
    out.set(FETCH_VALID, 0);
    out.set(FETCH_CONSTANT_INDEX, instruction.perChannel[1]);
    out.set(TFETCH_UNNORMALIZED, wantsUnnormalisedCoordinates(instruction) ? 1u : 0u);
    const Swizzle coordinates = fillUnusedWithFirst(instruction.operand(1).selector);
    out.set(TFETCH_SRC_SELECT_X, selectorByte(coordinates, 0));
    out.set(TFETCH_SRC_SELECT_Y, selectorByte(coordinates, 1));
    out.set(TFETCH_SRC_SELECT_Z, selectorByte(coordinates, 2));
    out.set(TFETCH_DEST_SWIZZLE, writesNoFetchResult(opcode)
                                     ? 0xFFFu
                                     : fetchDestinationSwizzle(mask, instruction.perChannel[5]));

    const FetchParameters none{};
    const FetchParameters& p =
        instruction.fetchParameters != nullptr ? *instruction.fetchParameters : none;
    out.set(TFETCH_MAG_FILTER, p.magFilter);
    out.set(TFETCH_MIN_FILTER, p.minFilter);
    out.set(TFETCH_MIP_FILTER, p.mipFilter);
    out.set(TFETCH_ANISO_FILTER, p.anisoFilter);
    out.set(TFETCH_ARB_FILTER, p.arbitraryFilter);
    out.set(TFETCH_VOL_MAG_FILTER, p.volumeMagFilter);
    out.set(TFETCH_VOL_MIN_FILTER, p.volumeMinFilter);
    out.set(TFETCH_USE_COMPUTED_LOD, writesNoFetchResult(opcode) ? 1u : p.useComputedLod);
    out.set(TFETCH_REG_LOD, p.registerLodMode);

    out.set(TFETCH_USE_REG_GRADIENTS, opcode == OP_SAMPLE_117 ? 1u : 0u);
    out.set(TFETCH_NOT_CENTROID, 1);
    out.set(TFETCH_RESERVED_A, 0);
    out.set(TFETCH_RESERVED_B, 0);
    // The offset fields take only 0.0 (code 0), +0.5 (1) and -0.5 (17);
    // the description's offsets are whole texels, none of which is +-0.5.
    const int16_t offsets[3] = {static_cast<int16_t>(p.offsetX), static_cast<int16_t>(p.offsetY),
                                static_cast<int16_t>(p.offsetZ)};
    const MicrocodeField* offsetFields[3] = {&TFETCH_OFFSET_X, &TFETCH_OFFSET_Y, &TFETCH_OFFSET_Z};
    for (int i = 0; i < 3; ++i) {
        const float value = static_cast<float>(offsets[i]);
        const uint32_t code = value == 0.5f ? 1u : value == -0.5f ? 17u : 0u;
        out.set(*offsetFields[i], code);
    }
    writeFetchPredicate(instruction, out, false);
}

void VarrowMicrocodeEmitter::emitVertexFetch(IrInstruction& instruction, FetchInstruction& out,
                                             uint32_t byteOffset) {
    const uint32_t slot = instruction.perChannel[1];
    uint32_t description[CONTROL_FETCH_DESCRIPTION_WORDS] = {};
    target_.controlValue(CONTROL_FETCH_DESCRIPTION, static_cast<int32_t>(slot), description,
                         nullptr);

    ShaderInfo* info = shaderInfo();
    if (info != nullptr && isVertexLikeKind(program_.shaderKind)) {
        VertexShaderTail& tail = reinterpret_cast<VertexShaderInfo*>(info)->tail;
        if (tail.fetchRecordCount >= VERTEX_FETCH_RECORD_CAPACITY)
            fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "more vertex fetches than fetch records");
        VertexFetchRecord& record = tail.fetchRecords[tail.fetchRecordCount++];
        record.fetchConstant = static_cast<int32_t>(slot);
        record.byteOffset = byteOffset;
        record.elementOffset = vertexFetchOffsetWord(instruction);
        for (int32_t c = 0; c < 4; ++c) record.componentSelect[c] = c;
    }

    uint32_t count = 0;
    const IrInstruction* linked = links_.linkedInstruction != nullptr
                                      ? links_.linkedInstruction(links_.host, instruction, &count)
                                      : nullptr;
    IrOperand& destination = instruction.operand(0);
    if (linked != nullptr) {
        if (linked->isLive()) {
            destination.kind = linked->operand(0).kind;
            destination.number = linked->operand(0).number;
            destination.selector = linked->operand(0).selector;
            instruction.flags[0] |= INSTR_FIXED_POSITION;
        } else {
            destination.selector = WRITE_MASK_NONE;
        }
        out.set(VFETCH_FULL_COUNT, count - 1u);
        out.set(VFETCH_MINI_FETCH, 0);
    } else {
        out.set(VFETCH_MINI_FETCH, 1);
    }
    if (writesConstantComponent(destination.selector))
        fail(COMPILE_ERROR_TARGET_SPECIFIC, "constant write-mask byte on a fetch");

    out.set(FETCH_CONSTANT_INDEX, slot % 32u);
    out.set(VFETCH_CONSTANT_SELECT, slot % 4u);
    out.set(FETCH_VALID, 1);
    out.set(VFETCH_SRC_SELECT, aluSwizzleByte(instruction.operand(1).selector) & 3u);
    out.set(FETCH_OPCODE, hardwareOpcode(instruction, 32));
    out.set(FETCH_SOURCE_REGISTER, static_cast<uint32_t>(sourceRegister(instruction, 1)));
    out.set(FETCH_DEST_REGISTER, static_cast<uint32_t>(program_.physicalRegister(instruction)));

    out.set(VFETCH_SIGNED, description[1]);
    out.set(VFETCH_INTEGER, description[2]);
    out.set(VFETCH_INDEX_MODE_OGL, description[3]);
    out.set(VFETCH_NO_INDEX_ROUND, description[4]);
    out.set(VFETCH_DATA_FORMAT, description[5]);
    out.set(VFETCH_EXP_ADJUST, description[6]);
    out.set(VFETCH_DEST_SWIZZLE,
            fetchDestinationSwizzle(destination.selector, instruction.perChannel[5]));

    out.set(VFETCH_STRIDE, description[7] / 4u);
    out.set(VFETCH_OFFSET, vertexFetchOffsetWord(instruction) + description[8] / 4u);
    writeFetchPredicate(instruction, out, true);
}

}  // namespace zel
