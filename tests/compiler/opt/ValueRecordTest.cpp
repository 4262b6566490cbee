// Value records: value and constant identities, the key of a computation,
// the values an instruction gets, and the scoped tables.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;
using zel::test::bitsOf;

constexpr uint32_t NEGATIVE_ZERO = 0x80000000u;

// A linked-form program (the rule fixture's) with value numbering started:
// records of definitions are made, and valued, on first use.
class ValueRecordTest : public zel::test::RuleFixture {
protected:
    ValueRecordTest() {
        valuetest::useVarrowProperties(t.target);
        valuetest::useValueRecords<TestIrContext>(context);
        t.options = {9, 11};
        numbering = ValueNumbering::start(context, nullptr, nullptr);
        level = numbering->pushScope(body);
    }
    ~ValueRecordTest() override { numbering->finish(); }

    // The record of an instruction, keyed and valued without any lookup.
    ValueRecord* numbered(IrInstruction* instruction) {
        ValueRecord* record = ValueRecord::create(instruction, context);
        record->numberAlone();
        return record;
    }
    int32_t constantId(uint32_t bits) { return numbering->findOrCreateConstantNode(bits)->id; }

    ValueNumbering* numbering = nullptr;
    int32_t level = -1;
};

TEST_F(ValueRecordTest, FixedValuesExistAndCountersStartAtFiveAndMinusThree) {
    for (int32_t id = VALUE_UNDEFINED; id <= VALUE_ANY; ++id) {
        ValueNode* node = numbering->findValueNode(id);
        ASSERT_NE(node, nullptr) << id;
        EXPECT_EQ(node->id, id);
        EXPECT_EQ(node->component, -1);
        EXPECT_EQ(node->sourceComponent, NO_SOURCE_COMPONENT);
    }
    EXPECT_EQ(numbering->findValueNode(4), nullptr);
    EXPECT_EQ(numbering->newValueNode(nullptr, 0)->id, FIRST_VALUE_NODE_ID);
    EXPECT_EQ(numbering->newValueNode(nullptr, 1)->id, FIRST_VALUE_NODE_ID + 1);
    EXPECT_EQ(constantId(bitsOf(1.0f)), FIRST_CONSTANT_NODE_ID);
    EXPECT_EQ(constantId(bitsOf(2.0f)), FIRST_CONSTANT_NODE_ID - 1);
    // A stage reset starts both counters again.
    resetValueCounters(context);
    EXPECT_EQ(context.valueNodeCounter, 4);
    EXPECT_EQ(context.constantNodeCounter, -2);
}

// Nodes are found by id through their place in the node lists; a counter
// reset while numbering runs makes ids repeat, and then the newest node with
// the id is the one found.
TEST_F(ValueRecordTest, NodesAreFoundByIdAlsoAfterACounterReset) {
    std::vector<ValueNode*> values;
    std::vector<ConstantNode*> constants;
    for (int i = 0; i < 40; ++i) {
        values.push_back(numbering->newValueNode(nullptr, i % 4));
        constants.push_back(
            numbering->findOrCreateConstantNode(0x1000u + static_cast<uint32_t>(i)));
    }
    for (ValueNode* node : values) EXPECT_EQ(numbering->findValueNode(node->id), node);
    for (ConstantNode* node : constants) EXPECT_EQ(numbering->findConstantNodeById(node->id), node);
    const int32_t nextValue = values.back()->id + 1;
    const int32_t nextConstant = constants.back()->id - 1;
    EXPECT_EQ(numbering->findValueNode(nextValue), nullptr);
    EXPECT_EQ(numbering->findValueNode(4), nullptr) << "between the fixed ids and the first made";
    EXPECT_EQ(numbering->findValueNode(-5), nullptr);
    EXPECT_EQ(numbering->findConstantNodeById(7), nullptr);
    EXPECT_EQ(numbering->findConstantNodeById(nextConstant), nullptr);
    EXPECT_EQ(numbering->constantBits(nextConstant), CONSTANT_BITS_UNKNOWN);

    resetValueCounters(context);
    ValueNode* again = numbering->newValueNode(nullptr, 0);
    ConstantNode* constantAgain = numbering->findOrCreateConstantNode(0x2000u);
    ASSERT_EQ(again->id, values.front()->id);
    ASSERT_EQ(constantAgain->id, constants.front()->id);
    EXPECT_EQ(numbering->findValueNode(again->id), again) << "the newest node with the id";
    EXPECT_EQ(numbering->findConstantNodeById(constantAgain->id), constantAgain);
    EXPECT_EQ(numbering->constantBits(constantAgain->id), 0x2000u);
    EXPECT_EQ(numbering->findValueNode(values[1]->id), values[1]) << "only made once";
    EXPECT_EQ(numbering->findConstantNodeById(constants[1]->id), constants[1]);
    for (int32_t id = VALUE_UNDEFINED; id <= VALUE_ANY; ++id)
        EXPECT_EQ(numbering->findValueNode(id)->id, id);
}

// Component facts stand in shared sets: a component without a set reads as
// no facts, a copy takes the set along, and setting no facts keeps no set.
TEST_F(ValueRecordTest, ComponentFactsAreSharedAndDefaultToNone) {
    ValueComponents a{};
    a.clear();
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(a.signClass(c), 0);
        EXPECT_EQ(a.rangeClass(c), 0);
        EXPECT_EQ(a.sourceComponent(c), NO_SOURCE_COMPONENT);
        EXPECT_EQ(a.writer(c), nullptr);
        const ComponentFacts f = a.factsOf(c);
        EXPECT_EQ(f.hasAddFact, 0);
        EXPECT_EQ(f.otherValue, 0);
    }
    ComponentFacts f = ComponentFacts::none();
    f.signClass = 2;
    f.sourceComponent = 1;
    f.writer = body->endMarker();
    a.setFacts(2, f, context);
    a.value[2] = 77;
    f.signClass = 5;  // the set is a copy
    EXPECT_EQ(a.signClass(2), 2);
    EXPECT_EQ(a.sourceComponent(2), 1);
    EXPECT_EQ(a.writer(2), body->endMarker());

    ValueComponents b{};
    b.clear();
    b.copyComponent(0, a, 2);
    EXPECT_EQ(b.value[0], 77);
    EXPECT_EQ(b.facts[0], a.facts[2]) << "shared, not copied";
    EXPECT_EQ(b.signClass(0), 2);
    EXPECT_EQ(b.signClass(1), 0);

    b.setFacts(0, ComponentFacts::none(), context);
    EXPECT_EQ(b.facts[0], nullptr);
    EXPECT_EQ(a.signClass(2), 2) << "the other holder keeps its facts";
    b.copyComponent(1, a, 2);
    b.clear();
    EXPECT_EQ(b.facts[1], nullptr);
    EXPECT_EQ(b.value[1], 0);
}

