// The export directory, the stubs and the dispatch table, and the support
// exports for the client libraries.

#include <cstring>

#include "EglTestSupport.h"

namespace egltest {
namespace {

using EglExportsTest = EglModuleTest;

// The directory names the module "LIBEGL.dll" and lists 128 exports; the
// driver-level entries 67-127 follow the byte order of their names.
TEST_F(EglExportsTest, DirectoryAndOrdinals) {
    const ModuleImage* image = host::moduleImage(module_);
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(image->directoryName, "LIBEGL.dll");
    // These are fatal checks because the code below indexes exports up to entry 127 without
    // testing the range again.
    ASSERT_EQ(image->exportCount, 128u);
    ASSERT_EQ(image->ordinalBase, 1u);
    // Ordinals count from the base of 1 while the array counts from 0, so ordinal 67 is read from
    // exports[66].
    auto nameAt = [image](int ordinal) { return std::string(image->exports[ordinal - 1].name); };
    struct Fixed {
        int ordinal;
        const char* name;
    };
    // The samples include both ends of the driver-level run, 67 and 127, and the neighbours 66 and
    // 128, so a shift by one at either border shows up.
    for (Fixed fixed : {Fixed{1, "eglGetError"},
                        Fixed{2, "eglGetDisplay"},
                        Fixed{32, "eglSwapBuffers"},
                        Fixed{34, "eglGetProcAddress"},
                        Fixed{35, "eglAcquireMutex"},
                        Fixed{36, "eglAlloc"},
                        Fixed{37, "eglAllocExecutable"},
                        Fixed{38, "eglCreateImageKHR"},
                        Fixed{39, "eglDestroyImageKHR"},
                        Fixed{40, "eglFree"},
                        Fixed{45, "eglICacheFlush"},
                        Fixed{51, "eglSetContext"},
                        Fixed{52, "eglClientWaitSyncKHR"},
                        Fixed{56, "eglGetContexts"},
                        Fixed{57, "eglGetDisplays"},
                        Fixed{61, "eglLockSurfaceKHR"},
                        Fixed{62, "eglQueryDisplay"},
                        Fixed{65, "eglUnlockSurfaceKHR"},
                        Fixed{66, "eglCreateSharedImageDRAVMONT"},
                        Fixed{67, "veglDrvAPI_eglBindAPI"},
                        Fixed{68, "veglDrvAPI_eglBindTexImage"},
                        Fixed{100, "veglDrvAPI_eglGetSurfaceScaleCapsDRAVMONT"},
                        Fixed{102, "veglDrvAPI_eglGetSurfaces"},
                        Fixed{127, "veglDrvAPI_eglWaitNative"},
                        Fixed{128, "veglToolsJumpTableSelectTarget"}})
        EXPECT_EQ(nameAt(fixed.ordinal), fixed.name) << "ordinal " << fixed.ordinal;
    // Each step compares an ordinal with the next one, so the loop stops at 126: the first pair is
    // 67 and 68, the last 126 and 127. The comparison is strict, so a repeated name fails too.
    for (int ordinal = 67; ordinal < 127; ++ordinal)
        EXPECT_LT(std::strcmp(image->exports[ordinal - 1].name, image->exports[ordinal].name), 0)
            << ordinal;
    for (int ordinal = 1; ordinal <= 128; ++ordinal) {
        const ModuleExport& entry = image->exports[ordinal - 1];
        EXPECT_NE(entry.address, nullptr) << entry.name;
        // The ordinal travels in the low word of the name pointer. Lookup by number and lookup by
        // name must end at the same address.
        EXPECT_EQ(GetProcAddressW(module_, MAKEINTRESOURCEW(static_cast<WORD>(ordinal))),
                  GetProcAddressW(module_, host::widen(entry.name).c_str()));
    }
}

// A stub and its driver-level entry give the same answers; the vendor
// slots answer 0 whatever they are given.
TEST_F(EglExportsTest, StubsReachDriverEntries) {
    // The prefixed name has to be looked up here, since resolve() tries the plain name first and
    // so egl.eglGetDisplay holds the stub.
    auto driverGetDisplay = reinterpret_cast<EGLDisplay (*)(EGLNativeDisplayType)>(
        GetProcAddressW(module_, u"veglDrvAPI_eglGetDisplay"));
    ASSERT_NE(driverGetDisplay, nullptr);
    // The addresses must differ, or the equal answers below would only compare one function with
    // itself.
    EXPECT_NE(reinterpret_cast<FARPROC>(driverGetDisplay),
              GetProcAddressW(module_, u"eglGetDisplay"));
    EXPECT_EQ(driverGetDisplay(3), 4u);
    EXPECT_EQ(egl.eglGetDisplay(3), 4u);
    EXPECT_EQ(egl.eglGetColorBufferDRAVMONT(1, 2, 3, 4, 5, 6), 0);
    EXPECT_EQ(egl.eglReleaseSurfaceRef(0xFFFFFFFF, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(error(), EGL_SUCCESS);
    // Without a tools library, selecting its target leaves the entries.
    egl.veglToolsJumpTableSelectTarget(1);
    EXPECT_EQ(egl.eglGetDisplay(3), 4u);
    egl.veglToolsJumpTableSelectTarget(0);
    EXPECT_EQ(egl.eglGetDisplay(3), 4u);
}

// Fence syncs exist without an implementation.
TEST_F(EglExportsTest, FenceSyncsAnswerZero) {
    EGLDisplay display = initialisedDisplay();
    EXPECT_EQ(egl.eglCreateFenceSyncKHR(display, 0x30F9, nullptr), 0u);
    EXPECT_EQ(error(), EGL_SUCCESS);
    // A bad display also answers 0, so only the error code tells this call from the one above.
    EXPECT_EQ(egl.eglCreateFenceSyncKHR(9, 0x30F9, nullptr), 0u);
    EXPECT_EQ(error(), EGL_BAD_DISPLAY);
    EXPECT_EQ(egl.eglDestroySyncKHR(display, 1), 0u);
    EXPECT_EQ(egl.eglFenceKHR(1), 0u);
    EXPECT_EQ(egl.eglClientWaitSyncKHR(display, 1, 0, 100), 0);
    EXPECT_EQ(egl.eglSignalSyncKHR(display, 1, 0), 0u);
    // Starts at a value other than 0, so that a write to the output by the failing query would be
    // noticed.
    EGLint value = 5;
    EXPECT_EQ(egl.eglGetSyncAttribKHR(display, 1, 0, &value), 0u);
    EXPECT_EQ(value, 5);
}

// Memory, executable memory and the instruction-cache flush for the client
// libraries.
TEST_F(EglExportsTest, MemorySupportExports) {
    // Later counts are compared with this baseline, so blocks that were already live do not
    // matter.
    unsigned blocks = host::osAllocStats().liveBlocks;
    void* block = egl.eglAlloc(32);
    ASSERT_NE(block, nullptr);
    block = egl.eglRealloc(block, 64);
    ASSERT_NE(block, nullptr);
    // Growing from 32 to 64 bytes must still leave a single extra block, whether it was moved or
    // resized.
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks + 1);
    egl.eglFree(block);
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
    EXPECT_EQ(egl.eglLockSurface(), 1);
    EXPECT_EQ(egl.eglReleaseSurface(77), 77);

    // The trace is compared as a whole further down, so it must hold only the calls made from here
    // on.
    host::trace("vmem").clear();
    void* code = egl.eglAllocExecutable(0, 8192);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(egl.eglGetExecutableSize(code), 8192u);
    auto* bytes = static_cast<unsigned char*>(egl.eglGetExecutableData(code));
    ASSERT_NE(bytes, nullptr);
    bytes[0] = 0xC3;  // writable
    EXPECT_EQ(host::liveReservations(), before_.reservations + 1);
    host::clearCacheFlushes();
    egl.eglICacheFlush(bytes, 16);
    std::vector<host::CacheFlush> flushes = host::cacheFlushes();
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].address, bytes);
    EXPECT_EQ(flushes[0].length, 16u);
    EXPECT_EQ(flushes[0].flags, 0x42u);
    egl.eglFreeExecutable(0, code);
    // Freeing null must reach no system call: the expected trace holds just one decommit and
    // release pair, the one for code.
    egl.eglFreeExecutable(0, nullptr);
    EXPECT_EQ(host::liveReservations(), before_.reservations);
    // Reserved without access, committed read-write-execute; decommitted,
    // then released.
    std::vector<std::string> calls;
    for (std::string line : host::trace("vmem").lines()) {
        // Reservations are numbered over the process: keep the call only.
        std::size_t number = line.find('#');
        // Cuts each '#' with the digits and plus signs after it. In "VirtualFree #12 8192" the
        // mark is at 12 and the next space at 15, so three characters go and two spaces remain, as
        // in the expected lines. A number that ends the line is erased to the end. Every pass
        // removes one '#', so the loop finishes.
        while (number != std::string::npos) {
            std::size_t end = line.find_first_not_of("0123456789+", number + 1);
            line.erase(number, end == std::string::npos ? std::string::npos : end - number);
            number = line.find('#');
        }
        calls.push_back(line);
    }
    // Order matters as well as content. The release passes size 0, as VirtualFree requires when a
    // whole reservation is given back.
    std::vector<std::string> expected = {
        "VirtualAlloc 0 8192 0x2000 0x1 -> ", "VirtualAlloc address 8192 0x1000 0x40 -> ",
        "CacheRangeFlush 16 0x42", "VirtualFree  8192 0x4000 -> 1", "VirtualFree  0 0x8000 -> 1"};
    EXPECT_EQ(calls, expected);

    // A refused commit gives the reservation back.
    host::failNth("VirtualAlloc.commit", 1);
    // The reservation has already succeeded when the commit is refused, so null alone is not
    // enough: the reservation count must also return to its starting value.
    EXPECT_EQ(egl.eglAllocExecutable(0, 4096), nullptr);
    EXPECT_EQ(host::liveReservations(), before_.reservations);
    // Compares with the count from the top of the test, so a block left behind by either the
    // successful or the refused allocation would show here.
    EXPECT_EQ(host::osAllocStats().liveBlocks, blocks);
}

}  // namespace
}  // namespace egltest
