// Containers: vector growth and slot rules, shell-sort gaps, hash-set
// bucket sizing, rehash and duplicates, hash-map entry rules, bit vectors,
// sparse sets with out-of-range indices, and intrusive lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/Abi.h"
#include "compiler/ir/Containers.h"
#include "tests/compiler/ir/CountingHost.h"

using namespace zel;

namespace {

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        poolStorage.init(&owner);
        pool = &poolStorage;
        pool->setReclaim(true);
    }
    void TearDown() override {
        pool->releaseAll();
        EXPECT_TRUE(host.balanced());
    }
    static void* v(std::uintptr_t n) { return reinterpret_cast<void*>(n); }
    static std::uintptr_t n(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

    CountingHost host;
    TestPoolOwner owner{host};
    MemoryPool poolStorage;
    MemoryPool* pool = nullptr;
};

// ---------------------------------------------------------------------------
// PtrVector

TEST_F(ContainerTest, VectorSlotAccessGrowsAndZeroFills) {
    PtrVector vector;
    vector.init(pool);
    EXPECT_EQ(vector.capacity, 2u);
    *vector.at(5) = v(55);
    EXPECT_EQ(vector.capacity, 8u);
    EXPECT_EQ(vector.count, 6u);
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(vector.get(i), nullptr) << i;
    EXPECT_EQ(vector.get(5), v(55));
    for (std::uint32_t i = 6; i < 8; ++i) EXPECT_EQ(vector.data[i], nullptr) << "unused slot";
    // Within the capacity, at() only raises the count.
    *vector.at(7) = v(77);
    EXPECT_EQ(vector.capacity, 8u);
    EXPECT_EQ(vector.count, 8u);
}

TEST_F(ContainerTest, VectorInsertRemoveAndPop) {
    struct Step {
        const char* what;
        std::vector<std::uintptr_t> expected;
    };
    PtrVector vector;
    vector.init(pool);
    auto contents = [&] {
        std::vector<std::uintptr_t> out;
        for (std::uint32_t i = 0; i < vector.count; ++i) out.push_back(n(vector.get(i)));
        return out;
    };
    *vector.insertAt(0) = v(1);
    *vector.insertAt(0) = v(2);
    EXPECT_EQ(contents(), (std::vector<std::uintptr_t>{2, 1}));
    *vector.insertAt(1) = v(3);
    EXPECT_EQ(contents(), (std::vector<std::uintptr_t>{2, 3, 1}));
    // Beyond the count: the gap slots are 0 and the count is index + 1.
    *vector.insertAt(5) = v(9);
    EXPECT_EQ(contents(), (std::vector<std::uintptr_t>{2, 3, 1, 0, 0, 9}));
    vector.removeAt(1);
    EXPECT_EQ(contents(), (std::vector<std::uintptr_t>{2, 1, 0, 0, 9}));
    EXPECT_EQ(vector.data[5], nullptr) << "the freed top slot is cleared";
    vector.removeAt(17);  // beyond the count: nothing
    EXPECT_EQ(vector.count, 5u);
    EXPECT_TRUE(vector.remove(v(9)));
    EXPECT_FALSE(vector.remove(v(42)));
    EXPECT_TRUE(vector.contains(v(1)));
    EXPECT_FALSE(vector.contains(v(9)));
    EXPECT_EQ(vector.popBack(), nullptr);  // slot 3 held 0
    EXPECT_EQ(vector.count, 3u);
    PtrVector empty;
    empty.init(pool);
    EXPECT_EQ(empty.popBack(), nullptr);
    EXPECT_EQ(empty.count, 0u);
}

// A pool-object vector released right after it was made gives back its
// storage; its own block is no longer the pool's last allocation and stays.
TEST_F(ContainerTest, VectorReleaseReturnsItsBlocksWhenLast) {
    pool->alloc(4);
    std::uint8_t* before = pool->bumpPointer();
    PtrVector* vector = PtrVector::create(pool);
    EXPECT_EQ(MemoryPool::poolOf(vector), pool);
    vector->release(PtrVector::RELEASE_SELF);
    EXPECT_EQ(pool->bumpPointer(), before + sizeof(PtrVector) + MemoryPool::POOL_WORD_BYTES);
}

