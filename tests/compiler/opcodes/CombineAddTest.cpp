// Combine hooks of the float add and of the chain-only opcodes, and the
// chain rules: each rule applied (the program keeps its results, verifies,
// and its use counts stay consistent) and refused (the program unchanged).
//
// Reassociating float rules (the chain rules, chainMultiplyAdds, the dot
// product of three components) change rounding by design; they are shown
// on inputs whose sums and products are exact (small integers, powers of
// two). Rules that push a negation into a product, or a scale into one,
// can differ in the sign of a zero result (the product of a zero factor is
// +0.0 whatever the signs); they are shown on inputs without zeros. A rule
// that puts the product before the addend in the sum may keep the other
// payload when both are NaN (the host's choice); such cases use the exact
// inputs, which hold no NaN.
#include "compiler/opcodes/CombineRules.h"

#include <initializer_list>

#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::test {

namespace {

// Values whose sums and products stay exact in single precision.
const std::vector<uint32_t>& exactWords() {
    // Both zeros are in the list, so a rule that may change the sign of a zero needs the filtered
    // list below instead.
    static const std::vector<uint32_t> words = {
        bitsOf(1.0f),  bitsOf(2.0f),  bitsOf(-3.0f), bitsOf(0.5f), bitsOf(4.0f),
        bitsOf(-8.0f), bitsOf(0.25f), bitsOf(6.0f),  0x00000000u,  0x80000000u,
        bitsOf(3.0f),  bitsOf(-1.0f), bitsOf(16.0f), bitsOf(5.0f), bitsOf(-2.0f),
    };
    return words;
}
// The same without zeros.
const std::vector<uint32_t>& exactNonZeroWords() {
    static const std::vector<uint32_t> words = [] {
        std::vector<uint32_t> kept;
        // Filtering the first list keeps the two in step: a word added there arrives here too,
        // unless it is a zero.
        for (uint32_t w : exactWords())
            if (!isZeroWord(w)) kept.push_back(w);
        return kept;
    }();
    return words;
}

class CombineAddTest : public RuleFixture {
protected:
    // Every test starts on the test target. Tests about target permissions switch to Varrow
    // themselves, and some switch back to show that the same program is then rewritten.
    CombineAddTest() { t.useTestTarget(); }

    // A literal the interpreter and the rules read through a replicate
    // swizzle.
    void readReplicated(IrInstruction* user, int i, int component = 0) {
        // All four positions read the one component. The regrouping rules ask for this form,
        // because a value that is equal in all channels can be computed in a single one.
        user->operand(i).selector = REPLICATE_SWIZZLES[component];
    }

