// The IL reader: instruction framing, compile-time ifs, block skips,
// inlining, switch passes, a second stream and malformed streams.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/il/IlReader.h"
#include "compiler/il/il.h"
#include "compiler/ir/CompileError.h"
#include "tools/ilasm/IlAssembler.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

using il::IlReader;
using il::IlReaderOptions;
using iltest::assembleIl;

// Tokens in a heap block of exactly their size, so that a read past the end
// is an AddressSanitizer error rather than a read of a neighbour.
struct ExactTokens {
    // Both members are filled from the argument, so their order does not matter. An empty vector
    // still allocates one word while size stays 0, so data points at real storage and the reader
    // is told there is nothing in it.
    explicit ExactTokens(const std::vector<uint32_t>& tokens)
        : size(static_cast<uint32_t>(tokens.size())),
          data(new uint32_t[tokens.size() + (tokens.empty() ? 1 : 0)]) {
        std::copy(tokens.begin(), tokens.end(), data.get());
    }
    uint32_t size;
    // The reader is given this raw pointer, so the block must live as long as the reader does. The
    // fixture ensures that by holding the whole struct in streams_.
    std::unique_ptr<uint32_t[]> data;
};

// One delivered instruction with its tokens copied out, so that a test can compare it after the
// reader has moved on to later instructions.
struct Delivered {
    uint32_t opcode;
    std::vector<uint32_t> tokens;
};

