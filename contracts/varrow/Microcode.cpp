// Varrow microcode: bit helpers, instruction builders, name tables and the
// program layout.
#include "contracts/varrow/Microcode.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace zel {

// The word copies below read the instruction bytes as a little-endian word.
static_assert(std::endian::native == std::endian::little,
              "microcode helpers assume a little-endian host");

// The helpers assemble the 32-bit window byte by byte, so no alignment is
// needed, and stop at the end of the buffer, so the window of a field near
// the end of a 6-byte control-flow instruction (or of a program) never
// reads or writes the bytes that follow it.
void writeMicrocodeBits(std::span<uint8_t> buffer, uint32_t position, uint32_t width,
                        uint32_t value) {
    // Positions count from 1, so position 1 is bit 0 of byte 0. Position 44 with width 4 gives
    // byte 5 and offset 3, which is bits 3 to 6 of the sixth byte. Position 0 would wrap in the
    // unsigned subtraction below and give a huge byte index.
    assert(position >= 1 && width >= 1 && width <= 32 && "bad microcode field");
    const uint32_t firstByte = (position - 1) / 8;
    const uint32_t offset = (position - 1) % 8;
    // The field has to lie inside four bytes counted from its first byte. A width of 25 or less
    // fits at each offset, while a 32-bit field must start on a byte boundary.
    assert(offset + width <= 32 && "field does not fit its 32-bit window");
    // Only the bytes the field itself touches must exist, not the whole window. Position 44 with
    // width 4 in a 6-byte instruction needs (3 + 4 + 7) / 8 = 1 byte from byte 5 on, which just
    // fits.
    assert(firstByte + (offset + width + 7) / 8 <= buffer.size() && "field lies past the buffer");
    // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined. The window
    // check has then already forced the offset to 0.
    const uint32_t mask = (width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u) << offset;
    if (firstByte + 4 <= buffer.size()) {
        // The whole window lies in the buffer: one unaligned little-endian word.
        uint32_t window;
        std::memcpy(&window, buffer.data() + firstByte, 4);
        // Neighbouring fields in the window are put back unchanged. Bits of the value above the
        // width are dropped without notice: 0x13 written to a 4-bit field stores 3.
        window = (window & ~mask) | ((value << offset) & mask);
        std::memcpy(buffer.data() + firstByte, &window, 4);
        return;
    }
    uint32_t window = 0;
    uint32_t bytes = 0;
    // The count of gathered bytes is kept, because the write-back below must cover exactly these
    // and no more.
    for (; bytes < 4 && firstByte + bytes < buffer.size(); ++bytes) {
        window |= static_cast<uint32_t>(buffer[firstByte + bytes]) << (8 * bytes);
    }
    window = (window & ~mask) | ((value << offset) & mask);
    for (uint32_t i = 0; i < bytes; ++i) {
        buffer[firstByte + i] = static_cast<uint8_t>(window >> (8 * i));
    }
}

// Counterpart of writeMicrocodeBits with the same position arithmetic. The result is right-aligned
// and zero-extended, so a caller that keeps a signed number in a field has to extend the sign
// itself.
uint32_t readMicrocodeBits(std::span<const uint8_t> buffer, uint32_t position, uint32_t width) {
    assert(position >= 1 && width >= 1 && width <= 32 && "bad microcode field");
    const uint32_t firstByte = (position - 1) / 8;
    const uint32_t offset = (position - 1) % 8;
    assert(offset + width <= 32 && "field does not fit its 32-bit window");
    uint32_t window = 0;
    if (firstByte + 4 <= buffer.size()) {
        std::memcpy(&window, buffer.data() + firstByte, 4);
    } else {
        // Fewer than four bytes are left; the window's upper bytes stay zero. For position 41 in a
        // 6-byte instruction only byte 5 is loaded.
        for (uint32_t i = 0; i < 4 && firstByte + i < buffer.size(); ++i) {
            window |= static_cast<uint32_t>(buffer[firstByte + i]) << (8 * i);
        }
    }
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    return (window >> offset) & mask;
}

// ---------------------------------------------------------------------------
// Control-flow builders

CfInstruction CfInstruction::exec(uint32_t opcode, uint32_t address, uint32_t count,
                                  uint32_t serialize) {
    // The address is counted from the first ALU or fetch instruction, as appendAluFetch() returns
    // it. MicrocodeProgram::finish() later adds the size of the control-flow block, so a caller
    // must not add it here.
    assert(isExecOpcode(opcode) && "not an exec opcode");
    CfInstruction cf;
    cf.set(CF_EXEC_ADDR, address);
    cf.set(CF_EXEC_CNT, count);
    cf.set(CF_EXEC_SERIALIZE, serialize);
    cf.set(CF_OPCODE, opcode);
    return cf;
}

