// The EGL proxy loaded as an application loads it, in front of stand-in
// vendor EGL and OpenGL ES libraries that record what reaches them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "contracts/platform/loader.h"
#include "contracts/platform/registry.h"
#include "contracts/platform/shell.h"

namespace {

using EGLint = std::int32_t;
using EGLBoolean = std::uint32_t;
using EGLDisplay = std::uintptr_t;
using EGLConfig = std::uintptr_t;
using EGLSurface = std::uintptr_t;

constexpr EGLint EGL_BLUE_SIZE = 0x3022;
constexpr EGLint EGL_GREEN_SIZE = 0x3023;
constexpr EGLint EGL_RED_SIZE = 0x3024;
constexpr EGLint EGL_DEPTH_SIZE = 0x3025;
constexpr EGLint EGL_CONFIG_ID = 0x3028;
constexpr EGLint EGL_SURFACE_TYPE = 0x3033;
constexpr EGLint EGL_NONE = 0x3038;
constexpr EGLint EGL_DONT_CARE = -1;

// What reached the stand-in libraries, in order.
std::vector<std::string> calls;
// Holds the vendor's view of the most recent attribute list only, since each eglChooseConfig call
// empties it first. SetUp leaves it alone, so a test reads it after its own call.
std::vector<EGLint> lastList;
// Kept for comparing addresses: equality with the caller's array shows the proxy handed the list
// on without building its own.
const EGLint* lastListPointer = nullptr;
// What the next window creation answers, with 0 standing for a failure. SetUp does not reset it,
// so a test that depends on the handle sets it before creating the window.
EGLSurface nextWindowSurface = 0;

// Records nothing. Its address is what counts: the export directory test checks that the proxy's
// forwarder for eglGetError resolves to this very function.
EGLint vendorGetError() { return 0x3000; }
// The list the test passed in: read only up to its EGL_NONE. A list the
// proxy rewrote ends in two EGL_NONE, and both are recorded.
const EGLint* callerList = nullptr;

EGLBoolean vendorChooseConfig(EGLDisplay, const EGLint* list, EGLConfig*, EGLint, EGLint* count) {
    calls.push_back("eglChooseConfig");
    lastListPointer = list;
    lastList.clear();
    // Names and values alternate, so the step is two. A null list skips the loop and leaves
    // lastList empty, which a test can tell from a list holding nothing but EGL_NONE.
    for (const EGLint* p = list; p; p += 2) {
        lastList.push_back(p[0]);
        if (p[0] == EGL_NONE) {
            // At the terminator, p[1] is past the end of a caller's array that closes with a
            // single EGL_NONE, so it is read only when the list is not the one named in
            // callerList.
            if (list != callerList) lastList.push_back(p[1]);
            break;
        }
        lastList.push_back(p[1]);
    }
    // Tests pass a null count as well. The config buffer is never written, because the tests here
    // look only at the list and the result.
    if (count) *count = 1;
    return 1;
}
EGLSurface vendorCreateWindowSurface(EGLDisplay, EGLConfig, HWND, const EGLint*) {
    calls.push_back("eglCreateWindowSurface");
    return nextWindowSurface;
}
EGLBoolean vendorSwapBuffers(EGLDisplay, EGLSurface surface) {
    // The handle goes into the entry in decimal, so a test can check which surface was swapped as
    // well as the order of the calls.
    calls.push_back("eglSwapBuffers " + std::to_string(surface));
    return 1;
}
EGLBoolean vendorWaitClient() {
    calls.push_back("eglWaitClient");
    return 1;
}
// This wait and the next leave no entry in calls. Only eglWaitClient is recorded, as the slow mode
// test looks for it.
EGLBoolean vendorWaitGL() { return 1; }
EGLBoolean vendorWaitNative() { return 1; }
void glesFlush() { calls.push_back("glFlush"); }
void glesFinish() { calls.push_back("glFinish"); }

// The entries stand in byte order of their names, the same order the last test demands of the
// proxy's table. Keep it when adding one.
const ModuleExport vendorExports[] = {
    ModuleExport{"eglChooseConfig", reinterpret_cast<FARPROC>(&vendorChooseConfig), nullptr},
    ModuleExport{"eglCreateWindowSurface", reinterpret_cast<FARPROC>(&vendorCreateWindowSurface),
                 nullptr},
    ModuleExport{"eglGetError", reinterpret_cast<FARPROC>(&vendorGetError), nullptr},
    ModuleExport{"eglSwapBuffers", reinterpret_cast<FARPROC>(&vendorSwapBuffers), nullptr},
    ModuleExport{"eglWaitClient", reinterpret_cast<FARPROC>(&vendorWaitClient), nullptr},
    ModuleExport{"eglWaitGL", reinterpret_cast<FARPROC>(&vendorWaitGL), nullptr},
    ModuleExport{"eglWaitNative", reinterpret_cast<FARPROC>(&vendorWaitNative), nullptr},
};
// The loader finds this image under the name it is registered with in SetUp, libEGL_org, not under
// the directory name given here.
const ModuleImage vendorImage{
    MODULE_IMAGE_VERSION, "LIBEGL.dll", nullptr, vendorExports, std::size(vendorExports), 1};
const ModuleExport glesExports[] = {
    ModuleExport{"glFinish", reinterpret_cast<FARPROC>(&glesFinish), nullptr},
    ModuleExport{"glFlush", reinterpret_cast<FARPROC>(&glesFlush), nullptr},
};
const ModuleImage glesImage{MODULE_IMAGE_VERSION, "libGLESv2.dll",        nullptr,
                            glesExports,          std::size(glesExports), 1};

using ChooseConfig = EGLBoolean (*)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
using CreateWindowSurface = EGLSurface (*)(EGLDisplay, EGLConfig, HWND, const EGLint*);
using SwapBuffers = EGLBoolean (*)(EGLDisplay, EGLSurface);

// Display and surface handles are both plain integers here, so the tests use this for either.
EGLSurface surfaceHandle(UINT_PTR value) { return value; }

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        // Failures set with failAlways are not undone in TearDown, so they are cleared here before
        // the next test loads anything.
        host::resetFailures();
        host::clearTraces();
        // Test name and process ID together keep tests that run in parallel processes from sharing
        // one registry file.
        registryPath_ = ::testing::TempDir() + "proxy-registry-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                        std::to_string(getpid());
        std::remove(registryPath_.c_str());
        host::setRegistryFile(registryPath_);
        host::resetRegistry();
        // Time moves under the test's control, so the expected sleep lengths are exact numbers
        // rather than ranges.
        host::useManualClock(100000);
        host::registerModuleImage(u"libEGL_org", &vendorImage);
        host::registerModuleImage(u"libGLESv2", &glesImage);
    }

    void TearDown() override {
        // Null when the test never loaded the proxy or the load failed.
        if (proxy_) FreeLibrary(proxy_);
        // Checked after the proxy is freed and before the images are unregistered: a count above 0
        // means the proxy kept a reference to a library it had loaded.
        EXPECT_EQ(host::moduleLoadCount(u"libEGL_org"), 0);
        EXPECT_EQ(host::moduleLoadCount(u"libGLESv2"), 0);
        host::registerModuleImage(u"libEGL_org", nullptr);
        host::registerModuleImage(u"libGLESv2", nullptr);
        host::useRealClock();
        host::setRegistryFile("");
        std::remove(registryPath_.c_str());
    }

    // Called by each test rather than by SetUp, so that a test can first prepare the registry or
    // make libraries fail. It returns void because the ASSERT macros need that.
    void load() {
        proxy_ = LoadLibraryW(u"libEGL.dll");
        ASSERT_NE(proxy_, nullptr);
        chooseConfig_ = reinterpret_cast<ChooseConfig>(GetProcAddressW(proxy_, u"eglChooseConfig"));
        createWindowSurface_ = reinterpret_cast<CreateWindowSurface>(
            GetProcAddressW(proxy_, u"eglCreateWindowSurface"));
        swapBuffers_ = reinterpret_cast<SwapBuffers>(GetProcAddressW(proxy_, u"eglSwapBuffers"));
        ASSERT_TRUE(chooseConfig_ && createWindowSurface_ && swapBuffers_);
    }

    // Creates the key if it is absent and opens it otherwise, so it works both before load() and
    // later, to change the value under a running proxy. The size 4 is that of a DWORD.
    void setSlowMode(DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot", 0, nullptr,
                                  0, 0xF003F, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"SlowMode", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&value), 4),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // Returns the sleeps traced since the last clearTraces, so a test clears the traces before
    // each swap it wants to measure alone.
    std::vector<std::string> sleeps() { return host::trace("timer").linesStartingWith("Sleep"); }

    std::string registryPath_;
    HMODULE proxy_ = nullptr;
    ChooseConfig chooseConfig_ = nullptr;
    CreateWindowSurface createWindowSurface_ = nullptr;
    SwapBuffers swapBuffers_ = nullptr;
};

