// The front end in a paired compile (the compile's vertex-side and kind-2
// input descriptions differ): the primary hands its output index along
// itself, the secondary leaves its V inputs to the primary, and resource,
// sampler and constant-buffer array numbers move by the target's offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/Opcode.h"
#include "tests/compiler/il/FrontEndHarness.h"

using namespace zel;

namespace {

using Ops = std::vector<uint32_t>;
using PairedNumber = il::IlFrontEndTarget::PairedNumber;

// This flag selects the secondary half, and a paired harness without it compiles as the primary.
// The flag has no such effect unless the harness is also paired.
constexpr uint32_t SECONDARY = 0x20000;

// The statements in the body are separated by newlines but need none after the last one, because
// one is added before the closing end.
std::string program(const std::string& body, const char* header = "vs") {
    return std::string(header) + "\n" + body + "\nend\n";
}

// Counts matches from zero. The decrement sits behind the opcode test, so other instructions do
// not use up nth: with nth 1 the first match lowers it to 0 and the second is returned. The result
// is null when there are too few matches.
IrInstruction* find(const FrontEndHarness& h, uint32_t opcode, int nth = 0) {
    for (IrInstruction* in : h.instructions())
        if (in->opcode() == opcode && nth-- == 0) return in;
    return nullptr;
}

TEST(PairedCompile, ThePrimaryHandsTheOutputIndexAlong) {
    FrontEndHarness h;
    h.paired = true;
    ASSERT_EQ(h.translate(program("mov t34:3[r1.y].xz, r2")), 0);
    // No TBI load: the selecting move reads the index itself, as x.
    EXPECT_EQ(h.opcodes(), (Ops{OP_MOV, OP_MOV, OP_MOV})) << h.dump();
    IrInstruction* index = find(h, OP_MOV, 1);
    // The register number this move reads must be the one that the move before it writes, which
    // ties the index to the select.
    IrInstruction* select = find(h, OP_MOV, 2);
    EXPECT_EQ(select->operand(0).kind, static_cast<uint32_t>(REGTYPE_ORI));
    // Operand 0 is the destination and the sources start at 1, so two sources must exist before
    // operand 2 is read.
    ASSERT_EQ(select->srcCount, 2);
    EXPECT_EQ(select->operand(2).kind, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(select->operand(2).number, index->operand(0).number);
    EXPECT_EQ(select->operand(2).selector, 0x00000000u);
    // The primary's outputs are numbered 32 up.
    const std::vector<IrInstruction*> exits = FrontEndHarness::instructionsOf(h.program->exit);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0]->operand(0).kind, static_cast<uint32_t>(REGTYPE_PIVO));
    // Output 3 from t34:3 plus 32.
    EXPECT_EQ(exits[0]->operand(0).number, 35);
    std::string problems;
    EXPECT_EQ(h.verify(&problems), 0) << problems << h.dump();
}

TEST(PairedCompile, TheSecondaryLeavesItsVInputsToThePrimary) {
    FrontEndHarness h;
    h.paired = true;
    h.programFlags = SECONDARY;
    // The program declares two ranges so that the test can tell them apart: the t5 range must
    // disappear while the t17 range is recorded as usual.
    ASSERT_EQ(h.translate(program("op20 t5:5, t5:8\nop20 t17:1, t17:3")), 0);
    EXPECT_TRUE(h.program->secondRange.isEmpty());
    EXPECT_EQ(h.program->registers->find(REGTYPE_V, 5, 0), nullptr);
    EXPECT_EQ(h.program->firstRange.lowest, 1) << "other ranges are its own";
    EXPECT_EQ(h.program->pairedConstantBase, -1) << "set at the start of the translation";

    // The same flag without pairing keeps the range, so it takes both conditions to drop the V
    // inputs.
    FrontEndHarness unpaired;
    unpaired.programFlags = SECONDARY;
    ASSERT_EQ(unpaired.translate(program("op20 t5:5, t5:8")), 0);
    EXPECT_EQ(unpaired.program->secondRange.lowest, 5);
}

