// Combine hooks of float multiply, multiply-add, integer add, integer
// subtract and bitwise and.
//
// Each hook rewrites one instruction with the help of the instructions that
// define its sources: a multiply of an increment becomes a multiply-add, a
// scaled all-ones dot product takes the scale into the dot product, a
// product of two exponentials becomes the exponential of a sum, a
// multiply-add by a power of two moves the factor into an output shift, a
// halved difference plus one of its terms becomes a halved sum, negations
// of integers fold into subtracts, and a compare mask anded with the bits
// of 1.0 becomes a 1.0/0.0 compare. The chain rules (rebalancing and
// constant regrouping) are shared with the other associative opcodes.
//
// Requires: the linked form of the IR; use lists and counts are kept as
// every relink goes. Changes: the instruction, the definitions it absorbs
// (released when they lose their last use) and the program's transform
// counters. A rule that finds a condition false changes nothing.
#include <cstdint>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/CombineRules.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/HookInstall.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Reads w in position w and nothing elsewhere.
constexpr Swizzle SWIZZLE_W_ONLY = 0x03040404;

// Linking ------------------------------------------------------------------

// Source i of `user` reads `definition` as setSourceOperand sets it, after
// asking the target whether the source may be replaced.
bool trySetSource(IrInstruction& user, int i, IrInstruction* definition, Swizzle swizzle, bool abs,
                  bool negate, IrContext& ctx) {
    if (!targetAcceptsSource(user, i, definition, ctx)) return false;
    setSourceOperand(user, i, definition, swizzle, abs, negate, ctx);
    return true;
}

// Source i of `user` reads what source j of `from` reads, with its
// modifiers; the swizzle is from's composed with `outer`.
void copySourceThrough(IrInstruction& user, int i, const IrInstruction& from, int j, Swizzle outer,
                       IrContext& ctx) {
    const IrOperand& o = from.operand(j);
    setSourceOperand(user, i, o.definition,
                     composeSwizzles(InnerSwizzle{o.selector}, OuterSwizzle{outer}), o.absolute(),
                     o.negated(), ctx);
}

// Small predicates --------------------------------------------------------------

// The operand index is not greater than the instruction's source count.
bool operandIndexInRange(const OpcodeDescriptor& descriptor, int operandIndex,
                         const IrInstruction& instruction) {
    const int32_t n = descriptor.sourceCount(instruction);
    return operandIndex <= (n < 0 ? instruction.srcCount : n);
}

// The positions an instruction of usage class 0 reads: its plainly written
// channels.
ChannelFlags readPositions(const IrInstruction& instruction) {
    return plainWrittenChannels(instruction.operand(0).selector);
}

// Source i's swizzle over the positions the instruction reads.
Swizzle readSwizzle(const IrInstruction& instruction, int i) {
    return restrictSwizzle(instruction.operand(i).selector, readPositions(instruction));
}

// Components of source i read over the written positions, bit c for c.
uint32_t readComponentBits(const IrInstruction& instruction, int i) {
    const ChannelFlags read = readComponents(readSwizzle(instruction, i));
    uint32_t bits = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(read, c) != 0) bits |= 1u << c;
    return bits;
}

uint32_t usedPositionCount(Swizzle s) {
    uint32_t n = 0;
    for (uint32_t p = 0; p < 4; ++p)
        if (selectorByte(s, p) != SWIZZLE_UNUSED) ++n;
    return n;
}

// Makes a multiply-add an add (17) of its source 1 (negated once more when
// flipNegate) and its source 3, dropping source 2's read: the forms whose
// factor has gone elsewhere.
void multiplyAddToAdd(IrInstruction& instruction, bool flipNegate, IrContext& ctx) {
    IrOperand& first = instruction.operand(1);
    if (flipNegate) first.setFlags(OPERAND_NEGATE, !first.negated());
    const IrOperand addend = instruction.operand(3);
    setSourceOperand(instruction, 2, addend.definition, addend.selector, addend.absolute(),
                     addend.negated(), ctx);
    relinkSource(instruction, 3, nullptr, ctx);
    instruction.changeOpcode(OP_ADD_V, ctx);
}

// Float multiply -----------------------------------------------------------------

