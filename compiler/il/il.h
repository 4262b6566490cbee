// IL token stream: the compiler's input language.
//
// A program is a flat array of 32-bit little-endian tokens: a two-token
// header (language token, program-type token), instructions, and the end
// instruction. An instruction is its instruction token, its extra
// instruction tokens, its destination operand, its source operands and its
// trailing tokens; how many of each comes from the opcode's IlOpcodeRecord.
// The stream carries no length, so every reader here takes an explicit
// bound and refuses to run past it.
//
// This header holds the token kinds and their bit fields, the register-type
// codes with their vertex and pixel maps, the source and destination
// modifiers, the opcode table and the listing decoder's interface. The
// fixed-function translator of the driver writes these tokens and the IL
// front end reads them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zel {

namespace il {

// ---------------------------------------------------------------------------
// Header and end

constexpr uint32_t IL_LANGUAGE_TOKEN = 1;
constexpr uint32_t IL_VERSION = 0x0200;
constexpr uint32_t IL_PROGRAM_VERTEX = 0;
constexpr uint32_t IL_PROGRAM_PIXEL = 1;

// Program-type token: version in bits 0-15, program type in bits 16-23.
constexpr uint32_t ilProgramTypeToken(uint32_t programType) {
    return IL_VERSION | (programType << 16);
}
constexpr uint32_t ilProgramType(uint32_t token) { return (token >> 16) & 0xFF; }

// IL opcodes under the names the IL opcode table gives them.
enum IlOpcode : uint32_t {
#define IL_OPCODE(id, cls, ir, dst, src, trl, recipe, name, enumerator) enumerator = id,
#include "compiler/il/IlOpcodes.def"
#undef IL_OPCODE
    // Read by the reader, never translated by this target.
    IL_OPCODE_DATA = 118,

