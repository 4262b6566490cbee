// The platform back end of the vendor EGL library: memory and executable
// memory for the client libraries, client library loading, native windows
// and bitmaps, GPU buffers of surfaces, flip chains and the display driver's
// flipping entries.
#pragma once

#include <mutex>

#include "contracts/egl/ClientApi.h"
#include "contracts/egl/EglApi.h"
#include "egl/EglState.h"
#include "contracts/platform/gdi.h"

namespace egl {

// --- Support exports for the client libraries ---------------------------------
void* eglAlloc(DWORD size);
void eglFree(void* block);
void* eglRealloc(void* block, DWORD size);
void* eglAllocExecutable(DWORD ignored, DWORD size);
void eglFreeExecutable(DWORD ignored, void* handle);
DWORD eglGetExecutableSize(void* handle);
void* eglGetExecutableData(void* handle);
void eglICacheFlush(void* start, DWORD length);
EGLint eglLockSurface();
EGLint eglReleaseSurface(EGLint value);

// The three callbacks handed to every client library.
EglClientCallbacks clientCallbacks();

// --- Client libraries --------------------------------------------------------------
// The library's table-filling entry, loading the library when needed (its
// module handle is kept even when the entry is missing), or null.
ClientTableFill clientLibraryLoad(EglGlobalState* state, ClientLibrary index);
// The library's function table, loaded and checked on first need: the
// OpenGL ES tables only with all 22 words set, the compositor's with both;
// the OpenVG table as filled (its callers check each slot). Null when the
// library, its entry or its table is missing.
ClientSlot* clientTableLoad(EglGlobalState* state, ClientLibrary index);
// The lock that serialises the loading (and the freeing) of the client
// tables; taken while no EGL lock is held.
std::unique_lock<std::mutex> clientLoadLock();

// --- Native windows and bitmaps -------------------------------------------------------
// Application handles only go through the platform's checked queries.
bool nativeWindowValid(HWND window);
// Client size; false for a window that is not valid.
bool nativeWindowSize(HWND window, EGLint& width, EGLint& height);
// The DIB-section description of a bitmap; false when it cannot be read.
bool nativeBitmapDescribe(HBITMAP bitmap, DIBSECTION& description);

// --- GPU buffers and flip chains -----------------------------------------------------------

// Format codes of a flip chain.
enum FlipFormat : int {
    FLIP_FORMAT_4444 = 0,
    FLIP_FORMAT_4440 = 1,
    FLIP_FORMAT_5550 = 2,
    FLIP_FORMAT_565 = 3,
    FLIP_FORMAT_8888 = 4,
    FLIP_FORMAT_L8 = 5,
};

struct EglFlipChain {
    EGLint width;
    EGLint height;
    EGLint rowPitch;
    EGLint format;
    BITMAPINFOHEADER header;
    DWORD colours[256];  // the first words hold the colour masks of the format
    DWORD reserved;
    GpuMemory* buffers[2];  // the surface's colour and depth/stencil descriptors
};

struct EglConfigRecord;
FlipFormat flipFormatChoose(const EglConfigRecord& config);
int flipFormatBytesPerPixel(FlipFormat format);
// The colour masks of a chain (red, green, blue, then a fourth word 0 for
// 8888); none for luminance.
struct ChainMasks {
    DWORD words[4];
    int count;
};
// The masks of the layout the surface descriptor tells the client libraries.
ChainMasks flipChainMasks(FlipFormat format, const EglSurfaceDesc& desc);
void flipChainFill(EglFlipChain& chain, EGLint width, EGLint height, EGLint rowPitch,
                   FlipFormat format, GpuMemory* colour, const ChainMasks& masks);

// Padded row length and height in pixels for a surface of the config:
// each rounded up to a multiple of 32 pixels. False on overflow.
bool paddedSize(const EglConfigRecord& config, EGLint width, EGLint height, DWORD& paddedRow,
                DWORD& paddedHeight);

// The window part of a new window surface: the flip-chain holder and the
// resolutions from the window's device capabilities. False on allocation
// failure.
bool windowPrepare(EglSurface* surface);
// Rebuilds a window surface's GPU buffers and flip chain for its current
// width and height, allocating through the client library whose context is
// given. EGL_SUCCESS, or the EGL error of the failure (EGL_BAD_ALLOC for
// sizes beyond 32 bits and failed allocations, EGL_BAD_NATIVE_WINDOW for a
// window that is gone).
EGLint windowBuffersRebuild(void* esContext, ClientSlot* esTable, void* vgContext,
                            EglGlobalState* state, EglSurface* surface);
// Frees each GPU buffer of the surface that holds memory and zeroes it.
void surfaceBuffersFree(EglSurface* surface);
// Frees a window surface's flip chain, its holder and its GPU buffers.
void windowSurfaceFree(EglSurface* surface);

// --- Presentation ---------------------------------------------------------------------------------
// Presents a window surface that is current to the thread: the client
// library's swap entry, and before it a flip through the display driver
// (the panel's presentation mode selects the flip path) or after it a GDI
// blit into the window. The panel bits switch all of it, or only the blit,
// off.
void surfacePresent(EglGlobalState* state, EglThreadState* thread, EglSurface* surface);
// The buffer index the client library reported selects one of the chain's
// two descriptors: only 0 or 1, and only a descriptor that holds memory,
// is shown; anything else shows nothing.
void gdiBlit(const EglFlipChain& chain, HDC dc, EGLint bufferIndex);
void flipScreenUpdate(std::uintptr_t flipHandle, const EglFlipChain& chain, HWND window,
                      EGLint bufferIndex, DWORD newWindow);

// --- Display driver ------------------------------------------------------------------------------
void flipInitialize(std::uintptr_t flipHandle);
void flipTerminate(std::uintptr_t flipHandle);
std::uintptr_t claimFreeBufferCallback(std::uintptr_t a, std::uintptr_t b);
void swapIntervalSet(std::uintptr_t flipHandle, DWORD interval);

}  // namespace egl
