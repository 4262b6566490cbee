// Control-flow regions: the walkers on translated programs, the empty-region
// test and region surgery, and the structuring of early exits, whose
// results run in the interpreter like programs written without exits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/Opcode.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opt/StructuralTestSupport.h"

namespace {

using namespace zel;
using namespace structtest;

// The block that holds the instruction writing temporary r<number>.
Block* writerBlock(const IrProgram& program, int32_t number) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->dstCount != 0 && in->operand(0).kind == REGTYPE_R &&
                in->operand(0).number == number)
                return b;
    return nullptr;
}

std::vector<Block*> blocksOfKind(const IrProgram& program, BlockKind kind) {
    std::vector<Block*> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->kind() == kind) out.push_back(b);
    return out;
}

// ---------------------------------------------------------------------------
// Walkers

// if A { r1; if B { r2 } r3 } else { r4 }; loop { r5 }; r6
const char* const NESTED =
    "vs\nmov r0, c0\nifc r0, r1\nmov r1, c1\nifc r2, r3\nmov r2, c2\nendif\nmov r3, c3\n"
    "else\nmov r4, c4\nendif\nloop i0\nmov r5, c5\nendloop\nmov r6, c6\nend";

class Walkers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(b.translate(NESTED), 0) << b.h.abortReason;
        program = b.h.program;
        const std::vector<Block*> ifs = blocksOfKind(*program, BLOCK_IF_HEADER);
        ASSERT_EQ(ifs.size(), 2u);
        outer = static_cast<IfHeaderBlock*>(ifs[0]);
        inner = static_cast<IfHeaderBlock*>(ifs[1]);
        loop = static_cast<LoopHeaderBlock*>(blocksOfKind(*program, BLOCK_LOOP_HEADER)[0]);
        for (int32_t r = 0; r <= 6; ++r) {
            writers[r] = writerBlock(*program, r);
            ASSERT_NE(writers[r], nullptr) << r;
        }
    }
    StructuralBuild b;
    IrProgram* program = nullptr;
    IfHeaderBlock* outer = nullptr;
    IfHeaderBlock* inner = nullptr;
    LoopHeaderBlock* loop = nullptr;
    Block* writers[7] = {};
};

TEST_F(Walkers, EnclosingIfAndBranch) {
    bool fromThen = false;
    EXPECT_EQ(findEnclosingIf(writers[2], &fromThen), inner);
    EXPECT_TRUE(fromThen);
    EXPECT_EQ(findEnclosingIf(writers[3], &fromThen), outer) << "stepping back over the inner if";
    EXPECT_TRUE(fromThen);
    EXPECT_EQ(findEnclosingIf(writers[4], &fromThen), outer);
    EXPECT_FALSE(fromThen);
    EXPECT_EQ(findEnclosingIf(inner, &fromThen), outer);
    EXPECT_EQ(findEnclosingIf(writers[5], &fromThen), nullptr) << "a loop is no if";
    EXPECT_EQ(enclosingIf(writers[6]), nullptr);
    EXPECT_EQ(findEnclosingIf(program->entry, &fromThen), nullptr);
    EXPECT_FALSE(fromThen);
}

TEST_F(Walkers, PrecedingHeader) {
    EXPECT_EQ(precedingHeader(*program, writers[2]), inner);
    EXPECT_EQ(precedingHeader(*program, writers[3]), inner) << "the footer leads to its header";
    EXPECT_EQ(precedingHeader(*program, inner), outer) << "a header starts at its predecessor";
    EXPECT_EQ(precedingHeader(*program, writers[5]), loop);
    EXPECT_EQ(precedingHeader(*program, writers[6]), loop);
    EXPECT_EQ(precedingHeader(*program, loop), outer);
    EXPECT_EQ(precedingHeader(*program, writers[0]), program->entry);
}

