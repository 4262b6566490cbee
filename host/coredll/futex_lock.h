// A small mutex on one futex word, for the stand-ins' hot paths.
//
// The word is free, held, or held with possible sleepers. Taking a free
// lock is one atomic test-and-set and letting it go one exchange; the kernel
// is asked only when a thread has to sleep or a sleeper has to be woken.
// Waiters sleep at once instead of spinning, so a thread that keeps taking
// the lock again cannot starve them. Meets BasicLockable (std::lock_guard).
//
// Under ThreadSanitizer the lock tells the sanitizer what it is, so that the
// sanitizer orders the threads through it and checks the order in which
// locks are taken (critical sections are these locks).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#define ZEL_FUTEX_LOCK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEL_FUTEX_LOCK_TSAN 1
#endif
#endif
#ifdef ZEL_FUTEX_LOCK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace host {

class FutexLock {
public:
    FutexLock() = default;
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;
#ifdef ZEL_FUTEX_LOCK_TSAN
    ~FutexLock() { __tsan_mutex_destroy(this, 0); }

    bool try_lock() {
        __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
        bool taken = takeIfFree();
        __tsan_mutex_post_lock(
            this,
            taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
            0);
        return taken;
    }

    void lock() {
        __tsan_mutex_pre_lock(this, 0);
        if (!takeIfFree()) lockContended();
        __tsan_mutex_post_lock(this, 0, 0);
    }

    void unlock() {
        __tsan_mutex_pre_unlock(this, 0);
        letGo();
        __tsan_mutex_post_unlock(this, 0);
    }
#else
    bool try_lock() { return takeIfFree(); }

    void lock() {
        if (!takeIfFree()) lockContended();
    }

    void unlock() { letGo(); }
#endif

private:
    // The word is FREE, HELD, or CONTENDED (held, with the sleepers' bit).
    // Taking a free lock only sets the held bit, so a test-and-set does.
    static constexpr int FREE = 0;
    static constexpr int HELD = 1;
    static constexpr int CONTENDED = 3;

    bool takeIfFree() { return (state_.fetch_or(HELD, std::memory_order_acquire) & HELD) == 0; }

    void letGo() {
        if (state_.exchange(FREE, std::memory_order_release) == CONTENDED) [[unlikely]]
            wakeOne();
    }

    [[gnu::noinline]] void lockContended() {
        // Whoever takes the lock from here on marks it contended, since it
        // cannot know whether other sleepers remain.
        while ((state_.exchange(CONTENDED, std::memory_order_acquire) & HELD) != 0)
            futex(FUTEX_WAIT_PRIVATE, CONTENDED);
    }

    [[gnu::noinline]] void wakeOne() { futex(FUTEX_WAKE_PRIVATE, 1); }

    // FUTEX_WAIT sleeps while the word still holds `value`; FUTEX_WAKE wakes
    // `value` sleepers. Straight to the kernel: std::atomic's waiting spins
    // and yields first, which lets busy threads starve a sleeper.
    void futex(int op, int value) {
        syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, value, nullptr, nullptr, 0);
    }

    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    std::atomic<int> state_{FREE};
};

}  // namespace host
