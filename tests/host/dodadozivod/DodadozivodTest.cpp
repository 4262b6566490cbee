// The render backend stand-in: real clears, blits and resolves on surface
// memory, textures, buffers and program uploads kept for tests, handle
// checks, numbering in the trace and failure switches.
#include "contracts/platform/dodadozivod.h"

#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/vmem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using ::testing::ElementsAre;

// Library, device and context are brought up in that order and taken down in reverse, since each
// is made from the one before. Tests share this one context, so a target, mask or scissor set in a
// test stays in force until that test changes it.
class DodadozivodTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        // Cleared before the context is made, so its creation is the first line of each test's
        // trace. TraceNumbersHandles expects that line, with the context as #1.
        host::trace("dv").clear();
        ASSERT_EQ(pxl_library_open(0), 0);
        device_ = pxl_device_open(1, 0);
        ASSERT_NE(device_, nullptr);
        ctx_ = dv_context_create(device_, get_panel_settings(), nullptr);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        // The context counts as a live object itself, so the count is read after it is destroyed.
        // One surface, texture, buffer or program left behind by a test makes the next check fail.
        dv_context_destroy(ctx_);
        // Every test frees what it made: nothing of the backend is left.
        EXPECT_EQ(host::dvLiveObjects(), 0);
        pxl_device_close(device_);
        pxl_library_close();
        host::resetFailures();
    }

    // The pitch is in bytes, so the row offset is added to a BYTE pointer before x is scaled by 4.
    // In an 8 pixel wide surface with pitch 32, pixel (7, 5) lies at 5 * 32 + 28 = 188.
    // Coordinates are not checked; callers must stay inside the surface.
    static DWORD pixel32(const DvSurface* s, int x, int y) {
        DWORD v;
        std::memcpy(&v, static_cast<const BYTE*>(s->memory) + y * s->pitch + x * 4, 4);
        return v;
    }
    // The same addressing with two bytes per pixel, for the 565, 4444 and 5551 formats. On a
    // 32-bit surface it would read half of a different pixel.
    static WORD pixel16(const DvSurface* s, int x, int y) {
        WORD v;
        std::memcpy(&v, static_cast<const BYTE*>(s->memory) + y * s->pitch + x * 2, 2);
        return v;
    }
    static void setPixel32(DvSurface* s, int x, int y, DWORD v) {
        std::memcpy(static_cast<BYTE*>(s->memory) + y * s->pitch + x * 4, &v, 4);
    }

    PxlDevice* device_ = nullptr;
    DvContext* ctx_ = nullptr;
};

// The odd width of 7 shows that rows are packed with no rounding: the pitch must be 14 bytes for
// the 16-bit formats and 28 for the 32-bit ones.
TEST_F(DodadozivodTest, SurfacesHaveMemoryPitchAndFormat) {
    struct Case {
        int format;
        DWORD bytes;
    } cases[] = {{DV_FORMAT_RGB565, 2},   {DV_FORMAT_RGBA4444, 2}, {DV_FORMAT_RGBA5551, 2},
                 {DV_FORMAT_ARGB8888, 4}, {DV_FORMAT_D16, 2},      {DV_FORMAT_D24X8, 4},
                 {DV_FORMAT_D24S8, 4}};
    for (const Case& c : cases) {
        DvSurface* s = dv_surface_alloc(ctx_, c.format, 7, 3, 1);
        ASSERT_NE(s, nullptr) << c.format;
        EXPECT_EQ(s->format, DWORD(c.format));
        EXPECT_EQ(s->width, 7u);
        EXPECT_EQ(s->height, 3u);
        EXPECT_EQ(s->bytesPerPixel, c.bytes);
        EXPECT_EQ(s->pitch, 7 * c.bytes);
        // The locked address must be the surface's own memory, not a copy, because the other tests
        // read and write pixels through the memory field without locking.
        EXPECT_EQ(dv_surface_lock(ctx_, s, 3), s->memory);
        std::memset(s->memory, 0xAB, s->pitch * s->height);  // the whole surface is ours
        dv_surface_unlock(ctx_, s, 0);
        dv_surface_free(ctx_, s);
    }
    // Format numbers the backend does not accept give null rather than a surface with a guessed
    // pixel size. A zero width and a height of 100000 are refused in the same way below, so there
    // is nothing to free.
    for (int bad : {0, 2, 4, 9, 10, 14})
        EXPECT_EQ(dv_surface_alloc(ctx_, bad, 4, 4, 1), nullptr) << bad;
    EXPECT_EQ(dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 0, 4, 1), nullptr);
    EXPECT_EQ(dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 4, 100000, 1), nullptr);
}