TEST_F(Walkers, ForwardWalks) {
    bool sawBreak = true;
    EXPECT_EQ(straightRunEnd(writers[1], &sawBreak), writers[3]) << "over the inner if";
    EXPECT_FALSE(sawBreak);
    EXPECT_EQ(straightRunEnd(writers[5], &sawBreak), writers[5]);
    bool fromThen = false;
    EXPECT_EQ(nextRegionBoundary(true, 0, writers[1], &fromThen), outer->footer);
    EXPECT_TRUE(fromThen);
    EXPECT_EQ(nextRegionBoundary(true, 0, writers[4], &fromThen), outer->footer);
    EXPECT_FALSE(fromThen);
    EXPECT_EQ(nextRegionBoundary(true, 0, writers[5], &fromThen), loop->footer);
    EXPECT_EQ(nextRegionBoundary(true, 0, writers[6], &fromThen), program->exit);
    EXPECT_EQ(nextRegionBoundary(true, 0, outer, &fromThen), program->exit)
        << "a nested structure is passed whole";
    EXPECT_EQ(branchEntryOfFooter(writers[1]), writers[3]);
    EXPECT_EQ(branchEntryOfFooter(writers[4]), writers[4]);
    EXPECT_EQ(branchEntryOfFooter(writers[6]), nullptr);
    EXPECT_TRUE(regionEndsLoop(loop, writers[5]));
    EXPECT_FALSE(regionEndsLoop(loop, writers[6]));
    EXPECT_FALSE(regionEndsLoop(loop, writers[1]));
    EXPECT_FALSE(containsBreakOrContinue(*outer));
}

TEST_F(Walkers, ExitFlagHomeIsInFrontOfTheOutermostStructure) {
    EXPECT_EQ(exitFlagHome(0, writers[2]), writers[0]);
    EXPECT_EQ(exitFlagHome(0, writers[5]), loop->firstSimpleOrEntryPredecessor());
    EXPECT_EQ(exitFlagHome(0, writers[6]), program->entry) << "no structure: the routine's entry";
}

TEST_F(Walkers, EnsureSimpleSuccessor) {
    // The block behind the outer if holds nothing: it is taken as it is.
    Block* behind = outer->footer->successor(0);
    const uint32_t count = program->blockCount();
    EXPECT_EQ(ensureSimpleSuccessor(*program, outer->footer), behind);
    EXPECT_EQ(program->blockCount(), count);
    // r3's block leads to the footer: a new empty block goes on the edge.
    Block* fresh = ensureSimpleSuccessor(*program, writers[3]);
    EXPECT_NE(fresh, outer->footer);
    EXPECT_TRUE(fresh->isSimple());
    EXPECT_EQ(writers[3]->successor(0), fresh);
    EXPECT_EQ(fresh->successor(0), outer->footer);
    EXPECT_EQ(outer->footer->predecessor(0), fresh) << "the edge keeps its position";
    EXPECT_EQ(program->nextBlock(writers[3]), fresh);
    EXPECT_EQ(fresh->loopDepth, writers[3]->loopDepth);
    EXPECT_EQ(b.h.verify(), 0) << b.h.dump();
}

TEST(RegionWalkers, BreaksAndContinues) {
    StructuralBuild b;
    // loop { if b0 { r1; break } ; if b2 { loop { if b3 { break } } } ; r4 ; continue }
    ASSERT_EQ(
        b.translate("vs\nloop i0\nif b0\nmov r1, c1\nbreak\nendif\nif b2\nloop i0\n"
                    "if b3\nbreak\nendif\nendloop\nendif\nmov r4, c4\ncontinue\nendloop\nend"),
        0)
        << b.h.abortReason;
    IrProgram& program = *b.h.program;
    const std::vector<Block*> ifs = blocksOfKind(program, BLOCK_IF_HEADER_S);
    ASSERT_EQ(ifs.size(), 3u);
    EXPECT_TRUE(containsBreakOrContinue(*static_cast<IfHeaderBlock*>(ifs[0])));
    EXPECT_FALSE(containsBreakOrContinue(*static_cast<IfHeaderBlock*>(ifs[1])))
        << "the break of a nested loop leaves that loop only";
    EXPECT_TRUE(containsBreakOrContinue(*static_cast<IfHeaderBlock*>(ifs[2])));
    bool sawBreak = false;
    Block* r1 = writerBlock(program, 1);
    Block* end = straightRunEnd(r1, &sawBreak);
    EXPECT_TRUE(sawBreak);
    EXPECT_TRUE(end->isBreak());
    Block* r4 = writerBlock(program, 4);
    EXPECT_TRUE(straightRunEnd(r4, &sawBreak)->isContinue());
    EXPECT_TRUE(sawBreak);
    auto* outerLoop = static_cast<LoopHeaderBlock*>(blocksOfKind(program, BLOCK_LOOP_HEADER)[0]);
    EXPECT_TRUE(regionEndsLoop(outerLoop, r1)) << "through the break";
    EXPECT_TRUE(regionEndsLoop(outerLoop, r4)) << "through the continue";
    EXPECT_EQ(branchEntryOfFooter(r1), nullptr) << "the then-path ends in a break";
    // The flag home of an exit under the break lies in front of the outer
    // loop (the break leaves it), never in the BREAK block.
    EXPECT_EQ(exitFlagHome(0, r1), outerLoop->firstSimpleOrEntryPredecessor());
}

