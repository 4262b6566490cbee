// Per-opcode constant evaluation: every evaluated opcode against values
// worked out independently (literal bit patterns, or plain float and double
// arithmetic of the host written out in the test), including NaN,
// infinities, signed zeros, denormals, out-of-range conversions and shift
// counts of 32 and more.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/ir/IrTestSupport.h"

namespace {

// Results start out as this marker, and a word that still equals it after the call means the
// evaluation wrote nothing. An opcode whose true result were this very word could not be told
// apart from one that gives no value.
constexpr uint32_t UNKNOWN = UNKNOWN_COMPONENT_VALUE;
constexpr uint32_t PLUS_ZERO = 0x00000000u;
constexpr uint32_t MINUS_ZERO = 0x80000000u;
constexpr uint32_t ONE = 0x3F800000u;
constexpr uint32_t MINUS_ONE = 0xBF800000u;
constexpr uint32_t PLUS_INF = 0x7F800000u;
constexpr uint32_t MINUS_INF = 0xFF800000u;
constexpr uint32_t QNAN = 0x7FC00000u;
// The same quiet NaN with the sign bit set. Logarithm, square root and some float-to-integer
// conversions treat the two differently, so both are needed as inputs.
constexpr uint32_t NEG_QNAN = 0xFFC00000u;
// Differs from QNAN in its low mantissa bits, so a case that expects this word shows that the
// operand came through unchanged and was not replaced by a default NaN.
constexpr uint32_t NAN_PAYLOAD = 0x7FC12345u;
constexpr uint32_t SMALLEST_DENORMAL = 0x00000001u;
constexpr uint32_t LARGEST_DENORMAL = 0x007FFFFFu;
constexpr uint32_t MINUS_SMALLEST_DENORMAL = 0x80000001u;
// The single-precision value nearest to pi, not pi itself, so a sine computed from it in double is
// not exactly zero.
constexpr uint32_t PI = 0x40490FDBu;
// The word of PI with the exponent lowered by one (0x40490FDB - 0x00800000), which makes it
// exactly half of that float.
constexpr uint32_t HALF_PI = 0x3FC90FDBu;
constexpr uint32_t FLOAT_MAX = 0x7F7FFFFFu;
// A marker for "any NaN" in expectations: the NaN an invalid operation
// produces is the host's default, not a value the evaluation picks.
constexpr uint32_t ANY_NAN = 0x7FFFFFFFu;

// Expectations compare words, not floats: a float compare would take -0.0 for +0.0 and would never
// match a NaN with itself.
uint32_t w(float f) { return std::bit_cast<uint32_t>(f); }
float f(uint32_t u) { return std::bit_cast<float>(u); }
// Rounds once, at the end. This models opcodes that compute in double and store a single, which
// can differ in the last bit from computing in single throughout.
uint32_t fromDouble(double d) { return w(static_cast<float>(d)); }
// An exponent of all ones with a non-zero mantissa, whatever the sign: 0xFFC00000 passes, while
// infinity, 0x7F800000, has mantissa 0 and does not.
bool isNaNWord(uint32_t u) { return (u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu) != 0; }

// One row of an expectation table. Operands are raw words, so a float has to go through w(), while
// a plain 7 is the integer word 7 and not 7.0.
struct Case {
    uint32_t id;
    // Rows for opcodes with fewer than three operands fill the rest with 0.
    uint32_t a, b, c;
    std::optional<uint32_t> expected;  // ANY_NAN: some NaN; nullopt: no value
    // Printed when the row fails. The number that starts many of these labels is the opcode's
    // numeric id.
    const char* what;
};

// GoogleTest builds a new fixture for each TEST_F, so a change one test makes to the context does
// not reach the next test.
class Evaluation : public ::testing::Test {
protected:
    // One component through the opcode's descriptor; nullopt when the
    // unknown marker stays.
    std::optional<uint32_t> eval(uint32_t id, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
        // The operands start at index 1: a, b and c sit in slots 1 to 3, and slot 0 holds the
        // marker. Shifting them by one would feed each opcode the wrong operand.
        const uint32_t record[4] = {UNKNOWN, a, b, c};
        uint32_t result = UNKNOWN;
        // The descriptor is dereferenced without a check, so id must be one that the table knows.
        evaluateComponent(*OpcodeTable::find(id), &result, record, t.ctx);
        if (result == UNKNOWN) return std::nullopt;
        return result;
    }
    // Runs a whole dot product over three four-component sources given as floats, first component
    // first. Unlike eval it returns the raw word, so an opcode without a dot product shows up as
    // UNKNOWN and not as nullopt.
    uint32_t dot(uint32_t id, std::initializer_list<float> s1, std::initializer_list<float> s2,
                 std::initializer_list<float> s3) {
        // Writes one word per list element with no bound check. Each list therefore needs exactly
        // four values: a shorter one leaves words uninitialized, a longer one writes past the
        // array.
        const auto toWords = [](std::initializer_list<float> values, uint32_t* words) {
            int k = 0;
            for (float v : values) words[k++] = w(v);
        };
        uint32_t a[4], b[4], c[4];
        toWords(s1, a);
        toWords(s2, b);
        toWords(s3, c);
        uint32_t result = UNKNOWN;
        evaluateDotProduct(*OpcodeTable::find(id), &result, a, b, c, t.ctx);
        return result;
    }
    // Each case through eval: the expected word, some NaN, or no value.
    void expectCases(const std::vector<Case>& cases) {
        // Rows run in table order, and a failed EXPECT lets the next row run, so one pass can
        // report several wrong rows.
        for (const Case& k : cases) {
            const std::optional<uint32_t> got = eval(k.id, k.a, k.b, k.c);
            if (!k.expected) {
                // Dereferencing got in the message is valid because GoogleTest evaluates the
                // streamed operands only when the check fails, and here a failure means that got
                // holds a value.
                EXPECT_FALSE(got.has_value()) << k.what << ": got " << std::hex << *got;
            } else if (*k.expected == ANY_NAN) {
                // An ASSERT and not an EXPECT, since the next line dereferences got. It returns
                // from expectCases, so a missing value also ends the remaining rows of the table.
                ASSERT_TRUE(got.has_value()) << k.what;
                EXPECT_TRUE(isNaNWord(*got)) << k.what << ": got " << std::hex << *got;
            } else {
                ASSERT_TRUE(got.has_value()) << k.what;
                EXPECT_EQ(*got, *k.expected)
                    << k.what << std::hex << ": got " << *got << " expected " << *k.expected;
            }
        }
    }

