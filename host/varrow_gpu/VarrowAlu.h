// The Varrow ALU of the GPU stand-in: what each hardware vector and scalar
// opcode computes, by its hardware code.
//
// The stand-in is the check of the compiler, so its arithmetic is written
// here from the microcode format alone and shares no code with the
// compiler's evaluation rules: where a compiled program and its IR disagree,
// one of the two is wrong, and the end-to-end comparison sees it.
//
// Values are 32-bit words read as IEEE single-precision numbers; results
// are rounded to nearest in single precision unless a rule says "in double"
// (computed in double precision, then rounded once to single).
//
// Operands. A vector operation works on sources A, B and C (as many as its
// opcode has) component by component, or on whole sources (the dot
// products, MAX4v, CUBEv, DSTv, the pushes, kills and MOVAv). The scalar
// unit reads source C only: its first operand `a` is the component at C's
// w select, its second `b` the component at C's x select. Compares, kills
// and predicate sets of the scalar unit test one value, `a`, against 0.0
// (KILLONEs against 1.0); only ADDs, MULs, MAXs, MINs and SUBs use `b`. The
// register-and-constant forms 42-47 take the constant as `a` and the packed
// register's component as `b`.
//
// Results the format leaves open, as this ALU gives them:
// - NaN: any NaN result is a quiet NaN; its sign and payload are not part
//   of the result, and nothing may depend on them. (This ALU gives what the
//   host's IEEE single-precision operation gives: an operand NaN passes on
//   quieted, an invalid operation gives the host's default NaN.) Denormal
//   operands and results are kept (no flush to zero).
// - Multiplies: MULv, MULADDv's product, the dot products' products and
//   DSTv's product are zero-factor products, +0.0 when either factor is
//   +-0.0 (so 0 x inf and 0 x NaN are +0.0); MULs, MUL_PREVs and the
//   multiply constant forms are plain IEEE products.
// - MAX and MIN give `a` when a >= b (a <= b), else `b`: an unordered pair
//   (a NaN in either) gives `b`, max(+0, -0) = +0 and max(-0, +0) = -0
//   (the first operand), min alike.
// - SET*v compare A with B and SET*s compare `a` with 0.0, giving 1.0 or
//   +0.0; -0.0 equals +0.0; every compare with NaN is false except "not
//   equal", which is true.
// - CND*v: a NaN condition selects C.
// - EXP_IEEEs: 1.0 for +0.0, else 2^a in double (+inf, +0.0 at the ends).
// - LOG: 0.0 for 1.0; for a > 0 the single product of 1/ln 2 (in double,
//   rounded) and ln a (in double, rounded); log of +-0.0 is -inf, of a
//   negative number or -inf NaN, of +inf +inf.
// - RECIP: 1/a in single precision: 1/+0 = +inf, 1/-0 = -inf, 1/+-inf =
//   +-0. RECIPSQ: 1.0 for 1.0, 1/sqrt(a) in double for a > 0; 1/+-0 =
//   +-inf, negative numbers and -inf NaN. SQRT: sqrt(a) in double for
//   a >= 0, sqrt(-0) = -0, negative numbers NaN. The _CLAMP and _FF
//   variants compute exactly what the _IEEE ones compute (the compiler
//   folds all three alike, and nothing it emits relies on a clamp).
// - FRAC a - floor(a) in double (NaN for +-inf), FLOOR in double, TRUNC
//   toward zero with -0.25 giving -0.0.
// - SINs and COSs in double, with exact values at +-0, +-pi/2 and +-pi as
//   single-precision words (0x3FC90FDB, 0x40490FDB).
// - MOVAv / MOVAs load a0 with floor(a + 0.5), MOVA_FLOORs with floor(a),
//   clamped to [-256, 255] (NaN gives -256); they pass their operand on.
// - MAX4v: the MAX rule over x, y, z, w in that order. DSTv: (1.0,
//   A.y x B.y, A.z, B.w). CUBEv: see cubeFace in the source.
// - Kills: KILL*v kill when A op 0.0 holds in any component, KILL*s when
//   `a` op 0.0 (KILLONEs: a == 1.0); they write 1.0 when they kill, else
//   +0.0.
// - Predicate sets (the compiler's if and loop state): PRED_SET*s set the
//   predicate to (a op 0.0) and write +0.0 when it is set, 1.0 when not;
//   PRED_SET*_PUSHv: when A.x is 0.0 as PRED_SET*s of B.x, else clear it
//   and write A.x + 1.0; PRED_SET_INVs: a == 1.0 sets it and writes +0.0,
//   else clears it and writes 1.0 for a == 0.0 and a otherwise;
//   PRED_SET_POPs: a - 1.0 <= 0 sets it and writes +0.0, else clears it
//   and writes a - 1.0; PRED_SET_CLRs clears it and writes FLT_MAX;
//   PRED_SET_RESTOREs sets it to (a == 0.0) and writes a.
// - Previous-scalar forms: ADD_PREVs a + ps, MUL_PREVs a x ps, SUB_PREVs
//   a - ps; MUL_PREV2s gives -FLT_MAX when ps is -inf or NaN or b is not
//   above 0.0, else a x ps (the lighting expansion's rule).
//
// Requires: nothing but the C++ library. Changes: only its results.
#pragma once

