// RenderContext: one per runtime context. It owns a backend context and a
// backend GPU program, mirrors the fixed-function state the runtime sends
// (render states, transforms, viewport, material, lights, texture stages),
// knows the bound render target, depth surface and buffers, and interprets
// the runtime's command buffers record by record.
#pragma once

#include <cstdint>

#include "driver/Backend.h"
#include "driver/FixedMath.h"
#include "driver/ObjectRegistry.h"
#include "contracts/d3dm/Records.h"

namespace d3dm {

class D3dmDriver;
class FixedFunctionPipeline;
class Resource;
class Surface;
class Texture;
class VertexBuffer;
class IndexBuffer;

constexpr std::uint32_t RENDER_STATE_COUNT = 50;
constexpr std::uint32_t LIGHT_COUNT = 8;
constexpr std::uint32_t TEXTURE_STAGE_COUNT = 4;

enum RenderStateId : std::uint32_t {
    RS_FILL_MODE = 0,
    RS_SHADE_MODE = 1,
    RS_ZWRITE_ENABLE = 2,
    RS_ALPHATEST_ENABLE = 3,
    RS_LAST_PIXEL = 4,
    RS_SRC_BLEND = 5,
    RS_DEST_BLEND = 6,
    RS_CULL_MODE = 7,
    RS_ZFUNC = 8,
    RS_ALPHA_REF = 9,
    RS_ALPHA_FUNC = 10,
    RS_STATE_11 = 11,
    RS_ALPHABLEND_ENABLE = 12,
    RS_FOG_ENABLE = 13,
    RS_SPECULAR_ENABLE = 14,
    RS_FOG_COLOR = 15,
    RS_FOG_TABLE_MODE = 16,
    RS_FOG_START = 17,
    RS_FOG_END = 18,
    RS_FOG_DENSITY = 19,
    RS_DEPTH_BIAS = 20,
    RS_RANGE_FOG_ENABLE = 21,
    RS_STENCIL_ENABLE = 22,
    RS_STENCIL_FAIL = 23,
    RS_STENCIL_ZFAIL = 24,
    RS_STENCIL_PASS = 25,
    RS_STENCIL_FUNC = 26,
    RS_STENCIL_REF = 27,
    RS_STENCIL_MASK = 28,
    RS_STENCIL_WRITE_MASK = 29,
    RS_TEXTURE_FACTOR = 30,
    RS_STATE_31 = 31,
    RS_WRAP0 = 32,
    RS_WRAP1 = 33,
    RS_WRAP2 = 34,
    RS_WRAP3 = 35,
    RS_STATE_36 = 36,
    RS_LIGHTING = 37,
    RS_AMBIENT = 38,
    RS_FOG_VERTEX_MODE = 39,
    RS_COLOR_VERTEX = 40,
    RS_LOCAL_VIEWER = 41,
    RS_NORMALIZE_NORMALS = 42,
    RS_DIFFUSE_MATERIAL_SOURCE = 43,
    RS_SPECULAR_MATERIAL_SOURCE = 44,
    RS_AMBIENT_MATERIAL_SOURCE = 45,
    RS_COLOR_WRITE_ENABLE = 46,
    RS_BLEND_OP = 47,
    RS_ZENABLE = 48,
    RS_SLOPE_SCALE_DEPTH_BIAS = 49,
};

enum TextureStageStateType : std::uint32_t {
    TSS_TEXTURE = 0,
    TSS_COLOR_OP = 1,
    TSS_COLOR_ARG1 = 2,
    TSS_COLOR_ARG2 = 3,
    TSS_ALPHA_OP = 4,
    TSS_ALPHA_ARG1 = 5,
    TSS_ALPHA_ARG2 = 6,
    TSS_TEXCOORD_INDEX = 7,
    TSS_ADDRESS_U = 8,
    TSS_ADDRESS_V = 9,
    TSS_STATE_10 = 10,
    TSS_MAG_FILTER = 11,
    TSS_MIN_FILTER = 12,
    TSS_MIP_FILTER = 13,
    TSS_LOD_BIAS = 14,
    TSS_STATE_15 = 15,
    TSS_MAX_ANISOTROPY = 16,
    TSS_TEXTURE_TRANSFORM_FLAGS = 17,
    TSS_ADDRESS_W = 18,
    TSS_COLOR_ARG0 = 19,
    TSS_ALPHA_ARG0 = 20,
    TSS_STATE_21 = 21,
};
constexpr std::uint32_t TSS_LAST = TSS_STATE_21;

// State-change word bits: groups of state changed at least once.
constexpr std::uint32_t CHANGED_FOG_COLOR = 0x2;
constexpr std::uint32_t CHANGED_TEXTURE_FACTOR = 0x4;
constexpr std::uint32_t CHANGED_SPECULAR = 0x8;
constexpr std::uint32_t CHANGED_STAGE_OPS0 = 0x10;  // << stage
constexpr std::uint32_t CHANGED_STATE_36 = 0x100;
constexpr std::uint32_t CHANGED_FOG = 0x200;
constexpr std::uint32_t CHANGED_LIGHTING = 0x400;
constexpr std::uint32_t CHANGED_MATERIAL_SOURCE = 0x800;
constexpr std::uint32_t CHANGED_SPECULAR_ENABLE = 0x1000;
constexpr std::uint32_t CHANGED_TRANSFORM0 = 0x2000;        // types 0, 1, 2: << type
constexpr std::uint32_t CHANGED_TEXTURE_MATRIX0 = 0x10000;  // << stage
constexpr std::uint32_t CHANGED_VIEWPORT = 0x100000;
constexpr std::uint32_t CHANGED_STREAM_SOURCE = 0x200000;
constexpr std::uint32_t CHANGED_STAGE_COORDS0 = 0x400000;  // << stage

// What changed since the last pre-draw step: finer than the state-change
// word, and cleared by each pre-draw step (the state-change word only ever
// gains bits). The program managers rebuild the sections of their keys and
// the constants that read what changed, and nothing else; a state view
// without a context says PENDING_ALL.
enum PendingChange : std::uint32_t {
    PENDING_FOG = 1u << 0,  // fog enable, modes, start, end, density, range fog
    PENDING_FOG_COLOR = 1u << 1,
    PENDING_SPECULAR_ENABLE = 1u << 2,
    // Lighting, local viewer, normalisation, vertex colour, material sources.
    PENDING_LIGHTING = 1u << 3,
    PENDING_LIGHTS = 1u << 4,  // light records and their enable bits
    PENDING_MATERIAL = 1u << 5,
    PENDING_AMBIENT = 1u << 6,
    PENDING_TEXTURE_FACTOR = 1u << 7,
    PENDING_STATE_36 = 1u << 8,
    PENDING_WORLD = 1u << 9,
    PENDING_VIEW = 1u << 10,
    PENDING_PROJECTION = 1u << 11,
    PENDING_VIEWPORT = 1u << 12,
    PENDING_STREAM = 1u << 13,            // the bound vertex buffer
    PENDING_PROCESS_VERTICES = 1u << 14,  // entering or leaving process-vertices mode
    PENDING_MASKS = 1u << 15,             // shade mode and wrap modes: the pre-draw masks
    // Anything of one stage's block but its operations and arguments:
    // coordinates, transform flags, texture, texture matrix, sampler states
    // (<< stage). Also set when new operations or arguments change the
    // stage's facts (enabled, reads texture, diffuse or specular), so that
    // the readers of those facts need not read the bit below.
    PENDING_STAGE0 = 1u << 16,
    PENDING_STAGES = 0xFu << 16,
    // One stage's colour and alpha operations and arguments (<< stage): only
    // the pixel key and the stage facts read them.
    PENDING_STAGE_OPS0 = 1u << 20,
    PENDING_STAGE_OPS = 0xFu << 20,
    // The combined matrix turned into the identity or out of it: the one
    // fact of the world and view matrices the vertex key reads (set with
    // the transform's own bit by the step that computes the product).
    PENDING_COMBINED_IDENTITY = 1u << 24,
    // The world's first three rows (its turn and scale), set with
    // PENDING_WORLD by a world that does not keep them: PENDING_WORLD alone
    // says that the object only moved (the world's last row changed), so
    // that the products' first three rows, and what is derived from them
    // alone, stand.
    PENDING_WORLD_TURN = 1u << 25,
    PENDING_TRANSFORMS = PENDING_WORLD | PENDING_VIEW | PENDING_PROJECTION,
    PENDING_ALL = 0xFFFFFFFFu,
};

constexpr std::uint32_t CHANGE_LOG_ENTRIES = 16;

// The state-change word a new context starts with. Every bit is set, so the
// first draw prepares all state (programs, matrices, stage facts, attribute
// map) whatever the runtime sent before it: with 0, a first draw that follows
// no state command would skip the pre-draw step and draw with no program.
constexpr std::uint32_t INITIAL_STATE_CHANGES = 0xFFFFFFFFu;

// Per-stage texture state.
struct TextureStageBlock {
    std::uint32_t addressU, addressV, addressW;
    std::uint32_t minFilter;
    std::uint32_t magFilter;
    std::uint32_t mipFilter;
    std::uint32_t maxAnisotropy;
    std::uint32_t colorOp;
    std::uint32_t alphaOp;
    std::uint32_t colorArgs[3];
    std::uint32_t alphaArgs[3];
    std::uint32_t genMode2Flag;
    TransformRecord textureMatrix;
    // Whether the texture matrix is the identity word for word: set with
    // the matrix, so that no key build compares its 64 bytes.
    std::uint32_t textureMatrixIdentity;
    std::uint32_t transformCount;
    std::uint32_t projected;
    std::uint32_t genMode;
    std::uint32_t lodBias;
    // Low half: coordinate index used with a generation mode; high half: the
    // plain coordinate index.
    std::uint32_t coordIndices;
    Texture* boundTexture;
    std::uint32_t enabled;
    std::uint32_t readsTexture, readsDiffuse, readsSpecular;
    // The stage's two words of the fixed-function pixel key, derived with the
    // facts above while the stage runs: what the encoding writes, and the
    // bits of the colour word it leaves as the key had them (the code fields
    // of an operation that writes none, and the unused top bits).
    std::uint32_t pixelColorWord, pixelAlphaWord, pixelColorKept;
    // The stage's 16-bit field of the fixed-function vertex key and the
    // usage bits it adds to the key's first word, derived with the facts
    // when the block, the facts or the process-vertices mode change: what
    // the build writes, and the field bits it leaves as the key had them.
    std::uint32_t vertexField, vertexFieldKept, vertexUsage;

