// Combine hooks of float multiply, multiply-add, integer add, integer
// subtract and bitwise and: each rule applied and refused, the option gates
// on the test target and on Varrow, the target's answers, and the meaning
// of every rewrite shown with the IR interpreter.
//
// The float rules that reassociate or distribute (an increment into a
// multiply-add, a sum into a dot product, exponents into the exponent of a
// sum, a halved difference into a halved sum) round differently in general
// and treat infinities differently under the zero-factor product; their
// meaning is shown on inputs whose sums and products are exact.
#include <cstdint>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

// Small dyadic values (and both zeros) whose sums and products are exact in
// single precision.
const std::vector<uint32_t>& exactWords() {
    static const std::vector<uint32_t> words = {
        bitsOf(1.0f),  bitsOf(-2.0f),  bitsOf(3.0f), bitsOf(0.5f),  bitsOf(-4.0f), bitsOf(8.0f),
        bitsOf(2.5f),  bitsOf(-0.75f), bitsOf(6.0f), 0x00000000u,   0x80000000u,   bitsOf(5.0f),
        bitsOf(-1.0f), bitsOf(0.25f),  bitsOf(7.0f), bitsOf(-3.0f), bitsOf(1.5f),
    };
    return words;
}

// Small integers as floats: exponentials of them and their sums are exact.
const std::vector<uint32_t>& integerExponentWords() {
    static const std::vector<uint32_t> words = {
        bitsOf(1.0f),  bitsOf(-2.0f), bitsOf(3.0f), 0x00000000u,   0x80000000u,
        bitsOf(-1.0f), bitsOf(2.0f),  bitsOf(4.0f), bitsOf(-3.0f), bitsOf(5.0f),
    };
    return words;
}

constexpr uint32_t AGAIN = COMBINE_AGAIN;
constexpr uint32_t AGAIN_PROGRESS = COMBINE_AGAIN | COMBINE_PROGRESS;

class MultiplyRuleTest : public RuleFixture {
protected:
    MultiplyRuleTest() {
        t.useTestTarget();
        t.options = {36};
    }

    void expectKept(const std::function<void()>& rewrite) {
        expectMeaningKeptOnWords(ruleInputWords(), rewrite);
    }

    void negate(IrInstruction* i, int n) { i->operand(n).setFlags(OPERAND_NEGATE, true); }
    void absolute(IrInstruction* i, int n) { i->operand(n).setFlags(OPERAND_ABS, true); }
};

// Float multiply -----------------------------------------------------------------

TEST_F(MultiplyRuleTest, IncrementTimesValueBecomesMultiplyAdd) {
    t.options = {36, 54};
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* add = op(OP_ADD_V, {x, floatLiteral(-1.0f)});
    IrInstruction* mul = op(OP_MUL_V, {add, y});
    exportValue(mul);
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(mul), AGAIN); });
    EXPECT_EQ(mul->opcode(), OP_MULADD_V);
    EXPECT_EQ(mul->operandDefinition(1), x);
    EXPECT_EQ(mul->operandDefinition(2), y);
    EXPECT_EQ(mul->operandDefinition(3), y);
    EXPECT_TRUE(mul->isSourceNegated(3));  // (x - 1) * y = x * y - y
    EXPECT_FALSE(add->isLive());
    EXPECT_EQ(counter(COUNT_INCREMENT_MULTIPLY_TO_MULTIPLY_ADD), 1);
}

TEST_F(MultiplyRuleTest, IncrementRuleCarriesNegationsAndSwizzles) {
    t.options = {36, 54};
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* add = op(OP_ADD_V, {floatLiteral(1.0f), x});
    link(add, 2, x, 0x00010203);  // x read reversed inside the add
    negate(add, 2);
    IrInstruction* mul = op(OP_MUL_V, {y, add});
    link(mul, 2, add, 0x01000302);
    negate(mul, 2);
    absolute(mul, 1);
    exportValue(mul);
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(mul), AGAIN); });
    EXPECT_EQ(mul->opcode(), OP_MULADD_V);
}

TEST_F(MultiplyRuleTest, IncrementRuleStaysOffWithoutItsOption) {
    IrInstruction* add = op(OP_ADD_V, {leaf(), floatLiteral(-1.0f)});
    IrInstruction* mul = op(OP_MUL_V, {add, leaf()});
    exportValue(mul);
    EXPECT_EQ(combine(mul), 0u);
    EXPECT_EQ(mul->opcode(), OP_MUL_V);
    EXPECT_TRUE(add->isLive());
}

TEST_F(MultiplyRuleTest, IncrementRuleRefusals) {
    t.options = {36, 54};
    struct Case {
        const char* name;
        float literal;
        bool saturate;
        bool absOnAdd;
    };
    const Case cases[] = {
        {"literal 2.0 is no increment", 2.0f, false, false},
        {"saturated add", 1.0f, true, false},
        {"abs on the add operand", 1.0f, false, true},
    };
    for (const Case& c : cases) {
        IrInstruction* add = op(OP_ADD_V, {leaf(), floatLiteral(c.literal)});
        add->saturate = c.saturate ? 1 : 0;
        IrInstruction* mul = op(OP_MUL_V, {add, leaf()});
        if (c.absOnAdd) absolute(mul, 1);
        exportValue(mul);
        EXPECT_EQ(combine(mul), 0u) << c.name;
        EXPECT_EQ(mul->opcode(), OP_MUL_V) << c.name;
    }
    EXPECT_EQ(counter(COUNT_INCREMENT_MULTIPLY_TO_MULTIPLY_ADD), 0);
    expectUseCountsConsistent();
}

