// White-box tests of the vendor EGL library's internals that no export
// reaches yet: window-surface GPU buffers and flip chains, client table
// loading, the surface descriptor, and the use counts. The library's code is
// linked in (not loaded as a module); each test ends with the module's
// process detach, after which everything must have been given back.

#include <gtest/gtest.h>

#include <cstring>

#include "contracts/egl/ClientApi.h"
#include "egl/EglConfig.h"
#include "egl/EglEntries.h"
#include "egl/EglPlatform.h"
#include "egl/EglState.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/sync.h"
#include "contracts/platform/trace.h"

namespace egl {
namespace {

class EglInternalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        host::resetPanelSettings();
        host::resetPxl();
        host::resetScreen();
        host::clearTraces();
        blocks_ = host::osAllocStats().liveBlocks;
        sections_ = host::liveCriticalSections();
        display = veglDrvAPI_eglGetDisplay(0);
        ASSERT_EQ(veglDrvAPI_eglInitialize(display, nullptr, nullptr), EGL_TRUE);
        state = eglStateGet();
        ASSERT_NE(state, nullptr);
    }

    void TearDown() override {
        host::resetFailures();
        EXPECT_EQ(processDetach(), TRUE);
        // Process detach keeps the client modules loaded; the test gives
        // back their references, so the state must forget them too.
        EglGlobalState& record = eglStateRecord();
        record.es1Module = record.es2Module = record.vgModule = record.compositorModule = nullptr;
        for (const char16_t* name :
             {u"libGLESv1_CM.dll", u"libGLESv2.dll", u"libOpenVG.dll", u"compositor.dll"})
            if (int count = host::moduleLoadCount(name)) {
                HMODULE module = LoadLibraryW(name);
                for (int i = 0; i <= count; ++i) FreeLibrary(module);
            }
        EXPECT_EQ(host::osAllocStats().liveBlocks, blocks_);
        EXPECT_EQ(host::liveCriticalSections(), sections_);
        EXPECT_EQ(host::pxlLiveAllocations(), 0);
        EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    }

    // A window surface of the config on a test window, looked up (its lock
    // entered; the caller ends the lookup).
    EglSurface* windowSurface(EGLConfig config, HWND window) {
        EGLSurface handle = veglDrvAPI_eglCreateWindowSurface(display, config, window, nullptr);
        EXPECT_NE(handle, 0u) << "error 0x" << std::hex << veglDrvAPI_eglGetError();
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        return surfaceLookup(ref.get(), handle);
    }

    // An OpenGL ES 2.0 client context of the stand-in.
    void* esContext(ClientSlot* table) {
        std::uintptr_t flip = 0;
        return clientSlot<EsCreateContextFn>(table, ES_CREATE_CONTEXT)(
            nullptr, display, state->device1, state->esTlsSlot, &state->callbacks, &flip);
    }

    std::vector<std::string> allocations() {
        return host::trace("clientapi").linesStartingWith("gles2.allocSurfaceMemory");
    }

    EGLDisplay display = 0;
    EglGlobalState* state = nullptr;
    unsigned blocks_ = 0;
    int sections_ = 0;
};

