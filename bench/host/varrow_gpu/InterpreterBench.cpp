// The microcode interpreter on compiled programs of the fixed-function
// translators' state table: a typical vertex program (one directional
// light) and a typical pixel program (two texture stages), each compiled
// once by the real compiler with the first input row of the compiled-program
// harness loaded, then run for one invocation per iteration. Every run goes
// through runForBench, an out-of-line function that callgrind collects on
// (count_instructions.sh), so the host instructions of one invocation can be
// counted apart from the benchmark's loop and the copy of the invocation's
// registers.
//
// Counters (per invocation): alu_instructions, the ALU instructions the run
// executed; steps, its control-flow and ALU/fetch instructions. A run that
// fails, or that executes another count than the first run, stops the
// benchmark with an error.
//
// ZEL_BENCH_ITERATIONS=<n> in the environment runs every benchmark for
// exactly n iterations (for callgrind) instead of Google Benchmark's timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/compiler_host/HeapCompilerHost.h"
#include "host/varrow_gpu/MicrocodeInterpreter.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tools/endtoend/CompileHarness.h"

using namespace zel;
using namespace zel::gpu;

namespace {

// One invocation, kept out of line so that callgrind can collect on exactly
// the run. The result record is kept from run to run, as the render
// stand-in keeps it for the vertices and pixels of a draw.
__attribute__((noinline)) void runForBench(const MicrocodeInterpreter& gpu,
                                           MicrocodeInvocation& invocation,
                                           MicrocodeRunResult& result) {
    gpu.run(invocation, result);
}

struct InterpreterCase {
    const char* benchmarkName;
    bool vertex;
    const char* program;  // the state table's name
};

const InterpreterCase CASES[] = {
    {"BM_InterpretTypicalVertexProgram", true, "one light of type 1"},
    {"BM_InterpretTypicalPixelProgram", false, "two stages"},
};

std::vector<uint32_t> tokensOf(const InterpreterCase& c) {
    const std::vector<iltest::FftProgramCase> cases =
        c.vertex ? iltest::vertexProgramCases() : iltest::pixelProgramCases();
    for (const iltest::FftProgramCase& p : cases)
        if (p.name == c.program) return p.tokens;
    return {};
}

void runInterpreterCase(benchmark::State& state, const InterpreterCase& c) {
    heaphost::HeapCompilerInstance owner;
    gputest::PreparedProgram program;
    if (owner.instance == nullptr ||
        !gputest::prepareProgram(owner.instance, tokensOf(c), 0, program)) {
        state.SkipWithError("the program did not compile");
        return;
    }
    gputest::ModelFetch fetch;
    MicrocodeInterpreter gpu(program.microcode.data(),
                             static_cast<uint32_t>(program.microcode.size()));
    gpu.setConstants(&program.constants);
    gpu.setFetchSource(&fetch);
    gpu.setTextureSampler(&fetch);
    // The first run (not counted) sizes the result's storage that every
    // counted run reuses.
    MicrocodeInvocation invocation = program.invocation;
    MicrocodeRunResult result;
    gpu.run(invocation, result);
    if (!result.ok()) {
        state.SkipWithError(("the first run failed: " + result.message).c_str());
        return;
    }
    const MicrocodeRunResult first = result;
    for (auto _ : state) {
        invocation = program.invocation;
        runForBench(gpu, invocation, result);
        if (!result.ok() || result.aluInstructions != first.aluInstructions ||
            result.steps != first.steps) {
            state.SkipWithError("a run differed from the first");
            return;
        }
        benchmark::DoNotOptimize(result.exports.data());
    }
    state.SetLabel(c.program);
    state.counters["alu_instructions"] = static_cast<double>(first.aluInstructions);
    state.counters["steps"] = static_cast<double>(first.steps);
}

}  // namespace

int main(int argc, char** argv) {
    const char* iterations = std::getenv("ZEL_BENCH_ITERATIONS");
    const long fixed = iterations != nullptr ? std::strtol(iterations, nullptr, 10) : 0;
    for (const InterpreterCase& c : CASES) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            c.benchmarkName, [&c](benchmark::State& state) { runInterpreterCase(state, c); });
        if (fixed > 0) b->Iterations(fixed);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
