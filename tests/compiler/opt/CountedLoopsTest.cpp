// Counted-loop conversion: while loops (a loop counting 255 or 65535 left
// through a BREAK behind an if at the top of its body) built from IL and
// run through the SSA passes become counted loops with a KI loop constant
// holding the trip count, or a loop-constant record when the limit is known
// only at draw time. Every conversion keeps the program's outputs in the IR
// interpreter on a table of inputs with signed zeros, infinities, NaN and
// denormals, and the verifier passes after it. The trip-count search runs
// in the variable's own arithmetic: zero steps, overflowing integers and
// searches that never leave are refused. The exit test is also built as
// value numbering with the simplifier's rules leaves it in the compile
// pipeline (an if on one component of a set-on-compare).
#include "compiler/opt/CountedLoops.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Ssa.h"
#include "compiler/simplify/Simplifier.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;
using structtest::bits;

// The Varrow answer to the loop-counter question (an if on a float
// compare) and a constant-slot allocator that can run out.
class LoopTarget : public FrontEndTestTarget {
public:
    bool isLoopCounterMove(const Block&, const IrInstruction& in) const override {
        if (in.opcode() != OP_IF) return false;
        const IrInstruction* d = in.operandDefinition(1);
        return d != nullptr && d->opcode() >= OP_SETE_V && d->opcode() <= OP_SETNE_V;
    }
    int32_t allocateConstantSlot(IrContext&, uint32_t kind, uint32_t, int32_t) const override {
        if (kind != REGTYPE_KI || slotsLeft == 0) return -1;
        --slotsLeft;
        return nextIntSlot++;
    }
    mutable int32_t slotsLeft = 8;
    mutable int32_t nextIntSlot = 20;
};

// An IL program built with the structural passes and put into linked SSA
// form, ready for the conversion.
class LoopBuild : public structtest::StructuralBuild {
public:
    // With `simplify`, value numbering runs the simplifier's rules as the
    // compile pipeline does.
    void make(const std::string& text, bool simplify = false) {
        ASSERT_EQ(build(text), 0) << h.abortReason << "\n" << text;
        h.enabledOptions = structtest::DRIVER_WALK_OPTIONS;
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        SsaHooks hooks;
        if (simplify) {
            h.ctx.simplifierRules = &simplifierRuleTable();
            hooks.simplifier = &simplifierHooks();
        }
        runSsaPasses(*h.program, h.ctx, &hooks);
        ASSERT_EQ(valuetest::verifierMessages(*h.program), "") << h.dump();
        valuetest::useVarrowProperties(target);
        h.ctx.target = &target;
    }
    // Runs the conversion between two runs of the input table: the outputs
    // agree, nothing reads an unwritten component, the verifier passes.
    bool convertKeepingOutputs() {
        std::vector<InterpreterResult> before;
        for (const structtest::InputRow& row : structtest::inputTable())
            before.push_back(structtest::runRow(h, row));
        const std::string listing = h.dump();
        bool changed = false;
        try {
            changed = convertCountedLoops(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            ADD_FAILURE() << "conversion aborted: " << (abort.reason ? abort.reason : "");
            return false;
        }
        EXPECT_EQ(valuetest::verifierMessages(*h.program), "") << h.dump();
        size_t row = 0;
        for (const structtest::InputRow& input : structtest::inputTable()) {
            const InterpreterResult after = structtest::runRow(h, input);
            EXPECT_TRUE(before[row].ok) << before[row].error << "\n" << listing;
            EXPECT_TRUE(after.ok) << after.error << "\n" << h.dump();
            EXPECT_TRUE(after.undefinedReads.empty())
                << (after.undefinedReads.empty() ? "" : after.undefinedReads[0]) << "\n"
                << h.dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after, &difference))
                << "row " << row << ": " << difference << "\nbefore:\n"
                << listing << "after:\n"
                << h.dump();
            ++row;
        }
        return changed;
    }
    LoopHeaderBlock* loop(int n = 0) const {
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            if (b->isLoopHeader() && n-- == 0) return static_cast<LoopHeaderBlock*>(b);
        return nullptr;
    }
    // The declaration the loop instruction of loop n reads.
    IrInstruction* countDeclaration(int n = 0) const {
        LoopHeaderBlock* header = loop(n);
        return header != nullptr ? header->loopInstruction->operand(1).definition : nullptr;
    }
    int counter(TransformCounter c) const { return h.program->transformCounters[c]; }

    LoopTarget target;
    // A target whose loop tests compare two sources in the if itself
    // (OP_IF_CMP, taken when source 1 >= source 2).
    class CompareTarget : public LoopTarget {
    public:
        bool isLoopCounterMove(const Block&, const IrInstruction& in) const override {
            return in.opcode() == OP_IF_CMP;
        }
    } compareTarget;
};

