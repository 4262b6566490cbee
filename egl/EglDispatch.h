// The dispatch table of the vendor EGL library and the tools hook.
//
// The exported EGL stubs call through the live table, which starts as a
// copy of the constant default table (the driver-level entry points). The
// optional tools library can put its own entries in place of the default
// ones (veglToolsJumpTableSelectTarget). eglInitialize and eglTerminate
// always call the default table.
#pragma once

#include "egl/EglEntries.h"

namespace egl {

struct EglDispatchTable {
#define EGL_SLOT(slot, name, result, params, args) result(*name) params;
#include "contracts/egl/EglDispatch.def"
};

constexpr int DISPATCH_SLOT_COUNT = 61;
static_assert(sizeof(EglDispatchTable) == DISPATCH_SLOT_COUNT * sizeof(void*), "61 slots");

extern const EglDispatchTable defaultDispatch;

// The exported stubs (eglGetProcAddress answers some of them).
namespace stubs {
#define EGL_SLOT(slot, name, result, params, args) result name params;
#include "contracts/egl/EglDispatch.def"
}  // namespace stubs

extern EglDispatchTable liveDispatch;

// Tools library: attached by eglInitialize after a display was initialised,
// detached by eglTerminate of an initialised display.
void toolsAttach(EGLDisplay display);
void toolsDetach(EGLDisplay display);
void veglToolsJumpTableSelectTarget(EGLint target);

}  // namespace egl
