// Combine hooks of the reducible fetches, the load and store and the memory
// access, and the load and store's address normalisation: each rule applied
// and refused, the option gates on the test target and on Varrow, the
// target's answers, and the meaning of the rewrites shown with the IR
// interpreter.
//
// The interpreter does not execute loads and stores, so their address is
// checked instead: the address value the access read before a rewrite
// equals the value it reads afterwards plus its immediate offset.
#include <cstdint>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

constexpr uint32_t OFFSET_KIND_WORD = 4;
constexpr uint32_t OFFSET_VALUE_WORD = 5;

class MemoryRuleTest : public RuleFixture {
protected:
    MemoryRuleTest() {
        t.useTestTarget();
        t.options = {144};
    }

    // A load of `address` read through `swizzle`; the interpreter takes the
    // load as an opaque leaf, so the program runs up to its address.
    IrInstruction* load(IrInstruction* address, uint32_t swizzle = SWIZZLE_XXXX) {
        IrInstruction* array = leaf();
        IrInstruction* l = op(OP_LOAD, {array, address});
        link(l, 2, address, swizzle);
        leaves.push_back(l);
        exportValue(l, static_cast<int32_t>(leaves.size()));
        return l;
    }
    // A phi at the top of the body with one incoming value.
    IrInstruction* phiOf(IrInstruction* value) {
        IrInstruction* phi = IrInstruction::create(OP_PHI, context);
        phi->operand(0).number = phi->id;
        phi->operand(0).kind = REGTYPE_R;
        body->insertAfterPhis(phi);
        phi->srcCount = 1;
        phi->setOperandDefinition(1, value, true, context);
        phi->operand(1).selector = SWIZZLE_IDENTITY;
        return phi;
    }

    // The word that source 2 of `access` reads in position x, on the first
    // row of the table.
    uint32_t addressWord(const IrInstruction* access) {
        IrInterpreter interpreter(context);
        const auto& words = ruleInputWords();
        for (size_t k = 0; k < leaves.size(); ++k) {
            uint32_t value[4];
            for (int c = 0; c < 4; ++c) value[c] = words[(3 * k + c) % words.size()];
            interpreter.setLeafValue(leaves[k], value);
        }
        const InterpreterResult r = interpreter.run(*program);
        EXPECT_TRUE(r.ok) << r.error;
        const InterpreterValue* v = interpreter.valueOf(access->operandDefinition(2));
        if (v == nullptr) return 0xFFFFFFFFu;
        const uint32_t c = selectorByte(access->operand(2).selector, 0);
        return c < 4 && v->has(static_cast<int>(c)) ? v->words[c] : 0xFFFFFFFFu;
    }
};

// Fetches ---------------------------------------------------------------------------

// A fetch model in which a zero last coordinate and a missing one give the
// same texel: every result is x + 2y + 4(z + w), so moving z into w and
// dropping a w of 0.0 keep it.
void sumFetch(uint32_t, const uint32_t coordinates[4], uint32_t result[4]) {
    const float z = floatOf(coordinates[2]) + floatOf(coordinates[3]);
    const float v = floatOf(coordinates[0]) + 2.0f * floatOf(coordinates[1]) + 4.0f * z;
    for (int c = 0; c < 4; ++c) result[c] = bitsOf(v);
}

class FetchRuleTest : public MemoryRuleTest {
protected:
    FetchRuleTest() { t.options = {}; }  // the fetch rule has no option

    IrInstruction* fetchOf(uint32_t opcode, float w) {
        IrInstruction* coordinate = op(OP_MOV, {floatLiteral(0.5f, 0.25f, 0.75f, w)});
        IrInstruction* fetch = op(opcode, {coordinate});
        exportValue(fetch);
        return fetch;
    }
    std::vector<uint32_t> run() {
        IrInterpreter interpreter(context);
        interpreter.setFetchModel(sumFetch);
        const InterpreterResult r = interpreter.run(*program);
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<uint32_t> words;
        for (const InterpreterOutput& o : r.outputs)
            for (int c = 0; c < 4; ++c) words.push_back(o.value.words[c]);
        return words;
    }
};