// A colour clear writes the clear colour into the bound target within the
// scissor rectangle only, honouring the colour write mask.
TEST_F(DodadozivodTest, ClearColourWithinScissorAndMask) {
    DvSurface* rt = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 8, 6, 1);
    ASSERT_EQ(dv_context_setrendertargets(ctx_, rt, nullptr, 0), 0);
    // Half intensity checks the rounding: 0.5 * 255 = 127.5 goes up to 128, the 0x80 in the green
    // byte of 0xFFFF8000.
    dv_clear_color(ctx_, 1.0f, 0.5f, 0.0f, 1.0f);
    dv_scissor(ctx_, 0, 0, 0, 8, 6);
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
    EXPECT_EQ(pixel32(rt, 0, 0), 0xFFFF8000u);
    EXPECT_EQ(pixel32(rt, 7, 5), 0xFFFF8000u);

    dv_clear_color(ctx_, 0.0f, 0.0f, 1.0f, 0.0f);
    // The last four arguments are x, y, width and height. 2, 1, 3, 2 covers x from 2 to 4 and y
    // from 1 to 2, which the loop below tests as half-open ranges over all 48 pixels.
    dv_scissor(ctx_, 1, 2, 1, 3, 2);
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) {
            bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(pixel32(rt, x, y), inside ? 0x000000FFu : 0xFFFF8000u) << x << "," << y;
        }

    // Red and alpha masked off: only green and blue change.
    dv_scissor(ctx_, 0, 0, 0, 8, 6);
    // The mask arguments run red, green, blue, alpha. Pixel (0, 0) was 0xFFFF8000 and keeps alpha
    // and red while green becomes FF and blue 00, giving 0xFFFFFF00. Pixel (2, 1) was 0x000000FF
    // from the scissored clear and becomes 0x0000FF00.
    dv_color_mask(ctx_, 0, 1, 1, 0);
    dv_clear_color(ctx_, 0.0f, 1.0f, 0.0f, 0.0f);
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
    EXPECT_EQ(pixel32(rt, 0, 0), 0xFFFFFF00u);
    EXPECT_EQ(pixel32(rt, 2, 1), 0x0000FF00u);
    // A scissor running past the target is cut at its edges.
    dv_color_mask(ctx_, 1, 1, 1, 1);
    dv_clear_color(ctx_, 0.0f, 0.0f, 0.0f, 0.0f);
    // From (6, 4) a 100 by 100 rectangle leaves just x 6 to 7 and y 4 to 5 on the 8 by 6 target.
    // Pixel (5, 5), directly left of it, must keep its old value.
    dv_scissor(ctx_, 1, 6, 4, 100, 100);
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
    EXPECT_EQ(pixel32(rt, 7, 5), 0u);
    EXPECT_EQ(pixel32(rt, 5, 5), 0xFFFFFF00u);
    EXPECT_EQ(host::dvContextInfo(ctx_).clears, 4);
    dv_surface_free(ctx_, rt);
}

// 16-bit clears round each float channel to the format's precision; NaN
// and out-of-range values saturate.
TEST_F(DodadozivodTest, ClearSixteenBitFormats) {
    // Expected values follow from the bit layouts. For 565, green 0.5 gives 32, shifted left by 5
    // is 0x400, plus full blue 0x1F is 0x041F; alpha has no bits there. For 5551, green 31 shifted
    // left by 6 is 0x7C0 and alpha is the lowest bit. In the last row NaN and -1 become 0 and 2.0
    // becomes full green.
    struct Case {
        int format;
        float rgba[4];
        WORD expected;
    } cases[] = {
        {DV_FORMAT_RGB565, {1.0f, 0.0f, 0.0f, 1.0f}, 0xF800},
        {DV_FORMAT_RGB565, {0.0f, 0.5f, 1.0f, 0.0f}, 0x041F},  // 31.5 rounds to 32
        {DV_FORMAT_RGBA4444, {1.0f, 0.0f, 1.0f, 1.0f}, 0xF0FF},
        {DV_FORMAT_RGBA5551, {0.0f, 1.0f, 0.0f, 1.0f}, 0x07C1},
        {DV_FORMAT_RGBA5551, {std::numeric_limits<float>::quiet_NaN(), 2.0f, -1.0f, 0.0f}, 0x07C0},
    };
    for (const Case& c : cases) {
        DvSurface* rt = dv_surface_alloc(ctx_, c.format, 2, 2, 1);
        dv_context_setrendertargets(ctx_, rt, nullptr, 0);
        dv_clear_color(ctx_, c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]);
        dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
        // The last pixel is read, and no scissor or colour mask has been set, so this also relies
        // on a new context's initial state letting a clear reach the whole target.
        EXPECT_EQ(pixel16(rt, 1, 1), c.expected) << c.format;
        dv_surface_free(ctx_, rt);
    }
}

// D24S8 keeps depth in the upper 24 bits and stencil in the low byte, so depth 1.0 with stencil
// 0x5A reads back as 0xFFFFFF5A.
TEST_F(DodadozivodTest, ClearDepthAndStencil) {
    DvSurface* rt = dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 4, 4, 1);
    DvSurface* ds = dv_surface_alloc(ctx_, DV_FORMAT_D24S8, 4, 4, 1);
    ASSERT_EQ(dv_context_setrendertargets(ctx_, rt, ds, 0), 0);
    dv_clear_depth(ctx_, 1.0f);
    dv_clear_stencil(ctx_, 0x5A);
    dv_primitive_clear(ctx_, DV_CLEAR_DEPTH | DV_CLEAR_STENCIL);
    EXPECT_EQ(pixel32(ds, 3, 3), 0xFFFFFF5Au);
    EXPECT_EQ(pixel16(rt, 0, 0), 0u);  // colour untouched
    // Depth writes off: a depth clear leaves depth alone; stencil still clears.
    dv_depth_mask(ctx_, 0);
    dv_clear_depth(ctx_, 0.0f);
    // Just the low eight bits of a stencil value fit, so 0x1FF is stored as 0xFF. With the depth
    // kept at 0xFFFFFF by the mask, the whole word becomes 0xFFFFFFFF.
    dv_clear_stencil(ctx_, 0x1FF);
    dv_primitive_clear(ctx_, DV_CLEAR_DEPTH | DV_CLEAR_STENCIL);
    EXPECT_EQ(pixel32(ds, 0, 0), 0xFFFFFFFFu);
    dv_depth_mask(ctx_, 1);
    dv_clear_depth(ctx_, 0.5f);
    dv_primitive_clear(ctx_, DV_CLEAR_DEPTH);
    EXPECT_EQ(pixel32(ds, 0, 0), 0x800000FFu);  // 0.5 × 0xFFFFFF rounded, stencil kept

    // A freed target is unbound: clearing afterwards touches nothing.
    dv_surface_free(ctx_, ds);
    // Surfaces may be freed while bound, because the free also removes them from the context.
    // Otherwise the next clear would write into released memory.
    EXPECT_EQ(host::dvContextInfo(ctx_).depthTarget, nullptr);
    dv_primitive_clear(ctx_, DV_CLEAR_DEPTH);
    dv_surface_free(ctx_, rt);
    // The colour target is gone as well by now. Nothing is left to compare, so the point of this
    // call is that it returns without writing through the freed surface.
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
}

