// The driver's resources: surfaces (render targets, depth-stencil buffers,
// the primary surface and back buffers), texture levels grouped in mip
// containers, vertex buffers and index buffers.
//
// Each resource registers itself in the ObjectRegistry while alive (so a
// handle from the runtime is only used once it is found there), keeps a CPU
// copy of its contents or a backend surface, hands the runtime a CPU address
// when locked and pushes its contents to the backend when unlocked. A
// resource holds one reference on the context it was created for; contexts
// hold no reference on what is bound to them, so a resource unbinds itself
// from every live context when it is destroyed.
#pragma once

#include <cstdint>

#include "driver/Backend.h"
#include "driver/ObjectRegistry.h"
#include "contracts/d3dm/Records.h"

namespace d3dm {

class RenderContext;
class Texture;
struct TextureStageBlock;

// The lock output {pitch, CPU address}, written to the lock record's pitch
// and address.
struct LockOutput {
    std::uint32_t pitch;
    std::uint8_t* address;
};

class Resource : public TrackedObject {
public:
    Resource() : TrackedObject(TrackedKind::RESOURCE) {}
    ~Resource() override;

    // Never called by the driver.
    virtual HRESULT unusedOperation();
    // `rect` is the lock rectangle of a surface, or {offset, ...} of a buffer.
    virtual HRESULT lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                         std::uint32_t mode) = 0;
    virtual HRESULT unlock() = 0;
    virtual ResourceType kind() const = 0;

    std::uint32_t size() const { return size_; }
    std::uint32_t placement() const { return placement_; }
    bool locked() const { return locked_ != 0; }
    RenderContext* context() const { return context_; }

protected:
    // Takes the reference on the owning context (at most once).
    void attachContext(RenderContext* context);
    BackendContext backendContext() const;

    std::uint32_t size_ = 0;
    std::uint32_t placement_ = 0;
    std::uint32_t locked_ = 0;
    RenderContext* context_ = nullptr;
};

enum SurfaceKind : std::uint32_t {
    SURFACE_RENDER_TARGET = 1,
    SURFACE_DEPTH_STENCIL = 2,
    SURFACE_PRIMARY = 4,
    SURFACE_BACK_BUFFER = 5,
};

class Surface : public Resource {
public:
    Surface() = default;
    ~Surface() override;

    HRESULT init(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                 std::uint32_t placement, std::uint32_t usage, SurfaceKind surfaceKind,
                 RenderContext* context);
    HRESULT lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                 std::uint32_t mode) override;
    HRESULT unlock() override;
    ResourceType kind() const override { return RESOURCE_RENDER_TARGET; }

    // Copies the screen rectangle into the surface (the primary's lock).
    HRESULT readFromScreen(const Rect& rect);
    // Writes `source` of this surface to the screen at (x, y).
    HRESULT writeToScreen(const Rect& source, std::int32_t x, std::int32_t y);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t pitch() const { return pitch_; }
    std::uint32_t format() const { return format_; }
    std::uint32_t usage() const { return usage_; }
    SurfaceKind surfaceKind() const { return surfaceKind_; }
    BackendSurface backendSurface() const { return backendSurface_; }
    // Pixel memory: the backend surface's or the CPU copy; null when the
    // surface was created without storage.
    std::uint8_t* pixels() const;
    // True when `rect` lies within the surface (0 <= left <= right <= width, same for rows).
    bool containsRect(const Rect& rect) const;

protected:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t pitch_ = 0;
    SurfaceKind surfaceKind_ = SURFACE_RENDER_TARGET;
    std::uint32_t format_ = 0;
    std::uint32_t usage_ = 0;
    std::uint8_t* memory_ = nullptr;
    BackendSurface backendSurface_ = nullptr;
};

constexpr std::uint32_t MAX_MIP_LEVELS = 11;

// The levels of one texture and their backend texture; not a resource.
struct MipContainer {
    std::uint32_t levelCount = 0;
    Texture* levels[MAX_MIP_LEVELS] = {};
    BackendTexture backendTexture = nullptr;
    RenderContext* context = nullptr;
};

class Texture : public Surface {
public:
    Texture() = default;
    ~Texture() override;

    HRESULT init(std::uint32_t width, std::uint32_t height, std::uint32_t level,
                 std::uint32_t format, std::uint32_t placement, std::uint32_t usage,
                 RenderContext* context, MipContainer* container);
    HRESULT lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                 std::uint32_t mode) override;
    HRESULT unlock() override;
    ResourceType kind() const override { return RESOURCE_TEXTURE_LEVEL; }

    // Loads this level into the container's backend texture.
    HRESULT upload();

    std::uint32_t level() const { return level_; }
    MipContainer* container() const { return container_; }
    // Puts this level into its container slot (done by the creator).
    void setContainer(MipContainer* container, std::uint32_t level);

