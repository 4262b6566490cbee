// The fuzz targets' driver: the module loaded once and the live set of one
// input (see DriverFuzzHarness.h).
#include "DriverFuzzHarness.h"

#include <initializer_list>

#include "contracts/platform/dodadozivod.h"
#include "contracts/platform/gdi.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/trace.h"

#ifndef ZEL_DRIVER_FUZZ_MODULE
// Used only when the build does not name a module itself. A replacement must also be a u""
// literal, because it goes straight to LoadLibraryW.
#define ZEL_DRIVER_FUZZ_MODULE u"d3dm_zel.dll"
#endif

namespace driver_fuzz {

using namespace d3dm_runtime;

namespace {

// The traces the platform stand-ins write while the driver runs: off, so
// the harness does not spend its time formatting lines nobody reads.
constexpr const char* QUIET_TRACES[] = {"dv",       "pxl",      "gdi",   "loader", "os",
                                        "registry", "compiler", "frame", "vesk",   "sync",
                                        "vmem",     "timer",    "ddi",   "shell"};

// Runs once, from the static in driverTable(). Each failure ends the process through fault(), so a
// table that is returned has all DRIVER_ENTRY_COUNT entries set and callers need no null checks.
d3dm_runtime::EntryTable loadDriver() {
    // Set before the module loads, so that whatever the driver reads of the screen already agrees
    // with the SCREEN_SIZE surfaces each LiveSet creates.
    host::setScreenSize(SCREEN_SIZE, SCREEN_SIZE);
    for (const char* name : QUIET_TRACES) host::trace(name).setEnabled(false);
    HMODULE module = LoadLibraryW(ZEL_DRIVER_FUZZ_MODULE);
    if (!module) {
        std::fprintf(stderr, "driver fuzz harness: %s\n", host::lastErrorText().c_str());
        fault("the driver module does not load", GetLastError());
    }
    auto initialize = reinterpret_cast<InitializeFn>(GetProcAddressW(module, u"D3DM_Initialize"));
    if (!initialize) fault("no D3DM_Initialize export");
    EntryTable table;
    if (initialize(table.entries) != 1) fault("D3DM_Initialize did not answer 1");
    for (unsigned i = 0; i < DRIVER_ENTRY_COUNT; ++i)
        if (!table.entries[i]) fault("an entry is missing", i);
    // The module stays loaded for the process: its detach runs at exit.
    return table;
}

}  // namespace

// Aborts instead of returning, so libFuzzer reports the input as a crash and saves it. No
// destructors run, which means a fault halfway through a LiveSet does not set off its leak checks.
void fault(const char* what, Word detail) {
    std::fprintf(stderr, "driver fuzz harness: %s (0x%08X)\n", what, detail);
    std::abort();
}

// The first call loads the module and later calls return the same table. A load failure therefore
// shows up in whichever caller comes first.
const EntryTable& driverTable() {
    static const EntryTable table = loadDriver();
    return table;
}

void prepareDriver() {
    const EntryTable& table = driverTable();
    // The first draws of the process make what the compiler and the driver
    // keep for its whole life (and free what they only need to start): a
    // warm-up scene runs them here, so that each input's live set finds the
    // host's allocations in their steady state.
    const unsigned badFreesBefore = host::osBadFrees();
    // The live set is scoped to the pass, so the second pass repeats the scene with a new context
    // and new resources on top of what the first pass left in the process.
    for (int pass = 0; pass < 2; ++pass) {
        {
            LiveSet live;
            // Blocks made here for the life of the process would look like leaks to the
            // destructor. The call also turns off its bad-free check, which is why that count is
            // compared after the loop.
            live.skipAllocationCheck();
            CommandBufferWriter w;
            w.setRenderTarget(live.handle(LIVE_BACK_BUFFER), live.handle(LIVE_DEPTH));
            w.setViewport(0, 0, SCREEN_SIZE, SCREEN_SIZE, 0.0f, 1.0f);
            w.setRenderStates({{37, 0}, {13, 0}, {14, 0}, {7, 1}});
            w.setStreamSource(0, live.handle(LIVE_TRIANGLE_VB));
            // Two triangles from vertex 0 use all six vertices of the buffer.
            w.drawPrimitive(4, 0, 2);
            w.setRenderStates({{37, 1}, {37, 1}, {13, 1}, {14, 1}});
            w.setTextureStageState(0, 0, live.handle(LIVE_TEXTURE_LEVEL0));
            w.setTextureStageState(0, 1, 4);
            w.setStreamSource(0, live.handle(LIVE_MESH_VB));
            w.setIndices(live.handle(LIVE_INDEX_BUFFER));
            // The index data is four quads of six indices, 24 in all, which makes 8 triangles.
            w.drawIndexedPrimitive(4, 0, MESH_VERTICES, 0, MESH_INDICES / 3, 0);
            ProcessCommandBufferArgs process;
            process.context = live.handle(LIVE_CONTEXT);
            process.buffer = w.data();
            process.end = w.size();
            if (table.call(SLOT_PROCESS_COMMAND_BUFFER, &process) != 1 ||
                !isDriverResult(process.result))
                fault("the warm-up scene failed", static_cast<Word>(process.result));
        }
    }
    if (host::osBadFrees() != badFreesBefore) fault("the warm-up freed blocks it did not own");
}

// A closed list: a result code newly added to the driver must be added here too, or the targets
// will report it as a fault.
bool isDriverResult(std::int32_t result) {
    for (std::int32_t known :
         {std::int32_t{0}, std::int32_t{E_FAIL}, std::int32_t{E_OUTOFMEMORY}, d3dm::HR_UNSUPPORTED,
          d3dm::HR_INVALID_CALL, d3dm::HR_ALREADY_LOCKED})
        if (result == known) return true;
    return false;
}

// The order matters. The driver is loaded first so its own blocks fall outside the baseline, the
// counts are read before anything is created, and the context comes before the resources because
// create() puts its handle into every request.
LiveSet::LiveSet() {
    const EntryTable& table = driverTable();
    host::clearTraces();
    liveBlocksBefore_ = host::osAllocStats().liveBlocks;
    badFreesBefore_ = host::osBadFrees();
    backendObjectsBefore_ = host::dvLiveObjects();

    CreateContextArgs context;
    context.presentMode = 1;
    if (table.call(SLOT_CREATE_CONTEXT, &context) != 1 || context.result != 0)
        fault("could not create the context", static_cast<Word>(context.result));
    handles_[LIVE_CONTEXT] = context.context;

    // One record is reused, and resetting it to {} between resources keeps fields such as usage or
    // fvf from carrying over into the next request.
    CreateResourceArgs r;
    r.type = 5, r.width = SCREEN_SIZE, r.height = SCREEN_SIZE, r.format = 2, r.usage = 1;
    handles_[LIVE_BACK_BUFFER] = create(r);
    r = {};
    r.type = 2, r.width = SCREEN_SIZE, r.height = SCREEN_SIZE, r.format = 24;
    handles_[LIVE_DEPTH] = create(r);
    r = {};
    r.type = 1, r.width = TILE_SIZE, r.height = TILE_SIZE, r.format = 2, r.usage = 1;
    handles_[LIVE_TILE] = create(r);
    r = {};
    r.type = 6, r.fvf = 0x40, r.size = TRIANGLE_VERTICES * 16;
    handles_[LIVE_TRIANGLE_VB] = create(r);
    r = {};
    r.type = 6, r.fvf = 0x108, r.size = MESH_VERTICES * 32;
    handles_[LIVE_MESH_VB] = create(r);
    r = {};
    r.type = 7, r.format = 27, r.size = MESH_INDICES * 2;
    handles_[LIVE_INDEX_BUFFER] = create(r);
    for (Word level = 0; level < 3; ++level) {
        r = {};
        // Each level halves the side, so a side of 16 would give 16, 8 and 4. The handles go into
        // consecutive slots, so the three level indices must stay adjacent in the enumeration.
        r.type = 3, r.format = 2, r.width = TEXTURE_SIZE >> level, r.height = TEXTURE_SIZE >> level,
        r.level = level, r.levelCount = 3;
        handles_[LIVE_TEXTURE_LEVEL0 + level] = create(r);
    }
    CreateResourceArgs primary;
    primary.type = 4;
    primary.context = handles_[LIVE_CONTEXT];
    if (table.call(SLOT_CREATE_RESOURCE, &primary) != 1 || primary.result != 0)
        fault("could not reach the primary surface", static_cast<Word>(primary.result));
    // The set does not own this surface. The destructor's loop starts just below LIVE_PRIMARY, so
    // resources the set creates need slots between LIVE_CONTEXT and LIVE_PRIMARY.
    handles_[LIVE_PRIMARY] = primary.handle;

    // Data: two triangles of coloured vertices across the screen, a 2 x 2
    // grid of quads with normals and coordinates, its indices, texels.
    std::vector<std::uint8_t> triangles(TRIANGLE_VERTICES * 16);
    // The first triangle is flat at depth 0.5 and the second slopes from 0.2 to 0.8 through it, so
    // a depth test splits their overlap. They also wind in opposite directions, so culling one
    // winding still leaves a triangle to draw.
    const float positions[TRIANGLE_VERTICES][3] = {{-0.9f, -0.9f, 0.5f}, {0.9f, -0.9f, 0.5f},
                                                   {0.0f, 0.9f, 0.5f},   {-0.5f, 0.5f, 0.2f},
                                                   {0.5f, 0.5f, 0.8f},   {0.0f, -0.5f, 0.4f}};
    for (Word v = 0; v < TRIANGLE_VERTICES; ++v) {
        std::memcpy(&triangles[16 * v], positions[v], 12);
        // Opaque, with one colour byte set per vertex and brighter as v grows: v = 1 gives
        // 0xFF006000 and v = 4 gives 0xFF00F000.
        const Word color = 0xFF000000u | (0x30u * (v + 1)) << (8 * (v % 3));
        std::memcpy(&triangles[16 * v + 12], &color, 4);
    }
    // The empty rectangle makes fill() copy the bytes in one piece instead of row by row.
    fill(handles_[LIVE_TRIANGLE_VB], {0, 0, 0, 0}, triangles);
    std::vector<std::uint8_t> mesh(MESH_VERTICES * 32);
    for (Word row = 0; row < 3; ++row)
        for (Word column = 0; column < 3; ++column) {
            // Position, normal, then texture coordinates. Row 1, column 1 is vertex 4, at (0, 0,
            // 0.4) with coordinates (0.5, 0.5). The loops write nine vertices, so MESH_VERTICES
            // must be at least 9.
            const float vertex[8] = {
                -0.8f + 0.8f * float(column), 0.8f - 0.8f * float(row), 0.4f, 0.0f, 0.0f, -1.0f,
                0.5f * float(column),         0.5f * float(row)};
            std::memcpy(&mesh[32 * (row * 3 + column)], vertex, sizeof vertex);
        }
    fill(handles_[LIVE_MESH_VB], {0, 0, 0, 0}, mesh);
    std::vector<std::uint8_t> indices;
    for (std::uint16_t row = 0; row < 2; ++row)
        for (std::uint16_t column = 0; column < 2; ++column) {
            // Vertices are numbered three to a row, so the one below is 3 further on. The last
            // quad has corner 4 and below 7, giving 4, 5, 7 and 7, 5, 8.
            const auto corner = std::uint16_t(row * 3 + column);
            const auto below = std::uint16_t(corner + 3);
            for (std::uint16_t index : {corner, std::uint16_t(corner + 1), below, below,
                                        std::uint16_t(corner + 1), std::uint16_t(below + 1)}) {
                // Low byte first, as a 16-bit index lies in memory: index 8 becomes 08 00.
                indices.push_back(std::uint8_t(index));
                indices.push_back(std::uint8_t(index >> 8));
            }
        }
    fill(handles_[LIVE_INDEX_BUFFER], {0, 0, 0, 0}, indices);
    for (Word level = 0; level < 3; ++level) {
        const auto size = static_cast<std::int32_t>(TEXTURE_SIZE >> level);
        std::vector<std::uint8_t> texels(std::size_t(size) * size * 4);
        // The value wraps at 256, and since 37 is odd, any 256 consecutive bytes are all
        // different. Adding the level makes the same offset differ between levels.
        for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::uint8_t(i * 37 + level);
        fill(handles_[LIVE_TEXTURE_LEVEL0 + level], {0, 0, size, size}, texels);
    }
}

// The answers of the destroy calls are not examined. What counts is the comparison with the
// constructor's baselines, which has to wait until the context is gone as well.
LiveSet::~LiveSet() {
    const EntryTable& table = driverTable();
    // Resources first (the primary is the adapter's), then the context.
    for (Word index = LIVE_PRIMARY - 1; index > LIVE_CONTEXT; --index) {
        HandleArgs destroy;
        destroy.handle = handles_[index];
        table.call(SLOT_DESTROY_RESOURCE, &destroy);
    }
    HandleArgs destroy;
    destroy.handle = handles_[LIVE_CONTEXT];
    table.call(SLOT_DESTROY_CONTEXT, &destroy);
    // The constructor clears the traces before its count too, so recorded trace text cannot tip
    // the comparison.
    host::clearTraces();
    if (!checkAllocations_) return;
    const unsigned after = host::osAllocStats().liveBlocks;
    // Tested for inequality, so ending with fewer blocks than at the start is a fault as well.
    if (after != liveBlocksBefore_) {
        std::fprintf(stderr, "host blocks before %u after %u\n", liveBlocksBefore_, after);
        fault("the input left host allocations behind", after);
    }
    if (host::osBadFrees() != badFreesBefore_) fault("the input freed blocks nobody owned");
    const int backendObjects = host::dvLiveObjects();
    if (backendObjects != backendObjectsBefore_)
        fault("the input left backend objects behind", static_cast<Word>(backendObjects));
}

// Looks only at whole words counted from the start of the buffer. With 10 bytes it checks offsets
// 0 and 4 and leaves the last two bytes alone. Copying through memcpy means the buffer needs no
// alignment.
void LiveSet::substitute(std::uint8_t* bytes, std::size_t size) const {
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        Word word;
        std::memcpy(&word, bytes + at, 4);
        const Word resolved = resolve(word);
        if (resolved != word) std::memcpy(bytes + at, &resolved, 4);
    }
}