// The zero-factor multiply gives 0 * inf = +0, so (x + 1) * y and x * y + y
// differ at x = -1, y = inf: the intended difference of the rewrite.
TEST_F(MultiplyRuleTest, IncrementRuleDiffersOnInfinityByDesign) {
    t.options = {36, 54};
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* mul = op(OP_MUL_V, {op(OP_ADD_V, {x, floatLiteral(1.0f)}), y});
    exportValue(mul);
    const std::vector<uint32_t> words = {bitsOf(-1.0f), bitsOf(-1.0f), bitsOf(-1.0f),
                                         0x7F800000u,   0x7F800000u,   0x7F800000u};
    const InterpreterResult before = runTableOn(words)[0];
    ASSERT_EQ(combine(mul), AGAIN);
    const InterpreterResult after = runTableOn(words)[0];
    ASSERT_TRUE(before.ok && after.ok);
    EXPECT_EQ(before.outputs[0].value.words[0], 0u);
    EXPECT_NE(after.outputs[0].value.words[0], 0u);
}

TEST_F(MultiplyRuleTest, ScaledAllOnesDotBecomesDotWithTheScale) {
    t.options = {36, 118};
    IrInstruction* v = leaf();
    IrInstruction* s = leaf();
    IrInstruction* dot = op(OP_DOT3_V, {v, floatLiteral(1.0f)});
    IrInstruction* mul = op(OP_MUL_V, {s, dot});
    link(mul, 1, s, SWIZZLE_YYYY);
    exportValue(mul);
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(mul), AGAIN); });
    EXPECT_EQ(mul->opcode(), OP_DOT3_V);
    EXPECT_EQ(mul->operandDefinition(2), v);
    EXPECT_EQ(mul->operand(1).selector, 0x04010101u);  // w unused in a three-component dot
    EXPECT_FALSE(dot->isLive());
    EXPECT_EQ(counter(COUNT_MULTIPLY_SUM_TO_DOT), 1);
}

// The multiply's negation of the dot product (and a negated all-ones
// operand) moves onto the scale; an absolute value cannot move into the sum.
TEST_F(MultiplyRuleTest, DotRuleCarriesNegationAndRefusesAbsoluteValue) {
    t.options = {36, 118};
    IrInstruction* v = leaf();
    IrInstruction* s = leaf();
    IrInstruction* negatedDot = op(OP_DOT4_V, {floatLiteral(1.0f), v});
    negate(negatedDot, 1);
    IrInstruction* first = op(OP_MUL_V, {negatedDot, s});
    link(first, 2, s, SWIZZLE_XXXX);
    negate(first, 1);
    negate(first, 2);
    IrInstruction* secondDot = op(OP_DOT4_V, {v, floatLiteral(1.0f)});
    IrInstruction* second = op(OP_MUL_V, {secondDot, s});
    link(second, 2, s, SWIZZLE_ZZZZ);
    negate(second, 1);
    IrInstruction* absDot = op(OP_DOT4_V, {v, floatLiteral(1.0f)});
    IrInstruction* third = op(OP_MUL_V, {absDot, s});
    link(third, 2, s, SWIZZLE_XXXX);
    absolute(third, 1);
    exportValue(first, 0);
    exportValue(second, 1);
    exportValue(third, 2);
    expectMeaningKeptOnWords(exactWords(), [&] {
        EXPECT_EQ(combine(first), AGAIN);
        EXPECT_EQ(combine(second), AGAIN);
        EXPECT_EQ(combine(third), 0u);
    });
    EXPECT_EQ(first->opcode(), OP_DOT4_V);
    EXPECT_EQ(second->opcode(), OP_DOT4_V);
    EXPECT_TRUE(second->isSourceNegated(2));
    EXPECT_EQ(third->opcode(), OP_MUL_V);
    EXPECT_TRUE(absDot->isLive());
}

TEST_F(MultiplyRuleTest, ProductOfExponentialsBecomesExponentialOfSum) {
    t.options = {36, 119};
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* e1 = op(OP_EXP_IEEE_S, {p});
    link(e1, 1, p, SWIZZLE_XXXX);
    IrInstruction* e2 = op(OP_EXP_IEEE_S, {q});
    link(e2, 1, q, SWIZZLE_ZZZZ);
    IrInstruction* mul = op(OP_MUL_V, {e1, e2});
    absolute(mul, 1);  // changes nothing on an exponential, must not reach the sum
    exportValue(mul);
    expectMeaningKeptOnWords(integerExponentWords(), [&] { EXPECT_EQ(combine(mul), AGAIN); });
    EXPECT_EQ(mul->opcode(), OP_EXP_IEEE_S);
    IrInstruction* sum = mul->operandDefinition(1);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->opcode(), OP_ADD_V);
    EXPECT_EQ(sum->operand(0).selector, WRITE_MASK_W);
    EXPECT_EQ(mul->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_FALSE(mul->isSourceAbsolute(1));
    EXPECT_FALSE(e1->isLive());
    EXPECT_FALSE(e2->isLive());
}