    // Shared by eval and dot, which both pass its ctx. The trigonometry test changes the target in
    // that ctx to alter what eval computes.
    TestIrContext t;
};

// Lets a table row say that no value is expected, as opposed to a NaN or a zero.
const std::optional<uint32_t> NONE = std::nullopt;

// The zero-factor product gives +0.0 whenever a factor is zero of either
// sign, even against infinity or NaN; otherwise the single-precision
// product.
TEST(MultiplyZeroFactor, ZeroBeatsInfinityAndNaN) {
    EXPECT_EQ(w(multiplyZeroFactor(0.0f, f(PLUS_INF))), PLUS_ZERO);
    // A plain product of -inf and -0.0 would be NaN. The zero may stand in either position, so the
    // rule has to look at both factors.
    EXPECT_EQ(w(multiplyZeroFactor(f(MINUS_INF), -0.0f)), PLUS_ZERO);
    EXPECT_EQ(w(multiplyZeroFactor(f(QNAN), 0.0f)), PLUS_ZERO);
    // The plain product is -0.0 here. Expecting +0.0 shows that the zero result is a fixed
    // constant and does not take its sign from the factors.
    EXPECT_EQ(w(multiplyZeroFactor(-0.0f, 5.0f)), PLUS_ZERO);
    EXPECT_EQ(w(multiplyZeroFactor(-2.0f, 3.0f)), w(-6.0f));
    // A denormal factor is not zero: the product underflows to -0.0.
    EXPECT_EQ(w(multiplyZeroFactor(f(SMALLEST_DENORMAL), -0.5f)), MINUS_ZERO);
    // With no zero factor the NaN goes through the ordinary multiplication, so the zero rule does
    // not hide NaNs in general.
    EXPECT_TRUE(isNaNWord(w(multiplyZeroFactor(f(QNAN), 2.0f))));
}

// The single-precision binary operations agree bit for bit with the host's
// IEEE arithmetic on a table of rounding cases, denormals, signed zeros,
// infinities and NaNs: add (17, 50), the plain multiplies (52, 183) and the
// zero-factor multiply (18), every operand pair of the table.
TEST_F(Evaluation, BinaryFloatOperationsMatchHostArithmetic) {
    // Eighteen values, crossed with themselves below, give 324 ordered pairs. Each pair is met in
    // both orders, so an evaluation that swapped or special-cased one operand would show up.
    const std::vector<float> values = {
        1.0f,
        f(0x33800000u),  // 2^-24: 1 + 2^-24 is a tie, rounds to 1
        f(0x34400000u),  // 3 * 2^-24: rounds up
        16777216.0f,
        -16777216.0f,
        0.1f,
        -3.0f,
        f(PLUS_ZERO),
        f(MINUS_ZERO),
        f(PLUS_INF),
        f(MINUS_INF),
        f(QNAN),
        f(SMALLEST_DENORMAL),
        f(LARGEST_DENORMAL),
        f(MINUS_SMALLEST_DENORMAL),
        f(FLOAT_MAX),
        f(0x00800000u),  // smallest normal
        0.5f,
    };
    for (float a : values) {
        for (float b : values) {
            // The reference values are computed in float on the host. NaN results are compared
            // word for word too, so the evaluation must yield the same NaN word as these
            // expressions.
            const float sum = a + b;
            const float product = a * b;
            // Restates the zero-factor rule independently of multiplyZeroFactor. The compare holds
            // for -0.0 as well, so -0.0 * -3.0 gives +0.0, and so does 0.0 * inf, where the plain
            // product is NaN.
            const float zeroFactor = (a == 0.0f || b == 0.0f) ? 0.0f : product;
            EXPECT_EQ(*eval(OP_ADD_V, w(a), w(b)), w(sum)) << a << " + " << b;
            EXPECT_EQ(*eval(OP_ADD_S, w(a), w(b)), w(sum)) << a << " + " << b;
            // The two plain multiplies share one expectation. Only the zero-factor form below
            // parts from it, on pairs that contain a zero.
            EXPECT_EQ(*eval(OP_MUL_S, w(a), w(b)), w(product)) << a << " * " << b;
            EXPECT_EQ(*eval(OP_MUL_NZ, w(a), w(b)), w(product)) << a << " * " << b;
            EXPECT_EQ(*eval(OP_MUL_V, w(a), w(b)), w(zeroFactor)) << a << " * " << b;
            // Depends on a alone and is simply repeated for each b. Mapping a missing value to
            // UNKNOWN lets one compare cover both outcomes: +0.0 must give no value, while -0.0
            // must give the host's 1 / -0.0, which is -inf.
            EXPECT_EQ(eval(OP_RECIP_IEEE_S, w(a)).value_or(UNKNOWN),
                      w(a) == PLUS_ZERO ? UNKNOWN : w(1.0f / a))
                << "1 / " << a;
        }
    }
}

// Pins add to literal words where the table above relies on host arithmetic. 1 + 3 * 2^-24 lies
// halfway between 0x3F800001 and 0x3F800002, and the even mantissa wins. Near 2^24 floats are 2
// apart, so 2^24 + 3 is a tie between +2 and +4 and goes to +4. The denormal rows would fail if
// denormals were flushed to zero.
TEST_F(Evaluation, AddRoundingCases) {
    expectCases((std::vector<Case>{
        {OP_ADD_V, w(1.0f), 0x33800000u, 0, ONE, "1 + 2^-24 ties to even"},
        {OP_ADD_V, w(1.0f), 0x34400000u, 0, 0x3F800002u, "1 + 3*2^-24 rounds up"},
        {OP_ADD_V, w(16777216.0f), w(1.0f), 0, w(16777216.0f), "2^24 + 1 stays 2^24"},
        {OP_ADD_V, w(16777216.0f), w(3.0f), 0, w(16777220.0f), "2^24 + 3 rounds to even"},
        {OP_ADD_V, MINUS_ZERO, MINUS_ZERO, 0, MINUS_ZERO, "-0 + -0"},
        {OP_ADD_V, MINUS_ZERO, PLUS_ZERO, 0, PLUS_ZERO, "-0 + +0"},
        {OP_ADD_V, SMALLEST_DENORMAL, SMALLEST_DENORMAL, 0, 0x00000002u, "denormals add"},
        {OP_ADD_V, LARGEST_DENORMAL, SMALLEST_DENORMAL, 0, 0x00800000u, "to the first normal"},
        {OP_ADD_V, FLOAT_MAX, FLOAT_MAX, 0, PLUS_INF, "overflow"},
        {OP_ADD_V, PLUS_INF, MINUS_INF, 0, ANY_NAN, "inf - inf"},
        {OP_ADD_S, w(2.0f), w(-2.0f), 0, PLUS_ZERO, "x - x is +0"},
    }));
}

// Runs the same operands through the zero-factor and the plain multiplies to keep them apart. In
// the row "+0 + -0" the product -0 * 3 becomes +0.0, and +0.0 + -0.0 is +0.0; a plain product
// would leave -0.0. In the rounding row the square of 1 + 2^-12 is a tie that rounds to
// 0x3F801000, so adding -1 leaves exactly 2^-11.
TEST_F(Evaluation, MultiplyForms) {
    expectCases((std::vector<Case>{
        {OP_MUL_V, PLUS_ZERO, PLUS_INF, 0, PLUS_ZERO, "18: 0 * inf"},
        {OP_MUL_S, PLUS_ZERO, PLUS_INF, 0, ANY_NAN, "52: 0 * inf"},
        {OP_MUL_NZ, PLUS_ZERO, PLUS_INF, 0, ANY_NAN, "183: 0 * inf"},
        {OP_MUL_V, MINUS_ZERO, w(3.0f), 0, PLUS_ZERO, "18: -0 * 3 is +0"},
        {OP_MUL_S, MINUS_ZERO, w(3.0f), 0, MINUS_ZERO, "52: -0 * 3 is -0"},
        {OP_MUL_V, QNAN, MINUS_ZERO, 0, PLUS_ZERO, "18: NaN * -0"},
        {OP_MULADD_V, PLUS_ZERO, PLUS_INF, w(1.5f), w(1.5f), "19: 0 * inf + c"},
        {OP_MULADD_V, w(2.0f), w(3.0f), w(1.0f), w(7.0f), "19"},
        {OP_MULADD_V, MINUS_ZERO, w(3.0f), MINUS_ZERO, PLUS_ZERO, "19: +0 + -0"},
        // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: the product rounds before the
        // add (a fused form would keep the 2^-24).
        {OP_MULADD_V, 0x3F800800u, 0x3F800800u, w(-1.0f), w(f(0x3F801000u) - 1.0f),
         "19 rounds the product first"},
    }));
}

// Floor moves a tiny negative denormal all the way to -1, so denormals count as real values here.
// Fraction is a minus its floor: -0.25 - (-1) = 0.75, and inf - inf is NaN. Its result can reach
// 1.0, so code that uses it must not assume a value below 1. Truncation keeps the sign when it
// reaches zero: -0.25 gives -0.0.
TEST_F(Evaluation, FloorFractionTruncation) {
    expectCases((std::vector<Case>{
        {OP_FLOOR_V, w(-0.5f), 0, 0, MINUS_ONE, "floor -0.5"},
        {OP_FLOOR_V, w(2.5f), 0, 0, w(2.0f), "floor 2.5"},
        {OP_FLOOR_V, MINUS_ZERO, 0, 0, MINUS_ZERO, "floor -0"},
        {OP_FLOOR_V, MINUS_SMALLEST_DENORMAL, 0, 0, MINUS_ONE, "floor of a negative denormal"},
        {OP_FLOOR_V, MINUS_INF, 0, 0, MINUS_INF, "floor -inf"},
        {OP_FRAC_V, w(-0.25f), 0, 0, w(0.75f), "frac -0.25"},
        {OP_FRAC_V, w(1.25f), 0, 0, w(0.25f), "frac 1.25"},
        // In double -1e-30 - floor(-1e-30) = 1 - 1e-30, which rounds to 1.0.
        {OP_FRAC_V, w(-1e-30f), 0, 0, ONE, "frac of a tiny negative is 1.0"},
        {OP_FRAC_V, PLUS_INF, 0, 0, ANY_NAN, "frac inf"},
        {OP_TRUNC_V, w(-2.5f), 0, 0, w(-2.0f), "trunc -2.5"},
        {OP_TRUNC_V, w(2.5f), 0, 0, w(2.0f), "trunc 2.5"},
        {OP_TRUNC_V, w(-0.25f), 0, 0, MINUS_ZERO, "trunc -0.25"},
        {OP_TRUNC_V, w(1.5f), 0, 0, ONE, "trunc 1.5"},
        {OP_TRUNC_V, MINUS_ZERO, 0, 0, MINUS_ZERO, "trunc -0"},
        {OP_TRUNC_V, MINUS_SMALLEST_DENORMAL, 0, 0, MINUS_ZERO, "trunc negative denormal"},
        {OP_TRUNC_V, MINUS_INF, 0, 0, MINUS_INF, "trunc -inf"},
        {OP_TRUNC_V, QNAN, 0, 0, ANY_NAN, "trunc NaN"},
    }));
}

// Maximum and minimum answer b unless the compare holds, so NaN in either
// position gives b, word for word (a NaN's payload included).
TEST_F(Evaluation, MaximumMinimumAndSelects) {
    expectCases((std::vector<Case>{
        {OP_MAX_V, QNAN, w(1.0f), 0, ONE, "max(NaN, 1)"},
        {OP_MAX_V, w(1.0f), NAN_PAYLOAD, 0, NAN_PAYLOAD, "max(1, NaN)"},
        {OP_MAX_V, MINUS_ZERO, PLUS_ZERO, 0, MINUS_ZERO, "max(-0, +0): equal, so a"},
        {OP_MAX_V, w(-3.0f), w(2.0f), 0, w(2.0f), "max"},
        {OP_MIN_V, QNAN, w(1.0f), 0, ONE, "min(NaN, 1)"},
        {OP_MIN_V, w(1.0f), NAN_PAYLOAD, 0, NAN_PAYLOAD, "min(1, NaN)"},
        {OP_MIN_V, w(-3.0f), w(2.0f), 0, w(-3.0f), "min"},
        {OP_CNDE_V, MINUS_ZERO, 7, 9, 7, "35: -0 counts as zero"},
        {OP_CNDE_V, SMALLEST_DENORMAL, 7, 9, 9, "35: a denormal is not zero"},
        {OP_CNDE_V, QNAN, 7, 9, 9, "35: NaN"},
        {OP_CNDGTE_V, MINUS_ZERO, 7, 9, 7, "36: -0 >= 0"},
        {OP_CNDGTE_V, MINUS_SMALLEST_DENORMAL, 7, 9, 9, "36: negative denormal"},
        {OP_CNDGTE_V, QNAN, 7, 9, 9, "36: NaN"},
        {OP_CNDGT_V, PLUS_ZERO, 7, 9, 9, "37: 0 is not > 0"},
        {OP_CNDGT_V, SMALLEST_DENORMAL, 7, 9, 7, "37: denormal > 0"},
        {OP_CNDGT_V, PLUS_INF, 7, 9, 7, "37: inf"},
        {OP_CNDGT_V, QNAN, 7, 9, 9, "37: NaN"},
        {OP_MOV, NAN_PAYLOAD, 0, 0, NAN_PAYLOAD, "48 keeps the word"},
        {OP_MOV, 0x7F800001u, 0, 0, 0x7F800001u, "48 keeps a signalling NaN"},
    }));
}

// Float compares write 1.0 or 0.0 and compare as IEEE values.
TEST_F(Evaluation, FloatCompares) {
    expectCases((std::vector<Case>{
        {OP_SETE_V, PLUS_ZERO, MINUS_ZERO, 0, ONE, "38: +0 == -0"},
        {OP_SETE_V, QNAN, QNAN, 0, PLUS_ZERO, "38: NaN != NaN"},
        {OP_SETE_V, w(2.0f), w(2.0f), 0, ONE, "38"},
        {OP_SETGT_V, w(2.0f), w(1.0f), 0, ONE, "39"},
        {OP_SETGT_V, QNAN, w(1.0f), 0, PLUS_ZERO, "39: NaN"},
        {OP_SETGT_V, PLUS_ZERO, MINUS_ZERO, 0, PLUS_ZERO, "39: +0 > -0 is false"},
        {OP_SETGTE_V, w(1.0f), w(1.0f), 0, ONE, "40"},
        {OP_SETGTE_V, MINUS_ZERO, PLUS_ZERO, 0, ONE, "40: -0 >= +0"},
        {OP_SETGTE_V, w(1.0f), QNAN, 0, PLUS_ZERO, "40: NaN"},
        {OP_SETNE_V, QNAN, QNAN, 0, ONE, "41: NaN != NaN"},
        {OP_SETNE_V, w(1.0f), w(1.0f), 0, PLUS_ZERO, "41"},
    }));
}

TEST_F(Evaluation, ExponentAndLogarithm) {
    // The factor 1 / ln 2, rounded to single before it is used. Keeping it in double would change
    // the last bits of the expected logarithms.
    const float k = static_cast<float>(1.0 / std::log(2.0));
    // Natural logarithm in double, rounded to single, then multiplied in single: three roundings
    // in a fixed order. The cases below match bit for bit, so the order of the casts matters.
    auto hostLog = [k](float a) { return w(k * static_cast<float>(std::log(double{a}))); };
    // In the exponent rows 2^128 is finite in double and becomes infinite only on the way to
    // single, while 2^-150 is half the smallest denormal and ties to zero. The logarithm gives no
    // value for either zero or for an input with the sign bit set, NaN included; a NaN without the
    // sign bit gives NaN.
    expectCases((std::vector<Case>{
        {OP_EXP_IEEE_S, PLUS_ZERO, 0, 0, ONE, "2^+0"},
        {OP_EXP_IEEE_S, MINUS_ZERO, 0, 0, ONE, "2^-0"},
        {OP_EXP_IEEE_S, w(3.0f), 0, 0, w(8.0f), "2^3"},
        {OP_EXP_IEEE_S, w(-1.0f), 0, 0, w(0.5f), "2^-1"},
        {OP_EXP_IEEE_S, w(0.5f), 0, 0, fromDouble(std::pow(2.0, 0.5)), "2^0.5 in double"},
        {OP_EXP_IEEE_S, w(128.0f), 0, 0, PLUS_INF, "2^128 overflows single"},
        {OP_EXP_IEEE_S, w(-149.0f), 0, 0, SMALLEST_DENORMAL, "2^-149"},
        {OP_EXP_IEEE_S, w(-150.0f), 0, 0, PLUS_ZERO, "2^-150 ties to zero"},
        {OP_EXP_IEEE_S, MINUS_INF, 0, 0, PLUS_ZERO, "2^-inf"},
        {OP_EXP_IEEE_S, QNAN, 0, 0, ANY_NAN, "2^NaN"},
        {OP_LOG_IEEE_S, w(8.0f), 0, 0, w(3.0f), "log 8 exactly 3"},
        {OP_LOG_CLAMP_S, w(0.5f), 0, 0, w(-1.0f), "log 0.5 exactly -1"},
        {OP_LOG_IEEE_S, ONE, 0, 0, PLUS_ZERO, "log 1"},
        {OP_LOG_IEEE_S, PLUS_ZERO, 0, 0, NONE, "log +0"},
        {OP_LOG_IEEE_S, MINUS_ZERO, 0, 0, NONE, "log -0"},
        {OP_LOG_IEEE_S, w(-1.0f), 0, 0, NONE, "log -1"},
        {OP_LOG_IEEE_S, MINUS_INF, 0, 0, NONE, "log -inf"},
        {OP_LOG_IEEE_S, NEG_QNAN, 0, 0, NONE, "log of a NaN with the sign bit"},
        {OP_LOG_IEEE_S, QNAN, 0, 0, ANY_NAN, "log of a NaN without the sign bit"},
        {OP_LOG_IEEE_S, PLUS_INF, 0, 0, PLUS_INF, "log inf"},
        {OP_LOG_IEEE_S, w(2.0f), 0, 0, hostLog(2.0f), "log 2 by the single-precision product"},
        {OP_LOG_IEEE_S, w(10.0f), 0, 0, hostLog(10.0f), "log 10"},
        {OP_LOG_IEEE_S, SMALLEST_DENORMAL, 0, 0, hostLog(f(SMALLEST_DENORMAL)), "log denormal"},
        // The product of rounded factors is not exact for every power of
        // two: 2^13 gives 12.999999.
        {OP_LOG_IEEE_S, w(8192.0f), 0, 0, hostLog(8192.0f), "log 2^13"},
    }));
    // Proves that the 2^13 row has force: if the product happened to give exactly 13.0, that row
    // could not tell this method from an exact base-2 logarithm.
    EXPECT_NE(*eval(OP_LOG_IEEE_S, w(8192.0f)), w(13.0f));
}

// The special inputs differ by opcode. A reciprocal has no value for +0 but gives -inf for -0. The
// reciprocal root has none for either zero, for negatives or for NaN. The square root accepts +0
// and a NaN without the sign bit, yet has no value for -0. The root rows with 2 round once from
// double, while 1 / 3 is a single-precision division.
TEST_F(Evaluation, ReciprocalsAndRoots) {
    expectCases((std::vector<Case>{
        {OP_RECIP_IEEE_S, PLUS_ZERO, 0, 0, NONE, "1 / +0"},
        {OP_RECIP_CLAMP_S, MINUS_ZERO, 0, 0, MINUS_INF, "1 / -0"},
        {OP_RECIP_FF_S, PLUS_INF, 0, 0, PLUS_ZERO, "1 / inf"},
        {OP_RECIP_FF_S, MINUS_INF, 0, 0, MINUS_ZERO, "1 / -inf"},
        {OP_RECIP_IEEE_S, w(4.0f), 0, 0, w(0.25f), "1 / 4"},
        {OP_RECIP_IEEE_S, w(3.0f), 0, 0, w(1.0f / 3.0f), "1 / 3 in single"},
        {OP_RECIP_IEEE_S, SMALLEST_DENORMAL, 0, 0, PLUS_INF, "1 / denormal overflows"},
        {OP_RECIPSQ_IEEE_S, ONE, 0, 0, ONE, "rsq 1"},
        {OP_RECIPSQ_CLAMP_S, w(4.0f), 0, 0, w(0.5f), "rsq 4"},
        {OP_RECIPSQ_FF_S, w(2.0f), 0, 0, fromDouble(1.0 / std::sqrt(2.0)), "rsq 2 in double"},
        {OP_RECIPSQ_IEEE_S, PLUS_ZERO, 0, 0, NONE, "rsq +0"},
        {OP_RECIPSQ_IEEE_S, MINUS_ZERO, 0, 0, NONE, "rsq -0"},
        {OP_RECIPSQ_IEEE_S, w(-4.0f), 0, 0, NONE, "rsq -4"},
        {OP_RECIPSQ_IEEE_S, QNAN, 0, 0, NONE, "rsq NaN"},
        {OP_RECIPSQ_IEEE_S, PLUS_INF, 0, 0, PLUS_ZERO, "rsq inf"},
        {OP_SQRT_IEEE, w(-4.0f), 0, 0, NONE, "sqrt -4"},
        {OP_SQRT_IEEE, MINUS_ZERO, 0, 0, NONE, "sqrt -0"},
        {OP_SQRT_IEEE, NEG_QNAN, 0, 0, NONE, "sqrt of a NaN with the sign bit"},
        {OP_SQRT_IEEE, ONE, 0, 0, ONE, "sqrt 1"},
        {OP_SQRT_IEEE, PLUS_ZERO, 0, 0, PLUS_ZERO, "sqrt +0"},
        {OP_SQRT_IEEE, w(4.0f), 0, 0, w(2.0f), "sqrt 4"},
        {OP_SQRT_IEEE, w(2.0f), 0, 0, fromDouble(std::sqrt(2.0)), "sqrt 2 in double"},
        {OP_SQRT_IEEE, PLUS_INF, 0, 0, PLUS_INF, "sqrt inf"},
        {OP_SQRT_IEEE, QNAN, 0, 0, ANY_NAN, "sqrt NaN"},
    }));
}

// Setting the top bit of PI or HALF_PI gives the negated angle. At plus and minus pi the sine must
// be exactly +0.0, never -0.0, yet an input of -0.0 keeps its sign. These exact results have to be
// picked by argument, because the double routines miss zero at the rounded constants.
TEST_F(Evaluation, SineAndCosine) {
    expectCases((std::vector<Case>{
        {OP_SIN_S, PI, 0, 0, PLUS_ZERO, "sin pi exactly 0"},
        {OP_SIN_S, PI | 0x80000000u, 0, 0, PLUS_ZERO, "sin -pi"},
        {OP_SIN_S, HALF_PI, 0, 0, ONE, "sin pi/2"},
        {OP_SIN_S, HALF_PI | 0x80000000u, 0, 0, MINUS_ONE, "sin -pi/2 exactly -1"},
        {OP_SIN_S, PLUS_ZERO, 0, 0, PLUS_ZERO, "sin +0"},
        {OP_SIN_S, MINUS_ZERO, 0, 0, MINUS_ZERO, "sin -0"},
        {OP_SIN_S, w(1.0f), 0, 0, fromDouble(std::sin(1.0)), "sin 1 in double"},
        {OP_SIN_S, PLUS_INF, 0, 0, ANY_NAN, "sin inf"},
        {OP_COS_S, HALF_PI, 0, 0, PLUS_ZERO, "cos pi/2 exactly 0"},
        {OP_COS_S, PI, 0, 0, MINUS_ONE, "cos pi"},
        {OP_COS_S, PI | 0x80000000u, 0, 0, MINUS_ONE, "cos -pi"},
        {OP_COS_S, MINUS_ZERO, 0, 0, ONE, "cos -0"},
        {OP_COS_S, w(1.0f), 0, 0, fromDouble(std::cos(1.0)), "cos 1 in double"},
        {OP_COS_S, QNAN, 0, 0, ANY_NAN, "cos NaN"},
    }));
    // Without the special cases the double routines give tiny non-zeros.
    EXPECT_NE(fromDouble(std::sin(static_cast<double>(f(PI)))), PLUS_ZERO);
}

// Sine and cosine read their argument through the target's transform.
TEST_F(Evaluation, TrigonometryUsesTheTargetsArgumentTransform) {
    struct HalvingTarget : TestTarget {
        // Takes and returns the argument as a word, hence the conversion each way. Halving makes
        // the transform visible: an operand of 2.0 must give the sine of 1.0.
        uint32_t mapTrigonometricArgument(uint32_t value) const override {
            return w(f(value) * 0.5f);
        }
    } target;
    t.ctx.target = &target;
    EXPECT_EQ(*eval(OP_SIN_S, w(2.0f)), fromDouble(std::sin(1.0)));
    // Doubling and then halving a float of this size is exact, so the cosine sees the very word PI
    // and gives -1. Without the transform it would be the cosine of two pi, which is near +1.
    EXPECT_EQ(*eval(OP_COS_S, w(2.0f * f(PI))), MINUS_ONE);
    // Besides testing the case without a target, this drops the pointer to the local object before
    // that object goes out of scope; the context belongs to the fixture and lives longer.
    t.ctx.target = nullptr;  // no target: the identity
    EXPECT_EQ(*eval(OP_SIN_S, w(1.0f)), fromDouble(std::sin(1.0)));
}

// The conversions differ in rounding and in NaN handling. 242 and 290 drop the fraction and turn
// NaN into 0, while 243 and 244 turn a NaN with the sign bit into INT_MIN. The rows of 243 agree
// with the floor of a + 0.5: -2.5 gives -2 and -0.6 gives floor(-0.1) = -1. For 290 negatives give
// 0, and 3e9 must survive, so it cannot go through a signed conversion.
TEST_F(Evaluation, FloatToIntegerConversionsClamp) {
    expectCases((std::vector<Case>{
        {OP_F2I, w(3.0e9f), 0, 0, 0x7FFFFFFFu, "242: 3e9 clamps"},
        {OP_F2I, w(-3.0e9f), 0, 0, 0x80000000u, "242: -3e9 clamps"},
        {OP_F2I, QNAN, 0, 0, 0u, "242: NaN"},
        {OP_F2I, NEG_QNAN, 0, 0, 0u, "242: NaN with the sign bit"},
        {OP_F2I, PLUS_INF, 0, 0, 0x7FFFFFFFu, "242: inf"},
        {OP_F2I, MINUS_INF, 0, 0, 0x80000000u, "242: -inf"},
        {OP_F2I, w(2147483648.0f), 0, 0, 0x7FFFFFFFu, "242: 2^31"},
        {OP_F2I, w(-2147483648.0f), 0, 0, 0x80000000u, "242: -2^31"},
        {OP_F2I, w(2147483520.0f), 0, 0, 2147483520u, "242: largest float below 2^31"},
        {OP_F2I, w(-2.7f), 0, 0, 0xFFFFFFFEu, "242: -2.7 truncates"},
        {OP_F2I, MINUS_ZERO, 0, 0, 0u, "242: -0"},
        {OP_F2I_RND, w(-2.5f), 0, 0, 0xFFFFFFFEu, "243: -2.5 gives -2"},
        {OP_F2I_RND, w(2.5f), 0, 0, 3u, "243: 2.5 gives 3"},
        {OP_F2I_RND, w(-0.5f), 0, 0, 0u, "243: -0.5 gives 0"},
        {OP_F2I_RND, w(-0.6f), 0, 0, 0xFFFFFFFFu, "243: -0.6 gives -1"},
        // The sum is single precision: 0.49999997 + 0.5 rounds to 1.0.
        {OP_F2I_RND, w(0.49999997f), 0, 0, 1u, "243: sum rounded in single"},
        {OP_F2I_RND, QNAN, 0, 0, 0x7FFFFFFFu, "243: NaN"},
        {OP_F2I_RND, NEG_QNAN, 0, 0, 0x80000000u, "243: NaN with the sign bit"},
        {OP_F2I_RND, w(3.0e9f), 0, 0, 0x7FFFFFFFu, "243: clamp"},
        {OP_F2I_RND, MINUS_INF, 0, 0, 0x80000000u, "243: -inf"},
        {OP_F2I_RND, w(-2147483520.0f), 0, 0, 0x80000080u, "243: near the low end"},
        {OP_F2I_FLR, w(-2.5f), 0, 0, 0xFFFFFFFDu, "244: -2.5 gives -3"},
        {OP_F2I_FLR, w(2.5f), 0, 0, 2u, "244: 2.5 gives 2"},
        {OP_F2I_FLR, w(-2.0f), 0, 0, 0xFFFFFFFEu, "244: -2 stays"},
        {OP_F2I_FLR, MINUS_ZERO, 0, 0, 0u, "244: -0"},
        {OP_F2I_FLR, MINUS_SMALLEST_DENORMAL, 0, 0, 0xFFFFFFFFu, "244: negative denormal"},
        {OP_F2I_FLR, QNAN, 0, 0, 0x7FFFFFFFu, "244: NaN"},
        {OP_F2I_FLR, NEG_QNAN, 0, 0, 0x80000000u, "244: NaN with the sign bit"},
        {OP_F2I_FLR, w(-3.0e9f), 0, 0, 0x80000000u, "244: clamp"},
        {OP_F2U, w(3.0e9f), 0, 0, 3000000000u, "290: 3e9 is not clamped"},
        {OP_F2U, w(-1.0f), 0, 0, 0u, "290: -1"},
        {OP_F2U, w(5.0e9f), 0, 0, 0xFFFFFFFFu, "290: 5e9"},
        {OP_F2U, MINUS_ZERO, 0, 0, 0u, "290: -0"},
        {OP_F2U, QNAN, 0, 0, 0u, "290: NaN"},
        {OP_F2U, PLUS_INF, 0, 0, 0xFFFFFFFFu, "290: inf"},
        {OP_F2U, MINUS_INF, 0, 0, 0u, "290: -inf"},
        {OP_F2U, w(4294967040.0f), 0, 0, 0xFFFFFF00u, "290: largest float below 2^32"},
        {OP_F2U, w(4294967296.0f), 0, 0, 0xFFFFFFFFu, "290: 2^32"},
        {OP_F2U, w(1.9f), 0, 0, 1u, "290: truncates"},
    }));
}

// A float holds 24 significant bits, so larger integers may round. 2^24 + 1 is a tie that goes
// down to 2^24, and 2^24 + 3 a tie that goes up to 2^24 + 4. The word 0x80000000 tells the two
// opcodes apart: -2^31 as signed, +2^31 as unsigned.
TEST_F(Evaluation, IntegerToFloatConversionsRoundToNearest) {
    expectCases((std::vector<Case>{
        {OP_I2F, 0x80000000u, 0, 0, 0xCF000000u, "245: INT_MIN"},
        {OP_I2F, 0xFFFFFFFFu, 0, 0, MINUS_ONE, "245: -1"},
        {OP_I2F, 16777217u, 0, 0, w(16777216.0f), "245: ties to even"},
        {OP_I2F, 0x7FFFFFFFu, 0, 0, 0x4F000000u, "245: INT_MAX rounds up to 2^31"},
        {OP_U2F, 0xFFFFFFFFu, 0, 0, 0x4F800000u, "246: 2^32 - 1 rounds to 2^32"},
        {OP_U2F, 0x80000000u, 0, 0, 0x4F000000u, "246: 2^31"},
        {OP_U2F, 16777219u, 0, 0, w(16777220.0f), "246: ties to even"},
        {OP_U2F, 0u, 0, 0, PLUS_ZERO, "246: 0"},
    }));
}

// Overflow keeps the low 32 bits; signed overflow is undefined in C++, so an evaluation cannot
// simply use int arithmetic. 251 and 253 give the high half of the 64-bit product, signed and
// unsigned: INT_MIN * -1 is 2^31, whose high half is 0, and 0xFFFFFFFF * 2 is 0x1FFFFFFFE, whose
// high half is 1. The word 0xFFFFFFFF against 1 separates signed from unsigned maximum and
// minimum.
TEST_F(Evaluation, IntegerArithmeticWraps) {
    expectCases((std::vector<Case>{
        {OP_IADD, 0x7FFFFFFFu, 1, 0, 0x80000000u, "199: INT_MAX + 1"},
        {OP_IADD, 0xFFFFFFFFu, 1, 0, 0u, "199: -1 + 1"},
        {OP_ISUB, 0x80000000u, 1, 0, 0x7FFFFFFFu, "204: INT_MIN - 1"},
        {OP_ISUB, 0u, 1, 0, 0xFFFFFFFFu, "204: 0 - 1"},
        {OP_IMUL, 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u, "250: INT_MIN * -1"},
        {OP_IMUL_B, 0x10000u, 0x10000u, 0, 0u, "252: 2^16 * 2^16"},
        {OP_IMUL, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1u, "250: -1 * -1"},
        {OP_251, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, "251: high of -1 * 1"},
        {OP_251, 0x80000000u, 0x80000000u, 0, 0x40000000u, "251: INT_MIN^2"},
        {OP_251, 0x80000000u, 0xFFFFFFFFu, 0, 0u, "251: INT_MIN * -1 = 2^31"},
        {OP_251, 0x7FFFFFFFu, 0x7FFFFFFFu, 0, 0x3FFFFFFFu, "251: INT_MAX^2"},
        {OP_253, 0xFFFFFFFFu, 2, 0, 1u, "253"},
        {OP_253, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFEu, "253: max^2"},
        {OP_IMAD, 0x10000u, 0x10000u, 5, 5u, "407: low bits of the product"},
        {OP_IMAD, 3, 4, 0xFFFFFFFFu, 11u, "407: wraps"},
        {OP_AND, 0xF0F0F0F0u, 0xFF00FF00u, 0, 0xF000F000u, "195"},
        {OP_OR, 0xF0F0F0F0u, 0x0F000000u, 0, 0xFFF0F0F0u, "196"},
        {OP_XOR, 0xFFFF0000u, 0xF0F0F0F0u, 0, 0x0F0FF0F0u, "197"},
        {OP_NOT, 0x0000FFFFu, 0, 0, 0xFFFF0000u, "198"},
        {OP_200, 0xFFFFFFFFu, 1, 0, 1u, "200: signed max"},
        {OP_201, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, "201: signed min"},
        {OP_202, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, "202: unsigned max"},
        {OP_203, 0xFFFFFFFFu, 1, 0, 1u, "203: unsigned min"},
        {OP_200, 0x80000000u, 0x7FFFFFFFu, 0, 0x7FFFFFFFu, "200: INT_MIN vs INT_MAX"},
    }));
}

// Shift counts are the low eight bits of b; counts of 32 and more give
// the sign fill, or 0.
TEST_F(Evaluation, ShiftCounts) {
    expectCases((std::vector<Case>{
        {OP_ASHR, 0x80000000u, 40, 0, 0xFFFFFFFFu, "247: 40"},
        {OP_ASHR, 0x80000000u, 31, 0, 0xFFFFFFFFu, "247: 31"},
        {OP_ASHR, 0x80000000u, 32, 0, 0xFFFFFFFFu, "247: 32"},
        {OP_ASHR, 0x40000000u, 32, 0, 0u, "247: 32, positive"},
        {OP_ASHR, 0x7FFFFFFFu, 40, 0, 0u, "247: 40, positive"},
        {OP_ASHR, 0x80000000u, 0x121, 0, 0xFFFFFFFFu, "247: 0x121 reads 33"},
        {OP_ASHR, 0x80000000u, 0x104, 0, 0xF8000000u, "247: 0x104 reads 4"},
        {OP_ASHR, 0x80000000u, 0, 0, 0x80000000u, "247: 0"},
        {OP_LSHR, 0x80000000u, 31, 0, 1u, "248: 31"},
        {OP_LSHR, 0xFFFFFFFFu, 32, 0, 0u, "248: 32"},
        {OP_LSHR, 0xFFFFFFFFu, 40, 0, 0u, "248: 40"},
        {OP_LSHR, 0xFFFFFFFFu, 0x121, 0, 0u, "248: 0x121 reads 33"},
        {OP_LSHR, 0x80000000u, 0x101, 0, 0x40000000u, "248: 0x101 reads 1"},
        {OP_LSHR_B, 0xFFFFFFFFu, 40, 0, 0u, "405: 40"},
        {OP_LSHR_B, 0x80000000u, 0, 0, 0x80000000u, "405: 0"},
        {OP_SHL, 1, 31, 0, 0x80000000u, "249: 31"},
        {OP_SHL, 1, 32, 0, 0u, "249: 32"},
        {OP_SHL, 1, 40, 0, 0u, "249: 40"},
        {OP_SHL, 1, 0x121, 0, 0u, "249: 0x121 reads 33"},
        {OP_SHL, 1, 0x104, 0, 16u, "249: 0x104 reads 4"},
        {OP_SHL, 0xFFFFFFFFu, 0xFFFFFF00u, 0, 0xFFFFFFFFu, "249: low byte 0"},
    }));
}

// Unsigned division and remainder by zero leave the unknown marker: the
// instruction stays as it is instead of folding to a made-up constant.
TEST_F(Evaluation, UnsignedDivisionAndRemainder) {
    expectCases((std::vector<Case>{
        {OP_UDIV, 7, 2, 0, 3u, "404"},
        {OP_UDIV3, 0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, "424: by one"},
        {OP_UDIV, 0x80000000u, 0xFFFFFFFFu, 0, 0u, "404: unsigned, not -1"},
        {OP_UDIV, 5, 0, 0, NONE, "404 by zero"},
        {OP_UDIV3, 0, 0, 0, NONE, "424 by zero"},
        {OP_UMOD, 7, 2, 0, 1u, "406"},
        {OP_UMOD3, 0xFFFFFFFFu, 0x10, 0, 0xFu, "425"},
        {OP_UMOD, 5, 0, 0, NONE, "406 by zero"},
        {OP_UMOD3, 0xFFFFFFFFu, 0, 0, NONE, "425 by zero"},
    }));
}

// These opcodes look at words as signed integers, unlike the float forms tested above. The word of
// -0.0 is INT_MIN here, so 256 does not take it for zero, and a NaN word equals itself under 89. A
// true compare gives all ones and not 1.0. In the rows with 0xFFFFFFFF > 1 the result is 0,
// because the left side is -1.
TEST_F(Evaluation, IntegerSelectsAndCompares) {
    expectCases((std::vector<Case>{
        {OP_256, 0u, 7, 9, 7u, "256: 0"},
        {OP_256, 0x80000000u, 7, 9, 9u, "256: the word of -0.0 is not 0"},
        {OP_257, 1u, 7, 9, 7u, "257: 1 > 0"},
        {OP_257, 0u, 7, 9, 9u, "257: 0"},
        {OP_257, 0x80000000u, 7, 9, 9u, "257: INT_MIN"},
        {OP_258, 0u, 7, 9, 7u, "258: 0 >= 0"},
        {OP_258, 0xFFFFFFFFu, 7, 9, 9u, "258: -1"},
        {OP_SETE_S, 5u, 5u, 0, 0xFFFFFFFFu, "89: a == b"},
        {OP_SETE_S, PLUS_ZERO, MINUS_ZERO, 0, 0u, "89 compares words"},
        {OP_SETE_S, QNAN, QNAN, 0, 0xFFFFFFFFu, "89: same NaN word"},
        {OP_SETGT_S, 0xFFFFFFFFu, 1u, 0, 0u, "90: signed -1 > 1"},
        {OP_SETGTE_S, 1u, 1u, 0, 0xFFFFFFFFu, "91"},
        {OP_SETNE_S, 1u, 2u, 0, 0xFFFFFFFFu, "92"},
        {OP_ISETE, 3u, 4u, 0, 0u, "186"},
        {OP_ISETGT, 0x7FFFFFFFu, 0x80000000u, 0, 0xFFFFFFFFu, "187: INT_MAX > INT_MIN"},
        {OP_ISETGTE, 0x80000000u, 0x7FFFFFFFu, 0, 0u, "188"},
        {OP_ISETNE, 3u, 3u, 0, 0u, "189"},
        {OP_205, 9u, 9u, 0, 0xFFFFFFFFu, "205"},
        {OP_206, 0xFFFFFFFFu, 1u, 0, 0u, "206 signed"},
        {OP_207, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, "207"},
        {OP_208, 0xFFFFFFFFu, 1u, 0, 0u, "208 signed as 206"},
        {OP_209, 1u, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, "209 signed as 207"},
        {OP_210, 1u, 2u, 0, 0xFFFFFFFFu, "210"},
    }));
}

// Opcodes without an evaluation keep the unknown marker.
TEST_F(Evaluation, OtherOpcodesGiveNoValue) {
    // OP_DOT3_V belongs here although it can be evaluated: its value comes only from
    // evaluateDotProduct, and the path for single components must leave the marker alone.
    for (uint32_t id : {OP_MAX4_V, OP_CUBE_V, OP_DOT3_V, OP_KILLGT_V, OP_169}) {
        EXPECT_FALSE(eval(id, w(1.0f), w(2.0f), w(3.0f)).has_value()) << id;
    }
    uint32_t result = UNKNOWN;
    const uint32_t s[4] = {ONE, ONE, ONE, ONE};
    // The opposite direction: an opcode with a per-component evaluation has no dot product, so
    // this call must not write result.
    evaluateDotProduct(*OpcodeTable::find(OP_ADD_V), &result, s, s, s, t.ctx);
    EXPECT_EQ(result, UNKNOWN);
}

// Every opcode that overrides evaluateComponent evaluates something.
TEST_F(Evaluation, EveryEvaluatedOpcodeHasAHook) {
    int count = 0;
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) {
        const OpcodeDescriptor* d = OpcodeTable::find(id);
        // Ids have gaps, for which find returns null. The other skipped ids have a descriptor that
        // does not override the evaluation.
        if (d == nullptr || !d->overrides(OV_E)) continue;
        ++count;
        // Checks that the descriptor's override flag and the hook table agree; a flag without a
        // hook would promise an evaluation that cannot run.
        EXPECT_NE(opcodeHooks(id).evaluateComponent, nullptr) << id;
        // Every evaluated opcode gives a value for the operands 1.0 (or
        // the word 0x3F800000).
        EXPECT_TRUE(eval(id, ONE, ONE, ONE).has_value()) << id;
    }
    // Pins how many opcodes override the evaluation. Adding or removing one has to change this
    // number as well, so an opcode that loses its flag cannot drop out of the loop unnoticed.
    EXPECT_EQ(count, 77);
}

