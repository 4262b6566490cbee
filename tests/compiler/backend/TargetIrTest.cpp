// Target slots that work on the IR: the built-in constant declarations
// (slot 29) and the constant-pool lookup (slot 165), on a real program
// whose IR asks the same target through its IR view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/backend/IrTargetView.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "TargetProgramFixture.h"
#include "TargetTestHost.h"

using namespace zel;

namespace zel {
namespace {

// Asks the target its IR-level questions on a small vertex program built in memory, so that the
// answers come from linked IrInstruction objects. The tests fill the entry block through
// defineBuiltinConstants or appendAdd, set flags and operand definitions by hand, and then query
// the target. GoogleTest builds the fixture anew for each test, so one test's instructions do not
// reach the next. In the constant tests the declarations must be made first, because the lookup
// searches what they left in the program.
struct TargetIrFixture : TargetProgramFixture {
    std::vector<IrInstruction*> entryInstructions(uint32_t opcode) const {
        std::vector<IrInstruction*> out;
        const IrList& list = program->entry->instructions();
        // The head and tail are sentinels and hold no instruction. The walk starts after one and
        // stops at the address of the other, so an empty block gives an empty vector.
        for (const IrListNode* node = list.head.next; node != &list.tail; node = node->next) {
            auto* instruction = const_cast<IrInstruction*>(IrInstruction::fromNode(node));
            if (instruction->opcode() == opcode) out.push_back(instruction);
        }
        return out;
    }
};

// Position 0 is the lowest byte: for 0x03020100 and p = 2 the result is 2. p must stay in 0-3,
// since a shift by 32 bits or more is undefined.
uint32_t selectorByteOf(uint32_t selector, int p) { return (selector >> (8 * p)) & 0xFFu; }

// K 0, 1 and 2 are declared as kept literal registers numbered 0-2 that
// hold the built-in values; ENTRY gets the three declarations and nothing
// else (the moves that filed them are not placed in the program).
TEST_F(TargetIrFixture, BuiltinConstantsAreDeclaredAsK0ToK2) {
    // Counts instructions of every opcode, so a stray one that is neither a literal nor a move
    // would still show up in the difference.
    auto entryCount = [&] {
        uint32_t n = 0;
        const IrList& list = program->entry->instructions();
        for (const IrListNode* node = list.head.next; node != &list.tail; node = node->next) ++n;
        return n;
    };
    // Taken before the call, so the check measures what was added and does not depend on what
    // program creation put into ENTRY.
    const uint32_t before = entryCount();
    target->defineBuiltinConstants(nullptr);
    const std::vector<IrInstruction*> declarations = entryInstructions(OP_LITERAL);
    ASSERT_EQ(declarations.size(), 3u);
    EXPECT_TRUE(entryInstructions(OP_MOV).empty());
    EXPECT_EQ(entryCount(), before + 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const IrInstruction& declaration = *declarations[i];
        EXPECT_EQ(declaration.operand(0).number, i);
        EXPECT_TRUE(declaration.flags[0] & INSTR_KEEP);
        const IlRegister* reg = declaration.operand(0).reg;
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->type, static_cast<uint32_t>(REGISTER_KIND_K));
        EXPECT_EQ(reg->number, i);
        // The link runs both ways: operand 0 names the register, and the register points back at
        // the instruction that declares it.
        EXPECT_EQ(reg->declaration, &declaration);
        // Every built-in value is a defined component of the declaration.
        for (int p = 0; p < 4; ++p) {
            // The declaration may store the values in another order than the table row, so each
            // value is looked for in all four components. Undefined components do not count as a
            // match.
            bool held = false;
            for (int c = 0; c < 4; ++c)
                held = held || (declaration.isLiteralComponentDefined(c) &&
                                declaration.literalValue(c) == BUILTIN_CONSTANTS[i][p]);
            EXPECT_TRUE(held) << p;
        }
    }
    const IrInstruction* zero = declarations[0];
    // All four components are defined, yet the selector sends every position to component 0, which
    // is enough when the four values are equal.
    EXPECT_EQ(zero->literalDefinedBits(), 0xFu);
    EXPECT_EQ(zero->operand(0).selector, 0x00000000u);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(zero->literalValue(c), 0u);
}

TEST_F(TargetIrFixture, ConstantPoolLookup) {
    target->defineBuiltinConstants(nullptr);
    const IrInstruction* k1 = entryInstructions(OP_LITERAL)[1];
    ASSERT_EQ(k1->operand(0).number, 1);
    // These are the bit patterns of the floats 1.0, 0.5, 20000.0 and -0.0.
    const uint32_t one = 0x3F800000, half = 0x3F000000, big = 0x469C4000, minusZero = 0x80000000;

    // At the named positions: K 1 stores its distinct values largest first.
    uint32_t swizzle = 0x04040100;
    // The swizzle's low bytes ask for component 0 at position 0 and component 1 at position 1. The
    // value 4 leaves positions 2 and 3 out, so the zeros there are not compared.
    const uint32_t atPositions[4] = {big, one, 0, 0};
    EXPECT_EQ(target->findConstantPoolRegister(program, atPositions, &swizzle), k1);
    EXPECT_EQ(swizzle, 0x04040100u);

    // Anywhere: the swizzle is rewritten to the components found.
    const uint32_t anywhere[4] = {0, one, big, half};
    // With K 1 stored as 20000, 1, 0.5, 0, the identity swizzle does not fit this request.
    // Positions 0 to 3 have to read components 3, 1, 0 and 2, which makes 0x02000103.
    swizzle = 0x03020100;
    const IrInstruction* found = target->findConstantPoolRegister(program, anywhere, &swizzle);
    ASSERT_EQ(found, k1);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(found->literalValue(static_cast<int>(selectorByteOf(swizzle, p))), anywhere[p])
            << p;
    }

