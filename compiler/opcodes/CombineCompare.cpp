// Combine rules of the compare, select, min/max, dot-product, exponent and
// if-condition opcodes.
//
// Each hook looks at an instruction together with the instructions that
// define its sources and, when a pattern matches, rewrites it into a cheaper
// form: a select or compare whose outcome is known becomes a move, a clamp to
// [0, 1] becomes the saturate flag, a compare is folded into the predicate
// compare or branch that consumes it, and the idioms of an absolute value, a
// vector length and a power become one instruction. Most rules are gated by
// a compile option; a rule that finds a condition false changes nothing.
//
// Where a rewrite could change a program's result the rule refuses rather
// than guesses: literal values are read only when they are known at compile
// time (not driver constants) and not NaN, source modifiers, output shifts
// and saturate are carried into the new form or stop the rule, integer
// compares never become float compares of the same words, and compare
// rewrites that would flip the outcome for unordered (NaN) operands are not
// made. The idioms that are exact only up to rounding, signed zeros or
// infinities are documented at their rules.
//
// Requires: the linked form (sources point at their definitions; use counts,
// and use lists when the program keeps them). Changes: the instruction, the
// definitions the rule names (released when they lose their last use) and
// the rule's transform counter.
#include <cstdint>
#include <initializer_list>

#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/Block.h"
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

// Instruction flags of the predicate-setting instructions the branch rules
// make: the instruction sets the branch predicate, and a move made only for
// that purpose.
constexpr uint32_t INSTR_SETS_PREDICATE = 0x2000000;
constexpr uint32_t INSTR_PREDICATE_MOVE = 0x10000000;
// An exp2 whose base register was already marked.
constexpr uint32_t INSTR_POWER_MARKED = 0x400000;

constexpr uint32_t ALL_ONES = 0xFFFFFFFF;
constexpr ChannelFlags ALL_CHANNELS = 0x01010101;

// The compare code of an if condition with its two sources swapped.
constexpr uint32_t SWAPPED_COMPARE_CODE[8] = {0, 1, 4, 5, 2, 3, 6, 7};

WriteMask writeMaskOf(const IrInstruction& instruction) { return instruction.operand(0).selector; }

// The channels an instruction produces: its written channels, or all four
// for an instruction without a destination (if conditions).
ChannelFlags producedChannels(const IrInstruction& instruction) {
    return instruction.dstCount == 0 ? ALL_CHANNELS : writtenChannels(writeMaskOf(instruction));
}

Swizzle compose(Swizzle inner, Swizzle outer) {
    return composeSwizzles(InnerSwizzle{inner}, OuterSwizzle{outer});
}

// A swizzle reading component `component` at position `position` only.
Swizzle singlePositionSwizzle(int position, int component) {
    return withSelectorByte(SWIZZLE_NONE, static_cast<uint32_t>(position),
                            static_cast<uint8_t>(component));
}

bool isSelectOpcode(uint32_t opcode) {
    return opcode == OP_CNDE_V || opcode == OP_CNDGTE_V || opcode == OP_CNDGT_V;
}

// Source i reads the four float words (a shared literal declaration), without
// modifiers; the old definition loses its use.
void setFloatLiteral(IrInstruction& instruction, int i, uint32_t word, IrContext& ctx) {
    IrInstruction* old = instruction.operand(i).definition;
    if (old != nullptr && !ctx.program->keepsUseLists()) old->dropUse();
    const float value = floatOfWord(word);
    const float values[4] = {value, value, value, value};
    IrOperand& o = instruction.operand(i);
    o.selector = SWIZZLE_IDENTITY;
    o.setFlags(OPERAND_ABS | OPERAND_NEGATE, false);
    setFloatLiteralOperand(instruction, ctx, i, values);
    if (old != instruction.operand(i).definition) releaseIfUnused(old, ctx);
}

// A copy of a per-user definition (categories 25 and 26) for a new reader
// when the definition already has other readers; any other definition
// itself.
IrInstruction* perUserDefinition(IrInstruction* definition, bool evenWithOneUse, IrContext& ctx) {
    if (definition == nullptr || !isDuplicatedCategory(*definition)) return definition;
    if (!evenWithOneUse && definition->useCount(*ctx.program) <= 1) return definition;
    return duplicatePerUserDefinition(*definition, ctx, ctx.program->keepsUseLists());
}

// `definition` writes every component that source i of `instruction` reads
// for the channels the instruction produces (so that no read falls through
// to a previous value or to nothing).
bool writesComponentsRead(const IrInstruction& instruction, int i, const IrInstruction& definition,
                          IrContext& ctx) {
    const SourceReadQueries queries;
    const ChannelFlags read =
        sourceReadComponents(instruction, i, producedChannels(instruction), queries, ctx);
    const WriteMask written = writeMaskOf(definition);
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(read, c) != 0 && selectorByte(written, c) != MASK_WRITTEN) return false;
    return true;
}

// Literal values --------------------------------------------------------------

// Literal kinds whose word is the value itself; driver constants and loop
// constants get their values only at draw time.
bool isCompileTimeKind(uint32_t kind) {
    return kind == LITERAL_FLOAT || kind == LITERAL_INTEGER || kind == LITERAL_BOOLEAN;
}

// Source i reads a literal declaration whose every component read over
// `mask` is defined with a compile-time value.
bool readsCompileTimeLiteral(const IrInstruction& instruction, int i, WriteMask mask) {
    const IrInstruction* d = instruction.operand(i).definition;
    if (d == nullptr || !d->isLiteralDeclaration()) return false;
    bool any = false;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t c = selectorByte(instruction.operand(i).selector, p);
        if (selectorByte(mask, p) != MASK_WRITTEN || c > 3) continue;
        uint32_t word = 0;
        if (!readLiteralComponent(d, c, &word) ||
            !isCompileTimeKind(d->literalKind(static_cast<int>(c))))
            return false;
        any = true;
    }
    return any;
}

// The one compile-time literal word source i reads over `mask`, with the
// source's abs and negate applied.
bool singleLiteral(const IrInstruction& instruction, int i, WriteMask mask, uint32_t* word) {
    LiteralComponent value{};
    if (!readsCompileTimeLiteral(instruction, i, mask) ||
        !operandSingleLiteral(instruction, i, mask, &value))
        return false;
    *word = value.value;
    return true;
}

// Source i reads the compile-time word `word` in every position of `mask`
// (modifiers not applied).
bool matchesLiteral(const IrInstruction& instruction, int i, WriteMask mask, uint32_t word) {
    const uint32_t values[4] = {word, word, word, word};
    return readsCompileTimeLiteral(instruction, i, mask) &&
           operandMatchesLiteral(instruction, i, mask, values);
}

// Min and max ------------------------------------------------------------------

// max(min(x, 1), 0) and min(max(x, 0), 1) become the saturated move of x.
// Intended difference: for a NaN x the first form gives 1.0 (min answers its
// second operand for NaN) while the saturated move gives 0.0; the rule
// makes the clamp idiom the saturate flag as the hardware does.
bool clampToSaturate(IrInstruction& instruction, IrContext& ctx) {
    const bool isMax = instruction.opcode() == OP_MAX_V;
    const uint32_t innerOpcode = isMax ? OP_MIN_V : OP_MAX_V;
    const uint32_t outerWord = isMax ? FLOAT_ZERO : FLOAT_ONE;
    const uint32_t innerWord = isMax ? FLOAT_ONE : FLOAT_ZERO;
    if (ctx.target == nullptr || !ctx.target->allowsClampToSaturate()) return false;
    if (hasSaturateOrShift(instruction) || instruction.hasSourceModifier(1) ||
        instruction.hasSourceModifier(2))
        return false;
    if (!matchesLiteral(instruction, 2, writeMaskOf(instruction), outerWord)) return false;
    IrInstruction* inner = instruction.operand(1).definition;
    if (inner == nullptr || inner->opcode() != innerOpcode || hasSaturateOrShift(*inner) ||
        inner->hasSourceModifier(1) || inner->hasSourceModifier(2))
        return false;
    if (!matchesLiteral(*inner, 2, writeMaskOf(*inner), innerWord)) return false;
    IrInstruction* value = inner->operand(1).definition;
    if (value == nullptr || instruction.hasPreviousValue() || value->hasPreviousValue())
        return false;
    // The inner clamp must produce every component read (no previous value
    // showing through a partial write).
    if (!writesComponentsRead(instruction, 1, *inner, ctx)) return false;

    countTransform(ctx.program, COUNT_CLAMP_TO_SATURATE);
    const Swizzle swizzle = compose(inner->operand(1).selector, instruction.operand(1).selector);
    setSourceOperand(instruction, 1, value, swizzle, false, false, ctx);
    convertToMove(instruction, 1, false, ctx);
    instruction.saturate = 1;
    releaseIfUnused(inner, ctx);
    return true;
}

