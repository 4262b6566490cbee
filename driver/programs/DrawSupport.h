// The parts of the draw commands and the pre-draw step that concern the
// generated programs: record checks, the primitive mapping, the per-stage
// facts the keys need, the fixed-function state view of a context, the
// attribute map, and the program steps of the pre-draw step.
//
// The rendering context's draw commands call these; the checks read the
// whole range a draw touches, so a draw whose vertices or indices run past
// its buffers is refused before anything is read.
#pragma once

#include <cstdint>

#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "driver/fft/FftState.h"
#include "driver/programs/ProgramManagers.h"

namespace d3dm {

// Backend mode and vertex or index count of a primitive type.
struct PrimitiveDraw {
    int mode;
    std::uint32_t count;
    bool line;
};

// Types 1-6; false for any other type or a count beyond 32 bits.
bool mapPrimitive(std::uint32_t type, std::uint32_t primitiveCount, PrimitiveDraw& out);

// The draw checks. Each answers false when the record must be refused
// (sticky E_FAIL): outside a scene, a missing buffer, an unknown primitive
// type, or a range of vertices or indices that does not lie inside the
// bound buffers.
bool checkDrawPrimitive(const DrawPrimitiveRecord& record, bool inScene,
                        const VertexBuffer* vertices, PrimitiveDraw& out);
// `indexCount` is the index buffer's size in bytes divided by its index size.
bool checkDrawIndexedPrimitive(const DrawIndexedPrimitiveRecord& record, bool inScene,
                               const VertexBuffer* vertices, const IndexBuffer* indices,
                               std::uint32_t indexCount, PrimitiveDraw& out);
// Ranges of CMD_PROCESS_VERTICES: the source range within the source, the
// destination range within the destination, flags below 2.
bool checkProcessVerticesRanges(const ProcessVerticesRecord& record, const VertexBuffer* source,
                                const VertexBuffer* destination);

// Every condition of CMD_PROCESS_VERTICES on its buffers: the ranges above;
// a source with untransformed positions and a destination with transformed
// ones and no normal; the colours the destination must hold for the
// lighting, specular and fog state; and, without copy mode, texture
// coordinate sets in the destination for every set the stages produce.
bool checkProcessVertices(const ProcessVerticesRecord& record, const VertexBuffer* source,
                          const VertexBuffer* destination, const std::uint32_t* renderStates,
                          const TextureStageBlock* stages);

// Whether one of the stage's operations reads the argument code.
bool stageReadsArgument(const TextureStageBlock& stage, std::uint32_t code);
// The argument codes below 32 that the stage's operations read, bit c for
// code c: one walk of the operations answers every stageReadsArgument
// question about those codes.
std::uint32_t stageArgumentsRead(const TextureStageBlock& stage);

// Step 2 of the pre-draw step for one stage: the reads-texture,
// reads-specular and reads-diffuse flags, and the disabling of a stage
// that cannot run (outside process-vertices mode a stage that reads a
// texture it does not have; in process-vertices mode a stage without a
// texture-transform count), with the stage's words of the pixel key
// (fft::derivePixelStage). Answers the facts as bits: 1 enabled, 2 reads
// the texture, 4 the diffuse colour, 8 the specular colour (0 for a stage
// that does not run).
std::uint32_t deriveStageFacts(TextureStageBlock& stage, std::uint32_t index, bool processVertices);

// The view of a context's fixed-function state. `renderStates` is a copy
// of (or pointer to) the 50-word render-state mirror.
void fillFixedFunctionState(const RenderContext& context, const std::uint32_t* renderStates,
                            std::uint32_t processVertices, std::uint32_t processFlags,
                            const VertexBuffer* destination, fft::FixedFunctionState& out);

// Updates the parts of a view filled for `context` that change between
// draws: the render states, the state-change word, the bound vertex buffer
// and the process-vertices state. (Inline: it runs on every draw after a
// state change, a call costs it a third more.)
inline void refreshFixedFunctionState(const RenderContext& context,
                                      const std::uint32_t* renderStates,
                                      std::uint32_t processVertices, std::uint32_t processFlags,
                                      const VertexBuffer* destination,
                                      fft::FixedFunctionState& out) {
    out.renderStates = renderStates;
    out.stateChanges = context.stateChanges();
    out.lightEnableBits = context.lightEnableBits();
    out.worldView = context.worldViewMatrix();
    out.changeClock = context.changeClock();
    const VertexBuffer* vb = context.vertexBuffer();
    out.vertexFvf = vb ? vb->fvf() : 0;
    out.vertexFormatFlags =
        vb && (vb->presence() & ELEMENT_TRANSFORMED) ? fft::VB_FLAG_PRETRANSFORMED : 0;
    out.processVertices = processVertices;
    out.processFlags = processFlags;
    out.destinationFvf = destination ? destination->fvf() : 0;
    out.stateSerial = context.stateSerial();
}

// The fields of such a view that the vertex constants read and that move
// with the changes of VERTEX_CONSTANTS_ONLY: world x view (known or not)
// and the change clock. The view's other fields move only with changes
// that take the whole pre-draw step, whose refresh brings them up to date.
inline void refreshConstantSources(const RenderContext& context, fft::FixedFunctionState& out) {
    out.worldView = context.worldViewMatrix();
    out.changeClock = context.changeClock();
}

// Entries from 0 up for the elements present in the buffer (position,
// normal, diffuse, specular, texture sets 0-3), each the program's input
// slot for the element; -1 after.
void buildAttributeMap(std::uint32_t presence, const fft::VertexFftProgram* program,
                       std::int32_t map[16]);

// Step 11: the backend textures bound to stages 0-3, with their stage
// numbers, to dv_gpuprogram_loadsamplers (nothing when no stage has one).
// Answers 0, or -1 when the backend refuses them.
int loadSamplers(BackendContext context, const TextureStageBlock* stages);

// What the linker data and the attribute map were last built from. Both are
// written only by the pre-draw step, and a bound program (and so its
// compiler output, where the vertex program keeps its linker data) stays
// alive until another one is bound, so equal inputs give equal contents:
// the step then hands the backend the record it handed last instead of
// filling it again.
struct PreDrawMemo {
    // The shade and wrap masks, kept while neither the pixel program nor
    // what they read (shade and wrap modes, the stages) changed.
    bool masked = false;
    const fft::PixelFftProgram* maskedPixel = nullptr;
    DWORD shadeMask = 0;
    DWORD wrapMask = 0;
    bool linked = false;
    const fft::VertexFftProgram* linkedVertex = nullptr;
    const fft::VertexFftProgram* linkedVariant = nullptr;
    const fft::PixelFftProgram* linkedPixel = nullptr;
    const LinkerData* linkedRecord = nullptr;  // the record handed over
    bool mapped = false;
    const fft::VertexFftProgram* mappedProgram = nullptr;
    std::uint32_t mappedPresence = 0;
};

// The PendingChange bits the shade and wrap masks read besides the pixel
// program: the shade and wrap modes, the stages' enabled flags (which their
// blocks and the process-vertices mode decide).
constexpr std::uint32_t MASK_INPUTS = PENDING_MASKS | PENDING_STAGES | PENDING_PROCESS_VERTICES;

// The PendingChange bits that nothing a pre-draw step hands the backend
// reads but the vertex program's constants: the world, view, material,
// ambient colour and viewport. Neither key, the pixel constants, the masks,
// the attribute map, the vertex buffer nor the samplers read them (each of
// those follows other bits, or the state-change word's stream bit with the
// bound programs and buffer, which move only with other bits).
constexpr std::uint32_t VERTEX_CONSTANTS_ONLY =
    fft::VERTEX_CONSTANT_INPUTS &
    ~(fft::VERTEX_KEY_INPUTS | fft::PIXEL_KEY_INPUTS | fft::PIXEL_CONSTANT_INPUTS | MASK_INPUTS |
      PENDING_STREAM | PENDING_PROCESS_VERTICES | PENDING_STAGES | PENDING_STAGE_OPS);
static_assert(VERTEX_CONSTANTS_ONLY == (PENDING_WORLD | PENDING_WORLD_TURN | PENDING_VIEW |
                                        PENDING_MATERIAL | PENDING_AMBIENT | PENDING_VIEWPORT));

struct PreDrawTargets {
    BackendContext context;
    BackendGpuProgram gpuProgram;
    // Where the linker data is filled for a vertex program that keeps no
    // record of its own (none bound); null: no linker data is handed over.
    LinkerData* linkerData;
    std::uint32_t shadeMode;          // RS_SHADE_MODE
    const std::uint32_t* wrapStates;  // RS_WRAP0-3
    const TextureStageBlock* stages;
    const VertexBuffer* vertexBuffer;
    bool rebuildAttributeMap;  // state-change bit 0x200000
    PreDrawMemo* memo;         // null: build everything on every call
};

// Steps 3-10 of the pre-draw step: the pixel and vertex programs, the
// linker data, the shade and wrap masks, the attribute map, the vertex
// buffers and the executable. E_FAIL when a manager could not bind the
// program of the state (the draw goes on with the bound programs).
HRESULT runProgramSteps(PixelProgramManager& pixel, VertexProgramManager& vertex,
                        const fft::FixedFunctionState& state, const PreDrawTargets& targets);

}  // namespace d3dm