std::string floatText(float f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    std::string s = text;
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// A while loop over r0.x: start, limit and step in c5.xyz, the loop's own
// count in i1.x; the test `ifc:code r0.x, c5.y` breaks at the top of the
// body (the front end's if takes its then-branch when the compare is
// false, so code 2 breaks once r0.x >= limit, code 1 once it equals it,
// code 4 once it is <= limit); the body sums c1 into r1.
std::string whileLoop(float start, float limit, float step, int code, int loopCount = 255,
                      const std::string& after = "mov ep0, r1") {
    return "vs\ndef c5, " + floatText(start) + ", " + floatText(limit) + ", " + floatText(step) +
           ", 0.0\ndef i1, " + std::to_string(loopCount) +
           ", 0, 1, 0\nmov r0.x, c5.x\nmov r1, v0\nloop i1\nifc:" + std::to_string(code) +
           " r0.x, c5.y\nbreak\nendif\nadd r1, r1, c1\nadd r0.x, r0.x, c5.z\nendloop\n" + after +
           "\nend";
}

int countBlocks(const IrProgram& program, BlockKind kind) {
    return structtest::countKind(program, kind);
}

// The trip counts of while loops over float values, from IL to the KI
// constant (-1: the loop stays a while loop).
struct TripCase {
    const char* name;
    float start, limit, step;
    int code;
    int loopCount;
    int32_t expected;
};

class TripCountTest : public ::testing::TestWithParam<TripCase> {};

TEST_P(TripCountTest, CountsThePassesBeforeTheBreak) {
    const TripCase& c = GetParam();
    LoopBuild b;
    b.make(whileLoop(c.start, c.limit, c.step, c.code, c.loopCount));
    const bool changed = b.convertKeepingOutputs();
    EXPECT_EQ(changed, c.expected >= 0) << c.name << "\n" << b.h.dump();
    if (HasFailure()) return;
    const IrInstruction* count = b.countDeclaration();
    ASSERT_NE(count, nullptr);
    if (c.expected < 0) {
        EXPECT_EQ(count->operand(0).kind, REGTYPE_I);
        EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 1);
        EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_CONVERTED), 0);
        return;
    }
    EXPECT_EQ(count->operand(0).kind, REGTYPE_KI);
    EXPECT_EQ(count->operand(0).number, 20);
    EXPECT_EQ(count->literalKind(0), LITERAL_INTEGER);
    EXPECT_EQ(static_cast<int32_t>(count->literalValue(0)), c.expected);
    EXPECT_TRUE(count->isLiteralComponentDefined(0));
    // The exit if and its BREAK are gone; the loop's break count with them.
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 0);
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_IF_HEADER), 0);
    EXPECT_EQ(b.loop()->breakCount, 0);
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_CONVERTED), 1);
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_RUNTIME_LIMIT), 0);
}

