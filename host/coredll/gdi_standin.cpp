// The platform's GDI subset over one in-memory screen.
//
// Windows, device contexts and bitmaps live in one table keyed by handle
// number; every call looks its handles up there first, so a foreign or
// stale handle is answered with failure and never dereferenced. Pixels move
// between the screen (0x00RRGGBB words) and DIBs (1, 8, 16, 24 or 32 bits,
// BI_RGB or BI_BITFIELDS) through one pixel-format description, so every
// blit converts by the masks of both sides. One lock guards it all; the
// EGL library calls in from several threads. Windows are also listed apart,
// since the EGL library asks for a window's client size on every
// make-current: those queries scan a few windows instead of the whole table.
#include "contracts/platform/gdi.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "futex_lock.h"
#include "contracts/platform/loader.h"

namespace {

constexpr int DEFAULT_SCREEN_WIDTH = 240;
constexpr int DEFAULT_SCREEN_HEIGHT = 320;
constexpr int DEFAULT_SCREEN_BITS = 32;
// 240 pixels over 36 mm and 320 over 48 mm give the same density, so the default screen has square
// pixels.
constexpr int DEFAULT_SCREEN_MM_WIDTH = 36;
constexpr int DEFAULT_SCREEN_MM_HEIGHT = 48;
// Handles are multiples of 4 from here, never reused; well below 2^31 so
// they survive a trip through a signed 32-bit attribute value.
constexpr UINT_PTR FIRST_HANDLE = 0x1004;
// Also keeps a stride, and the byte size of a whole image, within an int.
constexpr DWORD MAX_DIB_BYTES = 64u << 20;

// How pixel values of one side of a blit map to 0x00RRGGBB.
struct PixelFormat {
    int bitsPerPixel = 32;
    DWORD masks[3] = {0xFF0000, 0xFF00, 0xFF};
    // Not owned: it points into the palette of a DibLayout, which has to outlive this description.
    // readDibLayout fills in paletteSize but leaves the pointer null, so whoever uses the format
    // sets it first, as Bitmap::format and StretchDIBits do.
    const RGBQUAD* palette = nullptr;  // 1 and 8 bits
    int paletteSize = 0;
};

// Scales one masked channel to 0..255 with rounding. With mask 0x7E0 the shift is 5 and max is 63,
// so a field value of 32 becomes (32 * 255 + 31) / 63 = 130. An empty mask gives 0, which also
// avoids a division by zero.
DWORD expandChannel(DWORD pixel, DWORD mask) {
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    DWORD max = mask >> shift;
    DWORD value = (pixel & mask) >> shift;
    return (value * 255 + max / 2) / max;
}

// The reverse of expandChannel: 130 under mask 0x7E0 becomes (130 * 63 + 127) / 255 = 32, shifted
// left by 5 to 0x400.
DWORD packChannel(DWORD channel, DWORD mask) {
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    DWORD max = mask >> shift;
    return ((channel * max + 127) / 255) << shift & mask;
}

DWORD decodePixel(const PixelFormat& format, DWORD pixel) {
    if (format.bitsPerPixel <= 8) {
        // A palette may have fewer entries than the pixel depth can index; an index past its end
        // decodes as black.
        if (static_cast<int>(pixel) >= format.paletteSize) return 0;
        const RGBQUAD& entry = format.palette[pixel];
        return DWORD(entry.rgbRed) << 16 | DWORD(entry.rgbGreen) << 8 | entry.rgbBlue;
    }
    return expandChannel(pixel, format.masks[0]) << 16 |
           expandChannel(pixel, format.masks[1]) << 8 | expandChannel(pixel, format.masks[2]);
}

DWORD encodePixel(const PixelFormat& format, DWORD rgb) {
    DWORD red = rgb >> 16 & 0xFF, green = rgb >> 8 & 0xFF, blue = rgb & 0xFF;
    if (format.bitsPerPixel <= 8) {
        // The nearest palette entry.
        DWORD best = 0;
        // Larger than any possible distance (3 * 255 * 255 = 195075), so the first entry always
        // replaces it. The comparison below is strict, so of equally near entries the lowest index
        // wins. An empty palette yields index 0.
        int bestDistance = 1 << 30;
        for (int i = 0; i < format.paletteSize; ++i) {
            const RGBQUAD& e = format.palette[i];
            int dr = int(e.rgbRed) - int(red), dg = int(e.rgbGreen) - int(green),
                db = int(e.rgbBlue) - int(blue);
            int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<DWORD>(i);
            }
        }
        return best;
    }
    return packChannel(red, format.masks[0]) | packChannel(green, format.masks[1]) |
           packChannel(blue, format.masks[2]);
}

// Tells whether the set bits form one unbroken run. 0x7E0 shifts down to 63, and 63 & 64 is 0, so
// it passes; 5 & 6 is 4, so a mask of 0x5 fails. A zero mask is refused as well.
bool contiguous(DWORD mask) {
    if (!mask) return false;
    DWORD shifted = mask >> std::countr_zero(mask);
    return (shifted & (shifted + 1)) == 0;
}

// Reads a DIB description (header, masks, palette) from a caller's
// BITMAPINFO. Answers false for layouts the display cannot use.
struct DibLayout {
    int width = 0;
    int height = 0;  // rows
    // The direction is kept here because `height` is always stored positive; a negative biHeight
    // means that the first row in memory is the top one.
    bool topDown = false;
    // Bytes from one row to the next, always a multiple of 4.
    int stride = 0;
    DWORD compression = BI_RGB;
    PixelFormat format;
    RGBQUAD palette[256] = {};
};

