// Block reordering (option 80) and chain rebalancing (option 79).
//
// Reordering: every instruction stays below its in-block definers, the
// instructions whose order matters keep their order, the key order and its
// ties are as the pass defines them, and small fixtures and the driver's
// programs (through SSA) give the same outputs in the IR interpreter on
// inputs with signed zeros, infinities, NaN and denormals.
// Rebalancing: the worked chains take their new form, a chain with at most
// one mixed operation stays, and the outputs agree on integer-valued inputs
// (reassociating float arithmetic is exact only there: the products and sums
// of small integers and powers of two are representable whatever the order).
// Both passes are idle under the Varrow option set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "compiler/backend/BlockReordering.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "TargetTestHost.h"
#include "compiler/ir/CompileOptions.h"

namespace {

using namespace zel;
using zel::test::bitsOf;

// A model that counts every instruction for the vector unit: a block with
// more instructions than its critical path is vector-bound.
class VectorBoundModel final : public SchedulingModel {
public:
    VectorBoundModel() : SchedulingModel(nullptr) {}
    bool canIssue(const IrInstruction&) override { return true; }
    void issue(IrInstruction&) override {}
    int32_t unitClass(const IrInstruction&) override { return UNIT_VECTOR; }
};

// A model whose counts never make a block vector-bound.
class BalancedModel final : public SchedulingModel {
public:
    BalancedModel() : SchedulingModel(nullptr) {}
    bool canIssue(const IrInstruction&) override { return true; }
    void issue(IrInstruction&) override {}
    int32_t unitClass(const IrInstruction&) override { return UNIT_BOTH; }
};

std::vector<IrInstruction*> liveInstructions(const Block& block) {
    std::vector<IrInstruction*> out;
    for (IrInstruction* in = block.firstInstruction(); in != block.endMarker();
         in = IrInstruction::fromNode(in->next))
        if (in->isLive()) out.push_back(in);
    return out;
}

std::vector<int32_t> orderedIds(const Block& block) {
    std::vector<int32_t> ids;
    for (IrInstruction* in : liveInstructions(block))
        if (!in->isPhi() && keepsBlockOrder(*in)) ids.push_back(in->id);
    return ids;
}

// Every non-phi instruction lies below the in-block definers of its sources.
void expectDefinersAbove(const Block& block) {
    const std::vector<IrInstruction*> order = liveInstructions(block);
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i]->isPhi()) continue;
        for (int s = 1; s <= order[i]->srcCount; ++s) {
            const IrInstruction* d = order[i]->operand(s).definition;
            if (d == nullptr || d->owner != &block || !d->isLive()) continue;
            const auto at = std::find(order.begin(), order.end(), d) - order.begin();
            EXPECT_LT(static_cast<size_t>(at), i)
                << "%" << order[i]->id << " reads %" << d->id << " from below";
        }
    }
}

size_t positionOf(const Block& block, const IrInstruction* in) {
    const std::vector<IrInstruction*> order = liveInstructions(block);
    return static_cast<size_t>(std::find(order.begin(), order.end(), in) - order.begin());
}

class ReorderTest : public zel::test::RuleFixture {
protected:
    ReorderTest() { t.useTestTarget(); }
    IrInstruction* mov(IrInstruction* a) { return op(OP_MOV, {a}); }
    IrInstruction* add(IrInstruction* a, IrInstruction* b) { return op(OP_ADD_V, {a, b}); }
    IrInstruction* mul(IrInstruction* a, IrInstruction* b) { return op(OP_MUL_V, {a, b}); }
    void reorder() { reorderBlockByRegisterNeed(*program, *body, context); }
};

// The key is need - gain; equal keys do not compare below each other.
TEST(CompareNeed, OrdersByNeedMinusGain) {
    NeedRecord a, b;
    a.need = 2.0f;
    a.gain = 1.0f;
    b.need = 1.5f;
    b.gain = 0.25f;
    EXPECT_TRUE(compareNeed(a, b));
    EXPECT_FALSE(compareNeed(b, a));
    b.gain = 0.5f;
    EXPECT_FALSE(compareNeed(a, b));
    EXPECT_FALSE(compareNeed(b, a));
}

