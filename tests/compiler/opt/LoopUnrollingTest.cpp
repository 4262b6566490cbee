// Loop unrolling and single-iteration loops.
//
// Register form: IL programs go through the program build with the
// structural passes, then the loop transforms (the verifier runs after
// each); the unrolled program must run in the IR interpreter with the same
// outputs as the program built without the transforms, on a table of inputs
// with signed zeros, infinities, NaN and denormals. Operands indexed by the
// loop counter are checked against a straight program that names the
// registers the counter reaches. Linked form: the same programs through the
// SSA passes, then unrolling as the pass group runs it, compared with the
// SSA program before it.
#include "compiler/opt/LoopUnrolling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "compiler/ir/CompileOptions.h"

namespace {

using namespace zel;
using structtest::countKind;
using structtest::countOpcode;

// The options the SSA walk runs with in the driver's compiles, and the
// linked-form unrolling option.
const std::vector<int> LINKED_OPTIONS = {7, 8, 9, 11, 17, 20, OPTION_UNROLL_LINKED_FORM};

// A program build whose structural passes end with the loop transforms
// (when `loops`), as the compile pipeline runs them in register form.
class LoopBuild {
public:
    // Returns the compile code of the front end, 0 on success. The loop transforms run inside this
    // call, so beforeLoops, the context's hooks, the program flags and the target have to be set
    // beforehand; the result flags, counters and problem texts are read afterwards. The default
    // options enable both register-form transforms.
    int build(const std::string& text, bool loops,
              const std::vector<int>& options = {OPTION_UNROLL_REGISTER_FORM,
                                                 OPTION_UNWRAP_SINGLE_ITERATION}) {
        runLoops = loops;
        // The list replaces whatever was enabled before, so a caller passing its own options gets
        // neither default unless it names it.
        h.enabledOptions = options;
        h.wholeBuild = true;
        h.readerOptions.inlineSubroutines = false;
        // runPasses is a static function and receives just the program. The build it belongs to
        // therefore travels through current(), which must be set before translateTokens and is
        // cleared once it returns, so that no pointer to a finished build stays behind.
        h.translatorOptions.runStructuralPasses = &runPasses;
        current() = this;
        const int code = h.translateTokens(iltest::assembleIl(text));
        current() = nullptr;
        return code;
    }
    // Reads the program's own counter, so it needs a finished build. In linked form the same
    // counters also take in a later unrollLoops call on that program.
    int counter(TransformCounter c) const { return h.program->transformCounters[c]; }

    FrontEndHarness h;
    // Runs on the program after the structural passes, before the loops.
    std::function<void(IrProgram&)> beforeLoops;
    // False gives the reference program: the same structural passes and the same hook, but no loop
    // transforms.
    bool runLoops = false;
    bool unwrapped = false;
    bool unrolled = false;
    // -1 means the verifier has not run. The tests compare with 0, so a build whose transforms
    // were skipped cannot pass as one without problems.
    int problemsAfterUnwrap = -1;
    int problemsAfterUnroll = -1;
    // Verifier texts of both steps, appended in the order they ran.
    std::string problems;

private:
    // One slot per thread, holding the build whose translateTokens call is running on it.
    static LoopBuild*& current() {
        static thread_local LoopBuild* build = nullptr;
        return build;
    }
    // Early exits and subroutines are handled first, then the hook edits the program, then loops
    // are unwrapped and finally unrolled. The verifier runs between the two transforms, so a
    // broken program is charged to the step that broke it. Unwrapping first also lets a loop
    // inside an unwrapped one be unrolled in the same build.
    static void runPasses(IrProgram& program) {
        LoopBuild* self = current();
        structurizeEarlyExits(program);
        inlineSubroutines(program);
        if (self->beforeLoops) self->beforeLoops(program);
        // The return comes after the hook, so a reference build and a transformed build that share
        // a hook start from the same edited program.
        if (!self->runLoops) return;
        self->unwrapped = unwrapSingleIterationLoops(program, self->h.ctx);
        self->problems += structtest::verifierText(program, &self->problemsAfterUnwrap);
        self->unrolled = unrollLoops(program, self->h.ctx);
        self->problems += structtest::verifierText(program, &self->problemsAfterUnroll);
    }
};

// The program in linked SSA form, as the control-flow pass group sees it:
// built without the loop transforms of the program build, then through the
// SSA passes.
class LinkedLoopBuild : public LoopBuild {
public:
    // Leaves the loops in place for the test to unroll by calling unrollLoops itself.
    // LINKED_OPTIONS stays enabled on the harness after the build, which is what later allows that
    // call to unroll. A failed build skips the SSA passes and hands its code on.
    int buildLinked(const std::string& text) {
        const int code = build(text, false, LINKED_OPTIONS);
        if (code != 0) return code;
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        // The SSA passes report failure by throwing IrAbort. Turning it into its code gives the
        // tests a single value to compare with 0, whichever stage failed.
        try {
            runSsaPasses(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
};

// Results come back in the order of the input table, so the same index in two tables means the
// same input row.
std::vector<InterpreterResult> runTable(FrontEndHarness& h) {
    std::vector<InterpreterResult> results;
    for (const structtest::InputRow& row : structtest::inputTable())
        results.push_back(structtest::runRow(h, row));
    return results;
}

// Runs the program now held by h and compares it row by row with results taken earlier. The
// listing is the text of the reference program, printed next to the current dump when a row
// differs. A failed ASSERT here leaves just this helper; the calling test goes on with its next
// case.
void expectSameResults(const std::vector<InterpreterResult>& expected, FrontEndHarness& h,
                       const std::string& name, const std::string& listing) {
    const std::vector<InterpreterResult> actual = runTable(h);
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t row = 0; row < expected.size(); ++row) {
        // The reference has to run and to write something. Otherwise a program without outputs
        // would match another one without outputs, and the comparison would show nothing.
        ASSERT_TRUE(expected[row].ok) << name << ": " << expected[row].error << "\n" << listing;
        ASSERT_FALSE(expected[row].outputs.empty()) << name;
        ASSERT_TRUE(actual[row].ok) << name << " row " << row << ": " << actual[row].error << "\n"
                                    << h.dump();
        // An undefined read fails the row even if the outputs agree, since a copy wired to the
        // wrong definition may still produce the right value by chance. The message takes element
        // 0, which is evaluated when the list is not empty.
        EXPECT_TRUE(actual[row].undefinedReads.empty())
            << name << " row " << row << ": " << actual[row].undefinedReads[0] << "\n"
            << h.dump();
        std::string difference;
        EXPECT_TRUE(sameOutputs(expected[row], actual[row], &difference))
            << name << " row " << row << ": " << difference << "\n"
            << listing << "became\n"
            << h.dump();
    }
}

// Definitions (other than literal declarations) whose stored use count
// differs from the number of sources that read them, one line each.
std::string useCountProblems(const IrProgram& program) {
    // Counting and comparing are separate walks because a phi in a loop header can read a value
    // defined further down the block list. The counts are complete only after the last block.
    std::map<const IrInstruction*, int32_t> reads;
    std::vector<IrInstruction*> all;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            all.push_back(in);
            // Sources are operands 1 to srcCount; operand 0 is the result and does not count as a
            // read. An instruction that reads the same definition twice adds two.
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).definition != nullptr) ++reads[in->operand(i).definition];
        }
    std::string text;
    // A definition nobody reads has no entry in the map, and reads[in] then creates one with 0, so
    // a stale nonzero count on an unread value is reported too. An empty text means that the
    // counts agree.
    for (IrInstruction* in : all)
        if (!in->isLiteralDeclaration() && in->useCount(program) != reads[in])
            text += "%" + std::to_string(in->id) + " counts " +
                    std::to_string(in->useCount(program)) + " uses, is read " +
                    std::to_string(reads[in]) + " times\n";
    return text;
}

