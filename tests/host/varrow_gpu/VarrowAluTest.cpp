// The stand-in's ALU, opcode by opcode, against hand-computed results: signed
// zeros, infinities, NaN and denormals in every operation that can meet
// them. Every expected value is written as its single-precision word (NaN
// results are checked for being NaN only: their sign and payload are not
// part of the result).
#include "host/varrow_gpu/VarrowAlu.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using namespace zel::gpu;

namespace {

// The operands and results are integer words, not floats, because a float comparison would lose
// what these tests check: +0.0 == -0.0 holds although the words differ in the sign bit, and a NaN
// does not equal itself. Passing words also keeps the compiler from folding or converting a value
// on its way to the ALU.
constexpr uint32_t PZ = 0x00000000u;     // +0.0
constexpr uint32_t NZ = 0x80000000u;     // -0.0
constexpr uint32_t ONE = 0x3F800000u;    // 1.0
constexpr uint32_t M1 = 0xBF800000u;     // -1.0
constexpr uint32_t TWO = 0x40000000u;    // 2.0
constexpr uint32_t M2 = 0xC0000000u;     // -2.0
constexpr uint32_t THREE = 0x40400000u;  // 3.0
constexpr uint32_t FOUR = 0x40800000u;   // 4.0
constexpr uint32_t HALF = 0x3F000000u;   // 0.5
constexpr uint32_t Q = 0x3E800000u;      // 0.25
constexpr uint32_t MQ = 0xBE800000u;     // -0.25
constexpr uint32_t ONE_Q = 0x3FA00000u;  // 1.25
constexpr uint32_t ONE_H = 0x3FC00000u;  // 1.5
constexpr uint32_t M1_H = 0xBFC00000u;   // -1.5
// An infinity has all exponent bits set and an empty fraction; one fraction bit more makes it a
// NaN, which is what isNan tells apart.
constexpr uint32_t INF = 0x7F800000u;
constexpr uint32_t MINF = 0xFF800000u;
// A quiet NaN, with the top fraction bit set. It serves mostly as an operand. Where it is the
// expected value, expectWord compares it bit for bit, as in the max(x, x) row that must move the
// word unchanged.
constexpr uint32_t NAN_W = 0x7FC00000u;
// Rows with this operand expect denormals to be kept, neither read as zero nor flushed to zero:
// DEN + DEN must give the word 2, and DEN must compare as greater than 0.
constexpr uint32_t DEN = 0x00000001u;    // the smallest denormal, 2^-149
constexpr uint32_t MDEN = 0x80000001u;   // its negation
// The largest finite value, for the overflow rows: MAXF + MAXF must give INF. Its negation is also
// the result SOP_MUL_PREV2 gives when it refuses to multiply.
constexpr uint32_t MAXF = 0x7F7FFFFFu;   // FLT_MAX
constexpr uint32_t MMAXF = 0xFF7FFFFFu;  // -FLT_MAX
// Any NaN: the expectation of a NaN result.
constexpr uint32_t ANY_NAN = 0xFFFFFFFFu;

// Tests the bits, ignoring the sign. For 0x7F800000 the exponent test passes but the fraction is
// 0, so it is an infinity; for 0x7FC00000 the fraction is 0x400000, so it is a NaN. 0xFFC00000
// counts as well.
bool isNan(uint32_t w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu) != 0; }

// Comparing these strings instead of the words makes a failed expectation print in hexadecimal,
// where sign, exponent and fraction can be read off. The text takes ten characters and a
// terminator, so it fits the buffer.
std::string hex(uint32_t w) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", w);
    return text;
}

// ANY_NAN is a marker, not a value to match: it accepts every NaN, so a row cannot ask for exactly
// 0xFFFFFFFF. Every other expected word, NAN_W included, must match in all 32 bits. Both branches
// use non-fatal expectations, so a wrong row does not hide the ones after it.
void expectWord(uint32_t expected, uint32_t actual, const std::string& what) {
    if (expected == ANY_NAN)
        EXPECT_TRUE(isNan(actual)) << what << ": " << hex(actual) << " is not NaN";
    else
        EXPECT_EQ(hex(expected), hex(actual)) << what;
}

// One component of a vector operation: the same four inputs are fed to each entry point of the
// ALU, and all must give the one expected word. Operands the opcode does not take are written as
// 0.
struct ComponentCase {
    uint32_t vop;
    uint32_t a, b, c;
    uint32_t expected;
    const char* what;
};