// The larger subtree (more registers held at once) is evaluated first, so
// a value that was computed early but used late moves down next to its
// user; the meaning stays on the full input table.
TEST_F(ReorderTest, LargerNeedEndsEarlier) {
    IrInstruction* l1 = leaf();
    IrInstruction* l2 = leaf();
    IrInstruction* l3 = leaf();
    IrInstruction* b = mov(l3);
    IrInstruction* a1 = mov(l1);
    IrInstruction* a2 = mov(l2);
    IrInstruction* s = add(a1, a2);
    IrInstruction* r = add(b, s);
    exportValue(r);
    const std::vector<int32_t> ordered = orderedIds(*body);
    expectMeaningKept([&] { reorder(); });
    expectDefinersAbove(*body);
    EXPECT_EQ(orderedIds(*body), ordered);
    EXPECT_LT(positionOf(*body, s), positionOf(*body, b));
    EXPECT_EQ(positionOf(*body, b) + 1, positionOf(*body, r));
    expectUseCountsConsistent();
}

// Among ready instructions of equal key the one that became ready last is
// placed lowest: two unused results keep their order.
TEST_F(ReorderTest, EqualKeysPlaceTheLastReadyLowest) {
    IrInstruction* l1 = leaf();
    IrInstruction* p = add(l1, l1);
    IrInstruction* q = add(l1, l1);
    IrInstruction* e = exportValue(l1);
    reorder();
    verify();
    EXPECT_LT(positionOf(*body, p), positionOf(*body, q));
    EXPECT_LT(positionOf(*body, l1), positionOf(*body, p));
    // The export is the lowest-keyed root: it ends last.
    EXPECT_EQ(liveInstructions(*body).back(), e);
}

// Two exports keep their order whatever their keys: the export of the
// shallow value stays in front of the export of the deep one.
TEST_F(ReorderTest, ExportsKeepTheirOrder) {
    IrInstruction* l1 = leaf();
    IrInstruction* l2 = leaf();
    IrInstruction* shallow = mov(l1);
    IrInstruction* deep = add(mov(l1), add(mov(l2), mov(l2)));
    IrInstruction* e1 = exportValue(shallow, 0);
    IrInstruction* e2 = exportValue(deep, 1);
    expectMeaningKept([&] { reorder(); });
    expectDefinersAbove(*body);
    EXPECT_LT(positionOf(*body, e1), positionOf(*body, e2));
}

// A wider fixture: shared values, several exports and literals; the
// meaning holds on signed zeros, infinities, NaN and denormals.
TEST_F(ReorderTest, SharedValuesKeepMeaning) {
    IrInstruction* l1 = leaf();
    IrInstruction* l2 = leaf();
    IrInstruction* l3 = leaf();
    IrInstruction* k = floatLiteral(0.5f, -2.0f, 3.0f, 0.0f);
    IrInstruction* m = mul(l1, k);
    IrInstruction* s = add(m, l2);
    IrInstruction* t = add(s, m);
    IrInstruction* u = mul(t, add(l3, s));
    exportValue(u, 0);
    exportValue(m, 1, SWIZZLE_WWWW);
    exportValue(add(u, l3), 2);
    const std::vector<int32_t> ordered = orderedIds(*body);
    expectMeaningKeptOnWords(zel::test::ruleInputWords(), [&] { reorder(); });
    expectDefinersAbove(*body);
    EXPECT_EQ(orderedIds(*body), ordered);
}

// In register form the sources name no definers: the pass leaves the block.
TEST_F(ReorderTest, RegisterFormIsLeftAlone) {
    IrInstruction* l1 = leaf();
    exportValue(add(mov(l1), l1));
    const std::string before = dump();
    program->flags &= ~PROGRAM_LINKED;
    reorder();
    program->flags |= PROGRAM_LINKED;
    EXPECT_EQ(dump(), before);
}

// Chain rebalancing -----------------------------------------------------------------

