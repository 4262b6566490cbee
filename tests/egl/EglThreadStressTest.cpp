// Thread stress of the vendor EGL library: eight threads work at once on
// shared displays through the library's exports. Each thread creates and
// destroys window and pbuffer surfaces and OpenGL ES contexts, makes its own
// context current with its own surfaces (sometimes leaving it current while
// it destroys it), draws, swaps, resizes its window, queries its objects and
// any handle at all, and contends with the others for a pool of contexts
// shared by every thread; one thread meanwhile initialises, fills and
// terminates a display of its own while the others use theirs.
//
// Every answer must be a defined one: success with EGL_SUCCESS recorded, or
// an error the race allows (EGL_BAD_ACCESS for a pool context current in
// another thread, EGL_BAD_SURFACE or EGL_BAD_CONTEXT for a handle that names
// nothing). At the end every object is gone and the library gives back
// everything it took. Built for ThreadSanitizer as well as the ordinary
// builds; the rounds per thread come from ZEL_STRESS_ROUNDS when set (a long
// run: ZEL_STRESS_ROUNDS=20000 ./out/egl_thread_stress_test).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EglTestSupport.h"

namespace egltest {
namespace {

constexpr EGLConfig CONFIG_8888 = 12;
constexpr int THREADS = 8;
constexpr int DEFAULT_ROUNDS = 300;
constexpr int POOL_CONTEXTS = 3;
// At most this many of each kind of object per thread and display.
constexpr std::size_t MAX_OWN = 3;
constexpr std::uint32_t GL_COLOR_BUFFER_BIT = 0x4000;

int stressRounds() {
    const char* text = std::getenv("ZEL_STRESS_ROUNDS");
    if (!text || !*text) return DEFAULT_ROUNDS;
    char* end = nullptr;
    long rounds = std::strtol(text, &end, 10);
    return (*end == '\0' && rounds > 0 && rounds <= 10'000'000) ? static_cast<int>(rounds)
                                                                : DEFAULT_ROUNDS;
}

bool allowed(EGLint error, std::initializer_list<EGLint> errors) {
    return std::find(errors.begin(), errors.end(), error) != errors.end();
}

// Answers that were not defined ones, with where they happened (the first
// few are kept for the failure message).
class Findings {
public:
    void add(int thread, int round, const char* what, EGLint value, const char* how = "gave") {
        std::lock_guard<std::mutex> guard(mutex_);
        ++count_;
        if (kept_.size() < 20) {
            char line[200];
            std::snprintf(line, sizeof line, "thread %d round %d: %s %s 0x%X", thread, round, what,
                          how, static_cast<unsigned>(value));
            kept_.emplace_back(line);
        }
    }
    int count() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }
    std::string report() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string text;
        for (const std::string& line : kept_) text += line + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::vector<std::string> kept_;
};

// The OpenGL ES 2.0 calls a thread draws with while its context is current.
struct GlCalls {
    HMODULE module = nullptr;
    void (*clearColor)(float, float, float, float) = nullptr;
    void (*clear)(std::uint32_t) = nullptr;

    void load() {
        module = LoadLibraryW(u"libGLESv2.dll");
        clearColor =
            reinterpret_cast<decltype(clearColor)>(GetProcAddressW(module, u"glClearColor"));
        clear = reinterpret_cast<decltype(clear)>(GetProcAddressW(module, u"glClear"));
    }
    void unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
};

struct OwnContext {
    EGLContext handle;
    EGLint version;
};

struct OwnSurface {
    EGLSurface handle;
    bool window;
    EGLint width;  // pbuffers; a window's follows the window
    EGLint height;
};

// One thread's objects on one display.
struct OwnObjects {
    EGLDisplay display = 0;
    std::vector<OwnSurface> surfaces;
    std::vector<OwnContext> contexts;
};

class EglThreadStressTest : public EglModuleTest {
protected:
    void SetUp() override {
        EglModuleTest::SetUp();
        rounds = stressRounds();
        RecordProperty("rounds", rounds);
    }

