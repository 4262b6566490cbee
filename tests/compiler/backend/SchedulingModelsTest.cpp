// The scheduling resource models: the unit-slot, constant-read and
// destination rules, the composite model's cycles, counters, estimates and
// scalar-unit queries, the secondary model's fetch and group tracking, and
// the models' life with the target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compiler/backend/IrTargetView.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "TargetProgramFixture.h"
#include "TargetTestHost.h"

using namespace zel;

namespace zel {
namespace {

// Tests here build small instructions by hand, put them to the scheduling models and compare the
// answers and the state left behind. The usual path is canIssue, then issue when the answer was
// yes, then advanceCycle or, in the secondary model, advance. The models keep state between calls
// and one model serves a whole test, so a scenario starts with a reset or sets the fields it
// needs. Instructions are linked by hand through operand definitions, and the secondary tests add
// schedule nodes and dependence edges. The last two tests leave the fixture and count live
// allocations in a host of their own.
struct ModelFixture : TargetProgramFixture {
    ModelFixture() {
        // Both pointers are borrowed: the models belong to the target and go when its targets are
        // released. The casts are unchecked, so the target must really hold these two concrete
        // types.
        model = static_cast<CompositeModel*>(target->schedulingModel());
        secondary = static_cast<VarrowSecondaryModel*>(target->secondaryModel);
    }

    // A definition writing register `number` of `type` (all components).
    IrInstruction* value(uint32_t type, int32_t number = 0) {
        IrInstruction* definition = IrInstruction::create(OP_MOV, ctx);
        // Only the destination is filled in. The result stands as something to read from, and a
        // reader built by make copies its kind and number from this operand, so set any other kind
        // on it before building the reader.
        definition->operand(0).kind = type;
        definition->operand(0).number = number;
        definition->operand(0).selector = WRITE_MASK_ALL;
        return definition;
    }
    // An instruction of `opcode` writing `mask` of R `number`, its sources
    // defined by `sources` (identity swizzles).
    IrInstruction* make(uint32_t opcode, std::vector<IrInstruction*> sources = {},
                        uint32_t mask = WRITE_MASK_ALL, int32_t number = 1) {
        IrInstruction* instruction = IrInstruction::create(opcode, ctx);
        instruction->operand(0).kind = REGTYPE_R;
        instruction->operand(0).number = number;
        instruction->operand(0).selector = mask;
        for (size_t i = 0; i < sources.size(); ++i) {
            // Operand 0 is the destination, so source i lands in operand i + 1. Kind and number
            // are copied from the definition's destination as it is now; changing the definition
            // afterwards leaves this operand with the old values.
            IrOperand& operand = instruction->operand(static_cast<int>(i) + 1);
            operand.definition = sources[i];
            operand.kind = sources[i]->operand(0).kind;
            operand.number = sources[i]->operand(0).number;
            operand.selector = SWIZZLE_IDENTITY;
            operand.modifiers = 0;
        }
        return instruction;
    }
    IrInstruction* outputWrite(int32_t number, uint32_t mask, uint32_t kind = REGTYPE_EC) {
        // The source is a plain R register, so an output write built here adds no constant read to
        // a cycle. The kind has to be replaced after make, which always writes an R destination,
        // and the flag is set by hand because make leaves it alone.
        IrInstruction* instruction = make(OP_MOV, {value(REGTYPE_R, 7)}, mask, number);
        instruction->operand(0).kind = kind;
        instruction->flags[0] |= INSTR_OUTPUT_WRITE;
        return instruction;
    }

