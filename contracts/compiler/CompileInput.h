// The compile request: the record the caller fills for one compile (its
// constants, resource mask, link block and IL token stream) and the records
// it points at. The compile session and the target description read it; the
// compiler never writes it.
//
// Every record is read in the phone's 32-bit layout: sizes and offsets are
// pinned, the pointer fields checked only in the 32-bit build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Abi.h"
#include "contracts/compiler/ShaderInfo.h"

namespace zel {

// Sides of the caller-constant arrays of CompileInput (index of each pair).
constexpr std::uint32_t CALLER_SIDE_VERTEX = 0;
constexpr std::uint32_t CALLER_SIDE_PIXEL = 1;

// Integer constant of the caller: register number = its index in the array.
struct CallerIntConstant {
    std::int32_t values[4];
};
static_assert(sizeof(CallerIntConstant) == 16);

// Float constant of the caller: a 16-bit first word, the 16-bit register
// number and the four component values (float bits).
struct CallerFloatConstant {
    std::uint16_t firstWord;
    std::uint16_t registerNumber;
    std::uint32_t values[4];
};
static_assert(sizeof(CallerFloatConstant) == 20);
static_assert(offsetof(CallerFloatConstant, registerNumber) == 2);
static_assert(offsetof(CallerFloatConstant, values) == 4);

// Largest caller-constant counts a compile accepts: one entry per hardware
// constant register of the kind.
constexpr std::uint32_t MAX_CALLER_FLOAT_CONSTANTS = 256;
constexpr std::uint32_t MAX_CALLER_INT_CONSTANTS = 32;
constexpr std::uint32_t MAX_CALLER_BOOL_CONSTANTS = 256;

// Compile-control record: switches for the target's shader-type fix-ups
// that a caller may attach to the link block (the driver attaches none).
// Words 0-11 are bit sets asked by a bit number, word 12 single flags,
// words 13-28 values, and from word 29 one ten-word vertex-fetch
// description per fetch slot. Which control id reads which word is the
// target's table (compiler/backend/ShaderFixups.h).
constexpr std::uint32_t CONTROL_BIT_SET_WORDS = 12;
constexpr std::uint32_t CONTROL_VALUE_WORDS = 16;
constexpr std::uint32_t CONTROL_FETCH_DESCRIPTIONS = 32;
constexpr std::uint32_t CONTROL_FETCH_DESCRIPTION_WORDS = 10;

struct CompileControlRecord {
    std::uint32_t bitSets[CONTROL_BIT_SET_WORDS];  // words 0-11
    std::uint32_t flags;                           // word 12
    std::uint32_t values[CONTROL_VALUE_WORDS];     // words 13-28
    // Words 29-348: {unused, signed flag, integer flag, index mode, rounding
    // flag, data format, exponent adjust, stride in bytes, offset in bytes,
    // unused} per fetch slot.
    std::uint32_t fetchDescriptions[CONTROL_FETCH_DESCRIPTIONS][CONTROL_FETCH_DESCRIPTION_WORDS];
};
static_assert(sizeof(CompileControlRecord) == 349 * 4);
static_assert(offsetof(CompileControlRecord, flags) == 12 * 4);
static_assert(offsetof(CompileControlRecord, values) == 13 * 4);
static_assert(offsetof(CompileControlRecord, fetchDescriptions) == 29 * 4);

constexpr std::uint32_t MAX_LINK_INPUT_RECORDS = 48;

// Link block of a compile: which shader side is compiled and, for a vertex
// compile, the link records of the pixel program it must feed.
struct CompileLinkInput {
    std::int32_t linkMode;              // 1 vertex compile, 0 pixel
    std::int32_t addDefaultParameters;  // default-fill switch (driver: 0)
    LinkRecord records[MAX_LINK_INPUT_RECORDS];
    std::uint32_t linkRecordCount;
    std::int32_t memoryExportMode;              // extra-sequence switch (driver: 0)
    const CompileControlRecord* controlRecord;  // null: every control query answers 0
};
ZEL_LAYOUT_CHECK(sizeof(CompileLinkInput) == (2 + 48 * 5 + 3) * 4);
static_assert(offsetof(CompileLinkInput, records) == 2 * 4);
static_assert(offsetof(CompileLinkInput, linkRecordCount) == 242 * 4);
static_assert(offsetof(CompileLinkInput, memoryExportMode) == 243 * 4);
static_assert(offsetof(CompileLinkInput, controlRecord) == 244 * 4);

// The compile request (58 words), filled by the caller. Each pair of array
// and count fields is indexed by CALLER_SIDE_VERTEX / CALLER_SIDE_PIXEL.
// Words not named are 0 in the driver's requests.
struct CompileInput {
    const CallerIntConstant* intConstants[2];  // words 0-1
    std::uint32_t reserved2[2];
    std::uint32_t intConstantCount[2];  // words 4-5
    std::uint32_t reserved6[2];
    const std::uint32_t* boolConstants[2];  // words 8-9
    std::uint32_t reserved10[2];
    std::uint32_t boolConstantCount[2];  // words 12-13
    std::uint32_t reserved14[2];
    const CallerFloatConstant* floatConstants[2];  // words 16-17
    std::uint32_t reserved18[2];
    std::uint32_t floatConstantCount[2];  // words 20-21
    std::uint32_t reserved22[2];
    std::uint32_t resourceMask[4];          // words 24-27: 128 bits
    const CompileLinkInput* linkInput;      // word 28
    const std::uint32_t* tokens;            // word 29: IL token stream
    std::uint32_t tokenCapacity;            // word 30: tokens readable (bounds every read)
    std::uint32_t callerFlags[2];           // words 31-32: flag bits 0-57
    std::uint32_t freeFloatConstantMap[8];  // words 33-40: set = usable
    std::uint32_t freeIntConstantMap[8];    // words 41-48
    std::uint32_t freeBoolConstantMap[8];   // words 49-56
    std::uint32_t reserved57;               // word 57
};
ZEL_LAYOUT_CHECK(sizeof(CompileInput) == 58 * 4);
static_assert(offsetof(CompileInput, intConstants) == 0 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, intConstantCount) == 4 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, boolConstants) == 8 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, boolConstantCount) == 12 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, floatConstants) == 16 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, floatConstantCount) == 20 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, resourceMask) == 24 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, linkInput) == 28 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, tokens) == 29 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, tokenCapacity) == 30 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, callerFlags) == 31 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, freeFloatConstantMap) == 33 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, freeIntConstantMap) == 41 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, freeBoolConstantMap) == 49 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompileInput, reserved57) == 57 * 4);

}  // namespace zel
