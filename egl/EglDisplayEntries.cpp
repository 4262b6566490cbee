// The display entry points: eglGetDisplay, eglInitialize, eglTerminate,
// eglQueryString and the vendor queries eglQueryDisplay and eglGetDisplays.

#include "egl/EglDispatch.h"
#include "egl/EglEntries.h"
#include "egl/EglValidation.h"
#include "egl/EglPlatform.h"
#include "contracts/platform/libtorv.h"

namespace egl {

// Takes displays from handle through initialisation to termination and answers questions about
// them. eglInitialize and eglTerminate change a display under the shared lifetime lock and test
// its initialised flag before taking it, so repeated calls stay cheap. Initialising adds a user to
// the thread-list lock and, on failure, takes it back and frees client tables that no other
// display needs. Terminating can free the display and even the global state, after which the entry
// must not touch either.
EGLDisplay veglDrvAPI_eglGetDisplay(EGLNativeDisplayType id) {
    Entry entry;
    if (!entry.begin()) return 0;
    EGLDisplay handle = displayGetOrCreate(entry.state, id);
    if (!handle) entry.fail(EGL_BAD_ALLOC);
    return handle;
}

namespace {

// Frees the client function tables after a failed display initialisation;
// the modules stay loaded. Tables in use by another initialised display
// stay too.
void freeClientTablesUnlessUsed(EglGlobalState* state, EglDisplay* failed) {
    // The loading lock is taken before the display-list lock; code that needs both must keep this
    // order to avoid a deadlock.
    auto loading = clientLoadLock();
    EglLock* listLock = state->displayListLock.load(std::memory_order_acquire);
    lockEnter(listLock);
    bool otherInitialised = false;
    for (EglDisplay* display = state->displayList; display; display = display->next)
        if (display != failed && display->initialised.load(std::memory_order_acquire))
            otherInitialised = true;
    if (!otherInitialised)
        for (std::atomic<ClientSlot*>* field :
             {&state->es1Table, &state->es2Table, &state->vgTable})
            if (ClientSlot* table = field->exchange(nullptr)) os_free(table);
    lockLeave(listLock);
}

}  // namespace

EGLBoolean veglDrvAPI_eglInitialize(EGLDisplay dpy, EGLint* major, EGLint* minor) {
    Entry entry;
    // ANY is needed, as the display is normally not initialised yet.
    if (!entry.open(dpy, DisplayUse::ANY)) return EGL_FALSE;
    if (major) *major = 1;
    if (minor) *minor = 3;
    if (entry.display->initialised.load(std::memory_order_acquire)) return EGL_TRUE;
    bool initialisedHere = false;
    {
        auto lifetime = lifetimeLock();
        // Checked again under the lock: two threads initialising one display
        // add one user to the thread-list lock, not two.
        if (!entry.display->initialised.load(std::memory_order_acquire)) {
            EglLock* threadLock = entry.state->threadListLock.load(std::memory_order_acquire);
            // The user is added before the attempt and dropped again if it fails, so a failed
            // display leaves the count unchanged.
            threadLock->count.addUser();
            if (!displayInitialise(entry.display.get())) {
                threadLock->count.dropUser();
                // Unlocked first, so that the cleanup takes its own two locks without the lifetime
                // lock around them.
                lifetime.unlock();
                freeClientTablesUnlessUsed(entry.state, entry.display.get());
                entry.fail(EGL_NOT_INITIALIZED);
                return EGL_FALSE;
            }
            initialisedHere = true;
        }
    }
    // Just the thread that did the initialising attaches the tools library, after the lifetime
    // lock has been left.
    if (initialisedHere) toolsAttach(dpy);
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglTerminate(EGLDisplay dpy) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::ANY)) return EGL_FALSE;
    if (!entry.display->initialised.load(std::memory_order_acquire)) return EGL_TRUE;
    // The tools library is detached while the display is still whole and before the lifetime lock
    // is taken.
    toolsDetach(dpy);
    auto lifetime = lifetimeLock();
    TerminationOutcome outcome;
    if (!displayTerminateLocked(entry.state, entry.display.get(), outcome))
        return EGL_TRUE;  // terminated by another thread meanwhile
    // The display's memory is gone, so the reference must not drop its user when the entry
    // returns.
    if (outcome.displayFreed) entry.display.forget();
    // With no thread record and no initialised display left, the state goes
    // and the client modules are unloaded.
    if (outcome.listLocksFreed) eglStateReleaseIfUnusedLocked(entry.state, true);
    // The modules are unloaded after the lock is left, so that their own detach code does not run
    // under it.
    lifetime.unlock();
    unloadReleasedModules();
    return EGL_TRUE;
}

const char* veglDrvAPI_eglQueryString(EGLDisplay dpy, EGLint name) {
    Entry entry;
    if (!entry.open(dpy)) return nullptr;
    // The answers are string literals, so they stay valid after the display reference is dropped.
    switch (name) {
        case EGL_VENDOR: return "Norvik, Inc";
        case EGL_VERSION: return "1.3 Internal version 1.4.1";
        case EGL_EXTENSIONS:
            return "eglCreatePbufferFromClientBuffer EGL_DRAVMONT_shared_image EGL_KHR_image ";
        case EGL_CLIENT_APIS: return "OpenGL_ES OpenVG";
        default: entry.fail(EGL_BAD_PARAMETER); return nullptr;
    }
}

EGLBoolean veglDrvAPI_eglQueryDisplay(EGLDisplay dpy, EGLint name, EGLint* value) {
    Entry entry;
    // An uninitialised display must be accepted, or the initialised query could not answer 0.
    if (!entry.open(dpy, DisplayUse::ANY)) return EGL_FALSE;
    if (!entry.check(validateOutput(value))) return EGL_FALSE;
    if (name == DISPLAY_QUERY_ZERO) {
        *value = 0;
        return EGL_TRUE;
    }
    if (name == DISPLAY_QUERY_INITIALISED) {
        *value = entry.display->initialised.load(std::memory_order_acquire) ? 1 : 0;
        return EGL_TRUE;
    }
    entry.fail(EGL_BAD_ATTRIBUTE);
    return EGL_FALSE;
}

EGLBoolean veglDrvAPI_eglGetDisplays(EGLDisplay* displays, EGLint size, EGLint* count) {
    Entry entry;
    if (!entry.begin()) return EGL_FALSE;
    if (!entry.check(validateOutput(count))) return EGL_FALSE;
    EglLock* listLock = entry.state->displayListLock.load(std::memory_order_acquire);
    // The count and the handles are taken under one hold of the list lock, so they agree with each
    // other.
    lockEnter(listLock);
    EGLint total = collectHandles(entry.state->displayList, displays, size);
    lockLeave(listLock);
    *count = total;
    return EGL_TRUE;
}

}  // namespace egl
