// The vendor EGL library's image callbacks and teardown; the image record
// itself, which the client libraries also read, is in
// contracts/egl/EglImageRecord.h.
#pragma once

#include "contracts/egl/EglImageRecord.h"

namespace egl {

// The first two client callbacks: an image with one user added (null when
// unknown), and the release of such a user (1; 0 without EGL state).
void* imageLookupCallback(EGLImageKHR handle);
EGLint imageReleaseCallback(EGLImageKHR handle);

// Process detach: images outlive display termination but not the module.
void imagesFreeAll();

}  // namespace egl
