// Export lowering.
//
// Programs are built from IL by the front end, taken through the SSA
// passes and lowered. Every lowering is checked three ways: the IR verifier
// passes; the program's shape holds (the groups are placed, every remaining
// export and every direct write is chained to a group, nothing reads an
// instruction that now writes an output, every source still dominates its
// reader); and the IR interpreter gives the same outputs before and after on
// a table of inputs with signed zeros, infinities, NaN and denormals. The
// cases pin down the placement of the export group (at the top of EXIT with
// more exports than the limit, not above a branch that reaches a fetch),
// the masks of an export that writes 0.0 beside unchanged channels, the
// exports that stay, the direct position writes, forwarding through phis,
// moves and partial writes, copies out of a loop header, the target's
// other answers, and the driver's vertex and pixel programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/ExportLowering.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/ValueRecord.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "compiler/ir/CompileOptions.h"

namespace {

using namespace zel;
using structtest::bits;
using structtest::denormal;
using structtest::inf;
using structtest::nan;

// The walk options of the driver's compiles, and option 44 (direct
// position writes), which the Varrow target permits and sets.
const std::vector<int> OPTIONS = {7, 8, 9, 11, 17, 20, OPTION_DIRECT_POSITION_WRITES};
const std::vector<int> OPTIONS_WITHOUT_44 = {7, 8, 9, 11, 17, 20};

// Test targets answering the export questions differently.
class ExportTarget : public FrontEndTestTarget {
public:
    bool placesExportGroups() const override { return places; }
    bool exportGroupAtExit() const override { return atExit; }
    int32_t builtInConstant(const float values[4]) const override {
        if (!onesBuiltIn) return -1;
        for (int c = 0; c < 4; ++c)
            if (values[c] != 1.0f) return -1;
        return 0;
    }
    void afterExportLowering(IrProgram&) const override { ++told; }
    bool places = true;
    bool atExit = false;
    bool onesBuiltIn = false;
    mutable int told = 0;
};

// Outputs by register: the last value written in each component (direct
// writes may write one output in several instructions, in any order).
using OutputKey = std::pair<uint32_t, int32_t>;
using FoldedOutputs = std::map<OutputKey, InterpreterValue>;

FoldedOutputs fold(const InterpreterResult& r) {
    FoldedOutputs out;
    for (const InterpreterOutput& o : r.outputs) {
        InterpreterValue& v = out[{o.kind, o.number}];
        for (int c = 0; c < 4; ++c) {
            if (!o.value.has(c)) continue;
            v.words[c] = o.value.words[c];
            v.written |= static_cast<uint8_t>(1u << c);
        }
    }
    return out;
}

// One row of input values: component c of every input and constant is
// base[c] scaled by the register.
struct Row {
    float base[4];
};

std::vector<Row> rows() {
    return {
        {{0.25f, 0.75f, 1.25f, 1.0f}},  {{-0.5f, 2.0f, -3.0f, 0.5f}},
        {{0.0f, -0.0f, 1.0f, -1.0f}},   {{denormal(), 0.25f, -denormal(), -0.0f}},
        {{inf(), -inf(), nan(), 2.0f}}, {{nan(), 1.0f, -0.0f, inf()}},
    };
}

void giveInputs(IrInterpreter& interpreter, const IrProgram& program, const Row& row) {
    auto give = [&](uint32_t kind, int32_t number) {
        if (kind >= REGISTER_TYPE_NONE) return;
        if (kind == REGTYPE_I) {
            const uint32_t loop[4] = {2, 0, 1, 0};
            interpreter.setInput(kind, number, loop);
            return;
        }
        uint32_t w[4];
        for (int c = 0; c < 4; ++c) {
            const float scale = 1.0f + 0.125f * static_cast<float>((number & 7) + kind % 5 + c);
            w[c] = bits(row.base[c] * scale);
        }
        interpreter.setInput(kind, number, w);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (in->isDeclaration()) give(in->operand(0).kind, in->operand(0).number);
            for (int i = 1; i <= in->srcCount; ++i)
                if (in->operand(i).definition == nullptr && in->operand(i).kind != REGTYPE_R)
                    give(in->operand(i).kind, in->operand(i).number);
        }
}

std::vector<InterpreterResult> runRows(FrontEndHarness& h) {
    std::vector<InterpreterResult> results;
    for (const Row& row : rows()) {
        IrInterpreter interpreter(h.ctx);
        giveInputs(interpreter, *h.program, row);
        results.push_back(interpreter.run(*h.program));
    }
    return results;
}

// Outputs whose export writes 0.0 beside unchanged channels: lowering lets
// them write 1.0 in the unchanged channels.
std::set<OutputKey> outputsWritingOneInUnchanged(const IrProgram& program) {
    std::set<OutputKey> keys;
    Block* exit = program.exit;
    for (IrInstruction* in = exit->firstInstruction(); in != exit->endMarker();
         in = IrInstruction::fromNode(in->next)) {
        if (!isExport(*in)) continue;
        const uint32_t mask = in->operand(0).selector;
        bool zero = false, unchanged = false;
        for (uint32_t c = 0; c < 4; ++c) {
            zero |= selectorByte(mask, c) == MASK_ZERO;
            unchanged |= selectorByte(mask, c) == MASK_SKIPPED;
        }
        if (zero && unchanged) keys.insert({in->operand(0).kind, in->operand(0).number});
    }
    return keys;
}

// Every output component written before is written after with the same
// word; after may add only 1.0 in an unchanged channel of an export that
// writes 0.0 elsewhere.
void expectSameOutputs(const std::vector<InterpreterResult>& before,
                       const std::vector<InterpreterResult>& after,
                       const std::set<OutputKey>& onesAllowed, const std::string& listing) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t row = 0; row < before.size(); ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        if (!before[row].ok) continue;
        ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << listing;
        if (before[row].undefinedReads.empty()) {
            EXPECT_TRUE(after[row].undefinedReads.empty()) << after[row].undefinedReads[0] << "\n"
                                                           << listing;
        }
        const FoldedOutputs a = fold(before[row]);
        const FoldedOutputs b = fold(after[row]);
        EXPECT_EQ(a.size(), b.size()) << listing;
        for (const auto& [key, value] : a) {
            auto it = b.find(key);
            ASSERT_NE(it, b.end())
                << "output " << RegisterTypeTable::name(key.first) << key.second << " is gone\n"
                << listing;
            for (int c = 0; c < 4; ++c) {
                const std::string where = std::string(RegisterTypeTable::name(key.first)) +
                                          std::to_string(key.second) + "." + "xyzw"[c];
                if (value.has(c)) {
                    ASSERT_TRUE(it->second.has(c)) << where << " is no longer written\n" << listing;
                    EXPECT_EQ(value.words[c], it->second.words[c]) << where << "\n" << listing;
                } else if (it->second.has(c)) {
                    EXPECT_TRUE(onesAllowed.count(key) != 0 && it->second.words[c] == bits(1.0f))
                        << where << " is written only after lowering\n"
                        << listing;
                }
            }
        }
    }
}

