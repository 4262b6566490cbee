// Handle types of the render backend as the driver holds them.
#pragma once

#include "contracts/platform/dodadozivod.h"

namespace d3dm {

using BackendContext = DvContext*;
using BackendSurface = DvSurface*;
using BackendTexture = DvTexture*;
using BackendBuffer = DvBuffer*;
using BackendGpuProgram = DvProgram*;
using BackendElement = DvVertexElement;

}  // namespace d3dm
