// Contexts and the current state: eglCreateContext, eglDestroyContext,
// eglMakeCurrent with its bookkeeping, the client libraries' make-current
// calls, the window-size refresh of current surfaces, eglSwapBuffers,
// eglCopyBuffers and eglGetProcAddress.
//
// A context is an OpenGL ES context (client version 1 or 2) or an OpenVG
// context; the client library keeps its own context, which this library
// creates, binds and destroys through the library's function table. A
// thread has at most one current OpenGL ES context (with a draw and a read
// surface) and one current OpenVG context (with one surface). Binding adds
// a user to the header of every object that becomes current before the old
// objects lose theirs, so rebinding the same objects leaves the counts as
// they were; an object destroyed while current is freed by its last user.

#include <cstring>

#include "egl/EglConfig.h"
#include "egl/EglCurrent.h"
#include "egl/EglDispatch.h"
#include "egl/EglEntries.h"
#include "egl/EglValidation.h"
#include "egl/EglPlatform.h"
#include "contracts/platform/libtorv.h"

namespace egl {

namespace {

bool isEsContext(const EglContext* context) { return context->vgClientContext == nullptr; }

ClientSlot* esTableOf(EglGlobalState* state, const EglContext* context) {
    return context->clientVersion == 2 ? state->es2Table.load(std::memory_order_acquire)
                                       : state->es1Table.load(std::memory_order_acquire);
}

ClientSlot* vgTable(EglGlobalState* state) {
    return state->vgTable.load(std::memory_order_acquire);
}

bool hasSlot(ClientSlot* table, int slot) { return table && table[slot]; }

bool isPbuffer(const EglSurface* surface) {
    return surface->type == SURFACE_PBUFFER || surface->type == SURFACE_CLIENT_PBUFFER;
}

// TLS slots are written only with a slot number: the platform never answers
// 0 for a valid slot, and -1 means none was allocated. This library is the
// only writer of the thread's OpenGL ES slot, so a value the thread record
// says the slot holds already is not written again.
void tlsWrite(int slot, void* value) {
    if (slot > 0) os_tls_write(slot, value);
}

void esTlsWrite(EglGlobalState* state, EglThreadState* thread, void* value) {
    if (thread->esTlsWritten && thread->esTlsValue == value) return;
    tlsWrite(state->esTlsSlot, value);
    thread->esTlsValue = value;
    thread->esTlsWritten = true;
}

// --- Client contexts ----------------------------------------------------------------------

// The client library's context for a new EGL context, its flip handle
// written into the record; null on failure.
void* clientContextCreate(EglGlobalState* state, EglDisplay* display, const EglContext* share,
                          bool es, EGLint version, EglContext* record) {
    void* client = nullptr;
    if (es) {
        if (version != 1 && version != 2) return nullptr;
        ClientSlot* table = clientTableLoad(state, version == 2 ? CLIENT_GLES2 : CLIENT_GLES1);
        if (!hasSlot(table, ES_CREATE_CONTEXT)) return nullptr;
        client = clientSlot<EsCreateContextFn>(table, ES_CREATE_CONTEXT)(
            share ? share->esClientContext : nullptr, display->handle, display->device1,
            state->esTlsSlot, &state->callbacks, &record->flipHandle);
    } else {
        ClientSlot* table = clientTableLoad(state, CLIENT_OPENVG);
        if (!hasSlot(table, VG_DEVICE) || !hasSlot(table, VG_CREATE_CONTEXT)) return nullptr;
        std::uintptr_t which = clientSlot<NoArgAnswerFn>(table, VG_DEVICE)();
        PxlDevice* device = which == 1 || which == 3 ? display->device1
                            : which == 2             ? display->device2
                                                     : nullptr;
        if (!device) return nullptr;
        client = clientSlot<VgCreateContextFn>(table, VG_CREATE_CONTEXT)(
            share ? share->vgClientContext : nullptr, device, &state->callbacks,
            &record->flipHandle);
    }
    if (client) flipInitialize(record->flipHandle);
    return client;
}

// --- Surfaces told to the client libraries -------------------------------------------------

// Window sizes an eglMakeCurrent already read while checking its surfaces,
// so that the refresh after the checks does not ask the platform again.
struct KnownSizes {
    const EglSurface* surfaces[2] = {};
    EGLint widths[2] = {};
    EGLint heights[2] = {};
    int count = 0;

