// Critical sections and thread ids of the platform's core library.
//
// A critical section record points at a lock of ours (a recursive mutex)
// from InitializeCriticalSection to DeleteCriticalSection; a magic word in
// the record tells initialised records from anything else, and the owner
// field (read and written atomically) lets LeaveCriticalSection refuse a
// thread that does not hold the section instead of corrupting the mutex.
#include "platform/sync.h"

#include <atomic>
#include <mutex>

#include "platform/loader.h"

namespace {

constexpr DWORD SECTION_MAGIC = 0x43534543; // "CSEC"

struct SectionLock {
    std::recursive_mutex mutex;
};

std::atomic<int> liveSections{0};
std::atomic<int> misuses{0};
std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

host::CallTrace& syncTrace()
{
    static host::CallTrace& trace = host::trace("sync");
    return trace;
}

void misuse(const char* call, const char* reason)
{
    misuses.fetch_add(1, std::memory_order_relaxed);
    syncTrace().recordf("%s refused: %s", call, reason);
}

std::atomic_ref<DWORD> owner(CRITICAL_SECTION& section)
{
    return std::atomic_ref<DWORD>(section.owner);
}

SectionLock* lockOf(LPCRITICAL_SECTION section, const char* call)
{
    if (!section) {
        misuse(call, "null section");
        return nullptr;
    }
    if (section->magic != SECTION_MAGIC || !section->lock) {
        misuse(call, "section not initialised");
        return nullptr;
    }
    return static_cast<SectionLock*>(section->lock);
}

} // namespace

DWORD GetCurrentThreadId()
{
    host::watchCurrentThread();
    if (currentThreadId == 0)
        currentThreadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return currentThreadId;
}

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    if (!section) {
        misuse("InitializeCriticalSection", "null section");
        return;
    }
    section->magic = SECTION_MAGIC;
    section->lock = new SectionLock;
    section->owner = 0;
    section->recursion = 0;
    section->reserved = 0;
    liveSections.fetch_add(1, std::memory_order_relaxed);
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    SectionLock* lock = lockOf(section, "DeleteCriticalSection");
    if (!lock)
        return;
    DWORD holder = owner(*section).load();
    if (holder != 0 && holder != GetCurrentThreadId()) {
        misuse("DeleteCriticalSection", "held by another thread");
        return;
    }
    // The owner may delete a section it still holds: let go of it first.
    for (; holder != 0 && section->recursion > 0; --section->recursion)
        lock->mutex.unlock();
    section->magic = 0;
    section->lock = nullptr;
    owner(*section).store(0);
    section->recursion = 0;
    delete lock;
    liveSections.fetch_sub(1, std::memory_order_relaxed);
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    DWORD self = GetCurrentThreadId();
    SectionLock* lock = lockOf(section, "EnterCriticalSection");
    if (!lock)
        return;
    lock->mutex.lock();
    owner(*section).store(self);
    ++section->recursion;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    SectionLock* lock = lockOf(section, "LeaveCriticalSection");
    if (!lock)
        return;
    if (owner(*section).load() != GetCurrentThreadId()) {
        misuse("LeaveCriticalSection", "not held by this thread");
        return;
    }
    if (--section->recursion == 0)
        owner(*section).store(0);
    lock->mutex.unlock();
}

namespace host {

int liveCriticalSections()
{
    return liveSections.load();
}

int criticalSectionMisuses()
{
    return misuses.load();
}

void resetCriticalSectionMisuses()
{
    misuses.store(0);
}

} // namespace host