// (x ± 1) * y becomes x * y ± y: source a is an add of x and a literal 1.0 or
// -1.0 (over the components the multiply reads); the multiply becomes a
// multiply-add whose third source is y.
bool multiplyOfIncrementToMultiplyAdd(IrInstruction& instruction, IrContext& ctx) {
    for (int a = 1; a <= 2; ++a) {
        IrInstruction* add = instruction.operandDefinition(a);
        if (add == nullptr || add->opcode() != OP_ADD_V || hasSaturateOrShift(*add) ||
            add->hasPreviousValue() || instruction.isSourceAbsolute(a))
            continue;
        const WriteMask read = readComponentsMask(readSwizzle(instruction, a));
        int literalSide = 0;
        bool minusOne = false;
        for (int k = 1; k <= 2 && literalSide == 0; ++k) {
            LiteralComponent literal;
            if (!operandSingleLiteral(*add, k, read, &literal)) continue;
            if (literal.value == FLOAT_ONE || literal.value == FLOAT_MINUS_ONE) {
                literalSide = k;
                minusOne = literal.value == FLOAT_MINUS_ONE;
            }
        }
        if (literalSide == 0) continue;

        const int x = 3 - literalSide;
        const int y = 3 - a;
        const IrOperand addOperand = instruction.operand(a);
        const IrOperand xOperand = add->operand(x);
        const IrOperand yOperand = instruction.operand(y);
        IrInstruction* xDefinition = xOperand.definition;
        IrInstruction* yDefinition = yOperand.definition;
        if (xDefinition == nullptr || yDefinition == nullptr) continue;

        instruction.changeOpcode(OP_MULADD_V, ctx);
        // Per-user definitions get a copy for each new read.
        const bool lists = ctx.program->keepsUseLists();
        IrInstruction* xRead = duplicatePerUserDefinition(*xDefinition, ctx, lists);
        IrInstruction* yRead = duplicatePerUserDefinition(*yDefinition, ctx, lists);
        const bool xSet = trySetSource(
            instruction, a, xRead,
            composeSwizzles(InnerSwizzle{xOperand.selector}, OuterSwizzle{addOperand.selector}),
            xOperand.absolute(), addOperand.negated() != xOperand.negated(), ctx);
        const bool ySet =
            xSet && trySetSource(instruction, 3, yRead, yOperand.selector, yOperand.absolute(),
                                 (addOperand.negated() != yOperand.negated()) != minusOne, ctx);
        if (!ySet) {
            if (xSet)
                setSourceOperand(instruction, a, add, addOperand.selector, addOperand.absolute(),
                                 addOperand.negated(), ctx);
            instruction.changeOpcode(OP_MUL_V, ctx);
            releaseIfUnused(xRead != xDefinition ? xRead : nullptr, ctx);
            releaseIfUnused(yRead != yDefinition ? yRead : nullptr, ctx);
            return false;
        }
        countTransform(ctx.program, COUNT_INCREMENT_MULTIPLY_TO_MULTIPLY_ADD);
        releaseIfUnused(add, ctx);
        return true;
    }
    return false;
}

// s * dot(v, 1) becomes dot(v, s). A negation of the dot product (or of its
// all-ones operand) moves onto s; an absolute value of the dot product
// cannot move into the sum, so such a multiply is left alone.
bool multiplySumToDot(IrInstruction& instruction, IrContext& ctx) {
    if (hasSaturateOrShift(instruction)) return false;
    static const uint32_t ONES[4] = {FLOAT_ONE, FLOAT_ONE, FLOAT_ONE, FLOAT_ONE};
    for (int d = 1; d <= 2; ++d) {
        IrInstruction* dot = instruction.operandDefinition(d);
        const int s = 3 - d;
        if (dot == nullptr || (dot->opcode() != OP_DOT3_V && dot->opcode() != OP_DOT4_V) ||
            dot->saturate != 0 || !definerWritesReadComponents(instruction, d) ||
            !isReplicateSwizzle(readSwizzle(instruction, s)) ||
            !dot->hasSingleUseNotKept(*ctx.program) || instruction.isSourceAbsolute(d))
            continue;
        for (int k = 1; k <= 2; ++k) {
            const int v = 3 - k;
            if (!operandMatchesLiteral(*dot, k, WRITE_MASK_ALL, ONES) ||
                dot->hasSourceModifier(v) || dot->operandDefinition(v) == nullptr)
                continue;
            const bool negate = instruction.isSourceNegated(d) != dot->isSourceNegated(k);
            Swizzle scalar = fillUnusedWithFirst(readSwizzle(instruction, s));
            if (dot->opcode() == OP_DOT3_V) scalar = withSelectorByte(scalar, 3, SWIZZLE_UNUSED);
            IrOperand& scalarOperand = instruction.operand(s);
            scalarOperand.selector = scalar;
            if (negate) scalarOperand.setFlags(OPERAND_NEGATE, !scalarOperand.negated());
            const IrOperand vOperand = dot->operand(v);
            instruction.changeOpcode(dot->opcode(), ctx);
            setSourceOperand(instruction, d, vOperand.definition, vOperand.selector, false, false,
                             ctx);
            instruction.saturate = dot->saturate;
            instruction.outputShift = dot->outputShift;
            countTransform(ctx.program, COUNT_MULTIPLY_SUM_TO_DOT);
            releaseIfUnused(dot, ctx);
            return true;
        }
    }
    return false;
}

