// The combining walks: which instructions they hand to the combines, in
// which order, with which parent and operand, and how often.
#include "compiler/opt/Combining.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/IrContext.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

struct Visit {
    const IrInstruction* instruction;
    const IrInstruction* parent;
    int operandIndex;
    bool operator==(const Visit&) const = default;
};

// A target that records what the walks hand it. combineUse answers true
// (changed) for the instructions listed in `changeOnce`, the first time.
class RecordingTarget final : public TestTarget {
public:
    void combineOperands(IrInstruction& instruction, IrProgram&) const override {
        early.push_back(&instruction);
    }
    bool combineUse(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                    IrProgram&) const override {
        uses.push_back({&instruction, user, operandIndex});
        for (auto& [in, pending] : changeOnce)
            if (in == &instruction && pending) {
                pending = false;
                return true;
            }
        return false;
    }
    mutable std::vector<const IrInstruction*> early;
    mutable std::vector<Visit> uses;
    mutable std::vector<std::pair<const IrInstruction*, bool>> changeOnce;
};

class CombiningWalkTest : public RuleFixture {
protected:
    CombiningWalkTest() { context.target = &recorder; }

    // An instruction whose stored use count is `uses` (relative to the
    // program's base).
    IrInstruction* withUses(int32_t uses) {
        IrInstruction* in = leaf();
        in->useCountRaw = program->useCountBase + uses;
        return in;
    }
    // The sources the walk visits for `in`, in order.
    std::vector<int> visitOrder(const IrInstruction& in) {
        IrPtrVector* stack = IrPtrVector::create(context, IR_POOL_PASS);
        std::vector<int> order = {pushSourceOrder(in, *stack, *program)};
        while (!isSourceOrderDone(*stack, in.srcCount)) order.push_back(advanceSourceOrder(*stack));
        EXPECT_EQ(currentSourceIndex(*stack), order.back());
        return order;
    }

    // out = export(add(p, q)) with p = mul(x, y), q = mul(x, z): x has two
    // readers, every other value one.
    struct SharedLeafSum {
        IrInstruction *x, *y, *z, *p, *q, *sum, *out;
    };
    SharedLeafSum sharedLeafSum() {
        SharedLeafSum d{};
        d.x = leaf();
        d.y = leaf();
        d.z = leaf();
        d.p = op(OP_MUL_V, {d.x, d.y});
        d.q = op(OP_MUL_V, {d.x, d.z});
        d.sum = op(OP_ADD_V, {d.p, d.q});
        d.out = exportValue(d.sum);
        return d;
    }

    RecordingTarget recorder;
};

// Sources are visited by increasing use count of their definitions; two
// sources with equal counts go source 2 first, three or four keep index
// order among equal counts, more than four go in index order.
TEST_F(CombiningWalkTest, SourcesAreVisitedByIncreasingUseCount) {
    struct Case {
        std::vector<int32_t> uses;
        std::vector<int> order;
    };
    const Case cases[] = {
        {{3}, {1}},
        {{1, 2}, {1, 2}},
        {{2, 1}, {2, 1}},
        {{2, 2}, {2, 1}},
        {{5, 1, 5}, {2, 1, 3}},
        {{3, 2, 1}, {3, 2, 1}},
        {{1, 1, 1, 1}, {1, 2, 3, 4}},
        {{4, 3, 2, 1}, {4, 3, 2, 1}},
        {{9, 1, 9, 1, 1}, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.uses));
        newProgram();
        // An add with as many sources as the case has counts (extra sources
        // appended), each read from a leaf holding its count.
        const int n = static_cast<int>(c.uses.size());
        IrInstruction* in = emit(OP_ADD_V);
        while (in->srcCount < n) ASSERT_GT(in->appendSource(nullptr, context), 0);
        in->srcCount = n;
        for (int i = 1; i <= n; ++i) in->operand(i).definition = withUses(c.uses[i - 1]);
        EXPECT_EQ(visitOrder(*in), c.order);
    }
}

