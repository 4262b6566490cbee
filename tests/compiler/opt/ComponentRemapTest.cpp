// Moving w results and combining additions.
//
// Programs come from IL through the program build and the SSA passes. A
// small stand-in for the used-component analysis then leaves what both
// passes expect: use lists, the used components in every instruction's
// scratch word (from the positions its readers read), masks and swizzles
// narrowed to them, previous values that pass nothing dropped, and
// INSTR_PARTIAL_WRITE_CONTINUED on every instruction a partial write
// continues. Each pass then runs with the IR interpreter before and after
// on a table of inputs with signed zeros, infinities, NaN and denormals,
// and the IR verifier after it. The last tests run the compiler's own
// used-component analysis in place of the stand-in, and random straight
// programs through both passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/ComponentRemap.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/ExportLowering.h"
#include "compiler/opt/UsedComponents.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;
using structtest::bits;
using structtest::denormal;
using structtest::inf;
using structtest::nan;

constexpr uint32_t NEGATIVE_ZERO_WORD = 0x80000000u;

std::vector<IrInstruction*> liveInstructions(const IrProgram& program) {
    std::vector<IrInstruction*> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && !in->isBlockMarker()) out.push_back(in);
    return out;
}

uint32_t writtenFlags(WriteMask mask) {
    uint32_t flags = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_SKIPPED) flags = withSelectorByte(flags, c, 1);
    return flags;
}

// An IL program in linked SSA form with what the used-component analysis
// leaves.
class RemapBuild : public structtest::SsaBuild {
public:
    // Builds `il`, prepares it (with the stand-in, or with the compiler's
    // own analysis) and enables `options`.
    void make(const std::string& il, const std::vector<int>& options, bool analysis = false) {
        ASSERT_EQ(buildSsa(il), 0) << h.abortReason;
        h.enabledOptions = options;
        if (analysis) {
            // The analysis leaves readers it moved down a partial-write
            // chain behind unread; the pipeline's dead-instruction removal
            // takes them away before anything else reads the program.
            analyseUsedComponents(program(), h.ctx);
            removeDeadInstructions(program(), h.ctx, false);
            recountUses(program(), h.ctx);
        } else
            prepare();
        std::string messages;
        ASSERT_EQ(h.verify(&messages), 0) << messages << h.dump();
    }

    // Live instructions of one opcode outside ENTRY, in layout order.
    std::vector<IrInstruction*> withOpcode(uint32_t opcode) {
        std::vector<IrInstruction*> out;
        for (IrInstruction* in : liveInstructions(program()))
            if (in->opcode() == opcode && !in->owner->isEntry()) out.push_back(in);
        return out;
    }

private:
    // The stand-in for the used-component analysis.
    void prepare() {
        IrProgram& p = program();
        IrContext& ctx = h.ctx;
        p.flags |= PROGRAM_USE_LISTS;
        recountUses(p, ctx);
        std::vector<IrInstruction*> all = liveInstructions(p);
        for (IrInstruction* in : all) in->usedComponents = 0;
        SourceReadQueries queries;
        // Readers come after what they read in these straight programs:
        // walking backwards sees every reader first.
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            IrInstruction* r = *it;
            const uint32_t written = writtenFlags(r->operand(0).selector);
            const bool read = r->uses != nullptr && !r->uses->empty();
            const uint32_t used = read ? r->usedComponents & written : written;
            const int computed = r->hasPreviousValue() ? r->srcCount - 1 : r->srcCount;
            for (int i = 1; i <= computed; ++i)
                if (IrInstruction* d = r->operand(i).definition)
                    d->usedComponents |= sourceReadComponents(*r, i, used, queries, ctx);
            if (IrInstruction* d = r->previousValueDefinition()) {
                const Swizzle s = r->operand(r->srcCount).selector;
                for (uint32_t c = 0; c < 4; ++c) {
                    const uint8_t b = selectorByte(s, c);
                    if (b < 4 && selectorByte(written, c) == 0 && read &&
                        selectorByte(r->usedComponents, c) != 0)
                        d->usedComponents = withSelectorByte(d->usedComponents, b, 1);
                }
            }
            if (!read) r->usedComponents = written;
        }
        // Masks and swizzles narrowed to the used components.
        for (IrInstruction* in : all) {
            if (in->owner->isEntry() || !in->isComputation() || in->descriptor->usageClass != 0)
                continue;
            if ((in->flags[0] & INSTR_OUTPUT_WRITE) != 0) continue;
            const uint32_t used = in->usedComponents;
            IrOperand& d = in->operand(0);
            for (uint32_t c = 0; c < 4; ++c)
                if (selectorByte(used, c) == 0) d.selector = withSelectorByte(d.selector, c, 1);
            const int computed = in->hasPreviousValue() ? in->srcCount - 1 : in->srcCount;
            for (int i = 1; i <= computed; ++i)
                for (uint32_t c = 0; c < 4; ++c)
                    if (selectorByte(d.selector, c) == MASK_SKIPPED)
                        in->operand(i).selector =
                            withSelectorByte(in->operand(i).selector, c, SWIZZLE_UNUSED);
            if (in->hasPreviousValue()) {
                IrOperand& pv = in->operand(in->srcCount);
                for (uint32_t c = 0; c < 4; ++c)
                    if (selectorByte(d.selector, c) != MASK_SKIPPED || selectorByte(used, c) == 0)
                        pv.selector = withSelectorByte(pv.selector, c, SWIZZLE_UNUSED);
                if (pv.selector == SWIZZLE_NONE) in->removePreviousValueOperand(true, ctx);
            }
        }
        // What nothing reads any more goes.
        removeDeadInstructions(p, ctx, false);
        recountUses(p, ctx);
        for (IrInstruction* in : liveInstructions(p))
            if (IrInstruction* d = in->previousValueDefinition())
                d->flags[0] |= INSTR_PARTIAL_WRITE_CONTINUED;
    }
};