bool readDibLayout(const BITMAPINFO* info, DibLayout& layout) {
    if (!info) return false;
    BITMAPINFOHEADER header;
    // Works on a copy, so the fields can be read whatever the alignment of the caller's pointer.
    std::memcpy(&header, info, sizeof header);
    // INT32_MIN is refused because the negation below could not represent the result. The bounds
    // on biSize limit how far into the caller's memory the masks or palette are looked for.
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biSize > 1024 || header.biWidth <= 0 ||
        header.biHeight == 0 || header.biHeight == INT32_MIN || header.biPlanes != 1)
        return false;
    int bits = header.biBitCount;
    if (bits != 1 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    // Masks or palette start biSize bytes in, so the extra fields of a longer header are stepped
    // over.
    const BYTE* tail = reinterpret_cast<const BYTE*>(info) + header.biSize;
    layout.width = header.biWidth;
    layout.height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    layout.topDown = header.biHeight < 0;
    // Rows are padded to 32 bits: 5 pixels of 24 bits are 120 bits, which round up to four words
    // or 16 bytes. The sum is done in 64 bits because a large width times the depth would overflow
    // an int before the size limit is checked.
    std::uint64_t stride = (std::uint64_t(layout.width) * bits + 31) / 32 * 4;
    if (stride * std::uint64_t(layout.height) > MAX_DIB_BYTES) return false;
    layout.stride = static_cast<int>(stride);
    layout.compression = header.biCompression;
    layout.format.bitsPerPixel = bits;
    if (header.biCompression == BI_BITFIELDS) {
        // Only these depths take explicit masks, which are read as three words in the order red,
        // green, blue.
        if (bits != 16 && bits != 32) return false;
        std::memcpy(layout.format.masks, tail, sizeof layout.format.masks);
        for (DWORD mask : layout.format.masks)
            if (!contiguous(mask)) return false;
    } else if (header.biCompression == BI_RGB) {
        // Without explicit masks, 16-bit pixels are 5-5-5. The 24 and 32-bit depths keep the
        // default masks of PixelFormat.
        if (bits == 16) {
            layout.format.masks[0] = 0x7C00;
            layout.format.masks[1] = 0x3E0;
            layout.format.masks[2] = 0x1F;
        } else if (bits <= 8) {
            // A biClrUsed of 0 means a full palette, and a larger count than the depth can index
            // is cut: 300 becomes 256 at 8 bits. This keeps the copy below within the 256-entry
            // array.
            int entries = header.biClrUsed
                              ? static_cast<int>(std::min<DWORD>(header.biClrUsed, 1u << bits))
                              : 1 << bits;
            std::memcpy(layout.palette, tail, sizeof(RGBQUAD) * entries);
            layout.format.paletteSize = entries;
        }
    } else {
        return false;
    }
    return true;
}

// Owns its pixel memory, so destroying the table entry frees it, and pointers handed out by
// CreateDIBSection, GetObjectW or bitmapBits end with it.
struct Bitmap {
    DibLayout layout;
    BITMAPINFOHEADER header{};
    BYTE* bits = nullptr;
    // The memory dc that currently holds this bitmap, or null. While it is set, DeleteObject
    // refuses the bitmap and SelectObject refuses to put it into another dc. It stays null for the
    // stock bitmap, which many dcs share.
    HDC selectedInto = nullptr;
    bool stock = false;

    ~Bitmap() { std::free(bits); }
    // Built on demand with the palette pointer aimed at this bitmap's own layout; the result is
    // valid only as long as the bitmap is.
    PixelFormat format() const {
        PixelFormat f = layout.format;
        f.palette = layout.palette;
        return f;
    }
    // Takes y counted from the top of the image. In a bottom-up bitmap of 10 rows, y = 0 is the
    // last row in memory, row 9.
    BYTE* row(int y) const {
        return bits + std::size_t(layout.topDown ? y : layout.height - 1 - y) * layout.stride;
    }
};

// Returns the raw value, a palette index or packed channels, for decodePixel to interpret. The
// caller guarantees that x lies within the row.
DWORD readDibPixel(const BYTE* row, int x, int bits) {
    switch (bits) {
        // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1.
        case 1: return row[x / 8] >> (7 - x % 8) & 1;
        case 8: return row[x];
        case 16: {
            WORD value;
            // Copied bytewise because a caller's pixel data need not be aligned.
            std::memcpy(&value, row + 2 * x, 2);
            return value;
        }
        // Bytes are stored blue, green, red; put together this way they match the default
        // 0xFF0000, 0xFF00, 0xFF masks.
        case 24: return DWORD(row[3 * x + 2]) << 16 | DWORD(row[3 * x + 1]) << 8 | row[3 * x];
        default: {
            DWORD value;
            std::memcpy(&value, row + 4 * x, 4);
            return value;
        }
    }
}

// Mirrors readDibPixel depth by depth; the two must agree on bit and byte order, or a blit would
// not read back what it wrote.
void writeDibPixel(BYTE* row, int x, int bits, DWORD value) {
    switch (bits) {
        // Clears and sets only the pixel's own bit, since the other seven belong to its
        // neighbours.
        case 1:
            row[x / 8] =
                static_cast<BYTE>((row[x / 8] & ~(0x80 >> (x % 8))) | (value & 1) << (7 - x % 8));
            break;
        case 8: row[x] = static_cast<BYTE>(value); break;
        case 16: {
            WORD v = static_cast<WORD>(value);
            std::memcpy(row + 2 * x, &v, 2);
            break;
        }
        case 24:
            row[3 * x] = static_cast<BYTE>(value);
            row[3 * x + 1] = static_cast<BYTE>(value >> 8);
            row[3 * x + 2] = static_cast<BYTE>(value >> 16);
            break;
        default: std::memcpy(row + 4 * x, &value, 4); break;
    }
}

enum class Kind { Window, ScreenDc, WindowDc, MemoryDc, Bitmap };

// One table entry. The kind decides which of the fields below carry meaning; the others keep their
// defaults. The bitmap is owned, so an Object can be moved but not copied.
struct Object {
    explicit Object(Kind k) : kind(k) {}
    Object(Kind k, std::unique_ptr<Bitmap> b) : kind(k), bitmap(std::move(b)) {}

    Kind kind;
    RECT area{};                 // windows: client area on the screen
    HWND window = nullptr;       // window dcs
    HBITMAP selected = nullptr;  // memory dcs
    std::unique_ptr<Bitmap> bitmap;
};

