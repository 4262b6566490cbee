// The image record of the vendor EGL library, as the client libraries see
// it: the image-lookup callback hands them a pointer to it.
//
// Decision: the field order is that of the image entry points (sizes alpha,
// blue, green, red; shifts red, green, blue, alpha). This header is the one
// definition that the library and the client stand-ins both use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Abi.h"
#include "contracts/egl/EglApi.h"
#include "contracts/platform/rerovavizi.h"

namespace egl {

// Image targets and attributes beyond the core ones.
constexpr EGLenum VENDOR_IMAGE_TARGET = 0x7300;
constexpr EGLint VENDOR_IMAGE_FORMAT = 0x7306;
constexpr EGLenum EGL_NATIVE_PIXMAP_KHR = 0x30B0;
constexpr EGLenum EGL_VG_PARENT_IMAGE_KHR = 0x30BA;

// Users and dead flag of an image, in a block of its own. `lookups` counts
// the users the client libraries took through the lookup callback, so that
// a release without a lookup takes nothing away.
struct EglImageUsers {
    std::int16_t users;
    std::uint8_t dead;
    std::uint8_t reserved;
    std::int32_t lookups;
};

struct EglImage {
    EglImageUsers* users;
    EGLImageKHR handle;
    EglImage* prev;
    EglImage* next;
    EGLint width;
    EGLint height;
    EGLint rowPitch;
    EGLint planeLayout;
    PxlMemoryDescriptor* planes[3];
    EGLint alphaSize;
    EGLint blueSize;
    EGLint greenSize;
    EGLint redSize;
    EGLint redShift;
    EGLint greenShift;
    EGLint blueShift;
    EGLint alphaShift;
    EGLenum target;
    EGLClientBuffer buffer;
    DWORD zero[2];
    EGLint recordOwned;  // made from the vendor target, a native bitmap or as a shared image
    EGLint gpuMemory;    // this library allocated the memory
    PxlMemoryDescriptor* main;
};
ZEL_LAYOUT_CHECK(offsetof(EglImage, width) == 16 && offsetof(EglImage, planes) == 32);
ZEL_LAYOUT_CHECK(offsetof(EglImage, alphaSize) == 44 && offsetof(EglImage, redSize) == 56);
ZEL_LAYOUT_CHECK(offsetof(EglImage, redShift) == 60 && offsetof(EglImage, alphaShift) == 72);
ZEL_LAYOUT_CHECK(offsetof(EglImage, target) == 76 && offsetof(EglImage, buffer) == 80);
ZEL_LAYOUT_CHECK(offsetof(EglImage, recordOwned) == 92 && offsetof(EglImage, main) == 100);
ZEL_LAYOUT_CHECK(sizeof(EglImage) == 104);

}  // namespace egl