    void add(const EglSurface* surface, EGLint width, EGLint height) {
        if (count < 2) {
            surfaces[count] = surface;
            widths[count] = width;
            heights[count] = height;
            ++count;
        }
    }
    bool find(const EglSurface* surface, EGLint& width, EGLint& height) const {
        for (int i = 0; i < count; ++i)
            if (surfaces[i] == surface) {
                width = widths[i];
                height = heights[i];
                return true;
            }
        return false;
    }
};

// Brings a window surface to its window's client size (a pixmap to its
// bitmap's); a window's GPU buffers and flip chain are rebuilt through the
// client library whose context is given. False on failure, with the size
// left as it was so that the next refresh tries again.
bool surfaceRefresh(EglGlobalState* state, EglSurface* surface, void* esClient, ClientSlot* esTable,
                    void* vgClient, const KnownSizes* known = nullptr) {
    EglThreadState* thread = threadStateGet(state);
    if (!thread) return false;
    setError(EGL_SUCCESS, thread);
    if (isPbuffer(surface)) return true;
    EGLint width = 0, height = 0;
    bool valid = false;
    if (surface->type == SURFACE_WINDOW) {
        valid = (known && known->find(surface, width, height)) ||
                nativeWindowSize(surface->nativeWindow, width, height);
    } else {
        DIBSECTION description{};
        valid = nativeBitmapDescribe(surface->tail.pixmap.bitmap, description);
        if (valid) {
            width = description.dsBm.bmWidth;
            height = description.dsBm.bmHeight < 0 ? -description.dsBm.bmHeight
                                                   : description.dsBm.bmHeight;
        }
    }
    bool windowReady = surface->type != SURFACE_WINDOW || gpuMemoryHeld(surface->colour);
    if (width == surface->width && (height == surface->height || !valid) && windowReady)
        return true;
    if (surface->type != SURFACE_WINDOW) {
        surface->width = width;
        surface->height = height;
        return true;
    }
    EGLint oldWidth = surface->width, oldHeight = surface->height;
    surface->width = width;
    surface->height = height;
    EGLint error = windowBuffersRebuild(esClient, esTable, vgClient, state, surface);
    if (error != EGL_SUCCESS) {
        surface->width = oldWidth;
        surface->height = oldHeight;
        return false;
    }
    return true;
}

// Makes the client context current on draw and read in an OpenGL ES
// library. Decision: a refresh that fails tells the client library two
// zeroed descriptors and fails the call whatever it answers, since the
// surface then holds no buffers to describe.
bool esClientMakeCurrent(EglGlobalState* state, void* client, EglSurface* draw, EglSurface* read,
                         bool refresh, ClientSlot* table, const KnownSizes* known = nullptr) {
    if (!table) return false;
    auto makeCurrent = clientSlot<EsMakeCurrentFn>(table, ES_MAKE_CURRENT);
    for (EglSurface* surface : {draw, read}) {
        if (surface->esSurfaceObject) continue;
        EglConfigRecord config;
        configBuild(config, surface->config, state->panel);
        surface->esSurfaceObject = clientSlot<EsCreateSurfaceFn>(table, ES_CREATE_SURFACE)(&config);
    }
    if (refresh &&
        (!surfaceRefresh(state, draw, client, table, nullptr, known) ||
         (read != draw && !surfaceRefresh(state, read, client, table, nullptr, known)))) {
        EglSurfaceDesc none{};
        makeCurrent(client, &none, &none);
        return false;
    }
    // Draw and read share the context's configuration (eglMakeCurrent
    // checks it), so one record serves both; one surface gets one descriptor.
    EglConfigRecord config;
    configBuild(config, draw->config, state->panel);
    EglSurfaceDesc drawDesc, readDesc;
    surfaceDescBuild(drawDesc, draw, config);
    if (read == draw) return makeCurrent(client, &drawDesc, &drawDesc) == 0;
    EglConfigRecord readConfig;
    if (read->config != draw->config) configBuild(readConfig, read->config, state->panel);
    surfaceDescBuild(readDesc, read, read->config != draw->config ? readConfig : config);
    return makeCurrent(client, &drawDesc, &readDesc) == 0;
}

bool vgClientMakeCurrent(EglGlobalState* state, void* client, EglSurface* surface, bool refresh,
                         const KnownSizes* known = nullptr) {
    ClientSlot* vg = vgTable(state);
    if (!hasSlot(vg, VG_MAKE_CURRENT)) return false;
    auto makeCurrent = clientSlot<VgMakeCurrentFn>(vg, VG_MAKE_CURRENT);
    if (refresh && !surfaceRefresh(state, surface, nullptr, nullptr, client, known)) {
        EglSurfaceDesc none{};
        makeCurrent(client, &none);
        return false;
    }
    if (!surface->vgSurfaceObject && hasSlot(vg, VG_CREATE_SURFACE))
        surface->vgSurfaceObject = clientSlot<VgCreateSurfaceFn>(vg, VG_CREATE_SURFACE)();
    EglConfigRecord config;
    configBuild(config, surface->config, state->panel);
    EglSurfaceDesc desc;
    surfaceDescBuild(desc, surface, config);
    if (makeCurrent(client, &desc) == 0) return false;
    if (isPbuffer(surface) && surface->tail.pbuffer.vgImage) {
        if (!hasSlot(vg, VG_BIND_IMAGE_PBUFFER)) return false;
        return clientSlot<ImageFn>(vg, VG_BIND_IMAGE_PBUFFER)(client,
                                                              surface->tail.pbuffer.vgImage) != 0;
    }
    return true;
}

// --- Flushing and unbinding old contexts ---------------------------------------------------------

void flushEs(EglGlobalState* state, const EglContext* old) {
    ClientSlot* table = esTableOf(state, old);
    if (!table) return;
    clientSlot<NoArgFn>(table, ES_FLUSH)();
    clientSlot<NoArgFn>(table, ES_FINISH)();
}

void flushVg(EglGlobalState* state, const EglContext* old, const EglContext* replacement) {
    ClientSlot* vg = vgTable(state);
    if (replacement && replacement->lock == old->lock) {
        if (hasSlot(vg, VG_FINISHED))
            clientSlot<ContextAnswerFn>(vg, VG_FINISHED)(old->vgClientContext);
    } else if (hasSlot(vg, VG_FINISH)) {
        clientSlot<NoArgFn>(vg, VG_FINISH)();
    }
}

// A thread lets an old context go; the last user of a dead context
// destroys it, and the share group's lock goes with its last member.
void releaseOldContext(EglGlobalState* state, EglContext* context) {
    contextUnbind(state, context);
}

// The checks of an all-set eglMakeCurrent, in their order; EGL_SUCCESS or
// the error.
EGLint makeCurrentChecks(EglGlobalState* state, EglThreadState* thread, EglContext* context,
                         EglSurface* draw, EglSurface* read, KnownSizes& sizes) {
    bool es = isEsContext(context);
    DWORD self = thread->threadId;
    if (draw != read && !es) return EGL_BAD_MATCH;
    if (context->config != draw->config || context->config != read->config) return EGL_BAD_MATCH;
    if (DWORD owner = context->currentThread.load(std::memory_order_acquire);
        owner != 0 && owner != self)
        return EGL_BAD_ACCESS;
    if (es && thread->vgSurface && (draw == thread->vgSurface || read == thread->vgSurface))
        return EGL_BAD_ACCESS;
    if (!es && draw && (draw == thread->esDraw || draw == thread->esRead)) return EGL_BAD_ACCESS;
    for (EglSurface* surface : {draw, read}) {
        if (!isPbuffer(surface) || !surface->tail.pbuffer.boundContext) continue;
        PbufferTail& pbuffer = surface->tail.pbuffer;
        ClientSlot* table = esTableOf(state, pbuffer.boundContext);
        if (hasSlot(table, ES_TEXTURE_RELEASED) &&
            clientSlot<TextureReleasedFn>(table, ES_TEXTURE_RELEASED)(
                pbuffer.boundContext->esClientContext, pbuffer.boundBuffer) != 0)
            pbuffer.boundContext = nullptr;
        else
            return EGL_BAD_SURFACE;
    }
    // Reading the client size is the window's validity test. A surface
    // bound as both draw and read is asked once.
    EglSurface* const natives[] = {draw, read};
    for (int i = 0; i < (read == draw ? 1 : 2); ++i) {
        EglSurface* surface = natives[i];
        EGLint width = 0, height = 0;
        if (surface->type == SURFACE_WINDOW) {
            if (!nativeWindowSize(surface->nativeWindow, width, height))
                return EGL_BAD_NATIVE_WINDOW;
            sizes.add(surface, width, height);
        }
        DIBSECTION description;
        if (surface->type == SURFACE_PIXMAP &&
            !nativeBitmapDescribe(surface->tail.pixmap.bitmap, description))
            return EGL_BAD_NATIVE_PIXMAP;
    }
    for (EglSurface* surface : {draw, read})
        if (DWORD owner = surface->currentThread.load(std::memory_order_acquire);
            owner != 0 && owner != self)
            return EGL_BAD_ACCESS;
    return EGL_SUCCESS;
}

// --- eglMakeCurrent phases -----------------------------------------------------------------------

// The objects one eglMakeCurrent names, looked up in the order display,
// draw surface, context, read surface. The lookups end with the request
// (the context's first, then the read and draw surfaces', then the
// display's user) unless the new binding ends them earlier.
struct MakeCurrentRequest {
    EGLSurface drawHandle;
    EGLSurface readHandle;
    EGLContext contextHandle;
    DisplayRef display;
    SurfaceRef drawLookup;
    EglContext* context;
    // The context when it was looked up, its lock entered; null otherwise.
    EglContext* lockedContext;
    SurfaceRef readLookup;
    EglSurface* drawSurface;
    EglSurface* readSurface;
    bool allSet;
    bool noneSet;

