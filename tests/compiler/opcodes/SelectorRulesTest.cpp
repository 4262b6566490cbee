// Instruction-level selector rules over real IR instructions: the usage
// classes of sourceReadPositions, the fetch and resource coordinate rules,
// the SMB source rule, and the rewrites and tests built on them.
#include <gtest/gtest.h>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

constexpr std::uint32_t X = 0x00000001, Y = 0x00000100, Z = 0x00010000, W = 0x01000000;
constexpr std::uint32_t ALL = X | Y | Z | W;

class SelectorRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        t.ctx.target = &target;
        program = IrProgram::create(context, 1, false);
    }
    IrInstruction* make(std::uint32_t opcode) { return IrInstruction::create(opcode, context); }
    std::uint32_t read(IrInstruction* instruction, std::int32_t i, std::uint32_t mask) {
        return sourceReadPositions(*instruction, i, queries, mask, context);
    }

    TestIrContext t;
    IrTarget target;
    IrContext& context = t.ctx;
    IrProgram* program = nullptr;
    SourceReadQueries queries;
};

// One row per usage class (and opcode where the class names opcodes):
// positions read by sources 1-3 when only y is written, and when all are.
TEST_F(SelectorRulesTest, UsageClassTable) {
    struct Case {
        std::uint32_t opcode;
        std::uint32_t onlyY[3];  // sources 1, 2, 3 with mask y
        std::uint32_t all[3];    // sources 1, 2, 3 with every channel written
    };
    const Case cases[] = {
        {OP_ADD_V, {Y, Y, Y}, {ALL, ALL, ALL}},                                         // class 0
        {OP_49, {X | Y | W, X | Y | W, X | Y | W}, {X | Y | W, X | Y | W, X | Y | W}},  // 2
        {OP_DOT2ADD_V, {X | Y, X | Y, Z}, {X | Y, X | Y, Z}},                           // 3
        {OP_DOT3_V, {X | Y | Z, X | Y | Z, X | Y | Z}, {X | Y | Z, X | Y | Z, X | Y | Z}},  // 4
        {OP_268, {X, X, Y}, {X, X, Y}},                                  // 5: OP_268
        {OP_DOT4_V, {ALL, ALL, ALL}, {ALL, ALL, ALL}},                   // 5: others
        {OP_158, {X | Y | Z, X | Y | Z, W}, {X | Y | Z, X | Y | Z, W}},  // 7
        {OP_116, {Y, Y, Y}, {ALL, ALL, ALL}},                            // 8 with 0x1000
        {OP_VFETCH, {X, X, X}, {X, X, X}},                               // 11
        {OP_LOAD, {ALL, X, ALL}, {ALL, X, ALL}},                         // 13
        {OP_STORE, {Y, X, ALL}, {ALL, X, ALL}},                          // 14
        {OP_335, {X, X, X}, {X, X, X}},                                  // 16: OP_335
        {OP_336, {X | Y, X, X}, {X | Y, X, X}},                          // 16: OP_336
        {OP_331, {X | Y, X | Y, X | Y}, {X | Y, X | Y, X | Y}},          // 16: others
        {OP_344, {ALL, X | Y, ALL}, {ALL, X | Y, ALL}},                  // 17
        {OP_345, {Y, Y, Y}, {ALL, ALL, ALL}},                            // 18
        {OP_362, {ALL, X, ALL}, {ALL, X, ALL}},                          // 22
        {OP_363, {X | Y, X | Y, X | Y}, {ALL, ALL, ALL}},                // 23
        {OP_365, {Y, Y, Y}, {Y, Y, Y}},                                  // 24: OP_365
        {OP_367, {X | Y, X | Y, X | Y}, {X | Y, X | Y, X | Y}},          // 24: others
        {OP_368, {X, X, X}, {X, X, X}},                                  // 25
        {OP_175, {X | Y, Z, W}, {X | Y, Z, W}},                          // 26: OP_175
        {OP_13, {ALL, ALL, ALL}, {ALL, ALL, ALL}},                       // 26: others
    };
    for (const Case& c : cases) {
        IrInstruction* instruction = make(c.opcode);
        for (std::int32_t i = 1; i <= 3; ++i) {
            EXPECT_EQ(read(instruction, i, WRITE_MASK_Y), c.onlyY[i - 1])
                << "opcode " << c.opcode << " source " << i;
            EXPECT_EQ(read(instruction, i, WRITE_MASK_ALL), c.all[i - 1])
                << "opcode " << c.opcode << " source " << i;
        }
    }
}