TEST_F(MultiplyRuleTest, ProductOfExponentialsWithOneNegatedFactorIsNegated) {
    t.options = {36, 119};
    IrInstruction* p = leaf();
    IrInstruction* e1 = op(OP_EXP_IEEE_S, {p});
    link(e1, 1, p, SWIZZLE_YYYY);
    IrInstruction* e2 = op(OP_EXP_IEEE_S, {p});
    link(e2, 1, p, SWIZZLE_WWWW);
    negate(e2, 1);
    IrInstruction* mul = op(OP_MUL_V, {e1, e2});
    negate(mul, 2);
    exportValue(mul);
    expectMeaningKeptOnWords(integerExponentWords(), [&] { EXPECT_EQ(combine(mul), AGAIN); });
    EXPECT_EQ(mul->opcode(), OP_MOV);
    EXPECT_TRUE(mul->isSourceNegated(1));
    EXPECT_EQ(mul->operandDefinition(1)->opcode(), OP_EXP_IEEE_S);
}

TEST_F(MultiplyRuleTest, ExponentRuleRefusesSharedOrVectorExponentials) {
    t.options = {36, 119};
    IrInstruction* p = leaf();
    IrInstruction* shared = op(OP_EXP_IEEE_S, {p});
    link(shared, 1, p, SWIZZLE_XXXX);
    IrInstruction* square = op(OP_MUL_V, {shared, shared});
    IrInstruction* vector = op(OP_EXP_IEEE_S, {p});  // one exponential per component
    IrInstruction* other = op(OP_EXP_IEEE_S, {p});
    link(other, 1, p, SWIZZLE_XXXX);
    IrInstruction* mixed = op(OP_MUL_V, {vector, other});
    exportValue(square, 0);
    exportValue(mixed, 1);
    EXPECT_EQ(combine(square), 0u);
    EXPECT_EQ(combine(mixed), 0u);
    EXPECT_EQ(counter(COUNT_EXPONENTS_MULTIPLIED), 0);
}

// Options 118 and 119 are not permitted on Varrow: the rules never run.
TEST_F(MultiplyRuleTest, VarrowRunsNeitherDotNorExponentRule) {
    t.useVarrowTarget();
    t.options = {36, 118, 119};
    IrInstruction* s = leaf();
    IrInstruction* dotMul = op(OP_MUL_V, {s, op(OP_DOT3_V, {leaf(), floatLiteral(1.0f)})});
    link(dotMul, 1, s, SWIZZLE_XXXX);
    IrInstruction* e1 = op(OP_EXP_IEEE_S, {s});
    link(e1, 1, s, SWIZZLE_XXXX);
    IrInstruction* e2 = op(OP_EXP_IEEE_S, {s});
    link(e2, 1, s, SWIZZLE_YYYY);
    IrInstruction* expMul = op(OP_MUL_V, {e1, e2});
    exportValue(dotMul, 0);
    exportValue(expMul, 1);
    EXPECT_EQ(combine(dotMul), 0u);
    EXPECT_EQ(combine(expMul), 0u);
    EXPECT_EQ(dotMul->opcode(), OP_MUL_V);
    EXPECT_EQ(expMul->opcode(), OP_MUL_V);
}

// The shared chain rules run inside the multiply hook: a deep product
// chain is rotated at its root.
TEST_F(MultiplyRuleTest, ProductChainIsRebalancedAtItsRoot) {
    IrInstruction* m = op(OP_MUL_V, {leaf(), leaf()});
    for (int k = 0; k < 4; ++k) m = op(OP_MUL_V, {m, leaf()});
    exportValue(m);
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(m), 0u); });
    EXPECT_EQ(counter(COUNT_CHAIN_REBALANCED), 1);
}

TEST_F(MultiplyRuleTest, MultiplyHookNeedsOptionThirtySixAndAnUnmarkedInstruction) {
    t.options = {54};
    IrInstruction* mul = op(OP_MUL_V, {op(OP_ADD_V, {leaf(), floatLiteral(1.0f)}), leaf()});
    exportValue(mul);
    EXPECT_EQ(combine(mul), 0u);
    t.options = {36, 54};
    mul->flags[0] |= INSTR_NEEDED;
    EXPECT_EQ(combine(mul), 0u);
    EXPECT_EQ(mul->opcode(), OP_MUL_V);
}

// Multiply-add ------------------------------------------------------------------------

