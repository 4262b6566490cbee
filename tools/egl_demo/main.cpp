// egl_demo: a small EGL application on the in-memory screen.
//
//   egl_demo <output.png>
//
// It loads "libEGL.dll" by name, as an application loads its EGL, takes the
// entry points it needs from it, and then: initialises the default display,
// chooses a configuration (asking for 4-4-4-4, which the library raises to
// at least 5-6-5), creates a window surface on a test window and an OpenGL
// ES 2.0 context, makes them current, draws four coloured quadrants and a
// band that moves from frame to frame through the OpenGL ES library, and
// swaps a few frames, printing how far apart the library paced them and
// whether the slow mode made it wait for the GPU. The screen is saved as a
// PNG and four pixels of the pattern are checked; the exit status is 0 only
// when they are right and the library gave everything back.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "contracts/platform/gdi.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/registry.h"
#include "contracts/platform/shell.h"

namespace {

using EGLint = std::int32_t;
using EGLBoolean = std::uint32_t;
// Displays, configurations, surfaces and contexts: opaque pointer-sized words.
using Handle = std::uintptr_t;

constexpr EGLint EGL_RED_SIZE = 0x3024, EGL_GREEN_SIZE = 0x3023, EGL_BLUE_SIZE = 0x3022,
                 EGL_ALPHA_SIZE = 0x3021;
constexpr EGLint EGL_NONE = 0x3038, EGL_CONTEXT_CLIENT_VERSION = 0x3098;
constexpr EGLint EGL_BUFFER_SIZE = 0x3020, EGL_VENDOR = 0x3053, EGL_VERSION = 0x3054;
constexpr std::uint32_t GL_SCISSOR_TEST = 0x0C11, GL_COLOR_BUFFER_BIT = 0x4000;
constexpr int WINDOW_X = 24, WINDOW_Y = 40, WINDOW_W = 192, WINDOW_H = 240;
constexpr int FRAMES = 6;

struct Egl {
    Handle (*getDisplay)(Handle);
    EGLBoolean (*initialize)(Handle, EGLint*, EGLint*);
    const char* (*queryString)(Handle, EGLint);
    EGLBoolean (*chooseConfig)(Handle, const EGLint*, Handle*, EGLint, EGLint*);
    EGLBoolean (*getConfigAttrib)(Handle, Handle, EGLint, EGLint*);
    Handle (*createWindowSurface)(Handle, Handle, HWND, const EGLint*);
    Handle (*createContext)(Handle, Handle, Handle, const EGLint*);
    EGLBoolean (*makeCurrent)(Handle, Handle, Handle, Handle);
    EGLBoolean (*swapBuffers)(Handle, Handle);
    EGLBoolean (*destroyContext)(Handle, Handle);
    EGLBoolean (*destroySurface)(Handle, Handle);
    EGLBoolean (*terminate)(Handle);
    EGLint (*getError)();
};

struct Gl {
    void (*clearColor)(float, float, float, float);
    void (*scissor)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
    void (*enable)(std::uint32_t);
    void (*clear)(std::uint32_t);
};

// Loads a module; says which one failed and why.
HMODULE load(const char16_t* name) {
    HMODULE module = LoadLibraryW(name);
    if (!module)
        std::fprintf(stderr, "egl_demo: %s cannot be loaded: %s\n", host::narrow(name).c_str(),
                     host::lastErrorText().c_str());
    return module;
}

// Looks up an entry of a loaded module; says which one failed and why (an
// entry forwarded to a module that cannot be loaded names that module).
template <typename Fn>
bool resolve(HMODULE module, const char* moduleName, const char* name, Fn& out) {
    out = reinterpret_cast<Fn>(GetProcAddressW(module, host::widen(name).c_str()));
    if (!out)
        std::fprintf(stderr, "egl_demo: %s: %s cannot be found: %s\n", moduleName, name,
                     host::lastErrorText().c_str());
    return out != nullptr;
}

bool slowModeSetting() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillmoor\\Tessaroot", 0, 0xF003F, &key) !=
        ERROR_SUCCESS)
        return false;
    DWORD value = 0, type = REG_DWORD, size = sizeof value;
    LSTATUS status =
        RegQueryValueExW(key, u"SlowMode", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && value == 1;
}