    // Opcodes without a row (class 2) that the reader, the listing or the
    // translator still recognise: by the role the reader gives them, else
    // by id as the table names its opcodes without a mnemonic.
    // Conditional break (101, 102) and conditional call (103, 104), which
    // the reader expands into runtime if-blocks.
    IL_OPCODE_101 = 101,
    IL_OPCODE_102 = 102,
    IL_OPCODE_103 = 103,
    IL_OPCODE_104 = 104,
    // The switch, which the reader unrolls into its case passes.
    IL_OPCODE_CASE = 105,
    IL_OPCODE_DEFAULT = 108,
    IL_OPCODE_ENDSWITCH = 109,
    IL_OPCODE_SWITCH = 114,
    // What the reader delivers for a return from inside a block of an
    // inlined call.
    IL_OPCODE_RETURN_MARK = 110,
    // The runtime ifs the conditional forms expand into, and the loop
    // without a counter.
    IL_OPCODE_IF_RUNTIME_A = 111,
    IL_OPCODE_IF_RUNTIME_B = 112,
    IL_OPCODE_LOOP_COUNTERLESS = 113,
    // Conditional returns, expanded into runtime if-blocks.
    IL_OPCODE_116 = 116,
    IL_OPCODE_117 = 117,
    // Expanded by the reader into a fixed instruction sequence.
    IL_OPCODE_210 = 210,
    // 302-304 leave a restore frame for the stream behind them; 310 turns
    // subroutine inlining off.
    IL_OPCODE_302 = 302,
    IL_OPCODE_303 = 303,
    IL_OPCODE_304 = 304,
    IL_OPCODE_310 = 310,
    // Opcodes whose extra instruction tokens follow rules of their own.
    IL_OPCODE_125 = 125,
    IL_OPCODE_128 = 128,
    IL_OPCODE_134 = 134,
    IL_OPCODE_135 = 135,
    IL_OPCODE_136 = 136,
    IL_OPCODE_137 = 137,
    IL_OPCODE_138 = 138,
    IL_OPCODE_139 = 139,
    IL_OPCODE_140 = 140,
    IL_OPCODE_141 = 141,
    IL_OPCODE_199 = 199,
    IL_OPCODE_200 = 200,
    IL_OPCODE_201 = 201,
    IL_OPCODE_207 = 207,
    IL_OPCODE_212 = 212,
    IL_OPCODE_213 = 213,
    IL_OPCODE_289 = 289,
    IL_OPCODE_290 = 290,
    IL_OPCODE_291 = 291,
    IL_OPCODE_316 = 316,
    IL_OPCODE_317 = 317,
    IL_OPCODE_318 = 318,
    // Integer-result opcodes: 142-169, 172-174, 176, 178 and 179.
    IL_OPCODE_142 = 142,
    IL_OPCODE_169 = 169,
    IL_OPCODE_172 = 172,
    IL_OPCODE_174 = 174,
    IL_OPCODE_176 = 176,
    IL_OPCODE_178 = 178,
    IL_OPCODE_179 = 179,
};
// Opcode 69's sub-opcodes are 344 + control; the table ends at 350.
constexpr uint32_t IL_SUB_OPCODE_BASE = 344;
constexpr uint32_t IL_OPCODE_COUNT = 351;

// The longest instruction a reader keeps, in tokens.
constexpr uint32_t IL_MAX_INSTRUCTION_TOKENS = 128;

// ---------------------------------------------------------------------------
// Instruction token

constexpr uint32_t ilOpcode(uint32_t token) { return token & 0xFFFF; }
constexpr uint32_t ilControl(uint32_t token) { return (token >> 16) & 0x3FFF; }

constexpr uint32_t IL_INSTRUCTION_EXTRA_30 = 1u << 30;
constexpr uint32_t IL_INSTRUCTION_EXTRA_31 = 1u << 31;

constexpr uint32_t ilInstruction(uint32_t opcode, uint32_t control = 0) {
    return (opcode & 0xFFFF) | ((control & 0x3FFF) << 16);
}

// ---------------------------------------------------------------------------
// Register types (bits 16-21 of an operand token)

enum IlRegisterType : uint32_t {
#define IL_REGISTER_TYPE(code, suffix, vertexName, pixelName) IL_REGISTER_##suffix = code,
#include "compiler/il/IlRegisterTypes.def"
#undef IL_REGISTER_TYPE
};

constexpr uint32_t IL_REGISTER_TYPE_COUNT = 64;

// The internal register type's short name that `code` stands for in a
// program of the given type ("" when it has none, nullptr for a code
// outside 0-63 or a program type without a map).
const char* ilRegisterTypeName(uint32_t programType, uint32_t code);

// ---------------------------------------------------------------------------
// Operand token

constexpr uint32_t IL_OPERAND_MODIFIER = 1u << 22;
constexpr uint32_t IL_OPERAND_RELATIVE_SHIFT = 23;
constexpr uint32_t IL_OPERAND_SECOND_PART = 1u << 25;
constexpr uint32_t IL_OPERAND_IMMEDIATE = 1u << 26;
constexpr uint32_t IL_OPERAND_RESOURCE = 1u << 31;

constexpr uint32_t IL_RELATIVE_NONE = 0;
constexpr uint32_t IL_RELATIVE_ADDRESS_TOKEN = 1;
constexpr uint32_t IL_RELATIVE_ADDRESS_OPERAND = 2;

constexpr uint32_t ilRegisterNumber(uint32_t token) { return token & 0xFFFF; }
constexpr uint32_t ilRegisterType(uint32_t token) { return (token >> 16) & 0x3F; }
constexpr bool ilHasModifier(uint32_t token) { return (token & IL_OPERAND_MODIFIER) != 0; }
constexpr uint32_t ilRelativeMode(uint32_t token) {
    return (token >> IL_OPERAND_RELATIVE_SHIFT) & 3;
}
constexpr bool ilHasSecondPart(uint32_t token) { return (token & IL_OPERAND_SECOND_PART) != 0; }
constexpr bool ilHasImmediate(uint32_t token) { return (token & IL_OPERAND_IMMEDIATE) != 0; }

constexpr uint32_t ilOperand(uint32_t type, uint32_t number, bool modifier = false) {
    return (number & 0xFFFF) | ((type & 0x3F) << 16) | (modifier ? IL_OPERAND_MODIFIER : 0);
}

// Destination types whose bit 25 announces one extra token.
constexpr bool ilDestinationHasExtraToken(uint32_t token) {
    const uint32_t type = ilRegisterType(token);
    return ilHasSecondPart(token) && (type == 33 || type == 48 || type == 51);
}

// Relative address token (mode 1).
constexpr uint32_t ilAddressRegister(uint32_t token) { return token & 0xFFFF; }
constexpr bool ilAddressFromLoopIndex(uint32_t token) { return (token & (1u << 16)) != 0; }
constexpr uint32_t ilAddressComponent(uint32_t token) { return (token >> 17) & 7; }

// ---------------------------------------------------------------------------
// Source modifier

constexpr uint32_t IL_SELECT_X = 0;
constexpr uint32_t IL_SELECT_Y = 1;
constexpr uint32_t IL_SELECT_Z = 2;
constexpr uint32_t IL_SELECT_W = 3;
constexpr uint32_t IL_SELECT_0 = 4;
constexpr uint32_t IL_SELECT_1 = 5;

constexpr uint32_t IL_SOURCE_IDENTITY = 0x00003210;
constexpr uint32_t IL_SOURCE_NEGATE_ALL = 0x00008888;
constexpr uint32_t IL_SOURCE_INVERT = 1u << 16;
constexpr uint32_t IL_SOURCE_BIAS = 1u << 17;
constexpr uint32_t IL_SOURCE_TIMES_TWO = 1u << 18;
constexpr uint32_t IL_SOURCE_SIGN = 1u << 19;
constexpr uint32_t IL_SOURCE_ABS = 1u << 20;
constexpr uint32_t IL_SOURCE_DIVIDE_SHIFT = 21;
constexpr uint32_t IL_SOURCE_SATURATE = 1u << 24;

constexpr uint32_t ilSelect(uint32_t modifier, uint32_t c) { return (modifier >> (4 * c)) & 7; }
constexpr bool ilNegated(uint32_t modifier, uint32_t c) { return (modifier >> (4 * c + 3)) & 1; }
// A select of 6 or 7 (bits 1 and 2 of its 3-bit field both set) names
// nothing; true when any of the four does, tested on all four at once.
constexpr bool ilSelectsBeyondOne(uint32_t modifier) {
    return ((modifier >> 1) & (modifier >> 2) & 0x1111u) != 0;
}
constexpr uint32_t ilDivideCode(uint32_t modifier) {
    return (modifier >> IL_SOURCE_DIVIDE_SHIFT) & 7;
}

constexpr uint32_t ilSwizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
    return x | (y << 4) | (z << 8) | (w << 12);
}

