// The program build: the exports each kind of program must have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compiler/il_frontend/FrontEndHarness.h"

namespace {

// Lists the contents of the exit block, where these tests look for the position fill and the
// colour export. It reads h.program, so build must have run first.
std::vector<IrInstruction*> exitInstructions(const FrontEndHarness& h) {
  return FrontEndHarness::instructionsOf(h.program->exit);
}

// The shader writes only r0 and never ep0, so the build has to answer 16 instead of the 0 that the
// other tests expect.
TEST(ProgramBuild, VertexProgramWithoutPositionFails) {
  FrontEndHarness h;
  EXPECT_EQ(h.build("vs\nmov r0, v0\nend"), 16);
}

// The shader writes x and y of ep0. The build must add a move for the other two components and
// still export the whole register.
TEST(ProgramBuild, PartialPositionGetsZeroZeroOne) {
  FrontEndHarness h;
  ASSERT_EQ(h.build("vs\nmov ep0.xy, v0\nend"), 0);
  const std::vector<IrInstruction*> exits = exitInstructions(h);
  ASSERT_GE(exits.size(), 2u);
  IrInstruction* move = exits[0];
  EXPECT_EQ(move->opcode(), 48u);
  EXPECT_EQ(move->operand(0).selector, 0x00000101u) << "z and w written";
  // The fill has to write the same register that the export reads, or the added components would
  // never reach the export.
  EXPECT_EQ(move->operand(0).reg, h.program->positionExport->operand(1).reg);
  EXPECT_EQ(h.program->positionExport->operand(0).selector, WRITE_MASK_ALL);
  EXPECT_EQ(h.verify(), 0) << h.dump();

  // A position written whole needs no fill, so no move may appear in the exit block.
  FrontEndHarness full;
  ASSERT_EQ(full.build("vs\nmov ep0, v0\nend"), 0);
  for (IrInstruction* in : exitInstructions(full)) EXPECT_NE(in->opcode(), 48u);
  EXPECT_EQ(full.verify(), 0) << full.dump();
}

TEST(ProgramBuild, PixelProgramWithoutExportsExportsColourZero) {
  FrontEndHarness h;
  ASSERT_EQ(h.build("ps\nmov r0, in0\nend"), 0);
  ASSERT_NE(h.program->colorExport0, nullptr);
  EXPECT_EQ(h.program->colorExport0->owner, h.program->exit);
  EXPECT_EQ(h.program->colorExport0->operand(0).kind, static_cast<uint32_t>(REGTYPE_EC));
  EXPECT_EQ(h.verify(), 0) << h.dump();

  // With ec0 written by the shader itself, the default colour export must not be added on top.
  // Each comparison adds 0 or 1, so the sum counts the instructions with opcode 47.
  FrontEndHarness written;
  ASSERT_EQ(written.build("ps\nmov ec0, in0\nend"), 0);
  int exports = 0;
  for (IrInstruction* in : exitInstructions(written)) exports += in->opcode() == 47;
  EXPECT_EQ(exports, 1);
}

TEST(ProgramBuild, DepthExportIsRewrittenIntoTheDepthRange) {
  FrontEndHarness h;
  ASSERT_EQ(h.build("ps\nmov ec0, in0\nmov ez0, in1\nend"), 0);
  IrInstruction* depth = h.program->depthExport;
  ASSERT_NE(depth, nullptr);
  std::vector<uint32_t> before;
  // Gathers the opcodes ahead of the export, so the check can look at the last three whatever
  // comes before them.
  for (IrInstruction* in : FrontEndHarness::instructionsOf(depth->owner)) {
    if (in == depth) break;
    before.push_back(in->opcode());
  }
  // Stepping back three from the end is valid only with at least three entries.
  ASSERT_GE(before.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(before.end() - 3, before.end()), (std::vector<uint32_t>{22, 18, 19}));
  // The size of the list is also the index of the export. With five entries the export sits at 5
  // and the mad just before it at 4.
  IrInstruction* mad = FrontEndHarness::instructionsOf(depth->owner)[before.size() - 1];
  EXPECT_EQ(depth->operand(1).reg, mad->operand(0).reg);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(ProgramBuild, PartialWritesReadTheirPreviousValue) {
  FrontEndHarness h;
  ASSERT_EQ(h.build("vs\nmov r0.xy, v0\nmov r0.zw, v1\nmov r1, v2\nmov ep0, r0\nend"), 0);
  const std::vector<IrInstruction*> moves = h.instructions();
  ASSERT_GE(moves.size(), 3u);
  // The first two moves each write half of r0, so each must keep the other half.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(moves[i]->hasPreviousValue()) << i;
    EXPECT_EQ(moves[i]->srcCount, 2);
    // The extra source names the destination's own register, which is how the components outside
    // the mask survive the write.
    EXPECT_EQ(moves[i]->operand(2).reg, moves[i]->operand(0).reg);
  }
  EXPECT_FALSE(moves[2]->hasPreviousValue()) << "a whole write reads nothing more";
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(ProgramBuild, PixelInputsArePinnedInOrder) {
  FrontEndHarness h;
  ASSERT_EQ(h.build("ps\ndcl_input_usage t12:2\ndcl_input_usage t12:3\ndcl_input_usage t12:4\n"
                    "add r0, t12:2, t12:3\nadd ec0, r0, t12:4\nend"),
            0);
  for (int32_t n = 2; n <= 4; ++n) {
    IlRegister* reg = h.program->registers->find(REGTYPE_PIVO, n, 0);
    ASSERT_NE(reg, nullptr) << n;
    EXPECT_EQ(reg->position, n);
    EXPECT_TRUE(reg->flags & REGISTER_FLAG_FIXED_POSITION);
  }
  EXPECT_EQ(h.translation.pixelInputOffset, 0);
  // Bits 2, 3 and 4 are set, one for each declared input: 4 + 8 + 16 = 0x1C.
  EXPECT_EQ(h.translation.pixelInputMask, 0x1Cu);

  // A number the program never declares leaves no gap.
  FrontEndHarness gap;
  // Input 3 is left out here, so input 4 moves down to position 3.
  ASSERT_EQ(gap.build("ps\ndcl_input_usage t12:2\ndcl_input_usage t12:4\nadd ec0, t12:2, t12:4\nend"), 0);
  EXPECT_EQ(gap.program->registers->find(REGTYPE_PIVO, 4, 0)->position, 3);
}

TEST(ProgramBuild, VertexInputsStartAtTheFirstFreePosition) {
  FrontEndHarness h;
  ASSERT_EQ(h.build("vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\ndcl_vinput:2 v2\ndcl_vinput:3 v3\n"
                    "mov ep0, v0\nend"),
            0);
  // The position is the input number plus the offset checked below, so v0 sits at 1 and v3 at 4.
  for (int32_t n = 0; n <= 3; ++n) EXPECT_EQ(h.program->registers->find(REGTYPE_V, n, 0)->position, n + 1) << n;
  EXPECT_EQ(h.translation.vertexInputOffset, 1);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

}  // namespace
