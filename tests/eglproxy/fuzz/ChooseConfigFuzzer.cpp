// Fuzz target fuzz_egl_choose_config: the EGL proxy (libEGL), loaded by
// name in front of the vendor EGL library, and its own eglChooseConfig
// with arbitrary attribute lists, config buffers of sizes from the input
// (null with size 0, small, larger than the configs there are) and display
// handles (the initialised display, one never initialised, arbitrary
// words).
//
// The input is a display choice, a buffer size, whether the buffer and the
// count pointer are given, then attribute pairs (names and values from the
// tables of known ones or arbitrary) up to its end; the harness ends the
// list with EGL_NONE. Each buffer is a heap block of exactly the size
// passed, so a write past it is reported.
//
// Checks: the error is an EGL error, EGL_SUCCESS after a call that answered
// success; the count never exceeds the buffer; the same list without a
// buffer counts every match, of which the buffered call answered the first;
// every config answered has, as eglGetConfigAttrib reads it, what the list
// asked for under the comparison rule of its attribute, and the proxy's
// floor of 5/6/5 colour bits unless the list names a config ID.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "contracts/egl/EglApi.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/registry.h"
#include "contracts/platform/trace.h"

namespace {

using ChooseConfigFn = EGLBoolean (*)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
using GetConfigAttribFn = EGLBoolean (*)(EGLDisplay, EGLConfig, EGLint, EGLint*);
using GetDisplayFn = EGLDisplay (*)(EGLNativeDisplayType);
using InitializeFn = EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*);
using GetErrorFn = EGLint (*)();

enum Rule { ATLEAST, EXACT, LEVEL, MASK, NONE };
struct ConfigAttribute {
    EGLint name;
    Rule rule;
};
// The configuration attributes and how eglChooseConfig compares each.
constexpr ConfigAttribute CONFIG_ATTRIBUTES[] = {
#define EGL_CONFIG_ATTRIBUTE(index, attribute, defaultCriterion, rule) {attribute, rule},
#include "contracts/egl/EglConfigAttributes.def"
};

constexpr EGLint OTHER_NAMES[] = {EGL_MATCH_NATIVE_PIXMAP, EGL_MAX_PBUFFER_WIDTH, EGL_WIDTH,
                                  EGL_NONE};

constexpr EGLint KNOWN_VALUES[] = {
    0,
    1,
    4,
    5,
    6,
    8,
    16,
    24,
    32,
    -1,
    0x7FFFFFFF,
    static_cast<EGLint>(0x80000000),
    EGL_NONE,
    EGL_PBUFFER_BIT | EGL_PIXMAP_BIT | EGL_WINDOW_BIT,
    EGL_WINDOW_BIT | EGL_SWAP_BEHAVIOR_PRESERVED_BIT,
    EGL_VG_COLORSPACE_LINEAR_BIT | EGL_VG_ALPHA_FORMAT_PRE_BIT,
    EGL_OPENGL_ES_BIT | EGL_OPENVG_BIT | EGL_OPENGL_ES2_BIT,
    EGL_SLOW_CONFIG,
    EGL_NON_CONFORMANT_CONFIG,
    EGL_TRANSPARENT_RGB,
    EGL_RGB_BUFFER,
    EGL_LUMINANCE_BUFFER,
    EGL_TRUE,
};

constexpr EGLint MIN_RED = 5, MIN_GREEN = 6, MIN_BLUE = 5;

struct Proxy {
    HMODULE module = nullptr;
    ChooseConfigFn chooseConfig = nullptr;
    GetConfigAttribFn getConfigAttrib = nullptr;
    GetErrorFn getError = nullptr;
    EGLDisplay display = 0;
    EGLDisplay uninitialised = 0;
};

Proxy& proxy() {
    static Proxy p;
    return p;
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_egl_choose_config: %s\n", what);
    std::abort();
}

template <typename Fn>
Fn resolve(HMODULE module, const char16_t* name) {
    auto address = reinterpret_cast<Fn>(GetProcAddressW(module, name));
    if (!address) fault("an export of libEGL is missing");
    return address;
}

// A heap block of exactly `size` configs (none for 0 or below), so that
// AddressSanitizer reports a write past it.
std::unique_ptr<EGLConfig[]> configBuffer(EGLint size) {
    auto buffer = std::make_unique<EGLConfig[]>(static_cast<std::size_t>(std::max(size, 0)));
    for (EGLint i = 0; i < size; ++i) buffer[static_cast<std::size_t>(i)] = 0xDEAD;
    return buffer;
}

