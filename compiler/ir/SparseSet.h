// SparseSet: a set of the integers 0 .. capacity - 1 with constant-time
// insert, remove, membership and clear.
//
// i is a member when sparse[i] < count and dense[sparse[i]] = i, so the
// arrays never need clearing. Indices outside 0 .. capacity - 1 are never
// members: insert refuses them (false) and remove ignores them, so a bad
// index can never write outside the arrays.
#pragma once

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
