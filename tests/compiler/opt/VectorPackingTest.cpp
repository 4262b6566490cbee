// Vector packing: pairs of one opcode merged into one vector instruction.
//
// Programs come from IL through the program build and the SSA passes. Each
// case runs the IR interpreter before and after the packing on a table of
// inputs with signed zeros, infinities, NaN and denormals (every output word
// must stay the same) and runs the verifier after the pass. The cases follow
// the packer's rules: pairs computing the same sources in free channels
// merge with score 1000; a pair needing one gather scores 250c - 2000 and
// merges only once eight candidates share it; equal computations share a
// slot; instructions reading each other never merge; a program gets at most
// 24 merges and only its first 1024 pairs are tried; under option 60 a
// w-only result is never packed. Gathers copy words exactly, so -0.0, NaN
// payloads and denormals reach the merged instruction unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/Combining.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/ExportLowering.h"
#include "compiler/opt/UsedComponents.h"
#include "compiler/opt/VectorPacking.h"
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

// Input words: ordinary values, signed zeros, infinities, NaN payloads and
// denormals.
const std::vector<uint32_t>& inputWords() {
    static const std::vector<uint32_t> words = {
        bits(1.0f),  bits(-0.0f), bits(0.0f),  bits(inf()),      bits(-inf()),
        bits(nan()), bits(2.5f),  bits(-3.0f), bits(denormal()), bits(-denormal()),
        bits(0.5f),  bits(-1.0f), bits(7.0f),  bits(-0.0f),      bits(-2.0f),
        0x7FC00001u, bits(1.0f),  bits(-0.0f), bits(3.0f),       0x807FFFFFu,
    };
    return words;
}

void expectSameRuns(const std::vector<InterpreterResult>& before,
                    const std::vector<InterpreterResult>& after, const std::string& listing) {
    ASSERT_EQ(before.size(), after.size());
    for (size_t row = 0; row < before.size(); ++row) {
        ASSERT_TRUE(before[row].ok) << before[row].error << "\n" << listing;
        ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << listing;
        ASSERT_FALSE(before[row].outputs.empty());
        EXPECT_EQ(before[row].undefinedReads.empty(), after[row].undefinedReads.empty())
            << "row " << row << "\n"
            << listing;
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
            << "row " << row << ": " << difference << "\n"
            << listing;
    }
}

int liveOpcodeCount(const IrProgram& program, uint32_t opcode) {
    return static_cast<int>(valuetest::instructionsWithOpcode(program, opcode).size());
}

// A program in linked SSA form, packed with a packer the test can look
// into; the run is compared with the interpreter and verified.
class PackBuild : public structtest::SsaBuild {
public:
    void build(const std::string& il, std::vector<int> options = {}) {
        ASSERT_EQ(buildSsa(il), 0) << h.abortReason;
        h.enabledOptions.insert(h.enabledOptions.end(), options.begin(), options.end());
        // As the pipeline runs it in front of the packing: write masks and
        // swizzles narrowed to the components used.
        analyseUsedComponents(program(), h.ctx);
        original = h.dump();
        before = structtest::runRows(h, inputWords());
    }
    // The packer's state after candidate collection (use lists and
    // dominators as packVectorInstructions prepares them).
    VectorPacker& collect() {
        program().flags |= PROGRAM_USE_LISTS;
        forgetUseLists(program());
        recountUses(program(), h.ctx);
        computeDominators(program(), h.ctx);
        packer.init(program(), h.ctx);
        packer.collectCandidates();
        return packer;
    }
    // The candidate pairing the first live instructions of `opcode` that
    // write exactly the channels `a` and `b` (write masks).
    PackCandidate* candidateFor(uint32_t opcode, uint32_t a, uint32_t b) {
        for (uint32_t i = 0; i < packer.candidates().size(); ++i) {
            PackCandidate& c = packer.candidates().slot(i);
            if (c.first->opcode() != opcode) continue;
            const uint32_t ma = c.first->operand(0).selector;
            const uint32_t mb = c.second->operand(0).selector;
            if ((ma == a && mb == b) || (ma == b && mb == a)) return &c;
        }
        return nullptr;
    }
    void expectMeaningKept() {
        std::string messages;
        EXPECT_EQ(h.verify(&messages), 0) << messages << h.dump();
        expectSameRuns(before, structtest::runRows(h, inputWords()),
                       original + "became\n" + h.dump());
    }
    std::string original;
    std::vector<InterpreterResult> before;
    VectorPacker packer;
};