// Each row runs through three routes, vectorComponent, vectorOperation and the function from
// vectorFunction, so that they cannot drift apart. The rows pin rules plain float code can break.
// MUL gives +0 for any zero factor, even against inf or NaN. MAX behaves as a >= b ? a : b, so
// max(NaN, 1) fails the compare and gives 1, while max(1, NaN) gives the NaN. MULADD rounds twice:
// MAXF x 2 becomes inf before -MAXF is added, where a fused operation would give MAXF.
TEST(VarrowAlu, ComponentWiseVectorOperations) {
    const ComponentCase cases[] = {
        {VOP_ADD, ONE, TWO, 0, THREE, "1 + 2"},
        {VOP_ADD, PZ, NZ, 0, PZ, "+0 + -0 is +0"},
        {VOP_ADD, NZ, NZ, 0, NZ, "-0 + -0 is -0"},
        {VOP_ADD, INF, MINF, 0, ANY_NAN, "inf - inf"},
        {VOP_ADD, INF, ONE, 0, INF, "inf + 1"},
        {VOP_ADD, NAN_W, ONE, 0, ANY_NAN, "NaN + 1"},
        {VOP_ADD, DEN, DEN, 0, 0x00000002u, "denormals add exactly"},
        {VOP_ADD, MAXF, MAXF, 0, INF, "overflow"},

        {VOP_MUL, TWO, ONE_H, 0, THREE, "2 x 1.5"},
        {VOP_MUL, PZ, INF, 0, PZ, "0 x inf is +0 (zero factor)"},
        {VOP_MUL, NZ, INF, 0, PZ, "-0 x inf is +0"},
        {VOP_MUL, NZ, TWO, 0, PZ, "-0 x 2 is +0, not -0"},
        {VOP_MUL, NAN_W, PZ, 0, PZ, "NaN x 0 is +0"},
        {VOP_MUL, INF, M2, 0, MINF, "inf x -2"},
        {VOP_MUL, NAN_W, ONE, 0, ANY_NAN, "NaN x 1"},
        {VOP_MUL, DEN, HALF, 0, PZ, "half the smallest denormal rounds to even, +0"},
        {VOP_MUL, DEN, TWO, 0, 0x00000002u, "denormal x 2"},

        {VOP_MAX, ONE, TWO, 0, TWO, "max(1, 2)"},
        {VOP_MAX, PZ, NZ, 0, PZ, "max(+0, -0) is the first"},
        {VOP_MAX, NZ, PZ, 0, NZ, "max(-0, +0) is the first"},
        {VOP_MAX, NAN_W, ONE, 0, ONE, "max(NaN, 1) is the second"},
        {VOP_MAX, ONE, NAN_W, 0, ANY_NAN, "max(1, NaN) is the second"},
        {VOP_MAX, MINF, DEN, 0, DEN, "max(-inf, denormal)"},
        {VOP_MAX, NAN_W, NAN_W, 0, NAN_W, "max(x, x) moves a NaN unchanged"},

        {VOP_MIN, ONE, TWO, 0, ONE, "min(1, 2)"},
        {VOP_MIN, PZ, NZ, 0, PZ, "min(+0, -0) is the first"},
        {VOP_MIN, NZ, PZ, 0, NZ, "min(-0, +0) is the first"},
        {VOP_MIN, NAN_W, ONE, 0, ONE, "min(NaN, 1) is the second"},
        {VOP_MIN, ONE, NAN_W, 0, ANY_NAN, "min(1, NaN) is the second"},
        {VOP_MIN, MDEN, PZ, 0, MDEN, "min(-denormal, +0)"},

        {VOP_SETE, ONE, ONE, 0, ONE, "1 == 1"},
        {VOP_SETE, PZ, NZ, 0, ONE, "+0 == -0"},
        {VOP_SETE, NAN_W, NAN_W, 0, PZ, "NaN == NaN is false"},
        {VOP_SETE, INF, INF, 0, ONE, "inf == inf"},
        {VOP_SETE, DEN, PZ, 0, PZ, "a denormal is not 0"},
        {VOP_SETGT, TWO, ONE, 0, ONE, "2 > 1"},
        {VOP_SETGT, PZ, NZ, 0, PZ, "+0 > -0 is false"},
        {VOP_SETGT, NAN_W, PZ, 0, PZ, "NaN > 0 is false"},
        {VOP_SETGT, DEN, PZ, 0, ONE, "denormal > 0"},
        {VOP_SETGTE, NZ, PZ, 0, ONE, "-0 >= +0"},
        {VOP_SETGTE, NAN_W, NAN_W, 0, PZ, "NaN >= NaN is false"},
        {VOP_SETGTE, MINF, MINF, 0, ONE, "-inf >= -inf"},
        {VOP_SETNE, NAN_W, NAN_W, 0, ONE, "NaN != NaN"},
        {VOP_SETNE, PZ, NZ, 0, PZ, "+0 != -0 is false"},
        {VOP_SETNE, ONE, TWO, 0, ONE, "1 != 2"},

        {VOP_FRAC, ONE_Q, 0, 0, Q, "frac(1.25)"},
        {VOP_FRAC, MQ, 0, 0, 0x3F400000u, "frac(-0.25) is 0.75"},
        {VOP_FRAC, INF, 0, 0, ANY_NAN, "frac(inf)"},
        {VOP_FRAC, NZ, 0, 0, PZ, "frac(-0) is +0"},
        {VOP_FRAC, DEN, 0, 0, DEN, "frac(denormal)"},
        {VOP_FRAC, MDEN, 0, 0, ONE, "frac(-denormal) rounds to 1.0"},
        {VOP_FRAC, NAN_W, 0, 0, ANY_NAN, "frac(NaN)"},

        {VOP_TRUNC, MQ, 0, 0, NZ, "trunc(-0.25) is -0"},
        {VOP_TRUNC, ONE_H, 0, 0, ONE, "trunc(1.5)"},
        {VOP_TRUNC, M1_H, 0, 0, M1, "trunc(-1.5)"},
        {VOP_TRUNC, INF, 0, 0, INF, "trunc(inf)"},
        {VOP_TRUNC, MDEN, 0, 0, NZ, "trunc(-denormal)"},
        {VOP_TRUNC, NAN_W, 0, 0, ANY_NAN, "trunc(NaN)"},

        {VOP_FLOOR, MQ, 0, 0, M1, "floor(-0.25)"},
        {VOP_FLOOR, NZ, 0, 0, NZ, "floor(-0)"},
        {VOP_FLOOR, ONE_H, 0, 0, ONE, "floor(1.5)"},
        {VOP_FLOOR, MINF, 0, 0, MINF, "floor(-inf)"},
        {VOP_FLOOR, DEN, 0, 0, PZ, "floor(denormal)"},
        {VOP_FLOOR, MDEN, 0, 0, M1, "floor(-denormal)"},

        {VOP_MULADD, TWO, ONE_H, ONE, FOUR, "2 x 1.5 + 1"},
        {VOP_MULADD, PZ, INF, NZ, PZ, "0 x inf + -0: +0 + -0"},
        {VOP_MULADD, NZ, TWO, NZ, PZ, "-0 x 2 + -0: the product is +0"},
        {VOP_MULADD, INF, TWO, MINF, ANY_NAN, "inf x 2 - inf"},
        {VOP_MULADD, NAN_W, PZ, ONE, ONE, "NaN x 0 + 1"},
        {VOP_MULADD, ONE, ONE, NAN_W, ANY_NAN, "1 x 1 + NaN"},
        {VOP_MULADD, MAXF, TWO, MMAXF, INF, "the product rounds before the add"},

        {VOP_CNDE, NZ, ONE, TWO, ONE, "-0 counts as 0"},
        {VOP_CNDE, NAN_W, ONE, TWO, TWO, "NaN selects C"},
        {VOP_CNDE, DEN, ONE, TWO, TWO, "a denormal is not 0"},
        {VOP_CNDGTE, NZ, ONE, TWO, ONE, "-0 >= 0"},
        {VOP_CNDGTE, NAN_W, ONE, TWO, TWO, "NaN selects C"},
        {VOP_CNDGTE, MDEN, ONE, TWO, TWO, "-denormal < 0"},
        {VOP_CNDGT, PZ, ONE, TWO, TWO, "0 is not > 0"},
        {VOP_CNDGT, DEN, ONE, TWO, ONE, "denormal > 0"},
        {VOP_CNDGT, INF, ONE, TWO, ONE, "inf > 0"},
        {VOP_CNDGT, NAN_W, ONE, TWO, TWO, "NaN selects C"},
    };
    for (const ComponentCase& c : cases) {
        // The opcode's number leads the message because the table holds no opcode names, and
        // several rows share the same description.
        const std::string what = std::to_string(c.vop) + ": " + c.what;
        expectWord(c.expected, vectorComponent(c.vop, c.a, c.b, c.c), what);
        // The whole-source entry computes each component alike.
        const uint32_t a[4] = {c.a, c.a, c.a, c.a}, b[4] = {c.b, c.b, c.b, c.b},
                       cc[4] = {c.c, c.c, c.c, c.c};
        uint32_t out[4];
        AluEffects effects;
        vectorOperation(c.vop, a, b, cc, out, effects);
        // All four components got the same operands, so one of them stands for the rest; component
        // 2 is the one looked at.
        expectWord(c.expected, out[2], what + " (whole)");
        // The four-lane function gives the case's result in whichever lane
        // it sits, whatever the other lanes hold.
        const VectorFunction lanes = vectorFunction(c.vop);
        // Fatal, unlike the other checks, because the pointer is called just below. A null ends
        // the whole test, so the rows after it do not run.
        ASSERT_NE(lanes, nullptr) << what;
        for (uint32_t lane = 0; lane < 4; ++lane) {
            // The neighbours are filled with NaN, -0, infinities and denormals, so a lane that
            // read or disturbed another would be likely to give a wrong word. The case then
            // overwrites its own lane in all three sources; with lane 1, lanes 0, 2 and 3 keep the
            // filler.
            AluWord4 src[3] = {{NAN_W, NZ, INF, DEN}, {DEN, INF, NZ, NAN_W}, {ONE, MINF, PZ, M1}};
            src[0][lane] = c.a;
            src[1][lane] = c.b;
            src[2][lane] = c.c;
            AluWord4 four = {};
            // The mask 0xF asks for all four lanes; some functions leave lanes outside the mask
            // untouched, as the mask test further down shows.
            lanes(0xFu, src, four);
            expectWord(c.expected, four[lane], what + " (lane " + std::to_string(lane) + ")");
        }
    }
}