// Window buffers: padded to 32 pixels, the pitch, the flip chain of the
// format, and a rebuild at a new size that refills the chain.
TEST_F(EglInternalsTest, WindowBuffersAndFlipChain) {
    HWND window = host::createTestWindow(0, 0, 240, 320);
    EglSurface* surface = windowSurface(12, window);
    ASSERT_NE(surface, nullptr);
    ClientSlot* table = clientTableLoad(state, CLIENT_GLES2);
    ASSERT_NE(table, nullptr);
    void* context = esContext(table);
    host::trace("clientapi").clear();

    surface->width = 240;
    surface->height = 320;
    ASSERT_EQ(windowBuffersRebuild(context, table, nullptr, state, surface), EGL_SUCCESS);
    std::vector<std::string> expected = {"gles2.allocSurfaceMemory #1 size=327680 -> 0",
                                         "gles2.allocSurfaceMemory #1 size=327680 -> 0"};
    EXPECT_EQ(allocations(), expected);
    EXPECT_EQ(surface->rowPitch, 1024);
    EXPECT_EQ(surface->bitsPerPixel, 32);
    EglFlipChain* chain = *surface->tail.window.flipChainHolder;
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->format, FLIP_FORMAT_8888);
    EXPECT_EQ(chain->width, 240);
    EXPECT_EQ(chain->header.biSize, 40u);
    EXPECT_EQ(chain->header.biWidth, 256);
    EXPECT_EQ(chain->header.biHeight, -320);
    EXPECT_EQ(chain->header.biPlanes, 1);
    EXPECT_EQ(chain->header.biBitCount, 32);
    EXPECT_EQ(chain->header.biCompression, BI_BITFIELDS);
    EXPECT_EQ(chain->header.biClrUsed, 3u);
    // The masks of the layout the descriptor tells the client (red high).
    EXPECT_EQ(chain->colours[0], 0xFF0000u);
    EXPECT_EQ(chain->colours[1], 0xFF00u);
    EXPECT_EQ(chain->colours[2], 0xFFu);
    EXPECT_EQ(chain->colours[3], 0u);
    EXPECT_EQ(chain->buffers[0], &surface->colour);
    EXPECT_EQ(chain->buffers[1], &surface->depthStencil);
    EXPECT_EQ(host::pxlLiveAllocations(), 2);

    // A smaller window: the buffers are made again and the chain refilled.
    host::trace("clientapi").clear();
    surface->width = 200;
    surface->height = 200;
    ASSERT_EQ(windowBuffersRebuild(context, table, nullptr, state, surface), EGL_SUCCESS);
    expected = {"gles2.allocSurfaceMemory #1 size=200704 -> 0",
                "gles2.allocSurfaceMemory #1 size=200704 -> 0"};
    EXPECT_EQ(allocations(), expected);
    EXPECT_EQ(*surface->tail.window.flipChainHolder, chain);
    EXPECT_EQ(chain->header.biWidth, 224);
    EXPECT_EQ(chain->header.biHeight, -200);
    EXPECT_EQ(host::pxlLiveAllocations(), 2);

    lockRelease(surface->lock);
    clientSlot<ContextFn>(table, ES_DESTROY_CONTEXT)(context);
    host::destroyTestWindow(window);
}

// Window sizes whose buffers do not fit in 32 bits fail with EGL_BAD_ALLOC
// before anything is allocated.
TEST_F(EglInternalsTest, HugeWindowSizesFailWithBadAlloc) {
    HWND window = host::createTestWindow(0, 0, 16, 16);
    EglSurface* surface = windowSurface(36, window);  // 8888, four samples
    ASSERT_NE(surface, nullptr);
    ClientSlot* table = clientTableLoad(state, CLIENT_GLES2);
    void* context = esContext(table);
    host::trace("clientapi").clear();
    struct Size {
        EGLint width, height;
    };
    for (Size size : {Size{0x7FFFFFFF, 4}, Size{65536, 65536}, Size{40000, 30000}, Size{-1, 10}}) {
        surface->width = size.width;
        surface->height = size.height;
        EXPECT_EQ(windowBuffersRebuild(context, table, nullptr, state, surface), EGL_BAD_ALLOC)
            << size.width << "x" << size.height;
    }
    EXPECT_TRUE(allocations().empty());
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    lockRelease(surface->lock);
    clientSlot<ContextFn>(table, ES_DESTROY_CONTEXT)(context);
    host::destroyTestWindow(window);
}