TEST_F(SelectorRulesTest, ClassesThatDependOnTheInstruction) {
    // Class 5, OP_268: pairs of sources per component, none after 8.
    IrInstruction* dot = make(OP_268);
    EXPECT_EQ(read(dot, 4, WRITE_MASK_ALL), Y);
    EXPECT_EQ(read(dot, 5, WRITE_MASK_ALL), Z);
    EXPECT_EQ(read(dot, 8, WRITE_MASK_ALL), W);
    EXPECT_EQ(read(dot, 9, WRITE_MASK_ALL), 0u);
    // Class 26, OP_175: source 4 reads everything, later ones nothing.
    IrInstruction* op175 = make(OP_175);
    EXPECT_EQ(read(op175, 4, WRITE_MASK_X), ALL);
    EXPECT_EQ(read(op175, 5, WRITE_MASK_X), 0u);
    // Class 6: source 1 reads what the instruction's own mask writes.
    IrInstruction* memoryStore = make(OP_MEM_STORE);
    memoryStore->operand(0).selector = makeSelector(0, 1, 3, 1);
    EXPECT_EQ(read(memoryStore, 1, WRITE_MASK_X), X | Z);
    EXPECT_EQ(read(memoryStore, 2, WRITE_MASK_X), ALL);
    // Class 8 without target flag 0x1000 reads everything.
    queries.targetFlags = 0;
    EXPECT_EQ(read(make(OP_116), 1, WRITE_MASK_Y), ALL);
    queries.targetFlags = 0x105843;
    // Class 12: written positions that the swizzle uses.
    IrInstruction* mix = make(OP_MIX);
    mix->operand(1).selector = makeSelector(0, 4, 2, 4);
    EXPECT_EQ(read(mix, 1, WRITE_MASK_ALL), X | Z);
    EXPECT_EQ(read(mix, 1, makeSelector(1, 0, 0, 0)), Z);
    // Constant-written channels read nothing in class 0.
    EXPECT_EQ(read(make(OP_ADD_V), 1, makeSelector(2, 0, 3, 1)), Y);
}

// A source whose definition writes SMB reads x only, whatever the class.
TEST_F(SelectorRulesTest, SmbSourcesReadX) {
    IrInstruction* definition = make(OP_ADD_V);
    definition->operand(0).kind = REGTYPE_SMB;
    IrInstruction* user = make(OP_ADD_V);
    user->operand(1).definition = definition;
    EXPECT_EQ(read(user, 1, WRITE_MASK_ALL), X);
    user->operand(2).kind = REGTYPE_TPL;
    EXPECT_EQ(read(user, 2, WRITE_MASK_ALL), X);
    EXPECT_EQ(read(user, 0, WRITE_MASK_ALL), ALL) << "the destination is not a source";
}

// A source is read component-wise when, for every channel the mask writes,
// it is read at that channel's position alone (or not at all). Expected
// answers by hand, each also checked channel by channel against the
// positions the usage class reads.
TEST_F(SelectorRulesTest, ReadsOwnPositionsOnly) {
    struct Case {
        std::uint32_t opcode;
        std::int32_t source;
        WriteMask mask;
        bool expected;
    };
    const Case cases[] = {
        {OP_ADD_V, 1, WRITE_MASK_ALL, true},            // class 0
        {OP_ADD_V, 2, makeSelector(2, 0, 3, 1), true},  // constants written
        {OP_345, 2, WRITE_MASK_ALL, true},              // 18
        {OP_MIX, 1, WRITE_MASK_ALL, true},              // 12
        {OP_116, 1, WRITE_MASK_ALL, true},              // 8 with 0x1000
        {OP_DOT3_V, 1, WRITE_MASK_Y, false},            // 4: x, y and z
        {OP_DOT3_V, 1, WRITE_MASK_NONE, true},          // nothing written
        {OP_VFETCH, 1, WRITE_MASK_X, true},             // 11: x for x
        {OP_VFETCH, 1, WRITE_MASK_Y, false},            // 11: x for y
        {OP_363, 1, WRITE_MASK_ALL, false},             // 23: pairs
        {OP_49, 1, WRITE_MASK_W, false},                // 2: x, y and w
    };
    for (const Case& c : cases) {
        IrInstruction* instruction = make(c.opcode);
        EXPECT_EQ(readsOwnPositionsOnly(*instruction, c.source, queries, c.mask, context),
                  c.expected)
            << "opcode " << c.opcode << " source " << c.source;
        bool own = true;
        for (std::uint32_t channel = 0; channel < 4; ++channel) {
            if (selectorByte(c.mask, channel) == MASK_SKIPPED) continue;
            const std::uint32_t others =
                read(instruction, c.source, SINGLE_CHANNEL_MASKS[channel]) &
                ~(0xffu << (8 * channel));
            if (others != 0) own = false;
        }
        EXPECT_EQ(own, c.expected) << "opcode " << c.opcode << " source " << c.source;
    }
    // An SMB source reads x whatever the class: component-wise only when x
    // alone is written.
    IrInstruction* definition = make(OP_ADD_V);
    definition->operand(0).kind = REGTYPE_SMB;
    IrInstruction* user = make(OP_ADD_V);
    user->operand(1).definition = definition;
    EXPECT_TRUE(readsOwnPositionsOnly(*user, 1, queries, WRITE_MASK_X, context));
    EXPECT_FALSE(readsOwnPositionsOnly(*user, 1, queries, WRITE_MASK_ALL, context));
    EXPECT_TRUE(readsOwnPositionsOnly(*user, 2, queries, WRITE_MASK_ALL, context));
}

