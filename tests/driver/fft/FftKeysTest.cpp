// Fixed-function keys: the identity test, the key hash, the fog parameters
// and the in-place rebuild rules of both key builders.
#include <gtest/gtest.h>

#include <bit>
#include <iterator>
#include <utility>
#include <vector>

#include "tools/fftprograms/FftTestState.h"
#include "driver/fft/FftKeys.h"

namespace d3dm::fft::testing {
namespace {

TEST(IsIdentityMatrix, ComparesBitPatterns) {
    float m[16];
    TestState::identityFloat(m);
    EXPECT_TRUE(isIdentityMatrix(m));
    m[1] = -0.0f;
    EXPECT_FALSE(isIdentityMatrix(m));
    TestState::identityFloat(m);
    m[15] = std::bit_cast<float>(0x3F800001u);
    EXPECT_FALSE(isIdentityMatrix(m));
}

uint32_t referenceHash(const std::vector<uint32_t>& w) {
    uint32_t h = 0;
    for (size_t i = 0; i < w.size(); ++i) h ^= std::rotl(w[i], static_cast<int>(3 * (i % 11)));
    return h;
}

TEST(HashKeyWords, RotatesEachWordByThreeTimesItsPlace) {
    const std::vector<uint32_t> five = {0x12345678, 0x9ABCDEF0, 0x0F0F0F0F, 0x80000001, 0xDEADBEEF};
    EXPECT_EQ(hashKeyWords(5, 0xFFFFFFFF, five.data()), referenceHash(five) % 0xFFFFFFFF);
    EXPECT_EQ(hashKeyWords(5, 787, five.data()), referenceHash(five) % 787);
    // Blocks of eleven words start the rotation again at 0.
    std::vector<uint32_t> sixteen(16);
    for (uint32_t i = 0; i < 16; ++i) sixteen[i] = 0x01010101u * (i + 1);
    EXPECT_EQ(hashKeyWords(16, 10257, sixteen.data()), referenceHash(sixteen) % 10257);
    const std::vector<uint32_t> nine = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(hashKeyWords(9, 5, nine.data()), (1u ^ 8u) % 5);
}

TEST(VertexFog, Parameters) {
    TestState t;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_VERTEX_MODE] = 3;
    t.setFloat(RS_FOG_START, 10.0f);
    t.setFloat(RS_FOG_END, 30.0f);
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(fog.linearStart, 10.0f);
    EXPECT_EQ(fog.linearEnd, 30.0f);
    EXPECT_EQ(fog.offset, 30.0f * (1.0f / 20.0f));
    EXPECT_EQ(fog.scale, -(1.0f / 20.0f));

    // Equal start and end: no division.
    t.setFloat(RS_FOG_END, 10.0f);
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(fog.offset, 1.0f);
    EXPECT_EQ(fog.scale, 1.0f);

    t.renderStates[RS_FOG_VERTEX_MODE] = 2;
    t.setFloat(RS_FOG_DENSITY, 0.5f);
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(fog.offset, 0.0f);
    EXPECT_EQ(fog.scale, -0.25f);
    EXPECT_EQ(key.lighting >> 30, 2u);

    // An unknown mode turns vertex fog off but keeps fog enabled.
    t.renderStates[RS_FOG_VERTEX_MODE] = 9;
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(key.usage & (VK_FOG_ENABLE | VK_VERTEX_FOG), VK_FOG_ENABLE);
    EXPECT_EQ(key.lighting >> 30, 0u);
}

TEST(PixelFog, Parameters) {
    TestState t;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_TABLE_MODE] = 3;
    t.setFloat(RS_FOG_START, 5.0f);
    t.setFloat(RS_FOG_END, 5.0f);
    PixelFftKey key{};
    PixelFogParams fog{};
    buildPixelKey(t.state, key, fog);
    EXPECT_EQ(fog.offset, 5.0f * 1.0e10f);
    EXPECT_EQ(fog.scale, -1.0e10f);
    t.renderStates[RS_FOG_TABLE_MODE] = 1;
    t.setFloat(RS_FOG_DENSITY, 0.75f);
    buildPixelKey(t.state, key, fog);
    EXPECT_EQ(fog.scale, -0.75f);
    EXPECT_EQ(fog.start, 0.0f);
    EXPECT_EQ(fog.end, 0.0f);
}

