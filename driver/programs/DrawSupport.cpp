// Draw checks, the primitive mapping, stage facts, the state view, the
// attribute map and the program steps of the pre-draw step.
#include "driver/programs/DrawSupport.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/Formats.h"
#include "driver/fft/FftKeys.h"

namespace d3dm {
namespace {

// start + count <= limit and start < limit, without overflow.
bool rangeInside(std::uint64_t start, std::uint64_t count, std::uint64_t limit) {
    // Both operands are 64 bits wide, so the sum of two 32-bit inputs cannot wrap. Start 4 with
    // count 3 in a limit of 6 gives 7 and is refused. An empty range still needs its start below
    // the limit, so a limit of 0 refuses everything.
    return start < limit && start + count <= limit;
}

// The shade mask of the pre-draw step: the pixel program's under flat
// shading, else every bit.
DWORD shadeMask(const PreDrawTargets& targets, const fft::PixelFftProgram* pixelProgram) {
    // With no pixel program bound, flat shading also falls back to every bit.
    return targets.shadeMode == 1 && pixelProgram ? pixelProgram->shadeMask : ~0u;
}

// The wrap mask: each enabled stage's wrap mode at 4 x its interpolator slot.
DWORD wrapMask(const PreDrawTargets& targets, const fft::PixelFftProgram* pixelProgram) {
    // A missing input means no wrapping: the mask is 0 rather than an error.
    if (!targets.stages || !targets.wrapStates || !pixelProgram) return 0;
    DWORD wrap = 0;
    for (std::uint32_t s = 0; s < fft::FFT_STAGE_COUNT; ++s) {
        if (!targets.stages[s].enabled || targets.wrapStates[s] == 0) continue;
        // The slot comes from the compiler's link records: a slot outside
        // the mask's eight places contributes nothing.
        const std::int32_t slot = pixelProgram->interpolatorSlots[s];
        // The bound on the slot also keeps the shift at 28 or less, inside the 32-bit mask. A wrap
        // state of 1 at slot 3 lands at bit 12, giving 0x1000. Stages that share a slot have their
        // modes combined.
        if (slot >= 0 && slot < 8) wrap |= targets.wrapStates[s] << (4 * slot);
    }
    return wrap;
}

// The attribute map of the program for the buffer layout, built into the
// program's output record when it holds the map of another layout, then
// copied to `map`.
void copyAttributeMap(std::uint32_t presence, const fft::VertexFftProgram* program,
                      std::int32_t map[16]) {
    auto* out = program ? static_cast<VertexOutputRecord*>(program->output) : nullptr;
    // Without an output record there is nowhere to keep the map, so it is built straight into the
    // caller's array on each call.
    if (!out) {
        buildAttributeMap(presence, program, map);
        return;
    }
    // The record belongs to one program, so the presence bits alone tell whether its map still
    // fits; the program needs no comparison here.
    if (!out->mapReady || out->mappedPresence != presence) {
        buildAttributeMap(presence, program, out->attributeMap);
        out->mappedPresence = presence;
        out->mapReady = true;
    }
    // The size is taken from the record's array because `map` is only a pointer here, whose sizeof
    // would be that of the pointer.
    std::memcpy(map, out->attributeMap, sizeof out->attributeMap);
}

}  // namespace

// Answers how many vertices (or indices, for an indexed draw) the primitives use. An unknown type
// leaves `out` untouched, while a count that is too large leaves it with the mode set and a count
// of 0, so `out` is meaningful only after true.
bool mapPrimitive(std::uint32_t type, std::uint32_t primitiveCount, PrimitiveDraw& out) {
    // The arithmetic is done in 64 bits so that the limit test below sees the real count:
    // 0x60000000 primitives of type 4 need 0x120000000 vertices, which 32 bits would cut to
    // 0x20000000.
    const std::uint64_t p = primitiveCount;
    std::uint64_t count;
    switch (type) {
        case 1:
            out = {0, 0, false};
            count = p;
            break;
        case 2:
            out = {1, 0, true};
            count = 2 * p;
            break;
        case 3:
            out = {3, 0, true};
            // The strip and fan forms add a constant, so zero primitives still count 1 vertex here
            // and 2 for types 5 and 6, while types 1, 2 and 4 count 0.
            count = p + 1;
            break;
        case 4:
            out = {4, 0, false};
            count = 3 * p;
            break;
        case 5:
            out = {5, 0, false};
            count = p + 2;
            break;
        case 6:
            out = {6, 0, false};
            count = p + 2;
            break;
        default: return false;
    }
    if (count > 0xFFFFFFFFu) return false;
    out.count = static_cast<std::uint32_t>(count);
    return true;
}

bool checkDrawPrimitive(const DrawPrimitiveRecord& record, bool inScene,
                        const VertexBuffer* vertices, PrimitiveDraw& out) {
    // The order matters: mapPrimitive must have filled `out.count` before the range test reads it.
    // It also means that `out` may be written although the draw is then refused.
    if (!inScene || !vertices || !mapPrimitive(record.type, record.primitiveCount, out))
        return false;
    return rangeInside(record.startVertex, out.count, vertices->vertexCount());
}

bool checkDrawIndexedPrimitive(const DrawIndexedPrimitiveRecord& record, bool inScene,
                               const VertexBuffer* vertices, const IndexBuffer* indices,
                               std::uint32_t indexCount, PrimitiveDraw& out) {
    if (!inScene || !vertices || !indices) return false;
    const std::uint64_t v = vertices->vertexCount();
    // Widened before the addition, so a large base vertex plus the minimum index cannot wrap round
    // to a small, valid-looking start.
    const std::uint64_t first = std::uint64_t{record.baseVertex} + record.minIndex;
    // The vertex range the record declares must lie inside the buffer. With base 10, minimum index
    // 2 and 5 vertices, the range is 12 to 16 and needs at least 17 vertices; a buffer of 16 is
    // refused.
    if (first >= v || first + record.vertexCount > v) return false;
    // For an indexed draw the mapped count is a number of indices, so it is held against the index
    // buffer below and not against the vertex buffer.
    if (!mapPrimitive(record.type, record.primitiveCount, out)) return false;
    // The indices read are startIndex .. startIndex + count - 1.
    return std::uint64_t{record.startIndex} + out.count <= indexCount;
}

bool checkProcessVerticesRanges(const ProcessVerticesRecord& record, const VertexBuffer* source,
                                const VertexBuffer* destination) {
    // Flags 0 and 1 remain, and 1 selects copy mode in checkProcessVertices.
    if (!source || !destination || record.flags >= 2) return false;
    return rangeInside(record.sourceStart, record.count, source->vertexCount()) &&
           rangeInside(record.destIndex, record.count, destination->vertexCount());
}

bool checkProcessVertices(const ProcessVerticesRecord& record, const VertexBuffer* source,
                          const VertexBuffer* destination, const std::uint32_t* renderStates,
                          const TextureStageBlock* stages) {
    // Runs first because it also refuses null buffers; the lines after it use both pointers
    // without a test.
    if (!checkProcessVerticesRanges(record, source, destination)) return false;
    const std::uint32_t sourceFvf = source->fvf(), destFvf = destination->fvf();
    const std::uint32_t sourceForm = fvfPositionForm(sourceFvf),
                        destForm = fvfPositionForm(destFvf);
    // Position forms 2 and 3 are the transformed ones: the source must not have them and the
    // destination must have one of them.
    if (sourceForm == 2 || sourceForm == 3 || (destForm != 2 && destForm != 3) ||
        fvfNormalField(destFvf) != 0)
        return false;

    const bool copyMode = record.flags == 1;
    const bool lighting = renderStates[RS_LIGHTING] != 0;
    // A destination without diffuse is accepted only with lighting off, and then only if the
    // source has no diffuse to lose or copy mode is on. With lighting on it is refused whatever
    // the source holds.
    if (!fvfHasDiffuse(destFvf) && !(!lighting && (!fvfHasDiffuse(sourceFvf) || copyMode)))
        return false;
    // Specular is needed when lighting produces it, when an unlit source would pass it on outside
    // copy mode, or when vertex fog is on. The fog condition holds in copy mode too.
    const bool specularNeeded =
        (lighting && renderStates[RS_SPECULAR_ENABLE]) ||
        (!lighting && fvfHasSpecular(sourceFvf) && !copyMode) ||
        (renderStates[RS_FOG_ENABLE] && renderStates[RS_FOG_VERTEX_MODE] != 0);
    if (!fvfHasSpecular(destFvf) && specularNeeded) return false;
    // Copy mode puts no condition on the texture coordinate sets, so the checks below are skipped.
    if (copyMode) return true;

    const std::uint32_t outputSets = fvfTexSetCount(destFvf);
    // Set when an enabled stage transforms or generates coordinates. This chooses between the
    // set-by-set comparison and the stage walk below.
    bool generated = false;
    for (std::uint32_t s = 0; s < fft::FFT_STAGE_COUNT; ++s)
        if (stages[s].enabled && (stages[s].transformCount || stages[s].genMode)) generated = true;
    // With nothing generated, source set n is matched with destination set n, which must exist and
    // have at least as many components. Extra destination sets are allowed.
    if (!generated) {
        const std::uint32_t sourceSets = fvfTexSetCount(sourceFvf);
        if (outputSets < sourceSets) return false;
        for (std::uint32_t set = 0; set < sourceSets; ++set)
            if (destination->texCoordComponents(set) < source->texCoordComponents(set))
                return false;
        return true;
    }
    // `used` is indexed by source coordinate set and `next` is the next free destination set, so
    // destination sets are handed out in stage order, without gaps.
    bool used[8] = {};
    std::uint32_t next = 0;
    for (std::uint32_t s = 0; s < fft::FFT_STAGE_COUNT; ++s) {
        const TextureStageBlock& stage = stages[s];
        if (!stage.enabled) continue;
        // The mask keeps the index within the eight entries of `used`.
        const std::uint32_t index = stage.genCoordIndex() & 7;
        // A plain stage whose source set already went out needs no set of its own. For example,
        // stage 0 transforms set 0 and takes output 0, stage 1 reads set 0 plainly and takes none,
        // and stage 2 reads set 1 and takes output 1: two destination sets are enough.
        if (!stage.genMode && !stage.transformCount && used[index]) continue;
        const std::uint32_t k = next++;
        if (k >= outputSets) return false;
        // Generated coordinates need room for three components, whatever the source set holds.
        if (stage.genMode && destination->texCoordComponents(k) < 3) return false;
        // The first stage to use a source set must get a destination set at least as wide as it.
        // Later stages on the same set are not held to that width.
        if (!used[index]) {
            if (destination->texCoordComponents(k) < source->texCoordComponents(index))
                return false;
            used[index] = true;
        }
    }
    return true;
}

namespace {

// The argument codes below 32 one operation reads from its three arguments
// (without branches: each argument's bit is masked by whether its slot is
// read).
std::uint32_t argumentCodes(std::uint32_t op, const std::uint32_t args[3]) {
    const std::uint32_t reads = fft::operationReads(op);
    // Code 2 stands for the texture, and an operation can read it without naming it in an
    // argument, so its bit is set from the operation alone.
    std::uint32_t codes = reads & fft::SLOTS_AND_TEXTURE ? 1u << 2 : 0u;
#pragma GCC unroll 3
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Bits 4 and 5 are dropped before the codes are compared, so 0x13 counts as code 3. The
        // test for 32 on the next line keeps the shift defined for larger values, which contribute
        // nothing.
        const std::uint32_t code = args[i] & ~0x30u;
        const std::uint32_t bit = code < 32 ? 1u << code : 0u;
        // Subtracting the read bit from 0 gives all ones for a slot that is read and 0 for one
        // that is not, so a leftover code in an unread slot is dropped.
        codes |= bit & (0u - ((reads >> i) & 1u));
    }
    return codes;
}

}  // namespace

