// d3dm_scene: plays a scripted scene against the d3dm_zel driver module as
// the 3D runtime would and saves the screen as a PNG image.
//
//   d3dm_scene <output.png>
#include <cstdio>

#include "Scene.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
        return 2;
    }
    d3dm_scene::Scene scene([](const std::string& line) { std::printf("d3dm_scene: %s\n", line.c_str()); });
    const d3dm_scene::SceneReport report = scene.run(argv[1]);
    if (!report.failure.empty())
        return 1;
    int wrong = 0;
    const auto& expected = d3dm_scene::expectedPixels();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const bool ok = report.screenAtExpected[i] == expected[i].rgb;
        std::printf("d3dm_scene: pixel (%d, %d) %s: 0x%06X %s\n", expected[i].x, expected[i].y, expected[i].what,
                    report.screenAtExpected[i], ok ? "ok" : "WRONG");
        wrong += ok ? 0 : 1;
    }
    return wrong == 0 ? 0 : 1;
}