// A projection element 3, 7 or 11 of -0.0 is not affine.
TEST(Keys, NegativeZeroProjectionIsNotAffine) {
    TestState t;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_TABLE_MODE] = 1;
    t.projection.values[7] = 0x80000000;
    VertexFftKey vk{};
    VertexFogParams vf{};
    buildVertexKey(t.state, vk, vf);
    EXPECT_TRUE(vk.lighting & VL_TABLE_FOG_NOT_AFFINE);
    PixelFftKey pk{};
    PixelFogParams pf{};
    buildPixelKey(t.state, pk, pf);
    EXPECT_FALSE(pk.flags & PK_AFFINE_PROJECTION);
}

TEST(Keys, BothFogModesSetOnlyFogEnable) {
    TestState t;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_TABLE_MODE] = 1;
    t.renderStates[RS_FOG_VERTEX_MODE] = 1;
    VertexFftKey vk{};
    VertexFogParams vf{};
    buildVertexKey(t.state, vk, vf);
    EXPECT_EQ(vk.usage, VK_FOG_ENABLE);
    PixelFftKey pk{};
    PixelFogParams pf{};
    buildPixelKey(t.state, pk, pf);
    EXPECT_EQ(pk.fogKind(), FOG_NONE);
}

// A state view that names no stage blocks has four stages that are off:
// both keys equal those of a view whose stages are all off, and clear the
// stage bits of keys built with a running stage.
TEST(Keys, AViewWithoutStagesHasFourStagesOff) {
    TestState t;
    t.textureStage(0);
    t.deriveKeyParts();
    VertexFftKey vk{};
    VertexFogParams vf{};
    PixelFftKey pk{};
    PixelFogParams pf{};
    buildVertexKey(t.state, vk, vf);
    buildPixelKey(t.state, pk, pf);
    ASSERT_TRUE(pk.flags & PK_STAGE_ACTIVE);
    FixedFunctionState none = t.state;
    none.stages = FixedFunctionState{}.stages;
    buildVertexKey(none, vk, vf);
    buildPixelKey(none, pk, pf);
    for (TextureStageBlock& st : t.stages) st.enabled = 0;
    VertexFftKey offVertex = vk;
    PixelFftKey offPixel = pk;
    buildVertexKey(t.state, offVertex, vf);
    buildPixelKey(t.state, offPixel, pf);
    EXPECT_EQ(vk, offVertex);
    EXPECT_EQ(pk, offPixel);
    EXPECT_FALSE(pk.flags & PK_STAGE_ACTIVE);
    EXPECT_FALSE(vk.control & VC_STAGE_ACTIVE);
}

// Keys are rebuilt in place: sections that do not run keep their fields.
TEST(Keys, SectionsThatDoNotRunKeepTheirFields) {
    TestState t;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_LIGHTING] = 1;
    t.state.lightEnableBits = 0x5;
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    ASSERT_TRUE(key.usage & VK_VERTEX_FOG);
    ASSERT_EQ(key.lighting & 0x0FFFF000u, 0x5000u);

    // Without the state-change flags neither section runs.
    t.state.stateChanges = 0;
    t.renderStates[RS_FOG_ENABLE] = 0;
    t.state.lightEnableBits = 0;
    buildVertexKey(t.state, key, fog);
    EXPECT_TRUE(key.usage & VK_VERTEX_FOG);
    EXPECT_EQ(key.lighting & 0x0FFFF000u, 0x5000u);

    // An inactive pixel stage keeps its operation fields.
    PixelFftKey pk{};
    PixelFogParams pf{};
    t.textureStage(1, 7, 0);
    buildPixelKey(t.state, pk, pf);
    const uint32_t colorWord = pk.stages[1].colorWord;
    t.stages[1].enabled = 0;
    buildPixelKey(t.state, pk, pf);
    EXPECT_EQ(pk.stages[1].colorWord, colorWord & ~PC_ACTIVE);
    EXPECT_FALSE(pk.flags & PK_STAGE_ACTIVE);
}