// The written masks of the live instructions of an opcode.
std::vector<uint32_t> masksOf(const IrProgram& program, uint32_t opcode) {
    std::vector<uint32_t> masks;
    for (IrInstruction* in : valuetest::instructionsWithOpcode(program, opcode))
        masks.push_back(in->operand(0).selector);
    return masks;
}

// Two ADDs of the same sources writing x and y: one ADD writing xy, its
// readers keep their swizzles.
TEST(VectorPacking, TwoAddsOfOneSourceBecomeOneWritingBoth) {
    PackBuild b;
    b.build("ps\nadd r0.x, c0, c1\nadd r0.y, c0, c1\nmov ec0, r0.xyxy\nend");
    ASSERT_EQ(liveOpcodeCount(b.program(), OP_ADD_V), 2) << b.original;
    b.collect();
    PackCandidate* c = b.candidateFor(OP_ADD_V, WRITE_MASK_X, WRITE_MASK_Y);
    ASSERT_NE(c, nullptr) << b.original;
    EXPECT_EQ(b.packer.score(*c), 1000);
    EXPECT_EQ(c->gatherCount, 0);
    b.packer.mergeCandidates();
    EXPECT_EQ(b.program().packedInstructionCount, 1);
    EXPECT_EQ(masksOf(b.program(), OP_ADD_V), std::vector<uint32_t>{0x01010000u}) << b.h.dump();
    b.expectMeaningKept();
}

// Equal computations (one definition per source, one swizzle byte) share a
// slot: x of the first and x of the second land in one channel.
TEST(VectorPacking, EqualComputationsShareOneSlot) {
    PackBuild b;
    b.build(
        "ps\nadd r0.x, c0, c1\nadd r1.xy, c0, c1\nmov r2, c2\nmov r2.x, r0.x\n"
        "mov r2.zw, r1.xxxy\nmov ec0, r2\nend");
    const int adds = liveOpcodeCount(b.program(), OP_ADD_V);
    ASSERT_EQ(adds, 2) << b.original;
    packVectorInstructions(b.program(), b.h.ctx);
    EXPECT_EQ(b.program().packedInstructionCount, 1);
    // Two channels, not three: x is computed once.
    EXPECT_EQ(masksOf(b.program(), OP_ADD_V), std::vector<uint32_t>{0x01010000u}) << b.h.dump();
    b.expectMeaningKept();
}

// A pair one of which reads the other is never merged, whatever channels
// are free.
TEST(VectorPacking, InstructionsReadingEachOtherNeverMerge) {
    PackBuild b;
    b.build(
        "ps\nadd r0.x, c0, c1\nadd r1.y, r0.x, c1\nmov r2, c2\nmov r2.x, r0.x\n"
        "mov r2.y, r1.y\nmov ec0, r2\nend");
    ASSERT_EQ(liveOpcodeCount(b.program(), OP_ADD_V), 2) << b.original;
    b.collect();
    EXPECT_EQ(b.candidateFor(OP_ADD_V, WRITE_MASK_X, WRITE_MASK_Y), nullptr);
    b.packer.mergeCandidates();
    EXPECT_EQ(b.program().packedInstructionCount, 0);
    EXPECT_EQ(liveOpcodeCount(b.program(), OP_ADD_V), 2);
    b.expectMeaningKept();
}

