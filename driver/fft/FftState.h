// The fixed-function state that the fixed-function translator reads.
//
// The key builders, the constant computation and the program managers read
// the rendering context's state through this view rather than through the
// context itself: the context fills it (mostly pointers to its own records)
// before the pre-draw step asks the managers for programs. Values are the
// context's own, stored as the command handlers received them.
#pragma once

#include <bit>
#include <cstdint>

#include "driver/FixedMath.h"
#include "contracts/d3dm/Records.h"
#include "driver/RenderContext.h"

namespace d3dm::fft {

// Render-state ids are the context's own, named here too for the
// translator's users.
using d3dm::RenderStateId;
using enum d3dm::RenderStateId;

// State-change flags of the context that gate key sections.
constexpr uint32_t STATE_CHANGE_FOG = 0x2;
constexpr uint32_t STATE_CHANGE_LIGHTING = 0x400;

// Vertex format (FVF) bits the translator looks at.
constexpr uint32_t FVF_NORMAL_MASK = 0x38;
constexpr uint32_t FVF_DIFFUSE = 0x40;
constexpr uint32_t FVF_SPECULAR = 0x80;
// Vertex-buffer format flags: positions already transformed.
constexpr uint32_t VB_FLAG_PRETRANSFORMED = 0x1;

constexpr uint32_t FFT_STAGE_COUNT = 4;
constexpr uint32_t FFT_LIGHT_COUNT = 8;

// Words of a light record as CMD_LIGHT stores it (23 words): type,
// diffuse (4), specular (4), ambient (4), position (3), direction (3),
// range, attenuation 0, 1, 2. Colours are float bits as stored.
enum LightWord : uint32_t {
    LIGHT_TYPE = 0,
    LIGHT_DIFFUSE = 1,
    LIGHT_SPECULAR = 5,
    LIGHT_AMBIENT = 9,
    LIGHT_POSITION = 13,
    LIGHT_DIRECTION = 16,
    LIGHT_RANGE = 19,
    LIGHT_ATTENUATION = 20,
    LIGHT_WORDS = 23,
};

// Words of the material (13): diffuse (4), ambient (4), specular (4), power.
enum MaterialWord : uint32_t {
    MATERIAL_DIFFUSE = 0,
    MATERIAL_AMBIENT = 4,
    MATERIAL_SPECULAR = 8,
    MATERIAL_POWER = 12,
    MATERIAL_WORDS = 13,
};

using FftTransform = d3dm::TransformRecord;
using FftViewport = d3dm::ViewportRecord;

// One texture stage: the context's stage block, with the facts the
// pre-draw step derived (enabled, reads texture, diffuse, specular).
using FftStage = d3dm::TextureStageBlock;

// Four stages that are off: the stages of a state view that names none.
inline constexpr FftStage NO_STAGES[FFT_STAGE_COUNT] = {};

// Pre-draw steps with changes whose bits a context keeps.
constexpr uint32_t CHANGE_LOG_SIZE = CHANGE_LOG_ENTRIES;

struct FixedFunctionState {
    const uint32_t* renderStates = nullptr;  // RENDER_STATE_COUNT words
    uint32_t stateChanges = 0;
    const FftTransform* world = nullptr;       // transform type 0
    const FftTransform* view = nullptr;        // type 1
    const FftTransform* projection = nullptr;  // type 2
    const float* combined = nullptr;           // 16 floats: world x view x projection
    // Whether *combined is the identity word for word, kept with it by the
    // step that computes it (null: the key build tests the matrix).
    const bool* combinedIdentity = nullptr;
    const float* worldView = nullptr;  // 16 floats: world x view, when known
    const uint32_t* lights = nullptr;  // FFT_LIGHT_COUNT records of LIGHT_WORDS
    uint32_t lightEnableBits = 0;
    // Bit i: light i's record is of type 1 (positional), kept with the
    // records by whoever sets them (null: no record is).
    const uint32_t* lightPositionalBits = nullptr;
    const uint32_t* material = nullptr;      // MATERIAL_WORDS
    const uint32_t* ambientColor = nullptr;  // RS_AMBIENT as four bytes (r, g, b, a)
    const uint32_t* fogColor = nullptr;      // RS_FOG_COLOR as four bytes
    const FftViewport* viewport = nullptr;
    uint32_t vertexFvf = 0;  // the bound vertex buffer
    uint32_t vertexFormatFlags = 0;
    // FFT_STAGE_COUNT blocks; never null (NO_STAGES when the view has none),
    // so that the builders read the blocks without a test.
    const FftStage* stages = NO_STAGES;
    uint32_t processVertices = 0;  // set inside CMD_PROCESS_VERTICES
    uint32_t processFlags = 0;
    uint32_t destinationFvf = 0;
    // Equal non-zero values promise that nothing the draw constants are
    // computed from has changed; 0 promises nothing.
    uint32_t stateSerial = 0;
    // The context's PendingChange bits for this pre-draw step: what changed
    // since the previous one. PENDING_ALL promises nothing.
    uint32_t pendingChanges = PENDING_ALL;
    // The context's change clock, which each pre-draw step with changes
    // moves on, and its log of the changes of the last CHANGE_LOG_SIZE such
    // steps, entry clock % CHANGE_LOG_SIZE (null: not kept). Constants
    // computed at an earlier clock need again those whose bits changed
    // since.
    uint64_t changeClock = 0;
    const uint32_t* changeLog = nullptr;

    // The PendingChange bits among `bits` that changed after clock `since`:
    // all of `bits` when no log is kept, since is 0 or the log no longer
    // reaches back to it.
    uint32_t changedSince(uint64_t since, uint32_t bits) const {
        if (!changeLog || since == 0) return bits;
        // One test for both ends: no step (since is the clock) and a log
        // that no longer reaches back.
        const uint64_t steps = changeClock - since;
        if (steps - 1 >= CHANGE_LOG_SIZE - 1) return steps == 0 ? 0 : bits;
        // Newest first, the last two steps without a loop: a context that
        // alternates between two states asks for those.
        const uint32_t last = static_cast<uint32_t>(changeClock);
        uint32_t changed = changeLog[last % CHANGE_LOG_SIZE];
        if (steps > 1) {
            changed |= changeLog[(last - 1) % CHANGE_LOG_SIZE];
            for (uint32_t k = 2; k < steps; ++k) changed |= changeLog[(last - k) % CHANGE_LOG_SIZE];
        }
        return changed & bits;
    }
    uint32_t renderState(uint32_t id) const {
        return id < RENDER_STATE_COUNT ? renderStates[id] : 0;
    }
};

}  // namespace d3dm::fft