// The component an exp2 reads when its argument is read through a
// replicate swizzle; -1 otherwise.
int32_t exponentArgumentComponent(const IrInstruction& exponent) {
    return replicatedComponent(exponent.operand(1).selector);
}

// exp2(p) * exp2(q) becomes exp2(p + q), negated when exactly one factor was
// read negated. The sum is formed in w; each argument is read in the one
// component its exp2 reads, so the exp2 results must be the same in every
// component the multiply reads. The abs bits of the multiply's operands
// change nothing on an exp2 result and are not carried onto the sum.
bool multiplyOfExponentsToExponentOfSum(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* factors[2];
    int32_t components[2];
    for (int k = 0; k < 2; ++k) {
        IrInstruction* e = instruction.operandDefinition(k + 1);
        if (e == nullptr || e->opcode() != OP_EXP_IEEE_S || !e->hasSingleUseNotKept(*ctx.program) ||
            e->hasPreviousValue() || hasSaturateOrShift(*e) || e->operandDefinition(1) == nullptr ||
            !definerWritesReadComponents(instruction, k + 1))
            return false;
        components[k] = exponentArgumentComponent(*e);
        if (components[k] < 0) return false;
        factors[k] = e;
    }
    Block* block = instruction.owner;
    if (block == nullptr) return false;

    IrInstruction* sum = IrInstruction::create(OP_ADD_V, ctx);
    sum->operand(0).number = sum->id;
    sum->operand(0).kind = REGTYPE_R;
    sum->operand(0).selector = WRITE_MASK_W;
    block->insertInstructionBefore(&instruction, sum);
    for (int k = 0; k < 2; ++k) {
        const IrOperand& argument = factors[k]->operand(1);
        setSourceOperand(*sum, k + 1, argument.definition, REPLICATE_SWIZZLES[components[k]],
                         argument.absolute(), argument.negated(), ctx);
    }

    const bool negate = instruction.isSourceNegated(1) != instruction.isSourceNegated(2);
    relinkSource(instruction, 2, nullptr, ctx);
    if (!negate) {
        setSourceOperand(instruction, 1, sum, SWIZZLE_WWWW, false, false, ctx);
        instruction.changeOpcode(OP_EXP_IEEE_S, ctx);
    } else {
        IrInstruction* exponent = IrInstruction::create(OP_EXP_IEEE_S, ctx);
        exponent->operand(0).number = exponent->id;
        exponent->operand(0).kind = REGTYPE_R;
        exponent->operand(0).selector = WRITE_MASK_W;
        block->insertInstructionBefore(&instruction, exponent);
        setSourceOperand(*exponent, 1, sum, SWIZZLE_W_ONLY, false, false, ctx);
        setSourceOperand(instruction, 1, exponent, SWIZZLE_WWWW, false, true, ctx);
        instruction.changeOpcode(OP_MOV, ctx);
    }
    countTransform(ctx.program, COUNT_EXPONENTS_MULTIPLIED);
    releaseIfUnused(factors[0], ctx);
    releaseIfUnused(factors[1], ctx);
    return true;
}

uint32_t multiplyCombineHook(const OpcodeDescriptor&, IrInstruction* user, int operandIndex,
                             IrInstruction& instruction, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_COMBINE) || isMarkedNeeded(instruction)) return 0;
    runChainRules(user, operandIndex, instruction, true, ctx);
    if (instruction.opcode() != OP_MUL_V) return 0;
    bool applied = false;
    if (ctx.isOptionEnabled(OPTION_INCREMENT_TO_MULTIPLY_ADD))
        applied = multiplyOfIncrementToMultiplyAdd(instruction, ctx);
    if (!applied && ctx.isOptionEnabled(OPTION_MULTIPLY_SUM_TO_DOT))
        applied = multiplySumToDot(instruction, ctx);
    if (!applied && ctx.isOptionEnabled(OPTION_EXPONENT_OF_SUM))
        applied = multiplyOfExponentsToExponentOfSum(instruction, ctx);
    return applied ? COMBINE_AGAIN : 0;
}

// Multiply-add ----------------------------------------------------------------------

