// Rewrite support: compare kinds, modifiers and output shifts on constant
// words, operand swaps, conversion to a move, per-user copies, equivalence,
// component definitions, chain measuring, output-shift sinking and the
// commuted operand match.
#include "compiler/opcodes/RewriteSupport.h"

#include <limits>

#include "compiler/ir/TransformCounters.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {

namespace {

// The tests compare result words rather than floats: as floats the two zeros are equal and a NaN
// never equals itself, so a lost sign bit would pass and a correct NaN would fail.
constexpr uint32_t ONE = 0x3F800000u;
constexpr uint32_t MINUS_ZERO = 0x80000000u;
constexpr uint32_t NAN_WORD = 0x7FC00000u;

class RewriteSupportTest : public RuleFixture {
protected:
    // A literal declaration of its own (never shared with another one of
    // the same bits), all four components of one kind.
    IrInstruction* freshLiteral(uint32_t kind, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        // Built by hand because makeLiteral may hand back an existing declaration with the same
        // words. This one is not passed to indexLiteral either, so a test can hold an integer and
        // a float literal of the same bits side by side.
        IrInstruction* d = IrInstruction::create(OP_LITERAL, context);
        d->operand(0).kind = REGTYPE_K;
        d->operand(0).number = program->registers->nextLiteralNumber();
        const uint32_t values[4] = {x, y, z, w};
        for (int c = 0; c < 4; ++c) d->setLiteralComponent(c, kind, values[c]);
        // One defined bit per component: 0xF marks x, y, z and w as holding a value.
        d->setLiteralDefinedBits(0xF);
        program->entry->insertDeclaration(d);
        return d;
    }
    IrInstruction* freshLiteral(uint32_t kind, uint32_t v) {
        return freshLiteral(kind, v, v, v, v);
    }

