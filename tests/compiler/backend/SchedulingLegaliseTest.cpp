// The rewrites of the composite scheduling model: legalisation of constant
// reads and moves between the vector and the scalar unit. The rewritten
// programs keep their results (IR interpreter); legalised instructions have a
// constant-read combination the hardware allows.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/backend/SchedulingModels.h"
#include "compiler/backend/TargetHolder.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "TargetTestHost.h"

namespace {

using namespace zel;

// Shared set-up for the tests below. Each test builds instructions in the fixture's block, exports
// the results it cares about so that they count as output, and then calls the composite model
// directly on one instruction, one schedule node or the whole program.
struct LegaliseFixture : zel::test::RuleFixture {
    // The host gets the context before current() is asked for the target. The cast is unchecked,
    // so the fixture works only while the current target's scheduling model is a CompositeModel.
    LegaliseFixture() : holder(host) {
        host.context = &context;
        model = static_cast<CompositeModel*>(holder.current()->schedulingModel());
    }
    // Runs before the members and the base are destroyed, so the host and the base's context still
    // exist while the targets are released. The model pointer must not be used afterwards.
    ~LegaliseFixture() override { holder.releaseTargets(); }

    // A value read from the float constant store (C).
    IrInstruction* constant() {
        // Only the register kind is changed; the register number stays as leaf() left it.
        IrInstruction* value = leaf();
        value->operand(0).kind = REGTYPE_C;
        return value;
    }
    // Returns matches in block order and skips instructions that are no longer live. A move built
    // by the test itself would be counted too, so tests that expect one OP_MOV build none of their
    // own.
    std::vector<IrInstruction*> live(uint32_t opcode) const {
        std::vector<IrInstruction*> out;
        for (IrInstruction* in = body->firstInstruction(); in != body->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && in->opcode() == opcode) out.push_back(in);
        return out;
    }

    // Must stay declared before the holder: members are initialised in declaration order, and the
    // holder is constructed from the host.
    TestTargetHost host;
    TargetHolder holder;
    // Borrowed from the holder's current target; the fixture does not delete it.
    CompositeModel* model = nullptr;
};

// One multiply reads a C constant and a float literal, which no constant-read class covers.
// Legalising has to put a copy of the C value into a register and leave the literal read in place.
TEST_F(LegaliseFixture, CAndKReadsAreSplitByAMove) {
    IrInstruction* c = constant();
    IrInstruction* k = floatLiteral(2.0f, -3.0f, 0.5f, 4.0f);
    IrInstruction* mul = op(OP_MUL_V, {c, k});
    mul->operand(1).modifiers |= OPERAND_NEGATE;
    mul->operand(1).selector = 0x00010203u;  // wzyx
    exportValue(mul);
    // The class -1 means that no allowed combination fits. Asserting it first makes sure that the
    // rewrite has something to do.
    ASSERT_EQ(model->constantRead()->constantReadClass(*mul), -1);
    // The rewrite runs inside the callback so that the results before and after it can be
    // compared. The call returns 1 here, and 0 for an instruction that is already legal.
    expectMeaningKeptOnWords(zel::test::ruleInputWords(),
                             [&] { EXPECT_EQ(model->legaliseInstruction(*mul), 1); });
    EXPECT_NE(model->constantRead()->constantReadClass(*mul), -1);
    const std::vector<IrInstruction*> moves = live(OP_MOV);
    ASSERT_EQ(moves.size(), 1u);
    IrInstruction* move = moves[0];
    // The copy has to stand before its user, since the multiply now reads the copy's result.
    EXPECT_EQ(IrInstruction::fromNode(move->next), mul);
    EXPECT_EQ(mul->operandDefinition(1), move);
    EXPECT_EQ(move->operandDefinition(1), c);
    // The negation moves to the copy; the user keeps its swizzle.
    EXPECT_TRUE(move->operand(1).negated());
    EXPECT_FALSE(mul->operand(1).negated());
    // Byte 0 of the selector is 3, so the x result reads w of the copy. The copy already holds
    // -c.w, which gives -c.w * 2.0 as before. Negating in both places would cancel the sign.
    EXPECT_EQ(mul->operand(1).selector, 0x00010203u);
    EXPECT_EQ(mul->operandDefinition(2), k);
}

// The dot product writes only x but reads all four components of each source. The copy's mask must
// therefore follow what is read; a mask taken from the write mask would leave y, z and w of the
// copy unwritten.
TEST_F(LegaliseFixture, DotProductCopiesEveryComponentItReads) {
    IrInstruction* c = constant();
    IrInstruction* k = floatLiteral(2.0f, -3.0f, 0.5f, 4.0f);
    IrInstruction* dot = op(OP_DOT4_V, {c, k});
    dot->operand(0).selector = WRITE_MASK_X;
    exportValue(dot, 0, SWIZZLE_XXXX);
    expectMeaningKeptOnWords(zel::test::ruleInputWords(),
                             [&] { EXPECT_EQ(model->legaliseInstruction(*dot), 1); });
    const std::vector<IrInstruction*> moves = live(OP_MOV);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]->operand(0).selector, WRITE_MASK_ALL);
}