TEST_F(MultiplyRuleTest, PowerOfTwoFactorMovesIntoTheOutputShift) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* y = leaf();
    IrInstruction* x1 = op(OP_MUL_V, {a, b});
    IrInstruction* half = op(OP_MULADD_V, {x1, floatLiteral(0.5f), y});
    IrInstruction* x2 = op(OP_MUL_V, {a, b});
    IrInstruction* minusHalf = op(OP_MULADD_V, {x2, floatLiteral(-0.5f), y});
    exportValue(half, 0);
    exportValue(minusHalf, 1);
    expectMeaningKeptOnWords(exactWords(), [&] {
        EXPECT_EQ(combine(half), AGAIN_PROGRESS);
        EXPECT_EQ(combine(minusHalf), AGAIN_PROGRESS);
    });
    EXPECT_EQ(half->opcode(), OP_ADD_V);
    EXPECT_EQ(half->operandDefinition(1), x1);
    EXPECT_EQ(half->operandDefinition(2), y);
    EXPECT_FALSE(half->isSourceNegated(1));
    EXPECT_EQ(x1->outputShift, -1);
    EXPECT_EQ(minusHalf->opcode(), OP_ADD_V);
    EXPECT_TRUE(minusHalf->isSourceNegated(1));
    EXPECT_EQ(x2->outputShift, -1);
    EXPECT_EQ(counter(COUNT_MULTIPLIER_SUNK_INTO_SHIFT), 2);
}

// Varrow accepts only output shift 0: nothing to sink into.
TEST_F(MultiplyRuleTest, FactorStaysWhereTheTargetTakesNoShift) {
    t.useVarrowTarget();
    t.options = {36};
    IrInstruction* x = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* mad = op(OP_MULADD_V, {x, floatLiteral(0.5f), leaf()});
    exportValue(mad);
    EXPECT_EQ(combine(mad), 0u);
    EXPECT_EQ(mad->opcode(), OP_MULADD_V);
    EXPECT_EQ(x->outputShift, 0);
    // The same on the test target when its shift range is narrowed to 0.
    t.useTestTarget();
    t.target.minShift = 0;
    t.target.maxShift = 0;
    EXPECT_EQ(combine(mad), 0u);
    EXPECT_EQ(mad->opcode(), OP_MULADD_V);
}

// A product chain under a multiply-add is rebalanced, unless the second
// source is a single literal.
TEST_F(MultiplyRuleTest, MultiplyAddChainIsRebalancedUnlessItsFactorIsALiteral) {
    auto chain = [&](IrInstruction* factor) {
        IrInstruction* m = op(OP_MUL_V, {leaf(), leaf()});
        for (int k = 0; k < 4; ++k) m = op(OP_MUL_V, {m, leaf()});
        IrInstruction* mad = op(OP_MULADD_V, {m, factor, leaf()});
        exportValue(mad, static_cast<int32_t>(leaves.size()));
        return mad;
    };
    IrInstruction* literalFactor = chain(floatLiteral(3.0f));
    EXPECT_EQ(combine(literalFactor), 0u);
    EXPECT_EQ(counter(COUNT_CHAIN_REBALANCED), 0);
    IrInstruction* valueFactor = chain(leaf());
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(valueFactor), 0u); });
    EXPECT_EQ(counter(COUNT_CHAIN_REBALANCED), 1);
    EXPECT_EQ(valueFactor->opcode(), OP_MULADD_V);
}

// The addend may read the product the chain starts from: it is put aside
// while the chain is rebalanced, but its read still counts, so the product
// is not rotated in place under it. mad(p, a, p.ywxx), p a deep product,
// keeps its value.
TEST_F(MultiplyRuleTest, MultiplyAddChainKeepsAProductItsAddendReads) {
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    for (int k = 0; k < 4; ++k) product = op(OP_MUL_V, {product, leaf()});
    IrInstruction* mad = op(OP_MULADD_V, {product, leaf(), product});
    link(mad, 3, product, makeSelector(1, 3, 0, 0));
    exportValue(mad);
    expectMeaningKeptOnWords(exactWords(), [&] { combine(mad); });
    EXPECT_EQ(mad->operandDefinition(3), product);
}

// Constants meet across a multiply-add and its product: mad(x * 5, 3, y)
// becomes mad(x, 15, y) when the constant pool holds 15.
TEST_F(MultiplyRuleTest, ConstantsOfTheProductAreRegrouped) {
    floatLiteral(15.0f);
    IrInstruction* x = leaf();
    IrInstruction* product = op(OP_MUL_V, {x, floatLiteral(5.0f)});
    link(product, 2, product->operandDefinition(2), SWIZZLE_XXXX);
    IrInstruction* mad = op(OP_MULADD_V, {product, floatLiteral(3.0f), leaf()});
    link(mad, 2, mad->operandDefinition(2), SWIZZLE_XXXX);
    exportValue(mad);
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(mad), 0u); });
    EXPECT_EQ(counter(COUNT_CONSTANTS_REGROUPED), 1);
    EXPECT_EQ(mad->opcode(), OP_MULADD_V);
}

