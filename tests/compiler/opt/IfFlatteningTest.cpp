// If-header classification and diamond flattening.
//
// Programs come from IL through the program build, the SSA passes and a
// dead-instruction recount, as the pass pipeline hands them to the pass
// group. Classification: what the condition reads (a fetch, an
// interpolated input, both) and whether a branch fetches decide the flag.
// Flattening: if/else diamonds whose branches only move values become
// selects in the block in front of the if; the IR interpreter runs the
// program before and after (the emptied diamond taken out) on a table of
// inputs with signed zeros, infinities, NaN and denormals, and the
// verifier passes after each step; diamonds that do not qualify stay
// exactly as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/IfFlattening.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;
using structtest::bits;
using structtest::denormal;
using structtest::inf;
using structtest::nan;

// An IL program in linked SSA form with exact use counts.
class IfBuild : public structtest::SsaBuild {
public:
    // The n-th if header of the block list.
    IfHeaderBlock* header(int n = 0) {
        for (Block* b = program().firstBlock(); b != nullptr; b = program().nextBlock(b))
            if (b->isIfHeader() && n-- == 0) return static_cast<IfHeaderBlock*>(b);
        return nullptr;
    }
};

using structtest::expectSameRuns;
using structtest::runRows;

int liveCount(const Block* block) {
    int n = 0;
    for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();
         in = IrInstruction::fromNode(in->next))
        n += in->isLive() ? 1 : 0;
    return n;
}

IrInstruction* firstWithOpcode(const IrProgram& program, uint32_t opcode) {
    const std::vector<IrInstruction*> all = valuetest::instructionsWithOpcode(program, opcode);
    return all.empty() ? nullptr : all[0];
}

// Flattens the first if and checks the result: the verifier passes, the
// diamond is empty, and with the emptied diamond taken out the program
// gives the same outputs as before on every row.
void flattenAndCompare(IfBuild& b, const std::string& name) {
    SCOPED_TRACE(name);
    IfHeaderBlock* header = b.header();
    ASSERT_NE(header, nullptr);
    const std::vector<InterpreterResult> before = runRows(b.h);
    const std::string original = b.h.dump();
    const int count = b.program().transformCounters[COUNT_DIAMOND_FLATTENED];
    ASSERT_TRUE(flattenToSelects(*header, b.program(), b.h.ctx)) << original;
    EXPECT_EQ(b.program().transformCounters[COUNT_DIAMOND_FLATTENED], count + 1);
    const std::string flattened = b.h.dump();
    ASSERT_EQ(b.problems(), "") << original << "became\n" << flattened;
    EXPECT_EQ(liveCount(header->thenBlock), 0) << flattened;
    EXPECT_EQ(liveCount(header->elseBlock), 0) << flattened;
    EXPECT_EQ(liveCount(header->footer), 0) << flattened;
    removeRegion(b.program(), header, header->footer);
    ASSERT_EQ(b.problems(), "") << b.h.dump();
    expectSameRuns(before, runRows(b.h), original + "became\n" + flattened);
}

// Classification ------------------------------------------------------------

const char* const INPUT_CONDITION =
    "ps\nmov r0, in0\nifc:2 in0.x, c0.x\nmov r0, c1\nelse\nmov r0, c2\nendif\nmov ec0, r0\nend";
const char* const FETCH_CONDITION =
    "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, c3\nmov r0, in0\nifc:2 r1.x, c0.x\n"
    "mov r0, c1\nelse\nmov r0, c2\nendif\nmov ec0, r0\nend";
const char* const FETCH_OF_INPUT_CONDITION =
    "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in0\nifc:2 r1.x, c0.x\n"
    "mov r0, c1\nelse\nmov r0, c2\nendif\nmov ec0, r0\nend";
const char* const FETCH_AND_INPUT_CONDITION =
    "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, c3\nadd r1, r1, in1\nmov r0, in0\n"
    "ifc:2 r1.x, c0.x\nmov r0, c1\nelse\nmov r0, c2\nendif\nmov ec0, r0\nend";
const char* const FETCH_IN_BRANCH =
    "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in0\nifc:2 r1.x, c0.x\n"
    "sample:3 r0, c2\nelse\nmov r0, c2\nendif\nmov ec0, r0\nend";