// max(x, -x) is |x| and min(x, -x) is -|x|. Intended differences: a zero
// keeps the sign max or min picks (max(-0, +0) is -0.0, |-0| is +0.0), and a
// NaN comes back with its sign cleared (max and min answer the negated
// operand for NaN). Left out when zero signs are kept.
bool minMaxOfNegatedPairToAbs(IrInstruction& instruction, IrContext& ctx) {
    if (ctx.keepsZeroSigns()) return false;
    if (instruction.hasPreviousValue() || hasSaturateOrShift(instruction)) return false;
    if (ctx.target == nullptr || !ctx.target->allowsMinMaxToAbs(instruction)) return false;
    const IrOperand& a = instruction.operand(1);
    const IrOperand& b = instruction.operand(2);
    if (a.definition == nullptr || b.definition == nullptr ||
        !areEquivalentInstructions(a.definition, b.definition))
        return false;
    if (a.absolute() != b.absolute() || a.negated() == b.negated() || a.selector != b.selector)
        return false;
    const bool isMin = instruction.opcode() == OP_MIN_V;
    countTransform(ctx.program, COUNT_MIN_MAX_TO_ABS);
    convertToMove(instruction, 1, false, ctx);
    instruction.operand(1).setFlags(OPERAND_ABS, true);
    instruction.operand(1).setFlags(OPERAND_NEGATE, isMin);
    return true;
}