std::uint32_t stageArgumentsRead(const TextureStageBlock& stage) {
    return argumentCodes(stage.colorOp, stage.colorArgs) |
           argumentCodes(stage.alphaOp, stage.alphaArgs);
}

std::uint32_t deriveStageFacts(TextureStageBlock& stage, std::uint32_t index,
                               bool processVertices) {
    // A stage already off returns before derivePixelStage, so its key words are not derived here.
    if (!stage.enabled) return 0;
    // One walk over the operations and arguments gives the read facts and
    // the stage's words of the pixel key.
    const std::uint32_t reads = fft::derivePixelStage(stage, index);
    // The two modes apply different tests: process-vertices mode ignores a missing texture, and
    // the other mode ignores the transform count.
    if (processVertices ? stage.transformCount == 0
                        : (reads & fft::STAGE_READS_TEXTURE) && !stage.boundTexture) {
        // This changes the caller's block, so wrapMask and other readers of `enabled` see the
        // stage as off. They must therefore run after this step, and the stage stays off until its
        // flag is set again.
        stage.enabled = 0;
        return 0;
    }
    return 1 | reads;
}

// Follows the same rules as argumentCodes, but answers for one code and also takes codes of 32 and
// above.
bool stageReadsArgument(const TextureStageBlock& stage, std::uint32_t code) {
    const std::uint32_t ops[2] = {stage.colorOp, stage.alphaOp};
    const std::uint32_t* args[2] = {stage.colorArgs, stage.alphaArgs};
    for (int k = 0; k < 2; ++k) {
        const std::uint32_t reads = fft::operationReads(ops[k]);
        if ((reads & fft::SLOTS_AND_TEXTURE) && code == 2) return true;
        for (std::uint32_t i = 0; i < 3; ++i)
            if (((reads >> i) & 1u) && (args[k][i] & ~0x30u) == code) return true;
    }
    return false;
}

