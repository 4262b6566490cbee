// The driver's raw allocations, all from the OS-abstraction library.
#pragma once

#include <cstddef>

namespace d3dm {

void* driverMalloc(std::size_t size);
void* driverCalloc(std::size_t count, std::size_t size);
void driverFree(void* block);

}  // namespace d3dm
