// Descriptor-level constant folding (float add, float multiply, truncate)
// and the setups of the exports, vertex fetches and mix.
//
// A fold turns an instruction whose sources are all literals into a move of
// one literal; the tests read the move's literal through its swizzle and
// compare each channel bit for bit with the host's IEEE single-precision
// arithmetic.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "compiler/ir/IrProgram.h"
#include "compiler/opcodes/Evaluation.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace {

using zel::test::bitsOf;
using zel::test::floatOf;

constexpr uint32_t MINUS_ZERO = 0x80000000u;
constexpr uint32_t PLUS_INF = 0x7F800000u;
constexpr uint32_t MINUS_INF = 0xFF800000u;
constexpr uint32_t QNAN = 0x7FC00000u;
constexpr uint32_t SMALLEST_DENORMAL = 0x00000001u;
constexpr uint32_t LARGEST_DENORMAL = 0x007FFFFFu;
constexpr uint32_t MINUS_SMALLEST_DENORMAL = 0x80000001u;

class Folding : public zel::test::RuleFixture {
protected:
    // An instruction of `opcode` writing every channel whose sources read
    // float literals of the given words.
    IrInstruction* withLiterals(uint32_t opcode,
                                std::initializer_list<std::vector<uint32_t>> sources) {
        IrInstruction* instruction = emit(opcode);
        int i = 1;
        for (const std::vector<uint32_t>& words : sources) setLiteral(instruction, i++, words);
        return instruction;
    }
    void setLiteral(IrInstruction* instruction, int i, const std::vector<uint32_t>& words) {
        float values[4];
        for (int c = 0; c < 4; ++c) values[c] = floatOf(words[static_cast<size_t>(c)]);
        setFloatLiteralOperand(*instruction, context, i, values);
    }
    static std::vector<uint32_t> replicated(float v) {
        return {bitsOf(v), bitsOf(v), bitsOf(v), bitsOf(v)};
    }
    bool fold(IrInstruction* instruction) {
        return foldConstant(*instruction->descriptor, *instruction, context);
    }
    // The word channel c of a folded move reads.
    uint32_t channel(const IrInstruction* move, int c) {
        const IrInstruction* literal = move->operandDefinition(1);
        const uint32_t s = selectorByte(move->operand(1).selector, static_cast<uint32_t>(c));
        EXPECT_TRUE(literal->isLiteralComponentDefined(static_cast<int>(s)));
        return literal->literalValue(static_cast<int>(s));
    }
    void expectMoveOfLiteral(const IrInstruction* instruction) {
        EXPECT_EQ(instruction->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(instruction->srcCount, 1);
        ASSERT_NE(instruction->operandDefinition(1), nullptr);
        EXPECT_TRUE(instruction->operandDefinition(1)->isLiteralDeclaration());
        EXPECT_EQ(instruction->operand(1).modifiers & (OPERAND_NEGATE | OPERAND_ABS), 0u);
    }
};

// Adds fold channel by channel into a move of one literal.
TEST_F(Folding, AddBecomesMoveOfLiteral) {
    IrInstruction* add =
        withLiterals(OP_ADD_V, {{bitsOf(1.0f), bitsOf(2.0f), bitsOf(3.0f), bitsOf(4.0f)},
                                {bitsOf(0.5f), bitsOf(0.5f), bitsOf(-3.0f), bitsOf(10.0f)}});
    exportValue(add);
    ASSERT_TRUE(fold(add));
    expectMoveOfLiteral(add);
    EXPECT_EQ(channel(add, 0), bitsOf(1.5f));
    EXPECT_EQ(channel(add, 1), bitsOf(2.5f));
    EXPECT_EQ(channel(add, 2), 0u);
    EXPECT_EQ(channel(add, 3), bitsOf(14.0f));
    EXPECT_EQ(add->operandDefinition(2), nullptr);
    verify();
}

// Channels the instruction does not write carry its first written
// channel's value: with y and w written, x, y and z hold the y result.
TEST_F(Folding, UnwrittenChannelsCarryTheFirstWrittenResult) {
    IrInstruction* add =
        withLiterals(OP_ADD_S, {{bitsOf(1.0f), bitsOf(2.0f), bitsOf(3.0f), bitsOf(4.0f)},
                                {bitsOf(10.0f), bitsOf(20.0f), bitsOf(30.0f), bitsOf(40.0f)}});
    add->operand(0).selector = 0x00010001;  // y and w
    ASSERT_TRUE(fold(add));
    expectMoveOfLiteral(add);
    EXPECT_EQ(channel(add, 0), bitsOf(22.0f));
    EXPECT_EQ(channel(add, 1), bitsOf(22.0f));
    EXPECT_EQ(channel(add, 2), bitsOf(22.0f));
    EXPECT_EQ(channel(add, 3), bitsOf(44.0f));
    EXPECT_EQ(add->operand(0).selector, 0x00010001u);
}

// A source with abs and negate reads -|v|: abs first, then negate.
TEST_F(Folding, AbsIsAppliedBeforeNegate) {
    const std::vector<uint32_t> values = {bitsOf(-3.0f), bitsOf(2.0f), MINUS_ZERO, bitsOf(1.0f)};
    const std::vector<uint32_t> minusZero = {MINUS_ZERO, MINUS_ZERO, MINUS_ZERO, MINUS_ZERO};
    struct Modifiers {
        uint32_t bits;
        uint32_t expected[4];
    } cases[] = {
        {OPERAND_ABS | OPERAND_NEGATE, {bitsOf(-3.0f), bitsOf(-2.0f), MINUS_ZERO, bitsOf(-1.0f)}},
        {OPERAND_NEGATE, {bitsOf(3.0f), bitsOf(-2.0f), 0u, bitsOf(-1.0f)}},
        {OPERAND_ABS, {bitsOf(3.0f), bitsOf(2.0f), 0u, bitsOf(1.0f)}},
    };
    for (const Modifiers& m : cases) {
        IrInstruction* add = withLiterals(OP_ADD_V, {values, minusZero});
        add->operand(1).modifiers |= m.bits;
        ASSERT_TRUE(fold(add));
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(channel(add, c), m.expected[c]) << "modifiers " << m.bits << " channel " << c;
    }
}

// Folded adds and multiplies agree bit for bit with the host's single
// precision on rounding cases, denormals, signed zeros, infinities and NaN.
TEST_F(Folding, AddAndMultiplyMatchHostArithmetic) {
    struct Pair {
        uint32_t a, b;
    };
    const std::vector<Pair> pairs = {
        {bitsOf(1.0f), 0x33800000u},          // 1 + 2^-24: a tie, stays 1
        {bitsOf(1.0f), 0x34400000u},          // 1 + 3 * 2^-24: rounds up
        {bitsOf(16777216.0f), bitsOf(1.0f)},  // 2^24 + 1
        {bitsOf(16777216.0f), bitsOf(3.0f)},  // 2^24 + 3: to even
        {SMALLEST_DENORMAL, SMALLEST_DENORMAL},
        {LARGEST_DENORMAL, SMALLEST_DENORMAL},
        {MINUS_ZERO, MINUS_ZERO},
        {MINUS_ZERO, 0u},
        {PLUS_INF, MINUS_INF},
        {PLUS_INF, 0u},
        {QNAN, bitsOf(1.0f)},
        {0x7F7FFFFFu, 0x7F7FFFFFu},  // overflow
        {bitsOf(0.1f), bitsOf(0.2f)},
        {bitsOf(-3.0f), MINUS_ZERO},
        {0x00800000u, bitsOf(0.5f)},  // the smallest normal halved
        {bitsOf(1.1f), bitsOf(1.1f)},
    };
    for (size_t k = 0; k < pairs.size(); k += 4) {
        std::vector<uint32_t> a(4), b(4);
        for (size_t c = 0; c < 4; ++c) {
            a[c] = pairs[(k + c) % pairs.size()].a;
            b[c] = pairs[(k + c) % pairs.size()].b;
        }
        IrInstruction* add = withLiterals(OP_ADD_V, {a, b});
        IrInstruction* mul = withLiterals(OP_MUL_V, {a, b});
        ASSERT_TRUE(fold(add));
        ASSERT_TRUE(fold(mul));
        for (int c = 0; c < 4; ++c) {
            const float x = floatOf(a[static_cast<size_t>(c)]);
            const float y = floatOf(b[static_cast<size_t>(c)]);
            const float product = (x == 0.0f || y == 0.0f) ? 0.0f : x * y;
            EXPECT_EQ(channel(add, c), bitsOf(x + y)) << x << " + " << y;
            EXPECT_EQ(channel(mul, c), bitsOf(product)) << x << " * " << y;
        }
    }
    verify();
}

// Truncation toward zero: -2.5 gives -2.0, 2.5 gives 2.0, -0.25 gives -0.0.
TEST_F(Folding, TruncateTowardZero) {
    IrInstruction* trunc =
        withLiterals(OP_TRUNC_V, {{bitsOf(-2.5f), bitsOf(2.5f), bitsOf(-0.25f), bitsOf(1.5f)}});
    ASSERT_TRUE(fold(trunc));
    expectMoveOfLiteral(trunc);
    EXPECT_EQ(channel(trunc, 0), bitsOf(-2.0f));
    EXPECT_EQ(channel(trunc, 1), bitsOf(2.0f));
    EXPECT_EQ(channel(trunc, 2), MINUS_ZERO);
    EXPECT_EQ(channel(trunc, 3), bitsOf(1.0f));

    IrInstruction* edges =
        withLiterals(OP_TRUNC_V, {{bitsOf(-0.5f), MINUS_INF, 0x80000001u, bitsOf(8388607.5f)}});
    ASSERT_TRUE(fold(edges));
    EXPECT_EQ(channel(edges, 0), MINUS_ZERO);
    EXPECT_EQ(channel(edges, 1), MINUS_INF);
    EXPECT_EQ(channel(edges, 2), MINUS_ZERO);  // a negative denormal
    EXPECT_EQ(channel(edges, 3), bitsOf(8388607.0f));

    // The modifiers apply before truncating: -|2.5| gives -2.0.
    IrInstruction* negated =
        withLiterals(OP_TRUNC_V, {{bitsOf(2.5f), bitsOf(2.5f), bitsOf(2.5f), bitsOf(2.5f)}});
    negated->operand(1).modifiers |= OPERAND_ABS | OPERAND_NEGATE;
    ASSERT_TRUE(fold(negated));
    EXPECT_EQ(channel(negated, 0), bitsOf(-2.0f));
    verify();
}

// A fold needs a literal behind every source and a defined literal
// component under every written channel; otherwise nothing changes.
TEST_F(Folding, RefusesNonLiteralsAndUndefinedComponents) {
    IrInstruction* value = leaf();
    IrInstruction* add = emit(OP_ADD_V);
    link(add, 1, value);
    setLiteral(add, 2, replicated(1.0f));
    EXPECT_FALSE(fold(add));
    EXPECT_EQ(add->opcode(), static_cast<uint32_t>(OP_ADD_V));
    EXPECT_EQ(add->operandDefinition(1), value);

    // Without literal packing, (1, 1, 1, 1) is a one-component literal:
    // read through y, its component is undefined.
    t.target.targetFlags &= ~0x1u;
    IrInstruction* undefined = withLiterals(OP_ADD_V, {replicated(1.0f), replicated(1.0f)});
    ASSERT_FALSE(undefined->operandDefinition(2)->isLiteralComponentDefined(1));
    undefined->operand(2).selector = SWIZZLE_YYYY;
    EXPECT_FALSE(fold(undefined));
    EXPECT_EQ(undefined->opcode(), static_cast<uint32_t>(OP_ADD_V));
    EXPECT_EQ(undefined->operand(2).selector, SWIZZLE_YYYY);

    // An unused swizzle position under a written channel.
    IrInstruction* unused = withLiterals(OP_ADD_V, {replicated(1.0f), replicated(1.0f)});
    unused->operand(1).selector = withSelectorByte(unused->operand(1).selector, 3, SWIZZLE_UNUSED);
    EXPECT_FALSE(fold(unused));
    EXPECT_EQ(unused->opcode(), static_cast<uint32_t>(OP_ADD_V));

    // The same reads are fine where the channel is not written.
    IrInstruction* xOnly = withLiterals(OP_ADD_V, {replicated(1.0f), replicated(1.0f)});
    xOnly->operand(0).selector = WRITE_MASK_X;
    const uint32_t x = selectorByte(xOnly->operand(2).selector, 0);
    xOnly->operand(2).selector = makeSelector(static_cast<uint8_t>(x), 1, SWIZZLE_UNUSED, 1);
    ASSERT_TRUE(fold(xOnly));
    EXPECT_EQ(channel(xOnly, 0), bitsOf(2.0f));
    EXPECT_EQ(channel(xOnly, 3), bitsOf(2.0f));
    verify();
}

// Only the add, multiply and truncate opcodes fold.
TEST_F(Folding, OnlyTheFoldingOpcodesFold) {
    for (uint32_t opcode : {OP_MUL_S, OP_MULADD_V, OP_MAX_V, OP_FLOOR_V, OP_IADD}) {
        IrInstruction* instruction = emit(opcode);
        const int n = instruction->fixedSourceCount();
        for (int i = 1; i <= n; ++i) setLiteral(instruction, i, replicated(2.0f));
        EXPECT_FALSE(fold(instruction)) << opcode;
        EXPECT_EQ(instruction->opcode(), opcode);
    }
    for (uint32_t opcode = 0; opcode < OPCODE_ID_COUNT; ++opcode) {
        const bool folds =
            opcode == OP_ADD_V || opcode == OP_ADD_S || opcode == OP_MUL_V || opcode == OP_TRUNC_V;
        EXPECT_EQ(opcodeHooks(opcode).foldConstant != nullptr, folds) << opcode;
    }
}

// The literals a folded instruction read lose its use: their use lists no
// longer name it, and the new literal's does.
TEST_F(Folding, UseListsFollowTheFold) {
    IrInstruction* add = withLiterals(OP_ADD_V, {replicated(3.0f), replicated(5.0f)});
    IrInstruction* a = add->operandDefinition(1);
    IrInstruction* b = add->operandDefinition(2);
    ASSERT_NE(a, b);
    exportValue(add);
    const int32_t aUses = a->useCount(*program);
    const int32_t bUses = b->useCount(*program);
    ASSERT_TRUE(fold(add));
    EXPECT_FALSE(a->uses->contains(add));
    EXPECT_FALSE(b->uses->contains(add));
    EXPECT_EQ(a->useCount(*program), aUses - 1);
    EXPECT_EQ(b->useCount(*program), bUses - 1);
    IrInstruction* result = add->operandDefinition(1);
    EXPECT_TRUE(result->uses->contains(add));
    EXPECT_EQ(channel(add, 0), bitsOf(8.0f));
    verify();
}

// A partial write keeps its previous-value operand through the fold: the
// move reads the literal as source 1 and the previous value after it.
TEST_F(Folding, PreviousValueOperandStays) {
    IrInstruction* old = leaf();
    IrInstruction* add = withLiterals(OP_ADD_V, {replicated(1.0f), replicated(2.0f)});
    add->operand(0).selector = WRITE_MASK_X;
    add->setPreviousValueOperand(old, true, context);
    ASSERT_EQ(add->srcCount, 3);
    ASSERT_TRUE(fold(add));
    EXPECT_EQ(add->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(add->srcCount, 2);
    EXPECT_EQ(add->operandDefinition(2), old);
    EXPECT_EQ(channel(add, 0), bitsOf(3.0f));
    verify();
}

// Folding keeps the program's results: the interpreter runs the program on
// the fixture's input table before and after every fold (rounding cases,
// signed zeros, infinities, NaN and denormals in the literals, source
// modifiers, saturate, and a partial write over a varying previous value)
// and the exports agree bit for bit.
TEST_F(Folding, FoldedAndUnfoldedProgramsAgree) {
    IrInstruction* add =
        withLiterals(OP_ADD_V, {{bitsOf(1.0f), bitsOf(16777216.0f), MINUS_ZERO, PLUS_INF},
                                {0x33800000u, bitsOf(1.0f), MINUS_ZERO, MINUS_INF}});
    IrInstruction* mul = withLiterals(OP_MUL_V, {{0u, SMALLEST_DENORMAL, QNAN, bitsOf(-3.0f)},
                                                 {PLUS_INF, bitsOf(0.5f), 0u, bitsOf(0.1f)}});
    mul->operand(2).modifiers |= OPERAND_NEGATE;
    IrInstruction* scalarAdd =
        withLiterals(OP_ADD_S, {{LARGEST_DENORMAL, bitsOf(0.75f), bitsOf(2.0f), QNAN},
                                {SMALLEST_DENORMAL, bitsOf(0.5f), bitsOf(-2.0f), bitsOf(1.0f)}});
    scalarAdd->saturate = 1;
    IrInstruction* trunc = withLiterals(
        OP_TRUNC_V, {{bitsOf(-2.5f), bitsOf(2.5f), bitsOf(-0.25f), MINUS_SMALLEST_DENORMAL}});
    trunc->operand(1).modifiers |= OPERAND_ABS | OPERAND_NEGATE;
    IrInstruction* partial =
        withLiterals(OP_ADD_V, {{bitsOf(1.0f), bitsOf(2.0f), bitsOf(3.0f), bitsOf(4.0f)},
                                {bitsOf(0.5f), bitsOf(0.5f), bitsOf(0.5f), bitsOf(0.5f)}});
    partial->operand(0).selector = 0x00010001;  // y and w
    partial->setPreviousValueOperand(leaf(), true, context);
    int32_t output = 0;
    for (IrInstruction* folded : {add, mul, scalarAdd, trunc, partial})
        exportValue(folded, output++);
    expectMeaningKept([&] {
        for (IrInstruction* folded : {add, mul, scalarAdd, trunc, partial}) {
            ASSERT_TRUE(fold(folded)) << dump();
            EXPECT_EQ(folded->opcode(), static_cast<uint32_t>(OP_MOV));
        }
    });
}

// What creating an instruction sets up for the opcodes with a setup of
// their own: the two exports (kept, in the output list unless the program
// writes memory), the vertex fetches (286 with two sources) and the mix.
TEST_F(Folding, ExportSetup) {
    for (uint32_t opcode : {OP_EXPORT, OP_EXPORT_S}) {
        program->shaderKind = 0;
        IrInstruction* e = IrInstruction::create(opcode, context);
        EXPECT_EQ(e->flags[0] & (INSTR_KEEP | INSTR_OUTPUT_WRITE), INSTR_KEEP | INSTR_OUTPUT_WRITE);
        EXPECT_TRUE(program->outputList->contains(e));
        EXPECT_EQ(e->srcCount, 1);
        EXPECT_EQ(e->dstCount, 0);
        EXPECT_EQ(e->operand(0).selector, WRITE_MASK_NONE);
        EXPECT_EQ(e->perChannel[4], 55u);
        EXPECT_EQ(e->perChannel[5], 0u);
        EXPECT_EQ(e->perChannel[8] & 0xFFFFu, 0u);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(e->componentUsage(c), 6u);
            EXPECT_EQ(e->componentRegisterNumber(c), 0u);
        }
        program->shaderKind = 2;
        IrInstruction* memoryKind = IrInstruction::create(opcode, context);
        EXPECT_FALSE(program->outputList->contains(memoryKind));
        EXPECT_EQ(memoryKind->flags[0] & (INSTR_KEEP | INSTR_OUTPUT_WRITE),
                  INSTR_KEEP | INSTR_OUTPUT_WRITE);
    }
}

TEST_F(Folding, VertexFetchAndMixSetups) {
    for (uint32_t opcode : {OP_VFETCH, OP_285, OP_286, OP_294}) {
        IrInstruction* fetch = IrInstruction::create(opcode, context);
        EXPECT_EQ(fetch->dstCount, 1);
        EXPECT_EQ(fetch->srcCount, opcode == OP_286 ? 2 : 1) << opcode;
        EXPECT_EQ(fetch->perChannel[5], SWIZZLE_IDENTITY);
        EXPECT_TRUE(program->workVectors[0]->contains(fetch));
        EXPECT_EQ(fetch->operand(0).kind, 0u);  // R
        EXPECT_EQ(fetch->operand(0).number, 0);
        EXPECT_EQ(fetch->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(fetch->operand(1).kind, 34u);  // SI
        EXPECT_EQ(fetch->operand(1).number, 0);
    }
    IrInstruction* mix = IrInstruction::create(OP_MIX, context);
    EXPECT_EQ(mix->dstCount, 1);
    EXPECT_EQ(mix->srcCount, 0);
    EXPECT_EQ(mix->flags[0] & (INSTR_NO_WORK | INSTR_NO_EMIT), INSTR_NO_WORK | INSTR_NO_EMIT);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(mix->operand(i).selector, SWIZZLE_NONE) << i;
}

}  // namespace
