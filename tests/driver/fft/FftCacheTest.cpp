// Token stream growth, the temporary-register allocator, and the program
// caches: lookup, growth, the flush at the program limit (which keeps the
// bound program alive), creation failures and error names.
#include <gtest/gtest.h>

#include "tools/fftprograms/FftTestPrograms.h"
#include "contracts/platform/trace.h"

#include <algorithm>
#include <cstring>

namespace d3dm::fft::testing {
namespace {

TEST(IlTokenStream, GrowsBy128Tokens) {
    IlTokenStream s;
    s.init();
    s.append(1);
    EXPECT_EQ(s.capacity, 128u);
    for (uint32_t i = 1; i < 128; ++i) s.append(i + 1);
    EXPECT_EQ(s.capacity, 128u);
    s.append(129);
    EXPECT_EQ(s.capacity, 256u);
    EXPECT_EQ(s.count, 129u);
    for (uint32_t i = 0; i < 129; ++i) ASSERT_EQ(s.items[i], i + 1);
    s.release();
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.items, nullptr);
}

// A failed growth drops the token and marks the stream; the tokens already
// written stay.
TEST(IlTokenStream, FailedGrowthMarksTheStream) {
    IlTokenStream s;
    s.init();
    s.append(7);
    host::failNth("fft_alloc", 1);
    for (uint32_t i = 0; i < 200; ++i) s.append(i);
    host::resetFailures();
    EXPECT_TRUE(s.failed());
    EXPECT_EQ(s.count, 128u);
    EXPECT_EQ(s.items[0], 7u);
    s.release();
}

class Allocator : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(a.create(4), FFT_SUCCESS); }
    void TearDown() override { a.destroy(); }
    FftRegisterAllocator a{};
};

TEST_F(Allocator, KindsAndRelease) {
    FftRegister xyz, scalar, whole, none;
    ASSERT_EQ(a.allocate(4, REG_XYZ, xyz), FFT_SUCCESS);
    EXPECT_EQ(xyz.number, 0);
    EXPECT_EQ(xyz.swizzle[3], 4u);
    // A scalar after a kind-1 allocation of register 0 takes its w.
    ASSERT_EQ(a.allocate(4, REG_SCALAR, scalar), FFT_SUCCESS);
    EXPECT_EQ(scalar.number, 0);
    EXPECT_EQ(scalar.swizzle[0], 3u);
    EXPECT_EQ(scalar.mask[3], 1u);
    EXPECT_EQ(scalar.mask[0], 0u);
    ASSERT_EQ(a.allocate(4, REG_WHOLE, whole), FFT_SUCCESS);
    EXPECT_EQ(whole.number, 1);
    EXPECT_EQ(a.highWater, 2u);
    // Register 2 limit: nothing whole is free below it.
    EXPECT_EQ(a.allocate(2, REG_WHOLE, none), FFT_ERROR_OUT_OF_TEMP_SPACE);
    EXPECT_EQ(none.number, -1);
    EXPECT_EQ(none.swizzle[0], 4u);
    EXPECT_EQ(a.allocate(4, 3, none), FFT_ERROR_INVALID_VALUE);
    EXPECT_EQ(none.kind, 3);

    EXPECT_EQ(a.release(xyz), FFT_SUCCESS);
    EXPECT_EQ(a.release(whole), FFT_SUCCESS);
    EXPECT_EQ(a.highWater, 2u);
    FftRegister again;
    ASSERT_EQ(a.allocate(4, REG_WHOLE, again), FFT_SUCCESS);
    EXPECT_EQ(again.number, 1);  // register 0's w is still taken
}

TEST_F(Allocator, KindOneSkipsARegisterWhoseXIsTaken) {
    FftRegister s, xyz;
    ASSERT_EQ(a.allocate(4, REG_SCALAR, s), FFT_SUCCESS);
    ASSERT_EQ(a.allocate(4, REG_XYZ, xyz), FFT_SUCCESS);
    EXPECT_EQ(xyz.number, 1);
}