// Quadrants red, green, blue and white, and a yellow band whose position
// follows the frame number (scissor boxes count y from the bottom row).
void drawFrame(const Gl& gl, int frame) {
    gl.enable(GL_SCISSOR_TEST);
    struct Box {
        int x, y, w, h;
        float r, g, b;
    } boxes[] = {
        {0, WINDOW_H / 2, WINDOW_W / 2, WINDOW_H / 2, 1, 0, 0},
        {WINDOW_W / 2, WINDOW_H / 2, WINDOW_W / 2, WINDOW_H / 2, 0, 1, 0},
        {0, 0, WINDOW_W / 2, WINDOW_H / 2, 0, 0, 1},
        {WINDOW_W / 2, 0, WINDOW_W / 2, WINDOW_H / 2, 1, 1, 1},
        {frame * 8, WINDOW_H / 2 - 4, 16, 8, 1, 1, 0},
    };
    for (const Box& box : boxes) {
        gl.clearColor(box.r, box.g, box.b, 1);
        gl.scissor(box.x, box.y, box.w, box.h);
        gl.clear(GL_COLOR_BUFFER_BIT);
    }
}

int run(const char* pngPath) {
    host::setScreenSize(240, 320);
    host::fillScreen(0x303040);
    HWND window = host::createTestWindow(WINDOW_X, WINDOW_Y, WINDOW_W, WINDOW_H);
    std::printf("egl_demo: test window %dx%d at (%d, %d) on a %dx%d screen\n", WINDOW_W, WINDOW_H,
                WINDOW_X, WINDOW_Y, host::screenWidth(), host::screenHeight());

    HMODULE library = load(u"libEGL.dll");
    if (!library) return 1;
    auto fromEgl = [&](const char* name, auto& out) {
        return resolve(library, "libEGL.dll", name, out);
    };
    Egl egl{};
    bool ok =
        fromEgl("eglGetDisplay", egl.getDisplay) && fromEgl("eglInitialize", egl.initialize) &&
        fromEgl("eglQueryString", egl.queryString) &&
        fromEgl("eglChooseConfig", egl.chooseConfig) &&
        fromEgl("eglGetConfigAttrib", egl.getConfigAttrib) &&
        fromEgl("eglCreateWindowSurface", egl.createWindowSurface) &&
        fromEgl("eglCreateContext", egl.createContext) &&
        fromEgl("eglMakeCurrent", egl.makeCurrent) && fromEgl("eglSwapBuffers", egl.swapBuffers) &&
        fromEgl("eglDestroyContext", egl.destroyContext) &&
        fromEgl("eglDestroySurface", egl.destroySurface) &&
        fromEgl("eglTerminate", egl.terminate) && fromEgl("eglGetError", egl.getError);
    HMODULE gles = ok ? load(u"libGLESv2.dll") : nullptr;
    auto fromGles = [&](const char* name, auto& out) {
        return resolve(gles, "libGLESv2.dll", name, out);
    };
    Gl gl{};
    ok = ok && gles && fromGles("glClearColor", gl.clearColor) &&
         fromGles("glScissor", gl.scissor) && fromGles("glEnable", gl.enable) &&
         fromGles("glClear", gl.clear);
    if (!ok) return 1;

    Handle display = egl.getDisplay(0);
    EGLint major = 0, minor = 0;
    if (!egl.initialize(display, &major, &minor)) {
        std::fprintf(stderr, "egl_demo: eglInitialize failed: 0x%X\n", egl.getError());
        return 1;
    }
    std::printf("egl_demo: display %" PRIuPTR ": EGL %d.%d, \"%s\", \"%s\"\n", display, major,
                minor, egl.queryString(display, EGL_VENDOR), egl.queryString(display, EGL_VERSION));

    const EGLint wanted[] = {EGL_RED_SIZE,   4, EGL_GREEN_SIZE, 4, EGL_BLUE_SIZE, 4,
                             EGL_ALPHA_SIZE, 4, EGL_NONE};
    Handle configs[36] = {};
    EGLint count = 0;
    if (!egl.chooseConfig(display, wanted, configs, 36, &count) || count == 0) {
        std::fprintf(stderr, "egl_demo: no configuration: 0x%X\n", egl.getError());
        return 1;
    }
    Handle config = configs[0];
    EGLint red = 0, green = 0, blue = 0, alpha = 0, bits = 0;
    egl.getConfigAttrib(display, config, EGL_RED_SIZE, &red);
    egl.getConfigAttrib(display, config, EGL_GREEN_SIZE, &green);
    egl.getConfigAttrib(display, config, EGL_BLUE_SIZE, &blue);
    egl.getConfigAttrib(display, config, EGL_ALPHA_SIZE, &alpha);
    egl.getConfigAttrib(display, config, EGL_BUFFER_SIZE, &bits);
    std::printf("egl_demo: asked for 4-4-4-4, %d configurations match; using %" PRIuPTR
                " (%d-%d-%d-%d, %d bits)\n",
                count, config, red, green, blue, alpha, bits);

    Handle surface = egl.createWindowSurface(display, config, window, nullptr);
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    Handle context = surface ? egl.createContext(display, config, 0, version) : 0;
    if (!context || !egl.makeCurrent(display, surface, surface, context)) {
        std::fprintf(stderr, "egl_demo: window surface or context failed: 0x%X\n", egl.getError());
        return 1;
    }
    std::printf("egl_demo: window surface %" PRIuPTR " and OpenGL ES 2.0 context %" PRIuPTR
                " are current\n",
                surface, context);
    std::printf("egl_demo: slow mode is %s in the registry\n", slowModeSetting() ? "ON" : "off");

    DWORD previous = 0;
    for (int frame = 0; frame < FRAMES; ++frame) {
        drawFrame(gl, frame);
        std::size_t finishes = host::trace("clientapi").linesStartingWith("gles2.finish").size();
        DWORD before = timeGetTime();
        if (!egl.swapBuffers(display, surface)) {
            std::fprintf(stderr, "egl_demo: eglSwapBuffers failed: 0x%X\n", egl.getError());
            return 1;
        }
        DWORD after = timeGetTime();
        bool waited = host::trace("clientapi").linesStartingWith("gles2.finish").size() > finishes;
        std::printf(
            "egl_demo: frame %d swapped in %u ms%s%s\n", frame, after - before,
            frame
                ? (", " + std::to_string(after - previous) + " ms after the previous frame").c_str()
                : "",
            waited ? ", waited for the GPU (slow mode)" : "");
        previous = after;
    }

    bool saved = host::savePng(pngPath);
    std::printf("egl_demo: screen saved to %s%s\n", pngPath, saved ? "" : " FAILED");

    struct Probe {
        int x, y;
        DWORD rgb;
        const char* what;
    } probes[] = {
        {WINDOW_X + 10, WINDOW_Y + 10, 0xFF0000, "red quadrant"},
        {WINDOW_X + WINDOW_W - 10, WINDOW_Y + 10, 0x00FF00, "green quadrant"},
        {WINDOW_X + 10, WINDOW_Y + WINDOW_H - 10, 0x0000FF, "blue quadrant"},
        {WINDOW_X + WINDOW_W - 10, WINDOW_Y + WINDOW_H - 10, 0xFFFFFF, "white quadrant"},
        {WINDOW_X - 1, WINDOW_Y - 1, 0x303040, "outside the window"},
    };
    int wrong = 0;
    for (const Probe& probe : probes) {
        DWORD rgb = host::screenPixel(probe.x, probe.y);
        std::printf("egl_demo: pixel (%d, %d) %s: 0x%06X %s\n", probe.x, probe.y, probe.what, rgb,
                    rgb == probe.rgb ? "ok" : "WRONG");
        wrong += rgb == probe.rgb ? 0 : 1;
    }

    egl.makeCurrent(display, 0, 0, 0);
    egl.destroyContext(display, context);
    egl.destroySurface(display, surface);
    egl.terminate(display);
    FreeLibrary(gles);
    FreeLibrary(library);
    host::destroyTestWindow(window);
    std::printf("egl_demo: done\n");
    return wrong == 0 && saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    return run(argv[1]);
}