    CompositeModel* model = nullptr;
    VarrowSecondaryModel* secondary = nullptr;
};

// ---------------------------------------------------------------------------
// Tables and the unit-slot rule

TEST(SchedulingTables, UnitSlotTableAdvancesToEmpty) {
    // Entry 0 of each row stands for the advance to an empty cycle, not for an instruction that
    // needs no unit. Such an instruction leaves the state as it was, which the free steps in
    // UnitSlotRule check.
    for (int s = 0; s < 4; ++s) EXPECT_EQ(UNIT_SLOT_TABLE[s][0], 0);
    // Vector is 1 and scalar is 2, and the two orders of issue must meet in the same full state 3.
    EXPECT_EQ(UNIT_SLOT_TABLE[1][2], 3);
    EXPECT_EQ(UNIT_SLOT_TABLE[2][1], 3);
    // A C read is 1 and a K read is 2. One C joined by another gives 5, a further C stays at 5,
    // and C joined with K gives -1, the refusal.
    EXPECT_EQ(CONSTANT_READ_TABLE[1][1], 5);
    EXPECT_EQ(CONSTANT_READ_TABLE[5][1], 5);
    EXPECT_EQ(CONSTANT_READ_TABLE[1][2], -1);
    EXPECT_EQ(CONSTANT_READ_TABLE[4][4], 11);
}

TEST(SchedulingTables, WriteMasksDisjoint) {
    struct Case {
        uint32_t a, b;
        bool disjoint;
    };
    // A mask has one byte for each component, x in the lowest: 00 writes the component, 01 leaves
    // it alone and 02 writes a constant. In the last case 0x01010001 writes y only and 0x01000101
    // writes z only, so the two are disjoint.
    const Case cases[] = {
        {WRITE_MASK_X, WRITE_MASK_Y, true},      {WRITE_MASK_X, WRITE_MASK_X, false},
        {WRITE_MASK_ALL, WRITE_MASK_NONE, true}, {WRITE_MASK_ALL, WRITE_MASK_W, false},
        {0x01010102u, WRITE_MASK_X, false},  // a constant 0.0 write still writes x
        {0x01010001u, 0x01000101u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(writeMasksDisjoint(c.a, c.b), c.disjoint);
    }
}

TEST_F(ModelFixture, UnitClasses) {
    IrInstruction* r = value(REGTYPE_R);
    EXPECT_EQ(model->unitClass(*make(OP_MUL_V, {r, r})), UNIT_VECTOR);
    EXPECT_EQ(model->unitClass(*make(OP_ADD_S, {r, r})), UNIT_SCALAR);
    // Multiply-add lacks the ordinary-opcode bit: it needs the whole ALU.
    EXPECT_EQ(model->unitClass(*make(OP_MULADD_V, {r, r, r})), UNIT_BOTH);
    EXPECT_EQ(model->unitClass(*make(OP_EXPORT_GROUP_POS)), UNIT_BOTH);
    IrInstruction* initial = make(OP_MUL_V, {r, r});
    // The no-work flag takes an ordinary instruction out of the unit count altogether, so its
    // class drops from vector to none. The export-group head below carries the same flag and still
    // needs the whole ALU.
    initial->flags[0] |= INSTR_NO_WORK;
    EXPECT_EQ(model->unitClass(*initial), UNIT_NONE);
    IrInstruction* head = make(OP_EXPORT_GROUP_POS);
    head->flags[0] |= INSTR_NO_WORK;  // category 1 keeps its class
    EXPECT_EQ(model->unitClass(*head), UNIT_BOTH);
    IrInstruction* wide = outputWrite(0, WRITE_MASK_ALL);
    wide->dstCount = 2;
    EXPECT_EQ(model->unitClass(*wide), UNIT_BOTH);
}

TEST_F(ModelFixture, UnitSlotRule) {
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* vector = make(OP_MUL_V, {r, r});
    IrInstruction* scalar = make(OP_ADD_S, {r, r});
    IrInstruction* both = make(OP_MULADD_V, {r, r, r});
    IrInstruction* free = make(OP_MUL_V, {r, r});
    free->flags[0] |= INSTR_NO_WORK;
    struct Step {
        IrInstruction* instruction;
        bool accepted;
        int32_t stateAfter;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The state behaves like a set of bits: 1 for the vector unit, 2 for the scalar unit, 3 for
    // both. A step is refused when its bits are already taken. In the first case vector gives 1,
    // scalar adds 2 to make 3, and the second vector is refused, so the state stays 3.
    const Case cases[] = {
        {"vector then scalar fills", {{vector, true, 1}, {scalar, true, 3}, {vector, false, 3}}},
        {"scalar then vector fills", {{scalar, true, 2}, {vector, true, 3}, {scalar, false, 3}}},
        {"two vector", {{vector, true, 1}, {vector, false, 1}}},
        {"two scalar", {{scalar, true, 2}, {scalar, false, 2}}},
        {"whole ALU alone", {{both, true, 3}, {scalar, false, 3}}},
        {"whole ALU after vector", {{vector, true, 1}, {both, false, 1}}},
        {"initial definitions pass",
         {{vector, true, 1}, {free, true, 1}, {scalar, true, 3}, {free, true, 3}}},
    };
    UnitSlotModel& unit = *model->unitSlot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases share one model, so without this a case would begin with the units its
        // predecessor took.
        unit.resetCycle();
        for (const Step& step : c.steps) {
            const bool accepted = unit.canIssue(*step.instruction);
            EXPECT_EQ(accepted, step.accepted);
            // Only an accepted step is issued. After a refusal, stateAfter therefore repeats the
            // value from the step before, which also shows that canIssue changes nothing.
            if (accepted) unit.issue(*step.instruction);
            EXPECT_EQ(unit.state, step.stateAfter);
        }
        // A cycle counts as full only when both units are taken: a lone vector leaves 1 and is not
        // full, while a single whole-ALU instruction reaches 3 and is.
        EXPECT_EQ(unit.isCycleFull(), unit.state == 3);
        unit.advanceCycle();
        EXPECT_EQ(unit.state, 0);
    }
}

// ---------------------------------------------------------------------------
// Constant reads

TEST_F(ModelFixture, ConstantReadClasses) {
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* c = value(REGTYPE_C, 3);
    IrInstruction* k = value(REGTYPE_K, 4);
    IrInstruction* cli = value(REGTYPE_CLI, 0);
    IrInstruction* cbi = value(REGTYPE_CBI, 0);
    struct Case {
        const char* name;
        IrInstruction* instruction;
        int32_t cls;
    };
    // The class of an instruction is what its own reads add up to under the same numbering as the
    // table. Two C reads give 5, and a third keeps 5, so the two-C and three-C cases agree. The
    // order of a plain and a relative read matters: C then CLI is 7, CLI then C is 6. C with K in
    // one instruction is -1, which can never be issued.
    const Case cases[] = {
        {"registers only", make(OP_MUL_V, {r, r}), 0},
        {"one C", make(OP_MUL_V, {c, r}), 1},
        {"C in source 2", make(OP_MUL_V, {r, c}), 1},
        {"two C", make(OP_MUL_V, {c, c}), 5},
        {"three C", make(OP_MULADD_V, {c, c, c}), 5},
        {"C and K", make(OP_MUL_V, {c, k}), -1},
        {"K and K", make(OP_MUL_V, {k, k}), 2},
        {"C and CLI", make(OP_MUL_V, {c, cli}), 7},
        {"CLI and C", make(OP_MUL_V, {cli, c}), 6},
        {"C and CBI", make(OP_MUL_V, {c, cbi}), 10},
        {"CBI and C", make(OP_MUL_V, {cbi, c}), 9},
        // A scalar-unit opcode counts only source 1.
        {"scalar C and K", make(OP_ADD_S, {c, k}), 1},
        // ... unless source 1 is a register: the constant beside it is read
        // first in the register-and-constant form.
        {"scalar register and C", make(OP_ADD_S, {r, c}), 1},
        {"scalar register and K", make(OP_MUL_S, {r, k}), 2},
        {"scalar registers only", make(OP_ADD_S, {r, r}), 0},
        {"move of C", make(OP_MOV, {c}), 5},  // a move reads its source twice
    };
    // The class depends on the instruction alone. Nothing is issued in this test, so the cases
    // need no reset between them.
    ConstantReadModel& reads = *model->constantRead();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(reads.constantReadClass(*test.instruction), test.cls);
    }
}

TEST_F(ModelFixture, ScalarMoveOfZeroLiteralReadsNoConstant) {
    ConstantReadModel& reads = *model->constantRead();
    struct Case {
        float value;
        int32_t cls;
    };
    // Only +0.0 is encoded without a constant read (as x - x, which gives
    // +0.0): a -0.0 is moved from its K constant like any other literal
    // (class 2).
    const Case cases[] = {{0.0f, 0}, {-0.0f, 2}, {2.0f, 2}};
    // The value -0.0f compares equal to 0.0f, so the model has to tell the two apart by more than
    // a float comparison; with a plain equality test the second case would come out as class 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        IrInstruction* move = IrInstruction::create(OP_MOV_S, ctx);
        move->operand(0).kind = REGTYPE_R;
        move->operand(0).selector = WRITE_MASK_X;
        // The four components are equal, so the answer does not depend on which of them the move
        // reads.
        const float values[4] = {c.value, c.value, c.value, c.value};
        setFloatLiteralOperand(*move, ctx, 1, values);
        // The scheduler sees linked operands: link the source to its
        // declaration as the program in linked form would.
        if (move->operand(1).definition == nullptr && move->operand(1).reg != nullptr)
            move->operand(1).definition = move->operand(1).reg->declaration;
        // The class of a literal move depends on the declared value, which is reached through this
        // definition. The two assertions stop the test early if the link is absent, since the
        // class checked below would then prove nothing.
        const IrInstruction* declaration = move->operandDefinition(1);
        ASSERT_NE(declaration, nullptr);
        ASSERT_TRUE(declaration->isLiteralDeclaration());
        EXPECT_EQ(reads.constantReadClass(*move), c.cls);
    }
}

// A scalar move of a C register declared as a literal with no component
// defined (the driver loads it) reads the constant file: its class is C's,
// so it is never issued beside a K read, whose literal mode would make the
// hardware read it from the literals.
TEST_F(ModelFixture, ScalarMoveOfDriverConstantIsAConstantRead) {
    ConstantReadModel& reads = *model->constantRead();
    IrInstruction* declaration = IrInstruction::create(OP_LITERAL, ctx);
    declaration->operand(0).kind = REGTYPE_C;
    declaration->operand(0).number = 8;
    declaration->operand(0).selector = WRITE_MASK_ALL;
    ASSERT_TRUE(declaration->isLiteralDeclaration());
    // The declaration has the literal opcode but holds no value for this component. The model must
    // not take the absent value for a zero, which would wrongly give the move class 0.
    ASSERT_FALSE(declaration->isLiteralComponentDefined(1));
    IrInstruction* move = make(OP_MOV_S, {declaration}, WRITE_MASK_Y);
    // The move writes y and reads y, that is component 1, the very component shown above to be
    // undefined.
    move->operand(1).selector = SWIZZLE_YYYY;
    EXPECT_EQ(reads.constantReadClass(*move), 1);

    IrInstruction* k = value(REGTYPE_K, 1);
    reads.resetCycle();
    // The move writes no component, yet it still counts as a K read. Once it is issued the cycle
    // is reading K, so the C read that follows must be refused even though it is legal by itself.
    IrInstruction* keepK = make(OP_MOV, {k}, WRITE_MASK_NONE);
    ASSERT_TRUE(reads.canIssue(*keepK));
    reads.issue(*keepK);
    EXPECT_FALSE(reads.canIssue(*move));
}

TEST_F(ModelFixture, ConstantReadRule) {
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* c = value(REGTYPE_C, 3);
    IrInstruction* k = value(REGTYPE_K, 4);
    ConstantReadModel& reads = *model->constantRead();

    reads.resetCycle();
    // Two C reads bring the empty cycle to 5 in a single issue. From there another C read fits and
    // changes nothing, while a K read is refused.
    IrInstruction* twoC = make(OP_MUL_V, {c, c});
    ASSERT_TRUE(reads.canIssue(*twoC));
    reads.issue(*twoC);
    EXPECT_EQ(reads.state, 5);
    IrInstruction* scalarC = make(OP_ADD_S, {c, r});
    EXPECT_TRUE(reads.canIssue(*scalarC));  // a third C read keeps 5
    IrInstruction* scalarK = make(OP_ADD_S, {k, r});
    EXPECT_FALSE(reads.canIssue(*scalarK));
    reads.issue(*scalarC);
    EXPECT_EQ(reads.state, 5);

    // A C and K read in one instruction is refused even in an empty cycle.
    reads.resetCycle();
    EXPECT_FALSE(reads.canIssue(*make(OP_MUL_V, {c, k})));
    // This has the same sources as the instruction refused just above. It passes because an
    // instruction flagged as doing no work performs no reads, whatever its operands name.
    IrInstruction* initial = make(OP_MUL_V, {c, k});
    initial->flags[0] |= INSTR_NO_WORK;
    EXPECT_TRUE(reads.canIssue(*initial));

    // A scalar K read followed by a vector C read: T2[1][2] is refused.
    reads.resetCycle();
    // The instruction is issued without asking first: a single K read is legal in an empty cycle.
    // It leaves state 2, after which any C read is refused and an instruction reading registers
    // only still fits.
    reads.issue(*scalarK);
    EXPECT_EQ(reads.state, 2);
    EXPECT_FALSE(reads.canIssue(*make(OP_MUL_V, {c, r})));
    EXPECT_TRUE(reads.canIssue(*make(OP_MUL_V, {r, r})));
}

// An ALU word has relative bits for its first two constant sources only:
// after two constant reads (a move counts its source twice) a relative read
// is refused, whichever unit issues first; a plain C read is not.
TEST_F(ModelFixture, NoRelativeReadAfterTwoConstantReads) {
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* c = value(REGTYPE_C, 3);
    IrInstruction* cli = value(REGTYPE_CLI, 0);
    IrInstruction* cbi = value(REGTYPE_CBI, 0);
    struct Case {
        const char* name;
        IrInstruction* first;
        IrInstruction* second;
        bool accepted;
    };
    // What counts is how many constant reads come before the relative one. C and CLI make two, so
    // a further CLI would be the third and is refused. A single CLI leaves one place, so the next
    // CLI takes the second and passes. A scalar CLI followed by a move of CLI fails because the
    // move brings two reads, the last of them in third place.
    const Case cases[] = {
        {"a move of CLI, then CLI beside a register", make(OP_MOV, {cli}), make(OP_ADD_S, {r, cli}),
         false},
        {"a move of CLI, then a scalar move of CLI", make(OP_MOV, {cli}), make(OP_MOV_S, {cli}),
         false},
        {"C and CLI, then CLI", make(OP_MUL_V, {c, cli}), make(OP_ADD_S, {r, cli}), false},
        {"CBI twice, then CBI", make(OP_MUL_V, {cbi, cbi}), make(OP_ADD_S, {r, cbi}), false},
        {"a scalar CLI, then a move of CLI", make(OP_ADD_S, {r, cli}), make(OP_MOV, {cli}), false},
        {"one CLI, then CLI", make(OP_MUL_V, {r, cli}), make(OP_ADD_S, {r, cli}), true},
        {"CLI and C, then C", make(OP_MUL_V, {cli, c}), make(OP_ADD_S, {r, c}), true},
        {"C twice, then C", make(OP_MUL_V, {c, c}), make(OP_ADD_S, {r, c}), true},
    };
    ConstantReadModel& reads = *model->constantRead();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        reads.resetCycle();
        // The first instruction must be legal alone. If it were not, the answer for the second
        // would say nothing about the pair, so the test stops here.
        ASSERT_TRUE(reads.canIssue(*test.first));
        reads.issue(*test.first);
        EXPECT_EQ(reads.canIssue(*test.second), test.accepted);
    }
    // Three relative reads in one instruction are illegal by themselves, so
    // legalisation copies one of them.
    EXPECT_EQ(reads.constantReadClass(*make(OP_MULADD_V, {cli, cli, cli})), -1);
    EXPECT_EQ(reads.constantReadClass(*make(OP_MULADD_V, {c, cli, cli})), -1);
    // The position of the relative read decides. Here it comes first and the two plain C reads
    // after it are harmless, so the class is 6, the same as for CLI followed by one C.
    EXPECT_EQ(reads.constantReadClass(*make(OP_MULADD_V, {cli, c, c})), 6);
}

