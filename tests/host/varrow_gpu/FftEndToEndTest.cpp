// Every program of the fixed-function translators' state table, end to end:
// compiled by the real compiler, run on the microcode interpreter, and
// compared with the IR straight after the front end on the harness's input
// rows (CompileHarness.h). The exports must agree bit for bit.
//
// No case has a tolerance: no difference found so far comes from a
// legitimate reordering (dot products keep their order in the microcode).
// A case whose difference is a known compiler fault, or is still being
// explained, is listed in KNOWN_FAULTS with what it shows; it is skipped
// with that message while the difference is there, and fails once the
// programs agree, so that it is taken off the list when the fault is fixed.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/CompileError.h"
#include "tests/compiler/core/TestHost.h"
#include "tests/compiler/il/FftPrograms.h"
#include "tests/host/varrow_gpu/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

struct KnownFault {
    const char* program;  // "pixel: name" or "vertex: name"
    const char* fault;
};

// What each remaining difference shows.
constexpr const char* UNMODELLED_INPUT =
    "the IR run cannot finish on these rows: the evaluation rules give no value for a reciprocal "
    "square root of zero, which a light's direction reaches, and the light's IF condition then "
    "reads it; process vertices reads the memory-export index SI2, which the harness does not "
    "give";

const KnownFault KNOWN_FAULTS[] = {
    {"vertex: one light of type 1", UNMODELLED_INPUT},
    {"vertex: specular local viewer", UNMODELLED_INPUT},
    {"vertex: process vertices", UNMODELLED_INPUT},
    {"vertex: eight lights, fog and texture generation", UNMODELLED_INPUT},
};

const char* knownFault(const std::string& program) {
    for (const KnownFault& k : KNOWN_FAULTS)
        if (program == k.program) return k.fault;
    return nullptr;
}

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
    const gputest::Comparison result = gputest::compareProgram(instance_, c.tokens);
    const std::string problem = result.firstProblem();
    if (const char* fault = knownFault(c.name)) {
        if (!problem.empty())
            GTEST_SKIP() << "known compiler fault: " << fault
                         << "\n  first difference: " << problem;
        ADD_FAILURE() << "the known fault (" << fault
                      << ") no longer shows: take the case off KNOWN_FAULTS";
        return;
    }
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