// mad(x, ±2^k, y) becomes add(±x, y) with the shift k moved into the
// definitions of x.
bool sinkMultiplierIntoOutputShift(IrInstruction& instruction, IrContext& ctx) {
    LiteralComponent factor;
    if (!operandSingleLiteral(instruction, 2, instruction.operand(0).selector, &factor))
        return false;
    int code = 0;
    if (!tryOutputShiftCode(factor.value & ~SIGN_BIT, &code) || code == 0) return false;
    IrInstruction* definition = instruction.operandDefinition(1);
    if (definition == nullptr) return false;
    const uint32_t components = readComponentBits(instruction, 1);
    if (!canSinkOutputShift(*definition, code, components, ctx)) return false;
    countTransform(ctx.program, COUNT_MULTIPLIER_SUNK_INTO_SHIFT);
    sinkOutputShiftIntoDefinitions(instruction, *definition, code, components, ctx);
    sinkOutputShift(*definition, ctx);
    multiplyAddToAdd(instruction, (factor.value & SIGN_BIT) != 0, ctx);
    return true;
}

// Rebalances the product chain below a multiply-add: the instruction is a
// multiply while rebalanceChain looks at it, its addend, saturate and
// output shift put aside.
void balanceMultiplyAddChain(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                             IrContext& ctx) {
    const IrOperand addend = instruction.operand(3);
    const uint8_t saturate = instruction.saturate;
    const int32_t shift = instruction.outputShift;
    // The addend's read still counts while it is put aside: a chain member
    // it reads must not look single-use and be rotated in place under it.
    if (addend.definition != nullptr && ctx.program != nullptr)
        addend.definition->addUse(*ctx.program);
    relinkSource(instruction, 3, nullptr, ctx);
    instruction.changeOpcode(OP_MUL_V, ctx);
    instruction.saturate = 0;
    instruction.outputShift = 0;
    rebalanceChain(*instruction.descriptor, user, operandIndex, instruction, ctx);
    instruction.changeOpcode(OP_MULADD_V, ctx);
    setSourceOperand(instruction, 3, addend.definition, addend.selector, addend.absolute(),
                     addend.negated(), ctx);
    if (addend.definition != nullptr && ctx.program != nullptr) addend.definition->dropUse();
    instruction.saturate = saturate;
    instruction.outputShift = shift;
}

// Entries of halveSumToAdd by key: bit 0 apply, bit 1 swap the sources,
// bit 2 negate the new source 1, bit 3 negate the new source 2. Key bits:
// 0 factor negated, 1 sum operand negated, 2 addend negated, 3 shared term
// negated in the sum, 4 other term negated in the sum, 5 factor not 0.5.
// With sign σ = (factor sign)(sum operand sign), the value is
// 0.5σ(s_n n + s_c c) + s_3 n, which is a halved sum exactly when σ s_n and
// s_3 differ: then n enters with sign s_3 and c with sign σ s_c. Keys
// 32-63 stay 0: the rule needs the factor 0.5.
constexpr uint8_t HALVE_SUM_ENTRIES[64] = {
    0, 9, 9, 0, 11, 0, 0, 11, 3, 0, 0, 3, 0, 15, 15, 0,
    0, 3, 3, 0, 15, 0, 0, 15, 9, 0, 0, 9, 0, 11, 11, 0,
};

