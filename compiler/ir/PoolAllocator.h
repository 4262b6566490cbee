// PoolAllocator: standard containers whose memory comes from the pools.
//
// The passes keep work lists, maps and tables of one run in standard
// containers; this allocator gives those containers their memory from one
// pool of the compile's IrContext, so that a compile takes nothing from the
// C++ heap: an exhausted host ends the compile with IR_ERROR_OUT_OF_MEMORY
// through the context, as every other pool allocation does, the host's
// accounting sees the memory, and releasing the pool frees it.
//
// Giving a block back offers it to its pool (IrContext::offerBack): only the
// pool's most recent block is taken back, so a container that grows leaves
// its earlier storage in the pool until the pool is released. A container
// must therefore not outlive the release of its pool: scratch of one
// pipeline step uses IR_POOL_PASS, anything kept across steps of a stage
// IR_POOL_PROGRAM.
//
//   PoolVector<IrInstruction*> work(ctx.memory(IR_POOL_PASS));
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "compiler/ir/IrContext.h"

namespace zel {

template <class T>
class PoolAllocator {
public:
    using value_type = T;

    // Implicit, so that a container is built from the pool it uses.
    PoolAllocator(PoolMemory memory) : memory_(memory) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) : memory_(other.memory()) {}

    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= alignof(void*), "pool blocks are pointer-aligned");
        if (count > SIZE_MAX / sizeof(T))
            memory_.ctx->fail(IR_ERROR_OUT_OF_MEMORY, "container size overflows");
        return static_cast<T*>(memory_.ctx->alloc(memory_.pool, count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t) noexcept { memory_.ctx->offerBack(memory_.pool, block); }

    PoolMemory memory() const { return memory_; }

private:
    PoolMemory memory_;
};

template <class T, class U>
bool operator==(const PoolAllocator<T>& a, const PoolAllocator<U>& b) {
    return a.memory().ctx == b.memory().ctx && a.memory().pool == b.memory().pool;
}

template <class T>
using PoolVector = std::vector<T, PoolAllocator<T>>;

template <class Key, class Value, class Hash = std::hash<Key>>
using PoolHashMap = std::unordered_map<Key, Value, Hash, std::equal_to<Key>,
                                       PoolAllocator<std::pair<const Key, Value>>>;

template <class Key, class Hash = std::hash<Key>>
using PoolHashSet = std::unordered_set<Key, Hash, std::equal_to<Key>, PoolAllocator<Key>>;

// A stable sort of `values` by `less`, as std::stable_sort, whose merge
// buffer comes from the vector's own pool (std::stable_sort takes its
// buffer from operator new): a bottom-up merge sort that runs by doubling
// widths between the vector and the buffer.
template <class T, class Less>
void stableSort(PoolVector<T>& values, Less less) {
    const std::size_t n = values.size();
    if (n < 2) return;
    PoolVector<T> buffer(n, values.front(), values.get_allocator());
    T* from = values.data();
    T* to = buffer.data();
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t low = 0; low < n; low += 2 * width) {
            const std::size_t middle = std::min(low + width, n);
            const std::size_t high = std::min(low + 2 * width, n);
            std::merge(from + low, from + middle, from + middle, from + high, to + low, less);
        }
        std::swap(from, to);
    }
    if (from != values.data()) std::copy(from, from + n, values.data());
}

}  // namespace zel
