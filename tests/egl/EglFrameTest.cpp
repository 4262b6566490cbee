// One frame end to end, as an application makes it: every EGL call goes
// through the proxy "libEGL.dll" (whose forwarders reach the vendor
// library), drawing goes through the OpenGL ES 2.0 stand-in, and the frame
// ends on the in-memory screen (GDI path) or in the display driver's flip
// (flip path). The proxy's pacing runs on the manual clock and its slow
// mode on a registry file of the test's own.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <type_traits>
#include <unistd.h>

#include "EglTestSupport.h"
#include "contracts/egl/DisplayDriver.h"
#include "eglproxy/EglProxy.h"
#include "contracts/platform/registry.h"
#include "contracts/platform/shell.h"

namespace egltest {
namespace {

constexpr int WINDOW_X = 100, WINDOW_Y = 50, WINDOW_W = 240, WINDOW_H = 320;

// The proxy's own entries are called by applications, and call the vendor
// library's, through the vendor library's function types: a call through a
// pointer of another type (handles as void* against pointer-sized words) is
// undefined, and the function-type check of the fuzz build reports it.
TEST(EglProxyFunctionTypes, ProxyEntriesHaveTheVendorLibraryFunctionTypes) {
    EXPECT_TRUE((std::is_same_v<decltype(&eglproxy::eglChooseConfig),
                                decltype(EglFunctions::eglChooseConfig)>));
    EXPECT_TRUE((std::is_same_v<decltype(&eglproxy::eglCreateWindowSurface),
                                decltype(EglFunctions::eglCreateWindowSurface)>));
    EXPECT_TRUE((std::is_same_v<decltype(&eglproxy::eglSwapBuffers),
                                decltype(EglFunctions::eglSwapBuffers)>));
    EXPECT_TRUE(
        (std::is_same_v<eglproxy::ChooseConfigFn, decltype(EglFunctions::eglChooseConfig)>));
    EXPECT_TRUE((std::is_same_v<eglproxy::CreateWindowSurfaceFn,
                                decltype(EglFunctions::eglCreateWindowSurface)>));
    EXPECT_TRUE((std::is_same_v<eglproxy::SwapBuffersFn, decltype(EglFunctions::eglSwapBuffers)>));
    EXPECT_TRUE((std::is_same_v<eglproxy::WaitFn, decltype(EglFunctions::eglWaitClient)>));
}

class EglFrameTest : public EglModuleTest {
protected:
    void SetUp() override {
        EglModuleTest::SetUp();
        registryPath_ = ::testing::TempDir() + "egl-frame-registry-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                        std::to_string(getpid());
        std::remove(registryPath_.c_str());
        host::setRegistryFile(registryPath_);
        host::resetRegistry();
        host::useManualClock(1000);
        host::setScreenSize(480, 640);
        window = host::createTestWindow(WINDOW_X, WINDOW_Y, WINDOW_W, WINDOW_H);
        proxy = LoadLibraryW(u"libEGL.dll");
        ASSERT_NE(proxy, nullptr);
        app.resolve(proxy);
        gles = LoadLibraryW(u"libGLESv2.dll");
        clearColor = reinterpret_cast<decltype(clearColor)>(GetProcAddressW(gles, u"glClearColor"));
        scissor = reinterpret_cast<decltype(scissor)>(GetProcAddressW(gles, u"glScissor"));
        enable = reinterpret_cast<decltype(enable)>(GetProcAddressW(gles, u"glEnable"));
        clear = reinterpret_cast<decltype(clear)>(GetProcAddressW(gles, u"glClear"));
        ASSERT_TRUE(clearColor && scissor && enable && clear);
    }

    void TearDown() override {
        if (gles) FreeLibrary(gles);
        if (proxy) FreeLibrary(proxy);
        host::destroyTestWindow(window);
        host::useRealClock();
        host::setRegistryFile("");
        std::remove(registryPath_.c_str());
        EglModuleTest::TearDown();
    }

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

