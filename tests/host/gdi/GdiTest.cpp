// The GDI subset over the in-memory screen: device contexts, DIB sections,
// BitBlt and StretchDIBits pixel placement and conversion, windows,
// escapes, bad handles, and the PNG image of the screen.
#include "contracts/platform/gdi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// A BITMAPINFO with room for the masks.
struct DibInfo {
    BITMAPINFOHEADER header;
    DWORD masks[3];
};

DibInfo dibInfo(int width, int height, int bits, DWORD r, DWORD g, DWORD b,
                DWORD compression = BI_BITFIELDS) {
    return DibInfo{{sizeof(BITMAPINFOHEADER), width, height, 1, static_cast<WORD>(bits),
                    compression, 0, 0, 0, 0, 0},
                   {r, g, b}};
}

const BITMAPINFO* asInfo(const DibInfo& info) { return reinterpret_cast<const BITMAPINFO*>(&info); }

class GdiTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetScreen();
        host::resetFailures();
        host::trace("gdi").clear();
        dcs_ = host::liveDeviceContexts();
        bitmaps_ = host::liveBitmaps();
    }
    void TearDown() override {
        // Every test gives back what it took.
        EXPECT_EQ(host::liveDeviceContexts(), dcs_);
        EXPECT_EQ(host::liveBitmaps(), bitmaps_);
        host::resetFailures();
        host::resetScreen();
    }
    int dcs_ = 0;
    int bitmaps_ = 0;
};

TEST_F(GdiTest, ScreenMetricsAndDeviceCaps) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 240);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 320);
    EXPECT_EQ(GetSystemMetrics(5), 0);
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(GetDeviceCaps(screen, HORZRES), 240);
    EXPECT_EQ(GetDeviceCaps(screen, VERTRES), 320);
    EXPECT_EQ(GetDeviceCaps(screen, HORZSIZE), 36);
    EXPECT_EQ(GetDeviceCaps(screen, VERTSIZE), 48);
    EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 32);
    host::setScreenSize(480, 640);
    host::setScreenMillimetres(50, 70);
    EXPECT_EQ(GetDeviceCaps(screen, HORZRES), 480);
    EXPECT_EQ(GetDeviceCaps(screen, VERTSIZE), 70);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 640);
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    EXPECT_EQ(GetDeviceCaps(screen, HORZRES), 0);  // released
}

// A top-down 5-6-5 DIB lands at the destination position with its rows in
// memory order; channels are expanded by their masks.
TEST_F(GdiTest, StretchDIBits565TopDownPlacesPixels) {
    // 3 x 2 pixels; rows of 8 bytes (6 used, padded to 4 bytes).
    WORD bits[2][4] = {{0xF800, 0x07E0, 0x001F, 0}, {0xFFFF, 0x0000, 0x8410, 0}};
    DibInfo info = dibInfo(3, -2, 16, 0xF800, 0x7E0, 0x1F);
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(StretchDIBits(screen, 10, 20, 3, 2, 0, 0, 3, 2, bits, asInfo(info), DIB_RGB_COLORS,
                            SRCCOPY),
              2);
    EXPECT_EQ(host::screenPixel(10, 20), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(11, 20), 0x00FF00u);
    EXPECT_EQ(host::screenPixel(12, 20), 0x0000FFu);
    EXPECT_EQ(host::screenPixel(10, 21), 0xFFFFFFu);
    EXPECT_EQ(host::screenPixel(11, 21), 0x000000u);
    EXPECT_EQ(host::screenPixel(12, 21), 0x848284u);  // 16/31, 32/63, 16/31 of 255, rounded
    EXPECT_EQ(host::screenPixel(13, 20), 0u);
    EXPECT_EQ(host::screenPixel(9, 20), 0u);
    ReleaseDC(nullptr, screen);
}