// ---------------------------------------------------------------------------
// Output writes

TEST_F(ModelFixture, DestinationRule) {
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* ordinary = make(OP_MUL_V, {r, r});
    struct Case {
        const char* name;
        std::vector<IrInstruction*> steps;
        // This list runs parallel to steps and is indexed without a check, so a new case needs
        // exactly one answer for each step.
        std::vector<bool> accepted;
    };
    // Output writes share a cycle only when they name the same output, by kind and number, and
    // write different components. The case x, y, then x shows that the model remembers the
    // components of all the writes so far: x does not clash with the y just before it, only with
    // the first x. Output writes and ordinary instructions exclude each other in both orders.
    const Case cases[] = {
        {"x and y of one output",
         {outputWrite(0, WRITE_MASK_X), outputWrite(0, WRITE_MASK_Y)},
         {true, true}},
        {"x twice", {outputWrite(0, WRITE_MASK_X), outputWrite(0, WRITE_MASK_X)}, {true, false}},
        {"xy then y", {outputWrite(0, 0x01010000u), outputWrite(0, WRITE_MASK_Y)}, {true, false}},
        {"x, y, then x",
         {outputWrite(0, WRITE_MASK_X), outputWrite(0, WRITE_MASK_Y), outputWrite(0, WRITE_MASK_X)},
         {true, true, false}},
        {"other output number",
         {outputWrite(0, WRITE_MASK_X), outputWrite(1, WRITE_MASK_Y)},
         {true, false}},
        {"other output kind",
         {outputWrite(0, WRITE_MASK_X), outputWrite(0, WRITE_MASK_Y, REGTYPE_EP)},
         {true, false}},
        {"ordinary then output", {ordinary, outputWrite(0, WRITE_MASK_X)}, {true, false}},
        {"output then ordinary", {outputWrite(0, WRITE_MASK_X), ordinary}, {true, false}},
        {"two ordinary", {ordinary, ordinary}, {true, true}},
    };
    DestinationModel& destination = *model->destination();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Advancing clears what the previous case left, both the kind of write and the components
        // taken. The check that follows makes sure each case starts from state 0.
        destination.advanceCycle();
        EXPECT_EQ(destination.state, 0);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const bool accepted = destination.canIssue(*c.steps[i]);
            EXPECT_EQ(accepted, c.accepted[i]) << i;
            if (accepted) destination.issue(*c.steps[i]);
        }
    }
}