// ---------------------------------------------------------------------------
// Empty regions and surgery

TEST(RegionSurgery, EmptyRegions) {
    struct Case {
        const char* il;
        BlockKind header;
        bool empty;
    };
    const Case cases[] = {
        {"if b0\nendif", BLOCK_IF_HEADER_S, true},
        {"if b0\nelse\nendif", BLOCK_IF_HEADER_S, true},
        {"if b0\nmov r1, c1\nendif", BLOCK_IF_HEADER_S, false},
        {"if b0\nelse\nmov r1, c1\nendif", BLOCK_IF_HEADER_S, false},
        {"loop i0\nendloop", BLOCK_LOOP_HEADER, true},
        {"loop i0\nif b0\nbreak\nendif\nendloop", BLOCK_LOOP_HEADER, true},
        {"loop i0\nmov r1, c1\nendloop", BLOCK_LOOP_HEADER, false},
        {"loop i0\nif b0\nbreak\nendif\nendloop", BLOCK_IF_HEADER_S, false},
    };
    for (const Case& c : cases) {
        StructuralBuild b;
        ASSERT_EQ(b.translate(std::string("vs\n") + c.il + "\nmov r9, c9\nend"), 0) << c.il;
        Block* header = blocksOfKind(*b.h.program, c.header)[0];
        Block* end = header->isLoopHeader()
                         ? static_cast<Block*>(static_cast<LoopHeaderBlock*>(header)->postFooter)
                         : static_cast<Block*>(static_cast<IfHeaderBlock*>(header)->footer);
        EXPECT_EQ(isEmptyRegion(*b.h.program, header, end), c.empty) << c.il;
    }
    // A loop that only calls a subroutine is not empty.
    StructuralBuild call;
    call.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(
        call.translate("vs\nloop i0\ncall 1\nendloop\nend_main\nlabel 1\nmov r0, c0\nret\nend"), 0);
    auto* loop = static_cast<LoopHeaderBlock*>(blocksOfKind(*call.h.program, BLOCK_LOOP_HEADER)[0]);
    EXPECT_FALSE(isEmptyRegion(*call.h.program, loop, loop->postFooter));
}

// Removing an empty if or loop leaves a well-formed program that computes
// the same outputs.
TEST(RegionSurgery, RemovingEmptyRegionsKeepsTheResults) {
    const char* const programs[] = {
        "vs\nmov r0, v0\nif r0\nelse\nendif\nadd ep0, r0, c1\nend",
        "vs\nmov r0, v0\nloop i0\nendloop\nadd ep0, r0, c1\nend",
    };
    for (const char* il : programs) {
        StructuralBuild before;
        ASSERT_EQ(before.build(il), 0) << il;
        StructuralBuild after;
        ASSERT_EQ(after.build(il), 0) << il;
        IrProgram& program = *after.h.program;
        Block* header = program.entry;
        while (header != nullptr && !header->isIfHeader() && !header->isLoopHeader())
            header = program.nextBlock(header);
        ASSERT_NE(header, nullptr);
        Block* end = header->isLoopHeader()
                         ? static_cast<Block*>(static_cast<LoopHeaderBlock*>(header)->postFooter)
                         : static_cast<Block*>(static_cast<IfHeaderBlock*>(header)->footer);
        Block* pred = header->predecessor(0);
        Block* succ = end->successor(0);
        ASSERT_TRUE(isEmptyRegion(program, header, end)) << il;
        removeRegion(program, header, end);
        EXPECT_EQ(after.h.verify(), 0) << il << "\n" << after.h.dump();
        EXPECT_EQ(countKind(program, BLOCK_IF_HEADER_S) + countKind(program, BLOCK_LOOP_HEADER), 0);
        EXPECT_EQ(pred->successor(0), succ);
        EXPECT_EQ(succ->predecessor(0), pred);
        EXPECT_EQ(succ->immediateDominator, pred);
        expectSameOutputs(after.h, before.h, il);
    }
}