// dv_blt3d copies, converts formats and scales; rectangles outside either
// surface are refused with nothing written.
TEST_F(DodadozivodTest, Blt3dCopiesConvertsAndScales) {
    // Four different colours, so a swapped row, column or channel shows up as a wrong value in the
    // checks.
    DvSurface* src = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 2, 2, 1);
    setPixel32(src, 0, 0, 0xFFFF0000);
    setPixel32(src, 1, 0, 0xFF00FF00);
    setPixel32(src, 0, 1, 0xFF0000FF);
    setPixel32(src, 1, 1, 0xFFFFFFFF);
    DvSurface* dst = dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 6, 6, 1);

    // Same size: a converting copy.
    ASSERT_EQ(dv_blt3d(ctx_, dst, 1, 1, 2, 2, src, 0, 0, 2, 2, 0), 0);
    EXPECT_EQ(pixel16(dst, 1, 1), 0xF800);
    EXPECT_EQ(pixel16(dst, 2, 1), 0x07E0);
    EXPECT_EQ(pixel16(dst, 1, 2), 0x001F);
    EXPECT_EQ(pixel16(dst, 2, 2), 0xFFFF);
    EXPECT_EQ(pixel16(dst, 0, 0), 0);
    EXPECT_EQ(pixel16(dst, 3, 3), 0);

    // Nearest doubling repeats each pixel.
    DvSurface* big = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 4, 4, 1);
    ASSERT_EQ(dv_blt3d(ctx_, big, 0, 0, 4, 4, src, 0, 0, 2, 2, 0), 0);
    EXPECT_EQ(pixel32(big, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(pixel32(big, 1, 1), 0xFFFF0000u);
    EXPECT_EQ(pixel32(big, 2, 1), 0xFF00FF00u);
    EXPECT_EQ(pixel32(big, 3, 3), 0xFFFFFFFFu);

    // Bilinear doubling of one row black -> white: samples at 1/4 and 3/4 between.
    DvSurface* ramp = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 2, 1, 1);
    setPixel32(ramp, 0, 0, 0xFF000000);
    setPixel32(ramp, 1, 0, 0xFFFFFFFF);
    DvSurface* wide = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 4, 1, 1);
    // Pixel centres are mapped back to the source: target x maps to (x + 0.5) * 2 / 4 - 0.5, so 0
    // to 3 give -0.25, 0.25, 0.75 and 1.25. The outer two clamp to the end pixels. The inner two
    // give 63.75 and 191.25, rounded to 0x40 and 0xBF.
    ASSERT_EQ(dv_blt3d(ctx_, wide, 0, 0, 4, 1, ramp, 0, 0, 2, 1, 1), 0);
    EXPECT_EQ(pixel32(wide, 0, 0), 0xFF000000u);
    EXPECT_EQ(pixel32(wide, 1, 0), 0xFF404040u);
    EXPECT_EQ(pixel32(wide, 2, 0), 0xFFBFBFBFu);
    EXPECT_EQ(pixel32(wide, 3, 0), 0xFFFFFFFFu);

    // Overlapping copy within one surface reads the source first.
    ASSERT_EQ(dv_blt3d(ctx_, big, 1, 0, 3, 1, big, 0, 0, 3, 1, 0), 0);
    EXPECT_EQ(pixel32(big, 1, 0), 0xFFFF0000u);
    EXPECT_EQ(pixel32(big, 2, 0), 0xFFFF0000u);
    EXPECT_EQ(pixel32(big, 3, 0), 0xFF00FF00u);

    // Refused: outside either surface, empty, colour onto depth, stale surfaces.
    DvSurface* depth = dv_surface_alloc(ctx_, DV_FORMAT_D16, 2, 2, 1);
    // This corner lies inside the first refused rectangle, so a blit that clipped to the surface
    // instead of refusing would change it.
    WORD before = pixel16(dst, 5, 5);
    EXPECT_NE(dv_blt3d(ctx_, dst, 5, 5, 2, 2, src, 0, 0, 2, 2, 0), 0);
    EXPECT_NE(dv_blt3d(ctx_, dst, 0, 0, 2, 2, src, 1, 1, 2, 2, 0), 0);
    EXPECT_NE(dv_blt3d(ctx_, dst, -1, 0, 2, 2, src, 0, 0, 2, 2, 0), 0);
    EXPECT_NE(dv_blt3d(ctx_, dst, 0, 0, 0, 2, src, 0, 0, 2, 2, 0), 0);
    // The right edge, 0x7FFFFFFF + 2, does not fit in a signed 32-bit int. The bounds check has to
    // refuse it without the sum wrapping to a small or negative number.
    EXPECT_NE(dv_blt3d(ctx_, dst, 0x7FFFFFFF, 0, 2, 2, src, 0, 0, 2, 2, 0), 0);
    EXPECT_NE(dv_blt3d(ctx_, depth, 0, 0, 2, 2, src, 0, 0, 2, 2, 0), 0);
    EXPECT_EQ(pixel16(dst, 5, 5), before);
    dv_surface_free(ctx_, ramp);
    // The ramp surface was freed one line earlier, so the backend must recognise the old pointer
    // as dead without reading through it. The next call passes a surface where a context belongs,
    // which is refused as well.
    EXPECT_NE(dv_blt3d(ctx_, wide, 0, 0, 2, 1, ramp, 0, 0, 2, 1, 0), 0);
    EXPECT_NE(dv_blt3d(reinterpret_cast<DvContext*>(src), wide, 0, 0, 2, 1, src, 0, 0, 2, 1, 0), 0);

    // The ramp surface is absent from this list because it has already been freed.
    for (DvSurface* s : {src, dst, big, wide, depth}) dv_surface_free(ctx_, s);
}