// Two MULs writing x, reading different definitions in one source: the
// second's x moves to y, one gather is needed, and the score is
// 250c - 2000 for c candidates sharing the gather: merged only from c = 8.
TEST(VectorPacking, APairNeedingOneGatherMergesOnlyWhenEightShareIt) {
    const char* const il =
        "ps\nmul r0.x, c1, in0\nmul r1.x, c1, in1\nmov r2, c2\nmov r2.y, r0.x\n"
        "mov r2.z, r1.x\nmov ec0, r2\nend";
    for (int shared : {1, 7, 8, 11}) {
        SCOPED_TRACE(shared);
        PackBuild b;
        b.build(il);
        ASSERT_EQ(liveOpcodeCount(b.program(), OP_MUL_V), 2) << b.original;
        int32_t lastId = 0;
        for (Block* bl = b.program().firstBlock(); bl != nullptr; bl = b.program().nextBlock(bl))
            for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
                 in = IrInstruction::fromNode(in->next))
                lastId = std::max(lastId, in->id);
        b.collect();
        PackCandidate* c = b.candidateFor(OP_MUL_V, WRITE_MASK_X, WRITE_MASK_X);
        ASSERT_NE(c, nullptr) << b.original;
        ASSERT_EQ(c->gatherCount, 1);
        // The input operand is gathered (the constant is common to both);
        // which source holds it follows the commutative operand order.
        OperandGather* gather = c->gathers[1] != nullptr ? c->gathers[1] : c->gathers[2];
        ASSERT_NE(gather, nullptr);
        const uint8_t* secondRemap = c->position == 0 ? c->secondRemap : c->firstRemap;
        EXPECT_EQ(secondRemap[0], 1) << "the absorbed x moves to the first free channel";
        EXPECT_EQ(gather->referenceCount, 1);
        EXPECT_EQ(b.packer.score(*c), 250 - 2000);
        gather->referenceCount = shared;
        EXPECT_EQ(b.packer.score(*c), 250 * shared - 2000);
        b.packer.mergeCandidates();
        const bool merged = shared >= 8;
        EXPECT_EQ(b.program().packedInstructionCount, merged ? 1 : 0);
        EXPECT_EQ(liveOpcodeCount(b.program(), OP_MUL_V), merged ? 1 : 2) << b.h.dump();
        if (merged) {
            // The gather is one exact move per definition.
            EXPECT_EQ(masksOf(b.program(), OP_MUL_V), std::vector<uint32_t>{0x01010000u});
            const std::vector<IrInstruction*> moves =
                valuetest::instructionsWithOpcode(b.program(), OP_MOV);
            int gatherMoves = 0;
            for (IrInstruction* m : moves)
                gatherMoves += m->id > lastId && m->operand(0).number == m->id;
            EXPECT_EQ(gatherMoves, 2) << b.h.dump();
        }
        b.expectMeaningKept();
    }
}