// Fixture shared by the tests below. A test first adjusts options, then builds a reader, because
// the options are handed over in IlReader::create; a change made after that call would not be part
// of what was passed.
class ReaderTest : public ::testing::Test {
protected:
    // Assembles the text and parks the tokens in streams_ before creating the reader, which works
    // on a pointer into them. The caller gets a plain pointer and does not delete it.
    IlReader* makeReader(const std::string& text) {
        streams_.emplace_back(std::make_unique<ExactTokens>(assembleIl(text)));
        return IlReader::create(context_.ctx, streams_.back()->data.get(), streams_.back()->size,
                                options);
    }
    // Opcodes delivered until the end.
    std::vector<uint32_t> opcodes(const std::string& text) {
        std::vector<uint32_t> out;
        IlReader* reader = makeReader(text);
        while (reader->nextInstruction()) out.push_back(reader->currentOpcode());
        return out;
    }
    // Everything delivered, with the tokens of each instruction.
    std::vector<Delivered> deliver(IlReader* reader) {
        // Drains the reader, so the same reader cannot be passed in again for a second look. Tests
        // that index the result assert its size first.
        std::vector<Delivered> out;
        while (reader->nextInstruction()) {
            Delivered d{reader->currentOpcode(), {}};
            // The count includes the instruction token itself, so tokens[0] holds opcode and
            // control bits, and tokens[1] is the destination when there is one and no extra token
            // comes before it.
            for (uint32_t i = 0; i < reader->tokenCount(); ++i)
                d.tokens.push_back(reader->token(i));
            out.push_back(d);
        }
        return out;
    }
    // The compile error the stream ends with (0 when it reads to the end).
    int errorOf(const std::vector<uint32_t>& tokens) {
        // The tokens go into streams_ rather than a local, so they also stay alive when the reader
        // aborts half way through.
        streams_.emplace_back(std::make_unique<ExactTokens>(tokens));
        // Creation is inside the try as well as the reading loop, so an abort raised while the
        // reader is being set up is reported in the same way as one raised by a later instruction.
        try {
            IlReader* reader = IlReader::create(context_.ctx, streams_.back()->data.get(),
                                                streams_.back()->size, options);
            while (reader->nextInstruction()) {}
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
    int errorOf(const std::string& text) { return errorOf(assembleIl(text)); }

    // Starts at its defaults for each test, since gtest builds a new fixture object every time.
    IlReaderOptions options;
    TestIrContext context_;
    // Holds pointers rather than the structs themselves: when the vector grows, only the pointers
    // move, and the token blocks that earlier readers use stay where they are.
    std::vector<std::unique_ptr<ExactTokens>> streams_;
};

using namespace il;  // the IlOpcode enumerators

// ---------------------------------------------------------------------------
// Framing

TEST_F(ReaderTest, EmptyProgramDeliversNothing) { EXPECT_TRUE(opcodes("vs\nend").empty()); }

// Each instruction in the program exercises one framing rule, and a wrong length for one would
// shift the start of the next. The opcode and count checks after each step therefore also verify
// where the previous instruction ended.
TEST_F(ReaderTest, ReadsExtraTokensOperandsAndTrailingTokens) {
    IlReader* reader = makeReader(
        "vs\n"
        "add|0x40000000 r0, r1, r2, e30=0x77\n"  // one extra token before the destination
        "op125|0x40000000\n"                     // the bit means nothing for 125
        "mov r0, c#9[a0.x]_abs\n"                // modifier, address token, immediate
        "mov r0, t33:1.x&t33:2#4\n"              // a two-part source
        "word 0x80000076 3 10 11 12\n"           // a data block of three words
        "comment 7\nword 1 2 3 4 5 6 7\n"        // seven hidden comment words
        "def c3, 1.0, 2.0, 3.0, 4.0\n"
        "end");
    ASSERT_TRUE(reader->nextInstruction());
    EXPECT_EQ(reader->currentOpcode(), IL_OPCODE_ADD);
    EXPECT_EQ(reader->extraTokenCount(), 1u);
    EXPECT_EQ(reader->extraToken(0), 0x77u);
    // An operand token has the register index in its low 16 bits and the type above them: r0 is
    // type 4, index 0, giving 0x00040000, and r2 gives 0x00040002.
    EXPECT_EQ(reader->destination()[0], 0x00040000u);
    EXPECT_EQ(reader->source(1)[0], 0x00040002u);
    // Instruction token, extra token, destination and two sources: the extra token is part of the
    // count.
    EXPECT_EQ(reader->tokenCount(), 5u);

    ASSERT_TRUE(reader->nextInstruction());
    EXPECT_EQ(reader->currentOpcode(), IL_OPCODE_125);
    EXPECT_EQ(reader->tokenCount(), 1u);

    ASSERT_TRUE(reader->nextInstruction());
    EXPECT_EQ(reader->tokenCount(), 6u);  // token, destination, and four source tokens
    // Word 1 of the source is the modifier. Its low nibbles 3210 select w, z, y, x in place, from
    // the highest nibble to the lowest, and bit 20 is the absolute value. Word 2 is the address
    // token and word 3 the immediate 9.
    EXPECT_EQ(reader->source(0)[1], 0x00103210u);
    EXPECT_EQ(reader->source(0)[3], 9u);

    ASSERT_TRUE(reader->nextInstruction());
    // Instruction token, destination, then four words for the one source: first part, its modifier
    // for .x, second part, and the immediate 4.
    EXPECT_EQ(reader->tokenCount(), 6u);
    // The second part is type 33 (0x21), index 2, with bit 26 set to announce the immediate that
    // follows it.
    EXPECT_EQ(reader->source(0)[2], 0x00210002u | (1u << 26));

    ASSERT_TRUE(reader->nextInstruction());
    EXPECT_EQ(reader->currentOpcode(), IL_OPCODE_DATA);
    // The block takes five tokens in the stream, but the count reported is the three words it
    // carries.
    EXPECT_EQ(reader->tokenCount(), 3u);

    ASSERT_TRUE(reader->nextInstruction());  // the comment and its words are gone
    EXPECT_EQ(reader->currentOpcode(), IL_OPCODE_DEF);
    EXPECT_EQ(reader->trailingCount(), 4u);
    // Definition values are carried as raw float bit patterns, so the expected value is converted
    // to bits rather than compared as a number.
    EXPECT_EQ(reader->trailingToken(3), iltest::floatBits(4.0f));
    EXPECT_FALSE(reader->nextInstruction());
}

// Control 2 on the matrix opcode turns into the sub-opcode M3X4, whose second source spans four
// registers. The reader supplies the further rows as copies with rising indices: c4 yields c4, c5,
// c6 and c7. Opcode 98 spans four rows on both its destination and its source.
TEST_F(ReaderTest, SubOpcodeAndMatrixRows) {
    IlReader* reader = makeReader("vs\nmatrix:2 r0, v0, c4_abs\nop98 r8, c12\nend");
    ASSERT_TRUE(reader->nextInstruction());
    EXPECT_EQ(reader->currentOpcode(), IL_OPCODE_M3X4);
    for (uint32_t row = 0; row < 4; ++row) {
        ASSERT_NE(reader->source(1, row), nullptr);
        EXPECT_EQ(reader->source(1, row)[0] & 0xFFFF, 4 + row);
        EXPECT_EQ(reader->source(1, row)[1], 0x00103210u) << "the copy keeps the modifier";
    }
    // The vector operand v0 has no further rows, and asking for one gives null rather than a
    // repeat of row 0.
    EXPECT_EQ(reader->source(0, 1), nullptr);
    EXPECT_EQ(reader->rowCount(), 4u);
    ASSERT_TRUE(reader->nextInstruction());
    EXPECT_EQ(reader->currentOpcode(), IL_OPCODE_98);
    // Row 3 of a span starting at r8 is r11, and likewise c12 leads to c15 below.
    EXPECT_EQ(reader->destination(3)[0] & 0xFFFF, 11u);
    EXPECT_EQ(reader->source(0, 3)[0] & 0xFFFF, 15u);
    EXPECT_EQ(reader->rowCount(), 4u);
}

// The operand rows a reader reports: one for a plain instruction, and every
// row past the count is empty, also after a matrix instruction.
TEST_F(ReaderTest, RowCountCoversEveryOperandRow) {
    struct Case {
        const char* text;
        uint32_t rows;
    };
    // The last two programs put a plain instruction behind a matrix one. Rows left over from the
    // matrix would show up there as non-null operands or as a count above 1.
    const Case cases[] = {
        {"vs\nmov r0, v0\nend", 1},
        {"vs\nmatrix:4 r0, v0, c4\nend", 2},
        {"vs\nmatrix:2 r0, v0, c4\nend", 4},
        {"vs\nmatrix:1 r0, v0, c4\nmov r1, v1\nend", 1},
        {"vs\nop98 r8, c12\nadd r1, v1, c2\nend", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IlReader* reader = makeReader(c.text);
        uint32_t last = 0;
        while (reader->nextInstruction()) {
            // Overwritten by each instruction, so the count compared after the loop belongs to the
            // last one, while the null checks below run for every instruction on the way.
            last = reader->rowCount();
            for (uint32_t row = last; row < IlReader::MAX_ROWS; ++row) {
                EXPECT_EQ(reader->destination(row), nullptr) << "row " << row;
                for (uint32_t i = 0; i < IlReader::MAX_SOURCES; ++i)
                    EXPECT_EQ(reader->source(i, row), nullptr) << "row " << row << " source " << i;
            }
        }
        EXPECT_EQ(last, c.rows) << "the last instruction's rows";
    }
}

// ---------------------------------------------------------------------------
// Compile-time ifs

TEST_F(ReaderTest, FoldedIfDeliversOnlyTheChosenPart) {
    // Both definitions are themselves delivered, so each expected list opens with two DEFs. With
    // no modifier the comparison uses x, here 2.0 against 1.0. When an if is folded, its ifc, else
    // and endif vanish along with the part not chosen; when it is left to run time, they are
    // delivered. c9 has no definition, which makes it an unknown operand.
    const std::string defs = "vs\ndef c4, 2.0, 0, 0, 0\ndef c5, 1.0, 0, 0, 0\n";
    // 2 > 1: only the then-part.
    EXPECT_EQ(opcodes(defs + "ifc:3 c4, c5\nmov r1, c0\nelse\nadd r1, c0, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEF, IL_OPCODE_DEF, IL_OPCODE_MOV}));
    // 2 < 1 is false: only the else-part.
    EXPECT_EQ(opcodes(defs + "ifc:5 c4, c5\nmov r1, c0\nelse\nadd r1, c0, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEF, IL_OPCODE_DEF, IL_OPCODE_ADD}));
    // A nested if inside the skipped then-part does not end the skipping.
    EXPECT_EQ(opcodes(defs + "ifc:5 c4, c5\nifc:0 r0, r1\nmov r1, c0\nendif\nmov r2, c0\nelse\n"
                             "add r1, c0, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEF, IL_OPCODE_DEF, IL_OPCODE_ADD}));
    // Unknown operands are left to run time.
    EXPECT_EQ(opcodes(defs + "ifc:3 c4, c9\nmov r1, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEF, IL_OPCODE_DEF, IL_OPCODE_IFC, IL_OPCODE_MOV,
                                     IL_OPCODE_ENDIF}));
    // An indexed constant is not known at compile time.
    EXPECT_EQ(opcodes(defs + "ifc:3 c4[a0.x], c5\nmov r1, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEF, IL_OPCODE_DEF, IL_OPCODE_IFC, IL_OPCODE_MOV,
                                     IL_OPCODE_ENDIF}));
}

// The last opcode tells the two readings apart: comparing the unclamped 2.0 with 1.5 would choose
// the then-part and end the list in MOV instead of ADD.
TEST_F(ReaderTest, FoldedIfHonoursSaturate) {
    // c4 = 2.0, c5 = 1.5. At run time c4_sat is 1.0, which is not above 1.5,
    // so the else-part must be chosen.
    EXPECT_EQ(opcodes("vs\ndef c4, 2.0, 0, 0, 0\ndef c5, 1.5, 0, 0, 0\n"
                      "ifc:3 c4_sat, c5\nmov r1, c0\nelse\nadd r1, c0, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEF, IL_OPCODE_DEF, IL_OPCODE_ADD}));
}

// The program is empty because only the reader's constant store is needed. The constant is added
// by hand as number 7 with x = 0.25, y = -2, z = 4, w = 2, and each modifier is then evaluated
// directly against it.
TEST_F(ReaderTest, EvaluatesConstantsUnderTheirModifiers) {
    IlReader* reader = makeReader("vs\nend");
    const uint32_t values[4] = {iltest::floatBits(0.25f), iltest::floatBits(-2.0f),
                                iltest::floatBits(4.0f), iltest::floatBits(2.0f)};
    reader->addFloatConstant(7, values);
    struct Case {
        // The low 16 bits hold one nibble per component, x lowest: three bits of select (0 to 3
        // for x to w, 4 for zero, 5 for one) and a negate bit on top.
        uint32_t modifier;
        float expected[4];
    };
    // For 0x0010B218 the lowest nibble is 8, select x with negate, so x becomes -|0.25| = -0.25.
    // Nibble 1 gives |-2| = 2, nibble 2 gives 4, and nibble B is select w with negate, giving -2.
    // For 0x00063210, x becomes (0.25 - 0.5) * 2 = -0.5.
    const Case cases[] = {
        {0x00000000, {0.25f, 0.25f, 0.25f, 0.25f}},  // no modifier selects x
        {0x00003210, {0.25f, -2.0f, 4.0f, 2.0f}},
        {0x00013210, {0.75f, 3.0f, -3.0f, -1.0f}},  // invert
        {0x00063210, {-0.5f, -5.0f, 7.0f, 3.0f}},   // bias and times two
        {0x00083210, {1.0f, -1.0f, 1.0f, 1.0f}},    // sign
        {0x00603210, {0.125f, -1.0f, 2.0f, 1.0f}},  // divide by w
        {0x0010B218, {-0.25f, 2.0f, 4.0f, -2.0f}},  // abs, then negate x and w
        {0x00005454, {0.0f, 1.0f, 0.0f, 1.0f}},
        {0x01003210, {0.25f, 0.0f, 1.0f, 1.0f}},  // saturate
    };
    for (const Case& c : cases) {
        float out[4];
        ASSERT_TRUE(reader->evaluateLiteralSource(7, c.modifier, out)) << std::hex << c.modifier;
        // Compared without a tolerance, which works because the inputs and the expected results
        // are exactly representable as floats. A new case with a value such as 0.1 might need one.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.expected[i]) << std::hex << c.modifier << " " << i;
    }
    float out[4];
    // Number 8 was never added. This and the two checks below expect a refusal, which the caller
    // can treat as a value unknown at compile time.
    EXPECT_FALSE(reader->evaluateLiteralSource(8, 0x3210, out));
    EXPECT_FALSE(reader->evaluateLiteralSource(7, 0x6210, out));      // select 6
    EXPECT_FALSE(reader->evaluateLiteralSource(7, 0x00803210, out));  // division code 4
}

// b0 and r0 share the index 0. A lookup by index alone would take r0 in the third program for the
// defined false value, fold the if and deliver only the DEFB.
TEST_F(ReaderTest, BooleanIfFoldsOnlyOverBooleanRegisters) {
    EXPECT_EQ(opcodes("vs\ndefb b0, 1\nif b0\nmov r1, c0\nelse\nadd r1, c0, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEFB, IL_OPCODE_MOV}));
    EXPECT_EQ(opcodes("vs\ndefb b0, 0\nif b0\nmov r1, c0\nelse\nadd r1, c0, c0\nendif\nend"),
              (std::vector<uint32_t>{IL_OPCODE_DEFB, IL_OPCODE_ADD}));
    // r0 is not b0: the branch stays a run-time one.
    EXPECT_EQ(
        opcodes("vs\ndefb b0, 0\nif r0\nmov r1, c0\nendif\nend"),
        (std::vector<uint32_t>{IL_OPCODE_DEFB, IL_OPCODE_IF, IL_OPCODE_MOV, IL_OPCODE_ENDIF}));
}

// Both kinds of definition, def and defb, disappear from the output, while the mov that uses c4 is
// still delivered.
TEST_F(ReaderTest, DefinitionsAreDroppedUnderOptionZero) {
    options.dropDefinitions = true;
    EXPECT_EQ(opcodes("vs\ndef c4, 2.0, 0, 0, 0\ndefb b0, 1\nmov r0, c4\nend"),
              (std::vector<uint32_t>{IL_OPCODE_MOV}));
}

// ---------------------------------------------------------------------------
// Skipping after break and continue

TEST_F(ReaderTest, BreakSkipsToTheEndOfItsBlock) {
    // Directly in the loop body: the rest of the body goes, the endloop stays.
    EXPECT_EQ(
        opcodes("vs\nloop i0\nmov r0, c0\nbreak\nmov r1, c0\nifc r0, r1\nmov r2, c0\n"
                "endif\nendloop\nend"),
        (std::vector<uint32_t>{IL_OPCODE_LOOP, IL_OPCODE_MOV, IL_OPCODE_BREAK, IL_OPCODE_ENDLOOP}));
    // Inside an if: only up to that if's else or endif.
    EXPECT_EQ(
        opcodes("vs\nloop i0\nifc r0, r1\nbreak\nmov r1, c0\nelse\nmov r2, c0\nendif\n"
                "add r3, r0, r0\nendloop\nend"),
        (std::vector<uint32_t>{IL_OPCODE_LOOP, IL_OPCODE_IFC, IL_OPCODE_BREAK, IL_OPCODE_ELSE,
                               IL_OPCODE_MOV, IL_OPCODE_ENDIF, IL_OPCODE_ADD, IL_OPCODE_ENDLOOP}));
    // Continue skips in the same way as break: the mov goes, and the endloop is still delivered so
    // that the loop is closed.
    EXPECT_EQ(opcodes("vs\nloop i0\ncontinue\nmov r1, c0\nendloop\nend"),
              (std::vector<uint32_t>{IL_OPCODE_LOOP, IL_OPCODE_CONTINUE, IL_OPCODE_ENDLOOP}));
}

// op113 opens a loop of its own, so the skipping must count it. Otherwise the first endloop would
// be taken for the outer one, and the mov to r1 and a second endloop would be delivered after it.
TEST_F(ReaderTest, CounterlessLoopInsideASkippedRegionIsSkippedWhole) {
    options.refuseUntranslatedStructures = false;
    EXPECT_EQ(opcodes("vs\nloop i0\nbreak\nop113\nmov r0, c0\nendloop\nmov r1, c0\nendloop\nend"),
              (std::vector<uint32_t>{IL_OPCODE_LOOP, IL_OPCODE_BREAK, IL_OPCODE_ENDLOOP}));
}

// Three instructions inside the program turn into five: the single breakc is delivered as IFC,
// BREAK and ENDIF, between the loop's two ends.
TEST_F(ReaderTest, ConditionalBreakBecomesIfBreakEndif) {
    IlReader* reader = makeReader("vs\nloop i0\nbreakc:3 r0.x, c1\nendloop\nend");
    const std::vector<Delivered> d = deliver(reader);
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[1].opcode, IL_OPCODE_IFC);
    // The comparison moves into the new ifc: opcode 0x34 with control 3 in the upper half, r0 with
    // bit 22 announcing a modifier, the modifier 0 that selects x throughout, and c1.
    EXPECT_EQ(d[1].tokens, (std::vector<uint32_t>{0x00030034, 0x00440000, 0, 0x00010001}));
    EXPECT_EQ(d[2].opcode, IL_OPCODE_BREAK);
    EXPECT_EQ(d[3].opcode, IL_OPCODE_ENDIF);
    EXPECT_EQ(d[4].opcode, IL_OPCODE_ENDLOOP);
}

// ---------------------------------------------------------------------------
// Subroutines

TEST_F(ReaderTest, InlinesCallsAndDropsTheThirtyThirdLevel) {
    // Builds a chain in which main calls label 1, and each label k writes rk and then calls label
    // k + 1. Label 33 would need a thirty-third nested call.
    std::string text = "vs\ncall 1\nmov r100, c0\nend_main\n";
    for (int k = 1; k <= 33; ++k) {
        text += "label " + std::to_string(k) + "\nmov r" + std::to_string(k) + ", c0\n";
        // The last label calls nothing, so the text refers to no label that it does not define.
        if (k < 33) text += "call " + std::to_string(k + 1) + "\n";
        text += "ret\n";
    }
    text += "end";
    IlReader* reader = makeReader(text);
    const std::vector<Delivered> d = deliver(reader);
    // Thirty-two inlined movs plus the one to r100 in main. The calls, labels, returns and
    // end_main leave no instruction behind, and the mov to r33 is absent.
    ASSERT_EQ(d.size(), 33u);
    for (uint32_t k = 0; k < 32; ++k) {
        EXPECT_EQ(d[k].opcode, IL_OPCODE_MOV);
        EXPECT_EQ(d[k].tokens[1] & 0xFFFF, k + 1);
    }
    EXPECT_EQ(d[32].tokens[1] & 0xFFFF, 100u) << "the caller resumes after the outermost call";
}

// Without inlining the subroutine text is passed on in stream order, including the call, its label
// and the return; reading goes on past end_main, and this ret does not end the program.
TEST_F(ReaderTest, CallsAreDeliveredWhenInliningIsOff) {
    options.inlineSubroutines = false;
    EXPECT_EQ(opcodes("vs\ncall 1\nend_main\nlabel 1\nmov r0, c0\nret\nend"),
              (std::vector<uint32_t>{IL_OPCODE_CALL, IL_OPCODE_END_MAIN, IL_OPCODE_LABEL,
                                     IL_OPCODE_MOV, IL_OPCODE_RET}));
}

TEST_F(ReaderTest, ConditionalCallBecomesIfCallEndif) {
    options.inlineSubroutines = false;
    IlReader* reader = makeReader("vs\ncallnz b1, 4\nend_main\nlabel 4\nret\nend");
    const std::vector<Delivered> d = deliver(reader);
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d[0].opcode, IL_OPCODE_IF);
    // 53 is the bare IF opcode, followed by the operand for b1: index 1 with zero type bits. The
    // label number is left out here and moves to the call, whose tokens are opcode 8 and label 4.
    EXPECT_EQ(d[0].tokens, (std::vector<uint32_t>{53, 0x00000001}));
    EXPECT_EQ(d[1].opcode, IL_OPCODE_CALL);
    EXPECT_EQ(d[1].tokens, (std::vector<uint32_t>{8, 4}));
    EXPECT_EQ(d[2].opcode, IL_OPCODE_ENDIF);
}

// With no call to return to, ret acts as the end: the second mov is not delivered although it
// stands before the end token.
TEST_F(ReaderTest, ReturnAtDepthZeroEndsTheProgram) {
    EXPECT_EQ(opcodes("vs\nmov r0, c0\nret\nmov r1, c0\nend"),
              (std::vector<uint32_t>{IL_OPCODE_MOV}));
}

TEST_F(ReaderTest, SecondStreamFollowsTheFirst) {
    IlReader* reader = makeReader("vs\nmov r0, c0\nend");
    streams_.emplace_back(std::make_unique<ExactTokens>(assembleIl("ps\nadd r1, r0, r0\nend")));
    // The second stream is attached before the first instruction is read, and its tokens are kept
    // in streams_ because they are read only after the first program is finished.
    reader->setNextReader(streams_.back()->data.get(), streams_.back()->size);
    const std::vector<Delivered> d = deliver(reader);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].opcode, IL_OPCODE_MOV);
    // Neither text contains an end_main. The reader delivers one where the first stream ends and
    // the second begins, in place of the first stream's end token.
    EXPECT_EQ(d[1].opcode, IL_OPCODE_END_MAIN);
    EXPECT_EQ(d[2].opcode, IL_OPCODE_ADD);
}

// ---------------------------------------------------------------------------
// Switch passes (the table does not translate switches; the passes are
// checked with the refusal switched off)

TEST_F(ReaderTest, SwitchIsUnrolledIntoCasePasses) {
    // The pass for A holds its own mov, then B's mov and break, because A falls through. B's mov
    // is delivered again in the pass for B, so three movs in the text become four in the output.
    // The default's closing break is not delivered, and ENDSWITCH comes directly after its mov.
    options.refuseUntranslatedStructures = false;
    // A falls into B, B breaks, the default breaks.
    EXPECT_EQ(
        opcodes("vs\nop114\nop105\nmov r1, c1\nop105\nmov r2, c2\nbreak\n"
                "op108\nmov r3, c3\nbreak\nop109\nend"),
        (std::vector<uint32_t>{IL_OPCODE_SWITCH, IL_OPCODE_CASE, IL_OPCODE_MOV, IL_OPCODE_MOV,
                               IL_OPCODE_BREAK, IL_OPCODE_CASE, IL_OPCODE_MOV, IL_OPCODE_BREAK,
                               IL_OPCODE_DEFAULT, IL_OPCODE_MOV, IL_OPCODE_ENDSWITCH}));
}

// ---------------------------------------------------------------------------
// Malformed streams

TEST_F(ReaderTest, MalformedStreamsFailWithError13) {
    // The smallest valid header: two words, the second with program type 0 in bits 16 to 23, which
    // stands for a vertex program.
    const uint32_t header[] = {1, 0x00000200};
    struct Case {
        const char* name;
        std::vector<uint32_t> tokens;
    };
    // Takes the body by value because the header is inserted into it in place.
    auto withHeader = [&](std::vector<uint32_t> body) {
        body.insert(body.begin(), header, header + 2);
        return body;
    };
    // The options stay at their defaults, so the refusal that the switch test turns off is in
    // force here. In the raw rows 0x47 is mov, bit 22 of an operand announces a modifier, and bits
    // 23 and 24 hold the relative mode. The matrix row starts at index 0xFFFE, so its third
    // register would be 0x10000, which no longer fits the 16-bit index.
    const Case cases[] = {
        {"header only", withHeader({})},
        {"no end token", withHeader({0x47, 0x00040000, 0x00010000})},
        {"truncated operand", withHeader({0x47, 0x00440000})},
        {"truncated address token", withHeader({0x47, 0x00040000, 0x00810003})},
        {"opcode 351", withHeader({351, 0x28})},
        {"opcode 0xFFFF", withHeader({0xFFFF, 0x28})},
        {"sub-opcode past the table",
         withHeader({0x00070045, 0x00040000, 0x00050000, 0x00010000, 0x28})},
        {"relative mode 3", withHeader({0x47, 0x00040000, 0x01810000, 0, 0, 0x28})},
        {"trailing minimum past the buffer", withHeader(std::vector<uint32_t>(300, 0x00C800D4))},
        {"comment longer than the stream", withHeader({0x0F, 0x00001000, 0x28})},
        {"data block longer than the stream", withHeader({0x80000076, 5000, 0x28})},
        {"matrix row past 16 bits", withHeader({0x1E, 0x00040000, 0x0001FFFE, 0x28})},
        {"else without if", assembleIl("vs\nelse\nend")},
        {"endif without if", assembleIl("vs\nendif\nend")},
        {"endloop without loop", assembleIl("vs\nendloop\nend")},
        {"break outside any block", assembleIl("vs\nbreak\nend")},
        {"loop left open", assembleIl("vs\nloop i0\nmov r0, c0\nend")},
        {"if left open", assembleIl("vs\nifc r0, r1\nmov r0, c0\nend")},
        {"folded if left open", assembleIl("vs\ndef c1, 1.0, 0, 0, 0\nifc:1 c1, c2\nend")},
        {"skipped then-part runs into the end",
         assembleIl(
             "vs\ndef c1, 1.0, 0, 0, 0\ndef c2, 2.0, 0, 0, 0\nifc:3 c1, c2\nmov r0, c0\nend")},
        {"missing label", assembleIl("vs\ncall 9\nend_main\nlabel 1\nret\nend")},
        {"conditional break form", assembleIl("vs\nloop i0\nop101\nendloop\nend")},
        {"conditional call form", assembleIl("vs\nop103\nend")},
        {"switch", assembleIl("vs\nop114\nop109\nend")},
        {"case outside a switch", assembleIl("vs\nop105\nend")},
        {"conditional return", assembleIl("vs\nop116\nend")},
        {"fixed sequence", assembleIl("vs\nop210\nend")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(c.tokens), COMPILE_ERROR_UNSUPPORTED_OPCODE) << c.name;
    // Balanced structures around the same instructions read through.
    EXPECT_EQ(errorOf("vs\nloop i0\nifc r0, r1\nbreak\nendif\nendloop\nend"), 0);
}

// The debug listing takes the same streams as the reader: a header with
// bits 24-31 set is read on, and the end token ends the program whatever
// its bits 30 and 31 say. Both see the same instructions and neither reads
// a token behind the end token (the tokens end there in most cases).
TEST_F(ReaderTest, TheListingReadsWhatTheReaderReads) {
    struct Case {
        const char* name;
        std::vector<uint32_t> tokens;
        uint32_t instructions;  // delivered by the reader, the end not counted
    };
    const Case cases[] = {
        {"header bit 24", {1, 0x01000200, 0x47, 0x00040000, 0x00010000, 0x28}, 1},
        {"header bits 24-31", {1, 0xFF010200, 0x28}, 0},
        {"end with bit 30", {1, 0x00000200, 0x47, 0x00040000, 0x00010000, 0x40000028}, 1},
        {"end with bit 31", {1, 0x00000200, 0x80000028}, 0},
        {"end with bits 30 and 31", {1, 0x00000200, 0xC0000028}, 0},
        {"end with bits 30 and 31, words behind",
         {1, 0x00010200, 0xC0000028, 0xFFFF, 0x00440000},
         0},
        {"both", {1, 0x80000200, 0x47, 0x00040000, 0x00010000, 0x80000028}, 1},
    };
    // Runs the same buffer through the reader and then through the listing, so that the two
    // results can be held against the same expectations.
    for (const Case& c : cases) {
        streams_.emplace_back(std::make_unique<ExactTokens>(c.tokens));
        const ExactTokens& stream = *streams_.back();
        uint32_t delivered = 0;
        try {
            IlReader* reader =
                IlReader::create(context_.ctx, stream.data.get(), stream.size, options);
            while (reader->nextInstruction()) ++delivered;
        } catch (const IrAbort& abort) {
            // Recorded as a non-fatal failure, so the listing is still checked for the same
            // stream.
            ADD_FAILURE() << c.name << ": the reader failed with " << abort.code;
        }
        EXPECT_EQ(delivered, c.instructions) << c.name;

        std::string listing;
        const il::IlListingResult r = il::listIlProgram({stream.data.get(), stream.size}, listing);
        EXPECT_EQ(r.error, il::IlDecodeError::NONE) << c.name << "\n" << listing;
        // The listing counts the end token as an instruction and the reader does not, hence the
        // one more.
        EXPECT_EQ(r.instructions, c.instructions + 1) << c.name << "\n" << listing;
        // Position of the end token: behind the two header words at index 2, or behind one
        // three-token mov at index 5. This holds only for rows with no instruction or a single
        // mov, so a row of another shape would need its own position.
        const uint32_t endToken = c.instructions == 0 ? 2 : 5;
        // Checks the computed position itself, so that a row which does not fit the formula fails
        // here rather than only in the count below.
        EXPECT_EQ(il::ilOpcode(c.tokens[endToken]), il::IL_OPCODE_END) << c.name;
        EXPECT_EQ(r.tokensRead, endToken + 1) << c.name << ": nothing behind the end token";
    }
}

// The program type sits in bits 16 to 23 of the second header word. Types 2 and 3 are refused with
// an error of their own and type 4 is accepted, while a header cut to one word counts as a
// malformed stream instead.
TEST_F(ReaderTest, ProgramTypesWithoutATargetAreRefused) {
    EXPECT_EQ(errorOf(std::vector<uint32_t>{1, 0x00020200, 0x28}),
              COMPILE_ERROR_UNSUPPORTED_TARGET);
    EXPECT_EQ(errorOf(std::vector<uint32_t>{1, 0x00030200, 0x28}),
              COMPILE_ERROR_UNSUPPORTED_TARGET);
    EXPECT_EQ(errorOf(std::vector<uint32_t>{1, 0x00040200, 0x28}), COMPILE_OK);
    EXPECT_EQ(errorOf(std::vector<uint32_t>{1}), COMPILE_ERROR_UNSUPPORTED_OPCODE);
}

// The loop is left open, so the reader aborts while memory is still allocated from the host. The
// first check proves there was something to release; without it the final zero could pass for a
// run that allocated nothing.
TEST_F(ReaderTest, MalformedStreamsLeaveNoHostMemoryBehind) {
    errorOf("vs\nloop i0\nmov r0, c0\nend");
    EXPECT_GT(context_.host.outstanding, 0);
    context_.host.releaseAll();
    EXPECT_EQ(context_.host.outstanding, 0);
}

}  // namespace