// The entries of the halved-sum rule, checked against the value
// 0.5σ(s_n n + s_c c) + s_3 n for every sign combination: a rewrite must
// apply exactly where that value is a halved sum, and keep it.
TEST_F(MultiplyRuleTest, HalvedDifferencePlusTermBecomesHalvedSumForEverySignKey) {
    // Conservative folding skips the output-shift sinking, which would
    // otherwise take the factor 0.5 first.
    t.conservative = true;
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    std::vector<IrInstruction*> mads;
    std::vector<bool> expected;
    for (uint32_t key = 0; key < 32; ++key) {
        IrInstruction* sum = op(OP_ADD_V, {p, q});  // n = source 2 (q), c = source 1 (p)
        if (key & 8) negate(sum, 2);
        if (key & 16) negate(sum, 1);
        IrInstruction* mad = op(OP_MULADD_V, {sum, floatLiteral(0.5f), q});
        if (key & 1) negate(mad, 2);
        if (key & 2) negate(mad, 1);
        if (key & 4) negate(mad, 3);
        exportValue(mad, static_cast<int32_t>(key));
        mads.push_back(mad);
        const int sigma = ((key & 1) ? -1 : 1) * ((key & 2) ? -1 : 1);
        const int sn = (key & 8) ? -1 : 1;
        const int s3 = (key & 4) ? -1 : 1;
        expected.push_back(sigma * sn != s3);
    }
    expectMeaningKeptOnWords(exactWords(), [&] {
        for (IrInstruction* mad : mads) combine(mad);
    });
    for (uint32_t key = 0; key < 32; ++key) {
        EXPECT_EQ(mads[key]->opcode() == OP_ADD_V, expected[key]) << "key " << key;
        if (expected[key]) {
            EXPECT_EQ(mads[key]->outputShift, -1) << "key " << key;
        }
    }
}

TEST_F(MultiplyRuleTest, HalvedSumRuleOnVarrowNeedsTheMultiplyAddsOwnShift) {
    t.useVarrowTarget();
    t.options = {36};
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    auto build = [&](int32_t shift, float factor, int32_t n) {
        IrInstruction* sum = op(OP_ADD_V, {p, q});
        negate(sum, 2);
        IrInstruction* mad = op(OP_MULADD_V, {sum, floatLiteral(factor), q});
        mad->outputShift = shift;
        exportValue(mad, n);
        return mad;
    };
    IrInstruction* plain = build(0, 0.5f, 0);
    IrInstruction* shifted = build(1, 0.5f, 1);
    IrInstruction* doubled = build(1, 2.0f, 2);
    expectMeaningKeptOnWords(exactWords(), [&] {
        EXPECT_EQ(combine(plain), 0u);
        EXPECT_EQ(combine(shifted), AGAIN);
        EXPECT_EQ(combine(doubled), 0u);
    });
    EXPECT_EQ(plain->opcode(), OP_MULADD_V);
    EXPECT_EQ(shifted->opcode(), OP_ADD_V);
    EXPECT_EQ(shifted->operandDefinition(1), p);
    EXPECT_EQ(shifted->operandDefinition(2), q);
    EXPECT_EQ(shifted->outputShift, 0);
    EXPECT_EQ(doubled->opcode(), OP_MULADD_V);
    // 2.0 in place of 0.5 does nothing on the test target either (with the
    // output-shift sinking, which would take the factor 2.0, held off).
    t.useTestTarget();
    t.conservative = true;
    EXPECT_EQ(combine(doubled), 0u);
    EXPECT_EQ(doubled->opcode(), OP_MULADD_V);
}

TEST_F(MultiplyRuleTest, HalvedSumOnTheTestTargetTakesShiftMinusOne) {
    t.conservative = true;
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* sum = op(OP_ADD_V, {p, q});
    negate(sum, 2);
    IrInstruction* mad = op(OP_MULADD_V, {floatLiteral(0.5f), sum, q});
    exportValue(mad);
    expectMeaningKeptOnWords(exactWords(), [&] { EXPECT_EQ(combine(mad), AGAIN); });
    EXPECT_EQ(mad->opcode(), OP_ADD_V);
    EXPECT_EQ(mad->outputShift, -1);
    EXPECT_FALSE(sum->isLive());
    EXPECT_EQ(counter(COUNT_HALVED_SUM_TO_ADD), 1);
}

TEST_F(MultiplyRuleTest, MultiplyAddByOneBecomesAdd) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* one = op(OP_MULADD_V, {x, floatLiteral(1.0f), y});
    IrInstruction* minusOne = op(OP_MULADD_V, {x, floatLiteral(1.0f), y});
    negate(minusOne, 2);
    exportValue(one, 0);
    exportValue(minusOne, 1);
    t.options = {};  // the rule runs only with option 36, like the whole hook
    EXPECT_EQ(combine(one), 0u);
    t.options = {36};
    // Intended differences, outside the table: mad(-0, 1, -0) is +0 where
    // add(-0, -0) is -0 (the zero-factor product's sign of zero), and
    // mad(NaN, -1, y) keeps the NaN's sign where add(-NaN, y) flips it.
    expectMeaningKeptOnWords(wordsWithoutNaN(), [&] {
        EXPECT_EQ(combine(one), AGAIN);
        EXPECT_EQ(combine(minusOne), AGAIN);
    });
    EXPECT_EQ(one->opcode(), OP_ADD_V);
    EXPECT_EQ(minusOne->opcode(), OP_ADD_V);
    EXPECT_TRUE(minusOne->isSourceNegated(1));
    EXPECT_EQ(counter(COUNT_MULTIPLY_ADD_BY_ONE), 2);
}

