// Fixed-point matrix math and format tables: exact results for the values the
// runtime sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/FixedMath.h"
#include "driver/Formats.h"

using namespace d3dm;

namespace {

constexpr std::int32_t ONE = 0x10000;

TransformRecord floatRecord(std::uint32_t type, const float (&values)[16]) {
    TransformRecord record{};
    record.type = type;
    for (int i = 0; i < 16; ++i) record.values[i] = floatToWord(values[i]);
    record.format = VALUE_FORMAT_FLOAT;
    return record;
}

TransformRecord fixedRecord(std::uint32_t type, const float (&values)[16]) {
    TransformRecord record{};
    record.type = type;
    for (int i = 0; i < 16; ++i)
        record.values[i] =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(values[i] * 65536.0f));
    record.format = VALUE_FORMAT_FIXED;
    return record;
}

constexpr float IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

}  // namespace

TEST(ColorConversion, FloatChannelsUseTheExactReciprocalOf255) {
    float out[4];
    colorToFloat4(0xFF000000u, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 1.0f);

    colorToFloat4(0x80FF4001u, out);
    const float scale = std::bit_cast<float>(0x3B808081u);
    EXPECT_EQ(out[0], 255.0f * scale);
    EXPECT_EQ(out[1], 64.0f * scale);
    EXPECT_EQ(out[2], 1.0f * scale);
    EXPECT_EQ(out[3], 128.0f * scale);
}

TEST(ColorConversion, SixteenBitPackingPerFormat) {
    EXPECT_EQ(colorToPixel16(0xFFFF0000u, 4), 0xF800);
    EXPECT_EQ(colorToPixel16(0x8000FF00u, 4), 0x07E0);
    EXPECT_EQ(colorToPixel16(0xFFFF0000u, 6), 0xFC00);
    EXPECT_EQ(colorToPixel16(0x00FF0000u, 6), 0x7C00);
    EXPECT_EQ(colorToPixel16(0xF0F0F0F0u, 7), 0xFFFF);
    EXPECT_EQ(colorToPixel16(0x10203040u, 7), 0x1234);
    EXPECT_EQ(colorToPixel16(0xFFFFFFFFu, 2), 0);
    EXPECT_EQ(colorToPixel16(0xFFFFFFFFu, 99), 0);
}

// Float records are multiplied as they are stored: every element of
// world x view and of that x projection, taken apart or both at once,
// equals the scalar sum in order k = 0..3 from +0.0, bit for bit, for
// values that include signed zeros, infinities, NaN and denormals.
TEST(TransformProducts, FloatRecordsGiveTheScalarSumsBitForBit) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f,   3.25f, -7.0f,    inf,
                              -inf, nan,   tiny, -tiny, 1e-38f, 1e30f, -2.5e-20f};
    // The oracle: out(r, c) = sum over k of left(r, k) x right(k, c).
    const auto product = [](const float* left, const float* right, float* out) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum = sum + left[4 * r + k] * right[4 * k + c];
                out[4 * r + c] = sum;
            }
    };
    const auto same = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) || floatToWord(a) == floatToWord(b);
    };
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Every fourth round only signed zeros and ones, whose sums of
        // products are often signed zeros themselves.
        const std::uint32_t choices = round % 4 == 0 ? 4 : std::size(specials);
        float a[16], b[16], p[16];
        for (float* m : {a, b, p})
            for (int i = 0; i < 16; ++i)
                m[i] = round % 4 == 0 || next() % 3 == 0
                           ? specials[next() % choices]
                           : static_cast<float>(static_cast<int>(next() % 2001) - 1000) / 64.0f;
        // a: world (type 0), b: view (type 1), p: projection (type 2).
        float worldView[16], expected[16];
        multiplyTransforms(worldView, floatRecord(1, b), floatRecord(0, a));
        product(a, b, expected);
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(same(worldView[i], expected[i])) << "world x view " << i;
        float combined[16], expectedCombined[16];
        multiplyTransformWithMatrix(combined, floatRecord(2, p), expected);
        product(expected, p, expectedCombined);
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(same(combined[i], expectedCombined[i])) << "combined " << i;
        // Both products at once.
        float first[16], second[16];
        multiplyTransformChain(first, second, floatRecord(1, b), floatRecord(0, a),
                               floatRecord(2, p));
        for (int i = 0; i < 16; ++i) {
            EXPECT_TRUE(same(first[i], expected[i])) << "chained world x view " << i;
            EXPECT_TRUE(same(second[i], expectedCombined[i])) << "chained combined " << i;
        }
    }
}

