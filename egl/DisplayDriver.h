// The display driver's optional flipping entries, as the vendor EGL library
// calls them. Each entry may be missing; a missing entry is simply not
// called. Flip handles are words that a client library's create-context
// entry writes.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace egl {

constexpr const char16_t* DISPLAY_DRIVER_LIBRARY = u"ddi.dll";

// The 28-byte record handed to "ScreenUpdateByFlip" (little-endian words).
struct FlipRecord {
    DWORD memory0;      // word 0 of the GPU memory descriptor of the buffer to show
    DWORD memory1;      // word 1 of that descriptor
    DWORD window;       // the native window
    DWORD width;        // chain width
    DWORD rowLength;    // chain row length in pixels
    DWORD height;       // chain height
    DWORD bitmapHeader; // address of the chain's BITMAPINFOHEADER
};
static_assert(sizeof(FlipRecord) == 28);

using DdiInitializeFlippingFn = void (*)(std::uintptr_t flipHandle);
using DdiTerminateFlippingFn = void (*)(std::uintptr_t flipHandle);
using DdiScreenUpdateByFlipFn = void (*)(std::uintptr_t flipHandle, const FlipRecord* record, DWORD newWindow);
using DdiClaimFreeBufferFn = std::uintptr_t (*)(std::uintptr_t a, std::uintptr_t b);
using DdiSetSwapIntervalFn = void (*)(std::uintptr_t flipHandle, DWORD interval);

} // namespace egl