bool isDirectWrite(const IrInstruction& in) {
    return (in.flags[0] & INSTR_OUTPUT_WRITE) != 0 && in.dstCount == 0 && !isExport(in);
}

bool readsGroup(const IrInstruction& in, const IrInstruction* group) {
    if (group == nullptr) return false;
    for (int i = 1; i <= in.srcCount; ++i)
        if (in.operand(i).definition == group) return true;
    return false;
}

std::vector<IrInstruction*> liveInstructions(const IrProgram& program) {
    std::vector<IrInstruction*> out;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            out.push_back(in);
    return out;
}

std::vector<IrInstruction*> exitExports(const IrProgram& program) {
    std::vector<IrInstruction*> out;
    for (IrInstruction* in : liveInstructions(program))
        if (isExport(*in) && in->owner == program.exit) out.push_back(in);
    return out;
}

std::vector<IrInstruction*> directWrites(const IrProgram& program, uint32_t kind) {
    std::vector<IrInstruction*> out;
    for (IrInstruction* in : liveInstructions(program))
        if (isDirectWrite(*in) && in->operand(0).kind == kind) out.push_back(in);
    return out;
}

// The shape every lowered program has. `earlier` are the instructions that
// wrote outputs before the lowering (memory-export writes of the front
// end), which the lowering leaves alone; without `regions` the target
// placed no export region.
void expectLoweredShape(const IrProgram& program, const std::set<const IrInstruction*>& earlier,
                        bool regions, const std::string& listing) {
    EXPECT_NE(program.flags & PROGRAM_FLAG_EXPORTS_LOWERED, 0u);
    const IrInstruction* group = program.exportGroup;
    const IrInstruction* positions = program.positionExportGroup;
    ASSERT_NE(group, nullptr) << listing;
    EXPECT_TRUE(group->isLive() && group->owner != nullptr) << listing;
    EXPECT_EQ(group->opcode(), program.shaderKind == 1 ? OP_EXPORT_GROUP_PS : OP_EXPORT_GROUP_VS);
    EXPECT_EQ(group->operand(0).kind, REGTYPE_IC_RSC);
    if (regions) {
        EXPECT_NE(group->owner->flags & BLOCK_FLAG_EXPORT_REGION, 0u);
    }
    for (IrInstruction* in : liveInstructions(program)) {
        if (earlier.count(in) != 0) continue;
        const std::string id = "%" + std::to_string(in->id) + " " + in->descriptor->name();
        for (int i = 1; i <= in->srcCount; ++i) {
            const IrInstruction* d = in->operand(i).definition;
            if (d == nullptr) continue;
            EXPECT_FALSE(isDirectWrite(*d))
                << id << " reads %" << d->id << ", which writes an output\n"
                << listing;
            if (!in->isPhi()) {
                EXPECT_TRUE(d->dominates(*in))
                    << id << " reads %" << d->id << ", which does not dominate it\n"
                    << listing;
            }
        }
        if (isExport(*in) || isDirectWrite(*in)) {
            EXPECT_TRUE(readsGroup(*in, group) || readsGroup(*in, positions))
                << id << " is chained to no group\n"
                << listing;
        }
        if (regions && isDirectWrite(*in) && !readsGroup(*in, positions)) {
            EXPECT_NE(in->owner->flags & BLOCK_FLAG_EXPORT_REGION, 0u)
                << id << " writes an output outside the export region\n"
                << listing;
        }
    }
}

// A build from IL through SSA, ready to be lowered.
class ExportBuild : public structtest::StructuralBuild {
public:
    int buildFor(const std::string& text, const std::vector<int>& options = OPTIONS) {
        int code = build(text);
        if (code == 0) code = prepare(options);
        return code;
    }
    int buildTokens(const std::vector<uint32_t>& tokens,
                    const std::vector<int>& options = OPTIONS) {
        h.wholeBuild = true;
        int code = h.translateTokens(tokens);
        if (code == 0) code = prepare(options);
        return code;
    }
    int prepare(const std::vector<int>& options) {
        h.enabledOptions = options;
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        try {
            runSsaPasses(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    void useTarget(ExportTarget& target) {
        valuetest::useVarrowProperties(target);
        h.ctx.target = &target;
    }
    int lower() {
        try {
            lowerExports(*h.program, h.ctx);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    // Lowers and checks the verifier, the shape and the outputs.
    void lowerAndCheck(const std::string& name) {
        SCOPED_TRACE(name);
        const std::vector<InterpreterResult> before = runRows(h);
        ASSERT_TRUE(before[0].ok) << before[0].error << "\n" << h.dump();
        const std::set<OutputKey> ones = outputsWritingOneInUnchanged(*h.program);
        std::set<const IrInstruction*> earlier;
        for (IrInstruction* in : liveInstructions(*h.program))
            if (isDirectWrite(*in)) earlier.insert(in);
        const std::string original = h.dump();
        ASSERT_EQ(lower(), 0) << h.abortReason << "\n" << original;
        listing = original + "became\n" + h.dump();
        std::string messages;
        ASSERT_EQ(h.verify(&messages), 0) << messages << listing;
        expectLoweredShape(*h.program, earlier, regions, listing);
        expectSameOutputs(before, runRows(h), ones, listing);
    }
    IrProgram& program() { return *h.program; }
    std::string listing;
    // Whether the target places the export region (not with groups at EXIT).
    bool regions = true;
};

IrInstruction* firstWithOpcode(const IrProgram& program, uint32_t opcode) {
    const std::vector<IrInstruction*> all = valuetest::instructionsWithOpcode(program, opcode);
    return all.empty() ? nullptr : all[0];
}

IrInstruction* exportOf(const IrProgram& program, uint32_t kind, int32_t number = 0) {
    for (IrInstruction* e : exitExports(program))
        if (e->operand(0).kind == kind && e->operand(0).number == number) return e;
    return nullptr;
}

// The first instruction of a block behind its phis.
IrInstruction* firstBehindPhis(const Block* block) { return block->firstNonPhi(); }

// Group placement ---------------------------------------------------------------

// More exports than the target's limit (3): the group goes to the top of
// EXIT, counts all of them, and the values computed before EXIT are not
// forwarded (their blocks lie outside the group's region).
TEST(ExportGroupPlacement, MoreExportsThanTheLimitPutTheGroupAtTheTopOfExit) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd r0, in0, c0\nmov ec0, r0\nmov ec1, in1\nmov ec2, in0\n"
                         "mov ec3, c1\nend"),
              0)
        << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    ASSERT_NE(add, nullptr);
    b.lowerAndCheck("four colour exports");
    IrInstruction* group = b.program().exportGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->opcode(), OP_EXPORT_GROUP_PS);
    EXPECT_EQ(group->owner, b.program().exit);
    EXPECT_EQ(firstBehindPhis(b.program().exit), group) << b.listing;
    EXPECT_EQ(group->perChannel[0], 3u);
    EXPECT_EQ(exitExports(b.program()).size(), 4u);
    for (IrInstruction* e : exitExports(b.program())) EXPECT_TRUE(readsGroup(*e, group));
    EXPECT_FALSE(isDirectWrite(*add));
    for (Block* block = b.program().firstBlock(); block != nullptr;
         block = b.program().nextBlock(block))
        EXPECT_EQ((block->flags & BLOCK_FLAG_EXPORT_REGION) != 0, block->isExit())
            << "B" << block->index;
}

const char* const BRANCH_WITH_FETCH =
    "ps\ndcl_resource:3|0x0A000000\nmov r0, in0\nifc:2 in0.x, c0.x\nsample:3 r0, in0\n"
    "endif\nmul ec0, r0, c1\nmov ec1, in1\nend";
const char* const BRANCH_WITHOUT_FETCH =
    "ps\nmov r0, in0\nifc:2 in0.x, c0.x\nmul r0, in0, c2\nendif\nmul ec0, r0, c1\n"
    "mov ec1, in1\nend";

// A branch that reaches a fetch (flag 0x1): the group stays in the if's
// footer, which has two predecessors; the header and everything above it
// reach the fetch and stay outside the region.
TEST(ExportGroupPlacement, AFetchInABranchStopsTheGroupAtTheFooter) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor(BRANCH_WITH_FETCH), 0) << b.h.abortReason;
    b.lowerAndCheck("fetch in the then-branch");
    const IrInstruction* group = b.program().exportGroup;
    ASSERT_NE(group, nullptr);
    ASSERT_TRUE(group->owner->isIfFooter()) << b.listing;
    EXPECT_EQ(firstBehindPhis(group->owner), group) << b.listing;
    EXPECT_EQ(group->perChannel[0], 1u);
    const auto* footer = static_cast<const IfFooterBlock*>(group->owner);
    const IfHeaderBlock* header = footer->header;
    ASSERT_NE(header, nullptr);
    EXPECT_NE(header->flags & 0x1u, 0u) << "the header reaches the fetch";
    EXPECT_NE(b.program().entry->flags & 0x1u, 0u);
    EXPECT_EQ(header->flags & BLOCK_FLAG_EXPORT_REGION, 0u);
    EXPECT_EQ(header->thenBlock->flags & BLOCK_FLAG_EXPORT_REGION, 0u);
    EXPECT_NE(b.program().exit->flags & BLOCK_FLAG_EXPORT_REGION, 0u);
    // The multiply behind the footer writes EC0 itself.
    ASSERT_EQ(directWrites(b.program(), REGTYPE_EC).size(), 1u) << b.listing;
    EXPECT_EQ(directWrites(b.program(), REGTYPE_EC)[0]->opcode(), OP_MUL_V);
}

