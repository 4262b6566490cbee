// BitVector operations.
#include "compiler/ir/BitVector.h"

#include <cstring>

#include "compiler/ir/CompileError.h"

namespace zel {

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
        if (++run == n) return static_cast<std::int32_t>(i + 1 - n);
    }
    return -1;
}

std::int32_t BitVector::tryGrow(std::uint32_t n) {
    if (n > wordCount * 32u - bitCount) return 0;
    std::uint32_t old = bitCount;
    bitCount += n;
    for (std::uint32_t i = old; i < bitCount; ++i) reset(i);
    return 1;
}

}  // namespace zel
