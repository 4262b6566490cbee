// IL programs written by the driver's fixed-function translators, for the
// compiler's tests and benchmarks and for tools/fft_listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iltest {

struct FftProgramCase {
    std::string name;
    std::vector<uint32_t> tokens;
};

// The fixed vertex programs and the vertex programs of a spread of states.
std::vector<FftProgramCase> vertexProgramCases();
// The fixed pixel programs and the pixel programs of a spread of states.
std::vector<FftProgramCase> pixelProgramCases();
// The largest vertex program: eight lights, fog and texture generation.
FftProgramCase largestVertexProgram();
// A typical lit vertex program: one directional light and a general
// world-view-projection.
FftProgramCase directionalLightVertexProgram();
// One directional light with specular and a local viewer, range fog, one
// texture coordinate set, normalised normals and a general transform: the
// program compared against other code generators.
FftProgramCase specularFogTextureVertexProgram();

}  // namespace iltest
