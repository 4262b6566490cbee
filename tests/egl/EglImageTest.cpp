// Images, texture binding and surface locking through the library's
// exports, with the client library stand-ins taking and dropping images
// through the callbacks EGL handed them.

#include "EglTestSupport.h"

namespace egltest {
namespace {

constexpr EGLConfig CONFIG_8888 = 12;
constexpr EGLenum VENDOR_TARGET = 0x7300;
constexpr EGLint VENDOR_FORMAT = 0x7306;

class EglImageTest : public EglModuleTest {
protected:
    void SetUp() override {
        EglModuleTest::SetUp();
        display = initialisedDisplay();
    }

    EGLImageKHR vendorImage(EGLint width, EGLint height, EGLint format) {
        const EGLint attribs[] = {EGL_WIDTH,     width,  EGL_HEIGHT, height,
                                  VENDOR_FORMAT, format, EGL_NONE};
        return egl.eglCreateImageKHR(display, 0, VENDOR_TARGET, 0, attribs);
    }

    EGLint query(EGLImageKHR image, EGLint attribute) {
        EGLint value = 0x7777;
        EXPECT_EQ(egl.eglQueryImageKHR(display, image, attribute, &value), EGL_TRUE)
            << std::hex << attribute;
        return value;
    }

    // An address-valued attribute, answered as a whole EGLAttrib.
    EGLAttrib queryAddress(EGLImageKHR image, EGLint attribute) {
        EGLAttrib value = 0x7777;
        EXPECT_EQ(
            egl.eglQueryImageKHR(display, image, attribute, reinterpret_cast<EGLint*>(&value)),
            EGL_TRUE)
            << std::hex << attribute;
        return value;
    }

    // A client library with a context, so that it holds EGL's callbacks.
    void clientWithCallbacks() {
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context = egl.eglCreateContext(display, CONFIG_8888, 0, attribs);
        ASSERT_NE(context, 0u);
        gles = LoadLibraryW(u"libGLESv2.dll");
        lookup =
            reinterpret_cast<decltype(lookup)>(GetProcAddressW(gles, u"clientTestImageLookup"));
        release =
            reinterpret_cast<decltype(release)>(GetProcAddressW(gles, u"clientTestImageRelease"));
        ASSERT_TRUE(lookup && release);
    }

    void TearDown() override {
        if (context) {
            EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
        }
        if (gles) FreeLibrary(gles);
        EglModuleTest::TearDown();
    }

