// The Varrow emitter's instruction encoders: each test builds register-
// allocated IR instructions by hand (virtual register n lives in physical
// register n unless a test maps it elsewhere) and checks the 96-bit words.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "contracts/varrow/Disassembler.h"
#include "compiler/backend/InstructionEncoders.h"
#include "compiler/backend/SchedulingModels.h"
#include "contracts/varrow/Microcode.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "TargetProgramFixture.h"

using namespace zel;

namespace {

// Takes `width` bits of the word, the first of them at bit `first` counted from the lowest. For
// example bits(word, 29, 3) returns the top three bits with bit 29 as the result's lowest bit. The
// width has to stay below 32, because a shift by the full word size is undefined. Tests use it to
// pin raw positions independently of the named field table that get() goes through.
uint32_t bits(uint32_t word, uint32_t first, uint32_t width) {
    return (word >> first) & ((1u << width) - 1u);
}

// Ready-made program, callbacks and emitter for one test. Tests build instructions with make() or
// exportOf(), whose sources are bare definitions from value(), reg() or literal(), and then encode
// them through alu() or by calling the emitter directly. Most of these instructions are not put
// into a block, since an encoder needs just the instruction, its operands' definitions and the
// register map.
struct EncoderFixture : TargetProgramFixture {
    EncoderFixture() {
        program->createRegisterMaps(0, 128);
        // Numbers from 64 up wrap round, so virtual register 100 starts out in physical register
        // 36. The comment at the top of the file therefore holds as written for n below 64.
        for (int32_t n = 0; n < 128; ++n) program->setRegisterMapping(n, n % 64, 0);
        program->flags |= PROGRAM_FLAG_ALLOCATED;
        links.host = this;
        // The lambda captures nothing and gets at the fixture through `self`, so a test can change
        // linkFrom, linkTo and linkCount after the emitter has been built and the next call sees
        // the new values.
        links.linkedInstruction = [](void* self, const IrInstruction& instruction,
                                     uint32_t* count) -> IrInstruction* {
            auto* fixture = static_cast<EncoderFixture*>(self);
            // linkFrom starts as null, and no instruction has that address, so nothing is linked
            // until a test sets it. The count is left unwritten on this path.
            if (&instruction != fixture->linkFrom) return nullptr;
            *count = fixture->linkCount;
            return fixture->linkTo;
        };
        emitter = std::make_unique<VarrowMicrocodeEmitter>(*program, *target, host, links);
    }

    // A definition of `kind` register `number` (all components).
    IrInstruction* value(uint32_t kind, int32_t number) {
        // A definition with a destination and no sources. It serves purely as something for an
        // operand to point at: make() copies kind and number out of operand 0, and the encoder
        // looks up the physical register through the definition.
        IrInstruction* definition = IrInstruction::create(OP_MOV, ctx);
        definition->operand(0).kind = kind;
        definition->operand(0).number = number;
        definition->operand(0).selector = WRITE_MASK_ALL;
        definition->flags[0] |= INSTR_LIVE;
        return definition;
    }
    IrInstruction* reg(int32_t number) { return value(REGTYPE_R, number); }
    // A literal K declaration of float bit patterns, numbered from K 10 up.
    IrInstruction* literal(std::vector<uint32_t> values) {
        // Builds the declaration through the program's register table, so that searches over the
        // program's literals, such as findLiteralOne(), can find it. The swizzle handed back by
        // the table is dropped. Each test passes the selects it wants to make() itself.
        std::vector<LiteralComponent> pairs;
        for (uint32_t v : values) pairs.push_back({LITERAL_FLOAT, v});
        uint32_t swizzle = 0;
        IrInstruction* declaration = program->registers->findOrCreateLiteralDecl(
            static_cast<int>(pairs.size()), pairs.data(), &swizzle);
        declaration->flags[0] |= INSTR_LIVE;
        // Replaces the declaration's number with the next free one, 10, 11 and so on in order of
        // creation. Tests read it back from operand 0 to compare it with the encoded constant
        // index.
        declaration->operand(0).number = nextLiteral++;
        return declaration;
    }
    // An instruction writing `mask` of R `number` from `sources`.
    IrInstruction* make(uint32_t opcode, std::vector<IrInstruction*> sources,
                        WriteMask mask = WRITE_MASK_ALL, int32_t number = 1,
                        std::vector<Swizzle> swizzles = {}) {
        // Operand 0 is the destination and source i goes to operand i + 1. A source with no entry
        // in `swizzles` reads xyzw. The instruction's srcCount is not set here, so tests whose
        // outcome depends on the number of sources assign it themselves after this call.
        IrInstruction* instruction = IrInstruction::create(opcode, ctx);
        instruction->operand(0).kind = REGTYPE_R;
        instruction->operand(0).number = number;
        instruction->operand(0).selector = mask;
        instruction->flags[0] |= INSTR_LIVE;
        for (size_t i = 0; i < sources.size(); ++i) {
            IrOperand& operand = instruction->operand(static_cast<int>(i) + 1);
            // Kind and number are copied from the definition at this moment. A later change to the
            // definition's operand 0 does not reach the operand, so tests that alter a definition
            // do so before calling make().
            operand.definition = sources[i];
            operand.reg = nullptr;
            operand.kind = sources[i]->operand(0).kind;
            operand.number = sources[i]->operand(0).number;
            operand.selector = i < swizzles.size() ? swizzles[i] : SWIZZLE_IDENTITY;
            operand.modifiers = 0;
        }
        return instruction;
    }
    IrInstruction* exportOf(uint32_t opcode, std::vector<IrInstruction*> sources, WriteMask mask,
                            uint32_t kind, int32_t number = 0) {
        // Builds the instruction as a register write first and then turns its destination into the
        // export kind. INSTR_OUTPUT_WRITE goes along with the kind, so that both ways of
        // recognising an export agree.
        IrInstruction* instruction = make(opcode, sources, mask, number);
        instruction->operand(0).kind = kind;
        instruction->flags[0] |= INSTR_OUTPUT_WRITE;
        return instruction;
    }

    AluInstruction alu(IrInstruction* instruction) {
        // Starting from the nop gives the half that is not encoded known contents: a MAX opcode
        // and an empty write mask. Tests rely on this when they check that the other half was left
        // alone.
        AluInstruction out = AluInstruction::nop();
        emitter->emitAlu(*instruction, out);
        return out;
    }

    EmitterLinks links;
    // These three fields form one relation: the callback answers linkTo and linkCount for
    // linkFrom, and null for every other instruction.
    IrInstruction* linkFrom = nullptr;
    IrInstruction* linkTo = nullptr;
    uint32_t linkCount = 0;
    int32_t nextLiteral = 10;
    // Declared last, so it is destroyed first, while the links and the fields behind its callback
    // still exist. Fixtures that install further callbacks build a new emitter afterwards.
    std::unique_ptr<VarrowMicrocodeEmitter> emitter;
};

// ---------------------------------------------------------------------------
// Field helpers

TEST(EncoderFields, SwizzleRotation) {
    // Each component stores its select minus its own position, modulo 4, in two bits, with x
    // lowest. For xxxx that is 0, 3, 2, 1, or 0 + 12 + 32 + 64 = 0x6C. For wwww it is 3, 2, 1, 0,
    // or 3 + 8 + 16 = 0x1B. Identity gives four zeros. In the last case y, x, z, w store 1, 3, 0,
    // 0, which is 0x0D.
    struct Case {
        Swizzle swizzle;
        uint8_t byte;
    };
    const Case cases[] = {
        {SWIZZLE_IDENTITY, 0x00},         {SWIZZLE_XXXX, 0x6C}, {SWIZZLE_WWWW, 0x1B},
        {makeSelector(1, 4, 4, 4), 0xB1},  // completed to yyyy
        {makeSelector(4, 4, 4, 3), 0x1B},  // completed to wwww
        {makeSelector(1, 0, 4, 4), 0x0D},  // no replicate fits: z, w read themselves
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.swizzle);
        EXPECT_EQ(aluSwizzleByte(c.swizzle), c.byte);
    }
}

// Every swizzle of selects 0-3 and 4 (unused), and unused bytes above 4,
// against the rule written out: unused components are completed from the
// first of xxxx, yyyy, zzzz, wwww, xyzw that agrees with every used one,
// else read themselves; component i then stores (select_i - i) mod 4.
TEST(EncoderFields, SwizzleRotationOfEverySelectCombination) {
    // Works out the expected byte separately from the encoder, in three steps: complete the unused
    // selects, put the used ones back, then rotate. Its input is four plain select bytes, not a
    // packed swizzle.
    const auto expectedByte = [](const uint8_t select[4]) {
        const uint8_t candidates[5][4] = {
            {0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {0, 1, 2, 3}};
        // The fallback when no candidate agrees: unused components keep their own position.
        // Selects (1, 0, unused, unused) agree with none of the five, so z and w stay 2 and 3.
        uint8_t full[4] = {0, 1, 2, 3};
        // The order of the candidates decides the result when several agree. With all four unused,
        // xxxx wins and the byte is 0x6C, not the 0x00 of xyzw. With just y used and reading y,
        // both yyyy and xyzw agree, and yyyy is taken, giving 0xB1.
        for (const auto& candidate : candidates) {
            bool agrees = true;
            for (int i = 0; i < 4; ++i)
                if (select[i] < 4 && select[i] != candidate[i]) agrees = false;
            if (agrees) {
                for (int i = 0; i < 4; ++i) full[i] = candidate[i];
                break;
            }
        }
        for (int i = 0; i < 4; ++i)
            if (select[i] < 4) full[i] = select[i];
        uint32_t byte = 0;
        // Adding 4 before taking off i keeps the value from going negative ahead of the remainder:
        // select 0 at position 3 gives (0 + 4 - 3) % 4 = 1.
        for (int i = 0; i < 4; ++i) byte |= static_cast<uint32_t>((full[i] + 4 - i) % 4) << (2 * i);
        return byte;
    };
    // The whole range is run with three different bytes for an unused component, which shows that
    // the encoder treats 7 and 0xFF just like 4.
    for (const uint8_t unused : {uint8_t{4}, uint8_t{7}, uint8_t{0xFF}}) {
        // 625 is 5 to the power of 4: n is read as four base-five digits, x first. Digits 0 to 3
        // are selects and digit 4 stands for an unused component. So n = 9 has the digits 4, 1, 0,
        // 0: x unused, y reading y, z and w reading x.
        for (uint32_t n = 0; n < 625; ++n) {
            uint8_t select[4];
            for (uint32_t i = 0, rest = n; i < 4; ++i, rest /= 5)
                select[i] = rest % 5 == 4 ? unused : static_cast<uint8_t>(rest % 5);
            const Swizzle swizzle = makeSelector(select[0], select[1], select[2], select[3]);
            SCOPED_TRACE(swizzle);
            EXPECT_EQ(aluSwizzleByte(swizzle), expectedByte(select));
        }
    }
}

// The destination swizzle has three bits for each component: 0 to 3 copy a fetched component, 4
// writes 0.0, 5 writes 1.0 and 7 leaves the register's component as it is. The mask takes
// precedence over the select, as y shows in the first case: its select is 1, but its mask byte is
// set and it encodes 7.
TEST(EncoderFields, FetchDestinationSwizzle) {
    // x written from y, y kept, z written 0.0 (select 5), w written 1.0 (select 6).
    EXPECT_EQ(fetchDestinationSwizzle(0x00000100u, makeSelector(1, 1, 5, 6)),
              1u | (7u << 3) | (4u << 6) | (5u << 9));
    // An empty mask gives four times 7, which is 0xFFF. Later tests look for this value to
    // recognise a fetch that writes nothing.
    EXPECT_EQ(fetchDestinationSwizzle(WRITE_MASK_NONE, SWIZZLE_IDENTITY), 0xFFFu);
    EXPECT_EQ(fetchDestinationSwizzle(WRITE_MASK_ALL, SWIZZLE_IDENTITY),
              0u | (1u << 3) | (2u << 6) | (3u << 9));
    // A select outside the table reads x.
    EXPECT_EQ(fetchDestinationSwizzle(WRITE_MASK_ALL, makeSelector(4, 7, 0, 0)), 0u);
}

// The register number 5 matters for REGTYPE_EC alone. The other five kinds each have one fixed
// export number, and the number passed in is ignored.
TEST(EncoderFields, ExportNumbers) {
    EXPECT_EQ(exportNumber(REGTYPE_EP, 5), 62u);
    EXPECT_EQ(exportNumber(REGTYPE_ES, 5), 63u);
    EXPECT_EQ(exportNumber(REGTYPE_EZ, 5), 61u);
    EXPECT_EQ(exportNumber(REGTYPE_ADDR, 5), 32u);
    EXPECT_EQ(exportNumber(REGTYPE_MEM, 5), 33u);
    EXPECT_EQ(exportNumber(REGTYPE_EC, 5), 5u);
}

// ---------------------------------------------------------------------------
// ALU sources and destinations

TEST_F(EncoderFixture, VectorAddOfTwoRegisters) {
    AluInstruction out = alu(make(OP_ADD_V, {reg(4), reg(7)}, WRITE_MASK_ALL, 3));
    // The whole of word 1 is zero because identity swizzles rotate to 0 and there are no negated
    // sources and no constants to address. A stray bit in this word would change how the sources
    // are read.
    EXPECT_EQ(out.words[1], 0u);
    // Bits 30 and 31 mark the two sources as registers. Source A's number sits in bits 16 to 23
    // and source B's in bits 8 to 15. They are read raw here so that a mistake in the field table
    // cannot hide behind get().
    EXPECT_EQ(bits(out.words[2], 30, 2), 3u);
    EXPECT_EQ(bits(out.words[2], 16, 8), 4u);
    EXPECT_EQ(bits(out.words[2], 8, 8), 7u);
    EXPECT_EQ(out.get(ALU_VECTOR_OPCODE), 0u);  // ADDv
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 3u);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0xFu);
    // The scalar half stays the empty MAXs.
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    // The zero mask is what makes the leftover MAXs harmless: its result is not written anywhere.
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0u);
}