    // add(p, q) of two products with output shift 1, exported.
    struct ShiftedSum {
        IrInstruction* p;
        IrInstruction* q;
        IrInstruction* add;
    };
    // The add is the only reader of each product, which sinking needs: SinkOutputShiftRefusals
    // shows that a second reader blocks it. The export gives the interpreter an output to compare
    // before and after a rewrite.
    ShiftedSum shiftedSumOfProducts() {
        // Braced initialisers run left to right, so p reads the first two leaves and q the next
        // two. The order matters because a leaf's position picks its column of the input table.
        ShiftedSum s{op(OP_MUL_V, {leaf(), leaf()}), op(OP_MUL_V, {leaf(), leaf()}), nullptr};
        s.add = op(OP_ADD_V, {s.p, s.q});
        // A shift of 1 doubles the sum: products 6 and 20 give 26, and the add yields 52.
        s.add->outputShift = 1;
        exportValue(s.add);
        return s;
    }
};

// Compare kinds and their evaluation -----------------------------------------------

TEST_F(RewriteSupportTest, CompareKindsByOpcode) {
    const struct {
        uint32_t opcode;
        int kind;
    } table[] = {
        {OP_SETE_V, COMPARE_EQUAL},
        {OP_SETGT_V, COMPARE_GREATER},
        {OP_SETGTE_V, COMPARE_GREATER_EQUAL},
        {OP_SETNE_V, COMPARE_NOT_EQUAL},
        {OP_CNDE_V, COMPARE_EQUAL},
        {OP_CNDGTE_V, COMPARE_GREATER_EQUAL},
        {OP_CNDGT_V, COMPARE_GREATER},
        {OP_ISETE, COMPARE_EQUAL},
        {OP_ISETGT, COMPARE_GREATER},
        {OP_ISETGTE, COMPARE_GREATER_EQUAL},
        {OP_ISETNE, COMPARE_NOT_EQUAL},
        {OP_205, COMPARE_EQUAL},
        {OP_208, COMPARE_GREATER},
        {OP_209, COMPARE_GREATER_EQUAL},
        {OP_210, COMPARE_NOT_EQUAL},
        {OP_KILLGT_V, COMPARE_GREATER},
        {OP_ADD_V, COMPARE_NONE},
        {OP_AND, COMPARE_NONE},
    };
    for (const auto& row : table) {
        // The instruction is created but not placed in a block; its kind follows from the opcode
        // alone, so no operands are needed either.
        IrInstruction* in = IrInstruction::create(row.opcode, context);
        EXPECT_EQ(compareKindOf(*in), row.kind) << "opcode " << row.opcode;
    }
    // If conditions carry their own compare word.
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
    // One condition opcode serves several kinds, so the kind is read from the first per-channel
    // word instead of from the opcode.
    condition->perChannel[0] = COMPARE_LESS_EQUAL;
    EXPECT_EQ(compareKindOf(*condition), COMPARE_LESS_EQUAL);
}

TEST_F(RewriteSupportTest, EvaluateCompareOnFloatWords) {
    const uint32_t two = bitsOf(2.0f);
    EXPECT_TRUE(evaluateCompareKind(COMPARE_EQUAL, 0, MINUS_ZERO));  // +0 == -0
    // A NaN is unordered: equal and greater-or-equal fail even against itself or 1.0, and
    // not-equal is the float kind that holds.
    EXPECT_FALSE(evaluateCompareKind(COMPARE_EQUAL, NAN_WORD, NAN_WORD));
    EXPECT_TRUE(evaluateCompareKind(COMPARE_NOT_EQUAL, NAN_WORD, NAN_WORD));
    EXPECT_FALSE(evaluateCompareKind(COMPARE_GREATER_EQUAL, NAN_WORD, ONE));
    EXPECT_TRUE(evaluateCompareKind(COMPARE_GREATER, two, ONE));
    EXPECT_TRUE(evaluateCompareKind(COMPARE_LESS, ONE, two));
    EXPECT_TRUE(evaluateCompareKind(COMPARE_LESS_EQUAL, ONE, ONE));
    // Kinds 6 and 7 compare the words: -0.0 differs from +0.0, a NaN word
    // equals itself.
    EXPECT_TRUE(evaluateCompareKind(COMPARE_EQUAL_INT, ONE, ONE));
    EXPECT_FALSE(evaluateCompareKind(COMPARE_EQUAL_INT, 0, MINUS_ZERO));
    EXPECT_TRUE(evaluateCompareKind(COMPARE_EQUAL_INT, NAN_WORD, NAN_WORD));
    EXPECT_TRUE(evaluateCompareKind(COMPARE_NOT_EQUAL_INT, 0, MINUS_ZERO));
    EXPECT_FALSE(evaluateCompareKind(COMPARE_NOT_EQUAL_INT, NAN_WORD, NAN_WORD));
    EXPECT_FALSE(evaluateCompareKind(COMPARE_NONE, ONE, ONE)) << "kinds beyond 7 answer false";
    EXPECT_FALSE(evaluateCompareKind(9, ONE, ONE));
    IrInstruction* compare = IrInstruction::create(OP_SETGT_V, context);
    // The first word is the left operand: 2.0 > 1.0 holds and 1.0 > 2.0 does not, so the pair of
    // checks catches swapped arguments.
    EXPECT_TRUE(evaluateCompare(*compare, two, ONE));
    EXPECT_FALSE(evaluateCompare(*compare, ONE, two));
}

// Every opcode with a compare kind, and a sample of those without one.
TEST_F(RewriteSupportTest, CompareKindsOfEveryCompareOpcode) {
    // Kinds are written as plain numbers here, so renumbering the constants fails this test even
    // if CompareKindsByOpcode still passes. Read with that table, 0 is equal, 1 not equal, 2
    // greater, 3 greater or equal, and 8 is the answer for an opcode that compares nothing.
    const struct {
        uint32_t opcode;
        int kind;
    } table[] = {
        {OP_KILLE_V, 0},  {OP_KILLGT_V, 2}, {OP_KILLGTE_V, 3}, {OP_KILLNE_V, 1}, {OP_CNDE_V, 0},
        {OP_CNDGTE_V, 3}, {OP_CNDGT_V, 2},  {OP_SETE_V, 0},    {OP_SETGT_V, 2},  {OP_SETGTE_V, 3},
        {OP_SETNE_V, 1},  {OP_ISETE, 0},    {OP_ISETGT, 2},    {OP_ISETGTE, 3},  {OP_ISETNE, 1},
        {OP_205, 0},      {OP_206, 2},      {OP_207, 3},       {OP_208, 2},      {OP_209, 3},
        {OP_210, 1},      {OP_211, 2},      {OP_212, 3},       {OP_213, 2},      {OP_214, 3},
        {OP_221, 0},      {OP_222, 1},      {OP_190, 8},       {OP_XOR, 8},      {OP_IADD, 8},
        {OP_ISUB, 8},     {OP_215, 8},      {OP_220, 8},       {OP_MOV, 8},      {OP_PHI, 8},
    };
    for (const auto& row : table) {
        IrInstruction* in = IrInstruction::create(row.opcode, context);
        EXPECT_EQ(compareKindOf(*in), row.kind) << "opcode " << row.opcode;
    }
    // The if conditions answer their word, 6 and 7 included.
    for (uint32_t opcode : {OP_IF_CMP, OP_IF, OP_IF_REG})
        for (uint32_t kind = 0; kind < 8; ++kind) {
            IrInstruction* condition = IrInstruction::create(opcode, context);
            // The rows above yield only 0 to 3 and 8; a condition can also hold 4 to 7, and its
            // word must come back unchanged.
            condition->perChannel[0] = kind;
            EXPECT_EQ(compareKindOf(*condition), static_cast<int>(kind)) << opcode;
        }
}

// Integer compares compare their words as signed integers: INT_MIN is not
// zero, -1 is below 0 (its bits are a NaN as a float), and the order is the
// signed one.
TEST_F(RewriteSupportTest, IntegerComparesCompareSignedWords) {
    constexpr uint32_t INT_MIN_WORD = 0x80000000u;
    constexpr uint32_t MINUS_ONE_INT = 0xFFFFFFFFu;
    // The rows are picked so that a wrong reading of the words gives the other answer. 0 >
    // 0xFFFFFFFF is true only when signed (0 > -1): unsigned it is false, and as a float compare
    // with a NaN it is false too. 0x7F800001 > 0 likewise fails as a float, because the word is a
    // NaN, but holds for a positive integer.
    const struct {
        uint32_t opcode;
        uint32_t a, b;
        bool expected;
    } table[] = {
        {OP_205, INT_MIN_WORD, 0, false},
        {OP_ISETE, INT_MIN_WORD, 0, false},
        {OP_210, INT_MIN_WORD, 0, true},
        {OP_ISETNE, MINUS_ONE_INT, MINUS_ONE_INT, false},
        {OP_205, MINUS_ONE_INT, MINUS_ONE_INT, true},
        {OP_206, 0, MINUS_ONE_INT, true},
        {OP_ISETGT, 0, MINUS_ONE_INT, true},
        {OP_207, MINUS_ONE_INT, 0, false},
        {OP_208, 2, 1, true},
        {OP_209, INT_MIN_WORD, 0, false},
        {OP_ISETGTE, 5, 5, true},
        {OP_211, 1, INT_MIN_WORD, true},
        {OP_213, 0x7F800001u, 0, true},
        {OP_221, 3, 3, true},
        {OP_222, 3, 3, false},
        {OP_SETE_S, INT_MIN_WORD, 0, false},
        {OP_SETGT_S, 0, MINUS_ONE_INT, true},
    };
    for (const auto& row : table) {
        IrInstruction* in = IrInstruction::create(row.opcode, context);
        EXPECT_EQ(evaluateCompare(*in, row.a, row.b), row.expected)
            << "opcode " << row.opcode << " " << row.a << " " << row.b;
    }
    // Float compares stay float compares.
    IrInstruction* setEqual = IrInstruction::create(OP_SETE_V, context);
    // The same two words are unequal for OP_ISETE in the table above; the opcode decides how they
    // are read, so a rewrite may not swap a float compare for an integer one without looking at
    // the values.
    EXPECT_TRUE(evaluateCompare(*setEqual, INT_MIN_WORD, 0)) << "-0.0 == +0.0";
    IrInstruction* condition = IrInstruction::create(OP_IF, context);
    // For a condition the kind makes that choice: the integer kinds compare bits, so the two zeros
    // differ here although the float kind calls them equal.
    condition->perChannel[0] = COMPARE_EQUAL_INT;
    EXPECT_FALSE(evaluateCompare(*condition, INT_MIN_WORD, 0));
    condition->perChannel[0] = COMPARE_NOT_EQUAL_INT;
    EXPECT_TRUE(evaluateCompare(*condition, INT_MIN_WORD, 0));
}

// The integer compare's result, as the constant evaluator computes it,
// agrees with evaluateCompare on every pair of a table of words.
TEST_F(RewriteSupportTest, IntegerCompareAgreesWithTheEvaluator) {
    // Ten words give 100 ordered pairs per opcode, equal pairs included. They cover 0, 1, both
    // signed extremes, -1, 5 and -5, and the bits of 1.0, -1.0 and a NaN, where signed, unsigned
    // and float orders part ways.
    const uint32_t words[] = {0u,          1u,          0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu,
                              0x3F800000u, 0xBF800000u, 0x7FC00000u, 0x00000005u, 0xFFFFFFFBu};
    for (uint32_t opcode : {OP_ISETE, OP_ISETGT, OP_ISETGTE, OP_ISETNE, OP_205, OP_206, OP_207,
                            OP_208, OP_209, OP_210})
        for (uint32_t a : words)
            for (uint32_t b : words) {
                IrInstruction* in = IrInstruction::create(opcode, context);
                // The two source words sit at their operand numbers, 1 and 2; the other two
                // entries stay zero.
                uint32_t record[4] = {0, a, b, 0};
                // A nonzero start value exposes an evaluator that reports success without storing:
                // every pair whose compare is false would then fail.
                uint32_t result = 0x12345678u;
                ASSERT_TRUE(evaluateComponent(*in->descriptor, &result, record, context));
                // Only zero against nonzero is compared, so the check does not depend on which
                // word an opcode writes for true.
                EXPECT_EQ(result != 0, evaluateCompare(*in, a, b))
                    << "opcode " << opcode << " " << a << " " << b;
            }
}

// Modifiers, output shifts and saturate on words ------------------------------------

TEST_F(RewriteSupportTest, ModifiersAbsThenNegate) {
    IrInstruction* in = IrInstruction::create(OP_ADD_V, context);
    // Both flags go on source 1 and none on source 2, so one instruction shows a modified and an
    // unmodified source.
    in->operand(1).setFlags(OPERAND_ABS | OPERAND_NEGATE, true);
    const uint32_t minusTwo = bitsOf(-2.0f);
    // -|v|: abs first, then negate.
    EXPECT_EQ(applyNegateModifier(*in, 1, applyAbsModifier(*in, 1, minusTwo)), bitsOf(-2.0f));
    // From 2.0, abs gives 2.0 and negate -2.0. In the reverse order negate gives -2.0 and abs
    // brings back 2.0, so the result tells the two orders apart.
    EXPECT_EQ(applyNegateModifier(*in, 1, applyAbsModifier(*in, 1, bitsOf(2.0f))), bitsOf(-2.0f));
    EXPECT_EQ(applyAbsModifier(*in, 2, minusTwo), minusTwo) << "source 2 has no modifier";
    // Negating flips the sign bit, so zero becomes -0.0; computing 0 - v would give +0.0 and lose
    // the sign.
    EXPECT_EQ(applyNegateModifier(*in, 1, 0), MINUS_ZERO);
}

TEST_F(RewriteSupportTest, OutputShiftAndSaturateWords) {
    IrInstruction* in = IrInstruction::create(OP_ADD_V, context);
    const uint32_t three = bitsOf(3.0f);
    EXPECT_EQ(applyOutputShift(*in, three), three);
    // A shift of n scales by two to the power n: 3.0 times 4 is 12.0, and with -3 below, 3.0
    // divided by 8 is 0.375.
    in->outputShift = 2;
    EXPECT_EQ(applyOutputShift(*in, three), bitsOf(12.0f));
    in->outputShift = -3;
    EXPECT_EQ(applyOutputShift(*in, three), bitsOf(0.375f));
    EXPECT_EQ(applyOutputShift(*in, MINUS_ZERO), MINUS_ZERO);
    // The shift of -3 is still set, so getting 3.0 back also shows that applySaturate leaves the
    // shift to applyOutputShift.
    EXPECT_EQ(applySaturate(*in, three), three) << "no saturate";
    in->saturate = 1;
    EXPECT_EQ(applySaturate(*in, three), ONE);
    EXPECT_EQ(applySaturate(*in, bitsOf(-0.5f)), 0u);
    EXPECT_EQ(applySaturate(*in, bitsOf(0.5f)), bitsOf(0.5f));
    EXPECT_EQ(applySaturate(*in, MINUS_ZERO), MINUS_ZERO) << "-0.0 is within [0, 1]";
    EXPECT_EQ(applySaturate(*in, NAN_WORD), 0u) << "NaN saturates to 0";
    // This NaN has its sign bit set; the result must still be +0.0, with no sign carried over.
    EXPECT_EQ(applySaturate(*in, 0xFFC00000u), 0u);
}

TEST_F(RewriteSupportTest, OutputShiftCodesAndScales) {
    // The entry at code + 3 is two to the power code, from 0.125 at -3 to 8.0 at 3.
    const float scales[7] = {0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f};
    for (int code = -3; code <= 3; ++code) {
        EXPECT_EQ(outputShiftScale(code), bitsOf(scales[code + 3]));
        // 99 lies outside the valid codes, so a call that returns true without storing a code is
        // caught.
        int found = 99;
        ASSERT_TRUE(tryOutputShiftCode(bitsOf(scales[code + 3]), &found));
        EXPECT_EQ(found, code);
        EXPECT_TRUE(isOutputShiftScale(bitsOf(scales[code + 3])));
        EXPECT_EQ(outputShiftCodeOf(bitsOf(scales[code + 3])), code);
    }
    int code = 99;
    // Each refused word breaks a different condition: 3.0 is no power of two, a NaN has no scale,
    // -2.0 has the wrong sign and 16.0 would need code 4, one past the largest.
    EXPECT_FALSE(tryOutputShiftCode(bitsOf(3.0f), &code));
    EXPECT_FALSE(tryOutputShiftCode(NAN_WORD, &code));
    EXPECT_FALSE(tryOutputShiftCode(bitsOf(-2.0f), &code));
    EXPECT_FALSE(tryOutputShiftCode(bitsOf(16.0f), &code));
    EXPECT_EQ(code, 99) << "a refused word leaves the code alone";
    EXPECT_FALSE(isOutputShiftScale(NAN_WORD));
    // The answer 0 is also the code of 1.0, so it cannot tell a scale of one from a word that is
    // no scale. A caller that needs to know must ask isOutputShiftScale or tryOutputShiftCode.
    EXPECT_EQ(outputShiftCodeOf(bitsOf(3.0f)), 0);
    // A code the hardware has no shift for scales by one.
    EXPECT_EQ(outputShiftScale(4), ONE);
    EXPECT_EQ(outputShiftScale(-7), ONE);
}

// Operand swaps and moves ---------------------------------------------------------------

TEST_F(RewriteSupportTest, SwapSourceOperandsMovesModifiersAndSwizzles) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* add = op(OP_ADD_V, {a, b});
    // The swizzle goes on one operand and the negate on the other, so a swap that moved the
    // definitions but left either attribute in place fails below.
    add->operand(1).selector = SWIZZLE_XXXX;
    add->operand(2).setFlags(OPERAND_NEGATE, true);
    swapSourceOperands(*add, 1, 2, context);
    EXPECT_EQ(add->operand(1).definition, b);
    EXPECT_TRUE(add->operand(1).negated());
    EXPECT_EQ(add->operand(1).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(add->operand(2).definition, a);
    EXPECT_FALSE(add->operand(2).negated());
    EXPECT_EQ(add->operand(2).selector, SWIZZLE_XXXX);
    verify();
}

TEST_F(RewriteSupportTest, ConvertToMoveKeepsTheSourceAndReleasesTheOthers) {
    IrInstruction* a = leaf();
    // The add is the product's only reader, so dropping that operand must also remove the product.
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, a});
    add->operand(2).setFlags(OPERAND_NEGATE, true);
    add->operand(2).selector = SWIZZLE_YYYY;
    add->outputShift = 1;
    add->saturate = 1;
    exportValue(add);
    // Nothing here requires the add to equal its source: product + -a.yyyy simply becomes -a.yyyy.
    // The caller must have shown that the value is right before converting.
    convertToMove(*add, 2, false, context);
    EXPECT_EQ(add->opcode(), OP_MOV);
    EXPECT_EQ(add->srcCount, 1);
    EXPECT_EQ(add->operand(1).definition, a);
    EXPECT_TRUE(add->operand(1).negated());
    EXPECT_EQ(add->operand(1).selector, SWIZZLE_YYYY);
    // Shift and saturate belong to the result, not to the operand, so they must survive the change
    // of opcode or the move would yield an unscaled, unclamped value.
    EXPECT_EQ(add->outputShift, 1);
    EXPECT_EQ(add->saturate, 1);
    EXPECT_FALSE(product->isLive()) << "the product lost its only reader";
    verify();
    expectUseCountsConsistent();
}

