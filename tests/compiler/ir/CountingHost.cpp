// The counting host and the pool owner on it (CountingHost.h).
#include "tests/compiler/ir/CountingHost.h"

#include <cstdlib>

// Blocks come from calloc and are entered in the live map under their size, which a later free
// takes off liveBytes; the pool owner turns a null from the host into a thrown CompileAbort.
void* CountingHost::allocate(void* user, std::uint32_t size) {
    auto* host = static_cast<CountingHost*>(user);
    ++host->allocations;
    host->lastRequest = size;
    // The count is already raised, so with failAllocation 3 the third request fails and the fourth
    // succeeds, while failFrom 3 refuses both.
    if (host->allocations == host->failAllocation) return nullptr;
    if (host->failFrom && host->allocations >= host->failFrom) return nullptr;
    // A zero-size request still gets one byte, so null keeps meaning refusal.
    void* block = std::calloc(size ? size : 1, 1);
    host->live[block] = size;
    host->allocationSizes.push_back(size);
    host->liveBytes += size;
    if (host->liveBytes > host->peakLiveBytes) host->peakLiveBytes = host->liveBytes;
    return block;
}

std::int32_t CountingHost::free(void* user, void* block) {
    auto* host = static_cast<CountingHost*>(user);
    ++host->frees;
    host->freeOrder.push_back(block);
    auto it = host->live.find(block);
    if (it == host->live.end()) {
        // An unknown or already freed block is only counted, since std::free on it would be
        // undefined.
        ++host->badFrees;
        return 0;
    }
    host->liveBytes -= it->second;
    host->live.erase(it);
    std::free(block);
    return 0;
}

void* TestPoolOwner::allocOrAbort(std::uint32_t size) {
    void* block = CountingHost::allocate(&host_, size);
    if (block == nullptr) abort(COMPILE_ERROR_OUT_OF_MEMORY, "host refused a chunk");
    return block;
}

void TestPoolOwner::abort(std::int32_t code, const char* reason) {
    // Stored before the throw so both stay readable after the catch; the reason's text is not
    // copied.
    errorCode_ = code;
    abortReason_ = reason;
    throw CompileAbort{code, reason};
}
