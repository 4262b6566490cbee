// Fixed-point matrix math: colour conversions, transform products and the
// fixed-point inverse transpose used for normal transforms.
#include "driver/FixedMath.h"

#include <bit>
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

using Int4 = std::int32_t __attribute__((vector_size(16)));

// Element K of `l` in all four lanes. The lanes are moved as 32-bit words,
// which copies every value's bits, and lets the spread take one
// instruction that leaves `l` as it is (a float shuffle overwrites its
// source, which then needs a copy first).
template <int K>
[[gnu::always_inline]] inline Float4 spread(Float4 l) {
    const Int4 words = std::bit_cast<Int4>(l);
    return std::bit_cast<Float4>(__builtin_shufflevector(words, words, K, K, K, K));
}

// One row of a product: the row l of the left operand times the four rows
// of the right one, each element's sum in order k = 0..3 from 0.0.
[[gnu::always_inline]] inline Float4 productRow(Float4 l, const Float4 (&rows)[4]) {
    Float4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
    sum = sum + spread<0>(l) * rows[0];
    sum = sum + spread<1>(l) * rows[1];
    sum = sum + spread<2>(l) * rows[2];
    sum = sum + spread<3>(l) * rows[3];
    return sum;
}

// out = left x right, one row of `out` at a time (the row of left scales
// the rows of right). Both operands are sixteen float values' bits, as
// floats or as the words of a float record.
void multiply(float out[16], const void* left, const void* right) {
    Float4 lefts[4], rows[4];
    std::memcpy(lefts, left, sizeof lefts);
    std::memcpy(rows, right, sizeof rows);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        const Float4 sum = productRow(lefts[r], rows);
        std::memcpy(out + 4 * r, &sum, sizeof sum);
    }
}

// first = left x right, then second = first x next, a row of each at a
// time: each row of first is taken into its row of second as it is made.
void multiplyChain(float first[16], float second[16], const void* left, const void* right,
                   const void* next) {
    Float4 lefts[4], rows[4], nextRows[4];
    std::memcpy(lefts, left, sizeof lefts);
    std::memcpy(rows, right, sizeof rows);
    std::memcpy(nextRows, next, sizeof nextRows);
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        const Float4 row = productRow(lefts[r], rows);
        std::memcpy(first + 4 * r, &row, sizeof row);
        const Float4 nextRow = productRow(row, nextRows);
        std::memcpy(second + 4 * r, &nextRow, sizeof nextRow);
    }
}