    EGLDisplay display = 0;
    EGLContext context = 0;
    HMODULE gles = nullptr;
    std::uintptr_t (*lookup)(EGLImageKHR) = nullptr;
    std::int32_t (*release)(EGLImageKHR) = nullptr;
};

// The vendor target: 565 with width 100 gives a pitch of 128 x 2 bytes and
// one 4096-aligned allocation; the queries answer from the record.
TEST_F(EglImageTest, VendorFormatImage) {
    int gpu = host::pxlLiveAllocations();
    EGLImageKHR image = vendorImage(100, 10, 0x7307);
    ASSERT_NE(image, 0u);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu + 1);
    EXPECT_EQ(traceLines("pxl", "pxl_memory_alloc").back().find("pxl_memory_alloc 0 8192 0xC0000"),
              0u)
        << traceLines("pxl", "pxl_memory_alloc").back();
    EXPECT_EQ(query(image, EGL_BITMAP_PITCH_KHR), 256);
    // The image's memory: the GPU layer knows the whole address.
    EGLAttrib bits = queryAddress(image, EGL_BITMAP_POINTER_KHR);
    ASSERT_NE(bits, 0);
    DWORD physical = pxl_translate_physaddr(reinterpret_cast<const void*>(bits), nullptr);
    EXPECT_NE(physical, 0u);
    EXPECT_EQ(physical % 4096, 0u);  // the start of an allocation
    EXPECT_EQ(query(image, 0xFFFD), static_cast<EGLint>(VENDOR_TARGET));
    EXPECT_EQ(queryAddress(image, 0xFFFC), 0);
    EXPECT_EQ(query(image, 0x30BC), 0);
    EXPECT_EQ(query(image, 0x30BD), 0);
    // Three-plane layout: three allocations.
    EGLImageKHR planar = vendorImage(64, 64, 0x730B);
    ASSERT_NE(planar, 0u);
    EXPECT_EQ(planar, image + 1);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu + 4);
    EXPECT_EQ(queryAddress(planar, EGL_BITMAP_POINTER_KHR), 0);  // no main descriptor
    EGLImageKHR handles[4] = {};
    EGLint count = 0;
    EXPECT_EQ(egl.eglGetImagesKHR(display, handles, 4, &count), EGL_TRUE);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(handles[0], planar);  // newest first
    EXPECT_EQ(handles[1], image);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, planar), EGL_TRUE);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu);
    EXPECT_EQ(egl.eglGetImagesKHR(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
}

// Targets: the vendor target takes neither context nor buffer; the other
// accepted targets need a buffer and only some make an image; an unknown
// format or target makes none.
TEST_F(EglImageTest, TargetsAndParameters) {
    const EGLint attribs[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, VENDOR_FORMAT, 0x7307, EGL_NONE};
    struct Case {
        EGLContext context;
        EGLenum target;
        EGLClientBuffer buffer;
        EGLint error;
    } cases[] = {
        {1, VENDOR_TARGET, 0, EGL_BAD_PARAMETER},
        {0, VENDOR_TARGET, 5, EGL_BAD_PARAMETER},
        {0, 0x30B3, 0, EGL_BAD_PARAMETER},
        {0, 0x1234, 5, EGL_BAD_PARAMETER},
        {0, 0x30B3, 5, EGL_SUCCESS},  // the 3D texture target: accepted, no image
        {0, 0x30BA, 5, EGL_SUCCESS},  // an OpenVG parent without a context
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(egl.eglCreateImageKHR(display, c.context, c.target, c.buffer, attribs), 0u);
        EXPECT_EQ(error(), c.error);
    }
    EXPECT_EQ(vendorImage(16, 16, 0x1111), 0u);
    EXPECT_EQ(error(), EGL_SUCCESS);
    EXPECT_EQ(egl.eglCreateImageKHR(77, 0, VENDOR_TARGET, 0, attribs), 0u);
    EXPECT_EQ(error(), EGL_BAD_DISPLAY);
    EGLint value = 0;
    EXPECT_EQ(egl.eglQueryImageKHR(display, 42, EGL_BITMAP_PITCH_KHR, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    EGLImageKHR image = vendorImage(16, 16, 0x7308);
    EXPECT_EQ(egl.eglQueryImageKHR(display, image, EGL_BITMAP_PITCH_KHR, nullptr), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    EXPECT_EQ(egl.eglQueryImageKHR(display, image, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(egl.eglGetImagesKHR(display, nullptr, 0, nullptr), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, 999), EGL_TRUE);
}

// Shared images: width rounded up to 32, the format's pitch, options and
// attributes checked.
TEST_F(EglImageTest, SharedImages) {
    const EGLint attribs[] = {2, 2, EGL_WIDTH, 33, EGL_HEIGHT, 10, EGL_NONE};
    EGLImageKHR image = egl.eglCreateSharedImageDRAVMONT(display, 0, nullptr, attribs);
    ASSERT_NE(image, 0u);
    EXPECT_EQ(query(image, EGL_BITMAP_PITCH_KHR), 192);
    EXPECT_NE(queryAddress(image, EGL_BITMAP_POINTER_KHR), 0);
    const EGLint badOption[] = {1, 7, EGL_NONE};
    EXPECT_EQ(egl.eglCreateSharedImageDRAVMONT(display, 0, badOption, attribs), 0u);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    const EGLint badSamples[] = {1, 3, EGL_NONE};
    const EGLint negative[] = {EGL_WIDTH, -1, EGL_NONE};
    const EGLint formatAfterFour[] = {1, 4, 2, 1, EGL_NONE};
    const EGLint badColourspace[] = {EGL_VG_COLORSPACE, 5, EGL_NONE};
    for (const EGLint* list : {badSamples, negative, formatAfterFour, badColourspace}) {
        EXPECT_EQ(egl.eglCreateSharedImageDRAVMONT(display, 0, nullptr, list), 0u);
        EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
    }
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
}

// A native bitmap: the display driver describes it; the image points at the
// bitmap's own memory and allocates none.
TEST_F(EglImageTest, NativeBitmapImage) {
    HBITMAP bitmap = host::createTestBitmap(64, 32, 16);
    int gpu = host::pxlLiveAllocations();
    EGLImageKHR image = egl.eglCreateImageKHR(display, 0, 0x30B0,
                                              reinterpret_cast<EGLClientBuffer>(bitmap), nullptr);
    ASSERT_NE(image, 0u);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu);
    EXPECT_EQ(queryAddress(image, EGL_BITMAP_POINTER_KHR),
              reinterpret_cast<EGLAttrib>(host::bitmapBits(bitmap)));
    EXPECT_EQ(queryAddress(image, 0xFFFC),
              reinterpret_cast<EGLAttrib>(bitmap));  // the buffer it was made from
    EXPECT_EQ(query(image, EGL_BITMAP_PITCH_KHR), 128);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
    EXPECT_EQ(host::liveDeviceContexts(), 0);
    // Something that is no bitmap makes no image.
    EXPECT_EQ(egl.eglCreateImageKHR(display, 0, 0x30B0, 12345, nullptr), 0u);
    DeleteObject(bitmap);
}

// Lifetime through the callbacks: an image a client took survives
// eglDestroyImageKHR (even a second one) until the client releases it; a
// release without a lookup takes nothing away.
TEST_F(EglImageTest, ClientHeldImagesSurviveDestruction) {
    clientWithCallbacks();
    int gpu = host::pxlLiveAllocations();
    EGLImageKHR image = vendorImage(32, 32, 0x7308);
    ASSERT_NE(lookup(image), 0u);
    EXPECT_EQ(traceLines("clientapi", "gles2.imageLookup").back(),
              "gles2.imageLookup " + std::to_string(image) +
                  " -> 32x32 pitch=128 layout=0 sizes=8,8,8,8");
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);  // drops nothing more
    EXPECT_EQ(host::pxlLiveAllocations(), gpu + 1);
    EXPECT_EQ(query(image, EGL_BITMAP_PITCH_KHR), 128);  // still there for the client
    EXPECT_EQ(release(image), 1);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu);
    EGLint value = 0;
    EXPECT_EQ(egl.eglQueryImageKHR(display, image, EGL_BITMAP_PITCH_KHR, &value), EGL_FALSE);

    EGLImageKHR other = vendorImage(32, 32, 0x7308);
    EXPECT_EQ(release(other), 1);  // never looked up
    EXPECT_EQ(release(other), 1);
    EXPECT_EQ(query(other, EGL_BITMAP_PITCH_KHR), 128);
    EXPECT_EQ(lookup(0), 0u);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, other), EGL_TRUE);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu);
}

