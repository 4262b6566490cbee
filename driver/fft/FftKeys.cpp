// Fixed-function key builders, the stage encoders, the identity test and
// the key hash.
//
// Both builders run before every draw whose pre-draw step runs, so they are
// straight-line bit work over the state view with no allocation.
#include "driver/fft/FftKeys.h"

#include <bit>
#include <cstring>

namespace d3dm::fft {
namespace {

constexpr uint32_t ONE_BITS = 0x3F800000;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Stages of a state view without stage blocks: all disabled.
const FftStage NO_STAGES[FFT_STAGE_COUNT] = {};
float asFloat(uint32_t w) { return std::bit_cast<float>(w); }

// Projection elements 3, 7 and 11 exactly 0 and 15 exactly 1.0: the last
// column is (0, 0, 0, 1). The words are compared as stored.
bool projectionIsAffine(const FixedFunctionState& state) {
    if (!state.projection) return false;
    const uint32_t* v = state.projection->values;
    return v[3] == 0 && v[7] == 0 && v[11] == 0 && v[15] == ONE_BITS;
}

uint32_t setField(uint32_t word, uint32_t shift, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

uint32_t argumentSource(uint32_t stage, uint32_t value) {
    switch (value & ~0x30u) {
        case 0: return SRC_DIFFUSE;
        case 1: return stage == 0 ? SRC_DIFFUSE : SRC_CURRENT;
        case 2: return SRC_TEXTURE;
        case 3: return SRC_TEXTURE_FACTOR;
        case 4: return SRC_SPECULAR;
        default: return SRC_DIFFUSE;
    }
}

// Field access for the pixel stage arguments.
uint32_t colorArgSource(const PixelFftStage& st, uint32_t i) {
    return (st.colorWord >> (PC_COLOR_ARG_SHIFT + 4 * i)) & 0xF;
}
uint32_t colorArgModifier(const PixelFftStage& st, uint32_t i) {
    return (st.alphaWord >> (PA_COLOR_MOD_SHIFT + 2 * i)) & 3;
}
void setColorArg(PixelFftStage& st, uint32_t i, uint32_t source, uint32_t modifier) {
    st.colorWord = setField(st.colorWord, PC_COLOR_ARG_SHIFT + 4 * i, 4, source);
    st.alphaWord = setField(st.alphaWord, PA_COLOR_MOD_SHIFT + 2 * i, 2, modifier);
}

uint32_t alphaArgSource(const PixelFftStage& st, uint32_t i) {
    if (i == 0) return (st.colorWord >> PC_ALPHA_ARG0_SHIFT) & 0xF;
    return (st.alphaWord >> (i == 1 ? PA_ALPHA_ARG1_SHIFT : PA_ALPHA_ARG2_SHIFT)) & 0xF;
}
uint32_t alphaArgComplement(const PixelFftStage& st, uint32_t i) {
    return (st.alphaWord >> (PA_ALPHA_COMPLEMENT_SHIFT + i)) & 1;
}
void setAlphaArg(PixelFftStage& st, uint32_t i, uint32_t source, uint32_t complement) {
    if (i == 0)
        st.colorWord = setField(st.colorWord, PC_ALPHA_ARG0_SHIFT, 4, source);
    else
        st.alphaWord =
            setField(st.alphaWord, i == 1 ? PA_ALPHA_ARG1_SHIFT : PA_ALPHA_ARG2_SHIFT, 4, source);
    st.alphaWord = setField(st.alphaWord, PA_ALPHA_COMPLEMENT_SHIFT + i, 1, complement);
}

struct OperationCodes {
    bool written;
    uint32_t colorCode, colorScale;
    bool alphaWritten;
    uint32_t alphaCode, alphaScale;
};

OperationCodes operationCodes(uint32_t v) {
    switch (v) {
        case 1:
        case 2: return {true, OP_SELECT_ARG1, 1, true, OP_SELECT_ARG1, 1};
        case 3: return {true, COLOR_OP_SELECT_ARG2, 1, true, ALPHA_OP_SELECT_ARG2, 1};
        case 4: return {true, OP_MODULATE, 1, true, OP_MODULATE, 1};
        case 5: return {true, OP_MODULATE, 2, true, OP_MODULATE, 2};
        case 6: return {true, OP_MODULATE, 3, true, OP_MODULATE, 3};
        case 7: return {true, OP_ADD, 1, true, OP_ADD, 1};
        case 8: return {true, OP_ADD_SIGNED, 1, true, OP_ADD_SIGNED, 1};
        case 9: return {true, OP_ADD_SIGNED, 2, true, OP_ADD_SIGNED, 2};
        case 10: return {true, OP_SUBTRACT, 1, true, OP_SUBTRACT, 1};
        case 11:
        case 15:
        case 25: return {true, COLOR_OP_MULTIPLY_ADD, 1, true, ALPHA_OP_MULTIPLY_ADD, 1};
        case 12:
        case 13:
        case 14:
        case 26: return {true, OP_BLEND, 1, true, OP_BLEND, 1};
        case 24: return {true, COLOR_OP_DOT_PRODUCT, 1, false, 0, 0};
        default: return {false, 0, 0, false, 0, 0};
    }
}

}  // namespace

bool isIdentityMatrix(const float matrix[16]) {
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t expected = (i % 5 == 0) ? ONE_BITS : 0;
        if (bits(matrix[i]) != expected) return false;
    }
    return true;
}

bool isIdentityMatrix(const uint32_t words[16]) {
    for (uint32_t i = 0; i < 16; ++i)
        if (words[i] != ((i % 5 == 0) ? ONE_BITS : 0)) return false;
    return true;
}

uint32_t hashKeyWords(uint32_t count, uint32_t buckets, const uint32_t* words) {
    uint32_t h = 0;
    uint32_t remaining = count;
    const uint32_t* w = words;
    while (remaining >= 11) {
        for (uint32_t k = 0; k < 11; ++k) h ^= std::rotl(w[k], static_cast<int>(3 * k));
        w += 11;
        remaining -= 11;
    }
    // The tail rotates by 0, 3, 6, ... continuing across it.
    for (uint32_t k = 0; k < remaining; ++k) h ^= std::rotl(w[k], static_cast<int>(3 * k));
    return buckets ? h % buckets : 0;
}

void encodeColorArgument(PixelFftKey& key, uint32_t stage, uint32_t argument, uint32_t value) {
    setColorArg(key.stages[stage], argument, argumentSource(stage, value), (value & 0x30) >> 4);
}

void encodeAlphaArgument(PixelFftKey& key, uint32_t stage, uint32_t argument, uint32_t value) {
    setAlphaArg(key.stages[stage], argument, argumentSource(stage, value), (value & 0x10) ? 1 : 0);
}

void encodeColorOperation(PixelFftKey& key, uint32_t stage, uint32_t operation) {
    const OperationCodes codes = operationCodes(operation);
    if (!codes.written) return;
    PixelFftStage& st = key.stages[stage];
    st.colorWord = setField(st.colorWord, PC_COLOR_OP_SHIFT, 4, codes.colorCode);
    st.colorWord = setField(st.colorWord, PC_COLOR_SCALE_SHIFT, 2, codes.colorScale);
    switch (operation) {
        case 11: {
            const uint32_t source = colorArgSource(st, 1), modifier = colorArgModifier(st, 1);
            setColorArg(st, 0, source, modifier);
            setColorArg(st, 1, source, modifier ^ 1);
            break;
        }
        case 12: setColorArg(st, 0, SRC_DIFFUSE, 2); break;
        case 13: setColorArg(st, 0, SRC_TEXTURE, 2); break;
        case 14: setColorArg(st, 0, SRC_TEXTURE_FACTOR, 2); break;
        case 15:
            setColorArg(st, 0, colorArgSource(st, 1), colorArgModifier(st, 1));
            setColorArg(st, 1, SRC_TEXTURE, 3);
            break;
        default: break;
    }
}

void encodeAlphaOperation(PixelFftKey& key, uint32_t stage, uint32_t operation) {
    const OperationCodes codes = operationCodes(operation);
    if (!codes.alphaWritten) return;
    PixelFftStage& st = key.stages[stage];
    st.colorWord = setField(st.colorWord, PC_ALPHA_OP_SHIFT, 5, codes.alphaCode);
    st.colorWord = setField(st.colorWord, PC_ALPHA_SCALE_SHIFT, 2, codes.alphaScale);
    switch (operation) {
        case 11: {
            const uint32_t source = alphaArgSource(st, 1), complement = alphaArgComplement(st, 1);
            setAlphaArg(st, 0, source, complement);
            setAlphaArg(st, 1, source, complement ^ 1);
            break;
        }
        case 12: setAlphaArg(st, 0, SRC_DIFFUSE, 0); break;
        case 13: setAlphaArg(st, 0, SRC_TEXTURE, 0); break;
        case 14: setAlphaArg(st, 0, SRC_TEXTURE_FACTOR, 0); break;
        case 15:
            setAlphaArg(st, 0, alphaArgSource(st, 1), alphaArgComplement(st, 1));
            setAlphaArg(st, 1, SRC_TEXTURE, 1);
            break;
        default: break;
    }
}

void buildVertexKey(const FixedFunctionState& state, VertexFftKey& key, VertexFogParams& fog) {
    const uint32_t* rs = state.renderStates;
    const bool pretransformed = (state.vertexFormatFlags & VB_FLAG_PRETRANSFORMED) != 0;
    uint32_t w0 = key.usage, w3 = key.lighting, w4 = key.control;

    // 1-2. Control basics and the position variant.
    w4 &= ~(VC_PREBUILT | VC_NO_DIFFUSE | VC_PROCESS_VERTICES | VC_POSITION_MASK);
    if (!(state.vertexFvf & FVF_DIFFUSE)) w4 |= VC_NO_DIFFUSE;
    if (state.processVertices) w4 |= VC_PROCESS_VERTICES;
    uint32_t variant = POSITION_GENERAL;
    if (pretransformed)
        variant = POSITION_PRETRANSFORMED;
    else if (state.combined && isIdentityMatrix(state.combined))
        variant = POSITION_IDENTITY;
    w4 |= variant << VC_POSITION_SHIFT;

    // 3.
    w3 = setField(w3, 3, 1, rs[RS_SPECULAR_ENABLE] & 1);

    // 4. Lighting section.
    if (state.stateChanges & STATE_CHANGE_LIGHTING) {
        if (rs[RS_LIGHTING] == 0) {
            w3 &= VL_NO_NORMAL | VL_SPECULAR | 0xF0000000u;
        } else {
            w3 |= VL_LIGHTING;
            w3 = setField(w3, 2, 1, rs[RS_NORMALIZE_NORMALS] & 1);
            w3 = setField(w3, 4, 1, rs[RS_LOCAL_VIEWER] & 1);
            uint32_t sources[3] = {rs[RS_DIFFUSE_MATERIAL_SOURCE], rs[RS_SPECULAR_MATERIAL_SOURCE],
                                   rs[RS_AMBIENT_MATERIAL_SOURCE]};
            uint32_t colorVertex = 0;
            if (rs[RS_COLOR_VERTEX] != 0) {
                for (uint32_t& s : sources) {
                    if (s == 1 && !(state.vertexFvf & FVF_DIFFUSE)) s = 0;
                    if (s == 2 && !(state.vertexFvf & FVF_SPECULAR)) s = 0;
                }
                colorVertex = (sources[0] | sources[1] | sources[2]) != 0 ? 1 : 0;
            }
            w3 = setField(w3, 5, 7,
                          colorVertex | (sources[0] & 3) << 1 | (sources[1] & 3) << 3 |
                              (sources[2] & 3) << 5);
            const uint32_t enabled = state.lightEnableBits & 0xFF;
            w3 = (w3 & ~0x0FFFF000u) | (enabled << VL_LIGHT_ENABLE_SHIFT);
            for (uint32_t rest = state.lights ? enabled : 0; rest; rest &= rest - 1) {
                const uint32_t i = static_cast<uint32_t>(std::countr_zero(rest));
                if (state.lights[i * LIGHT_WORDS + LIGHT_TYPE] == 1)
                    w3 |= 1u << (VL_LIGHT_POSITIONAL_SHIFT + i);
            }
        }
    }

    // 5. Fog section.
    if (state.stateChanges & STATE_CHANGE_FOG) {
        w0 &= ~(VK_FOG_ENABLE | VK_VERTEX_FOG | VK_TABLE_FOG);
        const uint32_t fogOn = rs[RS_FOG_ENABLE];
        const uint32_t tableMode = rs[RS_FOG_TABLE_MODE];
        const uint32_t vertexMode = rs[RS_FOG_VERTEX_MODE];
        if (fogOn) w0 |= VK_FOG_ENABLE;
        if (fogOn && vertexMode == 0 && tableMode != 0) {
            w0 |= VK_TABLE_FOG;
            w3 |= VL_TABLE_FOG;
            w3 = setField(w3, 28, 1, projectionIsAffine(state) ? 0 : 1);
        } else if (fogOn && tableMode == 0) {
            w0 |= VK_VERTEX_FOG;
            const float density = asFloat(rs[RS_FOG_DENSITY]);
            uint32_t mode = 0;
            switch (vertexMode) {
                case 0: break;
                case 1:
                    mode = 1;
                    fog.offset = 0.0f;
                    fog.scale = -density;
                    break;
                case 2:
                    mode = 2;
                    fog.offset = 0.0f;
                    fog.scale = -(density * density);
                    break;
                case 3: {
                    mode = 3;
                    const float start = asFloat(rs[RS_FOG_START]);
                    const float end = asFloat(rs[RS_FOG_END]);
                    fog.linearStart = start;
                    fog.linearEnd = end;
                    if (end == start) {
                        fog.offset = 1.0f;
                        fog.scale = 1.0f;
                    } else {
                        const float f = 1.0f / (end - start);
                        fog.offset = end * f;
                        fog.scale = -f;
                    }
                    break;
                }
                default: w0 &= ~VK_VERTEX_FOG; break;
            }
            w3 = setField(w3, VL_FOG_MODE_SHIFT, 2, mode);
            w4 = setField(w4, VC_RANGE_FOG_SHIFT, 2, rs[RS_RANGE_FOG_ENABLE] ? 2 : 1);
        }
    }

    // 6. Texture stages.
    w4 &= ~VC_STAGE_ACTIVE;
    w0 &= ~(VK_USES_DIFFUSE | VK_USES_SPECULAR | VK_TEXGEN_NORMAL | VK_TEXGEN_POSITION);
    const FftStage* stages = state.stages ? state.stages : NO_STAGES;
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        const FftStage& stage = stages[s];
        if (!stage.enabled) {
            // Cleared in place: most stages are off at most states.
            key.stageBits[s >> 1] &= ~((0x1Fu | (7u << VS_COORD_INDEX_SHIFT)) << (16 * (s & 1)));
            continue;
        }
        uint32_t field = key.stageField(s);
        w4 |= VC_STAGE_ACTIVE;
        field |= VS_ACTIVE;
        field = setField(field, 5, 1, stage.readsTexture ? 1 : 0);
        field = setField(field, VS_COORD_INDEX_SHIFT, 3, stage.genCoordIndex() & 7);
        if (state.processVertices)
            field = setField(field, VS_TRANSFORM_COUNT_SHIFT, 2, stage.transformCount & 3);
        if (stage.readsDiffuse) w0 |= VK_USES_DIFFUSE;
        if (stage.readsSpecular) w0 |= VK_USES_SPECULAR;
        field &= ~(VS_MATRIX | VS_TEXGEN_MASK);
        if (!pretransformed && stage.readsTexture) {
            if (!isIdentityMatrix(stage.textureMatrix.values)) field |= VS_MATRIX;
            switch (stage.genMode) {
                case 0x10000:
                    field |= 1u << VS_TEXGEN_SHIFT;
                    w0 |= VK_TEXGEN_NORMAL;
                    break;
                case 0x20000:
                    field |= 2u << VS_TEXGEN_SHIFT;
                    w0 |= VK_TEXGEN_POSITION;
                    break;
                case 0x30000:
                    field |= 4u << VS_TEXGEN_SHIFT;
                    w0 |= VK_TEXGEN_NORMAL;
                    break;
                default: break;
            }
        }
        key.setStageField(s, field);
    }