// A four-lane function has no AluEffects parameter, so an opcode that changes the predicate, a0 or
// the kill flag must have none and go through vectorOperation. The equality checks both
// directions: a missing function and one that should not exist both fail.
TEST(VarrowAlu, FourLaneFunctionsExistForEveryOperationWithoutEffects) {
    for (uint32_t vop = 0; vop < VOP_COUNT; ++vop) {
        // This relies on the numbering of the opcodes: the predicate pushes and the kills must
        // stay one unbroken run from VOP_PRED_SETE_PUSH to VOP_KILLNE. An opcode without effects
        // placed inside that run would be expected to have no function.
        const bool effects = (vop >= VOP_PRED_SETE_PUSH && vop <= VOP_KILLNE) || vop == VOP_MOVA;
        EXPECT_EQ(vectorFunction(vop) == nullptr, effects) << "vector opcode " << vop;
    }
}

// The scalar counterpart, with scalarOpcodeHasEffects as the reference instead of a range of
// numbers. Whoever marks an opcode as having effects must also take away its function, and the
// other way round.
TEST(VarrowAlu, ScalarFunctionsExistForEveryOperationWithoutEffects) {
    for (uint32_t sop = 0; sop < SOP_COUNT; ++sop)
        EXPECT_EQ(scalarFunction(sop) == nullptr, scalarOpcodeHasEffects(sop))
            << "scalar opcode " << sop;
    // One past the last opcode must give null instead of reading beyond a table.
    EXPECT_EQ(scalarFunction(SOP_COUNT), nullptr);
}

TEST(VarrowAlu, LibraryCallLanesComputeOnlyTheMaskedComponents) {
    // FRAC, TRUNC and FLOOR leave the components outside the mask as they
    // were; the others compute all four.
    const AluWord4 src[3] = {{ONE_Q, ONE_Q, ONE_Q, ONE_Q}, {}, {}};
    // The source 1.25 gives 0.25, 1.0 and 1.0 for these opcodes. None of them equals the 2.0 the
    // output starts with, so a changed word means the component was written and a 2.0 means it was
    // left alone.
    for (uint32_t vop : {VOP_FRAC, VOP_TRUNC, VOP_FLOOR}) {
        AluWord4 out = {TWO, TWO, TWO, TWO};
        // Mask 0x5 has bits 0 and 2 set, which selects components x and z; y and w must keep their
        // 2.0.
        vectorFunction(vop)(0x5u, src, out);
        EXPECT_NE(hex(out[0]), hex(TWO)) << vop;
        EXPECT_EQ(hex(out[1]), hex(TWO)) << vop;
        EXPECT_NE(hex(out[2]), hex(TWO)) << vop;
        EXPECT_EQ(hex(out[3]), hex(TWO)) << vop;
    }
}

// For operations whose result components draw on several source components, so a row needs all
// four words of each source and of the result. An operand written {} is four +0 words.
struct WholeCase {
    uint32_t vop;
    uint32_t a[4], b[4], c[4];
    uint32_t expected[4];
    const char* what;
};

