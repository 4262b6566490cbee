// Bad input: unknown handles of each kind, the wrong display, attribute
// lists with unknown names or bad values, null output pointers and negative
// sizes. Each call gives its specified EGL error and changes nothing: no
// surface appears or goes, no memory is taken, and output buffers stay
// untouched.

#include <functional>

#include "EglTestSupport.h"

namespace egltest {
namespace {

// The fixture keeps three displays in different states: two initialised and one only named. Both
// surfaces belong to the first display and the second has none, so a row can make exactly one
// argument wrong while the others stay valid. No context is made here, which the tests rely on for
// "nothing current" and for context counts of 0.
class EglBadInputTest : public EglModuleTest {
protected:
    void SetUp() override {
        EglModuleTest::SetUp();
        display = initialisedDisplay(0);
        other = initialisedDisplay(1);
        // Asking for the display without initialising it gives a handle the library knows, so
        // calls on it must answer EGL_NOT_INITIALIZED and not EGL_BAD_DISPLAY. It also counts as
        // the third display in NegativeSizesWriteNothing.
        uninitialised = egl.eglGetDisplay(2);
        window = host::createTestWindow(0, 0, 32, 32);
        bitmap = host::createTestBitmap(8, 8, 32);
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        // The pbuffer and the window surface both use config 12. A context of config 12 would
        // match them, while one of config 9 is used later to force a mismatch.
        pbuffer = egl.eglCreatePbufferSurface(display, 12, size);
        windowSurface = egl.eglCreateWindowSurface(display, 12, window, nullptr);
        // A fatal failure here ends SetUp and GoogleTest skips the test body, so the rows never
        // run with a surface handle of 0. TearDown still runs in that case.
        ASSERT_NE(pbuffer, 0u);
        ASSERT_NE(windowSurface, 0u);
        // The OpenVG library loaded before, so that its loading is no change.
        ASSERT_EQ(egl.eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
        // The bound API decides which kind of context eglCreateContext makes. Later tests ask for
        // client version 2, so OpenGL ES has to be the API left bound when set-up ends.
        ASSERT_EQ(egl.eglBindAPI(EGL_OPENGL_ES_API), EGL_TRUE);
        // Reading the error last shows that set-up left none pending, so the first error a test
        // reads comes from its own calls.
        ASSERT_EQ(error(), EGL_SUCCESS);
    }
    // Runs in the reverse order of SetUp: the GDI bitmap and the window go first, the base class
    // last. The surfaces are not destroyed by hand, so windowSurface has not been given up when
    // its window is destroyed.
    void TearDown() override {
        DeleteObject(bitmap);
        host::destroyTestWindow(window);
        EglModuleTest::TearDown();
    }

    // What a failed call must leave as it was.
    struct Snapshot {
        // Counts the surfaces of `display`, 2 after set-up. A creation that failed but left its
        // surface behind would make it 3.
        EGLint surfaces;
        // Counted apart because some rows pass `other` together with a surface of `display`; an
        // effect on the wrong display would not show in the first count.
        EGLint otherSurfaces;
        PlatformHoldings holdings;
        // Width of the pbuffer. It guards the row that tries to set EGL_WIDTH to 64 through
        // eglSurfaceAttrib, which must be refused without storing the value.
        EGLint width;
        // Swap behaviour of the window surface. It guards the row that passes EGL_BACK_BUFFER as a
        // swap behaviour.
        EGLint swapBehaviour;
        EGLint contexts;
        EGLint images;
        // The calling thread's current context, so that a refused eglMakeCurrent cannot have bound
        // or released something on its way to the error.
        EGLContext current;
        // The defaulted comparison covers every member, including the platform holdings. A field
        // added to the struct is compared without further work, but snapshot() has to fill it or
        // it stays 0 on both sides.
        bool operator==(const Snapshot&) const = default;
    };

public:
    // Reads the state through the public entry points. A null array with size 0 asks the list
    // functions for the count alone. The struct starts zeroed, so a query that writes nothing
    // leaves a fixed 0 and not a random word that would make two snapshots differ.
    Snapshot snapshot() {
        Snapshot s{};
        egl.eglGetSurfaces(display, nullptr, 0, &s.surfaces);
        egl.eglGetSurfaces(other, nullptr, 0, &s.otherSurfaces);
        egl.eglQuerySurface(display, pbuffer, EGL_WIDTH, &s.width);
        egl.eglQuerySurface(display, windowSurface, EGL_SWAP_BEHAVIOR, &s.swapBehaviour);
        egl.eglGetContexts(display, nullptr, 0, &s.contexts);
        egl.eglGetImagesKHR(display, nullptr, 0, &s.images);
        s.current = egl.eglGetCurrentContext();
        s.holdings = PlatformHoldings::now();
        // Reading the error resets it. Anything the queries above raised is dropped here, so the
        // error read after the next call belongs to that call alone.
        egl.eglGetError();
        return s;
    }

public:
    // These are public because the rows reach them through an EglBadInputTest reference. TEST_F
    // bodies live in a derived class, and C++ allows protected access there only through the
    // derived type.
    EGLDisplay display = 0, other = 0, uninitialised = 0;
    HWND window = nullptr;
    HBITMAP bitmap = nullptr;
    EGLSurface pbuffer = 0, windowSurface = 0;
};

// One row of the table. The lambda judges the return value and, where there is one, the output
// word; the loop that runs the rows judges the error code and the unchanged state. `what` labels
// the failure messages, since all rows share the same EXPECT lines.
struct BadCall {
    const char* what;
    EGLint error;
    // Makes the call; true when it answered its failure value.
    std::function<bool(EglBadInputTest&, EglFunctions&)> call;
};

// Output words that a failing call must not write.
constexpr EGLint UNTOUCHED = 0x5A5A5A5A;

// Every row runs on the same fixture with no reset between them, so a row must not need what an
// earlier one did. Rows are built so that the error names one fault; where a call has two, the
// expected code fixes which check comes first.
TEST_F(EglBadInputTest, EveryBadInputGivesItsErrorAndChangesNothing) {
    // Must not be the handle of a live window. It is an EGLint, so its use widens it through
    // std::uintptr_t before the cast to HWND, which is a 64-bit pointer on the 64-bit build.
    const EGLint bogusWindow = 0x0BAD0000;
    auto h = [](HWND w) { return w; };
    const std::vector<BadCall> calls = {
        // Unknown or wrong displays.
        {"query string, no display", EGL_BAD_DISPLAY,
         [](auto& t, auto& egl) { return egl.eglQueryString(0, EGL_VENDOR) == nullptr; }},
        {"query string, unknown display", EGL_BAD_DISPLAY,
         [](auto& t, auto& egl) { return egl.eglQueryString(99, EGL_VENDOR) == nullptr; }},
        {"initialize, unknown display", EGL_BAD_DISPLAY,
         [](auto& t, auto& egl) {
             // The output word is filled beforehand and compared afterwards. Returning the failure
             // value is not enough: a function that wrote the version before checking the display
             // would fail this row.
             EGLint major = UNTOUCHED;
             return egl.eglInitialize(99, &major, nullptr) == EGL_FALSE && major == UNTOUCHED;
         }},
        {"terminate, unknown display", EGL_BAD_DISPLAY,
         [](auto& t, auto& egl) { return !egl.eglTerminate(99); }},
        {"get configs, uninitialised display", EGL_NOT_INITIALIZED,
         [](auto& t, auto& egl) {
             EGLint count = UNTOUCHED;
             return !egl.eglGetConfigs(t.uninitialised, nullptr, 0, &count) && count == UNTOUCHED;
         }},
        {"pbuffer, uninitialised display", EGL_NOT_INITIALIZED,
         [](auto& t, auto& egl) {
             // Config 1 is one the library accepts, as the config attribute rows show, so the
             // display's state is the only thing wrong here.
             return egl.eglCreatePbufferSurface(t.uninitialised, 1, nullptr) == 0;
         }},
        {"surface on the wrong display", EGL_BAD_SURFACE,
         [](auto& t, auto& egl) {
             // The surface is alive, but on `display`. `other` is initialised, so the display
             // check passes and the lookup must go by owner. A lookup by handle alone would find
             // the pbuffer and write its width over the marker.
             EGLint value = UNTOUCHED;
             return !egl.eglQuerySurface(t.other, t.pbuffer, EGL_WIDTH, &value) &&
                    value == UNTOUCHED;
         }},
        {"destroy on the wrong display", EGL_BAD_SURFACE,
         [](auto& t, auto& egl) { return !egl.eglDestroySurface(t.other, t.pbuffer); }},
        // Unknown handles of each kind.
        {"unknown surface", EGL_BAD_SURFACE,
         [](auto& t, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQuerySurface(t.display, 77, EGL_WIDTH, &value) && value == UNTOUCHED;
         }},
        {"surface handle 0", EGL_BAD_SURFACE,
         [](auto& t, auto& egl) { return !egl.eglDestroySurface(t.display, 0); }},
        {"attrib of unknown surface", EGL_BAD_SURFACE,
         [](auto& t, auto& egl) {
             // Attribute and value are both valid for a surface, which leaves the handle 77 as the
             // only fault.
             return !egl.eglSurfaceAttrib(t.display, 77, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED);
         }},
        {"config 0", EGL_BAD_CONFIG,
         [](auto& t, auto& egl) {
             return egl.eglCreatePbufferSurface(t.display, 0, nullptr) == 0;
         }},
        {"config 37", EGL_BAD_CONFIG,
         [](auto& t, auto& egl) {
             return egl.eglCreateWindowSurface(t.display, 37, t.window, nullptr) == 0;
         }},
        {"config attribute of config 37", EGL_BAD_CONFIG,
         [](auto& t, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglGetConfigAttrib(t.display, 37, EGL_RED_SIZE, &value) &&
                    value == UNTOUCHED;
         }},
        {"config 0xFFFFFFFF", EGL_BAD_CONFIG,
         [](auto& t, auto& egl) {
             // The largest 32-bit word. Where handles are 32 bits wide it reads as -1 when taken
             // as signed, so a range check that tests only the upper bound on a signed number
             // would let it through; config 0 tests the lower end.
             return egl.eglCreatePbufferSurface(t.display, 0xFFFFFFFF, nullptr) == 0;
         }},
        {"unknown context", EGL_BAD_CONTEXT,
         [](auto& t, auto& egl) {
             // No context has been created in this test, so any number is unknown, 5 included.
             EGLint value = UNTOUCHED;
             return !egl.eglQueryContext(t.display, 5, EGL_CONFIG_ID, &value) && value == UNTOUCHED;
         }},
        {"make current with unknown context", EGL_BAD_CONTEXT,
         [](auto& t, auto& egl) {
             return !egl.eglMakeCurrent(t.display, t.pbuffer, t.pbuffer, 5);
         }},
        {"make current with unknown draw", EGL_BAD_SURFACE,
         [](auto& t, auto& egl) { return !egl.eglMakeCurrent(t.display, 77, t.pbuffer, 0); }},
        {"make current partly set", EGL_BAD_MATCH,
         [](auto& t, auto& egl) {
             // eglMakeCurrent takes either a context with surfaces or nothing at all. Two live
             // surfaces with context 0 are neither a binding nor a release, hence EGL_BAD_MATCH
             // although each handle is acceptable by itself.
             return !egl.eglMakeCurrent(t.display, t.pbuffer, t.pbuffer, 0);
         }},
        {"make current without display", EGL_BAD_DISPLAY,
         [](auto& t, auto& egl) { return !egl.eglMakeCurrent(0, t.pbuffer, t.pbuffer, 1); }},
        {"native window that is no window", EGL_BAD_NATIVE_WINDOW,
         [=](auto& t, auto& egl) {
             return egl.eglCreateWindowSurface(t.display, 12,
                                               reinterpret_cast<HWND>(std::uintptr_t(bogusWindow)),
                                               nullptr) == 0;
         }},
        {"bitmap as native window", EGL_BAD_NATIVE_WINDOW,
         [](auto& t, auto& egl) {
             // A live GDI handle of the wrong kind. Checking that the handle is not null would not
             // catch it; the library has to ask whether it is a window.
             return egl.eglCreateWindowSurface(t.display, 12, reinterpret_cast<HWND>(t.bitmap),
                                               nullptr) == 0;
         }},
        {"pixmap surface", EGL_BAD_MATCH,
         [=](auto& t, auto& egl) {
             // The bitmap is real and the config exists, but config 12 cannot render to pixmaps.
             // The error is therefore about the pairing, EGL_BAD_MATCH, and not about either
             // handle.
             return egl.eglCreatePixmapSurface(t.display, 12, t.bitmap, nullptr) == 0;
         }},
        // Attribute lists.
        {"window, unknown attribute", EGL_BAD_ATTRIBUTE,
         [=](auto& t, auto& egl) {
             // EGL_WIDTH is a proper name in a pbuffer's list but not in a window's, whose size
             // comes from the window. Each creation function needs its own set of accepted names.
             const EGLint list[] = {EGL_WIDTH, 10, EGL_NONE};
             return egl.eglCreateWindowSurface(t.display, 12, h(t.window), list) == 0;
         }},
        {"window, bad render buffer", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             // Lists are read in pairs. The first EGL_NONE stands in the value position and is the
             // bad value; only the second one, in a name position, ends the list.
             const EGLint list[] = {EGL_RENDER_BUFFER, EGL_NONE, EGL_NONE};
             return egl.eglCreateWindowSurface(t.display, 12, t.window, list) == 0;
         }},
        {"window, bad colour space", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             // The value is a real EGL constant, but it belongs to the alpha format attribute. A
             // check that merely accepts known constants would miss it.
             const EGLint list[] = {EGL_VG_COLORSPACE, EGL_VG_ALPHA_FORMAT_PRE, EGL_NONE};
             return egl.eglCreateWindowSurface(t.display, 12, t.window, list) == 0;
         }},
        {"pbuffer, unknown attribute", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             const EGLint list[] = {EGL_RED_SIZE, 8, EGL_NONE};
             return egl.eglCreatePbufferSurface(t.display, 12, list) == 0;
         }},
        {"pbuffer, negative height", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             const EGLint list[] = {EGL_HEIGHT, -16, EGL_NONE};
             return egl.eglCreatePbufferSurface(t.display, 12, list) == 0;
         }},
        {"pbuffer, bad texture format", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             // EGL_TEXTURE_2D is right for the target and wrong for the format. The second pair is
             // valid, so the error has to come from the first.
             const EGLint list[] = {EGL_TEXTURE_FORMAT, EGL_TEXTURE_2D, EGL_TEXTURE_TARGET,
                                    EGL_TEXTURE_2D, EGL_NONE};
             return egl.eglCreatePbufferSurface(t.display, 12, list) == 0;
         }},
        {"choose config, unknown attribute", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             const EGLint list[] = {0x1234, 1, EGL_NONE};
             // Both outputs are marked: the config array must stay as it was as well as the count,
             // so the list has to be checked before any match is stored.
             EGLConfig configs[2] = {UNTOUCHED, UNTOUCHED};
             EGLint count = UNTOUCHED;
             return !egl.eglChooseConfig(t.display, list, configs, 2, &count) &&
                    count == UNTOUCHED && configs[0] == EGLConfig(UNTOUCHED);
         }},
        {"choose config, bad caveat", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             const EGLint list[] = {EGL_CONFIG_CAVEAT, 0x3052, EGL_NONE};
             EGLint count = UNTOUCHED;
             return !egl.eglChooseConfig(t.display, list, nullptr, 0, &count) && count == UNTOUCHED;
         }},
        {"choose config, bad transparent type", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             const EGLint list[] = {EGL_TRANSPARENT_TYPE, 7, EGL_NONE};
             EGLint count = UNTOUCHED;
             return !egl.eglChooseConfig(t.display, list, nullptr, 0, &count) && count == UNTOUCHED;
         }},
        {"choose config, bad buffer type", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             const EGLint list[] = {EGL_COLOR_BUFFER_TYPE, 0, EGL_NONE};
             EGLint count = UNTOUCHED;
             return !egl.eglChooseConfig(t.display, list, nullptr, 0, &count) && count == UNTOUCHED;
         }},
        {"choose config, window as pixmap", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             // The window handle is live but names no bitmap, so the list is refused as a bad
             // attribute value instead of quietly matching no config.
             const EGLint list[] = {EGL_MATCH_NATIVE_PIXMAP, handleAttribute(t.window), EGL_NONE};
             EGLint count = UNTOUCHED;
             return !egl.eglChooseConfig(t.display, list, nullptr, 0, &count) && count == UNTOUCHED;
         }},
        {"config attribute, unknown name", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglGetConfigAttrib(t.display, 1, EGL_WIDTH, &value) && value == UNTOUCHED;
         }},
        {"surface attribute, unknown name", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             // EGL_WIDTH can be queried on this pbuffer but not set. The size 64 differs from the
             // 16 requested at creation, so a stored value would show in the snapshot's width.
             return !egl.eglSurfaceAttrib(t.display, t.pbuffer, EGL_WIDTH, 64);
         }},
        {"surface attribute, bad swap behaviour", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             // Here the name is known and only the value is wrong, which gives EGL_BAD_PARAMETER.
             // The unknown name in the row before gives EGL_BAD_ATTRIBUTE.
             return !egl.eglSurfaceAttrib(t.display, t.windowSurface, EGL_SWAP_BEHAVIOR,
                                          EGL_BACK_BUFFER);
         }},
        {"query surface, unknown name", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQuerySurface(t.display, t.pbuffer, 0x1234, &value) &&
                    value == UNTOUCHED;
         }},
        {"query display, unknown name", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQueryDisplay(t.display, 0x1234, &value) && value == UNTOUCHED;
         }},
        {"bind an unknown API", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return !egl.eglBindAPI(0x30A2); }},
        {"wait on an unknown engine", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return !egl.eglWaitNative(0); }},
        {"current surface, bad which", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return egl.eglGetCurrentSurface(EGL_WIDTH) == 0; }},
        // Null output pointers.
        {"get configs, null count", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             // The array has room for two configs, so the missing count is the only fault. The
             // first slot shows that the pointer is checked before any config is copied out.
             EGLConfig configs[2] = {UNTOUCHED, UNTOUCHED};
             return !egl.eglGetConfigs(t.display, configs, 2, nullptr) &&
                    configs[0] == EGLConfig(UNTOUCHED);
         }},
        {"choose config, null count", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             // A null attribute list is allowed, as NegativeSizesWriteNothing shows, and so is a
             // null array. The null count alone causes the error.
             return !egl.eglChooseConfig(t.display, nullptr, nullptr, 0, nullptr);
         }},
        {"config attribute, null value", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             return !egl.eglGetConfigAttrib(t.display, 1, EGL_RED_SIZE, nullptr);
         }},
        {"query surface, null value", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             return !egl.eglQuerySurface(t.display, t.pbuffer, EGL_WIDTH, nullptr);
         }},
        {"query display, null value", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return !egl.eglQueryDisplay(t.display, 0xFFFF, nullptr); }},
        {"get displays, null count", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return !egl.eglGetDisplays(nullptr, 0, nullptr); }},
        {"get surfaces, null count", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return !egl.eglGetSurfaces(t.display, nullptr, 0, nullptr); }},
        {"get contexts, null count", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) { return !egl.eglGetContexts(t.display, nullptr, 0, nullptr); }},
        {"query context, null value", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             // Context 1 does not exist in this test either, yet the expected error is
             // EGL_BAD_PARAMETER and not EGL_BAD_CONTEXT: the null pointer has to be noticed
             // before the context is looked up.
             return !egl.eglQueryContext(t.display, 1, EGL_CONFIG_ID, nullptr);
         }},
        {"client buffer, wrong type", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             return egl.eglCreatePbufferFromClientBuffer(t.display, EGL_OPENGL_ES_API, 5, 12,
                                                         nullptr) == 0;
         }},
        {"client buffer, null buffer", EGL_BAD_PARAMETER,
         [](auto& t, auto& egl) {
             return egl.eglCreatePbufferFromClientBuffer(t.display, EGL_OPENVG_IMAGE, 0, 12,
                                                         nullptr) == 0;
         }},
        {"client buffer, attributes", EGL_BAD_ATTRIBUTE,
         [](auto& t, auto& egl) {
             // Same type, buffer and config as the next row, but with a list. This one expects
             // EGL_BAD_ATTRIBUTE and the next EGL_BAD_ACCESS, so the list is checked before the
             // image is looked for.
             const EGLint list[] = {EGL_WIDTH, 1, EGL_NONE};
             return egl.eglCreatePbufferFromClientBuffer(t.display, EGL_OPENVG_IMAGE, 5, 12,
                                                         list) == 0;
         }},
        {"client buffer, image of no context", EGL_BAD_ACCESS,
         [](auto& t, auto& egl) {
             // An OpenVG image is named within a context, and none is current here. With type,
             // config and list all acceptable, the call gets as far as the image and is refused
             // there.
             return egl.eglCreatePbufferFromClientBuffer(t.display, EGL_OPENVG_IMAGE, 5, 12,
                                                         nullptr) == 0;
         }},
    };
    // Negative sizes with arrays write nothing and succeed.
    for (const BadCall& bad : calls) {
        // Taken anew for each row, so a change is blamed on the row that made it and not on every
        // row after it.
        Snapshot before = snapshot();
        EXPECT_TRUE(bad.call(*this, egl)) << bad.what;
        // Must come before the second snapshot(), which reads and so clears the pending error. The
        // checks are EXPECT and not ASSERT, so one bad row does not hide the rest.
        EXPECT_EQ(error(), bad.error) << bad.what;
        EXPECT_TRUE(snapshot() == before) << bad.what << ": changed something";
    }
}

