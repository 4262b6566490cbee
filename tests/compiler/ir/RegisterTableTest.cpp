// Registers, the register table and literal constants.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opt/LatePasses.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

uint32_t bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

int expectAbort(auto&& f) {
    try {
        f();
    } catch (const IrAbort& e) {
        return e.code;
    }
    return 0;
}

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override { program = IrProgram::create(t.ctx, 1, true); }
    RegisterTable& table() { return *program->registers; }
    TestIrContext t;
    IrProgram* program = nullptr;
};

TEST_F(RegisterTest, PairedCompilesNumberOutputsAndConstantsApart) {
    struct Case {
        bool paired;
        uint32_t flags;
        uint32_t type;
        int32_t number;
        int32_t expected;
    };
    const Case cases[] = {
        // The primary (no role flag) moves its outputs by 32.
        {true, 0, REGTYPE_PIVO, 3, 35},
        {true, 0, REGTYPE_K, 2, 2},
        // The secondary (any role flag) numbers its constants behind the
        // primary's.
        {true, 0x20000, REGTYPE_K, 2, 12},
        {true, 0x100000, REGTYPE_K, 0, 10},
        {true, 0x200000, REGTYPE_PIVO, 3, 3},
        {true, 0x200000, REGTYPE_K, -4, -4},
        // Numbers taken as given (flag 0x1), and unpaired compiles.
        {true, 0x1, REGTYPE_PIVO, 3, 3},
        {true, 0x20001, REGTYPE_K, 2, 2},
        {false, 0, REGTYPE_PIVO, 3, 3},
        {false, 0x20000, REGTYPE_K, 2, 2},
    };
    for (const Case& c : cases) {
        TestIrContext context;
        context.ctx.pairedInputDescriptions = c.paired;
        IrProgram* p = IrProgram::create(context.ctx, 0, true);
        p->flags = c.flags;
        p->pairedConstantBase = 9;
        EXPECT_EQ(p->isPairedPrimary(), c.paired && (c.flags & 0x320000) == 0);
        EXPECT_EQ(p->isPairedSecondary(), c.paired && (c.flags & 0x320000) != 0);
        IlRegister* r = p->registers->findOrCreate(c.type, c.number, 0);
        EXPECT_EQ(r->number, c.expected)
            << c.paired << " " << c.flags << " " << c.type << " " << c.number;
        EXPECT_EQ(p->registers->findOrCreate(c.type, c.number, 0), r)
            << "found again under the same number";
    }
}

TEST_F(RegisterTest, IdentityIsTypeNumberAndExtra) {
    IlRegister* r5 = table().findOrCreate(REGTYPE_R, 5, 0);
    EXPECT_EQ(table().findOrCreate(REGTYPE_R, 5, 0), r5);
    EXPECT_NE(table().findOrCreate(REGTYPE_R, 5, 1), r5);
    EXPECT_NE(table().findOrCreate(REGTYPE_RT, 5, 0), r5);
    EXPECT_EQ(table().find(REGTYPE_R, 6, 0), nullptr);
    // Enough registers to grow the set keep their identities.
    for (int n = 0; n < 200; ++n) table().findOrCreate(REGTYPE_R, 100 + n, 0);
    EXPECT_EQ(table().find(REGTYPE_R, 5, 0), r5);
    EXPECT_EQ(table().find(REGTYPE_R, 250, 0)->number, 250);

    table().positionOutputNumber = 3;
    IlRegister* position = table().findOrCreate(REGTYPE_PIVO, 3, 0);
    EXPECT_EQ(position->type, uint32_t{REGTYPE_EP});
    EXPECT_EQ(position->number, 0);
}

TEST_F(RegisterTest, ConstantLimitsRaiseTheirErrors) {
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_C, 255, 0); }), 0);
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_C, 256, 0); }),
              IR_ERROR_FLOAT_CONSTANT_INDEX);
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_KI, 31, 0); }), 0);
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_KI, 32, 0); }),
              IR_ERROR_INT_CONSTANT_INDEX);
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_B, 256, 0); }),
              IR_ERROR_BOOL_CONSTANT_INDEX);
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_I, 40, 0); }),
              IR_ERROR_INT_CONSTANT_INDEX);
    // Option 4 moves an I register to a KI slot the target hands out.
    t.options.push_back(4);
    IlRegister* i3 = table().findOrCreate(REGTYPE_I, 3, 0);
    EXPECT_TRUE(i3->isRemapped());
    EXPECT_EQ(i3->operandNumber(), 100);
    // A constant register declares itself in ENTRY.
    IlRegister* c7 = table().findOrCreate(REGTYPE_C, 7, 0);
    ASSERT_NE(c7->declaration, nullptr);
    EXPECT_EQ(c7->declaration->owner, program->entry);
    EXPECT_EQ(c7->definitions->at(0), c7->declaration);
    EXPECT_EQ(c7->declaration->operand(0).number, 7);
    // Thread-id registers need a thread-id input, which this target lacks.
    EXPECT_EQ(expectAbort([&] { table().findOrCreate(REGTYPE_I_TID, 0, 0); }),
              IR_ERROR_NO_THREAD_ID_INPUT);
}

TEST_F(RegisterTest, UsesAreListedOncePerInstruction) {
    IlRegister* r5 = table().findOrCreate(REGTYPE_R, 5, 0);
    IrInstruction* mad = IrInstruction::create(OP_MULADD_V, t.ctx);
    for (int i = 1; i <= 3; ++i) {
        mad->bindOperandRegister(i, i == 2 ? table().findOrCreate(REGTYPE_R, 6, 0) : r5);
        r5->addUse(i, mad);
    }
    EXPECT_EQ(r5->uses->size(), 1u);
}

TEST_F(RegisterTest, ExportsAndInterpolators) {
    IlRegister* ec0 = table().findOrCreate(REGTYPE_EC, 0, 0);
    IlRegister* ec1 = table().findOrCreate(REGTYPE_EC, 1, 0);
    EXPECT_EQ(program->colorExport0, ec0->outputInstruction());
    EXPECT_EQ(ec1->outputInstruction()->owner, program->exit);
    ASSERT_NE(ec1->valueTemporary, nullptr);
    EXPECT_LT(ec1->valueTemporary->number, 0);
    EXPECT_EQ(ec1->outputInstruction()->operand(1).reg, ec1->valueTemporary);
    // Writing the export writes its temporary and marks the channels.
    ec1->outputInstruction()->operand(0).selector = WRITE_MASK_NONE;
    EXPECT_EQ(ec1->valueRegister(0x01010000, t.ctx), ec1->valueTemporary);
    EXPECT_EQ(ec1->outputInstruction()->operand(0).selector, 0x01010000u);

    // A pixel program declares interpolated inputs in ENTRY.
    IlRegister* in = table().findOrCreate(REGTYPE_IN, 2, 0);
    ASSERT_NE(in->declaration, nullptr);
    EXPECT_EQ(in->declaration->opcode(), OP_INPUT_DECL);
    EXPECT_EQ(in->declaration->owner, program->entry);
}