// The second DOT4 row fixes the order of the sum. From w to x it is 0 - max, then + max, then + 1,
// which leaves 1. Starting at x, 1 + max would round to max, and max - max would leave 0. The cube
// rows return (tc, sc, 2 ma, face): (0.5, -0.25, 2) has z as its major axis and gives 0.25, 0.5, 4
// and face 4. The third word keeps the sign of the axis, so -3 gives -6.
TEST(VarrowAlu, WholeSourceVectorOperations) {
    const WholeCase cases[] = {
        {VOP_DOT4,
         {ONE, TWO, THREE, FOUR},
         {ONE, ONE, ONE, ONE},
         {},
         {0x41200000u, 0x41200000u, 0x41200000u, 0x41200000u},
         "dot4 = 10, replicated"},
        {VOP_DOT4,
         {ONE, MAXF, MMAXF, PZ},
         {ONE, ONE, ONE, ONE},
         {},
         {ONE, ONE, ONE, ONE},
         "added w, z, y, then x: (0 - max) + max + 1"},
        {VOP_DOT4,
         {PZ, ONE, ONE, ONE},
         {INF, ONE, ONE, ONE},
         {},
         {THREE, THREE, THREE, THREE},
         "0 x inf is +0 in a dot product"},
        {VOP_DOT4,
         {NZ, NZ, NZ, NZ},
         {ONE, ONE, ONE, ONE},
         {},
         {PZ, PZ, PZ, PZ},
         "products of -0 are +0"},
        {VOP_DOT3,
         {ONE, TWO, THREE, INF},
         {ONE, ONE, ONE, NAN_W},
         {},
         {0x40C00000u, 0x40C00000u, 0x40C00000u, 0x40C00000u},
         "dot3 ignores w"},
        {VOP_DOT2ADD,
         {ONE, TWO, INF, INF},
         {THREE, FOUR, ONE, ONE},
         {HALF, INF, INF, INF},
         {0x41380000u, 0x41380000u, 0x41380000u, 0x41380000u},
         "(C.x + 2 x 4) + 1 x 3 = 11.5"},
        {VOP_MAX4,
         {ONE, NAN_W, THREE, TWO},
         {},
         {},
         {THREE, THREE, THREE, THREE},
         "max over x, y, z, w by the MAX rule"},
        {VOP_MAX4, {NZ, PZ, NZ, PZ}, {}, {}, {NZ, NZ, NZ, NZ}, "signed zeros keep the first"},
        {VOP_DST,
         {INF, TWO, THREE, INF},
         {NAN_W, FOUR, NAN_W, 0x40A00000u},
         {},
         {ONE, 0x41000000u, THREE, 0x40A00000u},
         "(1, A.y x B.y, A.z, B.w)"},
        {VOP_DST,
         {ONE, PZ, ONE, ONE},
         {ONE, INF, ONE, ONE},
         {},
         {ONE, PZ, ONE, ONE},
         "DST's product is a zero-factor product"},
        // A = coord.zzxy, B = coord.yxzz.
        {VOP_CUBE,
         {TWO, TWO, HALF, MQ},
         {MQ, HALF, TWO, TWO},
         {},
         {Q, HALF, FOUR, FOUR},
         "(0.5, -0.25, 2): +z face 4, sc = x, tc = -y, 2 ma = 4"},
        {VOP_CUBE,
         {TWO, TWO, 0xC0400000u, ONE},
         {ONE, 0xC0400000u, TWO, TWO},
         {},
         {M1, TWO, 0xC0C00000u, ONE},
         "(-3, 1, 2): -x face 1, sc = z, tc = -y"},
        {VOP_CUBE,
         {TWO, TWO, ONE, 0xC0400000u},
         {0xC0400000u, ONE, TWO, TWO},
         {},
         {M2, ONE, 0xC0C00000u, THREE},
         "(1, -3, 2): -y face 3, sc = x, tc = -z"},
    };
    for (const WholeCase& c : cases) {
        uint32_t out[4];
        AluEffects effects;
        vectorOperation(c.vop, c.a, c.b, c.c, out, effects);
        // The four-lane function of the opcode gives the same four words.
        AluWord4 src[3], four = {};
        // AluWord4 is a type of its own, so the words are copied bit by bit, which leaves NaN and
        // -0 intact. The length is the size of AluWord4, which must be no more than the four words
        // of the case's array.
        std::memcpy(&src[0], c.a, sizeof src[0]);
        std::memcpy(&src[1], c.b, sizeof src[1]);
        std::memcpy(&src[2], c.c, sizeof src[2]);
        // The pointer is called without a null check, so a row in this table must use an opcode
        // that has a four-lane function; the pushes, the kills and MOVA do not.
        vectorFunction(c.vop)(0xFu, src, four);
        for (int i = 0; i < 4; ++i) {
            const std::string what =
                std::to_string(c.vop) + ": " + c.what + " [" + std::to_string(i) + "]";
            expectWord(c.expected[i], out[i], what);
            expectWord(c.expected[i], four[i], what + " (four lanes)");
        }
        // The effects were default constructed, with predicate and killed both false, and none of
        // these operations may set them.
        EXPECT_FALSE(effects.predicate) << c.what;
        EXPECT_FALSE(effects.killed) << c.what;
    }
}

// A.x is a nesting counter: zero means the enclosing regions are on. Only then is B.x compared
// with 0, and the result is 0 with the predicate set, or 1 with it cleared. With a non-zero
// counter the predicate is cleared and the counter goes up by one, so A.x = 2 with B.x = 0 gives 3
// even though the compare alone would pass. A -0 counter counts as zero, and a passing compare
// then returns +0.
TEST(VarrowAlu, VectorPushesSetThePredicateFromBWhenAIsZero) {
    struct Case {
        uint32_t vop;
        uint32_t ax, bx;
        bool predicate;
        uint32_t result;
    } cases[] = {
        {VOP_PRED_SETE_PUSH, PZ, NZ, true, PZ},
        {VOP_PRED_SETE_PUSH, PZ, ONE, false, ONE},
        {VOP_PRED_SETNE_PUSH, NZ, NAN_W, true, PZ},
        {VOP_PRED_SETGT_PUSH, PZ, DEN, true, PZ},
        {VOP_PRED_SETGT_PUSH, NZ, NAN_W, false, ONE},
        {VOP_PRED_SETGTE_PUSH, PZ, NZ, true, PZ},
        // An enclosing region is off: depth + 1, whatever B holds.
        {VOP_PRED_SETE_PUSH, TWO, PZ, false, THREE},
        {VOP_PRED_SETGTE_PUSH, ONE, ONE, false, TWO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vop) + " " + hex(c.ax) + " " + hex(c.bx));
        // Only the x components carry the case; the others are zero, and the result is still
        // expected in all four words.
        const uint32_t a[4] = {c.ax, 0, 0, 0}, b[4] = {c.bx, 0, 0, 0}, z[4] = {};
        uint32_t out[4];
        AluEffects effects;
        // The predicate starts as the opposite of what is expected, so an operation that forgot to
        // write it would fail here.
        effects.predicate = !c.predicate;
        vectorOperation(c.vop, a, b, z, out, effects);
        EXPECT_EQ(effects.predicate, c.predicate);
        // The new counter is replicated to every component.
        for (uint32_t w : out) EXPECT_EQ(hex(w), hex(c.result));
    }
}

// The compare is against 0, and one matching component is enough: in {-1, -0, denormal, -inf} only
// the denormal is above 0, and KILLGT kills. A NaN matches only KILLNE. With B at 1.0, a compare
// of A against B would kill in the {1, denormal, NaN, inf} row of KILLE, which must not.
TEST(VarrowAlu, VectorKillsTestAnyComponentOfA) {
    struct Case {
        uint32_t vop;
        uint32_t a[4];
        bool kills;
    } cases[] = {
        {VOP_KILLGT, {M1, NZ, NAN_W, MINF}, false}, {VOP_KILLGT, {M1, NZ, DEN, MINF}, true},
        {VOP_KILLE, {ONE, NZ, ONE, ONE}, true},     {VOP_KILLE, {ONE, DEN, NAN_W, INF}, false},
        {VOP_KILLGTE, {M1, M1, M1, NZ}, true},      {VOP_KILLGTE, {M1, NAN_W, MDEN, MINF}, false},
        {VOP_KILLNE, {PZ, NZ, PZ, NAN_W}, true},    {VOP_KILLNE, {PZ, NZ, PZ, NZ}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vop));
        const uint32_t b[4] = {ONE, ONE, ONE, ONE};  // B is not compared
        uint32_t out[4];
        AluEffects effects;
        vectorOperation(c.vop, c.a, b, b, out, effects);
        EXPECT_EQ(effects.killed, c.kills);
        // Besides raising the flag, a kill returns 1.0 in all four components, or +0 when nothing
        // was killed.
        for (uint32_t w : out) EXPECT_EQ(w, c.kills ? ONE : PZ);
    }
    // A kill never clears an earlier one.
    const uint32_t none[4] = {M1, M1, M1, M1};
    uint32_t out[4];
    AluEffects effects;
    // The operand -1 is not above 0, so this KILLGT finds nothing to kill. The flag stays true
    // only if the operation adds to it instead of storing its own outcome.
    effects.killed = true;
    vectorOperation(VOP_KILLGT, none, none, none, out, effects);
    EXPECT_TRUE(effects.killed);
}