// The two products at once with a record in fixed point (converted as
// fixedToFloat converts each value) equal the products of the converted
// values, whichever record it is.
TEST(TransformProducts, ChainedProductsConvertFixedRecords) {
    float a[16], b[16], p[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<float>(i % 5) - 1.5f;
        b[i] = static_cast<float>((3 * i) % 7) * 0.25f;
        p[i] = i % 5 == 0 ? 2.0f : static_cast<float>(i) / 8.0f;
    }
    const auto oracle = [](const float* left, const float* right, float* out) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum = sum + left[4 * r + k] * right[4 * k + c];
                out[4 * r + c] = sum;
            }
    };
    float wv[16], combined[16];
    oracle(a, b, wv);
    oracle(wv, p, combined);
    for (int fixed = 0; fixed < 3; ++fixed) {
        SCOPED_TRACE(fixed);
        const TransformRecord world = fixed == 0 ? fixedRecord(0, a) : floatRecord(0, a);
        const TransformRecord view = fixed == 1 ? fixedRecord(1, b) : floatRecord(1, b);
        const TransformRecord projection = fixed == 2 ? fixedRecord(2, p) : floatRecord(2, p);
        float first[16], second[16];
        multiplyTransformChain(first, second, view, world, projection);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(floatToWord(first[i]), floatToWord(wv[i])) << i;
            EXPECT_EQ(floatToWord(second[i]), floatToWord(combined[i])) << i;
        }
    }
}

TEST(TransformProducts, MixedFormatIdentitiesGiveTheFloatIdentity) {
    float out[16];
    multiplyTransforms(out, floatRecord(1, IDENTITY), fixedRecord(0, IDENTITY));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(floatToWord(out[i]), floatToWord(IDENTITY[i])) << i;
}

