// Programs that once compiled to microcode computing something other than
// their IL, each reduced to a few lines and run end to end: the real
// compiler, the GPU stand-in, and the IR straight after the front end on the
// harness's input rows (CompileHarness.h). Every case must agree bit for
// bit; the name of a test says what went wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "tests/host/varrow_gpu/ExplainedDifferences.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace {

struct FaultCase {
    const char* name;
    const char* il;
};

class CompilerFaultPrograms : public gputest::CompilerFixture<> {
protected:
    void runCases(const std::vector<FaultCase>& cases) {
        for (const FaultCase& c : cases) {
            SCOPED_TRACE(c.name);
            const gputest::Comparison result =
                gputest::compareProgram(instance_, iltest::assembleIl(c.il));
            std::string all;
            for (size_t i = 0; i < result.differences.size() && i < 8; ++i)
                all += "  " + result.differences[i].text() + "\n";
            EXPECT_EQ(result.firstProblem(), "") << c.il << all << "IR after the front end:\n"
                                                 << result.ir << "microcode:\n"
                                                 << result.listing;
        }
    }
};

// The copies that carry r1 and r3 around the loop run on the continue path
// too: one copy's destination is the other's source, so they must act as
// one parallel copy there (r3 once took r1's new value).
TEST_F(CompilerFaultPrograms, ContinuePathCopiesDoNotClobberEachOther) {
    runCases({
        {"two values swapped through the continue path",
         "ps\nadd r0, in0, c4\nmax r1, in1, c4\nadd r3, in3, c3\nmax r5, in1, c0\nmov r4, c1\nloop "
         "i1\n"
         "continuec:0 c0, in2\nmad r1, c4, r3, r3\ndp4 r3, r5, r5.xwz0\nendloop\n"
         "crs r4, c2, r1\nop13 ec0, r4, r0, in2\nmov ec1, r3.xxxx\nend\n"},
        {"a plain swap with a conditional continue",
         "ps\nmov r1, in1\nmov r3, in3\nloop i1\ncontinuec:2 c0.x, in2.x\nmov r2, r1\n"
         "mov r1, r3\nmov r3, r2\nendloop\nmov ec0, r1\nmov ec1, r3\nend\n"},
        {"a rotation of three values with a conditional break",
         "ps\nmov r1, in1\nmov r2, in2\nmov r3, in3\nloop i1\nbreakc:1 c1.x, in0.y\n"
         "mov r4, r1\nmov r1, r2\nmov r2, r3\nmov r3, r4\nendloop\nadd ec0, r1, r2\n"
         "mov ec1, r3\nend\n"},
    });
}

// A product with an inverted source, x * (1 - c), is distributed by the
// combines into x - x * c (a multiply of an increment), which gives NaN
// where x is infinite and x * c is the same infinity. The comparison names
// that difference: without the rewrite the program agrees, and every
// difference it makes belongs to its class.
TEST_F(CompilerFaultPrograms, ProductOfAnInvertedSourceDiffersOnlyByTheDistributedIncrement) {
    const FaultCase cases[] = {
        {"a product in a pixel program", "ps\nmul ec0, in0.yxwz, c2_inv\nend\n"},
        {"a plain product", "vs\ndcl_vinput:0 v0\nmul ep0, v0, c4_inv\nend\n"},
        {"the y product of opcode 36", "vs\ndcl_vinput:0 v0\nop36 ep0, v0, c4.xwyy_inv\nend\n"},
    };
    size_t explainedCount = 0;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        gputest::Comparison result = gputest::compareProgram(instance_, tokens);
        const std::vector<gputest::ExplainedDifference> explained =
            gputest::takeAllowedDifferences(instance_, tokens, result);
        EXPECT_EQ(result.firstProblem(), "") << result.listing;
        for (const gputest::ExplainedDifference& e : explained)
            EXPECT_EQ(e.allowed, gputest::AllowedDifference::INCREMENT_MULTIPLY_DISTRIBUTED);
        explainedCount += explained.size();
        const gputest::Comparison without =
            gputest::compareProgram(instance_, tokens, {{OPTION_INCREMENT_TO_MULTIPLY_ADD, false}});
        EXPECT_EQ(without.firstProblem(), "") << without.listing;
    }
    // The pixel product is distributed, and x = +-inf meets 1 - c < 0 on a
    // row (inf - inf).
    EXPECT_GT(explainedCount, 0u);
}

