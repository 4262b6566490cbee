// The IL translator: IR sequences per IL opcode, operand lowering, control
// flow shapes, declarations, texture samples and malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/BitVector.h"
#include "tests/compiler/il/FrontEndHarness.h"

namespace {

using Ops = std::vector<uint32_t>;

std::string program(const std::string& body, const char* header = "vs") {
  return std::string(header) + "\n" + body + "\nend\n";
}

// ---------------------------------------------------------------------------
// Every translated IL opcode and the IR it becomes

TEST(IlTranslator, EveryTranslatedOpcodeMakesItsIrSequence) {
  struct Case {
    const char* il;
    Ops ir;
  };
  // A recipe destination that is not written whole goes through a
  // temporary and a move placed after the expansion (moves in reverse order
  // of their instructions).
  const Case cases[] = {
      // One IR instruction each.
      {"add r0, r1, r2", {17}},
      {"op18 r0, r1", {75}},
      {"dp3 r0, r1, r2", {27}},
      {"dp4 r0, r1, r2", {28}},
      {"exp2 r0, r1", {53}},
      {"op48 r0, r1", {20}},
      {"op49 r0, r1", {21}},
      {"op54 r0, r1", {48}},
      {"op57 r0, r1", {49}},
      {"mad r0, r1, r2, r3", {19}},
      {"max r0, r1, r2", {22}},
      {"min r0, r1, r2", {24}},
      {"mov r0, r1", {48}},
      {"mul r0, r1, r2", {18}},
      {"op88 r0, r1", {74}},
      {"sqrt r0, r1", {66}},
      {"op99 r0, r1", {25}},
      // Split per written component, gathered by a move.
      {"op168 r0.xz, r1", {242, 242, 48}},
      {"op168 r0.y, r1", {242, 48}},
      // Recipes.
      {"abs r0, r1", {22}},
      {"op2 r0, r1", {48, 48, 24, 22, 19, 19, 19, 17, 64, 61, 18, 17, 36}},
      {"op4 r0, r1", {48, 48, 24, 22, 19, 19, 19, 17, 64, 61, 18, 17, 36}},
      {"op5 r0, r1", {24, 22, 18, 19, 18, 19, 19, 62, 18, 37}},
      {"clamp r0, r1, r2, r3", {22, 24, 48}},
      {"op11 r0, r1", {48, 21, 17}},
      {"op12 r0, r1, r2", {35}},
      {"op13:1 r0, r1, r2, r3", {35}},
      {"op13:1|0x00C00000 r0, r1, r2, r3", {17, 35}},
      {"mov_out:2 r0, r1", {48}},
      {"crs r0, r1, r2", {48, 48, 18, 19, 48}},
      {"op30 r0, c4", {18, 18, 17, 18, 18, 18, 17, 18, 18, 18, 17, 18, 17, 17, 18, 17, 17, 17, 48}},
      {"dist r0, r1, r2", {17, 28, 66}},
      {"op32 r0, r1, r2", {48, 60, 60, 60, 60, 18}},
      {"op33 r0, r1, r2, r3", {29}},
      {"op36 r0, r1, r2", {48, 18, 48, 48, 48}},
      {"op37 r0, r1", {108, 108, 48, 48}},
      {"op38 r0, r1", {108, 108, 48, 48}},
      {"exp r0, r1", {18, 53}},
      {"op46 r0, r1", {48, 21, 17, 53, 55, 53, 48, 48, 48, 48, 48}},
      {"op47 r0, r1, r2, r3", {28, 36}},
      {"op51 r0, r1", {108, 108, 108, 108, 17}},
      {"op56 r0, r1", {28, 66}},
      {"op58 r0, r1", {48, 37, 56, 18, 35}},
      {"op60 r0, r1", {56}},
      {"op60:2 r0, r1", {57}},
      {"op61 r0, r1", {56, 21, 17, 53, 62, 18, 48, 37, 48}},
      {"lerp r0, r1, r2, r3", {17, 19}},
      {"op70 r0, r1, r2", {48, 48, 62, 62, 62, 62, 18, 25, 19, 17, 40, 35, 17, 37, 37, 35}},
      {"op72 r0, r1", {48}},
      {"op75", {}},
      {"nrm r0, r1", {48, 27, 63, 48, 18}},
      {"nrm:4 r0, r1", {48, 28, 63, 48, 18}},
      {"op77 r0, r1", {19, 21, 19}},
      {"pow r0, r1, r2", {56, 18, 53}},
      {"op80 r0, r1", {48}},
      {"rcp r0, r1", {60}},
      {"rcp:2 r0, r1", {62}},
      {"op82 r0, r1, r2", {28, 17, 19}},
      {"op82:1 r0, r1, r2", {28, 28, 17, 18, 19}},
      {"op84 r0, r1", {17, 21, 17}},
      {"rsq r0, r1", {63}},
      {"rsq:1 r0, r1", {64}},
      {"op86 r0, r1, r2", {41}},
      {"op86:5 r0, r1, r2", {39}},
      {"op87 r0, r1", {39, 39, 17}},
      {"op89 r0, r1", {48, 75, 74, 48, 48}},
      {"sub r0, r1, r2", {17}},
      {"op92 r0, r1", {48, 74, 75, 62, 18}},
      {"op98 r0, c4", {48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48}},
      {"op100 r0, r1, r2, r3", {48, 75, 74, 48, 48}},
      {"op189 r0, r1", {48}},
      {"matrix:0 r0, v0, c4", {28, 28, 28, 28, 48}},
      {"matrix:1 r0, v0, c4", {28, 28, 28, 48, 48}},
      {"matrix:2 r0, v0, c4", {27, 27, 27, 27, 48}},
      {"matrix:3 r0, v0, c4", {27, 27, 27, 48, 48}},
      {"matrix:4 r0, v0, c4", {27, 27, 48, 48}},
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
    EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
    std::string problems;
    EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
  }
}

}  // namespace

