// Varrow microcode: the binary program format of the GPU.
//
// A program is a block of 48-bit control-flow instructions followed by a
// block of 96-bit ALU and fetch instructions. The control-flow block
// sequences clauses of ALU and fetch instructions, loops, jumps, calls and
// export allocations; the 96-bit instructions do the work. This header is
// the one definition of the format: the microcode emitter writes it and the
// disassembler reads it, both through the field table below.
//
// Bit n of an instruction is bit (n mod 8) of its byte (n div 8); every
// instruction is stored little-endian, a 96-bit instruction as three 32-bit
// words, word 0 first.
//
// This is the main header of the microcode library (the format, the output
// record and the disassembler), which stands alone. Requires: no other
// compiler library (the output record takes only the header-only error
// list, compiler/ir/CompileError.h). Changes: only the buffers and records
// passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zel {

// ---------------------------------------------------------------------------
// Bit-field helpers

// Writes the low `width` bits of `value` into the field whose lowest bit has
// the 1-based index `position` (position 1 is bit 0 of byte 0). The field
// lives in the 32-bit little-endian window that starts at byte
// (position - 1) / 8, so its offset in that byte plus its width is at most
// 32. Only bytes inside `buffer` are read or written: a window that reaches
// past the end of the buffer (the last fields of a 6-byte control-flow
// instruction, or of a program) is cut at the buffer's end.
void writeMicrocodeBits(std::span<uint8_t> buffer, uint32_t position, uint32_t width,
                        uint32_t value);

// Reads the field written by writeMicrocodeBits, zero-extended. Bytes past
// the end of `buffer` read as 0 and are never touched.
uint32_t readMicrocodeBits(std::span<const uint8_t> buffer, uint32_t position, uint32_t width);

// ---------------------------------------------------------------------------
// Fields

// The instruction form a field belongs to.
enum class MicrocodeFormat : uint8_t {
    ControlFlow,  // every control-flow instruction (the opcode)
    CfExec,
    CfLoopStart,
    CfLoopEnd,
    CfCall,
    CfJump,
    CfAlloc,
    Alu,
    Fetch,  // common to texture and vertex fetches
    TextureFetch,
    VertexFetch,
};

constexpr bool isControlFlowFormat(MicrocodeFormat format) {
    return format <= MicrocodeFormat::CfAlloc;
}

// One field: its name (for listings of the table and test messages), the
// form it belongs to, its lowest bit (0-based) and its width.
struct MicrocodeField {
    const char* name;
    MicrocodeFormat format;
    uint8_t firstBit;
    uint8_t width;

    constexpr uint32_t mask() const { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }
    // The position argument of the bit helpers.
    constexpr uint32_t position() const { return firstBit + 1u; }
    // ALU and fetch fields: the 32-bit word that holds the field and the
    // field's shift inside it.
    constexpr uint32_t word() const { return firstBit / 32u; }
    constexpr uint32_t shift() const { return firstBit % 32u; }
};