    MakeCurrentRequest(EglGlobalState* state, EglThreadState* thread, EGLDisplay dpy,
                       EGLSurface draw, EGLSurface read, EGLContext ctx)
        : drawHandle(draw),
          readHandle(read),
          contextHandle(ctx),
          display(displayLookup(state, thread, dpy)),
          drawLookup(display ? surfaceLookup(display.get(), draw) : nullptr),
          context(contextFind(thread, display.get(), ctx)),
          lockedContext(context && context != thread->esContext && context != thread->vgContext
                            ? context
                            : nullptr),
          readLookup(display && read != draw ? surfaceLookup(display.get(), read) : nullptr),
          drawSurface(drawLookup.get()),
          readSurface(read == draw ? drawSurface : readLookup.get()),
          allSet(draw && read && ctx),
          noneSet(!draw && !read && !ctx) {}
    MakeCurrentRequest(const MakeCurrentRequest&) = delete;
    MakeCurrentRequest& operator=(const MakeCurrentRequest&) = delete;
    ~MakeCurrentRequest() {
        if (lockedContext) lockRelease(lockedContext->lock);
    }

    // The new objects are held by their users now: the lookups end here,
    // so that no object lock is held while the old binding is unbound
    // (that takes list locks).
    void releaseLookups() {
        drawLookup.release();
        readLookup.release();
        if (lockedContext) {
            lockRelease(lockedContext->lock);
            lockedContext = nullptr;
        }
    }

private:
    // A context current to this thread holds this thread's user, so it
    // stays allocated and no other thread can bind it: it needs no lookup
    // (a lookup would find it too, destroyed or not).
    static EglContext* contextFind(EglThreadState* thread, EglDisplay* display, EGLContext ctx) {
        auto mine = [&](const EglContext* current) {
            return current && display && ctx && current->handle == ctx &&
                   current->display == display;
        };
        return mine(thread->esContext)   ? thread->esContext
               : mine(thread->vgContext) ? thread->vgContext
               : display                 ? contextLookup(display, ctx)
                                         : nullptr;
    }
};

// The checks of the handles an eglMakeCurrent names, in their order;
// EGL_SUCCESS or the error.
EGLint makeCurrentHandleChecks(const MakeCurrentRequest& request) {
    if (!request.display && !request.noneSet) return EGL_BAD_DISPLAY;
    if (request.contextHandle && !request.context) return EGL_BAD_CONTEXT;
    if (request.readHandle && !request.readSurface) return EGL_BAD_SURFACE;
    if (request.drawHandle && !request.drawSurface) return EGL_BAD_SURFACE;
    if (request.display && !request.display->initialised.load(std::memory_order_acquire) &&
        !request.noneSet)
        return EGL_NOT_INITIALIZED;
    if (!request.allSet && !request.noneSet) return EGL_BAD_MATCH;
    return EGL_SUCCESS;
}

// What a checked eglMakeCurrent replaces: the thread's contexts before the
// call, and which of the two bindings the new context takes (none for a
// release).
struct BindingChange {
    EglContext* oldEs;
    EglContext* oldVg;
    bool newEs;
    bool newVg;
};

BindingChange bindingChange(const EglThreadState* thread, const MakeCurrentRequest& request) {
    BindingChange change{};
    change.oldEs = thread->esContext;
    change.oldVg = thread->vgContext;
    change.newEs = request.allSet && isEsContext(request.context);
    change.newVg = request.allSet && !change.newEs;
    return change;
}

// Old contexts are flushed before the new binding is checked: a release
// flushes both, a binding the one of the new context's API.
void flushOldContexts(EglGlobalState* state, const MakeCurrentRequest& request,
                      const BindingChange& change) {
    if (request.noneSet) {
        if (change.oldEs && change.oldEs->esClientContext) flushEs(state, change.oldEs);
        if (change.oldVg && change.oldVg->vgClientContext) flushVg(state, change.oldVg, nullptr);
    } else {
        if (change.newEs && change.oldEs) flushEs(state, change.oldEs);
        if (change.newVg && change.oldVg) flushVg(state, change.oldVg, request.context);
    }
}

// The OpenGL ES client library makes the new context current on the
// surfaces, which then hold a user each for this thread.
EGLint bindNewEs(EglGlobalState* state, EglThreadState* thread, const MakeCurrentRequest& request,
                 const BindingChange& change, const KnownSizes& sizes) {
    DWORD self = thread->threadId;
    EglContext* context = request.context;
    EglSurface* drawSurface = request.drawSurface;
    EglSurface* readSurface = request.readSurface;
    ClientSlot* table = esTableOf(state, context);
    // The slot must name the new client context while the library makes
    // it current; a failure puts the old value back.
    void* previous = thread->esTlsWritten ? thread->esTlsValue
                     : change.oldEs       ? change.oldEs->esClientContext
                                          : nullptr;
    esTlsWrite(state, thread, context->esClientContext);
    if (!esClientMakeCurrent(state, context->esClientContext, drawSurface, readSurface, true, table,
                             &sizes)) {
        esTlsWrite(state, thread, previous);
        return EGL_BAD_ALLOC;
    }
    drawSurface->count.addUser();
    drawSurface->currentThread.store(self, std::memory_order_relaxed);
    readSurface->count.addUser();
    readSurface->currentThread.store(self, std::memory_order_relaxed);
    return EGL_SUCCESS;
}

// The OpenVG client library makes the new context current on the surface
// (a pbuffer's image must not be in use by another context), which then
// holds a user for this thread.
EGLint bindNewVg(EglGlobalState* state, EglThreadState* thread, const MakeCurrentRequest& request,
                 const KnownSizes& sizes) {
    DWORD self = thread->threadId;
    EglContext* context = request.context;
    EglSurface* drawSurface = request.drawSurface;
    if (isPbuffer(drawSurface)) {
        PbufferTail& pbuffer = drawSurface->tail.pbuffer;
        if (pbuffer.vgImage) {
            ClientSlot* vg = vgTable(state);
            if (hasSlot(vg, VG_IMAGE_IN_USE) && clientSlot<ImageFn>(vg, VG_IMAGE_IN_USE)(
                                                    pbuffer.vgImageOwner, pbuffer.vgImage) != 0)
                return EGL_BAD_ACCESS;
        }
        pbuffer.vgImageOwner = context->vgClientContext;
    }
    if (!vgClientMakeCurrent(state, context->vgClientContext, drawSurface, true, &sizes))
        return EGL_BAD_ALLOC;
    drawSurface->count.addUser();
    drawSurface->currentThread.store(self, std::memory_order_relaxed);
    return EGL_SUCCESS;
}

// The new context of an all-set eglMakeCurrent: checked, made current in
// its client library, and given a user for this thread together with its
// surfaces. EGL_SUCCESS or the error, the thread's binding unchanged on
// error.
EGLint bindNewContext(EglGlobalState* state, EglThreadState* thread,
                      const MakeCurrentRequest& request, const BindingChange& change) {
    EglContext* context = request.context;
    KnownSizes sizes;
    EGLint error =
        makeCurrentChecks(state, thread, context, request.drawSurface, request.readSurface, sizes);
    if (error == EGL_SUCCESS)
        error = change.newEs ? bindNewEs(state, thread, request, change, sizes)
                             : bindNewVg(state, thread, request, sizes);
    if (error != EGL_SUCCESS) return error;
    context->count.addUser();
    context->currentThread.store(thread->threadId, std::memory_order_relaxed);
    return EGL_SUCCESS;
}

// The old OpenGL ES binding lets go of this thread when it is replaced (by
// a new OpenGL ES context, or by a release while OpenGL ES is the bound
// API), then the new binding is recorded.
void replaceEsBinding(EglGlobalState* state, EglThreadState* thread,
                      const MakeCurrentRequest& request, const BindingChange& change, EGLenum api) {
    EglContext* oldEs = change.oldEs;
    EglContext* context = request.context;
    EglSurface* drawSurface = request.drawSurface;
    EglSurface* readSurface = request.readSurface;
    bool noneSet = request.noneSet;
    bool newEs = change.newEs;
    if (oldEs && ((noneSet && api == static_cast<EGLenum>(EGL_OPENGL_ES_API)) || newEs)) {
        EglSurface* oldDraw = thread->esDraw;
        EglSurface* oldRead = thread->esRead;
        if (noneSet || oldEs != context) oldEs->currentThread.store(0, std::memory_order_release);
        if (oldRead && (noneSet || oldRead != readSurface))
            oldRead->currentThread.store(0, std::memory_order_release);
        if (oldDraw && (noneSet || oldDraw != drawSurface))
            oldDraw->currentThread.store(0, std::memory_order_release);
        thread->esContext = nullptr;
        thread->esDraw = thread->esRead = nullptr;
        // An old object that is also bound anew holds this call's new user,
        // so dropping the old one cannot end it; the others may be the last
        // users of destroyed objects.
        auto boundAnew = [&](const EglSurface* surface) {
            return newEs && (surface == drawSurface || surface == readSurface);
        };
        if (oldDraw && oldDraw == oldRead && !boundAnew(oldDraw)) {
            surfaceUnbind(state, oldDraw, 2);
        } else {
            for (EglSurface* old : {oldDraw, oldRead}) {
                if (!old) continue;
                if (boundAnew(old))
                    old->count.dropUser();
                else
                    surfaceUnbind(state, old);
            }
        }
        if (oldEs == context)
            oldEs->count.dropUser();
        else
            releaseOldContext(state, oldEs);
    }
    if (newEs) {
        thread->esContext = context;
        thread->esDraw = drawSurface;
        thread->esRead = readSurface;
        if (drawSurface->type == SURFACE_WINDOW) context->newWindow = 1;
    }
}

// The same for the OpenVG binding.
void replaceVgBinding(EglGlobalState* state, EglThreadState* thread,
                      const MakeCurrentRequest& request, const BindingChange& change, EGLenum api) {
    EglContext* oldVg = change.oldVg;
    EglContext* context = request.context;
    EglSurface* drawSurface = request.drawSurface;
    bool noneSet = request.noneSet;
    bool newVg = change.newVg;
    if (oldVg && ((noneSet && api == static_cast<EGLenum>(EGL_OPENVG_API)) || newVg)) {
        EglSurface* oldSurface = thread->vgSurface;
        if (noneSet || oldVg != context) oldVg->currentThread.store(0, std::memory_order_release);
        if (oldSurface && (noneSet || oldSurface != drawSurface))
            oldSurface->currentThread.store(0, std::memory_order_release);
        thread->vgContext = nullptr;
        thread->vgSurface = nullptr;
        if (oldVg == context)
            oldVg->count.dropUser();
        else
            releaseOldContext(state, oldVg);
        if (oldSurface && newVg && oldSurface == drawSurface)
            oldSurface->count.dropUser();
        else if (oldSurface)
            surfaceUnbind(state, oldSurface);
    }
    if (newVg) {
        thread->vgContext = context;
        thread->vgSurface = drawSurface;
        if (drawSurface->type == SURFACE_WINDOW) context->newWindow = 1;
    }
}

// A release clears the bound API's binding and its TLS slot; a thread left
// with no current context has no current display either.
void clearReleasedBinding(EglGlobalState* state, EglThreadState* thread, EGLenum api) {
    if (api == static_cast<EGLenum>(EGL_OPENVG_API)) {
        tlsWrite(state->vgTlsSlot, nullptr);
        thread->vgContext = nullptr;
        thread->vgSurface = nullptr;
    } else {
        esTlsWrite(state, thread, nullptr);
        thread->esContext = nullptr;
        thread->esDraw = thread->esRead = nullptr;
    }
    if (!thread->esContext && !thread->vgContext) {
        if (EglLock* listLock = state->displayListLock.load(std::memory_order_acquire)) {
            lockEnter(listLock);
            thread->currentDisplay.store(nullptr, std::memory_order_relaxed);
            lockLeave(listLock);
        }
    }
}

// An OpenGL ES context's first binding sets the client's viewport and
// scissor to the draw surface.
void esFirstBinding(EglGlobalState* state, EglContext* context, const EglSurface* drawSurface) {
    if (context->firstUse) return;
    if (ClientSlot* table = esTableOf(state, context)) {
        context->firstUse = 1;
        clientSlot<RectFn>(table, ES_SET_VIEWPORT)(0, 0, drawSurface->width, drawSurface->height);
        clientSlot<RectFn>(table, ES_SET_SCISSOR)(0, 0, drawSurface->width, drawSurface->height);
    }
}

}  // namespace

// --- eglCreateContext / eglDestroyContext -----------------------------------------------------

namespace {

// Makes the context the checked request asks for: its client context, its
// lock (the share group's, or its own), linked to the entry's display. The
// handle, or 0 with the error recorded.
EGLContext contextCreate(Entry& entry, EGLConfig config, EglContext* share,
                         const ContextRequest& request) {
    bool es = request.es;
    EGLint version = request.version;
    void* block = os_calloc(1, sizeof(EglContext));
    if (!block) {
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    auto* context = new (block) EglContext{};
    void* client =
        clientContextCreate(entry.state, entry.display.get(), share, es, version, context);
    if (!client) {
        context->~EglContext();
        os_free(context);
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    (es ? context->esClientContext : context->vgClientContext) = client;
    // Set before anything can fail: the client context is destroyed through
    // the table of its version.
    context->clientVersion = version;
    if (share) {
        context->lock = share->lock;
        context->lock->count.addUser();
        context->lock->members.fetch_add(1, std::memory_order_acq_rel);
    } else if (lockCreate(context->lock)) {
        context->lock->members.store(1, std::memory_order_release);
    } else {
        contextDestroyClients(entry.state, context);
        context->~EglContext();
        os_free(context);
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    context->config = config;
    context->count.clear();

    EglLock* listLock = entry.display->contextListLock.load(std::memory_order_acquire);
    lockEnter(listLock);
    // A display terminated meanwhile takes no new context.
    bool open =
        entry.display->initialised.load(std::memory_order_acquire) && !listLock->count.dead();
    EGLContext handle = 0;
    if (open) {
        contextLink(entry.display.get(), context);
        handle = context->handle;
    }
    lockLeave(listLock);
    if (!open) {
        EglLock* lock = context->lock;
        contextDestroyClients(entry.state, context);
        context->~EglContext();
        os_free(context);
        if (share) {
            lock->members.fetch_sub(1, std::memory_order_acq_rel);
            lock->count.dropUser();
        } else {
            lock->count.addUser();
            lockEnter(lock);
            lockKill(lock);
        }
        entry.fail(EGL_NOT_INITIALIZED);
        return 0;
    }
    return handle;
}

}  // namespace

EGLContext veglDrvAPI_eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext shareHandle,
                                       const EGLint* attribs) {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return 0;
    EGLenum api = entry.thread->boundApi;
    if (!entry.check(validateBoundApiForContext(api))) return 0;
    if (!entry.lookUpDisplay(dpy)) return 0;
    ContextLookup share(shareHandle ? contextLookup(entry.display.get(), shareHandle) : nullptr);
    ContextRequest request;
    if (!entry.check(
            validateCreateContext(entry, api, config, shareHandle, share.get(), attribs, request)))
        return 0;
    return contextCreate(entry, config, share.get(), request);
}

EGLBoolean veglDrvAPI_eglDestroyContext(EGLDisplay dpy, EGLContext ctx) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    EglContext* context = entry.lookUpContext(ctx);
    if (!context) return EGL_FALSE;
    contextDestroyLookedUp(entry.state, context);
    return EGL_TRUE;
}

// --- eglMakeCurrent ---------------------------------------------------------------------------------

EGLBoolean veglDrvAPI_eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read,
                                     EGLContext ctx) {
    Entry entry;
    if (!entry.begin()) return EGL_FALSE;
    EglThreadState* thread = entry.thread;
    if (!thread) return EGL_FALSE;
    EglGlobalState* state = entry.state;
    MakeCurrentRequest request(state, thread, dpy, draw, read, ctx);
    EGLint error = makeCurrentHandleChecks(request);
    if (error != EGL_SUCCESS) {
        entry.fail(error);
        return EGL_FALSE;
    }

    const BindingChange change = bindingChange(thread, request);
    flushOldContexts(state, request, change);
    if (request.allSet) {
        error = bindNewContext(state, thread, request, change);
        if (error != EGL_SUCCESS) {
            entry.fail(error);
            return EGL_FALSE;
        }
        request.releaseLookups();
    }

    EGLenum api = thread->boundApi;
    replaceEsBinding(state, thread, request, change, api);
    replaceVgBinding(state, thread, request, change, api);
    if (request.noneSet) {
        clearReleasedBinding(state, thread, api);
        return EGL_TRUE;
    }
    // A binding leaves the display current: the display lookup of this call
    // already made it the thread's current one.
    if (change.newEs) esFirstBinding(state, request.context, request.drawSurface);
    return EGL_TRUE;
}

// --- Current surfaces after a change ----------------------------------------------------------------

bool currentSurfaceChanged(EglGlobalState* state, EglSurface* surface, EglThreadState* thread) {
    bool ok = true;
    if (EglContext* es = thread->esContext;
        es && (surface == thread->esDraw || surface == thread->esRead))
        ok = esClientMakeCurrent(state, es->esClientContext, thread->esDraw, thread->esRead, true,
                                 esTableOf(state, es)) &&
             ok;
    if (EglContext* vg = thread->vgContext; vg && surface == thread->vgSurface)
        ok = vgClientMakeCurrent(state, vg->vgClientContext, surface, true) && ok;
    return ok;
}

EGLint windowSizeCheck(EglGlobalState* state, EglThreadState* thread) {
    EglSurface* surface =
        thread ? (thread->vgSurface ? thread->vgSurface : thread->esDraw) : nullptr;
    if (!surface) {
        setError(EGL_BAD_SURFACE, thread);
        return 0;
    }
    if (surface->type != SURFACE_WINDOW) return 1;
    EGLint width = 0, height = 0;
    if (!nativeWindowSize(surface->nativeWindow, width, height) ||
        (width == surface->width && height == surface->height))
        return 1;
    EGLenum api = thread->boundApi;
    if (api == static_cast<EGLenum>(EGL_OPENGL_ES_API) && thread->esContext) {
        if (ClientSlot* table = esTableOf(state, thread->esContext))
            clientSlot<NoArgFn>(table, ES_FINISH)();
    } else if (api == static_cast<EGLenum>(EGL_OPENVG_API) && thread->vgContext) {
        if (ClientSlot* vg = vgTable(state); hasSlot(vg, VG_FINISH))
            clientSlot<NoArgFn>(vg, VG_FINISH)();
    }
    if (!currentSurfaceChanged(state, surface, thread)) {
        setError(EGL_BAD_ALLOC, thread);
        return 0;
    }
    return 1;
}

// --- eglSwapBuffers / eglCopyBuffers -----------------------------------------------------------------

EGLBoolean veglDrvAPI_eglSwapBuffers(EGLDisplay dpy, EGLSurface handle) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    EglThreadState* thread = entry.thread;
    // Surface handles restart at 1 on every display: the display must match
    // as well as the handle.
    auto matches = [&](const EglSurface* surface) {
        return surface && surface->handle == handle && surface->display == entry.display.get();
    };
    EglSurface* surface = matches(thread->vgSurface) ? thread->vgSurface
                          : matches(thread->esDraw)  ? thread->esDraw
                                                     : nullptr;
    if (!surface) {
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    EglLock* surfaceLock = surface->lock;
    surfaceLock->count.addUser();
    lockEnter(surfaceLock);
    if (surface->count.dead()) {
        lockRelease(surfaceLock);
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    EglLock* vgLock = thread->vgContext ? thread->vgContext->lock : nullptr;
    EglLock* esLock = thread->esContext ? thread->esContext->lock : nullptr;
    for (EglLock* lock : {vgLock, esLock})
        if (lock) {
            lock->count.addUser();
            lockEnter(lock);
        }
    EGLBoolean result = EGL_TRUE;
    if (surface->type == SURFACE_WINDOW) {
        surfacePresent(entry.state, thread, surface);
        result = windowSizeCheck(entry.state, thread) ? EGL_TRUE : EGL_FALSE;
    }
    for (EglLock* lock : {esLock, vgLock})
        if (lock) lockRelease(lock);
    lockRelease(surfaceLock);
    return result;
}

EGLBoolean veglDrvAPI_eglCopyBuffers(EGLDisplay dpy, EGLSurface handle,
                                     EGLNativePixmapType target) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    SurfaceRef surface(surfaceLookup(entry.display.get(), handle));
    EglThreadState* thread = entry.thread;
    bool esSurface = surface && thread->esContext &&
                     (surface.get() == thread->esDraw || surface.get() == thread->esRead);
    bool vgSurface = surface && thread->vgContext && surface.get() == thread->vgSurface;
    if (!esSurface && !vgSurface) {
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(target);
    DIBSECTION description{};
    if (!nativeBitmapDescribe(bitmap, description)) {
        entry.fail(EGL_BAD_NATIVE_PIXMAP);
        return EGL_FALSE;
    }
    EGLint bitmapHeight =
        description.dsBm.bmHeight < 0 ? -description.dsBm.bmHeight : description.dsBm.bmHeight;
    if (description.dsBm.bmWidth != surface->width || bitmapHeight != surface->height) {
        entry.fail(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    if (esSurface) {
        if (ClientSlot* table = esTableOf(entry.state, thread->esContext))
            clientSlot<NoArgFn>(table, ES_FLUSH)();
    } else if (ClientSlot* vg = vgTable(entry.state); hasSlot(vg, VG_FINISH)) {
        clientSlot<NoArgFn>(vg, VG_FINISH)();
    }
    EglConfigRecord config;
    configBuild(config, surface->config, entry.state->panel);
    if (!configMatchesPixmap(config, description)) {
        entry.fail(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    auto* pixels = static_cast<unsigned char*>(description.dsBm.bmBits);
    if (!pixels) {
        entry.fail(EGL_BAD_NATIVE_PIXMAP);
        return EGL_FALSE;
    }
    DWORD bytesPerPixel = static_cast<DWORD>(config[CFG_EGL_BUFFER_SIZE] / 8);
    DWORD width = static_cast<DWORD>(surface->width);
    DWORD height = static_cast<DWORD>(surface->height);
    DWORD surfacePitch = static_cast<DWORD>(surface->rowPitch);
    DWORD bitmapPitch = static_cast<DWORD>(description.dsBm.bmWidthBytes);
    std::uint64_t size = static_cast<std::uint64_t>(surfacePitch) * height;
    // Rows wider than either pitch would run past a row of the other side.
    if (width * bytesPerPixel > surfacePitch || width * bytesPerPixel > bitmapPitch ||
        size > 0x7FFFFFFF) {
        entry.fail(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    auto* buffer = static_cast<unsigned char*>(os_malloc(static_cast<DWORD>(size)));
    if (!buffer) {
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    pxl_memory_read(&surface->colour, buffer, static_cast<DWORD>(size), 0);
    if (bitmapPitch == surfacePitch && surfacePitch == width * bytesPerPixel) {
        std::memcpy(pixels, buffer, static_cast<std::size_t>(size));
    } else {
        for (DWORD row = 0; row < height; ++row)
            std::memcpy(pixels + row * bitmapPitch, buffer + row * surfacePitch,
                        width * bytesPerPixel);
    }
    os_free(buffer);
    return EGL_TRUE;
}

// --- eglGetProcAddress ---------------------------------------------------------------------------------

EGLProc veglDrvAPI_eglGetProcAddress(const char* name) {
    EntryScope scope;
    EglGlobalState* state = eglStateGet();
    EglThreadState* thread = state ? threadStateFind(state) : nullptr;
    if (thread) setError(EGL_SUCCESS, thread);
    if (!name) return nullptr;
    // The application's string is read at most up to the bound: a longer
    // name never meets the extension table.
    constexpr std::size_t EXTENSION_NAME_BOUND = 100;
    std::size_t length = strnlen(name, EXTENSION_NAME_BOUND);
    if (length < EXTENSION_NAME_BOUND) {
        struct Extension {
            const char* name;
            EGLProc entry;
        };
        const Extension extensions[] = {
            {"eglCreateSharedImageDRAVMONT",
             reinterpret_cast<EGLProc>(&veglDrvAPI_eglCreateSharedImageDRAVMONT)},
            {"eglQueryImageDRAVMONT", reinterpret_cast<EGLProc>(&stubs::eglQueryImageKHR)},
            {"eglCreatePbufferFromClientBuffer",
             reinterpret_cast<EGLProc>(&stubs::eglCreatePbufferFromClientBuffer)},
            {"eglCreateImageKHR", reinterpret_cast<EGLProc>(&stubs::eglCreateImageKHR)},
            {"eglDestroyImageKHR", reinterpret_cast<EGLProc>(&stubs::eglDestroyImageKHR)},
            {"eglQueryImageKHR", reinterpret_cast<EGLProc>(&stubs::eglQueryImageKHR)},
        };
        for (const Extension& extension : extensions)
            if (std::strcmp(name, extension.name) == 0) return extension.entry;
    }
    if (!thread) return nullptr;
    EglContext* es = thread->esContext;
    EGLint version = es ? es->clientVersion : 1;
    if (version != 1 && version != 2) return nullptr;
    ClientSlot* table = clientTableLoad(state, version == 2 ? CLIENT_GLES2 : CLIENT_GLES1);
    if (!table) return nullptr;
    return clientSlot<GetProcAddressFn>(table, ES_GET_PROC_ADDRESS)(name);
}

}  // namespace egl
