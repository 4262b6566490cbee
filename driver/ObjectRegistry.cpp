// ObjectRegistry: growable slot array of live resources (capacity 30, doubling).
#include "driver/ObjectRegistry.h"

#include <cstring>

#include "driver/DriverMemory.h"

namespace d3dm {
namespace {

struct RegistryState {
    TrackedObject** slots = nullptr;
    std::uint32_t usedCount = 0; // one past the highest slot used since last emptied
    std::uint32_t capacity = 0;
};

RegistryState registry;

} // namespace

TrackedObject::TrackedObject()
{
    ObjectRegistry::add(this);
}

TrackedObject::~TrackedObject()
{
    ObjectRegistry::remove(this);
}

bool ObjectRegistry::create(std::uint32_t capacity)
{
    registry.usedCount = 0;
    registry.capacity = 0;
    registry.slots = nullptr;
    return grow(capacity);
}

bool ObjectRegistry::grow(std::uint32_t capacity)
{
    if (capacity < registry.usedCount || capacity > 0x3FFFFFFF)
        return false;
    auto* slots = static_cast<TrackedObject**>(driverMalloc(capacity * sizeof(TrackedObject*)));
    if (!slots)
        return false;
    if (registry.slots) {
        std::memcpy(slots, registry.slots, registry.usedCount * sizeof(TrackedObject*));
        driverFree(registry.slots);
    }
    for (std::uint32_t i = registry.usedCount; i < capacity; ++i)
        slots[i] = nullptr;
    registry.slots = slots;
    registry.capacity = capacity;
    return true;
}

bool ObjectRegistry::add(TrackedObject* object)
{
    if (!registry.slots)
        return false;
    std::uint32_t slot = 0;
    while (slot < registry.capacity && registry.slots[slot])
        ++slot;
    if (slot == registry.capacity && !grow(registry.capacity * 2))
        return false;
    registry.slots[slot] = object;
    if (slot + 1 > registry.usedCount)
        registry.usedCount = slot + 1;
    return true;
}

void ObjectRegistry::remove(TrackedObject* object)
{
    for (std::uint32_t slot = 0; slot < registry.capacity; ++slot) {
        if (registry.slots[slot] != object)
            continue;
        registry.slots[slot] = nullptr;
        if (slot + 1 == registry.usedCount) {
            while (registry.usedCount > 0 && !registry.slots[registry.usedCount - 1])
                --registry.usedCount;
        }
        return;
    }
}

void ObjectRegistry::deleteAll()
{
    for (std::uint32_t slot = 0; slot < registry.usedCount; ++slot) {
        if (TrackedObject* object = registry.slots[slot])
            delete object; // removes itself; usedCount is re-read
    }
}

void ObjectRegistry::destroy()
{
    driverFree(registry.slots);
    registry = RegistryState{};
}

TrackedObject* ObjectRegistry::find(std::uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (std::uint32_t slot = 0; slot < registry.usedCount; ++slot) {
        TrackedObject* object = registry.slots[slot];
        if (object && reinterpret_cast<std::uintptr_t>(object) == handle)
            return object;
    }
    return nullptr;
}

bool ObjectRegistry::contains(const TrackedObject* object)
{
    return object && find(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object))) != nullptr;
}

std::uint32_t ObjectRegistry::capacity() { return registry.capacity; }
std::uint32_t ObjectRegistry::usedCount() { return registry.usedCount; }
std::uint32_t ObjectRegistry::liveCount()
{
    std::uint32_t live = 0;
    for (std::uint32_t slot = 0; slot < registry.usedCount; ++slot)
        live += registry.slots[slot] != nullptr;
    return live;
}

} // namespace d3dm