void fillFixedFunctionState(const RenderContext& context, const std::uint32_t* renderStates,
                            std::uint32_t processVertices, std::uint32_t processFlags,
                            const VertexBuffer* destination, fft::FixedFunctionState& out) {
    // The view keeps this pointer and does not copy the words, so the array must outlive the view.
    out.renderStates = renderStates;
    out.stateChanges = context.stateChanges();
    // The three transforms are held by address. refreshFixedFunctionState does not set them again,
    // so the context must outlive the view and keep its matrices in place.
    out.world = &context.transform(0);
    out.view = &context.transform(1);
    out.projection = &context.transform(2);
    out.combined = context.combinedMatrix();
    out.combinedIdentity = context.combinedIdentity();
    out.worldView = context.worldViewMatrix();
    out.changeClock = context.changeClock();
    out.changeLog = context.changeLog();
    out.lights = context.light(0).data;
    out.lightEnableBits = context.lightEnableBits();
    out.lightPositionalBits = context.lightPositionalBits();
    out.material = context.material().values;
    out.ambientColor = context.ambientColor();
    out.fogColor = context.fogColor();
    out.viewport = &context.viewport();
    const VertexBuffer* vb = context.vertexBuffer();
    // With no buffer bound, the vertex format and its flags are both 0, so nothing from an earlier
    // buffer lingers in the view.
    out.vertexFvf = vb ? vb->fvf() : 0;
    out.vertexFormatFlags =
        vb && (vb->presence() & ELEMENT_TRANSFORMED) ? fft::VB_FLAG_PRETRANSFORMED : 0;
    out.stages = context.stages();
    out.processVertices = processVertices;
    out.processFlags = processFlags;
    out.destinationFvf = destination ? destination->fvf() : 0;
    out.stateSerial = context.stateSerial();
}