TEST_F(EncoderFixture, AllocatedRegistersAreEncoded) {
    // By default 100 and 101 would sit in registers 36 and 37. Moving them to 12 and 40 after the
    // emitter was built shows that the encoder looks the mapping up at the time it encodes, and
    // does not take the operand's number.
    program->setRegisterMapping(100, 12, 0);
    program->setRegisterMapping(101, 40, 0);
    AluInstruction out = alu(make(OP_MUL_V, {reg(100), reg(100)}, WRITE_MASK_X, 101));
    EXPECT_EQ(out.get(ALU_SRC_A_OPERAND), 12u);
    EXPECT_EQ(out.get(ALU_SRC_B_OPERAND), 12u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 40u);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0x1u);
}

TEST_F(EncoderFixture, SourceModifiersAndSwizzles) {
    IrInstruction* add = make(OP_ADD_V, {reg(4), reg(7)}, WRITE_MASK_ALL, 3,
                              {SWIZZLE_XXXX, makeSelector(3, 2, 1, 0)});
    // One modifier on each source, so a mix-up between the two would show. Negation has a bit of
    // its own for each source, whereas the absolute value is bit 7 of the operand byte, so R7
    // becomes 0x87.
    add->operand(1).modifiers = OPERAND_NEGATE;
    add->operand(2).modifiers = OPERAND_ABS;
    add->saturate = 1;
    AluInstruction out = alu(add);
    EXPECT_EQ(out.get(ALU_SRC_A_NEGATE), 1u);
    EXPECT_EQ(out.get(ALU_SRC_B_NEGATE), 0u);
    EXPECT_EQ(out.get(ALU_SRC_A_OPERAND), 4u);
    EXPECT_EQ(out.get(ALU_SRC_B_OPERAND), 7u | 0x80u);  // absolute bit
    EXPECT_EQ(out.get(ALU_SRC_A_SWIZZLE), 0x6Cu);
    EXPECT_EQ(out.get(ALU_SRC_B_SWIZZLE), aluSwizzleByte(makeSelector(3, 2, 1, 0)));
    // Saturation reaches the clamp of the half that holds the operation and leaves the other
    // half's clamp clear.
    EXPECT_EQ(out.get(ALU_VECTOR_CLAMP), 1u);
    EXPECT_EQ(out.get(ALU_SCALAR_CLAMP), 0u);
}

TEST_F(EncoderFixture, TwoLoopRelativeConstants) {
    IrInstruction* first = value(REGTYPE_CLI, 0);
    // A loop-relative constant takes its base index from companionValue. The register numbers 0
    // and 1 given above do not appear in the word, where the operands are 10 and 20.
    first->companionValue = 10;
    IrInstruction* second = value(REGTYPE_CLI, 1);
    second->companionValue = 20;
    AluInstruction out = alu(make(OP_ADD_V, {first, second}));
    // Bit 31 marks the first constant as relative and bit 30 the second. Bit 29 stays clear for
    // loop-relative reads. It is set together with bit 31 for a register-relative one, as
    // ConstantAddressingBits shows.
    EXPECT_EQ(bits(out.words[1], 31, 1), 1u);
    EXPECT_EQ(bits(out.words[1], 30, 1), 1u);
    EXPECT_EQ(bits(out.words[1], 29, 1), 0u);
    EXPECT_EQ(out.get(ALU_SRC_A_IS_REGISTER), 0u);
    EXPECT_EQ(out.get(ALU_SRC_B_IS_REGISTER), 0u);
    EXPECT_EQ(out.get(ALU_SRC_A_OPERAND), 10u);
    EXPECT_EQ(out.get(ALU_SRC_B_OPERAND), 20u);
}

// An ALU word has relative bits for its first two constant sources only: a
// third relative one (the scheduler never issues it) would be read at its
// plain index, so the encoder refuses it.
TEST_F(EncoderFixture, ThirdRelativeConstantIsRefused) {
    // What counts is the order among the constants, not the source slot. In the third case R1
    // takes no constant position, so the two relative reads are the first and second constants and
    // both have a bit. In the last case the third constant is plain and needs none.
    struct Case {
        const char* name;
        uint32_t kinds[3];
        int32_t error;
    };
    const Case cases[] = {
        {"three loop relative",
         {REGTYPE_CLI, REGTYPE_CLI, REGTYPE_CLI},
         COMPILE_ERROR_RELATIVE_ADDRESSING},
        {"C, C, register relative",
         {REGTYPE_C, REGTYPE_C, REGTYPE_CBI},
         COMPILE_ERROR_RELATIVE_ADDRESSING},
        {"relative third after a register", {REGTYPE_R, REGTYPE_CLI, REGTYPE_CLI}, COMPILE_OK},
        {"plain C third", {REGTYPE_CLI, REGTYPE_CLI, REGTYPE_C}, COMPILE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IrInstruction*> sources;
        for (int k = 0; k < 3; ++k) {
            sources.push_back(value(c.kinds[k], k + 1));
            // Loop-relative kinds need a base index here. The plain kinds get one too, which keeps
            // the setup the same for all cases.
            sources.back()->companionValue = static_cast<uint32_t>(10 * (k + 1));
        }
        IrInstruction* mad = make(OP_MULADD_V, sources);
        EXPECT_EQ(errorOf([&] { alu(mad); }), c.error);
    }
}

TEST_F(EncoderFixture, ConstantAddressingBits) {
    struct Case {
        const char* name;
        uint32_t firstKind, secondKind;
        // The three bits as one number: 1 is bit 29, 2 is bit 30 and 4 is bit 31. So 0b101 means
        // bits 29 and 31, and 0b010 means bit 30 alone, the relative mark of the second constant.
        uint32_t bits29to31;  // bit 29 first
    };
    const Case cases[] = {
        // a0-relative first constant: bit 31 and bit 29.
        {"register relative", REGTYPE_CBI, REGTYPE_R, 0b101},
        {"plain C", REGTYPE_C, REGTYPE_R, 0b000},
        // The first constant a literal: read the instruction's literals.
        {"literal first", REGTYPE_K, REGTYPE_R, 0b001},
        {"C then loop relative", REGTYPE_C, REGTYPE_CLI, 0b010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrInstruction* a =
            c.firstKind == REGTYPE_K ? literal({0x40000000u}) : value(c.firstKind, 2);
        IrInstruction* b = value(c.secondKind, 3);
        AluInstruction out = alu(make(OP_ADD_V, {a, b}));
        EXPECT_EQ(bits(out.words[1], 29, 3), c.bits29to31);
    }
}

TEST_F(EncoderFixture, LiteralSwizzleFollowsDeclarationOrder) {
    // The first value sits in z and the second in w, so the read yyxx of the declared values has
    // to become wwzz in the instruction: select 1 maps to 3 and select 0 maps to 2.
    IrInstruction* k = literal({0x3F000000u, 0x40000000u});
    k->literalRemapSwizzle = makeSelector(2, 3, 4, 4);  // values packed into z and w
    IrInstruction* add = make(OP_ADD_V, {k, reg(1)}, WRITE_MASK_ALL, 2,
                              {makeSelector(1, 1, 0, 0), SWIZZLE_IDENTITY});
    AluInstruction out = alu(add);
    // Encoding rewrites the selector in the instruction itself and not just in the word. Code that
    // looks at this operand after emitAlu() sees the remapped components.
    EXPECT_EQ(add->operand(1).selector, makeSelector(3, 3, 2, 2));
    EXPECT_EQ(out.get(ALU_SRC_A_SWIZZLE), aluSwizzleByte(makeSelector(3, 3, 2, 2)));
}

// A literal declaration has no sources: whatever its first source slot holds
// (passes keep other words there) is no component order, and a read of its
// z component stays a read of z.
TEST_F(EncoderFixture, LiteralDeclarationSourceSlotIsNoComponentOrder) {
    IrInstruction* k = literal({0x469C4000u, 0x3F800000u, 0x3F000000u, 0u});
    // Taken as a component order, this selector would map a read of z to entry 2, which is 4, an
    // unused component. The read would then no longer pick the third value.
    k->operand(1).selector = makeSelector(2, 4, 4, 4);
    IrInstruction* add =
        make(OP_ADD_V, {k, reg(1)}, WRITE_MASK_ALL, 2, {SWIZZLE_ZZZZ, SWIZZLE_IDENTITY});
    AluInstruction out = alu(add);
    EXPECT_EQ(add->operand(1).selector, SWIZZLE_ZZZZ);
    EXPECT_EQ(out.get(ALU_SRC_A_SWIZZLE), aluSwizzleByte(SWIZZLE_ZZZZ));
}

TEST_F(EncoderFixture, ScalarAddOfConstantAndRegister) {
    IrInstruction* c5 = value(REGTYPE_C, 5);
    IrInstruction* add = make(OP_ADD_S, {c5, reg(9)}, WRITE_MASK_X, 2,
                              {makeSelector(3, 4, 4, 4), makeSelector(0, 4, 4, 4)});
    AluInstruction out = alu(add);
    // The constant form has no room for a second operand number, so the register's number is split
    // up. R9 is 2 * 4 + 0 * 2 + 1: bits 2 to 5 of word 1 hold the 2, bit 29 of word 2 holds the 0,
    // and the odd opcode 45 gives the last 1. unpackScalarConstantRegister() puts the pieces
    // together again.
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), 45u);
    EXPECT_EQ(bits(out.words[2], 29, 1), 0u);
    EXPECT_EQ(bits(out.words[1], 2, 4), 2u);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 5u);
    // The constant is read at position w, so its select w is stored as (3 - 3) mod 4 = 0. The
    // register is read at position x, where a select is stored unchanged.
    EXPECT_EQ(bits(out.words[1], 6, 2), 0u);  // c.w
    EXPECT_EQ(bits(out.words[1], 0, 2), 0u);  // R9.x
    EXPECT_EQ(unpackScalarConstantRegister(out), 9u);
    EXPECT_EQ(out.get(ALU_SCALAR_DEST), 2u);
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0x1u);
    EXPECT_EQ(out.get(ALU_VECTOR_OPCODE), VECTOR_OPCODE_MAX);  // the vector half is untouched
}

TEST_F(EncoderFixture, ScalarConstantFormsByOpcodeAndParity) {
    // Each operation has a pair of opcodes, and the register's lowest bit picks one: 42 and 43
    // multiply, 44 and 45 add, 46 and 47 subtract. R63 is the largest number that the six bits can
    // hold.
    struct Case {
        uint32_t opcode;
        int32_t reg;
        uint32_t hardware;
    };
    const Case cases[] = {{OP_ADD_S, 6, 44},
                          {OP_SUB_S, 6, 46},
                          {OP_SUB_S, 7, 47},
                          {OP_MUL_S, 2, 42},
                          {OP_MUL_S, 63, 43}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode * 100 + c.reg);
        // Each operand uses a single select, and completing the unused ones spreads it over all
        // four positions. That is why z may stand at the y position here and still be found at
        // position x, where the hardware reads it.
        AluInstruction out = alu(make(c.opcode, {value(REGTYPE_C, 1), reg(c.reg)}, WRITE_MASK_Y, 2,
                                      {SWIZZLE_YYYY, makeSelector(4, 2, 4, 4)}));
        EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), c.hardware);
        EXPECT_EQ(unpackScalarConstantRegister(out), static_cast<uint32_t>(c.reg));
        // Second operand z: bits 0-1 hold z's rotation at position 0.
        EXPECT_EQ(bits(out.words[1], 0, 2), 2u);
        EXPECT_EQ(bits(out.words[1], 6, 2), 2u);  // (y - 3) mod 4
    }
}

