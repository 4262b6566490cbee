// Every kind of IL program the fixed-function translators write builds into
// a well-formed IR program with the exports its kind requires.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"

namespace {

using iltest::FftProgramCase;

// Checks that the fixed-function IL programs pass the front end. Each listed case runs through two
// fresh harnesses, first translation alone and then the whole build, so a failure shows which
// stage broke. The built program is then verified and its exports are checked by shader kind.
// Other tests compare the exact IR text of three programs and put size bounds on the largest one.
void expectBuilds(const FftProgramCase& c) {
    ASSERT_FALSE(c.tokens.empty()) << c.name;
    FrontEndHarness h;
    ASSERT_EQ(h.translateTokens(c.tokens), 0) << c.name;
    FrontEndHarness b;
    b.wholeBuild = true;
    ASSERT_EQ(b.translateTokens(c.tokens), 0) << c.name;
    std::string problems;
    EXPECT_EQ(b.verify(&problems), 0) << c.name << "\n" << problems << b.dump();
    if (b.program->shaderKind == 0) {
        ASSERT_NE(b.program->positionExport, nullptr) << c.name;
        EXPECT_EQ(b.program->positionExport->operand(0).selector, WRITE_MASK_ALL) << c.name;
    } else {
        EXPECT_TRUE(b.program->colorExport0 != nullptr || b.program->depthExport != nullptr)
            << c.name;
    }
}

TEST(FftPrograms, VertexProgramsBuild) {
    const std::vector<FftProgramCase> cases = iltest::vertexProgramCases();
    // The lower bound keeps the loop from passing without checks if the case list comes back empty
    // or shrinks.
    EXPECT_GE(cases.size(), 10u);
    for (const FftProgramCase& c : cases) expectBuilds(c);
}

TEST(FftPrograms, PixelProgramsBuild) {
    const std::vector<FftProgramCase> cases = iltest::pixelProgramCases();
    EXPECT_GE(cases.size(), 8u);
    // A fatal assertion in expectBuilds returns only from that call, so the remaining cases still
    // run.
    for (const FftProgramCase& c : cases) expectBuilds(c);
}

// The IR of representative programs, line by line.
std::string dumpOf(const std::vector<FftProgramCase>& cases, const std::string& name) {
    for (const FftProgramCase& c : cases) {
        if (c.name != name) continue;
        FrontEndHarness b;
        b.wholeBuild = true;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void and this one returns a string.
        EXPECT_EQ(b.translateTokens(c.tokens), 0) << name;
        return b.dump();
    }
    // The empty string returned next also fails the caller's comparison, so a renamed case shows
    // up twice.
    ADD_FAILURE() << "no program " << name;
    return {};
}

TEST(FftPrograms, RepresentativeDumps) {
    // The text match is exact, down to value numbers and block order: the exit block has id 1 but
    // is listed last, after B2. Literal components print as dashes, so the colour's values are not
    // compared here.
    EXPECT_EQ(dumpOf(iltest::pixelProgramCases(), "fixed constant colour"),
              "program kind=1 flags=0x1\n"
              "B0 ENTRY id=0 depth=0 level=0 succ=[2] pred=[]\n"
              "  %7 LITERAL C0.xyzw = (-, -, -, -) [0x18000]\n"
              "B2 SIMPLE id=2 depth=0 level=0 succ=[1] pred=[0]\n"
              "  %6 MOV R0.xyzw, C0.xyzw\n"
              "  %8 MOV R-1.xyzw, R0.xyzw\n"
              "B1 EXIT id=1 depth=0 level=0 succ=[] pred=[2]\n"
              "  %9 EXPORT EC0.xyzw, R-1.xyzw [0x12]\n");
    // The coordinate is copied from IN0 with swizzle xyyy before sampling, and the sampled R0 goes
    // through R-2 to the colour export.
    EXPECT_EQ(dumpOf(iltest::pixelProgramCases(), "fixed texture"),
              "program kind=1 flags=0x400001\n"
              "B0 ENTRY id=0 depth=0 level=0 succ=[2] pred=[]\n"
              "  %6 INPUT_DECL IN0.xyzw [0x18000]\n"
              "B2 SIMPLE id=2 depth=0 level=0 succ=[1] pred=[0]\n"
              "  %7 MOV R-1.xyzw, IN0.xyyy\n"
              "  %8 SAMPLE_102 R0.xyzw, R-1.xyzw\n"
              "  %9 MOV R-2.xyzw, R0.xyzw\n"
              "B1 EXIT id=1 depth=0 level=0 succ=[] pred=[2]\n"
              "  %10 EXPORT EC0.xyzw, R-2.xyzw [0x12]\n");
    // Each DOT4v writes one component of R-1, x from C0 through w from C3, and EP0 exports the
    // assembled position. V1 passes unchanged through R-2 to INC00.
    EXPECT_EQ(dumpOf(iltest::vertexProgramCases(), "general transform"),
              "program kind=0 flags=0x1\n"
              "B0 ENTRY id=0 depth=0 level=0 succ=[2] pred=[]\n"
              "  %8 LITERAL C0.xyzw = (-, -, -, -) [0x18000]\n"
              "  %10 LITERAL C1.xyzw = (-, -, -, -) [0x18000]\n"
              "  %12 LITERAL C2.xyzw = (-, -, -, -) [0x18000]\n"
              "  %14 LITERAL C3.xyzw = (-, -, -, -) [0x18000]\n"
              "B2 SIMPLE id=2 depth=0 level=0 succ=[1] pred=[0]\n"
              "  %6 DOT4v R-1.x___, C0.xyzw, V0.xyzw, R-1.xyzw [0x100]\n"
              "  %9 DOT4v R-1._y__, C1.xyzw, V0.xyzw, R-1.xyzw [0x100]\n"
              "  %11 DOT4v R-1.__z_, C2.xyzw, V0.xyzw, R-1.xyzw [0x100]\n"
              "  %13 DOT4v R-1.___w, C3.xyzw, V0.xyzw, R-1.xyzw [0x100]\n"
              "  %15 MOV R-2.xyzw, V1.xyzw\n"
              "B1 EXIT id=1 depth=0 level=0 succ=[] pred=[2]\n"
              "  %7 EXPORT EP0.xyzw, R-1.xyzw [0x12]\n"
              "  %16 EXPORT INC00.xyzw, R-2.xyzw [0x12]\n");
}

// The largest program: eight lights with their ifs, every light's
// constants read, and its instructions all placed.
TEST(FftPrograms, LargestVertexProgram) {
    const FftProgramCase big = iltest::largestVertexProgram();
    ASSERT_GT(big.tokens.size(), 1000u);
    FrontEndHarness b;
    b.wholeBuild = true;
    ASSERT_EQ(b.translateTokens(big.tokens), 0);
    int ifs = 0;
    // Counts if headers over all blocks; with eight lights at least one per light is expected, and
    // further ifs are allowed.
    for (Block* block : b.blocks()) ifs += block->isIfHeader();
    EXPECT_GE(ifs, 8);
    // The harness leaves out ENTRY and EXIT here, so literals and exports placed in those blocks
    // do not count towards the 400.
    EXPECT_GT(b.instructions().size(), 400u);
    EXPECT_EQ(b.verify(), 0);
}

}  // namespace
