// The driver module as the fuzz targets play it: d3dm_zel loaded once by name
// through the host loader (as the 3D runtime loads it), and a fixed set of
// live objects made afresh for every input and destroyed after it.
//
// Live handles in inputs: the driver's handles are not the same from run to
// run (addresses in the 32-bit build, slot and generation in the 64-bit
// one), so an input names the k-th live object with the word
// LIVE_HANDLE_BASE + k (0xFFFF0000 + k). The harness replaces every such
// word that lies on a 4-byte boundary of the buffer it is in with the real
// handle before the driver sees it; any other word stays as it is, so the
// driver also meets handles it never gave out.
//
// Making a context compiles its pre-built programs, which costs far more
// than most inputs, so a live set serves LIVE_SET_INPUTS inputs in a row (and
// is renewed at once after an input that destroyed or unlocked part of it);
// ZEL_DRIVER_FUZZ_RENEW=1 gives every input a new set, which is how a finding
// is replayed alone. Before each input the command-buffer target puts the
// context's state back to that of a new context (bindings, render states,
// transforms, viewport, material, lights, stages). When a set is destroyed
// the host's allocation count and the backend's object count must be back
// where they were before it was made: a leak is reported by the input that
// renews the set (replay the inputs before it with the variable set to find
// the one).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3dm_runtime.h"
#include "driver/Records.h"

namespace driver_fuzz {

using d3dm_runtime::Word;

constexpr Word LIVE_HANDLE_BASE = 0xFFFF0000u;
constexpr unsigned LIVE_SET_INPUTS = 256;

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

// The live set of the current input (made when none is live).
class LiveSet;
LiveSet& liveSetForInput();
// Ends an input: the set is destroyed (and checked) when it has served its
// inputs, or at once when `renew` (the input may have destroyed or bound
// away part of it).
void endInput(bool renew);
// Puts the context's state back to a new context's (command-buffer target).
void resetContextState(const LiveSet& live);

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