// mad(0.5, p + q', q'') with q' and q'' read from the same value becomes
// add(±p, ±q) with the output shift lowered by one: 0.5 * (p - q) + q
// becomes (p + q) halved.
bool halveSumToAdd(IrInstruction& instruction, IrContext& ctx) {
    static const uint32_t HALVES[4] = {FLOAT_HALF, FLOAT_HALF, FLOAT_HALF, FLOAT_HALF};
    static const uint32_t TWOS[4] = {FLOAT_TWO, FLOAT_TWO, FLOAT_TWO, FLOAT_TWO};
    if (instruction.isSourceAbsolute(3)) return false;
    const WriteMask mask = instruction.operand(0).selector;
    for (int a = 1; a <= 2; ++a) {
        IrInstruction* sum = instruction.operandDefinition(a);
        if (sum == nullptr) continue;
        const uint32_t op = sum->opcode();
        if (op != OP_ADD_V && op != OP_DUP2 && op != OP_DUP2B) continue;
        if (instruction.isSourceAbsolute(a) || instruction.operandCompanionValue(a) != 0 ||
            !isIdentitySwizzle(instruction.operand(a).selector))
            continue;
        if (sum->hasPreviousValue() || !sum->hasSingleUse(*ctx.program) ||
            sum->isSourceAbsolute(1) || sum->isSourceAbsolute(2) || hasSaturateOrShift(*sum))
            continue;
        if (readComponents(readSwizzle(instruction, a)) !=
            writtenChannels(sum->operand(0).selector))
            continue;
        const int m = 3 - a;
        const bool half = operandMatchesLiteral(instruction, m, mask, HALVES);
        int32_t shift = instruction.outputShift;
        if (half)
            shift -= 1;
        else if (operandMatchesLiteral(instruction, m, mask, TWOS))
            shift += 1;
        if (ctx.target == nullptr || !ctx.target->acceptsShiftCode(shift, &instruction)) continue;

        int n = 0;
        for (int k = 2; k >= 1 && n == 0; --k)
            if (sum->operandDefinition(k) == instruction.operandDefinition(3) &&
                swizzlesAgree(instruction.operand(3).selector, sum->operand(k).selector) &&
                instruction.operandCompanionValue(3) == sum->operandCompanionValue(k))
                n = k;
        if (n == 0) continue;
        const int c = 3 - n;
        // In the two-source duplicate 149 the second source enters negated.
        const bool sharedNegated = sum->isSourceNegated(n) != (op == OP_DUP2 && n == 2);
        const bool otherNegated = sum->isSourceNegated(c) != (op == OP_DUP2 && n == 1);
        const uint32_t key = (instruction.isSourceNegated(m) ? 1u : 0u) |
                             (instruction.isSourceNegated(a) ? 2u : 0u) |
                             (instruction.isSourceNegated(3) ? 4u : 0u) |
                             (sharedNegated ? 8u : 0u) | (otherNegated ? 16u : 0u) |
                             (half ? 0u : 32u);
        const uint8_t entry = HALVE_SUM_ENTRIES[key];
        if ((entry & 1) == 0) continue;

        countTransform(ctx.program, COUNT_HALVED_SUM_TO_ADD);
        const bool swap = (entry & 2) != 0;
        const IrOperand first = sum->operand(swap ? c : n);
        const IrOperand second = sum->operand(swap ? n : c);
        setSourceOperand(instruction, 1, first.definition, first.selector, first.absolute(),
                         (entry & 4) != 0, ctx);
        setSourceOperand(instruction, 2, second.definition, second.selector, second.absolute(),
                         (entry & 8) != 0, ctx);
        relinkSource(instruction, 3, nullptr, ctx);
        instruction.changeOpcode(OP_ADD_V, ctx);
        instruction.outputShift = shift;
        releaseIfUnused(sum, ctx);
        return true;
    }
    return false;
}

// mad(x, 1.0, y) becomes add(x, y) (x negated for -1.0).
bool multiplyAddByOneToAdd(IrInstruction& instruction, IrContext& ctx) {
    static const uint32_t ONES[4] = {FLOAT_ONE, FLOAT_ONE, FLOAT_ONE, FLOAT_ONE};
    static const uint32_t HALVES[4] = {FLOAT_HALF, FLOAT_HALF, FLOAT_HALF, FLOAT_HALF};
    const WriteMask mask = instruction.operand(0).selector;
    if (!operandMatchesLiteral(instruction, 2, mask, ONES)) return false;
    if (instruction.outputShift == 1 && operandMatchesLiteral(instruction, 3, mask, HALVES))
        return false;
    countTransform(ctx.program, COUNT_MULTIPLY_ADD_BY_ONE);
    multiplyAddToAdd(instruction, instruction.isSourceNegated(2), ctx);
    return true;
}

// The single written channel of an instruction, -1 when it writes another
// number of channels.
int32_t singleWrittenChannel(const IrInstruction& instruction) {
    return singleChannelOfMask(instruction.operand(0).selector);
}

// Both sources of a single-channel product read one position, the written
// one, so their used selectors are the components of the product.
bool readsOnlyWrittenChannel(const IrInstruction& instruction, int32_t channel) {
    for (int i = 1; i <= 2; ++i) {
        const Swizzle s = instruction.operand(i).selector;
        if (usedPositionCount(s) != 1 || selectorByte(s, static_cast<uint32_t>(channel)) > 3)
            return false;
    }
    return true;
}

// The shared shape of formDot2Add and formDot3FromDot2Add: the instruction
// and the definition D of its source 3 each mark exactly one reserved byte,
// source 3 has no modifiers, the instruction has no extra sources, and the
// instruction computes one channel from one component of each source and
// reads D's one channel.
IrInstruction* dotAddend(IrInstruction& instruction) {
    IrInstruction* d = instruction.operandDefinition(3);
    if (d == nullptr || !hasSingleReservedChannelByte(instruction) ||
        !hasSingleReservedChannelByte(*d) || instruction.hasSourceModifier(3) ||
        instruction.hasExtraSources() || hasSaturateOrShift(*d))
        return nullptr;
    const int32_t channel = singleWrittenChannel(instruction);
    const int32_t dChannel = singleWrittenChannel(*d);
    if (channel < 0 || dChannel < 0 || !readsOnlyWrittenChannel(instruction, channel) ||
        selectorByte(instruction.operand(3).selector, static_cast<uint32_t>(channel)) !=
            static_cast<uint32_t>(dChannel))
        return nullptr;
    return d;
}

