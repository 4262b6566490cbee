// The compiler's containers, all allocated from memory pools.
#pragma once

#include "compiler/ir/BitVector.h"
#include "compiler/ir/HashSet.h"
#include "compiler/ir/IntrusiveList.h"
#include "compiler/ir/MemoryPool.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/PtrVector.h"
#include "compiler/ir/SparseSet.h"

namespace zel {}  // namespace zel
