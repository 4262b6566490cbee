// SSA construction speed: the whole pass group (unreachable blocks,
// dominators, phi placement, the renaming and value-numbering walk,
// loop-invariant hoisting, releasing the registers) over the largest
// fixed-function vertex program, with the options the driver's compiles run
// it with, and the same without value numbering (option 9 off), which
// leaves the renaming walk alone. The program is built from its IL outside
// the measured time; counters give the cost per IR instruction.
#include <benchmark/benchmark.h>

#include "bench/BenchIterations.h"

#include <algorithm>
#include <vector>

#include "compiler/backend/TargetTables.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/il/IlReader.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/il/ProgramBuild.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/ValueRecord.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

// The options of the driver's compiles that the pass group reads.
const std::vector<int> WALK_OPTIONS = {7, 8, 9, 11, 17, 20};

class BenchTarget : public TestTarget {
public:
    BenchTarget() {
        properties.assign(OPCODE_PROPERTY_TABLE, OPCODE_PROPERTY_TABLE + OPCODE_PROPERTY_COUNT);
    }
    int32_t ilRegisterType(uint32_t code) const override {
        static constexpr int32_t MAP[65][2] = {
#define IL_REGISTER_KIND(ilType, vertexKind, pixelKind) {vertexKind, pixelKind},
#include "compiler/backend/IlRegisterKinds.def"
#include "compiler/ir/CompileOptions.h"
#undef IL_REGISTER_KIND
        };
        return code < 64 ? MAP[code][0] : -1;
    }
};

// Pools over plain host chunks, released after every iteration.
struct BenchContext {
    explicit BenchContext(std::vector<int> enabled) : options(std::move(enabled)) {
        ctx.host = this;
        ctx.allocate = [](void* h, int pool, size_t bytes) {
            return static_cast<BenchContext*>(h)->host.allocate(pool, bytes);
        };
        ctx.abortCompile = [](void*, int code, const char*) { throw IrAbort{code}; };
        ctx.optionEnabled = [](void* h, int option) {
            const std::vector<int>& on = static_cast<BenchContext*>(h)->options;
            return std::find(on.begin(), on.end(), option) != on.end();
        };
        ctx.target = &target;
        ctx.opcodes = &OpcodeTable::forIr();
        installValueRecordCallbacks<&contextOf>(ctx);
    }
    static IrContext& contextOf(void* host) { return static_cast<BenchContext*>(host)->ctx; }
    // Every counter back to its start, as a compile's stage starts: block
    // ids left to grow would give every run longer tables indexed by block
    // id (value numbering's scopes), so each run would cost more than the
    // one before.
    void reset() {
        host.releaseAll();
        ctx.program = nullptr;
        ctx.resetCounters();
        ctx.valueNumbering = nullptr;
    }
    // The program built from the tokens, in register form; null when the
    // build fails.
    IrProgram* build(const std::vector<uint32_t>& tokens) {
        try {
            IrProgram* program = IrProgram::create(ctx, 0, true);
            il::IlReader* reader =
                il::IlReader::create(ctx, tokens.data(), static_cast<uint32_t>(tokens.size()), {});
            il::buildProgramFromIl(*program, *reader, il::IlTranslatorOptions{});
            return program;
        } catch (const IrAbort&) {
            return nullptr;
        }
    }
    CountingPools host;
    BenchTarget target;
    IrContext ctx;
    std::vector<int> options;
};

// Live instructions between the block markers.
uint32_t countInstructions(const IrProgram& program) {
    uint32_t n = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            n += in->isLive();
    return n;
}

// The measured passes, kept out of line so that callgrind can collect on
// exactly the timed loop's runs (count_instructions.sh): the checking run
// before the loop goes around it.
__attribute__((noinline)) void ssaPassesForBench(IrProgram& program, BenchContext& b) {
    runSsaPasses(program, b.ctx);
}

void runSsa(benchmark::State& state, const std::vector<int>& options) {
    OpcodeTable::init();
    const std::vector<uint32_t> tokens = iltest::largestVertexProgram().tokens;
    BenchContext b(options);
    // One run before the measurement: a program that does not build or
    // whose passes fail would be measured in part.
    IrProgram* probe = b.build(tokens);
    if (probe == nullptr) {
        state.SkipWithError("the program does not build");
        return;
    }
    const uint32_t instructions = countInstructions(*probe);
    try {
        runSsaPasses(*probe, b.ctx);
    } catch (const IrAbort&) {
        state.SkipWithError("the SSA passes fail on the program");
        return;
    }
    b.reset();
    for (auto _ : state) {
        state.PauseTiming();
        IrProgram* program = b.build(tokens);
        state.ResumeTiming();
        ssaPassesForBench(*program, b);
        benchmark::DoNotOptimize(program);
        state.PauseTiming();
        b.reset();
        state.ResumeTiming();
    }
    state.counters["ir_instructions"] = instructions;
    state.counters["ns_per_ir_instruction"] = benchmark::Counter(
        static_cast<double>(instructions),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SsaLargestVertexProgram(benchmark::State& state) { runSsa(state, WALK_OPTIONS); }
BENCHMARK(BM_SsaLargestVertexProgram)->Iterations(zel::bench::iterations(20));

void BM_SsaWithoutValueNumberingLargestVertexProgram(benchmark::State& state) {
    std::vector<int> options = WALK_OPTIONS;
    options.erase(std::remove(options.begin(), options.end(), OPTION_VALUE_NUMBERING),
                  options.end());
    runSsa(state, options);
}
BENCHMARK(BM_SsaWithoutValueNumberingLargestVertexProgram)->Iterations(zel::bench::iterations(20));

}  // namespace

BENCHMARK_MAIN();
