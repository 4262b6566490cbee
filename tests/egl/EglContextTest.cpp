// Contexts, eglMakeCurrent and presentation through the library's exports,
// with the client library and display driver stand-ins: the order and the
// arguments of the client calls, the thread-local-storage slot, both
// presentation paths with what reaches the in-memory screen, the window-size
// check, and the errors of each entry point.

#include <cstring>
#include <thread>

#include "EglTestSupport.h"
#include "contracts/egl/DisplayDriver.h"

namespace egltest {
namespace {

constexpr EGLConfig CONFIG_8888 = 12;  // 8888, depth 24, stencil 8
constexpr EGLConfig CONFIG_565 = 9;    // 565, depth 24, stencil 8
constexpr EGLConfig CONFIG_4444 = 3;   // 4444, depth 24, stencil 8
constexpr EGLConfig CONFIG_5551 = 6;   // 5551, depth 24, stencil 8
constexpr int WINDOW_X = 10, WINDOW_Y = 20;

// The drawing calls the OpenGL ES 2.0 stand-in exports, as an application
// reaches them.
struct GlCalls {
    HMODULE module = nullptr;
    void (*clearColor)(float, float, float, float) = nullptr;
    void (*scissor)(std::int32_t, std::int32_t, std::int32_t, std::int32_t) = nullptr;
    void (*enable)(std::uint32_t) = nullptr;
    void (*clear)(std::uint32_t) = nullptr;

    void load() {
        module = LoadLibraryW(u"libGLESv2.dll");
        clearColor =
            reinterpret_cast<decltype(clearColor)>(GetProcAddressW(module, u"glClearColor"));
        scissor = reinterpret_cast<decltype(scissor)>(GetProcAddressW(module, u"glScissor"));
        enable = reinterpret_cast<decltype(enable)>(GetProcAddressW(module, u"glEnable"));
        clear = reinterpret_cast<decltype(clear)>(GetProcAddressW(module, u"glClear"));
    }
    void unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
    // Four quadrants: red top left, green top right, blue bottom left, white
    // bottom right (the scissor box counts y from the bottom row).
    void drawQuadrants(int width, int height) {
        enable(0x0C11);
        struct Quadrant {
            int x, y;
            float r, g, b;
        } quadrants[] = {{0, height / 2, 1, 0, 0},
                         {width / 2, height / 2, 0, 1, 0},
                         {0, 0, 0, 0, 1},
                         {width / 2, 0, 1, 1, 1}};
        for (const Quadrant& q : quadrants) {
            clearColor(q.r, q.g, q.b, 1);
            scissor(q.x, q.y, width / 2, height / 2);
            clear(0x4000);
        }
    }
};

class EglContextTest : public EglModuleTest {
protected:
    void SetUp() override {
        EglModuleTest::SetUp();
        display = initialisedDisplay();
        host::setScreenSize(480, 640);
        window = host::createTestWindow(WINDOW_X, WINDOW_Y, 240, 320);
    }
    void TearDown() override {
        gl.unload();
        host::destroyTestWindow(window);
        EglModuleTest::TearDown();
    }

    EGLContext createContext(EGLConfig config, EGLint version = 2, EGLContext share = 0) {
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
        return egl.eglCreateContext(display, config, share, attribs);
    }

    // A window surface and an OpenGL ES 2.0 context on the config, current.
    void makeWindowCurrent(EGLConfig config = CONFIG_8888) {
        surface = egl.eglCreateWindowSurface(display, config, window, nullptr);
        ASSERT_NE(surface, 0u);
        context = createContext(config);
        ASSERT_NE(context, 0u);
        ASSERT_EQ(egl.eglMakeCurrent(display, surface, surface, context), EGL_TRUE)
            << std::hex << error();
    }

    void releaseCurrent() { EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE); }

    // The thread-local-storage slot the client library was given.
    int esTlsSlot() {
        for (const std::string& line : host::trace("clientapi").lines()) {
            auto at = line.find(" tls=");
            if (at != std::string::npos) return std::atoi(line.c_str() + at + 5);
        }
        return 0;
    }

    std::vector<std::string> frame() { return host::trace("frame").lines(); }
    std::vector<std::string> gdi(const char* prefix) { return traceLines("gdi", prefix); }

    DWORD pixelInWindow(int x, int y) { return host::screenPixel(WINDOW_X + x, WINDOW_Y + y); }