// Multisample buffers follow the panel bit of the sample count; one failed
// allocation frees every buffer of the surface.
TEST_F(EglInternalsTest, MultisampleBuffersAndFailedAllocation) {
    host::panelSettings().words[0] = 0x1000000;
    HWND window = host::createTestWindow(0, 0, 32, 32);
    EglSurface* surface = windowSurface(25, window);  // 4444, four samples
    ASSERT_NE(surface, nullptr);
    ClientSlot* table = clientTableLoad(state, CLIENT_GLES2);
    void* context = esContext(table);
    host::trace("clientapi").clear();
    surface->width = 32;
    surface->height = 32;
    ASSERT_EQ(windowBuffersRebuild(context, table, nullptr, state, surface), EGL_SUCCESS);
    // 2 bytes x 32 x 32, doubled for more than one sample; the multisample
    // buffer is four times that.
    std::vector<std::string> expected = {"gles2.allocSurfaceMemory #1 size=4096 -> 0",
                                         "gles2.allocSurfaceMemory #1 size=4096 -> 0",
                                         "gles2.allocSurfaceMemory #1 size=16384 -> 0"};
    EXPECT_EQ(allocations(), expected);
    EXPECT_EQ(host::pxlLiveAllocations(), 3);

    host::failNth("clientapi:gles2:slot21", 3);
    surface->width = 64;
    EXPECT_EQ(windowBuffersRebuild(context, table, nullptr, state, surface), EGL_BAD_ALLOC);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    EXPECT_FALSE(gpuMemoryHeld(surface->colour));
    EXPECT_FALSE(gpuMemoryHeld(surface->depthStencil));
    lockRelease(surface->lock);
    clientSlot<ContextFn>(table, ES_DESTROY_CONTEXT)(context);
    host::destroyTestWindow(window);
}

// The OpenVG table is kept as filled: a null slot is never called; the
// allocation through it fails instead.
TEST_F(EglInternalsTest, NullOpenVgSlotIsNeverCalled) {
    host::failAlways("clientapi:openvg:fill-null24");
    host::failAlways("clientapi:openvg:fill-null21");
    ClientSlot* vg = clientTableLoad(state, CLIENT_OPENVG);
    ASSERT_NE(vg, nullptr);
    EXPECT_EQ(vg[VG_ALLOC_SURFACE_MEMORY], nullptr);
    HWND window = host::createTestWindow(0, 0, 16, 16);
    EglSurface* surface = windowSurface(12, window);
    surface->width = 16;
    surface->height = 16;
    int vgContext = 0;
    EXPECT_EQ(windowBuffersRebuild(nullptr, nullptr, &vgContext, state, surface), EGL_BAD_ALLOC);
    // Destroying a surface with an OpenVG surface object skips the null slot.
    surface->vgSurfaceObject = &vgContext;
    EGLSurface handle = surface->handle;
    lockRelease(surface->lock);
    EXPECT_EQ(veglDrvAPI_eglDestroySurface(display, handle), EGL_TRUE);
    host::destroyTestWindow(window);
}

// OpenGL ES tables are kept only complete; a library loaded once is not
// loaded again for a second attempt.
TEST_F(EglInternalsTest, ClientTablesAreCheckedAndLoadedOnce) {
    host::failAlways("clientapi:gles1:fill-null5");
    EXPECT_EQ(clientTableLoad(state, CLIENT_GLES1), nullptr);
    EXPECT_EQ(clientTableLoad(state, CLIENT_GLES1), nullptr);
    EXPECT_EQ(host::moduleLoadCount(u"libGLESv1_CM.dll"), 1);
    host::failAlways("clientapi:gles1:fill-null5", false);
    ClientSlot* table = clientTableLoad(state, CLIENT_GLES1);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(clientTableLoad(state, CLIENT_GLES1), table);
    EXPECT_EQ(host::moduleLoadCount(u"libGLESv1_CM.dll"), 1);

    host::failAlways("clientapi:compositor:fill-null1");
    EXPECT_EQ(clientTableLoad(state, CLIENT_COMPOSITOR), nullptr);
    host::failAlways("entry:libglesv2!ogl2GetClientAPIFunctions");
    EXPECT_EQ(clientTableLoad(state, CLIENT_GLES2), nullptr);
    EXPECT_EQ(host::moduleLoadCount(u"libGLESv2.dll"), 1);  // the module is kept even so
    host::failAlways("module:libopenvg");
    EXPECT_EQ(clientTableLoad(state, CLIENT_OPENVG), nullptr);
    EXPECT_EQ(clientTableLoad(state, static_cast<ClientLibrary>(7)), nullptr);
}