// An if on a boolean constant: a jump, no condition of this pixel's values.
const char* const S_KIND_IF =
    "ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in0\nif b1\nmov r0, c1\n"
    "endif\nmov ec0, r0\nend";

TEST(IfClassification, TheFlagFollowsWhatTheConditionReads) {
    struct Case {
        const char* name;
        const char* il;
        uint32_t flags;
    };
    const Case cases[] = {
        {"interpolated input only", INPUT_CONDITION, BLOCK_FLAG_KEEP_BRANCHES},
        {"fetch only", FETCH_CONDITION, BLOCK_FLAG_KEEP_BRANCHES},
        {"fetch of an input", FETCH_OF_INPUT_CONDITION, BLOCK_FLAG_FETCH_CONDITION},
        {"fetch and input through an add", FETCH_AND_INPUT_CONDITION, BLOCK_FLAG_FETCH_CONDITION},
        {"fetch in a branch", FETCH_IN_BRANCH, BLOCK_FLAG_KEEP_BRANCHES},
        {"IF_HEADER_S", S_KIND_IF, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IfBuild b;
        ASSERT_EQ(b.buildSsa(k.il), 0) << b.h.abortReason;
        IfHeaderBlock* header = b.header();
        ASSERT_NE(header, nullptr);
        header->flags &= ~(BLOCK_FLAG_KEEP_BRANCHES | BLOCK_FLAG_FETCH_CONDITION);
        classifyIfHeaders(b.program(), b.h.ctx);
        EXPECT_EQ(header->flags & (BLOCK_FLAG_KEEP_BRANCHES | BLOCK_FLAG_FETCH_CONDITION), k.flags)
            << b.h.dump();
        EXPECT_EQ(b.problems(), "");
    }
}

// A definition behind two conditions counts for both: what the first
// condition's walk found behind the fetch is found again for the second.
TEST(IfClassification, ADefinitionBehindTwoConditionsCountsForBoth) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa("ps\ndcl_resource:3|0x0A000000\nsample:3 r1, in0\nmov r0, in0\n"
                         "ifc:2 r1.x, c0.x\nmov r0, c1\nelse\nmov r0, c2\nendif\n"
                         "ifc:3 r1.y, c1.y\nmov r0, c2\nelse\nmov r0, c3\nendif\nmov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    ASSERT_NE(b.header(1), nullptr);
    classifyIfHeaders(b.program(), b.h.ctx);
    EXPECT_NE(b.header(0)->flags & BLOCK_FLAG_FETCH_CONDITION, 0u) << b.h.dump();
    EXPECT_NE(b.header(1)->flags & BLOCK_FLAG_FETCH_CONDITION, 0u) << b.h.dump();
    EXPECT_EQ(b.problems(), "");
}

// Conditions on a value carried round a loop: the definitions behind them
// lead back to themselves through the loop's phi. Behind the condition in
// the loop, the sum reads the fetch and the phi the input; the condition
// after the loop reads the loop value through a product, and finds both
// the same way.
TEST(IfClassification, ConditionsOnALoopValueFollowTheLoop) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa("ps\ndcl_resource:3|0x0A000000\nsample:3 r1, c3\nmov r0, in0\n"
                         "mov r2, c1\nloop i0\nadd r0, r0, r1\nifc:2 r0.x, c0.x\n"
                         "mov r2, c1\nelse\nmov r2, c2\nendif\nendloop\n"
                         "mul r3, r0, c2\nifc:3 r3.y, c1.y\nmov r2, c3\nendif\n"
                         "add ec0, r0, r2\nend"),
              0)
        << b.h.abortReason;
    ASSERT_NE(b.header(1), nullptr) << b.h.dump();
    classifyIfHeaders(b.program(), b.h.ctx);
    EXPECT_EQ(b.header(0)->flags & (BLOCK_FLAG_KEEP_BRANCHES | BLOCK_FLAG_FETCH_CONDITION),
              BLOCK_FLAG_FETCH_CONDITION)
        << b.h.dump();
    EXPECT_EQ(b.header(1)->flags & (BLOCK_FLAG_KEEP_BRANCHES | BLOCK_FLAG_FETCH_CONDITION),
              BLOCK_FLAG_FETCH_CONDITION)
        << b.h.dump();
    EXPECT_EQ(b.problems(), "");
}

