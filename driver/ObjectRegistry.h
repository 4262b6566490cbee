// The process-wide registry of the driver's live objects: its resources and
// its contexts.
//
// Every tracked object registers itself while alive, so that unload can
// delete whatever the runtime never destroyed, and so that handles taken from
// runtime records can be checked before they are used: a handle is only
// turned into an object when that object is in the registry.
//
// Handles are 32-bit words in every build, so records and the command-buffer
// format keep their 32-bit words. The registry alone decides how an object
// becomes a handle and back (handleOf, find):
//  - in the 32-bit build, which models the phone, a handle is the object's
//    address, as the phone's runtime sees it;
//  - in the 64-bit build an address does not fit a word, so a handle is the
//    object's slot number and the slot's generation (generation << SLOT_BITS
//    | slot). A slot's generation changes each time the slot is freed, so a
//    handle of a destroyed object is refused even after its slot is reused.
// Either way find() never dereferences a handle: it only answers objects it
// holds.
#pragma once

#include <cstdint>

#include "common/Abi.h"
#include "driver/DriverMemory.h"

namespace d3dm {

enum class TrackedKind : std::uint32_t {
    RESOURCE = 1,
    CONTEXT = 2,
};

// Base of every object the registry tracks: registers itself on
// construction and removes itself on destruction.
class TrackedObject : public DriverObject {
public:
    explicit TrackedObject(TrackedKind kind);
    virtual ~TrackedObject();
    TrackedObject(const TrackedObject&) = delete;
    TrackedObject& operator=(const TrackedObject&) = delete;

    TrackedKind trackedKind() const { return trackedKind_; }

private:
    friend class ObjectRegistry;
    TrackedKind trackedKind_;
    // Where the registry keeps the object and the handle it answers for it
    // (0 while the object is not tracked).
    std::uint32_t slot_ = 0;
    std::uint32_t handle_ = 0;
};

class ObjectRegistry {
public:
    static constexpr std::uint32_t INITIAL_CAPACITY = 30;
    // Handles of the 64-bit build: the slot number in the low bits, the
    // slot's generation (never 0) above it.
    static constexpr bool SLOT_HANDLES = !zel::ILP32;
    static constexpr std::uint32_t SLOT_BITS = 16;
    static constexpr std::uint32_t SLOT_MASK = (1u << SLOT_BITS) - 1;
    static constexpr std::uint32_t MAX_GENERATION = 0xFFFFFFFFu >> SLOT_BITS;
    // The most slots the registry holds: as many as handles can name.
    static constexpr std::uint32_t MAX_CAPACITY = SLOT_HANDLES ? SLOT_MASK + 1 : 0x3FFFFFFF;

    // Slot array of `capacity` entries; false when the allocation fails.
    static bool create(std::uint32_t capacity);
    // Grows to `capacity`, keeping the used slots; the old array stays on failure.
    static bool grow(std::uint32_t capacity);
    // Takes the first free slot, doubling the capacity (up to MAX_CAPACITY)
    // when there is none; false when the registry cannot grow (the object is
    // then not tracked and has no handle).
    static bool add(TrackedObject* object);
    static void remove(TrackedObject* object);
    // Deletes every tracked object of `kind` (each destructor removes itself).
    static void deleteAll(TrackedKind kind);
    static void destroy();

    // The handle of a tracked object, 0 for null or an object the registry
    // does not hold.
    static std::uint32_t handleOf(const TrackedObject* object);
    // The tracked object `handle` names, or null. Never dereferences the handle.
    static TrackedObject* find(std::uint32_t handle);
    // As find, null unless the object is of `kind`.
    static TrackedObject* find(std::uint32_t handle, TrackedKind kind);
    static bool contains(const TrackedObject* object);

    // The handle a slot and generation make (the 64-bit build's form).
    static constexpr std::uint32_t slotHandle(std::uint32_t slot, std::uint32_t generation) {
        return generation << SLOT_BITS | slot;
    }

    static std::uint32_t capacity();
    static std::uint32_t usedCount();
    static std::uint32_t liveCount();
};

}  // namespace d3dm
