// RenderContext: creation, reference counting, the live-context list and
// the bindings a destroyed resource drops.
#include "driver/RenderContext.h"

#include <cstring>
#include <new>

#include "driver/D3dmDriver.h"
#include "driver/ObjectRegistry.h"
#include "driver/Resources.h"
#include "driver/programs/FixedFunctionPipeline.h"

namespace d3dm {

RenderContext* RenderContext::liveHead_ = nullptr;

// The base constructor has already registered the object, so it can have a handle before init
// runs; findLive answers it only once init has put it on the live list.
RenderContext::RenderContext() : TrackedObject(TrackedKind::CONTEXT) {
    // Both 16-bit halves start as the stage's own number, so stage 2 holds 0x00020002.
    for (std::uint32_t stage = 0; stage < TEXTURE_STAGE_COUNT; ++stage)
        stages_[stage].coordIndices = stage | stage << 16;
    for (auto& state : renderStates_) state = 1;
}

RenderContext::~RenderContext() {
    // Unlinked first, so findLive cannot return a context that is being torn down. This does
    // nothing if init failed before listing it.
    removeFromLiveList();
    // The program managers (vertex, then pixel) free their programs and
    // compiler output; they call nothing of the backend.
    delete pipeline_;
    pipeline_ = nullptr;
    // The program goes before the backend context because freeing it takes that context. The null
    // tests cover an init that stopped halfway.
    if (gpuProgram_) dv_gpuprogram_free(backendContext_, gpuProgram_);
    if (backendContext_) dv_context_destroy(backendContext_);
    gpuProgram_ = nullptr;
    backendContext_ = nullptr;
}

// A failing step returns at once and leaves what was already made in the members, where the
// destructor frees it. A null driver is accepted: device and compiler instance are then passed as
// null and the stage limit keeps its initial value.
HRESULT RenderContext::init(D3dmDriver* driver) {
    driver_ = driver;
    // The caps word can only lower the limit below TEXTURE_STAGE_COUNT, the size the stage loops
    // here rely on.
    if (driver && driver->capsWord(CAPS_STAGE_COUNT_WORD) < TEXTURE_STAGE_COUNT)
        stageLimit_ = driver->capsWord(CAPS_STAGE_COUNT_WORD);
    DWORD scratch = 0;
    backendContext_ =
        dv_context_create(driver ? driver->device() : nullptr, panelSettingsRecord(), &scratch);
    if (!backendContext_) return E_FAIL;
    // The program managers, pixel first, compile their pre-built programs;
    // the backend program their binaries go to comes after them.
    pipeline_ = new (std::nothrow) FixedFunctionPipeline;
    if (!pipeline_) return E_FAIL;
    if (driver) pipeline_->compiler().setDebug(driver->compilerHost().debugSwitch());
    if (pipeline_->init(backendContext_, nullptr,
                        driver ? driver->compilerHost().instance() : nullptr) != S_OK)
        return E_FAIL;
    gpuProgram_ = dv_gpuprogram_alloc(backendContext_);
    if (!gpuProgram_) return E_FAIL;
    pipeline_->attachGpuProgram(gpuProgram_);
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
    // Last step, so the live list holds only contexts whose init got through every step that can
    // fail.
    addToLiveList();
    return 0;
}

HRESULT RenderContext::unusedOperation() { return E_FAIL; }

void RenderContext::setCreationParams(std::uint32_t value0, std::uint32_t presentMode,
                                      std::uint32_t value2) {
    presentMode_ = presentMode;
}

// Both slots take the same surface, so the render target is that surface whichever of the two
// currentBackBuffer_ selects.
void RenderContext::bindBackBuffer(Surface* surface) {
    backBuffers_[0] = surface;
    backBuffers_[1] = surface;
    renderTarget_ = backBuffers_[currentBackBuffer_];
}

void RenderContext::addToLiveList() {
    if (inLiveList_) return;
    liveNext_ = liveHead_;
    livePrev_ = nullptr;
    if (liveHead_) liveHead_->livePrev_ = this;
    liveHead_ = this;
    inLiveList_ = true;
}

void RenderContext::removeFromLiveList() {
    if (!inLiveList_) return;
    // An entry without a predecessor is the head, so the head pointer moves on instead of a
    // neighbour's link.
    if (livePrev_)
        livePrev_->liveNext_ = liveNext_;
    else
        liveHead_ = liveNext_;
    if (liveNext_) liveNext_->livePrev_ = livePrev_;
    livePrev_ = liveNext_ = nullptr;
    inLiveList_ = false;
}

// Handle 0 must be refused first: handleOf gives 0 for a context the registry does not hold, and
// such a context would otherwise match.
RenderContext* RenderContext::findLive(std::uint32_t handle) {
    // Every entry with a context looks it up: the few live contexts are
    // searched, not the registry, whose resources can be many.
    if (handle == 0) return nullptr;
    for (RenderContext* context = liveHead_; context; context = context->liveNext_)
        if (ObjectRegistry::handleOf(context) == handle) return context;
    return nullptr;
}

void addObjectRef(RenderContext* context) { ++context->refCount_; }

// Dropping the last reference deletes the context, so the caller must not touch it afterwards. A
// count already at 0 is left alone, which keeps it from being decremented past 0.
void releaseObjectRef(RenderContext* context) {
    if (context->refCount_ == 0) return;
    if (--context->refCount_ == 0) delete context;
}

// Only compares pointers and never reads the resource. It must not be null, since null would match
// every empty binding and mark it pending.
void RenderContext::unbindResource(const Resource* resource) {
    touchState();
    // The pending marks are set while the old bindings are still in place; once the pointers below
    // are cleared, these tests could no longer tell what had been bound.
    if (vertexBuffer_ == resource || processVerticesDest_ == resource) pend(PENDING_STREAM);
    for (std::uint32_t s = 0; s < TEXTURE_STAGE_COUNT; ++s)
        if (stages_[s].boundTexture == resource) pend(PENDING_STAGE0 << s);
    if (renderTarget_ == resource) renderTarget_ = nullptr;
    for (auto& slot : backBuffers_)
        if (slot == resource) slot = nullptr;
    if (depthStencil_ == resource) depthStencil_ = nullptr;
    if (vertexBuffer_ == resource) vertexBuffer_ = nullptr;
    if (indexBuffer_ == resource) indexBuffer_ = nullptr;
    if (processVerticesDest_ == resource) processVerticesDest_ = nullptr;
    for (auto& stage : stages_)
        if (stage.boundTexture == resource) stage.boundTexture = nullptr;
}

Resource* RenderContext::lookupResource(std::uint32_t handle) const {
    return D3dmDriver::findResource(handle);
}

// The kind is tested before the cast because static_cast checks nothing at run time. An unknown
// handle and a resource of another kind both give null.
Surface* RenderContext::lookupSurfaceOrTexture(std::uint32_t handle) const {
    Resource* resource = lookupResource(handle);
    if (!resource) return nullptr;
    const ResourceType kind = resource->kind();
    return kind == RESOURCE_RENDER_TARGET || kind == RESOURCE_TEXTURE_LEVEL
               ? static_cast<Surface*>(resource)
               : nullptr;
}

// The answer comes twice: `bound` is written on success and failure alike, and the result is an
// error when no vertex buffer is set.
HRESULT RenderContext::queryVertexStream(std::uint32_t& bound) const {
    bound = vertexBuffer_ ? 1 : 0;
    return vertexBuffer_ ? 0 : HR_INVALID_CALL;
}

}  // namespace d3dm