// The sort's gaps are h/3, h/9, ... with h from 1, 4, 13, 40, ...: 10
// elements use gaps 4 and 1, 4 elements only 1. The first comparison of a
// pass compares slots 0 and gap.
TEST_F(ContainerTest, SortUsesTheStatedGaps) {
    struct Case {
        std::uint32_t count;
        std::uint32_t firstGap;
    };
    for (Case c : {Case{10, 4}, Case{4, 1}, Case{13, 4}, Case{14, 13}, Case{41, 40}, Case{2, 1}}) {
        PtrVector vector;
        vector.init(pool);
        for (std::uint32_t i = 0; i < c.count; ++i) vector.push(v(c.count - i));  // descending
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> calls;
        vector.sort([&](void* a, void* b) {
            calls.emplace_back(n(a), n(b));
            return n(a) > n(b) ? 1 : (n(a) < n(b) ? -1 : 0);
        });
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].first - calls[0].second, c.firstGap) << c.count;
        for (std::uint32_t i = 0; i < c.count; ++i) EXPECT_EQ(n(vector.get(i)), i + 1) << c.count;
    }
}

// ---------------------------------------------------------------------------
// HashSet and HashMap

// The keys are small numbers in pointer slots (v), never addresses.
std::uint32_t identityHash(const void* key) {
    return zel::toWord32(reinterpret_cast<std::uintptr_t>(key), "test key");
}
std::uint32_t zeroHash(const void*) { return 0; }
std::int32_t sameValue(const void* element, const void* key) { return element == key ? 0 : 1; }
TEST_F(ContainerTest, HashSetBucketCountFromRequestedSize) {
    struct Case {
        std::uint32_t requested;
        std::uint32_t buckets;
    };
    for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 4}, Case{4, 4}, Case{5, 8},
                   Case{1000, 1024}}) {
        HashSet set;
        set.init(pool, sameValue, identityHash, c.requested);
        EXPECT_EQ(set.bucketCount, c.buckets) << c.requested;
        EXPECT_EQ(set.count, 0u);
    }
}

// A size beyond 2^31 buckets cannot wrap the count to 0: the bucket array
// is too large for the pool, and the compile aborts out of memory.
TEST_F(ContainerTest, HashSetHugeRequestAbortsInsteadOfWrapping) {
    HashSet set;
    try {
        set.init(pool, sameValue, identityHash, 0xffffffffu);
        ADD_FAILURE() << "no abort";
    } catch (const CompileAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
    }
}

TEST_F(ContainerTest, HashSetRehashesWhenABucketOutgrowsTheTable) {
    HashSet set;
    set.init(pool, sameValue, zeroHash, 2);
    set.insert(v(10));
    set.insert(v(20));
    EXPECT_EQ(set.bucketCount, 2u);
    set.insert(v(30));  // third element in bucket 0 of 2 buckets
    EXPECT_EQ(set.bucketCount, 4u);
    EXPECT_EQ(set.count, 3u);
    for (std::uintptr_t k : {10, 20, 30}) EXPECT_EQ(set.find(v(k)), v(k));
    EXPECT_EQ(set.find(v(40)), nullptr);
}

TEST_F(ContainerTest, HashSetSpreadsElementsOverDoubledBuckets) {
    HashSet set;
    set.init(pool, sameValue, identityHash, 2);
    for (std::uintptr_t k = 1; k <= 200; ++k) set.insert(v(k * 7));
    EXPECT_EQ(set.count, 200u);
    for (std::uintptr_t k = 1; k <= 200; ++k) ASSERT_EQ(set.find(v(k * 7)), v(k * 7)) << k;
    // Every element sits in the bucket its hash names.
    for (std::uint32_t b = 0; b < set.bucketCount; ++b) {
        if (!set.buckets[b]) continue;
        for (std::uint32_t i = 0; i < set.buckets[b]->count; ++i)
            EXPECT_EQ(identityHash(set.buckets[b]->get(i)) & (set.bucketCount - 1), b);
    }
    // The iterator visits each element once.
    std::multiset<std::uintptr_t> seen;
    HashSetIterator it;
    for (it.init(&set); it.current; it.next()) seen.insert(n(it.current));
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(std::set<std::uintptr_t>(seen.begin(), seen.end()).size(), 200u);
}

