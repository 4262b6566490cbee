// Component splitting and the used-component analysis.
//
// Programs come from IL through the program build and the SSA passes, as
// the compile pipeline hands them over. The phi split, the analysis (and,
// under their options, the computation splits) run on them; the IR
// interpreter runs the program before and after on a table of inputs with
// signed zeros, infinities, NaN and denormals, and the verifier passes
// after each step. The structural facts checked are the ones the later
// passes rely on: which parts of a split phi write what, which writes of a
// partial-write chain stay joined, and what a previous value passes.
#include "compiler/opt/UsedComponents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/UnionFind.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "tests/compiler/ir/IrTestSupport.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;

// An IL program in linked SSA form, and the component passes run on it
// between two runs of the input table.
class ComponentBuild : public structtest::SsaBuild {
public:
    void make(const std::string& text, std::vector<int> options = {}) {
        ASSERT_EQ(buildSsa(text), 0) << h.abortReason << "\n" << text;
        ASSERT_EQ(valuetest::verifierMessages(program()), "") << h.dump();
        for (int o : options) h.enabledOptions.push_back(o);
    }
    std::vector<InterpreterResult> runTable() {
        std::vector<InterpreterResult> results;
        for (const structtest::InputRow& row : structtest::inputTable())
            results.push_back(structtest::runRow(h, row));
        return results;
    }
    // Runs `pass`, then checks the verifier and the outputs on every row.
    template <class F>
    void runKeepingOutputs(F&& pass, const char* name) {
        const std::vector<InterpreterResult> before = runTable();
        const std::string listing = h.dump();
        try {
            pass(program(), h.ctx);
        } catch (const IrAbort& abort) {
            FAIL() << name << " aborted: " << (abort.reason ? abort.reason : "") << "\n" << listing;
        }
        const std::string after = h.dump();
        ASSERT_EQ(valuetest::verifierMessages(program()), "") << name << "\n"
                                                              << listing << "became\n"
                                                              << after;
        const std::vector<InterpreterResult> results = runTable();
        for (size_t row = 0; row < results.size(); ++row) {
            ASSERT_TRUE(before[row].ok) << before[row].error << "\n" << listing;
            ASSERT_TRUE(results[row].ok) << name << ": " << results[row].error << "\n" << after;
            EXPECT_TRUE(results[row].undefinedReads.empty())
                << name << ": " << structtest::lines(results[row].undefinedReads) << after;
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], results[row], &difference))
                << name << " row " << row << ": " << difference << "\nbefore:\n"
                << listing << "after:\n"
                << after;
        }
    }
    // The split leaves readers on the w part until the analysis joins the
    // parts again: the two keep the outputs together.
    void splitAndAnalyse() {
        runKeepingOutputs(
            [this](IrProgram& p, IrContext& c) {
                splitPerComponent(p, c);
                splitProblems = valuetest::verifierMessages(p);
                analyseUsedComponents(p, c);
            },
            "split and analysis");
        EXPECT_EQ(splitProblems, "");
    }
    std::string splitProblems;
    std::vector<IrInstruction*> live(uint32_t opcode) {
        std::vector<IrInstruction*> found;
        for (IrInstruction* in : valuetest::instructionsWithOpcode(program(), opcode))
            if (in->isLive()) found.push_back(in);
        return found;
    }
    bool HasFatalFailure() const { return ::testing::Test::HasFatalFailure(); }
};

// The live phis of the program, in block order.
std::vector<IrInstruction*> livePhis(IrProgram& program) {
    std::vector<IrInstruction*> phis;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && in->isPhi()) phis.push_back(in);
    return phis;
}