TEST_F(MultiplyRuleTest, MultiplyAddByOneKeepsTheHalvingForm) {
    t.useVarrowTarget();
    t.options = {36};
    IrInstruction* mad = op(OP_MULADD_V, {leaf(), floatLiteral(1.0f), floatLiteral(0.5f)});
    mad->outputShift = 1;
    exportValue(mad);
    EXPECT_EQ(combine(mad), 0u);
    EXPECT_EQ(mad->opcode(), OP_MULADD_V);
}

// The dot-forming rules' shape: mad(a.x, b.x, d.y) written in x, exported.
class DotAddRuleTest : public MultiplyRuleTest {
protected:
    // A dot product adds its products in its own order: where two of them
    // are NaNs, which one comes out is left to the host's arithmetic.
    DotAddRuleTest() { nanMatch = NanMatch::ANY_NAN; }

    // a.y * b.y written in y.
    IrInstruction* productInY(IrInstruction* a, IrInstruction* b) {
        IrInstruction* product = op(OP_MUL_V, {a, b});
        product->operand(0).selector = WRITE_MASK_Y;
        link(product, 1, a, 0x04040104);
        link(product, 2, b, 0x04040104);
        return product;
    }
    IrInstruction* madOnY(IrInstruction* a, IrInstruction* b, IrInstruction* d) {
        IrInstruction* mad = op(OP_MULADD_V, {a, b, d});
        mad->operand(0).selector = WRITE_MASK_X;
        link(mad, 1, a, 0x04040400);
        link(mad, 2, b, 0x04040400);
        link(mad, 3, d, 0x04040401);
        exportValue(mad, 0, SWIZZLE_XXXX);
        return mad;
    }
};

// The reserved per-channel word marks one channel of the instruction and of
// the product it adds.
TEST_F(DotAddRuleTest, ProductPlusProductBecomesTwoComponentDot) {
    t.options = {36, 120};
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* product = productInY(a, b);
    product->reserved2 = 0x00000100;
    IrInstruction* mad = madOnY(a, b, product);
    mad->reserved2 = 0x00000001;
    expectKept([&] { EXPECT_EQ(combine(mad), AGAIN); });
    EXPECT_EQ(mad->opcode(), OP_DOT2ADD_V);
    EXPECT_EQ(mad->operand(1).selector, 0x04040100u);
    EXPECT_FALSE(product->isLive());
    EXPECT_EQ(counter(COUNT_DOT2_ADD_FORMED), 1);
}

TEST_F(DotAddRuleTest, ProductPlusTwoComponentDotBecomesThreeComponentDot) {
    t.options = {36, 120};
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* dot2 = op(OP_DOT2ADD_V, {a, b, floatLiteral(0.0f)});
    dot2->operand(0).selector = WRITE_MASK_Y;
    link(dot2, 1, a, 0x04040201);
    link(dot2, 2, b, 0x04040201);
    dot2->reserved2 = 0x00000100;
    IrInstruction* mad = madOnY(a, b, dot2);
    mad->reserved2 = 0x00000001;
    expectKept([&] { EXPECT_EQ(combine(mad), AGAIN); });
    EXPECT_EQ(mad->opcode(), OP_DOT3_V);
    EXPECT_FALSE(dot2->isLive());
    EXPECT_EQ(counter(COUNT_DOT3_FROM_DOT2_ADD), 1);
}

TEST_F(DotAddRuleTest, DotAddRulesNeedTheMarkedChannelsAndOptionOneTwenty) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* product = productInY(a, b);
    IrInstruction* mad = madOnY(a, b, product);
    t.options = {36, 120};
    EXPECT_EQ(combine(mad), 0u);  // no reserved byte set
    product->reserved2 = 0x00000100;
    mad->reserved2 = 0x00000101;  // two bytes
    EXPECT_EQ(combine(mad), 0u);
    mad->reserved2 = 0x00000001;
    t.options = {36};
    EXPECT_EQ(combine(mad), 0u);
    t.useVarrowTarget();
    t.options = {36, 120};
    EXPECT_EQ(combine(mad), 0u);
    EXPECT_EQ(mad->opcode(), OP_MULADD_V);
    EXPECT_TRUE(product->isLive());
}

// Integer add and subtract ----------------------------------------------------------------

class IntegerRuleTest : public MultiplyRuleTest {
protected:
    IntegerRuleTest() { t.options = {}; }  // the integer rules need no option
    IrInstruction* negation(IrInstruction* y) { return op(OP_ISUB, {intLiteral(0), y}); }
};

TEST_F(IntegerRuleTest, AddOfNegationBecomesSubtract) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* right = op(OP_IADD, {x, negation(y)});
    IrInstruction* leftNegation = negation(y);
    IrInstruction* left = op(OP_IADD, {leftNegation, x});
    exportValue(right, 0);
    exportValue(left, 1);
    expectKept([&] {
        EXPECT_EQ(combine(right), AGAIN_PROGRESS);
        EXPECT_EQ(combine(left), AGAIN_PROGRESS);
    });
    EXPECT_EQ(right->opcode(), OP_ISUB);
    EXPECT_EQ(right->operandDefinition(1), x);
    EXPECT_EQ(right->operandDefinition(2), y);
    EXPECT_EQ(left->opcode(), OP_ISUB);
    EXPECT_EQ(left->operandDefinition(1), x);
    EXPECT_EQ(left->operandDefinition(2), y);
    EXPECT_FALSE(leftNegation->isLive());
    EXPECT_EQ(counter(COUNT_NEGATION_ADD_TO_SUBTRACT), 2);
}

