// Virtual memory (reserve, commit, decommit, release) and instruction-cache
// maintenance of the platform's core library, over mmap and mprotect.
//
// Reservations are kept in a table by base address with a committed flag
// per page, so every call is checked against what really exists: ranges
// must lie inside one live reservation, and release takes exactly a
// reservation's base with size 0, as on the platform.
#include "contracts/platform/vmem.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

constexpr DWORD PAGE = 4096;

struct Reservation {
    // Handed out from 1 upwards and printed in trace lines instead of the base address, which can
    // differ between runs.
    unsigned number;
    // Rounded up to whole pages, so it equals committed.size() * PAGE.
    DWORD size;
    std::vector<bool> committed;  // per page
};

struct VirtualMemory {
    std::mutex mutex;
    std::map<UINT_PTR, Reservation> reservations;  // by base
    unsigned nextNumber = 1;
    std::vector<host::CacheFlush> flushes;
};

VirtualMemory& vm() {
    static VirtualMemory* instance = new VirtualMemory;  // never destroyed: used on exit paths
    return *instance;
}

host::CallTrace& vmTrace() {
    static host::CallTrace& trace = host::trace("vmem");
    return trace;
}

// Matches whole values only, so a protection combined with other bits is refused and prot is left
// as it was.
bool protectionFlags(DWORD protect, int& prot) {
    switch (protect) {
        case PAGE_NOACCESS: prot = PROT_NONE; return true;
        case PAGE_READONLY: prot = PROT_READ; return true;
        case PAGE_READWRITE: prot = PROT_READ | PROT_WRITE; return true;
        case PAGE_EXECUTE: prot = PROT_EXEC; return true;
        case PAGE_EXECUTE_READ: prot = PROT_READ | PROT_EXEC; return true;
        case PAGE_EXECUTE_READWRITE: prot = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
        default: return false;
    }
}

// The reservation holding [address, address + size), or null. Caller holds the lock.
std::pair<const UINT_PTR, Reservation>* holding(VirtualMemory& v, UINT_PTR address, DWORD size) {
    // Finds the first base above the address; the entry before it is the only one that can hold
    // the address. With bases 0x10000 and 0x20000, address 0x14000 finds 0x20000 and steps back to
    // 0x10000.
    auto it = v.reservations.upper_bound(address);
    if (it == v.reservations.begin()) return nullptr;
    --it;
    // Summed in 64 bits so that a range running past the top of a 32-bit address space cannot wrap
    // and look small.
    std::uint64_t end = std::uint64_t(address) + size;
    if (address < it->first || end > std::uint64_t(it->first) + it->second.size) return nullptr;
    return &*it;
}

// Rounds [address, address + size) out to whole pages.
void pageRange(UINT_PTR address, DWORD size, UINT_PTR& start, DWORD& length) {
    // Address 0x1F00 with size 0x200 touches two pages: start becomes 0x1000, end 0x3000 and
    // length 0x2000.
    start = address & ~UINT_PTR(PAGE - 1);
    std::uint64_t end = (std::uint64_t(address) + size + PAGE - 1) & ~std::uint64_t(PAGE - 1);
    length = static_cast<DWORD>(end - start);
}