// The split keeps three ids for the x, y and z parts of a phi and leaves
// them to the analysis, which makes a part only when a read needs it: the
// phi keeps its mask, and the program its meaning, until then, and its
// sources count the parts' reads. Read whole, the phi needs no part and
// writes xyzw again.
TEST(UsedComponentsTest, PhiSplitLeavesItsPartsToTheAnalysis) {
    ComponentBuild b;
    b.make("vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\nmov ep0, r0\nend");
    ASSERT_EQ(livePhis(b.program()).size(), 1u);
    IrInstruction* original = livePhis(b.program())[0];
    const WriteMask mask = original->operand(0).selector;
    const int32_t ids = b.h.ctx.instructionCounter;
    b.runKeepingOutputs([](IrProgram& p, IrContext& c) { splitPerComponent(p, c); }, "split");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(livePhis(b.program()).size(), 1u) << b.h.dump();
    EXPECT_EQ(original->operand(0).selector, mask);
    EXPECT_EQ(previousPart(*original), nullptr);
    EXPECT_EQ(b.h.ctx.instructionCounter, ids + 3);
    for (int i = 1; i <= original->srcCount; ++i)
        EXPECT_GE(original->operand(i).definition->useCount(b.program()), 4);
    b.runKeepingOutputs([](IrProgram& p, IrContext& c) { analyseUsedComponents(p, c); },
                        "analysis");
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<IrInstruction*> phis = livePhis(b.program());
    ASSERT_EQ(phis.size(), 1u) << b.h.dump();
    EXPECT_EQ(phis[0], original);
    EXPECT_EQ(original->operand(0).selector, WRITE_MASK_ALL) << b.h.dump();
}

// Channels of a loop value updated and read apart: the analysis makes the
// parts the reads need, each with the id the split kept for it (also its
// register number), in channel order in front of the phi and linked from
// the higher part down; the parts no read needs are never made.
TEST(UsedComponentsTest, PartsAreMadeForTheChannelsReadApart) {
    ComponentBuild b;
    b.make(
        "vs\nmov r0, v0\nloop i0\nadd r0.x, r0.x, c1.x\nmul r0.y, r0.y, c2.y\nendloop\n"
        "mov ep0, r0.xxxx\nmov intex0, r0.yyyy\nend");
    const std::vector<IrInstruction*> before = livePhis(b.program());
    ASSERT_EQ(before.size(), 1u) << b.h.dump();
    const int32_t x = b.h.ctx.instructionCounter;
    b.splitAndAnalyse();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(b.h.ctx.instructionCounter, x + 3);
    const std::vector<IrInstruction*> phis = livePhis(b.program());
    ASSERT_EQ(phis.size(), 2u) << b.h.dump();
    EXPECT_EQ(phis[0]->id, x) << b.h.dump();
    EXPECT_EQ(phis[1]->id, x + 1) << b.h.dump();
    EXPECT_EQ(phis[0]->operand(0).selector, WRITE_MASK_X) << b.h.dump();
    EXPECT_EQ(phis[1]->operand(0).selector, WRITE_MASK_Y) << b.h.dump();
    for (IrInstruction* phi : phis) {
        EXPECT_EQ(phi->operand(0).number, phi->id);
        EXPECT_EQ(phi->srcCount, before[0]->srcCount);
        EXPECT_GT(phi->useCount(b.program()), 0) << b.h.dump();
    }
    EXPECT_EQ(previousPart(*phis[1]), phis[0]);
    EXPECT_EQ(previousPart(*phis[0]), nullptr);
}

// Loop values read in some channels only: one phi part carries what is read,
// the others write nothing and nothing reads them.
struct PhiCase {
    const char* name;
    const char* il;
    WriteMask written;  // the one part that stays
};

class PhiNarrowingTest : public ::testing::TestWithParam<PhiCase> {};

TEST_P(PhiNarrowingTest, OnePartWritesWhatIsRead) {
    const PhiCase& c = GetParam();
    ComponentBuild b;
    b.make(c.il);
    b.splitAndAnalyse();
    if (::testing::Test::HasFatalFailure()) return;
    int writing = 0;
    for (IrInstruction* phi : livePhis(b.program())) {
        if (phi->operand(0).selector == WRITE_MASK_NONE) {
            EXPECT_EQ(phi->usedComponents, 0u);
            EXPECT_EQ(phi->useCount(b.program()), 0) << b.h.dump();
            continue;
        }
        ++writing;
        EXPECT_EQ(phi->operand(0).selector, c.written) << b.h.dump();
        EXPECT_EQ(phi->usedComponents, writtenChannels(c.written));
    }
    EXPECT_EQ(writing, 1) << b.h.dump();
    EXPECT_NE(b.program().flags & 0x8000u, 0u);
    EXPECT_NE(b.program().flags & PROGRAM_USE_LISTS, 0u);
}