    // Only the selected positions count.
    const uint32_t onlyY[4] = {0x12345678, one, 0x12345678, 0x12345678};
    // Byte 1 alone names a component. The other three are 4, so the filler 0x12345678, which no
    // constant holds, must not spoil the match.
    swizzle = 0x04040104;
    EXPECT_NE(target->findConstantPoolRegister(program, onlyY, &swizzle), nullptr);

    // No component selected, a value nobody holds, and -0.0 against +0.0.
    swizzle = SWIZZLE_NONE;
    EXPECT_EQ(target->findConstantPoolRegister(program, anywhere, &swizzle), nullptr);
    const uint32_t three[4] = {0x40400000, 0, 0, 0};
    swizzle = 0x04040400;
    EXPECT_EQ(target->findConstantPoolRegister(program, three, &swizzle), nullptr);
    // A failed lookup leaves the caller's swizzle as it was, and the next query here reuses it.
    EXPECT_EQ(swizzle, 0x04040400u);
    const uint32_t negativeZero[4] = {minusZero, 0, 0, 0};
    // The comparison is on bits. As floats -0.0 equals +0.0, and a match would silently lose the
    // sign.
    EXPECT_EQ(target->findConstantPoolRegister(program, negativeZero, &swizzle), nullptr);
    EXPECT_EQ(target->findConstantPoolRegister(nullptr, negativeZero, &swizzle), nullptr);
}

// The flags are set after the instruction is created and appended, with INSTR_GROUPED cleared
// first, so that bit is on exactly when the caller passes it. Other bits already set are kept.
IrInstruction* appendAdd(IrProgram& program, IrContext& ctx, uint32_t flags) {
    IrInstruction* add = IrInstruction::create(OP_ADD_V, ctx);
    program.entry->appendInstruction(add);
    add->flags[0] = (add->flags[0] & ~INSTR_GROUPED) | flags;
    return add;
}

TEST_F(TargetIrFixture, BlockInstructionCount) {
    EXPECT_EQ(target->blockInstructionCount(program->entry), 0);
    appendAdd(*program, ctx, INSTR_LIVE);
    appendAdd(*program, ctx, INSTR_LIVE);
    EXPECT_EQ(target->blockInstructionCount(program->entry), 2);
    EXPECT_EQ(target->blockInstructionCount(nullptr), 0);
}

// A source counts as defined in the reader's co-issue run only when its
// definition is live and reached walking back over instructions that issue
// with their successor.
TEST_F(TargetIrFixture, SourceDefinedInGroup) {
    // The order is a, b, c, outside. INSTR_GROUPED ties an instruction to the one after it, so a,
    // b and c form one run, and c without the flag ends it.
    IrInstruction* a = appendAdd(*program, ctx, INSTR_LIVE | INSTR_GROUPED);
    IrInstruction* b = appendAdd(*program, ctx, INSTR_LIVE | INSTR_GROUPED);
    IrInstruction* c = appendAdd(*program, ctx, INSTR_LIVE);
    IrInstruction* outside = appendAdd(*program, ctx, INSTR_LIVE);
    c->operand(1).definition = a;
    c->operand(2).definition = outside;
    EXPECT_EQ(target->sourceDefinedInGroup(1, c), 1);
    // The definition comes after its reader, so a walk backwards from c does not meet it.
    EXPECT_EQ(target->sourceDefinedInGroup(2, c), 0);
    EXPECT_EQ(target->sourceDefinedInGroup(3, c), 0);  // no definition
    b->flags[0] &= ~INSTR_GROUPED;                     // b ends the run before c
    EXPECT_EQ(target->sourceDefinedInGroup(1, c), 0);
    // The run is joined again so that the next check fails on the live flag alone.
    b->flags[0] |= INSTR_GROUPED;
    a->flags[0] &= ~INSTR_LIVE;
    EXPECT_EQ(target->sourceDefinedInGroup(1, c), 0);
    // The first instruction of a block has nothing before it.
    a->operand(1).definition = c;
    EXPECT_EQ(target->sourceDefinedInGroup(1, a), 0);
}