TEST_F(RewriteSupportTest, ConvertToMoveCanKeepTheOthersUses) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* add = op(OP_ADD_V, {a, b});
    exportValue(add);
    // With true, the operands that are dropped keep their counted uses, for a caller that is about
    // to read them elsewhere or release them itself.
    convertToMove(*add, 1, true, context);
    EXPECT_EQ(add->opcode(), OP_MOV);
    EXPECT_TRUE(b->isLive());
    // The count is 1 although no operand reads b any more. Until the caller settles that use,
    // expectUseCountsConsistent would fail on this program.
    EXPECT_EQ(b->useCount(*program), 1) << "the caller keeps b's use";
}

TEST_F(RewriteSupportTest, ConvertToMoveKeepsThePreviousValue) {
    // max(a, a) is a in every case (a NaN gives the second operand, a), so
    // its move keeps the results, the previous value's channels included.
    IrInstruction* old = op(OP_MOV, {leaf()});
    IrInstruction* a = leaf();
    IrInstruction* add = op(OP_MAX_V, {a, a});
    // Only x is written by the max; y, z and w come from old through the previous-value operand.
    add->operand(0).selector = WRITE_MASK_X;
    add->setPreviousValueOperand(old, true, context).selector = SWIZZLE_IDENTITY;
    exportValue(add);
    expectMeaningKept([&] { convertToMove(*add, 1, false, context); });
    EXPECT_TRUE(add->hasPreviousValue());
    // The previous value is counted as a source: a plain move has one, this one has two. After the
    // conversion it must follow directly on the moved operand, at index 2, instead of staying at
    // the max's index 3.
    EXPECT_EQ(add->srcCount, 2);
    EXPECT_EQ(add->operand(2).definition, old);
    expectUseCountsConsistent();
}

