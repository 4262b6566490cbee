// Combine hooks of the reducible fetches, the load and store and the memory
// access, and the load and store's address normalisation: each rule applied
// and refused, the option gates on the test target and on Varrow, the
// target's answers, and the meaning of the rewrites shown with the IR
// interpreter.
//
// The interpreter does not execute these loads and stores (it models
// scratch memory only), so their address is
// checked instead: the address value the access read before a rewrite
// equals the value it reads afterwards plus its immediate offset.
#include <cstdint>
#include <map>
#include <string>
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

// Option 133 pairs a store into memory (OP_371: address in source 1, data
// in source 2, the previous access in source 3) with the store it is chained
// after when their addresses lie less than 256 bytes apart: the later one
// becomes a paired store (OP_372: the lower address, the data at it, the
// data at the higher address, the distance in words in per-channel word 9,
// the earlier store's previous access in source 4) and the earlier one
// goes. The interpreter has no memory behind these stores, so the memory
// they leave is computed here from the values their operands read (the
// stores themselves run as opaque leaves) and compared before and after.
class PairTest : public MemoryRuleTest {
protected:
    PairTest() { t.options = {133}; }

    // A store of `data` (a fresh leaf when null) at `address` into LDS 0 at
    // the end of `block` (the body when null), chained after `previous`.
    IrInstruction* store(IrInstruction* address, IrInstruction* previous,
                         IrInstruction* data = nullptr, Block* block = nullptr) {
        if (data == nullptr) data = leaf();
        IrInstruction* s = (block != nullptr ? block : body)
                               ->appendInstruction(IrInstruction::create(OP_371, context));
        s->operand(0).kind = REGTYPE_LDS;
        s->operand(0).number = 0;
        s->operand(0).selector = WRITE_MASK_ALL;
        link(s, 1, address, SWIZZLE_XXXX);
        link(s, 2, data, SWIZZLE_XXXX);
        if (previous != nullptr) {
            s->srcCount = 3;
            link(s, 3, previous);
        }
        stores.push_back(s);
        return s;
    }
    IrInstruction* storeAt(int32_t address, IrInstruction* previous) {
        return store(intLiteral(address), previous);
    }
    IrInstruction* add(IrInstruction* base, int32_t constant) {
        IrInstruction* a = op(OP_IADD, {base, intLiteral(constant)});
        a->operand(0).selector = WRITE_MASK_X;
        link(a, 1, base, SWIZZLE_XXXX);
        link(a, 2, a->operandDefinition(2), SWIZZLE_XXXX);
        return a;
    }

    // The words the live stores leave in memory, in program order, on row
    // `row` of the table.
    std::map<uint32_t, uint32_t> memoryOn(size_t row) {
        IrInterpreter interpreter(context);
        const auto& words = ruleInputWords();
        for (size_t k = 0; k < leaves.size(); ++k) {
            uint32_t value[4];
            for (int c = 0; c < 4; ++c) value[c] = words[(row + 3 * k + c) % words.size()];
            interpreter.setLeafValue(leaves[k], value);
        }
        const uint32_t opaque[4] = {0, 0, 0, 0};
        for (IrInstruction* s : stores) interpreter.setLeafValue(s, opaque);
        const InterpreterResult r = interpreter.run(*program);
        EXPECT_TRUE(r.ok) << r.error;
        auto read = [&](const IrInstruction* in, int i) {
            const InterpreterValue* v = interpreter.valueOf(in->operandDefinition(i));
            const uint32_t c = selectorByte(in->operand(i).selector, 0);
            EXPECT_TRUE(v != nullptr && c < 4 && v->has(static_cast<int>(c))) << dump();
            return v != nullptr && c < 4 ? v->words[c] : 0u;
        };
        std::map<uint32_t, uint32_t> memory;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                if (!in->isLive()) continue;
                if (in->opcode() == OP_371) memory[read(in, 1)] = read(in, 2);
                if (in->opcode() == OP_372) {
                    memory[read(in, 1)] = read(in, 2);
                    memory[read(in, 1) + 4 * in->perChannel[9]] = read(in, 3);
                }
            }
        return memory;
    }

    // Combines `later` and checks that the memory the stores leave stays
    // on every row, that the program verifies and that its use counts hold.
    uint32_t combineKeepingMemory(IrInstruction* later) {
        std::vector<std::map<uint32_t, uint32_t>> before;
        for (size_t row = 0; row < ruleInputWords().size(); ++row) before.push_back(memoryOn(row));
        const uint32_t answer = combine(later);
        verify();
        expectUseCountsConsistent();
        for (size_t row = 0; row < before.size(); ++row)
            EXPECT_EQ(memoryOn(row), before[row]) << "row " << row << "\n" << dump();
        return answer;
    }

    std::vector<IrInstruction*> stores;
};

// Constant addresses 0 and 252 pair (distance 63 words); the earlier store
// at the lower address gives the pair its address and first value.
TEST_F(PairTest, ConstantAddressesLessThan256ApartPair) {
    IrInstruction* first = storeAt(0, nullptr);
    IrInstruction* second = storeAt(252, first);
    IrInstruction* firstData = first->operandDefinition(2);
    IrInstruction* secondData = second->operandDefinition(2);
    IrInstruction* low = first->operandDefinition(1);
    combineKeepingMemory(second);
    EXPECT_EQ(second->opcode(), OP_372);
    EXPECT_FALSE(first->isLive());
    EXPECT_EQ(second->srcCount, 3);
    EXPECT_EQ(second->operandDefinition(1), low);
    EXPECT_EQ(second->operandDefinition(2), firstData);
    EXPECT_EQ(second->operandDefinition(3), secondData);
    EXPECT_EQ(second->perChannel[9], 63u);
    EXPECT_EQ(counter(COUNT_MEMORY_ACCESSES_PAIRED), 1);
}