// Without the fetch nothing stops the group: it rises to ENTRY and the whole
// program is its region.
TEST(ExportGroupPlacement, WithoutAFetchTheGroupRisesToEntry) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor(BRANCH_WITHOUT_FETCH), 0) << b.h.abortReason;
    b.lowerAndCheck("no fetch");
    const IrInstruction* group = b.program().exportGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->owner, b.program().entry) << b.listing;
    EXPECT_EQ(b.program().entry->firstInstruction(), group);
    for (Block* block = b.program().firstBlock(); block != nullptr;
         block = b.program().nextBlock(block))
        EXPECT_NE(block->flags & BLOCK_FLAG_EXPORT_REGION, 0u) << "B" << block->index;
}

// Flags 0x1 and 0x2 travel to every block with a path to a marked block;
// flag 0x4 and other bits stay where they are.
TEST(ExportGroupPlacement, BranchFlagsReachEveryBlockWithAPathToAMarkedOne) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor(BRANCH_WITHOUT_FETCH), 0) << b.h.abortReason;
    IrProgram& p = b.program();
    computeDominators(p, b.h.ctx);
    IfHeaderBlock* header = nullptr;
    for (Block* block = p.firstBlock(); block != nullptr; block = p.nextBlock(block)) {
        block->flags &= ~0x7u;
        if (block->isIfHeader()) header = static_cast<IfHeaderBlock*>(block);
    }
    ASSERT_NE(header, nullptr);
    header->thenBlock->flags |= 0x2u | 0x4u;
    propagateBranchFlags(p, b.h.ctx);
    for (Block* block = p.firstBlock(); block != nullptr; block = p.nextBlock(block)) {
        const bool reaches = block == header->thenBlock || block->dominates(header);
        EXPECT_EQ((block->flags & 0x2u) != 0, reaches) << "B" << block->index;
        EXPECT_EQ((block->flags & 0x4u) != 0, block == header->thenBlock) << "B" << block->index;
        EXPECT_EQ(block->flags & 0x1u, 0u);
    }
}

// Masks -------------------------------------------------------------------------

constexpr uint32_t X_ZERO_UNCHANGED_W =
    makeSelector(MASK_WRITTEN, MASK_ZERO, MASK_SKIPPED, MASK_WRITTEN);

// An export writing 0.0 in y and leaving z unchanged, whose value is
// forwarded: the value's instruction writes x and w itself, a MOV of the
// literal 0.0 writes y, and z stays unchanged (the selection was taken
// before the export's own mask changed).
TEST(ExportMasks, ZeroBesideUnchangedIsWrittenByAMoveOfZeroWhenForwarded) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd ec0, in0, c0\nend"), 0) << b.h.abortReason;
    IrInstruction* e = exportOf(b.program(), REGTYPE_EC);
    ASSERT_NE(e, nullptr);
    e->operand(0).selector = X_ZERO_UNCHANGED_W;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    b.lowerAndCheck("forwarded");
    EXPECT_TRUE(exitExports(b.program()).empty()) << b.listing;
    ASSERT_TRUE(isDirectWrite(*add)) << b.listing;
    EXPECT_EQ(add->operand(0).kind, REGTYPE_EC);
    EXPECT_EQ(add->operand(0).selector, makeSelector(0, 1, 1, 0)) << b.listing;
    const std::vector<IrInstruction*> writes = directWrites(b.program(), REGTYPE_EC);
    ASSERT_EQ(writes.size(), 2u) << b.listing;
    IrInstruction* zero = writes[0] == add ? writes[1] : writes[0];
    EXPECT_EQ(zero->opcode(), OP_MOV);
    EXPECT_EQ(zero->operand(0).selector, WRITE_MASK_Y);
    ASSERT_NE(zero->operand(1).definition, nullptr);
    uint32_t word = 1;
    EXPECT_TRUE(readLiteralComponent(zero->operand(1).definition,
                                     selectorByte(zero->operand(1).selector, 1), &word));
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(IrInstruction::fromNode(add->next), zero) << "the zero move follows the writer";
}

