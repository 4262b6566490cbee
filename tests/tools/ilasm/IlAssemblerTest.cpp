// The IL assembler writes the documented token encoding.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "compiler/il/il.h"
#include "tools/ilasm/IlAssembler.h"

using namespace zel;

using iltest::assembleIl;
using Tokens = std::vector<uint32_t>;

TEST(IlAssembler, WritesHeaderInstructionsAndEnd) {
    // The driver's constant-colour pixel program.
    EXPECT_EQ(assembleIl("ps\nmov r0, c0\nmov ec0, r0\nend\n"),
              (Tokens{0x00000001, 0x00010200, 0x00000047, 0x00040000, 0x00010000, 0x00000047,
                      0x00190000, 0x00040000, 0x00000028}));
    EXPECT_EQ(assembleIl("vs ; comment\n// whole-line comment\nend"),
              (Tokens{1, 0x00000200, 0x28}));
    EXPECT_EQ(assembleIl("type 4\n"), (Tokens{1, 0x00040200}));
}

TEST(IlAssembler, EncodesOperandModifiers) {
    struct Case {
        const char* text;
        Tokens tokens;
    };
    const Case cases[] = {
        // Masked destination and plain sources.
        {"dp4 ep0.x, c0, v0", {0x23, 0x004E0000, 0x01, 0x00010000, 0x00050000}},
        {"mov dcol0, v1", {0x47, 0x00120000, 0x00050001}},
        {"mov dcol0.xyzw, v1", {0x47, 0x00520000, 0x55, 0x00050001}},
        // Positional destination modes and flags.
        {"mov r1.x_01_sat_x2, r0", {0x47, 0x00440001, 0xE1 | 0x100 | 0x200, 0x00040000}},
        // Source selects, negation, flags and the projective division.
        {"mov r0, in0.xyzw_dw", {0x47, 0x00040000, 0x004F0000, 0x00603210}},
        {"mov r0, -r1.w", {0x47, 0x00040000, 0x00440001, 0xBBBB}},
        {"mov r0, r1.x-yz1_inv_sat", {0x47, 0x00040000, 0x00440001, 0x01015290}},
        {"mov r0, r1!0x00103210", {0x47, 0x00040000, 0x00440001, 0x00103210}},
        // Relative addressing: address register, loop index, address operand,
        // immediate.
        {"mov r0, c3[a0.y]", {0x47, 0x00040000, 0x00810003, 0x00020000}},
        {"mov r0, c#7[aL]", {0x47, 0x00040000, 0x04810000, 0x00010000, 7}},
        {"mov r0, c2[r1.z]", {0x47, 0x00040000, 0x01010002, 0x00440001, 0x2222}},
        // Control field, instruction bits, extra tokens and trailing tokens.
        {"ifc:3 r0.x, c4.x", {0x00030034, 0x00440000, 0x0000, 0x00410004, 0x0000}},
        {"sample:2|0x02000000 r0, in0, e31=0x9", {0x8202005D, 9, 0x00040000, 0x000F0000}},
        {"def c3, 1.0, 2.0, 3, 0x40800000",
         {0x1C, 0x00010003, 0x3F800000, 0x40000000, 3, 0x40800000}},
        {"call 5", {8, 5}},
        {"op300", {300}},
        {"word 0xdeadbeef 12", {0xDEADBEEF, 12}},
        // A matrix sub-opcode takes its destination from the 344 + control row.
        {"matrix:2 r0, v0, c4", {0x00020045, 0x00040000, 0x00050000, 0x00010004}},
        // Two-part source.
        {"mov r0, t33:1&t33:2", {0x47, 0x00040000, 0x02210001, 0x00210002}},
    };
    for (const Case& c : cases) EXPECT_EQ(assembleIl(c.text), c.tokens) << c.text;
}

TEST(IlAssembler, RejectsBadText) {
    for (const char* text : {"frobnicate r0", "mov r0, q1", "mov r0, r1.xq", "mov r0, c[a0.q]",
                             "mov r0.xyzw_bad, r1", "ifc:99999 r0, r1", "word zz"}) {
        EXPECT_THROW(assembleIl(text), std::invalid_argument) << text;
    }
}
