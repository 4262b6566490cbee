// The Varrow ALU of the GPU stand-in: the vector and scalar operations by
// hardware code (see VarrowAlu.h for the results chosen where the format
// leaves them open).
#include "host/varrow_gpu/VarrowAlu.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace zel::gpu {

namespace {

constexpr uint32_t PLUS_ZERO = 0x00000000u;
constexpr uint32_t ONE = 0x3F800000u;
constexpr uint32_t SIGN = 0x80000000u;
// pi/2 and pi rounded to single precision, without their sign.
constexpr uint32_t HALF_PI_MAGNITUDE = 0x3FC90FDBu;
constexpr uint32_t PI_MAGNITUDE = 0x40490FDBu;

inline float f(uint32_t w) { return std::bit_cast<float>(w); }
inline uint32_t w(float v) { return std::bit_cast<uint32_t>(v); }
// A double result rounded once to single precision.
inline uint32_t rounded(double v) { return w(static_cast<float>(v)); }
inline uint32_t truth(bool holds) { return holds ? ONE : PLUS_ZERO; }

// +0.0 when either factor is +-0.0, else the single product.
inline float zeroFactorProduct(float x, float y) {
    if (x == 0.0f || y == 0.0f) return 0.0f;
    return x * y;
}

inline uint32_t maxOf(uint32_t a, uint32_t b) { return f(a) >= f(b) ? a : b; }
inline uint32_t minOf(uint32_t a, uint32_t b) { return f(a) <= f(b) ? a : b; }

uint32_t floorOf(uint32_t a) { return rounded(std::floor(static_cast<double>(f(a)))); }

uint32_t fractionOf(uint32_t a) {
    const double x = static_cast<double>(f(a));
    return rounded(x - std::floor(x));
}

// Toward zero: floor for positive values, ceiling for negative ones, so a
// negative value above -1.0 gives -0.0.
uint32_t truncated(uint32_t a) {
    const double x = static_cast<double>(f(a));
    return rounded(x < 0.0 ? std::ceil(x) : std::floor(x));
}

uint32_t exponential(uint32_t a) {
    if (a == PLUS_ZERO) return ONE;
    return rounded(std::pow(2.0, static_cast<double>(f(a))));
}

uint32_t logarithm(uint32_t a) {
    const float x = f(a);
    if (x == 1.0f) return PLUS_ZERO;
    if (x > 0.0f) {
        // (1/ln 2) and ln a each rounded to single, then their single
        // product; +inf gives +inf.
        const float k = static_cast<float>(1.0 / std::log(2.0));
        const float ln = static_cast<float>(std::log(static_cast<double>(x)));
        return w(k * ln);
    }
    // +-0 gives -inf; negative numbers, -inf and NaN a NaN.
    return w(std::log2(x));
}

uint32_t reciprocal(uint32_t a) { return w(1.0f / f(a)); }

uint32_t reciprocalSquareRoot(uint32_t a) {
    const float x = f(a);
    if (x == 1.0f) return ONE;
    if (x > 0.0f) return rounded(1.0 / std::sqrt(static_cast<double>(x)));
    // +-0 gives +-inf; negative numbers, -inf and NaN a NaN.
    return w(1.0f / std::sqrt(x));
}

uint32_t squareRoot(uint32_t a) {
    const float x = f(a);
    if (x > 0.0f) return rounded(std::sqrt(static_cast<double>(x)));
    return w(std::sqrt(x));  // -0 stays -0; negative numbers and NaN a NaN
}

uint32_t sine(uint32_t a) {
    const float x = f(a);
    if (x == 0.0f) return a;
    const uint32_t magnitude = a & ~SIGN;
    if (magnitude == PI_MAGNITUDE) return PLUS_ZERO;
    if (magnitude == HALF_PI_MAGNITUDE) return x > 0.0f ? ONE : w(-1.0f);
    return rounded(std::sin(static_cast<double>(x)));
}

uint32_t cosine(uint32_t a) {
    const float x = f(a);
    if (x == 0.0f) return ONE;
    const uint32_t magnitude = a & ~SIGN;
    if (magnitude == PI_MAGNITUDE) return w(-1.0f);
    if (magnitude == HALF_PI_MAGNITUDE) return PLUS_ZERO;
    return rounded(std::cos(static_cast<double>(x)));
}

// a0 from a value: rounded half up (or floored), clamped to the range of
// the constant file's relative index; NaN gives the low end.
int32_t addressOf(uint32_t a, bool floorIt) {
    const double x = static_cast<double>(f(a));
    const double v = floorIt ? std::floor(x) : std::floor(x + 0.5);
    if (!(v >= A0_MIN)) return A0_MIN;
    if (v > A0_MAX) return A0_MAX;
    return static_cast<int32_t>(v);
}

// The compare of a predicate set, kill or push against 0.0 (or 1.0).
enum class Test : uint8_t { EQUAL, NOT_EQUAL, GREATER, GREATER_EQUAL };
inline bool holds(Test t, float x) {
    switch (t) {
        case Test::EQUAL: return x == 0.0f;
        case Test::NOT_EQUAL: return x != 0.0f;
        case Test::GREATER: return x > 0.0f;
        case Test::GREATER_EQUAL: return x >= 0.0f;
    }
    return false;
}

// CUBEv of A = coord.zzxy and B = coord.yxzz (the cube-coordinate
// expansion's operands): the face of the major axis, its two face
// coordinates and twice the major axis. x is A.z, y is A.w and z is A.x.
// The major axis is the largest magnitude, z before y before x on ties (a
// NaN component never wins); faces 0-5 are +x, -x, +y, -y, +z, -z, with
// the face coordinates (sc, tc) of each face: +x (-z, -y), -x (z, -y),
// +y (x, z), -y (x, -z), +z (x, -y), -z (-x, -y). The result is
// (tc, sc, 2 ma, face).
void cubeFace(const uint32_t a[4], uint32_t out[4]) {
    const float x = f(a[2]), y = f(a[3]), z = f(a[0]);
    const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    float ma, sc, tc, face;
    if (az >= ax && az >= ay) {
        ma = z;
        face = z < 0.0f ? 5.0f : 4.0f;
        sc = z < 0.0f ? -x : x;
        tc = -y;
    } else if (ay >= ax) {
        ma = y;
        face = y < 0.0f ? 3.0f : 2.0f;
        sc = x;
        tc = y < 0.0f ? -z : z;
    } else {
        ma = x;
        face = x < 0.0f ? 1.0f : 0.0f;
        sc = x < 0.0f ? z : -z;
        tc = -y;
    }
    out[0] = w(tc);
    out[1] = w(sc);
    out[2] = w(2.0f * ma);
    out[3] = w(face);
}

}  // namespace