// One constant node per 32-bit pattern: +0.0 and -0.0 are two constants,
// and so are two NaNs with different payloads.
TEST_F(ValueRecordTest, ConstantsAreKeptApartByTheirBits) {
    const uint32_t patterns[] = {0x00000000u, NEGATIVE_ZERO, 0x7FC00000u, 0xFFC00000u,
                                 0x7F800000u, 0x00000001u,   bitsOf(1.0f)};
    std::vector<int32_t> ids;
    for (uint32_t bits : patterns) {
        ConstantNode* node = numbering->findOrCreateConstantNode(bits);
        EXPECT_EQ(node->bits, bits);
        EXPECT_TRUE(isConstantValueId(node->id));
        EXPECT_EQ(numbering->findOrCreateConstantNode(bits), node) << "found again";
        EXPECT_EQ(numbering->findConstantNodeById(node->id), node);
        EXPECT_EQ(numbering->constantBits(node->id), bits);
        for (int32_t seen : ids) EXPECT_NE(seen, node->id);
        ids.push_back(node->id);
    }
    EXPECT_EQ(numbering->constantBits(FIRST_VALUE_NODE_ID), CONSTANT_BITS_UNKNOWN);
}

TEST_F(ValueRecordTest, KeyWordsSitWhereTheLayoutPutsThem) {
    ValueKey key{};
    // Byte offsets within the compared bytes, which follow the pointer to
    // the extra words.
    const auto at = [&](const void* field) {
        return static_cast<size_t>(static_cast<const uint8_t*>(field) -
                                   static_cast<const uint8_t*>(key.fixedBytes()));
    };
    EXPECT_EQ(static_cast<const void*>(&key.extra), static_cast<const void*>(&key));
    EXPECT_EQ(at(&key.opcode), 0u);
    EXPECT_EQ(at(&key.destKind), 4u);
    EXPECT_EQ(at(&key.destNumber), 8u);
    EXPECT_EQ(at(&key.identity), 12u);
    EXPECT_EQ(at(&key.sourceValue(1, 0)), 16u);
    EXPECT_EQ(at(&key.sourceValue(2, 1)), 36u);
    EXPECT_EQ(at(&key.sourceValue(5, 3)), 92u);
    EXPECT_EQ(at(&key.companion(1)), 96u);
    EXPECT_EQ(at(&key.companion(5)), 112u);
    // The modifier flags are a byte per source: negate in the low four
    // bits, abs in the high four, one bit per read position. Saturate and
    // the output shift close the compared bytes.
    EXPECT_EQ(at(&key.modifiers(1)), 116u);
    EXPECT_EQ(at(&key.modifiers(5)), 120u);
    EXPECT_EQ(at(&key.saturate), 121u);
    EXPECT_EQ(at(&key.outputShift), 122u);
    EXPECT_EQ(at(&key.spare) + 1, ValueKey::FIXED_BYTES);
    EXPECT_LE(sizeof key, ValueKey::FIXED_BYTES + 2 * sizeof(void*));
    key.setModifiers(2, 1, 1, 0);
    key.setModifiers(2, 3, 0, 1);
    EXPECT_EQ(key.modifiers(2), 0x82);
    EXPECT_EQ(key.negate(2, 1), 1u);
    EXPECT_EQ(key.absolute(2, 1), 0u);
    EXPECT_EQ(key.absolute(2, 3), 1u);
    key.setModifiers(2, 1, 0, 1);
    EXPECT_EQ(key.modifiers(2), 0xA0);
}

// The extra words (per-channel words, fetch parameters) are compared by
// what they hold, wherever they stand: two keys with equal words in
// different blocks are equal, with different words or without a block
// not.
TEST_F(ValueRecordTest, KeysCompareTheirExtraWordsByContent) {
    ValueKeyWords one{};
    one.channelWords[4] = 0x1a;
    ValueKeyWords same = one;
    ValueKeyWords other = one;
    other.resourceRecord[8] = 1;
    ValueKey a{}, b{};
    a.opcode = b.opcode = OP_ADD_V;
    a.extra = &one;
    b.extra = &same;
    EXPECT_TRUE(a.equals(b));
    b.extra = &other;
    EXPECT_FALSE(a.equals(b));
    b.extra = nullptr;
    EXPECT_FALSE(a.equals(b));
    a.extra = nullptr;
    EXPECT_TRUE(a.equals(b));
    b.sourceValue(1, 2) = 7;
    EXPECT_FALSE(a.equals(b));
}

// A key points at a block of extra words only when some word is not zero
// (an add has none, a literal declaration holds its constants there), and
// a key built again over the same words keeps its block.
TEST_F(ValueRecordTest, OnlyKeysWithExtraWordsPointAtABlock) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    ValueRecord* add = numbered(op(OP_ADD_V, {a, b}));
    EXPECT_EQ(add->key.extra, nullptr);
    IrInstruction* k = floatLiteral(1.0f, -0.0f, 0.0f, 2.0f);
    ValueRecord* literal = ownRecord(*k, context);
    literal->refresh();
    const ValueKeyWords* block = literal->key.extra;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block->channelWords, k->perChannel, sizeof block->channelWords), 0);
    literal->refresh();
    EXPECT_EQ(literal->key.extra, block);
    IrInstruction* other = floatLiteral(1.0f, -0.0f, 0.0f, 3.0f);
    ValueRecord* otherLiteral = ownRecord(*other, context);
    otherLiteral->refresh();
    ASSERT_NE(otherLiteral->key.extra, nullptr);
    EXPECT_FALSE(literal->key.equals(otherLiteral->key));
}

// A declaration gets a value of its own in each component; a literal
// declaration its constants.
TEST_F(ValueRecordTest, DeclarationsAndLiteralsGetTheirValues) {
    IrInstruction* a = leaf();
    const ValueRecord* own = ownRecord(*a, context);
    for (int c = 0; c < 4; ++c) {
        EXPECT_GE(own->result.value[c], FIRST_VALUE_NODE_ID);
        for (int k = 0; k < c; ++k) EXPECT_NE(own->result.value[c], own->result.value[k]);
    }
    IrInstruction* k = floatLiteral(1.0f, -0.0f, 0.0f, 2.0f);
    const ValueRecord* literal = ownRecord(*k, context);
    EXPECT_EQ(literal->result.value[0], constantId(bitsOf(1.0f)));
    EXPECT_EQ(literal->result.value[1], constantId(NEGATIVE_ZERO));
    EXPECT_EQ(literal->result.value[2], constantId(0));
    EXPECT_NE(literal->result.value[1], literal->result.value[2]);
    ConstantNode* two = numbering->findOrCreateConstantNode(bitsOf(2.0f));
    EXPECT_EQ(two->kind, 2);
    EXPECT_EQ(two->literal, k);
    EXPECT_EQ(two->component, 3);
}

// The order of the operands of a commutative opcode does not change the key.
TEST_F(ValueRecordTest, CommutativeOperandsAreOrderedBySmallerValueFirst) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* k = floatLiteral(3.0f);
    IrInstruction* ab = op(OP_ADD_V, {a, b});
    IrInstruction* ba = op(OP_ADD_V, {b, a});
    IrInstruction* bk = op(OP_ADD_V, {b, k});
    ValueRecord* first = numbered(ab);
    ValueRecord* second = numbered(ba);
    ValueRecord* third = numbered(bk);
    first->orderCommutativeSources();
    EXPECT_TRUE(second->orderCommutativeSources());
    EXPECT_TRUE(third->orderCommutativeSources());
    EXPECT_TRUE(first->key.equals(second->key));
    EXPECT_EQ(ba->operand(1).definition, first->instruction->operand(1).definition);
    // The constant (a negative id) comes first.
    EXPECT_EQ(bk->operand(1).definition, k);
    EXPECT_TRUE(isConstantValueId(third->key.sourceValue(1, 0)));
    // A negated operand takes its modifier along when it moves.
    IrInstruction* sub = op(OP_ADD_V, {b, a});
    sub->operand(2).modifiers = OPERAND_NEGATE;
    ValueRecord* s = numbered(sub);
    s->orderCommutativeSources();
    const int aSlot = sub->operand(1).definition == a ? 1 : 2;
    EXPECT_TRUE(sub->operand(aSlot).negated());
    EXPECT_EQ(s->key.negate(aSlot, 0), 1u);
}