int countLoops(const IrProgram& program) { return countKind(program, BLOCK_LOOP_HEADER); }

// Register form ---------------------------------------------------------------

struct LoopCase {
    const char* name;
    const char* il;
    int loopsLeft;  // loop headers after the transforms
    // Loops of the original program, not copies: two nested loops count 2 although the inner body
    // ends up in several places.
    int unrolled;   // loops unrolled (register form)
    int unwrapped;  // loops unwrapped
    // Shows how many copies were made. For the nested case with counts 3 and 2, the inner add is
    // copied twice, the outer body then holds 2 + 1 adds, and three copies of it give 9.
    int adds;       // ADD instructions after the transforms (-1: not checked)
};

// The counts follow from copies times body. The if case has two adds in the body and one after the
// loop, 3 * 2 + 1 = 7. The case over the budget would grow by 400 * 3 - 3 = 1197 instructions,
// more than the 1024 allowed in register form. Around the loop counted by an input, two copies of
// the outer body leave two inner loops and 2 * 2 = 4 adds. Kept loops show their original adds.
const LoopCase REGISTER_CASES[] = {
    {"count 3",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\n"
     "mov ep0, r0\nend",
     0, 1, 0, 3},
    {"count 0: the body goes",
     "vs\ndef i1, 0, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\nmul ep0, r0, c2\nend",
     0, 1, 0, 0},
    {"count 1: the body stays",
     "vs\ndef i1, 1, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend", 0, 1,
     0, 1},
    {"nested loops, inner first",
     "vs\ndef i1, 3, 0, 1, 0\ndef i2, 2, 0, 1, 0\nmov r0, v0\nloop i1\nmov r1, c1\nloop i2\n"
     "add r1, r1, c2\nendloop\nadd r0, r0, r1\nendloop\nmov ep0, r0\nend",
     0, 2, 0, 9},
    {"if inside the body",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nifc:2 r0.x, c1.x\n"
     "add r1, r1, r0\nelse\nmul r0, r0, c2\nendif\nadd r0, r0, c3\nendloop\nadd ep0, r0, r1\nend",
     0, 1, 0, 7},
    {"swap across iterations",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nmov r2, r0\nmov r0, r1\n"
     "mov r1, r2\nadd r1, r1, c1\nendloop\nmul ep0, r0, r1\nend",
     0, 1, 0, 3},
    {"negative count is kept",
     "vs\ndef i1, -2, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend", 1,
     0, 0, 1},
    {"over the budget",
     "vs\ndef i1, 400, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nmul r0, r0, c2\n"
     "add r0, r0, c3\nendloop\nmov ep0, r0\nend",
     1, 0, 0, 2},
    {"empty body of more passes than the budget is kept",
     "vs\ndef i1, 100000, 0, 1, 0\nmov r0, v0\nloop i1\nendloop\nmov ep0, r0\nend", 1, 0, 0, 0},
    {"conditional break: never unrolled or unwrapped",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nifc:2 r0.x, c3.x\nbreak\n"
     "endif\nmul r0, r0, c2\nendloop\nmov ep0, r0\nend",
     1, 0, 0, 1},
    {"continue: never unrolled",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nifc:2 r0.x, c3.x\ncontinue\n"
     "endif\nmul r0, r0, c2\nendloop\nmov ep0, r0\nend",
     1, 0, 0, 1},
    {"break on the first pass: unwrapped",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nifc:2 r0.x, c2.x\n"
     "mul r0, r0, c3\nendif\nbreak\nendloop\nmov ep0, r0\nend",
     0, 0, 1, 1},
    {"break at once: the loop goes",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nbreak\nendloop\nadd ep0, r0, c1\nend", 0, 0, 1,
     1},
    {"unwrapped loop holding a loop that is unrolled",
     "vs\ndef i1, 3, 0, 1, 0\ndef i2, 2, 0, 1, 0\nmov r0, v0\nloop i1\nloop i2\n"
     "add r0, r0, c1\nendloop\nbreak\nendloop\nmov ep0, r0\nend",
     0, 1, 1, 2},
    {"repeat loop",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop:1 i1\nmul r0, r0, c1\nendloop\n"
     "add ep0, r0, c2\nend",
     0, 1, 0, 1},
    {"export inside the loop: every copy writes it",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nmov ep0, r0\nendloop\nend", 0, 1,
     0, 3},
    {"loop inside an if",
     "vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nifc:2 v0.x, c0.x\nloop i1\nadd r0, r0, c1\nendloop\n"
     "else\nmul r0, r0, c2\nendif\nmov ep0, r0\nend",
     0, 1, 0, 2},
    {"outer loop unrolled around a loop counted by an input",
     "vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nloop i1\nmov r1, c1\nloop i0\nadd r1, r1, c2\n"
     "endloop\nadd r0, r0, r1\nendloop\nmov ep0, r0\nend",
     2, 1, 0, 4},
    {"counter read as a loop constant taken from the inputs is kept",
     "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend", 1, 0, 0, 1},
};