// The same export whose value has a second use stays: chained to the group,
// it writes 1.0 in the channel it left unchanged.
TEST(ExportMasks, ZeroBesideUnchangedWritesOneWhenTheExportStays) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd r0, in0, c0\nmov ec0, r0\nmov ec1, r0\nend"), 0)
        << b.h.abortReason;
    IrInstruction* e = exportOf(b.program(), REGTYPE_EC, 0);
    ASSERT_NE(e, nullptr);
    e->operand(0).selector = X_ZERO_UNCHANGED_W;
    b.lowerAndCheck("chained");
    ASSERT_TRUE(e->isLive());
    EXPECT_EQ(e->operand(0).selector,
              makeSelector(MASK_WRITTEN, MASK_ZERO, MASK_ONE, MASK_WRITTEN));
    EXPECT_TRUE(readsGroup(*e, b.program().exportGroup));
}

// Exports that stay ------------------------------------------------------------

// A value with a second use is neither rewritten nor copied: both exports
// stay, chained to the group, and the group counts both.
TEST(ExportForwarding, AValueWithASecondUseStaysAnExport) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd r0, in0, c0\nmov ec0, r0\nmov ec1, r0\nend"), 0)
        << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    ASSERT_NE(add, nullptr);
    const uint32_t mask = add->operand(0).selector;
    const size_t moves = valuetest::instructionsWithOpcode(b.program(), OP_MOV).size();
    b.lowerAndCheck("second use");
    EXPECT_FALSE(isDirectWrite(*add));
    EXPECT_EQ(add->dstCount, 1);
    EXPECT_EQ(add->operand(0).selector, mask);
    EXPECT_EQ(valuetest::instructionsWithOpcode(b.program(), OP_MOV).size(), moves);
    ASSERT_EQ(exitExports(b.program()).size(), 2u);
    for (IrInstruction* e : exitExports(b.program())) {
        EXPECT_EQ(e->operand(1).definition, add);
        EXPECT_TRUE(readsGroup(*e, b.program().exportGroup));
    }
    EXPECT_EQ(b.program().exportGroup->perChannel[0], 1u);
}

// Position exports -----------------------------------------------------------------

// EP and ES computed in one block by single-use ALU instructions: no EP or
// ES export is left, the instructions write EP 0 and ES 0 themselves,
// chained to the position group (count 1) at the top of their block.
TEST(PositionExports, SingleUseAluValuesWritePositionAndSizeDirectly) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("vs\nadd ep0, v0, c0\nmul es0, v1, c1\nend"), 0) << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    IrInstruction* mul = firstWithOpcode(b.program(), OP_MUL_V);
    b.lowerAndCheck("EP and ES");
    EXPECT_EQ(exportOf(b.program(), REGTYPE_EP), nullptr) << b.listing;
    EXPECT_EQ(exportOf(b.program(), REGTYPE_ES), nullptr) << b.listing;
    const IrInstruction* group = b.program().positionExportGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->opcode(), OP_EXPORT_GROUP_POS);
    EXPECT_EQ(group->operand(0).kind, REGTYPE_P_RSC);
    EXPECT_EQ(group->perChannel[0], 1u);
    EXPECT_EQ(group->owner, add->owner);
    EXPECT_EQ(firstBehindPhis(add->owner), group);
    for (IrInstruction* in : {add, mul}) {
        EXPECT_TRUE(isDirectWrite(*in)) << b.listing;
        EXPECT_TRUE(readsGroup(*in, group));
        EXPECT_EQ(in->operand(0).number, 0);
    }
    EXPECT_EQ(add->operand(0).kind, REGTYPE_EP);
    EXPECT_EQ(mul->operand(0).kind, REGTYPE_ES);
}

// A position value with a second use: the group goes to the top of EXIT
// and both exports stay, chained to it.
TEST(PositionExports, AValueWithASecondUseKeepsBothExportsAtExit) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("vs\nadd r0, v0, c0\nmov ep0, r0\nmul es0, r0, c1\nend"), 0)
        << b.h.abortReason;
    b.lowerAndCheck("shared value");
    const IrInstruction* group = b.program().positionExportGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->owner, b.program().exit);
    EXPECT_EQ(group->perChannel[0], 1u);
    for (uint32_t kind : {REGTYPE_EP, REGTYPE_ES}) {
        IrInstruction* e = exportOf(b.program(), kind);
        ASSERT_NE(e, nullptr) << b.listing;
        EXPECT_TRUE(readsGroup(*e, group));
    }
}

// Without option 44 the group goes to the top of the EP export's block and
// both exports are chained to it.
TEST(PositionExports, WithoutOption44TheExportsAreChainedAtTheirBlock) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("vs\nadd ep0, v0, c0\nmul es0, v1, c1\nend", OPTIONS_WITHOUT_44), 0)
        << b.h.abortReason;
    b.lowerAndCheck("option 44 off");
    const IrInstruction* group = b.program().positionExportGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(firstBehindPhis(b.program().exit), group) << b.listing;
    EXPECT_EQ(group->perChannel[0], 1u);
    EXPECT_NE(exportOf(b.program(), REGTYPE_EP), nullptr);
    EXPECT_NE(exportOf(b.program(), REGTYPE_ES), nullptr);
}

// EP alone: a vector ALU value read with the identity swizzle writes EP 0,
// and the count is 0. A dot product (not a vector ALU operation) stays an
// export.
TEST(PositionExports, PositionAloneIsWrittenDirectlyOnlyThroughTheIdentity) {
    struct Case {
        const char* il;
        bool direct;
    };
    for (const Case& c :
         {Case{"vs\nadd ep0, v0, c0\nend", true}, Case{"vs\ndp4 ep0, v0, c0\nend", false}}) {
        ExportBuild b;
        ASSERT_EQ(b.buildFor(c.il), 0) << b.h.abortReason;
        b.lowerAndCheck(c.il);
        const IrInstruction* group = b.program().positionExportGroup;
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->perChannel[0], 0u);
        EXPECT_EQ(exportOf(b.program(), REGTYPE_EP) == nullptr, c.direct) << b.listing;
        EXPECT_EQ(directWrites(b.program(), REGTYPE_EP).size(), c.direct ? 1u : 0u);
    }
}

// With ES, the chain of partial writes behind the EP value writes EP 0 as
// far as its members qualify: four dot products in one block all do.
TEST(PositionExports, APartialWriteChainWritesPositionDirectly) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("vs\ndp4 r0.x, v0, c0\ndp4 r0.y, v0, c1\ndp4 r0.z, v0, c2\n"
                         "dp4 r0.w, v0, c3\nmov ep0, r0\nmov es0, v1\nend"),
              0)
        << b.h.abortReason;
    b.lowerAndCheck("dot product chain");
    EXPECT_EQ(exportOf(b.program(), REGTYPE_EP), nullptr) << b.listing;
    const std::vector<IrInstruction*> writes = directWrites(b.program(), REGTYPE_EP);
    ASSERT_EQ(writes.size(), 4u) << b.listing;
    for (IrInstruction* in : writes) {
        EXPECT_EQ(in->opcode(), OP_DOT4_V);
        EXPECT_FALSE(in->hasPreviousValue());
        EXPECT_TRUE(isSingleChannelMask(in->operand(0).selector));
    }
    EXPECT_EQ(directWrites(b.program(), REGTYPE_ES).size(), 1u);
}

