// The counting allocator, its failure switch and thread-local storage.
#include "contracts/platform/libtorv.h"

#include "contracts/platform/loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

class LibtorvTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        host::resetOsCounters();
        host::trace("os").clear();
    }
    void TearDown() override { host::resetFailures(); }
};

// Live blocks and bytes follow every allocation and free; calloc zeroes;
// realloc keeps the contents and moves the count to the new size.
TEST_F(LibtorvTest, CountsBlocksBytesAndCalls) {
    host::OsAllocStats before = host::osAllocStats();
    void* a = os_malloc(24);
    auto* b = static_cast<unsigned char*>(os_calloc(4, 8));
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i], 0) << i;
    std::memset(b, 0x5A, 32);
    b = static_cast<unsigned char*>(os_realloc(b, 100));
    ASSERT_TRUE(b);
    EXPECT_EQ(b[31], 0x5A);
    host::OsAllocStats mid = host::osAllocStats();
    EXPECT_EQ(mid.liveBlocks, before.liveBlocks + 2);
    EXPECT_EQ(mid.liveBytes, before.liveBytes + 124);
    EXPECT_EQ(mid.allocCalls, 3u);
    os_free(a);
    os_free(b);
    os_free(nullptr);
    host::OsAllocStats after = host::osAllocStats();
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.liveBytes, before.liveBytes);
    EXPECT_EQ(after.freeCalls, 2u);
    EXPECT_EQ(host::osBadFrees(), 0u);
}

// One failure point covers all three allocating calls: failing the n-th
// allocation hits whichever call comes n-th, once.
TEST_F(LibtorvTest, FailsTheNthAllocationOfAnyKind) {
    host::failNth("os_malloc", 3);
    void* a = os_malloc(8);
    void* b = os_calloc(1, 8);
    void* c = os_realloc(b, 64);  // third allocation: fails, b stays valid
    void* d = os_malloc(8);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(d);
    EXPECT_EQ(host::osAllocStats().failedAllocs, 1u);
    os_free(a);
    os_free(b);
    os_free(d);
    EXPECT_EQ(host::osBadFrees(), 0u);

    host::failAlways("os_malloc");
    EXPECT_EQ(os_malloc(1), nullptr);
    EXPECT_EQ(os_calloc(1, 1), nullptr);
    EXPECT_EQ(os_realloc(nullptr, 1), nullptr);
}

// The shared allocation point reaches every allocating call too, and a
// realloc it fails keeps the old block.
TEST_F(LibtorvTest, SharedAllocationPointFailsTheNthAllocation) {
    host::failNth(host::ALLOCATION_POINT, 3);
    void* a = os_calloc(2, 8);
    void* b = os_malloc(8);
    std::memset(b, 0x5A, 8);
    EXPECT_EQ(os_realloc(b, 64), nullptr);  // third allocation
    EXPECT_EQ(static_cast<unsigned char*>(b)[7], 0x5A);
    void* c = os_realloc(nullptr, 4);
    EXPECT_TRUE(a);
    EXPECT_TRUE(c);
    EXPECT_EQ(host::callCount(host::ALLOCATION_POINT), 4u);
    EXPECT_EQ(host::callCount("os_malloc"), 4u);
    EXPECT_EQ(host::osAllocStats().failedAllocs, 1u);
    os_free(a);
    os_free(b);
    os_free(c);
    EXPECT_EQ(host::osBadFrees(), 0u);
}

// Foreign pointers, double frees and overflowing calloc sizes are refused
// without touching memory.
TEST_F(LibtorvTest, RefusesBadPointersAndOverflow) {
    int local = 0;
    os_free(&local);
    void* a = os_malloc(4);
    os_free(a);
    os_free(a);
    EXPECT_EQ(host::osBadFrees(), 2u);
    EXPECT_EQ(os_calloc(0x10000, 0x10001), nullptr);
    EXPECT_EQ(os_realloc(&local, 8), nullptr);
    // A zero-sized block is still a block.
    void* empty = os_malloc(0);
    EXPECT_NE(empty, nullptr);
    os_free(empty);
    EXPECT_EQ(os_realloc(os_malloc(4), 0), nullptr);
    // No block is larger than the phone's heap could give.
    EXPECT_EQ(os_malloc(0xF9000060u), nullptr);
    EXPECT_EQ(os_calloc(1, (256u << 20) + 1), nullptr);
    void* small = os_malloc(4);
    EXPECT_EQ(os_realloc(small, 0x80000000u), nullptr);
    os_free(small);
}

