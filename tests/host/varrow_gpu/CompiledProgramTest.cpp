// Compiled programs on the microcode interpreter against the IR interpreter.
//
// Each IL program goes through the real compiler and the harness
// (CompileHarness.h) compares the IR straight after the front end with the
// microcode on the input rows: every component the IR exported must come
// out of the microcode's export bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

struct CompiledCase {
    std::string name;
    std::string il;
};

class CompiledPrograms : public gputest::CompilerFixture<> {
protected:
    void runCases(const std::vector<CompiledCase>& cases) {
        for (const CompiledCase& c : cases) {
            SCOPED_TRACE(c.name);
            const gputest::Comparison result =
                gputest::compareProgram(instance_, iltest::assembleIl(c.il));
            EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.listing;
        }
    }
};

TEST_F(CompiledPrograms, PixelArithmeticMatchesTheIr) {
    runCases({
        {"move", "ps\nmov ec0, in0\nend\n"},
        {"mad", "ps\nmad ec0, in0, in1, c2\nend\n"},
        {"swizzle and negate", "ps\nadd ec0, -in0.wzyx, in1.xxyy\nend\n"},
        {"absolute value", "ps\nabs r0, in0\nmul ec0, r0, c1.yzwx\nend\n"},
        {"min and max", "ps\nmin r0, in0, in1\nmax ec0, r0, c3\nend\n"},
        {"dp3", "ps\ndp3 ec0, in0, in1\nend\n"},
        {"lerp", "ps\nlerp ec0, in0, in1, c2\nend\n"},
        {"scalar reciprocals",
         "ps\nrcp r0.x, in0.x\nrsq r0.y, in1.y\nmov r0.zw, in0\n"
         "mov ec0, r0\nend\n"},
        {"exp and log", "ps\nexp r0.x, in0.x\nmov r0.yzw, in1\nmov ec0, r0\nend\n"},
        {"saturate", "ps\nmul ec0_sat, in0, in1\nend\n"},
    });
}

// The front end builds clamp as MAX_V(value, low) then MIN_V(that, high).
// Under the MAX and MIN rules (a >= b ? a : b) exchanged operands answer
// differently when the value is NaN (row 4: +inf against NaN), so no pass
// may put the constant first.
TEST_F(CompiledPrograms, ClampKeepsItsOperandOrder) {
    runCases({{"clamp", "ps\ndp3 r0, in0, in1\nclamp ec0, r0, c0, c1\nend\n"}});
}

TEST_F(CompiledPrograms, VertexTransformMatchesTheIr) {
    runCases({
        {"dp4 transform",
         "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\ndp4 ep0.x, v0, c0\ndp4 ep0.y, v0, c1\n"
         "dp4 ep0.z, v0, c2\ndp4 ep0.w, v0, c3\nmov intex0, v1\nend\n"},
        {"matrix and colour", "vs\ndcl_vinput:0 v0\nm4x4 ep0, v0, c4\nmul intex0, v0, c8\nend\n"},
    });
}

TEST_F(CompiledPrograms, CompareAndSelectMatchesTheIr) {
    runCases({
        {"if greater, else",
         "ps\nifc:2 in0.x, in1.x\nmov r0, in0\nelse\nmov r0, in1\nendif\nmov ec0, r0\nend\n"},
        {"nested ifs",
         "ps\nmov r0, c1\nifc:2 in0.x, c0.x\nmov r0, in0\nifc:3 in1.y, c0.y\nadd r0, r0, in1\n"
         "endif\nendif\nmov ec0, r0\nend\n"},
        {"if equal, no else",
         "ps\nmov r0, c1\nifc:0 in0.y, c0.y\nadd r0, in0, in1\nendif\nmov ec0, r0\nend\n"},
    });
}

TEST_F(CompiledPrograms, LoopsMatchTheIr) {
    runCases({
        {"counted loop",
         "vs\ndcl_vinput:0 v0\nmov r0, v0\nloop i0\nadd r0, r0, c1\nendloop\n"
         "mov ep0, r0\nend\n"},
        {"loop with break",
         "ps\nmov r0, in0\nloop i0\nadd r0, r0, c1\nbreakc:2 r0.x, c2.x\n"
         "endloop\nmov ec0, r0\nend\n"},
        {"loop with multiply",
         "ps\nmov r0, in0\nloop i1\nmul r0, r0, in1\nendloop\n"
         "mov ec0, r0\nend\n"},
    });
}

// Constants read through the address register. Each index is kept inside
// the constant file on every input row (saturated, then doubled twice: 0 to
// 4), as the hardware stops on a read outside it. The reader of a0 must come
// in a later ALU instruction than the MOVA that loads it (one instruction
// reads all its sources before either half writes), and every read keeps
// its own base, also when two reads share one load of the index register
// (the MOVA).
TEST_F(CompiledPrograms, RelativeConstantReadsMatchTheIr) {
    const std::string vs = "vs\ndcl_vinput:0 v0\nmov r1_sat, v0\nadd r1, r1, r1\nadd r1, r1, r1\n";
    const std::string ps = "ps\nmov r1_sat, in0\nadd r1, r1, r1\nadd r1, r1, r1\n";
    runCases({
        {"one relative read",
         vs + "mov a0.x, r1.y\nmov r0, c2[a0.x]\nadd r0, r0, v0\nmov ep0, r0\nend\n"},
        {"two reads of one index",
         vs + "mov a0.x, r1.y\nmov r0, c2[a0.x]\nadd r0, r0, c8[a0.x]\nmov ep0, r0\nend\n"},
        {"two reads in one instruction", vs + "mov a0.x, r1.y\nadd ep0, c2[a0.x], c8[a0.x]\nend\n"},
        {"one base read twice, another once",
         vs + "mov a0.x, r1.y\nmul r0, c4[a0.x], v0\nadd r0, r0, c4[a0.x]\n"
              "add ep0, r0, c9[a0.x]\nend\n"},
        {"index used again after other instructions",
         vs + "mov a0.x, r1.w\nmov r0, c2[a0.x]\nmul r0, r0, v0\nmad r0, r0, v0, v0\n"
              "add r0, r0, c12[a0.x]\nmov ep0, r0\nend\n"},
        {"address register loaded twice",
         vs + "mov a0.x, r1.y\nmov r0, c2[a0.x]\nmov a0.x, r1.z\nadd r0, r0, c8[a0.x]\n"
              "mov ep0, r0\nend\n"},
        // The index register has one component: the second index waits
        // until the first one's reader has issued.
        {"two components of the address register",
         vs + "mov a0.xy, r1.yw\nadd ep0, c2[a0.x], c8[a0.y]\nend\n"},
        {"pixel program",
         ps + "mov a0.x, r1.y\nmov r0, c2[a0.x]\nadd r0, r0, in0\nmul ec0, r0, c9[a0.x]\nend\n"},
    });
}

}  // namespace
