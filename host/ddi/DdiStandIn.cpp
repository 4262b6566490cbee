// Stand-in of the display driver's flipping entries ("ddi.dll").
//
// Every entry records its call in host::trace("ddi"); ScreenUpdateByFlip
// records the 28-byte flip record word by word (the window and header
// address as "set" or 0). Each entry can be switched off with the loader's
// failure point "entry:ddi!<name>", the whole module with "module:ddi".
// Flipping state per flip handle is kept so that a test can see that every
// InitializeFlipping has its TerminateFlipping: ddiTestOpenFlips(); the
// last flip record's seven words: ddiTestLastFlipRecord(out).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/module.h"
#include "platform/trace.h"

namespace ddi {

using Word = std::uintptr_t;

struct State {
    std::mutex mutex;
    std::vector<Word> openFlips;
    std::uint32_t lastFlipRecord[7] = {};
};
State& state()
{
    static State instance;
    return instance;
}

host::CallTrace& ddiTrace()
{
    static host::CallTrace& t = host::trace("ddi");
    return t;
}

// Records a line in the library's own trace and in host::trace("frame"),
// which the client libraries and the display driver share so that a test
// can read the order of a frame's calls across them.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...)
{
    static host::CallTrace& frame = host::trace("frame");
    va_list args;
    va_start(args, format);
    host::recordInBothV(ddiTrace(), frame, format, args);
    va_end(args);
}

void InitializeFlipping(Word flipHandle)
{
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().openFlips.push_back(flipHandle);
    }
    record("InitializeFlipping 0x%x", unsigned(flipHandle));
}

void TerminateFlipping(Word flipHandle)
{
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        auto& flips = state().openFlips;
        for (auto it = flips.begin(); it != flips.end(); ++it)
            if (*it == flipHandle) {
                flips.erase(it);
                break;
            }
    }
    record("TerminateFlipping 0x%x", unsigned(flipHandle));
}

void ScreenUpdateByFlip(Word flipHandle, const void* flipRecord, std::uint32_t newWindow)
{
    std::uint32_t words[7] = {};
    if (flipRecord)
        std::memcpy(words, flipRecord, sizeof(words));
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        std::memcpy(state().lastFlipRecord, words, sizeof(words));
    }
    record("ScreenUpdateByFlip 0x%x memory=%s,%s window=%s width=%u row=%u height=%u header=%s new=%u",
                       unsigned(flipHandle), words[0] ? "set" : "0", words[1] ? "set" : "0", words[2] ? "set" : "0",
                       words[3], words[4], words[5], words[6] ? "set" : "0", newWindow);
}

Word ClaimFreeBuffer(Word a, Word b)
{
    record("ClaimFreeBuffer %u %u", unsigned(a), unsigned(b));
    return a;
}

void SetSwapInterval(Word flipHandle, std::uint32_t interval)
{
    record("SetSwapInterval 0x%x %u", unsigned(flipHandle), interval);
}

int ddiTestOpenFlips()
{
    std::lock_guard<std::mutex> guard(state().mutex);
    return static_cast<int>(state().openFlips.size());
}

// The 28 bytes of the last flip record ScreenUpdateByFlip received.
void ddiTestLastFlipRecord(std::uint32_t* out)
{
    std::lock_guard<std::mutex> guard(state().mutex);
    std::memcpy(out, state().lastFlipRecord, sizeof(state().lastFlipRecord));
}

template <typename Fn>
FARPROC exported(Fn fn)
{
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

} // namespace ddi

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION, "ddi.dll", nullptr, ddi::moduleExports,
                           sizeof(ddi::moduleExports) / sizeof(ddi::moduleExports[0]), 1};