namespace {

// The first instruction of the given opcode outside ENTRY and EXIT.
IrInstruction* find(const FrontEndHarness& h, uint32_t opcode, int nth = 0) {
  for (IrInstruction* in : h.instructions())
    if (in->opcode() == opcode && nth-- == 0) return in;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Source operands

TEST(IlTranslatorOperands, ModifiersBecomeAuxiliaryInstructions) {
  struct Case {
    const char* il;
    Ops ir;
  };
  const Case cases[] = {
      {"mov r0, r1", {48}},
      {"mov r0, -r1", {48}},                    // a full negation rides on the operand
      {"mov r0, r1.wzyx_abs", {48}},
      {"mov r0, r1_inv", {17, 48}},
      {"mov r0, r1.1111", {48, 48}},             // one literal move
      {"mov r0, r1.xy01", {48, 48, 48}},         // kept components, then the literals
      {"mov r0, r1.-xyzw", {48, 48, 48}},        // partial negation: two moves
      {"mov r0, r1_bias", {17, 48}},
      {"mov r0, r1_x2", {18, 48}},
      {"mov r0, r1_bx2", {19, 48}},
      {"mov r0, r1_sign", {37, 36, 48}},
      {"mov r0, r1_dw", {62, 18, 48, 48}},
      {"mov r0, r1_sat", {48, 48}},
      {"mov r0, r1_inv_bx2_sat", {17, 19, 48, 48}},
      {"mov r0, c2[a0.y]", {129, 48}},
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
    EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
    EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
  }
}

TEST(IlTranslatorOperands, ConsumerReadsTheLoweredValue) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("mov r0, r1_inv")), 0);
  IrInstruction* invert = find(h, 17);
  IrInstruction* move = find(h, 48);
  ASSERT_TRUE(invert && move);
  EXPECT_TRUE(invert->operand(1).negated());
  EXPECT_EQ(move->operand(1).number, invert->operand(0).number);
  EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);

  FrontEndHarness n;
  ASSERT_EQ(n.translate(program("mov r0, -r1.wzyx")), 0);
  EXPECT_TRUE(find(n, 48)->operand(1).negated());
  EXPECT_EQ(find(n, 48)->operand(1).selector, 0x00010203u);

  FrontEndHarness a;
  ASSERT_EQ(a.translate(program("mov r0, c2[a0.y]")), 0);
  IrInstruction* index = find(a, 129);
  EXPECT_EQ(index->operand(1).kind, static_cast<uint32_t>(REGTYPE_SA));
  EXPECT_EQ(index->operand(1).selector, 0x01010101u);
  EXPECT_EQ(index->operand(2).kind, static_cast<uint32_t>(REGTYPE_C));
  EXPECT_EQ(index->operand(2).number, 2);
  EXPECT_EQ(find(a, 48)->operand(1).kind, static_cast<uint32_t>(REGTYPE_CBI));

  FrontEndHarness d;
  ASSERT_EQ(d.translate(program("mov r0, r1_dw")), 0);
  // x, y and z are divided by w; w is copied unchanged.
  EXPECT_EQ(find(d, 62)->operand(0).selector, 0x00010101u);
  EXPECT_EQ(find(d, 62)->operand(1).selector, 0x03030303u);
  EXPECT_EQ(find(d, 18)->operand(0).selector, 0x01000000u);
  EXPECT_EQ(find(d, 48)->operand(0).selector, 0x00010101u);
}

TEST(IlTranslatorOperands, ResourceOperandsAreLoaded) {
  struct Case {
    const char* il;
    Ops ir;
    int32_t literalIndex;  // the load's integer index, -1 when a register
  };
  const Case cases[] = {
      {"mov r0, t30:3", {176, 48}, 3},
      {"mov r0, t38:2", {176, 48}, 8},             // type 38 counts in words
      {"mov r0, t37:1[r1.y]", {176, 48}, -1},
      {"mov r0, t38:0#5[r1.x]", {249, 199, 176, 48}, -1},
      {"mov r0, t30:1&t30:4", {176, 48}, 4},       // array 1, element 4
      {"mov r0, t54:0", {274, 48}, 0},
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
    EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
    EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
    IrInstruction* load = find(h, c.ir[c.ir.size() - 2]);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(find(h, 48)->operand(1).number, load->operand(0).number) << c.il;
    if (c.literalIndex >= 0) {
      const IlRegister* literal = load->operand(2).reg;
      ASSERT_NE(literal, nullptr);
      ASSERT_NE(literal->declaration, nullptr);
      EXPECT_EQ(literal->declaration->literalValue(static_cast<int>(selectorByte(load->operand(2).selector, 0))),
                static_cast<uint32_t>(c.literalIndex))
          << c.il;
    } else {
      EXPECT_EQ(load->operand(2).kind, static_cast<uint32_t>(REGTYPE_R)) << c.il;
    }
  }
  FrontEndHarness r;
  ASSERT_EQ(r.translate(program("mov r0, t37:1[r1.y]")), 0);
  EXPECT_EQ(find(r, 176)->operand(2).selector, 0x01010101u);
  EXPECT_EQ(find(r, 176)->operand(1).number, 1);
}

TEST(IlTranslatorOperands, ResourceStores) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("mov t30:2.xy, r1\nmov t38:1[r3.z], r2")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48, 177, 48, 249, 177}));
  IrInstruction* first = find(h, 177, 0);
  EXPECT_EQ(first->operand(0).kind, static_cast<uint32_t>(REGTYPE_SMB));
  EXPECT_EQ(first->operand(0).number, 2);
  EXPECT_EQ(first->operand(0).selector, 0x01010000u);
  EXPECT_EQ(first->operand(1).number, find(h, 48, 0)->operand(0).number) << "the move writes the stored value";
  IrInstruction* second = find(h, 177, 1);
  EXPECT_EQ(second->srcCount, 3);
  EXPECT_EQ(second->operand(2).number, find(h, 249)->operand(0).number) << "the index counts in words";
  EXPECT_TRUE(second->flags[0] & INSTR_KEEP);
  EXPECT_EQ(h.verify(), 0) << h.dump();
  FrontEndHarness bad;
  EXPECT_EQ(bad.translate(program("mov t30:2_x2, r1")), 13);
}