    // Display, configuration, window surface and an OpenGL ES 2.0 context,
    // current, all through the proxy.
    void startApplication() {
        display = app.eglGetDisplay(0);
        ASSERT_EQ(display, 1u);
        EGLint major = 0, minor = 0;
        ASSERT_EQ(app.eglInitialize(display, &major, &minor), EGL_TRUE);
        EXPECT_EQ(major * 10 + minor, 13);
        const EGLint wanted[] = {EGL_RED_SIZE,   4, EGL_GREEN_SIZE, 4, EGL_BLUE_SIZE, 4,
                                 EGL_ALPHA_SIZE, 4, EGL_NONE};
        EGLConfig configs[36] = {};
        EGLint count = 0;
        ASSERT_EQ(app.eglChooseConfig(display, wanted, configs, 36, &count), EGL_TRUE);
        // The proxy's colour floor leaves the 8888 configurations only.
        EXPECT_EQ(count, 9);
        EGLint direct = 0;
        EXPECT_EQ(egl.eglChooseConfig(display, wanted, nullptr, 0, &direct), EGL_TRUE);
        EXPECT_EQ(direct, 18);
        config = 12;
        EXPECT_NE(std::find(configs, configs + count, config), configs + count);
        surface = app.eglCreateWindowSurface(display, config, window, nullptr);
        ASSERT_NE(surface, 0u);
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = app.eglCreateContext(display, config, 0, version);
        ASSERT_NE(context, 0u);
        ASSERT_EQ(app.eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
    }

    void drawQuadrants() {
        enable(0x0C11);
        struct Quadrant {
            int x, y;
            float r, g, b;
        } quadrants[] = {{0, WINDOW_H / 2, 1, 0, 0},
                         {WINDOW_W / 2, WINDOW_H / 2, 0, 1, 0},
                         {0, 0, 0, 0, 1},
                         {WINDOW_W / 2, 0, 1, 1, 1}};
        for (const Quadrant& q : quadrants) {
            clearColor(q.r, q.g, q.b, 1);
            scissor(q.x, q.y, WINDOW_W / 2, WINDOW_H / 2);
            clear(0x4000);
        }
    }

    void endApplication() {
        EXPECT_EQ(app.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
        EXPECT_EQ(app.eglDestroyContext(display, context), EGL_TRUE);
        EXPECT_EQ(app.eglDestroySurface(display, surface), EGL_TRUE);
        EXPECT_EQ(app.eglTerminate(display), EGL_TRUE);
    }

    std::vector<std::string> sleeps() { return host::trace("timer").linesStartingWith("Sleep"); }
    std::vector<std::string> frame() { return host::trace("frame").lines(); }

    std::string registryPath_;
    HMODULE proxy = nullptr;
    HMODULE gles = nullptr;
    EglFunctions app;
    HWND window = nullptr;
    EGLDisplay display = 0;
    EGLConfig config = 0;
    EGLSurface surface = 0;
    EGLContext context = 0;
    void (*clearColor)(float, float, float, float) = nullptr;
    void (*scissor)(std::int32_t, std::int32_t, std::int32_t, std::int32_t) = nullptr;
    void (*enable)(std::uint32_t) = nullptr;
    void (*clear)(std::uint32_t) = nullptr;
};

// The GDI path: make-current tells the client the window's buffers, the
// swap flushes, swaps, blits and paces, and the four quadrants the client
// drew are on the screen at the window's position in their colours.
TEST_F(EglFrameTest, OneFrameThroughTheProxyReachesTheScreen) {
    host::fillScreen(0x202020);
    startApplication();
    EXPECT_EQ(frame(), (std::vector<std::string>{
                           "gles2.fill words=22",
                           "gles2.createContext share=0 display=1 tls=" +
                               frame()[1].substr(frame()[1].find("tls=") + 4),
                           "InitializeFlipping 0x1001",
                           "gles2.createSurface config=12 -> #2",
                           "gles2.allocSurfaceMemory #1 size=327680 -> 0",
                           "gles2.allocSurfaceMemory #1 size=327680 -> 0",
                           "gles2.makeCurrent #1 draw=240x320 pitch=1024 bytes=4 colour=set "
                           "read=240x320 pitch=1024 "
                           "bytes=4 colour=set",
                           "gles2.viewport 0 0 240 320",
                           "gles2.scissor 0 0 240 320",
                       }));
    drawQuadrants();
    host::clearTraces();
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(frame(), (std::vector<std::string>{"gles2.glFlush", "gles2.swap #1 mode=0 index=0"}));
    std::vector<std::string> gdi = host::trace("gdi").lines();
    auto at = [&](const char* prefix) {
        return std::find_if(gdi.begin(), gdi.end(),
                            [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    ASSERT_NE(at("StretchDIBits"), gdi.end());
    EXPECT_LT(at("GetDC"), at("ExtEscape"));
    EXPECT_LT(at("ExtEscape"), at("StretchDIBits"));
    EXPECT_LT(at("StretchDIBits"), at("ReleaseDC"));
    EXPECT_NE(at("StretchDIBits")
                  ->find(" 0 0 240 320 0 0 240 320 256x-320 32 bpp compression 3 0xCC0020"),
              std::string::npos)
        << *at("StretchDIBits");
    EXPECT_EQ(sleeps(), std::vector<std::string>{"Sleep 17"})
        << "the first swap is its own reference";

    auto pixel = [](int x, int y) { return host::screenPixel(WINDOW_X + x, WINDOW_Y + y); };
    EXPECT_EQ(pixel(0, 0), 0xFF0000u);
    EXPECT_EQ(pixel(119, 159), 0xFF0000u);
    EXPECT_EQ(pixel(120, 0), 0x00FF00u);
    EXPECT_EQ(pixel(239, 159), 0x00FF00u);
    EXPECT_EQ(pixel(0, 160), 0x0000FFu);
    EXPECT_EQ(pixel(119, 319), 0x0000FFu);
    EXPECT_EQ(pixel(120, 160), 0xFFFFFFu);
    EXPECT_EQ(pixel(239, 319), 0xFFFFFFu);
    EXPECT_EQ(pixel(-1, 0), 0x202020u);
    EXPECT_EQ(pixel(240, 0), 0x202020u);
    EXPECT_EQ(pixel(0, 320), 0x202020u);
    EXPECT_EQ(pixel(0, -1), 0x202020u);
    endApplication();
}

// The flip path: the client's buffer index and wait callback, the display
// driver's flip with the flip record, then the client's swap; no blit.
TEST_F(EglFrameTest, OneFrameThroughTheProxyFlips) {
    host::panelSettings().words[14] = 2;
    startApplication();
    drawQuadrants();
    host::clearTraces();
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(
        frame(),
        (std::vector<std::string>{
            "gles2.glFlush",
            "gles2.bufferIndex #1 -> 1",
            "ClaimFreeBuffer 7 9",
            "gles2.waitCallback #1 -> 7",
            "ScreenUpdateByFlip 0x1001 memory=set,set window=set width=240 row=256 height=320 "
            "header=set new=1",
            "gles2.swap #1 mode=2 index=1",
        }));
    EXPECT_TRUE(host::trace("gdi").linesStartingWith("StretchDIBits").empty());
    HMODULE ddi = LoadLibraryW(u"ddi.dll");
    auto lastRecord = reinterpret_cast<void (*)(egl::FlipRecord*)>(
        GetProcAddressW(ddi, u"ddiTestLastFlipRecord"));
    ASSERT_NE(lastRecord, nullptr);
    egl::FlipRecord record{};
    lastRecord(&record);
    FreeLibrary(ddi);
    EXPECT_EQ(record.window, window);
    EXPECT_EQ(record.width, 240u);
    EXPECT_EQ(record.rowLength, 256u);
    EXPECT_EQ(record.height, 320u);
    EXPECT_EQ(pxl_translate_physaddr(record.memory0, nullptr), record.memory1);
    endApplication();
}

// Pacing on the manual clock: 5 ms between swaps sleeps 12, 20 ms sleeps
// nothing; swaps of other surfaces are only forwarded.
TEST_F(EglFrameTest, WindowSwapsArePaced) {
    startApplication();
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);  // sleeps 17
    host::clearTraces();
    host::advanceClock(5);
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(sleeps(), std::vector<std::string>{"Sleep 12"});
    host::clearTraces();
    host::advanceClock(20);
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_TRUE(sleeps().empty());

    // A current pbuffer: forwarded, no flush, no pacing, nothing presented.
    EGLSurface pbuffer = app.eglCreatePbufferSurface(display, config, nullptr);
    ASSERT_NE(pbuffer, 0u);
    ASSERT_EQ(app.eglMakeCurrent(display, pbuffer, pbuffer, context), EGL_TRUE);
    host::clearTraces();
    EXPECT_EQ(app.eglSwapBuffers(display, pbuffer), EGL_TRUE);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_TRUE(frame().empty());
    ASSERT_EQ(app.eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
    EXPECT_EQ(app.eglDestroySurface(display, pbuffer), EGL_TRUE);
    endApplication();
}

// Slow mode: with SlowMode 1 every window swap is followed by the vendor
// eglWaitClient (the client's finish); a change is seen within 10 s.
TEST_F(EglFrameTest, SlowModeWaitsForTheClient) {
    setSlowMode(1);
    startApplication();
    host::clearTraces();
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(frame(), (std::vector<std::string>{"gles2.glFlush", "gles2.swap #1 mode=0 index=0",
                                                 "gles2.finish"}));
    setSlowMode(0);
    host::advanceClock(9000);
    host::clearTraces();
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(frame().back(), "gles2.finish") << "the cached value holds";
    host::advanceClock(1001);
    host::clearTraces();
    ASSERT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(frame().back(), "gles2.swap #1 mode=0 index=0") << "re-read after 10,000 ms";
    endApplication();
}

// The proxy's export directory: the vendor's 128 names in byte order, 125
// of them forwarders that resolve to the vendor's own exports.
TEST_F(EglFrameTest, ProxyExportsMatchTheVendorLibrary) {
    const ModuleImage* vendor = host::moduleImage(module_);
    const ModuleImage* own = host::moduleImage(proxy);
    ASSERT_TRUE(vendor && own);
    EXPECT_STREQ(own->directoryName, "libEGL.dll");
    ASSERT_EQ(own->exportCount, 128u);
    std::vector<std::string> names;
    for (unsigned i = 0; i < vendor->exportCount; ++i) names.push_back(vendor->exports[i].name);
    std::sort(names.begin(), names.end());
    std::set<std::string> ownEntries = {"eglChooseConfig", "eglCreateWindowSurface",
                                        "eglSwapBuffers"};
    for (unsigned i = 0; i < own->exportCount; ++i) {
        const ModuleExport& entry = own->exports[i];
        EXPECT_EQ(entry.name, names[i]) << "ordinal " << i + 1;
        std::u16string wide = host::widen(entry.name);
        FARPROC viaProxy = GetProcAddressW(proxy, wide.c_str());
        FARPROC vendorEntry = GetProcAddressW(module_, wide.c_str());
        if (ownEntries.count(entry.name))
            EXPECT_NE(viaProxy, vendorEntry) << entry.name;
        else
            EXPECT_EQ(viaProxy, vendorEntry) << entry.name;
    }
}

// Without OpenGL ES the window swap goes on without a flush; without the
// vendor library the proxy's own entries answer EGL_FALSE or 0 and nothing
// else happens.
TEST_F(EglFrameTest, MissingLibrariesThroughTheProxy) {
    FreeLibrary(gles);
    gles = nullptr;
    FreeLibrary(proxy);
    host::failAlways("module:libglesv2");
    proxy = LoadLibraryW(u"libEGL.dll");
    ASSERT_NE(proxy, nullptr);
    app.resolve(proxy);
    host::failAlways("module:libglesv2", false);
    display = app.eglGetDisplay(0);
    ASSERT_EQ(app.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    surface = app.eglCreateWindowSurface(display, 12, window, nullptr);
    EGLSurface pbuffer = app.eglCreatePbufferSurface(display, 12, nullptr);
    context = app.eglCreateContext(display, 12, 0, nullptr);
    ASSERT_EQ(app.eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
    host::clearTraces();
    EXPECT_EQ(app.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(frame(), std::vector<std::string>{"gles1.swap #1 mode=0 index=0"});  // no glFlush
    EXPECT_EQ(app.eglDestroySurface(display, pbuffer), EGL_TRUE);
    endApplication();
    FreeLibrary(proxy);

    host::failAlways("module:libegl_org");
    proxy = LoadLibraryW(u"libEGL.dll");
    ASSERT_NE(proxy, nullptr);
    auto choose =
        reinterpret_cast<EGLBoolean (*)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*)>(
            GetProcAddressW(proxy, u"eglChooseConfig"));
    auto create = reinterpret_cast<EGLSurface (*)(EGLDisplay, EGLConfig, HWND, const EGLint*)>(
        GetProcAddressW(proxy, u"eglCreateWindowSurface"));
    auto swap = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface)>(
        GetProcAddressW(proxy, u"eglSwapBuffers"));
    ASSERT_NE(choose, nullptr);
    ASSERT_NE(create, nullptr);
    ASSERT_NE(swap, nullptr);
    EGLint count = 0x5A5A;
    EXPECT_EQ(choose(1, nullptr, nullptr, 0, &count), EGL_FALSE);
    EXPECT_EQ(count, 0x5A5A);
    EXPECT_EQ(create(1, 12, window, nullptr), 0u);
    // The failed creation remembered surface 0: its swap is flushed and
    // paced, and answers EGL_FALSE.
    host::clearTraces();
    EXPECT_EQ(swap(1, 0), EGL_FALSE);
    EXPECT_EQ(frame(), std::vector<std::string>{"gles2.glFlush"});
    host::failAlways("module:libegl_org", false);
}

}  // namespace
}  // namespace egltest
