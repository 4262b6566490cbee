// The frame loop's two hot calls, as an application makes them through the
// proxy "libEGL.dll": eglSwapBuffers of the window surface with
// presentation switched off by the panel (so the cost is the proxy's flush,
// pacing and slow-mode check, the stub, the dispatch table and the vendor
// library's swap path with its window-size check), and eglMakeCurrent
// alternating one context between two surfaces (two pbuffers, and two
// windows of the same size). The clock is the manual one, advanced past the
// pacing interval before each swap, so the proxy never sleeps. Every trace
// is switched off, so the stand-ins cost only their own work.
//
// The measured calls go through the out-of-line entries swapOnce and
// makeCurrentOnce, which only the timed loops call: a callgrind count
// collected inside them (bench/egl/count_instructions.sh) holds none of the
// set-up's calls, and each benchmark runs a fixed number of iterations
// (bench/BenchIterations.h), so the figure does not depend on the run.

#include <benchmark/benchmark.h>

#include "bench/BenchIterations.h"
#include "contracts/egl/EglApi.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/shell.h"
#include "contracts/platform/trace.h"

namespace {

struct Application {
    HMODULE proxy = nullptr;
    EGLDisplay display = 0;
    EGLSurface window = 0, secondWindow = 0, pbuffer = 0, secondPbuffer = 0;
    EGLContext context = 0;
    HWND windowHandle = nullptr, secondWindowHandle = nullptr;
    EGLBoolean (*swapBuffers)(EGLDisplay, EGLSurface) = nullptr;
    EGLBoolean (*makeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext) = nullptr;
    // Why the set-up failed, or null: the benchmarks then stop with it
    // instead of measuring failing calls.
    const char* failure = nullptr;

    Application() {
        for (const char* name : {"os", "pxl", "gdi", "sync", "loader", "vmem", "clientapi", "frame",
                                 "ddi", "timer", "registry", "tools"})
            host::trace(name).setEnabled(false);
        host::failAlways("module:libvegltools");
        host::useManualClock(1000);
        host::panelSettings().words[0] |= PANEL0_NO_PRESENT;
        windowHandle = host::createTestWindow(0, 0, 64, 64);
        secondWindowHandle = host::createTestWindow(64, 0, 64, 64);
        proxy = LoadLibraryW(u"libEGL.dll");
        if (!proxy) {
            failure = "libEGL.dll cannot be loaded";
            return;
        }
        auto get = [this](const char16_t* name) { return GetProcAddressW(proxy, name); };
        auto getDisplay =
            reinterpret_cast<EGLDisplay (*)(EGLNativeDisplayType)>(get(u"eglGetDisplay"));
        auto initialize =
            reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*)>(get(u"eglInitialize"));
        auto createWindow =
            reinterpret_cast<EGLSurface (*)(EGLDisplay, EGLConfig, HWND, const EGLint*)>(
                get(u"eglCreateWindowSurface"));
        auto createPbuffer = reinterpret_cast<EGLSurface (*)(EGLDisplay, EGLConfig, const EGLint*)>(
            get(u"eglCreatePbufferSurface"));
        auto createContext =
            reinterpret_cast<EGLContext (*)(EGLDisplay, EGLConfig, EGLContext, const EGLint*)>(
                get(u"eglCreateContext"));
        swapBuffers = reinterpret_cast<decltype(swapBuffers)>(get(u"eglSwapBuffers"));
        makeCurrent = reinterpret_cast<decltype(makeCurrent)>(get(u"eglMakeCurrent"));
        if (!getDisplay || !initialize || !createWindow || !createPbuffer || !createContext ||
            !swapBuffers || !makeCurrent) {
            failure = "an EGL entry point is missing";
            return;
        }
        display = getDisplay(0);
        if (!display || !initialize(display, nullptr, nullptr)) {
            failure = "the display was not initialised";
            return;
        }
        const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
        pbuffer = createPbuffer(display, 12, size);
        secondPbuffer = createPbuffer(display, 12, size);
        secondWindow = createWindow(display, 12, secondWindowHandle, nullptr);
        // Created last: the proxy paces the most recent window surface.
        window = createWindow(display, 12, windowHandle, nullptr);
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = createContext(display, 12, 0, version);
        if (!pbuffer || !secondPbuffer || !secondWindow || !window || !context) {
            failure = "a surface or the context was not created";
            return;
        }
        // Each surface once, so that every buffer exists before timing.
        for (EGLSurface surface : {pbuffer, secondPbuffer, secondWindow, window})
            if (!makeCurrent(display, surface, surface, context)) {
                failure = "a surface cannot be made current";
                return;
            }
    }
};

Application& application() {
    static Application app;
    return app;
}

__attribute__((noinline)) EGLBoolean swapOnce(const Application& app) {
    return app.swapBuffers(app.display, app.window);
}

__attribute__((noinline)) EGLBoolean makeCurrentOnce(const Application& app, EGLSurface surface) {
    return app.makeCurrent(app.display, surface, surface, app.context);
}

// The application, or null after the benchmark was stopped with the
// reason its set-up failed.
Application* applicationOrSkip(benchmark::State& state) {
    Application& app = application();
    if (app.failure) {
        state.SkipWithError(app.failure);
        return nullptr;
    }
    return &app;
}

void BM_ProxySwapBuffersPresentationOff(benchmark::State& state) {
    Application* found = applicationOrSkip(state);
    if (!found) return;
    Application& app = *found;
    if (!app.makeCurrent(app.display, app.window, app.window, app.context)) {
        state.SkipWithError("the window surface cannot be made current");
        return;
    }
    // The first swap of the surface does what only a first swap does (the
    // proxy starts pacing it); it is not counted.
    host::advanceClock(20);
    if (!app.swapBuffers(app.display, app.window)) {
        state.SkipWithError("the window surface cannot be swapped");
        return;
    }
    for (auto _ : state) {
        host::advanceClock(20);
        benchmark::DoNotOptimize(swapOnce(app));
    }
}
BENCHMARK(BM_ProxySwapBuffersPresentationOff)->Iterations(zel::bench::iterations(20000));

void BM_MakeCurrentBetweenTwoPbuffers(benchmark::State& state) {
    Application* found = applicationOrSkip(state);
    if (!found) return;
    Application& app = *found;
    bool first = true;
    for (auto _ : state) {
        EGLSurface surface = first ? app.pbuffer : app.secondPbuffer;
        first = !first;
        benchmark::DoNotOptimize(makeCurrentOnce(app, surface));
    }
}
BENCHMARK(BM_MakeCurrentBetweenTwoPbuffers)->Iterations(zel::bench::iterations(20000));

void BM_MakeCurrentBetweenTwoWindows(benchmark::State& state) {
    Application* found = applicationOrSkip(state);
    if (!found) return;
    Application& app = *found;
    bool first = true;
    for (auto _ : state) {
        EGLSurface surface = first ? app.window : app.secondWindow;
        first = !first;
        benchmark::DoNotOptimize(makeCurrentOnce(app, surface));
    }
}
BENCHMARK(BM_MakeCurrentBetweenTwoWindows)->Iterations(zel::bench::iterations(20000));

}  // namespace

BENCHMARK_MAIN();