TEST(TransformProducts, OrderIsBTimesAThenPTimesQ) {
    const float scale[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const float translate[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    float product[16];
    // A = T1 (scale), B = T0 (translation): out = T0 x T1 scales the translation.
    multiplyTransforms(product, floatRecord(1, scale), fixedRecord(0, translate));
    EXPECT_EQ(product[12], 2.0f);
    EXPECT_EQ(product[13], 4.0f);
    EXPECT_EQ(product[14], 6.0f);
    EXPECT_EQ(product[0], 2.0f);

    float combined[16];
    multiplyTransformWithMatrix(combined, floatRecord(2, translate), product);
    // (T0 x T1) x T2: the second translation is added unscaled.
    EXPECT_EQ(combined[12], 3.0f);
    EXPECT_EQ(combined[13], 6.0f);
    EXPECT_EQ(combined[14], 9.0f);

    const float v[4] = {1, 1, 1, 1};
    float out[4];
    multiplyVectorByRecord(floatRecord(0, translate), v, out);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(out[2], 4.0f);
    EXPECT_EQ(out[3], 1.0f);
}

TEST(TransformProducts, StoreTransposedAndConvertOnce) {
    float matrices[2][16] = {};
    float m[16];
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(i);
    storeMatrixTransposed(matrices, m, 1);
    EXPECT_EQ(matrices[1][1], 4.0f);
    EXPECT_EQ(matrices[1][4], 1.0f);
    EXPECT_EQ(matrices[0][1], 0.0f);

    TransformRecord record = fixedRecord(3, IDENTITY);
    record.values[1] = static_cast<std::uint32_t>(-ONE / 2);
    fixedToFloatMatrix(record);
    EXPECT_EQ(record.format, VALUE_FORMAT_FLOAT);
    EXPECT_EQ(wordToFloat(record.values[0]), 1.0f);
    EXPECT_EQ(wordToFloat(record.values[1]), -0.5f);
    fixedToFloatMatrix(record);  // already float: unchanged
    EXPECT_EQ(wordToFloat(record.values[0]), 1.0f);
    EXPECT_EQ(wordToFloat(record.values[1]), -0.5f);
}

struct InverseCase {
    const char* name;
    std::int32_t in[16];
    std::int32_t expected[16];
};

TEST(FixedInverse, ExactResultsForTheStandardMatrices) {
    const InverseCase cases[] = {
        {"identity",
         {ONE, 0, 0, 0, 0, ONE, 0, 0, 0, 0, ONE, 0, 0, 0, 0, ONE},
         {ONE, 0, 0, 0, 0, ONE, 0, 0, 0, 0, ONE, 0, 0, 0, 0, ONE}},
        {"diagonal",
         {2 * ONE, 0, 0, 0, 0, 4 * ONE, 0, 0, 0, 0, ONE / 2, 0, 0, 0, 0, ONE},
         {0x8000, 0, 0, 0, 0, 0x4000, 0, 0, 0, 0, 0x20000, 0, 0, 0, 0, ONE}},
        {"translation",
         {ONE, 0, 0, 0, 0, ONE, 0, 0, 0, 0, ONE, 0, 3 * ONE, 4 * ONE, 5 * ONE, ONE},
         {ONE, 0, 0, -3 * ONE, 0, ONE, 0, -4 * ONE, 0, 0, ONE, -5 * ONE, 0, 0, 0, ONE}},
    };
    for (const InverseCase& c : cases) {
        std::int32_t out[16] = {};
        invertFixedMatrixTranspose(c.in, out);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.expected[i]) << c.name << " element " << i;
    }
}

// General matrices against results worked out independently from the
// algorithm's steps (minors, two normalising shifts, determinant shift and
// the truncated reciprocal), bit for bit.
TEST(FixedInverse, GeneralMatricesMatchReferenceResults) {
    const InverseCase cases[] = {
        {"moderate values",
         {77419, -103968, 151858, -211513, -186190, -163442, 121308, -201328, -37017, -222827,
          -172022, 192566, 176341, -188896, -9791, -167025},
         {15052, -16366, 52991, 31294, -15281, -184, -13422, -15139, 2392, -14798, 14308, 18421,
          2114, 3885, -34433, -25857}},
        {"large mixed values",
         {26763, -7224, -12623112, 535, 178234489, 1263, -221876982, 15980469, -14858, 96225644,
          -110306, -11658, -6263, -6276, 647, -171408719},
         {-425, -1, -342, 0, 24, 0, 0, -1, -1, 44, -1, -1, 2, -1, 0, -26}},
        {"unit and small values",
         {65536, 0, 0, 0, -90, 244, 21, 299, -65536, 65536, 0, -65536, 237, 51, 0, -180},
         {65535, 211848, -4263870, 146312, 0, 0, 204521760, 0, 0, 91445, -1431411, 25909, 0,
          -33294240, 860893920, -33294240}},
    };
    for (const InverseCase& c : cases) {
        std::int32_t out[16] = {};
        invertFixedMatrixTranspose(c.in, out);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], c.expected[i]) << c.name << " element " << i;
    }
}

TEST(FixedInverse, SingularMatrixLeavesTheOutputUntouched) {
    std::int32_t in[16] = {ONE, 2 * ONE, 3 * ONE, 0, ONE, 2 * ONE, 3 * ONE, 0,
                           0,   0,       ONE,     0, 0,   0,       0,       ONE};
    std::int32_t out[16];
    for (int i = 0; i < 16; ++i) out[i] = 0x1234 + i;
    invertFixedMatrixTranspose(in, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0x1234 + i);
}