// Deleting a region's instructions takes their register uses and
// definitions along; the region can then be removed.
TEST(RegionSurgery, DeletingInstructionsGivesUpTheirUses) {
    StructuralBuild b;
    ASSERT_EQ(b.translate("vs\nmov r0, v0\nifc r0, c1\nadd r1, r0, c2\nelse\nmov r1, c3\nendif\n"
                          "loop i0\nmov r2, r1\nendloop\nmov ep0, r1\nend"),
              0);
    IrProgram& program = *b.h.program;
    auto* header = static_cast<IfHeaderBlock*>(blocksOfKind(program, BLOCK_IF_HEADER)[0]);
    IlRegister* r1 = program.registers->find(REGTYPE_R, 1, 0);
    ASSERT_NE(r1, nullptr);
    ASSERT_EQ(r1->definitions->size(), 2u);
    IrInstruction* condition = header->condition;
    IlRegister* conditionSource = condition->operand(1).reg;
    ASSERT_NE(conditionSource, nullptr);
    ASSERT_TRUE(conditionSource->uses->contains(condition));
    deleteRegionInstructions(program, header, header->footer);
    EXPECT_EQ(r1->definitions->size(), 0u);
    EXPECT_FALSE(conditionSource->uses->contains(condition));
    EXPECT_TRUE(writerBlock(program, 2) != nullptr) << "the loop behind the footer is not entered";
    EXPECT_TRUE(isEmptyRegion(program, header, header->footer));
    removeRegion(program, header, header->footer);
    EXPECT_EQ(b.h.verify(), 0) << b.h.dump();
    // The loop's body, entered from its header, loses its move; the
    // footer's back edge is not followed.
    auto* loop = static_cast<LoopHeaderBlock*>(blocksOfKind(program, BLOCK_LOOP_HEADER)[0]);
    deleteRegionInstructions(program, loop->successor(0), loop->successor(0));
    EXPECT_EQ(writerBlock(program, 2), nullptr);
    EXPECT_NE(loop->loopInstruction->owner, nullptr);
    EXPECT_TRUE(loop->loopInstruction->isLive());
}

// ---------------------------------------------------------------------------
// Early exits

struct ExitCase {
    const char* name;
    const char* withExits;  // IL with returns (op115) inside structures
    const char* without;    // the same program written without them
};

#define DEF_FLAGS "def c10, 0.0, 0.0, 0.0, 0.0\ndef c11, 1.0, 1.0, 1.0, 1.0\n"

