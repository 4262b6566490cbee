// A small mutex on one futex word, for the stand-ins' hot paths.
//
// The word is free, held, or held with possible sleepers. Taking a free
// lock is one compare-and-swap and letting it go one exchange; the kernel
// is asked only when a thread has to sleep or a sleeper has to be woken.
// Waiters sleep at once instead of spinning, so a thread that keeps taking
// the lock again cannot starve them. Meets BasicLockable (std::lock_guard).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace host {

class FutexLock {
public:
    FutexLock() = default;
    FutexLock(const FutexLock&) = delete;
    FutexLock& operator=(const FutexLock&) = delete;

    bool try_lock()
    {
        int expected = FREE;
        return state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void lock()
    {
        int seen = FREE;
        if (!state_.compare_exchange_strong(seen, HELD, std::memory_order_acquire, std::memory_order_relaxed))
            lockContended(seen);
    }

    void unlock()
    {
        if (state_.exchange(FREE, std::memory_order_release) == CONTENDED) [[unlikely]]
            wakeOne();
    }

private:
    static constexpr int FREE = 0;
    static constexpr int HELD = 1;
    static constexpr int CONTENDED = 2;

    [[gnu::noinline]] void lockContended(int seen)
    {
        // Whoever takes the lock from here on marks it contended, since it
        // cannot know whether other sleepers remain.
        if (seen != CONTENDED)
            seen = state_.exchange(CONTENDED, std::memory_order_acquire);
        while (seen != FREE) {
            futex(FUTEX_WAIT_PRIVATE, CONTENDED);
            seen = state_.exchange(CONTENDED, std::memory_order_acquire);
        }
    }

    [[gnu::noinline]] void wakeOne() { futex(FUTEX_WAKE_PRIVATE, 1); }

    // FUTEX_WAIT sleeps while the word still holds `value`; FUTEX_WAKE wakes
    // `value` sleepers. Straight to the kernel: std::atomic's waiting spins
    // and yields first, which lets busy threads starve a sleeper.
    void futex(int op, int value)
    {
        syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, value, nullptr, nullptr, 0);
    }

    static_assert(sizeof(std::atomic<int>) == sizeof(int));
    std::atomic<int> state_{FREE};
};

} // namespace host