// Lighting with colour vertex: a diffuse source of 1 without a diffuse
// colour in the buffer becomes 0, and the colour-vertex bit follows.
TEST(Keys, MaterialSourceReduction) {
    TestState t;
    t.renderStates[RS_LIGHTING] = 1;
    t.renderStates[RS_COLOR_VERTEX] = 1;
    t.renderStates[RS_DIFFUSE_MATERIAL_SOURCE] = 1;
    t.renderStates[RS_SPECULAR_MATERIAL_SOURCE] = 0;
    t.renderStates[RS_AMBIENT_MATERIAL_SOURCE] = 0;
    t.state.vertexFvf = 0x0;  // no colours
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ((key.lighting >> 5) & 0x7F, 0u);
    t.state.vertexFvf = 0x40;
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ((key.lighting >> 5) & 0x7F, 0x3u);  // colour vertex, diffuse source 1
    EXPECT_TRUE(key.lighting & VL_LIGHTING);
}

// Every combination of the three material sources (the codes the fallback
// looks at, one it leaves alone and a large value) with and without the
// vertices' two colours, colour vertex on and off: the seven-bit field is
// checked against the rule written out case by case.
TEST(Keys, MaterialSourcesOfEveryCombination) {
    const uint32_t values[] = {0, 1, 2, 3, 5, 0x101, 0xFFFFFFFE};
    for (const uint32_t colorVertex : {0u, 1u}) {
        for (const uint32_t fvf : {0x0u, 0x40u, 0x80u, 0xC0u}) {
            for (const uint32_t diffuse : values) {
                for (const uint32_t specular : values) {
                    for (const uint32_t ambient : values) {
                        TestState t;
                        t.renderStates[RS_LIGHTING] = 1;
                        t.renderStates[RS_COLOR_VERTEX] = colorVertex;
                        t.renderStates[RS_DIFFUSE_MATERIAL_SOURCE] = diffuse;
                        t.renderStates[RS_SPECULAR_MATERIAL_SOURCE] = specular;
                        t.renderStates[RS_AMBIENT_MATERIAL_SOURCE] = ambient;
                        t.state.vertexFvf = fvf;
                        uint32_t expected[3] = {diffuse, specular, ambient};
                        bool anySource = false;
                        if (colorVertex) {
                            for (uint32_t& e : expected) {
                                if (e == 1 && (fvf & 0x40) == 0) e = 0;
                                if (e == 2 && (fvf & 0x80) == 0) e = 0;
                                if (e != 0) anySource = true;
                            }
                        }
                        const uint32_t field = (anySource ? 1u : 0u) | (expected[0] & 3) << 1 |
                                               (expected[1] & 3) << 3 | (expected[2] & 3) << 5;
                        VertexFftKey key{};
                        VertexFogParams fog{};
                        buildVertexKey(t.state, key, fog);
                        EXPECT_EQ((key.lighting >> 5) & 0x7F, field)
                            << "colour vertex " << colorVertex << " fvf " << fvf << " sources "
                            << diffuse << " " << specular << " " << ambient;
                    }
                }
            }
        }
    }
}

// Lit, W3 holds the enabled lights (bits 12-19) and, of those, the ones
// whose record is of type 1 (bits 20-27), whatever the other records are;
// unlit, neither.
TEST(Keys, EnabledAndPositionalLights) {
    const uint32_t masks[] = {0, 0x01, 0x05, 0xA0, 0xFF};
    for (const uint32_t enabled : masks) {
        for (uint32_t pattern = 0; pattern < 3; ++pattern) {
            TestState t;
            t.state.vertexFvf = 0x10 | 0x40;
            t.renderStates[RS_LIGHTING] = 1;
            uint32_t typeOne = 0;
            for (uint32_t i = 0; i < FFT_LIGHT_COUNT; ++i) {
                const uint32_t type = 1 + (i * (pattern + 1) + pattern) % 3;
                t.lights[i * LIGHT_WORDS + LIGHT_TYPE] = type;
                if (type == 1) typeOne |= 1u << i;
            }
            t.state.lightEnableBits = enabled;
            t.deriveKeyParts();
            VertexFftKey key{0, {0, 0}, 0xFFFFFFFFu, 0};
            VertexFogParams fog{};
            buildVertexKey(t.state, key, fog);
            EXPECT_EQ(key.lighting & 0x0FFFF000u, enabled << 12 | (enabled & typeOne) << 20)
                << "enabled " << enabled << " pattern " << pattern;
            t.renderStates[RS_LIGHTING] = 0;
            buildVertexKey(t.state, key, fog);
            EXPECT_EQ(key.lighting & 0x0FFFF000u, 0u);
        }
    }
}

