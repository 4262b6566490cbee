// Microcode format: field positions, the bounded bit helpers, the NOP
// instructions, operand encodings and the program layout.
#include "contracts/varrow/Microcode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

using namespace zel;

namespace zel {
namespace {

uint32_t instructionBits(const MicrocodeField& f) {
    return isControlFlowFormat(f.format) ? 48 : 96;
}

// Reads bit n of an instruction image.
bool bitAt(const uint8_t* bytes, uint32_t n) { return (bytes[n / 8] >> (n % 8)) & 1u; }

// Writes `value` into field `f` of an instruction whose bits all start as
// `fill`, through the form's own accessor, and returns the image.
std::array<uint8_t, 12> writeField(const MicrocodeField& f, uint32_t value, uint8_t fill) {
    std::array<uint8_t, 12> image{};
    if (isControlFlowFormat(f.format)) {
        CfInstruction cf;
        std::memset(cf.bytes, fill, sizeof cf.bytes);
        cf.set(f, value);
        EXPECT_EQ(cf.get(f), value & f.mask()) << f.name;
        std::memcpy(image.data(), cf.bytes, sizeof cf.bytes);
    } else {
        WideInstruction w;
        std::memset(w.words, fill, sizeof w.words);
        w.set(f, value);
        EXPECT_EQ(w.get(f), value & f.mask()) << f.name;
        std::memcpy(image.data(), w.words, sizeof w.words);
        // The word accessors and the byte-addressed helpers agree.
        EXPECT_EQ(
            readMicrocodeBits(std::span<const uint8_t>(image.data(), 12), f.position(), f.width),
            value & f.mask())
            << f.name;
    }
    return image;
}

// Every field round-trips at its position and width, and writing it
// changes exactly its own bits: all ones into a cleared instruction sets
// only the field, all zeros into a filled one clears only the field, and a
// mixed pattern reads back masked to the width.
TEST(MicrocodeFields, EveryFieldRoundTripsAtItsPositionAndWidth) {
    for (const MicrocodeField& f : MICROCODE_FIELDS) {
        SCOPED_TRACE(f.name);
        const uint32_t total = instructionBits(f);
        auto ones = writeField(f, 0xFFFFFFFFu, 0x00);
        auto zeros = writeField(f, 0, 0xFF);
        for (uint32_t n = 0; n < total; ++n) {
            const bool inside = n >= f.firstBit && n < f.firstBit + f.width;
            EXPECT_EQ(bitAt(ones.data(), n), inside) << "bit " << n;
            EXPECT_EQ(bitAt(zeros.data(), n), !inside) << "bit " << n;
        }
        writeField(f, 0x5A3C96E1u, 0x00);
        writeField(f, 0x5A3C96E1u, 0xFF);
    }
}

// The fields of each instruction form cover its bits exactly once: no
// field overlaps another, and no bit of the format is left undescribed.
TEST(MicrocodeFields, FieldsTileEachInstructionForm) {
    struct Form {
        const char* name;
        std::vector<MicrocodeFormat> formats;
        uint32_t bits;
    };
    const Form forms[] = {
        {"exec", {MicrocodeFormat::ControlFlow, MicrocodeFormat::CfExec}, 48},
        {"loop start", {MicrocodeFormat::ControlFlow, MicrocodeFormat::CfLoopStart}, 48},
        {"loop end", {MicrocodeFormat::ControlFlow, MicrocodeFormat::CfLoopEnd}, 48},
        {"call", {MicrocodeFormat::ControlFlow, MicrocodeFormat::CfCall}, 48},
        {"jump", {MicrocodeFormat::ControlFlow, MicrocodeFormat::CfJump}, 48},
        {"alloc", {MicrocodeFormat::ControlFlow, MicrocodeFormat::CfAlloc}, 48},
        {"alu", {MicrocodeFormat::Alu}, 96},
        {"texture fetch", {MicrocodeFormat::Fetch, MicrocodeFormat::TextureFetch}, 96},
        {"vertex fetch", {MicrocodeFormat::Fetch, MicrocodeFormat::VertexFetch}, 96},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        std::vector<int> cover(form.bits, 0);
        for (const MicrocodeField& f : MICROCODE_FIELDS) {
            bool member = false;
            for (MicrocodeFormat m : form.formats) member |= f.format == m;
            if (!member) continue;
            for (uint32_t n = f.firstBit; n < f.firstBit + f.width; ++n) ++cover[n];
        }
        for (uint32_t n = 0; n < form.bits; ++n) EXPECT_EQ(cover[n], 1) << "bit " << n;
    }
}

// A sample of fields at the positions the format gives them.
TEST(MicrocodeFields, SampledPositions) {
    EXPECT_EQ(CF_EXEC_ADDR.position(), 1u);
    EXPECT_EQ(CF_EXEC_ADDR.width, 12);
    EXPECT_EQ(CF_OPCODE.firstBit, 44);
    EXPECT_EQ(CF_JUMP_FW_ONLY.firstBit, 33);
    EXPECT_EQ(CF_ALLOC_KIND.firstBit, 41);
    EXPECT_EQ(ALU_SCALAR_OPCODE.firstBit, 26);
    EXPECT_EQ(ALU_VECTOR_OPCODE.word(), 2u);
    EXPECT_EQ(ALU_VECTOR_OPCODE.shift(), 24u);
    EXPECT_EQ(ALU_PREDICATE.word(), 1u);
    EXPECT_EQ(ALU_PREDICATE.shift(), 27u);
    EXPECT_EQ(VFETCH_OFFSET.shift(), 8u);
    EXPECT_EQ(VFETCH_OFFSET.width, 23);
    EXPECT_EQ(TFETCH_ARB_FILTER.shift(), 21u);
}

// Position 45, width 4 is the high nibble of byte 5; position 35, width 9
// spans bits 34-42 across bytes 4 and 5; neither touches anything else.
TEST(MicrocodeBits, WritesTouchOnlyTheirField) {
    uint8_t cf[6] = {};
    writeMicrocodeBits(cf, 45, 4, 0xF);
    EXPECT_EQ(std::vector<uint8_t>(cf, cf + 6), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0xF0}));

