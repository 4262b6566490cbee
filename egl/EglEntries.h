// The driver-level entry points of the vendor EGL library (veglDrvAPI_*),
// one per dispatch slot, and the helpers every entry point starts with.
//
// An entry point records EGL_SUCCESS for the calling thread before it checks
// anything and exactly one EGL error on failure; it ends every lookup it
// took on every path.
#pragma once

#include <cstring>

#include "contracts/egl/EglApi.h"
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
#include "contracts/egl/EglDispatch.def"

// How an entry point runs: `Entry` starts it (the state, the thread record
// with EGL_SUCCESS recorded, and the display the call names), the entry's
// validator checks its arguments in the order their errors are reported
// (egl/EglValidation.h), and the action that follows assumes valid input.
// Every path records exactly one error or none.

// What an entry point needs before it checks anything of its own.
enum class ThreadRecord {
    OPTIONAL,  // the entry works without the thread's record
    REQUIRED,  // without one (it could not be made) the entry fails silently
};
// Whether the display the call names must be initialised.
enum class DisplayUse {
    INITIALISED,  // EGL_NOT_INITIALIZED otherwise
    ANY,          // initialisation, termination and the vendor queries
};

struct Entry {
    EntryScope scope;
    EglGlobalState* state = nullptr;
    EglThreadState* thread = nullptr;
    // The display the call names, holding one user until the entry returns
    // (it is declared last, so that user goes before the scope ends).
    DisplayRef display;

    // False when there is no global state, or no thread record where one is
    // required (the entry point then fails without recording an error).
    // Decision: recording EGL_SUCCESS makes the thread's record when it has
    // none, so every thread that calls EGL has one (and
    // eglGetCurrentDisplay knows the display it named last); the
    // preallocated first record holds no user of the thread-list lock, heap
    // records one each (see EglState.cpp).
    bool begin(ThreadRecord record = ThreadRecord::OPTIONAL) {
        state = eglStateGet();
        if (!state) return false;
        thread = threadStateGet(state);
        setError(EGL_SUCCESS, thread);
        return record == ThreadRecord::OPTIONAL || thread != nullptr;
    }
    // Looks up the display the call names; false with EGL_BAD_DISPLAY (or
    // EGL_NOT_INITIALIZED when it must be initialised and is not) recorded.
    bool lookUpDisplay(EGLDisplay handle, DisplayUse use = DisplayUse::INITIALISED) {
        display = displayLookup(state, thread, handle);
        if (!display) return check(EGL_BAD_DISPLAY);
        if (use == DisplayUse::INITIALISED && !display->initialised.load(std::memory_order_acquire))
            return check(EGL_NOT_INITIALIZED);
        return true;
    }
    // The start of every entry point that names a display: begin(), then
    // the display.
    bool open(EGLDisplay handle, DisplayUse use = DisplayUse::INITIALISED,
              ThreadRecord record = ThreadRecord::OPTIONAL) {
        return begin(record) && lookUpDisplay(handle, use);
    }
    // Records `error` unless it is EGL_SUCCESS; answers whether it was.
    bool check(EGLint error) const {
        if (error == EGL_SUCCESS) return true;
        setError(error, thread);
        return false;
    }
    void fail(EGLint error) const { setError(error, thread); }
    // The surface (context) `handle` names on the call's display, locked and
    // held as the lookup leaves it (egl/EglState.h); null with
    // EGL_BAD_SURFACE (EGL_BAD_CONTEXT) recorded when the display has none.
    EglSurface* lookUpSurface(EGLSurface handle) const {
        EglSurface* surface = surfaceLookup(display.get(), handle);
        if (!surface) fail(EGL_BAD_SURFACE);
        return surface;
    }
    EglContext* lookUpContext(EGLContext handle) const {
        EglContext* context = contextLookup(display.get(), handle);
        if (!context) fail(EGL_BAD_CONTEXT);
        return context;
    }
};

}  // namespace egl
