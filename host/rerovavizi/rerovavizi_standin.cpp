// rerovavizi: the GPU system layer over host memory.
//
// Devices and allocations are kept in tables under one lock; handles and
// descriptors from callers are looked up there before anything is touched.
// Each allocation gets a fake physical range of its own (page aligned,
// never reused), so translated addresses are stable and distinct.
#include "contracts/platform/rerovavizi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

struct PxlDevice {
    int id;
    int mode;
    unsigned number;
};

namespace {

constexpr int DEFAULT_DEVICE_COUNT = 2;
constexpr DWORD DEFAULT_INFO0 = 0x00005641;
constexpr DWORD DEFAULT_INFO1 = 0x00000200;
constexpr DWORD PHYSICAL_BASE = 0x40000000;
constexpr DWORD PAGE = 4096;

struct Allocation {
    void* memory;
    DWORD size;
    DWORD physical;
    DWORD flags;
};

struct GpuLayer {
    std::mutex mutex;
    int libraryOpens = 0;
    int deviceCount = DEFAULT_DEVICE_COUNT;
    DWORD info[2] = {DEFAULT_INFO0, DEFAULT_INFO1};
    DWORD memoryLimit = 0;
    std::set<PxlDevice*> devices;
    std::map<DWORD, Allocation> allocations;  // by allocation number
    DWORD liveBytes = 0;
    DWORD nextAllocation = 1;
    DWORD nextPhysical = PHYSICAL_BASE;
    unsigned nextDevice = 1;
};

GpuLayer& layer() {
    static GpuLayer* instance = new GpuLayer;  // never destroyed: used on exit paths
    return *instance;
}

host::CallTrace& pxlTrace() {
    static host::CallTrace& trace = host::trace("pxl");
    return trace;
}

// The allocation a descriptor names, or null. Caller holds the lock.
Allocation* findAllocation(GpuLayer& l, const PxlMemoryDescriptor* descriptor) {
    if (!descriptor) return nullptr;
    auto it = l.allocations.find(descriptor->allocation);
    if (it == l.allocations.end() || it->second.memory != descriptor->cpuAddress ||
        it->second.physical != descriptor->physicalAddress)
        return nullptr;
    return &it->second;
}

}  // namespace

int pxl_library_open(DWORD flags) {
    static host::FailPoint failPoint("pxl_library_open");
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    if (failPoint.shouldFail()) {
        pxlTrace().recordf("pxl_library_open 0x%X -> -1", flags);
        return PXL_ERROR;
    }
    ++l.libraryOpens;
    pxlTrace().recordf("pxl_library_open 0x%X -> 0", flags);
    return PXL_OK;
}

void pxl_library_close(void) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    if (l.libraryOpens == 0) {
        pxlTrace().record("pxl_library_close (not open)");
        return;
    }
    --l.libraryOpens;
    pxlTrace().record("pxl_library_close");
}

int pxl_device_getcount(void) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    pxlTrace().recordf("pxl_device_getcount -> %d", l.deviceCount);
    return l.deviceCount;
}

PxlDevice* pxl_device_open(int id, int mode) {
    static host::FailPoint failPoint("pxl_device_open");
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    bool taken = false;
    for (PxlDevice* device : l.devices) taken |= device->id == id;
    if (failPoint.shouldFail() || l.libraryOpens == 0 || id < 1 || id > l.deviceCount || taken ||
        (mode != 0 && mode != 1)) {
        pxlTrace().recordf("pxl_device_open %d %d -> 0", id, mode);
        return nullptr;
    }
    if (l.devices.empty()) l.nextDevice = 1;
    PxlDevice* device = new PxlDevice{id, mode, l.nextDevice++};
    l.devices.insert(device);
    pxlTrace().recordf("pxl_device_open %d %d -> #%u", id, mode, device->number);
    return device;
}

void pxl_device_close(PxlDevice* device) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    auto it = l.devices.find(device);
    if (it == l.devices.end()) {
        pxlTrace().record("pxl_device_close ? (not a device)");
        return;
    }
    pxlTrace().recordf("pxl_device_close #%u", device->number);
    l.devices.erase(it);
    delete device;
}

int pxl_device_getinfo(PxlDevice* device, DWORD* out) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    if (!out || l.devices.find(device) == l.devices.end()) {
        pxlTrace().record("pxl_device_getinfo ? -> -1");
        return PXL_ERROR;
    }
    out[0] = l.info[0];
    out[1] = l.info[1];
    pxlTrace().recordf("pxl_device_getinfo #%u -> 0x%X 0x%X", device->number, out[0], out[1]);
    return PXL_OK;
}

