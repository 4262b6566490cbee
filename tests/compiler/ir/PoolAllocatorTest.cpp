// Standard containers over the pools: storage from the named pool of the
// context, the most recent block given back while the pool reclaims,
// exhaustion and size overflow ending the compile with out-of-memory, and
// the pool-backed stable sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "compiler/ir/Containers.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/PoolAllocator.h"
#include "tests/compiler/ir/CountingHost.h"

using namespace zel;

namespace {

// Three pools on a counting host behind an IrContext, routed as the
// compile session routes them.
class PoolAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (MemoryPool& pool : pools) pool.init(&owner);
        ctx.host = this;
        // As the session's pools: a request beyond 32 bits is refused.
        ctx.allocate = [](void* self, int pool, size_t bytes) -> void* {
            auto* test = static_cast<PoolAllocatorTest*>(self);
            if (bytes > UINT32_MAX)
                test->owner.abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool request out of range");
            return test->pools[pool].alloc(static_cast<std::uint32_t>(bytes));
        };
        ctx.freeLast = [](void* self, int pool, void* block) {
            static_cast<PoolAllocatorTest*>(self)->pools[pool].freeLast(block);
        };
        ctx.abortCompile = [](void* self, int code, const char* reason) {
            static_cast<PoolAllocatorTest*>(self)->owner.abort(code, reason);
        };
    }
    void TearDown() override {
        for (MemoryPool& pool : pools) pool.releaseAll();
        EXPECT_TRUE(host.balanced());
    }
    bool inPool(int pool, const void* block) const {
        const auto* byte = static_cast<const std::uint8_t*>(block);
        for (const PoolChunkHeader* c = pools[pool].chunks(); c != nullptr; c = c->next) {
            const auto* start = reinterpret_cast<const std::uint8_t*>(c);
            if (byte >= start && byte < start + c->size) return true;
        }
        return false;
    }

    CountingHost host;
    TestPoolOwner owner{host};
    MemoryPool pools[3];
    IrContext ctx;
};

// A container's elements and nodes live in the pool it was made for; the
// other pools stay empty.
TEST_F(PoolAllocatorTest, ContainersTakeTheirMemoryFromTheirPool) {
    for (int pool : {IR_POOL_REQUEST, IR_POOL_PROGRAM, IR_POOL_PASS}) {
        SCOPED_TRACE(pool);
        for (MemoryPool& p : pools) p.releaseAll();
        PoolVector<std::uint32_t> vector(ctx.memory(pool));
        for (std::uint32_t i = 0; i < 1000; ++i) vector.push_back(i * 3);
        PoolHashMap<std::uint32_t, std::uint32_t> map(ctx.memory(pool));
        for (std::uint32_t i = 0; i < 100; ++i) map.emplace(i, i + 7);
        EXPECT_TRUE(inPool(pool, vector.data()));
        EXPECT_TRUE(inPool(pool, &*map.find(50)));
        EXPECT_EQ(map.at(99), 106u);
        EXPECT_EQ(vector[999], 2997u);
        for (int other = 0; other < 3; ++other) {
            if (other != pool) {
                EXPECT_EQ(pools[other].chunks(), nullptr) << other;
            }
        }
    }
}

// Destroying the pool's most recent container gives its storage back while
// the pool reclaims (option 53); without reclaim the pool keeps it. Either
// way the pool's bump pointer never moves below a live block.
TEST_F(PoolAllocatorTest, TheMostRecentStorageGoesBackOnlyWhileReclaiming) {
    for (bool reclaim : {true, false}) {
        SCOPED_TRACE(reclaim);
        MemoryPool& pool = pools[IR_POOL_PASS];
        pool.setReclaim(reclaim);
        PoolVector<int> kept(8, 1, ctx.memory(IR_POOL_PASS));
        std::uint8_t* before = pool.bumpPointer();
        {
            PoolVector<int> scratch(64, 2, ctx.memory(IR_POOL_PASS));
            EXPECT_GT(pool.bumpPointer(), before);
        }
        if (reclaim) {
            EXPECT_EQ(pool.bumpPointer(), before);
        } else {
            EXPECT_GT(pool.bumpPointer(), before);
        }
        // Storage that is not the last block stays where it is.
        std::uint8_t* afterScratch = pool.bumpPointer();
        PoolVector<int> later(4, 3, ctx.memory(IR_POOL_PASS));
        kept = PoolVector<int>(ctx.memory(IR_POOL_PASS));
        EXPECT_GT(pool.bumpPointer(), afterScratch);
        EXPECT_EQ(later[3], 3);
    }
}

// Containers made for the same pool of the same context share their
// memory; any other pool or context does not.
TEST_F(PoolAllocatorTest, AllocatorsAreEqualByContextAndPool) {
    IrContext other;
    const PoolAllocator<int> pass(ctx.memory(IR_POOL_PASS));
    EXPECT_TRUE(pass == PoolAllocator<double>(ctx.memory(IR_POOL_PASS)));
    EXPECT_FALSE(pass == PoolAllocator<int>(ctx.memory(IR_POOL_PROGRAM)));
    EXPECT_FALSE(pass == PoolAllocator<int>(other.memory(IR_POOL_PASS)));
    EXPECT_TRUE(pass != PoolAllocator<int>(other.memory(IR_POOL_PASS)));
}

// An exhausted host and an element count whose byte size overflows both end
// the compile with out-of-memory, before anything is handed out.
TEST_F(PoolAllocatorTest, ExhaustionAndOverflowAbortWithOutOfMemory) {
    struct Case {
        const char* name;
        std::uint32_t failFrom;  // host allocation that fails from here on, 0 none
        std::size_t count;       // elements asked for at once
    };
    const Case cases[] = {
        {"exhausted host", 1, 16},
        {"byte size overflows", 0, SIZE_MAX / 2},
        {"beyond a 32-bit pool request", 0, std::size_t{UINT32_MAX} / 4 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.failFrom = c.failFrom ? host.allocations + c.failFrom : 0;
        PoolAllocator<std::uint64_t> allocator(ctx.memory(IR_POOL_PASS));
        try {
            allocator.allocate(c.count);
            ADD_FAILURE() << "no abort";
        } catch (const CompileAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
        }
        host.failFrom = 0;
    }
}

// The pool-backed stable sort orders as std::stable_sort does: equal keys
// keep their order, for lengths around every power of two of the merge.
TEST_F(PoolAllocatorTest, StableSortKeepsTheOrderOfEqualKeys) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 31u, 33u, 100u}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<int, int>> expected;
        PoolVector<std::pair<int, int>> sorted(ctx.memory(IR_POOL_PASS));
        std::uint32_t seed = 12345u + static_cast<std::uint32_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            const std::pair<int, int> entry{static_cast<int>(seed >> 28), static_cast<int>(i)};
            expected.push_back(entry);
            sorted.push_back(entry);
        }
        auto byKey = [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
            return a.first < b.first;
        };
        std::stable_sort(expected.begin(), expected.end(), byKey);
        stableSort(sorted, byKey);
        EXPECT_TRUE(std::equal(sorted.begin(), sorted.end(), expected.begin(), expected.end()));
    }
}

}  // namespace
