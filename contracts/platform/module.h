// The export directory of a loadable module.
//
// On the phone a module is a DLL with an export directory (its own name and
// its exports by ordinal and name, some of them forwarders to another
// module's export) and an entry called on attach and detach. Here a module
// is a shared library that exports exactly one symbol, its ModuleImage; the
// loader (contracts/platform/loader.h) reads everything else from that image.
#pragma once

#include "contracts/platform/types.h"

using ModuleEntry = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);

struct ModuleExport {
    const char* name;       // export name, 8-bit as in the export directory
    FARPROC address;        // the function; null for a forwarder
    const char* forwarder;  // "module.entry" (module without ".dll"), or null
};

struct ModuleImage {
    DWORD version;                // MODULE_IMAGE_VERSION
    const char* directoryName;    // the name in the export directory, e.g. "libGLES_CL.dll"
    ModuleEntry entry;            // may be null: attach then always succeeds
    const ModuleExport* exports;  // ordinal order: exports[i] has ordinal ordinalBase + i
    DWORD exportCount;
    DWORD ordinalBase;
};

constexpr DWORD MODULE_IMAGE_VERSION = 1;

// The one symbol the loader looks up in a module's shared library.
#define ZEL_MODULE_IMAGE_SYMBOL "zelModuleImage"
#define ZEL_DEFINE_MODULE_IMAGE \
    extern "C" __attribute__((visibility("default"))) const ModuleImage zelModuleImage

// An export entry for a function of this module.
#define ZEL_EXPORT(fn) \
    ModuleExport { #fn, reinterpret_cast < FARPROC>(&fn), nullptr }
// An export entry forwarded to `target` ("libgles_cm.glClear").
#define ZEL_FORWARD(name, target) \
    ModuleExport { name, nullptr, target }
