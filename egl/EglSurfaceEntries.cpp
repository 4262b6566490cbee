// The surface entry points: window, pbuffer, pixmap and client-buffer
// pbuffer creation, destruction, attributes, queries and the vendor
// enumeration eglGetSurfaces.

#include <bit>
#include <cstdint>

#include "egl/EglConfig.h"
#include "egl/EglCurrent.h"
#include "egl/EglEntries.h"
#include "egl/EglPlatform.h"
#include "egl/EglValidation.h"
#include "contracts/platform/libtorv.h"

namespace egl {

namespace {

// Takes zeroed memory from os_calloc and constructs the record in it, because the atomic members
// need a constructor to run. Answers null when there is no memory. The record has no lock, handle
// or list link yet; surfaceFinish gives it those.
EglSurface* surfaceAllocate() {
    void* block = os_calloc(1, sizeof(EglSurface));
    if (!block) return nullptr;
    return new (block) EglSurface{};
}

// The counterpart of surfaceAllocate: the destructor is called by hand because the block came from
// os_calloc rather than plain new. Frees the record alone, so its lock and any buffers must be
// given back first, and it must not be linked in a display's list.
void surfaceFreeRecord(EglSurface* surface) {
    surface->~EglSurface();
    os_free(surface);
}

// Gives the new surface its lock and links it; a display terminated
// meanwhile takes no new surface. The error, or EGL_SUCCESS with the handle
// (read under the list lock: once it is left, another thread may already
// have destroyed the surface).
EGLint surfaceFinish(EglDisplay* display, EglSurface* surface, EGLSurface& handle) {
    // On every failure below, the new lock is destroyed and surface->lock is null again, so the
    // caller still owns an unlinked record and can free it without thinking of the lock.
    EglLock* lock = nullptr;
    if (!lockCreate(lock)) return EGL_BAD_ALLOC;
    surface->lock = lock;
    surface->count.clear();
    // The lock pointer stays null until the display is first initialised. The user that the entry
    // holds on the display keeps the lock allocated while it is used here.
    EglLock* listLock = display->surfaceListLock.load(std::memory_order_acquire);
    if (!listLock) {
        lockDestroy(lock);
        surface->lock = nullptr;
        return EGL_NOT_INITIALIZED;
    }
    lockEnter(listLock);
    // Tested with the list lock entered, so that the test and the link form one step for other
    // holders of that lock. A test made before entering could be out of date by the time the
    // surface is linked.
    if (!display->initialised.load(std::memory_order_acquire)) {
        lockLeave(listLock);
        lockDestroy(lock);
        surface->lock = nullptr;
        return EGL_NOT_INITIALIZED;
    }
    surfaceLink(display, surface);
    handle = surface->handle;
    lockLeave(listLock);
    return EGL_SUCCESS;
}

// The one creation path of every kind of surface: a zeroed record gets the
// checked request's configuration and attributes, then `build` sets up what
// is particular to the kind (its buffers, its window or bitmap), answering
// the error to record when it cannot (having given back what it took); the
// record is then linked to the entry's display. When linking fails,
// `release` gives back what `build` took. The handle, or 0 with the error
// recorded.
template <class Build, class Release>
EGLSurface surfaceCreate(Entry& entry, EGLConfig config, const SurfaceRequest& request,
                         Build&& build, Release&& release) {
    // Until surfaceFinish succeeds, no other thread can reach the record, so the steps up to there
    // fill it in without any lock.
    EglSurface* surface = surfaceAllocate();
    if (!surface) {
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    surface->config = config;
    surface->vgColorspace = request.settings.vgColorspace;
    surface->vgAlphaFormat = request.settings.vgAlphaFormat;
    // A failing build has already given back what it took, so only the record is freed here.
    // Calling release as well would give the same things back twice.
    if (!entry.check(build(*surface))) {
        surfaceFreeRecord(surface);
        return 0;
    }
    EGLSurface handle = 0;
    // After a successful link another thread may destroy the surface at once, so nothing after
    // this call may read the record on the success path. That is why the handle comes back in a
    // local variable.
    EGLint error = surfaceFinish(entry.display.get(), surface, handle);
    if (error != EGL_SUCCESS) {
        // release reads the buffers or the window out of the record, so it must run before the
        // record is freed.
        release(surface);
        surfaceFreeRecord(surface);
        entry.fail(error);
        return 0;
    }
    return handle;
}

// A surface kind whose record holds nothing to give back but itself.
void keepNothing(EglSurface*) {}

// The position of a channel's lowest bit, which is the shift that brings the channel down to bit
// 0: 0xF800 gives 11 and 0x7E0 gives 5. An empty mask answers 0, where countr_zero alone would
// answer the full width of the type.
int lowestSetBit(DWORD mask) { return mask ? std::countr_zero(mask) : 0; }

// Allocates a pbuffer's colour (and multisample) buffer, halving the size
// with EGL_LARGEST_PBUFFER until an attempt succeeds. False when the last
// attempt failed (every buffer freed again).
bool pbufferAllocate(EglSurface& surface, const EglConfigRecord& config, const PanelSettings* panel,
                     bool largest) {
    DWORD paddedRow = 0, paddedHeight = 0;
    // The padded row and height are worked out once, before the loop. Later attempts halve them
    // together with the surface's size instead of padding again.
    if (!paddedSize(config, surface.width, surface.height, paddedRow, paddedHeight)) return false;
    std::uint64_t bytes = static_cast<std::uint64_t>(config[CFG_EGL_BUFFER_SIZE] / 8);
    EGLint samples = config[CFG_EGL_SAMPLES];
    // Without panel settings the word counts as 0, which leaves both multisample bits clear, so no
    // multisample buffer is asked for whatever the configuration says.
    DWORD word0 = panel ? panel->words[0] : 0;
    bool wantMultisample = config[CFG_EGL_SAMPLE_BUFFERS] && samples > 0 &&
                           (word0 & (PANEL0_MULTISAMPLE_2_BUFFER | PANEL0_MULTISAMPLE_4_BUFFER));
    for (;;) {
        // Sizes are computed in 64 bits and compared with 0xFFFFFFFF before each cast to DWORD, so
        // an oversized request counts as a failed attempt instead of wrapping to a small one. With
        // 32 bits per pixel, a padded 256 by 128 gives a pitch of 1024 and a colour size of 131072
        // bytes.
        std::uint64_t pitch = paddedRow * bytes;
        std::uint64_t colourSize = pitch * paddedHeight;
        surface.rowPitch = static_cast<EGLint>(pitch);
        if (colourSize == 0) return true;  // a 0-wide or 0-high pbuffer has no colour buffer
        bool failed = false;
        // The multisample buffer is taken first, at the colour size times the sample count: 131072
        // bytes with 4 samples make 524288. When it fails, the colour allocation is skipped.
        if (wantMultisample && !gpuMemoryHeld(surface.multisample)) {
            std::uint64_t size = colourSize * static_cast<std::uint64_t>(samples);
            failed = size > 0xFFFFFFFFu ||
                     pxl_memory_alloc(0, static_cast<DWORD>(size), PXL_MEMORY_FLAGS_SURFACE,
                                      &surface.multisample) != 0;
        }
        // Doubled only after the multisample size was taken from the single value, so swapping
        // these steps would double that buffer too. The doubling depends on the sample count alone
        // and applies even when no multisample buffer is wanted.
        if (samples > 1) colourSize *= 2;
        if (!failed)
            failed = colourSize > 0xFFFFFFFFu ||
                     pxl_memory_alloc(0, static_cast<DWORD>(colourSize), PXL_MEMORY_FLAGS_SURFACE,
                                      &surface.colour) != 0;
        if (!failed) return true;
        // One of the two buffers may have been allocated before the other failed. Both are given
        // back so that the next attempt starts from nothing, and so that a final failure leaves
        // the caller nothing to free.
        surfaceBuffersFree(&surface);
        if (!largest || paddedRow <= 1) return false;
        // The visible and the padded size shrink in step: a 100 by 60 surface padded to 128 by 64
        // is tried next as 50 by 30 padded to 64 by 32. The reduced width and height stay in the
        // record, where eglQuerySurface reads them.
        surface.width /= 2;
        paddedRow /= 2;
        surface.height /= 2;
        paddedHeight /= 2;
    }
}

// A pixmap surface's channel shifts from the bitmap's colour masks.
void pixmapShifts(const EglConfigRecord& config, const DIBSECTION& bitmap, EGLint* shifts) {
    DWORD masks[3] = {};
    // A bitmap with BI_BITFIELDS brings its own masks. Otherwise the standard layouts apply: 5-5-5
    // for 16 bits and 8-8-8 for 32 bits.
    if (bitmap.dsBmih.biCompression == BI_BITFIELDS) {
        masks[0] = bitmap.dsBitfields[0], masks[1] = bitmap.dsBitfields[1],
        masks[2] = bitmap.dsBitfields[2];
    } else if (bitmap.dsBmih.biBitCount == 16) {
        masks[0] = 0x7C00, masks[1] = 0x3E0, masks[2] = 0x1F;
    } else if (bitmap.dsBmih.biBitCount == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
    // With no known masks, such as for a 24-bit bitmap without bit fields, the shifts keep the
    // zeros of the new record.
    if (!(masks[0] | masks[1] | masks[2])) return;
    for (int i = 0; i < 3; ++i) shifts[i] = lowestSetBit(masks[i]);
    EGLint bufferSize = config[CFG_EGL_BUFFER_SIZE];
    DWORD covered = masks[0] | masks[1] | masks[2];
    // Marks the bits beyond the pixel as taken: 16 bits per pixel give 0xFFFF0000. The case of 32
    // bits is split off because shifting a 32-bit value by 32 is undefined.
    DWORD above = bufferSize >= 32 ? 0 : ~((1u << bufferSize) - 1);
    // Alpha goes where the colours leave room. In 5-5-5 the masks cover 0x7FFF, so the lowest free
    // bit gives shift 15; in 8-8-8 within 32 bits it is 24. In 5-6-5 no bit is free, and the shift
    // becomes the buffer size less the alpha size, 16 when alpha has no bits.
    if ((covered | above) == 0xFFFFFFFFu)
        shifts[3] = bufferSize - config[CFG_EGL_ALPHA_SIZE];
    else
        shifts[3] = lowestSetBit(~covered);
}

}  // namespace

EGLSurface veglDrvAPI_eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config,
                                             EGLNativeWindowType window, const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy)) return 0;
    SurfaceRequest request;
    if (!entry.check(validateCreateWindowSurface(entry, config, window, attribs, request)))
        return 0;
    return surfaceCreate(
        entry, config, request,
        [&](EglSurface& surface) {
            // The type tells which member of the tail union is in use. The queries and
            // eglSurfaceAttrib test it before they read a tail, so it must agree with the member
            // filled in here.
            surface.type = SURFACE_WINDOW;
            surface.swapBehaviour = EGL_BUFFER_DESTROYED;
            surface.renderBuffer = request.settings.renderBuffer;
            surface.nativeWindow = window;
            surface.tail.window.window = window;
            // Width and height stay 0: the GPU buffers are made when the
            // surface is first made current, from the window's client size.
            return windowPrepare(&surface) ? EGL_SUCCESS : EGL_BAD_ALLOC;
        },
        windowSurfaceFree);
}

