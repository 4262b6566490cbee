// Fixed-function keys: the facts of the fixed-function state that change a
// generated program.
//
// Two draws whose keys are equal byte for byte use the same program. The
// keys are rebuilt in place before each draw whose pre-draw step runs: the
// fog and lighting sections run only once their state-change flag has been
// set, and an inactive stage keeps its old operation fields, so a key is
// never zeroed between builds. A running stage's pixel words are derived
// with its facts (derivePixelStage) and copied into the pixel key. Values that do not change the program (fog
// start, end and density) are computed beside the keys as fog parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "driver/fft/FftState.h"

namespace d3dm::fft {

// ---------------------------------------------------------------------------
// VertexFftKey: five words.

struct VertexFftKey {
    uint32_t usage;         // W0
    uint32_t stageBits[2];  // W1, W2: one 16-bit field per stage
    uint32_t lighting;      // W3
    uint32_t control;       // W4

    // Byte for byte (the words have no padding): compilers compare a few
    // words at a time rather than test member by member.
    bool operator==(const VertexFftKey& other) const {
        return std::memcmp(this, &other, sizeof *this) == 0;
    }

    uint32_t stageField(uint32_t s) const { return (stageBits[s >> 1] >> (16 * (s & 1))) & 0xFFFF; }
    void setStageField(uint32_t s, uint32_t field) {
        const uint32_t shift = 16 * (s & 1);
        stageBits[s >> 1] = (stageBits[s >> 1] & ~(0xFFFFu << shift)) | ((field & 0xFFFF) << shift);
    }
    uint32_t positionVariant() const { return (control >> 7) & 3; }
};
// operator== compares bytes: every byte of a key belongs to a word.
static_assert(std::has_unique_object_representations_v<VertexFftKey>);
static_assert(sizeof(VertexFftKey) == 20);
static_assert(offsetof(VertexFftKey, usage) == 0);
static_assert(offsetof(VertexFftKey, stageBits) == 4);
static_assert(offsetof(VertexFftKey, lighting) == 12);
static_assert(offsetof(VertexFftKey, control) == 16);

constexpr uint32_t VERTEX_KEY_WORDS = 5;

// W0 usage bits.
constexpr uint32_t VK_USES_DIFFUSE = 1u << 0;
constexpr uint32_t VK_USES_SPECULAR = 1u << 1;
constexpr uint32_t VK_FOG_ENABLE = 1u << 2;
constexpr uint32_t VK_VERTEX_FOG = 1u << 7;
constexpr uint32_t VK_TABLE_FOG = 1u << 8;
constexpr uint32_t VK_TEXGEN_NORMAL = 1u << 10;
constexpr uint32_t VK_TEXGEN_POSITION = 1u << 11;

// Stage field bits.
constexpr uint32_t VS_ACTIVE = 1u << 0;
constexpr uint32_t VS_MATRIX = 1u << 1;
constexpr uint32_t VS_TEXGEN_SHIFT = 2;  // 3 bits: 1 normal, 2 position, 4 reflection
constexpr uint32_t VS_TEXGEN_MASK = 7u << 2;
constexpr uint32_t VS_SAMPLES = 1u << 5;
constexpr uint32_t VS_TRANSFORM_COUNT_SHIFT = 6;
constexpr uint32_t VS_TRANSFORM_COUNT_MASK = 3u << 6;
constexpr uint32_t VS_COORD_INDEX_SHIFT = 8;
constexpr uint32_t VS_COORD_INDEX_MASK = 7u << 8;

// W3 lighting bits.
constexpr uint32_t VL_LIGHTING = 1u << 0;
constexpr uint32_t VL_NO_NORMAL = 1u << 1;
constexpr uint32_t VL_NORMALIZE = 1u << 2;
constexpr uint32_t VL_SPECULAR = 1u << 3;
constexpr uint32_t VL_LOCAL_VIEWER = 1u << 4;
constexpr uint32_t VL_COLOR_VERTEX = 1u << 5;
constexpr uint32_t VL_DIFFUSE_SOURCE_SHIFT = 6;
constexpr uint32_t VL_SPECULAR_SOURCE_SHIFT = 8;
constexpr uint32_t VL_AMBIENT_SOURCE_SHIFT = 10;
constexpr uint32_t VL_LIGHT_ENABLE_SHIFT = 12;
constexpr uint32_t VL_LIGHT_POSITIONAL_SHIFT = 20;
constexpr uint32_t VL_TABLE_FOG_NOT_AFFINE = 1u << 28;
constexpr uint32_t VL_TABLE_FOG = 1u << 29;
constexpr uint32_t VL_FOG_MODE_SHIFT = 30;

// W4 control bits.
constexpr uint32_t VC_NO_DIFFUSE = 1u << 1;
constexpr uint32_t VC_PROCESS_VERTICES = 1u << 2;
constexpr uint32_t VC_COPY_MODE = 1u << 3;
constexpr uint32_t VC_DEST_DIFFUSE = 1u << 4;
constexpr uint32_t VC_DEST_SPECULAR = 1u << 5;
constexpr uint32_t VC_CLIP_FLAGS = 1u << 6;
constexpr uint32_t VC_POSITION_SHIFT = 7;
constexpr uint32_t VC_POSITION_MASK = 3u << 7;
constexpr uint32_t VC_STAGE_ACTIVE = 1u << 9;
constexpr uint32_t VC_EYE_VECTOR = 1u << 10;
constexpr uint32_t VC_EYE_NORMAL = 1u << 11;
constexpr uint32_t VC_EYE_POSITION = 1u << 12;
constexpr uint32_t VC_RANGE_FOG_SHIFT = 13;
constexpr uint32_t VC_RANGE_FOG_MASK = 3u << 13;
constexpr uint32_t VC_PREBUILT = 1u << 15;

constexpr uint32_t POSITION_GENERAL = 0;
constexpr uint32_t POSITION_IDENTITY = 1;
constexpr uint32_t POSITION_PRETRANSFORMED = 2;

struct VertexFogParams {
    float linearStart;
    float linearEnd;
    float offset;
    float scale;
};

// ---------------------------------------------------------------------------
// PixelFftKey: nine words.

struct PixelFftStage {
    uint32_t colorWord;
    uint32_t alphaWord;
    bool operator==(const PixelFftStage&) const = default;
};

struct PixelFftKey {
    uint32_t flags;
    PixelFftStage stages[FFT_STAGE_COUNT];