// Ordering the operands trades their key entries and read components
// instead of keying the record again: the key and read components are the
// ones a whole refresh builds, whatever the opcode, write mask, swizzles and
// modifiers.
TEST_F(ValueRecordTest, OrderedOperandsKeyLikeAWholeRefresh) {
    struct Case {
        uint32_t opcode;
        uint32_t mask;
        uint32_t swizzles[2];
        uint32_t modifiers[2];
    };
    const Case cases[] = {
        {OP_ADD_V, WRITE_MASK_ALL, {SWIZZLE_IDENTITY, SWIZZLE_IDENTITY}, {0, 0}},
        {OP_ADD_V, 0x01000100, {makeSelector(3, 2, 1, 0), SWIZZLE_XXXX}, {0, OPERAND_NEGATE}},
        {OP_MUL_V, 0x00010101, {makeSelector(1, 1, 0, 4), SWIZZLE_IDENTITY}, {OPERAND_NEGATE, 0}},
        {OP_DOT3_V, 0x00000001, {SWIZZLE_IDENTITY, makeSelector(2, 0, 1, 3)}, {0, 0}},
        {OP_DOT4_V, 0x01010101, {SWIZZLE_XXXX, SWIZZLE_IDENTITY}, {0, OPERAND_NEGATE}},
        {OP_MULADD_V, WRITE_MASK_ALL, {SWIZZLE_IDENTITY, makeSelector(0, 0, 1, 1)}, {0, 0}},
    };
    int swapped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* k = floatLiteral(2.0f);
        // a is valued before b: b, then a or the constant, puts the larger
        // value id first.
        ownRecord(*a, context);
        ownRecord(*b, context);
        for (IrInstruction* second : {a, k}) {
            IrInstruction* in =
                c.opcode == OP_MULADD_V ? op(c.opcode, {b, second, a}) : op(c.opcode, {b, second});
            in->operand(0).selector = c.mask;
            for (int n = 1; n <= 2; ++n) {
                in->operand(n).selector = c.swizzles[n - 1];
                in->operand(n).modifiers = c.modifiers[n - 1];
            }
            ValueRecord* record = numbered(in);
            if (!record->orderCommutativeSources()) continue;
            ++swapped;
            ValueKey ordered;
            std::memcpy(static_cast<void*>(&ordered), &record->key, sizeof ordered);
            uint8_t orderedReads[sizeof record->readMasks];
            std::memcpy(orderedReads, record->readMasks, sizeof orderedReads);
            record->refresh();
            EXPECT_EQ(std::memcmp(&ordered, &record->key, sizeof ordered), 0);
            EXPECT_EQ(std::memcmp(orderedReads, record->readMasks, sizeof orderedReads), 0);
        }
    }
    EXPECT_GE(swapped, 4) << "too few cases exchanged their operands";
}

// Maximum and minimum are listed as commutative, but with a NaN or a signed
// zero their result depends on the operand order (max(NaN, 1) is 1, max(1,
// NaN) is NaN; max(+0, -0) is +0, max(-0, +0) is -0): they keep their order,
// and two of them with exchanged operands key differently.
TEST_F(ValueRecordTest, MaximumAndMinimumKeepTheirOperandOrder) {
    for (uint32_t opcode : {OP_MAX_V, OP_MIN_V}) {
        SCOPED_TRACE(opcode);
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* ab = op(opcode, {a, b});
        IrInstruction* ba = op(opcode, {b, a});
        ValueRecord* first = numbered(ab);
        ValueRecord* second = numbered(ba);
        EXPECT_FALSE(first->orderCommutativeSources());
        EXPECT_FALSE(second->orderCommutativeSources());
        EXPECT_EQ(ba->operand(1).definition, b);
        EXPECT_EQ(ba->operand(2).definition, a);
        EXPECT_FALSE(first->key.equals(second->key));
    }
}

// A constant read through negate keys on the negated constant, so it keys
// like a literal that holds the negated constant; +0.0 negated is -0.0.
TEST_F(ValueRecordTest, NegatedConstantKeysAsTheNegatedLiteral) {
    IrInstruction* a = leaf();
    IrInstruction* two = floatLiteral(2.0f);
    IrInstruction* minusTwo = floatLiteral(-2.0f);
    IrInstruction* viaNegate = op(OP_MUL_V, {a, two});
    viaNegate->operand(2).modifiers = OPERAND_NEGATE;
    IrInstruction* viaLiteral = op(OP_MUL_V, {a, minusTwo});
    ValueRecord* first = numbered(viaNegate);
    ValueRecord* second = numbered(viaLiteral);
    EXPECT_EQ(first->key.sourceValue(2, 0), constantId(bitsOf(-2.0f)));
    EXPECT_EQ(first->key.negate(2, 0), 0u) << "no modifier word for a constant";
    EXPECT_TRUE(first->key.equals(second->key));

    IrInstruction* zero = floatLiteral(0.0f);
    IrInstruction* negZero = op(OP_MUL_V, {a, zero});
    negZero->operand(2).modifiers = OPERAND_NEGATE;
    IrInstruction* absNegZero = op(OP_MUL_V, {a, zero});
    absNegZero->operand(2).modifiers = OPERAND_NEGATE | OPERAND_ABS;
    IrInstruction* plainZero = op(OP_MUL_V, {a, zero});
    EXPECT_EQ(numbered(negZero)->key.sourceValue(2, 0), constantId(NEGATIVE_ZERO));
    EXPECT_EQ(numbered(absNegZero)->key.sourceValue(2, 0), constantId(NEGATIVE_ZERO))
        << "abs first, then negate";
    EXPECT_EQ(numbered(plainZero)->key.sourceValue(2, 0), constantId(0));
    // A variable read through negate keeps its id and the modifier word.
    IrInstruction* negated = op(OP_MUL_V, {a, two});
    negated->operand(1).modifiers = OPERAND_NEGATE;
    ValueRecord* n = numbered(negated);
    EXPECT_EQ(n->key.sourceValue(1, 0), ownRecord(*a, context)->result.value[0]);
    EXPECT_EQ(n->key.negate(1, 0), 1u);
}

// Components a source does not read stay 0 in the key; a replicating
// swizzle keys every read position on the one component.
TEST_F(ValueRecordTest, KeyHoldsOnlyReadPositions) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* add = emit(OP_ADD_V);
    link(add, 1, a, SWIZZLE_XXXX);
    link(add, 2, b);
    add->operand(0).selector = WRITE_MASK_X;
    ValueRecord* record = numbered(add);
    const ValueRecord* left = ownRecord(*a, context);
    EXPECT_EQ(record->key.sourceValue(1, 0), left->result.value[0]);
    for (int c = 1; c < 4; ++c) EXPECT_EQ(record->key.sourceValue(1, c), 0) << c;
    EXPECT_TRUE(record->readsComponent(1, 0));
    EXPECT_FALSE(record->readsComponent(1, 1));
}

