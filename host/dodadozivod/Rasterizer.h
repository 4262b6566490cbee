// Rasterisation of the render backend stand-in: primitive assembly,
// clipping, the viewport transform, triangle setup, the pixel program and
// the per-pixel operations into the real surface memory.
//
// Conventions (Direct3D-style fixed function where the driver leaves a
// detail open):
// - Modes: 4 triangle list, 5 strip (odd triangles swap their first two
//   vertices to keep the winding), 6 fan (v0, v[i+1], v[i+2]), 0 points,
//   1 line list, 3 line strip. The count is the number of vertices (or
//   indices) read.
// - Points: a square of side dv_point_size centred on the vertex's window
//   position; it covers the pixels whose sample points lie inside it (its
//   left and top sides included). A point outside the clip volume (|x|,
//   |y| <= w, 0 <= z <= w) is dropped. Its parameters are the vertex's.
// - Lines: clipped like triangles, then every pixel whose sample point
//   lies along the segment (measured on its major axis, x when |dx| >=
//   |dy|) and within half of dv_line_width of it across that axis (the
//   lower side included). A segment covers its first end's pixels and its
//   last end's only with the last-pixel enable (0x8000), so the segments
//   of a strip meet without overlap. Parameters interpolate along the
//   segment, perspective-correct; flat slots take the provoking end (the
//   first, or with provoking mode 1 the last). Points and lines face front
//   and sample at level of detail 0.
// - Cylindrical wrapping (dv_wrap_mode_mask set 0): bit 4 x slot +
//   component wraps that component of parameter slot 0-7: before clipping,
//   each vertex's value is moved by whole units to lie within 0.5 of the
//   primitive's first vertex's, so it is interpolated the short way round.
// - Clipping: each triangle is clipped in clip space against w >= 1e-6 and
//   a guard band of |x|, |y| <= 1024 w (far outside any viewport), then
//   fanned into triangles. Pixels are limited to the viewport rectangle,
//   the scissor rectangle when dv_scissor enabled it, and the render
//   target (and the depth surface when one is bound). A pixel whose
//   interpolated z / w lies outside [0, 1] is discarded (the near and far
//   planes of the Direct3D clip volume).
// - Viewport: x_s = X + (x / w + 1) W / 2, y_s = Y + (1 - y / w) H / 2,
//   depth = minZ + (z / w) (maxZ - minZ). Window coordinates are snapped
//   to 1/16 pixel. Pixel centre mode 0 samples at (x + 0.5, y + 0.5), mode
//   1 at the pixel's top-left corner.
// - Fill rule: top-left. A sample exactly on an edge belongs to the
//   triangle when the edge is a top edge (horizontal, interior below) or a
//   left edge.
// - Culling (enable bit 2): front face 0 makes counter-clockwise triangles
//   (as seen on screen, y down) front-facing, 1 clockwise ones; cull face 0
//   culls front faces, 1 back faces, 2 both.
// - Interpolation: parameter slot s fills pixel program register Rs,
//   perspective-correct. A slot whose bit of the shade-mode mask is clear
//   is flat: it takes the provoking vertex's value (provoking mode 0: the
//   triangle's first vertex in submission order, for fans v[i+1]; mode 1:
//   its last).
// - Pixel program: binary type 5; export 0 is the colour (missing
//   components 0.0), export 61.x replaces the depth. A killed pixel writes
//   nothing. Texture fetches of sampler slot s sample the texture that
//   dv_gpuprogram_loadsamplers gave stage s: coordinates normalised unless
//   the fetch says otherwise; address states 3 (u) and 4 (v): 1 or unset
//   wrap, 2 mirror, 3 clamp, 4 border (transparent black), 5 mirror once.
//   Texels of every texture format convert exactly (channel / maximum);
//   formats without alpha read 1.0.
// - Texture filtering: the level of detail of a fetch is log2 of the
//   larger of the lengths, in level-0 texels, of its coordinates' steps
//   to the next pixel right and the next pixel down, plus the bias of
//   state 6 (ten-bit two's complement, 1/32 units). The stand-in runs one
//   pixel at a time, so it finds those steps by running the pixel program
//   first at the two neighbouring pixel centres (their parameters
//   interpolated as if they were inside the triangle) and comparing the
//   coordinates of the same fetch. A level of detail of 0 or below
//   magnifies: level 0 through the magnification filter (state 0); above 0
//   it minifies through the minification filter (state 1) and the mip
//   filter (state 2): 2 none (level 0), 0 point (the nearest level,
//   round(lod)), 1 linear (the two levels around lod, blended by its
//   fraction), levels beyond the chain clamped to its last. Filter states
//   1 (or the anisotropic flags, states 8 and 9) are bilinear, anything
//   else point. The neighbour runs happen only for a draw whose textures
//   have more than one level under a mip filter, or whose minification
//   and magnification filters differ.
// - Alpha test (enable 0x4000): round(clamp(alpha) x 255) compared with the
//   reference's low byte by the alpha function. Stencil test (enable 256,
//   with a D24S8 depth surface; front-face state for front-facing
//   triangles, points and lines, back-face state for the rest): (reference
//   & value mask) compared with (stored & value mask) by the stencil
//   function; a failure runs the fail operation and drops the pixel. Depth
//   test (enable 4, with a depth surface): the incoming depth plus the
//   triangle's polygon offset (enable 16: slope x the larger of the
//   depth's steps per pixel in x and y, plus bias x 1 / (2^depth bits -
//   1); triangles only), clamped to [0, 1] and quantised to the surface's
//   bits, compared with the stored one by the depth function; a failure
//   runs the stencil's depth-fail operation and drops the pixel, a pass
//   writes the depth when the depth mask is on and runs the pass
//   operation. Stencil operations write through the stencil write mask.
//   Compare functions: 0 never, 1 less, 2 equal, 3 less or equal, 4
//   greater, 5 not equal, 6 greater or equal, 7 always.
// - Blending (enable 1): source colour clamped to [0, 1], destination read
//   from the target; factors 0 zero, 1 one, 4 source colour, 5 one minus
//   source colour, 6 source alpha, 7 one minus source alpha, 8 destination
//   colour, 9 one minus destination colour, 10 destination alpha, 11 one
//   minus destination alpha, 16 source alpha saturate; equations 0 add, 1
//   subtract (source - destination), 4 reverse subtract, 2 minimum, 3
//   maximum (both without factors). Colour and alpha use their own factor
//   and equation. Another factor or equation fails the draw.
// - Colour write: rounded into the target's format under the colour mask.
//   The fog colour state and multisampling are not modelled.
//
// A pixel program the interpreter refuses fails the draw; everything the
// draw wrote to the surfaces is then put back, so a failed draw leaves them
// as they were.
#pragma once

