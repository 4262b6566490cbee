// Acting commands: stream source and index binding, clears, colour fills,
// rectangle copies and stretches, and present. Copies choose the backend
// blitter or a CPU copy by whether both surfaces have backend storage;
// present reaches the screen through GDI.
//
// Every rectangle taken from a record is either clipped to its surface (as
// the runtime expects for clears, copies and presents) or, for fills and
// stretches, checked to lie inside it; nothing is ever written outside a
// surface.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "driver/D3dmDriver.h"
#include "driver/FixedMath.h"
#include "driver/Formats.h"
#include "driver/RenderContext.h"
#include "driver/Resources.h"

namespace d3dm {

// Orders the corners, then clamps the rectangle to the surface.
void clipRectToSurface(Rect& rect, const Surface& surface) {
    if (rect.right < rect.left) std::swap(rect.left, rect.right);
    if (rect.bottom < rect.top) std::swap(rect.top, rect.bottom);
    // Only the low edges are raised to zero and only the high edges lowered, so a rectangle wholly
    // outside comes out inverted, not empty at an edge. On a 640-wide surface, 700..800 becomes
    // 700..640, a width of -60. Callers have to test the result before using it as a size.
    if (rect.left < 0) rect.left = 0;
    if (rect.top < 0) rect.top = 0;
    const auto width = static_cast<std::int32_t>(surface.width());
    const auto height = static_cast<std::int32_t>(surface.height());
    if (rect.right > width) rect.right = width;
    if (rect.bottom > height) rect.bottom = height;
}

namespace {

// Counts an inverted rectangle as empty too, which is what clipping and intersect leave when
// nothing overlaps.
bool isEmpty(const Rect& rect) { return rect.right <= rect.left || rect.bottom <= rect.top; }

// Rectangles that do not overlap give an inverted result: 0..10 and 20..30 intersect to 20..10.
// Test the result with isEmpty before use.
Rect intersect(const Rect& a, const Rect& b) {
    return Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom)};
}

// right - left of a rectangle as the backend takes it; a rectangle that was
// not clipped may span more than an int, which is clamped rather than wrapped.
int extentOf(std::int32_t low, std::int32_t high) {
    // The subtraction is done in 64 bits because, for example, INT32_MAX minus -1 does not fit in
    // 32.
    const std::int64_t extent = std::int64_t{high} - low;
    return static_cast<int>(std::clamp<std::int64_t>(extent, INT32_MIN, INT32_MAX));
}

// Copies the bytes out instead of casting the pointer, so the record data needs no particular
// alignment.
Rect readRect(const std::uint8_t* at) {
    Rect rect;
    std::memcpy(&rect, at, sizeof rect);
    return rect;
}

void writeRect(std::uint8_t* at, const Rect& rect) { std::memcpy(at, &rect, sizeof rect); }

}  // namespace

// Binds a vertex buffer to stream 0, the only stream accepted; handle 0 unbinds. A handle that is
// not a vertex buffer also drops the current binding, and the method then leaves before the
// enables and the change flag are touched.
void RenderContext::setStreamSource(const SetStreamSourceRecord& record) {
    if (record.stream != 0) {
        fail();
        return;
    }
    pend(PENDING_STREAM);
    int transformed = 1;
    if (record.buffer != 0) {
        Resource* resource = lookupResource(record.buffer);
        if (!resource || resource->kind() != RESOURCE_VERTEX_BUFFER) {
            vertexBuffer_ = nullptr;
            fail();
            return;
        }
        vertexBuffer_ = static_cast<VertexBuffer*>(resource);
        vertexBuffer_->buildElements(stages_, ELEMENTS_STREAM_SOURCE);
        const std::uint32_t form = fvfPositionForm(vertexBuffer_->fvf());
        // Position forms 2 and 3 give 0 and the others 1; with no buffer bound the initial 1
        // stands. Both enables below receive this same value.
        transformed = form == 2 || form == 3 ? 0 : 1;
    } else {
        vertexBuffer_ = nullptr;
    }
    dv_state_enables(backendContext_, 4096, transformed);
    dv_state_enables(backendContext_, 8192, transformed);
    stateChanges_ |= CHANGED_STREAM_SOURCE;
}

// Handle 0 unbinds. Unlike setStreamSource, a bad handle leaves the previous index buffer bound.
void RenderContext::setIndices(const SetIndicesRecord& record) {
    if (record.buffer == 0) {
        indexBuffer_ = nullptr;
        return;
    }
    Resource* resource = lookupResource(record.buffer);
    if (!resource || resource->kind() != RESOURCE_INDEX_BUFFER) {
        fail();
        return;
    }
    // The cast relies on the kind check above.
    indexBuffer_ = static_cast<IndexBuffer*>(resource);
}