// Returns in ifs and loops, written once with the return and once as the
// equivalent structured program (r9 carries a hand-made flag, 1.0 once the
// return happened). As the front end translates them, "ifc:0 a, b" takes
// its then-branch when a and b differ and "ifc:1 a, b" when they are
// equal.
const ExitCase EXIT_CASES[] = {
    {"return in an if",
     "vs\nmov ep0, c1\nifc v0.x, c0.x\nmov ep0, c2\nop115\nendif\nadd ep0, v0, c3\nend",
     "vs\nmov ep0, c1\nifc v0.x, c0.x\nmov ep0, c2\nelse\nadd ep0, v0, c3\nendif\nend"},
    {"return in an else, code after the if",
     "vs\nmov r0, c1\nifc:1 v0.y, c0.y\nadd r0, r0, v0\nelse\nmov ep0, c2\nop115\nendif\n"
     "mul r0, r0, c3\nmov ep0, r0\nend",
     "vs\nmov r0, c1\nifc:1 v0.y, c0.y\nadd r0, r0, v0\nmul r0, r0, c3\nmov ep0, r0\nelse\n"
     "mov ep0, c2\nendif\nend"},
    {"return in two nested ifs, then a loop and an if",
     "vs\nmov r0, c1\nifc:2 v0.x, c0.x\nadd r0, r0, c2\nifc:3 v0.y, c0.y\nmov ep0, r0\nop115\n"
     "endif\nmul r0, r0, c3\nendif\nloop i0\nadd r0, r0, c1\nendloop\nifc:4 v0.z, c0.z\n"
     "add r0, r0, c2\nendif\nmov ep0, r0\nend",
     "vs\n" DEF_FLAGS
     "mov r0, c1\nmov r9, c10.x\nifc:2 v0.x, c0.x\nadd r0, r0, c2\nifc:3 v0.y, c0.y\n"
     "mov ep0, r0\nmov r9, c11.x\nelse\nmul r0, r0, c3\nendif\nendif\nifc:0 r9.x, c11.x\n"
     "loop i0\nadd r0, r0, c1\nendloop\nifc:4 v0.z, c0.z\nadd r0, r0, c2\nendif\nmov ep0, r0\n"
     "endif\nend"},
    {"return in two nested ifs in a loop",
     "vs\nmov r0, c1\nloop i0\nadd r0, r0, c2\nifc:2 r0.x, c0.x\nifc:3 v0.y, c0.y\nmov ep0, r0\n"
     "op115\nendif\nadd r0, r0, c3\nendif\nmul r0, r0, c1\nendloop\nmov ep0, r0\nend",
     "vs\n" DEF_FLAGS "mov r0, c1\nmov r9, c10.x\nloop i0\nadd r0, r0, c2\nifc:2 r0.x, c0.x\n"
     "ifc:3 v0.y, c0.y\nmov ep0, r0\nmov r9, c11.x\nelse\nadd r0, r0, c3\nendif\nendif\n"
     "ifc:1 r9.x, c11.x\nbreak\nendif\nmul r0, r0, c1\nendloop\nifc:0 r9.x, c11.x\nmov ep0, r0\n"
     "endif\nend"},
    {"return in nested loops",
     "vs\nmov r0, c1\nloop i0\nloop i0\nadd r0, r0, c2\nifc:2 r0.x, c0.x\nmov ep0, r0\nop115\n"
     "endif\nendloop\nmul r0, r0, c3\nendloop\nmov ep0, r0\nend",
     "vs\n" DEF_FLAGS
     "mov r0, c1\nmov r9, c10.x\nloop i0\nloop i0\nadd r0, r0, c2\nifc:2 r0.x, c0.x\n"
     "mov ep0, r0\nmov r9, c11.x\nbreak\nendif\nendloop\nifc:1 r9.x, c11.x\nbreak\nendif\n"
     "mul r0, r0, c3\nendloop\nifc:0 r9.x, c11.x\nmov ep0, r0\nendif\nend"},
    {"return before a continue",
     "vs\nmov r0, c1\nmov ep0, c2\nloop i0\nifc:3 r0.x, c0.x\nmov ep0, r0\nop115\nendif\n"
     "add r0, r0, c2\ncontinue\nendloop\nmov ep0, r0\nend",
     "vs\n" DEF_FLAGS
     "mov r0, c1\nmov ep0, c2\nmov r9, c10.x\nloop i0\nifc:3 r0.x, c0.x\nmov ep0, r0\n"
     "mov r9, c11.x\nbreak\nendif\nadd r0, r0, c2\nendloop\nifc:0 r9.x, c11.x\nmov ep0, r0\nendif\n"
     "end"},
    {"return before a break",
     "vs\nmov r0, c1\nloop i0\nifc:5 r0.x, c0.x\nmov ep0, r0\nop115\nendif\nadd r0, r0, c2\n"
     "break\nendloop\nmov ep0, r0\nend",
     "vs\n" DEF_FLAGS
     "mov r0, c1\nmov r9, c10.x\nloop i0\nifc:5 r0.x, c0.x\nmov ep0, r0\nmov r9, c11.x\n"
     "else\nadd r0, r0, c2\nendif\nbreak\nendloop\nifc:0 r9.x, c11.x\nmov ep0, r0\nendif\nend"},
    {"two returns",
     "vs\nmov r0, c1\nifc v0.x, c0.x\nmov ep0, c2\nop115\nendif\nadd r0, r0, v0\n"
     "ifc:2 r0.y, c0.y\nmov ep0, r0\nop115\nendif\nmul ep0, r0, c3\nend",
     "vs\nmov r0, c1\nifc v0.x, c0.x\nmov ep0, c2\nelse\nadd r0, r0, v0\nifc:2 r0.y, c0.y\n"
     "mov ep0, r0\nelse\nmul ep0, r0, c3\nendif\nendif\nend"},
};