#include <string>
#include <vector>

#include "host/dodadozivod/VertexProcessing.h"

namespace dv {

constexpr int MAX_SAMPLER_STAGES = 16;

constexpr int MAX_TEXTURE_LEVELS = DV_MAX_TEXTURE_LEVELS;

struct SamplerBinding {
    // The texture's mip chain: level 0, then each loaded level after it
    // (the chain ends at the first level not loaded).
    const host::DvTextureLevel* levels[MAX_TEXTURE_LEVELS] = {};
    int levelCount = 0;
    const int* states = nullptr;  // the texture's 16 states
};

struct DrawSetup {
    const host::DvContextInfo* info = nullptr;
    DvSurface* color = nullptr;  // live surfaces or null
    DvSurface* depth = nullptr;
    const std::vector<BYTE>* vertexBinary = nullptr;
    const std::vector<BYTE>* pixelBinary = nullptr;
    const DvLinkerData* linker = nullptr;
    BufferLookup buffer;
    SamplerBinding samplers[MAX_SAMPLER_STAGES];
};

struct DrawOutcome {
    bool ok = true;
    std::string error;
    int trianglesDrawn = 0;  // after culling and clipping, before pixel tests
    int pixelsWritten = 0;   // pixels that passed every test
};

// Reads `count` indices from `start` of an index buffer's contents (size 0:
// 16-bit, 1: 32-bit). False with a message when they do not lie inside.
bool readIndices(const std::vector<BYTE>& buffer, int indexSize, int start, int count,
                 std::vector<uint32_t>& out, std::string& error);

// Draws the vertices `indices` names as primitives of `mode`.
DrawOutcome drawPrimitives(const DrawSetup& setup, int mode, const std::vector<uint32_t>& indices);

}  // namespace dv