    // As expectMeaningKeptOnWords; the rewrite must apply.
    void expectMeaningKeptOn(const std::vector<uint32_t>& words,
                             const std::function<bool()>& rewrite) {
        // The assertion leaves only the lambda, so a rule that refuses is reported together with
        // the listing, and the rest of the calling test still runs.
        expectMeaningKeptOnWords(words, [&] { ASSERT_TRUE(rewrite()) << dump(); });
    }
    // The full table of the fixture (signed zeros, infinities, NaN,
    // denormals, integer extremes).
    void expectExactRewrite(const std::function<bool()>& rewrite) {
        expectMeaningKeptOn(ruleInputWords(), rewrite);
    }
    // The rule refuses: it answers false and the listing is unchanged.
    void expectRefused(const std::function<bool()>& rule, const char* why = "") {
        // The return value alone is not enough: a rule that edits the program and then answers
        // false is caught by comparing the listings.
        const std::string before = dump();
        EXPECT_FALSE(rule()) << why;
        EXPECT_EQ(dump(), before) << why;
    }
};

// Chain rules -------------------------------------------------------------------------

class ChainTest : public CombineAddTest {
protected:
    // (((l0 + l1) + l2) + ...) + l_depth, each leaf read through `swizzle`.
    IrInstruction* chain(int depth, uint32_t opcode = OP_ADD_V,
                         uint32_t swizzle = SWIZZLE_IDENTITY) {
        // A depth of n makes n adds over n + 1 leaves. Members are collected from the innermost
        // add to the top, so members[0] is the deepest and the last one is the returned value.
        IrInstruction* v = leaf();
        uint32_t first = swizzle;
        members.clear();
        for (int k = 0; k < depth; ++k) {
            IrInstruction* l = leaf();
            IrInstruction* add = op(opcode, {v, l});
            // Only the innermost add has a leaf as operand 1. Further up, operand 1 reads the
            // previous add and keeps its default selector, so the swizzle is applied to leaves
            // alone.
            if (k == 0) add->operand(1).selector = first;
            add->operand(2).selector = swizzle;
            members.push_back(add);
            v = add;
        }
        return v;
    }
    int depthOf(IrInstruction* top) {
        IrInstruction* deepest = nullptr;
        int maximum = 0;
        // The two output arguments are required by the call, but these tests use only the returned
        // depth.
        return measureSameOpcodeChain(*top, 0, context, &deepest, &maximum);
    }
    // Holds the chain built last, since chain() clears it first. A test that builds several chains
    // must read it before the next call.
    std::vector<IrInstruction*> members;
};

// Three adds in a row stay below the default threshold; the next test shows that four reach it.
TEST_F(ChainTest, DepthThreeIsLeftAlone) {
    enable({OPTION_COMBINE});
    IrInstruction* top = chain(3);
    exportValue(top);
    expectRefused([&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
}

TEST_F(ChainTest, DepthFourIsRotatedOnce) {
    enable({OPTION_COMBINE});
    IrInstruction* top = chain(4);
    exportValue(top);
    ASSERT_EQ(depthOf(top), 4);
    expectMeaningKeptOn(
        exactWords(), [&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
    // Four adds over five leaves need at least three levels, so one rotation already gives the
    // smallest possible depth, and the counter must read 1.
    EXPECT_EQ(depthOf(top), 3);
    EXPECT_EQ(program->transformCounters[COUNT_CHAIN_REBALANCED], 1);
    for (IrInstruction* m : members)
        EXPECT_EQ(m->flags[0] & 0x100000u, 0u) << "chain marks are cleared";
}

TEST_F(ChainTest, DeepChainsRotateUntilShallow) {
    enable({OPTION_COMBINE});
    IrInstruction* top = chain(7);
    exportValue(top);
    std::vector<int32_t> ids;
    // The ids are saved before the rewrite, because the rule works on the same instruction objects
    // and may use their order words meanwhile. Afterwards each member must have its own id back.
    for (IrInstruction* m : members) ids.push_back(m->id);
    expectMeaningKeptOn(
        exactWords(), [&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
    // A bound and not an exact depth: the rule promises a shallower chain, not a perfectly
    // balanced one, which for eight leaves would have depth 3.
    EXPECT_LE(depthOf(top), 5);
    for (size_t k = 0; k < members.size(); ++k)
        EXPECT_EQ(members[k]->id, ids[k]) << "order words are restored";
}

// Each leaf is read through yyyy, so every partial sum is equal in all four channels. The three
// inner adds can therefore write x only, while the top still writes all channels for the export
// that reads it.
TEST_F(ChainTest, ReplicatedChainComputesOneChannel) {
    enable({OPTION_COMBINE});
    IrInstruction* top = chain(4, OP_ADD_V, SWIZZLE_YYYY);
    exportValue(top);
    expectMeaningKeptOn(
        exactWords(), [&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
    EXPECT_EQ(top->operand(0).selector, WRITE_MASK_ALL) << "the top keeps its mask";
    int single = 0;
    for (IrInstruction* m : members)
        if (m != top && m->operand(0).selector == WRITE_MASK_X) ++single;
    EXPECT_EQ(single, 3) << dump();
}

TEST_F(ChainTest, VeryLongChainsAreMeasuredToABound) {
    enable({OPTION_COMBINE});
    IrInstruction* top = chain(1200);
    exportValue(top);
    // The chain has 1200 adds, but measuring stops at 1024, so this value says only that the chain
    // is at least that deep.
    EXPECT_EQ(depthOf(top), 1024);
    expectMeaningKeptOn(
        exactWords(), [&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
    // A result below the bound is a true depth, which proves that the chain became shallower and
    // was not merely cut off by the limit.
    EXPECT_LT(depthOf(top), 1024);
}

TEST_F(ChainTest, ThresholdIsTheSessionLimitWord) {
    enable({OPTION_COMBINE});
    // The entry sets limit word 32 to 6. A chain of five adds, which the default threshold would
    // let through to rotation, must now be left alone.
    t.limits.push_back({32, 6});
    IrInstruction* top = chain(5);
    exportValue(top);
    expectRefused([&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
}

TEST_F(ChainTest, NothingWithoutTheCombineOption) {
    // Six adds are deep enough for rotation, so only the missing option can explain the refusal.
    IrInstruction* top = chain(6);
    exportValue(top);
    expectRefused([&] { return rebalanceChain(*top->descriptor, nullptr, 0, *top, context); });
}

TEST_F(ChainTest, ChainRootTest) {
    IrInstruction* top = chain(2);
    IrInstruction* inner = members[0];
    IrInstruction* mul = op(OP_MUL_V, {top, leaf()});
    // The arguments are the user, the operand through which it reads, and the candidate. Without a
    // user the candidate is a root, and so it is when the user has another opcode. A user with the
    // same opcode makes it an inner member, which is left to the root's own visit.
    EXPECT_TRUE(isChainRoot(nullptr, 0, *top));
    EXPECT_TRUE(isChainRoot(mul, 1, *top));
    EXPECT_FALSE(isChainRoot(top, 1, *inner)) << "a user of the same opcode";
    // The multiply has two sources, so index 3 names no source operand, and the answer is no even
    // though the opcodes differ.
    EXPECT_FALSE(isChainRoot(mul, 3, *top)) << "operand index beyond the source count";
}

TEST_F(ChainTest, ChainOnlyHookRebalancesIntegerChains) {
    enable({OPTION_COMBINE});
    for (uint32_t opcode : {OP_OR, OP_XOR, OP_200, OP_201, OP_202, OP_203, OP_184, OP_185}) {
        SCOPED_TRACE(opcode);
        IrInstruction* top = chain(4, opcode);
        exportValue(top);
        // Some of these opcodes have no evaluation hook, so their results cannot be compared by
        // running the program. For them the test relies on the verifier, the use counts and the
        // depth.
        const bool interpretable = opcodeHooks(opcode).evaluateComponent != nullptr;
        if (interpretable) {
            // Integer chains regroup exactly: the whole table.
            expectMeaningKeptOn(ruleInputWords(), [&] { return combine(top) == 0; });
        } else {
            EXPECT_EQ(combine(top), 0u);
            verify();
            expectUseCountsConsistent();
        }
        // The hook answers 0 even after it has rebalanced, so the drop in depth from 4 to 3 is the
        // evidence that it did anything.
        EXPECT_EQ(depthOf(top), 3);
        // A member read by the same opcode is no chain root.
        IrInstruction* inner = members[2];
        const std::string before = dump();
        // members[2] is the add directly below the top. Passing the top as its user, through
        // operand 1, must leave the program alone.
        EXPECT_EQ(combine(inner, top, 1), 0u);
        EXPECT_EQ(dump(), before);
    }
}

// The same chain is tried three times: under conservative folding, with the needed mark, and with
// neither. Only the last call may change it, which shows that the first two were stopped by their
// condition and not by the shape of the chain.
TEST_F(ChainTest, ChainRulesRespectConservativeFoldingAndNeededMarks) {
    enable({OPTION_COMBINE});
    IrInstruction* top = chain(5);
    exportValue(top);
    const std::string before = dump();
    t.conservative = true;
    runChainRules(nullptr, 0, *top, false, context);
    EXPECT_EQ(dump(), before);
    t.conservative = false;
    top->flags[0] |= INSTR_NEEDED;
    runChainRules(nullptr, 0, *top, false, context);
    // The mark is removed before the listing is taken, so that the comparison sees the instruction
    // in the same state as when the earlier listing was made.
    top->flags[0] &= ~INSTR_NEEDED;
    EXPECT_EQ(dump(), before);
    runChainRules(nullptr, 0, *top, false, context);
    EXPECT_NE(dump(), before);
    verify();
}

// Constant regrouping -------------------------------------------------------------------

TEST_F(CombineAddTest, FoldsNeighbouringConstantsWhenThePoolHasTheSum) {
    // add(add(x, 3.0), 2.0) becomes add(5.0, x).
    IrInstruction* five = floatLiteral(5.0f);
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_ADD_V, {x, floatLiteral(3.0f)});
    // The literal must be read replicated for the rule to treat it as one constant for all
    // channels. The variable x keeps the identity selector.
    readReplicated(inner, 2);
    IrInstruction* outer = op(OP_ADD_V, {inner, floatLiteral(2.0f)});
    readReplicated(outer, 2);
    exportValue(outer);
    // (x + 3) + 2 and x + 5 round differently for large x (16777217, say):
    // exact inputs.
    expectMeaningKeptOn(exactWords(), [&] {
        // Operand 1 is the one that holds the inner add. The two flags depend on the opcode: the
        // add tests pass false, true and see a negation distributed, while the multiply test
        // passes true, false and sees absolute values distributed instead.
        return regroupConstants(*outer->descriptor, *outer, 1, false, true, context);
    });
    // The sum 3.0 + 2.0 is found as the literal created at the start, so the outer add reads it
    // directly. The inner add loses its only reader and dies.
    EXPECT_EQ(outer->operand(1).definition, five);
    EXPECT_EQ(outer->operand(2).definition, x);
    EXPECT_FALSE(inner->isLive());
    EXPECT_EQ(program->transformCounters[COUNT_CONSTANTS_REGROUPED], 1);
}

TEST_F(CombineAddTest, WithoutThePoolLiteralTheConstantsMeetInside) {
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_ADD_V, {x, floatLiteral(3.0f)});
    readReplicated(inner, 2);
    IrInstruction* two = floatLiteral(2.0f);
    IrInstruction* outer = op(OP_ADD_V, {inner, two});
    readReplicated(outer, 2);
    exportValue(outer);
    expectMeaningKeptOn(exactWords(), [&] {
        // With no 5.0 in the pool the result is (2.0 + 3.0) + x: the rule does not create the
        // literal, it only brings the two constants together in the inner add.
        return regroupConstants(*outer->descriptor, *outer, 1, false, true, context);
    });
    EXPECT_EQ(outer->operand(2).definition, x);
    EXPECT_EQ(inner->operand(1).definition, two);
    // Both sources of the inner add are now replicated, so its value is the same in all channels
    // and writing x is enough.
    EXPECT_EQ(inner->operand(0).selector, WRITE_MASK_X);
}

TEST_F(CombineAddTest, ConstantFirstIsRegroupedButNotFolded) {
    // add(2.0, add(x, 3.0)) becomes add(x, add(2.0, 3.0)), the inner add
    // writing x only, even with 5.0 in the pool.
    floatLiteral(5.0f);
    IrInstruction* x = leaf();
    IrInstruction* two = floatLiteral(2.0f);
    IrInstruction* three = floatLiteral(3.0f);
    IrInstruction* inner = op(OP_ADD_V, {x, three});
    readReplicated(inner, 2);
    IrInstruction* outer = op(OP_ADD_V, {two, inner});
    readReplicated(outer, 1);
    exportValue(outer);
    expectMeaningKeptOn(exactWords(), [&] {
        // The index is 2 here, because the inner add is the second source of the outer one.
        return regroupConstants(*outer->descriptor, *outer, 2, false, true, context);
    });
    EXPECT_EQ(outer->operand(1).definition, x);
    EXPECT_EQ(outer->operand(2).definition, inner);
    // Once the inner add writes only x, the outer add must read x in all positions. Its old
    // selector would reach channels that are no longer written.
    EXPECT_EQ(outer->operand(2).selector, SWIZZLE_XXXX);
    EXPECT_EQ(inner->operand(1).definition, two);
    EXPECT_EQ(inner->operand(2).definition, three);
    EXPECT_EQ(inner->operand(0).selector, WRITE_MASK_X);
}

TEST_F(CombineAddTest, InterpolatedInputTakesTheConstantsPlace) {
    // add(add(x, 3.0), input) becomes add(add(input, 3.0), x).
    IrInstruction* x = leaf();
    IrInstruction* input = leaf();  // an interpolated-input declaration
    // The rule treats declared inputs differently from computed values, so the test stops at once
    // if leaf() yields anything else.
    ASSERT_EQ(input->category(), 33u);
    IrInstruction* inner = op(OP_ADD_V, {x, floatLiteral(3.0f)});
    readReplicated(inner, 2);
    IrInstruction* outer = op(OP_ADD_V, {inner, input});
    readReplicated(outer, 2, 1);
    exportValue(outer);
    expectMeaningKeptOn(exactWords(), [&] {
        return regroupConstants(*outer->descriptor, *outer, 1, false, true, context);
    });
    EXPECT_EQ(outer->operand(1).definition, inner);
    EXPECT_EQ(outer->operand(2).definition, x);
    EXPECT_EQ(inner->operand(1).definition, input);
    // The outer add read the input as yyyy. Inside an add that writes x only, just the first
    // position is needed, so the selector keeps component 1 there and marks the rest unused.
    EXPECT_EQ(inner->operand(1).selector, makeSelector(1, 4, 4, 4));
    EXPECT_EQ(inner->operand(0).selector, WRITE_MASK_X);
}

// With x = 1 and input = 4, -(1 + 3) + 4 is 0, and the regrouped (4 - 3) - 1 is 0 as well. Both
// inner sources must take the negation and the outer operand must lose it, or one term would have
// the wrong sign.
TEST_F(CombineAddTest, NegatedInnerAddDistributesItsNegation) {
    // -(x + c) + input: the negation moves onto x and c first.
    IrInstruction* x = leaf();
    IrInstruction* input = leaf();
    IrInstruction* inner = op(OP_ADD_V, {x, floatLiteral(3.0f)});
    readReplicated(inner, 2);
    IrInstruction* outer = op(OP_ADD_V, {inner, input});
    outer->operand(1).setFlags(OPERAND_NEGATE, true);
    readReplicated(outer, 2);
    exportValue(outer);
    expectMeaningKeptOn(exactNonZeroWords(), [&] {
        return regroupConstants(*outer->descriptor, *outer, 1, false, true, context);
    });
    EXPECT_EQ(outer->operand(2).definition, x);
    EXPECT_TRUE(outer->operand(2).negated()) << "x carries the distributed negation";
    EXPECT_FALSE(outer->operand(1).negated());
    EXPECT_TRUE(inner->operand(2).negated()) << "so does the constant";
}

// Take x = 2 and input = 4. |2 * -3| * 4 is 24, and so is (4 * |-3|) * |2|. For the negated case,
// -(2 * -3) * 4 is 24 and -(4 * -3) * 2 is 24, so a product can keep its negation on the outside.
TEST_F(CombineAddTest, MultiplyDistributesAbsoluteValuesButNotNegation) {
    // |x * c| * input: |x| * |c|; -(x * c) * input keeps its negation.
    for (bool absolute : {true, false}) {
        SCOPED_TRACE(absolute);
        IrInstruction* x = leaf();
        IrInstruction* input = leaf();
        IrInstruction* inner = op(OP_MUL_V, {x, floatLiteral(-3.0f)});
        readReplicated(inner, 2);
        IrInstruction* outer = op(OP_MUL_V, {inner, input});
        outer->operand(1).setFlags(absolute ? OPERAND_ABS : OPERAND_NEGATE, true);
        readReplicated(outer, 2);
        // Both passes build into the same program, so each uses its own output and the first
        // result stays live and checked.
        exportValue(outer, absolute ? 0 : 1);
        expectMeaningKeptOn(exactWords(), [&] {
            return regroupConstants(*outer->descriptor, *outer, 1, true, false, context);
        });
        if (absolute) {
            EXPECT_TRUE(outer->operand(2).absolute()) << "|x|";
            EXPECT_TRUE(inner->operand(2).absolute()) << "|c|";
            EXPECT_FALSE(outer->operand(1).absolute());
        } else {
            EXPECT_TRUE(outer->operand(1).negated()) << "the negation stays on the operand";
        }
    }
}

TEST_F(CombineAddTest, BothInnerSourcesReplicatedKeepTheInputOrTheLiteral) {
    // With an interpolated input outside, the inner input (or, between two
    // inputs, the one read only here) stays inside; between a literal and a
    // computed value the literal stays. Nothing is folded.
    struct Case {
        const char* why;
        // An operand number, 1 or 2, so 3 - stays is the number of the source that moves out.
        int stays;  // the inner source that stays inside
        // A function and not a finished pair, so that the instructions of a case are created when
        // its turn comes and after those of the case before.
        std::function<std::pair<IrInstruction*, IrInstruction*>()> sources;
    };
    const Case cases[] = {
        {"input and literal: the input stays", 1,
         [&] { return std::make_pair(leaf(), floatLiteral(3.0f)); }},
        {"computed value and literal: the literal stays", 2,
         [&] {
             return std::make_pair(op(OP_MUL_V, {leaf(), leaf()}), floatLiteral(3.0f));
         }},
        {"two inputs: the one read only here stays", 2,
         [&] {
             IrInstruction* shared = leaf();
             // The export gives this input a second reader. That makes the other input the only
             // one read just here, and so the one that stays inside.
             exportValue(shared, 5);
             return std::make_pair(shared, leaf());
         }},
    };
    int output = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto [first, second] = c.sources();
        IrInstruction* input = leaf();
        IrInstruction* inner = op(OP_ADD_V, {first, second});
        // The three operands read different components, 2, 0 and 3. A rule that moved a value but
        // left its selector behind would change the results.
        readReplicated(inner, 1, 2);
        readReplicated(inner, 2, 0);
        IrInstruction* outer = op(OP_ADD_V, {inner, input});
        readReplicated(outer, 2, 3);
        exportValue(outer, output++);
        IrInstruction* stays = c.stays == 1 ? first : second;
        IrInstruction* moves = c.stays == 1 ? second : first;
        expectMeaningKeptOn(exactWords(), [&] {
            return regroupConstants(*outer->descriptor, *outer, 1, false, true, context);
        });
        EXPECT_EQ(inner->operand(c.stays).definition, stays);
        EXPECT_EQ(inner->operand(3 - c.stays).definition, input);
        EXPECT_EQ(outer->operand(2).definition, moves);
    }
    // Two inputs both read elsewhere: no choice, no change.
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    exportValue(a, 6);
    // With both inputs exported, neither is private to the inner add, and the rule has nothing to
    // prefer.
    exportValue(b, 7);
    IrInstruction* inner = op(OP_ADD_V, {a, b});
    readReplicated(inner, 1);
    readReplicated(inner, 2);
    IrInstruction* outer = op(OP_ADD_V, {inner, leaf()});
    readReplicated(outer, 2);
    exportValue(outer, 8);
    expectRefused(
        [&] { return regroupConstants(*outer->descriptor, *outer, 1, false, true, context); });
}

// The program starts in a shape the rule accepts. Each block breaks one condition, checks the
// refusal and restores the shape, so the blocks stay independent of each other. The last one adds
// a reader that is not removed again, so further cases belong before it.
TEST_F(CombineAddTest, RegroupRefusals) {
    IrInstruction* x = leaf();
    IrInstruction* input = leaf();
    IrInstruction* inner = op(OP_ADD_V, {x, floatLiteral(3.0f)});
    readReplicated(inner, 2);
    IrInstruction* outer = op(OP_ADD_V, {inner, input});
    readReplicated(outer, 2);
    exportValue(outer);
    auto rule = [&] {
        return regroupConstants(*outer->descriptor, *outer, 1, false, true, context);
    };
    {
        SCOPED_TRACE("the other operand is not read replicated");
        outer->operand(2).selector = SWIZZLE_IDENTITY;
        expectRefused(rule);
        readReplicated(outer, 2);
    }
    {
        SCOPED_TRACE("the inner add saturates");
        inner->saturate = 1;
        // With saturation the inner sum is clamped before the outer add sees it, and regrouping
        // would clamp a different partial sum.
        expectRefused(rule);
        inner->saturate = 0;
    }
    {
        SCOPED_TRACE("abs does not distribute over an add");
        // For x = -4 and the constant 3, |x + 3| is 1 but |x| + |3| is 7.
        outer->operand(1).setFlags(OPERAND_ABS, true);
        expectRefused(rule);
        outer->operand(1).setFlags(OPERAND_ABS, false);
    }
    {
        SCOPED_TRACE("neither inner source is replicated");
        inner->operand(2).selector = SWIZZLE_IDENTITY;
        expectRefused(rule);
        readReplicated(inner, 2);
    }
    {
        SCOPED_TRACE("the other operand is a computation");
        // The value outside is neither a literal nor a declared input, so moving it into the inner
        // add would gain nothing the rule looks for. A separate pair of adds is used, because the
        // first outer add already has an input there.
        IrInstruction* sum = op(OP_ADD_V, {leaf(), leaf()});
        IrInstruction* inner2 = op(OP_ADD_V, {leaf(), floatLiteral(3.0f)});
        readReplicated(inner2, 2);
        IrInstruction* outer2 = op(OP_ADD_V, {inner2, sum});
        readReplicated(outer2, 2);
        exportValue(outer2, 1);
        expectRefused([&] {
            return regroupConstants(*outer2->descriptor, *outer2, 1, false, true, context);
        });
    }
    {
        SCOPED_TRACE("the inner add has another reader");
        IrInstruction* other = exportValue(inner, 2);
        expectRefused(rule);
        (void)other;
    }
}

// Weighted compares ---------------------------------------------------------------------

class CompareWeightsTest : public CombineAddTest {
protected:
    // and(compare(leaf, K), 0.25 as integer bits)
    IrInstruction* weightedMask(uint32_t compareOpcode, IrInstruction* constant) {
        IrInstruction* q = op(compareOpcode, {leaf(), constant});
        // A true integer compare gives a word with all bits set, so the and yields exactly the
        // bits of 0.25, and a false one yields 0.0.
        return op(OP_AND, {q, intLiteral(0x3E800000)});
    }
    // move(compare(leaf, leaf)) halved
    IrInstruction* halvedCompare(uint32_t compareOpcode) {
        IrInstruction* q = op(compareOpcode, {leaf(), leaf()});
        IrInstruction* m = op(OP_MOV, {q});
        // An output shift of -1 halves the result, so a true float compare, 1.0, leaves the move
        // as 0.5.
        m->outputShift = -1;
        return m;
    }
};

TEST_F(CompareWeightsTest, IntegerCompareOrderIsNotFloatOrder) {
    // Why only equalities with a non-zero, non-NaN literal are converted:
    // the same words compare differently as integers and as floats.
    auto evaluate = [&](uint32_t opcode, uint32_t a, uint32_t b) {
        // The record is indexed like the operands: slot 0 belongs to the destination, and the
        // sources sit at 1 and 2.
        const uint32_t record[3] = {0, a, b};
        uint32_t result = UNKNOWN_COMPONENT_VALUE;
        EXPECT_TRUE(evaluateComponent(*OpcodeTable::find(opcode), &result, record, context));
        // Truth is reduced to non-zero, because a float compare answers 1.0 and an integer compare
        // a mask, and the raw words would differ even when both are true.
        return result != 0;
    };
    const uint32_t minusOne = bitsOf(-1.0f), one = bitsOf(1.0f), nan = 0x7FC00000u;
    // As signed integers the word of -1.0, 0xBF800000, is less than that of -2.0, 0xC0000000, so
    // the integer compare says no where the float compare says yes.
    EXPECT_NE(evaluate(OP_ISETGT, minusOne, bitsOf(-2.0f)),
              evaluate(OP_SETGT_V, minusOne, bitsOf(-2.0f)))
        << "signed integer order reverses among negative floats";
    EXPECT_NE(evaluate(OP_ISETGT, 0x7FC00001u, one), evaluate(OP_SETGT_V, 0x7FC00001u, one))
        << "NaN words order as integers";
    // The words differ, so integer equality is false, but as floats the two zeros are equal. This
    // is why a zero literal is refused further down.
    EXPECT_NE(evaluate(OP_ISETE, 0, 0x80000000u), evaluate(OP_SETE_V, 0, 0x80000000u))
        << "+0 and -0";
    EXPECT_NE(evaluate(OP_ISETE, nan, nan), evaluate(OP_SETE_V, nan, nan)) << "NaN";
    // With a normal, non-zero literal the equalities agree.
    for (uint32_t w : ruleInputWords()) {
        EXPECT_EQ(evaluate(OP_ISETE, w, one), evaluate(OP_SETE_V, w, one)) << std::hex << w;
        EXPECT_EQ(evaluate(OP_ISETNE, w, one), evaluate(OP_SETNE_V, w, one)) << std::hex << w;
    }
}

// Each mask contributed 0.25. Afterwards the compare gives 1.0 halved to 0.5, and the add halves
// its sum again, so the weight is still 0.25. The negation of the second source has to survive on
// the new operand.
TEST_F(CompareWeightsTest, MaskEqualitiesBecomeHalvedFloatCompares) {
    IrInstruction* first = weightedMask(OP_ISETE, floatLiteral(1.0f));
    IrInstruction* second = weightedMask(OP_ISETNE, floatLiteral(7.0f));
    IrInstruction* q1 = first->operand(1).definition;
    IrInstruction* q2 = second->operand(1).definition;
    IrInstruction* add = op(OP_ADD_V, {first, second});
    add->operand(2).setFlags(OPERAND_NEGATE, true);
    exportValue(add);
    expectExactRewrite([&] { return combineCompareWeights(*add, context); });
    EXPECT_EQ(q1->opcode(), OP_SETE_V);
    EXPECT_EQ(q2->opcode(), OP_SETNE_V);
    EXPECT_EQ(q1->outputShift, -1);
    EXPECT_EQ(add->outputShift, -1);
    EXPECT_EQ(add->operand(1).definition, q1);
    EXPECT_EQ(add->operand(2).definition, q2);
    EXPECT_TRUE(add->operand(2).negated());
    // The and was read only by the add, which now reads the compare directly, so nothing keeps it
    // alive.
    EXPECT_FALSE(first->isLive());
    EXPECT_EQ(program->transformCounters[COUNT_COMPARE_WEIGHTS_COMBINED], 1);
}

// The two sources have different weights, 0.5 from the halved move and 0.25 from the and, yet both
// must fit the one halving on the add.
TEST_F(CompareWeightsTest, HalvedFloatComparesAndMixedForms) {
    IrInstruction* first = halvedCompare(OP_SETGT_V);
    IrInstruction* second = weightedMask(OP_205, floatLiteral(-2.5f));
    IrInstruction* add = op(OP_ADD_V, {first, second});
    exportValue(add);
    IrInstruction* q1 = first->operand(1).definition;
    expectExactRewrite([&] { return combineCompareWeights(*add, context); });
    EXPECT_EQ(q1->opcode(), OP_SETGT_V) << "a float compare stays as it is";
    // The weight 0.5 needs a single halving, which the add now performs, so the compare itself is
    // not shifted. A shift here as well would give 0.25.
    EXPECT_EQ(q1->outputShift, 0);
    EXPECT_EQ(add->operand(1).definition, q1);
}

TEST_F(CompareWeightsTest, ASharedMaskKeepsItsValueForItsOtherReaders) {
    IrInstruction* first = weightedMask(OP_ISETE, floatLiteral(1.0f));
    IrInstruction* second = halvedCompare(OP_SETGTE_V);
    IrInstruction* add = op(OP_ADD_V, {first, second});
    exportValue(add);
    exportValue(first, 1);  // the and is read elsewhere
    expectExactRewrite([&] { return combineCompareWeights(*add, context); });
    EXPECT_TRUE(first->isLive());
    // The compare now yields 0.5 instead of a mask, so the old and would produce a wrong word for
    // the export. Turned into a move that halves, it still gives 0.25.
    EXPECT_EQ(first->opcode(), OP_MOV);
    EXPECT_EQ(first->outputShift, -1);
}

TEST_F(CompareWeightsTest, Refusals) {
    struct Case {
        const char* why;
        // Builds the whole add when the case runs, so the nodes of a case are not in the program
        // before its turn.
        std::function<IrInstruction*()> build;  // the add
    };
    const Case cases[] = {
        {"signed greater differs for negative and NaN words",
         [&] {
             return op(OP_ADD_V, {weightedMask(OP_ISETGT, floatLiteral(1.0f)),
                                  weightedMask(OP_ISETE, floatLiteral(1.0f))});
         }},
        {"equality with zero differs for -0",
         [&] {
             return op(OP_ADD_V, {weightedMask(OP_ISETE, floatLiteral(0.0f)),
                                  weightedMask(OP_ISETE, floatLiteral(1.0f))});
         }},
        {"equality with a NaN word",
         [&] {
             return op(OP_ADD_V, {weightedMask(OP_ISETE, intLiteral(0x7FC00000)),
                                  weightedMask(OP_ISETE, floatLiteral(1.0f))});
         }},
        {"equality with a denormal word",
         [&] {
             return op(OP_ADD_V, {weightedMask(OP_ISETE, intLiteral(5)),
                                  weightedMask(OP_ISETE, floatLiteral(1.0f))});
         }},
        {"equality of two computed words",
         [&] {
             return op(OP_ADD_V, {weightedMask(OP_ISETE, leaf()),
                                  weightedMask(OP_ISETE, floatLiteral(1.0f))});
         }},
        {"a weight other than 0.25",
         [&] {
             // The mask is 0x3F000000, the bits of 0.5, while the other source has the accepted
             // weight. The refusal therefore rests on this one source.
             IrInstruction* q = op(OP_ISETE, {leaf(), floatLiteral(1.0f)});
             return op(OP_ADD_V, {op(OP_AND, {q, intLiteral(0x3F000000)}),
                                  weightedMask(OP_ISETE, floatLiteral(1.0f))});
         }},
        {"the add has an output shift of its own",
         [&] {
             IrInstruction* add = op(OP_ADD_V, {weightedMask(OP_ISETE, floatLiteral(1.0f)),
                                                weightedMask(OP_ISETE, floatLiteral(2.0f))});
             add->outputShift = 1;
             return add;
         }},
        {"abs on a mask operand",
         [&] {
             IrInstruction* add = op(OP_ADD_V, {weightedMask(OP_ISETE, floatLiteral(1.0f)),
                                                weightedMask(OP_ISETE, floatLiteral(2.0f))});
             add->operand(1).setFlags(OPERAND_ABS, true);
             return add;
         }},
        {"the mask compare has another reader",
         [&] {
             IrInstruction* w = weightedMask(OP_ISETE, floatLiteral(1.0f));
             // The export reads the compare's mask itself. Converting the compare to a float
             // result would change the word that this reader sees.
             exportValue(w->operand(1).definition, 3);
             return op(OP_ADD_V, {w, weightedMask(OP_ISETE, floatLiteral(2.0f))});
         }},
        {"a halved compare whose truth is a mask",
         [&] {
             // One of the two compares gives a mask as its truth value, so halving it as a float
             // does not yield 0.5.
             return op(OP_ADD_V, {halvedCompare(OP_SETGT_S), halvedCompare(OP_SETGT_V)});
         }},
        {"a move that does not halve",
         [&] {
             IrInstruction* m = halvedCompare(OP_SETGT_V);
             // A shift of +1 doubles, so the move yields 2.0 for a true compare and not the weight
             // 0.5.
             m->outputShift = 1;
             return op(OP_ADD_V, {m, halvedCompare(OP_SETGT_V)});
         }},
        {"only one source is weighted",
         [&] {
             return op(OP_ADD_V, {halvedCompare(OP_SETGT_V), leaf()});
         }},
    };
    for (const Case& c : cases) {
        IrInstruction* add = c.build();
        exportValue(add);
        // The reason is passed along, so a failure names the case even though all of them run in
        // one loop.
        expectRefused([&] { return combineCompareWeights(*add, context); }, c.why);
    }
}

TEST_F(CompareWeightsTest, HookAnswersAgainAndStopsWithoutTheCombineOption) {
    IrInstruction* add = op(OP_ADD_V, {halvedCompare(OP_SETGT_V), halvedCompare(OP_SETE_V)});
    exportValue(add);
    // The hook asks to be called again after this rewrite. The call below must then answer 0, or
    // the loop that follows such requests would not end.
    expectMeaningKeptOnWords(ruleInputWords(), [&] { EXPECT_EQ(combine(add), COMBINE_AGAIN); });
    // The loop of the combine step calls again; nothing more applies.
    EXPECT_EQ(runCombineHooks(nullptr, 0, *add, context), 0u);
}

// Multiply-add forming -------------------------------------------------------------------

TEST_F(CombineAddTest, ProductPlusAddendBecomesAMultiplyAdd) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* product = op(OP_MUL_V, {a, b});
    // The add reads the product through a swizzle of its own, so both factors need composed
    // selectors. For a, (3, 2, 1, 0) read through (1, 0, 3, 2) gives (2, 3, 0, 1); for b, read
    // plainly, it is (1, 0, 3, 2).
    product->operand(1).selector = makeSelector(3, 2, 1, 0);
    IrInstruction* add = op(OP_ADD_V, {product, leaf()});
    add->operand(1).selector = makeSelector(1, 0, 3, 2);
    exportValue(add);
    expectExactRewrite([&] { return formMultiplyAdd(*add, context); });
    EXPECT_EQ(add->opcode(), OP_MULADD_V);
    EXPECT_EQ(add->operand(1).definition, a);
    EXPECT_EQ(add->operand(2).definition, b);
    EXPECT_FALSE(product->isLive());
    EXPECT_EQ(program->transformCounters[COUNT_MULTIPLY_ADD_FORMED], 1);
}

TEST_F(CombineAddTest, NegatedAndAbsoluteProducts) {
    // -(a * b) + c, |a * b| + c and -|a * b| + c; the zero-factor product
    // gives +0.0 for either sign, so inputs without zeros.
    const uint32_t modifiers[] = {OPERAND_NEGATE, OPERAND_ABS, OPERAND_ABS | OPERAND_NEGATE};
    for (uint32_t m : modifiers) {
        SCOPED_TRACE(m);
        IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
        // One factor is already negated, so the rule has to combine modifiers and not just set
        // them: -(a * -b) is a * b, and |a * -b| is |a| * |b|.
        product->operand(2).setFlags(OPERAND_NEGATE, true);
        IrInstruction* add = op(OP_ADD_V, {product, leaf()});
        add->operand(1).setFlags(m, true);
        // The modifier value doubles as the output number, which gives each of the three results
        // its own export.
        exportValue(add, static_cast<int32_t>(m));
        expectMeaningKeptOn(exactNonZeroWords(), [&] { return formMultiplyAdd(*add, context); });
    }
}

TEST_F(CombineAddTest, ASharedProductStaysForItsOtherReader) {
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, leaf()});
    exportValue(add);
    exportValue(product, 1);
    expectExactRewrite([&] { return formMultiplyAdd(*add, context); });
    // The multiply-add repeats the multiplication, so the product must remain for the export.
    // Sharing alone is no reason to refuse; the refusal test shows that it becomes one when the
    // addend is shared too.
    EXPECT_TRUE(product->isLive());
}

TEST_F(CombineAddTest, SharedDuplicatedFactorsGetAPerUserCopy) {
    IrInstruction* dup = op(OP_DUP1, {leaf()});
    IrInstruction* product = op(OP_MUL_V, {dup, leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, leaf()});
    exportValue(add);
    // The export keeps the product alive, so after the rewrite both it and the multiply-add would
    // read the same duplicate.
    exportValue(product, 1);
    ASSERT_TRUE(formMultiplyAdd(*add, context));
    IrInstruction* copy = add->operand(1).definition;
    EXPECT_NE(copy, dup);
    EXPECT_EQ(copy->opcode(), OP_DUP1);
    EXPECT_EQ(copy->operand(0).kind, 54u);
    // The copy's destination is numbered with the copy's own id, so it is distinct from that of
    // the original, which the product still reads.
    EXPECT_EQ(copy->operand(0).number, copy->id);
    EXPECT_EQ(product->operand(1).definition, dup);
    verify();
    expectUseCountsConsistent();
}

TEST_F(CombineAddTest, TheLessSharedOfTwoProductsIsFolded) {
    IrInstruction* shared = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* single = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {shared, single});
    exportValue(add);
    exportValue(shared, 1);
    // The product now comes first in the sum: two NaN terms may keep the
    // other payload, which the host arithmetic chooses.
    expectMeaningKeptOn(exactWords(), [&] { return formMultiplyAdd(*add, context); });
    // Folding the product that has only one reader removes an instruction. Folding the shared one
    // would leave it in place and repeat its work.
    EXPECT_EQ(add->operand(3).definition, shared);
    EXPECT_FALSE(single->isLive());
}

// Either source of this add could serve as the product, so most blocks have to spoil both of them:
// if one stayed usable, the rule would fold that one. The last block leaves its exports behind and
// must stay last.
TEST_F(CombineAddTest, MultiplyAddRefusals) {
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* addend = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, addend});
    exportValue(add);
    auto rule = [&] { return formMultiplyAdd(*add, context); };
    {
        SCOPED_TRACE("a saturating product");
        product->saturate = 1;
        addend->saturate = 1;
        expectRefused(rule);
        product->saturate = addend->saturate = 0;
    }
    {
        SCOPED_TRACE("a shifted product");
        product->outputShift = addend->outputShift = 1;
        expectRefused(rule);
        product->outputShift = addend->outputShift = 0;
    }
    {
        SCOPED_TRACE("the add reads fewer channels than the product writes");
        // The product still writes all four channels while the add uses only x. This form of the
        // rule refuses that, whereas the in-place form tested below accepts it.
        add->operand(1).selector = SWIZZLE_XXXX;
        add->operand(2).selector = SWIZZLE_XXXX;
        expectRefused(rule);
        add->operand(1).selector = add->operand(2).selector = SWIZZLE_IDENTITY;
    }
    {
        SCOPED_TRACE("both the product and the addend are shared");
        exportValue(product, 1);
        exportValue(addend, 2);
        expectRefused(rule);
    }
}

TEST_F(CombineAddTest, IeeeProductFormsOnlyWhereTheTargetAgrees) {
    IrInstruction* product = op(OP_MUL_NZ, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, leaf()});
    exportValue(add);
    t.useVarrowTarget();
    // The same program is refused on Varrow and rewritten on the test target, so the target alone
    // decides.
    expectRefused([&] { return formMultiplyAdd(*add, context); });
    t.useTestTarget();
    ASSERT_TRUE(formMultiplyAdd(*add, context));
    // This multiply kind leads to opcode 262 and not to the usual multiply-add. Only the structure
    // is checked here, not the computed values.
    EXPECT_EQ(add->opcode(), OP_262);
    verify();
    expectUseCountsConsistent();
}

TEST_F(CombineAddTest, InPlaceMultiplyAddUnderItsOption) {
    // The add reads only x of the product, so the new-record form refuses
    // and the in-place form (option 116, on Varrow too) applies.
    t.useVarrowTarget();
    enable({OPTION_COMBINE});
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, leaf()});
    add->operand(1).selector = SWIZZLE_XXXX;
    exportValue(add);
    // The hook can rewrite the add and still answer 0, so the predicate also looks at the opcode;
    // the answer alone would hide such a change.
    expectRefused([&] { return combine(add) != 0 || add->opcode() != OP_ADD_V; });
    enable({OPTION_MULTIPLY_ADD_IN_PLACE});
    // Same add, same selector: only the newly enabled option separates this success from the
    // refusal above.
    expectExactRewrite([&] { return combine(add) == 0 && add->opcode() == OP_MULADD_V; });
    EXPECT_FALSE(product->isLive());
    EXPECT_EQ(program->transformCounters[COUNT_MULTIPLY_ADD_FORMED_IN_PLACE], 1);
}

// Dot products ---------------------------------------------------------------------------

class DotTest : public CombineAddTest {
protected:
    // (v.x + v.y) + v.z in channel x, with one reserved byte set on both adds.
    IrInstruction* componentSum(IrInstruction** inner) {
        IrInstruction* v = leaf();
        *inner = op(OP_ADD_V, {v, v});
        (*inner)->operand(0).selector = WRITE_MASK_X;
        (*inner)->operand(1).selector = SWIZZLE_XXXX;
        (*inner)->operand(2).selector = SWIZZLE_YYYY;
        IrInstruction* add = op(OP_ADD_V, {*inner, v});
        add->operand(0).selector = WRITE_MASK_X;
        // The inner add writes x only, so its sum must be read from x. The third component comes
        // straight from v, through zzzz.
        add->operand(1).selector = SWIZZLE_XXXX;
        add->operand(2).selector = SWIZZLE_ZZZZ;
        (*inner)->reserved2 = 1;
        // The rule depends on these bytes of both adds: one set byte is accepted, while two set
        // bytes, 0x0101, are refused in the test below.
        add->reserved2 = 1;
        return add;
    }
};

TEST_F(DotTest, ThreeComponentsOfOneValueBecomeADotProduct) {
    enable({OPTION_COMBINE, OPTION_SUM_TO_DOT3});
    IrInstruction* inner = nullptr;
    IrInstruction* add = componentSum(&inner);
    // The sum exists only in x, so the export reads x in every position instead of channels that
    // were not written.
    exportValue(add, 0, SWIZZLE_XXXX);
    // The dot product adds z + y first, then x: exact inputs without zeros.
    expectMeaningKeptOn(exactNonZeroWords(),
                        [&] { return combine(add) == 0 && add->opcode() == OP_DOT3_V; });
    // The three single-component reads are gathered into one selector, with the fourth position
    // unused because a dot product of three components does not read w.
    EXPECT_EQ(add->operand(1).selector, makeSelector(0, 1, 2, 4));
    EXPECT_FALSE(inner->isLive());
}

TEST_F(DotTest, NotOnVarrowAndNotWithoutTheBytes) {
    enable({OPTION_COMBINE, OPTION_SUM_TO_DOT3});
    IrInstruction* inner = nullptr;
    IrInstruction* add = componentSum(&inner);
    exportValue(add, 0, SWIZZLE_XXXX);
    t.useVarrowTarget();
    expectRefused([&] { return combine(add) != 0 || add->opcode() != OP_ADD_V; },
                  "option 115 is not permitted on Varrow");
    t.useTestTarget();
    // From here on the rule is called directly, without the hook and its option checks, so each
    // refusal comes from the rule's own conditions.
    inner->reserved2 = 0x0101;
    expectRefused([&] { return sumComponentsToDot3(*add, context); }, "two reserved bytes set");
    inner->reserved2 = 1;
    add->operand(1).setFlags(OPERAND_NEGATE, true);
    expectRefused([&] { return sumComponentsToDot3(*add, context); }, "the inner sum negated");
    add->operand(1).setFlags(OPERAND_NEGATE, false);
    // Only x of the inner sum is written, so reading y does not give v.x + v.y, and the pattern no
    // longer describes a sum of three components.
    add->operand(1).selector = SWIZZLE_YYYY;
    expectRefused([&] { return sumComponentsToDot3(*add, context); },
                  "the add reads a channel the inner sum does not write");
}

TEST_F(DotTest, DotProductPlusAddendOnlyWhereOption71IsPermitted) {
    enable({OPTION_COMBINE, OPTION_DOT3_PLUS_ADD});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* dot = op(OP_DOT3_V, {a, b});
    IrInstruction* add = op(OP_ADD_V, {dot, leaf()});
    readReplicated(add, 1);
    // The addend is read through w, a component other than the default, so that the check on
    // operand 3 shows the selector moving along with the value.
    readReplicated(add, 2, 3);
    exportValue(add);
    t.useVarrowTarget();
    expectRefused([&] { return combine(add) != 0 || add->opcode() != OP_ADD_V; });
    t.useTestTarget();
    // Opcode 158 has no evaluation in the opcode table, so its meaning is
    // shown by the structure only.
    EXPECT_EQ(combine(add), 0u);
    EXPECT_EQ(add->opcode(), OP_158);
    EXPECT_EQ(add->operand(1).definition, a);
    EXPECT_EQ(add->operand(2).definition, b);
    EXPECT_EQ(add->operand(3).selector, SWIZZLE_WWWW);
    EXPECT_FALSE(dot->isLive());
    verify();
    expectUseCountsConsistent();
}

// Each step repairs the condition just tested and breaks the next one, so the order of the steps
// matters: without the repair, a later refusal could have the earlier cause.
TEST_F(DotTest, DotProductPlusAddendRefusals) {
    IrInstruction* dot = op(OP_DOT3_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {dot, leaf()});
    readReplicated(add, 1);
    exportValue(add);
    expectRefused([&] { return formDot3PlusAdd(*add, context); }, "addend not replicated");
    readReplicated(add, 2);
    add->operand(1).setFlags(OPERAND_NEGATE, true);
    expectRefused([&] { return formDot3PlusAdd(*add, context); }, "negated dot product");
    add->operand(1).setFlags(OPERAND_NEGATE, false);
    // The export is a second reader of the dot product. Unlike the plain multiply, a shared dot
    // product is not folded.
    exportValue(dot, 1);
    expectRefused([&] { return formDot3PlusAdd(*add, context); }, "shared dot product");
}

// Shifted moves ----------------------------------------------------------------------------

TEST_F(CombineAddTest, ShiftedMoveFoldsIntoAMultiplyAdd) {
    // x * 2^s + y with the scale from the constant pool; inputs without
    // zeros (the zero-factor product turns -0.0 * 2 into +0.0).
    IrInstruction* two = floatLiteral(2.0f);
    IrInstruction* x = leaf();
    IrInstruction* move = op(OP_MOV, {x});
    // A shift of 1 scales by 2.0, the value of the literal created first. The move therefore
    // stands for -x * 2.0, which becomes the product, and the other leaf becomes the addend.
    move->outputShift = 1;
    move->operand(1).setFlags(OPERAND_NEGATE, true);
    IrInstruction* add = op(OP_ADD_V, {leaf(), move});
    // The add reads the move through a mixed swizzle, which has to reach x when the multiply-add
    // reads it directly.
    add->operand(2).selector = makeSelector(2, 2, 0, 1);
    exportValue(add);
    expectMeaningKeptOn(exactNonZeroWords(),
                        [&] { return foldShiftedMoveIntoMultiplyAdd(*add, context); });
    EXPECT_EQ(add->opcode(), OP_MULADD_V);
    EXPECT_EQ(add->operand(1).definition, x);
    EXPECT_TRUE(add->operand(1).negated());
    // The scale is taken from the literals already present. The next test shows that the rule
    // refuses when the pool does not hold it.
    EXPECT_EQ(add->operand(2).definition, two);
    EXPECT_FALSE(move->isLive());
}

TEST_F(CombineAddTest, ShiftedMoveRefusals) {
    IrInstruction* move = op(OP_MOV, {leaf()});
    // A shift of -2 needs the scale 0.25, which is created only after the first refusal.
    move->outputShift = -2;
    IrInstruction* add = op(OP_ADD_V, {move, leaf()});
    exportValue(add);
    auto rule = [&] { return foldShiftedMoveIntoMultiplyAdd(*add, context); };
    expectRefused(rule, "no 0.25 in the constant pool");
    floatLiteral(0.25f);
    add->outputShift = 1;
    expectRefused(rule, "the add has an output shift");
    add->outputShift = 0;
    move->saturate = 1;
    expectRefused(rule, "the move saturates");
    move->saturate = 0;
    // With every obstacle removed the same program is rewritten, so each refusal above was due to
    // the condition it names.
    EXPECT_TRUE(rule());
    verify();
}

// Multiply-add chains ----------------------------------------------------------------------

TEST_F(CombineAddTest, AddendMovesIntoTheInnerProduct) {
    // (x * y + z * w) + t becomes x * y + (z * w + t); -(z * w) too.
    for (bool negated : {false, true}) {
        SCOPED_TRACE(negated);
        enable({OPTION_COMBINE, OPTION_CHAIN_MULTIPLY_ADDS, OPTION_REASSOCIATE});
        // The inner product will read this value as its addend, so it has to be defined earlier. A
        // value defined later is refused in the next test.
        IrInstruction* t2 = leaf();  // defined before the inner product
        IrInstruction* inner = op(OP_MUL_V, {leaf(), leaf()});
        IrInstruction* mad = op(OP_MULADD_V, {leaf(), leaf(), inner});
        // In the negated pass x * y - z * w + t becomes x * y - (z * w - t), so the addend has to
        // change its sign when it moves inside.
        mad->operand(3).setFlags(OPERAND_NEGATE, negated);
        mad->operand(3).selector = makeSelector(1, 0, 3, 2);
        IrInstruction* add = op(OP_ADD_V, {mad, t2});
        // The addend must end up in the channel of the inner product that feeds the same result
        // channel. Result x reads channel z of the multiply-add, which reads w of the inner
        // product, so that w must receive component 0 of the addend. Tracing all four channels
        // gives the addend selector (3, 1, 0, 0).
        add->operand(1).selector = makeSelector(2, 3, 0, 1);
        add->operand(2).selector = makeSelector(0, 0, 1, 3);
        exportValue(add, negated ? 1 : 0);
        t.useVarrowTarget();  // options 117 and 27 are permitted there
        expectMeaningKeptOn(exactWords(),
                            [&] { return combine(add) == (COMBINE_AGAIN | COMBINE_PROGRESS); });
        // The outer multiply-add already holds the full sum, so the add only has to pass it on
        // through its swizzle.
        EXPECT_EQ(add->opcode(), OP_MOV);
        EXPECT_EQ(inner->opcode(), OP_MULADD_V);
        EXPECT_EQ(inner->operand(3).definition, t2);
        t.useTestTarget();
        // The next pass enables its options again and builds on the test target, so both settings
        // are put back here.
        t.options.clear();
    }
}

TEST_F(CombineAddTest, MultiplyAddChainsNeedBothOptions) {
    enable({OPTION_COMBINE, OPTION_CHAIN_MULTIPLY_ADDS});
    IrInstruction* t2 = leaf();
    IrInstruction* inner = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* mad = op(OP_MULADD_V, {leaf(), leaf(), inner});
    IrInstruction* add = op(OP_ADD_V, {mad, t2});
    exportValue(add);
    expectRefused([&] { return combine(add) != 0 || add->opcode() != OP_ADD_V; },
                  "without option 27");
    add->saturate = 1;
    // Calls the rule itself and not the hook, so the missing option 27 plays no part in this
    // refusal or in the ones that follow.
    expectRefused([&] { return chainMultiplyAdds(*add, context); }, "a saturating add");
    add->saturate = 0;
    // Created after the inner product, so the product cannot read it where it stands. The earlier
    // addend is put back afterwards, before the swizzle is tested.
    IrInstruction* late = leaf();  // defined after the inner product
    add->setOperandDefinition(2, late, true, context);
    expectRefused([&] { return chainMultiplyAdds(*add, context); },
                  "the addend does not dominate the inner product");
    add->setOperandDefinition(2, t2, true, context);
    // All four result channels would read the same inner channel, but each needs its own component
    // of the addend, and one channel can hold only one such sum.
    add->operand(1).selector = SWIZZLE_XXXX;
    expectRefused([&] { return chainMultiplyAdds(*add, context); },
                  "a swizzle that reads one channel twice");
}

// One program goes through three states: no option, option with the needed mark, and option
// without the mark. The final success shows that nothing else in the program blocked the rule.
TEST_F(CombineAddTest, NoRuleWithoutTheCombineOptionOrOnANeededAdd) {
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {product, leaf()});
    exportValue(add);
    expectRefused([&] { return combine(add) != 0 || add->opcode() != OP_ADD_V; }, "option 36");
    enable({OPTION_COMBINE});
    add->flags[0] |= INSTR_NEEDED;
    expectRefused([&] { return combine(add) != 0 || add->opcode() != OP_ADD_V; }, "needed");
    add->flags[0] &= ~INSTR_NEEDED;
    expectExactRewrite([&] { return combine(add) == 0 && add->opcode() == OP_MULADD_V; });
}

TEST_F(CombineAddTest, ScalarAddHasTheSameHook) {
    enable({OPTION_COMBINE});
    IrInstruction* product = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_S, {product, leaf()});
    exportValue(add);
    EXPECT_EQ(combine(add), 0u);
    // The scalar add ends as the same vector multiply-add as its vector counterpart, since the
    // product it absorbs is a vector multiply.
    EXPECT_EQ(add->opcode(), OP_MULADD_V);
    verify();
}

}  // namespace
}  // namespace zel::test
