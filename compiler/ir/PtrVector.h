// PtrVector: the compiler's growable vector of 32-bit pointer slots.
//
// Storage comes from a MemoryPool; slots from count up to capacity are
// always 0. Growing doubles the capacity and offers the old storage back to
// the pool (MemoryPool::freeLast). A vector embedded in another object is
// built by init; a vector made as a pool object (create) carries the pool
// word in front of it and is released with release(RELEASE_SELF).
#pragma once

#include <cstdint>

#include "compiler/ir/MemoryPool.h"
#include "common/Abi.h"

namespace zel {

struct PtrVector {
    std::uint32_t capacity;  // slots allocated
    std::uint32_t count;     // slots in use
    void** data;             // pool block of capacity slots
    MemoryPool* pool;

    static constexpr std::uint32_t RELEASE_SELF = 1;

    // Capacity 2, count 0.
    void init(MemoryPool* owner);
    // A new vector as a pool object.
    static PtrVector* create(MemoryPool* owner);

    // Address of slot i; a slot at or beyond count makes the vector count
    // i + 1 (the slots between read 0), growing it when needed.
    void** at(std::uint32_t i) {
        if (i >= capacity) return grow(i);
        if (i >= count) {
            for (std::uint32_t k = count; k <= i; ++k) data[k] = nullptr;
            count = i + 1;
        }
        return &data[i];
    }
    // Doubles the capacity until it exceeds i; count = max(count, i + 1).
    void** grow(std::uint32_t i);
    // Opens slot i (0) by moving the slots from i up one place; an index
    // beyond the count makes the count i + 1.
    void** insertAt(std::uint32_t i);
    // Removes slot i when i < count, moving the slots above down.
    void removeAt(std::uint32_t i);
    // Removes the first slot equal to value; true when one was found.
    bool remove(const void* value);
    // Removes and returns the last slot; null for an empty vector.
    void* popBack();
    // Offers the storage (and with RELEASE_SELF the vector's own pool-object
    // block) back to the pool.
    void release(std::uint32_t flags);
    bool contains(const void* value) const;

    // Appends a slot.
    void push(void* value) { *at(count) = value; }
    void* get(std::uint32_t i) const { return data[i]; }
    template <class T>
    T* getAs(std::uint32_t i) const {
        return static_cast<T*>(data[i]);
    }
    void set(std::uint32_t i, void* value) { *at(i) = value; }
    std::uint32_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Drops every slot (they become 0); the storage is kept.
    void clear();

    // Shell sort: comparator(a, b) > 0 means a must come after b. Gaps
    // h/3, h/9, ... down to 1, with h the first of 4, 13, 40, 121, ... that
    // is not below the count.
    template <class Compare>
    void sort(Compare comparator) {
        std::uint32_t h = 1;
        do h = 3 * h + 1;
        while (h < count);
        for (std::uint32_t gap = h / 3; gap > 0; gap /= 3) sortPass(gap, comparator);
    }
    // One insertion pass with the given gap (exposed for tests of the gaps).
    template <class Compare>
    void sortPass(std::uint32_t gap, Compare comparator) {
        for (std::uint32_t i = 0; i + gap < count; ++i) {
            void* e = data[i + gap];
            std::int64_t j = i;
            while (j >= 0 && comparator(data[j], e) > 0) {
                data[j + gap] = data[j];
                j -= gap;
            }
            data[j + gap] = e;
        }
    }
};
ZEL_LAYOUT_CHECK(sizeof(PtrVector) == 16);

}  // namespace zel
