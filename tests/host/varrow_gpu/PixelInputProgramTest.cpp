// Pixel programs with several interpolated inputs (colours, texture
// coordinates, fog, position) through the real compiler.
//
// Each program goes through the harness (CompileHarness.h): the microcode,
// with every input loaded into the register its declaration was given, must
// export bit for bit what the IR straight after the front end exports. A
// second compile of the same program follows the input declarations to
// microcode assembly and reads the output record the driver reads: the
// inputs must hold registers 0, 1, 2, ... in the assignment order (a
// pinned position kept, every other input in declaration order, the fog
// input last), and each linked input's link record must name the register
// that holds it, with the usage code and semantic the vertex side links by.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contracts/compiler/ShaderInfo.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

constexpr uint32_t NO_LINK = 0xFF;
constexpr uint32_t LINK_COLOUR = 2;
constexpr uint32_t LINK_TEXTURE = 6;

// One input declaration: its register kind and number, the register it
// must hold, and the link record (kind, semantic) it must have, or
// NO_LINK when the driver links nothing to it.
struct ExpectedInput {
    uint32_t kind;
    int32_t number;
    int32_t reg;
    uint32_t linkKind;
    uint32_t semantic;
};

struct InputCase {
    const char* name;
    const char* il;
    std::vector<ExpectedInput> inputs;
};

const InputCase CASES[] = {
    {"colours, texture coordinates and fog",
     "ps\ndcl_input:0x1FF infog0\ndcl_input:0x1FF dcol0\ndcl_input:0x1FF scol0\n"
     "dcl_input:0x1FF in1\ndcl_input:0x1FF intex2\nmul r0, dcol0, in1\n"
     "mad r0, scol0, intex2, r0\nadd ec0, r0, infog0.xxxx\nend\n",
     {{REGTYPE_INC0, 0, 0, LINK_COLOUR, 0},
      {REGTYPE_INC1, 0, 1, LINK_COLOUR, 1},
      {REGTYPE_IN, 1, 2, LINK_TEXTURE, 1},
      {REGTYPE_INTEX, 2, 3, LINK_TEXTURE, 2},
      {REGTYPE_INFOG, 0, 4, NO_LINK, 0}}},
    {"second colours",
     "ps\ndcl_input:0x1FF scol1\ndcl_input:0x1FF dcol1\nmul ec0, dcol1, dcol1\n"
     "mov ec1, scol1\nend\n",
     {{REGTYPE_INC1, 1, 0, LINK_COLOUR, 3}, {REGTYPE_INC0, 1, 1, LINK_COLOUR, 2}}},
    {"position pinned, the others around it",
     "ps\ndcl_input_usage:0 t12:0\ndcl_input:0x1FF dcol0\ndcl_input:0x1FF in0\n"
     "mad r0, t12:0, dcol0, in0\nmov ec0, r0\nend\n",
     {{REGTYPE_PIVO, 0, 0, NO_LINK, 0},
      {REGTYPE_INC0, 0, 1, LINK_COLOUR, 0},
      {REGTYPE_IN, 0, 2, LINK_TEXTURE, 0}}},
    {"eight texture coordinates, some read in part",
     "ps\ndcl_input:0x1FF in0\ndcl_input:0x1FF in1\ndcl_input:0x1FF in2\n"
     "dcl_input:0x1FF in3\ndcl_input:0x1FF in4\ndcl_input:0x1FF in5\n"
     "dcl_input:0x1FF in6\ndcl_input:0x1FF in7\nadd r0, in0, in1.yxwz\nmul r1, in2, in3\n"
     "mad r0, r0, r1, in4\nmax r1, in5.xxyy, in6.zzww\nmin r1, r1, -in7\nadd ec0, r0, r1\n"
     "end\n",
     {{REGTYPE_IN, 0, 0, LINK_TEXTURE, 0},
      {REGTYPE_IN, 1, 1, LINK_TEXTURE, 1},
      {REGTYPE_IN, 2, 2, LINK_TEXTURE, 2},
      {REGTYPE_IN, 3, 3, LINK_TEXTURE, 3},
      {REGTYPE_IN, 4, 4, LINK_TEXTURE, 4},
      {REGTYPE_IN, 5, 5, LINK_TEXTURE, 5},
      {REGTYPE_IN, 6, 6, LINK_TEXTURE, 6},
      {REGTYPE_IN, 7, 7, LINK_TEXTURE, 7}}},
};