TEST(IlTranslatorOperands, LoopIndexedConstantsUseTheLoopCounter) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("loop i0\nmov r0, c4[aL]\nendloop")), 0);
  LoopHeaderBlock* loop = nullptr;
  for (Block* b : h.blocks())
    if (b->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(b);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->counterAddressed, 1);
  const std::vector<IrInstruction*> header = FrontEndHarness::instructionsOf(loop);
  ASSERT_EQ(header.size(), 2u);
  EXPECT_EQ(header[0]->opcode(), 127u);
  EXPECT_EQ(header[1], loop->loopInstruction) << "the loop instruction still ends the header";
  EXPECT_EQ(find(h, 48)->operand(1).kind, static_cast<uint32_t>(REGTYPE_CLI));
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorOperands, DestinationModifiers) {
  struct Case {
    const char* il;
    Ops ir;
  };
  const Case cases[] = {
      {"mov r0.xz, r1", {48}},
      {"mov r0_sat, r1", {48}},
      {"mov r0_x2, r1", {48, 18}},
      {"mov r0_d8_sat, r1", {48, 18}},
      {"mov r0.x_01, r1", {48, 48, 48, 48}},
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
    EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
    EXPECT_EQ(h.verify(), 0) << c.il;
  }
  FrontEndHarness s;
  ASSERT_EQ(s.translate(program("mov r0_x2_sat, r1")), 0);
  IrInstruction* scale = find(s, 18);
  EXPECT_EQ(scale->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
  EXPECT_EQ(scale->operand(0).number, 0);
  EXPECT_EQ(scale->saturate, 1);
  EXPECT_EQ(find(s, 48)->operand(0).number, scale->operand(1).number);

  FrontEndHarness k;
  ASSERT_EQ(k.translate(program("mov r0.x_01, r1")), 0);
  // The last move writes x, z and w of r0 from the temporary.
  IrInstruction* last = find(k, 48, 3);
  EXPECT_EQ(last->operand(0).number, 0);
  EXPECT_EQ(last->operand(0).selector, 0x00000100u);
}

TEST(IlTranslatorOperands, ClampedIntegerResultGetsASaturatingMove) {
  // An integer-producing instruction does not clamp its own result: it
  // writes a temporary whole, and a saturating move of it writes the
  // destination's components.
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("op168 r0.xz_sat, r1")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{242, 242, 242, 242, 48, 48})) << h.dump();
  for (const IrInstruction* in : h.instructions()) {
    if (in->opcode() == 242) {
      EXPECT_EQ(in->saturate, 0) << h.dump();
    }
  }
  IrInstruction* gather = find(h, 48, 0);
  IrInstruction* clamp = find(h, 48, 1);
  EXPECT_EQ(gather->saturate, 0);
  EXPECT_EQ(gather->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
  EXPECT_LT(gather->operand(0).number, 0);
  EXPECT_EQ(clamp->saturate, 1);
  EXPECT_EQ(clamp->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
  EXPECT_EQ(clamp->operand(0).number, 0);
  EXPECT_EQ(clamp->operand(0).selector, 0x01000100u) << "x and z written";
  EXPECT_EQ(clamp->operand(1).number, gather->operand(0).number);
  EXPECT_EQ(h.verify(), 0) << h.dump();

  // A float instruction keeps the clamp on itself.
  FrontEndHarness f;
  ASSERT_EQ(f.translate(program("mov r0_sat, r1")), 0);
  EXPECT_EQ(f.opcodes(), (Ops{48}));
  EXPECT_EQ(find(f, 48)->saturate, 1);
}

// ---------------------------------------------------------------------------
// Structured control flow

std::vector<BlockKind> kinds(const FrontEndHarness& h) {
  std::vector<BlockKind> out;
  for (Block* b : h.blocks()) out.push_back(b->kind());
  return out;
}

TEST(IlTranslatorControlFlow, IfElseEndif) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("ifc:3 r0.x, c4.x\nmov r1, c5\nelse\nmov r1, c6\nendif\nmov r2, r1")), 0);
  EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_IF_HEADER, BLOCK_SIMPLE,
                                              BLOCK_SIMPLE, BLOCK_IF_FOOTER, BLOCK_SIMPLE, BLOCK_EXIT}));
  const std::vector<Block*> b = h.blocks();
  IfHeaderBlock* header = static_cast<IfHeaderBlock*>(b[2]);
  EXPECT_EQ(header->successor(0), b[3]);
  EXPECT_EQ(header->successor(1), b[4]);
  EXPECT_EQ(b[3]->successor(0), b[5]);
  EXPECT_EQ(b[4]->successor(0), b[5]);
  EXPECT_EQ(b[5]->successor(0), b[6]);
  // The compare sits in the block before the header; the header ends in
  // the condition reading its w.
  EXPECT_EQ(FrontEndHarness::instructionsOf(b[1])[0]->opcode(), 40u);
  EXPECT_EQ(header->condition->opcode(), 135u);
  EXPECT_EQ(header->condition->operand(1).selector, 0x03030303u);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, IfWithoutElseGetsAnEmptyElseBlock) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("ifc r0, r1\nmov r1, c5\nendif")), 0);
  const std::vector<Block*> b = h.blocks();
  IfHeaderBlock* header = static_cast<IfHeaderBlock*>(b[2]);
  ASSERT_NE(header->elseBlock, nullptr);
  EXPECT_EQ(header->successor(1), header->elseBlock);
  EXPECT_EQ(header->elseBlock->successorCount(), 1u);
  EXPECT_EQ(header->elseBlock->successor(0), header->footer);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, NestedIfsClearTheirFlags) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("ifc r0, r1\nifc r2, r3\nmov r1, c5\nendif\nendif")), 0);
  std::vector<IfHeaderBlock*> headers;
  for (Block* b : h.blocks())
    if (b->isIfHeader()) headers.push_back(static_cast<IfHeaderBlock*>(b));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0]->innermost, 0);
  EXPECT_EQ(headers[0]->outermost, 1);
  EXPECT_EQ(headers[1]->innermost, 1);
  EXPECT_EQ(headers[1]->outermost, 0);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, LoopShapeAndDepths) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("loop:1 i0\nmov r0, c0\nendloop")), 0);
  EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_LOOP_HEADER, BLOCK_SIMPLE,
                                              BLOCK_LOOP_FOOTER, BLOCK_SIMPLE, BLOCK_POST_LOOP_FOOTER,
                                              BLOCK_SIMPLE, BLOCK_EXIT}));
  const std::vector<Block*> b = h.blocks();
  LoopHeaderBlock* header = static_cast<LoopHeaderBlock*>(b[2]);
  EXPECT_STREQ(header->loopName(), "REP_HEADER");
  EXPECT_EQ(header->successor(0), b[3]);
  EXPECT_EQ(header->successor(1), b[5]);
  EXPECT_EQ(b[4]->successor(0), header) << "back edge";
  EXPECT_EQ(b[5]->successor(0), b[6]);
  const int depths[] = {0, 0, 0, 1, 1, 0, 0, 0};
  for (int i = 1; i < 8; ++i) EXPECT_EQ(b[i]->loopDepth, depths[i]) << i;
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, BreakInsideAnIf) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("loop i0\nifc r0, r1\nbreak\nendif\nmov r0, c0\nendloop")), 0);
  LoopHeaderBlock* loop = nullptr;
  BreakBlock* brk = nullptr;
  IfHeaderBlock* header = nullptr;
  for (Block* b : h.blocks()) {
    if (b->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(b);
    if (b->isBreak()) brk = static_cast<BreakBlock*>(b);
    if (b->isIfHeader()) header = static_cast<IfHeaderBlock*>(b);
  }
  ASSERT_TRUE(loop && brk && header);
  EXPECT_EQ(loop->breakCount, 1);
  EXPECT_EQ(brk->word, 1) << "the loop's if count when the break was made";
  ASSERT_EQ(brk->successorCount(), 1u);
  EXPECT_EQ(brk->successor(0), loop->postFooter);
  EXPECT_EQ(header->thenBranchEnd(), brk);
  EXPECT_EQ(header->footer->predecessorCount(), 1u) << "only the else-branch reaches the footer";
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, LoopEndingInABreakHasNoBackEdge) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("loop i0\nmov r0, c0\nbreak\nendloop")), 0);
  for (Block* b : h.blocks())
    if (b->isLoopFooter()) {
      EXPECT_EQ(b->predecessorCount(), 0u);
      EXPECT_EQ(b->successorCount(), 0u);
    }
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, ContinueLeadsToTheLoopFooter) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("loop i0\nifc r0, r1\ncontinue\nendif\nmov r0, c0\nendloop")), 0);
  for (Block* b : h.blocks())
    if (b->isContinue()) {
      LoopHeaderBlock* loop = static_cast<ContinueBlock*>(b)->loop;
      EXPECT_EQ(b->successor(0), loop->footer);
      EXPECT_EQ(loop->hasContinue, 1);
    }
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, SubroutinesFollowExit) {
  FrontEndHarness h;
  h.readerOptions.inlineSubroutines = false;
  ASSERT_EQ(h.translate(program("call 3\nend_main\nlabel 3\nmov r0, c0\nret")), 0);
  EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_CALL, BLOCK_SIMPLE, BLOCK_EXIT,
                                              BLOCK_SUBR_ENTRY, BLOCK_SIMPLE, BLOCK_SUBR_EXIT}));
  const std::vector<Block*> b = h.blocks();
  CallBlock* call = static_cast<CallBlock*>(b[2]);
  SubrEntryBlock* entry = static_cast<SubrEntryBlock*>(b[5]);
  EXPECT_EQ(call->subroutine, entry);
  ASSERT_EQ(entry->callers->size(), 1u);
  EXPECT_EQ(entry->callers->at(0), call);
  EXPECT_EQ(entry->exit, b[7]);
  EXPECT_EQ(b[4]->successor(0), entry) << "EXIT leads to the subroutine body";
  EXPECT_EQ(b[3]->successor(0), b[4]);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, EndMainWithoutSubroutinesJoinsExitOnce) {
  FrontEndHarness h;
  h.readerOptions.inlineSubroutines = false;
  ASSERT_EQ(h.translate(program("mov r0, c0\nend_main")), 0);
  EXPECT_EQ(h.program->exit->predecessorCount(), 1u);
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, BarrierEndsTranslationWhenTheProgramAsksForIt) {
  FrontEndHarness h;
  h.programFlags = 0x200000;
  ASSERT_EQ(h.translate(program("mov r0, r1\nop132\nadd r2, r0, r0")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48}));
  EXPECT_EQ(h.program->exit->predecessorCount(), 1u);
}

