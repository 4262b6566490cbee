// Tests of the IL definitions: the opcode table's summary facts and odd
// rows, instruction framing by the grammar's rules, and the listing of
// well-formed and malformed token streams.
#include "compiler/il/il.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/ir/Opcode.h"

using namespace zel;

using namespace il;

namespace {

std::string listing(const std::vector<uint32_t>& tokens, IlListingResult* result = nullptr) {
    std::string out;
    IlListingResult r = listIlProgram(tokens, out);
    if (result) *result = r;
    return out;
}

// The table's class counts are checked at compile time; these rows are the
// ones a reader or translator depends on most, and the odd ones.
TEST(IlOpcodeTable, SampledRows) {
    const IlOpcodeRecord* t = ilOpcodeTable();
    EXPECT_EQ(t[IL_OPCODE_ADD].opcodeClass, IL_CLASS_SINGLE);
    EXPECT_EQ(t[IL_OPCODE_ADD].irOpcode, OP_ADD_V);
    EXPECT_EQ(t[IL_OPCODE_ADD].destinationCount(), 1u);
    EXPECT_EQ(t[IL_OPCODE_ADD].sourceCount(), 2u);
    EXPECT_EQ(t[IL_OPCODE_DEF].trailingTokenCount(), 4u);
    EXPECT_EQ(t[IL_OPCODE_DEF].counts, (4u << 20) | (1u << 16));
    EXPECT_EQ(t[IL_OPCODE_MATRIX].opcodeClass, IL_CLASS_SUB_OPCODE);
    EXPECT_EQ(t[IL_OPCODE_59].irOpcode, OP_GETCOMPTEXLOD);
    EXPECT_EQ(t[IL_OPCODE_59].opcodeClass, IL_CLASS_RECIPE);
    EXPECT_EQ(t[IL_OPCODE_67].irOpcode, OP_VFETCH);
    EXPECT_EQ(t[IL_OPCODE_119].irOpcode, OP_REG_DECL);
    EXPECT_EQ(t[IL_OPCODE_168].opcodeClass, IL_CLASS_SPLIT);
    EXPECT_EQ(t[IL_OPCODE_168].irOpcode, OP_F2I);
    EXPECT_EQ(t[IL_OPCODE_79].opcodeClass, IL_CLASS_NOTHING);
    EXPECT_EQ(t[IL_OPCODE_CALLNZ].opcodeClass, IL_CLASS_SKIPPED);
    EXPECT_EQ(t[IL_OPCODE_132].irOpcode, 0u);
    // Shared recipes.
    for (uint32_t op : {IL_OPCODE_94, IL_OPCODE_95, IL_OPCODE_96, IL_OPCODE_97})
        EXPECT_EQ(t[op].recipe, t[IL_OPCODE_SAMPLE].recipe) << op;
    EXPECT_EQ(t[IL_OPCODE_100].recipe, t[IL_OPCODE_89].recipe);
    EXPECT_NE(t[IL_OPCODE_EXP].recipe, t[IL_OPCODE_SAMPLE].recipe);
    // Class-2 rows carry nothing else (0 and 341 have no name).
    const uint32_t unsupported[] = {0, IL_OPCODE_101, IL_OPCODE_DATA, IL_OPCODE_210, 341};
    for (uint32_t op : unsupported) {
        EXPECT_EQ(t[op].opcodeClass, IL_CLASS_UNSUPPORTED) << op;
        EXPECT_EQ(t[op].counts, 0u) << op;
        EXPECT_EQ(t[op].irOpcode, 0u) << op;
    }
    EXPECT_EQ(ilOpcodeRecord(351), nullptr);
    EXPECT_EQ(ilOpcodeRecord(IL_OPCODE_350), &t[IL_OPCODE_350]);
}

TEST(IlOpcodeTable, MatrixSpans) {
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_30, 1), 3u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_30, 0), 0u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_98, 0), 3u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_98, 1), 3u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_M4X4, 2), 3u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_M3X4, 2), 3u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_M4X3, 2), 2u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_M3X3, 2), 2u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_M3X2, 2), 1u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_M3X2, 1), 0u);
    EXPECT_EQ(ilMatrixExtraRows(IL_OPCODE_ADD, 1), 0u);
}

// The four-at-once test of selects 6 and 7 against each select read on its
// own, over every combination of four selects and with the negate bits and
// the modifier's higher bits set around them.
TEST(IlSourceModifier, SelectsBeyondOneFoundInAnyComponent) {
    for (uint32_t combination = 0; combination < 8 * 8 * 8 * 8; ++combination) {
        uint32_t selects = 0;
        bool expected = false;
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t select = (combination >> (3 * c)) & 7;
            selects |= select << (4 * c);
            expected |= select == 6 || select == 7;
        }
        for (uint32_t around : {0u, IL_SOURCE_NEGATE_ALL, 0xFFFF0000u | IL_SOURCE_NEGATE_ALL})
            EXPECT_EQ(ilSelectsBeyondOne(selects | around), expected)
                << std::hex << (selects | around);
    }
}

