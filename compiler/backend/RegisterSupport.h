// Helpers shared by the list scheduler and the register allocator: a
// union-find forest over an array of parents, and the moves that register
// coalescing may remove.
#pragma once

#include <cstdint>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/Swizzle.h"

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

// Whether component `c` of `instruction`'s value was written: by its own
// write mask (byte 0), or, where a partial write does not write it, by its
// previous value's chain.
inline bool isComponentWrittenInChain(const IrInstruction& instruction, int c) {
    for (const IrInstruction* d = &instruction; d != nullptr;) {
        if (selectorByte(d->operand(0).selector, static_cast<uint32_t>(c)) == MASK_WRITTEN)
            return true;
        if (!d->hasPreviousValue()) return false;
        d = d->operand(d->srcCount).definition;
    }
    return false;
}

// The components a partial write keeps that its previous value's chain
// writes, one byte per component: what moves into its register with it when
// its previous value sits in another register.
inline uint32_t keptChainChannels(const IrInstruction& instruction) {
    if (!instruction.hasPreviousValue()) return 0;
    const IrInstruction* previous = instruction.operand(instruction.srcCount).definition;
    uint32_t channels = 0;
    for (int c = 0; c < 4; ++c) {
        if (selectorByte(instruction.operand(0).selector, static_cast<uint32_t>(c)) !=
            MASK_SKIPPED) {
            continue;
        }
        if (previous != nullptr && isComponentWrittenInChain(*previous, c))
            channels |= 1u << (8 * c);
    }
    return channels;
}

}  // namespace zel
