// Combining around moves.
//
// A move costs an instruction slot for nothing but a copy, so the combining
// walk tries to fold it away: the move's saturate and output shift, and
// then its source modifiers, go into the instructions that produce its
// value; a multi-component definition read through one replicated
// component is narrowed to that component (option 60); a fetch read
// through a swizzle takes the swizzle into its own result selection
// (option 68); finally the move takes over a single-use definition, or the
// previous value of its partial write.
//
// The walk that runs these keeps no use lists. Every relink goes through
// the RewriteSupport helpers, which keep the counts by hand and the lists
// too when the program has them. Where an operand is taken off an
// instruction only for the time of a rewrite (the previous-value operand
// across overwriteWithInstruction), it is detached and restored raw, so its
// definition keeps counting that one use throughout.
#include "compiler/simplify/MoveCombining.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Instruction flag: the instruction must not be folded into a move.
constexpr uint32_t INSTR_NOT_FOLDED_INTO_MOVE = 0x80000000u;

// Target flags: both must be set for a fetch to take a reader's swizzle.
constexpr uint32_t TARGET_FLAG_FETCH_SELECT = 0x800;
constexpr uint32_t TARGET_FLAG_FETCH_READS_WRITTEN = 0x1000;
constexpr uint32_t WORD_ZERO = 0x00000000u;
constexpr uint32_t WORD_SIGN = 0x80000000u;

bool isFetchCategory(uint32_t category) {
    return category == 20 || category == 36 || category == 37;
}

bool isReciprocalOpcode(uint32_t opcode) {
    return opcode == OP_RECIP_CLAMP_S || opcode == OP_RECIP_FF_S || opcode == OP_RECIP_IEEE_S;
}

bool isSelectOpcode(uint32_t opcode) { return opcode >= OP_CNDE_V && opcode <= OP_CNDGT_V; }

// An instruction that may not be placed under a condition.
bool isPlacementRestricted(const IrInstruction& instruction, const IrContext& ctx) {
    return zel::isPlacementRestricted(instruction, ctx.target != nullptr ? ctx.target->flags() : 0);
}

Swizzle previousValueSwizzle(const IrInstruction& instruction) {
    return instruction.operand(instruction.srcCount).selector;
}

// Sources that take part in the computation (not the previous value).
int computedSourceCount(const IrInstruction& instruction) {
    return instruction.hasPreviousValue() ? instruction.srcCount - 1 : instruction.srcCount;
}

bool acceptsShift(int32_t code, const IrInstruction& instruction, const IrContext& ctx) {
    return ctx.target != nullptr && ctx.target->acceptsShiftCode(code, &instruction);
}

// Two output shifts combine into one without changing a value only when
// they scale the same way: a scale up then down (or down then up) can
// overflow to infinity or lose the low bits of a denormal in between,
// which the single combined scale does not.
bool shiftsCombineExactly(int32_t inner, int32_t outer) {
    return inner == 0 || outer == 0 || (inner > 0) == (outer > 0);
}

// The instruction computes each written channel from the same channel of
// its sources (so its source swizzles may be rearranged channel by
// channel): usage class 0 or 18 and no cross-component, replicated-result
// or dot-product property.
bool computesPerComponent(const IrInstruction& instruction, IrContext& ctx) {
    const uint32_t cls = componentClass(*instruction.descriptor, instruction, ctx);
    if (cls != 0 && cls != 18) return false;
    return !opcodeHasProperty(
        instruction.opcode(),
        OPCODE_CROSS_COMPONENT | OPCODE_REPLICATED_RESULT | OPCODE_DOT_PRODUCT, ctx);
}

// Every component source i reads (at any used position) is a defined
// component of a literal declaration whose word satisfies `test`.
template <class Test>
bool literalSourceReadsOnly(const IrInstruction& instruction, int i, Test test) {
    const IrInstruction* d = instruction.operand(i).definition;
    if (d == nullptr || !d->isLiteralDeclaration()) return false;
    const Swizzle s = instruction.operand(i).selector;
    bool any = false;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t c = selectorByte(s, p);
        if (c == SWIZZLE_UNUSED) continue;
        if (c > 3 || !d->isLiteralComponentDefined(c) || !test(d->literalValue(c))) return false;
        any = true;
    }
    return any;
}