// Caller holds the lock. The new pages are inaccessible and flagged uncommitted until commit()
// opens them.
LPVOID reserve(VirtualMemory& v, DWORD size) {
    static host::FailPoint failPoint("VirtualAlloc.reserve");
    if (host::allocationShouldFail(failPoint)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // 1 becomes 4096, 4096 stays and 4097 becomes 8192. A size within the last page of the DWORD
    // range wraps to 0, which mmap refuses, so it ends as a failed reservation.
    DWORD rounded = (size + PAGE - 1) & ~(PAGE - 1);
    void* base =
        mmap(nullptr, rounded, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    v.reservations.emplace(reinterpret_cast<UINT_PTR>(base),
                           Reservation{v.nextNumber++, rounded, std::vector<bool>(rounded / PAGE)});
    return base;
}

// Caller holds the lock. Committing pages again is allowed: they take the new protection and keep
// their contents.
LPVOID commit(VirtualMemory& v, UINT_PTR address, DWORD size, int prot) {
    static host::FailPoint failPoint("VirtualAlloc.commit");
    UINT_PTR start;
    DWORD length;
    pageRange(address, size, start, length);
    auto* reservation = holding(v, start, length);
    if (!reservation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Asked after the range check, so a commit outside a reservation neither counts as a call nor
    // uses up an armed failure.
    if (host::allocationShouldFail(failPoint)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (mprotect(reinterpret_cast<void*>(start), length, prot) != 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Index of the first page within the reservation: base 0x10000 and start 0x13000 give page 3.
    DWORD first = static_cast<DWORD>(start - reservation->first) / PAGE;
    for (DWORD page = 0; page < length / PAGE; ++page)
        reservation->second.committed[first + page] = true;
    // Returns the start of the first page, which may lie below the address passed in.
    return reinterpret_cast<LPVOID>(start);
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect) {
    VirtualMemory& v = vm();
    // Held to the end of the call, trace line included. The helpers rely on it and must not lock
    // again, as std::mutex is not recursive.
    std::lock_guard lock(v.mutex);
    int prot = 0;
    LPVOID result = nullptr;
    bool known = protectionFlags(protect, prot) && size != 0 &&
                 (type & ~(MEM_RESERVE | MEM_COMMIT)) == 0 && type != 0;
    if (!known) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (type & MEM_RESERVE) {
        // Placement at a chosen address is not supported.
        if (address) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            result = reserve(v, size);
            if (result && (type & MEM_COMMIT) &&
                !commit(v, reinterpret_cast<UINT_PTR>(result), size, prot)) {
                // Nothing half-made is left behind.
                DWORD error = GetLastError();
                auto it = v.reservations.find(reinterpret_cast<UINT_PTR>(result));
                // The size comes from the table entry, so unmapping has to precede the erase.
                munmap(result, it->second.size);
                v.reservations.erase(it);
                // Set again after the cleanup so that the caller sees the error from commit().
                SetLastError(error);
                result = nullptr;
            }
        }
    } else {
        // Commit alone: inside a reservation, or a fresh one when no address is given.
        if (!address) {
            result = reserve(v, size);
            if (result && !commit(v, reinterpret_cast<UINT_PTR>(result), size, prot)) {
                DWORD error = GetLastError();
                auto it = v.reservations.find(reinterpret_cast<UINT_PTR>(result));
                munmap(result, it->second.size);
                v.reservations.erase(it);
                SetLastError(error);
                result = nullptr;
            }
        } else {
            result = commit(v, reinterpret_cast<UINT_PTR>(address), size, prot);
        }
    }
    // Looks the result up again for its number and offset: a commit 0x3000 bytes into reservation
    // 2 is traced as #2+12288.
    auto* reservation = result ? holding(v, reinterpret_cast<UINT_PTR>(result), 1) : nullptr;
    if (reservation)
        vmTrace().recordf(
            "VirtualAlloc %s %u 0x%X 0x%X -> #%u+%u", address ? "address" : "0", size, type,
            protect, reservation->second.number,
            static_cast<unsigned>(reinterpret_cast<UINT_PTR>(result) - reservation->first));
    else
        vmTrace().recordf("VirtualAlloc %s %u 0x%X 0x%X -> 0", address ? "address" : "0", size,
                          type, protect);
    return result;
}

BOOL VirtualFree(LPVOID address, DWORD size, DWORD type) {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    auto at = reinterpret_cast<UINT_PTR>(address);
    BOOL ok = FALSE;
    unsigned number = 0;
    if (type == MEM_RELEASE) {
        // An exact lookup, so an address inside a reservation but not at its base releases
        // nothing.
        auto it = v.reservations.find(at);
        if (address && size == 0 && it != v.reservations.end()) {
            number = it->second.number;
            munmap(address, it->second.size);
            v.reservations.erase(it);
            ok = TRUE;
        }
    } else if (type == MEM_DECOMMIT && address) {
        auto it = v.reservations.find(at);
        // Size 0 decommits the whole reservation from its base.
        DWORD length = size;
        // With size 0 at any other address the length stays 0 and the call fails below.
        if (size == 0 && it != v.reservations.end()) length = it->second.size;
        UINT_PTR start;
        DWORD bytes;
        pageRange(at, length, start, bytes);
        // Length 0 is ruled out first, because holding() would accept an empty range inside a
        // reservation.
        if (auto* reservation = length ? holding(v, start, bytes) : nullptr) {
            number = reservation->second.number;
            // Touching these pages faults until they are committed again; the reservation itself
            // stays in the table.
            mprotect(reinterpret_cast<void*>(start), bytes, PROT_NONE);
            madvise(reinterpret_cast<void*>(start), bytes,
                    MADV_DONTNEED);  // decommitted pages read zero again
            DWORD first = static_cast<DWORD>(start - reservation->first) / PAGE;
            for (DWORD page = 0; page < bytes / PAGE; ++page)
                reservation->second.committed[first + page] = false;
            ok = TRUE;
        }
    }
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    // Failed calls are traced too, as #0, a number that reservations do not start from.
    vmTrace().recordf("VirtualFree #%u %u 0x%X -> %d", number, size, type, ok);
    return ok;
}

void CacheRangeFlush(LPVOID address, DWORD length, DWORD flags) {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    // The request is only stored and traced; no cache operation is carried out here.
    v.flushes.push_back({address, length, flags});
    vmTrace().recordf("CacheRangeFlush %u 0x%X", length, flags);
}

namespace host {

int liveReservations() {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    return static_cast<int>(v.reservations.size());
}

// Adds up page flags, so a page committed twice counts once and reserved pages count nothing.
DWORD committedBytes() {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    DWORD bytes = 0;
    for (auto& [base, reservation] : v.reservations)
        for (bool page : reservation.committed) bytes += page ? PAGE : 0;
    return bytes;
}

std::vector<CacheFlush> cacheFlushes() {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    return v.flushes;
}

void clearCacheFlushes() {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    // Empties only this list; the CacheRangeFlush lines in the trace remain.
    v.flushes.clear();
}

}  // namespace host