// A move of a constant passes it through output shift and saturate, and
// saturate goes when it changes nothing.
TEST_F(ValueRecordTest, MoveOfConstantThroughShiftAndSaturate) {
    IrInstruction* half = floatLiteral(0.5f);
    IrInstruction* keep = op(OP_MOV, {half});
    keep->saturate = 1;
    ValueRecord* kept = numbered(keep);
    EXPECT_EQ(kept->result.value[0], constantId(bitsOf(0.5f)));
    EXPECT_EQ(keep->saturate, 0) << "saturate changed nothing";

    IrInstruction* clamp = op(OP_MOV, {half});
    clamp->saturate = 1;
    clamp->outputShift = 2;  // 0.5 * 4 = 2.0, saturated to 1.0
    ValueRecord* clamped = numbered(clamp);
    EXPECT_EQ(clamped->result.value[0], constantId(bitsOf(1.0f)));
    EXPECT_EQ(clamp->saturate, 1);

    IrInstruction* negZero = floatLiteral(-0.0f);
    IrInstruction* move = op(OP_MOV, {negZero});
    move->saturate = 1;
    EXPECT_EQ(numbered(move)->result.value[0], constantId(NEGATIVE_ZERO)) << "saturate keeps -0.0";
}

// A select whose test is a constant takes the value of the source it picks.
TEST_F(ValueRecordTest, SelectOnConstantTestTakesThePickedSource) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* zero = floatLiteral(-0.0f);
    IrInstruction* one = floatLiteral(1.0f);
    const ValueRecord* ra = ownRecord(*a, context);
    const ValueRecord* rb = ownRecord(*b, context);
    ValueRecord* equal = numbered(op(OP_CNDE_V, {zero, a, b}));
    ValueRecord* notEqual = numbered(op(OP_CNDE_V, {one, a, b}));
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(equal->result.value[c], ra->result.value[c]) << "-0.0 == 0.0";
        EXPECT_EQ(notEqual->result.value[c], rb->result.value[c]);
    }
}

// Components computed from equal inputs at the same position share a value;
// a fetch whose coordinates are one value still returns four values.
TEST_F(ValueRecordTest, ComponentsShareValuesOnlyForComponentWiseOperations) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* add = emit(OP_ADD_V);
    link(add, 1, a, 0x01000100);  // x y x y
    link(add, 2, b, 0x01000100);
    ValueRecord* r = numbered(add);
    EXPECT_EQ(r->result.value[0], r->result.value[2]);
    EXPECT_EQ(r->result.value[1], r->result.value[3]);
    EXPECT_NE(r->result.value[0], r->result.value[1]);
    // The same sums elsewhere get the same values.
    IrInstruction* swapped = emit(OP_ADD_V);
    link(swapped, 1, a, 0x00010001);  // y x y x
    link(swapped, 2, b, 0x00010001);
    ValueRecord* s = numbered(swapped);
    EXPECT_EQ(s->result.value[0], r->result.value[1]);
    EXPECT_EQ(s->result.value[1], r->result.value[0]);

    IrInstruction* fetch = emit(OP_279);
    link(fetch, 1, a, SWIZZLE_XXXX);
    ValueRecord* f = numbered(fetch);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < c; ++k) EXPECT_NE(f->result.value[c], f->result.value[k]);
    // A dot product replicates its one value, but two dot products of
    // inputs that agree only in x are different values.
    IrInstruction* c = leaf();
    IrInstruction* dotAb = op(OP_DOT3_V, {a, b});
    IrInstruction* dotAc = emit(OP_DOT3_V);
    link(dotAc, 1, a);
    link(dotAc, 2, c);
    ValueRecord* d1 = numbered(dotAb);
    ValueRecord* d2 = numbered(dotAc);
    EXPECT_EQ(d1->result.value[0], d1->result.value[3]);
    EXPECT_NE(d1->result.value[0], d2->result.value[0]);
}

// A source whose value is not known (no definition, no record) makes the
// instruction its own computation: its components are four values, and
// instructions reading different components of it stay different.
TEST_F(ValueRecordTest, UnknownSourcesShareNothing) {
    IrInstruction* move = emit(OP_MOV);
    move->operand(1).kind = REGTYPE_V;
    move->operand(1).number = 0;
    ValueRecord* r = numbered(move);
    EXPECT_EQ(r->key.identity, static_cast<uint32_t>(move->id));
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < c; ++k) EXPECT_NE(r->result.value[c], r->result.value[k]);
    IrInstruction* other = emit(OP_MOV);
    other->operand(1).kind = REGTYPE_V;
    other->operand(1).number = 0;
    EXPECT_FALSE(numbered(other)->key.equals(r->key));

    IrInstruction* compareX = emit(OP_SETGTE_V);
    link(compareX, 1, move, SWIZZLE_WWWW);
    link(compareX, 2, move, SWIZZLE_XXXX);
    compareX->operand(0).selector = WRITE_MASK_W;
    IrInstruction* compareY = emit(OP_SETGTE_V);
    link(compareY, 1, move, SWIZZLE_WWWW);
    link(compareY, 2, move, SWIZZLE_YYYY);
    compareY->operand(0).selector = WRITE_MASK_W;
    ValueRecord* first = ValueRecord::create(compareX, context);
    EXPECT_FALSE(first->findEquivalentOrInsert(*program, level, 0));
    EXPECT_FALSE(
        ValueRecord::create(compareY, context)->findEquivalentOrInsert(*program, level, 0));
    EXPECT_TRUE(compareY->isLive());
}

// A phi takes the value its sources agree on, component by component; with
// an undefined source every component is new.
TEST_F(ValueRecordTest, PhiValuesFromItsSources) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    ValueRecord* ra = ownRecord(*a, context);
    ValueRecord* rb = ownRecord(*b, context);
    ValueRecord* mixed = ra->cloneHead();
    mixed->result.value[1] = rb->result.value[1];
    mixed->result.value[3] = rb->result.value[3];

    IrInstruction* phi = body->prependInstruction(IrInstruction::create(OP_PHI, context));
    phi->setOperandDefinitionRaw(1, a, context);
    phi->setOperandDefinitionRaw(2, b, context);
    phi->srcCount = 2;
    setAttachedValue(*phi, 1, ra, context);
    setAttachedValue(*phi, 2, mixed, context);
    ValueRecord* merged = numbered(phi);
    EXPECT_EQ(merged->result.value[0], ra->result.value[0]);
    EXPECT_EQ(merged->result.value[2], ra->result.value[2]);
    EXPECT_NE(merged->result.value[1], ra->result.value[1]);
    EXPECT_NE(merged->result.value[1], rb->result.value[1]);
    EXPECT_EQ(merged->key.sourceValue(2, 1), rb->result.value[1]);

    IrInstruction* open = body->prependInstruction(IrInstruction::create(OP_PHI, context));
    open->setOperandDefinitionRaw(1, a, context);
    open->setOperandDefinitionRaw(2, nullptr, context);
    open->srcCount = 2;
    setAttachedValue(*open, 1, ra, context);
    ValueRecord* fresh = numbered(open);
    for (int c = 0; c < 4; ++c) {
        EXPECT_NE(fresh->result.value[c], ra->result.value[c]);
        EXPECT_GE(fresh->result.value[c], FIRST_VALUE_NODE_ID);
    }
}

