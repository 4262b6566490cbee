// The fixed-function pipeline of one rendering context: its two program
// managers and the state view they read, behind the few calls the
// context's draw commands make.
//
// The context keeps the steps that change its own state (the combined
// matrix, the stage facts); the pipeline runs the steps after them:
//
//   init:         RenderContext::init: the managers first, then the
//                 backend program, handed over by attachGpuProgram
//   draws:        check (DrawSupport) -> combined matrix and stage facts ->
//                 prepareDraw -> the backend draw
#pragma once

#include <cstdint>

#include "driver/DriverMemory.h"
#include "driver/RenderContext.h"
#include "driver/fft/FftState.h"
#include "driver/programs/DrawSupport.h"
#include "driver/programs/ProgramManagers.h"

namespace d3dm {

class FixedFunctionPipeline : public DriverObject {
public:
    FixedFunctionPipeline() = default;
    FixedFunctionPipeline(const FixedFunctionPipeline&) = delete;
    FixedFunctionPipeline& operator=(const FixedFunctionPipeline&) = delete;

    // Compiles the pre-built programs: the pixel manager's first, then the
    // vertex manager's. E_FAIL fails the context's creation.
    // The GPU program may be null here and attached later, before a draw.
    HRESULT init(BackendContext context, BackendGpuProgram gpuProgram, CompilerInstance* compiler);
    void attachGpuProgram(BackendGpuProgram gpuProgram);

    // Steps 3-11 of the pre-draw step for the context's current state.
    // `renderStates` is the context's 50-word mirror (or a copy of it).
    // E_FAIL when the program of the state could not be bound; the draw
    // then goes on with the programs that are bound.
    // `changes` holds the PendingChange bits gathered since the last call
    // (PENDING_ALL when not known): the keys and constants are rebuilt only
    // where they read what changed. When only the vertex constants read
    // them (VERTEX_CONSTANTS_ONLY: the world, view, material, ambient colour
    // or viewport) and the last step bound both programs, the step loads
    // the vertex constants alone: everything else the backend holds is what
    // it would hand over again.
    HRESULT prepareDraw(RenderContext& context, const std::uint32_t* renderStates,
                        std::uint32_t changes, std::uint32_t processVertices,
                        std::uint32_t processFlags, const VertexBuffer* processDestination);

    PixelProgramManager& pixel() { return pixel_; }
    VertexProgramManager& vertex() { return vertex_; }
    ProgramCompiler& compiler() { return compiler_; }
    const std::int32_t* attributeMap() { return vertex_.attributeMap(); }

private:
    ProgramCompiler compiler_;
    PixelProgramManager pixel_;
    VertexProgramManager vertex_;
    fft::FixedFunctionState state_;
    const RenderContext* stateContext_ = nullptr;  // the context state_ points into
    // The last pre-draw step bound both programs of its state and handed
    // the backend everything for them, the samplers taken: a step whose
    // changes only the vertex constants read then loads those alone. (The
    // backend's answers to the other hand-overs are not read, as the step
    // reports none of them.)
    bool handed_ = false;
    PreDrawMemo memo_;
    BackendContext context_ = nullptr;
    BackendGpuProgram gpuProgram_ = nullptr;
};

// Step 1 of the pre-draw step: world x view, then that x projection, each
// transform converted from fixed point when needed.
void computeCombinedMatrix(const RenderContext& context, float worldView[16], float out[16]);
// The last rows of both products alone, for a world that changed only in
// its last row since they were computed (their other rows stand).
void computeCombinedLastRow(const RenderContext& context, float worldView[16], float out[16]);

}  // namespace d3dm
