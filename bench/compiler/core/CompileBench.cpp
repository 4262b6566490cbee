// Full compiles of the driver's fixed-function programs: IL tokens to
// Varrow microcode through compilerCompile, on one compiler instance per
// benchmark. Every compile runs inside compileForBench, an out-of-line
// function that callgrind collects on (count_compile_instructions.sh), so
// the host instructions of one compile can be counted apart from the
// benchmark's own loop; count_compile_stages.sh splits them by pipeline
// stage.
//
// The programs, smallest first:
//   BM_CompileEmptyProgram            a pixel program of only its END (the
//                                     fixed cost of every step);
//   BM_CompileTypicalPixelProgram     one texture stage;
//   BM_CompileTypicalVertexProgram    one directional light, a general
//                                     world-view-projection;
//   BM_CompilePositionalLightVertexProgram
//                                     one positional light, the identity
//                                     transform (no projection in its
//                                     microcode);
//   BM_CompileSpecularFogTextureVertexProgram
//                                     one directional light with specular
//                                     and a local viewer, range fog, one
//                                     texture set, normalised normals, a
//                                     general transform (the program
//                                     compared against other code
//                                     generators);
//   BM_CompileLargestAssembledVertexProgram
//                                     two spot lights, specular, local
//                                     viewer (the largest that fitted the
//                                     hardware before the combining walks);
//   BM_CompileLargestVertexProgram    eight lights, fog and texture
//                                     generation.
//
// Each benchmark first compiles its program once and checks the answer it
// expects; every measured compile must answer the same, with the same
// instruction counts, or the benchmark stops with an error. A few more
// unmeasured compiles follow the checking one; only the measured compiles
// run inside compileForBench. Counters:
//   peak_pool_bytes   the most the session's three pools held at once
//                     during a compile of the program (chunk bytes);
//   peak_host_bytes   the most the compile held from the host at once,
//                     above what the instance held before it (the pools'
//                     chunks, the reader's arrays, the output snapshot);
//   ir_instructions   the live IR instructions of the program the IL
//                     front end built (the measure of a program's size
//                     the per-stage costs are divided by);
//   instructions, control_flow_instructions, alu_instructions
//                     the output record's counts (successful compiles).
//
// ZEL_BENCH_ITERATIONS=<n> in the environment runs every benchmark for
// exactly n iterations (for callgrind) instead of Google Benchmark's timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/compiler_host/HeapCompilerHost.h"
#include "contracts/compiler/ShaderInfo.h"
#include "contracts/compiler/Compiler.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Pipeline.h"
#include "compiler/core/Session.h"
#include "compiler/il/il.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "tools/fftprograms/FftPrograms.h"

using namespace zel;

namespace {

// Room for the output record of either kind.
union OutputRecord {
    PixelShaderInfo pixel;
    VertexShaderInfo vertex;
};

// One measured compile, kept out of line so that callgrind can collect on
// exactly the compile. Only the measured loop calls it: the compiles before
// the loop (the size probe, the checking compile and the warm-up compiles)
// call compilerCompile directly, so that a count does not change with the
// number of iterations.
__attribute__((noinline)) std::int32_t compileForBench(CompilerInstance* instance,
                                                       const CompileInput* input,
                                                       ShaderInfo* output) {
    return compilerCompile(instance, input, output);
}

// Unmeasured compiles after the checking one, before the measured loop.
constexpr int WARM_UP_COMPILES = 3;

using CompileFunction = std::int32_t (*)(CompilerInstance*, const CompileInput*, ShaderInfo*);

// What one compile answered.
struct Outcome {
    std::int32_t result = -1;
    std::int32_t errorCode = -1;
    std::uint32_t instructions = 0;
    std::uint32_t controlFlowInstructions = 0;
    std::uint32_t aluInstructions = 0;