TEST(PairedCompile, NumbersMoveByTheTargetsOffsets) {
    // The last three fields are the numbers expected after the move. The programs themselves keep
    // naming resource 3, sampler 3 and array 2, so the secondary row reads 3 + 4, 3 + 2 and 2 +
    // 10.
    struct Case {
        bool paired;
        uint32_t flags;
        uint32_t resource;  // of sample:3
        uint32_t sampler;
        uint32_t constantBuffer;  // array of op119 t31:2
    };
    // Offsets: secondary 4, 2, 10; primary 8, 1, 20.
    const Case cases[] = {
        {true, SECONDARY, 7, 5, 12},
        {true, 0, 11, 4, 22},
        {false, 0, 3, 3, 2},
    };
    for (const Case& c : cases) {
        // The offsets are filled in for the unpaired row too, which shows that an unpaired compile
        // ignores them.
        auto prepare = [&](FrontEndHarness& h) {
            h.paired = c.paired;
            h.programFlags = c.flags;
            // The first index is the kind of number, the second is 0 for the secondary and 1 for
            // the primary. The reference writes straight into this harness's target.
            uint32_t(&offsets)[3][2] = h.frontEndTarget.pairedOffsets;
            offsets[static_cast<int>(PairedNumber::RESOURCE)][0] = 4;
            offsets[static_cast<int>(PairedNumber::RESOURCE)][1] = 8;
            offsets[static_cast<int>(PairedNumber::SAMPLER)][0] = 2;
            offsets[static_cast<int>(PairedNumber::SAMPLER)][1] = 1;
            offsets[static_cast<int>(PairedNumber::CONSTANT_BUFFER)][0] = 10;
            offsets[static_cast<int>(PairedNumber::CONSTANT_BUFFER)][1] = 20;
        };
        FrontEndHarness h;
        prepare(h);
        // The declaration is written with the number expected after the move, while the sample
        // below still says 3.
        const std::string declare = "dcl_resource:" + std::to_string(c.resource) + "|0x0A000000\n";
        ASSERT_EQ(h.translate(program(declare + "sample:3 r0, in0", "ps")), 0)
            << c.paired << " " << c.flags;
        IrInstruction* fetch = find(h, OP_SAMPLE_102);
        ASSERT_NE(fetch, nullptr);
        EXPECT_EQ(fetch->perChannel[1], c.resource);
        const il::IlSamplerState* state = il::samplerStateOf(*h.program, *fetch);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->sampler, c.sampler);
        // Comparing the whole mask also proves that the unmoved number was not marked as used.
        EXPECT_EQ(h.frontEndTarget.usedResources, 1ull << c.resource);
        EXPECT_EQ(h.frontEndTarget.usedSamplers, 1u << c.sampler);

        // The constant-buffer array declaration sizes the moved array.
        FrontEndHarness b;
        prepare(b);
        ASSERT_EQ(b.translate(program("op119 t31:2#16")), 0) << c.paired << " " << c.flags;
        const uint32_t array = c.constantBuffer;
        ASSERT_NE(b.program->constantBufferSizes, nullptr);
        // The list reaches exactly to the moved array: array 12 needs 13 entries, and the last one
        // holds the 16 from the declaration.
        ASSERT_EQ(b.program->constantBufferSizes->size(), array + 1);
        EXPECT_EQ(b.program->constantBufferSizes->wordAt(array), 16u);
    }
}

TEST(PairedCompile, AnArrayNumberMovedPastItsLimitIsRefused) {
    // The first offset moves array 2 to 0x10000, one past the 16-bit numbers. The second would
    // wrap a 32-bit sum round to array 1, which must be refused and not taken for a small valid
    // number.
    for (uint32_t offset : {0x10000u - 2u, 0xFFFFFFFFu}) {
        FrontEndHarness h;
        h.paired = true;
        h.programFlags = SECONDARY;
        h.frontEndTarget.pairedOffsets[static_cast<int>(PairedNumber::CONSTANT_BUFFER)][0] = offset;
        EXPECT_EQ(h.translate(program("op119 t31:2#16")), COMPILE_ERROR_INDEX_LIMIT) << offset;
        // A refused compile must also leave no host allocation outstanding once the harness has
        // released its own.
        h.host.releaseAll();
        EXPECT_EQ(h.host.outstanding, 0);
    }
}

TEST(PairedCompile, TheDefaultConstantBufferIsTheTargets) {
    // IL type 54 reads the buffer the target names (none on this target: -1)
    // as a type-31 operand.
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program("mov r0, t54:0")), 0);
    IrInstruction* load = find(h, OP_CB_LOAD);
    ASSERT_NE(load, nullptr);
    // The missing buffer's -1 appears as all ones in the unsigned field and as a signed number in
    // the operand.
    EXPECT_EQ(load->perChannel[1], 0xFFFFFFFFu);
    EXPECT_EQ(load->operand(1).number, -1);
    EXPECT_EQ(h.verify(), 0) << h.dump();
}

}  // namespace
