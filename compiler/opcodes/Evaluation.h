// Constant evaluation helpers shared beyond the evaluation hooks.
//
// The per-opcode evaluation itself is reached through the descriptor
// (evaluateComponent, evaluateDotProduct, compareResult in
// OpcodeDescriptor.h); this header only names the arithmetic that other
// code must reproduce exactly.
#pragma once

#include <cstdint>

namespace zel {

// The zero-factor product of the multiplies: +0.0 when x or y equals 0.0
// (either sign, compared in double), otherwise x * y in single precision.
// So 0 * infinity and 0 * NaN give +0.0.
float multiplyZeroFactor(float x, float y);

// Truncation toward zero of a float word as the truncate opcode computes
// it: f = floor(a) in double rounded to single; when f is below 0, ceil(a)
// in double rounded to single, else f (-0.25 gives -0.0).
uint32_t truncateTowardZero(uint32_t word);

}  // namespace zel
