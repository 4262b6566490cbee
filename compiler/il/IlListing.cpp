// IL instruction decoding and the readable listing of an IL token stream.
//
// ilDecodeInstruction walks one instruction by the grammar of the token
// stream as the IL reader takes it: instruction token, extra instruction
// tokens by the opcode's rule, destination, sources and trailing tokens by
// the opcode's record, and the data block and comment words; the end token
// stands alone. Every read is checked against the end of the given tokens
// first, so malformed or unterminated input gives an error and never a read
// out of bounds. listIlProgram prints one line per instruction; tests and
// debug dumps compare these lines.
#include "compiler/il/il.h"

#include <cinttypes>
#include <cstdio>

namespace zel {

namespace il {
namespace {

// The capacity comes from the array itself, so the check in ilDecodeInstruction follows a change
// of its size.
constexpr uint32_t MAX_PARTS = sizeof(IlDecodedInstruction::parts) / sizeof(IlDecodedOperand);

// A bounded cursor over the tokens of one program.
class TokenCursor {
public:
    // The position may lie at or past the end: the first read then fails. skip subtracts the
    // position from the size, so it needs a position inside the tokens, which a successful read
    // before it ensures.
    TokenCursor(std::span<const uint32_t> tokens, uint32_t position)
        : tokens_(tokens), position_(position) {}

