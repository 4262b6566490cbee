// Compare rewriting: a compare with 0.0 of a 0/1 select or of a compare of
// a difference p - q becomes one compare of p and q; the IR interpreter runs
// the program before and after on tables of inputs with signed zeros,
// denormals, equal values and, separately, infinities and NaN.
#include "compiler/opt/CompareRewriting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/ir/IrContext.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

// The shapes of S, the value compared with 0.0.
enum class Shape {
    SelectEqual01,       // CNDE(d, 0.0, 1.0)
    SelectEqual10,       // CNDE(d, 1.0, 0.0)
    GreaterAbs,          // SETGT(|d|, 0.0)
    ZeroGreater,         // SETGT(0.0, d)
    SelectGreaterEqual,  // CNDGTE(d, 0.0, 1.0)
    Greater,             // SETGT(d, 0.0)
    SelectGreater10,     // CNDGT(d, 1.0, 0.0)
};

struct Pattern {
    const char* name;
    Shape shape;
    bool notEqualForm;  // X = SETNE(S, 0.0) instead of SETGTE(0.0, S)
    uint32_t expectedOpcode;
    bool exchanged;  // q is compared first
};

// Every pattern, with what it must become.
const Pattern PATTERNS[] = {
    {"cnde 0 1", Shape::SelectEqual01, false, OP_SETE_V, false},
    {"cnde 1 0", Shape::SelectEqual10, false, OP_SETNE_V, false},
    {"setgt abs", Shape::GreaterAbs, false, OP_SETE_V, false},
    {"setgt 0 d", Shape::ZeroGreater, false, OP_SETGTE_V, false},
    {"cndgte 0 1", Shape::SelectGreaterEqual, false, OP_SETGTE_V, false},
    {"setgt d 0", Shape::Greater, false, OP_SETGTE_V, true},
    {"cndgt 1 0", Shape::SelectGreater10, false, OP_SETGTE_V, true},
    {"setne of cndgte", Shape::SelectGreaterEqual, true, OP_SETGT_V, true},
};

// Leaf tables. Leaf k, component c of row r reads word (r + 3k + c) mod n,
// so with six words p (leaf 0) and q (leaf 1) meet the pairs (w0, w3),
// (w1, w4), (w2, w5) and their mirrors.
std::vector<uint32_t> pairedFiniteWords() {
    return {bitsOf(0.0f), bitsOf(1.0f), bitsOf(2.5f), bitsOf(-0.0f), bitsOf(1.0f), bitsOf(-7.0f)};
}
std::vector<uint32_t> pairedDenormalWords() {
    return {0x00000001u, 0x00000002u, bitsOf(1e-30f), 0x00000002u, 0x80000001u, bitsOf(1e-30f)};
}
// Equal infinities (their difference is NaN) and a NaN input.
std::vector<uint32_t> pairedNonFiniteWords() {
    return {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7F800000u, 0xFF800000u, bitsOf(1.0f)};
}

class CompareRewritingTest : public RuleFixture {
protected:
    struct Built {
        IrInstruction *p, *q, *d, *s, *x, *e;
    };

    // p, q leaves; d = p + (-q); S of the shape; X compares S with 0.0.
    Built build(const Pattern& pattern) {
        Built b{};
        b.p = leaf();
        b.q = leaf();
        b.d = op(OP_ADD_V, {b.p, b.q});
        b.d->operand(2).setFlags(OPERAND_NEGATE, true);
        IrInstruction* zero = floatLiteral(0.0f);
        IrInstruction* one = floatLiteral(1.0f);
        switch (pattern.shape) {
            case Shape::SelectEqual01: b.s = op(OP_CNDE_V, {b.d, zero, one}); break;
            case Shape::SelectEqual10: b.s = op(OP_CNDE_V, {b.d, one, zero}); break;
            case Shape::GreaterAbs:
                b.s = op(OP_SETGT_V, {b.d, zero});
                b.s->operand(1).setFlags(OPERAND_ABS, true);
                break;
            case Shape::ZeroGreater: b.s = op(OP_SETGT_V, {zero, b.d}); break;
            case Shape::SelectGreaterEqual: b.s = op(OP_CNDGTE_V, {b.d, zero, one}); break;
            case Shape::Greater: b.s = op(OP_SETGT_V, {b.d, zero}); break;
            case Shape::SelectGreater10: b.s = op(OP_CNDGT_V, {b.d, one, zero}); break;
        }
        b.x = pattern.notEqualForm ? op(OP_SETNE_V, {b.s, zero}) : op(OP_SETGTE_V, {zero, b.s});
        b.e = exportValue(b.x);
        return b;
    }

