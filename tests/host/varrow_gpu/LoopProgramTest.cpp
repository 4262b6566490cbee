// Loop programs through the real compiler, against the IR interpreter.
//
// Each program of the table goes through the harness (CompileHarness.h):
// the microcode must export, bit for bit, what the IR straight after the
// front end exports on every input row. The table covers counted loops with
// a literal loop constant (def i) and with the constant file's loop constant
// (the harness runs every such loop as LOOP: three passes from 0 by 1; a
// literal loop constant comes from the record's integer table), the
// loop index as a constant index (c4[aL]), nested loops, a while loop (a
// counted loop of 255 passes left by a break on an induction variable,
// which the optimiser makes a counted loop of its real count and unrolls),
// conditional breaks and continues, a body that always breaks on its first
// pass, loop counts 0 and 1, and if/else inside a loop, in pixel and vertex
// programs.
//
// The programs that index constants by the loop counter also have a twin:
// the same computation written out without loops. The twin goes through the
// harness like any program, and the loop program's microcode, run with
// every constant register the twin reads, must export what the twin's
// microcode exports, bit for bit.
//
// What the optimiser's loop passes did shows in the microcode: a loop left
// in the program is a loop_end there. The table says how many loops each
// program keeps after unrolling, single-pass unwrapping and counted-loop
// conversion (0: unrolled or unwrapped).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "contracts/compiler/ShaderInfo.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/CompileError.h"
#include "contracts/varrow/Disassembler.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "tools/endtoend/CompileHarness.h"
#include "tests/host/varrow_gpu/CompilerFixture.h"

using namespace zel;

