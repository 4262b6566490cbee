// A lit, fogged, textured vertex program from the fixed-function vertex
// translator, run in the interpreter after the IL front end, against the
// same math computed by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/compiler/il/FrontEndHarness.h"
#include "tools/fftprograms/FftTestPrograms.h"
#include "tools/fftprograms/FftTestState.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using namespace d3dm::fft;
using namespace d3dm::fft::testing;

std::vector<uint32_t> litProgram() {
    TestState t;
    t.state.vertexFvf = 0x10 | 0x40 | 0x100;
    t.renderStates[RS_LIGHTING] = 1;
    t.lights[LIGHT_TYPE] = 3;
    t.state.lightEnableBits = 1;
    t.renderStates[RS_FOG_ENABLE] = 1;
    t.renderStates[RS_FOG_VERTEX_MODE] = 3;
    t.combined[0] = 2.0f;
    t.textureStage(0);
    VertexFftKey key{};
    VertexFogParams fog{};
    buildVertexKey(t.state, key, fog);
    VertexCacheFixture f;
    VertexFftProgram* p = f.cache.createProgram(key, nullptr, 0);
    std::vector<uint32_t> tokens;
    if (p != nullptr && f.cache.generateProgram(p) == FFT_SUCCESS && !p->tokens.failed())
        tokens.assign(p->tokens.items, p->tokens.items + p->tokens.count);
    if (p != nullptr) f.cache.deleteProgram(p);
    return tokens;
}

float floatOf(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}
uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// The arithmetic of the IR opcodes the program uses, in single precision:
// the zero-factor multiply of MULv and MULADDv (a zero factor gives +0.0),
// DOT4v's order of additions, and MAXv.
float mz(float a, float b) { return a == 0.0f || b == 0.0f ? 0.0f : a * b; }
float dot4(const float* a, const float* b) {
    return ((mz(a[3], b[3]) + mz(a[2], b[2])) + mz(a[1], b[1])) + mz(a[0], b[0]);
}
float maximum(float a, float b) { return a >= b ? a : b; }

struct Vec {
    float v[4];
};

// The constants this key's layout gives the program (the register numbers
// the IR reads): C0-C3 the combined transform, C4-C7 world-view, C8-C10
// the inverse world-view, C12 light 0 ambient, C13 light 0 diffuse, C16
// light 0 direction, C18-C20 material ambient, diffuse, specular, C22 the
// ambient colour, C23 fog (start, offset, scale, end).
struct Scene {
    Vec combined[4], worldView[4], inverseWorldView[3];
    Vec lightAmbient, lightDiffuse, lightDirection;
    Vec materialAmbient, materialDiffuse, materialSpecular, ambient, fog;
    Vec position, normal, texCoord, diffuse;
};

