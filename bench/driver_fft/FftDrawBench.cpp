// Costs of the fixed-function path of a draw with warm caches.
//
// WarmDraw: the pipeline alone on an unchanged state: the state view is
// refreshed, the bound programs are kept (no command moved the state
// serial, so their keys are not built again), bound again with their
// constants uploaded, the linker data, masks and executable handed over,
// and the draw issued into the backend (its call trace off).
// ContextDraw: the whole draw command of a context made through the
// driver's entry points (record check, combined matrix, stage facts, the
// program steps and the backend draw), as a command buffer's
// CMD_DRAW_PRIMITIVE record runs it. WarmDrawChangedState: the same draw
// after a command that turns fog on or off, alternating between two states
// whose programs are both cached (the command itself is not counted).
// KeyBuild: one full vertex and one full pixel key build. The ...LitFoggedTextured
// cases repeat the changed-state draw and the key build at a heavier state
// (the key build after one draw there, whose pre-draw step derived the
// stage facts the builders read):
// one directional light with specular, vertex fog, a vertex buffer with
// normals, colours and a texture set, and a texture modulating the diffuse
// colour in stage 0, seen by a camera through a perspective projection; the
// draw alternates the specular switch. WarmDrawChangedStage... and
// WarmDrawChangedWorld... draw at that state after a command that changes
// only stage 0's colour operation, or only the world matrix (between two
// matrices, whose inverses the constants keep); WarmDrawMovedWorld... and
// WarmDrawTurnedWorld... after a change to a world matrix never seen before
// (the inverse computed), one that only moved the object and one that
// turned it. The
// key builds are full builds of both keys from the whole state, the
// reference a draw's incremental update is checked against (a draw
// rebuilds only the sections whose state changed, which the draw cases
// count). The entry
// points warmDrawOnce, contextDrawOnce, stateCommandOnce and buildKeysOnce
// are kept out of line so that a callgrind run can count their
// instructions with --toggle-collect (bench/driver_fft/count_instructions.sh);
// only the timed loops call them, and every case runs a fixed number of
// iterations (bench/BenchIterations.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include "bench/BenchIterations.h"
#include "compiler_stub.h"
#include "d3dm_runtime.h"
#include "driver/CompilerHost.h"
#include "driver/DriverEntry.h"
#include "driver/RenderContext.h"
#include "driver/programs/DrawSupport.h"
#include "driver/programs/FixedFunctionPipeline.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"

namespace d3dm {
namespace {

// failure names the step of a set-up that did not work (null when all did).
struct DrawSetup {
    const char* failure = nullptr;
    PxlDevice* device = nullptr;
    DvContext* context = nullptr;
    DvProgram* gpuProgram = nullptr;
    ShaderCompilerHost host;
    RenderContext state;  // the state source (not initialised: no backend)
    std::uint32_t renderStates[RENDER_STATE_COUNT];
    FixedFunctionPipeline pipeline;