// ---------------------------------------------------------------------------
// The composite model

TEST_F(ModelFixture, CompositeCycles) {
    EXPECT_TRUE(model->isComposite());
    EXPECT_EQ(target->schedulingModel(), model);
    EXPECT_TRUE(model->isCycleEmpty());
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* c = value(REGTYPE_C, 3);
    IrInstruction* k = value(REGTYPE_K, 4);
    IrInstruction* vector = make(OP_MUL_V, {c, r});
    // The scalar instruction writes another register than the vector one and reads no constant, so
    // neither its result nor its reads can stand in the way of sharing the cycle.
    IrInstruction* scalar = make(OP_ADD_S, {r, r}, WRITE_MASK_X, 2);
    ASSERT_TRUE(model->canIssue(*vector));
    model->issue(*vector);
    EXPECT_FALSE(model->isCycleEmpty());
    EXPECT_FALSE(model->isCycleFull());
    // The unit is free, but the constant store cannot read C and K at once.
    EXPECT_FALSE(model->canIssue(*make(OP_ADD_S, {k, r})));
    ASSERT_TRUE(model->canIssue(*scalar));
    model->issue(*scalar);
    EXPECT_TRUE(model->isCycleFull());
    // Issuing an instruction on the scalar unit records it as the current one. It becomes the
    // previous one only when the cycle advances, and that is the result a later instruction may
    // read directly.
    EXPECT_EQ(model->currentScalarInstruction, scalar);
    EXPECT_FALSE(model->canIssue(*make(OP_MUL_V, {r, r})));
    // Class 0 always joins and changes nothing.
    IrInstruction* initial = make(OP_MUL_V, {r, r});
    initial->flags[0] |= INSTR_NO_WORK;
    EXPECT_TRUE(model->canIssue(*initial));
    // Issuing must leave the units alone even in a full cycle: the state is 3 before this call and
    // 3 after it.
    model->issue(*initial);
    EXPECT_EQ(model->unitSlot()->state, 3);

    model->advanceCycle();
    EXPECT_TRUE(model->isCycleEmpty());
    EXPECT_EQ(model->previousScalarInstruction, scalar);
    EXPECT_EQ(model->currentScalarInstruction, nullptr);
    // An instruction without a register result clears the previous scalar.
    model->issue(*outputWrite(0, WRITE_MASK_X));
    // The previous scalar is dropped at the moment the output write is issued, with no advance in
    // between. An instruction considered later in this cycle can therefore no longer count on that
    // result.
    EXPECT_EQ(model->previousScalarInstruction, nullptr);
    EXPECT_FALSE(model->canIssue(*make(OP_ADD_S, {r, r})));  // output writes stay alone
    // The output write is still in the open cycle at this point. A reset discards it and carries
    // nothing over, so there is neither a current cycle nor a previous scalar afterwards.
    model->resetCycle();
    EXPECT_TRUE(model->isCycleEmpty());
    EXPECT_EQ(model->previousScalarInstruction, nullptr);
}

TEST_F(ModelFixture, CountsAndEstimates) {
    struct Case {
        int32_t v, s, e;
        int32_t cycles;
        bool vectorBound;
    };
    // The expected cycles are the largest of the vector count, the scalar count and half the total
    // rounded down. For 4, 1, 5 the total is 10 and half of it, 5, beats 4; for 2, 2, 3 the total
    // 7 gives 3. The model is vector-bound when the vector work exceeds all the rest together: 4
    // against 1 + 1 is, 4 against 1 + 5 is not.
    const Case cases[] = {
        {4, 1, 1, 4, true},  {4, 1, 5, 5, false}, {1, 4, 1, 4, false}, {1, 4, 3, 4, false},
        {2, 2, 3, 3, false}, {0, 0, 0, 0, false}, {3, 3, 0, 3, false}, {5, 0, 4, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << "," << c.s << "," << c.e);
        model->vectorCount = c.v;
        model->scalarCount = c.s;
        model->eitherCount = c.e;
        EXPECT_EQ(model->estimateCycles(), c.cycles);
        EXPECT_EQ(model->isVectorBound(), c.vectorBound);
    }
}

TEST_F(ModelFixture, PriorityEstimates) {
    ScheduleNode node;
    // The three weights occupy different decimal digits, so the sum shows which of them were
    // added: 101 is flexible plus scalar, 11 is flexible plus vector and 111 is all three.
    node.laterFlexible = 1;
    node.laterVector = 10;
    node.laterScalar = 100;
    model->vectorCount = 6;
    model->scalarCount = 1;
    model->eitherCount = 2;
    EXPECT_EQ(model->priorityEstimateA(node), 101);  // vector-bound: w0 + w2
    model->vectorCount = 1;
    model->scalarCount = 6;
    // With 6 scalar against 1 vector the pressure is on the other unit, so the vector weight takes
    // the place of the scalar one. In the next check the counts are balanced and all the weights
    // are added.
    EXPECT_EQ(model->priorityEstimateA(node), 11);
    model->vectorCount = 3;
    model->scalarCount = 3;
    EXPECT_EQ(model->priorityEstimateA(node), 111);

    struct Case {
        int32_t v, s, e, cls;
        bool flexible;
        int32_t answer;
    };
    // While the either count is below the gap between vector and scalar plus 2, the answer is the
    // count of the node's own unit, the larger one for a whole-ALU node. A flexible vector node
    // gets 1 here rather than 6, as it can go to the shorter side. From that threshold on the
    // answer is half the total, rounded up: for 6, 1, 7 the gap is 5 and 7 reaches 5 + 2, so the
    // total 14 gives 7.
    const Case cases[] = {
        {6, 1, 2, UNIT_BOTH, false, 6},   {6, 1, 2, UNIT_VECTOR, false, 6},
        {6, 1, 2, UNIT_SCALAR, false, 1}, {6, 1, 2, UNIT_VECTOR, true, 1},
        {1, 6, 2, UNIT_SCALAR, false, 6}, {1, 6, 2, UNIT_VECTOR, false, 1},
        {6, 1, 2, UNIT_NONE, false, 0},   {6, 1, 7, UNIT_VECTOR, false, 7},  // (14 + 1) / 2
        {2, 2, 2, UNIT_VECTOR, false, 3},  // e >= 0 + 2: rounded-up half
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << "," << c.s << "," << c.e << " class " << c.cls);
        model->vectorCount = c.v;
        model->scalarCount = c.s;
        model->eitherCount = c.e;
        node.unitClass = c.cls;
        node.flexible = c.flexible;
        EXPECT_EQ(model->priorityEstimateB(node), c.answer);
    }
}