// Per-user copies and equivalence -----------------------------------------------------

TEST_F(RewriteSupportTest, DuplicatePerUserDefinitionCopiesOnlyDuplicatedCategories) {
    IrInstruction* x = leaf();
    IrInstruction* dup = op(OP_DUP1, {x});
    IrInstruction* use = op(OP_ADD_V, {dup, leaf()});
    exportValue(use);
    // Taken before the copy, since the copy reads x as well and must add exactly one use.
    const int xUses = x->useCount(*program);
    IrInstruction* copy = duplicatePerUserDefinition(*dup, context, true);
    ASSERT_NE(copy, dup);
    // The copy needs a destination number of its own; with the original's number the two results
    // would share one name.
    EXPECT_EQ(copy->operand(0).number, copy->id);
    // Existing readers stay on the original. The caller has to link its user to the copy.
    EXPECT_EQ(copy->useCount(*program), 0);
    EXPECT_EQ(IrInstruction::fromNode(copy->next), dup) << "placed just before the original";
    EXPECT_EQ(x->useCount(*program), xUses + 1);
    EXPECT_TRUE(x->uses->contains(copy));
    EXPECT_TRUE(areEquivalentInstructions(copy, dup));
    // For other instructions the argument itself comes back, so a caller can compare pointers to
    // learn whether a copy was made.
    EXPECT_EQ(duplicatePerUserDefinition(*use, context, true), use) << "not a duplicated category";
}