TEST(IlTranslatorControlFlow, InlinedCallsLeaveNoCallBlocks) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("call 3\nmov r1, r0\nend_main\nlabel 3\nmov r0, c0\nret")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48, 48}));
  EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_EXIT}));
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorControlFlow, EarlyExits) {
  // A conditional return kept by a reader that does not inline.
  FrontEndHarness h;
  h.readerOptions.inlineSubroutines = false;
  ASSERT_EQ(h.translate(program("ifc r0, r1\nop115\nendif")), 0);
  IrInstruction* exit = find(h, 271);
  ASSERT_NE(exit, nullptr);
  ASSERT_EQ(h.program->earlyExits->size(), 1u);
  EXPECT_EQ(h.program->earlyExits->at(0), exit);
  EXPECT_TRUE(exit->owner->predecessor(0)->isIfHeader()) << "it stands in the then-branch";

  // A break out of an inlined subroutine from inside an if.
  FrontEndHarness b;
  ASSERT_EQ(b.translate(program("call 1\nend_main\nlabel 1\nifc r0, r1\nbreak\nendif\nmov r2, c0\nret")), 0);
  ASSERT_NE(find(b, 288), nullptr);
  EXPECT_EQ(b.program->earlyExits->size(), 1u);
  EXPECT_EQ(b.verify(), 0) << b.dump();
}

TEST(IlTranslatorControlFlow, FoldedIfLeavesOnlyTheChosenCode) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("def c4, 2.0, 0, 0, 0\ndef c5, 1.0, 0, 0, 0\n"
                                "ifc:3 c4, c5\nadd r1, r0, r0\nelse\nmov r1, c0\nendif")),
            0);
  EXPECT_EQ(h.opcodes(), (Ops{17}));
  EXPECT_EQ(kinds(h), (std::vector<BlockKind>{BLOCK_ENTRY, BLOCK_SIMPLE, BLOCK_EXIT}));
}

// ---------------------------------------------------------------------------
// Declarations

TEST(IlTranslatorDeclarations, VertexInputsAreFetchedInEntry) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("dcl_vinput:2 v0\ndcl_vinput v1.xz\nmov r0, v1")), 0);
  std::vector<IrInstruction*> fetches;
  for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry))
    if (in->opcode() == 101) fetches.push_back(in);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[0]->perChannel[1], 2u);
  EXPECT_EQ(fetches[0]->operand(0).selector, WRITE_MASK_ALL);
  EXPECT_EQ(fetches[0]->perChannel[5], 0x03020100u);
  EXPECT_EQ(fetches[1]->operand(0).selector, 0x01000100u) << "x and z written";
  EXPECT_EQ(fetches[1]->perChannel[5], 0x00010000u) << "z takes the second fetched value";
  EXPECT_EQ(h.program->vertexInputs.lowest, 0);
  EXPECT_EQ(h.program->vertexInputs.highest, 1);
  EXPECT_EQ(h.program->rangeFlags, INPUT_RANGE_VERTEX_DECLARED);
  EXPECT_TRUE(h.program->pixelInputs.isEmpty());
}