// Unlike an exec address, the addresses given to the loop, call and jump builders are not adjusted
// by finish(), so they must already be final values.
CfInstruction CfInstruction::loopStart(uint32_t jumpAddress, uint32_t loopId) {
    CfInstruction cf;
    cf.set(CF_LOOP_JUMP_ADDRESS, jumpAddress);
    cf.set(CF_LOOP_ID, loopId);
    cf.set(CF_OPCODE, CF_LOOP_START);
    return cf;
}

CfInstruction CfInstruction::loopEnd(uint32_t startAddress, uint32_t loopId, bool predBreak,
                                     bool cond) {
    CfInstruction cf;
    cf.set(CF_LOOP_END_START_ADDRESS, startAddress);
    cf.set(CF_LOOP_END_ID, loopId);
    cf.set(CF_LOOP_END_PRED_BREAK, predBreak);
    cf.set(CF_LOOP_END_COND, cond);
    cf.set(CF_OPCODE, CF_LOOP_END);
    return cf;
}

CfInstruction CfInstruction::call(uint32_t target) {
    CfInstruction cf;
    cf.set(CF_CALL_TARGET, target);
    cf.set(CF_CALL_MARK, 1);
    cf.set(CF_OPCODE, CF_CALL);
    return cf;
}

CfInstruction CfInstruction::ret() {
    CfInstruction cf;
    cf.set(CF_OPCODE, CF_RETURN);
    return cf;
}

CfInstruction CfInstruction::jump(uint32_t target, bool force, uint32_t boolIndex, bool cond) {
    CfInstruction cf;
    cf.set(CF_JUMP_ADDR, target);
    cf.set(CF_JUMP_FORCE, force);
    cf.set(CF_JUMP_FW_ONLY, 1);
    cf.set(CF_JUMP_BOOL, boolIndex);
    cf.set(CF_JUMP_COND, cond);
    cf.set(CF_OPCODE, CF_JUMP);
    return cf;
}

CfInstruction CfInstruction::alloc(AllocKind kind, uint32_t size) {
    CfInstruction cf;
    cf.set(CF_ALLOC_SIZE, size);
    cf.set(CF_ALLOC_KIND, kind);
    cf.set(CF_OPCODE, CF_ALLOC);
    return cf;
}

// ---------------------------------------------------------------------------
// Name tables

// clang-format off
const MicrocodeOperation VECTOR_OPERATIONS[VECTOR_OPCODE_COUNT] = {
    {"ADDv", 2},           {"MULv", 2},             {"MAXv", 2},
    {"MINv", 2},           {"SETEv", 2},            {"SETGTv", 2},
    {"SETGTEv", 2},        {"SETNEv", 2},           {"FRACv", 1},
    {"TRUNCv", 1},         {"FLOORv", 1},           {"MULADDv", 3},
    {"CNDEv", 3},          {"CNDGTEv", 3},          {"CNDGTv", 3},
    {"DOT4v", 2},          {"DOT3v", 2},            {"DOT2ADDv", 3},
    {"CUBEv", 2},          {"MAX4v", 1},            {"PRED_SETE_PUSHv", 2},
    {"PRED_SETNE_PUSHv", 2}, {"PRED_SETGT_PUSHv", 2}, {"PRED_SETGTE_PUSHv", 2},
    {"KILLEv", 1},         {"KILLGTv", 1},          {"KILLGTEv", 1},
    {"KILLNEv", 1},        {"DSTv", 2},             {"MOVAv", 1},
};