uint32_t minMaxCombineHook(const OpcodeDescriptor& descriptor, IrInstruction* user,
                           int operandIndex, IrInstruction& instruction, IrContext& ctx) {
    if (isChainRoot(user, operandIndex, instruction))
        rebalanceChain(descriptor, user, operandIndex, instruction, ctx);
    if (ctx.isOptionEnabled(OPTION_CLAMP_TO_SATURATE) && clampToSaturate(instruction, ctx))
        return COMBINE_AGAIN;
    // The absolute-value rule needs a user reading the instruction.
    if (ctx.isOptionEnabled(OPTION_MIN_MAX_TO_ABS) && user != nullptr &&
        user->srcCount >= operandIndex && minMaxOfNegatedPairToAbs(instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

// Dot products -------------------------------------------------------------------

// dot(a, x * s) with s a scalar becomes dot(a, x) * s. Exact up to rounding
// (the scale moves out of the sum). I's abs and negate on the scaled operand
// move onto the multiply's sources and onto a; the scalar keeps its own
// modifiers.
bool dotOfScaledOperand(IrInstruction& instruction, IrContext& ctx) {
    const WriteMask mask = writeMaskOf(instruction);
    const int channel = singleChannelOfMask(mask);
    if (channel < 0) return false;
    for (int c = 1; c <= 2; ++c) {
        const int b = 3 - c;
        IrInstruction* multiply = instruction.operand(c).definition;
        if (multiply == nullptr || multiply->opcode() != OP_MUL_V ||
            !multiply->hasSingleUseNotKept(*ctx.program) || hasSaturateOrShift(*multiply) ||
            multiply->hasPreviousValue())
            continue;
        const bool firstReplicated = isReplicateSwizzle(multiply->operand(1).selector);
        const bool secondReplicated = isReplicateSwizzle(multiply->operand(2).selector);
        if (firstReplicated == secondReplicated) continue;
        const int i = firstReplicated ? 2 : 1;  // the vector factor
        const int s = 3 - i;                    // the scalar factor
        const int kept = replicatedComponent(multiply->operand(s).selector);
        if (kept < 0) continue;
        if (!writesComponentsRead(instruction, c, *multiply, ctx)) continue;

        countTransform(ctx.program, COUNT_DOT_OF_SCALED_OPERAND);
        IrOperand& scaled = instruction.operand(c);
        if (scaled.absolute()) {
            // |x * s| = |x| * |s|.
            for (int k = 1; k <= 2; ++k) {
                multiply->operand(k).setFlags(OPERAND_ABS, true);
                multiply->operand(k).setFlags(OPERAND_NEGATE, false);
            }
            scaled.setFlags(OPERAND_ABS, false);
        }
        if (scaled.negated()) {
            // dot(a, -(x * s)) = dot(-a, x * s).
            IrOperand& other = instruction.operand(b);
            other.setFlags(OPERAND_NEGATE, !other.negated());
            scaled.setFlags(OPERAND_NEGATE, false);
        }
        IrInstruction* scalar = multiply->operand(s).definition;
        const bool scalarAbs = multiply->operand(s).absolute();
        const bool scalarNegate = multiply->operand(s).negated();
        const IrOperand a = instruction.operand(b);

        // The multiply becomes dot(a, x) writing the instruction's channel.
        multiply->operand(i).selector =
            compose(multiply->operand(i).selector, instruction.operand(c).selector);
        setSourceOperand(*multiply, s, a.definition, a.selector, a.absolute(), a.negated(), ctx);
        multiply->changeOpcode(instruction.opcode(), ctx);
        multiply->operand(0).selector = mask;
        if (b != s) swapSourceOperands(*multiply, 1, 2, ctx);
        moveInstructionBefore(*multiply, instruction);

        // The instruction becomes (dot) * s in its channel.
        setSourceOperand(instruction, b, scalar, singlePositionSwizzle(channel, kept), scalarAbs,
                         scalarNegate, ctx);
        IrOperand& dot = instruction.operand(c);
        dot.selector = singlePositionSwizzle(channel, channel);
        dot.setFlags(OPERAND_ABS | OPERAND_NEGATE, false);
        instruction.changeOpcode(OP_MUL_V, ctx);
        return true;
    }
    return false;
}

// Positions x, y and z read components x, y and z.
bool readsXyzInPlace(Swizzle swizzle) {
    return selectorByte(swizzle, 0) == 0 && selectorByte(swizzle, 1) == 1 &&
           selectorByte(swizzle, 2) == 2;
}

// dot(v, v * rsq(dot(v, v))) becomes dot(v, v) * rsq(dot(v, v)). Exact up
// to rounding (the scale moves out of the sum).
bool dotOfNormalizedToLength(IrInstruction& instruction, IrContext& ctx) {
    if (instruction.opcode() != OP_DOT3_V) return false;
    for (int i = 1; i <= 2; ++i)
        if (instruction.hasSourceModifier(i) || !readsXyzInPlace(instruction.operand(i).selector))
            return false;
    for (int i = 1; i <= 2; ++i) {
        IrInstruction* multiply = instruction.operand(i).definition;
        IrInstruction* vector = instruction.operand(3 - i).definition;
        if (multiply == nullptr || vector == nullptr || multiply->opcode() != OP_MUL_V ||
            !hasNoModifiers(*multiply) || multiply->hasPreviousValue())
            continue;
        int k = 0;
        for (int j = 1; j <= 2 && k == 0; ++j)
            if (readsXyzInPlace(multiply->operand(j).selector) &&
                multiply->operand(j).definition != nullptr &&
                areEquivalentInstructions(multiply->operand(j).definition, vector))
                k = j;
        if (k == 0) continue;
        IrInstruction* rsq = multiply->operand(3 - k).definition;
        if (rsq == nullptr || rsq->opcode() != OP_RECIPSQ_CLAMP_S || rsq->hasPreviousValue() ||
            !hasNoModifiers(*rsq))
            continue;
        IrInstruction* length = rsq->operand(1).definition;
        if (length == nullptr || length->opcode() != OP_DOT3_V || !length->hasPlainOperands() ||
            length->hasPreviousValue())
            continue;
        if (!readsXyzInPlace(length->operand(1).selector) ||
            !readsXyzInPlace(length->operand(2).selector) ||
            length->operand(1).definition == nullptr || length->operand(2).definition == nullptr ||
            !areEquivalentInstructions(length->operand(1).definition, vector) ||
            !areEquivalentInstructions(length->operand(2).definition, vector))
            continue;
        // One scalar all the way: the length in one channel, the reciprocal
        // square root of that channel in one channel, read by the multiply in
        // every position the dot product reads.
        const int lengthChannel = singleChannelOfMask(writeMaskOf(*length));
        const int rsqChannel = singleChannelOfMask(writeMaskOf(*rsq));
        if (lengthChannel < 0 || rsqChannel < 0 ||
            selectorByte(rsq->operand(1).selector, static_cast<uint32_t>(rsqChannel)) !=
                lengthChannel)
            continue;
        bool scalarEverywhere = true;
        for (uint32_t p = 0; p < 3; ++p)
            if (selectorByte(multiply->operand(3 - k).selector, p) != rsqChannel ||
                selectorByte(writeMaskOf(*multiply), p) != MASK_WRITTEN)
                scalarEverywhere = false;
        if (!scalarEverywhere) continue;

        countTransform(ctx.program, COUNT_DOT_OF_NORMALIZED_TO_LENGTH);
        setSourceOperand(instruction, 1, length, REPLICATE_SWIZZLES[lengthChannel], false, false,
                         ctx);
        setSourceOperand(instruction, 2, rsq, REPLICATE_SWIZZLES[rsqChannel], false, false, ctx);
        instruction.changeOpcode(OP_MUL_V, ctx);
        clearUnwrittenSourcePositions(instruction);
        releaseIfUnused(multiply, ctx);
        releaseIfUnused(vector, ctx);
        return true;
    }
    return false;
}

uint32_t dot3CombineHook(const OpcodeDescriptor&, IrInstruction*, int, IrInstruction& instruction,
                         IrContext& ctx) {
    if (isMarkedNeeded(instruction)) return 0;
    bool applied = false;
    if (ctx.isOptionEnabled(OPTION_DOT_OF_SCALED_OPERAND))
        applied = dotOfScaledOperand(instruction, ctx);
    if (ctx.isOptionEnabled(OPTION_DOT_OF_NORMALIZED) && dotOfNormalizedToLength(instruction, ctx))
        applied = true;
    return applied ? COMBINE_AGAIN : 0;
}

uint32_t dot4CombineHook(const OpcodeDescriptor&, IrInstruction*, int, IrInstruction& instruction,
                         IrContext& ctx) {
    if (isMarkedNeeded(instruction)) return 0;
    if (ctx.isOptionEnabled(OPTION_DOT_OF_SCALED_OPERAND) && dotOfScaledOperand(instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

// Predicate compares -----------------------------------------------------------

// (p + q) compared with +0.0 becomes p compared with -q. The sign of a
// rounded sum is the sign of the exact sum, so the rewrite is exact except
// for two infinities of opposite sign (their sum is NaN): then "greater or
// equal", "not equal" and "equal" answer as for equal operands. The compares
// are kills: on a target whose kills test one source against 0.0 the
// rewrite is not made (the second source would be dropped, and taking the
// difference back costs the add the rewrite saved).
bool compareOfSumWithZero(IrInstruction& instruction, IrContext& ctx) {
    if (ctx.target != nullptr && !ctx.target->killsCompareTwoSources()) return false;
    const WriteMask mask = writeMaskOf(instruction);
    for (int a = 1; a <= 2; ++a) {
        const int b = 3 - a;
        IrInstruction* sum = instruction.operand(a).definition;
        if (sum == nullptr || sum->opcode() != OP_ADD_V || instruction.isSourceAbsolute(a))
            continue;
        uint32_t zero = 0;
        if (!singleLiteral(instruction, b, mask, &zero) || zero != FLOAT_ZERO) continue;
        // A saturated or shifted sum is not compared as the plain sum.
        if (hasSaturateOrShift(*sum) || !writesComponentsRead(instruction, a, *sum, ctx)) continue;

        countTransform(ctx.program, COUNT_COMPARE_OF_SUM_WITH_ZERO);
        const Swizzle outer = instruction.operand(a).selector;
        const bool negated = instruction.isSourceNegated(a);
        const IrOperand p = sum->operand(1);
        const IrOperand q = sum->operand(2);
        IrInstruction* literal = instruction.operand(b).definition;
        const bool negateSecond = (a == 1 && !negated) || (a == 2 && negated);
        setSourceOperand(instruction, 1, p.definition, compose(p.selector, outer), p.absolute(),
                         negateSecond ? p.negated() : !p.negated(), ctx);
        setSourceOperand(instruction, 2, q.definition, compose(q.selector, outer), q.absolute(),
                         negateSecond ? !q.negated() : q.negated(), ctx);
        releaseIfUnused(sum, ctx);
        releaseIfUnused(literal, ctx);
        return true;
    }
    return false;
}

uint32_t predicateCompareCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                                     IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_PREDICATE_COMPARES) && compareOfSumWithZero(instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

// Selects --------------------------------------------------------------------------

// The select's condition is a known literal in every written channel and
// all of them choose the same alternative: the select becomes a move of it.
bool selectOnConstantCondition(IrInstruction& instruction, IrContext& ctx) {
    // Only a select whose compare is known can be decided (265 has none).
    const int kind = compareKindOf(instruction);
    if (kind < COMPARE_EQUAL || kind > COMPARE_LESS_EQUAL) return false;
    const IrInstruction* condition = instruction.operand(1).definition;
    if (condition == nullptr) return false;
    const WriteMask mask = writeMaskOf(instruction);
    int chosen = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) != MASK_WRITTEN) continue;
        uint32_t component = selectorByte(instruction.operand(1).selector, c);
        if (component > 3) return false;
        const IrInstruction* d = condition;
        bool mixAbs = false;
        bool mixNegate = false;
        if (d->category() == 24) {
            // Through a mix to the source that supplies the component, with
            // that source's modifiers.
            const int j = d->firstSourceReading(static_cast<int>(component));
            if (j < 1) return false;
            const IrOperand& o = d->operand(j);
            component = selectorByte(o.selector, component);
            mixAbs = o.absolute();
            mixNegate = o.negated();
            d = o.definition;
            if (d == nullptr || component > 3) return false;
        }
        uint32_t value = 0;
        if (!readLiteralComponent(d, component, &value) ||
            !isCompileTimeKind(d->literalKind(static_cast<int>(component))) || isNaNWord(value))
            return false;
        if (mixAbs) value &= ~SIGN_BIT;
        if (mixNegate) value ^= SIGN_BIT;
        value = applyNegateModifier(instruction, 1, applyAbsModifier(instruction, 1, value));
        const int alternative = evaluateCompareKind(kind, value, FLOAT_ZERO) ? 2 : 3;
        if (chosen != 0 && chosen != alternative) return false;
        chosen = alternative;
    }
    if (chosen == 0) return false;
    countTransform(ctx.program, COUNT_SELECT_ON_CONSTANT_CONDITION);
    convertToMove(instruction, chosen, false, ctx);
    return true;
}

// 35 and 37 become 36. x == 0 is -|x| >= 0 exactly. x > 0 ? a : b is
// -x >= 0 ? b : a for every x but NaN, which now selects a (intended: the
// one select form the later rules work on).
bool normaliseSelect(IrInstruction& instruction, IrContext& ctx) {
    IrOperand& condition = instruction.operand(1);
    if (instruction.opcode() == OP_CNDE_V) {
        instruction.changeOpcode(OP_CNDGTE_V, ctx);
        condition.setFlags(OPERAND_ABS | OPERAND_NEGATE, true);
    } else if (instruction.opcode() == OP_CNDGT_V) {
        instruction.changeOpcode(OP_CNDGTE_V, ctx);
        condition.setFlags(OPERAND_NEGATE, !condition.negated());
        swapSourceOperands(instruction, 2, 3, ctx);
    } else {
        return false;
    }
    countTransform(ctx.program, COUNT_SELECT_NORMALISED);
    return true;
}

// x >= 0 ? x : -x is |x|, x >= 0 ? -x : x is -|x| (and the same with the
// condition negated). Sources with abs bits are refused: |x| >= 0 ? x : -x
// is x, not |x|. Intended differences: a negative zero condition picks -0.0
// or +0.0 where |x| is +0.0, and a NaN comes back with the sign the select
// picked. Left out when zero signs are kept.
bool selectOfNegatedPairToAbs(IrInstruction& instruction, IrContext& ctx) {
    if (ctx.keepsZeroSigns()) return false;
    const IrOperand& condition = instruction.operand(1);
    const IrOperand& whenTrue = instruction.operand(2);
    const IrOperand& whenFalse = instruction.operand(3);
    if (condition.definition == nullptr || whenTrue.definition == nullptr ||
        whenFalse.definition == nullptr)
        return false;
    if (!areEquivalentInstructions(condition.definition, whenTrue.definition) ||
        !areEquivalentInstructions(condition.definition, whenFalse.definition))
        return false;
    if (whenTrue.negated() == whenFalse.negated()) return false;
    if (condition.selector != whenTrue.selector || condition.selector != whenFalse.selector)
        return false;
    if (condition.absolute() || whenTrue.absolute() || whenFalse.absolute()) return false;
    const bool negate = condition.negated() != whenTrue.negated();
    countTransform(ctx.program, COUNT_SELECT_OF_NEGATED_PAIR_TO_ABS);
    convertToMove(instruction, 1, false, ctx);
    instruction.operand(1).setFlags(OPERAND_ABS, true);
    instruction.operand(1).setFlags(OPERAND_NEGATE, negate);
    return true;
}

// The counters of the select rewrites that may repeat stay below the
// session's bound.
bool selectRewritesBelowLimit(IrContext& ctx) {
    const int64_t sum =
        static_cast<int64_t>(ctx.program->transformCounters[COUNT_SELECT_OF_LITERALS_TO_MOVE]) +
        ctx.program->transformCounters[COUNT_BRANCH_ON_SELECT];
    return sum < ctx.limit(LIMIT_SELECT_REWRITES);
}

// (-y + 0.5) >= 0 ? a : b becomes the select on y against one half
// (opcode 152) with the alternatives swapped.
bool selectOnHalfOffset(IrInstruction& instruction, IrContext& ctx) {
    if (!ctx.program->isLinked() || !selectRewritesBelowLimit(ctx)) return false;
    const IrOperand& condition = instruction.operand(1);
    if (condition.absolute()) return false;
    IrInstruction* sum = condition.definition;
    if (sum == nullptr || sum->opcode() != OP_ADD_V || sum->hasPreviousValue() ||
        hasSaturateOrShift(*sum))
        return false;
    IrInstruction* value = sum->operand(1).definition;
    if (value == nullptr) return false;
    if (!RegisterTypeTable::isGeneralOrFloatConstant(value->operand(0).kind) &&
        !isDuplicatedCategory(*value))
        return false;
    if (sum->isSourceAbsolute(1)) return false;
    if (condition.negated() != sum->isSourceNegated(2) ||
        condition.negated() == sum->isSourceNegated(1))
        return false;
    if (!matchesLiteral(*sum, 2, writeMaskOf(*sum), FLOAT_HALF)) return false;
    if (!writesComponentsRead(instruction, 1, *sum, ctx)) return false;

    IrInstruction* reader = perUserDefinition(value, false, ctx);
    const Swizzle swizzle = compose(sum->operand(1).selector, condition.selector);
    setSourceOperand(instruction, 1, reader, swizzle, false, false, ctx);
    instruction.changeOpcode(OP_152, ctx);
    swapSourceOperands(instruction, 2, 3, ctx);
    releaseIfUnused(sum, ctx);
    return true;
}

// A select on a select of two literals: when the literals decide the outer
// select on their own it becomes a move; otherwise it selects on the inner
// condition directly.
bool selectOfLiteralsToMove(IrInstruction& instruction, IrContext& ctx) {
    if (!selectRewritesBelowLimit(ctx)) return false;
    IrInstruction* inner = instruction.operand(1).definition;
    if (inner == nullptr || inner->opcode() != OP_CNDGTE_V) return false;
    if (!writesComponentsRead(instruction, 1, *inner, ctx)) return false;
    uint32_t a = 0;
    uint32_t b = 0;
    if (!singleLiteral(*inner, 2, writeMaskOf(*inner), &a) ||
        !singleLiteral(*inner, 3, writeMaskOf(*inner), &b) || isNaNWord(a) || isNaNWord(b))
        return false;

    countTransform(ctx.program, COUNT_SELECT_OF_LITERALS_TO_MOVE);
    const auto asRead = [&](uint32_t v) {
        v = applySaturate(*inner, applyOutputShift(*inner, v));
        return applyNegateModifier(instruction, 1, applyAbsModifier(instruction, 1, v));
    };
    const bool aNonNegative = evaluateCompareKind(COMPARE_GREATER_EQUAL, asRead(a), FLOAT_ZERO);
    const bool bNonNegative = evaluateCompareKind(COMPARE_GREATER_EQUAL, asRead(b), FLOAT_ZERO);
    if (aNonNegative && bNonNegative) {
        convertToMove(instruction, 2, false, ctx);
        return true;
    }
    if (!aNonNegative && !bNonNegative) {
        convertToMove(instruction, 3, false, ctx);
        return true;
    }
    const IrOperand condition = inner->operand(1);
    IrInstruction* reader = perUserDefinition(condition.definition, true, ctx);
    setSourceOperand(instruction, 1, reader,
                     compose(condition.selector, instruction.operand(1).selector),
                     condition.absolute(), condition.negated(), ctx);
    if (!(aNonNegative && !bNonNegative)) swapSourceOperands(instruction, 2, 3, ctx);
    releaseIfUnused(inner, ctx);
    return true;
}

uint32_t selectCombineHook(const OpcodeDescriptor&, IrInstruction*, int, IrInstruction& instruction,
                           IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_SELECT_ON_CONSTANT) &&
        selectOnConstantCondition(instruction, ctx))
        return COMBINE_AGAIN;
    if (ctx.isOptionEnabled(OPTION_SELECT_ON_HALF_OFFSET) ||
        ctx.isOptionEnabled(OPTION_SELECT_OF_LITERALS))
        return normaliseSelect(instruction, ctx) ? COMBINE_AGAIN : 0;
    return 0;
}

uint32_t selectGeCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                             IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_SELECT_ON_CONSTANT) &&
        selectOnConstantCondition(instruction, ctx))
        return COMBINE_AGAIN;
    if (ctx.isOptionEnabled(OPTION_SELECT_OF_NEGATED_PAIR) &&
        selectOfNegatedPairToAbs(instruction, ctx))
        return COMBINE_AGAIN;
    if (ctx.isOptionEnabled(OPTION_SELECT_ON_HALF_OFFSET) && selectOnHalfOffset(instruction, ctx))
        return COMBINE_AGAIN;
    if (ctx.isOptionEnabled(OPTION_SELECT_OF_LITERALS)) {
        while (instruction.opcode() == OP_CNDGTE_V && selectOfLiteralsToMove(instruction, ctx)) {}
        if (instruction.opcode() != OP_CNDGTE_V) return COMBINE_AGAIN;
    }
    return 0;
}