// A condition depending on a fetch but on no interpolated input keeps its
// if (option 25 classifies before flattening); without the classification
// the same diamond flattens.
TEST(IfClassification, AFetchOnlyConditionIsNeverFlattenedOnceClassified) {
    IfBuild classified;
    ASSERT_EQ(classified.buildSsa(FETCH_CONDITION), 0) << classified.h.abortReason;
    const std::string original = classified.h.dump();
    classifyIfHeaders(classified.program(), classified.h.ctx);
    EXPECT_FALSE(flattenDiamonds(classified.program(), classified.h.ctx));
    EXPECT_EQ(classified.h.dump(), original);

    IfBuild plain;
    ASSERT_EQ(plain.buildSsa(FETCH_CONDITION), 0) << plain.h.abortReason;
    flattenAndCompare(plain, "fetch condition, not classified");
}

// Flattening ------------------------------------------------------------------

TEST(DiamondFlattening, ATestOfAValueBecomesASelectOnThatValue) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa(INPUT_CONDITION), 0) << b.h.abortReason;
    IfHeaderBlock* header = b.header();
    ASSERT_NE(header, nullptr);
    IrInstruction* condition = header->condition;
    ASSERT_EQ(condition->opcode(), uint32_t{OP_IF});
    ASSERT_EQ(condition->perChannel[0], uint32_t{COMPARE_EQUAL});
    IrInstruction* tested = condition->operand(1).definition;
    const uint32_t testedSwizzle = condition->operand(1).selector;
    IrInstruction* phi = firstWithOpcode(b.program(), OP_PHI);
    ASSERT_NE(phi, nullptr);
    IrInstruction* thenValue = phi->operand(1).definition;
    IrInstruction* elseValue = phi->operand(2).definition;
    Block* predecessor = header->predecessor(0);

    flattenAndCompare(b, "if-else of two moves");
    // The if took its then-branch where the value is 0.0: the select takes
    // its third source (the then-value) where it is not, so the arms swap.
    EXPECT_EQ(phi->opcode(), uint32_t{OP_CNDE_V});
    EXPECT_EQ(phi->owner, predecessor);
    EXPECT_EQ(phi->operand(1).definition, tested);
    EXPECT_EQ(phi->operand(1).selector, testedSwizzle);
    EXPECT_EQ(phi->operand(2).definition, thenValue);
    EXPECT_EQ(phi->operand(3).definition, elseValue);
    EXPECT_EQ(thenValue->owner, predecessor);
    EXPECT_EQ(elseValue->owner, predecessor);
    EXPECT_FALSE(b.program().outputList->contains(condition));
}

TEST(DiamondFlattening, DiamondsOfSeveralShapesKeepTheirMeaning) {
    struct Case {
        const char* name;
        const char* il;
    };
    const Case cases[] = {
        {"if without else",
         "ps\nmov r0, in0\nifc:3 in0.y, c0.y\nmov r0, c1\nendif\nmov ec0, r0\nend"},
        {"two registers",
         "ps\nmov r0, in0\nmov r1, c3\nifc:4 in0.z, c0.z\nmov r0, c1\nmov r1, in1\nelse\n"
         "mov r0, c2\nendif\nadd ec0, r0, r1\nend"},
        {"values from above",
         "ps\nadd r2, in0, c1\nmul r3, in1, c2\nifc:0 in0.w, c0.w\nmov r0, r2\nelse\nmov r0, r3\n"
         "endif\nmov ec0, r0\nend"},
        {"vertex program", "vs\nmov r0, v0\nifc:2 v0.x, c0.x\nmov r0, c1\nendif\nmov ep0, r0\nend"},
    };
    for (const Case& k : cases) {
        IfBuild b;
        ASSERT_EQ(b.buildSsa(k.il), 0) << k.name << ": " << b.h.abortReason;
        flattenAndCompare(b, k.name);
    }
}

// An inverted if keeps its footer's predecessors (and so its phis) as they
// were: the then-value now arrives through phi source 2, and the select
// still takes the then-value where the if took its then-branch.
TEST(DiamondFlattening, AnInvertedIfTakesItsThenValueFromTheSecondPhiSource) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa(INPUT_CONDITION), 0) << b.h.abortReason;
    IfHeaderBlock* header = b.header();
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->invert(b.program()), header);
    ASSERT_EQ(header->footer->predecessor(1), header->thenBlock);
    ASSERT_EQ(b.problems(), "") << b.h.dump();
    IrInstruction* phi = firstWithOpcode(b.program(), OP_PHI);
    ASSERT_NE(phi, nullptr);
    IrInstruction* thenValue = phi->operand(2).definition;
    flattenAndCompare(b, "inverted if");
    // Not equal to 0.0 takes the then-branch: the select's third source.
    EXPECT_EQ(phi->operand(3).definition, thenValue);
}