namespace {

constexpr int UNROLLED = 0;

struct LoopCase {
    const char* name;
    const char* il;
    // The same computation without loops (run through the harness, and
    // compared with the loop program's microcode), or null.
    const char* twin;
    int loopsLeft;  // loops in the microcode once the loop passes run
};

// Compare codes as the front end builds them: ifc:N a, b and breakc:N a, b
// compare with code N (0 a == b, 1 a != b, 2 b > a, 3 b >= a, 4 a > b,
// 5 a >= b) and take the branch when the compare gives 0. So breakc:2 r1.x,
// r2.x leaves the loop once r1.x >= r2.x.
const LoopCase CASES[] = {
    // Counted loops with a literal loop constant.
    {"literal count, pixel",
     "ps\ndef i0, 4, 0, 1, 0\nmov r0, in0\nloop i0\nadd r0, r0, in1\nendloop\nmov ec0, r0\nend\n",
     "ps\nmov r0, in0\nadd r0, r0, in1\nadd r0, r0, in1\nadd r0, r0, in1\nadd r0, r0, in1\n"
     "mov ec0, r0\nend\n",
     UNROLLED},
    {"literal count, vertex",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\ndef i0, 4, 0, 1, 0\nmov r0, v0\nloop i0\n"
     "mad r0, r0, v1, c1\nendloop\nmov ep0, r0\nmov intex0, v1\nend\n",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nmad r0, r0, v1, c1\nmad r0, r0, v1, c1\n"
     "mad r0, r0, v1, c1\nmad r0, r0, v1, c1\nmov ep0, r0\nmov intex0, v1\nend\n",
     UNROLLED},
    {"literal count 0",
     "ps\ndef i0, 0, 0, 1, 0\nmov r0, in0\nloop i0\nadd r0, r0, in1\nendloop\nmov ec0, r0\nend\n",
     "ps\nmov r0, in0\nmov ec0, r0\nend\n", UNROLLED},
    {"literal count 1",
     "ps\ndef i0, 1, 0, 1, 0\nmov r0, in0\nloop i0\nmul r0, r0, in1\nadd r0, r0, in2\nendloop\n"
     "mov ec0, r0\nend\n",
     "ps\nmov r0, in0\nmul r0, r0, in1\nadd r0, r0, in2\nmov ec0, r0\nend\n", UNROLLED},
    {"nested literal counts",
     "ps\ndef i0, 3, 0, 1, 0\ndef i1, 2, 0, 1, 0\nmov r0, in0\nloop i0\nloop i1\n"
     "add r0, r0, in1\nendloop\nmul r0, r0, in2\nendloop\nmov ec0, r0\nend\n",
     "ps\nmov r0, in0\nadd r0, r0, in1\nadd r0, r0, in1\nmul r0, r0, in2\nadd r0, r0, in1\n"
     "add r0, r0, in1\nmul r0, r0, in2\nadd r0, r0, in1\nadd r0, r0, in1\nmul r0, r0, in2\n"
     "mov ec0, r0\nend\n",
     UNROLLED},

    // Counted loops with the constant file's loop constant.
    {"constant-file count, pixel",
     "ps\nmov r0, in0\nloop i0\nadd r0, r0, in1\nendloop\nmov ec0, r0\nend\n", nullptr, 1},
    {"constant-file count, vertex",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nloop i0\nmad r0, r0, v1, c1\nendloop\n"
     "mov ep0, r0\nend\n",
     nullptr, 1},
    {"nested constant-file counts",
     "ps\nmov r0, in0\nloop i0\nloop i1\nadd r0, r0, in1\nendloop\nmul r0, r0, in2\nendloop\n"
     "mov ec0, r0\nend\n",
     nullptr, 2},

    // The loop index as a constant index.
    {"loop index, vertex, literal count",
     "vs\ndcl_vinput:0 v0\ndef i0, 3, 0, 1, 0\nmov r0, v0\nloop i0\nadd r0, r0, c4[aL]\nendloop\n"
     "mov ep0, r0\nend\n",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\nadd r0, r0, c4\nadd r0, r0, c5\nadd r0, r0, c6\n"
     "mov ep0, r0\nend\n",
     UNROLLED},
    {"loop index, vertex, constant-file count",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\nloop i1\nmad r0, r0, c4[aL], c9\nendloop\n"
     "mov ep0, r0\nend\n",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\nmad r0, r0, c4, c9\nmad r0, r0, c5, c9\n"
     "mad r0, r0, c6, c9\nmov ep0, r0\nend\n",
     1},
    {"loop index, pixel, start 1 step 2",
     "ps\ndef i0, 3, 1, 2, 0\nmov r0, in0\nloop i0\nadd r0, r0, c4[aL]\nendloop\n"
     "mov ec0, r0\nend\n",
     "ps\nmov r0, in0\nadd r0, r0, c5\nadd r0, r0, c7\nadd r0, r0, c9\nmov ec0, r0\nend\n",
     UNROLLED},
    {"loop index of the inner loop",
     "vs\ndcl_vinput:0 v0\ndef i0, 2, 0, 1, 0\ndef i1, 3, 0, 1, 0\nmov r0, v0\nloop i0\n"
     "loop i1\nadd r0, r0, c4[aL]\nendloop\nmul r0, r0, v0\nendloop\nmov ep0, r0\nend\n",
     "vs\ndcl_vinput:0 v0\nmov r0, v0\nadd r0, r0, c4\nadd r0, r0, c5\nadd r0, r0, c6\n"
     "mul r0, r0, v0\nadd r0, r0, c4\nadd r0, r0, c5\nadd r0, r0, c6\nmul r0, r0, v0\n"
     "mov ep0, r0\nend\n",
     UNROLLED},

    // While loops: r1 counts 0, 1, 2, ... and the loop breaks at r1 >= 4
    // (r2.x), within a literal count of 255.
    {"while, pixel",
     "ps\ndef i0, 255, 0, 0, 0\nmov r1, in0.0\nmov r2.x_x4, in0.1\nmov r0, in0\nloop i0\n"
     "breakc:2 r1.x, r2.x\nadd r0, r0, in1\nadd r1, r1, in0.1\nendloop\nmov ec0, r0\nend\n",
     "ps\nmov r0, in0\nadd r0, r0, in1\nadd r0, r0, in1\nadd r0, r0, in1\nadd r0, r0, in1\n"
     "mov ec0, r0\nend\n",
     UNROLLED},
    {"while, vertex",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\ndef i0, 255, 0, 0, 0\nmov r1, v0.0\n"
     "mov r2.x_x4, v0.1\nmov r0, v0\nloop i0\nbreakc:2 r1.x, r2.x\nmul r0, r0, v1\n"
     "add r1, r1, v0.1\nendloop\nmov ep0, r0\nend\n",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nmul r0, r0, v1\nmul r0, r0, v1\n"
     "mul r0, r0, v1\nmul r0, r0, v1\nmov ep0, r0\nend\n",
     UNROLLED},

    // Breaks and continues that depend on the data.
    {"conditional break, pixel",
     "ps\nmov r0, in0\nloop i0\nadd r0, r0, in1\nbreakc:4 r0.x, c2.x\nmul r0, r0, in2\n"
     "endloop\nmov ec0, r0\nend\n",
     nullptr, 1},
    {"conditional break, vertex",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nloop i0\nadd r0, r0, v1\n"
     "breakc:1 r0.y, c2.y\nmul r0, r0, v0\nendloop\nmov ep0, r0\nend\n",
     nullptr, 1},
    {"break in an if",
     "ps\nmov r0, in0\nloop i0\nadd r0, r0, in1\nifc:5 r0.x, c2.x\nbreak\nendif\n"
     "mul r0, r0, in2\nendloop\nmov ec0, r0\nend\n",
     nullptr, 1},
    {"continue in an if",
     "ps\nmov r0, in0\nloop i0\nadd r0, r0, in1\nifc:4 r0.x, c2.x\ncontinue\nendif\n"
     "mul r0, r0, in2\nendloop\nmov ec0, r0\nend\n",
     nullptr, 1},
    {"conditional continue",
     "ps\nmov r0, in0\nloop i0\nadd r0, r0, in1\ncontinuec:3 r0.y, c2.y\nmul r0, r0, in2\n"
     "endloop\nmov ec0, r0\nend\n",
     nullptr, 1},
    // A loop of a literal count that always breaks on its first pass is
    // its straight path; one whose count the constant file gives may run
    // no pass at all, so it stays.
    {"always breaks on the first pass",
     "ps\ndef i0, 3, 0, 1, 0\nmov r0, in0\nloop i0\nmul r0, r0, in1\nadd r0, r0, in2\n"
     "break\nendloop\nmov ec0, r0\nend\n",
     nullptr, UNROLLED},
    {"always breaks on the first pass, vertex",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nloop i1\nmad r0, r0, v1, c3\nbreak\n"
     "endloop\nmov ep0, r0\nend\n",
     nullptr, 1},

    // If/else inside a loop.
    {"if/else in a loop, pixel",
     "ps\nmov r0, in0\nloop i0\nifc:4 r0.x, c2.x\nmul r0, r0, in1\nelse\nadd r0, r0, in2\n"
     "endif\nendloop\nmov ec0, r0\nend\n",
     nullptr, 1},
    {"if/else in a loop, vertex",
     "vs\ndcl_vinput:0 v0\ndcl_vinput:1 v1\nmov r0, v0\nloop i0\nifc:0 r0.z, c2.z\n"
     "mad r0, r0, v1, c1\nelse\nadd r0, r0, v1\nendif\nendloop\nmov ep0, r0\nend\n",
     nullptr, 1},
    {"if/else in a literal loop",
     "ps\ndef i0, 2, 0, 1, 0\nmov r0, in0\nloop i0\nifc:2 r0.w, c2.w\nmul r0, r0, in1\nelse\n"
     "add r0, r0, in2\nendif\nendloop\nmov ec0, r0\nend\n",
     "ps\nmov r0, in0\nifc:2 r0.w, c2.w\nmul r0, r0, in1\nelse\nadd r0, r0, in2\nendif\n"
     "ifc:2 r0.w, c2.w\nmul r0, r0, in1\nelse\nadd r0, r0, in2\nendif\nmov ec0, r0\nend\n",
     UNROLLED},
};

// The loops in a compiled program: a loop_end per loop in the microcode
// listing.
int loopsIn(const std::string& listing) {
    int n = 0;
    for (size_t at = listing.find("loop_end"); at != std::string::npos;
         at = listing.find("loop_end", at + 1))
        ++n;
    return n;
}

// The exports of a program's microcode on every row.
struct MicrocodeRows {
    std::vector<std::vector<gpu::ExportValue>> rows;
    std::string failure;
};

class LoopPrograms : public gputest::CompilerFixture<> {
protected:
    // Runs `tokens`' microcode on every row (with the record's literal loop
    // constants), and with the float constants of `floats` (per row) when
    // given.
    MicrocodeRows runMicrocode(const std::vector<uint32_t>& tokens,
                               const std::vector<gpu::GpuConstants>* floats,
                               std::vector<gpu::GpuConstants>* constantsOut) {
        MicrocodeRows out;
        for (size_t row = 0; row < gputest::ROW_COUNT; ++row) {
            gputest::PreparedProgram p;
            if (!gputest::prepareProgram(instance_, tokens, row, p)) {
                out.failure = "row " + std::to_string(row) + ": the program does not prepare";
                return out;
            }
            if (floats != nullptr)
                std::memcpy(p.constants.floats, (*floats)[row].floats, sizeof p.constants.floats);
            if (constantsOut != nullptr) constantsOut->push_back(p.constants);
            gputest::ModelFetch fetch;
            gpu::MicrocodeInterpreter gpu(p.microcode.data(),
                                          static_cast<uint32_t>(p.microcode.size()));
            gpu.setConstants(&p.constants);
            gpu.setFetchSource(&fetch);
            gpu.setTextureSampler(&fetch);
            const gpu::MicrocodeRunResult result = gpu.run(p.invocation);
            if (!result.ok()) {
                out.failure = "row " + std::to_string(row) + ": " +
                              gpu::microcodeErrorName(result.error) + ": " + result.message;
                return out;
            }
            out.rows.push_back(result.exports);
        }
        return out;
    }