bool isLiteralPositiveZero(const IrInstruction& instruction, int i) {
    return literalSourceReadsOnly(instruction, i, [](uint32_t w) { return w == WORD_ZERO; });
}

bool isLiteralNonNegative(const IrInstruction& instruction, int i) {
    return literalSourceReadsOnly(instruction, i, [](uint32_t w) { return (w & WORD_SIGN) == 0; });
}

// The negate of source i is set, except on a literal +0.0 where only the
// sign of a zero result would change (unless zero signs are kept). A
// reciprocal's source is negated even then: 1/-0.0 is -inf, not a zero.
void setNegate(IrInstruction& instruction, int i, const IrContext& ctx) {
    if (!isReciprocalOpcode(instruction.opcode()) && !ctx.keepsZeroSigns() &&
        isLiteralPositiveZero(instruction, i))
        return;
    instruction.operand(i).setFlags(OPERAND_NEGATE, true);
}

void flipNegate(IrInstruction& instruction, int i, const IrContext& ctx) {
    if (instruction.operand(i).negated())
        instruction.operand(i).setFlags(OPERAND_NEGATE, false);
    else
        setNegate(instruction, i, ctx);
}

// Source i takes abs and, with `negate`, a negate over it (-|v|); without
// it a negate it carried goes (|v|).
void applyAbsToSource(IrInstruction& instruction, int i, bool negate, const IrContext& ctx) {
    instruction.operand(i).setFlags(OPERAND_ABS, true);
    if (negate)
        setNegate(instruction, i, ctx);
    else
        instruction.operand(i).setFlags(OPERAND_NEGATE, false);
}

// E's value becomes |E|, -E or -|E|: the modifiers go into its sources.
void pushModifiersInto(IrInstruction& e, bool abs, bool negate, const IrContext& ctx) {
    const uint32_t opcode = e.opcode();
    if (opcode == OP_MUL_V) {
        // |a * b| = |a| * |b|; -(a * b) = (-a) * b.
        if (abs) {
            applyAbsToSource(e, 1, negate, ctx);
            applyAbsToSource(e, 2, false, ctx);
        } else if (negate) {
            flipNegate(e, 1, ctx);
        }
        return;
    }
    if (opcode == OP_ADD_V || isSelectOpcode(opcode)) {
        // A component-selecting add passes one source per component, a
        // select one of its arms: each of them takes the modifiers.
        const int first = opcode == OP_ADD_V ? 1 : 2;
        for (int i = first; i <= first + 1; ++i) {
            if (abs)
                applyAbsToSource(e, i, negate, ctx);
            else if (negate)
                flipNegate(e, i, ctx);
        }
        return;
    }
    // One source: a move or a reciprocal.
    if (abs) {
        // |v| of a literal that is never negative is the literal itself.
        if (negate || !isLiteralNonNegative(e, 1)) e.operand(1).setFlags(OPERAND_ABS, true);
        if (negate)
            setNegate(e, 1, ctx);
        else
            e.operand(1).setFlags(OPERAND_NEGATE, false);
    } else if (negate) {
        flipNegate(e, 1, ctx);
    }
}

// A definition the move reads through may carry the pushed modifiers.
bool canCarryPushedModifiers(const IrInstruction& d, const IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    return d.isLive() && d.isComputation() && d.hasSingleUse(program) && d.saturate == 0 &&
           acceptsPushedModifiers(d, ctx);
}

// Component `component` of `definition` is zero: a defined literal
// component +0.0 or -0.0, or a MIX that writes it as 0.0 or takes it from
// such a literal component.
bool componentIsZero(const IrInstruction* definition, uint32_t component) {
    for (int steps = 0; steps < 16 && definition != nullptr && component < 4; ++steps) {
        if (definition->isLiteralDeclaration())
            return definition->isLiteralComponentDefined(static_cast<int>(component)) &&
                   (definition->literalValue(static_cast<int>(component)) & ~WORD_SIGN) == 0;
        if (definition->category() != CATEGORY_MIX) return false;
        const uint8_t m = selectorByte(definition->operand(0).selector, component);
        if (m == MASK_ZERO) return true;
        if (m != MASK_WRITTEN) return false;
        int source = 0;
        for (int j = 1; j <= computedSourceCount(*definition) && source == 0; ++j)
            if (selectorByte(definition->operand(j).selector, component) != SWIZZLE_UNUSED)
                source = j;
        if (source == 0) return false;
        const uint32_t next = selectorByte(definition->operand(source).selector, component);
        definition = definition->operand(source).definition;
        component = next;
    }
    return false;
}

