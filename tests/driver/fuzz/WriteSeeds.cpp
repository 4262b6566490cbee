// driver_fuzz_seeds: writes the seed corpora of the driver's fuzz targets
// (fuzz_command_buffer and fuzz_runtime_records) from the runtime's own
// command buffers and entry records.
//
// Run it by hand from the top of the tree to refresh the committed corpus:
//   build/out/driver_fuzz_seeds tests/driver/fuzz/corpus
// It writes <folder>/command_buffer/*.bin and <folder>/runtime_records/*.bin
// (the folders must exist). Live objects are named by the harness's words
// 0xFFFF0000 + k (DriverFuzzHarness.h), so the seeds hold the same bytes in
// every build.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "DriverFuzzHarness.h"
#include "d3dm_runtime.h"
#include "tools/d3dm_scene/SceneStates.h"

using namespace d3dm_runtime;
using namespace driver_fuzz;

namespace {

// Builds every seed in memory and writes it to a file of its own. Command streams are recorded in
// a CommandBufferWriter that is emptied between seeds, and entry records are spelled out as lists
// of words; both kinds get two header bytes in front. main writes the command buffers first and
// starts on the records only if all of those files were written, while within one set a failed
// file does not stop the others. Live objects appear only as placeholder words, such as 0xFFFF0003
// for LIVE_TILE.
constexpr Word live(LiveObject object) { return LIVE_HANDLE_BASE + object; }

constexpr auto SCREEN = static_cast<std::int32_t>(SCREEN_SIZE);
// Right and bottom are exclusive, so {0, 0, 32, 32} covers the whole 32 x 32 screen.
constexpr RuntimeRect FULL_SCREEN = {0, 0, SCREEN, SCREEN};

// Replaces a file that already exists. Binary mode matters: a text stream may translate bytes such
// as 0x0A on some platforms.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "driver_fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first so the file is closed even after a short write. Its result counts too, as
    // buffered bytes may only fail to reach the disk at that point.
    return std::fclose(file) == 0 && ok;
}

// A command-buffer seed: start offset 0, nothing cut from the end.
std::vector<std::uint8_t> commandSeed(const CommandBufferWriter& w, std::uint8_t start = 0,
                                      std::uint8_t cut = 0) {
    // Each header value is a single byte, so neither the start nor the cut can exceed 255.
    std::vector<std::uint8_t> seed = {start, cut};
    seed.insert(seed.end(), w.bytes().begin(), w.bytes().end());
    return seed;
}

// The demo scene's states, on the live set's objects.
void writeStates(CommandBufferWriter& w) {
    d3dm_scene::scene_state::writeDrawStates(w, live(LIVE_BACK_BUFFER), live(LIVE_DEPTH),
                                             live(LIVE_TEXTURE_LEVEL0), SCREEN_SIZE, SCREEN_SIZE);
}

void writeTriangleDraw(CommandBufferWriter& w) {
    w.setStreamSource(0, live(LIVE_TRIANGLE_VB));
    w.beginScene();
    // Two triangles of three vertices use exactly the six vertices of the live buffer.
    w.drawPrimitive(4, 0, 2);
    w.endScene();
}

// Both callers write the draw states first; the mesh states go on top of them. Stream 0 is bound
// again here because a triangle draw may have left its own buffer there.
void writeMeshDraw(CommandBufferWriter& w) {
    d3dm_scene::scene_state::writeMeshStates(w);
    w.setStreamSource(0, live(LIVE_MESH_VB));
    w.setIndices(live(LIVE_INDEX_BUFFER));
    w.beginScene();
    // 24 indices / 3 = 8 triangles, over the buffer's 9 vertices.
    w.drawIndexedPrimitive(4, 0, MESH_VERTICES, 0, MESH_INDICES / 3, 0);
    w.endScene();
}

// The two fills cover the left and right halves of the 16 x 16 tile before the copy and the
// stretch read from it. The copy takes 8 x 8 from the left half only; the stretch turns 16 x 16
// into 28 x 16, so only the width changes.
void writeBlits(CommandBufferWriter& w) {
    w.colorFill(0xFFFFFF00, live(LIVE_TILE), {0, 0, 8, 16});
    w.colorFill(0xFFFF00FF, live(LIVE_TILE), {8, 0, 16, 16});
    w.colorFill(0xFFFF0000, live(LIVE_BACK_BUFFER), {2, 2, 12, 8});
    w.copyRect(live(LIVE_TILE), {0, 0, 8, 8}, live(LIVE_BACK_BUFFER), 20, 2);
    w.stretchRect(live(LIVE_TILE), {0, 0, 16, 16}, live(LIVE_BACK_BUFFER), {2, 14, 30, 30}, 2);
}

