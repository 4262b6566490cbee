// Current-state support exports that the client libraries call.
#pragma once

#include "contracts/egl/EglApi.h"

namespace egl {

// Selector: 0 OpenGL ES 1.x, 1 OpenVG, 2 OpenGL ES 2.0.
void eglAcquireMutex(EGLint selector);
void eglReleaseMutex(EGLint selector);
void* eglGetContext(EGLint selector);
void eglSetContext(EGLint selector, void* value);
EGLint eglIsVGImageInUse(EGLClientBuffer image);

}  // namespace egl

namespace egl {

struct EglGlobalState;
struct EglSurface;
struct EglThreadState;

// Tells the client libraries a current surface anew after its attributes
// changed; true when everything that ran succeeded (nothing runs for a
// surface that is not current to the thread).
bool currentSurfaceChanged(EglGlobalState* state, EglSurface* surface, EglThreadState* thread);

// The window-size check (the third client callback, and the end of every
// window swap): the thread's current OpenVG surface, else its OpenGL ES
// draw surface, is brought to its window's size. 1 on success (also for a
// surface that is not a window or whose size did not change), 0 with
// EGL_BAD_SURFACE (no current surface) or EGL_BAD_ALLOC recorded.
EGLint windowSizeCheck(EglGlobalState* state, EglThreadState* thread);

}  // namespace egl