using structtest::runRows;

// Both runs succeed, the second reads nothing unwritten that the first did
// not, and every row exports the same words.
void expectSameRuns(const std::vector<InterpreterResult>& before,
                    const std::vector<InterpreterResult>& after, const std::string& listing) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t row = 0; row < before.size(); ++row) {
        ASSERT_TRUE(before[row].ok) << before[row].error << "\n" << listing;
        ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << listing;
        ASSERT_FALSE(before[row].outputs.empty());
        EXPECT_TRUE(before[row].undefinedReads.empty())
            << structtest::lines(before[row].undefinedReads) << listing;
        EXPECT_LE(after[row].undefinedReads.size(), before[row].undefinedReads.size())
            << structtest::lines(after[row].undefinedReads) << listing;
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
            << "row " << row << ": " << difference << "\n"
            << listing;
    }
}

// Whether some row exports different words.
bool anyRowDiffers(const std::vector<InterpreterResult>& a,
                   const std::vector<InterpreterResult>& b) {
    for (size_t row = 0; row < a.size() && row < b.size(); ++row) {
        std::string difference;
        if (!sameOutputs(a[row], b[row], &difference)) return true;
    }
    return false;
}

// Runs `pass` on the prepared program and checks the verifier and the
// interpreter; answers the listing before and after.
template <class Pass>
std::string runAndCompare(RemapBuild& b, Pass pass) {
    const std::vector<InterpreterResult> before = runRows(b.h);
    const std::string original = b.h.dump();
    pass(b.program(), b.h.ctx);
    const std::string changed = b.h.dump();
    const std::string listing = original + "became\n" + changed;
    EXPECT_EQ(b.problems(), "") << listing;
    expectSameRuns(before, runRows(b.h), listing);
    return listing;
}

// Moving w ------------------------------------------------------------------------

TEST(RemapUsedComponents, WMovesIntoTheLowestFreeChannelAndReadersFollow) {
    struct Case {
        const char* name;
        const char* il;
        // The ADD (first of its opcode) after the pass: mask; the reader
        // (first MOV) after the pass: source 1's swizzle.
        WriteMask addMask;
        Swizzle readerSwizzle;
    };
    const Case cases[] = {
        {"x and w written and read: w goes to y",
         "ps\nadd r0.xw, v0, c0\nmov r1, r0.xxxw\nmov ec0, r1\nend",
         makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED),
         makeSelector(0, 0, 0, 1)},
        {"x, y and w read: w goes to z",
         "ps\nadd r0.xyw, v0, c0\nmov r1, r0.xyww\nmov ec0, r1\nend",
         makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED),
         makeSelector(0, 1, 2, 2)},
        {"x, y and z all taken: w stays", "ps\nadd r0, v0, c0\nmov r1, r0.wzyx\nmov ec0, r1\nend",
         WRITE_MASK_ALL, makeSelector(3, 2, 1, 0)},
        {"only w read: w stays", "ps\nadd r0.w, v0, c0\nmov r1, r0.wwww\nmov ec0, r1\nend",
         WRITE_MASK_W, SWIZZLE_WWWW},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RemapBuild b;
        b.make(k.il, {64});
        runAndCompare(b, remapUsedComponents);
        const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
        const std::vector<IrInstruction*> moves = b.withOpcode(OP_MOV);
        ASSERT_EQ(adds.size(), 1u);
        ASSERT_FALSE(moves.empty());
        EXPECT_EQ(adds[0]->operand(0).selector, k.addMask) << b.h.dump();
        EXPECT_EQ(moves[0]->operand(1).definition, adds[0]);
        EXPECT_EQ(moves[0]->operand(1).selector, k.readerSwizzle) << b.h.dump();
    }
}

