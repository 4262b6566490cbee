// The replacement helpers: what each rewrite keeps of the instruction it
// replaces (destination, previous-value operand, saturate, output shift,
// flags, source definitions), replacement by register-backed and derived
// constants, writing fewer components, and splitting a component off.
// Each helper runs on one instruction while value numbering visits it,
// where the rewrite is one that keeps the program's meaning; the program
// runs in the interpreter before and after and must verify.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "compiler/ir/IrTarget.h"
#include "compiler/simplify/ResultReplacement.h"
#include "tests/compiler/simplify/DriverTestSupport.h"

namespace {

using namespace zel;
using namespace zel::drivertest;

constexpr uint32_t INSTR_KEPT_FORM = 0x200000;

class ResultReplacementTest : public DriverFixture {
protected:
    // Runs `action` once, on the first record whose instruction has
    // `opcode`, in place of the simplifier's step.
    void actOn(uint32_t opcode, std::function<void(ValueRecord*)> action) {
        probe().step = [this, opcode, action](ValueRecord* record, IrContext&) {
            if (!acted && record->instruction->opcode() == opcode) {
                acted = true;
                action(record);
            }
            return false;
        };
    }

    // The first plain source of the record that carries no constant.
    static int variableSource(const ValueRecord& record) {
        for (int n = 1; n <= record.plainSourceCount(); ++n)
            if (!isConstantValueId(sourceValueId(record, n, 0))) return n;
        return 0;
    }