// Gathered operands reach the merged instruction word for word: the shapes
// below merge through gathers of sources and of previous values, and the
// inputs hold -0.0, denormals and NaN payloads in every position. An ADD
// shows a changed -0.0 (-0.0 + -0.0 is -0.0, +0.0 + -0.0 is not), a MAX a
// changed NaN payload.
TEST(VectorPacking, GathersKeepEveryWordExactly) {
    struct Case {
        const char* name;
        const char* il;
        uint32_t opcode;
    };
    const Case cases[] = {
        {"add, gathered source 1",
         "ps\nadd r0.x, in0, c1\nadd r1.x, in1.y, c1\nmov r2, c2\nmov r2.y, r0.x\n"
         "mov r2.w, r1.x\nmov ec0, r2\nend",
         OP_ADD_V},
        {"add, both sources gathered",
         "ps\nadd r0.xy, in0, c1\nadd r1.x, in1.w, c2.z\nmov r2, c3\nmov r2.yz, r0.yx\n"
         "mov r2.w, r1.x\nmov ec0, r2\nend",
         OP_ADD_V},
        {"max, gathered source 2",
         "ps\nmax r0.x, c1, in0\nmax r1.z, c1, in1\nmov r2, c2\nmov r2.x, r0.x\n"
         "mov r2.y, r1.z\nmov ec0, r2\nend",
         OP_MAX_V},
        {"multiply-add, gathered sources 2 and 3",
         "ps\nmad r0.xy, in0, in1, in2\nmad r1.z, in0, in3, c1\nmov r2, c2\nmov r2.xy, r0.yx\n"
         "mov r2.w, r1.z\nmov ec0, r2\nend",
         OP_MULADD_V},
        {"add, gathered previous values",
         "ps\nmov r0, in0\nmov r1, in1\nadd r0.x, c0, c1\nadd r1.y, c0, c1\nmov r2, r0\n"
         "mov r2.y, r1.y\nmov r2.w, r1.z\nmov ec0, r2\nend",
         OP_ADD_V},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PackBuild b;
        b.build(k.il);
        const int count = liveOpcodeCount(b.program(), k.opcode);
        if (count < 2) {
            ADD_FAILURE() << "the program has no pair\n" << b.original;
            continue;
        }
        b.collect();
        // Shared widely enough that a pair needing two gathers pays too
        // (250 * 20 - 2 * 3000 + 1000 = 0).
        for (uint32_t i = 0; i < b.packer.gathers().size(); ++i)
            b.packer.gathers().at(i)->referenceCount = 20;
        b.packer.mergeCandidates();
        EXPECT_GE(b.program().packedInstructionCount, 1) << b.original << "became\n" << b.h.dump();
        EXPECT_EQ(liveOpcodeCount(b.program(), k.opcode),
                  count - b.program().packedInstructionCount);
        b.expectMeaningKept();
    }
}

// Nine groups of four ADDs, each group writing x, y, z and w of one
// register from the same sources: 27 profitable merges, exactly 24 done.
TEST(VectorPacking, AProgramGetsAtMostTwentyFourMerges) {
    std::string il = "ps\n";
    for (int g = 0; g < 9; ++g)
        for (const char* c : {"x", "y", "z", "w"})
            il += "add r" + std::to_string(g) + "." + c + ", c" + std::to_string(2 * g) + ", c" +
                  std::to_string(2 * g + 1) + "\n";
    il += "mov r9, r0\n";
    for (int g = 1; g < 9; ++g) il += "add r9, r9, r" + std::to_string(g) + "\n";
    il += "mov ec0, r9\nend";
    PackBuild b;
    b.build(il);
    ASSERT_EQ(liveOpcodeCount(b.program(), OP_ADD_V), 9 * 4 + 8) << b.original;
    b.collect();
    int profitable = 0;
    for (uint32_t i = 0; i < b.packer.candidates().size(); ++i)
        profitable += b.packer.score(b.packer.candidates().slot(i)) >= 0;
    EXPECT_GE(profitable, 25);
    b.packer.mergeCandidates();
    EXPECT_EQ(b.packer.mergeCount(), 24);
    EXPECT_EQ(b.program().packedInstructionCount, 24);
    EXPECT_EQ(liveOpcodeCount(b.program(), OP_ADD_V), 9 * 4 + 8 - 24);
    b.expectMeaningKept();
}