// The ADD writes z and w, a move continues it in x; the reader selects x,
// z and w of the move. w moves to y along the chain: the ADD computes it
// there, the move passes it on there, the reader selects y.
TEST(RemapUsedComponents, WMovesAlongThePartialWriteChain) {
    RemapBuild b;
    b.make("ps\nadd r0.zw, v0, c0\nmov r0.x, c1\nmov r1, r0.xzww\nmov ec0, r1\nend", {64});
    runAndCompare(b, remapUsedComponents);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    const std::vector<IrInstruction*> moves = b.withOpcode(OP_MOV);
    ASSERT_EQ(adds.size(), 1u);
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(adds[0]->operand(0).selector,
              makeSelector(MASK_SKIPPED, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED));
    IrInstruction* partial = moves[0];
    ASSERT_EQ(partial->previousValueDefinition(), adds[0]) << b.h.dump();
    EXPECT_EQ(selectorByte(partial->operand(partial->srcCount).selector, 1), 1) << b.h.dump();
    EXPECT_EQ(moves[1]->operand(1).selector, makeSelector(0, 2, 1, 1)) << b.h.dump();
}

// A second reader that selects the free channel's neighbour keeps w where
// it is when nothing else is free; one reading a channel the move would
// take keeps it too.
TEST(RemapUsedComponents, EveryReaderCountsForTheFreeChannels) {
    RemapBuild b;
    b.make(
        "ps\nadd r0.xyw, v0, c0\nmov r1, r0.xxxw\nmov r2, r0.yyyy\nadd r3, r1, r2\n"
        "mov ec0, r3\nend",
        {64});
    runAndCompare(b, remapUsedComponents);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_EQ(adds.size(), 2u);
    // y is read by the second reader: w goes to z.
    EXPECT_EQ(adds[0]->operand(0).selector,
              makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED))
        << b.h.dump();
    const std::vector<IrInstruction*> moves = b.withOpcode(OP_MOV);
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves[0]->operand(1).selector, makeSelector(0, 0, 0, 2));
    EXPECT_EQ(moves[1]->operand(1).selector, SWIZZLE_YYYY);
}

// A reader that selects only w moves along with the one that moved it.
TEST(RemapUsedComponents, AReaderOfWAloneFollowsTheMove) {
    RemapBuild b;
    b.make(
        "ps\nadd r0.xw, v0, c0\nmul r1, r0.xxxw, c1\nmul r2, r0.wwww, c2\nadd r3, r1, r2\n"
        "mov ec0, r3\nend",
        {64});
    const std::string listing = runAndCompare(b, remapUsedComponents);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0]->operand(0).selector,
              makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED))
        << listing;
    const std::vector<IrInstruction*> muls = b.withOpcode(OP_MUL_V);
    ASSERT_EQ(muls.size(), 2u);
    for (int i = 1; i <= 2; ++i) {
        if (muls[1]->operand(i).definition == adds[0]) {
            EXPECT_EQ(muls[1]->operand(i).selector, SWIZZLE_YYYY) << listing;
        }
    }
}

// A result a phi reads keeps its w: the phi's selection is not rewritten.
TEST(RemapUsedComponents, AResultAPhiReadsStays) {
    RemapBuild b;
    b.make(
        "ps\nadd r0.xw, v0, c0\nmul r3, r0.xxxw, c2\nifc:2 v0.x, c0.x\nmul r0.xw, v0, c1\n"
        "endif\nmul r1, r0.xxxw, r3\nmov ec0, r1\nend",
        {64});
    // The phi selects only what is read of it.
    const std::vector<IrInstruction*> phis = b.withOpcode(OP_PHI);
    ASSERT_EQ(phis.size(), 1u);
    for (int i = 1; i <= phis[0]->srcCount; ++i)
        phis[0]->operand(i).selector = makeSelector(0, 4, 4, 3);
    const std::string listing = runAndCompare(b, remapUsedComponents);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->operand(0).selector,
              makeSelector(MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED, MASK_WRITTEN))
        << listing;
}

// ADD and move ----------------------------------------------------------------------

// The MIX the merged ADD reads and the word of its constant.
IrInstruction* mixOf(IrInstruction& add) {
    for (int i = 1; i <= 2; ++i)
        if (IrInstruction* d = add.operand(i).definition)
            if (d->opcode() == OP_MIX) return d;
    return nullptr;
}
uint32_t mixConstant(const IrInstruction& mix) {
    const IrInstruction* literal = mix.operand(2).definition;
    EXPECT_NE(literal, nullptr);
    return literal != nullptr ? literal->literalValue(0) : 0;
}