// The vertex index that a declared input's fetch reads is defined at ENTRY
// before the fetch: its input copy from the physical input comes first.
TEST(IlTranslatorDeclarations, VertexIndexIsDefinedBeforeTheFetchesReadIt) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("dcl_vinput v0\ndcl_vinput v1\nmov r0, v0\nmov r1, v1")), 0);
  int definedAt = -1;
  std::vector<int> fetchesAt;
  int position = 0;
  for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->entry)) {
    if (in->dstCount != 0 && in->operand(0).kind == static_cast<uint32_t>(REGTYPE_SI) && definedAt < 0)
      definedAt = position;
    if (in->opcode() == 101) fetchesAt.push_back(position);
    ++position;
  }
  ASSERT_GE(definedAt, 0) << h.dump();
  ASSERT_EQ(fetchesAt.size(), 2u) << h.dump();
  for (int at : fetchesAt) EXPECT_LT(definedAt, at) << h.dump();
  EXPECT_EQ(h.verify(), 0) << h.dump();
}

TEST(IlTranslatorDeclarations, ConstantDefinitionsAndResources) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("def c3, 1.0, 2.0, 3.0, 4.0\ndefb b1, 1\ndcl_resource:5|0x2A000000\n"
                                "mov r0, c3")),
            0);
  IlRegister* c3 = h.program->registers->find(REGTYPE_C, 3, 0);
  ASSERT_NE(c3, nullptr);
  ASSERT_NE(c3->declaration, nullptr);
  EXPECT_EQ(c3->declaration->literalDefinedBits(), 0xFu);
  EXPECT_EQ(c3->declaration->literalKind(2), static_cast<uint32_t>(LITERAL_FLOAT));
  EXPECT_EQ(c3->declaration->literalValue(2), iltest::floatBits(3.0f));
  IlRegister* b1 = h.program->registers->find(REGTYPE_B, 1, 0);
  ASSERT_NE(b1, nullptr);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(b1->declaration->literalValue(c), 1u);
  // The resource table is the program's input records.
  ASSERT_EQ(h.program->inputRecordCount, 33);
  EXPECT_EQ(h.program->inputRecords[5].words[il::RESOURCE_WORD_KIND], 1u);
  EXPECT_EQ(h.program->inputRecords[5].words[il::RESOURCE_WORD_DIMENSION], 2u);
  EXPECT_EQ(h.program->inputRecords[5].words[il::RESOURCE_WORD_FLAG], 1u);
  EXPECT_EQ(h.program->inputRecords[4].words[il::RESOURCE_WORD_KIND], 0u);
}

TEST(IlTranslatorDeclarations, InputRangeCreatesItsRegisters) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("op20 t17:3, t17:7")), 0);
  for (int n = 3; n < 7; ++n) EXPECT_NE(h.program->registers->find(REGTYPE_INTEX, n, 0), nullptr) << n;
  EXPECT_EQ(h.program->registers->find(REGTYPE_INTEX, 7, 0), nullptr);
  EXPECT_EQ(h.program->firstRange.lowest, 3);
  EXPECT_EQ(h.program->firstRange.highest, 7);
  EXPECT_EQ(h.program->rangeFlags, INPUT_RANGE_FIRST_SET);
  EXPECT_EQ(h.program->inputCopyType, static_cast<uint32_t>(REGTYPE_INTEX));
}

TEST(IlTranslatorDeclarations, RequestConstantsFoldAndDefine) {
  const il::IlRequestConstants::Float floats[] = {
      {3, {iltest::floatBits(1.0f), iltest::floatBits(2.0f), iltest::floatBits(3.0f), iltest::floatBits(4.0f)}},
      {9, {iltest::floatBits(5.0f), 0, 0, 0}},
  };
  il::IlRequestConstants constants;
  constants.floats = floats;
  constants.floatCount = 2;
  FrontEndHarness h;
  h.translatorOptions.constants = &constants;
  // c3.x = 1 is not above c9.x = 5: only the else-part is translated.
  ASSERT_EQ(h.translate(program("ifc:3 c3, c9\nadd r0, r1, r1\nelse\nmov r0, c3\nendif")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48}));
  IlRegister* c3 = h.program->registers->find(REGTYPE_C, 3, 0);
  ASSERT_NE(c3, nullptr);
  EXPECT_EQ(c3->declaration->literalDefinedBits(), 0xFu);
  EXPECT_EQ(c3->declaration->literalValue(3), iltest::floatBits(4.0f));
  EXPECT_EQ(h.program->registers->find(REGTYPE_C, 9, 0), nullptr) << "an unread constant makes nothing";
}

TEST(IlTranslatorDeclarations, UnwrittenDefaultsAndOutputs) {
  FrontEndHarness h;
  // x: 1 (0.0), y: 2 (1.0), z: 3 (unchanged), w: 0 (undefined).
  ASSERT_EQ(h.translate(program("dcl_default:1|0x00380000 r0\ndcl_output_usage:0 dcol0\nmov dcol0, v0\n"
                                "mov ep0, v0")),
            0);
  EXPECT_EQ(h.program->defaultComponents[0], 1u);
  EXPECT_EQ(h.program->defaultComponents[1], 2u);
  EXPECT_EQ(h.program->defaultComponents[2], 0u);
  EXPECT_EQ(h.program->defaultComponents[3], 0u);
  EXPECT_EQ(h.program->registers->positionOutputNumber, 0);
  EXPECT_EQ(h.program->inputCopyType, static_cast<uint32_t>(REGTYPE_PIVO));
  EXPECT_EQ(h.program->pixelInputs.lowest, 0) << "outputs widen the pixel-input bounds";
}

