// The driver's raw allocations go to the OS-abstraction library.
#include "driver/DriverMemory.h"

#include "contracts/platform/libtorv.h"

namespace d3dm {

void* driverMalloc(std::size_t size) {
    return size > 0xFFFFFFFFu ? nullptr : os_malloc(static_cast<DWORD>(size));
}

void* driverCalloc(std::size_t count, std::size_t size) {
    if (count > 0xFFFFFFFFu || size > 0xFFFFFFFFu) return nullptr;
    return os_calloc(static_cast<DWORD>(count), static_cast<DWORD>(size));
}

void driverFree(void* block) { os_free(block); }

}  // namespace d3dm
