// The outer layer of the vendor EGL library: the dispatch tables, the
// exported EGL stubs, the module's export directory and its entry.
//
// Export ordinals: 1-66 are the EGL stubs and the support exports at their
// fixed ordinals, 67-127 the driver-level entries in the byte order of
// their names (the order a binary-searched name table needs), 128 the tools
// target selection.

#include <atomic>

#include "egl/EglCurrent.h"
#include "egl/EglDispatch.h"
#include "egl/EglPlatform.h"
#include "contracts/platform/module.h"

namespace egl {

constinit const EglDispatchTable defaultDispatch = {
#define EGL_SLOT(slot, name, result, params, args) &veglDrvAPI_##name,
#include "contracts/egl/EglDispatch.def"
};

constinit EglDispatchTable liveDispatch = {
#define EGL_SLOT(slot, name, result, params, args) &veglDrvAPI_##name,
#include "contracts/egl/EglDispatch.def"
};

namespace stubs {

// Each stub passes its arguments unchanged to its slot. eglInitialize and
// eglTerminate always reach the driver-level entries.
#define EGL_SLOT(slot, name, result, params, args)                                 \
    result name params {                                                           \
        if constexpr (slot == 2 || slot == 3)                                      \
            return defaultDispatch.name args;                                      \
        else                                                                       \
            return std::atomic_ref<decltype(liveDispatch.name)>(liveDispatch.name) \
                .load(std::memory_order_relaxed) args;                             \
    }
#include "contracts/egl/EglDispatch.def"

}  // namespace stubs

namespace {

BOOL eglDllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH: veglDrvAPI_eglReleaseThread(); return TRUE;
        case DLL_PROCESS_DETACH: return processDetach();
        default: return TRUE;
    }
}

template <typename Fn>
FARPROC exportAddress(Fn fn) {
    return reinterpret_cast<FARPROC>(fn);
}

#define EGL_EXPORT_STUB(ordinal, name)    ModuleExport{#name, exportAddress(&stubs::name), nullptr},
#define EGL_EXPORT_SUPPORT(ordinal, name) ModuleExport{#name, exportAddress(&name), nullptr},
#define EGL_EXPORT_DRIVER(ordinal, name) \
    ModuleExport{"veglDrvAPI_" #name, exportAddress(&veglDrvAPI_##name), nullptr},
#define EGL_EXPORT_SELECT(ordinal, name) ModuleExport{#name, exportAddress(&name), nullptr},
const ModuleExport moduleExports[] = {
#include "egl/EglExports.def"
};

constexpr bool ordinalsConsecutive() {
    int expected = 1;
#define EGL_EXPORT_STUB(ordinal, name) \
    if (ordinal != expected++) return false;
#define EGL_EXPORT_SUPPORT(ordinal, name) \
    if (ordinal != expected++) return false;
#define EGL_EXPORT_DRIVER(ordinal, name) \
    if (ordinal != expected++) return false;
#define EGL_EXPORT_SELECT(ordinal, name) \
    if (ordinal != expected++) return false;
#include "egl/EglExports.def"
    return expected == 129;
}
static_assert(ordinalsConsecutive(), "the export directory lists ordinals 1-128 in order");
static_assert(sizeof(moduleExports) / sizeof(moduleExports[0]) == 128);

}  // namespace

}  // namespace egl

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION, "LIBEGL.dll", &egl::eglDllMain,
                           egl::moduleExports,   128,          1};