// Row 3 of multiply's product alone (row r of a product reads row r of
// left and the whole of right, so the other rows of `out` stay right when
// only left's row 3 changed).
void multiplyLastRow(float out[16], const void* left, const void* right) {
    Float4 l, rows[4];
    std::memcpy(&l, static_cast<const char*>(left) + 12 * sizeof(float), sizeof l);
    std::memcpy(rows, right, sizeof rows);
    const Float4 sum = productRow(l, rows);
    std::memcpy(out + 12, &sum, sizeof sum);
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

// The even shift that brings every magnitude of a group below 2^31, from
// the OR of those magnitudes: the smallest even s with the OR below
// 2^(31 + s). Bit 63 (the magnitude of INT64_MIN, which only a wrapped
// cofactor reaches) never counts: the normalisation has always read bits
// 31 to 62 alone.
unsigned normalisingShift(std::uint64_t magnitudes) {
    const int width = std::bit_width(magnitudes & 0x7FFFFFFFFFFFFFFFull);
    return width > 31 ? static_cast<unsigned>(width - 30) & ~1u : 0;
}

// The range [low, low + span) that the OR of further magnitudes (bit 63
// aside) must fall in for normalisingShift of it with `fixedBits` to be
// `shift`: below 2^(31 + shift), and for a shift above 0 at least
// 2^(29 + shift) unless fixedBits reaches that already. (The shift of a
// width w is the smallest even s with w <= 31 + s.)
void shiftRange(std::uint64_t fixedBits, unsigned shift, std::uint64_t& low, std::uint64_t& span) {
    const std::uint64_t high = std::uint64_t{1} << (31 + shift);
    const std::uint64_t floor = std::uint64_t{1} << (29 + shift);
    low = shift > 0 && (fixedBits & 0x7FFFFFFFFFFFFFFFull) < floor ? floor : 0;
    span = high - low;
}

// Whether the OR of further magnitudes falls in the range shiftRange gave.
bool inShiftRange(std::uint64_t magnitudes, std::uint64_t low, std::uint64_t span) {
    return (magnitudes & 0x7FFFFFFFFFFFFFFFull) - low < span;
}

template <int COUNT>
[[gnu::always_inline]] inline unsigned normalisingShift(const std::int64_t* values) {
    std::uint64_t v = 0;
#pragma GCC unroll 16
    for (int i = 0; i < COUNT; ++i) v |= magnitude(values[i]);
    return normalisingShift(v);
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

void multiplyTransformChain(float first[16], float second[16], const TransformRecord& a,
                            const TransformRecord& b, const TransformRecord& q) {
    if (a.format == VALUE_FORMAT_FLOAT && b.format == VALUE_FORMAT_FLOAT &&
        q.format == VALUE_FORMAT_FLOAT) {
        multiplyChain(first, second, b.values, a.values, q.values);
        return;
    }
    multiplyTransforms(first, a, b);
    multiplyTransformWithMatrix(second, q, first);
}

void multiplyTransformsLastRow(float out[16], const TransformRecord& a, const TransformRecord& b) {
    if (a.format == VALUE_FORMAT_FLOAT && b.format == VALUE_FORMAT_FLOAT) {
        multiplyLastRow(out, b.values, a.values);
        return;
    }
    float fa[16], fb[16];
    recordToFloats(a, fa);
    recordToFloats(b, fb);
    multiplyLastRow(out, fb, fa);
}

void multiplyTransformWithMatrixLastRow(float out[16], const TransformRecord& q,
                                        const float p[16]) {
    if (q.format == VALUE_FORMAT_FLOAT) {
        multiplyLastRow(out, p, q.values);
        return;
    }
    float fq[16];
    recordToFloats(q, fq);
    multiplyLastRow(out, p, fq);
}

void multiplyVectorByRecord(const TransformRecord& m, const float v[4], float out[4]) {
    for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum = sum + v[k] * wordToFloat(m.values[4 * k + c]);
        out[c] = sum;
    }
}

namespace {

// Where the element (i, j) of the inverse transpose goes: at (i, j) for the
// inverse transpose, at (j, i) for the inverse itself.
template <bool INVERSE>
constexpr int outIndex(int i, int j) {
    return INVERSE ? 4 * j + i : 4 * i + j;
}

// The shift that brings |det| below 2^19, in steps of 24, 12, 6 and 3.
unsigned determinantShift(std::int64_t det) {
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
    if (x >= (1ull << 19)) e += 3;
    return e;
}

// The reciprocal 2^32 / (det >> e) kept as its low 32 bits (so a shifted
// determinant of magnitude 1 or 2 wraps, as the fixed-point hardware
// formula does), sign-extended for the products with the cofactors.
std::int64_t reciprocal(std::int64_t det, unsigned e) {
    const std::int64_t d = det >> e;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>((std::int64_t{1} << 32) / d));
}

// A cofactor scaled by the reciprocal, as its 16.16 word.
std::int32_t scaled(std::int64_t cofactor, std::int64_t q, unsigned e) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(wrapMul(cofactor, q) >> e));
}

// The inverse transpose's steps for any matrix.
template <bool INVERSE>
[[gnu::noinline]] void invertGeneral(const std::int32_t in[16], std::int32_t out[16]) {
    auto m = [in](int r, int c) -> std::int64_t { return in[4 * r + c]; };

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

    // 6. Scale every cofactor by the reciprocal of the shifted determinant.
    const unsigned e = determinantShift(det);
    const std::int64_t q = reciprocal(det, e);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) out[outIndex<INVERSE>(i, j)] = scaled(cof[4 * i + j], q, e);
}

