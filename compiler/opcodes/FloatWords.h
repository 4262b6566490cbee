// Float words: the bit patterns of the single-precision values the opcode
// rules read from literals and write back, and the tests on them.
//
// The rules work on 32-bit words as the literal declarations hold them;
// these helpers name the few values they compare against and read a word
// as a float (and back) without changing its bits. Internal to the opcode
// rules.
#pragma once

#include <bit>
#include <cstdint>

namespace zel {

inline constexpr uint32_t SIGN_BIT = 0x80000000u;
inline constexpr uint32_t FLOAT_ZERO = 0x00000000u;  // +0.0
inline constexpr uint32_t FLOAT_QUARTER = 0x3E800000u;
inline constexpr uint32_t FLOAT_HALF = 0x3F000000u;
inline constexpr uint32_t FLOAT_ONE = 0x3F800000u;
inline constexpr uint32_t FLOAT_MINUS_ONE = 0xBF800000u;
inline constexpr uint32_t FLOAT_TWO = 0x40000000u;

inline float floatOfWord(uint32_t word) { return std::bit_cast<float>(word); }
inline uint32_t wordOfFloat(float value) { return std::bit_cast<uint32_t>(value); }

// A NaN pattern: all exponent bits set and a non-zero fraction.
constexpr bool isNaNWord(uint32_t word) {
    return (word & 0x7F800000u) == 0x7F800000u && (word & 0x007FFFFFu) != 0;
}
// +0.0 or -0.0.
constexpr bool isZeroWord(uint32_t word) { return (word & ~SIGN_BIT) == 0; }

}  // namespace zel
