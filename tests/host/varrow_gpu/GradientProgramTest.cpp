// Pixel programs with screen-space gradients through the real compiler.
//
// The harness (CompileHarness.h) runs each row as the top-left pixel of a
// 2x2 quad on both sides: the GPU stand-in computes a gradient from its
// fetch instruction's fields, the IR interpreter from the IR's gradient
// fetch and its destination select, each with its own quad run. The
// microcode must export, bit for bit, what the IR straight after the front
// end exports, a kill that tests a gradient included, and every pass up to
// register allocation must keep the IR's outputs. A row whose quad's pixels
// part before a gradient has no gradient and is not compared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "tools/endtoend/CompileHarness.h"
#include "tools/ilasm/IlAssembler.h"

using namespace zel;

namespace {

struct GradientCase {
    const char* name;
    std::string il;
};

class GradientPrograms : public gputest::CompilerFixture<> {
protected:
    gputest::Comparison check(const std::string& il, bool steps = true) {
        const std::vector<uint32_t> tokens = iltest::assembleIl(il);
        const gputest::Comparison result = gputest::compareProgram(instance_, tokens);
        EXPECT_EQ(result.firstProblem(), "") << il << "\n" << result.ir << result.listing;
        EXPECT_TRUE(result.quads) << il;
        if (steps) {
            EXPECT_EQ(gputest::firstStepChangingMeaning(instance_, tokens), "") << il;
        }
        return result;
    }
};

// The IL's gradients (horizontal, vertical, and the sum of their absolute
// values) of inputs, constants, computed values and gradients, and a kill
// of a gradient: every row is compared.
TEST_F(GradientPrograms, AgreeInEveryRow) {
    const GradientCase cases[] = {
        {"horizontal gradient of an input", "ps\nop37 r0, in0\nmov ec0, r0\nend\n"},
        {"vertical gradient of a product", "ps\nmul r1, in0, in1\nop38 r0, r1\nmov ec0, r0\nend\n"},
        {"widths of a swizzled sum",
         "ps\nmad r1, in0, c0, in1\nop51 r0, r1.yxwz\nmov ec0, r0\nend\n"},
        {"gradient of a constant", "ps\nop37 r0, c3\nmov ec0, r0\nend\n"},
        {"gradient of a gradient", "ps\nop37 r0, in0\nop38 r1, r0.wzyx\nmov ec0, r1\nend\n"},
        {"gradients into a partial mask", "ps\nmov r0, in1\nop38 r0.yz, in0\nmov ec0, r0\nend\n"},
        {"a kill of a gradient", "ps\nop37 r0, in0\nop55 r0\nmov ec0, in1\nend\n"},
        {"a gradient in a branch on a constant",
         "ps\nmov r0, in1\nif b0\nop38 r0, in0.wzyx\nendif\nmov ec0, r0\nend\n"},
        {"a gradient in a loop",
         "ps\nmov r0, in1\nloop i1\nop37 r1, r0\nadd r0, r0, r1\nendloop\n"
         "mov ec0, r0\nend\n"},
    };
    for (const GradientCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.il).rowsWithoutGradient, 0u);
    }
}

// A gradient that only a sample in a branch reads (its level): the sample
// is moved into the branch, with the computation of its level, but the
// gradient and what it reads stay in front of it, so that the pixels that
// do not take the branch lend the quad values they computed. (In the
// branch, under its predicate, those pixels would lend what their
// registers held before: here the product the gradient is taken of.)
// Every step keeps the IR's gradients.
TEST_F(GradientPrograms, GradientStaysOutOfTheBranchItsSampleIsMovedInto) {
    const GradientCase cases[] = {
        {"a gradient of an input",
         "ps\nmov r1, in0\nop37 r0, in0\nifc:3 in0, in0\nmov r2, r0\nop94:0 r2, in0, r2\n"
         "mov r1, r2\nendif\nmov ec0, r1\nend\n"},
        {"a gradient of a product",
         "ps\nmov r1, in0\nmul r3, in0, in1\nop37 r0, r3\nifc:3 in0, in0\nmov r2, r0\n"
         "op94:0 r2, in0, r2\nmov r1, r2\nendif\nmov ec0, r1\nend\n"},
    };
    for (const GradientCase& c : cases) {
        SCOPED_TRACE(c.name);
        const gputest::Comparison result = check(c.il);
        EXPECT_EQ(result.rowsWithoutGradient, 0u);
        EXPECT_EQ(result.listing.find("?(p)  GETGRADIENT"), std::string::npos) << result.listing;
        EXPECT_NE(result.listing.find("GETGRADIENT"), std::string::npos) << result.listing;
    }
}

// A gradient in a branch that the pixels of a quad take apart (the
// condition reads an input, which differs from pixel to pixel) has no
// value in those quads: their rows are left out, the others compared.
TEST_F(GradientPrograms, ABranchThePixelsPartOnLeavesItsRowsOut) {
    const gputest::Comparison result =
        check("ps\nmov r0, in1\nifc:2 in0.x, c0.x\nop37 r0, in2\nendif\nmov ec0, r0\nend\n");
    EXPECT_GT(result.rowsWithoutGradient, 0u);
    EXPECT_LT(result.rowsWithoutGradient, gputest::ROW_COUNT);
}

// Gradients in loops whose pixels part: a pixel that leaves a loop early
// (a per-pixel break) waits for the others, which run the loop on, some
// passes predicated off, and meet it at a later gradient; one that skips a
// gradient in a pass (a per-pixel condition or continue) does not meet the
// others' gradient of that pass. Rows whose pixels meet every gradient
// needed are compared, the others left out, on both sides alike.
TEST_F(GradientPrograms, GradientsInLoopsThePixelsPartIn) {
    const GradientCase cases[] = {
        {"a gradient in an else behind a per-pixel break",
         "ps\nmov r3, in0\nloop i0\nbreakc:5 in0, in0\nifc:0 in1, r3\nelse\nop51 r3, in0\n"
         "endif\nendloop\nmov ec0, in0\nmov ec1, in0\nend\n"},
        {"a second loop's gradient after a per-pixel break",
         "ps\nmov r1, c15.zxxw\nmov r4, in0\nloop i0\nifc:3 in0, r4\nbreak\nendif\n"
         "ifc:0 r1.zywx, c13\nop51 r4, in0\nendif\nendloop\nloop i0\nop37 r5, in0\n"
         "continuec:1 in0, r5\nendloop\nmov ec0, in0\nmov ec1, in0\nend\n"},
        {"a gradient the pixels reach in different passes",
         "ps\nmov r2, in0\nmov r3, in0\nloop i0\nifc:4 r2.w, r3\nop37 r3, in0\n"
         "breakc:0 in0, c14\nendif\nmov r3, c16\nendloop\nmov r5, r3\nmov ec0, in0\n"
         "mov ec1, r5\nend\n"},
        {"a gradient behind a per-pixel continue in a branch",
         "ps\nmov r3, in0\nmov r4, in0\nmov r5, in0\nifc:4 in0, r3.yxw1\nloop i0\n"
         "continuec:0 r4, r5.z\nop51 r4, in0\nendloop\nendif\nmov ec0, in0\nend\n"},
    };
    for (const GradientCase& c : cases) {
        SCOPED_TRACE(c.name);
        check(c.il);
    }
}

}  // namespace