// When the later store has the lower address it keeps its address and
// value and takes the earlier one's value as its second.
TEST_F(PairTest, LaterStoreAtTheLowerAddressKeepsItsAddress) {
    IrInstruction* first = storeAt(252, nullptr);
    IrInstruction* second = storeAt(0, first);
    IrInstruction* firstData = first->operandDefinition(2);
    IrInstruction* secondData = second->operandDefinition(2);
    IrInstruction* low = second->operandDefinition(1);
    combineKeepingMemory(second);
    ASSERT_EQ(second->opcode(), OP_372);
    EXPECT_EQ(second->operandDefinition(1), low);
    EXPECT_EQ(second->operandDefinition(2), secondData);
    EXPECT_EQ(second->operandDefinition(3), firstData);
    EXPECT_EQ(second->perChannel[9], 63u);
}

// Addresses 256 or more apart, at the same address, or apart by a distance
// that is no whole number of words (the pair writes its second value whole
// words above the first) stay as they are.
TEST_F(PairTest, AddressesThatCannotPairStay) {
    struct Case {
        int32_t a, b;
    };
    for (const Case c : {Case{0, 256}, Case{256, 0}, Case{4, 4}, Case{0, 6}, Case{-8, 252}}) {
        SCOPED_TRACE(std::to_string(c.a) + " and " + std::to_string(c.b));
        newProgram();
        stores.clear();
        IrInstruction* first = storeAt(c.a, nullptr);
        IrInstruction* second = storeAt(c.b, first);
        EXPECT_EQ(combine(second), 0u);
        EXPECT_EQ(second->opcode(), OP_371);
        EXPECT_TRUE(first->isLive());
    }
    EXPECT_EQ(counter(COUNT_MEMORY_ACCESSES_PAIRED), 0);
}

// A base plus constants pairs with the same base (the pair's address is the
// lower add), and with the earlier store's address as the base itself;
// different bases do not pair.
TEST_F(PairTest, SameBasePlusConstantsPair) {
    IrInstruction* base = leaf();
    IrInstruction* lowAdd = add(base, 4);
    IrInstruction* first = store(lowAdd, nullptr);
    IrInstruction* second = store(add(base, 12), first);
    combineKeepingMemory(second);
    ASSERT_EQ(second->opcode(), OP_372);
    EXPECT_EQ(second->operandDefinition(1), lowAdd);
    EXPECT_EQ(second->perChannel[9], 2u);

    newProgram();
    stores.clear();
    IrInstruction* b = leaf();
    IrInstruction* plain = store(b, nullptr);
    IrInstruction* above = store(add(b, 12), plain);
    combineKeepingMemory(above);
    ASSERT_EQ(above->opcode(), OP_372);
    EXPECT_EQ(above->operandDefinition(1), b);
    EXPECT_EQ(above->perChannel[9], 3u);

    newProgram();
    stores.clear();
    IrInstruction* one = store(add(leaf(), 0), nullptr);
    IrInstruction* other = store(add(leaf(), 4), one);
    EXPECT_EQ(combine(other), 0u);
    EXPECT_EQ(other->opcode(), OP_371);
}

// In a chain of three, the pair takes the earliest store as its previous
// access.
TEST_F(PairTest, PairTakesTheEarlierStoresPreviousAccess) {
    IrInstruction* s0 = storeAt(100, nullptr);
    IrInstruction* s1 = storeAt(0, s0);
    IrInstruction* s2 = storeAt(8, s1);
    combineKeepingMemory(s2);
    ASSERT_EQ(s2->opcode(), OP_372);
    ASSERT_EQ(s2->srcCount, 4);
    EXPECT_EQ(s2->operandDefinition(4), s0);
    EXPECT_FALSE(s1->isLive());
    EXPECT_TRUE(s0->isLive());
}

// The earlier store moves to the later one's place, so the pair is formed
// only when nothing else reads the earlier store and both are in one block.
TEST_F(PairTest, EarlierStoreWithOtherReadersOrInAnotherBlockStays) {
    IrInstruction* first = storeAt(0, nullptr);
    IrInstruction* second = storeAt(4, first);
    IrInstruction* reader = op(OP_MOV, {first});  // another access of the chain
    (void)reader;
    EXPECT_EQ(combine(second), 0u);
    EXPECT_EQ(second->opcode(), OP_371);
    EXPECT_TRUE(first->isLive());

    newProgram();
    stores.clear();
    Block* next = Block::create(context);
    program->insertBlockAfter(body, next);
    body->removeEdge(program->exit);
    body->addEdge(next);
    next->addEdge(program->exit);
    IrInstruction* early = storeAt(0, nullptr);
    IrInstruction* late = store(intLiteral(4), early, nullptr, next);
    EXPECT_EQ(combine(late), 0u);
    EXPECT_EQ(late->opcode(), OP_371);
    EXPECT_TRUE(early->isLive());
    EXPECT_EQ(counter(COUNT_MEMORY_ACCESSES_PAIRED), 0);
}

// Without option 133 nothing pairs, and Varrow does not permit the option.
TEST_F(PairTest, NeedsOptionOneThirtyThreeWhichVarrowRefuses) {
    IrInstruction* first = storeAt(0, nullptr);
    IrInstruction* second = storeAt(252, first);
    t.options = {};
    EXPECT_EQ(combine(second), 0u);
    t.useVarrowTarget();
    t.options = {133};
    EXPECT_EQ(combine(second), 0u);
    EXPECT_EQ(second->opcode(), OP_371);
    EXPECT_TRUE(first->isLive());
    t.useTestTarget();
    combine(second);
    EXPECT_EQ(second->opcode(), OP_372);
}

}  // namespace
}  // namespace zel::test
