// The rule-test fixture works with the interpreter: a rewrite that keeps a
// program's meaning passes, one that changes it is caught.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/compiler/opcodes/RuleFixture.h"

namespace {

using namespace zel;

// Checks the fixture from both sides. Each test builds a small program out of leaves, literals and
// operations and exports its values, then reads the interpreter's rows, reads the dump, or hands a
// rewrite to expectMeaningKept. Where the rewrite has to fail, failuresOf runs the check with its
// failures intercepted, which turns an expected failure into a count and a first message. Those
// messages are matched by text, so rewording a report of the fixture or the verifier breaks tests
// here.
class RuleFixtureTest : public zel::test::RuleFixture {
protected:
    // The failures `body` reports (caught, not counted against the test),
    // and the first one's message.
    static int failuresOf(const std::function<void()>& body, std::string* first) {
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            // The reporter is in force only inside this block; its destructor puts the previous
            // one back, so the caller's own EXPECTs count again.
            body();
        }
        if (results.size() > 0) *first = results.GetTestPartResult(0).message();
        return results.size();
    }
};

// Two leaves that read the same word would hide a rewrite that mixes them up, so their x words
// have to differ on each input row.
TEST_F(RuleFixtureTest, EveryRowRunsAndLeavesDiffer) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    exportValue(a, 0);
    exportValue(b, 1);
    const std::vector<InterpreterResult> rows = runTable();
    ASSERT_EQ(rows.size(), zel::test::ruleInputWords().size());
    for (const InterpreterResult& r : rows) {
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.outputs.size(), 2u);
        EXPECT_NE(r.outputs[0].value.words[0], r.outputs[1].value.words[0]);
    }
}

TEST_F(RuleFixtureTest, LiteralsReadInTheOrderGiven) {
    IrInstruction* k = floatLiteral(0.5f, 1.0f, 0.5f, -2.0f);
    EXPECT_EQ(k->useCount(*program), 0);
    // The same four numbers with the first two exchanged: sharing one instruction for both would
    // lose the component order.
    IrInstruction* other = floatLiteral(1.0f, 0.5f, 0.5f, -2.0f);
    EXPECT_NE(other, k);
    exportValue(k, 0);
    exportValue(other, 1);
    exportValue(floatLiteral(3.0f), 2);
    verify();
    const InterpreterResult r = runTable()[0];
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty());
    EXPECT_EQ(r.outputs[0].value.words[3], zel::test::bitsOf(-2.0f));
    EXPECT_EQ(r.outputs[1].value.words[0], zel::test::bitsOf(1.0f));
    // The one-argument form fills the vector, so w holds 3.0 as well.
    EXPECT_EQ(r.outputs[2].value.words[3], zel::test::bitsOf(3.0f));
}

// a + b -> b + a keeps the meaning.
TEST_F(RuleFixtureTest, AMeaningKeepingRewritePasses) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    exportValue(sum);
    expectMeaningKept([&] {
        // Sources are numbered from 1. Both links are changed, which gives b + a.
        link(sum, 1, b);
        link(sum, 2, a);
    });
}

// a + b -> a * b, and a -> -a, are caught on some row.
TEST_F(RuleFixtureTest, AMeaningChangingRewriteIsCaught) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    exportValue(sum);
    std::string first;
    EXPECT_GT(failuresOf([&] { expectMeaningKept([&] { sum->changeOpcode(OP_MUL_V, context); }); },
                         &first),
              0);
    EXPECT_NE(first.find("row 0: output 0 (EC0) component x: "), std::string::npos) << first;
}

TEST_F(RuleFixtureTest, ASignFlipIsCaught) {
    IrInstruction* a = leaf();
    IrInstruction* m = op(OP_MOV, {a});
    exportValue(m);
    std::string first;
    EXPECT_GT(
        failuresOf([&] { expectMeaningKept([&] { m->operand(1).modifiers = OPERAND_NEGATE; }); },
                   &first),
        0);
    // The two words differ in the sign bit alone: 1.0 before the rewrite, -1.0 after it.
    EXPECT_NE(first.find("component x: 0x3F800000 against 0xBF800000"), std::string::npos) << first;
}

// A rewrite that leaves an ill-formed program fails the verifier check.
TEST_F(RuleFixtureTest, ABrokenProgramFailsTheVerifier) {
    IrInstruction* a = leaf();
    IrInstruction* m = op(OP_MOV, {a});
    exportValue(m);
    std::string first;
    // Each byte of the selector is 9, and the report is expected to name the first of them, byte
    // 0.
    EXPECT_GT(failuresOf([&] { expectMeaningKept([&] { m->operand(1).selector = 0x09090909; }); },
                         &first),
              0);
    EXPECT_NE(first.find("swizzle byte 0 out of range"), std::string::npos) << first;
}

TEST_F(RuleFixtureTest, DumpListsTheProgram) {
    exportValue(op(OP_MOV, {leaf()}));
    const std::string text = dump();
    EXPECT_NE(text.find("MOV"), std::string::npos) << text;
    EXPECT_NE(text.find("EXPORT EC0.xyzw"), std::string::npos) << text;
}

}  // namespace