    // A deterministic sequence per thread.
    struct Random {
        std::uint32_t state;
        std::uint32_t next() {
            state = state * 1664525u + 1013904223u;
            return state >> 8;
        }
        std::uint32_t below(std::uint32_t bound) { return next() % bound; }
    };

    // The state of one working thread.
    struct Worker {
        int index = 0;
        int round = 0;
        Random random{};
        HWND window = nullptr;
        EGLint windowWidth = 0;
        EGLint windowHeight = 0;
        OwnObjects objects[2];
        // What this thread has current (0 when nothing).
        EGLDisplay currentDisplay = 0;
        EGLContext currentContext = 0;
        EGLSurface currentDraw = 0;
        EGLint currentVersion = 0;
        EGLSurface poolSurface = 0;  // a pbuffer on the first display
    };

    // Checks one answer: success must leave EGL_SUCCESS, a failure one of
    // the allowed errors. Answers the success.
    bool check(Worker& w, const char* call, bool ok, std::initializer_list<EGLint> errors = {}) {
        EGLint error = egl.eglGetError();
        if (ok ? error != EGL_SUCCESS : !allowed(error, errors))
            findings.add(w.index, w.round, call, error,
                         ok ? "succeeded with error" : "failed with error");
        return ok && error == EGL_SUCCESS;
    }

    void expectValue(Worker& w, const char* what, EGLint value, EGLint expected) {
        if (value != expected) findings.add(w.index, w.round, what, value);
    }

    void createSurface(Worker& w, OwnObjects& own) {
        if (own.surfaces.size() >= MAX_OWN) return destroySurface(w, own);
        if (w.random.below(3) == 0) {
            EGLSurface surface =
                egl.eglCreateWindowSurface(own.display, CONFIG_8888, w.window, nullptr);
            if (check(w, "eglCreateWindowSurface", surface != 0))
                own.surfaces.push_back({surface, true, 0, 0});
            return;
        }
        EGLint width = 1 + static_cast<EGLint>(w.random.below(24));
        EGLint height = 1 + static_cast<EGLint>(w.random.below(24));
        const EGLint attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        EGLSurface surface = egl.eglCreatePbufferSurface(own.display, CONFIG_8888, attribs);
        if (check(w, "eglCreatePbufferSurface", surface != 0))
            own.surfaces.push_back({surface, false, width, height});
    }

    void createContext(Worker& w, OwnObjects& own) {
        if (own.contexts.size() >= MAX_OWN) return destroyContext(w, own);
        EGLint version = 1 + static_cast<EGLint>(w.random.below(2));
        // Sometimes in the share group of one of the thread's contexts of
        // the same version.
        EGLContext share = 0;
        for (const OwnContext& c : own.contexts)
            if (c.version == version && w.random.below(2) == 0) share = c.handle;
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
        EGLContext context = egl.eglCreateContext(own.display, CONFIG_8888, share, attribs);
        if (check(w, "eglCreateContext", context != 0)) own.contexts.push_back({context, version});
    }

