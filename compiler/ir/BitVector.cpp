// BitVector operations.
#include "compiler/ir/BitVector.h"

#include <bit>
#include <cstring>

#include "compiler/ir/CompileError.h"

namespace zel {

// Sizes, fills and scans bit sets whose words lie directly behind a small header. Creation, from
// the pool or in given memory, sets both counts before clearing, because clear() takes its length
// from the word count. Whole-word fills and copies may leave ones past the bit count, so the
// word-wise scans mask the last word and growing resets the bits it takes in.
BitVector* BitVector::create(std::uint32_t bits, MemoryPool* pool) {
    std::uint32_t wordCount = bits / 32 + (bits % 32 != 0);
    std::uint32_t bytes;
    if (__builtin_mul_overflow(wordCount, 4u, &bytes) ||
        __builtin_add_overflow(bytes, static_cast<std::uint32_t>(sizeof(BitVector)), &bytes))
        pool->owner()->abort(COMPILE_ERROR_OUT_OF_MEMORY, "bit vector size overflows");
    auto* vector = static_cast<BitVector*>(pool->allocObject(bytes));
    vector->wordCount = wordCount;
    vector->bitCount = bits;
    vector->clear();
    return vector;
}

BitVector* BitVector::initIn(void* memory, std::uint32_t bits) {
    auto* vector = static_cast<BitVector*>(memory);
    vector->wordCount = bits / 32 + (bits % 32 != 0);
    vector->bitCount = bits;
    vector->clear();
    return vector;
}

void BitVector::clear() { std::memset(words(), 0, wordCount * 4u); }

void BitVector::setAll() { std::memset(words(), 0xff, wordCount * 4u); }

// The bit count stays as it is, and words past the shorter vector keep their old content.
void BitVector::copyFrom(const BitVector& other) {
    std::uint32_t n = wordCount < other.wordCount ? wordCount : other.wordCount;
    std::memcpy(words(), other.words(), n * 4u);
}

void BitVector::unionWith(const BitVector& other) {
    std::uint32_t n = wordCount < other.wordCount ? wordCount : other.wordCount;
    std::uint32_t* mine = words();
    const std::uint32_t* theirs = other.words();
    for (std::uint32_t k = 0; k < n; ++k) mine[k] |= theirs[k];
}

std::int32_t BitVector::findClearRun(std::uint32_t n) const {
    if (n == 0 || n > bitCount) return n == 0 ? 0 : -1;
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < bitCount; ++i) {
        if (test(i)) {
            run = 0;
            continue;
        }
        // With n = 3 and bits 4 to 6 the first clear run, run reaches 3 at i = 6 and the result is
        // 6 + 1 - 3 = 4.
        if (++run == n) return static_cast<std::int32_t>(i + 1 - n);
    }
    return -1;
}

std::uint32_t BitVector::countClear(std::uint32_t begin, std::uint32_t end) const {
    if (end > bitCount) end = bitCount;
    if (end <= begin) return 0;
    const std::uint32_t* w = words();
    const std::uint32_t first = begin / 32;
    const std::uint32_t last = (end - 1) / 32;
    std::uint32_t count = 0;
    for (std::uint32_t k = first; k <= last; ++k) {
        std::uint32_t clear = ~w[k];
        // Bits of the word below begin or at or above end are not asked.
        if (k == first) clear &= ~0u << (begin % 32);
        // A multiple of 32 as end takes the last word in full; the mask would be 0 there and drop
        // it. For begin 30 and end 34, word 0 keeps bits 30 and 31, word 1 bits 0 and 1.
        if (k == last && end % 32 != 0) clear &= ~(~0u << (end % 32));
        count += static_cast<std::uint32_t>(std::popcount(clear));
    }
    return count;
}

std::uint32_t BitVector::endOfClearBits() const {
    const std::uint32_t* w = words();
    for (std::uint32_t k = (bitCount + 31) / 32; k > 0; --k) {
        std::uint32_t clear = ~w[k - 1];
        // Bits at or beyond the bit count read as clear only to test(): they
        // are not bits of the vector.
        if (k * 32 > bitCount) clear &= ~(~0u << (bitCount % 32));
        // With 40 bits and bit 37 the highest clear one, k is 2, bit 5 of the word has 26 zeros
        // above it, and 64 - 26 gives 38.
        if (clear != 0) return k * 32 - static_cast<std::uint32_t>(std::countl_zero(clear));
    }
    return 0;
}

std::int32_t BitVector::tryGrow(std::uint32_t n) {
    if (n > wordCount * 32u - bitCount) return 0;
    std::uint32_t old = bitCount;
    bitCount += n;
    // The count is raised first because reset() ignores bits at or past it. The new bits can hold
    // ones left by setAll().
    for (std::uint32_t i = old; i < bitCount; ++i) reset(i);
    return 1;
}

}  // namespace zel
