// Helpers shared by the list scheduler and the register allocator: a
// union-find forest over an array of parents, and the moves that register
// coalescing may remove.
#pragma once

#include <cstdint>

#include "compiler/ir/IrInstruction.h"

namespace zel {

// The root of `element`'s class; every element on the way is then pointed
// straight at the root. `parent[e] == e` marks a root.
inline int32_t unionFindRoot(int32_t element, int32_t* parent) {
    int32_t root = element;
    while (parent[root] != root) root = parent[root];
    while (parent[element] != root) {
        const int32_t next = parent[element];
        parent[element] = root;
        element = next;
    }
    return root;
}

inline void unionFindSetParent(int32_t newParent, int32_t element, int32_t* parent) {
    parent[element] = newParent;
}

// A plain move that is not a partial write: its destination and source may
// share a register.
inline bool isCoalescableMove(const IrInstruction& instruction) {
    return instruction.isPlainMove() && !instruction.hasPreviousValue();
}

}  // namespace zel