TEST_F(LegaliseFixture, ReplicatedReadCopiesOneComponentAndIsReused) {
    IrInstruction* c = constant();
    IrInstruction* k = floatLiteral(2.0f, -3.0f, 0.5f, 4.0f);
    IrInstruction* first = op(OP_MUL_V, {c, k});
    // A yyyy swizzle reads one component, so the copy needs to write y alone. It keeps the value
    // in y, and the users' swizzles still fit.
    first->operand(1).selector = SWIZZLE_YYYY;
    IrInstruction* second = op(OP_ADD_V, {c, k});
    second->operand(1).selector = SWIZZLE_YYYY;
    exportValue(first, 0);
    exportValue(second, 1);
    expectMeaningKeptOnWords(zel::test::ruleInputWords(), [&] {
        // The order matters: the first call places the copy, and the second instruction, which
        // stands later in the block, can read that same copy instead of getting its own.
        model->legaliseInstruction(*first);
        model->legaliseInstruction(*second);
    });
    const std::vector<IrInstruction*> moves = live(OP_MOV);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]->operand(0).selector, WRITE_MASK_Y);
    EXPECT_EQ(first->operandDefinition(1), moves[0]);
    EXPECT_EQ(second->operandDefinition(1), moves[0]);
    EXPECT_EQ(moves[0]->useCount(*program), 2);
}

// The microcode has no absolute modifier on a constant operand: the
// constant is moved, unmodified, into a register, and the operand reads
// that register with its modifiers (a copy that took the absolute value of
// the constant itself could not be encoded either).
TEST_F(LegaliseFixture, AbsoluteConstantIsReadThroughARegister) {
    IrInstruction* c = constant();
    IrInstruction* r = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {c, r});
    add->operand(1).modifiers |= OPERAND_ABS | OPERAND_NEGATE;
    exportValue(add);
    expectMeaningKeptOnWords(zel::test::ruleInputWords(),
                             [&] { EXPECT_EQ(model->legaliseInstruction(*add), 1); });
    // The copy is expected as a plain OP_MOV. Unlike a lone negation, which moves to the copy,
    // both modifiers stay on the add here.
    EXPECT_TRUE(live(OP_MAX_V).empty());
    const std::vector<IrInstruction*> moves = live(OP_MOV);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(add->operandDefinition(1), moves[0]);
    EXPECT_EQ(moves[0]->operandDefinition(1), c);
    EXPECT_FALSE(moves[0]->operand(1).absolute());
    EXPECT_FALSE(moves[0]->operand(1).negated());
    EXPECT_TRUE(add->operand(1).absolute());
    EXPECT_TRUE(add->operand(1).negated());
}