// All state of the display. Each public function takes the mutex once on entry, and the helpers
// that receive a Gdi& expect it to be held. The lock is not recursive, so a helper that locked
// again would sleep forever.
struct Gdi {
    host::FutexLock mutex;
    std::map<UINT_PTR, Object> objects;
    // The windows among the objects (their map nodes stay put), in order of
    // creation.
    std::vector<std::pair<UINT_PTR, Object*>> windows;
    UINT_PTR nextHandle = FIRST_HANDLE;
    // Null until the first memory dc is created; after that it is shared by all of them.
    HBITMAP stockBitmap = nullptr;
    int width = DEFAULT_SCREEN_WIDTH;
    int height = DEFAULT_SCREEN_HEIGHT;
    int bitsPerPixel = DEFAULT_SCREEN_BITS;
    int mmWidth = DEFAULT_SCREEN_MM_WIDTH;
    int mmHeight = DEFAULT_SCREEN_MM_HEIGHT;
    // Rows from the top, `width` words each. The size must always equal width * height, because
    // Canvas computes indices from those fields without checking them against the vector.
    std::vector<DWORD> pixels =
        std::vector<DWORD>(std::size_t(DEFAULT_SCREEN_WIDTH) * DEFAULT_SCREEN_HEIGHT);
};

inline Gdi& gdi() {
    static Gdi* instance = new Gdi;  // never destroyed: used on exit paths
    return *instance;
}

// The lookup by name happens once; later calls reuse the reference.
inline host::CallTrace& gdiTrace() {
    static host::CallTrace& trace = host::trace("gdi");
    return trace;
}

unsigned long hv(const void* handle) {
    return static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(handle));
}

// Moves the object into the table and gives out its number as the handle: the first is 0x1004, the
// next 0x1008. Needs the lock.
template <class Handle>
Handle newObject(Gdi& g, Object object) {
    UINT_PTR value = g.nextHandle;
    g.nextHandle += 4;
    g.objects.emplace(value, std::move(object));
    return reinterpret_cast<Handle>(value);
}

// Compares the handle only as a number. Null is never found, since numbering starts at
// FIRST_HANDLE.
Object* find(Gdi& g, const void* handle) {
    auto it = g.objects.find(reinterpret_cast<UINT_PTR>(handle));
    return it == g.objects.end() ? nullptr : &it->second;
}

// Gives the same Object as findKind with Kind::Window, but from the short window list.
Object* findWindow(Gdi& g, HWND handle) {
    auto value = reinterpret_cast<UINT_PTR>(handle);
    for (const auto& [windowHandle, object] : g.windows)
        if (windowHandle == value) return object;
    return nullptr;
}

// Has to accompany every removal of a window from the table, since the list entry would otherwise
// point to a destroyed Object.
void forgetWindow(Gdi& g, UINT_PTR handle) {
    std::erase_if(g.windows, [handle](const auto& entry) { return entry.first == handle; });
}

// Guards against a live handle of the wrong sort, such as a window passed as a bitmap.
Object* findKind(Gdi& g, const void* handle, Kind kind) {
    Object* object = find(g, handle);
    return object && object->kind == kind ? object : nullptr;
}

bool isDc(const Object* object) {
    return object && (object->kind == Kind::ScreenDc || object->kind == Kind::WindowDc ||
                      object->kind == Kind::MemoryDc);
}

// Makes the shared 1x1 monochrome bitmap on first use. Index 0 is black from the zeroed palette
// and index 1 is white. The stock flag exempts it from deletion, from selectedInto bookkeeping and
// from liveBitmaps.
HBITMAP stockBitmap(Gdi& g) {
    if (!g.stockBitmap) {
        auto bitmap = std::make_unique<Bitmap>();
        bitmap->layout.width = 1;
        bitmap->layout.height = 1;
        bitmap->layout.stride = 4;
        bitmap->layout.format.bitsPerPixel = 1;
        bitmap->layout.palette[1] = RGBQUAD{255, 255, 255, 0};
        bitmap->layout.format.paletteSize = 2;
        bitmap->bits = static_cast<BYTE*>(std::calloc(1, 4));
        bitmap->stock = true;
        g.stockBitmap = newObject<HBITMAP>(g, Object(Kind::Bitmap, std::move(bitmap)));
    }
    return g.stockBitmap;
}

// On a 16-bit screen a colour goes to 5-6-5 and back, so later reads show what such a screen could
// hold: 0x808080 becomes 0x848284. Otherwise only the top byte is cleared.
DWORD quantiseForScreen(const Gdi& g, DWORD rgb) {
    if (g.bitsPerPixel != 16) return rgb & 0xFFFFFF;
    static const PixelFormat rgb565{16, {0xF800, 0x7E0, 0x1F}, nullptr, 0};
    return decodePixel(rgb565, encodePixel(rgb565, rgb));
}

// One side of a blit: the screen seen through a screen or window dc, or the
// bitmap selected into a memory dc. Coordinates are the dc's own.
class Canvas {
public:
    // Resolves a dc into something that can be read and written. The canvas keeps plain pointers
    // into the table, so it may be used only while the caller holds the lock. It fails for a
    // handle that is no dc, or whose bitmap or window no longer exists.
    static bool open(Gdi& g, HDC dc, Canvas& canvas) {
        Object* object = find(g, dc);
        if (!isDc(object)) return false;
        canvas.g_ = &g;
        if (object->kind == Kind::MemoryDc) {
            Object* bitmap = findKind(g, object->selected, Kind::Bitmap);
            if (!bitmap) return false;
            canvas.bitmap_ = bitmap->bitmap.get();
            canvas.format_ = canvas.bitmap_->format();
            // A memory dc exposes its whole bitmap, and the origin stays at 0,0.
            canvas.clip_ = RECT{0, 0, canvas.bitmap_->layout.width, canvas.bitmap_->layout.height};
            return true;
        }
        RECT area{0, 0, g.width, g.height};
        if (object->kind == Kind::WindowDc) {
            Object* window = findKind(g, object->window, Kind::Window);
            if (!window) return false;  // the window is gone
            area = window->area;
        }
        // A window may reach past the screen. One at -10,20 of size 100x50 gets a clip of 10,0 to
        // 100,50, and its dc pixel 10,0 lands on screen pixel 0,20.
        canvas.originX_ = area.left;
        canvas.originY_ = area.top;
        // The part of the area on the screen, in dc coordinates.
        canvas.clip_ =
            RECT{std::max<LONG>(area.left, 0) - area.left, std::max<LONG>(area.top, 0) - area.top,
                 std::min<LONG>(area.right, g.width) - area.left,
                 std::min<LONG>(area.bottom, g.height) - area.top};
        return true;
    }