// A definition that a move may take over: no previous value, a single
// use, a computation that writes neither SR nor SBI, not marked to stay
// out of moves, and no opcode property bit 9.
bool isFoldableIntoMove(const IrInstruction& d, const IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    return d.isLive() && (d.flags[0] & INSTR_NOT_FOLDED_INTO_MOVE) == 0 && !d.hasPreviousValue() &&
           d.isComputation() && !d.writesSrOrSbi() && d.hasSingleUse(program) &&
           !opcodeHasPropertyBit9(d.opcode(), ctx);
}

// Channels written by the instruction itself (not constants, not skipped).
WriteMask plainMaskOf(WriteMask mask) { return writeMaskFromChannels(plainWrittenChannels(mask)); }

// The previous-value operand comes off the instruction without touching the
// use of its definition, which keeps counting it until the operand is put
// back with attachPreviousValueRaw.
IrOperand detachPreviousValueRaw(IrInstruction& instruction, IrContext& ctx) {
    IrOperand saved{};
    saved.clear();
    saved.selector = SWIZZLE_NONE;
    if (!instruction.hasPreviousValue()) return saved;
    instruction.getPreviousValueOperand(saved);
    instruction.removePreviousValueOperand(false, ctx);
    return saved;
}

void attachPreviousValueRaw(IrInstruction& instruction, IrInstruction* definition, Swizzle swizzle,
                            IrContext& ctx) {
    if (definition == nullptr) return;
    instruction.setPreviousValueOperand(definition, false, ctx).selector = swizzle;
}

// Step 1 of foldDefinitionIntoMove: a plain partial-write move takes over
// its source or its previous value.
bool foldIntoPartialWriteMove(IrInstruction& x, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    IrInstruction* d = x.operand(1).definition;
    IrInstruction* p = x.previousValueDefinition();
    if (d == nullptr || p == nullptr) return false;
    const WriteMask xMask = x.operand(0).selector;
    const Swizzle sourceSwizzle = x.operand(1).selector;
    const Swizzle previousSwizzle = previousValueSwizzle(x);

    IrInstruction* candidate = nullptr;
    IrInstruction* newPrevious = nullptr;
    Swizzle newPreviousSwizzle = SWIZZLE_NONE;
    WriteMask newMask = xMask;
    if (isFoldableIntoMove(*d, ctx)) {
        candidate = d;
        newPrevious = p;
        newPreviousSwizzle = previousSwizzle;
    } else if (d->hasRegisterResult() && d->hasSingleUse(program) && p != d &&
               isFoldableIntoMove(*p, ctx)) {
        candidate = p;
        newPrevious = d;
        newPreviousSwizzle = sourceSwizzle;
        // The previous value supplies only the channels the move skips.
        newMask = WRITE_MASK_NONE;
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(xMask, c) == MASK_SKIPPED &&
                selectorByte(previousSwizzle, c) != SWIZZLE_UNUSED)
                newMask = withSelectorByte(newMask, c, MASK_WRITTEN);
    } else {
        return false;
    }

    // The candidate was a plain move of the new previous value: the move
    // becomes a copy of that value in every channel it writes itself, over
    // that value's own previous value.
    const bool copiesNewPrevious = candidate->isPlainMove() &&
                                   candidate->operand(1).definition == newPrevious &&
                                   !writesConstantComponent(newPrevious->operand(0).selector);

    countTransform(&program, COUNT_DEFINITION_INTO_MOVE);
    // The new previous value must outlive the overwrite, which gives back
    // the move's source uses: it counts the move's coming read now. (The
    // old previous value P, detached raw, still counts the move's read.)
    const IrOperand old = detachPreviousValueRaw(x, ctx);
    if (newPrevious != old.definition) addReaderUse(newPrevious, &x, ctx);
    overwriteWithInstruction(x, *candidate, ctx);

    if (copiesNewPrevious) {
        newMask = uniteWriteMasks(newMask, newPrevious->operand(0).selector);
        IrInstruction* further = newPrevious->previousValueDefinition();
        const Swizzle furtherSwizzle =
            further != nullptr ? previousValueSwizzle(*newPrevious) : SWIZZLE_NONE;
        // The move now reads the value through source 1 only.
        dropReaderUse(newPrevious, &x, ctx);
        addReaderUse(further, &x, ctx);
        newPrevious = further;
        newPreviousSwizzle = furtherSwizzle;
        x.operand(1).selector = identitySwizzleForMask(newMask);
    }
    x.operand(0).selector = newMask;
    attachPreviousValueRaw(x, newPrevious, newPreviousSwizzle, ctx);
    return true;
}