// The parts nothing reads are gone once the analysis ends: what stays of
// the phi is the part that writes what is read, and no use list or count
// still names a removed part.
TEST_P(PhiNarrowingTest, PartsNothingReadsAreRemoved) {
    const PhiCase& c = GetParam();
    ComponentBuild b;
    b.make(c.il);
    b.splitAndAnalyse();
    if (::testing::Test::HasFatalFailure()) return;
    const std::vector<IrInstruction*> phis = livePhis(b.program());
    ASSERT_EQ(phis.size(), 1u) << b.h.dump();
    EXPECT_EQ(phis[0]->operand(0).selector, c.written) << b.h.dump();
    EXPECT_GT(phis[0]->useCount(b.program()), 0) << b.h.dump();
    for (Block* bl = b.program().firstBlock(); bl != nullptr; bl = b.program().nextBlock(bl))
        for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive() || in->uses == nullptr) continue;
            for (uint32_t k = 0; k < in->uses->size(); ++k)
                EXPECT_TRUE(in->uses->get<IrInstruction>(k)->isLive())
                    << "a removed reader is listed under %" << in->id << "\n"
                    << b.h.dump();
        }
}

INSTANTIATE_TEST_SUITE_P(
    Loops, PhiNarrowingTest,
    ::testing::Values(
        PhiCase{"only y", "vs\nmov r0, v0\nloop i0\nmov r0, -r0\nendloop\nmov ep0, r0.y\nend",
                WRITE_MASK_Y},
        PhiCase{"x and w",
                "vs\nmov r0, v0\nloop i0\nmov r0, r0_abs\nendloop\nmov ep0, r0.xwxw\nend",
                makeSelector(0, 1, 1, 0)},
        PhiCase{"only z", "vs\nmov r0, v0\nloop i0\nmov r0, -r0_abs\nendloop\nmov ep0, r0.z\nend",
                WRITE_MASK_Z},
        PhiCase{"y of an if result",
                "vs\nmov r0, v0\nifc:2 v0.x, c1.x\nmov r0, -v0.wzyx\nendif\nmov ep0, r0.y\nend",
                WRITE_MASK_Y}),
    [](const ::testing::TestParamInfo<PhiCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// Use lists after the analysis name every reader once per source, and the
// counts agree with them.
TEST(UsedComponentsTest, UseListsAreRebuiltExactly) {
    ComponentBuild b;
    b.make(
        "vs\nmov r0, v0\nmov r1, c1\nloop i0\nadd r0, r0, r1.zwxy\nmul r1.xy, r1, c2\nendloop\n"
        "add ep0, r0.z, r1.y\nend");
    b.splitAndAnalyse();
    for (Block* bl = b.program().firstBlock(); bl != nullptr; bl = b.program().nextBlock(bl))
        for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive()) continue;
            ASSERT_NE(in->uses, nullptr);
            EXPECT_EQ(static_cast<int32_t>(in->uses->size()), in->useCount(b.program()))
                << "%" << in->id;
            for (uint32_t k = 0; k < in->uses->size(); ++k) {
                IrInstruction* reader = in->uses->get<IrInstruction>(k);
                bool reads = false;
                for (int i = 1; i <= reader->srcCount; ++i)
                    reads = reads || reader->operand(i).definition == in;
                EXPECT_TRUE(reads) << "%" << reader->id << " listed under %" << in->id;
            }
        }
}

