// Vertex processing of the render backend stand-in: runs the bound vertex
// program once per vertex of a draw on the Varrow microcode interpreter.
//
// How the backend reads what the driver hands it:
// - The vertex program is binary type 1 of dv_gpuprogram_setshaderbinary
//   (type 0 is the position variant, type 4 a second copy of the program,
//   type 5 the pixel program). The invocation starts with R0.x = the vertex
//   index as a float and every other register 0.0.
// - Constants: float register r of a stage is floats 4r .. 4r + 3 of what
//   dv_gpuprogram_loadconstants loaded for it (registers beyond the file are
//   not reachable). The program's own constants come from the constant
//   records of the linker data (32 bytes each: value kind 0 float, 1
//   integer, 2 boolean; a category; the register; four words): float
//   literals of category 0 fill the literal constants, integer records the
//   loop constants (count, start, step), boolean records the boolean
//   constants. Records of other categories or outside the files are skipped.
// - Vertex fetches: the fetch constant of a fetch must have an entry in the
//   linker data's fetch table (sixteen entries of seven words, the first
//   the fetch constant, -1 when unused); the vertex input it feeds is the
//   fetch constant, and the element whose attribute-map entry names that
//   input describes the data: float (type 4), 16.16 fixed (type 5) or
//   unsigned bytes (type 1, divided by 255 when normalised), its component
//   count, stride, byte offset and swizzle (two bits per component: result
//   component c is stored component (swizzle >> 2c) & 3). Components the
//   element does not hold read (0, 0, 0, 1). The fetch instruction's own
//   format, stride and offset fields are not used: the compiler writes them
//   without knowing the buffer layout.
// - Exports: export 62 is the clip-space position (x, y, z, w); exports
//   0-15 are the parameters of interpolator slots 0-15. A component of an
//   exported parameter that the program does not write reads 0.0 (w: 1.0);
//   a slot it does not export at all reads 0.0.
//
// A vertex program the interpreter refuses, a missing binary, missing or bad
// linker data, a fetch without a table entry or an element, or a fetch
// outside its buffer fails the whole draw with a message; no buffer is read
// outside its bounds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/varrow_gpu/MicrocodeInterpreter.h"
#include "contracts/platform/dodadozivod.h"

namespace dv {

constexpr uint32_t MAX_PARAMETER_SLOTS = 16;
constexpr uint32_t POSITION_EXPORT = 62;
constexpr uint32_t FETCH_TABLE_ENTRIES = 16;
// More constant records than this in the linker data is bad linker data.
constexpr uint32_t MAX_CONSTANT_RECORDS = 4096;

struct ShadedVertex {
    float position[4] = {};
    float parameters[MAX_PARAMETER_SLOTS][4] = {};
    uint32_t parameterMask = 0;  // bit s: slot s was exported
};

// The constant record the driver builds (32 bytes).
struct ConstantRecord {
    uint32_t valueKind;
    uint32_t one;
    uint32_t category;
    uint32_t registerNumber;
    uint32_t values[4];
};
static_assert(sizeof(ConstantRecord) == 32);

// A live buffer's contents, or null for a handle that is not a live buffer.
using BufferLookup = std::function<const std::vector<BYTE>*(const DvBuffer*)>;

// Fills the constants of one stage: the loaded floats, then the program's
// constant records. False with a message for bad records.
bool loadStageConstants(zel::gpu::GpuConstants& out, const std::vector<float>& loaded,
                        const void* records, DWORD recordCount, std::string& error);

// The interpreter of a program's microcode, decoded at its first draw and
// kept for the draws that hand over the same bytes (compared whole). Each
// thread keeps its own few programs, the least recently drawn given up
// first; the reference holds until the thread's next call. The caller sets
// the constants and fetch callbacks before each run.
zel::gpu::MicrocodeInterpreter& decodedProgram(const std::vector<BYTE>& microcode);

struct VertexStageInput {
    const std::vector<BYTE>* binary = nullptr;  // the vertex program's microcode
    const DvLinkerData* linker = nullptr;
    const host::DvContextInfo* info = nullptr;  // elements, attribute map, constants
    BufferLookup buffer;
};

// Shades the vertices `indices` names (each distinct index once); `out[i]`
// is the vertex of indices[i]. False with a message when the draw fails.
bool shadeVertices(const VertexStageInput& input, const std::vector<uint32_t>& indices,
                   std::vector<ShadedVertex>& out, std::string& error);

}  // namespace dv
