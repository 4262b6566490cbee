// The IL translator: IR sequences per IL opcode, operand lowering, control
// flow shapes, declarations, texture samples and malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/compiler/il_frontend/FrontEndHarness.h"

namespace {

using Ops = std::vector<uint32_t>;

// Puts the header line in front of the body and "end" behind it, so a one-line case becomes a
// complete program. With the default header, "mov r0, r1" turns into "vs", "mov r0, r1" and "end"
// on three lines, which makes it a vertex program.
std::string program(const std::string& body, const char* header = "vs") {
  return std::string(header) + "\n" + body + "\nend\n";
}

// ---------------------------------------------------------------------------
// Every translated IL opcode and the IR it becomes

TEST(IlTranslator, EveryTranslatedOpcodeMakesItsIrSequence) {
  // One row pairs a single IL instruction with the complete list of IR opcodes expected from it.
  // Only opcodes are listed, so "add" and "sub" both read {17}, and a difference in their operands
  // would not show here.
  struct Case {
    const char* il;
    // The opcodes in program order. The one-instruction rows help to read the longer ones: max
    // gives 22, min 24 and mov 48, so clamp's {22, 24, 48} is a max, a min and a move. An empty
    // list, as for op75, means the instruction leaves no IR behind.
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
  // The IL text is streamed into each check because all rows share these lines, and a failure
  // could not be traced to its row otherwise.
  for (const Case& c : cases) {
    // A new harness per row keeps the opcodes of earlier rows out of the list being compared.
    FrontEndHarness h;
    // A failed translation ends the whole test here, so later rows do not run. The two checks
    // below only record a failure and let the loop go on.
    ASSERT_EQ(h.translate(program(c.il)), 0) << c.il;
    // The whole vectors are compared, so a missing, extra or reordered instruction fails the row.
    EXPECT_EQ(h.opcodes(), c.ir) << c.il << "\n" << h.dump();
    std::string problems;
    // Matching opcodes do not prove that the operands and links are well formed, so the verifier
    // runs on the same program.
    EXPECT_EQ(h.verify(&problems), 0) << c.il << "\n" << problems << h.dump();
  }
}

}  // namespace
