// The vertex translator and the vertex constant layout: fixed-function
// states mapped to their keys and to the listing of their IL programs, the
// fixed and pre-built programs' token arrays, and translation failures.
#include <gtest/gtest.h>

#include "tools/fftprograms/FftTestPrograms.h"
#include "tools/fftprograms/FftTestState.h"

namespace d3dm::fft::testing {
namespace {

// Checks the vertex side from fixed-function state through key and constant layout to the IL text.
// Table rows change a fresh TestState, and the shared body derives the key parts, builds and
// compares the key, and translates it. The layout tests start from a key written by hand; the
// registers assigned there are what the c operands in a translated listing refer to. The failure
// tests go through generateProgram and check its return code, its printed line and the tokens left
// behind. The last tests pin programs whose words are fixed or pre-built.
constexpr uint32_t FVF_POSITION_NORMAL_DIFFUSE = 0x10 | 0x40;

struct VertexCase {
    const char* name;
    void (*setup)(TestState&);
    VertexFftKey key;
    const char* listing;
};

// The mode ends up in the top two bits of the key's lighting word: 1, 2 and 3 give 0x40000000,
// 0x80000000 and 0xC0000000. Mode 0 computes nothing and takes the factor from the w of the
// specular input v2.
void vertexFog(TestState& t, uint32_t mode) {
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_VERTEX_MODE] = mode;
}

// Enables light 0 only, on vertices that carry a normal in v1. Type 1 also sets 0x100000 in the
// lighting word and adds the distance steps: r8 holds 1/d, then d, and the attenuation is 1 /
// ((c13.w * d + c13.z) * d + c13.y). With c13.y = 1, c13.z = 0, c13.w = 1 and d = 2 that is 0.2.
// The comparison of d with c13.x can select zero instead.
void oneLight(TestState& t, uint32_t type) {
    t.state.vertexFvf = FVF_POSITION_NORMAL_DIFFUSE;
    t.renderStates[RS_LIGHTING] = 1;
    t.lights[LIGHT_TYPE] = type;
    t.state.lightEnableBits = 1;
}

// Rows that leave the combined matrix alone have 0x80 in control and move the position straight
// through; changing one element clears the bit and brings in four dp4 lines.
const VertexCase VERTEX_CASES[] = {
    {"no texture stage, diffuse only",
     [](TestState&) {},
     {0, {0, 0}, 0x2, 0x80},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"general transform",
     [](TestState& t) { t.combined[0] = 2.0f; },
     {0, {0, 0}, 0x2, 0x0},
     "il_vs 0x200\n"
     "dp4 ep0.x---, c0, v0\n"
     "dp4 ep0.-y--, c1, v0\n"
     "dp4 ep0.--z-, c2, v0\n"
     "dp4 ep0.---w, c3, v0\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"vertex fog mode 0",
     [](TestState& t) { vertexFog(t, 0); },
     {0x84, {0, 0}, 0x2, 0x3080},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov in4.x---, v2.wwww\n"
     "mov inc0_0, v1\n"
     "mov inc1_0, v2\n"
     "end\n"},
    {"vertex fog exponential",
     [](TestState& t) { vertexFog(t, 1); },
     {0x84, {0, 0}, 0x40000002, 0x3080},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r1.x---, c0, v0\n"
     "dp4 r1.-y--, c1, v0\n"
     "dp4 r1.--z-, c2, v0\n"
     "dp4 r1.---w, c3, v0\n"
     "mov r0.-y--, r1.zzzz\n"
     "mul r0.-y--, c8.zzzz, r0.yyyy\n"
     "exp in4.x---, r0.yyyy\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"vertex fog squared exponential",
     [](TestState& t) { vertexFog(t, 2); },
     {0x84, {0, 0}, 0x80000002, 0x3080},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r1.x---, c0, v0\n"
     "dp4 r1.-y--, c1, v0\n"
     "dp4 r1.--z-, c2, v0\n"
     "dp4 r1.---w, c3, v0\n"
     "mul r0.-y--, r1.zzzz, r1.zzzz\n"
     "mul r0.-y--, c8.zzzz, r0.yyyy\n"
     "exp in4.x---, r0.yyyy\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"vertex fog linear",
     [](TestState& t) { vertexFog(t, 3); },
     {0x84, {0, 0}, 0xC0000002, 0x3080},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r1.x---, c0, v0\n"
     "dp4 r1.-y--, c1, v0\n"
     "dp4 r1.--z-, c2, v0\n"
     "dp4 r1.---w, c3, v0\n"
     "mov r0.-y--, r1.zzzz\n"
     "dp4 in4.x---, c8.0yz0, r0.01y0\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"range fog exponential",
     [](TestState& t) {
         vertexFog(t, 1);
         // Range fog uses the distance to the eye rather than the depth. r2.x is the squared
         // length and r2.y its reciprocal root, so their product is the length: for an eye
         // position of (3, 4, 0), 25 * 0.2 = 5.
         t.renderStates[RS_RANGE_FOG_ENABLE] = 1;
     },
     {0x84, {0, 0}, 0x40000002, 0x5080},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r1.x---, c0, v0\n"
     "dp4 r1.-y--, c1, v0\n"
     "dp4 r1.--z-, c2, v0\n"
     "dp4 r1.---w, c3, v0\n"
     "dp4 r2.x---, r1.xyz0, r1.xyz0\n"
     "rsq r2.-y--, r2.xxxx\n"
     "dp4 r0.-y--, r2.x000, r2.y000\n"
     "mul r0.-y--, c8.zzzz, r0.yyyy\n"
     "exp in4.x---, r0.yyyy\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"table fog, identity position",
     [](TestState& t) {
         t.renderStates[RS_FOG_ENABLE] = 1;
         t.renderStates[RS_FOG_TABLE_MODE] = 1;
     },
     {0x104, {0, 0}, 0x20000002, 0x1080},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov in5, v0\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"table fog, general transform, projection not affine",
     [](TestState& t) {
         t.renderStates[RS_FOG_ENABLE] = 1;
         t.renderStates[RS_FOG_TABLE_MODE] = 3;
         t.combined[1] = 0.5f;
         // The order of the expected lines matters: ep0 must receive r0 before r0.w is overwritten
         // with its reciprocal, so the position keeps w and in5 carries 1/w, for example 0.5 when
         // w is 2.
         t.projection.values[15] = 0;
     },
     {0x104, {0, 0}, 0x30000002, 0x1000},
     "il_vs 0x200\n"
     "dp4 r0.x---, c0, v0\n"
     "dp4 r0.-y--, c1, v0\n"
     "dp4 r0.--z-, c2, v0\n"
     "dp4 r0.---w, c3, v0\n"
     "mov ep0, r0\n"
     "rcp r0.---w, r0.wwww\n"
     "mov in5, r0\n"
     "mov inc0_0, v1\n"
     "end\n"},
    {"directional light with specular",
     [](TestState& t) {
         // The half vector is the light direction plus (0, 0, -1): -r12.0010 is made of literal
         // components and takes nothing from r12, so the viewer direction is fixed. The specular
         // part is nested inside the test on the diffuse dot product, and the power inside a
         // second test on normal and half vector. The diffuse sum comes before both tests, with
         // its dot product kept at zero or more by the max.
         oneLight(t, 3);
         t.renderStates[RS_SPECULAR_ENABLE] = 1;
     },
     {0, {0, 0}, 0x1549, 0x1880},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r0.x---, c4.xyz0, v1.xyz0\n"
     "dp4 r0.-y--, c5.xyz0, v1.xyz0\n"
     "dp4 r0.--z-, c6.xyz0, v1.xyz0\n"
     "mov r3.xyz-, c14\n"
     "mov r4.xyz-, c15\n"
     "mov r5.xyz-, c16\n"
     "mov r1.---w, c15\n"
     "mov r2.---w, c16\n"
     "mul r1.xyz-, r3, c18\n"
     "mov r2.xyz-, r0.0000\n"
     "mov r6.xyz-, c12\n"
     "dp4 r9.xyz-, r0.xyz0, r6.xyz0\n"
     "max r10.xyz-, r9.xyz0, r9.0000\n"
     "mul r11.xyz-, r4, c9\n"
     "mad r1.xyz-, r3, c8, r1\n"
     "mad r1.xyz-, r10, r11, r1\n"
     "ifc(0x3) r9, r9.0000\n"
     "add r10.xyz-, -r12.0010, r6\n"
     "nrm(0x1) r11.xyz-, r10\n"
     "dp4 r9.xyz-, r0.xyz0, r11.xyz0\n"
     "ifc(0x3) r9, r9.0000\n"
     "pow r10.xyz-, r9.xxxx, c17.xxxx\n"
     "mul r11.xyz-, r5, r10\n"
     "mad r2.xyz-, r11, c10, r2\n"
     "endif\n"
     "endif\n"
     "mov inc0_0, r1\n"
     "mov inc1_0, r2\n"
     "end\n"},
    {"point light with attenuation",
     [](TestState& t) { oneLight(t, 1); },
     {0, {0, 0}, 0x101541, 0x1C80},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r0.x---, c0, v0\n"
     "dp4 r0.-y--, c1, v0\n"
     "dp4 r0.--z-, c2, v0\n"
     "dp4 r0.---w, c3, v0\n"
     "dp4 r1.x---, c4.xyz0, v1.xyz0\n"
     "dp4 r1.-y--, c5.xyz0, v1.xyz0\n"
     "dp4 r1.--z-, c6.xyz0, v1.xyz0\n"
     "mov r4.xyz-, c14\n"
     "mov r5.xyz-, c15\n"
     "mov r6.xyz-, c16\n"
     "mov r2.---w, c15\n"
     "mov r3.---w, c16\n"
     "mul r2.xyz-, r4, c18\n"
     "mov r3.xyz-, r0.0000\n"
     "add r9.xyz-, -r0, c11\n"
     "dp4 r10.xyz-, r9.xyz0, r9.xyz0\n"
     "rsq r8, r10.xxxx\n"
     "mul r7.xyz-, r9, r8\n"
     "rcp r8, r8.xxxx\n"
     "ifc(0x3) r8.xxxx, c13.xxxx\n"
     "mov r9.xyz-, r0.0000\n"
     "else\n"
     "mad r10.xyz-, c13.wwww, r8, c13.zzzz\n"
     "mad r11.xyz-, r10, r8, c13.yyyy\n"
     "rcp r9.xyz-, r11.xxxx\n"
     "endif\n"
     "dp4 r10.xyz-, r1.xyz0, r7.xyz0\n"
     "max r11.xyz-, r10.xyz0, r10.0000\n"
     "mul r12.xyz-, r5, c9\n"
     "mul r12.xyz-, r12, r9\n"
     "mul r13.xyz-, c8, r9\n"
     "mad r2.xyz-, r4, r13, r2\n"
     "mad r2.xyz-, r11, r12, r2\n"
     "mov inc0_0, r2\n"
     "end\n"},
    {"texture coordinates from the position",
     [](TestState& t) {
         t.textureStage(0);
         t.stages[0].genMode = 0x20000;
     },
     {0x801, {0x29, 0}, 0x2, 0x1280},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov inc0_0, v1\n"
     "dp4 r0.x---, c0, v0\n"
     "dp4 r0.-y--, c1, v0\n"
     "dp4 r0.--z-, c2, v0\n"
     "dp4 r0.---w, c3, v0\n"
     "mov in0, r0\n"
     "end\n"},
    {"texture matrix over coordinates from the normal",
     [](TestState& t) {
         // With a normal in the vertex format, the diffuse colour moves from v1 to v2, which is
         // the register the colour move has to read.
         t.state.vertexFvf = FVF_POSITION_NORMAL_DIFFUSE;
         t.textureStage(0);
         t.stages[0].genMode = 0x10000;
         // One element off identity is enough to bring in c8 to c11. The mad before them computes
         // (normal + 1) * c19, so the matrix is applied to the rescaled coordinate, not to the
         // normal itself.
         t.stages[0].textureMatrix.values[12] = 0x3E800000;  // 0.25
     },
     {0x401, {0x27, 0}, 0x0, 0x1A80},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "dp4 r0.x---, c4.xyz0, v1.xyz0\n"
     "dp4 r0.-y--, c5.xyz0, v1.xyz0\n"
     "dp4 r0.--z-, c6.xyz0, v1.xyz0\n"
     "mov inc0_0, v2\n"
     // The eye normal has three components: the generated coordinate reads
     // it with w = 1.0, so its w is 1.0 rather than an unwritten component.
     "mad r1, r0.xyz1, c19, c19\n"
     "dp4 in0.x---, c8, r1\n"
     "dp4 in0.-y--, c9, r1\n"
     "dp4 in0.--z-, c10, r1\n"
     "dp4 in0.---w, c11, r1\n"
     "end\n"},
    {"texture matrix, second coordinate set",
     [](TestState& t) {
         t.textureStage(1);
         // Stage 1 reads coordinate set 1, which is input v3 here, and writes in1. Its key bits
         // sit in the upper half of the first stageBits word, 0x0123 shifted left by 16, where
         // stage 0 uses the lower half.
         t.stages[1].coordIndices = 0x00010001;
         t.stages[1].textureMatrix.values[1] = 0x3F800000;
     },
     {0x1, {0x01230000, 0}, 0x2, 0x280},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov inc0_0, v1\n"
     "dp4 in1.x---, c0, v3\n"
     "dp4 in1.-y--, c1, v3\n"
     "dp4 in1.--z-, c2, v3\n"
     "dp4 in1.---w, c3, v3\n"
     "end\n"},
    {"process vertices",
     [](TestState& t) {
         t.state.processVertices = 1;
         // The position goes out twice: untouched to ep0, and through si2 after the divide and the
         // viewport step. Swizzle xyz1 times 1/w turns (2, 4, 1, 2) into (1, 2, 0.5, 0.5), so w
         // holds the reciprocal before c9 scales and c10 offsets the result. The colour follows in
         // a second export to si2.
         t.state.destinationFvf = 0x4 | 0x40;
     },
     {0, {0, 0}, 0x2, 0x94},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov r0, v0\n"
     "rcp r1.---w, r0.wwww\n"
     "mul r0, r0.xyz1, r1.wwww\n"
     "mad r0, r0, c9, c10\n"
     "export si2, r0\n"
     "mov inc0_0, v1\n"
     "export(0x1) si2, inc0_0\n"
     "end\n"},
    {"process vertices with clip flags",
     [](TestState& t) {
         t.state.processVertices = 1;
         t.state.destinationFvf = 0x4 | 0x40;
         // Adds 0x40 to control and six comparisons, each of which puts c1 in r3 when it holds.
         // The divide and the viewport step then depend on r3.z and write only xyz, so the
         // exported w is still the clip-space w, not its reciprocal.
         t.renderStates[RS_STATE_36] = 1;
     },
     {0, {0, 0}, 0x2, 0xD4},
     "il_vs 0x200\n"
     "mov ep0, v0\n"
     "mov r0, v0\n"
     "rcp r1.---w, r0.wwww\n"
     "mov r3, r0.0000\n"
     "ifc(0x5) r0.xxxx, -r0.wwww\n"
     "mov r3, c1\n"
     "endif\n"
     "ifc(0x3) r0.xxxx, r0.wwww\n"
     "mov r3, c1\n"
     "endif\n"
     "ifc(0x5) r0.yyyy, -r0.wwww\n"
     "mov r3, c1\n"
     "endif\n"
     "ifc(0x3) r0.yyyy, r0.wwww\n"
     "mov r3, c1\n"
     "endif\n"
     "ifc(0x5) r0.zzzz, -c0.wwww\n"
     "mov r3, c1\n"
     "endif\n"
     "ifc(0x3) r0.zzzz, r0.wwww\n"
     "mov r3, c1\n"
     "endif\n"
     "ifc(0x3) r3.zzzz, r3.0000\n"
     "mul r0.xyz-, r0, r1.wwww\n"
     "mad r0.xyz-, r0, c9, c10\n"
     "endif\n"
     "export si2, r0\n"
     "mov inc0_0, v1\n"
     "export(0x1) si2, inc0_0\n"
     "end\n"},
};

class VertexTranslatorTable : public ::testing::TestWithParam<VertexCase> {};

TEST_P(VertexTranslatorTable, KeyAndListing) {
    const VertexCase& c = GetParam();
    TestState t;
    c.setup(t);
    t.deriveKeyParts();
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    EXPECT_EQ(key.usage, c.key.usage);
    EXPECT_EQ(key.stageBits[0], c.key.stageBits[0]);
    EXPECT_EQ(key.stageBits[1], c.key.stageBits[1]);
    EXPECT_EQ(key.lighting, c.key.lighting);
    EXPECT_EQ(key.control, c.key.control);

    VertexCacheFixture f;
    VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
    EXPECT_EQ(listTokens(p->tokens), c.listing);
    f.cache.deleteProgram(p);
}

INSTANTIATE_TEST_SUITE_P(States, VertexTranslatorTable, ::testing::ValuesIn(VERTEX_CASES),
                         [](const auto& param) { return caseTestName(param.param.name); });

// Eight directional lights: one light step each, in light order, reading
// each light's own constants; the layout holds 72 registers.
TEST(VertexTranslator, EightLights) {
    TestState t;
    t.state.vertexFvf = FVF_POSITION_NORMAL_DIFFUSE;
    t.renderStates[RS_LIGHTING] = 1;
    for (uint32_t i = 0; i < FFT_LIGHT_COUNT; ++i) t.lights[i * LIGHT_WORDS + LIGHT_TYPE] = 3;
    t.state.lightEnableBits = 0xFF;
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    // Bits 12 to 19 are the light enable bits and are all set. Bits 20 to 27 stay clear because no
    // light is a point light; light 0 as type 1 would add 0x100000.
    EXPECT_EQ(key.lighting & 0x0FFFF000u, 0x000FF000u);
    VertexCacheFixture f;
    VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
    ASSERT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
    // Two matrices take 8 registers, eight lights of 6 take 48, the four material values and the
    // ambient colour 5, and the block at the end 11, together 72.
    EXPECT_EQ(p->constantCount, 8u + 48u + 5u + 11u);
    const std::string listing = listTokens(p->tokens);
    size_t at = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        // Direction of light i: kind 9 is the fifth constant of its six.
        const std::string line = "xyz-, c" + std::to_string(8 + 6 * i + 4) + "\n";
        // Searching from the previous match enforces light order: c12, c18, c24 and so on up to
        // c54. The newline ends the number, so c12 can't match c120.
        at = listing.find(line, at);
        ASSERT_NE(at, std::string::npos) << "light " << i << "\n" << listing;
    }
    // In the table, conditional blocks in lit programs come from specular or from a point light's
    // range, and this state has neither.
    EXPECT_EQ(listing.find("ifc"), std::string::npos);
    EXPECT_EQ(listing.find("error"), std::string::npos);
    f.cache.deleteProgram(p);
}

