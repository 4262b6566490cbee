// The driver-level entry points of the vendor EGL library (veglDrvAPI_*),
// one per dispatch slot, and the helpers every entry point starts with.
//
// An entry point records EGL_SUCCESS for the calling thread before it checks
// anything and exactly one EGL error on failure; it ends every lookup it
// took on every path.
#pragma once

#include <cstring>

#include "egl/EglApi.h"
#include "egl/EglState.h"

namespace egl {

// The argument word of the vendor slots that take any arguments.
using VendorWord = std::uintptr_t;

// Answers an address-valued attribute: a whole EGLAttrib goes through the
// query's value pointer (see EGLAttrib), which need not be aligned for one.
inline void storeAddressAttribute(EGLint* value, EGLAttrib address) {
    std::memcpy(value, &address, sizeof address);
}
inline void storeAddressAttribute(EGLint* value, const void* address) {
    storeAddressAttribute(value, reinterpret_cast<EGLAttrib>(address));
}
inline void storeAddressAttribute(EGLint* value, EGLClientBuffer buffer) {
    storeAddressAttribute(value, static_cast<EGLAttrib>(buffer));
}

#define EGL_SLOT(slot, name, result, params, args) result veglDrvAPI_##name params;
#include "egl/EglDispatch.def"

// The start shared by the entry points that take a display: the state, the
// thread record with EGL_SUCCESS recorded, and the display (with its user).
struct Entry {
    EntryScope scope;
    EglGlobalState* state = nullptr;
    EglThreadState* thread = nullptr;

    // False when there is no global state (the entry point then fails
    // without recording an error). Decision: recording EGL_SUCCESS makes
    // the thread's record when it has none, so every thread that calls EGL
    // has one (and eglGetCurrentDisplay knows the display it named last);
    // the preallocated first record holds no user of the thread-list lock,
    // heap records one each (see EglState.cpp).
    bool begin() {
        state = eglStateGet();
        if (!state) return false;
        thread = threadStateGet(state);
        setError(EGL_SUCCESS, thread);
        return true;
    }
    void fail(EGLint error) const { setError(error, thread); }
    // The display, or null with EGL_BAD_DISPLAY (or EGL_NOT_INITIALIZED when
    // it must be initialised and is not) recorded.
    DisplayRef display(EGLDisplay handle, bool mustBeInitialised = true) {
        DisplayRef display = displayLookup(state, thread, handle);
        if (!display) {
            fail(EGL_BAD_DISPLAY);
            return DisplayRef();
        }
        if (mustBeInitialised && !display->initialised.load(std::memory_order_acquire)) {
            fail(EGL_NOT_INITIALIZED);
            return DisplayRef();
        }
        return display;
    }
};

}  // namespace egl