void buildAttributeMap(std::uint32_t presence, const fft::VertexFftProgram* program,
                       std::int32_t map[16]) {
    // Cleared before the null test, so a missing program still gives a fully defined map of -1
    // entries.
    for (int i = 0; i < 16; ++i) map[i] = -1;
    if (!program) return;
    // Texture sets follow the colours: set k is the input after them + k.
    const std::int32_t texBase = std::max({program->inputPosition, program->inputNormal,
                                           program->inputDiffuse, program->inputSpecular}) +
                                 1;
    // The entries are packed: `n` moves on only for elements present. With position, normal,
    // diffuse and specular at inputs 0 to 3, the texture sets start at 4, and a buffer holding
    // position, diffuse and set 0 gives 0, 2, 4 and then -1.
    std::int32_t n = 0;
    if (presence & ELEMENT_POSITION) map[n++] = program->inputPosition;
    if (presence & ELEMENT_NORMAL) map[n++] = program->inputNormal;
    if (presence & ELEMENT_DIFFUSE) map[n++] = program->inputDiffuse;
    if (presence & ELEMENT_SPECULAR) map[n++] = program->inputSpecular;
    // The presence bits of the sets follow each other from ELEMENT_TEXSET0. At most eight of the
    // sixteen entries are ever filled.
    for (std::int32_t set = 0; set < 4; ++set)
        if (presence & (ELEMENT_TEXSET0 << set)) map[n++] = texBase + set;
}

