// Images, texture binding and surface locking: eglCreateImageKHR,
// eglDestroyImageKHR, eglQueryImageKHR, eglCreateSharedImageDRAVMONT,
// eglGetImagesKHR, the two image callbacks of the client libraries,
// eglBindTexImage, eglReleaseTexImage, eglLockSurfaceKHR and
// eglUnlockSurfaceKHR.
//
// Images belong to no display: they live in one process-wide list, with
// handles counted from 1 over the process, until they are dead and have no
// users. The creator holds one user until eglDestroyImageKHR; each lookup
// callback of a client library adds one and each release callback drops
// one. The list, the counter and every image's users are guarded by one
// mutex, since entry points and client callbacks use them on any thread.

#include <array>
#include <cstring>
#include <iterator>
#include <mutex>

#include "egl/EglConfig.h"
#include "egl/EglCurrent.h"
#include "egl/EglEntries.h"
#include "egl/EglValidation.h"
#include "egl/EglImage.h"
#include "egl/EglPlatform.h"
#include "contracts/platform/libtorv.h"

namespace egl {

namespace {

// Makes image records from vendor formats, native bitmaps, OpenVG images and shared-image
// requests, hands them out by handle, and ties pbuffers to textures. A creation path first fills
// an EglSurfaceDesc and the record's memory descriptors; the finished record is linked under
// imageMutex, so other threads do not see a half-built one. A linked image leaves through
// imageFree, while one that fails earlier is taken apart by its creator. The texture and locking
// entries work on surfaces instead and call the client libraries through their function tables.
constexpr EGLint EGL_GL_TEXTURE_LEVEL_KHR = 0x30BC;
constexpr EGLint EGL_GL_TEXTURE_ZOFFSET_KHR = 0x30BD;
constexpr EGLint IMAGE_QUERY_BUFFER = 0xFFFC;
constexpr EGLint IMAGE_QUERY_TARGET = 0xFFFD;
// In bytes; plane sizes are rounded up to it, and so are the offsets of planes inside a bitmap.
constexpr DWORD IMAGE_ALIGNMENT = 4096;

// Constant-initialised, so it is usable before any dynamic initialisation has run.
constinit std::mutex imageMutex;

// Rounds to a multiple of any non-zero step, not just a power of two: 33 to 32 gives 64, 64 stays
// 64 and 0 stays 0. The sum is 32-bit, so value + to - 1 must fit in a DWORD.
DWORD roundUp(DWORD value, DWORD to) { return (value + to - 1) / to * to; }

// The image of a handle (the caller holds the image mutex).
EglImage* imageFind(EGLImageKHR handle) {
    for (EglImage* image = eglStateRecord().imageList; image; image = image->next)
        if (image->handle == handle) return image;
    return nullptr;
}

// Links at the head with the next handle (the caller holds the mutex).
void imageLink(EglImage* image) {
    EglGlobalState& state = eglStateRecord();
    // Incremented before use, so the first handle is 1 and 0 stays free as the failure answer of
    // the create entries.
    image->handle = ++state.imageCounter;
    image->prev = nullptr;
    image->next = state.imageList;
    if (image->next) image->next->prev = image;
    state.imageList = image;
}

// The number of plane descriptors that describe memory. Layout 0, whose pixels lie in one block
// behind main, gives 0, as does an unknown layout.
int planesOfLayout(EGLint layout) {
    switch (layout) {
        case 1:
        case 2: return 1;
        case 3: return 3;
        case 4:
        case 5: return 2;
        default: return 0;
    }
}

// Takes the pointer by reference to clear it, so a second call on the same field does nothing.
// With memory false the descriptor alone is freed, as for pixels that belong to someone else.
void descriptorFree(PxlMemoryDescriptor*& descriptor, bool memory) {
    if (!descriptor) return;
    if (memory && gpuMemoryHeld(*descriptor)) pxl_memory_free(descriptor);
    os_free(descriptor);
    descriptor = nullptr;
}

// Frees the memory this library allocated for the image and its
// descriptors; the record itself stays.
void imageMemoryFree(EglImage* image) {
    // Zero for native bitmaps and OpenVG images: their pixels are not given back to the GPU layer.
    bool gpu = image->gpuMemory != 0;
    int used = planesOfLayout(image->planeLayout);
    // All three descriptors are visited because the planar paths make all three, even where fewer
    // describe memory. With layout 4, planes 0 and 1 have memory and plane 2 is just a descriptor.
    for (int plane = 0; plane < 3; ++plane)
        descriptorFree(image->planes[plane], gpu && plane < used);
    // A descriptor this library made; that of an OpenVG image is the
    // client library's.
    if (image->recordOwned) descriptorFree(image->main, gpu && image->planeLayout == 0);
    image->main = nullptr;
}

// Unlinks and frees (the caller holds the mutex).
void imageFree(EglImage* image) {
    EglGlobalState& state = eglStateRecord();
    // An image without a predecessor moves the head only if it really is the head, so a record
    // that is not linked cannot disturb the list.
    if (image->prev)
        image->prev->next = image->next;
    else if (state.imageList == image)
        state.imageList = image->next;
    if (image->next) image->next->prev = image->prev;
    os_free(image->users);
    imageMemoryFree(image);
    os_free(image);
}

// A freshly allocated image record with its users block, or null.
EglImage* imageAllocate() {
    // Zeroed memory matters: teardown and the failure paths take null descriptors and zero flags
    // to mean that nothing was set up.
    auto* image = static_cast<EglImage*>(os_calloc(1, sizeof(EglImage)));
    if (!image) return nullptr;
    image->users = static_cast<EglImageUsers*>(os_calloc(1, sizeof(EglImageUsers)));
    if (!image->users) {
        os_free(image);
        return nullptr;
    }
    return image;
}

// One row for each vendor format: where the colour bits lie, how many bytes a pixel takes in the
// first or only plane, and how the planes are arranged.
struct VendorFormat {
    EGLint format;
    EGLint sizes[4];   // red, green, blue, alpha
    // An absent alpha channel in a packed format has size 0 and shift 32.
    EGLint shifts[4];  // red, green, blue, alpha
    EGLint bytesPerPixel;
    EGLint planeLayout;
};
// In the first row a pixel has 2 bytes, with red in 5 bits from bit 11, green in 6 from bit 5 and
// blue in 5 from bit 0. The rows without channel sizes are the plane layouts 1 to 5.
constexpr VendorFormat VENDOR_FORMATS[] = {
    {0x7307, {5, 6, 5, 0}, {11, 5, 0, 32}, 2, 0},
    {0x7308, {8, 8, 8, 8}, {0, 8, 16, 24}, 4, 0},  // VG alpha format non-premultiplied
    {0x7309, {0, 0, 0, 0}, {0, 0, 0, 0}, 2, 1},
    {0x730A, {0, 0, 0, 0}, {0, 0, 0, 0}, 2, 2},
    {0x730B, {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 3},
    {0x730C, {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 4},
    {0x730D, {0, 0, 0, 0}, {0, 0, 0, 0}, 1, 5},
};

void descSetLayout(EglSurfaceDesc& desc, const EGLint sizes[4], const EGLint shifts[4]) {
    desc.redSize = sizes[0], desc.greenSize = sizes[1], desc.blueSize = sizes[2],
    desc.alphaSize = sizes[3];
    desc.redShift = shifts[0], desc.greenShift = shifts[1], desc.blueShift = shifts[2],
    desc.alphaShift = shifts[3];
}

// False for a format outside the table (no image is made).
bool imageFromVendorFormat(EGLint width, EGLint height, EGLint format, EglSurfaceDesc& desc) {
    for (const VendorFormat& row : VENDOR_FORMATS) {
        if (row.format != format) continue;
        // The description is cleared once a row matches; for an unknown format it is left as it
        // came.
        desc = {};
        desc.width = width;
        desc.height = height;
        descSetLayout(desc, row.sizes, row.shifts);
        desc.bytesPerPixel = row.bytesPerPixel;
        desc.planeLayout = row.planeLayout;
        // The pitch is in bytes and counts a width rounded up to 32 pixels: 100 pixels of 2 bytes
        // give 128 * 2 = 256.
        desc.rowPitch =
            static_cast<EGLint>(roundUp(static_cast<DWORD>(width), 32) * row.bytesPerPixel);
        desc.noDepth = 1;
        return true;
    }
    return false;
}

bool gpuAllocate(PxlMemoryDescriptor* descriptor, std::uint64_t size) {
    // Callers compute sizes in 64 bits so that a product too large for the allocator is caught
    // here and not cut short by the cast below. An empty size is refused too.
    if (size == 0 || size > 0x7FFFFFFF) return false;
    return pxl_memory_alloc(0, static_cast<DWORD>(size), PXL_MEMORY_FLAGS_SURFACE, descriptor) == 0;
}

PxlMemoryDescriptor* descriptorAllocate() {
    return static_cast<PxlMemoryDescriptor*>(os_calloc(1, sizeof(PxlMemoryDescriptor)));
}

// Allocates the GPU memory of a vendor-format image; false (with every
// descriptor of the image freed) on failure.
bool imageMemoryAlloc(const EglSurfaceDesc& desc, EglImage* image) {
    // Marks the memory behind the descriptors as this library's, to be returned to the GPU layer
    // at teardown.
    image->gpuMemory = 1;
    // Every vendor format ends up with the 4096-byte alignment.
    DWORD alignment = static_cast<DWORD>(desc.bytesPerPixel) * 1024;
    // One and two bytes per pixel give 1024 and 2048, which are raised to 4096; four bytes give
    // 4096 directly.
    if (alignment <= 3072) alignment = IMAGE_ALIGNMENT;
    std::uint64_t h32 = roundUp(static_cast<DWORD>(desc.height), 32);
    // The rounded half width used by the smaller planes: width 100 is halved to 50 and rounded to
    // 64.
    std::uint64_t w2 = roundUp(static_cast<DWORD>(desc.width) / 2, 32);
    std::uint64_t mainSize = static_cast<std::uint64_t>(desc.rowPitch) * h32;
    mainSize = (mainSize + alignment - 1) / alignment * alignment;
    auto aligned = [](std::uint64_t size) {
        return (size + IMAGE_ALIGNMENT - 1) / IMAGE_ALIGNMENT * IMAGE_ALIGNMENT;
    };
    bool ok = true;
    if (desc.planeLayout == 0) {
        image->main = descriptorAllocate();
        ok = image->main && gpuAllocate(image->main, mainSize);
    } else {
        // Each plane gets a descriptor whatever the layout; those that the layout does not use
        // stay zeroed.
        for (PxlMemoryDescriptor*& plane : image->planes) {
            plane = descriptorAllocate();
            ok = ok && plane;
        }
        // For height 100 the full rows are 128 and the half rows 64; for height 20 they are 32 and
        // 16, the latter rounded up to 32.
        std::uint64_t halfRows = roundUp(static_cast<DWORD>(h32 / 2), 32);
        ok = ok && gpuAllocate(image->planes[0], mainSize);
        // For 100 x 100 at one byte per pixel, plane 0 takes 128 * 128 = 16384 bytes. Layout 3
        // adds two planes of 64 * 64 = 4096, layout 4 one of 2 * 64 * 64 = 8192, and layout 5 one
        // of 2 * 64 * 128 = 16384.
        switch (desc.planeLayout) {
            case 3:
                ok = ok && gpuAllocate(image->planes[1], aligned(w2 * halfRows)) &&
                     gpuAllocate(image->planes[2], aligned(w2 * halfRows));
                break;
            case 4: ok = ok && gpuAllocate(image->planes[1], aligned(2 * w2 * halfRows)); break;
            case 5: ok = ok && gpuAllocate(image->planes[1], aligned(2 * w2 * h32)); break;
            // Layouts 1 and 2 keep everything in plane 0.
            default: break;
        }
    }
    if (!ok) imageMemoryFree(image);
    return ok;
}

// The layout of a native bitmap from the display driver's description;
// false when the bitmap cannot be described or has another format.
bool imageFromBitmap(HBITMAP bitmap, EglSurfaceDesc& desc, EglImage* image) {
    DisplayBitmapDescription description{};
    int answer = 0;
    // The driver describes the bitmap that is selected into the device context, so a memory
    // context compatible with the screen is made just for the question.
    if (HDC screen = GetDC(nullptr)) {
        if (HDC memory = CreateCompatibleDC(screen)) {
            HGDIOBJ previous = SelectObject(memory, bitmap);
            // A null answer means the bitmap could not be selected, for instance because another
            // context holds it; the answer then stays 0 and the call fails below.
            if (previous) {
                answer = ExtEscape(memory, DISPLAY_ESCAPE_DESCRIBE_BITMAP, 0, nullptr,
                                   sizeof(description), reinterpret_cast<LPSTR>(&description));
                // The old bitmap is put back before the context is deleted, so the caller's bitmap
                // is not left selected.
                SelectObject(memory, previous);
            }
            DeleteDC(memory);
        }
        ReleaseDC(nullptr, screen);
    }
    // ExtEscape answers 0 for an escape the driver does not know and a negative value for an
    // error.
    if (answer <= 0) return false;
    struct BitmapFormat {
        EGLint sizes[4];
        EGLint shifts[4];
        EGLint planeLayout;
    };
    // Indexed by the driver's format code, so the order of the rows matters: code 0 is 5-6-5, code
    // 5 is 8-8-8-8 and code 10 is plane layout 4.
    static constexpr BitmapFormat FORMATS[] = {
        {{5, 6, 5, 0}, {11, 5, 0, 32}, 0},
        {{5, 5, 5, 1}, {10, 5, 0, 15}, 0},
        {{4, 4, 4, 4}, {8, 4, 0, 12}, 0},
        {{5, 5, 5, 0}, {10, 5, 0, 32}, 0},
        {{8, 8, 8, 0}, {16, 8, 0, 32}, 0},
        {{8, 8, 8, 8}, {16, 8, 0, 24}, 0},
        {{}, {}, 1},
        {{}, {}, 2},
        {{}, {}, 3},
        {{}, {}, -1},  // code 9: not a format
        {{}, {}, 4},
    };
    // The range is tested before the code is used as an index, and the negative layout then
    // rejects the gap at code 9.
    if (description.format >= std::size(FORMATS) || FORMATS[description.format].planeLayout < 0)
        return false;
    const BitmapFormat& format = FORMATS[description.format];
    desc = {};
    desc.width = static_cast<EGLint>(description.width);
    desc.height = static_cast<EGLint>(description.height);
    desc.rowPitch = static_cast<EGLint>(description.pitch);
    desc.planeLayout = format.planeLayout;
    descSetLayout(desc, format.sizes, format.shifts);
    // Unknown to the driver: the GPU system layer translates (0 when the
    // address has no 32-bit physical address either).
    DWORD physical = description.physicalAddress;
    if (physical == 0) pxl_translate_physaddr(description.virtualAddress, &physical);
    // The caller has already made main. It now points at the bitmap's own pixels, and since
    // gpuMemory stays 0 teardown frees the descriptors and leaves those pixels alone.
    image->main->cpuAddress = description.virtualAddress;
    image->main->physicalAddress = physical;
    if (format.planeLayout != 0) {
        for (PxlMemoryDescriptor*& plane : image->planes)
            if (!(plane = descriptorAllocate())) {
                imageMemoryFree(image);
                image->main = descriptorAllocate();  // the caller frees what is left
                return false;
            }
        std::uint64_t w = description.width, h = description.height;
        // The size of the first plane, one byte per pixel with both sides rounded to 32: 100 x 100
        // gives 128 * 128 = 16384, already a multiple of 4096.
        std::uint64_t p = roundUp(static_cast<DWORD>(roundUp(static_cast<DWORD>(w), 32) *
                                                     roundUp(static_cast<DWORD>(h), 32)),
                                  IMAGE_ALIGNMENT);
        // The size of a plane with half the width and height: 50 x 50 is rounded to 64 * 64 =
        // 4096.
        std::uint64_t quarter = roundUp(static_cast<DWORD>(roundUp(static_cast<DWORD>(w / 2), 32) *
                                                           roundUp(static_cast<DWORD>(h / 2), 32)),
                                        IMAGE_ALIGNMENT);
        auto place = [&](PxlMemoryDescriptor* plane, std::uint64_t offset) {
            plane->cpuAddress = static_cast<unsigned char*>(image->main->cpuAddress) + offset;
            // An unknown physical address stays 0 for each plane; adding the offset would turn it
            // into a false address.
            plane->physicalAddress = physical ? physical + static_cast<DWORD>(offset) : 0;
        };
        place(image->planes[0], 0);
        // With the 100 x 100 sizes above, layout 3 has its planes at offsets 0, 16384 and 20480,
        // and layout 4 at 0 and 16384. Layouts 1 and 2 use plane 0 alone.
        if (format.planeLayout == 3) {
            place(image->planes[1], p);
            place(image->planes[2], p + quarter);
        } else if (format.planeLayout >= 4) {
            place(image->planes[1], p);
        }
    }
    return true;
}

// The image record's layout fields and the surface description's field each
// takes its value from. Both records are fixed formats that order the fields
// differently, so the copy is a table rather than a shared sub-record.
struct LayoutField {
    EGLint EglImage::*image;
    EGLint EglSurfaceDesc::*surface;
};
// A field missing from this table is not copied to the image record. That holds for bytesPerPixel,
// which is used just to work out sizes.
constexpr LayoutField IMAGE_LAYOUT_FIELDS[] = {
    {&EglImage::width, &EglSurfaceDesc::width},
    {&EglImage::height, &EglSurfaceDesc::height},
    {&EglImage::rowPitch, &EglSurfaceDesc::rowPitch},
    {&EglImage::planeLayout, &EglSurfaceDesc::planeLayout},
    {&EglImage::alphaSize, &EglSurfaceDesc::alphaSize},
    {&EglImage::blueSize, &EglSurfaceDesc::blueSize},
    {&EglImage::greenSize, &EglSurfaceDesc::greenSize},
    {&EglImage::redSize, &EglSurfaceDesc::redSize},
    {&EglImage::redShift, &EglSurfaceDesc::redShift},
    {&EglImage::greenShift, &EglSurfaceDesc::greenShift},
    {&EglImage::blueShift, &EglSurfaceDesc::blueShift},
    {&EglImage::alphaShift, &EglSurfaceDesc::alphaShift},
};

void imageTakeLayout(EglImage* image, const EglSurfaceDesc& desc) {
    for (const LayoutField& field : IMAGE_LAYOUT_FIELDS) image->*field.image = desc.*field.surface;
}

// The context looked up on the thread's current display, or null.
EglContext* contextOnCurrentDisplay(EglGlobalState* state, EglThreadState* thread,
                                    EGLContext handle) {
    // No context is an ordinary answer here, not an error, and nothing is recorded.
    if (!handle) return nullptr;
    EglLock* listLock = state->displayListLock.load(std::memory_order_acquire);
    lockEnter(listLock);
    EglDisplay* display = thread->currentDisplay.load(std::memory_order_relaxed);
    // The user is added while the list lock is held, so the display cannot go away between being
    // found and being searched.
    if (display) display->count.addUser();
    lockLeave(listLock);
    if (!display) return nullptr;
    // Takes over the user added above and drops it on return. The context found is still locked
    // and held, which the caller's ContextLookup has to end.
    DisplayRef keep(display);
    return contextLookup(display, handle);
}

}  // namespace

// --- Client callbacks ---------------------------------------------------------------------------

void* imageLookupCallback(EGLImageKHR handle) {
    EglGlobalState& state = eglStateRecord();
    // The record is looked for, not made: a thread that has none gets no image.
    if (!state.threadListLock.load(std::memory_order_acquire) || !threadStateFind(&state))
        return nullptr;
    std::lock_guard<std::mutex> guard(imageMutex);
    EglImage* image = imageFind(handle);
    if (!image) return nullptr;
    // The two counters rise and fall together here and in the release callback; users also
    // contains the creator's one. The returned pointer stays good while this user is held, except
    // at process detach.
    ++image->users->users;
    ++image->users->lookups;
    return image;
}

EGLint imageReleaseCallback(EGLImageKHR handle) {
    EglGlobalState& state = eglStateRecord();
    if (!state.threadListLock.load(std::memory_order_acquire) || !threadStateFind(&state)) return 0;
    std::lock_guard<std::mutex> guard(imageMutex);
    EglImage* image = imageFind(handle);
    // Only users that a lookup added can be released: a handle never looked
    // up takes nothing away from the creator's user.
    if (!image || image->users->lookups <= 0) return 1;
    --image->users->lookups;
    --image->users->users;
    // Traced through: creation gives users 1, a lookup 2, the destroy marks the image dead and
    // leaves 1, and this release brings 0 and frees it. Without the destroy the count would stop
    // at 1.
    if (image->users->dead && image->users->users == 0) imageFree(image);
    return 1;
}

void imagesFreeAll() {
    // Images go whatever users they still have. Each imageFree moves the list head on, which ends
    // the loop.
    std::lock_guard<std::mutex> guard(imageMutex);
    while (EglImage* image = eglStateRecord().imageList) imageFree(image);
}

// --- Image entry points ------------------------------------------------------------------------------

EGLImageKHR veglDrvAPI_eglCreateImageKHR(EGLDisplay dpy, EGLContext ctx, EGLenum target,
                                         EGLClientBuffer buffer, const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return 0;
    ImageRequest request;
    if (!entry.check(validateCreateImage(ctx, target, buffer, attribs, request))) return 0;
    bool vendor = target == VENDOR_IMAGE_TARGET;
    EGLint width = request.width, height = request.height, format = request.format;
    // Held until the entry returns, because the OpenVG case passes its client context to the
    // client library. The search uses the thread's current display, which need not be dpy.
    ContextLookup context(contextOnCurrentDisplay(entry.state, entry.thread, ctx));
    EglImage* image = imageAllocate();
    if (!image) {
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    EglSurfaceDesc desc{};
    bool made = false;
    if (vendor) {
        image->recordOwned = 1;
        // Sizes beyond what a row pitch can describe make no image.
        made = width > 0 && height > 0 && width <= 0x100000 && height <= 0x100000 &&
               imageFromVendorFormat(width, height, format, desc) && imageMemoryAlloc(desc, image);
    } else if (target == EGL_NATIVE_PIXMAP_KHR) {
        image->recordOwned = 1;
        // Made before the bitmap is examined, since imageFromBitmap writes the addresses into it.
        image->main = descriptorAllocate();
        if (!image->main) {
            os_free(image->users);
            os_free(image);
            entry.fail(EGL_BAD_ALLOC);
            return 0;
        }
        made = imageFromBitmap(reinterpret_cast<HBITMAP>(buffer), desc, image);
    } else if (target == EGL_VG_PARENT_IMAGE_KHR) {
        ClientSlot* vg = entry.state->vgTable.load(std::memory_order_acquire);
        // The table and the slot are tested before the call, and a zero answer from the client
        // means that it could not describe the image.
        if (context && context->vgClientContext && vg && vg[VG_IMAGE_DESCRIBE] &&
            clientSlot<ImageDescribeFn>(vg, VG_IMAGE_DESCRIBE)(context->vgClientContext, buffer,
                                                               &desc) != 0) {
            // Decision: the image's memory is the colour descriptor the
            // description points to (word 26), as for pbuffers on an OpenVG
            // image; word 25 is the native-window word of the descriptor.
            image->main = desc.colour;
            made = image->main != nullptr;
        }
    }
    // Kept as given, for eglQueryImageKHR to answer later.
    image->target = target;
    image->buffer = buffer;
    // The record is not in the list yet, so it is taken apart directly and without the mutex.
    if (!made) {
        imageMemoryFree(image);
        os_free(image->users);
        os_free(image);
        return 0;
    }
    imageTakeLayout(image, desc);
    image->users->users = 1;  // the creator's
    // Locked this late because until now no other thread could reach the record. The handle is
    // read before the guard ends, so a destroy on another thread cannot free the image first.
    std::lock_guard<std::mutex> guard(imageMutex);
    imageLink(image);
    return image->handle;
}

EGLImageKHR veglDrvAPI_eglCreateSharedImageDRAVMONT(EGLDisplay dpy, EGLContext ctx,
                                                    const EGLint* options, const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return 0;
    ContextLookup context(contextOnCurrentDisplay(entry.state, entry.thread, ctx));
    ImageRequest request;
    if (!entry.check(validateCreateSharedImage(options, attribs, request))) return 0;
    EGLint format = request.format, width = request.width, height = request.height;
    EglImage* image = imageAllocate();
    // One test of main covers both failures: with no image no descriptor is tried, and the block
    // below frees the image if it was made.
    PxlMemoryDescriptor* main = image ? descriptorAllocate() : nullptr;
    if (!main) {
        if (image) {
            os_free(image->users);
            os_free(image);
        }
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    image->main = main;
    image->recordOwned = 1;
    image->gpuMemory = 1;
    DWORD w32 = roundUp(static_cast<DWORD>(width), 32),
          h32 = roundUp(static_cast<DWORD>(height), 32);
    EglSurfaceDesc desc{};
    // The formats take 2, 3 and 4 bytes per pixel. A 100 x 50 image of format 3 has a pitch of 128
    // * 4 = 512 and a size of 512 * 64 = 32768 bytes.
    switch (format) {
        case 1:
            descSetLayout(desc, std::array<EGLint, 4>{5, 6, 5, 0}.data(),
                          std::array<EGLint, 4>{11, 5, 0, 32}.data());
            desc.rowPitch = static_cast<EGLint>(w32 * 2);
            break;
        case 2:
            descSetLayout(desc, std::array<EGLint, 4>{8, 8, 8, 0}.data(),
                          std::array<EGLint, 4>{0, 8, 16, 32}.data());
            desc.rowPitch = static_cast<EGLint>(w32 * 3);
            break;
        case 3:
            descSetLayout(desc, std::array<EGLint, 4>{8, 8, 8, 8}.data(),
                          std::array<EGLint, 4>{0, 8, 16, 24}.data());
            desc.rowPitch = static_cast<EGLint>(w32 * 4);
            break;
        default: break;
    }
    std::uint64_t size = static_cast<std::uint64_t>(static_cast<DWORD>(desc.rowPitch)) * h32;
    // A size of 0 passes by the allocation, which gpuAllocate would refuse.
    if (size != 0 && !gpuAllocate(main, size)) {
        os_free(main);
        os_free(image->users);
        os_free(image);
        entry.fail(EGL_BAD_ALLOC);
        return 0;
    }
    // The image reports the rounded sides: a request for 100 x 50 becomes 128 x 64. Images from
    // eglCreateImageKHR in a vendor format keep the requested ones.
    desc.width = static_cast<EGLint>(w32);
    desc.height = static_cast<EGLint>(h32);
    imageTakeLayout(image, desc);
    image->users->users = 1;
    std::lock_guard<std::mutex> guard(imageMutex);
    imageLink(image);
    return image->handle;
}

EGLBoolean veglDrvAPI_eglDestroyImageKHR(EGLDisplay, EGLImageKHR handle) {
    Entry entry;
    if (!entry.begin(ThreadRecord::REQUIRED)) return EGL_FALSE;
    // The display argument is not used, as images belong to no display.
    std::lock_guard<std::mutex> guard(imageMutex);
    EglImage* image = imageFind(handle);
    // The creator's user is dropped once: a second destroy of an image a
    // client still holds must not take the client's user.
    if (image && !image->users->dead) {
        image->users->dead = 1;
        // If clients still hold users, the dead image stays in the list and the last release
        // callback frees it.
        if (--image->users->users <= 0) imageFree(image);
    }
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglQueryImageKHR(EGLDisplay dpy, EGLImageKHR handle, EGLint attribute,
                                       EGLint* value) {
    Entry entry;
    // An uninitialised display will do, because images outlive display termination.
    if (!entry.open(dpy, DisplayUse::ANY, ThreadRecord::REQUIRED)) return EGL_FALSE;
    std::lock_guard<std::mutex> guard(imageMutex);
    EglImage* image = imageFind(handle);
    if (!value || !image) {
        entry.fail(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    switch (attribute) {
        case EGL_GL_TEXTURE_LEVEL_KHR:
        case EGL_GL_TEXTURE_ZOFFSET_KHR: *value = 0; return EGL_TRUE;
        case EGL_BITMAP_POINTER_KHR:
            // A whole address is written, which takes more room than one EGLint where addresses
            // are 64-bit. A vendor image with planes has no main descriptor and answers null.
            storeAddressAttribute(value, image->main ? image->main->cpuAddress : nullptr);
            return EGL_TRUE;
        case EGL_BITMAP_PITCH_KHR: *value = image->rowPitch; return EGL_TRUE;
        case IMAGE_QUERY_BUFFER: storeAddressAttribute(value, image->buffer); return EGL_TRUE;
        case IMAGE_QUERY_TARGET: *value = static_cast<EGLint>(image->target); return EGL_TRUE;
        default: entry.fail(EGL_BAD_ATTRIBUTE); return EGL_FALSE;
    }
}

EGLBoolean veglDrvAPI_eglGetImagesKHR(EGLDisplay dpy, EGLImageKHR* images, EGLint size,
                                      EGLint* count) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    if (!entry.check(validateOutput(count))) return EGL_FALSE;
    // The list is process-wide, so the handles are not limited to images made through dpy.
    std::lock_guard<std::mutex> guard(imageMutex);
    *count = collectHandles(eglStateRecord().imageList, images, size);
    return EGL_TRUE;
}

// --- Texture binding ------------------------------------------------------------------------------------

EGLBoolean veglDrvAPI_eglBindTexImage(EGLDisplay dpy, EGLSurface handle, EGLint buffer) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    EglContext* current = entry.thread->esContext;
    if (!current) {
        entry.fail(EGL_BAD_ACCESS);
        return EGL_FALSE;
    }
    // The lookup leaves the surface locked and held; the reference ends that on each return below.
    SurfaceRef surface(entry.lookUpSurface(handle));
    if (!surface) return EGL_FALSE;
    ClientSlot* table =
        current->clientVersion == 2 ? entry.state->es2Table.load() : entry.state->es1Table.load();
    if (!table) {
        entry.fail(EGL_BAD_ALLOC);
        return EGL_FALSE;
    }
    // Only a pbuffer made with EGL_BIND_TO_TEXTURE_RGB(A) 1 has the bind flag.
    bool pbuffer = surface->type == SURFACE_PBUFFER || surface->type == SURFACE_CLIENT_PBUFFER;
    // The type comes before the flag, as the pbuffer tail applies to pbuffers alone.
    if (!table[ES_BIND_TEXTURE] || !pbuffer || !surface->tail.pbuffer.bindToTexture) {
        entry.fail(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    PbufferTail& tail = surface->tail.pbuffer;
    EglConfigRecord config;
    configBuild(config, surface->config, entry.state->panel);
    EGLint error = EGL_SUCCESS;
    // The first failing test decides the error: a wrong buffer on a pbuffer that is already bound
    // gives EGL_BAD_ATTRIBUTE, not EGL_BAD_ACCESS.
    if (buffer != EGL_BACK_BUFFER)
        error = EGL_BAD_ATTRIBUTE;
    else if (tail.textureFormat == EGL_NO_TEXTURE)
        error = EGL_BAD_MATCH;
    else if (tail.boundContext)
        error = EGL_BAD_ACCESS;
    else if (config[CFG_EGL_BIND_TO_TEXTURE_RGB] != EGL_TRUE &&
             config[CFG_EGL_BIND_TO_TEXTURE_RGBA] != EGL_TRUE)
        error = EGL_BAD_SURFACE;
    if (error != EGL_SUCCESS) {
        entry.fail(error);
        return EGL_FALSE;
    }
    // Flushed before the bind, so that commands already issued are passed on before the pbuffer's
    // pixels are used as a texture.
    clientSlot<NoArgFn>(table, ES_FLUSH)();
    EGLint texture = 0;
    clientSlot<GetStateFn>(table, ES_GET_STATE)(3, &texture);
    // When the client answers 0 there is nothing to bind to, and the surface is left unbound.
    if (texture != 0) {
        clientSlot<BindTextureFn>(table, ES_BIND_TEXTURE)(
            current->esClientContext, surface->colour.cpuAddress, surface->width, surface->height,
            tail.textureFormat == EGL_TEXTURE_RGB ? 1 : 2, tail.mipmapLevel, tail.mipmapTexture);
        // A set context marks the surface as bound: it makes a second bind fail, and
        // eglReleaseTexImage finds the client table and the texture to release through these two
        // fields.
        tail.boundContext = current;
        tail.boundBuffer = texture;
    }
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglReleaseTexImage(EGLDisplay dpy, EGLSurface handle, EGLint buffer) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    // Looked up without recording an error, so that an unknown handle and a surface of another
    // type share the one report below.
    SurfaceRef surface(surfaceLookup(entry.display.get(), handle));
    if (!surface || (surface->type != SURFACE_PBUFFER && surface->type != SURFACE_CLIENT_PBUFFER)) {
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (buffer != EGL_BACK_BUFFER) {
        entry.fail(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    PbufferTail& tail = surface->tail.pbuffer;
    EglContext* bound = tail.boundContext;
    // The table follows the context that made the binding, not the one current now, which may have
    // another client version.
    ClientSlot* table = bound ? (bound->clientVersion == 2 ? entry.state->es2Table.load()
                                                           : entry.state->es1Table.load())
                              : nullptr;
    if (!bound || !bound->esClientContext || !table || !table[ES_TEXTURE_RELEASED] ||
        !table[ES_RELEASE_TEXTURE]) {
        entry.fail(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // The client is asked first whether it has already let go of the texture; the release call is
    // made just when it answers 0.
    if (clientSlot<TextureReleasedFn>(table, ES_TEXTURE_RELEASED)(bound->esClientContext,
                                                                  tail.boundBuffer) == 0)
        clientSlot<ReleaseTextureFn>(table, ES_RELEASE_TEXTURE)(bound->esClientContext,
                                                                tail.boundBuffer, tail.mipmapLevel);
    // Allows the next bind. The old boundBuffer may stay, since it is read only while a context is
    // set.
    tail.boundContext = nullptr;
    return EGL_TRUE;
}

// --- Surface locking -----------------------------------------------------------------------------------------

EGLBoolean veglDrvAPI_eglLockSurfaceKHR(EGLDisplay dpy, EGLSurface handle, const EGLint* attribs) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    SurfaceRef surface(entry.lookUpSurface(handle));
    if (!surface) return EGL_FALSE;
    EglThreadState* thread = entry.thread;
    // If the calling thread draws to this surface, its OpenGL ES work is finished before the
    // surface counts as locked.
    if (thread->esContext && surface.get() == thread->esDraw) {
        if (ClientSlot* table = thread->esContext->clientVersion == 2
                                    ? entry.state->es2Table.load()
                                    : entry.state->es1Table.load())
            clientSlot<NoArgFn>(table, ES_FINISH)();
    }
    // For OpenVG the client must confirm that it has finished; without that answer the surface is
    // not locked.
    if (thread->vgContext && surface.get() == thread->vgSurface) {
        ClientSlot* vg = entry.state->vgTable.load();
        if (!vg || !vg[VG_FINISHED] ||
            clientSlot<ContextAnswerFn>(vg, VG_FINISHED)(thread->vgContext->vgClientContext) == 0) {
            entry.fail(EGL_BAD_ALLOC);
            return EGL_FALSE;
        }
    }
    // The list is read to its end; no attribute has an effect.
    for (const EGLint* pair = attribs; pair && pair[0] != EGL_NONE; pair += 2) {}
    surface->locked = 1;
    return EGL_TRUE;
}

EGLBoolean veglDrvAPI_eglUnlockSurfaceKHR(EGLDisplay dpy, EGLSurface handle) {
    Entry entry;
    if (!entry.open(dpy, DisplayUse::INITIALISED, ThreadRecord::REQUIRED)) return EGL_FALSE;
    SurfaceRef surface(entry.lookUpSurface(handle));
    if (!surface) return EGL_FALSE;
    // No client library is called here, since pending drawing was completed when the surface was
    // locked.
    surface->locked = 0;
    return EGL_TRUE;
}

}  // namespace egl