// Matches the instruction's two sources with D's (directly or crosswise);
// on a match counts `counter` and takes the matched swizzles, composing the
// swizzles of duplicated definitions through D's. False (nothing changed)
// without a match.
bool takeMatchedDotSources(IrInstruction& instruction, IrInstruction& d, TransformCounter counter,
                           IrContext& ctx) {
    Swizzle s1 = 0, s2 = 0;
    bool crossed = false;
    if (!matchCommutedOperands(instruction, d, ctx, &s1, &s2, &crossed)) return false;
    countTransform(ctx.program, counter);
    for (int k = 1; k <= 2; ++k) {
        IrInstruction* mine = instruction.operandDefinition(k);
        IrInstruction* theirs = d.operandDefinition(crossed ? 3 - k : k);
        if (mine != nullptr && theirs != nullptr) composeSwizzlesThrough(*mine, *theirs);
    }
    instruction.operand(1).selector = s1;
    instruction.operand(2).selector = s2;
    return true;
}

// mad(a, b, a' * b') with one-component reads becomes dot2add(a, b, 0).
bool formDot2Add(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* d = dotAddend(instruction);
    if (d == nullptr || (d->opcode() != OP_MUL_V && d->opcode() != OP_MUL_S) ||
        !readsOnlyWrittenChannel(*d, singleWrittenChannel(*d)))
        return false;
    if (!takeMatchedDotSources(instruction, *d, COUNT_DOT2_ADD_FORMED, ctx)) return false;
    instruction.changeOpcode(OP_DOT2ADD_V, ctx);
    static const float ZEROS[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    relinkSource(instruction, 3, nullptr, ctx);
    instruction.operand(3).selector = SWIZZLE_IDENTITY;
    instruction.operand(3).setFlags(OPERAND_ABS | OPERAND_NEGATE, false);
    setFloatLiteralOperand(instruction, ctx, 3, ZEROS);
    releaseIfUnused(d, ctx);
    return true;
}

// mad(a, b, dot2add(a', b', 0)) with one-component reads becomes dot3.
bool formDot3FromDot2Add(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* d = dotAddend(instruction);
    if (d == nullptr || d->opcode() != OP_DOT2ADD_V) return false;
    LiteralComponent zero;
    // The two-component dot product reads its addend in z alone.
    if (!operandSingleLiteral(*d, 3, WRITE_MASK_Z, &zero) || zero.kind != LITERAL_FLOAT ||
        !isZeroWord(zero.value))
        return false;
    // Its two products are the x and y positions of its sources.
    for (int k = 1; k <= 2; ++k) {
        const Swizzle s = d->operand(k).selector;
        if (selectorByte(s, 0) > 3 || selectorByte(s, 1) > 3 || selectorByte(s, 2) <= 3 ||
            selectorByte(s, 3) <= 3)
            return false;
    }
    if (!takeMatchedDotSources(instruction, *d, COUNT_DOT3_FROM_DOT2_ADD, ctx)) return false;
    relinkSource(instruction, 3, nullptr, ctx);
    instruction.changeOpcode(OP_DOT3_V, ctx);
    releaseIfUnused(d, ctx);
    return true;
}

uint32_t multiplyAddCombineHook(const OpcodeDescriptor& descriptor, IrInstruction* user,
                                int operandIndex, IrInstruction& instruction, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_COMBINE) || isMarkedNeeded(instruction)) return 0;
    if (!ctx.isConservativeFolding() &&
        operandIndexInRange(descriptor, operandIndex, instruction)) {
        if (sinkMultiplierIntoOutputShift(instruction, ctx))
            return COMBINE_AGAIN | COMBINE_PROGRESS;
        LiteralComponent factor;
        if (!operandSingleLiteral(instruction, 2, instruction.operand(0).selector, &factor))
            balanceMultiplyAddChain(user, operandIndex, instruction, ctx);
        for (int i = 1; i <= 2; ++i) {
            const IrInstruction* d = instruction.operandDefinition(i);
            if (d != nullptr && d->opcode() == OP_MUL_V)
                regroupConstants(*instruction.descriptor, instruction, i, true, false, ctx);
        }
    }
    bool applied = halveSumToAdd(instruction, ctx) || multiplyAddByOneToAdd(instruction, ctx);
    if (!applied && ctx.isOptionEnabled(OPTION_DOT2_ADD))
        applied = formDot2Add(instruction, ctx) || formDot3FromDot2Add(instruction, ctx);
    return applied ? COMBINE_AGAIN : 0;
}

