// libtorv: the OS-abstraction library's memory, string and thread-local-
// storage functions.
//
// Memory comes from a counting allocator: tests read the live blocks and
// bytes and the number of allocation calls, and can make an allocation fail.
// os_malloc, os_calloc and os_realloc (when it allocates) share ONE failure
// point, "os_malloc", so host::failNth("os_malloc", n) fails the n-th
// allocation of any kind; a failed os_realloc leaves the old block as it
// was. os_free(null) does nothing; freeing a pointer that is not a live
// block of this allocator changes nothing and counts in host::osBadFrees().
//
// Thread-local storage: os_tls_alloc answers a slot number from 1 up, never
// 0 for a valid slot, and -1 when no slot is left (TLS_SLOT_COUNT slots).
// Callers may therefore treat 0 as "no slot". Each thread's values live in
// a trivially destructible per-thread array, so they stay readable while the
// loader reports the thread's end to modules. A freed slot reads 0 on every
// thread when it is given out again.
//
// Allocations and slot calls are traced in host::trace("os") with blocks
// numbered (#1, #2, ...) rather than addresses.
#pragma once

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"

constexpr int TLS_SLOT_COUNT = 64;
constexpr int TLS_OUT_OF_SLOTS = -1;

extern "C" {
ZEL_HOST_API void* os_malloc(DWORD size);
// Zeroed; count × size overflowing 32 bits fails.
ZEL_HOST_API void* os_calloc(DWORD count, DWORD size);
// os_realloc(null, n) allocates; os_realloc(p, 0) frees p and answers null.
ZEL_HOST_API void* os_realloc(void* block, DWORD size);
ZEL_HOST_API void os_free(void* block);
ZEL_HOST_API void* os_memset(void* dst, int value, DWORD size);
ZEL_HOST_API void* os_memcpy(void* dst, const void* src, DWORD size);
ZEL_HOST_API DWORD os_strlen(const char* text);
ZEL_HOST_API int os_strcmp(const char* a, const char* b);

// Slot from 1 up, or TLS_OUT_OF_SLOTS.
ZEL_HOST_API int os_tls_alloc(void);
// 0 on success, -1 for a slot that is not allocated.
ZEL_HOST_API int os_tls_free(int slot);
ZEL_HOST_API int os_tls_write(int slot, void* value);
// The calling thread's value (0 when never written or the slot is bad).
ZEL_HOST_API void* os_tls_read(int slot);
}

namespace host {

struct OsAllocStats {
    unsigned liveBlocks;
    unsigned liveBytes;
    unsigned allocCalls;  // os_malloc, os_calloc and allocating os_realloc calls, failed ones too
    unsigned freeCalls;   // os_free and freeing os_realloc calls
    unsigned failedAllocs;
};
ZEL_HOST_API OsAllocStats osAllocStats();
// Frees of pointers that were not live blocks.
ZEL_HOST_API unsigned osBadFrees();
// Zeroes the call counters (live counts stay: they describe real blocks).
ZEL_HOST_API void resetOsCounters();
// Slots allocated and not freed.
ZEL_HOST_API int osLiveTlsSlots();

}  // namespace host