TEST_F(RewriteSupportTest, EquivalentInstructions) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* d1 = op(OP_DUP1, {x});
    IrInstruction* d2 = op(OP_DUP1, {x});
    IrInstruction* d3 = op(OP_DUP1, {y});
    IrInstruction* e = op(OP_DUP1B, {x});
    IrInstruction* add1 = op(OP_ADD_V, {x, y});
    IrInstruction* add2 = op(OP_ADD_V, {x, y});
    EXPECT_TRUE(areEquivalentInstructions(d1, d1));
    EXPECT_TRUE(areEquivalentInstructions(d1, d2));
    EXPECT_FALSE(areEquivalentInstructions(d1, d3)) << "other source";
    EXPECT_FALSE(areEquivalentInstructions(d1, e)) << "other opcode";
    // The two adds read the same sources in the same order and are still not equivalent, so a
    // false answer does not prove that two values differ.
    EXPECT_FALSE(areEquivalentInstructions(add1, add2)) << "only duplicated categories";
    EXPECT_TRUE(areEquivalentInstructions(add1, add1));
}

TEST_F(RewriteSupportTest, ComposeSwizzlesThroughWidensDuplicatedDefinitions) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_DUP1, {x});
    IrInstruction* b = op(OP_DUP1, {x});
    // The two instructions write different components of the same source: a writes x from
    // component 2, b writes y from component 3. The entries holding 4 select nothing.
    a->operand(0).selector = WRITE_MASK_X;
    a->operand(1).selector = makeSelector(2, 4, 4, 4);
    b->operand(0).selector = WRITE_MASK_Y;
    b->operand(1).selector = makeSelector(4, 3, 4, 4);
    composeSwizzlesThrough(*a, *b);
    // The mask has one byte per component with x lowest, where 0 writes and 1 leaves alone.
    // Joining x and y gives 0, 0, 1, 1, which is 0x01010000.
    EXPECT_EQ(a->operand(0).selector, 0x01010000u);
    EXPECT_EQ(a->operand(1).selector, makeSelector(2, 3, 4, 4));
}

// Predicates ---------------------------------------------------------------------------

TEST_F(RewriteSupportTest, ModifierAndMovePredicates) {
    IrInstruction* x = leaf();
    IrInstruction* move = op(OP_MOV, {x});
    EXPECT_TRUE(hasNoModifiers(*move));
    EXPECT_TRUE(isBareMove(*move));
    move->outputShift = 1;
    EXPECT_FALSE(hasNoModifiers(*move));
    EXPECT_FALSE(isBareMove(*move));
    // Each change is undone before the next one, so every refusal has a single cause.
    move->outputShift = 0;
    move->operand(1).setFlags(OPERAND_ABS, true);
    EXPECT_FALSE(isBareMove(*move));
    move->operand(1).setFlags(OPERAND_ABS, false);
    // Writing a constant into y counts as a modifier even though no source flag or shift is set:
    // the result is no longer a copy of the source.
    move->operand(0).selector = makeSelector(0, 2, 1, 1);  // y written with 0.0
    EXPECT_FALSE(hasNoModifiers(*move));
    move->operand(0).selector = WRITE_MASK_ALL;
    move->flags[0] |= INSTR_OUTPUT_WRITE;
    EXPECT_FALSE(isBareMove(*move));
    move->flags[0] &= ~INSTR_OUTPUT_WRITE;
    IrInstruction* add = op(OP_ADD_V, {x, x});
    EXPECT_TRUE(hasNoModifiers(*add));
    EXPECT_FALSE(isBareMove(*add)) << "not a move";
}