// Equal elements may be inserted twice; find answers the most recent, and
// remove takes the first equal one without lowering the count.
std::uint32_t firstWordHash(const void* element) {
    return static_cast<const std::uint32_t*>(element)[0];
}
std::int32_t sameFirstWord(const void* element, const void* key) {
    return static_cast<const std::uint32_t*>(element)[0] ==
                   static_cast<const std::uint32_t*>(key)[0]
               ? 0
               : 1;
}

TEST_F(ContainerTest, HashSetDuplicatesAndRemoval) {
    std::uint32_t first[2] = {5, 1};
    std::uint32_t second[2] = {5, 2};
    std::uint32_t probe[2] = {5, 0};
    std::uint32_t absent[2] = {6, 0};
    HashSet set;
    set.init(pool, sameFirstWord, firstWordHash, 4);
    set.insert(first);
    set.insert(second);
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.find(probe), second);
    set.remove(probe);
    EXPECT_EQ(set.find(probe), first);
    EXPECT_EQ(set.count, 2u);
    set.remove(absent);  // absent: nothing
    EXPECT_EQ(set.find(probe), first);
    set.destroy();
}

TEST_F(ContainerTest, HashSetIteratorOnAnEmptySet) {
    HashSet set;
    set.init(pool, sameValue, identityHash, 8);
    HashSetIterator it;
    it.init(&set);
    EXPECT_EQ(it.current, nullptr);
}

std::int32_t sameKeyWord(const void* a, const void* b) { return a == b ? 0 : 1; }

TEST_F(ContainerTest, HashMapKeepsOneEntryPerIdenticalPair) {
    HashMap map;
    map.init(pool, sameKeyWord, identityHash, 2);
    map.insert(v(3), v(30));
    std::uint8_t* bump = pool->bumpPointer();
    map.insert(v(3), v(30));
    EXPECT_EQ(map.count, 1u);
    EXPECT_EQ(pool->bumpPointer(), bump) << "the duplicate entry went back to the pool";
    // Same key, new value: a second entry in front.
    map.insert(v(3), v(31));
    EXPECT_EQ(map.count, 2u);
    EXPECT_EQ(map.find(v(3)), v(31));
    EXPECT_EQ(map.find(v(4)), nullptr);
}

TEST_F(ContainerTest, HashMapRehashAndClear) {
    HashMap map;
    map.init(pool, sameKeyWord, identityHash, 2);
    for (std::uintptr_t k = 0; k < 64; ++k) map.insert(v(k), v(k + 1000));
    EXPECT_EQ(map.count, 64u);
    EXPECT_GE(map.bucketCount, 8u);
    for (std::uintptr_t k = 0; k < 64; ++k) ASSERT_EQ(map.find(v(k)), v(k + 1000)) << k;
    std::uint32_t buckets = map.bucketCount;
    map.clear();
    EXPECT_EQ(map.bucketCount, buckets);
    EXPECT_EQ(map.count, 64u) << "clear keeps the counts";
    for (std::uintptr_t k = 0; k < 64; ++k) EXPECT_EQ(map.find(v(k)), nullptr);
    map.insert(v(1), v(2));
    EXPECT_EQ(map.find(v(1)), v(2));
}

// ---------------------------------------------------------------------------
// BitVector and SparseSet

