// ShaderInfo: the result record of one compile.
//
// The driver allocates a pixel or vertex record (the common head followed by
// a pixel or vertex tail, then fields of the driver's own), clears it, sets
// the constant-list capacities and arrays, and hands it to compilerCompile.
// The compiler only adds to it: constant entries, keyed constants, usage
// maps, statistics, the microcode, link and vertex-fetch records and the
// program summary words. Every word is a 32-bit little-endian word; a map of
// n bits is n/32 words with bit k in word k/32 at bit k%32.
//
// The add operations here never write past the caller's arrays: a full list
// or table, a missing array or a component outside 0-3 refuses the value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Abi.h"

namespace zel {

// Interpolator link between vertex outputs and pixel inputs (five words):
// word 0 packs kind, usage index, slot and flags; words 1-4 the per-component
// values x, y, z, w (signed bytes widened to words).
struct LinkRecord {
    std::uint32_t word0;
    std::int32_t components[4];
};
static_assert(sizeof(LinkRecord) == 20);

// Entry of the float, integer and boolean lists and of the inline constant
// table (eleven words).
struct ShaderConstantEntry {
    std::int32_t registerNumber;
    std::int32_t component;  // 0-3
    std::int32_t entryType;  // SHADER_CONSTANT_* or a DriverConstantId or a loop type
    std::int32_t wordA;
    std::int32_t wordB;  // driver constants: the texture unit
    std::int32_t wordC;
    std::uint32_t value;  // float bits, integer, or boolean 1/0
    std::uint32_t reserved;
    std::int32_t wordD;
    std::int32_t wordE;
    std::int32_t wordF;
};
static_assert(sizeof(ShaderConstantEntry) == 11 * 4);
static_assert(offsetof(ShaderConstantEntry, value) == 6 * 4);
static_assert(offsetof(ShaderConstantEntry, wordD) == 8 * 4);

constexpr std::int32_t SHADER_CONSTANT_INT = 0;
constexpr std::int32_t SHADER_CONSTANT_FLOAT = 1;
constexpr std::int32_t SHADER_CONSTANT_BOOL = 2;

// Entry of the float, integer and boolean keyed tables: a register and its
// four component values (a component never set stays 0).
struct KeyedConstant {
    std::int32_t registerNumber;
    std::uint32_t values[4];
};
static_assert(sizeof(KeyedConstant) == 5 * 4);

// One vertex fetch of a vertex program (seven words).
struct VertexFetchRecord {
    std::int32_t fetchConstant;
    std::uint32_t byteOffset;
    std::uint32_t elementOffset;
    std::int32_t componentSelect[4];
};
static_assert(sizeof(VertexFetchRecord) == 7 * 4);

// The loop set-up description attached to a loop-constant declaration
// (nine words, -1 = absent; the eighth is not read).
struct LoopConstantDescription {
    std::int32_t words[9];
};
static_assert(sizeof(LoopConstantDescription) == 9 * 4);

// Shader kinds of ShaderInfo::shaderKind: the program type of the IL
// header, named after the stages of this IL family. The driver writes vertex
// and pixel programs; the other kinds are compiled as far as the target
// allows (it has no configuration of its own for kinds 2 and 3).
constexpr std::int32_t SHADER_KIND_VERTEX = 0;
constexpr std::int32_t SHADER_KIND_PIXEL = 1;
// Stores its outputs to memory and exports a position.
constexpr std::int32_t SHADER_KIND_GEOMETRY = 2;
constexpr std::int32_t SHADER_KIND_COMPUTE = 3;
// Compiled with the vertex configuration; keeps values in local memory.
constexpr std::int32_t SHADER_KIND_HULL = 4;
// Compiled with the vertex configuration.
constexpr std::int32_t SHADER_KIND_DOMAIN = 5;

// Index of the lists and keyed tables in the per-kind arrays below.
enum ConstantListIndex : std::uint32_t {
    CONSTANT_LIST_FLOAT = 0,
    CONSTANT_LIST_INT = 1,
    CONSTANT_LIST_BOOL = 2,
};

constexpr std::uint32_t SHADER_MAP_WORDS = 8;  // 256-bit maps
constexpr std::uint32_t SHADER_MAP_BITS = 256;
constexpr std::uint32_t RESOURCE_MAP_WORDS = 4;  // 128-bit maps
constexpr std::uint32_t MICROCODE_CAPACITY_BYTES = 6144;
constexpr std::uint32_t INLINE_CONSTANT_CAPACITY = 128;
constexpr std::uint32_t PIXEL_LINK_RECORD_CAPACITY = 48;
constexpr std::uint32_t VERTEX_FIRST_GROUP_LINK_RECORDS = 16;
constexpr std::uint32_t VERTEX_SECOND_GROUP_LINK_RECORDS = 48;
constexpr std::uint32_t VERTEX_FETCH_RECORD_CAPACITY = 16;

// The common head of every output record.
struct ShaderInfo {
    std::uint32_t reserved0;
    std::uint32_t instructionCount;  // ALU/fetch plus control flow
    std::uint32_t generalRegistersUsed;
    std::uint32_t reserved3[4];
    std::uint32_t linkRecordCount;
    std::uint32_t emitterStatistic;
    std::uint32_t aluInstructionCount;  // ALU/fetch minus fetches
    std::uint32_t pixelFetchCount;      // reserved in vertex records
    std::uint32_t vertexFetchCount;     // reserved in pixel records
    std::uint32_t reserved12;
    std::uint32_t controlFlowInstructionCount;
    // Copies written at the end of emission: boolean, float, integer table
    // counts, then the inline constant table count.
    std::uint32_t boolTableCountCopy;
    std::uint32_t floatTableCountCopy;
    std::uint32_t intTableCountCopy;
    std::uint32_t inlineTableCountCopy;
    std::uint32_t reserved18;
    // Lists and keyed tables, each indexed by ConstantListIndex.
    std::uint32_t listCapacity[3];  // driver: 256, 32, 0
    std::uint32_t listCount[3];
    ShaderConstantEntry* listEntries[3];
    std::uint32_t tableCapacity[3];  // driver: 256, 32, 0
    std::uint32_t tableCount[3];
    KeyedConstant* tableEntries[3];
    std::uint32_t reserved37[2];
    std::uint32_t floatConstantMap[SHADER_MAP_WORDS];  // constant registers defined
    std::uint32_t boolConstantMap[SHADER_MAP_WORDS];
    std::uint32_t intConstantMap[SHADER_MAP_WORDS];
    std::uint32_t relativeBaseMap[SHADER_MAP_WORDS];
    std::uint32_t loopRegisterMap[SHADER_MAP_WORDS];
    std::int32_t shaderKind;  // 0 vertex, 1 pixel, 2-5
    std::int32_t targetId;
    std::uint32_t usedResourceMap[RESOURCE_MAP_WORDS];
    std::uint32_t secondaryUsedResourceMap[RESOURCE_MAP_WORDS];
    std::uint32_t samplerBits;
    std::uint32_t type31RegisterBits;
    std::uint32_t registerResourceMaps[32][RESOURCE_MAP_WORDS];
    std::uint32_t specialRegisterMarkCount;
    std::uint32_t referencedResourceMap[RESOURCE_MAP_WORDS];
    std::uint16_t fetchResourceUseCounters[128];
    std::uint32_t componentResourceMaps[4][RESOURCE_MAP_WORDS];
    std::uint32_t microcodeSize;  // bytes
    std::uint32_t microcode[MICROCODE_CAPACITY_BYTES / 4];

