// The lookup-lock protocol on its own: a display lookup (display-list lock,
// a user on the display) and a surface lookup (surface-list lock, a user on
// the surface's lock, the surface's lock entered), then both ended.

#include <benchmark/benchmark.h>

#include "bench/BenchIterations.h"

#include "egl/EglEntries.h"
#include "contracts/platform/trace.h"

namespace {

struct Fixture {
    egl::EglGlobalState* state = nullptr;
    egl::EglThreadState* thread = nullptr;
    EGLDisplay display = 0;
    EGLSurface surface = 0;
    // Why the set-up failed, or null: the benchmarks then stop with it
    // instead of measuring failed lookups.
    const char* failure = nullptr;

    Fixture() {
        for (const char* name : {"os", "pxl", "gdi", "sync", "loader"})
            host::trace(name).setEnabled(false);
        display = egl::veglDrvAPI_eglGetDisplay(0);
        if (!display || !egl::veglDrvAPI_eglInitialize(display, nullptr, nullptr)) {
            failure = "the display was not initialised";
            return;
        }
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        for (int i = 0; i < 3; ++i) egl::veglDrvAPI_eglCreatePbufferSurface(display, 12, size);
        surface = egl::veglDrvAPI_eglCreatePbufferSurface(display, 12, size);
        state = egl::eglStateGet();
        thread = state ? egl::threadStateGet(state) : nullptr;
        if (!surface || !thread) {
            failure = "the surface or the thread record was not made";
            return;
        }
        egl::DisplayRef found = egl::displayLookup(state, thread, display);
        egl::SurfaceRef lookedUp(egl::surfaceLookup(found.get(), surface));
        if (!lookedUp) failure = "the surface is not found";
    }
};

Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

void BM_DisplayAndSurfaceLookup(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.failure) {
        state.SkipWithError(f.failure);
        return;
    }
    for (auto _ : state) {
        egl::DisplayRef display = egl::displayLookup(f.state, f.thread, f.display);
        egl::SurfaceRef surface(egl::surfaceLookup(display.get(), f.surface));
        benchmark::DoNotOptimize(surface.get());
    }
}
BENCHMARK(BM_DisplayAndSurfaceLookup)->Iterations(zel::bench::iterations(20000));

void BM_ThreadRecord(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.failure) {
        state.SkipWithError(f.failure);
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(egl::threadStateGet(f.state));
}
BENCHMARK(BM_ThreadRecord)->Iterations(zel::bench::iterations(20000));

}  // namespace

// The library is set up before any benchmark runs, so that a per-call count
// (callgrind --toggle-collect on one benchmark) holds the calls alone.
int main(int argc, char** argv) {
    fixture();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
