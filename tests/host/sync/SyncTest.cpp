// Critical sections are real, recursive locks; misuse is refused and
// counted; thread ids are small, non-zero and distinct per thread.
#include "contracts/platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetCriticalSectionMisuses();
        live_ = host::liveCriticalSections();
    }
    void TearDown() override { EXPECT_EQ(host::liveCriticalSections(), live_); }
    int live_ = 0;
};

// The owner enters again without blocking; other threads wait until every
// entry has been left, and the counter guarded by the section never loses
// an update.
TEST_F(SyncTest, RecursiveSectionExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_EQ(host::liveCriticalSections(), live_ + 1);

    EnterCriticalSection(&section);
    EnterCriticalSection(&section);  // recursive
    std::atomic<bool> otherEntered{false};
    std::thread other([&] {
        EnterCriticalSection(&section);
        otherEntered = true;
        LeaveCriticalSection(&section);
    });
    LeaveCriticalSection(&section);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(otherEntered.load());  // still held once
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(otherEntered.load());

    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                EnterCriticalSection(&section);
                EnterCriticalSection(&section);
                int seen = counter;
                counter = seen + 1;
                LeaveCriticalSection(&section);
                LeaveCriticalSection(&section);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(host::criticalSectionMisuses(), 0);
    DeleteCriticalSection(&section);
}

// Several threads asleep on a held section all get it in turn once it is
// left: every leave wakes the next sleeper, none is lost.
TEST_F(SyncTest, EverySleeperIsWokenInTurn) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    constexpr int SLEEPERS = 6;
    std::atomic<int> entered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < SLEEPERS; ++t)
        threads.emplace_back([&] {
            EnterCriticalSection(&section);
            EXPECT_EQ(section.owner, GetCurrentThreadId());
            entered.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            LeaveCriticalSection(&section);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(entered.load(), 0);
    LeaveCriticalSection(&section);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(entered.load(), SLEEPERS);
    EXPECT_EQ(section.owner, 0u);
    EXPECT_EQ(host::criticalSectionMisuses(), 0);
    DeleteCriticalSection(&section);
}

// The last user of a section may delete and free it as soon as it has left,
// while the thread that left before it may still be inside its own
// LeaveCriticalSection, so leaving must touch nothing of the section after
// letting go of it. The window is narrow: this runs the pattern often, with
// and without a sleeper, for the sanitizer builds to watch.
TEST_F(SyncTest, SectionMayBeFreedRightAfterTheOtherThreadLeaves) {
    for (int round = 0; round < 300; ++round) {
        auto* section = new CRITICAL_SECTION;
        InitializeCriticalSection(section);
        EnterCriticalSection(section);
        std::thread last([section] {
            EnterCriticalSection(section);
            LeaveCriticalSection(section);
            DeleteCriticalSection(section);
            delete section;
        });
        if (round % 2) std::this_thread::yield();  // now and then let the other thread sleep first
        LeaveCriticalSection(section);
        last.join();
    }
    EXPECT_EQ(host::criticalSectionMisuses(), 0);
}

TEST_F(SyncTest, MisuseIsRefusedAndCounted) {
    CRITICAL_SECTION never{};
    EnterCriticalSection(&never);
    LeaveCriticalSection(&never);
    EnterCriticalSection(nullptr);
    EXPECT_EQ(host::criticalSectionMisuses(), 3);

    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    LeaveCriticalSection(&section);  // not held
    EXPECT_EQ(host::criticalSectionMisuses(), 4);

    // Another thread cannot leave or delete what this thread holds.
    EnterCriticalSection(&section);
    std::thread other([&] {
        LeaveCriticalSection(&section);
        DeleteCriticalSection(&section);
    });
    other.join();
    EXPECT_EQ(host::criticalSectionMisuses(), 6);
    EXPECT_EQ(section.recursion, 1);

    // The owner may delete a section it holds; deleting again is refused.
    DeleteCriticalSection(&section);
    DeleteCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_EQ(host::criticalSectionMisuses(), 8);
}

TEST_F(SyncTest, ThreadIdsAreStableNonZeroAndDistinct) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(GetCurrentThreadId(), mine);
    std::vector<DWORD> ids(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&ids, t] { ids[t] = GetCurrentThreadId(); });
    for (std::thread& t : threads) t.join();
    std::set<DWORD> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(distinct.count(0), 0u);
}

}  // namespace
