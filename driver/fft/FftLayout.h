// Register numbering of a new program before its translation. The program
// managers install these as their caches' prepare callbacks.
#pragma once

#include "driver/fft/FftProgram.h"

namespace d3dm::fft {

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