// Binding a pbuffer as a texture: the client's flush, its bound texture,
// then the binding with the colour memory; a second binding is refused
// until the first is released.
TEST_F(EglImageTest, TextureBinding) {
    const EGLint texture[] = {EGL_WIDTH,
                              64,
                              EGL_HEIGHT,
                              64,
                              EGL_TEXTURE_FORMAT,
                              EGL_TEXTURE_RGBA,
                              EGL_TEXTURE_TARGET,
                              EGL_TEXTURE_2D,
                              EGL_BIND_TO_TEXTURE_RGBA,
                              1,
                              EGL_NONE};
    const EGLint plain[] = {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_NONE};
    EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, CONFIG_8888, texture);
    EGLSurface other = egl.eglCreatePbufferSurface(display, CONFIG_8888, plain);
    EGLSurface current = egl.eglCreatePbufferSurface(display, CONFIG_8888, plain);
    ASSERT_TRUE(pbuffer && other && current);
    EXPECT_EQ(egl.eglBindTexImage(display, pbuffer, EGL_BACK_BUFFER), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ACCESS);  // nothing current
    clientWithCallbacks();
    ASSERT_EQ(egl.eglMakeCurrent(display, current, current, context), EGL_TRUE);
    host::clearTraces();
    ASSERT_EQ(egl.eglBindTexImage(display, pbuffer, EGL_BACK_BUFFER), EGL_TRUE);
    std::vector<std::string> calls = host::trace("clientapi").lines();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "gles2.flush");
    EXPECT_EQ(calls[1], "gles2.getState 3 -> 1");
    EXPECT_EQ(calls[2], "gles2.bindTexture #1 64x64 format=2 level=0 mipmap=0 -> 1");
    EXPECT_EQ(egl.eglBindTexImage(display, pbuffer, EGL_BACK_BUFFER), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ACCESS);
    struct Case {
        EGLSurface surface;
        EGLint buffer;
        EGLint error;
    } cases[] = {{other, EGL_BACK_BUFFER, EGL_BAD_MATCH}, {99, EGL_BACK_BUFFER, EGL_BAD_SURFACE}};
    for (const Case& c : cases) {
        EXPECT_EQ(egl.eglBindTexImage(display, c.surface, c.buffer), EGL_FALSE);
        EXPECT_EQ(error(), c.error);
    }
    EXPECT_EQ(egl.eglReleaseTexImage(display, pbuffer, EGL_SINGLE_BUFFER), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(egl.eglReleaseTexImage(display, pbuffer, EGL_BACK_BUFFER), EGL_TRUE);
    EXPECT_EQ(egl.eglReleaseTexImage(display, pbuffer, EGL_BACK_BUFFER),
              EGL_FALSE);  // not bound now
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_EQ(egl.eglBindTexImage(display, pbuffer, EGL_BACK_BUFFER), EGL_TRUE);
    // Making a bound pbuffer current asks the client whether the texture is
    // still in use: while it is, the pbuffer cannot be drawn to; once the
    // client lets it go, the binding is forgotten.
    host::failAlways("clientapi:gles2:slot12");
    EXPECT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, context), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    host::failAlways("clientapi:gles2:slot12", false);
    EXPECT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, context), EGL_TRUE);
    EXPECT_EQ(egl.eglReleaseTexImage(display, pbuffer, EGL_BACK_BUFFER),
              EGL_FALSE);  // binding forgotten
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    for (EGLSurface surface : {pbuffer, other, current})
        EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
}