TEST(CombineAddMove, AnAddAndTheMoveOfItsOperandBecomeOneAdd) {
    struct Case {
        const char* name;
        const char* il;
        bool merged;
        // When merged: the MIX's constant, the ADD's mask, whether it keeps
        // a previous value and whether a partial write continues it.
        uint32_t constant = 0;
        WriteMask mask = 0;
        bool keepsPrevious = false;
        bool continued = false;
    };
    const WriteMask XYZ = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED);
    const Case cases[] = {
        {"the move continues the ADD", "ps\nadd r0.x, c1, c0\nmov r0.yzw, c0\nmov ec0, r0\nend",
         true, NEGATIVE_ZERO_WORD, WRITE_MASK_ALL, false, false},
        {"the ADD continues the move", "ps\nmov r0.yzw, c0\nadd r0.x, c1, c0\nmov ec0, r0\nend",
         true, NEGATIVE_ZERO_WORD, WRITE_MASK_ALL, false, false},
        {"shared operand first", "ps\nadd r0.xy, c0, c1\nmov r0.zw, c0.yyxw\nmov ec0, r0\nend",
         true, NEGATIVE_ZERO_WORD, WRITE_MASK_ALL, false, false},
        {"negated other operand: the constant is +0.0",
         "ps\nadd r0.x, -c1, c0\nmov r0.yzw, c0\nmov ec0, r0\nend", true, FLOAT_ZERO,
         WRITE_MASK_ALL, false, false},
        {"the move continues another: the ADD takes its previous value",
         "ps\nmov r0.w, c2\nmov r0.yz, c0\nadd r0.x, c1, c0\nmov ec0, r0\nend", true,
         NEGATIVE_ZERO_WORD, XYZ, true, false},
        {"another partial write continues the move",
         "ps\nadd r0.x, c1, c0\nmov r0.yz, c0\nmov r0.w, c2\nmov ec0, r0\nend", true,
         NEGATIVE_ZERO_WORD, XYZ, false, true},
        {"abs other operand: no constant keeps -0.0",
         "ps\nadd r0.x, c1_abs, c0\nmov r0.yzw, c0\nmov ec0, r0\nend", false},
        {"saturate differs", "ps\nadd r0.x_sat, c1, c0\nmov r0.yzw, c0\nmov ec0, r0\nend", false},
        {"negate of the shared operand differs",
         "ps\nadd r0.x, c1, c0\nmov r0.yzw, -c0\nmov ec0, r0\nend", false},
        {"the move reads another value", "ps\nadd r0.x, c1, c0\nmov r0.yzw, c2\nmov ec0, r0\nend",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RemapBuild b;
        b.make(k.il, {65});
        const size_t movesBefore = b.withOpcode(OP_MOV).size();
        const std::string listing = runAndCompare(b, combineAddWithMove);
        const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
        ASSERT_EQ(adds.size(), 1u);
        IrInstruction* mix = mixOf(*adds[0]);
        if (!k.merged) {
            EXPECT_EQ(mix, nullptr) << listing;
            EXPECT_EQ(b.withOpcode(OP_MOV).size(), movesBefore);
            continue;
        }
        ASSERT_NE(mix, nullptr) << listing;
        EXPECT_EQ(adds[0]->operand(0).selector, k.mask) << listing;
        EXPECT_EQ(adds[0]->hasPreviousValue(), k.keepsPrevious) << listing;
        EXPECT_EQ((adds[0]->flags[0] & INSTR_PARTIAL_WRITE_CONTINUED) != 0, k.continued);
        EXPECT_EQ(b.withOpcode(OP_MOV).size(), movesBefore - 1) << listing;
        EXPECT_EQ(mixConstant(*mix), k.constant);
        EXPECT_EQ(mix->next, adds[0]);
    }
}

// The move passes the ADD's x on in w as well: its readers would lose it
// if they read the ADD, so the two stay apart.
TEST(CombineAddMove, AMoveThatCopiesTheAddElsewhereStays) {
    RemapBuild b;
    b.make("ps\nadd r0.x, c1, c0\nmov r0.yz, c0\nmul r1, r0, c2\nmov ec0, r1\nend", {65});
    IrInstruction* move = nullptr;
    for (IrInstruction* in : b.withOpcode(OP_MOV))
        if (in->previousValueDefinition() != nullptr) move = in;
    ASSERT_NE(move, nullptr) << b.h.dump();
    IrOperand& previous = move->operand(move->srcCount);
    previous.selector = withSelectorByte(previous.selector, 3, 0);
    // Nothing reads the ADD's own w any more: it passes nothing on.
    IrInstruction* add = move->previousValueDefinition();
    ASSERT_EQ(add->opcode(), OP_ADD_V);
    if (add->hasPreviousValue()) add->removePreviousValueOperand(true, b.h.ctx);
    const std::string listing = runAndCompare(b, combineAddWithMove);
    EXPECT_TRUE(b.withOpcode(OP_MIX).empty()) << listing;
    EXPECT_TRUE(move->isLive());
}

