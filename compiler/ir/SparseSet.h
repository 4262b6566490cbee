// SparseSet: a set of the integers 0 .. capacity - 1 with constant-time
// insert, remove, membership and clear.
//
// i is a member when sparse[i] < count and dense[sparse[i]] = i, so the
// arrays never need clearing. Indices outside 0 .. capacity - 1 are never
// members: insert refuses them (false) and remove ignores them, so a bad
// index can never write outside the arrays.
//
// A set can also start small and grow on demand up to a limit
// (insertGrowing): a set over a large universe whose members are few and
// small (IL register numbers, say) then costs memory in proportion to its
// largest member instead of the universe.
#pragma once

#include <algorithm>
#include <cstdint>

#include "compiler/ir/MemoryPool.h"
#include "common/Abi.h"

namespace zel {

struct SparseSet {
    std::uint32_t* sparse;  // capacity words
    std::uint32_t* dense;   // capacity words
    std::uint32_t count;
    std::uint32_t capacity;

    // The dense and then the sparse array from the pool (not cleared).
    void init(std::uint32_t n, MemoryPool* pool);

    bool contains(std::uint32_t i) const {
        if (i >= capacity) return false;
        std::uint32_t s = sparse[i];
        return s < count && dense[s] == i;
    }
    // Inserts i; false (nothing written) when i is outside the set's range.
    bool insert(std::uint32_t i) {
        if (i >= capacity) return false;
        if (!contains(i)) {
            sparse[i] = count;
            dense[count] = i;
            ++count;
        }
        return true;
    }
    // Inserts i, first growing the arrays (from `pool`, to at least twice
    // their capacity) when i is at or above the capacity but below `limit`;
    // false (nothing written) when i is at or above `limit`.
    bool insertGrowing(std::uint32_t i, std::uint32_t limit, MemoryPool* pool) {
        if (i >= capacity) {
            if (i >= limit) return false;
            grow(i + 1 > limit / 2 ? limit : std::max<std::uint32_t>(2 * capacity, i + 1), pool);
        }
        return insert(i);
    }
    // Grows the arrays to capacity n (no change when n is not larger); the
    // members stay members.
    void grow(std::uint32_t n, MemoryPool* pool);
    void remove(std::uint32_t i) {
        if (!contains(i)) return;
        std::uint32_t last = dense[count - 1];
        dense[sparse[i]] = last;
        sparse[last] = sparse[i];
        --count;
    }
    void clear() { count = 0; }
    std::uint32_t size() const { return count; }
    std::uint32_t member(std::uint32_t k) const { return dense[k]; }
};
ZEL_LAYOUT_CHECK(sizeof(SparseSet) == 16);

}  // namespace zel
