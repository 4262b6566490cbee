// Fixed-point and float helpers of the driver.
//
// The runtime sends transforms, materials and lights either as 32-bit floats
// (value format 30) or as 16.16 fixed point (value format 31). These helpers
// turn such values into what the backend and the generated programs need:
// colour unpacking and 16-bit packing, transform products, a row vector by
// matrix product, the fixed-point inverse transpose and in-place conversion of
// a transform record. All float work is single precision with sums taken in
// the order k = 0..3, so results are bit-exact on every build.
#pragma once

#include <bit>
#include <cstdint>

#include "contracts/d3dm/Records.h"

namespace d3dm {

inline float wordToFloat(std::uint32_t word) { return std::bit_cast<float>(word); }
inline std::uint32_t floatToWord(float value) { return std::bit_cast<std::uint32_t>(value); }

// float(value as signed 32-bit) * 2^-16 (the constant 0x37800000).
inline float fixedToFloat(std::uint32_t word) {
    return static_cast<float>(static_cast<std::int32_t>(word)) * std::bit_cast<float>(0x37800000u);
}

// Float to signed 32-bit integer, truncating toward zero, with defined
// results where a plain C++ conversion is undefined: NaN gives 0 and values
// beyond the range saturate to INT32_MIN or INT32_MAX.
inline std::int32_t saturatingFloatToInt(float value) {
    if (value != value) return 0;
    // 2^31 is exactly representable; every float below it truncates into range.
    if (value >= 2147483648.0f) return 2147483647;
    if (value < -2147483648.0f) return -2147483647 - 1;
    return static_cast<std::int32_t>(value);
}

// (red, green, blue, alpha) of 0xAARRGGBB, each byte times float 1/255.
void colorToFloat4(std::uint32_t color, float out[4]);
// Packs 0xAARRGGBB for 16-bit formats 4 (565), 6 (1555) and 7 (4444); 0 for others.
std::uint16_t colorToPixel16(std::uint32_t color, std::uint32_t format);

// out = B x A, each record converted from fixed point when its format is not 30.
void multiplyTransforms(float out[16], const TransformRecord& a, const TransformRecord& b);
// out = P x Q, Q converted from fixed point when its format is not 30.
void multiplyTransformWithMatrix(float out[16], const TransformRecord& q, const float p[16]);
// Both at once: first = B x A as multiplyTransforms gives it, then
// second = first x Q as multiplyTransformWithMatrix (second, q, first) gives
// it (a world x view and that x projection).
void multiplyTransformChain(float first[16], float second[16], const TransformRecord& a,
                            const TransformRecord& b, const TransformRecord& q);
// Row 3 of those products alone, the other rows of `out` left as they are:
// row r of a product reads only row r of its left operand (B, P), so after
// a change of that row alone the rest of `out` is still the product's.
void multiplyTransformsLastRow(float out[16], const TransformRecord& a, const TransformRecord& b);
void multiplyTransformWithMatrixLastRow(float out[16], const TransformRecord& q, const float p[16]);
// out(c) = sum_k v(k) x M(k, c), M's values read as floats.
void multiplyVectorByRecord(const TransformRecord& m, const float v[4], float out[4]);
// Inverse transpose (cofactors over the determinant) of a 16.16 fixed matrix;
// a singular matrix leaves `out` as it was.
void invertFixedMatrixTranspose(const std::int32_t in[16], std::int32_t out[16]);
// The inverse itself: element (j, i) of what invertFixedMatrixTranspose
// gives at (i, j), the same word; a singular matrix leaves `out` as it was.
void invertFixedMatrix(const std::int32_t in[16], std::int32_t out[16]);
// What the inverse of a matrix whose last column is (0, 0, 0, 1) takes from
// its upper 3x3 part alone: with it, the inverse of the same part under
// another translation (its last row's first three values) is finished from
// that translation in a few steps, while both normalising shifts come out as
// they did. Only the inverse's last row reads the translation then (the
// rest of the words, the determinant and its reciprocal stay).
struct AffineInverseParts {
    std::int32_t a[9];  // the upper 3x3 part, row by row
    // The minors of columns 0 and 1 over rows (0, 1), (0, 2) and (1, 2),
    // after the first normalising shift.
    std::int64_t p01, p02, p12;
    // For each normalisation, the range the OR of the magnitudes that
    // depend on the translation (bit 63 aside) must fall in for the shift
    // to come out as it did: [low, low + span). With the magnitudes that do
    // not depend on it (the minors above and the upper part's column 2
    // times 2^16; the cofactors outside the last row, and the last one),
    // the shift is the same exactly then.
    std::uint64_t minorLow, minorSpan, cofactorLow, cofactorSpan;
    std::int64_t reciprocal;  // of the shifted determinant, sign-extended
    std::uint8_t minorShift, cofactorShift, determinantShift;
    bool singular;  // the determinant is 0: the inverse is left as it was
    bool valid;     // the matrix had the affine form and the fields are filled
};

// invertFixedMatrix that also fills `parts` (valid only when the matrix has
// the affine form; the words are those invertFixedMatrix gives either way).
void invertFixedMatrix(const std::int32_t in[16], std::int32_t out[16], AffineInverseParts& parts);
// The three words of the inverse's last row (elements 12, 13, 14 of what
// invertFixedMatrix gives) for the matrix of `parts` with the translation
// `move`; the other words are those of the matrix the parts were taken
// from. False (nothing written) when a normalising shift would change, or
// the parts are not valid: the whole inverse must be taken then. A singular
// matrix writes nothing and answers true, as the whole inverse would leave
// its output as it was.
bool invertMovedFixedMatrix(const AffineInverseParts& parts, const std::int32_t move[3],
                            std::int32_t out[3]);
// Element (c, r) of matrices[index] = element (r, c) of `matrix`.
void storeMatrixTransposed(float (*matrices)[16], const float matrix[16], unsigned index);
// Converts the record's values to float in place unless it is already format 30.
void fixedToFloatMatrix(TransformRecord& record);

}  // namespace d3dm