TEST_F(ContainerTest, BitVectorBasics) {
    BitVector* bits = BitVector::create(70, pool);
    EXPECT_EQ(MemoryPool::poolOf(bits), pool);
    EXPECT_EQ(bits->wordCount, 3u);
    EXPECT_EQ(bits->bitCount, 70u);
    for (std::uint32_t i = 0; i < 70; ++i) ASSERT_FALSE(bits->test(i));
    bits->set(0);
    bits->set(69);
    bits->set(70);  // beyond the bit count: ignored
    EXPECT_TRUE(bits->test(69));
    EXPECT_FALSE(bits->test(70));
    EXPECT_EQ(bits->words()[2], 1u << 5);
    EXPECT_EQ(bits->findClearRun(1), 1);
    bits->set(2);
    EXPECT_EQ(bits->findClearRun(2), 3);
    EXPECT_EQ(bits->findClearRun(71), -1);
    bits->reset(0);
    EXPECT_EQ(bits->findClearRun(1), 0);
    // tryGrow stays within the allocated words.
    EXPECT_EQ(bits->tryGrow(26), 1);
    EXPECT_EQ(bits->bitCount, 96u);
    EXPECT_EQ(bits->tryGrow(1), 0);
    EXPECT_EQ(bits->bitCount, 96u);
    bits->setAll();
    EXPECT_EQ(bits->findClearRun(1), -1);
    bits->clear();
    EXPECT_FALSE(bits->test(69));
}

TEST_F(ContainerTest, BitVectorCopyAndUnionCoverTheShorter) {
    BitVector* small = BitVector::create(32, pool);
    BitVector* large = BitVector::create(96, pool);
    large->setAll();
    small->copyFrom(*large);
    EXPECT_EQ(small->words()[0], 0xffffffffu);
    large->clear();
    small->clear();
    small->set(3);
    large->set(40);
    large->unionWith(*small);
    EXPECT_TRUE(large->test(3));
    EXPECT_TRUE(large->test(40));
    small->unionWith(*large);  // only word 0
    EXPECT_TRUE(small->test(3));
}

// The word-at-a-time questions against a bit-per-entry model of the same
// contents: random patterns over sizes around word edges, built from all
// ones (so the last word's bits beyond the bit count are set, which no
// answer may count) and from all zeros, every range of a sample including
// empty, reversed and past-the-end ones.
TEST_F(ContainerTest, BitVectorClearCountsAndTopClearBitMatchABitModel) {
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (std::uint32_t bitCount : {1u, 5u, 31u, 32u, 33u, 63u, 64u, 70u, 96u, 128u, 130u}) {
        for (int round = 0; round < 12; ++round) {
            BitVector* bits = BitVector::create(bitCount, pool);
            const bool fromOnes = round % 2 == 0;
            std::vector<bool> model(bitCount, fromOnes);
            if (fromOnes) bits->setAll();
            // Rounds 0-1 keep the uniform start; the others flip from a few
            // bits to most of them.
            const std::uint32_t flips =
                round < 2 ? 0 : bitCount * static_cast<std::uint32_t>(round) / 8;
            for (std::uint32_t f = 0; f < flips; ++f) {
                const std::uint32_t i = next() % bitCount;
                model[i] = !model[i];
                if (model[i])
                    bits->set(i);
                else
                    bits->reset(i);
            }
            std::uint32_t top = 0;
            for (std::uint32_t i = 0; i < bitCount; ++i)
                if (!model[i]) top = i + 1;
            ASSERT_EQ(bits->endOfClearBits(), top) << bitCount << " round " << round;
            for (std::uint32_t begin = 0; begin <= bitCount + 2; begin += 1 + begin / 9) {
                for (std::uint32_t end = 0; end <= bitCount + 40; end += 1 + end / 7) {
                    std::uint32_t expected = 0;
                    for (std::uint32_t i = begin; i < end && i < bitCount; ++i)
                        if (!model[i]) ++expected;
                    ASSERT_EQ(bits->countClear(begin, end), expected)
                        << bitCount << " round " << round << " [" << begin << ", " << end << ")";
                }
            }
        }
    }
}

