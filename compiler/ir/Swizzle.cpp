// Swizzle and write-mask algebra: pure functions over four-byte selectors.
#include "compiler/ir/Swizzle.h"

namespace zel {

// The functions take packed words by value and return the result, so nothing changes in place.
// Swizzle helpers skip SWIZZLE_UNUSED lanes; mask helpers tell written, skipped, constant zero and
// constant one apart.
const Swizzle REPLICATE_SWIZZLES[4] = {SWIZZLE_XXXX, SWIZZLE_YYYY, SWIZZLE_ZZZZ, SWIZZLE_WWWW};
const WriteMask SINGLE_CHANNEL_MASKS[4] = {WRITE_MASK_X, WRITE_MASK_Y, WRITE_MASK_Z, WRITE_MASK_W};

namespace {
constexpr std::uint8_t X = 1, Y = 2, Z = 4, W = 8;
}  // namespace

// Indexed by kind, in the same order as TEXTURE_KIND_NAMES. Used components need not be adjacent:
// 1darray has X and Z, which is 1 | 4 = 5.
const std::uint8_t TEXTURE_KIND_COMPONENTS[TEXTURE_KIND_COUNT] = {
    X | Y | Z,      // 0 unknown
    X,              // 1 1d
    X | Y,          // 2 2d
    X | Y | Z,      // 3 3d
    X | Y | Z,      // 4 cubemap
    X | Y,          // 5 2dmsaa
    X | Y | Z | W,  // 6 4c
    X,              // 7 buffer
    X | Z,          // 8 1darray
    X | Y | Z,      // 9 2darray
    X | Y | W,      // 10 2d_plus_w
    X | Y | Z | W,  // 11 cubemap_plus_w
    X | Y | Z,      // 12 cubemaparray
};

const char* const TEXTURE_KIND_NAMES[TEXTURE_KIND_COUNT] = {
    "unknown", "1d",      "2d",      "3d",        "cubemap",        "2dmsaa",       "4c",
    "buffer",  "1darray", "2darray", "2d_plus_w", "cubemap_plus_w", "cubemaparray",
};

// An out-of-range kind falls back to row 0, so it reports X, Y and Z.
ChannelFlags textureKindChannels(std::uint32_t kind) {
    std::uint8_t bits = TEXTURE_KIND_COMPONENTS[kind < TEXTURE_KIND_COUNT ? kind : 0];
    ChannelFlags flags = 0;
    for (std::uint32_t i = 0; i < 4; ++i)
        if (bits & (1u << i)) flags = withSelectorByte(flags, i, 1);
    return flags;
}

// Returns the component selected, not the lane it was found in: lanes (unused, 2, 1, unused) give
// 2.
std::int32_t firstSwizzleComponent(Swizzle s) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(s, i) != SWIZZLE_UNUSED) return selectorByte(s, i);
    return -1;
}

// A swizzle with no used lane also answers true, because no lane is ever compared with first.
bool isReplicateSwizzle(Swizzle s) {
    std::int32_t first = firstSwizzleComponent(s);
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t c = selectorByte(s, i);
        if (c != SWIZZLE_UNUSED && c != first) return false;
    }
    return true;
}

// -1 covers two cases: no lane is used, or the used lanes differ. Lanes (1, unused, 1, 1) give 1.
std::int32_t replicatedComponent(Swizzle s) {
    std::int32_t first = firstSwizzleComponent(s);
    if (first < 0) return -1;
    return isReplicateSwizzle(s) ? first : -1;
}

std::int32_t singleSelectedComponent(Swizzle s) { return replicatedComponent(s); }

// An unused lane on either side agrees with anything, so agreement does not carry over: two
// different swizzles can both agree with a third.
bool swizzlesAgree(Swizzle a, Swizzle b) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t ca = selectorByte(a, i), cb = selectorByte(b, i);
        if (ca != SWIZZLE_UNUSED && cb != SWIZZLE_UNUSED && ca != cb) return false;
    }
    return true;
}

// One-way, unlike swizzlesAgree: a lane used by b but unused in a fails, while lanes that only a
// uses are ignored.
bool swizzleMatchesWhereUsed(Swizzle a, Swizzle b) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t cb = selectorByte(b, i);
        if (cb != SWIZZLE_UNUSED && cb != selectorByte(a, i)) return false;
    }
    return true;
}

// Lanes unused in both swizzles stay unused.
Swizzle fillUnusedSwizzle(Swizzle a, Swizzle b) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(a, i) == SWIZZLE_UNUSED) a = withSelectorByte(a, i, selectorByte(b, i));
    return a;
}

Swizzle fillUnusedWithFirst(Swizzle s) {
    std::int32_t first = firstSwizzleComponent(s);
    // Without this return, the -1 would be cast to 255 and written into each lane as a selector.
    if (first < 0) return s;
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(s, i) == SWIZZLE_UNUSED)
            s = withSelectorByte(s, i, static_cast<std::uint8_t>(first));
    return s;
}

// Unused lanes pass, so (0, unused, 2, unused) counts as identity, and so does a swizzle with no
// used lane.
bool isIdentitySwizzle(Swizzle s) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t c = selectorByte(s, i);
        if (c != i && c != SWIZZLE_UNUSED) return false;
    }
    return true;
}