// b + 0.0 turns b = -0.0 into +0.0 where the move kept -0.0: the merged
// ADD adds -0.0 instead, and the table (which holds -0.0 in the moved
// operand) sees the difference when the constant is +0.0.
TEST(CombineAddMove, NegativeZeroSurvivesTheMerge) {
    RemapBuild b;
    b.make("ps\nadd r0.x, c1, c0\nmov r0.yzw, c0\nmov ec0, r0\nend", {65});
    const std::vector<InterpreterResult> before = runRows(b.h);
    combineAddWithMove(b.program(), b.h.ctx);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    IrInstruction* mix = mixOf(*adds[0]);
    ASSERT_NE(mix, nullptr);
    const std::vector<InterpreterResult> merged = runRows(b.h);
    expectSameRuns(before, merged, b.h.dump());
    // The same merge with +0.0 differs on a row with -0.0.
    const Swizzle selector = mix->operand(2).selector;
    setTrailingLiteralSource(*mix, FLOAT_ZERO, 2, b.h.ctx);
    mix->operand(2).selector = selector;
    EXPECT_TRUE(anyRowDiffers(before, runRows(b.h))) << b.h.dump();
}

// Pairing ---------------------------------------------------------------------------

// The source of `reader` that reads an ADD (multiplies put their literal
// first).
const IrOperand& addOperand(const IrInstruction& reader) {
    for (int i = 1; i <= reader.srcCount; ++i)
        if (const IrInstruction* d = reader.operand(i).definition)
            if (d->opcode() == OP_ADD_V) return reader.operand(i);
    return reader.operand(1);
}

// Readers of r0 (in x) and r1 (in y), through multiplies that keep them
// apart, and one export.
#define READ_X_AND_Y "mul r2, r0.xxxx, c2\nmul r3, r1.yyyy, c3\nadd r4, r2, r3\nmov ec0, r4\n"

struct PairCase {
    const char* name;
    const char* il;
    int pairs;
};

TEST(CombineAddWithMove, PairsAddsThatShareAnOperand) {
    const PairCase cases[] = {
        {"read in x and in y", "ps\nadd r0, v0, c0\nadd r1, v0, c1\n" READ_X_AND_Y "end", 1},
        {"shared operand second in one of them",
         "ps\nadd r0, c0, v0\nadd r1, v0, c1\n" READ_X_AND_Y "end", 1},
        {"shared operand second in both", "ps\nadd r0, c0, v0\nadd r1, c1, v0\n" READ_X_AND_Y "end",
         1},
        {"neither remaining operand a literal",
         "ps\nadd r0, c0, v0\nadd r1, c0, v1\n" READ_X_AND_Y "end", 0},
        {"another instruction between them",
         "ps\nadd r0, v0, c0\nmul r5, v1, v1\nadd r1, v0, c1\nmul r2, r0.xxxx, c2\n"
         "mul r3, r1.yyyy, r5\nadd r4, r2, r3\nmov ec0, r4\nend",
         0},
        {"read components do not fit",
         "ps\nadd r0, v0, c0\nadd r1, v0, c1\nmul r2, r0.xyzx, c2\nmul r3, r1.xyxy, c3\n"
         "add r4, r2, r3\nmov ec0, r4\nend",
         0},
        {"the shared operand negated in one",
         "ps\nadd r0, v0, c0\nadd r1, -v0, c1\n" READ_X_AND_Y "end", 0},
        {"no operand shared", "ps\nadd r0, v0, c0\nadd r1, v1, c1\n" READ_X_AND_Y "end", 0},
        {"a third ADD: the first pairs once",
         "ps\nadd r0, v0, c0\nadd r1, v0, c1\nadd r5, v0, c3\nmul r2, r0.xxxx, c2\n"
         "mul r3, r1.yyyy, c3\nmul r6, r5.zzzz, r3\nadd r4, r2, r6\nmov ec0, r4\nend",
         1},
    };
    for (const PairCase& k : cases) {
        SCOPED_TRACE(k.name);
        RemapBuild b;
        b.make(k.il, {65});
        runAndCompare(b, combineAddWithMove);
        EXPECT_EQ(b.program().pairedAddCount, k.pairs) << b.h.dump();
    }
}

TEST(CombineAddWithMove, DisjointReadsPassTheFirstThrough) {
    RemapBuild b;
    b.make("ps\nadd r0, v0, c0\nadd r1, v0, c1\n" READ_X_AND_Y "end", {65});
    runAndCompare(b, combineAddWithMove);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_GE(adds.size(), 2u);
    IrInstruction* h = adds[0];
    IrInstruction* n = adds[1];
    EXPECT_EQ(b.program().pairedAddCount, 1);
    EXPECT_EQ(h->next, n);
    ASSERT_EQ(n->previousValueDefinition(), h) << b.h.dump();
    EXPECT_EQ(n->operand(n->srcCount).selector, makeSelector(0, 4, 4, 4));
    EXPECT_EQ(n->operand(0).selector, WRITE_MASK_Y);
    EXPECT_NE(h->flags[0] & INSTR_PARTIAL_WRITE_CONTINUED, 0u);
}

