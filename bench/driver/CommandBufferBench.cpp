// Cost of the command-buffer interpreter on state records, with the render
// backend's call trace off: per SET_RENDER_STATE record, per
// SET_TEXTURE_STAGE_STATE record, and for a 1,000-record mixed state buffer.
// The timed loop runs each buffer through interpretOnce, an out-of-line
// entry nothing else calls (the set-up's own buffers and the checking run
// go around it), for a fixed number of iterations: a callgrind count
// collected inside it (bench/driver/count_instructions.sh) holds the
// measured buffers alone.
#include <benchmark/benchmark.h>

#include "bench/BenchIterations.h"

#include <vector>

#include "compiler_stub.h"
#include "d3dm_runtime.h"
#include "driver/DriverEntry.h"
#include "driver/RenderContext.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"

namespace {

using namespace d3dm_runtime;

// The driver attached with one context, a render target and a depth surface.
// failure() names the step of the set-up that did not work (null when all did).
class Driver {
public:
    Driver() {
        host::resetFailures();
        host::resetPxl();
        attached_ = d3dm::driverDllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != FALSE;
        if (!attached_) {
            failure_ = "the driver did not attach";
            return;
        }
        D3DM_Initialize(table_.entries);
        CreateContextArgs create;
        create.presentMode = 1;
        table_.call(SLOT_CREATE_CONTEXT, &create);
        context_ = create.context;
        if (create.result != S_OK || !context()) {
            failure_ = "no context";
            return;
        }
        back_ = createSurface(5, 2, 64, 64);
        depth_ = createSurface(2, 24, 64, 64);
        if (!back_ || !depth_) {
            failure_ = "no render target or depth surface";
            return;
        }
        CommandBufferWriter writer;
        writer.setRenderTarget(back_, depth_);
        if (run(writer) != S_OK) {
            failure_ = "the render target was not set";
            return;
        }
        host::trace("dv").setEnabled(false);
        host::trace("os").setEnabled(false);
    }
    ~Driver() {
        host::trace("dv").setEnabled(true);
        host::trace("os").setEnabled(true);
        if (!attached_) return;
        HandleArgs destroy;
        destroy.handle = context_;
        table_.call(SLOT_DESTROY_CONTEXT, &destroy);
        d3dm::driverDllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    }
    const char* failure() const { return failure_; }
    HRESULT run(CommandBufferWriter& writer) {
        return context()->processCommandBuffer(writer.data(), 0, writer.size());
    }
    d3dm::RenderContext* context() const { return d3dm::RenderContext::findLive(context_); }

private:
    Word createSurface(Word type, Word format, Word width, Word height) {
        CreateResourceArgs args;
        args.type = type;
        args.format = format;
        args.width = width;
        args.height = height;
        args.usage = type == 5 ? 1 : 0;
        args.context = context_;
        table_.call(SLOT_CREATE_RESOURCE, &args);
        return args.result == S_OK ? args.handle : 0;
    }
    EntryTable table_;
    bool attached_ = false;
    const char* failure_ = nullptr;
    Word context_ = 0, back_ = 0, depth_ = 0;
};

constexpr int RECORDS = 1000;

__attribute__((noinline)) HRESULT interpretOnce(d3dm::RenderContext& context,
                                                CommandBufferWriter& writer) {
    return context.processCommandBuffer(writer.data(), 0, writer.size());
}

void runBuffer(benchmark::State& state, CommandBufferWriter& writer, int records) {
    Driver driver;
    if (driver.failure()) {
        state.SkipWithError(driver.failure());
        return;
    }
    d3dm::RenderContext* context = driver.context();
    // The buffer must run as written: a refused record would measure its
    // refusal instead.
    if (context->processCommandBuffer(writer.data(), 0, writer.size()) != S_OK) {
        state.SkipWithError("the buffer was refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(interpretOnce(*context, writer));
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["ns_per_record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * records,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One header per record, as a runtime that flushes state as it comes writes them.
void BM_SetRenderStateNoBackendCall(benchmark::State& state) {
    CommandBufferWriter writer;
    for (int i = 0; i < RECORDS; ++i)
        writer.setRenderState(d3dm::RS_FOG_START, static_cast<Word>(i));
    runBuffer(state, writer, RECORDS);
}
BENCHMARK(BM_SetRenderStateNoBackendCall)->Iterations(zel::bench::iterations(2000));

void BM_SetRenderStateOneBackendCall(benchmark::State& state) {
    CommandBufferWriter writer;
    for (int i = 0; i < RECORDS; ++i)
        writer.setRenderState(d3dm::RS_ALPHA_REF, static_cast<Word>(i));
    runBuffer(state, writer, RECORDS);
}
BENCHMARK(BM_SetRenderStateOneBackendCall)->Iterations(zel::bench::iterations(2000));

// Many records under one header.
void BM_SetRenderStateBatched(benchmark::State& state) {
    CommandBufferWriter writer;
    writer.header(d3dm::CMD_SET_RENDER_STATE, RECORDS);
    for (int i = 0; i < RECORDS; ++i) writer.words({d3dm::RS_ALPHA_REF, static_cast<Word>(i)});
    runBuffer(state, writer, RECORDS);
}
BENCHMARK(BM_SetRenderStateBatched)->Iterations(zel::bench::iterations(2000));

// Colour operation of a stage without a texture: no backend call.
void BM_SetTextureStageState(benchmark::State& state) {
    CommandBufferWriter writer;
    for (int i = 0; i < RECORDS; ++i)
        writer.setTextureStageState(static_cast<std::uint16_t>(i & 3), d3dm::TSS_COLOR_OP,
                                    2 + (i & 7));
    runBuffer(state, writer, RECORDS);
}
BENCHMARK(BM_SetTextureStageState)->Iterations(zel::bench::iterations(2000));

// A mixed state buffer: render states with and without backend calls, the
// appliers (blend, depth, stencil, cull), stage states of every kind.
void BM_MixedStateBuffer(benchmark::State& state) {
    static const Word renderStates[][2] = {
        {d3dm::RS_ZENABLE, 1},        {d3dm::RS_ZFUNC, 4},
        {d3dm::RS_CULL_MODE, 2},      {d3dm::RS_ALPHABLEND_ENABLE, 1},
        {d3dm::RS_SRC_BLEND, 5},      {d3dm::RS_DEST_BLEND, 6},
        {d3dm::RS_ALPHA_REF, 128},    {d3dm::RS_FOG_ENABLE, 0},
        {d3dm::RS_LIGHTING, 1},       {d3dm::RS_TEXTURE_FACTOR, 0xFF808080},
        {d3dm::RS_STENCIL_ENABLE, 0}, {d3dm::RS_WRAP0, 0},
    };
    static const Word stageStates[][2] = {
        {d3dm::TSS_COLOR_OP, 4},   {d3dm::TSS_COLOR_ARG1, 2}, {d3dm::TSS_ALPHA_OP, 2},
        {d3dm::TSS_MIN_FILTER, 2}, {d3dm::TSS_ADDRESS_U, 3},  {d3dm::TSS_TEXCOORD_INDEX, 0},
    };
    CommandBufferWriter writer;
    for (int i = 0; i < RECORDS; ++i) {
        if (i % 3 == 2) {
            const auto& s = stageStates[(i / 3) % 6];
            writer.setTextureStageState(static_cast<std::uint16_t>(i & 1),
                                        static_cast<std::uint16_t>(s[0]), s[1]);
        } else {
            const auto& s = renderStates[i % 12];
            writer.setRenderState(s[0], s[1]);
        }
    }
    runBuffer(state, writer, RECORDS);
}
BENCHMARK(BM_MixedStateBuffer)->Iterations(zel::bench::iterations(2000));

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