// Locking: a locked pbuffer answers the bitmap queries; locking the current
// draw surface finishes the client first.
TEST_F(EglImageTest, SurfaceLocking) {
    EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, CONFIG_8888, nullptr);
    EGLint value = 0;
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer, EGL_BITMAP_PITCH_KHR, &value), EGL_FALSE);
    const EGLint attribs[] = {0x30C5, 0, EGL_NONE};
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, pbuffer, attribs), EGL_TRUE);
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer, EGL_BITMAP_PITCH_KHR, &value), EGL_TRUE);
    EXPECT_EQ(egl.eglUnlockSurfaceKHR(display, pbuffer), EGL_TRUE);
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer, EGL_BITMAP_PITCH_KHR, &value), EGL_FALSE);
    // The pointer of a locked pbuffer is its colour buffer, whole: every
    // row of it can be written.
    const EGLint size[] = {EGL_WIDTH, 40, EGL_HEIGHT, 8, EGL_NONE};
    EGLSurface sized = egl.eglCreatePbufferSurface(display, CONFIG_8888, size);
    ASSERT_NE(sized, 0u);
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, sized, nullptr), EGL_TRUE);
    EGLAttrib bits = 0;
    EXPECT_EQ(egl.eglQuerySurface(display, sized, EGL_BITMAP_POINTER_KHR,
                                  reinterpret_cast<EGLint*>(&bits)),
              EGL_TRUE);
    EGLint pitch = 0;
    EXPECT_EQ(egl.eglQuerySurface(display, sized, EGL_BITMAP_PITCH_KHR, &pitch), EGL_TRUE);
    EXPECT_EQ(pitch, 64 * 4);  // 40 pixels padded to 64
    ASSERT_NE(bits, 0);
    EXPECT_EQ(pxl_translate_physaddr(reinterpret_cast<const void*>(bits), nullptr) % 4096, 0u);
    auto* row = reinterpret_cast<unsigned char*>(bits);
    for (int y = 0; y < 8; ++y, row += pitch) row[0] = row[pitch - 1] = 0xA5;
    EXPECT_EQ(egl.eglUnlockSurfaceKHR(display, sized), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, sized), EGL_TRUE);
    for (EGLSurface bad : {EGLSurface(0), EGLSurface(99)}) {
        EXPECT_EQ(egl.eglLockSurfaceKHR(display, bad, nullptr), EGL_FALSE);
        EXPECT_EQ(error(), EGL_BAD_SURFACE);
        EXPECT_EQ(egl.eglUnlockSurfaceKHR(display, bad), EGL_FALSE);
        EXPECT_EQ(error(), EGL_BAD_SURFACE);
    }
    clientWithCallbacks();
    ASSERT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, context), EGL_TRUE);
    host::clearTraces();
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, pbuffer, nullptr), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.finish").size(), 1u);
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, pbuffer), EGL_TRUE);
}