    EGLDisplay display = 0;
    HWND window = nullptr;
    EGLSurface surface = 0;
    EGLContext context = 0;
    GlCalls gl;
};

// True when `lines` holds every entry of `expected` in this order (others may
// lie between).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& want : expected) {
        while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
        if (at == lines.size()) {
            std::string all;
            for (const std::string& line : lines) all += "  " + line + "\n";
            return ::testing::AssertionFailure() << "missing in order: \"" << want << "\"\n" << all;
        }
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Context creation loads the client library, creates its context with the
// display, the TLS slot and the callbacks, and starts flipping; the first
// make-current creates the surface object, allocates colour and depth
// buffers for the padded window (256 x 320 x 4 bytes), hands the
// descriptors over and sets viewport and scissor; the TLS slot names the
// client context while it is current.
TEST_F(EglContextTest, CreateAndMakeCurrentCallOrder) {
    surface = egl.eglCreateWindowSurface(display, CONFIG_8888, window, nullptr);
    context = createContext(CONFIG_8888);
    ASSERT_NE(context, 0u);
    EXPECT_TRUE(inOrder(
        frame(), {"gles2.fill words=22",
                  "gles2.createContext share=0 display=1 tls=", "InitializeFlipping 0x1001"}));
    int slot = esTlsSlot();
    ASSERT_GT(slot, 0);
    host::clearTraces();
    ASSERT_EQ(egl.eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
    EXPECT_TRUE(inOrder(
        frame(),
        {"gles2.createSurface config=12 -> #2", "gles2.allocSurfaceMemory #1 size=327680 -> 0",
         "gles2.allocSurfaceMemory #1 size=327680 -> 0",
         "gles2.makeCurrent #1 draw=240x320 pitch=1024 bytes=4 colour=set read=240x320 "
         "pitch=1024 bytes=4 colour=set",
         "gles2.viewport 0 0 240 320", "gles2.scissor 0 0 240 320"}));
    void* client = egl.eglGetContext(2);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(os_tls_read(slot), client);
    EXPECT_EQ(egl.eglGetContext(0), nullptr);  // a 2.0 context is not selector 0's
    EXPECT_EQ(egl.eglGetCurrentContext(), context);
    EXPECT_EQ(egl.eglGetCurrentSurface(EGL_DRAW), surface);
    EXPECT_EQ(egl.eglGetCurrentDisplay(), display);
    EGLint value = 0;
    EXPECT_EQ(egl.eglQuerySurface(display, surface, EGL_WIDTH, &value), EGL_TRUE);
    EXPECT_EQ(value, 240);

    // A second binding neither sets viewport and scissor nor reallocates.
    host::clearTraces();
    ASSERT_EQ(egl.eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
    EXPECT_TRUE(traceLines("clientapi", "gles2.viewport").empty());
    EXPECT_TRUE(traceLines("clientapi", "gles2.allocSurfaceMemory").empty());

    // Releasing flushes and finishes, and clears the slot.
    host::clearTraces();
    releaseCurrent();
    EXPECT_TRUE(inOrder(frame(), {"gles2.flush", "gles2.finish"}));
    EXPECT_EQ(os_tls_read(slot), nullptr);
    EXPECT_EQ(egl.eglGetCurrentContext(), 0u);
    EXPECT_EQ(egl.eglGetCurrentDisplay(), 0u);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
    EXPECT_TRUE(inOrder(frame(), {"gles2.destroyContext #1", "TerminateFlipping 0x1001"}));
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
}

// The GDI path: the client's swap entry, then the blit between the two
// escapes; what the client drew by the descriptor's sizes and shifts is on
// the screen at the window's position in the right colours, for every
// colour layout of the catalogue.
TEST_F(EglContextTest, GdiPathPutsThePatternOnTheScreen) {
    for (EGLConfig config : {CONFIG_8888, CONFIG_565, CONFIG_4444, CONFIG_5551}) {
        SCOPED_TRACE("config " + std::to_string(config));
        host::fillScreen(0x123456);
        makeWindowCurrent(config);
        gl.load();
        gl.drawQuadrants(240, 320);
        host::clearTraces();
        ASSERT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
        EXPECT_EQ(traceLines("clientapi", "gles2.swap").size(), 1u);
        std::vector<std::string> calls = host::trace("gdi").lines();
        EXPECT_TRUE(
            inOrder(calls, {"GetDC", "ExtEscape", "StretchDIBits", "ExtEscape", "ReleaseDC"}));
        EXPECT_NE(gdi("ExtEscape")[0].find("0x3D002"), std::string::npos);
        EXPECT_NE(gdi("ExtEscape")[1].find("0x3D003"), std::string::npos);
        EXPECT_EQ(pixelInWindow(10, 10), 0xFF0000u);    // red, top left
        EXPECT_EQ(pixelInWindow(230, 10), 0x00FF00u);   // green, top right
        EXPECT_EQ(pixelInWindow(10, 310), 0x0000FFu);   // blue, bottom left
        EXPECT_EQ(pixelInWindow(230, 310), 0xFFFFFFu);  // white, bottom right
        EXPECT_EQ(pixelInWindow(119, 159), 0xFF0000u);
        EXPECT_EQ(pixelInWindow(120, 160), 0xFFFFFFu);
        EXPECT_EQ(host::screenPixel(WINDOW_X - 1, WINDOW_Y),
                  0x123456u);  // nothing outside the window
        EXPECT_EQ(host::screenPixel(WINDOW_X, WINDOW_Y - 1), 0x123456u);
        releaseCurrent();
        EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
        EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
        gl.unload();
    }
}

// The flip path (presentation mode 2): buffer index, wait callback, the
// display driver's flip with the flip record, then the client's swap;
// no blit. The new-window flag goes with the first flip only.
TEST_F(EglContextTest, FlipPathHandsTheRecordToTheDisplayDriver) {
    host::panelSettings().words[14] = 2;
    makeWindowCurrent();
    host::clearTraces();
    ASSERT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_TRUE(inOrder(
        frame(), {"gles2.bufferIndex #1 -> 1", "ClaimFreeBuffer 7 9", "gles2.waitCallback #1 -> 7",
                  "ScreenUpdateByFlip 0x1001 memory=set,set window=set width=240 row=256 "
                  "height=320 header=set new=1",
                  "gles2.swap #1 mode=2 index=1"}));
    EXPECT_TRUE(gdi("StretchDIBits").empty());
    EXPECT_TRUE(gdi("GetDC").empty());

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
    // The two descriptor words name one GPU allocation: the GPU layer maps
    // the whole CPU address to the physical address beside it.
    ASSERT_NE(record.memory0, nullptr);
    EXPECT_NE(record.memory1, 0u);
    EXPECT_EQ(pxl_translate_physaddr(record.memory0, nullptr), record.memory1);
    ASSERT_NE(record.bitmapHeader, nullptr);
    const BITMAPINFOHEADER& header = *record.bitmapHeader;
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 256);
    EXPECT_EQ(header.biHeight, -320);
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biCompression, BI_BITFIELDS);
    EXPECT_EQ(header.biClrUsed, 3u);
    // The masks follow the header: red, green, blue of the 8888 layout the
    // client was told, then a zero word.
    DWORD masks[4];
    std::memcpy(masks,
                reinterpret_cast<const char*>(record.bitmapHeader) + sizeof(BITMAPINFOHEADER),
                sizeof(masks));
    EXPECT_EQ(masks[0], 0xFF0000u);
    EXPECT_EQ(masks[1], 0xFF00u);
    EXPECT_EQ(masks[2], 0xFFu);
    EXPECT_EQ(masks[3], 0u);

    host::clearTraces();
    ASSERT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_TRUE(
        inOrder(frame(),
                {"ScreenUpdateByFlip 0x1001 memory=set,set window=set width=240 row=256 height=320 "
                 "header=set new=0"}));
    releaseCurrent();
}

// Panel bits and the swap behaviour: bit 0x2 switches presentation off
// (no client swap, no blit), bit 0x4000000 only the blit; a preserved
// surface passes the mode with 8 or-ed in.
TEST_F(EglContextTest, PanelBitsAndSwapMode) {
    makeWindowCurrent();
    struct Case {
        DWORD word0;
        DWORD word14;
        bool swap;
        bool blit;
        const char* swapLine;
    } cases[] = {
        {0, 0, true, true, "gles2.swap #1 mode=0 index=0"},
        {PANEL0_NO_PRESENT, 0, false, false, ""},
        {PANEL0_NO_BLIT, 0, true, false, "gles2.swap #1 mode=0 index=0"},
        {0, 0x31, true, true, "gles2.swap #1 mode=49 index=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word0);
        host::panelSettings().words[0] = c.word0;
        host::panelSettings().words[14] = c.word14;
        host::clearTraces();
        EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
        EXPECT_EQ(traceLines("clientapi", "gles2.swap").size(), c.swap ? 1u : 0u);
        if (c.swap) {
            EXPECT_EQ(traceLines("clientapi", "gles2.swap")[0], c.swapLine);
        }
        EXPECT_EQ(gdi("StretchDIBits").size(), c.blit ? 1u : 0u);
    }
    host::panelSettings().words[0] = 0;
    host::panelSettings().words[14] = 0;
    ASSERT_EQ(egl.eglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED),
              EGL_TRUE);
    host::clearTraces();
    EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.swap")[0], "gles2.swap #1 mode=8 index=0");
    releaseCurrent();
}

// A buffer index the client library reports outside 0 and 1 shows nothing,
// on either path.
TEST_F(EglContextTest, BadBufferIndexShowsNothing) {
    makeWindowCurrent();
    host::failAlways("clientapi:gles2:slot99");
    host::clearTraces();
    EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.swap")[0], "gles2.swap #1 mode=0 index=5");
    EXPECT_TRUE(gdi("StretchDIBits").empty());
    EXPECT_TRUE(gdi("ExtEscape").empty());
    host::panelSettings().words[14] = 2;
    host::clearTraces();
    EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.bufferIndex")[0], "gles2.bufferIndex #1 -> 5");
    EXPECT_TRUE(traceLines("ddi", "ScreenUpdateByFlip").empty());
    host::resetFailures();
    host::failAlways("module:libvegltools");
    releaseCurrent();
}

// A window whose client size changed gets new buffers at the end of the
// swap: the client finishes, both buffers are allocated for the new padded
// size (224 x 224 x 4 bytes), and the client is told the new descriptors.
TEST_F(EglContextTest, SwapRebuildsAResizedWindow) {
    makeWindowCurrent();
    host::moveTestWindow(window, WINDOW_X, WINDOW_Y, 200, 200);
    host::clearTraces();
    ASSERT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    EXPECT_TRUE(inOrder(
        frame(), {"gles2.swap #1", "gles2.finish", "gles2.allocSurfaceMemory #1 size=200704 -> 0",
                  "gles2.allocSurfaceMemory #1 size=200704 -> 0",
                  "gles2.makeCurrent #1 draw=200x200 pitch=896 bytes=4"}));
    EXPECT_TRUE(traceLines("clientapi", "gles2.createSurface").empty());
    EGLint width = 0;
    EXPECT_EQ(egl.eglQuerySurface(display, surface, EGL_WIDTH, &width), EGL_TRUE);
    EXPECT_EQ(width, 200);
    // The next blit uses the refilled chain.
    host::clearTraces();
    ASSERT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    ASSERT_EQ(gdi("StretchDIBits").size(), 1u);
    EXPECT_NE(gdi("StretchDIBits")[0].find(" 224x-200 32 bpp"), std::string::npos)
        << gdi("StretchDIBits")[0];
    releaseCurrent();
}

// A failed client make-current leaves the thread's binding and the TLS slot
// as they were.
TEST_F(EglContextTest, FailedClientMakeCurrentRestoresTheSlot) {
    makeWindowCurrent();
    int slot = esTlsSlot();
    void* before = egl.eglGetContext(2);
    EGLContext second = createContext(CONFIG_8888);
    ASSERT_NE(second, 0u);
    host::failAlways("clientapi:gles2:slot2");
    EXPECT_EQ(egl.eglMakeCurrent(display, surface, surface, second), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ALLOC);
    host::failAlways("clientapi:gles2:slot2", false);
    EXPECT_EQ(os_tls_read(slot), before);
    EXPECT_EQ(egl.eglGetCurrentContext(), context);
    EXPECT_EQ(egl.eglGetContext(2), before);
    // The context that failed is not current anywhere: it can be made
    // current and destroyed normally.
    EXPECT_EQ(egl.eglMakeCurrent(display, surface, surface, second), EGL_TRUE);
    EXPECT_EQ(egl.eglGetCurrentContext(), second);
    releaseCurrent();
    EXPECT_EQ(egl.eglDestroyContext(display, second), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
}

// Surface handles restart on every display: a swap names the display too.
TEST_F(EglContextTest, SwapComparesTheDisplay) {
    makeWindowCurrent();
    EGLDisplay other = initialisedDisplay(1);
    ASSERT_NE(other, display);
    host::clearTraces();
    EXPECT_EQ(egl.eglSwapBuffers(other, surface), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_TRUE(traceLines("clientapi", "gles2.swap").empty());
    EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    releaseCurrent();
    EXPECT_EQ(egl.eglTerminate(other), EGL_TRUE);
}

// Regression: a surface made current with an OpenGL ES 2.0 context while the
// 1.x library is loaded has its surface object destroyed through the 1.x
// library, which handed it back to nobody: the 2.0 library kept the object
// for good, one for every such surface.
TEST_F(EglContextTest, SurfaceObjectOfTheOtherEsLibraryIsFreed) {
    const EGLContext first = createContext(CONFIG_8888, 1);  // loads the 1.x library
    ASSERT_NE(first, 0u);
    HMODULE es2 = LoadLibraryW(u"libGLESv2.dll");
    ASSERT_NE(es2, nullptr);
    auto liveObjects = reinterpret_cast<int (*)()>(
        GetProcAddressW(es2, host::widen("clientTestLiveObjects").c_str()));
    ASSERT_NE(liveObjects, nullptr);
    const int before = liveObjects();
    makeWindowCurrent();  // a 2.0 context: the 2.0 library makes the surface object
    releaseCurrent();
    EXPECT_EQ(liveObjects(), before + 2);  // its context and the surface object
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles1.destroySurface").size(), 1u);
    EXPECT_EQ(liveObjects(), before + 1);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
    EXPECT_EQ(liveObjects(), before);
    EXPECT_EQ(egl.eglDestroyContext(display, first), EGL_TRUE);
    FreeLibrary(es2);
}

// Objects destroyed while current live on until the thread lets them go;
// then the client context, the surface object, the buffers and flipping
// all go.
TEST_F(EglContextTest, DestroyedWhileCurrentLivesUntilReleased) {
    makeWindowCurrent();
    int gpu = host::pxlLiveAllocations();
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
    EXPECT_TRUE(traceLines("clientapi", "gles2.destroyContext").empty());
    // Still current, but a destroyed surface is not presented.
    EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 1);
    releaseCurrent();
    EXPECT_EQ(traceLines("clientapi", "gles2.destroyContext").size(), 1u);
    EXPECT_EQ(traceLines("clientapi", "gles2.destroySurface").size(), 1u);
    EXPECT_EQ(traceLines("ddi", "TerminateFlipping").size(), 1u);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu - 2);
    EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_CONTEXT);
}

