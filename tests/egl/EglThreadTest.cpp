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
bool acceptable(EGLint error, std::initializer_list<EGLint> allowed)
{
    for (EGLint e : allowed)
        if (e == error)
            return true;
    return false;
}

TEST_F(EglThreadTest, SurfacesSurviveConcurrentTermination)
{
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
                EGLSurface surface = (lcg & 0x100) ? egl.eglCreateWindowSurface(display, 12, window, nullptr)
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
                else if (!acceptable(egl.eglGetError(), {EGL_BAD_SURFACE, EGL_NOT_INITIALIZED, EGL_BAD_DISPLAY}))
                    ++outcome.unexpected;
                break;
            }
            default: {
                if (mine.empty())
                    break;
                EGLSurface handle = mine.back();
                mine.pop_back();
                if (egl.eglDestroySurface(display, handle))
                    ++outcome.destroyed;
                else if (!acceptable(egl.eglGetError(), {EGL_BAD_SURFACE, EGL_NOT_INITIALIZED, EGL_BAD_DISPLAY}))
                    ++outcome.unexpected;
                break;
            }
            }
        }
        for (EGLSurface handle : mine)
            egl.eglDestroySurface(display, handle);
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
        while (running.load() > 0) {
            std::this_thread::yield();
            EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
            ++terminations;
            std::this_thread::yield();
            EXPECT_EQ(egl.eglGetDisplay(0), display);
            EXPECT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
        }
    });
    for (std::thread& thread : threads)
        thread.join();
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
TEST_F(EglThreadTest, ConcurrentInitializeCountsOnce)
{
    EGLDisplay display = egl.eglGetDisplay(0);
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            ++go;
            while (go.load() < 6)
                std::this_thread::yield();
            EGLint major = 0, minor = 0;
            EXPECT_EQ(egl.eglInitialize(display, &major, &minor), EGL_TRUE);
            EXPECT_EQ(major * 10 + minor, 13);
        });
    for (std::thread& thread : threads)
        thread.join(); // each ending thread releases its record
    EXPECT_EQ(host::pxlLibraryOpenCount(), 1);
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
}

// Threads that each use their own display never disturb one another; each
// ending thread gives its record back.
TEST_F(EglThreadTest, ThreadRecordsComeAndGo)
{
    constexpr int THREADS = 8;
    unsigned blocks = host::osAllocStats().liveBlocks;
    egl.eglGetDisplay(0); // this thread takes the preallocated record
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            EGLDisplay display = egl.eglGetDisplay(10 + i);
            if (egl.eglInitialize(display, nullptr, nullptr) != EGL_TRUE)
                ++failures;
            const EGLint size[] = {EGL_WIDTH, 4, EGL_HEIGHT, 4, EGL_NONE};
            for (int round = 0; round < 50; ++round) {
                EGLSurface surface = egl.eglCreatePbufferSurface(display, 12, size);
                EGLint width = 0;
                if (!surface || !egl.eglQuerySurface(display, surface, EGL_WIDTH, &width) || width != 4 ||
                    !egl.eglDestroySurface(display, surface))
                    ++failures;
            }
            if (egl.eglGetCurrentDisplay() != display)
                ++failures;
            egl.eglTerminate(display);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    // Every display was freed and every record given back, so the last
    // thread to end released the state; the record of display 0 (never
    // initialised) stays in the display list.
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks + 1);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
}

} // namespace
} // namespace egltest
