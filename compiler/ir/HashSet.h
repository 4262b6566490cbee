// HashSet and HashMap: chained hash tables whose buckets are PtrVectors.
//
// The caller supplies the hash (of a key) and the equality callback
// (element or entry key against a key; 0 means equal). A bucket is
// hash & (bucket count - 1); new elements go to the front of their bucket,
// and the table doubles when a bucket holds more elements than there are
// buckets. Equal elements may be inserted more than once into a set; find
// returns the most recent. Everything lives in the pool given to init.
#pragma once

#include <cstdint>

#include "compiler/ir/MemoryPool.h"
#include "compiler/ir/PtrVector.h"
#include "common/Abi.h"

namespace zel {

using HashEqualFn = std::int32_t (*)(const void* element, const void* key);
using HashFn = std::uint32_t (*)(const void* key);

struct HashSet {
    std::uint32_t bucketCount;  // power of two, at least 2
    std::uint32_t count;        // elements inserted (remove does not lower it)
    PtrVector** buckets;        // null for an empty bucket
    HashEqualFn equal;
    HashFn hash;
    MemoryPool* pool;

    // Bucket count: 1 doubled at least once, then while below the requested
    // size (at most 2^31 buckets; a table that large aborts out of memory).
    void init(MemoryPool* owner, HashEqualFn equality, HashFn hashFn, std::uint32_t requested);
    void insert(void* element);
    void* find(const void* key) const;
    // Removes the first equal element of the key's bucket.
    void remove(const void* key);
    // Offers every bucket vector and the bucket array back to the pool.
    void destroy();
    void rehash();
};
ZEL_LAYOUT_CHECK(sizeof(HashSet) == 24);

// Walks every element of a set, bucket by bucket, each bucket from its last
// slot to its first.
struct HashSetIterator {
    const HashSet* set;
    std::int32_t bucket;    // starts at -1
    PtrVector* vector;      // the current bucket
    std::int32_t position;  // counts down; -1 when the bucket is used up
    void* current;          // null at the end

    void init(const HashSet* s);
    void next();
};

struct HashMapEntry {
    const void* key;
    void* value;
};
ZEL_LAYOUT_CHECK(sizeof(HashMapEntry) == 8);

// The same table over {key, value} entries made as pool objects; the hash
// callback takes a key and the equality callback (entry key, key).
struct HashMap {
    std::uint32_t bucketCount;
    std::uint32_t count;
    PtrVector** buckets;
    HashEqualFn equal;
    HashFn hash;
    MemoryPool* pool;

    void init(MemoryPool* owner, HashEqualFn equality, HashFn hashFn, std::uint32_t requested);
    // Inserting a {key, value} pair already present leaves the map as it is.
    void insert(const void* key, void* value);
    // The value of the most recent entry with an equal key, or null.
    void* find(const void* key) const;
    // Offers every entry and bucket vector back to the pool and empties the
    // buckets; bucket count and entry count are kept.
    void clear();
    void rehash();
};
ZEL_LAYOUT_CHECK(sizeof(HashMap) == 24);

}  // namespace zel