// 8-8-8 masks in blue-green-red order (as the EGL flip chain gives them),
// through a window dc: the window's client origin moves the picture and its
// client area clips it. Source rectangles pick a sub-rectangle.
TEST_F(GdiTest, StretchDIBits8888ThroughWindowDc) {
    HWND window = host::createTestWindow(100, 50, 2, 2);
    DWORD bits[2][3] = {{0x0000FF, 0x00FF00, 0xFF0000}, {0x112233, 0x445566, 0x778899}};
    DibInfo info = dibInfo(3, -2, 32, 0xFF, 0xFF00, 0xFF0000);
    HDC dc = GetDC(window);
    // Source rectangle from (1, 0), 2 x 2; destination 3 x 2 is clipped to 2 x 2.
    EXPECT_EQ(
        StretchDIBits(dc, 0, 0, 2, 2, 1, 0, 2, 2, bits, asInfo(info), DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(host::screenPixel(100, 50), 0x00FF00u);
    EXPECT_EQ(host::screenPixel(101, 50), 0x0000FFu);
    EXPECT_EQ(host::screenPixel(100, 51), 0x665544u);
    EXPECT_EQ(host::screenPixel(101, 51), 0x998877u);
    EXPECT_EQ(
        StretchDIBits(dc, 1, 1, 3, 2, 0, 0, 3, 2, bits, asInfo(info), DIB_RGB_COLORS, SRCCOPY), 2);
    EXPECT_EQ(host::screenPixel(101, 51), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(102, 51), 0u);  // outside the client area
    EXPECT_EQ(host::screenPixel(101, 52), 0u);
    ReleaseDC(window, dc);
    host::destroyTestWindow(window);
}

// A bottom-up DIB stores its last row first; scaling repeats source pixels
// and negative sizes mirror.
TEST_F(GdiTest, StretchDIBitsBottomUpScalingAndMirroring) {
    DWORD bits[2][2] = {{0x000001, 0x000002}, {0x000003, 0x000004}};  // bottom row first
    DibInfo info = dibInfo(2, 2, 32, 0xFF0000, 0xFF00, 0xFF, BI_RGB);
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(
        StretchDIBits(screen, 0, 0, 4, 4, 0, 0, 2, 2, bits, asInfo(info), DIB_RGB_COLORS, SRCCOPY),
        2);
    DWORD expected[4][4] = {{3, 3, 4, 4}, {3, 3, 4, 4}, {1, 1, 2, 2}, {1, 1, 2, 2}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(host::screenPixel(x, y), expected[y][x]) << x << "," << y;
    // Mirrored horizontally: destination width negative.
    EXPECT_EQ(StretchDIBits(screen, 12, 0, -2, 2, 0, 0, 2, 2, bits, asInfo(info), DIB_RGB_COLORS,
                            SRCCOPY),
              2);
    EXPECT_EQ(host::screenPixel(10, 0), 4u);
    EXPECT_EQ(host::screenPixel(11, 0), 3u);
    // Downscaling 2 x 2 to 1 x 1 takes the pixel at the centre, rounded
    // down and right: the bottom-right one.
    EXPECT_EQ(
        StretchDIBits(screen, 20, 0, 1, 1, 0, 0, 2, 2, bits, asInfo(info), DIB_RGB_COLORS, SRCCOPY),
        2);
    EXPECT_EQ(host::screenPixel(20, 0), 2u);
    ReleaseDC(nullptr, screen);
}

// Every source layout the display takes decodes to the same colours.
TEST_F(GdiTest, StretchDIBitsDecodesEverySourceLayout) {
    struct Source {
        const char* name;
        int bits;
        DWORD compression;
        DWORD masks[3];
        BYTE pixels[8];  // two pixels: orange (0xFF8000), then blue (0x0000FF)
        DWORD expected[2];
    } sources[] = {
        {"8-bit palette", 8, BI_RGB, {}, {1, 2}, {0xFF8000, 0x0000FF}},
        {"16-bit BI_RGB 555", 16, BI_RGB, {}, {0x00, 0x7E, 0x1F, 0x00}, {0xFF8400, 0x0000FF}},
        {"16-bit 4444",
         16,
         BI_BITFIELDS,
         {0xF000, 0xF00, 0xF0},
         {0x00, 0xF8, 0xF0, 0x00},
         {0xFF8800, 0x0000FF}},
        {"24-bit BI_RGB",
         24,
         BI_RGB,
         {},
         {0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00},
         {0xFF8000, 0x0000FF}},
        {"32-bit BI_RGB",
         32,
         BI_RGB,
         {},
         {0x00, 0x80, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00},
         {0xFF8000, 0x0000FF}},
    };
    HDC screen = GetDC(nullptr);
    for (const Source& source : sources) {
        struct {
            BITMAPINFOHEADER header;
            DWORD colors[4];
        } info{{40, 2, -1, 1, static_cast<WORD>(source.bits), source.compression, 0, 0, 0, 0, 0},
               {source.masks[0], source.masks[1], source.masks[2], 0}};
        if (source.bits == 8) {
            info.header.biClrUsed = 3;
            info.colors[0] = 0x000000;
            info.colors[1] = 0xFF8000;  // RGBQUAD bytes blue, green, red
            info.colors[2] = 0x0000FF;
        }
        BYTE bits[8];
        std::memcpy(bits, source.pixels, sizeof bits);
        host::fillScreen(0);
        EXPECT_EQ(
            StretchDIBits(screen, 3, 4, 2, 1, 0, 0, 2, 1, bits,
                          reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY),
            1)
            << source.name;
        EXPECT_EQ(host::screenPixel(3, 4), source.expected[0]) << source.name;
        EXPECT_EQ(host::screenPixel(4, 4), source.expected[1]) << source.name;
    }
    ReleaseDC(nullptr, screen);
}

TEST_F(GdiTest, StretchDIBitsRefusesBadArguments) {
    DWORD bits[4] = {};
    DibInfo good = dibInfo(2, 2, 32, 0xFF0000, 0xFF00, 0xFF);
    HDC screen = GetDC(nullptr);
    DibInfo badMask = dibInfo(2, 2, 32, 0xF0F000, 0xFF00, 0xFF);
    DibInfo badBits = dibInfo(2, 2, 12, 0xF00, 0xF0, 0xF);
    DibInfo bitfields24 = dibInfo(2, 2, 24, 0xFF0000, 0xFF00, 0xFF);
    DibInfo zeroHeight = dibInfo(2, 0, 32, 0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, asInfo(badMask), 0, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, asInfo(badBits), 0, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, asInfo(bitfields24), 0, SRCCOPY),
              0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, asInfo(zeroHeight), 0, SRCCOPY),
              0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, nullptr, asInfo(good), 0, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, nullptr, 0, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, asInfo(good), 1, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 2, 2, 0, 0, 2, 2, bits, asInfo(good), 0, 0x00EE0086), 0);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 0, 2, 0, 0, 2, 2, bits, asInfo(good), 0, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(reinterpret_cast<HDC>(0x12345678), 0, 0, 2, 2, 0, 0, 2, 2, bits,
                            asInfo(good), 0, SRCCOPY),
              0);
    // Huge and far-away rectangles cost only the visible part, with no overflow.
    DWORD white = 0xFFFFFF;
    DibInfo one = dibInfo(1, 1, 32, 0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(StretchDIBits(screen, 0x7FFFFFF0, 0x7FFFFFF0, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 1, 1,
                            &white, asInfo(one), 0, SRCCOPY),
              1);
    EXPECT_EQ(StretchDIBits(screen, -0x40000000, -0x40000000, 0x7FFFFFFF, 0x7FFFFFFF, 0, 0, 1, 1,
                            &white, asInfo(one), 0, SRCCOPY),
              1);
    EXPECT_EQ(host::screenPixel(239, 319), 0xFFFFFFu);
    EXPECT_TRUE(
        BitBlt(screen, -0x7FFFFFFF, 0, 0x7FFFFFFF, 0x7FFFFFFF, screen, 0x7FFFFFFF, 0, SRCCOPY));
    host::fillScreen(0);
    // Source rectangles beyond the image draw only what exists.
    DWORD red[4] = {0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000};
    DibInfo topDown = dibInfo(2, -2, 32, 0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(StretchDIBits(screen, 0, 0, 4, 4, 1, 1, 4, 4, red, asInfo(topDown), 0, SRCCOPY), 4);
    EXPECT_EQ(host::screenPixel(0, 0), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(1, 1), 0u);
    ReleaseDC(nullptr, screen);
}

// The driver's screen read-back: a memory dc, a top-down 16-bit DIB section
// of the screen width, BitBlt from the screen at the same position.
TEST_F(GdiTest, ReadBackThroughDibSectionAndBitBlt) {
    host::setScreenPixel(5, 7, 0xFF0000);
    host::setScreenPixel(6, 7, 0x00FF00);
    host::setScreenPixel(5, 8, 0x0000FF);
    HDC screen = GetDC(nullptr);
    int width = GetDeviceCaps(screen, HORZRES);
    HDC memory = CreateCompatibleDC(screen);
    ASSERT_NE(memory, nullptr);
    DibInfo info = dibInfo(width, -9, 16, 0xF800, 0x7E0, 0x1F);
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, asInfo(info), DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(dib && bits);
    HGDIOBJ old = SelectObject(memory, dib);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(BitBlt(memory, 5, 7, 2, 2, screen, 5, 7, SRCCOPY));
    const WORD* row7 = static_cast<const WORD*>(bits) + 7 * width;
    const WORD* row8 = row7 + width;
    EXPECT_EQ(row7[5], 0xF800);
    EXPECT_EQ(row7[6], 0x07E0);
    EXPECT_EQ(row8[5], 0x001F);
    EXPECT_EQ(row8[6], 0x0000);
    EXPECT_EQ(row7[4], 0x0000);                                          // outside the rectangle
    EXPECT_FALSE(BitBlt(memory, 0, 0, 1, 1, screen, 0, 0, 0x00EE0086));  // only SRCCOPY

    // Still selected: the bitmap cannot be deleted or selected elsewhere.
    EXPECT_FALSE(DeleteObject(dib));
    HDC other = CreateCompatibleDC(nullptr);
    EXPECT_EQ(SelectObject(other, dib), nullptr);
    EXPECT_TRUE(DeleteDC(other));
    EXPECT_EQ(SelectObject(memory, old), reinterpret_cast<HGDIOBJ>(dib));
    EXPECT_TRUE(DeleteObject(dib));
    EXPECT_TRUE(DeleteDC(memory));
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    // Everything is gone; the handles are dead.
    EXPECT_FALSE(DeleteObject(dib));
    EXPECT_FALSE(DeleteDC(memory));
    EXPECT_EQ(ReleaseDC(nullptr, screen), 0);
}

// BitBlt from a memory dc onto the screen converts from the DIB's masks.
TEST_F(GdiTest, BitBltFromDibToScreen) {
    HBITMAP dib = host::createTestBitmap(2, 1, 16, BI_BITFIELDS, 0xF000, 0xF00, 0xF0);
    auto* bits = static_cast<WORD*>(host::bitmapBits(dib));
    bits[0] = 0xF00F;  // red, alpha nibble ignored
    bits[1] = 0x0880;
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, dib);
    HDC screen = GetDC(nullptr);
    EXPECT_TRUE(BitBlt(screen, 238, 0, 4, 1, memory, 0, 0, SRCCOPY));  // runs off the screen edge
    EXPECT_EQ(host::screenPixel(238, 0), 0xFF0000u);
    EXPECT_EQ(host::screenPixel(239, 0), 0x008888u);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(dib);
    ReleaseDC(nullptr, screen);
}

