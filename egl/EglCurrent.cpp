// Current state: API binding, releasing a thread, the current-object
// queries, the wait entries, the support exports that the client libraries
// call, the three client callbacks, the fence-sync entry points (present
// without an implementation) and the vendor slots.

#include "egl/EglCurrent.h"

#include "egl/EglConfig.h"
#include "egl/EglDispatch.h"
#include "egl/EglImage.h"
#include "egl/EglPlatform.h"
#include "egl/EglValidation.h"
#include "contracts/platform/libtorv.h"

namespace egl {

namespace {

// Keeps and answers what is current to the calling thread, and gives the client libraries their
// way into that state. The support exports look for an existing thread record and pick one of its
// contexts by selector; the API entries start with Entry, which records EGL_SUCCESS before
// anything is checked. The context and surface queries, the client wait and the swap interval
// choose between the thread's OpenGL ES and OpenVG objects by boundApi, and eglWaitGL and
// eglReleaseThread change that field around nested calls. A context looked up by handle comes back
// locked and held, so those paths end in lockRelease.
EglThreadState* supportThread() {
    EglGlobalState& state = eglStateRecord();
    // A null thread-list lock is the sign that there is no EGL state, so the list must not be
    // searched; the support exports then act as if nothing were current.
    if (!state.threadListLock.load(std::memory_order_acquire)) return nullptr;
    return threadStateFind(&state);
}

// Selectors 0 and 2 share the thread's one OpenGL ES slot, so the client version decides: with a
// version 2 context current, selector 2 finds it and selector 0 gets null.
EglContext* selectedContext(EglThreadState* thread, EGLint selector) {
    if (!thread) return nullptr;
    switch (selector) {
        case 0:
            return thread->esContext && thread->esContext->clientVersion == 1 ? thread->esContext
                                                                              : nullptr;
        case 2:
            return thread->esContext && thread->esContext->clientVersion == 2 ? thread->esContext
                                                                              : nullptr;
        case 1: return thread->vgContext;
        default: return nullptr;
    }
}

// The third client callback: a current window whose size changed gets new
// buffers, and the client libraries are told.
EGLint windowSizeCheckCallback() {
    EntryScope scope;
    EglThreadState* thread = supportThread();
    // No error is recorded on this path, unlike the failures inside windowSizeCheck.
    if (!thread) return 0;
    return windowSizeCheck(&eglStateRecord(), thread);
}

}  // namespace

EglClientCallbacks clientCallbacks() {
    // The values are matched to the fields by position: image lookup, image release, window-size
    // check.
    return {&imageLookupCallback, &imageReleaseCallback, &windowSizeCheckCallback};
}

// --- Support exports -------------------------------------------------------------

void eglAcquireMutex(EGLint selector) {
    // The lock is still held on return and eglReleaseMutex leaves it. Both calls find the context
    // anew, so the same context must be current at both, or the second leaves another lock or
    // none. With no matching context the call does nothing.
    if (EglContext* context = selectedContext(supportThread(), selector)) lockEnter(context->lock);
}

void eglReleaseMutex(EGLint selector) {
    if (EglContext* context = selectedContext(supportThread(), selector)) lockLeave(context->lock);
}

void* eglGetContext(EGLint selector) {
    EglContext* context = selectedContext(supportThread(), selector);
    // Null has two meanings for the caller: no matching context is current, or one is but its
    // client context is not set.
    if (!context) return nullptr;
    return selector == 1 ? context->vgClientContext : context->esClientContext;
}

void eglSetContext(EGLint selector, void* value) {
    // The OpenVG client context can be read through eglGetContext but not replaced here.
    if (selector == 1) return;
    // The value is dropped when the current OpenGL ES context has the other client version.
    if (EglContext* context = selectedContext(supportThread(), selector))
        context->esClientContext = value;
}

EGLint eglIsVGImageInUse(EGLClientBuffer image) {
    EglGlobalState& state = eglStateRecord();
    // Every thread's record is searched, since the pbuffer may be current elsewhere; hence the
    // list lock is held over the whole walk.
    EglLock* lock = state.threadListLock.load(std::memory_order_acquire);
    if (!lock) return 0;
    EGLint used = 0;
    lockEnter(lock);
    for (EglThreadState* thread = state.threadList; thread && !used; thread = thread->next) {
        // Just the surface current for OpenVG counts. A pbuffer on this image that is current for
        // OpenGL ES alone, or for no thread, does not make the image count as in use.
        EglSurface* surface = thread->vgSurface;
        // The type is tested before the tail is read, because the pbuffer part of the tail has
        // meaning for the two pbuffer types alone.
        if (surface &&
            (surface->type == SURFACE_PBUFFER || surface->type == SURFACE_CLIENT_PBUFFER) &&
            surface->tail.pbuffer.vgImage == image)
            used = 1;
    }
    lockLeave(lock);
    return used;
}

// --- API binding and threads -------------------------------------------------------

EGLBoolean veglDrvAPI_eglBindAPI(EGLenum api) {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return EGL_FALSE;
    if (!entry.check(validateBindApi(api))) return EGL_FALSE;
    // The OpenVG client table is loaded at bind time, so a failure is reported here and the
    // previous binding stays as it was.
    if (api == static_cast<EGLenum>(EGL_OPENVG_API) &&
        !clientTableLoad(entry.state, CLIENT_OPENVG)) {
        entry.fail(EGL_BAD_ALLOC);
        return EGL_FALSE;
    }
    entry.thread->boundApi = api;
    return EGL_TRUE;
}

EGLenum veglDrvAPI_eglQueryAPI() {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return static_cast<EGLenum>(EGL_NONE);
    return entry.thread->boundApi;
}

EGLBoolean veglDrvAPI_eglReleaseThread() {
    EntryScope scope;
    // Without a state this thread holds nothing. (With one, the record is
    // released even when every display was terminated and freed: a thread
    // ending then would otherwise keep its record, and with it the GPU
    // layer, until the module goes.)
    EglGlobalState& record = eglStateRecord();
    if (!record.threadListLock.load(std::memory_order_acquire)) return EGL_TRUE;
    EglGlobalState* state = eglStateGet();
    if (!state) return EGL_FALSE;
    EglThreadState* thread = threadStateGet(state);
    if (!thread) {
        setError(EGL_BAD_ALLOC, nullptr);
        return EGL_FALSE;
    }
    // eglMakeCurrent with null handles releases what is current for the bound API alone, so it
    // runs once for each API. The binding need not be restored afterwards, as the record is
    // released next.
    thread->boundApi = EGL_OPENGL_ES_API;
    veglDrvAPI_eglMakeCurrent(0, 0, 0, 0);
    thread->boundApi = EGL_OPENVG_API;
    EGLBoolean result = veglDrvAPI_eglMakeCurrent(0, 0, 0, 0);
    // The record goes after both releases, which still work through it, and before the state is
    // tested, since a remaining record would keep the state in use.
    threadStateRelease(state, thread);
    eglStateReleaseIfUnused(state, false);
    return result;
}

// --- Current-object queries ------------------------------------------------------------

EGLContext veglDrvAPI_eglGetCurrentContext() {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return 0;
    EglThreadState* thread = entry.thread;
    // A context whose client context is not set is reported as none, in this branch and in the
    // OpenVG one. A binding to neither API also answers 0.
    if (thread->boundApi == static_cast<EGLenum>(EGL_OPENGL_ES_API))
        return thread->esContext && thread->esContext->esClientContext ? thread->esContext->handle
                                                                       : 0;
    if (thread->boundApi == static_cast<EGLenum>(EGL_OPENVG_API))
        return thread->vgContext && thread->vgContext->vgClientContext ? thread->vgContext->handle
                                                                       : 0;
    return 0;
}

EGLSurface veglDrvAPI_eglGetCurrentSurface(EGLint which) {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return 0;
    // The argument is checked before the current context, so a wrong value is an error even when
    // nothing is current.
    if (!entry.check(validateCurrentSurfaceWhich(which))) return 0;
    EglThreadState* thread = entry.thread;
    // Each binding other than OpenGL ES is treated as OpenVG here.
    bool es = thread->boundApi == static_cast<EGLenum>(EGL_OPENGL_ES_API);
    EglContext* current = es ? thread->esContext : thread->vgContext;
    if (!current) return 0;
    // OpenVG has one current surface, which answers for both drawing and reading.
    EglSurface* surface =
        es ? (which == EGL_DRAW ? thread->esDraw : thread->esRead) : thread->vgSurface;
    return surface ? surface->handle : 0;
}

EGLDisplay veglDrvAPI_eglGetCurrentDisplay() {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return 0;
    EglLock* listLock = entry.state->displayListLock.load(std::memory_order_acquire);
    // The lock covers both the read of the pointer and the copy of its handle; the display itself
    // is not touched after the lock is left.
    lockEnter(listLock);
    EglDisplay* display = entry.thread->currentDisplay.load(std::memory_order_relaxed);
    EGLDisplay handle = display ? display->handle : 0;
    lockLeave(listLock);
    return handle;
}

EGLBoolean veglDrvAPI_eglQueryContext(EGLDisplay dpy, EGLContext ctx, EGLint attribute,
                                      EGLint* value) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    if (!entry.check(validateOutput(value))) return EGL_FALSE;
    // From here the context is locked and held, so the cases below leave the switch with break and
    // not with return; otherwise lockRelease would be skipped.
    EglContext* context = entry.lookUpContext(ctx);
    if (!context) return EGL_FALSE;
    EGLBoolean result = EGL_TRUE;
    switch (attribute) {
        case EGL_CONFIG_ID: *value = static_cast<EGLint>(context->config); break;
        // The type is told by the client context: without an OpenGL ES one the context counts as
        // OpenVG.
        case EGL_CONTEXT_CLIENT_TYPE:
            *value = context->esClientContext ? EGL_OPENGL_ES_API : EGL_OPENVG_API;
            break;
        case EGL_CONTEXT_CLIENT_VERSION: *value = context->clientVersion; break;
        case EGL_RENDER_BUFFER: {
            EglThreadState* thread = entry.thread;
            // The record is optional for the other attributes, so its absence is an error in this
            // case alone.
            if (!thread) {
                entry.fail(EGL_BAD_ALLOC);
                result = EGL_FALSE;
                break;
            }
            // The calling thread's own current contexts are compared. A context that is current to
            // another thread, or to none, gives no surface and so EGL_NONE.
            EglSurface* surface = thread->esContext == context   ? thread->esDraw
                                  : thread->vgContext == context ? thread->vgSurface
                                                                 : nullptr;
            if (!surface)
                *value = EGL_NONE;
            else if (surface->type == SURFACE_WINDOW)
                *value = thread->boundApi == static_cast<EGLenum>(EGL_OPENGL_ES_API)
                             ? EGL_BACK_BUFFER
                             : surface->renderBuffer;
            else if (surface->type == SURFACE_PIXMAP)
                *value = EGL_SINGLE_BUFFER;
            else
                *value = EGL_BACK_BUFFER;
            break;
        }
        default:
            // The caller's value is left untouched for an unknown attribute.
            entry.fail(EGL_BAD_ATTRIBUTE);
            result = EGL_FALSE;
            break;
    }
    lockRelease(context->lock);
    return result;
}

