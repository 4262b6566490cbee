// List scheduler speed: the scheduling step alone, over the largest
// fixed-function vertex program (eight lights, fog, texture generation),
// inside the real compile. Every iteration compiles the program through
// compilerCompile; the pipeline's scheduling step is replaced by one that
// times the pass and counts the instructions it leaves, and the pass itself
// runs inside scheduleStepForBench, an out-of-line function that callgrind
// collects on (count_instructions.sh); the checking compile before the
// timed loop runs the pass outside it, and the loop runs a fixed number of
// iterations, so that a count does not depend on the run's length. The
// iteration time is the time of the scheduling step only.
#include <benchmark/benchmark.h>

#include "bench/BenchIterations.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compiler/backend/ListScheduler.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "contracts/compiler/Compiler.h"
#include "tools/compiler_host/HeapCompilerHost.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Pipeline.h"
#include "compiler/core/Session.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "tools/fftprograms/FftPrograms.h"

using namespace zel;

namespace {

using Instance = heaphost::HeapCompilerInstance;

// What the scheduling step saw during one compile.
struct StepRecord {
    std::uint32_t started = 0;       // runs of the step that began
    std::uint32_t finished = 0;      // runs that returned (an abort leaves started > finished)
    std::uint32_t instructions = 0;  // live instructions after the latest run
    double seconds = 0.0;            // time spent in the pass, all runs
    bool counted = true;             // the runs go through scheduleStepForBench
};

// The record the step writes to; the step table has no user word.
StepRecord* activeRecord = nullptr;

// Live instructions between the block markers, over every block.
std::uint32_t countInstructions(const IrProgram& program) {
    std::uint32_t n = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            n += in->isLive() ? 1u : 0u;
    return n;
}

// The pipeline's scheduling step as the compiler runs it, kept out of line
// so that callgrind can collect on exactly this call.
__attribute__((noinline)) void scheduleStepForBench(PipelineContext& context) {
    scheduleProgramStep(context);
}

// The step the benchmark's table runs in place of the scheduling step:
// times the pass and counts what it left.
void timedScheduleStep(PipelineContext& context) {
    StepRecord* record = activeRecord;
    if (record == nullptr) {
        scheduleStepForBench(context);
        return;
    }
    ++record->started;
    const auto start = std::chrono::steady_clock::now();
    if (record->counted)
        scheduleStepForBench(context);
    else
        scheduleProgramStep(context);
    const auto end = std::chrono::steady_clock::now();
    record->seconds += std::chrono::duration<double>(end - start).count();
    ++record->finished;
    if (context.program != nullptr) record->instructions = countInstructions(*context.program);
}

const PipelineStepTable& benchSteps() {
    static const PipelineStepTable table = [] {
        PipelineStepTable t = defaultPipelineSteps();
        t.steps[PIPELINE_STEP_SCHEDULE_PROGRAM].run = timedScheduleStep;
        return t;
    }();
    return table;
}

// Compiles the program once with `record` collecting the step's runs, into
// an output record zeroed first as the driver hands one in: the compile
// adds to some of the record's lists (the vertex fetch records), so a
// record carried over from the previous compile would fill them and turn
// a later compile into a different one. The compile's own answer is not
// checked: only the scheduling step is measured.
void compileOnce(CompilerInstance* instance, const CompileInput& input, VertexShaderInfo& info,
                 StepRecord& record) {
    std::memset(static_cast<void*>(&info), 0, sizeof info);
    activeRecord = &record;
    compilerCompile(instance, &input, &info.info);
    activeRecord = nullptr;
}

void BM_ScheduleLargestVertexProgram(benchmark::State& state) {
    Instance owner;
    if (owner.instance == nullptr || owner.instance->session == nullptr) {
        state.SkipWithError("compilerCreate failed");
        return;
    }
    owner.instance->session->setPipelineSteps(&benchSteps());
    const std::vector<std::uint32_t> tokens = iltest::largestVertexProgram().tokens;
    CompileInput input{};
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
    auto record = std::make_unique<VertexShaderInfo>();

    // One compile before the measurement: a program that never reaches the
    // scheduling step, or whose scheduling aborts, would be measured in part.
    StepRecord probe;
    probe.counted = false;
    compileOnce(owner.instance, input, *record, probe);
    if (probe.started == 0) {
        state.SkipWithError("the compile does not reach the scheduling step");
        return;
    }
    if (probe.finished != probe.started) {
        state.SkipWithError("the scheduling step aborts on the program");
        return;
    }
    const std::uint32_t instructions = probe.instructions;
    const std::uint32_t runs = probe.finished;

    double total = 0.0;
    for (auto _ : state) {
        StepRecord seen;
        compileOnce(owner.instance, input, *record, seen);
        if (seen.finished != runs || seen.instructions != instructions) {
            state.SkipWithError("the scheduling step ran differently from the first compile");
            break;
        }
        state.SetIterationTime(seen.seconds);
        total += seen.seconds;
    }
    state.counters["instructions_scheduled"] = instructions;
    state.counters["schedule_runs_per_compile"] = runs;
    if (state.iterations() > 0 && instructions > 0)
        state.counters["ns_per_instruction"] =
            total * 1e9 / (static_cast<double>(state.iterations()) * runs * instructions);
}
BENCHMARK(BM_ScheduleLargestVertexProgram)->UseManualTime()->Iterations(zel::bench::iterations(20));

}  // namespace

BENCHMARK_MAIN();