TEST_F(IntegerRuleTest, AddOfNegationRefusals) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    // A sign-bit modifier is no integer negation.
    IrInstruction* modified = op(OP_IADD, {x, negation(y)});
    negate(modified, 2);
    IrInstruction* negatedZero = negation(y);
    negate(negatedZero, 1);
    IrInstruction* notZero = op(OP_IADD, {x, negatedZero});
    // A subtract that writes less than the add reads; the other source is
    // not tried.
    IrInstruction* partial = negation(y);
    partial->operand(0).selector = WRITE_MASK_X;
    IrInstruction* partialAdd = op(OP_IADD, {partial, negation(y)});
    partialAdd->operand(0).selector = WRITE_MASK_X;
    link(partialAdd, 1, partial, SWIZZLE_IDENTITY);
    for (IrInstruction* i : {modified, notZero, partialAdd}) {
        exportValue(i, i->id);
        EXPECT_EQ(combine(i), 0u);
        EXPECT_EQ(i->opcode(), OP_IADD);
    }
    EXPECT_EQ(counter(COUNT_NEGATION_ADD_TO_SUBTRACT), 0);
}

TEST_F(IntegerRuleTest, SubtractRules) {
    IrInstruction* x = leaf();
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* inner = negation(x);
    IrInstruction* doubleNegation = op(OP_ISUB, {intLiteral(0), inner});
    link(doubleNegation, 2, inner, 0x00010203);
    IrInstruction* subtractNegation = op(OP_ISUB, {p, negation(q)});
    IrInstruction* difference = op(OP_ISUB, {p, q});
    IrInstruction* negatedDifference = op(OP_ISUB, {intLiteral(0), difference});
    exportValue(doubleNegation, 0);
    exportValue(subtractNegation, 1);
    exportValue(negatedDifference, 2);
    expectKept([&] {
        EXPECT_EQ(combine(doubleNegation), AGAIN_PROGRESS);
        EXPECT_EQ(combine(subtractNegation), AGAIN_PROGRESS);
        EXPECT_EQ(combine(negatedDifference), AGAIN_PROGRESS);
    });
    EXPECT_EQ(doubleNegation->opcode(), OP_MOV);
    EXPECT_EQ(doubleNegation->operandDefinition(1), x);
    EXPECT_EQ(doubleNegation->operand(1).selector, 0x00010203u);
    EXPECT_FALSE(inner->isLive());
    EXPECT_EQ(subtractNegation->opcode(), OP_IADD);
    EXPECT_EQ(subtractNegation->operandDefinition(2), q);
    EXPECT_EQ(negatedDifference->opcode(), OP_ISUB);
    EXPECT_EQ(negatedDifference->operandDefinition(1), q);
    EXPECT_EQ(negatedDifference->operandDefinition(2), p);
    EXPECT_FALSE(difference->isLive());
}

TEST_F(IntegerRuleTest, SubtractRulesLeaveOtherSubtractsAlone) {
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* plain = op(OP_ISUB, {p, op(OP_ISUB, {p, q})});
    IrInstruction* modified = op(OP_ISUB, {intLiteral(0), op(OP_ISUB, {p, q})});
    negate(modified, 2);
    exportValue(plain, 0);
    exportValue(modified, 1);
    EXPECT_EQ(combine(plain), 0u);
    EXPECT_EQ(combine(modified), 0u);
    expectUseCountsConsistent();
}

// Bitwise and -------------------------------------------------------------------------------

class AndRuleTest : public MultiplyRuleTest {
protected:
    AndRuleTest() { t.options = {36}; }
    IrInstruction* maskedCompare(uint32_t compare, IrInstruction* a, IrInstruction* b) {
        return op(OP_AND, {op(compare, {a, b}), intLiteral(static_cast<int32_t>(0x3F800000))});
    }
};