// The constant form reads the constant first: an add or a multiply of a
// register and a constant is encoded exactly as the same operation with its
// operands exchanged. A scalar operation reads source 1 at its w position
// and source 2 at its x position; the exchanged operands keep their
// components. The instruction itself is left as it was.
TEST_F(EncoderFixture, ScalarRegisterThenConstantIsEncodedConstantFirst) {
    // Subtraction is left out, since exchanging its operands would change the sign of the result.
    for (uint32_t opcode : {OP_ADD_S, OP_MUL_S}) {
        SCOPED_TRACE(opcode);
        IrInstruction* c5 = value(REGTYPE_C, 5);
        IrInstruction* r9 = reg(9);
        // c5.z + r9.y, written constant first.
        AluInstruction expected = alu(make(opcode, {c5, r9}, WRITE_MASK_X, 2,
                                           {makeSelector(4, 4, 4, 2), makeSelector(1, 4, 4, 4)}));
        // r9.y + c5.z: the register read at w, the constant at x.
        const uint32_t registerSwizzle = makeSelector(4, 4, 4, 1);
        const uint32_t constantSwizzle = makeSelector(2, 4, 4, 4);
        IrInstruction* swapped =
            make(opcode, {r9, c5}, WRITE_MASK_X, 2, {registerSwizzle, constantSwizzle});
        AluInstruction out = alu(swapped);
        EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), expected.get(ALU_SCALAR_OPCODE));
        EXPECT_EQ(unpackScalarConstantRegister(out), 9u);
        EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 5u);
        EXPECT_EQ(bits(out.words[1], 6, 2), bits(expected.words[1], 6, 2));  // c.z
        EXPECT_EQ(bits(out.words[1], 0, 2), bits(expected.words[1], 0, 2));  // R9.y
        EXPECT_EQ(bits(out.words[1], 0, 2), 1u);
        // The exchange happens on the encoder's side. The instruction's operands keep their order
        // and selects, unlike a literal's selector, which encoding does rewrite.
        EXPECT_EQ(swapped->operand(1).definition, r9);
        EXPECT_EQ(swapped->operand(2).definition, c5);
        EXPECT_EQ(swapped->operand(1).selector, registerSwizzle);
        EXPECT_EQ(swapped->operand(2).selector, constantSwizzle);
    }
}

TEST_F(EncoderFixture, ScalarTwoRegisterSourcesDoNotPack) {
    // Both operands are the same register, so one operand number is enough and the ordinary
    // multiply can be used. Source C's w position carries the first operand's select and its x
    // position the second's.
    IrInstruction* r = reg(5);
    AluInstruction out = alu(make(OP_MUL_S, {r, r}, WRITE_MASK_X, 2, {SWIZZLE_XXXX, SWIZZLE_YYYY}));
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), 2u);  // MULs
    EXPECT_EQ(out.get(ALU_SRC_C_IS_REGISTER), 1u);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 5u);
    EXPECT_EQ(bits(out.words[1], 6, 2), 1u);  // (x - 3) mod 4
    EXPECT_EQ(bits(out.words[1], 0, 2), 1u);  // y
}

TEST_F(EncoderFixture, ScalarConstantAndRegisterWithoutFormFails) {
    // There are constant forms for add, subtract and multiply. A maximum of a constant and a
    // different register would need two operand numbers in source C, which holds one, so it has to
    // fail and not drop an operand.
    IrInstruction* max = make(OP_MAX_S, {value(REGTYPE_C, 1), reg(3)}, WRITE_MASK_X);
    EXPECT_EQ(errorOf([&] { alu(max); }), COMPILE_ERROR_UNSUPPORTED_OPCODE);
}

// SETEs to SETNEs test one value, source C at its w select, against 0.0:
// the one-source compare encodes its operand's w select and nothing else
// matters; a compare of two values has no encoding and is refused rather
// than turned into a test of its first value.
TEST_F(EncoderFixture, ScalarComparesTestOneValue) {
    IrInstruction* r = reg(5);
    for (uint32_t opcode : {OP_SETE_S, OP_SETGT_S, OP_SETGTE_S, OP_SETNE_S}) {
        SCOPED_TRACE(opcode);
        IrInstruction* one = make(opcode, {r}, WRITE_MASK_W, 2, {SWIZZLE_WWWW});
        // The number of sources is what tells the two meanings apart, so it is set by hand here
        // and for the two-source variant below.
        one->srcCount = 1;
        const AluInstruction out = alu(one);
        // The mapping counts from OP_SETE_S, so it needs these four opcodes to be consecutive in
        // the order equal, greater, greater or equal, not equal. They then become 7, 8, 9 and 10.
        EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), static_cast<uint32_t>(opcode - OP_SETE_S + 7));
        EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 5u);
        EXPECT_EQ(swizzleSelect(out.get(ALU_SRC_C_SWIZZLE), 3), 3u) << "reads w";
        // Both sources are the same register, so the register number would fit. It is the second
        // value, R5.x against R5.w, that has no encoding.
        IrInstruction* two = make(opcode, {r, r}, WRITE_MASK_W, 2, {SWIZZLE_WWWW, SWIZZLE_XXXX});
        two->srcCount = 2;
        EXPECT_EQ(errorOf([&] { alu(two); }), COMPILE_ERROR_UNSUPPORTED_OPCODE);
    }
}

TEST_F(EncoderFixture, ExportMaskWithConstantOne) {
    // A mask holds one byte for each component: 0 writes the result, 1 keeps the old value, 2
    // writes 0.0 and 3 writes 1.0. This one writes x, sets y to 1.0 and leaves z and w.
    IrInstruction* move =
        exportOf(OP_ADD_V, {reg(4), reg(5)}, makeSelector(0, 3, 1, 1), REGTYPE_EP);
    AluInstruction out = alu(move);
    // A 1.0 is encoded by setting the component in both masks: y is in 0b0011 and in 0b0010, while
    // x is in the vector mask alone. Bit 14 of word 0 stays clear, so z and w, which are in
    // neither mask, are left unwritten.
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0b0011u);
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0b0010u);
    EXPECT_EQ(bits(out.words[0], 14, 1), 0u);
    EXPECT_EQ(out.get(ALU_EXPORT), 1u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 62u);
}

TEST_F(EncoderFixture, ExportFillsWithZero) {
    IrInstruction* move =
        exportOf(OP_ADD_V, {reg(4), reg(5)}, makeSelector(0, 2, 2, 3), REGTYPE_EC, 3);
    AluInstruction out = alu(move);
    // Components x and w are in the vector mask and w is in the scalar mask as well, which makes
    // it 1.0. Bit 14 of word 0 now turns the components in neither mask, y and z, into 0.0. It is
    // one bit for the whole export, so kept and zeroed components cannot be mixed.
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0b1001u);
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0b1000u);
    EXPECT_EQ(bits(out.words[0], 14, 1), 1u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 3u);
}

TEST_F(EncoderFixture, UnencodableMasksFail) {
    // An export cannot keep one component and zero another.
    IrInstruction* mixed =
        exportOf(OP_ADD_V, {reg(4), reg(5)}, makeSelector(0, 1, 2, 0), REGTYPE_EC);
    EXPECT_EQ(errorOf([&] { alu(mixed); }), COMPILE_ERROR_TARGET_SPECIFIC);
    // A register destination has no constant components.
    for (uint8_t byte : {MASK_ZERO, MASK_ONE}) {
        IrInstruction* add = make(OP_ADD_V, {reg(4), reg(5)}, makeSelector(0, byte, 1, 1));
        EXPECT_EQ(errorOf([&] { alu(add); }), COMPILE_ERROR_TARGET_SPECIFIC);
    }
}

TEST_F(EncoderFixture, LoopRelativeDestination) {
    IrInstruction* add = make(OP_ADD_V, {reg(4), reg(5)});
    // The kind is changed after make() has built an ordinary write of R1. A loop-relative
    // destination takes its base index from companionValue, so 17 is encoded and not the 1.
    add->operand(0).kind = REGTYPE_VLI;
    add->companionValue = 17;
    AluInstruction out = alu(add);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 17u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST_RELATIVE), 1u);
}

TEST_F(EncoderFixture, PredicateField) {
    // The field is 0 for an unconditional instruction, 2 to run when the predicate is false and 3
    // when it is true. Either of the two ignore flags brings it back to 0 while the instruction
    // still carries its mode.
    struct Case {
        uint32_t mode;
        uint32_t flags;
        uint32_t field;
    };
    const Case cases[] = {{PREDICATE_NONE, 0, 0},
                          {PREDICATE_WHEN_FALSE, 0, 2},
                          {PREDICATE_WHEN_TRUE, 0, 3},
                          {PREDICATE_WHEN_TRUE, INSTR_PREDICATE_IGNORED_A, 0},
                          {PREDICATE_WHEN_FALSE, INSTR_PREDICATE_IGNORED_B, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode * 0x10000000u + c.flags);
        IrInstruction* add = make(OP_ADD_V, {reg(4), reg(5)});
        setPredicateMode(*add, c.mode);
        add->flags[0] |= c.flags;
        EXPECT_EQ(alu(add).get(ALU_PREDICATE), c.field);
        // The same cases run through emitMove() as well, since it writes the word without going
        // through alu() and has to set the predicate in the same way.
        IrInstruction* move = make(OP_MOV, {reg(4)});
        setPredicateMode(*move, c.mode);
        move->flags[0] |= c.flags;
        AluInstruction out = AluInstruction::nop();
        emitter->emitMove(*move, out);
        EXPECT_EQ(out.get(ALU_PREDICATE), c.field);
    }
}

// ---------------------------------------------------------------------------
// Paired export, exports, moves

TEST_F(EncoderFixture, PairedExportReadsLiteralOne) {
    // The literal is not a source of the paired export. The encoder searches the program for a
    // live literal that holds 1.0 and reads it from there, so declaring it is all that this test
    // does with it before encoding.
    IrInstruction* k = literal({0x3F000000u, FLOAT_ONE_BITS});
    IrInstruction* paired = make(OP_180, {reg(6), reg(11)}, makeSelector(0, 0, 1, 2), 8);
    AluInstruction out = alu(paired);
    // The vector half is a maximum of R6 with itself, which passes the value through unchanged.
    // The scalar half adds 1.0 to R11 and has an empty write mask.
    EXPECT_EQ(out.get(ALU_VECTOR_OPCODE), VECTOR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_A_OPERAND), 6u);
    EXPECT_EQ(out.get(ALU_SRC_B_OPERAND), 6u);
    // Just the kept component, byte 1, drops out of this mask. The bytes (0, 0, 1, 2) leave x, y
    // and w, which is 0b1011.
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0b1011u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 8u);
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), 45u);  // R11 is odd
    EXPECT_EQ(unpackScalarConstantRegister(out), 11u);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), static_cast<uint32_t>(k->operand(0).number));
    EXPECT_EQ(bits(out.words[1], 6, 2), 2u);  // component y: (1 + 1) mod 4
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0u);
    EXPECT_EQ(out.get(ALU_SCALAR_DEST), 8u);
    EXPECT_EQ(bits(out.words[1], 29, 3), 0b001u);
    EXPECT_EQ(out.get(ALU_EXPORT), 1u);
}

TEST_F(EncoderFixture, PairedExportWithoutLiteralOneFails) {
    // The program has a live literal, but its value is 0.5. The search has to compare values and
    // must not settle for whichever literal it meets.
    literal({0x3F000000u});
    IrInstruction* paired = make(OP_180, {reg(6), reg(10)});
    EXPECT_EQ(errorOf([&] { alu(paired); }), COMPILE_ERROR_CONSTANTS_EXHAUSTED);
    // A dead declaration holding 1.0 is not read either.
    IrInstruction* dead = literal({FLOAT_ONE_BITS});
    // With the live bit cleared the declaration would not be given to the hardware, so a read of
    // it would not find the 1.0. The search passes over it and the encoding fails as before.
    dead->flags[0] &= ~INSTR_LIVE;
    EXPECT_EQ(errorOf([&] { alu(paired); }), COMPILE_ERROR_CONSTANTS_EXHAUSTED);
}

TEST_F(EncoderFixture, LastLiteralOneIsUsed) {
    literal({FLOAT_ONE_BITS});
    IrInstruction* later = literal({0x40000000u, 0x40400000u, FLOAT_ONE_BITS});
    // The -1 is no valid component, so the check below also shows that the search wrote its
    // result. The 1.0 is the third value of the later declaration, hence component 2.
    int32_t component = -1;
    EXPECT_EQ(emitter->findLiteralOne(&component), later);
    EXPECT_EQ(component, 2);
}

