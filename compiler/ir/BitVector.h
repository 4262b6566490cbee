// BitVector: a fixed-size bit set made as one pool object: the pool word,
// the word count, the bit count, then the words.
#pragma once

#include <cstdint>

#include "compiler/ir/MemoryPool.h"

namespace zel {

struct BitVector {
    std::uint32_t wordCount;  // (bits + 31) / 32 words allocated
    std::uint32_t bitCount;

    // A cleared vector of n bits from the pool.
    static BitVector* create(std::uint32_t bits, MemoryPool* pool);
    // Bytes a vector of n bits occupies (header and words); with 32-bit
    // counts the sum cannot wrap.
    static constexpr std::uint32_t bytesFor(std::uint32_t bits) {
        return static_cast<std::uint32_t>(sizeof(BitVector)) + (bits / 32 + (bits % 32 != 0)) * 4u;
    }
    // A cleared vector of n bits built in `memory` (at least bytesFor(n)
    // bytes), for owners that allocate through other means than a pool
    // object (the IR's context).
    static BitVector* initIn(void* memory, std::uint32_t bits);

    std::uint32_t* words() { return reinterpret_cast<std::uint32_t*>(this + 1); }
    const std::uint32_t* words() const { return reinterpret_cast<const std::uint32_t*>(this + 1); }

    // Bits at or beyond the bit count read as clear and are never changed.
    bool test(std::uint32_t i) const {
        return i < bitCount && ((words()[i / 32] >> (i % 32)) & 1u);
    }
    void set(std::uint32_t i) {
        if (i < bitCount) words()[i / 32] |= 1u << (i % 32);
    }
    void reset(std::uint32_t i) {
        if (i < bitCount) words()[i / 32] &= ~(1u << (i % 32));
    }
    void clear();
    // Every word all ones.
    void setAll();
    // Copies / ORs in the other's words over the shorter of the two word counts.
    void copyFrom(const BitVector& other);
    void unionWith(const BitVector& other);
    // Lowest i with bits i .. i + n - 1 all clear and below the bit count;
    // -1 when none.
    std::int32_t findClearRun(std::uint32_t n) const;
    // Clear bits i with begin <= i < end and i below the bit count (none
    // when end <= begin); a word at a time.
    std::uint32_t countClear(std::uint32_t begin, std::uint32_t end) const;
    // One past the highest clear bit below the bit count, 0 when every bit
    // is set; a word at a time from the top.
    std::uint32_t endOfClearBits() const;
    // Raises the bit count by n (new bits cleared) when it still fits the
    // allocated words: 1; else 0 and nothing changes.
    std::int32_t tryGrow(std::uint32_t n);
};
static_assert(sizeof(BitVector) == 8);

}  // namespace zel
