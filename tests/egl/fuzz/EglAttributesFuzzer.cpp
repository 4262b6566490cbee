// Fuzz target fuzz_egl_attributes: the vendor EGL library (libEGL_org),
// loaded by name with the client library and display stand-ins, driven
// through its exports by a short sequence of calls that the input chooses.
//
// Each step takes a call number, then the call's handles and attribute
// lists from the input. A handle is one of the objects this input created
// (chosen by index), one of another kind, a stale one (destroyed earlier in
// the input), zero, a configuration number, or an arbitrary word. An
// attribute list is a run of pairs, names and values either from the tables
// of known ones or arbitrary; the harness ends every list with EGL_NONE,
// since a list without its terminator is the caller's fault, but the pairs
// before it may hold an EGL_NONE of their own.
//
// After every call the thread's error must be one of the EGL errors, and a
// call that answered success must have left EGL_SUCCESS. At the end of each
// input the harness releases the current context, destroys what it created
// (initialising the display again when a step terminated it) and checks
// that the process holds exactly what it held before the input: os_ blocks,
// GPU allocations, critical sections, TLS slots and device contexts.
//
// The display (eglGetDisplay(0)) is initialised once, with a test window
// and test bitmaps; the library stays loaded for the whole run.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "contracts/egl/EglApi.h"
#include "tests/egl/EglExports.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/registry.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/sync.h"
#include "contracts/platform/trace.h"
#include "contracts/platform/vmem.h"

namespace {

using VendorWord = std::uintptr_t;

using egltest::EglFunctions;

// What the process holds of the platform, compared before and after each
// input.
struct Holdings {
    unsigned osBlocks;
    int gpuAllocations;
    int criticalSections;
    int tlsSlots;
    int deviceContexts;
    bool operator==(const Holdings&) const = default;