    // The right and bottom edges are exclusive. read and write do not check their coordinates, so
    // callers must stay within these bounds.
    bool inside(int x, int y) const {
        return x >= clip_.left && x < clip_.right && y >= clip_.top && y < clip_.bottom;
    }
    const RECT& clip() const { return clip_; }

    // Gives 0x00RRGGBB whichever side is behind the canvas, which lets the blits ignore pixel
    // formats.
    DWORD read(int x, int y) const {
        if (bitmap_)
            return decodePixel(format_, readDibPixel(bitmap_->row(y), x, format_.bitsPerPixel));
        return g_->pixels[std::size_t(y + originY_) * g_->width + (x + originX_)];
    }

    // Takes 0x00RRGGBB and converts it to the bitmap's format or to the screen's depth.
    void write(int x, int y, DWORD rgb) {
        if (bitmap_) {
            writeDibPixel(bitmap_->row(y), x, format_.bitsPerPixel, encodePixel(format_, rgb));
            return;
        }
        g_->pixels[std::size_t(y + originY_) * g_->width + (x + originX_)] =
            quantiseForScreen(*g_, rgb);
    }

private:
    Gdi* g_ = nullptr;
    Bitmap* bitmap_ = nullptr;
    PixelFormat format_;
    int originX_ = 0;
    int originY_ = 0;
    RECT clip_{};
};

// Maps destination index i of n onto a source of m pixels (nearest pixel
// centre), mirrored when asked.
int mapIndex(int i, int n, int m, bool mirror) {
    // (2i + 1) < 2^32 and m < 2^31: the product fits in 64 bits.
    int s = static_cast<int>(((2 * std::int64_t(i) + 1) * m) / (std::int64_t(2) * n));
    // Stretching 2 source pixels over 4 gives 0, 0, 1, 1, or 1, 1, 0, 0 when mirrored. For i from
    // 0 to n - 1 the result stays within 0 to m - 1.
    return mirror ? m - 1 - s : s;
}

// Shared by CreateDIBSection and createTestBitmap, with the lock held. On failure nothing enters
// the table and the unique_ptr releases what was built so far.
HBITMAP createDib(Gdi& g, const BITMAPINFO* info, void** bits) {
    auto bitmap = std::make_unique<Bitmap>();
    if (!readDibLayout(info, bitmap->layout)) return nullptr;
    // Kept for GetObjectW, which returns the header in its DIBSECTION answer. readDibLayout has
    // already rejected a null info here.
    std::memcpy(&bitmap->header, info, sizeof(BITMAPINFOHEADER));
    // Pixels start out zeroed. readDibLayout has bounded the product by MAX_DIB_BYTES.
    bitmap->bits = static_cast<BYTE*>(
        std::calloc(1, std::size_t(bitmap->layout.stride) * bitmap->layout.height));
    if (!bitmap->bits) return nullptr;
    // Stays valid after the move into the table, because only the owner of the Bitmap moves, not
    // its pixel memory.
    if (bits) *bits = bitmap->bits;
    return newObject<HBITMAP>(g, Object(Kind::Bitmap, std::move(bitmap)));
}

// The format code of the display driver's bitmap description, or -1.
int describeFormat(const Bitmap& bitmap) {
    const PixelFormat& f = bitmap.layout.format;
    auto masks = [&](DWORD r, DWORD gr, DWORD b) {
        return f.masks[0] == r && f.masks[1] == gr && f.masks[2] == b;
    };
    // The masks are compared whole, so a 16-bit layout with other channel widths or order has no
    // code.
    if (f.bitsPerPixel == 16) {
        if (masks(0xF800, 0x7E0, 0x1F)) return 0;
        if (masks(0x7C00, 0x3E0, 0x1F)) return 3;
        if (masks(0xF00, 0xF0, 0xF)) return 2;
    }
    // Plain BI_RGB bitmaps of 32 bits match too, since their layout keeps the default masks.
    if (f.bitsPerPixel == 32 && masks(0xFF0000, 0xFF00, 0xFF)) return 4;
    return -1;
}

}  // namespace

int GetSystemMetrics(int index) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // The two screen dimensions are the only metrics known; any other index answers 0.
    int answer = index == SM_CXSCREEN ? g.width : index == SM_CYSCREEN ? g.height : 0;
    gdiTrace().recordf("GetSystemMetrics %d -> %d", index, answer);
    return answer;
}

HDC GetDC(HWND window) {
    static host::FailPoint failPoint("GetDC");
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    HDC dc = nullptr;
    // A null window asks for the whole screen and needs no lookup. The failure point is consulted
    // only when the window is valid, so a bad handle does not reach it.
    if (window && !findKind(g, window, Kind::Window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    } else if (!failPoint.shouldFail()) {
        // Every call makes a new dc with its own handle, which stays in the table until ReleaseDC.
        // The window is kept by handle and not by pointer, so its destruction can be noticed when
        // the dc is used.
        Object object(window ? Kind::WindowDc : Kind::ScreenDc);
        object.window = window;
        dc = newObject<HDC>(g, std::move(object));
    }
    gdiTrace().recordf("GetDC 0x%lX -> 0x%lX", hv(window), hv(dc));
    return dc;
}

int ReleaseDC(HWND window, HDC dc) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* object = find(g, dc);
    // A window dc must be returned with the window it came from, while a screen dc is accepted
    // with any window argument. Memory dcs are refused here; they end through DeleteDC.
    bool ok = object && (object->kind == Kind::ScreenDc || object->kind == Kind::WindowDc) &&
              (object->kind == Kind::ScreenDc || object->window == window);
    if (ok) g.objects.erase(reinterpret_cast<UINT_PTR>(dc));
    gdiTrace().recordf("ReleaseDC 0x%lX 0x%lX -> %d", hv(window), hv(dc), ok);
    return ok;
}