TEST(Keys, PositionVariants) {
    TestState t;
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(key.positionVariant(), POSITION_IDENTITY);
    t.combined[4] = -0.0f;
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(key.positionVariant(), POSITION_GENERAL);
    t.state.vertexFormatFlags = VB_FLAG_PRETRANSFORMED;
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(key.positionVariant(), POSITION_PRETRANSFORMED);
    // A pre-built key's bit is always cleared by a build.
    key.control |= VC_PREBUILT;
    buildVertexKey(t.state, key, fog);
    EXPECT_FALSE(key.control & VC_PREBUILT);
}

// Operation rewrites and the operations that write no code.
TEST(PixelKeyEncoders, Operations) {
    PixelFftKey key{};
    // Dot product with alpha operation 4: colour code 7, alpha code 1.
    encodeColorOperation(key, 0, 24);
    encodeAlphaOperation(key, 0, 24);
    encodeAlphaOperation(key, 0, 4);
    EXPECT_EQ((key.stages[0].colorWord >> PC_COLOR_OP_SHIFT) & 0xF, 7u);
    EXPECT_EQ((key.stages[0].colorWord >> PC_ALPHA_OP_SHIFT) & 0x1F, 1u);

    // 15: argument 0 takes argument 1, argument 1 becomes the texture
    // complemented and alpha replicated.
    PixelFftKey k15{};
    encodeColorArgument(k15, 1, 1, 0x14);  // specular, complemented
    encodeAlphaArgument(k15, 1, 1, 0x03);
    encodeColorOperation(k15, 1, 15);
    encodeAlphaOperation(k15, 1, 15);
    const PixelFftStage& s = k15.stages[1];
    EXPECT_EQ((s.colorWord >> 14) & 0xF, SRC_SPECULAR);
    EXPECT_EQ((s.alphaWord >> 8) & 3, 1u);
    EXPECT_EQ((s.colorWord >> 18) & 0xF, SRC_TEXTURE);
    EXPECT_EQ((s.alphaWord >> 10) & 3, 3u);
    EXPECT_EQ((s.colorWord >> 26) & 0xF, SRC_TEXTURE_FACTOR);
    EXPECT_EQ(s.alphaWord & 0xF, SRC_TEXTURE);
    EXPECT_EQ((s.alphaWord >> 15) & 1, 1u);

    // Operations 16-23 write no code: the earlier one stays.
    PixelFftKey k{};
    encodeColorOperation(k, 0, 7);
    encodeColorOperation(k, 0, 18);
    EXPECT_EQ((k.stages[0].colorWord >> PC_COLOR_OP_SHIFT) & 0xF, uint32_t(OP_ADD));

    // Current colour on stage 0 reads the diffuse colour.
    PixelFftKey kc{};
    encodeColorArgument(kc, 0, 2, 1);
    encodeColorArgument(kc, 2, 2, 1);
    EXPECT_EQ((kc.stages[0].colorWord >> 22) & 0xF, SRC_DIFFUSE);
    EXPECT_EQ((kc.stages[2].colorWord >> 22) & 0xF, SRC_CURRENT);
}

// Every argument value's source code in stage 0 and a later stage: bits
// 4-5 are the modifier, codes 0-4 name the source and any other reads the
// diffuse colour.
TEST(PixelKeyEncoders, ArgumentSourceOfEveryValue) {
    std::vector<uint32_t> values;
    for (uint32_t v = 0; v < 0x100; ++v) values.push_back(v);
    values.insert(values.end(), {0x104u, 0x7FFFFFF2u, 0xFFFFFFFFu, 0xFFFFFFC1u});
    for (const uint32_t stage : {0u, 1u, 3u}) {
        for (const uint32_t value : values) {
            uint32_t expected = SRC_DIFFUSE;
            if ((value & ~0x30u) == 1) expected = stage == 0 ? SRC_DIFFUSE : SRC_CURRENT;
            if ((value & ~0x30u) == 2) expected = SRC_TEXTURE;
            if ((value & ~0x30u) == 3) expected = SRC_TEXTURE_FACTOR;
            if ((value & ~0x30u) == 4) expected = SRC_SPECULAR;
            PixelFftKey key{};
            encodeColorArgument(key, stage, 1, value);
            encodeAlphaArgument(key, stage, 2, value);
            EXPECT_EQ((key.stages[stage].colorWord >> (PC_COLOR_ARG_SHIFT + 4)) & 0xF, expected)
                << "stage " << stage << " value " << value;
            EXPECT_EQ((key.stages[stage].alphaWord >> PA_ALPHA_ARG2_SHIFT) & 0xF, expected)
                << "stage " << stage << " value " << value;
        }
    }
}

