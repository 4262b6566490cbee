#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "contracts/platform/loader.h"

namespace {

using GLfixed = std::int32_t;
using GLuint = unsigned int;
using GLsizei = std::int32_t;
using EGLint = std::int32_t;

// Loads libGLES_CL for one test and releases every module it brought in.
class GlesClTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        host::clearTraces();
        ASSERT_EQ(host::moduleLoadCount(u"libGLES_CL"), 0);
        ASSERT_EQ(host::moduleLoadCount(u"libgles_cm"), 0);
        forwarder_ = LoadLibraryW(u"libGLES_CL.dll");
        ASSERT_NE(forwarder_, nullptr) << "module folder " << host::moduleFolder();
    }

    void TearDown() override {
        host::resetFailures();
        if (forwarder_) {
            EXPECT_TRUE(FreeLibrary(forwarder_));
        }
        // The forwarder's references on libgles_cm go with it.
        EXPECT_EQ(host::moduleLoadCount(u"libgles_cm"), 0);
    }

    const ModuleImage& image() const { return *host::moduleImage(forwarder_); }

    // An entry of libGLES_CL with its real signature.
    template <typename Fn>
    Fn entry(const char16_t* name) const {
        return reinterpret_cast<Fn>(
            reinterpret_cast<void (*)()>(GetProcAddressW(forwarder_, name)));
    }

    HMODULE forwarder_ = nullptr;
};

// The export directory: module name, 102 exports from ordinal 1 in byte
// order of their names, each forwarded to the same name in libgles_cm.
TEST_F(GlesClTest, ExportDirectoryForwardsEveryNameToLibglesCm) {
    const ModuleImage& dir = image();
    EXPECT_STREQ(dir.directoryName, "libGLES_CL.dll");
    EXPECT_EQ(dir.ordinalBase, 1u);
    ASSERT_EQ(dir.exportCount, 102u);
    int eglNames = 0;
    for (DWORD i = 0; i < dir.exportCount; ++i) {
        const ModuleExport& e = dir.exports[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.address, nullptr);
        EXPECT_EQ(std::string(e.forwarder), std::string("libgles_cm.") + e.name);
        if (i > 0) {
            EXPECT_LT(std::string_view(dir.exports[i - 1].name), std::string_view(e.name));
        }
        eglNames += std::string_view(e.name).starts_with("egl");
    }
    EXPECT_EQ(eglNames, 25);
    EXPECT_STREQ(dir.exports[0].name, "eglChooseConfig");
    EXPECT_STREQ(dir.exports[25].name, "glActiveTexture");
    EXPECT_STREQ(dir.exports[30].name, "glClearColorx");
    EXPECT_STREQ(dir.exports[101].name, "glViewport");
}

// Every name and every ordinal of libGLES_CL resolves to exactly the
// function libgles_cm exports under that name.
TEST_F(GlesClTest, EveryExportResolvesToLibglesCmsFunction) {
    HMODULE target = LoadLibraryW(u"libgles_cm.dll");
    ASSERT_NE(target, nullptr);
    const ModuleImage& targetImage = *host::moduleImage(target);
    EXPECT_STREQ(targetImage.directoryName, "libgles_cm.dll");
    EXPECT_EQ(targetImage.exportCount, 102u);

    const ModuleImage& dir = image();
    for (DWORD i = 0; i < dir.exportCount; ++i) {
        std::string name = dir.exports[i].name;
        SCOPED_TRACE(name);
        FARPROC own = GetProcAddressW(target, host::widen(name).c_str());
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(GetProcAddressW(forwarder_, host::widen(name).c_str()), own);
        EXPECT_EQ(GetProcAddressW(forwarder_, MAKEINTRESOURCEW(static_cast<WORD>(i + 1))), own);
        // libgles_cm lists the same names in the same order.
        EXPECT_STREQ(targetImage.exports[i].name, name.c_str());
    }
    EXPECT_EQ(GetProcAddressW(forwarder_, u"glClearColorf"), nullptr);
    EXPECT_EQ(GetProcAddressW(forwarder_, MAKEINTRESOURCEW(103)), nullptr);
    EXPECT_TRUE(FreeLibrary(target));
}

// Calling through libGLES_CL runs libgles_cm's code with the caller's
// arguments, including results written through pointers.
TEST_F(GlesClTest, CallsRunLibglesCmsCode) {
    auto clearColor = entry<void (*)(GLfixed, GLfixed, GLfixed, GLfixed)>(u"glClearColorx");
    ASSERT_NE(clearColor, nullptr);
    clearColor(0x10000, 0, 0x8000, -1);

    auto genTextures = entry<void (*)(GLsizei, GLuint*)>(u"glGenTextures");
    ASSERT_NE(genTextures, nullptr);
    GLuint names[3] = {};
    genTextures(3, names);
    EXPECT_NE(names[0], 0u);
    EXPECT_EQ(names[1], names[0] + 1);
    EXPECT_EQ(names[2], names[0] + 2);

    auto initialize = entry<unsigned (*)(void*, EGLint*, EGLint*)>(u"eglInitialize");
    ASSERT_NE(initialize, nullptr);
    EGLint major = 0, minor = -1;
    EXPECT_EQ(initialize(nullptr, &major, &minor), 1u);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);

    auto clear = entry<void (*)(unsigned)>(u"glClear");
    ASSERT_NE(clear, nullptr);
    clear(0x4100);

    std::vector<std::string> lines = host::trace("libgles_cm").lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "process-attach");
    EXPECT_EQ(lines[1], "glClearColorx(65536, 0, 32768, -1)");
    // Pointers as whole addresses, at least eight digits.
    auto address = [](const void* pointer) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%08" PRIxPTR,
                      reinterpret_cast<std::uintptr_t>(pointer));
        return std::string(text);
    };
    EXPECT_EQ(lines[2], "glGenTextures(3, " + address(names) + ")");
    EXPECT_EQ(lines[3], "eglInitialize(null, " + address(&major) + ", " + address(&minor) + ")");
    EXPECT_EQ(lines[4], "glClear(0x4100)");
}

// Without libgles_cm, no export of libGLES_CL can be bound: every lookup by
// name or ordinal answers null with an error, and nothing stays loaded.
TEST_F(GlesClTest, WithoutLibglesCmEveryLookupFails) {
    host::failAlways("module:libgles_cm");
    const ModuleImage& dir = image();
    for (DWORD i = 0; i < dir.exportCount; ++i) {
        SCOPED_TRACE(dir.exports[i].name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddressW(forwarder_, host::widen(dir.exports[i].name).c_str()), nullptr);
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddressW(forwarder_, MAKEINTRESOURCEW(static_cast<WORD>(i + 1))), nullptr);
    }
    EXPECT_EQ(host::moduleLoadCount(u"libgles_cm"), 0);
    EXPECT_TRUE(host::trace("libgles_cm").lines().empty());

    // Once libgles_cm is back, the same module binds.
    host::resetFailures();
    EXPECT_NE(GetProcAddressW(forwarder_, u"glViewport"), nullptr);
}

}  // namespace