// A chain of x, y and z writes read at x and z: the z write passes x from
// the x write, the y write is read by nothing.
TEST(UsedComponentsTest, ChainReadAtXAndZSkipsTheYWrite) {
    ComponentBuild b;
    b.make(
        "vs\nmov r0, v0\nloop i0\nmov r0.x, v0.y\nadd r0.y, r0.x, c1.x\nmul r0.z, r0.w, c2.y\n"
        "endloop\nmov ep0, r0.xzxz\nend");
    b.splitAndAnalyse();
    if (::testing::Test::HasFatalFailure()) return;
    // The partial writes of the body, in order.
    std::vector<IrInstruction*> writes;
    for (Block* bl = b.program().firstBlock(); bl != nullptr; bl = b.program().nextBlock(bl))
        for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && !in->isPhi() && in->owner->loopDepth > 0 &&
                carriesComponents(*in) && isSingleChannelMask(in->operand(0).selector))
                writes.push_back(in);
    IrInstruction* zWrite = nullptr;
    IrInstruction* xWrite = nullptr;
    for (IrInstruction* in : writes) {
        if (in->operand(0).selector == WRITE_MASK_Z) zWrite = in;
        if (in->operand(0).selector == WRITE_MASK_X && in->opcode() == OP_MOV) xWrite = in;
    }
    ASSERT_NE(zWrite, nullptr) << b.h.dump();
    ASSERT_NE(xWrite, nullptr) << b.h.dump();
    ASSERT_TRUE(zWrite->hasPreviousValue()) << b.h.dump();
    EXPECT_EQ(zWrite->previousValueDefinition(), xWrite) << b.h.dump();
    EXPECT_EQ(selectorByte(zWrite->operand(zWrite->srcCount).selector, 0), 0) << b.h.dump();
    EXPECT_NE(xWrite->flags[0] & 0x400000u, 0u);
    for (IrInstruction* in : writes)
        if (in->opcode() == OP_ADD_V) {
            EXPECT_EQ(in->useCount(b.program()), 0) << b.h.dump();
        }
}

// Phi parts that end in one partial-write chain: the register allocator
// gives a partial write its previous value's register, so every channel a
// previous value passes must be written along that previous value's own
// chain, not by another part of the phi the chain started from. In these
// programs a chain's set is joined to the set of a lower phi part only
// after the parts were taken apart (the kept channel is read later than
// the channels the first reads need).
struct KeptChannelCase {
    const char* name;
    const char* il;
};

class KeptChannelTest : public ::testing::TestWithParam<KeptChannelCase> {};

// Whether channel `c` is written by `d` or by a previous value below it
// (the test's own walk of the previous-value operands).
bool writtenAlongChain(const IrInstruction* d, uint32_t c) {
    for (int guard = 0; d != nullptr && guard < 64; ++guard) {
        if (selectorByte(d->operand(0).selector, c) != MASK_SKIPPED) return true;
        if ((d->flags[0] & INSTR_PREVIOUS_VALUE) == 0) return false;
        d = d->operand(d->srcCount).definition;
    }
    return false;
}

TEST_P(KeptChannelTest, PreviousValuesWriteTheChannelsTheyPass) {
    const KeptChannelCase& c = GetParam();
    ComponentBuild b;
    b.make(c.il);
    b.splitAndAnalyse();
    if (::testing::Test::HasFatalFailure()) return;
    int checked = 0;
    for (Block* bl = b.program().firstBlock(); bl != nullptr; bl = b.program().nextBlock(bl))
        for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive() || !carriesComponents(*in) ||
                (in->flags[0] & INSTR_PREVIOUS_VALUE) == 0)
                continue;
            const IrOperand& previous = in->operand(in->srcCount);
            if (previous.definition == nullptr || !previous.definition->hasRegisterResult())
                continue;
            for (uint32_t m = 0; m < 4; ++m) {
                if (selectorByte(previous.selector, m) == SWIZZLE_UNUSED) continue;
                ++checked;
                EXPECT_TRUE(
                    writtenAlongChain(previous.definition, selectorByte(previous.selector, m)))
                    << "%" << in->id << " passes channel " << m << " of %"
                    << previous.definition->id << ", which its chain does not write\n"
                    << b.h.dump();
            }
        }
    EXPECT_GT(checked, 0) << b.h.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Chains, KeptChannelTest,
    ::testing::Values(
        // r3.z goes round the loop through two partial writes and is read
        // after it with r3.x; r3.w before the mad is read by the compare.
        KeptChannelCase{"loop",
                        "vs\nmov r3, v0\nmov r4, c1\nloop i0\nmov r3.xy, v0\n"
                        "op86:0 r4, v0, r3\nmad r3.xw, v0, v0, r4\nendloop\n"
                        "mov ep0, r3.wyyw\nadd intex0, r4.w, r3.xzzz\nend"},
        // r5.x of the first if passes through the .w write and the .yz
        // write of the second if to the division's numerator.
        KeptChannelCase{"ifs",
                        "vs\nmov r5, v0\nifc:2 v0.x, c0.x\nelse\nmov r5, c1\nendif\n"
                        "mov r5.w, v0\nifc:5 v0, c0\nelse\nmov r5.yz, c2\nendif\n"
                        "mov r0, r5_dz\nadd ep0, v0, r0\nend"}),
    [](const ::testing::TestParamInfo<KeptChannelCase>& param) { return param.param.name; });