// Builds each program twice, with and without the transforms, and takes the expected results from
// the build without them. Block and counter checks come before the run, so a loop that was left
// alone by mistake is reported even though its outputs would still be right.
TEST(LoopUnrolling, RegisterFormKeepsMeaning) {
    for (const LoopCase& c : REGISTER_CASES) {
        SCOPED_TRACE(c.name);
        LoopBuild plain;
        ASSERT_EQ(plain.build(c.il, false), 0) << plain.h.abortReason;
        const std::vector<InterpreterResult> expected = runTable(plain.h);
        LoopBuild b;
        ASSERT_EQ(b.build(c.il, true), 0) << b.h.abortReason;
        EXPECT_EQ(b.problemsAfterUnwrap, 0) << b.problems;
        EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems << b.h.dump();
        EXPECT_EQ(countLoops(*b.h.program), c.loopsLeft) << b.h.dump();
        EXPECT_EQ(b.counter(COUNT_LOOP_UNROLLED_REGISTER), c.unrolled) << b.h.dump();
        EXPECT_EQ(b.counter(COUNT_LOOP_UNWRAPPED), c.unwrapped) << b.h.dump();
        // The pass's return value has to agree with its counter: true exactly when at least one
        // loop was changed.
        EXPECT_EQ(b.unrolled, c.unrolled > 0);
        EXPECT_EQ(b.unwrapped, c.unwrapped > 0);
        if (c.adds >= 0) {
            EXPECT_EQ(countOpcode(*b.h.program, OP_ADD_V), c.adds) << b.h.dump();
        }
        // With no loop header left, a remaining footer or break would belong to no loop. The check
        // is limited to this case because a kept loop rightly keeps its footers and breaks.
        if (c.loopsLeft == 0) {
            EXPECT_EQ(countKind(*b.h.program, BLOCK_LOOP_FOOTER), 0);
            EXPECT_EQ(countKind(*b.h.program, BLOCK_POST_LOOP_FOOTER), 0);
            EXPECT_EQ(countKind(*b.h.program, BLOCK_BREAK), 0);
        }
        expectSameResults(expected, b.h, c.name, plain.h.dump());
    }
}