// Products and sums of these stay exact in any order.
std::vector<uint32_t> integerWords() {
    return {bitsOf(1.0f), bitsOf(2.0f),  bitsOf(-3.0f), bitsOf(4.0f),  bitsOf(0.5f),
            bitsOf(5.0f), bitsOf(-1.0f), bitsOf(8.0f),  bitsOf(-0.0f), bitsOf(3.0f)};
}
// Positive integers: sums never cancel to a zero, whose sign could depend
// on the order of the additions.
std::vector<uint32_t> positiveIntegerWords() {
    return {bitsOf(1.0f), bitsOf(2.0f), bitsOf(3.0f), bitsOf(4.0f),
            bitsOf(8.0f), bitsOf(5.0f), bitsOf(16.0f)};
}

class RebalanceTest : public ReorderTest {
protected:
    IrInstruction* mulScalar(IrInstruction* a, IrInstruction* s, uint32_t sw) {
        IrInstruction* m = mul(a, s);
        m->operand(2).selector = sw;
        return m;
    }
    IrInstruction* addScalar(IrInstruction* a, IrInstruction* s, uint32_t sw) {
        IrInstruction* m = add(a, s);
        m->operand(2).selector = sw;
        return m;
    }
    int32_t rebalance(int32_t minShift = 0, int32_t maxShift = 0) {
        ChainRebalancer state(context, *program, model, minShift, maxShift);
        rebalanceChains(state, *program);
        return state.rebalancedChains;
    }
    VectorBoundModel model;
};

// The measure of a small block: depths forward, heights backward, the
// last user of each value, and the model's estimate.
TEST_F(RebalanceTest, MeasureBlockGivesPathAndEstimate) {
    IrInstruction* l1 = leaf();
    IrInstruction* l2 = leaf();
    IrInstruction* m = mul(l1, l2);
    IrInstruction* e = exportValue(m);
    ChainRebalancer state(context, *program, model, 0, 0);
    state.createChainRecords(*body);
    int32_t path = -1, cycles = -1;
    state.measureBlock(*body, &path, &cycles);
    EXPECT_EQ(path, 3);
    EXPECT_EQ(cycles, 4);
    EXPECT_TRUE(model.isVectorBound());
    EXPECT_EQ(state.record(m)->depth, 2);
    EXPECT_EQ(state.record(e)->depth, 3);
    EXPECT_EQ(state.record(l1)->height, 3);
    EXPECT_EQ(state.record(m)->lastUser, e);
    EXPECT_EQ(state.record(m)->lastUserOperand, 1);
    EXPECT_EQ(state.record(l2)->lastUser, m);
    EXPECT_EQ(state.record(l2)->lastUserOperand, 2);
    state.releaseChainRecords();
    EXPECT_EQ(state.record(m), nullptr);
}

// The Varrow composite model (target slot 57) measures a block: the counts
// start from nothing at every measure, so a second measure agrees with the
// first and with the model's own count of the block.
TEST_F(RebalanceTest, MeasureWithTheVarrowModel) {
    TestTargetHost host;
    host.context = &context;
    TargetHolder holder(host);
    selectTargetForShaderType(0, holder, host);
    SchedulingModel* varrow = holder.current()->schedulingModel();
    ASSERT_NE(varrow, nullptr);
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* b = leaf();
    IrInstruction* m = mul(mulScalar(a, s1, SWIZZLE_XXXX), b);
    exportValue(add(m, a));
    ChainRebalancer state(context, *program, *varrow, 0, 0);
    state.createChainRecords(*body);
    int32_t path = 0, cycles = 0, againPath = 0, againCycles = 0;
    state.measureBlock(*body, &path, &cycles);
    state.measureBlock(*body, &againPath, &againCycles);
    EXPECT_EQ(path, 5);
    EXPECT_EQ(againPath, path);
    EXPECT_EQ(againCycles, cycles);
    varrow->vectorCount = varrow->scalarCount = varrow->eitherCount = 0;
    for (IrInstruction* in : liveInstructions(*body)) varrow->addInstructionToCounts(*in);
    EXPECT_EQ(varrow->estimateCycles(), cycles);
    EXPECT_GT(varrow->vectorCount, 0);
    state.releaseChainRecords();
    holder.releaseTargets();
}

