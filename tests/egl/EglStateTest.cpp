// The global state, thread records, errors and displays of the vendor EGL
// library, through its exports.

#include <semaphore>
#include <thread>

#include "EglTestSupport.h"

namespace egltest {
namespace {

using EglStateTest = EglModuleTest;

// A display handle is the native id plus one; the same id gives the same display.
TEST_F(EglStateTest, GetDisplayAnswersNativeIdPlusOne) {
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);
    EXPECT_EQ(egl.eglGetDisplay(5), 6u);
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);
    EGLDisplay handles[4] = {};
    EGLint count = 0;
    ASSERT_EQ(egl.eglGetDisplays(handles, 4, &count), EGL_TRUE);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(handles[0], 6u);  // newest first
    EXPECT_EQ(handles[1], 1u);
}

// The first EGL call opens the GPU layer with flags from the panel settings
// and both devices; eglInitialize reports version 1.3.
TEST_F(EglStateTest, InitializeReportsVersionAndOpensGpuLayer) {
    EGLint major = 0, minor = 0;
    EGLDisplay display = egl.eglGetDisplay(0);
    ASSERT_EQ(egl.eglInitialize(display, &major, &minor), EGL_TRUE);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 3);
    std::vector<std::string> expected = {"pxl_library_open 0x0 -> 0", "pxl_device_getcount -> 2",
                                         "pxl_device_open 1 0 -> #1", "pxl_device_open 2 0 -> #2"};
    EXPECT_EQ(host::trace("pxl").lines(), expected);
    EXPECT_EQ(host::pxlOpenDevices(), 2);
    // An initialised display still reports the version.
    major = minor = 0;
    EXPECT_EQ(egl.eglInitialize(display, &major, &minor), EGL_TRUE);
    EXPECT_EQ(major * 10 + minor, 13);
    EXPECT_EQ(error(), EGL_SUCCESS);
}

struct OpenFlagsCase {
    DWORD word0;
    DWORD word1;
    const char* open;
    const char* device1;
};

class EglOpenFlagsTest : public EglModuleTest,
                         public ::testing::WithParamInterface<OpenFlagsCase> {};

// Library-open flags and the open mode of device 1 follow panel words 0 and 1.
TEST_P(EglOpenFlagsTest, FlagsFollowPanelWords) {
    host::panelSettings().words[0] = GetParam().word0;
    host::panelSettings().words[1] = GetParam().word1;
    egl.eglGetDisplay(0);
    std::vector<std::string> lines = host::trace("pxl").lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], GetParam().open);
    EXPECT_EQ(lines[2], GetParam().device1);
}

INSTANTIATE_TEST_SUITE_P(
    PanelWords, EglOpenFlagsTest,
    ::testing::Values(
        OpenFlagsCase{0x0, 0x0, "pxl_library_open 0x0 -> 0", "pxl_device_open 1 0 -> #1"},
        OpenFlagsCase{0x8, 0x0, "pxl_library_open 0x80 -> 0", "pxl_device_open 1 0 -> #1"},
        OpenFlagsCase{0x18, 0x0, "pxl_library_open 0x180 -> 0", "pxl_device_open 1 0 -> #1"},
        OpenFlagsCase{0x10, 0x0, "pxl_library_open 0x0 -> 0", "pxl_device_open 1 0 -> #1"},
        OpenFlagsCase{0x20019, 0x4, "pxl_library_open 0x3580 -> 0", "pxl_device_open 1 0 -> #1"},
        OpenFlagsCase{0x80000001u, 0x0, "pxl_library_open 0x1000 -> 0",
                      "pxl_device_open 1 1 -> #1"}));

