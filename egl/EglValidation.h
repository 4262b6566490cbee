// The argument checks of the EGL entry points, one validator an entry
// point, each in the order the entry reports its errors.
//
// An entry point runs in three steps: `Entry` takes the state, the thread
// record and the display the call names (egl/EglEntries.h); the entry's
// validator here checks every argument that can be checked before anything
// is looked up under a lock or allocated, and reads the attribute lists
// into a request; the action that follows assumes valid input. A validator
// answers EGL_SUCCESS or the one error to record (`Entry::check` records
// it), changes nothing and takes nothing.
#pragma once

#include "egl/EglConfig.h"
#include "egl/EglEntries.h"
#include "egl/EglImage.h"

namespace egl {

// A query's answer pointer: EGL_BAD_PARAMETER when there is none.
inline EGLint validateOutput(const void* answer) {
    return answer ? EGL_SUCCESS : EGL_BAD_PARAMETER;
}

// eglGetContexts and eglGetSurfaces: the display, then the count pointer,
// then the handles of the display's list (`list` under `listLock`).
template <typename Node, typename Handle>
EGLBoolean getDisplayHandles(EGLDisplay dpy, std::atomic<EglLock*> EglDisplay::*listLock,
                             Node* EglDisplay::*list, Handle* out, EGLint size, EGLint* count) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    if (!entry.check(validateOutput(count))) return EGL_FALSE;
    const EglDisplay& display = *entry.display.get();
    *count = collectHandlesLocked(display.*listLock, display.*list, out, size);
    return EGL_TRUE;
}

// --- Configurations ------------------------------------------------------

EGLint validateGetConfigAttrib(EGLConfig config, const EGLint* value);

// What eglChooseConfig matches: the criteria, and the pixmap the list
// named with EGL_MATCH_NATIVE_PIXMAP (if it did).
struct ConfigCriteria {
    EglConfigRecord record;
    bool havePixmap = false;
    DIBSECTION pixmap{};
};
EGLint validateChooseConfig(const EGLint* attribs, const EGLint* count, ConfigCriteria& criteria);

// --- Surfaces ------------------------------------------------------------

// A surface creation's checked arguments: the configuration's record and
// the attributes read into the fields of a surface record (render buffer,
// VG colour space and alpha format; a pbuffer's size and texture fields in
// its tail).
struct SurfaceRequest {
    EglConfigRecord config;
    EglSurface settings{};
};
EGLint validateCreateWindowSurface(const Entry& entry, EGLConfig config, EGLNativeWindowType window,
                                   const EGLint* attribs, SurfaceRequest& request);
EGLint validateCreatePbufferSurface(const Entry& entry, EGLConfig config, const EGLint* attribs,
                                    SurfaceRequest& request);
// The pixmap's description goes to `bitmap`.
EGLint validateCreatePixmapSurface(const Entry& entry, EGLConfig config, EGLNativePixmapType pixmap,
                                   const EGLint* attribs, SurfaceRequest& request,
                                   DIBSECTION& bitmap);
// The arguments of eglCreatePbufferFromClientBuffer; the image itself is
// checked by the entry (its owner is found under the context-list lock).
EGLint validateCreatePbufferFromClientBuffer(const Entry& entry, EGLenum type,
                                             EGLClientBuffer buffer, EGLConfig config,
                                             const EGLint* attribs, SurfaceRequest& request);
// eglSurfaceAttrib's attribute name (before the surface is looked up), and
// its value for the surface found.
EGLint validateSurfaceAttribName(EGLint attribute);
EGLint validateSurfaceAttribValue(const Entry& entry, const EglSurface& surface, EGLint attribute,
                                  EGLint value);

// --- Contexts and the current thread -------------------------------------

EGLint validateBindApi(EGLenum api);

// A context is made for the thread's bound API: EGL_BAD_MATCH without one.
EGLint validateBoundApiForContext(EGLenum api);
// What eglCreateContext makes once its arguments are checked.
struct ContextRequest {
    bool es = true;      // an OpenGL ES context (else OpenVG)
    EGLint version = 1;  // its client version
};
// The attribute list, the share context (looked up by the entry: null when
// the handle names none) and the configuration.
EGLint validateCreateContext(const Entry& entry, EGLenum api, EGLConfig config,
                             EGLContext shareHandle, const EglContext* share, const EGLint* attribs,
                             ContextRequest& request);
EGLint validateCurrentSurfaceWhich(EGLint which);
EGLint validateWaitNative(EGLint engine);

// --- Images --------------------------------------------------------------

// An image's size and format as its attribute list gives them.
struct ImageRequest {
    EGLint width = 0;
    EGLint height = 0;
    EGLint format = EGL_NONE;
    EGLint samples = 1;
};
// eglCreateImageKHR: the target and buffer (the vendor target takes neither
// a context nor a buffer), then the size and vendor format.
EGLint validateCreateImage(EGLContext ctx, EGLenum target, EGLClientBuffer buffer,
                           const EGLint* attribs, ImageRequest& request);
// The vendor shared image: its options (1 to 6) and attributes.
EGLint validateCreateSharedImage(const EGLint* options, const EGLint* attribs,
                                 ImageRequest& request);

}  // namespace egl