EGLSurface veglDrvAPI_eglCreatePbufferSurface(EGLDisplay dpy, EGLConfig config,
                                              const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy)) return 0;
    SurfaceRequest request;
    if (!entry.check(validateCreatePbufferSurface(entry, config, attribs, request))) return 0;
    return surfaceCreate(
        entry, config, request,
        [&](EglSurface& surface) {
            surface.type = SURFACE_PBUFFER;
            surface.width = request.settings.width;
            surface.height = request.settings.height;
            // Copies the whole checked tail of the request, which brings the texture settings and
            // the EGL_LARGEST_PBUFFER flag that pbufferAllocate is given below.
            surface.tail.pbuffer = request.settings.tail.pbuffer;
            surface.tail.pbuffer.mipmapLevel = 0;
            // The width and height must be set before this call, which reads them and may halve
            // them when the largest possible pbuffer was asked for.
            return pbufferAllocate(surface, request.config, entry.state->panel,
                                   surface.tail.pbuffer.largest)
                       ? EGL_SUCCESS
                       : EGL_BAD_ALLOC;
        },
        surfaceBuffersFree);
}

EGLSurface veglDrvAPI_eglCreatePixmapSurface(EGLDisplay dpy, EGLConfig config,
                                             EGLNativePixmapType pixmap, const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy)) return 0;
    SurfaceRequest request;
    DIBSECTION bitmap{};
    if (!entry.check(validateCreatePixmapSurface(entry, config, pixmap, attribs, request, bitmap)))
        return 0;
    return surfaceCreate(
        entry, config, request,
        [&](EglSurface& surface) {
            surface.type = SURFACE_PIXMAP;
            surface.noDepth = 1;
            surface.width = bitmap.dsBm.bmWidth;
            // A DIB section may have a negative height, which marks its rows as stored top-down.
            // The surface keeps the plain number of rows, so -480 becomes 480.
            surface.height =
                bitmap.dsBm.bmHeight < 0 ? -bitmap.dsBm.bmHeight : bitmap.dsBm.bmHeight;
            surface.rowPitch = bitmap.dsBm.bmWidthBytes;
            // Only the bitmap's handle is kept; nothing is allocated or copied here. That is why
            // creation passes keepNothing and a failed link leaves the bitmap alone.
            surface.tail.pixmap.bitmap = pixmap;
            pixmapShifts(request.config, bitmap, surface.tail.pixmap.shifts);
            return EGL_SUCCESS;
        },
        keepNothing);
}