    // Destroying a current object is allowed: it stays usable until this
    // thread lets it go.
    void destroySurface(Worker& w, OwnObjects& own) {
        if (own.surfaces.empty()) return;
        std::size_t at = w.random.below(static_cast<std::uint32_t>(own.surfaces.size()));
        check(w, "eglDestroySurface", egl.eglDestroySurface(own.display, own.surfaces[at].handle));
        if (w.currentDisplay == own.display && w.currentDraw == own.surfaces[at].handle)
            w.currentDraw = 0;  // no longer presented; the binding stays
        own.surfaces.erase(own.surfaces.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void destroyContext(Worker& w, OwnObjects& own) {
        if (own.contexts.empty()) return;
        std::size_t at = w.random.below(static_cast<std::uint32_t>(own.contexts.size()));
        check(w, "eglDestroyContext", egl.eglDestroyContext(own.display, own.contexts[at].handle));
        own.contexts.erase(own.contexts.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void release(Worker& w) {
        if (!w.currentDisplay) return;
        check(w, "eglMakeCurrent(release)", egl.eglMakeCurrent(w.currentDisplay, 0, 0, 0));
        w.currentDisplay = 0;
        w.currentContext = 0;
        w.currentDraw = 0;
        w.currentVersion = 0;
    }

    // Draws into the current OpenGL ES 2.0 context, then swaps.
    void drawAndSwap(Worker& w) {
        if (!w.currentDraw) return;
        if (w.currentVersion == 2) {
            gl.clearColor(static_cast<float>(w.index) / THREADS, 0.5f, 0.25f, 1);
            gl.clear(GL_COLOR_BUFFER_BIT);
        }
        check(w, "eglSwapBuffers", egl.eglSwapBuffers(w.currentDisplay, w.currentDraw));
    }

    // The thread's own context with its own surfaces (draw and read may
    // differ): nothing else binds them, so this must succeed.
    void makeOwnCurrent(Worker& w, OwnObjects& own) {
        if (own.contexts.empty() || own.surfaces.empty()) return createContext(w, own);
        const OwnContext& context =
            own.contexts[w.random.below(static_cast<std::uint32_t>(own.contexts.size()))];
        const OwnSurface& draw =
            own.surfaces[w.random.below(static_cast<std::uint32_t>(own.surfaces.size()))];
        const OwnSurface& read =
            own.surfaces[w.random.below(static_cast<std::uint32_t>(own.surfaces.size()))];
        if (!check(w, "eglMakeCurrent(own)",
                   egl.eglMakeCurrent(own.display, draw.handle, read.handle, context.handle)))
            return;
        w.currentDisplay = own.display;
        w.currentContext = context.handle;
        w.currentDraw = draw.handle;
        w.currentVersion = context.version;
        expectValue(w, "eglGetCurrentContext", static_cast<EGLint>(egl.eglGetCurrentContext()),
                    static_cast<EGLint>(context.handle));
        expectValue(w, "eglGetCurrentSurface(EGL_DRAW)",
                    static_cast<EGLint>(egl.eglGetCurrentSurface(EGL_DRAW)),
                    static_cast<EGLint>(draw.handle));
        expectValue(w, "eglGetCurrentSurface(EGL_READ)",
                    static_cast<EGLint>(egl.eglGetCurrentSurface(EGL_READ)),
                    static_cast<EGLint>(read.handle));
        expectValue(w, "eglGetCurrentDisplay", static_cast<EGLint>(egl.eglGetCurrentDisplay()),
                    static_cast<EGLint>(own.display));
        EGLint buffer = 0;
        if (check(w, "eglQueryContext(EGL_RENDER_BUFFER)",
                  egl.eglQueryContext(own.display, context.handle, EGL_RENDER_BUFFER, &buffer)))
            expectValue(w, "current render buffer", buffer, EGL_BACK_BUFFER);
        drawAndSwap(w);
        // Half the time the binding stays for later rounds (and may outlive
        // the destruction of its objects).
        if (w.random.below(2) == 0) release(w);
    }

    // A context of the shared pool, which other threads contend for: it is
    // current in at most one thread, the others meet EGL_BAD_ACCESS.
    void usePoolContext(Worker& w) {
        if (!w.poolSurface) {
            const EGLint attribs[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
            w.poolSurface = egl.eglCreatePbufferSurface(displays[0], CONFIG_8888, attribs);
            if (!check(w, "eglCreatePbufferSurface(pool)", w.poolSurface != 0)) return;
        }
        EGLContext context = pool[w.random.below(POOL_CONTEXTS)];
        if (!check(w, "eglMakeCurrent(pool)",
                   egl.eglMakeCurrent(displays[0], w.poolSurface, w.poolSurface, context),
                   {EGL_BAD_ACCESS})) {
            ++poolRefused;
            // The thread's earlier binding is kept after a failure.
            if (w.currentDisplay)
                expectValue(w, "eglGetCurrentContext after a refused binding",
                            static_cast<EGLint>(egl.eglGetCurrentContext()),
                            static_cast<EGLint>(w.currentContext));
            return;
        }
        ++poolBound;
        w.currentDisplay = displays[0];
        w.currentContext = context;
        w.currentDraw = w.poolSurface;
        w.currentVersion = 2;
        drawAndSwap(w);
        EGLint version = 0;
        if (check(w, "eglQueryContext(pool)",
                  egl.eglQueryContext(displays[0], context, EGL_CONTEXT_CLIENT_VERSION, &version)))
            expectValue(w, "pool context version", version, 2);
        release(w);
    }

    void query(Worker& w, OwnObjects& own) {
        EGLint value = 0;
        switch (w.random.below(4)) {
            case 0:
                if (!own.surfaces.empty()) {
                    const OwnSurface& s = own.surfaces[w.random.below(
                        static_cast<std::uint32_t>(own.surfaces.size()))];
                    if (check(w, "eglQuerySurface(EGL_WIDTH)",
                              egl.eglQuerySurface(own.display, s.handle, EGL_WIDTH, &value)) &&
                        !s.window)
                        expectValue(w, "pbuffer width", value, s.width);
                    if (check(w, "eglQuerySurface(EGL_CONFIG_ID)",
                              egl.eglQuerySurface(own.display, s.handle, EGL_CONFIG_ID, &value)))
                        expectValue(w, "surface config", value, CONFIG_8888);
                }
                break;
            case 1:
                if (!own.contexts.empty()) {
                    const OwnContext& c = own.contexts[w.random.below(
                        static_cast<std::uint32_t>(own.contexts.size()))];
                    if (check(w, "eglQueryContext(EGL_CONTEXT_CLIENT_VERSION)",
                              egl.eglQueryContext(own.display, c.handle, EGL_CONTEXT_CLIENT_VERSION,
                                                  &value)))
                        expectValue(w, "context version", value, c.version);
                }
                break;
            case 2: {
                // Any handle: another thread's, one destroyed, or none.
                EGLSurface handle = 1 + w.random.below(64);
                check(w, "eglQuerySurface(any)",
                      egl.eglQuerySurface(own.display, handle, EGL_HEIGHT, &value),
                      {EGL_BAD_SURFACE});
                EGLContext context = 1 + w.random.below(64);
                check(w, "eglQueryContext(any)",
                      egl.eglQueryContext(own.display, context, EGL_CONFIG_ID, &value),
                      {EGL_BAD_CONTEXT});
                break;
            }
            default: {
                EGLint count = -1;
                if (check(w, "eglGetSurfaces",
                          egl.eglGetSurfaces(own.display, nullptr, 0, &count)) &&
                    count < static_cast<EGLint>(own.surfaces.size()))
                    findings.add(w.index, w.round, "eglGetSurfaces count", count);
                EGLContext handles[8];
                if (check(w, "eglGetContexts",
                          egl.eglGetContexts(own.display, handles, 8, &count)) &&
                    count < static_cast<EGLint>(own.contexts.size()))
                    findings.add(w.index, w.round, "eglGetContexts count", count);
                break;
            }
        }
    }

    // A new client size for the thread's window: the next swap of a current
    // window surface gives it buffers of the new size.
    void resizeWindow(Worker& w) {
        w.windowWidth = 8 + static_cast<EGLint>(w.random.below(40));
        w.windowHeight = 8 + static_cast<EGLint>(w.random.below(40));
        host::moveTestWindow(w.window, w.index * 50, 0, w.windowWidth, w.windowHeight);
        drawAndSwap(w);
    }

    void finish(Worker& w) {
        release(w);
        for (OwnObjects& own : w.objects) {
            while (!own.surfaces.empty()) destroySurface(w, own);
            while (!own.contexts.empty()) destroyContext(w, own);
        }
        if (w.poolSurface)
            check(w, "eglDestroySurface(pool)", egl.eglDestroySurface(displays[0], w.poolSurface));
        w.poolSurface = 0;
        check(w, "eglReleaseThread", egl.eglReleaseThread());
    }

    void work(Worker& w) {
        for (w.round = 0; w.round < rounds; ++w.round) {
            OwnObjects& own = w.objects[w.random.below(2)];
            switch (w.random.below(12)) {
                case 0:
                case 1: createSurface(w, own); break;
                case 2: createContext(w, own); break;
                case 3: destroySurface(w, own); break;
                case 4: destroyContext(w, own); break;
                case 5:
                case 6: makeOwnCurrent(w, own); break;
                case 7: usePoolContext(w); break;
                case 8: drawAndSwap(w); break;
                case 9: resizeWindow(w); break;
                case 10: release(w); break;
                default: query(w, own); break;
            }
        }
        finish(w);
    }

    // The last thread: a display of its own that it initialises, fills,
    // binds and terminates (with its objects alive, sometimes with its
    // context current) while the other threads use the shared displays.
    void cycleDisplay(Worker& w, EGLNativeDisplayType id) {
        OwnObjects& own = w.objects[0];
        own.display = egl.eglGetDisplay(id);
        check(w, "eglGetDisplay(own)", own.display != 0);
        check(w, "eglInitialize(own)", egl.eglInitialize(own.display, nullptr, nullptr));
        int period = std::max(4, rounds / 8);
        for (w.round = 0; w.round < rounds; ++w.round) {
            if (w.round % period == period - 1) {
                EGLDisplay terminated = own.display;
                check(w, "eglTerminate(own)", egl.eglTerminate(terminated));
                // The termination destroyed the thread's objects; a binding
                // it left goes with the release.
                own.surfaces.clear();
                own.contexts.clear();
                if (w.currentDisplay) {
                    check(w, "eglMakeCurrent(release after termination)",
                          egl.eglMakeCurrent(0, 0, 0, 0));
                    w.currentDisplay = 0;
                    w.currentContext = 0;
                    w.currentDraw = 0;
                }
                ++terminations;
                EGLint value = 0;
                check(w, "eglQuerySurface(terminated display)",
                      egl.eglQuerySurface(terminated, 1, EGL_WIDTH, &value),
                      {EGL_NOT_INITIALIZED, EGL_BAD_DISPLAY});
                own.display = egl.eglGetDisplay(id);
                check(w, "eglGetDisplay(again)", own.display != 0);
                check(w, "eglInitialize(again)", egl.eglInitialize(own.display, nullptr, nullptr));
                continue;
            }
            switch (w.random.below(6)) {
                case 0: createSurface(w, own); break;
                case 1: createContext(w, own); break;
                case 2:
                case 3: makeOwnCurrent(w, own); break;
                case 4: query(w, own); break;
                default: w.random.below(2) ? destroySurface(w, own) : destroyContext(w, own); break;
            }
        }
        finish(w);
        check(w, "eglTerminate(own, last)", egl.eglTerminate(own.display));
    }

    int rounds = DEFAULT_ROUNDS;
    Findings findings;
    GlCalls gl;
    EGLDisplay displays[2] = {0, 0};
    EGLContext pool[POOL_CONTEXTS] = {};
    std::atomic<int> terminations{0};
    std::atomic<int> poolBound{0};
    std::atomic<int> poolRefused{0};
};

TEST_F(EglThreadStressTest, EightThreadsOnSharedDisplays) {
    int allocationsBefore = host::pxlLiveAllocations();
    displays[0] = initialisedDisplay(0);
    displays[1] = initialisedDisplay(1);
    ASSERT_TRUE(displays[0] && displays[1] && displays[0] != displays[1]);
    gl.load();
    ASSERT_TRUE(gl.clearColor && gl.clear);
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    for (EGLContext& context : pool) {
        context = egl.eglCreateContext(displays[0], CONFIG_8888, 0, version2);
        ASSERT_NE(context, 0u);
    }

    std::vector<Worker> workers(THREADS);
    for (int i = 0; i < THREADS; ++i) {
        Worker& w = workers[i];
        w.index = i;
        w.random.state = 0x9E3779B9u * static_cast<std::uint32_t>(i + 1);
        w.windowWidth = 24 + 4 * i;
        w.windowHeight = 16 + 2 * i;
        w.window = host::createTestWindow(i * 50, 0, w.windowWidth, w.windowHeight);
        ASSERT_NE(w.window, nullptr);
        w.objects[0].display = displays[0];
        w.objects[1].display = displays[1];
    }
    // All threads start together, so that their work overlaps even where
    // starting a thread is slow (emulation).
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < THREADS) std::this_thread::yield();
            if (i == THREADS - 1)
                cycleDisplay(workers[i], 7);
            else
                work(workers[i]);
        });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(findings.count(), 0) << findings.report();
    EXPECT_GT(terminations.load(), 0);
    EXPECT_GT(poolBound.load(), 0);
    RecordProperty("terminations", terminations.load());
    RecordProperty("pool bindings", poolBound.load());
    RecordProperty("pool bindings refused", poolRefused.load());

    // Only the pool is left, on the first display.
    for (int d = 0; d < 2; ++d) {
        EGLint count = -1;
        EXPECT_EQ(egl.eglGetSurfaces(displays[d], nullptr, 0, &count), EGL_TRUE);
        EXPECT_EQ(count, 0) << "surfaces left on display " << d;
        EXPECT_EQ(egl.eglGetContexts(displays[d], nullptr, 0, &count), EGL_TRUE);
        EXPECT_EQ(count, d == 0 ? POOL_CONTEXTS : 0) << "contexts left on display " << d;
    }
    for (EGLContext context : pool)
        EXPECT_EQ(egl.eglDestroyContext(displays[0], context), EGL_TRUE);
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetContexts(displays[0], nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(egl.eglTerminate(displays[0]), EGL_TRUE);
    EXPECT_EQ(egl.eglTerminate(displays[1]), EGL_TRUE);
    EXPECT_EQ(host::pxlLiveAllocations(), allocationsBefore);
    gl.unload();
    for (Worker& w : workers) host::destroyTestWindow(w.window);
}

// Threads that end while another thread initialises and terminates the
// last display, again and again. The module loader tells the library that a
// thread ends while it holds its own lock, and the library then takes its
// display-list lock and its lifetime lock (eglReleaseThread); the first
// context loads the OpenGL ES 2.0 library and the termination unloads it,
// both of which take the loader's lock. Loading a client library under the
// display-list lock let the two threads wait for each other forever: a
// watchdog ends the program when the cycles stop advancing.
TEST_F(EglThreadStressTest, ThreadsEndWhileTheLastDisplayIsTerminated) {
    // A minute without a finished cycle is taken for the two waiting for
    // each other.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::atomic<int> cycles{0};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        int seen = -1;
        while (!finished.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
            if (cycles.load() == seen) {
                std::fprintf(stderr, "ending threads and eglTerminate wait for each other\n");
                std::abort();
            }
            seen = cycles.load();
        }
    });
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::thread spawner([&] {
        while (!stop.load()) {
            // An EGL call gives the thread a record, which its end releases.
            std::thread([&] { egl.eglGetError(); }).join();
            ++ended;
        }
    });
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    int failures = 0;
    for (int cycle = 0; cycle < rounds; ++cycle) {
        EGLDisplay display = egl.eglGetDisplay(0);
        if (egl.eglInitialize(display, nullptr, nullptr) != EGL_TRUE) ++failures;
        // A context loads the OpenGL ES 2.0 library, which the release of
        // the state unloads.
        EGLContext context = egl.eglCreateContext(display, CONFIG_8888, 0, version2);
        if (!context || egl.eglDestroyContext(display, context) != EGL_TRUE) ++failures;
        if (egl.eglTerminate(display) != EGL_TRUE) ++failures;
        ++cycles;
    }
    stop = true;
    spawner.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(ended.load(), 0);
    RecordProperty("ended threads", ended.load());
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
}

}  // namespace
}  // namespace egltest