// Share groups: members share one lock; destroying them in either order
// frees it with the last one (the fixture checks critical sections).
TEST_F(EglContextTest, ShareGroups) {
    EGLContext first = createContext(CONFIG_8888);
    EGLContext second = createContext(CONFIG_8888, 2, first);
    EGLContext third = createContext(CONFIG_8888, 2, first);
    ASSERT_NE(second, 0u);
    ASSERT_NE(third, 0u);
    EXPECT_TRUE(inOrder(traceLines("clientapi", "gles2.createContext"),
                        {"gles2.createContext share=0", "gles2.createContext share=#1",
                         "gles2.createContext share=#1"}));
    // A share context of another version or an unknown one.
    EXPECT_EQ(createContext(CONFIG_8888, 1, first), 0u);
    EXPECT_EQ(error(), EGL_BAD_CONTEXT);
    EXPECT_EQ(createContext(CONFIG_8888, 2, 99), 0u);
    EXPECT_EQ(error(), EGL_BAD_CONTEXT);
    int sections = host::liveCriticalSections();
    EXPECT_EQ(egl.eglDestroyContext(display, first), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, third), EGL_TRUE);
    EXPECT_EQ(host::liveCriticalSections(), sections);
    EXPECT_EQ(egl.eglDestroyContext(display, second), EGL_TRUE);
    EXPECT_EQ(host::liveCriticalSections(), sections - 1);
}