    // Record operations of the compiler core. Each answers 1 when the value
    // was stored and 0 when it was refused (list or table full, no entry
    // array, component outside 0-3); a refusal leaves the record unchanged.
    std::int32_t addFloatConstant(std::int32_t registerNumber, std::uint32_t value,
                                  std::int32_t component, bool asListEntry);
    std::int32_t addIntConstant(std::int32_t registerNumber, std::uint32_t value,
                                std::int32_t component, bool asListEntry);
    std::int32_t addBoolConstant(std::int32_t registerNumber, std::uint32_t value,
                                 std::int32_t component, bool asListEntry);
    // Float-list entry of a driver-supplied constant component.
    std::int32_t addDriverConstant(std::int32_t registerNumber, std::int32_t driverConstantId,
                                   std::int32_t unit, std::int32_t component);
    // Integer-list entry of a loop-constant component whose value the loop
    // set-up supplies. Marks the description's registers in the loop-register
    // map; a register it marks outside the map (loopConstantMarksInMap
    // false) refuses the entry.
    std::int32_t addLoopConstant(std::int32_t registerNumber, std::int32_t component,
                                 const LoopConstantDescription& description);
    // Increments the mark counter and sets the register's loop-register bit;
    // refuses (0) a register outside the map.
    std::int32_t markSpecialRegister(std::int32_t registerNumber);