TEST_F(EncoderFixture, ScalarAndVectorExports) {
    IrInstruction* scalar = exportOf(OP_MOV_S, {reg(9)}, WRITE_MASK_W, REGTYPE_EC, 2);
    scalar->operand(1).selector = makeSelector(4, 4, 4, 1);
    AluInstruction out = AluInstruction::nop();
    emitter->emitExportAlu(*scalar, out);
    // A scalar export is a maximum of one value with itself. The value is needed at the two
    // positions a scalar operation reads: y at w is stored as (1 - 3) mod 4 = 2, and y at x as 1.
    // The two positions between them stay 0.
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 9u);
    EXPECT_EQ(bits(out.words[1], 6, 2), 2u);  // y at position w
    EXPECT_EQ(bits(out.words[1], 0, 2), 1u);  // y at position x
    EXPECT_EQ(bits(out.words[1], 2, 4), 0u);
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0b1000u);
    EXPECT_EQ(out.get(ALU_EXPORT), 1u);
    // The export number goes into the vector destination field even though the scalar half does
    // the writing.
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 2u);

    IrInstruction* vector = exportOf(OP_MOV, {reg(4)}, WRITE_MASK_ALL, REGTYPE_EP);
    vector->operand(1).selector = SWIZZLE_WWWW;
    out = AluInstruction::nop();
    emitter->emitExportAlu(*vector, out);
    EXPECT_EQ(out.get(ALU_VECTOR_OPCODE), VECTOR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_A_SWIZZLE), 0x1Bu);
    EXPECT_EQ(out.get(ALU_SRC_B_SWIZZLE), 0x1Bu);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0xFu);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 62u);
}

TEST_F(EncoderFixture, VectorAndScalarMoves) {
    IrInstruction* vector = make(OP_MOV, {reg(4)}, WRITE_MASK_ALL, 5, {SWIZZLE_ZZZZ});
    AluInstruction out = AluInstruction::nop();
    emitter->emitMove(*vector, out);
    EXPECT_EQ(out.get(ALU_VECTOR_OPCODE), VECTOR_OPCODE_MAX);
    // A move is encoded as the maximum of the source with itself, so both operand fields and both
    // swizzles describe the same read.
    EXPECT_EQ(out.get(ALU_SRC_A_OPERAND), 4u);
    EXPECT_EQ(out.get(ALU_SRC_B_SWIZZLE), aluSwizzleByte(SWIZZLE_ZZZZ));
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 5u);

    IrInstruction* scalar = make(OP_MOV_S, {reg(7)}, WRITE_MASK_Z, 5, {makeSelector(4, 4, 0, 4)});
    // Encodes into the same word as the vector move above, the way two paired operations share one
    // instruction. The encoder may therefore touch the scalar half's fields only. Clearing the
    // word first would lose the vector move.
    emitter->emitMove(*scalar, out);
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 7u);
    EXPECT_EQ(out.get(ALU_SRC_C_SWIZZLE), 0x6Cu);
    EXPECT_EQ(out.get(ALU_SCALAR_WRITE_MASK), 0b0100u);
    EXPECT_EQ(out.get(ALU_SCALAR_DEST), 5u);
    // The vector half written first is unchanged.
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 5u);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0xFu);
}

TEST_F(EncoderFixture, ScalarMoveOfLiteralZeroReadsTheLiteral) {
    IrInstruction* zero = literal({0x3F000000u, 0x00000000u});
    // Select 1 picks the literal's second value, the 0.0. The unused selects are completed to
    // yyyy, so the w and x positions that MAXs reads both give 0.0.
    IrInstruction* move = make(OP_MOV_S, {zero}, WRITE_MASK_X, 3, {makeSelector(1, 4, 4, 4)});
    AluInstruction out = AluInstruction::nop();
    emitter->emitMove(*move, out);
    // MAXs of 0.0 with itself, never a subtraction of another constant.
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_C_IS_REGISTER), 0u);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), static_cast<uint32_t>(zero->operand(0).number));
    EXPECT_EQ(out.get(ALU_SRC_C_SWIZZLE), aluSwizzleByte(SWIZZLE_YYYY));
    EXPECT_EQ(bits(out.words[1], 29, 3), 0b001u);
}

TEST_F(EncoderFixture, ScalarMoveOfLiteralZeroBesideTwoConstants) {
    IrInstruction* zero = literal({0x00000000u});
    // The vector half reads the literal and a C register: the literal is shared.
    IrInstruction* add = make(OP_ADD_V, {zero, value(REGTYPE_C, 9)}, WRITE_MASK_ALL, 2,
                              {SWIZZLE_XXXX, SWIZZLE_IDENTITY});
    AluInstruction out = alu(add);
    // Keeps bits 29 to 31, the constant addressing bits. They apply to the whole instruction, so
    // the scalar move must leave them as the vector half set them.
    const uint32_t word1 = out.words[1] & 0xE0000000u;
    IrInstruction* move = make(OP_MOV_S, {zero}, WRITE_MASK_W, 4, {makeSelector(0, 4, 4, 4)});
    emitter->emitMove(*move, out);
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_C_IS_REGISTER), 0u);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), static_cast<uint32_t>(zero->operand(0).number));
    EXPECT_EQ(out.words[1] & 0xE0000000u, word1);
    EXPECT_EQ(out.get(ALU_SRC_C_SWIZZLE), 0x6Cu);

    // Two other constants: no third constant can be read, so the scalar
    // half reads a register: SETGTs of -|R0.x| tests -|x| > 0.0, +0.0 for
    // any value (a compare of a constant against 0.0 would depend on it).
    AluInstruction other = alu(make(OP_ADD_V, {value(REGTYPE_C, 3), value(REGTYPE_C, 9)}));
    // The mask keeps the upper half of word 2 except for bit 29, which tells whether source C is a
    // register. That bit belongs to the scalar half and may change.
    const uint32_t vectorWord2 = other.words[2] & 0xDFFF0000u;
    const uint32_t constantBits = other.words[1] & 0xE0000000u;
    emitter->emitMove(*move, other);
    EXPECT_EQ(other.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_SETGT);
    EXPECT_EQ(other.get(ALU_SRC_C_IS_REGISTER), 1u);
    // R0 with the absolute bit, 0x80, in the operand byte. No setup of R0 is needed, because the
    // comparison comes out as false whatever the register holds.
    EXPECT_EQ(other.get(ALU_SRC_C_OPERAND), 0x80u) << "|R0|";
    EXPECT_EQ(other.get(ALU_SRC_C_NEGATE), 1u);
    EXPECT_EQ(other.get(ALU_SRC_C_SWIZZLE), aluSwizzleByte(SWIZZLE_XXXX));
    EXPECT_EQ(other.words[1] & 0xE0000000u, constantBits) << "the constant reads are unchanged";
    EXPECT_EQ(other.get(ALU_SCALAR_WRITE_MASK), 0b1000u);
    EXPECT_EQ(other.words[2] & 0xDFFF0000u, vectorWord2) << "the vector half is unchanged";
}

// A vector half that reads constants from the constant file leaves the
// instruction out of literal mode: a literal index there would read the
// file's register of that number (the zero move wrote C0.y where 0.0 was
// meant). The scalar half tests -|R0.x| > 0.0 instead, also when a file
// constant has the literal's number.
TEST_F(EncoderFixture, ScalarMoveOfLiteralZeroBesideFileConstants) {
    IrInstruction* zero = literal({0x00000000u, 0x00000000u});
    // The first literal of a test is number 10, so the third case below reads C10 beside K10. The
    // two have the same index in the word, and just the literal mode bit decides which one is
    // read.
    const auto literalNumber = static_cast<int32_t>(zero->operand(0).number);
    IrInstruction* move = make(OP_MOV_S, {zero}, WRITE_MASK_Y, 4, {makeSelector(4, 1, 4, 4)});
    struct Case {
        const char* name;
        std::vector<IrInstruction*> sources;
    };
    const Case cases[] = {
        {"one file constant", {value(REGTYPE_C, 0), reg(2)}},
        {"one file constant in source B", {reg(2), value(REGTYPE_C, 6)}},
        {"two file constants, one of the literal's number",
         {value(REGTYPE_C, literalNumber), value(REGTYPE_C, 9)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector half is encoded first, since its constants decide whether the instruction is
        // in literal mode. The move then has to fit in with that choice. One move instruction
        // serves all the cases.
        AluInstruction out = alu(make(OP_ADD_V, c.sources));
        EXPECT_EQ(bits(out.words[1], 29, 3), 0b000u) << "the vector half reads the file";
        emitter->emitMove(*move, out);
        EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_SETGT);
        EXPECT_EQ(out.get(ALU_SRC_C_IS_REGISTER), 1u);
        EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), 0x80u) << "|R0|";
        EXPECT_EQ(out.get(ALU_SRC_C_NEGATE), 1u);
        EXPECT_EQ(out.get(ALU_SRC_C_SWIZZLE), aluSwizzleByte(SWIZZLE_XXXX));
        EXPECT_EQ(bits(out.words[1], 29, 3), 0b000u) << "still out of literal mode";
    }

    // A vector half that reads one literal leaves a literal read for the
    // zero.
    IrInstruction* other = literal({0x3F800000u});
    // Here the vector half reads K11 and the zero sits in K10. Both are literals, so the bit set
    // for the first also fits the second, and the plain MAXs of the literal can be used.
    AluInstruction out = alu(make(OP_ADD_V, {other, reg(2)}));
    EXPECT_EQ(bits(out.words[1], 29, 3), 0b001u);
    emitter->emitMove(*move, out);
    EXPECT_EQ(out.get(ALU_SCALAR_OPCODE), SCALAR_OPCODE_MAX);
    EXPECT_EQ(out.get(ALU_SRC_C_OPERAND), static_cast<uint32_t>(literalNumber));
    EXPECT_EQ(bits(out.words[1], 29, 3), 0b001u);
}

TEST_F(EncoderFixture, EmptyAndCopiedExports) {
    IrInstruction* empty = exportOf(OP_ADD_V, {reg(4), reg(5)}, WRITE_MASK_ALL, REGTYPE_EC, 3);
    AluInstruction out = AluInstruction::nop();
    emitter->emitEmptyExport(*empty, out);
    // The instruction itself is changed: it now names export 0 with an empty mask, and
    // INSTR_FIXED_POSITION is set on it. Code that reads the destination after this call no longer
    // finds the original one.
    EXPECT_EQ(empty->operand(0).number, 0);
    EXPECT_EQ(empty->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_NE(empty->flags[0] & INSTR_FIXED_POSITION, 0u);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0u);

    // A live linked instruction gives its destination.
    PixelShaderInfo record{};
    // emitCopiedExport() sets the kill flag in the shader's output record, so the host has to
    // point at one before the call.
    host.output = &record.info;
    program->shaderKind = SHADER_KIND_PIXEL;
    IrInstruction* target = exportOf(OP_MOV, {reg(1)}, WRITE_MASK_Y, REGTYPE_EC, 2);
    IrInstruction* copied = exportOf(OP_ADD_V, {reg(4), reg(5)}, WRITE_MASK_ALL, REGTYPE_EC, 0);
    // The callback now answers `target` for `copied`. The export is built with export 0 and a full
    // mask, so the 2 and the y mask checked below can only have come from the linked instruction.
    linkFrom = copied;
    linkTo = target;
    out = AluInstruction::nop();
    emitter->emitCopiedExport(*copied, out);
    EXPECT_EQ(copied->operand(0).number, 2);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0b0010u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 2u);
    EXPECT_EQ(record.tail.killFlag, 1u);

    // A dead one clears the destination.
    target->flags[0] &= ~INSTR_LIVE;
    out = AluInstruction::nop();
    emitter->emitCopiedExport(*copied, out);
    EXPECT_EQ(copied->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0u);
}

// ---------------------------------------------------------------------------
// Fetches

TEST_F(EncoderFixture, TextureFetchFields) {
    IrInstruction* sample =
        make(OP_SAMPLE_102, {reg(3)}, makeSelector(0, 0, 1, 1), 6, {makeSelector(1, 0, 4, 4)});
    // Entry 1 holds the index of the fetch constant and entry 5 the selects of the destination
    // swizzle. With the mask writing x and y, the selects (2, 3) make x take z and y take w, while
    // z and w encode 7.
    sample->perChannel[1] = 5;
    sample->perChannel[5] = makeSelector(2, 3, 0, 0);
    sample->fetchParameters->magFilter = 1;
    sample->fetchParameters->minFilter = 2;
    sample->fetchParameters->anisoFilter = 4;
    sample->fetchParameters->useComputedLod = 0;
    sample->fetchParameters->registerLodMode = 2;
    // The unnormalised flag is read from emitterWord, not from fetchParameters like the filters.
    sample->emitterWord |= EMITTER_WORD_UNNORMALISED;
    FetchInstruction out;
    emitter->emitTextureFetch(*sample, out);
    EXPECT_EQ(out.get(FETCH_OPCODE), 1u);
    EXPECT_EQ(out.get(FETCH_SOURCE_REGISTER), 3u);
    EXPECT_EQ(out.get(FETCH_DEST_REGISTER), 6u);
    EXPECT_EQ(out.get(FETCH_VALID), 0u);
    EXPECT_EQ(out.get(FETCH_CONSTANT_INDEX), 5u);
    EXPECT_EQ(out.get(TFETCH_UNNORMALIZED), 1u);
    EXPECT_EQ(out.get(TFETCH_SRC_SELECT_X), 1u);
    EXPECT_EQ(out.get(TFETCH_SRC_SELECT_Y), 0u);
    EXPECT_EQ(out.get(TFETCH_SRC_SELECT_Z), 1u);  // unused: the first used select
    EXPECT_EQ(out.get(TFETCH_DEST_SWIZZLE), 2u | (3u << 3) | (7u << 6) | (7u << 9));
    EXPECT_EQ(out.get(TFETCH_MAG_FILTER), 1u);
    EXPECT_EQ(out.get(TFETCH_MIN_FILTER), 2u);
    EXPECT_EQ(out.get(TFETCH_ANISO_FILTER), 4u);
    EXPECT_EQ(out.get(TFETCH_USE_COMPUTED_LOD), 0u);
    EXPECT_EQ(out.get(TFETCH_REG_LOD), 2u);
    EXPECT_EQ(out.get(TFETCH_NOT_CENTROID), 1u);
    EXPECT_EQ(out.get(TFETCH_USE_REG_GRADIENTS), 0u);
}

