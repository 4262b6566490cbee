// Memory pools: chunk sizes, last-block reclaim, release as a whole,
// rewinding to the first chunk, pool objects, and the overflow and
// exhaustion paths that must abort the compile with out-of-memory instead of
// handing out a short block.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "compiler/ir/MemoryPool.h"
#include "tests/compiler/ir/CountingHost.h"

using namespace zel;

namespace {

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        poolStorage.init(&owner);
        pool = &poolStorage;
        firstChunkAllocation = host.allocations;
    }
    void TearDown() override {
        pool->releaseAll();
        EXPECT_TRUE(host.balanced());
    }
    // Size of the n-th host allocation made by the pool (0-based).
    std::uint32_t chunkSize(std::uint32_t n) const {
        return host.allocationSizes[firstChunkAllocation + n];
    }

    CountingHost host;
    TestPoolOwner owner{host};
    MemoryPool poolStorage;
    MemoryPool* pool = nullptr;
    std::uint32_t firstChunkAllocation = 0;
};

// The pool's rule in either build: blocks are aligned and rounded to
// BLOCK_ALIGN (a pointer: 4 bytes on the phone, 8 in the 64-bit build),
// every chunk starts with a header of CHUNK_HEADER_BYTES and a pool object
// with its pool word of POOL_WORD_BYTES.
constexpr std::uint32_t ALIGN = MemoryPool::BLOCK_ALIGN;
constexpr std::uint32_t HEADER = MemoryPool::CHUNK_HEADER_BYTES;
constexpr std::uint32_t MIN_CHUNK = MemoryPool::MIN_CHUNK_BYTES;
static_assert(ALIGN == alignof(void*) && MemoryPool::POOL_WORD_BYTES == sizeof(void*),
              "blocks and pool words are pointer-sized");
static_assert(HEADER % ALIGN == 0 && MIN_CHUNK % ALIGN == 0,
              "the first block of a chunk is aligned and so is the end of a minimum chunk");

bool isAligned(const void* block) { return reinterpret_cast<std::uintptr_t>(block) % ALIGN == 0; }

// A request takes a chunk of max(request rounded up to BLOCK_ALIGN,
// MIN_CHUNK_BYTES) usable bytes plus the header; the first block follows
// the header.
TEST_F(PoolTest, ChunkSizeFollowsTheFirstRequest) {
    struct Case {
        std::uint32_t request;
        std::uint32_t chunk;
    };
    const Case cases[] = {
        {5, MIN_CHUNK + HEADER},
        {0, MIN_CHUNK + HEADER},
        {MIN_CHUNK - 1, MIN_CHUNK + HEADER},
        {MIN_CHUNK, MIN_CHUNK + HEADER},
        {MIN_CHUNK + 1, MIN_CHUNK + ALIGN + HEADER},
        {MIN_CHUNK + ALIGN, MIN_CHUNK + ALIGN + HEADER},
        {40000, 40000 + HEADER},
        {40001, 40000 + ALIGN + HEADER},
    };
    for (const Case& c : cases) {
        pool->releaseAll();
        std::uint32_t before = host.allocations;
        void* block = pool->alloc(c.request);
        ASSERT_NE(block, nullptr) << c.request;
        ASSERT_EQ(host.allocations, before + 1) << c.request;
        EXPECT_EQ(host.allocationSizes.back(), c.chunk) << c.request;
        EXPECT_EQ(pool->chunkBytes(), c.chunk);
        EXPECT_EQ(block, reinterpret_cast<std::uint8_t*>(pool->chunks()) + HEADER) << c.request;
        EXPECT_TRUE(isAligned(block)) << c.request;
    }
}