// Negative and zero sizes: nothing is written, the count is still right.
TEST_F(EglBadInputTest, NegativeSizesWriteNothing) {
    // Every handle type is one pointer-sized word.
    constexpr std::uintptr_t UNTOUCHED_HANDLE = UNTOUCHED;
    // Three words, matching the size -3 passed first: a function that dropped the sign would
    // overwrite the whole array, and one that took the size as unsigned would run far past it.
    std::uintptr_t guard[3] = {UNTOUCHED_HANDLE, UNTOUCHED_HANDLE, UNTOUCHED_HANDLE};
    EGLint count = -1;
    std::uintptr_t* words = guard;
    EXPECT_EQ(egl.eglGetConfigs(display, words, -3, &count), EGL_TRUE);
    // The two config functions answer how many configs they wrote, so a negative size with an
    // array gives 0. The list functions below answer how many objects exist, whatever the size.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(egl.eglChooseConfig(display, nullptr, words, -1, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(egl.eglGetDisplays(words, -1, &count), EGL_TRUE);
    // The three are `display`, `other` and `uninitialised`: a display counts from eglGetDisplay
    // on, initialised or not.
    EXPECT_EQ(count, 3);  // counted, not written
    EXPECT_EQ(egl.eglGetSurfaces(display, words, -1, &count), EGL_TRUE);
    // The pbuffer and the window surface. The count is per display, so what `other` holds would
    // not add to it.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(egl.eglGetContexts(display, words, -1, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(egl.eglGetImagesKHR(display, words, -1, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
    for (std::uintptr_t word : guard) EXPECT_EQ(word, UNTOUCHED_HANDLE);
}

