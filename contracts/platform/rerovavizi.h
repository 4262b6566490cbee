// rerovavizi: the GPU system layer: library and device open and close,
// device information, GPU memory and physical-address translation.
//
// The library must be open (pxl_library_open answering 0) for devices to
// open; devices are numbered from 1 up to the device count (settable; 0
// makes the count fail as on a phone without a GPU). Device handles are
// looked up in a table, never dereferenced: a stale or foreign handle is
// refused. GPU memory is real host memory, zero-filled, with a fake
// physical address per allocation; descriptors are the caller's records
// (20 bytes on the phone). Calls are traced in host::trace("pxl") with
// devices and allocations numbered (#1, #2, ...). Failure points:
// "pxl_library_open", "pxl_device_open", "pxl_memory_alloc".
#pragma once

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

// An open device: opaque to callers.
struct PxlDevice;

// GPU memory descriptor, filled by pxl_memory_alloc.
struct PxlMemoryDescriptor {
    void* cpuAddress;       // word 0: the address the CPU uses
    DWORD physicalAddress;  // word 1: non-zero while the descriptor holds memory
    DWORD size;             // bytes allocated
    DWORD flags;            // the allocation flags
    DWORD allocation;       // the library's allocation number
};
ZEL_LAYOUT_CHECK(sizeof(PxlMemoryDescriptor) == 20);
ZEL_LAYOUT_CHECK(offsetof(PxlMemoryDescriptor, physicalAddress) == 4 &&
                 offsetof(PxlMemoryDescriptor, size) == 8);
ZEL_LAYOUT_CHECK(offsetof(PxlMemoryDescriptor, flags) == 12 &&
                 offsetof(PxlMemoryDescriptor, allocation) == 16);

constexpr int PXL_OK = 0;
constexpr int PXL_ERROR = -1;
constexpr int PXL_OUT_OF_MEMORY = -4;

// Allocation flags the system passes.
constexpr DWORD PXL_MEMORY_FLAGS_SURFACE = 0xC0000;

extern "C" {
// 0 on success (also when already open: opens nest); the flags are recorded.
ZEL_HOST_API int pxl_library_open(DWORD flags);
ZEL_HOST_API void pxl_library_close(void);
ZEL_HOST_API int pxl_device_getcount(void);
// Device `id` (1 .. count) in mode 0 or 1; null on failure. A device may be
// open only once at a time.
ZEL_HOST_API PxlDevice* pxl_device_open(int id, int mode);
ZEL_HOST_API void pxl_device_close(PxlDevice* device);
// out[0], out[1]: the device's two identification words. 0 or PXL_ERROR.
ZEL_HOST_API int pxl_device_getinfo(PxlDevice* device, DWORD* out);

// `heap` is 0. Fills the descriptor; PXL_OUT_OF_MEMORY on failure (the
// descriptor is then zeroed).
ZEL_HOST_API int pxl_memory_alloc(DWORD heap, DWORD size, DWORD flags,
                                  PxlMemoryDescriptor* descriptor);
// Frees what the descriptor names; the caller zeroes the descriptor. A
// descriptor that names no live allocation changes nothing.
ZEL_HOST_API void pxl_memory_free(PxlMemoryDescriptor* descriptor);
// Copies size bytes from offset in the allocation; PXL_ERROR past its end.
ZEL_HOST_API int pxl_memory_read(const PxlMemoryDescriptor* descriptor, void* dst, DWORD size,
                                 DWORD offset);
// The physical address of a CPU address inside GPU memory (its allocation's
// physical base plus the offset); other non-null addresses map to
// themselves, as memory the layer does not manage is seen 1:1. Answers the
// address and stores it through `physical` when that is not null; null, and
// in the 64-bit build an unmanaged address at or above 4 GiB (which has no
// 32-bit physical address), answer 0.
ZEL_HOST_API DWORD pxl_translate_physaddr(const void* address, DWORD* physical);
}

namespace host {

// Number of devices pxl_device_getcount reports (default 2).
ZEL_HOST_API void setPxlDeviceCount(int count);
// The two identification words of every device.
ZEL_HOST_API void setPxlDeviceInfo(DWORD word0, DWORD word1);
// Allocations larger than this fail (default: no limit; 0 = no limit).
ZEL_HOST_API void setPxlMemoryLimit(DWORD largestAllocation);
// Open library references, open devices, live allocations and their bytes.
ZEL_HOST_API int pxlLibraryOpenCount();
// Whether a handle names a device that is open now (never dereferenced).
ZEL_HOST_API bool pxlDeviceIsOpen(const PxlDevice* device);
ZEL_HOST_API int pxlOpenDevices();
ZEL_HOST_API int pxlLiveAllocations();
ZEL_HOST_API DWORD pxlLiveBytes();
// Device count, information and memory limit back to their defaults.
ZEL_HOST_API void resetPxl();

}  // namespace host
