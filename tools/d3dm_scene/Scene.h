// A scripted scene played against the driver module as the 3D runtime
// would: load d3dm_zel by name, take its entry table from D3DM_Initialize,
// read the adapter, create a context and resources, round-trip bytes through
// lock and unlock, run one command buffer of state, clear, a draw of a
// vertex-coloured triangle, an indexed draw of a lit, fogged, textured
// mesh, a stencilled shape, a point list and a line strip, fill, copy,
// stretch and present, save the screen, destroy everything and unload. The pixels it must leave are computed on the host
// from the same state (SceneShading.h).
//
// Used by the d3dm_scene program and by the module's end-to-end test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "d3dm_runtime.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/loader.h"
#include "SceneShading.h"
#include "SceneStates.h"

namespace d3dm_scene {

using namespace d3dm_runtime;

// The state of the scene's two draws, shared by the commands that set it
// and the host computation of the pixels it must give. World, view and
// projection are the identity, so eye space is the vertex space and a
// vertex at (x, y) lands at screen (120 (x + 1), 160 (1 - y)) on the
// 240 x 320 screen, w staying 1.
namespace scene_state {

// The vertex-coloured triangle (lighting, fog and texturing off), in
// screen pixels: vertices chosen so the vertex positions are exact.
constexpr double TRIANGLE_SCREEN[3][2] = {{135, 300}, {225, 300}, {180, 240}};
constexpr Word TRIANGLE_COLORS[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};

// The mesh: a flat 3 x 3 grid of quads facing the viewer at one depth,
// spanning these screen pixels, its texture coordinates running from 0 at
// the top left corner to 1 at the bottom right one.
constexpr int MESH_QUADS = 3;
constexpr double MESH_LEFT = 15, MESH_RIGHT = 105, MESH_TOP = 230, MESH_BOTTOM = 310;
constexpr float MESH_Z = 0.4f;
constexpr float MESH_NORMAL[3] = {0.0f, 0.0f, -1.0f};

// The mesh texture: level 0 is 16 x 16 texels in a 2 x 2 checker of
// 8 x 8 cells, so that with bilinear filtering a pixel centre whose
// coordinates lie well inside a cell reads that cell's colour exactly.
constexpr Word TEXTURE_SIZE = 16;
constexpr Word TEXTURE_COLORS[2] = {0xFFC08040, 0xFF40A0E0};
inline Word textureCell(double u, double v) {
    return TEXTURE_COLORS[((u < 0.5 ? 0 : 1) + (v < 0.5 ? 0 : 1)) & 1];
}

inline Rgba rgba(const float c[4]) { return {c[0], c[1], c[2], c[3]}; }

// The colour the lit, fogged, textured mesh gives where the texture reads
// `texel`: (texel x lit diffuse) + lit specular, blended with the fog.
inline Word meshColor(Word texel) {
    const ShadingMaterial material{rgba(MATERIAL), rgba(MATERIAL + 4), rgba(MATERIAL + 8),
                                   MATERIAL[12]};
    const ShadingLight light{rgba(LIGHT_DIFFUSE),
                             rgba(LIGHT_SPECULAR),
                             rgba(LIGHT_AMBIENT),
                             {LIGHT_DIRECTION[0], LIGHT_DIRECTION[1], LIGHT_DIRECTION[2]}};
    const LitColors lit = lightVertex(material, colorFromBytes(AMBIENT), light,
                                      {MESH_NORMAL[0], MESH_NORMAL[1], MESH_NORMAL[2]});
    const Rgba stage = modulate(colorFromBytes(texel), lit.diffuse);
    const Rgba summed = addSpecular(stage, lit.specular);
    const float factor = linearFogFactor(FOG_START, FOG_END, MESH_Z);
    return toScreen(fogBlend(summed, colorFromBytes(FOG_COLOR), factor));
}

// The mesh's colour at the centre of screen pixel (x, y).
inline Word meshPixel(int x, int y) {
    const double u = (x + 0.5 - MESH_LEFT) / (MESH_RIGHT - MESH_LEFT);
    const double v = (y + 0.5 - MESH_TOP) / (MESH_BOTTOM - MESH_TOP);
    return meshColor(textureCell(u, v));
}

// The flat shapes (lighting, fog and texturing off), in screen pixels: the
// stencilled shape's outer rectangle and its mark (left, top, right,
// bottom), three points and a line strip through pixel centres, each point
// and line one pixel wide.
constexpr double STENCIL_OUTER[4] = {120, 60, 190, 100};
constexpr double STENCIL_MARK[4] = {140, 70, 170, 90};
constexpr Word MARK_COLOR = 0xFFFF0000;     // the mark, drawn over where it is
constexpr Word STENCIL_COLOR = 0xFF00FF00;  // the outer rectangle, only on the mark
constexpr double POINTS[3][2] = {{200.5, 70.5}, {210.5, 70.5}, {220.5, 70.5}};
constexpr Word POINT_COLOR = 0xFF00FFFF;
constexpr double STRIP[3][2] = {{110.5, 112.5}, {200.5, 112.5}, {200.5, 95.5}};
constexpr Word STRIP_COLOR = 0xFFFFFF00;
// The shapes' first vertices in their buffer: the mark and the outer
// rectangle (two triangles each), the points, the strip.
constexpr Word SHAPE_MARK = 0, SHAPE_OUTER = 6, SHAPE_POINTS = 12, SHAPE_STRIP = 15;
constexpr Word SHAPE_VERTICES = 18;

// A flat shape's colour as the screen holds it.
inline Word flatPixel(Word color) { return toScreen(colorFromBytes(color)); }

// The triangle's interpolated vertex colour at the centre of pixel (x, y).
inline Word trianglePixel(int x, int y) {
    double weight[3];
    barycentric(TRIANGLE_SCREEN, x + 0.5, y + 0.5, weight);
    const Rgba colors[3] = {colorFromBytes(TRIANGLE_COLORS[0]), colorFromBytes(TRIANGLE_COLORS[1]),
                            colorFromBytes(TRIANGLE_COLORS[2])};
    return toScreen(interpolate(colors, weight));
}

}  // namespace scene_state

// A screen pixel the scene must leave, 0x00RRGGBB; with `differs`, a
// pixel that must no longer hold that value (something was drawn over it).
// `tolerance` is the largest difference allowed per 8-bit channel: the
// shaded pixels are computed on the host in single precision from the same
// formulas as the generated programs, but the compiled programs may round
// in another order (a multiply-add fused, a reciprocal square root or a
// power through base-2 logarithm and exponential), so a value that lies
// near the middle between two 8-bit steps may round to the other step.
struct ExpectedPixel {
    const char* what;
    int x, y;
    Word rgb;
    bool differs = false;
    int tolerance = 0;
    bool matches(Word screen) const {
        if (differs) return screen != rgb;
        for (int shift = 0; shift < 24; shift += 8) {
            const int a = int(screen >> shift & 0xFF), b = int(rgb >> shift & 0xFF);
            if (a - b > tolerance || b - a > tolerance) return false;
        }
        return (screen & 0xFF000000) == (rgb & 0xFF000000);
    }
};

// One 8-bit step either way for shaded pixels.
constexpr int SHADED_TOLERANCE = 1;

inline const std::vector<ExpectedPixel>& expectedPixels() {
    using namespace scene_state;
    static const std::vector<ExpectedPixel> pixels = {
        {"clear colour", 5, 5, 0x203050},
        {"colour fill", 60, 40, 0xFF0000},
        {"copy of the tile's yellow half", 150, 30, 0xFFFF00},
        {"copy stops at the tile's half", 175, 30, 0x203050},
        {"stretch, yellow half", 50, 170, 0xFFFF00},
        {"stretch, magenta half", 190, 170, 0xFF00FF},
        {"between the mesh and the triangle", 120, 270, 0x203050},
        {"below the triangle", 180, 305, 0x203050},
        {"mesh, top left cell", 37, 250, meshPixel(37, 250), false, SHADED_TOLERANCE},
        {"mesh, top right cell", 82, 250, meshPixel(82, 250), false, SHADED_TOLERANCE},
        {"mesh, bottom left cell", 37, 290, meshPixel(37, 290), false, SHADED_TOLERANCE},
        {"mesh, bottom right cell", 82, 290, meshPixel(82, 290), false, SHADED_TOLERANCE},
        {"mesh, centre quad", 50, 262, meshPixel(50, 262), false, SHADED_TOLERANCE},
        {"triangle, centroid", 180, 280, trianglePixel(180, 280), false, SHADED_TOLERANCE},
        {"triangle, near the red vertex", 145, 296, trianglePixel(145, 296), false,
         SHADED_TOLERANCE},
        {"triangle, near the green vertex", 214, 296, trianglePixel(214, 296), false,
         SHADED_TOLERANCE},
        {"triangle, near the blue vertex", 180, 248, trianglePixel(180, 248), false,
         SHADED_TOLERANCE},
        {"triangle, between blue and green", 195, 270, trianglePixel(195, 270), false,
         SHADED_TOLERANCE},
        {"stencilled shape, on the mark", 155, 80, flatPixel(STENCIL_COLOR)},
        {"stencilled shape, the mark's corner", 140, 70, flatPixel(STENCIL_COLOR)},
        {"stencilled shape, off the mark", 125, 65, 0x203050},
        {"stencilled shape, below the mark", 155, 95, 0x203050},
        {"first point", 200, 70, flatPixel(POINT_COLOR)},
        {"last point", 220, 70, flatPixel(POINT_COLOR)},
        {"between two points", 205, 70, 0x203050},
        {"line strip, first segment", 150, 112, flatPixel(STRIP_COLOR)},
        {"line strip, second segment", 200, 100, flatPixel(STRIP_COLOR)},
        {"line strip, its last pixel", 200, 95, flatPixel(STRIP_COLOR)},
        {"below the line strip", 150, 113, 0x203050},
    };
    return pixels;
}

struct SceneReport {
    std::vector<std::string> log;
    std::string failure;  // empty on success
    Word modeCount = 0, formatCount = 0, capsStageCount = 0;
    std::u16string driverName;
    std::int32_t commandResult = -1;
    std::vector<Word> screenAtExpected;  // screen pixels read after present
};

class Scene {
public:
    explicit Scene(std::function<void(const std::string&)> print = nullptr)
        : print_(std::move(print)) {}