// The surface descriptor: sizes, the shifts of each layout (alpha-high for
// 4444, 5551 and 8888, packed from the top otherwise) and the pointers.
TEST_F(EglInternalsTest, SurfaceDescriptor) {
    struct Case {
        EGLConfig config;
        EGLint shifts[4];
        EGLint bytes;
    };
    HWND window = host::createTestWindow(0, 0, 16, 16);
    EglSurface* surface = windowSurface(12, window);
    for (Case c : {Case{1, {8, 4, 0, 12}, 2}, Case{4, {10, 5, 0, 15}, 2}, Case{7, {11, 5, 0, 0}, 2},
                   Case{12, {16, 8, 0, 24}, 4}}) {
        EglConfigRecord config;
        configBuild(config, c.config, nullptr);
        surface->config = c.config;
        surface->width = 240;
        surface->rowPitch = 512;
        EglSurfaceDesc desc;
        surfaceDescBuild(desc, surface, config);
        EXPECT_EQ(desc.redShift, c.shifts[0]) << c.config;
        EXPECT_EQ(desc.greenShift, c.shifts[1]) << c.config;
        EXPECT_EQ(desc.blueShift, c.shifts[2]) << c.config;
        EXPECT_EQ(desc.alphaShift, c.shifts[3]) << c.config;
        EXPECT_EQ(desc.bytesPerPixel, c.bytes);
        EXPECT_EQ(desc.width, 240);
        EXPECT_EQ(desc.rowPitch, 512);
        EXPECT_EQ(desc.format, 0);
        EXPECT_EQ(desc.alphaMaskSize, 8);
        EXPECT_EQ(desc.nativeWindow, window);
        EXPECT_EQ(desc.colour, &surface->colour);
        EXPECT_EQ(desc.depthStencil, &surface->depthStencil);
        EXPECT_EQ(desc.multisample, &surface->multisample);
        EXPECT_EQ(desc.vgColorspace, EGL_VG_COLORSPACE_sRGB);
    }
    // The sizes of the configuration (the places of these fields on the
    // phone are checked where the descriptor is declared).
    EglConfigRecord config;
    configBuild(config, 12, nullptr);
    EglSurfaceDesc desc;
    surfaceDescBuild(desc, surface, config);
    EXPECT_EQ(desc.redSize, 8);
    EXPECT_EQ(desc.alphaSize, 8);
    EXPECT_EQ(desc.bytesPerPixel, 4);
    EXPECT_EQ(desc.depthSize, 24);
    EXPECT_EQ(desc.stencilSize, 8);
    EXPECT_EQ(desc.nativeWindow, window);
    // A pbuffer has no native window.
    surface->type = SURFACE_PBUFFER;
    surfaceDescBuild(desc, surface, config);
    EXPECT_EQ(desc.nativeWindow, nullptr);
    EXPECT_EQ(desc.colour, &surface->colour);
    surface->type = SURFACE_WINDOW;
    lockRelease(surface->lock);
    host::destroyTestWindow(window);
}

// A locked pbuffer answers the whole address of its colour buffer through
// the integer query: one EGLAttrib through the value pointer, nothing
// beyond it.
TEST_F(EglInternalsTest, LockedPbufferAnswersItsColourAddress) {
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface handle = veglDrvAPI_eglCreatePbufferSurface(display, 12, size);
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(veglDrvAPI_eglLockSurfaceKHR(display, handle, nullptr), EGL_TRUE);
    struct {
        EGLAttrib value;
        EGLint after;
    } answer{0, 0x5A5A5A5A};
    ASSERT_EQ(veglDrvAPI_eglQuerySurface(display, handle, EGL_BITMAP_POINTER_KHR,
                                         reinterpret_cast<EGLint*>(&answer.value)),
              EGL_TRUE);
    EXPECT_EQ(answer.after, 0x5A5A5A5A);
    {
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        SurfaceRef surface(surfaceLookup(ref.get(), handle));
        ASSERT_TRUE(surface);
        ASSERT_NE(surface->colour.cpuAddress, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(answer.value), surface->colour.cpuAddress);
    }
    EXPECT_EQ(veglDrvAPI_eglDestroySurface(display, handle), EGL_TRUE);
}