// The same steps for a matrix whose last column is (0, 0, 0, 1), as object
// and camera transforms have, written out with that column's constants in
// place: A is the upper 3x3 part and t the last row's first three values.
// Integer arithmetic that wraps is exact, so a product with zero left out,
// a product with 2^16 written as a shift and a sum taken in another order
// give the words the general steps give; the normalising shifts, which are
// not ring operations, see the same values. Of the second column pair's
// minors only those of row 3 with rows 0, 1, 2 are not zero (each A(r, 2)
// times 2^16), and of the cofactors those of row 3 with columns 0, 1, 2.
// With KEEP, `parts` receives what the translation does not change.
template <bool INVERSE, bool KEEP = false>
[[gnu::noinline]] void invertAffine(const std::int32_t in[16], std::int32_t out[16],
                                    AffineInverseParts* parts = nullptr) {
    using U = std::uint64_t;
    const U a00 = static_cast<U>(std::int64_t{in[0]}), a01 = static_cast<U>(std::int64_t{in[1]}),
            a02 = static_cast<U>(std::int64_t{in[2]}), a10 = static_cast<U>(std::int64_t{in[4]}),
            a11 = static_cast<U>(std::int64_t{in[5]}), a12 = static_cast<U>(std::int64_t{in[6]}),
            a20 = static_cast<U>(std::int64_t{in[8]}), a21 = static_cast<U>(std::int64_t{in[9]}),
            a22 = static_cast<U>(std::int64_t{in[10]}), t0 = static_cast<U>(std::int64_t{in[12]}),
            t1 = static_cast<U>(std::int64_t{in[13]}), t2 = static_cast<U>(std::int64_t{in[14]});
    const auto sar = [](U v, unsigned s) {
        return static_cast<U>(static_cast<std::int64_t>(v) >> s);
    };
    const auto mag = [](U v) { return magnitude(static_cast<std::int64_t>(v)); };
    // Each minor and cofactor goes into the OR of its group's magnitudes as
    // soon as it is made, so that no value is held only to have its
    // magnitude taken later. How many values are held at once decides how
    // much of these steps goes to spills; the order below is the one that
    // measured fewest instructions (any order gives the same words).
    const auto into = [mag](U& bits, U v) {
        bits |= mag(v);
        return v;
    };

    // 1-2. The minors of columns 0 and 1, the non-zero ones of columns 2 and
    //      3 (A(r, 2) x 2^16 for the rows r and 3), normalised together.
    //      |A(r, 2)| x 2^16 is the magnitude of A(r, 2) x 2^16 (below 2^48).
    //      Those that read the translation (moveBits) apart, for the parts;
    //      the minors grouped by their first row.
    U minorBits = (mag(a02) | mag(a12) | mag(a22)) << 16, moveBits = 0;
    U p03 = into(moveBits, a00 * t1 - a01 * t0);
    U p01 = into(minorBits, a00 * a11 - a01 * a10);
    U p02 = into(minorBits, a00 * a21 - a01 * a20);
    U p13 = into(moveBits, a10 * t1 - a11 * t0);
    U p12 = into(minorBits, a10 * a21 - a11 * a20);
    U p23 = into(moveBits, a20 * t1 - a21 * t0);
    const unsigned s1 = normalisingShift(minorBits | moveBits);
    p01 = sar(p01, s1), p02 = sar(p02, s1), p03 = sar(p03, s1);
    p12 = sar(p12, s1), p13 = sar(p13, s1), p23 = sar(p23, s1);
    const U q03 = sar(a02 << 16, s1), q13 = sar(a12 << 16, s1), q23 = sar(a22 << 16, s1);
    // Each kept value is stored as soon as it is known, so that none of them
    // stays live through the steps below.
    if constexpr (KEEP) {
        // The upper part from the values already read (a store through
        // `parts` may alias `in`, which would read them again).
        const U upper[9] = {a00, a01, a02, a10, a11, a12, a20, a21, a22};
#pragma GCC unroll 9
        for (int i = 0; i < 9; ++i) parts->a[i] = static_cast<std::int32_t>(upper[i]);
        parts->p01 = static_cast<std::int64_t>(p01);
        parts->p02 = static_cast<std::int64_t>(p02);
        parts->p12 = static_cast<std::int64_t>(p12);
        shiftRange(minorBits, s1, parts->minorLow, parts->minorSpan);
        parts->minorShift = static_cast<std::uint8_t>(s1);
    }

    // 3. The cofactors that are not zero (column j read with the sign of
    //    i + j folded into the order of each difference): those of columns
    //    0 and 1 first, row by row, then those of column 2 and c33, and
    //    last those of the last column (they alone read the translation's
    //    minors and t2; translationBits, for the parts).
    U cofactorBits = 0, translationBits = 0;
    U c00 = into(cofactorBits, a11 * q23 - a21 * q13);
    U c01 = into(cofactorBits, a20 * q13 - a10 * q23);
    U c10 = into(cofactorBits, a21 * q03 - a01 * q23);
    U c11 = into(cofactorBits, a00 * q23 - a20 * q03);
    U c20 = into(cofactorBits, a01 * q13 - a11 * q03);
    U c21 = into(cofactorBits, a10 * q03 - a00 * q13);
    U c02 = p12 << 16, c12 = (0 - p02) << 16, c22 = p01 << 16;
    cofactorBits |= mag(c02) | mag(c12) | mag(c22);
    U c33 = into(cofactorBits, a02 * p12 - a12 * p02 + a22 * p01);
    U c03 = into(translationBits, a22 * p13 - a12 * p23 - t2 * p12);
    U c13 = into(translationBits, a02 * p23 - a22 * p03 + t2 * p02);
    U c23 = into(translationBits, a12 * p03 - a02 * p13 - t2 * p01);

    // 4. Normalise the cofactors together.
    const unsigned s2 = normalisingShift(cofactorBits | translationBits);
    if constexpr (KEEP) {
        shiftRange(cofactorBits, s2, parts->cofactorLow, parts->cofactorSpan);
        parts->cofactorShift = static_cast<std::uint8_t>(s2);
    }
    c00 = sar(c00, s2), c01 = sar(c01, s2), c02 = sar(c02, s2), c03 = sar(c03, s2);
    c10 = sar(c10, s2), c11 = sar(c11, s2), c12 = sar(c12, s2), c13 = sar(c13, s2);
    c20 = sar(c20, s2), c21 = sar(c21, s2), c22 = sar(c22, s2), c23 = sar(c23, s2);
    c33 = sar(c33, s2);

    // 5. Determinant along column 0 (row 3's cofactor there is zero).
    const std::int64_t det = static_cast<std::int64_t>(a00 * c00 + a10 * c10 + a20 * c20);
    // 6 (first half). The determinant's shift and reciprocal (none for a
    //    singular matrix, which is left as it was).
    const unsigned e = det == 0 ? 0 : determinantShift(det);
    const std::int64_t q = det == 0 ? 0 : reciprocal(det, e);
    if constexpr (KEEP) {
        parts->reciprocal = q;
        parts->determinantShift = static_cast<std::uint8_t>(e);
        parts->singular = det == 0;
        parts->valid = true;
    }
    if (det == 0) return;

    // 6. Scale every cofactor by the reciprocal of the shifted determinant.
    const auto put = [out, q, e](int i, int j, U c) {
        out[outIndex<INVERSE>(i, j)] = scaled(static_cast<std::int64_t>(c), q, e);
    };
    put(0, 0, c00), put(0, 1, c01), put(0, 2, c02), put(0, 3, c03);
    put(1, 0, c10), put(1, 1, c11), put(1, 2, c12), put(1, 3, c13);
    put(2, 0, c20), put(2, 1, c21), put(2, 2, c22), put(2, 3, c23);
    out[outIndex<INVERSE>(3, 0)] = 0, out[outIndex<INVERSE>(3, 1)] = 0;
    out[outIndex<INVERSE>(3, 2)] = 0, put(3, 3, c33);
}