TEST(IlTranslatorDeclarations, IndexedArraysReserveScratchAndRecordSizes) {
  // Scratch arrays 0 and 2 of 4 and 6 registers: reserved, sized and laid
  // out back to back; no instruction is made.
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("op119 t49:0#4\nop119 t49:2#6\nmov r0, r1")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48}));
  EXPECT_TRUE(h.program->scratchInUse->test(0));
  EXPECT_FALSE(h.program->scratchInUse->test(1));
  EXPECT_TRUE(h.program->scratchInUse->test(2));
  EXPECT_EQ(h.program->scratchArraySize(0), 4);
  EXPECT_EQ(h.program->scratchArraySize(2), 6);
  EXPECT_EQ(h.program->scratchOffset(2), 4);
  EXPECT_EQ(h.program->scratchOffset(3), 10);
  EXPECT_EQ(h.program->constantBufferSizes, nullptr);

  // Constant-buffer arrays (IL type 31) keep their sizes apart.
  FrontEndHarness cb;
  ASSERT_EQ(cb.translate(program("op119 t31:3#16")), 0);
  ASSERT_NE(cb.program->constantBufferSizes, nullptr);
  ASSERT_EQ(cb.program->constantBufferSizes->size(), 4u);
  EXPECT_EQ(cb.program->constantBufferSizes->wordAt(3), 16u);
  EXPECT_FALSE(cb.program->scratchInUse->test(3));
  EXPECT_EQ(cb.program->scratchSizes, nullptr);

  // Operand bit 31: the next token gives the index's high half. Index
  // 0x8001 (bit 15 set, not a negative register number) grows the in-use
  // vector; the operand's modifier and immediate tokens carry the high
  // half and the size.
  FrontEndHarness wide;
  ASSERT_EQ(wide.translate(program("word 0x00000077 0x84718001 0x00000000 0x00000005")), 0);
  EXPECT_TRUE(wide.program->scratchInUse->test(0x8001));
  EXPECT_EQ(wide.program->scratchArraySize(0x8001), 5);
}

TEST(IlTranslatorDeclarations, MalformedIndexedArraysAreRefused) {
  struct Case {
    const char* il;
    int code;
  };
  const Case cases[] = {
      {"op119 t49:3", 13},                                        // no size token
      {"op119 t49:3#8[a0.x]", 13},                                // an index chosen at run time
      {"op119 t49:3#0xFFFFFFFF", 20},                             // a negative size
      {"word 0x00000077 0x84710001 0x00000001 0x00000004", 20},   // scratch array 0x10001
      {"word 0x00000077 0x845F0001 0x00000001 0x00000004", 5},    // constant-buffer array 0x10001
      {"word 0x00000077 0x84310001 0x00000004", 13},              // bit 31 without a size token
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il;
    h.host.releaseAll();
    EXPECT_EQ(h.host.outstanding, 0) << c.il;
  }
}

TEST(IlTranslatorDeclarations, LocalMemoryProgramsReleaseTheirMemory) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("mov r0, r1", "type 4")), 0);
  std::vector<uint32_t> exit;
  for (IrInstruction* in : FrontEndHarness::instructionsOf(h.program->exit)) exit.push_back(in->opcode());
  EXPECT_EQ(exit, (Ops{346}));
  FrontEndHarness v;
  ASSERT_EQ(v.translate(program("mov r0, r1")), 0);
  EXPECT_TRUE(FrontEndHarness::instructionsOf(v.program->exit).empty());
}

TEST(IlTranslatorOperands, FogInputNumberOnTargetsWithFeatureBit7) {
  FrontEndHarness h;
  h.target.targetFlags |= 0x80;
  ASSERT_EQ(h.translate(program("mov r0, infog3", "ps")), 0);
  EXPECT_NE(h.program->registers->find(REGTYPE_INFOG, 15, 0), nullptr);
  EXPECT_EQ(h.program->registers->find(REGTYPE_INFOG, 3, 0), nullptr);
  FrontEndHarness v;
  ASSERT_EQ(v.translate(program("mov r0, infog3", "ps")), 0);
  EXPECT_NE(v.program->registers->find(REGTYPE_INFOG, 3, 0), nullptr);
}

TEST(IlTranslatorDeclarations, MemoryExports) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("export:2|0x00200000 r0, r1\nexport:2 r2, r3")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{143, 19, 48, 143, 19, 48}));
  IrInstruction* first = find(h, 19, 0);
  IrInstruction* second = find(h, 19, 1);
  EXPECT_EQ(first->srcCount, 4) << "the address reads M_RSC";
  EXPECT_EQ(second->srcCount, 5) << "and, after the first export, ADDR too";
  EXPECT_EQ(find(h, 48, 0)->operand(0).kind, static_cast<uint32_t>(REGTYPE_MEM));
  EXPECT_EQ(find(h, 48, 0)->operand(0).number, 1);
}

// ---------------------------------------------------------------------------
// Texture samples

// The sampler state of a sample instruction of h's program; an instruction
// without one fails the test and reads as a zeroed state.
const il::IlSamplerState& samplerOf(const FrontEndHarness& h, const IrInstruction* in) {
  static const il::IlSamplerState NONE{};
  const il::IlSamplerState* state = in != nullptr ? il::samplerStateOf(*h.program, *in) : nullptr;
  if (state == nullptr) {
    ADD_FAILURE() << "no sampler state";
    return NONE;
  }
  return *state;
}

TEST(IlTranslatorSamples, TwoDimensionalSample) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("dcl_resource:3|0x0A000000\nsample:3 r0, in0", "ps")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48, 102}));
  IrInstruction* fetch = find(h, 102);
  EXPECT_EQ(fetch->perChannel[1], 3u);
  EXPECT_EQ(fetch->perChannel[3], 0u) << "resource kind 1";
  const il::IlSamplerState& s = samplerOf(h, fetch);
  const uint16_t expected[10] = {3, 3, 3, 7, 7, 3, 3, 1, 0, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s.fields[i], expected[i]) << i;
  EXPECT_EQ(s.sampler, 3u);
  EXPECT_EQ(h.frontEndTarget.usedResources, 1u << 3);
  EXPECT_EQ(h.frontEndTarget.usedSamplers, 1u << 3);
  EXPECT_EQ(h.program->highestResource, 3);
  EXPECT_EQ(h.verify(), 0) << h.dump();

  FrontEndHarness b;
  ASSERT_EQ(b.translate(program("dcl_resource:0|0x0A000000\nsample:0|0x03000000 r0, in0", "ps")), 0);
  EXPECT_EQ(samplerOf(b, find(b, 102)).fields[7], 0);
  EXPECT_EQ(samplerOf(b, find(b, 102)).fields[9], 0);
}