    DrawSetup() {
        host::trace("dv").setEnabled(false);
        host::trace("os").setEnabled(false);
        // Device 2: the driver of ContextDraw opens device 1.
        host::setPxlDeviceCount(2);
        pxl_library_open(0);
        device = pxl_device_open(2, 0);
        context = dv_context_create(device, nullptr, nullptr);
        gpuProgram = dv_gpuprogram_alloc(context);
        for (std::uint32_t id = 0; id < RENDER_STATE_COUNT; ++id)
            renderStates[id] = state.renderState(id);
        renderStates[RS_FOG_ENABLE] = 0;
        renderStates[RS_LIGHTING] = 0;
        renderStates[RS_SPECULAR_ENABLE] = 0;
        if (!context || !gpuProgram)
            failure = "no backend context or program";
        else if (host.init() != S_OK)
            failure = "no compiler instance";
        else if (pipeline.init(context, gpuProgram, host.instance()) != S_OK)
            failure = "pipeline init failed";
    }
    ~DrawSetup() {
        dv_gpuprogram_free(context, gpuProgram);
        dv_context_destroy(context);
        pxl_device_close(device);
        pxl_library_close();
    }
};

DrawSetup& setup() {
    static DrawSetup* s = new DrawSetup;  // lives to the end of the process
    return *s;
}

HRESULT warmDraw(DrawSetup& s) {
    const HRESULT hr = s.pipeline.prepareDraw(s.state, s.renderStates, 0, 0, 0, nullptr);
    dv_primitive_drawarrays(s.context, 4, 0, 3);
    return hr;
}

__attribute__((noinline)) HRESULT warmDrawOnce(DrawSetup& s) { return warmDraw(s); }

__attribute__((noinline)) void buildKeysOnce(const fft::FixedFunctionState& view,
                                             fft::VertexFftKey& vk, fft::VertexFogParams& vf,
                                             fft::PixelFftKey& pk, fft::PixelFogParams& pf) {
    fft::buildPixelKey(view, pk, pf);
    fft::buildVertexKey(view, vk, vf);
}

void WarmDraw(benchmark::State& bench) {
    DrawSetup& s = setup();
    if (s.failure) {
        bench.SkipWithError(s.failure);
        return;
    }
    // The first draw compiles the programs of the state; it does not go
    // through the counted entry. A state whose programs cannot be bound
    // would measure the failure path.
    if (warmDraw(s) != S_OK) {
        bench.SkipWithError("the programs of the state were not bound");
        return;
    }
    for (auto _ : bench) benchmark::DoNotOptimize(warmDrawOnce(s));
}
BENCHMARK(WarmDraw)->Iterations(zel::bench::iterations(100000));

// The driver attached with one context drawing from a bound vertex buffer
// inside a scene.
struct ContextSetup {
    const char* failure = nullptr;
    d3dm_runtime::EntryTable table;
    d3dm_runtime::Word context = 0, vertexBuffer = 0;
    RenderContext* renderContext = nullptr;