TEST_F(Allocator, BadReleases) {
    FftRegister s;
    ASSERT_EQ(a.allocate(4, REG_SCALAR, s), FFT_SUCCESS);
    FftRegister bad = s;
    bad.swizzle[0] = 4;
    EXPECT_EQ(a.release(bad), FFT_ERROR_INVALID_VALUE);
    EXPECT_EQ(a.componentUse[0], 1);  // nothing freed
    FftRegister unallocated;
    unallocated.clear();
    EXPECT_EQ(a.release(unallocated), FFT_ERROR_INVALID_VALUE);
    FftRegister at;
    EXPECT_EQ(a.allocateAt(0, at), FFT_ERROR_OUT_OF_TEMP_SPACE);
    EXPECT_EQ(a.allocateAt(2, at), FFT_SUCCESS);
    EXPECT_EQ(a.allocateAt(9, at), FFT_ERROR_OUT_OF_TEMP_SPACE);
}

TEST(FftErrors, Names) {
    EXPECT_STREQ(fftErrorName(FFT_ERROR_OUT_OF_TEMP_SPACE), "FFT_ERROR_OUT_OF_TEMP_SPACE");
    EXPECT_STREQ(fftErrorName(FFT_ERROR_INVALID_FILENAME), "FFT_ERROR_INVALID_FILENAME");
    EXPECT_STREQ(fftErrorName(20), "Unknown FFT error code!");
    EXPECT_STREQ(fftErrorName(-1), "Unknown FFT error code!");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fftReportError(FFT_ERROR_OUT_OF_MEMORY), FFT_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "DODO3ZI: FFT Error: FFT_ERROR_OUT_OF_MEMORY\n");
}

PixelFftKey keyNumber(uint32_t n) {
    PixelFftKey k{};
    k.flags = n;
    k.stages[3].alphaWord = n * 2654435761u;
    return k;
}

// Records freed programs through the cache's free callback.
struct FreedPrograms {
    std::vector<PixelFftProgram*> programs;
    static void record(void* user, PixelFftProgram* p) {
        static_cast<FreedPrograms*>(user)->programs.push_back(p);
    }
};