namespace {

// The first context of the display whose OpenVG client context owns the
// image, returned with its lock entered and one user added; null when none
// does (or the list changed under the search).
EglContext* vgImageOwner(EglDisplay* display, ClientSlot* vg, EGLClientBuffer buffer) {
    EglLock* listLock = display->contextListLock.load(std::memory_order_acquire);
    // Ownership can be established only by asking the OpenVG library about each context. Without a
    // context list or without that library function the answer is no owner, which the caller
    // reports as EGL_BAD_ACCESS.
    if (!listLock || !vg[VG_IMAGE_BELONGS]) return nullptr;
    EglContext* owner = nullptr;
    lockEnter(listLock);
    for (EglContext* context = display->contextList; context && !owner; context = context->next) {
        // A context without an OpenVG client context is skipped before the library is asked, since
        // the question is put to that client context.
        if (!context->vgClientContext ||
            !clientSlot<ImageFn>(vg, VG_IMAGE_BELONGS)(context->vgClientContext, buffer))
            continue;
        context->lock->count.addUser();
        lockLeave(listLock);
        lockEnter(context->lock);
        if (context->lock->count.dead()) {
            lockRelease(context->lock);
            lockEnter(listLock);
            break;  // the list changed under us; no owner
        }
        owner = context;
        lockEnter(listLock);
    }
    lockLeave(listLock);
    return owner;
}

// Whether the VG image's description fits the configuration.
bool vgImageMatches(const EglSurfaceDesc& image, const EglConfigRecord& record) {
    // The two buffer pointers are tested first because creation later copies the memory records
    // through them. The channel sizes must equal the configuration's exactly; an image with more
    // bits than asked for is refused too.
    return image.colour && image.depthStencil &&
           (image.vgColorspace == EGL_VG_COLORSPACE_sRGB ||
            image.vgColorspace == EGL_VG_COLORSPACE_LINEAR) &&
           (image.vgAlphaFormat == EGL_VG_ALPHA_FORMAT_NONPRE ||
            image.vgAlphaFormat == EGL_VG_ALPHA_FORMAT_PRE) &&
           image.redSize == record[CFG_EGL_RED_SIZE] &&
           image.greenSize == record[CFG_EGL_GREEN_SIZE] &&
           image.blueSize == record[CFG_EGL_BLUE_SIZE] &&
           image.alphaSize == record[CFG_EGL_ALPHA_SIZE] &&
           image.luminanceSize == record[CFG_EGL_LUMINANCE_SIZE];
}

}  // namespace