uint32_t selectOnlyConstantCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                                       IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_SELECT_ON_CONSTANT) &&
        selectOnConstantCondition(instruction, ctx))
        return COMBINE_AGAIN;
    return COMBINE_UNCHANGED;
}

// Compares to selects ------------------------------------------------------------

// The 1.0/0.0 compare becomes a select on the difference of its operands:
// a == b is -|a - b| >= 0, a >= b is a - b >= 0, a != b is the equal form
// with the alternatives swapped. The difference of two finite floats is
// zero exactly when they are equal, so these are exact except for two equal
// infinities (their difference is NaN; intended: the rule trades that case
// for a select). a > b is not made: no select on a - b or b - a answers 0.0
// for unordered operands. The integer compares (89-92) are not made either:
// a float difference of integer words does not order them and their result
// is a mask, not 1.0.
bool compareToSelect(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    if (opcode != OP_SETE_V && opcode != OP_SETGTE_V && opcode != OP_SETNE_V) return false;
    countTransform(ctx.program, COUNT_COMPARE_TO_SELECT);
    IrInstruction* difference = IrInstruction::create(OP_ADD_V, ctx);
    difference->operand(0).kind = instruction.operand(0).kind;
    difference->operand(0).number = difference->id;
    difference->operand(0).selector = writeMaskOf(instruction);
    for (int i = 1; i <= 2; ++i) {
        const IrOperand& o = instruction.operand(i);
        setSourceOperand(*difference, i, o.definition, o.selector, o.absolute(),
                         i == 2 ? !o.negated() : o.negated(), ctx);
    }
    instruction.owner->insertInstructionBefore(&instruction, difference);

    const bool onEquality = opcode != OP_SETGTE_V;
    const bool trueFirst = opcode != OP_SETNE_V;
    instruction.changeOpcode(OP_CNDGTE_V, ctx);
    setSourceOperand(instruction, 1, difference,
                     restrictSwizzle(SWIZZLE_IDENTITY, writtenChannels(writeMaskOf(instruction))),
                     onEquality, onEquality, ctx);
    setFloatLiteral(instruction, 2, trueFirst ? FLOAT_ONE : FLOAT_ZERO, ctx);
    setFloatLiteral(instruction, 3, trueFirst ? FLOAT_ZERO : FLOAT_ONE, ctx);
    clearUnwrittenSourcePositions(instruction);
    return true;
}