    ContextSetup() {
        using namespace d3dm_runtime;
        if (!driverDllMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) {
            failure = "the driver did not attach";
            return;
        }
        D3DM_Initialize(table.entries);
        CreateContextArgs create;
        create.presentMode = 1;
        table.call(SLOT_CREATE_CONTEXT, &create);
        context = create.context;
        renderContext = RenderContext::findLive(context);
        if (create.result != S_OK || !renderContext) {
            failure = "no context";
            renderContext = nullptr;
            return;
        }
        CreateResourceArgs vb;
        vb.type = 6;
        vb.fvf = 0x40;
        vb.size = 16 * 3;
        vb.context = context;
        table.call(SLOT_CREATE_RESOURCE, &vb);
        vertexBuffer = vb.result == S_OK ? vb.handle : 0;
        if (!vertexBuffer) {
            failure = "no vertex buffer";
            return;
        }
        CommandBufferWriter w;
        w.setRenderState(RS_FOG_ENABLE, 0);
        w.setRenderState(RS_LIGHTING, 0);
        w.setRenderState(RS_SPECULAR_ENABLE, 0);
        w.beginScene();
        w.setStreamSource(0, vertexBuffer);
        if (renderContext->processCommandBuffer(w.data(), 0, w.size()) != 0) {
            failure = "the context's state was refused";
            return;
        }
        host::trace("dv").setEnabled(false);
        host::trace("os").setEnabled(false);
    }
};

ContextSetup& contextSetup() {
    static ContextSetup* s = new ContextSetup;  // lives to the end of the process
    return *s;
}

__attribute__((noinline)) void contextDrawOnce(RenderContext& context,
                                               const DrawPrimitiveRecord& record) {
    context.drawPrimitive(record);
}

void ContextDraw(benchmark::State& bench) {
    ContextSetup& s = contextSetup();
    if (s.failure) {
        bench.SkipWithError(s.failure);
        return;
    }
    const DrawPrimitiveRecord record{4, 0, 1};
    s.renderContext->drawPrimitive(record);  // compiles the programs of the state
    if (s.renderContext->stickyError() != 0) {
        bench.SkipWithError("the draw was refused");
        return;
    }
    for (auto _ : bench) contextDrawOnce(*s.renderContext, record);
    if (s.renderContext->stickyError() != 0) bench.SkipWithError("a draw was refused");
}
BENCHMARK(ContextDraw)->Iterations(zel::bench::iterations(100000));

__attribute__((noinline)) void stateCommandOnce(RenderContext& context,
                                                d3dm_runtime::CommandBufferWriter& w) {
    context.processCommandBuffer(w.data(), 0, w.size());
}

// Draws alternately after each of the two state commands: the first two
// draws (neither timed nor counted) compile both states' programs, every
// timed draw finds them cached. The state commands go through an entry of
// their own, so that a count can show what they cost apart from the draw.
// The context is left at the first state.
void drawAlternating(benchmark::State& bench, ContextSetup& s,
                     d3dm_runtime::CommandBufferWriter (&states)[2]) {
    const DrawPrimitiveRecord record{4, 0, 1};
    for (auto& w : states) {
        s.renderContext->processCommandBuffer(w.data(), 0, w.size());
        s.renderContext->drawPrimitive(record);
        if (s.renderContext->stickyError() != 0) {
            bench.SkipWithError("the draw was refused");
            return;
        }
    }
    std::uint32_t n = 0;
    for (auto _ : bench) {
        auto& w = states[++n & 1];
        stateCommandOnce(*s.renderContext, w);
        contextDrawOnce(*s.renderContext, record);
    }
    s.renderContext->processCommandBuffer(states[0].data(), 0, states[0].size());
    if (s.renderContext->stickyError() != 0) bench.SkipWithError("a draw was refused");
}

void WarmDrawChangedState(benchmark::State& bench) {
    ContextSetup& s = contextSetup();
    if (s.failure) {
        bench.SkipWithError(s.failure);
        return;
    }
    // Fog on and off, through the command buffer as the runtime sends it:
    // both keys change, both programs are cached after the first two draws.
    d3dm_runtime::CommandBufferWriter fog[2];
    fog[0].setRenderState(RS_FOG_ENABLE, 0);
    fog[1].setRenderState(RS_FOG_ENABLE, 1);
    drawAlternating(bench, s, fog);
}
BENCHMARK(WarmDrawChangedState)->Iterations(zel::bench::iterations(100000));

// The camera one unit back, a perspective projection (near 1, far 100) and
// two world matrices (a turn about y and a move), row-major.
constexpr float VIEW[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1};
constexpr float PROJECTION[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 100.0f / 99, 1, 0, 0, -100.0f / 99,
                                  0};
constexpr float WORLDS[2][16] = {
    {0.8f, 0, -0.6f, 0, 0, 1, 0, 0, 0.6f, 0, 0.8f, 0, 0, 0, 2, 1},
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, -0.25f, 3, 1},
};

// The context of ContextSetup brought to the lit, fogged, textured state
// (once); failure names the step that did not work.
struct HeavyState {
    const char* failure = nullptr;

