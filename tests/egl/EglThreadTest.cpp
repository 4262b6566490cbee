// Object lifetimes under threads: several threads create, look up, query
// and destroy surfaces on one display while another thread terminates and
// re-initialises it. Every call must answer validly or with one of its
// specified errors; nothing may crash or leak (run under AddressSanitizer).

#include <atomic>
#include <set>
#include <thread>

#include "EglTestSupport.h"

namespace egltest {
namespace {

using EglThreadTest = EglModuleTest;

struct Outcome {
    std::atomic<int> unexpected{0};
    std::atomic<int> created{0};
    std::atomic<int> queried{0};
    std::atomic<int> destroyed{0};
};

// Errors a surface call may meet while the display is terminated under it:
// the display gone (freed when nobody used it), not initialised, or the
// surface destroyed by the termination.
bool acceptable(EGLint error, std::initializer_list<EGLint> allowed) {
    for (EGLint e : allowed)
        if (e == error) return true;
    return false;
}

TEST_F(EglThreadTest, SurfacesSurviveConcurrentTermination) {
    EGLDisplay display = initialisedDisplay();
    HWND window = host::createTestWindow(0, 0, 64, 64);
    Outcome outcome;
    std::atomic<bool> stop{false};
    constexpr int WORKERS = 4;
    constexpr int ROUNDS = 3000;

    auto worker = [&](int seed) {
        const EGLint size[] = {EGL_WIDTH, 16 + seed, EGL_HEIGHT, 8, EGL_NONE};
        std::vector<EGLSurface> mine;
        unsigned lcg = static_cast<unsigned>(seed) * 2654435761u + 1;
        for (int round = 0; round < ROUNDS && !stop.load(); ++round) {
            lcg = lcg * 1664525u + 1013904223u;
            switch (lcg >> 30) {
                case 0:
                case 1: {
                    EGLSurface surface =
                        (lcg & 0x100)
                            ? egl.eglCreateWindowSurface(display, 12, window, nullptr)
                            : egl.eglCreatePbufferSurface(display, 1 + (lcg >> 8) % 36, size);
                    EGLint error = egl.eglGetError();
                    if (surface) {
                        mine.push_back(surface);
                        ++outcome.created;
                    } else if (!acceptable(error, {EGL_NOT_INITIALIZED, EGL_BAD_DISPLAY})) {
                        ++outcome.unexpected;
                    }
                    break;
                }
                case 2: {
                    // Any handle, this thread's or another's, alive or destroyed.
                    EGLSurface handle = 1 + (lcg >> 4) % 64;
                    EGLint value = 0;
                    if (egl.eglQuerySurface(display, handle, EGL_WIDTH, &value))
                        ++outcome.queried;
                    else if (!acceptable(egl.eglGetError(),
                                         {EGL_BAD_SURFACE, EGL_NOT_INITIALIZED, EGL_BAD_DISPLAY}))
                        ++outcome.unexpected;
                    break;
                }
                default: {
                    if (mine.empty()) break;
                    EGLSurface handle = mine.back();
                    mine.pop_back();
                    if (egl.eglDestroySurface(display, handle))
                        ++outcome.destroyed;
                    else if (!acceptable(egl.eglGetError(),
                                         {EGL_BAD_SURFACE, EGL_NOT_INITIALIZED, EGL_BAD_DISPLAY}))
                        ++outcome.unexpected;
                    break;
                }
            }
        }
        for (EGLSurface handle : mine) egl.eglDestroySurface(display, handle);
    };

    std::vector<std::thread> threads;
    std::atomic<int> running{WORKERS};
    for (int i = 0; i < WORKERS; ++i)
        threads.emplace_back([&, i] {
            worker(i);
            --running;
        });
    int terminations = 0;
    std::thread terminator([&] {
        int createdBefore = 0;
        while (running.load() > 0) {
            // Each termination waits for a surface made on the live display
            // since the last one: however the threads are scheduled, the
            // workers get some work done between terminations.
            if (outcome.created.load() == createdBefore) {
                std::this_thread::yield();
                continue;
            }
            createdBefore = outcome.created.load();
            EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
            ++terminations;
            std::this_thread::yield();
            EXPECT_EQ(egl.eglGetDisplay(0), display);
            EXPECT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
        }
    });
    for (std::thread& thread : threads) thread.join();
    terminator.join();
    stop.store(true);

    EXPECT_EQ(outcome.unexpected.load(), 0);
    EXPECT_GT(outcome.created.load(), 0);
    EXPECT_GT(terminations, 0);
    RecordProperty("created", outcome.created.load());
    RecordProperty("queried", outcome.queried.load());
    RecordProperty("destroyed", outcome.destroyed.load());
    RecordProperty("terminations", terminations);
    // Whatever the workers left on a display that was initialised again
    // goes with the last termination.
    egl.eglGetDisplay(0);
    egl.eglInitialize(display, nullptr, nullptr);
    egl.eglTerminate(display);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    host::destroyTestWindow(window);
}

// Threads initialising one display at once initialise it once: one
// termination then releases the state.
TEST_F(EglThreadTest, ConcurrentInitializeCountsOnce) {
    EGLDisplay display = egl.eglGetDisplay(0);
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            ++go;
            while (go.load() < 6) std::this_thread::yield();
            EGLint major = 0, minor = 0;
            EXPECT_EQ(egl.eglInitialize(display, &major, &minor), EGL_TRUE);
            EXPECT_EQ(major * 10 + minor, 13);
        });
    for (std::thread& thread : threads) thread.join();  // each ending thread releases its record
    EXPECT_EQ(host::pxlLibraryOpenCount(), 1);
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
}

