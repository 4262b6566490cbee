// Failure injection across every allocator the library meets: the n-th
// allocation (os_ memory, GPU memory, virtual memory, GDI objects, the
// client libraries' objects, all counted by the shared allocation point)
// fails for every n an operation reaches. Each failure gives the
// operation's error, leaves nothing behind, and the same operation then
// succeeds; the library unloads clean at the end (EglModuleTest::TearDown).

#include <functional>

#include "EglTestSupport.h"

namespace egltest {
namespace {

constexpr EGLConfig CONFIG_8888 = 12;  // 8888, depth 24, stencil 8: every API

// Runs `operation` with its n-th allocation failing for n = 1, 2, ... until
// it no longer reaches an n-th allocation; `failed(n)` checks the round
// after the failure was armed and `reached` tells whether it was met.
// Answers how many rounds met their failure.
unsigned sweepAllocations(const std::function<void(unsigned n, bool reached)>& round,
                          const std::function<void()>& operation) {
    unsigned failures = 0;
    for (unsigned n = 1; n < 10000; ++n) {
        const unsigned start = host::callCount(host::ALLOCATION_POINT);
        host::failNth(host::ALLOCATION_POINT, n);
        operation();
        host::failNth(host::ALLOCATION_POINT, 0);
        const bool reached = host::callCount(host::ALLOCATION_POINT) - start >= n;
        round(n, reached);
        if (!reached) break;
        ++failures;
    }
    return failures;
}

class EglAllocationFailureTest : public EglModuleTest {
protected:
    // Contexts and surface objects alive in the loaded client libraries.
    static int clientObjects() {
        int total = 0;
        for (const char16_t* name :
             {u"libGLESv1_CM.dll", u"libGLESv2.dll", u"libOpenVG.dll", u"compositor.dll"}) {
            if (host::moduleLoadCount(name) == 0) continue;
            HMODULE module = LoadLibraryW(name);
            auto live = reinterpret_cast<int (*)()>(
                GetProcAddressW(module, host::widen("clientTestLiveObjects").c_str()));
            if (live) total += live();
            FreeLibrary(module);
        }
        return total;
    }

    EGLint contextCount(EGLDisplay display) {
        EGLint count = -1;
        EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
        return count;
    }

    EGLint surfaceCount(EGLDisplay display) {
        EGLint count = -1;
        EXPECT_EQ(egl.eglGetSurfaces(display, nullptr, 0, &count), EGL_TRUE);
        return count;
    }

