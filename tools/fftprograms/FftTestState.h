// A fixed-function state for tests: render states at their creation
// values, identity matrices, and helpers that set one feature at a time.
#pragma once

#include <bit>
#include <cctype>
#include <cstring>
#include <string>

#include "driver/fft/FftKeys.h"
#include "driver/fft/FftState.h"

namespace d3dm::fft::testing {

struct TestState {
    uint32_t renderStates[RENDER_STATE_COUNT];
    FftTransform world{0, {}, 30}, view{1, {}, 30}, projection{2, {}, 30};
    float combined[16];
    TextureStageBlock stages[FFT_STAGE_COUNT] = {};
    uint32_t lights[FFT_LIGHT_COUNT * LIGHT_WORDS] = {};
    uint32_t lightPositional = 0;  // derived by deriveKeyParts
    uint32_t material[MATERIAL_WORDS] = {};
    uint32_t ambient[4] = {};
    uint32_t fogColor[4] = {};
    FftViewport viewport{0, 0, 240, 320, 0.0f, 1.0f};
    FixedFunctionState state;

    TestState() {
        for (uint32_t& v : renderStates) v = 1;
        // Features off, as an application would set them.
        for (uint32_t id : {RS_FOG_ENABLE, RS_SPECULAR_ENABLE, RS_FOG_TABLE_MODE,
                            RS_FOG_VERTEX_MODE, RS_RANGE_FOG_ENABLE, RS_LIGHTING, RS_LOCAL_VIEWER,
                            RS_NORMALIZE_NORMALS, RS_COLOR_VERTEX, RS_STATE_36})
            renderStates[id] = 0;
        identity(world.values);
        identity(view.values);
        identity(projection.values);
        identityFloat(combined);
        for (TextureStageBlock& st : stages) {
            identity(st.textureMatrix.values);
            st.textureMatrix.format = 30;
        }
        state.renderStates = renderStates;
        state.world = &world;
        state.view = &view;
        state.projection = &projection;
        state.combined = combined;
        state.lights = lights;
        state.lightPositionalBits = &lightPositional;
        state.material = material;
        state.ambientColor = ambient;
        state.fogColor = fogColor;
        state.viewport = &viewport;
        state.vertexFvf = 0x40;  // float positions and a diffuse colour
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
            stages[s].colorOp = 1;
            stages[s].alphaOp = 1;
            stages[s].coordIndices = s | s << 16;
        }
        state.stages = stages;
        // Once set, the state-change flags stay set.
        state.stateChanges = STATE_CHANGE_FOG | STATE_CHANGE_LIGHTING;
    }

    static void identity(uint32_t* v) {
        for (int i = 0; i < 16; ++i) v[i] = (i % 5 == 0) ? 0x3F800000u : 0u;
    }
    static void identityFloat(float* v) {
        for (int i = 0; i < 16; ++i) v[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    }
    void setFloat(uint32_t id, float value) { renderStates[id] = std::bit_cast<uint32_t>(value); }

    // A stage that modulates its texture with `arg2` (texture x arg2).
    void textureStage(uint32_t s, uint32_t colorOp = 4, uint32_t arg2 = 0) {
        TextureStageBlock& st = stages[s];
        st.enabled = 1;
        st.colorOp = colorOp;
        st.colorArgs[1] = 2;  // texture
        st.colorArgs[2] = arg2;
        st.alphaOp = 2;  // select argument 1
        st.alphaArgs[1] = 2;
        st.readsTexture = 1;
        st.readsDiffuse = arg2 == 0 || (arg2 == 1 && s == 0);
        st.readsSpecular = arg2 == 4;
        deriveKeyParts();
    }

    // The parts of the state a context derives ahead of the key builds: the
    // read facts and the pixel- and vertex-key parts of every enabled stage,
    // as its pre-draw step derives them, each texture matrix's identity
    // flag and the positional-light bits, as it sets them with the matrix
    // and the light records. A test that changes a stage's block, a texture
    // matrix, a light's type or the mode calls this before it builds a key.
    void deriveKeyParts() {
        lightPositional = 0;
        for (uint32_t i = 0; i < FFT_LIGHT_COUNT; ++i)
            if (lights[i * LIGHT_WORDS + LIGHT_TYPE] == 1) lightPositional |= 1u << i;
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
            TextureStageBlock& st = stages[s];
            st.textureMatrixIdentity = isIdentityMatrix(st.textureMatrix.values) ? 1 : 0;
            if (!st.enabled) continue;
            derivePixelStage(st, s);
            deriveVertexStage(st, state.processVertices != 0);
        }
    }
};

// A table case's name as a test name: every character that is not a letter
// or digit becomes '_'.
inline std::string caseTestName(std::string name) {
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

}  // namespace d3dm::fft::testing