// OpenVG contexts: the device comes from OpenVG slot 22; the binding goes
// to OpenVG slot 5 with the surface's descriptor; releasing with the bound
// API OpenGL ES leaves the OpenVG binding in place.
TEST_F(EglContextTest, OpenVgContextBinding) {
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    EGLSurface vgSurface = egl.eglCreateWindowSurface(display, CONFIG_8888, window, nullptr);
    EGLContext vg = egl.eglCreateContext(display, CONFIG_8888, 0, nullptr);
    ASSERT_NE(vg, 0u);
    EXPECT_TRUE(inOrder(frame(), {"openvg.device -> 1", "openvg.createContext share=0 -> #1",
                                  "InitializeFlipping 0x2001"}));
    EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, CONFIG_8888, nullptr);
    EXPECT_EQ(egl.eglMakeCurrent(display, vgSurface, pbuffer, vg), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_MATCH);
    host::clearTraces();
    ASSERT_EQ(egl.eglMakeCurrent(display, vgSurface, vgSurface, vg), EGL_TRUE);
    EXPECT_TRUE(
        inOrder(frame(), {"openvg.allocSurfaceMemory #1 size=327680 -> 0", "openvg.createSurface",
                          "openvg.makeCurrent #1 desc=240x320 pitch=1024"}));
    EXPECT_EQ(egl.eglGetCurrentContext(), vg);
    EXPECT_NE(egl.eglGetContext(1), nullptr);
    host::clearTraces();
    EXPECT_EQ(egl.eglSwapBuffers(display, vgSurface), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "openvg.swap").size(), 1u);
    EXPECT_EQ(gdi("StretchDIBits").size(), 1u);
    // The flip path through the OpenVG slots and the context's flip handle.
    host::panelSettings().words[14] = 2;
    host::clearTraces();
    EXPECT_EQ(egl.eglSwapBuffers(display, vgSurface), EGL_TRUE);
    EXPECT_TRUE(
        inOrder(frame(),
                {"openvg.bufferIndex #1 -> 1", "openvg.waitCallback #1",
                 "ScreenUpdateByFlip 0x2001 memory=set,set window=set width=240 row=256 height=320 "
                 "header=set new=1",
                 "openvg.swap #1 mode=2 index=1"}));
    EXPECT_TRUE(gdi("StretchDIBits").empty());
    host::panelSettings().words[14] = 0;
    // An OpenGL ES context may not take the OpenVG surface.
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
    EGLContext es = createContext(CONFIG_8888);
    EXPECT_EQ(egl.eglMakeCurrent(display, vgSurface, vgSurface, es), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ACCESS);
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0),
              EGL_TRUE);  // releases the (absent) ES binding only
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    EXPECT_EQ(egl.eglGetCurrentContext(), vg);
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    EXPECT_EQ(egl.eglGetCurrentContext(), 0u);
    EXPECT_EQ(egl.eglDestroyContext(display, vg), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, es), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, vgSurface), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, pbuffer), EGL_TRUE);
}