// An OpenVG context made current on a plain pbuffer, with the OpenVG
// stand-in's test controls: images owned by the client context, an image
// marked as used elsewhere, a context reporting unfinished work.
class EglVgImageTest : public EglImageTest {
protected:
    void SetUp() override {
        EglImageTest::SetUp();
        ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
        vgContext = egl.eglCreateContext(display, CONFIG_8888, 0, nullptr);
        ASSERT_NE(vgContext, 0u);
        const EGLint size[] = {EGL_WIDTH, 32, EGL_HEIGHT, 32, EGL_NONE};
        plain = egl.eglCreatePbufferSurface(display, CONFIG_8888, size);
        ASSERT_NE(plain, 0u);
        ASSERT_EQ(egl.eglMakeCurrent(display, plain, plain, vgContext), EGL_TRUE);
        vgClient = egl.eglGetContext(1);
        ASSERT_NE(vgClient, nullptr);
        openVg = LoadLibraryW(u"libOpenVG.dll");
        createImage = reinterpret_cast<decltype(createImage)>(
            GetProcAddressW(openVg, u"clientTestCreateVgImage"));
        destroyImage = reinterpret_cast<decltype(destroyImage)>(
            GetProcAddressW(openVg, u"clientTestDestroyVgImage"));
        setInUse = reinterpret_cast<decltype(setInUse)>(
            GetProcAddressW(openVg, u"clientTestSetVgImageInUse"));
        setUnfinished = reinterpret_cast<decltype(setUnfinished)>(
            GetProcAddressW(openVg, u"clientTestSetVgUnfinished"));
        ASSERT_TRUE(createImage && destroyImage && setInUse && setUnfinished);
    }

    void TearDown() override {
        if (vgContext) {
            EXPECT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
            EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
            EXPECT_EQ(egl.eglDestroyContext(display, vgContext), EGL_TRUE);
        }
        if (plain) {
            EXPECT_EQ(egl.eglDestroySurface(display, plain), EGL_TRUE);
        }
        if (destroyImage) {
            for (std::uintptr_t image : images) destroyImage(image);
        }
        if (openVg) FreeLibrary(openVg);
        EglImageTest::TearDown();
    }

    // An 8888 image of the current OpenVG client context.
    std::uintptr_t vgImage() {
        std::uintptr_t image = createImage(vgClient, 20, 10, 8, 8, 8, 8);
        EXPECT_NE(image, 0u);
        images.push_back(image);
        return image;
    }

    EGLint surfaceCount() {
        EGLint count = -1;
        EXPECT_EQ(egl.eglGetSurfaces(display, nullptr, 0, &count), EGL_TRUE);
        return count;
    }

    EGLContext vgContext = 0;
    EGLSurface plain = 0;
    void* vgClient = nullptr;
    HMODULE openVg = nullptr;
    std::uintptr_t (*createImage)(void*, EGLint, EGLint, EGLint, EGLint, EGLint, EGLint) = nullptr;
    void (*destroyImage)(std::uintptr_t) = nullptr;
    std::int32_t (*setInUse)(std::uintptr_t, std::int32_t) = nullptr;
    std::int32_t (*setUnfinished)(void*, std::int32_t) = nullptr;
    std::vector<std::uintptr_t> images;
};