TEST_F(RewriteSupportTest, SourceIsIntConstant) {
    IrInstruction* x = leaf();
    IrInstruction* and1 = op(OP_AND, {x, freshLiteral(LITERAL_INTEGER, 0x3E800000u)});
    EXPECT_TRUE(sourceIsIntConstant(*and1, 2, 0x3E800000u));
    EXPECT_FALSE(sourceIsIntConstant(*and1, 2, 0x3F800000u));
    EXPECT_FALSE(sourceIsIntConstant(*and1, 1, 0x3E800000u)) << "not a literal";
    // A float literal with the same bits is no integer constant.
    IrInstruction* and2 = op(OP_AND, {x, freshLiteral(LITERAL_FLOAT, 0x3E800000u)});
    EXPECT_FALSE(sourceIsIntConstant(*and2, 2, 0x3E800000u));
    // Zero matches any kind, but only +0.0's word.
    IrInstruction* and3 = op(OP_AND, {x, freshLiteral(LITERAL_FLOAT, 0)});
    // Integer 0 and +0.0 are the same word, so the literal's kind makes no difference for zero;
    // 0x80000000 below is a zero only as a float.
    EXPECT_TRUE(sourceIsIntConstant(*and3, 2, 0));
    IrInstruction* and4 = op(OP_AND, {x, freshLiteral(LITERAL_FLOAT, 0x80000000u)});
    EXPECT_FALSE(sourceIsIntConstant(*and4, 2, 0));
    // Only the written components count.
    IrInstruction* and5 = op(OP_AND, {x, freshLiteral(LITERAL_INTEGER, 7, 9, 9, 9)});
    // With only x written, the 7 in x is read and the 9s are not. Once all four components are
    // written, the 9s count and the match fails.
    and5->operand(0).selector = WRITE_MASK_X;
    EXPECT_TRUE(sourceIsIntConstant(*and5, 2, 7));
    and5->operand(0).selector = WRITE_MASK_ALL;
    EXPECT_FALSE(sourceIsIntConstant(*and5, 2, 7));
    // A modifier changes the word read.
    and1->operand(2).setFlags(OPERAND_NEGATE, true);
    // The declaration still holds the expected word, but the negate means the instruction does not
    // use that word.
    EXPECT_FALSE(sourceIsIntConstant(*and1, 2, 0x3E800000u));
}

TEST_F(RewriteSupportTest, FindComponentDefinitionThroughPartialWritesAndDeadMoves) {
    IrInstruction* full = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* partial = op(OP_MUL_V, {leaf(), leaf()});
    partial->operand(0).selector = WRITE_MASK_X;
    // The product writes x alone; y, z and w pass through from full with an identity swizzle.
    partial->setPreviousValueOperand(full, true, context).selector = SWIZZLE_IDENTITY;
    // The index goes in and out: the walk replaces it with the component to read in the definition
    // it returns.
    int c = 2;
    EXPECT_EQ(findComponentDefinition(partial, &c), full) << "z comes from the previous value";
    EXPECT_EQ(c, 2);
    c = 0;
    EXPECT_EQ(findComponentDefinition(partial, &c), partial);
    // A move that is no longer live passes the walk to its source.
    IrInstruction* move = op(OP_MOV, {full});
    // The swizzle reverses the components, so asking the move for y leads to component 2 of full.
    // A caller that kept the old index 1 would read the wrong value.
    move->operand(1).selector = makeSelector(3, 2, 1, 0);
    move->detach();
    c = 1;
    EXPECT_EQ(findComponentDefinition(move, &c), full);
    EXPECT_EQ(c, 2);
    // A component nothing writes has no definition.
    IrInstruction* lone = op(OP_MUL_V, {leaf(), leaf()});
    lone->operand(0).selector = WRITE_MASK_X;
    c = 3;
    // The product writes only x and has no previous value, so w leads nowhere. Callers must be
    // ready for null.
    EXPECT_EQ(findComponentDefinition(lone, &c), nullptr);
}

// Same-opcode chains ----------------------------------------------------------------------

TEST_F(RewriteSupportTest, MeasureChainFindsTheDeepestMemberAndMarksTheDeeperSide) {
    // t = (a + ((b + c) + d)) : depth 3 through source 2.
    IrInstruction* inner = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* middle = op(OP_ADD_V, {inner, leaf()});
    IrInstruction* top = op(OP_ADD_V, {leaf(), middle});
    exportValue(top);
    IrInstruction* deepest = nullptr;
    int maximum = 0;
    // The depth counts the members along the longest path, the top included: top is 1, middle 2,
    // inner 3. The leaves do not count.
    EXPECT_EQ(measureSameOpcodeChain(*top, 0, context, &deepest, &maximum), 3);
    EXPECT_EQ(deepest, inner);
    EXPECT_EQ(maximum, 3);
    // These answers rest on the marks measureSameOpcodeChain leaves on each member, so they are
    // read after it has run. The middle add links its deeper side through source 1, the top
    // through source 2.
    EXPECT_EQ(deeperChainOperand(*top), 2);
    EXPECT_EQ(shallowerChainOperand(*top), 1);
    EXPECT_EQ(deeperChainOperand(*middle), 1);
    EXPECT_EQ(shallowerChainOperand(*middle), 2);
}

