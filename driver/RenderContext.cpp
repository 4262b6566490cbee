// RenderContext: creation, reference counting, the live-context list and the
// command-buffer interpreter.
//
// The interpreter walks the runtime's buffer between the start and end
// offsets through a bounded reader: every header and record is checked to lie
// before the end offset before a byte of it is read, and records are copied
// out with memcpy (the buffer has no alignment guarantee). A record that runs
// past the end ends the call with E_FAIL.
#include "driver/RenderContext.h"

#include <cstring>

#include "driver/D3dmDriver.h"
#include "driver/ObjectRegistry.h"
#include "driver/Resources.h"

namespace d3dm {

RenderContext* RenderContext::liveHead_ = nullptr;

RenderContext::RenderContext()
{
    for (std::uint32_t stage = 0; stage < TEXTURE_STAGE_COUNT; ++stage)
        stages_[stage].coordIndices = stage | stage << 16;
    for (auto& state : renderStates_)
        state = 1;
    for (auto& entry : attributeMap_)
        entry = -1;
}

RenderContext::~RenderContext()
{
    removeFromLiveList();
    if (gpuProgram_)
        dv_gpuprogram_free(backendContext_, gpuProgram_);
    if (backendContext_)
        dv_context_destroy(backendContext_);
    gpuProgram_ = nullptr;
    backendContext_ = nullptr;
    // The program managers' destructors (vertex, then pixel) run here once
    // the program-manager code fills their slots.
}

HRESULT RenderContext::init(D3dmDriver* driver)
{
    driver_ = driver;
    DWORD scratch = 0;
    backendContext_ = dv_context_create(driver ? driver->device() : nullptr, panelSettingsRecord(), &scratch);
    if (!backendContext_)
        return E_FAIL;
    // Program managers: the pixel manager and then the vertex manager are
    // initialised here (non-zero -> E_FAIL) once their code fills the slots.
    gpuProgram_ = dv_gpuprogram_alloc(backendContext_);
    if (!gpuProgram_)
        return E_FAIL;
    dv_state_enables(backendContext_, 32, 0);
    dv_state_enables(backendContext_, 64, 0);
    dv_state_enables(backendContext_, 4096, 1);
    dv_sample_coverage(backendContext_, 1.0f, 0);
    dv_line_width(backendContext_, 1.0f);
    dv_point_size(backendContext_, 1.0f);
    dv_rop(backendContext_, 12);
    dv_pixel_center(backendContext_, 0);
    dv_round_mode(backendContext_, 2);
    dv_clip_mode(backendContext_, 1);
    dv_provoking_mode(backendContext_, 0);
    dv_state_enables(backendContext_, 0x20000, 0);
    dv_rop(backendContext_, 12);
    addToLiveList();
    return 0;
}

HRESULT RenderContext::unusedOperation()
{
    return E_FAIL;
}

void RenderContext::setCreationParams(std::uint32_t value0, std::uint32_t presentMode, std::uint32_t value2)
{
    presentMode_ = presentMode;
}

void RenderContext::bindBackBuffer(Surface* surface)
{
    backBuffers_[0] = surface;
    backBuffers_[1] = surface;
    renderTarget_ = backBuffers_[currentBackBuffer_];
}

void RenderContext::addToLiveList()
{
    if (inLiveList_)
        return;
    liveNext_ = liveHead_;
    livePrev_ = nullptr;
    if (liveHead_)
        liveHead_->livePrev_ = this;
    liveHead_ = this;
    inLiveList_ = true;
}

void RenderContext::removeFromLiveList()
{
    if (!inLiveList_)
        return;
    if (livePrev_)
        livePrev_->liveNext_ = liveNext_;
    else
        liveHead_ = liveNext_;
    if (liveNext_)
        liveNext_->livePrev_ = livePrev_;
    livePrev_ = liveNext_ = nullptr;
    inLiveList_ = false;
}

RenderContext* RenderContext::findLive(std::uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (RenderContext* context = liveHead_; context; context = context->liveNext_)
        if (static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context)) == handle)
            return context;
    return nullptr;
}

void addObjectRef(RenderContext* context)
{
    ++context->refCount_;
}