EGLSurface veglDrvAPI_eglCreatePbufferFromClientBuffer(EGLDisplay dpy, EGLenum type,
                                                       EGLClientBuffer buffer, EGLConfig config,
                                                       const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return 0;
    SurfaceRequest request;
    if (!entry.check(
            validateCreatePbufferFromClientBuffer(entry, type, buffer, config, attribs, request)))
        return 0;
    // The image: the OpenVG library (loaded on this first need) must know
    // it, no surface may use it yet, and a context of the display must own it.
    ClientSlot* vg = clientTableLoad(entry.state, CLIENT_OPENVG);
    if (!vg || !(request.config[CFG_EGL_SURFACE_TYPE] & EGL_PBUFFER_BIT)) {
        entry.fail(EGL_BAD_MATCH);
        return 0;
    }
    // Creation goes from cheap refusals to costly ones, and each has its own error: a missing
    // library or a configuration without pbuffer support gives EGL_BAD_MATCH, while an image
    // already in use or without an owner gives EGL_BAD_ACCESS.
    if (eglIsVGImageInUse(buffer)) {
        entry.fail(EGL_BAD_ACCESS);
        return 0;
    }
    EglContext* owner = vgImageOwner(entry.display.get(), vg, buffer);
    if (!owner) {
        entry.fail(EGL_BAD_ACCESS);
        return 0;
    }
    void* ownerClient = owner->vgClientContext;
    // The image's description; an image the library cannot describe leaves
    // it zeroed, which the match refuses.
    EglSurfaceDesc image{};
    if (vg[VG_IMAGE_DESCRIBE])
        clientSlot<ImageDescribeFn>(vg, VG_IMAGE_DESCRIBE)(ownerClient, buffer, &image);
    // The owner's lock has to be left before surfaceCreate, which enters the surface-list lock: a
    // list lock is not waited for while an object lock is held.
    lockRelease(owner->lock);
    if (!vgImageMatches(image, request.config)) {
        entry.fail(EGL_BAD_MATCH);
        return 0;
    }
    // The image's own colour space and alpha format replace those of the request, so surfaceCreate
    // writes into the record what the image's pixels really use.
    request.settings.vgColorspace = image.vgColorspace;
    request.settings.vgAlphaFormat = image.vgAlphaFormat;
    EGLSurface handle = surfaceCreate(
        entry, config, request,
        [&](EglSurface& surface) {
            surface.type = SURFACE_CLIENT_PBUFFER;
            // Copies the description of the memory, not its contents: the surface and the image
            // then refer to the same GPU buffers, so drawing to the surface changes the image.
            surface.colour = *image.colour;
            surface.depthStencil = *image.depthStencil;
            surface.width = image.width;
            surface.height = image.height;
            surface.rowPitch = image.rowPitch;
            PbufferTail& tail = surface.tail.pbuffer;
            tail.textureFormat = EGL_NO_TEXTURE;
            tail.textureTarget = EGL_NO_TEXTURE;
            tail.mipmapLevel = 0;
            tail.vgImage = buffer;
            tail.vgImageOwner = ownerClient;
            tail.shifts[0] = image.redShift;
            tail.shifts[1] = image.greenShift;
            tail.shifts[2] = image.blueShift;
            tail.shifts[3] = image.alphaShift;
            return EGL_SUCCESS;
        },
        keepNothing);  // the memory is the image's
    // The library is told only once the surface exists, so a failed creation leaves it without a
    // notice that would have to be taken back.
    if (handle && vg[VG_IMAGE_USE_PBUFFER])
        clientSlot<ImageFn>(vg, VG_IMAGE_USE_PBUFFER)(ownerClient, buffer);
    return handle;
}

