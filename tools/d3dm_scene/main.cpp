// d3dm_scene: plays a scripted scene against the d3dm_zel driver module as
// the 3D runtime would and saves the screen as a PNG image.
//
//   d3dm_scene <output.png>
#include <cstdio>

#include "Scene.h"
#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/rerovavizi.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    const unsigned blocksBefore = host::osAllocStats().liveBlocks;
    d3dm_scene::Scene scene(
        [](const std::string& line) { std::printf("d3dm_scene: %s\n", line.c_str()); });
    const d3dm_scene::SceneReport report = scene.run(argv[1]);
    if (!report.failure.empty()) {
        std::fprintf(stderr, "d3dm_scene: %s\n", report.failure.c_str());
        return 1;
    }
    // After the unload nothing the driver allocated may be left.
    const unsigned blocksLeft = host::osAllocStats().liveBlocks - blocksBefore;
    std::printf(
        "d3dm_scene: after unload: %u os_ blocks, %d backend objects, %d open GPU devices\n",
        blocksLeft, host::dvLiveObjects(), host::pxlOpenDevices());
    int wrong = 0;
    const auto& expected = d3dm_scene::expectedPixels();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const bool ok = expected[i].matches(report.screenAtExpected[i]);
        std::printf("d3dm_scene: pixel (%d, %d) %s: 0x%06X, %s 0x%06X (within %d a channel) %s\n",
                    expected[i].x, expected[i].y, expected[i].what, report.screenAtExpected[i],
                    expected[i].differs ? "not" : "expected", expected[i].rgb,
                    expected[i].tolerance, ok ? "ok" : "WRONG");
        wrong += ok ? 0 : 1;
    }
    return wrong == 0 && blocksLeft == 0 && host::dvLiveObjects() == 0 ? 0 : 1;
}
