// The compiler's containers, all allocated from memory pools.
#pragma once

#include "compiler/core/bit_vector.h"
#include "compiler/core/hash_set.h"
#include "compiler/core/intrusive_list.h"
#include "compiler/core/memory_pool.h"
#include "compiler/core/ptr_vector.h"
#include "compiler/core/sparse_set.h"