// Threads that each use their own display never disturb one another; each
// ending thread gives its record back.
TEST_F(EglThreadTest, ThreadRecordsComeAndGo) {
    constexpr int THREADS = 8;
    unsigned blocks = host::osAllocStats().liveBlocks;
    egl.eglGetDisplay(0);  // this thread takes the preallocated record
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            EGLDisplay display = egl.eglGetDisplay(10 + i);
            if (egl.eglInitialize(display, nullptr, nullptr) != EGL_TRUE) ++failures;
            const EGLint size[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
            for (int round = 0; round < 50; ++round) {
                EGLSurface surface = egl.eglCreatePbufferSurface(display, 12, size);
                EGLint width = 0;
                if (!surface || !egl.eglQuerySurface(display, surface, EGL_WIDTH, &width) ||
                    width != 4 || !egl.eglDestroySurface(display, surface))
                    ++failures;
            }
            if (egl.eglGetCurrentDisplay() != display) ++failures;
            egl.eglTerminate(display);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    // Every display was freed and every record given back, so the last
    // thread to end released the state; the record of display 0 (never
    // initialised) stays in the display list.
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks + 1);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
}

// Make-current on one thread while another destroys the objects: the
// current thread keeps using them (a destroyed surface is no longer
// presented) until it lets them go, and then they are freed.
TEST_F(EglThreadTest, DestroyWhileCurrentOnAnotherThread) {
    EGLDisplay display = initialisedDisplay();
    HWND window = host::createTestWindow(0, 0, 64, 48);
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLSurface surface = egl.eglCreateWindowSurface(display, 12, window, nullptr);
    EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
    ASSERT_TRUE(surface && context);
    std::atomic<int> phase{0};
    std::atomic<int> unexpected{0};
    std::thread renderer([&] {
        if (egl.eglMakeCurrent(display, surface, surface, context) != EGL_TRUE) ++unexpected;
        phase = 1;
        int swaps = 0;
        while (phase.load() < 2 || swaps < 50) {
            EGLBoolean ok = egl.eglSwapBuffers(display, surface);
            EGLint error = egl.eglGetError();
            if (!ok && error != EGL_BAD_SURFACE) ++unexpected;
            ++swaps;
        }
        // Still current here: the context lives on until this release.
        if (egl.eglGetCurrentContext() != context) ++unexpected;
        egl.eglMakeCurrent(display, 0, 0, 0);
        egl.eglReleaseThread();
    });
    while (phase.load() < 1) std::this_thread::yield();
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
    phase = 2;
    renderer.join();
    EXPECT_EQ(unexpected.load(), 0);
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(egl.eglGetSurfaces(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    host::destroyTestWindow(window);
}

// A thread that ends with a context current gives its binding back through
// the thread-exit release; the context can then be destroyed at once.
TEST_F(EglThreadTest, ThreadExitReleasesItsBinding) {
    EGLDisplay display = initialisedDisplay();
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, 12, size);
    EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
    EGLint made = 0;
    std::thread worker([&] {
        made = static_cast<EGLint>(egl.eglMakeCurrent(display, pbuffer, pbuffer, context));
    });
    worker.join();
    EXPECT_EQ(made, EGL_TRUE);
    host::clearTraces();
    // Not current anywhere now: it can be made current here.
    EXPECT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, context), EGL_TRUE);
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.destroyContext").size(), 1u);
    EXPECT_EQ(egl.eglDestroySurface(display, pbuffer), EGL_TRUE);
}