    std::uint32_t genCoordIndex() const { return coordIndices & 0xFFFF; }
    std::uint32_t plainCoordIndex() const { return coordIndices >> 16; }
};

struct MaterialState {
    std::uint32_t values[13];  // twelve colour values (float bits) and the power
};

struct LightState {
    std::uint32_t data[LIGHT_DATA_WORDS];
};

// The record handed to the backend before draws (declared by the backend);
// filled by the compile glue.
using LinkerData = DvLinkerData;

// A context is tracked by the object registry, which gives it its handle; it
// is live (findLive) from a successful init until it is deleted.
struct CommandRecordEnd;  // the interpreter's read limit (CommandBuffer.cpp)

class RenderContext : public TrackedObject {
public:
    RenderContext();
    ~RenderContext() override;
    RenderContext(const RenderContext&) = delete;
    RenderContext& operator=(const RenderContext&) = delete;

    // Creates the backend context and GPU program and sets the backend defaults.
    virtual HRESULT init(D3dmDriver* driver);
    virtual HRESULT unusedOperation();  // answers E_FAIL

    void setCreationParams(std::uint32_t value0, std::uint32_t presentMode, std::uint32_t value2);
    void bindBackBuffer(Surface* surface);
    HRESULT processCommandBuffer(const std::uint8_t* buffer, std::uint32_t start,
                                 std::uint32_t end);
    HRESULT queryVertexStream(std::uint32_t& bound) const;