    // 7. Process-vertices part.
    if (w4 & VC_PROCESS_VERTICES) {
        w4 = setField(w4, 6, 1, rs[RS_STATE_36] != 0 ? 1 : 0);
        w4 = setField(w4, 3, 1, state.processFlags == 1 ? 1 : 0);
        const uint32_t fvf = (w3 & VL_LIGHTING) ? state.destinationFvf : state.vertexFvf;
        w4 = setField(w4, 4, 1, (fvf & FVF_DIFFUSE) ? 1 : 0);
        w4 = setField(w4, 5, 1, (fvf & FVF_SPECULAR) ? 1 : 0);
    }

    // 8.
    w3 = setField(w3, 2, 1, (rs[RS_LIGHTING] != 0 && rs[RS_NORMALIZE_NORMALS] != 0) ? 1 : 0);

    // 9. Eye-space needs.
    const bool lit = (w3 & VL_LIGHTING) != 0;
    const bool eyeVector =
        lit && (((w3 & VL_SPECULAR) && (w3 & VL_LOCAL_VIEWER)) || (w3 & 0x0FF00000u));
    w4 = setField(w4, 10, 1, eyeVector ? 1 : 0);
    w4 = setField(w4, 11, 1, (lit || (w0 & VK_TEXGEN_NORMAL)) ? 1 : 0);
    const bool eyePosition =
        (w0 & (VK_VERTEX_FOG | VK_TABLE_FOG | VK_TEXGEN_NORMAL | VK_TEXGEN_POSITION)) != 0 || lit;
    w4 = setField(w4, 12, 1, eyePosition ? 1 : 0);