// A pbuffer on an OpenVG image: while it is some thread's current OpenVG
// surface the image is in use and a second pbuffer on it is refused; while
// another client API uses the image, the pbuffer cannot be made current and
// the thread keeps its binding. Destroying the pbuffer gives the image back.
TEST_F(EglVgImageTest, ImagePbufferInUse) {
    std::uintptr_t image = vgImage();
    std::string id = std::to_string(image);
    host::clearTraces();
    EGLSurface pbuffer = egl.eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, image,
                                                              CONFIG_8888, nullptr);
    ASSERT_NE(pbuffer, 0u);
    EXPECT_EQ(error(), EGL_SUCCESS);
    EXPECT_EQ(traceLines("clientapi", "openvg.imageUsePbuffer"),
              std::vector<std::string>{"openvg.imageUsePbuffer #1 " + id});
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 0);  // made, not yet current

    ASSERT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, vgContext), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "openvg.imageInUse"),
              std::vector<std::string>{"openvg.imageInUse #1 " + id});
    EXPECT_EQ(traceLines("clientapi", "openvg.bindImagePbuffer"),
              std::vector<std::string>{"openvg.bindImagePbuffer #1 " + id});
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 1);
    EXPECT_EQ(egl.eglIsVGImageInUse(image + 1), 0);
    int gpu = host::pxlLiveAllocations();
    unsigned blocks = host::osAllocStats().liveBlocks;
    EXPECT_EQ(egl.eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, image, CONFIG_8888,
                                                   nullptr),
              0u);
    EXPECT_EQ(error(), EGL_BAD_ACCESS);
    EXPECT_EQ(surfaceCount(), 2);
    EXPECT_EQ(host::pxlLiveAllocations(), gpu);
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);

    // Back on the plain pbuffer the image is free again.
    ASSERT_EQ(egl.eglMakeCurrent(display, plain, plain, vgContext), EGL_TRUE);
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 0);

    // Used elsewhere: EGL_BAD_ACCESS, the plain pbuffer stays current and
    // the client is not told to bind the image.
    ASSERT_EQ(setInUse(image, 1), 1);
    host::clearTraces();
    EXPECT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, vgContext), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ACCESS);
    EXPECT_EQ(traceLines("clientapi", "openvg.imageInUse"),
              std::vector<std::string>{"openvg.imageInUse #1 " + id});
    EXPECT_TRUE(traceLines("clientapi", "openvg.bindImagePbuffer").empty());
    EXPECT_TRUE(traceLines("clientapi", "openvg.makeCurrent").empty());
    EXPECT_EQ(egl.eglGetCurrentContext(), vgContext);
    EXPECT_EQ(egl.eglGetCurrentSurface(EGL_DRAW), plain);
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 0);
    EXPECT_EQ(surfaceCount(), 2);
    // Once the other user lets the image go, the pbuffer is made current.
    ASSERT_EQ(setInUse(image, 0), 1);
    EXPECT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, vgContext), EGL_TRUE);
    EXPECT_EQ(egl.eglGetCurrentSurface(EGL_DRAW), pbuffer);
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 1);

    // Destroyed while current: it lives on until the thread lets it go,
    // then the image is released to the library.
    EXPECT_EQ(egl.eglDestroySurface(display, pbuffer), EGL_TRUE);
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 1);
    host::clearTraces();
    ASSERT_EQ(egl.eglMakeCurrent(display, plain, plain, vgContext), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "openvg.imageReleaseAny"),
              std::vector<std::string>{"openvg.imageReleaseAny 0 " + id});
    EXPECT_EQ(egl.eglIsVGImageInUse(image), 0);
    EXPECT_EQ(surfaceCount(), 1);
}

// The context owning an image pbuffer's image is destroyed: the image is
// released to the library, and the library is never handed the destroyed
// client context again; another context can still make the pbuffer
// current, and becomes the image's owner.
TEST_F(EglVgImageTest, ImageOwnerDestroyed) {
    std::uintptr_t image = vgImage();
    std::string id = std::to_string(image);
    EGLSurface pbuffer = egl.eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, image,
                                                              CONFIG_8888, nullptr);
    ASSERT_NE(pbuffer, 0u);
    ASSERT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    host::clearTraces();
    ASSERT_EQ(egl.eglDestroyContext(display, vgContext), EGL_TRUE);
    vgContext = 0;
    EXPECT_EQ(traceLines("clientapi", "openvg.imageRelease "),
              std::vector<std::string>{"openvg.imageRelease #1 " + id});

    EGLContext next = egl.eglCreateContext(display, CONFIG_8888, 0, nullptr);
    ASSERT_NE(next, 0u);
    host::clearTraces();
    ASSERT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, next), EGL_TRUE);
    std::vector<std::string> asked = traceLines("clientapi", "openvg.imageInUse");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "openvg.imageInUse 0 " + id);  // no destroyed owner ("?")
    // The new context is the stand-in's third object (after the first
    // context and the plain pbuffer's surface object).
    EXPECT_EQ(traceLines("clientapi", "openvg.bindImagePbuffer"),
              std::vector<std::string>{"openvg.bindImagePbuffer #3 " + id});
    // The new owner is asked from now on.
    ASSERT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    host::clearTraces();
    ASSERT_EQ(egl.eglMakeCurrent(display, pbuffer, pbuffer, next), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "openvg.imageInUse"),
              std::vector<std::string>{"openvg.imageInUse #3 " + id});
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroySurface(display, pbuffer), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, next), EGL_TRUE);
}