TEST_F(ProxyTest, ChooseConfigPutsAFloorUnderTheColourSizes) {
    load();
    const EGLint n = EGL_NONE;
    // Whatever the input order, the expected list opens with blue, green and red, followed by the
    // other pairs and two EGL_NONE. In the fourth case red is 8 and then 4: the later 4 wins and
    // is raised to 5, whereas keeping the first would give 8.
    struct Case {
        const char* what;
        std::vector<EGLint> in;
        std::vector<EGLint> out;
    } cases[] = {
        {"8-bit sizes kept",
         {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, n},
         {EGL_BLUE_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_RED_SIZE, 8, n, n}},
        {"absent sizes get the floor",
         {EGL_DEPTH_SIZE, 16, n},
         {EGL_BLUE_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_RED_SIZE, 5, EGL_DEPTH_SIZE, 16, n, n}},
        {"don't-care gets the floor",
         {EGL_RED_SIZE, EGL_DONT_CARE, n},
         {EGL_BLUE_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_RED_SIZE, 5, n, n}},
        {"a later pair replaces an earlier one",
         {EGL_RED_SIZE, 8, EGL_SURFACE_TYPE, 4, EGL_RED_SIZE, 4, n},
         {EGL_BLUE_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_RED_SIZE, 5, EGL_SURFACE_TYPE, 4, n, n}},
        {"small sizes raised",
         {EGL_GREEN_SIZE, 4, EGL_BLUE_SIZE, 4, EGL_RED_SIZE, 4, n},
         {EGL_BLUE_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_RED_SIZE, 5, n, n}},
    };
    for (const Case& c : cases) {
        EGLint count = 0;
        EXPECT_EQ(chooseConfig_(surfaceHandle(1), c.in.data(), nullptr, 0, &count), 1u) << c.what;
        EXPECT_EQ(lastList, c.out) << c.what;
    }

    // A null list still reaches the vendor as a real list that carries the three floors.
    EXPECT_EQ(chooseConfig_(surfaceHandle(1), nullptr, nullptr, 0, nullptr), 1u);
    EXPECT_EQ(lastList,
              (std::vector<EGLint>{EGL_BLUE_SIZE, 5, EGL_GREEN_SIZE, 6, EGL_RED_SIZE, 5, n, n}));
}