private:
    std::uint32_t level_ = 0;
    MipContainer* container_ = nullptr;
};

class IndexBuffer : public Resource {
public:
    IndexBuffer() = default;
    ~IndexBuffer() override;

    HRESULT init(std::uint32_t size, std::uint32_t format, std::uint32_t placement,
                 RenderContext* context);
    HRESULT lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                 std::uint32_t mode) override;
    HRESULT unlock() override;
    ResourceType kind() const override { return RESOURCE_INDEX_BUFFER; }

    std::uint32_t indexFormat() const { return indexFormat_; }
    std::uint8_t* cpuCopy() const { return cpuCopy_; }
    BackendBuffer backendBuffer() const { return backendBuffer_; }

private:
    std::uint8_t* cpuCopy_ = nullptr;
    std::uint32_t indexFormat_ = 0;
    BackendBuffer backendBuffer_ = nullptr;
};

// Element-presence bits of a vertex buffer.
constexpr std::uint32_t ELEMENT_TRANSFORMED = 0x1;
constexpr std::uint32_t ELEMENT_POSITION = 0x2;
constexpr std::uint32_t ELEMENT_NORMAL = 0x4;
constexpr std::uint32_t ELEMENT_DIFFUSE = 0x8;
constexpr std::uint32_t ELEMENT_SPECULAR = 0x10;
constexpr std::uint32_t ELEMENT_TEXSET0 = 0x20;  // << set

enum ElementBuildMode : std::uint32_t {
    ELEMENTS_STREAM_SOURCE = 0,     // bound as the stream source
    ELEMENTS_PROCESSED_OUTPUT = 1,  // destination of process-vertices
};

class VertexBuffer : public Resource {
public:
    VertexBuffer() = default;
    ~VertexBuffer() override;

    HRESULT init(std::uint32_t size, std::uint32_t fvf, std::uint32_t placement,
                 RenderContext* context);
    HRESULT lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                 std::uint32_t mode) override;
    HRESULT unlock() override;
    ResourceType kind() const override { return RESOURCE_VERTEX_BUFFER; }

    // Rewrites the backend element list (stages: four stage blocks).
    void buildElements(const TextureStageBlock* stages, ElementBuildMode mode);
    // Converts the fixed-point elements of `count` vertices from `destIndex`
    // from the floats the backend wrote to 16.16 fixed point.
    void convertToFixed(std::uint32_t destIndex, std::uint32_t count,
                        const TextureStageBlock* stages);

    std::uint32_t texCoordComponents(std::uint32_t set) const;
    std::uint32_t backendStride() const;
    std::uint32_t texCoordOffset(std::uint32_t set) const;

    std::uint32_t fvf() const { return fvf_; }
    std::uint32_t vertexCount() const { return vertexCount_; }
    std::uint32_t elementCount() const { return elementCount_; }
    std::uint32_t presence() const { return presence_; }
    bool fixedPoint() const { return fixedPoint_ != 0; }
    bool writtenByBackend() const { return writtenByBackend_ != 0; }
    void markWrittenByBackend() { writtenByBackend_ = 1; }
    std::uint8_t* cpuCopy() const { return cpuCopy_; }
    BackendBuffer backendBuffer() const { return backendBuffer_; }
    BackendElement** elementList() const { return elementList_; }
    // Number of element records the list has room for.
    std::uint32_t elementCapacity() const { return elementCapacity_; }

private:
    std::uint32_t fvf_ = 0;
    std::uint32_t storedBackendStride_ = 0;
    BackendBuffer backendBuffer_ = nullptr;
    std::uint8_t* cpuCopy_ = nullptr;
    std::uint32_t elementCount_ = 0;
    std::uint32_t presence_ = 0;
    std::uint32_t vertexCount_ = 0;
    std::uint32_t fixedPoint_ = 0;
    std::uint32_t writtenByBackend_ = 0;
    BackendElement** elementList_ = nullptr;
    BackendElement* elementRecords_ = nullptr;
    std::uint32_t elementCapacity_ = 0;
};

// Creators called by D3dmDriver::createResource: each answers an HRESULT and
// possibly an object (deleted by the caller on failure).
HRESULT createRenderTargetSurface(const CreateResourceRecord& record, RenderContext* context,
                                  Resource*& out);
HRESULT createDepthStencilSurface(const CreateResourceRecord& record, RenderContext* context,
                                  Resource*& out);
HRESULT createBackBufferSurface(const CreateResourceRecord& record, RenderContext* context,
                                Resource*& out);
HRESULT createTextureLevel(const CreateResourceRecord& record, RenderContext* context,
                           Resource*& out);
HRESULT createVertexBuffer(const CreateResourceRecord& record, RenderContext* context,
                           Resource*& out);
HRESULT createIndexBuffer(const CreateResourceRecord& record, RenderContext* context,
                          Resource*& out);

}  // namespace d3dm