// The constant layout of the two worked examples: register numbers by
// kind, and the total.
TEST(VertexConstantLayout, RegistersByKind) {
    VertexCacheFixture f;
    {
        // Bit 7 is the 0x80 of the table rows with an untransformed position. With nothing else
        // set, only the closing block is laid out, in registers 0 to 10, and a kind without a
        // register reads -1.
        VertexFftKey key{0, {0, 0}, 0, 1u << 7};
        VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
        ASSERT_EQ(layoutVertexConstants(*p), FFT_SUCCESS);
        EXPECT_EQ(p->constantCount, 11u);
        EXPECT_EQ(p->constRegister[VCK_ZERO], 0);
        EXPECT_EQ(p->constRegister[VCK_VIEWPORT_OFFSET], 10);
        EXPECT_EQ(p->constRegister[VCK_COMBINED_TRANSFORM], -1);
        f.cache.deleteProgram(p);
    }
    {
        // Variant 0, eye position, lights 0 and 3, stage 1 matrix, vertex fog.
        VertexFftKey key{VK_VERTEX_FOG,
                         {0x3u << 16, 0},
                         VL_LIGHTING | (0x9u << 12),
                         VC_EYE_POSITION | VC_STAGE_ACTIVE};
        VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
        ASSERT_EQ(layoutVertexConstants(*p), FFT_SUCCESS);
        // Three matrices end at 12, two lights of 6 at 24, material and ambient colour at 29, the
        // stage matrix at 33, fog at 34, and the closing 11 make 45. Light 3 starts at 18, right
        // after light 0, because disabled lights take no registers.
        EXPECT_EQ(p->constantCount, 45u);
        EXPECT_EQ(p->constRegister[VCK_COMBINED_TRANSFORM], 0);
        EXPECT_EQ(p->constRegister[VCK_WORLD_VIEW], 4);
        EXPECT_EQ(p->constRegister[VCK_INVERSE_WORLD_VIEW], 8);
        EXPECT_EQ(p->constLight[0][VCK_LIGHT_AMBIENT], 12);
        EXPECT_EQ(p->constLight[0][VCK_LIGHT_ATTENUATION], 17);
        EXPECT_EQ(p->constLight[3][VCK_LIGHT_AMBIENT], 18);
        EXPECT_EQ(p->constRegister[VCK_MATERIAL_AMBIENT], 24);
        EXPECT_EQ(p->constRegister[VCK_AMBIENT_COLOR], 28);
        EXPECT_EQ(p->constStage[1], 29);
        EXPECT_EQ(p->constRegister[VCK_FOG], 33);
        EXPECT_EQ(p->constRegister[VCK_ZERO], 34);
        EXPECT_EQ(p->constRegister[VCK_VIEWPORT_OFFSET], 44);
        // A matrix is one entry but four registers: four matrices, 12 light values, 5 material and
        // ambient values, fog and the closing 11 make 33 entries.
        EXPECT_EQ(p->layout.count, 33u);
        f.cache.deleteProgram(p);
    }
}