TEST(EarlyExits, StructuredProgramsComputeWhatTheExitsMean) {
    for (const ExitCase& c : EXIT_CASES) {
        for (bool readerInlines : {false, true}) {
            StructuralBuild a;
            a.h.readerOptions.inlineSubroutines = readerInlines;
            ASSERT_EQ(a.build(c.withExits), 0) << c.name << ": " << a.h.abortReason;
            EXPECT_TRUE(a.exitsWerePending) << c.name;
            EXPECT_EQ(a.problemsAfterExits, 0) << c.name << "\n" << a.problems << a.h.dump();
            EXPECT_EQ(a.problemsAfterInlining, 0) << c.name << "\n" << a.problems;
            EXPECT_EQ(countOpcode(*a.h.program, OP_EARLY_EXIT), 0) << c.name;
            EXPECT_TRUE(a.h.program->earlyExits->empty()) << c.name;
            EXPECT_EQ(a.h.verify(), 0) << c.name;
            StructuralBuild b;
            ASSERT_EQ(b.build(c.without), 0) << c.name << ": " << b.h.abortReason;
            EXPECT_FALSE(b.exitsWerePending) << c.name;
            expectSameOutputs(a.h, b.h, c.name);
        }
    }
}

// The return inside two nested ifs inside a loop: the return writes -1
// into its flag, the rest of each if and of the loop body is skipped
// through new ifs, and the loop tests the flag at the top of its body.
TEST(EarlyExits, ReturnInNestedIfsInALoopHasItsShape) {
    StructuralBuild a;
    a.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(a.build(EXIT_CASES[3].withExits), 0) << a.h.abortReason;
    IrProgram& program = *a.h.program;
    auto* loop = static_cast<LoopHeaderBlock*>(blocksOfKind(program, BLOCK_LOOP_HEADER)[0]);
    EXPECT_EQ(loop->breakCount, 1);
    // Behind the header: a plain block, then the flag test whose else is a
    // BREAK of this loop.
    Block* top = loop->successor(0);
    ASSERT_TRUE(top->isSimple()) << a.h.dump();
    ASSERT_TRUE(top->successor(0)->isIfHeader()) << a.h.dump();
    auto* test = static_cast<IfHeaderBlock*>(top->successor(0));
    EXPECT_EQ(test->condition->opcode(), OP_IF);
    EXPECT_EQ(test->condition->perChannel[0], 6u) << "word equality";
    ASSERT_TRUE(test->elseBlock->isBreak());
    EXPECT_EQ(static_cast<BreakBlock*>(test->elseBlock)->loop, loop);
    EXPECT_EQ(test->elseBlock->successor(0), loop->postFooter);
    EXPECT_EQ(test->loopDepth, 1);
    // The flag: 0 in front of the loop, -1 where the return was.
    const int32_t flag = test->condition->operand(1).number;
    EXPECT_LT(flag, 0) << "a compiler temporary";
    int inits = 0;
    int sets = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->opcode() != OP_MOV || in->operand(0).number != flag ||
                in->operand(0).kind != REGTYPE_R)
                continue;
            if (b->loopDepth == 0)
                ++inits;
            else
                ++sets;
        }
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(sets, 1);
    // Every if and the loop test read the flag: the guard behind the inner
    // if, the one behind the outer if, the loop test, and the guard behind
    // the loop.
    int tests = 0;
    for (Block* b : blocksOfKind(program, BLOCK_IF_HEADER))
        if (static_cast<IfHeaderBlock*>(b)->condition->operand(1).number == flag) ++tests;
    EXPECT_EQ(tests, 4) << a.h.dump();
}

// An exit that ends its region needs no guarding if; the loops on the way
// get their break test all the same.
TEST(EarlyExits, ExitAtTheEndOfItsRegionsAddsOnlyLoopTests) {
    StructuralBuild a;
    a.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(a.build("vs\nmov ep0, c1\nloop i0\nadd ep0, v0, c2\nifc v0.x, c0.x\nop115\nendif\n"
                      "endloop\nend"),
              0)
        << a.h.abortReason;
    EXPECT_EQ(countKind(*a.h.program, BLOCK_IF_HEADER), 2) << "the loop's test only\n"
                                                           << a.h.dump();
    EXPECT_EQ(
        static_cast<LoopHeaderBlock*>(blocksOfKind(*a.h.program, BLOCK_LOOP_HEADER)[0])->breakCount,
        1);
    StructuralBuild b;
    ASSERT_EQ(b.build("vs\nmov ep0, c1\nloop i0\nadd ep0, v0, c2\nifc v0.x, c0.x\nbreak\nendif\n"
                      "endloop\nend"),
              0);
    expectSameOutputs(a.h, b.h, "exit at the end");
}

