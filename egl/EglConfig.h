// The configuration catalogue: 36 frame-buffer configurations generated on
// demand from their handle.
//
// No configuration is stored. A handle 1..36 selects a multisample row
// ((h - 1) / 12), a colour row (((h - 1) mod 12) / 3) and a depth row
// ((h - 1) mod 3); a template supplies the other values and a nine-row table
// keyed on the colour sizes gives EGL_SURFACE_TYPE. The panel settings decide
// which multisample configurations are conformant or slow.
#pragma once

#include "contracts/egl/EglApi.h"
#include "contracts/egl/EglConfigRecord.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libvesk.h"

namespace egl {

constexpr EGLConfig CONFIG_COUNT = 36;
constexpr EGLint MAX_PBUFFER_SIZE = 2048;

// Fills the record of a handle (1..36, trusted). With panel settings the
// caveat and conformance follow the panel; without them they keep the
// template's EGL_NONE and 7.
void configBuild(EglConfigRecord& config, EGLConfig handle, const PanelSettings* panel);
bool configIsValid(EGLConfig handle);
// Index 0..28 of an attribute, or -1.
int configAttribIndex(EGLint attribute);
EGLint configMaxPbufferSize(EGLConfig handle);
bool configMatches(const EglConfigRecord& config, const EglConfigRecord& criteria);
// The criteria of eglChooseConfig before any attribute is read.
void configDefaultCriteria(EglConfigRecord& criteria);
// Whether a DIB section can be rendered with the configuration.
bool configMatchesPixmap(const EglConfigRecord& config, const DIBSECTION& bitmap);

}  // namespace egl