// Whether a config answered for the list has what the list asked for.
void checkConfig(const Proxy& p, EGLDisplay display, EGLConfig config,
                 const std::map<EGLint, EGLint>& asked, bool floored) {
    auto read = [&](EGLint name) {
        EGLint value = 0;
        if (!p.getConfigAttrib(display, config, name, &value))
            fault("eglChooseConfig answered a config eglGetConfigAttrib does not know");
        return value;
    };
    for (const ConfigAttribute& attribute : CONFIG_ATTRIBUTES) {
        auto found = asked.find(attribute.name);
        if (found == asked.end()) continue;
        EGLint want = found->second;
        bool skip = want == EGL_DONT_CARE && attribute.rule != LEVEL;
        if (skip || attribute.rule == NONE) continue;
        EGLint have = read(attribute.name);
        bool ok = attribute.rule == ATLEAST ? have >= want
                  : attribute.rule == MASK  ? (have & want) == want
                                            : have == want;
        if (!ok) fault("a config answered lacks an attribute the list asked for");
    }
    if (floored && (read(EGL_RED_SIZE) < MIN_RED || read(EGL_GREEN_SIZE) < MIN_GREEN ||
                    read(EGL_BLUE_SIZE) < MIN_BLUE))
        fault("a config answered is below the proxy's colour floor");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::getenv("ZEL_REGISTRY_FILE")) host::setRegistryFile("/nonexistent/zel-fuzz-registry");
    host::resetFailures();
    host::failAlways("module:libvegltools");
    Proxy& p = proxy();
    p.module = LoadLibraryW(u"libEGL.dll");
    if (!p.module) fault("libEGL.dll does not load (set ZEL_MODULE_PATH)");
    p.chooseConfig = resolve<ChooseConfigFn>(p.module, u"eglChooseConfig");
    p.getConfigAttrib = resolve<GetConfigAttribFn>(p.module, u"eglGetConfigAttrib");
    p.getError = resolve<GetErrorFn>(p.module, u"eglGetError");
    auto getDisplay = resolve<GetDisplayFn>(p.module, u"eglGetDisplay");
    auto initialize = resolve<InitializeFn>(p.module, u"eglInitialize");
    p.display = getDisplay(0);
    EGLint major = 0, minor = 0;
    if (!initialize(p.display, &major, &minor)) fault("the display does not initialise");
    p.uninitialised = getDisplay(2);
    host::clearTraces();
    return 0;
}

static void checkChooseConfig(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkChooseConfig(data, size);
    // The platform's call traces grow with every call: each input leaves
    // them empty.
    host::clearTraces();
    return 0;
}

static void checkChooseConfig(const std::uint8_t* data, std::size_t size) {
    Proxy& p = proxy();
    FuzzedDataProvider in(data, size);
    EGLDisplay display = p.display;
    switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: display = 0; break;
        case 1: display = p.uninitialised; break;
        case 2: display = in.ConsumeIntegral<EGLDisplay>(); break;
        default: break;
    }
    EGLint bufferSize = in.ConsumeIntegralInRange<EGLint>(-2, 40);
    bool withBuffer = in.ConsumeIntegralInRange(0, 3) != 0;
    bool withCount = in.ConsumeIntegralInRange(0, 15) != 0;
    if (in.ConsumeIntegralInRange(0, 7) == 0) bufferSize = in.ConsumeIntegral<EGLint>();
    if (withBuffer) bufferSize = std::clamp(bufferSize, -2, 64);

    // The list, and what it asks for: the value of the last pair of each
    // name before the first EGL_NONE.
    std::vector<EGLint> list;
    std::map<EGLint, EGLint> asked;
    bool ended = false, namesConfig = false;
    const bool nullList = in.ConsumeIntegralInRange(0, 15) == 0;
    while (!nullList && in.remaining_bytes() > 0 && list.size() < 128) {
        EGLint name = 0;
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
            case 1:
                name = CONFIG_ATTRIBUTES[in.ConsumeIntegralInRange<std::size_t>(
                                             0, std::size(CONFIG_ATTRIBUTES) - 1)]
                           .name;
                break;
            case 2:
                name = OTHER_NAMES[in.ConsumeIntegralInRange<std::size_t>(
                    0, std::size(OTHER_NAMES) - 1)];
                break;
            default: name = in.ConsumeIntegral<EGLint>(); break;
        }
        EGLint value = in.ConsumeBool() ? KNOWN_VALUES[in.ConsumeIntegralInRange<std::size_t>(
                                              0, std::size(KNOWN_VALUES) - 1)]
                                        : in.ConsumeIntegral<EGLint>();
        list.push_back(name);
        list.push_back(value);
        if (name == EGL_NONE) ended = true;
        if (ended) continue;
        asked[name] = value;
        if (name == EGL_CONFIG_ID) namesConfig = true;
    }
    list.push_back(EGL_NONE);
    const EGLint* attributes = nullList ? nullptr : list.data();

    auto configs = configBuffer(withBuffer ? bufferSize : 0);
    EGLConfig* buffer = withBuffer ? configs.get() : nullptr;
    EGLint count = -7;
    EGLBoolean result =
        p.chooseConfig(display, attributes, buffer, bufferSize, withCount ? &count : nullptr);
    EGLint error = p.getError();
    if (error < EGL_SUCCESS || error > EGL_BAD_SURFACE) fault("a call left no EGL error");
    if (result && error != EGL_SUCCESS) fault("eglChooseConfig succeeded with an error");
    if (!result) {
        if (count != -7) fault("a failing eglChooseConfig wrote the count");
        return;
    }
    if (!withCount) fault("eglChooseConfig succeeded without a count pointer");
    if (count < 0 || (buffer && count > std::max(bufferSize, 0)))
        fault("eglChooseConfig answered more configs than the buffer holds");

    // Without a buffer, every match is counted; the buffered call answered
    // as many of them as fit.
    EGLint all = -7;
    if (!p.chooseConfig(display, attributes, nullptr, 0, &all) || p.getError() != EGL_SUCCESS)
        fault("the same list without a buffer failed");
    EGLint expected = buffer ? std::min(all, std::max(bufferSize, 0)) : all;
    if (count != expected) fault("the count differs from the matches the buffer could hold");
    if (!buffer) return;
    for (EGLint i = 0; i < count; ++i)
        checkConfig(p, display, configs[static_cast<std::size_t>(i)], asked, !namesConfig);
    if (p.getError() != EGL_SUCCESS) fault("eglGetConfigAttrib of an answered config failed");
}
