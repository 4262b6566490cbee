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
#include "tests/compiler/il/IlAssembler.h"
#include "tests/host/varrow_gpu/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

struct CompiledCase {
    const char* name;
    const char* il;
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

}  // namespace