// a * s1 * b * s2: the chain runs over a and b, and its result is
// multiplied by the scalar product s1 * s2, computed in component w.
TEST_F(RebalanceTest, MultiplyChainCombinesItsScalars) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* b = leaf();
    IrInstruction* s2 = leaf();
    IrInstruction* m1 = mulScalar(a, s1, SWIZZLE_XXXX);
    IrInstruction* m2 = mul(m1, b);
    IrInstruction* m3 = mulScalar(m2, s2, SWIZZLE_YYYY);
    exportValue(m3);
    int32_t done = 0;
    expectMeaningKeptOnWords(integerWords(), [&] { done = rebalance(); });
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(m1->isLive());
    EXPECT_EQ(m2->operand(1).definition, a);
    IrInstruction* scalar = m3->operand(2).definition;
    ASSERT_NE(scalar, nullptr);
    EXPECT_EQ(scalar->opcode(), OP_MUL_V);
    EXPECT_EQ(scalar->operand(0).selector, WRITE_MASK_W);
    EXPECT_EQ(m3->operand(2).selector, SWIZZLE_WWWW);
    EXPECT_EQ(m3->operand(1).definition, m2);
    // Its sources: s2's y and s1's x, each read into position w.
    const IrInstruction* first = scalar->operand(1).definition;
    const IrInstruction* second = scalar->operand(2).definition;
    EXPECT_TRUE((first == s2 && second == s1) || (first == s1 && second == s2));
    EXPECT_EQ(scalar->operand(first == s2 ? 1 : 2).selector, makeSelector(4, 4, 4, 1));
    EXPECT_EQ(scalar->operand(first == s1 ? 1 : 2).selector, makeSelector(4, 4, 4, 0));
    expectDefinersAbove(*body);
}

// A root that is not itself a scalar leaf is copied: the copy takes the
// vector part, the root multiplies it by the scalar product.
TEST_F(RebalanceTest, RootWithoutScalarIsCopied) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* c = leaf();
    IrInstruction* s2 = leaf();
    IrInstruction* m1 = mulScalar(a, s1, SWIZZLE_ZZZZ);
    IrInstruction* m2 = mulScalar(c, s2, SWIZZLE_WWWW);
    m2->operand(1).setFlags(OPERAND_NEGATE, true);
    IrInstruction* r = mul(m1, m2);
    r->operand(2).setFlags(OPERAND_ABS, true);
    exportValue(r);
    int32_t done = 0;
    expectMeaningKeptOnWords(integerWords(), [&] { done = rebalance(); });
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(m1->isLive());
    EXPECT_FALSE(m2->isLive());
    IrInstruction* copy = r->operand(1).definition;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->opcode(), OP_MUL_V);
    EXPECT_EQ(copy->operand(1).definition, a);
    EXPECT_EQ(copy->operand(2).definition, c);
    EXPECT_EQ(r->operand(1).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(r->operand(2).selector, SWIZZLE_WWWW);
    EXPECT_EQ(r->operand(2).modifiers & (OPERAND_ABS | OPERAND_NEGATE), 0u);
    expectDefinersAbove(*body);
}

// An add chain with three scalars: an odd count joins the last partial.
TEST_F(RebalanceTest, AddChainWithThreeScalars) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* s2 = leaf();
    IrInstruction* s3 = leaf();
    IrInstruction* b = leaf();
    IrInstruction* x1 = addScalar(a, s1, SWIZZLE_XXXX);
    IrInstruction* x2 = addScalar(x1, s2, SWIZZLE_YYYY);
    IrInstruction* x3 = add(x2, b);
    IrInstruction* x4 = addScalar(x3, s3, SWIZZLE_ZZZZ);
    exportValue(x4);
    int32_t done = 0;
    expectMeaningKeptOnWords(positiveIntegerWords(), [&] { done = rebalance(); });
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(x1->isLive());
    EXPECT_FALSE(x2->isLive());
    EXPECT_EQ(x3->operand(1).definition, a);
    int scalars = 0;
    for (IrInstruction* in : liveInstructions(*body))
        if (in->opcode() == OP_ADD_V && in->operand(0).selector == WRITE_MASK_W) ++scalars;
    EXPECT_EQ(scalars, 2);
    expectDefinersAbove(*body);
}