    // Bit helpers of the 256- and 128-bit maps (no bounds check: callers
    // check the number against the map size).
    static bool testBit(const std::uint32_t* map, std::uint32_t n) {
        return (map[n / 32] >> (n % 32)) & 1u;
    }
    static void setBit(std::uint32_t* map, std::uint32_t n) { map[n / 32] |= 1u << (n % 32); }

private:
    std::int32_t addListEntry(ConstantListIndex list, std::int32_t registerNumber,
                              std::uint32_t value, std::int32_t component, std::int32_t entryType);
    std::int32_t addKeyedConstant(ConstantListIndex table, std::int32_t registerNumber,
                                  std::uint32_t value, std::int32_t component);
};
ZEL_LAYOUT_CHECK(sizeof(ShaderInfo) == 1841 * 4);
static_assert(offsetof(ShaderInfo, instructionCount) == 1 * 4);
static_assert(offsetof(ShaderInfo, linkRecordCount) == 7 * 4);
static_assert(offsetof(ShaderInfo, aluInstructionCount) == 9 * 4);
static_assert(offsetof(ShaderInfo, controlFlowInstructionCount) == 13 * 4);
static_assert(offsetof(ShaderInfo, boolTableCountCopy) == 14 * 4);
static_assert(offsetof(ShaderInfo, listCapacity) == 19 * 4);
static_assert(offsetof(ShaderInfo, listCount) == 22 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, listEntries) == 25 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, tableCapacity) == 28 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, tableCount) == 31 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, tableEntries) == 34 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, floatConstantMap) == 39 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, boolConstantMap) == 47 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, intConstantMap) == 55 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, relativeBaseMap) == 63 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, loopRegisterMap) == 71 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, shaderKind) == 79 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, targetId) == 80 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, usedResourceMap) == 81 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, secondaryUsedResourceMap) == 85 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, samplerBits) == 89 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, type31RegisterBits) == 90 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, registerResourceMaps) == 91 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, specialRegisterMarkCount) == 219 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, referencedResourceMap) == 220 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, fetchResourceUseCounters) == 224 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, componentResourceMaps) == 288 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, microcodeSize) == 304 * 4);
ZEL_LAYOUT_CHECK(offsetof(ShaderInfo, microcode) == 305 * 4);

// The inline constant table at the end of both tails.
struct InlineConstantTable {
    std::uint32_t count;
    ShaderConstantEntry entries[INLINE_CONSTANT_CAPACITY];
};
static_assert(sizeof(InlineConstantTable) == (1 + 128 * 11) * 4);

struct PixelShaderTail {
    LinkRecord linkRecords[PIXEL_LINK_RECORD_CAPACITY];
    std::uint32_t linkRecordCount;
    std::uint32_t summary[7];
    std::uint32_t killFlag;
    InlineConstantTable inlineConstants;
};
static_assert(sizeof(PixelShaderTail) == (240 + 1 + 7 + 1 + 1409) * 4);
static_assert(offsetof(PixelShaderTail, summary) == 241 * 4);
static_assert(offsetof(PixelShaderTail, killFlag) == 248 * 4);
static_assert(offsetof(PixelShaderTail, inlineConstants) == 249 * 4);