    // Drops every binding of `resource` (called when it is destroyed).
    void unbindResource(const Resource* resource);

    // Live-context list: every initialised context until it is deleted.
    // findLive answers the live context `handle` names, or null.
    static RenderContext* findLive(std::uint32_t handle);
    static RenderContext* firstLive() { return liveHead_; }
    RenderContext* nextLive() const { return liveNext_; }

    std::uint32_t refCount() const { return refCount_; }
    // The runtime's reference has been dropped through the destroy entry.
    bool runtimeReleased() const { return runtimeReleased_; }
    void markRuntimeReleased() { runtimeReleased_ = true; }

    // --- state commands -------------------------------------------------
    void setRenderTarget(const SetRenderTargetRecord& record);
    void setRenderState(const SetRenderStateRecord& record);
    void setTransform(const TransformRecord& record);
    void setViewport(const ViewportRecord& record);
    void setMaterial(const MaterialRecord& record);
    void setLight(std::uint32_t index, const std::uint32_t* data, std::uint32_t format);
    void setTextureStageState(const TextureStageStateRecord& record);
    void applySamplerState(std::uint32_t stage);
    void applyColorWriteMask();
    void applyDepthState();
    void applyCullAndFillMode();
    void applyBlendState();
    void applyStencilState();

    // --- acting commands ------------------------------------------------
    void setStreamSource(const SetStreamSourceRecord& record);
    void setIndices(const SetIndicesRecord& record);
    void clear(const ClearRecord& record, std::uint8_t* rects);
    void colorFill(const ColorFillRecord& record);
    // `at` is the record in the runtime's buffer: the clipped source
    // rectangle is written back there.
    void copyRect(const CopyRectRecord& record, std::uint8_t* at);
    void stretchRect(const StretchRectRecord& record);
    void present(std::uint8_t* record);
    void drawPrimitive(const DrawPrimitiveRecord& record);
    void drawIndexedPrimitive(const DrawIndexedPrimitiveRecord& record);
    void processVertices(const ProcessVerticesRecord& record);

