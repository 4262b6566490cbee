// The platform's GDI subset over one in-memory screen per process.
//
// The screen is a grid of pixels (240 x 320 by default) that every device
// context of the process draws into: the screen device context (GetDC(0)),
// window device contexts (GetDC(window), origin at the window's client
// corner and clipped to its client area) and memory device contexts
// (CreateCompatibleDC) that draw into the DIB section selected into them.
// Pixels are kept as 0x00RRGGBB words; a 16-bit screen (setScreenBitsPerPixel)
// keeps only 5-6-5 precision, as a 16-bit display would.
//
// Handles of windows, device contexts and bitmaps are small numbers looked
// up in one table, never pointers: an application handle is never
// dereferenced, a stale or foreign handle is answered with failure, and a
// number is never given out twice in a process.
//
// Every call records one line in host::trace("gdi"). Failure points:
// "GetDC", "CreateCompatibleDC", "CreateDIBSection" (the call answers null).
#pragma once

#include <string>
#include <vector>

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
static_assert(sizeof(RECT) == 16);

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;  // negative: top-down rows
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4 &&
              offsetof(BITMAPINFOHEADER, biHeight) == 8);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12 &&
              offsetof(BITMAPINFOHEADER, biBitCount) == 14);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16 &&
              offsetof(BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(offsetof(BITMAPINFOHEADER, biClrUsed) == 32 &&
              offsetof(BITMAPINFOHEADER, biClrImportant) == 36);

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4);

// The header followed by the colour table; with BI_BITFIELDS the first three
// table words are the red, green and blue masks. Callers usually pass a
// larger record of their own that starts with these 40 bytes.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44 && offsetof(BITMAPINFO, bmiColors) == 40);

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};
ZEL_LAYOUT_CHECK(sizeof(BITMAP) == 24 && offsetof(BITMAP, bmWidthBytes) == 12 &&
                 offsetof(BITMAP, bmBits) == 20);

// The DIB-section description GetObject answers (84 bytes on the phone).
struct DIBSECTION {
    BITMAP dsBm;
    BITMAPINFOHEADER dsBmih;
    DWORD dsBitfields[3];
    HANDLE dshSection;
    DWORD dsOffset;
};
ZEL_LAYOUT_CHECK(sizeof(DIBSECTION) == 84);
ZEL_LAYOUT_CHECK(offsetof(DIBSECTION, dsBmih) == 24 && offsetof(DIBSECTION, dsBitfields) == 64);
ZEL_LAYOUT_CHECK(offsetof(DIBSECTION, dshSection) == 76 && offsetof(DIBSECTION, dsOffset) == 80);

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_BITFIELDS = 3;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;

// GetDeviceCaps indices.
constexpr int HORZSIZE = 4;  // screen width in millimetres
constexpr int VERTSIZE = 6;  // screen height in millimetres
constexpr int HORZRES = 8;   // screen width in pixels
constexpr int VERTRES = 10;  // screen height in pixels
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;

// GetSystemMetrics indices.
constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

// ExtEscape codes. QUERYESCSUPPORT asks whether the code in the 4-byte input
// is supported. The display driver answers DISPLAY_ESCAPE_DESCRIBE_BITMAP
// (no input, out: DisplayBitmapDescription of the bitmap selected into a
// memory device context); the two blit-bracketing codes take a
// DisplayBlitBuffer, are recorded and answered as not supported (0), like
// every other code.
constexpr int QUERYESCSUPPORT = 8;
constexpr int DISPLAY_ESCAPE_BLIT_BEGIN = 0x3D002;
constexpr int DISPLAY_ESCAPE_BLIT_END = 0x3D003;
constexpr int DISPLAY_ESCAPE_DESCRIBE_BITMAP = 0x3D1001;

// Answer of DISPLAY_ESCAPE_DESCRIBE_BITMAP. Format codes: 0 = 5-6-5, 2 = 4-4-4-4,
// 3 = 5-5-5 (16-bit BI_RGB or masks 0x7C00/0x3E0/0x1F), 4 = 8-8-8 (32-bit);
// other layouts are not described (the escape answers 0).
struct DisplayBitmapDescription {
    DWORD width;
    DWORD height;
    DWORD pitch;  // bytes per row
    DWORD format;
    void* virtualAddress;   // the bitmap's pixels
    DWORD physicalAddress;  // 0: unknown, ask the GPU system layer
};
ZEL_LAYOUT_CHECK(sizeof(DisplayBitmapDescription) == 24);
ZEL_LAYOUT_CHECK(offsetof(DisplayBitmapDescription, virtualAddress) == 16 &&
                 offsetof(DisplayBitmapDescription, physicalAddress) == 20);

// Input of DISPLAY_ESCAPE_BLIT_BEGIN and DISPLAY_ESCAPE_BLIT_END: the first
// two words of the GPU memory descriptor of the buffer being shown.
struct DisplayBlitBuffer {
    const void* virtualAddress;
    DWORD physicalAddress;
};
ZEL_LAYOUT_CHECK(sizeof(DisplayBlitBuffer) == 8 &&
                 offsetof(DisplayBlitBuffer, physicalAddress) == 4);

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

