// Window, pbuffer and pixmap surfaces through the library's exports: creation,
// queries, attributes, destruction and the GPU memory behind them.

#include "EglTestSupport.h"

namespace egltest {
namespace {

// Fixture for tests that need an initialised display and a real native window from their first
// line. Tests that have to change panel settings or GPU limits before the first EGL call cannot
// use it, because SetUp has already made that call; EglPbufferTest exists beside it for those.
class EglSurfaceTest : public EglModuleTest {
protected:
    // The base SetUp comes first because initialisedDisplay goes through the library's exports.
    // The window is 240 x 320 pixels, the size on which the resolution figures in
    // WindowSurfaceQueries rest.
    void SetUp() override {
        EglModuleTest::SetUp();
        display = initialisedDisplay();
        window = host::createTestWindow(10, 20, 240, 320);
    }
    // The reverse of SetUp: the window goes while the base fixture is still in place. A test that
    // leaves surfaces alive on the window relies on the base teardown for them.
    void TearDown() override {
        host::destroyTestWindow(window);
        EglModuleTest::TearDown();
    }

    // Returns what the library wrote, or the initial value if it wrote nothing. A result of 0x7777
    // therefore means the query succeeded but left the output alone. The query itself must
    // succeed, so tests of refused attributes call eglQuerySurface directly.
    EGLint query(EGLSurface surface, EGLint attribute, EGLint initial = 0x7777) {
        EGLint value = initial;
        EXPECT_EQ(egl.eglQuerySurface(display, surface, attribute, &value), EGL_TRUE)
            << "attribute 0x" << std::hex << attribute;
        return value;
    }