// Both read only in x: the second one's result moves to y, its readers
// select y; the first passes through at x.
TEST(CombineAddWithMove, OverlappingReadsMoveTheSecondResult) {
    RemapBuild b;
    b.make(
        "ps\nadd r0, v0, c0\nadd r1, v0, c1\nmul r2, r0.xxxx, c2\nmul r3, r1.xxxx, c3\n"
        "add r4, r2, r3\nmov ec0, r4\nend",
        {65});
    runAndCompare(b, combineAddWithMove);
    EXPECT_EQ(b.program().pairedAddCount, 1);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_GE(adds.size(), 2u);
    IrInstruction* n = adds[1];
    ASSERT_EQ(n->previousValueDefinition(), adds[0]) << b.h.dump();
    EXPECT_EQ(n->operand(0).selector, WRITE_MASK_Y) << b.h.dump();
    EXPECT_EQ(n->operand(n->srcCount).selector, makeSelector(0, 4, 4, 4));
    const std::vector<IrInstruction*> muls = b.withOpcode(OP_MUL_V);
    ASSERT_EQ(muls.size(), 2u);
    EXPECT_EQ(addOperand(*muls[1]).definition, n);
    EXPECT_EQ(addOperand(*muls[1]).selector, SWIZZLE_YYYY) << b.h.dump();
}

// The first is read in x and y, the second in x and z: the second's x
// moves to w, which it did not write, so a copy takes w over; the readers
// of both read the copy, which holds everything.
TEST(CombineAddWithMove, AResultMovedIntoWGoesToACopy) {
    RemapBuild b;
    b.make(
        "ps\nadd r0, v0, c0\nadd r1, v0, c1\nmul r2, r0.xyxy, c2\nmul r3, r1.xzxz, c3\n"
        "add r4, r2, r3\nmov ec0, r4\nend",
        {65});
    runAndCompare(b, combineAddWithMove);
    EXPECT_EQ(b.program().pairedAddCount, 1);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_EQ(adds.size(), 4u) << b.h.dump();
    IrInstruction* h = adds[0];
    IrInstruction* n = adds[1];
    IrInstruction* v = adds[2];
    EXPECT_EQ(n->previousValueDefinition(), h);
    EXPECT_EQ(v->previousValueDefinition(), n);
    EXPECT_EQ(v->operand(0).selector, WRITE_MASK_W);
    EXPECT_EQ(n->operand(0).selector, WRITE_MASK_Z) << b.h.dump();
    EXPECT_EQ(v->operand(0).number, v->id);
    // H's only reader left is N; both MULs read V.
    EXPECT_EQ(h->useCount(b.program()), 1) << b.h.dump();
    const std::vector<IrInstruction*> muls = b.withOpcode(OP_MUL_V);
    ASSERT_EQ(muls.size(), 2u);
    EXPECT_EQ(addOperand(*muls[0]).definition, v);
    EXPECT_EQ(addOperand(*muls[1]).definition, v);
    EXPECT_EQ(addOperand(*muls[0]).selector, makeSelector(0, 1, 0, 1));
    EXPECT_EQ(addOperand(*muls[1]).selector, makeSelector(3, 2, 3, 2)) << b.h.dump();
}

// The second ADD reads the first: a null entry separates them, so they are
// not paired (nor is anything before the reader with anything after it).
TEST(CombineAddWithMove, AReaderOfACandidateEndsTheScan) {
    const PairCase cases[] = {
        {"the second reads the first",
         "ps\nadd r0.x, c0.x, c1.x\nadd r1, r0.x, c0.x\n" READ_X_AND_Y "end", 0},
        {"the same without the dependence",
         "ps\nadd r0.x, c0.x, c1.x\nadd r1, v0.x, c0.x\n" READ_X_AND_Y "end", 1},
        {"a reader between two that could pair",
         "ps\nadd r0.x, c0.x, c1.x\nadd r5, r0.x, c2.x\nadd r1, v0.x, c0.x\n"
         "mul r2, r0.xxxx, r5\nmul r3, r1.yyyy, c3\nadd r4, r2, r3\nmov ec0, r4\nend",
         0},
    };
    for (const PairCase& k : cases) {
        SCOPED_TRACE(k.name);
        RemapBuild b;
        b.make(k.il, {65});
        runAndCompare(b, combineAddWithMove);
        EXPECT_EQ(b.program().pairedAddCount, k.pairs) << b.h.dump();
    }
}