extern "C" {
ZEL_HOST_API int GetSystemMetrics(int index);

// Device contexts. GetDC(0) is the screen; GetDC(window) draws into the
// window's client area. Each GetDC gives a new context, released by ReleaseDC.
ZEL_HOST_API HDC GetDC(HWND window);
ZEL_HOST_API int ReleaseDC(HWND window, HDC dc);
ZEL_HOST_API int GetDeviceCaps(HDC dc, int index);
// A memory context compatible with the display (dc may be 0); it starts
// with a 1 x 1 stock bitmap selected.
ZEL_HOST_API HDC CreateCompatibleDC(HDC dc);
ZEL_HOST_API BOOL DeleteDC(HDC dc);

// A DIB section: 1, 8, 16, 24 or 32 bits, BI_RGB or (16 and 32 bits)
// BI_BITFIELDS with the masks in bmiColors; negative height = top-down.
// *bits receives the pixel memory, owned by the bitmap.
ZEL_HOST_API HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits,
                                      HANDLE section, DWORD offset);
// Selects a bitmap into a memory context and answers the one it replaces
// (null on failure: not a memory context, not a bitmap, or the bitmap is
// selected into another context).
ZEL_HOST_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Deletes a bitmap; FALSE for a bitmap still selected into a context.
ZEL_HOST_API BOOL DeleteObject(HGDIOBJ object);
// size of a DIBSECTION or of a BITMAP (84 or 24 bytes on the phone) for a
// DIB section; answers the bytes written, 0 for anything else.
ZEL_HOST_API int GetObjectW(HGDIOBJ object, int size, LPVOID out);

// Only SRCCOPY is supported; pixels are converted between the two sides'
// formats and clipped to both.
ZEL_HOST_API BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY,
                         DWORD rop);
// Nearest-pixel scaling (negative sizes mirror); the source is 8 (palette),
// 16, 24 or 32 bits, BI_RGB or BI_BITFIELDS. Answers the source rows
// copied, 0 on failure.
ZEL_HOST_API int StretchDIBits(HDC dc, int x, int y, int width, int height, int srcX, int srcY,
                               int srcWidth, int srcHeight, const void* bits,
                               const BITMAPINFO* info, UINT usage, DWORD rop);
ZEL_HOST_API int ExtEscape(HDC dc, int escape, int inSize, LPCSTR in, int outSize, LPSTR out);

// Windows: looked up in the handle table, never dereferenced.
ZEL_HOST_API BOOL IsWindow(HWND window);
ZEL_HOST_API BOOL GetClientRect(HWND window, RECT* rect);
}

// GetObject is GetObjectW. Bitmaps are GDI objects: the object calls take
// them as they are (each of these is the call above, traced as that call).
ZEL_HOST_API int GetObject(HGDIOBJ object, int size, LPVOID out);
ZEL_HOST_API HGDIOBJ SelectObject(HDC dc, HBITMAP bitmap);
ZEL_HOST_API BOOL DeleteObject(HBITMAP bitmap);
ZEL_HOST_API int GetObject(HBITMAP bitmap, int size, LPVOID out);

namespace host {

// The screen: resizing clears it. Size changes do not move windows.
ZEL_HOST_API void setScreenSize(int width, int height);
ZEL_HOST_API void setScreenBitsPerPixel(int bitsPerPixel);      // 16 or 32
ZEL_HOST_API void setScreenMillimetres(int width, int height);  // default 36 x 48
ZEL_HOST_API int screenWidth();
ZEL_HOST_API int screenHeight();
ZEL_HOST_API int screenBitsPerPixel();
// 0x00RRGGBB; outside the screen 0.
ZEL_HOST_API DWORD screenPixel(int x, int y);
ZEL_HOST_API void setScreenPixel(int x, int y, DWORD rgb);
ZEL_HOST_API void fillScreen(DWORD rgb);
// Row-major 0x00RRGGBB copy of the whole screen.
ZEL_HOST_API std::vector<DWORD> screenPixels();
// Writes the screen as an 8-bit RGB PNG image; false when it cannot.
ZEL_HOST_API bool savePng(const std::string& path);
// The default screen (240 x 320, 32 bits, 36 x 48 mm, black) with no test
// windows; objects the code under test still holds stay valid.
ZEL_HOST_API void resetScreen();

// Test windows: a client area at (x, y) on the screen of the given size.
ZEL_HOST_API HWND createTestWindow(int x, int y, int width, int height);
ZEL_HOST_API void moveTestWindow(HWND window, int x, int y, int width, int height);
ZEL_HOST_API bool destroyTestWindow(HWND window);
// A DIB section as CreateDIBSection makes it (masks used with BI_BITFIELDS);
// its memory through GetObject or bitmapBits.
ZEL_HOST_API HBITMAP createTestBitmap(int width, int height, int bitsPerPixel,
                                      DWORD compression = BI_RGB, DWORD redMask = 0,
                                      DWORD greenMask = 0, DWORD blueMask = 0, bool topDown = true);
ZEL_HOST_API void* bitmapBits(HBITMAP bitmap);

// Live device contexts (from GetDC and CreateCompatibleDC) and bitmaps, so
// tests can check that nothing leaks.
ZEL_HOST_API int liveDeviceContexts();
ZEL_HOST_API int liveBitmaps();

}  // namespace host