    static Holdings now() {
        return {host::osAllocStats().liveBlocks, host::pxlLiveAllocations(),
                host::liveCriticalSections(), host::osLiveTlsSlots(), host::liveDeviceContexts()};
    }
};

constexpr EGLenum VENDOR_IMAGE_TARGET = 0x7300;
constexpr EGLint VENDOR_IMAGE_FORMAT = 0x7306;
constexpr EGLenum NATIVE_PIXMAP_TARGET = 0x30B0;
constexpr EGLenum VG_PARENT_IMAGE_TARGET = 0x30BA;
constexpr EGLenum FENCE_SYNC_TYPE = 0x30F9;

// Attribute names the library knows: every configuration attribute, the
// surface, context, image and lock attributes.
constexpr EGLint KNOWN_NAMES[] = {
#define EGL_CONFIG_ATTRIBUTE(index, attribute, defaultCriterion, rule) attribute,
#include "contracts/egl/EglConfigAttributes.def"
    EGL_MAX_PBUFFER_HEIGHT,
    EGL_MAX_PBUFFER_PIXELS,
    EGL_MAX_PBUFFER_WIDTH,
    EGL_MATCH_NATIVE_PIXMAP,
    EGL_WIDTH,
    EGL_HEIGHT,
    EGL_LARGEST_PBUFFER,
    EGL_TEXTURE_FORMAT,
    EGL_TEXTURE_TARGET,
    EGL_MIPMAP_TEXTURE,
    EGL_MIPMAP_LEVEL,
    EGL_RENDER_BUFFER,
    EGL_VG_COLORSPACE,
    EGL_VG_ALPHA_FORMAT,
    EGL_HORIZONTAL_RESOLUTION,
    EGL_VERTICAL_RESOLUTION,
    EGL_PIXEL_ASPECT_RATIO,
    EGL_SWAP_BEHAVIOR,
    EGL_CONTEXT_CLIENT_TYPE,
    EGL_CONTEXT_CLIENT_VERSION,
    EGL_BITMAP_POINTER_KHR,
    EGL_BITMAP_PITCH_KHR,
    EGL_BITMAP_ORIGIN_KHR,
    EGL_BITMAP_PIXEL_RED_OFFSET_KHR,
    EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR,
    EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR,
    EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR,
    VENDOR_IMAGE_FORMAT,
    0x30BC,  // image: texture level
    0x30BD,  // image: texture z offset
    0x30C4,  // lock surface: map preserved pixels
    0x30C5,  // lock surface: usage hint
    0xFFFC,  // image: the buffer it was made from
    SURFACE_KIND_WINDOW,
    DISPLAY_QUERY_INITIALISED,
    EGL_NONE,
};

// Values worth trying for any attribute.
constexpr EGLint KNOWN_VALUES[] = {
    0,
    1,
    2,
    4,
    5,
    6,
    8,
    16,
    24,
    32,
    64,
    240,
    320,
    2048,
    4096,
    0x7FFFFFFF,
    -1,
    -2,
    static_cast<EGLint>(0x80000000),
    EGL_NONE,
    EGL_TRUE,
    EGL_PBUFFER_BIT | EGL_PIXMAP_BIT | EGL_WINDOW_BIT,
    EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT,
    EGL_OPENGL_ES_BIT | EGL_OPENVG_BIT | EGL_OPENGL_ES2_BIT,
    EGL_SLOW_CONFIG,
    EGL_NON_CONFORMANT_CONFIG,
    EGL_TRANSPARENT_RGB,
    EGL_RGB_BUFFER,
    EGL_LUMINANCE_BUFFER,
    EGL_NO_TEXTURE,
    EGL_TEXTURE_RGB,
    EGL_TEXTURE_RGBA,
    EGL_TEXTURE_2D,
    EGL_BACK_BUFFER,
    EGL_SINGLE_BUFFER,
    EGL_VG_COLORSPACE_sRGB,
    EGL_VG_COLORSPACE_LINEAR,
    EGL_VG_ALPHA_FORMAT_NONPRE,
    EGL_VG_ALPHA_FORMAT_PRE,
    EGL_BUFFER_PRESERVED,
    EGL_BUFFER_DESTROYED,
    EGL_UPPER_LEFT_KHR,
    0x7307,
    0x7308,
    0x7309,
    0x730D,
};

constexpr EGLenum KNOWN_TARGETS[] = {
    VENDOR_IMAGE_TARGET,
    NATIVE_PIXMAP_TARGET,
    0x30B1,
    0x30B3,
    0x30B5,
    0x30B9,
    0x30BD,
    VG_PARENT_IMAGE_TARGET,
    0,
    0x1234,
};

constexpr EGLenum KNOWN_APIS[] = {EGL_OPENGL_ES_API, EGL_OPENVG_API, 0x30A2, 0};

// The longest list the harness passes, in pairs.
constexpr int MAX_PAIRS = 24;
// Calls per input.
constexpr int MAX_STEPS = 24;

enum class Kind { SURFACE, CONTEXT, IMAGE, SYNC };

struct Live {
    Kind kind;
    VendorWord handle;
    bool alive;
};

// The process-wide fixture: the library, the display, native objects.
struct Fixture {
    HMODULE module = nullptr;
    EglFunctions egl;
    EGLDisplay display = 0;
    EGLDisplay other = 0;  // a display never initialised
    HWND windows[2] = {};
    HBITMAP bitmaps[3] = {};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_egl_attributes: %s\n", what);
    std::abort();
}

// Initialises display 0 and loads every client library (a context of each
// API, made and destroyed), so that an input does not count their loading
// as its own. The termination of the last display frees it, releases the
// library's state and unloads the client libraries: the display handle is
// then asked for again.
void startDisplay(Fixture& f) {
    f.display = f.egl.eglGetDisplay(0);
    EGLint major = 0, minor = 0;
    if (!f.egl.eglInitialize(f.display, &major, &minor)) fault("the display does not initialise");
    for (EGLint version : {1, 2}) {
        const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
        f.egl.eglBindAPI(EGL_OPENGL_ES_API);
        f.egl.eglDestroyContext(f.display, f.egl.eglCreateContext(f.display, 12, 0, attribs));
    }
    f.egl.eglBindAPI(EGL_OPENVG_API);
    f.egl.eglDestroyContext(f.display, f.egl.eglCreateContext(f.display, 12, 0, nullptr));
    f.egl.eglBindAPI(EGL_OPENGL_ES_API);
    f.egl.eglReleaseThread();
    f.other = f.egl.eglGetDisplay(2);
    f.egl.eglGetError();
}

// ZEL_FUZZ_VERBOSE=1 prints each call and its answer, for reading a
// finding.
bool verbose() {
    static const bool on = std::getenv("ZEL_FUZZ_VERBOSE") != nullptr;
    return on;
}

bool isEglError(EGLint error) { return error >= EGL_SUCCESS && error <= EGL_BAD_SURFACE; }

class Run {
public:
    explicit Run(FuzzedDataProvider& input) : in_(input), f_(fixture()), egl_(f_.egl) {}

    void steps() {
        for (int step = 0; step < MAX_STEPS && in_.remaining_bytes() > 0; ++step) call();
    }