    // The loop program's microcode exports what its twin's microcode
    // exports, on every row, bit for bit.
    void checkAgainstTwin(const LoopCase& c) {
        const std::vector<uint32_t> twinTokens = iltest::assembleIl(c.twin);
        const gputest::Comparison twin = gputest::compareProgram(instance_, twinTokens);
        ASSERT_EQ(twin.firstProblem(), "") << "the twin differs from its IR\n"
                                           << c.twin << "\n"
                                           << twin.listing;
        ASSERT_EQ(loopsIn(twin.listing), 0) << c.twin;
        std::vector<gpu::GpuConstants> twinConstants;
        const MicrocodeRows expected = runMicrocode(twinTokens, nullptr, &twinConstants);
        ASSERT_EQ(expected.failure, "");
        const MicrocodeRows actual =
            runMicrocode(iltest::assembleIl(c.il), &twinConstants, nullptr);
        ASSERT_EQ(actual.failure, "");
        ASSERT_EQ(actual.rows.size(), expected.rows.size());
        for (size_t row = 0; row < expected.rows.size(); ++row) {
            ASSERT_EQ(actual.rows[row].size(), expected.rows[row].size()) << "row " << row;
            for (const gpu::ExportValue& e : expected.rows[row]) {
                const gpu::ExportValue* a = nullptr;
                for (const gpu::ExportValue& candidate : actual.rows[row])
                    if (candidate.number == e.number) a = &candidate;
                ASSERT_NE(a, nullptr) << "row " << row << ": no export " << e.number;
                EXPECT_EQ(a->written, e.written) << "row " << row << ": export " << e.number;
                for (int comp = 0; comp < 4; ++comp) {
                    if (!e.has(comp)) continue;
                    EXPECT_EQ(a->words[comp], e.words[comp])
                        << "row " << row << ": export " << e.number << "."
                        << "xyzw"[comp] << ": loop program " << gputest::floatOf(a->words[comp])
                        << ", twin " << gputest::floatOf(e.words[comp]);
                }
            }
        }
    }

