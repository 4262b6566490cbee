// The driver's raw allocations, all from the OS-abstraction library.
#pragma once

#include <cstddef>
#include <new>

namespace d3dm {

void* driverMalloc(std::size_t size);
void* driverCalloc(std::size_t count, std::size_t size);
void driverFree(void* block);

// Base of the driver's objects made with `new (std::nothrow)`: their memory
// comes from the OS-abstraction library like every other block of the
// driver, so its accounting and failure injection see them too, and a
// failed allocation gives null.
class DriverObject {
public:
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
        return driverMalloc(size);
    }
    static void operator delete(void* block) noexcept { driverFree(block); }
    // Frees the block when a constructor throws (none does).
    static void operator delete(void* block, const std::nothrow_t&) noexcept { driverFree(block); }
    // Every driver allocation can fail, so there is no throwing form.
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;

protected:
    DriverObject() = default;
    ~DriverObject() = default;
};

}  // namespace d3dm