#define MICROCODE_FIELD(NAME, format, firstBit, width) \
    inline constexpr MicrocodeField NAME{#NAME, MicrocodeFormat::format, firstBit, width};
#include "contracts/varrow/MicrocodeFields.def"
#undef MICROCODE_FIELD

// Every field, in table order.
inline constexpr MicrocodeField MICROCODE_FIELDS[] = {
#define MICROCODE_FIELD(NAME, format, firstBit, width) NAME,
#include "contracts/varrow/MicrocodeFields.def"
#undef MICROCODE_FIELD
};

namespace detail {
constexpr bool fieldIsWellFormed(const MicrocodeField& f) {
    if (f.width == 0 || f.width > 32) return false;
    if (isControlFlowFormat(f.format)) {
        // Inside 48 bits and inside the 32-bit window of the bit helpers.
        return f.firstBit + f.width <= 48 && f.firstBit % 8 + f.width <= 32;
    }
    // Inside 96 bits and never across a 32-bit word.
    return f.firstBit + f.width <= 96 && f.firstBit / 32 == (f.firstBit + f.width - 1) / 32;
}
constexpr bool allFieldsWellFormed() {
    for (const MicrocodeField& f : MICROCODE_FIELDS) {
        if (!fieldIsWellFormed(f)) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::allFieldsWellFormed(), "a microcode field does not fit its instruction");

// ---------------------------------------------------------------------------
// Instructions

inline constexpr uint32_t CF_INSTRUCTION_BYTES = 6;
inline constexpr uint32_t ALU_FETCH_INSTRUCTION_BYTES = 12;
inline constexpr uint32_t ALU_FETCH_INSTRUCTION_WORDS = 3;
// Exec addresses count 12-byte units from the start of the program.
inline constexpr uint32_t MICROCODE_UNIT_BYTES = 12;
// Instructions in one exec clause, as emitted (CNT 1-6).
inline constexpr uint32_t MAX_CLAUSE_INSTRUCTIONS = 6;

enum CfOpcode : uint32_t {
    CF_NOP = 0,
    CF_EXEC = 1,
    CF_EXEC_END = 2,
    CF_EXEC_COND = 3,
    CF_COND_EXEC_END = 4,
    CF_COND_PRED_EXEC = 5,
    CF_COND_PRED_EXEC_END = 6,
    CF_LOOP_START = 7,
    CF_LOOP_END = 8,
    CF_CALL = 9,
    CF_RETURN = 10,
    CF_JUMP = 11,
    CF_ALLOC = 12,
};

constexpr bool isExecOpcode(uint32_t opcode) {
    return opcode >= CF_EXEC && opcode <= CF_COND_PRED_EXEC_END;
}

// ALLOC kinds (bits 41-42).
enum AllocKind : uint32_t {
    ALLOC_NONE = 0,
    ALLOC_POSITION = 1,
    ALLOC_PARAM_PIXEL = 2,
    ALLOC_MEMORY = 3,
};

// A 48-bit control-flow instruction. All its fields go through the bounded
// bit helpers, so a field never touches a byte outside the instruction.
struct CfInstruction {
    uint8_t bytes[CF_INSTRUCTION_BYTES] = {};

    uint32_t get(const MicrocodeField& f) const {
        return readMicrocodeBits(std::span<const uint8_t>(bytes), f.position(), f.width);
    }
    void set(const MicrocodeField& f, uint32_t value) {
        writeMicrocodeBits(std::span<uint8_t>(bytes), f.position(), f.width, value);
    }
    uint32_t opcode() const { return get(CF_OPCODE); }

    // Builders for the forms the emitter writes; every other bit is 0.
    static CfInstruction nop() { return {}; }
    static CfInstruction exec(uint32_t opcode, uint32_t address, uint32_t count,
                              uint32_t serialize);
    static CfInstruction loopStart(uint32_t jumpAddress, uint32_t loopId);
    static CfInstruction loopEnd(uint32_t startAddress, uint32_t loopId, bool predBreak, bool cond);
    static CfInstruction call(uint32_t target);
    static CfInstruction ret();
    static CfInstruction jump(uint32_t target, bool force, uint32_t boolIndex, bool cond);
    static CfInstruction alloc(AllocKind kind, uint32_t size);
};
static_assert(sizeof(CfInstruction) == 6);

// A 96-bit instruction held as its three little-endian words. ALU and fetch
// instructions differ only in their field table.
struct WideInstruction {
    uint32_t words[ALU_FETCH_INSTRUCTION_WORDS] = {};

    uint32_t get(const MicrocodeField& f) const {
        return (words[f.word()] >> f.shift()) & f.mask();
    }
    void set(const MicrocodeField& f, uint32_t value) {
        uint32_t& w = words[f.word()];
        w = (w & ~(f.mask() << f.shift())) | ((value & f.mask()) << f.shift());
    }
};

struct AluInstruction : WideInstruction {
    // Vector MAXv and scalar MAXs with both write masks empty and all three
    // sources registers: an instruction that changes nothing. The emitter
    // writes it into every fresh slot before encoding, so an unused half of
    // a slot stays empty.
    static AluInstruction nop() {
        AluInstruction a;
        a.words[0] = 0x14000000u;
        a.words[1] = 0x00000000u;
        a.words[2] = 0xE2000000u;
        return a;
    }
};
static_assert(sizeof(AluInstruction) == 12);

struct FetchInstruction : WideInstruction {};
static_assert(sizeof(FetchInstruction) == 12);

// ---------------------------------------------------------------------------
// Operation tables

inline constexpr uint32_t VECTOR_OPCODE_COUNT = 30;
inline constexpr uint32_t SCALAR_OPCODE_COUNT = 50;
inline constexpr uint32_t VERTEX_DATA_FORMAT_COUNT = 61;

// Vector MAXv and scalar MAXs: the NOP halves.
inline constexpr uint32_t VECTOR_OPCODE_MAX = 2;
inline constexpr uint32_t SCALAR_OPCODE_MAX = 5;
// Scalar SETGTs: 1.0 when its one operand (source C at its w select) is
// above 0.0, else +0.0.
inline constexpr uint32_t SCALAR_OPCODE_SETGT = 8;
// Scalar opcodes that combine a register and a constant (42/43 multiply,
// 44/45 add, 46/47 subtract as emitted; the odd member for an odd register).
inline constexpr uint32_t SCALAR_OPCODE_FIRST_CONSTANT_FORM = 42;
inline constexpr uint32_t SCALAR_OPCODE_LAST_CONSTANT_FORM = 47;

struct MicrocodeOperation {
    const char* name;
    uint8_t sourceCount;
};

extern const MicrocodeOperation VECTOR_OPERATIONS[VECTOR_OPCODE_COUNT];
extern const MicrocodeOperation SCALAR_OPERATIONS[SCALAR_OPCODE_COUNT];
// Names of the control-flow opcodes 0-12 as listed.
extern const char* const CF_OPCODE_NAMES[13];
extern const char* const ALLOC_KIND_NAMES[4];
extern const char* const VERTEX_DATA_FORMAT_NAMES[VERTEX_DATA_FORMAT_COUNT];

// Name of fetch opcode 0-31, or null for an invalid one.
const char* fetchOpcodeName(uint32_t opcode);
constexpr bool isTextureFetchOpcode(uint32_t op) {
    return (op >= 1 && op <= 4) || (op >= 16 && op <= 19) || (op >= 24 && op <= 27);
}

// Texture filter fields: the names of their values, null where a value has
// none; `fromConstant` is the value that takes the setting from the fetch
// constant (never printed).
struct FilterNames {
    const char* label;
    const char* const* names;
    uint32_t count;
    uint32_t fromConstant;
};
extern const FilterNames MAG_FILTER_NAMES;
extern const FilterNames MIN_FILTER_NAMES;
extern const FilterNames MIP_FILTER_NAMES;
extern const FilterNames ANISO_FILTER_NAMES;
extern const FilterNames ARB_FILTER_NAMES;
extern const FilterNames VOL_MAG_FILTER_NAMES;
extern const FilterNames VOL_MIN_FILTER_NAMES;

// ---------------------------------------------------------------------------
// Operand encodings

// Builds a source swizzle byte from a select swizzle (byte i names the
// source component read for destination component i, 4 = unused). Unused
// components are first completed from xxxx, yyyy, zzzz, wwww, xyzw (the
// first that agrees with every used one), else select themselves; then
// component i stores (select_i - i) mod 4, so 0x00 is the identity.
uint8_t encodeSourceSwizzle(const uint8_t select[4]);
// The source component that component i of a swizzle byte reads.
constexpr uint32_t swizzleSelect(uint32_t swizzleByte, uint32_t i) {
    return (i + ((swizzleByte >> (2 * i)) & 3u)) & 3u;
}

// The register operand of scalar opcodes 42-47: bits 2-5 of the number go
// to word 1 bits 2-5, bit 1 to word 2 bit 29, bit 0 to the opcode's bit 0.
void packScalarConstantRegister(AluInstruction& alu, uint32_t baseOpcode, uint32_t reg);
uint32_t unpackScalarConstantRegister(const AluInstruction& alu);

// ---------------------------------------------------------------------------
// Program layout

// Bytes and 32-bit words of a program of `cfCount` control-flow and
// `aluFetchCount` ALU/fetch instructions (cfCount already padded to even).
constexpr uint32_t microcodeProgramBytes(uint32_t cfCount, uint32_t aluFetchCount) {
    return cfCount * CF_INSTRUCTION_BYTES + aluFetchCount * ALU_FETCH_INSTRUCTION_BYTES;
}
// The size test of the emitter: ALU/fetch instructions plus half the
// control-flow instructions must not exceed the target's limit.
constexpr bool fitsInstructionLimit(uint32_t cfCount, uint32_t aluFetchCount, uint32_t limit) {
    return aluFetchCount + cfCount / 2 <= limit;
}

// A program under construction, for tools and tests that assemble programs
// by hand: the control-flow instructions and the ALU/fetch instructions in
// clause order. Exec addresses are written relative to the ALU/fetch block;
// `finish` pads the control-flow block to an even count with a NOP and
// moves every exec address past it, as the emitter does with its own
// buffers.
class MicrocodeProgram {
public:
    // Appends and returns the index of the new instruction.
    uint32_t appendControlFlow(const CfInstruction& cf);
    uint32_t appendAluFetch(const WideInstruction& instruction);

    uint32_t controlFlowCount() const { return static_cast<uint32_t>(cf_.size()); }
    uint32_t aluFetchCount() const { return static_cast<uint32_t>(aluFetch_.size()); }
    CfInstruction& controlFlow(uint32_t i) { return cf_[i]; }
    const CfInstruction& controlFlow(uint32_t i) const { return cf_[i]; }
    const WideInstruction& aluFetch(uint32_t i) const { return aluFetch_[i]; }

    // Pads the control-flow block and relocates exec addresses; once only.
    void finish();
    bool finished() const { return finished_; }
    // The first ALU/fetch instruction's address once finished.
    uint32_t clauseBase() const { return (controlFlowCount() + 1) / 2; }

    uint32_t sizeInBytes() const {
        return microcodeProgramBytes(controlFlowCount(), aluFetchCount());
    }
    uint32_t sizeInWords() const { return sizeInBytes() / 4; }
    // The finished program as 32-bit words (little-endian).
    std::vector<uint32_t> words() const;

private:
    std::vector<CfInstruction> cf_;
    std::vector<WideInstruction> aluFetch_;
    bool finished_ = false;
};

}  // namespace zel