// Partial writes: kept components hold the previous value; an instruction
// without a previous-value operand leaves them unwritten (2).
TEST_F(ValueRecordTest, KeptComponentsHoldThePreviousValue) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* partial = op(OP_ADD_V, {a, b});
    partial->operand(0).selector = WRITE_MASK_X;
    ValueRecord* alone = numbered(partial);
    for (int c = 1; c < 4; ++c) EXPECT_EQ(alone->result.value[c], VALUE_UNWRITTEN);
    EXPECT_EQ(alone->previous.value[0], VALUE_UNDEFINED);

    IrInstruction* withPrevious = op(OP_ADD_V, {a, b});
    withPrevious->operand(0).selector = WRITE_MASK_X;
    withPrevious->setPreviousValueOperand(b, true, context);
    withPrevious->operand(3).selector = SWIZZLE_IDENTITY;
    ValueRecord* r = numbered(withPrevious);
    const ValueRecord* rb = ownRecord(*b, context);
    for (int c = 1; c < 4; ++c) EXPECT_EQ(r->result.value[c], rb->result.value[c]);
    EXPECT_EQ(r->result.value[0], alone->result.value[0]) << "same sum in x";
}

// The fetch coordinate reduction needs the constant 0.0 or -0.0 in w and a
// target with the reduced opcode.
TEST_F(ValueRecordTest, FetchCoordinateReducedOnEitherZeroInW) {
    t.target.allOpcodes = true;  // the reduced opcodes exist
    struct Case {
        float w;
        bool reduced;
    };
    for (const Case& c :
         {Case{0.0f, true}, Case{-0.0f, true}, Case{1.0f, false}, Case{1e-45f, false}}) {
        IrInstruction* coordinates = floatLiteral(0.25f, 0.5f, 0.75f, c.w);
        IrInstruction* fetch = op(OP_278, {coordinates});
        ValueRecord* record = numbered(fetch);
        EXPECT_EQ(record->reduceFetchCoordinate(), c.reduced) << c.w;
        if (c.reduced) {
            EXPECT_EQ(fetch->opcode(), uint32_t{OP_279});
            EXPECT_EQ(selectorByte(fetch->operand(1).selector, 3), SWIZZLE_UNUSED);
            EXPECT_EQ(selectorByte(fetch->operand(1).selector, 2), 2);
            EXPECT_EQ(record->key.opcode, uint32_t{OP_279}) << "record refreshed";
        } else {
            EXPECT_EQ(fetch->opcode(), uint32_t{OP_278});
        }
    }
    // Opcodes that keep a third coordinate move it into the fourth position.
    IrInstruction* coordinates = floatLiteral(0.25f, 0.5f, 0.75f, 0.0f);
    IrInstruction* fetch = op(OP_282, {coordinates});
    ASSERT_TRUE(numbered(fetch)->reduceFetchCoordinate());
    EXPECT_EQ(fetch->opcode(), uint32_t{OP_280});
    EXPECT_EQ(selectorByte(fetch->operand(1).selector, 3), 2);
    EXPECT_EQ(selectorByte(fetch->operand(1).selector, 2), SWIZZLE_UNUSED);

    // The Varrow target has none of the reduced opcodes.
    t.target.allOpcodes = false;
    IrInstruction* other = op(OP_278, {floatLiteral(0.0f)});
    EXPECT_FALSE(numbered(other)->reduceFetchCoordinate());
}

// The rule table entries an opcode's value hook reaches.
TEST_F(ValueRecordTest, RuleTableReachesRefreshAndFetchReduction) {
    SimplifierRuleTable rules{};
    installValueRecordRules(rules);
    ASSERT_NE(rules.refresh, nullptr);
    ASSERT_NE(rules.reduceFetchCoordinate, nullptr);
    IrInstruction* a = leaf();
    IrInstruction* add = op(OP_ADD_V, {a, a});
    ValueRecord* record = numbered(add);
    add->changeOpcode(OP_MUL_V, context);
    rules.refresh(record, context);
    EXPECT_EQ(record->key.opcode, uint32_t{OP_MUL_V});
}

// Scopes: a level's records are found from the levels above it, never from
// a sibling; a block entered again gets its tables back.
TEST_F(ValueRecordTest, ScopedTablesFollowPushAndPop) {
    Block* thenBlock = Block::create(context);
    Block* elseBlock = Block::create(context);
    program->insertBlockAfter(body, thenBlock);
    program->insertBlockAfter(thenBlock, elseBlock);
    IrInstruction* a = leaf();
    ValueRecord* outer = numbered(op(OP_ADD_V, {a, a}));
    numbering->insert(VALUE_TABLE_RESULT, level, outer);
    numbering->insert(VALUE_TABLE_COMPUTATION, level, outer);

    auto probeOf = [&](const ValueRecord* like) {
        ValueRecord* probe = like->clone();
        probe->instruction = like->instruction;
        return probe;
    };
    const int32_t inner = numbering->pushScope(thenBlock);
    EXPECT_EQ(inner, level + 1);
    EXPECT_EQ(numbering->findResult(probeOf(outer), inner, 0), outer);
    EXPECT_EQ(numbering->findComputation(probeOf(outer), inner, 0), outer);
    EXPECT_EQ(numbering->findResult(probeOf(outer), inner, inner), nullptr) << "below low";
    IrInstruction* inThen = thenBlock->appendInstruction(IrInstruction::create(OP_MUL_V, context));
    inThen->setOperandDefinitionRaw(1, a, context);
    inThen->setOperandDefinitionRaw(2, a, context);
    ValueRecord* thenRecord = numbered(inThen);
    numbering->insert(VALUE_TABLE_RESULT, inner, thenRecord);
    EXPECT_EQ(numbering->findResult(probeOf(thenRecord), inner, 0), thenRecord);
    numbering->popScope();
    EXPECT_EQ(numbering->findResult(probeOf(thenRecord), level, 0), nullptr) << "popped";

    const int32_t sibling = numbering->pushScope(elseBlock);
    EXPECT_EQ(sibling, inner);
    EXPECT_EQ(numbering->findResult(probeOf(thenRecord), sibling, 0), nullptr) << "sibling";
    EXPECT_EQ(numbering->findResult(probeOf(outer), sibling, 0), outer);
    numbering->popScope();

    // Entered again: the same tables.
    EXPECT_EQ(numbering->pushScope(thenBlock), inner);
    EXPECT_EQ(numbering->findResult(probeOf(thenRecord), inner, 0), thenRecord);
    // Dropped: its tables are forgotten.
    numbering->dropScope();
    EXPECT_EQ(numbering->pushScope(thenBlock), inner);
    EXPECT_EQ(numbering->findResult(probeOf(thenRecord), inner, 0), nullptr);
    numbering->popScope();

    // A record whose instruction is gone is no longer found.
    outer->instruction->remove(context);
    EXPECT_EQ(numbering->findResult(probeOf(outer), level, 0), nullptr);
}