    void rewrite(IrInstruction* x) { rewriteCompareOfSelect(*x, nullptr, 0, *program, context); }

    // The program's outputs, one run per row of `words`.
    std::vector<InterpreterResult> outputs(const std::vector<uint32_t>& words) {
        return runTableOn(words);
    }
    bool sameOnEveryRow(const std::vector<InterpreterResult>& a,
                        const std::vector<InterpreterResult>& b) {
        for (size_t row = 0; row < a.size(); ++row)
            if (!sameOutputs(a[row], b[row])) return false;
        return true;
    }
};

// Every pattern becomes the compare of p and q its table row names, keeps
// the program's results on finite values (signed zeros, equal values,
// denormals), and the select, the difference and their uses go.
TEST_F(CompareRewritingTest, EveryPatternBecomesOneCompareOfTheTwoValues) {
    for (const Pattern& pattern : PATTERNS) {
        SCOPED_TRACE(pattern.name);
        for (const auto& words : {pairedFiniteWords(), pairedDenormalWords()}) {
            newProgram();
            const Built b = build(pattern);
            const int32_t before = counter(COUNT_COMPARE_OF_SELECT);
            expectMeaningKeptOnWords(words, [&] { rewrite(b.x); });
            EXPECT_EQ(b.x->opcode(), pattern.expectedOpcode) << dump();
            IrInstruction* first = pattern.exchanged ? b.q : b.p;
            IrInstruction* second = pattern.exchanged ? b.p : b.q;
            EXPECT_EQ(b.x->operand(1).definition, first) << dump();
            EXPECT_EQ(b.x->operand(2).definition, second) << dump();
            EXPECT_FALSE(b.x->operand(1).negated() || b.x->operand(2).negated());
            EXPECT_FALSE(b.s->isLive());
            EXPECT_FALSE(b.d->isLive());
            EXPECT_EQ(counter(COUNT_COMPARE_OF_SELECT), before + 1);
        }
    }
}

// The patterns compare the difference p - q with 0; the rewrite compares p
// with q. Where the difference is NaN while p and q compare (equal
// infinities), or a NaN input makes the difference NaN, the two can
// disagree: every pattern does on this table. That is the accepted price
// of the rewrite; the one-minus-a-compare pattern below stays exact.
TEST_F(CompareRewritingTest, DifferencePatternsDisagreeOnEqualInfinitiesAndNaN) {
    for (const Pattern& pattern : PATTERNS) {
        SCOPED_TRACE(pattern.name);
        newProgram();
        const Built b = build(pattern);
        const std::vector<InterpreterResult> before = outputs(pairedNonFiniteWords());
        rewrite(b.x);
        verify();
        ASSERT_EQ(b.x->opcode(), pattern.expectedOpcode);
        EXPECT_FALSE(sameOnEveryRow(before, outputs(pairedNonFiniteWords())));
    }
}

// X = SETGTE(0.0, 1.0 - SETGT(a.x, b.y)) is SETGT(a.x, b.y), exactly, on
// every input including NaN and infinities; the literal may be either
// operand of the add.
TEST_F(CompareRewritingTest, OneMinusCompareBecomesTheCompare) {
    for (int oneFirst = 0; oneFirst < 2; ++oneFirst) {
        SCOPED_TRACE(oneFirst);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* t = op(OP_SETGT_V, {a, b});
        t->operand(1).selector = SWIZZLE_XXXX;
        t->operand(2).selector = SWIZZLE_YYYY;
        IrInstruction* one = floatLiteral(1.0f);
        IrInstruction* s = oneFirst ? op(OP_ADD_V, {one, t}) : op(OP_ADD_V, {t, one});
        s->operand(oneFirst ? 2 : 1).setFlags(OPERAND_NEGATE, true);
        IrInstruction* x = op(OP_SETGTE_V, {floatLiteral(0.0f), s});
        x->operand(2).selector = makeSelector(2, 0, 3, 1);
        exportValue(x);
        expectMeaningKeptOnWords(ruleInputWords(), [&] { rewrite(x); });
        EXPECT_EQ(x->opcode(), OP_SETGT_V);
        EXPECT_EQ(x->operand(1).definition, a);
        EXPECT_EQ(x->operand(2).definition, b);
        EXPECT_EQ(x->operand(1).selector, SWIZZLE_XXXX);
        EXPECT_EQ(x->operand(2).selector, SWIZZLE_YYYY);
        EXPECT_FALSE(s->isLive());
        EXPECT_FALSE(t->isLive());
    }
}

