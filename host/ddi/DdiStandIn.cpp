// Stand-in of the display driver's flipping entries ("ddi.dll").
//
// Every entry records its call in host::trace("ddi"); ScreenUpdateByFlip
// records the flip record field by field (the addresses and the window as
// "set" or 0). Each entry can be switched off with the loader's failure
// point "entry:ddi!<name>", the whole module with "module:ddi". Flipping
// state per flip handle is kept so that a test can see that every
// InitializeFlipping has its TerminateFlipping: ddiTestOpenFlips(); a copy
// of the last flip record: ddiTestLastFlipRecord(out). The record and the
// entry types are the EGL library's own declarations.

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <type_traits>
#include <vector>

#include "contracts/egl/DisplayDriver.h"
#include "contracts/platform/module.h"
#include "contracts/platform/trace.h"

namespace ddi {

using Word = std::uintptr_t;
using egl::FlipRecord;

struct State {
    std::mutex mutex;
    std::vector<Word> openFlips;
    FlipRecord lastFlipRecord = {};
};
State& state() {
    static State instance;
    return instance;
}

host::CallTrace& ddiTrace() {
    static host::CallTrace& t = host::trace("ddi");
    return t;
}

// Records a line in the library's own trace and in host::trace("frame"),
// which the client libraries and the display driver share so that a test
// can read the order of a frame's calls across them.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
    static host::CallTrace& frame = host::trace("frame");
    va_list args;
    va_start(args, format);
    host::recordInBothV(ddiTrace(), frame, format, args);
    va_end(args);
}

void InitializeFlipping(Word flipHandle) {
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().openFlips.push_back(flipHandle);
    }
    record("InitializeFlipping 0x%" PRIxPTR, flipHandle);
}

void TerminateFlipping(Word flipHandle) {
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        auto& flips = state().openFlips;
        for (auto it = flips.begin(); it != flips.end(); ++it)
            if (*it == flipHandle) {
                flips.erase(it);
                break;
            }
    }
    record("TerminateFlipping 0x%" PRIxPTR, flipHandle);
}

void ScreenUpdateByFlip(Word flipHandle, const FlipRecord* flipRecord, DWORD newWindow) {
    FlipRecord r = flipRecord ? *flipRecord : FlipRecord{};
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().lastFlipRecord = r;
    }
    record("ScreenUpdateByFlip 0x%" PRIxPTR
           " memory=%s,%s window=%s width=%u row=%u height=%u header=%s new=%u",
           flipHandle, r.memory0 ? "set" : "0", r.memory1 ? "set" : "0", r.window ? "set" : "0",
           r.width, r.rowLength, r.height, r.bitmapHeader ? "set" : "0", newWindow);
}

Word ClaimFreeBuffer(Word a, Word b) {
    record("ClaimFreeBuffer %" PRIuPTR " %" PRIuPTR, a, b);
    return a;
}

void SetSwapInterval(Word flipHandle, DWORD interval) {
    record("SetSwapInterval 0x%" PRIxPTR " %u", flipHandle, interval);
}

// The entries have the types the EGL library calls them with.
static_assert(std::is_same_v<decltype(&InitializeFlipping), egl::DdiInitializeFlippingFn>);
static_assert(std::is_same_v<decltype(&TerminateFlipping), egl::DdiTerminateFlippingFn>);
static_assert(std::is_same_v<decltype(&ScreenUpdateByFlip), egl::DdiScreenUpdateByFlipFn>);
static_assert(std::is_same_v<decltype(&ClaimFreeBuffer), egl::DdiClaimFreeBufferFn>);
static_assert(std::is_same_v<decltype(&SetSwapInterval), egl::DdiSetSwapIntervalFn>);

int ddiTestOpenFlips() {
    std::lock_guard<std::mutex> guard(state().mutex);
    return static_cast<int>(state().openFlips.size());
}

// The last flip record ScreenUpdateByFlip received.
void ddiTestLastFlipRecord(FlipRecord* out) {
    std::lock_guard<std::mutex> guard(state().mutex);
    *out = state().lastFlipRecord;
}

template <typename Fn>
FARPROC exported(Fn fn) {
    return reinterpret_cast<FARPROC>(fn);
}

const ModuleExport moduleExports[] = {
    {"ClaimFreeBuffer", exported(&ClaimFreeBuffer), nullptr},
    {"InitializeFlipping", exported(&InitializeFlipping), nullptr},
    {"ScreenUpdateByFlip", exported(&ScreenUpdateByFlip), nullptr},
    {"SetSwapInterval", exported(&SetSwapInterval), nullptr},
    {"TerminateFlipping", exported(&TerminateFlipping), nullptr},
    {"ddiTestLastFlipRecord", exported(&ddiTestLastFlipRecord), nullptr},
    {"ddiTestOpenFlips", exported(&ddiTestOpenFlips), nullptr},
};

}  // namespace ddi

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION,
                           "ddi.dll",
                           nullptr,
                           ddi::moduleExports,
                           sizeof(ddi::moduleExports) / sizeof(ddi::moduleExports[0]),
                           1};