INSTANTIATE_TEST_SUITE_P(WhileLoops, TripCountTest,
                         ::testing::Values(
                             // 0, 1, ... breaking once the value is >= 10: ten passes.
                             TripCase{"zero to ten", 0.0f, 10.0f, 1.0f, 2, 255, 10},
                             // A limit that is not integral: the count rounds up.
                             TripCase{"limit 9.5", 0.0f, 9.5f, 1.0f, 2, 255, 10},
                             TripCase{"limit 9.5 by halves", 0.0f, 9.5f, 0.5f, 2, 255, 19},
                             TripCase{"counting down", 10.0f, 0.0f, -2.0f, 4, 255, 5},
                             TripCase{"equality met", 0.0f, 7.0f, 1.0f, 1, 255, 7},
                             TripCase{"negative start", -3.0f, 2.0f, 1.0f, 2, 255, 5},
                             // Stepped away from its limit: the first test already leaves.
                             TripCase{"stepped away", 0.0f, -5.0f, 1.0f, 2, 255, 0},
                             TripCase{"stepped away down", 0.0f, 5.0f, -1.0f, 4, 255, 0},
                             // Equality never met (the value steps past the limit): no count.
                             TripCase{"equality passed", 0.0f, 2.5f, 1.0f, 1, 255, -1},
                             TripCase{"never leaves", 0.0f, -5.0f, 1.0f, 1, 255, -1},
                             // A count of 4096 or more is refused; 4095 is not.
                             TripCase{"count 4095", 0.0f, 4095.0f, 1.0f, 2, 65535, 4095},
                             TripCase{"count 4096", 0.0f, 4096.0f, 1.0f, 2, 65535, -1},
                             TripCase{"count 5000", 0.0f, 5000.0f, 1.0f, 2, 65535, -1},
                             // The loop's own count ends it before the test would leave.
                             TripCase{"count 254 of 255", 0.0f, 254.0f, 1.0f, 2, 255, 254},
                             TripCase{"count 255 of 255", 0.0f, 255.0f, 1.0f, 2, 255, -1},
                             TripCase{"count 300 of 255", 0.0f, 300.0f, 1.0f, 2, 255, -1},
                             // A step of zero (of either sign) never moves the variable.
                             TripCase{"step zero", 0.0f, 10.0f, 0.0f, 2, 255, -1},
                             TripCase{"step minus zero", 0.0f, 10.0f, -0.0f, 2, 255, -1},
                             // A step that a huge start absorbs: the value never changes.
                             TripCase{"absorbed step", 1e30f, 2e30f, 1.0f, 2, 255, -1}),
                         [](const ::testing::TestParamInfo<TripCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// An integer induction: the program's add becomes the integer add and c5
// holds integers (the float compare orders small non-negative integer
// words as it orders the integers). A zero step is refused.
struct IntegerCase {
    const char* name;
    int32_t start, limit, step;
    int32_t expected;
};

class IntegerInductionTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerInductionTest, CountsInIntegers) {
    const IntegerCase& c = GetParam();
    LoopBuild b;
    b.make(whileLoop(0.0f, 1.0f, 1.0f, 2));
    const std::vector<IrInstruction*> adds =
        valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V);
    IrInstruction* step = nullptr;
    for (IrInstruction* add : adds)
        if (add->operand(0).selector == WRITE_MASK_X) step = add;
    ASSERT_NE(step, nullptr) << b.h.dump();
    step->changeOpcode(OP_IADD, b.h.ctx);
    IrInstruction* constants = nullptr;
    for (int i = 1; i <= 2; ++i)
        if (step->operand(i).definition->isLiteralDeclaration())
            constants = step->operand(i).definition;
    ASSERT_NE(constants, nullptr);
    constants->setLiteralComponent(0, LITERAL_INTEGER, static_cast<uint32_t>(c.start));
    constants->setLiteralComponent(1, LITERAL_INTEGER, static_cast<uint32_t>(c.limit));
    constants->setLiteralComponent(2, LITERAL_INTEGER, static_cast<uint32_t>(c.step));
    EXPECT_EQ(b.convertKeepingOutputs(), c.expected >= 0) << b.h.dump();
    if (c.expected >= 0)
        EXPECT_EQ(static_cast<int32_t>(b.countDeclaration()->literalValue(0)), c.expected);
    else
        EXPECT_EQ(b.countDeclaration()->operand(0).kind, REGTYPE_I);
}

INSTANTIATE_TEST_SUITE_P(Integers, IntegerInductionTest,
                         ::testing::Values(IntegerCase{"zero_to_ten", 0, 10, 1, 10},
                                           IntegerCase{"by_four", 3, 30, 4, 7},
                                           IntegerCase{"step_zero", 0, 10, 0, -1}),
                         [](const ::testing::TestParamInfo<IntegerCase>& param) {
                             return param.param.name;
                         });

// The while loop's if becomes OP_IF_CMP of the variable against c5.y with
// c5.y = `limit`.
void compareInTheIf(LoopBuild& b, uint32_t limit) {
    IfHeaderBlock* exit = nullptr;
    for (Block* block = b.h.program->firstBlock(); block != nullptr;
         block = b.h.program->nextBlock(block))
        if (block->isIfHeader()) exit = static_cast<IfHeaderBlock*>(block);
    ASSERT_NE(exit, nullptr);
    IrInstruction* old = exit->condition;
    IrInstruction* compare = old->operand(1).definition;
    ASSERT_EQ(compare->opcode(), OP_SETGT_V) << b.h.dump();
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, b.h.ctx);
    condition->perChannel[0] = COMPARE_GREATER_EQUAL;
    setSourceOperand(*condition, 1, compare->operand(2).definition, compare->operand(2).selector,
                     false, false, b.h.ctx);
    setSourceOperand(*condition, 2, compare->operand(1).definition, compare->operand(1).selector,
                     false, false, b.h.ctx);
    compare->operand(1).definition->setLiteralComponent(1, LITERAL_FLOAT, limit);
    exit->insertInstructionBefore(old, condition);
    condition->flags[0] |= INSTR_LIVE;
    exit->condition = condition;
    old->remove(b.h.ctx);
    b.h.ctx.target = &b.compareTarget;
    valuetest::useVarrowProperties(b.compareTarget);
    ASSERT_EQ(valuetest::verifierMessages(*b.h.program), "") << b.h.dump();
}

TEST(CountedLoopConversion, CompareInTheIf) {
    LoopBuild b;
    b.make(whileLoop(0.0f, 10.0f, 1.0f, 2));
    compareInTheIf(b, bits(7.5f));
    ASSERT_TRUE(b.convertKeepingOutputs());
    EXPECT_EQ(static_cast<int32_t>(b.countDeclaration()->literalValue(0)), 8);
}

