// The combine-hook loop: a hook that answers "again" is called once more on
// the instruction as the rule left it (its descriptor looked up anew), the
// progress bit of any answer is kept, and the last answer ends the loop.
#include <gtest/gtest.h>

#include "compiler/ir/TransformCounters.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

class CombineLoopTest : public RuleFixture {};

// max(min(x, 1), 0) becomes a saturated move (answer "again"); the loop then
// asks the move, which has no combine rule and answers "unchanged".
TEST_F(CombineLoopTest, AgainCallsTheRewrittenInstructionsHook) {
    t.useTestTarget();
    enable({124});
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_MIN_V, {x, floatLiteral(1.0f)});
    IrInstruction* outer = op(OP_MAX_V, {inner, floatLiteral(0.0f)});
    exportValue(outer);
    EXPECT_EQ(combine(outer), COMBINE_AGAIN);  // one call: the rule applies
    newProgram();
    x = leaf();
    inner = op(OP_MIN_V, {x, floatLiteral(1.0f)});
    outer = op(OP_MAX_V, {inner, floatLiteral(0.0f)});
    exportValue(outer);
    EXPECT_EQ(runCombineHooks(nullptr, 0, *outer, context), COMBINE_UNCHANGED);
    EXPECT_EQ(outer->opcode(), OP_MOV);
    EXPECT_EQ(outer->saturate, 1);
    EXPECT_EQ(counter(COUNT_CLAMP_TO_SATURATE), 1);
    verify();
}

// Without the option nothing applies: the loop makes one call and answers
// what the hook answered.
TEST_F(CombineLoopTest, OneCallWhenNothingApplies) {
    t.useVarrowTarget();
    enable({124});
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_MIN_V, {x, floatLiteral(1.0f)});
    IrInstruction* outer = op(OP_MAX_V, {inner, floatLiteral(0.0f)});
    exportValue(outer);
    EXPECT_EQ(runCombineHooks(nullptr, 0, *outer, context), 0u);
    EXPECT_EQ(outer->opcode(), OP_MAX_V);
}

}  // namespace
}  // namespace zel::test
