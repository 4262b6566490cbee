// Static format knowledge of the driver: the surface-format table (indexed by
// the runtime's format codes), vertex format (FVF) validity and strides.
//
// Format codes arrive in runtime records, so every query range-checks its code:
// codes of 32 or more answer "no alpha", 0 bytes, not index, not value.
#pragma once

#include <cstdint>

namespace d3dm {

constexpr std::uint32_t FORMAT_COUNT = 32;

// Class flags of the surface-format table.
constexpr std::uint32_t FORMAT_CLASS_COLOR = 0x3;
constexpr std::uint32_t FORMAT_CLASS_DEPTH = 0x5;
constexpr std::uint32_t FORMAT_CLASS_INDEX = 0x10;
constexpr std::uint32_t FORMAT_CLASS_VALUE = 0x20;

struct SurfaceFormatInfo {
    std::uint32_t bitsPerPixel;
    std::uint32_t masks[3];
    std::uint32_t alphaMask;
    std::uint32_t shifts[4];
    std::uint32_t classFlags;
};

// The table, one row per format code (defined in Formats.cpp).
extern const SurfaceFormatInfo FORMAT_TABLE[FORMAT_COUNT];

// Row `format` of the table, or null for codes of 32 or more.
inline const SurfaceFormatInfo* surfaceFormatInfo(std::uint32_t format) {
    return format < FORMAT_COUNT ? &FORMAT_TABLE[format] : nullptr;
}

inline bool formatHasAlpha(std::uint32_t format) {
    return format < FORMAT_COUNT && FORMAT_TABLE[format].alphaMask != 0;
}

inline std::uint32_t formatBytesPerPixel(std::uint32_t format) {
    return format < FORMAT_COUNT ? FORMAT_TABLE[format].bitsPerPixel / 8 : 0;
}

inline bool isIndexFormat(std::uint32_t format) {
    return format < FORMAT_COUNT && (FORMAT_TABLE[format].classFlags & FORMAT_CLASS_INDEX);
}

inline bool isValueFormat(std::uint32_t format) {
    return format < FORMAT_COUNT && (FORMAT_TABLE[format].classFlags & FORMAT_CLASS_VALUE);
}

// Vertex format (FVF) fields.
inline std::uint32_t fvfPositionForm(std::uint32_t fvf) { return fvf & 7; }
inline std::uint32_t fvfNormalField(std::uint32_t fvf) { return (fvf >> 3) & 7; }
inline bool fvfHasDiffuse(std::uint32_t fvf) { return (fvf & 0x40) != 0; }
inline bool fvfHasSpecular(std::uint32_t fvf) { return (fvf & 0x80) != 0; }
inline std::uint32_t fvfTexSetCount(std::uint32_t fvf) { return (fvf >> 8) & 7; }
inline std::uint32_t fvfTexSizeCode(std::uint32_t fvf, unsigned set) {
    return (fvf >> (16 + 2 * set)) & 3;
}
inline std::uint32_t fvfTexTypeCode(std::uint32_t fvf, unsigned set) {
    return (fvf >> (24 + 2 * set)) & 3;
}

bool isValidFvf(std::uint32_t fvf);
// Bytes per vertex as the runtime counts them; 0 for an invalid code.
std::uint32_t fvfStride(std::uint32_t fvf);

}  // namespace d3dm