// A stage's words in the pixel key, written out field by field from the
// key's layout: what the build must put into words that held `old`.
struct ExpectedStage {
    uint32_t colorWord, alphaWord;
    uint32_t readsTexture, readsDiffuse, readsSpecular;
};

ExpectedStage expectedStage(const TextureStageBlock& st, uint32_t index, PixelFftStage old) {
    // Source code of an argument value: 0 diffuse, 1 current (the diffuse
    // colour in stage 0), 2 texture, 3 texture factor, 4 specular, any
    // other the diffuse colour; bits 4-5 are modifiers.
    const auto source = [index](uint32_t value) -> uint32_t {
        switch (value & ~0x30u) {
            case 1: return index == 0 ? 2u : 3u;
            case 2: return 0;
            case 3: return 1;
            case 4: return 15;
            default: return 2;
        }
    };
    // (code, scale) per operation; -1: the operation writes no code.
    const auto colorCodes = [](uint32_t op) -> std::pair<int, int> {
        switch (op) {
            case 1:
            case 2: return {0, 1};
            case 3: return {8, 1};
            case 4: return {1, 1};
            case 5: return {1, 2};
            case 6: return {1, 3};
            case 7: return {2, 1};
            case 8: return {3, 1};
            case 9: return {3, 2};
            case 10: return {5, 1};
            case 11:
            case 15:
            case 25: return {9, 1};
            case 12:
            case 13:
            case 14:
            case 26: return {4, 1};
            case 24: return {7, 1};
            default: return {-1, 0};
        }
    };
    const auto alphaCodes = [&](uint32_t op) -> std::pair<int, int> {
        switch (op) {
            case 3: return {6, 1};
            case 11:
            case 15:
            case 25: return {7, 1};
            case 24: return {-1, 0};
            default: return colorCodes(op);
        }
    };
    // The argument slots each operation reads, and its own texture read.
    const auto slots = [](uint32_t op) -> uint32_t {
        if (op == 2) return 2;
        if (op == 3) return 4;
        if (op == 25 || op == 26) return 7;
        if (op == 13 || op == 15) return 6 | 8;
        if ((op >= 4 && op <= 21 && op != 13 && op != 15) || op == 24) return 6;
        return 0;
    };
    uint32_t colorSource[3], colorModifier[3], alphaSource[3], alphaComplement[3];
    for (int i = 0; i < 3; ++i) {
        colorSource[i] = source(st.colorArgs[i]);
        colorModifier[i] = (st.colorArgs[i] >> 4) & 3;
        alphaSource[i] = source(st.alphaArgs[i]);
        alphaComplement[i] = (st.alphaArgs[i] >> 4) & 1;
    }
    // Operations 11-15 rewrite their arguments.
    switch (st.colorOp) {
        case 11:
            colorSource[0] = colorSource[1];
            colorModifier[0] = colorModifier[1];
            colorModifier[1] ^= 1;
            break;
        case 12: colorSource[0] = 2, colorModifier[0] = 2; break;
        case 13: colorSource[0] = 0, colorModifier[0] = 2; break;
        case 14: colorSource[0] = 1, colorModifier[0] = 2; break;
        case 15:
            colorSource[0] = colorSource[1];
            colorModifier[0] = colorModifier[1];
            colorSource[1] = 0, colorModifier[1] = 3;
            break;
        default: break;
    }
    switch (st.alphaOp) {
        case 11:
            alphaSource[0] = alphaSource[1];
            alphaComplement[0] = alphaComplement[1];
            alphaComplement[1] ^= 1;
            break;
        case 12: alphaSource[0] = 2, alphaComplement[0] = 0; break;
        case 13: alphaSource[0] = 0, alphaComplement[0] = 0; break;
        case 14: alphaSource[0] = 1, alphaComplement[0] = 0; break;
        case 15:
            alphaSource[0] = alphaSource[1];
            alphaComplement[0] = alphaComplement[1];
            alphaSource[1] = 0, alphaComplement[1] = 1;
            break;
        default: break;
    }
    // The facts: the codes of the arguments the operations read.
    bool texture = ((slots(st.colorOp) | slots(st.alphaOp)) & 8) != 0;
    bool diffuse = false, specular = false;
    for (int side = 0; side < 2; ++side) {
        const uint32_t read = slots(side ? st.alphaOp : st.colorOp);
        const uint32_t* args = side ? st.alphaArgs : st.colorArgs;
        for (int i = 0; i < 3; ++i) {
            if (!((read >> i) & 1)) continue;
            const uint32_t code = args[i] & ~0x30u;
            texture |= code == 2;
            specular |= code == 4;
            diffuse |= code == 0 || (code == 1 && index == 0);
        }
    }
    uint32_t color = 1 | (old.colorWord & 0xC0000000u);
    const auto [cc, cs] = colorCodes(st.colorOp);
    color |= cc < 0 ? old.colorWord & 0x7Eu : uint32_t(cc) << 1 | uint32_t(cs) << 5;
    const auto [ac, as] = alphaCodes(st.alphaOp);
    color |= ac < 0 ? old.colorWord & 0x3F80u : uint32_t(ac) << 7 | uint32_t(as) << 12;
    for (int i = 0; i < 3; ++i) color |= colorSource[i] << (14 + 4 * i);
    color |= alphaSource[0] << 26;
    uint32_t alpha = (old.alphaWord & 0xFFE00000u) | alphaSource[1] | alphaSource[2] << 4;
    for (int i = 0; i < 3; ++i)
        alpha |= colorModifier[i] << (8 + 2 * i) | alphaComplement[i] << (14 + i);
    alpha |=
        (st.projected ? 1u : 0u) << 17 | (st.transformCount & 3) << 18 | (texture ? 1u : 0u) << 20;
    return {color, alpha, texture, diffuse, specular};
}

