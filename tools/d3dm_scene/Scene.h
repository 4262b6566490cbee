// A scripted scene played against the driver module as the 3D runtime
// would: load d3dm_zel by name, take its entry table from D3DM_Initialize,
// read the adapter, create a context and resources, round-trip bytes through
// lock and unlock, run one command buffer of state, clear, a draw and an
// indexed draw, fill, copy, stretch and present, save the screen, destroy
// everything and unload.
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
#include "platform/gdi.h"
#include "platform/loader.h"

namespace d3dm_scene {

using namespace d3dm_runtime;

// A screen pixel the scene must leave, 0x00RRGGBB; with `differs`, a
// pixel that must no longer hold that value (something was drawn over it).
struct ExpectedPixel {
    const char* what;
    int x, y;
    Word rgb;
    bool differs = false;
    bool matches(Word screen) const { return differs ? screen != rgb : screen == rgb; }
};

inline const std::vector<ExpectedPixel>& expectedPixels() {
    static const std::vector<ExpectedPixel> pixels = {
        {"clear colour", 5, 5, 0x203050},
        {"the triangle over the clear colour", 230, 310, 0x203050, true},
        {"colour fill", 60, 40, 0xFF0000},
        {"copy of the tile's yellow half", 150, 30, 0xFFFF00},
        {"copy stops at the tile's half", 175, 30, 0x203050},
        {"stretch, yellow half", 50, 170, 0xFFFF00},
        {"stretch, magenta half", 190, 170, 0xFF00FF},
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
        module_ = LoadLibraryW(u"d3dm_zel.dll");
        if (!module_)
            return fail("LoadLibraryW(d3dm_zel.dll) failed, error " +
                        std::to_string(GetLastError()));
        say("loaded d3dm_zel.dll");
        auto initialize =
            reinterpret_cast<InitializeFn>(GetProcAddressW(module_, u"D3DM_Initialize"));
        if (!initialize) return fail("no D3DM_Initialize export");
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
        Word back = 0, depth = 0, vb = 0, ib = 0, tile = 0;
        CreateResourceArgs r;
        r.type = 5, r.width = width, r.height = height, r.format = 2, r.usage = 1;
        if (!createResource(r, back, "back buffer")) return false;
        r = {};
        r.type = 2, r.width = width, r.height = height, r.format = 24;
        if (!createResource(r, depth, "depth surface")) return false;
        r = {};
        // XYZ floats, a diffuse colour and one set of two float texture
        // coordinates: 24 bytes a vertex.
        r.type = 6, r.fvf = 0x140, r.size = 72;
        if (!createResource(r, vb, "vertex buffer")) return false;
        r = {};
        r.type = 7, r.format = 27, r.size = 12;
        if (!createResource(r, ib, "index buffer")) return false;
        std::vector<Word> levels(3);
        for (Word level = 0; level < 3; ++level) {
            r = {};
            r.type = 3, r.format = 2, r.width = 16 >> level, r.height = 16 >> level,
            r.level = level, r.levelCount = 3;
            if (!createResource(r, levels[level], "texture level")) return false;
        }
        r = {};
        r.type = 1, r.width = 64, r.height = 64, r.format = 2, r.usage = 1;
        if (!createResource(r, tile, "tile render target")) return false;

        // A triangle: XYZ floats, a diffuse colour and the coordinates of the
        // texture that stage 0 modulates with that colour, per vertex. The
        // stage samples its texture, so the vertex program reads the
        // coordinates: the buffer must hold them.
        std::vector<std::uint8_t> vertices(72);
        const float positions[3][3] = {{-1, -1, 0.5f}, {1, -1, 0.5f}, {0, 1, 0.5f}};
        const Word colors[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
        const float coordinates[3][2] = {{0, 1}, {1, 1}, {0.5f, 0}};
        for (int v = 0; v < 3; ++v) {
            std::memcpy(&vertices[24 * v], positions[v], 12);
            std::memcpy(&vertices[24 * v + 12], &colors[v], 4);
            std::memcpy(&vertices[24 * v + 16], coordinates[v], 8);
        }
        if (!lockWriteUnlock(vb, {0, 0, 0, 0}, vertices, "the vertex buffer")) return false;
        const std::uint16_t indices[6] = {0, 1, 2, 2, 1, 0};
        std::vector<std::uint8_t> indexBytes(12);
        std::memcpy(indexBytes.data(), indices, 12);
        if (!lockWriteUnlock(ib, {0, 0, 0, 0}, indexBytes, "the index buffer")) return false;
        for (Word level = 0; level < 3; ++level) {
            const Word size = 16 >> level;
            std::vector<std::uint8_t> texels(size * size * 4);
            for (Word i = 0; i < size * size; ++i) {
                const Word texel = ((i / size + i % size) & 1) ? 0xFFFFFFFF : 0xFF000000;
                std::memcpy(&texels[4 * i], &texel, 4);
            }
            if (!lockWriteUnlock(
                    levels[level],
                    {0, 0, static_cast<std::int32_t>(size), static_cast<std::int32_t>(size)},
                    texels, "a texture level"))
                return false;
        }

        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        Word fixedIdentity[16] = {};
        for (int i = 0; i < 4; ++i) fixedIdentity[5 * i] = fixed(1.0);
        const Word material[13] = {floatBits(1),
                                   floatBits(1),
                                   floatBits(1),
                                   floatBits(1),
                                   floatBits(0.2f),
                                   floatBits(0.2f),
                                   floatBits(0.2f),
                                   floatBits(1),
                                   0,
                                   0,
                                   0,
                                   0,
                                   floatBits(8)};
        Word light[23] = {};
        light[0] = 3;  // directional
        for (int i = 1; i <= 4; ++i) light[i] = floatBits(1.0f);
        light[19] = floatBits(-1.0f);

        CommandBufferWriter w;
        w.setRenderTarget(back, depth);
        w.setRenderStates({{48, 1},
                           {2, 1},
                           {8, 4},
                           {7, 1},
                           {1, 2},
                           {37, 0},
                           {13, 0},
                           {46, 15},
                           {12, 0},
                           {5, 2},
                           {6, 1},
                           {47, 1},
                           {22, 0},
                           {14, 0},
                           {38, 0xFF202020}});
        w.setTransformFloat(0, identity);
        w.setTransformFloat(1, identity);
        w.setTransformFloat(2, identity);
        w.setTransform(3, fixedIdentity, VALUE_FIXED);
        w.setViewport(0, 0, width, height, 0.0f, 1.0f);
        w.setMaterial(material, VALUE_FLOAT);
        w.lightSet(0, light, VALUE_FLOAT);
        w.setTextureStageState(0, 1, 4);  // modulate
        w.setTextureStageState(0, 2, 2);  // texture
        w.setTextureStageState(0, 3, 0);  // diffuse
        w.setTextureStageState(0, 4, 2);
        w.setTextureStageState(0, 11, 2);
        w.setTextureStageState(0, 12, 2);
        w.setTextureStageState(0, 0, levels[0]);
        w.setTextureStageState(1, 1, 1);
        w.setTextureStageState(1, 4, 1);
        w.setStreamSource(0, vb);
        w.setIndices(ib);
        w.clear(3, 0xFF203050, 1.0f, 0,
                {{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}});
        // The triangle, then the same triangle and its reverse through the
        // indices: each draw prepares the programs of the state first, and
        // the backend stand-in runs them over the covered pixels.
        w.beginScene();
        w.drawPrimitive(4, 0, 1);
        w.drawIndexedPrimitive(4, 0, 3, 0, 2, 0);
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
            " bytes: render target, 15 render states, transforms, viewport, material, a light, "
            "stage states, "
            "clear, a draw, an indexed draw, fills, copy, stretch and present");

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