// Step 2 of foldDefinitionIntoMove: a single-channel move takes over a
// single-channel definition.
bool foldSingleChannelDefinition(IrInstruction& x, IrContext& ctx) {
    if (x.category() != CATEGORY_MOVE || x.hasSourceModifier(1) || x.saturate != 0 ||
        x.outputShift != 0 || x.hasConstantWriteComponent() ||
        RegisterTypeTable::relativeCode(x.operand(0).kind) != 0)
        return false;
    IrInstruction* d = x.operand(1).definition;
    if (d == nullptr || !isFoldableIntoMove(*d, ctx)) return false;
    const WriteMask xMask = x.operand(0).selector;
    const int32_t xc = singleChannelOfMask(xMask);
    const int32_t dc = singleChannelOfMask(d->operand(0).selector);
    if (xc < 0 || dc < 0) return false;
    if (selectorByte(x.operand(1).selector, static_cast<uint32_t>(xc)) != dc) return false;
    const bool moveSwizzles = !opcodeHasPropertyBit7(d->opcode(), ctx) &&
                              !opcodeReplicatesResult(d->opcode(), ctx) &&
                              computesPerComponent(*d, ctx);

    countTransform(ctx.program, COUNT_DEFINITION_INTO_MOVE);
    const IrOperand previous = detachPreviousValueRaw(x, ctx);
    overwriteWithInstruction(x, *d, ctx);
    x.operand(0).selector = xMask;
    if (moveSwizzles) {
        for (int i = 1; i <= x.srcCount; ++i) {
            const uint8_t c = selectorByte(x.operand(i).selector, static_cast<uint32_t>(dc));
            x.operand(i).selector = withSelectorByte(SWIZZLE_NONE, static_cast<uint32_t>(xc), c);
        }
    }
    attachPreviousValueRaw(x, previous.definition, previous.selector, ctx);
    return true;
}

}  // namespace

bool acceptsPushedModifiers(const IrInstruction& instruction, const IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    if (isSelectOpcode(opcode) || opcode == OP_MOV || isReciprocalOpcode(opcode)) return true;
    // The zero-factor product is +0.0 whatever its factors' signs, and
    // (+0.0) + (-0.0) is +0.0: -(a * b) and (-a) * b, -(x + 0.0) and
    // (-x) + (-0.0) differ in the sign of a zero result.
    if (ctx.keepsZeroSigns()) return false;
    return opcode == OP_MUL_V || isComponentSelectingAdd(instruction);
}

bool isComponentSelectingAdd(const IrInstruction& instruction) {
    if (instruction.opcode() != OP_ADD_V) return false;
    const WriteMask mask = instruction.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) != MASK_WRITTEN) continue;
        int nonZero = 0;
        for (int i = 1; i <= 2; ++i) {
            const uint8_t k = selectorByte(instruction.operand(i).selector, c);
            if (!componentIsZero(instruction.operand(i).definition, k)) ++nonZero;
        }
        if (nonZero > 1) return false;
    }
    return true;
}