int GetDeviceCaps(HDC dc, int index) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    int answer = 0;
    // Any kind of dc answers with the screen's figures, a memory dc included. An unknown dc or
    // index gives 0.
    if (isDc(find(g, dc))) {
        switch (index) {
            case HORZSIZE: answer = g.mmWidth; break;
            case VERTSIZE: answer = g.mmHeight; break;
            case HORZRES: answer = g.width; break;
            case VERTRES: answer = g.height; break;
            case BITSPIXEL: answer = g.bitsPerPixel; break;
            case PLANES: answer = 1; break;
            default: break;
        }
    }
    gdiTrace().recordf("GetDeviceCaps 0x%lX %d -> %d", hv(dc), index, answer);
    return answer;
}

HDC CreateCompatibleDC(HDC dc) {
    static host::FailPoint failPoint("CreateCompatibleDC");
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    HDC memory = nullptr;
    if ((!dc || isDc(find(g, dc))) && !host::allocationShouldFail(failPoint)) {
        Object object(Kind::MemoryDc);
        // A new memory dc always holds a bitmap, so the first SelectObject has a previous one to
        // return, and Canvas::open works before anything is selected.
        object.selected = stockBitmap(g);
        memory = newObject<HDC>(g, std::move(object));
    }
    gdiTrace().recordf("CreateCompatibleDC 0x%lX -> 0x%lX", hv(dc), hv(memory));
    return memory;
}

BOOL DeleteDC(HDC dc) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Only memory dcs are found, so a dc from GetDC is refused and stays alive.
    Object* object = findKind(g, dc, Kind::MemoryDc);
    if (object) {
        // The selected bitmap outlives the context and is free again.
        if (Object* bitmap = findKind(g, object->selected, Kind::Bitmap);
            bitmap && !bitmap->bitmap->stock)
            bitmap->bitmap->selectedInto = nullptr;
        // Destroys the Object, so after this line `object` may only be compared with null.
        g.objects.erase(reinterpret_cast<UINT_PTR>(dc));
    }
    gdiTrace().recordf("DeleteDC 0x%lX -> %d", hv(dc), object != nullptr);
    return object != nullptr;
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                         DWORD offset) {
    static host::FailPoint failPoint("CreateDIBSection");
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Cleared before any check, so that every failure leaves the caller with a null pointer.
    if (bits) *bits = nullptr;
    HBITMAP bitmap = nullptr;
    // File-mapping sections and palette-index colour tables are not supported and give a null
    // handle.
    if ((!dc || isDc(find(g, dc))) && usage == DIB_RGB_COLORS && !section &&
        !host::allocationShouldFail(failPoint))
        bitmap = createDib(g, info, bits);
    BITMAPINFOHEADER header{};
    if (info) std::memcpy(&header, info, sizeof header);
    gdiTrace().recordf("CreateDIBSection 0x%lX %dx%d %u bpp compression %u -> 0x%lX", hv(dc),
                       header.biWidth, header.biHeight, header.biBitCount, header.biCompression,
                       hv(bitmap));
    return bitmap;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* memory = findKind(g, dc, Kind::MemoryDc);
    Object* bitmap = findKind(g, object, Kind::Bitmap);
    HGDIOBJ previous = nullptr;
    if (memory && bitmap) {
        Bitmap& b = *bitmap->bitmap;
        HBITMAP handle = reinterpret_cast<HBITMAP>(object);
        // A bitmap can be in one memory dc at a time: selecting it into a second one returns null
        // and changes nothing. Selecting it again into the same dc is allowed, and the stock
        // bitmap may be in many.
        if (b.stock || !b.selectedInto || b.selectedInto == dc) {
            // The old bitmap is released before the new one is marked. When both are the same
            // bitmap, the reverse order would leave selectedInto null, and DeleteObject could then
            // free a bitmap still in use.
            if (Object* old = findKind(g, memory->selected, Kind::Bitmap);
                old && !old->bitmap->stock)
                old->bitmap->selectedInto = nullptr;
            previous = reinterpret_cast<HGDIOBJ>(memory->selected);
            memory->selected = handle;
            if (!b.stock) b.selectedInto = dc;
        }
    }
    gdiTrace().recordf("SelectObject 0x%lX 0x%lX -> 0x%lX", hv(dc), hv(object), hv(previous));
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* bitmap = findKind(g, object, Kind::Bitmap);
    BOOL ok = FALSE;
    if (bitmap && bitmap->bitmap->stock) {
        ok = TRUE;  // stock objects are never deleted
    } else if (bitmap && !bitmap->bitmap->selectedInto) {
        // Also frees the pixels, so the pointer given out by CreateDIBSection ends here.
        g.objects.erase(reinterpret_cast<UINT_PTR>(object));
        ok = TRUE;
    }
    gdiTrace().recordf("DeleteObject 0x%lX -> %d", hv(object), ok);
    return ok;
}

int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* found = findKind(g, object, Kind::Bitmap);
    int answer = 0;
    if (found) {
        const Bitmap& b = *found->bitmap;
        // Rows are reported as a positive height even for a top-down bitmap. The direction shows
        // only in the stored header's biHeight.
        BITMAP bm{0,
                  b.layout.width,
                  b.layout.height,
                  b.layout.stride,
                  1,
                  static_cast<WORD>(b.layout.format.bitsPerPixel),
                  b.stock ? nullptr : b.bits};
        // The stock bitmap is no DIB section, so it reports the shorter record and no pixel
        // pointer.
        int full = b.stock ? int(sizeof(BITMAP)) : int(sizeof(DIBSECTION));
        // A null buffer asks for the size needed.
        if (!out) {
            // A buffer too small for a DIBSECTION but large enough for a BITMAP still gets the
            // shorter record below; anything smaller gets 0.
            answer = full;
        } else if (size >= int(sizeof(DIBSECTION)) && !b.stock) {
            DIBSECTION ds{};
            ds.dsBm = bm;
            ds.dsBmih = b.header;
            std::memcpy(ds.dsBitfields, b.layout.format.masks, sizeof ds.dsBitfields);
            // Only BI_BITFIELDS bitmaps report masks. The layout also holds implied ones, such as
            // 5-5-5 for plain 16-bit pixels, and those are not passed on.
            if (b.layout.format.bitsPerPixel <= 8 || b.layout.compression == BI_RGB)
                std::memset(ds.dsBitfields, 0, sizeof ds.dsBitfields);
            std::memcpy(out, &ds, sizeof ds);
            answer = sizeof ds;
        } else if (size >= int(sizeof(BITMAP))) {
            std::memcpy(out, &bm, sizeof bm);
            answer = sizeof bm;
        }
    }
    gdiTrace().recordf("GetObject 0x%lX %d -> %d", hv(object), size, answer);
    return answer;
}