    // 10.
    w3 = setField(w3, 1, 1, (state.vertexFvf & FVF_NORMAL_MASK) == 0 ? 1 : 0);

    key.usage = w0;
    key.lighting = w3;
    key.control = w4;
}

void buildPixelKey(const FixedFunctionState& state, PixelFftKey& key, PixelFogParams& fog) {
    const uint32_t* rs = state.renderStates;
    uint32_t p0 = key.flags;

    // 1. Fog section.
    if (state.stateChanges & STATE_CHANGE_FOG) {
        p0 &= ~PK_FOG_KIND_MASK;
        const uint32_t fogOn = rs[RS_FOG_ENABLE];
        const uint32_t tableMode = rs[RS_FOG_TABLE_MODE];
        if (fogOn && tableMode == 0) p0 |= FOG_VERTEX << PK_FOG_KIND_SHIFT;
        if (fogOn && rs[RS_FOG_VERTEX_MODE] == 0 && tableMode != 0) {
            p0 |= FOG_TABLE << PK_FOG_KIND_SHIFT;
            const float density = asFloat(rs[RS_FOG_DENSITY]);
            uint32_t mode = 0;
            switch (tableMode) {
                case 1:
                    mode = 1;
                    fog.start = fog.end = fog.offset = 0.0f;
                    fog.scale = -density;
                    break;
                case 2:
                    mode = 2;
                    fog.start = fog.end = fog.offset = 0.0f;
                    fog.scale = -(density * density);
                    break;
                case 3: {
                    mode = 3;
                    fog.start = asFloat(rs[RS_FOG_START]);
                    fog.end = asFloat(rs[RS_FOG_END]);
                    const float f = fog.end == fog.start ? 1.0e10f : 1.0f / (fog.end - fog.start);
                    fog.offset = fog.end * f;
                    fog.scale = -f;
                    break;
                }
                default: break;
            }
            p0 = setField(p0, PK_TABLE_MODE_SHIFT, 2, mode);
            p0 = setField(p0, 15, 1, projectionIsAffine(state) ? 1 : 0);
        }
    }

    // 2.
    p0 &= ~(PK_SPECULAR | PK_STAGE_ACTIVE);
    p0 |= (rs[RS_SPECULAR_ENABLE] & 1) << 1;

    // 3. Stages.
    bool stageSpecular = false;
    const FftStage* stages = state.stages ? state.stages : NO_STAGES;
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        const FftStage& stage = stages[s];
        PixelFftStage& st = key.stages[s];
        if (!stage.enabled) {
            st.colorWord &= ~PC_ACTIVE;
            continue;
        }
        st.colorWord |= PC_ACTIVE;
        st.alphaWord = setField(st.alphaWord, 17, 1, stage.projected ? 1 : 0);
        st.alphaWord =
            setField(st.alphaWord, PA_TRANSFORM_COUNT_SHIFT, 2, stage.transformCount & 3);
        st.alphaWord = setField(st.alphaWord, 20, 1, stage.readsTexture ? 1 : 0);
        stageSpecular |= stage.readsSpecular != 0;
        for (uint32_t i = 0; i < 3; ++i) encodeColorArgument(key, s, i, stage.colorArgs[i]);
        for (uint32_t i = 0; i < 3; ++i) encodeAlphaArgument(key, s, i, stage.alphaArgs[i]);
        encodeColorOperation(key, s, stage.colorOp);
        encodeAlphaOperation(key, s, stage.alphaOp);
        p0 |= PK_STAGE_ACTIVE;
    }

    // 4.
    p0 = setField(p0, 2, 1, stageSpecular ? 1 : 0);
    key.flags = p0;
}

}  // namespace d3dm::fft