    // A failed read changes neither the token nor the position, so position() then names the place
    // where the absent token would have stood.
    bool read(uint32_t& token) {
        if (position_ >= tokens_.size()) return false;
        token = tokens_[position_++];
        return true;
    }
    // The count is compared with what remains, not added to the position first: a count taken from
    // the stream, such as 0xFFFFFFFF, would wrap the sum and pass. A failed skip moves nothing.
    bool skip(uint32_t count) {
        if (count > tokens_.size() - position_) return false;
        position_ += count;
        return true;
    }
    uint32_t position() const { return position_; }

private:
    std::span<const uint32_t> tokens_;
    uint32_t position_;
};

bool inList(uint32_t op, std::initializer_list<uint32_t> list) {
    for (uint32_t v : list)
        if (v == op) return true;
    return false;
}

// Extra instruction tokens of `token` (after the sub-opcode rewrite) and
// the number of source operands they add.
struct ExtraRule {
    // Bit numbers, not masks, in the order in which their tokens follow the instruction token.
    // Only the first `count` entries mean anything.
    uint32_t bits[4];
    uint32_t count;
    uint32_t addsSourcesBit;  // 0 none
};

ExtraRule extraRule(uint32_t opcode) {
    // Each set bit announces one token, and the token of bit 28 also brings two more sources. With
    // bits 31 and 28 set, two extra tokens follow, the one for bit 31 first, and the source count
    // grows by 2.
    if (inList(opcode, {IL_OPCODE_134, IL_OPCODE_136, IL_OPCODE_137, IL_OPCODE_138, IL_OPCODE_139,
                        IL_OPCODE_140, IL_OPCODE_141, IL_OPCODE_199, IL_OPCODE_201, IL_OPCODE_289,
                        IL_OPCODE_290, IL_OPCODE_291, IL_OPCODE_316, IL_OPCODE_317, IL_OPCODE_318}))
        return {{31, 30, 29, 28}, 4, 28};
    if (opcode == IL_OPCODE_135) return {{28}, 1, 28};
    if (opcode == IL_OPCODE_200 || opcode == IL_OPCODE_207) return {{26}, 1, 26};
    // These take no extra tokens whatever their bits say. A data instruction gets here only with
    // bit 31 clear; the data block form has returned before the rule is asked for.
    if (inList(opcode,
               {IL_OPCODE_212, IL_OPCODE_213, IL_OPCODE_125, IL_OPCODE_128, IL_OPCODE_DATA}))
        return {{}, 0, 0};
    return {{31, 30}, 2, 0};
}

// The first token alone tells which words follow, and their order is fixed: modifier, address
// words, immediate. Reading them in another order would assign the words to the wrong fields and
// lose the start of the next operand. Fields of absent words keep their initial values.
IlDecodeError readSourcePart(TokenCursor& cursor, IlDecodedOperand& part) {
    if (!cursor.read(part.token)) return IlDecodeError::TRUNCATED;
    if (ilHasModifier(part.token) && !cursor.read(part.modifier)) return IlDecodeError::TRUNCATED;
    switch (ilRelativeMode(part.token)) {
        case IL_RELATIVE_NONE: break;
        case IL_RELATIVE_ADDRESS_TOKEN:
            if (!cursor.read(part.addressToken)) return IlDecodeError::TRUNCATED;
            break;
        // A source's address operand takes two words even when its token announces no modifier;
        // readDestination asks the token instead. The two must stay different, or the operands
        // behind come out shifted.
        case IL_RELATIVE_ADDRESS_OPERAND:
            if (!cursor.read(part.addressToken) || !cursor.read(part.addressModifier))
                return IlDecodeError::TRUNCATED;
            break;
        // An undefined mode leaves the operand's length unknown, so decoding cannot go on behind
        // it.
        default: return IlDecodeError::BAD_OPERAND;
    }
    if (ilHasImmediate(part.token) && !cursor.read(part.immediate)) return IlDecodeError::TRUNCATED;
    return IlDecodeError::NONE;
}

// Differs from a source in two ways: an extra token may stand between the modifier and the address
// words, and a relative address is read as an operand with optional words of its own.
IlDecodeError readDestination(TokenCursor& cursor, IlDecodedOperand& dst) {
    if (!cursor.read(dst.token)) return IlDecodeError::TRUNCATED;
    if (ilHasModifier(dst.token) && !cursor.read(dst.modifier)) return IlDecodeError::TRUNCATED;
    if (ilDestinationHasExtraToken(dst.token) && !cursor.read(dst.extraToken))
        return IlDecodeError::TRUNCATED;
    switch (ilRelativeMode(dst.token)) {
        case IL_RELATIVE_NONE: break;
        case IL_RELATIVE_ADDRESS_TOKEN:
            if (!cursor.read(dst.addressToken)) return IlDecodeError::TRUNCATED;
            break;
        case IL_RELATIVE_ADDRESS_OPERAND: {
            if (!cursor.read(dst.addressToken)) return IlDecodeError::TRUNCATED;
            const uint32_t address = dst.addressToken;
            if (ilHasModifier(address) && !cursor.read(dst.addressModifier))
                return IlDecodeError::TRUNCATED;
            // The address's second part and immediate are read only to move the cursor past them.
            // They are not kept, so the listing does not show them.
            uint32_t ignored = 0;
            if (ilHasSecondPart(address) && ilRelativeMode(address) == 0 && !cursor.read(ignored))
                return IlDecodeError::TRUNCATED;
            if (ilHasImmediate(address) && !cursor.read(ignored)) return IlDecodeError::TRUNCATED;
            break;
        }
        default: return IlDecodeError::BAD_OPERAND;
    }
    if (ilHasImmediate(dst.token) && !cursor.read(dst.immediate)) return IlDecodeError::TRUNCATED;
    return IlDecodeError::NONE;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out an error added
// without a text. The last return serves values outside the enum.
const char* ilDecodeErrorText(IlDecodeError error) {
    switch (error) {
        case IlDecodeError::NONE: return "no error";
        case IlDecodeError::TRUNCATED: return "instruction runs past the end of the tokens";
        case IlDecodeError::BAD_HEADER: return "malformed program header";
        case IlDecodeError::BAD_OPCODE: return "opcode outside the opcode table";
        case IlDecodeError::BAD_OPERAND:
            return "operand with an undefined relative-addressing mode";
        case IlDecodeError::TOO_LONG: return "instruction longer than 128 tokens";
        case IlDecodeError::MISSING_END: return "tokens end before the end instruction";
    }
    return "unknown error";
}

// `out` is reset first, so one object can serve for many calls. On success out.length is the
// distance to the next instruction; on failure `out` is only partly filled. errorPosition may be
// null and is written on failure only.
IlDecodeError ilDecodeInstruction(std::span<const uint32_t> tokens, uint32_t position,
                                  IlDecodedInstruction& out, uint32_t* errorPosition) {
    out = IlDecodedInstruction{};
    out.first = position;
    TokenCursor cursor(tokens, position);
    auto fail = [&](IlDecodeError error) {
        if (errorPosition) *errorPosition = cursor.position();
        return error;
    };

    if (!cursor.read(out.token)) return fail(IlDecodeError::TRUNCATED);
    uint32_t opcode = ilOpcode(out.token);
    const uint32_t control = ilControl(out.token);
    // The look-up comes before the range test, so it has to take whatever number the token holds;
    // null means that there is no record.
    const IlOpcodeRecord* record = ilOpcodeRecord(opcode);
    // 342 and above are never written: they exist only inside a reader.
    if (opcode >= IL_OPCODE_NONE || !record) {
        // The cursor already stands behind the instruction token here, so the instruction's own
        // position is reported instead of the cursor's, as `fail` would do.
        if (errorPosition) *errorPosition = position;
        return IlDecodeError::BAD_OPCODE;
    }
    if (record->opcodeClass == IL_CLASS_SUB_OPCODE) {
        // Only the five matrix sub-opcodes 344-348 are real instructions.
        if (control > 4) {
            if (errorPosition) *errorPosition = position;
            return IlDecodeError::BAD_OPCODE;
        }
        // The control field picks the real opcode, and everything below goes by that opcode's
        // record. out.token keeps the written opcode, by which the listing recognises the rewrite.
        // The range test has to stay above this step, because it would reject the rewritten
        // number.
        opcode = IL_SUB_OPCODE_BASE + control;
        record = ilOpcodeRecord(opcode);
    }
    out.opcode = opcode;

    // The end token is the whole instruction: the reader stops at it, so its
    // bits 30 and 31 announce no extra tokens and nothing behind it is read.
    if (opcode == IL_OPCODE_END) {
        out.length = 1;
        return IlDecodeError::NONE;
    }

    // Data block: a count and that many words, no operands.
    if (opcode == IL_OPCODE_DATA && (out.token & IL_INSTRUCTION_EXTRA_31)) {
        // dataFirst indexes the whole token stream, not the instruction. For a block at token 10
        // with a count of 3, the count is token 11, dataFirst is 12 and the length is 5. The block
        // returns before the 128-token limit is applied, so only the end of the tokens bounds it.
        if (!cursor.read(out.dataCount)) return fail(IlDecodeError::TRUNCATED);
        out.dataFirst = cursor.position();
        if (!cursor.skip(out.dataCount)) return fail(IlDecodeError::TRUNCATED);
        out.length = cursor.position() - position;
        return IlDecodeError::NONE;
    }

    uint32_t sources = record->sourceCount();
    const ExtraRule rule = extraRule(opcode);
    for (uint32_t i = 0; i < rule.count; ++i) {
        if (!(out.token & (1u << rule.bits[i]))) continue;
        if (!cursor.read(out.extras[out.extraCount++])) return fail(IlDecodeError::TRUNCATED);
        // An addsSourcesBit of 0 matches nothing, since no rule counts bit 0 among its bits.
        if (rule.bits[i] == rule.addsSourcesBit) sources += 2;
    }

    // At most one destination is decoded, even if the record gives a higher count.
    out.destinationCount = record->destinationCount() ? 1 : 0;
    if (out.destinationCount) {
        if (IlDecodeError e = readDestination(cursor, out.destination); e != IlDecodeError::NONE)
            return fail(e);
    }
    out.sourceCount = sources;
    // Parts of all sources lie one after another in out.parts, so partCount may exceed
    // sourceCount: three sources of which one has two parts give 3 and 4. isSecondPart tells where
    // a source goes on.
    for (uint32_t s = 0; s < sources; ++s) {
        // Bit 25 of a source's first part announces its second part.
        for (uint32_t partIndex = 0; partIndex < 2; ++partIndex) {
            // Tested before the slot is taken, so partCount never passes the array's end.
            if (out.partCount >= MAX_PARTS) return fail(IlDecodeError::TOO_LONG);
            IlDecodedOperand& part = out.parts[out.partCount++];
            part.isSecondPart = partIndex == 1;
            if (IlDecodeError e = readSourcePart(cursor, part); e != IlDecodeError::NONE)
                return fail(e);
            if (!ilHasSecondPart(part.token)) break;
        }
    }

    // For these two opcodes the control field can raise the record's count but not lower it: a
    // record of 1 with control 4 gives 4 tokens, with control 0 it stays 1.
    uint32_t trailing = record->trailingTokenCount();
    if ((opcode == IL_OPCODE_212 || opcode == IL_OPCODE_213) && control > trailing)
        trailing = control;
    out.trailingFirst = cursor.position();
    out.trailingCount = trailing;
    if (trailing > IL_MAX_INSTRUCTION_TOKENS) return fail(IlDecodeError::TOO_LONG);
    if (!cursor.skip(trailing)) return fail(IlDecodeError::TRUNCATED);
    // The limit covers the tokens from the instruction token to the last trailing one. Comment
    // words come after this test and do not count towards it.
    if (cursor.position() - position > IL_MAX_INSTRUCTION_TOKENS)
        return fail(IlDecodeError::TOO_LONG);

    // The low 16 bits of the last trailing token give the number of comment words: 0x00010005
    // means 5. Without a trailing token the token before the cursor would be something else, hence
    // the test for more than 0.
    if (opcode == IL_OPCODE_COMMENT && trailing > 0) {
        out.dataCount = tokens[cursor.position() - 1] & 0xFFFF;
        out.dataFirst = cursor.position();
        if (!cursor.skip(out.dataCount)) return fail(IlDecodeError::TRUNCATED);
    }
    out.length = cursor.position() - position;
    return IlDecodeError::NONE;
}

namespace {

// Appends to the caller's string, which has to outlive the writer. The program type is kept
// because the name of a register type depends on it.
class ListingWriter {
public:
    ListingWriter(std::string& out, uint32_t programType) : out_(out), programType_(programType) {}

    void hex(uint32_t v) {
        // The longest text, 0xffffffff, needs 11 bytes with its terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        out_ += buf;
    }
    void dec(uint32_t v) { out_ += std::to_string(v); }

    void registerName(uint32_t token) {
        const uint32_t type = ilRegisterType(token);
        const char* name = ilRegisterTypeName(programType_, type);
        // A type without a name is printed by number, so the line stays distinct: type 70,
        // register 3 reads t70_3.
        if (!name || !*name) {
            out_ += "t";
            dec(type);
            out_ += "_";
        } else {
            // The loop leaves p on the terminator, so p[-1] is the name's last character; the test
            // above has made sure that there is one.
            const char* p = name;
            for (; *p; ++p) out_ += static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
            // "INC0" 1 reads as inc0_1, not inc01.
            if (p[-1] >= '0' && p[-1] <= '9') out_ += "_";
        }
        dec(ilRegisterNumber(token));
    }

    // Prints nothing for a plain operand, else the address in brackets, and then the immediate in
    // brackets of its own. An operand may have the immediate without an address.
    void address(const IlDecodedOperand& op) {
        switch (ilRelativeMode(op.token)) {
            case IL_RELATIVE_ADDRESS_TOKEN:
                if (ilAddressFromLoopIndex(op.addressToken)) {
                    out_ += "[aL]";
                } else {
                    out_ += "[a";
                    dec(ilAddressRegister(op.addressToken));
                    out_ += ".";
                    out_ += componentLetter(ilAddressComponent(op.addressToken));
                    out_ += "]";
                }
                break;
            case IL_RELATIVE_ADDRESS_OPERAND:
                out_ += "[";
                registerName(op.addressToken);
                out_ += ".";
                // Only the first select of the address is shown. Without the modifier bit it is x,
                // even though a source's address modifier word has been read.
                out_ += componentLetter(
                    ilHasModifier(op.addressToken) ? ilSelect(op.addressModifier, 0) : 0);
                out_ += "]";
                break;
            default: break;
        }
        if (ilHasImmediate(op.token)) {
            out_ += "[#";
            hex(op.immediate);
            out_ += "]";
        }
    }

    void destination(const IlDecodedOperand& dst) {
        registerName(dst.token);
        address(dst);
        if (ilHasModifier(dst.token)) {
            const uint32_t m = dst.modifier;
            // A full write prints no mask. Any other prints four characters, so that each place
            // stands for its component: x written, y not, z set to zero and w to one reads .x-01.
            if ((m & 0xFF) != IL_DEST_WRITE_ALL) {
                out_ += ".";
                for (uint32_t c = 0; c < 4; ++c) {
                    switch (ilDestMode(m, c)) {
                        case IL_DEST_NOT_WRITTEN: out_ += "-"; break;
                        case IL_DEST_WRITTEN: out_ += componentLetter(c); break;
                        case IL_DEST_ZERO: out_ += "0"; break;
                        case IL_DEST_ONE: out_ += "1"; break;
                    }
                }
            }
            if (m & IL_DEST_CLAMP) out_ += "_sat";
            static const char* const SHIFTS[] = {"", "_x2", "_x4", "_x8", "_d2", "_d4", "_d8"};
            const uint32_t shift = ilDestShift(m);
            // The table names the codes 0 to 6; a higher one is printed as a number rather than
            // read past its end.
            if (shift < 7) {
                out_ += SHIFTS[shift];
            } else {
                out_ += "_shift";
                dec(shift);
            }
            // Bits from 13 up have no notation here and are printed raw, in place, so that two
            // tokens differing only there give different lines.
            if (m >> 13) {
                out_ += "_bits";
                hex(m & ~0x1FFFu);
            }
        }
        if (ilDestinationHasExtraToken(dst.token)) {
            out_ += "{";
            hex(dst.extraToken);
            out_ += "}";
        }
    }

    void sourcePart(const IlDecodedOperand& src) {
        // A source without a modifier word is treated as one with the identity swizzle, so both
        // forms print the same.
        const uint32_t m = ilHasModifier(src.token) ? src.modifier : IL_SOURCE_IDENTITY;
        // Negation of all four components becomes one leading minus. A partial one is written per
        // component and forces the swizzle out even when it is the identity: negating only y reads
        // .x-yzw.
        const bool negateAll = (m & IL_SOURCE_NEGATE_ALL) == IL_SOURCE_NEGATE_ALL;
        if (negateAll) out_ += "-";
        registerName(src.token);
        address(src);
        const bool anyNegate = (m & IL_SOURCE_NEGATE_ALL) != 0;
        if ((m & 0x7777) != IL_SOURCE_IDENTITY || (anyNegate && !negateAll)) {
            out_ += ".";
            for (uint32_t c = 0; c < 4; ++c) {
                if (!negateAll && ilNegated(m, c)) out_ += "-";
                out_ += selectLetter(ilSelect(m, c));
            }
        }
        if (m & IL_SOURCE_INVERT) out_ += "_invert";
        // Bias together with times two has a name of its own, so the pair is tested before either
        // flag alone.
        if ((m & IL_SOURCE_BIAS) && (m & IL_SOURCE_TIMES_TWO)) {
            out_ += "_bx2";
        } else if (m & IL_SOURCE_BIAS) {
            out_ += "_bias";
        } else if (m & IL_SOURCE_TIMES_TWO) {
            out_ += "_x2";
        }
        if (m & IL_SOURCE_SIGN) out_ += "_sign";
        if (m & IL_SOURCE_ABS) out_ += "_abs";
        switch (const uint32_t d = ilDivideCode(m)) {
            case 0: break;
            case 1: out_ += "_divy"; break;
            case 2: out_ += "_divz"; break;
            case 3: out_ += "_divw"; break;
            default:
                out_ += "_div";
                dec(d);
                break;
        }
        if (m & IL_SOURCE_SATURATE) out_ += "_sat";
        if (m >> 25) {
            out_ += "_bits";
            hex(m & ~0x1FFFFFFu);
        }
    }

    // `tokens` must be the span the instruction was decoded from: data and trailing words are held
    // as positions in it, not as copies.
    void instruction(const IlDecodedInstruction& ins, std::span<const uint32_t> tokens) {
        const uint32_t original = ilOpcode(ins.token);
        const std::string_view name = ilOpcodeName(ins.opcode);
        if (name.empty()) {
            out_ += "op";
            dec(ins.opcode);
        } else {
            out_ += name;
        }
        const uint32_t control = ilControl(ins.token);
        // For a rewritten opcode the control field has already chosen the name, so it is not
        // printed as well.
        const bool subOpcode = original != ins.opcode;
        if (control && !subOpcode) {
            out_ += "(";
            hex(control);
            out_ += ")";
        }
        if (ins.opcode == IL_OPCODE_DATA && (ins.token & IL_INSTRUCTION_EXTRA_31)) {
            out_ += "[";
            dec(ins.dataCount);
            out_ += "]";
            for (uint32_t i = 0; i < ins.dataCount; ++i) {
                out_ += " ";
                hex(tokens[ins.dataFirst + i]);
            }
            return;
        }
        if (ins.extraCount) {
            out_ += " {";
            for (uint32_t i = 0; i < ins.extraCount; ++i) {
                if (i) out_ += ", ";
                hex(ins.extras[i]);
            }
            out_ += "}";
        }
        // The separator is a space until something has been printed and a comma after that, so an
        // instruction without a destination still starts its sources correctly. A second part is
        // joined to its first by a colon.
        const char* separator = " ";
        if (ins.destinationCount) {
            out_ += separator;
            destination(ins.destination);
            separator = ", ";
        }
        for (uint32_t p = 0; p < ins.partCount; ++p) {
            out_ += ins.parts[p].isSecondPart ? ":" : separator;
            sourcePart(ins.parts[p]);
            separator = ", ";
        }
        for (uint32_t t = 0; t < ins.trailingCount; ++t) {
            out_ += separator;
            out_ += "#";
            hex(tokens[ins.trailingFirst + t]);
            separator = ", ";
        }
        // Only the number of comment words is printed, not the words.
        if (ins.opcode == IL_OPCODE_COMMENT && ins.dataCount) {
            out_ += " ; ";
            dec(ins.dataCount);
            out_ += " words";
        }
    }

private:
    static const char* componentLetter(uint32_t c) {
        static const char* const LETTERS[] = {"x", "y", "z", "w"};
        return c < 4 ? LETTERS[c] : "?";
    }
    static const char* selectLetter(uint32_t s) {
        // Selects 6 and 7 print as their digits; the mask keeps the index inside the eight
        // entries.
        static const char* const LETTERS[] = {"x", "y", "z", "w", "0", "1", "6", "7"};
        return LETTERS[s & 7];
    }

    std::string& out_;
    uint32_t programType_;
};

}  // namespace

// Appends to `out` without clearing it. After an error the lines of the instructions before it
// remain, followed by one error line; tokensRead is set only when the end instruction is reached.
IlListingResult listIlProgram(std::span<const uint32_t> tokens, std::string& out) {
    IlListingResult result;
    auto error = [&](IlDecodeError e, uint32_t position) {
        result.error = e;
        result.position = position;
        out += "error: ";
        out += ilDecodeErrorText(e);
        out += " at token ";
        out += std::to_string(position);
        out += "\n";
        return result;
    };
    // Bits 24-31 of the program-type token mean nothing to the reader, which
    // reads on; the listing does the same.
    if (tokens.size() < 2) return error(IlDecodeError::BAD_HEADER, 0);

    const uint32_t programType = ilProgramType(tokens[1]);
    ListingWriter writer(out, programType);
    switch (programType) {
        case IL_PROGRAM_VERTEX: out += "il_vs"; break;
        case IL_PROGRAM_PIXEL: out += "il_ps"; break;
        default:
            out += "il_type";
            writer.dec(programType);
            break;
    }
    out += " ";
    // Only the low 16 bits are shown.
    writer.hex(tokens[1] & 0xFFFF);
    out += "\n";

    uint32_t position = 2;
    // Each decoded instruction is at least one token long, so the position advances on every pass
    // and the loop ends at the end instruction, at an error or at the end of the tokens.
    while (true) {
        if (position >= tokens.size()) return error(IlDecodeError::MISSING_END, position);
        IlDecodedInstruction ins;
        uint32_t errorPosition = position;
        if (IlDecodeError e = ilDecodeInstruction(tokens, position, ins, &errorPosition);
            e != IlDecodeError::NONE)
            return error(e, errorPosition);
        writer.instruction(ins, tokens);
        out += "\n";
        ++result.instructions;
        position += ins.length;
        if (ins.opcode == IL_OPCODE_END) {
            // Counts the end token too; whatever lies behind it is not looked at.
            result.tokensRead = position;
            return result;
        }
    }
}

}  // namespace il

}  // namespace zel
