// The calls between the vendor EGL library and the client libraries
// (OpenGL ES 1.x, OpenGL ES 2.0, OpenVG, compositor).
//
// EGL loads a client library on first need and calls its table-filling
// entry with a zeroed table of words (22 for each OpenGL ES library, 25 for
// OpenVG, 2 for the compositor); the library writes its function addresses
// into the slots. Slots not named here are never called. Arguments are
// words (pointer-sized in the 64-bit build): client contexts and surface
// objects are the library's own pointers, descriptors are EglSurfaceDesc
// records. This header is the one definition of the records that cross
// between the libraries; the client library stand-ins use it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contracts/egl/EglApi.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

namespace egl {

// GPU memory descriptor as the surfaces hold it.
using GpuMemory = PxlMemoryDescriptor;

// The surface descriptor handed to the client libraries (31 words on the
// phone).
struct EglSurfaceDesc {
    EGLint width;
    EGLint height;
    EGLint planeLayout;
    EGLint redSize;
    EGLint greenSize;
    EGLint blueSize;
    EGLint alphaSize;
    EGLint luminanceSize;
    EGLint redShift;
    EGLint greenShift;
    EGLint blueShift;
    EGLint alphaShift;
    EGLint rowPitch;
    EGLint bytesPerPixel;
    EGLint sampleBuffers;
    EGLint samples;
    EGLint zero16;
    EGLint zero17;
    EGLint noDepth;
    EGLint alphaMaskSize;
    EGLint vgAlphaFormat;
    EGLint vgColorspace;
    EGLint format;  // lowest byte: 12 for pbuffers on a client buffer, else 0
    EGLint depthSize;
    EGLint stencilSize;
    HWND nativeWindow;
    GpuMemory* colour;
    GpuMemory* depthStencil;
    GpuMemory* multisample;
    void* esSurfaceObject;
    void* vgSurfaceObject;
};
ZEL_LAYOUT_CHECK(sizeof(EglSurfaceDesc) == 31 * 4);
static_assert(offsetof(EglSurfaceDesc, redSize) == 3 * 4 &&
              offsetof(EglSurfaceDesc, redShift) == 8 * 4);
static_assert(offsetof(EglSurfaceDesc, rowPitch) == 12 * 4 &&
              offsetof(EglSurfaceDesc, bytesPerPixel) == 13 * 4);
static_assert(offsetof(EglSurfaceDesc, vgAlphaFormat) == 20 * 4 &&
              offsetof(EglSurfaceDesc, format) == 22 * 4);
static_assert(offsetof(EglSurfaceDesc, depthSize) == 23 * 4 &&
              offsetof(EglSurfaceDesc, stencilSize) == 24 * 4);
ZEL_LAYOUT_CHECK(offsetof(EglSurfaceDesc, nativeWindow) == 25 * 4 &&
                 offsetof(EglSurfaceDesc, colour) == 26 * 4);
ZEL_LAYOUT_CHECK(offsetof(EglSurfaceDesc, depthStencil) == 27 * 4 &&
                 offsetof(EglSurfaceDesc, multisample) == 28 * 4);
ZEL_LAYOUT_CHECK(offsetof(EglSurfaceDesc, esSurfaceObject) == 29 * 4 &&
                 offsetof(EglSurfaceDesc, vgSurfaceObject) == 30 * 4);

// The callbacks handed to every client library at context creation: an
// image with one user added (null when unknown), the release of such a
// user, and the window-size check.
struct EglClientCallbacks {
    void* (*imageLookup)(EGLImageKHR image);
    EGLint (*imageRelease)(EGLImageKHR image);
    EGLint (*windowSizeCheck)();
};

// One table word: a function address of the client library.
using ClientSlot = void (*)();

constexpr int ES_TABLE_WORDS = 22;
constexpr int VG_TABLE_WORDS = 25;
constexpr int COMPOSITOR_TABLE_WORDS = 2;

// Table-filling entries, one per library, and the library names.
using ClientTableFill = void (*)(ClientSlot* table);
constexpr const char16_t* ES1_LIBRARY = u"libGLESv1_CM.dll";
constexpr const char16_t* VG_LIBRARY = u"libOpenVG.dll";
constexpr const char16_t* ES2_LIBRARY = u"libGLESv2.dll";
constexpr const char16_t* COMPOSITOR_LIBRARY = u"compositor.dll";
constexpr const char16_t* ES1_TABLE_ENTRY = u"oglGetClientAPIFunctions";
constexpr const char16_t* VG_TABLE_ENTRY = u"ovgGetClientAPIFunctions";
constexpr const char16_t* ES2_TABLE_ENTRY = u"ogl2GetClientAPIFunctions";
constexpr const char16_t* COMPOSITOR_TABLE_ENTRY = u"compGetClientAPIFunctions";

// The wait callback handed to the swap path: (a, b) -> a when no display
// driver answers.
using ClientWaitCallback = std::uintptr_t (*)(std::uintptr_t a, std::uintptr_t b);

// OpenGL ES slots (both libraries).
enum EsSlot : int {
    ES_CREATE_CONTEXT =
        0,  // (share, display, device 1, TLS slot, callbacks*, flip handle*) -> context
    ES_DESTROY_CONTEXT = 1,     // (context)
    ES_MAKE_CURRENT = 2,        // (context, draw desc*, read desc*) -> 0 on success
    ES_FLUSH = 5,               // ()
    ES_FINISH = 6,              // ()
    ES_GET_STATE = 7,           // (3, word*) -> bound texture
    ES_SET_SCISSOR = 8,         // (0, 0, width, height), after slot 9 at first use
    ES_SET_VIEWPORT = 9,        // (0, 0, width, height)
    ES_BIND_TEXTURE = 10,       // (context, address, width, height, 1 RGB / 2 RGBA, level, mipmap)
    ES_RELEASE_TEXTURE = 11,    // (context, texture, level)
    ES_TEXTURE_RELEASED = 12,   // (context, texture) -> 0 while still bound
    ES_GET_PROC_ADDRESS = 14,   // (name) -> address
    ES_GET_BUFFER_INDEX = 15,   // (context, index*)
    ES_SET_WAIT_CALLBACK = 16,  // (context, wait callback)
    ES_SWAP = 17,               // (context, mode, index*)
    ES_CREATE_SURFACE = 18,     // (config record*) -> surface object
    ES_DESTROY_SURFACE = 19,    // (surface object)
    ES_ALLOC_SURFACE_MEMORY = 21,  // (context, size, descriptor*) -> 0 on success
};

// OpenVG slots.
enum VgSlot : int {
    VG_CREATE_CONTEXT = 0,         // (share, device, callbacks*, flip handle*) -> context
    VG_IMAGE_BELONGS = 1,          // (context, image) -> non-zero when the image is the context's
    VG_DESTROY_CONTEXT = 2,        // (context)
    VG_FINISHED = 3,               // (context) -> non-zero = finished
    VG_MAKE_CURRENT = 5,           // (context, desc*) -> non-zero on success
    VG_BIND_IMAGE_PBUFFER = 7,     // (context, image)
    VG_IMAGE_RELEASE = 8,          // (owner, image)
    VG_IMAGE_USE_PBUFFER = 9,      // (owner, image)
    VG_IMAGE_RELEASE_ANY = 10,     // (0, image)
    VG_IMAGE_DESCRIBE = 11,        // (context, image, desc* out)
    VG_IMAGE_IN_USE = 12,          // (owner, image) -> non-zero while used elsewhere
    VG_FINISH = 15,                // ()
    VG_GET_BUFFER_INDEX = 16,      // as ES slot 15
    VG_SET_WAIT_CALLBACK = 17,     // as ES slot 16
    VG_SWAP = 18,                  // as ES slot 17
    VG_CREATE_SURFACE = 20,        // () -> surface object
    VG_DESTROY_SURFACE = 21,       // (surface object)
    VG_DEVICE = 22,                // () -> 1 or 3 device 1, 2 device 2
    VG_ALLOC_SURFACE_MEMORY = 24,  // as ES slot 21
};

// Compositor slots.
enum CompositorSlot : int {
    COMPOSITOR_DISPLAY_FREED = 1,  // () after a terminated display was freed
};

// Function types of the slots.
using EsCreateContextFn = void* (*)(void* share, EGLDisplay display, PxlDevice* device, int tlsSlot,
                                    const EglClientCallbacks* callbacks,
                                    std::uintptr_t* flipHandle);
using VgCreateContextFn = void* (*)(void* share, PxlDevice* device,
                                    const EglClientCallbacks* callbacks,
                                    std::uintptr_t* flipHandle);
using ContextFn = void (*)(void* context);
using ContextAnswerFn = std::uintptr_t (*)(void* context);
using NoArgFn = void (*)();
using NoArgAnswerFn = std::uintptr_t (*)();
using EsMakeCurrentFn = std::uintptr_t (*)(void* context, const EglSurfaceDesc* draw,
                                           const EglSurfaceDesc* read);
using VgMakeCurrentFn = std::uintptr_t (*)(void* context, const EglSurfaceDesc* desc);
using RectFn = void (*)(EGLint x, EGLint y, EGLint width, EGLint height);
using GetStateFn = std::uintptr_t (*)(EGLint what, EGLint* out);
using BindTextureFn = std::uintptr_t (*)(void* context, void* address, EGLint width, EGLint height,
                                         EGLint format, EGLint level, EGLint mipmap);
using ReleaseTextureFn = std::uintptr_t (*)(void* context, EGLint texture, EGLint level);
using TextureReleasedFn = std::uintptr_t (*)(void* context, EGLint texture);
using GetProcAddressFn = EGLProc (*)(const char* name);
using BufferIndexFn = void (*)(void* context, EGLint* index);
using WaitCallbackFn = void (*)(void* context, ClientWaitCallback callback);
using SwapFn = void (*)(void* context, EGLint mode, EGLint* index);
using EsCreateSurfaceFn = void* (*)(const void* configRecord);
using VgCreateSurfaceFn = void* (*)();
using DestroySurfaceFn = void (*)(void* surfaceObject);
using AllocSurfaceMemoryFn = std::uintptr_t (*)(void* context, DWORD size,
                                                PxlMemoryDescriptor* descriptor);
using ImageFn = std::uintptr_t (*)(void* context, EGLClientBuffer image);
using ImageDescribeFn = std::uintptr_t (*)(void* context, EGLClientBuffer image,
                                           EglSurfaceDesc* out);

// The typed function of a slot.
template <typename Fn>
inline Fn clientSlot(ClientSlot* table, int slot) {
    return reinterpret_cast<Fn>(table[slot]);
}

}  // namespace egl