// MOVA loads floor(a + 0.5) and the FLOOR form floor(a), both clamped to -256..255. So 2.5 gives 3
// or 2, and -2.5 gives floor(-2.0) = -2, where rounding halves away from zero would give -3. NaN
// has no integer value and takes -256, so it must be handled before any conversion to an integer.
TEST(VarrowAlu, MovaLoadsTheAddressRegisterAndPassesItsOperand) {
    struct Case {
        bool vector;
        uint32_t sop;  // scalar opcode when not vector
        uint32_t a;
        int32_t a0;
    } cases[] = {
        {true, 0, 0x40200000u, 3},     // 2.5 rounds half up
        {true, 0, 0xC0200000u, -2},    // -2.5 rounds half up to -2
        {true, 0, 0x43960000u, 255},   // 300 clamps
        {true, 0, 0xC47A0000u, -256},  // -1000 clamps
        {true, 0, NAN_W, -256},        // NaN takes the low end
        {true, 0, INF, 255},
        {false, SOP_MOVA, 0x40200000u, 3},
        {false, SOP_MOVA, 0xBF000000u, 0},  // -0.5 + 0.5 = 0
        {false, SOP_MOVA_FLOOR, 0x40200000u, 2},
        {false, SOP_MOVA_FLOOR, 0xBF000000u, -1},
        {false, SOP_MOVA_FLOOR, MDEN, -1},
        {false, SOP_MOVA_FLOOR, MINF, -256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.a));
        AluEffects effects;
        // None of the rows expects 77, so an operation that leaves a0 unwritten is caught.
        effects.a0 = 77;
        if (c.vector) {
            // Only A.x is loaded into a0. The other components differ from it and from each other,
            // so the pass-through check below would notice a replicated or swapped result.
            const uint32_t a[4] = {c.a, ONE, TWO, THREE};
            uint32_t out[4];
            vectorOperation(VOP_MOVA, a, a, a, out, effects);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], a[i]);
        } else {
            // The scalar forms return their operand too, while b and the previous result are mere
            // filler at 1.0.
            EXPECT_EQ(scalarOperation(c.sop, c.a, ONE, ONE, effects), c.a);
        }
        EXPECT_EQ(effects.a0, c.a0);
    }
}

// The member ps is the previous scalar result, which the opcodes with PREV in their name combine
// with a. Operands an opcode ignores are 0, or a value that would spoil the result if it were
// read.
struct ScalarCase {
    uint32_t sop;
    uint32_t a, b, ps;
    uint32_t expected;
    const char* what;
};

// A case's result from scalarOperation, and from the opcode's function
// where it has one: the interpreter runs whichever the decoder chose.
void expectScalar(const ScalarCase& c, AluEffects& effects) {
    const std::string what = std::to_string(c.sop) + ": " + c.what;
    expectWord(c.expected, scalarOperation(c.sop, c.a, c.b, c.ps, effects), what);
    // Opcodes with effects have no such function, and for them only scalarOperation is checked.
    // The function takes no AluEffects, so it has no way to report a predicate, a0 or a kill.
    if (const ScalarFunction function = scalarFunction(c.sop))
        expectWord(c.expected, function(c.a, c.b, c.ps), what + " (function)");
}

// The scalar product follows ordinary float rules, unlike the vector MUL above: 0 x inf is NaN and
// -0 x 2 stays -0. SOP_MUL_PREV2 is guarded: 3 x 2 gives 6 while b is above 0, but a b of 0 or
// NaN, or a previous result of -inf or NaN, gives -FLT_MAX. A previous +inf is not refused. In
// SOP_ADD_PREV b is 100, so 1 + 2 = 3 shows it was not read.
TEST(VarrowAlu, ScalarArithmetic) {
    const ScalarCase cases[] = {
        {SOP_ADD, ONE, TWO, 0, THREE, "C.w + C.x"},
        {SOP_ADD, NZ, NZ, 0, NZ, "-0 + -0"},
        {SOP_ADD, INF, MINF, 0, ANY_NAN, "inf - inf"},
        {SOP_ADD_PREV, ONE, 0x42C80000u, TWO, THREE, "a + previous; b unused"},
        {SOP_ADD_PREV, NZ, 0, NZ, NZ, "-0 + previous -0"},
        {SOP_MUL, NZ, TWO, 0, NZ, "a plain product keeps -0"},
        {SOP_MUL, PZ, INF, 0, ANY_NAN, "0 x inf is NaN in a plain product"},
        {SOP_MUL, DEN, HALF, 0, PZ, "denormal x 0.5 rounds to +0"},
        {SOP_MUL_PREV, TWO, 0, NZ, NZ, "2 x previous -0"},
        {SOP_MUL_PREV, PZ, 0, INF, ANY_NAN, "0 x previous inf"},
        {SOP_MUL_PREV2, THREE, ONE, TWO, 0x40C00000u, "a x previous"},
        {SOP_MUL_PREV2, THREE, ONE, MINF, MMAXF, "previous -inf"},
        {SOP_MUL_PREV2, THREE, ONE, NAN_W, MMAXF, "previous NaN"},
        {SOP_MUL_PREV2, THREE, PZ, TWO, MMAXF, "b not above 0"},
        {SOP_MUL_PREV2, THREE, NAN_W, TWO, MMAXF, "b NaN"},
        {SOP_MUL_PREV2, PZ, DEN, INF, ANY_NAN, "0 x previous inf"},
        {SOP_MAX, PZ, NZ, 0, PZ, "max(+0, -0)"},
        {SOP_MAX, NAN_W, ONE, 0, ONE, "max(NaN, 1)"},
        {SOP_MAX, DEN, DEN, 0, DEN, "the scalar move"},
        {SOP_MIN, NZ, PZ, 0, NZ, "min(-0, +0)"},
        {SOP_MIN, ONE, NAN_W, 0, ANY_NAN, "min(1, NaN)"},
        {SOP_SUB, THREE, ONE, 0, TWO, "C.w - C.x"},
        {SOP_SUB, INF, INF, 0, ANY_NAN, "inf - inf"},
        {SOP_SUB, PZ, PZ, 0, PZ, "+0 - +0"},
        {SOP_SUB, NZ, PZ, 0, NZ, "-0 - +0"},
        {SOP_SUB_PREV, ONE, NAN_W, THREE, M2, "a - previous; b unused"},
        {SOP_FRAC, MQ, 0, 0, 0x3F400000u, "frac(-0.25)"},
        {SOP_FRAC, MINF, 0, 0, ANY_NAN, "frac(-inf)"},
        {SOP_TRUNC, MQ, 0, 0, NZ, "trunc(-0.25)"},
        {SOP_FLOOR, MDEN, 0, 0, M1, "floor(-denormal)"},
        // The register-and-constant forms: constant (op) register.
        {SOP_MUL_CONST_0, TWO, THREE, 0, 0x40C00000u, "2 x 3"},
        {SOP_MUL_CONST_1, NZ, TWO, 0, NZ, "a plain product"},
        {SOP_MUL_CONST_0, PZ, INF, 0, ANY_NAN, "0 x inf"},
        {SOP_ADD_CONST_0, ONE, TWO, 0, THREE, "1 + 2"},
        {SOP_ADD_CONST_1, NZ, NZ, 0, NZ, "-0 + -0"},
        {SOP_SUB_CONST_0, 0x40A00000u, TWO, 0, THREE, "5 - 2: the constant first"},
        {SOP_SUB_CONST_1, INF, INF, 0, ANY_NAN, "inf - inf"},
    };
    // The effects are fresh for each row, so a flag set by one operation cannot be blamed on
    // another.
    for (const ScalarCase& c : cases) {
        AluEffects effects;
        expectScalar(c, effects);
        EXPECT_FALSE(effects.predicate) << c.what;
        EXPECT_FALSE(effects.killed) << c.what;
    }
}