// The query strings are exactly the library's texts; other names fail.
TEST_F(EglStateTest, QueryStringAnswersTheFourTexts) {
    EGLDisplay display = egl.eglGetDisplay(0);
    EXPECT_EQ(egl.eglQueryString(display, EGL_VENDOR), nullptr);
    EXPECT_EQ(error(), EGL_NOT_INITIALIZED);
    ASSERT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    EXPECT_STREQ(egl.eglQueryString(display, EGL_VENDOR), "Norvik, Inc");
    EXPECT_STREQ(egl.eglQueryString(display, EGL_VERSION), "1.3 Internal version 1.4.1");
    EXPECT_STREQ(egl.eglQueryString(display, EGL_EXTENSIONS),
                 "eglCreatePbufferFromClientBuffer EGL_DRAVMONT_shared_image EGL_KHR_image ");
    EXPECT_STREQ(egl.eglQueryString(display, EGL_CLIENT_APIS), "OpenGL_ES OpenVG");
    EXPECT_EQ(error(), EGL_SUCCESS);
    EXPECT_EQ(egl.eglQueryString(display, 0x3056), nullptr);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
}

// eglGetError reports an error once, then EGL_SUCCESS; every entry point
// first records EGL_SUCCESS.
TEST_F(EglStateTest, GetErrorReportsOnceThenSuccess) {
    EXPECT_EQ(egl.eglQueryString(7, EGL_VENDOR), nullptr);
    EXPECT_EQ(error(), EGL_BAD_DISPLAY);
    EXPECT_EQ(error(), EGL_SUCCESS);
    EXPECT_EQ(egl.eglQueryString(7, EGL_VENDOR), nullptr);
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);  // records EGL_SUCCESS over the earlier error
    EXPECT_EQ(error(), EGL_SUCCESS);
}

// An allocation failure with no thread record reaches the failing thread as
// EGL_BAD_ALLOC until it gets a record; another thread's calls neither see
// nor clear it.
TEST_F(EglStateTest, AllocationFailureWithoutRecordReachesThatThread) {
    EGLDisplay display = initialisedDisplay();  // this thread takes the preallocated record
    std::binary_semaphore failed(0), checked(0), done(0);
    EGLint seen[4] = {};
    std::thread worker([&] {
        host::failNth("os_malloc", 1);  // the worker's new thread record
        EXPECT_EQ(egl.eglGetDisplay(0), display);
        failed.release();
        checked.acquire();
        seen[0] = egl.eglGetError();
        seen[1] = egl.eglGetError();  // no record yet: still there
        EXPECT_STREQ(egl.eglQueryString(display, EGL_VENDOR), "Norvik, Inc");  // gets a record
        seen[2] = egl.eglGetError();
        done.release();
    });
    failed.acquire();
    EXPECT_STREQ(egl.eglQueryString(display, EGL_VERSION), "1.3 Internal version 1.4.1");
    seen[3] = egl.eglGetError();
    checked.release();
    done.acquire();
    worker.join();
    EXPECT_EQ(seen[0], EGL_BAD_ALLOC);
    EXPECT_EQ(seen[1], EGL_BAD_ALLOC);
    EXPECT_EQ(seen[2], EGL_SUCCESS);
    EXPECT_EQ(seen[3], EGL_SUCCESS);
}

// Without the GPU layer there is no state: calls fail, eglGetError reports
// EGL_BAD_ALLOC, and the next call tries again.
TEST_F(EglStateTest, FailedInitialisationIsRetried) {
    host::failAlways("pxl_library_open");
    EXPECT_EQ(egl.eglGetDisplay(0), 0u);
    EXPECT_EQ(error(), EGL_BAD_ALLOC);
    host::failAlways("pxl_library_open", false);
    host::setPxlDeviceCount(0);
    EXPECT_EQ(egl.eglGetDisplay(0), 0u);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    host::resetPxl();
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 1);
}

