// The driver module end to end through the host loader: the scripted scene
// of the d3dm_scene program, its pixels, the call traces in order, and an
// unload that frees every os_ allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "compiler_stub.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"
#include "tools/d3dm_scene/Scene.h"

using namespace zel;

namespace {

// Position of the first line at or after `from` that starts with `prefix`.
std::size_t findLine(const std::vector<std::string>& lines, const std::string& prefix,
                     std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return lines.size();
}

class ModuleSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::resetFailures();
        host::clearTraces();
        host::resetScreen();
        host::resetPanelSettings();
        host::resetPxl();
        compiler_stub::reset();
        liveBlocks_ = host::osAllocStats().liveBlocks;
    }
    unsigned liveBlocks_ = 0;
};

TEST_F(ModuleSceneTest, ScriptedSceneShowsTheExpectedPixelsAndUnloadsClean) {
    d3dm_scene::Scene scene;
    const std::string png =
        ::testing::TempDir() + "d3dm_scene_test-" + std::to_string(getpid()) + ".png";
    const d3dm_scene::SceneReport report = scene.run(png);
    ASSERT_EQ(report.failure, "") << ::testing::PrintToString(report.log);
    EXPECT_EQ(report.driverName, u"VARROW_D3DM");
    EXPECT_EQ(report.modeCount, 4u);
    EXPECT_EQ(report.formatCount, 11u);
    EXPECT_EQ(report.capsStageCount, 4u);
    EXPECT_EQ(report.commandResult, 0);

    // Pixel values, not only the trace.
    const auto& expected = d3dm_scene::expectedPixels();
    ASSERT_EQ(report.screenAtExpected.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(expected[i].matches(report.screenAtExpected[i]))
            << expected[i].what << " at (" << expected[i].x << ", " << expected[i].y << "): 0x"
            << std::hex << report.screenAtExpected[i]
            << (expected[i].differs ? ", not 0x" : ", expected 0x") << expected[i].rgb << std::dec
            << " within " << expected[i].tolerance << " a channel";

    // Unload freed everything.
    EXPECT_EQ(host::osAllocStats().liveBlocks, liveBlocks_);
    EXPECT_EQ(host::dvLiveObjects(), 0);
    EXPECT_EQ(host::pxlOpenDevices(), 0);
    EXPECT_EQ(host::pxlLibraryOpenCount(), 0);
    EXPECT_EQ(compiler_stub::liveInstances(), 0u);
    EXPECT_EQ(host::liveDeviceContexts(), 0);
    EXPECT_EQ(host::liveBitmaps(), 0);
    EXPECT_EQ(host::moduleLoadCount(u"d3dm_zel.dll"), 0);
}

TEST_F(ModuleSceneTest, CallTracesFollowAttachSceneAndDetachOrder) {
    d3dm_scene::Scene scene;
    ASSERT_EQ(scene.run("").failure, "");

    // GPU system layer: open at attach, close at detach, in order.
    const auto pxl = host::trace("pxl").lines();
    std::size_t at = findLine(pxl, "pxl_library_open");
    at = findLine(pxl, "pxl_device_getcount", at);
    at = findLine(pxl, "pxl_device_open 1 0", at);
    at = findLine(pxl, "pxl_device_getinfo", at);
    at = findLine(pxl, "pxl_device_close", at);
    at = findLine(pxl, "pxl_library_close", at);
    EXPECT_LT(at, pxl.size()) << ::testing::PrintToString(pxl);

    // Render backend: context and program first, the scene's work, then the
    // resources and finally the program and the context go.
    const auto dv = host::trace("dv").lines();
    const std::vector<std::string> order = {"dv_context_create",
                                            "dv_gpuprogram_alloc",
                                            "dv_surface_alloc",
                                            "dv_surface_setnativewindow",
                                            "dv_vbo_alloc",
                                            "dv_texture_alloc",
                                            "dv_texture_loadimage",
                                            "dv_context_setrendertargets",
                                            "dv_primitive_clear",
                                            "dv_gpuprogram_setshaderbinary",
                                            "dv_primitive_attachvbos",
                                            "dv_gpuprogram_loadexecutable",
                                            "dv_primitive_drawarrays",
                                            "dv_primitive_drawelements",
                                            "dv_blt3d",
                                            "dv_resolve",
                                            "dv_surface_free",
                                            "dv_texture_free",
                                            "dv_gpuprogram_free",
                                            "dv_context_destroy"};
    std::size_t position = 0;
    for (const std::string& call : order) {
        position = findLine(dv, call, position);
        EXPECT_LT(position, dv.size()) << call << " missing or out of order";
    }
    ASSERT_FALSE(dv.empty());
    EXPECT_EQ(dv.back().rfind("dv_context_destroy", 0), 0u);

    // The compiler instance is made at attach and destroyed at detach; in
    // between, the context's pre-built programs (seven) and the programs of
    // the scene's draws compile, all successfully (the stand-in compiler
    // traces its calls; the real one does not).
    if (compiler_stub::createCount() > 0) {
        const auto compiler = host::trace("compiler").lines();
        ASSERT_GE(compiler.size(), 2u + 7u);
        EXPECT_EQ(compiler.front().rfind("compilerCreate", 0), 0u);
        EXPECT_EQ(compiler.back(), "compilerDestroy");
        for (std::size_t i = 1; i + 1 < compiler.size(); ++i) {
            EXPECT_EQ(compiler[i].rfind("compilerCompile ", 0), 0u) << compiler[i];
            EXPECT_NE(compiler[i].find("result=0"), std::string::npos) << compiler[i];
        }
    }

    // The screen was written once, through a stretched DIB blit.
    EXPECT_EQ(host::trace("gdi").linesStartingWith("StretchDIBits").size(), 1u);
}

// The module attaches and detaches as a module: a refused attach unloads it
// and leaves nothing behind.
TEST_F(ModuleSceneTest, RefusedAttachFailsTheLoadCleanly) {
    host::setPxlDeviceCount(0);
    EXPECT_EQ(LoadLibraryW(u"d3dm_zel.dll"), nullptr);
    EXPECT_EQ(host::moduleLoadCount(u"d3dm_zel.dll"), 0);
    EXPECT_EQ(host::osAllocStats().liveBlocks, liveBlocks_);
    EXPECT_EQ(compiler_stub::liveInstances(), 0u);
    host::resetPxl();
}

}  // namespace
