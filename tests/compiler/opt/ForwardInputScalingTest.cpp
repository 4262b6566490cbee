// Forward input scaling: readers of a multiply of an interpolated input by
// a literal, or of a saturating move of an input, read the input; other
// multiplies, other kinds of program and the copies themselves stay.
#include <gtest/gtest.h>

#include "compiler/ir/Block.h"
#include "compiler/opt/ForwardInputScaling.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

class ForwardInputScalingTest : public ::testing::Test {
protected:
    void build(std::int32_t kind, bool useLists = true) {
        keepLists = useLists;
        program = IrProgram::create(context, kind, true);
        program->flags |= PROGRAM_LINKED | (useLists ? PROGRAM_USE_LISTS : 0);
        body = Block::create(context);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
    }
    IrInstruction* emit(std::uint32_t opcode) {
        return body->appendInstruction(IrInstruction::create(opcode, context));
    }
    void link(IrInstruction* user, int i, IrInstruction* definition) {
        user->setOperandDefinition(i, definition, keepLists, context);
    }

    TestIrContext t;
    IrContext& context = t.ctx;
    IrProgram* program = nullptr;
    Block* body = nullptr;
    bool keepLists = true;
};

TEST_F(ForwardInputScalingTest, ReadersOfScaledInputsReadTheInput) {
    build(1);
    IrInstruction* input = emit(OP_INPUT_DECL);
    IrInstruction* other = emit(OP_INPUT_DECL);
    IrInstruction* literal = emit(OP_LITERAL);
    ASSERT_TRUE(literal->isLiteralDeclaration());
    // literal * input, read twice by one reader and once by another.
    IrInstruction* scaled = emit(OP_MUL_V);
    link(scaled, 1, literal);
    link(scaled, 2, input);
    IrInstruction* reader = emit(OP_ADD_V);
    link(reader, 1, scaled);
    link(reader, 2, scaled);
    IrInstruction* second = emit(OP_ADD_V);
    link(second, 1, other);
    link(second, 2, scaled);
    // A saturating move of the other input.
    IrInstruction* clamped = emit(OP_MOV);
    clamped->saturate = 1;
    link(clamped, 1, other);
    IrInstruction* third = emit(OP_ADD_V);
    link(third, 1, clamped);
    // Not forwarded: input * input, and a plain move.
    IrInstruction* square = emit(OP_MUL_V);
    link(square, 1, input);
    link(square, 2, input);
    IrInstruction* plain = emit(OP_MOV);
    link(plain, 1, input);
    IrInstruction* fourth = emit(OP_ADD_V);
    link(fourth, 1, square);
    link(fourth, 2, plain);

    forwardInputScaling(*program, context);

    // The use list holds one entry per reading source, so a reader that
    // reads the multiply twice is visited twice and both sources move.
    EXPECT_EQ(reader->operandDefinition(1), input);
    EXPECT_EQ(reader->operandDefinition(2), input);
    EXPECT_EQ(second->operandDefinition(2), input);
    EXPECT_EQ(second->operandDefinition(1), other);
    EXPECT_EQ(third->operandDefinition(1), other);
    EXPECT_EQ(fourth->operandDefinition(1), square);
    EXPECT_EQ(fourth->operandDefinition(2), plain);
    EXPECT_TRUE((scaled->flags[0] & INSTR_LIVE) != 0) << "the multiply itself stays";
    EXPECT_EQ(scaled->uses->size(), 0u);
    EXPECT_EQ(clamped->uses->size(), 0u);
}

// Without use lists the readers are found by scanning the program.
TEST_F(ForwardInputScalingTest, WithoutUseListsReadersAreFoundByScan) {
    build(1, false);
    IrInstruction* input = emit(OP_INPUT_DECL);
    IrInstruction* literal = emit(OP_LITERAL);
    IrInstruction* scaled = emit(OP_MUL_V);
    link(scaled, 1, input);
    link(scaled, 2, literal);
    IrInstruction* reader = emit(OP_ADD_V);
    link(reader, 1, scaled);
    link(reader, 2, scaled);
    IrInstruction* other = emit(OP_ADD_V);
    link(other, 1, literal);
    forwardInputScaling(*program, context);
    EXPECT_EQ(reader->operandDefinition(1), input);
    EXPECT_EQ(reader->operandDefinition(2), input);
    EXPECT_EQ(other->operandDefinition(1), literal);
}

TEST_F(ForwardInputScalingTest, OnlyPixelPrograms) {
    build(0);
    IrInstruction* input = emit(OP_INPUT_DECL);
    IrInstruction* literal = emit(OP_LITERAL);
    IrInstruction* scaled = emit(OP_MUL_V);
    link(scaled, 1, input);
    link(scaled, 2, literal);
    IrInstruction* reader = emit(OP_ADD_V);
    link(reader, 1, scaled);
    forwardInputScaling(*program, context);
    EXPECT_EQ(reader->operandDefinition(1), scaled);
}

}  // namespace
