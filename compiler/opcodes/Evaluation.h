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

// The value the hardware computes for component a where the opcode's
// evaluation rule gives none (a reciprocal of +0.0, a logarithm or a square
// root of a negative number): the plain single-precision operation for the
// logarithms, reciprocals, reciprocal square roots and the square root, a
// quiet NaN for any other opcode. Constant folding never uses it (it keeps
// such instructions); the interpreters that model the hardware do.
uint32_t unfoldedComponent(uint32_t opcodeId, uint32_t a);

}  // namespace zel