// Each sample instruction names its own state in the program's table by
// index, in the order translated; a word that is no index names none.
TEST(IlTranslatorSamples, EachSampleHasItsOwnState) {
  FrontEndHarness h;
  ASSERT_EQ(h.translate(program("dcl_resource:5|0x0A000000\ndcl_resource:2|0x0A000000\n"
                                "sample:5 r0, in0\nsample:2 r1, in0\nsample:5 r2, in0",
                                "ps")),
            0);
  ASSERT_NE(h.program->samplerStates, nullptr);
  ASSERT_EQ(h.program->samplerStates->size(), 3u);
  const uint32_t samplers[3] = {5, 2, 5};
  for (int i = 0; i < 3; ++i) {
    IrInstruction* fetch = find(h, 102, i);
    ASSERT_NE(fetch, nullptr) << i;
    EXPECT_EQ(fetch->perChannel[4], static_cast<uint32_t>(i));
    EXPECT_EQ(il::samplerStateOf(*h.program, *fetch), h.program->samplerStates->at(static_cast<uint32_t>(i)));
    EXPECT_EQ(samplerOf(h, fetch).sampler, samplers[i]) << i;
  }
  EXPECT_NE(&samplerOf(h, find(h, 102, 0)), &samplerOf(h, find(h, 102, 2))) << "same sampler, own state";
  IrInstruction* fetch = find(h, 102, 2);
  fetch->perChannel[4] = 3;
  EXPECT_EQ(il::samplerStateOf(*h.program, *fetch), nullptr);

  FrontEndHarness none;
  ASSERT_EQ(none.translate(program("mov r0, in0", "ps")), 0);
  EXPECT_EQ(none.program->samplerStates, nullptr);
}

TEST(IlTranslatorSamples, ExtraTokensFillTheSamplerState) {
  FrontEndHarness h;
  // E: fields 0, 1, 5, 6, 2, 3 from 3-bit codes (1 -> 0, 2 -> 1, others 3),
  // field 11 from bits 18-24; O: offsets.
  const uint32_t e = 1u | (2u << 3) | (1u << 6) | (2u << 9) | (5u << 12) | (1u << 15) | (9u << 18);
  ASSERT_EQ(h.translate(program("dcl_resource:0|0x0A000000\nsample:0 r0, in0, e31=" + std::to_string(e) +
                                    ", e30=0x00030201",
                                "ps")),
            0);
  const il::IlSamplerState& s = samplerOf(h, find(h, 102));
  EXPECT_EQ(s.fields[0], 0);
  EXPECT_EQ(s.fields[1], 1);
  EXPECT_EQ(s.fields[5], 0);
  EXPECT_EQ(s.fields[6], 1);
  EXPECT_EQ(s.fields[2], 3);
  EXPECT_EQ(s.fields[3], 0);
  EXPECT_EQ(s.fields[11], 9);
  EXPECT_EQ(s.fields[12], 1);
  EXPECT_EQ(s.fields[13], 2);
  EXPECT_EQ(s.fields[14], 3);
}

TEST(IlTranslatorSamples, EveryDimensionAndForm) {
  struct Case {
    const char* il;
    Ops ir;
  };
  const Case cases[] = {
      {"dcl_resource:0|0x0A000000\nop94 r0, in0, r1", {48, 48, 48, 115}},
      {"dcl_resource:0|0x0A000000\nop94|0x02000000 r0, in0, r1", {48, 48, 48, 169}},
      {"dcl_resource:0|0x0A000000\nop95 r0, in0, r1, r2", {48, 48, 48, 117}},
      {"dcl_resource:0|0x0A000000\nop96 r0, in0", {48, 105}},
      {"dcl_resource:0|0x0A000000\nop97 r0, in0", {48, 109}},
      {"dcl_resource:0|0x09000000\nsample r0, in0", {48, 102}},         // dimension 1
      {"dcl_resource:0|0x0B000000\nsample r0, in0", {48, 102}},         // dimension 3
      {"dcl_resource:0|0x0C000000\nsample r0, in0", {48, 26, 62, 19, 48, 102}},  // cube
      {"dcl_resource:0|0x2A000000\nsample r0, in0", {48, 102, 18, 48}},  // kernel scaling
      {"dcl_resource:0|0x08000000\nsample r0, in0", {48, 102}},         // no dimension given
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    ASSERT_EQ(h.translate(program(c.il, "ps")), 0) << c.il;
    EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
    EXPECT_EQ(h.verify(), 0) << c.il << "\n" << h.dump();
  }
  FrontEndHarness lod;
  ASSERT_EQ(lod.translate(program("dcl_resource:0|0x0A000000\nop94 r0, in0, r1", "ps")), 0);
  EXPECT_EQ(samplerOf(lod, find(lod, 115)).fields[8], 1);
  FrontEndHarness grad;
  ASSERT_EQ(grad.translate(program("dcl_resource:0|0x0A000000\nop95 r0, in0, r1, r2", "ps")), 0);
  IrInstruction* g = find(grad, 117);
  EXPECT_EQ(g->operand(2).number, find(grad, 48, 1)->operand(0).number);
  EXPECT_EQ(g->operand(3).number, find(grad, 48, 2)->operand(0).number);
}