TEST_F(ProxyTest, ChooseConfigPassesAListWithAConfigIdUnchanged) {
    load();
    // Red 4 and green 4 are both below the floor and would be raised in any other list;
    // EGL_CONFIG_ID is what keeps them as they are.
    const EGLint list[] = {EGL_RED_SIZE, 4, EGL_CONFIG_ID, 7, EGL_GREEN_SIZE, 4, EGL_NONE};
    callerList = list;
    chooseConfig_(surfaceHandle(1), list, nullptr, 0, nullptr);
    // The array is local to this test, so the global must not keep pointing at it.
    callerList = nullptr;
    EXPECT_EQ(lastListPointer, list);
}

TEST_F(ProxyTest, ChooseConfigKeepsEveryPairOfAListLongerThanItsBuffer) {
    load();
    std::vector<EGLint> list;
    // The names run from 0x3100 to 0x31C7, all distinct and clear of the colour sizes,
    // EGL_CONFIG_ID and EGL_NONE, so no pair replaces another or ends the list early.
    for (int i = 0; i < 200; ++i) {
        list.push_back(0x3100 + i);
        list.push_back(i);
    }
    list.push_back(EGL_RED_SIZE);
    list.push_back(1);
    list.push_back(EGL_NONE);
    chooseConfig_(surfaceHandle(1), list.data(), nullptr, 0, nullptr);
    // Three colour pairs make 6 entries, the 200 other pairs 400, and the terminators 2. The red
    // pair at the end of the input adds nothing, as it is merged into the leading three.
    ASSERT_EQ(lastList.size(), 6u + 400u + 2u);
    // Index 5 is the value of red, the third leading pair: the 1 asked for is raised to 5.
    EXPECT_EQ(lastList[5], 5) << "the floor holds for a long list";
    EXPECT_EQ(lastList[6], 0x3100);
    EXPECT_EQ(lastList[6 + 399], 199);
    EXPECT_EQ(lastList.back(), EGL_NONE);
}

