// The compiler's containers, all allocated from memory pools.
#pragma once

#include "compiler/core/BitVector.h"
#include "compiler/core/HashSet.h"
#include "compiler/core/IntrusiveList.h"
#include "compiler/core/MemoryPool.h"
#include "compiler/core/PtrVector.h"
#include "compiler/core/SparseSet.h"