TEST(FixedInverse, GeneralMatrixInvertsWithinFixedPrecision) {
    // Rotation about z by 30 degrees, scaled by 1.5, with a translation.
    const double c = std::cos(M_PI / 6) * 1.5, s = std::sin(M_PI / 6) * 1.5;
    const double m[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1.5, 0, 7, -2, 0.25, 1};
    std::int32_t in[16], out[16] = {};
    for (int i = 0; i < 16; ++i) in[i] = static_cast<std::int32_t>(std::lround(m[i] * 65536.0));
    invertFixedMatrixTranspose(in, out);
    // out is the inverse transposed: in x out^T = I.
    for (int r = 0; r < 4; ++r) {
        for (int col = 0; col < 4; ++col) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += (in[4 * r + k] / 65536.0) * (out[4 * col + k] / 65536.0);
            EXPECT_NEAR(sum, r == col ? 1.0 : 0.0, 1e-3) << r << "," << col;
        }
    }
}

// The steps of the inverse written out plainly, element by element, in
// wrapping 64-bit arithmetic: the reference the inverse must match word for
// word on every matrix, whichever way it computes them.
void referenceInverse(const std::int32_t in[16], std::int32_t out[16]) {
    using U = std::uint64_t;
    auto at = [&](int r, int c) {
        return static_cast<U>(static_cast<std::int64_t>(in[4 * r + c]));
    };
    auto shiftFor = [](const U* v, int n) {
        U all = 0;
        for (int i = 0; i < n; ++i) {
            const std::int64_t s = static_cast<std::int64_t>(v[i]);
            all |= s < 0 ? U{0} - v[i] : v[i];
        }
        // Bits 47-62, 39-46, 35-38 and 33-34 move down by 16, 8, 4 and 2
        // in turn; then bit 31 or 32 adds 2 more.
        const struct {
            U bits;
            unsigned shift;
        } steps[] = {{0x7FFF800000000000ull, 16},
                     {0x00007F8000000000ull, 8},
                     {0x0000007800000000ull, 4},
                     {0x0000000600000000ull, 2}};
        unsigned shift = 0;
        for (const auto& step : steps)
            if (all & step.bits) {
                all >>= step.shift;
                shift += step.shift;
            }
        if (all & 0x0000000180000000ull) shift += 2;
        return shift;
    };
    const int rows[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    U minor[2][6];
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 6; ++k) {
            const int r1 = rows[k][0], r2 = rows[k][1], a = 2 * p, b = a + 1;
            minor[p][k] = at(r1, a) * at(r2, b) - at(r1, b) * at(r2, a);
        }
    const unsigned s1 = shiftFor(&minor[0][0], 12);
    for (auto& p : minor)
        for (U& v : p) v = static_cast<U>(static_cast<std::int64_t>(v) >> s1);
    U cof[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            int others[3], n = 0;
            for (int r = 0; r < 4; ++r)
                if (r != i) others[n++] = r;
            const U* m2 = minor[j < 2 ? 1 : 0];
            U sum = 0;
            for (int t = 0; t < 3; ++t) {
                // The minor of the two rows other than i and others[t].
                int left[2], l = 0;
                for (int r = 0; r < 4; ++r)
                    if (r != i && r != others[t]) left[l++] = r;
                int k = 0;
                while (rows[k][0] != left[0] || rows[k][1] != left[1]) ++k;
                const U term = at(others[t], j ^ 1) * m2[k];
                sum = t == 1 ? sum - term : sum + term;
            }
            cof[4 * i + j] = ((i + j) & 1) ? U{0} - sum : sum;
        }
    const unsigned s2 = shiftFor(cof, 16);
    for (U& c : cof) c = static_cast<U>(static_cast<std::int64_t>(c) >> s2);
    U det = 0;
    for (int i = 0; i < 4; ++i) det += at(i, 0) * cof[4 * i];
    if (det == 0) return;
    const std::int64_t sdet = static_cast<std::int64_t>(det);
    U mag = sdet < 0 ? U{0} - det : det;
    unsigned e = 0;
    // Shifts of 24, 12, 6 and 3 while |det| is at least 2^40, 2^28, 2^22, 2^19.
    for (const unsigned bit : {40u, 28u, 22u, 19u}) {
        const unsigned step = bit == 40 ? 24 : bit == 28 ? 12 : bit == 22 ? 6 : 3;
        if (mag >= (U{1} << bit)) {
            mag >>= step;
            e += step;
        }
    }
    const std::int64_t d = sdet >> e;
    const U q = static_cast<std::uint32_t>((std::int64_t{1} << 32) / d);
    const U qs = static_cast<U>(static_cast<std::int64_t>(static_cast<std::int32_t>(q)));
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::int64_t>(cof[i] * qs) >> e));
}