int GetObject(HGDIOBJ object, int size, LPVOID out) { return GetObjectW(object, size, out); }

// The overloads for typed handles only forward. They must not lock themselves, since the function
// they call does.
HGDIOBJ SelectObject(HDC dc, HBITMAP bitmap) {
    return SelectObject(dc, reinterpret_cast<HGDIOBJ>(bitmap));
}

BOOL DeleteObject(HBITMAP bitmap) { return DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap)); }

int GetObject(HBITMAP bitmap, int size, LPVOID out) {
    return GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), size, out);
}

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Canvas to, from;
    // SRCCOPY is the only operation supported. A zero width or height succeeds without copying
    // anything, whereas a negative one fails.
    BOOL ok = rop == SRCCOPY && width >= 0 && height >= 0 && Canvas::open(g, dst, to) &&
              Canvas::open(g, src, from);
    if (ok) {
        // Only the part inside both sides is visited; pixels outside are left alone.
        auto range = [](int origin, int size, LONG low, LONG high, std::int64_t& first,
                        std::int64_t& last) {
            first = std::max<std::int64_t>(first, std::int64_t(low) - origin);
            last = std::min<std::int64_t>(last, std::int64_t(high) - origin);
            (void)size;
        };
        // Offsets into the rectangle, narrowed by both sides in turn. Copying 100 pixels to x =
        // -10 from column 0 of a 64-pixel-wide bitmap leaves offsets 10 to 63. With no overlap,
        // first is not below last and the loops do nothing. 64 bits keep extreme coordinates from
        // overflowing.
        std::int64_t i0 = 0, i1 = width, j0 = 0, j1 = height;
        range(x, width, to.clip().left, to.clip().right, i0, i1);
        range(srcX, width, from.clip().left, from.clip().right, i0, i1);
        range(y, height, to.clip().top, to.clip().bottom, j0, j1);
        range(srcY, height, from.clip().top, from.clip().bottom, j0, j1);
        for (std::int64_t j = j0; j < j1; ++j)
            for (std::int64_t i = i0; i < i1; ++i)
                to.write(int(x + i), int(y + j), from.read(int(srcX + i), int(srcY + j)));
    }
    gdiTrace().recordf("BitBlt 0x%lX %d %d %d %d 0x%lX %d %d 0x%X -> %d", hv(dst), x, y, width,
                       height, hv(src), srcX, srcY, rop, ok);
    return ok;
}

int StretchDIBits(HDC dc, int x, int y, int width, int height, int srcX, int srcY, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    auto layout = std::make_unique<DibLayout>();
    Canvas to;
    // Zero extents would divide by zero in mapIndex, and INT32_MIN has no positive counterpart for
    // std::abs. The layout is read before the dc is opened, so `to` is filled only when all else
    // is valid.
    bool ok = bits && rop == SRCCOPY && usage == DIB_RGB_COLORS && width != 0 && height != 0 &&
              srcWidth != 0 && srcHeight != 0 && width != INT32_MIN && height != INT32_MIN &&
              srcWidth != INT32_MIN && srcHeight != INT32_MIN && readDibLayout(info, *layout) &&
              Canvas::open(g, dc, to);
    int answer = 0;
    if (ok) {
        // The copy needs its palette pointer set, since readDibLayout leaves it null and
        // decodePixel would follow it at 1 and 8 bits.
        PixelFormat format = layout->format;
        format.palette = layout->palette;
        const BYTE* base = static_cast<const BYTE*>(bits);
        int dw = std::abs(width), dh = std::abs(height), sw = std::abs(srcWidth),
            sh = std::abs(srcHeight);
        // A negative extent runs back from the start point: x = 100 with width -20 covers columns
        // 80 to 99. From here on each rectangle is a low corner plus a positive size.
        std::int64_t dx0 = std::min<std::int64_t>(x, std::int64_t(x) + width);
        std::int64_t dy0 = std::min<std::int64_t>(y, std::int64_t(y) + height);
        std::int64_t sx0 = std::min<std::int64_t>(srcX, std::int64_t(srcX) + srcWidth);
        // Source rows are counted from the top of the image; a bottom-up
        // DIB's srcY is measured from its bottom edge.
        std::int64_t sy0 = std::min<std::int64_t>(srcY, std::int64_t(srcY) + srcHeight);
        // In a bottom-up image of 100 rows, srcY = 10 with 20 rows becomes 100 - 30 = 70, so rows
        // 70 to 89 counted from the top are used.
        if (!layout->topDown) sy0 = layout->height - (sy0 + sh);
        // Negative extents on both sides cancel out, so the image is mirrored only when the signs
        // differ.
        bool mirrorX = (width < 0) != (srcWidth < 0), mirrorY = (height < 0) != (srcHeight < 0);
        // Only destination pixels inside the canvas are visited, so huge
        // rectangles cost no more than the screen.
        int j0 = int(std::clamp<std::int64_t>(to.clip().top - dy0, 0, dh));
        // With dy0 = 300, dh = 100 and a canvas 320 rows high, j runs from 0 to 19. A rectangle
        // wholly outside clamps both ends to the same value and draws nothing.
        int j1 = int(std::clamp<std::int64_t>(to.clip().bottom - dy0, 0, dh));
        int i0 = int(std::clamp<std::int64_t>(to.clip().left - dx0, 0, dw));
        int i1 = int(std::clamp<std::int64_t>(to.clip().right - dx0, 0, dw));
        for (int j = j0; j < j1; ++j) {
            // Mapped over the full destination height and not over the visible part, so clipping
            // does not change the scaling.
            std::int64_t sy = sy0 + mapIndex(j, dh, sh, mirrorY);
            // Parts of the source rectangle outside the image leave their destination pixels
            // unchanged; the same holds for columns below.
            if (sy < 0 || sy >= layout->height) continue;
            const BYTE* row =
                base + std::size_t(layout->topDown ? sy : layout->height - 1 - sy) * layout->stride;
            for (int i = i0; i < i1; ++i) {
                std::int64_t sx = sx0 + mapIndex(i, dw, sw, mirrorX);
                if (sx < 0 || sx >= layout->width) continue;
                to.write(int(dx0 + i), int(dy0 + j),
                         decodePixel(format, readDibPixel(row, int(sx), format.bitsPerPixel)));
            }
        }
        // The number of source rows asked for, even when clipping drew fewer of them.
        answer = sh;
    }
    BITMAPINFOHEADER header{};
    if (info) std::memcpy(&header, info, sizeof header);
    gdiTrace().recordf(
        "StretchDIBits 0x%lX %d %d %d %d %d %d %d %d %dx%d %u bpp compression %u 0x%X -> %d",
        hv(dc), x, y, width, height, srcX, srcY, srcWidth, srcHeight, header.biWidth,
        header.biHeight, header.biBitCount, header.biCompression, rop, answer);
    return answer;
}