bool moveSaturateShiftIntoDefinitions(IrInstruction& move, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    const int32_t shift = move.outputShift;
    const bool saturate = move.saturate != 0;
    if (shift == 0 && !saturate) return false;

    // The source-1 definition and its partial-write chain.
    constexpr int MAX_CHAIN = 64;
    IrInstruction* chain[MAX_CHAIN];
    int count = 0;
    for (IrInstruction* d = move.operand(1).definition; d != nullptr;
         d = d->previousValueDefinition()) {
        if (count == MAX_CHAIN || !d->isLive() || !d->isComputation() || !d->hasSingleUse(program))
            return false;
        chain[count++] = d;
    }
    if (count == 0) return false;

    bool saturateMoves = true;
    bool shiftMoves = true;
    for (int i = 0; i < count; ++i) {
        const IrInstruction& d = *chain[i];
        if (ctx.target == nullptr || !ctx.target->acceptsSaturateInto(d)) saturateMoves = false;
        if (d.saturate != 0 || !acceptsShift(shift + d.outputShift, d, ctx) ||
            !shiftsCombineExactly(d.outputShift, shift))
            shiftMoves = false;
    }
    if ((saturate && !saturateMoves) || (shift != 0 && !shiftMoves)) return false;

    // Saturate does not commute with negate or abs: with a modified source
    // it stays on the move.
    const bool moveSaturate = saturate && !move.hasSourceModifier(1);
    if (shift == 0 && !moveSaturate) return false;
    for (int i = 0; i < count; ++i) {
        if (shift != 0) {
            chain[i]->outputShift += shift;
            countTransform(&program, COUNT_SHIFT_INTO_DEFINITION);
        }
        if (moveSaturate) {
            chain[i]->saturate = 1;
            countTransform(&program, COUNT_SATURATE_INTO_DEFINITION);
        }
    }
    move.outputShift = 0;
    if (moveSaturate) move.saturate = 0;
    return true;
}

bool pushSourceModifiersIntoDefinitions(IrInstruction& move, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    IrOperand& source = move.operand(1);
    const bool abs = source.absolute();
    const bool negate = source.negated();
    if (abs || negate) {
        // The instructions that produce the components the move reads.
        IrInstruction* found[4] = {};
        int foundCount = 0;
        const WriteMask mask = move.operand(0).selector;
        for (uint32_t i = 0; i < 4; ++i) {
            if (selectorByte(mask, i) != MASK_WRITTEN) continue;
            uint32_t k = selectorByte(source.selector, i);
            if (k > 3) continue;
            IrInstruction* d = source.definition;
            for (int steps = 0;; ++steps) {
                if (d == nullptr || steps == 64 || !canCarryPushedModifiers(*d, ctx)) return false;
                const uint8_t written = selectorByte(d->operand(0).selector, k);
                if (written == MASK_WRITTEN) break;
                // A constant channel cannot take a modifier.
                if (written != MASK_SKIPPED || !d->hasPreviousValue()) return false;
                k = selectorByte(previousValueSwizzle(*d), k);
                if (k > 3) return false;
                d = d->previousValueDefinition();
            }
            bool seen = false;
            for (int j = 0; j < foundCount; ++j) seen = seen || found[j] == d;
            if (!seen) found[foundCount++] = d;
        }
        for (int j = 0; j < foundCount; ++j) {
            pushModifiersInto(*found[j], abs, negate, ctx);
            countTransform(&program, COUNT_MODIFIERS_INTO_DEFINITION);
        }
        source.setFlags(OPERAND_ABS | OPERAND_NEGATE, false);
        countTransform(&program, COUNT_MODIFIERS_INTO_DEFINITION);
    }

    // A dot product writes one value in every channel: read through one
    // replicated component, it may as well write the move's channels.
    const WriteMask mask = move.operand(0).selector;
    const Swizzle swizzle = source.selector;
    const int32_t single = singleChannelOfMask(mask);
    const bool singleIdentity =
        single >= 0 && selectorByte(swizzle, static_cast<uint32_t>(single)) == single;
    const int32_t component = replicatedComponent(swizzle);
    IrInstruction* d = source.definition;
    if (!singleIdentity && component >= 0 && selectorByte(swizzle, 3) == SWIZZLE_UNUSED &&
        d != nullptr && isVectorAluInstruction(ctx, *d) && opcodeIsDotProduct(d->opcode(), ctx) &&
        d->hasSingleUse(program) &&
        selectorByte(d->operand(0).selector, static_cast<uint32_t>(component)) == MASK_WRITTEN &&
        plainWrittenChannels(mask) != 0) {
        d->operand(0).selector = plainMaskOf(mask);
        source.selector = identitySwizzleForMask(mask);
        countTransform(&program, COUNT_DOT_PRODUCT_NARROWED);
    }
    return true;
}

bool isOutsideConditionalRegion(const IrInstruction& instruction, const IrContext& ctx) {
    if (!isPlacementRestricted(instruction, ctx)) return true;
    const Block* block = instruction.owner;
    if (block == nullptr) return false;
    for (const Block* b = block->immediateDominator; b != nullptr; b = b->immediateDominator) {
        if (b->isIfHeader()) return false;
        if (b->isEntry()) break;
    }
    return true;
}