// Loops holding subroutine calls (kept as calls: the reader does not
// inline them and each subroutine has two calls) and pixel kills are
// unrolled with their meaning: the same outputs, and a kill on exactly the
// rows where the loop killed.
TEST(LoopUnrolling, CallsAndKillsInUnrolledLoopsKeepMeaning) {
    struct Case {
        const char* name;
        const char* il;
        // Call blocks expected after unrolling: the copies in the unrolled body plus the one call
        // after the loop, so 3 + 1 = 4 and 2 + 1 = 3. Zero marks the program with the kill.
        int calls;
    };
    const Case cases[] = {
        {"a call in the loop",
         "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\ncall 1\nendloop\ncall 1\n"
         "mov ep0, r0\nend_main\nlabel 1\nmul r0, r0, c1\nadd r0, r0, c3\nret\nend",
         4},
        {"a call under an if in the loop",
         "vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nloop i1\nifc:2 r0.y, c0.y\ncall 1\nendif\n"
         "add r0, r0, c2\nendloop\ncall 1\nmov ep0, r0\nend_main\nlabel 1\n"
         "mul r0, r0, c1\nret\nend",
         3},
        {"a kill in the loop",
         "ps\ndef i1, 3, 0, 1, 0\nmov r0, c0\nloop i1\nadd r0, r0, c2\nop55 r0.xyzz\nendloop\n"
         "mov ec0, r0\nend",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBuild plain;
        plain.h.readerOptions.inlineSubroutines = false;
        ASSERT_EQ(plain.build(c.il, false), 0) << plain.h.abortReason;
        const std::vector<InterpreterResult> expected = runTable(plain.h);
        int killed = 0;
        for (const InterpreterResult& r : expected) killed += r.killed ? 1 : 0;
        // The kill program proves something only if the table holds both kinds of row. If no row
        // or every row killed, a kill that was lost or made unconditional could go unnoticed.
        if (c.calls == 0) {
            EXPECT_GT(killed, 0) << "some row kills";
            EXPECT_LT(killed, static_cast<int>(expected.size())) << "some row does not";
        }
        LoopBuild b;
        b.h.readerOptions.inlineSubroutines = false;
        ASSERT_EQ(b.build(c.il, true), 0) << b.h.abortReason;
        EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems << b.h.dump();
        EXPECT_EQ(countLoops(*b.h.program), 0) << b.h.dump();
        EXPECT_EQ(countKind(*b.h.program, BLOCK_CALL), c.calls) << b.h.dump();
        expectSameResults(expected, b.h, c.name, plain.h.dump());
    }
}

// Checks the shape of the unrolled blocks rather than their results: list order, depths, and the
// links inside each copied if.
TEST(LoopUnrolling, BodyCopiesFollowEachOtherInTheBlockList) {
    LoopBuild b;
    ASSERT_EQ(b.build("vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nifc:2 r0.x, c1.x\n"
                      "add r0, r0, c2\nendif\nendloop\nmov ep0, r0\nend",
                      true),
              0);
    // Three copies of the if, each with its own condition, branches and
    // footer, one after the other; every edge leads forward.
    EXPECT_EQ(countKind(*b.h.program, BLOCK_IF_HEADER), 3);
    EXPECT_EQ(countKind(*b.h.program, BLOCK_IF_FOOTER), 3);
    std::vector<Block*> blocks = b.h.blocks();
    for (size_t k = 0; k < blocks.size(); ++k) {
        Block* block = blocks[k];
        EXPECT_GE(block->loopDepth, 0);
        // The body blocks stood one level deep in the loop. Once the loop is gone the copies have
        // to drop to depth 0, or later code would take them for loop blocks.
        EXPECT_EQ(block->loopDepth, 0) << block->id;
        for (uint32_t s = 0; s < block->successorCount(); ++s) {
            // Positions in the block list stand for order. A successor at the same or an earlier
            // position would be a back edge, which an unrolled body must not have, and one not
            // found in the list would be a block that was dropped while still being a target.
            const auto it = std::find(blocks.begin(), blocks.end(), block->successor(s));
            ASSERT_NE(it, blocks.end());
            EXPECT_GT(it - blocks.begin(), static_cast<long>(k)) << "B" << block->id;
        }
        if (!block->isIfHeader()) continue;
        // Each copied header must point at its own copy of the condition, footer and branches. A
        // pointer left on another copy would keep the block count right and still join two ifs.
        // Successor 0 is the then branch and successor 1 the else branch.
        auto* h = static_cast<IfHeaderBlock*>(block);
        EXPECT_EQ(h->condition->owner, h);
        EXPECT_EQ(h->footer->header, h);
        EXPECT_EQ(h->successor(0), h->thenBlock);
        EXPECT_EQ(h->successor(1), h->elseBlock);
    }
}

// The loop counter in an operand ------------------------------------------------

// Reads of constants indexed by the loop counter read the registers the
// counter reaches in each iteration.
TEST(LoopUnrolling, ConstantIndexedByTheCounterReadsItsRegister) {
    struct IndexCase {
        const char* name;
        const char* looped;
        const char* straight;
    };
    // The first three numbers of the def are count, start and step. With 3, 3, -1 the counter
    // takes 3, 2, 1, so c0[aL] reads c3, c2, c1. With start 2, c1[aL] reads c1 + 2 = c3. In the
    // nested case the inner counter starts again at 1 for each outer pass, giving c1, c2, c1, c2.
    const IndexCase cases[] = {
        {"start 1, step 1",
         "vs\ndef i1, 3, 1, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c0[aL]\nendloop\n"
         "mov ep0, r0\nend",
         "vs\nmov r0, v0\nadd r0, r0, c1\nadd r0, r0, c2\nadd r0, r0, c3\nmov ep0, r0\nend"},
        {"start 3, step -1",
         "vs\ndef i1, 3, 3, -1, 0\nmov r0, v0\nloop i1\nmul r0, r0, c0[aL]\nendloop\n"
         "mov ep0, r0\nend",
         "vs\nmov r0, v0\nmul r0, r0, c3\nmul r0, r0, c2\nmul r0, r0, c1\nmov ep0, r0\nend"},
        {"count 1 reads the start",
         "vs\ndef i1, 1, 2, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1[aL]\nendloop\n"
         "mov ep0, r0\nend",
         "vs\nmov r0, v0\nadd r0, r0, c3\nmov ep0, r0\nend"},
        {"unwrapped loop reads the start",
         "vs\ndef i1, 3, 2, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1[aL]\nbreak\nendloop\n"
         "mov ep0, r0\nend",
         "vs\nmov r0, v0\nadd r0, r0, c3\nmov ep0, r0\nend"},
        {"input indexed by the counter",
         "vs\ndef i1, 1, 0, 1, 0\nmov r0, c1\nloop i1\nadd r0, r0, v0[aL]\nendloop\n"
         "mov ep0, r0\nend",
         "vs\nmov r0, c1\nadd r0, r0, v0\nmov ep0, r0\nend"},
        {"nested: the inner counter indexes",
         "vs\ndef i1, 2, 0, 1, 0\ndef i2, 2, 1, 1, 0\nmov r0, v0\nloop i1\nloop i2\n"
         "add r0, r0, c0[aL]\nendloop\nendloop\nmov ep0, r0\nend",
         "vs\nmov r0, v0\nadd r0, r0, c1\nadd r0, r0, c2\nadd r0, r0, c1\nadd r0, r0, c2\n"
         "mov ep0, r0\nend"},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBuild straight;
        ASSERT_EQ(straight.build(c.straight, false), 0) << straight.h.abortReason;
        // The expected values come from the straight program; the looped program is never run in
        // its original form here.
        const std::vector<InterpreterResult> expected = runTable(straight.h);
        LoopBuild b;
        ASSERT_EQ(b.build(c.looped, true), 0) << b.h.abortReason;
        EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems;
        EXPECT_EQ(countLoops(*b.h.program), 0) << b.h.dump();
        EXPECT_EQ(countOpcode(*b.h.program, OP_127), 0) << "no index instruction is left";
        // Nothing may still name the counter register once its loop is gone, because no
        // instruction would set it any more.
        for (IrInstruction* in : b.h.instructions())
            for (int i = 1; i <= in->srcCount; ++i)
                EXPECT_NE(in->operand(i).kind, static_cast<uint32_t>(REGTYPE_CLI)) << b.h.dump();
        expectSameResults(expected, b.h, c.name, straight.h.dump());
    }
}

// Beyond the constant registers the read goes to register 0; the register
// numbers are computed without overflow.
TEST(LoopUnrolling, ConstantIndexBeyondTheRegistersReadsRegisterZero) {
    LoopBuild b;
    ASSERT_EQ(b.build("vs\ndef i1, 3, 254, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1[aL]\n"
                      "endloop\nmov ep0, r0\nend",
                      true),
              0)
        << b.h.abortReason;
    EXPECT_EQ(countLoops(*b.h.program), 0) << b.h.dump();
    std::vector<int32_t> numbers;
    // Source 2 of the add is the indexed constant, so its register number shows directly what each
    // copy reads, in program order.
    for (IrInstruction* in : b.h.instructions())
        if (in->opcode() == OP_ADD_V) numbers.push_back(in->operand(2).number);
    EXPECT_EQ(numbers, (std::vector<int32_t>{255, 0, 0})) << b.h.dump();
}

// An input register number the counter would take below 0 keeps the loop.
TEST(LoopUnrolling, InputIndexOutOfRangeKeepsTheLoop) {
    for (const char* il : {"vs\ndef i1, 3, -1, 1, 0\nmov r0, c1\nloop i1\nadd r0, r0, v0[aL]\n"
                           "endloop\nmov ep0, r0\nend",
                           "vs\ndef i1, 3, 32766, 1, 0\nmov r0, c1\nloop i1\n"
                           "add r0, r0, v0[aL]\nendloop\nmov ep0, r0\nend"}) {
        LoopBuild b;
        ASSERT_EQ(b.build(il, true), 0) << b.h.abortReason;
        EXPECT_EQ(countLoops(*b.h.program), 1) << b.h.dump();
        EXPECT_FALSE(b.unrolled);
        EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems;
    }
}

// A target that reads driver constants through a constant buffer loads
// the counter-indexed constants explicitly; a buffer index beyond its
// buffers fails the compile.
class DriverBufferTarget : public FrontEndTestTarget {
public:
    bool readsDriverConstantsDirectly() const override { return false; }
    int32_t driverConstantBufferIndex() const override { return bufferIndex; }
    // With a single buffer, index 0 is the last valid one and index 1 already lies beyond it.
    int32_t constantBufferCount() const override { return 1; }
    int32_t bufferIndex = 0;
};

TEST(LoopUnrolling, CounterIndexedConstantsThroughADriverBuffer) {
    const char* il =
        "vs\ndef i1, 3, 1, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c0[aL]\nendloop\n"
        "mov ep0, r0\nend";
    for (int32_t index : {0, 1}) {
        SCOPED_TRACE(index);
        LoopBuild b;
        DriverBufferTarget target;
        target.bufferIndex = index;
        // The target has to be replaced before the build, since unrolling asks it how driver
        // constants are read.
        b.h.ctx.target = &target;
        const int code = b.build(il, true);
        // The error has to come back as the compile code. There is no finished program to look at
        // after it, hence the continue.
        if (index >= 1) {
            EXPECT_EQ(code, COMPILE_ERROR_TARGET_COUNT_LIMIT);
            continue;
        }
        ASSERT_EQ(code, 0) << b.h.abortReason;
        EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems;
        EXPECT_EQ(countLoops(*b.h.program), 0);
        // One load per copy, each in front of the add that reads it.
        std::vector<IrInstruction*> loads;
        for (IrInstruction* in : b.h.instructions())
            if (in->opcode() == OP_CB_LOAD) loads.push_back(in);
        ASSERT_EQ(loads.size(), 3u) << b.h.dump();
        for (IrInstruction* load : loads) {
            // A load has to stand directly in front of its add, and both must name the same
            // register object. Comparing the pointers shows that the add reads this copy's load
            // and not that of another iteration.
            IrInstruction* add = IrInstruction::fromNode(load->next);
            ASSERT_EQ(add->opcode(), static_cast<uint32_t>(OP_ADD_V)) << b.h.dump();
            EXPECT_EQ(add->operand(2).reg, load->operand(0).reg);
            EXPECT_EQ(load->operand(1).kind, static_cast<uint32_t>(REGTYPE_CB));
        }
    }
}

// A source that reads the loop counter itself reads the counter's value as
// an integer literal in each copy.
TEST(LoopUnrolling, CounterReadAsALiteral) {
    const char* il =
        "vs\ndef i1, 3, 5, 2, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend";
    auto readCounter = [](IrProgram& program) {
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                if (in->opcode() == OP_ADD_V && b->loopDepth == 1) {
                    // The old register has to lose its use while the operand still points at it.
                    // After the rebinding below, that link is gone and its use list would keep an
                    // entry for an instruction that no longer reads it.
                    in->operand(2).reg->removeUse(in);
                    IlRegister* loop = program.registers->findOrCreate(REGTYPE_LOOP, 0, 0);
                    in->bindOperandRegister(2, loop);
                    in->operand(2).selector = SWIZZLE_XXXX;
                    // Binding the operand and recording the use are separate steps, and both are
                    // needed for the register's use list to match its readers. The 2 is the
                    // operand index bound above.
                    loop->addUse(2, in);
                }
    };
    LoopBuild plain;
    // The reference build gets the same edit, so both programs read the counter and their outputs
    // can be compared.
    plain.beforeLoops = readCounter;
    ASSERT_EQ(plain.build(il, false), 0) << plain.h.abortReason;
    const std::vector<InterpreterResult> expected = runTable(plain.h);
    LoopBuild b;
    b.beforeLoops = readCounter;
    ASSERT_EQ(b.build(il, true), 0) << b.h.abortReason;
    EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems;
    EXPECT_EQ(countLoops(*b.h.program), 0) << b.h.dump();
    std::vector<uint32_t> values;
    for (IrInstruction* in : b.h.instructions()) {
        if (in->opcode() != OP_ADD_V) continue;
        // Goes from the source register to the instruction that defines it. A missing register or
        // an empty definition list gives null, which fails the assertion below instead of being
        // followed.
        IrInstruction* literal =
            in->operand(2).reg != nullptr && !in->operand(2).reg->definitions->empty()
                ? in->operand(2).reg->definitions->get<IrInstruction>(0)
                : nullptr;
        ASSERT_NE(literal, nullptr) << b.h.dump();
        ASSERT_TRUE(literal->isLiteralDeclaration()) << b.h.dump();
        // The literal may hold the value in any component, so the component is taken from the
        // operand's selector rather than assumed to be x.
        const uint32_t c = selectorByte(in->operand(2).selector, 0);
        EXPECT_EQ(literal->literalKind(static_cast<int>(c)),
                  static_cast<uint32_t>(LITERAL_INTEGER));
        values.push_back(literal->literalValue(static_cast<int>(c)));
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{5, 7, 9})) << b.h.dump();
    expectSameResults(expected, b.h, "counter as a literal", plain.h.dump());
}