TEST_F(EncoderFixture, SetLodAndGradientFetches) {
    IrInstruction* lod = make(OP_SETTEXLOD, {reg(3)}, WRITE_MASK_ALL, 0);
    // Set to 0 on purpose: for this opcode the encoder overrides it and the word has 1. The full
    // write mask is overridden too, because setting the level writes no register and every
    // destination component has to be 7.
    lod->fetchParameters->useComputedLod = 0;
    FetchInstruction out;
    emitter->emitTextureFetch(*lod, out);
    EXPECT_EQ(out.get(FETCH_OPCODE), 24u);
    EXPECT_EQ(out.get(TFETCH_DEST_SWIZZLE), 0xFFFu);
    EXPECT_EQ(out.get(TFETCH_USE_COMPUTED_LOD), 1u);

    IrInstruction* gradients = make(OP_SAMPLE_117, {reg(3)}, WRITE_MASK_ALL, 4);
    FetchInstruction sample;
    emitter->emitTextureFetch(*gradients, sample);
    EXPECT_EQ(sample.get(TFETCH_USE_REG_GRADIENTS), 1u);
}

TEST_F(EncoderFixture, TexelOffsetsEncodeZero) {
    const uint16_t offsets[] = {0, 1, 0xFFFF, 0x7FFF, 0x8000, 8};
    for (uint16_t offset : offsets) {
        SCOPED_TRACE(offset);
        IrInstruction* sample = make(OP_SAMPLE_102, {reg(3)});
        sample->fetchParameters->offsetX = offset;
        sample->fetchParameters->offsetY = offset;
        sample->fetchParameters->offsetZ = offset;
        FetchInstruction out;
        emitter->emitTextureFetch(*sample, out);
        // Bits 16 to 30 of word 2, just below the predicate bit, stay zero for each of these
        // values, so the offsets in fetchParameters do not show up there.
        EXPECT_EQ(bits(out.words[2], 16, 15), 0u);
    }
}