EGLBoolean veglDrvAPI_eglWaitClient() {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return EGL_FALSE;
    EglThreadState* thread = entry.thread;
    if (thread->boundApi == static_cast<EGLenum>(EGL_OPENGL_ES_API) && thread->esContext) {
        // A current OpenGL ES context needs both its surfaces, although the finish call below
        // takes no argument.
        if (!thread->esDraw || !thread->esRead) {
            entry.fail(EGL_BAD_CURRENT_SURFACE);
            return EGL_FALSE;
        }
        ClientSlot* table = thread->esContext->clientVersion == 2 ? entry.state->es2Table.load()
                                                                  : entry.state->es1Table.load();
        // A table that is not loaded, or has no finish slot, is passed over and the wait still
        // succeeds.
        if (table && table[ES_FINISH]) clientSlot<NoArgFn>(table, ES_FINISH)();
    } else if (thread->boundApi == static_cast<EGLenum>(EGL_OPENVG_API) && thread->vgContext) {
        if (!thread->vgSurface) {
            entry.fail(EGL_BAD_CURRENT_SURFACE);
            return EGL_FALSE;
        }
        ClientSlot* vg = entry.state->vgTable.load();
        if (vg && vg[VG_FINISH]) clientSlot<NoArgFn>(vg, VG_FINISH)();
    }
    // Also reached when the bound API has no current context: there is nothing to wait for.
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglWaitGL() {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return EGL_FALSE;
    EGLenum previous = entry.thread->boundApi;
    if (previous == static_cast<EGLenum>(EGL_NONE)) {
        entry.fail(EGL_BAD_CURRENT_SURFACE);
        return EGL_FALSE;
    }
    // eglWaitClient reads the same thread record, so the binding is switched for the nested call
    // and must be put back after it.
    entry.thread->boundApi = EGL_OPENGL_ES_API;
    veglDrvAPI_eglWaitClient();
    entry.thread->boundApi = previous;
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglWaitNative(EGLint engine) {
    Entry entry;
    if (!entry.begin()) return EGL_FALSE;
    return entry.check(validateWaitNative(engine)) ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean veglDrvAPI_eglSwapInterval(EGLDisplay dpy, EGLint interval) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    EglThreadState* thread = entry.thread;
    EglContext* current = thread->boundApi == static_cast<EGLenum>(EGL_OPENVG_API)
                              ? thread->vgContext
                              : thread->esContext;
    // With no current context a null handle is looked up, which fails as an unknown handle does,
    // with EGL_BAD_CONTEXT. The search runs on the named display, so the current context must
    // belong to dpy.
    EglContext* context = entry.lookUpContext(current ? current->handle : EGLContext{});
    if (!context) return EGL_FALSE;
    EglConfigRecord config;
    configBuild(config, context->config, entry.state->panel);
    EGLBoolean result = EGL_TRUE;
    // The limits come from the context's config as built for the panel. An interval outside them
    // is refused and not clamped: with limits 1 and 4, both 0 and 5 record EGL_BAD_PARAMETER.
    if (interval < config[CFG_EGL_MIN_SWAP_INTERVAL] ||
        interval > config[CFG_EGL_MAX_SWAP_INTERVAL]) {
        entry.fail(EGL_BAD_PARAMETER);
        result = EGL_FALSE;
    } else {
        // The interval is set on the context's own flip handle while the context is still locked.
        swapIntervalSet(context->flipHandle, static_cast<DWORD>(interval));
    }
    lockRelease(context->lock);
    return result;
}

EGLBoolean veglDrvAPI_eglGetContexts(EGLDisplay dpy, EGLContext* contexts, EGLint size,
                                     EGLint* count) {
    // The two member pointers tell the shared helper which list of the display to walk and which
    // lock guards it.
    return getDisplayHandles(dpy, &EglDisplay::contextListLock, &EglDisplay::contextList, contexts,
                             size, count);
}

// Fence syncs are present without an implementation.
EGLSyncKHR veglDrvAPI_eglCreateFenceSyncKHR(EGLDisplay dpy, EGLenum type, const EGLint* attribs) {
    Entry entry;
    if (!entry.begin()) return 0;
    // Looked up for the error it records: an unknown or uninitialised display is reported,
    // although the answer is 0 either way.
    entry.lookUpDisplay(dpy);
    return 0;
}

EGLint veglDrvAPI_eglClientWaitSyncKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLTimeKHR) { return 0; }
EGLBoolean veglDrvAPI_eglDestroySyncKHR(EGLDisplay, EGLSyncKHR) { return 0; }
EGLBoolean veglDrvAPI_eglFenceKHR(EGLSyncKHR) { return 0; }
EGLBoolean veglDrvAPI_eglGetSyncAttribKHR(EGLDisplay, EGLSyncKHR, EGLint, EGLint*) { return 0; }
EGLBoolean veglDrvAPI_eglSignalSyncKHR(EGLDisplay, EGLSyncKHR, EGLenum) { return 0; }

// Vendor slots: any arguments, answer 0.
#define VENDOR_ENTRY(name)                                                               \
    EGLint veglDrvAPI_##name(VendorWord, VendorWord, VendorWord, VendorWord, VendorWord, \
                             VendorWord) {                                               \
        return 0;                                                                        \
    }
VENDOR_ENTRY(eglCreateUserMemorySurfaceZN)
VENDOR_ENTRY(eglUpdateUserMemorySurfacePointerZN)
VENDOR_ENTRY(eglGetColorBufferDRAVMONT)
VENDOR_ENTRY(eglSurfaceScaleEnableDRAVMONT)
VENDOR_ENTRY(eglSetSurfaceScaleDRAVMONT)
VENDOR_ENTRY(eglGetSurfaceScaleDRAVMONT)
VENDOR_ENTRY(eglGetSurfaceScaleCapsDRAVMONT)
VENDOR_ENTRY(eglCreateCommandListSurface)
VENDOR_ENTRY(eglDrawCLSurface)
VENDOR_ENTRY(eglReleaseSurfaceRef)
#undef VENDOR_ENTRY

}  // namespace egl
