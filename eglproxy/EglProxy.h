// libEGL: the EGL library applications load. It forwards every EGL entry
// point to the vendor EGL (libEGL_org) and replaces three of them:
//   eglChooseConfig        puts a floor of 5/6/5 bits under the colour sizes;
//   eglCreateWindowSurface remembers the window surface it returns;
//   eglSwapBuffers         flushes before swapping that surface, keeps its
//                          swaps at least 17 ms apart and, in slow mode,
//                          waits for the client API after each swap.
// Slow mode is the registry value SlowMode (REG_DWORD, 1 = on) under
// HKEY_LOCAL_MACHINE\Software\Quillmoor\Tessaroot, re-read at most every
// 10 seconds.
#pragma once

#include <cstdint>

#include "contracts/platform/registry.h"
#include "contracts/platform/types.h"

namespace eglproxy {

// The handle types are the vendor library's (pointer-sized words): the
// proxy calls the vendor's entries through these types, and applications
// call the proxy's own entries with the same types as every other entry.
using EGLint = std::int32_t;
using EGLBoolean = std::uint32_t;
using EGLDisplay = std::uintptr_t;
using EGLConfig = std::uintptr_t;
using EGLSurface = std::uintptr_t;
using EGLNativeWindowType = HWND;

constexpr EGLBoolean EGL_FALSE = 0;
constexpr EGLint EGL_BLUE_SIZE = 0x3022;
constexpr EGLint EGL_GREEN_SIZE = 0x3023;
constexpr EGLint EGL_RED_SIZE = 0x3024;
constexpr EGLint EGL_CONFIG_ID = 0x3028;
constexpr EGLint EGL_NONE = 0x3038;

constexpr EGLint MIN_BLUE_SIZE = 5;
constexpr EGLint MIN_GREEN_SIZE = 6;
constexpr EGLint MIN_RED_SIZE = 5;
// Entries of the rewritten attribute list kept in place; longer lists are
// rewritten into a heap buffer.
constexpr int REWRITTEN_LIST_CAPACITY = 256;
// Successive swaps of the window surface are kept this many ms apart.
constexpr DWORD SWAP_INTERVAL_MS = 17;
// The cached slow-mode flag is trusted for this long.
constexpr DWORD SLOW_MODE_REFRESH_MS = 10000;

constexpr const char16_t* SLOW_MODE_KEY = u"Software\\Quillmoor\\Tessaroot";
constexpr const char16_t* SLOW_MODE_VALUE = u"SlowMode";

using ChooseConfigFn = EGLBoolean (*)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
using SwapBuffersFn = EGLBoolean (*)(EGLDisplay, EGLSurface);
using CreateWindowSurfaceFn = EGLSurface (*)(EGLDisplay, EGLConfig, EGLNativeWindowType,
                                             const EGLint*);
using WaitFn = EGLBoolean (*)();
using GlFn = void (*)();

// The module's globals. Like the rest of the module they are read and
// written by any thread without a lock: pacing and the cache are per process.
struct ProxyState {
    HMODULE vendorModule = nullptr;
    HMODULE glesModule = nullptr;
    ChooseConfigFn vendorChooseConfig = nullptr;
    SwapBuffersFn vendorSwapBuffers = nullptr;
    CreateWindowSurfaceFn vendorCreateWindowSurface = nullptr;
    WaitFn vendorWaitClient = nullptr;
    WaitFn vendorWaitGL = nullptr;      // resolved, never called
    WaitFn vendorWaitNative = nullptr;  // resolved, never called
    GlFn glFlush = nullptr;
    GlFn glFinish = nullptr;  // resolved, never called
    DWORD lastSwapTime = 0;   // timeGetTime of the last window swap; 0 = none yet
    EGLSurface windowSurface = 0;
    bool slowMode = false;
    DWORD slowModeReadTime = 0;  // 0 = never read
};

ProxyState& proxyState();

BOOL proxyDllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

DWORD readRegistryDword(HKEY root, const char16_t* keyPath, const char16_t* valueName,
                        DWORD defaultValue);
bool isSlowMode();

EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint* attributes, EGLConfig* configs,
                           EGLint size, EGLint* count);
EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                  const EGLint* attributes);
EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface);

}  // namespace eglproxy