// Without pending exits nothing changes: no constant registers, no new
// temporaries, the same blocks.
TEST(EarlyExits, ProgramWithoutExitsIsNotChanged) {
    StructuralBuild a;
    ASSERT_EQ(a.translate("vs\nmov r0, c1\nifc v0.x, c0.x\nmov r0, c2\nendif\nloop i0\n"
                          "add r0, r0, c3\nendloop\nmov ep0, r0\nend"),
              0);
    const std::string before = a.h.dump();
    const int32_t temporaries = a.h.ctx.temporaryCounter;
    structurizeEarlyExits(*a.h.program);
    EXPECT_EQ(a.h.dump(), before);
    EXPECT_EQ(a.h.ctx.temporaryCounter, temporaries);
}

// The flag's test compares floats on targets with flag 0x10000000.
TEST(EarlyExits, FloatFlagTestOnTargetsThatAskForIt) {
    StructuralBuild a;
    a.h.target.targetFlags |= 0x10000000;
    a.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(a.build(EXIT_CASES[3].withExits), 0) << a.h.abortReason;
    EXPECT_EQ(a.problemsAfterExits, 0) << a.problems;
    EXPECT_GT(countOpcode(*a.h.program, OP_IF_CMP), 0);
    StructuralBuild b;
    b.h.target.targetFlags |= 0x10000000;
    ASSERT_EQ(b.build(EXIT_CASES[3].without), 0);
    expectSameOutputs(a.h, b.h, "float flag test");
}

// An exit out of an if chain ends at the footer of the if that carries the
// exit-target mark; without a marked if the compile fails.
TEST(EarlyExits, IfChainExitEndsAtTheMarkedIf) {
    // The break inside an if of an inlined subroutine is such an exit.
    const char* il =
        "vs\nmov r0, c1\nifc v0.x, c0.x\ncall 1\nendif\nmov ep0, r0\nend_main\nlabel 1\n"
        "add r0, r0, c2\nifc:2 v0.y, c0.y\nbreak\nendif\nmul r0, r0, c3\nret\nend";
    StructuralBuild unmarked;
    EXPECT_EQ(unmarked.build(il), COMPILE_ERROR_UNSUPPORTED_OPCODE);
    EXPECT_EQ(unmarked.h.abortReason,
              std::string("exit out of an if chain without a marked target if"));

    StructuralBuild a;
    ASSERT_EQ(a.translate(il), 0) << a.h.abortReason;
    ASSERT_EQ(countOpcode(*a.h.program, OP_EARLY_EXIT_B), 1);
    // Mark the call's if, then run the build's remaining structural work.
    auto* callIf = static_cast<IfHeaderBlock*>(blocksOfKind(*a.h.program, BLOCK_IF_HEADER)[0]);
    callIf->setLinkedBlock(callIf->footer);
    try {
        structurizeEarlyExits(*a.h.program);
    } catch (const IrAbort& abort) {
        FAIL() << abort.reason;
    }
    int problems = 0;
    const std::string text = verifierText(*a.h.program, &problems);
    EXPECT_EQ(problems, 0) << text << a.h.dump();
    EXPECT_EQ(countOpcode(*a.h.program, OP_EARLY_EXIT_B), 0);
    // The flag starts at 0 in the marked if's then-block.
    bool initInThen = false;
    for (IrInstruction* in = callIf->thenBlock->firstInstruction();
         in != callIf->thenBlock->endMarker(); in = IrInstruction::fromNode(in->next))
        if (in->opcode() == OP_MOV && in->operand(0).kind == REGTYPE_R && in->operand(0).number < 0)
            initInThen = true;
    EXPECT_TRUE(initInThen) << a.h.dump();
}