// The compare encodings: 1.0 / 0.0 for 38-41, all ones / 0 for the
// integer-mask compares, nothing for other opcodes.
TEST_F(Evaluation, CompareResultEncodings) {
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) {
        const OpcodeDescriptor* d = OpcodeTable::find(id);
        if (d == nullptr) continue;
        // Separate words for the true and the false outcome, both preset to the marker, so that a
        // compareResult that writes only one of them is caught.
        uint32_t yes = UNKNOWN, no = UNKNOWN;
        compareResult(*d, &yes, true);
        compareResult(*d, &no, false);
        // The expected class comes from the numeric id, independently of the descriptor, so a
        // descriptor with the wrong encoding does not confirm itself.
        const bool floatCompare = id >= 38 && id <= 41;
        const bool maskCompare =
            (id >= 89 && id <= 92) || (id >= 186 && id <= 189) || (id >= 205 && id <= 210);
        if (floatCompare) {
            EXPECT_EQ(yes, ONE) << id;
            EXPECT_EQ(no, 0u) << id;
        } else if (maskCompare) {
            EXPECT_EQ(yes, 0xFFFFFFFFu) << id;
            EXPECT_EQ(no, 0u) << id;
        } else {
            // An opcode that is no compare must leave both words untouched.
            EXPECT_EQ(yes, UNKNOWN) << id;
            EXPECT_EQ(no, UNKNOWN) << id;
        }
    }
}