// A layout over the capacity fails without writing past its pair arrays;
// the program is not translated.
TEST(VertexConstantLayout, OverCapacity) {
    VertexFftCache cache;
    // 20 is too few for this key: two lights need 12 entries, material and ambient colour 5 and
    // the closing block 11, which is 28 even before the matrices. As no fixture is used, the cache
    // is destroyed by hand, after its program is deleted.
    cache.create(vertexCacheLimits(20));
    VertexFftKey key{0, {0, 0}, VL_LIGHTING | (0x3u << 12), VC_EYE_POSITION};
    VertexFftProgram* p = cache.createProgram(key, nullptr, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cache.generateProgram(p), FFT_ERROR_OUT_OF_CONSTANT_SPACE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "DODO3ZI: FFT Error: FFT_ERROR_OUT_OF_CONSTANT_SPACE\n");
    EXPECT_EQ(p->layout.count, 20u);
    // Zero tokens means that the layout fails before even the program header is written.
    EXPECT_EQ(p->tokens.count, 0u);
    cache.deleteProgram(p);
    cache.destroy();
}

// A material source of 3 stops the translation with the error line and
// no end token.
TEST(VertexTranslator, MaterialSourceThree) {
    VertexCacheFixture f;
    VertexFftKey key{
        0, {0, 0}, VL_LIGHTING | VL_COLOR_VERTEX | (3u << VL_DIFFUSE_SOURCE_SHIFT), 1u << 7};
    VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(f.cache.generateProgram(p), FFT_ERROR_INVALID_VALUE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "DODO3ZI: FFT Error: FFT_ERROR_INVALID_VALUE\n");
    // Indexing count - 1 relies on some tokens already being written when the translation stops,
    // unlike a layout failure, which leaves the count at 0.
    EXPECT_NE(p->tokens.items[p->tokens.count - 1], 0x28u);
    f.cache.deleteProgram(p);
}