// Both layouts of the inverse against the reference: the inverse transpose
// word for word, the inverse with each word at the transposed place; a
// singular matrix leaves both outputs as they were.
// A 64-bit xorshift generator, so every run draws the same matrices.
struct XorShift {
    std::uint64_t state;
    std::uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

void expectReferenceWords(const std::int32_t in[16], const char* what, int n) {
    std::int32_t out[16], inverse[16], expected[16];
    for (int i = 0; i < 16; ++i) out[i] = inverse[i] = expected[i] = 0x5A5A0000 + i;
    invertFixedMatrixTranspose(in, out);
    invertFixedMatrix(in, inverse);
    referenceInverse(in, expected);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(out[i], expected[i]) << what << " " << n << " element " << i;
        const int transposed = 4 * (i % 4) + i / 4;
        const std::int32_t untouched = 0x5A5A0000 + transposed;
        ASSERT_EQ(inverse[transposed], expected[i] == 0x5A5A0000 + i ? untouched : expected[i])
            << what << " " << n << " element " << i << " of the inverse";
    }
}

// Object and camera transforms (last column 0, 0, 0, 1) take a shorter
// way through the inverse; it must give the words the general steps give,
// on ordinary transforms and on values large enough to wrap.
TEST(FixedInverse, AffineAndGeneralMatricesMatchTheReferenceSteps) {
    XorShift next{0x9E3779B97F4A7C15ull};
    for (int n = 0; n < 4000; ++n) {
        std::int32_t in[16];
        // Magnitudes from a few units of 2^-16 to the whole 32-bit range.
        const unsigned width = 4 + static_cast<unsigned>(next() % 29);
        for (std::int32_t& v : in)
            v = static_cast<std::int32_t>(
                static_cast<std::int64_t>(static_cast<std::uint32_t>(next()) >> (32 - width)) -
                (std::int64_t{1} << (width - 1)));
        const bool affine = (n % 4) != 3;
        if (affine) in[3] = in[7] = in[11] = 0, in[15] = ONE;
        if (n % 8 == 5) in[4] = in[0], in[5] = in[1], in[6] = in[2];  // singular upper part
        expectReferenceWords(in, "random matrix", n);
    }
}

// Entries at the edges of the normalisations: the ends of the 32-bit range,
// powers of two of either sign (a negative power of two is where a
// magnitude and its one's complement differ in width) and their
// neighbours, mixed with zeros and ones, so that minors, cofactors and the
// determinant land on and beside every shift threshold and wrap.
TEST(FixedInverse, EdgeValuesMatchTheReferenceSteps) {
    XorShift next{0xD1B54A32D192ED03ull};
    auto edgeValue = [&next]() -> std::int32_t {
        const unsigned k = static_cast<unsigned>(next() % 32);
        const std::int64_t power = std::int64_t{1} << k;
        switch (next() % 8) {
            case 0: return std::numeric_limits<std::int32_t>::min();
            case 1: return std::numeric_limits<std::int32_t>::max();
            case 2: return static_cast<std::int32_t>(-power);
            case 3: return static_cast<std::int32_t>(power - 1);
            case 4: return static_cast<std::int32_t>(1 - power);
            case 5: return static_cast<std::int32_t>(power);
            case 6: return 0;
            default: return ONE;
        }
    };
    for (int n = 0; n < 20000; ++n) {
        std::int32_t in[16];
        for (std::int32_t& v : in) v = edgeValue();
        if (n % 4 != 3) in[3] = in[7] = in[11] = 0, in[15] = ONE;
        expectReferenceWords(in, "edge matrix", n);
    }
}