// Blocks are rounded up to BLOCK_ALIGN, so consecutive blocks are adjacent
// and every one is aligned; a zero-byte request still gets its own block of
// BLOCK_ALIGN bytes.
TEST_F(PoolTest, BlocksAreRoundedAndZeroByteRequestsAreDistinct) {
    struct Case {
        std::uint32_t request;
        std::uint32_t taken;  // distance to the next block
    };
    const Case cases[] = {
        {1, ALIGN},     {ALIGN - 1, ALIGN},
        {ALIGN, ALIGN}, {ALIGN + 1, 2 * ALIGN},
        {0, ALIGN},     {2 * ALIGN + 1, 3 * ALIGN},
        {5, 8},         {12, ALIGN == 4 ? 12u : 16u},
        {0, ALIGN},     {1, ALIGN},
    };
    std::uint8_t* previous = nullptr;
    std::uint32_t previousTaken = 0;
    for (const Case& c : cases) {
        auto* block = static_cast<std::uint8_t*>(pool->alloc(c.request));
        if (previous != nullptr) {
            EXPECT_EQ(block - previous, static_cast<std::ptrdiff_t>(previousTaken))
                << "after " << previousTaken;
        }
        EXPECT_TRUE(isAligned(block)) << c.request;
        EXPECT_EQ(pool->lastAllocation(), block);
        previous = block;
        previousTaken = c.taken;
    }
    EXPECT_EQ(pool->bumpPointer() - previous, static_cast<std::ptrdiff_t>(previousTaken));
}

// A block that does not fit the rest of the chunk opens a new chunk; the
// rest of the old one is abandoned and all chunks stay listed.
TEST_F(PoolTest, ABlockBeyondTheChunkOpensANewOne) {
    pool->alloc(MIN_CHUNK - 248);
    std::uint8_t* oldChunk = reinterpret_cast<std::uint8_t*>(pool->chunks());
    EXPECT_NE(pool->alloc(248), nullptr) << "the rest of the chunk still fits";
    EXPECT_EQ(pool->bumpPointer(), oldChunk + HEADER + MIN_CHUNK);
    std::uint32_t before = host.allocations;
    auto* big = static_cast<std::uint8_t*>(pool->alloc(1));
    EXPECT_EQ(host.allocations, before + 1);
    EXPECT_EQ(big, reinterpret_cast<std::uint8_t*>(pool->chunks()) + HEADER);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(pool->chunks()->next), oldChunk);
    EXPECT_EQ(pool->chunkBytes(), 2u * (MIN_CHUNK + HEADER));
}

// A block that does not fit the rest of the current chunk, where that rest
// is at least what a new chunk would leave after the block, gets a chunk of
// exactly its size; the current chunk stays current and serves the next
// small blocks. Where a new chunk would leave more room, it becomes the
// current chunk as before. Either way the pool holds no more than a new
// current chunk would make it hold.
TEST_F(PoolTest, ALargeBlockBeyondTheChunkGetsAChunkOfItsOwn) {
    struct Case {
        std::uint32_t used;   // taken from the first chunk before the block
        std::uint32_t block;  // the block that does not fit
        bool ownChunk;
    };
    // Sizes are whole blocks, so that nothing is rounded.
    constexpr std::uint32_t HALF = MIN_CHUNK / 2 / ALIGN * ALIGN;
    const Case cases[] = {
        {HALF, MIN_CHUNK - HALF + ALIGN, true},  // a new chunk would leave less
        {HALF, 3 * MIN_CHUNK, true},             // larger than any chunk
        {MIN_CHUNK - 64, MIN_CHUNK, true},       // the least rest kept
        {HALF, HALF - 64, false},                // the block fits: no chunk at all
        {MIN_CHUNK - 256, 1024, false},          // a new chunk leaves more room
        {MIN_CHUNK - 56, MIN_CHUNK, false},      // the rest is too small to keep
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.used << " then " << c.block);
        pool->releaseAll();
        pool->alloc(c.used);
        PoolChunkHeader* first = pool->chunks();
        std::uint8_t* bump = pool->bumpPointer();
        const std::uint32_t before = host.allocations;
        auto* block = static_cast<std::uint8_t*>(pool->alloc(c.block));
        const bool fits = c.used + c.block <= MIN_CHUNK;
        EXPECT_EQ(host.allocations, before + (fits ? 0u : 1u));
        EXPECT_TRUE(isAligned(block));
        if (fits) {
            EXPECT_EQ(block, bump);
            continue;
        }
        if (c.ownChunk) {
            EXPECT_EQ(host.allocationSizes.back(), c.block + HEADER) << "exactly the block";
            EXPECT_EQ(block, reinterpret_cast<std::uint8_t*>(pool->chunks()) + HEADER);
            EXPECT_EQ(pool->chunks()->next, first);
            EXPECT_EQ(pool->bumpPointer(), bump) << "the first chunk stays current";
            EXPECT_EQ(pool->alloc(16), bump) << "and serves the next small block";
            EXPECT_EQ(pool->chunkBytes(), MIN_CHUNK + HEADER + c.block + HEADER);
        } else {
            EXPECT_EQ(block, reinterpret_cast<std::uint8_t*>(pool->chunks()) + HEADER);
            EXPECT_EQ(pool->bumpPointer(), block + c.block) << "a new current chunk";
        }
        // Every block handed out is zeroed memory of its full size.
        bool zero = true;
        for (std::uint32_t i = 0; i < c.block; ++i) zero = zero && block[i] == 0;
        EXPECT_TRUE(zero);
    }
}