TEST_F(ProxyTest, WindowSwapsAreFlushedAndPaced) {
    load();
    nextWindowSurface = surfaceHandle(3);
    ASSERT_EQ(createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr), surfaceHandle(3));
    // Drops the creation entry, so that the comparison below covers the swap alone.
    calls.clear();

    EXPECT_EQ(swapBuffers_(surfaceHandle(1), surfaceHandle(3)), 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"glFlush", "eglSwapBuffers 3"}));
    EXPECT_EQ(sleeps(), std::vector<std::string>{"Sleep 17"})
        << "the first swap is its own reference";

    host::clearTraces();
    // Swaps are held 17 ms apart: 5 ms have passed, so 12 remain.
    host::advanceClock(5);
    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_EQ(sleeps(), std::vector<std::string>{"Sleep 12"});

    host::clearTraces();
    // 20 ms is already more than 17, so there is nothing to wait for.
    host::advanceClock(20);
    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_TRUE(sleeps().empty());

    host::clearTraces();
    // The swap that did not sleep still became the new reference: 17 - 16 leaves 1. Measured from
    // the swap before it, at least 36 ms would have passed and no sleep would follow.
    host::advanceClock(16);
    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_EQ(sleeps(), std::vector<std::string>{"Sleep 1"});
}

TEST_F(ProxyTest, OtherSurfacesAreOnlyForwarded) {
    load();
    nextWindowSurface = surfaceHandle(3);
    createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr);
    nextWindowSurface = surfaceHandle(4);
    createWindowSurface_(surfaceHandle(1), 0, nullptr,
                         nullptr);  // the newest window is remembered
    calls.clear();

    swapBuffers_(surfaceHandle(1), surfaceHandle(3));  // an older window
    swapBuffers_(surfaceHandle(1), surfaceHandle(9));  // a pbuffer
    EXPECT_EQ(calls, (std::vector<std::string>{"eglSwapBuffers 3", "eglSwapBuffers 9"}));
    EXPECT_TRUE(sleeps().empty());

    nextWindowSurface = 0;  // a failed creation is remembered too
    createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr);
    calls.clear();
    // Surface 4 was the remembered window until the failed creation put 0 in its place, so its
    // swap now goes through without a flush.
    swapBuffers_(surfaceHandle(1), surfaceHandle(4));
    EXPECT_EQ(calls, std::vector<std::string>{"eglSwapBuffers 4"});
}

TEST_F(ProxyTest, SlowModeWaitsForTheClientAndIsReReadEveryTenSeconds) {
    setSlowMode(1);
    load();
    nextWindowSurface = surfaceHandle(3);
    createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr);
    calls.clear();

    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_EQ(calls, (std::vector<std::string>{"glFlush", "eglSwapBuffers 3", "eglWaitClient"}));

    setSlowMode(0);
    // Only 9000 ms have passed since the first swap, so the 0 just written to the registry is not
    // seen yet.
    host::advanceClock(9000);
    calls.clear();
    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_EQ(calls.back(), "eglWaitClient") << "the cached value holds for 10 s";

    // Brings the total to at least 10100 ms, past the 10 s limit.
    host::advanceClock(1100);
    calls.clear();
    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_EQ(calls.back(), "eglSwapBuffers 3") << "re-read after 10 s";
}