// A compare whose channels compare different pairs is not one compare.
TEST_F(CompareRewritingTest, OneMinusCompareOfSeveralPairsStays) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* t = op(OP_SETGT_V, {a, b});
    IrInstruction* s = op(OP_ADD_V, {floatLiteral(1.0f), t});
    s->operand(2).setFlags(OPERAND_NEGATE, true);
    IrInstruction* x = op(OP_SETGTE_V, {floatLiteral(0.0f), s});
    exportValue(x);
    rewrite(x);
    EXPECT_EQ(x->opcode(), OP_SETGTE_V);
    EXPECT_EQ(x->operand(2).definition, s);
}

// d = p + c with a literal c: the literal becomes -c read negated, and X
// compares p with the literal -c.
TEST_F(CompareRewritingTest, LiteralDifferenceIsReadNegated) {
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute);
        newProgram();
        Built b{};
        b.p = leaf();
        b.d = op(OP_ADD_V, {b.p, floatLiteral(2.5f, -1.0f, 0.0f, -0.0f)});
        b.d->operand(2).setFlags(OPERAND_ABS, absolute);
        b.s = op(OP_CNDE_V, {b.d, floatLiteral(0.0f), floatLiteral(1.0f)});
        b.x = op(OP_SETGTE_V, {floatLiteral(0.0f), b.s});
        exportValue(b.x);
        expectMeaningKeptOnWords(pairedFiniteWords(), [&] { rewrite(b.x); });
        ASSERT_EQ(b.x->opcode(), OP_SETE_V) << dump();
        EXPECT_EQ(b.x->operand(1).definition, b.p);
        const IrInstruction* literal = b.x->operand(2).definition;
        ASSERT_TRUE(literal != nullptr && literal->isLiteralDeclaration());
        const float expected[4] = {-2.5f, absolute ? -1.0f : 1.0f, -0.0f, absolute ? -0.0f : 0.0f};
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t k = selectorByte(b.x->operand(2).selector, c);
            ASSERT_LE(k, 3u);
            EXPECT_EQ(literal->literalValue(static_cast<int>(k)), bitsOf(expected[c])) << c;
        }
    }
}

