// Register numbering of a new program before its translation. The program
// managers install these as their caches' prepare callbacks.
#pragma once

#include "driver/fft/FftProgram.h"

namespace d3dm::fft {

// Registers a vertex constant of `kind` takes (4 for matrices, else 1).
inline uint32_t vertexConstantRegisters(uint32_t kind) {
    return kind == VCK_COMBINED_TRANSFORM || kind == VCK_WORLD_VIEW ||
                   kind == VCK_INVERSE_WORLD_VIEW || kind == VCK_TEXTURE_MATRIX
               ? 4
               : 1;
}

// Numbers the vertex program's inputs from its key.
void assignVertexInputs(VertexFftProgram& program);
// Sets the vertex program's outputs to their starting numbers.
void resetVertexOutputs(VertexFftProgram& program);
// Texture-coordinate inputs 0-3, vertex fog 4, depth 5.
void assignPixelInputs(PixelFftProgram& program);
// Constant registers: with fog misc 0, fog colour 1, fog 2, texture
// factors 3-6; without fog texture factors 0-3.
void assignPixelConstants(PixelFftProgram& program);

}  // namespace d3dm::fft