// Differences the compiler is asked to make, each named by the comparison:
// without the rewrite's option the program agrees, and every difference it
// makes belongs to the rewrite's class.
// - c * (x / w) is regrouped (option 36) into x * (c * (1 / w)): the partial
//   products round an ulp apart.
// - two normalisations of one input, scaled by a quarter, share the pair
//   x * 0.25 (option 27): r * (x * 0.25) for (x * r) * 0.25 rounds apart in
//   the denormal range.
TEST_F(CompilerFaultPrograms, RewritesTheCompilerIsAskedForDifferOnlyByTheirClass) {
    struct ClassCase {
        const char* name;
        const char* il;
        gputest::AllowedDifference allowed;
        uint32_t option;
    };
    const ClassCase cases[] = {
        {"a product with a divided input",
         "ps\nmov r5, in0\nmul r5.xyz, c1.y, in3_dw\nmul ec0, in0, r5\nend\n",
         gputest::AllowedDifference::CONSTANTS_REGROUPED, 36},
        {"a quartered normalisation in a subroutine called twice",
         "ps\nmov r3, in0\nifc:2 in0, in0\ncall 1\nendif\ncall 1\nmov ec0, r3\nend_main\n"
         "label 1\nifc:3 in0, r3\nendif\nnrm:0 r3_d4, in0\nret\nend\n",
         gputest::AllowedDifference::SHARED_PAIR_REASSOCIATED, 27},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        gputest::Comparison result = gputest::compareProgram(instance_, tokens);
        const std::vector<gputest::ExplainedDifference> explained =
            gputest::takeAllowedDifferences(instance_, tokens, result);
        EXPECT_EQ(result.firstProblem(), "") << result.listing;
        size_t ofTheClass = 0;
        for (const gputest::ExplainedDifference& e : explained)
            ofTheClass += e.allowed == c.allowed ? 1 : 0;
        EXPECT_GT(ofTheClass, 0u);
        const gputest::Comparison without =
            gputest::compareProgram(instance_, tokens, {{c.option, false}});
        EXPECT_EQ(without.firstProblem(), "") << without.listing;
    }
}

// The folds the target asks for that take +0.0 and -0.0 as one (conservative
// folding off): -(+0.0) read as +0.0, x + 0.0 -> x, x * 0.0 + c -> c on
// the zero-factor multiply, a -0.0 exported as the mask's 0.0, an absolute
// value dropped from a saturated value, the negate of a move pushed into
// the zero-factor multiply that defines its value (-(x * (1 / y)) to
// (-x) * (1 / y)) ... A reciprocal or a reciprocal square root of the zero
// then gives the infinity of the other sign. Compiled again with
// conservative folding forced on, each program agrees, and every
// difference is of the class and in the sign bit alone.
TEST_F(CompilerFaultPrograms, SignedZeroFoldsDifferOnlyInTheSignBit) {
    const std::string VS = "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\n";
    const std::string cases[] = {
        "ps\nmov r5, in0\nmov r5, r5.1\nop49 r2, r5\nrsq:0 r0, -r2\nmov ec0, r0\n"
        "mov ec1, in0\nend\n",
        VS + "mov r7, v0.0\nrsq:0 r2, -r7\nmov ep0, v0\nmov intex0, v0\nmov intex1, r2\nend\n",
        VS + "mov r6_d2, v0.1\nrcp:0 intex1, -r6_bx2\nmov ep0, v0\nend\n",
        VS + "op5 r4, c7.xxz0\nrcp:0 r3, r4\nmov ep0, v0\nmov intex0, r3\nmov intex1, v0\nend\n",
        "ps\nmov r3, in2.0\nsub r5, r3, -in2\nmov ec0, in0\nmul ec1, in0, r5_dw\nend\n",
        VS + "mov r2, v0\nmov r3, v0\ncallnz b0, 1\nmov ep0, v0\nmov intex0, v0\n"
             "mov intex1, r3\nend_main\nlabel 1\nrcp:0 r4, r2.wzw-1_inv\ncrs r3, v0, r4\n"
             "ret\nend\n",
        VS + "mov r7, v0.0\nmov ep0, v0\nmov intex0, v0\nmov intex1, -r7\nend\n",
        VS + "mov r5_sat, v0\nrsq:0 r0, r5_abs\nmov ep0, r0\nmov intex0, v0\nend\n",
        VS + "mov r1.0y_1, v0\nmad r2, v0, r1.x, v0\nrsq:0 r1, r2\nmov ep0, v0\n"
             "mov intex1, r1\nend\n",
        "ps\nop32:0 r2, in0, -c1_dy\nmov ec1, r2\nend\n",
        VS + "mov r3, -v0_x2\nmov ep0, v0\nmov intex0, r3_dw\nend\n",
    };
    for (const std::string& il : cases) {
        SCOPED_TRACE(il);
        const std::vector<uint32_t> tokens = iltest::assembleIl(il);
        for (const gputest::ExplainedDifference& e : gputest::expectExplainedBy(
                 instance_, tokens, gputest::AllowedDifference::SIGNED_ZERO_FOLDING))
            EXPECT_EQ(e.difference.ir ^ e.difference.microcode, 0x80000000u);
        const gputest::Comparison conservative =
            gputest::compareProgram(instance_, tokens, {}, gputest::Folding::CONSERVATIVE);
        EXPECT_EQ(conservative.firstProblem(), "") << conservative.listing;
    }
}

