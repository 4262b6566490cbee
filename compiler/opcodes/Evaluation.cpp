// Per-opcode constant evaluation: one result component from one component
// of each source, and the dot products. Compares write their truth value in
// the opcode's encoding (compareResult).
//
// Every evaluation reads its operands as 32-bit words (the record holds
// {unused, source 1, source 2, source 3} after swizzle and modifiers) and
// writes one word, or leaves the caller's unknown marker when the opcode
// produces no value for the input. Results are bit-exact: the basic float
// operations are done in single precision rounded to nearest; floor,
// fraction, truncation, exponent, logarithm, square root, reciprocal square
// root, sine and cosine are done in double and rounded once to single.
// Integer operations wrap modulo 2^32 (done on unsigned words), shift counts
// of 32 and more have the results the opcodes define, and conversions
// clamp out-of-range and NaN inputs before converting, so no input reaches
// undefined behaviour. NaNs that invalid operations produce are whatever the
// host's arithmetic produces; none is constructed here.
//
// Requires: nothing but the descriptor and, for sine and cosine, the
// target's argument transform. Changes: only the result word.
#include <cmath>
#include <cstdint>
#include <limits>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/HookInstall.h"

namespace zel {

namespace {

// pi and pi / 2 rounded to single precision: sine and cosine answer these
// exactly instead of the tiny non-zero values the double routines give.
constexpr uint32_t WORD_PI = 0x40490FDBu;
constexpr uint32_t WORD_HALF_PI = 0x3FC90FDBu;
constexpr float TWO_POW_31 = 2147483648.0f;
constexpr float TWO_POW_32 = 4294967296.0f;

// A double-precision result rounded once to single precision.
uint32_t roundedWord(double value) { return wordOfFloat(static_cast<float>(value)); }
double widened(uint32_t word) { return static_cast<double>(floatOfWord(word)); }

// The word read as a two's-complement value.
int32_t asSigned(uint32_t word) { return static_cast<int32_t>(word); }

// Float to signed integer, truncating toward zero: NaN gives 0; values at
// or beyond +-2^31 (the infinities included) clamp to the ends of the range.
uint32_t floatToSignedTruncated(uint32_t word) {
    if (isNaNWord(word)) return 0;
    const float a = floatOfWord(word);
    if (a >= TWO_POW_31) return 0x7FFFFFFFu;
    if (a <= -TWO_POW_31) return 0x80000000u;
    return static_cast<uint32_t>(static_cast<int32_t>(a));
}

// NaN and clamps of the rounding conversions: a NaN gives the end of the
// range its sign points to. False when the value is in range.
bool clampedSignedConversion(uint32_t word, uint32_t* result) {
    if (isNaNWord(word)) {
        *result = (word & SIGN_BIT) != 0 ? 0x80000000u : 0x7FFFFFFFu;
        return true;
    }
    const float a = floatOfWord(word);
    if (a >= TWO_POW_31) {
        *result = 0x7FFFFFFFu;
        return true;
    }
    if (a <= -TWO_POW_31) {
        *result = 0x80000000u;
        return true;
    }
    return false;
}

// Float to signed integer rounding half up: floor(a + 0.5), the sum in
// single precision. For |a| < 2^31 the sum stays inside the range (at that
// size the float's step is 128, so adding 0.5 rounds back to a), and r - 1
// is only taken for a non-integer t, which is far from the range's end.
uint32_t floatToSignedRounded(uint32_t word) {
    uint32_t clamped;
    if (clampedSignedConversion(word, &clamped)) return clamped;
    const float t = floatOfWord(word) + 0.5f;
    const int32_t r = static_cast<int32_t>(t);
    const bool adjust = t < 0.0f && static_cast<float>(r) != t;
    return static_cast<uint32_t>(adjust ? r - 1 : r);
}

// Float to signed integer, floor.
uint32_t floatToSignedFloor(uint32_t word) {
    uint32_t clamped;
    if (clampedSignedConversion(word, &clamped)) return clamped;
    const float a = floatOfWord(word);
    const int32_t r = static_cast<int32_t>(a);
    const bool adjust = a < 0.0f && static_cast<float>(r) != a;
    return static_cast<uint32_t>(adjust ? r - 1 : r);
}

// Float to unsigned integer: the sign bit set (negative values, -0.0, minus
// infinity) and NaN give 0; 2^32 and beyond give all ones.
uint32_t floatToUnsigned(uint32_t word) {
    if ((word & SIGN_BIT) != 0 || isNaNWord(word)) return 0;
    const float a = floatOfWord(word);
    if (a >= TWO_POW_32) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(a);
}

// log2 as k * ln(a): ln in double rounded to single, k = 1 / ln 2 in double
// rounded to single, the product in single precision. No value for words
// that are 0 or negative as signed integers.
bool logarithm(uint32_t word, uint32_t* result) {
    if (floatOfWord(word) == 1.0f) {
        *result = FLOAT_ZERO;
        return true;
    }
    if (asSigned(word) <= 0) return false;
    if (isNaNWord(word)) word ^= SIGN_BIT;
    const float lnA = static_cast<float>(std::log(widened(word)));
    const float k = static_cast<float>(1.0 / std::log(2.0));
    *result = wordOfFloat(k * lnA);
    return true;
}

uint32_t sine(uint32_t x) {
    const uint32_t magnitude = x & ~SIGN_BIT;
    if (magnitude == 0) return x;
    if (magnitude == WORD_PI) return FLOAT_ZERO;
    if (magnitude == WORD_HALF_PI) return floatOfWord(x) > 0.0f ? FLOAT_ONE : FLOAT_MINUS_ONE;
    return roundedWord(std::sin(widened(x)));
}

uint32_t cosine(uint32_t x) {
    const uint32_t magnitude = x & ~SIGN_BIT;
    if (magnitude == 0) return FLOAT_ONE;
    if (magnitude == WORD_PI) return FLOAT_MINUS_ONE;
    if (magnitude == WORD_HALF_PI) return FLOAT_ZERO;
    return roundedWord(std::cos(widened(x)));
}

uint32_t trigonometricArgument(uint32_t word, const IrContext& ctx) {
    return ctx.target != nullptr ? ctx.target->mapTrigonometricArgument(word) : word;
}

uint32_t truthWord(bool truth) { return truth ? FLOAT_ONE : FLOAT_ZERO; }

// The float evaluations; false (result untouched) where the opcode gives
// no value for the input.
bool evaluateFloatComponent(const OpcodeDescriptor& d, uint32_t* result, const uint32_t* record,
                            IrContext& ctx) {
    const uint32_t a = record[1];
    const float fa = floatOfWord(a);
    switch (d.opcodeId) {
        case OP_ADD_V:
        case OP_ADD_S: *result = wordOfFloat(fa + floatOfWord(record[2])); return true;
        case OP_MUL_V:
            *result = wordOfFloat(multiplyZeroFactor(fa, floatOfWord(record[2])));
            return true;
        case OP_MUL_S:
        case OP_MUL_NZ: *result = wordOfFloat(fa * floatOfWord(record[2])); return true;
        case OP_MULADD_V: {
            const float product = multiplyZeroFactor(fa, floatOfWord(record[2]));
            *result = wordOfFloat(product + floatOfWord(record[3]));
            return true;
        }
        case OP_FLOOR_V: *result = roundedWord(std::floor(widened(a))); return true;
        case OP_FRAC_V: {
            const double x = widened(a);
            *result = roundedWord(x - std::floor(x));
            return true;
        }
        // Maximum and minimum answer b unless the compare holds, so a NaN
        // in either operand gives b.
        case OP_MAX_V: *result = fa >= floatOfWord(record[2]) ? a : record[2]; return true;
        case OP_MIN_V: *result = fa <= floatOfWord(record[2]) ? a : record[2]; return true;
        case OP_TRUNC_V: *result = truncateTowardZero(a); return true;
        case OP_CNDE_V: *result = widened(a) == 0.0 ? record[2] : record[3]; return true;
        case OP_CNDGTE_V: *result = fa >= 0.0f ? record[2] : record[3]; return true;
        case OP_CNDGT_V: *result = widened(a) > 0.0 ? record[2] : record[3]; return true;
        case OP_SETE_V: compareResult(d, result, fa == floatOfWord(record[2])); return true;
        case OP_SETGT_V: *result = truthWord(fa > floatOfWord(record[2])); return true;
        case OP_SETGTE_V: *result = truthWord(fa >= floatOfWord(record[2])); return true;
        case OP_SETNE_V: *result = truthWord(fa != floatOfWord(record[2])); return true;
        case OP_MOV: *result = a; return true;
        case OP_EXP_IEEE_S:
            *result = a == FLOAT_ZERO ? FLOAT_ONE : roundedWord(std::pow(2.0, widened(a)));
            return true;
        case OP_LOG_CLAMP_S:
        case OP_LOG_IEEE_S: return logarithm(a, result);
        case OP_RECIP_CLAMP_S:
        case OP_RECIP_FF_S:
        case OP_RECIP_IEEE_S:
            if (a == FLOAT_ZERO) return false;
            *result = wordOfFloat(1.0f / fa);
            return true;
        case OP_RECIPSQ_CLAMP_S:
        case OP_RECIPSQ_FF_S:
        case OP_RECIPSQ_IEEE_S:
            if (fa == 1.0f) {
                *result = FLOAT_ONE;
                return true;
            }
            if (!(fa > 0.0f)) return false;
            *result = roundedWord(1.0 / std::sqrt(widened(a)));
            return true;
        case OP_SQRT_IEEE:
            if (fa == 1.0f || a == FLOAT_ZERO) {
                *result = a;
                return true;
            }
            if (asSigned(a) < 0) return false;
            *result = roundedWord(std::sqrt(widened(a)));
            return true;
        case OP_SIN_S: *result = sine(trigonometricArgument(a, ctx)); return true;
        case OP_COS_S: *result = cosine(trigonometricArgument(a, ctx)); return true;
        case OP_F2I: *result = floatToSignedTruncated(a); return true;
        case OP_F2I_RND: *result = floatToSignedRounded(a); return true;
        case OP_F2I_FLR: *result = floatToSignedFloor(a); return true;
        case OP_F2U: *result = floatToUnsigned(a); return true;
        case OP_I2F: *result = wordOfFloat(static_cast<float>(asSigned(a))); return true;
        case OP_U2F: *result = wordOfFloat(static_cast<float>(a)); return true;
        default: return false;  // installed only for the ids above
    }
}

// Arithmetic shift right; counts of 32 and more copy the sign bit
// everywhere.
uint32_t shiftRightArithmetic(uint32_t a, uint32_t n) {
    if (n >= 32) return (a & SIGN_BIT) != 0 ? 0xFFFFFFFFu : 0;
    return static_cast<uint32_t>(asSigned(a) >> n);
}

// The integer evaluations; n is the low eight bits of b. Sums, differences
// and products wrap (unsigned words). An unsigned division or remainder by
// zero gives no value: the unknown marker stays, so a later pass keeps the
// instruction (and with it what the hardware computes) instead of folding
// a made-up constant.
bool evaluateIntegerComponent(const OpcodeDescriptor& d, uint32_t* result, const uint32_t* record,
                              IrContext&) {
    const uint32_t a = record[1];
    if (d.opcodeId == OP_NOT) {  // the one single-source integer operation
        *result = ~a;
        return true;
    }
    const uint32_t b = record[2];
    const uint32_t n = b & 0xFFu;
    switch (d.opcodeId) {
        case OP_IADD: *result = a + b; return true;
        case OP_ISUB: *result = a - b; return true;
        case OP_IMUL:
        case OP_IMUL_B: *result = a * b; return true;
        case OP_251: {
            const int64_t product = int64_t{asSigned(a)} * int64_t{asSigned(b)};
            *result = static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32);
            return true;
        }
        case OP_253:
            *result = static_cast<uint32_t>((uint64_t{a} * uint64_t{b}) >> 32);
            return true;
        case OP_IMAD: *result = a * b + record[3]; return true;
        case OP_AND: *result = a & b; return true;
        case OP_OR: *result = a | b; return true;
        case OP_XOR: *result = a ^ b; return true;
        case OP_200: *result = asSigned(a) >= asSigned(b) ? a : b; return true;
        case OP_201: *result = asSigned(a) <= asSigned(b) ? a : b; return true;
        case OP_202: *result = a >= b ? a : b; return true;
        case OP_203: *result = a <= b ? a : b; return true;
        case OP_ASHR: *result = shiftRightArithmetic(a, n); return true;
        case OP_LSHR:
        case OP_LSHR_B: *result = n >= 32 ? 0 : a >> n; return true;
        case OP_SHL: *result = n >= 32 ? 0 : a << n; return true;
        case OP_UDIV:
        case OP_UDIV3:
            if (b == 0) return false;
            *result = a / b;
            return true;
        case OP_UMOD:
        case OP_UMOD3:
            if (b == 0) return false;
            *result = a % b;
            return true;
        case OP_256: *result = a == 0 ? b : record[3]; return true;
        case OP_257: *result = asSigned(a) > 0 ? b : record[3]; return true;
        case OP_258: *result = asSigned(a) >= 0 ? b : record[3]; return true;
        case OP_SETE_S:
        case OP_ISETE:
        case OP_205: compareResult(d, result, a == b); return true;
        case OP_SETGT_S:
        case OP_ISETGT:
        case OP_206:
        case OP_208: compareResult(d, result, asSigned(a) > asSigned(b)); return true;
        case OP_SETGTE_S:
        case OP_ISETGTE:
        case OP_207:
        case OP_209: compareResult(d, result, asSigned(a) >= asSigned(b)); return true;
        case OP_SETNE_S:
        case OP_ISETNE:
        case OP_210: compareResult(d, result, a != b); return true;
        default: return false;  // installed only for the ids above
    }
}

// `start` plus term(top), term(top - 1), ..., term(0), each sum rounded to
// single precision in that order.
template <class Term>
float sumDownFrom(float start, int top, Term term) {
    float sum = start;
    for (int c = top; c >= 0; --c) sum = sum + term(c);
    return sum;
}

// The dot products: products and sums in single precision, added in
// exactly this order; z is component 2.
void evaluateDotProductHook(const OpcodeDescriptor& d, uint32_t* result, const uint32_t* s1,
                            const uint32_t* s2, const uint32_t* s3, IrContext&) {
    auto zeroFactor = [s1, s2](int c) {
        return multiplyZeroFactor(floatOfWord(s1[c]), floatOfWord(s2[c]));
    };
    auto product = [s1, s2](int c) { return floatOfWord(s1[c]) * floatOfWord(s2[c]); };
    switch (d.opcodeId) {
        case OP_DOT3_V: *result = wordOfFloat(sumDownFrom(zeroFactor(2), 1, zeroFactor)); return;
        case OP_DOT4_V: *result = wordOfFloat(sumDownFrom(zeroFactor(3), 2, zeroFactor)); return;
        case OP_DOT2ADD_V:
            *result = wordOfFloat(sumDownFrom(floatOfWord(s3[2]), 1, zeroFactor));
            return;
        case OP_240: *result = wordOfFloat(sumDownFrom(product(3), 2, product)); return;
        case OP_261: {
            const float yx = product(1) + product(0);
            *result = wordOfFloat(yx + floatOfWord(s3[2]));
            return;
        }
        default: return;  // installed only for the ids above
    }
}

constexpr uint32_t FLOAT_EVALUATIONS[] = {
    OP_ADD_V,        OP_ADD_S,           OP_MUL_V,         OP_MUL_S,
    OP_MUL_NZ,       OP_MULADD_V,        OP_FLOOR_V,       OP_FRAC_V,
    OP_MAX_V,        OP_MIN_V,           OP_TRUNC_V,       OP_CNDE_V,
    OP_CNDGTE_V,     OP_CNDGT_V,         OP_SETE_V,        OP_SETGT_V,
    OP_SETGTE_V,     OP_SETNE_V,         OP_MOV,           OP_EXP_IEEE_S,
    OP_LOG_CLAMP_S,  OP_LOG_IEEE_S,      OP_RECIP_CLAMP_S, OP_RECIP_FF_S,
    OP_RECIP_IEEE_S, OP_RECIPSQ_CLAMP_S, OP_RECIPSQ_FF_S,  OP_RECIPSQ_IEEE_S,
    OP_SQRT_IEEE,    OP_SIN_S,           OP_COS_S,         OP_F2I,
    OP_F2I_RND,      OP_F2I_FLR,         OP_F2U,           OP_I2F,
    OP_U2F,
};

constexpr uint32_t INTEGER_EVALUATIONS[] = {
    OP_IADD,    OP_ISUB,   OP_IMUL,   OP_IMUL_B,  OP_251,      OP_253,     OP_IMAD,  OP_AND,
    OP_OR,      OP_XOR,    OP_NOT,    OP_200,     OP_201,      OP_202,     OP_203,   OP_ASHR,
    OP_LSHR,    OP_LSHR_B, OP_SHL,    OP_UDIV,    OP_UDIV3,    OP_UMOD,    OP_UMOD3, OP_256,
    OP_257,     OP_258,    OP_SETE_S, OP_SETGT_S, OP_SETGTE_S, OP_SETNE_S, OP_ISETE, OP_ISETGT,
    OP_ISETGTE, OP_ISETNE, OP_205,    OP_206,     OP_207,      OP_208,     OP_209,   OP_210,
};

constexpr uint32_t DOT_PRODUCTS[] = {OP_DOT3_V, OP_DOT4_V, OP_DOT2ADD_V, OP_240, OP_261};

static_assert(sizeof(FLOAT_EVALUATIONS) / sizeof(uint32_t) +
                      sizeof(INTEGER_EVALUATIONS) / sizeof(uint32_t) ==
                  77,
              "every opcode that overrides evaluateComponent has an evaluation");

}  // namespace

