// Critical sections and thread ids of the platform's core library.
//
// A CRITICAL_SECTION is the caller's record (20 bytes on the phone);
// InitializeCriticalSection gives it a lock record of ours,
// DeleteCriticalSection takes it back. As on the platform the lock is
// recursive: the owning thread may enter it again and must leave it as
// often. Misuse (a record that was never
// initialised or is already deleted, leaving a section the thread does not
// own, deleting a section that is held) changes nothing and is counted in
// host::criticalSectionMisuses() with a line in host::trace("sync").
//
// Thread ids are small non-zero numbers, one per thread for its lifetime,
// never reused in a process.
#pragma once

#include "contracts/platform/trace.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

struct CRITICAL_SECTION {
    DWORD magic;     // set while initialised
    void* lock;      // the stand-in's lock record
    DWORD owner;     // thread id of the owner, 0 when free (changed atomically)
    LONG recursion;  // how often the owner has entered
    DWORD reserved;
};
ZEL_LAYOUT_CHECK(sizeof(CRITICAL_SECTION) == 20);
ZEL_LAYOUT_CHECK(offsetof(CRITICAL_SECTION, lock) == 4 && offsetof(CRITICAL_SECTION, owner) == 8);
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

extern "C" {
ZEL_HOST_API void InitializeCriticalSection(LPCRITICAL_SECTION section);
ZEL_HOST_API void DeleteCriticalSection(LPCRITICAL_SECTION section);
ZEL_HOST_API void EnterCriticalSection(LPCRITICAL_SECTION section);
ZEL_HOST_API void LeaveCriticalSection(LPCRITICAL_SECTION section);
ZEL_HOST_API DWORD GetCurrentThreadId();
}

namespace host {

// Critical sections initialised and not yet deleted.
ZEL_HOST_API int liveCriticalSections();
// Calls that were refused as misuse since the last reset.
ZEL_HOST_API int criticalSectionMisuses();
ZEL_HOST_API void resetCriticalSectionMisuses();

}  // namespace host
