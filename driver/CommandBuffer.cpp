// The command-buffer interpreter and the state commands.
//
// The interpreter walks the runtime's buffer between the start and end
// offsets through a bounded reader: every header and record is checked to lie
// before the end offset before a byte of it is read, and records are copied
// out with memcpy (the buffer has no alignment guarantee). A record that runs
// past the end ends the call with E_FAIL.
//
// State commands (render target, the 50 render states with their appliers,
// transforms, viewport, material, lights and texture-stage state) store what
// they receive and either program the backend at once or mark the
// state-change word for the next draw. A rejected record sets the sticky
// error and the buffer goes on. They live in this file with the interpreter
// so that the hot ones are inlined into its record loops.
#include <cstring>
#include <type_traits>

#include "driver/D3dmDriver.h"
#include "driver/FixedMath.h"
#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "driver/fft/FftKeys.h"

namespace d3dm {
namespace {

bool isNumberFormat(std::uint32_t format) {
    return format == VALUE_FORMAT_FLOAT || format == VALUE_FORMAT_FIXED;
}

int blendFactor(std::uint32_t state) {
    switch (state) {
        case 1: return 0;
        case 3: return 4;
        case 4: return 5;
        case 5: return 6;
        case 6: return 7;
        case 7: return 10;
        case 8: return 11;
        case 9: return 8;
        case 10: return 9;
        case 11: return 16;
        default: return 1;  // 2 included
    }
}

// Address modes 2 -> 1, 3 -> 2, anything else -> 0.
std::uint32_t addressMode(std::uint32_t value) { return value == 2 ? 1 : value == 3 ? 2 : 0; }

// Backend anisotropy level; values above 16 take the highest level.
int anisotropyLevel(std::uint32_t value) {
    if (value <= 2) return static_cast<int>(value);
    if (value <= 4) return 3;
    if (value <= 8) return 4;
    return 5;
}

}  // namespace

void RenderContext::setRenderTarget(const SetRenderTargetRecord& record) {
    if (inScene_) {
        fail();
        return;
    }
    Surface* color = lookupSurfaceOrTexture(record.color);
    if (!color) {
        fail();
        return;
    }
    renderTarget_ = color;
    Surface* depth = nullptr;
    if (record.depth != 0) {
        Resource* resource = lookupResource(record.depth);
        if (!resource || resource->kind() != RESOURCE_RENDER_TARGET) {
            fail();  // the render target has already changed
            return;
        }
        depth = static_cast<Surface*>(resource);
        depthStencil_ = depth;
    }
    dv_resolve(backendContext_, 7);
    if (dv_context_setrendertargets(backendContext_, color->backendSurface(),
                                    depth ? depth->backendSurface() : nullptr, 0) != 0)
        fail();
}

void RenderContext::setRenderState(const SetRenderStateRecord& record) {
    renderStateRecord(record.id, record.value);
}

inline void RenderContext::renderStateRecord(std::uint32_t id, std::uint32_t value) {
    if (id >= RENDER_STATE_COUNT) {
        fail();
        return;
    }
    renderStates_[id] = value;
    switch (static_cast<RenderStateId>(id)) {
        case RS_SHADE_MODE:
            pend(PENDING_MASKS);
            applyCullAndFillMode();
            break;
        case RS_FILL_MODE:
        case RS_CULL_MODE: applyCullAndFillMode(); break;
        case RS_ZWRITE_ENABLE:
        case RS_ZFUNC:
        case RS_DEPTH_BIAS:
        case RS_ZENABLE:
        case RS_SLOPE_SCALE_DEPTH_BIAS: applyDepthState(); break;
        case RS_ALPHATEST_ENABLE:
            dv_state_enables(backendContext_, 0x4000,
                             static_cast<int>(renderStates_[RS_ALPHATEST_ENABLE]));
            break;
        case RS_LAST_PIXEL:
        case RS_STATE_31: break;
        case RS_WRAP0:
        case RS_WRAP1:
        case RS_WRAP2:
        case RS_WRAP3: pend(PENDING_MASKS); break;
        case RS_SRC_BLEND:
        case RS_DEST_BLEND:
        case RS_ALPHABLEND_ENABLE:
        case RS_BLEND_OP:
            applyBlendState();
            dv_state_enables(backendContext_, 0x4000,
                             static_cast<int>(renderStates_[RS_ALPHATEST_ENABLE]));
            break;
        case RS_ALPHA_REF: dv_alpha_ref(backendContext_, value); break;
        case RS_ALPHA_FUNC: dv_alpha_func(backendContext_, static_cast<int>(value - 1)); break;
        case RS_STATE_11: dv_state_enables(backendContext_, 8, static_cast<int>(value)); break;
        case RS_FOG_ENABLE:
        case RS_FOG_TABLE_MODE:
        case RS_FOG_START:
        case RS_FOG_END:
        case RS_FOG_DENSITY:
            stateChanges_ |= CHANGED_FOG_COLOR | CHANGED_FOG;
            pend(PENDING_FOG);
            break;
        case RS_SPECULAR_ENABLE:
            stateChanges_ |= CHANGED_SPECULAR | CHANGED_SPECULAR_ENABLE;
            pend(PENDING_SPECULAR_ENABLE);
            applyCullAndFillMode();
            break;
        case RS_FOG_COLOR:
            fogColor_[0] = (value >> 16) & 0xFF;
            fogColor_[1] = (value >> 8) & 0xFF;
            fogColor_[2] = value & 0xFF;
            fogColor_[3] = value >> 24;
            dv_fog_color(backendContext_, static_cast<int>(fogColor_[0]),
                         static_cast<int>(fogColor_[1]), static_cast<int>(fogColor_[2]));
            stateChanges_ |= CHANGED_FOG_COLOR;
            pend(PENDING_FOG_COLOR);
            break;
        case RS_RANGE_FOG_ENABLE:
        case RS_FOG_VERTEX_MODE:
            stateChanges_ |= CHANGED_FOG;
            pend(PENDING_FOG);
            break;
        case RS_STENCIL_ENABLE:
        case RS_STENCIL_FAIL:
        case RS_STENCIL_ZFAIL:
        case RS_STENCIL_PASS:
        case RS_STENCIL_FUNC:
        case RS_STENCIL_REF:
        case RS_STENCIL_MASK:
        case RS_STENCIL_WRITE_MASK: applyStencilState(); break;
        case RS_TEXTURE_FACTOR:
            stateChanges_ |= CHANGED_TEXTURE_FACTOR;
            pend(PENDING_TEXTURE_FACTOR);
            break;
        case RS_STATE_36:
            stateChanges_ |= CHANGED_STATE_36;
            pend(PENDING_STATE_36);
            break;
        case RS_LIGHTING:
            // Intended: the first non-zero value a context receives is stored as
            // 0 (and remembered as seen); later values are stored as sent.
            if (value != 0 && !lightingSeen_) {
                renderStates_[RS_LIGHTING] = 0;
                lightingSeen_ = 1;
            }
            stateChanges_ |= CHANGED_LIGHTING;
            pend(PENDING_LIGHTING);
            break;
        case RS_AMBIENT:
            ambient_[0] = (value >> 16) & 0xFF;
            ambient_[1] = (value >> 8) & 0xFF;
            ambient_[2] = value & 0xFF;
            ambient_[3] = value >> 24;
            stateChanges_ |= CHANGED_LIGHTING;
            pend(PENDING_AMBIENT);
            break;
        case RS_COLOR_VERTEX:
        case RS_DIFFUSE_MATERIAL_SOURCE:
        case RS_SPECULAR_MATERIAL_SOURCE:
        case RS_AMBIENT_MATERIAL_SOURCE:
            stateChanges_ |= CHANGED_MATERIAL_SOURCE;
            pend(PENDING_LIGHTING);
            break;
        case RS_LOCAL_VIEWER:
        case RS_NORMALIZE_NORMALS:
            stateChanges_ |= CHANGED_LIGHTING;
            pend(PENDING_LIGHTING);
            break;
        case RS_COLOR_WRITE_ENABLE: applyColorWriteMask(); break;
    }
}

void RenderContext::applyColorWriteMask() {
    const std::uint32_t value = renderStates_[RS_COLOR_WRITE_ENABLE];
    if (value > 15) {
        fail();
        return;
    }
    dv_color_mask(backendContext_, value & 1, (value >> 1) & 1, (value >> 2) & 1, (value >> 3) & 1);
}

void RenderContext::applyDepthState() {
    if (!depthStencil_) return;
    const float bias = wordToFloat(renderStates_[RS_DEPTH_BIAS]);
    const float slope = wordToFloat(renderStates_[RS_SLOPE_SCALE_DEPTH_BIAS]);
    dv_state_enables(backendContext_, 4, renderStates_[RS_ZENABLE] != 0);
    dv_depth_func(backendContext_, static_cast<int>(renderStates_[RS_ZFUNC] - 1));
    dv_depth_mask(backendContext_, renderStates_[RS_ZWRITE_ENABLE] != 0);
    dv_state_enables(backendContext_, 16, bias != 0.0f || slope != 0.0f);
    const float scale = formatBytesPerPixel(depthStencil_->format()) == 4 ? 262144.0f : 1024.0f;
    dv_polygon_offset(backendContext_, slope, bias * scale);
}

void RenderContext::applyCullAndFillMode() {
    switch (renderStates_[RS_CULL_MODE]) {
        case 1: dv_state_enables(backendContext_, 2, 0); break;
        case 2:
        case 3:
            dv_state_enables(backendContext_, 2, 1);
            dv_cull_face(backendContext_, 1);
            dv_front_face(backendContext_, renderStates_[RS_CULL_MODE] == 3 ? 1 : 0);
            break;
        default: break;
    }
    const std::uint32_t fill = renderStates_[RS_FILL_MODE];
    if (fill == 3) {
        dv_state_enables(backendContext_, 512, 0);
    } else {
        dv_state_enables(backendContext_, 512, 1);
        dv_polygon_mode(backendContext_, 0, static_cast<int>(fill - 1));
        dv_polygon_mode(backendContext_, 1, static_cast<int>(fill - 1));
    }
}

void RenderContext::applyBlendState() {
    dv_state_enables(backendContext_, 1, static_cast<int>(renderStates_[RS_ALPHABLEND_ENABLE]));
    int source = blendFactor(renderStates_[RS_SRC_BLEND]);
    int dest = blendFactor(renderStates_[RS_DEST_BLEND]);
    // Destination-alpha factors on a target without alpha read alpha as one.
    if (!formatHasAlpha(renderTarget_ ? renderTarget_->format() : 0)) {
        auto adjust = [](int factor) {
            return factor == 10 ? 1 : factor == 11 || factor == 16 ? 0 : factor;
        };
        source = adjust(source);
        dest = adjust(dest);
    }
    const std::uint32_t op = renderStates_[RS_BLEND_OP];
    if (op == 4 || op == 5) source = dest = 1;  // min and max ignore the factors
    dv_blend_func(backendContext_, source, dest, source == 16 ? 1 : source, dest == 16 ? 1 : dest);
    int equation;
    switch (op) {
        case 1: equation = 0; break;
        case 2: equation = 1; break;
        case 3: equation = 4; break;
        case 4: equation = 2; break;
        case 5: equation = 3; break;
        default: fail(); return;
    }
    dv_blend_equation(backendContext_, equation, equation);
}

void RenderContext::applyStencilState() {
    const std::uint32_t* s = renderStates_;
    dv_state_enables(backendContext_, 256, static_cast<int>(s[RS_STENCIL_ENABLE]));
    dv_stencil_mask(backendContext_, 1, s[RS_STENCIL_WRITE_MASK]);
    dv_stencil_mask(backendContext_, 0, s[RS_STENCIL_WRITE_MASK]);
    // Back face (1), then front face (0), for the test and for the operations.
    const int func = static_cast<int>(s[RS_STENCIL_FUNC] - 1);
    const int ref = static_cast<int>(s[RS_STENCIL_REF]);
    const std::uint32_t mask = s[RS_STENCIL_MASK];
    dv_stencil_func(backendContext_, 1, func, ref, mask);
    dv_stencil_func(backendContext_, 0, func, ref, mask);
    const int failOp = static_cast<int>(s[RS_STENCIL_FAIL] - 1);
    const int zfailOp = static_cast<int>(s[RS_STENCIL_ZFAIL] - 1);
    const int passOp = static_cast<int>(s[RS_STENCIL_PASS] - 1);
    dv_stencil_op(backendContext_, 1, failOp, zfailOp, passOp);
    dv_stencil_op(backendContext_, 0, failOp, zfailOp, passOp);
}

namespace {

// Whether rows 0-2 of the two matrices hold the same words: row 0 first
// (a turned object's world differs there already), then rows 1 and 2
// together.
bool sameFirstRows(const TransformRecord& a, const TransformRecord& b) {
    using Row = std::uint32_t __attribute__((vector_size(16)));
    const auto row = [](const TransformRecord& m, int r) {
        Row v;
        std::memcpy(&v, m.values + 4 * r, sizeof v);
        return v;
    };
    const auto none = [](Row differ) {
        std::uint64_t halves[2];
        std::memcpy(halves, &differ, sizeof halves);
        return (halves[0] | halves[1]) == 0;
    };
    return none(row(a, 0) ^ row(b, 0)) && none((row(a, 1) ^ row(b, 1)) | (row(a, 2) ^ row(b, 2)));
}

}  // namespace

void RenderContext::setTransform(const TransformRecord& record) {
    if (!isNumberFormat(record.format)) {
        fail();
        return;
    }
    switch (record.type) {
        case 0:
        case 1:
        case 2: {
            static constexpr std::uint32_t SLOT[3] = {1, 0, 2};
            static constexpr std::uint32_t PENDED[3] = {PENDING_WORLD | PENDING_WORLD_TURN,
                                                        PENDING_VIEW, PENDING_PROJECTION};
            TransformRecord& kept = transforms_[SLOT[record.type]];
            // A world that keeps the first three rows of the kept one moved
            // the object only. When the products were computed from the
            // kept one (they are current), or brought up to date after
            // such moves alone, their last rows bring them up to date.
            const bool moved =
                record.type == 0 && record.format == kept.format && sameFirstRows(record, kept);
            worldMovedOnly_ = moved && (worldMovedOnly_ || !combinedStale_);
            kept = record;
            stateChanges_ |= CHANGED_TRANSFORM0 << record.type;
            pend(moved ? PENDING_WORLD : PENDED[record.type]);
            combinedStale_ = true;
            break;
        }
        case 3:
        case 4:
        case 5:
        case 6: setTextureMatrix(record.type - 3, record); break;
        default: fail(); break;
    }
}

void RenderContext::setTextureMatrix(std::uint32_t stage, const TransformRecord& record) {
    TransformRecord& matrix = stages_[stage].textureMatrix;
    matrix = record;
    fixedToFloatMatrix(matrix);
    stages_[stage].textureMatrixIdentity = fft::isIdentityMatrix(matrix.values) ? 1 : 0;
    stateChanges_ |= CHANGED_TEXTURE_MATRIX0 << stage;
    pend(PENDING_STAGE0 << stage);
}

void RenderContext::setViewport(const ViewportRecord& record) {
    viewport_ = record;
    stateChanges_ |= CHANGED_VIEWPORT;
    pend(PENDING_VIEWPORT);
    if (renderTarget_ && renderTarget_->backendSurface()) {
        dv_viewport(backendContext_, 0, static_cast<int>(record.x), static_cast<int>(record.y),
                    static_cast<int>(record.width), static_cast<int>(record.height));
        dv_depth_range_normalized(backendContext_, record.minZ, record.maxZ);
        dv_scissor(backendContext_, 0, 0, 0, static_cast<int>(record.width),
                   static_cast<int>(record.height));
    }
}

void RenderContext::setMaterial(const MaterialRecord& record) {
    if (!isNumberFormat(record.format)) {
        fail();
        return;
    }
    std::memcpy(material_.values, record.values, sizeof material_.values);
    pend(PENDING_MATERIAL);
    if (record.format == VALUE_FORMAT_FIXED)
        for (int i = 0; i < 12; ++i)
            material_.values[i] = floatToWord(fixedToFloat(record.values[i]));
}

void RenderContext::setLight(std::uint32_t index, const std::uint32_t* data, std::uint32_t format) {
    if (!isNumberFormat(format) || index >= LIGHT_COUNT) {
        fail();
        return;
    }
    std::uint32_t* light = lights_[index].data;
    std::memcpy(light, data, LIGHT_DATA_WORDS * 4);
    const std::uint32_t bit = 1u << index;
    lightPositional_ = light[0] == 1 ? lightPositional_ | bit : lightPositional_ & ~bit;
    pend(PENDING_LIGHTS);
    if (format == VALUE_FORMAT_FIXED)
        for (int i = 1; i <= 12; ++i) light[i] = floatToWord(fixedToFloat(data[i]));
}

void RenderContext::setTextureStageState(const TextureStageStateRecord& record) {
    textureStageStateRecord(record.stage, record.type, record.value);
}

inline void RenderContext::textureStageStateRecord(std::uint32_t stageIndex, std::uint32_t type,
                                                   std::uint32_t value) {
    if (stageIndex >= stageLimit_ || type > TSS_LAST) {
        fail();
        return;
    }
    TextureStageBlock& stage = stages_[stageIndex];
    // Every record that reaches a stage may change its facts (the sampler
    // update sets the enabled flag again from the operations): an operation
    // or argument marks the stage's operations, any other record the whole
    // stage. The pre-draw step marks the whole stage too when new
    // operations change its facts.
    constexpr std::uint32_t OPERATION_TYPES =
        1u << TSS_COLOR_OP | 1u << TSS_COLOR_ARG1 | 1u << TSS_COLOR_ARG2 | 1u << TSS_ALPHA_OP |
        1u << TSS_ALPHA_ARG1 | 1u << TSS_ALPHA_ARG2 | 1u << TSS_COLOR_ARG0 | 1u << TSS_ALPHA_ARG0;
    pend(((OPERATION_TYPES >> type) & 1 ? PENDING_STAGE_OPS0 : PENDING_STAGE0) << stageIndex);
    switch (static_cast<TextureStageStateType>(type)) {
        case TSS_TEXTURE: bindStageTexture(stageIndex, value); return;
        case TSS_COLOR_OP:
            stage.colorOp = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_COLOR_ARG1:
            stage.colorArgs[1] = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_COLOR_ARG2:
            stage.colorArgs[2] = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_ALPHA_OP:
            stage.alphaOp = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_ALPHA_ARG1:
            stage.alphaArgs[1] = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_ALPHA_ARG2:
            stage.alphaArgs[2] = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_COLOR_ARG0:
            stage.colorArgs[0] = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_ALPHA_ARG0:
            stage.alphaArgs[0] = value;
            stateChanges_ |= CHANGED_STAGE_OPS0 << stageIndex;
            break;
        case TSS_TEXCOORD_INDEX: setCoordinateIndex(stageIndex, value); break;
        case TSS_ADDRESS_U: stage.addressU = addressMode(value); break;
        case TSS_ADDRESS_V: stage.addressV = addressMode(value); break;
        case TSS_ADDRESS_W: stage.addressW = addressMode(value); break;
        case TSS_MAG_FILTER: stage.magFilter = value; break;
        case TSS_MIN_FILTER: stage.minFilter = value; break;
        case TSS_MIP_FILTER: stage.mipFilter = value; break;
        case TSS_MAX_ANISOTROPY: stage.maxAnisotropy = value; break;
        case TSS_LOD_BIAS:
            stage.lodBias =
                static_cast<std::uint32_t>(saturatingFloatToInt(wordToFloat(value) * 32.0f)) &
                0x3FF;
            break;
        case TSS_TEXTURE_TRANSFORM_FLAGS: {
            const std::uint32_t count = value & 0x7F;
            if (count > 3 || ((value & 0x100) && count == 0)) {
                fail();
                return;
            }
            stage.transformCount = count;
            stage.projected = (value & 0x100) ? 1 : 0;
            stateChanges_ |= CHANGED_STAGE_COORDS0 << stageIndex;
            break;
        }
        case TSS_STATE_10:
        case TSS_STATE_15:
        case TSS_STATE_21: break;
    }
    applySamplerState(stageIndex);
}

void RenderContext::bindStageTexture(std::uint32_t stageIndex, std::uint32_t handle) {
    Texture* texture = nullptr;
    if (handle != 0) {
        Resource* resource = lookupResource(handle);
        if (!resource || resource->kind() != RESOURCE_TEXTURE_LEVEL) {
            fail();  // nothing stored
            return;
        }
        texture = static_cast<Texture*>(resource);
    }
    stages_[stageIndex].boundTexture = texture;
    pend(PENDING_STAGE0 << stageIndex);
    applySamplerState(stageIndex);
}

void RenderContext::setCoordinateIndex(std::uint32_t stageIndex, std::uint32_t value) {
    TextureStageBlock& stage = stages_[stageIndex];
    const std::uint32_t genMode = value & 0xFFFF0000u;
    const std::uint32_t coordIndex = value & 0xFFFF;
    stage.genMode = genMode;
    // Generation mode 2 (camera-space position, 0x20000) uses the texture
    // matrix differently: re-apply the stage's matrix when it toggles.
    const std::uint32_t flag = genMode == 0x20000 ? 1 : 0;
    if (flag != stage.genMode2Flag) {
        stage.genMode2Flag = flag;
        const TransformRecord matrix = stage.textureMatrix;
        setTransform(matrix);
    }
    if (genMode != 0) {
        if (coordIndex == 1) stage.coordIndices = (stage.coordIndices & 0xFFFF0000u) | 1;
    } else {
        stage.coordIndices = (stage.coordIndices & 0xFFFF) | coordIndex << 16;
    }
    stateChanges_ |= CHANGED_STAGE_COORDS0 << stageIndex;
}

void RenderContext::applySamplerState(std::uint32_t stageIndex) {
    TextureStageBlock& stage = stages_[stageIndex];
    stage.enabled = stage.colorOp == 1 && stage.alphaOp == 1 ? 0 : 1;
    if (stage.boundTexture) loadSamplerStates(stageIndex);
}

void RenderContext::loadSamplerStates(std::uint32_t stageIndex) {
    const TextureStageBlock& stage = stages_[stageIndex];
    if (!stage.boundTexture->container()) return;
    DvTexture* texture = stage.boundTexture->container()->backendTexture;
    dv_texture_setstate(texture, 7, anisotropyLevel(stage.maxAnisotropy));
    if (stage.mipFilter <= 2) {
        static constexpr int MIP[3] = {2, 0, 1};
        dv_texture_setstate(texture, 2, MIP[stage.mipFilter]);
    }
    auto filterPair = [texture](std::uint32_t filter, int first, int second) {
        if (filter < 1 || filter > 3) return;
        dv_texture_setstate(texture, first, filter >= 2 ? 1 : 0);
        dv_texture_setstate(texture, second, filter == 3 ? 1 : 0);
    };
    filterPair(stage.minFilter, 1, 9);
    filterPair(stage.magFilter, 0, 8);
    dv_texture_setstate(texture, 6, static_cast<int>(stage.lodBias));
    dv_texture_setstate(texture, 3, static_cast<int>(stage.addressU));
    dv_texture_setstate(texture, 4, static_cast<int>(stage.addressV));
    dv_texture_setstate(texture, 5, static_cast<int>(stage.addressW));
}

// ---------------------------------------------------------------------------
// Command buffer

// The end of the records the interpreter reads. A command that runs past the
// end offset moves `stop` back to the end of its last whole record and sets
// `overrun`: the interpreter's loop ends there, and the call's result is
// decided once, after the loop, keeping the per-command path free of it.
struct CommandRecordEnd {
    const std::uint8_t* stop;
    bool overrun;
};

namespace {

template <typename T>
T load(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Runs `handler` on up to `count` fixed-size records at `at`, as many as lie
// before `end.stop`, and moves `at` past them; nothing past the end is read.
// A handler that also takes a byte pointer is given the record's place in the
// buffer, for the records it writes back.
template <typename Record, typename Handler>
void forEachRecord(const std::uint8_t*& at, CommandRecordEnd& end, std::uint32_t count,
                   Handler&& handler) {
    const std::uint8_t*& stop = end.stop;
    // count < 2^16 and records are at most 72 bytes: the product fits 32 bits.
    constexpr auto size = static_cast<std::uint32_t>(sizeof(Record));
    std::uint32_t bytes = count * size;
    const auto left = static_cast<std::uint32_t>(stop - at);
    if (__builtin_expect(bytes > left, 0)) {
        bytes = left / size * size;  // only the records that lie before the end run
        stop = at + bytes;
        end.overrun = true;
    }
    const std::uint8_t* const last = at + bytes;
    for (const std::uint8_t* record = at; record != last; record += size) {
        if constexpr (std::is_invocable_v<Handler, const Record&, const std::uint8_t*>)
            handler(load<Record>(record), record);
        else
            handler(load<Record>(record));
    }
    at = last;
}

}  // namespace

// The records of one command. Fixed-size records run through forEachRecord,
// which stops at the read limit; present, clear, light and the reserved
// command 14 read their sizes from their records.
inline bool RenderContext::runCommand(CommandOpcode opcode, std::uint32_t count,
                                      std::uint8_t* bytes, const std::uint8_t*& at,
                                      std::uint32_t end, CommandRecordEnd& recordEnd) {
    switch (opcode) {
        case CMD_BEGIN_SCENE:
            if (count) inScene_ = 1;
            break;
        case CMD_END_SCENE:
            if (count) inScene_ = 0;
            break;
        case CMD_PRESENT:
        case CMD_CLEAR:
        case CMD_LIGHT:
        case CMD_RESERVED_14: {
            std::uint32_t offset = static_cast<std::uint32_t>(at - bytes);
            if (!processVariableRecords(opcode, bytes, offset, end, count)) return false;
            at = bytes + offset;
            break;
        }
        case CMD_COPY_RECT:
            // The record is written back into the runtime's buffer, as for
            // present.
            forEachRecord<CopyRectRecord>(at, recordEnd, count,
                                          [this](const auto& r, const std::uint8_t* in) {
                                              copyRect(r, const_cast<std::uint8_t*>(in));
                                          });
            break;
        case CMD_SET_RENDER_TARGET:
            forEachRecord<SetRenderTargetRecord>(at, recordEnd, count,
                                                 [this](const auto& r) { setRenderTarget(r); });
            break;
        case CMD_SET_RENDER_STATE:
            forEachRecord<SetRenderStateRecord>(
                at, recordEnd, count, [this](const auto& r) { renderStateRecord(r.id, r.value); });
            break;
        case CMD_SET_TRANSFORM:
            forEachRecord<TransformRecord>(at, recordEnd, count,
                                           [this](const auto& r) { setTransform(r); });
            break;
        case CMD_SET_VIEWPORT:
            forEachRecord<ViewportRecord>(at, recordEnd, count,
                                          [this](const auto& r) { setViewport(r); });
            break;
        case CMD_SET_MATERIAL:
            forEachRecord<MaterialRecord>(at, recordEnd, count,
                                          [this](const auto& r) { setMaterial(r); });
            break;
        case CMD_RESERVED_10:
        case CMD_RESERVED_13:
            forEachRecord<std::uint32_t>(at, recordEnd, count, [](const auto&) {});
            break;
        case CMD_SET_TEXTURE_STAGE_STATE:
            forEachRecord<TextureStageStateRecord>(at, recordEnd, count, [this](const auto& r) {
                textureStageStateRecord(r.stage, r.type, r.value);
            });
            break;
        case CMD_PROCESS_VERTICES:
            forEachRecord<ProcessVerticesRecord>(at, recordEnd, count,
                                                 [this](const auto& r) { processVertices(r); });
            break;
        case CMD_DRAW_PRIMITIVE:
            forEachRecord<DrawPrimitiveRecord>(at, recordEnd, count,
                                               [this](const auto& r) { drawPrimitive(r); });
            break;
        case CMD_DRAW_INDEXED_PRIMITIVE:
            forEachRecord<DrawIndexedPrimitiveRecord>(
                at, recordEnd, count, [this](const auto& r) { drawIndexedPrimitive(r); });
            break;
        case CMD_SET_STREAM_SOURCE:
            forEachRecord<SetStreamSourceRecord>(at, recordEnd, count,
                                                 [this](const auto& r) { setStreamSource(r); });
            break;
        case CMD_SET_INDICES:
            forEachRecord<SetIndicesRecord>(at, recordEnd, count,
                                            [this](const auto& r) { setIndices(r); });
            break;
        case CMD_COLOR_FILL:
            forEachRecord<ColorFillRecord>(at, recordEnd, count,
                                           [this](const auto& r) { colorFill(r); });
            break;
        case CMD_STRETCH_RECT:
            forEachRecord<StretchRectRecord>(at, recordEnd, count,
                                             [this](const auto& r) { stretchRect(r); });
            break;
    }
    return true;
}

HRESULT RenderContext::processCommandBuffer(const std::uint8_t* buffer, std::uint32_t start,
                                            std::uint32_t end) {
    stickyError_ = 0;
    if (start >= end) return 0;
    // The buffer is the runtime's; present and clear write their clipped
    // rectangles back into it, as the runtime expects.
    auto* bytes = const_cast<std::uint8_t*>(buffer);
    const std::uint8_t* at = bytes + start;
    CommandRecordEnd recordEnd{bytes + end, false};

    for (;;) {
        const auto left = static_cast<std::uint32_t>(recordEnd.stop - at);
        if (__builtin_expect(left < sizeof(CommandHeader), 0)) {
            if (left == 0) break;
            stickyError_ = E_FAIL;
            return E_FAIL;
        }
        const auto header = load<CommandHeader>(at);
        if (header.opcode > CMD_LAST) return E_FAIL;
        at += sizeof(CommandHeader);
        const std::uint32_t count = header.count;
        // Any command but a draw may change what the draw constants are
        // computed from.
        if (header.opcode != CMD_DRAW_PRIMITIVE && header.opcode != CMD_DRAW_INDEXED_PRIMITIVE)
            touchState();

        if (!runCommand(static_cast<CommandOpcode>(header.opcode), count, bytes, at, end,
                        recordEnd))
            return E_FAIL;
    }
    // A command whose records ran past the end offset: the records that fit
    // have run, the rest was not read, and the call ends with E_FAIL.
    if (recordEnd.overrun) return endOnOverrun();
    return stickyError_;
}

// The commands whose record size is read from the record itself. Answers
// false when the call must end (the sticky error then holds E_FAIL).
bool RenderContext::processVariableRecords(CommandOpcode opcode, std::uint8_t* bytes,
                                           std::uint32_t& offset, std::uint32_t end,
                                           std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* record = bytes + offset;
        const std::uint32_t left = end - offset;
        std::uint32_t size = 0;
        switch (opcode) {
            case CMD_PRESENT: {
                if (left < sizeof(PresentRecord)) return overrun();
                const std::uint64_t full =
                    sizeof(PresentRecord) + 16ull * load<std::uint32_t>(record + 36);
                if (full > left) return overrun();
                size = static_cast<std::uint32_t>(full);
                present(record);
                break;
            }
            case CMD_CLEAR: {
                if (left < sizeof(ClearRecord)) return overrun();
                const auto clearRecord = load<ClearRecord>(record);
                const std::uint64_t full = sizeof(ClearRecord) + 16ull * clearRecord.rectCount;
                if (full > left) return overrun();
                size = static_cast<std::uint32_t>(full);
                clear(clearRecord, record + sizeof(ClearRecord));
                break;
            }
            case CMD_LIGHT: {
                if (left < sizeof(LightRecordHead)) return overrun();
                const auto head = load<LightRecordHead>(record);
                if (head.operation > 3) return overrun();  // an unknown operation ends the call
                size = head.operation <= 1 ? sizeof(LightRecordHead) : sizeof(LightSetRecord);
                if (size > left) return overrun();
                if (head.operation >= 2) {
                    const auto light = load<LightSetRecord>(record);
                    setLight(light.index, light.data, light.format);
                }
                if (head.index >= LIGHT_COUNT)
                    fail();
                else if (head.operation == 0 || head.operation == 2)
                    lightEnables_ |= 1u << head.index;
                else
                    lightEnables_ &= ~(1u << head.index);
                pend(PENDING_LIGHTS);
                break;
            }
            case CMD_RESERVED_14: {
                if (left < 8) return overrun();
                const auto selector = load<std::uint32_t>(record + 4);
                if (selector > 1) return overrun();  // an unknown size selector ends the call
                size = selector == 0 ? 8 : 8 + 256 * 4;
                if (size > left) return overrun();
                break;
            }
            default: return overrun();
        }
        offset += size;
    }
    return true;
}

}  // namespace d3dm
