// Memory pools: chunk sizes, last-block reclaim, release as a whole, pool
// objects, and the overflow and exhaustion paths that must abort the compile
// with out-of-memory instead of handing out a short block.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/core/MemoryPool.h"
#include "tests/compiler/core/TestHost.h"

namespace {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = newSession(host);
        ASSERT_EQ(session->errorCode(), COMPILE_OK);
        pool = &session->pool(0);
        firstChunkAllocation = host.allocations;
    }
    void TearDown() override {
        deleteSession(host, session);
        EXPECT_TRUE(host.balanced());
    }
    // Size of the n-th host allocation made by the pool (0-based).
    std::uint32_t chunkSize(std::uint32_t n) const {
        return host.allocationSizes[firstChunkAllocation + n];
    }

    CountingHost host;
    CompilerSession* session = nullptr;
    MemoryPool* pool = nullptr;
    std::uint32_t firstChunkAllocation = 0;
};

// A request takes a chunk of max(request rounded to 4, 12248) usable bytes
// plus the 8-byte header.
TEST_F(PoolTest, ChunkSizeFollowsTheFirstRequest) {
    struct Case {
        std::uint32_t request;
        std::uint32_t chunk;
    };
    const Case cases[] = {
        {5, 12248 + 8},
        {0, 12248 + 8},
        {12248, 12248 + 8},
        {12249, 12252 + 8},
        {40000, 40000 + 8},
    };
    for (const Case& c : cases) {
        pool->releaseAll();
        std::uint32_t before = host.allocations;
        void* block = pool->alloc(c.request);
        ASSERT_NE(block, nullptr) << c.request;
        ASSERT_EQ(host.allocations, before + 1) << c.request;
        EXPECT_EQ(host.allocationSizes.back(), c.chunk) << c.request;
        EXPECT_EQ(pool->chunkBytes(), c.chunk);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4, 0u);
    }
}

// Blocks are rounded up to 4 bytes, so consecutive blocks are adjacent;
// a zero-byte request still gets its own 4-byte block.
TEST_F(PoolTest, BlocksAreRoundedAndZeroByteRequestsAreDistinct) {
    auto* a = static_cast<std::uint8_t*>(pool->alloc(5));
    auto* b = static_cast<std::uint8_t*>(pool->alloc(0));
    auto* c = static_cast<std::uint8_t*>(pool->alloc(1));
    EXPECT_EQ(b - a, 8);
    EXPECT_EQ(c - b, 4);
    EXPECT_EQ(pool->lastAllocation(), c);
}

// A block that does not fit the rest of the chunk opens a new chunk; the
// rest of the old one is abandoned and all chunks stay listed.
TEST_F(PoolTest, ABlockBeyondTheChunkOpensANewOne) {
    pool->alloc(12000);
    std::uint32_t before = host.allocations;
    auto* big = static_cast<std::uint8_t*>(pool->alloc(1000));
    EXPECT_EQ(host.allocations, before + 1);
    EXPECT_EQ(big, reinterpret_cast<std::uint8_t*>(pool->chunks()) + 8);
    EXPECT_NE(pool->chunks()->next, nullptr);
    EXPECT_EQ(pool->chunkBytes(), 2u * (12248 + 8));
}

TEST_F(PoolTest, FreeLastTakesBackOnlyTheLastBlockWhileReclaiming) {
    pool->setReclaim(true);
    auto* first = static_cast<std::uint8_t*>(pool->alloc(16));
    auto* second = static_cast<std::uint8_t*>(pool->alloc(16));
    std::memset(second, 0xab, 16);
    std::uint8_t* bump = pool->bumpPointer();

    pool->freeLast(first);
    EXPECT_EQ(pool->bumpPointer(), bump) << "not the last allocation";

    pool->freeLast(second);
    EXPECT_EQ(pool->bumpPointer(), second);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(second[i], 0) << "given-back bytes are zeroed";
    EXPECT_EQ(pool->alloc(16), second) << "the next block reuses them";
}

TEST_F(PoolTest, FreeLastDoesNothingWithoutReclaim) {
    pool->setReclaim(false);
    auto* block = static_cast<std::uint8_t*>(pool->alloc(16));
    block[0] = 7;
    std::uint8_t* bump = pool->bumpPointer();
    pool->freeLast(block);
    EXPECT_EQ(pool->bumpPointer(), bump);
    EXPECT_EQ(block[0], 7);
}