    bool operator==(const Outcome& o) const {
        return result == o.result && errorCode == o.errorCode && instructions == o.instructions &&
               controlFlowInstructions == o.controlFlowInstructions &&
               aluInstructions == o.aluInstructions;
    }
};

// A program to compile and the answer its compile must give.
struct CompileCase {
    const char* benchmarkName;
    std::string programName;
    std::vector<std::uint32_t> tokens;
    std::int32_t expectedResult;
    std::int32_t expectedError;  // the session's error code after the compile
    const char* label;
};

// The case named `name` of `cases`, or one without tokens.
iltest::FftProgramCase findCase(const std::vector<iltest::FftProgramCase>& cases,
                                const std::string& name) {
    for (const iltest::FftProgramCase& c : cases)
        if (c.name == name) return c;
    return {name, {}};
}

// The header and the END of a pixel program: the front end adds the
// default colour export, so the back end has one export to place.
std::vector<std::uint32_t> emptyPixelProgram() {
    return {il::IL_LANGUAGE_TOKEN, il::ilProgramTypeToken(il::IL_PROGRAM_PIXEL),
            il::ilInstruction(il::IL_OPCODE_END)};
}

std::vector<CompileCase> compileCases() {
    const std::vector<iltest::FftProgramCase> vertex = iltest::vertexProgramCases();
    const std::vector<iltest::FftProgramCase> pixel = iltest::pixelProgramCases();
    const iltest::FftProgramCase typicalVertex = iltest::directionalLightVertexProgram();
    const iltest::FftProgramCase positionalLight = findCase(vertex, "one light of type 1");
    const iltest::FftProgramCase compared = iltest::specularFogTextureVertexProgram();
    const iltest::FftProgramCase typicalPixel = findCase(pixel, "one stage");
    const iltest::FftProgramCase largestAssembled = findCase(vertex, "specular local viewer");
    const iltest::FftProgramCase largest = iltest::largestVertexProgram();
    return {
        {"BM_CompileEmptyProgram", "empty pixel program", emptyPixelProgram(), COMPILE_RESULT_OK,
         COMPILE_OK, "assembled"},
        {"BM_CompileTypicalPixelProgram", typicalPixel.name, typicalPixel.tokens, COMPILE_RESULT_OK,
         COMPILE_OK, "assembled"},
        {"BM_CompileTypicalVertexProgram", typicalVertex.name, typicalVertex.tokens,
         COMPILE_RESULT_OK, COMPILE_OK, "assembled"},
        {"BM_CompilePositionalLightVertexProgram", positionalLight.name + ", identity transform",
         positionalLight.tokens, COMPILE_RESULT_OK, COMPILE_OK, "assembled"},
        {"BM_CompileSpecularFogTextureVertexProgram", compared.name, compared.tokens,
         COMPILE_RESULT_OK, COMPILE_OK, "assembled"},
        {"BM_CompileLargestAssembledVertexProgram", largestAssembled.name, largestAssembled.tokens,
         COMPILE_RESULT_OK, COMPILE_OK, "assembled"},
        {"BM_CompileLargestVertexProgram", largest.name, largest.tokens, COMPILE_RESULT_OK,
         COMPILE_OK, "assembled"},
    };
}

// Live IR instructions of the program the front end built, counted by a
// pipeline whose reader-release step counts them first. Only the probing
// compile runs this table; the measured ones run the default.
std::uint32_t frontEndInstructionCount = 0;

void countThenDestroyReader(PipelineContext& context) {
    std::uint32_t n = 0;
    if (const IrProgram* program = context.program)
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                n += in->isLive() ? 1 : 0;
    frontEndInstructionCount = n;
    defaultPipelineSteps().steps[PIPELINE_STEP_DESTROY_READER].run(context);
}

const PipelineStepTable& countingPipelineSteps() {
    static const PipelineStepTable table = [] {
        PipelineStepTable t = defaultPipelineSteps();
        t.steps[PIPELINE_STEP_DESTROY_READER].run = countThenDestroyReader;
        return t;
    }();
    return table;
}

// Compiles into a record prepared as the driver hands one in (zeroed), and
// reads the answer.
Outcome compileOnce(CompileFunction compile, CompilerInstance* instance, const CompileInput& input,
                    OutputRecord& record) {
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    ShaderInfo& info = record.vertex.info;
    Outcome out;
    out.result = compile(instance, &input, &info);
    out.errorCode = instance->session->errorCode();
    out.instructions = info.instructionCount;
    out.controlFlowInstructions = info.controlFlowInstructionCount;
    out.aluInstructions = info.aluInstructionCount;
    return out;
}

void runCompileCase(benchmark::State& state, const CompileCase& c) {
    if (c.tokens.empty()) {
        state.SkipWithError(("no program named \"" + c.programName + "\"").c_str());
        return;
    }
    heaphost::HostBytes bytes;
    heaphost::HeapCompilerInstance owner(&bytes);
    if (owner.instance == nullptr || owner.instance->session == nullptr) {
        state.SkipWithError("compilerCreate failed");
        return;
    }
    CompileInput input{};
    input.tokens = c.tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(c.tokens.size());
    auto record = std::make_unique<OutputRecord>();

    // The program's size in IR instructions, from a compile of its own.
    frontEndInstructionCount = 0;
    owner.instance->session->setPipelineSteps(&countingPipelineSteps());
    compileOnce(compilerCompile, owner.instance, input, *record);
    owner.instance->session->setPipelineSteps(&defaultPipelineSteps());
    const std::uint32_t irInstructions = frontEndInstructionCount;

    // The first compile: the answer every measured compile must repeat.
    const std::uint64_t baseline = bytes.current;
    bytes.peak = baseline;
    const Outcome expected = compileOnce(compilerCompile, owner.instance, input, *record);
    if (expected.result != c.expectedResult || expected.errorCode != c.expectedError) {
        const std::string reason =
            "\"" + c.programName + "\" answered " + std::to_string(expected.result) + " (error " +
            std::to_string(expected.errorCode) + "), expected " + std::to_string(c.expectedResult) +
            " (error " + std::to_string(c.expectedError) + ")";
        state.SkipWithError(reason.c_str());
        return;
    }
    if (c.expectedResult == COMPILE_RESULT_OK && expected.instructions == 0) {
        state.SkipWithError("the compile succeeded without instructions");
        return;
    }

    // More compiles before the measured ones: the first few on an instance
    // cost a little less than the later ones, which all cost the same.
    for (int i = 0; i < WARM_UP_COMPILES; ++i) {
        if (!(compileOnce(compilerCompile, owner.instance, input, *record) == expected)) {
            state.SkipWithError("a compile answered differently from the first");
            return;
        }
    }

    for (auto _ : state) {
        if (!(compileOnce(compileForBench, owner.instance, input, *record) == expected)) {
            state.SkipWithError("a compile answered differently from the first");
            break;
        }
    }

    state.SetLabel(c.programName + ": " + c.label);
    state.counters["peak_pool_bytes"] = owner.instance->session->peakPoolBytes();
    state.counters["peak_host_bytes"] = static_cast<double>(bytes.peak - baseline);
    state.counters["ir_instructions"] = irInstructions;
    if (c.expectedResult == COMPILE_RESULT_OK) {
        state.counters["instructions"] = expected.instructions;
        state.counters["control_flow_instructions"] = expected.controlFlowInstructions;
        state.counters["alu_instructions"] = expected.aluInstructions;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The cases outlive the registered benchmarks, which hold references.
    static const std::vector<CompileCase> cases = compileCases();
    const char* iterations = std::getenv("ZEL_BENCH_ITERATIONS");
    const long fixed = iterations != nullptr ? std::strtol(iterations, nullptr, 10) : 0;
    for (const CompileCase& c : cases) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            c.benchmarkName, [&c](benchmark::State& state) { runCompileCase(state, c); });
        if (fixed > 0) b->Iterations(fixed);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
