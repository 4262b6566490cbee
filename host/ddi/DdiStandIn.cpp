// Stand-in of the display driver's flipping entries ("ddi.dll").
//
// Every entry records its call in host::trace("ddi"); ScreenUpdateByFlip
// records the 28-byte flip record word by word (the window and header
// address as "set" or 0). Each entry can be switched off with the loader's
// failure point "entry:ddi!<name>", the whole module with "module:ddi".
// Flipping state per flip handle is kept so that a test can see that every
// InitializeFlipping has its TerminateFlipping: ddiTestOpenFlips().

#include <cstdint>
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

void InitializeFlipping(Word flipHandle)
{
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().openFlips.push_back(flipHandle);
    }
    ddiTrace().recordf("InitializeFlipping 0x%x", unsigned(flipHandle));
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
    ddiTrace().recordf("TerminateFlipping 0x%x", unsigned(flipHandle));
}

void ScreenUpdateByFlip(Word flipHandle, const void* record, std::uint32_t newWindow)
{
    std::uint32_t words[7] = {};
    if (record)
        std::memcpy(words, record, sizeof(words));
    ddiTrace().recordf("ScreenUpdateByFlip 0x%x memory=%s,%s window=%s width=%u row=%u height=%u header=%s new=%u",
                       unsigned(flipHandle), words[0] ? "set" : "0", words[1] ? "set" : "0", words[2] ? "set" : "0",
                       words[3], words[4], words[5], words[6] ? "set" : "0", newWindow);
}

Word ClaimFreeBuffer(Word a, Word b)
{
    ddiTrace().recordf("ClaimFreeBuffer %u %u", unsigned(a), unsigned(b));
    return a;
}

void SetSwapInterval(Word flipHandle, std::uint32_t interval)
{
    ddiTrace().recordf("SetSwapInterval 0x%x %u", unsigned(flipHandle), interval);
}

int ddiTestOpenFlips()
{
    std::lock_guard<std::mutex> guard(state().mutex);
    return static_cast<int>(state().openFlips.size());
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
    {"ddiTestOpenFlips", exported(&ddiTestOpenFlips), nullptr},
};

} // namespace ddi

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION, "ddi.dll", nullptr, ddi::moduleExports,
                           sizeof(ddi::moduleExports) / sizeof(ddi::moduleExports[0]), 1};