// What must stop the rewrite. Each case changes one thing of the first
// pattern (or of the one named) and the program must stay as it was.
TEST_F(CompareRewritingTest, ShapesThatAreNotThePatternStay) {
    struct Case {
        const char* name;
        int pattern;
        std::function<void(Built&)> change;
    };
    const Case cases[] = {
        {"compare with 0.5", 0, [this](Built& b) { link(b.x, 1, floatLiteral(0.5f)); }},
        {"select of 0 and 2", 0, [this](Built& b) { link(b.s, 3, floatLiteral(2.0f)); }},
        {"negated difference in the select", 0,
         [](Built& b) { b.s->operand(1).setFlags(OPERAND_NEGATE, true); }},
        {"negated read of the select", 0,
         [](Built& b) { b.x->operand(2).setFlags(OPERAND_NEGATE, true); }},
        {"saturated difference", 0, [](Built& b) { b.d->saturate = 1; }},
        {"scaled difference", 0, [](Built& b) { b.d->outputShift = -3; }},
        {"abs-negated subtrahend", 0,
         [](Built& b) { b.d->operand(2).setFlags(OPERAND_ABS, true); }},
        {"plain sum", 0, [](Built& b) { b.d->operand(2).setFlags(OPERAND_NEGATE, false); }},
        {"negated minuend", 0, [](Built& b) { b.d->operand(1).setFlags(OPERAND_NEGATE, true); }},
        {"difference is a multiply", 0, [this](Built& b) { b.d->changeOpcode(OP_MUL_V, context); }},
        // A negated difference read by SETGT(d, 0.0) compares -d.
        {"negated difference in setgt d 0", 5,
         [](Built& b) { b.s->operand(1).setFlags(OPERAND_NEGATE, true); }},
        {"abs compare under the target flag", 2,
         [this](Built&) { t.target.targetFlags |= 0x40000; }},
        {"select reads a constant channel", 0,
         [](Built& b) { b.s->operand(0).selector = makeSelector(MASK_WRITTEN, MASK_ZERO, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        t.target.targetFlags = 0x105843;
        Built b = build(PATTERNS[c.pattern]);
        c.change(b);
        const uint32_t opcode = b.x->opcode();
        IrInstruction* source1 = b.x->operand(1).definition;
        IrInstruction* source2 = b.x->operand(2).definition;
        expectMeaningKeptOnWords(pairedFiniteWords(), [&] { rewrite(b.x); });
        EXPECT_EQ(b.x->opcode(), opcode) << dump();
        EXPECT_EQ(b.x->operand(1).definition, source1);
        EXPECT_EQ(b.x->operand(2).definition, source2);
        EXPECT_TRUE(b.s->isLive());
    }
    t.target.targetFlags = 0x105843;
}

// A select or difference that other instructions also read stays for
// them; the compare reads p and q and every use count stays exact.
TEST_F(CompareRewritingTest, SharedSelectAndDifferenceStay) {
    for (int shared = 0; shared < 2; ++shared) {
        SCOPED_TRACE(shared);
        newProgram();
        const Built b = build(PATTERNS[0]);
        exportValue(shared == 0 ? b.s : b.d, 1);
        expectMeaningKeptOnWords(pairedFiniteWords(), [&] { rewrite(b.x); });
        EXPECT_EQ(b.x->opcode(), OP_SETE_V);
        EXPECT_EQ(b.s->isLive(), shared == 0);
        EXPECT_TRUE(b.d->isLive());
    }
}

// X reads S through a move: the simplifier's move combines look through it
// first (the combine around the move, then the propagation into X).
std::vector<std::string> moveCalls;
bool recordCombineAroundMove(IrInstruction*, IrContext&, bool*) {
    moveCalls.push_back("combine");
    return false;
}
bool propagateByRelinking(IrInstruction* user, int operandIndex, IrInstruction* move,
                          IrContext& ctx, bool* changed) {
    moveCalls.push_back("propagate " + std::to_string(operandIndex));
    IrInstruction* value = move->operand(1).definition;
    user->setOperandDefinition(operandIndex, value, true, ctx);
    if (move->isUnused(*ctx.program)) move->remove(ctx);
    *changed = true;
    return true;
}

TEST_F(CompareRewritingTest, MoveBetweenCompareAndSelectIsLookedThrough) {
    Built b = build(PATTERNS[0]);
    IrInstruction* move = emit(OP_MOV);
    link(move, 1, b.s);
    moveInstructionBefore(*move, *b.x);
    link(b.x, 2, move);
    // Without the simplifier's rules the move hides the select.
    rewrite(b.x);
    EXPECT_EQ(b.x->opcode(), OP_SETGTE_V);
    SimplifierRuleTable rules{};
    rules.combineAroundMove = recordCombineAroundMove;
    rules.propagateMoveIntoUser = propagateByRelinking;
    context.simplifierRules = &rules;
    moveCalls.clear();
    expectMeaningKeptOnWords(pairedFiniteWords(), [&] { rewrite(b.x); });
    context.simplifierRules = nullptr;
    const std::vector<std::string> expected = {"combine", "propagate 2"};
    EXPECT_EQ(moveCalls, expected);
    EXPECT_EQ(b.x->opcode(), OP_SETE_V);
    EXPECT_EQ(b.x->operand(1).definition, b.p);
}

// Swizzles compose through X's read of S, S's read of d and d's reads of
// p and q; channels X does not write read nothing.
TEST_F(CompareRewritingTest, SwizzlesComposeThroughEveryRead) {
    Built b = build(PATTERNS[0]);
    b.d->operand(1).selector = makeSelector(3, 2, 1, 0);
    b.d->operand(2).selector = makeSelector(1, 1, 0, 0);
    b.s->operand(1).selector = makeSelector(0, 0, 3, 2);
    b.x->operand(2).selector = makeSelector(2, 1, 0, 3);
    b.x->operand(0).selector = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_WRITTEN);
    b.e->operand(1).selector = makeSelector(0, 1, 3, 3);
    expectMeaningKeptOnWords(pairedFiniteWords(), [&] { rewrite(b.x); });
    ASSERT_EQ(b.x->opcode(), OP_SETE_V);
    // Position 0: X reads S.z, S.z reads d.w, d.w = p.x - q.x.
    EXPECT_EQ(b.x->operand(1).selector, makeSelector(0, 3, SWIZZLE_UNUSED, 1));
    EXPECT_EQ(b.x->operand(2).selector, makeSelector(0, 1, SWIZZLE_UNUSED, 0));
}

}  // namespace
}  // namespace zel::test