bool writeCommandBuffers(const std::string& folder) {
    bool ok = true;
    auto write = [&](const char* name, const std::vector<std::uint8_t>& seed) {
        // The write stands before `&& ok` so that it still runs after an earlier failure; the
        // other way round, one failed file would skip the rest.
        ok = writeFile(folder + "/" + name, seed) && ok;
    };
    CommandBufferWriter w;

    // The scene: state, clear, both draws, blits and present.
    writeStates(w);
    w.clear(3, 0xFF203050, 1.0f, 0, {FULL_SCREEN});
    writeTriangleDraw(w);
    writeMeshDraw(w);
    writeBlits(w);
    w.present(live(LIVE_BACK_BUFFER), FULL_SCREEN, FULL_SCREEN);
    write("scene_command_buffer.bin", commandSeed(w));
    // The same buffer entered after its first command and cut short.
    write("scene_offset_and_cut.bin", commandSeed(w, 12, 7));

    // Without arguments this empties the writer, while the overload with arguments appends a clear
    // command. Reuse is fine because commandSeed has copied the bytes.
    w.clear();
    writeStates(w);
    write("state_only.bin", commandSeed(w));

    w.clear();
    // Only a target, a viewport and four render states precede this draw, so everything else it
    // uses is as a new context leaves it.
    w.setRenderTarget(live(LIVE_BACK_BUFFER), live(LIVE_DEPTH));
    w.setViewport(0, 0, SCREEN_SIZE, SCREEN_SIZE, 0.0f, 1.0f);
    w.setRenderStates({{37, 0}, {13, 0}, {14, 0}, {7, 1}});
    writeTriangleDraw(w);
    write("draw.bin", commandSeed(w));

    w.clear();
    writeStates(w);
    writeMeshDraw(w);
    write("indexed_draw.bin", commandSeed(w));

    w.clear();
    w.setRenderTarget(live(LIVE_BACK_BUFFER), live(LIVE_DEPTH));
    w.clear(1, 0xFF102030, 0.5f, 0, {FULL_SCREEN});
    // The second rectangle runs to 40, 8 pixels past the 32 x 32 surface on both axes, and the
    // next clear has an empty rectangle list.
    w.clear(2, 0, 0.25f, 0, {{4, 4, 12, 12}, {20, 20, 40, 40}});
    w.clear(3, 0xFFFFFFFF, 1.0f, 0, {});
    write("clears.bin", commandSeed(w));

    w.clear();
    writeBlits(w);
    write("blits.bin", commandSeed(w));

    w.clear();
    // The two presents pair a 32 x 32 rectangle with a 16 x 16 one in opposite orders, so sizes
    // change in both directions.
    w.present(live(LIVE_BACK_BUFFER), FULL_SCREEN, {0, 0, 16, 16}, {{0, 0, 8, 8}, {8, 8, 16, 16}});
    w.present(live(LIVE_TILE), {0, 0, 16, 16}, FULL_SCREEN);
    write("present.bin", commandSeed(w));

    // The rarer commands: process vertices, light enables, the reserved ones.
    w.clear();
    // processVertices names only the mesh buffer, so its source has to be the stream bound here.
    w.setStreamSource(0, live(LIVE_TRIANGLE_VB));
    w.processVertices(0, 0, 3, live(LIVE_MESH_VB), 0);
    w.lightEnable(0, true);
    w.lightEnable(1, false);
    w.reserved10();
    w.reserved13();
    w.reserved14(0);
    w.reserved14(1);
    w.setTextureStageState(0, 7, 0x10001);
    w.setTextureStageState(0, 17, 0x102);
    write("rare_commands.bin", commandSeed(w));
    return ok;
}

// A runtime-record seed: entry, flags, then the record's words.
std::vector<std::uint8_t> recordSeed(EntrySlot slot, std::uint8_t flags,
                                     std::initializer_list<Word> words,
                                     const std::vector<std::uint8_t>& tail = {}) {
    // The target takes this byte modulo the entry count, which leaves a valid slot unchanged.
    // Words follow low byte first, so 0x108 becomes 08 01 00 00.
    std::vector<std::uint8_t> seed = {static_cast<std::uint8_t>(slot), flags};
    for (Word word : words)
        for (int i = 0; i < 4; ++i) seed.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    seed.insert(seed.end(), tail.begin(), tail.end());
    return seed;
}