// The interpreter shows where an integer compare and the float compare of
// the same words part: for every kind, some words of the table compare
// differently; against a literal that is neither a zero nor a NaN, equal
// and not equal agree on every word.
TEST_F(AndRuleTest, IntegerAndFloatComparesAgreeOnlyForEqualityWithABitExactLiteral) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    const uint32_t integerCompares[4] = {OP_ISETE, OP_ISETNE, OP_ISETGT, OP_ISETGTE};
    const uint32_t floatCompares[4] = {OP_SETE_V, OP_SETNE_V, OP_SETGT_V, OP_SETGTE_V};
    for (int k = 0; k < 4; ++k) {
        exportValue(maskedCompare(integerCompares[k], x, y), 2 * k);
        exportValue(op(floatCompares[k], {x, y}), 2 * k + 1);
    }
    IrInstruction* literal = intLiteral(5, static_cast<int32_t>(0xC0400000), 0x7F800000, 1);
    for (int k = 0; k < 2; ++k) {
        exportValue(maskedCompare(integerCompares[k], x, literal), 8 + 2 * k);
        exportValue(op(floatCompares[k], {x, literal}), 9 + 2 * k);
    }
    // The fixture's table, then words that pair up (as the two leaves of a
    // row read words three apart): +0 and -0, two NaNs, -2.0 and -1.0, a
    // NaN and 2.0.
    std::vector<uint32_t> words = ruleInputWords();
    for (uint32_t w : {0x00000000u, 0x7FC00000u, bitsOf(-2.0f), 0x80000000u, 0x7FC00000u,
                       bitsOf(-1.0f), bitsOf(1.0f), bitsOf(2.0f)})
        words.push_back(w);
    bool differs[6] = {};
    for (const InterpreterResult& r : runTableOn(words)) {
        ASSERT_TRUE(r.ok) << r.error;
        for (int k = 0; k < 6; ++k)
            for (int c = 0; c < 4; ++c)
                if (r.outputs[2 * k].value.words[c] != r.outputs[2 * k + 1].value.words[c])
                    differs[k] = true;
    }
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(differs[k]) << "kind " << k;
    EXPECT_FALSE(differs[4]);
    EXPECT_FALSE(differs[5]);
}

TEST_F(AndRuleTest, MaskedEqualityWithALiteralBecomesFloatCompare) {
    IrInstruction* x = leaf();
    IrInstruction* literal = intLiteral(5, static_cast<int32_t>(0xC0400000), 0x7F800000, 1);
    IrInstruction* equal = maskedCompare(OP_ISETE, literal, x);
    IrInstruction* compare = equal->operandDefinition(1);
    IrInstruction* notEqual = maskedCompare(OP_ISETNE, x, literal);
    link(notEqual, 1, notEqual->operandDefinition(1), 0x00010203);
    exportValue(equal, 0);
    exportValue(notEqual, 1);
    expectKept([&] {
        EXPECT_EQ(combine(equal), AGAIN);
        EXPECT_EQ(combine(notEqual), AGAIN);
    });
    EXPECT_EQ(equal->opcode(), OP_SETE_V);
    EXPECT_EQ(equal->operandDefinition(1), literal);
    EXPECT_EQ(equal->operandDefinition(2), x);
    EXPECT_EQ(notEqual->opcode(), OP_SETNE_V);
    EXPECT_EQ(notEqual->operand(1).selector, 0x00010203u);
    EXPECT_FALSE(compare->isLive());
    EXPECT_EQ(counter(COUNT_AND_OF_COMPARE_TO_FLOAT_COMPARE), 2);
}

TEST_F(AndRuleTest, CompareKindsAndOperandsThatWouldChangeTheResultStay) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    std::vector<IrInstruction*> kept = {
        maskedCompare(OP_ISETGT, x, intLiteral(5)),           // ordering differs on negative words
        maskedCompare(OP_ISETGTE, intLiteral(5), x),          // and on NaN patterns
        maskedCompare(OP_ISETE, x, y),                        // +0 and -0, NaN
        maskedCompare(OP_ISETE, x, intLiteral(0)),            // -0 equals 0 as a float
        maskedCompare(OP_ISETNE, x, intLiteral(0x7FC00000)),  // a NaN equals nothing
    };
    IrInstruction* negatedOne = maskedCompare(OP_ISETE, x, intLiteral(5));
    negate(negatedOne, 2);  // reads the bits of -1.0
    kept.push_back(negatedOne);
    for (IrInstruction* i : kept) {
        exportValue(i, i->id);
        EXPECT_EQ(combine(i), 0u);
        EXPECT_EQ(i->opcode(), OP_AND);
    }
    EXPECT_EQ(counter(COUNT_AND_OF_COMPARE_TO_FLOAT_COMPARE), 0);
}

TEST_F(AndRuleTest, TargetPropertyKeepsTheIntegerMask) {
    t.target.properties.resize(OP_ISETE + 1);
    t.target.properties[OP_ISETE].flags = 0x4000;
    IrInstruction* i = maskedCompare(OP_ISETE, leaf(), intLiteral(5));
    exportValue(i);
    EXPECT_EQ(combine(i), 0u);
    EXPECT_EQ(i->opcode(), OP_AND);
}

TEST_F(AndRuleTest, AndChainIsRebalancedAtItsRoot) {
    IrInstruction* m = op(OP_AND, {leaf(), leaf()});
    for (int k = 0; k < 4; ++k) m = op(OP_AND, {m, leaf()});
    IrInstruction* user = op(OP_AND, {m, leaf()});
    exportValue(user);
    EXPECT_EQ(combine(m, user, 1), 0u);  // not a root: its user is an and
    EXPECT_EQ(counter(COUNT_CHAIN_REBALANCED), 0);
    expectKept([&] { EXPECT_EQ(combine(user), 0u); });
    EXPECT_EQ(counter(COUNT_CHAIN_REBALANCED), 1);
}

}  // namespace
}  // namespace zel::test