// Sets up clear state, clears rectangle by rectangle, then puts back the masks and enables from
// renderStates_. A flag whose surface is not bound is ignored without failing. The array at rects
// must hold rectCount rectangles of 16 bytes each; with a count of zero the state is set and
// restored but nothing is cleared.
void RenderContext::clear(const ClearRecord& record, std::uint8_t* rects) {
    const bool color = (record.flags & 1) && renderTarget_;
    const bool depth = (record.flags & 2) && depthStencil_;
    const bool stencil = (record.flags & 4) && depthStencil_;
    // The scissor resets cover the render target; without one, the depth
    // surface (a depth-only clear), and otherwise nothing.
    const Surface* extent = renderTarget_ ? renderTarget_ : depthStencil_;
    const int width = extent ? static_cast<int>(extent->width()) : 0;
    const int height = extent ? static_cast<int>(extent->height()) : 0;

    // Held at 0 during the clears and set back from the alpha test render state at the end; the
    // enable on the next line is on only for the clears.
    dv_state_enables(backendContext_, 0x4000, 0);
    dv_state_enables(backendContext_, 128, 1);
    dv_scissor(backendContext_, 0, 0, 0, width, height);
    DWORD mask = 0;
    if (color) {
        float rgba[4];
        colorToFloat4(record.color, rgba);
        dv_clear_color(backendContext_, rgba[0], rgba[1], rgba[2], rgba[3]);
        // All four channels are opened so that the clear is not limited by the current colour
        // write mask, which is put back after the loop.
        dv_color_mask(backendContext_, 1, 1, 1, 1);
        mask |= DV_CLEAR_COLOR;
    }
    if (depth) {
        dv_clear_depth(backendContext_, wordToFloat(record.z));
        dv_depth_mask(backendContext_, 1);
        mask |= DV_CLEAR_DEPTH;
    }
    if (stencil) {
        dv_clear_stencil(backendContext_, static_cast<int>(record.stencil));
        mask |= DV_CLEAR_STENCIL;
    }
    // Every rectangle gets its scissor and a clear of the parts chosen above,
    // even when that is none of them: the backend then clears nothing.
    for (std::uint32_t i = 0; i < record.rectCount; ++i) {
        std::uint8_t* at = rects + 16 * i;
        Rect rect = readRect(at);
        if (color) clipRectToSurface(rect, *renderTarget_);
        // With colour and depth or stencil both chosen, the rectangle is clipped to one surface
        // after the other, so one that overlaps both ends up in the area they share.
        if (depth || stencil) clipRectToSurface(rect, *depthStencil_);
        writeRect(at, rect);  // clipped in place, as the runtime expects
        // When no part was chosen neither clip has run, so these may still be the raw values from
        // the record; extentOf keeps their sizes within an int.
        dv_scissor(backendContext_, 1, rect.left, rect.top, extentOf(rect.left, rect.right),
                   extentOf(rect.top, rect.bottom));
        dv_primitive_clear(backendContext_, mask);
    }
    if (color) {
        // Bits 0 to 3 of the render state go to the four channel arguments in order, so a value of
        // 7 enables the first three and disables the fourth.
        const std::uint32_t writeMask = renderStates_[RS_COLOR_WRITE_ENABLE];
        dv_color_mask(backendContext_, writeMask & 1, (writeMask >> 1) & 1, (writeMask >> 2) & 1,
                      (writeMask >> 3) & 1);
    }
    if (depth) dv_depth_mask(backendContext_, renderStates_[RS_ZWRITE_ENABLE] != 0);
    dv_state_enables(backendContext_, 0x4000, static_cast<int>(renderStates_[RS_ALPHATEST_ENABLE]));
    dv_state_enables(backendContext_, 128, 0);
    dv_scissor(backendContext_, 0, 0, 0, width, height);
}