namespace {

// The stages' bound textures handed to the backend (some stage has one).
[[gnu::noinline]] int loadBoundSamplers(BackendContext context, const TextureStageBlock* stages) {
    // The two arrays run in parallel and are packed: textures on stages 0 and 2 give stage numbers
    // 0 and 2 with a count of 2.
    int stageNumbers[fft::FFT_STAGE_COUNT];
    DvTexture* textures[fft::FFT_STAGE_COUNT];
    int count = 0;
    // Unrolled: each stage's block is then at a constant offset.
#pragma GCC unroll 4
    for (std::uint32_t s = 0; s < fft::FFT_STAGE_COUNT; ++s) {
        const Texture* level = stages[s].boundTexture;
        if (!level || !level->container()) continue;
        stageNumbers[count] = static_cast<int>(s);
        textures[count] = level->container()->backendTexture;
        ++count;
    }
    // Still possible after the caller's test, when the bound textures have no container.
    if (count == 0) return 0;
    return dv_gpuprogram_loadsamplers(context, count, stageNumbers, textures) != 0 ? -1 : 0;
}

}  // namespace

int loadSamplers(BackendContext context, const TextureStageBlock* stages) {
    // The test below names the four stages one by one, so a change of the stage count must stop
    // the build here.
    static_assert(fft::FFT_STAGE_COUNT == 4);
    // Most draws have no texture at all.
    if (!stages[0].boundTexture && !stages[1].boundTexture && !stages[2].boundTexture &&
        !stages[3].boundTexture)
        return 0;
    return loadBoundSamplers(context, stages);
}

