// Swizzle and write-mask encodings and their algebra.
//
// Every IR operand carries one four-byte selector, byte i (0 x, 1 y, 2 z,
// 3 w) at bits 8i..8i+7 of a 32-bit word, so selectors compare and copy as
// words:
// - a swizzle (source selector): byte i is the component feeding position
//   i, 0-3, or 4 when the position is unused; values above 4 pass through
//   every operation unchanged;
// - a write mask (destination selector): byte i is 0 written, 1 skipped,
//   2 written with 0.0, 3 written with 1.0; a channel is plain when 0 or 1;
// - channel flags: byte i non-zero = channel or component i selected.
//
// Decision on composeSwizzles: its arguments are (inner, outer), the inner
// swizzle being the one a value was first read through and the outer the
// one applied to that result; byte i = inner[outer[i]]. The two arguments
// have distinct wrapper types, so a call must name each role
// (composeSwizzles(InnerSwizzle{a}, OuterSwizzle{b})) and a call with the
// arguments swapped does not compile.
#pragma once

#include <bit>
#include <cstdint>

namespace zel {

using Swizzle = std::uint32_t;
using WriteMask = std::uint32_t;
using ChannelFlags = std::uint32_t;

constexpr Swizzle SWIZZLE_IDENTITY = 0x03020100;
constexpr Swizzle SWIZZLE_NONE = 0x04040404;
constexpr Swizzle SWIZZLE_XXXX = 0x00000000;
constexpr Swizzle SWIZZLE_YYYY = 0x01010101;
constexpr Swizzle SWIZZLE_ZZZZ = 0x02020202;
constexpr Swizzle SWIZZLE_WWWW = 0x03030303;
constexpr std::uint8_t SWIZZLE_UNUSED = 4;

constexpr WriteMask WRITE_MASK_ALL = 0x00000000;
constexpr WriteMask WRITE_MASK_NONE = 0x01010101;
constexpr WriteMask WRITE_MASK_X = 0x01010100;
constexpr WriteMask WRITE_MASK_Y = 0x01010001;
constexpr WriteMask WRITE_MASK_Z = 0x01000101;
constexpr WriteMask WRITE_MASK_W = 0x00010101;
constexpr std::uint8_t MASK_WRITTEN = 0;
constexpr std::uint8_t MASK_SKIPPED = 1;
constexpr std::uint8_t MASK_ZERO = 2;
constexpr std::uint8_t MASK_ONE = 3;

// Shared tables, indexed by component 0-3.
extern const Swizzle REPLICATE_SWIZZLES[4];
extern const WriteMask SINGLE_CHANNEL_MASKS[4];

// Texture kinds: the coordinate components (bit 0 x .. bit 3 w) a resource
// of each kind is addressed with, and their names.
constexpr std::uint32_t TEXTURE_KIND_COUNT = 13;
extern const std::uint8_t TEXTURE_KIND_COMPONENTS[TEXTURE_KIND_COUNT];
extern const char* const TEXTURE_KIND_NAMES[TEXTURE_KIND_COUNT];
// Channel flags of a texture kind's coordinate components (kind 0 for kinds
// out of range).
ChannelFlags textureKindChannels(std::uint32_t kind);

// Byte access.
constexpr std::uint8_t selectorByte(std::uint32_t selector, std::uint32_t i) {
    return static_cast<std::uint8_t>(selector >> (8 * i));
}
constexpr std::uint32_t withSelectorByte(std::uint32_t selector, std::uint32_t i,
                                         std::uint8_t value) {
    return (selector & ~(0xffu << (8 * i))) | (static_cast<std::uint32_t>(value) << (8 * i));
}
constexpr std::uint32_t makeSelector(std::uint8_t x, std::uint8_t y, std::uint8_t z,
                                     std::uint8_t w) {
    return x | (y << 8) | (z << 16) | (static_cast<std::uint32_t>(w) << 24);
}

// Byte-parallel tests, used by the small operations below that every pass
// runs for most operands: 0x01 in each byte of x that is zero, and in each
// byte of x that equals v. Adding 0x7f to a byte's low seven bits sets its
// top bit exactly when those bits are not all zero, and no carry crosses
// into the next byte.
constexpr std::uint32_t zeroBytes(std::uint32_t x) {
    const std::uint32_t lowSet = (x & 0x7f7f7f7fu) + 0x7f7f7f7fu;
    return (~(lowSet | x) & 0x80808080u) >> 7;
}
constexpr std::uint32_t bytesEqualTo(std::uint32_t x, std::uint8_t v) {
    return zeroBytes(x ^ (0x01010101u * v));
}

// The two roles of composeSwizzles (see the decision above).
struct InnerSwizzle {
    explicit constexpr InnerSwizzle(Swizzle s) : value(s) {}
    Swizzle value;
};
struct OuterSwizzle {
    explicit constexpr OuterSwizzle(Swizzle s) : value(s) {}
    Swizzle value;
};

// Swizzle operations.
// Inline: the front end's literal operands and the simplifier's rewrites
// compose a few hundred swizzles a compile.
constexpr Swizzle composeSwizzles(InnerSwizzle inner, OuterSwizzle outer) {
    Swizzle result = 0;
    for (std::uint32_t shift = 0; shift < 32; shift += 8) {
        const std::uint32_t o = (outer.value >> shift) & 0xFFu;
        const std::uint32_t byte = o < 4 ? (inner.value >> (8 * o)) & 0xFFu : o;
        result |= byte << shift;
    }
    return result;
}
bool isReplicateSwizzle(Swizzle s);
std::int32_t firstSwizzleComponent(Swizzle s);
std::int32_t replicatedComponent(Swizzle s);
std::int32_t singleSelectedComponent(Swizzle s);
bool swizzlesAgree(Swizzle a, Swizzle b);
bool swizzleMatchesWhereUsed(Swizzle a, Swizzle b);
Swizzle fillUnusedSwizzle(Swizzle a, Swizzle b);
Swizzle fillUnusedWithFirst(Swizzle s);
bool isIdentitySwizzle(Swizzle s);
WriteMask usedPositionsMask(Swizzle s);
WriteMask usedPositionsMask2(Swizzle s);
WriteMask readComponentsMask(Swizzle s);
WriteMask readComponentsMask2(Swizzle s);
Swizzle identitySwizzleForMask(WriteMask m);
// The positions whose flag byte is 0 become unused.
constexpr Swizzle restrictSwizzle(Swizzle s, ChannelFlags flags) {
    const std::uint32_t cleared = zeroBytes(flags);
    return (s & ~(cleared * 0xffu)) | (cleared * SWIZZLE_UNUSED);
}
// The components (0-3) the swizzle reads, bit c for component c. Each byte
// below 4 becomes its one-hot nibble (1, 2, 4 or 8: bit 0 of the byte picks
// 1 or 2, bit 1 multiplies that by 4), and the nibbles of the four bytes
// are joined.
constexpr std::uint32_t readComponentBits(Swizzle s) {
    const std::uint32_t used = zeroBytes(s & 0xfcfcfcfcu) * 0xffu;
    const std::uint32_t low = 0x01010101u + (s & 0x01010101u);
    const std::uint32_t oneHot = (low + ((low * 3u) & (((s >> 1) & 0x01010101u) * 0xffu))) & used;
    return (oneHot | oneHot >> 8 | oneHot >> 16 | oneHot >> 24) & 0xfu;
}
// The same as channel flags: the multiply spreads bit k to byte k (the four
// shifted copies of the bits do not overlap, so nothing carries).
constexpr ChannelFlags readComponents(Swizzle s) {
    return (readComponentBits(s) * 0x00204081u) & 0x01010101u;
}

// Write-mask operations.
bool writesOnlyXyzOrOnlyW(WriteMask m);
// Some component is written as the constant 0.0 or 1.0 (byte 2 or 3).
bool writesConstantComponent(WriteMask m);
WriteMask intersectWriteMasks(WriteMask a, WriteMask b);
WriteMask uniteWriteMasks(WriteMask a, WriteMask b);
WriteMask subtractWriteMask(WriteMask a, WriteMask b);
std::int32_t singleChannelOfMask(WriteMask m);
bool isSingleChannelMask(WriteMask m);
// Channels whose byte is not 1 (written, or written with a constant).
constexpr ChannelFlags writtenChannels(WriteMask m) {
    return 0x01010101u ^ bytesEqualTo(m, MASK_SKIPPED);
}
// Channels whose byte is 0 (written with the computed value).
constexpr ChannelFlags plainWrittenChannels(WriteMask m) { return zeroBytes(m); }
std::uint32_t skippedChannelValues(WriteMask a, WriteMask b);
// The channels whose flag byte is 0 become skipped.
constexpr WriteMask restrictWriteMask(WriteMask m, ChannelFlags flags) {
    const std::uint32_t cleared = zeroBytes(flags);
    return (m & ~(cleared * 0xffu)) | (cleared * MASK_SKIPPED);
}
// Written where the flag byte is non-zero, skipped elsewhere.
constexpr WriteMask writeMaskFromChannels(ChannelFlags flags) { return zeroBytes(flags); }

// Mask queries that the instruction-level helpers build on.
constexpr std::uint32_t writtenChannelCountOfMask(WriteMask m) {
    return static_cast<std::uint32_t>(std::popcount(writtenChannels(m)));
}
inline std::uint32_t writtenChannelCount(WriteMask m) { return writtenChannelCountOfMask(m); }
std::int32_t firstWrittenChannel(WriteMask m);
std::int32_t firstSkippedChannel(WriteMask m);
bool maskWritesChannel(WriteMask m, std::uint32_t i);
bool maskWritesW(WriteMask m);
// Some channel is skipped.
constexpr bool isPartialMask(WriteMask m) { return bytesEqualTo(m, MASK_SKIPPED) != 0; }
// b's mask with every byte of c's mask that is not 1 put over it.
WriteMask mergeWriteMasks(WriteMask b, WriteMask c);
// Channels written (not 1) by a intersect channels written by b.
bool writeMasksOverlap(WriteMask a, WriteMask b);

}  // namespace zel