uint32_t floatCompareCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                                 IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_COMPARE_TO_SELECT) && compareToSelect(instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

// Exponent -------------------------------------------------------------------------

// A logarithm instruction the power rules may look through.
bool isUsableLogarithm(const IrInstruction& instruction, IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    if (opcode != OP_LOG_CLAMP_S && !(opcode == OP_LOG_IEEE_S && !ctx.isConservativeFolding()))
        return false;
    return !instruction.isSourceNegated(1) && instruction.saturate == 0;
}

// Starting at `candidate` and following previous-value operands through
// logarithms, the logarithm that writes exactly `channel`. A logarithm
// that writes the channel together with others ends the search: the value
// looked for is its result, which the rules do not take apart.
IrInstruction* findLogarithmForChannel(IrInstruction* candidate, int channel, IrContext& ctx) {
    for (IrInstruction* n = candidate; n != nullptr;) {
        if (!isUsableLogarithm(*n, ctx)) return nullptr;
        const WriteMask mask = writeMaskOf(*n);
        if (mask == SINGLE_CHANNEL_MASKS[channel]) return n;
        if (selectorByte(mask, static_cast<uint32_t>(channel)) != MASK_SKIPPED) return nullptr;
        if (!n->hasPreviousValue()) return nullptr;
        n = n->operand(n->srcCount).definition;
    }
    return nullptr;
}

struct PowerOfLogarithm {
    IrInstruction* logarithm = nullptr;
    float factor = 1.0f;
};

// exp2(f * log2(x)) with f * 2^shifts one of 0, 1, 2, 4 (and 1/2 when the
// target has a square root).
bool analysePowerOfLogarithm(const IrInstruction& instruction, PowerOfLogarithm* result,
                             IrContext& ctx) {
    const int channel = singleChannelOfMask(writeMaskOf(instruction));
    if (channel < 0 || instruction.hasSourceModifier(1)) return false;
    IrInstruction* y = instruction.operand(1).definition;
    if (y == nullptr || y->saturate != 0) return false;
    const bool yIsLogarithm = y->opcode() == OP_LOG_CLAMP_S || y->opcode() == OP_LOG_IEEE_S;
    if (!yIsLogarithm)
        for (int i = 1; i <= y->srcCount; ++i)
            if (y->hasSourceModifier(i)) return false;
    int looked = selectorByte(instruction.operand(1).selector, static_cast<uint32_t>(channel));
    if (looked > 3 || selectorByte(writeMaskOf(*y), static_cast<uint32_t>(looked)) != MASK_WRITTEN)
        return false;

    float factor = 1.0f;
    int shift = 0;
    IrInstruction* candidate = y;
    if (y->category() == 21) {
        // The move's own swizzle picks the component of its source.
        candidate = y->operand(1).definition;
        shift = y->outputShift;
        looked = selectorByte(y->operand(1).selector, static_cast<uint32_t>(looked));
    } else if (y->opcode() == OP_MUL_V) {
        uint32_t word = 0;
        int literal = 0;
        for (int k = 1; k <= 2 && literal == 0; ++k)
            if (singleLiteral(*y, k, writeMaskOf(*y), &word)) literal = k;
        if (literal == 0 || isNaNWord(word)) return false;
        factor = floatOfWord(word);
        candidate = y->operand(3 - literal).definition;
        shift = y->outputShift;
        looked = selectorByte(y->operand(3 - literal).selector, static_cast<uint32_t>(looked));
    } else if ((y->opcode() == OP_ADD_V || y->opcode() == OP_DUP2B) &&
               y->operand(1).definition == y->operand(2).definition &&
               y->operand(1).selector == y->operand(2).selector) {
        factor = 2.0f;
        candidate = y->operand(1).definition;
        shift = y->outputShift;
        looked = selectorByte(y->operand(1).selector, static_cast<uint32_t>(looked));
    }
    if (candidate == nullptr || looked > 3) return false;

    IrInstruction* logarithm = findLogarithmForChannel(candidate, looked, ctx);
    if (logarithm == nullptr || logarithm->operand(1).definition == nullptr) return false;
    shift += logarithm->outputShift;
    if (shift >= 32 || shift <= -32) {
        factor = 0.0f;
    } else if (shift >= 0) {
        factor *= static_cast<float>(1u << shift);
    } else {
        factor /= static_cast<float>(1u << -shift);
    }
    const bool squareRoot =
        factor == 0.5f && ctx.target != nullptr && ctx.target->supportsOpcode(OP_SQRT_IEEE);
    if (factor != 0.0f && factor != 1.0f && factor != 2.0f && factor != 4.0f && !squareRoot)
        return false;
    result->logarithm = logarithm;
    result->factor = factor;
    return true;
}

// exp2(f * log2(x)) becomes 1, x, x * x, (x * x) * (x * x) or sqrt(x).
// Exact up to the rounding of the exp2 and log2 pair it removes; for x that
// has no logarithm (zero, negative) the rewrite gives a value where the
// original gave none.
bool powerOfLogarithm(IrInstruction& instruction, IrContext& ctx) {
    PowerOfLogarithm power;
    if (!analysePowerOfLogarithm(instruction, &power, ctx)) return false;
    const int channel = singleChannelOfMask(writeMaskOf(instruction));
    const IrOperand& logSource = power.logarithm->operand(1);
    // The logarithm writes the one channel looked for; b is what it reads
    // of x there.
    const int looked = singleChannelOfMask(writeMaskOf(*power.logarithm));
    const int b = selectorByte(logSource.selector, static_cast<uint32_t>(looked));
    if (b > 3) return false;
    IrInstruction* x = logSource.definition;
    const bool xAbs = logSource.absolute();

    countTransform(ctx.program, COUNT_POWER_OF_LOGARITHM);
    IrInstruction* old = instruction.operand(1).definition;
    const Swizzle xSwizzle = singlePositionSwizzle(channel, b);
    if (power.factor == 0.0f) {
        setFloatLiteral(instruction, 1, FLOAT_ONE, ctx);
        instruction.changeOpcode(OP_MOV, ctx);
        clearUnwrittenSourcePositions(instruction);
    } else if (power.factor == 1.0f) {
        setSourceOperand(instruction, 1, perUserDefinition(x, false, ctx), xSwizzle, xAbs, false,
                         ctx);
        instruction.changeOpcode(OP_MOV, ctx);
    } else if (power.factor == 2.0f) {
        IrInstruction* reader = perUserDefinition(x, false, ctx);
        setSourceOperand(instruction, 1, reader, xSwizzle, xAbs, false, ctx);
        instruction.changeOpcode(OP_MUL_V, ctx);
        setSourceOperand(instruction, 2, reader, xSwizzle, xAbs, false, ctx);
    } else if (power.factor == 4.0f) {
        // The square is a new instruction in front: a copy of the exp2 would
        // also copy its saturate and output shift into the inner square.
        IrInstruction* square = IrInstruction::create(OP_MUL_V, ctx);
        square->operand(0).kind = REGTYPE_R;
        square->operand(0).number = square->id;
        square->operand(0).selector = SINGLE_CHANNEL_MASKS[b];
        IrInstruction* reader = perUserDefinition(x, false, ctx);
        const Swizzle inPlace = singlePositionSwizzle(b, b);
        setSourceOperand(*square, 1, reader, inPlace, xAbs, false, ctx);
        setSourceOperand(*square, 2, reader, inPlace, xAbs, false, ctx);
        instruction.owner->insertInstructionBefore(&instruction, square);
        setSourceOperand(instruction, 1, square, xSwizzle, false, false, ctx);
        instruction.changeOpcode(OP_MUL_V, ctx);
        setSourceOperand(instruction, 2, square, xSwizzle, false, false, ctx);
    } else {
        setSourceOperand(instruction, 1, perUserDefinition(x, false, ctx), xSwizzle, xAbs, false,
                         ctx);
        instruction.changeOpcode(OP_SQRT_IEEE, ctx);
    }
    releaseIfUnused(old, ctx);
    return true;
}

// exp2(k * log2(x)) with k a constant the driver supplies: the multiply, the
// constant's declaration and component, and x.
struct UniformPower {
    const IrInstruction* constant = nullptr;
    int component = -1;
    const IrInstruction* base = nullptr;
};

bool matchUniformPower(const IrInstruction& instruction, UniformPower* result, IrContext& ctx) {
    const int channel = singleChannelOfMask(writeMaskOf(instruction));
    if (channel < 0 || instruction.hasSourceModifier(1)) return false;
    const IrInstruction* multiply = instruction.operand(1).definition;
    if (multiply == nullptr || multiply->opcode() != OP_MUL_V || !hasNoModifiers(*multiply))
        return false;
    const int looked =
        selectorByte(instruction.operand(1).selector, static_cast<uint32_t>(channel));
    if (looked > 3) return false;
    for (int k = 1; k <= 2; ++k) {
        const IrOperand& constant = multiply->operand(k);
        const IrOperand& factor = multiply->operand(3 - k);
        if (constant.definition == nullptr || !constant.definition->isLiteralDeclaration())
            continue;
        const int component = selectorByte(constant.selector, static_cast<uint32_t>(looked));
        if (component > 3) continue;
        // A constant register whose value the driver supplies.
        if (constant.definition->isLiteralComponentDefined(component) &&
            constant.definition->literalKind(component) != LITERAL_DRIVER_CONSTANT)
            continue;
        const int logChannel = selectorByte(factor.selector, static_cast<uint32_t>(looked));
        if (factor.definition == nullptr || logChannel > 3) continue;
        const IrInstruction* logarithm =
            findLogarithmForChannel(factor.definition, logChannel, ctx);
        if (logarithm == nullptr || logarithm->operand(1).definition == nullptr) continue;
        result->constant = constant.definition;
        result->component = component;
        result->base = logarithm->operand(1).definition;
        return true;
    }
    return false;
}

// Two channels computing pow of the same base by the same driver-supplied
// exponent: the base register is marked in the shader information.
bool markPowerRegister(IrInstruction& instruction, IrContext& ctx) {
    if (!instruction.hasPreviousValue() || (instruction.flags[0] & INSTR_POWER_MARKED) != 0)
        return false;
    IrInstruction* partner = instruction.operand(instruction.srcCount).definition;
    if (partner == nullptr || partner->opcode() != OP_EXP_IEEE_S ||
        !partner->hasSingleUseNotKept(*ctx.program) || partner->saturate != instruction.saturate ||
        partner->outputShift != instruction.outputShift)
        return false;
    UniformPower mine;
    UniformPower theirs;
    if (!matchUniformPower(instruction, &mine, ctx) || !matchUniformPower(*partner, &theirs, ctx))
        return false;
    if (!areEquivalentInstructions(mine.base, theirs.base) ||
        !areEquivalentInstructions(mine.constant, theirs.constant) ||
        mine.component != theirs.component)
        return false;
    countTransform(ctx.program, COUNT_POWER_REGISTER_MARKED);
    // Marked once: a later combine pass over the same exp2 finds the flag.
    instruction.flags[0] |= INSTR_POWER_MARKED;
    if (ctx.markSpecialRegister != nullptr)
        ctx.markSpecialRegister(ctx.host, ctx.program->shaderKind == SHADER_KIND_VERTEX,
                                mine.base->operand(0).number);
    return true;
}

uint32_t exponentCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                             IrInstruction& instruction, IrContext& ctx) {
    if (isMarkedNeeded(instruction) || !ctx.isOptionEnabled(OPTION_POWER_OF_LOGARITHM)) return 0;
    if (powerOfLogarithm(instruction, ctx)) return COMBINE_AGAIN;
    markPowerRegister(instruction, ctx);
    return 0;
}