bool narrowDefinitionToComponent(IrInstruction& move, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_SPLIT_W)) return false;
    IrProgram& program = *ctx.program;
    if (move.hasSourceModifier(1) || move.hasPreviousValue()) return false;
    const Swizzle swizzle = move.operand(1).selector;
    const int32_t component = replicatedComponent(swizzle);
    IrInstruction* d = move.operand(1).definition;
    if (component < 0 || d == nullptr || !d->isLive()) return false;
    if (opcodePropertyWord4(d->opcode(), ctx) != 0 || !d->isComputation() ||
        d->hasPreviousValue() || writtenChannelCount(d->operand(0).selector) <= 1 ||
        !isOutsideConditionalRegion(*d, ctx))
        return false;
    // Recomposing the source swizzles through the move's replicated read
    // computes the selected component only for per-component opcodes (a
    // dot product, a scalar-unit or a cross-component opcode would compute
    // something else).
    if (!computesPerComponent(*d, ctx) ||
        selectorByte(d->operand(0).selector, static_cast<uint32_t>(component)) != MASK_WRITTEN ||
        plainWrittenChannels(move.operand(0).selector) == 0)
        return false;

    countTransform(&program, COUNT_DEFINITION_NARROWED);
    IrInstruction* narrowed = d;
    if (d->useCount(program) > 1) {
        // The move gets a copy of its own; the definition keeps its other
        // readers.
        narrowed = IrInstruction::clone(*d, ctx, false);
        d->owner->insertInstructionAfter(d, narrowed);
        narrowed->useCountRaw = 0;
        for (int i = 1; i <= narrowed->srcCount; ++i) {
            IrInstruction* s = narrowed->operand(i).definition;
            if (isDuplicatedCategory(s)) {
                IrInstruction* copy = duplicatePerUserDefinition(*s, ctx, keepsUseLists(ctx));
                narrowed->setOperandDefinitionRaw(i, copy, ctx);
                s = copy;
            }
            addReaderUse(s, narrowed, ctx);
        }
    }
    for (int i = 1; i <= computedSourceCount(*narrowed); ++i) {
        IrOperand& o = narrowed->operand(i);
        o.selector = composeSwizzles(InnerSwizzle{o.selector}, OuterSwizzle{swizzle});
    }
    narrowed->operand(0).selector = plainMaskOf(move.operand(0).selector);

    if (move.hasSingleUse(program)) {
        // The shift goes along only where the two shifts combine exactly
        // and the definition does not clamp in between; the saturate only
        // where no shift is left on the move to apply before it.
        const int32_t shift = move.outputShift;
        const bool shiftMoves = shift != 0 && narrowed->saturate == 0 &&
                                shiftsCombineExactly(narrowed->outputShift, shift) &&
                                acceptsShift(narrowed->outputShift + shift, *narrowed, ctx);
        if (move.saturate != 0 && (shift == 0 || shiftMoves)) {
            narrowed->saturate = 1;
            move.saturate = 0;
        }
        if (shiftMoves) {
            narrowed->outputShift += shift;
            move.outputShift = 0;
        }
    }
    move.operand(1).selector = identitySwizzleForMask(move.operand(0).selector);
    if (narrowed != d) relinkSource(move, 1, narrowed, ctx);
    return true;
}

bool lastSourceCoversWrites(const IrInstruction& instruction, const IrInstruction& definition) {
    if (instruction.srcCount < 1) return false;
    const ChannelFlags used = readComponents(instruction.operand(instruction.srcCount).selector);
    const ChannelFlags written = writtenChannels(definition.operand(0).selector);
    return (written & ~used) == 0;
}