// The interpreter reads a fetch's coordinates as for a texture of unknown
// kind (x, y and z), so the reduced 280, which leaves z unused, is checked
// by its shape here; the reduction without the move is run below.
TEST_F(FetchRuleTest, FetchWithNegativeZeroLastCoordinateIsReduced) {
    IrInstruction* fetch = fetchOf(OP_282, -0.0f);
    EXPECT_EQ(combine(fetch), 0u);
    EXPECT_EQ(fetch->opcode(), OP_280);
    EXPECT_EQ(fetch->operand(1).selector, 0x02040100u);  // old z in position w
    verify();
    EXPECT_EQ(counter(COUNT_FETCH_COORDINATE_REDUCED), 1);
}

TEST_F(FetchRuleTest, FetchThatKeepsNoThirdCoordinateDropsItsLast) {
    IrInstruction* fetch = fetchOf(OP_278, 0.0f);
    const std::vector<uint32_t> before = run();
    EXPECT_EQ(combine(fetch), 0u);
    EXPECT_EQ(fetch->opcode(), OP_279);
    EXPECT_EQ(fetch->operand(1).selector, 0x04020100u);
    EXPECT_EQ(run(), before);
    verify();
}

TEST_F(FetchRuleTest, FetchStaysWithANonZeroCoordinateOrWithoutTheReducedOpcode) {
    IrInstruction* half = fetchOf(OP_282, 0.5f);
    EXPECT_EQ(combine(half), 0u);
    EXPECT_EQ(half->opcode(), OP_282);
    // The target does not implement the reduced opcode.
    t.target.allOpcodes = false;
    IrInstruction* zero = fetchOf(OP_303, 0.0f);
    EXPECT_EQ(combine(zero), 0u);
    EXPECT_EQ(zero->opcode(), OP_303);
    // Varrow implements no such opcode (its property records have none).
    t.useVarrowTarget();
    EXPECT_EQ(combine(zero), 0u);
    EXPECT_EQ(zero->opcode(), OP_303);
    t.useTestTarget();
    EXPECT_EQ(combine(zero), 0u);
    EXPECT_EQ(zero->opcode(), OP_302);
    EXPECT_EQ(counter(COUNT_FETCH_COORDINATE_REDUCED), 1);
}

// Load and store offsets -------------------------------------------------------------------

TEST_F(MemoryRuleTest, NonNegativeAddressPlusLiteralTakesTheOffset) {
    // x = 2 * i + 1 with i from a phi of a non-negative literal.
    IrInstruction* i = phiOf(intLiteral(3));
    IrInstruction* x = op(OP_IADD, {op(OP_IMUL, {i, intLiteral(2)}), intLiteral(1)});
    IrInstruction* add = op(OP_IADD, {x, intLiteral(4)});
    IrInstruction* access = load(add);
    const uint32_t before = addressWord(access);
    EXPECT_EQ(combine(access), COMBINE_AGAIN);
    EXPECT_EQ(access->operandDefinition(2), x);
    EXPECT_EQ(access->perChannel[OFFSET_KIND_WORD],
              static_cast<uint32_t>(REGTYPE_LOAD_STORE_OFFSET));
    EXPECT_EQ(access->perChannel[OFFSET_VALUE_WORD], 4u);
    EXPECT_EQ(addressWord(access) + 4u, before);
    EXPECT_FALSE(add->isLive());
    verify();
    expectUseCountsConsistent();
    EXPECT_EQ(counter(COUNT_ADDRESS_OFFSET_FOLDED), 1);
}

// a[(x + 1) + 2]: the hook runs again after a fold and the offsets add up.
TEST_F(MemoryRuleTest, RepeatedFoldsAddTheirOffsets) {
    IrInstruction* x = op(OP_IMUL, {intLiteral(3), intLiteral(5)});
    IrInstruction* inner = op(OP_IADD, {x, intLiteral(1)});
    IrInstruction* outer = op(OP_IADD, {inner, intLiteral(2)});
    IrInstruction* access = load(outer);
    const uint32_t before = addressWord(access);
    EXPECT_EQ(runCombineHooks(nullptr, 0, *access, context) & COMBINE_AGAIN, 0u);
    EXPECT_EQ(access->operandDefinition(2), x);
    EXPECT_EQ(access->perChannel[OFFSET_VALUE_WORD], 3u);
    EXPECT_EQ(addressWord(access) + 3u, before);
    verify();
    expectUseCountsConsistent();
}