// Where the chain meets a value with another use, a MOV copy of it writes
// the remaining channels; the shared value stays as it is.
TEST(PositionExports, TheChainStopsAtASharedValueWithACopy) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("vs\nadd r0, v0, c0\nmul r1, r0, c2\nmov r0.w, v1\nmov ep0, r0\n"
                         "mov es0, r1\nend"),
              0)
        << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    IrInstruction* mul = firstWithOpcode(b.program(), OP_MUL_V);
    b.lowerAndCheck("shared value in the chain");
    EXPECT_FALSE(isDirectWrite(*add));
    EXPECT_TRUE(isDirectWrite(*mul));
    const std::vector<IrInstruction*> writes = directWrites(b.program(), REGTYPE_EP);
    ASSERT_EQ(writes.size(), 2u) << b.listing;
    bool copy = false, partial = false;
    for (IrInstruction* in : writes) {
        if (in->operand(1).definition == add) {
            copy = true;
            EXPECT_EQ(in->operand(0).selector, makeSelector(0, 0, 0, 1));
        } else {
            partial = true;
            EXPECT_EQ(in->operand(0).selector, WRITE_MASK_W);
        }
    }
    EXPECT_TRUE(copy && partial) << b.listing;
}

// Forwarding ---------------------------------------------------------------------

// A phi of two single-use values: each branch writes the output itself and
// the phi goes.
TEST(ExportForwarding, BothSourcesOfAPhiWriteTheOutputInTheirBranches) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nifc:2 in0.x, c0.x\nadd r0, in0, c1\nelse\nmul r0, in0, c2\n"
                         "endif\nmov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    IrInstruction* mul = firstWithOpcode(b.program(), OP_MUL_V);
    b.lowerAndCheck("phi");
    EXPECT_TRUE(valuetest::instructionsWithOpcode(b.program(), OP_PHI).empty()) << b.listing;
    EXPECT_TRUE(exitExports(b.program()).empty());
    EXPECT_TRUE(isDirectWrite(*add));
    EXPECT_TRUE(isDirectWrite(*mul));
}

// A value read through another swizzle: a vector ALU instruction writes
// the output with its sources re-channelled, a dot product (one value in
// every channel) as it is.
TEST(ExportForwarding, ASwizzledValueIsReChannelledWhereItDiffersPerChannel) {
    struct Case {
        const char* il;
        uint32_t opcode;
        uint32_t sourceSwizzle;  // of source 1 after lowering
    };
    const Case cases[] = {
        {"ps\nadd r0, in0, c0\nmov ec0, r0.yxwz\nend", OP_ADD_V, makeSelector(1, 0, 3, 2)},
        {"ps\ndp4 r0, in0, c0\nmov ec0, r0.yxwz\nend", OP_DOT4_V, SWIZZLE_IDENTITY},
    };
    for (const Case& c : cases) {
        ExportBuild b;
        ASSERT_EQ(b.buildFor(c.il), 0) << b.h.abortReason;
        IrInstruction* value = firstWithOpcode(b.program(), c.opcode);
        ASSERT_NE(value, nullptr);
        b.lowerAndCheck(c.il);
        EXPECT_TRUE(isDirectWrite(*value)) << b.listing;
        EXPECT_EQ(value->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(value->operand(1).selector, c.sourceSwizzle) << b.listing;
        EXPECT_TRUE(exitExports(b.program()).empty());
    }
}

// A partial move of a single-use value goes: the value writes z and w, the
// partial write it stood on writes x and y.
TEST(ExportForwarding, APlainPartialMoveIsBypassed) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd r1, in0, c1\nmul r0.xy, in0, c0\nmov r0.zw, r1\n"
                         "mov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    IrInstruction* mul = firstWithOpcode(b.program(), OP_MUL_V);
    b.lowerAndCheck("partial move");
    ASSERT_TRUE(isDirectWrite(*add)) << b.listing;
    ASSERT_TRUE(isDirectWrite(*mul)) << b.listing;
    EXPECT_EQ(add->operand(0).selector, makeSelector(1, 1, 0, 0));
    EXPECT_EQ(mul->operand(0).selector, makeSelector(0, 0, 1, 1));
    EXPECT_FALSE(mul->hasPreviousValue());
    for (IrInstruction* in : liveInstructions(b.program()))
        EXPECT_FALSE(in->category() == 21 && in->operand(0).kind == REGTYPE_R &&
                     in->operand(0).selector == makeSelector(1, 1, 0, 0))
            << b.listing;
}

// A saturating partial move is not bypassed (the saturate would be lost):
// it writes z and w itself.
TEST(ExportForwarding, ASaturatingMoveWritesTheOutputItself) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd r1, in0, c1\nmul r0.xy, in0, c0\nmov r0.zw_sat, r1\n"
                         "mov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    b.lowerAndCheck("saturating move");
    const std::vector<IrInstruction*> writes = directWrites(b.program(), REGTYPE_EC);
    bool saturatedMove = false;
    for (IrInstruction* in : writes) saturatedMove |= in->category() == 21 && in->saturate != 0;
    EXPECT_TRUE(saturatedMove) << b.listing;
}

// The partial write behind a loop writes x itself; y, z and w come from
// the loop header's phi, which the loop reads too: a copy writes them, at
// the top of the post-loop footer rather than in the header.
TEST(ExportForwarding, ACopyOfALoopHeaderValueGoesToThePostLoopFooter) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nmov r0, in0\nloop i0\nadd r0, r0, c1\nendloop\nmov r0.x, c2\n"
                         "mov ec0, r0\nend"),
              0)
        << b.h.abortReason;
    b.lowerAndCheck("loop");
    const std::vector<IrInstruction*> writes = directWrites(b.program(), REGTYPE_EC);
    ASSERT_EQ(writes.size(), 2u) << b.listing;
    const IrInstruction* copy = nullptr;
    for (const IrInstruction* in : writes)
        if (in->operand(1).definition != nullptr && in->operand(1).definition->isPhi()) copy = in;
    ASSERT_NE(copy, nullptr) << b.listing;
    EXPECT_EQ(copy->opcode(), OP_MOV);
    EXPECT_EQ(copy->operand(0).selector, makeSelector(1, 0, 0, 0));
    EXPECT_TRUE(copy->owner->isPostLoopFooter()) << b.listing;
    EXPECT_TRUE(copy->operand(1).definition->owner->isLoopHeader());
}

// Groups of the other kinds -------------------------------------------------------