TEST_F(RewriteSupportTest, ChainStopsAtMembersThatAreNotChainable) {
    IrInstruction* inner = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* top = op(OP_ADD_V, {inner, leaf()});
    exportValue(top);
    IrInstruction* deepest = nullptr;
    int maximum = 0;
    // The untouched pair must be chainable first; otherwise the refusals below would prove nothing
    // about the condition each case spoils.
    EXPECT_TRUE(isChainableOperand(*top, 1, inner, context));
    // Each case breaks one condition and then repairs it. The last one adds a second reader that
    // its empty restore leaves in place, so it has to stay last and new cases belong before it.
    const struct {
        const char* why;
        std::function<void()> spoil, restore;
    } cases[] = {
        {"negated link", [&] { top->operand(1).setFlags(OPERAND_NEGATE, true); },
         [&] { top->operand(1).setFlags(OPERAND_NEGATE, false); }},
        {"saturating member", [&] { inner->saturate = 1; }, [&] { inner->saturate = 0; }},
        {"shifted member", [&] { inner->outputShift = 1; }, [&] { inner->outputShift = 0; }},
        {"member marked needed", [&] { inner->flags[0] |= INSTR_NEEDED; },
         [&] { inner->flags[0] &= ~INSTR_NEEDED; }},
        {"member read twice", [&] { exportValue(inner, 1); }, [] {}},
    };
    for (const auto& c : cases) {
        c.spoil();
        EXPECT_FALSE(isChainableOperand(*top, 1, inner, context)) << c.why;
        // Cleared for each case so that a result left from the previous one cannot pass for a new
        // one.
        deepest = nullptr;
        maximum = 0;
        // A refused link leaves the top as a chain of one, which is then its own deepest member.
        EXPECT_EQ(measureSameOpcodeChain(*top, 0, context, &deepest, &maximum), 1) << c.why;
        EXPECT_EQ(deepest, top) << c.why;
        c.restore();
    }
}

// Output-shift sinking --------------------------------------------------------------------

TEST_F(RewriteSupportTest, SinkOutputShiftOfAnAddIntoBothOperands) {
    // The target decides whether a new shift is accepted at all; SinkOutputShiftRefusals shows one
    // that refuses it.
    t.useTestTarget();
    const auto [p, q, add] = shiftedSumOfProducts();
    const ChannelFlags all = writtenChannels(WRITE_MASK_ALL);
    EXPECT_TRUE(canSinkOutputShift(*p, 1, all, context));
    // Doubling is exact short of overflow, which no sum of the table's
    // products reaches.
    IrInstruction* sum = add;  // a structured binding is not captured by the lambda
    // Doubling spreads over a sum, so both operands must take the shift: with p = 3 and q = 4, (3
    // + 4) * 2 is 14 and so is 6 + 8. Shifting one side alone would give 10 or 11.
    expectMeaningKept([&] { EXPECT_TRUE(sinkOutputShift(*sum, context)); });
    EXPECT_EQ(add->outputShift, 0);
    EXPECT_EQ(p->outputShift, 1);
    EXPECT_EQ(q->outputShift, 1);
    EXPECT_GE(program->transformCounters[COUNT_OUTPUT_SHIFT_SUNK], 1);
    verify();
}

TEST_F(RewriteSupportTest, SinkOutputShiftRefusals) {
    t.useTestTarget();
    const auto [p, q, add] = shiftedSumOfProducts();
    const ChannelFlags all = writtenChannels(WRITE_MASK_ALL);
    // A shared operand keeps the add's shift.
    IrInstruction* other = exportValue(q, 1);
    EXPECT_FALSE(canSinkOutputShift(*q, 1, all, context));
    EXPECT_FALSE(sinkOutputShift(*add, context));
    EXPECT_EQ(add->outputShift, 1);
    // The refusal must leave everything as it was. If p had been shifted before q was found
    // unsuitable, the sum would be wrong.
    EXPECT_EQ(p->outputShift, 0);
    // The extra reader is taken out by hand: operand, use list and use count all have to go,
    // because the list must hold as many entries as the count. After this only the saturate below
    // stands in the way.
    other->operand(1).definition = nullptr;
    q->uses->removeFirst(other);
    q->dropUse();
    other->detach();
    // A saturating operand cannot take a shift.
    q->saturate = 1;
    EXPECT_FALSE(canSinkOutputShift(*q, 1, all, context));
    q->saturate = 0;
    // The Varrow target accepts no new shift, only one that cancels.
    t.useVarrowTarget();
    EXPECT_FALSE(canSinkOutputShift(*p, 1, all, context));
    // A shift of 1 on top of -1 gives 0, so p ends with no shift at all. Without the -1 the same
    // request would leave a new shift of 1.
    p->outputShift = -1;
    EXPECT_TRUE(canSinkOutputShift(*p, 1, all, context));
}