bool foldSwizzleIntoFetch(IrInstruction& user, int n, IrContext& ctx) {
    if (ctx.target == nullptr || ctx.program == nullptr) return false;
    const uint32_t flags = ctx.target->flags();
    if ((flags & TARGET_FLAG_FETCH_SELECT) == 0 || (flags & TARGET_FLAG_FETCH_READS_WRITTEN) == 0 ||
        !ctx.isOptionEnabled(OPTION_FOLD_SWIZZLE_INTO_FETCH) || user.opcode() == OP_IF_CMP)
        return false;
    IrProgram& program = *ctx.program;
    if (n < 1 || n > user.srcCount) return false;
    IrInstruction* fetch = user.operand(n).definition;
    if (fetch == nullptr || !fetch->isLive() || !isFetchCategory(fetch->category()) ||
        !fetch->hasSingleUse(program) || fetch->hasPreviousValue())
        return false;

    const Swizzle original = user.operand(n).selector;
    Swizzle swizzle = original;
    bool changed = false;
    const WriteMask fetchMask = fetch->operand(0).selector;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t c = selectorByte(swizzle, i);
        if (c != SWIZZLE_UNUSED && (c > 3 || selectorByte(fetchMask, c) != MASK_WRITTEN))
            return false;
    }
    if (swizzle != SWIZZLE_IDENTITY) {
        const uint32_t select = fetch->perChannel[5];
        uint32_t composed = SWIZZLE_NONE;
        WriteMask mask = WRITE_MASK_NONE;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t c = selectorByte(swizzle, i);
            if (c == SWIZZLE_UNUSED) continue;
            const uint8_t picked = selectorByte(select, c);
            composed = withSelectorByte(composed, i, picked);
            if (picked != SWIZZLE_UNUSED) mask = withSelectorByte(mask, i, MASK_WRITTEN);
        }
        changed = composed != select || mask != fetchMask;
        fetch->perChannel[5] = composed;
        fetch->operand(0).selector = mask;
        swizzle = identitySwizzleForMask(mask);
        if (changed) countTransform(&program, COUNT_FETCH_SWIZZLE_FOLDED);
    }

    if (user.category() == CATEGORY_MOVE) {
        IrInstruction* previous = user.previousValueDefinition();
        const bool previousAllows =
            previous == nullptr ||
            (isFetchCategory(previous->category()) && lastSourceCoversWrites(user, *previous));
        const bool nearby = fetch->owner == user.owner ||
                            (user.owner != nullptr && user.owner->dominanceFrontier() != nullptr &&
                             user.owner->dominanceFrontier()->empty());
        if (previousAllows && n == 1 && !user.hasSourceModifier(1) && user.saturate == 0 &&
            user.outputShift == 0 && user.hasSingleUse(program) && user.hasRegisterResult() &&
            nearby) {
            // The move becomes the fetch, in the move's place; it writes
            // only the channels the move wrote (the others stay its
            // previous value's).
            const WriteMask moveMask = user.operand(0).selector;
            const IrOperand kept = detachPreviousValueRaw(user, ctx);
            overwriteWithInstruction(user, *fetch, ctx);
            user.operand(0).selector =
                restrictWriteMask(user.operand(0).selector, plainWrittenChannels(moveMask));
            attachPreviousValueRaw(user, kept.definition, kept.selector, ctx);
            countTransform(&program, COUNT_FETCH_SWIZZLE_FOLDED);
            return true;
        }
    }
    // Only a change counts: the combining walk repeats what reports one.
    user.operand(n).selector = swizzle;
    return changed || swizzle != original;
}

bool foldDefinitionIntoMove(IrInstruction& move, IrContext& ctx, bool* changed) {
    if (ctx.program == nullptr || !move.isLive() || !move.hasRegisterResult()) return false;
    bool folded = false;
    if (move.isPlainMove() && move.hasPreviousValue()) folded = foldIntoPartialWriteMove(move, ctx);
    if (!folded) folded = foldSingleChannelDefinition(move, ctx);
    if (folded && changed != nullptr) *changed = false;
    return folded;
}

bool combineAroundMove(IrInstruction& instruction, IrContext& ctx, bool* changed) {
    if (ctx.program == nullptr || !instruction.isLive()) return false;
    IrInstruction* move = &instruction;
    if (instruction.category() == CATEGORY_MIX) move = instruction.operand(1).definition;
    if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) return false;
    moveSaturateShiftIntoDefinitions(*move, ctx);
    pushSourceModifiersIntoDefinitions(*move, ctx);
    narrowDefinitionToComponent(*move, ctx);
    bool result = false;
    if (ctx.isOptionEnabled(OPTION_FOLD_SWIZZLE_INTO_FETCH) && foldSwizzleIntoFetch(*move, 1, ctx))
        result = true;
    bool local = false;
    if (foldDefinitionIntoMove(*move, ctx, changed != nullptr ? changed : &local)) result = true;
    return result;
}

}  // namespace zel
