// The process-wide registry of the driver's live resources.
//
// Every resource registers itself while alive, so that unload can delete
// whatever the runtime never destroyed, and so that handles taken from runtime
// records can be checked before they are used: a handle is only turned into
// an object when that object is in the registry.
#pragma once

#include <cstdint>

namespace d3dm {

// Base of every object the registry tracks: registers itself on
// construction and removes itself on destruction.
class TrackedObject {
public:
    TrackedObject();
    virtual ~TrackedObject();
    TrackedObject(const TrackedObject&) = delete;
    TrackedObject& operator=(const TrackedObject&) = delete;
};

class ObjectRegistry {
public:
    static constexpr std::uint32_t INITIAL_CAPACITY = 30;

    // Slot array of `capacity` entries; false when the allocation fails.
    static bool create(std::uint32_t capacity);
    // Grows to `capacity`, keeping the used slots; the old array stays on failure.
    static bool grow(std::uint32_t capacity);
    // Takes the first free slot, doubling the capacity when there is none;
    // false when the registry cannot grow (the object is then not tracked).
    static bool add(TrackedObject* object);
    static void remove(TrackedObject* object);
    // Deletes every tracked object (each destructor removes itself).
    static void deleteAll();
    static void destroy();

    // The tracked object whose address is `handle`, or null. Never
    // dereferences the handle.
    static TrackedObject* find(std::uint32_t handle);
    static bool contains(const TrackedObject* object);

    static std::uint32_t capacity();
    static std::uint32_t usedCount();
    static std::uint32_t liveCount();
};

} // namespace d3dm