// Marks the lanes that read something, not the components they read: component 2 read in lane 0
// alone marks lane 0.
WriteMask usedPositionsMask(Swizzle s) {
    WriteMask m = WRITE_MASK_NONE;
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(s, i) != SWIZZLE_UNUSED) m = withSelectorByte(m, i, MASK_WRITTEN);
    return m;
}

WriteMask usedPositionsMask2(Swizzle s) { return usedPositionsMask(s); }

WriteMask readComponentsMask(Swizzle s) { return writeMaskFromChannels(readComponents(s)); }

WriteMask readComponentsMask2(Swizzle s) { return readComponentsMask(s); }

// Constant zero and one lanes become unused, as skipped ones do.
Swizzle identitySwizzleForMask(WriteMask m) {
    Swizzle s = 0;
    for (std::uint32_t i = 0; i < 4; ++i)
        s = withSelectorByte(
            s, i,
            selectorByte(m, i) == MASK_WRITTEN ? static_cast<std::uint8_t>(i) : SWIZZLE_UNUSED);
    return s;
}

// Constant lanes do not count as written here, so a mask with constant one in W and X written
// answers true.
bool writesOnlyXyzOrOnlyW(WriteMask m) {
    if (selectorByte(m, 3) != MASK_WRITTEN) return true;
    for (std::uint32_t i = 0; i < 3; ++i)
        if (selectorByte(m, i) == MASK_WRITTEN) return false;
    return true;
}

namespace {
bool isPlain(std::uint8_t b) { return b == MASK_WRITTEN || b == MASK_SKIPPED; }
bool isConstantChannel(std::uint8_t b) { return b == MASK_ZERO || b == MASK_ONE; }
}  // namespace

bool writesConstantComponent(WriteMask m) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (isConstantChannel(selectorByte(m, i))) return true;
    return false;
}

// Not symmetric: constant lanes of a survive even where b skips them, and a constant in b leaves
// a's lane as it was.
WriteMask intersectWriteMasks(WriteMask a, WriteMask b) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (isPlain(selectorByte(a, i)) && selectorByte(b, i) == MASK_SKIPPED)
            a = withSelectorByte(a, i, MASK_SKIPPED);
    return a;
}

// Constants in b are not taken over: skipped in a with constant zero in b stays skipped.
// mergeWriteMasks does copy them.
WriteMask uniteWriteMasks(WriteMask a, WriteMask b) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (isPlain(selectorByte(a, i)) && selectorByte(b, i) == MASK_WRITTEN)
            a = withSelectorByte(a, i, MASK_WRITTEN);
    return a;
}

// Clears a lane only when both bytes are equal, so a written lane stays written where b holds a
// constant.
WriteMask subtractWriteMask(WriteMask a, WriteMask b) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t ca = selectorByte(a, i);
        if (!isConstantChannel(ca) && ca == selectorByte(b, i))
            a = withSelectorByte(a, i, MASK_SKIPPED);
    }
    return a;
}

// Compares the whole word, so the other three bytes must match the table entry too.
std::int32_t singleChannelOfMask(WriteMask m) {
    for (std::int32_t i = 0; i < 4; ++i)
        if (m == SINGLE_CHANNEL_MASKS[i]) return i;
    return -1;
}

bool isSingleChannelMask(WriteMask m) { return singleChannelOfMask(m) >= 0; }

// Lanes that a does not skip are left as zero bytes in the result.
std::uint32_t skippedChannelValues(WriteMask a, WriteMask b) {
    std::uint32_t result = 0;
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(a, i) == MASK_SKIPPED)
            result = withSelectorByte(result, i, selectorByte(b, i));
    return result;
}

// Anything not skipped counts, so a constant lane can be the answer.
std::int32_t firstWrittenChannel(WriteMask m) {
    for (std::int32_t i = 0; i < 4; ++i)
        if (selectorByte(m, i) != MASK_SKIPPED) return i;
    return -1;
}

std::int32_t firstSkippedChannel(WriteMask m) {
    for (std::int32_t i = 0; i < 4; ++i)
        if (selectorByte(m, i) == MASK_SKIPPED) return i;
    return -1;
}

// The range test comes first, so selectorByte is not asked for a lane above 3.
bool maskWritesChannel(WriteMask m, std::uint32_t i) {
    return i < 4 && selectorByte(m, i) != MASK_SKIPPED;
}

// True exactly when the word's top byte is zero; the lower three bytes cannot affect the result.
bool maskWritesW(WriteMask m) { return m < 0x01000000u; }

// Where c does not skip a lane, its byte replaces b's, constants included, so argument order
// matters.
WriteMask mergeWriteMasks(WriteMask b, WriteMask c) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(c, i) != MASK_SKIPPED) b = withSelectorByte(b, i, selectorByte(c, i));
    return b;
}

// Constant lanes count as occupied, so two constants in the same lane overlap.
bool writeMasksOverlap(WriteMask a, WriteMask b) {
    for (std::uint32_t i = 0; i < 4; ++i)
        if (selectorByte(a, i) != MASK_SKIPPED && selectorByte(b, i) != MASK_SKIPPED) return true;
    return false;
}

}  // namespace zel