// Fills through a CPU lock: out.address is the first pixel of the rectangle, not of the surface,
// so x counts from zero and y only counts rows.
void RenderContext::colorFill(const ColorFillRecord& record) {
    Surface* surface = lookupSurfaceOrTexture(record.surface);
    if (!surface) {
        fail();
        return;
    }
    // The lock refuses a rectangle outside the surface.
    LockOutput out{};
    if (surface->lock(record.rect, 0, out, 0) != 0) {
        fail();
        return;
    }
    std::uint8_t* row = out.address;
    const std::uint32_t format = surface->format();
    const auto width = static_cast<std::uint32_t>(record.rect.width());
    // Converted once, before the loop, for the two-byte formats. Format 2 takes the record's
    // colour as its four bytes unchanged.
    const std::uint16_t pixel16 = colorToPixel16(record.color, format);
    for (std::int32_t y = record.rect.top; y < record.rect.bottom; ++y, row += out.pitch) {
        if (format == 2) {
            for (std::uint32_t x = 0; x < width; ++x) std::memcpy(row + 4 * x, &record.color, 4);
        } else if (format == 4 || format == 6 || format == 7) {
            for (std::uint32_t x = 0; x < width; ++x) std::memcpy(row + 2 * x, &pixel16, 2);
        }
    }
    surface->unlock();
}

// The at pointer must address the raw bytes of this same record, since the clipped source
// rectangle is written back through it. That happens before the destination is clipped, so the
// record shows only the source clip.
void RenderContext::copyRect(const CopyRectRecord& record, std::uint8_t* at) {
    Surface* source = lookupSurfaceOrTexture(record.source);
    Surface* dest = lookupSurfaceOrTexture(record.dest);
    if (!source || !dest) {
        fail();
        return;
    }
    Rect sourceRect = record.sourceRect;
    clipRectToSurface(sourceRect, *source);
    writeRect(at + offsetof(CopyRectRecord, sourceRect), sourceRect);  // clipped in place
    // The destination is the clipped source's size at (x, y), clipped to the
    // destination; the source shrinks by what the destination lost, so the
    // copy never scales and never writes outside the destination.
    const std::int64_t x = record.destX, y = record.destY;
    std::int64_t left = x, top = y;
    std::int64_t right = x + sourceRect.width(), bottom = y + sourceRect.height();
    // A destination wholly outside the surface copies nothing; otherwise
    // every cut below is smaller than the source's size.
    if (right <= 0 || bottom <= 0 || left >= dest->width() || top >= dest->height()) return;
    // Each cut is made on both sides to keep the sizes equal. A source of 0..100 placed at x = -30
    // on a 50-wide destination spans -30..70; the left cut makes the source 30..100, the right cut
    // 30..80, and 50 pixels land on 0..50.
    if (left < 0) {
        sourceRect.left += static_cast<std::int32_t>(-left);
        left = 0;
    }
    if (top < 0) {
        sourceRect.top += static_cast<std::int32_t>(-top);
        top = 0;
    }
    if (right > dest->width()) {
        sourceRect.right -= static_cast<std::int32_t>(right - dest->width());
        right = dest->width();
    }
    if (bottom > dest->height()) {
        sourceRect.bottom -= static_cast<std::int32_t>(bottom - dest->height());
        bottom = dest->height();
    }
    // Catches a source rectangle that lay wholly outside its surface and was left inverted by the
    // clip. Like a destination off the surface, this is a copy of nothing and not a failure.
    if (isEmpty(sourceRect) || right <= left || bottom <= top) return;
    const Rect destRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                        static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
    if (copySurfaceRectCpu(source, sourceRect, dest, destRect) < 0) fail();
}

// Nothing is clipped here, because cutting one rectangle would change the scale between the two;
// one that does not fit, or is empty, fails the command.
void RenderContext::stretchRect(const StretchRectRecord& record) {
    Surface* source = lookupSurfaceOrTexture(record.source);
    Surface* dest = lookupSurfaceOrTexture(record.dest);
    if (!source || !dest || !source->containsRect(record.sourceRect) ||
        !dest->containsRect(record.destRect) || isEmpty(record.sourceRect) ||
        isEmpty(record.destRect)) {
        fail();
        return;
    }
    if (blitSurface(source, record.sourceRect, dest, record.destRect, record.filter) < 0) fail();
}