// ---------------------------------------------------------------------------
// Destination modifier

constexpr uint32_t IL_DEST_NOT_WRITTEN = 0;
constexpr uint32_t IL_DEST_WRITTEN = 1;
constexpr uint32_t IL_DEST_ZERO = 2;
constexpr uint32_t IL_DEST_ONE = 3;

constexpr uint32_t IL_DEST_WRITE_ALL = 0x55;
constexpr uint32_t IL_DEST_CLAMP = 1u << 8;
constexpr uint32_t IL_DEST_SHIFT_SHIFT = 9;
constexpr uint32_t IL_DEST_SHIFT_TIMES_2 = 1;
constexpr uint32_t IL_DEST_SHIFT_TIMES_4 = 2;
constexpr uint32_t IL_DEST_SHIFT_TIMES_8 = 3;

constexpr uint32_t ilDestMode(uint32_t modifier, uint32_t c) { return (modifier >> (2 * c)) & 3; }
constexpr uint32_t ilDestShift(uint32_t modifier) {
    return (modifier >> IL_DEST_SHIFT_SHIFT) & 0xF;
}

// A modifier that writes the components of `mask` (bit c = component c).
constexpr uint32_t ilDestMask(uint32_t mask) {
    return ((mask & 1) ? 0x01u : 0) | ((mask & 2) ? 0x04u : 0) | ((mask & 4) ? 0x10u : 0) |
           ((mask & 8) ? 0x40u : 0);
}

// ---------------------------------------------------------------------------
// Opcode table

// Classes 3 and 9 have no record and no name; a record with either would
// translate to nothing.
enum IlOpcodeClass : uint32_t {
    IL_CLASS_NOTHING = 0,  // hand-written, produces nothing (opcode 79)
    IL_CLASS_HAND_WRITTEN = 1,
    IL_CLASS_UNSUPPORTED = 2,  // skipped without IR or error
    IL_CLASS_SKIPPED = 4,      // consumed by the reader or internal
    IL_CLASS_SINGLE = 5,       // one IR instruction of the record's opcode
    IL_CLASS_RECIPE = 6,       // expansion recipe
    IL_CLASS_SUB_OPCODE = 7,   // opcode 69: replaced by 344 + control
    IL_CLASS_SPLIT = 8,        // one IR instruction per written component
};