    // Plays the scene; saves the screen to pngPath when it is not empty.
    SceneReport run(const std::string& pngPath) {
        report_ = SceneReport{};
        if (play(pngPath))
            say("scene done");
        else
            say("scene failed: " + report_.failure);
        return report_;
    }

private:
    bool fail(const std::string& why) {
        report_.failure = why;
        return false;
    }
    void say(const std::string& line) {
        report_.log.push_back(line);
        if (print_) print_(line);
    }
    template <typename Args>
    bool call(EntrySlot slot, Args& args, std::int32_t expected, const char* what) {
        if (table_.call(slot, &args) != 1)
            return fail(std::string(what) + ": entry did not answer 1");
        if (args.result != expected)
            return fail(std::string(what) + ": HRESULT " + hex(static_cast<Word>(args.result)));
        return true;
    }
    static std::string hex(Word value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", value);
        return text;
    }

    bool createResource(CreateResourceArgs args, Word& handle, const char* what) {
        args.context = context_;
        if (!call(SLOT_CREATE_RESOURCE, args, 0, what)) return false;
        handle = args.handle;
        handles_.push_back(handle);
        say(std::string("created ") + what);
        return true;
    }

    bool lockWriteUnlock(Word handle, RuntimeRect rect, const std::vector<std::uint8_t>& bytes,
                         const char* what) {
        LockResourceArgs lock;
        lock.rect = rect;
        lock.handle = handle;
        if (!call(SLOT_LOCK_RESOURCE, lock, 0, what)) return false;
        std::memcpy(lock.address, bytes.data(), bytes.size());
        HandleArgs unlock;
        unlock.handle = handle;
        if (!call(SLOT_UNLOCK_RESOURCE, unlock, 0, what)) return false;
        // Lock again: the bytes must come back.
        if (!call(SLOT_LOCK_RESOURCE, lock, 0, what)) return false;
        const bool same = std::memcmp(lock.address, bytes.data(), bytes.size()) == 0;
        if (!call(SLOT_UNLOCK_RESOURCE, unlock, 0, what)) return false;
        if (!same) return fail(std::string(what) + ": bytes did not round-trip");
        say(std::string("lock and unlock round-tripped ") + std::to_string(bytes.size()) +
            " bytes of " + what);
        return true;
    }