// The compares of the scalar unit test their one operand against 0.0; the
// second selected component is never read (the regression of the scalar
// compare read as a compare of two values).
TEST(VarrowAlu, ScalarComparesTestOneValueAgainstZero) {
    // In several rows b is picked so that a compare of a with b would give the other answer: 5
    // with b = 5 must give 0 for SETE, and 1 with b = 2 must give 1 for SETGT. The outcome is the
    // value 1.0 or +0, and the predicate stays as it was; the PRED_SET opcodes are the ones that
    // write it.
    const ScalarCase cases[] = {
        {SOP_SETE, NZ, ONE, 0, ONE, "-0 == 0"},
        {SOP_SETE, PZ, 0x40A00000u, 0, ONE, "0 == 0 whatever b holds"},
        {SOP_SETE, 0x40A00000u, 0x40A00000u, 0, PZ, "5 is not 0 even when b is 5"},
        {SOP_SETE, NAN_W, NAN_W, 0, PZ, "NaN is not 0"},
        {SOP_SETE, DEN, PZ, 0, PZ, "a denormal is not 0"},
        {SOP_SETGT, DEN, INF, 0, ONE, "denormal > 0"},
        {SOP_SETGT, ONE, TWO, 0, ONE, "1 > 0 although b is 2"},
        {SOP_SETGT, NZ, MINF, 0, PZ, "-0 > 0 is false"},
        {SOP_SETGT, NAN_W, MINF, 0, PZ, "NaN > 0 is false"},
        {SOP_SETGTE, NZ, ONE, 0, ONE, "-0 >= 0"},
        {SOP_SETGTE, MDEN, MINF, 0, PZ, "-denormal >= 0 is false"},
        {SOP_SETGTE, INF, 0, 0, ONE, "inf >= 0"},
        {SOP_SETGTE, NAN_W, 0, 0, PZ, "NaN >= 0 is false"},
        {SOP_SETNE, NAN_W, PZ, 0, ONE, "NaN != 0"},
        {SOP_SETNE, NZ, ONE, 0, PZ, "-0 != 0 is false"},
        {SOP_SETNE, THREE, THREE, 0, ONE, "3 != 0 even when b is 3"},
    };
    for (const ScalarCase& c : cases) {
        AluEffects effects;
        expectScalar(c, effects);
        EXPECT_FALSE(effects.predicate) << c.what;
    }
}