namespace {

// Component i of a component-wise vector operation; inlined with a constant
// opcode into each of the masked forms below, so their switch folds away.
[[gnu::always_inline]] inline uint32_t componentOf(uint32_t vop, uint32_t a, uint32_t b,
                                                   uint32_t c) {
    switch (vop) {
        case VOP_ADD: return w(f(a) + f(b));
        case VOP_MUL: return w(zeroFactorProduct(f(a), f(b)));
        case VOP_MAX: return maxOf(a, b);
        case VOP_MIN: return minOf(a, b);
        case VOP_SETE: return truth(f(a) == f(b));
        case VOP_SETGT: return truth(f(a) > f(b));
        case VOP_SETGTE: return truth(f(a) >= f(b));
        case VOP_SETNE: return truth(f(a) != f(b));
        case VOP_FRAC: return fractionOf(a);
        case VOP_TRUNC: return truncated(a);
        case VOP_FLOOR: return floorOf(a);
        case VOP_MULADD: return w(zeroFactorProduct(f(a), f(b)) + f(c));
        case VOP_CNDE: return f(a) == 0.0f ? b : c;
        case VOP_CNDGTE: return f(a) >= 0.0f ? b : c;
        case VOP_CNDGT: return f(a) > 0.0f ? b : c;
        default: return w(std::numeric_limits<float>::quiet_NaN());
    }
}

// Four lanes of single-precision arithmetic and their compares (all ones
// where a compare holds). Each lane computes what the scalar rule above
// computes for its component: the host's single-precision vector
// operations round as its scalar ones do, and its compares treat NaN,
// signed zeros and denormals alike.
using Float4 = float __attribute__((vector_size(16)));
using Lanes4 = int32_t __attribute__((vector_size(16)));

inline Float4 floats(AluWord4 v) { return std::bit_cast<Float4>(v); }
inline AluWord4 words(Float4 v) { return std::bit_cast<AluWord4>(v); }
inline AluWord4 lanes(Lanes4 v) { return std::bit_cast<AluWord4>(v); }
inline AluWord4 choose(Lanes4 holds, AluWord4 yes, AluWord4 no) {
    const AluWord4 m = lanes(holds);
    return (yes & m) | (no & ~m);
}
constexpr AluWord4 ONES = {ONE, ONE, ONE, ONE};

// The zero-factor products of four lanes: +0.0 in a lane where either
// factor is +-0.0, else the single product.
inline Float4 zeroFactorProducts(AluWord4 a, AluWord4 b) {
    const Float4 x = floats(a), y = floats(b);
    const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    return floats(words(x * y) & ~lanes((x == zero) | (y == zero)));
}

// One component-wise opcode on all four lanes; the library-call rules go
// component by component over `mask`.
template <uint32_t VOP>
void componentLanes(uint32_t mask, const AluWord4 src[3], AluWord4& out) {
    const AluWord4 a = src[0], b = src[1], c = src[2];
    const Float4 x = floats(a), y = floats(b);
    const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    switch (VOP) {
        case VOP_ADD: out = words(x + y); return;
        case VOP_MUL: out = words(zeroFactorProducts(a, b)); return;
        case VOP_MAX: out = choose(x >= y, a, b); return;
        case VOP_MIN: out = choose(x <= y, a, b); return;
        case VOP_SETE: out = ONES & lanes(x == y); return;
        case VOP_SETGT: out = ONES & lanes(x > y); return;
        case VOP_SETGTE: out = ONES & lanes(x >= y); return;
        case VOP_SETNE: out = ONES & lanes(x != y); return;
        case VOP_MULADD: out = words(zeroFactorProducts(a, b) + floats(c)); return;
        case VOP_CNDE: out = choose(x == zero, b, c); return;
        case VOP_CNDGTE: out = choose(x >= zero, b, c); return;
        case VOP_CNDGT: out = choose(x > zero, b, c); return;
        default:
            for (uint32_t i = 0; i < 4; ++i)
                if ((mask >> i) & 1u) out[i] = componentOf(VOP, a[i], b[i], c[i]);
            return;
    }
}

// The dot products: the products four at a time, their sum in the rule's
// order.
void dot4Lanes(uint32_t, const AluWord4 src[3], AluWord4& out) {
    const Float4 p = zeroFactorProducts(src[0], src[1]);
    const float sum = ((p[3] + p[2]) + p[1]) + p[0];
    out = words(Float4{sum, sum, sum, sum});
}
void dot3Lanes(uint32_t, const AluWord4 src[3], AluWord4& out) {
    const Float4 p = zeroFactorProducts(src[0], src[1]);
    const float sum = (p[2] + p[1]) + p[0];
    out = words(Float4{sum, sum, sum, sum});
}

// The other opcodes without effects through the whole-source rule.
template <uint32_t VOP>
void wholeSourceLanes(uint32_t, const AluWord4 src[3], AluWord4& out) {
    uint32_t a[4], b[4], c[4], v[4];
    std::memcpy(a, &src[0], sizeof a);
    std::memcpy(b, &src[1], sizeof b);
    std::memcpy(c, &src[2], sizeof c);
    AluEffects unused;
    vectorOperation(VOP, a, b, c, v, unused);
    std::memcpy(&out, v, sizeof v);
}

template <uint32_t... VOPS>
constexpr VectorFunction componentTable(std::integer_sequence<uint32_t, VOPS...>, uint32_t vop) {
    constexpr VectorFunction TABLE[] = {componentLanes<VOPS>...};
    return TABLE[vop];
}

}  // namespace