// Options 104 and 105 keep only the position exports (EP), or every other
// export, as outputs; the others lose their keep flags and stop keeping
// their sources alive.
TEST(UsedComponentsTest, OptionsChooseTheExportsKept) {
    const char* il = "vs\nmul r0, v0, c1\nadd r1, v0, c2\nmov ep0, r0\nmov intex0, r1\nend";
    for (int option : {104, 105}) {
        SCOPED_TRACE(option);
        ComponentBuild b;
        b.make(il, {option});
        splitPerComponent(b.program(), b.h.ctx);
        analyseUsedComponents(b.program(), b.h.ctx);
        EXPECT_EQ(valuetest::verifierMessages(b.program()), "") << b.h.dump();
        int ep = 0, others = 0;
        for (uint32_t k = 0; k < b.program().outputList->size(); ++k) {
            IrInstruction* out = b.program().outputList->get<IrInstruction>(k);
            if (!out->isLive() || out->category() != 18) continue;
            (out->operand(0).kind == REGTYPE_EP ? ep : others)++;
        }
        EXPECT_EQ(ep, option == 104 ? 1 : 0);
        EXPECT_EQ(others, option == 104 ? 0 : 1);
        // The dropped export's value is no longer needed.
        for (IrInstruction* in : b.live(option == 104 ? OP_ADD_V : OP_MUL_V)) {
            EXPECT_EQ(in->usedComponents, 0u) << b.h.dump();
            EXPECT_EQ(in->operand(0).selector, WRITE_MASK_NONE) << b.h.dump();
        }
    }
}

// Under option 62 computations become chains of single-channel writes;
// under option 60 the w channel is split from xyz. The analysis then joins
// what is read, and the outputs stay.
struct SplitCase {
    const char* name;
    int option;
    const char* il;
};

class ComputationSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ComputationSplitTest, SplitKeepsTheOutputs) {
    const SplitCase& c = GetParam();
    ComponentBuild b;
    b.make(c.il, {c.option});
    const int before = static_cast<int>(b.live(OP_ADD_V).size() + b.live(OP_MUL_V).size());
    b.runKeepingOutputs(
        [](IrProgram& p, IrContext& ctx) {
            splitPerComponent(p, ctx);
            analyseUsedComponents(p, ctx);
        },
        c.name);
    const int after = static_cast<int>(b.live(OP_ADD_V).size() + b.live(OP_MUL_V).size());
    EXPECT_GT(after, before) << b.h.dump();
    for (IrInstruction* in : b.live(OP_ADD_V)) {
        const WriteMask m = in->operand(0).selector;
        if (c.option == 62) {
            EXPECT_LE(writtenChannelCount(m), 1u) << b.h.dump();
        } else {
            EXPECT_TRUE(writesOnlyXyzOrOnlyW(m)) << b.h.dump();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ComputationSplitTest,
    ::testing::Values(
        SplitCase{"per channel", 62, "vs\nadd r0, v0, c1\nmul ep0, r0.wzyx, c2\nend"},
        SplitCase{"per channel in a loop", 62,
                  "vs\nmov r0, v0\nloop i0\nadd r0.xyz, r0, c1\nendloop\nmov ep0, r0\nend"},
        SplitCase{"w from xyz", 60, "vs\nadd r0, v0, c1\nmul ep0, r0.wzyx, c2\nend"},
        SplitCase{"w from xyz in a loop", 60,
                  "vs\nmov r0, v0\nloop i0\nadd r0, r0, c3\nendloop\nmov ep0, r0.wxwx\nend"}),
    [](const ::testing::TestParamInfo<SplitCase>& param) {
        std::string name = param.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// Hand-built linked programs (ENTRY, one body block, EXIT) with use lists.
class HandBuiltProgram : public ::testing::Test {
protected:
    HandBuiltProgram() {
        program = IrProgram::create(context, 0, true);
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        body = Block::create(context);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
    }
    IrInstruction* emit(uint32_t opcode, uint32_t mask = WRITE_MASK_ALL) {
        IrInstruction* in = body->appendInstruction(IrInstruction::create(opcode, context));
        in->operand(0).kind = REGTYPE_R;
        in->operand(0).number = in->id;
        in->operand(0).selector = mask;
        return in;
    }
    void link(IrInstruction* user, int i, IrInstruction* definition,
              Swizzle swizzle = SWIZZLE_IDENTITY) {
        if (i > user->srcCount) user->srcCount = i;
        user->setOperandDefinition(i, definition, true, context);
        user->operand(i).selector = swizzle;
    }

    TestIrContext t;
    IrContext& context = t.ctx;
    IrProgram* program = nullptr;
    Block* body = nullptr;
};

using MemoryChainTest = HandBuiltProgram;

// Writes of x and then y to one address: a read of x only is relinked to
// the x write; a read of y stays on the y write.
TEST_F(MemoryChainTest, ReadSkipsAWriteOfOtherComponents) {
    for (const bool readY : {false, true}) {
        SCOPED_TRACE(readY);
        IrInstruction* start = emit(OP_INPUT_DECL);
        IrInstruction* address = emit(OP_INPUT_DECL);
        IrInstruction* data = emit(OP_INPUT_DECL);
        IrInstruction* writeX = emit(OP_STORE, WRITE_MASK_X);
        link(writeX, 1, data, makeSelector(0, 4, 4, 4));
        link(writeX, 2, address);
        link(writeX, 3, start);
        IrInstruction* writeY = emit(OP_STORE, WRITE_MASK_Y);
        link(writeY, 1, data, makeSelector(4, 1, 4, 4));
        link(writeY, 2, address);
        link(writeY, 3, writeX);
        IrInstruction* read = emit(OP_LOAD, readY ? WRITE_MASK_Y : WRITE_MASK_X);
        link(read, 1, writeY);
        link(read, 2, address);
        IrInstruction* reader = emit(OP_MOV, readY ? WRITE_MASK_Y : WRITE_MASK_X);
        link(reader, 1, read);
        IrInstruction* user = emit(OP_ADD_V);
        link(user, 1, reader);
        link(user, 2, reader);
        ASSERT_EQ(read->chainSourceDefinition(), writeY);
        forwardMemoryChains(*program, context);
        EXPECT_EQ(read->chainSourceDefinition(), readY ? writeY : writeX);
        EXPECT_EQ(writeX->useCount(*program), readY ? 1 : 2);
        EXPECT_EQ(valuetest::verifierMessages(*program), "");
    }
}

// A write that a later write of the same address covers is dropped; one
// with a channel left over, or of another address, stays.
TEST_F(MemoryChainTest, OverwrittenWritesAreDropped) {
    IrInstruction* start = emit(OP_INPUT_DECL);
    IrInstruction* address = emit(OP_INPUT_DECL);
    IrInstruction* other = emit(OP_INPUT_DECL);
    IrInstruction* data = emit(OP_INPUT_DECL);
    IrInstruction* wide = emit(OP_STORE, makeSelector(0, 0, 1, 1));
    link(wide, 1, data);
    link(wide, 2, address);
    link(wide, 3, start);
    IrInstruction* covered = emit(OP_STORE, WRITE_MASK_X);
    link(covered, 1, data);
    link(covered, 2, address);
    link(covered, 3, wide);
    IrInstruction* elsewhere = emit(OP_STORE, WRITE_MASK_X);
    link(elsewhere, 1, data);
    link(elsewhere, 2, other);
    link(elsewhere, 3, covered);
    IrInstruction* last = emit(OP_STORE, makeSelector(0, 1, 1, 1));
    link(last, 1, data);
    link(last, 2, address);
    link(last, 3, elsewhere);
    IrInstruction* user = emit(OP_MOV);
    link(user, 1, last);
    IrInstruction* reader = emit(OP_ADD_V);
    link(reader, 1, user);
    forwardMemoryChains(*program, context);
    EXPECT_FALSE(covered->isLive());
    EXPECT_EQ(elsewhere->previousAccessDefinition(), wide);
    EXPECT_TRUE(wide->isLive()) << "y is written by nothing later";
    EXPECT_TRUE(elsewhere->isLive());
    EXPECT_EQ(program->removedMemoryAccessCount, 1);
    EXPECT_EQ(valuetest::verifierMessages(*program), "");
}

using ConstantMoveTest = HandBuiltProgram;

// A move writing over an input fetch only the constants the fetch already
// produces (code 5: 0.0, code 6: 1.0) becomes a copy of the fetch.
struct AbsorbCase {
    const char* name;
    uint32_t fetchCode;   // the fetch's per-channel code word
    WriteMask moveMask;   // what the move writes over the fetch
    uint32_t literal[4];  // the literal's components
    bool absorbed;
};

class ConstantMoveCases : public HandBuiltProgram,
                          public ::testing::WithParamInterface<AbsorbCase> {};

TEST_P(ConstantMoveCases, AbsorbsOnlyWhatTheFetchProduces) {
    const AbsorbCase& c = GetParam();
    IrInstruction* fetch = emit(OP_VFETCH);
    fetch->perChannel[5] = c.fetchCode;
    IrInstruction* literal = emit(OP_LITERAL);
    literal->operand(0).kind = REGTYPE_K;
    for (int k = 0; k < 4; ++k) literal->setLiteralComponent(k, LITERAL_FLOAT, c.literal[k]);
    literal->setLiteralDefinedBits(0xF);
    IrInstruction* move = emit(OP_MOV, c.moveMask);
    link(move, 1, literal);
    move->setPreviousValueOperand(fetch, true, context);
    move->operand(2).selector = SWIZZLE_IDENTITY;
    absorbConstantMoveIntoFetch(*move, *program, context);
    EXPECT_EQ(!move->hasPreviousValue(), c.absorbed);
    if (c.absorbed) {
        EXPECT_EQ(move->operand(1).definition, fetch);
        EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);
        EXPECT_EQ(move->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(move->srcCount, 1);
    } else {
        EXPECT_EQ(move->operand(1).definition, literal);
        EXPECT_EQ(move->operand(0).selector, c.moveMask);
    }
}

constexpr uint32_t ZERO = 0x00000000u;
constexpr uint32_t MINUS_ZERO = 0x80000000u;
constexpr uint32_t ONE = 0x3F800000u;
constexpr uint32_t QUIET_NAN = 0x7FC00000u;

INSTANTIATE_TEST_SUITE_P(Moves, ConstantMoveCases,
                         ::testing::Values(AbsorbCase{"zero and one",
                                                      makeSelector(0, 1, 5, 6),
                                                      makeSelector(1, 1, 0, 0),
                                                      {ZERO, ZERO, ZERO, ONE},
                                                      true},
                                           AbsorbCase{"one over a zero code",
                                                      makeSelector(0, 1, 5, 6),
                                                      makeSelector(1, 1, 0, 0),
                                                      {ZERO, ZERO, ONE, ONE},
                                                      false},
                                           AbsorbCase{"minus zero keeps its sign",
                                                      makeSelector(0, 1, 5, 6),
                                                      makeSelector(1, 1, 0, 1),
                                                      {ZERO, ZERO, MINUS_ZERO, ZERO},
                                                      false},
                                           AbsorbCase{"not a number",
                                                      makeSelector(0, 1, 2, 6),
                                                      makeSelector(1, 1, 1, 0),
                                                      {ZERO, ZERO, ZERO, QUIET_NAN},
                                                      false},
                                           AbsorbCase{"a fetched component",
                                                      makeSelector(0, 1, 2, 3),
                                                      makeSelector(1, 1, 1, 0),
                                                      {ONE, ONE, ONE, ONE},
                                                      false}),
                         [](const ::testing::TestParamInfo<AbsorbCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

}  // namespace