#include <bit>
#include <cstdint>

namespace zel::gpu {

// Vector opcodes (ALU word 2 bits 24-28).
enum VectorAluOpcode : uint32_t {
    VOP_ADD = 0,
    VOP_MUL = 1,
    VOP_MAX = 2,
    VOP_MIN = 3,
    VOP_SETE = 4,
    VOP_SETGT = 5,
    VOP_SETGTE = 6,
    VOP_SETNE = 7,
    VOP_FRAC = 8,
    VOP_TRUNC = 9,
    VOP_FLOOR = 10,
    VOP_MULADD = 11,
    VOP_CNDE = 12,
    VOP_CNDGTE = 13,
    VOP_CNDGT = 14,
    VOP_DOT4 = 15,
    VOP_DOT3 = 16,
    VOP_DOT2ADD = 17,
    VOP_CUBE = 18,
    VOP_MAX4 = 19,
    VOP_PRED_SETE_PUSH = 20,
    VOP_PRED_SETNE_PUSH = 21,
    VOP_PRED_SETGT_PUSH = 22,
    VOP_PRED_SETGTE_PUSH = 23,
    VOP_KILLE = 24,
    VOP_KILLGT = 25,
    VOP_KILLGTE = 26,
    VOP_KILLNE = 27,
    VOP_DST = 28,
    VOP_MOVA = 29,
    VOP_COUNT = 30,
};

// Scalar opcodes (ALU word 0 bits 26-31).
enum ScalarAluOpcode : uint32_t {
    SOP_ADD = 0,
    SOP_ADD_PREV = 1,
    SOP_MUL = 2,
    SOP_MUL_PREV = 3,
    SOP_MUL_PREV2 = 4,
    SOP_MAX = 5,
    SOP_MIN = 6,
    SOP_SETE = 7,
    SOP_SETGT = 8,
    SOP_SETGTE = 9,
    SOP_SETNE = 10,
    SOP_FRAC = 11,
    SOP_TRUNC = 12,
    SOP_FLOOR = 13,
    SOP_EXP_IEEE = 14,
    SOP_LOG_IEEE = 15,
    SOP_LOG_CLAMP = 16,
    SOP_RECIP_IEEE = 17,
    SOP_RECIP_CLAMP = 18,
    SOP_RECIP_FF = 19,
    SOP_RECIPSQ_IEEE = 20,
    SOP_RECIPSQ_CLAMP = 21,
    SOP_RECIPSQ_FF = 22,
    SOP_MOVA = 23,
    SOP_MOVA_FLOOR = 24,
    SOP_SUB = 25,
    SOP_SUB_PREV = 26,
    SOP_PRED_SETE = 27,
    SOP_PRED_SETNE = 28,
    SOP_PRED_SETGT = 29,
    SOP_PRED_SETGTE = 30,
    SOP_PRED_SET_INV = 31,
    SOP_PRED_SET_POP = 32,
    SOP_PRED_SET_CLR = 33,
    SOP_PRED_SET_RESTORE = 34,
    SOP_KILLE = 35,
    SOP_KILLGT = 36,
    SOP_KILLGTE = 37,
    SOP_KILLNE = 38,
    SOP_KILLONE = 39,
    SOP_SQRT_IEEE = 40,
    SOP_INVALID_41 = 41,
    SOP_MUL_CONST_0 = 42,  // constant x register (even register)
    SOP_MUL_CONST_1 = 43,  // odd register
    SOP_ADD_CONST_0 = 44,  // constant + register
    SOP_ADD_CONST_1 = 45,
    SOP_SUB_CONST_0 = 46,  // constant - register
    SOP_SUB_CONST_1 = 47,
    SOP_SIN = 48,
    SOP_COS = 49,
    SOP_COUNT = 50,
};

// What an operation changes besides its result: the invocation's
// predicate, its address register a0 and its kill flag. The caller fills
// it with the current values; an operation that does not touch one leaves
// it.
struct AluEffects {
    bool predicate = false;
    int32_t a0 = 0;
    bool killed = false;
};

inline constexpr int32_t A0_MIN = -256;
inline constexpr int32_t A0_MAX = 255;

// True for the vector opcodes computed component by component
// (vectorComponent); the others take whole sources (vectorOperation).
constexpr bool isComponentVectorOpcode(uint32_t vop) { return vop <= VOP_CNDGT; }

// True for the scalar opcodes that change the predicate, a0 or the kill
// flag (the predicate sets, kills and MOVAs); the others only compute.
constexpr bool scalarOpcodeHasEffects(uint32_t sop) {
    return sop == SOP_MOVA || sop == SOP_MOVA_FLOOR || (sop >= SOP_PRED_SETE && sop <= SOP_KILLONE);
}

// Component i of a component-wise vector operation of A, B and C's
// component i.
uint32_t vectorComponent(uint32_t vop, uint32_t a, uint32_t b, uint32_t c);

// Four words, one per component, held in the host's vector registers where
// it has them.
using AluWord4 = uint32_t __attribute__((vector_size(16)));

// A vector operation without effects (every opcode but the pushes, kills
// and MOVAv) on the sources A, B and C in `src`, into `out`: all four
// components, each as vectorOperation gives it, except that the
// component-wise opcodes whose rule is a library call (FRAC, TRUNC, FLOOR)
// compute only the components in `mask` (bit i: component i) and leave the
// others of `out` as they are. The others compute every component four at
// a time, so a caller keeps the ones its write mask takes.
using VectorFunction = void (*)(uint32_t mask, const AluWord4 src[3], AluWord4& out);
// The function of an opcode without effects (null for any other), so that
// a caller running one instruction many times can choose it once.
VectorFunction vectorFunction(uint32_t vop);

// A vector operation on whole sources (any opcode below VOP_COUNT; the
// component-wise ones too). `out` receives all four components.
void vectorOperation(uint32_t vop, const uint32_t a[4], const uint32_t b[4], const uint32_t c[4],
                     uint32_t out[4], AluEffects& effects);

// A scalar operation of `a` (C at its w select, or a constant form's
// constant), `b` (C at its x select, or the packed register's component)
// and the previous scalar result `ps`. Opcode 41 gives NaN.
uint32_t scalarOperation(uint32_t sop, uint32_t a, uint32_t b, uint32_t ps, AluEffects& effects);

// A scalar operation without effects (every opcode but MOVA, the predicate
// sets and the kills), as scalarOperation computes it.
using ScalarFunction = uint32_t (*)(uint32_t a, uint32_t b, uint32_t ps);
// The function of an opcode without effects (null for any other), so that
// a caller running one instruction many times can choose it once.
ScalarFunction scalarFunction(uint32_t sop);

// Saturate of a clamp bit: [0, 1]; NaN gives +0.0, -0.0 stays -0.0.
// Inline: every clamped result passes through it.
inline uint32_t saturate(uint32_t word) {
    const float x = std::bit_cast<float>(word);
    if (x >= 0.0f) return x > 1.0f ? 0x3F800000u : word;  // -0.0 stays -0.0
    return 0x00000000u;                                   // negative or NaN
}

// The saturate of four components at once, each as saturate gives it.
inline AluWord4 saturateLanes(AluWord4 words) {
    using Float4 = float __attribute__((vector_size(16)));
    using Lanes4 = int32_t __attribute__((vector_size(16)));
    const Float4 x = std::bit_cast<Float4>(words);
    const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f}, one = {1.0f, 1.0f, 1.0f, 1.0f};
    const AluWord4 above = std::bit_cast<AluWord4>(Lanes4(x > one));
    const AluWord4 inside = std::bit_cast<AluWord4>(Lanes4(x >= zero));  // -0.0 stays -0.0
    return ((std::bit_cast<AluWord4>(one) & above) | (words & ~above)) & inside;
}

}  // namespace zel::gpu
