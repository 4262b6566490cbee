// The vendor EGL library's exports as typed function pointers, for the
// tests and the fuzz targets that call the library as an application does.
#pragma once

#include <cstdint>
#include <string>

#include "contracts/egl/EglApi.h"
#include "contracts/platform/loader.h"

namespace egltest {

using VendorWord = std::uintptr_t;

// Every dispatch slot as a typed function pointer, resolved from the
// module's exports (the EGL stub where one exists, else the driver-level
// entry).
struct EglFunctions {
#define EGL_SLOT(slot, name, result, params, args) result(*name) params = nullptr;
#include "contracts/egl/EglDispatch.def"

    // Support exports for the client libraries.
    void* (*eglAlloc)(DWORD) = nullptr;
    void (*eglFree)(void*) = nullptr;
    void* (*eglRealloc)(void*, DWORD) = nullptr;
    void* (*eglAllocExecutable)(DWORD, DWORD) = nullptr;
    void (*eglFreeExecutable)(DWORD, void*) = nullptr;
    DWORD (*eglGetExecutableSize)(void*) = nullptr;
    void* (*eglGetExecutableData)(void*) = nullptr;
    void (*eglICacheFlush)(void*, DWORD) = nullptr;
    EGLint (*eglLockSurface)() = nullptr;
    EGLint (*eglReleaseSurface)(EGLint) = nullptr;
    void (*eglAcquireMutex)(EGLint) = nullptr;
    void (*eglReleaseMutex)(EGLint) = nullptr;
    void* (*eglGetContext)(EGLint) = nullptr;
    void (*eglSetContext)(EGLint, void*) = nullptr;
    EGLint (*eglIsVGImageInUse)(EGLClientBuffer) = nullptr;
    void (*veglToolsJumpTableSelectTarget)(EGLint) = nullptr;

    void resolve(HMODULE module) {
        auto find = [module](const char* name) {
            FARPROC address = GetProcAddressW(module, host::widen(name).c_str());
            if (!address)
                address =
                    GetProcAddressW(module, host::widen(std::string("veglDrvAPI_") + name).c_str());
            return address;
        };
#define EGL_SLOT(slot, name, result, params, args) \
    name = reinterpret_cast<decltype(name)>(find(#name));
#include "contracts/egl/EglDispatch.def"
#define SUPPORT(name) name = reinterpret_cast<decltype(name)>(find(#name))
        SUPPORT(eglAlloc);
        SUPPORT(eglFree);
        SUPPORT(eglRealloc);
        SUPPORT(eglAllocExecutable);
        SUPPORT(eglFreeExecutable);
        SUPPORT(eglGetExecutableSize);
        SUPPORT(eglGetExecutableData);
        SUPPORT(eglICacheFlush);
        SUPPORT(eglLockSurface);
        SUPPORT(eglReleaseSurface);
        SUPPORT(eglAcquireMutex);
        SUPPORT(eglReleaseMutex);
        SUPPORT(eglGetContext);
        SUPPORT(eglSetContext);
        SUPPORT(eglIsVGImageInUse);
        SUPPORT(veglToolsJumpTableSelectTarget);
#undef SUPPORT
    }
};

}  // namespace egltest