TEST_F(GdiTest, GetObjectDescribesDibSections) {
    HBITMAP dib = host::createTestBitmap(10, 6, 16, BI_BITFIELDS, 0xF800, 0x7E0, 0x1F);
    DIBSECTION ds{};
    // The sizes of the records (84 and 24 bytes on the phone, checked where
    // they are declared).
    constexpr int DIBSECTION_SIZE = sizeof(DIBSECTION), BITMAP_SIZE = sizeof(BITMAP);
    EXPECT_EQ(GetObject(dib, sizeof ds, &ds), DIBSECTION_SIZE);
    EXPECT_EQ(ds.dsBm.bmWidth, 10);
    EXPECT_EQ(ds.dsBm.bmHeight, 6);
    EXPECT_EQ(ds.dsBm.bmWidthBytes, 20);
    EXPECT_EQ(ds.dsBm.bmBitsPixel, 16);
    EXPECT_EQ(ds.dsBm.bmBits, host::bitmapBits(dib));
    EXPECT_EQ(ds.dsBmih.biHeight, -6);
    EXPECT_EQ(ds.dsBmih.biCompression, BI_BITFIELDS);
    EXPECT_EQ(ds.dsBitfields[0], 0xF800u);
    EXPECT_EQ(ds.dsBitfields[2], 0x1Fu);
    BITMAP bm{};
    EXPECT_EQ(GetObject(dib, sizeof bm, &bm), BITMAP_SIZE);
    EXPECT_EQ(bm.bmWidth, 10);
    EXPECT_EQ(bm.bmBits, host::bitmapBits(dib));
    EXPECT_EQ(GetObject(dib, 10, &bm), 0);
    EXPECT_EQ(GetObject(dib, 0, nullptr), DIBSECTION_SIZE);

    HBITMAP grey = host::createTestBitmap(4, 4, 8);
    EXPECT_EQ(GetObject(grey, sizeof ds, &ds), DIBSECTION_SIZE);
    EXPECT_EQ(ds.dsBmih.biClrImportant, 256u);
    EXPECT_EQ(ds.dsBm.bmWidthBytes, 4);

    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetObject(reinterpret_cast<HGDIOBJ>(screen), sizeof ds, &ds), 0);
    EXPECT_EQ(GetObject(reinterpret_cast<HGDIOBJ>(0x77), sizeof ds, &ds), 0);
    ReleaseDC(nullptr, screen);
    DeleteObject(dib);
    DeleteObject(grey);
}