std::uint32_t samplerKind(const void*, std::uint32_t sampler) { return sampler == 3 ? 10 : 1; }
std::uint32_t resourceClass(const void*, std::uint32_t resource) { return resource == 7 ? 1 : 2; }
std::uint32_t resourceKind(const void*, std::uint32_t) { return 8; }

TEST_F(SelectorRulesTest, FetchAndResourceCoordinates) {
    queries.samplerTextureKind = samplerKind;
    queries.resourceClass = resourceClass;
    queries.resourceTextureKind = resourceKind;

    // One extra source: the last fixed source reads x; the others read the
    // sampler's texture kind (2d_plus_w: x y w).
    IrInstruction* fetch = make(OP_300);
    fetch->perChannel[1] = 3;
    const std::int32_t last = fetch->fixedSourceCount();
    EXPECT_EQ(read(fetch, last, WRITE_MASK_ALL), X);
    EXPECT_EQ(read(fetch, 1, WRITE_MASK_ALL), X | Y | W);
    fetch->perChannel[1] = static_cast<std::uint32_t>(-1);  // no sampler: kind 0
    EXPECT_EQ(read(fetch, 1, WRITE_MASK_ALL), X | Y | Z);
    queries.unknownKindFetchReadsW = true;
    EXPECT_EQ(read(fetch, 1, WRITE_MASK_ALL), ALL);
    queries.unknownKindFetchReadsW = false;

    // Two extra sources: the kind is per-channel word 2; the opcode's extra
    // coordinate bits (11: x y w) are added.
    IrInstruction* two = make(OP_312);
    two->perChannel[2] = 8;  // 1darray: x z
    EXPECT_EQ(read(two, 1, WRITE_MASK_ALL), ALL);
    // OP_153 to OP_156 read the written positions instead.
    EXPECT_EQ(read(make(OP_153), 1, WRITE_MASK_Z), Z);

    // Classes 20 and 21: resource coordinates of per-channel word 0.
    IrInstruction* op347 = make(OP_347);
    op347->perChannel[0] = 7;
    EXPECT_EQ(read(op347, 1, WRITE_MASK_X), ALL);
    EXPECT_EQ(read(op347, 2, WRITE_MASK_X), X);
    op347->perChannel[0] = 2;
    EXPECT_EQ(read(op347, 2, WRITE_MASK_X), X | Z);
    IrInstruction* op348 = make(OP_348);
    op348->perChannel[0] = 2;  // class 2: all four
    EXPECT_EQ(read(op348, 1, WRITE_MASK_X), ALL);
    op348->perChannel[0] = 7;
    EXPECT_EQ(read(op348, 1, WRITE_MASK_X), X);
    IrInstruction* op359 = make(OP_359);
    EXPECT_EQ(fetchCoordinateComponents(queries, *op359), X | W);
    op359->perChannel[1] = 1;
    EXPECT_EQ(fetchCoordinateComponents(queries, *op359), X | Y | W);
    IrInstruction* op361 = make(OP_361);
    op361->perChannel[1] = 0;
    EXPECT_EQ(fetchCoordinateComponents(queries, *op361), 0u);
    op361->perChannel[1] = 1;
    EXPECT_EQ(fetchCoordinateComponents(queries, *op361), Y);
    EXPECT_EQ(fetchCoordinateComponents(queries, *make(OP_ADD_V)), 0u);
}

