// Compiled programs with vector packing (option 24) on: every program of
// the fixed-function translators' state table and a set of IL programs go
// through the real compiler to the microcode interpreter, bit for bit
// against the IR interpreter (CompileHarness.h).
//
// The Varrow target permits option 24 but leaves it off; the harness turns
// it on for the compile. Each program is also compiled with the option
// off: the IL programs made to pack show fewer ALU operations in the
// microcode listing (which also shows that the option reached the
// compile). The state table's programs write whole vectors nearly
// everywhere; with packing on each must still export exactly what the IR
// exports.
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace {

// ALU operations of a microcode listing: the vector and scalar operation
// names (capitals, digits and underscores ending in "v" or "s"), so that a
// scalar operation issued beside a vector one counts too.
int aluOperationCount(const std::string& listing) {
    std::istringstream words(listing);
    std::string word;
    int n = 0;
    while (words >> word) {
        if (word.size() < 3 || (word.back() != 'v' && word.back() != 's')) continue;
        bool name = true;
        for (size_t i = 0; i + 1 < word.size() && name; ++i)
            name = std::isupper(static_cast<unsigned char>(word[i])) != 0 ||
                   std::isdigit(static_cast<unsigned char>(word[i])) != 0 || word[i] == '_';
        n += name ? 1 : 0;
    }
    return n;
}

class PackingHostFixture : public gputest::CompilerFixture<::testing::Test> {
protected:
    gputest::Comparison compare(const std::vector<uint32_t>& tokens, bool packing) {
        return gputest::compareProgram(instance_, tokens, {{OPTION_VECTOR_PACKING, packing}});
    }

    // The first problem of a comparison, with what shows it.
    static std::string problemOf(const gputest::Comparison& c) {
        std::string problem = c.firstProblem();
        if (problem.empty()) return problem;
        for (size_t i = 0; i < c.differences.size() && i < 8; ++i)
            problem += "\n  " + c.differences[i].text();
        return problem + "\nIR after the front end:\n" + c.ir + "microcode:\n" + c.listing;
    }

    struct Outcome {
        std::string packedProblem;
        std::string plainProblem;
        int aluPacked = 0;
        int aluPlain = 0;
    };
    Outcome run(const std::vector<uint32_t>& tokens) {
        Outcome out;
        const gputest::Comparison packed = compare(tokens, true);
        out.packedProblem = problemOf(packed);
        out.aluPacked = aluOperationCount(packed.listing);
        const gputest::Comparison plain = compare(tokens, false);
        out.plainProblem = problemOf(plain);
        out.aluPlain = aluOperationCount(plain.listing);
        return out;
    }
};

struct IlCase {
    const char* name;
    const char* il;
    bool fewer;  // packing leaves fewer ALU operations
};

const IlCase IL_CASES[] = {
    {"two adds of one source",
     "ps\nadd r0.x, in0, c1\nadd r0.y, in0, c1\nmov r0.zw, in1\nmov ec0, r0\nend\n", false},
    {"four partial multiplies",
     "ps\nmul r0.x, in0, c1\nmul r0.y, in0, c1\nmul r0.z, in0, c1\nmul r0.w, in0, c1\n"
     "mov ec0, r0\nend\n",
     false},
    {"channels moved to free slots",
     "ps\nadd r0.x, in0.x, c1.x\nadd r1.x, in0.y, c1.y\nmul r2, r0.xxxx, r1.xxxx\n"
     "mov ec0, r2\nend\n",
     true},
    {"adds and maximums of two inputs",
     "ps\nadd r0.x, in0, c1\nadd r1.x, in1, c1\nmax r2.x, in0, c2\nmax r3.x, in1, c2\n"
     "mov r4, c3\nmov r4.x, r0.x\nmov r4.y, r1.x\nmov r4.z, r2.x\nmov r4.w, r3.x\n"
     "mov ec0, r4\nend\n",
     false},
    {"vertex program",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nadd r0.x, v0.x, c0.x\nadd r1.x, v0.y, c0.y\n"
     "mul r2, r0.xxxx, r1.xxxx\nmov ep0, r2\nmul intex0, v1, c2\nend\n",
     false},
    {"inside an if",
     "ps\nmov r0, in1\nifc:2 in0.x, c0.x\nadd r0.x, in0, c1\nadd r0.y, in0, c1\nendif\n"
     "mov ec0, r0\nend\n",
     false},
    {"inside a loop",
     "ps\nmov r0, in0\nloop i0\nadd r0.x, r0, c1\nadd r0.y, r0, c1\nendloop\nmov ec0, r0\nend\n",
     false},
};

// Nine pairs of ADDs, each pair reading in0.x and in1.x with one constant:
// every pair needs the same gather of source 1, which pays once shared by
// eight candidates and is then built once for all of them.
std::string sharedGatherProgram() {
    std::string il = "ps\n";
    for (int k = 1; k <= 9; ++k)
        il += "add r" + std::to_string(k) + ".x, in0.x, c" + std::to_string(k) + ".x\nadd r" +
              std::to_string(20 + k) + ".x, in1.x, c" + std::to_string(k) + ".x\n";
    il += "mov r0, in2\n";
    for (int k = 1; k <= 9; ++k)
        il += "add r0." + std::string(1, "xyzw"[k % 4]) + ", r" + std::to_string(k) + ".x, r" +
              std::to_string(20 + k) + ".x\n";
    return il + "mov ec0, r0\nend\n";
}

TEST_F(PackingHostFixture, IlProgramsMatchTheIrWithPacking) {
    int fewer = 0;
    const std::string shared = sharedGatherProgram();
    std::vector<IlCase> cases(std::begin(IL_CASES), std::end(IL_CASES));
    cases.push_back({"one gather shared by nine pairs", shared.c_str(), true});
    for (const IlCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(iltest::assembleIl(c.il));
        ASSERT_EQ(o.plainProblem, "") << c.il;
        EXPECT_EQ(o.packedProblem, "") << c.il;
        EXPECT_LE(o.aluPacked, o.aluPlain);
        if (c.fewer) {
            EXPECT_LT(o.aluPacked, o.aluPlain) << c.il;
        }
        fewer += o.aluPacked < o.aluPlain;
    }
    EXPECT_GE(fewer, 1);
}

TEST_F(PackingHostFixture, StateTableProgramsMatchTheIrWithPacking) {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> cases;
    for (iltest::FftProgramCase& c : iltest::pixelProgramCases())
        cases.push_back({"pixel: " + c.name, std::move(c.tokens)});
    for (iltest::FftProgramCase& c : iltest::vertexProgramCases())
        cases.push_back({"vertex: " + c.name, std::move(c.tokens)});
    ASSERT_GE(cases.size(), 36u);
    int compared = 0;
    for (const auto& [name, tokens] : cases) {
        SCOPED_TRACE(name);
        const Outcome o = run(tokens);
        // A few programs the IR interpreter cannot finish on the harness's
        // rows (FftEndToEndTest.cpp lists them): packing must then fail
        // the same way, never differently.
        if (!o.plainProblem.empty()) {
            EXPECT_EQ(o.packedProblem.substr(0, o.packedProblem.find('\n')),
                      o.plainProblem.substr(0, o.plainProblem.find('\n')));
            continue;
        }
        ++compared;
        EXPECT_EQ(o.packedProblem, "");
    }
    EXPECT_GE(compared, 30);
}

}  // namespace