    bool operator==(const PixelFftKey& other) const {
        return std::memcmp(this, &other, sizeof *this) == 0;
    }

    uint32_t fogKind() const { return (flags >> 16) & 3; }
};
// operator== compares bytes: every byte of a key belongs to a word.
static_assert(std::has_unique_object_representations_v<PixelFftKey>);
static_assert(sizeof(PixelFftKey) == 36);
static_assert(offsetof(PixelFftKey, stages) == 4);
static_assert(offsetof(PixelFftKey, stages[1].alphaWord) == 16);

constexpr uint32_t PIXEL_KEY_WORDS = 9;

// Word 0 flags.
constexpr uint32_t PK_SPECULAR = 1u << 1;
constexpr uint32_t PK_STAGE_SPECULAR = 1u << 2;
constexpr uint32_t PK_TABLE_MODE_SHIFT = 3;
constexpr uint32_t PK_TABLE_MODE_MASK = 3u << 3;
constexpr uint32_t PK_STAGE_ACTIVE = 1u << 8;
constexpr uint32_t PK_AFFINE_PROJECTION = 1u << 15;
constexpr uint32_t PK_FOG_KIND_SHIFT = 16;
constexpr uint32_t PK_FOG_KIND_MASK = 3u << 16;

constexpr uint32_t FOG_NONE = 0;
constexpr uint32_t FOG_VERTEX = 1;
constexpr uint32_t FOG_TABLE = 2;

// Colour word.
constexpr uint32_t PC_ACTIVE = 1u << 0;
constexpr uint32_t PC_COLOR_OP_SHIFT = 1;     // 4 bits
constexpr uint32_t PC_COLOR_SCALE_SHIFT = 5;  // 2 bits
constexpr uint32_t PC_ALPHA_OP_SHIFT = 7;     // 5 bits
constexpr uint32_t PC_ALPHA_SCALE_SHIFT = 12;
constexpr uint32_t PC_COLOR_ARG_SHIFT = 14;  // + 4i
constexpr uint32_t PC_ALPHA_ARG0_SHIFT = 26;
// Alpha word.
constexpr uint32_t PA_ALPHA_ARG1_SHIFT = 0;
constexpr uint32_t PA_ALPHA_ARG2_SHIFT = 4;
constexpr uint32_t PA_COLOR_MOD_SHIFT = 8;          // + 2i
constexpr uint32_t PA_ALPHA_COMPLEMENT_SHIFT = 14;  // + i
constexpr uint32_t PA_PROJECTED = 1u << 17;
constexpr uint32_t PA_TRANSFORM_COUNT_SHIFT = 18;
constexpr uint32_t PA_SAMPLES = 1u << 20;

// Argument source codes.
constexpr uint32_t SRC_TEXTURE = 0;
constexpr uint32_t SRC_TEXTURE_FACTOR = 1;
constexpr uint32_t SRC_DIFFUSE = 2;
constexpr uint32_t SRC_CURRENT = 3;
constexpr uint32_t SRC_SPECULAR = 15;

// Colour and alpha operation codes.
enum CombinerCode : uint32_t {
    OP_SELECT_ARG1 = 0,
    OP_MODULATE = 1,
    OP_ADD = 2,
    OP_ADD_SIGNED = 3,
    OP_BLEND = 4,
    OP_SUBTRACT = 5,
    ALPHA_OP_SELECT_ARG2 = 6,
    ALPHA_OP_MULTIPLY_ADD = 7,
    COLOR_OP_DOT_PRODUCT = 7,
    COLOR_OP_SELECT_ARG2 = 8,
    COLOR_OP_MULTIPLY_ADD = 9,
};

struct PixelFogParams {
    float start;
    float end;
    float offset;
    float scale;
};

// ---------------------------------------------------------------------------

// True when the diagonal words are exactly 1.0 and the others exactly 0
// (bit patterns: -0.0 is not zero).
bool isIdentityMatrix(const float matrix[16]);
bool isIdentityMatrix(const uint32_t words[16]);

// Bucket index of a key of `count` words in a table of `buckets` buckets.
uint32_t hashKeyWords(uint32_t count, uint32_t buckets, const uint32_t* words);

// Update the key and fog parameters in place, for a key last built from
// the state as it was before the PendingChange bits `changes`: only the
// sections (and the stages) that read what changed run again. Each
// section's fields depend only on its inputs and on the fields it finds,
// and running a section twice on the same inputs leaves them as once did,
// so the result equals a rebuild.
void updateVertexKey(const FixedFunctionState& state, uint32_t changes, VertexFftKey& key,
                     VertexFogParams& fog);
void updatePixelKey(const FixedFunctionState& state, uint32_t changes, PixelFftKey& key,
                    PixelFogParams& fog);

// Rebuild the key and fog parameters in place from the state: the update
// with every change pending (inline, so a rebuild is one call).
inline void buildVertexKey(const FixedFunctionState& state, VertexFftKey& key,
                           VertexFogParams& fog) {
    updateVertexKey(state, PENDING_ALL, key, fog);
}
inline void buildPixelKey(const FixedFunctionState& state, PixelFftKey& key, PixelFogParams& fog) {
    updatePixelKey(state, PENDING_ALL, key, fog);
}

// The PendingChange bits whose state each key reads: with none of them
// set, an update leaves the key as it is.
// The vertex key reads the world and view matrices only through the
// identity test of the combined matrix: a caller that marks every change of
// that test's answer (as a context does) need not mark them for the key.
constexpr uint32_t VERTEX_KEY_INPUTS = PENDING_FOG | PENDING_SPECULAR_ENABLE | PENDING_LIGHTING |
                                       PENDING_LIGHTS | PENDING_STATE_36 | PENDING_PROJECTION |
                                       PENDING_COMBINED_IDENTITY | PENDING_STREAM |
                                       PENDING_PROCESS_VERTICES | PENDING_STAGES;
constexpr uint32_t PIXEL_KEY_INPUTS = PENDING_FOG | PENDING_SPECULAR_ENABLE | PENDING_PROJECTION |
                                      PENDING_PROCESS_VERTICES | PENDING_STAGES | PENDING_STAGE_OPS;

// The argument slots a stage operation reads (bit i: argument i), with
// SLOTS_AND_TEXTURE for a texture read of its own: 2 reads argument 1, 3
// argument 2, 25 and 26 all three, 13 and 15 arguments 1 and 2 and the
// texture, the other known operations from 4 to 24 (but 22 and 23)
// arguments 1 and 2, and 0, 1, 22, 23 and the unknown ones none. The one
// rule for the key's stage words, the stage facts and the argument
// questions of the pre-draw step.
constexpr uint32_t SLOTS_AND_TEXTURE = 1u << 3;
constexpr uint32_t operationReads(uint32_t op) {
    switch (op) {
        case 2: return 0x2;
        case 3: return 0x4;
        case 13:
        case 15: return 0x6 | SLOTS_AND_TEXTURE;
        case 25:
        case 26: return 0x7;
        default:
            return (op >= 4 && op <= 12) || op == 14 || (op >= 16 && op <= 21) || op == 24 ? 0x6
                                                                                           : 0;
    }
}

// The read facts of a stage (readsTexture, readsDiffuse, readsSpecular)
// and its two words of the pixel key (pixelColorWord, pixelAlphaWord, with
// pixelColorKept, the colour-word bits a build keeps from the key), from
// one walk over its operations, arguments and coordinate fields. Answers
// the read facts as STAGE_READS_ bits. The pixel key of a running stage is
// built from these words, so whoever changes an enabled stage's block
// derives them again before the key is built (a context's pre-draw step
// does, with the rest of the stage's facts).
constexpr uint32_t STAGE_READS_TEXTURE = 1u << 1;
constexpr uint32_t STAGE_READS_DIFFUSE = 1u << 2;
constexpr uint32_t STAGE_READS_SPECULAR = 1u << 3;
uint32_t derivePixelStage(FftStage& stage, uint32_t index);

// The stage's field of the vertex key (vertexField, with vertexFieldKept,
// the bits a build keeps of the key word the field sits in, taken as the
// word's low half: the other half is kept whole) and the usage bits it adds to
// the key's first word (vertexUsage), from its read facts (derivePixelStage
// first), its coordinate fields, the texture matrix's identity flag and
// the mode: the transform count is written only in process-vertices mode.
// The field and usage bits are those of a stage over untransformed
// positions; a build over transformed ones drops the matrix and generation
// bits of both. Whoever changes an enabled
// stage's block, its facts or the mode derives them again before the key
// is built.
void deriveVertexStage(FftStage& stage, bool processVertices);

// The stage encoders of the pixel key, one field at a time (exposed for
// their tests).
void encodeColorArgument(PixelFftKey& key, uint32_t stage, uint32_t argument, uint32_t value);
void encodeAlphaArgument(PixelFftKey& key, uint32_t stage, uint32_t argument, uint32_t value);
void encodeColorOperation(PixelFftKey& key, uint32_t stage, uint32_t operation);
void encodeAlphaOperation(PixelFftKey& key, uint32_t stage, uint32_t operation);

}  // namespace d3dm::fft