uint32_t vectorComponent(uint32_t vop, uint32_t a, uint32_t b, uint32_t c) {
    return componentOf(vop, a, b, c);
}

VectorFunction vectorFunction(uint32_t vop) {
    if (isComponentVectorOpcode(vop))
        return componentTable(std::make_integer_sequence<uint32_t, VOP_CNDGT + 1>{}, vop);
    switch (vop) {
        case VOP_DOT4: return dot4Lanes;
        case VOP_DOT3: return dot3Lanes;
        case VOP_DOT2ADD: return wholeSourceLanes<VOP_DOT2ADD>;
        case VOP_CUBE: return wholeSourceLanes<VOP_CUBE>;
        case VOP_MAX4: return wholeSourceLanes<VOP_MAX4>;
        case VOP_DST: return wholeSourceLanes<VOP_DST>;
        default: return nullptr;
    }
}

void vectorOperation(uint32_t vop, const uint32_t a[4], const uint32_t b[4], const uint32_t c[4],
                     uint32_t out[4], AluEffects& effects) {
    if (isComponentVectorOpcode(vop)) {
        for (int i = 0; i < 4; ++i) out[i] = vectorComponent(vop, a[i], b[i], c[i]);
        return;
    }
    auto product = [a, b](int i) { return zeroFactorProduct(f(a[i]), f(b[i])); };
    auto replicate = [out](uint32_t v) {
        for (int i = 0; i < 4; ++i) out[i] = v;
    };
    switch (vop) {
        case VOP_DOT4: replicate(w(((product(3) + product(2)) + product(1)) + product(0))); return;
        case VOP_DOT3: replicate(w((product(2) + product(1)) + product(0))); return;
        // The addend is C at its x select.
        case VOP_DOT2ADD: replicate(w((f(c[0]) + product(1)) + product(0))); return;
        case VOP_CUBE: cubeFace(a, out); return;
        case VOP_MAX4: replicate(maxOf(maxOf(maxOf(a[0], a[1]), a[2]), a[3])); return;
        case VOP_PRED_SETE_PUSH:
        case VOP_PRED_SETNE_PUSH:
        case VOP_PRED_SETGT_PUSH:
        case VOP_PRED_SETGTE_PUSH: {
            const float depth = f(a[0]);
            uint32_t v;
            if (depth == 0.0f) {
                effects.predicate = holds(static_cast<Test>(vop - VOP_PRED_SETE_PUSH), f(b[0]));
                v = effects.predicate ? PLUS_ZERO : ONE;
            } else {
                effects.predicate = false;
                v = w(depth + 1.0f);
            }
            replicate(v);
            return;
        }
        case VOP_KILLE:
        case VOP_KILLGT:
        case VOP_KILLGTE:
        case VOP_KILLNE: {
            // Kill codes run equal, greater, greater-or-equal, not equal.
            static constexpr Test TESTS[4] = {Test::EQUAL, Test::GREATER, Test::GREATER_EQUAL,
                                              Test::NOT_EQUAL};
            const Test t = TESTS[vop - VOP_KILLE];
            const bool kills =
                holds(t, f(a[0])) || holds(t, f(a[1])) || holds(t, f(a[2])) || holds(t, f(a[3]));
            effects.killed |= kills;
            replicate(truth(kills));
            return;
        }
        case VOP_DST:
            out[0] = ONE;
            out[1] = w(product(1));
            out[2] = a[2];
            out[3] = b[3];
            return;
        case VOP_MOVA:
            effects.a0 = addressOf(a[0], false);
            for (int i = 0; i < 4; ++i) out[i] = a[i];
            return;
        default: replicate(w(std::numeric_limits<float>::quiet_NaN())); return;
    }
}