TEST_F(EncoderFixture, FetchPredicateBits) {
    struct Case {
        uint32_t mode, word1Bit31, word2Bit31;
    };
    // A fetch splits its predicate over two words: bit 31 of word 1 says that it is conditional,
    // and bit 31 of word 2 that it runs when the predicate is true. The second is 0 for an
    // unconditional fetch.
    const Case cases[] = {
        {PREDICATE_NONE, 0, 0}, {PREDICATE_WHEN_FALSE, 1, 0}, {PREDICATE_WHEN_TRUE, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        IrInstruction* sample = make(OP_SAMPLE_102, {reg(3)});
        setPredicateMode(*sample, c.mode);
        FetchInstruction out;
        out.words[1] = out.words[2] = 0x80000000u;  // the encoder clears as well as sets
        emitter->emitTextureFetch(*sample, out);
        EXPECT_EQ(bits(out.words[1], 31, 1), c.word1Bit31);
        EXPECT_EQ(bits(out.words[2], 31, 1), c.word2Bit31);
    }
}

TEST_F(EncoderFixture, FetchWithConstantMaskFails) {
    // Byte 2 asks for 0.0 in y. A fetch gets its constants through selects 5 and 6 of the
    // destination swizzle, not through the mask, so a constant in the mask is refused.
    IrInstruction* sample = make(OP_SAMPLE_102, {reg(3)}, makeSelector(0, 2, 0, 0));
    FetchInstruction out;
    EXPECT_EQ(errorOf([&] { emitter->emitTextureFetch(*sample, out); }),
              COMPILE_ERROR_TARGET_SPECIFIC);
}

// Adds an output record, since each encoded vertex fetch is also listed there. The pointer is set
// after the base class has built the emitter, which works because the emitter looks at the host
// when it encodes.
struct VertexFetchFixture : EncoderFixture {
    VertexFetchFixture() { host.output = &record.info; }

    // Builds a fetch of R5 indexed by R2.y. The slot is kept in perChannel[1] and the element
    // offset in fetchWords[0]. Both are passed in by the test.
    IrInstruction* fetch(uint32_t slot, uint32_t offsetWord) {
        IrInstruction* f = IrInstruction::create(OP_VFETCH, ctx);
        f->flags[0] |= INSTR_LIVE;
        f->operand(0).kind = REGTYPE_R;
        f->operand(0).number = 5;
        f->operand(0).selector = WRITE_MASK_ALL;
        IrInstruction* index = reg(2);
        f->operand(1).definition = index;
        f->operand(1).kind = REGTYPE_R;
        f->operand(1).number = 2;
        f->operand(1).selector = SWIZZLE_YYYY;
        f->perChannel[1] = slot;
        f->fetchWords[0] = offsetWord;
        return f;
    }

    VertexShaderInfo record{};
};

TEST_F(VertexFetchFixture, WithoutDescription) {
    IrInstruction* f = fetch(6, 9);
    FetchInstruction out;
    // The 48 is the byte offset that goes into the record. It has no field in the instruction,
    // whose own offset is the 9 from fetchWords[0].
    emitter->emitVertexFetch(*f, out, 48);
    EXPECT_EQ(out.get(FETCH_OPCODE), 0u);
    EXPECT_EQ(out.get(FETCH_VALID), 1u);
    EXPECT_EQ(out.get(FETCH_CONSTANT_INDEX), 6u);
    EXPECT_EQ(out.get(VFETCH_CONSTANT_SELECT), 2u);
    EXPECT_EQ(out.get(VFETCH_SRC_SELECT), 1u);
    EXPECT_EQ(out.get(FETCH_SOURCE_REGISTER), 2u);
    EXPECT_EQ(out.get(FETCH_DEST_REGISTER), 5u);
    // Nothing describes this slot's vertex data, so format and stride stay 0. The fetch is still
    // encoded and recorded, and it counts as a mini fetch because the link callback returned null.
    EXPECT_EQ(out.get(VFETCH_DATA_FORMAT), 0u);
    EXPECT_EQ(out.get(VFETCH_STRIDE), 0u);
    EXPECT_EQ(out.get(VFETCH_OFFSET), 9u);
    EXPECT_EQ(out.get(VFETCH_MINI_FETCH), 1u);
    EXPECT_EQ(out.get(VFETCH_DEST_SWIZZLE), 0u | (1u << 3) | (2u << 6) | (3u << 9));
    // Stops the test here if nothing was recorded, before the first entry is read.
    ASSERT_EQ(record.tail.fetchRecordCount, 1u);
    const VertexFetchRecord& r = record.tail.fetchRecords[0];
    EXPECT_EQ(r.fetchConstant, 6);
    EXPECT_EQ(r.byteOffset, 48u);
    EXPECT_EQ(r.elementOffset, 9u);
    for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(r.componentSelect[c], c);
}

TEST_F(VertexFetchFixture, LinkedFetchIsFull) {
    IrInstruction* f = fetch(1, 0);
    // The linked instruction supplies the destination: R9 with z alone written in place of R5 with
    // all four. In the swizzle z therefore keeps its select 2 and the others become 7.
    IrInstruction* owner = make(OP_MOV, {reg(1)}, WRITE_MASK_Z, 9);
    linkFrom = f;
    linkTo = owner;
    linkCount = 3;
    FetchInstruction out;
    emitter->emitVertexFetch(*f, out, 0);
    EXPECT_EQ(out.get(VFETCH_MINI_FETCH), 0u);
    // The field stores the count less one, so the linked count of 3 becomes 2.
    EXPECT_EQ(out.get(VFETCH_FULL_COUNT), 2u);
    EXPECT_EQ(out.get(FETCH_DEST_REGISTER), 9u);
    EXPECT_EQ(out.get(VFETCH_DEST_SWIZZLE), 7u | (7u << 3) | (2u << 6) | (7u << 9));
    EXPECT_NE(f->flags[0] & INSTR_FIXED_POSITION, 0u);

    // With the linked instruction dead, no register may be written. The new fetch loses its mask
    // and all its components encode 7, but it is still encoded.
    owner->flags[0] &= ~INSTR_LIVE;
    IrInstruction* g = fetch(1, 0);
    linkFrom = g;
    FetchInstruction dead;
    emitter->emitVertexFetch(*g, dead, 12);
    EXPECT_EQ(g->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_EQ(dead.get(VFETCH_DEST_SWIZZLE), 0xFFFu);
}

TEST_F(VertexFetchFixture, RecordListIsBounded) {
    // Fills the list exactly. Each fetch uses a slot and a byte offset of its own, so no two of
    // them are alike.
    for (uint32_t n = 0; n < VERTEX_FETCH_RECORD_CAPACITY; ++n) {
        FetchInstruction out;
        emitter->emitVertexFetch(*fetch(n, 0), out, 12 * n);
    }
    EXPECT_EQ(record.tail.fetchRecordCount, VERTEX_FETCH_RECORD_CAPACITY);
    FetchInstruction out;
    IrInstruction* extra = fetch(16, 0);
    EXPECT_EQ(errorOf([&] { emitter->emitVertexFetch(*extra, out, 0); }),
              COMPILE_ERROR_PROGRAM_TOO_LONG);
    // The failed fetch has not raised the count, so it still matches the number of entries that
    // were filled.
    EXPECT_EQ(record.tail.fetchRecordCount, VERTEX_FETCH_RECORD_CAPACITY);
}

}  // namespace

// ---------------------------------------------------------------------------
// Expansions

namespace {

// Adds a view of the entry block's order, which is what the expansion tests check. Unlike the
// encoder tests, they append their instruction to the block first, because an expansion inserts
// its new instructions next to it.
struct ExpansionFixture : EncoderFixture {
    std::vector<IrInstruction*> blockInstructions() {
        std::vector<IrInstruction*> list;
        Block* block = program->entry;
        // The list ends at the block's end marker, which is itself a node and must not be taken
        // for an instruction. The result is a copy, so callers can delete instructions while they
        // go through it.
        for (IrInstruction* i = block->firstInstruction(); i != block->endMarker();
             i = IrInstruction::fromNode(i->next)) {
            if (!i->isDeclaration()) list.push_back(i);
        }
        return list;
    }
};

TEST_F(ExpansionFixture, Opcode49BecomesSixInstructions) {
    IrInstruction* source = reg(2);
    // The selects are y for y, x for z and z for w, with x unused. The mask keeps z. The
    // saturation, the absolute value and the predicate are all set so that each of them can be
    // followed into the six instructions.
    IrInstruction* lit =
        make(OP_49, {source}, makeSelector(0, 0, 1, 0), 3, {makeSelector(4, 1, 0, 2)});
    lit->operand(1).modifiers = OPERAND_ABS;
    lit->saturate = 1;
    setPredicateMode(*lit, PREDICATE_WHEN_TRUE);
    program->entry->appendInstruction(lit);
    IrInstruction* first = expandOpcode49(*lit, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], first);
    struct Expected {
        uint32_t opcode;
        WriteMask mask;
        bool grouped;
        uint8_t saturate;
    };
    // A grouped instruction issues together with the next one, so the six issue as two pairs and
    // two singles. Clamping is set on the last two, which give the final y and z. On the logarithm
    // or the product it would cut off negative values. The 0.0 and 1.0 of the compares need no
    // clamp.
    const Expected expected[] = {
        {OP_SETGT_V, makeSelector(0, 0, 1, 1), true, 0},
        {OP_LOG_IEEE_S, makeSelector(1, 1, 1, 1), false, 0},  // z is kept in the original
        {OP_SETE_V, makeSelector(0, 1, 1, 0), true, 0},
        {OP_MUL_PREV2_S, makeSelector(1, 1, 1, 1), false, 0},
        {OP_CNDGT_V, makeSelector(1, 0, 1, 1), false, 1},
        {OP_EXP_IEEE_S, makeSelector(1, 1, 1, 1), false, 1},
    };
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const IrInstruction* n = list[k];
        EXPECT_EQ(n->opcode(), expected[k].opcode);
        EXPECT_EQ(n->operand(0).number, 3);
        EXPECT_EQ(n->operand(0).selector, expected[k].mask);
        EXPECT_EQ((n->flags[0] & INSTR_GROUPED) != 0, expected[k].grouped);
        EXPECT_EQ(n->saturate, expected[k].saturate);
        // Every instruction needs the original's predicate. One without it would write R3 even
        // when the whole operation was to be skipped.
        EXPECT_EQ(predicateModeOf(*n), PREDICATE_WHEN_TRUE);
    }
    // The first used select is y (position 1 reads component 1).
    EXPECT_EQ(list[0]->operand(1).selector, SWIZZLE_YYYY);
    // y's +0.0 is the select compared with itself (t > t), never t - t.
    EXPECT_EQ(list[0]->operand(2).selector, SWIZZLE_YYYY);
    EXPECT_EQ(list[0]->operand(2).modifiers, list[0]->operand(1).modifiers);
    // x and w are 1.0 for every value, NaN included: the +0.0 written into
    // x compared with itself.
    EXPECT_EQ(list[2]->operand(1).definition, list[0]);
    EXPECT_EQ(list[2]->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(list[2]->operand(2).definition, list[0]);
    EXPECT_EQ(list[2]->operand(2).selector, SWIZZLE_XXXX);
    EXPECT_EQ(list[1]->operand(1).selector, SWIZZLE_YYYY);
    EXPECT_EQ(list[3]->operand(1).selector, SWIZZLE_ZZZZ);  // the w select
    EXPECT_EQ(list[3]->operand(2).definition, source);
    // y is x > 0.0 ? x : +0.0, the +0.0 y's compare wrote.
    EXPECT_EQ(list[4]->operand(1).definition, source);
    EXPECT_EQ(list[4]->operand(2).definition, source);
    EXPECT_EQ(list[4]->operand(2).selector, list[4]->operand(1).selector);
    EXPECT_EQ(list[4]->operand(2).modifiers, OPERAND_ABS);
    EXPECT_EQ(list[4]->operand(3).definition, list[0]);
    EXPECT_EQ(list[4]->operand(3).selector, SWIZZLE_YYYY);
    EXPECT_EQ(list[5]->operand(1).definition, list[1]);
    EXPECT_EQ(list[5]->operand(1).selector, SWIZZLE_ZZZZ);
    // Every new instruction encodes.
    for (IrInstruction* n : list) {
        // Tests that the expansion produces just such instructions as the encoder accepts, with
        // the predicate arriving in the word.
        AluInstruction out = AluInstruction::nop();
        emitter->emitAlu(*n, out);
        EXPECT_EQ(out.get(ALU_PREDICATE), PREDICATE_WHEN_TRUE);
    }
}

// A source in the destination's register is copied first: the six read
// the copy, with the source's selects and modifiers, and the copy moves the
// whole register unmodified.
TEST_F(ExpansionFixture, Opcode49ReadsACopyOfASourceInItsDestinationsRegister) {
    // Source and destination are both R3. The first compare would overwrite R3.x and R3.y before
    // the later instructions have read them, so the expansion is given R9 to hold a copy.
    IrInstruction* source = reg(3);
    IrInstruction* lit = make(OP_49, {source}, WRITE_MASK_ALL, 3, {makeSelector(1, 1, 2, 3)});
    lit->operand(1).modifiers = OPERAND_NEGATE;
    program->entry->appendInstruction(lit);
    IrInstruction* first = expandOpcode49(*lit, ctx, 9);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0], first);
    EXPECT_EQ(first->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(first->operand(0).number, 9);
    EXPECT_EQ(first->operand(0).selector, WRITE_MASK_ALL);
    EXPECT_NE(first->flags[0] & INSTR_FIXED_POSITION, 0u);
    EXPECT_EQ(first->operand(1).definition, source);
    EXPECT_EQ(first->operand(1).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(first->operand(1).modifiers, 0u);
    // Starts behind the copy, which is the one instruction allowed to read the original
    // definition. From there on a read of `source` would see R3 after it has been partly
    // overwritten.
    for (size_t k = 1; k < list.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(list[k]->operand(0).number, 3);
        for (int i = 1; i <= list[k]->srcCount; ++i)
            EXPECT_NE(list[k]->operand(i).definition, source);
    }
    // The logarithm reads y's select (y) of the copy, negated.
    EXPECT_EQ(list[2]->operand(1).definition, first);
    EXPECT_EQ(list[2]->operand(1).selector, SWIZZLE_YYYY);
    EXPECT_EQ(list[2]->operand(1).modifiers, static_cast<uint32_t>(OPERAND_NEGATE));
}

TEST_F(ExpansionFixture, GradientSampleSetsGradientsFirst) {
    // The sources are the coordinates in R1 and the two gradients in R2 and R3. Expansion turns
    // the gradients into instructions of their own in front of the sample, which is left with one
    // source.
    IrInstruction* sample = make(OP_SAMPLE_117, {reg(1), reg(2), reg(3)}, WRITE_MASK_ALL, 4,
                                 {SWIZZLE_IDENTITY, SWIZZLE_XXXX, SWIZZLE_YYYY});
    sample->srcCount = 3;
    sample->perChannel[1] = 7;
    sample->flags[0] |= INSTR_WAITS;
    program->entry->appendInstruction(sample);
    expandGradientSample(*sample, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->opcode(), static_cast<uint32_t>(OP_SETGRADIENTV));
    EXPECT_EQ(list[1]->opcode(), static_cast<uint32_t>(OP_SETGRADIENTH));
    EXPECT_EQ(list[2], sample);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(list[k]->operand(0).kind, static_cast<uint32_t>(REGTYPE_GRAD));
        EXPECT_EQ(list[k]->operand(0).selector, WRITE_MASK_NONE);
        // The vertical gradient comes first and reads R2, the sample's second source. The
        // horizontal one follows and reads R3. Their selects are carried over from the sample.
        EXPECT_EQ(list[k]->operand(1).definition->operand(0).number, k + 2);
    }
    EXPECT_EQ(list[0]->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(list[1]->operand(1).selector, SWIZZLE_YYYY);
    // The wait moves to the first instruction of the sequence. Left on the sample, it would come
    // too late for the gradient instructions, which now read registers ahead of it.
    EXPECT_NE(list[0]->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(sample->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(sample->srcCount, 1);
    FetchInstruction out;
    emitter->emitTextureFetch(*list[0], out);
    EXPECT_EQ(out.get(FETCH_OPCODE), 26u);
    EXPECT_EQ(out.get(TFETCH_DEST_SWIZZLE), 0xFFFu);
}

TEST_F(ExpansionFixture, LodSampleSetsLevelFromW) {
    for (uint32_t opcode : {static_cast<uint32_t>(OP_115), static_cast<uint32_t>(OP_169)}) {
        SCOPED_TRACE(opcode);
        // The w select is component z, so the level instruction has to read zzzz. The third select
        // is unused and must not be picked in its place.
        IrInstruction* sample =
            make(opcode, {reg(1)}, WRITE_MASK_ALL, 4, {makeSelector(0, 1, 4, 2)});
        sample->perChannel[1] = 3;
        sample->flags[0] |= INSTR_WAITS;
        program->entry->appendInstruction(sample);
        IrInstruction* lod = expandLodSample(*sample, ctx);
        // Both rounds append to the same block, so the order is checked through the neighbouring
        // node and not by the length of the list.
        EXPECT_EQ(IrInstruction::fromNode(lod->next), sample);
        EXPECT_EQ(lod->opcode(), static_cast<uint32_t>(OP_SETTEXLOD));
        EXPECT_EQ(lod->operand(0).kind, static_cast<uint32_t>(REGTYPE_LOD));
        EXPECT_EQ(lod->operand(1).selector, SWIZZLE_ZZZZ);
        EXPECT_EQ(lod->perChannel[1], 3u);
        EXPECT_NE(lod->flags[0] & INSTR_WAITS, 0u);
        EXPECT_EQ(sample->flags[0] & INSTR_WAITS, 0u);
        // Once the level has been set separately, the sample becomes the ordinary one. Both
        // opcodes end up the same.
        EXPECT_EQ(sample->opcode(), static_cast<uint32_t>(OP_SAMPLE_102));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Partial-write resolution

namespace {

// Tests how a write that covers part of a register gets the remaining components from its previous
// value when that value sits in a different register. They are copied by a move behind the write's
// group, by a move in front of it, or by way of a spare register, depending on what else the group
// reads and writes.
struct PartialWriteFixture : ExpansionFixture {
    // A partial write of `mask` into R `number` whose previous value is `old`.
    IrInstruction* partial(IrInstruction* old, WriteMask mask, int32_t number) {
        IrInstruction* p = make(OP_ADD_V, {reg(3), reg(4)}, mask, number);
        // The previous value is an extra last source behind the two real ones, marked by
        // INSTR_PREVIOUS_VALUE. It starts as a copy of the old destination operand, and its
        // selector is then replaced, since a write mask has another meaning than a swizzle.
        IrOperand value = old->operand(0);
        value.definition = old;
        value.selector = SWIZZLE_IDENTITY;
        value.modifiers = 0;
        p->setOperand(3, value, ctx);
        p->srcCount = 3;
        p->flags[0] |= INSTR_PREVIOUS_VALUE;
        return p;
    }
    IrInstruction* add(IrInstruction* i) { return program->entry->appendInstruction(i); }

    // Carries the spare register and the counts of moves and copies from one call to the next.
    PartialWriteState state;
};

TEST_F(PartialWriteFixture, OldValueMovedBehindTheGroup) {
    IrInstruction* old = add(reg(5));
    // Writes R2.x and R2.y, while z and w must come from R5. The group is this instruction alone,
    // because it is not marked as grouped.
    IrInstruction* p = add(partial(old, makeSelector(0, 0, 1, 1), 2));
    IrInstruction* next = add(make(OP_MUL_V, {reg(6), reg(6)}, WRITE_MASK_ALL, 7));
    EXPECT_EQ(resolvePartialWrites(*p, *program, state, ctx), p);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 4u);
    IrInstruction* move = list[2];
    EXPECT_EQ(list[3], next);
    EXPECT_EQ(move->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(move->operand(1).definition, old);
    EXPECT_EQ(move->operand(0).number, 2);
    // The move writes exactly the components that the partial write keeps, so the new x and y
    // survive. It can come afterwards because nothing in the group changes R5.
    EXPECT_EQ(move->operand(0).selector, makeSelector(1, 1, 0, 0));
    EXPECT_TRUE(p->hasPreviousValue());
    EXPECT_NE(p->flags[0] & INSTR_PARTIAL_RESOLVED, 0u);
    EXPECT_EQ(state.fixupMoves, 1u);
    // Resolved once only.
    EXPECT_EQ(resolvePartialWrites(*p, *program, state, ctx), p);
    EXPECT_EQ(blockInstructions().size(), 4u);

    AluInstruction out = AluInstruction::nop();
    emitter->emitMove(*move, out);
    EXPECT_EQ(out.get(ALU_SRC_A_OPERAND), 5u);
    EXPECT_EQ(out.get(ALU_VECTOR_DEST), 2u);
    EXPECT_EQ(out.get(ALU_VECTOR_WRITE_MASK), 0b1100u);
}

TEST_F(PartialWriteFixture, OldRegisterOverwrittenMovesInFront) {
    IrInstruction* old = add(reg(5));
    IrInstruction* p = add(partial(old, makeSelector(0, 0, 1, 1), 2));
    p->flags[0] |= INSTR_GROUPED;
    // Shares the group with the partial write, so R5 no longer holds the old value behind the
    // group. The move has to come in front. That is possible because nothing in the group reads
    // R2.
    add(make(OP_MUL_V, {reg(6), reg(6)}, WRITE_MASK_ALL, 5));  // overwrites R5
    IrInstruction* first = resolvePartialWrites(*p, *program, state, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1], first);
    EXPECT_EQ(list[2], p);
    EXPECT_EQ(first->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(first->operand(1).definition, old);
    EXPECT_EQ(first->operand(0).number, 2);
    EXPECT_EQ(first->operand(0).selector, makeSelector(1, 1, 0, 0));
    // The previous value now refers to the move, which sits in R2 already. The old definition's
    // register is overwritten in this group.
    EXPECT_EQ(p->operand(p->srcCount).definition, first);
}

TEST_F(PartialWriteFixture, OldRegisterOverwrittenAndDestinationReadUsesSpare) {
    IrInstruction* old = add(reg(5));
    IrInstruction* p = add(partial(old, makeSelector(0, 0, 1, 1), 2));
    p->flags[0] |= INSTR_GROUPED;
    IrInstruction* r2 = reg(2);
    // Blocks both simpler ways: a move behind the group would read the new R5, and a move in front
    // would change R2 before this instruction reads it.
    IrInstruction* q = add(make(OP_MUL_V, {r2, r2}, WRITE_MASK_ALL, 5));  // reads R2, writes R5
    IrInstruction* first = resolvePartialWrites(*p, *program, state, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 5u);
    ASSERT_GE(state.spareRegister, 0);
    EXPECT_EQ(list[1], first);
    EXPECT_EQ(first->operand(1).definition, old);
    EXPECT_EQ(first->operand(0).number, state.spareRegister);
    // Inside the group, the write is replaced by one into the spare register, which already holds
    // the old value from the move in front. Once the group is done and R2 has been read, the whole
    // spare register is copied back to R2.
    IrInstruction* inSpare = list[2];
    EXPECT_NE(inSpare, p);
    EXPECT_EQ(inSpare->operand(0).number, state.spareRegister);
    EXPECT_FALSE(inSpare->hasPreviousValue());
    EXPECT_EQ(list[3], q);
    IrInstruction* back = list[4];
    EXPECT_EQ(back->operand(1).definition, inSpare);
    EXPECT_EQ(back->operand(0).number, 2);
    EXPECT_EQ(back->operand(0).selector, WRITE_MASK_ALL);
    EXPECT_EQ(state.spareCopies, 1u);
}

TEST_F(PartialWriteFixture, ExportLosesPreviousValue) {
    IrInstruction* old = add(reg(5));
    IrInstruction* p = add(partial(old, makeSelector(0, 0, 1, 1), 0));
    // An export has no register behind it, so there is no old value to bring along. A component it
    // does not write is simply not exported. The extra source is dropped and no move is inserted.
    p->operand(0).kind = REGTYPE_EC;
    p->flags[0] |= INSTR_OUTPUT_WRITE;
    EXPECT_EQ(resolvePartialWrites(*p, *program, state, ctx), p);
    EXPECT_FALSE(p->hasPreviousValue());
    EXPECT_EQ(p->srcCount, 2);
    EXPECT_EQ(blockInstructions().size(), 2u);
}

TEST_F(PartialWriteFixture, OldValueInPlaceNeedsNothing) {
    // The old value is in R2, which is also the destination. The components that are not written
    // are therefore right already, and nothing is inserted or marked.
    IrInstruction* old = add(reg(2));
    IrInstruction* p = add(partial(old, makeSelector(0, 0, 1, 1), 2));
    EXPECT_EQ(resolvePartialWrites(*p, *program, state, ctx), p);
    EXPECT_EQ(blockInstructions().size(), 2u);
    EXPECT_EQ(p->flags[0] & INSTR_PARTIAL_RESOLVED, 0u);
}

TEST_F(PartialWriteFixture, TwoWritesIntoOneRegisterShareOneMove) {
    IrInstruction* old = add(reg(5));
    IrInstruction* p1 = add(partial(old, makeSelector(0, 1, 1, 1), 2));
    p1->flags[0] |= INSTR_GROUPED;
    IrInstruction* p2 = add(partial(old, makeSelector(1, 0, 1, 1), 2));
    resolvePartialWrites(*p1, *program, state, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2], p2);
    // The move covers just z and w, the components that neither write touches. A separate move for
    // the first write would cover y, z and w and overwrite the second one's y.
    EXPECT_EQ(list[3]->operand(0).selector, makeSelector(1, 1, 0, 0));
    EXPECT_EQ(state.fixupMoves, 1u);
}

}  // namespace

namespace {

TEST_F(PartialWriteFixture, TwoWritesWithSeparateOldValues) {
    // P1 (R2.x) keeps R5, P2 (R3.y) keeps R6: both get moves behind the group.
    IrInstruction* old1 = add(reg(5));
    IrInstruction* old2 = add(reg(6));
    IrInstruction* p1 = add(partial(old1, makeSelector(0, 1, 1, 1), 2));
    p1->flags[0] |= INSTR_GROUPED;
    add(partial(old2, makeSelector(1, 0, 1, 1), 3));
    resolvePartialWrites(*p1, *program, state, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[4]->operand(1).definition, old1);
    EXPECT_EQ(list[4]->operand(0).number, 2);
    // The destinations differ here, so each move restores everything its own write keeps: y, z and
    // w of R2, then x, z and w of R3.
    EXPECT_EQ(list[4]->operand(0).selector, makeSelector(1, 0, 0, 0));
    EXPECT_EQ(list[5]->operand(1).definition, old2);
    EXPECT_EQ(list[5]->operand(0).number, 3);
    EXPECT_EQ(list[5]->operand(0).selector, makeSelector(0, 1, 0, 0));
    EXPECT_EQ(state.fixupMoves, 2u);
}

// Runs the block's moves and vector adds on registers the way the core
// issues them: a group's members read their sources before any of them
// writes; a write mask's component is written, kept, or set to 0.0 or
// 1.0. A source reads the register its definition was given. Register r
// starts as (10r + 1, 10r + 2, 10r + 3, 10r + 4); the definitions in
// `given` stand for what the registers hold and do not run.
struct RegisterRun {
    std::map<int32_t, std::array<float, 4>> registers;

    std::array<float, 4>& at(int32_t r) {
        // Registers get their starting value on first use. at(3), for instance, begins as (31, 32,
        // 33, 34), so each component of each register in these tests can be told apart. References
        // into a std::map stay valid when further registers are added.
        auto [it, fresh] = registers.try_emplace(r);
        if (fresh)
            for (int c = 0; c < 4; ++c) it->second[c] = static_cast<float>(10 * r + c + 1);
        return it->second;
    }
    std::array<float, 4> read(const IrProgram& program, const IrOperand& source) {
        const int32_t r = source.definition != nullptr
                              ? program.physicalRegister(*source.definition)
                              : source.number;
        const std::array<float, 4> value = at(r);
        std::array<float, 4> out{};
        // Takes two bits of each selector byte, so an unused select of 4 reads x. Modifiers are
        // not applied, so this suits just the plain moves and adds that the resolution tests use.
        for (int c = 0; c < 4; ++c) out[c] = value[(source.selector >> (8 * c)) & 3];
        return out;
    }
    void run(const IrProgram& program, const std::vector<IrInstruction*>& list,
             const std::vector<IrInstruction*>& given) {
        struct Write {
            int32_t reg;
            uint32_t mask;
            std::array<float, 4> value;
        };
        // Results wait here until the group ends, so that every member reads the registers as they
        // were before the group.
        std::vector<Write> pending;
        for (IrInstruction* i : list) {
            if (std::find(given.begin(), given.end(), i) == given.end()) {
                const bool add = i->opcode() == OP_ADD_V;
                // A fatal assertion returns from the function it stands in, which is why run()
                // returns nothing and hands its results over in the registers.
                ASSERT_TRUE(add || i->opcode() == OP_MOV) << i->opcode();
                std::array<float, 4> value = read(program, i->operand(1));
                if (add) {
                    const std::array<float, 4> b = read(program, i->operand(2));
                    for (int c = 0; c < 4; ++c) value[c] += b[c];
                }
                pending.push_back({program.physicalRegister(*i), i->operand(0).selector, value});
            }
            // The flag means that the next instruction belongs to the same group. The last member
            // must not carry it, or the waiting writes would be discarded when the loop ends.
            if ((i->flags[0] & INSTR_GROUPED) != 0) continue;
            for (const Write& w : pending) {
                for (int c = 0; c < 4; ++c) {
                    // Byte 1 matches none of the three tests and leaves the component as it was.
                    const uint32_t how = (w.mask >> (8 * c)) & 0xff;
                    if (how == 0) at(w.reg)[c] = w.value[c];
                    if (how == 2) at(w.reg)[c] = 0.0f;
                    if (how == 3) at(w.reg)[c] = 1.0f;
                }
            }
            pending.clear();
        }
    }
};

// Two partial writes issue in one group, and one keeps channels of the
// other, whose own old value sits in the keeping write's register: the
// kept write K (R2.x, keeping R1's y, z, w) and the keeping write P (R1.y,
// keeping K's x, z, w), in either order in the group, with a reader of
// both behind it. Whatever the resolution puts around the group, K's and
// P's registers hold their values behind it, and the reader gets them:
// K computed into the spare register for good would leave R2 stale for a
// reader by register (a loop's back edge coalesced with it).
TEST_F(PartialWriteFixture, WriteKeptByItsPartnerEndsInItsOwnRegister) {
    for (const bool keptFirst : {true, false}) {
        SCOPED_TRACE(keptFirst ? "kept write first" : "keeping write first");
        // Removes what the previous round left in the block, so both orders start from an empty
        // one. The state is replaced as well, or the copies would be counted over both rounds.
        for (IrInstruction* i : blockInstructions()) program->entry->deleteInstruction(i);
        state = PartialWriteState{};
        state.spareRegister = 60;  // a register nothing else here uses
        IrInstruction* old = add(reg(1));
        IrInstruction* kept = partial(old, makeSelector(0, 1, 1, 1), 2);
        // The two depend on each other's registers. K needs R1.y as it was before P changes it,
        // and P needs K's new x, which exists only behind the group. So neither a move in front
        // nor a move behind serves both.
        IrInstruction* keeping = partial(kept, makeSelector(1, 0, 1, 1), 1);
        IrInstruction* head = keptFirst ? kept : keeping;
        head->flags[0] |= INSTR_GROUPED;
        add(head);
        add(keptFirst ? keeping : kept);
        IrInstruction* reader = add(make(OP_ADD_V, {kept, keeping}, WRITE_MASK_ALL, 7));
        resolvePartialWrites(*head, *program, state, ctx);

        // The meaning by definitions: R3 + R4 in the written channel.
        const std::array<float, 4> r1 = {11, 12, 13, 14};
        // R3 and R4 start as (31, 32, 33, 34) and (41, 42, 43, 44), so the sums are 72 in x and 74
        // in y. K is then (72, 12, 13, 14), P is (72, 74, 13, 14) and the reader's result (144,
        // 86, 26, 28). These small whole numbers are exact as floats, so comparing for equality is
        // sound.
        const float sumX = 31 + 41, sumY = 32 + 42;
        const std::array<float, 4> keptValue = {sumX, r1[1], r1[2], r1[3]};
        const std::array<float, 4> keepingValue = {keptValue[0], sumY, keptValue[2], keptValue[3]};
        std::array<float, 4> readerValue{};
        for (int c = 0; c < 4; ++c) readerValue[c] = keptValue[c] + keepingValue[c];

        RegisterRun run;
        // The old definition is not executed, because R1's starting value stands for it. The
        // checks look at registers and not at the instructions inserted, so they hold for any
        // correct way of resolving the pair.
        run.run(*program, blockInstructions(), {old});
        EXPECT_EQ(run.at(2), keptValue);
        EXPECT_EQ(run.at(1), keepingValue);
        EXPECT_EQ(run.at(program->physicalRegister(*reader)), readerValue);
        EXPECT_EQ(state.spareCopies, 1u);
    }
}

TEST_F(PartialWriteFixture, FixupMovesCarryThePredicate) {
    IrInstruction* old = add(reg(5));
    IrInstruction* p = add(partial(old, makeSelector(0, 0, 1, 1), 2));
    // The move has to run under the same condition as the write. An unconditional one would
    // overwrite R2.z and R2.w even when the write is skipped and R2 must keep its value.
    setPredicateMode(*p, PREDICATE_WHEN_FALSE);
    resolvePartialWrites(*p, *program, state, ctx);
    const std::vector<IrInstruction*> list = blockInstructions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(predicateModeOf(*list[2]), PREDICATE_WHEN_FALSE);
}

}  // namespace

// ---------------------------------------------------------------------------
// Constant definitions

namespace {

// Gives the emitter a complete output record for constants and notes every call that marks a
// constant as used. The lists and tables belong to the fixture, and the record just points at
// them.
struct ConstantFixture : EncoderFixture {
    ConstantFixture() {
        host.output = &record.info;
        ShaderInfo& info = record.info;
        for (uint32_t l = 0; l < 3; ++l) {
            // Capacity and storage are set together, since the record itself cannot tell how long
            // the arrays are. The same index picks the list and the table of one kind, named by
            // the CONSTANT_LIST values.
            info.listCapacity[l] = 8;
            info.listEntries[l] = lists[l];
            info.tableCapacity[l] = 8;
            info.tableEntries[l] = tables[l];
        }
        links.markConstantUsed = [](void* self, uint32_t kind, int32_t number,
                                    uint32_t components) {
            static_cast<ConstantFixture*>(self)->marks.push_back({kind, number, components});
        };
        // Builds the emitter again now that the callback has been added, so the test works whether
        // or not the emitter keeps a copy of the links.
        emitter = std::make_unique<VarrowMicrocodeEmitter>(*program, *target, host, links);
    }

    // A declaration of `kind` register `number` with (literal kind, value)
    // components; driver-constant components are left undefined.
    IrInstruction* declaration(uint32_t kind, int32_t number,
                               std::vector<LiteralComponent> components) {
        IrInstruction* d = IrInstruction::create(OP_LITERAL, ctx);
        d->operand(0).kind = kind;
        d->operand(0).number = number;
        d->flags[0] |= INSTR_LIVE;
        uint32_t defined = 0;
        for (size_t c = 0; c < components.size(); ++c) {
            d->setLiteralComponent(static_cast<int>(c), components[c].kind, components[c].value);
            // A driver constant has no value yet at this point, so its bit stays clear. A float,
            // an integer and a driver constant in this order give 0b011.
            if (components[c].kind != LITERAL_DRIVER_CONSTANT) defined |= 1u << c;
        }
        d->setLiteralDefinedBits(defined);
        return d;
    }

    struct Mark {
        uint32_t kind;
        int32_t number;
        uint32_t components;
    };
    VertexShaderInfo record{};
    ShaderConstantEntry lists[3][8] = {};
    KeyedConstant tables[3][8] = {};
    std::vector<Mark> marks;
};

TEST_F(ConstantFixture, LiteralRegisterGoesToInlineList) {
    IrInstruction* k = declaration(REGTYPE_K, 4,
                                   {{LITERAL_FLOAT, FLOAT_ONE_BITS},
                                    {LITERAL_INTEGER, 7},
                                    {LITERAL_DRIVER_CONSTANT, (3u << 16) | 11u}});
    // A driver constant packs two numbers: the low half is its type, here 11, and the high half
    // its unit, here 3. In the inline list the type becomes the entry type and the unit is stored
    // as the float 3.0.
    emitter->recordConstantDefinition(*k);
    const InlineConstantTable& table = record.tail.inlineConstants;
    ASSERT_EQ(table.count, 3u);
    EXPECT_EQ(table.entries[0].registerNumber, 4);
    EXPECT_EQ(table.entries[0].entryType, SHADER_CONSTANT_FLOAT);
    EXPECT_EQ(table.entries[0].value, FLOAT_ONE_BITS);
    EXPECT_EQ(table.entries[1].component, 1);
    EXPECT_EQ(table.entries[1].entryType, SHADER_CONSTANT_FLOAT);
    // The integer is listed as a float entry with its bits unchanged. The 7 is not converted to
    // 7.0.
    EXPECT_EQ(table.entries[1].value, 7u);
    EXPECT_EQ(table.entries[2].entryType, 11);
    EXPECT_EQ(table.entries[2].value, 0x40400000u);  // unit 3 as a float
    // One mark for the register, naming its three given components.
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].kind, REGTYPE_K);
    EXPECT_EQ(marks[0].number, 4);
    EXPECT_EQ(marks[0].components, 0x7u);
    // A register already listed is not listed again.
    emitter->recordConstantDefinition(*k);
    EXPECT_EQ(table.count, 3u);
}

TEST_F(ConstantFixture, InlineListIsBounded) {
    // 32 registers with four components each make 128 entries, which is exactly the list's
    // capacity. One more component is then too many, and the count stays at the limit.
    for (int32_t n = 0; n < 32; ++n) {
        emitter->recordConstantDefinition(*declaration(
            REGTYPE_K, n,
            {{LITERAL_FLOAT, 1}, {LITERAL_FLOAT, 2}, {LITERAL_FLOAT, 3}, {LITERAL_FLOAT, 4}}));
    }
    EXPECT_EQ(record.tail.inlineConstants.count, INLINE_CONSTANT_CAPACITY);
    IrInstruction* extra = declaration(REGTYPE_K, 40, {{LITERAL_FLOAT, 5}});
    EXPECT_EQ(errorOf([&] { emitter->recordConstantDefinition(*extra); }),
              COMPILE_ERROR_CONSTANTS_EXHAUSTED);
    EXPECT_EQ(record.tail.inlineConstants.count, INLINE_CONSTANT_CAPACITY);
}

TEST_F(ConstantFixture, OtherKindsGoToTheirTables) {
    // One register can go to both places: x has a value and goes to the float table, while y is a
    // driver constant and goes to the float list, with type 6 and unit 2.
    emitter->recordConstantDefinition(*declaration(
        REGTYPE_C, 9, {{LITERAL_FLOAT, 0x40000000u}, {LITERAL_DRIVER_CONSTANT, (2u << 16) | 6u}}));
    emitter->recordConstantDefinition(
        *declaration(REGTYPE_B, 1, {{LITERAL_BOOLEAN, 1}, {LITERAL_BOOLEAN, 5}}));
    emitter->recordConstantDefinition(*declaration(REGTYPE_KI, 2, {{LITERAL_INTEGER, 12}}));
    emitter->recordConstantDefinition(*declaration(REGTYPE_I, 3, {{LITERAL_INTEGER, 13}}));
    const ShaderInfo& info = record.info;
    ASSERT_EQ(info.tableCount[CONSTANT_LIST_FLOAT], 1u);
    EXPECT_EQ(tables[CONSTANT_LIST_FLOAT][0].registerNumber, 9);
    EXPECT_EQ(tables[CONSTANT_LIST_FLOAT][0].values[0], 0x40000000u);
    ASSERT_EQ(info.listCount[CONSTANT_LIST_FLOAT], 1u);
    EXPECT_EQ(lists[CONSTANT_LIST_FLOAT][0].entryType, 6);
    EXPECT_EQ(lists[CONSTANT_LIST_FLOAT][0].wordB, 2);
    ASSERT_EQ(info.tableCount[CONSTANT_LIST_BOOL], 1u);
    // The boolean 1 is stored as 1, and the 5 as 0.
    EXPECT_EQ(tables[CONSTANT_LIST_BOOL][0].values[0], 1u);
    EXPECT_EQ(tables[CONSTANT_LIST_BOOL][0].values[1], 0u);
    // The two integer kinds part here: REGTYPE_KI goes to the integer list and REGTYPE_I to the
    // integer table, although both carry a plain integer.
    ASSERT_EQ(info.listCount[CONSTANT_LIST_INT], 1u);
    EXPECT_EQ(lists[CONSTANT_LIST_INT][0].value, 12u);
    ASSERT_EQ(info.tableCount[CONSTANT_LIST_INT], 1u);
    EXPECT_EQ(tables[CONSTANT_LIST_INT][0].values[0], 13u);
    EXPECT_EQ(record.tail.inlineConstants.count, 0u);
}

// Components with no value between given ones: only the given components
// are marked and recorded, in component order, and a declaration that gives
// nothing leaves the record and the maps alone.
TEST_F(ConstantFixture, OnlyGivenComponentsAreRecordedInComponentOrder) {
    IrInstruction* c5 = declaration(REGTYPE_C, 5,
                                    {{LITERAL_FLOAT, 0x3f800000u},
                                     {LITERAL_DRIVER_CONSTANT, (1u << 16) | 4u},
                                     {LITERAL_FLOAT, 0x40000000u},
                                     {LITERAL_FLOAT, 0x40400000u}});
    c5->setLiteralDefinedBits(0x9u);  // x and w; z holds a value but is not defined
    IrInstruction* k6 = declaration(REGTYPE_K, 6, {{LITERAL_FLOAT, 1}, {LITERAL_FLOAT, 2}});
    k6->setLiteralDefinedBits(0x2u);
    IrInstruction* c7 = declaration(REGTYPE_C, 7, {{LITERAL_FLOAT, 3}});
    c7->setLiteralDefinedBits(0);
    IrInstruction* b8 =
        declaration(REGTYPE_B, 8, {{LITERAL_DRIVER_CONSTANT, 9u}, {LITERAL_BOOLEAN, 1}});
    for (IrInstruction* d : {c5, k6, c7, b8}) emitter->recordConstantDefinition(*d);

    // One mark per register that gives anything (none for c7), with its
    // given components as bits.
    const std::vector<std::pair<int32_t, uint32_t>> expectedMarks = {
        {5, 0xBu}, {6, 0x2u}, {8, 0x3u}};
    ASSERT_EQ(marks.size(), expectedMarks.size());
    for (size_t n = 0; n < marks.size(); ++n) {
        EXPECT_EQ(marks[n].number, expectedMarks[n].first) << n;
        EXPECT_EQ(marks[n].components, expectedMarks[n].second) << n;
    }
    const ShaderInfo& info = record.info;
    ASSERT_EQ(info.tableCount[CONSTANT_LIST_FLOAT], 1u);
    EXPECT_EQ(tables[CONSTANT_LIST_FLOAT][0].registerNumber, 5);
    EXPECT_EQ(tables[CONSTANT_LIST_FLOAT][0].values[0], 0x3f800000u);
    EXPECT_EQ(tables[CONSTANT_LIST_FLOAT][0].values[2], 0u);
    EXPECT_EQ(tables[CONSTANT_LIST_FLOAT][0].values[3], 0x40400000u);
    ASSERT_EQ(info.listCount[CONSTANT_LIST_FLOAT], 1u);
    EXPECT_EQ(lists[CONSTANT_LIST_FLOAT][0].registerNumber, 5);
    EXPECT_EQ(lists[CONSTANT_LIST_FLOAT][0].entryType, 4);
    EXPECT_EQ(lists[CONSTANT_LIST_FLOAT][0].wordB, 1);
    const InlineConstantTable& inlineTable = record.tail.inlineConstants;
    // The one entry is for component 1. The position in the register is kept and not counted from
    // the first given component.
    ASSERT_EQ(inlineTable.count, 1u);
    EXPECT_EQ(inlineTable.entries[0].registerNumber, 6);
    EXPECT_EQ(inlineTable.entries[0].component, 1);
    EXPECT_EQ(inlineTable.entries[0].value, 2u);
    // The boolean's driver-constant component is marked but has no value to
    // record; its defined y is recorded.
    ASSERT_EQ(info.tableCount[CONSTANT_LIST_BOOL], 1u);
    EXPECT_EQ(tables[CONSTANT_LIST_BOOL][0].values[1], 1u);
    EXPECT_EQ(info.listCount[CONSTANT_LIST_BOOL], 0u);
}

TEST_F(ConstantFixture, LoopConstantNeedsItsDescription) {
    // A loop constant carries no values of its own and depends on the callback for them. With no
    // callback installed it has to fail, and not be recorded with made-up words.
    IrInstruction* loop = declaration(REGTYPE_I, 0, {{LITERAL_LOOP_CONSTANT, 0}});
    EXPECT_EQ(errorOf([&] { emitter->recordConstantDefinition(*loop); }),
              COMPILE_ERROR_INT_CONSTANT_INDEX);
    // Marks all words as -1 before setting the two that are used. Returning true reports that a
    // description was found. The emitter is built again below so that it picks up the new
    // callback.
    links.loopDescription = [](void*, const IrInstruction&, int32_t, LoopConstantDescription* out) {
        for (int32_t& w : out->words) w = -1;
        out->words[0] = 0;
        out->words[4] = 255;
        return true;
    };
    emitter = std::make_unique<VarrowMicrocodeEmitter>(*program, *target, host, links);
    emitter->recordConstantDefinition(*loop);
    ASSERT_EQ(record.info.listCount[CONSTANT_LIST_INT], 1u);
    EXPECT_EQ(lists[CONSTANT_LIST_INT][0].entryType, 22);
}

}  // namespace

// ---------------------------------------------------------------------------
// Listings of encoded instructions

namespace {

// Collects the listing as text by taking the place of the printing function, so that a test can
// search it.
class CapturingDisassembler final : public MicrocodeDisassembler {
public:
    void vprint(const char* format, va_list args) override {
        char buffer[512];
        // Cuts off a piece longer than 511 characters and always ends it with a zero, so appending
        // the buffer is well defined for any length.
        std::vsnprintf(buffer, sizeof buffer, format, args);
        text += buffer;
    }
    std::string text;
};

// The listing of a program whose one clause holds `instruction`.
std::string listingOf(const WideInstruction& instruction, bool fetch) {
    // Wraps the instruction in the smallest program that can be listed: one final clause that
    // executes one instruction. The fetch argument must match the kind of the instruction, because
    // the 96 bits alone do not say which of the two they are. finish() comes before the words are
    // taken.
    MicrocodeProgram program;
    program.appendControlFlow(CfInstruction::exec(CF_EXEC_END, 0, 1, fetch ? 1u : 0u));
    program.appendAluFetch(instruction);
    program.finish();
    const std::vector<uint32_t> words = program.words();
    CapturingDisassembler disassembler;
    EXPECT_EQ(disassembler.disassemble(words.data(), static_cast<uint32_t>(words.size()), 0,
                                       nullptr, false),
              1);
    return disassembler.text;
}

TEST_F(EncoderFixture, EncodedInstructionsList) {
    // Checks the encoding from the other end: the disassembler decodes the word by its own rules,
    // so an error in the encoder's fields would show as a wrong register or operation in the text.
    const std::string add =
        listingOf(alu(make(OP_ADD_V, {reg(4), reg(7)}, WRITE_MASK_ALL, 3)), false);
    EXPECT_NE(add.find("ALU: ADDv R3 = R4, R7\n"), std::string::npos) << add;

    // The same instruction as in ScalarAddOfConstantAndRegister. Here the split register number
    // has to come out as R9 again when it is decoded.
    IrInstruction* scalar = make(OP_ADD_S, {value(REGTYPE_C, 5), reg(9)}, WRITE_MASK_X, 2,
                                 {makeSelector(3, 4, 4, 4), makeSelector(0, 4, 4, 4)});
    const std::string constantForm = listingOf(alu(scalar), false);
    // The scalar half reads R9.x and C5.w (the listing's name for opcode 45
    // is its own).
    EXPECT_NE(constantForm.find("R2.x___ = R9.x,  C5.w\n"), std::string::npos) << constantForm;
}

}  // namespace