// An affine matrix's inverse taken again for another translation from the
// parts kept of the first: when the parts allow it (both normalising shifts
// come out as before), the three words of the last row equal the reference
// steps' on the moved matrix and every other word of the moved matrix's
// inverse is the first inverse's; when they do not, nothing is written.
// Moves inside the binade of the first translation mostly keep the shifts,
// moves to far larger or smaller values mostly change them: both outcomes
// must occur. A singular upper part keeps its shifts too and writes nothing,
// as the whole inverse leaves its output as it was.
TEST(FixedInverse, MovedAffineMatricesMatchTheReferenceSteps) {
    XorShift next{0x2545F4914F6CDD1Dull};
    auto below = [&next](unsigned width) {
        return static_cast<std::int32_t>(
            static_cast<std::int64_t>(static_cast<std::uint32_t>(next()) >> (32 - width)) -
            (std::int64_t{1} << (width - 1)));
    };
    int kept = 0, changed = 0, singularKept = 0;
    for (int n = 0; n < 6000; ++n) {
        std::int32_t in[16];
        const unsigned width = 4 + static_cast<unsigned>(next() % 29);
        for (std::int32_t& v : in) v = below(width);
        in[3] = in[7] = in[11] = 0, in[15] = ONE;
        if (n % 8 == 5) in[4] = in[0], in[5] = in[1], in[6] = in[2];  // singular upper part
        // Keeping the parts changes no word of the inverse.
        expectReferenceWords(in, "matrix", n);
        std::int32_t first[16], plain[16];
        for (int i = 0; i < 16; ++i) first[i] = plain[i] = 0x5A5A0000 + i;
        AffineInverseParts parts{};
        invertFixedMatrix(in, first, parts);
        invertFixedMatrix(in, plain);
        ASSERT_TRUE(parts.valid) << n;
        ASSERT_TRUE(std::equal(first, first + 16, plain)) << n;

        // The move: the same translation with its low bits changed, or one
        // of another width altogether.
        std::int32_t moved[16];
        std::copy(in, in + 16, moved);
        const unsigned moveWidth = n % 3 == 0 ? 4 + static_cast<unsigned>(next() % 29) : 0;
        for (int i = 12; i < 15; ++i)
            moved[i] =
                moveWidth ? below(moveWidth) : static_cast<std::int32_t>(in[i] ^ (next() & 0xFF));
        std::int32_t words[3] = {0x1111, 0x2222, 0x3333};
        const bool taken = invertMovedFixedMatrix(parts, moved + 12, words);
        // Taken exactly when the moved matrix's own shifts are the first's.
        AffineInverseParts movedParts{};
        std::int32_t ignored[16] = {};
        invertFixedMatrix(moved, ignored, movedParts);
        ASSERT_EQ(taken, movedParts.minorShift == parts.minorShift &&
                             movedParts.cofactorShift == parts.cofactorShift)
            << "matrix " << n;
        std::int32_t full[16];
        for (int i = 0; i < 16; ++i) full[i] = 0x5A5A0000 + i;
        referenceInverse(moved, full);
        const bool singular = full[0] == 0x5A5A0000 && full[5] == 0x5A5A0005;
        if (!taken) {
            ++changed;
            EXPECT_TRUE(words[0] == 0x1111 && words[1] == 0x2222 && words[2] == 0x3333) << n;
            continue;
        }
        if (singular) {
            ++singularKept;
            EXPECT_TRUE(words[0] == 0x1111 && words[1] == 0x2222 && words[2] == 0x3333) << n;
            EXPECT_TRUE(parts.singular) << n;
            continue;
        }
        ++kept;
        // The reference gives the inverse transposed: word 12 + i of the
        // inverse is its element (i, 3).
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(words[i], full[4 * i + 3]) << "matrix " << n << " word " << 12 + i;
        for (int i = 0; i < 16; ++i) {
            if (i % 4 == 3 && i != 15) continue;
            const int transposed = 4 * (i % 4) + i / 4;
            ASSERT_EQ(first[transposed], full[i]) << "matrix " << n << " element " << i;
        }
    }
    EXPECT_GT(kept, 1000);
    EXPECT_GT(changed, 200);
    EXPECT_GT(singularKept, 50);

    // A matrix of another form keeps no parts, and its inverse is the
    // inverse taken without them.
    std::int32_t general[16] = {ONE, 0, 0, 1, 0, ONE, 0, 0, 0, 0, ONE, 0, 5, 6, 7, ONE};
    std::int32_t with[16] = {}, without[16] = {};
    AffineInverseParts parts{};
    parts.valid = true;
    invertFixedMatrix(general, with, parts);
    invertFixedMatrix(general, without);
    EXPECT_FALSE(parts.valid);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(with[i], without[i]) << i;
    std::int32_t words[3] = {};
    EXPECT_FALSE(invertMovedFixedMatrix(parts, general + 12, words));
}