// Every packed entry the walk can hold (each order of one to four sources,
// after each advance), asked with every source count from 0 to 5 (a
// combine may change the count after the push): the answers match a
// byte-by-byte reading of the entry.
TEST_F(CombiningWalkTest, OrderEntriesAnswerAsTheirBytesSay) {
    auto byteOf = [](uint32_t entry, int k) { return (entry >> (8 * k)) & 0xFFu; };
    int checked = 0;
    for (int n = 1; n <= 4; ++n) {
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i + 1;
        do {
            uint32_t entry = 0xFFFFFFFFu;
            for (int k = 0; k < n; ++k)
                entry = (entry & ~(0xFFu << (8 * k))) |
                        (static_cast<uint32_t>(order[static_cast<size_t>(k)]) << (8 * k));
            for (int consumed = 0; consumed < n; ++consumed) {
                IrPtrVector* stack = IrPtrVector::create(context, IR_POOL_PASS);
                stack->pushWord(entry);
                int current = 0;
                for (int k = 0; k < 4 && current == 0; ++k)
                    if (byteOf(entry, k) != SOURCE_ORDER_DONE)
                        current = static_cast<int>(byteOf(entry, k));
                EXPECT_EQ(currentSourceIndex(*stack), current) << std::hex << entry;
                for (int count = 0; count <= 5; ++count) {
                    int left = 0;
                    for (int k = 0; k < std::min(count, 4); ++k)
                        if (byteOf(entry, k) != SOURCE_ORDER_DONE) ++left;
                    EXPECT_EQ(isSourceOrderDone(*stack, count), left <= 1)
                        << std::hex << entry << std::dec << " count " << count;
                    ++checked;
                }
                const int next = advanceSourceOrder(*stack);
                uint32_t advanced = entry;
                for (int k = 0; k < 4; ++k)
                    if (byteOf(entry, k) != SOURCE_ORDER_DONE) {
                        advanced |= 0xFFu << (8 * k);
                        break;
                    }
                EXPECT_EQ(stack->wordAt(0), advanced) << std::hex << entry;
                int expectedNext = 0;
                for (int k = 0; k < 4 && expectedNext == 0; ++k)
                    if (byteOf(advanced, k) != SOURCE_ORDER_DONE)
                        expectedNext = static_cast<int>(byteOf(advanced, k));
                EXPECT_EQ(next, expectedNext) << std::hex << entry;
                entry = advanced;
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
    EXPECT_EQ(checked, 6 * (1 * 1 + 2 * 2 + 6 * 3 + 24 * 4));
}

// out = add(p, q), p = mul(x, y), q = mul(x, z): the early walk hands every
// instruction to the operand combines once, sources before readers, in
// source order; the shared x once only.
TEST_F(CombiningWalkTest, EarlyWalkVisitsEachInstructionOnceInPostOrder) {
    const SharedLeafSum d = sharedLeafSum();
    IrInstruction *x = d.x, *y = d.y, *z = d.z, *p = d.p, *q = d.q, *sum = d.sum, *out = d.out;
    runEarlyCombining(*program, context);
    const std::vector<const IrInstruction*> expected = {x, y, p, z, q, sum, out};
    EXPECT_EQ(recorder.early, expected);
}

// The combining walk hands each (definition, reader, operand) once, the
// less used source first; a definition the combines changed is visited
// again when another reader reaches it.
TEST_F(CombiningWalkTest, CombiningWalkRevisitsWhatTheCombinesChanged) {
    const SharedLeafSum d = sharedLeafSum();
    IrInstruction *x = d.x, *y = d.y, *z = d.z, *p = d.p, *q = d.q, *sum = d.sum, *out = d.out;
    recorder.changeOnce.push_back({x, true});
    program->flags &= ~PROGRAM_USE_LISTS;
    runCombining(*program, context);
    // Use counts: x 2, y 1, z 1, p 1, q 1: both of sum's sources have one
    // use, so q (source 2) goes first; in q and in p the leaf of one use
    // goes before x. x changed on its first visit, so p's path visits it
    // again.
    const std::vector<Visit> changed = {
        {z, q, 2}, {x, q, 1},   {q, sum, 2},   {y, p, 2},
        {x, p, 1}, {p, sum, 1}, {sum, out, 1}, {out, nullptr, 0},
    };
    EXPECT_EQ(recorder.uses, changed);
    // Unchanged, x is visited once.
    recorder.uses.clear();
    runCombining(*program, context);
    const std::vector<Visit> unchanged = {
        {z, q, 2}, {x, q, 1}, {q, sum, 2}, {y, p, 2}, {p, sum, 1}, {sum, out, 1}, {out, nullptr, 0},
    };
    EXPECT_EQ(recorder.uses, unchanged);
}

// A reader whose operands moved since the walk went down is handed the
// operand that now reads the definition.
TEST_F(CombiningWalkTest, OperandIndexFollowsTheReader) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* p = op(OP_MUL_V, {x, y});
    combineInstruction(*x, p, 2, program->passStamp, context);
    combineInstruction(*y, p, 2, program->passStamp, context);
    const std::vector<Visit> expected = {{x, p, 1}, {y, p, 2}};
    EXPECT_EQ(recorder.uses, expected);
    // A removed reader or definition is not handed on.
    p->remove(context);
    combineInstruction(*x, p, 1, program->passStamp, context);
    EXPECT_EQ(recorder.uses.size(), 2u);
}

// Under option 26 the early walk replaces each instruction it descends into
// by the scale fold's answer before looking at it; without the option the
// fold is never asked.
std::vector<const IrInstruction*> folded;
IrInstruction* recordFold(IrInstruction* instruction, IrContext&) {
    folded.push_back(instruction);
    return instruction;
}

TEST_F(CombiningWalkTest, EarlyWalkAsksTheScaleFoldOnTheWayDown) {
    SimplifierRuleTable rules{};
    rules.foldScaleIntoOutputShift = recordFold;
    context.simplifierRules = &rules;
    IrInstruction* x = leaf();
    IrInstruction* sum = op(OP_ADD_V, {x, x});
    IrInstruction* out = exportValue(sum);
    folded.clear();
    runEarlyCombining(*program, context);
    EXPECT_TRUE(folded.empty());
    enable({26});
    runEarlyCombining(*program, context);
    // x is reached twice (both operands of the add): asked both times.
    const std::vector<const IrInstruction*> expected = {out, sum, x, x};
    EXPECT_EQ(folded, expected);
    context.simplifierRules = nullptr;
}

// The use lists kept before the walks may live in released scratch: the
// step forgets them all and keeps the counts.
TEST_F(CombiningWalkTest, ForgettingUseListsKeepsTheCounts) {
    IrInstruction* x = leaf();
    IrInstruction* p = op(OP_MUL_V, {x, x});
    exportValue(p);
    ASSERT_NE(x->uses, nullptr);
    forgetUseLists(*program);
    EXPECT_EQ(x->uses, nullptr);
    EXPECT_EQ(p->uses, nullptr);
    EXPECT_EQ(x->useCount(*program), 2);
}

}  // namespace
}  // namespace zel::test