// Handles are compared whole: a handle that matches a live one only in its
// low 32 bits names nothing, and a native display id above 32 bits gets a
// display of its own. Only the 64-bit build has such handles.
TEST_F(EglBadInputTest, HandlesAreComparedWhole) {
    // The skip returns at run time, but the rest still compiles on a 32-bit build. There the
    // constant below is cut to 0 by its cast, and each altered handle would equal the live one.
    if constexpr (zel::ILP32) GTEST_SKIP() << "handles are 32-bit words on the phone";
    // Bit 32 alone. Joined to a handle it leaves the low half as it was: 2 becomes 0x100000002,
    // which code keeping handles in 32-bit variables would take for 2 again.
    const auto above = static_cast<std::uintptr_t>(0x100000000ull);
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
    ASSERT_NE(context, 0u);
    const EGLint vendorImage[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, 0x7306, 0x7307, EGL_NONE};
    EGLImageKHR image = egl.eglCreateImageKHR(display, 0, 0x7300, 0, vendorImage);
    ASSERT_NE(image, 0u);
    // Taken after the context and the image exist, so it holds one of each. They need to be alive:
    // a shortened lookup would then find them and the calls below would wrongly succeed.
    Snapshot before = snapshot();
    // One marker serves all four queries below and is checked once after them. None of them
    // restores it, so a write by any one would still show at the end.
    EGLint value = UNTOUCHED;
    EXPECT_EQ(egl.eglQuerySurface(display | above, pbuffer, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_DISPLAY);
    EXPECT_EQ(egl.eglQuerySurface(display, pbuffer | above, EGL_WIDTH, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_EQ(egl.eglQueryContext(display, context | above, EGL_CONFIG_ID, &value), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_CONTEXT);
    EXPECT_EQ(egl.eglQueryImageKHR(display, image | above, EGL_BITMAP_PITCH_KHR, &value),
              EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_PARAMETER);
    // The one call here that would do damage if it matched: cutting the handle to 32 bits would
    // destroy the live window surface and the snapshot's count would fall from 2 to 1.
    EXPECT_EQ(egl.eglDestroySurface(display, windowSurface | above), EGL_FALSE);
    EXPECT_EQ(error(), EGL_BAD_SURFACE);
    EXPECT_EQ(value, UNTOUCHED);
    EXPECT_TRUE(snapshot() == before);
    // A native id is compared whole too. Cut to 32 bits, 0x100000000 would be 0 and answer the
    // fixture's first display. The handle expected is the id plus one, 0x100000001.
    EGLDisplay high = egl.eglGetDisplay(above);
    EXPECT_EQ(high, above + 1);
    // Adding the high display must not disturb the entry for id 0, which still gives the same
    // handle as in SetUp.
    EXPECT_EQ(egl.eglGetDisplay(0), display);
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
}

// The entry points of contexts, current state, swap, images, texture
// binding and locking: each bad input gives its error and changes nothing
// (no context, image or binding appears or goes, no memory is taken).
TEST_F(EglBadInputTest, ContextImageAndSwapEntriesRejectBadInput) {
    const EGLint version2[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // The rows below name some contexts by the literals 3, 5 and 77. The handles given out here
    // must not make 3 a context of `other`, or 5 or 77 one of `display`, or those rows would find
    // a live context.
    EGLContext context = egl.eglCreateContext(display, 12, 0, version2);
    EGLContext elsewhere = egl.eglCreateContext(other, 12, 0, version2);
    // Config 9 differs from the pbuffer's config 12. The context itself is valid, which the config
    // mismatch row needs to get past the handle checks.
    EGLContext other565 = egl.eglCreateContext(display, 9, 0, version2);
    ASSERT_TRUE(context && elsewhere && other565);
    const EGLint vendorImage[] = {EGL_WIDTH, 8, EGL_HEIGHT, 8, 0x7306, 0x7307, EGL_NONE};
    EGLImageKHR image = egl.eglCreateImageKHR(display, 0, 0x7300, 0, vendorImage);
    ASSERT_NE(image, 0u);
    // Bundles the test with the handles made above so that the lambdas need no captures. The
    // braces after the struct fill it by position, so a reordered or added member has to be
    // matched there.
    struct Fixture {
        EglBadInputTest& t;
        EGLContext context, elsewhere, other565;
        EGLImageKHR image;
    } fixture{*this, context, elsewhere, other565, image};
    using Call = std::function<bool(Fixture&, EglFunctions&)>;
    struct Row {
        const char* what;
        EGLint error;
        Call call;
    };
    const std::vector<Row> rows = {
        // eglCreateContext
        {"create context, unknown display", EGL_BAD_DISPLAY,
         [](auto& f, auto& egl) { return egl.eglCreateContext(99, 12, 0, nullptr) == 0; }},
        {"create context, uninitialised", EGL_NOT_INITIALIZED,
         [](auto& f, auto& egl) {
             return egl.eglCreateContext(f.t.uninitialised, 12, 0, nullptr) == 0;
         }},
        {"create context, unknown attribute", EGL_BAD_ATTRIBUTE,
         [](auto& f, auto& egl) {
             const EGLint list[] = {EGL_RED_SIZE, 8, EGL_NONE};
             return egl.eglCreateContext(f.t.display, 12, 0, list) == 0;
         }},
        {"create context, version 0", EGL_BAD_ATTRIBUTE,
         [](auto& f, auto& egl) {
             // The attribute name is known and the value is not a version. It is refused like an
             // unknown name, with EGL_BAD_ATTRIBUTE.
             const EGLint list[] = {EGL_CONTEXT_CLIENT_VERSION, 0, EGL_NONE};
             return egl.eglCreateContext(f.t.display, 12, 0, list) == 0;
         }},
        {"create context, config 0", EGL_BAD_CONFIG,
         [](auto& f, auto& egl) { return egl.eglCreateContext(f.t.display, 0, 0, nullptr) == 0; }},
        {"create context, unknown share", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) {
             return egl.eglCreateContext(f.t.display, 12, 77, nullptr) == 0;
         }},
        {"create context, share of another version", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) {
             // The share context is live and was made for version 2. The null list asks for the
             // default, version 1, and contexts of different versions cannot share, so the share
             // handle is reported as bad.
             return egl.eglCreateContext(f.t.display, 12, f.context, nullptr) == 0;
         }},
        // eglDestroyContext
        {"destroy context, unknown", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) { return !egl.eglDestroyContext(f.t.display, 77); }},
        {"destroy context, wrong display", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) { return !egl.eglDestroyContext(f.t.other, 3); }},
        {"destroy context, unknown display", EGL_BAD_DISPLAY,
         [](auto& f, auto& egl) { return !egl.eglDestroyContext(99, f.context); }},
        // eglMakeCurrent
        {"make current, context of another display", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) {
             return !egl.eglMakeCurrent(f.t.display, f.t.pbuffer, f.t.pbuffer, 5);
         }},
        {"make current, config mismatch", EGL_BAD_MATCH,
         [](auto& f, auto& egl) {
             // Surfaces and context are alive and on the same display, so only the configs
             // disagree: 12 for the pbuffer, 9 for the context.
             return !egl.eglMakeCurrent(f.t.display, f.t.pbuffer, f.t.pbuffer, f.other565);
         }},
        // eglSwapBuffers, eglCopyBuffers, eglSwapInterval, eglQueryContext
        {"swap, surface not current", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) { return !egl.eglSwapBuffers(f.t.display, f.t.windowSurface); }},
        {"swap, unknown display", EGL_BAD_DISPLAY,
         [](auto& f, auto& egl) { return !egl.eglSwapBuffers(99, f.t.windowSurface); }},
        {"swap, uninitialised", EGL_NOT_INITIALIZED,
         [](auto& f, auto& egl) { return !egl.eglSwapBuffers(f.t.uninitialised, 1); }},
        {"copy buffers, unknown surface", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) {
             return !egl.eglCopyBuffers(f.t.display, 77,
                                        reinterpret_cast<EGLNativePixmapType>(f.t.bitmap));
         }},
        {"copy buffers, surface not current", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) {
             // The surface exists, unlike in the row before, but is not current on this thread.
             // Both cases answer EGL_BAD_SURFACE.
             return !egl.eglCopyBuffers(f.t.display, f.t.pbuffer,
                                        reinterpret_cast<EGLNativePixmapType>(f.t.bitmap));
         }},
        {"swap interval, nothing current", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) { return !egl.eglSwapInterval(f.t.display, 1); }},
        {"query context, unknown", EGL_BAD_CONTEXT,
         [](auto& f, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQueryContext(f.t.display, 77, EGL_CONFIG_ID, &value) &&
                    value == UNTOUCHED;
         }},
        {"query context, unknown attribute", EGL_BAD_ATTRIBUTE,
         [](auto& f, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQueryContext(f.t.display, f.context, EGL_WIDTH, &value) &&
                    value == UNTOUCHED;
         }},
        // Images
        {"create image, unknown display", EGL_BAD_DISPLAY,
         [](auto& f, auto& egl) { return egl.eglCreateImageKHR(99, 0, 0x7300, 0, nullptr) == 0; }},
        {"create image, uninitialised", EGL_NOT_INITIALIZED,
         [](auto& f, auto& egl) {
             return egl.eglCreateImageKHR(f.t.uninitialised, 0, 0x7300, 0, nullptr) == 0;
         }},
        {"create image, unknown target", EGL_BAD_PARAMETER,
         [](auto& f, auto& egl) {
             return egl.eglCreateImageKHR(f.t.display, 0, 0x3000, 4, nullptr) == 0;
         }},
        {"create image, vendor target with a context", EGL_BAD_PARAMETER,
         [](auto& f, auto& egl) {
             // The same target with context 0 made `image` above, so the target is known and the
             // context is what has to be refused.
             return egl.eglCreateImageKHR(f.t.display, f.context, 0x7300, 0, nullptr) == 0;
         }},
        {"query image, unknown", EGL_BAD_PARAMETER,
         [](auto& f, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQueryImageKHR(f.t.display, 77, 0xFFFD, &value) && value == UNTOUCHED;
         }},
        {"query image, null value", EGL_BAD_PARAMETER,
         [](auto& f, auto& egl) {
             return !egl.eglQueryImageKHR(f.t.display, f.image, 0xFFFD, nullptr);
         }},
        {"query image, unknown attribute", EGL_BAD_ATTRIBUTE,
         [](auto& f, auto& egl) {
             EGLint value = UNTOUCHED;
             // EGL_HEIGHT was accepted in the list that created this image, but it is not a name
             // that can be queried.
             return !egl.eglQueryImageKHR(f.t.display, f.image, EGL_HEIGHT, &value) &&
                    value == UNTOUCHED;
         }},
        {"query image, unknown display", EGL_BAD_DISPLAY,
         [](auto& f, auto& egl) {
             EGLint value = UNTOUCHED;
             return !egl.eglQueryImageKHR(99, f.image, 0xFFFD, &value) && value == UNTOUCHED;
         }},
        {"shared image, bad option", EGL_BAD_PARAMETER,
         [](auto& f, auto& egl) {
             const EGLint options[] = {0, EGL_NONE};
             return egl.eglCreateSharedImageDRAVMONT(f.t.display, 0, options, nullptr) == 0;
         }},
        {"shared image, unknown attribute", EGL_BAD_ATTRIBUTE,
         [](auto& f, auto& egl) {
             const EGLint list[] = {EGL_RED_SIZE, 5, EGL_NONE};
             return egl.eglCreateSharedImageDRAVMONT(f.t.display, 0, nullptr, list) == 0;
         }},
        {"shared image, unknown display", EGL_BAD_DISPLAY,
         [](auto& f, auto& egl) {
             return egl.eglCreateSharedImageDRAVMONT(99, 0, nullptr, nullptr) == 0;
         }},
        {"get images, null count", EGL_BAD_PARAMETER,
         [](auto& f, auto& egl) { return !egl.eglGetImagesKHR(f.t.display, nullptr, 0, nullptr); }},
        {"get images, uninitialised", EGL_NOT_INITIALIZED,
         [](auto& f, auto& egl) {
             EGLint count = UNTOUCHED;
             return !egl.eglGetImagesKHR(f.t.uninitialised, nullptr, 0, &count) &&
                    count == UNTOUCHED;
         }},
        // Texture binding and locking
        {"bind texture, nothing current", EGL_BAD_ACCESS,
         [](auto& f, auto& egl) {
             // Surface and buffer name are both valid. Binding needs a current context to own the
             // texture, and without one the answer is EGL_BAD_ACCESS.
             return !egl.eglBindTexImage(f.t.display, f.t.pbuffer, EGL_BACK_BUFFER);
         }},
        {"release texture, unknown surface", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) {
             return !egl.eglReleaseTexImage(f.t.display, 77, EGL_BACK_BUFFER);
         }},
        {"release texture, window surface", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) {
             return !egl.eglReleaseTexImage(f.t.display, f.t.windowSurface, EGL_BACK_BUFFER);
         }},
        {"release texture, bad buffer", EGL_BAD_ATTRIBUTE,
         [](auto& f, auto& egl) {
             // The pbuffer is not bound either, which by itself gives EGL_BAD_SURFACE in the next
             // row. Expecting EGL_BAD_ATTRIBUTE here means that the buffer name is checked before
             // the binding.
             return !egl.eglReleaseTexImage(f.t.display, f.t.pbuffer, EGL_NONE);
         }},
        {"release texture, not bound", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) {
             return !egl.eglReleaseTexImage(f.t.display, f.t.pbuffer, EGL_BACK_BUFFER);
         }},
        {"lock, surface 0", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) { return !egl.eglLockSurfaceKHR(f.t.display, 0, nullptr); }},
        {"lock, wrong display", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) {
             return !egl.eglLockSurfaceKHR(f.t.other, f.t.pbuffer, nullptr);
         }},
        {"lock, uninitialised", EGL_NOT_INITIALIZED,
         [](auto& f, auto& egl) { return !egl.eglLockSurfaceKHR(f.t.uninitialised, 1, nullptr); }},
        {"unlock, unknown surface", EGL_BAD_SURFACE,
         [](auto& f, auto& egl) { return !egl.eglUnlockSurfaceKHR(f.t.display, 77); }},
    };
    // Works as the loop of the first test does. The snapshots now also guard the image and the
    // contexts made above, so a row that destroyed one by mistake is caught at once.
    for (const Row& row : rows) {
        Snapshot before = snapshot();
        EXPECT_TRUE(row.call(fixture, egl)) << row.what;
        EXPECT_EQ(error(), row.error) << row.what;
        EXPECT_TRUE(snapshot() == before) << row.what << ": changed something";
    }
    // The live objects are given back through the display that owns each; `elsewhere` belongs to
    // `other`. These calls also show that the handles survived all the refused ones.
    EXPECT_EQ(egl.eglDestroyImageKHR(display, image), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, context), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(display, other565), EGL_TRUE);
    EXPECT_EQ(egl.eglDestroyContext(other, elsewhere), EGL_TRUE);
}

}  // namespace
}  // namespace egltest
