// IL front end speed: reading alone, and reading with translation into IR,
// of the largest fixed-function vertex program. Counters give the cost per
// IL instruction.
#include <benchmark/benchmark.h>

#include <vector>

#include "compiler/ir/IrProgram.h"
#include "compiler/il/IlReader.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/il/ProgramBuild.h"
#include "compiler/il/il.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

class BenchTarget : public TestTarget {
public:
    int32_t ilRegisterType(uint32_t code) const override {
        static constexpr int32_t MAP[65][2] = {
#define IL_REGISTER_KIND(ilType, vertexKind, pixelKind) {vertexKind, pixelKind},
#include "compiler/backend/IlRegisterKinds.def"
#undef IL_REGISTER_KIND
        };
        return code < 64 ? MAP[code][0] : -1;
    }
};

// Pools over plain host chunks, released after every iteration.
struct BenchContext {
    BenchContext() {
        ctx.host = this;
        ctx.allocate = [](void* h, int pool, size_t bytes) {
            return static_cast<BenchContext*>(h)->host.allocate(pool, bytes);
        };
        ctx.abortCompile = [](void*, int code, const char*) { throw IrAbort{code}; };
        ctx.optionEnabled = [](void*, int) { return false; };
        ctx.target = &target;
        ctx.opcodes = &OpcodeTable::forIr();
    }
    void reset() {
        host.releaseAll();
        ctx.program = nullptr;
        ctx.instructionCounter = 0;
        ctx.temporaryCounter = 0;
    }
    CountingPools host;
    BenchTarget target;
    IrContext ctx;
};

// IL instructions of the program, the end included; 0 when the tokens do
// not decode up to the end instruction.
uint32_t countInstructions(const std::vector<uint32_t>& tokens) {
    uint32_t count = 0;
    uint32_t position = 2;
    il::IlDecodedInstruction d;
    while (position < tokens.size() &&
           il::ilDecodeInstruction(tokens, position, d) == il::IlDecodeError::NONE) {
        ++count;
        if (d.opcode == il::IL_OPCODE_END) return count;
        position += d.length;
    }
    return 0;
}

// Reads (and with `build`, builds) the program once before the measurement:
// a program that does not decode, read or build to its end would be
// measured in part, so the benchmark stops with an error instead.
bool checkSetUp(benchmark::State& state, BenchContext& b, const std::vector<uint32_t>& tokens,
                uint32_t instructions, bool build) {
    if (instructions == 0) {
        state.SkipWithError("the program does not decode to its end instruction");
        return false;
    }
    try {
        il::IlReader* reader =
            il::IlReader::create(b.ctx, tokens.data(), static_cast<uint32_t>(tokens.size()), {});
        if (build) {
            IrProgram* program = IrProgram::create(b.ctx, 0, true);
            il::buildProgramFromIl(*program, *reader, il::IlTranslatorOptions{});
        } else {
            while (reader->nextInstruction()) {}
        }
    } catch (const IrAbort&) {
        b.reset();
        state.SkipWithError(build ? "the program does not build" : "the program does not read");
        return false;
    }
    b.reset();
    return true;
}

void BM_ReadLargestVertexProgram(benchmark::State& state) {
    const std::vector<uint32_t> tokens = iltest::largestVertexProgram().tokens;
    const uint32_t instructions = countInstructions(tokens);
    BenchContext b;
    if (!checkSetUp(state, b, tokens, instructions, false)) return;
    for (auto _ : state) {
        il::IlReader* reader =
            il::IlReader::create(b.ctx, tokens.data(), static_cast<uint32_t>(tokens.size()), {});
        uint32_t n = 0;
        while (reader->nextInstruction()) ++n;
        benchmark::DoNotOptimize(n);
        b.reset();
    }
    state.counters["il_instructions"] = instructions;
    state.counters["ns_per_il_instruction"] = benchmark::Counter(
        static_cast<double>(instructions),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadLargestVertexProgram);

void BM_BuildLargestVertexProgram(benchmark::State& state) {
    OpcodeTable::init();
    const std::vector<uint32_t> tokens = iltest::largestVertexProgram().tokens;
    const uint32_t instructions = countInstructions(tokens);
    BenchContext b;
    if (!checkSetUp(state, b, tokens, instructions, true)) return;
    for (auto _ : state) {
        IrProgram* program = IrProgram::create(b.ctx, 0, true);
        il::IlReader* reader =
            il::IlReader::create(b.ctx, tokens.data(), static_cast<uint32_t>(tokens.size()), {});
        il::buildProgramFromIl(*program, *reader, il::IlTranslatorOptions{});
        benchmark::DoNotOptimize(program);
        b.reset();
    }
    state.counters["il_instructions"] = instructions;
    state.counters["ns_per_il_instruction"] = benchmark::Counter(
        static_cast<double>(instructions),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildLargestVertexProgram);

}  // namespace

BENCHMARK_MAIN();