TEST(IlRegisterTypes, VertexAndPixelMapsDiffer) {
    EXPECT_STREQ(ilRegisterTypeName(0, 33), "V");
    EXPECT_STREQ(ilRegisterTypeName(1, 33), "PIVO");
    EXPECT_STREQ(ilRegisterTypeName(0, 39), "");
    EXPECT_STREQ(ilRegisterTypeName(1, 39), "EPSFOG");
    EXPECT_STREQ(ilRegisterTypeName(4, 7), "AV");
    EXPECT_STREQ(ilRegisterTypeName(1, 7), "AP");
    EXPECT_STREQ(ilRegisterTypeName(5, 53), "PHASE_IID");
    EXPECT_STREQ(ilRegisterTypeName(1, 53), "");
    EXPECT_EQ(ilRegisterTypeName(2, 1), nullptr);
    EXPECT_EQ(ilRegisterTypeName(0, 64), nullptr);
    EXPECT_EQ(IL_REGISTER_EC, 25u);
    EXPECT_EQ(IL_REGISTER_INC1, 19u);
}

// A header and the end token are a complete, empty program.
TEST(IlListing, EmptyProgram) {
    IlListingResult r;
    EXPECT_EQ(listing({1, 0x00010200, 0x28}, &r), "il_ps 0x200\nend\n");
    EXPECT_EQ(r.error, IlDecodeError::NONE);
    EXPECT_EQ(r.tokensRead, 3u);
    EXPECT_EQ(r.instructions, 1u);
}

TEST(IlListing, OperandsAndModifiers) {
    const std::vector<uint32_t> tokens = {
        1,          0x00000200, 0x00000023, 0x004E0000, 0x00000001,
        0x00010000, 0x00050000,                                      // dp4 ep0.x, c0, v0
        0x00000047, 0x00520000, 0x00000055, 0x00050001,              // mov inc0 (0x55), v1
        0x00000049, 0x00440001, 0x00000715, 0x00450002, 0x00060333,  // mul, bias+x2 selects
        0x00450003, 0x0000BA98, 0x00000040, 0x00440000, 0x00000C55,
        0x00410004, 0x00000290,  // mad, partial negate
        0x00450005, 0x00013000, 0x004F0000, 0x01303210, 0x00000028};
    IlListingResult r;
    EXPECT_EQ(listing(tokens, &r),
              "il_vs 0x200\n"
              "dp4 ep0.x---, c0, v0\n"
              "mov inc0_0, v1\n"
              "mul r1.xyz-_sat_x8, v2.wwwx_bx2, -v3\n"
              "mad r0_d8, c4.x-yzx, v5.xxxw_invert, in0_abs_divy_sat\n"
              "end\n");
    EXPECT_EQ(r.error, IlDecodeError::NONE);
    EXPECT_EQ(r.tokensRead, tokens.size());
}

// The framing rules of the grammar: extra instruction tokens, the data
// block, comments, sub-opcodes, relative addressing, two-part sources.
TEST(IlListing, Framing) {
    struct Case {
        std::vector<uint32_t> body;
        const char* text;
    };
    const Case cases[] = {
        // Bit 30 adds one extra token to opcode 3; for opcode 125 it adds none.
        {{0x40000003, 0x12345678, 0x00040000, 0x00040001, 0x00040002},
         "add {0x12345678} r0, r1, r2\n"},
        {{0x4000007D}, "op125\n"},
        // Bits 22, 26 and relative mode 1: modifier, address token, immediate.
        {{0x00000047, 0x00040000, 0x04C10000, 0x00003210, 0x00020001, 0x00000010},
         "mov r0, c0[a1.y][#0x10]\n"},
        // A two-part source.
        {{0x00000047, 0x00040000, 0x02010001, 0x00410002, 0x00000000}, "mov r0, c1:c2.xxxx\n"},
        // A data block of three words has no operands.
        {{0x80000076, 3, 7, 8, 9}, "data[3] 0x7 0x8 0x9\n"},
        // A comment whose trailing token says 2 hides two words.
        {{0x0000000F, 2, 0xFFFFFFFF, 0xFFFFFFFF}, "comment #0x2 ; 2 words\n"},
        // Opcode 69 control 2 is sub-opcode 346 with one destination, two sources.
        {{0x00020045, 0x00040000, 0x00050000, 0x00010004}, "m3x4 r0, v0, c4\n"},
        // Opcode 212 takes max(record count, control) trailing tokens.
        {{0x000500D4, 1, 2, 3, 4, 5}, "op212(0x5) #0x1, #0x2, #0x3, #0x4, #0x5\n"},
        // A destination with relative mode 2 and an immediate: its address
        // operand's modifier, then the immediate.
        {{0x00000047, 0x05040000, 0x00440003, 0x00000001, 0x00000020, 0x00010001},
         "mov r0[r3.y][#0x20], c1\n"},
        // A destination of type 33 with bit 25 carries one extra token.
        {{0x00000047, 0x02210002, 0x0000ABCD, 0x00010001}, "mov pivo2{0xabcd}, c1\n"},
        // Relative mode 2 on a source: address operand and its modifier.
        {{0x00000047, 0x00040000, 0x01010003, 0x00440007, 0x00000001}, "mov r0, c3[r7.y]\n"},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> tokens = {1, 0x00010200};
        tokens.insert(tokens.end(), c.body.begin(), c.body.end());
        tokens.push_back(0x28);
        IlListingResult r;
        EXPECT_EQ(listing(tokens, &r), std::string("il_ps 0x200\n") + c.text + "end\n") << c.text;
        EXPECT_EQ(r.error, IlDecodeError::NONE) << c.text;
        EXPECT_EQ(r.tokensRead, tokens.size()) << c.text;
    }
}