TEST_F(LegaliseFixture, LegalReadsStayAsTheyAre) {
    IrInstruction* c = constant();
    // Both sources read the same constant, a combination that needs no copy, so the call returns 0
    // and adds no move.
    IrInstruction* mul = op(OP_MUL_V, {c, c});
    exportValue(mul);
    EXPECT_EQ(model->legaliseInstruction(*mul), 0);
    EXPECT_TRUE(live(OP_MOV).empty());
    EXPECT_EQ(mul->operandDefinition(1), c);
}

TEST_F(LegaliseFixture, ProgramSplitsAbsoluteRegisterBesideAConstant) {
    IrInstruction* c = constant();
    IrInstruction* r = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* add = op(OP_ADD_V, {r, c});
    add->operand(0).selector = WRITE_MASK_X;
    // Here the absolute value is on the register source, not on the constant. A move can carry it
    // for a register, so the copy takes the modifier and the add reads the copy without one.
    add->operand(1).modifiers |= OPERAND_ABS;
    IrInstruction* k = floatLiteral(2.0f, -3.0f, 0.5f, 4.0f);
    IrInstruction* illegal = op(OP_MUL_V, {c, k});
    exportValue(add, 0, SWIZZLE_XXXX);
    exportValue(illegal, 1);
    expectMeaningKeptOnWords(zel::test::ruleInputWords(),
                             [&] { model->legaliseProgram(*program); });
    // The register source's absolute value moves to a copy; the C read of
    // the second multiply is copied as well.
    EXPECT_NE(add->operandDefinition(1), r);
    EXPECT_EQ(add->operandDefinition(1)->operandDefinition(1), r);
    EXPECT_TRUE(add->operandDefinition(1)->operand(1).absolute());
    EXPECT_FALSE(add->operand(1).absolute());
    EXPECT_NE(model->constantRead()->constantReadClass(*illegal), -1);
}