// What a compile shows of its input declarations.
struct SeenInput {
    bool pinned = false;
    int32_t assigned = -1;  // destination number once export lowering ran
    int32_t physical = -1;  // the register at microcode assembly
};

struct Seen {
    std::map<std::pair<uint32_t, int32_t>, const IrInstruction*> byName;
    std::map<const IrInstruction*, SeenInput> inputs;
};

void observe(void* user, PipelineStepId step, CompilerSession& session) {
    auto* seen = static_cast<Seen*>(user);
    const IrProgram* program = session.program();
    if (program == nullptr) return;
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive() || in->category() != CATEGORY_INTERPOLATED_INPUT) continue;
            if (step == PIPELINE_STEP_DESTROY_READER) {
                seen->byName[{in->perChannel[4], static_cast<int32_t>(in->perChannel[5])}] = in;
            } else if (step == PIPELINE_STEP_SCHEDULE_PROGRAM) {
                SeenInput& s = seen->inputs[in];
                s.pinned = (in->flags[0] & INSTR_FIXED_POSITION) != 0;
                s.assigned = in->operand(0).number;
            } else if (step == PIPELINE_STEP_ASSEMBLE_MICROCODE) {
                seen->inputs[in].physical = program->physicalRegister(*in);
            }
        }
}

class PixelInputProgramTest : public gputest::CompilerFixture<> {};

TEST_F(PixelInputProgramTest, InputsRunBitExactInTheirRegisters) {
    for (const InputCase& c : CASES) {
        SCOPED_TRACE(c.name);
        const gputest::Comparison result =
            gputest::compareProgram(instance_, iltest::assembleIl(c.il));
        ASSERT_TRUE(result.compiled()) << result.errorCode << "\n" << result.ir;
        EXPECT_EQ(result.firstProblem(), "") << result.listing << result.ir;
    }
}

TEST_F(PixelInputProgramTest, RegistersInOrderAndLinkRecordsNameThem) {
    for (const InputCase& c : CASES) {
        SCOPED_TRACE(c.name);
        Seen seen;
        instance_->session->setStepObserver(observe, &seen);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        CompileInput input{};
        input.tokens = tokens.data();
        input.tokenCapacity = static_cast<uint32_t>(tokens.size());
        auto record = std::make_unique<PixelShaderInfo>();
        std::memset(static_cast<void*>(record.get()), 0, sizeof(PixelShaderInfo));
        const int32_t code = compilerCompile(instance_, &input, &record->info);
        instance_->session->setStepObserver(nullptr, nullptr);
        ASSERT_EQ(code, COMPILE_RESULT_OK);

        const PixelShaderTail& tail = record->tail;
        ASSERT_LE(tail.linkRecordCount, PIXEL_LINK_RECORD_CAPACITY);
        uint32_t linked = 0;
        for (const ExpectedInput& e : c.inputs) {
            SCOPED_TRACE(std::to_string(e.kind) + "/" + std::to_string(e.number));
            auto named = seen.byName.find({e.kind, e.number});
            ASSERT_NE(named, seen.byName.end());
            const SeenInput& s = seen.inputs[named->second];
            EXPECT_TRUE(s.pinned) << "pinned for the allocator";
            EXPECT_EQ(s.assigned, e.reg);
            EXPECT_EQ(s.physical, e.reg) << "the allocator keeps the register";
            if (e.linkKind == NO_LINK) continue;
            ++linked;
            int found = 0;
            for (uint32_t i = 0; i < tail.linkRecordCount; ++i) {
                const LinkRecord& r = tail.linkRecords[i];
                if ((r.word0 & 0xFFu) != e.linkKind || ((r.word0 >> 8) & 0xFFu) != e.semantic)
                    continue;
                ++found;
                EXPECT_EQ((r.word0 >> 16) & 0xFFu, static_cast<uint32_t>(e.reg))
                    << "the record names the input's register";
                // The components the program reads are linked (in6 only
                // z and w); the others name no source (8).
                int components = 0;
                for (int k = 0; k < 4; ++k) {
                    EXPECT_TRUE(r.components[k] == k || r.components[k] == 8) << k;
                    components += r.components[k] == k;
                }
                EXPECT_GT(components, 0);
            }
            EXPECT_EQ(found, 1) << "one record per linked input";
        }
        EXPECT_EQ(tail.linkRecordCount, linked) << "no record twice, none without an input";
        EXPECT_EQ(record->info.linkRecordCount, linked);
    }
}

}  // namespace
