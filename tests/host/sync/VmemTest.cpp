// Executable memory: reserve, commit read-write-execute, decommit, release,
// with every range checked; the instruction-cache flush is recorded.
#include "contracts/platform/vmem.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(VmemTest, ReserveCommitDecommitRelease) {
    // The counters are read first and later checks are relative to them, so reservations or pages
    // held elsewhere in the process do not disturb the result.
    int live = host::liveReservations();
    DWORD committed = host::committedBytes();
    // Reserving only claims address space, so the live count rises by one while the committed
    // bytes stay put.
    LPVOID base = VirtualAlloc(nullptr, 10000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(host::liveReservations(), live + 1);
    EXPECT_EQ(host::committedBytes(), committed);

    LPVOID code = VirtualAlloc(base, 10000, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    // The reservation is released before the skip, because skipping returns at once and would
    // leave it counted as live.
    if (!code && GetLastError() == ERROR_ACCESS_DENIED) {
        VirtualFree(base, 0, MEM_RELEASE);
        GTEST_SKIP() << "this host refuses read-write-execute pages";
    }
    ASSERT_EQ(code, base);
    // Commit works in whole pages: 10000 bytes round up to three pages of 4096, or 12288 bytes.
    EXPECT_EQ(host::committedBytes(), committed + 3 * 4096);
    auto* bytes = static_cast<BYTE*>(code);
    bytes[0] = 0xC3;
    // Offset 9999 lies in the third page (8192 to 12287), the one decommitted and checked for zero
    // below.
    bytes[9999] = 0x90;
    // x86 `ret`: the committed page really is executable.
    reinterpret_cast<void (*)()>(code)();

    // A partial decommit frees its pages, which read zero when committed again.
    EXPECT_TRUE(VirtualFree(bytes + 8192, 100, MEM_DECOMMIT));
    // The 100 bytes at offset 8192 touch only the third page, yet all of it goes, so three pages
    // become two.
    EXPECT_EQ(host::committedBytes(), committed + 2 * 4096);
    ASSERT_EQ(VirtualAlloc(bytes + 8192, 4096, MEM_COMMIT, PAGE_READWRITE), bytes + 8192);
    EXPECT_EQ(bytes[9999], 0);

    // Release wants the base and size 0.
    EXPECT_FALSE(VirtualFree(bytes + 4096, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(base, 10000, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(base, 10000, MEM_DECOMMIT));
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    EXPECT_EQ(host::liveReservations(), live);
    EXPECT_EQ(host::committedBytes(), committed);
    EXPECT_FALSE(VirtualFree(base, 0, MEM_RELEASE));  // already released
}

TEST(VmemTest, BadCallsAreRefused) {
    int live = host::liveReservations();
    int local = 0;
    // A stack address belongs to no reservation, so there is nothing to commit into.
    EXPECT_EQ(VirtualAlloc(&local, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);  // not reserved
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Each of these three calls spoils one argument: the size, then the protection, then the
    // allocation type.
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, 0x1234), nullptr);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, 0x80000, PAGE_NOACCESS), nullptr);
    LPVOID base = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(VirtualAlloc(base, 8192, MEM_COMMIT, PAGE_READWRITE),
              nullptr);  // runs past the reservation
    EXPECT_FALSE(VirtualFree(&local, 0, MEM_RELEASE));
    EXPECT_FALSE(VirtualFree(nullptr, 0, MEM_DECOMMIT));
    EXPECT_FALSE(VirtualFree(base, 0, 0x1234));

    // The commit below fits the one-page reservation, so only the injected failure can make it
    // return null.
    host::failNth("VirtualAlloc.commit", 1);
    EXPECT_EQ(VirtualAlloc(base, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    host::failNth("VirtualAlloc.reserve", 1);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    // Reserve-and-commit in one call leaves nothing behind when the commit fails.
    host::failNth("VirtualAlloc.commit", 1);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    // Equal counts show that neither the refused calls nor the failed reserve-and-commit left a
    // reservation behind.
    EXPECT_EQ(host::liveReservations(), live);
    host::resetFailures();
}

TEST(VmemTest, CacheFlushIsRecorded) {
    host::clearCacheFlushes();
    BYTE code[16];
    CacheRangeFlush(code, 16, CACHE_SYNC_INSTRUCTIONS | CACHE_SYNC_FLUSH_I_TLB);
    auto flushes = host::cacheFlushes();
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].address, code);
    EXPECT_EQ(flushes[0].length, 16u);
    // The literal pins the combined numeric value of the two flags, not just their names.
    EXPECT_EQ(flushes[0].flags, 0x42u);
}

}  // namespace