// A back buffer given its own memory as native window needs no copy; one
// given other memory gets the rendered pixels there at a resolve. Either
// way the memory can be put on the screen with a stretched DIB blit.
TEST_F(DodadozivodTest, ResolveAndPresentShowPixelsOnScreen) {
    // The screen outlives a single test, so it is reset before the pixel checks and again at the
    // end.
    host::resetScreen();
    DvSurface* bb = dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 16, 8, 1);
    ASSERT_EQ(dv_surface_setnativewindow(bb, 0, bb->pitch, bb->memory), 0);
    // Rows are 20 pixels, or 40 bytes, for a 16 pixel wide surface, leaving 4 padding pixels per
    // row. The refused pitch of 8 below is less than the 32 bytes a row needs, and the earlier
    // setting must survive that refusal.
    std::vector<WORD> window(20 * 8);
    DvSurface* other = dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 16, 8, 1);
    ASSERT_EQ(dv_surface_setnativewindow(other, 0, 40, window.data()), 0);
    EXPECT_NE(dv_surface_setnativewindow(other, 0, 8, window.data()), 0);  // pitch too small

    dv_context_setrendertargets(ctx_, other, nullptr, 0);
    dv_clear_color(ctx_, 0.0f, 1.0f, 0.0f, 1.0f);
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
    // Clearing draws into the surface's own memory; the window receives the pixels at the resolve.
    // Index 20 * 7 + 15 is the last visible pixel and the next index is the first padding pixel of
    // that row.
    EXPECT_EQ(window[0], 0);
    dv_resolve(ctx_, 14);
    EXPECT_EQ(window[0], 0x07E0);
    EXPECT_EQ(window[20 * 7 + 15], 0x07E0);
    EXPECT_EQ(window[20 * 7 + 16], 0);  // padding untouched

    dv_context_setrendertargets(ctx_, bb, nullptr, 0);
    dv_clear_color(ctx_, 1.0f, 0.0f, 0.0f, 1.0f);
    dv_primitive_clear(ctx_, DV_CLEAR_COLOR);
    dv_resolve(ctx_, 14);
    // The three colour masks must directly follow the header, which is where GDI looks for them
    // with BI_BITFIELDS. The negative height marks the rows as running from top to bottom, and
    // pitch / 2 turns the byte pitch into 16 pixels.
    struct {
        BITMAPINFOHEADER header;
        DWORD masks[3];
    } info{{40, LONG(bb->pitch / 2), -8, 1, 16, BI_BITFIELDS, 0, 0, 0, 0, 0},
           {0xF800, 0x7E0, 0x1F}};
    HDC screen = GetDC(nullptr);
    // The return value is the number of scan lines copied, 8 here. The image covers x 100 to 115
    // and y 200 to 207, so (115, 207) is its last pixel and (116, 207) must still be blank.
    EXPECT_EQ(StretchDIBits(screen, 100, 200, 16, 8, 0, 0, 16, 8, bb->memory,
                            reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY),
              8);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(host::screenPixel(100, 200), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(115, 207), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(116, 207), 0u);
    EXPECT_EQ(host::dvContextInfo(ctx_).resolves, 2);
    dv_surface_free(ctx_, bb);
    dv_surface_free(ctx_, other);
    host::resetScreen();
}

