// Target tables of the Varrow GPU: the opcode property table, the hardware
// opcode map, the built-in constant vectors and the constant-map search.
//
// The property table tells the passes which unit runs an IR opcode, its
// counterpart on the other unit and its scheduling class; the hardware map
// gives the microcode emitter the number under which each IR opcode is
// encoded. Both are built at compile time from their .def lists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/ir/IrTarget.h"

namespace zel {

class TargetHost;

inline constexpr uint32_t OPCODE_PROPERTY_COUNT = 182;
inline constexpr uint32_t HARDWARE_OPCODE_COUNT = 118;

inline constexpr OpcodePropertyRecord OPCODE_PROPERTY_TABLE[OPCODE_PROPERTY_COUNT] = {
#define OPCODE_PROPERTY(id, flags, counterpart, opcodeClass) \
    {flags, counterpart, id, -1, opcodeClass},
#include "compiler/backend/OpcodeProperties.def"
#undef OPCODE_PROPERTY
};
static_assert(sizeof(OPCODE_PROPERTY_TABLE) == 3640);

inline constexpr int32_t HARDWARE_OPCODE_MAP[HARDWARE_OPCODE_COUNT] = {
#define HARDWARE_OPCODE(id, code) code,
#include "compiler/backend/HardwareOpcodes.def"
#undef HARDWARE_OPCODE
};

namespace detail {
constexpr bool propertyIdsRise() {
    for (uint32_t i = 0; i < OPCODE_PROPERTY_COUNT; ++i) {
        if (OPCODE_PROPERTY_TABLE[i].opcode != static_cast<int32_t>(i)) return false;
    }
    int32_t ids[] = {
#define HARDWARE_OPCODE(id, code) id,
#include "compiler/backend/HardwareOpcodes.def"
#undef HARDWARE_OPCODE
    };
    for (uint32_t i = 0; i < HARDWARE_OPCODE_COUNT; ++i) {
        if (ids[i] != static_cast<int32_t>(i)) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::propertyIdsRise(), "table rows must list ids 0, 1, 2, ... in order");

// The record of an IR opcode below 182; a larger opcode raises
// COMPILE_ERROR_UNSUPPORTED_OPCODE through the host.
const OpcodePropertyRecord& opcodePropertyRecord(uint32_t opcode, TargetHost& host);
// Raises COMPILE_ERROR_UNSUPPORTED_OPCODE through the host for an opcode
// beyond the hardware opcode map.
[[noreturn]] void failBeyondHardwareOpcodeMap(TargetHost& host);
// The hardware map entry of an IR opcode below 118; a larger opcode raises
// COMPILE_ERROR_UNSUPPORTED_OPCODE through the host. Inline: the emitter
// asks it for every ALU instruction.
inline int32_t hardwareOpcodeOf(uint32_t opcode, TargetHost& host) {
    if (opcode >= HARDWARE_OPCODE_COUNT) failBeyondHardwareOpcodeMap(host);
    return HARDWARE_OPCODE_MAP[opcode];
}
// The hardware opcode of the scalar register-and-constant form of an IR
// opcode for the microcode emitter: OP_ADD_S -> 45 or 44, OP_SUB_S -> 47 or
// 46, OP_MUL_S -> 43 or 42 (the odd one when bit 0 of `flagWord` is set);
// -1 for any other opcode.
int32_t scalarFormOpcode(uint32_t opcode, uint32_t flagWord);
// Bit 0x2 (vector unit) or 0x4 (scalar unit) of an opcode's built-in
// record; false for an opcode without one. Inline: the scheduler and the
// emitter ask them several times for every instruction.
inline bool isVectorUnitOpcode(uint32_t opcode) {
    return opcode < OPCODE_PROPERTY_COUNT &&
           (OPCODE_PROPERTY_TABLE[opcode].flags & OPCODE_VECTOR_UNIT) != 0;
}
inline bool isScalarUnitOpcode(uint32_t opcode) {
    return opcode < OPCODE_PROPERTY_COUNT &&
           (OPCODE_PROPERTY_TABLE[opcode].flags & OPCODE_SCALAR_UNIT) != 0;
}

// The three built-in constant vectors, declared as literal K registers 0, 1
// and 2 before a program is translated (float bit patterns).
inline constexpr uint32_t BUILTIN_CONSTANT_COUNT = 3;
inline constexpr uint32_t BUILTIN_CONSTANTS[BUILTIN_CONSTANT_COUNT][4] = {
    {0x00000000, 0x00000000, 0x00000000, 0x00000000},  // 0.0, 0.0, 0.0, 0.0
    {0x00000000, 0x3F800000, 0x469C4000, 0x3F000000},  // 0.0, 1.0, 20000.0, 0.5
    {0x3E800000, 0x40000000, 0x3EC00000, 0x3F400000},  // 0.25, 2.0, 0.375, 0.75
};

// Constant-register maps: 256 bits in eight words, bit n of word n / 32 is
// register n, set = free for the compiler.
inline constexpr uint32_t CONSTANT_MAP_BITS = 256;
inline constexpr uint32_t CONSTANT_MAP_WORDS = 8;

// The first set bit at start, start + step, start + 2 step, ... while the
// index lies in 0-255; -1 when there is none (or start is outside 0-255).
int32_t findFreeConstantSlot(const uint32_t map[CONSTANT_MAP_WORDS], int32_t start, int32_t step);

}  // namespace zel
