// Stand-in of the optional EGL tools library ("libvegltools.dll").
//
// veglToolsInit (display) resolves the vendor EGL library's driver-level
// entries (veglDrvAPI_*); each of the 61 shim entries (veglShimAPI_*)
// records its name in host::trace("tools") and passes its arguments
// unchanged to the matching driver-level entry. veglToolsRelease (display)
// forgets them. A shim can be left out with the loader's failure point
// "entry:libvegltools!veglShimAPI_<name>", the whole library with
// "module:libvegltools".

#include <cinttypes>
#include <cstdint>
#include <string>

#include "contracts/egl/EglApi.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/module.h"
#include "contracts/platform/trace.h"

namespace vegltools {

using VendorWord = std::uintptr_t;

constexpr int SLOT_COUNT = 61;
FARPROC driver[SLOT_COUNT] = {};

constexpr const char* SLOT_NAMES[SLOT_COUNT] = {
#define EGL_SLOT(slot, name, result, params, args) #name,
#include "contracts/egl/EglDispatch.def"
};

host::CallTrace& toolsTrace() {
    static host::CallTrace& t = host::trace("tools");
    return t;
}

void veglToolsInit(EGLDisplay display) {
    toolsTrace().recordf("veglToolsInit %" PRIuPTR, display);
    // The entries stay valid while the vendor library is loaded, which is
    // longer than this library is: no reference is kept.
    HMODULE vendor = LoadLibraryW(u"libEGL_org.dll");
    if (!vendor) return;
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
        driver[slot] = GetProcAddressW(
            vendor, host::widen(std::string("veglDrvAPI_") + SLOT_NAMES[slot]).c_str());
    FreeLibrary(vendor);
}

void veglToolsRelease(EGLDisplay display) {
    toolsTrace().recordf("veglToolsRelease %" PRIuPTR, display);
    for (FARPROC& entry : driver) entry = nullptr;
}

#define EGL_SLOT(slot, name, result, params, args)                    \
    result veglShimAPI_##name params {                                \
        toolsTrace().record("shim " #name);                           \
        return reinterpret_cast<result(*) params>(driver[slot]) args; \
    }
#include "contracts/egl/EglDispatch.def"

template <typename Fn>
FARPROC exported(Fn fn) {
    return reinterpret_cast<FARPROC>(fn);
}

const ModuleExport moduleExports[] = {
    {"veglToolsInit", exported(&veglToolsInit), nullptr},
    {"veglToolsRelease", exported(&veglToolsRelease), nullptr},
#define EGL_SLOT(slot, name, result, params, args) \
    {"veglShimAPI_" #name, exported(&veglShimAPI_##name), nullptr},
#include "contracts/egl/EglDispatch.def"
};

}  // namespace vegltools

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION,
                           "libvegltools.dll",
                           nullptr,
                           vegltools::moduleExports,
                           sizeof(vegltools::moduleExports) / sizeof(vegltools::moduleExports[0]),
                           1};