// Moves and exports of an undefined value write nothing, unless they write
// a constant 0.0 or 1.0 into some component.
TEST_F(LegaliseFixture, MovesOfAnUndefinedValueWriteNothing) {
    // Appended directly instead of through leaf(), so this declaration stands for a value that
    // nothing defines.
    IrInstruction* undefined = body->appendInstruction(IrInstruction::create(OP_DECL, context));
    IrInstruction* move = op(OP_MOV, {undefined});
    IrInstruction* withOne = op(OP_MOV, {undefined});
    // Takes x from the undefined source, sets y to 1.0 and skips z and w. Because of the 1.0 the
    // whole mask must survive, including the x position.
    withOne->operand(0).selector = makeSelector(MASK_WRITTEN, MASK_ONE, MASK_SKIPPED, MASK_SKIPPED);
    IrInstruction* defined = op(OP_MOV, {leaf()});
    IrInstruction* out = exportValue(undefined, 1);
    exportValue(move, 2);
    exportValue(withOne, 3);
    exportValue(defined, 4);
    const WriteMask withOneMask = withOne->operand(0).selector;
    model->legaliseProgram(*program);
    EXPECT_EQ(move->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_EQ(out->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_EQ(withOne->operand(0).selector, withOneMask);
    EXPECT_EQ(defined->operand(0).selector, WRITE_MASK_ALL);
}

TEST_F(LegaliseFixture, UnitAssignmentMovesBetweenTheUnits) {
    IrInstruction* a = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* c = constant();
    struct Case {
        const char* name;
        IrInstruction* instruction;
        // The opcode expected on the scalar unit. An entry that already has it starts there and is
        // expected to move to the vector unit instead.
        uint32_t scalarOpcode;
    };
    // Computes y = a.z * a.z. Both factors are the same component of one value, which is what lets
    // a multiply change units.
    IrInstruction* square = op(OP_MUL_V, {a, a});
    square->operand(0).selector = WRITE_MASK_Y;
    square->operand(1).selector = SWIZZLE_ZZZZ;
    square->operand(2).selector = SWIZZLE_ZZZZ;
    // Computes w = a.w - c.w: one register and one constant, with a single component written.
    IrInstruction* sum = op(OP_ADD_V, {a, c});
    sum->operand(0).selector = WRITE_MASK_W;
    sum->operand(2).modifiers |= OPERAND_NEGATE;
    IrInstruction* move = op(OP_MOV, {a});
    move->operand(0).selector = WRITE_MASK_X;
    move->operand(1).selector = SWIZZLE_WWWW;
    IrInstruction* scalarSum = op(OP_ADD_S, {a, c});
    scalarSum->operand(0).selector = WRITE_MASK_Z;
    scalarSum->operand(1).selector = SWIZZLE_XXXX;
    scalarSum->operand(2).selector = SWIZZLE_YYYY;
    const Case cases[] = {
        {"multiply", square, OP_MUL_S},
        {"add of a constant", sum, OP_ADD_S},
        {"move", move, OP_MOV_S},
        {"scalar add", scalarSum, OP_ADD_S},
    };
    int32_t n = 0;
    for (const Case& test : cases) {
        // The export replicates the one written component, so it reads nothing unwritten. For the
        // square the mask is y, the channel is 1 and the export selector is yyyy.
        const int32_t channel = firstWrittenChannel(test.instruction->operand(0).selector);
        const uint8_t component = static_cast<uint8_t>(channel);
        exportValue(test.instruction, n++,
                    makeSelector(component, component, component, component));
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ScheduleNode node;
        node.instruction = test.instruction;
        // Must be read before assignUnit, which changes the opcode in place.
        const bool scalar = test.instruction->opcode() == test.scalarOpcode;
        expectMeaningKeptOnWords(zel::test::ruleInputWords(), [&] { model->assignUnit(node); });
        if (scalar) {
            EXPECT_EQ(node.unitClass, UNIT_VECTOR);
            EXPECT_EQ(test.instruction->opcode(), uint32_t(OP_ADD_V));
        } else {
            EXPECT_EQ(node.unitClass, UNIT_SCALAR);
            EXPECT_EQ(test.instruction->opcode(), test.scalarOpcode);
            // And back again.
            expectMeaningKeptOnWords(zel::test::ruleInputWords(), [&] { model->assignUnit(node); });
            EXPECT_EQ(node.unitClass, UNIT_VECTOR);
        }
    }
}

TEST_F(LegaliseFixture, UnfitInstructionsKeepTheirUnit) {
    IrInstruction* a = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* b = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* product = op(OP_MUL_V, {a, b});  // two registers
    product->operand(0).selector = WRITE_MASK_X;
    IrInstruction* wide = op(OP_MUL_V, {a, a});  // reads x and y
    // Bytes of 0 are written and bytes of 1 are skipped, so this mask writes x and y. With the
    // identity swizzle these are two different results, more than one scalar operation yields.
    wide->operand(0).selector = 0x01010000u;
    // One value, two components: not a square, so the zero-factor rule of
    // the vector multiply must stay.
    IrInstruction* mixed = op(OP_MUL_V, {a, a});
    // Computes a.x * a.y. In a square, a zero can't meet an infinity, but here a.x may be 0 while
    // a.y is infinite.
    mixed->operand(0).selector = WRITE_MASK_X;
    mixed->operand(1).selector = SWIZZLE_XXXX;
    mixed->operand(2).selector = SWIZZLE_YYYY;
    for (IrInstruction* instruction : {product, wide, mixed}) {
        ScheduleNode node;
        node.instruction = instruction;
        // Set beforehand so that the check below shows that assignUnit left the class alone.
        node.unitClass = UNIT_VECTOR;
        model->assignUnit(node);
        EXPECT_EQ(instruction->opcode(), uint32_t(OP_MUL_V));
        EXPECT_EQ(node.unitClass, UNIT_VECTOR);
    }
}

TEST_F(LegaliseFixture, ScalarIssueAttempt) {
    IrInstruction* a = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* square = op(OP_MUL_V, {a, a});
    square->operand(0).selector = WRITE_MASK_X;
    IrInstruction* other = op(OP_ADD_S, {a, a});
    other->operand(0).selector = WRITE_MASK_Y;
    ScheduleNode node;
    node.instruction = square;
    node.unitClass = UNIT_VECTOR;
    node.flexible = 1;
    // A flexible node is counted in eitherCount, not under the vector or the scalar unit.
    model->addToCounts(node);

    // The scalar unit is taken: the instruction goes back to the vector unit.
    model->resetCycle();
    // Issuing a scalar add occupies the scalar unit for this cycle. The failed attempt must leave
    // opcode, class and counts as they were.
    model->issue(*other);
    EXPECT_FALSE(model->tryScalarIssue(node, 0));
    EXPECT_EQ(square->opcode(), uint32_t(OP_MUL_V));
    EXPECT_EQ(node.unitClass, UNIT_VECTOR);
    EXPECT_EQ(model->eitherCount, 1);

    // A free scalar unit takes it.
    model->advanceCycle();
    EXPECT_TRUE(model->tryScalarIssue(node, 0));
    EXPECT_EQ(square->opcode(), uint32_t(OP_MUL_S));
    EXPECT_EQ(node.unitClass, UNIT_SCALAR);
    EXPECT_EQ(model->eitherCount, 1);
    // A successful attempt changes the instruction and its class but not the counts: the node is
    // still counted once, as one that fits either unit.
    EXPECT_EQ(model->vectorCount + model->scalarCount, 0);
}

TEST_F(LegaliseFixture, SplitForScalar) {
    IrInstruction* a = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* b = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* mad = op(OP_MULADD_V, {a, a, b});
    mad->operand(0).selector = WRITE_MASK_Z;
    IrInstruction* sum = op(OP_ADD_V, {a, a});
    sum->operand(0).selector = 0x01000001u;  // y and z
    sum->operand(1).selector = SWIZZLE_WWWW;
    sum->operand(2).selector = SWIZZLE_WWWW;
    IrInstruction* product = op(OP_MUL_V, {a, b});
    product->operand(0).selector = WRITE_MASK_X;
    // Taken before any split, so that the checks below measure only the uses that the splits add.
    const int32_t usesOfA = a->useCount(*program);

    int32_t first = -1, last = -1;
    // The multiply-add computes a.z * a.z + b.z. Its product is a square, so it can be split off
    // as a scalar multiply into z. Both first and last come back as 2, the index of z.
    IrInstruction* multiply = model->splitForScalar(*mad, &first, &last);
    ASSERT_NE(multiply, nullptr);
    EXPECT_EQ(multiply->opcode(), uint32_t(OP_MUL_S));
    EXPECT_EQ(multiply->operand(0).selector, WRITE_MASK_Z);
    EXPECT_EQ(multiply->operandDefinition(1), a);
    EXPECT_EQ(multiply->operandDefinition(2), a);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 2);
    // The new multiply reads a twice, and the original keeps its own reads, hence two more uses.
    EXPECT_EQ(a->useCount(*program), usesOfA + 2);
    EXPECT_EQ(mad->opcode(), uint32_t(OP_MULADD_V));  // the original is untouched

    // The add writes y and z, but one split covers a single component: the first written one, y,
    // with index 1.
    IrInstruction* part = model->splitForScalar(*sum, &first, &last);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->opcode(), uint32_t(OP_ADD_S));
    EXPECT_EQ(part->operand(0).selector, WRITE_MASK_Y);
    EXPECT_EQ(part->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(sum->operand(0).selector, 0x01000001u);

    // The factors come from two different registers, so there is no scalar form to split off.
    EXPECT_EQ(model->splitForScalar(*product, &first, &last), nullptr);
    // A cycle whose scalar unit is taken accepts no split.
    model->issue(*part);
    EXPECT_EQ(model->splitForScalar(*sum, &first, &last), nullptr);
    // Two successful splits add two uses each. The two refused calls add none, so a refusal leaves
    // no stray reads of a behind.
    EXPECT_EQ(a->useCount(*program), usesOfA + 4);
}

}  // namespace