TEST_F(SelectorRulesTest, ComponentsTrimAndCoverage) {
    IrInstruction* definition = make(OP_ADD_V);
    definition->operand(0).selector = makeSelector(1, 0, 0, 1);  // writes y, z
    IrInstruction* add = make(OP_ADD_V);
    add->operand(0).selector = makeSelector(0, 0, 1, 1);  // writes x, y
    add->operand(1).selector = makeSelector(2, 1, 3, 0);
    add->operand(1).definition = definition;
    // Reading x and y of the result reads components z and y.
    EXPECT_EQ(sourceReadComponents(*add, 1, ALL, queries, context), Y | Z);
    EXPECT_EQ(sourceReadComponents(*add, 1, X, queries, context), Z);
    EXPECT_TRUE(definitionCoversSourceRead(*add, 1, *definition, queries, context));
    EXPECT_TRUE(definerWritesReadComponents(*add, 1) == false) << "the swizzle selects w and x too";
    // Trimming drops the positions the instruction does not read.
    EXPECT_EQ(trimSourceSwizzle(*add, 1, queries, context), makeSelector(2, 1, 4, 4));
    EXPECT_TRUE(definerWritesReadComponents(*add, 1));
    EXPECT_FALSE(readsOnlyUnwrittenComponents(*add, 1));
    add->operand(1).selector = makeSelector(0, 3, 4, 4);
    EXPECT_TRUE(readsOnlyUnwrittenComponents(*add, 1));
    EXPECT_FALSE(definitionCoversSourceRead(*add, 1, *definition, queries, context));
    EXPECT_FALSE(readsOnlyUnwrittenComponents(*add, 2)) << "no definition";
}

TEST_F(SelectorRulesTest, DestinationQueriesAndRewrites) {
    IrInstruction* a = make(OP_ADD_V);
    a->operand(0).selector = makeSelector(1, 0, 1, 3);
    EXPECT_EQ(writtenChannelCount(*a), 2u);
    EXPECT_TRUE(writesChannel(*a, 1));
    EXPECT_FALSE(writesChannel(*a, 2));
    EXPECT_FALSE(writesChannel(*a, 7));
    EXPECT_FALSE(writesW(*a)) << "w is written as a constant";
    EXPECT_TRUE(hasPartialDestination(*a));
    EXPECT_FALSE(hasSingleChannelDestination(*a));
    a->operand(1).selector = SWIZZLE_IDENTITY;
    a->operand(2).selector = SWIZZLE_ZZZZ;
    clearUnwrittenSourcePositions(*a);
    EXPECT_EQ(a->operand(1).selector, makeSelector(4, 1, 4, 3));
    EXPECT_EQ(a->operand(2).selector, makeSelector(4, 2, 4, 2));
    EXPECT_FALSE(operandHasIdentitySwizzle(*a, 2));
    EXPECT_TRUE(operandHasIdentitySwizzle(*a, 1));
    // A partial write's previous value supplies exactly the unwritten
    // channels: its swizzle stays whole.
    IrInstruction* earlier = make(OP_ADD_V);
    a->setPreviousValueOperand(earlier, false, context).selector = SWIZZLE_IDENTITY;
    clearUnwrittenSourcePositions(*a);
    EXPECT_EQ(a->operand(a->srcCount).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(a->operand(1).selector, makeSelector(4, 1, 4, 3));
    a->removePreviousValueOperand(false, context);

    IrInstruction* b = make(OP_ADD_V);
    IrInstruction* c = make(OP_ADD_V);
    b->operand(0).selector = WRITE_MASK_X;
    c->operand(0).selector = makeSelector(1, 1, 2, 0);
    mergeDestinationMasks(*a, *b, *c);
    EXPECT_EQ(a->operand(0).selector, makeSelector(0, 1, 2, 0));
    EXPECT_TRUE(writesW(*a));

    // Overlap: a writes x; b skips x (so overlaps) unless b is an index load
    // from an output index, which then compares written channels.
    a->operand(0).selector = WRITE_MASK_X;
    b->operand(0).selector = WRITE_MASK_Y;
    EXPECT_TRUE(destinationsOverlap(*a, *b));
    b->operand(0).selector = WRITE_MASK_ALL;
    EXPECT_FALSE(destinationsOverlap(*a, *b));
}

}  // namespace