// In the compare-in-the-if form a limit that is not a number counts as a
// limit known only at draw time, held in the literal's register.
TEST(CountedLoopConversion, NaNLimitInTheIf) {
    LoopBuild b;
    b.make(whileLoop(0.0f, 10.0f, 1.0f, 2));
    compareInTheIf(b, 0x7fc00000u);
    ASSERT_TRUE(convertCountedLoops(*b.h.program, b.h.ctx));
    EXPECT_EQ(valuetest::verifierMessages(*b.h.program), "") << b.h.dump();
    const LoopConstantRecord* record = loopConstantRecordOf(*b.h.program, *b.countDeclaration());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->words[0], 5);  // c5
    EXPECT_EQ(record->words[3], 1);  // component y
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_RUNTIME_LIMIT), 1);
}

// The value computed in the exit test's block is computed once more behind
// the loop: a loop that steps r0 before its test and exports r0 afterwards.
TEST(CountedLoopConversion, ExitTestBlockValuesAfterTheLoop) {
    LoopBuild b;
    b.make(
        "vs\ndef c5, 0.0, 10.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\nmov r1, v0\n"
        "loop i1\nadd r0.x, r0.x, c5.z\nmul r2, r1, c2\nifc:2 r0.x, c5.y\nbreak\nendif\n"
        "add r1, r1, r2\nendloop\nmov r3, r0.x\nadd ep0, r3, r2\nend");
    ASSERT_TRUE(b.convertKeepingOutputs()) << b.h.dump();
    // The stepped value is tested: after nine passes it reaches ten.
    EXPECT_EQ(static_cast<int32_t>(b.countDeclaration()->literalValue(0)), 9);
    // The product the exit block computes runs in the body (each pass) and
    // behind the loop (once more, in the block the count leaves through).
    const std::vector<IrInstruction*> products =
        valuetest::instructionsWithOpcode(*b.h.program, OP_MUL_V);
    ASSERT_EQ(products.size(), 2u) << b.h.dump();
    int inside = 0;
    for (const IrInstruction* p : products) inside += p->owner->loopDepth > 0 ? 1 : 0;
    EXPECT_EQ(inside, 1) << b.h.dump();
}

// The loop's counter phi is a value the body reads as well: the phi and the
// add stay, and the body still sees every value of the variable.
TEST(CountedLoopConversion, VariableReadByTheBody) {
    LoopBuild b;
    b.make(
        "vs\ndef c5, 1.0, 6.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\nmov r1, v0\n"
        "loop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nmad r1, r1, r0.x, c1\nadd r0.x, r0.x, c5.z\n"
        "endloop\nmov ep0, r1\nend");
    ASSERT_TRUE(b.convertKeepingOutputs());
    EXPECT_EQ(static_cast<int32_t>(b.countDeclaration()->literalValue(0)), 5);
    EXPECT_EQ(valuetest::instructionsWithOpcode(*b.h.program, OP_ADD_V).size(), 1u);
}

// Two loops one after the other and one nested inside another: each is
// converted on its own, with its own slot.
TEST(CountedLoopConversion, SeveralLoops) {
    LoopBuild b;
    b.make(
        "vs\ndef c5, 0.0, 3.0, 1.0, 4.0\ndef i1, 255, 0, 1, 0\nmov r1, v0\nmov r0.x, c5.x\n"
        "loop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nmov r4.x, c5.x\n"
        "loop i1\nifc:2 r4.x, c5.w\nbreak\nendif\nadd r1, r1, c1\nadd r4.x, r4.x, c5.z\nendloop\n"
        "add r0.x, r0.x, c5.z\nendloop\n"
        "mov r0.x, c5.x\nloop i1\nifc:2 r0.x, c5.w\nbreak\nendif\nmul r1, r1, c2\n"
        "add r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend");
    ASSERT_TRUE(b.convertKeepingOutputs());
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_CONVERTED), 3);
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 0);
    std::vector<int32_t> counts, slots;
    for (int n = 0; n < 3; ++n) {
        ASSERT_NE(b.countDeclaration(n), nullptr);
        counts.push_back(static_cast<int32_t>(b.countDeclaration(n)->literalValue(0)));
        slots.push_back(b.countDeclaration(n)->operand(0).number);
    }
    EXPECT_EQ(counts, (std::vector<int32_t>{3, 4, 4}));
    EXPECT_NE(slots[0], slots[1]);
    EXPECT_NE(slots[1], slots[2]);
}

