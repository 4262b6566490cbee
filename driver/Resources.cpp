// Surfaces, texture levels with their mip containers, vertex and index
// buffers: creation, lock and unlock, upload to the backend, the backend
// element lists, and the screen read-back and write of surfaces.
#include "driver/Resources.h"

#include <cstring>
#include <new>

#include "driver/D3dmDriver.h"
#include "driver/DriverMemory.h"
#include "driver/FixedMath.h"
#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "contracts/platform/gdi.h"

namespace d3dm {
namespace {

// Backend surface format of a runtime format; 0 when there is none.
int backendSurfaceFormat(std::uint32_t format) {
    // Formats 22 and 23 share one backend format. A 0 from here makes Surface::init fail with
    // E_FAIL once it reaches backend storage; surfaces kept in CPU memory do not need a mapping.
    switch (format) {
        case 2: return DV_FORMAT_ARGB8888;
        case 4: return DV_FORMAT_RGB565;
        case 6: return DV_FORMAT_RGBA5551;
        case 7: return DV_FORMAT_RGBA4444;
        case 22:
        case 23: return DV_FORMAT_D24S8;
        case 24: return DV_FORMAT_D16;
        case 25: return DV_FORMAT_D24X8;
        default: return 0;
    }
}

// Backend texture format of a runtime format; 0 when there is none.
int backendTextureFormat(std::uint32_t format) {
    // Only the colour formats appear here; a texture in another format gets 0, and its upload then
    // fails with E_FAIL before the backend is called.
    switch (format) {
        case 2: return DV_TEXFORMAT_ARGB8888;
        case 4: return DV_TEXFORMAT_RGB565;
        case 6: return DV_TEXFORMAT_RGBA5551;
        case 7: return DV_TEXFORMAT_RGBA4444;
        default: return 0;
    }
}

// DIB masks of the screen read-back and write, by format; false for others.
bool dibMasks(std::uint32_t format, DWORD masks[3]) {
    // The masks are in the order BI_BITFIELDS expects: red, green, blue. Bits in none of them are
    // ignored by GDI: for format 6 the three masks cover 0xFFFE and leave out bit 0. An unlisted
    // format leaves `masks` unwritten, so callers must test the answer before using it.
    switch (format) {
        case 2:
            masks[0] = 0xFF0000;
            masks[1] = 0xFF00;
            masks[2] = 0xFF;
            return true;
        case 4:
            masks[0] = 0xF800;
            masks[1] = 0x7E0;
            masks[2] = 0x1F;
            return true;
        case 6:
            masks[0] = 0xF800;
            masks[1] = 0x7C0;
            masks[2] = 0x3E;
            return true;
        case 7:
            masks[0] = 0xF000;
            masks[1] = 0xF00;
            masks[2] = 0xF0;
            return true;
        default: return false;
    }
}

// A BITMAPINFO with the three BI_BITFIELDS masks and a fourth zero word.
struct BitfieldsInfo {
    // With BI_BITFIELDS, GDI reads the masks directly behind the 40-byte header, so nothing may
    // come between the two members: 40 + 4 * 4 gives the 56 bytes asserted below.
    BITMAPINFOHEADER header;
    DWORD masks[4];
};
static_assert(sizeof(BitfieldsInfo) == 56);

// pitch × height, or 0 when it does not fit the 32-bit address space.
std::uint32_t checkedSize(std::uint64_t pitch, std::uint64_t height) {
    // The product is taken in 64 bits because two 32-bit factors can exceed 32 bits. A pitch of
    // 65536 with 32767 rows fits (0x7FFF0000); one more row gives 0x80000000 and answers 0. A zero
    // factor also answers 0, so callers must rule out zero dimensions before they read 0 as an
    // overflow.
    const std::uint64_t size = pitch * height;
    return size > 0x7FFFFFFFu ? 0 : static_cast<std::uint32_t>(size);
}

}  // namespace

// CPU memory of every resource is zero-filled, so no earlier heap contents
// reach the runtime or the backend.

// ---------------------------------------------------------------------------
// Resource

Resource::~Resource() {
    // Contexts hold no reference on what is bound to them: drop every binding
    // of this resource before it goes.
    for (RenderContext* context = RenderContext::firstLive(); context;
         context = context->nextLive())
        context->unbindResource(this);
    if (D3dmDriver* driver = currentDriver()) driver->forgetResource(this);
    // Released last: the derived destructors have run by now, and they needed the context to free
    // their backend objects through backendContext().
    if (context_) releaseObjectRef(context_);
}

HRESULT Resource::unusedOperation() { return E_FAIL; }

void Resource::attachContext(RenderContext* context) {
    // The first non-null context stays for the resource's lifetime and later calls do nothing, so
    // the single reference taken here matches the single release in the destructor.
    if (context && !context_) {
        context_ = context;
        addObjectRef(context);
    }
}

BackendContext Resource::backendContext() const {
    return context_ ? context_->backendContext() : nullptr;
}

// ---------------------------------------------------------------------------
// Surface

Surface::~Surface() {
    // With a backend surface, memory_ only points into that surface's own memory and must not be
    // freed separately; without one, it is the surface's own allocation.
    if (!backendSurface_)
        driverFree(memory_);  // CPU memory the surface allocated itself
    else
        dv_surface_free(backendContext(), backendSurface_);
    memory_ = nullptr;
    backendSurface_ = nullptr;
}

HRESULT Surface::init(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                      std::uint32_t placement, std::uint32_t usage, SurfaceKind surfaceKind,
                      RenderContext* context) {
    // The description is stored and the context attached before any check can fail, so a surface
    // whose init fails still has consistent fields and gives its context reference back when
    // destroyed.
    width_ = width;
    height_ = height;
    format_ = format;
    placement_ = placement;
    usage_ = usage;
    surfaceKind_ = surfaceKind;
    // This is the tightly packed pitch. It stands for surfaces in CPU memory; a backend surface
    // replaces it below with the pitch the backend chose.
    pitch_ = checkedSize(formatBytesPerPixel(format), width);
    size_ = checkedSize(pitch_, height);
    attachContext(context);
    if (width == 0 || height == 0) return E_FAIL;
    // The dimensions are nonzero here, so a zero pitch or size means overflow, unless the format
    // has no byte size, in which case zero is simply the product and the later checks decide.
    if ((pitch_ == 0 || size_ == 0) && formatBytesPerPixel(format) != 0)
        return E_OUTOFMEMORY;  // the size does not fit the address space

    // The primary surface is a CPU copy of screen pixels, which lock() fills from the screen. It
    // is handled before the format check, so it gets memory whether or not the driver supports the
    // format.
    if (surfaceKind == SURFACE_PRIMARY) {
        memory_ = static_cast<std::uint8_t*>(driverCalloc(size_, 1));
        return memory_ ? 0 : E_FAIL;
    }
    const D3dmDriver* driver = currentDriver();
    // Such a surface has a null memory_ and no backend surface, which is why lock() and both
    // screen transfers test for missing memory.
    if (!driver || !driver->isFormatSupported(format, usage, surfaceKind))
        return 0;  // kept without storage; its creation reports success

    const int backendFormat = backendSurfaceFormat(format);
    // Bit 0 of the usage decides where a render target lives: clear means plain CPU memory, which
    // needs no context; set means a backend surface, as for depth and back-buffer surfaces.
    if (surfaceKind == SURFACE_RENDER_TARGET && !(usage & 1)) {
        memory_ = static_cast<std::uint8_t*>(driverCalloc(size_, 1));
        return memory_ ? 0 : E_OUTOFMEMORY;
    }
    if (!context_ || backendFormat == 0) return E_FAIL;
    backendSurface_ = dv_surface_alloc(backendContext(), backendFormat, static_cast<int>(width),
                                       static_cast<int>(height), 1);
    if (!backendSurface_) return E_FAIL;
    // From here on the surface's rows follow the backend's pitch, which may be wider than the
    // packed one, and memory_ borrows the backend's pointer. Address arithmetic must use pitch_,
    // not width times pixel size.
    pitch_ = backendSurface_->pitch;
    memory_ = static_cast<std::uint8_t*>(backendSurface_->memory);
    // This has to follow the two assignments above, because it hands the backend's own pitch and
    // memory back to it.
    if (surfaceKind == SURFACE_BACK_BUFFER)
        dv_surface_setnativewindow(backendSurface_, nullptr, pitch_, memory_);
    return 0;
}

std::uint8_t* Surface::pixels() const { return memory_; }

bool Surface::containsRect(const Rect& rect) const {
    // Right and bottom are exclusive, so on a surface 640 wide a right edge of 640 passes and 641
    // does not. Empty rectangles pass too. Testing left >= 0 and left <= right first proves right
    // is not negative, which keeps the unsigned comparison valid.
    return rect.left >= 0 && rect.top >= 0 && rect.left <= rect.right && rect.top <= rect.bottom &&
           static_cast<std::uint32_t>(rect.right) <= width_ &&
           static_cast<std::uint32_t>(rect.bottom) <= height_;
}

HRESULT Surface::lock(const Rect& rect, std::uint32_t flags, LockOutput& out, std::uint32_t mode) {
    if (!containsRect(rect)) return HR_INVALID_CALL;
    // Only the pixels inside `rect` are refreshed; the rest of the CPU copy keeps what earlier
    // locks read.
    if (surfaceKind_ == SURFACE_PRIMARY) readFromScreen(rect);
    if (locked_) return HR_ALREADY_LOCKED;
    // For a backend surface the address comes from the backend's lock call instead of memory_, and
    // `mode` is passed on to it; for CPU memory the mode has no effect.
    std::uint8_t* base = memory_;
    if (backendSurface_)
        base = static_cast<std::uint8_t*>(
            dv_surface_lock(backendContext(), backendSurface_, static_cast<int>(mode)));
    if (!base) return E_FAIL;  // a surface created without storage has nothing to lock
    out.pitch = pitch_;
    // The address is that of the rectangle's first pixel, while the pitch still spans a whole row.
    // For left 10, top 5, a pitch of 1280 and 2 bytes per pixel, the offset is 5 * 1280 + 10 * 2 =
    // 6420.
    out.address = base + static_cast<std::size_t>(rect.top) * pitch_ +
                  static_cast<std::size_t>(rect.left) * formatBytesPerPixel(format_);
    locked_ = 1;
    return 0;
}

HRESULT Surface::unlock() {
    // An unlock without a lock is refused, which keeps backend lock and unlock calls paired.
    // Unlocking a primary surface does not draw anything: writeToScreen is the way back to the
    // screen.
    if (!locked_) return HR_INVALID_CALL;
    if (backendSurface_) dv_surface_unlock(backendContext(), backendSurface_, 0);
    locked_ = 0;
    return 0;
}

// Copies screen pixels into memory_ through a temporary DIB. Screen, DIB and surface all use the
// same coordinates, so a pixel at (x, y) keeps its position through both copies. Empty rectangles
// and formats without DIB masks fail before a GDI object is made.
HRESULT Surface::readFromScreen(const Rect& rect) {
    DWORD masks[3];
    const std::uint32_t bpp = formatBytesPerPixel(format_);
    if (!memory_ || !dibMasks(format_, masks) || !containsRect(rect) || rect.width() == 0 ||
        rect.height() == 0)
        return E_FAIL;
    HDC screen = GetDC(nullptr);
    if (!screen) return E_FAIL;
    const int screenWidth = GetDeviceCaps(screen, HORZRES);
    HRESULT hr = E_FAIL;
    if (HDC memoryDc = CreateCompatibleDC(screen)) {
        BitfieldsInfo info = {};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = screenWidth;
        // A negative height makes the DIB top-down, so row n in memory is screen row n; a positive
        // one would store the rows bottom first. The DIB ends at rect.bottom, since no row below
        // it is read.
        info.header.biHeight = -rect.bottom;
        info.header.biPlanes = 1;
        info.header.biBitCount = static_cast<WORD>(bpp * 8);
        info.header.biCompression = BI_BITFIELDS;
        std::memcpy(info.masks, masks, sizeof masks);
        void* bits = nullptr;
        HBITMAP dib = CreateDIBSection(memoryDc, reinterpret_cast<const BITMAPINFO*>(&info),
                                       DIB_RGB_COLORS, &bits, nullptr, 0);
        if (dib && bits) {
            HGDIOBJ old = SelectObject(memoryDc, reinterpret_cast<HGDIOBJ>(dib));
            BitBlt(memoryDc, rect.left, rect.top, rect.width(), rect.height(), screen, rect.left,
                   rect.top, SRCCOPY);
            // Rows of a DIB are padded to 4 bytes; copy only the columns both sides hold.
            const std::uint32_t dibPitch =
                (static_cast<std::uint32_t>(screenWidth) * bpp + 3) & ~3u;
            // A surface may be wider than the screen, and the DIB has no columns beyond the
            // screen's edge. With a screen 800 wide, a rectangle from 0 to 1024 copies 800
            // columns, and one starting at 800 or later copies none but still counts as success.
            const std::int32_t right = rect.right < screenWidth ? rect.right : screenWidth;
            if (right > rect.left) {
                const std::size_t rowBytes = static_cast<std::size_t>(right - rect.left) * bpp;
                for (std::int32_t row = rect.top; row < rect.bottom; ++row)
                    std::memcpy(memory_ + static_cast<std::size_t>(row) * pitch_ + rect.left * bpp,
                                static_cast<std::uint8_t*>(bits) +
                                    static_cast<std::size_t>(row) * dibPitch + rect.left * bpp,
                                rowBytes);
            }
            // GDI does not delete a bitmap that is still selected into a device context, so the
            // old object goes back in before DeleteObject.
            SelectObject(memoryDc, old);
            hr = 0;
        }
        if (dib) DeleteObject(reinterpret_cast<HGDIOBJ>(dib));
        DeleteDC(memoryDc);
    }
    ReleaseDC(nullptr, screen);
    return hr;
}

// Draws the `source` rectangle of the surface with its top-left corner at screen position (x, y),
// at its original size. The surface's memory is described to GDI as a top-down DIB that ends at
// source.bottom.
HRESULT Surface::writeToScreen(const Rect& source, std::int32_t x, std::int32_t y) {
    DWORD masks[3];
    const std::uint32_t bpp = formatBytesPerPixel(format_);
    if (!dibMasks(format_, masks) || !memory_ || !containsRect(source)) return E_FAIL;
    // GDI reads DIB rows padded to 4 bytes; a surface whose rows are not
    // is handed over through a padded copy so no read runs past its memory.
    const std::uint32_t dibPitch = (pitch_ + 3) & ~3u;
    const std::uint8_t* bits = memory_;
    std::uint8_t* padded = nullptr;
    if (dibPitch != pitch_) {
        // Only the rows down to source.bottom are copied, the same number the header announces. A
        // pitch of 10 bytes becomes 12, with the two extra bytes of each row left zero.
        padded = static_cast<std::uint8_t*>(
            driverCalloc(dibPitch, static_cast<std::size_t>(source.bottom)));
        if (!padded) return E_OUTOFMEMORY;
        for (std::int32_t row = 0; row < source.bottom; ++row)
            std::memcpy(padded + static_cast<std::size_t>(row) * dibPitch,
                        memory_ + static_cast<std::size_t>(row) * pitch_, pitch_);
        bits = padded;
    }
    BitfieldsInfo info = {};
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    // The width comes from the pitch, not from width_, because GDI derives the row length from it.
    // A surface 100 pixels wide with 2 bytes per pixel and a pitch of 256 must be announced as 128
    // wide; announcing 100 would make GDI step 200 bytes per row and skew the picture.
    info.header.biWidth = static_cast<LONG>(pitch_ / bpp);
    info.header.biHeight = -source.bottom;
    info.header.biPlanes = 1;
    info.header.biBitCount = static_cast<WORD>(bpp * 8);
    info.header.biCompression = BI_BITFIELDS;
    std::memcpy(info.masks, masks, sizeof masks);
    HRESULT hr = E_FAIL;
    if (HDC screen = GetDC(nullptr)) {
        // Source and destination sizes are equal, so the call copies without scaling; the source
        // origin selects the rectangle inside the larger DIB.
        StretchDIBits(screen, x, y, source.width(), source.height(), source.left, source.top,
                      source.width(), source.height(), bits,
                      reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
        ReleaseDC(nullptr, screen);
        hr = 0;
    }
    // `bits` may point into the padded copy, so it can go only after the drawing call.
    driverFree(padded);
    return hr;
}

// ---------------------------------------------------------------------------
// Texture

Texture::~Texture() {
    // The mip levels of a texture share one container and no single level owns it: each one clears
    // its slot, and the last to go frees the backend texture, the container and the container's
    // context reference.
    if (MipContainer* container = container_) {
        // The slot is cleared only if it holds this very level, so a level that was never entered
        // cannot remove another one.
        if (level_ < MAX_MIP_LEVELS && container->levels[level_] == this)
            container->levels[level_] = nullptr;
        bool inUse = false;
        for (Texture* level : container->levels) inUse = inUse || level != nullptr;
        if (!inUse) {
            if (container->backendTexture)
                dv_texture_free(container->context ? container->context->backendContext() : nullptr,
                                container->backendTexture);
            // The driver may still point at this container as the texture under construction, for
            // example when only some levels were created. Clearing that pointer keeps a later
            // createTextureLevel from joining freed memory.
            if (D3dmDriver* driver = currentDriver();
                driver && driver->pendingContainer() == container)
                driver->setPendingContainer(nullptr);
            // The context pointer is read before the container that holds it is freed, and
            // released after the backend texture, whose free needed the context.
            RenderContext* context = container->context;
            driverFree(container);
            if (context) releaseObjectRef(context);
        }
        container_ = nullptr;
    }
    driverFree(memory_);
    memory_ = nullptr;
}

void Texture::setContainer(MipContainer* container, std::uint32_t level) {
    // The level is used as an array index without a check, so the caller must have kept it below
    // MAX_MIP_LEVELS, as createTextureLevel does.
    container_ = container;
    level_ = level;
    container->levels[level] = this;
}

HRESULT Texture::init(std::uint32_t width, std::uint32_t height, std::uint32_t level,
                      std::uint32_t format, std::uint32_t placement, std::uint32_t usage,
                      RenderContext* context, MipContainer* container) {
    const D3dmDriver* driver = currentDriver();
    // Unlike Surface::init, which keeps an unsupported surface without storage and reports
    // success, a texture level in an unsupported format fails.
    if (!driver || !driver->isFormatSupported(format, usage, RESOURCE_TEXTURE_LEVEL)) return E_FAIL;
    container_ = container;
    placement_ = placement;
    width_ = width;
    height_ = height;
    level_ = level;
    format_ = format;
    usage_ = usage;
    surfaceKind_ = SURFACE_RENDER_TARGET;
    pitch_ = checkedSize(formatBytesPerPixel(format), width);
    size_ = checkedSize(pitch_, height);
    attachContext(context);
    if (width == 0 || height == 0) return E_FAIL;
    // The dimensions are nonzero here, so a zero size means that the product overflowed or that
    // the format has no byte size; neither can be stored.
    if (size_ == 0) return E_OUTOFMEMORY;
    memory_ = static_cast<std::uint8_t*>(driverCalloc(size_, 1));
    return memory_ ? 0 : E_OUTOFMEMORY;
}

HRESULT Texture::lock(const Rect& rect, std::uint32_t flags, LockOutput& out, std::uint32_t mode) {
    if (!containsRect(rect)) return HR_INVALID_CALL;
    if (locked_) return HR_ALREADY_LOCKED;
    if (!memory_) return E_FAIL;
    // The runtime writes into the CPU copy only; the backend texture keeps its old image until
    // unlock() uploads the level.
    out.pitch = pitch_;
    out.address = memory_ + static_cast<std::size_t>(rect.top) * pitch_ +
                  static_cast<std::size_t>(rect.left) * formatBytesPerPixel(format_);
    locked_ = 1;
    return 0;
}

HRESULT Texture::unlock() {
    if (!locked_) return HR_INVALID_CALL;
    // The whole level is uploaded, whatever rectangle was locked. The lock ends even when the
    // upload fails, so the runtime can lock again and retry.
    const HRESULT hr = upload();
    locked_ = 0;
    // A failed upload is reported: the backend texture does not hold the data.
    return hr < 0 ? hr : 0;
}

HRESULT Texture::upload() {
    // Uploading needs the shared backend texture from the container, but it runs on the level's
    // own context. The backend is told the level's index, size and pitch, so one call replaces
    // just this mip level.
    if (!container_ || !container_->backendTexture) return E_FAIL;
    const int format = backendTextureFormat(format_);
    if (format == 0 || !context_ || !memory_) return E_FAIL;
    DvImage* image = dv_texture_get2dimage(container_->backendTexture, static_cast<int>(level_));
    const int result = dv_texture_loadimage(
        context_->backendContext(), container_->backendTexture, image, static_cast<int>(level_),
        format, static_cast<int>(width_), static_cast<int>(height_), 1, pitch_, memory_);
    return result != 0 ? E_FAIL : 0;
}

// ---------------------------------------------------------------------------
// IndexBuffer

IndexBuffer::~IndexBuffer() {
    driverFree(cpuCopy_);
    cpuCopy_ = nullptr;
    if (backendBuffer_) dv_vbo_free(backendContext(), backendBuffer_);
    backendBuffer_ = nullptr;
}

HRESULT IndexBuffer::init(std::uint32_t size, std::uint32_t format, std::uint32_t placement,
                          RenderContext* context) {
    if (!isIndexFormat(format)) return E_FAIL;
    size_ = size;
    indexFormat_ = format;
    placement_ = placement;
    attachContext(context);
    if (size == 0 || !context_) return E_FAIL;
    // Both allocations are tried before the result is judged. If one fails, the other stays in its
    // member and the destructor frees it.
    backendBuffer_ = dv_vbo_alloc(backendContext(), 1, size);
    cpuCopy_ = static_cast<std::uint8_t*>(driverCalloc(size, 1));
    return backendBuffer_ && cpuCopy_ ? 0 : E_OUTOFMEMORY;
}

HRESULT IndexBuffer::lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                          std::uint32_t mode) {
    // Buffers are locked through the same Rect as surfaces, but only `left` is read, as a byte
    // offset. The cast turns a negative value into a huge one (-4 becomes 0xFFFFFFFC), which the
    // range check then refuses. An offset equal to the size passes and yields the end address.
    const auto offset = static_cast<std::uint32_t>(rect.left);
    if (offset > size_) return HR_INVALID_CALL;
    if (locked_) return HR_ALREADY_LOCKED;
    if (!cpuCopy_) return E_OUTOFMEMORY;
    out.pitch = size_;
    out.address = cpuCopy_ + offset;
    locked_ = 1;
    return 0;
}

HRESULT IndexBuffer::unlock() {
    if (!locked_) return HR_INVALID_CALL;
    // On failure the lock is kept, so the runtime can call unlock again to retry, while a new lock
    // answers HR_ALREADY_LOCKED. Texture::unlock differs: it ends the lock in either case.
    if (dv_vbo_cache_buffer(backendContext(), backendBuffer_, cpuCopy_) != 0)
        return E_FAIL;  // stays locked
    locked_ = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// VertexBuffer

VertexBuffer::~VertexBuffer() {
    if (backendBuffer_) dv_vbo_free(backendContext(), backendBuffer_);
    backendBuffer_ = nullptr;
    driverFree(cpuCopy_);
    driverFree(elementRecords_);
    driverFree(elementList_);
    cpuCopy_ = nullptr;
    elementRecords_ = nullptr;
    elementList_ = nullptr;
}

HRESULT VertexBuffer::init(std::uint32_t size, std::uint32_t fvf, std::uint32_t placement,
                           RenderContext* context) {
    if (!isValidFvf(fvf)) return E_FAIL;
    fvf_ = fvf;
    size_ = size;
    const std::uint32_t sets = fvfTexSetCount(fvf);
    // The comparison and the two flags each count as one element. A format with a position, a
    // normal, a diffuse colour and two texture sets gives 1 + 1 + 1 + 0 + 2 = 5.
    elementCount_ =
        1 + (fvfNormalField(fvf) != 0) + fvfHasDiffuse(fvf) + fvfHasSpecular(fvf) + sets;
    // This count uses the runtime's stride and drops a partial vertex at the end. The backend's
    // stride can differ, so it does not bound accesses made in the backend's layout.
    vertexCount_ = size / fvfStride(fvf);
    // backendStride() reads fvf_, so this must come after fvf_ is set.
    storedBackendStride_ = backendStride();
    placement_ = placement;
    attachContext(context);
    if (size == 0 || !context_) return E_FAIL;

    HRESULT hr = 0;
    // The processed-output layout gives each texture coordinate component its own element, and a
    // set has at most three. With 5 elements and 2 sets the capacity is 5 + 3 * 2 = 11, enough for
    // either layout, so buildElements never has to reallocate.
    elementCapacity_ = elementCount_ + 3 * sets;
    elementList_ =
        static_cast<BackendElement**>(driverCalloc(elementCapacity_, sizeof(BackendElement*)));
    elementRecords_ =
        static_cast<BackendElement*>(driverCalloc(elementCapacity_, sizeof(BackendElement)));
    if (!elementList_ || !elementRecords_) {
        elementCapacity_ = 0;
        return E_OUTOFMEMORY;
    }
    // The pointers are set once and stay valid, because buildElements rewrites the records in
    // place.
    for (std::uint32_t i = 0; i < elementCapacity_; ++i) elementList_[i] = &elementRecords_[i];
    cpuCopy_ = static_cast<std::uint8_t*>(driverCalloc(size, 1));
    if (!cpuCopy_) hr = E_OUTOFMEMORY;
    backendBuffer_ = dv_vbo_alloc(backendContext(), 1, size);
    if (!backendBuffer_) hr = E_OUTOFMEMORY;
    // The mask holds bits 24, 26, 28 and 30, the same bits buildElements tests to give texture
    // sets 0 to 3 the fixed-point type.
    fixedPoint_ = fvfPositionForm(fvf) == 2 || (fvf & 0x55000000u) != 0;
    return hr;
}

HRESULT VertexBuffer::lock(const Rect& rect, std::uint32_t flags, LockOutput& out,
                           std::uint32_t mode) {
    const auto offset = static_cast<std::uint32_t>(rect.left);
    if (offset > size_) return HR_INVALID_CALL;
    if (locked_) return HR_ALREADY_LOCKED;
    if (!cpuCopy_) return E_OUTOFMEMORY;
    // After the backend has written vertices, the CPU copy is out of date; it is brought up to
    // date before the runtime, or convertToFixed, reads it.
    if (writtenByBackend_) dv_vbo_sync_client_buffer(backendBuffer_, cpuCopy_, size_);
    out.pitch = size_;
    out.address = cpuCopy_ + offset;
    locked_ = 1;
    return 0;
}

HRESULT VertexBuffer::unlock() {
    if (!locked_) return HR_INVALID_CALL;
    // A cached copy that is still valid is invalidated over its full size before the CPU copy is
    // handed over again. The stride is set last and is the backend layout's, not the runtime's.
    if (dv_vbo_cache_valid(backendBuffer_) != 0) dv_vbo_cache_invalidate(backendBuffer_, 0, size_);
    dv_vbo_cache_buffer(backendContext(), backendBuffer_, cpuCopy_);
    dv_vbo_setelements_stride(backendBuffer_, storedBackendStride_);
    locked_ = 0;
    return 0;
}

std::uint32_t VertexBuffer::texCoordComponents(std::uint32_t set) const {
    // A set the format lacks has zero components, so loops over its components simply do nothing;
    // convertToFixed relies on this when it walks all four stages.
    if (set >= fvfTexSetCount(fvf_)) return 0;
    static constexpr std::uint32_t COMPONENTS[4] = {2, 3, 2, 1};
    return COMPONENTS[fvfTexSizeCode(fvf_, set)];
}

namespace {

// Bytes of one vertex in the backend's layout before texture set `set`:
// position, normal, colours and the coordinates of the sets below it.
std::uint32_t backendOffsetBefore(const VertexBuffer& buffer, std::uint32_t set) {
    const std::uint32_t fvf = buffer.fvf();
    // Position forms 0 and 1 hold three 4-byte components, the others four. With form 0, a normal,
    // a diffuse colour and a two-component set 0, set 1 starts at 12 + 12 + 4 + 8 = 36.
    std::uint32_t offset = fvfPositionForm(fvf) <= 1 ? 12 : 16;
    if (fvfNormalField(fvf) != 0) offset += 12;
    offset += fvfHasDiffuse(fvf) ? 4 : 0;
    offset += fvfHasSpecular(fvf) ? 4 : 0;
    for (std::uint32_t i = 0; i < set; ++i) offset += 4 * buffer.texCoordComponents(i);
    return offset;
}

}  // namespace

std::uint32_t VertexBuffer::backendStride() const {
    // The offset before a set one past the last is the end of the vertex. If set 1 in a layout
    // starting it at byte 36 has two components, the stride is 44.
    return backendOffsetBefore(*this, fvfTexSetCount(fvf_));
}

std::uint32_t VertexBuffer::texCoordOffset(std::uint32_t set) const {
    // An absent set also answers 0, which is the position's offset, so callers must know that the
    // set exists before they use the result.
    return set < fvfTexSetCount(fvf_) ? backendOffsetBefore(*this, set) : 0;
}

// Rewrites the element records from the first one for the vertex format and the current stage
// coordinate indices, and derives the presence bits again. `stages` may be null, in which case
// each texture set reads its own coordinates. Before a successful allocation in init there is
// nothing to fill.
void VertexBuffer::buildElements(const TextureStageBlock* stages, ElementBuildMode mode) {
    if (!elementRecords_) return;
    constexpr DWORD TYPE_FLOAT = 4, TYPE_FIXED = 5, TYPE_UBYTE = 1;
    const DWORD stride = storedBackendStride_;
    std::uint32_t index = 0;
    auto element = [&](DWORD type, DWORD bytes, DWORD components, DWORD normalized, DWORD swizzle,
                       DWORD offset) {
        if (index >= elementCapacity_)
            return;  // cannot happen: the list has room for every element
        BackendElement& e = elementRecords_[index++];
        e.type = type;
        e.bytesPerComponent = bytes;
        e.componentCount = components;
        e.stride = stride;
        e.normalized = normalized;
        e.swizzle = swizzle;
        e.offset = offset;
        e.buffer = backendBuffer_;
    };

    presence_ = 0;
    const std::uint32_t form = fvfPositionForm(fvf_);
    // Indexed by position form: forms 1 and 2 are fixed point, 0 and 3 are float. convertToFixed
    // converts positions for the same two forms, so the two must change together.
    static constexpr DWORD POSITION_TYPE[4] = {TYPE_FLOAT, TYPE_FIXED, TYPE_FIXED, TYPE_FLOAT};
    element(POSITION_TYPE[form], 4, form <= 1 ? 3 : 4, 0, 0xE4, 0);
    presence_ |= form <= 1 ? ELEMENT_POSITION : ELEMENT_TRANSFORMED | ELEMENT_POSITION;
    // `d` is the running byte offset in the vertex. Its steps must match backendOffsetBefore, from
    // which the stride and texCoordOffset are computed; otherwise elements would point at the
    // wrong data.
    std::uint32_t d = form <= 1 ? 12 : 16;

    if (const std::uint32_t normal = fvfNormalField(fvf_)) {
        element(normal == 1 ? TYPE_FLOAT : TYPE_FIXED, 4, 3, 0, 0xE4, d);
        presence_ |= ELEMENT_NORMAL;
        d += 12;
    }
    if (fvfHasDiffuse(fvf_)) {
        element(TYPE_UBYTE, 1, 4, 1, 0xC6, d);
        presence_ |= ELEMENT_DIFFUSE;
        d += 4;
    }
    if (fvfHasSpecular(fvf_)) {
        element(TYPE_UBYTE, 1, 4, 1, 0xC6, d);
        presence_ |= ELEMENT_SPECULAR;
        d += 4;
    }
    const std::uint32_t sets = fvfTexSetCount(fvf_);
    for (std::uint32_t set = 0; set < sets; ++set) presence_ |= ELEMENT_TEXSET0 << set;

    // Here each coordinate component becomes a one-component float element, whatever type the
    // vertex format names. Two sets of two components give four elements at d, d + 4, d + 8 and d
    // + 12. The stage indices play no part.
    if (mode == ELEMENTS_PROCESSED_OUTPUT) {
        for (std::uint32_t set = 0; set < sets; ++set) {
            for (std::uint32_t c = 0; c < texCoordComponents(set); ++c) {
                element(TYPE_FLOAT, 4, 1, 0, 0xE4, d);
                d += 4;
            }
        }
        return;
    }
    for (std::uint32_t set = 0; set < sets; ++set) {
        const DWORD type = (fvf_ >> (24 + 2 * set)) & 1 ? TYPE_FIXED : TYPE_FLOAT;
        // The slot is noted before element() advances `index`, since the offset is settled only
        // after the record is written. The record's previous offset is passed in so that it
        // survives when no new one is assigned below.
        const std::uint32_t slot = index;
        element(type, 4, texCoordComponents(set), 0, 0xE4, elementRecords_[slot].offset);
        const std::uint32_t g = stages ? stages[set].plainCoordIndex() : set;
        // The stage's plain index chooses whose coordinates the element reads, while type and
        // component count stay those of `set`. With d = 16 and a two-component set 0, index 0
        // gives offset 16 and index 1 gives 24; if stage 1 names index 0, both elements read the
        // same bytes.
        if (g <= 3 && slot < elementCapacity_) {
            std::uint32_t offset = d;
            for (std::uint32_t i = 0; i < g; ++i) offset += 4 * texCoordComponents(i);
            elementRecords_[slot].offset = offset;
        }
        // A plain coordinate index above 3 names no set: the element keeps its offset.
    }
}

// Turns float positions and texture coordinates into 16.16 fixed point in place, for vertices
// already in the backend's layout. It must run once per write of the data: a second pass would
// read the fixed-point words as floats.
void VertexBuffer::convertToFixed(std::uint32_t destIndex, std::uint32_t count,
                                  const TextureStageBlock* stages) {
    const std::uint32_t stride = storedBackendStride_;
    if (stride == 0 || !cpuCopy_) return;
    // Convert only whole vertices that lie inside the buffer (the backend
    // stride may exceed the runtime's, so the runtime's vertex count does not bound it).
    const std::uint64_t first = destIndex;
    // A 100-byte buffer with a stride of 32 holds 3 whole vertices. Starting at vertex 2 with a
    // count of 5, `last` becomes 3 and a single vertex is converted. The 64-bit sum cannot wrap
    // for large 32-bit inputs.
    const std::uint64_t fit = size_ / stride;
    if (first >= fit) return;
    const std::uint64_t last = first + count < fit ? first + count : fit;
    LockOutput out{};
    // Locking refreshes the CPU copy if the backend wrote the buffer and keeps the runtime out
    // meanwhile. If the runtime already holds the lock, nothing is converted.
    if (lock(Rect{static_cast<std::int32_t>(first * stride), 0, 0, 0}, 0, out, 3) != 0) return;
    std::uint8_t* base = cpuCopy_ + first * stride;
    auto convert = [](std::uint8_t* at) {
        float value;
        std::memcpy(&value, at, 4);
        // 1.5 becomes 98304, or 0x18000. From 32768.0 upwards the scaled value no longer fits a
        // signed 32-bit integer, where a plain cast would be undefined.
        const std::int32_t fixedValue = saturatingFloatToInt(value * 65536.0f);
        std::memcpy(at, &fixedValue, 4);
    };
    const std::uint32_t form = fvfPositionForm(fvf_);
    for (std::uint64_t v = first; v < last; ++v, base += stride) {
        const std::uint32_t positions = form == 2 ? 4 : form == 1 ? 3 : 0;
        for (std::uint32_t i = 0; i < positions; ++i) convert(base + 4 * i);
        for (std::uint32_t k = 0; k < TEXTURE_STAGE_COUNT; ++k) {
            // A set is converted only if its stage is enabled and its format bit asks for fixed
            // point, the same bit buildElements uses for the element type. Without stage data only
            // positions are converted.
            if (!stages || !stages[k].enabled || !((fvf_ >> (24 + 2 * k)) & 1)) continue;
            const std::uint32_t offset = texCoordOffset(k);
            for (std::uint32_t c = 0; c < texCoordComponents(k); ++c)
                convert(base + offset + 4 * c);
        }
    }
    // Besides ending the lock, this sends the converted CPU copy to the backend.
    unlock();
}

// ---------------------------------------------------------------------------
// Creators

namespace {

template <typename T>
T* allocateResource(Resource*& out) {
    T* object = new (std::nothrow) T;
    // `out` is set before init runs and the creators do not delete the object when init fails, so
    // their caller receives it along with the error and must dispose of it. It is null only when
    // the allocation itself failed.
    out = object;
    return object;
}

}  // namespace

HRESULT createRenderTargetSurface(const CreateResourceRecord& record, RenderContext* context,
                                  Resource*& out) {
    Surface* surface = allocateResource<Surface>(out);
    if (!surface) return E_OUTOFMEMORY;
    const D3dmDriver* driver = currentDriver();
    // The placement is bit 12 of the capability word, not the value in the record; without a
    // driver it is 0.
    const std::uint32_t placement = driver ? (driver->capsWord(CAPS_PLACEMENT_WORD) >> 12) & 1 : 0;
    return surface->init(record.width, record.height, record.format, placement, record.usage,
                         SURFACE_RENDER_TARGET, context);
}

HRESULT createDepthStencilSurface(const CreateResourceRecord& record, RenderContext* context,
                                  Resource*& out) {
    Surface* surface = allocateResource<Surface>(out);
    if (!surface) return E_OUTOFMEMORY;
    const HRESULT hr = surface->init(record.width, record.height, record.format, 0, record.usage,
                                     SURFACE_DEPTH_STENCIL, context);
    // The context learns of the surface only after init succeeds. That includes a surface kept
    // without storage because its format is unsupported, since init reports success for it.
    if (hr >= 0 && context) context->setDepthStencil(surface);
    return hr;
}

HRESULT createBackBufferSurface(const CreateResourceRecord& record, RenderContext* context,
                                Resource*& out) {
    Surface* surface = allocateResource<Surface>(out);
    if (!surface) return E_OUTOFMEMORY;
    const HRESULT hr = surface->init(record.width, record.height, record.format, 0, record.usage,
                                     SURFACE_BACK_BUFFER, context);
    // As with the depth surface, a failed back buffer is never bound to the context.
    if (hr >= 0 && context) context->bindBackBuffer(surface);
    return hr;
}

HRESULT createTextureLevel(const CreateResourceRecord& record, RenderContext* context,
                           Resource*& out) {
    D3dmDriver* driver = currentDriver();
    // Level indices and counts come from the runtime: they must fit the
    // container's eleven slots.
    if (!driver || record.levelCount == 0 || record.levelCount > MAX_MIP_LEVELS ||
        record.level >= record.levelCount)
        return E_FAIL;
    MipContainer* container = nullptr;
    // Level 0 opens a texture: it makes the container and backend texture that later levels share.
    // With a level count of 3, level 0 opens it, level 1 joins and level 2 closes it; with a count
    // of 1, the same call opens and closes it.
    if (record.level == 0) {
        container = static_cast<MipContainer*>(driverCalloc(1, sizeof(MipContainer)));
        if (!container) return E_OUTOFMEMORY;
        container->levelCount = record.levelCount;
        container->context = context;
        container->backendTexture = dv_texture_alloc(1, 0);
        if (!container->backendTexture) {
            driverFree(container);
            return E_OUTOFMEMORY;
        }
        // The container keeps its context alive for the backend texture's free.
        if (context) addObjectRef(context);
        // The driver remembers one container at a time, so the levels of a texture must be created
        // before the next texture's level 0, which would replace it here.
        driver->setPendingContainer(container);
    } else {
        // Later levels join the texture under construction; after a failed
        // level (which forgets it) or with a mismatched count they are refused.
        container = driver->pendingContainer();
        if (!container || container->levelCount != record.levelCount ||
            container->levels[record.level])
            return E_FAIL;
    }
    Texture* texture = allocateResource<Texture>(out);
    if (!texture) {
        // Only level 0 made the container, so only level 0 undoes it; at a later level it still
        // belongs to the levels already entered.
        if (record.level == 0) {
            dv_texture_free(context ? context->backendContext() : nullptr,
                            container->backendTexture);
            driver->setPendingContainer(nullptr);
            driverFree(container);
            if (context) releaseObjectRef(context);
        }
        return E_OUTOFMEMORY;
    }
    // Entering the level before init lets the texture's destructor find the container and clean it
    // up even when init fails.
    texture->setContainer(container, record.level);
    const HRESULT hr = texture->init(record.width, record.height, record.level, record.format,
                                     record.placement, record.usage, context, container);
    // After a failure no further level may join. The container is not freed here: it goes with the
    // last texture entered in it.
    if (hr < 0)
        driver->setPendingContainer(nullptr);
    else if (record.level == record.levelCount - 1)
        driver->setPendingContainer(nullptr);
    return hr;
}

HRESULT createVertexBuffer(const CreateResourceRecord& record, RenderContext* context,
                           Resource*& out) {
    VertexBuffer* buffer = allocateResource<VertexBuffer>(out);
    if (!buffer) return E_OUTOFMEMORY;
    return buffer->init(record.size, record.fvf, record.placement, context);
}

HRESULT createIndexBuffer(const CreateResourceRecord& record, RenderContext* context,
                          Resource*& out) {
    IndexBuffer* buffer = allocateResource<IndexBuffer>(out);
    if (!buffer) return E_OUTOFMEMORY;
    return buffer->init(record.size, record.format, record.placement, context);
}

}  // namespace d3dm