// A failed list-lock allocation leaves the display uninitialised.
TEST_F(EglStateTest, InitializeFailsWithoutLockMemory) {
    EGLDisplay display = egl.eglGetDisplay(0);
    host::failNth("os_malloc", 1);
    EXPECT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_FALSE);
    EXPECT_EQ(error(), EGL_NOT_INITIALIZED);
    EGLint initialised = -1;
    EXPECT_EQ(egl.eglQueryDisplay(display, 0xFFFF, &initialised), EGL_TRUE);
    EXPECT_EQ(initialised, 0);
    EXPECT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    EXPECT_EQ(egl.eglQueryDisplay(display, 0xFFFF, &initialised), EGL_TRUE);
    EXPECT_EQ(initialised, 1);
}

// Decision pinned: the preallocated first thread record holds no user of
// the thread-list lock. A program whose one thread made every call releases
// the state at eglTerminate of its last display, client modules unloaded;
// initialising twice adds one user, not two.
TEST_F(EglStateTest, TerminateOfLastDisplayReleasesStateAndUnloadsClients) {
    EGLDisplay display = initialisedDisplay();
    ASSERT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);  // loads the OpenVG library
    EXPECT_EQ(host::moduleLoadCount(u"libOpenVG.dll"), 1);
    ASSERT_EQ(egl.eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(host::moduleLoadCount(u"libOpenVG.dll"), 0);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    EXPECT_EQ(host::pxlOpenDevices(), 0);
    // The next call builds the state again.
    host::clearTraces();
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 1);
    EXPECT_EQ(egl.eglQueryAPI(), static_cast<EGLenum>(EGL_OPENGL_ES_API));
}

// A second thread's record keeps the state past eglTerminate; that thread's
// end releases it without unloading the client modules.
TEST_F(EglStateTest, AnotherThreadsRecordKeepsStateUntilItEnds) {
    EGLDisplay display = initialisedDisplay();
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    std::binary_semaphore named(0), terminated(0);
    std::thread worker([&] {
        EXPECT_EQ(egl.eglQueryAPI(), static_cast<EGLenum>(EGL_OPENGL_ES_API));  // its own record
        named.release();
        terminated.acquire();
    });
    named.acquire();
    ASSERT_EQ(egl.eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 1);
    terminated.release();
    worker.join();  // thread detach releases its record, then the state
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    EXPECT_EQ(host::moduleLoadCount(u"libOpenVG.dll"), 1);
    unload();
    // The client module stays loaded, as a release by a thread leaves it.
    EXPECT_EQ(freeClientModules(), 1);
}

// eglReleaseThread of the only thread with no initialised display releases
// the state; the next call builds it again.
TEST_F(EglStateTest, ReleaseThreadReleasesUnusedState) {
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);
    EXPECT_EQ(egl.eglReleaseThread(), EGL_TRUE);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    EXPECT_EQ(egl.eglGetDisplay(0), 1u);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 1);
}