// A context destroyed while current is freed by its last user through its
// own display, even when the thread's current display is gone: the thread
// named an unknown display last, and the display was terminated meanwhile.
// The texture binding of a pbuffer to the dying context is forgotten; a
// binding to another context stays.
TEST_F(EglInternalsTest, DeadContextUnbindsThroughItsOwnDisplay) {
    auto makeContext = [this](int esClient) {
        auto* context = new (os_calloc(1, sizeof(EglContext))) EglContext{};
        EXPECT_TRUE(lockCreate(context->lock));
        context->lock->members = 1;  // a share group of one, as eglCreateContext makes it
        context->clientVersion = 1;
        context->esClientContext = reinterpret_cast<void*>(std::uintptr_t(esClient));
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        EglLock* listLock = ref->contextListLock.load();
        lockEnter(listLock);
        contextLink(ref.get(), context);
        lockLeave(listLock);
        return context;
    };
    EglContext* dying = makeContext(0x10);
    EglContext* other = makeContext(0x20);
    dying->count.addUser();  // both current to a thread
    other->count.addUser();
    const EGLint size[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, EGL_NONE};
    EGLSurface first = veglDrvAPI_eglCreatePbufferSurface(display, 12, size);
    EGLSurface second = veglDrvAPI_eglCreatePbufferSurface(display, 12, size);
    EglSurface* pbuffers[2] = {};
    {
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        SurfaceRef a(surfaceLookup(ref.get(), first));
        SurfaceRef b(surfaceLookup(ref.get(), second));
        a->tail.pbuffer.boundContext = dying;
        b->tail.pbuffer.boundContext = other;
        a->count.addUser();  // current too
        b->count.addUser();
        pbuffers[0] = a.get();
        pbuffers[1] = b.get();
    }
    // A third context that no thread uses, with a current pbuffer bound to
    // it: the termination destroys the context and the binding goes first.
    EglContext* unused = makeContext(0x30);
    EGLSurface third = veglDrvAPI_eglCreatePbufferSurface(display, 12, size);
    EglSurface* thirdSurface = nullptr;
    {
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        SurfaceRef c(surfaceLookup(ref.get(), third));
        c->tail.pbuffer.boundContext = unused;
        c->count.addUser();
        thirdSurface = c.get();
    }
    // The termination marks what is current dead and keeps the display.
    ASSERT_EQ(veglDrvAPI_eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(thirdSurface->tail.pbuffer.boundContext, nullptr);
    EXPECT_EQ(veglDrvAPI_eglQueryString(99, EGL_VENDOR), nullptr);
    EXPECT_EQ(threadStateGet(state)->currentDisplay.load(), nullptr);
    EXPECT_TRUE(dying->count.dead());

    contextUnbind(state, dying);  // its last user: frees it
    EXPECT_EQ(pbuffers[0]->tail.pbuffer.boundContext, nullptr);
    EXPECT_EQ(pbuffers[1]->tail.pbuffer.boundContext, other);
    EGLint contexts = -1;
    ASSERT_EQ(veglDrvAPI_eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    ASSERT_EQ(veglDrvAPI_eglGetContexts(display, nullptr, 0, &contexts), EGL_TRUE);
    EXPECT_EQ(contexts, 1);
    contextUnbind(state, other);
    surfaceUnbind(state, pbuffers[0]);
    surfaceUnbind(state, pbuffers[1]);
    surfaceUnbind(state, thirdSurface);
    ASSERT_EQ(veglDrvAPI_eglGetContexts(display, nullptr, 0, &contexts), EGL_TRUE);
    EXPECT_EQ(contexts, 0);
    EGLint surfaces = -1;
    ASSERT_EQ(veglDrvAPI_eglGetSurfaces(display, nullptr, 0, &surfaces), EGL_TRUE);
    EXPECT_EQ(surfaces, 0);
}

// A pbuffer on an OpenVG image: found through the context that owns the
// image, described by the OpenVG library, matched against the config; the
// image's memory is shared, not copied, and stays the image's.
TEST_F(EglInternalsTest, PbufferFromOpenVgImage) {
    ClientSlot* vg = clientTableLoad(state, CLIENT_OPENVG);
    ASSERT_NE(vg, nullptr);
    std::uintptr_t flip = 0;
    void* vgClient = clientSlot<VgCreateContextFn>(vg, VG_CREATE_CONTEXT)(nullptr, state->device1,
                                                                          &state->callbacks, &flip);
    ASSERT_NE(vgClient, nullptr);
    auto* owner = new (os_calloc(1, sizeof(EglContext))) EglContext{};
    ASSERT_TRUE(lockCreate(owner->lock));
    owner->lock->members = 1;
    owner->vgClientContext = vgClient;
    owner->flipHandle = flip;
    {
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        lockEnter(ref->contextListLock.load());
        contextLink(ref.get(), owner);
        lockLeave(ref->contextListLock.load());
    }
    HMODULE openVg = LoadLibraryW(u"libOpenVG.dll");
    auto createImage =
        reinterpret_cast<std::uintptr_t (*)(void*, EGLint, EGLint, EGLint, EGLint, EGLint, EGLint)>(
            GetProcAddressW(openVg, u"clientTestCreateVgImage"));
    auto destroyImage = reinterpret_cast<void (*)(std::uintptr_t)>(
        GetProcAddressW(openVg, u"clientTestDestroyVgImage"));
    ASSERT_NE(createImage, nullptr);
    std::uintptr_t image = createImage(vgClient, 20, 10, 8, 8, 8, 8);
    std::uintptr_t stranger = createImage(nullptr, 4, 4, 8, 8, 8, 8);
    ASSERT_NE(image, 0u);
    EXPECT_EQ(host::pxlLiveAllocations(), 4);

    EXPECT_EQ(
        veglDrvAPI_eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, image, 7, nullptr),
        0u);
    EXPECT_EQ(veglDrvAPI_eglGetError(), EGL_BAD_MATCH);  // 565 against an 8888 image
    EXPECT_EQ(veglDrvAPI_eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, stranger, 12,
                                                          nullptr),
              0u);
    EXPECT_EQ(veglDrvAPI_eglGetError(), EGL_BAD_ACCESS);  // no context owns it
    host::trace("clientapi").clear();
    EGLSurface surface =
        veglDrvAPI_eglCreatePbufferFromClientBuffer(display, EGL_OPENVG_IMAGE, image, 12, nullptr);
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(veglDrvAPI_eglGetError(), EGL_SUCCESS);
    EXPECT_EQ(host::trace("clientapi").linesStartingWith("openvg.imageUsePbuffer").size(), 1u);
    EGLint value = -1;
    veglDrvAPI_eglQuerySurface(display, surface, EGL_SURFACE_TYPE, &value);
    EXPECT_EQ(value, 0);
    veglDrvAPI_eglQuerySurface(display, surface, EGL_WIDTH, &value);
    EXPECT_EQ(value, 20);
    veglDrvAPI_eglQuerySurface(display, surface, EGL_TEXTURE_FORMAT, &value);
    EXPECT_EQ(value, EGL_NO_TEXTURE);
    {
        DisplayRef ref = displayLookup(state, threadStateGet(state), display);
        SurfaceRef pbuffer(surfaceLookup(ref.get(), surface));
        EglConfigRecord config;
        configBuild(config, 12, nullptr);
        EglSurfaceDesc desc;
        surfaceDescBuild(desc, pbuffer.get(), config);
        EXPECT_EQ(desc.format, 12);
        EXPECT_EQ(desc.redShift, 24);  // the image's own layout
        EXPECT_EQ(desc.alphaShift, 0);
        EXPECT_TRUE(gpuMemoryHeld(pbuffer->colour));
    }
    EXPECT_EQ(veglDrvAPI_eglDestroySurface(display, surface), EGL_TRUE);
    EXPECT_EQ(host::trace("clientapi").linesStartingWith("openvg.imageReleaseAny").size(), 1u);
    EXPECT_EQ(host::pxlLiveAllocations(), 4);  // still the images'
    destroyImage(image);
    destroyImage(stranger);
    FreeLibrary(openVg);
}