void releaseObjectRef(RenderContext* context)
{
    if (context->refCount_ == 0)
        return;
    if (--context->refCount_ == 0)
        delete context;
}

void RenderContext::unbindResource(const Resource* resource)
{
    if (renderTarget_ == resource)
        renderTarget_ = nullptr;
    for (auto& slot : backBuffers_)
        if (slot == resource)
            slot = nullptr;
    if (depthStencil_ == resource)
        depthStencil_ = nullptr;
    if (vertexBuffer_ == resource)
        vertexBuffer_ = nullptr;
    if (indexBuffer_ == resource)
        indexBuffer_ = nullptr;
    if (processVerticesDest_ == resource)
        processVerticesDest_ = nullptr;
    for (auto& stage : stages_)
        if (stage.boundTexture == resource)
            stage.boundTexture = nullptr;
}

Resource* RenderContext::lookupResource(std::uint32_t handle) const
{
    return D3dmDriver::findResource(handle);
}

Surface* RenderContext::lookupSurfaceOrTexture(std::uint32_t handle) const
{
    Resource* resource = lookupResource(handle);
    if (!resource)
        return nullptr;
    const ResourceType kind = resource->kind();
    return kind == RESOURCE_RENDER_TARGET || kind == RESOURCE_TEXTURE_LEVEL ? static_cast<Surface*>(resource)
                                                                             : nullptr;
}

const TransformRecord& RenderContext::transform(std::uint32_t type) const
{
    // Slots hold types 1, 0 and 2 in that order.
    static constexpr std::uint32_t SLOT[3] = {1, 0, 2};
    return transforms_[SLOT[type]];
}

HRESULT RenderContext::queryVertexStream(std::uint32_t& bound) const
{
    bound = vertexBuffer_ ? 1 : 0;
    return vertexBuffer_ ? 0 : HR_INVALID_CALL;
}

// ---------------------------------------------------------------------------
// Command buffer