TEST_F(LibtorvTest, TracesBlocksByNumber) {
    void* a = os_malloc(16);
    void* b = os_calloc(2, 3);
    os_free(a);
    os_free(b);
    auto lines = host::trace("os").lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("os_malloc 16 -> #", 0), 0u);
    EXPECT_EQ(lines[1].rfind("os_calloc 2 6 -> #", 0), 0u);
}

TEST_F(LibtorvTest, StringAndMemoryHelpers) {
    char buffer[8];
    EXPECT_EQ(os_memset(buffer, 'x', 7), buffer);
    buffer[7] = 0;
    EXPECT_EQ(os_strlen(buffer), 7u);
    char copy[8];
    os_memcpy(copy, buffer, 8);
    EXPECT_EQ(os_strcmp(copy, "xxxxxxx"), 0);
    EXPECT_LT(os_strcmp("abc", "abd"), 0);
    EXPECT_GT(os_strcmp("b", "a"), 0);
}

// Slots count from 1 (0 is never a valid slot); each thread sees its own
// value; a slot given out again reads 0 everywhere.
TEST_F(LibtorvTest, TlsSlotsArePerThreadAndStartAtOne) {
    int slot = os_tls_alloc();
    ASSERT_GE(slot, 1);
    int x = 1, y = 2;
    EXPECT_EQ(os_tls_read(slot), nullptr);
    EXPECT_EQ(os_tls_write(slot, &x), 0);
    void* seenByOther = &x;
    void* otherAfterWrite = nullptr;
    std::thread other([&] {
        seenByOther = os_tls_read(slot);
        os_tls_write(slot, &y);
        otherAfterWrite = os_tls_read(slot);
    });
    other.join();
    EXPECT_EQ(seenByOther, nullptr);
    EXPECT_EQ(otherAfterWrite, &y);
    EXPECT_EQ(os_tls_read(slot), &x);

    EXPECT_EQ(os_tls_free(slot), 0);
    EXPECT_EQ(os_tls_free(slot), -1);
    EXPECT_EQ(os_tls_write(slot, &x), -1);
    EXPECT_EQ(os_tls_read(slot), nullptr);
    int again = os_tls_alloc();
    ASSERT_EQ(again, slot);  // the lowest free slot
    EXPECT_EQ(os_tls_read(again), nullptr);
    EXPECT_EQ(os_tls_free(again), 0);
    EXPECT_EQ(os_tls_write(0, &x), -1);
    EXPECT_EQ(os_tls_write(TLS_SLOT_COUNT + 1, &x), -1);
}

TEST_F(LibtorvTest, TlsRunsOutOfSlots) {
    int live = host::osLiveTlsSlots();
    std::vector<int> slots;
    for (int i = live; i < TLS_SLOT_COUNT; ++i) {
        int slot = os_tls_alloc();
        ASSERT_GE(slot, 1);
        slots.push_back(slot);
    }
    EXPECT_EQ(os_tls_alloc(), TLS_OUT_OF_SLOTS);
    for (int slot : slots) EXPECT_EQ(os_tls_free(slot), 0);
    EXPECT_EQ(host::osLiveTlsSlots(), live);
}

// A module told of a thread's end still reads that thread's values: the
// EGL library releases a thread's state from its slot at thread detach.
int probeSlot = -1;
void* probeSeen = nullptr;
int probeDetaches = 0;

BOOL probeEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_DETACH) {
        ++probeDetaches;
        probeSeen = os_tls_read(probeSlot);
    }
    return TRUE;
}

TEST_F(LibtorvTest, TlsValuesSurviveIntoThreadDetach) {
    static const ModuleImage image{MODULE_IMAGE_VERSION, "tlsprobe.dll", probeEntry, nullptr, 0, 1};
    host::registerModuleImage(u"tlsprobe.dll", &image);
    HMODULE module = LoadLibraryW(u"tlsprobe.dll");
    ASSERT_NE(module, nullptr);
    probeSlot = os_tls_alloc();
    int value = 0;
    std::thread worker([&] { os_tls_write(probeSlot, &value); });
    worker.join();
    EXPECT_EQ(probeDetaches, 1);
    EXPECT_EQ(probeSeen, &value);
    EXPECT_EQ(os_tls_free(probeSlot), 0);
    FreeLibrary(module);
    host::registerModuleImage(u"tlsprobe.dll", nullptr);
}

}  // namespace