// A profitable pair behind the first 1024 pairs (program order) is never
// tried; with fewer instructions in front it is merged.
TEST(VectorPacking, OnlyTheFirst1024PairsAreTried) {
    struct Case {
        int chain;
        bool merged;
    };
    for (const Case& k : {Case{10, true}, Case{46, false}}) {
        SCOPED_TRACE(k.chain);
        std::string il = "ps\nmov r0, in0\n";
        for (int i = 0; i < k.chain; ++i) il += "mul r0, r0, c" + std::to_string(i % 4) + "\n";
        il += "add r1.x, c4, c5\nadd r1.y, c4, c5\nadd r0, r0, r1.xyxy\nmov ec0, r0\nend";
        PackBuild b;
        b.build(il);
        ASSERT_EQ(liveOpcodeCount(b.program(), OP_MUL_V), k.chain) << b.original;
        b.collect();
        const int vectorCount = [&] {
            int n = 0;
            for (Block* bl = b.program().firstBlock(); bl != nullptr;
                 bl = b.program().nextBlock(bl))
                for (IrInstruction* in = bl->firstInstruction(); in != bl->endMarker();
                     in = IrInstruction::fromNode(in->next))
                    n += in->isLive() && isVectorAluInstruction(b.h.ctx, *in);
            return n;
        }();
        EXPECT_EQ(b.packer.pairsTried(), std::min(1024, vectorCount * (vectorCount - 1) / 2));
        EXPECT_EQ(b.candidateFor(OP_ADD_V, WRITE_MASK_X, WRITE_MASK_Y) != nullptr, k.merged);
        b.packer.mergeCandidates();
        EXPECT_EQ(b.program().packedInstructionCount, k.merged ? 1 : 0) << b.h.dump();
        b.expectMeaningKept();
    }
}

// Under option 60 a result of w alone is never packed; without it the same
// pair merges.
TEST(VectorPacking, UnderOption60AWOnlyResultIsNeverPacked) {
    const char* const il = "ps\nadd r0.z, c0, c1\nadd r0.w, c0, c1\nmov ec0, r0.zwzw\nend";
    for (bool option : {false, true}) {
        SCOPED_TRACE(option);
        PackBuild b;
        b.build(il, option ? std::vector<int>{OPTION_SPLIT_W} : std::vector<int>{});
        b.collect();
        PackCandidate* c = b.candidateFor(OP_ADD_V, WRITE_MASK_Z, WRITE_MASK_W);
        ASSERT_NE(c, nullptr) << b.original;
        EXPECT_EQ(b.packer.score(*c), option ? -1 : 1000);
        b.packer.mergeCandidates();
        EXPECT_EQ(b.program().packedInstructionCount, option ? 0 : 1);
        b.expectMeaningKept();
    }
}

// Integer opcodes are refused whatever the target says about their unit;
// so are opcodes whose channel meaning depends on the channel.
TEST(VectorPacking, IntegerAndChannelDependentOpcodesAreRefused) {
    for (uint32_t op : {uint32_t{OP_IADD}, uint32_t{OP_IMUL}, uint32_t{OP_ISETE}, uint32_t{OP_AND},
                        uint32_t{OP_IMAD}, uint32_t{OP_F2I}, uint32_t{OP_UDIV}})
        EXPECT_TRUE(isIntegerOpcode(op)) << op;
    for (uint32_t op : {uint32_t{OP_ADD_V}, uint32_t{OP_MUL_V}, uint32_t{OP_MAX_V},
                        uint32_t{OP_CNDE_V}, uint32_t{OP_MOV}})
        EXPECT_FALSE(isIntegerOpcode(op)) << op;

    PackBuild b;
    b.build("ps\nadd r0.x, c0, c1\nadd r0.y, c0, c1\nmov ec0, r0.xyxy\nend");
    // A target answering that the integer add runs on the vector unit.
    auto& properties = b.h.target.properties;
    if (properties.size() <= OP_IADD) properties.resize(OP_IADD + 1);
    properties[OP_IADD].opcode = OP_IADD;
    properties[OP_IADD].flags = OPCODE_VECTOR_UNIT;
    b.collect();
    PackCandidate* c = b.candidateFor(OP_ADD_V, WRITE_MASK_X, WRITE_MASK_Y);
    ASSERT_NE(c, nullptr);
    IrInstruction* first = c->first;
    IrInstruction* second = c->second;
    EXPECT_TRUE(b.packer.areCompatible(*first, *second));
    for (uint32_t op : {uint32_t{OP_IADD}, uint32_t{OP_DST_V}}) {
        first->changeOpcode(op, b.h.ctx);
        second->changeOpcode(op, b.h.ctx);
        EXPECT_FALSE(b.packer.areCompatible(*first, *second)) << op;
    }
}

}  // namespace