TEST(VertexTranslator, FixedProgramsAreTheirTokenArrays) {
    VertexCacheFixture f;
    VertexFftProgram* a = f.cache.createProgram(VertexFftKey{}, nullptr, 0);
    VertexFftProgram* b = f.cache.createProgram(VertexFftKey{}, nullptr, 0);
    writePassThroughVertexProgram(*a);
    writePassThroughTexVertexProgram(*b);
    EXPECT_EQ(std::vector<uint32_t>(a->tokens.items, a->tokens.items + a->tokens.count),
              (std::vector<uint32_t>{1, 0x00000200, 71, 0x00040000, 0x00050000, 71, 0x000E0000,
                                     0x00040000, 0x00000028}));
    EXPECT_EQ(
        std::vector<uint32_t>(b->tokens.items, b->tokens.items + b->tokens.count),
        (std::vector<uint32_t>{1, 0x00000200, 26, 0x00050001, 0x0001001A, 0x00050000, 71,
                               0x00040000, 0x00050000, 71, 0x00040001, 0x00050001, 71, 0x000E0000,
                               0x00040000, 71, 0x000F0000, 0x00040001, 0x00000028}));
    EXPECT_EQ(listTokens(b->tokens),
              "il_vs 0x200\n"
              "dcl_vinput v1\n"
              "dcl_vinput(0x1) v0\n"
              "mov r0, v0\n"
              "mov r1, v1\n"
              "mov ep0, r0\n"
              "mov in0, r1\n"
              "end\n");
    f.cache.deleteProgram(a);
    f.cache.deleteProgram(b);
}

