// A counting host for compiler tests: zeroed allocations whose sizes and
// owners are tracked, and a failure switch for the n-th allocation. A
// TestPoolOwner puts pools on it without a compile session.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/MemoryPool.h"

using namespace zel;

struct CountingHost {
    std::map<void*, std::uint32_t> live;  // block -> size
    std::vector<std::uint32_t> allocationSizes;
    std::vector<void*> freeOrder;
    std::uint32_t allocations = 0;
    std::uint32_t lastRequest = 0;  // size of the latest request, granted or not
    std::uint32_t frees = 0;
    std::uint32_t liveBytes = 0;
    std::uint32_t peakLiveBytes = 0;
    std::uint32_t badFrees = 0;  // blocks that were not live
    // The allocation with this number (1-based) fails; 0: none fails.
    std::uint32_t failAllocation = 0;
    // Every allocation from this number on fails; 0: none.
    std::uint32_t failFrom = 0;

    static void* allocate(void* user, std::uint32_t size);
    static std::int32_t free(void* user, void* block);

    bool balanced() const { return live.empty() && badFrees == 0; }
};

// The owner of pools on a counting host: host memory from the host, and
// aborts that throw CompileAbort as the compile session's do, keeping the
// code and the reason.
class TestPoolOwner final : public PoolOwner {
public:
    explicit TestPoolOwner(CountingHost& host) : host_(host) {}

    void* allocOrAbort(std::uint32_t size) override;
    void hostFree(void* block) override { CountingHost::free(&host_, block); }
    [[noreturn]] void abort(std::int32_t code, const char* reason = nullptr) override;

    std::int32_t errorCode() const { return errorCode_; }
    const char* abortReason() const { return abortReason_; }

private:
    CountingHost& host_;
    std::int32_t errorCode_ = COMPILE_OK;
    const char* abortReason_ = nullptr;
};