// Budgets and gates ---------------------------------------------------------------

struct RetryState {
    // Used by the hooks of useRetryState; each retry case overwrites it before building.
    uint32_t budget = 512;
    bool retried = false;
    uint32_t largest = 0;
};

// The hooks capture nothing and ignore their void* argument, so the state they share with a test
// lives here, one per thread. It outlives a test and has to be reset by whoever changed it.
RetryState& retryState() {
    static thread_local RetryState state;
    return state;
}

// Must be called before the build, because register-form unrolling asks for the budget and reports
// sizes during it. The size hook keeps the largest value reported.
void useRetryState(IrContext& ctx) {
    ctx.retryUnrollBudget = [](void*) { return retryState().budget; };
    ctx.retryHasRetried = [](void*) { return retryState().retried; };
    ctx.noteUnrolledSize = [](void*, uint32_t size) {
        if (size > retryState().largest) retryState().largest = size;
    };
}

// A loop of 10 iterations of 3 instructions (unrolled size 30).
const char* const TEN_BY_THREE =
    "vs\ndef i1, 10, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nmul r0, r0, c2\n"
    "add r0, r0, c3\nendloop\nmov ep0, r0\nend";

// The loop has an unrolled size of 10 * 3 = 30, so budgets of 29 and 30 lie on either side of the
// limit. The size counts as too large only when it is above the budget, not equal to it.
TEST(LoopUnrolling, RetryPolicyBoundsTheUnrolledSize) {
    struct RetryCase {
        uint32_t budget;
        bool retried;
        bool unrolled;
    };
    const RetryCase cases[] = {
        {512, false, true},  // a first attempt
        {29, true, false},   // after a failed attempt, below the largest size
        {30, true, true},    // exactly the size
        {29, false, true},   // the budget binds only after a retry
        {0, false, false},   // no budget: nothing is unrolled
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget << " retried " << c.retried);
        // The noted size has to start at 0 for each case, or the 30 of an earlier one would hide
        // that a refused loop reported nothing.
        retryState() = RetryState{c.budget, c.retried, 0};
        LoopBuild b;
        useRetryState(b.h.ctx);
        ASSERT_EQ(b.build(TEN_BY_THREE, true), 0) << b.h.abortReason;
        EXPECT_EQ(countLoops(*b.h.program) == 0, c.unrolled) << b.h.dump();
        // A size is noted for a loop that was unrolled; a refusal leaves the 0 in place.
        EXPECT_EQ(retryState().largest, c.unrolled ? 30u : 0u);
    }
    // Puts the defaults back, since the state belongs to the thread and not to this test.
    retryState() = RetryState{};
}