// Despite its name this hands the copy to blitSurface when both surfaces have backend storage.
// blitSurface calls back only with a pair in which one side has none, so the two cannot recurse
// without end.
HRESULT RenderContext::copySurfaceRectCpu(Surface* source, const Rect& sourceRect, Surface* dest,
                                          const Rect& destRect) {
    if (source->backendSurface() && dest->backendSurface())
        return blitSurface(source, sourceRect, dest, destRect, 1);
    // Only the pixel sizes have to match. Two different formats of equal size are copied byte for
    // byte, without conversion.
    const std::uint32_t bpp = formatBytesPerPixel(source->format());
    if (bpp == 0 || bpp != formatBytesPerPixel(dest->format()))
        return E_FAIL;  // a byte copy between different pixel sizes would overrun
    LockOutput from{}, to{};
    HRESULT hr = source->lock(sourceRect, 1, from, 1);
    // A positive lock result also counts as failure, and is turned into E_FAIL because callers
    // test for a negative value.
    if (hr != 0) return hr < 0 ? hr : E_FAIL;
    hr = dest->lock(destRect, 3, to, 3);
    if (hr != 0) {
        // The source is already locked at this point and has to be released before leaving.
        source->unlock();
        return hr < 0 ? hr : E_FAIL;
    }
    const std::uint8_t* src = from.address;
    std::uint8_t* dst = to.address;
    // The common size is copied, without scaling, if the rectangles differ. Rows are copied one at
    // a time because each surface has its own pitch, which may exceed rowBytes.
    const std::int32_t rows = std::min(sourceRect.height(), destRect.height());
    const std::size_t rowBytes =
        static_cast<std::size_t>(std::min(sourceRect.width(), destRect.width())) * bpp;
    for (std::int32_t row = 0; row < rows; ++row, src += from.pitch, dst += to.pitch)
        std::memmove(dst, src, rowBytes);
    dest->unlock();
    source->unlock();
    return 0;
}

// Blits with scaling between any two surfaces. A side without backend storage is replaced by a
// temporary that has it: the source is copied in beforehand, and the destination copied out
// afterwards. Empty rectangles fail.
HRESULT RenderContext::blitSurface(Surface* source, const Rect& sourceRect, Surface* dest,
                                   const Rect& destRect, std::uint32_t filter) {
    if (isEmpty(sourceRect) || isEmpty(destRect)) return E_FAIL;
    dv_resolve(backendContext_, 14);

    // Returns a surface that certainly has backend storage, or null. The caller owns it and must
    // delete it on each way out.
    auto makeTemporary = [this](std::uint32_t width, std::uint32_t height,
                                std::uint32_t format) -> Surface* {
        auto* surface = new (std::nothrow) Surface;
        if (!surface) return nullptr;
        if (surface->init(width, height, format, 0, 1, SURFACE_RENDER_TARGET, this) < 0 ||
            !surface->backendSurface()) {
            delete surface;
            return nullptr;
        }
        return surface;
    };

    Surface* sourceTemp = nullptr;
    Surface* from = source;
    if (!source->backendSurface()) {
        // The temporary has the full size of the source, so sourceRect can be used on it
        // unchanged.
        sourceTemp = makeTemporary(source->width(), source->height(), source->format());
        const Rect whole{0, 0, static_cast<std::int32_t>(source->width()),
                         static_cast<std::int32_t>(source->height())};
        if (!sourceTemp || copySurfaceRectCpu(source, whole, sourceTemp, whole) < 0) {
            delete sourceTemp;
            return E_FAIL;
        }
        from = sourceTemp;
    }
    Surface* destTemp = nullptr;
    Surface* to = dest;
    Rect toRect = destRect;
    if (!dest->backendSurface()) {
        // This one covers only the destination rectangle, so the target moves to the origin:
        // 10,20..50,60 becomes 0,0..40,40. The old destination pixels are not loaded, since the
        // blit targets the whole temporary.
        destTemp = makeTemporary(static_cast<std::uint32_t>(destRect.width()),
                                 static_cast<std::uint32_t>(destRect.height()), dest->format());
        if (!destTemp) {
            delete sourceTemp;
            return E_FAIL;
        }
        to = destTemp;
        toRect = Rect{0, 0, destRect.width(), destRect.height()};
    }

    HRESULT hr = 0;
    LockOutput out{};
    // The blit goes ahead whatever the lock returns; the result is kept so that unlock is called
    // only after a lock that succeeded.
    const HRESULT locked = to->lock(toRect, 0, out, 0);
    // Filter 2 passes 1 to the backend and other values pass 0, so plain copies, which use filter
    // 1, pass 0.
    if (dv_blt3d(backendContext_, to->backendSurface(), toRect.left, toRect.top, toRect.width(),
                 toRect.height(), from->backendSurface(), sourceRect.left, sourceRect.top,
                 sourceRect.width(), sourceRect.height(), filter == 2 ? 1 : 0) != 0)
        hr = E_FAIL;
    dv_resolve(backendContext_, 14);
    if (locked == 0) to->unlock();

    if (destTemp) {
        // The temporary has backend storage and dest has none, so this takes the CPU path. It is
        // skipped if the blit failed, leaving dest as it was.
        if (hr == 0) hr = copySurfaceRectCpu(destTemp, toRect, dest, destRect);
        delete destTemp;
    }
    delete sourceTemp;
    return hr;
}