// The facts and words derived for a stage, copied into a key that held
// other words, equal the layout written out field by field: every
// operation known or not (codes written or kept, the rewrites of 11-15, 24
// without an alpha code), argument values with their modifier bits, codes
// above 4 and values above 63, the coordinate fields, stage 0 and a later
// stage.
TEST(PixelKeyStageWords, FollowTheLayoutFieldByField) {
    const uint32_t argumentSets[][3] = {
        {0, 1, 2}, {2, 3, 4},    {0x14, 0x22, 0x31},       {5, 0x1F, 0x40},
        {4, 4, 1}, {3, 0x12, 0}, {0x41, 0xFFFFFFFF, 0x24}, {0x3F, 0x33, 0x2E}};
    const PixelFftStage olds[] = {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {0x9A5C3E6Bu, 0x6E31F0A5u}};
    for (uint32_t colorOp = 0; colorOp < 30; ++colorOp) {
        for (size_t set = 0; set < std::size(argumentSets); ++set) {
            for (const uint32_t index : {0u, 2u}) {
                const auto& args = argumentSets[set];
                TextureStageBlock st{};
                st.enabled = 1;
                st.colorOp = colorOp;
                st.alphaOp = colorOp == 29 ? 0x10000 : (colorOp * 7 + set) % 29;
                for (int i = 0; i < 3; ++i) {
                    st.colorArgs[i] = args[i];
                    st.alphaArgs[i] = args[(i + set) % 3] ^ (set & 1 ? 0x10 : 0);
                }
                st.projected = set & 1;
                st.transformCount = static_cast<uint32_t>(set) & 3;
                const uint32_t reads = derivePixelStage(st, index);
                for (const PixelFftStage& old : olds) {
                    const ExpectedStage e = expectedStage(st, index, old);
                    SCOPED_TRACE(::testing::Message()
                                 << "operations " << st.colorOp << " " << st.alphaOp << " set "
                                 << set << " stage " << index << " old " << old.colorWord);
                    EXPECT_EQ((old.colorWord & st.pixelColorKept) | st.pixelColorWord, e.colorWord);
                    EXPECT_EQ((old.alphaWord & 0xFFE00000u) | st.pixelAlphaWord, e.alphaWord);
                    EXPECT_EQ(st.readsTexture, e.readsTexture);
                    EXPECT_EQ(st.readsDiffuse, e.readsDiffuse);
                    EXPECT_EQ(st.readsSpecular, e.readsSpecular);
                    EXPECT_EQ(reads, (e.readsTexture ? STAGE_READS_TEXTURE : 0u) |
                                         (e.readsDiffuse ? STAGE_READS_DIFFUSE : 0u) |
                                         (e.readsSpecular ? STAGE_READS_SPECULAR : 0u));
                }
            }
        }
    }
}