int pxl_memory_alloc(DWORD heap, DWORD size, DWORD flags, PxlMemoryDescriptor* descriptor) {
    static host::FailPoint failPoint("pxl_memory_alloc");
    if (!descriptor) {
        pxlTrace().recordf("pxl_memory_alloc %u %u 0x%X null -> -1", heap, size, flags);
        return PXL_ERROR;
    }
    std::memset(descriptor, 0, sizeof *descriptor);
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    DWORD pages = size / PAGE + (size % PAGE != 0) + (size == 0);
    bool tooLarge = (l.memoryLimit != 0 && size > l.memoryLimit) ||
                    std::uint64_t(l.nextPhysical) + std::uint64_t(pages) * PAGE > 0xFFFFFFFFu;
    void* memory = nullptr;
    if (!host::allocationShouldFail(failPoint) && !tooLarge)
        memory = std::calloc(1, size ? size : 1);
    if (!memory) {
        pxlTrace().recordf("pxl_memory_alloc %u %u 0x%X -> %d", heap, size, flags,
                           PXL_OUT_OF_MEMORY);
        return PXL_OUT_OF_MEMORY;
    }
    DWORD number = l.nextAllocation++;
    Allocation allocation{memory, size, l.nextPhysical, flags};
    l.nextPhysical += pages * PAGE;
    l.allocations.emplace(number, allocation);
    l.liveBytes += size;
    *descriptor = PxlMemoryDescriptor{memory, allocation.physical, size, flags, number};
    pxlTrace().recordf("pxl_memory_alloc %u %u 0x%X -> #%u", heap, size, flags, number);
    return PXL_OK;
}

void pxl_memory_free(PxlMemoryDescriptor* descriptor) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    Allocation* allocation = findAllocation(l, descriptor);
    if (!allocation) {
        pxlTrace().record("pxl_memory_free ? (no allocation)");
        return;
    }
    pxlTrace().recordf("pxl_memory_free #%u", descriptor->allocation);
    std::free(allocation->memory);
    l.liveBytes -= allocation->size;
    l.allocations.erase(descriptor->allocation);
}

int pxl_memory_read(const PxlMemoryDescriptor* descriptor, void* dst, DWORD size, DWORD offset) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    Allocation* allocation = findAllocation(l, descriptor);
    if (!allocation || (!dst && size) || offset > allocation->size ||
        size > allocation->size - offset) {
        pxlTrace().recordf("pxl_memory_read ? %u %u -> -1", size, offset);
        return PXL_ERROR;
    }
    if (size) std::memcpy(dst, static_cast<const BYTE*>(allocation->memory) + offset, size);
    pxlTrace().recordf("pxl_memory_read #%u %u %u -> 0", descriptor->allocation, size, offset);
    return PXL_OK;
}

DWORD pxl_translate_physaddr(const void* address, DWORD* physical) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    DWORD answer = 0;
    if (address) {
        auto at = reinterpret_cast<UINT_PTR>(address);
        // Memory the layer does not manage is seen 1:1, which a physical
        // address of 32 bits can say only below 4 GiB.
        answer = at <= 0xFFFFFFFFu ? zel::toWord32(at, "unmanaged address") : 0;
        for (auto& [number, allocation] : l.allocations) {
            auto base = reinterpret_cast<UINT_PTR>(allocation.memory);
            if (at >= base && at - base < std::max<DWORD>(allocation.size, 1)) {
                answer = allocation.physical + static_cast<DWORD>(at - base);
                break;
            }
        }
    }
    if (physical) *physical = answer;
    pxlTrace().recordf("pxl_translate_physaddr -> 0x%X", answer);
    return answer;
}

namespace host {

void setPxlDeviceCount(int count) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    l.deviceCount = count;
}

void setPxlDeviceInfo(DWORD word0, DWORD word1) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    l.info[0] = word0;
    l.info[1] = word1;
}

void setPxlMemoryLimit(DWORD largestAllocation) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    l.memoryLimit = largestAllocation;
}

int pxlLibraryOpenCount() {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    return l.libraryOpens;
}

bool pxlDeviceIsOpen(const PxlDevice* device) {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    return l.devices.find(const_cast<PxlDevice*>(device)) != l.devices.end();
}

int pxlOpenDevices() {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    return static_cast<int>(l.devices.size());
}

int pxlLiveAllocations() {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    return static_cast<int>(l.allocations.size());
}

DWORD pxlLiveBytes() {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    return l.liveBytes;
}

void resetPxl() {
    GpuLayer& l = layer();
    std::lock_guard lock(l.mutex);
    l.deviceCount = DEFAULT_DEVICE_COUNT;
    l.info[0] = DEFAULT_INFO0;
    l.info[1] = DEFAULT_INFO1;
    l.memoryLimit = 0;
}

}  // namespace host