// Windows are table entries: validity and client rectangles come from the
// table, and any other value is simply not a window.
TEST_F(GdiTest, WindowsAreCheckedNotDereferenced) {
    HWND window = host::createTestWindow(30, 40, 120, 90);
    EXPECT_TRUE(IsWindow(window));
    RECT rect{-1, -1, -1, -1};
    EXPECT_TRUE(GetClientRect(window, &rect));
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.right, 120);
    EXPECT_EQ(rect.bottom, 90);
    host::moveTestWindow(window, 0, 0, 200, 200);
    EXPECT_TRUE(GetClientRect(window, &rect));
    EXPECT_EQ(rect.right, 200);
    EXPECT_FALSE(GetClientRect(window, nullptr));

    for (UINT_PTR bogus : {UINT_PTR(1), UINT_PTR(0x1003), UINT_PTR(0xDEADBEEF), UINT_PTR(&rect)}) {
        HWND h = reinterpret_cast<HWND>(bogus);
        EXPECT_FALSE(IsWindow(h));
        EXPECT_FALSE(GetClientRect(h, &rect));
        EXPECT_EQ(GetDC(h), nullptr);
    }
    HDC screen = GetDC(nullptr);
    // A dc is not a window.
    EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(screen)));
    ReleaseDC(nullptr, screen);

    HDC dc = GetDC(window);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 0);  // released with the wrong window
    EXPECT_TRUE(host::destroyTestWindow(window));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(GetClientRect(window, &rect));
    // Drawing into the dc of a destroyed window fails.
    DWORD pixel = 0xFFFFFF;
    DibInfo info = dibInfo(1, 1, 32, 0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 1, 1, 0, 0, 1, 1, &pixel, asInfo(info), 0, SRCCOPY), 0);
    EXPECT_EQ(ReleaseDC(window, dc), 1);
}

