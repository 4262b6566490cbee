// Critical sections and thread ids of the platform's core library.
//
// A critical section record points at a lock record of ours from
// InitializeCriticalSection to DeleteCriticalSection; a magic word in the
// record tells initialised records from anything else.
//
// The lock record holds a futex word (futex_lock.h): entering a free section
// is one compare-and-swap, and leaving one exchange that alone tells whether
// a sleeper must be woken, so nothing of the section is read after it is let
// go (its last user may delete it at once). The owner's thread id and the
// recursion count live in the caller's record, as on the platform: the
// owner field, read and written atomically, lets EnterCriticalSection count
// a re-entry and LeaveCriticalSection refuse a thread that does not hold the
// section instead of corrupting the lock; only the owner writes the count.
#include "contracts/platform/sync.h"

#include <atomic>

#include "futex_lock.h"
#include "contracts/platform/loader.h"

namespace {

constexpr DWORD SECTION_MAGIC = 0x43534543;  // "CSEC"

// The record a section points at while initialised.
struct SectionLock {
    host::FutexLock mutex;
};

std::atomic<int> liveSections{0};
std::atomic<int> misuses{0};
std::atomic<DWORD> nextThreadId{1};
// coredll is loaded with the program, so its thread-locals can sit in the
// static TLS block and be read without a call.
[[gnu::tls_model("initial-exec")]] thread_local DWORD currentThreadId = 0;

host::CallTrace& syncTrace() {
    static host::CallTrace& trace = host::trace("sync");
    return trace;
}

[[gnu::noinline, gnu::cold]] void misuse(const char* call, const char* reason) {
    misuses.fetch_add(1, std::memory_order_relaxed);
    syncTrace().recordf("%s refused: %s", call, reason);
}

[[gnu::noinline]] DWORD assignThreadId() {
    // First call on this thread: the loader learns of the thread (for its
    // thread-detach notices) and the thread gets its id for good.
    host::watchCurrentThread();
    currentThreadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return currentThreadId;
}

inline DWORD currentThread() {
    DWORD id = currentThreadId;
    return id != 0 ? id : assignThreadId();
}

std::atomic_ref<DWORD> owner(CRITICAL_SECTION& section) {
    return std::atomic_ref<DWORD>(section.owner);
}

inline SectionLock* lockOf(LPCRITICAL_SECTION section, const char* call) {
    if (!section) [[unlikely]] {
        misuse(call, "null section");
        return nullptr;
    }
    if (section->magic != SECTION_MAGIC || !section->lock) [[unlikely]] {
        misuse(call, "section not initialised");
        return nullptr;
    }
    return static_cast<SectionLock*>(section->lock);
}

// Takes the section for the calling thread, which does not hold it.
void acquire(CRITICAL_SECTION& section, SectionLock& lock, DWORD self) {
    lock.mutex.lock();
    owner(section).store(self, std::memory_order_relaxed);
    section.recursion = 1;
}

// Lets go of a section whose count has reached zero: the owner is cleared
// first, and the unlock is the last access to the lock record.
inline void release(CRITICAL_SECTION& section, SectionLock& lock) {
    owner(section).store(0, std::memory_order_relaxed);
    lock.mutex.unlock();
}

}  // namespace

DWORD GetCurrentThreadId() { return currentThread(); }

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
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

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    SectionLock* lock = lockOf(section, "DeleteCriticalSection");
    if (!lock) return;
    DWORD holder = owner(*section).load();
    if (holder != 0 && holder != currentThread()) {
        misuse("DeleteCriticalSection", "held by another thread");
        return;
    }
    // The owner may delete a section it still holds: let go of it first.
    if (holder != 0) release(*section, *lock);
    section->magic = 0;
    section->lock = nullptr;
    owner(*section).store(0);
    section->recursion = 0;
    delete lock;
    liveSections.fetch_sub(1, std::memory_order_relaxed);
}

// Entering and leaving are the hot calls: each has a fast path for a valid
// section on a thread that has its id (a free section taken, or one this
// thread holds), and leaves everything else, misuse included, to the full
// path.
namespace {

[[gnu::noinline]] void enterSlow(LPCRITICAL_SECTION section) {
    DWORD self = currentThread();
    SectionLock* lock = lockOf(section, "EnterCriticalSection");
    if (!lock) return;
    // Only this thread ever stores its own id, so seeing it means holding
    // the section already.
    if (owner(*section).load(std::memory_order_relaxed) == self) {
        ++section->recursion;
        return;
    }
    acquire(*section, *lock, self);
}

[[gnu::noinline]] void leaveSlow(LPCRITICAL_SECTION section) {
    SectionLock* lock = lockOf(section, "LeaveCriticalSection");
    if (!lock) return;
    if (owner(*section).load(std::memory_order_relaxed) != currentThread()) {
        misuse("LeaveCriticalSection", "not held by this thread");
        return;
    }
    if (--section->recursion > 0) return;
    release(*section, *lock);
}

}  // namespace

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (section && section->magic == SECTION_MAGIC && section->lock) [[likely]] {
        DWORD self = currentThreadId;
        if (self != 0) [[likely]] {
            // Only this thread ever stores its own id, so seeing it means
            // holding the section already.
            if (owner(*section).load(std::memory_order_relaxed) == self) {
                ++section->recursion;
                return;
            }
            if (static_cast<SectionLock*>(section->lock)->mutex.try_lock()) [[likely]] {
                owner(*section).store(self, std::memory_order_relaxed);
                section->recursion = 1;
                return;
            }
        }
    }
    enterSlow(section);
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (section && section->magic == SECTION_MAGIC && section->lock) [[likely]] {
        DWORD self = currentThreadId;
        // A thread without an id holds nothing (a free section's owner is 0).
        if (self != 0 && owner(*section).load(std::memory_order_relaxed) == self) [[likely]] {
            if (--section->recursion <= 0)
                release(*section, *static_cast<SectionLock*>(section->lock));
            return;
        }
    }
    leaveSlow(section);
}

namespace host {

int liveCriticalSections() { return liveSections.load(); }

int criticalSectionMisuses() { return misuses.load(); }

void resetCriticalSectionMisuses() { misuses.store(0); }

}  // namespace host
