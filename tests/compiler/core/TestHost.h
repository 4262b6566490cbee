// A counting host for compiler tests: zeroed allocations whose sizes and
// owners are tracked, a failure switch for the n-th allocation, and helpers
// that build sessions and IL headers.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "compiler/core/Compiler.h"
#include "compiler/core/Session.h"

struct CountingHost {
    std::map<void*, std::uint32_t> live;   // block -> size
    std::vector<std::uint32_t> allocationSizes;
    std::vector<void*> freeOrder;
    std::uint32_t allocations = 0;
    std::uint32_t lastRequest = 0;         // size of the latest request, granted or not
    std::uint32_t frees = 0;
    std::uint32_t liveBytes = 0;
    std::uint32_t peakLiveBytes = 0;
    std::uint32_t badFrees = 0;            // blocks that were not live
    // The allocation with this number (1-based) fails; 0: none fails.
    std::uint32_t failAllocation = 0;
    // Every allocation from this number on fails; 0: none.
    std::uint32_t failFrom = 0;

    static void* allocate(void* user, std::uint32_t size);
    static std::int32_t free(void* user, void* block);

    // A descriptor with every callback set, targeting the Varrow GPU.
    CompilerHostDesc descriptor();
    bool balanced() const { return live.empty() && badFrees == 0; }
};

// A session made directly on the host, without an instance.
CompilerSession* newSession(CountingHost& host);
void deleteSession(CountingHost& host, CompilerSession* session);

// The smallest IL program of a shader type (byte 2 of token 1) that the
// front end builds: vertex-like types export a position, a pixel program
// gets the default colour export.
std::vector<std::uint32_t> ilProgram(std::uint32_t shaderType);