// If conditions -------------------------------------------------------------------

// A single compile-time literal, not NaN, read by source i of an if
// condition (every position its swizzle uses).
bool conditionLiteral(const IrInstruction& condition, int i, uint32_t* word) {
    return singleLiteral(condition, i, WRITE_MASK_ALL, word) && !isNaNWord(*word);
}

void swapConditionSources(IrInstruction& condition, IrContext& ctx) {
    swapSourceOperands(condition, 1, 2, ctx);
    condition.perChannel[0] = SWAPPED_COMPARE_CODE[condition.perChannel[0] & 7];
}

// The branch compares a select of two literals with a literal: it compares
// the select's condition with 0 instead, or becomes constant. The select is
// read in its "c >= 0 ? o : t" form (35 as -|c|, 37 as -c with o and t
// exchanged). The new compare answers false for a NaN condition, so the
// rule is not made where the original select's NaN choice (its source 3)
// takes the branch.
bool branchOnSelect(IrInstruction& condition, IrContext& ctx) {
    uint32_t u = 0;
    if (!conditionLiteral(condition, 2, &u) && conditionLiteral(condition, 1, &u))
        swapConditionSources(condition, ctx);
    const uint32_t code = condition.perChannel[0];
    if (code > 5 || !conditionLiteral(condition, 2, &u)) return false;
    IrInstruction* select = condition.operand(1).definition;
    if (select == nullptr || !isSelectOpcode(select->opcode())) return false;
    if (!writesComponentsRead(condition, 1, *select, ctx)) return false;
    uint32_t second = 0;
    uint32_t third = 0;
    if (!singleLiteral(*select, 2, writeMaskOf(*select), &second) ||
        !singleLiteral(*select, 3, writeMaskOf(*select), &third) || isNaNWord(second) ||
        isNaNWord(third))
        return false;

    const auto asRead = [&](uint32_t v) {
        v = applySaturate(*select, applyOutputShift(*select, v));
        return applyNegateModifier(condition, 1, applyAbsModifier(condition, 1, v));
    };
    const IrOperand selectCondition = select->operand(1);
    bool conditionAbs = selectCondition.absolute();
    bool conditionNegate = selectCondition.negated();
    uint32_t o = asRead(second);
    uint32_t t = asRead(third);
    const bool nanTakesBranch = evaluateCompareKind(static_cast<int>(code), t, u);
    if (select->opcode() == OP_CNDE_V) {
        conditionAbs = true;
        conditionNegate = true;
    } else if (select->opcode() == OP_CNDGT_V) {
        conditionNegate = !conditionNegate;
        const uint32_t swapped = o;
        o = t;
        t = swapped;
    }
    const bool resultO = evaluateCompareKind(static_cast<int>(code), o, u);
    const bool resultT = evaluateCompareKind(static_cast<int>(code), t, u);
    if (resultO != resultT && nanTakesBranch) return false;

    countTransform(ctx.program, COUNT_BRANCH_ON_SELECT);
    if (resultO == resultT) {
        setFloatLiteral(condition, 1, o, ctx);
    } else {
        IrInstruction* reader = perUserDefinition(selectCondition.definition, false, ctx);
        setSourceOperand(condition, 1, reader,
                         compose(selectCondition.selector, condition.operand(1).selector),
                         conditionAbs, conditionNegate, ctx);
        condition.perChannel[0] = resultO ? COMPARE_GREATER_EQUAL : COMPARE_LESS;
        if (!isZeroWord(u)) setFloatLiteral(condition, 2, FLOAT_ZERO, ctx);
    }
    releaseIfUnused(select, ctx);
    return true;
}

// The code of a predicate compare with 0 after the value is negated when
// the predicate cannot test the code itself: x <= 0 is -x >= 0 and x > 0 is
// -x < 0.
uint32_t predicateCode(uint32_t code) {
    if (code == COMPARE_LESS_EQUAL) return COMPARE_GREATER_EQUAL;
    if (code == COMPARE_GREATER) return COMPARE_LESS;
    return code;
}

// The first predecessor of the condition's block, where the predicate is
// set.
Block* predicateBlock(const IrInstruction& condition) {
    const Block* block = condition.owner;
    if (block == nullptr || block->predecessorCount() == 0) return nullptr;
    return block->predecessor(0);
}

// A source the predicate block can read: defined outside the condition's
// own block, or a per-user definition that moves along.
bool readableFromPredicateBlock(const IrInstruction& condition, int i) {
    const IrInstruction* d = condition.operand(i).definition;
    if (d == nullptr || d->owner != condition.owner) return true;
    return isDuplicatedCategory(*d);
}

void movePerUserSourceInto(IrInstruction& instruction, int i, Block& block) {
    IrInstruction* d = instruction.operand(i).definition;
    if (!isDuplicatedCategory(d)) return;
    d->unlink();
    block.insertInstructionBefore(&instruction, d);
}