TEST_F(MemoryRuleTest, AddressOffsetRefusals) {
    IrInstruction* x = op(OP_IMUL, {intLiteral(3), intLiteral(5)});
    IrInstruction* y = op(OP_IMUL, {intLiteral(2), intLiteral(2)});
    // A negative literal.
    IrInstruction* negative = load(op(OP_IADD, {x, intLiteral(-4)}));
    // A constant side that is no literal: it would be dropped from the
    // address.
    IrInstruction* variableSides = load(op(OP_IADD, {x, y}));
    // A variable side that can be negative: 1 + (-7) read from two
    // components of one literal (each component is proven on its own).
    IrInstruction* pair = intLiteral(1, -7, 0, 0);
    IrInstruction* mixed = op(OP_IADD, {pair, pair});
    link(mixed, 1, pair, SWIZZLE_XXXX);
    link(mixed, 2, pair, SWIZZLE_YYYY);
    IrInstruction* negativeSum = load(op(OP_IADD, {mixed, intLiteral(4)}));
    // A sign-bit modifier inside the proof.
    IrInstruction* flipped = op(OP_IADD, {intLiteral(2), intLiteral(3)});
    flipped->operand(2).setFlags(OPERAND_NEGATE, true);
    IrInstruction* modified = load(op(OP_IADD, {flipped, intLiteral(4)}));
    // An address read in y.
    IrInstruction* inY = load(op(OP_IADD, {x, intLiteral(4)}), SWIZZLE_YYYY);
    for (IrInstruction* access : {negative, variableSides, negativeSum, modified, inY}) {
        IrInstruction* before = access->operandDefinition(2);
        EXPECT_EQ(combine(access), 0u);
        EXPECT_EQ(access->operandDefinition(2), before);
        EXPECT_EQ(access->perChannel[OFFSET_KIND_WORD], 0u);
    }
    EXPECT_EQ(counter(COUNT_ADDRESS_OFFSET_FOLDED), 0);
}

TEST_F(MemoryRuleTest, AddressOffsetNeedsOptionOneFortyFourWhichVarrowRefuses) {
    IrInstruction* x = op(OP_IMUL, {intLiteral(3), intLiteral(5)});
    IrInstruction* access = load(op(OP_IADD, {x, intLiteral(4)}));
    t.options = {};
    EXPECT_EQ(combine(access), 0u);
    t.useVarrowTarget();
    t.options = {144};
    EXPECT_EQ(combine(access), 0u);
    EXPECT_NE(access->operandDefinition(2), x);
    t.useTestTarget();
    EXPECT_EQ(combine(access), COMBINE_AGAIN);
    EXPECT_EQ(access->operandDefinition(2), x);
}

TEST_F(MemoryRuleTest, StoreTakesTheOffsetToo) {
    IrInstruction* x = op(OP_IMUL, {intLiteral(3), intLiteral(5)});
    IrInstruction* store = op(OP_STORE, {leaf(), op(OP_IADD, {intLiteral(8), x})});
    link(store, 2, store->operandDefinition(2), SWIZZLE_XXXX);
    EXPECT_EQ(combine(store), COMBINE_AGAIN);
    EXPECT_EQ(store->operandDefinition(2), x);
    EXPECT_EQ(store->perChannel[OFFSET_VALUE_WORD], 8u);
    verify();
    expectUseCountsConsistent();
}

// Address normalisation -----------------------------------------------------------------------

class AddressMoveTest : public MemoryRuleTest {
protected:
    AddressMoveTest() {
        // Integer add and multiply run on the vector unit.
        t.target.properties.resize(OP_IMUL + 1);
        t.target.properties[OP_IADD].flags = OPCODE_VECTOR_UNIT;
        t.target.properties[OP_IMUL].flags = OPCODE_VECTOR_UNIT;
    }
    int normalise(IrInstruction* access) {
        return normaliseIndexSource(*access->descriptor, *access, context);
    }
};

