// The state of the demo scene's two draws: the values its shading depends
// on and the commands that set them. Shared by the scene and by the seeds
// of the driver's fuzz targets, which replay the scene's draws.
#pragma once

#include <cstdint>

#include "d3dm_runtime.h"

namespace d3dm_scene {
namespace scene_state {

using d3dm_runtime::Word;

// Material: diffuse, ambient, specular (four floats each), the power.
constexpr float MATERIAL[13] = {0.8f, 0.7f, 0.6f, 1.0f, 0.3f, 0.3f, 0.3f,
                                1.0f, 0.5f, 0.5f, 0.5f, 1.0f, 8.0f};
constexpr Word AMBIENT = 0xFF202020;
// A directional light: diffuse, specular, ambient colours and the
// direction it travels (towards +z, away from the viewer, and a little
// sideways so the highlight is not at its peak).
constexpr float LIGHT_DIFFUSE[4] = {0.9f, 0.9f, 0.9f, 1.0f};
constexpr float LIGHT_SPECULAR[4] = {0.6f, 0.6f, 0.6f, 1.0f};
constexpr float LIGHT_AMBIENT[4] = {0.1f, 0.1f, 0.1f, 1.0f};
constexpr float LIGHT_DIRECTION[3] = {0.3f, -0.4f, 1.0f};
// Linear vertex fog; the mesh's depth lies between start and end.
constexpr float FOG_START = 0.1f, FOG_END = 0.9f;
constexpr Word FOG_COLOR = 0xFF6080A0;

// Sets everything the triangle's draw depends on, and the mesh's apart from
// writeMeshStates: the render target and depth surface; every render state
// the draws read (each starts at 1 in a new context); identity world, view
// and projection; the viewport; material and light 0; texture stage 0 off
// (set to modulate `texture` with the diffuse colour, used once the mesh
// turns it on) and stage 1 off.
inline void writeDrawStates(d3dm_runtime::CommandBufferWriter& w, Word renderTarget, Word depth,
                            Word texture, Word width, Word height) {
    using namespace d3dm_runtime;
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Word fixedIdentity[16] = {};
    for (int i = 0; i < 4; ++i) fixedIdentity[5 * i] = fixed(1.0);
    Word material[13];
    for (int i = 0; i < 13; ++i) material[i] = floatBits(MATERIAL[i]);
    Word light[d3dm::LIGHT_DATA_WORDS] = {};
    light[0] = 3;  // directional
    for (int i = 0; i < 4; ++i) {
        light[1 + i] = floatBits(LIGHT_DIFFUSE[i]);
        light[5 + i] = floatBits(LIGHT_SPECULAR[i]);
        light[9 + i] = floatBits(LIGHT_AMBIENT[i]);
    }
    for (int i = 0; i < 3; ++i) light[16 + i] = floatBits(LIGHT_DIRECTION[i]);
    light[19] = floatBits(1000.0f);  // range
    light[20] = floatBits(1.0f);     // constant attenuation

    w.setRenderTarget(renderTarget, depth);
    w.setRenderStates({{48, 1},
                       {2, 1},
                       {8, 4},
                       {7, 1},
                       {1, 2},
                       {37, 0},
                       {13, 0},
                       {46, 15},
                       {12, 0},
                       {5, 2},
                       {6, 1},
                       {47, 1},
                       {22, 0},
                       {14, 0},
                       {38, AMBIENT},
                       {15, FOG_COLOR},
                       {16, 0},
                       {39, 3},
                       {17, floatBits(FOG_START)},
                       {18, floatBits(FOG_END)},
                       {21, 0},
                       {40, 0},
                       {41, 0},
                       {42, 1},
                       {32, 0}});
    w.setTransformFloat(0, identity);
    w.setTransformFloat(1, identity);
    w.setTransformFloat(2, identity);
    w.setTransform(3, fixedIdentity, VALUE_FIXED);
    w.setViewport(0, 0, width, height, 0.0f, 1.0f);
    w.setMaterial(material, VALUE_FLOAT);
    w.lightSet(0, light, VALUE_FLOAT);
    w.setTextureStageState(0, 1, 1);  // stage 0 off for the triangle
    w.setTextureStageState(0, 2, 2);  // texture
    w.setTextureStageState(0, 3, 0);  // diffuse
    w.setTextureStageState(0, 4, 1);
    w.setTextureStageState(0, 5, 0);
    w.setTextureStageState(0, 11, 2);
    w.setTextureStageState(0, 12, 2);
    w.setTextureStageState(0, 0, texture);
    w.setTextureStageState(1, 1, 1);
    w.setTextureStageState(1, 4, 1);
}

// From the triangle's state to the mesh's: lit (the context stores the
// first non-zero lighting value it receives as 0, so lighting is sent on
// twice), fogged, with specular, and stage 0 modulating its texture with
// the lit diffuse colour.
inline void writeMeshStates(d3dm_runtime::CommandBufferWriter& w) {
    w.setRenderStates({{37, 1}, {37, 1}, {13, 1}, {14, 1}});
    w.setTextureStageState(0, 1, 4);  // modulate
    w.setTextureStageState(0, 4, 2);  // alpha: diffuse
}

// From the mesh's state to the flat shapes': lighting, fog, specular and
// texturing off, so a pixel gets its vertex colour.
inline void writeShapeStates(d3dm_runtime::CommandBufferWriter& w) {
    w.setRenderStates({{37, 0}, {13, 0}, {14, 0}});
    w.setTextureStageState(0, 1, 1);  // stage 0 off
    w.setTextureStageState(0, 4, 1);
}

// The stencilled shape: a rectangle marked with stencil 1 (drawn in one
// colour), then a larger one drawn in another colour where the stencil is
// 1 and the depth test always passes; the depth test, the stencil test and
// their operations are put back after it.
inline void writeStencilMark(d3dm_runtime::CommandBufferWriter& w) {
    w.setRenderStates({{22, 1},       // stencil on
                       {26, 8},       // always
                       {25, 3},       // replace on pass
                       {23, 1},       // keep on fail
                       {24, 1},       // keep on depth fail
                       {27, 1},       // reference
                       {28, 0xFF},    // value mask
                       {29, 0xFF}});  // write mask
}
inline void writeStencilTest(d3dm_runtime::CommandBufferWriter& w) {
    w.setRenderStates({{26, 3}, {25, 1}, {8, 8}});  // equal, keep, depth always
}
inline void writeStencilOff(d3dm_runtime::CommandBufferWriter& w) {
    w.setRenderStates({{22, 0}, {8, 4}});
}

}  // namespace scene_state
}  // namespace d3dm_scene
