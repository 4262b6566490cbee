// ObjectRegistry: growable slot array of live objects (capacity 30, doubling),
// and the handles of the objects it holds.
#include "driver/ObjectRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "driver/DriverMemory.h"

namespace d3dm {
namespace {

struct Slot {
    TrackedObject* object;
    // Advanced each time the slot is taken (64-bit handles carry it).
    std::uint32_t generation;
};

struct RegistryState {
    Slot* slots = nullptr;
    std::uint32_t usedCount = 0;  // one past the highest slot used since last emptied
    std::uint32_t capacity = 0;
    std::uint32_t firstFree = 0;  // no slot below it is free
};

RegistryState registry;

// The handle of an object placed in `slot`.
std::uint32_t makeHandle(const TrackedObject* object, std::uint32_t slot) {
    if constexpr (ObjectRegistry::SLOT_HANDLES)
        return ObjectRegistry::slotHandle(slot, registry.slots[slot].generation);
    else
        return zel::toWord32(reinterpret_cast<std::uintptr_t>(object),
                             "an object's address as its handle");
}

}  // namespace

TrackedObject::TrackedObject(TrackedKind kind) : trackedKind_(kind) { ObjectRegistry::add(this); }

TrackedObject::~TrackedObject() { ObjectRegistry::remove(this); }

bool ObjectRegistry::create(std::uint32_t capacity) {
    registry = RegistryState{};
    return grow(capacity);
}

bool ObjectRegistry::grow(std::uint32_t capacity) {
    if (capacity < registry.usedCount || capacity > MAX_CAPACITY) return false;
    const std::uint64_t bytes = std::uint64_t{capacity} * sizeof(Slot);
    auto* slots = bytes > SIZE_MAX
                      ? nullptr
                      : static_cast<Slot*>(driverMalloc(static_cast<std::size_t>(bytes)));
    if (!slots) return false;
    // Free slots keep their generations too: a handle of an object that
    // once lived there must stay refused.
    const std::uint32_t kept = std::min(capacity, registry.capacity);
    if (registry.slots) {
        std::memcpy(slots, registry.slots, kept * sizeof(Slot));
        driverFree(registry.slots);
    }
    for (std::uint32_t i = kept; i < capacity; ++i) slots[i] = Slot{nullptr, 0};
    registry.slots = slots;
    registry.capacity = capacity;
    return true;
}

bool ObjectRegistry::add(TrackedObject* object) {
    if (!registry.slots) return false;
    std::uint32_t slot = registry.firstFree;
    while (slot < registry.capacity && registry.slots[slot].object) ++slot;
    // At MAX_CAPACITY handles can name no further slot.
    if (slot == registry.capacity &&
        (registry.capacity >= MAX_CAPACITY || !grow(std::min(registry.capacity * 2, MAX_CAPACITY))))
        return false;
    Slot& entry = registry.slots[slot];
    entry.generation = entry.generation >= MAX_GENERATION ? 1 : entry.generation + 1;
    entry.object = object;
    object->slot_ = slot;
    object->handle_ = makeHandle(object, slot);
    registry.firstFree = slot + 1;
    if (slot + 1 > registry.usedCount) registry.usedCount = slot + 1;
    return true;
}

void ObjectRegistry::remove(TrackedObject* object) {
    const std::uint32_t slot = object->slot_;
    const bool tracked = object->handle_ != 0;
    object->handle_ = 0;
    object->slot_ = 0;
    // An object of an earlier registry (before a detach) is in none of its slots.
    if (!tracked || slot >= registry.capacity || registry.slots[slot].object != object) return;
    registry.slots[slot].object = nullptr;
    if (slot < registry.firstFree) registry.firstFree = slot;
    if (slot + 1 == registry.usedCount) {
        while (registry.usedCount > 0 && !registry.slots[registry.usedCount - 1].object)
            --registry.usedCount;
    }
}

void ObjectRegistry::deleteAll(TrackedKind kind) {
    for (std::uint32_t slot = 0; slot < registry.usedCount; ++slot) {
        TrackedObject* object = registry.slots[slot].object;
        if (object && object->trackedKind() == kind)
            delete object;  // removes itself (and maybe the context it held); usedCount is re-read
    }
}

void ObjectRegistry::destroy() {
    driverFree(registry.slots);
    registry = RegistryState{};
}

std::uint32_t ObjectRegistry::handleOf(const TrackedObject* object) {
    return contains(object) ? object->handle_ : 0;
}

TrackedObject* ObjectRegistry::find(std::uint32_t handle) {
    if (handle == 0) return nullptr;
    if constexpr (SLOT_HANDLES) {
        const std::uint32_t slot = handle & SLOT_MASK;
        if (slot >= registry.usedCount) return nullptr;
        const Slot& entry = registry.slots[slot];
        return entry.object && entry.generation == handle >> SLOT_BITS ? entry.object : nullptr;
    } else {
        for (std::uint32_t slot = 0; slot < registry.usedCount; ++slot) {
            TrackedObject* object = registry.slots[slot].object;
            if (object && object->handle_ == handle) return object;
        }
        return nullptr;
    }
}

TrackedObject* ObjectRegistry::find(std::uint32_t handle, TrackedKind kind) {
    TrackedObject* object = find(handle);
    return object && object->trackedKind() == kind ? object : nullptr;
}

bool ObjectRegistry::contains(const TrackedObject* object) {
    // The object's slot must hold it: an object of an earlier registry
    // (before a detach) still names a slot it is not in.
    return object && object->handle_ != 0 && object->slot_ < registry.usedCount &&
           registry.slots[object->slot_].object == object;
}

std::uint32_t ObjectRegistry::capacity() { return registry.capacity; }
std::uint32_t ObjectRegistry::usedCount() { return registry.usedCount; }
std::uint32_t ObjectRegistry::liveCount() {
    std::uint32_t live = 0;
    for (std::uint32_t slot = 0; slot < registry.usedCount; ++slot)
        live += registry.slots[slot].object != nullptr;
    return live;
}

}  // namespace d3dm