// The results must match to the last bit. "In double" marks values computed in double precision
// and rounded once to single. The sine and cosine rows need more than a library call: 0x40490FDB
// is a little above pi and its true sine is about -8.7e-8, yet the expected word is +0, as is the
// cosine of the word nearest -pi/2. At the edge of the range, 2^-150 lies halfway between 0 and
// the smallest denormal and rounds to the even one, +0.
TEST(VarrowAlu, ScalarTranscendentals) {
    const ScalarCase cases[] = {
        {SOP_EXP_IEEE, PZ, 0, 0, ONE, "2^+0"},
        {SOP_EXP_IEEE, NZ, 0, 0, ONE, "2^-0"},
        {SOP_EXP_IEEE, THREE, 0, 0, 0x41000000u, "2^3"},
        {SOP_EXP_IEEE, M1, 0, 0, HALF, "2^-1"},
        {SOP_EXP_IEEE, HALF, 0, 0, 0x3FB504F3u, "2^0.5 in double"},
        {SOP_EXP_IEEE, MINF, 0, 0, PZ, "2^-inf"},
        {SOP_EXP_IEEE, INF, 0, 0, INF, "2^inf"},
        {SOP_EXP_IEEE, 0x43000000u, 0, 0, INF, "2^128 overflows"},
        {SOP_EXP_IEEE, 0xC3150000u, 0, 0, DEN, "2^-149 is the smallest denormal"},
        {SOP_EXP_IEEE, 0xC3160000u, 0, 0, PZ, "2^-150 rounds to +0"},
        {SOP_EXP_IEEE, NAN_W, 0, 0, ANY_NAN, "2^NaN"},

        {SOP_LOG_IEEE, ONE, 0, 0, PZ, "log 1"},
        {SOP_LOG_IEEE, TWO, 0, 0, ONE, "log 2"},
        {SOP_LOG_IEEE, 0x41000000u, 0, 0, THREE, "log 8"},
        {SOP_LOG_IEEE, 0x41200000u, 0, 0, 0x40549A78u, "log 10"},
        {SOP_LOG_IEEE, DEN, 0, 0, 0xC3150000u, "log of the smallest denormal is -149"},
        {SOP_LOG_IEEE, PZ, 0, 0, MINF, "log +0"},
        {SOP_LOG_IEEE, NZ, 0, 0, MINF, "log -0"},
        {SOP_LOG_IEEE, M1, 0, 0, ANY_NAN, "log -1"},
        {SOP_LOG_IEEE, MINF, 0, 0, ANY_NAN, "log -inf"},
        {SOP_LOG_IEEE, INF, 0, 0, INF, "log inf"},
        {SOP_LOG_IEEE, NAN_W, 0, 0, ANY_NAN, "log NaN"},
        {SOP_LOG_CLAMP, PZ, 0, 0, MINF, "the clamp variant computes the same"},
        {SOP_LOG_CLAMP, 0x41000000u, 0, 0, THREE, "log 8"},

        {SOP_RECIP_IEEE, TWO, 0, 0, HALF, "1/2"},
        {SOP_RECIP_IEEE, PZ, 0, 0, INF, "1/+0"},
        {SOP_RECIP_IEEE, NZ, 0, 0, MINF, "1/-0"},
        {SOP_RECIP_IEEE, INF, 0, 0, PZ, "1/inf"},
        {SOP_RECIP_IEEE, MINF, 0, 0, NZ, "1/-inf"},
        {SOP_RECIP_IEEE, NAN_W, 0, 0, ANY_NAN, "1/NaN"},
        {SOP_RECIP_IEEE, DEN, 0, 0, INF, "1/denormal overflows"},
        {SOP_RECIP_IEEE, MAXF, 0, 0, 0x00200000u, "1/FLT_MAX is a denormal"},
        {SOP_RECIP_CLAMP, PZ, 0, 0, INF, "the clamp variant computes the same"},
        {SOP_RECIP_CLAMP, MINF, 0, 0, NZ, "1/-inf"},
        {SOP_RECIP_FF, NZ, 0, 0, MINF, "the FF variant computes the same"},
        {SOP_RECIP_FF, INF, 0, 0, PZ, "1/inf"},

        {SOP_RECIPSQ_IEEE, FOUR, 0, 0, HALF, "1/sqrt 4"},
        {SOP_RECIPSQ_IEEE, ONE, 0, 0, ONE, "1/sqrt 1"},
        {SOP_RECIPSQ_IEEE, TWO, 0, 0, 0x3F3504F3u, "1/sqrt 2 in double"},
        {SOP_RECIPSQ_IEEE, PZ, 0, 0, INF, "1/sqrt +0"},
        {SOP_RECIPSQ_IEEE, NZ, 0, 0, MINF, "1/sqrt -0"},
        {SOP_RECIPSQ_IEEE, 0xC0800000u, 0, 0, ANY_NAN, "1/sqrt -4"},
        {SOP_RECIPSQ_IEEE, INF, 0, 0, PZ, "1/sqrt inf"},
        {SOP_RECIPSQ_IEEE, MINF, 0, 0, ANY_NAN, "1/sqrt -inf"},
        {SOP_RECIPSQ_IEEE, NAN_W, 0, 0, ANY_NAN, "1/sqrt NaN"},
        {SOP_RECIPSQ_IEEE, DEN, 0, 0, 0x64B504F3u, "1/sqrt 2^-149"},
        {SOP_RECIPSQ_CLAMP, PZ, 0, 0, INF, "the clamp variant computes the same"},
        {SOP_RECIPSQ_FF, NZ, 0, 0, MINF, "the FF variant computes the same"},

        {SOP_SQRT_IEEE, FOUR, 0, 0, TWO, "sqrt 4"},
        {SOP_SQRT_IEEE, TWO, 0, 0, 0x3FB504F3u, "sqrt 2"},
        {SOP_SQRT_IEEE, PZ, 0, 0, PZ, "sqrt +0"},
        {SOP_SQRT_IEEE, NZ, 0, 0, NZ, "sqrt -0"},
        {SOP_SQRT_IEEE, 0xC0800000u, 0, 0, ANY_NAN, "sqrt -4"},
        {SOP_SQRT_IEEE, INF, 0, 0, INF, "sqrt inf"},
        {SOP_SQRT_IEEE, MINF, 0, 0, ANY_NAN, "sqrt -inf"},
        {SOP_SQRT_IEEE, DEN, 0, 0, 0x1A3504F3u, "sqrt 2^-149"},
        {SOP_SQRT_IEEE, NAN_W, 0, 0, ANY_NAN, "sqrt NaN"},

        {SOP_SIN, PZ, 0, 0, PZ, "sin +0"},
        {SOP_SIN, NZ, 0, 0, NZ, "sin -0"},
        {SOP_SIN, 0x40490FDBu, 0, 0, PZ, "sin pi is exactly 0"},
        {SOP_SIN, 0xC0490FDBu, 0, 0, PZ, "sin -pi is exactly 0"},
        {SOP_SIN, 0x3FC90FDBu, 0, 0, ONE, "sin pi/2"},
        {SOP_SIN, 0xBFC90FDBu, 0, 0, M1, "sin -pi/2"},
        {SOP_SIN, ONE, 0, 0, 0x3F576AA4u, "sin 1 in double"},
        {SOP_SIN, DEN, 0, 0, DEN, "sin of a denormal"},
        {SOP_SIN, INF, 0, 0, ANY_NAN, "sin inf"},
        {SOP_SIN, NAN_W, 0, 0, ANY_NAN, "sin NaN"},
        {SOP_COS, NZ, 0, 0, ONE, "cos -0"},
        {SOP_COS, 0x40490FDBu, 0, 0, M1, "cos pi"},
        {SOP_COS, 0xBFC90FDBu, 0, 0, PZ, "cos -pi/2 is exactly 0"},
        {SOP_COS, ONE, 0, 0, 0x3F0A5140u, "cos 1 in double"},
        {SOP_COS, MINF, 0, 0, ANY_NAN, "cos -inf"},
        {SOP_COS, DEN, 0, 0, ONE, "cos of a denormal"},
    };
    // Only the value is checked in this loop; that opcodes without effects leave the flags alone
    // is covered for all of them by a later test.
    for (const ScalarCase& c : cases) {
        AluEffects effects;
        expectScalar(c, effects);
    }
}

// The result follows the counter of the vector pushes: 0 goes with a set predicate, anything else
// with a cleared one. SET_INV swaps 0 and 1, as an else needs, and leaves other values such as 5
// alone, since an outer region is off. SET_POP subtracts one and stops at 0: 3 gives 2 with the
// predicate clear, 1 and 0 both give +0 with it set. SET_RESTORE passes its operand through and
// sets the predicate when it equals 0, so -0 comes back as -0.
TEST(VarrowAlu, ScalarPredicateSets) {
    struct Case {
        uint32_t sop;
        uint32_t a;
        bool predicate;
        uint32_t result;
        const char* what;
    } cases[] = {
        {SOP_PRED_SETE, NZ, true, PZ, "-0 == 0"},
        {SOP_PRED_SETE, NAN_W, false, ONE, "NaN == 0"},
        {SOP_PRED_SETE, DEN, false, ONE, "denormal == 0"},
        {SOP_PRED_SETNE, NAN_W, true, PZ, "NaN != 0"},
        {SOP_PRED_SETNE, NZ, false, ONE, "-0 != 0"},
        {SOP_PRED_SETGT, DEN, true, PZ, "denormal > 0"},
        {SOP_PRED_SETGT, NZ, false, ONE, "-0 > 0"},
        {SOP_PRED_SETGTE, NZ, true, PZ, "-0 >= 0"},
        {SOP_PRED_SETGTE, MINF, false, ONE, "-inf >= 0"},
        {SOP_PRED_SET_INV, ONE, true, PZ, "1 sets it"},
        {SOP_PRED_SET_INV, PZ, false, ONE, "0 clears it and gives 1"},
        {SOP_PRED_SET_INV, NZ, false, ONE, "-0 is 0"},
        {SOP_PRED_SET_INV, 0x40A00000u, false, 0x40A00000u, "5 stays"},
        {SOP_PRED_SET_INV, NAN_W, false, ANY_NAN, "NaN stays"},
        {SOP_PRED_SET_POP, ONE, true, PZ, "1 - 1 <= 0 sets it"},
        {SOP_PRED_SET_POP, PZ, true, PZ, "0 - 1 <= 0 sets it"},
        {SOP_PRED_SET_POP, THREE, false, TWO, "3 - 1"},
        {SOP_PRED_SET_POP, NAN_W, false, ANY_NAN, "NaN - 1 is not <= 0"},
        {SOP_PRED_SET_CLR, ONE, false, MAXF, "clears it"},
        {SOP_PRED_SET_RESTORE, PZ, true, PZ, "0 sets it"},
        {SOP_PRED_SET_RESTORE, NZ, true, NZ, "-0 sets it and stays"},
        {SOP_PRED_SET_RESTORE, 0x469C4000u, false, 0x469C4000u, "20000 clears it"},
        {SOP_PRED_SET_RESTORE, NAN_W, false, ANY_NAN, "NaN clears it"},
    };
    for (const Case& c : cases) {
        // Each row starts from both predicate values. With one start only, an operation that did
        // not write the predicate could pass whenever the start happened to equal the expected
        // value.
        for (bool before : {false, true}) {
            AluEffects effects;
            effects.predicate = before;
            expectWord(c.result, scalarOperation(c.sop, c.a, ONE, ONE, effects),
                       std::to_string(c.sop) + ": " + c.what);
            EXPECT_EQ(effects.predicate, c.predicate) << c.what;
        }
    }
}