// Takes the record by value, so filling in the context leaves the caller's copy unchanged. A zero
// handle counts as failure even when the result is 0.
Word LiveSet::create(CreateResourceArgs args) {
    args.context = handles_[LIVE_CONTEXT];
    if (driverTable().call(SLOT_CREATE_RESOURCE, &args) != 1 || args.result != 0 || !args.handle)
        fault("could not create a live resource", args.type);
    return args.handle;
}

// For a non-empty rectangle, `bytes` must hold tightly packed rows of 4-byte texels. Otherwise all
// of `bytes` is copied, so it must not be longer than the buffer.
void LiveSet::fill(Word handle, RuntimeRect rect, const std::vector<std::uint8_t>& bytes) {
    const EntryTable& table = driverTable();
    LockResourceArgs lock;
    lock.rect = rect;
    lock.handle = handle;
    if (table.call(SLOT_LOCK_RESOURCE, &lock) != 1 || lock.result != 0 || !lock.address)
        fault("could not lock a live resource", static_cast<Word>(lock.result));
    // Rows of texels at the pitch; buffers in one piece.
    if (rect.right > rect.left) {
        // Source rows are this far apart, while destination rows are lock.pitch apart. A rectangle
        // 8 wide has 32-byte rows, so row 2 is read from byte 64 and written at twice the pitch.
        const std::size_t row = std::size_t(rect.right - rect.left) * 4;
        for (std::int32_t y = 0; y < rect.bottom - rect.top; ++y)
            std::memcpy(static_cast<std::uint8_t*>(lock.address) + std::size_t(y) * lock.pitch,
                        bytes.data() + y * row, row);
    } else {
        std::memcpy(lock.address, bytes.data(), bytes.size());
    }
    HandleArgs unlock;
    unlock.handle = handle;
    if (table.call(SLOT_UNLOCK_RESOURCE, &unlock) != 1 || unlock.result != 0)
        fault("could not unlock a live resource", static_cast<Word>(unlock.result));
}

}  // namespace driver_fuzz
