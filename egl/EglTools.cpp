// The tools hook: the optional tools library "libvegltools.dll" and the
// selection between the default entries and its shim entries.

#include <atomic>
#include <mutex>
#include <string>

#include "egl/EglDispatch.h"
#include "contracts/platform/loader.h"

namespace egl {

namespace {

using ToolsEntryFn = void (*)(EGLDisplay display);
using ShimEntry = void (*)();

constexpr const char16_t* TOOLS_LIBRARY = u"libvegltools.dll";

constexpr const char* SLOT_NAMES[DISPATCH_SLOT_COUNT] = {
#define EGL_SLOT(slot, name, result, params, args) #name,
#include "contracts/egl/EglDispatch.def"
};

struct ToolsState {
    EGLint selectedTarget = 0;
    int references = 0;
    HMODULE module = nullptr;
    ShimEntry shims[DISPATCH_SLOT_COUNT] = {};
};
constinit ToolsState tools;
// Attach, detach and selection change the live table and the tools state
// together; the stubs read the live table without this lock.
constinit std::mutex toolsMutex;

template <typename Fn>
void storeSlot(Fn& slot, Fn value) {
    std::atomic_ref<Fn>(slot).store(value, std::memory_order_relaxed);
}

void useDefaultEntries() {
#define EGL_SLOT(slot, name, result, params, args) \
    storeSlot(liveDispatch.name, defaultDispatch.name);
#include "contracts/egl/EglDispatch.def"
}

// The shim entries; a shim the tools library lacks keeps the default entry,
// so no stub ever calls a null entry.
void useShimEntries() {
#define EGL_SLOT(slot, name, result, params, args)                                                 \
    storeSlot(liveDispatch.name,                                                                   \
              tools.shims[slot] ? reinterpret_cast<decltype(liveDispatch.name)>(tools.shims[slot]) \
                                : defaultDispatch.name);
#include "contracts/egl/EglDispatch.def"
}

}  // namespace

void toolsAttach(EGLDisplay display) {
    std::lock_guard<std::mutex> guard(toolsMutex);
    if (tools.references != 0) {
        ++tools.references;
        return;
    }
    HMODULE module = LoadLibraryW(TOOLS_LIBRARY);
    if (!module) return;
    auto init = reinterpret_cast<ToolsEntryFn>(GetProcAddressW(module, u"veglToolsInit"));
    if (!init) {
        FreeLibrary(module);
        return;
    }
    tools.module = module;
    init(display);
    for (int slot = 0; slot < DISPATCH_SLOT_COUNT; ++slot) {
        std::u16string name = u"veglShimAPI_" + host::widen(SLOT_NAMES[slot]);
        tools.shims[slot] = reinterpret_cast<ShimEntry>(GetProcAddressW(module, name.c_str()));
    }
    tools.references = 1;
}

void toolsDetach(EGLDisplay display) {
    std::lock_guard<std::mutex> guard(toolsMutex);
    if (tools.references == 0) return;
    if (--tools.references > 0 || !tools.module) return;
    if (tools.selectedTarget != 0) {
        useDefaultEntries();
        tools.selectedTarget = 0;
    }
    if (auto release =
            reinterpret_cast<ToolsEntryFn>(GetProcAddressW(tools.module, u"veglToolsRelease")))
        release(display);
    FreeLibrary(tools.module);
    tools.module = nullptr;
    for (ShimEntry& shim : tools.shims) shim = nullptr;
}

void veglToolsJumpTableSelectTarget(EGLint target) {
    std::lock_guard<std::mutex> guard(toolsMutex);
    if (target == tools.selectedTarget) return;
    if (target == 1) {
        if (tools.module) useShimEntries();
    } else {
        useDefaultEntries();
    }
    tools.selectedTarget = target;
}

}  // namespace egl