// A loop that leaves through the else-branch of its test.
TEST(CountedLoopConversion, BreakInTheElseBranch) {
    LoopBuild b;
    b.make(
        "vs\ndef c5, 0.0, 6.0, 1.5, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\nmov r1, v0\n"
        "loop i1\nifc:5 r0.x, c5.y\nadd r1, r1, c1\nelse\nbreak\nendif\nadd r0.x, r0.x, c5.z\n"
        "endloop\nmov ep0, r1\nend");
    ASSERT_TRUE(b.convertKeepingOutputs()) << b.h.dump();
    EXPECT_EQ(static_cast<int32_t>(b.countDeclaration()->literalValue(0)), 4);
}

// A loop counted by the front end's OP_LOOP_NC (an endless loop): it
// becomes a repeat loop of OP_LOOP with its step and start in the header.
TEST(CountedLoopConversion, EndlessLoopBecomesRepeatLoop) {
    LoopBuild b;
    b.make(whileLoop(2.0f, 8.0f, 2.0f, 2));
    LoopHeaderBlock* header = b.loop();
    IrInstruction* loop = header->loopInstruction;
    loop->changeOpcode(OP_LOOP_NC, b.h.ctx);
    header->counterless = 1;
    ASSERT_TRUE(b.convertKeepingOutputs());
    EXPECT_EQ(loop->opcode(), OP_LOOP);
    EXPECT_EQ(header->counterless, 0);
    EXPECT_EQ(header->repeat, 1);
    EXPECT_EQ(static_cast<uint32_t>(header->step), bits(2.0f));
    EXPECT_EQ(static_cast<uint32_t>(header->start), bits(2.0f));
    EXPECT_EQ(static_cast<int32_t>(b.countDeclaration()->literalValue(0)), 3);
}

// A limit in a literal declaration whose component is not defined (a
// constant set at draw time): the loop constant carries the record.
struct RecordCase {
    const char* name;
    const char* startSource;  // what r0.x starts from
    bool converted;
    int32_t startWords[4];  // record words 5-8
};

class LoopRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(LoopRecordTest, RuntimeLimit) {
    const RecordCase& c = GetParam();
    LoopBuild b;
    b.make(std::string("vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, ") +
           c.startSource +
           "\nmov r1, v0\nloop i1\nifc:2 r0.x, c1.z\nbreak\nendif\nadd r1, r1, c2\n"
           "add r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend");
    bool changed = false;
    ASSERT_NO_THROW(changed = convertCountedLoops(*b.h.program, b.h.ctx));
    ASSERT_EQ(changed, c.converted) << b.h.dump();
    EXPECT_EQ(valuetest::verifierMessages(*b.h.program), "") << b.h.dump();
    if (!c.converted) {
        EXPECT_EQ(b.countDeclaration()->operand(0).kind, REGTYPE_I);
        return;
    }
    const IrInstruction* count = b.countDeclaration();
    EXPECT_EQ(count->operand(0).kind, REGTYPE_KI);
    EXPECT_TRUE(count->isLiteralComponentDefined(0));
    EXPECT_EQ(count->literalKind(0), LITERAL_LOOP_CONSTANT);
    const LoopConstantRecord* record = loopConstantRecordOf(*b.h.program, *count);
    ASSERT_NE(record, nullptr);
    const int32_t* w = record->words;
    EXPECT_EQ(w[0], 1);   // c1
    EXPECT_EQ(w[1], -1);  // a literal, not a buffer
    EXPECT_EQ(w[2], 0);   // read without a conversion
    EXPECT_EQ(w[3], 2);   // component z
    EXPECT_EQ(w[4], 255);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(w[5 + k], c.startWords[k]) << "word " << 5 + k;
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_CONVERTED), 1);
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_RUNTIME_LIMIT), 1);
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LoopRecordTest,
    ::testing::Values(RecordCase{"zero_start", "c5.x", true, {-1, -1, 0, -1}},
                      RecordCase{"undefined_start", "c3.y", true, {3, -1, 0, 1}},
                      // A start that is a literal other than zero is refused.
                      RecordCase{"nonzero_start", "c5.z", false, {}}),
    [](const ::testing::TestParamInfo<RecordCase>& param) { return param.param.name; });

// With the limit unknown, only the tests of a variable counting up to its
// limit are taken: the variable below a greater limit keeps the loop going.
TEST(CountedLoopConversion, RuntimeLimitNeedsAnUpwardTest) {
    LoopBuild b;
    b.make(
        "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\nmov r1, v0\n"
        "loop i1\nifc:4 r0.x, c1.z\nbreak\nendif\nadd r1, r1, c2\nadd r0.x, r0.x, c5.z\n"
        "endloop\nmov ep0, r1\nend");
    EXPECT_FALSE(convertCountedLoops(*b.h.program, b.h.ctx));
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 1);
}