// Integer add and subtract ---------------------------------------------------------------

// Source i of the instruction is an integer subtract 0 - y whose result the
// instruction reads fully, both read without modifiers (a sign-bit modifier
// is no integer negation); answers the subtract.
IrInstruction* integerNegationAt(const IrInstruction& instruction, int i) {
    IrInstruction* s = instruction.operandDefinition(i);
    if (s == nullptr || s->opcode() != OP_ISUB || instruction.hasSourceModifier(i) ||
        s->hasSourceModifier(1) || !sourceIsIntConstant(*s, 1, 0))
        return nullptr;
    return s;
}

// x + (0 - y) becomes x - y; (0 - y) + x becomes x - y with the sources
// swapped.
bool addOfNegationToSubtract(IrInstruction& instruction, IrContext& ctx) {
    int i = 0;
    for (int k = 1; k <= 2 && i == 0; ++k) {
        const IrInstruction* s = instruction.operandDefinition(k);
        if (s != nullptr && s->opcode() == OP_ISUB && sourceIsIntConstant(*s, 1, 0)) i = k;
    }
    if (i == 0 || !definerWritesReadComponents(instruction, i)) return false;
    IrInstruction* negation = integerNegationAt(instruction, i);
    if (negation == nullptr) return false;
    countTransform(ctx.program, COUNT_NEGATION_ADD_TO_SUBTRACT);
    copySourceThrough(instruction, i, *negation, 2, instruction.operand(i).selector, ctx);
    instruction.changeOpcode(OP_ISUB, ctx);
    if (i == 1) swapSourceOperands(instruction, 1, 2, ctx);
    releaseIfUnused(negation, ctx);
    return true;
}

uint32_t integerAddCombineHook(const OpcodeDescriptor& descriptor, IrInstruction* user,
                               int operandIndex, IrInstruction& instruction, IrContext& ctx) {
    if (addOfNegationToSubtract(instruction, ctx)) return COMBINE_AGAIN | COMBINE_PROGRESS;
    if (isChainRoot(user, operandIndex, instruction))
        rebalanceChain(descriptor, user, operandIndex, instruction, ctx);
    return 0;
}

// The subtract that source 2 reads fully (without modifiers), or null.
IrInstruction* subtrahendSubtract(const IrInstruction& instruction) {
    IrInstruction* s = instruction.operandDefinition(2);
    if (s == nullptr || s->opcode() != OP_ISUB || instruction.hasSourceModifier(2) ||
        !definerWritesReadComponents(instruction, 2))
        return nullptr;
    return s;
}

bool subtractsFromZero(const IrInstruction& instruction) {
    return !instruction.hasSourceModifier(1) && sourceIsIntConstant(instruction, 1, 0);
}

// 0 - (0 - y) becomes a move of y.
bool doubleNegationToMove(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* s = subtrahendSubtract(instruction);
    if (s == nullptr || !subtractsFromZero(instruction) || !subtractsFromZero(*s)) return false;
    countTransform(ctx.program, COUNT_DOUBLE_NEGATION_TO_MOVE);
    copySourceThrough(instruction, 1, *s, 2, instruction.operand(2).selector, ctx);
    convertToMove(instruction, 1, false, ctx);
    return true;
}

// x - (0 - y) becomes x + y.
bool subtractNegationToAdd(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* s = subtrahendSubtract(instruction);
    if (s == nullptr || !subtractsFromZero(*s)) return false;
    countTransform(ctx.program, COUNT_SUBTRACT_NEGATION_TO_ADD);
    copySourceThrough(instruction, 2, *s, 2, instruction.operand(2).selector, ctx);
    instruction.changeOpcode(OP_IADD, ctx);
    releaseIfUnused(s, ctx);
    return true;
}

// 0 - (p - q) becomes q - p.
bool negatedSubtractToSwappedSubtract(IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* s = subtrahendSubtract(instruction);
    if (s == nullptr || !subtractsFromZero(instruction)) return false;
    countTransform(ctx.program, COUNT_NEGATED_SUBTRACT_SWAPPED);
    const Swizzle outer = instruction.operand(2).selector;
    copySourceThrough(instruction, 1, *s, 2, outer, ctx);
    copySourceThrough(instruction, 2, *s, 1, outer, ctx);
    releaseIfUnused(s, ctx);
    return true;
}