    // The microcode listing of `tokens` (also when the IR run fails).
    std::string listingOf(const std::vector<uint32_t>& tokens) {
        gputest::PreparedProgram p;
        if (!gputest::prepareProgram(instance_, tokens, 0, p)) return {};
        MicrocodeStringPrinter listing;
        listing.disassemble(p.microcode.data(), static_cast<uint32_t>(p.microcode.size()), 0,
                            nullptr, false);
        return listing.text;
    }

    void check(const LoopCase& c) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> tokens = iltest::assembleIl(c.il);
        const gputest::Comparison result = gputest::compareProgram(instance_, tokens);
        ASSERT_TRUE(result.compiled()) << result.firstProblem() << "\n" << c.il;
        EXPECT_EQ(result.firstProblem(), "") << c.il << "\n" << result.ir << result.listing;
        if (c.twin != nullptr) checkAgainstTwin(c);
        const std::string listing = listingOf(tokens);
        EXPECT_EQ(loopsIn(listing), c.loopsLeft) << listing;
    }
};

TEST_F(LoopPrograms, CompiledLoopsComputeWhatTheIlAsks) {
    for (const LoopCase& c : CASES) check(c);
}

// A conditional continue whose compare result shares its register with a
// live value: the scalar compare that makes the exit value tests its one
// operand (the compare result at the w select) against 0.0 and must not
// read the register's x, which here holds in2. The scalar read as a compare
// of two values gave 1.46875 for 0.4375 on row 0.
TEST_F(LoopPrograms, ConditionalContinueComparesOneValueWithZero) {
    const char* il =
        "ps\nmov r3, in3\nloop i1\ncontinuec:0 c0, in2\nadd r3, r3, c1\nendloop\n"
        "mov ec0, r3\nend\n";
    const std::vector<uint32_t> tokens = iltest::assembleIl(il);
    const gputest::Comparison result = gputest::compareProgram(instance_, tokens);
    ASSERT_TRUE(result.compiled()) << result.firstProblem();
    EXPECT_EQ(result.firstProblem(), "") << result.ir << result.listing;
    EXPECT_EQ(loopsIn(result.listing), 1) << result.listing;
}

// A counterless loop (IL opcode 113) is not an opcode of this target: the
// compile stops with its error code instead of building a loop.
TEST_F(LoopPrograms, ACounterlessLoopIsRefused) {
    const gputest::Comparison result = gputest::compareProgram(
        instance_, iltest::assembleIl("ps\nmov r0, in0\nop113\nadd r0, r0, in1\nbreak\nendloop\n"
                                      "mov ec0, r0\nend\n"));
    EXPECT_EQ(result.compileResult, COMPILE_RESULT_UNSUPPORTED_OPCODE);
    EXPECT_EQ(result.errorCode, COMPILE_ERROR_UNSUPPORTED_OPCODE);
}

}  // namespace