// A block walked again while an earlier walk still has it open (a
// subroutine body entered from a call inside it) is open at two levels:
// its entries, those filed at either level, are seen from both, and
// closing the inner level leaves them to the outer.
TEST_F(ValueRecordTest, BlockOpenAtTwoLevelsKeepsOneSetOfEntries) {
    Block* body2 = Block::create(context);
    Block* other = Block::create(context);
    program->insertBlockAfter(body, body2);
    program->insertBlockAfter(body2, other);
    IrInstruction* a = leaf();
    auto probeOf = [&](const ValueRecord* like) {
        ValueRecord* probe = like->clone();
        probe->instruction = like->instruction;
        return probe;
    };
    auto recordIn = [&](Block* block, uint32_t opcode) {
        IrInstruction* in = block->appendInstruction(IrInstruction::create(opcode, context));
        in->setOperandDefinitionRaw(1, a, context);
        in->setOperandDefinitionRaw(2, a, context);
        return numbered(in);
    };
    const int32_t first = numbering->pushScope(body2);
    ValueRecord* early = recordIn(body2, OP_MUL_V);
    numbering->insert(VALUE_TABLE_RESULT, first, early);
    const int32_t between = numbering->pushScope(other);
    const int32_t second = numbering->pushScope(body2);
    EXPECT_EQ(second, first + 2);
    EXPECT_EQ(numbering->findResult(probeOf(early), second, second), early) << "inner level";
    ValueRecord* late = recordIn(body2, OP_ADD_V);
    numbering->insert(VALUE_TABLE_RESULT, second, late);
    EXPECT_EQ(numbering->findResult(probeOf(late), first, first), late) << "outer level";
    EXPECT_EQ(numbering->findResult(probeOf(late), between, between), nullptr) << "other block";
    numbering->popScope();
    EXPECT_EQ(numbering->findResult(probeOf(late), between, 0), late) << "inner level closed";
    EXPECT_EQ(numbering->findResult(probeOf(early), between, 0), early);
    numbering->popScope();
    numbering->popScope();
    EXPECT_EQ(numbering->findResult(probeOf(late), level, 0), nullptr) << "both closed";
}

// The equality functions of the result, cover and fact tables.
TEST_F(ValueRecordTest, ResultCoverAndFactEquality) {
    IrInstruction* a = leaf();
    ValueRecord* stored = numbered(op(OP_ADD_V, {a, a}));
    ValueRecord* probe = stored->clone();
    const int32_t values[4] = {11, 12, 13, 14};
    for (int c = 0; c < 4; ++c) stored->result.value[c] = probe->result.value[c] = values[c];
    EXPECT_TRUE(ValueNumbering::resultEqual(stored, probe));
    probe->result.value[2] = 99;
    EXPECT_FALSE(ValueNumbering::resultEqual(stored, probe));
    probe->result.value[2] = VALUE_ANY;
    EXPECT_TRUE(ValueNumbering::resultEqual(stored, probe)) << "3 matches any value";
    probe->key.destNumber = 7;
    EXPECT_FALSE(ValueNumbering::resultEqual(stored, probe));
    EXPECT_EQ(ValueNumbering::resultHash(stored), 11u);
    EXPECT_EQ(ValueNumbering::coverHash(stored), 14u);

    // Cover: every component the probe writes is held somewhere.
    IrInstruction* partial = op(OP_ADD_V, {a, a});
    partial->operand(0).selector = 0x01010000;  // x and y
    ValueRecord* reader = numbered(partial);
    reader->result.value[0] = 14;
    reader->result.value[1] = 11;
    reader->result.value[2] = 77;  // not written: does not matter
    EXPECT_TRUE(ValueNumbering::coverEqual(stored, reader));
    reader->result.value[1] = 15;
    EXPECT_FALSE(ValueNumbering::coverEqual(stored, reader));

    // Facts: same instruction and same probe components.
    ValueRecord* fact = stored->cloneHead();
    std::memcpy(fact->probeComponents, "\1\0\0\0", 4);
    ValueRecord* asked = stored->cloneHead();
    EXPECT_FALSE(ValueNumbering::factEqual(fact, asked));
    std::memcpy(asked->probeComponents, "\1\0\0\0", 4);
    EXPECT_TRUE(ValueNumbering::factEqual(fact, asked));
    EXPECT_EQ(ValueNumbering::factHash(fact), static_cast<uint32_t>(stored->instruction->id));
}

// A run of one opcode over one first source (the shape of unrolled and
// expanded code) must not share one hash: a table compares a probe only with
// the entries of its hash, and numbering a long block of such code would
// otherwise compare every record with all before it. A record of the same
// computation still meets the first (equal keys must hash alike).
TEST_F(ValueRecordTest, ComputationsOfOneOpcodeAndFirstSourceHashApart) {
    constexpr size_t RECORDS = 64;
    IrInstruction* a = leaf();
    std::vector<IrInstruction*> others;
    std::set<uint32_t> computationHashes;
    std::set<uint32_t> nodeHashes[4];
    for (size_t i = 0; i < RECORDS; ++i) {
        others.push_back(leaf());
        ValueRecord* r = numbered(op(OP_ADD_V, {a, others.back()}));
        computationHashes.insert(ValueNumbering::computationHash(r));
        for (int c = 0; c < 4; ++c) nodeHashes[c].insert(ValueNumbering::valueNodeHash(r, c));
    }
    EXPECT_EQ(computationHashes.size(), RECORDS);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(nodeHashes[c].size(), RECORDS) << c;

    ValueRecord* first = ValueRecord::create(op(OP_MUL_V, {a, others[7]}), context);
    EXPECT_FALSE(first->findEquivalentOrInsert(*program, level, 0));
    IrInstruction* again = op(OP_MUL_V, {a, others[7]});
    ValueRecord* second = ValueRecord::create(again, context);
    ValueRecord* survivor = nullptr;
    EXPECT_TRUE(second->findEquivalentOrInsert(*program, level, 0, &survivor));
    EXPECT_EQ(survivor, first);
    EXPECT_FALSE(again->isLive());
}

// A move of a computed value is a computation of its own (no computation
// lookup finds it) whose result equals the computed one: the result lookup
// replaces it. Its record went with it, so nothing is left holding it (not
// even a computation entry, which no lookup could take) and the walk may
// give it to the next instruction; the computation it replaced still
// serves an equal computation.
TEST_F(ValueRecordTest, ARecordReplacedByAnEqualResultIsNotKept) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    ValueRecord* first = ValueRecord::create(sum, context);
    ASSERT_FALSE(first->findEquivalentOrInsert(*program, level, 0));
    EXPECT_EQ(first->held, 1);

    IrInstruction* copy = op(OP_MOV, {sum});
    ValueRecord* moved = ValueRecord::create(copy, context);
    ValueRecord* survivor = nullptr;
    ASSERT_TRUE(moved->findEquivalentOrInsert(*program, level, 0, &survivor));
    EXPECT_EQ(survivor, first);
    EXPECT_FALSE(copy->isLive());
    EXPECT_EQ(moved->held, 0);
    EXPECT_EQ(ValueRecord::takeBack(moved), moved);

    IrInstruction* again = op(OP_ADD_V, {a, b});
    ValueRecord* repeat = ValueRecord::createForNumbering(again, context, moved);
    ASSERT_EQ(repeat, moved);
    survivor = nullptr;
    EXPECT_TRUE(repeat->findEquivalentOrInsert(*program, level, 0, &survivor));
    EXPECT_EQ(survivor, first);
    EXPECT_FALSE(again->isLive());
    EXPECT_TRUE(sum->isLive());
}