TEST(CountedLoopConversion, LoopConstantRecordOfOtherDeclarations) {
    LoopBuild b;
    b.make(whileLoop(0.0f, 10.0f, 1.0f, 2));
    const IrInstruction* count = b.countDeclaration();
    EXPECT_EQ(loopConstantRecordOf(*b.h.program, *count), nullptr);
    ASSERT_TRUE(convertCountedLoops(*b.h.program, b.h.ctx));
    EXPECT_EQ(loopConstantRecordOf(*b.h.program, *b.countDeclaration()), nullptr);
}

// No integer constant slot left: the loop stays as it is.
TEST(CountedLoopConversion, NoFreeSlot) {
    LoopBuild b;
    b.make(whileLoop(0.0f, 10.0f, 1.0f, 2));
    b.target.slotsLeft = 0;
    EXPECT_FALSE(b.convertKeepingOutputs());
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 1);
    EXPECT_EQ(b.countDeclaration()->operand(0).kind, REGTYPE_I);
}

// Shapes that are not a while loop of this kind stay as they are.
struct ShapeCase {
    const char* name;
    const char* text;
};

class UnconvertedShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(UnconvertedShapeTest, StaysAWhileLoop) {
    LoopBuild b;
    b.make(GetParam().text);
    EXPECT_FALSE(b.convertKeepingOutputs()) << b.h.dump();
    EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_CONVERTED), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnconvertedShapeTest,
    ::testing::Values(
        // The loop's own count is an ordinary count.
        ShapeCase{"ordinary_count",
                  "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 12, 0, 1, 0\nmov r0.x, c5.x\n"
                  "mov r1, v0\nloop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nadd r1, r1, c1\n"
                  "add r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend"},
        // The variable is multiplied, not stepped.
        ShapeCase{"multiplied",
                  "vs\ndef c5, 1.0, 30.0, 2.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\n"
                  "mov r1, v0\nloop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nadd r1, r1, c1\n"
                  "mul r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend"},
        // The start is an input, not a literal.
        ShapeCase{"input_start",
                  "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, v0.x\n"
                  "mov r1, v0\nloop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nadd r1, r1, c1\n"
                  "add r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend"},
        // The step is a register the program computes.
        ShapeCase{"computed_step",
                  "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\n"
                  "mov r1, v0\nloop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nadd r1, r1, c1\n"
                  "add r0.x, r0.x, v0.y\nendloop\nmov ep0, r1\nend"},
        // A second break.
        ShapeCase{
            "two_breaks",
            "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\n"
            "mov r1, v0\nloop i1\nifc:2 r0.x, c5.y\nbreak\nendif\nadd r1, r1, c1\n"
            "ifc:2 r1.x, c5.y\nbreak\nendif\nadd r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend"},
        // The test is not at the top of the body: another if comes first.
        ShapeCase{"test_further_down",
                  "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\n"
                  "mov r1, v0\nloop i1\nadd r1, r1, c1\nifc:2 r1.x, c3.x\nmul r1, r1, c2\nendif\n"
                  "add r0.x, r0.x, c5.z\nifc:2 r0.x, c5.y\nbreak\nendif\nendloop\n"
                  "mov ep0, r1\nend"},
        // The break's branch does work before it breaks.
        ShapeCase{"work_before_break",
                  "vs\ndef c5, 0.0, 3.0, 1.0, 0.0\ndef i1, 255, 0, 1, 0\nmov r0.x, c5.x\n"
                  "mov r1, v0\nloop i1\nifc:2 r0.x, c5.y\nadd r1, r1, c2\nbreak\nendif\n"
                  "add r1, r1, c1\nadd r0.x, r0.x, c5.z\nendloop\nmov ep0, r1\nend"}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return param.param.name; });

// The trip-count search on its own, in integer and float arithmetic: the
// test is a compare of the variable (source 1) with the limit (source 2),
// and the loop is left when the compare holds.
struct SearchCase {
    const char* name;
    uint32_t opcode;  // the compare
    int32_t kind;     // 1 integer, 2 float
    uint32_t start, step, limit;
    bool stepped;  // the test reads the stepped value
    int32_t expected;
    int32_t otherSide;  // the count when the loop leaves as the compare fails
};

class TripSearchTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(TripSearchTest, Search) {
    const SearchCase& c = GetParam();
    FrontEndHarness h;
    h.ctx.program = IrProgram::create(h.ctx, 0, true);
    IrInstruction* compare = IrInstruction::create(c.opcode, h.ctx);
    LoopInfo info;
    info.kind = c.kind;
    info.start = c.start;
    info.step = c.step;
    info.limit = c.limit;
    info.startIsLiteral = info.limitKnown = true;
    info.tested = compare;
    info.testedVariable = 1;
    info.hasCompareKind = true;
    info.branchKind = COMPARE_EQUAL;  // the then-branch runs when it fails
    info.testsSteppedValue = c.stepped;
    EXPECT_EQ(info.tripCount(true), c.expected);
    // Left through the other side, the loop ends where the compare first
    // fails.
    EXPECT_EQ(info.tripCount(false), c.otherSide);
}