// eglSwapInterval goes to the display driver with the context's flip handle;
// outside [0, 1] it is refused.
TEST_F(EglContextTest, SwapInterval) {
    makeWindowCurrent();
    EXPECT_EQ(egl.eglSwapInterval(display, 1), EGL_TRUE);
    EXPECT_EQ(egl.eglSwapInterval(display, 0), EGL_TRUE);
    EXPECT_EQ(egl.eglSwapInterval(display, 2), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    EXPECT_EQ(traceLines("ddi", "SetSwapInterval"),
              (std::vector<std::string>{"SetSwapInterval 0x1001 1", "SetSwapInterval 0x1001 0"}));
    releaseCurrent();
}

// eglGetProcAddress: the six extension names answer this library's entries
// (two names share one), other names go to the client library, and a name
// of 100 characters or more is never read past the bound by this library.
TEST_F(EglContextTest, GetProcAddress) {
    EGLProc queryKhr = egl.eglGetProcAddress("eglQueryImageKHR");
    ASSERT_NE(queryKhr, nullptr);
    EXPECT_EQ(egl.eglGetProcAddress("eglQueryImageDRAVMONT"), queryKhr);
    EXPECT_EQ(reinterpret_cast<FARPROC>(queryKhr), GetProcAddressW(module_, u"eglQueryImageKHR"));
    EXPECT_EQ(reinterpret_cast<FARPROC>(egl.eglGetProcAddress("eglCreateImageKHR")),
              GetProcAddressW(module_, u"eglCreateImageKHR"));
    EXPECT_EQ(reinterpret_cast<FARPROC>(egl.eglGetProcAddress("eglCreateSharedImageDRAVMONT")),
              GetProcAddressW(module_, u"veglDrvAPI_eglCreateSharedImageDRAVMONT"));
    EXPECT_NE(egl.eglGetProcAddress("glFlush"), nullptr);  // answered by the 1.x library
    EXPECT_TRUE(inOrder(frame(), {"gles1.fill", "gles1.getProcAddress glFlush"}));
    EXPECT_EQ(egl.eglGetProcAddress(nullptr), nullptr);
    // 100 characters without a terminator inside the bound: the library
    // reads no further (AddressSanitizer sees the array's end), and the
    // client's lookup sees a name it does not know.
    char name[101];
    std::memset(name, 'x', 100);
    name[100] = '\0';
    std::memcpy(name, "eglQueryImageKHR", 16);
    EXPECT_EQ(egl.eglGetProcAddress(name), nullptr);
    EXPECT_EQ(error(), EGL_SUCCESS);
}

// eglMakeCurrent checks, each with its error and nothing changed.
TEST_F(EglContextTest, MakeCurrentErrors) {
    makeWindowCurrent();
    EGLSurface other565 = egl.eglCreatePbufferSurface(display, CONFIG_565, nullptr);
    HWND gone = host::createTestWindow(0, 0, 16, 16);
    EGLSurface goneSurface = egl.eglCreateWindowSurface(display, CONFIG_8888, gone, nullptr);
    host::destroyTestWindow(gone);
    EGLContext second = createContext(CONFIG_8888);
    struct Case {
        EGLDisplay display;
        EGLSurface draw, read;
        EGLContext context;
        EGLint error;
    } cases[] = {
        {77, surface, surface, second, EGL_BAD_DISPLAY},
        {display, surface, surface, 99, EGL_BAD_CONTEXT},
        {display, surface, 99, second, EGL_BAD_SURFACE},
        {display, 99, surface, second, EGL_BAD_SURFACE},
        {display, surface, surface, 0, EGL_BAD_MATCH},
        {display, surface, other565, second, EGL_BAD_MATCH},
        {display, goneSurface, goneSurface, second, EGL_BAD_NATIVE_WINDOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(egl.eglMakeCurrent(c.display, c.draw, c.read, c.context), EGL_FALSE);
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(egl.eglGetCurrentContext(), context);
        EXPECT_EQ(egl.eglGetCurrentSurface(EGL_DRAW), surface);
    }
    releaseCurrent();
    EXPECT_EQ(egl.eglDestroyContext(display, second), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, other565), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, goneSurface), EGL_TRUE);
}