// The display driver's flipping entries: missing ones are not called (the
// wait callback then answers its first argument); the driver is loaded
// once, on first need, and stays.
TEST(EglDisplayDriverTest, OptionalEntries) {
    host::resetFailures();
    host::clearTraces();
    host::failAlways("module:ddi");
    flipInitialize(0x1001);
    swapIntervalSet(0x1001, 1);
    EXPECT_EQ(claimFreeBufferCallback(5, 6), 5u);
    flipTerminate(0x1001);
    EXPECT_EQ(host::moduleLoadCount(u"ddi.dll"), 0);
    EXPECT_TRUE(host::trace("ddi").lines().empty());

    host::failAlways("module:ddi", false);
    host::failAlways("entry:ddi!SetSwapInterval");
    flipInitialize(0x1001);
    swapIntervalSet(0x1001, 1);  // switched off: not called
    host::failAlways("entry:ddi!SetSwapInterval", false);
    swapIntervalSet(0x1001, 0);  // resolved now
    EXPECT_EQ(claimFreeBufferCallback(7, 8), 7u);
    flipTerminate(0x1001);
    std::vector<std::string> expected = {"InitializeFlipping 0x1001", "SetSwapInterval 0x1001 0",
                                         "ClaimFreeBuffer 7 8", "TerminateFlipping 0x1001"};
    EXPECT_EQ(host::trace("ddi").lines(), expected);
    EXPECT_EQ(host::moduleLoadCount(u"ddi.dll"), 1);
    auto openFlips =
        reinterpret_cast<int (*)()>(GetProcAddressW(LoadLibraryW(u"ddi.dll"), u"ddiTestOpenFlips"));
    ASSERT_NE(openFlips, nullptr);
    EXPECT_EQ(openFlips(), 0);
    EXPECT_EQ(host::moduleLoadCount(u"ddi.dll"), 2);
    host::resetFailures();
}