// Modifiers on the reads of chain members move down before the members are
// bypassed: a negated add member flips the negations of its sources, an
// absolute multiply member makes its sources absolute.
TEST_F(RebalanceTest, MemberModifiersMoveDown) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* s2 = leaf();
    IrInstruction* x1 = addScalar(a, s1, SWIZZLE_XXXX);
    IrInstruction* x2 = addScalar(x1, s2, SWIZZLE_YYYY);
    x2->operand(1).setFlags(OPERAND_NEGATE, true);
    exportValue(x2, 0);
    int32_t done = 0;
    expectMeaningKeptOnWords(positiveIntegerWords(), [&] { done = rebalance(); });
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(x1->isLive());
    EXPECT_EQ(x2->operand(1).definition, a);
    EXPECT_TRUE(x2->operand(1).negated());

    newProgram();
    IrInstruction* b = leaf();
    IrInstruction* t1 = leaf();
    IrInstruction* t2 = leaf();
    IrInstruction* m1 = mulScalar(b, t1, SWIZZLE_XXXX);
    m1->operand(1).setFlags(OPERAND_NEGATE, true);
    IrInstruction* m2 = mulScalar(m1, t2, SWIZZLE_YYYY);
    m2->operand(1).setFlags(OPERAND_ABS, true);
    exportValue(m2, 0);
    expectMeaningKeptOnWords(integerWords(), [&] { done = rebalance(); });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(m2->operand(1).definition, b);
    EXPECT_TRUE(m2->operand(1).absolute());
    EXPECT_FALSE(m2->operand(1).negated());
}

// One mixed operation is not worth a rewrite: the block stays as it is.
TEST_F(RebalanceTest, SingleMixedOperationIsLeftAlone) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* b = leaf();
    exportValue(mul(mulScalar(a, s1, SWIZZLE_XXXX), b));
    const std::string before = dump();
    EXPECT_EQ(rebalance(), 0);
    EXPECT_EQ(dump(), before);
}

// A block that is not vector-bound is left alone.
TEST_F(RebalanceTest, BalancedBlockIsLeftAlone) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* s2 = leaf();
    exportValue(mulScalar(mulScalar(a, s1, SWIZZLE_XXXX), s2, SWIZZLE_YYYY));
    const std::string before = dump();
    BalancedModel balanced;
    ChainRebalancer state(context, *program, balanced, 0, 0);
    rebalanceChains(state, *program);
    EXPECT_EQ(state.rebalancedChains, 0);
    EXPECT_EQ(dump(), before);
}

// The output shift of a bypassed leaf goes to the new scalar product; when
// the target's range cannot carry it the chain keeps its form.
TEST_F(RebalanceTest, LeafShiftMovesToTheScalarProduct) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* s2 = leaf();
    IrInstruction* m1 = mulScalar(a, s1, SWIZZLE_XXXX);
    m1->outputShift = 1;
    IrInstruction* m2 = mulScalar(m1, s2, SWIZZLE_YYYY);
    exportValue(m2);
    const std::string before = dump();
    EXPECT_EQ(rebalance(0, 0), 0);
    EXPECT_EQ(dump(), before);
    int32_t done = 0;
    expectMeaningKeptOnWords(integerWords(), [&] { done = rebalance(-3, 3); });
    EXPECT_EQ(done, 1);
    EXPECT_EQ(m2->operand(2).definition->outputShift, 1);
}

// Gate ------------------------------------------------------------------------------

// Under the Varrow option set (79 and 80 not permitted) neither pass runs,
// even when the options are asked for; a permissive target runs both.
TEST_F(RebalanceTest, PassesAreIdleForVarrow) {
    IrInstruction* a = leaf();
    IrInstruction* s1 = leaf();
    IrInstruction* b = leaf();
    IrInstruction* s2 = leaf();
    IrInstruction* keep = mov(b);
    exportValue(mulScalar(mul(mulScalar(a, s1, SWIZZLE_XXXX), keep), s2, SWIZZLE_YYYY));
    enable({OPTION_REBALANCE_CHAINS, OPTION_REORDER_BY_REGISTER_NEED});
    t.useVarrowTarget();
    const std::string before = dump();
    EXPECT_EQ(runBlockReorderingPasses(*program, context, &model, 0, 0), 0u);
    EXPECT_EQ(dump(), before);
    t.useTestTarget();
    expectMeaningKeptOnWords(integerWords(), [&] {
        EXPECT_EQ(runBlockReorderingPasses(*program, context, &model, 0, 0), 3u);
    });
    EXPECT_NE(dump(), before);
}