// The last row of a product alone equals the last row of the whole product
// (the scalar sums in order k = 0..3, bit for bit, on special values too),
// and leaves the other rows of the output as they were; for float records
// and for fixed-point ones.
TEST(TransformProducts, LastRowAloneEqualsTheWholeProductsLastRow) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, inf, -inf, nan, tiny, -tiny, 1e30f};
    const auto rowOf = [](const float* left, const float* right, int r, float* out) {
        for (int c = 0; c < 4; ++c) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum = sum + left[4 * r + k] * right[4 * k + c];
            out[c] = sum;
        }
    };
    const auto same = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) || floatToWord(a) == floatToWord(b);
    };
    XorShift next{0x5851F42D4C957F2Dull};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // Every fourth round's world and projection go as fixed-point
        // records: ordinary values only there.
        const bool fixed = round % 4 == 1;
        float a[16], b[16], p[16];
        for (float* m : {a, b, p})
            for (int i = 0; i < 16; ++i)
                m[i] = next() % 3 == 0 && (!fixed || m == b)
                           ? specials[next() % std::size(specials)]
                           : static_cast<float>(static_cast<int>(next() % 2001) - 1000) / 64.0f;
        // The fixed records' values are those the float oracle reads.
        TransformRecord world = fixed ? fixedRecord(0, a) : floatRecord(0, a);
        TransformRecord view = floatRecord(1, b);
        if (fixed)
            for (int i = 0; i < 16; ++i)
                a[i] = static_cast<float>(static_cast<std::int32_t>(world.values[i])) / 65536.0f;
        float worldView[16], combined[16];
        for (int i = 0; i < 16; ++i) worldView[i] = combined[i] = static_cast<float>(100 + i);
        multiplyTransformsLastRow(worldView, view, world);
        float expected[4];
        rowOf(a, b, 3, expected);
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(same(worldView[12 + c], expected[c])) << "world x view " << c;
        for (int i = 0; i < 12; ++i) EXPECT_EQ(worldView[i], static_cast<float>(100 + i)) << i;

        const TransformRecord projection = fixed ? fixedRecord(2, p) : floatRecord(2, p);
        if (fixed)
            for (int i = 0; i < 16; ++i)
                p[i] =
                    static_cast<float>(static_cast<std::int32_t>(projection.values[i])) / 65536.0f;
        for (int i = 0; i < 16; ++i) worldView[i] = i < 12 ? 0.0f : worldView[i];
        multiplyTransformWithMatrixLastRow(combined, projection, worldView);
        rowOf(worldView, p, 3, expected);
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(same(combined[12 + c], expected[c])) << "combined " << c;
        for (int i = 0; i < 12; ++i) EXPECT_EQ(combined[i], static_cast<float>(100 + i)) << i;
    }
}