TEST_F(ProxyTest, SlowModeValueOfTheWrongTypeReadsAsOff) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot", 0, nullptr, 0,
                              0xF003F, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // One character and its terminator take 4 bytes, 01 00 00 00 in little-endian order, exactly
    // those of a DWORD 1. Size and content both match an enabled setting, so only the type can
    // make it read as off.
    const char16_t one[] = u"\x0001";
    ASSERT_EQ(
        RegSetValueExW(key, u"SlowMode", 0, REG_SZ, reinterpret_cast<const BYTE*>(one), sizeof one),
        ERROR_SUCCESS);
    RegCloseKey(key);
    load();
    nextWindowSurface = surfaceHandle(3);
    createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr);
    calls.clear();
    swapBuffers_(surfaceHandle(1), surfaceHandle(3));
    EXPECT_EQ(calls.back(), "eglSwapBuffers 3");
}

TEST_F(ProxyTest, MissingLibrariesMakeTheOwnEntriesFailQuietly) {
    // Set before load(), which must still succeed: the proxy itself loads without either library.
    host::failAlways("module:libegl_org");
    host::failAlways("module:libglesv2");
    load();
    EGLint list[] = {EGL_NONE};
    EXPECT_EQ(chooseConfig_(surfaceHandle(1), list, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr), 0u);
    // Surface 0 equals what the failed creation left remembered, while surface 2 does not, so the
    // window path and the plain forwarding path are both tried.
    EXPECT_EQ(swapBuffers_(surfaceHandle(1), 0), 0u);
    EXPECT_EQ(swapBuffers_(surfaceHandle(1), surfaceHandle(2)), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(GetProcAddressW(proxy_, u"eglGetError"), nullptr)
        << "forwarders need the vendor library";
}

TEST_F(ProxyTest, WithoutOpenGlEsTheSwapGoesOnWithoutAFlush) {
    host::failAlways("module:libglesv2");
    load();
    nextWindowSurface = surfaceHandle(3);
    createWindowSurface_(surfaceHandle(1), 0, nullptr, nullptr);
    calls.clear();
    EXPECT_EQ(swapBuffers_(surfaceHandle(1), surfaceHandle(3)), 1u);
    // The window is the remembered one, so a glFlush entry would come first if the library were
    // there.
    EXPECT_EQ(calls, std::vector<std::string>{"eglSwapBuffers 3"});
}

TEST_F(ProxyTest, ExportDirectoryForwardsAllButThreeEntries) {
    load();
    const ModuleImage* image = host::moduleImage(proxy_);
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(image->directoryName, "libEGL.dll");
    ASSERT_EQ(image->exportCount, 128u);
    EXPECT_EQ(image->ordinalBase, 1u);
    int own = 0;
    for (DWORD i = 0; i < image->exportCount; ++i) {
        const ModuleExport& e = image->exports[i];
        // The strict comparison rules out duplicate names as well as wrong order. The first entry
        // has no predecessor to compare with.
        if (i > 0) {
            EXPECT_LT(std::strcmp(image->exports[i - 1].name, e.name), 0)
                << "byte order at ordinal " << i + 1;
        }
        // A forwarder names the vendor module and the same export, as in libEGL_org.eglGetError;
        // an entry without one is implemented by the proxy.
        if (e.forwarder) {
            EXPECT_EQ(std::string(e.forwarder), std::string("libEGL_org.") + e.name);
        } else {
            ++own;
        }
    }
    EXPECT_EQ(own, 3);
    // Looking up a forwarded name yields the vendor's own function, while eglSwapBuffers must
    // yield the proxy's, or swaps would bypass the flush and the pacing.
    EXPECT_EQ(GetProcAddressW(proxy_, u"eglGetError"), reinterpret_cast<FARPROC>(&vendorGetError));
    EXPECT_NE(GetProcAddressW(proxy_, u"eglSwapBuffers"),
              reinterpret_cast<FARPROC>(&vendorSwapBuffers));
    EXPECT_EQ(GetProcAddressW(proxy_, MAKEINTRESOURCEW(1)),
              GetProcAddressW(proxy_, u"eglAcquireMutex"));
}

}  // namespace