// Kinds 0 and 2 get a vertex group, 1 a pixel group, 3 none; kinds 4 and 5
// keep the group they hold and get a vertex group when they hold none.
TEST(ExportGroupKinds, EachKindGetsItsGroup) {
    struct Case {
        int32_t kind;
        bool holdsOne;
        uint32_t opcode;  // 0: no group
    };
    const Case cases[] = {
        {0, false, OP_EXPORT_GROUP_VS}, {1, false, OP_EXPORT_GROUP_PS},
        {2, false, OP_EXPORT_GROUP_VS}, {3, false, 0},
        {4, false, OP_EXPORT_GROUP_VS}, {5, false, OP_EXPORT_GROUP_VS},
        {4, true, OP_EXPORT_GROUP_PS},  {5, true, OP_EXPORT_GROUP_PS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        ExportBuild b;
        ASSERT_EQ(b.buildFor("vs\nadd ep0, v0, c0\nend"), 0) << b.h.abortReason;
        IrProgram& p = b.program();
        computeDominators(p, b.h.ctx);
        p.shaderKind = c.kind;
        IrInstruction* held = nullptr;
        if (c.holdsOne) {
            held = IrInstruction::create(OP_EXPORT_GROUP_PS, b.h.ctx);
            p.exportGroup = held;
        }
        IrInstruction* g = createExportGroup(p, 2, b.h.ctx);
        if (c.opcode == 0) {
            EXPECT_EQ(g, nullptr);
            continue;
        }
        ASSERT_NE(g, nullptr);
        if (held != nullptr) {
            EXPECT_EQ(g, held);
        }
        EXPECT_EQ(g->opcode(), c.opcode);
        EXPECT_EQ(g->operand(0).kind, REGTYPE_IC_RSC);
        EXPECT_EQ(g->perChannel[0], 1u);
        EXPECT_EQ(p.exportGroup, g);
        EXPECT_NE(g->owner, nullptr);
        EXPECT_TRUE(g->isLive());
        std::string messages;
        EXPECT_EQ(b.h.verify(&messages), 0) << messages;
    }
}

// Use counts ---------------------------------------------------------------------

// recountUses makes every count and list what the live sources say, whatever
// they held before: one count and one list entry per reading source, the
// entries in program order. r0 is read six times (a list that must hold
// more than its first room), twice by one instruction.
TEST(UseCounts, RecountingRebuildsEveryCountAndListFromTheReads) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("vs\nadd r0, v0, c0\nmul r1, r0, r0\nadd r2, r1, r0\n"
                         "mad r3, r0, r1, r2\nmul r4, r3, r0\nmad ep0, r4, r0, r3\nend"),
              0)
        << b.h.abortReason;
    IrProgram& p = b.program();
    IrContext& ctx = b.h.ctx;
    ASSERT_EQ(ctx.program, &p);
    p.flags |= PROGRAM_USE_LISTS;
    // Wrong counts and lists: some missing, some holding strangers.
    const std::vector<IrInstruction*> live = liveInstructions(p);
    for (size_t k = 0; k < live.size(); ++k) {
        IrInstruction* in = live[k];
        in->useCountRaw = p.useCountBase + 7;
        if (k % 2 == 0) {
            in->uses = nullptr;
        } else {
            in->uses = IrPtrVector::create(ctx, IR_POOL_PASS);
            in->uses->push(live[0]);
        }
    }
    recountUses(p, ctx);
    std::map<const IrInstruction*, std::vector<IrInstruction*>> readers;
    for (IrInstruction* in : live)
        for (int i = 1; i <= in->srcCount; ++i)
            if (const IrInstruction* d = in->operand(i).definition) readers[d].push_back(in);
    const IrInstruction* r0 = firstWithOpcode(p, OP_ADD_V);
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(readers[r0].size(), 6u) << b.h.dump();
    for (IrInstruction* in : live) {
        const std::vector<IrInstruction*>& expected = readers[in];
        EXPECT_EQ(in->useCount(p), static_cast<int32_t>(expected.size())) << "%" << in->id;
        if (expected.empty()) continue;
        ASSERT_NE(in->uses, nullptr) << "%" << in->id;
        const std::vector<IrInstruction*> listed(
            reinterpret_cast<IrInstruction**>(in->uses->begin()),
            reinterpret_cast<IrInstruction**>(in->uses->end()));
        EXPECT_EQ(listed, expected) << "%" << in->id << "\n" << b.h.dump();
    }
}

// Other target answers -------------------------------------------------------------

// An export of a MIX (the sum's x, y and z, 1.0 in w) whose definition the
// MIX alone reads: the MIX is pushed into the sum, which then computes the
// MIX's value and writes the output itself; the export's use moves with
// the push, counted once.
TEST(ExportForwarding, AMixIsPushedIntoItsDefinitionWhichWritesTheOutput) {
    ExportBuild b;
    ASSERT_EQ(b.buildFor("ps\nadd r0, in0, c0\nmov ec0, r0\nend"), 0) << b.h.abortReason;
    IrContext& ctx = b.h.ctx;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    ASSERT_NE(add, nullptr);
    IrInstruction* e = nullptr;
    for (IrInstruction* in : liveInstructions(b.program()))
        if (in->category() == CATEGORY_EXPORT && in->operand(1).definition == add) e = in;
    ASSERT_NE(e, nullptr) << b.h.dump();
    // The sum computes x, y and z only: every component it computes is the
    // MIX's.
    add->operand(0).selector = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED);
    IrInstruction* mix = createMixInstruction(2, WRITE_MASK_ALL, *add, ctx, bits(1.0f));
    mix->operand(1).selector = makeSelector(0, 1, 2, SWIZZLE_UNUSED);
    mix->operand(2).selector = makeSelector(SWIZZLE_UNUSED, SWIZZLE_UNUSED, SWIZZLE_UNUSED, 3);
    e->owner->insertInstructionBefore(e, mix);
    mix->flags[0] |= INSTR_LIVE;
    // The export reads the MIX, which already counts that use.
    dropReaderUse(add, e, ctx);
    e->setOperandDefinitionRaw(1, mix, ctx);
    if (mix->uses == nullptr) mix->uses = IrPtrVector::create(ctx, IR_POOL_PASS);
    mix->uses->push(e);
    recountUses(b.program(), ctx);

    const auto tableOf = [] {
        SimplifierRuleTable rules{};
        rules.canPushMixThroughDefinition = [](IrInstruction* m, IrContext& c) {
            return canPushMixThroughDefinition(*m, c);
        };
        rules.pushMixThroughDefinition = [](IrInstruction* m, IrContext& c) {
            return pushMixThroughDefinition(*m, c);
        };
        return rules;
    };
    const SimplifierRuleTable rules = tableOf();
    ctx.simplifierRules = &rules;
    b.lowerAndCheck("MIX pushed");
    ctx.simplifierRules = nullptr;
    EXPECT_TRUE(isDirectWrite(*add)) << b.listing;
    EXPECT_FALSE(mix->isLive()) << b.listing;
    // Every use count is what the reads make it.
    std::map<const IrInstruction*, int32_t> reads;
    for (IrInstruction* in : liveInstructions(b.program()))
        for (int i = 1; i <= in->srcCount; ++i)
            if (const IrInstruction* d = in->operand(i).definition) ++reads[d];
    for (IrInstruction* in : liveInstructions(b.program()))
        EXPECT_EQ(in->useCount(b.program()), reads[in]) << "%" << in->id << "\n" << b.listing;
}