// Takes the raw record because presentToDisplay writes clipped rectangles back into it and reads
// the clip list that follows it. A present inside a scene is ignored without failing.
void RenderContext::present(std::uint8_t* record) {
    if (inScene_) return;
    PresentRecord head;
    std::memcpy(&head, record, sizeof head);
    Resource* resource = lookupResource(head.source);
    if (!resource || resource->kind() != RESOURCE_RENDER_TARGET) {
        fail();
        return;
    }
    auto* source = static_cast<Surface*>(resource);
    // Presenting the display surface itself needs no copy. It returns before the mode check and
    // without switching back buffers.
    if (driver_ && source == driver_->displaySurface()) return;
    if (presentMode_ < 1 || presentMode_ > 4) {
        fail();
        return;
    }
    presentToDisplay(record, source);
}

// Clips both rectangles, scales through a temporary if their sizes differ, draws the part inside
// each clip rectangle, then switches back buffers. The failure paths leave before the switch, so
// the render target stays as it was.
void RenderContext::presentToDisplay(std::uint8_t* record, Surface* source) {
    Surface* display = driver_ ? driver_->displaySurface() : nullptr;
    if (!display) {
        fail();
        return;
    }
    PresentRecord head;
    std::memcpy(&head, record, sizeof head);
    clipRectToSurface(head.sourceRect, *source);
    clipRectToSurface(head.destRect, *display);
    writeRect(record + offsetof(PresentRecord, sourceRect), head.sourceRect);
    writeRect(record + offsetof(PresentRecord, destRect), head.destRect);

    Surface* temporary = nullptr;
    Surface* from = source;
    Rect sourceRect = head.sourceRect;
    const Rect destRect = head.destRect;
    // Rectangles of different sizes go through a temporary of the
    // destination's size; a destination that clipping left empty or inverted
    // gives no temporary, which fails the present like any temporary that
    // cannot be made.
    if (sourceRect.width() != destRect.width() || sourceRect.height() != destRect.height()) {
        temporary = new (std::nothrow) Surface;
        const Rect whole{0, 0, destRect.width(), destRect.height()};
        if (!temporary ||
            temporary->init(static_cast<std::uint32_t>(whole.right),
                            static_cast<std::uint32_t>(whole.bottom), source->format(), 0, 1,
                            SURFACE_RENDER_TARGET, this) < 0 ||
            !temporary->backendSurface() ||
            blitSurface(source, sourceRect, temporary, whole, 2) < 0) {
            delete temporary;
            fail();
            return;
        }
        // From here the temporary stands in for the source, at the destination's size, so the loop
        // below maps pixels one to one.
        from = temporary;
        sourceRect = whole;
        writeRect(record + offsetof(PresentRecord, sourceRect), sourceRect);
    }

    const std::uint32_t clipCount = head.clipCount;
    std::uint8_t* clips = record + sizeof(PresentRecord);
    // Without a clip list the loop still runs once, with the destination rectangle as its own
    // clip.
    for (std::uint32_t i = 0; i < (clipCount ? clipCount : 1); ++i) {
        Rect clip = clipCount ? readRect(clips + 16 * i) : destRect;
        clipRectToSurface(clip, *display);
        if (clipCount) writeRect(clips + 16 * i, clip);
        const Rect part = intersect(clip, destRect);
        if (isEmpty(part)) continue;
        // Shifts the visible part back into source coordinates. With a destination of 100..200, a
        // source starting at 0 and a clip of 150..300, the part is 150..200 and is read from
        // 50..100.
        const Rect fromRect{sourceRect.left + (part.left - destRect.left),
                            sourceRect.top + (part.top - destRect.top),
                            sourceRect.left + (part.right - destRect.left),
                            sourceRect.top + (part.bottom - destRect.top)};
        dv_resolve(backendContext_, 14);
        from->writeToScreen(fromRect, part.left, part.top);
    }

    // Switches between back buffers 0 and 1 and makes the other one the render target, replacing
    // whichever was bound. This happens even if no part was visible.
    currentBackBuffer_ = 1 - currentBackBuffer_;
    renderTarget_ = backBuffers_[currentBackBuffer_];
    // Deleted only now because from may point to it during the screen writes.
    delete temporary;
}

}  // namespace d3dm