    uint8_t cf2[6] = {};
    writeMicrocodeBits(cf2, 35, 9, 0x1FF);
    EXPECT_EQ(std::vector<uint8_t>(cf2, cf2 + 6), (std::vector<uint8_t>{0, 0, 0, 0, 0xFC, 0x07}));
    EXPECT_EQ(readMicrocodeBits(cf2, 35, 9), 0x1FFu);

    // A value wider than the field is masked to it.
    uint8_t cf3[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    writeMicrocodeBits(cf3, 13, 4, 0x12);
    EXPECT_EQ(readMicrocodeBits(cf3, 13, 4), 0x2u);
    EXPECT_EQ(cf3[1], 0x2F);  // bits 12-15 are the high nibble of byte 1
    EXPECT_EQ(readMicrocodeBits(cf3, 1, 12), 0xFFFu);
}

// The window of a field near the end of a buffer is cut at the buffer: the
// bytes after a 6-byte instruction are neither read nor written. The
// buffers are heap blocks of exactly the instruction's size, so a stray
// access would also be reported by AddressSanitizer.
TEST(MicrocodeBits, WindowStopsAtTheEndOfTheBuffer) {
    uint8_t guarded[9] = {0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0xEF};
    std::span<uint8_t> instruction(guarded, 6);
    writeMicrocodeBits(instruction, 45, 4, 0xC);  // opcode
    writeMicrocodeBits(instruction, 44, 1, 1);    // bit 43
    writeMicrocodeBits(instruction, 42, 2, 3);    // bits 41-42
    EXPECT_EQ(guarded[5], 0xCE);
    EXPECT_EQ(guarded[6], 0xAB);
    EXPECT_EQ(guarded[7], 0xCD);
    EXPECT_EQ(guarded[8], 0xEF);

    // Reads ignore whatever follows the buffer.
    EXPECT_EQ(readMicrocodeBits(std::span<const uint8_t>(guarded, 6), 41, 8), 0xCEu);

    auto exact = std::make_unique<uint8_t[]>(6);
    std::memset(exact.get(), 0, 6);
    std::span<uint8_t> heap(exact.get(), 6);
    for (const MicrocodeField& f : MICROCODE_FIELDS) {
        if (!isControlFlowFormat(f.format)) continue;
        writeMicrocodeBits(heap, f.position(), f.width, 0xFFFFFFFFu);
        EXPECT_EQ(readMicrocodeBits(heap, f.position(), f.width), f.mask()) << f.name;
    }
    EXPECT_EQ(exact[5], 0xFF);
}

TEST(MicrocodeInstructions, NopAluEncoding) {
    const AluInstruction nop = AluInstruction::nop();
    EXPECT_EQ(nop.words[0], 0x14000000u);
    EXPECT_EQ(nop.words[1], 0x00000000u);
    EXPECT_EQ(nop.words[2], 0xE2000000u);
    EXPECT_EQ(nop.get(ALU_VECTOR_OPCODE), VECTOR_OPCODE_MAX);
    EXPECT_EQ(nop.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    EXPECT_EQ(nop.get(ALU_VECTOR_WRITE_MASK), 0u);
    EXPECT_EQ(nop.get(ALU_SCALAR_WRITE_MASK), 0u);
    EXPECT_EQ(nop.get(ALU_SRC_A_IS_REGISTER) + nop.get(ALU_SRC_B_IS_REGISTER) +
                  nop.get(ALU_SRC_C_IS_REGISTER),
              3u);

    const CfInstruction cfNop = CfInstruction::nop();
    for (uint8_t b : cfNop.bytes) EXPECT_EQ(b, 0);
}

TEST(MicrocodeInstructions, ControlFlowBuilders) {
    const CfInstruction exec = CfInstruction::exec(CF_EXEC_END, 1, 1, 0);
    EXPECT_EQ(exec.bytes[0], 0x01);
    EXPECT_EQ(exec.bytes[1], 0x10);
    EXPECT_EQ(exec.bytes[5], 0x20);

    const CfInstruction jump = CfInstruction::jump(5, true, 0x12, true);
    EXPECT_EQ(jump.opcode(), CF_JUMP);
    EXPECT_EQ(jump.get(CF_JUMP_ADDR), 5u);
    EXPECT_EQ(jump.get(CF_JUMP_FORCE), 1u);
    EXPECT_EQ(jump.get(CF_JUMP_FW_ONLY), 1u);
    EXPECT_EQ(jump.get(CF_JUMP_BOOL), 0x12u);
    EXPECT_EQ(jump.get(CF_JUMP_COND), 1u);
    EXPECT_EQ(jump.get(CF_JUMP_ABSOLUTE), 0u);

    const CfInstruction call = CfInstruction::call(7);
    EXPECT_EQ(call.get(CF_CALL_TARGET), 7u);
    EXPECT_EQ(call.get(CF_CALL_MARK), 1u);

    const CfInstruction alloc = CfInstruction::alloc(ALLOC_PARAM_PIXEL, 3);
    EXPECT_EQ(alloc.get(CF_ALLOC_KIND), 2u);
    EXPECT_EQ(alloc.get(CF_ALLOC_SIZE), 3u);
    EXPECT_EQ(alloc.opcode(), CF_ALLOC);

    const CfInstruction end = CfInstruction::loopEnd(3, 4, true, true);
    EXPECT_EQ(end.get(CF_LOOP_END_START_ADDRESS), 3u);
    EXPECT_EQ(end.get(CF_LOOP_END_ID), 4u);
    EXPECT_EQ(end.get(CF_LOOP_END_PRED_BREAK), 1u);
    EXPECT_EQ(end.get(CF_LOOP_END_COND), 1u);
}

// Swizzle bytes: field i holds (select_i - i) mod 4 after the unused
// components are completed from the preferred list.
TEST(MicrocodeOperands, SourceSwizzleEncoding) {
    struct Case {
        std::array<uint8_t, 4> select;
        uint8_t expected;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, 0x00},  // identity
        {{0, 0, 0, 0}, 0x6C},  // xxxx: rotations 0, 3, 2, 1
        {{1, 4, 4, 4}, 0xB1},  // completes to yyyy
        {{0, 1, 4, 4}, 0x00},  // completes to xyzw
        {{2, 0, 4, 4}, 0x0E},  // no candidate: z x z w
        {{4, 4, 4, 4}, 0x6C},  // nothing used: xxxx
        {{3, 3, 3, 3}, 0x1B},  // wwww
        {{4, 4, 4, 2}, 0xC6},  // completes to zzzz
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeSourceSwizzle(c.select.data()), c.expected)
            << int(c.select[0]) << int(c.select[1]) << int(c.select[2]) << int(c.select[3]);
    }
    EXPECT_EQ(swizzleSelect(0x6C, 1), 0u);
    EXPECT_EQ(swizzleSelect(0x0E, 2), 2u);
    EXPECT_EQ(swizzleSelect(0x0E, 0), 2u);
}

