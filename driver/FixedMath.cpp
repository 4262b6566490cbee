// Fixed-point matrix math: colour conversions, transform products and the
// fixed-point inverse transpose used for normal transforms.
#include "driver/FixedMath.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace d3dm {

void colorToFloat4(std::uint32_t color, float out[4]) {
    const float scale = std::bit_cast<float>(0x3B808081u);  // 1/255
    out[0] = static_cast<float>((color >> 16) & 0xFF) * scale;
    out[1] = static_cast<float>((color >> 8) & 0xFF) * scale;
    out[2] = static_cast<float>(color & 0xFF) * scale;
    out[3] = static_cast<float>((color >> 24) & 0xFF) * scale;
}

std::uint16_t colorToPixel16(std::uint32_t color, std::uint32_t format) {
    const std::uint32_t a = (color >> 24) & 0xFF;
    const std::uint32_t r = (color >> 16) & 0xFF;
    const std::uint32_t g = (color >> 8) & 0xFF;
    const std::uint32_t b = color & 0xFF;
    switch (format) {
        case 4: return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
        case 6:
            return static_cast<std::uint16_t>((a >> 7) << 15 | (r >> 3) << 10 | (g >> 3) << 5 |
                                              (b >> 3));
        case 7:
            return static_cast<std::uint16_t>((a >> 4) << 12 | (r >> 4) << 8 | (g >> 4) << 4 |
                                              (b >> 4));
        default: return 0;
    }
}

namespace {

void recordToFloats(const TransformRecord& record, float out[16]) {
    if (record.format == VALUE_FORMAT_FLOAT) {
        std::memcpy(out, record.values, 16 * sizeof(float));
        return;
    }
    for (int i = 0; i < 16; ++i) out[i] = fixedToFloat(record.values[i]);
}

// Four floats as one vector value: each lane is an ordinary single-precision
// operation, so a row computed four elements at a time equals the same row
// computed element by element.
using Float4 = float __attribute__((vector_size(16)));

// out = left x right, each element's sum in order k = 0..3 from 0.0 (one
// row of `out` at a time: the row of left scales the rows of right). Both
// operands are sixteen float values' bits, as floats or as the words of a
// float record.
void multiply(float out[16], const void* left, const void* right) {
    Float4 lefts[4], rows[4];
    std::memcpy(lefts, left, sizeof lefts);
    std::memcpy(rows, right, sizeof rows);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        // Each element of the row of left spread over the four lanes.
        const Float4 l = lefts[r];
        Float4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
        sum = sum + __builtin_shufflevector(l, l, 0, 0, 0, 0) * rows[0];
        sum = sum + __builtin_shufflevector(l, l, 1, 1, 1, 1) * rows[1];
        sum = sum + __builtin_shufflevector(l, l, 2, 2, 2, 2) * rows[2];
        sum = sum + __builtin_shufflevector(l, l, 3, 3, 3, 3) * rows[3];
        std::memcpy(out + 4 * r, &sum, sizeof sum);
    }
}

// Wrapping 64-bit arithmetic: the inverse works in signed 64-bit words as the
// hardware does; extreme inputs may wrap, which must not be undefined here.
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Shift that brings every magnitude of the group below 2^31; always even.
// Inlined, so that the values known to be zero drop out of the unrolled OR.
template <int COUNT>
[[gnu::always_inline]] inline unsigned normalisingShift(const std::int64_t* values) {
    std::uint64_t v = 0;
#pragma GCC unroll 16
    for (int i = 0; i < COUNT; ++i) v |= magnitude(values[i]);
    unsigned s = 0;
    if (v & 0x7FFF800000000000ull) {  // bits 47-62
        v >>= 16;
        s += 16;
    }
    if (v & 0x00007F8000000000ull) {  // bits 39-46
        v >>= 8;
        s += 8;
    }
    if (v & 0x0000007800000000ull) {  // bits 35-38
        v >>= 4;
        s += 4;
    }
    if (v & 0x0000000600000000ull) {  // bits 33-34
        v >>= 2;
        s += 2;
    }
    if (v & 0x0000000180000000ull)  // bit 31 or 32
        s += 2;
    return s;
}

}  // namespace

void multiplyTransforms(float out[16], const TransformRecord& a, const TransformRecord& b) {
    // Float records are read as they are; most transforms come as floats.
    if (a.format == VALUE_FORMAT_FLOAT && b.format == VALUE_FORMAT_FLOAT) {
        multiply(out, b.values, a.values);
        return;
    }
    float fa[16], fb[16];
    recordToFloats(a, fa);
    recordToFloats(b, fb);
    multiply(out, fb, fa);
}

void multiplyTransformWithMatrix(float out[16], const TransformRecord& q, const float p[16]) {
    if (q.format == VALUE_FORMAT_FLOAT) {
        multiply(out, p, q.values);
        return;
    }
    float fq[16];
    recordToFloats(q, fq);
    multiply(out, p, fq);
}

void multiplyVectorByRecord(const TransformRecord& m, const float v[4], float out[4]) {
    for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum = sum + v[k] * wordToFloat(m.values[4 * k + c]);
        out[c] = sum;
    }
}