    HRESULT copySurfaceRectCpu(Surface* source, const Rect& sourceRect, Surface* dest,
                               const Rect& destRect);
    HRESULT blitSurface(Surface* source, const Rect& sourceRect, Surface* dest,
                        const Rect& destRect, std::uint32_t filter);

    // --- accessors used by resources, tests and the program managers -----
    D3dmDriver* driver() const { return driver_; }
    BackendContext backendContext() const { return backendContext_; }
    BackendGpuProgram gpuProgram() const { return gpuProgram_; }
    HRESULT stickyError() const { return stickyError_; }
    bool inScene() const { return inScene_ != 0; }
    std::uint32_t stateChanges() const { return stateChanges_; }
    // PendingChange bits gathered since the last pre-draw step.
    std::uint32_t pendingChanges() const { return pendingChanges_; }
    // The change clock, moved on by each pre-draw step that sees changes,
    // and the PendingChange bits of the last CHANGE_LOG_ENTRIES such steps
    // (entry clock % CHANGE_LOG_ENTRIES).
    std::uint64_t changeClock() const { return changeClock_; }
    const std::uint32_t* changeLog() const { return changeLog_; }
    // Changes whenever state may have changed (every command but a draw,
    // every dropped binding); never 0. Equal values promise unchanged state
    // to the draw-constant computation.
    std::uint32_t stateSerial() const { return stateSerial_; }
    std::uint32_t renderState(std::uint32_t id) const { return renderStates_[id]; }
    const TextureStageBlock& stage(std::uint32_t index) const { return stages_[index]; }
    const TextureStageBlock* stages() const { return stages_; }
    // Slots hold types 1, 0 and 2 in that order.
    const TransformRecord& transform(std::uint32_t type) const {
        return transforms_[type == 0 ? 1 : type == 1 ? 0 : 2];
    }
    const ViewportRecord& viewport() const { return viewport_; }
    const MaterialState& material() const { return material_; }
    const LightState& light(std::uint32_t index) const { return lights_[index]; }
    std::uint32_t lightEnableBits() const { return lightEnables_; }
    // Bit i: light i's record is of type 1 (kept with the records).
    const std::uint32_t* lightPositionalBits() const { return &lightPositional_; }
    const std::uint32_t* ambientColor() const { return ambient_; }
    const std::uint32_t* fogColor() const { return fogColor_; }
    bool lightingSeen() const { return lightingSeen_ != 0; }
    Surface* renderTarget() const { return renderTarget_; }
    Surface* backBuffer(std::uint32_t slot) const { return backBuffers_[slot]; }
    std::uint32_t currentBackBuffer() const { return currentBackBuffer_; }
    Surface* depthStencil() const { return depthStencil_; }
    VertexBuffer* vertexBuffer() const { return vertexBuffer_; }
    IndexBuffer* indexBuffer() const { return indexBuffer_; }
    std::uint32_t presentMode() const { return presentMode_; }
    LinkerData& linkerData() { return linkerData_; }
    const float* combinedMatrix() const { return combinedMatrix_; }
    // Whether the combined matrix is the identity word for word, kept with
    // it by the step that computes it.
    const bool* combinedIdentity() const { return &combinedIdentity_; }
    // World x view, computed with the combined matrix; null while the
    // combined matrix is not current.
    const float* worldViewMatrix() const { return combinedStale_ ? nullptr : worldView_; }
    // The program managers and the program steps of the pre-draw step.
    FixedFunctionPipeline* pipeline() const { return pipeline_; }
    // Process-vertices state, seen by the program managers and key builders
    // while process-vertices prepares state.
    bool processVerticesMode() const { return processVerticesMode_ != 0; }
    bool processVerticesCopy() const { return processVerticesCopy_ != 0; }
    VertexBuffer* processVerticesDest() const { return processVerticesDest_; }