// D's result negated in place: a sign flip of the sources that carry it.
bool negateInPlace(IrInstruction& d) {
    const uint32_t opcode = d.opcode();
    const auto flip = [&](int i) {
        d.operand(i).setFlags(OPERAND_NEGATE, !d.operand(i).negated());
    };
    if (opcode == OP_ADD_V) {
        flip(1);
        flip(2);
    } else if (opcode == OP_MULADD_V || opcode == OP_DOT2ADD_V) {
        flip(1);
        flip(3);
    } else if (opcode == OP_MUL_V || opcode == OP_DOT3_V || opcode == OP_DOT4_V ||
               d.category() == 21) {
        flip(1);
    } else {
        return false;
    }
    return true;
}

void markPredicateSetter(IrInstruction& setter, uint32_t code, IrContext& ctx) {
    setter.perChannel[0] = code;
    setter.flags[0] |= INSTR_SETS_PREDICATE;
    if (setter.useCount(*ctx.program) <= 1) setter.dstCount = 0;
}

// The instruction computing the branch's value, at the end of the block
// before it, sets the predicate itself.
bool branchCompareToZero(IrInstruction& condition, IrContext& ctx) {
    uint32_t first = 0;
    uint32_t second = 0;
    const bool firstLiteral = conditionLiteral(condition, 1, &first);
    const bool secondLiteral = conditionLiteral(condition, 2, &second);
    IrProgram& program = *ctx.program;
    if (firstLiteral && secondLiteral) {
        if (isZeroWord(first) && !isZeroWord(second)) {
            swapConditionSources(condition, ctx);
            const uint32_t t = first;
            first = second;
            second = t;
        }
        const int r1 = replicatedComponent(condition.operand(1).selector);
        const int r2 = replicatedComponent(condition.operand(2).selector);
        if ((r1 != 0 && r1 != 3) || (r1 != r2 && !isZeroWord(second))) {
            const float v1 = floatOfWord(first);
            const float v2 = floatOfWord(second);
            const float firstValues[4] = {v1, v1, v1, v1};
            const float secondValues[4] = {v2, v2, v2, v2};
            IrInstruction* k1 = program.registers->targetConstantLiteral(firstValues);
            IrInstruction* k2 = isZeroWord(second)
                                    ? nullptr
                                    : program.registers->targetConstantLiteral(secondValues);
            if (k1 != nullptr && (isZeroWord(second) || k2 != nullptr)) {
                IrInstruction* old1 = condition.operand(1).definition;
                setSourceOperand(condition, 1, k1, SWIZZLE_WWWW, false, false, ctx);
                releaseIfUnused(old1, ctx);
                if (k2 != nullptr) {
                    IrInstruction* old2 = condition.operand(2).definition;
                    setSourceOperand(condition, 2, k2, SWIZZLE_WWWW, false, false, ctx);
                    releaseIfUnused(old2, ctx);
                }
            }
        }
    } else if (firstLiteral) {
        swapConditionSources(condition, ctx);
    }

    uint32_t zero = 0;
    if (!singleLiteral(condition, 2, WRITE_MASK_ALL, &zero) || !isZeroWord(zero)) return false;
    const uint32_t f = condition.perChannel[0];
    if (f > 5) return false;
    const uint32_t g = predicateCode(f);
    Block* predecessor = predicateBlock(condition);
    IrInstruction* d = condition.operand(1).definition;
    const int r = replicatedComponent(condition.operand(1).selector);
    if (predecessor == nullptr || d == nullptr || r < 0) return false;
    // A value that already sets the predicate has nothing left to do.
    if ((d->flags[0] & INSTR_SETS_PREDICATE) != 0) return false;

    IrOperand& source = condition.operand(1);
    const bool negated = source.negated();
    IrInstruction* setter = nullptr;
    if ((r == 0 || r == 3) && !source.absolute() && d->owner == predecessor && d->isComputation()) {
        const bool signChange = (f != g) != negated;
        if (f == g && !negated) {
            setter = d;
        } else if (f != g && negated) {
            condition.perChannel[0] = g;
            source.setFlags(OPERAND_NEGATE, false);
            setter = d;
        } else if (signChange && d->hasSingleUseNotKept(program) && d->saturate == 0 &&
                   negateInPlace(*d)) {
            condition.perChannel[0] = g;
            source.setFlags(OPERAND_NEGATE, false);
            setter = d;
        }
    }
    if (setter == nullptr) {
        if (!readableFromPredicateBlock(condition, 1)) return false;
        const int channel = (r == 0 || r == 3) ? r : 3;
        IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
        move->operand(0).kind = REGTYPE_R;
        move->operand(0).number = move->id;
        move->operand(0).selector = SINGLE_CHANNEL_MASKS[channel];
        move->flags[0] |= INSTR_PREDICATE_MOVE | (condition.flags[0] & INSTR_NEEDED);
        setSourceOperand(*move, 1, d, singlePositionSwizzle(channel, r), source.absolute(),
                         (f != g) != negated, ctx);
        predecessor->appendInstruction(move);
        movePerUserSourceInto(*move, 1, *predecessor);
        setSourceOperand(condition, 1, move, REPLICATE_SWIZZLES[channel], false, false, ctx);
        condition.perChannel[0] = g;
        setter = move;
    }
    countTransform(ctx.program, COUNT_BRANCH_COMPARE_TO_ZERO);
    markPredicateSetter(*setter, g, ctx);
    return true;
}

// A branch comparing two values: their difference, computed at the end of
// the block before, sets the predicate, compared with 0. Exact except for
// two equal infinities (their difference is NaN), as the compare-to-select
// rewrite.
bool branchDifferenceToZero(IrInstruction& condition, IrContext& ctx) {
    uint32_t zero = 0;
    if (singleLiteral(condition, 2, WRITE_MASK_ALL, &zero) && isZeroWord(zero)) return false;
    const uint32_t f = condition.perChannel[0];
    if (f > 5) return false;
    const uint32_t g = predicateCode(f);
    Block* predecessor = predicateBlock(condition);
    const int r1 = replicatedComponent(condition.operand(1).selector);
    const int r2 = replicatedComponent(condition.operand(2).selector);
    if (predecessor == nullptr || r1 < 0 || r2 < 0) return false;
    if (condition.operand(1).definition == nullptr || condition.operand(2).definition == nullptr ||
        !readableFromPredicateBlock(condition, 1) || !readableFromPredicateBlock(condition, 2))
        return false;

    countTransform(ctx.program, COUNT_BRANCH_DIFFERENCE_TO_ZERO);
    const int channel = (r1 == r2 && (r1 == 0 || r1 == 3)) ? r1 : 3;
    IrInstruction* difference = IrInstruction::create(OP_ADD_V, ctx);
    difference->operand(0).kind = REGTYPE_R;
    difference->operand(0).number = difference->id;
    difference->operand(0).selector = SINGLE_CHANNEL_MASKS[channel];
    const int negatedSource = f == g ? 2 : 1;
    for (int i = 1; i <= 2; ++i) {
        const IrOperand& o = condition.operand(i);
        const bool negate = i == negatedSource ? !o.negated() : o.negated();
        setSourceOperand(*difference, i, o.definition,
                         singlePositionSwizzle(channel, i == 1 ? r1 : r2), o.absolute(), negate,
                         ctx);
    }
    difference->perChannel[0] = g;
    difference->flags[0] |= INSTR_SETS_PREDICATE | (condition.flags[0] & INSTR_NEEDED);
    difference->dstCount = 0;
    predecessor->appendInstruction(difference);
    movePerUserSourceInto(*difference, 1, *predecessor);
    movePerUserSourceInto(*difference, 2, *predecessor);
    IrInstruction* old1 = condition.operand(1).definition;
    setSourceOperand(condition, 1, difference, REPLICATE_SWIZZLES[channel], false, false, ctx);
    releaseIfUnused(old1, ctx);
    setFloatLiteral(condition, 2, FLOAT_ZERO, ctx);
    condition.perChannel[0] = g;
    return true;
}

uint32_t branchCompareCombineHook(const OpcodeDescriptor&, IrInstruction*, int,
                                  IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_BRANCH_ON_SELECT))
        while (instruction.opcode() == OP_IF_CMP && branchOnSelect(instruction, ctx)) {}
    if (instruction.opcode() != OP_IF_CMP || !ctx.isOptionEnabled(OPTION_BRANCH_TO_ZERO)) return 0;
    bool applied = branchCompareToZero(instruction, ctx);
    if (!applied) applied = branchDifferenceToZero(instruction, ctx);
    return applied ? COMBINE_PROGRESS : 0;
}