// The names of 42-47 are the listing's vocabulary; as emitted the pairs are
// 42/43 multiply, 44/45 add and 46/47 subtract.
const MicrocodeOperation SCALAR_OPERATIONS[SCALAR_OPCODE_COUNT] = {
    {"ADDs", 1},           {"ADD_PREVs", 1},      {"MULs", 1},
    {"MUL_PREVs", 1},      {"MUL_PREV2s", 1},     {"MAXs", 1},
    {"MINs", 1},           {"SETEs", 1},          {"SETGTs", 1},
    {"SETGTEs", 1},        {"SETNEs", 1},         {"FRACs", 1},
    {"TRUNCs", 1},         {"FLOORs", 1},         {"EXP_IEEEs", 1},
    {"LOG_IEEEs", 1},      {"LOG_CLAMPs", 1},     {"RECIP_IEEEs", 1},
    {"RECIP_CLAMPs", 1},   {"RECIP_FFs", 1},      {"RECIPSQ_IEEEs", 1},
    {"RECIPSQ_CLAMPs", 1}, {"RECIPSQ_FFs", 1},    {"MOVAs", 1},
    {"MOVA_FLOORs", 1},    {"SUBs", 1},           {"SUB_PREVs", 1},
    {"PRED_SETEs", 1},     {"PRED_SETNEs", 1},    {"PRED_SETGTs", 1},
    {"PRED_SETGTEs", 1},   {"PRED_SET_INVs", 1},  {"PRED_SET_POPs", 1},
    {"PRED_SET_CLRs", 0},  {"PRED_SET_RESTOREs", 1}, {"KILLEs", 1},
    {"KILLGTs", 1},        {"KILLGTEs", 1},       {"KILLNEs", 1},
    {"KILLONEs", 1},       {"SQRT_IEEE", 1},      {"opcode_41", 0},
    {"ADD_CONST_0s", 2},   {"SUB_CONST_0s", 2},   {"MUL_CONST_0s", 2},
    {"ADD_CONST_1s", 2},   {"SUB_CONST_1s", 2},   {"MUL_CONST_1s", 2},
    {"SINs", 1},           {"COSs", 1},
};

// The entries carry no numbers, so their order alone ties a name to its opcode. The table ends at
// 12, and a larger value has to be rejected before the lookup.
const char* const CF_OPCODE_NAMES[13] = {
    "NOP",  "EXEC",     "EXEC_END", "EXEC_COND", "COND_EXEC_END", "COND_PRED_EXEC",
    "COND_PRED_EXEC_END", "loop", "loop_end", "CCALL", "ret", "JUMP", "ALLOC",
};

const char* const ALLOC_KIND_NAMES[4] = {"0", "POSITION", "PARAM/PIXEL", "MEMORY"};

// Adjacent string literals join in C++, so a lost comma would merge two names, shift the later
// ones down by one and leave a null pointer at the end without a compile error.
const char* const VERTEX_DATA_FORMAT_NAMES[VERTEX_DATA_FORMAT_COUNT] = {
    "FMT_1_reverse", "FMT_1", "FMT_8", "FMT_1_5_5_5", "FMT_5_6_5", "FMT_6_5_5",
    "FMT_8_8_8_8", "FMT_2_10_10_10", "FMT_8_A", "FMT_8_B", "FMT_8_8", "FMT_CR", "FMT_Y1",
    "FMT_SHADOW", "FMT_8_8_8_8_A", "FMT_4_4_4_4", "FMT_10_11_11", "FMT_11_11_10", "FMT_DXT1",
    "FMT_DXT2_3", "FMT_4_5", "FMT_DXV", "FMT_24_8", "FMT_24_8_FLOAT", "FMT_16", "FMT_16_16",
    "FMT_16_16_16_16", "FMT_16_EXPAND", "FMT_16_16_EXPAND", "FMT_16_16_16_16_EXPAND",
    "FMT_16_FLOAT", "FMT_16_16_FLOAT", "FMT_16_16_16_16_FLOAT", "FMT_32", "FMT_32_32",
    "FMT_32_32_32_32", "FMT_32_FLOAT", "FMT_32_32_FLOAT", "FMT_32_32_32_32_FLOAT",
    "FMT_32_AS_8", "FMT_32_AS_8_8", "FMT_16_MPEG", "FMT_16_16_MPEG", "FMT_8_INTERLACED",
    "FMT_32_AS_8_INTERLACED", "FMT_32_AS_8_8_INTERLACED", "FMT_16_INTERLACED",
    "FMT_16_MPEG_INTERLACED", "FMT_16_16_INTERLACED", "FMT_DXN", "FMT_8_8_8_8_AS_16_16_16_16",
    "FMT_DXT1_AS_16_16_16_16", "FMT_DXT2_3_AS_16_16_16_16", "FMT_DXT4_5_AS_16_16_16_16",
    "FMT_2_10_10_10_AS_16_16_16_16", "FMT_10_11_11_AS_16_16_16_16",
    "FMT_11_11_10_AS_16_16_16_16", "FMT_32_32_32_FLOAT", "FMT_DXT3A", "FMT_DXT5A", "FMT_CTX1",
};  // clang-format on