    // Handle of native display 0, already initialised. TerminateDestroysSurfaces relies on
    // eglGetDisplay(0) giving the same value again after eglTerminate.
    EGLDisplay display = 0;
    // Owned by the fixture: created in SetUp, destroyed in TearDown. Tests that need a window to
    // disappear make their own.
    HWND window = nullptr;
};

// A window surface: no buffers until it is made current; the resolutions
// come from the window's device capabilities (36 x 48 mm over 240 x 320 px).
TEST_F(EglSurfaceTest, WindowSurfaceQueries) {
    // Taken before the surface is created, so the later check compares against a baseline and not
    // against an assumed count of zero.
    int contexts = host::liveDeviceContexts();
    EGLSurface surface = egl.eglCreateWindowSurface(display, 12, window, nullptr);
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(host::liveDeviceContexts(), contexts);  // the device context went back at once
    EXPECT_EQ(query(surface, EGL_CONFIG_ID), 12);
    EXPECT_EQ(query(surface, EGL_SURFACE_TYPE), 0xFFFB);
    EXPECT_EQ(query(surface, EGL_WIDTH), 0);
    EXPECT_EQ(query(surface, EGL_HEIGHT), 0);
    EXPECT_EQ(query(surface, EGL_LARGEST_PBUFFER), 0x7777);  // not a pbuffer: untouched
    EXPECT_EQ(query(surface, EGL_TEXTURE_FORMAT), 0x7777);
    EXPECT_EQ(query(surface, EGL_TEXTURE_TARGET), 0x7777);
    EXPECT_EQ(query(surface, EGL_MIPMAP_TEXTURE), 0x7777);
    EXPECT_EQ(query(surface, EGL_MIPMAP_LEVEL), 0x7777);
    EXPECT_EQ(query(surface, EGL_RENDER_BUFFER), EGL_BACK_BUFFER);
    // The expected figure is millimetres times 10000 divided by pixels: 36 * 10000 / 240 = 1500
    // across and 48 * 10000 / 320 = 1500 down. Equal resolutions give an aspect ratio of 1,
    // reported as 10000.
    EXPECT_EQ(query(surface, EGL_HORIZONTAL_RESOLUTION), 1500);
    EXPECT_EQ(query(surface, EGL_VERTICAL_RESOLUTION), 1500);
    EXPECT_EQ(query(surface, EGL_PIXEL_ASPECT_RATIO), 10000);
    EXPECT_EQ(query(surface, EGL_SWAP_BEHAVIOR), EGL_BUFFER_DESTROYED);
    // Must stay ahead of the first VG query. It shows that neither creating the surface nor the
    // queries above loaded the module, so the load counted afterwards belongs to
    // EGL_VG_COLORSPACE.
    EXPECT_EQ(host::moduleLoadCount(u"libOpenVG.dll"), 0);
    EXPECT_EQ(query(surface, EGL_VG_COLORSPACE), EGL_VG_COLORSPACE_sRGB);  // loads OpenVG first
    EXPECT_EQ(host::moduleLoadCount(u"libOpenVG.dll"), 1);
    EXPECT_EQ(query(surface, EGL_VG_ALPHA_FORMAT), EGL_VG_ALPHA_FORMAT_NONPRE);
    // Shared by the two refused queries below. The check after them covers both, since a write by
    // either would replace 0x7777. The errors differ: a bitmap attribute is known but wrong for a
    // window surface, while EGL_BUFFER_SIZE is no surface attribute at all.
    EGLint value = 0x7777;
    EXPECT_EQ(egl.eglQuerySurface(display, surface, EGL_BITMAP_POINTER_KHR, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_EQ(egl.eglQuerySurface(display, surface, EGL_BUFFER_SIZE, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(value, 0x7777);
    // EGL_MIPMAP_LEVEL changes nothing on a window and succeeds.
    EXPECT_EQ(egl.eglSurfaceAttrib(display, surface, EGL_MIPMAP_LEVEL, 3), EGL_TRUE);
    EXPECT_EQ(query(surface, EGL_MIPMAP_LEVEL), 0x7777);
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
    // The second destroy finds no such handle. Handles are not reused, so it cannot hit a newer
    // surface by accident.
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
}

// Window attributes: render buffer and the VG settings.
TEST_F(EglSurfaceTest, WindowAttributes) {
    // Each value differs from the default that WindowSurfaceQueries reads back with a null list,
    // so an ignored attribute would show up here.
    const EGLint list[] = {
        EGL_RENDER_BUFFER,   EGL_SINGLE_BUFFER,       EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_LINEAR,
        EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_PRE, EGL_NONE};
    EGLSurface surface = egl.eglCreateWindowSurface(display, 1, window, list);
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(query(surface, EGL_RENDER_BUFFER), EGL_SINGLE_BUFFER);
    EXPECT_EQ(query(surface, EGL_VG_COLORSPACE), EGL_VG_COLORSPACE_LINEAR);
    EXPECT_EQ(query(surface, EGL_VG_ALPHA_FORMAT), EGL_VG_ALPHA_FORMAT_PRE);
    EXPECT_EQ(egl.eglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED),
              EGL_TRUE);
    EXPECT_EQ(query(surface, EGL_SWAP_BEHAVIOR), EGL_BUFFER_PRESERVED);
    // EGL_BACK_BUFFER is a legal value for EGL_RENDER_BUFFER but not for EGL_SWAP_BEHAVIOR. The
    // refusal has to keep the setting made just before, which is why preserved is set first: it is
    // not the default.
    EXPECT_EQ(egl.eglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BACK_BUFFER),
              EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    EXPECT_EQ(query(surface, EGL_SWAP_BEHAVIOR), EGL_BUFFER_PRESERVED);
}

// The VG attributes need the OpenVG library; without it they fail with
// EGL_BAD_ALLOC and leave the value alone.
TEST_F(EglSurfaceTest, VgAttributesNeedOpenVg) {
    EGLSurface surface = egl.eglCreateWindowSurface(display, 12, window, nullptr);
    // Stays in force until switched off below, so both the query and eglBindAPI meet a failing
    // module load.
    host::failAlways("module:libopenvg");
    EGLint value = 0x7777;
    EXPECT_EQ(egl.eglQuerySurface(display, surface, EGL_VG_COLORSPACE, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ALLOC);
    EXPECT_EQ(value, 0x7777);
    EXPECT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_ALLOC);
    // A failed bind must not change the thread's current API, which is still the initial OpenGL
    // ES.
    EXPECT_EQ(egl.eglQueryAPI(), static_cast<EGLenum>(EGL_OPENGL_ES_API));
    EXPECT_EQ(query(surface, EGL_WIDTH), 0);  // the surface is still there
    // The earlier failure is not remembered: once the module can load again, the next VG query on
    // the same surface succeeds.
    host::failAlways("module:libopenvg", false);
    EXPECT_EQ(query(surface, EGL_VG_ALPHA_FORMAT), EGL_VG_ALPHA_FORMAT_NONPRE);
}

// A window that is gone is refused; so is anything that is not a window.
TEST_F(EglSurfaceTest, NativeWindowMustBeValid) {
    // Created and destroyed at once, so the handle has the form of a real window handle but no
    // longer names one.
    HWND gone = host::createTestWindow(0, 0, 16, 16);
    host::destroyTestWindow(gone);
    HBITMAP bitmap = host::createTestBitmap(4, 4, 32);
    // Four kinds of bad handle: a destroyed window, null, a live GDI object of another type, and a
    // number that came from no create call. The error is read on each pass because eglGetError
    // reports it only once.
    for (HWND bad : {gone, static_cast<HWND>(nullptr), reinterpret_cast<HWND>(bitmap),
                     reinterpret_cast<HWND>(std::uintptr_t{0xDEAD0000})}) {
        EXPECT_EQ(egl.eglCreateWindowSurface(display, 12, bad, nullptr), 0u);
        EXPECT_EQ(error(), EGL_BAD_NATIVE_WINDOW);
    }
    DeleteObject(bitmap);
}

// One row of the pbuffer table: the host settings and attributes going in, then the expected
// outcome. When an error is expected, the width, height and allocations are not compared, because
// the test returns before reaching them.
struct PbufferCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and limited to
    // characters that googletest accepts.
    const char* name;
    EGLConfig config;
    DWORD panelWord0;
    DWORD gpuLimit;  // 0: none
    // Written without the closing EGL_NONE, which the test appends. An empty vector thus becomes a
    // list holding just the terminator, not a null pointer.
    std::vector<EGLint> attributes;
    EGLint error;  // EGL_SUCCESS: created
    EGLint width;  // as queried
    EGLint height;
    // Trace lines in call order, cut before the " -> " result so that handle numbers don't matter.
    // The number of entries is also the number of buffers that must be alive while the surface
    // exists.
    std::vector<std::string> allocations;  // pxl_memory_alloc calls that succeeded
};

// Derives from EglModuleTest directly, so no EGL call has been made when the body starts and each
// row can set up the host first.
class EglPbufferTest : public EglModuleTest, public ::testing::WithParamInterface<PbufferCase> {};

// Pbuffer sizes: clamping, power-of-two textures, row padding to 32 pixels,
// multisample buffers and halving against the GPU's limit.
TEST_P(EglPbufferTest, SizeAndMemory) {
    const PbufferCase& c = GetParam();
    // Both host settings go in before initialisedDisplay, as the first EGL call already reads the
    // panel settings.
    host::panelSettings().words[0] = c.panelWord0;
    host::setPxlMemoryLimit(c.gpuLimit);
    EGLDisplay display = initialisedDisplay();
    std::vector<EGLint> list = c.attributes;
    list.push_back(EGL_NONE);
    // Drops the trace of opening the library and the display, leaving only what creating the
    // surface does.
    host::clearTraces();
    EGLSurface surface = egl.eglCreatePbufferSurface(display, c.config, list.data());
    // Read straight after the creation, because the next entry point would record EGL_SUCCESS over
    // the error.
    EXPECT_EQ(error(), c.error);
    std::vector<std::string> allocations;
    // Only lines with a "-> #" handle count as successful. A refused attempt on the way to a
    // smaller size is therefore left out of the comparison.
    for (const std::string& line : host::trace("pxl").linesStartingWith("pxl_memory_alloc"))
        if (line.find("-> #") != std::string::npos)
            allocations.push_back(line.substr(0, line.find(" -> ")));
    if (c.error != EGL_SUCCESS) {
        EXPECT_EQ(surface, 0u);
        EXPECT_EQ(host::pxlLiveAllocations(), 0);
        return;
    }
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(allocations, c.allocations);
    EGLint width = 0, height = 0;
    egl.eglQuerySurface(display, surface, EGL_WIDTH, &width);
    egl.eglQuerySurface(display, surface, EGL_HEIGHT, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    // Ties the trace to the live count: every buffer allocated for the surface is still held, and
    // the destroy below must release them all.
    EXPECT_EQ(host::pxlLiveAllocations(), static_cast<int>(c.allocations.size()));
    EXPECT_EQ(egl.eglDestroySurface(display, surface), EGL_TRUE);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
}

using Lines = std::vector<std::string>;

// Sizes follow from padding both sides to 32 pixels. Config 12 takes 4 bytes per pixel: 64 * 64 *
// 4 = 16384, and 2048 x 1 becomes 2048 * 32 * 4 = 262144. Config 1 takes 2 bytes: 10 x 10 becomes
// 32 * 32 * 2 = 2048. In "halvedToLimit", 2048 x 2048 needs 16777216 bytes and 1024 x 1024 needs
// 4194304, both above 1 << 20; 512 x 512 needs exactly 1048576 and is accepted, so the limit is
// inclusive. Without EGL_LARGEST_PBUFFER an oversized request fails with EGL_BAD_ALLOC and is not
// reduced.
INSTANTIATE_TEST_SUITE_P(
    Pbuffers, EglPbufferTest,
    ::testing::Values(
        PbufferCase{"rgba8888",
                    12,
                    0,
                    0,
                    {EGL_WIDTH, 64, EGL_HEIGHT, 64},
                    EGL_SUCCESS,
                    64,
                    64,
                    Lines{"pxl_memory_alloc 0 16384 0xC0000"}},
        PbufferCase{"padded4444",
                    1,
                    0,
                    0,
                    {EGL_WIDTH, 10, EGL_HEIGHT, 10},
                    EGL_SUCCESS,
                    10,
                    10,
                    Lines{"pxl_memory_alloc 0 2048 0xC0000"}},
        PbufferCase{"empty", 12, 0, 0, {}, EGL_SUCCESS, 0, 0, Lines{}},
        PbufferCase{"largestClamps",
                    12,
                    0,
                    0,
                    {EGL_WIDTH, 3000, EGL_HEIGHT, 1, EGL_LARGEST_PBUFFER, 1},
                    EGL_SUCCESS,
                    2048,
                    1,
                    Lines{"pxl_memory_alloc 0 262144 0xC0000"}},
        PbufferCase{
            "tooWide", 12, 0, 0, {EGL_WIDTH, 3000, EGL_HEIGHT, 1}, EGL_BAD_ALLOC, 0, 0, Lines{}},
        PbufferCase{"textureNotPowerOfTwo",
                    12,
                    0,
                    0,
                    {EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGB, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D,
                     EGL_WIDTH, 100, EGL_HEIGHT, 64},
                    EGL_BAD_ATTRIBUTE,
                    0,
                    0,
                    Lines{}},
        PbufferCase{"textureRoundedDown",
                    12,
                    0,
                    0,
                    {EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGB, EGL_TEXTURE_TARGET, EGL_TEXTURE_2D,
                     EGL_WIDTH, 100, EGL_HEIGHT, 64, EGL_LARGEST_PBUFFER, 1},
                    EGL_SUCCESS,
                    64,
                    64,
                    Lines{"pxl_memory_alloc 0 16384 0xC0000"}},
        PbufferCase{"formatWithoutTarget",
                    12,
                    0,
                    0,
                    {EGL_TEXTURE_FORMAT, EGL_TEXTURE_RGBA},
                    EGL_BAD_ATTRIBUTE,
                    0,
                    0,
                    Lines{}},
        PbufferCase{"bindAndMipmap",
                    12,
                    0,
                    0,
                    {EGL_BIND_TO_TEXTURE_RGBA, 1, EGL_MIPMAP_TEXTURE, 1},
                    EGL_BAD_ATTRIBUTE,
                    0,
                    0,
                    Lines{}},
        PbufferCase{"negativeWidth", 12, 0, 0, {EGL_WIDTH, -1}, EGL_BAD_ATTRIBUTE, 0, 0, Lines{}},
        PbufferCase{"fourSamples",
                    25,
                    0x1000000,
                    0,
                    {EGL_WIDTH, 10, EGL_HEIGHT, 10},
                    EGL_SUCCESS,
                    10,
                    10,
                    Lines{"pxl_memory_alloc 0 8192 0xC0000", "pxl_memory_alloc 0 4096 0xC0000"}},
        PbufferCase{"fourSamplesWithoutPanelBits",
                    25,
                    0,
                    0,
                    {EGL_WIDTH, 10, EGL_HEIGHT, 10},
                    EGL_SUCCESS,
                    10,
                    10,
                    Lines{"pxl_memory_alloc 0 4096 0xC0000"}},
        PbufferCase{"halvedToLimit",
                    12,
                    0,
                    1 << 20,
                    {EGL_WIDTH, 2048, EGL_HEIGHT, 2048, EGL_LARGEST_PBUFFER, 1},
                    EGL_SUCCESS,
                    512,
                    512,
                    Lines{"pxl_memory_alloc 0 1048576 0xC0000"}},
        PbufferCase{"limitWithoutLargest",
                    12,
                    0,
                    1 << 20,
                    {EGL_WIDTH, 2048, EGL_HEIGHT, 2048},
                    EGL_BAD_ALLOC,
                    0,
                    0,
                    Lines{}},
        PbufferCase{"nothingFits",
                    12,
                    0,
                    1,
                    {EGL_WIDTH, 64, EGL_HEIGHT, 64, EGL_LARGEST_PBUFFER, 1},
                    EGL_BAD_ALLOC,
                    0,
                    0,
                    Lines{}}),
    [](const ::testing::TestParamInfo<PbufferCase>& param) { return param.param.name; });

// Pbuffer queries and the mipmap level of a texture pbuffer (clamped to 0..11).
TEST_F(EglSurfaceTest, PbufferQueriesAndMipmapLevel) {
    // Format and target are given together, since one without the other is refused, and both sides
    // are powers of two as a texture requires.
    const EGLint list[] = {EGL_WIDTH,
                           32,
                           EGL_HEIGHT,
                           16,
                           EGL_TEXTURE_FORMAT,
                           EGL_TEXTURE_RGBA,
                           EGL_TEXTURE_TARGET,
                           EGL_TEXTURE_2D,
                           EGL_MIPMAP_TEXTURE,
                           1,
                           EGL_NONE};
    EGLSurface surface = egl.eglCreatePbufferSurface(display, 12, list);
    ASSERT_NE(surface, 0u);
    EXPECT_EQ(query(surface, EGL_SURFACE_TYPE), 0xFFFA);
    EXPECT_EQ(query(surface, EGL_LARGEST_PBUFFER), 0);
    EXPECT_EQ(query(surface, EGL_TEXTURE_FORMAT), EGL_TEXTURE_RGBA);
    EXPECT_EQ(query(surface, EGL_TEXTURE_TARGET), EGL_TEXTURE_2D);
    EXPECT_EQ(query(surface, EGL_MIPMAP_TEXTURE), 1);
    EXPECT_EQ(query(surface, EGL_RENDER_BUFFER), EGL_BACK_BUFFER);
    EXPECT_EQ(query(surface, EGL_SWAP_BEHAVIOR), 0);  // only window surfaces start with one
    // A pbuffer has no window to take device capabilities from, so the resolution and aspect ratio
    // read -1, the value EGL uses for unknown.
    EXPECT_EQ(query(surface, EGL_HORIZONTAL_RESOLUTION), -1);
    EXPECT_EQ(query(surface, EGL_PIXEL_ASPECT_RATIO), -1);
    // One value beyond each end of the range: 20 is stored as 11 and -4 as 0. Neither counts as an
    // error.
    EXPECT_EQ(egl.eglSurfaceAttrib(display, surface, EGL_MIPMAP_LEVEL, 20), EGL_TRUE);
    EXPECT_EQ(query(surface, EGL_MIPMAP_LEVEL), 11);
    EXPECT_EQ(egl.eglSurfaceAttrib(display, surface, EGL_MIPMAP_LEVEL, -4), EGL_TRUE);
    EXPECT_EQ(query(surface, EGL_MIPMAP_LEVEL), 0);

    // A null list gives a pbuffer without a texture. Setting its mipmap level succeeds but stores
    // nothing, so 5 reads back as 0. Unlike on a window, the query does write a value.
    EGLSurface plain = egl.eglCreatePbufferSurface(display, 12, nullptr);
    EXPECT_EQ(query(plain, EGL_TEXTURE_TARGET), EGL_NO_TEXTURE);
    EXPECT_EQ(egl.eglSurfaceAttrib(display, plain, EGL_MIPMAP_LEVEL, 5), EGL_TRUE);
    EXPECT_EQ(query(plain, EGL_MIPMAP_LEVEL), 0);
    EGLint value = 0;
    EXPECT_EQ(egl.eglQuerySurface(display, plain, EGL_BITMAP_PITCH_KHR, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
}

// No catalogue configuration can render to a pixmap.
TEST_F(EglSurfaceTest, PixmapSurfacesAreRefusedForEveryConfig) {
    // A valid bitmap, so the refusals below come from the configuration and not from the native
    // pixmap.
    HBITMAP bitmap = host::createTestBitmap(16, 16, 32);
    for (EGLConfig config = 1; config <= 36; ++config) {
        EXPECT_EQ(egl.eglCreatePixmapSurface(display, config, bitmap, nullptr), 0u);
        EXPECT_EQ(error(), EGL_BAD_MATCH) << "config " << config;
    }
    // The catalogue ends at 36. The first number past it is an unknown configuration, which gives
    // a different error from a known one that cannot match.
    EXPECT_EQ(egl.eglCreatePixmapSurface(display, 37, bitmap, nullptr), 0u);
    EXPECT_EQ(error(), EGL_BAD_CONFIG);
    DeleteObject(bitmap);
}

// Destroying surfaces gives back every GPU buffer; other surfaces stay.
TEST_F(EglSurfaceTest, DestroyFreesEveryBuffer) {
    const EGLint size[] = {EGL_WIDTH, 100, EGL_HEIGHT, 50, EGL_NONE};
    std::vector<EGLSurface> surfaces;
    for (EGLConfig config : {1u, 12u, 25u, 36u})
        surfaces.push_back(egl.eglCreatePbufferSurface(display, config, size));
    surfaces.push_back(egl.eglCreateWindowSurface(display, 12, window, nullptr));
    // One buffer for each of the four pbuffers; config 25 needs a second one only when the panel
    // bits for multisampling are set. The window surface adds none, as it has no buffers before it
    // is made current.
    EXPECT_EQ(host::pxlLiveAllocations(), 4);
    EXPECT_EQ(egl.eglDestroySurface(display, surfaces[1]), EGL_TRUE);
    EXPECT_EQ(host::pxlLiveAllocations(), 3);
    EXPECT_EQ(query(surfaces[2], EGL_WIDTH), 100);
    // The list still holds surfaces[1], destroyed above. That call simply fails, and its result is
    // ignored.
    for (EGLSurface surface : surfaces) egl.eglDestroySurface(display, surface);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    // Starts at -1 so that the zero below must have been written by the library.
    EGLint count = -1;
    EXPECT_EQ(egl.eglGetSurfaces(display, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
}

// eglTerminate destroys every surface and frees their memory. A display
// that nothing else uses goes with them: its handle names no display until
// eglGetDisplay makes it again, and the old surface handles name nothing.
TEST_F(EglSurfaceTest, TerminateDestroysSurfaces) {
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface pbuffer = egl.eglCreatePbufferSurface(display, 12, size);
    EGLSurface windowSurface = egl.eglCreateWindowSurface(display, 12, window, nullptr);
    ASSERT_NE(pbuffer, 0u);
    ASSERT_NE(windowSurface, 0u);
    // This was the only initialised display and one thread made every call, so the library's
    // global state goes too, and the next call builds it afresh.
    ASSERT_EQ(egl.eglTerminate(display), EGL_TRUE);
    EXPECT_EQ(host::pxlLiveAllocations(), 0);
    EGLint value = 0;
    // The same old surface handle is tried at three stages and fails differently each time: no
    // such display, then a display not initialised, then an initialised display without that
    // surface. The order shows that the display is checked before the surface is looked up.
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_DISPLAY);
    EXPECT_EQ(egl.eglGetDisplay(0), display);
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_NOT_INITIALIZED);
    EXPECT_EQ(egl.eglTerminate(display), EGL_TRUE);  // not initialised: no error
    EXPECT_EQ(error(), EGL_SUCCESS);
    ASSERT_EQ(egl.eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_EQ(egl.eglCreatePbufferSurface(display, 12, size), 1u);  // a new display counts from 1
}

// Allocation failures while making a surface leave nothing behind.
TEST_F(EglSurfaceTest, AllocationFailuresLeaveNothing) {
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    // The record, the flip-chain holder, the lock and its critical section.
    for (unsigned n = 1; n <= 4; ++n) {
        PlatformHoldings before = PlatformHoldings::now();
        host::failNth("os_malloc", n);
        EXPECT_EQ(egl.eglCreateWindowSurface(display, 12, window, nullptr), 0u) << n;
        EXPECT_EQ(error(), EGL_BAD_ALLOC);
        expectSameHoldings(before, PlatformHoldings::now());
    }
    // A pbuffer of this size makes three such allocations to the window's four. If creation gains
    // or loses an allocation, both loop bounds need to follow.
    for (unsigned n = 1; n <= 3; ++n) {
        PlatformHoldings before = PlatformHoldings::now();
        host::failNth("os_malloc", n);
        EXPECT_EQ(egl.eglCreatePbufferSurface(display, 12, size), 0u) << n;
        EXPECT_EQ(error(), EGL_BAD_ALLOC);
        expectSameHoldings(before, PlatformHoldings::now());
    }
    // Clears the failure settings before the final creation, which shows that the display still
    // works after all the failed attempts.
    host::resetFailures();
    EXPECT_NE(egl.eglCreatePbufferSurface(display, 12, size), 0u);
}

}  // namespace
}  // namespace egltest
