// The draw commands and CMD_PROCESS_VERTICES, with the pre-draw step that
// brings the programs, their constants and links, the masks, the vertex
// buffer and the samplers up to date before each of them.
//
// Every record is checked before anything of its buffers is read: a draw
// whose vertices or indices run past the bound buffers is refused with the
// sticky E_FAIL, as are draws outside a scene, without their buffers or of
// an unknown primitive type.
#include <bit>
#include <cstdint>

#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "driver/fft/FftKeys.h"
#include "driver/programs/FixedFunctionPipeline.h"

namespace d3dm {
namespace {

constexpr std::uint32_t CHANGED_TRANSFORMS = CHANGED_TRANSFORM0 * 7;  // world, view, projection
constexpr std::uint32_t CHANGED_STAGE_COORDS = CHANGED_STAGE_COORDS0 * 0xF;  // stages 0-3
constexpr DWORD ENABLE_LAST_PIXEL = 0x8000;
constexpr std::uint32_t INDEX_FORMAT_16 = 27;

}  // namespace

std::uint32_t RenderContext::deriveChangedStageFacts(std::uint32_t pending) {
    // The facts of a stage change only with its own block or the mode. New
    // operations or arguments that change them mark the whole stage, as a
    // change of anything else in its block does.
    constexpr std::uint32_t EVERY_STAGE = (1u << TEXTURE_STAGE_COUNT) - 1;
    constexpr int STAGE_SHIFT = std::countr_zero(static_cast<std::uint32_t>(PENDING_STAGE0));
    constexpr int STAGE_OPS_SHIFT =
        std::countr_zero(static_cast<std::uint32_t>(PENDING_STAGE_OPS0));
    std::uint32_t changed =
        (pending & PENDING_PROCESS_VERTICES)
            ? EVERY_STAGE
            : ((pending >> STAGE_SHIFT) | (pending >> STAGE_OPS_SHIFT)) & EVERY_STAGE;
    for (; changed; changed &= changed - 1) {
        const auto s = static_cast<std::uint32_t>(std::countr_zero(changed));
        const auto facts =
            static_cast<std::uint8_t>(deriveStageFacts(stages_[s], s, processVerticesMode_ != 0));
        if (facts != stageFacts_[s]) pending |= PENDING_STAGE0 << s;
        stageFacts_[s] = facts;
    }
    // A running stage's field of the vertex key follows its block, its facts
    // and the mode, not its operations: new operations that keep the facts
    // leave it as it is (one test skips the walk).
    if (pending & (PENDING_STAGES | PENDING_PROCESS_VERTICES)) {
        std::uint32_t fields = (pending & PENDING_PROCESS_VERTICES)
                                   ? EVERY_STAGE
                                   : (pending >> STAGE_SHIFT) & EVERY_STAGE;
        for (; fields; fields &= fields - 1) {
            const auto s = static_cast<std::uint32_t>(std::countr_zero(fields));
            if (stageFacts_[s]) fft::deriveVertexStage(stages_[s], processVerticesMode_ != 0);
        }
    }
    return pending;
}

void RenderContext::refreshCombinedMatrix() {
    if (worldMovedOnly_)
        computeCombinedLastRow(*this, worldView_, combinedMatrix_);
    else
        computeCombinedMatrix(*this, worldView_, combinedMatrix_);
    // (worldMovedOnly_ is read again only after a transform is written,
    // which sets it anew against the current products.)
    combinedStale_ = false;
    // The vertex key reads the world and view matrices only through this
    // test; a change that keeps its answer keeps the key.
    const bool identity = fft::isIdentityMatrix(combinedMatrix_);
    if (identity != combinedIdentity_) pendingChanges_ |= PENDING_COMBINED_IDENTITY;
    combinedIdentity_ = identity;
}

void RenderContext::prepareDraw() {
    if ((stateChanges_ & CHANGED_TRANSFORMS) && combinedStale_) refreshCombinedMatrix();
    std::uint32_t pending = pendingChanges_;
    if ((stateChanges_ & CHANGED_STAGE_COORDS) &&
        (pending & (PENDING_STAGES | PENDING_STAGE_OPS | PENDING_PROCESS_VERTICES)))
        pending = deriveChangedStageFacts(pending);
    if (pending) changeLog_[++changeClock_ % CHANGE_LOG_ENTRIES] = pending;
    // A program that cannot be bound (translation or compile failure, no
    // memory) leaves the bound one in place; the draw goes on and the
    // command buffer reports the failure.
    const HRESULT result =
        pipeline_->prepareDraw(*this, renderStates_, pending, processVerticesMode_,
                               processVerticesCopy_, processVerticesDest_);
    pendingChanges_ = 0;
    if (result != S_OK) fail();
}

void RenderContext::drawPrimitive(const DrawPrimitiveRecord& record) {
    PrimitiveDraw draw;
    if (!checkDrawPrimitive(record, inScene_ != 0, vertexBuffer_, draw)) {
        fail();
        return;
    }
    if (stateChanges_) prepareDraw();
    const bool bracket = lastPixelBracket(draw.line);
    if (bracket) dv_state_enables(backendContext_, ENABLE_LAST_PIXEL, 1);
    // The check bounds start + count by the vertex count, so both fit an int.
    dv_primitive_drawarrays(backendContext_, draw.mode, static_cast<int>(record.startVertex),
                            static_cast<int>(draw.count));
    if (bracket) dv_state_enables(backendContext_, ENABLE_LAST_PIXEL, 0);
}

void RenderContext::drawIndexedPrimitive(const DrawIndexedPrimitiveRecord& record) {
    std::uint32_t indexCount = 0;
    if (indexBuffer_) {
        const std::uint32_t bytesPerIndex = formatBytesPerPixel(indexBuffer_->indexFormat());
        indexCount = bytesPerIndex ? indexBuffer_->size() / bytesPerIndex : 0;
    }
    PrimitiveDraw draw;
    if (!checkDrawIndexedPrimitive(record, inScene_ != 0, vertexBuffer_, indexBuffer_, indexCount,
                                   draw)) {
        fail();
        return;
    }
    prepareDraw();
    const DvIndexSource indices{indexBuffer_->cpuCopy(), indexBuffer_->backendBuffer()};
    const int indexSize = indexBuffer_->indexFormat() == INDEX_FORMAT_16 ? 0 : 1;
    const bool bracket = lastPixelBracket(draw.line);
    if (bracket) dv_state_enables(backendContext_, ENABLE_LAST_PIXEL, 1);
    // start + count is bounded by the index count, so both fit an int.
    dv_primitive_drawelements(backendContext_, draw.mode, indexSize, &indices,
                              static_cast<int>(record.startIndex), static_cast<int>(draw.count));
    if (bracket) dv_state_enables(backendContext_, ENABLE_LAST_PIXEL, 0);
}

void RenderContext::processVertices(const ProcessVerticesRecord& record) {
    Resource* resource = record.destBuffer ? lookupResource(record.destBuffer) : nullptr;
    VertexBuffer* dest = resource && resource->kind() == RESOURCE_VERTEX_BUFFER
                             ? static_cast<VertexBuffer*>(resource)
                             : nullptr;
    if (!checkProcessVertices(record, vertexBuffer_, dest, renderStates_, stages_)) {
        fail();
        return;
    }
    // The program managers and key builders see the destination and the
    // copy mode only while the pre-draw step runs for this record.
    // Entering and leaving the mode changes what the keys are built from.
    processVerticesMode_ = 1;
    processVerticesCopy_ = record.flags;
    processVerticesDest_ = dest;
    touchState();
    pend(PENDING_PROCESS_VERTICES);
    if (stateChanges_) prepareDraw();
    processVerticesMode_ = 0;
    processVerticesCopy_ = 0;
    processVerticesDest_ = nullptr;
    touchState();
    pend(PENDING_PROCESS_VERTICES);

    dest->buildElements(stages_, ELEMENTS_PROCESSED_OUTPUT);
    // The check bounds both ranges by their buffers' vertex counts.
    dv_process_vertices(backendContext_, static_cast<int>(record.sourceStart),
                        static_cast<int>(record.destIndex), static_cast<int>(record.count),
                        dest->elementList());
    dest->markWrittenByBackend();
    if (dest->fixedPoint()) dest->convertToFixed(record.destIndex, record.count, stages_);
}

}  // namespace d3dm