// The hash set keeps every bucket in filing order through growth (the
// bucket array doubles at two entries a bucket) and removals from the
// front, middle and back of a chain: find answers the oldest equal entry,
// findLatest the newest, forEach visits bucket by bucket, oldest first.
TEST(HashSet, BucketsStayInFilingOrderThroughGrowthAndRemoval) {
    TestIrContext t;
    IrHashSet* set = IrHashSet::create(t.ctx, 2);
    int values[64];
    for (int i = 0; i < 64; ++i) {
        values[i] = i;
        set->insert(static_cast<uint32_t>(i % 8), &values[i]);
    }
    EXPECT_EQ(set->size(), 64u);
    auto any = [](void*) { return true; };
    EXPECT_EQ(set->find(3, any), &values[3]);
    EXPECT_EQ(set->findLatest(3, any), &values[59]);
    EXPECT_EQ(set->find(11, any), nullptr) << "no entry filed under the hash";

    EXPECT_TRUE(set->removeFirst(3, &values[3]));    // front of its chain
    EXPECT_TRUE(set->removeFirst(3, &values[27]));   // middle
    EXPECT_TRUE(set->removeFirst(3, &values[59]));   // back
    EXPECT_FALSE(set->removeFirst(3, &values[59]));  // gone already
    EXPECT_FALSE(set->removeFirst(4, &values[3]));   // filed under another hash
    EXPECT_EQ(set->size(), 61u);
    EXPECT_EQ(set->find(3, any), &values[11]);
    EXPECT_EQ(set->findLatest(3, any), &values[51]);

    // Thirty-two buckets by now, hashes 0-7 in buckets 0-7: the visit goes
    // hash by hash, each in filing order.
    std::vector<int> seen;
    set->forEach([&](void* e) { seen.push_back(*static_cast<int*>(e)); });
    std::vector<int> expected;
    for (int h = 0; h < 8; ++h)
        for (int i = h; i < 64; i += 8)
            if (i != 3 && i != 27 && i != 59) expected.push_back(i);
    EXPECT_EQ(seen, expected);
    auto isOdd = [](void* e) { return *static_cast<int*>(e) % 2 == 1; };
    EXPECT_EQ(set->find(2, isOdd), nullptr) << "match sees only entries of the hash";
}

// Entries reserved before the first filing are one array: filing up to
// that many asks the pool for nothing more (the bucket array stays, at two
// entries a bucket), and the next entry doubles the array with every
// entry kept. A second reservation, once entries exist, changes nothing.
TEST(HashSet, ReservedEntriesAreFiledWithoutANewArray) {
    static int allocations = 0;
    TestIrContext t;
    t.ctx.allocate = [](void* h, int pool, size_t bytes) {
        ++allocations;
        return static_cast<TestIrContext*>(h)->host.allocate(pool, bytes);
    };
    IrHashSet* set = IrHashSet::create(t.ctx, 16, IR_POOL_PASS);
    allocations = 0;
    set->reserveEntries(24);
    EXPECT_EQ(allocations, 1);
    int values[25];
    for (int i = 0; i < 24; ++i) set->insert(static_cast<uint32_t>(i), &values[i]);
    EXPECT_EQ(allocations, 1) << "filed into the reserved array";
    set->reserveEntries(100);
    EXPECT_EQ(allocations, 1) << "entries exist already";
    set->insert(24, &values[24]);
    EXPECT_EQ(allocations, 2) << "the array doubles";
    auto any = [](void*) { return true; };
    for (int i = 0; i < 25; ++i) EXPECT_EQ(set->find(static_cast<uint32_t>(i), any), &values[i]);
    EXPECT_EQ(set->size(), 25u);
}

TEST(LiteralHelpers, HashAndOrder) {
    EXPECT_EQ(literalKeyHash(8), 2u);
    EXPECT_EQ(literalKeyHash(0x80000000u), 30u);
    EXPECT_EQ(literalKeyHash(5), 5u);
    EXPECT_EQ(literalKeyHash(0), 0u);
    const LiteralComponent plusZero{LITERAL_FLOAT, 0x00000000},
        minusZero{LITERAL_FLOAT, 0x80000000};
    const LiteralComponent nan{LITERAL_FLOAT, 0x7FC00000}, one{LITERAL_FLOAT, bits(1.0f)};
    EXPECT_FALSE(literalComponentLess(plusZero, minusZero));
    EXPECT_FALSE(literalComponentLess(minusZero, plusZero));
    EXPECT_FALSE(literalComponentLess(nan, one));
    EXPECT_FALSE(literalComponentLess(one, nan));
    EXPECT_TRUE(literalComponentLess(LiteralComponent{LITERAL_INTEGER, 0xFFFFFFFF}, one) == false);
    EXPECT_TRUE(literalComponentLess(LiteralComponent{LITERAL_FLOAT, bits(-1.0f)}, one));
    EXPECT_TRUE(literalComponentLess(one, LiteralComponent{LITERAL_INTEGER, 0}));  // kind first
}

