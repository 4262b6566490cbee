// Costs of the fixed-function path of a draw with warm caches.
//
// WarmDraw: the state view is filled, both keys are built, both programs
// are found in their caches and bound, their constants computed and
// uploaded, the linker data, masks and executable handed over, and the
// draw issued into the backend (its call trace off). WarmDrawChangedState
// alternates between two states whose programs are both cached.
// KeyBuild: one vertex and one pixel key build. The entry points
// warmDrawOnce and buildKeysOnce are kept out of line so that a callgrind
// run can count their instructions with --toggle-collect.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "compiler_stub.h"
#include "driver/CompilerHost.h"
#include "driver/RenderContext.h"
#include "driver/programs/FixedFunctionPipeline.h"
#include "platform/dodadozivod.h"
#include "platform/rerovavizi.h"
#include "platform/trace.h"

namespace d3dm {
namespace {

struct DrawSetup {
    PxlDevice* device = nullptr;
    DvContext* context = nullptr;
    DvProgram* gpuProgram = nullptr;
    ShaderCompilerHost host;
    RenderContext state; // the state source (not initialised: no backend)
    std::uint32_t renderStates[RENDER_STATE_COUNT];
    FixedFunctionPipeline pipeline;

    DrawSetup() {
        host::trace("dv").setEnabled(false);
        host::trace("os").setEnabled(false);
        pxl_library_open(0);
        device = pxl_device_open(1, 0);
        context = dv_context_create(device, nullptr, nullptr);
        gpuProgram = dv_gpuprogram_alloc(context);
        host.init();
        for (std::uint32_t id = 0; id < RENDER_STATE_COUNT; ++id)
            renderStates[id] = state.renderState(id);
        renderStates[RS_FOG_ENABLE] = 0;
        renderStates[RS_LIGHTING] = 0;
        renderStates[RS_SPECULAR_ENABLE] = 0;
        if (pipeline.init(context, gpuProgram, host.instance()) != S_OK)
            std::fprintf(stderr, "pipeline init failed\n");
    }
    ~DrawSetup() {
        dv_gpuprogram_free(context, gpuProgram);
        dv_context_destroy(context);
        pxl_device_close(device);
        pxl_library_close();
    }
};

DrawSetup& setup() {
    static DrawSetup* s = new DrawSetup; // lives to the end of the process
    return *s;
}

__attribute__((noinline)) void warmDrawOnce(DrawSetup& s) {
    s.pipeline.prepareDraw(s.state, s.renderStates, 0, 0, nullptr);
    dv_primitive_drawarrays(s.context, 4, 0, 3);
}

__attribute__((noinline)) void buildKeysOnce(const fft::FixedFunctionState& view, fft::VertexFftKey& vk,
                                             fft::VertexFogParams& vf, fft::PixelFftKey& pk,
                                             fft::PixelFogParams& pf) {
    fft::buildPixelKey(view, pk, pf);
    fft::buildVertexKey(view, vk, vf);
}

void WarmDraw(benchmark::State& bench) {
    DrawSetup& s = setup();
    warmDrawOnce(s); // compiles the programs of the state
    for (auto _ : bench)
        warmDrawOnce(s);
}
BENCHMARK(WarmDraw)->Iterations(100000);

void WarmDrawChangedState(benchmark::State& bench) {
    DrawSetup& s = setup();
    // Fog on and off: both keys change, both programs are cached.
    warmDrawOnce(s);
    s.renderStates[RS_FOG_ENABLE] = 1;
    warmDrawOnce(s);
    std::uint32_t n = 0;
    for (auto _ : bench) {
        s.renderStates[RS_FOG_ENABLE] = ++n & 1;
        warmDrawOnce(s);
    }
    s.renderStates[RS_FOG_ENABLE] = 0;
}
BENCHMARK(WarmDrawChangedState)->Iterations(100000);

void KeyBuild(benchmark::State& bench) {
    DrawSetup& s = setup();
    fft::FixedFunctionState view;
    fillFixedFunctionState(s.state, s.renderStates, 0, 0, nullptr, view);
    fft::VertexFftKey vk{};
    fft::VertexFogParams vf{};
    fft::PixelFftKey pk{};
    fft::PixelFogParams pf{};
    for (auto _ : bench) {
        buildKeysOnce(view, vk, vf, pk, pf);
        benchmark::DoNotOptimize(vk);
        benchmark::DoNotOptimize(pk);
    }
}
BENCHMARK(KeyBuild)->Iterations(1000000);

} // namespace
} // namespace d3dm

BENCHMARK_MAIN();
