// Fixed-function key builders, the stage encoders, the identity test and
// the key hash.
//
// Both builders run before every draw whose pre-draw step runs, so they are
// straight-line bit work over the state view with no allocation.
#include "driver/fft/FftKeys.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>

namespace d3dm::fft {
namespace {

constexpr uint32_t ONE_BITS = 0x3F800000;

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

// setField for a value known to fit its width: without the mask on the
// value, the compiler clears and ORs rather than merging with XOR.
uint32_t placeField(uint32_t word, uint32_t shift, uint32_t width, uint32_t value) {
    assert(value >> width == 0 && "the value fits its field");
    return (word & ~(((1u << width) - 1) << shift)) | value << shift;
}

// The source codes of argument values 0-4 (modifier bits 4-5 aside), one
// per nibble: diffuse, current (the diffuse colour in stage 0), texture,
// texture factor, specular. Any other value reads the diffuse colour.
constexpr uint32_t argumentSources(uint32_t current) {
    return SRC_DIFFUSE | current << 4 | SRC_TEXTURE << 8 | SRC_TEXTURE_FACTOR << 12 |
           SRC_SPECULAR << 16;
}
constexpr uint32_t FIRST_STAGE_SOURCES = argumentSources(SRC_DIFFUSE);
constexpr uint32_t LATER_STAGE_SOURCES = argumentSources(SRC_CURRENT);

// The same answers for the argument values below 64 (every value whose code
// is below 5 is), one table per kind of stage: a value costs one load.
constexpr auto ARGUMENT_SOURCE_TABLES = [] {
    std::array<std::array<uint8_t, 64>, 2> tables{};
    for (uint32_t later = 0; later < 2; ++later) {
        const uint32_t sources = later ? LATER_STAGE_SOURCES : FIRST_STAGE_SOURCES;
        for (uint32_t value = 0; value < 64; ++value) {
            const uint32_t code = value & ~0x30u;
            tables[later][value] =
                static_cast<uint8_t>(code < 5 ? (sources >> (4 * code)) & 0xFu : SRC_DIFFUSE);
        }
    }
    return tables;
}();

uint32_t argumentSource(uint32_t stage, uint32_t value) {
    return value < 64 ? ARGUMENT_SOURCE_TABLES[stage != 0 ? 1 : 0][value] : SRC_DIFFUSE;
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

// The argument rewrites of operations 11-15 (multiply-add of an argument
// with its complement, the blends, and the premodulated multiply-add).
void rewriteColorArguments(PixelFftStage& st, uint32_t operation) {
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

void rewriteAlphaArguments(PixelFftStage& st, uint32_t operation) {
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

// What a stage operation writes into the key: the colour code and scale,
// and the alpha code and scale (operation 24 writes no alpha fields, an
// unknown operation none at all). A table over the operations 0-26.
struct OperationCodes {
    bool written;
    uint8_t colorCode, colorScale;
    bool alphaWritten;
    uint8_t alphaCode, alphaScale;
};

constexpr OperationCodes NOT_WRITTEN{false, 0, 0, false, 0, 0};
constexpr OperationCodes OPERATION_CODES[27] = {
    NOT_WRITTEN,                                                       // 0
    {true, OP_SELECT_ARG1, 1, true, OP_SELECT_ARG1, 1},                // 1
    {true, OP_SELECT_ARG1, 1, true, OP_SELECT_ARG1, 1},                // 2
    {true, COLOR_OP_SELECT_ARG2, 1, true, ALPHA_OP_SELECT_ARG2, 1},    // 3
    {true, OP_MODULATE, 1, true, OP_MODULATE, 1},                      // 4
    {true, OP_MODULATE, 2, true, OP_MODULATE, 2},                      // 5
    {true, OP_MODULATE, 3, true, OP_MODULATE, 3},                      // 6
    {true, OP_ADD, 1, true, OP_ADD, 1},                                // 7
    {true, OP_ADD_SIGNED, 1, true, OP_ADD_SIGNED, 1},                  // 8
    {true, OP_ADD_SIGNED, 2, true, OP_ADD_SIGNED, 2},                  // 9
    {true, OP_SUBTRACT, 1, true, OP_SUBTRACT, 1},                      // 10
    {true, COLOR_OP_MULTIPLY_ADD, 1, true, ALPHA_OP_MULTIPLY_ADD, 1},  // 11
    {true, OP_BLEND, 1, true, OP_BLEND, 1},                            // 12
    {true, OP_BLEND, 1, true, OP_BLEND, 1},                            // 13
    {true, OP_BLEND, 1, true, OP_BLEND, 1},                            // 14
    {true, COLOR_OP_MULTIPLY_ADD, 1, true, ALPHA_OP_MULTIPLY_ADD, 1},  // 15
    NOT_WRITTEN,                                                       // 16
    NOT_WRITTEN,                                                       // 17
    NOT_WRITTEN,                                                       // 18
    NOT_WRITTEN,                                                       // 19
    NOT_WRITTEN,                                                       // 20
    NOT_WRITTEN,                                                       // 21
    NOT_WRITTEN,                                                       // 22
    NOT_WRITTEN,                                                       // 23
    {true, COLOR_OP_DOT_PRODUCT, 1, false, 0, 0},                      // 24
    {true, COLOR_OP_MULTIPLY_ADD, 1, true, ALPHA_OP_MULTIPLY_ADD, 1},  // 25
    {true, OP_BLEND, 1, true, OP_BLEND, 1},                            // 26
};

const OperationCodes& operationCodes(uint32_t v) {
    return v < 27 ? OPERATION_CODES[v] : NOT_WRITTEN;
}

// Field masks of a stage's two words.
constexpr uint32_t PC_COLOR_OP_FIELDS = 0xFu << PC_COLOR_OP_SHIFT | 3u << PC_COLOR_SCALE_SHIFT;
constexpr uint32_t PC_ALPHA_OP_FIELDS = 0x1Fu << PC_ALPHA_OP_SHIFT | 3u << PC_ALPHA_SCALE_SHIFT;

// The bits of a stage's two words that no field uses: a stage's encoding
// leaves them as the key had them.
constexpr uint32_t PC_UNUSED_BITS = 3u << 30;
constexpr uint32_t PA_UNUSED_BITS = ~0u << 21;

// What a stage's walk takes from one operation: its code fields as they
// sit in the colour word (the colour code and scale for the colour
// operation, the alpha code and scale for the alpha operation), the read
// facts of the arguments it reads (nibble i masks argument i's facts, see
// ARGUMENT_CONTRIBUTIONS), and flags: a texture read of its own, argument
// rewrites (11-15), and a colour or alpha code it does not write (the key
// keeps the old one).
struct StageOperation {
    uint16_t colorFields;
    uint16_t alphaFields;
    uint32_t readMasks : 12;
    uint32_t flags : 8;
};
static_assert(sizeof(StageOperation) == 8);

constexpr uint32_t FACT_BITS = STAGE_READS_TEXTURE | STAGE_READS_DIFFUSE | STAGE_READS_SPECULAR;
constexpr uint32_t OP_READS_TEXTURE = STAGE_READS_TEXTURE;
constexpr uint32_t OP_REWRITES = 0x10;
constexpr uint32_t OP_NO_COLOR_CODE = 0x20;
constexpr uint32_t OP_NO_ALPHA_CODE = 0x40;

// Operations 0-31 (31 stands for every larger one: none of them is known).
constexpr auto STAGE_OPERATIONS = [] {
    std::array<StageOperation, 32> table{};
    for (uint32_t op = 0; op < 32; ++op) {
        const OperationCodes codes = op < 27 ? OPERATION_CODES[op] : NOT_WRITTEN;
        const uint32_t reads = operationReads(op);
        StageOperation& e = table[op];
        e.colorFields = static_cast<uint16_t>(codes.colorCode << PC_COLOR_OP_SHIFT |
                                              codes.colorScale << PC_COLOR_SCALE_SHIFT);
        e.alphaFields = static_cast<uint16_t>(codes.alphaCode << PC_ALPHA_OP_SHIFT |
                                              codes.alphaScale << PC_ALPHA_SCALE_SHIFT);
        uint32_t masks = 0;
        for (uint32_t i = 0; i < 3; ++i)
            if (reads & 1u << i) masks |= FACT_BITS << (4 * i);
        e.readMasks = masks;
        e.flags = (reads & SLOTS_AND_TEXTURE ? OP_READS_TEXTURE : 0) |
                  (op >= 11 && op <= 15 ? OP_REWRITES : 0) |
                  (codes.written ? 0 : OP_NO_COLOR_CODE) |
                  (codes.alphaWritten ? 0 : OP_NO_ALPHA_CODE);
    }
    return table;
}();

StageOperation stageOperation(uint32_t op) { return STAGE_OPERATIONS[op < 32 ? op : 31]; }

// What one argument value below 64 adds to a stage's words, per kind of
// stage (the current colour, 1, is the diffuse colour in stage 0) and per
// argument slot (colour arguments 0-2, alpha arguments 0-2): the low word
// is the colour word's part (a source code) and the high word the alpha
// word's (a source code, a modifier or complement bit). Codes 0-4 name a
// source, any other reads the diffuse colour. The argument's read facts
// (STAGE_READS_ bits) ride in bits no field takes: a colour argument's at
// nibble i of the low word (bits 1-11), an alpha argument's at nibble i of
// the high word's bits 20-31.
constexpr uint32_t ALPHA_FACTS_SHIFT = 20;
constexpr auto ARGUMENT_CONTRIBUTIONS = [] {
    std::array<std::array<std::array<uint64_t, 64>, 6>, 2> tables{};
    for (uint32_t later = 0; later < 2; ++later) {
        for (uint32_t value = 0; value < 64; ++value) {
            const uint64_t source = ARGUMENT_SOURCE_TABLES[later][value];
            const uint32_t code = value & ~0x30u;
            uint64_t fact = 0;
            if (code == 2) fact = STAGE_READS_TEXTURE;
            if (code == 0 || (code == 1 && !later)) fact = STAGE_READS_DIFFUSE;
            if (code == 4) fact = STAGE_READS_SPECULAR;
            const uint64_t modifier = (value >> 4) & 3, complement = (value >> 4) & 1;
            auto& t = tables[later];
            for (uint32_t i = 0; i < 3; ++i)
                t[i][value] = source << (PC_COLOR_ARG_SHIFT + 4 * i) | fact << (4 * i) |
                              modifier << (32 + PA_COLOR_MOD_SHIFT + 2 * i);
            t[3][value] = source << PC_ALPHA_ARG0_SHIFT |
                          complement << (32 + PA_ALPHA_COMPLEMENT_SHIFT) |
                          fact << (32 + ALPHA_FACTS_SHIFT);
            t[4][value] = source << (32 + PA_ALPHA_ARG1_SHIFT) |
                          complement << (32 + PA_ALPHA_COMPLEMENT_SHIFT + 1) |
                          fact << (32 + ALPHA_FACTS_SHIFT + 4);
            t[5][value] = source << (32 + PA_ALPHA_ARG2_SHIFT) |
                          complement << (32 + PA_ALPHA_COMPLEMENT_SHIFT + 2) |
                          fact << (32 + ALPHA_FACTS_SHIFT + 8);
        }
    }
    return tables;
}();

// The facts of three arguments, one per nibble, reduced to one nibble.
constexpr uint32_t foldFacts(uint32_t nibbles) {
    return (nibbles | nibbles >> 4 | nibbles >> 8) & FACT_BITS;
}

// The argument rewrites of the operations 11-15 applied to a stage's kept
// words (out of line: few stages use them).
[[gnu::noinline]] void rewriteStageArguments(FftStage& stage) {
    PixelFftStage st{stage.pixelColorWord, stage.pixelAlphaWord};
    if (stage.colorOp >= 11 && stage.colorOp <= 15) rewriteColorArguments(st, stage.colorOp);
    if (stage.alphaOp >= 11 && stage.alphaOp <= 15) rewriteAlphaArguments(st, stage.alphaOp);
    stage.pixelColorWord = st.colorWord;
    stage.pixelAlphaWord = st.alphaWord;
}

}  // namespace

uint32_t derivePixelStage(FftStage& stage, uint32_t s) {
    uint32_t c0 = stage.colorArgs[0], c1 = stage.colorArgs[1], c2 = stage.colorArgs[2];
    uint32_t a0 = stage.alphaArgs[0], a1 = stage.alphaArgs[1], a2 = stage.alphaArgs[2];
    // A value above 63 reads the diffuse colour with its modifier bits, as
    // code 5 does.
    if ((c0 | c1 | c2 | a0 | a1 | a2) >= 64) {
        const auto small = [](uint32_t value) { return value < 64 ? value : (value & 0x30) | 5; };
        c0 = small(c0), c1 = small(c1), c2 = small(c2);
        a0 = small(a0), a1 = small(a1), a2 = small(a2);
    }
    const auto& contributions = ARGUMENT_CONTRIBUTIONS[s != 0 ? 1 : 0];
    const uint64_t words = contributions[0][c0] | contributions[1][c1] | contributions[2][c2] |
                           contributions[3][a0] | contributions[4][a1] | contributions[5][a2];
    const auto low = static_cast<uint32_t>(words), high = static_cast<uint32_t>(words >> 32);
    const StageOperation color = stageOperation(stage.colorOp);
    const StageOperation alpha = stageOperation(stage.alphaOp);
    // The facts of the arguments each operation reads (the colour and alpha
    // arguments' nibbles line up, so one fold takes both).
    const uint32_t reads =
        foldFacts((low & color.readMasks) | ((high >> ALPHA_FACTS_SHIFT) & alpha.readMasks)) |
        ((color.flags | alpha.flags) & OP_READS_TEXTURE);
    const uint32_t texture = (reads & STAGE_READS_TEXTURE) ? 1 : 0;
    stage.readsTexture = texture;
    stage.readsDiffuse = (reads & STAGE_READS_DIFFUSE) ? 1 : 0;
    stage.readsSpecular = (reads & STAGE_READS_SPECULAR) ? 1 : 0;
    stage.pixelColorWord = (low & ~0xFFFu) | PC_ACTIVE | color.colorFields | alpha.alphaFields;
    stage.pixelAlphaWord =
        (high & ~(~0u << ALPHA_FACTS_SHIFT)) | (stage.projected ? PA_PROJECTED : 0) |
        (stage.transformCount & 3) << PA_TRANSFORM_COUNT_SHIFT | (texture ? PA_SAMPLES : 0);
    stage.pixelColorKept = PC_UNUSED_BITS |
                           (color.flags & OP_NO_COLOR_CODE ? PC_COLOR_OP_FIELDS : 0) |
                           (alpha.flags & OP_NO_ALPHA_CODE ? PC_ALPHA_OP_FIELDS : 0);
    // The few operations that rewrite arguments do so after the rest.
    if ((color.flags | alpha.flags) & OP_REWRITES) rewriteStageArguments(stage);
    return reads;
}

void deriveVertexStage(FftStage& stage, bool processVertices) {
    uint32_t field = VS_ACTIVE | (stage.genCoordIndex() & 7) << VS_COORD_INDEX_SHIFT;
    // As a mask over the key word with the field in its low half: the other
    // stage's half is kept whole.
    uint32_t kept = ~(VS_ACTIVE | VS_MATRIX | VS_TEXGEN_MASK | VS_SAMPLES | VS_COORD_INDEX_MASK |
                      VS_TRANSFORM_COUNT_MASK);
    if (processVertices)
        field |= (stage.transformCount & 3) << VS_TRANSFORM_COUNT_SHIFT;
    else
        kept |= VS_TRANSFORM_COUNT_MASK;
    uint32_t generation = 0;  // 1 from the normal, 2 the position, 4 the reflection
    if (stage.readsTexture) {
        field |= VS_SAMPLES | (stage.textureMatrixIdentity ? 0 : VS_MATRIX);
        switch (stage.genMode) {
            case 0x10000: generation = 1; break;
            case 0x20000: generation = 2; break;
            case 0x30000: generation = 4; break;
            default: break;
        }
        field |= generation << VS_TEXGEN_SHIFT;
    }
    stage.vertexField = field;
    stage.vertexFieldKept = kept;
    // Generation 1 (normal) and 4 (reflection) read the normal, 2 the position.
    stage.vertexUsage =
        (stage.readsDiffuse ? VK_USES_DIFFUSE : 0) | (stage.readsSpecular ? VK_USES_SPECULAR : 0) |
        (generation & 5 ? VK_TEXGEN_NORMAL : 0) | (generation & 2 ? VK_TEXGEN_POSITION : 0);
}

namespace {

// The phases below are written apart for reading; inlined into one
// function, the key's words stay in registers.
#define ALWAYS_INLINE [[gnu::always_inline]] inline

// One update of the vertex key: the key's words W0 (usage), W3 (lighting)
// and W4 (control) are read, each section rewrites the fields it owns from
// its inputs when they changed, and the words are stored back. The stage
// fields (W1, W2) are rewritten in place.
class VertexKeyUpdate {
public:
    VertexKeyUpdate(const FixedFunctionState& state, uint32_t changes, VertexFftKey& key,
                    VertexFogParams& fog)
        : state_(state),
          rs_(state.renderStates),
          changes_(changes),
          key_(key),
          fog_(fog),
          w0_(key.usage),
          w3_(key.lighting),
          w4_(key.control) {}

    ALWAYS_INLINE void run() {
        controlAndPosition();
        w3_ = (w3_ & ~VL_SPECULAR) | (rs_[RS_SPECULAR_ENABLE] & 1) << 3;
        if ((state_.stateChanges & STATE_CHANGE_LIGHTING) &&
            (changes_ & (PENDING_LIGHTING | PENDING_LIGHTS | PENDING_STREAM)))
            lighting();
        if ((state_.stateChanges & STATE_CHANGE_FOG) &&
            (changes_ & (PENDING_FOG | PENDING_PROJECTION)))
            fogSection();
        // The stage fields and the usage bits they give read only the stage
        // blocks, the vertex format and the mode; of a stage's operations
        // and arguments only the facts they give, whose change marks the
        // whole stage.
        if (changes_ & (PENDING_STAGES | PENDING_STREAM | PENDING_PROCESS_VERTICES)) stages();
        if (w4_ & VC_PROCESS_VERTICES) processVertices();
        eyeSpace();
        key_.usage = w0_;
        key_.lighting = w3_;
        key_.control = w4_;
    }

private:
    // 1-2. Control basics and the position variant (its identity test only
    // when the matrices or the vertex format changed).
    ALWAYS_INLINE void controlAndPosition() {
        w4_ &= ~(VC_PREBUILT | VC_NO_DIFFUSE | VC_PROCESS_VERTICES);
        if (!(state_.vertexFvf & FVF_DIFFUSE)) w4_ |= VC_NO_DIFFUSE;
        if (state_.processVertices) w4_ |= VC_PROCESS_VERTICES;
        if (!(changes_ & (PENDING_TRANSFORMS | PENDING_COMBINED_IDENTITY | PENDING_STREAM))) return;
        uint32_t variant = POSITION_GENERAL;
        if (pretransformed())
            variant = POSITION_PRETRANSFORMED;
        else if (state_.combinedIdentity ? *state_.combinedIdentity
                                         : state_.combined && isIdentityMatrix(state_.combined))
            variant = POSITION_IDENTITY;
        w4_ = (w4_ & ~VC_POSITION_MASK) | variant << VC_POSITION_SHIFT;
    }

    // 4. Lighting: the switches, the material sources and the enabled and
    // positional lights.
    ALWAYS_INLINE void lighting() {
        if (rs_[RS_LIGHTING] == 0) {
            w3_ &= VL_NO_NORMAL | VL_SPECULAR | 0xF0000000u;
            return;
        }
        // The normalisation bit is written by the eye-space step, which
        // always runs after this section.
        w3_ |= VL_LIGHTING;
        w3_ = placeField(w3_, 4, 1, rs_[RS_LOCAL_VIEWER] & 1);
        // The material field: the colour-vertex bit, then the diffuse,
        // specular and ambient sources in two bits each.
        const uint32_t diffuse = rs_[RS_DIFFUSE_MATERIAL_SOURCE];
        const uint32_t specular = rs_[RS_SPECULAR_MATERIAL_SOURCE];
        const uint32_t ambient = rs_[RS_AMBIENT_MATERIAL_SOURCE];
        uint32_t field;
        if (rs_[RS_COLOR_VERTEX] == 0) {
            field = ((diffuse & 3) | (specular & 3) << 2 | (ambient & 3) << 4) << 1;
        } else {
            // Source 1 (the diffuse colour) or 2 (the specular) falls back to
            // the material (0) when the vertices do not carry that colour:
            // below 3 a source is masked with the carried colours (bit 0 the
            // diffuse, bit 1 the specular), which clears exactly those two.
            static_assert(FVF_SPECULAR == 2 * FVF_DIFFUSE, "the carried colours are adjacent bits");
            const uint32_t carried = (state_.vertexFvf / FVF_DIFFUSE) & 3;
            if (diffuse < 3 && specular < 3 && ambient < 3) {
                // The usual values: one mask with the carried colours in each
                // pair; the six bits are not all clear exactly when adding 63
                // carries into bit 6.
                const uint32_t sources = (diffuse | specular << 2 | ambient << 4) & carried * 0x15u;
                field = (sources + 0x3Fu) >> 6 | sources << 1;
            } else {
                const auto resolve = [carried](uint32_t s) { return s < 3 ? s & carried : s; };
                const uint32_t d = resolve(diffuse), s = resolve(specular), a = resolve(ambient);
                field = ((d | s | a) != 0 ? 1 : 0) | ((d & 3) | (s & 3) << 2 | (a & 3) << 4) << 1;
            }
        }
        w3_ = placeField(w3_, 5, 7, field);
        const uint32_t enabled = state_.lightEnableBits & 0xFF;
        const uint32_t positional =
            state_.lightPositionalBits ? *state_.lightPositionalBits & enabled : 0;
        w3_ = (w3_ & ~0x0FFFF000u) | enabled << VL_LIGHT_ENABLE_SHIFT |
              positional << VL_LIGHT_POSITIONAL_SHIFT;
    }

    // 5. Fog: the kind of fog, the table fog's projection test, and the
    // vertex fog's mode with its parameters.
    ALWAYS_INLINE void fogSection() {
        w0_ &= ~(VK_FOG_ENABLE | VK_VERTEX_FOG | VK_TABLE_FOG);
        const uint32_t fogOn = rs_[RS_FOG_ENABLE];
        const uint32_t tableMode = rs_[RS_FOG_TABLE_MODE];
        const uint32_t vertexMode = rs_[RS_FOG_VERTEX_MODE];
        if (!fogOn) return;
        w0_ |= VK_FOG_ENABLE;
        // Without a table mode the fog is computed per vertex; with one, it
        // is the table fog unless a vertex mode is set too.
        if (tableMode == 0) {
            w0_ |= VK_VERTEX_FOG;
            w3_ = placeField(w3_, VL_FOG_MODE_SHIFT, 2, vertexFogMode(vertexMode));
            w4_ = placeField(w4_, VC_RANGE_FOG_SHIFT, 2, rs_[RS_RANGE_FOG_ENABLE] ? 2 : 1);
        } else if (vertexMode == 0) {
            w0_ |= VK_TABLE_FOG;
            w3_ |= VL_TABLE_FOG;
            w3_ = placeField(w3_, 28, 1, projectionIsAffine(state_) ? 0 : 1);
        }
    }

    // The vertex fog mode's code (0 for an unknown mode, which also clears
    // the vertex-fog bit) and its parameters.
    ALWAYS_INLINE uint32_t vertexFogMode(uint32_t vertexMode) {
        const float density = asFloat(rs_[RS_FOG_DENSITY]);
        switch (vertexMode) {
            case 0: return 0;
            case 1:
                fog_.offset = 0.0f;
                fog_.scale = -density;
                return 1;
            case 2:
                fog_.offset = 0.0f;
                fog_.scale = -(density * density);
                return 2;
            case 3: {
                const float start = asFloat(rs_[RS_FOG_START]);
                const float end = asFloat(rs_[RS_FOG_END]);
                fog_.linearStart = start;
                fog_.linearEnd = end;
                if (end == start) {
                    fog_.offset = 1.0f;
                    fog_.scale = 1.0f;
                } else {
                    const float f = 1.0f / (end - start);
                    fog_.offset = end * f;
                    fog_.scale = -f;
                }
                return 3;
            }
            default: w0_ &= ~VK_VERTEX_FOG; return 0;
        }
    }

    // 6. Texture stages. A stage whose block, facts, the vertex format and
    // the mode did not change keeps its field; the usage bits are gathered
    // again from every enabled stage. The field and usage bits come derived
    // with the stage facts; over transformed positions the texture matrix
    // and coordinate generation do not apply.
    ALWAYS_INLINE void stages() {
        w4_ &= ~VC_STAGE_ACTIVE;
        w0_ &= ~(VK_USES_DIFFUSE | VK_USES_SPECULAR | VK_TEXGEN_NORMAL | VK_TEXGEN_POSITION);
        const FftStage* stages = state_.stages;
        const uint32_t everyStage = changes_ & (PENDING_STREAM | PENDING_PROCESS_VERTICES);
        // Unrolled: each stage's shift and word are then constants.
#pragma GCC unroll 4
        for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
            const FftStage& stage = stages[s];
            const uint32_t shift = 16 * (s & 1);
            uint32_t& word = key_.stageBits[s >> 1];
            if (!stage.enabled) {
                // Cleared in place: most stages are off at most states.
                word &= ~((0x1Fu | VS_COORD_INDEX_MASK) << shift);
                continue;
            }
            if (everyStage || (changes_ & (PENDING_STAGE0 << s)))
                word = (word & std::rotl(stage.vertexFieldKept, static_cast<int>(shift))) |
                       stage.vertexField << shift;
            w4_ |= VC_STAGE_ACTIVE;
            w0_ |= stage.vertexUsage;
        }
        // Over transformed positions the texture matrix and the coordinate
        // generation do not apply: their bits are cleared from every field
        // (a stage that is off has them clear already, and no kept part of
        // a field holds them) and from the usage bits, after the loop, so
        // the usual case pays one test.
        if (pretransformed()) {
            constexpr uint32_t BOTH_HALVES = 0x00010001u;
            for (uint32_t& word : key_.stageBits)
                word &= ~((VS_MATRIX | VS_TEXGEN_MASK) * BOTH_HALVES);
            w0_ &= ~(VK_TEXGEN_NORMAL | VK_TEXGEN_POSITION);
        }
    }

    // 7. Process-vertices part.
    ALWAYS_INLINE void processVertices() {
        w4_ = placeField(w4_, 6, 1, rs_[RS_STATE_36] != 0 ? 1 : 0);
        w4_ = placeField(w4_, 3, 1, state_.processFlags == 1 ? 1 : 0);
        const uint32_t fvf = (w3_ & VL_LIGHTING) ? state_.destinationFvf : state_.vertexFvf;
        w4_ = placeField(w4_, 4, 1, (fvf & FVF_DIFFUSE) ? 1 : 0);
        w4_ = placeField(w4_, 5, 1, (fvf & FVF_SPECULAR) ? 1 : 0);
    }

    // 8-10. Normalisation, the eye-space needs and the missing normal.
    ALWAYS_INLINE void eyeSpace() {
        const uint32_t normalize = rs_[RS_LIGHTING] != 0 && rs_[RS_NORMALIZE_NORMALS] != 0;
        const uint32_t noNormal = (state_.vertexFvf & FVF_NORMAL_MASK) == 0;
        // Unlit, none of the three is needed but by the fog and the
        // coordinate generation; lit, the eye normal and position always
        // are, and the eye vector for a local viewer's specular or a
        // positional light.
        uint32_t needs;
        if (w3_ & VL_LIGHTING) {
            const bool eyeVector =
                ((w3_ & VL_SPECULAR) && (w3_ & VL_LOCAL_VIEWER)) || (w3_ & 0x0FF00000u);
            needs = VC_EYE_NORMAL | VC_EYE_POSITION | (eyeVector ? VC_EYE_VECTOR : 0);
        } else {
            needs = (w0_ & VK_TEXGEN_NORMAL ? VC_EYE_NORMAL : 0) |
                    (w0_ & (VK_VERTEX_FOG | VK_TABLE_FOG | VK_TEXGEN_NORMAL | VK_TEXGEN_POSITION)
                         ? VC_EYE_POSITION
                         : 0);
        }
        w4_ = (w4_ & ~(VC_EYE_VECTOR | VC_EYE_NORMAL | VC_EYE_POSITION)) | needs;
        w3_ = (w3_ & ~(VL_NO_NORMAL | VL_NORMALIZE)) | noNormal << 1 | normalize << 2;
    }

    // Read where it is tested rather than held: a register is worth more
    // than the load.
    bool pretransformed() const { return (state_.vertexFormatFlags & VB_FLAG_PRETRANSFORMED) != 0; }

    const FixedFunctionState& state_;
    const uint32_t* rs_;
    const uint32_t changes_;
    VertexFftKey& key_;
    VertexFogParams& fog_;
    uint32_t w0_, w3_, w4_;
};

#undef ALWAYS_INLINE

}  // namespace

// The identity as stored words: the diagonal 1.0, everything else +0.0.
constexpr uint32_t IDENTITY_WORDS[16] = {ONE_BITS, 0, 0,        0, 0, ONE_BITS, 0, 0,
                                         0,        0, ONE_BITS, 0, 0, 0,        0, ONE_BITS};

bool isIdentityMatrix(const float matrix[16]) {
    return std::memcmp(matrix, IDENTITY_WORDS, sizeof IDENTITY_WORDS) == 0;
}

bool isIdentityMatrix(const uint32_t words[16]) {
    return std::memcmp(words, IDENTITY_WORDS, sizeof IDENTITY_WORDS) == 0;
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
    const OperationCodes& codes = operationCodes(operation);
    if (!codes.written) return;
    PixelFftStage& st = key.stages[stage];
    st.colorWord = setField(st.colorWord, PC_COLOR_OP_SHIFT, 4, codes.colorCode);
    st.colorWord = setField(st.colorWord, PC_COLOR_SCALE_SHIFT, 2, codes.colorScale);
    rewriteColorArguments(st, operation);
}

void encodeAlphaOperation(PixelFftKey& key, uint32_t stage, uint32_t operation) {
    const OperationCodes& codes = operationCodes(operation);
    if (!codes.alphaWritten) return;
    PixelFftStage& st = key.stages[stage];
    st.colorWord = setField(st.colorWord, PC_ALPHA_OP_SHIFT, 5, codes.alphaCode);
    st.colorWord = setField(st.colorWord, PC_ALPHA_SCALE_SHIFT, 2, codes.alphaScale);
    rewriteAlphaArguments(st, operation);
}

void updateVertexKey(const FixedFunctionState& state, uint32_t changes, VertexFftKey& key,
                     VertexFogParams& fog) {
    VertexKeyUpdate update{state, changes, key, fog};
    update.run();
}

namespace {
uint32_t pixelStages(const FixedFunctionState& state, uint32_t changes, PixelFftKey& key,
                     uint32_t p0);
}  // namespace

void updatePixelKey(const FixedFunctionState& state, uint32_t changes, PixelFftKey& key,
                    PixelFogParams& fog) {
    const uint32_t* rs = state.renderStates;
    uint32_t p0 = key.flags;

    // 1. Fog section.
    if ((state.stateChanges & STATE_CHANGE_FOG) && (changes & (PENDING_FOG | PENDING_PROJECTION))) {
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
    p0 = (p0 & ~PK_SPECULAR) | (rs[RS_SPECULAR_ENABLE] & 1) << 1;

    // 3-4. Stages: an enabled stage whose facts may have changed is encoded
    // again; the stage bits of word 0 read only the stages and the mode.
    if (changes & (PENDING_STAGES | PENDING_STAGE_OPS | PENDING_PROCESS_VERTICES))
        p0 = pixelStages(state, changes, key, p0);
    key.flags = p0;
}

namespace {

// A stage's two key words from the words derived with its facts: the
// colour word keeps the bits its kept mask names, the alpha word its unused
// top bits. On a little-endian machine both words are merged as one 64-bit
// value (the key's and the block's words lie side by side, colour first),
// which the compiler would otherwise pair into vector operations.
[[gnu::always_inline]] inline void mergeStageWords(PixelFftStage& st, const FftStage& stage) {
    static_assert(offsetof(PixelFftStage, alphaWord) == offsetof(PixelFftStage, colorWord) + 4);
    static_assert(offsetof(FftStage, pixelAlphaWord) == offsetof(FftStage, pixelColorWord) + 4);
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t words, derived;
        std::memcpy(&words, &st, sizeof words);
        std::memcpy(&derived, &stage.pixelColorWord, sizeof derived);
        words = (words & (stage.pixelColorKept | uint64_t{PA_UNUSED_BITS} << 32)) | derived;
        std::memcpy(&st, &words, sizeof words);
    } else {
        st.colorWord = (st.colorWord & stage.pixelColorKept) | stage.pixelColorWord;
        st.alphaWord = (st.alphaWord & PA_UNUSED_BITS) | stage.pixelAlphaWord;
    }
}

// Word 0 with its stage bits gathered again, and the stages whose block or
// mode changed encoded again.
uint32_t pixelStages(const FixedFunctionState& state, uint32_t changes, PixelFftKey& key,
                     uint32_t p0) {
    p0 &= ~PK_STAGE_ACTIVE;
    bool stageSpecular = false;
    const FftStage* stages = state.stages;
#pragma GCC unroll 4
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        const FftStage& stage = stages[s];
        PixelFftStage& st = key.stages[s];
        if (!stage.enabled) {
            st.colorWord &= ~PC_ACTIVE;
            continue;
        }
        // The stage's words are derived with its facts, which entering or
        // leaving process-vertices mode may change for any stage.
        if (changes & (((PENDING_STAGE0 | PENDING_STAGE_OPS0) << s) | PENDING_PROCESS_VERTICES))
            mergeStageWords(st, stage);
        stageSpecular |= stage.readsSpecular != 0;
        p0 |= PK_STAGE_ACTIVE;
    }

    return placeField(p0, 2, 1, stageSpecular ? 1 : 0);
}

}  // namespace

}  // namespace d3dm::fft