TEST_F(ContainerTest, SparseSetMembership) {
    SparseSet set;
    set.init(16, pool);
    // Garbage in the arrays never makes a member.
    for (std::uint32_t i = 0; i < 16; ++i) {
        set.sparse[i] = 0;
        set.dense[i] = 3;
    }
    EXPECT_FALSE(set.contains(3));
    EXPECT_TRUE(set.insert(3));
    EXPECT_TRUE(set.insert(7));
    EXPECT_TRUE(set.insert(3));
    EXPECT_EQ(set.count, 2u);
    EXPECT_TRUE(set.insert(15));
    // Removing a member moves the last member into its place.
    set.remove(3);
    EXPECT_FALSE(set.contains(3));
    EXPECT_TRUE(set.contains(7));
    EXPECT_TRUE(set.contains(15));
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.dense[0], 15u);
    // Non-members and out-of-range indices change nothing.
    set.remove(4);
    set.remove(16);
    set.remove(0xffffffffu);
    EXPECT_EQ(set.count, 2u);
    EXPECT_FALSE(set.insert(16));
    EXPECT_FALSE(set.insert(0x80000000u));
    EXPECT_FALSE(set.contains(16));
    EXPECT_EQ(set.count, 2u);
    set.clear();
    EXPECT_FALSE(set.contains(7));
}

TEST_F(ContainerTest, SparseSetGrowsToItsLimitAndKeepsItsMembers) {
    SparseSet set;
    set.init(4, pool);
    EXPECT_TRUE(set.insertGrowing(2, 65536, pool));
    EXPECT_TRUE(set.insertGrowing(9, 65536, pool));  // doubles past 9
    EXPECT_GE(set.capacity, 10u);
    EXPECT_LT(set.capacity, 65536u);
    EXPECT_TRUE(set.insertGrowing(40000, 65536, pool));  // beyond half: the limit
    EXPECT_EQ(set.capacity, 65536u);
    EXPECT_TRUE(set.insertGrowing(65535, 65536, pool));
    EXPECT_FALSE(set.insertGrowing(65536, 65536, pool));
    EXPECT_EQ(set.capacity, 65536u);
    EXPECT_EQ(set.count, 4u);
    for (std::uint32_t member : {2u, 9u, 40000u, 65535u}) EXPECT_TRUE(set.contains(member));
    // Removal still works on the grown arrays.
    set.remove(2);
    EXPECT_FALSE(set.contains(2));
    EXPECT_TRUE(set.contains(9));
}

// ---------------------------------------------------------------------------
// Intrusive lists

struct CountedNode : ListNode {
    explicit CountedNode(int v, int* deaths) : value(v), deaths(deaths) {}
    ~CountedNode() override { ++*deaths; }
    int value;
    int* deaths;
};

std::vector<int> values(const IntrusiveList& list) {
    std::vector<int> out;
    for (ListNode* node = list.first(); node != list.end(); node = node->next)
        out.push_back(static_cast<CountedNode*>(node)->value);
    return out;
}

TEST_F(ContainerTest, IntrusiveListLinking) {
    int deaths = 0;
    IntrusiveList list;
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.head.prev, nullptr);
    EXPECT_EQ(list.tail.next, nullptr);
    auto* a = new (*pool) CountedNode(1, &deaths);
    auto* b = new (*pool) CountedNode(2, &deaths);
    auto* c = new (*pool) CountedNode(3, &deaths);
    auto* d = new (*pool) CountedNode(4, &deaths);
    list.pushBack(b);
    list.pushFront(a);
    list.pushBack(d);
    c->insertBefore(d);
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list.count(), 4u);
    // Unlinking keeps the node's own links.
    c->unlink();
    EXPECT_EQ(values(list), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(c->prev, b);
    EXPECT_EQ(c->next, d);
    c->insertAfter(a);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3, 2, 4}));
    b->unlinkAndDelete();
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(values(list), (std::vector<int>{1, 3, 4}));
    list.deleteAll();
    EXPECT_EQ(deaths, 4);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(list.count(), 0u);
}

TEST_F(ContainerTest, IntrusiveListResetLeavesNodesAlone) {
    int deaths = 0;
    IntrusiveList list;
    auto* a = new (*pool) CountedNode(1, &deaths);
    list.pushBack(a);
    list.reset();
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(a->prev, &list.head);
    EXPECT_EQ(deaths, 0);
    delete a;
    EXPECT_EQ(deaths, 1);
}

}  // namespace
