// HashSet, HashSetIterator and HashMap over PtrVector buckets.
#include "compiler/ir/HashSet.h"

#include "compiler/ir/CompileError.h"

namespace zel {

namespace {

// 1 doubled at least once, then while below the requested size. Stops at
// 2^31 buckets so the count can never wrap to 0.
std::uint32_t bucketCountFor(std::uint32_t requested) {
    // Starting at 2 and doubling keeps the count a power of two, which the `& (bucketCount - 1)`
    // masks depend on: a request of 0 or 1 gives 2, and 5 gives 8.
    std::uint32_t n = 2;
    while (n < requested && n < (1u << 31)) n *= 2;
    return n;
}

// An empty set or map (the two tables share their header's layout).
template <class Table>
void initTable(Table& table, MemoryPool* owner, HashEqualFn equality, HashFn hashFn,
               std::uint32_t requested) {
    table.bucketCount = bucketCountFor(requested);
    table.count = 0;
    // Insert and find test a slot for null before anything has written to it, so this array has to
    // arrive zero-filled.
    table.buckets = owner->allocArray<PtrVector*>(table.bucketCount);
    table.equal = equality;
    table.hash = hashFn;
    table.pool = owner;
}

// Doubles a table of PtrVector buckets; `hashOf` gives each slot's hash.
template <class HashOf>
void rehashBuckets(std::uint32_t& bucketCount, PtrVector**& buckets, MemoryPool* pool,
                   HashOf hashOf) {
    std::uint32_t c = bucketCount;
    // The count is a power of two, so the largest table that can still double has 2^30 buckets;
    // doubling 2^31 would wrap the 32-bit count to 0.
    if (c > (1u << 30))
        pool->owner()->abort(COMPILE_ERROR_OUT_OF_MEMORY, "hash table bucket count overflows");
    // The wider mask adds one hash bit, so an element of bucket i can only land in i or i + c.
    // With c = 2, bucket 1 splits by mask 3: hash 5 stays in bucket 1, hash 7 goes to bucket 3.
    std::uint32_t mask = 2 * c - 1;
    PtrVector** grown = pool->allocArray<PtrVector*>(2 * c);
    for (std::uint32_t i = 0; i < c; ++i) {
        PtrVector* old = buckets[i];
        if (!old) continue;
        PtrVector* low = PtrVector::create(pool);
        PtrVector* high = PtrVector::create(pool);
        grown[i] = low;
        grown[i + c] = high;
        for (std::uint32_t k = old->count; k-- > 0;) {
            void* element = old->data[k];
            (((hashOf(element) & mask) == i) ? low : high)->push(element);
        }
    }
    // Array and count change together, after the loop has read the old buckets; a mask from one
    // used with the other would look in the wrong slot.
    buckets = grown;
    bucketCount = 2 * c;
}

}  // namespace

void HashSet::init(MemoryPool* owner, HashEqualFn equality, HashFn hashFn,
                   std::uint32_t requested) {
    initTable(*this, owner, equality, hashFn, requested);
}

void HashSet::insert(void* element) {
    // The element itself goes to the hash callback here and in rehash, so it must hash the same as
    // any key meant to find it.
    std::uint32_t b = hash(element) & (bucketCount - 1);
    PtrVector*& bucket = buckets[b];
    if (!bucket) bucket = PtrVector::create(pool);
    *bucket->insertAt(0) = element;
    // The test looks at this one bucket, not the total: with 2 buckets, the third element in the
    // same bucket doubles the table.
    if (bucket->count > bucketCount) rehash();
    ++count;
}

void* HashSet::find(const void* key) const {
    const PtrVector* bucket = buckets[hash(key) & (bucketCount - 1)];
    if (!bucket) return nullptr;
    for (std::uint32_t k = 0; k < bucket->count; ++k)
        if (equal(bucket->data[k], key) == 0) return bucket->data[k];
    return nullptr;
}

void HashSet::remove(const void* key) {
    PtrVector* bucket = buckets[hash(key) & (bucketCount - 1)];
    if (!bucket) return;
    for (std::uint32_t k = 0; k < bucket->count; ++k) {
        if (equal(bucket->data[k], key) == 0) {
            bucket->removeAt(k);
            return;
        }
    }
}

void HashSet::destroy() {
    for (std::uint32_t i = 0; i < bucketCount; ++i)
        if (buckets[i]) buckets[i]->release(PtrVector::RELEASE_SELF);
    // The array goes last because the loop reads the vectors from it. The fields are not reset, so
    // the set needs init before further use.
    pool->freeLast(buckets);
}

void HashSet::rehash() {
    rehashBuckets(bucketCount, buckets, pool, [this](void* element) { return hash(element); });
}

void HashSetIterator::init(const HashSet* s) {
    set = s;
    bucket = -1;
    vector = nullptr;
    position = -1;
    current = nullptr;
    next();
}

// The position is fixed on entering a bucket. An insert into that bucket during the walk shifts
// its slots up and makes the walk skip an element, so the set must not grow while it is iterated.
void HashSetIterator::next() {
    if (position < 0) {
        for (;;) {
            ++bucket;
            if (static_cast<std::uint32_t>(bucket) >= set->bucketCount) {
                current = nullptr;
                vector = nullptr;
                return;
            }
            vector = set->buckets[bucket];
            // A vector can exist yet be empty, after remove or when a rehash sends all elements to
            // one half, so null is not the only case to pass over.
            if (vector && vector->count) break;
        }
        position = static_cast<std::int32_t>(vector->count) - 1;
    }
    current = vector->data[position];
    --position;
}

void HashMap::init(MemoryPool* owner, HashEqualFn equality, HashFn hashFn,
                   std::uint32_t requested) {
    initTable(*this, owner, equality, hashFn, requested);
}

void HashMap::insert(const void* key, void* value) {
    std::uint32_t b = hash(key) & (bucketCount - 1);
    PtrVector*& bucket = buckets[b];
    if (!bucket) bucket = PtrVector::create(pool);
    auto* entry = pool->newObject<HashMapEntry>(HashMapEntry{key, value});
    for (std::uint32_t k = 0; k < bucket->count; ++k) {
        auto* other = static_cast<HashMapEntry*>(bucket->data[k]);
        // Values are compared as pointers. An equal key with a different value is no duplicate and
        // gets a second entry.
        if (equal(other->key, key) == 0 && other->value == value) {
            MemoryPool::freeObject(entry);
            return;
        }
    }
    *bucket->insertAt(0) = entry;
    if (bucket->count > bucketCount) rehash();
    ++count;
}

void* HashMap::find(const void* key) const {
    const PtrVector* bucket = buckets[hash(key) & (bucketCount - 1)];
    if (!bucket) return nullptr;
    for (std::uint32_t k = 0; k < bucket->count; ++k) {
        auto* entry = static_cast<HashMapEntry*>(bucket->data[k]);
        if (equal(entry->key, key) == 0) return entry->value;
    }
    return nullptr;
}

void HashMap::clear() {
    for (std::uint32_t i = 0; i < bucketCount; ++i) {
        PtrVector* bucket = buckets[i];
        if (!bucket) continue;
        for (std::uint32_t k = bucket->count; k-- > 0;) MemoryPool::freeObject(bucket->data[k]);
        bucket->release(PtrVector::RELEASE_SELF);
        // The bucket array stays in use, so the slot must be null for the next insert to create a
        // new vector.
        buckets[i] = nullptr;
    }
}

void HashMap::rehash() {
    rehashBuckets(bucketCount, buckets, pool,
                  [this](void* element) { return hash(static_cast<HashMapEntry*>(element)->key); });
}

}  // namespace zel
