// A small mutex on one futex word, for the stand-ins' hot paths.
//
// The word is free, held, or held with possible sleepers. Taking a free
// lock is one atomic test-and-set and letting it go one exchange; the kernel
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

    bool try_lock() { return (state_.fetch_or(HELD, std::memory_order_acquire) & HELD) == 0; }

    void lock() {
        if (!try_lock()) lockContended();
    }

    void unlock() {
        if (state_.exchange(FREE, std::memory_order_release) == CONTENDED) [[unlikely]]
            wakeOne();
    }

private:
    // The word is FREE, HELD, or CONTENDED (held, with the sleepers' bit).
    // Taking a free lock only sets the held bit, so a test-and-set does.
    static constexpr int FREE = 0;
    static constexpr int HELD = 1;
    static constexpr int CONTENDED = 3;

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
