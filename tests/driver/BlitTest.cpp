// Clears, colour fills, rectangle copies, stretches and present, checked on
// the pixels they leave in surfaces and on the screen.
#include <cstdint>
#include <cstring>

#include "DriverFixture.h"
#include "driver/D3dmDriver.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/trace.h"

namespace driver_test {
namespace {

using namespace d3dm_runtime;
using Strings = std::vector<std::string>;

class DriverBlitTest : public DriverTest {
protected:
    d3dm::RenderContext* context() { return d3dm::RenderContext::findLive(context_); }
    d3dm::Surface* surface(Word handle) {
        return dynamic_cast<d3dm::Surface*>(d3dm::D3dmDriver::findResource(handle));
    }

    // The 32-bit pixel at (x, y) of a surface of format 2.
    Word pixel32(Word handle, int x, int y) {
        const d3dm::Surface* s = surface(handle);
        Word value;
        std::memcpy(&value, s->pixels() + y * s->pitch() + x * 4, 4);
        return value;
    }
    std::uint16_t pixel16(Word handle, int x, int y) {
        const d3dm::Surface* s = surface(handle);
        std::uint16_t value;
        std::memcpy(&value, s->pixels() + y * s->pitch() + x * 2, 2);
        return value;
    }
    // A back buffer of the screen's size bound as render target with a depth surface.
    Word setUpTarget(Word& depth) {
        const Word back = createSurface(5, 240, 320, 2, 1);
        depth = createSurface(2, 240, 320, 24, 0);
        CommandBufferWriter writer;
        writer.setRenderTarget(back, depth);
        EXPECT_EQ(run(writer), HR_OK);
        return back;
    }
};

TEST_F(DriverBlitTest, ClearWritesTheColourInsideClippedRectangles) {
    Word depth = 0;
    const Word back = setUpTarget(depth);
    CommandBufferWriter writer;
    writer.clear(1 | 2, 0xFF336699, 1.0f, 0,
                 {{-10, -10, 20, 30}, {230, 300, 400, 400}, {100, 100, 100, 120}});
    host::clearTraces();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(pixel32(back, 0, 0) & 0xFFFFFF, 0x336699u);
    EXPECT_EQ(pixel32(back, 19, 29) & 0xFFFFFF, 0x336699u);
    EXPECT_EQ(pixel32(back, 20, 29), 0u);
    EXPECT_EQ(pixel32(back, 239, 319) & 0xFFFFFF, 0x336699u);
    // Rectangles are clipped in place in the runtime's buffer.
    Word first[4];
    std::memcpy(first, writer.data() + 4 + 20, 16);
    EXPECT_EQ(first[0], 0u);
    EXPECT_EQ(first[1], 0u);
    EXPECT_EQ(first[2], 20u);
    // An empty rectangle still gets its scissor and clear, which clears nothing.
    EXPECT_EQ(dvCalls("dv_scissor"), (Strings{"0 0 0 240 320", "1 0 0 20 30", "1 230 300 10 20",
                                              "1 100 100 0 20", "0 0 0 240 320"}));
    EXPECT_EQ(dvCalls("dv_primitive_clear"), (Strings{"3", "3", "3"}));
    EXPECT_EQ(pixel32(back, 100, 100), 0u);
    EXPECT_EQ(dvCalls("dv_clear_color").size(), 1u);
    // The colour mask is restored from RS_COLOR_WRITE_ENABLE, which like
    // every render state starts at 1 (red only) until the runtime sets it.
    EXPECT_EQ(dvCalls("dv_color_mask"), (Strings{"1 1 1 1", "1 0 0 0"}));
}

// Depth and stencil without a depth surface clear nothing, but the state is
// still toggled and restored, and every rectangle still gets its scissor and
// a clear of no parts. Such rectangles are not clipped: one wider than an int
// reaches the backend with its extent clamped.
TEST_F(DriverBlitTest, ClearWithoutItsSurfacesStillTogglesAndRestores) {
    const Word back = createSurface(5, 32, 32, 2, 1);
    CommandBufferWriter writer;
    writer.setRenderTarget(back, 0);
    writer.clear(6, 0, 1.0f, 0, {{0, 0, 8, 8}, {INT32_MIN, -5, INT32_MAX, 40}});
    host::clearTraces();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(dvCalls("dv_primitive_clear"), (Strings{"0", "0"}));
    EXPECT_EQ(dvCalls("dv_state_enables"), (Strings{"0x4000 0", "0x80 1", "0x4000 1", "0x80 0"}));
    EXPECT_EQ(dvCalls("dv_scissor"), (Strings{"0 0 0 32 32", "1 0 0 8 8",
                                              "1 -2147483648 -5 2147483647 45", "0 0 0 32 32"}));
    EXPECT_TRUE(dvCalls("dv_clear_color").empty());
    EXPECT_TRUE(dvCalls("dv_depth_mask").empty());
    EXPECT_EQ(pixel32(back, 0, 0), 0u);

    // No rectangles: nothing changes.
    writer.clear();
    writer.clear(1, 0xFFFFFFFF, 1.0f, 0, {});
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(pixel32(back, 3, 3), 0u);
}

TEST_F(DriverBlitTest, ColorFillPerFormat) {
    const Word argb = createSurface(1, 16, 16, 2, 1);
    const Word rgb565 = createSurface(1, 16, 16, 4, 0);
    const Word rgba4444 = createTexture(16, 16, 7, 1)[0];
    const Word depth = createSurface(2, 16, 16, 25, 0);
    CommandBufferWriter writer;
    writer.colorFill(0xFF00FF00, argb, {2, 3, 5, 4});
    writer.colorFill(0xFFFF0000, rgb565, {0, 0, 16, 16});
    writer.colorFill(0xF0F0F0F0, rgba4444, {15, 15, 16, 16});
    writer.colorFill(0xFFFFFFFF, depth, {0, 0, 16, 16});
    host::clearTraces();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(pixel32(argb, 2, 3), 0xFF00FF00u);
    EXPECT_EQ(pixel32(argb, 4, 3), 0xFF00FF00u);
    EXPECT_EQ(pixel32(argb, 5, 3), 0u);
    EXPECT_EQ(pixel32(argb, 2, 4), 0u);
    EXPECT_EQ(pixel16(rgb565, 15, 15), 0xF800);
    EXPECT_EQ(pixel16(rgba4444, 15, 15), 0xFFFF);
    EXPECT_EQ(pixel16(rgba4444, 14, 15), 0);
    // Format 25 writes nothing but is locked and unlocked all the same.
    EXPECT_EQ(pixel32(depth, 0, 0), 0u);
    EXPECT_EQ(dvLines("dv_surface_lock").size(), 2u);
    EXPECT_EQ(dvLines("dv_surface_unlock").size(), 2u);
}

TEST_F(DriverBlitTest, CopyRectBetweenCpuAndBackendSurfaces) {
    const Word cpu = createSurface(1, 16, 16, 2, 0);
    const Word gpu = createSurface(1, 16, 16, 2, 1);
    const Word gpu2 = createSurface(1, 16, 16, 2, 1);
    CommandBufferWriter writer;
    writer.colorFill(0xFF112233, cpu, {0, 0, 4, 4});
    writer.copyRect(cpu, {0, 0, 4, 4}, gpu, 10, 10);       // CPU copy path
    writer.copyRect(gpu, {10, 10, 14, 14}, gpu2, -2, 14);  // blit path, clipped at both ends
    host::clearTraces();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(pixel32(gpu, 10, 10), 0xFF112233u);
    EXPECT_EQ(pixel32(gpu, 13, 13), 0xFF112233u);
    EXPECT_EQ(pixel32(gpu, 14, 13), 0u);
    // The destination lost two columns on the left and two rows at the
    // bottom; the copy is not scaled.
    EXPECT_EQ(dvCalls("dv_blt3d").size(), 1u);
    EXPECT_NE(dvCalls("dv_blt3d")[0].find(" 0 14 2 2 "), std::string::npos)
        << dvCalls("dv_blt3d")[0];
    EXPECT_EQ(pixel32(gpu2, 0, 14), 0xFF112233u);
    EXPECT_EQ(pixel32(gpu2, 1, 15), 0xFF112233u);
    EXPECT_EQ(pixel32(gpu2, 2, 14), 0u);
    // The lock flags of each step reach the backend as its lock mode: the
    // CPU copy's destination 3, the blitter's destination 0.
    Strings modes;
    for (const std::string& call : dvCalls("dv_surface_lock"))
        modes.push_back(call.substr(call.find(' ') + 1, 1));
    EXPECT_EQ(modes, (Strings{"3", "0"}));
}

// The source rectangle of a copy is clipped to the source in the runtime's
// buffer, as clear and present rectangles are.
TEST_F(DriverBlitTest, CopyRectClipsItsSourceRectangleInPlace) {
    const Word source = createSurface(1, 16, 16, 2, 0);
    const Word dest = createSurface(1, 16, 16, 2, 0);
    CommandBufferWriter fill;
    fill.colorFill(0xFFABCDEF, source, {0, 12, 16, 16});
    ASSERT_EQ(run(fill), HR_OK);
    CommandBufferWriter writer;
    writer.copyRect(source, {20, 30, -4, 12}, dest, 0, 0);  // corners swapped and outside
    ASSERT_EQ(run(writer), HR_OK);
    Word sourceRect[4];
    std::memcpy(sourceRect, writer.data() + 4 + 4, 16);
    EXPECT_EQ(sourceRect[0], 0u);
    EXPECT_EQ(sourceRect[1], 12u);
    EXPECT_EQ(sourceRect[2], 16u);
    EXPECT_EQ(sourceRect[3], 16u);
    EXPECT_EQ(pixel32(dest, 0, 0), 0xFFABCDEFu);
    EXPECT_EQ(pixel32(dest, 15, 3), 0xFFABCDEFu);
    EXPECT_EQ(pixel32(dest, 0, 4), 0u);
}

TEST_F(DriverBlitTest, StretchScalesThroughTheBlitter) {
    const Word source = createSurface(1, 4, 2, 2, 0);  // CPU source: goes through a temporary
    const Word dest = createSurface(1, 16, 16, 2, 1);
    CommandBufferWriter writer;
    writer.colorFill(0xFFFF0000, source, {0, 0, 2, 2});
    writer.colorFill(0xFF0000FF, source, {2, 0, 4, 2});
    writer.stretchRect(source, {0, 0, 4, 2}, dest, {0, 0, 8, 4}, 1);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(pixel32(dest, 0, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(pixel32(dest, 3, 3) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(pixel32(dest, 4, 0) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(pixel32(dest, 7, 3) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(pixel32(dest, 8, 0), 0u);
}

// A CPU-only destination takes the blit through a temporary backend surface
// of the destination rectangle's size and a CPU copy back.
TEST_F(DriverBlitTest, StretchIntoACpuSurfaceGoesThroughATemporary) {
    const Word source = createSurface(1, 2, 2, 2, 1);
    const Word dest = createSurface(1, 8, 8, 2, 0);
    CommandBufferWriter writer;
    writer.colorFill(0xFF123456, source, {0, 0, 2, 2});
    writer.stretchRect(source, {0, 0, 2, 2}, dest, {2, 2, 6, 6}, 0);
    const std::size_t temporaries = dvLines("dv_surface_alloc").size();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(dvLines("dv_surface_alloc").size(), temporaries + 1);
    EXPECT_EQ(dvLines("dv_surface_free").size(), 1u) << "the temporary is freed";
    EXPECT_EQ(pixel32(dest, 2, 2), 0xFF123456u);
    EXPECT_EQ(pixel32(dest, 5, 5), 0xFF123456u);
    EXPECT_EQ(pixel32(dest, 6, 6), 0u);
    EXPECT_EQ(pixel32(dest, 1, 2), 0u);
}

// A 16-bit back buffer of odd width has rows that are not padded to four
// bytes as GDI reads them: present hands GDI a padded copy.
TEST_F(DriverBlitTest, PresentOfAnOddWidth16BitSurface) {
    const Word back = createSurface(5, 15, 9, 4, 1);
    CommandBufferWriter writer;
    writer.colorFill(0xFF0000FF, back, {0, 0, 15, 9});
    writer.colorFill(0xFFFF0000, back, {14, 8, 15, 9});
    writer.present(back, {0, 0, 15, 9}, {100, 100, 115, 109});
    host::fillScreen(0x000001);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(host::screenPixel(100, 100), 0x0000FFu);
    EXPECT_EQ(host::screenPixel(113, 108), 0x0000FFu);
    EXPECT_EQ(host::screenPixel(114, 108), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(115, 108), 0x000001u);
    EXPECT_EQ(host::screenPixel(99, 100), 0x000001u);
}

TEST_F(DriverBlitTest, PresentOfEqualSizeWritesTheScreenAndSwitchesBackBuffers) {
    Word depth = 0;
    const Word back = setUpTarget(depth);
    CommandBufferWriter writer;
    writer.clear(1, 0xFF204060, 1.0f, 0, {{0, 0, 240, 320}});
    writer.colorFill(0xFFFFFFFF, back, {10, 10, 20, 20});
    writer.present(back, {0, 0, 240, 320}, {0, 0, 240, 320});
    const unsigned surfacesBefore = static_cast<unsigned>(dvLines("dv_surface_alloc").size());
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(dvLines("dv_surface_alloc").size(), surfacesBefore) << "no temporary for equal sizes";
    EXPECT_EQ(host::screenPixel(0, 0), 0x204060u);
    EXPECT_EQ(host::screenPixel(15, 15), 0xFFFFFFu);
    EXPECT_EQ(host::screenPixel(239, 319), 0x204060u);
    EXPECT_EQ(context()->currentBackBuffer(), 1u);
    EXPECT_EQ(context()->renderTarget(), surface(back));
    EXPECT_EQ(host::liveDeviceContexts(), 0);
}

TEST_F(DriverBlitTest, PresentScalesThroughATemporaryAndHonoursClipRectangles) {
    const Word back = createSurface(5, 60, 80, 2, 1);
    CommandBufferWriter writer;
    writer.colorFill(0xFF00FF00, back, {0, 0, 60, 80});
    writer.present(back, {0, 0, 60, 80}, {0, 0, 120, 160}, {{0, 0, 100, 50}, {200, 200, 300, 300}});
    host::fillScreen(0x000001);
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_EQ(host::screenPixel(0, 0), 0x00FF00u);
    EXPECT_EQ(host::screenPixel(99, 49), 0x00FF00u);
    EXPECT_EQ(host::screenPixel(100, 49), 0x000001u) << "outside the clip rectangle";
    EXPECT_EQ(host::screenPixel(50, 100), 0x000001u);
    // The temporary's rectangle is written back into the record.
    Word sourceRect[4];
    const std::size_t presentRecord = 4 + 24 + 4;  // after the fill command and the present header
    std::memcpy(sourceRect, writer.data() + presentRecord + 4, 16);
    EXPECT_EQ(sourceRect[2], 120u);
    EXPECT_EQ(sourceRect[3], 160u);
}

TEST_F(DriverBlitTest, PresentInASceneOrFromTheDisplayDoesNothing) {
    const Word back = createSurface(5, 240, 320, 2, 1);
    CreateResourceArgs primary;
    primary.type = 4;
    ASSERT_EQ(createResource(primary), HR_OK);
    CommandBufferWriter writer;
    writer.beginScene();
    writer.present(back, {0, 0, 240, 320}, {0, 0, 240, 320});
    writer.endScene();
    writer.present(primary.handle, {0, 0, 240, 320}, {0, 0, 240, 320});
    host::clearTraces();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_TRUE(host::trace("gdi").lines().empty());
    EXPECT_EQ(context()->currentBackBuffer(), 0u);
}

// Clipping can leave a present's rectangles empty or inverted. Equal (empty)
// sizes present nothing and still switch back buffers; a destination that
// needs a temporary of no size fails the present and switches nothing.
TEST_F(DriverBlitTest, PresentOfRectanglesClippedAway) {
    const Word back = createSurface(5, 16, 16, 2, 1);
    CommandBufferWriter writer;
    writer.present(back, {4, 4, 4, 8}, {10, 10, 10, 14});
    host::clearTraces();
    ASSERT_EQ(run(writer), HR_OK);
    EXPECT_TRUE(host::trace("gdi").linesStartingWith("StretchDIBits").empty());
    EXPECT_EQ(context()->currentBackBuffer(), 1u);

    writer.clear();
    writer.present(back, {0, 0, 8, 8}, {250, 0, 258, 8});  // entirely right of the screen
    const std::size_t allocs = dvLines("dv_surface_alloc").size();
    EXPECT_EQ(run(writer), E_FAIL);
    EXPECT_EQ(dvLines("dv_surface_alloc").size(), allocs);
    EXPECT_EQ(context()->currentBackBuffer(), 1u);
    Word destRect[4];
    std::memcpy(destRect, writer.data() + 4 + 20, 16);
    EXPECT_EQ(destRect[0], 250u) << "clipped in place";
    EXPECT_EQ(destRect[2], 240u);
}

TEST_F(DriverBlitTest, PresentNeedsAKnownPresentMode) {
    Word other = 0;
    ASSERT_EQ(createContext(other, 7), HR_OK);
    CreateResourceArgs args;
    args.type = 1;
    args.width = 8;
    args.height = 8;
    args.format = 2;
    args.usage = 1;
    args.context = other;
    ASSERT_EQ(createResource(args), HR_OK);
    CommandBufferWriter writer;
    writer.present(args.handle, {0, 0, 8, 8}, {0, 0, 8, 8});
    EXPECT_EQ(run(other, writer.data(), 0, writer.size()), E_FAIL);
    destroyResource(args.handle);
    destroyContext(other);
}

}  // namespace
}  // namespace driver_test