// A full pixel key build copies each running stage's derived words into
// the key, keeping the code fields an operation does not write.
TEST(PixelKeyStageWords, BuildCopiesTheDerivedWords) {
    TestState t;
    t.textureStage(0, 7, 1);
    t.textureStage(2, 4, 3);
    PixelFftKey key{};
    PixelFogParams fog{};
    buildPixelKey(t.state, key, fog);
    const uint32_t addCode = (key.stages[0].colorWord >> PC_COLOR_OP_SHIFT) & 0xF;
    EXPECT_EQ(addCode, uint32_t(OP_ADD));
    // An operation that writes no code keeps the add's code.
    t.stages[0].colorOp = 18;
    t.deriveKeyParts();
    buildPixelKey(t.state, key, fog);
    EXPECT_EQ((key.stages[0].colorWord >> PC_COLOR_OP_SHIFT) & 0xF, addCode);
    for (const uint32_t s : {0u, 2u}) {
        EXPECT_EQ(key.stages[s].colorWord & ~t.stages[s].pixelColorKept, t.stages[s].pixelColorWord)
            << "stage " << s;
        EXPECT_EQ(key.stages[s].alphaWord, t.stages[s].pixelAlphaWord) << "stage " << s;
    }
}

// A re-encoded stage keeps, of the words the key held, only the colour
// word's bits its kept mask names and the alpha word's unused top bits
// (21-31), whatever the old words were, on stages whose operation writes a
// colour code and one that writes none, on both sides of a stage that is off.
TEST(PixelKeyStageWords, ReencodingKeepsOnlyTheKeptBitsOfTheOldWords) {
    const uint32_t olds[] = {0u, 0xFFFFFFFFu, 0xA5A5A5A5u, 0x5A5A5A5Au, 0x80000001u};
    for (const uint32_t colorOp : {7u, 18u}) {
        for (const uint32_t oldColor : olds) {
            for (const uint32_t oldAlpha : olds) {
                TestState t;
                t.textureStage(0, colorOp, 1);
                t.textureStage(2, 4, 3);
                t.deriveKeyParts();
                PixelFftKey key{};
                for (PixelFftStage& st : key.stages) st = {oldColor, oldAlpha};
                PixelFogParams fog{};
                buildPixelKey(t.state, key, fog);
                SCOPED_TRACE(::testing::Message() << "operation " << colorOp << " old words "
                                                  << oldColor << " " << oldAlpha);
                for (const uint32_t s : {0u, 2u}) {
                    const TextureStageBlock& st = t.stages[s];
                    EXPECT_EQ(key.stages[s].colorWord,
                              (oldColor & st.pixelColorKept) | st.pixelColorWord)
                        << "stage " << s;
                    EXPECT_EQ(key.stages[s].alphaWord, (oldAlpha & 0xFFE00000u) | st.pixelAlphaWord)
                        << "stage " << s;
                }
                // The stages that are off only lose their active bit (bit 0).
                for (const uint32_t s : {1u, 3u}) {
                    EXPECT_EQ(key.stages[s].colorWord, oldColor & ~1u) << "stage " << s;
                    EXPECT_EQ(key.stages[s].alphaWord, oldAlpha) << "stage " << s;
                }
            }
        }
    }
}