// eglReleaseThread gives the thread's state back; the next EGL call builds
// it again.
TEST_F(EglThreadTest, ReleaseThreadThenAnotherCall) {
    std::atomic<int> failures{0};
    std::thread worker([&] {
        for (int round = 0; round < 20; ++round) {
            EGLDisplay display = egl.eglGetDisplay(5);
            if (display != 6 || egl.eglGetError() != EGL_SUCCESS) ++failures;
            if (egl.eglReleaseThread() != EGL_TRUE) ++failures;
            if (egl.eglQueryAPI() != static_cast<EGLenum>(EGL_OPENGL_ES_API)) ++failures;
            egl.eglReleaseThread();
        }
    });
    worker.join();
    EXPECT_EQ(failures.load(), 0);
}

// Several threads bind their own contexts and surfaces, draw, swap and
// release while another creates and destroys contexts on the same display.
TEST_F(EglThreadTest, ConcurrentBindingAndSwapping) {
    EGLDisplay display = initialisedDisplay();
    constexpr int RENDERERS = 4;
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    std::vector<HWND> windows;
    for (int i = 0; i < RENDERERS; ++i)
        windows.push_back(host::createTestWindow(i * 40, 0, 32, 32));
    std::atomic<int> unexpected{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < RENDERERS; ++i)
        threads.emplace_back([&, i] {
            EGLSurface surface = egl.eglCreateWindowSurface(display, 12, windows[i], nullptr);
            EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
            for (int round = 0; round < 200; ++round) {
                if (egl.eglMakeCurrent(display, surface, surface, context) != EGL_TRUE ||
                    egl.eglSwapBuffers(display, surface) != EGL_TRUE ||
                    egl.eglMakeCurrent(display, 0, 0, 0) != EGL_TRUE)
                    ++unexpected;
            }
            if (!egl.eglDestroyContext(display, context) ||
                !egl.eglDestroySurface(display, surface))
                ++unexpected;
            egl.eglReleaseThread();
        });
    std::thread churn([&] {
        while (!stop.load()) {
            EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
            EGLContext shared = egl.eglCreateContext(display, 12, context, version2);
            if (!context || !shared || !egl.eglDestroyContext(display, context) ||
                !egl.eglDestroyContext(display, shared))
                ++unexpected;
        }
        egl.eglReleaseThread();
    });
    for (std::thread& thread : threads) thread.join();
    stop = true;
    churn.join();
    EXPECT_EQ(unexpected.load(), 0);
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    for (HWND window : windows) host::destroyTestWindow(window);
}

// Contexts destroyed while other threads look them up by handle (queries
// and make-current of handles that come and go): a lookup either finds a
// live context or answers EGL_BAD_CONTEXT, never a freed one.
TEST_F(EglThreadTest, ContextsDestroyedUnderConcurrentLookups) {
    EGLDisplay display = initialisedDisplay();
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLint size[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread maker([&] {
        for (int round = 0; round < 3000; ++round) {
            EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
            EGLContext shared = egl.eglCreateContext(display, 12, context, version2);
            if (!context || !shared || !egl.eglDestroyContext(display, context) ||
                !egl.eglDestroyContext(display, shared))
                ++unexpected;
        }
        stop = true;
        egl.eglReleaseThread();
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&, i] {
            EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, 12, size);
            unsigned lcg = 12345u + static_cast<unsigned>(i);
            while (!stop.load()) {
                lcg = lcg * 1664525u + 1013904223u;
                EGLContext handle = 1 + (lcg >> 8) % 6000;
                EGLint value = 0;
                if (lcg & 0x10000) {
                    if (!egl.eglQueryContext(display, handle, EGL_CONTEXT_CLIENT_VERSION, &value)) {
                        if (egl.eglGetError() != EGL_BAD_CONTEXT) ++unexpected;
                    } else if (value != 2) {
                        ++unexpected;
                    }
                } else if (egl.eglMakeCurrent(display, pbuffer, pbuffer, handle)) {
                    egl.eglMakeCurrent(display, 0, 0, 0);
                } else if (EGLint error = egl.eglGetError();
                           error != EGL_BAD_CONTEXT && error != EGL_BAD_ACCESS) {
                    ++unexpected;
                }
            }
            egl.eglDestroySurface(display, pbuffer);
            egl.eglReleaseThread();
        });
    maker.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(unexpected.load(), 0);
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace egltest