// The if-chain exit's result runs like the program that skips the rest of
// the subroutine by hand.
TEST(EarlyExits, IfChainExitRunsLikeItsMeaning) {
    const char* il =
        "vs\nmov r0, c1\nifc v0.x, c0.x\ncall 1\nendif\nmov ep0, r0\nend_main\nlabel 1\n"
        "add r0, r0, c2\nifc:2 v0.y, c0.y\nbreak\nendif\nmul r0, r0, c3\nret\nend";
    StructuralBuild a;
    // The mark is set between the translation and the structural passes.
    a.h.translatorOptions.runStructuralPasses = [](IrProgram& program) {
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
            if (!b->isIfHeader()) continue;
            auto* h = static_cast<IfHeaderBlock*>(b);
            h->setLinkedBlock(h->footer);
            break;
        }
        structurizeEarlyExits(program);
        inlineSubroutines(program);
    };
    a.h.wholeBuild = true;
    ASSERT_EQ(a.h.translateTokens(iltest::assembleIl(il)), 0) << a.h.abortReason;
    EXPECT_EQ(a.h.verify(), 0) << a.h.dump();
    StructuralBuild b;
    ASSERT_EQ(b.build("vs\nmov r0, c1\nifc v0.x, c0.x\nadd r0, r0, c2\nifc:2 v0.y, c0.y\nelse\n"
                      "mul r0, r0, c3\nendif\nendif\nmov ep0, r0\nend"),
              0);
    expectSameOutputs(a.h, b.h, "if-chain exit");
}

// A structure behind the exit that never falls through (both branches
// break) cannot be skipped by a flag test: the compile fails instead of
// leaving the exit's code running.
TEST(EarlyExits, StructureThatNeverFallsThroughFailsTheCompile) {
    StructuralBuild a;
    a.h.readerOptions.inlineSubroutines = false;
    EXPECT_EQ(a.build("vs\nmov ep0, c1\nloop i0\nifc v0.x, c0.x\nop115\nendif\nif r1\n"
                      "mov ep0, c2\nbreak\nelse\nbreak\nendif\nendloop\nend"),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    EXPECT_EQ(a.h.abortReason,
              std::string("early exit before a structure that never falls through"));
}

// canonicalizeBlocks on a program already in canonical form changes
// nothing but merging straight-line blocks, and a second run nothing.
TEST(EarlyExits, CanonicalFormIsStable) {
    StructuralBuild a;
    a.h.readerOptions.inlineSubroutines = false;
    ASSERT_EQ(a.build(EXIT_CASES[2].withExits), 0) << a.h.abortReason;
    const std::string once = a.h.dump();
    a.h.program->canonicalizeBlocks(a.h.program->entry, a.h.program->exit);
    EXPECT_EQ(a.h.dump(), once);
}

// ---------------------------------------------------------------------------
// The driver's programs

// Every register other than a temporary that an instruction reads or
// declares gets four values that differ by register and component.
void giveEveryInput(IrInterpreter& interpreter, const IrProgram& program, float scale) {
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind == REGTYPE_R || kind >= REGISTER_TYPE_NONE) return;
        uint32_t words[4];
        for (int c = 0; c < 4; ++c)
            words[c] = bits(scale * (0.25f + 0.5f * static_cast<float>(c) +
                                     0.0625f * static_cast<float>((number & 15) + kind % 7)));
        interpreter.setInput(kind, number, words);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->isDeclaration()) give(in->operand(0).kind, in->operand(0).number);
            for (int i = 1; i <= in->srcCount; ++i)
                give(in->operand(i).kind, in->operand(i).number);
        }
}

// The fixed-function programs have neither exits nor subroutines: the
// passes leave them as they were, well formed, computing the same outputs.
TEST(StructuralPasses, DriverProgramsBuildUnchanged) {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    ASSERT_FALSE(cases.empty());
    for (const iltest::FftProgramCase& c : cases) {
        StructuralBuild with;
        with.h.wholeBuild = true;
        with.h.translatorOptions.runStructuralPasses = [](IrProgram& program) {
            structurizeEarlyExits(program);
            inlineSubroutines(program);
        };
        ASSERT_EQ(with.h.translateTokens(c.tokens), 0) << c.name << ": " << with.h.abortReason;
        EXPECT_EQ(with.h.verify(), 0) << c.name;
        StructuralBuild without;
        without.h.wholeBuild = true;
        ASSERT_EQ(without.h.translateTokens(c.tokens), 0) << c.name;
        EXPECT_EQ(with.h.dump(), without.h.dump()) << c.name;
        for (float scale : {1.0f, 3.5f}) {
            IrInterpreter first(with.h.ctx);
            giveEveryInput(first, *with.h.program, scale);
            IrInterpreter second(without.h.ctx);
            giveEveryInput(second, *without.h.program, scale);
            const InterpreterResult a = first.run(*with.h.program);
            const InterpreterResult b = second.run(*without.h.program);
            ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
            std::string difference;
            EXPECT_TRUE(sameOutputs(a, b, &difference)) << c.name << ": " << difference;
        }
    }
}

}  // namespace