namespace {

// Fixed record sizes by opcode; 0 for the variable ones and the scene commands.
constexpr std::uint32_t RECORD_SIZE[CMD_LAST + 1] = {
    0,  // CMD_BEGIN_SCENE
    0,  // CMD_END_SCENE
    0,  // CMD_PRESENT: 40 + 16 n
    32, // CMD_COPY_RECT
    0,  // CMD_CLEAR: 20 + 16 n
    8,  // CMD_SET_RENDER_TARGET
    8,  // CMD_SET_RENDER_STATE
    72, // CMD_SET_TRANSFORM
    24, // CMD_SET_VIEWPORT
    56, // CMD_SET_MATERIAL
    4,  // CMD_RESERVED_10
    0,  // CMD_LIGHT: 8 or 104
    8,  // CMD_SET_TEXTURE_STAGE_STATE
    4,  // CMD_RESERVED_13
    0,  // CMD_RESERVED_14: 8 or 1032
    20, // CMD_PROCESS_VERTICES
    12, // CMD_DRAW_PRIMITIVE
    24, // CMD_DRAW_INDEXED_PRIMITIVE
    12, // CMD_SET_STREAM_SOURCE
    8,  // CMD_SET_INDICES
    24, // CMD_COLOR_FILL
    44, // CMD_STRETCH_RECT
};

template <typename T>
T load(const std::uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

HRESULT RenderContext::processCommandBuffer(const std::uint8_t* buffer, std::uint32_t start, std::uint32_t end)
{
    stickyError_ = 0;
    std::uint32_t offset = start;
    // The buffer is the runtime's; present and clear write their clipped
    // rectangles back into it, as the runtime expects.
    auto* bytes = const_cast<std::uint8_t*>(buffer);
    auto overrun = [this]() {
        stickyError_ = E_FAIL;
        return E_FAIL;
    };

    while (offset < end) {
        if (end - offset < sizeof(CommandHeader))
            return overrun();
        const auto header = load<CommandHeader>(bytes + offset);
        if (header.opcode > CMD_LAST)
            return E_FAIL;
        offset += sizeof(CommandHeader);
        const auto opcode = static_cast<CommandOpcode>(header.opcode);

        for (std::uint32_t i = 0; i < header.count; ++i) {
            std::uint8_t* record = bytes + offset;
            const std::uint32_t left = end - offset;
            std::uint32_t size = RECORD_SIZE[opcode];
            if (size > left)
                return overrun();

            switch (opcode) {
            case CMD_BEGIN_SCENE:
                inScene_ = 1;
                break;
            case CMD_END_SCENE:
                inScene_ = 0;
                break;
            case CMD_PRESENT: {
                if (left < sizeof(PresentRecord))
                    return overrun();
                const std::uint64_t full = sizeof(PresentRecord) + 16ull * load<std::uint32_t>(record + 36);
                if (full > left)
                    return overrun();
                size = static_cast<std::uint32_t>(full);
                present(record);
                break;
            }
            case CMD_COPY_RECT:
                copyRect(load<CopyRectRecord>(record));
                break;
            case CMD_CLEAR: {
                if (left < sizeof(ClearRecord))
                    return overrun();
                const auto clearRecord = load<ClearRecord>(record);
                const std::uint64_t full = sizeof(ClearRecord) + 16ull * clearRecord.rectCount;
                if (full > left)
                    return overrun();
                size = static_cast<std::uint32_t>(full);
                clear(clearRecord, record + sizeof(ClearRecord));
                break;
            }
            case CMD_SET_RENDER_TARGET:
                setRenderTarget(load<SetRenderTargetRecord>(record));
                break;
            case CMD_SET_RENDER_STATE:
                setRenderState(load<SetRenderStateRecord>(record));
                break;
            case CMD_SET_TRANSFORM:
                setTransform(load<TransformRecord>(record));
                break;
            case CMD_SET_VIEWPORT:
                setViewport(load<ViewportRecord>(record));
                break;
            case CMD_SET_MATERIAL:
                setMaterial(load<MaterialRecord>(record));
                break;
            case CMD_RESERVED_10:
            case CMD_RESERVED_13:
                break;
            case CMD_LIGHT: {
                if (left < sizeof(LightRecordHead))
                    return overrun();
                const auto head = load<LightRecordHead>(record);
                if (head.operation > 3) {
                    stickyError_ = E_FAIL;
                    return E_FAIL;
                }
                size = head.operation <= 1 ? sizeof(LightRecordHead) : sizeof(LightSetRecord);
                if (size > left)
                    return overrun();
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
                break;
            }
            case CMD_SET_TEXTURE_STAGE_STATE:
                setTextureStageState(load<TextureStageStateRecord>(record));
                break;
            case CMD_RESERVED_14: {
                if (left < 8)
                    return overrun();
                const auto selector = load<std::uint32_t>(record + 4);
                if (selector > 1) {
                    stickyError_ = E_FAIL;
                    return E_FAIL;
                }
                size = selector == 0 ? 8 : 8 + 256 * 4;
                if (size > left)
                    return overrun();
                break;
            }
            case CMD_PROCESS_VERTICES:
                processVertices(load<ProcessVerticesRecord>(record));
                break;
            case CMD_DRAW_PRIMITIVE:
                drawPrimitive(load<DrawPrimitiveRecord>(record));
                break;
            case CMD_DRAW_INDEXED_PRIMITIVE:
                drawIndexedPrimitive(load<DrawIndexedPrimitiveRecord>(record));
                break;
            case CMD_SET_STREAM_SOURCE:
                setStreamSource(load<SetStreamSourceRecord>(record));
                break;
            case CMD_SET_INDICES:
                setIndices(load<SetIndicesRecord>(record));
                break;
            case CMD_COLOR_FILL:
                colorFill(load<ColorFillRecord>(record));
                break;
            case CMD_STRETCH_RECT:
                stretchRect(load<StretchRectRecord>(record));
                break;
            }
            offset += size;
        }
    }
    return stickyError_;
}

// ---------------------------------------------------------------------------
// Draws and process-vertices arrive with the program managers, which supply
// the pre-draw step they depend on. Until then the records are consumed and
// refused, so a runtime never sees a draw reported as done that drew nothing.

void RenderContext::drawPrimitive(const DrawPrimitiveRecord&)
{
    fail();
}

void RenderContext::drawIndexedPrimitive(const DrawIndexedPrimitiveRecord&)
{
    fail();
}

void RenderContext::processVertices(const ProcessVerticesRecord&)
{
    fail();
}

} // namespace d3dm