int ExtEscape(HDC dc, int escape, int inSize, LPCSTR in, int outSize, LPSTR out) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* object = find(g, dc);
    // The trace shows the input's first two words; the blit escapes' input
    // is a DisplayBlitBuffer, whose address is shown whole.
    unsigned long long inFirst = 0;
    DWORD inSecond = 0;
    bool inHasFirst = in && inSize >= 4, inHasSecond = in && inSize >= 8;
    DWORD inWords[2] = {};
    // Copies at most eight bytes; words that a shorter input does not cover stay zero.
    if (in && inSize > 0)
        std::memcpy(inWords, in, std::min<std::size_t>(std::size_t(inSize), sizeof inWords));
    if ((escape == DISPLAY_ESCAPE_BLIT_BEGIN || escape == DISPLAY_ESCAPE_BLIT_END) && in &&
        inSize >= int(sizeof(DisplayBlitBuffer))) {
        // Copied out because the input arrives as a char pointer with no promise of alignment.
        DisplayBlitBuffer buffer;
        std::memcpy(&buffer, in, sizeof buffer);
        inFirst = reinterpret_cast<UINT_PTR>(buffer.virtualAddress);
        inSecond = buffer.physicalAddress;
        inHasFirst = inHasSecond = true;
    } else {
        inFirst = inWords[0];
        inSecond = inWords[1];
    }
    int answer = 0;
    if (isDc(object)) {
        // Only the query itself and the bitmap description are reported as supported. The two blit
        // escapes are traced but answer 0.
        if (escape == QUERYESCSUPPORT && in && inSize >= 4) {
            answer = inWords[0] == DWORD(QUERYESCSUPPORT) ||
                     inWords[0] == DWORD(DISPLAY_ESCAPE_DESCRIBE_BITMAP);
        } else if (escape == DISPLAY_ESCAPE_DESCRIBE_BITMAP && object->kind == Kind::MemoryDc &&
                   out && outSize >= int(sizeof(DisplayBitmapDescription))) {
            Object* bitmap = findKind(g, object->selected, Kind::Bitmap);
            // Fails for a dc that still holds the stock bitmap and for layouts that describeFormat
            // has no code for.
            if (bitmap && !bitmap->bitmap->stock && describeFormat(*bitmap->bitmap) >= 0) {
                const Bitmap& b = *bitmap->bitmap;
                // Hands out the bitmap's own pixel pointer, not a copy, so it is good only until
                // the bitmap is deleted.
                DisplayBitmapDescription description{static_cast<DWORD>(b.layout.width),
                                                     static_cast<DWORD>(b.layout.height),
                                                     static_cast<DWORD>(b.layout.stride),
                                                     static_cast<DWORD>(describeFormat(b)),
                                                     b.bits,
                                                     0};
                std::memcpy(out, &description, sizeof description);
                answer = 1;
            }
        }
    }
    gdiTrace().recordf("ExtEscape 0x%lX 0x%X %d [0x%llX 0x%X] %d -> %d", hv(dc), escape, inSize,
                       inHasFirst ? inFirst : 0, inHasSecond ? inSecond : 0, outSize, answer);
    return answer;
}

BOOL IsWindow(HWND window) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    BOOL ok = findWindow(g, window) != nullptr;
    host::CallTrace& trace = gdiTrace();
    // Checked first so that this frequent query skips preparing the trace arguments when tracing
    // is off.
    if (trace.enabled()) trace.recordf("IsWindow 0x%lX -> %d", hv(window), ok);
    return ok;
}

BOOL GetClientRect(HWND window, RECT* rect) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* object = findWindow(g, window);
    // A null rect fails as well, but only an unknown window sets the last error.
    BOOL ok = object && rect;
    if (ok) {
        // Client coordinates start at 0,0, so moving a window without resizing it does not change
        // the answer.
        RECT client{0, 0, object->area.right - object->area.left,
                    object->area.bottom - object->area.top};
        std::memcpy(rect, &client, sizeof client);
        host::CallTrace& trace = gdiTrace();
        if (trace.enabled())
            trace.recordf("GetClientRect 0x%lX -> %ld x %ld", hv(window), long(client.right),
                          long(client.bottom));
    } else {
        if (!object) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        gdiTrace().recordf("GetClientRect 0x%lX -> 0", hv(window));
    }
    return ok;
}

namespace host {

void setScreenSize(int width, int height) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    g.width = std::clamp(width, 1, 4096);
    g.height = std::clamp(height, 1, 4096);
    // Resizes the pixels to match the new dimensions under the same lock, and clears them to
    // black. Windows keep their areas; Canvas::open clips them against the new size.
    g.pixels.assign(std::size_t(g.width) * g.height, 0);
}