// The window queries find each live window among several, forget destroyed
// ones and those of a reset screen, and trace their answers while the trace
// is on.
TEST_F(GdiTest, WindowQueriesFollowCreationDestructionAndReset) {
    HWND windows[4];
    for (int i = 0; i < 4; ++i) windows[i] = host::createTestWindow(10 * i, 0, 20 + i, 30 + i);
    EXPECT_TRUE(host::destroyTestWindow(windows[1]));
    RECT rect{};
    for (int i : {0, 2, 3}) {
        ASSERT_TRUE(GetClientRect(windows[i], &rect)) << i;
        EXPECT_EQ(rect.right, 20 + i);
        EXPECT_EQ(rect.bottom, 30 + i);
        EXPECT_TRUE(IsWindow(windows[i]));
    }
    EXPECT_FALSE(GetClientRect(windows[1], &rect));
    EXPECT_FALSE(host::destroyTestWindow(windows[1]));

    host::trace("gdi").clear();
    GetClientRect(windows[2], &rect);
    host::trace("gdi").setEnabled(false);
    GetClientRect(windows[3], &rect);
    host::trace("gdi").setEnabled(true);
    auto lines = host::trace("gdi").linesStartingWith("GetClientRect");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("-> 22 x 32"), std::string::npos) << lines[0];

    host::resetScreen();
    for (HWND window : windows) {
        EXPECT_FALSE(IsWindow(window));
        EXPECT_FALSE(GetClientRect(window, &rect));
    }
}