Scene scene(float k) {
    Scene s{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            s.combined[i].v[j] = (i == j ? 1.5f : 0.25f) * k - 0.125f * static_cast<float>(j);
            s.worldView[i].v[j] = i == j ? 1.0f : (j == 3 ? 0.5f * k : 0.0f);
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            s.inverseWorldView[i].v[j] = i == j ? 1.0f : (j == 3 ? 7.0f : 0.1f * k);
    s.lightAmbient = {{0.1f, 0.2f, 0.3f, 1.0f}};
    s.lightDiffuse = {{0.9f, 0.8f * k, 0.7f, 1.0f}};
    s.lightDirection = {{0.0f, 0.6f, -0.8f * k, 0.0f}};
    s.materialAmbient = {{0.5f, 0.25f, 0.125f, 1.0f}};
    s.materialDiffuse = {{1.0f, 0.5f, 0.75f, 0.625f}};
    s.materialSpecular = {{0.3f, 0.3f, 0.3f, 0.5f}};
    s.ambient = {{0.2f, 0.2f, 0.4f, 1.0f}};
    s.fog = {{1.0f, 1.25f, -0.0625f * k, 20.0f}};
    s.position = {{1.0f * k, -2.0f, 3.5f, 1.0f}};
    s.normal = {{0.25f, -0.5f * k, -1.0f, 9.0f}};
    s.texCoord = {{0.125f * k, 0.875f, -3.0f, 2.0f}};
    s.diffuse = {{0.3f, 0.4f, 0.5f, 0.6f}};
    return s;
}

void give(IrInterpreter& interpreter, uint32_t kind, int32_t number, const Vec& value) {
    uint32_t words[4];
    for (int c = 0; c < 4; ++c) words[c] = bitsOf(value.v[c]);
    interpreter.setInput(kind, number, words);
}

// The program's outputs by hand, in the order of the translator's steps.
struct Expected {
    Vec position, fog, color, texCoord;
};

Expected byHand(const Scene& s) {
    Expected e{};
    for (int i = 0; i < 4; ++i) e.position.v[i] = dot4(s.combined[i].v, s.position.v);
    // Eye normal: dot4 of the rows and the normal, both read as xyz0.
    float n[4] = {0, 0, 0, 0};
    const float normal[4] = {s.normal.v[0], s.normal.v[1], s.normal.v[2], 0.0f};
    for (int i = 0; i < 3; ++i) {
        const float row[4] = {s.inverseWorldView[i].v[0], s.inverseWorldView[i].v[1],
                              s.inverseWorldView[i].v[2], 0.0f};
        n[i] = dot4(row, normal);
    }
    // Eye position; linear fog: offset + scale x P.z as dot4((0, offset,
    // scale, 0), (0, 1, P.z, 0)).
    float p[4];
    for (int i = 0; i < 4; ++i) p[i] = dot4(s.worldView[i].v, s.position.v);
    const float fogFactors[4] = {0.0f, s.fog.v[1], s.fog.v[2], 0.0f};
    const float fogTerms[4] = {0.0f, 1.0f, p[2], 0.0f};
    e.fog.v[0] = dot4(fogFactors, fogTerms);
    // Lighting: AD = MA x ambient; one directional light: AD += MA x light
    // ambient; AD += max(N . L, 0) x (MD x light diffuse); AD.w = MD.w.
    float ad[3];
    for (int c = 0; c < 3; ++c) ad[c] = mz(s.materialAmbient.v[c], s.ambient.v[c]);
    const float l[4] = {s.lightDirection.v[0], s.lightDirection.v[1], s.lightDirection.v[2], 0.0f};
    const float nl = maximum(dot4(n, l), 0.0f);
    for (int c = 0; c < 3; ++c) {
        const float k4 = mz(s.materialDiffuse.v[c], s.lightDiffuse.v[c]);
        ad[c] = mz(s.materialAmbient.v[c], s.lightAmbient.v[c]) + ad[c];
        ad[c] = mz(nl, k4) + ad[c];
        e.color.v[c] = ad[c];
    }
    e.color.v[3] = s.materialDiffuse.v[3];
    e.texCoord = s.texCoord;
    return e;
}

// The interpreter's outputs of the lit program equal the hand computation
// bit for bit: the hand computation follows the operation order of the
// program (the translator's steps and the opcodes' own arithmetic), so no
// tolerance is needed.
TEST(LitVertexProgram, OutputsEqualTheHandComputation) {
    const std::vector<uint32_t> tokens = litProgram();
    ASSERT_FALSE(tokens.empty());
    FrontEndHarness b;
    b.wholeBuild = true;
    ASSERT_EQ(b.translateTokens(tokens), 0) << b.abortReason;
    for (float k : {1.0f, -2.0f, 0.5f}) {
        const Scene s = scene(k);
        IrInterpreter interpreter(b.ctx);
        for (int i = 0; i < 4; ++i) give(interpreter, REGTYPE_C, i, s.combined[i]);
        for (int i = 0; i < 4; ++i) give(interpreter, REGTYPE_C, 4 + i, s.worldView[i]);
        for (int i = 0; i < 3; ++i) give(interpreter, REGTYPE_C, 8 + i, s.inverseWorldView[i]);
        give(interpreter, REGTYPE_C, 12, s.lightAmbient);
        give(interpreter, REGTYPE_C, 13, s.lightDiffuse);
        give(interpreter, REGTYPE_C, 16, s.lightDirection);
        give(interpreter, REGTYPE_C, 18, s.materialAmbient);
        give(interpreter, REGTYPE_C, 19, s.materialDiffuse);
        give(interpreter, REGTYPE_C, 20, s.materialSpecular);
        give(interpreter, REGTYPE_C, 22, s.ambient);
        give(interpreter, REGTYPE_C, 23, s.fog);
        give(interpreter, REGTYPE_V, 0, s.position);
        give(interpreter, REGTYPE_V, 1, s.normal);
        give(interpreter, REGTYPE_V, 2, s.diffuse);
        give(interpreter, REGTYPE_V, 3, s.texCoord);
        const InterpreterResult r = interpreter.run(*b.program);
        ASSERT_TRUE(r.ok) << r.error;
        std::string reads;
        for (const std::string& line : r.undefinedReads) reads += line + "\n";
        EXPECT_TRUE(r.undefinedReads.empty()) << reads << b.dump();

        const Expected e = byHand(s);
        struct Want {
            uint32_t kind;
            int32_t number;
            uint8_t written;
            const Vec* value;
        };
        const Want wants[] = {
            {REGTYPE_EP, 0, 0xF, &e.position},
            {REGTYPE_IN, 4, 0x1, &e.fog},
            {REGTYPE_INC0, 0, 0xF, &e.color},
            {REGTYPE_IN, 0, 0xF, &e.texCoord},
        };
        ASSERT_EQ(r.outputs.size(), 4u) << b.dump();
        for (size_t k2 = 0; k2 < 4; ++k2) {
            const InterpreterOutput& out = r.outputs[k2];
            const Want& want = wants[k2];
            EXPECT_EQ(out.kind, want.kind) << k2;
            EXPECT_EQ(out.number, want.number) << k2;
            EXPECT_EQ(out.value.written, want.written) << k2;
            for (int c = 0; c < 4; ++c) {
                if (((want.written >> c) & 1) == 0) continue;
                EXPECT_EQ(out.value.words[c], bitsOf(want.value->v[c]))
                    << "output " << k2 << " component " << c << ": " << floatOf(out.value.words[c])
                    << " against " << want.value->v[c] << " (scale " << k << ")";
            }
        }
    }
}

}  // namespace