    bool acted = false;
};

// A source move (of x where the add adds -0.0) keeps the destination and its previous-value operand,
// saturate, output shift and flags 0x200000 and 0x10, and copies the
// source whole (register, swizzle, negate, abs).
TEST_F(ResultReplacementTest, SourceMoveKeepsPreviousValueSaturateAndShift) {
    build(
        "def c1, -0.0, -0.0, -0.0, -0.0\n"
        "mov r0, c12\n"
        "add r0.xy, -c11.yxzw, c1\n"
        "mov ec0, r0");
    IrInstruction* add = withOpcode(OP_ADD_V).at(0);
    add->saturate = 1;
    add->outputShift = 1;
    add->flags[0] |= INSTR_KEPT_FORM | INSTR_KEEP;
    const uint32_t mask = add->operand(0).selector;
    IrOperand before{};
    IrInstruction* previousDefinition = nullptr;
    IrInstruction* sourceDefinition = nullptr;
    IrInstruction* made = nullptr;
    int32_t oldId = add->id;
    actOn(OP_ADD_V, [&](ValueRecord* record) {
        const int n = variableSource(*record);
        ASSERT_NE(n, 0);
        before = record->instruction->operand(n);
        sourceDefinition = record->sourceDefinition(n);
        previousDefinition = record->sourceDefinition(record->instruction->srcCount);
        made = replaceWithSourceMove(record, n);
        EXPECT_EQ(record->sourceDefinitions[1], sourceDefinition);
        EXPECT_EQ(record->sourceDefinitions[2], previousDefinition);
        record->refresh();
    });
    numberKeepingMeaning();
    ASSERT_TRUE(acted);
    ASSERT_EQ(made, add) << "the same object";
    EXPECT_NE(add->id, oldId);
    EXPECT_EQ(add->opcode(), OP_MOV);
    EXPECT_EQ(add->operand(0).selector, mask);
    EXPECT_EQ(add->saturate, 1);
    EXPECT_EQ(add->outputShift, 1);
    EXPECT_EQ(add->flags[0] & (INSTR_KEPT_FORM | INSTR_KEEP), INSTR_KEPT_FORM | INSTR_KEEP);
    ASSERT_TRUE(add->hasPreviousValue());
    ASSERT_EQ(add->srcCount, 2);
    EXPECT_EQ(add->operand(1).reg, before.reg);
    EXPECT_EQ(add->operand(1).selector, before.selector);
    EXPECT_TRUE(add->operand(1).negated());
    EXPECT_EQ(add->operand(2).reg, add->operand(0).reg) << "the previous value is the register's";
    EXPECT_NE(previousDefinition, nullptr);
}

// A copy of an equal definition carries neither the saturate nor the
// output shift of what it replaces.
TEST_F(ResultReplacementTest, CopyCarriesNoSaturateOrShift) {
    build(
        "add r0, c10, c11\n"
        "mov r1, c12\n"
        "add r1.xy, c10, c11\n"
        "add r2, r0, r1\n"
        "mov ec0, r2");
    std::vector<IrInstruction*> adds = withOpcode(OP_ADD_V);
    for (IrInstruction* add : adds) add->saturate = 1;
    IrInstruction* partial = adds.at(1);
    probe().step = [&](ValueRecord* record, IrContext&) {
        if (record->instruction == partial && !acted) {
            acted = true;
            // Equal values: the first add, read without its saturate.
            adds[0]->saturate = 1;
            replaceWithCopyOf(record, adds[0], SWIZZLE_IDENTITY, false);
            record->refresh();
            EXPECT_EQ(record->sourceDefinitions[1], adds[0]);
        }
        return false;
    };
    numberKeepingMeaning();
    ASSERT_TRUE(acted);
    EXPECT_EQ(partial->opcode(), OP_MOV);
    EXPECT_EQ(partial->saturate, 0);
    EXPECT_EQ(partial->outputShift, 0);
    EXPECT_EQ(partial->operand(1).reg, adds[0]->operand(0).reg);
    EXPECT_TRUE(partial->hasPreviousValue());
}

// A target whose constant pool holds nothing.
class EmptyPoolTarget : public FrontEndTestTarget {
public:
    IrInstruction* findConstantPoolLiteral(IrProgram&, const uint32_t*, uint32_t*) const override {
        return nullptr;
    }
};

// Without the pool, a uniform constant held in a literal's component is
// read from that component; a constant derived from one by negation reads
// it negated.
TEST_F(ResultReplacementTest, KnownConstantFromRegisterBackedAndDerivedNodes) {
    for (const bool negated : {false, true}) {
        SCOPED_TRACE(negated);
        acted = false;
        build(negated ? "def c0, 2.0, 2.0, 2.0, 2.0\n"
                        "def c1, -3.0, -3.0, -3.0, -3.0\n"
                        "def c2, 7.0, 6.0, 5.0, 4.0\n"
                        "mul r0, c0, c1\n"
                        "add r1, r0, c10\n"
                        "mov ec0, r1"
                      : "def c0, 2.0, 2.0, 2.0, 2.0\n"
                        "def c1, 3.0, 3.0, 3.0, 3.0\n"
                        "def c2, 7.0, 6.0, 5.0, 4.0\n"
                        "mul r0, c0, c1\n"
                        "add r1, r0, c10\n"
                        "mov ec0, r1");
        EmptyPoolTarget pool;
        valuetest::useVarrowProperties(pool);
        pool.programType = h.target.programType;
        h.ctx.target = &pool;
        IrInstruction* mul = withOpcode(OP_MUL_V).at(0);
        IrInstruction* literal = literalHolding(7.0f);
        ASSERT_NE(literal, nullptr);
        IrInstruction* made = nullptr;
        actOn(OP_MUL_V, [&](ValueRecord* record) {
            ValueNumbering* vn = h.ctx.valueNumbering;
            if (negated) {
                // -6.0 as the negation of the literal's 6.0.
                ConstantNode* six = vn->findOrCreateConstantNode(bits(6.0f));
                ASSERT_TRUE(isRegisterBackedConstant(*six));
                ConstantNode* node = vn->findOrCreateConstantNode(bits(-6.0f));
                node->kind = 2;
                node->flags = 1;
                node->literalValue = bits(6.0f);
            }
            const float v = negated ? -6.0f : 6.0f;
            const uint32_t words[4] = {bits(v), bits(v), bits(v), bits(v)};
            made = replaceWithKnownConstant(record, words);
            record->refresh();
        });
        numberKeepingMeaning();
        ASSERT_EQ(made, mul) << h.dump();
        EXPECT_EQ(mul->opcode(), OP_MOV);
        EXPECT_EQ(mul->operand(1).reg, literal->operand(0).reg);
        EXPECT_EQ(mul->operand(1).selector, SWIZZLE_YYYY);
        EXPECT_EQ(mul->operand(1).negated(), negated);
        h.ctx.target = &h.target;
    }
}

// Different words and no register: nothing changes.
TEST_F(ResultReplacementTest, KnownConstantWithoutRegisterLeavesTheInstruction) {
    build(
        "def c0, 0.5, 1.5, 0.0, 0.0\n"
        "def c1, 0.5, 0.5, 0.0, 0.0\n"
        "add r0.xy, c0, c1\n"
        "mov r0.zw, c10\n"
        "mov ec0, r0");
    IrInstruction* add = withOpcode(OP_ADD_V).at(0);
    const int32_t id = add->id;
    IrInstruction* made = add;
    actOn(OP_ADD_V, [&](ValueRecord* record) {
        const uint32_t words[4] = {bits(1.0f), bits(2.0f), NOT_KNOWN, NOT_KNOWN};
        made = replaceWithKnownConstant(record, words);
    });
    numberKeepingMeaning();
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(add->opcode(), OP_ADD_V);
    EXPECT_EQ(add->id, id);
}

// Splitting x off an x/y write over P: the instruction writes T.x over P,
// then a clone writes the old destination's y over T.
TEST_F(ResultReplacementTest, SplitOffComponentStructure) {
    build(
        "mov r0, c12\n"
        "add r0.xy, c10, c11\n"
        "mov ec0, r0");
    IrInstruction* add = withOpcode(OP_ADD_V).at(0);
    IlRegister* destination = add->operand(0).reg;
    IrInstruction* result = nullptr;
    actOn(OP_ADD_V, [&](ValueRecord* record) { result = splitOffComponent(record, 0); });
    numberKeepingMeaning();
    ASSERT_EQ(result, add) << h.dump();
    IlRegister* temporary = add->operand(0).reg;
    ASSERT_NE(temporary, nullptr);
    EXPECT_NE(temporary, destination);
    EXPECT_EQ(temporary->type, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_LT(temporary->number, 0);
    EXPECT_EQ(add->operand(0).selector, WRITE_MASK_X);
    ASSERT_TRUE(add->hasPreviousValue());
    EXPECT_EQ(add->operand(add->srcCount).reg, destination) << "P";
    IrInstruction* clone = IrInstruction::fromNode(add->next);
    ASSERT_EQ(clone->opcode(), OP_ADD_V);
    EXPECT_EQ(clone->operand(0).reg, destination);
    EXPECT_EQ(clone->operand(0).selector, WRITE_MASK_Y);
    ASSERT_TRUE(clone->hasPreviousValue());
    EXPECT_EQ(clone->operand(clone->srcCount).reg, temporary);
    EXPECT_EQ(clone->operand(clone->srcCount).definition, add);
}

// A single-component write is not split.
TEST_F(ResultReplacementTest, SingleComponentWriteIsNotSplit) {
    build(
        "mov r0, c12\n"
        "add r0.y, c10, c11\n"
        "mov ec0, r0");
    IrInstruction* result = withOpcode(OP_ADD_V).at(0);
    actOn(OP_ADD_V, [&](ValueRecord* record) { result = splitOffComponent(record, 1); });
    numberKeepingMeaning();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(withOpcode(OP_ADD_V).size(), 1u);
}

// Writing nothing, and dropping one component, where the destination
// already holds the values: the mask loses the components and the
// register becomes the previous-value operand.
TEST_F(ResultReplacementTest, WritingFewerComponentsAddsThePreviousValue) {
    for (const int dropped : {-1, 1}) {
        SCOPED_TRACE(dropped);
        acted = false;
        build(
            "mov r0, c10\n"
            "max r0, c10, c10\n"
            "mov ec0, r0");
        IrInstruction* max = withOpcode(OP_MAX_V).at(0);
        ASSERT_FALSE(max->hasPreviousValue());
        actOn(OP_MAX_V, [&](ValueRecord* record) {
            if (dropped < 0)
                makeWriteNothing(record);
            else
                dropWrittenComponent(record, dropped);
            record->refresh();
        });
        numberKeepingMeaning();
        EXPECT_EQ(max->operand(0).selector, dropped < 0 ? WRITE_MASK_NONE : 0x00000100u);
        ASSERT_TRUE(max->hasPreviousValue());
        EXPECT_EQ(max->operand(max->srcCount).reg, max->operand(0).reg);
        EXPECT_EQ(max->operand(max->srcCount).selector, SWIZZLE_IDENTITY);
    }
}

// A binary operation of two old sources keeps their modifiers, saturate
// and shift; the slot after the sources names the destination's current
// definition.
TEST_F(ResultReplacementTest, BinaryOperationOfTwoSources) {
    build(
        "def c0, -0.0, -0.0, -0.0, -0.0\n"
        "mov r0, c12\n"
        "mad r0, c10, -c11.yxwz, c0\n"
        "mov ec0, r0");
    IrInstruction* mad = withOpcode(OP_MULADD_V).at(0);
    IrInstruction* move = withOpcode(OP_MOV).at(0);
    mad->outputShift = -1;
    actOn(OP_MULADD_V, [&](ValueRecord* record) {
        replaceWithBinaryOperation(record, OP_MUL_V, 1, 2);
        EXPECT_EQ(record->sourceDefinitions[3], move);
        record->refresh();
    });
    numberKeepingMeaning();
    EXPECT_EQ(mad->opcode(), OP_MUL_V);
    EXPECT_EQ(mad->srcCount, 2);
    EXPECT_EQ(mad->outputShift, -1);
    EXPECT_TRUE(mad->operand(1).negated() != mad->operand(2).negated());
}

// A scaled move keeps flags 0x200000, 0x10 and 0x8 and takes the shift;
// a component move replicates the component the source selects.
TEST_F(ResultReplacementTest, ScaledAndComponentMoves) {
    build(
        "def c3, 2.0, 2.0, 2.0, 2.0\n"
        "def c4, 1.0, 1.0, 1.0, 1.0\n"
        "mul r1, c10.zwxy, c3\n"
        "mul r2, c11.wwww, c4\n"
        "add r3, r1, r2\n"
        "mov ec0, r3");
    std::vector<IrInstruction*> muls = withOpcode(OP_MUL_V);
    IrInstruction* scaled = muls.at(0);
    IrInstruction* component = muls.at(1);
    scaled->flags[0] |= INSTR_KEPT_FORM | INSTR_KEEP | INSTR_SIDE_EFFECT;
    int seen = 0;
    probe().step = [&](ValueRecord* record, IrContext&) {
        if (record->instruction == scaled && seen == 0) {
            ++seen;
            replaceWithScaledSourceMove(record, variableSource(*record), 1);
            record->refresh();
        } else if (record->instruction == component && seen == 1) {
            ++seen;
            // Position 1 of c11.wwww selects w.
            replaceWithComponentMove(record, variableSource(*record), 1, 0);
            record->refresh();
        }
        return false;
    };
    numberKeepingMeaning();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(scaled->opcode(), OP_MOV);
    EXPECT_EQ(scaled->outputShift, 1);
    EXPECT_EQ(scaled->operand(1).selector, 0x01000302u);
    EXPECT_EQ(scaled->flags[0] & (INSTR_KEPT_FORM | INSTR_KEEP | INSTR_SIDE_EFFECT),
              INSTR_KEPT_FORM | INSTR_KEEP | INSTR_SIDE_EFFECT);
    EXPECT_EQ(component->opcode(), OP_MOV);
    EXPECT_EQ(component->operand(1).selector, SWIZZLE_WWWW);
    EXPECT_EQ(component->outputShift, 0);
}

// A literal's component becomes a register-backed constant: kind 2, the
// declaration's register and component, its bits, no derivation.
TEST_F(ResultReplacementTest, LiteralComponentNodeIsRegisterBacked) {
    build(
        "def c0, 1.0, 2.5, 3.0, 4.0\n"
        "add r0, c0, c10\n"
        "mov ec0, r0");
    ConstantNode* node = nullptr;
    IrInstruction* literal = literalHolding(1.0f);
    ASSERT_NE(literal, nullptr);
    probe().step = [&](ValueRecord* record, IrContext& ctx) {
        if (node == nullptr) {
            ValueRecord* own = ValueRecord::create(literal, ctx);
            ConstantNode* fresh = ctx.valueNumbering->findOrCreateConstantNode(bits(2.5f));
            fresh->kind = 0;
            fresh->flags = 1;
            node = literalComponentNode(own, 1);
            EXPECT_EQ(node, fresh);
        }
        (void)record;
        return false;
    };
    number();
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(isRegisterBackedConstant(*node));
    EXPECT_EQ(node->kind, 2);
    EXPECT_EQ(node->flags, 0);
    EXPECT_EQ(node->literalRegister, literal->operand(0).reg);
    EXPECT_EQ(node->component, 1);
    EXPECT_EQ(node->literalValue, bits(2.5f));
    EXPECT_EQ(node->literalByte, 0);
}

// Fresh temporaries are new registers of kind R, numbered down.
TEST_F(ResultReplacementTest, FreshTemporariesCountDown) {
    build("mov ec0, c10");
    IlRegister* a = freshTemporary(h.ctx);
    IlRegister* b = freshTemporary(h.ctx);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->type, static_cast<uint32_t>(REGTYPE_R));
    EXPECT_EQ(b->number, a->number - 1);
}

}  // namespace