void setScreenBitsPerPixel(int bitsPerPixel) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Any value other than 16 selects 32.
    g.bitsPerPixel = bitsPerPixel == 16 ? 16 : 32;
    // Brings the present content to the new depth. Going back to 32 bits does not restore the
    // precision lost at 16.
    for (DWORD& pixel : g.pixels) pixel = quantiseForScreen(g, pixel);
}

void setScreenMillimetres(int width, int height) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    g.mmWidth = width;
    g.mmHeight = height;
}

int screenWidth() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    return g.width;
}

int screenHeight() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    return g.height;
}

int screenBitsPerPixel() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    return g.bitsPerPixel;
}

DWORD screenPixel(int x, int y) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Outside the screen the answer is 0, the same as for a black pixel.
    if (x < 0 || y < 0 || x >= g.width || y >= g.height) return 0;
    return g.pixels[std::size_t(y) * g.width + x];
}

void setScreenPixel(int x, int y, DWORD rgb) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Coordinates outside the screen are ignored; inside, the colour is reduced to the screen's
    // depth just as a blit would do.
    if (x >= 0 && y >= 0 && x < g.width && y < g.height)
        g.pixels[std::size_t(y) * g.width + x] = quantiseForScreen(g, rgb);
}

void fillScreen(DWORD rgb) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    std::fill(g.pixels.begin(), g.pixels.end(), quantiseForScreen(g, rgb));
}

std::vector<DWORD> screenPixels() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // The copy is made before the lock is released, so it is one consistent picture of the screen.
    return g.pixels;
}

void resetScreen() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    g.width = DEFAULT_SCREEN_WIDTH;
    g.height = DEFAULT_SCREEN_HEIGHT;
    g.bitsPerPixel = DEFAULT_SCREEN_BITS;
    g.mmWidth = DEFAULT_SCREEN_MM_WIDTH;
    g.mmHeight = DEFAULT_SCREEN_MM_HEIGHT;
    g.pixels.assign(std::size_t(g.width) * g.height, 0);
    // Bitmaps and dcs survive. A dc of a removed window stays in the table, but Canvas::open
    // refuses it. nextHandle is not reset, so old window handles never come to mean something new.
    std::erase_if(g.objects, [](const auto& entry) { return entry.second.kind == Kind::Window; });
    // Must follow the erasure above, since the list's pointers now refer to destroyed entries.
    g.windows.clear();
}

HWND createTestWindow(int x, int y, int width, int height) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object object(Kind::Window);
    // Screen coordinates, which may lie partly or wholly off the screen. Negative sizes become
    // empty windows.
    object.area = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
    HWND window = newObject<HWND>(g, std::move(object));
    // The pointer is taken once the object is in the map, where its address no longer changes.
    g.windows.emplace_back(reinterpret_cast<UINT_PTR>(window), find(g, window));
    gdiTrace().recordf("(test) window 0x%lX at %d,%d size %dx%d", hv(window), x, y, width, height);
    return window;
}

void moveTestWindow(HWND window, int x, int y, int width, int height) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Changes the area in place, so the table and the window list both see it. An unknown handle
    // is ignored.
    if (Object* object = findKind(g, window, Kind::Window))
        object->area = RECT{x, y, x + std::max(width, 0), y + std::max(height, 0)};
}

bool destroyTestWindow(HWND window) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    if (!findKind(g, window, Kind::Window)) return false;
    g.objects.erase(reinterpret_cast<UINT_PTR>(window));
    // Dcs of this window stay until they are released. ReleaseDC compares only handles, so it
    // still accepts them, while drawing through them fails.
    forgetWindow(g, reinterpret_cast<UINT_PTR>(window));
    return true;
}

HBITMAP createTestBitmap(int width, int height, int bitsPerPixel, DWORD compression, DWORD redMask,
                         DWORD greenMask, DWORD blueMask, bool topDown) {
    // Laid out like a BITMAPINFO with room for a full palette, so readDibLayout finds the masks or
    // colours directly behind the header.
    struct {
        BITMAPINFOHEADER header;
        DWORD colors[256];
    } info{};
    info.header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER),
                                   width,
                                   topDown ? -height : height,
                                   1,
                                   static_cast<WORD>(bitsPerPixel),
                                   compression,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
    if (compression == BI_BITFIELDS) {
        info.colors[0] = redMask;
        info.colors[1] = greenMask;
        info.colors[2] = blueMask;
    } else if (bitsPerPixel <= 8) {
        // A grey ramp, with every entry important.
        int entries = 1 << bitsPerPixel;
        for (int i = 0; i < entries; ++i) {
            // Spreads the levels evenly from 0 to 255: 1 bit gives 0 and 255, 8 bits give the
            // index itself.
            DWORD level = DWORD(i * 255 / (entries - 1));
            info.colors[i] = level << 16 | level << 8 | level;
        }
        info.header.biClrImportant = entries;
    }
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // A description that readDibLayout refuses, such as a depth of 4, gives a null handle, which
    // the lookup below does not find.
    HBITMAP bitmap = createDib(g, reinterpret_cast<const BITMAPINFO*>(&info), nullptr);
    if (Object* object = findKind(g, bitmap, Kind::Bitmap)) object->bitmap->header = info.header;
    return bitmap;
}

void* bitmapBits(HBITMAP bitmap) {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    Object* object = findKind(g, bitmap, Kind::Bitmap);
    // The stock bitmap's memory is shared by all memory dcs, so it is not handed out.
    return object && !object->bitmap->stock ? object->bitmap->bits : nullptr;
}

int liveDeviceContexts() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    // Counts screen, window and memory dcs alike, so a caller that pairs every creation with its
    // release returns to the number it started from.
    return static_cast<int>(std::count_if(g.objects.begin(), g.objects.end(),
                                          [](const auto& entry) { return isDc(&entry.second); }));
}

int liveBitmaps() {
    Gdi& g = gdi();
    std::lock_guard lock(g.mutex);
    return static_cast<int>(
        std::count_if(g.objects.begin(), g.objects.end(), [](const auto& entry) {
            // The stock bitmap is left out because it stays for good once the first memory dc has
            // been made.
            return entry.second.kind == Kind::Bitmap && !entry.second.bitmap->stock;
        }));
}

}  // namespace host