// releaseAll gives every chunk back, most recent first, and keeps the
// reclaim flag; the pool is usable again afterwards.
TEST_F(PoolTest, ReleaseAllReturnsEveryChunkMostRecentFirst) {
    pool->setReclaim(true);
    std::vector<void*> chunks;
    for (int i = 0; i < 3; ++i) {
        pool->alloc(20000);
        chunks.push_back(pool->chunks());
    }
    std::uint32_t freesBefore = static_cast<std::uint32_t>(host.freeOrder.size());
    pool->releaseAll();
    ASSERT_EQ(host.freeOrder.size(), freesBefore + 3);
    EXPECT_EQ(host.freeOrder[freesBefore + 0], chunks[2]);
    EXPECT_EQ(host.freeOrder[freesBefore + 1], chunks[1]);
    EXPECT_EQ(host.freeOrder[freesBefore + 2], chunks[0]);
    EXPECT_EQ(pool->chunks(), nullptr);
    EXPECT_EQ(pool->bumpPointer(), nullptr);
    EXPECT_TRUE(pool->reclaims());
    EXPECT_NE(pool->alloc(4), nullptr);
}

// Pool objects carry their pool in the word before them.
TEST_F(PoolTest, PoolObjectsFindTheirPool) {
    pool->setReclaim(true);
    struct Pair {
        std::uint32_t a = 1, b = 2;
    };
    Pair* pair = pool->newObject<Pair>();
    EXPECT_EQ(MemoryPool::poolOf(pair), pool);
    EXPECT_EQ(pair->a, 1u);
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(pair) - 4;
    EXPECT_EQ(pool->lastAllocation(), block);
    MemoryPool::deleteObject(pair);
    EXPECT_EQ(pool->bumpPointer(), block) << "the whole block, pool word included, came back";
}

// Sizes whose arithmetic would wrap (round-up, chunk header, count times
// size) abort with out-of-memory and leave the pool as it was.
TEST_F(PoolTest, OverflowingSizesAbortWithOutOfMemory) {
    pool->alloc(8);
    PoolChunkHeader* chunks = pool->chunks();
    std::uint8_t* bump = pool->bumpPointer();
    const std::uint32_t hostCalls = host.allocations;

    auto expectOutOfMemory = [&](auto request) {
        try {
            request();
            ADD_FAILURE() << "no abort";
        } catch (const CompileAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
        }
        EXPECT_EQ(session->errorCode(), COMPILE_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(pool->chunks(), chunks);
        EXPECT_EQ(pool->bumpPointer(), bump);
    };
    expectOutOfMemory([&] { pool->alloc(0xffffffffu); });
    expectOutOfMemory([&] { pool->alloc(0xfffffffdu); });
    expectOutOfMemory([&] { pool->addChunk(0xfffffff9u); });
    expectOutOfMemory([&] { pool->allocZeroed(0x10000, 0x10001); });
    expectOutOfMemory([&] { pool->allocObject(0xfffffffeu); });
    EXPECT_EQ(host.allocations, hostCalls) << "no request reached the host";
}

// A request larger than 2^31 bytes still asks the host for all of it (the
// minimum chunk size is not applied by a signed comparison); the host's
// refusal aborts the compile.
TEST_F(PoolTest, HugeRequestsAskTheHostForTheirFullSize) {
    host.failFrom = host.allocations + 1;
    try {
        pool->alloc(0x80000010u);
        ADD_FAILURE() << "no abort";
    } catch (const CompileAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(host.lastRequest, 0x80000010u + 8);
    host.failFrom = 0;
}

// A refused tryHostAllocate leaves the session's error code alone.
TEST_F(PoolTest, TryHostAllocateReportsRefusalOnly) {
    host.failAllocation = host.allocations + 1;
    EXPECT_EQ(session->tryHostAllocate(64), nullptr);
    EXPECT_EQ(session->errorCode(), COMPILE_OK);
    void* block = session->tryHostAllocate(64);
    ASSERT_NE(block, nullptr);
    session->hostFree(block);
}

TEST_F(PoolTest, AnExhaustedHostAbortsWithOutOfMemory) {
    host.failAllocation = host.allocations + 1;
    EXPECT_THROW(pool->alloc(4), CompileAbort);
    EXPECT_EQ(session->errorCode(), COMPILE_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(pool->chunks(), nullptr);
}

TEST_F(PoolTest, AllocZeroedClearsWhatFreeLastLeftBehind) {
    pool->setReclaim(true);
    auto* words = static_cast<std::uint32_t*>(pool->allocZeroed(4, 4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], 0u);
}

}  // namespace
