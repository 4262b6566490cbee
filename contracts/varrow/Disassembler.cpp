// Microcode disassembler: the listing of a compiled program.
//
// The control-flow block has no stored length: the walk takes it from the
// first exec instruction, whose clause address is the first unit after the
// block. Before any instruction is read its bytes are checked against the
// program's length, so a malformed program (no exec, a clause inside the
// control-flow block or past the end) stops the listing with a message
// instead of a read past the buffer.
#include "contracts/varrow/Disassembler.h"

#include <cstring>
#include <initializer_list>

#include "contracts/compiler/ShaderInfo.h"

namespace zel {

namespace {

// Decodes a compiled shader's microcode into readable text. An entry function hands the buffer to
// disassemble, which stores its bounds, the flags and zeroed instruction counters in members that
// the helpers below share, so a listing has to start there. walkControlFlow then reads the
// control-flow instructions in order, and for a plain exec printClause decodes the units it points
// to as ALU or fetch instructions. Text leaves through print and the virtual vprint, so one walk
// can feed a stream or a string. A 0 from a helper that can fail is passed up and ends the
// listing.
constexpr const char* COMPONENT_LETTERS = "xyzw";
constexpr const char* INDENT = "    ";
// Indexed directly by the vertex fetch's constant select with no range check at the lookup, so the
// table relies on that field being at most two bits wide.
constexpr const char* CONSTANT_SELECT_NAMES[4] = {"L", "M", "H", "lod_reg_not_used"};
// Entry 0 is never read: the texture listing looks a name up only for a non-zero value. The lookup
// has no range check, so the field must stay within 0 to 3.
constexpr const char* REG_LOD_NAMES[4] = {"", "use_lod_reg_per_quad", "use_lod_reg_per_pixel", "0"};

uint32_t bit(uint32_t word, uint32_t n) { return (word >> n) & 1u; }
// The width must stay below 32, because the mask is built by shifting a 32-bit 1. For example
// bits(0xB08, 9, 3) is 5 and bits(0xB08, 6, 3) is 4.
uint32_t bits(uint32_t word, uint32_t first, uint32_t width) {
    return (word >> first) & ((1u << width) - 1u);
}

}  // namespace

MicrocodeDisassembler::~MicrocodeDisassembler() = default;

// The decoding methods write through here rather than to a stream, so a subclass changes the
// destination by overriding vprint alone.
void MicrocodeDisassembler::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

// A null stream falls back to standard output.
void MicrocodeStreamPrinter::vprint(const char* format, va_list args) {
    std::vfprintf(stream() != nullptr ? stream() : stdout, format, args);
}

// Formats twice: once without a buffer to learn the length, then into a string of exactly that
// size, so a long piece is not cut off. Pieces are appended to text, which keeps what was there
// before.
void MicrocodeStringPrinter::vprint(const char* format, va_list args) {
    va_list copy;
    // The measuring call uses up the argument list it is given, so it gets a copy and the original
    // stays valid for the second call.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative length is a formatting error and 0 is an empty piece; both add nothing.
    if (n <= 0) return;
    // One byte more than the length, because vsnprintf also writes a terminator. A 5-character
    // piece needs 6 bytes, and the resize below drops the terminator from the text again.
    std::string piece(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(piece.data(), piece.size(), format, args);
    piece.resize(static_cast<size_t>(n));
    text += piece;
}

// Tells whether to carry on after a bad selector: true means the listing continues. Callers
// therefore stop on "!result && !fail()".
bool MicrocodeDisassembler::fail() { return keepGoing_; }

// Prints nothing unless raw words were asked for, so callers can call it unconditionally at the
// place where the word belongs.
void MicrocodeDisassembler::printRawWord(uint32_t word) {
    if (flags_ & LIST_RAW_WORDS) print("0x%08X    //    ", word);
}

void MicrocodeDisassembler::printIndent() {
    if (flags_ & LIST_INDENT) print("%s", INDENT);
}

// Answers 1 for a complete listing and 0 when the program is malformed or a bad selector stopped
// it. The words are not copied, so the buffer must stay alive during the call. All per-listing
// state is set again here, which lets one printer list several programs in turn.
int MicrocodeDisassembler::disassemble(const uint32_t* words, uint32_t lengthInWords,
                                       uint32_t flags, FILE* stream, bool keepGoing) {
    flags_ = flags;
    keepGoing_ = keepGoing;
    stream_ = stream;
    bytes_ = reinterpret_cast<const uint8_t*>(words);
    // A null buffer counts as an empty program: the first bound check in the walk then fails and
    // reports it, and no byte is read.
    lengthInWords_ = words != nullptr ? lengthInWords : 0;
    byteLength_ = lengthInWords_ * 4;
    aluCounter_ = 0;
    fetchCounter_ = 0;
    endOfLastClause_ = 0;

    int result;
    // Two passes print the whole control-flow block first and the clauses after it; one pass puts
    // a clause directly below its exec. The second pass runs only if the first succeeded. The
    // counters need no reset between them, since the first pass prints no clauses.
    if (flags & LIST_TWO_PASSES) {
        result = walkControlFlow(true, false);
        if (result) result = walkControlFlow(false, true);
    } else {
        result = walkControlFlow(true, true);
    }
    if (!result) return 0;
    print("\n");
    return 1;
}

// Visits control-flow instructions from index 0 until the block's end is reached or a conditional
// exec is met. The two switches choose only what is printed; the checks on the block itself run in
// either pass. Answers 0 after reporting a malformed program.
int MicrocodeDisassembler::walkControlFlow(bool printControlFlow, bool printClauses) {
    // Signed and wider than the address, so that -1 can mean "not known yet" without clashing with
    // a 32-bit clause address.
    int64_t blockUnits = -1;  // the first exec's ADDR: the control-flow block's length
    for (uint32_t i = 0;; ++i) {
        // Two control-flow instructions share one unit, hence i / 2. With a first clause address
        // of 2, instructions 0 to 3 belong to the block and the walk ends at i = 4.
        if (blockUnits >= 0 && i / 2 == blockUnits) break;
        // Compares the end of the instruction, not its start. In a 3-word program (12 bytes)
        // instructions 0 and 1 fit at 6 bytes each, while instruction 2 would need 18 bytes and is
        // refused before the copy.
        if ((i + 1) * CF_INSTRUCTION_BYTES > byteLength_) {
            print(
                "\nMalformed program: control-flow instruction %u lies past the end of the program "
                "(%u words)%s\n",
                i, lengthInWords_, blockUnits < 0 ? "; no exec instruction was found" : "");
            return 0;
        }
        CfInstruction cf;
        // Instructions start at multiples of 6 bytes, so every second one is not word-aligned.
        // Copying the bytes avoids a misaligned read.
        std::memcpy(cf.bytes, bytes_ + i * CF_INSTRUCTION_BYTES, CF_INSTRUCTION_BYTES);
        const uint32_t opcode = cf.opcode();

        if (printControlFlow) {
            if (i > 0) print("\n");
            if (flags_ & LIST_RAW_WORDS) {
                // The words of the instruction's 12-byte pair that hold it; the
                // bound checked above covers them, as the length is whole words.
                const uint8_t* pair = bytes_ + (i / 2) * MICROCODE_UNIT_BYTES;
                uint32_t word;
                // The pair's middle word is shared by both instructions. The even one shows words
                // 0 and 1, the odd one only word 2, so no word is listed twice.
                if (i % 2 == 0) {
                    std::memcpy(&word, pair, 4);
                    printRawWord(word);
                    print("%02d ", i);
                    std::memcpy(&word, pair + 4, 4);
                    printRawWord(word);
                } else {
                    std::memcpy(&word, pair + 8, 4);
                    printRawWord(word);
                    print("%02d ", i);
                    printIndent();
                    print("              //    ");
                }
            } else {
                print("%02d ", i);
            }
            printIndent();
            printControlFlowText(cf, i);
        } else if (opcode == CF_ALLOC || opcode > CF_ALLOC) {
            printIndent();
        }

        if (!isExecOpcode(opcode)) continue;
        const uint32_t address = cf.get(CF_EXEC_ADDR);
        // Only the first exec fixes the block's length; later ones just name their own clauses.
        if (blockUnits < 0) {
            // The clause must start after this instruction.
            if (uint64_t(address) * MICROCODE_UNIT_BYTES < uint64_t(i + 1) * CF_INSTRUCTION_BYTES) {
                print(
                    "\nMalformed program: control-flow instruction %u: clause address 0x%x lies "
                    "inside the control-flow block\n",
                    i, address);
                return 0;
            }
            blockUnits = address;
        }
        // Leaves the loop with success, so neither the clause of a conditional exec nor anything
        // after it in the block is listed.
        if (opcode >= CF_EXEC_COND) break;  // conditional forms end the walk
        if (printClauses && !printClause(cf, i)) return 0;
    }
    return 1;
}

// Prints one instruction without a trailing newline, as the walk supplies the line breaks. Fields
// marked *** are listed only when they are non-zero, which keeps normal output short and makes
// unexpected bits stand out.
void MicrocodeDisassembler::printControlFlowText(const CfInstruction& cf, uint32_t index) {
    const uint32_t opcode = cf.opcode();
    switch (opcode) {
        case CF_NOP: print("NOP"); return;
        case CF_EXEC:
        case CF_EXEC_END:
            print("%s ", CF_OPCODE_NAMES[opcode]);
            print("ADDR(0x%x) ", cf.get(CF_EXEC_ADDR));
            print("CNT(0x%x) ", cf.get(CF_EXEC_CNT));
            if (uint32_t v = cf.get(CF_EXEC_SERIALIZE)) print("SERIALIZE(0x%x) ", v);
            if (uint32_t v = cf.get(CF_EXEC_VCACHE)) print("VCACHE(0x%x) ", v);
            if (uint32_t v = cf.get(CF_EXEC_RESERVED)) print("*** reserved = 0x%x", v);
            if (uint32_t v = cf.get(CF_EXEC_ADDRESSING)) print("addressing = 0x%x", v);
            return;
        // Conditional execs show their name only; their fields are not decoded.
        case CF_EXEC_COND:
        case CF_COND_EXEC_END:
        case CF_COND_PRED_EXEC:
        case CF_COND_PRED_EXEC_END: print("%s ", CF_OPCODE_NAMES[opcode]); return;
        case CF_LOOP_START:
            print("loop ");
            print("jump_address = 0x%x ", cf.get(CF_LOOP_JUMP_ADDRESS));
            if (uint32_t v = cf.get(CF_LOOP_RESERVED)) print("*** reserved = 0x%x ", v);
            print("loop_id = %d ", cf.get(CF_LOOP_ID));
            if (uint32_t v = cf.get(CF_LOOP_RESERVED2)) print("*** reserved2 = 0x%x ", v);
            print("addressing = 0x%x ", cf.get(CF_LOOP_ADDRESSING));
            return;
        case CF_LOOP_END:
            print("loop_end ");
            print("start_address = 0x%x ", cf.get(CF_LOOP_END_START_ADDRESS));
            if (uint32_t v = cf.get(CF_LOOP_END_RESERVED)) print("*** reserved = 0x%x ", v);
            print("loop_id = %d ", cf.get(CF_LOOP_END_ID));
            print("pred_break = 0x%x ", cf.get(CF_LOOP_END_PRED_BREAK));
            if (uint32_t v = cf.get(CF_LOOP_END_RESERVED2)) print("*** reserved2 = 0x%x ", v);
            print("\n");
            print("         pred_vector = 0x%x ", cf.get(CF_LOOP_END_PRED_VECTOR));
            if (uint32_t v = cf.get(CF_LOOP_END_RESERVED3)) print("*** reserved3 = 0x%x ", v);
            print("cond = %d ", cf.get(CF_LOOP_END_COND));
            print("addressing = 0x%x ", cf.get(CF_LOOP_END_ADDRESSING));
            return;
        case CF_CALL: print("CCALL (target = %d)", cf.get(CF_CALL_TARGET)); return;
        case CF_RETURN: print("ret "); return;
        case CF_JUMP: {
            const uint32_t target = cf.get(CF_JUMP_ADDR);
            print("JUMP ");
            print("ADDR(0x%x(%d)", target, target);
            if (cf.get(CF_JUMP_ABSOLUTE)) print("(ABSOLUTE)");
            print(") ");
            if (cf.get(CF_JUMP_FORCE)) print("FORCE_JMP ");
            if (uint32_t v = cf.get(CF_JUMP_RESERVED)) print("*** reserved = 0x%x ", v);
            if (cf.get(CF_JUMP_FW_ONLY)) print("FW_ONLY ");
            print("BOOL(0x%x) ", cf.get(CF_JUMP_BOOL));
            print("COND(0x%x) ", cf.get(CF_JUMP_COND));
            return;
        }
        case CF_ALLOC:
            print("ALLOC %s SIZE(0x%x)", ALLOC_KIND_NAMES[cf.get(CF_ALLOC_KIND)],
                  cf.get(CF_ALLOC_SIZE));
            if (uint32_t v = cf.get(CF_ALLOC_DEBUG)) print("*** debug = 0x%x ", v);
            return;
        default: print("unknown opcode = 0x%x ", opcode); return;
    }
    (void)index;
}

// Lists CNT units starting at ADDR and answers 0 if a unit lies outside the program or a fetch
// cannot be decoded. The ALU and fetch counters are members, so numbering runs on from one clause
// to the next.
int MicrocodeDisassembler::printClause(const CfInstruction& exec, uint32_t cfIndex) {
    const uint32_t address = exec.get(CF_EXEC_ADDR);
    const uint32_t count = exec.get(CF_EXEC_CNT);
    // Rounds down, so an incomplete unit at the end is never read: 10 words are 40 bytes and give
    // 3 units.
    const uint32_t availableUnits = byteLength_ / MICROCODE_UNIT_BYTES;
    // A fetch and a serialize bit per instruction in the serialize field and
    // one VCACHE bit each: they cover the first six instructions of a clause.
    // CNT counts up to 15; the instructions behind the fields read 0 for all
    // three bits, never bits of the neighbouring fields.
    const uint32_t serializeBits = exec.get(CF_EXEC_SERIALIZE);
    const uint32_t vcacheBits = exec.get(CF_EXEC_VCACHE);
    constexpr uint32_t SERIALIZED_INSTRUCTIONS = CF_EXEC_SERIALIZE.width / 2u;
    constexpr uint32_t VCACHE_INSTRUCTIONS = CF_EXEC_VCACHE.width;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t unit = address + i;
        // Checked per instruction, so the units that do fit are still listed before the message.
        // With ADDR 3, CNT 2 and 12 words, unit 3 is printed and unit 4 stops the listing.
        if (unit >= availableUnits) {
            print("Length and code parse disagree. Length = %d parse = %d\n", lengthInWords_,
                  (address + count) * ALU_FETCH_INSTRUCTION_WORDS);
            print(
                "Malformed program: the clause of control-flow instruction %u (ADDR 0x%x, CNT %u) "
                "ends past the end of the program (%u words); listing stopped\n",
                cfIndex, address, count, lengthInWords_);
            return 0;
        }
        WideInstruction instruction;
        std::memcpy(instruction.words, bytes_ + unit * MICROCODE_UNIT_BYTES, MICROCODE_UNIT_BYTES);

        print("\n");
        printRawWord(instruction.words[0]);
        print("%s", INDENT);
        // Even bits select fetch or ALU and odd bits mark serialization. A field of 0x9 (binary
        // 1001) makes instruction 0 an unserialized fetch and instruction 1 a serialized ALU
        // instruction.
        const bool isFetch = i < SERIALIZED_INSTRUCTIONS && bit(serializeBits, 2 * i);
        const bool serialize = i < SERIALIZED_INSTRUCTIONS && bit(serializeBits, 2 * i + 1);
        if (isFetch) {
            print("%4d %sFETCH: ", fetchCounter_++, serialize ? "(S)" : "   ");
            const bool vcache = i < VCACHE_INSTRUCTIONS && bit(vcacheBits, i);
            FetchInstruction fetch;
            std::memcpy(fetch.words, instruction.words, sizeof fetch.words);
            if (!printFetch(fetch, vcache)) return 0;
        } else {
            print("%4d %sALU: ", aluCounter_++, serialize ? "(S)" : "   ");
            AluInstruction alu;
            std::memcpy(alu.words, instruction.words, sizeof alu.words);
            printAlu(alu);
        }
    }
    endOfLastClause_ = address + count;
    // Can only be true for an empty clause, since the loop has already checked every unit of a
    // non-empty one. ADDR 5 with CNT 0 in a 12-word program gives 15 > 12: the mismatch is
    // reported, but the walk goes on.
    if ((address + count) * ALU_FETCH_INSTRUCTION_WORDS > lengthInWords_) {
        print("Length and code parse disagree. Length = %d parse = %d\n", lengthInWords_,
              (address + count) * ALU_FETCH_INSTRUCTION_WORDS);
    }
    return 1;
}

// An ALU instruction holds a vector and a scalar half, listed in that order with the raw words in
// between.
void MicrocodeDisassembler::printAlu(const AluInstruction& alu) {
    const uint32_t predicate = alu.get(ALU_PREDICATE);
    // Values 2 and 3 make the instruction conditional, and the low bit gives the wanted predicate:
    // 3 prints ?(p), 2 prints ?(!p). Values 0 and 1 print nothing.
    if (predicate == 2 || predicate == 3) print(" %s", (predicate & 1u) ? "?(p) " : "?(!p) ");
    printRawWord(alu.words[1]);
    printIndent();
    printVectorAlu(alu);
    const uint32_t vop = alu.get(ALU_VECTOR_OPCODE);
    // Source C is also the scalar half's operand. A three-source vector operation takes it, so the
    // scalar half is not listed. The bound test must come first, as it guards the table lookup.
    if (vop < VECTOR_OPCODE_COUNT && VECTOR_OPERATIONS[vop].sourceCount == 3) {
        if (flags_ & LIST_RAW_WORDS) {
            print("\n");
            printRawWord(alu.words[2]);
        }
    } else {
        printRawWord(alu.words[2]);
        printIndent();
        printScalarAlu(alu);
    }
}

void MicrocodeDisassembler::printVectorAlu(const AluInstruction& alu) {
    if (alu.get(ALU_LOW_POWER)) print("LOW_POWER\n");
    const uint32_t mask = alu.get(ALU_VECTOR_WRITE_MASK);
    const uint32_t vop = alu.get(ALU_VECTOR_OPCODE);
    // MAX with an empty write mask is how an idle vector half is encoded. Any other opcode is
    // listed even if its mask is empty.
    if (mask == 0 && vop == VECTOR_OPCODE_MAX) {
        print("NOPv");
        return;
    }
    uint32_t sourceCount = 0;
    if (vop < VECTOR_OPCODE_COUNT) {
        print("%s", VECTOR_OPERATIONS[vop].name);
        sourceCount = VECTOR_OPERATIONS[vop].sourceCount;
    } else {
        print("op %d", vop);  // undefined vector opcode: no sources are listed
    }
    printDestination(alu.get(ALU_VECTOR_DEST), mask, alu.get(ALU_EXPORT), alu.get(ALU_VECTOR_CLAMP),
                     alu.get(ALU_VECTOR_DEST_RELATIVE), alu.get(ALU_SCALAR_DEST_RELATIVE),
                     alu.get(ALU_SCALAR_WRITE_MASK));
    print("= ");
    for (uint32_t s = 0; s < sourceCount; ++s) {
        if (s > 0) print(", ");
        printAluSource(alu, static_cast<int>(s));
    }
}

void MicrocodeDisassembler::printScalarAlu(const AluInstruction& alu) {
    const uint32_t mask = alu.get(ALU_SCALAR_WRITE_MASK);
    const uint32_t sop = alu.get(ALU_SCALAR_OPCODE);
    const uint32_t dest = alu.get(ALU_SCALAR_DEST);
    // An idle scalar half prints nothing at all. Destination 16 is excepted, matching
    // printDestination, which shows register 16 even with an empty mask.
    if (mask == 0 && sop == SCALAR_OPCODE_MAX && dest != 16) return;
    print("\n               ");
    uint32_t sourceCount = 0;
    if (sop < SCALAR_OPCODE_COUNT) {
        print("%s ", SCALAR_OPERATIONS[sop].name);
        sourceCount = SCALAR_OPERATIONS[sop].sourceCount;
    } else {
        print("op %d ", sop);
    }
    const bool exportDest = alu.get(ALU_EXPORT);
    // Both halves of an export share one target, so the register number comes from the vector
    // destination and the scalar destination field is not used.
    if (exportDest) {
        printDestination(alu.get(ALU_VECTOR_DEST), mask, true, alu.get(ALU_SCALAR_CLAMP),
                         alu.get(ALU_VECTOR_DEST_RELATIVE), alu.get(ALU_SCALAR_DEST_RELATIVE),
                         alu.get(ALU_VECTOR_WRITE_MASK));
    } else {
        printDestination(dest, mask, false, alu.get(ALU_SCALAR_CLAMP),
                         alu.get(ALU_SCALAR_DEST_RELATIVE), alu.get(ALU_SCALAR_DEST_RELATIVE),
                         alu.get(ALU_VECTOR_WRITE_MASK));
    }
    print("= ");
    // These opcodes read a register and a constant together. The register number is packed into
    // other fields of the instruction, and the constant's index is the operand of source C.
    if (sop >= 44 && sop <= SCALAR_OPCODE_LAST_CONSTANT_FORM) {
        const bool literal = ((alu.words[1] >> 29) & 7u) == 1u;
        print("R%d.x, ", unpackScalarConstantRegister(alu));
        print(literal ? " K%d.w" : " C%d.w", alu.get(ALU_SRC_C_OPERAND));
    } else if (sourceCount >= 1) {
        printAluSource(alu, 2);
    }
}

// Prints the register or export target and its write mask. otherMask is the write mask of the
// other half of the instruction and matters only for exports, where the two masks together encode
// constant components.
void MicrocodeDisassembler::printDestination(uint32_t reg, uint32_t mask, bool exportDest,
                                             bool clamp, bool relative, bool bit14,
                                             uint32_t otherMask) {
    // The register field is six bits wide, so the absolute-value bars of a
    // destination never print; the test is kept as the listing defines it.
    const bool bars = reg & 0x80u;
    print(" ");
    if (bars) print("|");
    // Nothing is written, so a dash replaces the register.
    if (mask == 0 && reg != 16) {
        print("-");
        if (relative) print("+aL]");
    } else {
        const bool indexed = relative && !exportDest;
        print("%s%s%d", exportDest ? "export" : "R", indexed ? "[" : "", reg);
        if (indexed) print("+aL]");
    }
    // A full mask needs no suffix. Otherwise skipped components show as underscores: mask 5 prints
    // ".x_z_".
    if (!exportDest && mask != 15) {
        print(".");
        for (uint32_t c = 0; c < 4; ++c) {
            if (bit(mask, c)) {
                print("%c", COMPONENT_LETTERS[c]);
            } else {
                print("_");
            }
        }
    } else if (exportDest) {
        print(".");
        for (uint32_t c = 0; c < 4; ++c) {
            if (bit(mask, c)) {
                if (bit(otherMask, c)) {
                    print("1");
                } else {
                    print("%c", COMPONENT_LETTERS[c]);
                }
            } else if (bit(otherMask, c)) {
                print("_");
            } else {
                print(bit14 ? "0" : "_");
            }
        }
    }
    print(bars ? "| " : " ");
    if (clamp) print("CLAMP ");
}

// Source 0 is A, 1 is B, 2 is C. A constant source is the instruction's
// first or second constant counting A, B, C in order; word 1 bit 31
// addresses the first relatively, bit 30 the second.
void MicrocodeDisassembler::printAluSource(const AluInstruction& alu, int source) {
    static constexpr MicrocodeField IS_REGISTER[3] = {ALU_SRC_A_IS_REGISTER, ALU_SRC_B_IS_REGISTER,
                                                      ALU_SRC_C_IS_REGISTER};
    static constexpr MicrocodeField OPERAND[3] = {ALU_SRC_A_OPERAND, ALU_SRC_B_OPERAND,
                                                  ALU_SRC_C_OPERAND};
    static constexpr MicrocodeField NEGATE[3] = {ALU_SRC_A_NEGATE, ALU_SRC_B_NEGATE,
                                                 ALU_SRC_C_NEGATE};
    static constexpr MicrocodeField SWIZZLE[3] = {ALU_SRC_A_SWIZZLE, ALU_SRC_B_SWIZZLE,
                                                  ALU_SRC_C_SWIZZLE};
    const bool isRegister = alu.get(IS_REGISTER[source]);
    const uint32_t operand = alu.get(OPERAND[source]);
    const bool negate = alu.get(NEGATE[source]);
    const uint32_t swizzle = alu.get(SWIZZLE[source]);
    const uint32_t addressing = (alu.words[1] >> 29) & 7u;
    // The value 1 means bit 29 is set while both relative bits, 30 and 31, are clear. Constant
    // operands are then literals, printed as k[n] instead of C n.
    if (!isRegister && addressing == 1u) {
        printLiteralSource(operand, negate, swizzle);
        return;
    }
    uint32_t constantsBefore = 0;
    // Counts the constants among the earlier sources to pick the right relative bit. With A a
    // register and B and C constants, B finds 0 and uses the first bit, C finds 1 and uses the
    // second.
    for (int s = 0; s < source; ++s) constantsBefore += alu.get(IS_REGISTER[s]) == 0;
    const bool constantRelative =
        !isRegister && (constantsBefore == 0 ? alu.get(ALU_FIRST_CONST_RELATIVE)
                                             : alu.get(ALU_SECOND_CONST_RELATIVE));
    printSource(isRegister, operand, constantRelative, alu.get(ALU_CONST_ADDRESS_A0), negate,
                swizzle);
}

// A zero field prints no suffix.
void MicrocodeDisassembler::printSwizzle(uint32_t swizzle) {
    if (swizzle == 0) return;
    print(".");
    for (uint32_t c = 0; c < 4; ++c) print("%c", COMPONENT_LETTERS[swizzleSelect(swizzle, c)]);
}

// For a register, operand bit 7 asks for the absolute value, bit 6 for relative addressing, and
// the low six bits are the number: 0xC5 prints |R[5+aL]|. For a constant all the bits are the
// index, so 0x85 is C133.
void MicrocodeDisassembler::printSource(bool isRegister, uint32_t operand, bool constantRelative,
                                        bool a0, bool negate, uint32_t swizzle) {
    const bool absolute = isRegister && (operand & 0x80u);
    if (negate) print("-");
    if (absolute) print("|");
    if (!isRegister) {
        print("C%s%d", constantRelative ? "[" : "", operand);
        if (constantRelative) print(a0 ? "+a0]" : "+aL]");
    } else {
        const bool relative = operand & 0x40u;
        print("R%s%d%s", relative ? "[" : "", operand & 0x3Fu, relative ? "+aL]" : "");
    }
    printSwizzle(swizzle);
    if (absolute) print("|");
}

// Unlike a plain constant, a literal's operand uses bit 7 for the absolute value and only the low
// six bits as index: 0x85 prints |k[5]|.
void MicrocodeDisassembler::printLiteralSource(uint32_t operand, bool negate, uint32_t swizzle) {
    const bool absolute = operand & 0x80u;
    if (negate) print("-");
    if (absolute) print("|");
    print("k[%d", operand & 0x3Fu);
    print("]");
    printSwizzle(swizzle);
    if (absolute) print("|");
}

// Prints one component selector. Kind 0 is a destination, which also allows the constants 0 and 1
// (values 4 and 5) and a masked component (7). Any other kind is a source, which allows only 0 to
// 3. Answers 0 for a bad value after printing a mark or message; the caller decides whether to go
// on.
int MicrocodeDisassembler::printSel(uint32_t value, int kind) {
    if (kind == 0) {
        if (value < 4) {
            print("%c", COMPONENT_LETTERS[value]);
        } else if (value == 4) {
            print("0");
        } else if (value == 5) {
            print("1");
        } else if (value == 7) {
            print("_");
        } else if (value == 6) {
            print("?");
            return 0;
        } else {
            print("\nDisassembler passed bad value to PrintSel( value, IS_DST).\n");
            return 0;
        }
        return 1;
    }
    if (value < 4) {
        print("%c", COMPONENT_LETTERS[value]);
        return 1;
    }
    print("\nDisassembler passed bad value to PrintSel( value, IS_SRC).\n");
    return 0;
}

int MicrocodeDisassembler::printFetch(const FetchInstruction& fetch, bool vcache) {
    // Bit 31 of word 1 makes the fetch conditional, and bit 31 of word 2 gives the predicate value
    // it waits for.
    if (bit(fetch.words[1], 31)) print(" %s ", bit(fetch.words[2], 31) ? "?(p) " : "?(!p) ");
    printRawWord(fetch.words[1]);
    printIndent();
    const uint32_t opcode = fetch.get(FETCH_OPCODE);
    if (opcode == 0) return printVertexFetch(fetch, vcache);
    if (isTextureFetchOpcode(opcode)) return printTextureFetch(fetch);
    // An unknown fetch opcode is not an error: it answers 1, so the rest of the clause is still
    // listed.
    print(" ?? some other fetch ");
    return 1;
}

int MicrocodeDisassembler::printVertexFetch(const FetchInstruction& fetch, bool vcache) {
    int result = 1;
    print("VFETCH R%d.", fetch.get(FETCH_DEST_REGISTER));
    const uint32_t swizzle = fetch.get(VFETCH_DEST_SWIZZLE);
    for (uint32_t c = 0; c < 4; ++c) {
        // Three bits per component, lowest first. A swizzle of 0xB08 holds 0, 1, 4 and 5, and
        // prints "xy01".
        result = printSel(bits(swizzle, 3 * c, 3), 0);
        if (!result && !fail()) return 0;
    }
    if (fetch.get(FETCH_DEST_RELATIVE)) print(" REL ");
    print(" = ");
    printSource(true, fetch.get(FETCH_SOURCE_REGISTER) | (fetch.get(FETCH_SOURCE_RELATIVE) << 7),
                false, false, false, 0);
    print(".");
    result = printSel(fetch.get(VFETCH_SRC_SELECT), 1);
    if (!result && !fail()) return 0;
    if (fetch.get(FETCH_VALID)) print(" FETCH_VALID ");
    print(" F%d.%s", fetch.get(FETCH_CONSTANT_INDEX),
          CONSTANT_SELECT_NAMES[fetch.get(VFETCH_CONSTANT_SELECT)]);
    print(" STRIDE(0x%x) OFFSET(0x%x)\n", fetch.get(VFETCH_STRIDE), fetch.get(VFETCH_OFFSET));
    printRawWord(fetch.words[2]);
    printIndent();
    // Most of these flags are reported when clear, not when set: a clear signed bit prints
    // UNSIGNED and a clear integer bit prints REP_FRACT. The index mode always prints one of its
    // two forms.
    print("                 %s%s%s%s\n",
          fetch.get(VFETCH_SIGNED) ? "" : "FORMAT_COMP_ALL(UNSIGNED) ",
          fetch.get(VFETCH_INTEGER) ? "" : "NUM_FORMAT_ALL(REP_FRACT) ",
          fetch.get(VFETCH_INDEX_MODE_OGL) ? "MODE(OGL) " : "MODE(DX) ",
          fetch.get(VFETCH_NO_INDEX_ROUND) ? "" : "INDEX_ROUND(ROUND) ");
    const uint32_t format = fetch.get(VFETCH_DATA_FORMAT);
    if (format < VERTEX_DATA_FORMAT_COUNT) {
        print("                 DATA_FORMAT(%s) ", VERTEX_DATA_FORMAT_NAMES[format]);
    } else {
        print("                 DATA_FORMAT(invalid %d) ", format);
    }
    // The mini or full fetch fields are shown only if the exec's VCACHE bit for this instruction
    // is set. The count is stored less one, so a field of 3 prints MOM_COUNT(4).
    if (vcache) {
        if (fetch.get(VFETCH_MINI_FETCH)) {
            print("BABY ");
        } else {
            print("MOM_COUNT(%d) ", fetch.get(VFETCH_FULL_COUNT) + 1);
        }
    }
    if (fetch.get(VFETCH_EXP_ADJUST)) print("EXP_ADJUST_ALL ");
    // Without keepGoing_ a bad selector has already returned above, so reaching this point answers
    // 1 in either case.
    return keepGoing_ ? 1 : result;
}

int MicrocodeDisassembler::printTextureFetch(const FetchInstruction& fetch) {
    int result = 1;
    print("%s R%d%s.", fetchOpcodeName(fetch.get(FETCH_OPCODE)), fetch.get(FETCH_DEST_REGISTER),
          fetch.get(FETCH_DEST_RELATIVE) ? "rel " : "");
    const uint32_t swizzle = fetch.get(TFETCH_DEST_SWIZZLE);
    for (uint32_t c = 0; c < 4; ++c) {
        result = printSel(bits(swizzle, 3 * c, 3), 0);
        if (!result && !fail()) return 0;
    }
    print(" = ");
    printSource(true, fetch.get(FETCH_SOURCE_REGISTER) | (fetch.get(FETCH_SOURCE_RELATIVE) << 7),
                false, false, false, 0);
    print(".");
    // Source coordinates use three separate select fields, checked as sources, so the constants
    // allowed in the destination swizzle are refused here.
    for (const MicrocodeField& select :
         {TFETCH_SRC_SELECT_X, TFETCH_SRC_SELECT_Y, TFETCH_SRC_SELECT_Z}) {
        result = printSel(fetch.get(select), 1);
        if (!result && !fail()) return 0;
    }
    if (fetch.get(FETCH_VALID)) {
        print(" FETCH_VALID(%d) ", 1);
    } else {
        print(" ");
    }
    print(" CONST(%d) ", fetch.get(FETCH_CONSTANT_INDEX));
    if (fetch.get(TFETCH_UNNORMALIZED)) print(" TEX_COORD_NORM(UNNORMALIZED) ");
    struct Filter {
        const MicrocodeField& field;
        const FilterNames& names;
    };
    const Filter filters[] = {
        {TFETCH_MAG_FILTER, MAG_FILTER_NAMES},
        {TFETCH_MIN_FILTER, MIN_FILTER_NAMES},
        {TFETCH_MIP_FILTER, MIP_FILTER_NAMES},
        {TFETCH_ANISO_FILTER, ANISO_FILTER_NAMES},
        {TFETCH_ARB_FILTER, ARB_FILTER_NAMES},
        {TFETCH_VOL_MAG_FILTER, VOL_MAG_FILTER_NAMES},
        {TFETCH_VOL_MIN_FILTER, VOL_MIN_FILTER_NAMES},
    };
    for (const Filter& filter : filters) {
        const uint32_t value = fetch.get(filter.field);
        // This value leaves the filter to the fetch constant, so the instruction overrides nothing
        // and nothing is printed.
        if (value == filter.names.fromConstant) continue;
        // Covers both a value past the table and a null entry inside it; either is printed as a
        // number.
        const char* name = value < filter.names.count ? filter.names.names[value] : nullptr;
        if (name != nullptr) {
            print("%s(%s) ", filter.names.label, name);
        } else {
            print("%s(%d) ", filter.names.label, value);  // a value without a name
        }
    }
    // Printed when the bit is clear, as is CENTROID below, so an instruction with all bits zero
    // lists both.
    if (!fetch.get(TFETCH_USE_COMPUTED_LOD)) print("COMPUTED_LOD(UNUSED) ");
    if (uint32_t lod = fetch.get(TFETCH_REG_LOD)) print("REG_LOD(%s) ", REG_LOD_NAMES[lod]);
    if (fetch.get(TFETCH_USE_REG_GRADIENTS)) print("REG_GRADIENTS(USE) ");
    if (!fetch.get(TFETCH_NOT_CENTROID)) print("CENTROID ");
    // Reserved bits and offsets appear as bare numbers, and only when non-zero, so a printed
    // number does not show which field it came from.
    for (const MicrocodeField& f : {TFETCH_RESERVED_A, TFETCH_RESERVED_B, TFETCH_OFFSET_X,
                                    TFETCH_OFFSET_Y, TFETCH_OFFSET_Z}) {
        if (uint32_t v = fetch.get(f)) print("%d ", v);
    }
    if (flags_ & LIST_RAW_WORDS) {
        print("\n");
        printRawWord(fetch.words[2]);
    }
    printIndent();
    return keepGoing_ ? 1 : result;
}

// Lists in one pass without raw words or indents and stops at the first bad selector. The stream
// must not be null, because the frame is written to it directly. The closing rule is printed on
// failure too, and the result tells the two cases apart.
int printHardwareListing(FILE* stream, const uint32_t* microcode, uint32_t sizeInBytes) {
    std::fprintf(
        stream,
        "\n---------------------------- Hardware ----------------------------------------\n");
    MicrocodeStreamPrinter printer;
    // The size is turned into whole words; up to three leftover bytes are ignored.
    const int result = printer.disassemble(microcode, sizeInBytes / 4, 0, stream, false);
    std::fprintf(
        stream,
        "\n--------------------------------------------------------------------------------\n\n");
    return result;
}

int printHardwareListing(FILE* stream, const ShaderInfo& info) {
    uint32_t bytes = info.microcodeSize;
    // The stored size is checked against the array it describes, so a record with a wrong size
    // still lists the words it holds and no read goes past the array.
    if (bytes > sizeof info.microcode) {
        std::fprintf(stream,
                     "\nMicrocode size %u bytes exceeds the record's %u bytes; listing the "
                     "record's words only\n",
                     bytes, static_cast<uint32_t>(sizeof info.microcode));
        bytes = sizeof info.microcode;
    }
    return printHardwareListing(stream, info.microcode, bytes);
}

}  // namespace zel