// A compare of two sources (OP_IF_CMP) of every compare kind becomes a
// set-on-compare in front of the if; the selects read its x.
TEST(DiamondFlattening, ACompareOfTwoSourcesBecomesASetOnCompare) {
    for (uint32_t kind = 0; kind <= COMPARE_NOT_EQUAL_INT; ++kind) {
        IfBuild b;
        ASSERT_EQ(b.buildSsa(INPUT_CONDITION), 0) << b.h.abortReason;
        IfHeaderBlock* header = b.header();
        ASSERT_NE(header, nullptr);
        IrInstruction* old = header->condition;
        IrInstruction* a = firstWithOpcode(b.program(), OP_INPUT_DECL);
        IrInstruction* set = old->operand(1).definition;
        ASSERT_NE(a, nullptr);
        IrInstruction* c = set->operand(1).definition;
        ASSERT_NE(c, nullptr);
        // The condition becomes "in0.y <kind> c0.z".
        b.program().removeOutputInstruction(old);
        old->remove(b.h.ctx);
        IrInstruction* compare = IrInstruction::create(OP_IF_CMP, b.h.ctx);
        header->appendInstruction(compare);
        compare->flags[0] |= INSTR_LIVE;
        header->condition = compare;
        compare->perChannel[0] = kind;
        compare->srcCount = 2;
        compare->setOperandDefinition(1, a, false, b.h.ctx);
        compare->operand(1).selector = SWIZZLE_YYYY;
        compare->setOperandDefinition(2, c, false, b.h.ctx);
        compare->operand(2).selector = SWIZZLE_ZZZZ;
        removeDeadInstructions(b.program(), b.h.ctx, false);
        ASSERT_EQ(b.problems(), "") << b.h.dump();
        Block* predecessor = header->predecessor(0);

        flattenAndCompare(b, "compare kind " + std::to_string(kind));
        EXPECT_EQ(header->condition, nullptr);
        EXPECT_EQ(compare->owner, predecessor);
        EXPECT_NE(compare->opcode(), uint32_t{OP_IF_CMP});
        EXPECT_EQ(compare->operand(0).selector, WRITE_MASK_X);
        EXPECT_FALSE(b.program().outputList->contains(compare));
        IrInstruction* select = firstWithOpcode(b.program(), OP_CNDE_V);
        ASSERT_NE(select, nullptr);
        EXPECT_EQ(select->operand(1).definition, compare);
        EXPECT_EQ(select->operand(1).selector, SWIZZLE_XXXX);
    }
}

// A test of one value: equal and not equal to 0.0 flatten; the orders have
// no select that keeps their meaning, and the word compares (which tell
// -0.0 from 0.0) stay on a compare result nothing shows is never -0.0.
TEST(DiamondFlattening, OnlyFloatEqualityTestsOfAValueFlatten) {
    for (uint32_t kind = 0; kind <= COMPARE_NOT_EQUAL_INT; ++kind) {
        IfBuild b;
        ASSERT_EQ(b.buildSsa(INPUT_CONDITION), 0) << b.h.abortReason;
        IfHeaderBlock* header = b.header();
        ASSERT_NE(header, nullptr);
        header->condition->perChannel[0] = kind;
        if (kind == COMPARE_EQUAL || kind == COMPARE_NOT_EQUAL) {
            flattenAndCompare(b, "test kind " + std::to_string(kind));
            continue;
        }
        const std::string original = b.h.dump();
        EXPECT_FALSE(flattenToSelects(*header, b.program(), b.h.ctx)) << "kind " << kind;
        EXPECT_EQ(b.h.dump(), original);
    }
}

// An exit from the middle of an if becomes a flag (literals 0 and -1) and
// an if testing the flag's word for 0: the flag's values are never -0.0,
// so the word test flattens like a float test; a -0.0 among the flag's
// values keeps that if.
const char* const EARLY_EXIT = "vs\nmov ep0, c1\nifc:2 v0.x, c0.x\nop115\nendif\nmov ep0, v0\nend";