    // Releases the current context and destroys what the input made, so
    // that the next input finds the display as this one did.
    void finish() {
        egl_.eglMakeCurrent(f_.display, 0, 0, 0);
        // Also releases a context left current on a terminated display.
        egl_.eglReleaseThread();
        egl_.eglBindAPI(EGL_OPENGL_ES_API);
        for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
            if (!it->alive) continue;
            switch (it->kind) {
                case Kind::SURFACE: egl_.eglDestroySurface(f_.display, it->handle); break;
                case Kind::CONTEXT: egl_.eglDestroyContext(f_.display, it->handle); break;
                case Kind::IMAGE: egl_.eglDestroyImageKHR(f_.display, it->handle); break;
                case Kind::SYNC: egl_.eglDestroySyncKHR(f_.display, it->handle); break;
            }
        }
        // A step may have initialised the other display: its termination
        // frees it, and the next input asks for it again.
        egl_.eglTerminate(f_.other);
        if (terminated_)
            startDisplay(f_);
        else
            f_.other = egl_.eglGetDisplay(2);
        egl_.eglGetError();
    }

private:
    // --- Input decoding ---------------------------------------------------------------------

    template <typename T, std::size_t N>
    T pick(const T (&table)[N]) {
        return table[in_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    }

    EGLint name() { return in_.ConsumeBool() ? pick(KNOWN_NAMES) : in_.ConsumeIntegral<EGLint>(); }
    EGLint value() {
        switch (in_.ConsumeIntegralInRange(0, 3)) {
            case 0: return pick(KNOWN_VALUES);
            case 1: return in_.ConsumeIntegralInRange<EGLint>(-4, 64);
            case 2: return static_cast<EGLint>(reinterpret_cast<std::uintptr_t>(bitmap()));
            default: return in_.ConsumeIntegral<EGLint>();
        }
    }

    // An attribute list (or null), always ending in EGL_NONE.
    const EGLint* attributes() {
        if (in_.ConsumeIntegralInRange(0, 7) == 0) return nullptr;
        list_.clear();
        int pairs = in_.ConsumeIntegralInRange(0, MAX_PAIRS);
        for (int i = 0; i < pairs && in_.remaining_bytes() > 0; ++i) {
            list_.push_back(name());
            list_.push_back(value());
        }
        list_.push_back(EGL_NONE);
        return list_.data();
    }

    // A handle: a live or stale object (of the kind asked for or another),
    // zero, a configuration number or an arbitrary word.
    VendorWord handle(Kind kind) {
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
            case 1:
            case 2: {
                std::vector<VendorWord> ofKind;
                for (const Live& object : live_)
                    if (object.kind == kind && object.alive) ofKind.push_back(object.handle);
                if (ofKind.empty()) return 0;
                return ofKind[in_.ConsumeIntegralInRange<std::size_t>(0, ofKind.size() - 1)];
            }
            case 3: {
                if (live_.empty()) return 0;
                return live_[in_.ConsumeIntegralInRange<std::size_t>(0, live_.size() - 1)].handle;
            }
            case 4: return 0;
            case 5: return in_.ConsumeIntegralInRange<VendorWord>(0, 40);
            case 6: return in_.ConsumeIntegral<std::uint32_t>();
            default: return in_.ConsumeIntegral<VendorWord>();
        }
    }

    EGLConfig config() {
        return in_.ConsumeIntegralInRange(0, 5) == 0 ? in_.ConsumeIntegral<std::uint32_t>()
                                                     : in_.ConsumeIntegralInRange<EGLConfig>(0, 40);
    }

    EGLDisplay display() {
        switch (in_.ConsumeIntegralInRange(0, 15)) {
            case 0: return 0;
            case 1: return f_.other;
            case 2: return in_.ConsumeIntegral<VendorWord>();
            default: return f_.display;
        }
    }