float multiplyZeroFactor(float x, float y) {
    if (static_cast<double>(x) == 0.0 || static_cast<double>(y) == 0.0) return 0.0f;
    return x * y;
}

uint32_t truncateTowardZero(uint32_t word) {
    const double a = widened(word);
    const float f = static_cast<float>(std::floor(a));
    if (static_cast<double>(f) < 0.0) return roundedWord(std::ceil(a));
    return wordOfFloat(f);
}

uint32_t unfoldedComponent(uint32_t opcodeId, uint32_t a) {
    const float x = floatOfWord(a);
    switch (opcodeId) {
        case OP_LOG_CLAMP_S:
        case OP_LOG_IEEE_S: return wordOfFloat(std::log2(x));
        case OP_RECIP_CLAMP_S:
        case OP_RECIP_FF_S:
        case OP_RECIP_IEEE_S: return wordOfFloat(1.0f / x);
        case OP_RECIPSQ_CLAMP_S:
        case OP_RECIPSQ_FF_S:
        case OP_RECIPSQ_IEEE_S: return wordOfFloat(1.0f / std::sqrt(x));
        case OP_SQRT_IEEE: return wordOfFloat(std::sqrt(x));
        default: return wordOfFloat(std::numeric_limits<float>::quiet_NaN());
    }
}

void installEvaluationHooks(OpcodeHooks* slots) {
    for (uint32_t id : FLOAT_EVALUATIONS) slots[id].evaluateComponent = evaluateFloatComponent;
    for (uint32_t id : INTEGER_EVALUATIONS) slots[id].evaluateComponent = evaluateIntegerComponent;
    for (uint32_t id : DOT_PRODUCTS) slots[id].evaluateDotProduct = evaluateDotProductHook;
}

}  // namespace zel