constexpr uint32_t word(int32_t v) { return static_cast<uint32_t>(v); }

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, TripSearchTest,
    ::testing::Values(
        SearchCase{"int_zero_to_ten", OP_ISETGTE, 1, 0, 1, 10, false, 10, 0},
        SearchCase{"int_stepped", OP_ISETGTE, 1, 0, 1, 10, true, 9, 0},
        SearchCase{"int_by_three", OP_ISETGTE, 1, 1, 3, 11, false, 4, 0},
        SearchCase{"int_equal", OP_ISETE, 1, 0, 2, 8, false, 4, 0},
        SearchCase{"int_equal_missed", OP_ISETE, 1, 0, 2, 7, false, -1, 0},
        // Up to the top of the range and no further.
        SearchCase{"int_reaches_max", OP_ISETGTE, 1, word(INT_MAX - 5), 1, word(INT_MAX), false, 5,
                   0},
        SearchCase{"int_overflows", OP_ISETE, 1, word(INT_MAX - 5), 2, word(INT_MIN), false, -1, 0},
        SearchCase{"int_stepped_overflows", OP_ISETGTE, 1, word(INT_MAX), 1, word(INT_MAX), true,
                   -1, -1},
        // Down past the bottom: INT_MIN stepped by -1.
        SearchCase{"int_underflows", OP_ISETE, 1, word(INT_MIN), word(-1), word(0), false, -1, 0},
        // A distance beyond any 32-bit quotient: the search gives up.
        SearchCase{"int_far_limit", OP_ISETGTE, 1, word(INT_MIN), 1, word(INT_MAX), false, -1, 0},
        SearchCase{"int_count_4095", OP_ISETGTE, 1, 0, 1, 4095, false, 4095, 0},
        SearchCase{"int_count_4097", OP_ISETGTE, 1, 0, 1, 4097, false, 4097, 0},
        SearchCase{"int_count_4098", OP_ISETGTE, 1, 0, 1, 4098, false, -1, 0},
        SearchCase{"float_half_steps", OP_SETGTE_V, 2, bits(0.0f), bits(0.5f), bits(9.5f), false,
                   19, 0},
        // Repeated single-precision adds of 0.1 reach 1.0 only after the
        // tenth: the sum of ten is 1.0000001.
        SearchCase{"float_tenths", OP_SETGTE_V, 2, bits(0.0f), bits(0.1f), bits(1.0f), false, 10,
                   0},
        SearchCase{"float_nan_limit", OP_SETGTE_V, 2, bits(0.0f), bits(1.0f),
                   bits(structtest::nan()), false, -1, 0},
        SearchCase{"float_infinite_limit", OP_SETGTE_V, 2, bits(0.0f), bits(1.0f),
                   bits(structtest::inf()), false, -1, 0},
        SearchCase{"float_infinite_start", OP_SETGTE_V, 2, bits(structtest::inf()), bits(1.0f),
                   bits(5.0f), false, 0, -1},
        SearchCase{"float_denormal_step", OP_SETGTE_V, 2, bits(0.0f), bits(structtest::denormal()),
                   3, false, 3, 0}),
    [](const ::testing::TestParamInfo<SearchCase>& param) { return param.param.name; });

// The exit test as the compile pipeline leaves it: value numbering with the
// simplifier's rules makes the break's compare a set-on-compare written into
// component w only (its previous value a header phi) and the if reads that
// component. The variable r1 is set one component at a time, so the
// component the loop counts comes through a chain of partial writes.
// `breakc:code r1.x, limit` leaves the loop once r1.x >= limit (code 2),
// > limit (3), <= limit (4), < limit (5), == limit (1), != limit (0).
struct CompareFormCase {
    const char* name;
    float start, limit, step;
    int code;
    // The limit is r2.x = c5.z * 4 (the step is 1): a literal once the
    // simplifier folds the scaled move, a computed value without it.
    bool scaledLimit;
    int32_t expected;  // -1: the loop stays a while loop
};

std::string whileOnCompare(const CompareFormCase& c) {
    const std::string limit = c.scaledLimit ? "r2.x" : "c5.y";
    return "vs\ndef c5, " + floatText(c.start) + ", " + floatText(c.limit) + ", " +
           floatText(c.step) +
           ", 7.0\ndef i0, 255, 0, 0, 0\nmov r1, c5.w\nmov r1.y, c5.z\nmov r1.x, c5.x\n"
           "mov r1.z, c5.y\nmov r2.x_x4, c5.z\nmov r0, v0\nloop i0\nbreakc:" +
           std::to_string(c.code) + " r1.x, " + limit +
           "\nmul r0, r0, c1\nadd r1, r1, c5.z\nendloop\nmov ep0, r0\nend";
}