// The opcodes have gaps (5 to 15, 20 to 23, and from 28 on), hence a switch instead of a table. A
// gap yields null, which the caller must test before printing the name as a string.
const char* fetchOpcodeName(uint32_t opcode) {
    switch (opcode) {
        case 0: return "VFETCH";
        case 1: return "SAMPLE";
        case 2: return "SAMPLE_3DNOISE";
        case 3: return "SAMPLE_SHADOWMAP";
        case 4: return "SAMPLE_MS";
        case 16: return "GETBORDERCOLORFRACTION";
        case 17: return "GETCOMPTEXLOD";
        case 18: return "GETGRADIENT";
        case 19: return "GETWEIGHTS";
        case 24: return "SETTEXLOD";
        case 25: return "SETGRADIENTH";
        case 26: return "SETGRADIENTV";
        case 27: return "SETFILTER4WEIGHTS";
        default: return nullptr;
    }
}

namespace {
// A null entry marks a field value without a name. The filter tables are filled up with nulls to 4
// or 8 entries, so each value of a 2-bit or 3-bit index stays inside its table.
const char* const POINT_LINEAR_ARBITRARY[] = {"POINT", "LINEAR", "ARBITRARY", nullptr};
const char* const MIP_NAMES[] = {"POINT", "LINEAR", "BASEMAP", nullptr};
const char* const ANISO_NAMES[] = {"DISABLED", "MAX_1",  "MAX_2", "MAX_4",
                                   "MAX_8",    "MAX_16", nullptr, nullptr};
const char* const ARB_NAMES[] = {"FILTER2x4_SYM",  "FILTER2x4_ASYM", "FILTER4x2_SYM",
                                 "FILTER4x2_ASYM", "FILTER4x4_SYM",  "FILTER4x4_ASYM",
                                 nullptr,          nullptr};
const char* const VOL_NAMES[] = {"POINT", "LINEAR", nullptr, nullptr};
}  // namespace

// In each of these records the first number is the length of the name table and the second its
// last index, whose entry is null. Change them together with the table. The magnification and
// minification records share one table.
const FilterNames MAG_FILTER_NAMES{"MAG_FILTER", POINT_LINEAR_ARBITRARY, 4, 3};
const FilterNames MIN_FILTER_NAMES{"MIN_FILTER", POINT_LINEAR_ARBITRARY, 4, 3};
const FilterNames MIP_FILTER_NAMES{"MIP_FILTER", MIP_NAMES, 4, 3};
const FilterNames ANISO_FILTER_NAMES{"ANISO_FILTER", ANISO_NAMES, 8, 7};
const FilterNames ARB_FILTER_NAMES{"ARB_FILTER", ARB_NAMES, 8, 7};
const FilterNames VOL_MAG_FILTER_NAMES{"VOL_MAG_FILTER", VOL_NAMES, 4, 3};
const FilterNames VOL_MIN_FILTER_NAMES{"VOL_MIN_FILTER", VOL_NAMES, 4, 3};

// ---------------------------------------------------------------------------
// Operand encodings

uint8_t encodeSourceSwizzle(const uint8_t select[4]) {
    // The used components decide the completion in one pass: none used or
    // all reading one component k picks the replicate of k (the first
    // candidates), all reading their own component the identity; otherwise
    // no candidate agrees and an unused component selects itself.
    int first = -1;
    // Both flags start true and only a used component can clear them, so unused components never
    // stand in the way of a replicate or the identity.
    bool replicated = true;
    bool identity = true;
    for (int i = 0; i < 4; ++i) {
        // A select of 4 or more marks a component as unused.
        if (select[i] >= 4) continue;
        if (first < 0)
            first = select[i];
        else if (select[i] != first)
            replicated = false;
        if (select[i] != i) identity = false;
    }
    // The replicate is tested before the identity, and the order matters when one component is
    // used: {4, 4, 2, 4} satisfies both, and gives the replicate of component 2, byte 0xC6, not 0.
    if (first < 0 || replicated) {
        // Replicate k: field i holds (k - i) mod 4.
        const uint32_t k = first < 0 ? 0u : static_cast<uint32_t>(first);
        // For k = 0 the fields from i = 0 up are 0, 3, 2, 1, which makes 0x6C. That is also the
        // result when no component is used.
        uint8_t byte = 0;
        for (uint32_t i = 0; i < 4; ++i) byte |= static_cast<uint8_t>(((k - i) & 3u) << (2 * i));
        return byte;
    }
    // Each field holds the distance from its own component, so the identity is all zeros. {0, 1,
    // 4, 4} ends here.
    if (identity) return 0;
    uint8_t byte = 0;
    for (int i = 0; i < 4; ++i) {
        // {1, 0, 4, 4} is completed to {1, 0, 2, 3}; the fields are 1, 3, 0, 0 and the byte is
        // 0x0D. The mask with 3 turns the negative distance -1 into 3.
        const int full = select[i] < 4 ? select[i] : i;
        byte |= static_cast<uint8_t>(((full - i) & 3) << (2 * i));
    }
    return byte;
}