// The current display is the display the thread named last; a display freed
// by eglTerminate is no thread's current display any more.
TEST_F(EglStateTest, TerminatedDisplayIsNoLongerCurrentAnywhere) {
    EGLDisplay first = initialisedDisplay(0);
    EGLDisplay second = initialisedDisplay(1);
    EXPECT_EQ(egl.eglGetCurrentDisplay(), second);
    EXPECT_EQ(egl.eglQueryString(first, EGL_VENDOR) != nullptr, true);
    EXPECT_EQ(egl.eglGetCurrentDisplay(), first);
    EXPECT_EQ(egl.eglQueryString(9, EGL_VENDOR), nullptr);  // a miss names no display
    EXPECT_EQ(egl.eglGetCurrentDisplay(), 0u);

    std::binary_semaphore named(0), terminated(0), checked(0);
    EGLDisplay workerSees = 99;
    std::thread worker([&] {
        egl.eglQueryString(second, EGL_VENDOR);
        named.release();
        terminated.acquire();
        workerSees = egl.eglGetCurrentDisplay();
        checked.release();
    });
    named.acquire();
    ASSERT_EQ(egl.eglTerminate(second), EGL_TRUE);
    EGLint count = 0;
    ASSERT_EQ(egl.eglGetDisplays(nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 1);  // the record was freed
    terminated.release();
    checked.acquire();
    worker.join();
    EXPECT_EQ(workerSees, 0u);
    EXPECT_EQ(egl.eglTerminate(first), EGL_TRUE);
}

// Process detach terminates every initialised display, also those behind an
// uninitialised one, and frees their surfaces' GPU memory.
TEST_F(EglStateTest, ProcessDetachTerminatesEveryDisplay) {
    const EGLint size[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    EGLDisplay oldest = initialisedDisplay(0);
    egl.eglGetDisplay(1);  // never initialised, between the two
    EGLDisplay newest = initialisedDisplay(2);
    EXPECT_NE(egl.eglCreatePbufferSurface(oldest, 12, size), 0u);
    EXPECT_NE(egl.eglCreatePbufferSurface(newest, 12, size), 0u);
    EXPECT_EQ(host::pxlLiveAllocations(), 2);
    unload();
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
}

// Surface handles count from 1 on each display and are never reused.
TEST_F(EglStateTest, SurfaceHandlesCountPerDisplay) {
    const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLDisplay first = initialisedDisplay(0);
    EGLDisplay second = initialisedDisplay(1);
    EXPECT_EQ(egl.eglCreatePbufferSurface(first, 1, size), 1u);
    EXPECT_EQ(egl.eglCreatePbufferSurface(first, 1, size), 2u);
    EXPECT_EQ(egl.eglDestroySurface(first, 2), EGL_TRUE);
    EXPECT_EQ(egl.eglCreatePbufferSurface(first, 1, size), 3u);
    EXPECT_EQ(egl.eglCreatePbufferSurface(second, 1, size), 1u);
    EGLSurface handles[8] = {};
    EGLint count = 0;
    ASSERT_EQ(egl.eglGetSurfaces(first, handles, 8, &count), EGL_TRUE);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(handles[0], 3u);
    EXPECT_EQ(handles[1], 1u);
}

// Releasing the current binding writes 0 into the thread-local-storage
// slot of the bound API; slots are numbered from 1, so a slot number is
// written only when one was allocated.
TEST_F(EglStateTest, ReleasingBindingClearsSlotOfBoundApi) {
    EGLDisplay display = initialisedDisplay();
    std::vector<std::string> allocations = traceLines("os", "os_tls_alloc");
    ASSERT_EQ(allocations.size(), 2u);
    std::string esSlot = allocations[0].substr(allocations[0].find("-> ") + 3);
    std::string vgSlot = allocations[1].substr(allocations[1].find("-> ") + 3);
    host::trace("os").clear();
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    EXPECT_EQ(traceLines("os", "os_tls_write"),
              std::vector<std::string>{"os_tls_write " + esSlot + " 0"});
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    host::trace("os").clear();
    EXPECT_EQ(egl.eglMakeCurrent(0, 0, 0, 0), EGL_TRUE);
    EXPECT_EQ(traceLines("os", "os_tls_write"),
              std::vector<std::string>{"os_tls_write " + vgSlot + " 0"});
    EXPECT_EQ(egl.eglGetCurrentDisplay(), 0u);
    EXPECT_EQ(egl.eglGetCurrentContext(), 0u);
    EXPECT_EQ(egl.eglGetCurrentSurface(EGL_DRAW), 0u);
}

// eglQueryDisplay needs no initialisation.
TEST_F(EglStateTest, QueryDisplayAnswersVendorNames) {
    EGLDisplay display = egl.eglGetDisplay(0);
    EGLint value = -1;
    EXPECT_EQ(egl.eglQueryDisplay(display, 0xFFFE, &value), EGL_TRUE);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(egl.eglQueryDisplay(display, 0xFFFF, &value), EGL_TRUE);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(egl.eglQueryDisplay(display, 0x3000, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
}

}  // namespace
}  // namespace egltest