// Opcode 12 reads its destination's old value; a destination shift or a
// constant component moves the result through a temporary, and the read
// must still see the register's old value, not that temporary.
TEST_F(CompilerFaultPrograms, OpcodeTwelveReadsTheOldDestinationThroughModifiers) {
    runCases({
        {"a destination shift", "ps\nmov r0, in0\nop12 r0_x2, in1, in2\nmov ec0, r0\nend\n"},
        {"a constant component", "ps\nmov r0, in0\nop12 r0.xy_1, in1, in2\nmov ec0, r0\nend\n"},
        {"a shift, a constant and saturation",
         "vs\ndcl_vinput:0 v0\nmov r2, v0.wzyx\nop12 r2.x0zw_d2_sat, v0, c1\nmov ep0, r2\nend\n"},
    });
}

// A fetch writes its result as fetched and cannot clamp: a texture
// sample's saturate once rode on the fetch and was lost.
TEST_F(CompilerFaultPrograms, SaturatedTextureSampleIsClamped) {
    runCases({
        {"a sample", "ps\nmov r0, in1\nsample:0 r0_sat, in0\nadd ec0, in0, r0\nend\n"},
        {"a multisample fetch", "ps\nmov r0, in1\nop96:0 r0_sat, in0\nadd ec0, in0, r0\nend\n"},
        {"a sample with a shift", "ps\nsample:0 r0_x4_sat, in0\nmov ec0, r0\nend\n"},
        {"a level-of-detail query", "ps\nop59:0 r0_sat, in2\nmov ec0, r0\nend\n"},
    });
}

// Recipes that write only some components of their destination: a shift,
// a saturate or a constant component moves the result through a
// temporary, and the final copy once read the temporary's unwritten
// components. The register's other components keep their old values.
TEST_F(CompilerFaultPrograms, PartlyWritingRecipesKeepUnwrittenComponentsThroughModifiers) {
    runCases({
        {"sincos with a shift",
         "vs\ndcl_vinput:0 v0\nmov r2, c1\nop89 r2_d8, v0\nmov ep0, v0\nmov intex0, r2\nend\n"},
        {"three-source sincos with a shift",
         "vs\ndcl_vinput:0 v0\nmov r2, c1\nop100 r2_x2, v0, v0, v0\nmov ep0, v0\n"
         "mov intex0, r2\nend\n"},
        {"a cross product with a shift",
         "vs\ndcl_vinput:0 v0\nmov r5, c2\ncrs r5_x4, v0, c1\nmov ep0, v0\nmov intex0, r5\nend\n"},
        {"a four-by-three matrix with a shift",
         "vs\ndcl_vinput:0 v0\nmov r1, c3\nmatrix:1 r1_x8, v0, v0\nmov ep0, v0\n"
         "mov intex0, r1\nend\n"},
        {"a cross product with a constant component",
         "ps\nmov r0, in1\ncrs r0.1_zw, in0, in2\nmov ec0, r0\nend\n"},
        {"a cross product with saturation",
         "ps\nmov r0, in1\ncrs r0_sat, in0, in2\nmov ec0, r0\nend\n"},
        {"opcode 12 with a shift",
         "vs\ndcl_vinput:0 v0\nmov r2, c1\nop12 r2_d2, v0, v0\nmov ep0, v0\nmov intex0, r2\nend\n"},
    });
}

// A fetch reads its coordinate register as it is: the level-of-detail
// query's source modifiers were dropped on the way to the fetch.
TEST_F(CompilerFaultPrograms, LevelOfDetailQueryKeepsItsSourceModifiers) {
    runCases({
        {"a negated source", "ps\nmov r1, in0\nop59:0 r0, -r1\nmov ec0, r0\nend\n"},
        {"an absolute source", "ps\nmov r1, in0\nop59:0 r0, r1_abs\nmov ec0, r0\nend\n"},
        {"a swizzled, doubled input", "ps\nop59:0 r0, in1.wzyx_x2\nmov ec0, r0\nend\n"},
    });
}

}  // namespace