// Which write masks take part follows option 60: without it every mask but
// all four channels, with it neither w alone nor x, y and z.
TEST(CombineAddWithMove, OptionSixtyChangesWhichMasksTakePart) {
    struct Case {
        const char* name;
        const char* il;
        std::vector<int> options;
        int pairs;
    };
    const char* const W_ALONE =
        "ps\nadd r0.w, v0, c0\nadd r1, v0, c1\nmul r2, r0.wwww, c2\n"
        "mul r3, r1.xxxx, c3\nadd r4, r2, r3\nmov ec0, r4\nend";
    const char* const XYZ =
        "ps\nadd r0.xyz, v0, c0\nadd r1, v0, c1\nmul r2, r0.xyzx, c2\n"
        "mul r3, r1.wwww, c3\nadd r4, r2, r3\nmov ec0, r4\nend";
    const Case cases[] = {
        {"w alone, option 60 off", W_ALONE, {65}, 1},
        {"w alone, option 60 on", W_ALONE, {65, 60}, 0},
        {"x, y and z, option 60 off", XYZ, {65}, 1},
        {"x, y and z, option 60 on", XYZ, {65, 60}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RemapBuild b;
        b.make(k.il, k.options);
        runAndCompare(b, combineAddWithMove);
        EXPECT_EQ(b.program().pairedAddCount, k.pairs) << b.h.dump();
    }
}

// The second ADD merged with its move reads a MIX that stands between the
// two; it moves along, in front of the second.
TEST(CombineAddWithMove, TheSecondsMixMovesAlong) {
    RemapBuild b;
    b.make(
        "ps\nadd r0, c2, v0\nadd r1.x, c1, c2\nmov r1.y, c2\nmul r2, r0.xxxx, c3\n"
        "mul r3, r1.xyxy, c3\nadd r4, r2, r3\nmov ec0, r4\nend",
        {65});
    runAndCompare(b, combineAddWithMove);
    EXPECT_EQ(b.program().pairedAddCount, 1) << b.h.dump();
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_GE(adds.size(), 2u);
    const std::vector<IrInstruction*> mixes = b.withOpcode(OP_MIX);
    ASSERT_EQ(mixes.size(), 1u);
    EXPECT_EQ(adds[0]->next, mixes[0]) << b.h.dump();
    EXPECT_EQ(mixes[0]->next, adds[1]);
    EXPECT_EQ(adds[1]->previousValueDefinition(), adds[0]);
    // x overlapped: the second's x went to z.
    EXPECT_EQ(adds[1]->operand(0).selector,
              makeSelector(MASK_SKIPPED, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED))
        << b.h.dump();
}

// The merge of an ADD with its move comes first; the merged ADD then pairs.
TEST(CombineAddWithMove, MergedAddsStillPair) {
    RemapBuild b;
    b.make(
        "ps\nadd r0.x, c1, c0\nmov r0.y, c0\nadd r1, c0, c2\nmul r2, r0.xyxy, c2\n"
        "mul r3, r1.zzzz, c3\nadd r4, r2, r3\nmov ec0, r4\nend",
        {65});
    runAndCompare(b, combineAddWithMove);
    EXPECT_EQ(b.program().pairedAddCount, 1) << b.h.dump();
    EXPECT_EQ(b.withOpcode(OP_MIX).size(), 1u);
}

// The compiler's own used-component analysis leaves what both passes
// need: run after it, in the pipeline's order, they keep every output. The
// analysis narrows the ADDs to the channels their readers take, so two
// ADDs read in one or two channels pair; an ADD written in one channel
// merges with its move.
TEST(ComponentRemapAfterAnalysis, BothPassesRunOnTheAnalysedProgram) {
    struct Case {
        const char* name;
        const char* il;
        int pairs;
        size_t mixes;
    };
    const Case cases[] = {
        {"w moves to y", "ps\nadd r0.xw, v0, c0\nmov r1, r0.xxxw\nmov ec0, r1\nend", 0, 0},
        {"an ADD and its move", "ps\nadd r0.x, c1, c0\nmov r0.yzw, c0\nmov ec0, r0\nend", 0, 1},
        {"two ADDs read in x and y", "ps\nadd r0, v0, c0\nadd r1, v0, c1\n" READ_X_AND_Y "end", 1,
         0},
        {"two ADDs read in x",
         "ps\nadd r0, v0, c0\nadd r1, v0, c1\nmul r2, r0.xxxx, c2\n"
         "mul r3, r1.xxxx, c3\nadd r4, r2, r3\nmov ec0, r4\nend",
         1, 0},
        {"a copy takes w",
         "ps\nadd r0, v0, c0\nadd r1, v0, c1\nmul r2, r0.xyxy, c2\n"
         "mul r3, r1.xzxz, c3\nadd r4, r2, r3\nmov ec0, r4\nend",
         1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RemapBuild b;
        b.make(k.il, {64, 65}, true);
        runAndCompare(b, [](IrProgram& p, IrContext& ctx) {
            remapUsedComponents(p, ctx);
            combineAddWithMove(p, ctx);
        });
        EXPECT_EQ(b.program().pairedAddCount, k.pairs) << b.h.dump();
        EXPECT_EQ(b.withOpcode(OP_MIX).size(), k.mixes) << b.h.dump();
    }
    RemapBuild b;
    b.make("ps\nadd r0.xw, v0, c0\nmov r1, r0.xxxw\nmov ec0, r1\nend", {64}, true);
    remapUsedComponents(b.program(), b.h.ctx);
    const std::vector<IrInstruction*> adds = b.withOpcode(OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->operand(0).selector,
              makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED))
        << b.h.dump();
}

// Random straight programs of adds, multiplies and moves with partial
// writes, swizzles and negated operands over a few shared values: both
// passes, after the stand-in and after the compiler's own analysis, keep
// every output word on every row, and the verifier passes.
std::string randomProgram(uint32_t seed) {
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    static const char* const OPS[] = {"add", "add", "add", "mul", "mov", "mov"};
    static const char* const VALUES[] = {"c0", "c1", "v0", "r0", "r1", "r2", "r3", "c2"};
    static const char LETTERS[] = "xyzw";
    auto swizzle = [&] {
        std::string text = ".";
        for (int p = 0; p < 4; ++p) text += LETTERS[next(4)];
        return text;
    };
    // A swizzle of at most two components.
    auto narrow = [&] {
        const char a = LETTERS[next(4)];
        const char b = LETTERS[next(4)];
        std::string text = ".";
        for (int p = 0; p < 4; ++p) text += next(2) != 0 ? a : b;
        return text;
    };
    std::string il = "ps\nmov r0, c0\nmov r1, c1\nmov r2, v0\nmov r3, c2.wzyx\n";
    const uint32_t count = 4 + next(8);
    for (uint32_t i = 0; i < count; ++i) {
        if (next(4) == 0) {
            // Two ADDs of one shared value and two constants.
            const char* shared = VALUES[next(8)];
            const uint32_t first = next(4);
            il += "add r" + std::to_string(first) + ", " + shared + ", c" +
                  std::to_string(next(3)) + "\n";
            il += "add r" + std::to_string((first + 1 + next(3)) % 4) + ", " + shared + ", c" +
                  std::to_string(next(3)) + narrow() + "\n";
            continue;
        }
        const char* op = OPS[next(6)];
        std::string mask;
        while (mask.empty())
            for (int c = 0; c < 4; ++c)
                if (next(2) != 0) mask += LETTERS[c];
        il += std::string(op) + " r" + std::to_string(next(4)) + "." + mask;
        const int sources = std::string(op) == "mov" ? 1 : 2;
        for (int k = 0; k < sources; ++k) {
            il += k == 0 ? ", " : ", ";
            if (next(6) == 0) il += "-";
            il += VALUES[next(8)];
            if (next(3) != 0) il += swizzle();
        }
        il += "\n";
    }
    il += "mul r4, r0" + narrow() + ", r1" + narrow() + "\nmul r5, r2" + narrow() + ", r3" +
          narrow() + "\nadd r6, r4, r5\nmov ec0, r6\nend\n";
    return il;
}

TEST(ComponentRemapRandom, BothPassesKeepEveryOutput) {
    int built = 0;
    int pairs = 0;
    size_t mixes = 0;
    int moved = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        for (bool analysis : {false, true}) {
            const std::string il = randomProgram(seed);
            SCOPED_TRACE(il + (analysis ? "(analysis)" : "(stand-in)"));
            RemapBuild b;
            if (b.buildSsa(il) != 0) continue;
            RemapBuild prepared;
            prepared.make(il, {64, 65}, analysis);
            if (HasFatalFailure()) return;
            ++built;
            std::vector<std::pair<IrInstruction*, WriteMask>> masks;
            for (IrInstruction* in : liveInstructions(prepared.program()))
                masks.emplace_back(in, in->operand(0).selector);
            runAndCompare(prepared, [&](IrProgram& p, IrContext& ctx) {
                remapUsedComponents(p, ctx);
                for (const auto& [in, mask] : masks)
                    moved += maskWritesW(mask) && !maskWritesW(in->operand(0).selector) ? 1 : 0;
                combineAddWithMove(p, ctx);
            });
            if (HasFailure()) return;
            pairs += prepared.program().pairedAddCount;
            mixes += prepared.withOpcode(OP_MIX).size();
        }
    }
    EXPECT_GT(built, 200);
    EXPECT_GT(pairs, 0);
    EXPECT_GT(mixes, 0u);
    EXPECT_GT(moved, 0);
}

}  // namespace