struct VertexShaderTail {
    LinkRecord firstGroupLinks[VERTEX_FIRST_GROUP_LINK_RECORDS];
    std::uint32_t firstGroupLinkCount;
    LinkRecord secondGroupLinks[VERTEX_SECOND_GROUP_LINK_RECORDS];
    std::uint32_t secondGroupLinkCount;
    VertexFetchRecord fetchRecords[VERTEX_FETCH_RECORD_CAPACITY];
    std::uint32_t fetchRecordCount;
    std::uint32_t summary[5];
    InlineConstantTable inlineConstants;
};
static_assert(offsetof(VertexShaderTail, firstGroupLinkCount) == 80 * 4);
static_assert(offsetof(VertexShaderTail, secondGroupLinks) == 81 * 4);
static_assert(offsetof(VertexShaderTail, secondGroupLinkCount) == 321 * 4);
static_assert(offsetof(VertexShaderTail, fetchRecords) == 322 * 4);
static_assert(offsetof(VertexShaderTail, fetchRecordCount) == 434 * 4);
static_assert(offsetof(VertexShaderTail, summary) == 435 * 4);
static_assert(offsetof(VertexShaderTail, inlineConstants) == 440 * 4);
static_assert(sizeof(VertexShaderTail) == (440 + 1409) * 4);

// The compiler's part of a pixel-program and a vertex-program record; the
// driver's own fields follow.
struct PixelShaderInfo {
    ShaderInfo info;
    PixelShaderTail tail;
};
static_assert(offsetof(PixelShaderInfo, tail) == sizeof(ShaderInfo));
static_assert(sizeof(PixelShaderInfo) == sizeof(ShaderInfo) + sizeof(PixelShaderTail));

struct VertexShaderInfo {
    ShaderInfo info;
    VertexShaderTail tail;
};
static_assert(offsetof(VertexShaderInfo, tail) == sizeof(ShaderInfo));
ZEL_LAYOUT_CHECK(sizeof(VertexShaderInfo) == sizeof(ShaderInfo) + sizeof(VertexShaderTail));

// Shader kinds that use the vertex record and the vertex configuration.
constexpr bool isVertexLikeKind(std::int32_t kind) {
    return kind == SHADER_KIND_VERTEX || kind == SHADER_KIND_HULL || kind == SHADER_KIND_DOMAIN;
}

// The vertex-like kinds and the geometry kind: the pipeline marks what
// their position exports need.
constexpr bool isVertexLikeOrGeometryKind(std::int32_t kind) {
    return isVertexLikeKind(kind) || kind == SHADER_KIND_GEOMETRY;
}

// Bytes of the compiler's part of a record of the shader kind: the pixel or
// vertex record, or the head alone for the kinds without a tail layout.
std::uint32_t shaderInfoRecordSize(std::int32_t kind);
// The largest of those sizes: room for the record of any kind.
constexpr std::uint32_t MAX_SHADER_INFO_RECORD_BYTES = sizeof(PixelShaderInfo) >
                                                               sizeof(VertexShaderInfo)
                                                           ? sizeof(PixelShaderInfo)
                                                           : sizeof(VertexShaderInfo);
static_assert(sizeof(ShaderInfo) <= MAX_SHADER_INFO_RECORD_BYTES);

// The inline constant table of a pixel or vertex-like record, null for
// other kinds.
InlineConstantTable* inlineConstantTable(ShaderInfo& info, std::int32_t kind);

// Appends one inline constant entry. Refuses (0) when the table already
// holds INLINE_CONSTANT_CAPACITY entries (or its count word says more) or
// the record's kind has no table.
std::int32_t appendInlineConstant(ShaderInfo& info, std::int32_t kind,
                                  const ShaderConstantEntry& entry);

// Whether every loop-register bit the description's entry marks lies inside
// the 256-bit map: the compiler fails a compile whose entry does not before
// it adds the entry.
bool loopConstantMarksInMap(const LoopConstantDescription& description);

}  // namespace zel