// The if of the loop's exit test and the compare it reads.
IfHeaderBlock* exitIfOf(const IrProgram& program) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->isIfHeader()) return static_cast<IfHeaderBlock*>(b);
    return nullptr;
}

class CompareFormTest : public ::testing::TestWithParam<CompareFormCase> {};

TEST_P(CompareFormTest, ConvertsTheIfOnACompareResult) {
    const CompareFormCase& c = GetParam();
    for (const bool simplify : {true, false}) {
        SCOPED_TRACE(simplify ? "numbered with the simplifier" : "numbered without it");
        LoopBuild b;
        b.make(whileOnCompare(c), simplify);
        if (HasFatalFailure()) return;
        // The form under test: OP_IF on component w of a set-on-compare
        // that writes w alone over a previous value.
        const IfHeaderBlock* exit = exitIfOf(*b.h.program);
        ASSERT_NE(exit, nullptr);
        ASSERT_EQ(exit->condition->opcode(), OP_IF) << b.h.dump();
        const IrInstruction* compare = exit->condition->operand(1).definition;
        ASSERT_NE(compare, nullptr);
        EXPECT_TRUE(compare->opcode() >= OP_SETE_V && compare->opcode() <= OP_SETNE_V)
            << b.h.dump();
        EXPECT_EQ(compare->operand(0).selector, WRITE_MASK_W) << b.h.dump();
        EXPECT_TRUE(compare->hasPreviousValue()) << b.h.dump();

        const int32_t expected = c.scaledLimit && !simplify ? -1 : c.expected;
        EXPECT_EQ(b.convertKeepingOutputs(), expected >= 0) << b.h.dump();
        const IrInstruction* count = b.countDeclaration();
        ASSERT_NE(count, nullptr);
        if (expected < 0) {
            EXPECT_EQ(count->operand(0).kind, REGTYPE_I);
            EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 1);
            continue;
        }
        EXPECT_EQ(count->operand(0).kind, REGTYPE_KI);
        EXPECT_EQ(static_cast<int32_t>(count->literalValue(0)), expected);
        EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 0);
        EXPECT_EQ(countBlocks(*b.h.program, BLOCK_IF_HEADER), 0);
        EXPECT_EQ(b.counter(COUNT_COUNTED_LOOP_CONVERTED), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PipelineForm, CompareFormTest,
    ::testing::Values(
        // The pipeline's while loop: 0, 1, 2, 3 and out at 4.
        CompareFormCase{"at_or_above_scaled_limit", 0.0f, 0.0f, 1.0f, 2, true, 4},
        CompareFormCase{"at_or_above", 0.0f, 4.0f, 1.0f, 2, false, 4},
        CompareFormCase{"above", 0.0f, 4.0f, 1.0f, 3, false, 5},
        CompareFormCase{"at_or_below", 10.0f, 0.0f, -2.0f, 4, false, 5},
        CompareFormCase{"below", 10.0f, 0.0f, -2.0f, 5, false, 6},
        CompareFormCase{"equal", 0.0f, 7.0f, 1.0f, 1, false, 7},
        CompareFormCase{"not_equal", 2.0f, 2.0f, 1.0f, 0, false, 1},
        CompareFormCase{"already_out", 0.0f, -5.0f, 1.0f, 2, false, 0},
        // Never equal: the value steps over the limit.
        CompareFormCase{"equal_passed", 0.0f, 2.5f, 1.0f, 1, false, -1},
        // The loop's own count of 255 ends it first.
        CompareFormCase{"beyond_the_loop_count", 0.0f, 300.0f, 1.0f, 2, false, -1}),
    [](const ::testing::TestParamInfo<CompareFormCase>& param) { return param.param.name; });

// The if reads a component its compare does not write (the previous value
// holds it): that is no test of the variable, and the loop stays.
TEST(CountedLoopConversion, IfReadsAComponentTheCompareLeaves) {
    LoopBuild b;
    b.make(whileOnCompare({"", 0.0f, 4.0f, 1.0f, 2, false, 4}), true);
    IfHeaderBlock* exit = exitIfOf(*b.h.program);
    ASSERT_NE(exit, nullptr);
    ASSERT_EQ(exit->condition->operand(1).definition->operand(0).selector, WRITE_MASK_W);
    exit->condition->operand(1).selector = 0;  // .xxxx
    EXPECT_FALSE(convertCountedLoops(*b.h.program, b.h.ctx)) << b.h.dump();
    EXPECT_EQ(countBlocks(*b.h.program, BLOCK_BREAK), 1);
    EXPECT_EQ(b.countDeclaration()->operand(0).kind, REGTYPE_I);
    EXPECT_EQ(valuetest::verifierMessages(*b.h.program), "") << b.h.dump();
}

}  // namespace