bool writeRecords(const std::string& folder) {
    bool ok = true;
    auto write = [&](const char* name, const std::vector<std::uint8_t>& seed) {
        ok = writeFile(folder + "/" + name, seed) && ok;
    };
    write("driver_info.bin", recordSeed(SLOT_GET_DRIVER_INFO, 0, {0, 0, 0, 0, 0, 0, 0, 0}));
    // 0xFE sets bits 1 to 7, making all seven destinations null; the absent words read as 0.
    write("driver_info_counts_only.bin", recordSeed(SLOT_GET_DRIVER_INFO, 0xFE, {}));
    write("create_context.bin", recordSeed(SLOT_CREATE_CONTEXT, 0, {0, 1, 0, 0}));
    write("destroy_context.bin", recordSeed(SLOT_DESTROY_CONTEXT, 0, {live(LIVE_CONTEXT)}));
    // Create records: type, format, unused, usage, placement, size, fvf,
    // width, height, level, level count, context, handle.
    const Word context = live(LIVE_CONTEXT);
    write("create_back_buffer.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {5, 2, 0, 1, 0, 0, 0, 32, 32, 0, 0, context, 0}));
    write("create_depth.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {2, 24, 0, 0, 0, 0, 0, 32, 32, 0, 0, context, 0}));
    write("create_render_target.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {1, 2, 0, 1, 0, 0, 0, 16, 16, 0, 0, context, 0}));
    // 96 bytes hold three vertices of 32 bytes each.
    write("create_vertex_buffer.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {6, 0, 0, 0, 0, 96, 0x108, 0, 0, 0, 0, context, 0}));
    write("create_index_buffer.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {7, 27, 0, 0, 0, 48, 0, 0, 0, 0, 0, context, 0}));
    write("create_texture_level.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {3, 2, 0, 0, 0, 0, 0, 16, 16, 0, 1, context, 0}));
    write("create_primary.bin",
          recordSeed(SLOT_CREATE_RESOURCE, 0, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, context, 0}));
    write("destroy_resource.bin", recordSeed(SLOT_DESTROY_RESOURCE, 0, {live(LIVE_TRIANGLE_VB)}));
    // Lock records: rectangle, pitch, handle, flags.
    write("lock_surface.bin",
          recordSeed(SLOT_LOCK_RESOURCE, 0, {0, 0, 16, 16, 0, live(LIVE_TILE), 0}));
    // Level 1 of the 8 x 8 texture is 4 x 4, so this locks its lower right quarter.
    write("lock_texture_level.bin",
          recordSeed(SLOT_LOCK_RESOURCE, 0, {2, 2, 4, 4, 0, live(LIVE_TEXTURE_LEVEL1), 0}));
    // For a buffer the rectangle's left is a byte offset: 16 into 9 * 32 = 288 bytes leaves 272 to
    // touch.
    write("lock_vertex_buffer.bin",
          recordSeed(SLOT_LOCK_RESOURCE, 0, {16, 0, 0, 0, 0, live(LIVE_MESH_VB), 0}));
    write("lock_index_buffer.bin",
          recordSeed(SLOT_LOCK_RESOURCE, 0, {0, 0, 0, 0, 0, live(LIVE_INDEX_BUFFER), 0}));
    write("lock_primary.bin",
          recordSeed(SLOT_LOCK_RESOURCE, 0, {0, 0, 32, 32, 0, live(LIVE_PRIMARY), 0}));
    write("unlock_not_locked.bin", recordSeed(SLOT_UNLOCK_RESOURCE, 0, {live(LIVE_TILE)}));

    CommandBufferWriter w;
    w.setRenderTarget(live(LIVE_BACK_BUFFER), live(LIVE_DEPTH));
    w.clear(3, 0xFF203050, 1.0f, 0, {FULL_SCREEN});
    writeTriangleDraw(w);
    w.present(live(LIVE_BACK_BUFFER), FULL_SCREEN, FULL_SCREEN);
    // The size becomes the record's `end`, which the target cuts to 16 bits, so the stream must
    // stay below 65536 bytes to arrive whole.
    write("process_command_buffer.bin",
          recordSeed(SLOT_PROCESS_COMMAND_BUFFER, 0, {context, 0, w.size()}, w.bytes()));
    // Flag bit 1 makes the buffer pointer null while `end` still claims 16 bytes.
    write("process_null_buffer.bin",
          recordSeed(SLOT_PROCESS_COMMAND_BUFFER, 0x02, {context, 0, 16}));
    write("query_vertex_stream.bin", recordSeed(SLOT_QUERY_VERTEX_STREAM, 0, {context, 0}));
    write("unsupported.bin", recordSeed(SLOT_UNSUPPORTED, 0, {1, 2, 3, 4}));
    write("query_resource.bin",
          recordSeed(SLOT_QUERY_RESOURCE, 0, {1, 0, 0, live(LIVE_MESH_VB), 0}));
    write("null_record.bin", recordSeed(SLOT_LOCK_RESOURCE, 0x01, {}));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const bool ok = writeCommandBuffers(folder + "/command_buffer") &&
                    writeRecords(folder + "/runtime_records");
    // 1 means a file could not be written, for instance because its folder is missing, since fopen
    // creates none; 2 is kept for wrong usage.
    return ok ? 0 : 1;
}
