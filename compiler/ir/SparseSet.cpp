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

}  // namespace zel
