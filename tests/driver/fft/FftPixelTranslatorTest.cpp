// The pixel translator: fixed-function states mapped to their keys and to
// the listing of the IL program written for them, the fixed programs'
// token arrays, and the mended table-fog mode 0.
#include <gtest/gtest.h>

#include "tools/fftprograms/FftTestPrograms.h"
#include "tools/fftprograms/FftTestState.h"

namespace d3dm::fft::testing {
namespace {

// Drives pixel program generation from a fixed-function state to the IL text and compares both
// ends exactly. Each table row changes a fresh TestState; the shared test body then derives the
// key parts, builds and checks the key, and translates that same key through a cache fixture to
// compare the listing. The other tests look only at what they need: one stage's combiner lines,
// the constant bookkeeping of the texture factor, or the raw words of programs written without
// translating a key.
struct PixelCase {
    const char* name;
    void (*setup)(TestState&);
    // Expected key. Stage entries a row leaves out are zero and are still compared, so a stage
    // that should be off must have both of its words at zero.
    PixelFftKey key;
    const char* listing;
};

// Stage 0: colour = texture x diffuse, alpha = texture.
void oneStage(TestState& t) { t.textureStage(0, 4, 0); }

const PixelCase PIXEL_CASES[] = {
    {"no texture stage",
     [](TestState&) {},
     {0, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "mov ec0, inc0_0\n"
     "end\n"},
    {"diffuse only",
     [](TestState& t) {
         // Filled in by hand because the rows that go through textureStage all sample a texture;
         // here no in0, resource or sample may appear.
         TextureStageBlock& s = t.stages[0];
         s.enabled = 1;
         s.colorOp = 2;  // select argument 1 = diffuse
         s.colorArgs[1] = 0;
         s.alphaOp = 2;
         s.alphaArgs[1] = 0;
         s.readsDiffuse = 1;
     },
     // Colour: select arg1 (code 0, scale 1), arguments diffuse; alpha the same.
     {0x100, {{0x08889021, 0x00000022}, {}, {}, {}}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "mov r0.xyz-_sat, inc0_0\n"
     "mov r0.---w_sat, inc0_0\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"one stage modulating diffuse",
     oneStage,
     // Modulate (1) x1, alpha select arg1 x1; colour args diffuse, texture,
     // diffuse; alpha args diffuse, texture, diffuse; samples.
     {0x100, {{0x08809023, 0x00100020}, {}, {}, {}}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in0\n"
     "dcl_resource(0xa00)\n"
     "sample(0x800) r1, in0_divw\n"
     "mul r0.xyz-_sat, r1, inc0_0\n"
     "mov r0.---w_sat, r1\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"two stages",
     [](TestState& t) {
         // Both samples come before the combiner lines. Stage 0 takes r0 for its result and r1 for
         // its texel, stage 1 takes r2 and r3 and reads r0 as its current argument. The output
         // move reads r2, the last stage's result.
         t.textureStage(0, 4, 0);
         t.textureStage(1, 7, 1);  // texture + current
     },
     {0x100, {{0x08809023, 0x00100020}, {0x08C09025, 0x00100020}, {}, {}}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in0\n"
     "dcl_resource(0xa00)\n"
     "dcl_input(0x1ff) in1\n"
     "dcl_resource(0xa01)\n"
     "sample(0x800) r1, in0_divw\n"
     "sample(0x801) r3, in1_divw\n"
     "mul r0.xyz-_sat, r1, inc0_0\n"
     "mov r0.---w_sat, r1\n"
     "add r2.xyz-_sat, r3, r0\n"
     "mov r2.---w_sat, r3\n"
     "mov_out ec0, r2\n"
     "end\n"},
    {"specular without stages",
     [](TestState& t) { t.renderStates[RS_SPECULAR_ENABLE] = 1; },
     {0x2, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) inc1_0\n"
     "add r0, inc0_0, inc1_0.xyz0\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"stage reading specular, projected texture with three coordinates",
     [](TestState& t) {
         // Argument 4 makes the translator declare inc1_0 although RS_SPECULAR_ENABLE is left
         // alone, so no final specular add is expected. With three projected coordinates the
         // swizzle xyzz puts z where _divw takes its divisor: in0 of (2, 4, 2) samples at (1, 2).
         t.textureStage(0, 10, 4);  // texture - specular
         t.stages[0].projected = 1;
         t.stages[0].transformCount = 3;
     },
     // Subtract (5); colour arg 2 = specular (15); projected, count 3.
     {0x104, {{0x0BC0902B, 0x001E0020}, {}, {}, {}}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) inc1_0\n"
     "dcl_input(0x1ff) in0\n"
     "dcl_resource(0xa00)\n"
     "sample(0x800) r1, in0.xyzz_divw\n"
     "sub r0.xyz-_sat, r1, inc1_0\n"
     "mov r0.---w_sat, r1\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"vertex fog",
     [](TestState& t) { t.renderStates[RS_FOG_ENABLE] = 1; },
     {0x10000, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in4\n"
     "mov r0, in4.xxxx\n"
     "clamp r0, r0, c0.xxxx, c0.yyyy\n"
     "add r1, inc0_0, -c1\n"
     "mul r2, r0, r1\n"
     "add r0, c1, r2\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"table fog exponential",
     [](TestState& t) {
         // The key holds the table mode from bit 3 up: modes 1, 2 and 3 give 0x8, 0x10 and 0x18.
         // The factor is exp2 of c0.z * c2.z * in5.z, clamped between c0.x and c0.y. The last
         // steps, shared with vertex fog, compute c1 + factor * (colour - c1); with factor 0.25,
         // colour 0.8 and fog colour 0.4 that is 0.5.
         t.renderStates[RS_FOG_ENABLE] = 1;
         t.renderStates[RS_FOG_TABLE_MODE] = 1;
     },
     {0x28008, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in5\n"
     "mul r1, c2.zzzz, in5.zzzz\n"
     "mul r1, c0.zzzz, r1.zzzz\n"
     "exp2 r0, r1\n"
     "clamp r0, r0, c0.xxxx, c0.yyyy\n"
     "add r1, inc0_0, -c1\n"
     "mul r2, r0, r1\n"
     "add r0, c1, r2\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"table fog squared exponential, projection not affine",
     [](TestState& t) {
         t.renderStates[RS_FOG_ENABLE] = 1;
         t.renderStates[RS_FOG_TABLE_MODE] = 2;
         // 0x3F800000 is the bit pattern of 1.0f, as the matrix elements are assigned as integer
         // words. With this element set, the key loses 0x8000 and the program takes the fog
         // distance from in5.w instead of in5.z.
         t.projection.values[11] = 0x3F800000;
     },
     {0x20010, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in5\n"
     "mul r1, in5.wwww, in5.wwww\n"
     "mul r1, c2.zzzz, r1.zzzz\n"
     "mul r1, c0.zzzz, r1.zzzz\n"
     "exp2 r0, r1\n"
     "clamp r0, r0, c0.xxxx, c0.yyyy\n"
     "add r1, inc0_0, -c1\n"
     "mul r2, r0, r1\n"
     "add r0, c1, r2\n"
     "mov_out ec0, r0\n"
     "end\n"},
    {"table fog linear",
     [](TestState& t) {
         // The moves assemble a dot product that yields c2.y * c0.y + c2.z * in5.z plus the
         // squares of c0.x and c0.w, which have to be zero for a plain linear ramp. The two
         // conditional blocks then compare in5.z with c2.x and c2.w and put one of the clamp's
         // bounds in place of the ramp.
         t.renderStates[RS_FOG_ENABLE] = 1;
         t.renderStates[RS_FOG_TABLE_MODE] = 3;
     },
     {0x28018, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in5\n"
     "mov r1, c0\n"
     "mov r1.-yz-, c2\n"
     "mov r2, c0\n"
     "mov r2.--z-, in5.zzzz\n"
     "dp4 r0, r1, r2\n"
     "ifc(0x5) in5.zzzz, c2.xxxx\n"
     "mov r0, c0.yyyy\n"
     "endif\n"
     "ifc(0x3) in5.zzzz, c2.wwww\n"
     "mov r0, c0.xxxx\n"
     "endif\n"
     "clamp r0, r0, c0.xxxx, c0.yyyy\n"
     "add r1, inc0_0, -c1\n"
     "mul r2, r0, r1\n"
     "add r0, c1, r2\n"
     "mov_out ec0, r0\n"
     "end\n"},
    // A table mode outside 1-3 has no factor: the program has no fog
    // rather than reading an unwritten register.
    {"table fog mode 0",
     [](TestState& t) {
         t.renderStates[RS_FOG_ENABLE] = 1;
         // The row is named after the mode that ends up in the key, not after the value set here:
         // 7 leaves the mode bits clear, giving 0x28000. in5 is still declared, but nothing reads
         // it.
         t.renderStates[RS_FOG_TABLE_MODE] = 7;
     },
     {0x28000, {}},
     "il_ps 0x200\n"
     "dcl_input(0x1ff) inc0_0\n"
     "dcl_input(0x1ff) in5\n"
     "mov ec0, inc0_0\n"
     "end\n"},
};

class PixelTranslatorTable : public ::testing::TestWithParam<PixelCase> {};

TEST_P(PixelTranslatorTable, KeyAndListing) {
    const PixelCase& c = GetParam();
    TestState t;
    c.setup(t);
    t.deriveKeyParts();
    PixelFftKey key{};
    PixelFogParams fog{};
    buildPixelKey(t.state, key, fog);
    EXPECT_EQ(key.flags, c.key.flags);
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        EXPECT_EQ(key.stages[s].colorWord, c.key.stages[s].colorWord) << "stage " << s;
        EXPECT_EQ(key.stages[s].alphaWord, c.key.stages[s].alphaWord) << "stage " << s;
    }

    PixelCacheFixture f;
    // Translates the key that was built, not the row's expected one, so a wrong key can show up
    // both in the word comparison and in the listing.
    PixelFftProgram* p = f.cache.createProgram(key);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
    EXPECT_EQ(listTokens(p->tokens), c.listing);
    f.cache.deleteProgram(p);
}

INSTANTIATE_TEST_SUITE_P(States, PixelTranslatorTable, ::testing::ValuesIn(PIXEL_CASES),
                         [](const auto& param) { return caseTestName(param.param.name); });

// The combiner codes, argument modifiers and scales one stage at a time.
TEST(PixelTranslator, StageCombiners) {
    struct Case {
        uint32_t colorOp, alphaOp;
        // Adding 0x10 to an argument complements it and adding 0x20 replicates its alpha: 0x12 is
        // the inverted texture r1, 0x23 the factor read as c0.wwwx.
        uint32_t arg0, arg1, arg2;
        const char* lines;
    };
    // Codes 5 and 6 are a modulate scaled by 2 and 4, seen as the _x2 and _x4 suffixes. In the row
    // for 24 the alpha code 4 has no effect: the dot product's x is copied to w instead of a
    // second multiply.
    const Case cases[] = {
        // Modulate 2x with complemented texture, alpha-replicated factor.
        {5, 5, 0, 0x12, 0x23,
         "mul r0.xyz-_sat_x2, r1.xyzx_invert, c0.wwwx\n"
         "mul r0.---w_sat_x2, r1.xxxw_invert, c0\n"},
        {6, 3, 0, 2, 0,
         "mul r0.xyz-_sat_x4, r1, inc0_0\n"
         "mov r0.---w_sat, inc0_0\n"},
        {8, 8, 0, 2, 0,
         "add r0.xyz-_sat, r1, inc0_0.xyzx_bias\n"
         "add r0.---w_sat, r1, inc0_0.xxxw_bias\n"},
        // Blend by texture alpha (13): argument 0 becomes the texture, alpha replicated.
        {13, 13, 0, 2, 0,
         "lerp r0.xyz-_sat, r1.wwwx, r1, inc0_0\n"
         "lerp r0.---w_sat, r1, r1, inc0_0\n"},
        // Dot product 3: arguments biased, times 4; w copied from x.
        {24, 4, 0, 2, 0,
         "dp3 r0.xyz-_sat_x4, r1.xyzx_bias, inc0_0.xyzx_bias\n"
         "mov r0.---w, r0.xxxx\n"},
        // 11: arg1 + (1 - arg1) arg2.
        {11, 11, 0, 2, 0,
         "mad r0.xyz-_sat, r1.xyzx_invert, inc0_0, r1\n"
         "mad r0.---w_sat, r1.xxxw_invert, inc0_0, r1\n"},
        // 25: multiply-add of the three arguments as given.
        {25, 25, 3, 2, 0,
         "mad r0.xyz-_sat, r1, inc0_0, c0\n"
         "mad r0.---w_sat, r1, inc0_0, inc0_0\n"},
    };
    for (const Case& c : cases) {
        TestState t;
        t.textureStage(0);
        TextureStageBlock& s = t.stages[0];
        s.colorOp = c.colorOp;
        s.alphaOp = c.alphaOp;
        // Only the colour side gets arg0. The alpha side keeps its earlier argument 0, which is
        // why the row for 25 expects c0 as the colour addend but inc0_0 as the alpha addend.
        s.colorArgs[0] = c.arg0;
        s.colorArgs[1] = c.arg1;
        s.colorArgs[2] = c.arg2;
        s.alphaArgs[1] = c.arg1;
        // Drops alpha replication, which the expected alpha lines do without: 0x23 becomes 3, read
        // as plain c0.
        s.alphaArgs[2] = c.arg2 & ~0x20u;
        t.deriveKeyParts();
        PixelFftKey key{};
        PixelFogParams fog{};
        buildPixelKey(t.state, key, fog);
        PixelCacheFixture f;
        PixelFftProgram* p = f.cache.createProgram(key);
        ASSERT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
        const std::string listing = listTokens(p->tokens);
        EXPECT_NE(listing.find(c.lines), std::string::npos) << c.colorOp << "\n" << listing;
        f.cache.deleteProgram(p);
    }
}

// The texture factor's constant is counted only when an argument reads it.
TEST(PixelTranslator, TextureFactorConstants) {
    TestState t;
    t.textureStage(0, 4, 3);
    t.textureStage(2, 4, 3);
    PixelFftKey key{};
    PixelFogParams fog{};
    buildPixelKey(t.state, key, fog);
    PixelCacheFixture f;
    PixelFftProgram* p = f.cache.createProgram(key);
    ASSERT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
    EXPECT_EQ(p->texFactorUsedCount, 2u);
    EXPECT_EQ(p->constantCount, 4u);
    EXPECT_NE(p->texFactorData, nullptr);
    EXPECT_EQ(p->texFactorStageUsed[0], 1);
    EXPECT_EQ(p->texFactorStageUsed[1], 0);
    EXPECT_EQ(p->texFactorStageUsed[2], 1);
    // The constant register follows the stage index, so stage 2 reads c2 even though stage 1 has
    // no factor. The temporaries follow the order of active stages: r2 and r3 are the numbers
    // stage 1 gets in the two-stage row.
    EXPECT_NE(listTokens(p->tokens).find("mul r2.xyz-_sat, r3, c2\n"), std::string::npos);
    f.cache.deleteProgram(p);
}

TEST(PixelTranslator, FixedProgramsAreTheirTokenArrays) {
    PixelCacheFixture f;
    PixelFftProgram* a = f.cache.createProgram(PixelFftKey{});
    PixelFftProgram* b = f.cache.createProgram(PixelFftKey{});
    writeConstantColorPixelProgram(*a);
    writeTexturePixelProgram(*b);
    // Each mov is opcode 71, a destination word and a source word, and 0x28 ends the stream.
    // Comparing raw words also catches encodings that differ but would list as the same text.
    const std::vector<uint32_t> constantColor = {1,  0x00010200, 71,         0x00040000, 0x00010000,
                                                 71, 0x00190000, 0x00040000, 0x00000028};
    const std::vector<uint32_t> texture = {
        1,          0x00010200, 0x07FF0016, 0x000F0000, 0x0A000019, 93,        0x00040000,
        0x004F0000, 0x00001110, 71,         0x00190000, 0x00040000, 0x00000028};
    EXPECT_EQ(std::vector<uint32_t>(a->tokens.items, a->tokens.items + a->tokens.count),
              constantColor);
    EXPECT_EQ(std::vector<uint32_t>(b->tokens.items, b->tokens.items + b->tokens.count), texture);
    EXPECT_EQ(listTokens(a->tokens), "il_ps 0x200\nmov r0, c0\nmov ec0, r0\nend\n");
    EXPECT_EQ(listTokens(b->tokens),
              "il_ps 0x200\ndcl_input(0x7ff) in0\ndcl_resource(0xa00)\nsample r0, in0.xyyy\nmov "
              "ec0, r0\nend\n");
    f.cache.deleteProgram(a);
    f.cache.deleteProgram(b);
}

}  // namespace
}  // namespace d3dm::fft::testing