// Two phis of one block that merge the same values: the second is
// replaced by the first and counted as a replaced phi.
TEST_F(ValueRecordTest, EqualPhisOfABlockAreOne) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    ValueRecord* ra = ownRecord(*a, context);
    ValueRecord* rb = ownRecord(*b, context);
    IrInstruction* phis[2];
    for (IrInstruction*& phi : phis) {
        phi = body->prependInstruction(IrInstruction::create(OP_PHI, context));
        phi->setOperandDefinitionRaw(1, a, context);
        phi->setOperandDefinitionRaw(2, b, context);
        phi->srcCount = 2;
        setAttachedValue(*phi, 1, ra, context);
        setAttachedValue(*phi, 2, rb, context);
    }
    ValueRecord* first = ValueRecord::create(phis[1], context);
    EXPECT_FALSE(first->findEquivalentOrInsert(*program, level, level));
    ValueRecord* second = ValueRecord::create(phis[0], context);
    ValueRecord* survivor = nullptr;
    EXPECT_TRUE(second->findEquivalentOrInsert(*program, level, level, &survivor));
    EXPECT_EQ(survivor, first);
    EXPECT_FALSE(phis[0]->isLive());
    EXPECT_TRUE(phis[1]->isLive());
    EXPECT_EQ(program->transformCounters[COUNT_VALUE_REPLACED_PHI], 1);
    EXPECT_EQ(program->transformCounters[COUNT_VALUE_REPLACED_INSTRUCTION], 0);
}

// Writes nothing can read are removed: an opcode-116 instruction that
// writes no component, and an output write to SMB while the program has no
// indexed read (one anywhere in the program keeps it).
TEST_F(ValueRecordTest, DeadWritesAreRemoved) {
    IrInstruction* a = leaf();
    IrInstruction* nothing = op(OP_116, {a});
    nothing->operand(0).selector = WRITE_MASK_NONE;
    EXPECT_TRUE(ValueRecord::create(nothing, context)->findEquivalentOrInsert(*program, level, 0));
    EXPECT_FALSE(nothing->isLive());

    auto smbWrite = [&] {
        IrInstruction* write = op(OP_MOV, {a});
        write->makeOutputWrite(context, REGTYPE_SMB, 0);
        write->dstCount = 1;
        return write;
    };
    IrInstruction* unread = smbWrite();
    EXPECT_TRUE(ValueRecord::create(unread, context)->findEquivalentOrInsert(*program, level, 0));
    EXPECT_FALSE(unread->isLive());
    EXPECT_FALSE(program->outputList->contains(unread));
    EXPECT_EQ(program->transformCounters[COUNT_DEAD_WRITE_REMOVED], 2);

    // A later indexed read of the program keeps the write.
    numbering->finish();
    numbering = ValueNumbering::start(context, nullptr, nullptr);
    level = numbering->pushScope(body);
    IrInstruction* read = smbWrite();
    IrInstruction* load = op(OP_LOAD, {a, a});
    ASSERT_TRUE(load->isIndexedRead());
    EXPECT_FALSE(ValueRecord::create(read, context)->findEquivalentOrInsert(*program, level, 0));
    EXPECT_TRUE(read->isLive());
    EXPECT_TRUE(program->outputList->contains(read));
}

// A record is given back for reuse only when its instruction went and
// nothing else points at it: a table entry, a value node or a phi's
// incoming values keep it, as does a live instruction. A record given back
// is cleared when the next instruction takes it.
TEST_F(ValueRecordTest, OnlyARecordNothingKeepsIsGivenBack) {
    IrInstruction* a = leaf();
    IrInstruction* nothing = op(OP_116, {a});
    nothing->operand(0).selector = WRITE_MASK_NONE;
    ValueRecord* dead = ValueRecord::create(nothing, context);
    EXPECT_EQ(ValueRecord::takeBack(dead), nullptr) << "its instruction is still live";
    ASSERT_TRUE(dead->findEquivalentOrInsert(*program, level, 0));
    ASSERT_FALSE(nothing->isLive());
    EXPECT_EQ(dead->held, 0);
    EXPECT_EQ(ValueRecord::takeBack(dead), dead);
    EXPECT_EQ(attachedValue(*nothing, 0), nullptr) << "the removed instruction forgets it";

    IrInstruction* next = op(OP_ADD_V, {a, a});
    ValueRecord* reused = ValueRecord::createForNumbering(next, context, dead);
    EXPECT_EQ(reused, dead);
    EXPECT_EQ(reused->instruction, next);
    EXPECT_EQ(attachedValue(*next, 0), reused);
    EXPECT_EQ(reused->key.opcode, 0u);
    EXPECT_EQ(reused->result.value[0], VALUE_NOT_SET);
    EXPECT_EQ(reused->scopeHigh, -1);
    EXPECT_EQ(reused->factConstantSource, -1);

    // Each way of keeping a pointer to a record holds it.
    auto removedRecord = [&] {
        IrInstruction* in = op(OP_MUL_V, {a, a});
        ValueRecord* record = ValueRecord::create(in, context);
        in->remove(context);
        EXPECT_EQ(record->held, 0);
        return record;
    };
    ValueRecord* filed = removedRecord();
    numbering->insert(VALUE_TABLE_RESULT, level, filed);
    EXPECT_EQ(ValueRecord::takeBack(filed), nullptr) << "filed in a table";
    ValueRecord* withNode = removedRecord();
    numbering->newValueNode(withNode, 0);
    EXPECT_EQ(ValueRecord::takeBack(withNode), nullptr) << "a value node's record";
    ValueRecord* incoming = removedRecord();
    IrInstruction* phi = op(OP_PHI, {a, a});
    setAttachedValue(*phi, 1, incoming, context);
    EXPECT_EQ(ValueRecord::takeBack(incoming), nullptr) << "a phi's incoming value";
    EXPECT_EQ(attachedValue(*incoming->instruction, 0), incoming);
}

// A fact the block knows about a definition (a branch fact) gives readers
// in its scope the fact's values: the reader keys on them, and the
// definition's copy with the facts is filed in the scope's tables.
TEST_F(ValueRecordTest, FactsOfTheScopeGoIntoTheKey) {
    Block* inner = Block::create(context);
    program->insertBlockAfter(body, inner);
    IrInstruction* a = leaf();
    ValueRecord* ra = ownRecord(*a, context);
    ValueRecord* fact = ra->cloneHead();
    fact->result.value[0] = constantId(bitsOf(4.0f));
    fact->probeComponents[0] = 1;
    inner->branchFacts = IrPtrVector::create(context, IR_POOL_PASS);
    inner->branchFacts->push(fact);
    const int32_t innerLevel = numbering->pushScope(inner);

    IrInstruction* reader = inner->appendInstruction(IrInstruction::create(OP_ADD_V, context));
    reader->setOperandDefinitionRaw(1, a, context);
    reader->operand(1).selector = SWIZZLE_XXXX;
    reader->setOperandDefinitionRaw(2, a, context);
    reader->operand(2).selector = SWIZZLE_YYYY;
    reader->operand(0).selector = WRITE_MASK_X;
    ValueRecord* record = ValueRecord::create(reader, context);
    record->scopeHigh = innerLevel;
    record->scopeLow = 0;
    record->buildKey();
    EXPECT_EQ(record->key.sourceValue(1, 0), constantId(bitsOf(4.0f)));
    EXPECT_EQ(record->key.sourceValue(2, 0), ra->result.value[1]) << "y has no fact";
    EXPECT_NE(numbering->findComputation(ra, innerLevel, innerLevel), nullptr)
        << "the copy with the facts is filed in the scope";
    numbering->popScope();
    // Outside the scope the fact does not hold.
    record->scopeHigh = record->scopeLow = level;
    record->buildKey();
    EXPECT_EQ(record->key.sourceValue(1, 0), ra->result.value[0]);
}