namespace {

// The inverse transpose's steps for any matrix, or for one whose last column
// is (0, 0, 0, 1) when AFFINE is set: there that column is read as the
// constants it holds, so the unrolled steps drop every product with a zero
// and turn the products with 1.0 into shifts. Integer arithmetic that wraps
// is exact, so leaving out a product with zero or writing a product with
// 2^16 as a shift gives the same words as the general steps; the shifts
// that are not ring operations (the normalisations) see the same values.
template <bool AFFINE>
void invertTransposed(const std::int32_t in[16], std::int32_t out[16]) {
    auto m = [in](int r, int c) -> std::int64_t {
        if (AFFINE && c == 3) return r == 3 ? 0x10000 : 0;
        return in[4 * r + c];
    };

    // 1. The 2x2 minors of the column pairs (0, 1) and (2, 3) over the six
    //    row pairs r1 < r2, in the order (0,1) (0,2) (0,3) (1,2) (1,3) (2,3).
    static constexpr std::uint8_t PAIR_ROWS[6][2] = {{0, 1}, {0, 2}, {0, 3},
                                                     {1, 2}, {1, 3}, {2, 3}};
    // The loops run over constant tables: unrolled, every index is fixed.
    std::int64_t minors[2][6];
#pragma GCC unroll 2
    for (int pair = 0; pair < 2; ++pair) {
        const int a = 2 * pair, b = 2 * pair + 1;
#pragma GCC unroll 6
        for (int k = 0; k < 6; ++k) {
            const int r1 = PAIR_ROWS[k][0], r2 = PAIR_ROWS[k][1];
            minors[pair][k] = wrapSub(wrapMul(m(r1, a), m(r2, b)), wrapMul(m(r1, b), m(r2, a)));
        }
    }
    // 2. Normalise the minors together.
    const unsigned s1 = normalisingShift<12>(&minors[0][0]);
#pragma GCC unroll 2
    for (auto& pair : minors)
#pragma GCC unroll 6
        for (auto& minor : pair) minor >>= s1;

    // 3. Cofactors, each expanded along the partner column of j with the
    //    minors of the other column pair: over the three rows other than i,
    //    in order, each times the minor of the two rows left.
    static constexpr std::uint8_t OTHER_ROWS[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    static constexpr std::uint8_t LEFT_MINOR[4][3] = {{5, 4, 3}, {5, 2, 1}, {4, 2, 0}, {3, 1, 0}};
    std::int64_t cof[16];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const int partner = j ^ 1;
            const std::int64_t* other = minors[j < 2 ? 1 : 0];
            std::int64_t sum = wrapMul(m(OTHER_ROWS[i][0], partner), other[LEFT_MINOR[i][0]]);
            sum = wrapSub(sum, wrapMul(m(OTHER_ROWS[i][1], partner), other[LEFT_MINOR[i][1]]));
            sum = wrapAdd(sum, wrapMul(m(OTHER_ROWS[i][2], partner), other[LEFT_MINOR[i][2]]));
            cof[4 * i + j] = ((i + j) & 1) ? wrapSub(0, sum) : sum;
        }
    }
    // 4. Normalise the cofactors together.
    const unsigned s2 = normalisingShift<16>(cof);
#pragma GCC unroll 16
    for (auto& c : cof) c >>= s2;

    // 5. Determinant along column 0.
    std::int64_t det = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) det = wrapAdd(det, wrapMul(m(i, 0), cof[4 * i]));
    if (det == 0) return;

    // 6. Shift that brings |det| below 2^19.
    std::uint64_t x = magnitude(det);
    unsigned e = 0;
    if (x >= (1ull << 40)) {
        x >>= 24;
        e += 24;
    }
    if (x >= (1ull << 28)) {
        x >>= 12;
        e += 12;
    }
    if (x >= (1ull << 22)) {
        x >>= 6;
        e += 6;
    }
    if (x >= (1ull << 19)) {
        x >>= 3;
        e += 3;
    }
    // 7. Reciprocal 2^32 / d kept as its low 32 bits (so |d| <= 2 wraps, as
    //    the fixed-point hardware formula does).
    const std::int64_t d = det >> e;
    const std::int32_t q =
        static_cast<std::int32_t>(static_cast<std::uint32_t>((std::int64_t{1} << 32) / d));
    // 8. Scale every cofactor.
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(wrapMul(cof[i], q) >> e));
}

}  // namespace

void invertFixedMatrixTranspose(const std::int32_t in[16], std::int32_t out[16]) {
    // Transforms of objects and cameras keep (0, 0, 0, 1) as their last
    // column; their inverse needs about half the products.
    if (in[3] == 0 && in[7] == 0 && in[11] == 0 && in[15] == 0x10000)
        invertTransposed<true>(in, out);
    else
        invertTransposed<false>(in, out);
}

void storeMatrixTransposed(float (*matrices)[16], const float matrix[16], unsigned index) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) matrices[index][4 * c + r] = matrix[4 * r + c];
}

void fixedToFloatMatrix(TransformRecord& record) {
    if (record.format == VALUE_FORMAT_FLOAT) return;
    record.format = VALUE_FORMAT_FLOAT;
    for (auto& value : record.values) value = floatToWord(fixedToFloat(value));
}

}  // namespace d3dm