    // Used by the depth-stencil creator.
    void setDepthStencil(Surface* surface) { depthStencil_ = surface; }

private:
    friend class RenderContextTestAccess;

    void fail() { stickyError_ = E_FAIL; }
    void touchState() {
        if (++stateSerial_ == 0) stateSerial_ = 1;
    }
    void pend(std::uint32_t changes) { pendingChanges_ |= changes; }
    bool overrun() {
        stickyError_ = E_FAIL;
        return false;
    }
    // A command whose records run past the end offset: the records that fit
    // have run, the rest is not read, and the call ends with E_FAIL.
    HRESULT endOnOverrun() {
        stickyError_ = E_FAIL;
        return E_FAIL;
    }
    // The bodies of setRenderState and setTextureStageState, inlined into the
    // interpreter's record loops (defined with the interpreter).
    [[gnu::always_inline]] inline void renderStateRecord(std::uint32_t id, std::uint32_t value);
    [[gnu::always_inline]] inline void textureStageStateRecord(std::uint32_t stage,
                                                               std::uint32_t type,
                                                               std::uint32_t value);
    // One command of the interpreter: runs its `count` records at `at` and
    // moves `at` past them. Answers false when the call must end with E_FAIL.
    [[gnu::always_inline]] inline bool runCommand(CommandOpcode opcode, std::uint32_t count,
                                                  std::uint8_t* bytes, const std::uint8_t*& at,
                                                  std::uint32_t end, CommandRecordEnd& recordEnd);
    bool processVariableRecords(CommandOpcode opcode, std::uint8_t* bytes, std::uint32_t& offset,
                                std::uint32_t end, std::uint32_t count);
    void bindStageTexture(std::uint32_t stage, std::uint32_t handle);
    // The texture-matrix types (3-6) of setTransform: the matrix in float
    // form with its identity flag. Out of line, so that the transforms of
    // the draw matrices keep a call-free path.
    [[gnu::noinline]] void setTextureMatrix(std::uint32_t stage, const TransformRecord& record);
    void setCoordinateIndex(std::uint32_t stage, std::uint32_t value);
    void loadSamplerStates(std::uint32_t stage);
    Resource* lookupResource(std::uint32_t handle) const;
    Surface* lookupSurfaceOrTexture(std::uint32_t handle) const;
    void presentToDisplay(std::uint8_t* record, Surface* source);
    // The pre-draw step: the combined matrix and the stage facts when their
    // state changed, then the programs, links, masks, vertex buffer and
    // samplers. A program that could not be bound sets the sticky error.
    void prepareDraw();
    // World x view and the combined matrix computed again from the
    // transforms, with PENDING_COMBINED_IDENTITY marked when the combined
    // matrix turned into the identity or out of it. (Out of line: most
    // draws do not call it.)
    [[gnu::noinline]] void refreshCombinedMatrix();
    // The facts of the stages whose blocks changed (all of them when the
    // mode changed), derived again: answers `pending` with the whole-stage
    // bit of each stage whose facts new operations or arguments changed.
    // Out of line: most pre-draw steps change no stage.
    [[gnu::noinline]] std::uint32_t deriveChangedStageFacts(std::uint32_t pending);
    // The backend draw of a line primitive is bracketed by the last-pixel
    // enable when RS_LAST_PIXEL asks for it.
    bool lastPixelBracket(bool line) const { return line && renderStates_[RS_LAST_PIXEL] != 0; }
    void addToLiveList();
    void removeFromLiveList();

