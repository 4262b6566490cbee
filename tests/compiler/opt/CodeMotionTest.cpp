// Code motion of placement-restricted instructions (texture samples).
//
// Programs come from IL through the program build, the SSA passes and a
// dead-instruction recount, then get use lists and the if-header
// classification, as the pass group hands them to the motions. Every test
// runs the IR interpreter before and after the motion on a table of inputs
// with signed zeros, infinities, NaN and denormals (the interpreter's
// texture model samples by coordinates alone, so where a sample runs does
// not change what it returns), and the verifier after each pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/opt/CodeMotion.h"
#include "compiler/opt/ExportLowering.h"
#include "compiler/opt/IfFlattening.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "compiler/ir/CompileOptions.h"

namespace {

using namespace zel;
using structtest::bits;
using structtest::denormal;
using structtest::inf;
using structtest::nan;

// An IL program in linked SSA form with use lists and classified ifs.
class MotionBuild : public structtest::SsaBuild {
public:
    // With `hoistInvariants` false the SSA walk leaves loop invariants in
    // their loops (option 20 off).
    int prepare(const std::string& text, bool hoistInvariants = true) {
        const int code = hoistInvariants ? buildSsa(text) : buildWithoutInvariantHoisting(text);
        if (code != 0) return code;
        program().flags |= PROGRAM_USE_LISTS;
        recountUses(program(), h.ctx);
        classifyIfHeaders(program(), h.ctx);
        return 0;
    }
    int buildWithoutInvariantHoisting(const std::string& text) {
        const int code = build(text);
        if (code != 0) return code;
        h.enabledOptions = structtest::DRIVER_WALK_OPTIONS;
        h.enabledOptions.erase(std::remove(h.enabledOptions.begin(), h.enabledOptions.end(),
                                           OPTION_HOIST_LOOP_INVARIANTS),
                               h.enabledOptions.end());
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        try {
            runSsaPasses(program(), h.ctx);
            removeDeadInstructions(program(), h.ctx, false);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    // The n-th if header of the block list.
    IfHeaderBlock* header(int n = 0) {
        for (Block* b = program().firstBlock(); b != nullptr; b = program().nextBlock(b))
            if (b->isIfHeader() && n-- == 0) return static_cast<IfHeaderBlock*>(b);
        return nullptr;
    }
    // The n-th sample of the block list.
    IrInstruction* sample(int n = 0) {
        const std::vector<IrInstruction*> all =
            valuetest::instructionsWithOpcode(program(), OP_SAMPLE_102);
        return n < static_cast<int>(all.size()) ? all[static_cast<size_t>(n)] : nullptr;
    }
    std::vector<Block*> blocksOfKind(BlockKind kind) {
        std::vector<Block*> found;
        for (Block* b = program().firstBlock(); b != nullptr; b = program().nextBlock(b))
            if (b->kind() == kind) found.push_back(b);
        return found;
    }
};

using structtest::expectSameRuns;
using structtest::runRows;

enum class Motion { HOIST, SINK, BOTH };

// Runs the motion, checks the verifier and the outputs on every row, and
// answers the program's dump after it.
std::string moveAndCompare(MotionBuild& b, Motion motion) {
    const std::vector<InterpreterResult> before = runRows(b.h);
    const std::string original = b.h.dump();
    if (motion != Motion::SINK) {
        hoistRestrictedFetches(b.program(), b.h.ctx);
        EXPECT_EQ(b.problems(), "") << original << "became\n" << b.h.dump();
    }
    if (motion != Motion::HOIST) {
        sinkRestrictedFetches(b.program(), b.h.ctx);
        EXPECT_EQ(b.problems(), "") << original << "became\n" << b.h.dump();
    }
    const std::string moved = b.h.dump();
    expectSameRuns(before, runRows(b.h), original + "became\n" + moved);
    return original + "became\n" + moved;
}

bool contains(const IrPtrVector* values, const IrInstruction* instruction) {
    return values != nullptr && values->contains(instruction);
}

// The source of `instruction` defined by an instruction of `opcode`.
IrInstruction* sourceOfOpcode(const IrInstruction& instruction, uint32_t opcode) {
    for (int i = 1; i <= instruction.srcCount; ++i) {
        IrInstruction* d = instruction.operand(i).definition;
        if (d != nullptr && d->opcode() == opcode) return d;
    }
    return nullptr;
}

// The MIRROR block that ends the straight run of `branch`, or null.
MirrorBlock* mirrorEnding(Block* branch) {
    bool sawBreak = false;
    Block* end = straightRunEnd(branch, &sawBreak);
    return end != nullptr && end->isMirror() ? static_cast<MirrorBlock*>(end) : nullptr;
}

// Sinking ---------------------------------------------------------------------

const char* const THEN_READER =
    "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
    "ifc:2 in0.x, c0.x\nadd r0, r1, c2\nendif\nmov ec0, r0\nend";

// The sample moves to the top of the then-block; an ANY block holding its
// address computation takes the then-block's place, and a MIRROR block
// naming it ends the else side. Dominators and loop depths follow.
TEST(SinkRestrictedFetches, TheOnlyReaderInAThenBranchTakesTheSampleThere) {
    MotionBuild b;
    ASSERT_EQ(b.prepare(THEN_READER), 0) << b.h.abortReason;
    IfHeaderBlock* header = b.header();
    ASSERT_NE(header, nullptr);
    Block* thenBlock = header->thenBlock;
    Block* elseBlock = header->elseBlock;
    IrInstruction* sample = b.sample();
    ASSERT_NE(sample, nullptr);
    IrInstruction* address = sample->operand(1).definition;
    ASSERT_NE(address, nullptr);
    ASSERT_EQ(address->opcode(), static_cast<uint32_t>(OP_ADD_V)) << b.h.dump();
    const std::string text = moveAndCompare(b, Motion::SINK);

    EXPECT_EQ(sample->owner, thenBlock) << text;
    EXPECT_EQ(thenBlock->firstInstruction(), sample) << text;
    ASSERT_TRUE(header->thenBlock->isAny()) << text;
    auto* any = static_cast<AnyBlock*>(header->thenBlock);
    EXPECT_EQ(header->successor(0), any);
    ASSERT_EQ(any->successorCount(), 1u);
    EXPECT_EQ(any->successor(0), thenBlock);
    EXPECT_EQ(any->immediateDominator, header);
    EXPECT_EQ(thenBlock->immediateDominator, any);
    EXPECT_EQ(any->loopDepth, 0);
    EXPECT_EQ(b.program().nextBlock(any), thenBlock);
    // The address computation went into the ANY block; what it reads comes
    // in, and it is read by the sample's block.
    EXPECT_EQ(address->owner, any) << text;
    EXPECT_TRUE(contains(any->localValues, address));
    EXPECT_FALSE(contains(any->incomingValues, address));
    for (int i = 1; i <= address->srcCount; ++i) {
        IrInstruction* d = address->operand(i).definition;
        if (d != nullptr && d->hasRegisterResult()) {
            EXPECT_TRUE(contains(any->incomingValues, d)) << "source " << i << "\n" << text;
        }
    }
    // The else side ends in a MIRROR block naming the ANY block, on the edge
    // to the footer; the footer keeps its predecessor order.
    MirrorBlock* mirror = mirrorEnding(elseBlock);
    ASSERT_NE(mirror, nullptr) << text;
    EXPECT_EQ(mirror->any, any);
    ASSERT_EQ(mirror->successorCount(), 1u);
    EXPECT_EQ(mirror->successor(0), header->footer);
    EXPECT_EQ(header->footer->predecessor(1), mirror);
    EXPECT_EQ(mirror->immediateDominator, elseBlock);
    EXPECT_EQ(b.blocksOfKind(BLOCK_ANY).size(), 1u);
    EXPECT_EQ(b.blocksOfKind(BLOCK_MIRROR).size(), 1u);
    EXPECT_EQ(b.program().exit->immediateDominator->dominates(b.program().exit), true);
}

// An if whose else edge leads straight to the footer (no else-block): the
// MIRROR block goes on that edge and becomes the else-block, and the footer
// keeps its predecessor order (its phis read by it).
TEST(SinkRestrictedFetches, AnIfWithoutElseBlockGetsTheMirrorOnItsEdge) {
    MotionBuild b;
    ASSERT_EQ(b.prepare(THEN_READER), 0) << b.h.abortReason;
    IfHeaderBlock* header = b.header();
    Block* footer = header->footer;
    Block* emptyElse = header->elseBlock;
    ASSERT_EQ(emptyElse->firstInstruction(), emptyElse->endMarker()) << b.h.dump();
    header->dominatorChildren()->removeAll(emptyElse);
    emptyElse->removeBetween(header, footer);
    header->elseBlock = nullptr;
    ASSERT_EQ(header->successor(1), footer);
    ASSERT_EQ(footer->predecessor(1), header);
    ASSERT_EQ(b.problems(), "") << b.h.dump();
    IrInstruction* sample = b.sample();
    const std::string text = moveAndCompare(b, Motion::SINK);
    ASSERT_TRUE(header->thenBlock->isAny()) << text;
    ASSERT_NE(header->elseBlock, nullptr) << text;
    ASSERT_TRUE(header->elseBlock->isMirror()) << text;
    auto* mirror = static_cast<MirrorBlock*>(header->elseBlock);
    EXPECT_EQ(mirror->any, header->thenBlock);
    EXPECT_EQ(header->successor(1), mirror);
    EXPECT_EQ(footer->predecessor(1), mirror);
    EXPECT_EQ(mirror->successor(0), footer);
    EXPECT_EQ(mirror->immediateDominator, header);
    EXPECT_EQ(sample->owner, header->thenBlock->successor(0)) << text;
}

// Nested ifs: the other side of every enclosing if ends in a MIRROR block
// naming the one ANY block, in either branch the reader sits.
TEST(SinkRestrictedFetches, EveryEnclosingIfGetsAMirrorOnItsOtherSide) {
    struct Case {
        const char* name;
        const char* il;
        bool innerThen;  // the reader is in the inner if's then-branch
        bool outerThen;  // the inner if is in the outer if's then-branch
    };
    const Case cases[] = {
        {"then inside then",
         "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nmul r2, r2, c3\nsample:3 r1, r2\n"
         "mov r0, in1\nifc:2 in0.x, c0.x\nifc:2 in0.y, c0.y\nadd r0, r1, c2\nelse\n"
         "mov r0, c2\nendif\nelse\nmul r0, in1, c1\nendif\nmov ec0, r0\nend",
         true, true},
        {"else inside else",
         "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
         "ifc:2 in0.x, c0.x\nmul r0, in1, c1\nelse\nifc:2 in0.y, c0.y\nmov r0, c2\nelse\n"
         "add r0, r1, c2\nendif\nendif\nmov ec0, r0\nend",
         false, false},
        {"then inside else, three deep",
         "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
         "ifc:2 in0.z, c0.z\nifc:2 in0.x, c0.x\nmul r0, in1, c1\nelse\nifc:2 in0.y, c0.y\n"
         "add r0, r1, c2\nendif\nendif\nendif\nmov ec0, r0\nend",
         true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MotionBuild b;
        ASSERT_EQ(b.prepare(k.il), 0) << b.h.abortReason;
        IrInstruction* sample = b.sample();
        ASSERT_NE(sample, nullptr);
        // The innermost if holding the reader, and the ifs around it.
        std::vector<std::pair<IfHeaderBlock*, bool>> ifs;
        Block* reader = nullptr;
        for (uint32_t u = 0; u < sample->uses->size(); ++u)
            reader = sample->uses->get<IrInstruction>(u)->owner;
        ASSERT_NE(reader, nullptr);
        bool fromThen = false;
        for (IfHeaderBlock* h = findEnclosingIf(reader, &fromThen); h != nullptr;
             h = findEnclosingIf(h->predecessor(0), &fromThen))
            ifs.emplace_back(h, fromThen);
        ASSERT_GE(ifs.size(), 2u);
        EXPECT_EQ(ifs[0].second, k.innerThen);
        EXPECT_EQ(ifs[1].second, k.outerThen);
        std::vector<Block*> otherSides;
        for (const auto& [h, then] : ifs) otherSides.push_back(then ? h->elseBlock : h->thenBlock);

        const std::string text = moveAndCompare(b, Motion::SINK);
        EXPECT_EQ(sample->owner, reader) << text;
        Block* branch = k.innerThen ? ifs[0].first->thenBlock : ifs[0].first->elseBlock;
        ASSERT_TRUE(branch->isAny()) << text;
        for (size_t i = 0; i < ifs.size(); ++i) {
            MirrorBlock* mirror = mirrorEnding(otherSides[i]);
            ASSERT_NE(mirror, nullptr) << "if " << i << "\n" << text;
            EXPECT_EQ(mirror->any, branch);
            EXPECT_EQ(mirror->successor(0), ifs[i].first->footer);
        }
        EXPECT_EQ(b.blocksOfKind(BLOCK_ANY).size(), 1u) << text;
        EXPECT_EQ(b.blocksOfKind(BLOCK_MIRROR).size(), ifs.size()) << text;
    }
}

// Readers in both branches of an if: their common dominator is the header,
// whose predecessor runs always for an outer if (nothing moves) and only
// under the outer if for an inner one (the sample moves in front of the
// inner if, behind an ANY block of the outer branch).
TEST(SinkRestrictedFetches, ReadersInBothBranchesMoveOnlyUnderAnotherIf) {
    {
        MotionBuild b;
        ASSERT_EQ(b.prepare("ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\n"
                            "ifc:2 in0.x, c0.x\nadd r0, r1, c2\nelse\nmul r0, r1, in1\nendif\n"
                            "mov ec0, r0\nend"),
                  0)
            << b.h.abortReason;
        IrInstruction* sample = b.sample();
        Block* home = sample->owner;
        EXPECT_EQ(latestPlacementBlock(*sample, b.program()), nullptr);
        const std::string text = moveAndCompare(b, Motion::SINK);
        EXPECT_EQ(sample->owner, home) << text;
        EXPECT_TRUE(b.blocksOfKind(BLOCK_ANY).empty()) << text;
        EXPECT_TRUE(b.blocksOfKind(BLOCK_MIRROR).empty()) << text;
    }
    {
        MotionBuild b;
        ASSERT_EQ(b.prepare("ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\n"
                            "mov r0, in1\nifc:2 in0.x, c0.x\nmov r3, c3\nifc:2 in0.y, c0.y\n"
                            "add r0, r1, r3\nelse\nmul r0, r1, c2\nendif\nendif\nmov ec0, r0\nend"),
                  0)
            << b.h.abortReason;
        IfHeaderBlock* outer = b.header(0);
        IfHeaderBlock* inner = b.header(1);
        Block* front = inner->predecessor(0);
        IrInstruction* sample = b.sample();
        EXPECT_EQ(latestPlacementBlock(*sample, b.program()), front);
        const std::string text = moveAndCompare(b, Motion::SINK);
        EXPECT_EQ(sample->owner, front) << text;
        ASSERT_TRUE(outer->thenBlock->isAny()) << text;
        EXPECT_FALSE(inner->thenBlock->isAny()) << text;
        MirrorBlock* mirror = mirrorEnding(outer->elseBlock);
        ASSERT_NE(mirror, nullptr) << text;
        EXPECT_EQ(mirror->any, outer->thenBlock);
        EXPECT_EQ(b.blocksOfKind(BLOCK_MIRROR).size(), 1u) << text;
    }
}

// The if that would receive the sample tests a fetch of interpolated input
// (classification flag 0x800): nothing moves, no block is made.
TEST(SinkRestrictedFetches, AFetchConditionKeepsTheSampleWhereItIs) {
    struct Case {
        const char* name;
        const char* il;
        int flagged;  // the header given the flag (-1: the classification sets it)
    };
    const Case cases[] = {
        {"classified",
         "ps\ndcl_resource:3|0x0A000000\ndcl_resource:4|0x0A000000\nsample:4 r5, in0\n"
         "add r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\nifc:2 r5.x, c0.x\nadd r0, r1, c2\n"
         "endif\nmov ec0, r0\nend",
         -1},
        {"set on the receiving if", THEN_READER, 0},
        {"set on the inner if of two",
         "ps\ndcl_resource:3|0x0A000000\nadd r2, in0, c1\nsample:3 r1, r2\nmov r0, in1\n"
         "ifc:2 in0.x, c0.x\nifc:2 in0.y, c0.y\nadd r0, r1, c2\nendif\nendif\nmov ec0, r0\nend",
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MotionBuild b;
        ASSERT_EQ(b.prepare(k.il), 0) << b.h.abortReason;
        if (k.flagged >= 0) b.header(k.flagged)->flags |= BLOCK_FLAG_FETCH_CONDITION;
        ASSERT_NE(b.header(k.flagged < 0 ? 0 : k.flagged)->flags & BLOCK_FLAG_FETCH_CONDITION, 0u)
            << b.h.dump();
        IrInstruction* sample = b.sample(k.flagged < 0 ? 1 : 0);
        ASSERT_NE(sample, nullptr);
        Block* home = sample->owner;
        ASSERT_NE(latestPlacementBlock(*sample, b.program()), nullptr) << b.h.dump();
        const std::string original = b.h.dump();
        sinkRestrictedFetches(b.program(), b.h.ctx);
        EXPECT_EQ(sample->owner, home);
        EXPECT_EQ(b.h.dump(), original);
        EXPECT_EQ(b.problems(), "");
    }
}

// Two samples read in one branch share its ANY block; an address that is
// read after the if as well stays where it is and comes into the ANY block.
TEST(SinkRestrictedFetches, SamplesShareTheAnyBlockAndSharedAddressesStay) {
    MotionBuild b;
    ASSERT_EQ(b.prepare("ps\ndcl_resource:3|0x0A000000\ndcl_resource:4|0x0A000000\n"
                        "add r2, in0, c1\nsample:3 r1, r2\nmul r4, in1, c2\nsample:4 r5, r4\n"
                        "mov r0, in1\nifc:2 in0.x, c0.x\nadd r0, r1, r5\nendif\n"
                        "add ec0, r0, r2\nend"),
              0)
        << b.h.abortReason;
    IfHeaderBlock* header = b.header();
    IrInstruction* first = b.sample(0);
    IrInstruction* second = b.sample(1);
    IrInstruction* shared = first->operand(1).definition;
    IrInstruction* own = second->operand(1).definition;
    Block* home = shared->owner;
    const std::string text = moveAndCompare(b, Motion::SINK);
    ASSERT_TRUE(header->thenBlock->isAny()) << text;
    auto* any = static_cast<AnyBlock*>(header->thenBlock);
    EXPECT_EQ(first->owner, any->successor(0)) << text;
    EXPECT_EQ(second->owner, any->successor(0)) << text;
    EXPECT_EQ(shared->owner, home) << text;
    EXPECT_TRUE(contains(any->incomingValues, shared)) << text;
    EXPECT_EQ(own->owner, any) << text;
    EXPECT_TRUE(contains(any->localValues, own)) << text;
    EXPECT_EQ(b.blocksOfKind(BLOCK_ANY).size(), 1u) << text;
    EXPECT_EQ(b.blocksOfKind(BLOCK_MIRROR).size(), 1u) << text;
}

// Where the readers are decides the placement: a phi reads in the
// predecessor its source comes through, an if condition in front of its
// header; a reader in an always-executed block, or in a loop, keeps the
// sample where it is.
TEST(LatestPlacementBlock, FollowsTheReadersBlocks) {
    struct Case {
        const char* name;
        const char* il;
        bool placed;
    };
    const Case cases[] = {
        {"a phi source from the then side",
         "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in1\nifc:2 in0.x, c0.x\n"
         "mov r0, r1\nendif\nmov ec0, r0\nend",
         true},
        {"an inner if's condition",
         "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in1\nifc:2 in0.x, c0.x\n"
         "ifc:2 r1.x, c0.y\nmov r0, c2\nendif\nendif\nmov ec0, r0\nend",
         true},
        {"an outer if's condition",
         "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in1\nifc:2 r1.x, c0.x\n"
         "mov r0, c2\nendif\nmov ec0, r0\nend",
         false},
        {"a reader after the if",
         "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in1\nifc:2 in0.x, c0.x\n"
         "add r0, r1, c2\nendif\nadd ec0, r0, r1\nend",
         false},
        {"a reader in a loop inside the if",
         "ps\ndcl_resource:3|0x0A000000\ndef i0, 2, 0, 1, 0\nsample:3 r1, in0\nmov r0, in1\n"
         "ifc:2 in0.x, c0.x\nloop i0\nadd r0, r0, r1\nendloop\nendif\nmov ec0, r0\nend",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MotionBuild b;
        ASSERT_EQ(b.prepare(k.il), 0) << b.h.abortReason;
        IrInstruction* sample = b.sample();
        ASSERT_NE(sample, nullptr);
        Block* home = sample->owner;
        Block* place = latestPlacementBlock(*sample, b.program());
        EXPECT_EQ(place != nullptr, k.placed) << b.h.dump();
        if (place != nullptr) {
            EXPECT_TRUE(isInsideConditional(place, b.program().entry));
        }
        const std::string text = moveAndCompare(b, Motion::SINK);
        EXPECT_EQ(sample->owner, k.placed ? place : home) << text;
        EXPECT_EQ(b.blocksOfKind(BLOCK_ANY).size(), k.placed ? 1u : 0u) << text;
    }
}

// A block runs under an if when the walk up its dominators meets an if
// header before ENTRY; a closed if on the way is stepped over, and a loop
// ends the walk.
TEST(IsInsideConditional, StepsOverClosedIfsAndStopsAtLoops) {
    MotionBuild b;
    ASSERT_EQ(b.prepare("ps\ndef i0, 2, 0, 1, 0\nmov r0, in1\nifc:2 in0.x, c0.x\nmov r0, c1\n"
                        "endif\nifc:2 in0.y, c0.y\nadd r0, r0, c2\nifc:2 in0.z, c0.z\n"
                        "loop i0\nadd r0, r0, c3\nendloop\nendif\nendif\nmov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    IrProgram& program = b.program();
    IfHeaderBlock* first = b.header(0);
    IfHeaderBlock* second = b.header(1);
    IfHeaderBlock* third = b.header(2);
    EXPECT_TRUE(isInsideConditional(first->thenBlock, program.entry));
    EXPECT_TRUE(isInsideConditional(first->elseBlock, program.entry));
    EXPECT_FALSE(isInsideConditional(first->footer->successor(0), program.entry));
    EXPECT_FALSE(isInsideConditional(second->predecessor(0), program.entry));
    EXPECT_TRUE(isInsideConditional(second->thenBlock, program.entry));
    EXPECT_TRUE(isInsideConditional(third->predecessor(0), program.entry));
    EXPECT_FALSE(isInsideConditional(second->footer->successor(0), program.entry));
    EXPECT_FALSE(isInsideConditional(program.exit, program.entry));
    int loopBlocks = 0;
    for (Block* blk = program.firstBlock(); blk != nullptr; blk = program.nextBlock(blk))
        if (blk->loopDepth != 0) {
            ++loopBlocks;
            EXPECT_FALSE(isInsideConditional(blk, program.entry)) << blk->name();
        }
    EXPECT_GT(loopBlocks, 0) << b.h.dump();
}

// Hoisting ---------------------------------------------------------------------

// A sample in an if moves, with the instructions of its block it reads, to
// the end of the block behind ENTRY; the sinking then brings it back to the
// top of its branch and puts its address computation in an ANY block.
TEST(HoistRestrictedFetches, ASampleInAnIfRisesWithItsAddress) {
    const char* const il =
        "ps\ndcl_resource:3|0x0A000000\nmov r0, in1\nifc:2 in0.x, c0.x\nmul r3, in0, c3\n"
        "add r2, r3, c1\nsample:3 r1, r2\nadd r0, r1, c2\nendif\nmov ec0, r0\nend";
    {
        MotionBuild b;
        ASSERT_EQ(b.prepare(il), 0) << b.h.abortReason;
        IrInstruction* sample = b.sample();
        IrInstruction* add = sample->operand(1).definition;
        IrInstruction* mul = sourceOfOpcode(*add, OP_MUL_V);
        ASSERT_NE(mul, nullptr) << b.h.dump();
        Block* home = sample->owner;
        Block* target = b.program().entry->successor(0);
        const std::string text = moveAndCompare(b, Motion::HOIST);
        EXPECT_EQ(sample->owner, target) << text;
        EXPECT_EQ(add->owner, target);
        EXPECT_EQ(mul->owner, target);
        EXPECT_TRUE(mul->dominates(*add));
        EXPECT_TRUE(add->dominates(*sample));
        EXPECT_EQ(IrInstruction::fromNode(sample->next), target->endMarker()) << text;
        // The reader stays.
        EXPECT_EQ(sample->uses->get<IrInstruction>(0)->owner, home);
    }
    {
        MotionBuild b;
        ASSERT_EQ(b.prepare(il), 0) << b.h.abortReason;
        IfHeaderBlock* header = b.header();
        Block* home = header->thenBlock;
        IrInstruction* sample = b.sample();
        IrInstruction* add = sample->operand(1).definition;
        IrInstruction* mul = sourceOfOpcode(*add, OP_MUL_V);
        ASSERT_NE(mul, nullptr) << b.h.dump();
        const std::string text = moveAndCompare(b, Motion::BOTH);
        EXPECT_EQ(sample->owner, home) << text;
        ASSERT_TRUE(header->thenBlock->isAny()) << text;
        EXPECT_EQ(add->owner, header->thenBlock) << text;
        EXPECT_EQ(mul->owner, header->thenBlock) << text;
        EXPECT_TRUE(mul->dominates(*add));
        EXPECT_NE(mirrorEnding(header->elseBlock), nullptr) << text;
    }
}

// A dependency defined in another conditional block than the sample's own
// stops the attempt: nothing moves, and what was already collected (the
// multiply the first source of the address reads, examined before the
// third source) gets the stamp in front of the pass's back.
TEST(HoistRestrictedFetches, ADependencyInAnotherConditionalBlockStopsIt) {
    MotionBuild b;
    ASSERT_EQ(b.prepare("ps\ndcl_resource:3|0x0A000000\nmov r0, in1\nmov r4, in1\n"
                        "ifc:2 in0.x, c0.x\nmul r4, in0, c1\nendif\nifc:2 in0.y, c0.y\n"
                        "mul r3, in0, c3\nmad r2, r3, c1, r4\nsample:3 r1, r2\nadd r0, r1, c2\n"
                        "endif\nmov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    IrInstruction* sample = b.sample();
    IrInstruction* mad = sample->operand(1).definition;
    ASSERT_EQ(mad->srcCount, 3) << b.h.dump();
    IrInstruction* mul = sourceOfOpcode(*mad, OP_MUL_V);
    ASSERT_NE(mul, nullptr) << b.h.dump();
    ASSERT_EQ(mul->owner, sample->owner) << b.h.dump();
    IrInstruction* other = mad->operand(3).definition;
    ASSERT_TRUE(other->isPhi()) << b.h.dump();
    const std::string original = b.h.dump();
    const int32_t stamp = b.program().passStamp;
    mul->stampWord = 12345;
    mad->stampWord = 12345;
    sample->stampWord = 12345;
    hoistRestrictedFetches(b.program(), b.h.ctx);
    EXPECT_EQ(b.problems(), "");
    EXPECT_EQ(b.h.dump(), original);
    ASSERT_EQ(b.program().passStamp, stamp + 1);
    EXPECT_EQ(mul->stampWord, static_cast<uint32_t>(stamp)) << original;
    EXPECT_EQ(mad->stampWord, 12345u);
    EXPECT_EQ(sample->stampWord, 12345u);
}

// Inside a loop, a sample read by a phi stays (the keep rule) while the
// instructions it reads rise; a sample read otherwise rises whole.
TEST(HoistRestrictedFetches, InALoopASampleReadByAPhiStays) {
    struct Case {
        const char* name;
        const char* il;
        bool sampleRises;
    };
    const Case cases[] = {
        {"read by a phi",
         "ps\ndcl_resource:3|0x0A000000\ndef i0, 2, 0, 1, 0\nmov r1, in1\nloop i0\n"
         "ifc:2 r1.x, c0.x\nadd r2, in0, c1\nsample:3 r1, r2\nendif\nendloop\n"
         "mov ec0, r1\nend",
         false},
        {"read by an add",
         "ps\ndcl_resource:3|0x0A000000\ndef i0, 2, 0, 1, 0\nmov r0, in1\nloop i0\n"
         "ifc:2 r0.x, c0.x\nadd r2, in0, c1\nsample:3 r1, r2\nadd r0, r0, r1\nendif\nendloop\n"
         "mov ec0, r0\nend",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MotionBuild b;
        ASSERT_EQ(b.prepare(k.il, false), 0) << b.h.abortReason;
        IrInstruction* sample = b.sample();
        ASSERT_NE(sample, nullptr);
        Block* home = sample->owner;
        ASSERT_NE(home->loopDepth, 0) << b.h.dump();
        IrInstruction* address = sample->operand(1).definition;
        ASSERT_EQ(address->owner, home) << b.h.dump();
        Block* target = b.program().entry->successor(0);
        const std::string text = moveAndCompare(b, Motion::HOIST);
        EXPECT_EQ(address->owner, target) << text;
        EXPECT_EQ(sample->owner, k.sampleRises ? target : home) << text;
    }
}

}  // namespace