TEST(IlTranslatorSamples, MaskedResourceReadsZero) {
  FrontEndHarness h;
  h.frontEndTarget.maskedResources = 1u << 2;
  ASSERT_EQ(h.translate(program("dcl_resource:2|0x0A000000\nsample:2 r0, in0", "ps")), 0);
  EXPECT_EQ(h.opcodes(), (Ops{48}));
  EXPECT_EQ(h.frontEndTarget.usedResources, 0u);
  EXPECT_EQ(h.frontEndTarget.usedSamplers, 0u);

  // A destination written in part takes the zero directly, with its mask.
  FrontEndHarness partial;
  partial.frontEndTarget.maskedResources = 1u << 2;
  ASSERT_EQ(partial.translate(program("dcl_resource:2|0x0A000000\nsample:2 r0.xy, in0", "ps")), 0);
  ASSERT_EQ(partial.opcodes(), (Ops{48})) << partial.dump();
  IrInstruction* zero = find(partial, 48);
  EXPECT_EQ(zero->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
  EXPECT_EQ(zero->operand(0).number, 0);
  EXPECT_EQ(zero->operand(0).selector, 0x01010000u);
  EXPECT_EQ(partial.verify(), 0) << partial.dump();
}

// ---------------------------------------------------------------------------
// Malformed IL

TEST(IlTranslatorErrors, MalformedProgramsFailWithTheirCodes) {
  struct Case {
    const char* il;
    int code;
  };
  const Case cases[] = {
      {"mov r-1, r0", 13},                       // negative register numbers
      {"mov r0, c-5", 13},
      {"op30 r0, c32766", 13},                   // matrix rows past the signed 16-bit range
      {"op74 r0, r1", 13},                       // the opcode's recipe refuses it
      {"rcp:4 r0, r1", 13},                      // sub-recipe index without a recipe
      {"op13:6 r0, r1, r2, r3", 13},
      {"op60:5 r0, r1", 13},
      {"op86:7 r0, r1, r2", 13},
      {"op13|0x01400000 r0, r1, r2, r3", 13},    // bias mode 5
      {"op132", 13},                             // no IR opcode
      {"op119 r0", 13},
      {"mov r0, r1[aL]", 13},                    // loop index on a temporary
      {"mov r0, r1[a0.x]", 15},                  // address register on a temporary
      {"mov r0, t48:1", 13},                     // memory operands
      {"dcl_resource:32|0x0A000000", 5},         // resource slot past the table
      {"sample:40 r0, in0", 5},                  // resource and sampler past their tables
      {"mov r0, t28:1", 13},                     // no register type in the map
      {"mov r0, r1!0x00006210", 13},             // select 6 names no component
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il;
    h.host.releaseAll();
    EXPECT_EQ(h.host.outstanding, 0);
  }
}

// Many checks share compile error 13; the abort names the failing check, so
// each malformed program is told apart by its reason as well.
TEST(IlTranslatorErrors, AbortsNameTheirFailingCheck) {
  struct Case {
    const char* il;
    const char* header;
    bool build;  // the whole program build instead of the translation
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"mov r-1, r0", "vs", false, 13, "negative destination register number"},
      {"mov r0, c-5", "vs", false, 13, "negative source register number"},
      {"op74 r0, r1", "vs", false, 13, "opcode form refused by its recipe"},
      {"rcp:4 r0, r1", "vs", false, 13, "shared recipe control above 3"},
      {"op13|0x01400000 r0, r1, r2, r3", "vs", false, 13, "biased source mode above 4"},
      {"op132", "vs", false, 13, "hand-written opcode without a translation"},
      {"mov r0, r1!0x00006210", "vs", false, 13, "source select 6 or 7"},
      {"else", "vs", false, 13, "IL else without an if"},
      {"loop i0\nmov r0, r1", "vs", false, 13, "IL loop or switch still open at the end"},
      {"mov r0, r1[a0.x]", "vs", false, 15, "address register indexes a non-constant"},
      {"dcl_resource:32|0x0A000000", "vs", false, 5, "resource slot beyond the table"},
      {"mov r0, r1", "type 2", false, 12, "IL program type not provided"},
      {"mov r0, v0", "vs", true, 16, "vertex program without position export"},
      {"mov r0, r1", "vs", false, 0, ""},
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    const std::string text = program(c.il, c.header);
    EXPECT_EQ(c.build ? h.build(text) : h.translate(text), c.code) << c.il;
    EXPECT_EQ(h.abortReason, c.reason) << c.il;
    h.host.releaseAll();
    EXPECT_EQ(h.host.outstanding, 0) << c.il;
  }
}

// Subroutine structure the blocks cannot hold: a call to a label that never
// comes (the inlining reader refuses it too), and subroutine bodies that the
// main program runs into instead of ending at EXIT. Both are refused whether
// or not calls are inlined; well-formed programs still build.
TEST(IlTranslatorErrors, SubroutinesWithoutTheirLabelOrMainEndAreRefused) {
  struct Case {
    const char* il;
    int code;
  };
  const Case cases[] = {
      {"call 5", 13},
      {"call 5\nend_main", 13},
      {"call 3\nlabel 3\nmov r0, c0\nret", 13},
      {"label 3\nmov r0, c0\nret", 13},
      {"call 3\nend_main\nlabel 3\nmov r0, c0\nret", 0},
      {"call 3\nret\nlabel 3\nmov r0, c0\nret", 0},
  };
  for (bool inlining : {false, true}) {
    for (const Case& c : cases) {
      FrontEndHarness h;
      h.readerOptions.inlineSubroutines = inlining;
      EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il << " inlining " << inlining;
      if (c.code == 0) {
        EXPECT_EQ(h.verify(), 0) << h.dump();
      }
      h.host.releaseAll();
      EXPECT_EQ(h.host.outstanding, 0);
    }
  }
}

// The end of a routine and a subroutine's label inside an if or a loop
// would put EXIT or a SUBR_EXIT in the middle of the structure (EXIT with a
// successor, subroutine code behind its exit): refused. A return inside a
// subroutine that already has its exit changes nothing and stays allowed.
TEST(IlTranslatorErrors, RoutineEndsInsideStructuresAreRefused) {
  struct Case {
    const char* il;
    int code;
  };
  const Case cases[] = {
      {"ifc r0, r1\nret\nendif\nmov r0, r1", 13},
      {"loop i0\nend_main\nendloop", 13},
      {"end_main\nlabel 3\nifc r0, r1\nret\nendif\nmov r0, c0\nret", 13},
      {"end_main\nlabel 3\nloop i0\nret\nendloop\nret", 13},
      {"ifc r0, r1\nlabel 3\nendif\nret", 13},
      {"call 3\nend_main\nlabel 3\nmov r0, c0\nret", 0},
      {"ifc r0, r1\nmov r0, r1\nendif\nret", 0},
  };
  for (const Case& c : cases) {
    FrontEndHarness h;
    h.readerOptions.inlineSubroutines = false;
    EXPECT_EQ(h.translate(program(c.il)), c.code) << c.il;
    if (c.code == 0) {
      EXPECT_EQ(h.verify(), 0) << h.dump();
    }
    h.host.releaseAll();
    EXPECT_EQ(h.host.outstanding, 0);
  }
}

TEST(IlTranslatorErrors, TemporariesBeyondTheOperandFieldAreRefused) {
  FrontEndHarness h;
  h.ctx.temporaryCounter = -32768;
  EXPECT_EQ(h.translate(program("mov r0, r1_inv")), 13);
  FrontEndHarness ok;
  ok.ctx.temporaryCounter = -32766;
  EXPECT_EQ(ok.translate(program("mov r0, r1_inv")), 0);
}

}  // namespace