// The register number is split over three places: bits 2 to 5 stay at the same bits of word 1, bit
// 1 goes into ALU_SRC_C_IS_REGISTER and bit 0 into the low bit of the opcode. This is why opcodes
// 42 to 47 come in pairs. Register 39 with base 42 stores 0x24, 1 and opcode 43.
void packScalarConstantRegister(AluInstruction& alu, uint32_t baseOpcode, uint32_t reg) {
    assert(reg < 64 && "register number out of range");
    alu.words[1] = (alu.words[1] & ~0x3Cu) | (reg & 0x3Cu);
    alu.set(ALU_SRC_C_IS_REGISTER, (reg >> 1) & 1u);
    alu.set(ALU_SCALAR_OPCODE, (baseOpcode & ~1u) | (reg & 1u));
}

// Exact inverse of the packing: 0x24, 1 and opcode 43 give 0x24 | 2 | 1 = 39. It is meaningful
// only for the paired opcodes, since elsewhere these bits have other uses.
uint32_t unpackScalarConstantRegister(const AluInstruction& alu) {
    return (alu.words[1] & 0x3Cu) | (alu.get(ALU_SRC_C_IS_REGISTER) << 1) |
           (alu.get(ALU_SCALAR_OPCODE) & 1u);
}

// ---------------------------------------------------------------------------
// Program layout

uint32_t MicrocodeProgram::appendControlFlow(const CfInstruction& cf) {
    assert(!finished_ && "program already finished");
    cf_.push_back(cf);
    return static_cast<uint32_t>(cf_.size() - 1);
}

uint32_t MicrocodeProgram::appendAluFetch(const WideInstruction& instruction) {
    assert(!finished_ && "program already finished");
    // The index counts within the ALU and fetch instructions alone. The size of the control-flow
    // block is not known until finish().
    aluFetch_.push_back(instruction);
    return static_cast<uint32_t>(aluFetch_.size() - 1);
}

void MicrocodeProgram::finish() {
    // A second run would add the base to the exec addresses again.
    assert(!finished_ && "program already finished");
    // Two 6-byte instructions fill one 12-byte unit, so an even count lets the clauses start on a
    // unit boundary. The padding goes last and therefore moves no index already handed out.
    if (cf_.size() % 2 != 0) cf_.push_back(CfInstruction::nop());
    const uint32_t base =
        static_cast<uint32_t>(cf_.size() * CF_INSTRUCTION_BYTES / MICROCODE_UNIT_BYTES);
    // With five control-flow instructions, one NOP makes six, the base is 36 / 12 = 3, and an exec
    // at address 0 now points to unit 3.
    for (CfInstruction& cf : cf_) {
        if (isExecOpcode(cf.opcode())) cf.set(CF_EXEC_ADDR, cf.get(CF_EXEC_ADDR) + base);
    }
    finished_ = true;
}

std::vector<uint32_t> MicrocodeProgram::words() const {
    // Call finish() first: it supplies the padding and turns the exec addresses into program
    // positions, while this method copies the instructions as they stand.
    assert(cf_.size() % 2 == 0 && "control-flow block not padded");
    std::vector<uint32_t> out(sizeInWords());
    auto* bytes = reinterpret_cast<uint8_t*>(out.data());
    size_t at = 0;
    // Control flow has to come first and without gaps, because the base added in finish() assumes
    // exactly this layout.
    for (const CfInstruction& cf : cf_) {
        std::memcpy(bytes + at, cf.bytes, CF_INSTRUCTION_BYTES);
        at += CF_INSTRUCTION_BYTES;
    }
    for (const WideInstruction& w : aluFetch_) {
        std::memcpy(bytes + at, w.words, ALU_FETCH_INSTRUCTION_BYTES);
        at += ALU_FETCH_INSTRUCTION_BYTES;
    }
    return out;
}

}  // namespace zel