// The sorted form of a literal: its distinct components (equal kind and
// bits), largest first, and which of them each component reads. One value
// in all four components is one distinct component; a component that
// differs only in kind or in the sign of a zero is another.
TEST(LiteralHelpers, SortedFormOfALiteral) {
    const LiteralComponent one{LITERAL_FLOAT, bits(1.0f)}, two{LITERAL_FLOAT, bits(2.0f)},
        half{LITERAL_FLOAT, bits(0.5f)}, plusZero{LITERAL_FLOAT, 0x00000000},
        minusZero{LITERAL_FLOAT, 0x80000000}, oneBits{LITERAL_INTEGER, bits(1.0f)};
    struct Case {
        LiteralComponent pairs[4];
        int n;
        LiteralComponent sorted[2];
        int position[4];
    };
    const Case cases[] = {
        {{one, one, one, one}, 1, {one, {}}, {0, 0, 0, 0}},
        {{oneBits, oneBits, oneBits, oneBits}, 1, {oneBits, {}}, {0, 0, 0, 0}},
        {{one, one, one, oneBits}, 2, {oneBits, one}, {1, 1, 1, 0}},
        {{plusZero, plusZero, plusZero, minusZero}, 2, {plusZero, minusZero}, {0, 0, 0, 1}},
        {{two, half, two, half}, 2, {two, half}, {0, 1, 0, 1}},
        {{half, two, half, two}, 2, {two, half}, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        const SortedLiteral s = sortLiteral(c.pairs);
        const int index = static_cast<int>(&c - cases);
        ASSERT_EQ(s.n, c.n) << index;
        for (int k = 0; k < 4; ++k) {
            const LiteralComponent expected = k < c.n ? c.sorted[k] : LiteralComponent{};
            EXPECT_EQ(s.sorted[k].kind, expected.kind) << index << " component " << k;
            EXPECT_EQ(s.sorted[k].value, expected.value) << index << " component " << k;
            EXPECT_EQ(s.position[k], c.position[k]) << index << " position " << k;
        }
    }
}

// Literals in linked form: one declaration serves every subset of its
// values in any order.
class LiteralTest : public RegisterTest {
protected:
    void SetUp() override {
        RegisterTest::SetUp();
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
    }
    IrInstruction* readFloats(float x, float y, float z, float w) {
        IrInstruction* mov = IrInstruction::create(OP_MOV, t.ctx);
        const float v[4] = {x, y, z, w};
        setFloatLiteralOperand(*mov, t.ctx, 1, v);
        return mov;
    }
    int literalDeclarations() const {
        int n = 0;
        for (void* p : *program->literalDefinitions)
            n += static_cast<IrInstruction*>(p)->isLive() &&
                 static_cast<IrInstruction*>(p)->operand(0).kind == REGTYPE_K;
        return n;
    }
};

// The source's old swizzle decides only which positions are used: each
// used position p reads the literal's component p, an unused one stays
// unused. (A scalar-unit source that read w everywhere reads x, y, z, w of
// the new literal in positions x, y, z, w.)
TEST_F(LiteralTest, PositionPReadsComponentPOfTheLiteral) {
    IrInstruction* mov = IrInstruction::create(OP_MOV, t.ctx);
    mov->operand(1).selector = 0x03030303;
    const float v[4] = {4.0f, 3.0f, 2.0f, 1.0f};
    setFloatLiteralOperand(*mov, t.ctx, 1, v);
    IrInstruction* decl = mov->operandDefinition(1);
    ASSERT_NE(decl, nullptr);
    for (int p = 0; p < 4; ++p) {
        const uint32_t s = selectorByte(mov->operand(1).selector, p);
        ASSERT_LT(s, 4u) << p;
        EXPECT_EQ(decl->literalValue(static_cast<int>(s)), bits(v[p])) << p;
    }

    IrInstruction* partial = IrInstruction::create(OP_MOV, t.ctx);
    partial->operand(1).selector = 0x04000401;  // y in x, x in z, w and y unused
    setFloatLiteralOperand(*partial, t.ctx, 1, v);
    const uint32_t swizzle = partial->operand(1).selector;
    EXPECT_EQ(selectorByte(swizzle, 1), 4u);
    EXPECT_EQ(selectorByte(swizzle, 3), 4u);
    IrInstruction* d = partial->operandDefinition(1);
    EXPECT_EQ(d->literalValue(static_cast<int>(selectorByte(swizzle, 0))), bits(4.0f));
    EXPECT_EQ(d->literalValue(static_cast<int>(selectorByte(swizzle, 2))), bits(2.0f));
}

TEST_F(LiteralTest, DeduplicatesAcrossOrderAndSubsets) {
    IrInstruction* a = readFloats(0.5f, 1.0f, 0.5f, 1.0f);
    IrInstruction* decl = a->operandDefinition(1);
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(decl->literalValue(0), bits(1.0f));  // sorted, larger first
    EXPECT_EQ(decl->literalValue(1), bits(0.5f));
    EXPECT_EQ(decl->literalDefinedBits(), 0x3u);
    EXPECT_EQ(a->operand(1).selector, 0x00010001u);  // (y, x, y, x)
    EXPECT_EQ(decl->owner, program->entry);
    EXPECT_LT(decl->operand(0).number, 0);

    IrInstruction* b = readFloats(0.5f, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(b->operandDefinition(1), decl);
    EXPECT_EQ(b->operand(1).selector, 0x01010101u);
    IrInstruction* c = readFloats(1.0f, 0.5f, 0.5f, 1.0f);
    EXPECT_EQ(c->operandDefinition(1), decl);
    EXPECT_EQ(c->operand(1).selector, 0x00010100u);
    EXPECT_EQ(decl->useCount(*program), 3);
    EXPECT_EQ(literalDeclarations(), 1);

    // A three-value declaration answers a request for two of its values,
    // the first and the last, in reverse order.
    IrInstruction* d = readFloats(3.0f, 2.0f, 1.0f, 3.0f);
    IrInstruction* wide = d->operandDefinition(1);
    IrInstruction* e = readFloats(1.0f, 3.0f, 1.0f, 3.0f);
    EXPECT_EQ(e->operandDefinition(1), wide);
    EXPECT_EQ(e->operand(1).selector, 0x00020002u);  // (z, x, z, x)
    EXPECT_EQ(literalDeclarations(), 2);
}

// Float and integer literals with the same bits share a component (the
// constant store takes raw bits); unused positions stay unused.
TEST_F(LiteralTest, SharesEqualBitsAcrossFloatAndIntegerAndKeepsUnusedPositions) {
    IrInstruction* f = readFloats(1.0f, 1.0f, 1.0f, 1.0f);
    IrInstruction* i = IrInstruction::create(OP_MOV, t.ctx);
    const int32_t v[4] = {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000};
    i->operand(1).selector = 0x04040000;  // reads x and y only
    setIntLiteralOperand(*i, t.ctx, 1, v);
    EXPECT_EQ(i->operandDefinition(1), f->operandDefinition(1));
    EXPECT_EQ(i->operand(1).selector, 0x04040000u);
}

// Regression: a driver-constant request used to be answered by an ordinary
// literal with the same bits, reading a constant instead of the value the
// driver supplies at draw time.
TEST_F(LiteralTest, DriverConstantNeverMatchesAnOrdinaryLiteral) {
    IrInstruction* i = IrInstruction::create(OP_MOV, t.ctx);
    const int32_t eleven[4] = {11, 11, 11, 11};
    setIntLiteralOperand(*i, t.ctx, 1, eleven);
    IrInstruction* d = IrInstruction::create(OP_MOV, t.ctx);
    const uint32_t biasX[4] = {11, 11, 11, 11};  // unit 0, viewport_bias_x
    setDriverConstantOperand(*d, t.ctx, 1, biasX);
    ASSERT_NE(d->operandDefinition(1), nullptr);
    EXPECT_NE(d->operandDefinition(1), i->operandDefinition(1));
    EXPECT_EQ(d->operandDefinition(1)->literalKind(0), uint32_t{LITERAL_DRIVER_CONSTANT});
    EXPECT_EQ(d->operandDefinition(1)->literalDefinedBits(), 0u);
    // Nor does an ordinary literal find the driver constant's declaration.
    IrInstruction* j = IrInstruction::create(OP_MOV, t.ctx);
    setIntLiteralOperand(*j, t.ctx, 1, eleven);
    EXPECT_EQ(j->operandDefinition(1), i->operandDefinition(1));
}

TEST_F(LiteralTest, RemovedDeclarationIsNotFoundAgainAndSlotsAfterAssignment) {
    IrInstruction* a = readFloats(2.0f, 2.0f, 2.0f, 2.0f);
    IrInstruction* decl = a->operandDefinition(1);
    decl->remove(t.ctx);
    EXPECT_FALSE(decl->isLive());
    IrInstruction* b = readFloats(2.0f, 2.0f, 2.0f, 2.0f);
    EXPECT_NE(b->operandDefinition(1), decl);

    assignLiteralSlots(*program, t.ctx);
    EXPECT_GE(b->operandDefinition(1)->operand(0).number, 100);
    program->flags |= PROGRAM_LITERAL_SLOTS;
    IrInstruction* c = readFloats(7.0f, 7.0f, 7.0f, 7.0f);
    EXPECT_GE(c->operandDefinition(1)->operand(0).number, 100);
}

// A declaration holding a driver constant is never packed into, even where
// the constant's component is not marked defined.
TEST_F(RegisterTest, NoPackingIntoADeclarationWithADriverConstant) {
    IrInstruction* a = IrInstruction::create(OP_MOV, t.ctx);
    const LiteralComponent mixed[4] = {{LITERAL_FLOAT, bits(1.0f)},
                                       {LITERAL_DRIVER_CONSTANT, 6},
                                       {LITERAL_FLOAT, bits(1.0f)},
                                       {LITERAL_DRIVER_CONSTANT, 6}};
    setLiteralOperand(*a, t.ctx, 1, mixed);
    IlRegister* k = a->operand(1).reg;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->declaration->literalDefinedBits(), 0x1u);  // float x defined, driver y not
    EXPECT_EQ(a->operand(1).selector, 0x01000100u);
    IrInstruction* b = IrInstruction::create(OP_MOV, t.ctx);
    const float two[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    setFloatLiteralOperand(*b, t.ctx, 1, two);
    EXPECT_NE(b->operand(1).reg, k);
    EXPECT_EQ(k->declaration->literalKind(1), uint32_t{LITERAL_DRIVER_CONSTANT});
    EXPECT_EQ(k->declaration->literalValue(1), 6u);
}

TEST_F(RegisterTest, RegisterFormPacksIntoTheLastDeclaration) {
    EXPECT_EQ(table().nextLiteralNumber(), -1);
    EXPECT_EQ(table().nextLiteralNumber(), -2);
    EXPECT_EQ(table().nextLiteralNumber(), -3);
    IrInstruction* a = IrInstruction::create(OP_MOV, t.ctx);
    const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    setFloatLiteralOperand(*a, t.ctx, 1, one);
    IlRegister* k = a->operand(1).reg;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type, uint32_t{REGTYPE_K});
    EXPECT_EQ(k->number, -4);
    EXPECT_EQ(a->operand(1).selector, 0x00000000u);

    IrInstruction* b = IrInstruction::create(OP_MOV, t.ctx);
    const float two[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    setFloatLiteralOperand(*b, t.ctx, 1, two);
    EXPECT_EQ(b->operand(1).reg, k);  // packed into y
    EXPECT_EQ(b->operand(1).selector, 0x01010101u);
    EXPECT_EQ(k->declaration->literalDefinedBits(), 0x3u);

    // The packed value is indexed too.
    IrInstruction* c = IrInstruction::create(OP_MOV, t.ctx);
    const float mixed[4] = {2.0f, 1.0f, 2.0f, 1.0f};
    setFloatLiteralOperand(*c, t.ctx, 1, mixed);
    EXPECT_EQ(c->operand(1).reg, k);
    EXPECT_EQ(c->operand(1).selector, 0x00010001u);
}

TEST_F(LiteralTest, LiteralTestsOnASource) {
    IrInstruction* zeros = IrInstruction::create(OP_MOV, t.ctx);
    const LiteralComponent mixed[4] = {{LITERAL_FLOAT, 0x80000000},
                                       {LITERAL_FLOAT, 0},
                                       {LITERAL_FLOAT, 0},
                                       {LITERAL_FLOAT, 0x80000000}};
    setLiteralOperand(*zeros, t.ctx, 1, mixed);
    LiteralComponent single{};
    ASSERT_TRUE(operandSingleLiteral(*zeros, 1, WRITE_MASK_ALL, &single));  // -0 and +0 agree
    zeros->operand(1).setFlags(OPERAND_ABS, true);
    ASSERT_TRUE(operandSingleLiteral(*zeros, 1, WRITE_MASK_ALL, &single));
    EXPECT_EQ(single.value & 0x80000000u, 0u);
    zeros->operand(1).setFlags(OPERAND_NEGATE, true);
    ASSERT_TRUE(operandSingleLiteral(*zeros, 1, WRITE_MASK_ALL, &single));
    EXPECT_EQ(single.value, 0x80000000u);  // abs first, then negate
    EXPECT_FALSE(operandSingleLiteral(*zeros, 1, WRITE_MASK_NONE, &single));  // nothing selected
    EXPECT_TRUE(operandIsNonNegativeFloatLiteral(*zeros, 1));

    IrInstruction* pair = readFloats(1.0f, -2.0f, 1.0f, -2.0f);
    const uint32_t want[4] = {bits(1.0f), bits(-2.0f), bits(1.0f), bits(-2.0f)};
    EXPECT_TRUE(operandMatchesLiteral(*pair, 1, WRITE_MASK_ALL, want));
    const uint32_t other[4] = {bits(1.0f), bits(2.0f), bits(1.0f), bits(2.0f)};
    EXPECT_FALSE(operandMatchesLiteral(*pair, 1, WRITE_MASK_ALL, other));
    EXPECT_TRUE(operandMatchesLiteral(*pair, 1, 0x01000100, other));  // only x and z compared
    EXPECT_FALSE(operandSingleLiteral(*pair, 1, WRITE_MASK_ALL, &single));
    EXPECT_FALSE(operandIsNonNegativeFloatLiteral(*pair, 1));
    IrInstruction* nan = readFloats(__builtin_nanf(""), 1.0f, 1.0f, 1.0f);
    EXPECT_FALSE(operandIsNonNegativeFloatLiteral(*nan, 1));
    IrInstruction* add = IrInstruction::create(OP_ADD_V, t.ctx);
    EXPECT_FALSE(operandSingleLiteral(*add, 1, WRITE_MASK_ALL, &single));  // no literal behind it
}

TEST_F(LiteralTest, IlLiteralsAndFloatSearch) {
    IrInstruction* il = IrInstruction::create(OP_LITERAL, t.ctx);
    il->operand(0).kind = REGTYPE_C;
    const uint32_t v[4] = {bits(0.25f), bits(4.0f), 0, 0};
    for (int c = 0; c < 2; ++c) il->setLiteralComponent(c, LITERAL_FLOAT, v[c]);
    il->setLiteralDefinedBits(0x3);
    EXPECT_EQ(table().addIlLiteral(il, 2, v), 0);
    EXPECT_EQ(table().addIlLiteral(il, 2, v), 0);  // the same values again
    const uint32_t conflicting[4] = {bits(0.25f), bits(5.0f), 0, 0};
    EXPECT_EQ(table().addIlLiteral(il, 2, conflicting), 1);

    const float wanted[4] = {4.0f, -0.0f, 0.0f, 0.0f};
    EXPECT_EQ(table().findFloatLiteral(wanted, 0x04040401), il);
    EXPECT_EQ(table().findFloatLiteral(wanted, 0x04040400), nullptr);
    const float swapped[4] = {4.0f, 0.25f, 0.0f, 0.0f};
    uint32_t swizzle = 0x04040000;
    EXPECT_EQ(table().findFloatLiteralAnyOrder(swapped, &swizzle), il);
    EXPECT_EQ(swizzle, 0x04040001u);
}

class BuiltInConstantTarget : public TestTarget {
public:
    int32_t builtInConstant(const float values[4]) const override {
        return values[0] == 0.5f && values[1] == 0.5f && values[2] == 0.5f && values[3] == 0.5f
                   ? 7
                   : -1;
    }
};

TEST(TargetConstants, FourFloatsTheTargetSuppliesReadItsConstant) {
    TestIrContext t;
    BuiltInConstantTarget target;
    t.ctx.target = &target;
    IrProgram* program = IrProgram::create(t.ctx, 1, true);
    program->flags |= PROGRAM_LINKED;
    IrInstruction* a = IrInstruction::create(OP_MOV, t.ctx);
    a->operand(1).selector = 0x04040100;
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    setFloatLiteralOperand(*a, t.ctx, 1, half);
    IrInstruction* d = a->operandDefinition(1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->operand(0).kind, uint32_t{REGTYPE_ENC});
    EXPECT_EQ(d->perChannel[1], 7u);
    EXPECT_EQ(a->operand(1).selector, 0x04040100u);
    EXPECT_EQ(d->usedComponents, 0x00000201u);  // x and y read
    IrInstruction* b = IrInstruction::create(OP_MOV, t.ctx);
    setFloatLiteralOperand(*b, t.ctx, 1, half);
    EXPECT_EQ(b->operandDefinition(1), d);
    const float other[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    IrInstruction* c = IrInstruction::create(OP_MOV, t.ctx);
    setFloatLiteralOperand(*c, t.ctx, 1, other);
    EXPECT_EQ(c->operandDefinition(1)->operand(0).kind, uint32_t{REGTYPE_K});
}

TEST_F(LiteralTest, ConstantBufferLoadReadsItsSlotAsAnIntegerLiteral) {
    IrInstruction* load = IrInstruction::create(OP_CB_LOAD, t.ctx);
    load->setSourceRegister(2, REGTYPE_C, 12, t.ctx);
    IrInstruction* d = load->operandDefinition(2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->literalKind(0), uint32_t{LITERAL_INTEGER});
    EXPECT_EQ(d->literalValue(0), 12u);
    EXPECT_EQ(load->operand(2).selector, 0u);
    IrInstruction* mov = IrInstruction::create(OP_MOV, t.ctx);
    mov->setSourceRegister(1, REGTYPE_C, 12, t.ctx);
    EXPECT_EQ(mov->operandDefinition(1), table().find(REGTYPE_C, 12, 0)->declaration);
}

TEST(ProgramTables, IlCodesAndUsages) {
    EXPECT_EQ(ilRegisterTypeCode(REGTYPE_EP), 14);
    EXPECT_EQ(usageFromIlRegisterCode(14), 0u);
    EXPECT_EQ(ilRegisterTypeCode(REGTYPE_ES), 13);
    EXPECT_EQ(usageFromIlRegisterCode(13), 1u);
    EXPECT_EQ(ilRegisterTypeCode(REGTYPE_VX), 5);
    EXPECT_EQ(ilRegisterTypeCode(REGTYPE_RT), -1);
    EXPECT_EQ(ilRegisterTypeCode(REGTYPE_CBI), -1);
    EXPECT_EQ(ilRegisterTypeCode(REGTYPE_SMB), -1);  // beyond the table's 61 types
    EXPECT_EQ(usageOfRegisterType(REGTYPE_INC1), 8u);
    EXPECT_EQ(usageOfRegisterType(REGTYPE_R), 6u);
    EXPECT_EQ(usageFromIlDeclaration(7), 14u);
    EXPECT_EQ(usageFromIlDeclaration(17), 12u);
    EXPECT_EQ(usageFromIlDeclaration(23), 6u);
    EXPECT_EQ(exportUsageCode(11), 0u);
    EXPECT_EQ(exportUsageCode(18), 20u);
    EXPECT_EQ(exportUsageCode(40), 6u);
}

class IlTypeTarget : public TestTarget {
public:
    int32_t ilRegisterType(uint32_t code) const override { return code == 4 ? 0 : -1; }
};

TEST(ProgramTables, RegisterTypeFromIlAndRegisterCount) {
    TestIrContext t;
    IlTypeTarget target;
    t.ctx.target = &target;
    IrProgram* program = IrProgram::create(t.ctx, 0, true);
    EXPECT_EQ(program->registerTypeFromIl(4), 0u);
    EXPECT_EQ(expectAbort([&] { program->registerTypeFromIl(12); }), IR_ERROR_UNSUPPORTED_OPCODE);
    EXPECT_EQ(totalRegisterCount(t.ctx), 64);
    EXPECT_EQ(program->registerFileBase[1], 64);
    EXPECT_EQ(program->registerFileEnd[3], 64);
}

// Register form: binding an instruction's operands finds or makes their
// registers, writes an export's temporary and lists each reader once.
TEST_F(RegisterTest, BindOperandRegisters) {
    program->shaderKind = 1;
    IrInstruction* mad = IrInstruction::create(OP_MULADD_V, t.ctx);
    mad->operand(0).kind = REGTYPE_EC;
    mad->operand(0).number = 0;
    mad->operand(0).selector = 0x01010000;
    for (int i = 1; i <= 3; ++i) {
        mad->operand(i).kind = REGTYPE_R;
        mad->operand(i).number = i == 2 ? 2 : 1;
    }
    program->bindOperandRegisters(mad);
    IlRegister* ec0 = table().find(REGTYPE_EC, 0, 0);
    ASSERT_NE(ec0, nullptr);
    EXPECT_EQ(mad->operand(0).reg, ec0->valueTemporary);
    EXPECT_TRUE(ec0->valueTemporary->definitions->contains(mad));
    EXPECT_EQ(ec0->outputInstruction()->operand(0).selector, 0x01010000u);
    IlRegister* r1 = table().find(REGTYPE_R, 1, 0);
    EXPECT_EQ(mad->operand(3).reg, r1);
    EXPECT_EQ(r1->uses->size(), 1u);
    EXPECT_EQ(program->paramRegister(), program->paramRegister());
    EXPECT_EQ(program->paramRegister()->type, uint32_t{REGTYPE_PARAM});
}

// Value records are the optimiser's; here a stand-in that only remembers
// its instruction.
struct FakeValue {
    IrInstruction* instruction;
};
void useFakeValues(TestIrContext& t) {
    t.ctx.makeValueRecord = [](void* host, IrInstruction* instruction) {
        auto* v = static_cast<FakeValue*>(
            static_cast<TestIrContext*>(host)->ctx.alloc(IR_POOL_PASS, sizeof(FakeValue)));
        v->instruction = instruction;
        return reinterpret_cast<ValueRecord*>(v);
    };
    t.ctx.valueRecordInstruction = [](void*, ValueRecord* value) {
        return reinterpret_cast<FakeValue*>(value)->instruction;
    };
}
IrInstruction* instructionOf(ValueRecord* value) {
    return reinterpret_cast<FakeValue*>(value)->instruction;
}

TEST_F(RegisterTest, DefaultTemporaryDefinitionIsOneSharedMove) {
    useFakeValues(t);
    for (int c = 0; c < 3; ++c) program->defaultComponents[c] = 1;
    program->defaultComponents[3] = 2;
    IlRegister* r5 = table().findOrCreate(REGTYPE_R, 5, 0);
    ValueRecord* value = r5->currentValue(program->entry, t.ctx);
    IrInstruction* move = instructionOf(value);
    ASSERT_EQ(move, program->defaultValueMove);
    EXPECT_EQ(move->opcode(), OP_MOV);
    EXPECT_EQ(move->owner, program->entry);
    EXPECT_FALSE(move->hasPreviousValue());
    EXPECT_EQ(move->operand(0).selector, WRITE_MASK_ALL);
    const uint32_t expected[4] = {0, 0, 0, bits(1.0f)};
    EXPECT_TRUE(operandMatchesLiteral(*move, 1, WRITE_MASK_ALL, expected));
    // Another unwritten temporary reads the same move.
    IlRegister* r6 = table().findOrCreate(REGTYPE_R, 6, 0);
    EXPECT_EQ(instructionOf(r6->currentValue(program->entry, t.ctx)), move);
    // Once a value is on the stack it is the current value.
    EXPECT_EQ(r5->currentValue(program->entry, t.ctx), value);
}

// A subroutine called twice from ENTRY (calls 0 and 1), a body block in it,
// and a block of ENTRY's routine after the calls.
struct SubroutineShape {
    SubrEntryBlock* entry;
    CallBlock* calls[2];
    Block* body;
    Block* after;
};
SubroutineShape buildSubroutine(IrProgram& program, IrContext& ctx) {
    SubroutineShape s{};
    s.calls[0] = CallBlock::create(1, ctx);
    s.calls[1] = CallBlock::create(1, ctx);
    s.after = Block::create(ctx);
    s.entry = SubrEntryBlock::create(1, ctx);
    s.entry->callers = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    s.body = Block::create(ctx);
    for (Block* b : {static_cast<Block*>(s.calls[0]), static_cast<Block*>(s.calls[1]), s.after,
                     static_cast<Block*>(s.entry), s.body})
        program.appendBlock(b);
    for (CallBlock* call : s.calls) {
        call->subroutine = s.entry;
        s.entry->callers->push(call);
    }
    s.body->entryLink = s.entry;
    return s;
}
int phisIn(const Block* block) {
    int phis = 0;
    for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();
         in = IrInstruction::fromNode(in->next))
        phis += in->isPhi();
    return phis;
}

// A temporary read inside a subroutine gets its value through a phi at the
// subroutine's entry whose source for the call being walked reads the
// value from outside; the phi is made once and each call fills its own
// source. A constant register needs no phi. A value made inside the
// subroutine and read after the call leaves through a copy (OP_CALL_VALUE) at
// the top of the call being walked.
TEST_F(RegisterTest, ValuesCrossSubroutineCalls) {
    useFakeValues(t);
    SubroutineShape s = buildSubroutine(*program, t.ctx);
    IlRegister* r5 = table().findOrCreate(REGTYPE_R, 5, 0);
    s.entry->callerIndex = 1;
    ValueRecord* value = r5->currentValue(s.body, t.ctx);
    IrInstruction* phi = instructionOf(value);
    ASSERT_NE(phi, nullptr);
    ASSERT_EQ(phi->opcode(), OP_PHI);
    EXPECT_EQ(phi->owner, s.entry);
    EXPECT_EQ(s.entry->firstInstruction(), phi);
    EXPECT_EQ(phi->operand(0).reg, r5);
    ASSERT_EQ(phi->srcCount, 2);
    IrInstruction* outside = program->defaultValueMove;
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(phi->operand(1).definition, nullptr) << "call 0 not walked yet";
    EXPECT_EQ(phi->operand(2).definition, outside);
    ASSERT_NE(phi->attachedValues.incoming, nullptr);
    EXPECT_EQ(instructionOf(phi->attachedValues.incoming->get<ValueRecord>(2)), outside);
    EXPECT_EQ(phi->perChannel[1], static_cast<uint32_t>(outside->id));
    EXPECT_TRUE(s.entry->definedRegisters->contains(r5));
    EXPECT_EQ(r5->currentValue(s.body, t.ctx), value) << "the same call reads the same phi";

    // Walking call 0 the phi's source for it is still empty, so the value from
    // outside is found below it and fills that source.
    s.entry->callerIndex = 0;
    EXPECT_EQ(instructionOf(r5->currentValue(s.body, t.ctx)), phi);
    EXPECT_EQ(phi->operand(1).definition, outside);
    EXPECT_EQ(phisIn(s.entry), 1);

    IlRegister* c3 = table().findOrCreate(REGTYPE_C, 3, 0);
    EXPECT_EQ(instructionOf(c3->currentValue(s.body, t.ctx))->opcode(), OP_LITERAL);
    EXPECT_EQ(phisIn(s.entry), 1);

    IlRegister* r7 = table().findOrCreate(REGTYPE_R, 7, 0);
    IrInstruction* write = IrInstruction::create(OP_MOV, t.ctx);
    s.body->appendInstruction(write);
    s.body->recordDefinition(r7, t.ctx.makeValueRecord(&t, write));
    s.entry->callerIndex = 1;
    IrInstruction* copy = instructionOf(r7->currentValue(s.after, t.ctx));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->opcode(), OP_CALL_VALUE);
    EXPECT_EQ(copy->owner, s.calls[1]);
    EXPECT_EQ(s.calls[1]->firstInstruction(), copy);
    EXPECT_EQ(copy->operand(0).reg, r7);
    EXPECT_EQ(copy->operand(1).definition, write);
    EXPECT_TRUE(r7->definitions->contains(copy));
}

// Nested calls: a value from ENTRY read two subroutines deep enters the
// outer subroutine first, and the inner phi reads the outer one.
TEST_F(RegisterTest, ValuesEnterNestedSubroutinesOutermostFirst) {
    useFakeValues(t);
    SubroutineShape outer = buildSubroutine(*program, t.ctx);
    CallBlock* innerCall = CallBlock::create(2, t.ctx);
    program->appendBlock(innerCall);
    innerCall->entryLink = outer.entry;
    SubrEntryBlock* inner = SubrEntryBlock::create(2, t.ctx);
    inner->callers = IrPtrVector::create(t.ctx, IR_POOL_PROGRAM);
    inner->callers->push(innerCall);
    innerCall->subroutine = inner;
    Block* innerBody = Block::create(t.ctx);
    program->appendBlock(inner);
    program->appendBlock(innerBody);
    innerBody->entryLink = inner;
    outer.entry->callerIndex = 0;
    inner->callerIndex = 0;

    IlRegister* r9 = table().findOrCreate(REGTYPE_R, 9, 0);
    IrInstruction* innerPhi = instructionOf(r9->currentValue(innerBody, t.ctx));
    ASSERT_NE(innerPhi, nullptr);
    EXPECT_EQ(innerPhi->owner, inner);
    ASSERT_EQ(phisIn(outer.entry), 1);
    IrInstruction* outerPhi = outer.entry->firstInstruction();
    EXPECT_EQ(outerPhi->operand(1).definition, program->defaultValueMove);
    EXPECT_EQ(outerPhi->operand(2).definition, nullptr);
    ASSERT_EQ(innerPhi->srcCount, 1);
    EXPECT_EQ(innerPhi->operand(1).definition, outerPhi);
}

TEST_F(RegisterTest, UndefinedDefaultComponentsKeepTheirPreviousValue) {
    useFakeValues(t);
    program->defaultComponents[0] = 2;  // y, z, w undefined
    IrInstruction* move = instructionOf(program->defaultTemporaryDefinition());
    ASSERT_TRUE(move->hasPreviousValue());
    EXPECT_EQ(move->operandDefinition(move->srcCount)->opcode(), OP_DECL);
    EXPECT_EQ(move->operand(0).selector, 0x01010100u);
}

TEST_F(RegisterTest, InitialDefinitionsOfDeclarationClasses) {
    useFakeValues(t);
    const uint32_t data[6] = {1, 2, 3, 4, 5, 6};
    program->immediateConstants = data;
    program->immediateConstantCount = 6;
    IlRegister* icb1 = table().findOrCreate(REGTYPE_ICB, 1, 0);
    IrInstruction* d = instructionOf(icb1->currentValue(program->entry, t.ctx));
    EXPECT_EQ(d->opcode(), OP_LITERAL);
    EXPECT_EQ(d->literalValue(0), 5u);
    EXPECT_EQ(d->literalValue(1), 6u);
    EXPECT_EQ(d->literalValue(2), 0u);  // beyond the data
    EXPECT_EQ(d->literalDefinedBits(), 0xfu);
    EXPECT_EQ(icb1->topValue(), icb1->currentValue(program->entry, t.ctx));

    IlRegister* special = table().findOrCreate(REGTYPE_A, 2, 0);
    EXPECT_EQ(special->position, 2 + (static_cast<int32_t>(REGTYPE_A) << 16));
    EXPECT_EQ(instructionOf(special->makeInitialDefinition(t.ctx))->opcode(), OP_SPECIAL_DECL);
    IlRegister* memory = table().findOrCreate(REGTYPE_MEM, 0, 0);
    IrInstruction* m = instructionOf(memory->makeInitialDefinition(t.ctx));
    EXPECT_EQ(m->opcode(), OP_REG_DECL);
    EXPECT_EQ(m->flags[0] & INSTR_NO_WORK, 0u);
    EXPECT_NE(m->flags[0] & INSTR_FIXED_POSITION, 0u);  // fixed register: named by position
    EXPECT_EQ(table().findOrCreate(REGTYPE_LOOP, 0, 0)->makeInitialDefinition(t.ctx), nullptr);
}

TEST_F(RegisterTest, BlockDefinitionsAndValueStacks) {
    useFakeValues(t);
    Block* b = Block::create(t.ctx);
    program->insertBlockAfter(program->entry, b);
    IlRegister* r = table().findOrCreate(REGTYPE_R, 1, 0);
    IrInstruction* first = b->appendInstruction(IrInstruction::create(OP_ADD_V, t.ctx));
    IrInstruction* second = b->appendInstruction(IrInstruction::create(OP_ADD_V, t.ctx));
    ValueRecord* v1 = t.ctx.makeValueRecord(&t, first);
    ValueRecord* v2 = t.ctx.makeValueRecord(&t, second);
    EXPECT_EQ(b->addDefinition(r, v1), 0);
    EXPECT_EQ(b->addDefinition(r, v2), 1);  // already defined here: nothing changes
    EXPECT_EQ(r->topValue(), v1);
    b->recordDefinition(r, v2);  // same block visit: the top is replaced
    EXPECT_EQ(r->valueStack->size(), 1u);
    b->collectCurrentDefinitions();
    EXPECT_EQ(b->definitions->at(0), second);
    b->valueStackStamp = 5;  // a new visit pushes
    b->pushDefinitionValues();
    EXPECT_EQ(r->valueStack->size(), 2u);
    b->popDefinitionValues();
    EXPECT_EQ(r->valueStack->size(), 1u);

    SubrEntryBlock* entry = SubrEntryBlock::create(1, t.ctx);
    SubrExitBlock* exit = SubrExitBlock::create(entry, t.ctx);
    Block* mid = Block::create(t.ctx);
    exit->immediateDominator = mid;
    mid->immediateDominator = entry;
    entry->markPartnerDominatorPath();
    EXPECT_NE(exit->flags & BLOCK_FLAG_PARTNER_PATH, 0u);
    EXPECT_NE(mid->flags & BLOCK_FLAG_PARTNER_PATH, 0u);
    EXPECT_NE(entry->flags & BLOCK_FLAG_PARTNER_PATH, 0u);
}

// A block that defines many registers (a long stretch of straight-line IL)
// notes each once, in the order first defined, also past the point where it
// stops searching its list and indexes the registers instead; a second
// definition of any of them is still refused. Emptying the block forgets
// them all.
TEST_F(RegisterTest, BlockDefiningManyRegistersNotesEachOnce) {
    useFakeValues(t);
    Block* b = Block::create(t.ctx);
    program->insertBlockAfter(program->entry, b);
    ValueRecord* v =
        t.ctx.makeValueRecord(&t, b->appendInstruction(IrInstruction::create(OP_ADD_V, t.ctx)));
    std::vector<IlRegister*> registers;
    for (int32_t n = 0; n < 200; ++n) registers.push_back(table().findOrCreate(REGTYPE_R, n, 0));
    for (int round = 0; round < 2; ++round)
        for (IlRegister* r : registers) b->recordDefinition(r, v);
    ASSERT_EQ(b->definedRegisters->size(), registers.size());
    for (uint32_t i = 0; i < registers.size(); ++i)
        EXPECT_EQ(b->definedRegisters->at(i), registers[i]) << i;
    EXPECT_NE(b->definedRegisterIndex, nullptr);
    for (IlRegister* r : registers) EXPECT_EQ(b->addDefinition(r, v), 1);
    IlRegister* fresh = table().findOrCreate(REGTYPE_R, 500, 0);
    EXPECT_EQ(b->addDefinition(fresh, v), 0);
    EXPECT_EQ(b->addDefinition(fresh, v), 1);
    EXPECT_EQ(b->definedRegisters->size(), registers.size() + 1);

    b->destroy();
    EXPECT_EQ(b->definedRegisters->size(), 0u);
    EXPECT_EQ(b->addDefinition(registers[0], v), 0) << "defined again after the block emptied";
}

TEST_F(RegisterTest, InputCopiesReadTheirPhysicalInput) {
    IlRegister* domain = table().findOrCreate(REGTYPE_DOMAIN, 0, 0);
    IlRegister* quad = table().findOrCreate(REGTYPE_QUAD, 3, 0);
    // One declaration per physical input, cached by the program.
    ASSERT_NE(program->inputDeclarations[0], nullptr);
    ASSERT_NE(program->inputDeclarations[3], nullptr);
    EXPECT_EQ(program->inputDeclarations[0]->opcode(), OP_SPECIAL_DECL);
    EXPECT_EQ(quad->definitions->get<IrInstruction>(0)->operand(1).reg,
              table().find(REGTYPE_P, 3, 0));
    // DOMAIN: the copy, then z = x + y and z = -z + 1.0.
    ASSERT_EQ(domain->definitions->size(), 3u);
    IrInstruction* sum = domain->definitions->get<IrInstruction>(1);
    IrInstruction* rest = domain->definitions->get<IrInstruction>(2);
    EXPECT_EQ(sum->operand(0).selector, WRITE_MASK_Z);
    EXPECT_EQ(sum->operand(2).selector, SWIZZLE_YYYY);
    EXPECT_TRUE(rest->operand(1).negated());
    EXPECT_EQ(rest->operand(1).selector, SWIZZLE_ZZZZ);
    EXPECT_EQ(rest->operand(2).reg->type, uint32_t{REGTYPE_K});
    EXPECT_EQ(IrInstruction::fromNode(sum->next), rest);
}

TEST_F(RegisterTest, MemoryExportProgramsStoreInterpolatorValues) {
    program->shaderKind = 2;
    Block* b = Block::create(t.ctx);
    program->insertBlockAfter(program->entry, b);
    IrInstruction* mov = b->appendInstruction(IrInstruction::create(OP_MOV, t.ctx));
    mov->operand(0).kind = REGTYPE_PARAM;
    mov->operand(0).number = 1;
    mov->operand(0).selector = WRITE_MASK_X;
    mov->operand(1).kind = REGTYPE_R;
    mov->operand(1).number = 0;
    program->bindOperandRegisters(mov);
    IrInstruction* store = IrInstruction::fromNode(mov->next);
    ASSERT_EQ(store->opcode(), OP_MEM_STORE);
    EXPECT_EQ(store->operand(1).reg, mov->operand(0).reg);  // the store reads what the move writes
    EXPECT_EQ(store->operand(0).kind, uint32_t{REGTYPE_MEM});
    EXPECT_EQ(store->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(store->perChannel[4], uint32_t{REGTYPE_PARAM});
    EXPECT_FALSE(program->outputList->contains(store));  // kind 2: not on the output list
}

TEST_F(RegisterTest, CounterlessLoopsShareOneConstantSlot) {
    t.target.nextSlot = 20;  // integer constant slots lie below 32
    LoopHeaderBlock* a = LoopHeaderBlock::create(0, nullptr, true, t.ctx);
    LoopHeaderBlock* b = LoopHeaderBlock::create(0, a, true, t.ctx);
    EXPECT_EQ(a->loopInstruction->opcode(), OP_LOOP_NC);
    EXPECT_EQ(a->loopInstruction->operand(1).reg, b->loopInstruction->operand(1).reg);
    IrInstruction* constant = a->loopConstantDecl();
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->literalValue(0), 0xFFFFFFFFu);
    EXPECT_EQ(constant->literalDefinedBits() & 1u, 1u);
    EXPECT_EQ(a->loopInstruction->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_FALSE(a->hasIntegerLoopConstant());  // counterless
    EXPECT_EQ(b->enclosingLoop, a);
}
}  // namespace