// The pre-built position-variant programs, token for token.
TEST(VertexTranslator, PositionVariantPrograms) {
    VertexCacheFixture f;
    auto generate = [&](uint32_t variant) {
        VertexFftKey key{0, {0, 0}, 0, VC_PREBUILT | (variant << VC_POSITION_SHIFT)};
        VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
        // EXPECT rather than ASSERT, because an ASSERT macro needs a function that returns void
        // and this lambda returns the program.
        EXPECT_EQ(f.cache.generateProgram(p), FFT_SUCCESS);
        return p;
    };
    VertexFftProgram* pre = generate(2);
    const std::vector<uint32_t> expected = {
        1,          0x00000200, 0x47,       0x00040000, 0x00050000, 0x47,
        0x000E0000, 0x00040000, 0x49,       0x00040002, 0x000100FE, 0x00040000,
        0x03,       0x00440002, 0x155,      0x00040002, 0x000100FD, 0x40,
        0x00440002, 0x15,       0x00440002, 0x3210,     0x004100FF, 0x200,
        0x00440002, 0x3310,     0x42,       0x00060002, 0x00040002, 0x28};
    EXPECT_EQ(std::vector<uint32_t>(pre->tokens.items, pre->tokens.items + pre->tokens.count),
              expected);

    // r1.yyyx holds 1/w three times and c255.y once, so the first mad divides x, y and z by w but
    // multiplies w by a constant.
    VertexFftProgram* identity = generate(1);
    EXPECT_EQ(listTokens(identity->tokens),
              "il_vs 0x200\n"
              "mov r0, v0\n"
              "mov ep0, r0\n"
              "mov r1.x---, c255.yyyy\n"
              "rcp r1.-y--, r0.wwww\n"
              "mul r2, c254, r0\n"
              "mad r2_sat, r2, r1.yyyx, c253\n"
              "mad r2.xyz-, r2, c255.xxzx, r2.xyww\n"
              "export si2, r2\n"
              "end\n");
    // The same steps with each temporary one higher, since r0 now takes the transformed position:
    // r1 is the copy sent to ep0, r2 holds 1/w, and r3 is exported.
    VertexFftProgram* general = generate(0);
    EXPECT_EQ(listTokens(general->tokens),
              "il_vs 0x200\n"
              "dp4 r0.x---, c0, v0\n"
              "dp4 r0.-y--, c1, v0\n"
              "dp4 r0.--z-, c2, v0\n"
              "dp4 r0.---w, c3, v0\n"
              "mov r1, r0\n"
              "mov ep0, r1\n"
              "mov r2.x---, c255.yyyy\n"
              "rcp r2.-y--, r1.wwww\n"
              "mul r3, c254, r1\n"
              "mad r3_sat, r3, r2.yyyx, c253\n"
              "mad r3.xyz-, r3, c255.xxzx, r3.xyww\n"
              "export si2, r3\n"
              "end\n");
    for (VertexFftProgram* p : {pre, identity, general}) f.cache.deleteProgram(p);
}

}  // namespace
}  // namespace d3dm::fft::testing