// The listing reads a stream as the IL reader does: the header's bits 24-31
// mean nothing and leave the header valid, and the end token ends the
// program whatever its bits 30 and 31 say (they announce no extra tokens,
// so a stream may end right behind it and nothing behind it is read).
TEST(IlListing, HeaderBitsAndEndBitsAsTheReaderTakesThem) {
    struct Case {
        std::vector<uint32_t> tokens;
        const char* text;
        uint32_t tokensRead;
    };
    const Case cases[] = {
        {{1, 0x01000200, 0x28}, "il_vs 0x200\nend\n", 3},
        {{1, 0xFF010200, 0x28}, "il_ps 0x200\nend\n", 3},
        {{1, 0x80000200, 0x00000047, 0x00040000, 0x00010000, 0x28},
         "il_vs 0x200\nmov r0, c0\nend\n",
         6},
        {{1, 0x00010200, 0x40000028}, "il_ps 0x200\nend\n", 3},
        {{1, 0x00010200, 0x80000028}, "il_ps 0x200\nend\n", 3},
        {{1, 0x00010200, 0xC0000028, 0x12345678, 0x9ABCDEF0}, "il_ps 0x200\nend\n", 3},
        // Control bits stay in the listing as for any instruction.
        {{1, 0x00010200, 0xC0050028, 0xFFFFFFFF}, "il_ps 0x200\nend(0x5)\n", 3},
        {{1, 0x7F000200, 0x00000047, 0x00040000, 0x00010000, 0x80000028},
         "il_vs 0x200\nmov r0, c0\nend\n",
         6},
    };
    for (const Case& c : cases) {
        IlListingResult r;
        EXPECT_EQ(listing(c.tokens, &r), c.text) << c.text;
        EXPECT_EQ(r.error, IlDecodeError::NONE) << c.text;
        EXPECT_EQ(r.tokensRead, c.tokensRead) << c.text;
        EXPECT_EQ(r.instructions, c.tokensRead == 3 ? 1u : 2u) << c.text;
    }
    // Decoded alone, the end token is a whole instruction of one token.
    IlDecodedInstruction end;
    const std::vector<uint32_t> tokens = {0xC0000028};
    ASSERT_EQ(ilDecodeInstruction(tokens, 0, end), IlDecodeError::NONE);
    EXPECT_EQ(end.opcode, IL_OPCODE_END);
    EXPECT_EQ(end.length, 1u);
    EXPECT_EQ(end.extraCount, 0u);
}

// Malformed streams give a clear error at the right token and no reads past
// the given tokens (the sanitizer build checks the latter).
TEST(IlListing, MalformedInput) {
    struct Case {
        std::vector<uint32_t> tokens;
        IlDecodeError error;
        uint32_t position;
    };
    const Case cases[] = {
        {{}, IlDecodeError::BAD_HEADER, 0},
        {{1}, IlDecodeError::BAD_HEADER, 0},
        {{1, 0x200}, IlDecodeError::MISSING_END, 2},
        {{1, 0x200, 0x47, 0x40000}, IlDecodeError::TRUNCATED, 4},
        {{1, 0x200, 0x47, 0x440000}, IlDecodeError::TRUNCATED, 4},
        {{1, 0x200, 0x80000076, 5, 1, 2}, IlDecodeError::TRUNCATED, 4},
        {{1, 0x200, 0x0F, 100, 0x28}, IlDecodeError::TRUNCATED, 4},
        {{1, 0x200, 0x156}, IlDecodeError::BAD_OPCODE, 2},
        {{1, 0x200, 0xFFFF}, IlDecodeError::BAD_OPCODE, 2},
        {{1, 0x200, 0x00050045, 0, 0, 0, 0x28}, IlDecodeError::BAD_OPCODE, 2},
        {{1, 0x200, 0x47, 0x1840000, 0x40000, 0x28}, IlDecodeError::BAD_OPERAND, 4},
        {{1, 0x200, 0x3FFF00D4, 0x28}, IlDecodeError::TOO_LONG, 3},
        {{1, 0x200, 0x47, 0x40000, 0x40001}, IlDecodeError::MISSING_END, 5},
    };
    for (const Case& c : cases) {
        std::string out;
        IlListingResult r = listIlProgram(c.tokens, out);
        EXPECT_EQ(r.error, c.error) << out;
        EXPECT_EQ(r.position, c.position) << out;
        EXPECT_NE(out.find("error: "), std::string::npos) << out;
    }
}

}  // namespace