// The one-source branch on a 1.0/0.0 compare becomes the two-source branch
// on the compare's operands. Condition word 1 (value not 0) takes the
// compare's own code; word 0 (value is 0) the inverse: !(a == b) is
// a != b and !(a != b) is a == b. !(a > b) and !(a >= b) are not made: for
// unordered operands they hold where b >= a and b > a do not. Word 7 (the
// integer mask compares 186-189) is not made either: the branch compares
// floats, which order negative integers and NaN patterns otherwise.
bool branchOnCompare(const OpcodeDescriptor&, IrInstruction& instruction, IrContext& ctx) {
    IrInstruction* compare = instruction.operand(1).definition;
    if (compare == nullptr || !compare->hasSingleUse(*ctx.program)) return false;
    for (int i = 1; i <= 2; ++i) {
        const IrInstruction* d = compare->operand(i).definition;
        if (d != nullptr && d->category() == 27 && !d->isConstantIndexLoad()) return false;
    }
    const uint32_t word = instruction.perChannel[0];
    const uint32_t opcode = compare->opcode();
    if ((word != 0 && word != 1) || opcode < OP_SETE_V || opcode > OP_SETNE_V) return false;
    if (!writesComponentsRead(instruction, 1, *compare, ctx)) return false;
    int code = compareKindOf(*compare);
    if (word == 0) {
        if (opcode == OP_SETE_V) {
            code = COMPARE_NOT_EQUAL;
        } else if (opcode == OP_SETNE_V) {
            code = COMPARE_EQUAL;
        } else {
            return false;
        }
    }

    countTransform(ctx.program, COUNT_BRANCH_ON_COMPARE);
    const Swizzle outer = instruction.operand(1).selector;
    const IrOperand a = compare->operand(1);
    const IrOperand b = compare->operand(2);
    instruction.changeOpcode(OP_IF_CMP, ctx);
    setSourceOperand(instruction, 1, a.definition, compose(a.selector, outer), a.absolute(),
                     a.negated(), ctx);
    setSourceOperand(instruction, 2, b.definition, compose(b.selector, outer), b.absolute(),
                     b.negated(), ctx);
    instruction.perChannel[0] = static_cast<uint32_t>(code);
    releaseIfUnused(compare, ctx);
    return true;
}

uint32_t branchCombineHook(const OpcodeDescriptor& descriptor, IrInstruction*, int,
                           IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_BRANCH_ON_COMPARE) &&
        !ctx.isOptionEnabled(OPTION_KEEP_BRANCH_COMPARES) &&
        combinePattern(descriptor, instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

// Mask compares -----------------------------------------------------------------

// A compare that produces a plain mask (all ones or 0) in every component
// source i reads.
bool readsPlainMask(const IrInstruction& instruction, int i, IrContext& ctx) {
    const IrInstruction* d = instruction.operand(i).definition;
    return d != nullptr && d->descriptor->isIntegerCompare() && !hasSaturateOrShift(*d) &&
           !instruction.hasSourceModifier(i) && writesComponentsRead(instruction, i, *d, ctx);
}

// mask == all ones is the mask itself. The mask must reach the compare
// unchanged: a modifier, output shift or saturate turns its words into
// something else.
bool equalsTrueToMove(const OpcodeDescriptor&, IrInstruction& instruction, IrContext& ctx) {
    for (int i = 1; i <= 2; ++i) {
        const int other = 3 - i;
        if (!readsPlainMask(instruction, other, ctx)) continue;
        if (!sourceIsIntConstant(instruction, i, ALL_ONES) || instruction.hasSourceModifier(i))
            continue;
        countTransform(ctx.program, COUNT_EQUALS_TRUE_TO_MOVE);
        convertToMove(instruction, other, false, ctx);
        return true;
    }
    return false;
}

uint32_t maskEqualCombineHook(const OpcodeDescriptor& descriptor, IrInstruction*, int,
                              IrInstruction& instruction, IrContext& ctx) {
    return combinePattern(descriptor, instruction, ctx) ? COMBINE_AGAIN : 0;
}

// The predicate compare of a mask with 0 becomes the predicate compare of
// the mask compare's operands.
uint32_t predicateOfMaskOpcode(uint32_t maskOpcode) {
    switch (maskOpcode) {
        case OP_ISETE: return OP_KILLE_V;
        case OP_ISETGT: return OP_KILLGT_V;
        case OP_ISETGTE: return OP_KILLGTE_V;
        case OP_ISETNE: return OP_KILLNE_V;
        case OP_205: return OP_221;
        case OP_206: return OP_211;
        case OP_207: return OP_212;
        case OP_208: return OP_213;
        case OP_209: return OP_214;
        case OP_210: return OP_222;
        default: return 0;
    }
}

// The kill of a mask compare's result becomes a kill comparing the mask
// compare's two sources: not on a target whose kills test one source.
bool predicateOfMaskCompare(const OpcodeDescriptor&, IrInstruction& instruction, IrContext& ctx) {
    if (ctx.target != nullptr && !ctx.target->killsCompareTwoSources()) return false;
    IrInstruction* compare = instruction.operand(1).definition;
    if (compare == nullptr) return false;
    const uint32_t opcode = predicateOfMaskOpcode(compare->opcode());
    if (opcode == 0) return false;
    // The integer compares 186-189 would become the float kills 31-34 of the
    // same words, which order negative integers and NaN patterns otherwise.
    if (opcode == OP_KILLE_V || opcode == OP_KILLGT_V || opcode == OP_KILLGTE_V ||
        opcode == OP_KILLNE_V)
        return false;
    uint32_t zero = 0;
    if (!singleLiteral(instruction, 2, writeMaskOf(instruction), &zero) || zero != 0) return false;
    // The plain mask: no modifier on the way (-0 is 0x80000000, not 0).
    if (!readsPlainMask(instruction, 1, ctx)) return false;

    countTransform(ctx.program, COUNT_PREDICATE_OF_MASK_COMPARE);
    const Swizzle outer = instruction.operand(1).selector;
    const IrOperand a = compare->operand(1);
    const IrOperand b = compare->operand(2);
    IrInstruction* literal = instruction.operand(2).definition;
    instruction.changeOpcode(opcode, ctx);
    setSourceOperand(instruction, 1, a.definition, compose(a.selector, outer), a.absolute(),
                     a.negated(), ctx);
    setSourceOperand(instruction, 2, b.definition, compose(b.selector, outer), b.absolute(),
                     b.negated(), ctx);
    releaseIfUnused(compare, ctx);
    releaseIfUnused(literal, ctx);
    return true;
}

uint32_t predicateOfMaskCombineHook(const OpcodeDescriptor& descriptor, IrInstruction*, int,
                                    IrInstruction& instruction, IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_PREDICATE_COMPARES) &&
        combinePattern(descriptor, instruction, ctx))
        return COMBINE_AGAIN;
    return 0;
}

}  // namespace

void installCompareCombineHooks(OpcodeHooks* slots) {
    slots[OP_MAX_V].combineHook = minMaxCombineHook;
    slots[OP_MIN_V].combineHook = minMaxCombineHook;
    slots[OP_DOT3_V].combineHook = dot3CombineHook;
    slots[OP_DOT4_V].combineHook = dot4CombineHook;
    for (uint32_t id : {OP_KILLGT_V, OP_KILLGTE_V, OP_KILLNE_V, OP_221})
        slots[id].combineHook = predicateCompareCombineHook;
    slots[OP_CNDE_V].combineHook = selectCombineHook;
    slots[OP_CNDGT_V].combineHook = selectCombineHook;
    slots[OP_CNDGTE_V].combineHook = selectGeCombineHook;
    slots[OP_265].combineHook = selectOnlyConstantCombineHook;
    for (uint32_t id : {OP_SETE_V, OP_SETGT_V, OP_SETGTE_V, OP_SETNE_V, OP_SETE_S, OP_SETGT_S,
                        OP_SETGTE_S, OP_SETNE_S})
        slots[id].combineHook = floatCompareCombineHook;
    slots[OP_EXP_IEEE_S].combineHook = exponentCombineHook;
    slots[OP_IF_CMP].combineHook = branchCompareCombineHook;
    slots[OP_IF].combineHook = branchCombineHook;
    slots[OP_IF].combinePattern = branchOnCompare;
    slots[OP_205].combineHook = maskEqualCombineHook;
    slots[OP_205].combinePattern = equalsTrueToMove;
    slots[OP_222].combineHook = predicateOfMaskCombineHook;
    slots[OP_222].combinePattern = predicateOfMaskCompare;
}

}  // namespace zel
