// Every program of the fixed-function translators' state table, end to end:
// compiled by the real compiler, run on the microcode interpreter, and
// compared with the IR straight after the front end on the harness's input
// rows (CompileHarness.h). The exports must agree bit for bit.
//
// No case has a tolerance: the compiler reorders no floating-point
// operation of these programs (dot products keep their order in the
// microcode), so every program must agree exactly, with one exception the
// host makes. The compiler may exchange the operands of a product or a sum,
// which keeps every value; but where both operands are NaNs (the harness
// loads NaNs into inputs and constants), which one comes out is the host
// arithmetic's choice, and C++ compilers differ in it. So any NaN matches
// any NaN. Nor is a difference of a class the harness allows (a rewrite
// the compiler is asked to make; see takeAllowedDifferences) a failure.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/CompileError.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

struct FftCase {
    std::string name;  // "pixel: ..." or "vertex: ..."
    std::vector<uint32_t> tokens;
};

std::vector<FftCase> allCases() {
    std::vector<FftCase> out;
    for (iltest::FftProgramCase& c : iltest::pixelProgramCases())
        out.push_back({"pixel: " + c.name, std::move(c.tokens)});
    for (iltest::FftProgramCase& c : iltest::vertexProgramCases())
        out.push_back({"vertex: " + c.name, std::move(c.tokens)});
    return out;
}

class FftEndToEnd : public gputest::CompilerFixture<::testing::TestWithParam<size_t>> {};

const std::vector<FftCase>& cases() {
    static const std::vector<FftCase> all = allCases();
    return all;
}

TEST_P(FftEndToEnd, MicrocodeMatchesTheIr) {
    const FftCase& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.tokens.empty()) << "the translator wrote no program";
    gputest::Comparison result = gputest::compareProgram(instance_, c.tokens);
    gputest::takeAllowedDifferences(instance_, c.tokens, result);
    std::erase_if(result.differences,
                  [](const gputest::Difference& d) { return d.onlyNanDiffers(); });
    const std::string problem = result.firstProblem();
    std::string all;
    for (size_t i = 0; i < result.differences.size() && i < 12; ++i)
        all += "  " + result.differences[i].text() + "\n";
    EXPECT_EQ(problem, "") << result.differences.size() << " difference(s):\n"
                           << all << "IR after the front end:\n"
                           << result.ir << "microcode:\n"
                           << result.listing;
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
    std::string name;
    for (char ch : cases()[info.param].name)
        name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(StateTable, FftEndToEnd, ::testing::Range<size_t>(0, cases().size()),
                         caseName);

// Both lists are there, each with its fixed programs first.
TEST(FftEndToEndCases, EveryProgramOfTheStateTableIsCompared) {
    EXPECT_GE(iltest::pixelProgramCases().size(), 20u);
    EXPECT_GE(iltest::vertexProgramCases().size(), 16u);
    EXPECT_EQ(cases().front().name, "pixel: fixed constant colour");
    EXPECT_EQ(cases().back().name, "vertex: " + iltest::largestVertexProgram().name);
}

}  // namespace
