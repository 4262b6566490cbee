// Virtual memory and instruction-cache maintenance of the platform's core
// library, as the vendor EGL library uses them for executable memory.
//
// VirtualAlloc reserves address space (MEM_RESERVE, no access) and commits
// pages of a reservation (MEM_COMMIT) with the given protection, read-write-
// execute included; VirtualFree decommits pages (MEM_DECOMMIT, with a size)
// or releases a whole reservation (MEM_RELEASE, size 0, its base address).
// Addresses and sizes are checked against the live reservations: a bad call
// answers null or FALSE with ERROR_INVALID_PARAMETER (or
// ERROR_ACCESS_DENIED when the host refuses executable pages) and changes
// nothing. Calls are traced in host::trace("vmem"); failure points
// "VirtualAlloc.reserve" and "VirtualAlloc.commit".
//
// CacheRangeFlush has nothing to do on this host (x86 keeps the instruction
// cache coherent); it checks nothing and records the call.
#pragma once

#include <vector>

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_DECOMMIT = 0x4000;
constexpr DWORD MEM_RELEASE = 0x8000;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;

// CacheRangeFlush flags.
constexpr DWORD CACHE_SYNC_DISCARD = 0x001;
constexpr DWORD CACHE_SYNC_INSTRUCTIONS = 0x002;
constexpr DWORD CACHE_SYNC_WRITEBACK = 0x004;
constexpr DWORD CACHE_SYNC_FLUSH_I_TLB = 0x040;

extern "C" {
ZEL_HOST_API LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect);
ZEL_HOST_API BOOL VirtualFree(LPVOID address, DWORD size, DWORD type);
ZEL_HOST_API void CacheRangeFlush(LPVOID address, DWORD length, DWORD flags);
}

namespace host {

struct CacheFlush {
    const void* address;
    DWORD length;
    DWORD flags;
};

// Reservations not yet released, and pages committed in them.
ZEL_HOST_API int liveReservations();
ZEL_HOST_API DWORD committedBytes();
// Every CacheRangeFlush since the last clear, in order.
ZEL_HOST_API std::vector<CacheFlush> cacheFlushes();
ZEL_HOST_API void clearCacheFlushes();

}  // namespace host