EGLBoolean veglDrvAPI_eglDestroySurface(EGLDisplay dpy, EGLSurface handle) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    // Held as a plain pointer rather than in a SurfaceRef, because surfaceDestroyLookedUp takes
    // over the lookup. A SurfaceRef would drop the same user a second time at the end of the
    // scope.
    EglSurface* surface = entry.lookUpSurface(handle);
    if (!surface) return EGL_FALSE;
    surfaceDestroyLookedUp(entry.state, surface);
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglSurfaceAttrib(EGLDisplay dpy, EGLSurface handle, EGLint attribute,
                                       EGLint value) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    // The attribute's name is checked before the surface is looked up, so an unknown attribute is
    // reported even when the handle is bad as well. The value check has to wait, since it needs
    // the surface.
    if (!entry.check(validateSurfaceAttribName(attribute))) return EGL_FALSE;
    SurfaceRef surface(entry.lookUpSurface(handle));
    if (!surface) return EGL_FALSE;
    if (!entry.check(validateSurfaceAttribValue(entry, *surface.get(), attribute, value)))
        return EGL_FALSE;
    // The level is kept only for a pbuffer with both a texture format and a target; for any other
    // surface the call succeeds and changes nothing. Values are clamped to 0 to 11, so -3 is
    // stored as 0 and 15 as 11.
    if (attribute == EGL_MIPMAP_LEVEL) {
        bool pbuffer = surface->type == SURFACE_PBUFFER || surface->type == SURFACE_CLIENT_PBUFFER;
        PbufferTail& tail = surface->tail.pbuffer;
        if (pbuffer && tail.textureFormat != EGL_NO_TEXTURE && tail.textureTarget != EGL_NO_TEXTURE)
            tail.mipmapLevel = value < 0 ? 0 : value > 11 ? 11 : value;
        return EGL_TRUE;
    }
    // Whatever is not EGL_MIPMAP_LEVEL is stored as the swap behaviour. An attribute newly
    // accepted by the name check therefore needs its own branch above this line.
    surface->swapBehaviour = value;
    if (!currentSurfaceChanged(entry.state, surface.get(), entry.thread)) {
        entry.fail(EGL_BAD_ALLOC);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

namespace {

bool isBitmapAttribute(EGLint attribute) {
    return attribute >= EGL_BITMAP_POINTER_KHR && attribute <= EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR;
}

}  // namespace

EGLBoolean veglDrvAPI_eglQuerySurface(EGLDisplay dpy, EGLSurface handle, EGLint attribute,
                                      EGLint* value) {
    Entry entry;
    if (!entry.open(dpy)) return EGL_FALSE;
    if (!entry.check(validateOutput(value))) return EGL_FALSE;
    SurfaceRef surface(entry.lookUpSurface(handle));
    if (!surface) return EGL_FALSE;
    // The reference is good only while the lookup held by SurfaceRef lasts. After
    // surface.release() below, the record may be freed by another thread, so that path must not
    // touch it.
    EglSurface& s = *surface.get();
    bool pbuffer = s.type == SURFACE_PBUFFER || s.type == SURFACE_CLIENT_PBUFFER;
    switch (attribute) {
        case EGL_CONFIG_ID: *value = static_cast<EGLint>(s.config); return EGL_TRUE;
        // The table is indexed by SurfaceType, so its order must follow the enum: window, pbuffer,
        // pbuffer on a client buffer, pixmap. A new type needs an entry here.
        case EGL_SURFACE_TYPE: {
            static constexpr EGLint KINDS[] = {SURFACE_KIND_WINDOW, SURFACE_KIND_PBUFFER,
                                               SURFACE_KIND_CLIENT_PBUFFER, SURFACE_KIND_PIXMAP};
            *value = KINDS[s.type];
            return EGL_TRUE;
        }
        case EGL_WIDTH: *value = s.width; return EGL_TRUE;
        case EGL_HEIGHT: *value = s.height; return EGL_TRUE;
        // The pbuffer attributes succeed on other surfaces too, but leave the caller's value as it
        // was. The type test also keeps the code from reading a window's or pixmap's tail as a
        // pbuffer's.
        case EGL_LARGEST_PBUFFER:
            if (pbuffer) *value = s.tail.pbuffer.largest;
            return EGL_TRUE;
        case EGL_TEXTURE_FORMAT:
            if (pbuffer) *value = s.tail.pbuffer.textureFormat;
            return EGL_TRUE;
        // The target is derived from the texture format, not read from the stored textureTarget:
        // any format other than EGL_NO_TEXTURE answers EGL_TEXTURE_2D.
        case EGL_TEXTURE_TARGET:
            if (pbuffer)
                *value = s.tail.pbuffer.textureFormat == EGL_NO_TEXTURE ? EGL_NO_TEXTURE
                                                                        : EGL_TEXTURE_2D;
            return EGL_TRUE;
        case EGL_MIPMAP_TEXTURE:
            if (pbuffer) *value = s.tail.pbuffer.mipmapTexture;
            return EGL_TRUE;
        case EGL_MIPMAP_LEVEL:
            if (pbuffer) *value = s.tail.pbuffer.mipmapLevel;
            return EGL_TRUE;
        // Only a window has a choice of buffer, so only there is the stored value answered. A
        // pixmap is drawn into directly and a pbuffer counts as back-buffered.
        case EGL_RENDER_BUFFER:
            *value = s.type == SURFACE_WINDOW   ? s.renderBuffer
                     : s.type == SURFACE_PIXMAP ? EGL_SINGLE_BUFFER
                                                : EGL_BACK_BUFFER;
            return EGL_TRUE;
        case EGL_VG_COLORSPACE:
        case EGL_VG_ALPHA_FORMAT: {
            if (!entry.state->vgTable.load(std::memory_order_acquire)) {
                // The table loads under the display-list lock, which is never
                // taken while an object lock is held: the lookup is ended and
                // taken again.
                surface.release();
                if (!clientTableLoad(entry.state, CLIENT_OPENVG)) {
                    entry.fail(EGL_BAD_ALLOC);
                    return EGL_FALSE;
                }
                // The surface may have been destroyed while no lookup was held, hence the second
                // search by handle and the EGL_BAD_SURFACE when it finds nothing. surfaceLookup is
                // called directly, so the error is recorded here.
                SurfaceRef again(surfaceLookup(entry.display.get(), handle));
                if (!again) {
                    entry.fail(EGL_BAD_SURFACE);
                    return EGL_FALSE;
                }
                *value =
                    attribute == EGL_VG_COLORSPACE ? again->vgColorspace : again->vgAlphaFormat;
                return EGL_TRUE;
            }
            *value = attribute == EGL_VG_COLORSPACE ? s.vgColorspace : s.vgAlphaFormat;
            return EGL_TRUE;
        }
        // A resolution is known only for windows. Other surfaces, and windows whose stored value
        // is not positive, answer -1.
        case EGL_HORIZONTAL_RESOLUTION:
        case EGL_VERTICAL_RESOLUTION: {
            EGLint resolution = 0;
            if (s.type == SURFACE_WINDOW)
                resolution = attribute == EGL_HORIZONTAL_RESOLUTION
                                 ? s.tail.window.horizontalResolution
                                 : s.tail.window.verticalResolution;
            *value = resolution > 0 ? resolution : -1;
            return EGL_TRUE;
        }
        case EGL_PIXEL_ASPECT_RATIO: {
            *value = -1;
            if (s.type == SURFACE_WINDOW) {
                EGLint horizontal = s.tail.window.horizontalResolution;
                EGLint vertical = s.tail.window.verticalResolution;
                // The vertical resolution is divided by 100 first, so values from 1 to 99 would
                // give a zero divisor; they keep the -1. With 4000 horizontal and 2000 vertical
                // the result is 400000 / 20 = 20000, a ratio of 2 scaled by 10000. The product is
                // taken in 64 bits because a large resolution times 100 can exceed an EGLint.
                if (horizontal > 0 && vertical > 0 && vertical / 100 != 0)
                    *value = static_cast<EGLint>(static_cast<std::int64_t>(horizontal) * 100 /
                                                 (vertical / 100));
            }
            return EGL_TRUE;
        }
        case EGL_SWAP_BEHAVIOR: *value = s.swapBehaviour; return EGL_TRUE;
        default: break;
    }
    // The switch above returned for every attribute it knows, so what arrives here is either a
    // bitmap attribute or an unknown one.
    if (!isBitmapAttribute(attribute)) {
        entry.fail(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    // The bitmap attributes describe memory mapped by a lock, so they are answered only for an
    // ordinary pbuffer that is locked now. A pbuffer on a client buffer is refused as well.
    if (s.type != SURFACE_PBUFFER || !s.locked) {
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    EglConfigRecord record;
    // The channel offsets are not stored in an ordinary pbuffer's record. They are worked out for
    // each query from the configuration and the panel settings.
    configBuild(record, s.config, entry.state->panel);
    EglSurfaceDesc desc;
    surfaceDescBuild(desc, &s, record);
    switch (attribute) {
        case EGL_BITMAP_POINTER_KHR: storeAddressAttribute(value, s.colour.cpuAddress); break;
        case EGL_BITMAP_PITCH_KHR: *value = s.rowPitch; break;
        case EGL_BITMAP_ORIGIN_KHR: *value = EGL_UPPER_LEFT_KHR; break;
        case EGL_BITMAP_PIXEL_RED_OFFSET_KHR: *value = desc.redShift; break;
        case EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR: *value = desc.greenShift; break;
        case EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR: *value = desc.blueShift; break;
        // Only the alpha offset is left for the default, because isBitmapAttribute has already
        // limited the attribute to the range that ends with it. Widening that range needs a new
        // case here.
        default: *value = desc.alphaShift; break;
    }
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglGetSurfaces(EGLDisplay dpy, EGLSurface* surfaces, EGLint size,
                                     EGLint* count) {
    // The two member pointers must name a list and the lock that guards it. With another lock,
    // surfaces could be linked or freed while the list is walked.
    return getDisplayHandles(dpy, &EglDisplay::surfaceListLock, &EglDisplay::surfaceList, surfaces,
                             size, count);
}

}  // namespace egl