namespace {

// A scalar operation without effects; inlined with a constant opcode into
// each function of the table below, so its switch folds away.
[[gnu::always_inline]] inline uint32_t scalarOf(uint32_t sop, uint32_t a, uint32_t b, uint32_t ps) {
    const float x = f(a);
    switch (sop) {
        case SOP_ADD: return w(x + f(b));
        case SOP_ADD_PREV: return w(x + f(ps));
        case SOP_MUL: return w(x * f(b));
        case SOP_MUL_PREV: return w(x * f(ps));
        case SOP_MUL_PREV2: {
            const float p = f(ps);
            if (p == -std::numeric_limits<float>::infinity() || p != p || !(f(b) > 0.0f))
                return w(-FLT_MAX);
            return w(x * p);
        }
        case SOP_MAX: return maxOf(a, b);
        case SOP_MIN: return minOf(a, b);
        case SOP_SETE: return truth(x == 0.0f);
        case SOP_SETGT: return truth(x > 0.0f);
        case SOP_SETGTE: return truth(x >= 0.0f);
        case SOP_SETNE: return truth(x != 0.0f);
        case SOP_FRAC: return fractionOf(a);
        case SOP_TRUNC: return truncated(a);
        case SOP_FLOOR: return floorOf(a);
        case SOP_EXP_IEEE: return exponential(a);
        case SOP_LOG_IEEE:
        case SOP_LOG_CLAMP: return logarithm(a);
        case SOP_RECIP_IEEE:
        case SOP_RECIP_CLAMP:
        case SOP_RECIP_FF: return reciprocal(a);
        case SOP_RECIPSQ_IEEE:
        case SOP_RECIPSQ_CLAMP:
        case SOP_RECIPSQ_FF: return reciprocalSquareRoot(a);
        case SOP_SUB: return w(x - f(b));
        case SOP_SUB_PREV: return w(x - f(ps));
        case SOP_SQRT_IEEE: return squareRoot(a);
        case SOP_MUL_CONST_0:
        case SOP_MUL_CONST_1: return w(x * f(b));
        case SOP_ADD_CONST_0:
        case SOP_ADD_CONST_1: return w(x + f(b));
        case SOP_SUB_CONST_0:
        case SOP_SUB_CONST_1: return w(x - f(b));
        case SOP_SIN: return sine(a);
        case SOP_COS: return cosine(a);
        default: return w(std::numeric_limits<float>::quiet_NaN());
    }
}

template <uint32_t SOP>
uint32_t scalarLane(uint32_t a, uint32_t b, uint32_t ps) {
    return scalarOf(SOP, a, b, ps);
}

template <uint32_t... SOPS>
constexpr ScalarFunction scalarTable(std::integer_sequence<uint32_t, SOPS...>, uint32_t sop) {
    constexpr ScalarFunction TABLE[] = {
        (scalarOpcodeHasEffects(SOPS) ? nullptr : scalarLane<SOPS>)...};
    return TABLE[sop];
}

}  // namespace

