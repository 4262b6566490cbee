/*
 * Loads the vendor EGL and OpenGL ES libraries at process attach and keeps their entry points in
 * one shared ProxyState that the replaced EGL calls read. Window creation stores its surface
 * handle there, and the swap compares against it to decide whether to flush and pace. The registry
 * read feeds a cached slow-mode flag, which the swap asks for once the vendor has swapped.
 * Detaching frees both libraries and resets the state.
 */
#include "eglproxy/EglProxy.h"

#include <algorithm>
#include <vector>

#include "contracts/platform/loader.h"
#include "contracts/platform/shell.h"

namespace eglproxy {

ProxyState& proxyState() {
    static ProxyState state;
    return state;
}

namespace {

// A library that failed to load gives null just as a missing export does, so callers test only the
// function pointer.
template <typename Fn>
Fn resolve(HMODULE module, const char16_t* name) {
    return module ? reinterpret_cast<Fn>(GetProcAddressW(module, name)) : nullptr;
}

void attach(HINSTANCE self) {
    ProxyState& s = proxyState();
    DisableThreadLibraryCalls(self);
    s.vendorModule = LoadLibraryW(u"libEGL_org.dll");
    s.glesModule = LoadLibraryW(u"libGLESv2.dll");
    s.vendorChooseConfig = resolve<ChooseConfigFn>(s.vendorModule, u"eglChooseConfig");
    s.vendorSwapBuffers = resolve<SwapBuffersFn>(s.vendorModule, u"eglSwapBuffers");
    s.vendorCreateWindowSurface =
        resolve<CreateWindowSurfaceFn>(s.vendorModule, u"eglCreateWindowSurface");
    s.vendorWaitClient = resolve<WaitFn>(s.vendorModule, u"eglWaitClient");
    s.vendorWaitGL = resolve<WaitFn>(s.vendorModule, u"eglWaitGL");
    s.vendorWaitNative = resolve<WaitFn>(s.vendorModule, u"eglWaitNative");
    s.glFlush = resolve<GlFn>(s.glesModule, u"glFlush");
    s.glFinish = resolve<GlFn>(s.glesModule, u"glFinish");
}

void detach() {
    ProxyState& s = proxyState();
    if (s.glesModule) FreeLibrary(s.glesModule);
    if (s.vendorModule) FreeLibrary(s.vendorModule);
    // Drops the pointers into the freed libraries, so a later call takes the null paths.
    s = ProxyState{};
}

}  // namespace

BOOL proxyDllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        attach(module);
    else if (reason == DLL_PROCESS_DETACH)
        detach();
    return TRUE;
}

DWORD readRegistryDword(HKEY root, const char16_t* keyPath, const char16_t* valueName,
                        DWORD defaultValue) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, keyPath, 0, 0xF003F, &key) != ERROR_SUCCESS) return defaultValue;
    DWORD value = defaultValue;
    DWORD type = REG_DWORD;
    // Holds the buffer's capacity on the way in and the value's length on the way out, which the
    // check below relies on.
    DWORD size = sizeof value;
    LSTATUS status =
        RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Only a 4-byte REG_DWORD is taken as the value: a string or a value of
    // another size must not be read as a number.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return defaultValue;
    return value;
}

bool isSlowMode() {
    ProxyState& s = proxyState();
    // Unsigned subtraction survives the timer's wrap: read at 0xFFFFFF00, now 0x100 gives 512 ms,
    // still fresh.
    if (s.slowModeReadTime != 0 && timeGetTime() - s.slowModeReadTime <= SLOW_MODE_REFRESH_MS)
        return s.slowMode;
    s.slowModeReadTime = timeGetTime();
    s.slowMode = readRegistryDword(HKEY_LOCAL_MACHINE, SLOW_MODE_KEY, SLOW_MODE_VALUE, 0) == 1;
    return s.slowMode;
}

EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint* attributes, EGLConfig* configs,
                           EGLint size, EGLint* count) {
    ProxyState& s = proxyState();
    if (!s.vendorChooseConfig) return EGL_FALSE;

    EGLint blue = 0;
    EGLint green = 0;
    EGLint red = 0;
    std::size_t others = 0;
    // A repeated size keeps its last value; an absent one stays 0 and is raised to the floor.
    for (const EGLint* pair = attributes; pair && pair[0] != EGL_NONE; pair += 2) {
        switch (pair[0]) {
            case EGL_BLUE_SIZE: blue = pair[1]; break;
            case EGL_GREEN_SIZE: green = pair[1]; break;
            case EGL_RED_SIZE: red = pair[1]; break;
            // An ID names one configuration, so the caller's list goes through unchanged wherever
            // the ID stands in it.
            case EGL_CONFIG_ID:
                return s.vendorChooseConfig(display, attributes, configs, size, count);
            default: ++others; break;
        }
    }

    // The three sizes, the caller's other pairs in order, then two EGL_NONE.
    // A list too long for the fixed buffer goes to the heap rather than
    // being cut, so the floor and every other criterion are kept.
    EGLint fixed[REWRITTEN_LIST_CAPACITY];
    std::vector<EGLint> large;
    // With 124 other pairs this is 256 and still fits the fixed buffer; 125 make 258 and go to the
    // heap.
    std::size_t needed = 6 + 2 * others + 2;
    EGLint* list = fixed;
    if (needed > REWRITTEN_LIST_CAPACITY) {
        large.resize(needed);
        list = large.data();
    }
    EGLint* out = list;
    *out++ = EGL_BLUE_SIZE;
    *out++ = std::max(blue, MIN_BLUE_SIZE);
    *out++ = EGL_GREEN_SIZE;
    *out++ = std::max(green, MIN_GREEN_SIZE);
    *out++ = EGL_RED_SIZE;
    *out++ = std::max(red, MIN_RED_SIZE);
    // Must skip exactly the pairs the first pass left uncounted, or the writes would outrun the
    // buffer.
    for (const EGLint* pair = attributes; pair && pair[0] != EGL_NONE; pair += 2) {
        if (pair[0] == EGL_BLUE_SIZE || pair[0] == EGL_GREEN_SIZE || pair[0] == EGL_RED_SIZE)
            continue;
        *out++ = pair[0];
        *out++ = pair[1];
    }
    *out++ = EGL_NONE;
    *out++ = EGL_NONE;
    return s.vendorChooseConfig(display, list, configs, size, count);
}

EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                  const EGLint* attributes) {
    ProxyState& s = proxyState();
    EGLSurface surface = s.vendorCreateWindowSurface
                             ? s.vendorCreateWindowSurface(display, config, window, attributes)
                             : 0;
    s.windowSurface = surface;
    return surface;
}

EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface) {
    ProxyState& s = proxyState();
    if (surface != s.windowSurface)
        return s.vendorSwapBuffers ? s.vendorSwapBuffers(display, surface) : EGL_FALSE;

    if (s.glFlush) s.glFlush();
    EGLBoolean result = s.vendorSwapBuffers ? s.vendorSwapBuffers(display, surface) : EGL_FALSE;
    if (s.lastSwapTime == 0) s.lastSwapTime = timeGetTime();
    // The wait comes before the interval is measured, so its time counts towards the 17 ms.
    if (isSlowMode() && s.vendorWaitClient) s.vendorWaitClient();

    if (timeGetTime() - s.lastSwapTime < SWAP_INTERVAL_MS) {
        // The clock is read again and may have passed the limit: without the second test, 17 - 18
        // would wrap to a huge sleep.
        DWORD elapsed = timeGetTime() - s.lastSwapTime;
        if (elapsed < SWAP_INTERVAL_MS) Sleep(SWAP_INTERVAL_MS - elapsed);
    }
    // Taken after the sleep, so if the next swap gets here 10 ms later it sleeps about 7.
    s.lastSwapTime = timeGetTime();
    return result;
}

}  // namespace eglproxy
