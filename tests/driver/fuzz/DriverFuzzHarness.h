// The driver module as the fuzz targets play it: the module loaded once by
// name through the host loader (as the 3D runtime loads it), and a fixed set
// of live objects made afresh for every input and destroyed after it.
//
// Live handles in inputs: the driver's handles are not the same from run to
// run (addresses in the 32-bit build, slot and generation in the 64-bit
// one), so an input names the k-th live object with the word
// LIVE_HANDLE_BASE + k (0xFFFF0000 + k). The harness replaces every such
// word that lies on a 4-byte boundary of the buffer it is in with the real
// handle before the driver sees it; any other word stays as it is, so the
// driver also meets handles it never gave out.
//
// Every input gets a new set, so nothing an input does reaches the next one:
// each input starts from a new context, and when its set is destroyed the
// host's allocation count and the backend's object count must be back where
// they were before it was made, which names the input that leaked. No
// allocation of the driver outlives its input, so libFuzzer's own leak check
// holds for every input of the run.
//
// The module: the fuzz targets load d3dm_zel_fuzz, the driver's code with a
// compile memo in front of the compiler (CompileMemo.cpp): making a context
// compiles its pre-built programs, and draws compile what their state needs,
// which would cost most of each input, while the compiler has its own fuzz
// target. The findings test loads d3dm_zel itself (ZEL_DRIVER_FUZZ_MODULE).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3dm_runtime.h"
#include "contracts/d3dm/Records.h"

namespace driver_fuzz {

using d3dm_runtime::Word;

constexpr Word LIVE_HANDLE_BASE = 0xFFFF0000u;

// The live objects, by their index k in LIVE_HANDLE_BASE + k.
enum LiveObject : Word {
    LIVE_CONTEXT = 0,
    LIVE_BACK_BUFFER = 1,     // 32 x 32, format 2, bound as the context's render target
    LIVE_DEPTH = 2,           // 32 x 32, format 24, the context's depth surface
    LIVE_TILE = 3,            // 16 x 16 render target, format 2
    LIVE_TRIANGLE_VB = 4,     // 6 vertices of XYZ and a diffuse colour (fvf 0x40)
    LIVE_MESH_VB = 5,         // 9 vertices of XYZ, normal and one 2D coordinate (fvf 0x108)
    LIVE_INDEX_BUFFER = 6,    // 24 16-bit indices (format 27)
    LIVE_TEXTURE_LEVEL0 = 7,  // 8 x 8, format 2, of a texture of three levels
    LIVE_TEXTURE_LEVEL1 = 8,
    LIVE_TEXTURE_LEVEL2 = 9,
    LIVE_PRIMARY = 10,  // the adapter's primary surface (never destroyed)
    LIVE_COUNT = 11,
};

// The screen the module is loaded with: small, so draws, clears and
// presents stay cheap.
constexpr int SCREEN_SIZE = 32;
constexpr Word TILE_SIZE = 16;
constexpr Word TEXTURE_SIZE = 8;
constexpr Word TRIANGLE_VERTICES = 6;
constexpr Word MESH_VERTICES = 9;
constexpr Word MESH_INDICES = 24;

// Stops the run with a message: libFuzzer records the input as a finding.
[[noreturn]] void fault(const char* what, Word detail = 0);

// The loaded module and its entry table (loaded on first use, for the
// process's lifetime).
const d3dm_runtime::EntryTable& driverTable();

// Loads the module and runs a warm-up scene twice (the fuzz targets' LLVMFuzzerInitialize).
void prepareDriver();

// Every HRESULT the driver defines.
bool isDriverResult(std::int32_t result);

// The live set of one or more inputs.
class LiveSet {
public:
    // Creates the context and the resources (with their data); a failure is a
    // fault, as the same calls succeed in the module's scene test.
    LiveSet();
    // Destroys whatever is left, in the runtime's order, and checks that the
    // host's allocations are back to where they were before the set.
    ~LiveSet();
    LiveSet(const LiveSet&) = delete;
    LiveSet& operator=(const LiveSet&) = delete;

    // For the warm-up only: the first draws of the process may keep or free
    // blocks for good.
    void skipAllocationCheck() { checkAllocations_ = false; }

    Word handle(Word index) const { return handles_[index]; }
    // The handle a word names: live handles replaced, any other word kept.
    Word resolve(Word word) const {
        return word - LIVE_HANDLE_BASE < LIVE_COUNT ? handles_[word - LIVE_HANDLE_BASE] : word;
    }
    // Replaces the live-handle words on 4-byte boundaries of `bytes`.
    void substitute(std::uint8_t* bytes, std::size_t size) const;

private:
    Word create(d3dm_runtime::CreateResourceArgs args);
    void fill(Word handle, d3dm_runtime::RuntimeRect rect, const std::vector<std::uint8_t>& bytes);

    Word handles_[LIVE_COUNT] = {};
    unsigned liveBlocksBefore_ = 0;
    unsigned badFreesBefore_ = 0;
    int backendObjectsBefore_ = 0;
    bool checkAllocations_ = true;
};

}  // namespace driver_fuzz
