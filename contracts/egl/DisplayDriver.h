// The display driver's optional flipping entries, as the vendor EGL library
// calls them. Each entry may be missing; a missing entry is simply not
// called. Flip handles are words that a client library's create-context
// entry writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contracts/platform/gdi.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

namespace egl {

constexpr const char16_t* DISPLAY_DRIVER_LIBRARY = u"ddi.dll";

// The record handed to "ScreenUpdateByFlip" (28 bytes on the phone). The
// display driver stand-in reads it through this declaration too.
struct FlipRecord {
    void* memory0;    // the CPU address of the buffer to show (its descriptor's first word)
    DWORD memory1;    // the physical address (the descriptor's second word)
    HWND window;      // the native window
    DWORD width;      // chain width
    DWORD rowLength;  // chain row length in pixels
    DWORD height;     // chain height
    const BITMAPINFOHEADER* bitmapHeader;  // the chain's header, followed by its colour masks
};
ZEL_LAYOUT_CHECK(sizeof(FlipRecord) == 28);
ZEL_LAYOUT_CHECK(offsetof(FlipRecord, memory1) == 4 && offsetof(FlipRecord, window) == 8);
ZEL_LAYOUT_CHECK(offsetof(FlipRecord, width) == 12 && offsetof(FlipRecord, height) == 20);
ZEL_LAYOUT_CHECK(offsetof(FlipRecord, bitmapHeader) == 24);

using DdiInitializeFlippingFn = void (*)(std::uintptr_t flipHandle);
using DdiTerminateFlippingFn = void (*)(std::uintptr_t flipHandle);
using DdiScreenUpdateByFlipFn = void (*)(std::uintptr_t flipHandle, const FlipRecord* record,
                                         DWORD newWindow);
using DdiClaimFreeBufferFn = std::uintptr_t (*)(std::uintptr_t a, std::uintptr_t b);
using DdiSetSwapIntervalFn = void (*)(std::uintptr_t flipHandle, DWORD interval);

}  // namespace egl