// Calls the size check directly with chosen numbers on a loop that is still in place. From the
// cases, the numbers are the unrolled size, the size of the program and the size of the body. What
// counts against the budget is the growth, 30 - 3 = 27, because the original body goes away.
TEST(LoopUnrollingSize, RefusalsFollowTheBudgets) {
    LoopBuild b;
    ASSERT_EQ(b.build(TEN_BY_THREE, false), 0);
    // Relies on the header being the third block of this program; the assertion below catches a
    // changed block layout before the pointer is used as a loop.
    auto* loop = static_cast<LoopHeaderBlock*>(b.h.blocks()[2]);
    ASSERT_TRUE(loop->isLoopHeader()) << b.h.dump();
    IrContext& ctx = b.h.ctx;
    const IrProgram& program = *b.h.program;
    // Register form: twice the target's budget of 512.
    EXPECT_FALSE(unrollSizeExceeded(program, ctx, *loop, 30, 1024 - 27, 3));
    EXPECT_TRUE(unrollSizeExceeded(program, ctx, *loop, 30, 1024 - 26, 3));
    // With equal unrolled and body size the growth is 0, so the budget cannot be what refuses
    // 4097. This pair tests the separate limit of 4096.
    EXPECT_FALSE(unrollSizeExceeded(program, ctx, *loop, 4096, 0, 4096));
    EXPECT_TRUE(unrollSizeExceeded(program, ctx, *loop, 4097, 0, 4097));
    // Linked form: the budget itself, bodies up to 256.
    b.h.program->flags |= PROGRAM_LINKED;
    EXPECT_FALSE(unrollSizeExceeded(program, ctx, *loop, 30, 512 - 27, 3));
    EXPECT_TRUE(unrollSizeExceeded(program, ctx, *loop, 30, 512 - 26, 3));
    EXPECT_FALSE(unrollSizeExceeded(program, ctx, *loop, 256, 0, 256));
    EXPECT_TRUE(unrollSizeExceeded(program, ctx, *loop, 257, 0, 257));
    b.h.program->flags &= ~PROGRAM_LINKED;
}

// Without the counterless mark, a count has to be at least 1 to be known; with it, even 0 is
// accepted. This is a narrower question than whether a loop can be unrolled: register-form
// unrolling still removes a loop of count 0.
TEST(LoopUnrollingSize, KnownTripCount) {
    struct TripCase {
        const char* count;
        bool counterless;
        bool known;
    };
    const TripCase cases[] = {
        {"3", false, true},   {"1", false, true}, {"0", false, false},
        {"-1", false, false}, {"0", true, true},  {"3", true, true},
    };
    for (const TripCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << (c.counterless ? " counterless" : ""));
        LoopBuild b;
        ASSERT_EQ(b.build(std::string("vs\ndef i1, ") + c.count +
                              ", 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\n"
                              "mov ep0, r0\nend",
                          false),
                  0);
        auto* loop = static_cast<LoopHeaderBlock*>(b.h.blocks()[2]);
        ASSERT_TRUE(loop->isLoopHeader());
        // Set on the finished header, so the same IL serves both kinds of loop.
        loop->counterless = c.counterless ? 1 : 0;
        EXPECT_EQ(hasKnownTripCount(*loop), c.known);
    }
}

// The program has one loop for each transform. The first has no break and can just be unrolled;
// the second ends in an unconditional break and can just be unwrapped. Each gate therefore shows
// in its own loop.
TEST(LoopUnrolling, OptionsGateTheTransforms) {
    struct GateCase {
        const char* name;
        // Plain option numbers: 3 opens unrolling and 6 unwrapping. The program flag makes
        // unrolling ask for 5 as well and leaves unwrapping alone.
        std::vector<int> options;
        uint32_t programFlags;
        bool unrolled;
        bool unwrapped;
    };
    const GateCase cases[] = {
        {"both on", {3, 6}, 0, true, true},
        {"no unrolling", {6}, 0, false, true},
        {"no unwrapping", {3}, 0, true, false},
        {"linked-form option only", {41}, 0, false, false},
        {"flagged program without option 5", {3, 6}, PROGRAM_FLAG_UNROLL_NEEDS_OPTION, false, true},
        {"flagged program with option 5", {3, 5, 6}, PROGRAM_FLAG_UNROLL_NEEDS_OPTION, true, true},
    };
    const char* il =
        "vs\ndef i1, 3, 0, 1, 0\ndef i2, 2, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\n"
        "endloop\nloop i2\nmul r0, r0, c2\nbreak\nendloop\nmov ep0, r0\nend";
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoopBuild b;
        b.h.programFlags = c.programFlags;
        ASSERT_EQ(b.build(il, true, c.options), 0) << b.h.abortReason;
        EXPECT_EQ(b.unrolled, c.unrolled);
        EXPECT_EQ(b.unwrapped, c.unwrapped);
        // Each closed gate leaves one loop header, so the total runs from 0 to 2.
        EXPECT_EQ(countLoops(*b.h.program), (c.unrolled ? 0 : 1) + (c.unwrapped ? 0 : 1));
        EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems;
    }
}

