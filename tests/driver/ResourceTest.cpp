// Resources: creation, lock and unlock round trips, uploads, element lists,
// mip containers and the bindings a destroyed resource leaves behind.
#include <cstring>

#include "DriverFixture.h"
#include "driver/D3dmDriver.h"
#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "contracts/platform/dodadozivod.h"

namespace driver_test {
namespace {

using namespace d3dm_runtime;

class DriverResourceTest : public DriverTest {
protected:
    d3dm::RenderContext* context() { return d3dm::RenderContext::findLive(context_); }
    template <typename T>
    T* object(Word handle) {
        return dynamic_cast<T*>(d3dm::D3dmDriver::findResource(handle));
    }
};

TEST_F(DriverResourceTest, BufferLockUnlockRoundTripsBytesToTheBackend) {
    const Word vb = createVertexBuffer(0x40, 48);
    const Word ib = createIndexBuffer(27, 12);
    for (Word handle : {vb, ib}) {
        Word pitch = 0;
        std::uint8_t* bytes = nullptr;
        ASSERT_EQ(lock(handle, {4, 0, 0, 0}, pitch, bytes), HR_OK);
        EXPECT_EQ(pitch, handle == vb ? 48u : 12u) << "a buffer lock reports its size";
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
        EXPECT_EQ(lock(handle, {0, 0, 0, 0}, pitch, bytes), d3dm::HR_ALREADY_LOCKED);
        ASSERT_EQ(unlock(handle), HR_OK);
        EXPECT_EQ(unlock(handle), d3dm::HR_INVALID_CALL);

        ASSERT_EQ(lock(handle, {0, 0, 0, 0}, pitch, bytes), HR_OK);
        EXPECT_EQ(bytes[4], 0xA0);
        EXPECT_EQ(bytes[11], 0xA7);
        ASSERT_EQ(unlock(handle), HR_OK);
    }
    const auto* buffer = object<d3dm::VertexBuffer>(vb);
    const host::DvBufferInfo info = host::dvBufferInfo(buffer->backendBuffer());
    ASSERT_TRUE(info.valid);
    ASSERT_EQ(info.contents.size(), 48u);
    EXPECT_EQ(info.contents[4], 0xA0);
    EXPECT_EQ(info.stride, 16u);
}

TEST_F(DriverResourceTest, SurfaceLockAddressesTheRectangleCorner) {
    for (Word usage : {0u, 1u}) {  // CPU memory and backend surface
        const Word surface = createSurface(1, 32, 16, 4, usage);
        Word pitch = 0;
        std::uint8_t* base = nullptr;
        std::uint8_t* corner = nullptr;
        ASSERT_EQ(lock(surface, {0, 0, 32, 16}, pitch, base), HR_OK);
        EXPECT_EQ(pitch, 64u);
        EXPECT_EQ(lock(surface, {0, 0, 1, 1}, pitch, corner), d3dm::HR_ALREADY_LOCKED);
        ASSERT_EQ(unlock(surface), HR_OK);
        ASSERT_EQ(lock(surface, {3, 5, 10, 9}, pitch, corner), HR_OK);
        EXPECT_EQ(corner, base + 5 * 64 + 3 * 2);
        corner[0] = 0x5A;
        ASSERT_EQ(unlock(surface), HR_OK);
        ASSERT_EQ(lock(surface, {0, 0, 32, 16}, pitch, base), HR_OK);
        EXPECT_EQ(base[5 * 64 + 6], 0x5A);
        ASSERT_EQ(unlock(surface), HR_OK);
    }
}

// A surface whose format and usage the format list refuses is created without
// storage and reports success; locking it fails instead of handing out a
// null-based address.
TEST_F(DriverResourceTest, SurfaceWithoutStorageIsCreatedButCannotBeLocked) {
    const Word surface = createSurface(1, 8, 8, 3, 0);
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(object<d3dm::Surface>(surface)->pixels(), nullptr);
    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    EXPECT_EQ(lock(surface, {0, 0, 8, 8}, pitch, bits), E_FAIL);
    EXPECT_EQ(unlock(surface), d3dm::HR_INVALID_CALL);
}

TEST_F(DriverResourceTest, DepthAndBackBufferSurfacesBindToTheirContext) {
    const Word depth = createSurface(2, 16, 16, 24, 0);
    EXPECT_EQ(context()->depthStencil(), object<d3dm::Surface>(depth));
    const Word back = createSurface(5, 16, 16, 2, 1);
    EXPECT_EQ(context()->renderTarget(), object<d3dm::Surface>(back));
    EXPECT_EQ(context()->backBuffer(0), object<d3dm::Surface>(back));
    EXPECT_EQ(context()->backBuffer(1), object<d3dm::Surface>(back));
    EXPECT_EQ(dvLines("dv_surface_setnativewindow").size(), 1u);
}

TEST_F(DriverResourceTest, TextureLevelsUploadOnUnlockAndShareOneContainer) {
    const auto levels = createTexture(8, 4, 2, 3);
    ASSERT_EQ(levels.size(), 3u);
    const auto* first = object<d3dm::Texture>(levels[0]);
    const auto* last = object<d3dm::Texture>(levels[2]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->container(), last->container());
    EXPECT_EQ(d3dm::currentDriver()->pendingContainer(), nullptr)
        << "the last level closes the container";

    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    ASSERT_EQ(lock(levels[1], {0, 0, 4, 2}, pitch, bits), HR_OK);
    EXPECT_EQ(pitch, 16u);
    for (int i = 0; i < 32; ++i) bits[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(unlock(levels[1]), HR_OK);
    const host::DvTextureLevel uploaded =
        host::dvTextureLevel(first->container()->backendTexture, 1);
    ASSERT_TRUE(uploaded.loaded);
    EXPECT_EQ(uploaded.format, DV_TEXFORMAT_ARGB8888);
    EXPECT_EQ(uploaded.width, 4);
    EXPECT_EQ(uploaded.height, 2);
    ASSERT_EQ(uploaded.pixels.size(), 32u);
    EXPECT_EQ(uploaded.pixels[31], 31);
}

// The upload's failure is reported by unlock (the backend does not hold the
// data); the level is unlocked all the same so it can be written again.
TEST_F(DriverResourceTest, FailedTextureUploadIsReported) {
    const auto levels = createTexture(4, 4, 4, 1);
    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    ASSERT_EQ(lock(levels[0], {0, 0, 4, 4}, pitch, bits), HR_OK);
    host::failNth("dv_texture_loadimage", 1);
    EXPECT_EQ(unlock(levels[0]), E_FAIL);
    ASSERT_EQ(lock(levels[0], {0, 0, 4, 4}, pitch, bits), HR_OK);
    EXPECT_EQ(unlock(levels[0]), HR_OK);
}

TEST_F(DriverResourceTest, ContainerIsFreedWithItsLastLevelInAnyOrder) {
    const auto levels = createTexture(8, 8, 2, 3);
    for (Word handle : {levels[1], levels[0]}) {
        EXPECT_EQ(destroyResource(handle), HR_OK);
        EXPECT_TRUE(dvLines("dv_texture_free").empty());
    }
    EXPECT_EQ(destroyResource(levels[2]), HR_OK);
    EXPECT_EQ(dvLines("dv_texture_free").size(), 1u);
}

TEST_F(DriverResourceTest, TextureFormatNotInTheListIsRefused) {
    CreateResourceArgs args;
    args.type = 3;
    args.format = 3;
    args.width = args.height = 4;
    args.levelCount = 1;
    args.context = context_;
    EXPECT_EQ(createResource(args), E_FAIL);
    EXPECT_EQ(args.handle, 0u);
    EXPECT_EQ(d3dm::currentDriver()->pendingContainer(), nullptr);
}

// Level indices and counts come from the runtime: a level beyond the count or
// the eleven slots, or a later level with no texture under construction, is
// refused instead of writing outside the container.
TEST_F(DriverResourceTest, TextureLevelIndicesAreCheckedAgainstTheContainer) {
    struct Case {
        Word level;
        Word levelCount;
    };
    const Case cases[] = {{0, 0}, {0, 12}, {11, 12}, {3, 3}, {1, 2}};
    for (const Case& c : cases) {
        CreateResourceArgs args;
        args.type = 3;
        args.format = 2;
        args.width = args.height = 4;
        args.level = c.level;
        args.levelCount = c.levelCount;
        args.context = context_;
        EXPECT_EQ(createResource(args), E_FAIL) << c.level << "/" << c.levelCount;
        EXPECT_EQ(args.handle, 0u);
    }
    // A failed level abandons its texture: later levels are refused.
    auto levels = createTexture(8, 8, 2, 1);
    CreateResourceArgs first;
    first.type = 3;
    first.format = 2;
    first.width = first.height = 8;
    first.levelCount = 3;
    first.context = context_;
    ASSERT_EQ(createResource(first), HR_OK);
    CreateResourceArgs bad = first;
    bad.level = 1;
    bad.format = 3;
    EXPECT_EQ(createResource(bad), E_FAIL);
    CreateResourceArgs next = first;
    next.level = 2;
    EXPECT_EQ(createResource(next), E_FAIL);
}

TEST_F(DriverResourceTest, VertexElementsForPositionAndDiffuse) {
    const Word vb = createVertexBuffer(0x40, 48);
    CommandBufferWriter writer;
    writer.setStreamSource(0, vb);
    ASSERT_EQ(run(writer), HR_OK);
    const auto* buffer = object<d3dm::VertexBuffer>(vb);
    ASSERT_EQ(buffer->elementCount(), 2u);
    const DvVertexElement& position = *buffer->elementList()[0];
    EXPECT_EQ(position.type, 4u);
    EXPECT_EQ(position.componentCount, 3u);
    EXPECT_EQ(position.offset, 0u);
    EXPECT_EQ(position.stride, 16u);
    EXPECT_EQ(position.swizzle, 0xE4u);
    const DvVertexElement& diffuse = *buffer->elementList()[1];
    EXPECT_EQ(diffuse.type, 1u);
    EXPECT_EQ(diffuse.bytesPerComponent, 1u);
    EXPECT_EQ(diffuse.componentCount, 4u);
    EXPECT_EQ(diffuse.normalized, 1u);
    EXPECT_EQ(diffuse.swizzle, 0xC6u);
    EXPECT_EQ(diffuse.offset, 12u);
    EXPECT_EQ(diffuse.buffer, buffer->backendBuffer());
    EXPECT_EQ(buffer->presence(), d3dm::ELEMENT_POSITION | d3dm::ELEMENT_DIFFUSE);
    EXPECT_EQ(buffer->vertexCount(), 3u);
}

// Layout queries of a vertex buffer whose backend stride differs from the
// runtime's (size code 2 counts two components for the backend and none for
// the runtime): component counts, offsets and strides, and 0 for a set
// beyond the count.
TEST_F(DriverResourceTest, VertexLayoutQueries) {
    // Transformed float XYZW, fixed normal, diffuse, specular; three sets of
    // size codes 1, 2 and 3 (3, 2 and 1 components).
    const Word fvf = 0x3 | (2u << 3) | 0x40 | 0x80 | 0x300 | (1u << 16) | (2u << 18) | (3u << 20);
    ASSERT_EQ(d3dm::fvfStride(fvf), 16u + 12 + 4 + 4 + 12 + 0 + 4);
    const Word vb = createVertexBuffer(fvf, 2 * 52);
    const auto* buffer = object<d3dm::VertexBuffer>(vb);
    EXPECT_EQ(buffer->vertexCount(), 2u);
    EXPECT_EQ(buffer->elementCount(), 7u);
    EXPECT_EQ(buffer->backendStride(), 16u + 12 + 4 + 4 + 12 + 8 + 4);
    struct Set {
        Word set, components, offset;
    };
    const Set sets[] = {{0, 3, 36}, {1, 2, 48}, {2, 1, 56}, {3, 0, 0}, {4, 0, 0}, {99, 0, 0}};
    for (const Set& s : sets) {
        EXPECT_EQ(buffer->texCoordComponents(s.set), s.components) << "set " << s.set;
        EXPECT_EQ(buffer->texCoordOffset(s.set), s.offset) << "set " << s.set;
    }
    EXPECT_FALSE(buffer->fixedPoint()) << "position form 3 and float sets";
}

// In stream-source mode a stage's texture element takes its offset from the
// set named by the stage's plain coordinate index, even on stage 0.
TEST_F(DriverResourceTest, StreamElementsFollowTheStageCoordinateIndex) {
    // Position XYZ float, two texture sets: set 0 of 2 floats, set 1 of 3 floats.
    const Word fvf = 0x200 | (1u << 18);
    const Word vb = createVertexBuffer(fvf, 12 + 8 + 12);
    CommandBufferWriter writer;
    writer.setTextureStageState(0, d3dm::TSS_TEXCOORD_INDEX, 1);
    writer.setStreamSource(0, vb);
    ASSERT_EQ(run(writer), HR_OK);
    const auto* buffer = object<d3dm::VertexBuffer>(vb);
    EXPECT_EQ(buffer->backendStride(), 32u);
    const DvVertexElement& stage0 = *buffer->elementList()[1];
    EXPECT_EQ(stage0.componentCount, 2u) << "component count of set 0";
    EXPECT_EQ(stage0.offset, 20u) << "offset of set 1";
    const DvVertexElement& stage1 = *buffer->elementList()[2];
    EXPECT_EQ(stage1.componentCount, 3u);
    EXPECT_EQ(stage1.offset, 20u);
}

// Contexts hold no reference on bound resources: destroying a bound render
// target, depth surface, texture or buffer leaves no binding behind.
TEST_F(DriverResourceTest, DestroyingBoundResourcesUnbindsThem) {
    const Word target = createSurface(1, 16, 16, 2, 1);
    const Word depth = createSurface(2, 16, 16, 24, 0);
    const Word vb = createVertexBuffer(0x40, 48);
    const Word ib = createIndexBuffer(27, 12);
    const auto texture = createTexture(4, 4, 2, 1);
    CommandBufferWriter writer;
    writer.setRenderTarget(target, depth);
    writer.setStreamSource(0, vb);
    writer.setIndices(ib);
    writer.setTextureStageState(1, d3dm::TSS_TEXTURE, texture[0]);
    ASSERT_EQ(run(writer), HR_OK);
    ASSERT_NE(context()->vertexBuffer(), nullptr);
    ASSERT_NE(context()->stage(1).boundTexture, nullptr);

    for (Word handle : {target, depth, vb, ib, texture[0]})
        EXPECT_EQ(destroyResource(handle), HR_OK);
    EXPECT_EQ(context()->renderTarget(), nullptr);
    EXPECT_EQ(context()->depthStencil(), nullptr);
    EXPECT_EQ(context()->vertexBuffer(), nullptr);
    EXPECT_EQ(context()->indexBuffer(), nullptr);
    EXPECT_EQ(context()->stage(1).boundTexture, nullptr);

    // Later commands that name them are refused, and the context goes on.
    writer.clear();
    writer.colorFill(0xFFFFFFFF, target, {0, 0, 1, 1});
    writer.clear(1, 0xFF00FF00, 1.0f, 0, {{0, 0, 4, 4}});
    EXPECT_EQ(run(writer), E_FAIL);
    writer.clear();
    writer.setRenderState(d3dm::RS_ZENABLE, 1);
    EXPECT_EQ(run(writer), HR_OK);
}

// The destination of process-vertices: one float element per texture
// coordinate component; after the backend wrote it, fixed-point elements are
// converted from float in place, and every lock first reads the backend copy.
TEST_F(DriverResourceTest, ProcessedOutputElementsAndFixedPointConversion) {
    // Transformed fixed XYZW, diffuse, set 0 of 2 fixed coordinates, set 1 of 1 float.
    const Word fvf = 0x2 | 0x40 | 0x200 | (3u << 18) | (1u << 24);
    ASSERT_EQ(d3dm::fvfStride(fvf), 16u + 4 + 8 + 4);
    const Word vb = createVertexBuffer(fvf, 2 * 32);
    auto* buffer = object<d3dm::VertexBuffer>(vb);
    ASSERT_TRUE(buffer->fixedPoint());
    buffer->buildElements(context()->stages(), d3dm::ELEMENTS_PROCESSED_OUTPUT);
    const DvVertexElement* const* elements = buffer->elementList();
    EXPECT_EQ(elements[0]->type, 5u) << "fixed position";
    EXPECT_EQ(elements[0]->componentCount, 4u);
    EXPECT_EQ(elements[1]->offset, 16u) << "diffuse";
    for (int i = 2; i <= 4; ++i) {
        EXPECT_EQ(elements[i]->type, 4u);
        EXPECT_EQ(elements[i]->componentCount, 1u);
        EXPECT_EQ(elements[i]->offset, 20u + 4 * (i - 2));
    }

    // The backend wrote floats; vertex 1 is converted.
    Word pitch = 0;
    std::uint8_t* bytes = nullptr;
    ASSERT_EQ(lock(vb, {0, 0, 0, 0}, pitch, bytes), HR_OK);
    const float values[8] = {1.5f, -2.0f, 0.25f, 1.0f, 0, 0.5f, 3.0e9f, 7.0f};
    for (int v = 0; v < 2; ++v) {
        std::memcpy(bytes + 32 * v, values, 16);
        std::memcpy(bytes + 32 * v + 20, values + 5, 12);
    }
    ASSERT_EQ(unlock(vb), HR_OK);
    buffer->markWrittenByBackend();
    d3dm::TextureStageBlock stages[4] = {};
    stages[0].enabled = 1;
    stages[1].enabled = 1;
    buffer->convertToFixed(1, 5, stages);  // clipped to the one vertex left
    ASSERT_EQ(lock(vb, {0, 0, 0, 0}, pitch, bytes), HR_OK);
    std::int32_t fixedWords[8];
    std::memcpy(fixedWords, bytes + 32, 16);
    std::memcpy(fixedWords + 4, bytes + 32 + 20, 12);
    EXPECT_EQ(fixedWords[0], 0x18000);
    EXPECT_EQ(fixedWords[1], -0x20000);
    EXPECT_EQ(fixedWords[2], 0x4000);
    EXPECT_EQ(fixedWords[3], 0x10000);
    EXPECT_EQ(fixedWords[4], 0x8000) << "set 0 is fixed";
    EXPECT_EQ(fixedWords[5], 0x7FFFFFFF) << "out of range saturates";
    float untouched;
    std::memcpy(&untouched, bytes + 32 + 28, 4);
    EXPECT_EQ(untouched, 7.0f) << "set 1 is float";
    std::memcpy(&untouched, bytes, 4);
    EXPECT_EQ(untouched, 1.5f) << "vertex 0 not converted";
    ASSERT_EQ(unlock(vb), HR_OK);
    // Every lock after the backend wrote the buffer reads its copy first.
    const std::size_t syncs = dvLines("dv_vbo_sync_client_buffer").size();
    EXPECT_GE(syncs, 2u);
    ASSERT_EQ(lock(vb, {0, 0, 0, 0}, pitch, bytes), HR_OK);
    ASSERT_EQ(unlock(vb), HR_OK);
    EXPECT_EQ(dvLines("dv_vbo_sync_client_buffer").size(), syncs + 1);
}

TEST_F(DriverResourceTest, IndexBufferStaysLockedWhenTheUploadFails) {
    const Word ib = createIndexBuffer(28, 16);
    Word pitch = 0;
    std::uint8_t* bits = nullptr;
    ASSERT_EQ(lock(ib, {0, 0, 0, 0}, pitch, bits), HR_OK);
    host::failNth("dv_vbo_cache_buffer", 1);
    EXPECT_EQ(unlock(ib), E_FAIL);
    EXPECT_EQ(lock(ib, {0, 0, 0, 0}, pitch, bits), d3dm::HR_ALREADY_LOCKED);
    EXPECT_EQ(unlock(ib), HR_OK);
}

TEST_F(DriverResourceTest, IndexBufferNeedsAnIndexFormat) {
    CreateResourceArgs args;
    args.type = 7;
    args.format = 2;
    args.size = 16;
    args.context = context_;
    EXPECT_EQ(createResource(args), E_FAIL);
    EXPECT_EQ(args.handle, 0u);
}

}  // namespace
}  // namespace driver_test