HRESULT runProgramSteps(PixelProgramManager& pixel, VertexProgramManager& vertex,
                        const fft::FixedFunctionState& state, const PreDrawTargets& targets) {
    // A caller without a memo gets one that holds nothing: everything is
    // built. (Made only then: clearing one costs every draw about sixteen
    // instructions.)
    if (!targets.memo) [[unlikely]] {
        // The local memo outlives the inner call, which is the only user of it. That call sees a
        // memo that is not null, so the recursion goes one level deep.
        PreDrawMemo scratch;
        PreDrawTargets withMemo = targets;
        withMemo.memo = &scratch;
        return runProgramSteps(pixel, vertex, state, withMemo);
    }
    PreDrawMemo& memo = *targets.memo;

    // Steps 3-4: the programs.
    HRESULT result = pixel.prepare(state);
    // The vertex program is prepared after the pixel program, whose compile leaves the link
    // records that vertex compiles use. A pixel failure does not skip this step, and a failure of
    // either reaches the caller in `result`.
    if (vertex.prepare(state) != S_OK) result = E_FAIL;
    // After a failed prepare these are whatever programs the managers still have bound, possibly
    // none, so the steps below must cope with null.
    const fft::VertexFftProgram* vertexProgram = vertex.current();
    const fft::PixelFftProgram* pixelProgram = pixel.current();
    const fft::VertexFftProgram* variant = vertex.selectVariant(vertexProgram);

    // Step 5: the linker data, filled again only for other programs.
    if (targets.linkerData) {
        // All three programs must match, since the record combines fields from each. A match saves
        // only the filling: the backend still gets the record on every call.
        if (memo.linked && memo.linkedVertex == vertexProgram && memo.linkedVariant == variant &&
            memo.linkedPixel == pixelProgram) {
            dv_gpuprogram_setlinkerdata(targets.context, targets.gpuProgram, memo.linkedRecord);
        } else {
            // The answer points either into the vertex program's own output record or to
            // `targets.linkerData`, so the memo relies on that storage staying alive and in place.
            memo.linkedRecord =
                linkPrograms(targets.context, targets.gpuProgram, *targets.linkerData,
                             vertexProgram, variant, pixelProgram);
            memo.linked = true;
            memo.linkedVertex = vertexProgram;
            memo.linkedVariant = variant;
            memo.linkedPixel = pixelProgram;
        }
    }

    // Steps 6-7: the shade and wrap masks, computed again only when the
    // pixel program or what they read changed. Each pixel program keeps the
    // masks it was last drawn with, good while nothing they read changed
    // since.
    if (!memo.masked || memo.maskedPixel != pixelProgram || (state.pendingChanges & MASK_INPUTS)) {
        auto* out = pixelProgram ? static_cast<PixelOutputRecord*>(pixelProgram->output) : nullptr;
        // Second chance after the memo misses. When draws alternate between two pixel programs the
        // memo misses each time, but each program's record can still answer. A stamp of 0 means no
        // masks were kept yet, and both the pending changes and those logged since the stamp must
        // be free of mask inputs.
        if (out && out->masksStamp != 0 && !(state.pendingChanges & MASK_INPUTS) &&
            state.changedSince(out->masksStamp, MASK_INPUTS) == 0) {
            memo.shadeMask = out->shadeMask;
            memo.wrapMask = out->wrapMask;
            out->masksStamp = state.changeClock;  // still current now
        } else {
            memo.shadeMask = shadeMask(targets, pixelProgram);
            memo.wrapMask = wrapMask(targets, pixelProgram);
            if (out) {
                // Stamped with the clock of this state, so that a later changedSince covers just
                // the changes made after these masks were computed.
                out->masksStamp = state.changeClock;
                out->shadeMask = memo.shadeMask;
                out->wrapMask = memo.wrapMask;
            }
        }
        memo.masked = true;
        memo.maskedPixel = pixelProgram;
    }
    // The masks go to the backend on every call, even when the memo supplied them; only computing
    // them is saved.
    dv_shade_mode_mask(targets.context, memo.shadeMask);
    dv_wrap_mode_mask(targets.context, 0, memo.wrapMask);
    dv_wrap_mode_mask(targets.context, 1, 0);

    // Steps 8-10: the attribute map, the vertex buffer and the executable.
    const VertexBuffer* vb = targets.vertexBuffer;
    // Without the rebuild flag the manager's map stays as it was, and the attach below uses it as
    // it stands.
    if (targets.rebuildAttributeMap && vb) {
        const std::uint32_t presence = vb->presence();
        if (!memo.mapped || memo.mappedProgram != vertexProgram ||
            memo.mappedPresence != presence) {
            // Written into the vertex manager's own array, which the attach call reads. The memo
            // records what that array holds, so nothing else may change it without clearing
            // `mapped`.
            copyAttributeMap(presence, vertexProgram, vertex.attributeMap());
            memo.mapped = true;
            memo.mappedProgram = vertexProgram;
            memo.mappedPresence = presence;
        }
    }
    if (vb)
        dv_primitive_attachvbos(targets.context, vb->backendBuffer(), vb->elementList(),
                                vertex.attributeMap());
    dv_gpuprogram_loadexecutable(targets.context, targets.gpuProgram, 1);
    // A failed prepare does not cut the sequence short: the steps above have run with the bound
    // programs by the time the failure is returned.
    return result;
}

}  // namespace d3dm