ScalarFunction scalarFunction(uint32_t sop) {
    if (sop >= SOP_COUNT) return nullptr;
    return scalarTable(std::make_integer_sequence<uint32_t, SOP_COUNT>{}, sop);
}

uint32_t scalarOperation(uint32_t sop, uint32_t a, uint32_t b, uint32_t ps, AluEffects& effects) {
    const float x = f(a);
    auto predicateSet = [&effects](bool set) {
        effects.predicate = set;
        return set ? PLUS_ZERO : ONE;
    };
    auto kill = [&effects](bool kills) {
        effects.killed |= kills;
        return truth(kills);
    };
    switch (sop) {
        case SOP_MOVA:
        case SOP_MOVA_FLOOR: effects.a0 = addressOf(a, sop == SOP_MOVA_FLOOR); return a;
        case SOP_PRED_SETE: return predicateSet(x == 0.0f);
        case SOP_PRED_SETNE: return predicateSet(x != 0.0f);
        case SOP_PRED_SETGT: return predicateSet(x > 0.0f);
        case SOP_PRED_SETGTE: return predicateSet(x >= 0.0f);
        case SOP_PRED_SET_INV:
            if (x == 1.0f) return predicateSet(true);
            effects.predicate = false;
            return x == 0.0f ? ONE : a;
        case SOP_PRED_SET_POP: {
            const float v = x - 1.0f;
            if (v <= 0.0f) return predicateSet(true);
            effects.predicate = false;
            return w(v);
        }
        case SOP_PRED_SET_CLR: effects.predicate = false; return w(FLT_MAX);
        case SOP_PRED_SET_RESTORE: effects.predicate = x == 0.0f; return a;
        case SOP_KILLE: return kill(x == 0.0f);
        case SOP_KILLGT: return kill(x > 0.0f);
        case SOP_KILLGTE: return kill(x >= 0.0f);
        case SOP_KILLNE: return kill(x != 0.0f);
        case SOP_KILLONE: return kill(x == 1.0f);
        default: return scalarOf(sop, a, b, ps);
    }
}

}  // namespace zel::gpu