    HeavyState() {
        using namespace d3dm_runtime;
        ContextSetup& s = contextSetup();
        if (s.failure) {
            failure = s.failure;
            return;
        }
        CreateResourceArgs vb;
        vb.type = 6;
        vb.fvf = 0x148;  // position, normal, diffuse colour, one texture set
        vb.size = 36 * 3;
        vb.context = s.context;
        s.table.call(SLOT_CREATE_RESOURCE, &vb);
        CreateResourceArgs texture;
        texture.type = 3, texture.format = 2, texture.width = 16, texture.height = 16;
        texture.level = 0, texture.levelCount = 1;
        texture.context = s.context;
        s.table.call(SLOT_CREATE_RESOURCE, &texture);
        if (vb.result != S_OK || texture.result != S_OK) {
            failure = "no vertex buffer or texture";
            return;
        }
        Word light[LIGHT_DATA_WORDS] = {};
        light[0] = 3;                                                       // directional
        for (int i = 1; i <= 8; ++i) light[i] = std::bit_cast<Word>(1.0f);  // diffuse, specular
        light[18] = std::bit_cast<Word>(-1.0f);                             // direction z
        CommandBufferWriter w;
        w.setStreamSource(0, vb.handle);
        w.lightSet(0, light, VALUE_FORMAT_FLOAT);
        w.lightEnable(0, true);
        // A context's first lighting switch-on is taken as off.
        w.setRenderState(RS_LIGHTING, 1);
        w.setRenderState(RS_LIGHTING, 1);
        // Vertex fog needs the table mode off (a context starts with it on).
        w.setRenderState(RS_FOG_ENABLE, 1);
        w.setRenderState(RS_FOG_TABLE_MODE, 0);
        w.setRenderState(RS_FOG_VERTEX_MODE, 3);
        w.setTextureStageState(0, 0, texture.handle);
        w.setTextureStageState(0, 1, 4);  // modulate
        w.setTextureStageState(0, 2, 2);  // texture
        w.setTextureStageState(0, 3, 0);  // diffuse
        // A camera and a perspective projection, so that a change of the
        // world matrix keeps the general position variant.
        w.setTransformFloat(1, VIEW);
        w.setTransformFloat(2, PROJECTION);
        w.setTransformFloat(0, WORLDS[0]);
        if (s.renderContext->processCommandBuffer(w.data(), 0, w.size()) != 0) {
            failure = "the heavy state was refused";
            return;
        }
        // The state is what the cases say: its vertex key has vertex fog.
        std::uint32_t renderStates[RENDER_STATE_COUNT];
        for (std::uint32_t id = 0; id < RENDER_STATE_COUNT; ++id)
            renderStates[id] = s.renderContext->renderState(id);
        fft::FixedFunctionState view;
        fillFixedFunctionState(*s.renderContext, renderStates, 0, 0, nullptr, view);
        fft::VertexFftKey key{};
        fft::VertexFogParams fog{};
        fft::buildVertexKey(view, key, fog);
        if ((key.lighting >> fft::VL_FOG_MODE_SHIFT) == 0 ||
            (key.lighting & fft::VL_TABLE_FOG) != 0)
            failure = "the heavy state has no vertex fog";
    }
};

HeavyState& heavyState() {
    static HeavyState* h = new HeavyState;  // lives to the end of the process
    return *h;
}

void WarmDrawChangedStateLitFoggedTextured(benchmark::State& bench) {
    if (const char* failure = heavyState().failure) {
        bench.SkipWithError(failure);
        return;
    }
    d3dm_runtime::CommandBufferWriter specular[2];
    specular[0].setRenderState(RS_SPECULAR_ENABLE, 0);
    specular[1].setRenderState(RS_SPECULAR_ENABLE, 1);
    drawAlternating(bench, contextSetup(), specular);
}
BENCHMARK(WarmDrawChangedStateLitFoggedTextured)->Iterations(zel::bench::iterations(100000));

// At the heavy state: a change of stage 0's colour operation alone
// (modulate, modulate 2x), and a change of the world matrix alone.
void WarmDrawChangedStageLitFoggedTextured(benchmark::State& bench) {
    if (const char* failure = heavyState().failure) {
        bench.SkipWithError(failure);
        return;
    }
    d3dm_runtime::CommandBufferWriter stage[2];
    stage[0].setTextureStageState(0, 1, 4);
    stage[1].setTextureStageState(0, 1, 5);
    drawAlternating(bench, contextSetup(), stage);
}
BENCHMARK(WarmDrawChangedStageLitFoggedTextured)->Iterations(zel::bench::iterations(100000));

void WarmDrawChangedWorldLitFoggedTextured(benchmark::State& bench) {
    if (const char* failure = heavyState().failure) {
        bench.SkipWithError(failure);
        return;
    }
    d3dm_runtime::CommandBufferWriter world[2];
    world[0].setTransformFloat(0, WORLDS[0]);
    world[1].setTransformFloat(0, WORLDS[1]);
    drawAlternating(bench, contextSetup(), world);
}
BENCHMARK(WarmDrawChangedWorldLitFoggedTextured)->Iterations(zel::bench::iterations(100000));

// At the heavy state: a world matrix not among the kept ones at every draw,
// where the alternating case above finds both inverses kept. The element
// that changes steps through 4,096 values of one binade, so every draw
// inverts its world x view with the same normalising shifts and the cost per
// draw does not change with the run's length. A move changes the
// translation (element 12), so the draw may finish a kept inverse of the
// same turn; a turn changes the upper rows (element 0), so every draw takes
// the whole inverse. The context is left at the first world.
void drawNewWorlds(benchmark::State& bench, uint32_t element) {
    if (const char* failure = heavyState().failure) {
        bench.SkipWithError(failure);
        return;
    }
    ContextSetup& s = contextSetup();
    const DrawPrimitiveRecord record{4, 0, 1};
    float world[16];
    std::copy(WORLDS[0], WORLDS[0] + 16, world);
    // The first draw (not counted) compiles the programs of the state.
    s.renderContext->drawPrimitive(record);
    if (s.renderContext->stickyError() != 0) {
        bench.SkipWithError("the draw was refused");
        return;
    }
    std::uint32_t n = 0;
    for (auto _ : bench) {
        world[element] = 1.0f + static_cast<float>(++n % 4096u) * (1.0f / 4096.0f);
        d3dm_runtime::CommandBufferWriter w;
        w.setTransformFloat(0, world);
        stateCommandOnce(*s.renderContext, w);
        contextDrawOnce(*s.renderContext, record);
    }
    d3dm_runtime::CommandBufferWriter w;
    w.setTransformFloat(0, WORLDS[0]);
    s.renderContext->processCommandBuffer(w.data(), 0, w.size());
    if (s.renderContext->stickyError() != 0) bench.SkipWithError("a draw was refused");
}
void WarmDrawMovedWorldLitFoggedTextured(benchmark::State& bench) { drawNewWorlds(bench, 12); }
BENCHMARK(WarmDrawMovedWorldLitFoggedTextured)->Iterations(zel::bench::iterations(100000));
void WarmDrawTurnedWorldLitFoggedTextured(benchmark::State& bench) { drawNewWorlds(bench, 0); }
BENCHMARK(WarmDrawTurnedWorldLitFoggedTextured)->Iterations(zel::bench::iterations(100000));

void KeyBuildLitFoggedTextured(benchmark::State& bench) {
    if (const char* failure = heavyState().failure) {
        bench.SkipWithError(failure);
        return;
    }
    RenderContext& context = *contextSetup().renderContext;
    // The keys are built from the state as a draw's pre-draw step leaves
    // it: the stage facts and the stage words the builders copy are derived
    // there, and a case run on its own has drawn nothing before.
    context.drawPrimitive(DrawPrimitiveRecord{4, 0, 1});
    if (context.stickyError() != 0) {
        bench.SkipWithError("the draw was refused");
        return;
    }
    std::uint32_t renderStates[RENDER_STATE_COUNT];
    for (std::uint32_t id = 0; id < RENDER_STATE_COUNT; ++id)
        renderStates[id] = context.renderState(id);
    fft::FixedFunctionState view;
    fillFixedFunctionState(context, renderStates, 0, 0, nullptr, view);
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
BENCHMARK(KeyBuildLitFoggedTextured)->Iterations(zel::bench::iterations(1000000));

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
BENCHMARK(KeyBuild)->Iterations(zel::bench::iterations(1000000));

}  // namespace
}  // namespace d3dm

BENCHMARK_MAIN();