    // Reference count: the runtime's reference plus one per resource made for it.
    friend void addObjectRef(RenderContext* context);
    friend void releaseObjectRef(RenderContext* context);
    std::uint32_t refCount_ = 0;
    D3dmDriver* driver_ = nullptr;
    std::uint32_t inScene_ = 0;

    LightState lights_[LIGHT_COUNT] = {};
    std::uint32_t lightEnables_ = 0;
    std::uint32_t lightPositional_ = 0;
    std::uint32_t ambient_[4] = {};
    std::uint32_t fogColor_[4] = {};
    MaterialState material_ = {};

    BackendContext backendContext_ = nullptr;
    BackendGpuProgram gpuProgram_ = nullptr;
    LinkerData linkerData_ = {};

    Surface* renderTarget_ = nullptr;
    Surface* backBuffers_[2] = {};
    std::uint32_t currentBackBuffer_ = 0;
    Surface* depthStencil_ = nullptr;
    VertexBuffer* vertexBuffer_ = nullptr;
    IndexBuffer* indexBuffer_ = nullptr;

    HRESULT stickyError_ = 0;
    std::uint32_t presentMode_ = 0;

    // Transform records for types 1, 0 and 2, in that order.
    TransformRecord transforms_[3] = {};
    float combinedMatrix_[16] = {};
    float worldView_[16] = {};
    // The combined matrix no longer matches the world, view and projection
    // records: set when one of them is written, cleared when the pre-draw
    // step recomputes it. The state-change bits of the transforms stay set
    // once set, so they alone would recompute an unchanged product on every
    // draw.
    bool combinedStale_ = true;
    // Since the products were last computed, only the world's last row (an
    // object moved, not turned) may have changed: the view, the projection,
    // the world's format and its first three rows are those they were
    // computed from, and so are rows 0-2 of both products.
    bool worldMovedOnly_ = false;
    // Whether the combined matrix as last computed is the identity word for
    // word (not before its first computation: it starts as zeros).
    bool combinedIdentity_ = false;
    std::uint32_t stateSerial_ = 1;
    ViewportRecord viewport_ = {};
    std::uint32_t renderStates_[RENDER_STATE_COUNT];
    std::uint32_t stateChanges_ = INITIAL_STATE_CHANGES;
    // Everything is new to the first pre-draw step.
    std::uint32_t pendingChanges_ = PENDING_ALL;
    std::uint64_t changeClock_ = 0;
    std::uint32_t changeLog_[CHANGE_LOG_ENTRIES] = {};
    std::uint32_t lightingSeen_ = 0;
    // Texture stages CMD_SET_TEXTURE_STAGE_STATE accepts: the adapter's
    // stage count (capability word 32), at most the four blocks.
    std::uint32_t stageLimit_ = TEXTURE_STAGE_COUNT;
    TextureStageBlock stages_[TEXTURE_STAGE_COUNT] = {};
    // Each stage's facts as the last pre-draw step derived them (enabled,
    // reads texture, diffuse, specular: bits 0-3), to tell whether new
    // operations or arguments changed them.
    std::uint8_t stageFacts_[TEXTURE_STAGE_COUNT] = {};

    // The pixel and vertex program managers (with the vertex manager's
    // attribute map), made by init and deleted with the context.
    FixedFunctionPipeline* pipeline_ = nullptr;

    // Process-vertices state (set only while process-vertices prepares state).
    std::uint32_t processVerticesMode_ = 0;
    std::uint32_t processVerticesCopy_ = 0;
    VertexBuffer* processVerticesDest_ = nullptr;

    // Whether the runtime has released its reference (destroy entry).
    bool runtimeReleased_ = false;
    bool inLiveList_ = false;
    RenderContext* livePrev_ = nullptr;
    RenderContext* liveNext_ = nullptr;
    static RenderContext* liveHead_;
};

void addObjectRef(RenderContext* context);
void releaseObjectRef(RenderContext* context);

// Orders the rectangle's corners, then clamps it to the surface.
void clipRectToSurface(Rect& rect, const Surface& surface);

}  // namespace d3dm