// Every select swizzle of used components and unused ones (4, 7 and 0xFF
// all mean unused) against the completion done the long way: each
// candidate of the preferred list tried in order.
TEST(MicrocodeOperands, SourceSwizzleEncodingOfEverySelect) {
    static constexpr uint8_t PREFERRED[5][4] = {
        {0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {0, 1, 2, 3}};
    auto expected = [](const uint8_t select[4]) {
        const uint8_t* chosen = nullptr;
        for (const auto& candidate : PREFERRED) {
            bool agrees = true;
            for (int i = 0; i < 4; ++i)
                if (select[i] < 4 && select[i] != candidate[i]) agrees = false;
            if (agrees) {
                chosen = candidate;
                break;
            }
        }
        uint8_t byte = 0;
        for (int i = 0; i < 4; ++i) {
            const int full = chosen != nullptr ? chosen[i] : (select[i] < 4 ? select[i] : i);
            byte |= static_cast<uint8_t>(((full - i + 4) % 4) << (2 * i));
        }
        return byte;
    };
    const uint8_t values[] = {0, 1, 2, 3, 4, 7, 0xFF};
    for (uint8_t a : values)
        for (uint8_t b : values)
            for (uint8_t c : values)
                for (uint8_t d : values) {
                    const uint8_t select[4] = {a, b, c, d};
                    ASSERT_EQ(encodeSourceSwizzle(select), expected(select))
                        << int(a) << ' ' << int(b) << ' ' << int(c) << ' ' << int(d);
                }
}

// The scalar register-and-constant forms spread the register number over
// word 1 bits 2-5, word 2 bit 29 and the opcode's low bit.
TEST(MicrocodeOperands, ScalarConstantFormRegisterPacking) {
    AluInstruction alu = AluInstruction::nop();
    alu.set(ALU_SRC_C_OPERAND, 5);
    packScalarConstantRegister(alu, 44, 9);
    EXPECT_EQ(alu.get(ALU_SCALAR_OPCODE), 45u);
    EXPECT_EQ(alu.get(ALU_SRC_C_IS_REGISTER), 0u);
    EXPECT_EQ((alu.words[1] >> 2) & 0xFu, 2u);
    EXPECT_EQ(alu.get(ALU_SRC_C_OPERAND), 5u);
    for (uint32_t reg = 0; reg < 64; ++reg) {
        AluInstruction a = AluInstruction::nop();
        a.set(ALU_SRC_C_SWIZZLE, 0xC3);  // bits 0-1 and 6-7 must survive
        packScalarConstantRegister(a, 42, reg);
        EXPECT_EQ(unpackScalarConstantRegister(a), reg);
        EXPECT_EQ(a.get(ALU_SCALAR_OPCODE), 42u + (reg & 1u));
        EXPECT_EQ(a.words[1] & 0xC3u, 0xC3u);
    }
}

TEST(MicrocodeTables, OperationNamesAndSourceCounts) {
    EXPECT_STREQ(VECTOR_OPERATIONS[0].name, "ADDv");
    EXPECT_STREQ(VECTOR_OPERATIONS[11].name, "MULADDv");
    EXPECT_EQ(VECTOR_OPERATIONS[11].sourceCount, 3);
    EXPECT_STREQ(VECTOR_OPERATIONS[29].name, "MOVAv");
    EXPECT_EQ(VECTOR_OPERATIONS[19].sourceCount, 1);
    int threeSource = 0;
    for (const auto& op : VECTOR_OPERATIONS) threeSource += op.sourceCount == 3;
    EXPECT_EQ(threeSource, 5);  // MULADD, CNDE, CNDGTE, CNDGT, DOT2ADD

    EXPECT_STREQ(SCALAR_OPERATIONS[15].name, "LOG_IEEEs");
    EXPECT_STREQ(SCALAR_OPERATIONS[40].name, "SQRT_IEEE");
    EXPECT_STREQ(SCALAR_OPERATIONS[49].name, "COSs");
    for (uint32_t op = 0; op < SCALAR_OPCODE_COUNT; ++op) {
        const int expected = (op == 33 || op == 41) ? 0 : (op >= 42 && op <= 47) ? 2 : 1;
        EXPECT_EQ(SCALAR_OPERATIONS[op].sourceCount, expected) << op;
    }
    EXPECT_STREQ(VERTEX_DATA_FORMAT_NAMES[0], "FMT_1_reverse");
    EXPECT_STREQ(VERTEX_DATA_FORMAT_NAMES[38], "FMT_32_32_32_32_FLOAT");
    EXPECT_STREQ(VERTEX_DATA_FORMAT_NAMES[60], "FMT_CTX1");
    int validFetch = 0;
    for (uint32_t op = 0; op < 32; ++op) validFetch += fetchOpcodeName(op) != nullptr;
    EXPECT_EQ(validFetch, 13);
    EXPECT_STREQ(CF_OPCODE_NAMES[CF_LOOP_START], "loop");
    EXPECT_STREQ(CF_OPCODE_NAMES[CF_RETURN], "ret");
}

// An odd control-flow count gains a NOP; clause addresses then count from
// the first 12-byte unit after the control-flow block.
TEST(MicrocodeProgramLayout, OddControlFlowCountGainsNop) {
    MicrocodeProgram program;
    program.appendControlFlow(CfInstruction::exec(CF_EXEC, 0, 2, 0));
    program.appendControlFlow(CfInstruction::alloc(ALLOC_POSITION, 0));
    program.appendControlFlow(CfInstruction::exec(CF_EXEC_END, 2, 1, 0));
    for (int i = 0; i < 3; ++i) program.appendAluFetch(AluInstruction::nop());
    program.finish();
    ASSERT_EQ(program.controlFlowCount(), 4u);
    EXPECT_EQ(program.controlFlow(3).opcode(), CF_NOP);
    EXPECT_EQ(program.clauseBase(), 2u);
    EXPECT_EQ(program.controlFlow(0).get(CF_EXEC_ADDR), 2u);
    EXPECT_EQ(program.controlFlow(2).get(CF_EXEC_ADDR), 4u);
    EXPECT_EQ(program.controlFlow(1).get(CF_ALLOC_SIZE), 0u);  // not an exec: untouched
    EXPECT_EQ(program.sizeInBytes(), 4 * 6 + 3 * 12u);
    EXPECT_EQ(program.sizeInWords() % 3, 0u);
}

// One exec clause and the padding NOP: the clause starts at unit 1, and
// the words are laid out little-endian, control flow first.
TEST(MicrocodeProgramLayout, MinimalProgramWords) {
    MicrocodeProgram program;
    program.appendControlFlow(CfInstruction::exec(CF_EXEC_END, 0, 1, 0));
    program.appendAluFetch(AluInstruction::nop());
    program.finish();
    EXPECT_EQ(program.controlFlow(0).get(CF_EXEC_ADDR), 1u);
    EXPECT_EQ(program.words(), (std::vector<uint32_t>{0x00001001, 0x00002000, 0x00000000,
                                                      0x14000000, 0x00000000, 0xE2000000}));
}

TEST(MicrocodeProgramLayout, InstructionLimit) {
    EXPECT_FALSE(fitsInstructionLimit(6, 510, 512));
    EXPECT_TRUE(fitsInstructionLimit(6, 509, 512));
    EXPECT_TRUE(fitsInstructionLimit(0, 512, 512));
    EXPECT_FALSE(fitsInstructionLimit(2, 512, 512));
    EXPECT_EQ(microcodeProgramBytes(2, 511), 6144u);
}

}  // namespace
}  // namespace zel