// The driver's programs -----------------------------------------------------------

const std::vector<int> WALK_OPTIONS = {7, 8, 9, 11, 17, 20};

struct FftRun {
    structtest::StructuralBuild b;
    // Declarations with the register they named before SSA renamed them.
    std::vector<std::pair<const IrInstruction*, std::pair<uint32_t, int32_t>>> declarations;

    int build(const iltest::FftProgramCase& c) {
        b.h.wholeBuild = true;
        const int code = b.h.translateTokens(c.tokens);
        if (code != 0) return code;
        b.h.enabledOptions = WALK_OPTIONS;
        valuetest::useVarrowProperties(b.h.target);
        valuetest::useValueRecords<FrontEndHarness>(b.h.ctx);
        b.h.ctx.phiCopyTemporaryCounter = 1000000;
        for (Block* bl = b.h.program->firstBlock(); bl != nullptr; bl = b.h.program->nextBlock(bl))
            for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
                 in = IrInstruction::fromNode(in->next))
                if ((in->category() >= 31 && in->category() <= 35) || in->category() == 45)
                    declarations.push_back(
                        {in, {in->operand(0).kind, static_cast<int32_t>(in->operand(0).number)}});
        try {
            runSsaPasses(*b.h.program, b.h.ctx, nullptr);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    // Rows with signed zeros, infinities, NaN and denormals: reordering
    // changes no operation, so every value must come out the same.
    std::vector<InterpreterResult> runRows() {
        static const std::vector<std::vector<float>> rows = {
            {0.25f, 0.75f, 1.25f, 1.0f},
            {-0.5f, 2.0f, -3.0f, 0.5f},
            {0.0f, -0.0f, std::numeric_limits<float>::infinity(), -1.0f},
            {structtest::denormal(), std::numeric_limits<float>::quiet_NaN(),
             -structtest::denormal(), -std::numeric_limits<float>::infinity()},
        };
        return runRowsOf(rows, 0.125f);
    }
    // Small integers throughout (each input is a row value times an integer
    // scale), for rewrites that reassociate float arithmetic.
    std::vector<InterpreterResult> runIntegerRows() {
        static const std::vector<std::vector<float>> rows = {
            {1.0f, 2.0f, 3.0f, 1.0f},
            {-2.0f, 1.0f, -1.0f, 4.0f},
        };
        return runRowsOf(rows, 1.0f);
    }
    std::vector<InterpreterResult> runRowsOf(const std::vector<std::vector<float>>& rows,
                                             float step) {
        std::vector<InterpreterResult> results;
        for (const auto& row : rows) {
            IrInterpreter interpreter(b.h.ctx);
            auto words = [&](uint32_t kind, int32_t number, uint32_t w[4]) {
                for (int c = 0; c < 4; ++c)
                    w[c] = bitsOf(row[static_cast<size_t>(c)] *
                                  (1.0f + step * static_cast<float>((number & 7) + kind % 5 + c)));
            };
            auto give = [&](uint32_t kind, int32_t number) {
                if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
                uint32_t w[4];
                words(kind, number, w);
                interpreter.setInput(kind, number, w);
            };
            const IrProgram& program = *b.h.program;
            for (Block* bl = program.firstBlock(); bl != nullptr; bl = program.nextBlock(bl))
                for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
                     in = IrInstruction::fromNode(in->next))
                    for (int i = 1; i <= in->srcCount; ++i)
                        give(in->operand(i).kind, in->operand(i).number);
            for (const auto& [declaration, name] : declarations) {
                if (!declaration->isLive() || name.first == REGTYPE_R) continue;
                uint32_t w[4];
                words(name.first, name.second, w);
                interpreter.setInput(declaration->operand(0).kind, declaration->operand(0).number,
                                     w);
            }
            results.push_back(interpreter.run(program));
        }
        return results;
    }
};