// A target that does not place groups: one group at the top of ENTRY serves
// every export, every block is in its region and values are forwarded.
TEST(ExportTargets, ATargetThatPlacesNoGroupsGetsOneAtEntry) {
    ExportBuild b;
    ExportTarget target;
    target.places = false;
    b.useTarget(target);
    ASSERT_EQ(b.buildFor("ps\nadd ec0, in0, c0\nmov ec1, in1\nend"), 0) << b.h.abortReason;
    IrInstruction* add = firstWithOpcode(b.program(), OP_ADD_V);
    const std::vector<InterpreterResult> before = runRows(b.h);
    ASSERT_EQ(b.lower(), 0) << b.h.abortReason;
    std::string messages;
    ASSERT_EQ(b.h.verify(&messages), 0) << messages;
    expectSameOutputs(before, runRows(b.h), {}, b.h.dump());
    IrInstruction* group = b.program().exportGroup;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->opcode(), OP_EXPORT_GROUP_POS);
    EXPECT_EQ(group->operand(0).kind, REGTYPE_IC_RSC);
    EXPECT_EQ(b.program().entry->firstInstruction(), group);
    for (Block* block = b.program().firstBlock(); block != nullptr;
         block = b.program().nextBlock(block))
        EXPECT_NE(block->flags & BLOCK_FLAG_EXPORT_REGION, 0u);
    EXPECT_TRUE(isDirectWrite(*add));
    EXPECT_TRUE(readsGroup(*add, group));
    IrInstruction* e1 = exportOf(b.program(), REGTYPE_EC, 1);
    ASSERT_NE(e1, nullptr);
    EXPECT_TRUE(readsGroup(*e1, group));
    EXPECT_EQ(target.told, 1);
    EXPECT_NE(b.program().flags & PROGRAM_FLAG_EXPORTS_LOWERED, 0u);
}

// A target that keeps the groups at EXIT: the position group first, the
// export group behind it, each export chained to the group of its kind and
// nothing forwarded.
TEST(ExportTargets, GroupsAtExitTakeTheirExportsByKind) {
    ExportBuild b;
    ExportTarget target;
    target.atExit = true;
    b.useTarget(target);
    b.regions = false;
    ASSERT_EQ(b.buildFor("vs\nadd ep0, v0, c0\nmul es0, v1, c1\nmov in0, v2\n"
                         "mov in1, v3\nend"),
              0)
        << b.h.abortReason;
    b.lowerAndCheck("groups at EXIT");
    IrProgram& p = b.program();
    IrInstruction* positions = p.positionExportGroup;
    IrInstruction* group = p.exportGroup;
    ASSERT_NE(positions, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(firstBehindPhis(p.exit), positions);
    EXPECT_EQ(IrInstruction::fromNode(positions->next), group);
    EXPECT_EQ(positions->perChannel[0], 1u);
    EXPECT_EQ(group->perChannel[0], 1u);
    for (IrInstruction* e : exitExports(p))
        EXPECT_TRUE(readsGroup(
            *e, RegisterTypeTable::isPositionExport(e->operand(0).kind) ? positions : group));
    for (IrInstruction* in : liveInstructions(p)) EXPECT_FALSE(isDirectWrite(*in));
}

// Constants as output shifts ------------------------------------------------------

// A move of a literal whose written channels all read one output-shift
// multiplier becomes a move of (1, 1, 1, 1) with that shift, when the
// target accepts the shift; anything else stays.
TEST(ExportConstants, AMultiplierLiteralBecomesAnOutputShift) {
    struct Case {
        float values[4];
        uint32_t mask;
        int32_t maxShift;  // the target accepts -maxShift..maxShift
        int expected;      // 1 done, 0 not
        int32_t shift;
    };
    const Case cases[] = {
        {{2.0f, 2.0f, 2.0f, 2.0f}, WRITE_MASK_ALL, 3, 1, 1},
        {{0.125f, 0.125f, 0.125f, 0.125f}, WRITE_MASK_ALL, 3, 1, -3},
        {{8.0f, 3.0f, 8.0f, 8.0f}, makeSelector(0, 1, 0, 0), 3, 1, 3},
        {{1.0f, 1.0f, 1.0f, 1.0f}, WRITE_MASK_ALL, 0, 1, 0},
        {{3.0f, 3.0f, 3.0f, 3.0f}, WRITE_MASK_ALL, 3, 0, 0},
        {{2.0f, 4.0f, 2.0f, 2.0f}, WRITE_MASK_ALL, 3, 0, 0},
        {{2.0f, 2.0f, 2.0f, 2.0f}, WRITE_MASK_ALL, 0, 0, 0},
        {{-2.0f, -2.0f, -2.0f, -2.0f}, WRITE_MASK_ALL, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.values[0]) + " " + std::to_string(c.values[1]));
        ExportBuild b;
        ExportTarget target;
        target.minShift = -c.maxShift;
        target.maxShift = c.maxShift;
        b.useTarget(target);
        ASSERT_EQ(b.buildFor("ps\nadd ec0, in0, c0\nend"), 0) << b.h.abortReason;
        IrProgram& p = b.program();
        IrInstruction* add = firstWithOpcode(p, OP_ADD_V);
        IrInstruction* move = IrInstruction::create(OP_MOV, b.h.ctx);
        move->operand(0).kind = REGTYPE_R;
        move->operand(0).number = move->id;
        move->operand(0).selector = c.mask;
        move->operand(1).selector = SWIZZLE_IDENTITY;
        setFloatLiteralOperand(*move, b.h.ctx, 1, c.values);
        add->owner->insertInstructionAfter(add, move);
        IrInterpreter before(b.h.ctx);
        giveInputs(before, p, rows()[0]);
        ASSERT_TRUE(before.run(p).ok);
        const InterpreterValue expected = *before.valueOf(move);
        EXPECT_EQ(exportConstantAsShift(p, move, b.h.ctx), c.expected);
        EXPECT_EQ(move->outputShift, c.shift);
        IrInterpreter after(b.h.ctx);
        giveInputs(after, p, rows()[0]);
        ASSERT_TRUE(after.run(p).ok);
        const InterpreterValue* got = after.valueOf(move);
        ASSERT_NE(got, nullptr);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(got->has(k), expected.has(k));
            if (expected.has(k)) {
                EXPECT_EQ(got->words[k], expected.words[k]);
            }
        }
        if (c.expected == 1) {
            uint32_t word = 0;
            EXPECT_TRUE(readLiteralComponent(move->operand(1).definition,
                                             selectorByte(move->operand(1).selector, 0), &word));
            EXPECT_EQ(word, bits(1.0f));
        }
    }
}