// A running stage's field of the vertex key and the usage bits it gives,
// written out from the key's layout: what a build must put into a key whose
// stage words held `old`, for stages that read their texture or not and
// the diffuse or specular colour, every generation mode and one that is
// none, an identity texture matrix or not (-0.0 off the diagonal is not),
// coordinate indices above 7, transform counts in and outside
// process-vertices mode, positions transformed or not, each of the four
// stages (the other three off).
TEST(VertexKeyStageField, FollowsTheLayoutFieldByField) {
    struct Operation {
        uint32_t colorOp, arg1, arg2;
        bool texture, diffuse, specular;
    };
    const Operation operations[] = {
        {4, 2, 0, true, true, false},    // texture x diffuse
        {2, 4, 0, false, false, true},   // the specular colour
        {2, 3, 2, false, false, false},  // the texture factor (argument 2 not read)
        {13, 0, 4, true, true, true},    // blend by the texture's alpha
    };
    const uint32_t modes[] = {0, 0x10000, 0x20000, 0x30000, 0x40000};
    const uint32_t olds[] = {0, 0xFFFFFFFFu, 0x5A3C96E1u};
    // Every combination, n counted in mixed radix.
    const uint32_t combinations = 4 * 5 * 3 * 2 * 2 * 2 * 2 * 4 * 3;
    for (uint32_t n = 0; n < combinations; ++n) {
        uint32_t rest = n;
        const auto pick = [&rest](uint32_t choices) {
            const uint32_t choice = rest % choices;
            rest /= choices;
            return choice;
        };
        const Operation& op = operations[pick(4)];
        const uint32_t mode = modes[pick(5)];
        const uint32_t matrix = pick(3);  // identity, 0.5 at [12], -0.0 at [1]
        const uint32_t index = pick(2) ? 9 : 5;
        const uint32_t count = pick(2) ? 3 : 0;
        const uint32_t processVertices = pick(2);
        const uint32_t transformed = pick(2);
        const uint32_t s = pick(4);
        const uint32_t old = olds[pick(3)];
        TestState t;
        TextureStageBlock& st = t.stages[s];
        st.enabled = 1;
        st.colorOp = op.colorOp;
        st.colorArgs[1] = op.arg1;
        st.colorArgs[2] = op.arg2;
        st.genMode = mode;
        st.coordIndices = index | 2u << 16;
        st.transformCount = count;
        if (matrix == 1) st.textureMatrix.values[12] = 0x3F000000;
        if (matrix == 2) st.textureMatrix.values[1] = 0x80000000;
        t.state.processVertices = processVertices;
        t.state.vertexFormatFlags = transformed ? VB_FLAG_PRETRANSFORMED : 0;
        t.deriveKeyParts();
        ASSERT_EQ(st.readsTexture, op.texture ? 1u : 0u);

        const uint32_t shift = 16 * (s & 1);
        uint32_t field = ((old >> shift) & 0xFFFF) | 1;
        field = (field & ~0x20u) | (op.texture ? 0x20u : 0u);
        field = (field & ~0x700u) | (index & 7) << 8;
        if (processVertices) field = (field & ~0xC0u) | (count & 3) << 6;
        uint32_t generation = 0;
        if (transformed || !op.texture) {
            field &= ~0x1Eu;
        } else {
            generation = mode == 0x10000 ? 1 : mode == 0x20000 ? 2 : mode == 0x30000 ? 4 : 0;
            field = (field & ~0x1Eu) | (matrix != 0 ? 2u : 0u) | generation << 2;
        }
        // The three stages that are off clear bits 0-4 and 8-10 of their fields.
        const uint32_t off = ~((0x1Fu | 0x700u) * 0x10001u);
        uint32_t words[2] = {old & off, old & off};
        words[s >> 1] = (words[s >> 1] & ~(0xFFFFu << shift)) | field << shift;
        const uint32_t usage = (op.diffuse ? 1u : 0u) | (op.specular ? 2u : 0u) |
                               (generation == 1 || generation == 4 ? 1u << 10 : 0u) |
                               (generation == 2 ? 1u << 11 : 0u);

        VertexFftKey key{old, {old, old}, old, old};
        VertexFogParams fog{};
        buildVertexKey(t.state, key, fog);
        SCOPED_TRACE(::testing::Message()
                     << "operation " << op.colorOp << " mode " << mode << " matrix " << matrix
                     << " index " << index << " count " << count << " process vertices "
                     << processVertices << " transformed " << transformed << " stage " << s
                     << " old " << old);
        EXPECT_EQ(key.stageBits[0], words[0]);
        EXPECT_EQ(key.stageBits[1], words[1]);
        EXPECT_EQ(key.usage & 0xC03u, usage);
        EXPECT_TRUE(key.control & VC_STAGE_ACTIVE);
    }
}

}  // namespace
}  // namespace d3dm::fft::testing