    // Unloads the library and its client libraries and loads it anew, with
    // no state made yet.
    void reload() {
        unload();
        freeClientModules();
        host::resetFailures();
        host::failAlways("module:libvegltools");
        module_ = LoadLibraryW(u"libEGL_org.dll");
        ASSERT_NE(module_, nullptr);
        egl.resolve(module_);
    }
};

// The library's first display and its initialisation: eglGetDisplay makes
// the library's state, eglInitialize the display's. A failure in the first
// answers no display and EGL_BAD_ALLOC, one in the second leaves the
// display uninitialised; either way the library holds nothing afterwards
// and initialises at the next try.
TEST_F(EglAllocationFailureTest, Initialisation) {
    EGLDisplay display = 0;
    EGLBoolean initialised = EGL_FALSE;
    EGLint error = EGL_SUCCESS;
    const unsigned failures = sweepAllocations(
        [&](unsigned n, bool reached) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            if (!reached) {
                EXPECT_NE(display, 0u);
                EXPECT_EQ(initialised, EGL_TRUE);
                EXPECT_EQ(error, EGL_SUCCESS);
            } else if (display == 0) {
                EXPECT_EQ(error, EGL_BAD_ALLOC);
            } else {
                EXPECT_EQ(initialised, EGL_FALSE);
                EXPECT_EQ(error, EGL_NOT_INITIALIZED);
                EGLint value = -1;
                EXPECT_EQ(egl.eglQueryDisplay(display, 0xFFFF, &value), EGL_TRUE);
                EXPECT_EQ(value, 0);
            }
            // The library is usable: the same operation succeeds.
            const EGLDisplay again = egl.eglGetDisplay(0);
            ASSERT_NE(again, 0u);
            EXPECT_EQ(egl.eglInitialize(again, nullptr, nullptr), EGL_TRUE);
            EXPECT_EQ(egl.eglGetError(), EGL_SUCCESS);
            EXPECT_EQ(egl.eglTerminate(again), EGL_TRUE);
            // Unloaded, the library gave everything back.
            unload();
            freeClientModules();
            expectSameHoldings(before_, PlatformHoldings::now());
            EXPECT_EQ(host::moduleLoadCount(u"libEGL_org.dll"), 0);
            reload();
        },
        [&] {
            display = egl.eglGetDisplay(0);
            initialised = display ? egl.eglInitialize(display, nullptr, nullptr) : EGL_FALSE;
            error = egl.eglGetError();
        });
    EXPECT_GE(failures, 3u) << "the state, the display and its locks";
}

// Window, pbuffer and pixmap surfaces: each allocation of their creation
// fails in turn.
TEST_F(EglAllocationFailureTest, SurfaceCreation) {
    const EGLDisplay display = initialisedDisplay();
    const HWND window = host::createTestWindow(10, 20, 240, 320);
    const HBITMAP bitmap = host::createTestBitmap(16, 16, 32);
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    struct Kind {
        const char* name;
        std::function<EGLSurface()> create;
        EGLint cleanError;  // the answer of a creation without failures
        unsigned minimumFailures;
    };
    const Kind kinds[] = {
        {"window",
         [&] { return egl.eglCreateWindowSurface(display, CONFIG_8888, window, nullptr); },
         EGL_SUCCESS, 4},
        {"pbuffer", [&] { return egl.eglCreatePbufferSurface(display, CONFIG_8888, size); },
         EGL_SUCCESS, 3},
        // No configuration renders to a pixmap: refused before any allocation.
        {"pixmap",
         [&] { return egl.eglCreatePixmapSurface(display, CONFIG_8888, bitmap, nullptr); },
         EGL_BAD_MATCH, 0},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const PlatformHoldings before = PlatformHoldings::now();
        const int gdiObjects = host::liveDeviceContexts();
        EGLSurface surface = 0;
        EGLint error = EGL_SUCCESS;
        const unsigned failures = sweepAllocations(
            [&](unsigned n, bool reached) {
                SCOPED_TRACE("allocation " + std::to_string(n));
                if (reached) {
                    EXPECT_EQ(surface, 0u);
                    EXPECT_EQ(error,
                              kind.cleanError == EGL_SUCCESS ? EGL_BAD_ALLOC : kind.cleanError);
                } else {
                    EXPECT_EQ(surface != 0, kind.cleanError == EGL_SUCCESS);
                    EXPECT_EQ(error, kind.cleanError);
                }
                if (surface) {
                    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
                }
                expectSameHoldings(before, PlatformHoldings::now());
                EXPECT_EQ(host::liveDeviceContexts(), gdiObjects);
                EXPECT_EQ(surfaceCount(display), 0);
                // The same creation without a failure.
                const EGLSurface again = kind.create();
                EXPECT_EQ(egl.eglGetError(), kind.cleanError);
                if (again) {
                    EXPECT_EQ(egl.eglDestroySurface(display, again), EGL_TRUE);
                }
                expectSameHoldings(before, PlatformHoldings::now());
            },
            [&] {
                surface = kind.create();
                error = egl.eglGetError();
            });
        EXPECT_GE(failures, kind.minimumFailures);
    }
    DeleteObject(bitmap);
    host::destroyTestWindow(window);
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
}

// OpenGL ES 1.x, OpenGL ES 2.0 and OpenVG contexts: each allocation of
// their creation, the client library's context among them, fails in turn.
TEST_F(EglAllocationFailureTest, ContextCreation) {
    const EGLDisplay display = initialisedDisplay();
    struct Kind {
        const char* name;
        EGLenum api;
        EGLint version;
    };
    const Kind kinds[] = {
        {"OpenGL ES 1.x", EGL_OPENGL_ES_API, 1},
        {"OpenGL ES 2.0", EGL_OPENGL_ES_API, 2},
        {"OpenVG", EGL_OPENVG_API, 0},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_EQ(egl.eglBindAPI(kind.api), EGL_TRUE);
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, kind.version, EGL_NONE};
        const EGLint* list = kind.version ? attribs : nullptr;
        // The client library is loaded by the first creation and stays.
        const EGLContext first = egl.eglCreateContext(display, CONFIG_8888, 0, list);
        ASSERT_NE(first, 0u);
        ASSERT_EQ(egl.eglDestroyContext(display, first), EGL_TRUE);
        const PlatformHoldings before = PlatformHoldings::now();
        const int clients = clientObjects();
        EGLContext context = 0;
        EGLint error = EGL_SUCCESS;
        const unsigned failures = sweepAllocations(
            [&](unsigned n, bool reached) {
                SCOPED_TRACE("allocation " + std::to_string(n));
                EXPECT_EQ(context == 0, reached);
                EXPECT_EQ(error, reached ? EGL_BAD_ALLOC : EGL_SUCCESS);
                if (context) {
                    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
                }
                expectSameHoldings(before, PlatformHoldings::now());
                EXPECT_EQ(clientObjects(), clients);
                EXPECT_EQ(contextCount(display), 0);
                // The same creation without a failure.
                const EGLContext again = egl.eglCreateContext(display, CONFIG_8888, 0, list);
                EXPECT_NE(again, 0u);
                if (again) {
                    EXPECT_EQ(egl.eglDestroyContext(display, again), EGL_TRUE);
                }
                expectSameHoldings(before, PlatformHoldings::now());
                EXPECT_EQ(clientObjects(), clients);
            },
            [&] {
                context = egl.eglCreateContext(display, CONFIG_8888, 0, list);
                error = egl.eglGetError();
            });
        // The record, the client library's context and the lock with its
        // critical section.
        EXPECT_GE(failures, 4u);
    }
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
}

}  // namespace
}  // namespace egltest
