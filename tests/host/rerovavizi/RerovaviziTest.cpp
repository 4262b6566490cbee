// The GPU system layer: library and device lifetime, device information,
// GPU memory with its 20-byte descriptor and physical-address translation.
#include "contracts/platform/rerovavizi.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class RerovaviziTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        host::resetPxl();
        host::trace("pxl").clear();
    }
    void TearDown() override {
        host::resetFailures();
        host::resetPxl();
    }
};

TEST_F(RerovaviziTest, OpensDevicesOnlyThroughAnOpenLibrary) {
    EXPECT_EQ(pxl_device_open(1, 0), nullptr);  // library not open
    ASSERT_EQ(pxl_library_open(0x180), 0);
    EXPECT_EQ(pxl_device_getcount(), 2);
    PxlDevice* one = pxl_device_open(1, 1);
    PxlDevice* two = pxl_device_open(2, 0);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(pxl_device_open(1, 0), nullptr);  // already open
    EXPECT_EQ(pxl_device_open(3, 0), nullptr);  // beyond the count
    EXPECT_EQ(pxl_device_open(0, 0), nullptr);
    EXPECT_TRUE(host::pxlDeviceIsOpen(one));
    EXPECT_EQ(host::pxlOpenDevices(), 2);

    DWORD info[2] = {};
    host::setPxlDeviceInfo(0x1234, 0x5678);
    EXPECT_EQ(pxl_device_getinfo(one, info), 0);
    EXPECT_EQ(info[0], 0x1234u);
    EXPECT_EQ(info[1], 0x5678u);

    pxl_device_close(one);
    pxl_device_close(two);
    EXPECT_FALSE(host::pxlDeviceIsOpen(one));
    // A stale handle is refused, not dereferenced.
    pxl_device_close(one);
    EXPECT_EQ(pxl_device_getinfo(one, info), PXL_ERROR);
    pxl_library_close();
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);

    auto lines = host::trace("pxl").lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "pxl_library_open 0x180 -> 0");
    EXPECT_EQ(lines[3], "pxl_device_open 1 1 -> #1");
    EXPECT_EQ(lines[4], "pxl_device_open 2 0 -> #2");
}

TEST_F(RerovaviziTest, DeviceCountAndOpenCanFail) {
    host::setPxlDeviceCount(0);
    EXPECT_EQ(pxl_device_getcount(), 0);
    host::resetPxl();
    host::failNth("pxl_library_open", 1);
    EXPECT_NE(pxl_library_open(0), 0);
    ASSERT_EQ(pxl_library_open(0), 0);
    host::failNth("pxl_device_open", 1);
    EXPECT_EQ(pxl_device_open(1, 0), nullptr);
    PxlDevice* device = pxl_device_open(1, 0);
    EXPECT_NE(device, nullptr);
    pxl_device_close(device);
    pxl_library_close();
}

// The descriptor holds the CPU address and a non-zero physical address
// (its first two words on the phone); memory is zeroed, readable by range,
// and translation maps any address inside an allocation to its physical
// range.
TEST_F(RerovaviziTest, MemoryDescriptorAndTranslation) {
    int live = host::pxlLiveAllocations();
    PxlMemoryDescriptor a{}, b{};
    ASSERT_EQ(pxl_memory_alloc(0, 5000, PXL_MEMORY_FLAGS_SURFACE, &a), 0);
    ASSERT_EQ(pxl_memory_alloc(0, 64, PXL_MEMORY_FLAGS_SURFACE, &b), 0);
    EXPECT_NE(a.cpuAddress, nullptr);
    EXPECT_NE(a.physicalAddress, 0u);
    EXPECT_EQ(a.size, 5000u);
    EXPECT_EQ(a.flags, 0xC0000u);
    EXPECT_NE(a.allocation, b.allocation);
    EXPECT_EQ(host::pxlLiveAllocations(), live + 2);
    EXPECT_EQ(b.physicalAddress % 4096, 0u);
    EXPECT_GE(b.physicalAddress, a.physicalAddress + 8192);  // pages of their own

    auto* bytes = static_cast<BYTE*>(a.cpuAddress);
    EXPECT_EQ(bytes[4999], 0);
    bytes[4096] = 0xAB;
    BYTE out[4] = {};
    EXPECT_EQ(pxl_memory_read(&a, out, 4, 4096), 0);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(pxl_memory_read(&a, out, 4, 4997), PXL_ERROR);  // past the end
    EXPECT_EQ(pxl_memory_read(&a, out, 0xFFFFFFFFu, 2), PXL_ERROR);

    DWORD physical = 0;
    EXPECT_EQ(pxl_translate_physaddr(bytes + 100, &physical), a.physicalAddress + 100);
    EXPECT_EQ(physical, a.physicalAddress + 100);
    // Memory the layer does not manage maps 1:1 where a 32-bit physical
    // address can say so; in the 64-bit build an address above 4 GiB has
    // none. (The addresses are only compared, never read.)
    const void* low = reinterpret_cast<const void*>(UINT_PTR{0x12345678});
    EXPECT_EQ(pxl_translate_physaddr(low, &physical), 0x12345678u);
    EXPECT_EQ(physical, 0x12345678u);
    if constexpr (!zel::ILP32) {
        const void* high = reinterpret_cast<const void*>(static_cast<UINT_PTR>(0x7F0012345678ull));
        EXPECT_EQ(pxl_translate_physaddr(high, &physical), 0u);
        EXPECT_EQ(physical, 0u);
    }
    EXPECT_EQ(pxl_translate_physaddr(nullptr, &physical), 0u);
    int local = 0;

    pxl_memory_free(&a);
    // The caller zeroes the descriptor; freeing it again or a made-up one does nothing.
    PxlMemoryDescriptor stale = a;
    pxl_memory_free(&stale);
    PxlMemoryDescriptor bogus{&local, 1, 4, 0, b.allocation};
    pxl_memory_free(&bogus);
    EXPECT_EQ(pxl_memory_read(&stale, out, 1, 0), PXL_ERROR);
    EXPECT_EQ(host::pxlLiveAllocations(), live + 1);
    pxl_memory_free(&b);
    EXPECT_EQ(host::pxlLiveAllocations(), live);
}

TEST_F(RerovaviziTest, AllocationFailuresZeroTheDescriptor) {
    PxlMemoryDescriptor d{};
    host::setPxlMemoryLimit(1024);
    EXPECT_EQ(pxl_memory_alloc(0, 1025, 0, &d), PXL_OUT_OF_MEMORY);
    EXPECT_EQ(d.cpuAddress, nullptr);
    EXPECT_EQ(d.physicalAddress, 0u);
    ASSERT_EQ(pxl_memory_alloc(0, 1024, 0, &d), 0);
    pxl_memory_free(&d);
    host::failNth("pxl_memory_alloc", 1);
    EXPECT_EQ(pxl_memory_alloc(0, 16, 0, &d), PXL_OUT_OF_MEMORY);
    EXPECT_EQ(pxl_memory_alloc(0, 16, 0, nullptr), PXL_ERROR);
    EXPECT_EQ(host::pxlLiveBytes(), 0u);
}

}  // namespace
