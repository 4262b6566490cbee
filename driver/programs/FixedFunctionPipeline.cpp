// The fixed-function pipeline of a rendering context.
#include "driver/programs/FixedFunctionPipeline.h"

namespace d3dm {

HRESULT FixedFunctionPipeline::init(BackendContext context, BackendGpuProgram gpuProgram,
                                    CompilerInstance* compiler) {
    context_ = context;
    gpuProgram_ = gpuProgram;
    compiler_.setInstance(compiler);
    if (pixel_.init(context, gpuProgram, &compiler_) != S_OK) return E_FAIL;
    return vertex_.init(context, gpuProgram, &compiler_, this);
}

void FixedFunctionPipeline::attachGpuProgram(BackendGpuProgram gpuProgram) {
    gpuProgram_ = gpuProgram;
    handed_ = false;
    pixel_.setGpuProgram(gpuProgram);
    vertex_.setGpuProgram(gpuProgram);
}

HRESULT FixedFunctionPipeline::prepareDraw(RenderContext& context,
                                           const std::uint32_t* renderStates, std::uint32_t changes,
                                           std::uint32_t processVertices,
                                           std::uint32_t processFlags,
                                           const VertexBuffer* processDestination) {
    // (Every step after a context's first takes the first branch; a step
    // with no change goes straight on to the program steps.)
    if (stateContext_ == &context) [[likely]] {
        if (changes) {
            // Only the vertex constants read what changed (an object moved
            // or turned, say): everything else the backend holds from the
            // last step is what this one would hand it again. (Entering or
            // leaving process-vertices mode is a change of its own, so this
            // step runs in the mode the last one ran in.) Of the view, the
            // constants read only what refreshConstantSources refreshes; the
            // rest is refreshed by the next step that takes the whole path.
            if (!(changes & ~VERTEX_CONSTANTS_ONLY) && handed_) {
                refreshConstantSources(context, state_);
                state_.pendingChanges = changes;
                vertex_.reloadConstants(state_);
                return S_OK;
            }
            // Every field the refresh reads moves only with a change the
            // context records.
            refreshFixedFunctionState(context, renderStates, processVertices, processFlags,
                                      processDestination, state_);
        }
    } else {
        // The context's records stay where they are for its whole life:
        // their addresses are taken once.
        fillFixedFunctionState(context, renderStates, processVertices, processFlags,
                               processDestination, state_);
        stateContext_ = &context;
        changes = PENDING_ALL;  // the managers have seen nothing of this context
    }
    state_.renderStates = renderStates;
    state_.pendingChanges = changes;
    const PreDrawTargets targets{context_,
                                 gpuProgram_,
                                 &context.linkerData(),
                                 renderStates[RS_SHADE_MODE],
                                 renderStates + RS_WRAP0,
                                 context.stages(),
                                 context.vertexBuffer(),
                                 (context.stateChanges() & CHANGED_STREAM_SOURCE) != 0,
                                 &memo_};
    const HRESULT result = runProgramSteps(pixel_, vertex_, state_, targets);
    // A refusal of the samplers is not reported; the next step hands them
    // over again.
    handed_ = loadSamplers(context_, context.stages()) == 0 && result == S_OK;
    return result;
}

void computeCombinedMatrix(const RenderContext& context, float worldView[16], float out[16]) {
    multiplyTransformChain(worldView, out, context.transform(1), context.transform(0),
                           context.transform(2));
}

void computeCombinedLastRow(const RenderContext& context, float worldView[16], float out[16]) {
    multiplyTransformsLastRow(worldView, context.transform(1), context.transform(0));
    multiplyTransformWithMatrixLastRow(out, context.transform(2), worldView);
}

}  // namespace d3dm