TEST(PixelFftCache, LookupFindsInsertedPrograms) {
    PixelCacheFixture f;
    for (uint32_t n = 0; n < 40; ++n) {
        PixelFftProgram* p = f.cache.createProgram(keyNumber(n));
        ASSERT_NE(p, nullptr);
        f.cache.insert(p);
        EXPECT_EQ(p->insertionNumber, n + 1);
    }
    for (uint32_t n = 0; n < 40; ++n) {
        PixelFftProgram* p = f.cache.lookup(keyNumber(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p->key, keyNumber(n));
    }
    EXPECT_EQ(f.cache.lookup(keyNumber(1000)), nullptr);
    EXPECT_EQ(f.cache.liveProgramCount(), 40u);
}

// A chain of 8 programs in one bucket makes the next failing lookup grow
// the table from 5 to 792 buckets; every program is still found.
TEST(PixelFftCache, LongChainGrowsTheTable) {
    PixelCacheFixture f;
    std::vector<PixelFftKey> keys;
    for (uint32_t n = 0; keys.size() < 9; ++n) {
        PixelFftKey k = keyNumber(n);
        uint32_t words[9];
        std::memcpy(words, &k, sizeof words);
        if (hashKeyWords(9, 5, words) == 0) keys.push_back(k);
    }
    for (uint32_t i = 0; i < 8; ++i) f.cache.insert(f.cache.createProgram(keys[i]));
    EXPECT_EQ(f.cache.bucketCount(), 5u);
    EXPECT_EQ(f.cache.lookup(keys[8]), nullptr);
    EXPECT_EQ(f.cache.bucketCount(), 792u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_NE(f.cache.lookup(keys[i]), nullptr);
}

// The 1026th program inserted since the last flush flushes the cache first
// and becomes its only program, number 1; the bound program survives the
// flush and is freed once another program is bound.
TEST(PixelFftCache, FlushAtTheLimitKeepsTheBoundProgram) {
    FreedPrograms freed;  // outlives the cache, whose destruction reports frees
    PixelCacheFixture f;
    f.cache.setFreeCallback(FreedPrograms::record, &freed);
    PixelFftProgram* bound = nullptr;
    for (uint32_t n = 0; n < 1025; ++n) {
        PixelFftProgram* p = f.cache.createProgram(keyNumber(n));
        f.cache.insert(p);
        if (n == 100) {
            bound = p;
            f.cache.setCurrent(p);
        }
    }
    EXPECT_EQ(f.cache.programCount(), 1025u);
    EXPECT_TRUE(freed.programs.empty());

    PixelFftProgram* last = f.cache.createProgram(keyNumber(5000));
    f.cache.insert(last);
    EXPECT_EQ(f.cache.programCount(), 1u);
    EXPECT_EQ(last->insertionNumber, 1u);
    EXPECT_EQ(f.cache.liveProgramCount(), 1u);
    EXPECT_EQ(freed.programs.size(), 1024u);
    EXPECT_EQ(std::count(freed.programs.begin(), freed.programs.end(), bound), 0);
    // Still readable: its key and tokens are intact.
    EXPECT_EQ(bound->key, keyNumber(100));
    EXPECT_EQ(f.cache.lookup(keyNumber(100)), nullptr);

    f.cache.setCurrent(last);
    EXPECT_EQ(freed.programs.size(), 1025u);
    EXPECT_EQ(freed.programs.back(), bound);
}

// The program bound before the current one is found without hashing,
// and never after it was freed: a flush deletes it, and a retired bound
// program that becomes the previous one is freed at once. (The sanitizer
// build reports a read of a freed program.)
TEST(PixelFftCache, PreviousProgramIsForgottenWhenFreed) {
    PixelCacheFixture f;
    PixelFftProgram* a = f.cache.createProgram(keyNumber(1));
    PixelFftProgram* b = f.cache.createProgram(keyNumber(2));
    f.cache.insert(a);
    f.cache.insert(b);
    f.cache.setCurrent(a);
    f.cache.setCurrent(b);
    EXPECT_EQ(f.cache.lookup(keyNumber(1)), a);
    f.cache.setCurrent(a);
    EXPECT_EQ(f.cache.lookup(keyNumber(2)), b);

    // Fill to the limit: the flush frees b (the previous one) and retires a.
    for (uint32_t n = 10; f.cache.programCount() <= f.cache.limits().maxPrograms; ++n)
        f.cache.insert(f.cache.createProgram(keyNumber(n)));
    PixelFftProgram* c = f.cache.createProgram(keyNumber(3));
    f.cache.insert(c);
    ASSERT_EQ(f.cache.programCount(), 1u);
    EXPECT_EQ(f.cache.lookup(keyNumber(2)), nullptr);
    // Binding c frees the retired a, which would have become the previous.
    f.cache.setCurrent(c);
    EXPECT_EQ(f.cache.lookup(keyNumber(1)), nullptr);
    EXPECT_EQ(f.cache.lookup(keyNumber(3)), c);
}

// The previous program answers its own key alone: a key that differs from
// it in any one bit of any word is looked up in the table (and not found
// here, where it was never inserted).
template <class Key, class Cache, class Create>
void expectPreviousAnswersOnlyItsKey(Cache& cache, Create create) {
    constexpr uint32_t WORDS = sizeof(Key) / sizeof(uint32_t);
    uint32_t words[WORDS];
    for (uint32_t k = 0; k < WORDS; ++k) words[k] = 0x9E3779B9u * (k + 1);
    Key own{}, other{};
    std::memcpy(&own, words, sizeof own);
    words[0] ^= 0x40u;
    std::memcpy(&other, words, sizeof other);
    words[0] ^= 0x40u;
    auto* a = create(own);
    auto* b = create(other);
    ASSERT_TRUE(a && b);
    cache.insert(a);
    cache.insert(b);
    cache.setCurrent(a);
    cache.setCurrent(b);
    EXPECT_EQ(cache.lookup(own), a);
    for (uint32_t k = 0; k < WORDS; ++k) {
        for (uint32_t bit : {0u, 17u, 31u}) {
            if (k == 0 && bit == 6) continue;
            uint32_t changed[WORDS];
            std::memcpy(changed, words, sizeof changed);
            changed[k] ^= 1u << bit;
            Key key{};
            std::memcpy(&key, changed, sizeof key);
            EXPECT_EQ(cache.lookup(key), nullptr) << "word " << k << " bit " << bit;
        }
    }
}

TEST(FftCaches, PreviousProgramAnswersOnlyItsOwnKey) {
    PixelCacheFixture pf;
    expectPreviousAnswersOnlyItsKey<PixelFftKey>(
        pf.cache, [&](const PixelFftKey& key) { return pf.cache.createProgram(key); });
    VertexCacheFixture vf;
    expectPreviousAnswersOnlyItsKey<VertexFftKey>(
        vf.cache, [&](const VertexFftKey& key) { return vf.cache.createProgram(key, nullptr, 0); });
}

TEST(PixelFftCache, DestroyFreesEverythingAndMarksTheError) {
    PixelFftCache cache;
    ASSERT_EQ(cache.create(pixelCacheLimits(256)), FFT_SUCCESS);
    FreedPrograms freed;
    cache.setFreeCallback(FreedPrograms::record, &freed);
    for (uint32_t n = 0; n < 3; ++n) cache.insert(cache.createProgram(keyNumber(n)));
    cache.setCurrent(cache.lookup(keyNumber(1)));
    cache.destroy();
    EXPECT_EQ(freed.programs.size(), 3u);
    EXPECT_EQ(cache.error(), FFT_CACHE_DESTROYED);
}

// Every allocation of a program's creation can fail: no program, error 8,
// and nothing left allocated (the sanitizer build checks for leaks).
TEST(FftCaches, CreationFailures) {
    for (unsigned n = 1; n <= 5; ++n) {
        PixelCacheFixture pf;
        host::failNth("fft_alloc", n);
        PixelFftProgram* p = pf.cache.createProgram(PixelFftKey{});
        host::resetFailures();
        EXPECT_EQ(p, nullptr) << n;
        EXPECT_EQ(pf.cache.error(), FFT_ERROR_OUT_OF_MEMORY) << n;
    }
    for (unsigned n = 1; n <= 4; ++n) {
        VertexCacheFixture vf;
        host::failNth("fft_alloc", n);
        VertexFftProgram* p = vf.cache.createProgram(VertexFftKey{}, nullptr, 0);
        host::resetFailures();
        EXPECT_EQ(p, nullptr) << n;
        EXPECT_EQ(vf.cache.error(), FFT_ERROR_OUT_OF_MEMORY) << n;
    }
    PixelFftCache cache;
    host::failNth("fft_alloc", 1);
    EXPECT_EQ(cache.create(pixelCacheLimits(256)), FFT_ERROR_OUT_OF_MEMORY);
    host::resetFailures();
    EXPECT_EQ(cache.lookup(PixelFftKey{}), nullptr);
    cache.destroy();
}

// A failed table growth leaves the old table working.
TEST(FftCaches, FailedGrowthKeepsTheOldTable) {
    PixelCacheFixture f;
    for (uint32_t n = 0; n < 30; ++n) f.cache.insert(f.cache.createProgram(keyNumber(n)));
    host::failNth("fft_alloc", 1);
    f.cache.grow(787);
    host::resetFailures();
    EXPECT_EQ(f.cache.error(), FFT_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(f.cache.bucketCount(), 5u);
    for (uint32_t n = 0; n < 30; ++n) EXPECT_NE(f.cache.lookup(keyNumber(n)), nullptr);
}

}  // namespace
}  // namespace d3dm::fft::testing