// One 16-byte record per opcode. Word 3 names the recipe by the opcode that
// owns it (shared recipes by their first owner; 0 none) rather than by
// address, so the record stays 16 bytes on every host.
struct IlOpcodeRecord {
    uint32_t irOpcode;
    uint32_t counts;  // bits 0-15 sources, 16-19 destinations, 20-31 trailing tokens
    uint32_t opcodeClass;
    uint32_t recipe;

    constexpr uint32_t sourceCount() const { return counts & 0xFFFF; }
    constexpr uint32_t destinationCount() const { return (counts >> 16) & 0xF; }
    constexpr uint32_t trailingTokenCount() const { return counts >> 20; }
};
static_assert(sizeof(IlOpcodeRecord) == 16);

// The 351 records, indexed by opcode 0-350.
const IlOpcodeRecord* ilOpcodeTable();
// The record of `opcode`, or nullptr for an opcode outside 0-350.
const IlOpcodeRecord* ilOpcodeRecord(uint32_t opcode);
// Listing mnemonic of an opcode ("" when it has none).
std::string_view ilOpcodeName(uint32_t opcode);

// Number of further consecutive registers the operand at `position` spans
// (0 the destination, 1 and up the sources).
uint32_t ilMatrixExtraRows(uint32_t opcode, uint32_t position);

// ---------------------------------------------------------------------------
// Instruction decoding and listing

enum class IlDecodeError : uint32_t {
    NONE = 0,
    TRUNCATED,    // the instruction runs past the end of the tokens
    BAD_HEADER,   // fewer than two tokens: no program-type token
    BAD_OPCODE,   // opcode or sub-opcode outside the table, or an internal one
    BAD_OPERAND,  // an operand with relative-addressing mode 3
    TOO_LONG,     // more than IL_MAX_INSTRUCTION_TOKENS tokens
    MISSING_END,  // the tokens ended before the end instruction
};

const char* ilDecodeErrorText(IlDecodeError error);

// One operand part as the decoder found it; `modifier` is valid when the
// token's bit 22 is set, the address fields by relative mode.
struct IlDecodedOperand {
    uint32_t token = 0;
    uint32_t modifier = 0;
    uint32_t addressToken = 0;     // mode 1, or mode 2's address operand token
    uint32_t addressModifier = 0;  // mode 2
    uint32_t extraToken = 0;       // destination of types 33, 48, 51 with bit 25
    uint32_t immediate = 0;
    bool isSecondPart = false;  // sources: the second part of a two-part source
};

struct IlDecodedInstruction {
    uint32_t first = 0;   // index of the instruction token
    uint32_t length = 0;  // tokens, including comment words
    uint32_t token = 0;
    uint32_t opcode = 0;  // after the sub-opcode rewrite
    uint32_t extraCount = 0;
    uint32_t extras[4] = {};
    uint32_t destinationCount = 0;
    IlDecodedOperand destination;
    uint32_t sourceCount = 0;  // source operands (two-part sources count once)
    uint32_t partCount = 0;
    IlDecodedOperand parts[16];  // source parts in order
    uint32_t trailingCount = 0;
    uint32_t trailingFirst = 0;  // index of the first trailing token
    uint32_t dataCount = 0;      // data block (opcode 118) or comment words
    uint32_t dataFirst = 0;
};

// Decodes the instruction that starts at `position`. Reads only inside
// `tokens`; on an error `position` is where the fault was found.
IlDecodeError ilDecodeInstruction(std::span<const uint32_t> tokens, uint32_t position,
                                  IlDecodedInstruction& out, uint32_t* errorPosition = nullptr);

struct IlListingResult {
    IlDecodeError error = IlDecodeError::NONE;
    uint32_t position = 0;      // token index of the fault
    uint32_t instructions = 0;  // instructions listed, end included
    uint32_t tokensRead = 0;    // tokens up to and including the end token
};

// Appends a readable listing of the program to `out`, one instruction per
// line, and stops at the end instruction. On malformed input the listing
// so far is followed by an "error:" line naming the fault and its token.
IlListingResult listIlProgram(std::span<const uint32_t> tokens, std::string& out);

}  // namespace il

}  // namespace zel