TEST_F(ModelFixture, CountingFollowsUnitAndWrittenComponents) {
    IrInstruction* r = value(REGTYPE_R);
    ScheduleNode vectorNode;
    vectorNode.instruction = make(OP_MUL_V, {r, r}, 0x01000100u);  // x and z
    vectorNode.unitClass = UNIT_VECTOR;
    ScheduleNode bothNode;
    bothNode.instruction = outputWrite(0, WRITE_MASK_ALL);  // no register result
    bothNode.unitClass = UNIT_BOTH;
    ScheduleNode flexibleNode;
    flexibleNode.instruction = make(OP_ADD_V, {r, r}, WRITE_MASK_W);
    flexibleNode.unitClass = UNIT_VECTOR;
    flexibleNode.flexible = 1;

    model->addToCounts(vectorNode);
    model->addToCounts(bothNode);
    model->addToCounts(flexibleNode);
    // The plain vector node and the whole-ALU node both count as vector, which makes 2, and the
    // whole-ALU node counts once more as scalar. The flexible node goes to the either count alone,
    // although its class says vector.
    EXPECT_EQ(model->vectorCount, 2);
    EXPECT_EQ(model->scalarCount, 1);
    EXPECT_EQ(model->eitherCount, 1);
    // The components x and z come from the vector node and w from the flexible one. The output
    // write covers all four components but has no register result, so it adds nothing here.
    const int32_t expected[4] = {1, 0, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(model->componentWriteCount[i], expected[i]) << i;

    // Removal must mirror addition exactly, with the unit class and the flexible mark unchanged in
    // between. The counts have to return to zero here, because the second half of the test starts
    // from them.
    model->removeFromCounts(vectorNode);
    model->removeFromCounts(bothNode);
    model->removeFromCounts(flexibleNode);
    EXPECT_EQ(model->vectorCount, 0);
    EXPECT_EQ(model->scalarCount, 0);
    EXPECT_EQ(model->eitherCount, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(model->componentWriteCount[i], 0) << i;

    // From an instruction: the class from the unit-slot child, the mark from
    // the scalar fit.
    model->addInstructionToCounts(*make(OP_MUL_V, {r, r}, WRITE_MASK_X));  // fits: either
    model->addInstructionToCounts(*make(OP_ADD_S, {r, r}, WRITE_MASK_X));  // scalar form fits
    model->addInstructionToCounts(*make(OP_MULADD_V, {r, r, r}));          // whole ALU
    EXPECT_EQ(model->eitherCount, 2);
    EXPECT_EQ(model->vectorCount, 1);
    EXPECT_EQ(model->scalarCount, 1);
    // All three instructions write x, but only the multiply-add writes all four components, so y
    // is counted once.
    EXPECT_EQ(model->componentWriteCount[0], 3);
    EXPECT_EQ(model->componentWriteCount[1], 1);
}

TEST_F(ModelFixture, HighPressureDecision) {
    struct Case {
        int32_t a, b, c;
        HighPressureSwitches switches;
        bool answer;
    };
    // A first value of 16 is enough by itself. Below that the third value must exceed four times
    // the second: 81 passes against 20 and 80 does not. The case 15, 15, 100 fails although 100 is
    // above 60, so a second value of 15 is too small. The first switch forces yes, the second
    // forces no, and the second wins when both are set. In the last case a wrapped 32-bit product
    // would be -4 and would give the wrong answer.
    const Case cases[] = {
        {15, 20, 81, {}, true},
        {15, 20, 80, {}, false},
        {16, 0, 0, {}, true},
        {15, 15, 100, {}, false},
        {1, 1, 1, {true, false}, true},
        {40, 40, 999, {true, true}, false},
        {40, 40, 999, {false, true}, false},
        {0, 0x7fffffff, 0x7fffffff, {}, false},  // 4 b does not wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b << "," << c.c);
        EXPECT_EQ(model->isHighPressure(c.a, c.b, c.c, 0, 0, c.switches), c.answer);
    }
}

TEST_F(ModelFixture, DefaultAnswers) {
    EXPECT_EQ(model->fetchBatchSize(), 8);
    EXPECT_EQ(model->maxLookahead(), 1024);
    EXPECT_EQ(model->defaultDataLatency(), 1);
    EXPECT_EQ(model->budget(1, 5), 10000);
    // The starting value is not zero, so the check shows that the call really stores an answer.
    int32_t out = 7;
    model->query39(1, 2, 3, 4, &out);
    EXPECT_EQ(out, 0);
    IrInstruction* r = value(REGTYPE_R);
    EXPECT_TRUE(model->writesSpecialRegister(*outputWrite(0, WRITE_MASK_ALL, REGTYPE_EP)));
    EXPECT_FALSE(model->writesSpecialRegister(*make(OP_MUL_V, {r, r})));
    IrInstruction* given = make(OP_MUL_V, {r, r});
    // A given instruction comes back unchanged. Only a null one makes the model create a filler,
    // and then the second argument selects the opcode: 1 gives the plain form and 0 the floor
    // form.
    EXPECT_EQ(model->makeFillerInstruction(given, 1), given);
    EXPECT_EQ(model->makeFillerInstruction(nullptr, 1)->opcode(), uint32_t(OP_MOVA_S));
    EXPECT_EQ(model->makeFillerInstruction(nullptr, 0)->opcode(), uint32_t(OP_MOVA_FLOOR_S));
}

// The models' operand count is the descriptor's whatever order it is asked
// in, and an instruction whose opcode or source count changes gets the new
// answer.
class SourceCountModel final : public SchedulingModel {
public:
    // The base gets a null pointer and the two overrides are mere stubs, because the test uses
    // this class only to ask for source counts. The using declaration below makes that method
    // callable from outside the class.
    SourceCountModel() : SchedulingModel(nullptr) {}
    bool canIssue(const IrInstruction&) override { return true; }
    void issue(IrInstruction&) override {}
    using SchedulingModel::sourceCountOf;
};

TEST_F(ModelFixture, SourceCountsFollowTheInstruction) {
    const uint32_t opcodes[] = {OP_MOV,        OP_MOV_S,   OP_MUL_V,     OP_ADD_V,
                                OP_MULADD_V,   OP_MUL_S,   OP_MAX_V,     OP_INDEX_LOAD,
                                OP_ADD_PREV_S, OP_SUB_S,   OP_MOVA_S,    OP_MOVA_FLOOR_S,
                                OP_PHI,        OP_VX_DECL, OP_MUL_PREV_S};
    auto expected = [](const IrInstruction& instruction) {
        const int32_t n = instruction.descriptor->sourceCount(instruction);
        // A negative count from the descriptor means that the opcode does not fix the number, so
        // the instruction's own count is used.
        return n < 0 ? instruction.srcCount : n;
    };
    SourceCountModel counts;
    std::vector<IrInstruction*> instructions;
    for (uint32_t opcode : opcodes) {
        // Each opcode is made with 0 to 3 sources of its own, 60 instructions in all. Opcodes with
        // a fixed count must ignore the difference, and the others must follow it.
        for (int32_t own = 0; own <= 3; ++own) {
            IrInstruction* instruction = IrInstruction::create(opcode, ctx);
            instruction->srcCount = own;
            instructions.push_back(instruction);
        }
    }
    // Twice over, forwards and backwards.
    for (int round = 0; round < 2; ++round) {
        // One model object answers in both rounds. If it kept an answer and gave it to an
        // instruction with another opcode or source count, the change of order would bring that
        // out.
        for (size_t k = 0; k < instructions.size(); ++k) {
            const IrInstruction& instruction =
                *instructions[round == 0 ? k : instructions.size() - 1 - k];
            SCOPED_TRACE(instruction.opcode());
            SCOPED_TRACE(instruction.srcCount);
            EXPECT_EQ(counts.sourceCountOf(instruction), expected(instruction));
        }
    }
    IrInstruction* changing = make(OP_MOV, {value(REGTYPE_R)});
    // Asking once before the change matters: the model has then already answered for this very
    // object, and the later checks show that it does not hold on to that answer.
    const int32_t asMove = counts.sourceCountOf(*changing);
    EXPECT_EQ(asMove, expected(*changing));
    changing->changeOpcode(OP_MULADD_V, ctx);
    EXPECT_EQ(counts.sourceCountOf(*changing), expected(*changing));
    changing->srcCount = 0;
    EXPECT_EQ(counts.sourceCountOf(*changing), expected(*changing));
}

TEST_F(ModelFixture, LatencyAfterResourceIndexLoad) {
    IrInstruction* r = value(REGTYPE_R);
    IrInstruction* load = make(OP_INDEX_LOAD, {r});
    // The kind must be set before the reader is built, because make copies it into the reader's
    // operand. Done later, the reader would still name an R register.
    load->operand(0).kind = REGTYPE_CBI;
    ASSERT_TRUE(load->isResourceIndexLoad());
    IrInstruction* reader = make(OP_MUL_V, {load, r});
    IrInstruction* other = make(OP_MUL_V, {r, r});
    int32_t latency = 0;
    // The override needs both sides: a resource index load as producer and a consumer that reads
    // its result. Then the latency is 2 instead of the default 1. An instruction that does not
    // read the load, or an ordinary producer, leaves the default in force.
    EXPECT_TRUE(model->latencyOverride(*load, *reader, DEP_DATA, &latency));
    EXPECT_EQ(latency, 2);
    EXPECT_FALSE(model->latencyOverride(*load, *other, DEP_DATA, &latency));
    EXPECT_FALSE(model->latencyOverride(*r, *reader, DEP_DATA, &latency));
}

TEST_F(ModelFixture, ScalarUnitQueries) {
    IrInstruction* r = value(REGTYPE_R, 1);
    IrInstruction* r2 = value(REGTYPE_R, 2);
    IrInstruction* c = value(REGTYPE_C, 3);
    struct Case {
        const char* name;
        IrInstruction* instruction;
        bool fits;
        bool pair;
    };
    auto withSwizzles = [](IrInstruction* i, uint32_t s1, uint32_t s2) {
        i->operand(1).selector = s1;
        if (i->srcCount >= 2) i->operand(2).selector = s2;
        return i;
    };
    // The flag is added to the modifiers already there, so nested calls can negate both sources of
    // one instruction.
    auto negated = [](IrInstruction* i, int source) {
        i->operand(source).modifiers |= OPERAND_NEGATE;
        return i;
    };
    // The fits column says whether the instruction as it stands can run on the scalar unit. That
    // unit gives one result, so a write of xy fits only when both components compute the same
    // thing, as when x is multiplied by x for each. Reading x and y needs two results: it does not
    // fit but is a pair candidate. A multiply-add of one component is a candidate too, while one
    // of two components is not.
    const Case cases[] = {
        {"scalar form", make(OP_ADD_S, {r, r2}, WRITE_MASK_X), true, false},
        {"one-source move, one component", make(OP_MOV, {r}, WRITE_MASK_X), true, false},
        {"one-source move, xy", make(OP_MOV, {r}, 0x01010000u), false, true},
        {"mul of one value, x", make(OP_MUL_V, {r, r}, WRITE_MASK_X), true, false},
        // The scalar unit reads two operands of one value under one negate
        // flag, and a register beside a constant without modifiers.
        {"add of one value, negated", negated(make(OP_ADD_V, {r, r}, WRITE_MASK_X), 2), false,
         false},
        {"add of one value, both negated",
         negated(negated(make(OP_ADD_V, {r, r}, WRITE_MASK_X), 1), 2), true, false},
        {"mul of one value, negated", negated(make(OP_MUL_V, {r, r}, WRITE_MASK_X), 2), false,
         false},
        {"mul of two registers", make(OP_MUL_V, {r, r2}, WRITE_MASK_X), false, false},
        // The two units' multiplies differ on a zero factor (the vector one
        // gives +0.0 for 0 x infinity, 0 x NaN and -0.0 products): only
        // squares move between them.
        {"mul of register and C", make(OP_MUL_V, {r, c}, WRITE_MASK_X), false, false},
        {"mul of C and register", make(OP_MUL_V, {c, r}, WRITE_MASK_X), false, false},
        {"add of register and C", make(OP_ADD_V, {r, c}, WRITE_MASK_X), true, false},
        {"scalar mul of two values", make(OP_MUL_S, {r, r2}, WRITE_MASK_X), false, false},
        {"scalar mul of one value", make(OP_MUL_S, {r, r}, WRITE_MASK_X), true, false},
        {"mul of register and C, negated", negated(make(OP_MUL_V, {r, c}, WRITE_MASK_X), 1), false,
         false},
        {"add of register and C, negated", negated(make(OP_ADD_V, {r, c}, WRITE_MASK_X), 1), false,
         false},
        {"add of register and negated C", negated(make(OP_ADD_V, {r, c}, WRITE_MASK_X), 2), true,
         false},
        {"add of C and register", make(OP_ADD_V, {c, r}, WRITE_MASK_X), true, false},
        {"add of C and register, negated", negated(make(OP_ADD_V, {c, r}, WRITE_MASK_X), 2), false,
         false},
        {"max of register and C", make(OP_MAX_V, {r, c}, WRITE_MASK_X), false, false},
        {"xy reading x twice",
         withSwizzles(make(OP_MUL_V, {r, r}, 0x01010000u), SWIZZLE_XXXX, SWIZZLE_XXXX), true, true},
        {"xy reading x and y", make(OP_MUL_V, {r, r}, 0x01010000u), false, true},
        {"xy with a constant write", make(OP_MUL_V, {r, r}, 0x01010200u), false, false},
        {"multiply-add of one component", make(OP_MULADD_V, {r, r2, c}, WRITE_MASK_X), false, true},
        {"multiply-add of two components", make(OP_MULADD_V, {r, r2, c}, 0x01010000u), false,
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(model->fitsScalarUnit(*test.instruction), test.fits);
        EXPECT_EQ(model->isScalarPairCandidate(*test.instruction), test.pair);
        ScheduleNode node;
        node.instruction = test.instruction;
        // With no scalar result from an earlier cycle, a node's freedom to use either unit must
        // agree with the scalar fit in each case.
        EXPECT_EQ(model->mayUseEitherUnit(node), test.fits);
    }
    IrInstruction* output = make(OP_MUL_V, {r, r}, 0x01010000u);
    // The table has this same multiply as a pair candidate. The output-write flag is the only
    // difference, so it alone causes the refusal.
    output->flags[0] |= INSTR_OUTPUT_WRITE;
    EXPECT_FALSE(model->isScalarPairCandidate(*output));
}

TEST_F(ModelFixture, PreviousScalarResultPassesTheCounterpartTest) {
    IrInstruction* r = value(REGTYPE_R, 1);
    IrInstruction* r2 = value(REGTYPE_R, 2);
    IrInstruction* previous = make(OP_ADD_S, {r, r2}, WRITE_MASK_X, 5);
    IrInstruction* user = make(OP_ADD_V, {r2, previous}, WRITE_MASK_X);
    user->operand(1).selector = SWIZZLE_XXXX;
    user->operand(2).selector = SWIZZLE_XXXX;
    // Before any issue the add reads two different registers, which the scalar unit cannot do, so
    // it does not fit yet.
    EXPECT_FALSE(model->fitsScalarUnit(*user));
    model->issue(*previous);
    // The advance is essential, because only then does the issued scalar instruction become the
    // previous one whose result can be reused. From then on the second operand of the add no
    // longer needs a register read of its own, and the same instruction fits.
    model->advanceCycle();
    ASSERT_EQ(model->previousScalarInstruction, previous);
    EXPECT_TRUE(model->fitsScalarUnit(*user));
    // Reading a component the previous result does not write fails.
    user->operand(2).selector = SWIZZLE_YYYY;
    EXPECT_FALSE(model->passesCounterpartTest(*user));
    user->operand(2).selector = SWIZZLE_XXXX;
    user->operand(2).modifiers |= OPERAND_ABS;
    EXPECT_FALSE(model->passesCounterpartTest(*user));
    // A multiply of the previous result stays on the vector unit: the units'
    // multiplies differ on a zero factor.
    user->operand(2).modifiers &= ~OPERAND_ABS;
    // The absolute-value modifier has been removed first, so the refusal below can come only from
    // the multiply opcode.
    user->changeOpcode(OP_MUL_V, ctx);
    EXPECT_FALSE(model->fitsScalarUnit(*user));
}

TEST_F(ModelFixture, CollectPair) {
    IrInstruction* r = value(REGTYPE_R);
    ScheduleNode vectorNode, scalarNode, fetchNode, noSources;
    vectorNode.instruction = make(OP_MUL_V, {r, r});
    scalarNode.instruction = make(OP_ADD_S, {r, r});
    fetchNode.instruction = make(OP_VFETCH, {r});
    noSources.instruction = make(OP_EXPORT_GROUP_POS);
    IssueGroup group;
    // Instructions without sources are appended to this list instead of taking a slot, so it must
    // exist before one is collected. The second group goes without a list because both of its
    // nodes have sources.
    group.list = IrPtrVector::create(ctx, IR_POOL_PASS);
    model->collectPair(scalarNode, group);
    EXPECT_EQ(group.slots[ISSUE_SCALAR_ENTRY], &scalarNode);
    model->collectPair(vectorNode, group);
    EXPECT_EQ(group.slots[ISSUE_VECTOR_ENTRY], &vectorNode);
    model->collectPair(noSources, group);
    ASSERT_EQ(group.list->size(), 1u);
    EXPECT_EQ(group.list->at(0), &noSources);
    // A second vector instruction pushes the first into the scalar entry.
    IssueGroup second;
    model->collectPair(vectorNode, second);
    // The fetch also belongs in the vector entry, which is already taken. The newcomer gets that
    // entry and the earlier node moves to the scalar one, so neither is lost.
    model->collectPair(fetchNode, second);
    EXPECT_EQ(second.slots[ISSUE_VECTOR_ENTRY], &fetchNode);
    EXPECT_EQ(second.slots[ISSUE_SCALAR_ENTRY], &vectorNode);
}

// ---------------------------------------------------------------------------
// The secondary model

struct SecondaryFixture : ModelFixture {
    ScheduleNode* node(IrInstruction* instruction, int32_t cycle) {
        // Nodes are held by pointer, so their addresses stay valid while the vector grows. Edges,
        // groups and the model's own group field keep such raw addresses.
        nodes.emplace_back(new ScheduleNode);
        ScheduleNode* n = nodes.back().get();
        n->instruction = instruction;
        n->issueCycle = cycle;
        n->predecessors = IrPtrVector::create(ctx, IR_POOL_PASS);
        return n;
    }
    void fetchEdge(ScheduleNode* from, ScheduleNode* to) {
        edges.emplace_back(new DependenceEdge);
        DependenceEdge* edge = edges.back().get();
        edge->from = from;
        edge->to = to;
        // The mark tells the model that the value comes from a fetch, and it is set by hand rather
        // than worked out from the opcode. The edge is entered only in the reader's predecessor
        // list, which is enough because the question is asked when the reader is issued.
        edge->fromFetch = 1;
        to->predecessors->push(edge);
    }
    std::vector<std::unique_ptr<ScheduleNode>> nodes;
    std::vector<std::unique_ptr<DependenceEdge>> edges;
};

TEST_F(SecondaryFixture, Questions) {
    IrInstruction* r = value(REGTYPE_R);
    struct Case {
        uint32_t opcode;
        bool fetch, gradient, exportGroup;
    };
    const Case cases[] = {
        {OP_VFETCH, true, false, false},           {OP_SAMPLE_102, true, false, false},
        {OP_SETTEXLOD, false, true, false},        {OP_169, true, false, false},
        {OP_EXPORT_GROUP_POS, false, false, true}, {OP_MEMEXPORT_MARK, false, false, true},
        {OP_MUL_V, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        IrInstruction* instruction = make(c.opcode, {r});
        EXPECT_EQ(secondary->isTextureFetch(*instruction), c.fetch);
        EXPECT_EQ(secondary->isGradientOp(*instruction), c.gradient);
        EXPECT_EQ(secondary->isExportGroup(*instruction), c.exportGroup);
    }
    secondary->reset();
    EXPECT_EQ(secondary->currentLatency(), 1);
    EXPECT_FALSE(secondary->isReady());
}

TEST_F(SecondaryFixture, FetchResultsSetTheWaitMark) {
    IrInstruction* r = value(REGTYPE_R);
    secondary->reset();
    ScheduleNode* fetch = node(make(OP_VFETCH, {r}), 2);
    secondary->issue(*fetch);  // a fetch in mode 0 does not wait
    // In these tests progress holds the cycle of the latest fetch issued and latency the cycle of
    // the latest instruction that waits. Their order tells whether a fetch result is still to be
    // waited for.
    EXPECT_EQ(secondary->progress, 2);
    EXPECT_EQ(fetch->instruction->flags[0] & INSTR_WAITS, 0u);

    // The first computation of mode 0 waits; so does the first reader of the
    // fetch issued at or after the last wait.
    secondary->latency = 1;
    secondary->mode = 1;  // computations in mode 1 do not wait by themselves
    ScheduleNode* reader = node(make(OP_MUL_V, {fetch->instruction, r}), 5);
    fetchEdge(fetch, reader);
    // The fetch was issued at cycle 2, not before the last wait at 1, so its first reader must
    // wait, and the last wait moves to the reader's cycle 5.
    secondary->issue(*reader);
    EXPECT_NE(reader->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(secondary->latency, 5);
    EXPECT_TRUE(secondary->progress < secondary->latency);

    // A second reader of the same fetch: the fetch issued before the wait.
    ScheduleNode* second = node(make(OP_MUL_V, {fetch->instruction, r}), 6);
    fetchEdge(fetch, second);
    // The fetch at cycle 2 now lies before the wait at 5, which already covered it. This reader
    // needs no mark, and the last wait stays at 5 instead of moving to 6.
    secondary->issue(*second);
    EXPECT_EQ(second->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(secondary->latency, 5);

    // In mode 0 every computation waits.
    secondary->reset();
    ScheduleNode* computation = node(make(OP_MUL_V, {r, r}), 3);
    secondary->issue(*computation);
    EXPECT_NE(computation->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(secondary->latency, 3);
    // A fetch waits in mode 1.
    secondary->mode = 1;
    ScheduleNode* fetch2 = node(make(OP_VFETCH, {r}), 4);
    secondary->issue(*fetch2);
    EXPECT_NE(fetch2->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(secondary->latency, 4);
    EXPECT_EQ(secondary->progress, 4);
    // The fetch both waited and became the latest fetch at cycle 4, so the two marks are equal and
    // the model reports ready.
    EXPECT_TRUE(secondary->isReady());
}

TEST_F(SecondaryFixture, ExportGroupOpensAndCloses) {
    IrInstruction* r = value(REGTYPE_R);
    secondary->reset();
    ScheduleNode* head = node(make(OP_EXPORT_GROUP_POS), 1);
    // An export-group head can always start a group from modes 0 and 1.
    EXPECT_TRUE(secondary->canIssue(*head->instruction));
    secondary->issue(*head);
    EXPECT_NE(head->instruction->flags[0] & INSTR_WAITS, 0u);  // category 1 waits
    // The group stays open as long as its head has uses left under index 0, so the count must be
    // set before advance looks at the head.
    head->remainingUses[0] = 1;
    ScheduleNode* issued[] = {head};
    secondary->advance(issued, 1);
    EXPECT_EQ(secondary->mode, 3);
    EXPECT_EQ(secondary->group, head);

    // In the group: no fetches, no second head; computations pass.
    EXPECT_FALSE(secondary->canIssue(*make(OP_VFETCH, {r})));
    EXPECT_FALSE(secondary->canIssue(*make(OP_EXPORT_GROUP_POS)));
    EXPECT_TRUE(secondary->canIssue(*make(OP_MUL_V, {r, r})));

    // A fetch result read in the group marks the group's head.
    ScheduleNode* fetch = node(make(OP_VFETCH, {r}), 2);
    ScheduleNode* member = node(make(OP_MUL_V, {fetch->instruction, r}), 3);
    fetchEdge(fetch, member);
    // The head was marked when it was issued. Clearing the mark lets the check below prove that
    // the member's issue sets it again.
    head->instruction->flags[0] &= ~INSTR_WAITS;
    secondary->issue(*member);
    EXPECT_EQ(member->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_NE(head->instruction->flags[0] & INSTR_WAITS, 0u);
    // The wait is recorded at the head's cycle 1, not at the member's cycle 3, since it is the
    // head that waits.
    EXPECT_EQ(secondary->latency, 1);

    // An instruction's own wait stays with it inside a group.
    ScheduleNode* second = node(make(OP_EXPORT_GROUP_POS), 4);
    head->instruction->flags[0] &= ~INSTR_WAITS;
    // The model is told to issue although it would refuse a second head inside the group. The call
    // is there only to show where the mark goes: onto the instruction itself, with the last wait
    // moving to its cycle 4.
    secondary->issue(*second);
    EXPECT_NE(second->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(head->instruction->flags[0] & INSTR_WAITS, 0u);
    EXPECT_EQ(secondary->latency, 4);

    ScheduleNode* none[] = {member};
    secondary->advance(none, 1);
    EXPECT_EQ(secondary->mode, 3);  // the head still has uses
    head->remainingUses[0] = 0;
    // Advancing with nothing issued still checks the open group. The head has no uses left, so the
    // group closes and the model returns to mode 1, the mode for computations.
    secondary->advance(nullptr, 0);
    EXPECT_EQ(secondary->mode, 1);
    EXPECT_EQ(secondary->group, nullptr);
}

TEST_F(SecondaryFixture, GradientGroupAndModeChanges) {
    IrInstruction* r = value(REGTYPE_R);
    secondary->reset();
    ScheduleNode* computation = node(make(OP_MUL_V, {r, r}), 1);
    ScheduleNode* issued[] = {computation};
    // The mode follows what was issued in the cycle just ended: a computation leads to mode 1 and
    // a fetch back to mode 0. Modes 2 and 3 stand for an open gradient group and an open export
    // group.
    secondary->advance(issued, 1);
    EXPECT_EQ(secondary->mode, 1);
    ScheduleNode* fetch = node(make(OP_VFETCH, {r}), 2);
    ScheduleNode* fetched[] = {fetch};
    secondary->advance(fetched, 1);
    EXPECT_EQ(secondary->mode, 0);

    ScheduleNode* gradient = node(make(OP_SETTEXLOD, {r}), 3);
    // A gradient group counts its remaining uses under index 2, where an export group uses index
    // 0. While it is open, fetches pass and computations are refused, the reverse of an export
    // group.
    gradient->remainingUses[2] = 1;
    ScheduleNode* group[] = {gradient};
    secondary->advance(group, 1);
    EXPECT_EQ(secondary->mode, 2);
    EXPECT_FALSE(secondary->canIssue(*make(OP_MUL_V, {r, r})));
    EXPECT_TRUE(secondary->canIssue(*make(OP_VFETCH, {r})));
    gradient->remainingUses[2] = 0;
    secondary->advance(nullptr, 0);
    // A closed gradient group returns to mode 0, where fetches do not wait, while a closed export
    // group returns to mode 1.
    EXPECT_EQ(secondary->mode, 0);
    secondary->mode = 2;
    secondary->reset();
    EXPECT_EQ(secondary->mode, 0);
    EXPECT_EQ(secondary->group, nullptr);
}

// ---------------------------------------------------------------------------
// Life with the target

TEST(SchedulingModelLife, MadeOnceAndReleasedWithTheTarget) {
    TestTargetHost host;
    {
        // The holder sits in an inner block, so it is destroyed before the host that its memory
        // comes from.
        TargetHolder holder(host);
        VarrowTarget* target = holder.current();
        ASSERT_NE(target->compositeModel, nullptr);
        ASSERT_NE(target->secondaryModel, nullptr);
        const size_t live = host.live.size();
        SchedulingModel* composite = target->compositeModel;
        // A repeated call must keep the existing models. The pointer shows that they were not
        // replaced, and the live count that nothing further was allocated and lost.
        target->createSchedulingModels(nullptr);  // once only
        EXPECT_EQ(target->compositeModel, composite);
        EXPECT_EQ(host.live.size(), live);
        // The target and composite pointers are dangling after this call, so only the host may be
        // examined from here on.
        holder.releaseTargets();
        EXPECT_TRUE(host.live.empty());
        EXPECT_EQ(host.badFrees, 0);
    }
}

TEST(SchedulingModelLife, RefusedMemoryEndsTheCompileWithoutLeaks) {
    TestTargetHost host;
    TargetHolder holder(host);
    VarrowTarget* target = holder.current();
    // The models made with the target are released first, so that creation can be tried again with
    // memory refused. The target itself stays alive, and the live count taken next is the level to
    // which a failed attempt must return.
    releaseSchedulingModels(*target, host);
    EXPECT_EQ(target->compositeModel, nullptr);
    const size_t live = host.live.size();
    host.failAllocations = true;
    try {
        createVarrowSchedulingModels(*target, host);
        // This is reached only if creation returns normally in spite of the refused memory, and it
        // ends the test at once.
        FAIL() << "no abort";
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(host.live.size(), live);
    // A failed attempt must leave both pointers null and not pointing at a half-made model. The
    // target then stays usable, and the attempt below succeeds once memory is available again.
    EXPECT_EQ(target->compositeModel, nullptr);
    EXPECT_EQ(target->secondaryModel, nullptr);
    host.failAllocations = false;
    createVarrowSchedulingModels(*target, host);
    EXPECT_NE(target->compositeModel, nullptr);
    holder.releaseTargets();
    EXPECT_TRUE(host.live.empty());
}

}  // namespace
}  // namespace zel