// The last row's steps of invertAffine for another translation of the same
// upper part: the three minors and three cofactors that read it, each
// normalisation checked against the shift the parts were taken with.
bool invertMovedAffine(const AffineInverseParts& parts, const std::int32_t move[3],
                       std::int32_t out[3]) {
    using U = std::uint64_t;
    const auto u = [](std::int32_t v) { return static_cast<U>(std::int64_t{v}); };
    const U a00 = u(parts.a[0]), a01 = u(parts.a[1]), a02 = u(parts.a[2]);
    const U a10 = u(parts.a[3]), a11 = u(parts.a[4]), a12 = u(parts.a[5]);
    const U a20 = u(parts.a[6]), a21 = u(parts.a[7]), a22 = u(parts.a[8]);
    const U t0 = u(move[0]), t1 = u(move[1]), t2 = u(move[2]);
    const auto sar = [](U v, unsigned s) {
        return static_cast<U>(static_cast<std::int64_t>(v) >> s);
    };
    const auto mag = [](U v) { return magnitude(static_cast<std::int64_t>(v)); };

    U p03 = a00 * t1 - a01 * t0, p13 = a10 * t1 - a11 * t0, p23 = a20 * t1 - a21 * t0;
    const unsigned s1 = parts.minorShift;
    if (!inShiftRange(mag(p03) | mag(p13) | mag(p23), parts.minorLow, parts.minorSpan))
        return false;
    p03 = sar(p03, s1), p13 = sar(p13, s1), p23 = sar(p23, s1);

    const U p01 = static_cast<U>(parts.p01), p02 = static_cast<U>(parts.p02),
            p12 = static_cast<U>(parts.p12);
    const U c03 = a22 * p13 - a12 * p23 - t2 * p12;
    const U c13 = a02 * p23 - a22 * p03 + t2 * p02;
    const U c23 = a12 * p03 - a02 * p13 - t2 * p01;
    const unsigned s2 = parts.cofactorShift;
    if (!inShiftRange(mag(c03) | mag(c13) | mag(c23), parts.cofactorLow, parts.cofactorSpan))
        return false;
    if (parts.singular) return true;

    const std::int64_t q = parts.reciprocal;
    const unsigned e = parts.determinantShift;
    out[0] = scaled(static_cast<std::int64_t>(sar(c03, s2)), q, e);
    out[1] = scaled(static_cast<std::int64_t>(sar(c13, s2)), q, e);
    out[2] = scaled(static_cast<std::int64_t>(sar(c23, s2)), q, e);
    return true;
}

bool isAffine(const std::int32_t in[16]) {
    // (The three zeros tested as one: their OR is zero.)
    return (in[3] | in[7] | in[11]) == 0 && in[15] == 0x10000;
}

template <bool INVERSE>
void invert(const std::int32_t in[16], std::int32_t out[16]) {
    if (isAffine(in))
        invertAffine<INVERSE>(in, out);
    else
        invertGeneral<INVERSE>(in, out);
}

}  // namespace

void invertFixedMatrixTranspose(const std::int32_t in[16], std::int32_t out[16]) {
    invert<false>(in, out);
}

void invertFixedMatrix(const std::int32_t in[16], std::int32_t out[16]) { invert<true>(in, out); }

void invertFixedMatrix(const std::int32_t in[16], std::int32_t out[16], AffineInverseParts& parts) {
    if (isAffine(in)) {
        invertAffine<true, true>(in, out, &parts);
        return;
    }
    parts.valid = false;
    invertGeneral<true>(in, out);
}

bool invertMovedFixedMatrix(const AffineInverseParts& parts, const std::int32_t move[3],
                            std::int32_t out[3]) {
    return parts.valid && invertMovedAffine(parts, move, out);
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