// Locking the current OpenVG surface asks the client context whether it
// has finished: unfinished work refuses the lock with EGL_BAD_ALLOC and
// leaves the surface unlocked. Surfaces that are not the current OpenVG
// surface are locked without asking it.
TEST_F(EglVgImageTest, LockCurrentVgSurface) {
    EGLint value = 0;
    host::clearTraces();
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, plain, nullptr), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "openvg.finished"),
              std::vector<std::string>{"openvg.finished #1 -> 1"});
    EXPECT_EQ(egl.eglQuerySurface(display, plain, EGL_BITMAP_PITCH_KHR, &value), EGL_TRUE);
    EXPECT_EQ(egl.eglUnlockSurfaceKHR(display, plain), EGL_TRUE);

    ASSERT_EQ(setUnfinished(vgClient, 1), 1);
    host::clearTraces();
    const EGLint attribs[] = {0x30C5, 0, EGL_NONE};
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, plain, attribs), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ALLOC);
    EXPECT_EQ(traceLines("clientapi", "openvg.finished"),
              std::vector<std::string>{"openvg.finished #1 -> 0"});
    value = 0x7777;
    EXPECT_EQ(egl.eglQuerySurface(display, plain, EGL_BITMAP_PITCH_KHR, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);  // not locked
    EXPECT_EQ(egl.eglGetCurrentSurface(EGL_DRAW), plain);

    // Another pbuffer, current to an OpenGL ES context of the same thread:
    // the OpenGL ES client finishes, the OpenVG one is not asked.
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface other = egl.eglCreatePbufferSurface(display, CONFIG_8888, size);
    ASSERT_NE(other, 0u);
    ASSERT_EQ(egl.eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
    clientWithCallbacks();
    ASSERT_EQ(egl.eglMakeCurrent(display, other, other, context), EGL_TRUE);
    host::clearTraces();
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, other, nullptr), EGL_TRUE);
    EXPECT_EQ(traceLines("clientapi", "gles2.finish").size(), 1u);
    EXPECT_TRUE(traceLines("clientapi", "openvg.finished").empty());
    EXPECT_EQ(egl.eglQuerySurface(display, other, EGL_BITMAP_PITCH_KHR, &value), EGL_TRUE);
    EXPECT_EQ(egl.eglUnlockSurfaceKHR(display, other), EGL_TRUE);
    EXPECT_EQ(egl.eglMakeCurrent(display, 0, 0, 0), EGL_TRUE);  // the OpenGL ES binding only
    EXPECT_EQ(egl.eglDestroySurface(display, other), EGL_TRUE);

    // Finished again: the lock is granted.
    ASSERT_EQ(setUnfinished(vgClient, 0), 1);
    EXPECT_EQ(egl.eglLockSurfaceKHR(display, plain, nullptr), EGL_TRUE);
    EXPECT_EQ(egl.eglQuerySurface(display, plain, EGL_BITMAP_PITCH_KHR, &value), EGL_TRUE);
    EXPECT_EQ(egl.eglUnlockSurfaceKHR(display, plain), EGL_TRUE);
}

// Fence syncs are present without an implementation.
TEST_F(EglImageTest, FenceSyncs) {
    EXPECT_EQ(egl.eglCreateFenceSyncKHR(display, 0x30F9, nullptr), 0u);
    EXPECT_EQ(error(), EGL_SUCCESS);
    EXPECT_EQ(egl.eglCreateFenceSyncKHR(77, 0x30F9, nullptr), 0u);
    EXPECT_EQ(error(), EGL_BAD_DISPLAY);
    EXPECT_EQ(egl.eglFenceKHR(5), 0u);
}

}  // namespace
}  // namespace egltest