TEST_F(TargetIrFixture, ColourExportFlaggedForFog) {
    IrInstruction* colour = appendAdd(*program, ctx, INSTR_LIVE);
    program->colorExport0 = colour;
    // No fog export has been remembered yet, so this call must leave bit 0x2 of the colour export
    // clear.
    target->flagColourExportForFog(program);
    EXPECT_EQ(colour->flags[0] & 0x2u, 0u);
    IrInstruction* fog = appendAdd(*program, ctx, INSTR_LIVE);
    target->rememberFogExport(fog);
    target->flagColourExportForFog(program);
    EXPECT_EQ(colour->flags[0] & 0x2u, 0x2u);
    EXPECT_EQ(fog->flags[0] & 0x2u, 0u);
}

TEST_F(TargetIrFixture, LoopCounterMove) {
    struct Case {
        uint32_t definitionOpcode;
        int32_t expected;
    };
    for (const Case& c :
         {Case{OP_SETE_V, 1}, Case{OP_SETNE_V, 1}, Case{OP_SETE_S, 1}, Case{OP_SETNE_S, 1},
          Case{OP_MOVA_V, 0}, Case{OP_PRED_SET_RESTORE_S, 0}, Case{OP_ADD_V, 0}}) {
        IrInstruction* definition = IrInstruction::create(c.definitionOpcode, ctx);
        IrInstruction* branch = IrInstruction::create(OP_IF, ctx);
        // Neither instruction is placed in the block. The answer depends on the branch opcode and
        // on the definition linked into operand 1.
        branch->operand(1).definition = definition;
        EXPECT_EQ(target->isLoopCounterMove(program->entry, branch), c.expected)
            << c.definitionOpcode;
    }
    // The definition is one that gave 1 under OP_IF, so the 0 here comes from the opcode of the
    // reading instruction.
    IrInstruction* plainMove = IrInstruction::create(OP_MOV, ctx);
    plainMove->operand(1).definition = IrInstruction::create(OP_SETE_V, ctx);
    EXPECT_EQ(target->isLoopCounterMove(program->entry, plainMove), 0);
    EXPECT_EQ(target->isLoopCounterMove(program->entry, IrInstruction::create(OP_IF, ctx)), 0);
}

TEST_F(TargetIrFixture, AcceptsSourceOperand) {
    IrInstruction* general = appendAdd(*program, ctx, INSTR_LIVE);
    // The kind of a definition's operand 0 decides whether it counts as a general register or a
    // constant.
    general->operand(0).kind = 0;  // R
    IrInstruction* constant = appendAdd(*program, ctx, INSTR_LIVE);
    constant->operand(0).kind = REGISTER_KIND_C;
    IrInstruction* add = IrInstruction::create(OP_ADD_V, ctx);
    IrInstruction* fetch = IrInstruction::create(OP_VFETCH, ctx);
    IrInstruction* categoryThirtyNine = IrInstruction::create(OP_STORE, ctx);
    IrInstruction* pairedExport = IrInstruction::create(OP_180, ctx);
    struct Case {
        const char* name;
        IrInstruction* instruction;
        int index;
        IrInstruction* definition;
        bool negate, absolute;
        int32_t expected;
    };
    // A plain ALU instruction takes a constant even with both modifiers. A fetch needs a
    // definition in a general register without negate or absolute. OP_STORE is as free as the ALU
    // for source 2 but refuses the negated source 1, and OP_180 refuses absolute and constants.
    const Case cases[] = {
        {"plain ALU", add, 1, constant, true, true, 1},
        {"fetch, general register", fetch, 1, general, false, false, 1},
        {"fetch, negated", fetch, 1, general, true, false, 0},
        {"fetch, absolute", fetch, 1, general, false, true, 0},
        {"fetch, constant", fetch, 1, constant, false, false, 0},
        {"fetch, no definition", fetch, 1, nullptr, false, false, 0},
        {"category 39, source 2", categoryThirtyNine, 2, constant, true, true, 1},
        {"category 39, source 1", categoryThirtyNine, 1, general, true, false, 0},
        {"OP_180, register result", pairedExport, 1, general, false, false, 1},
        {"OP_180, absolute", pairedExport, 1, general, false, true, 0},
        {"OP_180, constant", pairedExport, 2, constant, false, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(target->acceptsSourceOperand(c.instruction, c.index, c.index, c.definition,
                                               c.negate, c.absolute, nullptr),
                  c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace zel