std::vector<int32_t> idsOf(const Block& block) {
    std::vector<int32_t> ids;
    for (IrInstruction* in : liveInstructions(block)) ids.push_back(in->id);
    return ids;
}

void expectSameResults(const std::vector<InterpreterResult>& before,
                       const std::vector<InterpreterResult>& after) {
    for (size_t row = 0; row < before.size(); ++row) {
        if (!before[row].ok) continue;
        ASSERT_TRUE(after[row].ok) << after[row].error;
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
            << "row " << row << ": " << difference;
    }
}

// Reorders every block of the program in SSA form; answers the number of
// blocks whose order changed.
int expectReorderKeepsFftProgram(const iltest::FftProgramCase& c) {
    SCOPED_TRACE(c.name);
    FftRun run;
    EXPECT_EQ(run.build(c), 0) << run.b.h.abortReason;
    IrProgram& program = *run.b.h.program;
    const std::vector<InterpreterResult> before = run.runRows();
    EXPECT_TRUE(before[0].ok) << before[0].error;
    std::vector<std::vector<int32_t>> ordered, ids;
    for (Block* bl = program.firstBlock(); bl != nullptr; bl = program.nextBlock(bl)) {
        ordered.push_back(orderedIds(*bl));
        ids.push_back(idsOf(*bl));
    }
    reorderBlocks(program, run.b.h.ctx);
    std::string messages;
    EXPECT_EQ(run.b.h.verify(&messages), 0) << messages;
    size_t k = 0;
    int changed = 0;
    for (Block* bl = program.firstBlock(); bl != nullptr; bl = program.nextBlock(bl), ++k) {
        expectDefinersAbove(*bl);
        EXPECT_EQ(orderedIds(*bl), ordered[k]);
        if (idsOf(*bl) != ids[k]) ++changed;
    }
    expectSameResults(before, run.runRows());
    return changed;
}

TEST(ReorderDriverPrograms, VertexProgramsKeepTheirResults) {
    int changed = 0;
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        changed += expectReorderKeepsFftProgram(c);
    changed += expectReorderKeepsFftProgram(iltest::largestVertexProgram());
    EXPECT_GT(changed, 0);
}

TEST(ReorderDriverPrograms, PixelProgramsKeepTheirResults) {
    int changed = 0;
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
        changed += expectReorderKeepsFftProgram(c);
    EXPECT_GT(changed, 0);
}

// Rebalancing under a vector-bound model, then reordering, on the driver's
// programs: small-integer inputs, the verifier after each pass. Answers the
// chains rewritten (the driver's programs hold no chain with two mixed
// operations, so this pins down that the pass leaves them as they mean).
int expectRebalanceKeepsFftProgram(const iltest::FftProgramCase& c) {
    SCOPED_TRACE(c.name);
    FftRun run;
    EXPECT_EQ(run.build(c), 0) << run.b.h.abortReason;
    IrProgram& program = *run.b.h.program;
    const std::vector<InterpreterResult> before = run.runIntegerRows();
    EXPECT_TRUE(before[0].ok) << before[0].error;
    VectorBoundModel model;
    ChainRebalancer state(run.b.h.ctx, program, model, 0, 0);
    rebalanceChains(state, program);
    std::string messages;
    EXPECT_EQ(run.b.h.verify(&messages), 0) << messages;
    for (Block* bl = program.firstBlock(); bl != nullptr; bl = program.nextBlock(bl))
        expectDefinersAbove(*bl);
    expectSameResults(before, run.runIntegerRows());
    reorderBlocks(program, run.b.h.ctx);
    EXPECT_EQ(run.b.h.verify(&messages), 0) << messages;
    expectSameResults(before, run.runIntegerRows());
    return state.rebalancedChains;
}

TEST(RebalanceDriverPrograms, ProgramsKeepTheirResults) {
    int chains = 0;
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        chains += expectRebalanceKeepsFftProgram(c);
    chains += expectRebalanceKeepsFftProgram(iltest::largestVertexProgram());
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
        chains += expectRebalanceKeepsFftProgram(c);
    EXPECT_EQ(chains, 0);
}

}  // namespace
