// The fixed-function translators: from a program's key to its IL program,
// and the fixed programs of the program managers.
#pragma once

#include "driver/fft/FftProgram.h"

namespace d3dm::fft {

// Writes the pixel program of the program's key into its token stream.
// On failure the error line is printed and the stream has no end token.
FftResult translatePixelProgram(PixelFftProgram& program);
void writeConstantColorPixelProgram(PixelFftProgram& program);
void writeTexturePixelProgram(PixelFftProgram& program);

// Builds the vertex constant layout: registers of every constant the
// program reads (run before the vertex translator).
FftResult layoutVertexConstants(VertexFftProgram& program);
// Writes the vertex program of the program's key into its token stream.
FftResult translateVertexProgram(VertexFftProgram& program);
void writePassThroughVertexProgram(VertexFftProgram& program);
void writePassThroughTexVertexProgram(VertexFftProgram& program);

}  // namespace d3dm::fft