// A call in an unrolled loop: every copy is a call of the subroutine.
TEST(LoopUnrolling, CallInsideAnUnrolledLoopJoinsTheCallers) {
    LoopBuild b;
    ASSERT_EQ(b.build("vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\ncall 1\nendloop\ncall 1\n"
                      "mov ep0, r0\nend_main\nlabel 1\nadd r0, r0, c1\nret\nend",
                      true),
              0)
        << b.h.abortReason;
    EXPECT_EQ(b.problemsAfterUnroll, 0) << b.problems;
    EXPECT_EQ(countLoops(*b.h.program), 0) << b.h.dump();
    ASSERT_EQ(countKind(*b.h.program, BLOCK_CALL), 4) << b.h.dump();
    ASSERT_EQ(b.h.program->subroutineEntries->size(), 1u);
    auto* entry = b.h.program->subroutineEntries->get<SubrEntryBlock>(0);
    // The size together with the membership test below shows that the list holds exactly the calls
    // in the program: no copy is missing, and no removed block has stayed in it.
    EXPECT_EQ(entry->callers->size(), 4u);
    for (Block* block : b.h.blocks())
        if (block->isCallBlock()) {
            EXPECT_TRUE(entry->callers->contains(block));
            EXPECT_EQ(static_cast<CallBlock*>(block)->subroutine, entry);
        }
}

// Linked form ----------------------------------------------------------------------

struct LinkedCase {
    const char* name;
    const char* il;
    int loopsLeft;
    // Most cases unroll one loop, so the table gives this number only where it differs or is worth
    // stating.
    int unrolled = 1;
};