TEST(SaturatingConversion, DefinedForNanAndOutOfRange) {
    EXPECT_EQ(saturatingFloatToInt(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(saturatingFloatToInt(3.0e9f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturatingFloatToInt(std::numeric_limits<float>::infinity()),
              std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(saturatingFloatToInt(-3.0e9f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturatingFloatToInt(-2147483648.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(saturatingFloatToInt(-1.75f), -1);
    EXPECT_EQ(saturatingFloatToInt(16.9f), 16);
}

TEST(FormatTable, QueriesRangeCheckCodesFromRecords) {
    EXPECT_TRUE(formatHasAlpha(2));
    EXPECT_FALSE(formatHasAlpha(4));
    EXPECT_TRUE(formatHasAlpha(6));
    EXPECT_FALSE(formatHasAlpha(32));
    EXPECT_FALSE(formatHasAlpha(0xFFFFFFFFu));
    EXPECT_EQ(formatBytesPerPixel(2), 4u);
    EXPECT_EQ(formatBytesPerPixel(24), 2u);
    EXPECT_EQ(formatBytesPerPixel(1), 3u);
    EXPECT_EQ(formatBytesPerPixel(40), 0u);
    EXPECT_TRUE(isIndexFormat(27));
    EXPECT_TRUE(isIndexFormat(28));
    EXPECT_FALSE(isIndexFormat(2));
    EXPECT_TRUE(isValueFormat(30));
    EXPECT_TRUE(isValueFormat(31));
    EXPECT_FALSE(isValueFormat(29));
    EXPECT_FALSE(isValueFormat(1000));
}

// The three fields of the surface-format table the driver reads, for every
// code: bits per pixel, alpha mask and class flags.
TEST(FormatTable, EveryRowTheDriverReads) {
    struct Row {
        std::uint32_t bits, alpha, flags;
    };
    const Row rows[FORMAT_COUNT] = {
        {0, 0, 0},     {24, 0, 0x3},      {32, 0xFF000000, 0x3}, {32, 0, 0x3},
        {16, 0, 0x3},  {16, 0, 0x3},      {16, 0x8000, 0x3},     {16, 0xF000, 0x3},
        {8, 0, 0x3},   {16, 0xFF00, 0x3}, {16, 0, 0x3},          {16, 0xFF00, 0x3},
        {8, 0, 0x3},   {8, 0xFF00, 0x3},  {16, 0, 0x43},         {16, 0, 0x43},
        {16, 0, 0x43}, {16, 0, 0x43},     {16, 0, 0x43},         {16, 0, 0x43},
        {16, 0, 0x43}, {32, 0, 0x5},      {16, 0, 0x85},         {32, 0, 0x85},
        {16, 0, 0x5},  {32, 0, 0x5},      {32, 0, 0x85},         {16, 0, 0x10},
        {32, 0, 0x10}, {0, 0, 0x8},       {32, 0, 0x20},         {32, 0, 0x20},
    };
    for (std::uint32_t format = 0; format < FORMAT_COUNT; ++format) {
        const SurfaceFormatInfo* info = surfaceFormatInfo(format);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->bitsPerPixel, rows[format].bits) << format;
        EXPECT_EQ(info->alphaMask, rows[format].alpha) << format;
        EXPECT_EQ(info->classFlags, rows[format].flags) << format;
        EXPECT_EQ(formatHasAlpha(format), rows[format].alpha != 0) << format;
    }
    EXPECT_EQ(surfaceFormatInfo(FORMAT_COUNT), nullptr);
}

TEST(VertexFormat, StrideAndValidity) {
    struct Case {
        std::uint32_t fvf;
        std::uint32_t stride;
    };
    const Case cases[] = {
        {0x14A, 40},               // position 2, normal 1, diffuse, one set of 2 floats
        {0x040, 16},               // position 0 and diffuse
        {0x0C1, 20},               // fixed XYZ, diffuse, specular
        {0x800, 0},                // bit 11: invalid
        {0x004, 0},                // position field 4: invalid
        {0x018, 0},                // normal field 3: invalid
        {0x500, 0},                // five texture sets: invalid
        {0x100 | (2u << 16), 12},  // size code 2 adds nothing
        {0x100 | (2u << 24), 12},  // type code 2 adds nothing
        {0x200 | (1u << 16) | (3u << 18), 12 + 12 + 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fvfStride(c.fvf), c.stride) << std::hex << c.fvf;
        EXPECT_EQ(isValidFvf(c.fvf), c.stride != 0) << std::hex << c.fvf;
    }
}