// eglCreateContext checks.
TEST_F(EglContextTest, CreateContextErrors) {
    const EGLint badName[] = {EGL_WIDTH, 1, EGL_NONE};
    const EGLint version3[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    struct Case {
        EGLDisplay display;
        EGLConfig config;
        const EGLint* attribs;
        EGLint error;
    } cases[] = {
        {77, CONFIG_8888, nullptr, EGL_BAD_DISPLAY},
        {display, CONFIG_8888, badName, EGL_BAD_ATTRIBUTE},
        {display, CONFIG_8888, version3, EGL_BAD_ATTRIBUTE},
        {display, 0, nullptr, EGL_BAD_CONFIG},
        {display, 37, nullptr, EGL_BAD_CONFIG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(egl.eglCreateContext(c.display, c.config, 0, c.attribs), 0u);
        EXPECT_EQ(error(), c.error);
    }
    EGLDisplay uninitialised = egl.eglGetDisplay(3);
    EXPECT_EQ(egl.eglCreateContext(uninitialised, CONFIG_8888, 0, nullptr), 0u);
    EXPECT_EQ(error(), EGL_NOT_INITIALIZED);
    // A failing client library leaves nothing behind.
    host::failAlways("clientapi:gles1:slot0");
    EXPECT_EQ(egl.eglCreateContext(display, CONFIG_8888, 0, nullptr), 0u);
    EXPECT_EQ(error(), EGL_BAD_ALLOC);
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetContexts(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
}

// A context current on another thread cannot be made current here.
TEST_F(EglContextTest, ContextCurrentElsewhereGivesBadAccess) {
    makeWindowCurrent();
    EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, CONFIG_8888, nullptr);
    EGLint result = 0, failure = 0;
    std::thread other([&] {
        result = static_cast<EGLint>(egl.eglMakeCurrent(display, pbuffer, pbuffer, context));
        failure = egl.eglGetError();
        egl.eglReleaseThread();
    });
    other.join();
    EXPECT_EQ(result, EGL_FALSE);
    EXPECT_EQ(failure, EGL_BAD_ACCESS);
    releaseCurrent();
    EXPECT_EQ(egl.eglDestroySurface(display, pbuffer), EGL_TRUE);
}

// eglCopyBuffers: the client flushes, then the colour buffer is copied row
// by row into a bitmap of the surface's size (the surface's rows are
// padded, the bitmap's are not); a bitmap of another size does not match.
TEST_F(EglContextTest, CopyBuffersIntoABitmap) {
    makeWindowCurrent();
    gl.load();
    gl.drawQuadrants(240, 320);
    HBITMAP bitmap = host::createTestBitmap(240, 320, 32);
    HBITMAP small = host::createTestBitmap(16, 16, 32);
    host::clearTraces();
    ASSERT_EQ(egl.eglCopyBuffers(display, surface, reinterpret_cast<EGLNativePixmapType>(bitmap)),
              EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.flush").size(), 1u);
    const auto* pixels = static_cast<const std::uint32_t*>(host::bitmapBits(bitmap));
    EXPECT_EQ(pixels[10 * 240 + 10] & 0xFFFFFF, 0xFF0000u);    // red, top left
    EXPECT_EQ(pixels[10 * 240 + 230] & 0xFFFFFF, 0x00FF00u);   // green, top right
    EXPECT_EQ(pixels[310 * 240 + 10] & 0xFFFFFF, 0x0000FFu);   // blue, bottom left
    EXPECT_EQ(pixels[319 * 240 + 239] & 0xFFFFFF, 0xFFFFFFu);  // white, last pixel
    EXPECT_EQ(egl.eglCopyBuffers(display, surface, reinterpret_cast<EGLNativePixmapType>(small)),
              EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_MATCH);
    EXPECT_EQ(egl.eglCopyBuffers(display, surface,
                                 reinterpret_cast<EGLNativePixmapType>(std::uintptr_t{0x0BAD})),
              EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_NATIVE_PIXMAP);
    releaseCurrent();
    EXPECT_EQ(egl.eglCopyBuffers(display, surface, reinterpret_cast<EGLNativePixmapType>(bitmap)),
              EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    DeleteObject(bitmap);
    DeleteObject(small);
}

// The window-size callback a client library calls: without a current
// surface it fails with EGL_BAD_SURFACE; with a resized window it rebuilds
// the buffers and tells the client.
TEST_F(EglContextTest, WindowSizeCallback) {
    makeWindowCurrent();
    HMODULE gles = LoadLibraryW(u"libGLESv2.dll");
    auto check =
        reinterpret_cast<std::int32_t (*)()>(GetProcAddressW(gles, u"clientTestWindowSizeCheck"));
    ASSERT_NE(check, nullptr);
    host::clearTraces();
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(
        traceLines("clientapi", "gles2.makeCurrent").empty());  // unchanged: nothing to tell
    host::moveTestWindow(window, WINDOW_X, WINDOW_Y, 100, 60);
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(inOrder(frame(), {"gles2.finish", "gles2.allocSurfaceMemory #1 size=",
                                  "gles2.makeCurrent #1 draw=100x60"}));
    releaseCurrent();
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    FreeLibrary(gles);
}

// The support exports follow the thread's current context: selector 2 for
// an OpenGL ES 2.0 context, nothing for the others; the context lock is
// recursive, so a client may take it inside EGL's own calls.
TEST_F(EglContextTest, SupportExportsFollowTheCurrentContext) {
    EXPECT_EQ(egl.eglGetContext(2), nullptr);
    egl.eglAcquireMutex(2);  // nothing current: nothing happens
    egl.eglReleaseMutex(2);
    makeWindowCurrent();
    void* client = egl.eglGetContext(2);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(egl.eglGetContext(0), nullptr);
    EXPECT_EQ(egl.eglGetContext(1), nullptr);
    egl.eglAcquireMutex(2);
    egl.eglAcquireMutex(2);
    EXPECT_EQ(egl.eglSwapBuffers(display, surface), EGL_TRUE);
    egl.eglReleaseMutex(2);
    egl.eglReleaseMutex(2);
    int marker = 0;
    egl.eglSetContext(2, &marker);
    EXPECT_EQ(egl.eglGetContext(2), &marker);
    egl.eglSetContext(0, nullptr);  // another version: nothing
    EXPECT_EQ(egl.eglGetContext(2), &marker);
    egl.eglSetContext(2, client);
    releaseCurrent();
}

// Termination destroys share-group members that no thread uses and frees
// their common lock with the last of them.
TEST_F(EglContextTest, TerminationFreesShareGroups) {
    int sections = host::liveCriticalSections();
    EGLContext first = createContext(CONFIG_8888);
    EGLContext second = createContext(CONFIG_8888, 2, first);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(host::liveCriticalSections(), sections + 1);
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.destroyContext").size(), 2u);
    EXPECT_LE(host::liveCriticalSections(), sections);
}

}  // namespace
}  // namespace egltest