// The swap cases check that header phis take their new values together. Replaced one after the
// other, both would end up with the same value and the product would be v0 * v0 or c0 * c0 instead
// of v0 * c0. With the add and four passes, the pair (a, b) goes through (b, a+c), (a+c, b+c) and
// (b+c, a+2c) to (a+2c, b+2c).
const LinkedCase LINKED_CASES[] = {
    {"count 3",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\n"
     "mov ep0, r0\nend",
     0},
    {"count 0: phis read the values from before the loop",
     "vs\ndef i1, 0, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nadd r0, r0, c1\nmov r1, r0\n"
     "endloop\nmul ep0, r0, r1\nend",
     0},
    {"count 1",
     "vs\ndef i1, 1, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\n"
     "mul ep0, r0, c2\nend",
     0},
    {"two header phis swap their values",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nmov r2, r0\nmov r0, r1\n"
     "mov r1, r2\nendloop\nmul ep0, r0, r1\nend",
     0},
    {"two header phis swap their values once",
     "vs\ndef i1, 1, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nmov r2, r0\nmov r0, r1\n"
     "mov r1, r2\nendloop\nmul ep0, r0, r1\nend",
     0},
    {"swap with an add, even count",
     "vs\ndef i1, 4, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nmov r2, r0\nmov r0, r1\n"
     "add r1, r2, c1\nendloop\nmul ep0, r0, r1\nend",
     0},
    {"if inside the body",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nmov r1, c0\nloop i1\nifc:2 r0.x, c1.x\n"
     "add r1, r1, r0\nelse\nmul r0, r0, c2\nendif\nadd r0, r0, c3\nendloop\nadd ep0, r0, r1\nend",
     0},
    {"nested loops",
     "vs\ndef i1, 3, 0, 1, 0\ndef i2, 2, 0, 1, 0\nmov r0, v0\nloop i1\nmov r1, c1\nloop i2\n"
     "add r1, r1, c2\nendloop\nadd r0, r0, r1\nendloop\nmov ep0, r0\nend",
     0, 2},
    {"export inside the loop",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nmov ep0, r0\nendloop\nend", 0},
    {"loop inside an if",
     "vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nifc:2 v0.x, c0.x\nloop i1\nadd r0, r0, c1\nendloop\n"
     "else\nmul r0, r0, c2\nendif\nmov ep0, r0\nend",
     0},
    {"outer loop unrolled around a loop counted by an input",
     "vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nloop i1\nmov r1, c1\nloop i0\nadd r1, r1, c2\n"
     "endloop\nadd r0, r0, r1\nendloop\nmov ep0, r0\nend",
     2, 1},
    {"a conditional break keeps the loop",
     "vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nifc:2 r0.x, c3.x\nbreak\n"
     "endif\nmul r0, r0, c2\nendloop\nmov ep0, r0\nend",
     1, 0},
    {"a loop counted by an input keeps the loop",
     "vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend", 1, 0},
};

// Uses a single build: the program is run, unrolled in place, and run again. Listing, expected
// results and loop count must therefore be taken before unrollLoops.
TEST(LoopUnrolling, LinkedFormKeepsMeaning) {
    for (const LinkedCase& c : LINKED_CASES) {
        SCOPED_TRACE(c.name);
        LinkedLoopBuild b;
        ASSERT_EQ(b.buildLinked(c.il), 0) << b.h.abortReason;
        // Exact use counts, as the pass group has them when it unrolls.
        removeDeadInstructions(*b.h.program, b.h.ctx, false);
        // The counts have to be exact at the start, or the same check after unrolling could blame
        // the pass for an older difference.
        ASSERT_EQ(useCountProblems(*b.h.program), "");
        const std::string listing = b.h.dump();
        const std::vector<InterpreterResult> expected = runTable(b.h);
        const int loopsBefore = countLoops(*b.h.program);
        const bool changed = unrollLoops(*b.h.program, b.h.ctx);
        std::string messages;
        ASSERT_EQ(b.h.verify(&messages), 0) << messages << listing << "became\n" << b.h.dump();
        EXPECT_EQ(countLoops(*b.h.program), c.loopsLeft) << b.h.dump();
        EXPECT_EQ(changed, c.unrolled > 0);
        EXPECT_EQ(b.counter(COUNT_LOOP_UNROLLED_LINKED), c.unrolled);
        // Kept loops count as visited too, while copies do not. For the outer loop around one
        // counted by an input, two loops are visited although two inner loops are left afterwards.
        EXPECT_EQ(b.counter(COUNT_LOOP_VISITED), loopsBefore);
        EXPECT_EQ(b.counter(COUNT_LOOP_UNROLLED_REGISTER), 0);
        // No phi of an unrolled loop is left; ifs keep theirs.
        for (IrInstruction* in : b.h.instructions()) {
            // Limited to programs without loops, since a loop that stays still needs the phis in
            // its header.
            if (c.loopsLeft == 0) {
                EXPECT_TRUE(!in->isPhi() || in->owner->isIfFooter()) << "%" << in->id;
            }
        }
        // Each loop left is whole: its header, footers and instruction.
        for (Block* block : b.h.blocks()) {
            if (!block->isLoopHeader()) continue;
            auto* loop = static_cast<LoopHeaderBlock*>(block);
            EXPECT_EQ(loop->footer->header, loop);
            EXPECT_EQ(loop->postFooter->header, loop);
            EXPECT_EQ(loop->loopInstruction->owner, loop);
            // A header has the depth of the code around its loop, with the body one deeper. The
            // loops kept here were either outermost or inside an outer loop that was unrolled, so
            // their headers must now be at depth 0.
            EXPECT_EQ(loop->loopDepth, 0);
        }
        // The counts stayed exact through the rewiring.
        EXPECT_EQ(useCountProblems(*b.h.program), "") << b.h.dump();
        expectSameResults(expected, b.h, c.name, listing);
    }
}

// Every unrolled copy of a general-register result names its own register;
// reads of c1[aL] read c3, c4, c5.
TEST(LoopUnrolling, LinkedCopiesNameTheirOwnRegisters) {
    LinkedLoopBuild b;
    ASSERT_EQ(b.buildLinked("vs\ndef i1, 3, 2, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1[aL]\n"
                            "endloop\nmov ep0, r0\nend"),
              0)
        << b.h.abortReason;
    ASSERT_TRUE(unrollLoops(*b.h.program, b.h.ctx));
    std::string messages;
    ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
    std::vector<int32_t> constants;
    for (IrInstruction* in : b.h.instructions()) {
        if (in->opcode() != OP_ADD_V) continue;
        EXPECT_EQ(in->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
        EXPECT_EQ(in->operand(0).number, in->id);
        // In linked form a source leads to the instruction that defines it, and for a constant
        // that definition's result operand carries the register number. The counter takes 2, 3 and
        // 4, so 1 + 2 gives the first number, 3.
        IrInstruction* d = in->operand(2).definition;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->operand(0).kind, static_cast<uint32_t>(REGTYPE_C)) << b.h.dump();
        constants.push_back(d->operand(0).number);
    }
    EXPECT_EQ(constants, (std::vector<int32_t>{3, 4, 5})) << b.h.dump();
    EXPECT_EQ(countOpcode(*b.h.program, OP_127), 0);
}

// A value computed in the header (hoisted out of the body) is computed
// once in front of the unrolled body.
TEST(LoopUnrolling, LinkedHeaderValueMovesInFrontOfTheBody) {
    LinkedLoopBuild b;
    ASSERT_EQ(b.buildLinked("vs\ndef i1, 3, 0, 1, 0\nmov r0, v0\nmul r1, c1, c2\nloop i1\n"
                            "add r0, r0, r1\nendloop\nmov ep0, r0\nend"),
              0)
        << b.h.abortReason;
    removeDeadInstructions(*b.h.program, b.h.ctx, false);
    LoopHeaderBlock* loop = nullptr;
    for (Block* block : b.h.blocks())
        if (block->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(block);
    ASSERT_NE(loop, nullptr);
    IrInstruction* mul = nullptr;
    for (IrInstruction* in : b.h.instructions())
        if (in->opcode() == OP_MUL_V) mul = in;
    ASSERT_NE(mul, nullptr) << b.h.dump();
    // Remembered because it is where the value has to return when the header disappears.
    Block* entry = mul->owner;
    // Moves the multiplication into the header by hand, in front of the loop instruction, to set
    // up the state under test. The verifier then confirms that this is a valid program before
    // anything is unrolled.
    mul->unlink();
    loop->insertInstructionBefore(loop->loopInstruction, mul);
    std::string messages;
    ASSERT_EQ(b.h.verify(&messages), 0) << messages;
    const std::string listing = b.h.dump();
    const std::vector<InterpreterResult> expected = runTable(b.h);
    ASSERT_TRUE(unrollLoops(*b.h.program, b.h.ctx)) << b.h.dump();
    ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
    // The same instruction has to move back, not a copy of it: the pointer is still live, and its
    // owner is the block in front of the loop again. Left in the header, it would be lost with it.
    EXPECT_EQ(mul->owner, entry) << b.h.dump();
    EXPECT_TRUE(mul->isLive());
    EXPECT_EQ(useCountProblems(*b.h.program), "") << b.h.dump();
    expectSameResults(expected, b.h, "value in the header", listing);
}

// The session's limit word stops linked-form unrolling.
TEST(LoopUnrolling, LinkedFormStopsAtTheSessionLimit) {
    const char* il =
        "vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\nendloop\nloop i1\n"
        "mul r0, r0, c2\nendloop\nmov ep0, r0\nend";
    for (int32_t limit : {0, 1, 2}) {
        SCOPED_TRACE(limit);
        LinkedLoopBuild b;
        ASSERT_EQ(b.buildLinked(il), 0) << b.h.abortReason;
        // The limit hook captures nothing, so the value it returns needs storage that a lambda can
        // reach without a capture.
        static thread_local int32_t current;
        current = limit;
        b.h.ctx.limitWord = [](void*, int index) {
            // Other limits keep their defaults, so a change in the result comes from this one
            // alone.
            return index == LIMIT_UNROLLED_LINKED_LOOPS ? current : IrContext::defaultLimit(index);
        };
        unrollLoops(*b.h.program, b.h.ctx);
        EXPECT_EQ(countLoops(*b.h.program), 2 - limit);
        EXPECT_EQ(b.counter(COUNT_LOOP_UNROLLED_LINKED), limit);
        EXPECT_EQ(b.counter(COUNT_LOOP_VISITED), 2);
    }
}

TEST(LoopUnrolling, LinkedFormNeedsItsOption) {
    LinkedLoopBuild b;
    ASSERT_EQ(b.buildLinked("vs\ndef i1, 2, 0, 1, 0\nmov r0, v0\nloop i1\nadd r0, r0, c1\n"
                            "endloop\nmov ep0, r0\nend"),
              0);
    // Replaces the options after the SSA build, taking away the linked-form option. The
    // register-form option does not stand in for it once the program is linked, so the loop stays
    // and the pass reports no change.
    b.h.enabledOptions = {OPTION_UNROLL_REGISTER_FORM};
    EXPECT_FALSE(unrollLoops(*b.h.program, b.h.ctx));
    EXPECT_EQ(countLoops(*b.h.program), 1);
    EXPECT_FALSE(unwrapSingleIterationLoops(*b.h.program, b.h.ctx)) << "register form only";
}

}  // namespace