// An address computed in y and moved into x: the computation moves to x,
// its other readers follow it, and the access reads it directly.
TEST_F(AddressMoveTest, ComputationInYMovesIntoX) {
    IrInstruction* a = leaf();
    IrInstruction* product = op(OP_IMUL, {a, intLiteral(3)});
    product->operand(0).selector = WRITE_MASK_Y;
    link(product, 1, a, 0x04040104);
    link(product, 2, product->operandDefinition(2), 0x04040104);
    IrInstruction* move = op(OP_MOV, {product});
    move->operand(0).selector = WRITE_MASK_X;
    link(move, 1, product, 0x04040401);
    IrInstruction* reader = op(OP_IADD, {product, intLiteral(1)});
    link(reader, 1, product, SWIZZLE_YYYY);
    exportValue(reader, 0);
    IrInstruction* access = load(move);
    const uint32_t before = addressWord(access);
    expectMeaningKept([&] { EXPECT_EQ(normalise(access), 0); });
    EXPECT_EQ(access->operandDefinition(2), product);
    EXPECT_EQ(product->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(reader->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(addressWord(access), before);
    expectUseCountsConsistent();
}

// With an add of a literal on the way, the add computes in x as well.
TEST_F(AddressMoveTest, AddOfALiteralFollowsTheComputation) {
    IrInstruction* a = leaf();
    IrInstruction* product = op(OP_IMUL, {a, a});
    product->operand(0).selector = WRITE_MASK_Z;
    link(product, 1, a, 0x04000404);
    link(product, 2, a, 0x04000404);
    IrInstruction* add = op(OP_IADD, {intLiteral(4), product});
    add->operand(0).selector = WRITE_MASK_Y;
    link(add, 2, product, 0x04040204);
    IrInstruction* move = op(OP_MOV, {add});
    move->operand(0).selector = WRITE_MASK_X;
    link(move, 1, add, 0x04040401);
    IrInstruction* access = load(move);
    const uint32_t before = addressWord(access);
    expectMeaningKept([&] { EXPECT_EQ(normalise(access), 0); });
    EXPECT_EQ(access->operandDefinition(2), add);
    EXPECT_EQ(add->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(product->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(addressWord(access), before);
    expectUseCountsConsistent();
}

// A scalar computation that replicates its one result moves to x with its
// sources as they are.
TEST_F(AddressMoveTest, ReplicatedComputationMovesWithoutItsSources) {
    t.target.properties[OP_EXP_IEEE_S].flags = OPCODE_SCALAR_UNIT | OPCODE_REPLICATED_RESULT;
    IrInstruction* a = leaf();
    IrInstruction* scalar = op(OP_EXP_IEEE_S, {a});
    scalar->operand(0).selector = WRITE_MASK_Y;
    IrInstruction* move = op(OP_MOV, {scalar});
    move->operand(0).selector = WRITE_MASK_X;
    link(move, 1, scalar, 0x04040401);
    IrInstruction* access = load(move);
    const uint32_t before = addressWord(access);
    expectMeaningKept([&] { EXPECT_EQ(normalise(access), 0); });
    EXPECT_EQ(access->operandDefinition(2), scalar);
    EXPECT_EQ(scalar->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(scalar->operand(1).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(addressWord(access), before);
    expectUseCountsConsistent();
}

TEST_F(AddressMoveTest, ComputationWithAnotherKindOfReaderStays) {
    IrInstruction* a = leaf();
    IrInstruction* product = op(OP_IMUL, {a, a});
    product->operand(0).selector = WRITE_MASK_Y;
    IrInstruction* move = op(OP_MOV, {product});
    move->operand(0).selector = WRITE_MASK_X;
    link(move, 1, product, 0x04040401);
    exportValue(product, 0, SWIZZLE_YYYY);  // an export is no vector ALU reader
    IrInstruction* access = load(move);
    EXPECT_EQ(normalise(access), 0);
    EXPECT_EQ(access->operandDefinition(2), move);
    EXPECT_EQ(product->operand(0).selector, WRITE_MASK_Y);
    // Without option 144 nothing is looked at.
    t.options = {};
    EXPECT_EQ(normalise(access), 0);
}

// Memory accesses ---------------------------------------------------------------------------------

// The pairing form is not settled, so option 133 pairs nothing yet; the hook
// answers 0 and leaves both reads.
TEST_F(MemoryRuleTest, MemoryReadsAreNotPairedYet) {
    t.options = {133};
    IrInstruction* first = op(OP_371, {intLiteral(0), leaf()});
    IrInstruction* second = op(OP_371, {intLiteral(252), leaf()});
    second->srcCount = 3;
    second->setOperandDefinition(3, first, true, context);
    EXPECT_EQ(combine(second), 0u);
    EXPECT_EQ(second->opcode(), OP_371);
    EXPECT_TRUE(first->isLive());
    EXPECT_EQ(counter(COUNT_MEMORY_ACCESSES_PAIRED), 0);
}

}  // namespace
}  // namespace zel::test