// Giving back a block that has a chunk of its own returns that chunk to the
// host and leaves the current chunk as it was; a small block taken after it
// from the current chunk is given back within that chunk, and the large
// block's chunk stays.
TEST_F(PoolTest, FreeLastOfABlockWithItsOwnChunkReturnsTheChunk) {
    pool->setReclaim(true);
    pool->alloc(MIN_CHUNK / 2);
    PoolChunkHeader* first = pool->chunks();
    std::uint8_t* bump = pool->bumpPointer();

    void* large = pool->alloc(MIN_CHUNK);
    PoolChunkHeader* own = pool->chunks();
    ASSERT_NE(own, first);
    const std::uint32_t freesBefore = static_cast<std::uint32_t>(host.freeOrder.size());
    pool->freeLast(large);
    ASSERT_EQ(host.freeOrder.size(), freesBefore + 1u);
    EXPECT_EQ(host.freeOrder.back(), static_cast<void*>(own));
    EXPECT_EQ(pool->chunks(), first);
    EXPECT_EQ(pool->bumpPointer(), bump);
    EXPECT_EQ(pool->chunkBytes(), MIN_CHUNK + HEADER);
    pool->freeLast(large);  // given back already: nothing happens
    EXPECT_EQ(host.freeOrder.size(), freesBefore + 1u);

    large = pool->alloc(MIN_CHUNK);
    own = pool->chunks();
    auto* small = static_cast<std::uint8_t*>(pool->alloc(32));
    EXPECT_EQ(small, bump);
    std::memset(small, 0x7e, 32);
    pool->freeLast(small);
    EXPECT_EQ(pool->bumpPointer(), bump);
    EXPECT_EQ(small[0], 0) << "given-back bytes are zeroed";
    EXPECT_EQ(pool->chunks(), own) << "the large block keeps its chunk";
    EXPECT_EQ(host.freeOrder.size(), freesBefore + 1u);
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

// rewind keeps the oldest chunk, hands it out again from its start with
// every byte it had handed out cleared (whether it was still the current
// chunk or had been left behind for a newer one), and gives the newer
// chunks back; a chunk made larger for one big block is given back too.
TEST_F(PoolTest, RewindKeepsTheFirstChunkClearedAndReturnsTheOthers) {
    for (bool leftBehind : {false, true}) {
        SCOPED_TRACE(leftBehind);
        auto* first = static_cast<std::uint8_t*>(pool->alloc(MIN_CHUNK - 64));
        std::memset(first, 0xab, MIN_CHUNK - 64);
        PoolChunkHeader* kept = pool->chunks();
        if (leftBehind) {
            auto* more = static_cast<std::uint8_t*>(pool->alloc(128));  // opens a second chunk
            std::memset(more, 0xcd, 128);
            // The 64 bytes the first chunk did not hand out stay zero.
        }
        const std::uint32_t freesBefore = static_cast<std::uint32_t>(host.freeOrder.size());
        const std::uint32_t allocationsBefore = host.allocations;
        pool->rewind();
        EXPECT_EQ(host.freeOrder.size(), freesBefore + (leftBehind ? 1u : 0u));
        EXPECT_EQ(pool->chunks(), kept);
        EXPECT_EQ(pool->chunks()->next, nullptr);
        auto* again = static_cast<std::uint8_t*>(pool->alloc(MIN_CHUNK));
        EXPECT_EQ(again, reinterpret_cast<std::uint8_t*>(kept) + HEADER);
        EXPECT_EQ(host.allocations, allocationsBefore) << "the kept chunk serves the next block";
        bool zero = true;
        for (std::uint32_t i = 0; i < MIN_CHUNK; ++i) zero = zero && again[i] == 0;
        EXPECT_TRUE(zero) << "a rewound chunk hands out zeroed memory";
        pool->releaseAll();
    }

    pool->alloc(MIN_CHUNK + 8);  // one chunk larger than the minimum
    const std::uint32_t freesBefore = static_cast<std::uint32_t>(host.freeOrder.size());
    pool->rewind();
    EXPECT_EQ(host.freeOrder.size(), freesBefore + 1u);
    EXPECT_EQ(pool->chunks(), nullptr);
    pool->rewind();  // an empty pool stays empty
    EXPECT_EQ(pool->chunks(), nullptr);
}

// Own chunks of large blocks in front of the first chunk go back to the
// host on rewind; the first chunk, still current behind them, is kept and
// cleared where it was used.
TEST_F(PoolTest, RewindReturnsOwnChunksAndKeepsTheCurrentOne) {
    auto* first = static_cast<std::uint8_t*>(pool->alloc(MIN_CHUNK / 2));
    std::memset(first, 0xab, MIN_CHUNK / 2);
    PoolChunkHeader* kept = pool->chunks();
    pool->alloc(MIN_CHUNK);
    pool->alloc(2 * MIN_CHUNK);
    auto* after = static_cast<std::uint8_t*>(pool->alloc(64));
    std::memset(after, 0xcd, 64);
    ASSERT_EQ(pool->chunkBytes(), MIN_CHUNK + HEADER + MIN_CHUNK + HEADER + 2 * MIN_CHUNK + HEADER);
    const std::uint32_t freesBefore = static_cast<std::uint32_t>(host.freeOrder.size());
    pool->rewind();
    EXPECT_EQ(host.freeOrder.size(), freesBefore + 2u);
    EXPECT_EQ(pool->chunks(), kept);
    EXPECT_EQ(pool->chunks()->next, nullptr);
    auto* again = static_cast<std::uint8_t*>(pool->alloc(MIN_CHUNK));
    EXPECT_EQ(again, reinterpret_cast<std::uint8_t*>(kept) + HEADER);
    bool zero = true;
    for (std::uint32_t i = 0; i < MIN_CHUNK; ++i) zero = zero && again[i] == 0;
    EXPECT_TRUE(zero);
}

// A kept chunk rewound again before anything was taken from it stays the
// pool's chunk, the host is not asked, and it still hands out zeroed memory
// from its start; a block given back to the start by freeLast counts as
// nothing taken.
TEST_F(PoolTest, RewindingAnUnusedChunkKeepsIt) {
    auto* first = static_cast<std::uint8_t*>(pool->alloc(256));
    std::memset(first, 0x5a, 256);
    PoolChunkHeader* kept = pool->chunks();
    pool->rewind();
    const std::uint32_t allocationsBefore = host.allocations;
    const std::uint32_t freesBefore = static_cast<std::uint32_t>(host.freeOrder.size());
    pool->rewind();
    pool->setReclaim(true);
    pool->freeLast(pool->alloc(64));  // taken and given back: nothing stays taken
    pool->rewind();
    EXPECT_EQ(pool->chunks(), kept);
    EXPECT_EQ(pool->lastAllocation(), nullptr);
    EXPECT_EQ(host.allocations, allocationsBefore);
    EXPECT_EQ(host.freeOrder.size(), freesBefore);
    auto* again = static_cast<std::uint8_t*>(pool->alloc(512));
    EXPECT_EQ(again, reinterpret_cast<std::uint8_t*>(kept) + HEADER);
    bool zero = true;
    for (std::uint32_t i = 0; i < 512; ++i) zero = zero && again[i] == 0;
    EXPECT_TRUE(zero);
    pool->releaseAll();
}

// Pool objects carry their pool in the word before them and are aligned
// for the pointers they hold.
TEST_F(PoolTest, PoolObjectsFindTheirPool) {
    pool->setReclaim(true);
    struct Node {
        Node* next = nullptr;
        std::uint32_t a = 1;
    };
    pool->alloc(1);
    Node* node = pool->newObject<Node>();
    EXPECT_EQ(MemoryPool::poolOf(node), pool);
    EXPECT_EQ(node->a, 1u);
    EXPECT_EQ(node->next, nullptr);
    EXPECT_TRUE(isAligned(node));
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(node) - MemoryPool::POOL_WORD_BYTES;
    EXPECT_EQ(pool->lastAllocation(), block);
    EXPECT_EQ(pool->bumpPointer() - block,
              static_cast<std::ptrdiff_t>(MemoryPool::POOL_WORD_BYTES + sizeof(Node)));
    MemoryPool::deleteObject(node);
    EXPECT_EQ(pool->bumpPointer(), block) << "the whole block, pool word included, came back";
}

// Sizes whose arithmetic would wrap (round-up, chunk header, count times
// size) abort with out-of-memory and leave the pool as it was.
TEST_F(PoolTest, OverflowingSizesAbortWithOutOfMemory) {
    pool->alloc(8);
    PoolChunkHeader* chunks = pool->chunks();
    std::uint8_t* bump = pool->bumpPointer();
    const std::uint32_t hostCalls = host.allocations;

    auto expectOutOfMemory = [&](auto request, std::string_view reason) {
        try {
            request();
            ADD_FAILURE() << "no abort";
        } catch (const CompileAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
        }
        EXPECT_EQ(owner.errorCode(), COMPILE_ERROR_OUT_OF_MEMORY);
        ASSERT_NE(owner.abortReason(), nullptr);
        EXPECT_EQ(owner.abortReason(), reason);
        EXPECT_EQ(pool->chunks(), chunks);
        EXPECT_EQ(pool->bumpPointer(), bump);
    };
    // The smallest sizes whose round-up, header or pool word would wrap.
    expectOutOfMemory([&] { pool->alloc(0xffffffffu); }, "pool block size overflows");
    expectOutOfMemory([&] { pool->alloc(UINT32_MAX - (ALIGN - 1) + 1); },
                      "pool block size overflows");
    expectOutOfMemory([&] { pool->addChunk(UINT32_MAX - (ALIGN - 1) - HEADER + 1); },
                      "pool chunk size overflows");
    expectOutOfMemory([&] { pool->allocZeroed(0x10000, 0x10001); }, "pool array size overflows");
    expectOutOfMemory([&] { pool->allocObject(UINT32_MAX - MemoryPool::POOL_WORD_BYTES + 1); },
                      "pool object size overflows");
    EXPECT_EQ(host.allocations, hostCalls) << "no request reached the host";
}

// A request larger than 2^31 bytes still asks the host for all of it (the
// minimum chunk size is not applied by a signed comparison), and so does the
// largest chunk whose size still fits 32 bits; the host's refusal aborts the
// compile.
TEST_F(PoolTest, HugeRequestsAskTheHostForTheirFullSize) {
    struct Case {
        std::uint32_t request;
        bool chunkOnly;  // addChunk instead of alloc
        std::uint32_t hostRequest;
    };
    const Case cases[] = {
        {0x80000010u, false, 0x80000010u + HEADER},
        {0x80000011u, false, 0x80000010u + ALIGN + HEADER},
        {UINT32_MAX - (ALIGN - 1) - HEADER, true, UINT32_MAX - (ALIGN - 1)},
        {UINT32_MAX - (ALIGN - 1) - HEADER - 1, true, UINT32_MAX - (ALIGN - 1)},
    };
    for (const Case& c : cases) {
        host.failFrom = host.allocations + 1;
        try {
            if (c.chunkOnly)
                pool->addChunk(c.request);
            else
                pool->alloc(c.request);
            ADD_FAILURE() << "no abort " << c.request;
        } catch (const CompileAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
        }
        EXPECT_EQ(host.lastRequest, c.hostRequest) << c.request;
        EXPECT_EQ(pool->chunks(), nullptr);
    }
    host.failFrom = 0;
}

TEST_F(PoolTest, AnExhaustedHostAbortsWithOutOfMemory) {
    host.failAllocation = host.allocations + 1;
    EXPECT_THROW(pool->alloc(4), CompileAbort);
    EXPECT_EQ(owner.errorCode(), COMPILE_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(pool->chunks(), nullptr);
}

TEST_F(PoolTest, AllocZeroedClearsWhatFreeLastLeftBehind) {
    pool->setReclaim(true);
    auto* words = static_cast<std::uint32_t*>(pool->allocZeroed(4, 4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], 0u);
}

// Storage given back serves a later request of its size class: a request
// takes from class ceil(log2 n) and a block is filed under floor(log2 n),
// so the block handed out always holds the request; other classes and
// blocks too small for the list link take new memory.
TEST_F(PoolTest, GivenBackStorageServesRequestsOfItsSizeClass) {
    std::uint8_t* first = static_cast<std::uint8_t*>(pool->alloc(64));
    std::uint8_t* second = static_cast<std::uint8_t*>(pool->alloc(96));
    pool->alloc(8);
    pool->giveBack(first, 64);
    pool->giveBack(second, 96);  // filed with the 64-byte blocks
    std::uint8_t* bump = pool->bumpPointer();
    // Newest first; a request of 33-64 bytes fits either block.
    EXPECT_EQ(pool->allocStorage(40), second);
    EXPECT_EQ(pool->allocStorage(64), first);
    EXPECT_EQ(pool->bumpPointer(), bump);
    // The class is empty again, and a 65-byte request never took from it.
    pool->giveBack(first, 64);
    EXPECT_NE(pool->allocStorage(65), first);
    EXPECT_EQ(pool->allocStorage(32 + 1), first);
    void* tiny = pool->alloc(ALIGN);
    pool->giveBack(tiny, sizeof(void*) - 1);
    EXPECT_NE(pool->allocStorage(sizeof(void*) - 1), tiny);
    // Nothing filed: storage is plain, zeroed pool memory.
    auto* fresh = static_cast<std::uint8_t*>(pool->allocStorage(24));
    for (int i = 0; i < 24; ++i) EXPECT_EQ(fresh[i], 0u);
}

// Rewinding and releasing forget every block given back: they stand in
// memory that is cleared or returned to the host.
TEST_F(PoolTest, RewindAndReleaseForgetGivenBackStorage) {
    for (int releaseAll = 0; releaseAll < 2; ++releaseAll) {
        void* block = pool->alloc(128);
        pool->alloc(8);
        pool->giveBack(block, 128);
        if (releaseAll)
            pool->releaseAll();
        else
            pool->rewind();
        auto* again = static_cast<std::uint8_t*>(pool->allocStorage(128));
        for (int i = 0; i < 128; ++i) ASSERT_EQ(again[i], 0u) << releaseAll;
        EXPECT_EQ(again + 128, pool->bumpPointer()) << releaseAll;
    }
}

// Storage that ends the last allocation grows where it stands while the
// chunk has room (a block that is the tail of the last allocation too);
// any other block, or a growth beyond the chunk, stays as it is.
TEST_F(PoolTest, TheLastBlockGrowsWhereItStands) {
    auto* head = static_cast<std::uint8_t*>(pool->alloc(48));
    std::uint8_t* tail = head + 32;
    EXPECT_TRUE(pool->tryExtend(tail, 16, 64));
    EXPECT_EQ(pool->bumpPointer(), tail + 64);
    for (int i = 16; i < 64; ++i) EXPECT_EQ(tail[i], 0u);
    EXPECT_FALSE(pool->tryExtend(head, 32, 64)) << "not at the end of the last block";
    auto* next = static_cast<std::uint8_t*>(pool->alloc(16));
    EXPECT_FALSE(pool->tryExtend(tail, 64, 128)) << "another block follows";
    const std::uint32_t room = static_cast<std::uint32_t>(pool->chunkEnd() - pool->bumpPointer());
    EXPECT_FALSE(pool->tryExtend(next, 16, 16 + room + ALIGN)) << "beyond the chunk";
    EXPECT_TRUE(pool->tryExtend(next, 16, 16 + room));
    EXPECT_EQ(pool->bumpPointer(), pool->chunkEnd());
}

}  // namespace