// The rule loop: nothing without option 11; with it, the hooks in their
// order, the per-instruction step while it reports a change and at most 16
// times, and a refresh after each rule that changed something.
int ruleCalls[8];
std::vector<int> ruleOrder;
template <int N, bool Changes>
bool countingRule(ValueRecord*, IrContext&) {
    ++ruleCalls[N];
    ruleOrder.push_back(N);
    return Changes;
}

TEST_F(ValueRecordTest, RuleLoopRunsTheSimplifierHooks) {
    const ValueSimplifierHooks hooks{
        &countingRule<0, true>,  &countingRule<1, false>, &countingRule<2, false>,
        &countingRule<3, true>,  &countingRule<4, false>, &countingRule<5, false>,
        &countingRule<6, false>,
    };
    numbering->finish();
    numbering = ValueNumbering::start(context, &hooks, nullptr);
    level = numbering->pushScope(body);
    IrInstruction* a = leaf();
    ValueRecord* record = ValueRecord::create(op(OP_ADD_V, {a, a}), context);
    t.options = {9};
    std::memset(ruleCalls, 0, sizeof ruleCalls);
    ruleOrder.clear();
    EXPECT_FALSE(record->simplify());
    EXPECT_TRUE(ruleOrder.empty());
    t.options = {9, 11};
    EXPECT_TRUE(record->simplify());
    EXPECT_EQ(ruleCalls[0], 1);
    EXPECT_EQ(ruleCalls[3], 16) << "a step that always changes runs 16 times";
    EXPECT_EQ(ruleOrder.front(), 0);
    EXPECT_EQ(ruleOrder.back(), 6);
    EXPECT_EQ(ruleOrder[3], 3);
    // No hooks at all: the loop changes nothing and answers true.
    numbering->finish();
    numbering = ValueNumbering::start(context, nullptr, nullptr);
    level = numbering->pushScope(body);
    EXPECT_TRUE(ValueRecord::create(op(OP_ADD_V, {a, a}), context)->simplify());
}

// A scalar result replicates one value: a partial write whose kept
// components already hold that value writes them too (one rewrite each),
// loses its previous-value operand and is then the earlier value itself.
TEST_F(ValueRecordTest, ReplicatedResultTakesOverEqualKeptComponents) {
    IrInstruction* a = leaf();
    IrInstruction* whole = emit(OP_RECIP_CLAMP_S);
    link(whole, 1, a, SWIZZLE_XXXX);
    IrInstruction* partial = emit(OP_RECIP_CLAMP_S);
    link(partial, 1, a, SWIZZLE_XXXX);
    partial->operand(0).selector = WRITE_MASK_X;
    partial->setPreviousValueOperand(whole, true, context);
    partial->operand(2).selector = SWIZZLE_IDENTITY;
    ValueRecord* first = ValueRecord::create(whole, context);
    EXPECT_FALSE(first->findEquivalentOrInsert(*program, level, 0));
    ValueRecord* second = ValueRecord::create(partial, context);
    ValueRecord* survivor = nullptr;
    EXPECT_TRUE(second->findEquivalentOrInsert(*program, level, 0, &survivor));
    EXPECT_EQ(survivor, first);
    EXPECT_EQ(partial->operand(0).selector, WRITE_MASK_ALL);
    EXPECT_FALSE(partial->hasPreviousValue());
    EXPECT_EQ(program->transformCounters[COUNT_VALUE_REWRITE], 3);
    EXPECT_EQ(program->transformCounters[COUNT_PREVIOUS_VALUE_DROPPED], 1);
}

TEST_F(ValueRecordTest, ResultFromFirstSourceKeepsKeptComponents) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* move = op(OP_MOV, {a});
    move->operand(0).selector = 0x01010000;  // x y
    move->operand(1).selector = 0x00000001;  // y x x x
    move->setPreviousValueOperand(b, true, context);
    move->operand(2).selector = SWIZZLE_IDENTITY;
    ValueRecord* record = numbered(move);
    const ValueRecord* ra = ownRecord(*a, context);
    const ValueRecord* rb = ownRecord(*b, context);
    record->result.clear();
    record->resultFromFirstSource();
    EXPECT_EQ(record->result.value[0], ra->result.value[1]);
    EXPECT_EQ(record->result.value[1], ra->result.value[0]);
    EXPECT_EQ(record->result.value[2], rb->result.value[2]);
    EXPECT_EQ(record->result.value[3], rb->result.value[3]);
}

// The scoped tables' hash set: entries in the pass pool, the newest equal
// entry found first, and only entries filed under the same hash compared.
TEST(ValueTables, HashSetFindsTheNewestEntryOfAHash) {
    TestIrContext t;
    IrHashSet* set = IrHashSet::create(t.ctx, 2, IR_POOL_PASS);
    int values[40];
    for (int i = 0; i < 40; ++i) {
        values[i] = i % 4;
        set->insert(static_cast<uint32_t>(i % 4), &values[i]);
    }
    auto isTwo = [](void* e) { return *static_cast<int*>(e) == 2; };
    EXPECT_EQ(set->findLatest(2, isTwo), &values[38]);
    EXPECT_EQ(set->find(2, isTwo), &values[2]);
    EXPECT_EQ(set->findLatest(6, isTwo), nullptr) << "same bucket, other hash";
    EXPECT_EQ(set->size(), 40u);
}

TEST(ValuePredicates, GradientFreeFetchOpcodes) {
    EXPECT_EQ(gradientFreeFetchOpcode(OP_283), uint32_t{OP_277});
    EXPECT_EQ(gradientFreeFetchOpcode(OP_298), uint32_t{OP_296});
    EXPECT_EQ(gradientFreeFetchOpcode(OP_304), uint32_t{OP_301});
    EXPECT_EQ(gradientFreeFetchOpcode(OP_278), uint32_t{OP_SAMPLE_102});
}

// The numbering state hangs off the context only while it runs.
TEST(ValueNumberingState, StartAndFinishAttachToTheContext) {
    TestIrContext t;
    IrProgram* program = IrProgram::create(t.ctx, 0, true);
    t.ctx.program = program;
    ValueNumbering* vn = ValueNumbering::start(t.ctx, nullptr, nullptr);
    EXPECT_EQ(ValueNumbering::of(t.ctx), vn);
    EXPECT_EQ(vn->pushScope(program->entry), 0);
    EXPECT_EQ(vn->pushScope(program->exit), 1);
    vn->finish();
    EXPECT_EQ(vn->level(), -1);
    EXPECT_EQ(t.ctx.valueNumbering, nullptr);
}

}  // namespace