TEST_F(GdiTest, EscapesDescribeSelectedBitmapsAndRecordTheRest) {
    HDC screen = GetDC(nullptr);
    // The blit escapes' input: the whole address (above 4 GiB in the
    // 64-bit build) and the physical address.
    const auto address = static_cast<UINT_PTR>(zel::ILP32 ? 0x87654320ull : 0x7F1234567890ull);
    DisplayBlitBuffer input{reinterpret_cast<const void*>(address), 0x40000000};
    int inputSize = static_cast<int>(sizeof input);
    EXPECT_EQ(ExtEscape(screen, DISPLAY_ESCAPE_BLIT_BEGIN, inputSize,
                        reinterpret_cast<LPCSTR>(&input), 0, nullptr),
              0);
    EXPECT_EQ(ExtEscape(screen, DISPLAY_ESCAPE_BLIT_END, inputSize,
                        reinterpret_cast<LPCSTR>(&input), 0, nullptr),
              0);
    auto lines = host::trace("gdi").linesStartingWith("ExtEscape");
    ASSERT_EQ(lines.size(), 2u);
    char expected[64];
    std::snprintf(expected, sizeof expected, "0x3D002 %d [0x%llX 0x40000000]", inputSize,
                  static_cast<unsigned long long>(address));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(expected));

    DWORD code = DISPLAY_ESCAPE_DESCRIBE_BITMAP;
    EXPECT_EQ(ExtEscape(screen, QUERYESCSUPPORT, 4, reinterpret_cast<LPCSTR>(&code), 0, nullptr),
              1);
    code = DISPLAY_ESCAPE_BLIT_BEGIN;
    EXPECT_EQ(ExtEscape(screen, QUERYESCSUPPORT, 4, reinterpret_cast<LPCSTR>(&code), 0, nullptr),
              0);

    HBITMAP dib = host::createTestBitmap(33, 17, 16, BI_BITFIELDS, 0xF800, 0x7E0, 0x1F);
    HDC memory = CreateCompatibleDC(screen);
    DisplayBitmapDescription description{};
    auto* out = reinterpret_cast<LPSTR>(&description);
    const int size = static_cast<int>(sizeof description);  // 24 bytes on the phone
    // Nothing but the stock bitmap selected: no description.
    EXPECT_EQ(ExtEscape(memory, DISPLAY_ESCAPE_DESCRIBE_BITMAP, 0, nullptr, size, out), 0);
    HGDIOBJ old = SelectObject(memory, dib);
    EXPECT_EQ(ExtEscape(memory, DISPLAY_ESCAPE_DESCRIBE_BITMAP, 0, nullptr, size - 1, out),
              0);  // too small
    EXPECT_EQ(ExtEscape(memory, DISPLAY_ESCAPE_DESCRIBE_BITMAP, 0, nullptr, size, out), 1);
    EXPECT_EQ(description.width, 33u);
    EXPECT_EQ(description.height, 17u);
    EXPECT_EQ(description.pitch, 68u);
    EXPECT_EQ(description.format, 0u);
    EXPECT_EQ(description.virtualAddress, host::bitmapBits(dib));
    EXPECT_EQ(description.physicalAddress, 0u);
    EXPECT_EQ(ExtEscape(reinterpret_cast<HDC>(0x4444), DISPLAY_ESCAPE_DESCRIBE_BITMAP, 0, nullptr,
                        size, out),
              0);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(dib);
    ReleaseDC(nullptr, screen);
}