    bool play(const std::string& pngPath) {
        const bool ok = playLoaded(pngPath);
        // Tear down whatever was made, in the runtime's order.
        for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) {
            HandleArgs destroy;
            destroy.handle = *it;
            table_.call(SLOT_DESTROY_RESOURCE, &destroy);
        }
        handles_.clear();
        if (context_) {
            HandleArgs destroy;
            destroy.handle = context_;
            table_.call(SLOT_DESTROY_CONTEXT, &destroy);
            context_ = 0;
            say("destroyed the resources and the context");
        }
        if (module_) {
            FreeLibrary(module_);
            module_ = nullptr;
            say("unloaded d3dm_zel.dll");
        }
        return ok && report_.failure.empty();
    }

    bool playLoaded(const std::string& pngPath) {
        using namespace scene_state;
        module_ = LoadLibraryW(u"d3dm_zel.dll");
        if (!module_) return fail("d3dm_zel.dll cannot be loaded: " + host::lastErrorText());
        say("loaded d3dm_zel.dll");
        auto initialize =
            reinterpret_cast<InitializeFn>(GetProcAddressW(module_, u"D3DM_Initialize"));
        if (!initialize)
            return fail("d3dm_zel.dll: D3DM_Initialize cannot be found: " + host::lastErrorText());
        if (initialize(table_.entries) != 1) return fail("D3DM_Initialize did not answer 1");
        for (unsigned i = 0; i < DRIVER_ENTRY_COUNT; ++i)
            if (!table_.entries[i]) return fail("entry " + std::to_string(i) + " missing");
        say("D3DM_Initialize filled 11 entries");

        std::vector<std::uint8_t> identifier(2088);
        std::vector<Word> caps(39);
        GetDriverInfoArgs info;
        info.adapterIdDest = identifier.data();
        info.capsDest = caps.data();
        if (!call(SLOT_GET_DRIVER_INFO, info, 0, "driver information")) return false;
        for (std::size_t i = 0; i + 1 < 1024; i += 2) {
            const char16_t c = static_cast<char16_t>(identifier[i] | identifier[i + 1] << 8);
            if (!c) break;
            report_.driverName.push_back(c);
        }
        report_.modeCount = info.modeCount;
        report_.formatCount = info.formatCount;
        report_.capsStageCount = caps[32];
        say("driver " + host::narrow(report_.driverName) + ": " + std::to_string(info.modeCount) +
            " modes, " + std::to_string(info.formatCount) + " formats, " +
            std::to_string(caps[32]) + " texture stages");

        CreateContextArgs create;
        create.presentMode = 1;
        if (!call(SLOT_CREATE_CONTEXT, create, 0, "create context")) return false;
        context_ = create.context;
        say("created a context");

        const Word width = static_cast<Word>(host::screenWidth());
        const Word height = static_cast<Word>(host::screenHeight());
        Word back = 0, depth = 0, triangleVb = 0, meshVb = 0, shapesVb = 0, ib = 0, tile = 0;
        CreateResourceArgs r;
        r.type = 5, r.width = width, r.height = height, r.format = 2, r.usage = 1;
        if (!createResource(r, back, "back buffer")) return false;
        r = {};
        // 24-bit depth and 8-bit stencil.
        r.type = 2, r.width = width, r.height = height, r.format = 23;
        if (!createResource(r, depth, "depth surface")) return false;
        r = {};
        // The triangle: XYZ floats and a diffuse colour, 16 bytes a vertex.
        r.type = 6, r.fvf = 0x40, r.size = 3 * 16;
        if (!createResource(r, triangleVb, "triangle vertex buffer")) return false;
        r = {};
        // The mesh: XYZ floats, a float normal and one set of two float
        // texture coordinates, 32 bytes a vertex.
        constexpr Word MESH_VERTICES = (MESH_QUADS + 1) * (MESH_QUADS + 1);
        constexpr Word MESH_TRIANGLES = 2 * MESH_QUADS * MESH_QUADS;
        r.type = 6, r.fvf = 0x108, r.size = MESH_VERTICES * 32;
        if (!createResource(r, meshVb, "mesh vertex buffer")) return false;
        r = {};
        // The flat shapes: XYZ floats and a diffuse colour.
        r.type = 6, r.fvf = 0x40, r.size = SHAPE_VERTICES * 16;
        if (!createResource(r, shapesVb, "shapes vertex buffer")) return false;
        r = {};
        r.type = 7, r.format = 27, r.size = MESH_TRIANGLES * 3 * 2;
        if (!createResource(r, ib, "index buffer")) return false;
        std::vector<Word> levels(3);
        for (Word level = 0; level < 3; ++level) {
            r = {};
            r.type = 3, r.format = 2, r.width = TEXTURE_SIZE >> level,
            r.height = TEXTURE_SIZE >> level, r.level = level, r.levelCount = 3;
            if (!createResource(r, levels[level], "texture level")) return false;
        }
        r = {};
        r.type = 1, r.width = 64, r.height = 64, r.format = 2, r.usage = 1;
        if (!createResource(r, tile, "tile render target")) return false;

        // Screen pixels to vertex positions (identity transforms).
        auto vertexX = [](double x) { return float(x / 120.0 - 1.0); };
        auto vertexY = [](double y) { return float(1.0 - y / 160.0); };
        std::vector<std::uint8_t> triangle(3 * 16);
        for (int v = 0; v < 3; ++v) {
            const float position[3] = {vertexX(TRIANGLE_SCREEN[v][0]),
                                       vertexY(TRIANGLE_SCREEN[v][1]), 0.5f};
            std::memcpy(&triangle[16 * v], position, 12);
            std::memcpy(&triangle[16 * v + 12], &TRIANGLE_COLORS[v], 4);
        }
        if (!lockWriteUnlock(triangleVb, {0, 0, 0, 0}, triangle, "the triangle vertex buffer"))
            return false;
        std::vector<std::uint8_t> mesh(MESH_VERTICES * 32);
        for (int row = 0; row <= MESH_QUADS; ++row)
            for (int column = 0; column <= MESH_QUADS; ++column) {
                const double u = double(column) / MESH_QUADS, v = double(row) / MESH_QUADS;
                const float position[3] = {vertexX(MESH_LEFT + u * (MESH_RIGHT - MESH_LEFT)),
                                           vertexY(MESH_TOP + v * (MESH_BOTTOM - MESH_TOP)),
                                           MESH_Z};
                const float coordinates[2] = {float(u), float(v)};
                std::uint8_t* out = &mesh[32 * (row * (MESH_QUADS + 1) + column)];
                std::memcpy(out, position, 12);
                std::memcpy(out + 12, MESH_NORMAL, 12);
                std::memcpy(out + 24, coordinates, 8);
            }
        if (!lockWriteUnlock(meshVb, {0, 0, 0, 0}, mesh, "the mesh vertex buffer")) return false;
        std::vector<std::uint8_t> shapes;
        auto shapeVertex = [&](double x, double y, Word color) {
            const float position[3] = {vertexX(x), vertexY(y), 0.5f};
            const std::size_t at = shapes.size();
            shapes.resize(at + 16);
            std::memcpy(&shapes[at], position, 12);
            std::memcpy(&shapes[at + 12], &color, 4);
        };
        // Two triangles a rectangle.
        auto rectangle = [&](const double(&box)[4], Word color) {
            const double corners[6][2] = {{box[0], box[1]}, {box[2], box[1]}, {box[0], box[3]},
                                          {box[0], box[3]}, {box[2], box[1]}, {box[2], box[3]}};
            for (const auto& c : corners) shapeVertex(c[0], c[1], color);
        };
        rectangle(STENCIL_MARK, MARK_COLOR);
        rectangle(STENCIL_OUTER, STENCIL_COLOR);
        for (const auto& p : POINTS) shapeVertex(p[0], p[1], POINT_COLOR);
        for (const auto& p : STRIP) shapeVertex(p[0], p[1], STRIP_COLOR);
        if (!lockWriteUnlock(shapesVb, {0, 0, 0, 0}, shapes, "the shapes vertex buffer"))
            return false;
        // Two triangles a quad, both clockwise on screen.
        std::vector<std::uint16_t> indices;
        for (int row = 0; row < MESH_QUADS; ++row)
            for (int column = 0; column < MESH_QUADS; ++column) {
                const auto corner = std::uint16_t(row * (MESH_QUADS + 1) + column);
                const auto below = std::uint16_t(corner + MESH_QUADS + 1);
                for (std::uint16_t index : {corner, std::uint16_t(corner + 1), below, below,
                                            std::uint16_t(corner + 1), std::uint16_t(below + 1)})
                    indices.push_back(index);
            }
        std::vector<std::uint8_t> indexBytes(indices.size() * 2);
        std::memcpy(indexBytes.data(), indices.data(), indexBytes.size());
        if (!lockWriteUnlock(ib, {0, 0, 0, 0}, indexBytes, "the index buffer")) return false;
        for (Word level = 0; level < 3; ++level) {
            const Word size = TEXTURE_SIZE >> level;
            std::vector<std::uint8_t> texels(size * size * 4);
            for (Word i = 0; i < size * size; ++i) {
                const Word texel = textureCell(double(i % size) / size, double(i / size) / size);
                std::memcpy(&texels[4 * i], &texel, 4);
            }
            if (!lockWriteUnlock(
                    levels[level],
                    {0, 0, static_cast<std::int32_t>(size), static_cast<std::int32_t>(size)},
                    texels, "a texture level"))
                return false;
        }

        CommandBufferWriter w;
        writeDrawStates(w, back, depth, levels[0], static_cast<std::int32_t>(width),
                        static_cast<std::int32_t>(height));
        w.setStreamSource(0, triangleVb);
        w.setIndices(ib);
        w.clear(7, 0xFF203050, 1.0f, 0,
                {{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}});
        // Each draw prepares the programs of the state first, and the
        // backend stand-in runs them over the covered pixels.
        w.beginScene();
        // The triangle: lighting, fog, specular and the stage off, so the
        // pixels get the interpolated vertex colour.
        w.drawPrimitive(4, 0, 1);
        // The mesh: lit, fogged, with specular, textured.
        writeMeshStates(w);
        w.setStreamSource(0, meshVb);
        w.drawIndexedPrimitive(4, 0, MESH_VERTICES, 0, MESH_TRIANGLES, 0);
        // The flat shapes: the mark sets the stencil to 1 where it lies, the
        // outer rectangle is drawn only there; then the points and the strip.
        writeShapeStates(w);
        w.setStreamSource(0, shapesVb);
        writeStencilMark(w);
        w.drawPrimitive(4, SHAPE_MARK, 2);
        writeStencilTest(w);
        w.drawPrimitive(4, SHAPE_OUTER, 2);
        writeStencilOff(w);
        w.drawPrimitive(1, SHAPE_POINTS, 3);
        w.drawPrimitive(3, SHAPE_STRIP, 2);
        w.endScene();
        w.colorFill(0xFFFFFF00, tile, {0, 0, 32, 64});
        w.colorFill(0xFFFF00FF, tile, {32, 0, 64, 64});
        w.colorFill(0xFFFF0000, back, {20, 20, 100, 60});
        w.copyRect(tile, {0, 0, 32, 32}, back, 140, 20);
        w.stretchRect(tile, {0, 0, 64, 64}, back, {20, 120, 220, 220}, 2);
        w.present(back, {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)},
                  {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
        ProcessCommandBufferArgs process;
        process.context = context_;
        process.buffer = w.data();
        process.start = 0;
        process.end = w.size();
        table_.call(SLOT_PROCESS_COMMAND_BUFFER, &process);
        report_.commandResult = process.result;
        if (process.result != 0)
            return fail("command buffer answered " + hex(static_cast<Word>(process.result)));
        say("ran one command buffer of " + std::to_string(w.size()) +
            " bytes: render target, render states, transforms, viewport, material, a light, "
            "stage states, clear, a vertex-coloured triangle, a lit, fogged and textured "
            "mesh, a stencilled shape, points, a line strip, fills, copy, stretch and present");

        for (const ExpectedPixel& p : expectedPixels())
            report_.screenAtExpected.push_back(host::screenPixel(p.x, p.y));
        if (!pngPath.empty()) {
            if (!host::savePng(pngPath)) return fail("could not save " + pngPath);
            say("saved the screen to " + pngPath);
        }
        return true;
    }

    std::function<void(const std::string&)> print_;
    SceneReport report_;
    EntryTable table_;
    HMODULE module_ = nullptr;
    Word context_ = 0;
    std::vector<Word> handles_;
};

}  // namespace d3dm_scene
