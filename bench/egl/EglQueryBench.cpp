// eglQuerySurface on a live surface, through the module's exports: the
// stub, the dispatch table, the thread record, the display lookup and the
// surface lookup-lock protocol, and the answer.

#include <benchmark/benchmark.h>

#include "bench/BenchIterations.h"
#include "contracts/egl/EglApi.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/trace.h"

namespace {

using QuerySurfaceFn = EGLBoolean (*)(EGLDisplay, EGLSurface, EGLint, EGLint*);

struct Library {
    HMODULE module = nullptr;
    EGLDisplay display = 0;
    EGLSurface pbuffer = 0;
    EGLSurface window = 0;
    QuerySurfaceFn querySurface = nullptr;
    // Why the set-up failed, or null: the benchmarks then stop with it
    // instead of measuring failing calls.
    const char* failure = nullptr;

    Library() {
        for (const char* name : {"os", "pxl", "gdi", "sync", "loader", "vmem"})
            host::trace(name).setEnabled(false);
        host::failAlways("module:libvegltools");  // as on a phone without the tools
        module = LoadLibraryW(u"libEGL_org.dll");
        if (!module) {
            failure = "libEGL_org.dll cannot be loaded";
            return;
        }
        auto get = [this](const char16_t* name) { return GetProcAddressW(module, name); };
        auto getDisplay =
            reinterpret_cast<EGLDisplay (*)(EGLNativeDisplayType)>(get(u"eglGetDisplay"));
        auto initialize =
            reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*)>(get(u"eglInitialize"));
        auto createPbuffer = reinterpret_cast<EGLSurface (*)(EGLDisplay, EGLConfig, const EGLint*)>(
            get(u"eglCreatePbufferSurface"));
        auto createWindow =
            reinterpret_cast<EGLSurface (*)(EGLDisplay, EGLConfig, HWND, const EGLint*)>(
                get(u"eglCreateWindowSurface"));
        querySurface = reinterpret_cast<QuerySurfaceFn>(get(u"eglQuerySurface"));
        if (!getDisplay || !initialize || !createPbuffer || !createWindow || !querySurface) {
            failure = "an EGL entry point is missing";
            return;
        }
        display = getDisplay(0);
        if (!display || !initialize(display, nullptr, nullptr)) {
            failure = "the display was not initialised";
            return;
        }
        const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
        // A few surfaces, so that the lookup walks a list.
        for (int i = 0; i < 3; ++i) createPbuffer(display, 12, size);
        pbuffer = createPbuffer(display, 12, size);
        window = createWindow(display, 12, host::createTestWindow(0, 0, 64, 64), nullptr);
        if (!pbuffer || !window) failure = "a surface was not created";
    }
};

Library& library() {
    static Library* instance = new Library;
    return *instance;
}

void BM_QuerySurfaceWidth(benchmark::State& state) {
    Library& lib = library();
    if (lib.failure) {
        state.SkipWithError(lib.failure);
        return;
    }
    EGLint value = 0;
    for (auto _ : state) {
        lib.querySurface(lib.display, lib.pbuffer, EGL_WIDTH, &value);
        benchmark::DoNotOptimize(value);
    }
    if (value != 64) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_QuerySurfaceWidth)->Iterations(zel::bench::iterations(20000));

void BM_QuerySurfaceAspectRatio(benchmark::State& state) {
    Library& lib = library();
    if (lib.failure) {
        state.SkipWithError(lib.failure);
        return;
    }
    EGLint value = 0;
    for (auto _ : state) {
        lib.querySurface(lib.display, lib.window, EGL_PIXEL_ASPECT_RATIO, &value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_QuerySurfaceAspectRatio)->Iterations(zel::bench::iterations(20000));

}  // namespace

// The library is set up before any benchmark runs, so that a per-call count
// (callgrind --toggle-collect on one benchmark) holds the calls alone.
int main(int argc, char** argv) {
    library();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
