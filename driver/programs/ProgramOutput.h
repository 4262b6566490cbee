// Output records of generated programs: the compiler's ShaderInfo record of
// the program's kind followed by the driver's own tail, which the compile
// glue fills from the compiler's output and the linker data reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "contracts/compiler/Compiler.h"
#include "contracts/platform/dodadozivod.h"

namespace d3dm {

// The compiler's interface and output record, by their own names.
using namespace zel;

// A constant the backend loads for a program (32 bytes).
struct DriverConstantRecord {
    std::uint32_t valueKind;  // 0 float, 1 integer, 2 boolean
    std::uint32_t one;        // always 1
    std::uint32_t category;   // 0 literal, 1 viewport-bias constant, 2 memory-export constant
    std::uint32_t registerNumber;
    std::uint32_t values[4];
};
static_assert(sizeof(DriverConstantRecord) == 32);
static_assert(offsetof(DriverConstantRecord, values) == 16);

struct VertexStreamEntry {
    std::uint32_t words[5];
};
static_assert(sizeof(VertexStreamEntry) == 20);

struct VertexFetchEntry {
    std::int32_t words[7];
};
static_assert(sizeof(VertexFetchEntry) == 28);

constexpr std::uint32_t VERTEX_STREAM_ENTRIES = 16;
constexpr std::uint32_t VERTEX_FETCH_ENTRIES = 16;

struct PixelOutputRecord {
    PixelShaderInfo shader;
    DriverConstantRecord* constants;  // owned
    std::uint32_t constantCount;
    std::uint32_t summary[7];
    // The shade and wrap masks of the pre-draw step, computed for this
    // program at the context's change clock `masksStamp` (0: not computed;
    // a compile clears it).
    std::uint64_t masksStamp;
    std::uint32_t shadeMask;
    std::uint32_t wrapMask;
};

struct VertexOutputRecord {
    VertexShaderInfo shader;
    VertexStreamEntry* streams;  // owned, VERTEX_STREAM_ENTRIES
    std::uint32_t streamCount;
    DriverConstantRecord* constants;  // owned
    std::uint32_t constantCount;
    VertexFetchEntry* fetches;  // owned, VERTEX_FETCH_ENTRIES
    std::uint32_t firstGroupLinkCount;
    std::uint32_t tail[5];
    // Kept with the program so that a draw that binds it again does not
    // build them: its linker data (this program with the position variant
    // `linkedVariant`, filled at its first link; the pixel fields are those
    // of the pixel program it was last linked with), and the attribute map
    // of the buffer layout `mappedPresence`. A compile clears both marks.
    bool linkReady;
    const void* linkedVariant;
    DvLinkerData linkRecord;
    bool mapReady;
    std::uint32_t mappedPresence;
    std::int32_t attributeMap[16];
};

}  // namespace d3dm
