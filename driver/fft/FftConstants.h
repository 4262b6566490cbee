// Fixed-function constants: the values a program's constant registers hold
// for the current state.
#pragma once

#include "driver/fft/FftProgram.h"

namespace d3dm::fft {

// Float to 16.16 fixed point and back, with defined results for every
// input: NaN gives 0, values beyond the range saturate.
int32_t floatToFixed16(float value);
float fixed16ToFloat(int32_t value);
// The same for the 16 elements of a matrix at once, with the same results
// element for element.
void floatsToFixed16(const float in[16], int32_t out[16]);
void fixed16sToFloats(const int32_t in[16], float out[16]);

// Writes the constants of fixed value (0, 1, 2, 4, 8, 16, 255, 0.5, 1/255)
// into the program's constant data; done once when the layout is built.
void writeFixedVertexConstants(VertexFftProgram& program);
// Recomputes every other constant of the program's layout into its
// constant data (before each draw that uses the program).
void computeVertexConstants(const FixedFunctionState& state, const VertexFogParams& fog,
                            VertexFftProgram& program);
// The same for constants computed last from the state as it was before
// the PendingChange bits `changes`: only the constants that read what
// changed are computed again. A change of the world matrix says
// PENDING_WORLD | PENDING_WORLD_TURN; PENDING_WORLD alone promises that
// only its last row changed (with the view and projection kept, the
// products' other rows are those the constants hold).
void computeVertexConstants(const FixedFunctionState& state, uint32_t changes,
                            const VertexFogParams& fog, VertexFftProgram& program);

// The PendingChange bits the constants of each kind of program read.
constexpr uint32_t VERTEX_CONSTANT_INPUTS =
    PENDING_FOG | PENDING_PROJECTION | PENDING_LIGHTS | PENDING_MATERIAL | PENDING_AMBIENT |
    PENDING_TRANSFORMS | PENDING_WORLD_TURN | PENDING_VIEWPORT | PENDING_STAGES;
constexpr uint32_t PIXEL_CONSTANT_INPUTS =
    PENDING_FOG | PENDING_PROJECTION | PENDING_FOG_COLOR | PENDING_TEXTURE_FACTOR;

// (0.0, 1.0, 1/ln 2, 0.0): the pixel program's miscellaneous constant,
// which never changes (uploaded from here), and a copy of it.
extern const float PIXEL_MISC_CONSTANT[4];
void pixelMiscConstant(float out[4]);
// Computes the fog colour, the fog parameters and the used texture factors
// into the program (nothing when its constant count is 0).
void computePixelConstants(const FixedFunctionState& state, const PixelFogParams& fog,
                           PixelFftProgram& program);
void computePixelConstants(const FixedFunctionState& state, uint32_t changes,
                           const PixelFogParams& fog, PixelFftProgram& program);

}  // namespace d3dm::fft
