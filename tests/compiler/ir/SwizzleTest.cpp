// Swizzle and write-mask algebra over tables of cases, including the
// identity 0x03020100, the unused swizzle 0x04040404 and selector bytes
// above 4, which pass through unchanged.
#include <gtest/gtest.h>

#include "compiler/ir/Swizzle.h"

using namespace zel;

namespace {

// The x selector lands in the lowest byte and w in the highest, so sel(3, 2, 1, 0) is 0x00010203
// and sel(0, 1, 2, 3) is the identity 0x03020100.
constexpr std::uint32_t sel(std::uint8_t x, std::uint8_t y, std::uint8_t z, std::uint8_t w) {
    return makeSelector(x, y, z, w);
}

// Each outer byte below 4 picks the inner byte at that position. In the first row the outer (2, 1,
// 0, 4) reads inner bytes 2, 1 and 0 of (3, 2, 1, 0), which are 1, 2 and 3, and its own 4 stays:
// (1, 2, 3, 4). The order matters, and the two wrapper types make the caller say which swizzle is
// which.
TEST(SwizzleTest, ComposeReadsTheInnerSwizzleThroughTheOuter) {
    struct Case {
        Swizzle inner, outer, expected;
    };
    const Case cases[] = {
        {sel(3, 2, 1, 0), sel(2, 1, 0, 4), sel(1, 2, 3, 4)},
        {SWIZZLE_IDENTITY, sel(1, 1, 0, 3), sel(1, 1, 0, 3)},
        {sel(1, 1, 0, 3), SWIZZLE_IDENTITY, sel(1, 1, 0, 3)},
        {sel(2, 4, 1, 0), SWIZZLE_YYYY, SWIZZLE_NONE},        // reads an unused inner byte
        {sel(0, 1, 2, 3), sel(5, 6, 4, 0), sel(5, 6, 4, 0)},  // bytes above 3 pass through
        {sel(5, 1, 2, 3), SWIZZLE_XXXX, sel(5, 5, 5, 5)},
        {SWIZZLE_NONE, SWIZZLE_NONE, SWIZZLE_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(composeSwizzles(InnerSwizzle{c.inner}, OuterSwizzle{c.outer}), c.expected)
            << std::hex << c.inner << " " << c.outer;
}

// Every outer swizzle of bytes 0-5 over inners with bytes above 3, against
// the rule written out on arrays.
TEST(SwizzleTest, ComposeMatchesTheRuleOnEveryOuterSwizzle) {
    const Swizzle inners[] = {SWIZZLE_IDENTITY, sel(3, 2, 1, 0), sel(2, 4, 1, 0),
                              sel(5, 1, 7, 3),  SWIZZLE_NONE,    sel(0xFF, 0x80, 1, 2)};
    for (const Swizzle inner : inners) {
        const std::uint8_t in[4] = {
            static_cast<std::uint8_t>(inner), static_cast<std::uint8_t>(inner >> 8),
            static_cast<std::uint8_t>(inner >> 16), static_cast<std::uint8_t>(inner >> 24)};
        // The counter is read as a four-digit number in base 6, lowest digit first, which visits
        // all 1296 outer swizzles. For n = 8 the digits are 2, 1, 0, 0, so the outer swizzle is
        // (2, 1, 0, 0).
        for (std::uint32_t n = 0; n < 6 * 6 * 6 * 6; ++n) {
            std::uint8_t out[4];
            Swizzle outer = 0;
            for (std::uint32_t p = 0, m = n; p < 4; ++p, m /= 6) {
                out[p] = static_cast<std::uint8_t>(m % 6);
                outer += static_cast<Swizzle>(out[p]) << (8 * p);
            }
            Swizzle expected = 0;
            // Adding works like or here, since each term stays inside its own byte and no carry
            // can arise.
            for (std::uint32_t p = 0; p < 4; ++p)
                expected += static_cast<Swizzle>(out[p] < 4 ? in[out[p]] : out[p]) << (8 * p);
            // An assertion rather than an expectation, so one broken rule reports its first case
            // and not up to 7776 of them.
            ASSERT_EQ(composeSwizzles(InnerSwizzle{inner}, OuterSwizzle{outer}), expected)
                << std::hex << inner << " " << outer;
        }
    }
    // The first row of the case table again, written as raw words. As a static assertion it also
    // requires composeSwizzles to stay usable in constant expressions.
    static_assert(composeSwizzles(InnerSwizzle{0x00010203}, OuterSwizzle{0x04000102}) ==
                  0x04030201);
}

TEST(SwizzleTest, ComponentQueries) {
    struct Case {
        Swizzle s;
        bool replicate;
        // Both fields name a component, not a position, and -1 means there is none. For (4, 3, 4,
        // 3) the first used position is y, but the answer is 3, the component read there.
        std::int32_t first, replicated;
        bool identity;
        // One byte per component, set to 1 when some position reads it. (4, 4, 4, 1) reads only y,
        // from position w, and so gives 0x00000100.
        ChannelFlags read;
    };
    // Unused bytes are ignored by these queries. The unused swizzle therefore counts as both
    // replicate and identity, although it has no component to report, and (0, 4, 2, 4) is an
    // identity because x and z read themselves.
    const Case cases[] = {
        {SWIZZLE_IDENTITY, false, 0, -1, true, 0x01010101},
        {SWIZZLE_NONE, true, -1, -1, true, 0},
        {SWIZZLE_ZZZZ, true, 2, 2, false, 0x00010000},
        {sel(4, 3, 4, 3), true, 3, 3, false, 0x01000000},
        {sel(0, 4, 2, 4), false, 0, -1, true, 0x00010001},
        {sel(4, 4, 4, 1), true, 1, 1, false, 0x00000100},
        {sel(1, 0, 3, 2), false, 1, -1, false, 0x01010101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.s);
        EXPECT_EQ(isReplicateSwizzle(c.s), c.replicate);
        EXPECT_EQ(firstSwizzleComponent(c.s), c.first);
        EXPECT_EQ(replicatedComponent(c.s), c.replicated);
        EXPECT_EQ(singleSelectedComponent(c.s), c.replicated);
        EXPECT_EQ(isIdentitySwizzle(c.s), c.identity);
        EXPECT_EQ(readComponents(c.s), c.read);
        // The mask form inverts the flags, because 0 means written and 1 skipped in a write mask:
        // reading x and z gives flags 0x00010001 and mask (0, 1, 0, 1).
        EXPECT_EQ(readComponentsMask(c.s), writeMaskFromChannels(c.read));
        EXPECT_EQ(readComponentsMask2(c.s), readComponentsMask(c.s));
    }
}

TEST(SwizzleTest, PairwiseSwizzleOperations) {
    // swizzlesAgree and swizzleMatchesWhereUsed.
    EXPECT_TRUE(swizzlesAgree(sel(0, 1, 4, 3), sel(0, 4, 2, 3)));
    // Both swizzles use position x here, one reading 0 and the other 1. In the pair above, the
    // positions used by both, x and w, read the same components.
    EXPECT_FALSE(swizzlesAgree(sel(0, 1, 4, 3), sel(1, 4, 2, 3)));
    // With no position used by both sides there is nothing to disagree about, so the unused
    // swizzle agrees with the identity.
    EXPECT_TRUE(swizzlesAgree(SWIZZLE_NONE, SWIZZLE_IDENTITY));
    EXPECT_TRUE(swizzleMatchesWhereUsed(SWIZZLE_IDENTITY, sel(0, 4, 2, 4)));
    // The second argument decides which positions count, so the check is not symmetric. Here the
    // identity uses y, where the first swizzle has 4, and the match fails.
    EXPECT_FALSE(swizzleMatchesWhereUsed(sel(0, 4, 2, 4), SWIZZLE_IDENTITY));
    // Filling unused positions.
    EXPECT_EQ(fillUnusedSwizzle(sel(4, 1, 4, 3), sel(2, 2, 0, 0)), sel(2, 1, 0, 3));
    // The first used component is 2, so both unused positions take 2 and the used w keeps 0. With
    // nothing used there is no first component, and the next call gives its input back.
    EXPECT_EQ(fillUnusedWithFirst(sel(4, 2, 4, 0)), sel(2, 2, 2, 0));
    EXPECT_EQ(fillUnusedWithFirst(SWIZZLE_NONE), SWIZZLE_NONE);
    // Restricting and the mask forms.
    EXPECT_EQ(restrictSwizzle(SWIZZLE_IDENTITY, 0x01000001), sel(0, 4, 4, 3));
    // These masks go by position, not by component read: (4, 3, 4, 3) uses positions y and w,
    // hence 0 in those bytes and 1 elsewhere.
    EXPECT_EQ(usedPositionsMask(sel(4, 3, 4, 3)), sel(1, 0, 1, 0));
    EXPECT_EQ(usedPositionsMask2(sel(4, 3, 4, 3)), sel(1, 0, 1, 0));
    // A written channel reads itself and a skipped one becomes 4, so the mask (0, 1, 2, 0) would
    // lose its constant z as well: only plain channels, byte 0, get a component.
    EXPECT_EQ(identitySwizzleForMask(sel(0, 1, 2, 0)), sel(0, 4, 4, 3));
    EXPECT_EQ(identitySwizzleForMask(WRITE_MASK_ALL), SWIZZLE_IDENTITY);
    EXPECT_EQ(identitySwizzleForMask(WRITE_MASK_NONE), SWIZZLE_NONE);
}

TEST(SwizzleTest, WriteMaskQueries) {
    struct Case {
        WriteMask m;
        // Only a plain write counts as the single channel, so (3, 1, 1, 1) gives -1 although its
        // count of written channels is 1.
        std::int32_t single;
        // Judged on the plain channels alone. (2, 2, 2, 0) passes because its only plain channel
        // is w, and an empty mask passes because it mixes nothing.
        bool onlyXyzOrOnlyW;
        std::uint32_t count;
        std::int32_t firstWritten, firstSkipped;
        bool writesW;
        ChannelFlags written, plainWritten;
    };
    const Case cases[] = {
        {WRITE_MASK_ALL, -1, false, 4, 0, -1, true, 0x01010101, 0x01010101},
        {WRITE_MASK_NONE, -1, true, 0, -1, 0, false, 0, 0},
        {WRITE_MASK_X, 0, true, 1, 0, 1, false, 0x00000001, 0x00000001},
        {WRITE_MASK_Y, 1, true, 1, 1, 0, false, 0x00000100, 0x00000100},
        {WRITE_MASK_Z, 2, true, 1, 2, 0, false, 0x00010000, 0x00010000},
        {WRITE_MASK_W, 3, true, 1, 3, 0, true, 0x01000000, 0x01000000},
        // w plain, x y z written as the constant 0.0: constants do not count.
        {sel(2, 2, 2, 0), -1, true, 4, 0, -1, true, 0x01010101, 0x01000000},
        {sel(0, 1, 1, 0), -1, false, 2, 0, 1, true, 0x01000001, 0x01000001},
        {sel(3, 1, 1, 1), -1, true, 1, 0, 1, false, 0x00000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.m);
        EXPECT_EQ(singleChannelOfMask(c.m), c.single);
        EXPECT_EQ(isSingleChannelMask(c.m), c.single >= 0);
        EXPECT_EQ(writesOnlyXyzOrOnlyW(c.m), c.onlyXyzOrOnlyW);
        EXPECT_EQ(writtenChannelCountOfMask(c.m), c.count);
        EXPECT_EQ(writtenChannelCount(c.m), c.count);
        EXPECT_EQ(firstWrittenChannel(c.m), c.firstWritten);
        EXPECT_EQ(firstSkippedChannel(c.m), c.firstSkipped);
        EXPECT_EQ(maskWritesW(c.m), c.writesW);
        EXPECT_EQ(writtenChannels(c.m), c.written);
        EXPECT_EQ(plainWrittenChannels(c.m), c.plainWritten);
        EXPECT_EQ(isPartialMask(c.m), c.firstSkipped >= 0);
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(maskWritesChannel(c.m, i), selectorByte(c.m, i) != MASK_SKIPPED);
        // A channel index past w answers false instead of reading beyond the four bytes.
        EXPECT_FALSE(maskWritesChannel(c.m, 4));
    }
}

// Bytes combine channel by channel. With a = (2, 3, 0, 1) and b writing all channels, subtraction
// turns only the plain z into 1 and leaves 2 and 3 in place, giving (2, 3, 1, 1).
TEST(SwizzleTest, WriteMaskAlgebra) {
    struct Case {
        WriteMask a, b;
        WriteMask intersect, unite, subtract;
        // A byte is 1 where both masks skip the channel and 0 elsewhere: for the x and y masks
        // that is (0, 0, 1, 1).
        std::uint32_t skippedValues;
        bool overlap;
    };
    const Case cases[] = {
        {WRITE_MASK_ALL, WRITE_MASK_X, WRITE_MASK_X, WRITE_MASK_ALL, sel(1, 0, 0, 0), 0, true},
        {WRITE_MASK_X, WRITE_MASK_Y, WRITE_MASK_NONE, sel(0, 0, 1, 1), WRITE_MASK_X,
         sel(0, 0, 1, 1), false},
        // Constant channels (2, 3) survive intersection, union and subtraction.
        {sel(2, 3, 0, 1), WRITE_MASK_NONE, sel(2, 3, 1, 1), sel(2, 3, 0, 1), sel(2, 3, 0, 1),
         sel(0, 0, 0, 1), false},
        {sel(2, 3, 0, 1), WRITE_MASK_ALL, sel(2, 3, 0, 1), sel(2, 3, 0, 0), sel(2, 3, 1, 1),
         sel(0, 0, 0, 0), true},
        {WRITE_MASK_NONE, WRITE_MASK_NONE, WRITE_MASK_NONE, WRITE_MASK_NONE, WRITE_MASK_NONE,
         WRITE_MASK_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.a << " " << c.b);
        EXPECT_EQ(intersectWriteMasks(c.a, c.b), c.intersect);
        EXPECT_EQ(uniteWriteMasks(c.a, c.b), c.unite);
        EXPECT_EQ(subtractWriteMask(c.a, c.b), c.subtract);
        EXPECT_EQ(skippedChannelValues(c.a, c.b), c.skippedValues);
        EXPECT_EQ(writeMasksOverlap(c.a, c.b), c.overlap);
    }
    // A zero flag turns its channel into skipped, and a set flag keeps the byte with its constant:
    // flags for y and z leave (1, 2, 3, 1).
    EXPECT_EQ(restrictWriteMask(sel(0, 2, 3, 0), 0x00010100), sel(1, 2, 3, 1));
    EXPECT_EQ(writeMaskFromChannels(0x01000001), sel(0, 1, 1, 0));
    // Each channel comes from the mask that writes it, x from the first, y and w from the second.
    // The skipped z stays 1, and no channel here is written by both.
    EXPECT_EQ(mergeWriteMasks(sel(0, 1, 1, 1), sel(1, 3, 1, 0)), sel(0, 3, 1, 0));
}

// The mask and swizzle operations work on all four bytes at once; they must
// give what the per-byte rules of the header give, for every combination of
// bytes that matter: each selector value 0-4, a value above 4, and bytes
// with the top bit set (0x80 has its low seven bits clear, 0x7f and 0xff
// have them all set), which a byte-parallel zero test gets wrong first.
TEST(SwizzleTest, ByteParallelOperationsFollowTheByteRules) {
    // Nine values in four positions give 6561 words, each paired with 256 flag words below. That
    // is about 1.7 million pairs, which is why this list is shorter than the one for the
    // operations of one word.
    const std::uint8_t selectorBytes[] = {0, 1, 2, 3, 4, 5, 0x7f, 0x80, 0xff};
    // For the operations of one word, every bit of a byte set alone and
    // with its neighbours as well.
    const std::uint8_t wordBytes[] = {0,    1,    2,    3,    4,    5,    6,    7,
                                      8,    0x0c, 0x10, 0x20, 0x40, 0x7c, 0x7f, 0x80,
                                      0x81, 0x83, 0xc0, 0xfc, 0xfd, 0xfe, 0xff};
    // A flag byte counts as set when it is not zero, not only when it is 1, so 0x80 and 0xff must
    // keep the byte.
    const std::uint8_t flagBytes[] = {0, 1, 0x80, 0xff};
    auto eachWord = [](const auto& bytes, auto visit) {
        for (std::uint8_t x : bytes)
            for (std::uint8_t y : bytes)
                for (std::uint8_t z : bytes)
                    for (std::uint8_t w : bytes) visit(sel(x, y, z, w));
    };
    // The rules, one byte at a time.
    auto byteOf = [](std::uint32_t word, int i) { return (word >> (8 * i)) & 0xffu; };
    auto expectedRead = [&](Swizzle s) {
        ChannelFlags flags = 0;
        for (int i = 0; i < 4; ++i)
            if (byteOf(s, i) < 4) flags |= 1u << (8 * byteOf(s, i));
        return flags;
    };
    auto expectedReadBits = [&](Swizzle s) {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            if (byteOf(s, i) < 4) bits |= 1u << byteOf(s, i);
        return bits;
    };
    // Written means anything but 1, so a byte such as 5 or 0xff counts as written, while plain
    // accepts 0 alone.
    auto expectedChannels = [&](WriteMask m, bool plainOnly) {
        ChannelFlags flags = 0;
        for (int i = 0; i < 4; ++i)
            if (plainOnly ? byteOf(m, i) == 0 : byteOf(m, i) != 1) flags |= 1u << (8 * i);
        return flags;
    };
    // The value for a cleared byte is a parameter because the two users differ: a swizzle clears
    // to 4, a write mask to 1.
    auto expectedRestrict = [&](std::uint32_t word, ChannelFlags flags, std::uint32_t cleared) {
        std::uint32_t result = 0;
        for (int i = 0; i < 4; ++i)
            result |= (byteOf(flags, i) == 0 ? cleared : byteOf(word, i)) << (8 * i);
        return result;
    };
    // Both sweeps share this counter, so at most five mismatches are printed in total, and the
    // check after the sweeps still shows how many there were.
    int mismatches = 0;
    eachWord(wordBytes, [&](std::uint32_t word) {
        const ChannelFlags written = expectedChannels(word, false);
        std::uint32_t count = 0;
        for (int i = 0; i < 4; ++i) count += byteOf(written, i);
        bool partial = false;
        for (int i = 0; i < 4; ++i) partial = partial || byteOf(word, i) == 1;
        std::uint32_t fromChannels = 0;
        for (int i = 0; i < 4; ++i) fromChannels |= (byteOf(word, i) != 0 ? 0u : 1u) << (8 * i);
        if (readComponents(word) != expectedRead(word) ||
            readComponentBits(word) != expectedReadBits(word) || writtenChannels(word) != written ||
            plainWrittenChannels(word) != expectedChannels(word, true) ||
            writtenChannelCountOfMask(word) != count || isPartialMask(word) != partial ||
            writeMaskFromChannels(word) != fromChannels) {
            if (++mismatches <= 5)
                ADD_FAILURE() << "one-word operations differ at " << std::hex << word;
        }
    });
    eachWord(selectorBytes, [&](std::uint32_t word) {
        eachWord(flagBytes, [&](ChannelFlags flags) {
            if (restrictSwizzle(word, flags) != expectedRestrict(word, flags, SWIZZLE_UNUSED) ||
                restrictWriteMask(word, flags) != expectedRestrict(word, flags, MASK_SKIPPED)) {
                if (++mismatches <= 5)
                    ADD_FAILURE() << "restriction differs at " << std::hex << word << " " << flags;
            }
        });
    });
    EXPECT_EQ(mismatches, 0);
    // The byte tests themselves, at compile time as well.
    static_assert(zeroBytes(0x00ff8000u) == 0x01000001u);
    // Each matching byte becomes 0x01 and the others 0x00. Only z differs from 1, so the word maps
    // onto itself; in the line above, the bytes 0x80 and 0xff must not pass for zero.
    static_assert(bytesEqualTo(0x01000101u, 1) == 0x01000101u);
    static_assert(restrictSwizzle(SWIZZLE_IDENTITY, 0x01000001u) == sel(0, 4, 4, 3));
}

TEST(SwizzleTest, SharedTables) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(replicatedComponent(REPLICATE_SWIZZLES[i]), static_cast<std::int32_t>(i));
        EXPECT_EQ(singleChannelOfMask(SINGLE_CHANNEL_MASKS[i]), static_cast<std::int32_t>(i));
    }
    EXPECT_STREQ(TEXTURE_KIND_NAMES[10], "2d_plus_w");
    // In this table 1 marks a used channel, the reverse of a write mask: 2d_plus_w uses x, y and
    // w.
    EXPECT_EQ(textureKindChannels(10), sel(1, 1, 0, 1));
    EXPECT_EQ(textureKindChannels(8), sel(1, 0, 1, 0));
    EXPECT_EQ(textureKindChannels(1), sel(1, 0, 0, 0));
    EXPECT_EQ(textureKindChannels(11), sel(1, 1, 1, 1));
    // A kind outside the table falls back to the answer for kind 0.
    EXPECT_EQ(textureKindChannels(99), textureKindChannels(0));
    EXPECT_EQ(textureKindChannels(0), sel(1, 1, 1, 0));
}

}  // namespace