// Dot products add in the fixed order (highest component first); the
// cases are chosen so that any other order gives another result.
TEST_F(Evaluation, DotProductsAddInOrder) {
    // At this size neighbouring floats are 2 apart, and big + 1 is a tie that goes back to big.
    // Two ones added to it singly vanish, while ones that are summed first raise the result by 2.
    const float big = 16777216.0f;  // 2^24: adding 1 is lost, adding 2 is not
    // The worked case: S3.z = 5 is the addend of 29.
    EXPECT_EQ(dot(OP_DOT2ADD_V, {1, 2, 9, 9}, {3, 4, 9, 9}, {7, 7, 5, 7}), w(16.0f));
    // The third product comes first: big + 1 + 1 stays big. Starting from the first component
    // would give 1 + 1 = 2 and then big + 2. The nines in the fourth component must not count.
    EXPECT_EQ(dot(OP_DOT3_V, {1, 1, big, 9}, {1, 1, 1, 9}, {0, 0, 0, 0}), w(big));
    // The mirror case: the two ones meet first and make 2, which big can absorb exactly.
    EXPECT_EQ(dot(OP_DOT3_V, {big, 1, 1, 9}, {1, 1, 1, 9}, {0, 0, 0, 0}), w(big + 2.0f));
    EXPECT_EQ(dot(OP_DOT4_V, {0, 1, 1, big}, {0, 1, 1, 1}, {0, 0, 0, 0}), w(big));
    EXPECT_EQ(dot(OP_DOT4_V, {1, 1, 0, big}, {1, 1, 0, 1}, {0, 0, 0, 0}), w(big));
    // The addend, the third component of the third source, enters before the products. Adding it
    // last would give big + 2.
    EXPECT_EQ(dot(OP_DOT2ADD_V, {1, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, big, 0}), w(big));
    EXPECT_EQ(dot(OP_240, {1, 1, 1, big}, {0, 1, 1, 1}, {0, 0, 0, 0}), w(big));
    // The addend 1 meets big before the other 1 does, so both are lost. Summing the first product
    // and the addend beforehand would give big + 2.
    EXPECT_EQ(dot(OP_261, {1, big, 9, 9}, {1, 1, 9, 9}, {0, 0, 1, 0}), w(big));
    // Products 2 and 3 plus the addend 4 make 9. The nines in the unused components would change
    // the sum if they were read.
    EXPECT_EQ(dot(OP_261, {1, 1, 9, 9}, {2, 3, 9, 9}, {9, 9, 4, 9}), w(9.0f));
    // 27-29 multiply with the zero factor, 240 and 261 plainly.
    const float inf = f(PLUS_INF);
    // The product 0 * inf counts as 0, leaving 4 + 9 = 13; a plain product would turn the whole
    // sum into NaN.
    EXPECT_EQ(dot(OP_DOT3_V, {0, 2, 3, 0}, {inf, 2, 3, 0}, {0, 0, 0, 0}), w(13.0f));
    EXPECT_EQ(dot(OP_DOT4_V, {1, 1, 1, -0.0f}, {1, 1, 1, f(QNAN)}, {0, 0, 0, 0}), w(3.0f));
    EXPECT_EQ(dot(OP_DOT2ADD_V, {0, 1, 0, 0}, {inf, 1, 0, 0}, {0, 0, 2, 0}), w(3.0f));
    // The same kind of zero and infinity pair as above, but the plain product is NaN and carries
    // through the additions.
    EXPECT_TRUE(isNaNWord(dot(OP_240, {0, 1, 1, 1}, {inf, 1, 1, 1}, {0, 0, 0, 0})));
    EXPECT_TRUE(isNaNWord(dot(OP_261, {0, 1, 0, 0}, {inf, 1, 0, 0}, {0, 0, 1, 0})));
    // Signed zeros: -0 + -0 + -0 stays -0 with plain products.
    EXPECT_EQ(dot(OP_240, {-0.0f, -0.0f, -0.0f, -0.0f}, {1, 1, 1, 1}, {0, 0, 0, 0}), MINUS_ZERO);
    // The zero-factor product turns each -0 * 1 into +0.0, so the same inputs that give -0.0 with
    // plain products sum to +0.0 here.
    EXPECT_EQ(dot(OP_DOT4_V, {-0.0f, -0.0f, -0.0f, -0.0f}, {1, 1, 1, 1}, {0, 0, 0, 0}), PLUS_ZERO);
}

}  // namespace
