// A frame-buffer configuration record: the 29 values of a configuration in
// index order. The library builds them, and hands the client libraries a
// pointer to one when they make a surface.
#pragma once

#include "contracts/egl/EglApi.h"

namespace egl {

constexpr int CONFIG_ATTRIBUTE_COUNT = 29;

// Index of each value in a configuration record.
enum ConfigIndex : int {
#define EGL_CONFIG_ATTRIBUTE(index, attribute, criterion, rule) CFG_##attribute = index,
#include "contracts/egl/EglConfigAttributes.def"
};

// A configuration, or the criteria of eglChooseConfig: 29 values in index order.
struct EglConfigRecord {
    EGLint values[CONFIG_ATTRIBUTE_COUNT];

    EGLint operator[](ConfigIndex index) const { return values[index]; }
    EGLint& operator[](ConfigIndex index) { return values[index]; }
};
static_assert(sizeof(EglConfigRecord) == 29 * 4);

}  // namespace egl