TEST_F(GdiTest, CreationCallsFailOnDemand) {
    host::failNth("GetDC", 1);
    EXPECT_EQ(GetDC(nullptr), nullptr);
    host::failNth("CreateCompatibleDC", 1);
    EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
    host::failNth("CreateDIBSection", 1);
    DibInfo info = dibInfo(4, 4, 32, 0xFF0000, 0xFF00, 0xFF);
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDIBSection(nullptr, asInfo(info), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
    EXPECT_EQ(bits, nullptr);
    // File-mapped sections and palette usage are not supported.
    int section = 0;
    EXPECT_EQ(CreateDIBSection(nullptr, asInfo(info), DIB_RGB_COLORS, &bits, &section, 0), nullptr);
    EXPECT_EQ(CreateDIBSection(nullptr, asInfo(info), 1, &bits, nullptr, 0), nullptr);
    DibInfo huge = dibInfo(65536, 65536, 32, 0xFF0000, 0xFF00, 0xFF);
    EXPECT_EQ(CreateDIBSection(nullptr, asInfo(huge), DIB_RGB_COLORS, &bits, nullptr, 0), nullptr);
}

// A 16-bit screen keeps 5-6-5 precision.
TEST_F(GdiTest, SixteenBitScreenQuantises) {
    host::setScreenBitsPerPixel(16);
    host::setScreenPixel(0, 0, 0x123456);
    // Both ways round to nearest: 0x12 -> 2/31 -> 0x10, 0x34 -> 13/63 -> 0x35, 0x56 -> 10/31 -> 0x52.
    EXPECT_EQ(host::screenPixel(0, 0), 0x103552u);
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 16);
    ReleaseDC(nullptr, screen);
}

// The PNG image holds the screen's pixels, readable with libpng.
TEST_F(GdiTest, SavesScreenAsReadablePng) {
    host::setScreenSize(7, 5);
    host::fillScreen(0x102030);
    host::setScreenPixel(6, 4, 0xFF8000);
    std::string path = "/tmp/zel_gdi_test_" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(host::savePng(path));

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    EXPECT_EQ(png_get_image_width(png, info), 7u);
    EXPECT_EQ(png_get_image_height(png, info), 5u);
    EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB);
    png_bytepp rows = png_get_rows(png, info);
    EXPECT_EQ(rows[0][0], 0x10);
    EXPECT_EQ(rows[0][1], 0x20);
    EXPECT_EQ(rows[0][2], 0x30);
    EXPECT_EQ(rows[4][18], 0xFF);
    EXPECT_EQ(rows[4][19], 0x80);
    EXPECT_EQ(rows[4][20], 0x00);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    std::remove(path.c_str());
    EXPECT_FALSE(host::savePng("/nonexistent-folder/screen.png"));
}

}  // namespace
