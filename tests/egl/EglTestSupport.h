// Test support for the vendor EGL library: the library is loaded by name
// through the module loader and every call goes through its exports, as an
// application's calls do.
//
// EglModuleTest loads "libEGL_org.dll" for each test and frees it at the
// end; the library's process detach must then have given back every block
// of memory, GPU allocation, critical section, TLS slot, device and library
// reference it took, which TearDown checks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contracts/egl/EglApi.h"
#include "tests/egl/EglExports.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/sync.h"
#include "contracts/platform/trace.h"
#include "contracts/platform/vmem.h"

namespace egltest {

// A native handle as an EGLint attribute value (EGL_MATCH_NATIVE_PIXMAP):
// the platform's GDI handles are small numbers, so the checked narrowing
// holds for every real one.
inline EGLint handleAttribute(const void* handle) {
    return static_cast<EGLint>(
        zel::toWord32(reinterpret_cast<std::uintptr_t>(handle), "native handle attribute"));
}

// What the process holds of the platform, to compare before and after.
struct PlatformHoldings {
    unsigned osBlocks;
    int gpuAllocations;
    int criticalSections;
    int tlsSlots;
    int libraryOpens;
    int openDevices;
    int reservations;

    bool operator==(const PlatformHoldings&) const = default;

    static PlatformHoldings now() {
        return {host::osAllocStats().liveBlocks, host::pxlLiveAllocations(),
                host::liveCriticalSections(),    host::osLiveTlsSlots(),
                host::pxlLibraryOpenCount(),     host::pxlOpenDevices(),
                host::liveReservations()};
    }
};

inline void expectSameHoldings(const PlatformHoldings& before, const PlatformHoldings& after) {
    EXPECT_EQ(before.osBlocks, after.osBlocks) << "os_ blocks leaked";
    EXPECT_EQ(before.gpuAllocations, after.gpuAllocations) << "GPU allocations leaked";
    EXPECT_EQ(before.criticalSections, after.criticalSections) << "critical sections leaked";
    EXPECT_EQ(before.tlsSlots, after.tlsSlots) << "TLS slots leaked";
    EXPECT_EQ(before.libraryOpens, after.libraryOpens) << "GPU library left open";
    EXPECT_EQ(before.openDevices, after.openDevices) << "GPU devices left open";
    EXPECT_EQ(before.reservations, after.reservations) << "reservations leaked";
}

// Loads the library for the test and checks at the end that its process
// detach gave everything back.
class EglModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        // Without the optional tools library unless a test asks for it.
        host::failAlways("module:libvegltools");
        host::resetPanelSettings();
        host::resetPxl();
        host::resetScreen();
        host::clearTraces();
        before_ = PlatformHoldings::now();
        module_ = LoadLibraryW(u"libEGL_org.dll");
        ASSERT_NE(module_, nullptr);
        egl.resolve(module_);
    }

    void TearDown() override {
        host::resetFailures();
        unload();
        freeClientModules();
        expectSameHoldings(before_, PlatformHoldings::now());
        EXPECT_EQ(host::moduleLoadCount(u"libEGL_org.dll"), 0);
    }

    // The library's process detach releases its state without unloading the
    // client libraries (a module entry does not free modules); the test
    // gives back the references it left. Answers how many there were.
    static int freeClientModules() {
        int freed = 0;
        for (const char16_t* name :
             {u"libGLESv1_CM.dll", u"libGLESv2.dll", u"libOpenVG.dll", u"compositor.dll"}) {
            int count = host::moduleLoadCount(name);
            if (count == 0) continue;
            HMODULE module = LoadLibraryW(name);
            for (int i = 0; i <= count; ++i) FreeLibrary(module);
            freed += count;
        }
        return freed;
    }

    void unload() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }

    // eglGetDisplay(0) and eglInitialize, checked.
    EGLDisplay initialisedDisplay(EGLNativeDisplayType id = 0) {
        EGLDisplay display = egl.eglGetDisplay(id);
        EGLint major = 0, minor = 0;
        EXPECT_EQ(egl.eglInitialize(display, &major, &minor), EGL_TRUE);
        return display;
    }

    // The calling thread's error, which eglGetError also resets.
    EGLint error() { return egl.eglGetError(); }

    std::vector<std::string> traceLines(const char* name, const char* prefix) {
        return host::trace(name).linesStartingWith(prefix);
    }

    EglFunctions egl;
    HMODULE module_ = nullptr;
    PlatformHoldings before_{};
};

}  // namespace egltest