// Where the target supplies (1, 1, 1, 1) itself, a forwarded move of such a
// literal writes the output through an output shift.
TEST(ExportConstants, ForwardingUsesTheShiftWhereTheTargetHasTheOnes) {
    ExportBuild b;
    ExportTarget target;
    target.onesBuiltIn = true;
    target.minShift = -3;
    target.maxShift = 3;
    b.useTarget(target);
    ASSERT_EQ(b.buildFor("ps\nadd ec0, in0, c0\nend"), 0) << b.h.abortReason;
    IrProgram& p = b.program();
    IrInstruction* add = firstWithOpcode(p, OP_ADD_V);
    IrInstruction* e = exportOf(p, REGTYPE_EC);
    IrInstruction* move = IrInstruction::create(OP_MOV, b.h.ctx);
    move->operand(0).kind = REGTYPE_R;
    move->operand(0).number = move->id;
    move->operand(0).selector = WRITE_MASK_X;
    move->operand(1).selector = SWIZZLE_IDENTITY;
    // Distinct values keep the identity swizzle (plain operands); x reads 4.
    const float values[4] = {4.0f, 2.0f, 1.0f, 0.5f};
    setFloatLiteralOperand(*move, b.h.ctx, 1, values);
    ASSERT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);
    add->owner->insertInstructionAfter(add, move);
    e->operand(1).definition = move;
    e->operand(0).selector = WRITE_MASK_X;
    b.lowerAndCheck("literal move");
    ASSERT_TRUE(isDirectWrite(*move)) << b.listing;
    EXPECT_EQ(move->outputShift, 2);
}

// The driver's programs ----------------------------------------------------------

// Every vertex and pixel program of the fixed-function translators: the
// lowering keeps the outputs and the shape, and forwards the values of
// most exports.
void expectCorpusLowered(const std::vector<iltest::FftProgramCase>& cases, int* forwarded,
                         int* total) {
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExportBuild b;
        ASSERT_EQ(b.buildTokens(c.tokens), 0) << b.h.abortReason;
        const size_t exports = exitExports(b.program()).size();
        b.lowerAndCheck(c.name);
        *total += static_cast<int>(exports);
        *forwarded += static_cast<int>(exports - exitExports(b.program()).size());
        if (b.program().shaderKind == 0) {
            const IrInstruction* positions = b.program().positionExportGroup;
            ASSERT_NE(positions, nullptr);
            EXPECT_NE(positions->owner, nullptr);
        }
    }
}

TEST(ExportCorpus, DriverVertexProgramsKeepTheirOutputs) {
    int forwarded = 0, total = 0;
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    cases.push_back(iltest::largestVertexProgram());
    expectCorpusLowered(cases, &forwarded, &total);
    EXPECT_GT(forwarded, total / 2) << forwarded << " of " << total << " exports forwarded";
}

TEST(ExportCorpus, DriverPixelProgramsKeepTheirOutputs) {
    int forwarded = 0, total = 0;
    expectCorpusLowered(iltest::pixelProgramCases(), &forwarded, &total);
    EXPECT_GT(forwarded, total / 2) << forwarded << " of " << total << " exports forwarded";
}

// IR dumps ---------------------------------------------------------------------

// The instruction lines of the block whose header line starts with
// `header` ("B0 ENTRY"), in order.
std::vector<std::string> blockLines(const std::string& dump, const std::string& header) {
    std::vector<std::string> lines;
    bool inside = false;
    size_t start = 0;
    while (start < dump.size()) {
        size_t end = dump.find('\n', start);
        if (end == std::string::npos) end = dump.size();
        const std::string line = dump.substr(start, end - start);
        start = end + 1;
        if (line.rfind("B", 0) == 0) {
            inside = line.rfind(header, 0) == 0;
            continue;
        }
        if (inside && line.rfind("  ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& line, const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
        if (line.find(p) == std::string::npos) return false;
    return true;
}

bool anyLine(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    for (const std::string& line : lines)
        if (contains(line, parts)) return true;
    return false;
}

const iltest::FftProgramCase& caseNamed(const std::vector<iltest::FftProgramCase>& cases,
                                        const std::string& name) {
    for (const iltest::FftProgramCase& c : cases)
        if (c.name == name) return c;
    ADD_FAILURE() << "no program named " << name;
    return cases[0];
}

// A vertex program with a transformed position and a passed-on colour: the
// export group heads ENTRY, the colour's move writes INC0 itself, chained to
// it; the position (a chain of dot products, no vector ALU value) stays an
// export, chained to the position group at the top of EXIT.
TEST(ExportDumps, VertexProgram) {
    ExportBuild b;
    ASSERT_EQ(b.buildTokens(caseNamed(iltest::vertexProgramCases(), "general transform").tokens),
              0);
    b.lowerAndCheck("general transform");
    const std::string dump = b.h.dump();
    const std::vector<std::string> entry = blockLines(dump, "B0 ENTRY");
    ASSERT_FALSE(entry.empty()) << dump;
    EXPECT_TRUE(contains(entry[0], {"EXPORT_GROUP_VS IC_RSC0.xyzw"})) << dump;
    const std::string group = "%" + std::to_string(b.program().exportGroup->id) + ".xyzw";
    const std::string positions =
        "%" + std::to_string(b.program().positionExportGroup->id) + ".xyzw";
    EXPECT_TRUE(
        anyLine(blockLines(dump, "B2 SIMPLE"), {"MOV INC00.xyzw, V1.xyzw, " + group, "[0x42]"}))
        << dump;
    const std::vector<std::string> exit = blockLines(dump, "B1 EXIT");
    ASSERT_EQ(exit.size(), 2u) << dump;
    EXPECT_TRUE(contains(exit[0], {"EXPORT_GROUP_POS P_RSC0.xyzw"})) << dump;
    EXPECT_TRUE(contains(exit[1], {"EXPORT EP0.xyzw, %", ".xyzw, " + positions})) << dump;
    EXPECT_EQ(dump.find("EXPORT INC0"), std::string::npos) << dump;
}

// A pixel program with one texture stage: the group goes in front of the
// fetch's block (EXIT has that block as its only predecessor), the
// saturating multiply and move write the colour's xyz and w themselves (the
// move without its previous value), and EXIT is left empty.
TEST(ExportDumps, PixelProgram) {
    ExportBuild b;
    ASSERT_EQ(b.buildTokens(caseNamed(iltest::pixelProgramCases(), "one stage").tokens), 0);
    b.lowerAndCheck("one stage");
    const std::string dump = b.h.dump();
    const std::string group = "%" + std::to_string(b.program().exportGroup->id) + ".xyzw";
    const std::vector<std::string> body = blockLines(dump, "B2 SIMPLE");
    ASSERT_FALSE(body.empty()) << dump;
    EXPECT_TRUE(contains(body[0], {"EXPORT_GROUP_PS IC_RSC0.xyzw"})) << dump;
    EXPECT_TRUE(anyLine(body, {"SAMPLE_102 R"})) << dump;
    EXPECT_TRUE(anyLine(body, {"MULv_sat EC0.xyz_, ", ".xyzw, " + group, "[0x42]"})) << dump;
    EXPECT_TRUE(anyLine(body, {"MOV_sat EC0.___w, %", ".xyzw, " + group + " [0x42]"})) << dump;
    EXPECT_TRUE(blockLines(dump, "B1 EXIT").empty()) << dump;
    EXPECT_EQ(dump.find("EXPORT EC0"), std::string::npos) << dump;
}

}  // namespace