uint32_t integerSubtractCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                                    IrInstruction& instruction, IrContext& ctx) {
    if (doubleNegationToMove(instruction, ctx) || subtractNegationToAdd(instruction, ctx) ||
        negatedSubtractToSwappedSubtract(instruction, ctx))
        return COMBINE_AGAIN | COMBINE_PROGRESS;
    return 0;
}

// Bitwise and ------------------------------------------------------------------------------

// The 1.0/0.0 compare of each compare kind.
uint32_t floatCompareOfKind(int kind) {
    switch (kind) {
        case COMPARE_EQUAL: return OP_SETE_V;
        case COMPARE_NOT_EQUAL: return OP_SETNE_V;
        case COMPARE_GREATER: return OP_SETGT_V;
        case COMPARE_GREATER_EQUAL: return OP_SETGTE_V;
        default: return 0;
    }
}

// A float that equals only its own bit pattern: neither zero (two
// encodings) nor NaN (never equal).
bool comparesAsItsBits(uint32_t value) { return !isZeroWord(value) && !isNaNWord(value); }

// Source k of the compare is a literal that, in every component the and
// reads of the compare, is a float equal only to its own bits.
bool readsBitExactLiteral(const IrInstruction& andInstruction, const IrInstruction& compare,
                          int k) {
    const IrInstruction* literal = compare.operandDefinition(k);
    if (literal == nullptr || !literal->isLiteralDeclaration()) return false;
    const ChannelFlags channels = readComponents(readSwizzle(andInstruction, 1));
    const Swizzle s = compare.operand(k).selector;
    bool any = false;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(channels, c) == 0) continue;
        uint32_t word = 0;
        if (!readLiteralComponent(literal, selectorByte(s, c), &word) || !comparesAsItsBits(word))
            return false;
        any = true;
    }
    return any;
}

// (integer compare mask) & bits(1.0) becomes the 1.0/0.0 float compare of
// the same kind. A float compare of two words agrees with the integer
// compare only where the words order and equal alike: an equal or not-equal
// compare against a literal that is neither a zero nor a NaN. Greater and
// greater-or-equal compares differ on negative words and NaN patterns
// whatever the other operand, so they stay integer compares.
bool andOfCompareWithOneToFloatCompare(const OpcodeDescriptor&, IrInstruction& instruction,
                                       IrContext& ctx) {
    if (hasSaturateOrShift(instruction) || instruction.hasSourceModifier(2) ||
        !sourceIsIntConstant(instruction, 2, FLOAT_ONE))
        return false;
    IrInstruction* compare = instruction.operandDefinition(1);
    if (compare == nullptr || !compare->descriptor->isIntegerCompare() ||
        opcodeHasProperty(compare->opcode(), PROPERTY_KEEPS_INTEGER_MASK, ctx) ||
        compare->hasSourceModifier(1) || compare->hasSourceModifier(2) ||
        compare->hasPreviousValue())
        return false;
    const int kind = compareKindOf(*compare);
    if (kind != COMPARE_EQUAL && kind != COMPARE_NOT_EQUAL) return false;
    if (!readsBitExactLiteral(instruction, *compare, 1) &&
        !readsBitExactLiteral(instruction, *compare, 2))
        return false;
    countTransform(ctx.program, COUNT_AND_OF_COMPARE_TO_FLOAT_COMPARE);
    const Swizzle outer = instruction.operand(1).selector;
    copySourceThrough(instruction, 1, *compare, 1, outer, ctx);
    copySourceThrough(instruction, 2, *compare, 2, outer, ctx);
    instruction.changeOpcode(floatCompareOfKind(kind), ctx);
    releaseIfUnused(compare, ctx);
    return true;
}

uint32_t andCombineHook(const OpcodeDescriptor& descriptor, IrInstruction* user, int operandIndex,
                        IrInstruction& instruction, IrContext& ctx) {
    if (combinePattern(descriptor, instruction, ctx)) return COMBINE_AGAIN;
    if (isChainRoot(user, operandIndex, instruction))
        rebalanceChain(descriptor, user, operandIndex, instruction, ctx);
    return 0;
}

}  // namespace

void installMultiplyCombineHooks(OpcodeHooks* slots) {
    slots[OP_MUL_V].combineHook = multiplyCombineHook;
    slots[OP_MULADD_V].combineHook = multiplyAddCombineHook;
    slots[OP_IADD].combineHook = integerAddCombineHook;
    slots[OP_ISUB].combineHook = integerSubtractCombineHook;
    slots[OP_AND].combineHook = andCombineHook;
    slots[OP_AND].combinePattern = andOfCompareWithOneToFloatCompare;
}

}  // namespace zel
