// SparseSet set-up.
#include "compiler/ir/SparseSet.h"

#include "compiler/ir/CompileError.h"

namespace zel {

void SparseSet::init(std::uint32_t n, MemoryPool* pool) {
    std::uint32_t bytes;
    if (__builtin_mul_overflow(n, 4u, &bytes))
        pool->owner()->abort(COMPILE_ERROR_OUT_OF_MEMORY, "sparse set size overflows");
    count = 0;
    capacity = n;
    // Not cleared: membership never depends on the arrays' old contents.
    dense = static_cast<std::uint32_t*>(pool->alloc(bytes));
    sparse = static_cast<std::uint32_t*>(pool->alloc(bytes));
}

void SparseSet::grow(std::uint32_t n, MemoryPool* pool) {
    if (n <= capacity) return;
    std::uint32_t* oldDense = dense;
    std::uint32_t members = count;
    init(n, pool);
    // Members keep their dense order; only their sparse entries are new.
    for (std::uint32_t k = 0; k < members; ++k) {
        dense[k] = oldDense[k];
        sparse[oldDense[k]] = k;
    }
    count = members;
}

}  // namespace zel