TEST(DiamondFlattening, AnExitFlagTestFlattens) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa(EARLY_EXIT), 0) << b.h.abortReason;
    IfHeaderBlock* flagTest = b.header(1);
    ASSERT_NE(flagTest, nullptr) << b.h.dump();
    ASSERT_EQ(flagTest->condition->perChannel[0], uint32_t{COMPARE_EQUAL_INT}) << b.h.dump();
    const std::vector<InterpreterResult> before = runRows(b.h);
    const std::string original = b.h.dump();
    ASSERT_TRUE(flattenDiamonds(b.program(), b.h.ctx));
    EXPECT_EQ(b.program().transformCounters[COUNT_DIAMOND_FLATTENED], 2) << b.h.dump();
    // The emptied diamonds go with the flattening.
    const std::string flattened = b.h.dump();
    ASSERT_EQ(b.problems(), "") << flattened;
    EXPECT_EQ(b.header(0), nullptr) << flattened;
    expectSameRuns(before, runRows(b.h), original + "became\n" + flattened);
}

TEST(DiamondFlattening, AWordTestOfAValueThatMayBeNegativeZeroStays) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa(EARLY_EXIT), 0) << b.h.abortReason;
    IfHeaderBlock* flagTest = b.header(1);
    ASSERT_NE(flagTest, nullptr);
    // The flag's "no exit" value becomes -0.0.
    IrInstruction* literal = nullptr;
    for (IrInstruction* in : valuetest::instructionsWithOpcode(b.program(), OP_LITERAL))
        if (in->operand(0).kind == REGTYPE_K) literal = in;
    ASSERT_NE(literal, nullptr);
    int changed = 0;
    for (int c = 0; c < 4; ++c) {
        uint32_t word = 0;
        if (readLiteralComponent(literal, static_cast<uint32_t>(c), &word) && word == 0) {
            literal->setLiteralComponent(c, literal->literalKind(c), 0x80000000u);
            ++changed;
        }
    }
    ASSERT_EQ(changed, 1) << b.h.dump();
    const std::string original = b.h.dump();
    EXPECT_FALSE(flattenToSelects(*flagTest, b.program(), b.h.ctx));
    EXPECT_EQ(b.h.dump(), original);
    // So does a flag whose 0.0 is negated on the way (-0.0 again).
    literal->setLiteralComponent(0, literal->literalKind(0), 0);
    IrInstruction* flag = flagTest->condition->operand(1).definition;
    ASSERT_TRUE(flag->isPhi()) << b.h.dump();
    IrInstruction* zero = nullptr;
    for (int i = 1; i <= flag->srcCount; ++i) {
        IrInstruction* move = flag->operand(i).definition;
        uint32_t word = 1;
        if (move->opcode() == OP_MOV &&
            readLiteralComponent(move->operand(1).definition,
                                 selectorByte(move->operand(1).selector, 0), &word) &&
            word == 0)
            zero = move;
    }
    ASSERT_NE(zero, nullptr) << b.h.dump();
    zero->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_FALSE(flattenToSelects(*flagTest, b.program(), b.h.ctx));
    zero->operand(1).setFlags(OPERAND_NEGATE, false);
    // A negated read of the flag by the test stays as well.
    flagTest->condition->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_FALSE(flattenToSelects(*flagTest, b.program(), b.h.ctx));
}