TEST_F(DodadozivodTest, TextureLevelsKeepTheirPixelsAndStates) {
    DvTexture* tex = dv_texture_alloc(1, 0);
    ASSERT_NE(tex, nullptr);
    DvImage* level1 = dv_texture_get2dimage(tex, 1);
    ASSERT_NE(level1, nullptr);
    EXPECT_EQ(dv_texture_get2dimage(tex, DV_MAX_TEXTURE_LEVELS), nullptr);
    EXPECT_EQ(dv_texture_get2dimage(tex, -1), nullptr);
    // 2 x 2 pixels of 16 bits with rows 6 bytes apart.
    BYTE source[12] = {1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8, 0xEE, 0xEE};
    // Rows are stored without their padding: 4 pixel bytes are taken from each 6-byte row, so 8
    // bytes remain and the 0xEE fillers are dropped.
    ASSERT_EQ(dv_texture_loadimage(ctx_, tex, level1, 1, DV_TEXFORMAT_RGB565, 2, 2, 1, 6, source),
              0);
    host::DvTextureLevel level = host::dvTextureLevel(tex, 1);
    EXPECT_TRUE(level.loaded);
    EXPECT_EQ(level.format, DV_TEXFORMAT_RGB565);
    EXPECT_THAT(level.pixels, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    EXPECT_FALSE(host::dvTextureLevel(tex, 0).loaded);

    // The image of another level, unknown formats, short pitches and missing memory are refused.
    EXPECT_NE(dv_texture_loadimage(ctx_, tex, level1, 0, DV_TEXFORMAT_RGB565, 2, 2, 1, 6, source),
              0);
    EXPECT_NE(dv_texture_loadimage(ctx_, tex, level1, 1, 8, 2, 2, 1, 6, source), 0);
    // Two 16-bit pixels need 4 bytes per row, so a pitch of 3 is refused.
    EXPECT_NE(dv_texture_loadimage(ctx_, tex, level1, 1, DV_TEXFORMAT_RGB565, 2, 2, 1, 3, source),
              0);
    EXPECT_NE(dv_texture_loadimage(ctx_, tex, level1, 1, DV_TEXFORMAT_RGB565, 2, 2, 1, 6, nullptr),
              0);
    // Arms a failure for the next load, counted from here and not from the start of the test. The
    // arguments are the ones that succeeded above, so the switch alone causes the error.
    host::failNth("dv_texture_loadimage", 1);
    EXPECT_NE(dv_texture_loadimage(ctx_, tex, level1, 1, DV_TEXFORMAT_RGB565, 2, 2, 1, 6, source),
              0);

    dv_texture_setstate(tex, 7, 5);
    dv_texture_setstate(tex, 99, 1);
    EXPECT_EQ(host::dvTextureState(tex, 7), 5);
    dv_texture_free(ctx_, tex);
    // The freed handle must now be refused, although level 0 is a valid level.
    EXPECT_EQ(dv_texture_get2dimage(tex, 0), nullptr);
}

TEST_F(DodadozivodTest, BuffersCacheAndSyncClientData) {
    DvBuffer* vb = dv_vbo_alloc(ctx_, 1, 8);
    ASSERT_NE(vb, nullptr);
    BYTE client[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dv_vbo_cache_valid(vb), 0);
    EXPECT_EQ(dv_vbo_cache_buffer(ctx_, vb, client), 0);
    EXPECT_EQ(dv_vbo_cache_valid(vb), 1);
    // Offset 4 plus 8 bytes ends at 12, past the 8-byte buffer. The range is refused as a whole
    // and not clipped, so the cache remains valid.
    dv_vbo_cache_invalidate(vb, 4, 8);  // past the end: refused
    EXPECT_EQ(dv_vbo_cache_valid(vb), 1);
    dv_vbo_cache_invalidate(vb, 0, 8);
    EXPECT_EQ(dv_vbo_cache_valid(vb), 0);
    dv_vbo_setelements_stride(vb, 16);
    host::DvBufferInfo info = host::dvBufferInfo(vb);
    EXPECT_EQ(info.stride, 16u);
    // The cache was invalidated above, yet the bytes are still held: invalidating clears the valid
    // mark and leaves the contents.
    EXPECT_THAT(info.contents, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
    BYTE back[12] = {};
    // Copies from the buffer back to client memory, limited to the smaller size: 8 of the 12 bytes
    // offered, so index 8 keeps its zero.
    dv_vbo_sync_client_buffer(vb, back, sizeof back);  // at most the buffer's size
    EXPECT_EQ(back[7], 8);
    EXPECT_EQ(back[8], 0);

    host::failNth("dv_vbo_cache_buffer", 1);
    EXPECT_NE(dv_vbo_cache_buffer(ctx_, vb, client), 0);
    host::failNth("dv_vbo_alloc", 1);
    EXPECT_EQ(dv_vbo_alloc(ctx_, 1, 8), nullptr);
    dv_vbo_free(ctx_, vb);
    EXPECT_EQ(dv_vbo_cache_valid(vb), 0);
    EXPECT_NE(dv_vbo_cache_buffer(ctx_, vb, client), 0);
}

// Program uploads and draws are recorded as they were handed over.
TEST_F(DodadozivodTest, ProgramsConstantsSamplersAndDrawsAreRecorded) {
    DvProgram* program = dv_gpuprogram_alloc(ctx_);
    ASSERT_NE(program, nullptr);
    DWORD values[3] = {};
    EXPECT_EQ(dv_gpushader_supportedvalues(4, values), 0);
    EXPECT_EQ(values[1], 256u);
    host::setDvSupportedValues(5, 1, 128, 3);
    EXPECT_EQ(dv_gpushader_supportedvalues(5, values), 0);
    EXPECT_EQ(values[1], 128u);
    // Puts 256 back as the middle value of query 5, so the 128 does not remain for later queries.
    host::setDvSupportedValues(5, 0, 256, 0);
    EXPECT_NE(dv_gpushader_supportedvalues(6, values), 0);

    BYTE variant[6] = {1, 2, 3, 4, 5, 6};
    BYTE main[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 7};
    int types[3] = {0, 1, 4};
    // Types, code pointers and sizes are parallel arrays: entry i of each describes one binary.
    // The same code is handed over twice under types 1 and 4 and must be recorded as two separate
    // binaries.
    const void* code[3] = {variant, main, main};
    DWORD sizes[3] = {6, 12, 12};
    ASSERT_EQ(dv_gpuprogram_setshaderbinary(program, 3, types, code, sizes), 0);
    BYTE linker[DV_LINKER_DATA_BYTES];
    // Every byte holds its own index, cut to eight bits, so linker data copied with a shift or cut
    // short is noticed at index 223.
    for (int i = 0; i < DV_LINKER_DATA_BYTES; ++i) linker[i] = BYTE(i);
    ASSERT_EQ(dv_gpuprogram_setlinkerdata(ctx_, program, linker), 0);
    ASSERT_EQ(dv_gpuprogram_loadexecutable(ctx_, program, 1), 0);
    host::DvProgramInfo info = host::dvProgramInfo(program);
    ASSERT_EQ(info.binaries.size(), 3u);
    EXPECT_EQ(info.binaries[0].type, 0);
    EXPECT_THAT(info.binaries[0].microcode, ElementsAre(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(info.binaries[2].type, 4);
    EXPECT_EQ(info.binaries[2].microcode.back(), 7);
    ASSERT_EQ(info.linkerData.size(), size_t(DV_LINKER_DATA_BYTES));
    EXPECT_EQ(info.linkerData[223], 223);
    EXPECT_EQ(info.executableLoads, 1);

    float pixelConstant[4] = {0.5f, 1.0f, 2.0f, 4.0f};
    // The offset counts floats, not vectors: 3 * 4 puts this vector at floats 12 to 15, so the
    // recorded store grows to 16 entries. The third argument selects the set, 1 for pixel and 0
    // for vertex constants; 2 is refused below.
    ASSERT_EQ(dv_gpuprogram_loadconstants(ctx_, 0, 1, 3 * 4, 4, 1, pixelConstant), 0);
    float vertexConstants[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(dv_gpuprogram_loadconstants(ctx_, 0, 0, 0, 4, 2, vertexConstants), 0);
    EXPECT_NE(dv_gpuprogram_loadconstants(ctx_, 0, 2, 0, 4, 1, pixelConstant), 0);
    EXPECT_NE(dv_gpuprogram_loadconstants(ctx_, 0, 0, -4, 4, 1, pixelConstant), 0);
    // 4 * 0x40000000 is 2 to the power of 32, which becomes 0 in 32-bit arithmetic. The size check
    // has to catch the huge count and not the wrapped product.
    EXPECT_NE(dv_gpuprogram_loadconstants(ctx_, 0, 0, 0, 4, 0x40000000, pixelConstant), 0);

    DvTexture* tex = dv_texture_alloc(1, 0);
    int stages[2] = {0, 2};
    DvTexture* textures[2] = {tex, tex};
    ASSERT_EQ(dv_gpuprogram_loadsamplers(ctx_, 2, stages, textures), 0);
    // Plain bytes posing as a texture. The whole call is refused and the earlier binding must
    // survive it, as the sampler stages checked later are still 0 and 2.
    DvTexture* stale[1] = {reinterpret_cast<DvTexture*>(linker)};
    EXPECT_NE(dv_gpuprogram_loadsamplers(ctx_, 1, stages, stale), 0);

    // 48 bytes are three vertices of 16 bytes, matching the three drawn below. The position starts
    // at byte 0 and the colour at byte 12 of each vertex.
    DvBuffer* vb = dv_vbo_alloc(ctx_, 1, 48);
    DvBuffer* ib = dv_vbo_alloc(ctx_, 1, 12);
    DvVertexElement position{4, 4, 3, 16, 0, 0xE4, 0, 0, vb};
    DvVertexElement colour{1, 1, 4, 16, 1, 0xC6, 0, 12, vb};
    DvVertexElement* elements[2] = {&position, &colour};
    int map[DV_ATTRIBUTE_MAP_ENTRIES];
    // Entries start at -1, so the two attributes mapped next are the ones in use.
    std::fill(std::begin(map), std::end(map), -1);
    map[0] = 0;
    map[1] = 3;
    dv_primitive_attachvbos(ctx_, vb, elements, map);
    dv_primitive_drawarrays(ctx_, 4, 0, 3);
    BYTE indices[12] = {};
    // The index source carries both a client pointer and a buffer. The draw record must name the
    // buffer.
    DvIndexSource source{indices, ib};
    dv_primitive_drawelements(ctx_, 3, 0, &source, 1, 6);

    host::DvContextInfo c = host::dvContextInfo(ctx_);
    ASSERT_EQ(c.constants[1].size(), 16u);
    EXPECT_EQ(c.constants[1][12], 0.5f);
    EXPECT_EQ(c.constants[1][15], 4.0f);
    EXPECT_EQ(c.constants[0][7], 8.0f);
    EXPECT_THAT(c.samplerStages, ElementsAre(0, 2));
    EXPECT_EQ(c.executable, program);
    ASSERT_EQ(c.elements.size(), 2u);
    EXPECT_EQ(c.elements[1].offset, 12u);
    EXPECT_EQ(c.elements[1].swizzle, 0xC6u);
    EXPECT_EQ(c.attributeMap[1], 3);
    ASSERT_EQ(c.draws.size(), 2u);
    EXPECT_EQ(c.draws[0].call, "drawarrays");
    EXPECT_EQ(c.draws[0].count, 3);
    EXPECT_EQ(c.draws[0].vertexBuffer, vb);
    EXPECT_EQ(c.draws[1].call, "drawelements");
    EXPECT_EQ(c.draws[1].indexBuffer, ib);
    EXPECT_EQ(c.draws[1].start, 1);

    // Freeing a texture drops it from the samplers.
    dv_texture_free(ctx_, tex);
    // The context info is fetched again because the earlier copy was taken before the texture was
    // freed.
    EXPECT_EQ(host::dvContextInfo(ctx_).samplerTextures[0], nullptr);
    dv_vbo_free(ctx_, vb);
    dv_vbo_free(ctx_, ib);
    dv_gpuprogram_free(ctx_, program);
    EXPECT_FALSE(host::dvProgramInfo(program).valid);
}

// The trace names objects #1, #2, ... and can be switched off.
TEST_F(DodadozivodTest, TraceNumbersHandles) {
    DvSurface* s = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 4, 4, 1);
    dv_state_enables(ctx_, 0x4000, 0);
    dv_viewport(ctx_, 0, 0, 0, 4, 4);
    host::trace("dv").setEnabled(false);
    // Runs with the trace off, so it must be missing from the expected lines. The call itself
    // still takes effect: the last check finds bit 0x80 set and 0x4000 clear.
    dv_state_enables(ctx_, 128, 1);
    host::trace("dv").setEnabled(true);
    dv_surface_free(ctx_, s);
    EXPECT_THAT(host::trace("dv").lines(),
                ElementsAre("dv_context_create device -> #1", "dv_surface_alloc #1 8 4 4 1 -> #2",
                            "dv_state_enables #1 0x4000 0", "dv_viewport #1 0 0 0 4 4",
                            "dv_surface_free #1 #2"));
    EXPECT_EQ(host::dvName(ctx_), "#1");
    EXPECT_EQ(host::dvName(nullptr), "0");
    // The surface has been freed, so it no longer has a number, whereas null is written as 0.
    EXPECT_EQ(host::dvName(s), "?");
    EXPECT_EQ(host::dvContextInfo(ctx_).enables & 0x4080, 0x80u);
}

TEST_F(DodadozivodTest, AllocationsFailOnDemand) {
    host::failNth("dv_surface_alloc", 1);
    EXPECT_EQ(dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 4, 4, 1), nullptr);
    // The fixture has already created a context, yet 1 hits the next call, because the count
    // starts when the switch is armed.
    host::failNth("dv_context_create", 1);
    EXPECT_EQ(dv_context_create(device_, get_panel_settings(), nullptr), nullptr);
    host::failNth("dv_gpuprogram_alloc", 1);
    EXPECT_EQ(dv_gpuprogram_alloc(ctx_), nullptr);
    host::failNth("dv_texture_alloc", 1);
    EXPECT_EQ(dv_texture_alloc(1, 0), nullptr);
    host::failNth("dv_context_setrendertargets", 1);
    EXPECT_NE(dv_context_setrendertargets(ctx_, nullptr, nullptr, 0), 0);
    DvSurface* s = dv_surface_alloc(ctx_, DV_FORMAT_ARGB8888, 4, 4, 1);
    host::failNth("dv_surface_lock", 1);
    EXPECT_EQ(dv_surface_lock(ctx_, s, 3), nullptr);
    host::failNth("dv_surface_setnativewindow", 1);
    EXPECT_NE(dv_surface_setnativewindow(s, 0, s->pitch, s->memory), 0);
    // The same call as the one before now succeeds: an armed failure is used up by the one call it
    // hits.
    EXPECT_EQ(dv_surface_setnativewindow(s, 0, s->pitch, s->memory), 0);
    dv_surface_free(ctx_, s);
    DWORD values[3];
    host::failNth("dv_gpushader_supportedvalues", 1);
    EXPECT_NE(dv_gpushader_supportedvalues(4, values), 0);
    float four[4] = {};
    host::failNth("dv_gpuprogram_loadconstants", 1);
    EXPECT_NE(dv_gpuprogram_loadconstants(ctx_, 0, 0, 0, 4, 1, four), 0);
    // A failed upload leaves no constants behind, not even a partly filled store.
    EXPECT_TRUE(host::dvContextInfo(ctx_).constants[0].empty());
    // A context needs an open device.
    PxlDevice* two = pxl_device_open(2, 0);
    pxl_device_close(two);
    EXPECT_EQ(dv_context_create(two, get_panel_settings(), nullptr), nullptr);
    EXPECT_EQ(dv_context_create(nullptr, get_panel_settings(), nullptr), nullptr);
}

// Handles that are not live backend objects are refused without being
// touched (clean under AddressSanitizer).
TEST_F(DodadozivodTest, ForeignHandlesAreRefused) {
    // One zeroed block poses as every kind of handle. The calls without a return value are judged
    // at the end, where any nonzero byte means that a refused handle was written through. The
    // alignment keeps the casts to structure pointers well formed.
    alignas(8) BYTE junk[256] = {};
    auto* fakeCtx = reinterpret_cast<DvContext*>(junk);
    auto* fakeSurface = reinterpret_cast<DvSurface*>(junk);
    auto* fakeTexture = reinterpret_cast<DvTexture*>(junk);
    auto* fakeBuffer = reinterpret_cast<DvBuffer*>(junk);
    auto* fakeProgram = reinterpret_cast<DvProgram*>(junk);
    DvSurface* real = dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 2, 2, 1);

    EXPECT_EQ(dv_surface_alloc(fakeCtx, DV_FORMAT_RGB565, 2, 2, 1), nullptr);
    EXPECT_NE(dv_context_setrendertargets(ctx_, fakeSurface, nullptr, 0), 0);
    EXPECT_NE(dv_context_setrendertargets(fakeCtx, real, nullptr, 0), 0);
    EXPECT_EQ(dv_surface_lock(ctx_, fakeSurface, 3), nullptr);
    dv_surface_unlock(ctx_, fakeSurface, 0);
    // The surface is real this time but was not locked, so the unlock must have no effect.
    dv_surface_unlock(ctx_, real, 0);  // not locked
    EXPECT_NE(dv_surface_setnativewindow(fakeSurface, 0, 4, junk), 0);
    EXPECT_EQ(dv_texture_get2dimage(fakeTexture, 0), nullptr);
    dv_texture_setstate(fakeTexture, 0, 1);
    EXPECT_EQ(dv_vbo_cache_valid(fakeBuffer), 0);
    dv_vbo_sync_client_buffer(fakeBuffer, junk, 4);
    EXPECT_EQ(dv_gpuprogram_alloc(fakeCtx), nullptr);
    int type = 0;
    const void* code = junk;
    DWORD size = 4;
    EXPECT_NE(dv_gpuprogram_setshaderbinary(fakeProgram, 1, &type, &code, &size), 0);
    EXPECT_NE(dv_gpuprogram_setlinkerdata(ctx_, fakeProgram, junk), 0);
    dv_state_enables(fakeCtx, 1, 1);
    dv_primitive_clear(fakeCtx, 7);
    dv_primitive_drawarrays(fakeCtx, 4, 0, 3);
    dv_resolve(fakeCtx, 14);
    // Frees of foreign objects do nothing.
    dv_surface_free(ctx_, fakeSurface);
    dv_texture_free(ctx_, fakeTexture);
    dv_vbo_free(ctx_, fakeBuffer);
    dv_gpuprogram_free(ctx_, fakeProgram);
    dv_context_destroy(fakeCtx);
    for (BYTE byte : junk) EXPECT_EQ(byte, 0);
    dv_surface_free(ctx_, real);
    dv_surface_free(ctx_, real);          // twice: the second is refused
    EXPECT_EQ(host::dvLiveObjects(), 1);  // the fixture's context
}

// The shared allocation point counts the allocations of every stand-in in
// call order: failing its n-th fails exactly the n-th allocation, whatever
// allocator it is, while calls that allocate nothing are not counted and
// each stand-in's own point still fails its calls alone.
TEST_F(DodadozivodTest, SharedAllocationPointCountsEveryAllocatorInCallOrder) {
    // The buffer takes two of the nine, one for itself and one when it first caches data.
    constexpr int ALLOCATIONS = 9;  // with the buffer's cache
    const unsigned blocks = host::osAllocStats().liveBlocks;
    // The extra pass, n = 10, arms a failure beyond the last allocation, so all nine must succeed.
    for (int n = 1; n <= ALLOCATIONS + 1; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Also sets the call counts back to zero, which the count check in each pass depends on.
        host::resetFailures();
        host::failNth(host::ALLOCATION_POINT, unsigned(n));
        bool made[ALLOCATIONS];
        void* block = os_malloc(16);
        made[0] = block != nullptr;
        PxlMemoryDescriptor memory{};
        made[1] = pxl_memory_alloc(0, 64, PXL_MEMORY_FLAGS_SURFACE, &memory) == PXL_OK;
        DvSurface* surface = dv_surface_alloc(ctx_, DV_FORMAT_RGB565, 4, 4, 1);
        made[2] = surface != nullptr;
        // Neither a lock nor a bad request counts as an allocation.
        if (surface) {
            EXPECT_NE(dv_surface_lock(ctx_, surface, 3), nullptr);
            dv_surface_unlock(ctx_, surface, 0);
        }
        // The impossible size must be turned down before the shared point is reached. If it were
        // counted, the later allocations would all move up by one and the wrong one would fail.
        EXPECT_EQ(dv_vbo_alloc(ctx_, 0, 0xFFFFFFFFu), nullptr);
        DvBuffer* buffer = dv_vbo_alloc(ctx_, 0, 16);
        made[3] = buffer != nullptr;
        const BYTE bytes[16] = {};
        // The short circuit skips the cache call when there is no buffer, so that pass makes one
        // allocation fewer.
        made[4] = buffer && dv_vbo_cache_buffer(ctx_, buffer, bytes) == 0;
        DvTexture* texture = dv_texture_alloc(1, 0);
        made[5] = texture != nullptr;
        DvProgram* program = dv_gpuprogram_alloc(ctx_);
        made[6] = program != nullptr;
        HDC dc = CreateCompatibleDC(nullptr);
        made[7] = dc != nullptr;
        void* reserved = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
        made[8] = reserved != nullptr;
        // A buffer that was not made is not cached: one allocation fewer.
        const int vboAlloc = 4, vboCache = 5;
        // For n = 4 the buffer fails and the cache step is skipped, so 8 calls are counted. For n
        // = 5 the cache step runs and fails, and a failed call still counts, so the total is 9.
        EXPECT_EQ(host::callCount(host::ALLOCATION_POINT), unsigned(ALLOCATIONS - (n == vboAlloc)));
        for (int i = 0; i < ALLOCATIONS; ++i) {
            // The cache step fails in two passes: its own, and the one where the buffer was not
            // made. Each other step fails when its position equals n.
            const bool expected = i + 1 == vboCache ? n != vboAlloc && n != vboCache : i + 1 != n;
            EXPECT_EQ(made[i], expected) << "call " << i + 1;
        }

        if (reserved) VirtualFree(reserved, 0, MEM_RELEASE);
        if (dc) DeleteDC(dc);
        // In the pass where its allocation failed, each of these frees receives null and must
        // accept it.
        dv_gpuprogram_free(ctx_, program);
        dv_texture_free(ctx_, texture);
        dv_vbo_free(ctx_, buffer);
        dv_surface_free(ctx_, surface);
        if (made[1]) pxl_memory_free(&memory);
        os_free(block);
    }
    // A stand-in's own point fails its own calls only.
    host::resetFailures();
    host::failNth("dv_vbo_alloc", 1);
    void* block = os_malloc(8);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(dv_vbo_alloc(ctx_, 0, 16), nullptr);
    os_free(block);
    // One os_malloc and one dv_vbo_alloc: the buffer call is counted at the shared point even
    // though its own switch made it fail.
    EXPECT_EQ(host::callCount(host::ALLOCATION_POINT), 2u);
    // Compared with the count taken before the loop, so a block leaked in any of the ten passes
    // shows here.
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
}

}  // namespace