    HWND window() {
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0: return nullptr;
            case 1: return reinterpret_cast<HWND>(bitmap());
            case 2: return reinterpret_cast<HWND>(in_.ConsumeIntegral<std::uint32_t>());
            default: return f_.windows[in_.ConsumeIntegralInRange(0, 1)];
        }
    }

    HBITMAP bitmap() {
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0: return nullptr;
            case 1: return reinterpret_cast<HBITMAP>(f_.windows[0]);
            case 2: return reinterpret_cast<HBITMAP>(in_.ConsumeIntegral<std::uint32_t>());
            default: return f_.bitmaps[in_.ConsumeIntegralInRange(0, 2)];
        }
    }

    // --- Checks ---------------------------------------------------------------------------------

    // The error the call left: an EGL error, and EGL_SUCCESS after a call
    // that answered success.
    void expectError(bool succeeded) {
        EGLint error = egl_.eglGetError();
        if (verbose())
            std::fprintf(stderr, "  call %d -> %s, error 0x%x\n", call_,
                         succeeded ? "ok" : "failed", error);
        if (!isEglError(error)) fault("a call left no EGL error");
        if (succeeded && error != EGL_SUCCESS) fault("a call succeeded with an error");
        if (egl_.eglGetError() != EGL_SUCCESS) fault("eglGetError did not reset the error");
    }

    void made(Kind kind, VendorWord created) {
        if (verbose()) std::fprintf(stderr, "  made 0x%jx\n", std::uintmax_t{created});
        expectError(created != 0);
        if (created) live_.push_back({kind, created, true});
    }

    // eglDestroyImageKHR answers success for any handle: only an object of
    // the kind destroyed is gone.
    void destroyed(Kind kind, VendorWord gone, EGLBoolean result) {
        if (verbose()) std::fprintf(stderr, "  destroyed 0x%jx\n", std::uintmax_t{gone});
        expectError(result == EGL_TRUE);
        if (result != EGL_TRUE) return;
        for (Live& object : live_)
            if (object.kind == kind && object.handle == gone) object.alive = false;
    }

    // --- Calls ------------------------------------------------------------------------------------

    void call() {
        // Output words: wide enough for the address-valued attributes.
        EGLAttrib out[1] = {0x5A5A5A5A};
        auto* value = reinterpret_cast<EGLint*>(out);
        EGLint* valueOrNull = in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : value;
        call_ = in_.ConsumeIntegralInRange(0, 27);
        switch (call_) {
            case 0: chooseConfig(); break;
            case 1: {
                EGLDisplay d = display();
                EGLConfig c = config();
                EGLint n = name();
                expectError(egl_.eglGetConfigAttrib(d, c, n, valueOrNull));
                break;
            }
            case 2: {
                EGLDisplay d = display();
                EGLConfig c = config();
                HWND w = window();
                made(Kind::SURFACE, egl_.eglCreateWindowSurface(d, c, w, attributes()));
                break;
            }
            case 3: {
                EGLDisplay d = display();
                EGLConfig c = config();
                made(Kind::SURFACE, egl_.eglCreatePbufferSurface(d, c, attributes()));
                break;
            }
            case 4: {
                EGLDisplay d = display();
                EGLConfig c = config();
                HBITMAP b = bitmap();
                made(Kind::SURFACE, egl_.eglCreatePixmapSurface(d, c, b, attributes()));
                break;
            }
            case 5: {
                EGLDisplay d = display();
                EGLConfig c = config();
                VendorWord share = handle(Kind::CONTEXT);
                made(Kind::CONTEXT, egl_.eglCreateContext(d, c, share, attributes()));
                break;
            }
            case 6: {
                EGLDisplay d = display();
                VendorWord draw = handle(Kind::SURFACE);
                VendorWord read = in_.ConsumeBool() ? draw : handle(Kind::SURFACE);
                VendorWord context = handle(Kind::CONTEXT);
                expectError(egl_.eglMakeCurrent(d, draw, read, context));
                break;
            }
            case 7: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                expectError(egl_.eglQuerySurface(d, s, name(), valueOrNull));
                break;
            }
            case 8: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                EGLint n = name();
                expectError(egl_.eglSurfaceAttrib(d, s, n, this->value()));
                break;
            }
            case 9: {
                EGLDisplay d = display();
                VendorWord c = handle(Kind::CONTEXT);
                expectError(egl_.eglQueryContext(d, c, name(), valueOrNull));
                break;
            }
            case 10: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                destroyed(Kind::SURFACE, s, egl_.eglDestroySurface(d, s));
                break;
            }
            case 11: {
                EGLDisplay d = display();
                VendorWord c = handle(Kind::CONTEXT);
                destroyed(Kind::CONTEXT, c, egl_.eglDestroyContext(d, c));
                break;
            }
            case 12:
            case 13: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                EGLint buffer = in_.ConsumeBool() ? EGL_BACK_BUFFER : this->value();
                expectError(in_.ConsumeBool() ? egl_.eglBindTexImage(d, s, buffer)
                                              : egl_.eglReleaseTexImage(d, s, buffer));
                break;
            }
            case 14: {
                EGLDisplay d = display();
                VendorWord context = in_.ConsumeBool() ? 0 : handle(Kind::CONTEXT);
                EGLenum target =
                    in_.ConsumeBool() ? pick(KNOWN_TARGETS) : in_.ConsumeIntegral<EGLenum>();
                VendorWord buffer = in_.ConsumeBool()
                                        ? reinterpret_cast<VendorWord>(bitmap())
                                        : handle(in_.ConsumeBool() ? Kind::IMAGE : Kind::SURFACE);
                made(Kind::IMAGE, egl_.eglCreateImageKHR(d, context, target, buffer, attributes()));
                break;
            }
            case 15: {
                EGLDisplay d = display();
                VendorWord image = handle(Kind::IMAGE);
                destroyed(Kind::IMAGE, image, egl_.eglDestroyImageKHR(d, image));
                break;
            }
            case 16: {
                EGLDisplay d = display();
                VendorWord image = handle(Kind::IMAGE);
                expectError(egl_.eglQueryImageKHR(d, image, name(), valueOrNull));
                break;
            }
            case 17: {
                EGLenum api = in_.ConsumeBool() ? pick(KNOWN_APIS) : in_.ConsumeIntegral<EGLenum>();
                expectError(egl_.eglBindAPI(api));
                break;
            }
            case 18: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                expectError(egl_.eglLockSurfaceKHR(d, s, attributes()));
                break;
            }
            case 19: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                expectError(egl_.eglUnlockSurfaceKHR(d, s));
                break;
            }
            case 20: {
                EGLDisplay d = display();
                EGLenum type =
                    in_.ConsumeBool() ? EGL_OPENVG_IMAGE : in_.ConsumeIntegral<EGLenum>();
                VendorWord buffer = handle(in_.ConsumeBool() ? Kind::IMAGE : Kind::SURFACE);
                EGLConfig c = config();
                made(Kind::SURFACE,
                     egl_.eglCreatePbufferFromClientBuffer(d, type, buffer, c, attributes()));
                break;
            }
            case 21: {
                EGLDisplay d = display();
                EGLint interval = this->value();
                expectError(egl_.eglSwapInterval(d, interval));
                break;
            }
            case 22: {
                EGLDisplay d = display();
                EGLenum type = in_.ConsumeBool() ? FENCE_SYNC_TYPE : in_.ConsumeIntegral<EGLenum>();
                made(Kind::SYNC, egl_.eglCreateFenceSyncKHR(d, type, attributes()));
                break;
            }
            case 23: {
                EGLDisplay d = display();
                VendorWord sync = handle(Kind::SYNC);
                if (in_.ConsumeBool()) {
                    destroyed(Kind::SYNC, sync, egl_.eglDestroySyncKHR(d, sync));
                } else {
                    expectError(egl_.eglGetSyncAttribKHR(d, sync, name(), valueOrNull));
                }
                break;
            }
            case 24: {
                EGLDisplay d = display();
                VendorWord s = handle(Kind::SURFACE);
                expectError(egl_.eglSwapBuffers(d, s));
                break;
            }
            case 25: {
                // The handle lists: a buffer of exactly `size` handles, so
                // that a write past it is reported. The vendor lists answer
                // how many objects there are; eglGetConfigs answers how many
                // it wrote.
                EGLDisplay d = display();
                EGLint size = in_.ConsumeIntegralInRange<EGLint>(-1, 4);
                auto handles =
                    std::make_unique<VendorWord[]>(static_cast<std::size_t>(std::max(size, 0)));
                EGLint count = -7;
                VendorWord* buffer = in_.ConsumeBool() ? handles.get() : nullptr;
                EGLBoolean result;
                bool configs = false;
                switch (in_.ConsumeIntegralInRange(0, 3)) {
                    case 0: result = egl_.eglGetSurfaces(d, buffer, size, &count); break;
                    case 1: result = egl_.eglGetContexts(d, buffer, size, &count); break;
                    case 2: result = egl_.eglGetImagesKHR(d, buffer, size, &count); break;
                    default:
                        result = egl_.eglGetConfigs(d, buffer, size, &count);
                        configs = true;
                        break;
                }
                expectError(result);
                if (result && (count < 0 || (configs && buffer && count > std::max(size, 0))))
                    fault("eglGetConfigs answered more configs than the buffer holds");
                break;
            }
            case 26: {
                EGLDisplay d = display();
                if (d == f_.display && in_.ConsumeIntegralInRange(0, 3) == 0) {
                    // Terminating the display leaves every handle stale; the
                    // input's end initialises it again.
                    EGLBoolean result = egl_.eglTerminate(d);
                    expectError(result);
                    if (result) terminated_ = true;
                } else {
                    EGLint major = 0, minor = 0;
                    expectError(egl_.eglInitialize(d, &major, &minor));
                }
                break;
            }
            default: {
                EGLint which = in_.ConsumeBool() ? EGL_DRAW : this->value();
                egl_.eglGetCurrentSurface(which);
                egl_.eglGetCurrentContext();
                egl_.eglGetCurrentDisplay();
                expectError(false);
                break;
            }
        }
    }

    // eglChooseConfig with an arbitrary list and buffer; every config it
    // answers is one eglGetConfigAttrib knows.
    void chooseConfig() {
        EGLDisplay d = display();
        const EGLint* list = attributes();
        EGLint size = in_.ConsumeIntegralInRange<EGLint>(-2, 40);
        // Exactly `size` configs, so that a write past them is reported.
        auto configs = std::make_unique<EGLConfig[]>(static_cast<std::size_t>(std::max(size, 0)));
        EGLConfig* buffer = in_.ConsumeIntegralInRange(0, 3) == 0 ? nullptr : configs.get();
        EGLint count = -7;
        EGLint* countOrNull = in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &count;
        EGLBoolean result = egl_.eglChooseConfig(d, list, buffer, size, countOrNull);
        expectError(result);
        if (!result) return;
        if (count < 0 || (buffer && count > std::max(size, 0)))
            fault("eglChooseConfig answered more configs than the buffer holds");
        if (!buffer) return;
        for (EGLint i = 0; i < count; ++i) {
            EGLint id = 0;
            if (!egl_.eglGetConfigAttrib(d, configs[static_cast<std::size_t>(i)], EGL_CONFIG_ID,
                                         &id))
                fault("eglChooseConfig answered an unknown config");
        }
        expectError(true);
    }

    FuzzedDataProvider& in_;
    Fixture& f_;
    EglFunctions& egl_;
    std::vector<Live> live_;
    std::vector<EGLint> list_;
    bool terminated_ = false;
    int call_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Without a registry file of the user's: registry writes fail rather
    // than leave files behind.
    if (!std::getenv("ZEL_REGISTRY_FILE")) host::setRegistryFile("/nonexistent/zel-fuzz-registry");
    host::resetFailures();
    host::failAlways("module:libvegltools");
    host::resetPanelSettings();
    host::resetPxl();
    host::resetScreen();
    host::clearTraces();
    Fixture& f = fixture();
    f.module = LoadLibraryW(u"libEGL_org.dll");
    if (!f.module) fault("libEGL_org.dll does not load (set ZEL_MODULE_PATH)");
    f.egl.resolve(f.module);
    // The modules the library loads and unloads stay mapped for the whole
    // run: libFuzzer keeps the coverage counters of every module it saw,
    // and a module unloaded at the termination of the last display would
    // leave them pointing at unmapped memory.
    for (const char16_t* name :
         {u"libGLESv1_CM.dll", u"libGLESv2.dll", u"libOpenVG.dll", u"compositor.dll", u"ddi.dll"})
        if (!LoadLibraryW(name)) fault("a client library does not load");
    f.windows[0] = host::createTestWindow(0, 0, 32, 32);
    f.windows[1] = host::createTestWindow(8, 8, 16, 24);
    f.bitmaps[0] = host::createTestBitmap(8, 8, 32);
    f.bitmaps[1] = host::createTestBitmap(16, 8, 16, BI_BITFIELDS, 0xF800, 0x7E0, 0x1F);
    f.bitmaps[2] = host::createTestBitmap(4, 4, 8);
    startDisplay(f);
    host::clearTraces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Holdings before = Holdings::now();
    {
        Run run(input);
        run.steps();
        run.finish();
    }
    host::clearTraces();
    Holdings after = Holdings::now();
    if (!(after == before)) {
        std::fprintf(
            stderr,
            "before: %u blocks, %d GPU, %d locks, %d TLS, %d DCs; after: %u, %d, %d, %d, %d\n",
            before.osBlocks, before.gpuAllocations, before.criticalSections, before.tlsSlots,
            before.deviceContexts, after.osBlocks, after.gpuAllocations, after.criticalSections,
            after.tlsSlots, after.deviceContexts);
        fault("an input left memory, GPU memory or handles behind");
    }
    return 0;
}