// Diamonds that do not qualify stay exactly as they were.
TEST(DiamondFlattening, DiamondsThatDoNotQualifyStay) {
    struct Case {
        const char* name;
        const char* il;
        uint32_t flags;  // block flags given to the header first
    };
    const Case cases[] = {
        {"computation in a branch",
         "ps\nmov r0, in0\nifc:2 in0.x, c0.x\nadd r0, r0, c1\nelse\nmov r0, c2\nendif\n"
         "mov ec0, r0\nend",
         0},
        {"computation beside the move",
         "ps\nmov r0, in0\nifc:2 in0.x, c0.x\nmov r0, c1\nmul r1, in1, c3\nmov ec1, r1\nelse\n"
         "mov r0, c2\nendif\nmov ec0, r0\nend",
         0},
        {"fetch in a branch", FETCH_IN_BRANCH, 0},
        {"branches kept by the classification", INPUT_CONDITION, BLOCK_FLAG_KEEP_BRANCHES},
        {"IF_HEADER_S", S_KIND_IF, 0},
        {"partial write in a branch",
         "ps\nmov r0, in0\nifc:5 in0.x, c0.y\nmov r0.y, c1\nelse\nmov r0, c2\nendif\n"
         "mov ec0, r0\nend",
         0},
        {"outer if of a nested pair",
         "ps\nmov r0, in0\nifc:2 in0.x, c0.x\nifc:2 in0.y, c0.y\nmov r0, c1\nendif\nendif\n"
         "mov ec0, r0\nend",
         0},
        {"no phi", "ps\nifc:2 in0.x, c0.x\nendif\nmov ec0, in0\nend", 0},
        {"loop in a branch",
         "ps\nmov r0, in0\nifc:2 in0.x, c0.x\nloop i0\nadd r0, r0, c1\nendloop\nendif\n"
         "mov ec0, r0\nend",
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        IfBuild b;
        ASSERT_EQ(b.buildSsa(k.il), 0) << b.h.abortReason;
        IfHeaderBlock* header = b.header();
        ASSERT_NE(header, nullptr);
        header->flags |= k.flags;
        const std::string original = b.h.dump();
        const int count = b.program().transformCounters[COUNT_DIAMOND_FLATTENED];
        EXPECT_FALSE(flattenToSelects(*header, b.program(), b.h.ctx));
        EXPECT_EQ(b.h.dump(), original);
        EXPECT_EQ(b.program().transformCounters[COUNT_DIAMOND_FLATTENED], count);
    }
}

// A branch move read twice (by the phi and by a second phi) is not a
// single-use move: the diamond stays.
TEST(DiamondFlattening, ABranchMoveWithASecondReaderStays) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa(INPUT_CONDITION), 0) << b.h.abortReason;
    IrInstruction* phi = firstWithOpcode(b.program(), OP_PHI);
    ASSERT_NE(phi, nullptr);
    phi->operand(1).definition->addUse(b.program());
    const std::string original = b.h.dump();
    EXPECT_FALSE(flattenToSelects(*b.header(), b.program(), b.h.ctx));
    EXPECT_EQ(b.h.dump(), original);
}

// Every diamond of the list flattens in one call, nested ones from the
// inside out as far as one pass reaches: the outer if of a nested pair
// still holds the inner structure when it is looked at.
TEST(DiamondFlattening, FlattenDiamondsTakesEveryQualifyingHeader) {
    IfBuild b;
    ASSERT_EQ(b.buildSsa("ps\nmov r0, in0\nmov r1, in1\nifc:2 in0.x, c0.x\nmov r0, c1\nelse\n"
                         "mov r0, c2\nendif\nifc:3 in1.y, c0.y\nmov r1, c3\nendif\n"
                         "ifc:4 in0.z, c1.z\nifc:5 in1.w, c2.w\nmov r1, r0\nendif\nendif\n"
                         "add ec0, r0, r1\nend"),
              0)
        << b.h.abortReason;
    const std::vector<InterpreterResult> before = runRows(b.h);
    const std::string original = b.h.dump();
    const int count = b.program().transformCounters[COUNT_DIAMOND_FLATTENED];
    ASSERT_TRUE(flattenDiamonds(b.program(), b.h.ctx));
    EXPECT_EQ(b.program().transformCounters[COUNT_DIAMOND_FLATTENED], count + 3) << b.h.dump();
    ASSERT_EQ(b.problems(), "") << b.h.dump();
    EXPECT_FALSE(flattenDiamonds(b.program(), b.h.ctx)) << "nothing left to flatten";
    const std::string flattened = b.h.dump();
    // Take the emptied diamonds out (innermost first) and compare.
    for (int n = 3; n >= 0; --n) {
        IfHeaderBlock* header = b.header(n);
        if (header == nullptr || liveCount(header->thenBlock) != 0 ||
            liveCount(header->footer) != 0)
            continue;
        removeRegion(b.program(), header, header->footer);
    }
    ASSERT_EQ(b.problems(), "") << b.h.dump();
    expectSameRuns(before, runRows(b.h), original + "became\n" + flattened);
}

}  // namespace