// The users/dead word: the last user of a dead object, or the marking of
// an unused one, frees it exactly once.
TEST(EglUseCountTest, LastUserOfDeadObjectFreesOnce) {
    UseCount count;
    count.addUser();
    count.addUser();
    EXPECT_FALSE(count.markDead());  // in use
    EXPECT_FALSE(count.markDead());  // already dead
    EXPECT_FALSE(count.dropUser());
    EXPECT_TRUE(count.dropUser());  // the last user of a dead object
    UseCount unused;
    EXPECT_TRUE(unused.markDead());
    EXPECT_FALSE(unused.markDead());
    UseCount alive;
    alive.addUser();
    EXPECT_FALSE(alive.dropUser());  // not dead: nobody frees
    alive.markDead();
    alive.clearDead();
    EXPECT_FALSE(alive.dead());
}

TEST(EglPaddingTest, RowsArePaddedTo32PixelsAndOverflowFails) {
    EglConfigRecord config;
    configBuild(config, 7, nullptr);  // 565
    DWORD row = 0, rows = 0;
    ASSERT_TRUE(paddedSize(config, 1, 33, row, rows));
    EXPECT_EQ(row, 32u);
    EXPECT_EQ(rows, 64u);
    ASSERT_TRUE(paddedSize(config, 0, 0, row, rows));
    EXPECT_EQ(row, 0u);
    configBuild(config, 12, nullptr);
    EXPECT_FALSE(paddedSize(config, -1, 4, row, rows));
    ASSERT_TRUE(paddedSize(config, 0x7FFFFFFF, 1, row, rows));
    EXPECT_EQ(row, 0x80000000u);
}

}  // namespace
}  // namespace egl