TEST_F(RewriteSupportTest, SinkThroughPlainMovesAndPartialWrites) {
    t.useTestTarget();
    IrInstruction* below = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* partial = op(OP_MUL_V, {leaf(), leaf()});
    partial->operand(0).selector = WRITE_MASK_X;
    partial->setPreviousValueOperand(below, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* move = op(OP_MOV, {partial});
    IrInstruction* user = op(OP_ADD_V, {move, leaf()});
    // Only x and y are asked for: x is written by partial, y comes from below.
    const ChannelFlags xy = writtenChannels(0x01010000);
    ASSERT_TRUE(canSinkOutputShift(*move, 2, xy, context));
    sinkOutputShiftIntoDefinitions(*user, *move, 2, xy, context);
    EXPECT_EQ(move->outputShift, 0) << "plain moves are stepped over";
    EXPECT_EQ(partial->outputShift, 2);
    // Shifting partial alone would scale x by 4 and leave y unscaled, so the sinking has to follow
    // each requested channel to the instruction that computes it.
    EXPECT_EQ(below->outputShift, 2) << "y comes from the previous value";
}

TEST_F(RewriteSupportTest, SinkShiftOfAMultiplyAddIntoAFactorAndTheAddend) {
    t.useTestTarget();
    IrInstruction* f = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* g = leaf();
    IrInstruction* e = op(OP_MUL_V, {leaf(), leaf()});
    // The result is f * g + e, doubled. One factor and the addend take the shift: for 2 * 3 + 4 =
    // 10, doubled 20, the sunk form is 4 * 3 + 8 = 20. Shifting both factors would make the
    // product four times as large.
    IrInstruction* mad = op(OP_MULADD_V, {f, g, e});
    mad->outputShift = 1;
    exportValue(mad);
    expectMeaningKept([&] { sinkOutputShift(*mad, context); });
    EXPECT_EQ(mad->outputShift, 0);
    EXPECT_EQ(f->outputShift, 1);
    EXPECT_EQ(e->outputShift, 1);
    verify();
    expectUseCountsConsistent();
}

TEST_F(RewriteSupportTest, MoveShiftFeedingAFactorMovesToTheOtherFactor) {
    t.useTestTarget();
    IrInstruction* halved = op(OP_MOV, {leaf()});
    // Despite the variable's name, a shift of 1 doubles the leaf.
    halved->outputShift = 1;
    IrInstruction* other = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* product = op(OP_MUL_V, {halved, other});
    exportValue(product);
    // The product has no shift of its own here; the call also moves a shift found on a factor.
    // With 3 and 5, 6 * 5 and 3 * 10 are both 30, so the move ends up without a shift.
    expectMeaningKept([&] { sinkOutputShift(*product, context); });
    EXPECT_EQ(halved->outputShift, 0);
    EXPECT_EQ(other->outputShift, 1);
}

// Commuted operand match ------------------------------------------------------------------

TEST_F(RewriteSupportTest, MatchCommutedOperandsDirectAndCrossed) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* p = op(OP_MUL_V, {x, y});
    // p multiplies x's component 0 by y's component 1, and q below multiplies x's component 2 by
    // y's component 3. The same definitions with different components are what the match can join.
    p->operand(1).selector = makeSelector(0, 4, 4, 4);
    p->operand(2).selector = makeSelector(1, 4, 4, 4);
    IrInstruction* q = op(OP_MUL_V, {x, y});
    q->operand(1).selector = makeSelector(2, 4, 4, 4);
    q->operand(2).selector = makeSelector(3, 4, 4, 4);
    uint32_t s1 = 0, s2 = 0;
    // Starts as true so that a direct match has to store false.
    bool crossed = true;
    ASSERT_TRUE(matchCommutedOperands(*p, *q, context, &s1, &s2, &crossed));
    EXPECT_FALSE(crossed);
    // The joined selectors take p's component first and the other instruction's second: 0 then 2
    // for x, 1 then 3 for y.
    EXPECT_EQ(s1, makeSelector(0, 2, 4, 4));
    EXPECT_EQ(s2, makeSelector(1, 3, 4, 4));
    IrInstruction* r = op(OP_MUL_V, {y, x});
    r->operand(1).selector = makeSelector(3, 4, 4, 4);
    r->operand(2).selector = makeSelector(2, 4, 4, 4);
    ASSERT_TRUE(matchCommutedOperands(*p, *r, context, &s1, &s2, &crossed));
    EXPECT_TRUE(crossed);
    // The selectors follow p's operand order even when r's operands are swapped: s1 still belongs
    // to x and s2 to y, so r's component 2 of x lands in s1.
    EXPECT_EQ(s1, makeSelector(0, 2, 4, 4));
    EXPECT_EQ(s2, makeSelector(1, 3, 4, 4));
    // A modifier on one side only is another value.
    r->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_FALSE(matchCommutedOperands(*p, *r, context, &s1, &s2, &crossed));
}

TEST_F(RewriteSupportTest, MatchThroughAPartialWriteLinksTheEarlierValue) {
    IrInstruction* x = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* later = op(OP_MUL_V, {leaf(), leaf()});
    // The product writes only w; x, y and z of later are the earlier value's own components.
    later->operand(0).selector = WRITE_MASK_W;
    later->setPreviousValueOperand(x, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* y = leaf();
    // p reads z of the partial write (the earlier value's z), q reads x
    // itself in x, a component the partial write leaves alone too.
    IrInstruction* p = op(OP_MUL_V, {later, y});
    p->operand(1).selector = makeSelector(2, 4, 4, 4);
    IrInstruction* q = op(OP_MUL_V, {x, y});
    q->operand(1).selector = makeSelector(0, 4, 4, 4);
    // Both products are exported, so a relinked operand that changed either value would show in
    // the outputs.
    exportValue(p);
    exportValue(q, 1);
    uint32_t s1 = 0, s2 = 0;
    bool crossed = false;
    // The match itself changes the program by relinking p's operand, so it runs as a rewrite and
    // must keep the results by its own.
    expectMeaningKept(
        [&] { ASSERT_TRUE(matchCommutedOperands(*p, *q, context, &s1, &s2, &crossed)); });
    EXPECT_EQ(p->operand(1).definition, x) << "the reader of the partial write reads the earlier "
                                              "value, which holds every component both read";
    // Relinking must move p's use from later to x, in the count as well as in the list.
    expectUseCountsConsistent();
    // A partial write that writes the component read is another value.
    IrInstruction* r = op(OP_MUL_V, {later, y});
    // Component 3 is the one later computes itself, so x does not hold it and r cannot be turned
    // to read x.
    r->operand(1).selector = makeSelector(3, 4, 4, 4);
    exportValue(r, 2);
    EXPECT_FALSE(matchCommutedOperands(*r, *q, context, &s1, &s2, &crossed));
}

}  // namespace
}  // namespace zel::test