// Each opcode tests its one operand against 0, except KILLONE, which wants exactly 1.0: the next
// float up, 0x3F800001, does not kill. As in the vector unit, a NaN kills only under the not-equal
// test.
TEST(VarrowAlu, ScalarKills) {
    struct Case {
        uint32_t sop;
        uint32_t a;
        bool kills;
    } cases[] = {
        {SOP_KILLE, NZ, true},       {SOP_KILLE, DEN, false},    {SOP_KILLE, NAN_W, false},
        {SOP_KILLGT, NAN_W, false},  {SOP_KILLGT, DEN, true},    {SOP_KILLGT, NZ, false},
        {SOP_KILLGTE, NZ, true},     {SOP_KILLGTE, MDEN, false}, {SOP_KILLNE, NAN_W, true},
        {SOP_KILLNE, NZ, false},     {SOP_KILLONE, ONE, true},   {SOP_KILLONE, 0x3F800001u, false},
        {SOP_KILLONE, NAN_W, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sop) + " " + hex(c.a));
        AluEffects effects;
        // Here b and the previous result are 1.0, so an opcode that compared a with b instead of
        // with 0 would go wrong on rows such as KILLNE with -0.
        EXPECT_EQ(scalarOperation(c.sop, c.a, ONE, ONE, effects), c.kills ? ONE : PZ);
        EXPECT_EQ(effects.killed, c.kills);
        EXPECT_FALSE(effects.predicate);
    }
}

// The two ends treat special values differently: NaN of either sign becomes +0, and so does the
// negative denormal, but -0 is not below 0 and comes back as -0. A clamp built from min and max
// has to choose its operand order with care to keep both the NaN and the -0 rows.
TEST(VarrowAlu, SaturateClampsToZeroOne) {
    const struct {
        uint32_t in, out;
    } cases[] = {{ONE_H, ONE}, {M1, PZ},   {NZ, NZ},   {NAN_W, PZ}, {0xFFC00000u, PZ},
                 {DEN, DEN},   {MDEN, PZ}, {INF, ONE}, {MINF, PZ},  {HALF, HALF}};
    for (const auto& c : cases) EXPECT_EQ(hex(saturate(c.in)), hex(c.out)) << hex(c.in);
    // Four at once, each case in every lane.
    for (const auto& c : cases)
        for (uint32_t lane = 0; lane < 4; ++lane) {
            // The filler lanes mostly need clamping themselves, and only the lane holding the case
            // is compared, so the result must not depend on its neighbours.
            AluWord4 words = {MINF, NAN_W, TWO, NZ};
            words[lane] = c.in;
            EXPECT_EQ(hex(saturateLanes(words)[lane]), hex(c.out)) << hex(c.in) << " lane " << lane;
        }
}

// This guards the promise behind scalarOpcodeHasEffects: an opcode it reports as having no effects
// must truly leave all three fields alone, over zeros, infinities, NaN and a denormal. If an
// opcode gained an effect without being marked, this loop would show it.
TEST(VarrowAlu, ScalarOpcodesWithoutEffectsLeaveThemAsTheyWere) {
    // The interpreter keeps the predicate, a0 and the kill flag of an
    // instruction whose scalar opcode is not marked as changing them.
    const uint32_t values[] = {PZ, NZ, ONE, M1, TWO, INF, MINF, NAN_W, DEN};
    for (uint32_t sop = 0; sop < SOP_COUNT; ++sop) {
        if (scalarOpcodeHasEffects(sop)) continue;
        for (const bool predicate : {false, true})
            for (uint32_t a : values) {
                // The 7 in a0 is a value that loading any of these operands would not produce, so
                // a stray write shows up. The predicate is tried from both states for the same
                // reason.
                AluEffects effects{predicate, 7, false};
                scalarOperation(sop, a, a, a, effects);
                EXPECT_EQ(effects.predicate, predicate) << "scalar opcode " << sop << " " << hex(a);
                EXPECT_EQ(effects.a0, 7) << "scalar opcode " << sop << " " << hex(a);
                EXPECT_FALSE(effects.killed) << "scalar opcode " << sop << " " << hex(a);
            }
    }
}

// NaN serves as the sign of an opcode nobody implemented, so the operands must be ones for which a
// real operation has no reason to return NaN; hence small positive numbers, with no zero, infinity
// or negative among them.
TEST(VarrowAlu, EveryOpcodeIsComputed) {
    // No opcode of either unit falls through to the NaN of an unknown
    // operation on ordinary operands, opcode 41 (not an operation) aside.
    const uint32_t a[4] = {ONE, TWO, THREE, FOUR};
    for (uint32_t vop = 0; vop < VOP_COUNT; ++vop) {
        uint32_t out[4];
        AluEffects effects;
        vectorOperation(vop, a, a, a, out, effects);
        for (uint32_t w : out) EXPECT_FALSE(isNan(w)) << "vector opcode " << vop;
    }
    for (uint32_t sop = 0; sop < SOP_COUNT; ++sop) {
        AluEffects effects;
        // With b and the previous result both at 1.0, the guarded product and the forms that use
        // the previous result also get ordinary input.
        const uint32_t r = scalarOperation(sop, TWO, ONE, ONE, effects);
        // An equality, so it works both ways: opcode 41 must give NaN, and every other scalar
        // opcode must not. An opcode added to the enumeration without an implementation fails
        // here.
        EXPECT_EQ(isNan(r), sop == SOP_INVALID_41) << "scalar opcode " << sop;
    }
}

}  // namespace
