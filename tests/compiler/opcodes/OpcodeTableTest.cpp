// Opcode table, descriptor queries and per-opcode instruction setup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

// Walks the table the way the tests do, by id, and skips slots without a descriptor, so a
// predicate may dereference its argument freely. The parameter is a plain function pointer, which
// means a lambda passed here cannot capture anything.
int countWhere(bool (*pred)(const OpcodeDescriptor&)) {
    int n = 0;
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id)
        if (const OpcodeDescriptor* d = OpcodeTable::find(id)) n += pred(*d) ? 1 : 0;
    return n;
}

// The table's summary facts: which ids are filled, and how many rows carry
// each override and flag. A transcription slip in the list changes one.
TEST(OpcodeTable, SummaryFacts) {
    // The first init in the process fills the table, and later ones put categories back. Calling
    // it here lets the test run alone or after any other test.
    OpcodeTable::init();
    int filled = 0;
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) {
        const OpcodeDescriptor* d = OpcodeTable::find(id);
        // The gaps are 13 ids at the start, 2 in the middle and 10 near the end, 25 together. With
        // ids running from 0 to 426 that leaves 427 - 25 = 402 descriptors, the total checked
        // below. Filling or emptying a slot means changing both this condition and that total.
        const bool empty = id <= 12 || id == 325 || id == 326 || (id >= 414 && id <= 423);
        EXPECT_EQ(d == nullptr, empty) << "id " << id;
        if (d != nullptr) {
            ++filled;
            // The descriptor's own id and its row's id are both compared with the slot index, so a
            // row stored under a neighbour's id fails here even though the number of filled slots
            // stays right.
            EXPECT_EQ(d->opcodeId, id);
            EXPECT_EQ(d->row().id, id);
        }
    }
    EXPECT_EQ(filled, 402);

    struct Count {
        const char* what;
        int expected;
        bool (*pred)(const OpcodeDescriptor&);
    };
    // The two flags entries compare the whole value instead of testing a bit: a row with flags 3
    // counts under "flags 3" and not also under "flags 1". Adding a bit to such a row therefore
    // moves it out of its count.
    const Count counts[] = {
        {"E", 77, [](const OpcodeDescriptor& d) { return d.overrides(OV_E); }},
        {"K", 50, [](const OpcodeDescriptor& d) { return d.overrides(OV_K); }},
        {"H", 38, [](const OpcodeDescriptor& d) { return d.overrides(OV_H); }},
        {"D", 5, [](const OpcodeDescriptor& d) { return d.overrides(OV_D); }},
        {"R", 18, [](const OpcodeDescriptor& d) { return d.overrides(OV_R); }},
        {"I", 10, [](const OpcodeDescriptor& d) { return d.isIntegerCompare(); }},
        {"F", 8, [](const OpcodeDescriptor& d) { return d.isFloatCompare(); }},
        {"N", 2, [](const OpcodeDescriptor& d) { return d.overrides(OV_N); }},
        {"Z", 4, [](const OpcodeDescriptor& d) { return d.overrides(OV_Z); }},
        {"M", 2, [](const OpcodeDescriptor& d) { return d.isMarkedOpcode(); }},
        {"P", 4, [](const OpcodeDescriptor& d) { return d.overrides(OV_P); }},
        {"X8", 22, [](const OpcodeDescriptor& d) { return d.extraCoordinateComponents() == 8; }},
        {"X11", 5, [](const OpcodeDescriptor& d) { return d.extraCoordinateComponents() == 11; }},
        {"X12", 6, [](const OpcodeDescriptor& d) { return d.extraCoordinateComponents() == 12; }},
        {"flags 1", 28, [](const OpcodeDescriptor& d) { return d.row().flags == 1; }},
        {"flags 3", 23, [](const OpcodeDescriptor& d) { return d.row().flags == 3; }},
        {"default setup", 19,
         [](const OpcodeDescriptor& d) { return d.row().setup == SETUP_NONE; }},
        {"extra setup", 23, [](const OpcodeDescriptor& d) { return d.row().extraSetup != 0; }},
    };
    // These are totals, so two opposite slips can cancel out, for example one row losing an
    // override while another gains it. The sampled rows in the next test pin down exact values for
    // single opcodes.
    for (const Count& c : counts) EXPECT_EQ(countWhere(c.pred), c.expected) << c.what;
}

// Sampled rows, each odd row among them, stay as the list gives them.
TEST(OpcodeTable, SampledRowsIncludingOddOnes) {
    // The category compared below is the descriptor's current one, which setups and setCategory
    // can change. Without this init, a change left by an earlier test would look like a wrong row.
    OpcodeTable::init();
    struct Row {
        uint32_t id, category, usage, flags, dsts, srcs;
        OpcodeSetupKind setup;
        uint32_t instructionFlags;
        uint16_t overrides;
    };
    // The overrides are compared as a complete mask, so an extra hook on a row fails just as a
    // lost one does. A 0 in the last column means that the opcode overrides no slot.
    const Row rows[] = {
        {OP_ADD_V, 19, 0, 0, 1, 2, SETUP_PLAIN, 0, OV_E | OV_H | OV_Z | OV_K},
        {OP_FLOOR_S, 15, 0, 0, 0, 0, SETUP_NONE, 0, 0},        // category 15 with 0/0
        {OP_PRED_SETGT_S, 19, 0, 0, 1, 1, SETUP_PLAIN, 0, 0},  // category 19 with one source
        {OP_SETE_S, 15, 0, 0, 1, 1, SETUP_PLAIN, 0,
         OV_E | OV_R | OV_F | OV_H | OV_K},  // integer, "float" compare
        {OP_SETNE_S, 0, 0, 0, 0, 0, SETUP_NONE, 0,
         OV_E | OV_R | OV_F | OV_H | OV_K},  // empty setup, hooks
        {OP_116, 37, 8, 1, 1, 1, SETUP_FETCH, 0x8, 0},
        {OP_LITERAL, 32, 0, 0, 1, 0, SETUP_LITERAL_DECL, 0x18000, 0},
        {OP_IF_REG, 12, 26, 0, 0, 1, SETUP_PLAIN, 0x18018, 0},
        {OP_208, 19, 0, 0, 1, 2, SETUP_PLAIN, 0, OV_E | OV_R | OV_I | OV_H},  // signed, like OP_206
        {OP_MEM_STORE, 14, 6, 0, 1, 1, SETUP_PLAIN, 0x12, 0},
        {OP_315, 37, 9, 1, 1, 4, SETUP_FETCH, 0, 0},  // 1 + 2 fixed, setup 4
        {OP_329, 37, 9, 0, 1, 0, SETUP_FETCH, 0, 0},
        {OP_373, 58, 25, 0, 1, 2, SETUP_PLAIN, 0, 0},  // category 58 with two
        {OP_383, 57, 25, 0, 1, 2, SETUP_PLAIN, 0, 0},
        {OP_384, 59, 25, 0, 1, 3, SETUP_PLAIN, 0, 0},
        {OP_426, 63, 26, 0, 0, 1, SETUP_PLAIN, 0x18, 0},
    };
    for (const Row& r : rows) {
        const OpcodeDescriptor* d = OpcodeTable::find(r.id);
        // A fatal check, because the lines after it dereference the descriptor.
        ASSERT_NE(d, nullptr) << r.id;
        EXPECT_EQ(d->category, r.category) << r.id;
        EXPECT_EQ(d->usageClass, r.usage) << r.id;
        EXPECT_EQ(d->row().flags, r.flags) << r.id;
        EXPECT_EQ(d->row().destinations, r.dsts) << r.id;
        EXPECT_EQ(d->row().sources, r.srcs) << r.id;
        EXPECT_EQ(d->row().setup, r.setup) << r.id;
        EXPECT_EQ(d->row().instructionFlags, r.instructionFlags) << r.id;
        EXPECT_EQ(d->row().overrides, r.overrides) << r.id;
    }
    EXPECT_NE(OpcodeTable::find(OP_383), OpcodeTable::find(OP_384));
    EXPECT_STREQ(OpcodeTable::find(OP_ADD_V)->name(), "ADDv");
}

// Separates two kinds of missing opcode. An empty slot inside the table, such as 12 or 325, gives
// a null pointer that the caller has to check, while an id past the last slot raises an abort with
// its own error code.
TEST(OpcodeTable, LookupOutOfRangeRaisesUnsupportedOpcode) {
    TestIrContext t;
    EXPECT_EQ(OpcodeTable::lookup(OP_ADD_V, t.ctx)->opcodeId, OP_ADD_V);
    EXPECT_EQ(OpcodeTable::lookup(12, t.ctx), nullptr);
    EXPECT_EQ(OpcodeTable::lookup(325, t.ctx), nullptr);
    // 427 is the first id after the table, which ends at 426. 0xFFFFFFFF would turn into -1 as a
    // signed 32-bit number, so a bounds check done in signed arithmetic would let it through.
    for (uint32_t id : {427u, 1000u, 0xFFFFFFFFu}) {
        try {
            OpcodeTable::lookup(id, t.ctx);
            // Reached when lookup returns normally. The failure is not fatal, so the remaining ids
            // are still tried.
            ADD_FAILURE() << "no error for " << id;
        } catch (const IrAbort& e) {
            EXPECT_EQ(e.code, IR_ERROR_UNSUPPORTED_OPCODE);
        }
    }
    // An id without a descriptor cannot become an instruction either.
    EXPECT_THROW(IrInstruction::create(325, t.ctx), IrAbort);
}

// A setup's category change lasts for the attempt; the next init undoes it.
// Flags added by a setup stay for the process.
TEST(OpcodeTable, InitRestoresCategoriesAndKeepsAddedFlags) {
    TestIrContext t;
    // Creating the instruction runs the setup, which moves the shared descriptor from category 16,
    // fixed at three sources, to 15, fixed at one. The instruction's own count and the
    // descriptor's answer must agree afterwards, which is why both are checked.
    IrInstruction* i = IrInstruction::create(OP_49, t.ctx);
    EXPECT_EQ(i->srcCount, 1);
    EXPECT_EQ(OpcodeTable::find(OP_49)->category, 15u);
    EXPECT_EQ(i->descriptor->sourceCount(*i), 1);
    // Created just for its effect on the shared descriptor; the instruction itself is not used.
    IrInstruction::create(OP_153, t.ctx);
    EXPECT_EQ(OpcodeTable::find(OP_153)->flags & OPCODE_FLAG_PLACEMENT_RESTRICTED,
              OPCODE_FLAG_PLACEMENT_RESTRICTED);
    OpcodeTable::init();
    EXPECT_EQ(OpcodeTable::find(OP_49)->category, 16u);
    EXPECT_EQ(OpcodeTable::find(OP_153)->flags & OPCODE_FLAG_PLACEMENT_RESTRICTED,
              OPCODE_FLAG_PLACEMENT_RESTRICTED);
    // A target that wants three sources keeps category 16.
    t.target.op49OneSource = 0;
    IrInstruction* j = IrInstruction::create(OP_49, t.ctx);
    EXPECT_EQ(j->srcCount, 3);
    EXPECT_EQ(OpcodeTable::find(OP_49)->category, 16u);
}

// After the first fill, init puts back what setCategory changed since the
// last one: a category changed twice goes back to its row, and the slots
// keep their descriptors.
TEST(OpcodeTable, LaterInitPutsBackChangedCategories) {
    OpcodeTable::init();
    // The pointers are held across the second init on purpose: the checks at the end compare them
    // with what the slots contain then.
    OpcodeDescriptor* load = OpcodeTable::find(OP_LOAD);
    OpcodeDescriptor* store = OpcodeTable::find(OP_STORE);
    ASSERT_NE(load, nullptr);
    ASSERT_NE(store, nullptr);
    // OP_LOAD goes from 41 to 43 and then to 42. If a second change recorded the category it found
    // at that moment, init would go back to 43; the row's 41 is what has to return.
    OpcodeTable::setCategory(*load, 43);
    OpcodeTable::setCategory(*load, 42);
    OpcodeTable::setCategory(*store, 40);
    EXPECT_EQ(load->category, 42u);
    OpcodeTable::init();
    EXPECT_EQ(load->category, load->row().category);
    EXPECT_EQ(store->category, store->row().category);
    // Instructions keep a pointer to their descriptor, so an init that put new objects in the
    // slots would leave existing instructions with descriptors that later category changes no
    // longer reach.
    EXPECT_EQ(OpcodeTable::find(OP_LOAD), load);
    EXPECT_EQ(OpcodeTable::find(OP_STORE), store);
}

TEST(OpcodeDescriptor, SourceCountByCategory) {
    TestIrContext t;
    struct Case {
        uint32_t opcode;
        int32_t ownSources;  // -1: as the setup leaves it
        // A -1 here has another meaning than in ownSources: it is sourceCount's own answer when
        // the category fixes no count, and the instruction's srcCount then applies.
        int32_t expected;
    };
    // The first rows show how a count is put together: 311 has one source plus two extra, which
    // gives 3, and 296 has one plus one, which gives 2. OP_PHI and OP_DECL both depend on the own
    // count, but OP_PHI returns it, here 3, while OP_DECL answers -1.
    const Case cases[] = {
        {OP_311, -1, 3},   {OP_296, -1, 2},      {OP_308, -1, 2}, {OP_328, -1, 0},
        {OP_286, -1, 2},   {OP_MEM_STORE, 4, 3},  // category 14: own count less one
        {OP_LOAD, -1, 2},                         // category 41
        {OP_DECL, -1, -1},                        // category 31: own
        {OP_ADD_V, -1, 2}, {OP_PHI, 3, 3},
    };
    for (const Case& c : cases) {
        IrInstruction* i = IrInstruction::create(c.opcode, t.ctx);
        // The own count is replaced after create, since the setup has already written its own
        // value by then.
        if (c.ownSources >= 0) i->srcCount = c.ownSources;
        EXPECT_EQ(i->descriptor->sourceCount(*i), c.expected) << c.opcode;
    }
    // Category 42 (OP_LOAD on targets with flag 0x80000): 1 with one source, else 2.
    OpcodeDescriptor* load = OpcodeTable::find(OP_LOAD);
    // The instruction comes first because a setup can change the category itself; the one forced
    // on the next line has to be the last change before the queries.
    IrInstruction* i = IrInstruction::create(OP_LOAD, t.ctx);
    OpcodeTable::setCategory(*load, 42);
    i->srcCount = 1;
    EXPECT_EQ(load->sourceCount(*i), 1);
    i->srcCount = 3;
    EXPECT_EQ(load->sourceCount(*i), 2);
    // The table is shared by the whole process, so the forced category 42 would otherwise remain
    // for the tests that follow.
    OpcodeTable::init();
}

// The source count a category fixes, worked out from the rules directly:
// the categories grouped by their count, the ones that depend on the own
// count or the opcode, and the fetch opcodes that add a source or two.
int32_t expectedSourceCount(uint32_t category, uint32_t id, int32_t own) {
    struct Group {
        int32_t count;
        std::vector<uint32_t> categories;
    };
    // Static, so the vectors are built once; the exhaustive test below calls this function more
    // than 280,000 times. No category is in two groups or in both a group and the switch, so the
    // order of the search does not matter.
    static const Group groups[] = {
        {0, {22, 29, 30}},
        {1, {4, 6, 7, 8, 12, 15, 18, 20, 21, 25, 27, 38, 49, 54, 55, 63}},
        {2, {11, 13, 19, 26, 39, 40, 41, 43, 48, 51, 52, 53, 56, 57, 60}},
        {3, {16, 36, 58, 59, 61}},
        {8, {17}},
    };
    // The extra sources depend on the opcode id alone and are added whatever the category is.
    // Opcode 311 under category 17, for instance, is expected to give 8 + 2 = 10, although no row
    // needs to combine them that way.
    const bool twoMore = id >= 311 && id <= 324;
    const bool oneMore =
        (id >= 296 && id <= 305) || id == 307 || id == 276 || id == 286 || id == 292;
    const int32_t extra = twoMore ? 2 : (oneMore ? 1 : 0);
    for (const Group& g : groups)
        for (uint32_t c : g.categories)
            if (c == category) return g.count + extra;
    switch (category) {
        // With no own sources and no extra ones this yields 0 - 1 = -1, the same value as the
        // answer for a category without a fixed count.
        case 14: return own - 1 + extra;
        case 23:
        case 24:
        case 28:
        case 50:
        case 62: return own + extra;
        case 37: {
            // The base count and the extra sources add up: 322 has base 2 and lies in the range
            // that gets two more, so it gives 4, while 308 has base 2 and no extra, so it stays at
            // 2.
            const bool two = id == 308 || id == 310 || id == 322 || id == 324;
            return (two ? 2 : (id == 328 ? 0 : 1)) + extra;
        }
        case 42: return (own == 1 ? 1 : 2) + extra;
        // Returned without the extra sources, so a fetch opcode such as 311 also answers -1 under
        // category 0.
        default: return -1;  // the own count applies (and every category above 63)
    }
}

// Every filled opcode under every category setCategory can give it (the
// rows' own and any other, past the last that fixes a count), with own
// counts from none to past the largest fixed count; then init puts the rows'
// categories back and the rows' answers with them.
TEST(OpcodeDescriptor, SourceCountMatchesRulesForEveryOpcodeAndCategory) {
    TestIrContext t;
    OpcodeTable::init();
    // One instruction serves for the whole sweep. Swapping its descriptor, instead of creating an
    // instruction for each opcode, keeps the setups from running and changing categories or counts
    // in the middle of the loops.
    IrInstruction* i = IrInstruction::create(OP_ADD_V, t.ctx);
    OpcodeDescriptor* const own = i->descriptor;
    int checked = 0;
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) {
        OpcodeDescriptor* d = OpcodeTable::find(id);
        if (d == nullptr) continue;
        i->descriptor = d;
        // The last category with a fixed count is 63, so 64 to 69 check that higher numbers fall
        // through to the own count.
        for (uint32_t category = 0; category < 70; ++category) {
            OpcodeTable::setCategory(*d, category);
            for (int32_t n = 0; n <= 9; ++n) {
                i->srcCount = n;
                const int32_t expected = expectedSourceCount(category, id, n);
                // Fatal, so that one wrong rule stops the sweep at its first mismatch instead of
                // printing thousands of failures.
                ASSERT_EQ(d->sourceCount(*i), expected)
                    << "opcode " << id << " category " << category << " own " << n;
                // fixedSourceCount replaces a negative answer with the own count. This also covers
                // category 14 with no own sources: the expected value is -1, n is 0, and the
                // result is 0.
                ASSERT_EQ(i->fixedSourceCount(), expected < 0 ? n : expected);
                ++checked;
            }
        }
    }
    // Proves that the loops really visited the filled slots: 402 opcodes times 70 categories times
    // 10 counts is 281,400 checks. If find returned null for everything, the loops would otherwise
    // pass without checking anything.
    EXPECT_EQ(checked, static_cast<int>(OPCODE_FILLED_COUNT) * 70 * 10);
    // The sweep leaves each filled descriptor at category 69, the last value it set.
    OpcodeTable::init();
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) {
        OpcodeDescriptor* d = OpcodeTable::find(id);
        if (d == nullptr) continue;
        i->descriptor = d;
        for (int32_t n = 0; n <= 9; ++n) {
            i->srcCount = n;
            // The expectation uses the row's category, not the descriptor's current one; with the
            // current one, a category that init failed to put back would go unnoticed.
            ASSERT_EQ(d->sourceCount(*i), expectedSourceCount(d->row().category, id, n))
                << "opcode " << id << " own " << n;
        }
    }
    // After the loops the instruction holds the last descriptor visited and nine sources. This
    // gives it back the descriptor and the two sources it was created with.
    i->descriptor = own;
    i->srcCount = 2;
}

TEST(OpcodeDescriptor, ComponentClassAndPropertyQueries) {
    TestIrContext t;
    // The records are indexed by opcode id, so 182 entries cover ids 0 to 181. OP_200 and OP_300
    // lie past the end and exercise the answers for opcodes without a record.
    t.target.properties.resize(182);
    // The second value names the counterpart, and the two records point at each other, so the
    // counterpart query is checked in both directions.
    t.target.properties[OP_ADD_V] = {0x3, OP_ADD_S, 0, -1, 0};
    t.target.properties[OP_ADD_S] = {0x4, OP_ADD_V, 0, -1, 0};
    IrInstruction* fetch = IrInstruction::create(OP_153, t.ctx);
    IrInstruction* add = IrInstruction::create(OP_ADD_V, t.ctx);
    IrInstruction* scalarAdd = IrInstruction::create(OP_ADD_S, t.ctx);
    EXPECT_EQ(componentClass(*fetch->descriptor, *fetch, t.ctx), 9u);
    EXPECT_EQ(componentClass(*add->descriptor, *add, t.ctx), 0u);
    EXPECT_EQ(componentClass(*scalarAdd->descriptor, *scalarAdd, t.ctx), 1u);
    EXPECT_EQ(opcodeCounterpart(OP_ADD_V, t.ctx), OP_ADD_S);
    EXPECT_EQ(opcodeCounterpart(OP_ADD_S, t.ctx), OP_ADD_V);
    EXPECT_TRUE(opcodeIsCommutative(OP_ADD_V, t.ctx));
    EXPECT_FALSE(opcodeIsCommutative(OP_200, t.ctx));  // no record
    // For an opcode without a record, -1 is the answer, the same value that the two records above
    // hold in their fourth field.
    EXPECT_EQ(opcodePropertyWord3(OP_300, t.ctx), -1);
    EXPECT_TRUE(isVectorAluInstruction(t.ctx, *add));
    EXPECT_FALSE(isScalarUnitInstructionIfEnabled(t.ctx, *scalarAdd));  // flag 0x10 clear
    EXPECT_EQ(reducedFetchOpcode(OP_316), OP_279);
    EXPECT_EQ(reducedFetchOpcode(OP_299), OP_300);
    // A scalar-unit opcode reads x of source 1 and x of the others.
    EXPECT_EQ(scalarAdd->operand(1).selector, 0x03030303u);
    // Operand 0 is the destination, so 1 and 2 are the two sources. Their default selectors
    // differ: the first repeats 3 in its four bytes and the second repeats 0.
    EXPECT_EQ(scalarAdd->operand(2).selector, 0x00000000u);
    EXPECT_EQ(add->operand(1).selector, SWIZZLE_IDENTITY);
    EXPECT_EQ(add->operand(0).selector, WRITE_MASK_ALL);
}

// An opcode that overrides no slot (MAX4) answers every hook's default.
TEST(OpcodeDescriptor, HookSlotsAnswerNoChange) {
    TestIrContext t;
    IrInstruction* add = IrInstruction::create(OP_MAX4_V, t.ctx);
    const OpcodeDescriptor& d = *add->descriptor;
    // Starts at the value that stands for an unknown result, so the check after the call can show
    // that a hook answering false has left it as it was.
    uint32_t result = UNKNOWN_COMPONENT_VALUE;
    const uint32_t record[4] = {0, 0x3F800000, 0x3F800000, 0};
    EXPECT_FALSE(evaluateComponent(d, &result, record, t.ctx));
    EXPECT_EQ(result, UNKNOWN_COMPONENT_VALUE);
    // The null arguments here and in the next call rely on the default answers not reading them;
    // an opcode with a real hook would need real operands.
    EXPECT_EQ(simplifyHook(d, nullptr, nullptr, t.ctx), SIMPLIFY_CONTINUE);
    EXPECT_EQ(combineHook(d, nullptr, 0, *add, t.ctx), COMBINE_UNCHANGED);
    EXPECT_FALSE(foldConstant(d, *add, t.ctx));
    uint32_t truth = 0;
    // The two kinds of compare write "true" differently: a float compare stores the bits of 1.0,
    // 0x3F800000, and an integer compare sets all 32 bits.
    compareResult(*OpcodeTable::find(OP_SETE_V), &truth, true);
    EXPECT_EQ(truth, 0x3F800000u);
    compareResult(*OpcodeTable::find(OP_ISETE), &truth, true);
    EXPECT_EQ(truth, 0xFFFFFFFFu);
    // 7 is not a value that either kind of compare writes for true, so a stray write would show.
    truth = 7;
    compareResult(d, &truth, true);  // not a compare: writes nothing
    EXPECT_EQ(truth, 7u);
}

// The setups reach the program through the context: the tests hand create just t.ctx and then look
// for the effects in program. gtest builds a new fixture object for each test, so lists, counters
// and flags do not carry over, but the opcode table does.
class SetupTest : public ::testing::Test {
protected:
    void SetUp() override { program = IrProgram::create(t.ctx, 1, true); }
    TestIrContext t;
    IrProgram* program = nullptr;
};

TEST_F(SetupTest, CountsFlagsAndFetchRecord) {
    IrInstruction* add = IrInstruction::create(OP_ADD_V, t.ctx);
    EXPECT_EQ(add->dstCount, 1);
    EXPECT_EQ(add->srcCount, 2);
    EXPECT_EQ(add->flags[0], INSTR_LIVE);
    EXPECT_EQ(add->flags[1], 0u);
    IrInstruction* empty = IrInstruction::create(OP_15, t.ctx);
    EXPECT_EQ(empty->dstCount, 0);
    EXPECT_EQ(empty->srcCount, 0);

    IrInstruction* fetch = IrInstruction::create(OP_311, t.ctx);
    EXPECT_EQ(fetch->srcCount, 3);
    EXPECT_EQ(fetch->perChannel[1], 0xFFFFFFFFu);
    EXPECT_EQ(fetch->perChannel[3], 0xFFFFFFFFu);
    EXPECT_EQ(fetch->flags[0], INSTR_LIVE);
    // Fatal, because the record is dereferenced on the next line.
    ASSERT_NE(fetch->fetchParameters, nullptr);
    const FetchParameters& p = *fetch->fetchParameters;
    // Collected into an array of the same type as the expected one, so that both are contiguous
    // and a single memcmp can compare them. The order of the fields here has to match the order of
    // the values below.
    const uint16_t filters[] = {p.magFilter,      p.minFilter,       p.mipFilter,
                                p.anisoFilter,    p.arbitraryFilter, p.volumeMagFilter,
                                p.volumeMinFilter};
    const uint16_t expected[] = {3, 3, 3, 7, 7, 3, 3};
    EXPECT_EQ(std::memcmp(filters, expected, sizeof(filters)), 0);
    EXPECT_EQ(p.offsetX + p.offsetY + p.offsetZ, 0);
    EXPECT_EQ(IrInstruction::create(OP_116, t.ctx)->flags[0] & INSTR_SIDE_EFFECT,
              INSTR_SIDE_EFFECT);
    EXPECT_EQ(IrInstruction::create(OP_115, t.ctx)->flags[0] & INSTR_SIDE_EFFECT, 0u);
    // Set as a side effect of creating the fetch instructions above; nothing in the test touches
    // the program's flags directly.
    EXPECT_NE(program->flags & PROGRAM_HAS_FETCH, 0u);
}

TEST_F(SetupTest, ListsAndCounters) {
    // The check uses the difference, so it does not depend on what the counter held before the two
    // instructions were created.
    const int32_t before = program->transformCounters[13];
    IrInstruction::create(OP_PHI, t.ctx);
    IrInstruction::create(OP_PHI, t.ctx);
    EXPECT_EQ(program->transformCounters[13], before + 2);

    IrInstruction* store = IrInstruction::create(OP_MEM_STORE, t.ctx);
    EXPECT_TRUE(program->outputList->contains(store));
    // The setup reads the shader kind when an instruction is created. With kind 2 the store is
    // marked through its flags and stays off the output list. The kind is not set back, so the
    // rest of this test runs with it.
    program->shaderKind = 2;
    IrInstruction* memoryStore = IrInstruction::create(OP_MEM_STORE, t.ctx);
    EXPECT_FALSE(program->outputList->contains(memoryStore));
    EXPECT_EQ(memoryStore->flags[0] & (INSTR_KEEP | INSTR_OUTPUT_WRITE),
              INSTR_KEEP | INSTR_OUTPUT_WRITE);

    IrInstruction* exportInstr = IrInstruction::create(OP_EXPORT, t.ctx);
    EXPECT_EQ(exportInstr->dstCount, 0);
    EXPECT_EQ(exportInstr->srcCount, 1);
    // The destination operand exists even though dstCount is 0; its empty write mask shows that
    // nothing is written, and the source keeps its place at operand 1.
    EXPECT_EQ(exportInstr->operand(0).selector, WRITE_MASK_NONE);
    EXPECT_EQ(exportInstr->perChannel[4], 55u);
    EXPECT_EQ(exportInstr->componentUsage(2), 6u);

    IrInstruction* kill = IrInstruction::create(OP_KILLGT_V, t.ctx);
    // The kill still goes on the output list under shader kind 2, where the memory store above did
    // not, and it gets the keep flag as well.
    EXPECT_TRUE(program->outputList->contains(kill));
    EXPECT_EQ(kill->flags[0] & INSTR_KEEP, INSTR_KEEP);

    IrInstruction* literal = IrInstruction::create(OP_LITERAL, t.ctx);
    EXPECT_TRUE(program->literalDefinitions->contains(literal));
    EXPECT_EQ(literal->operand(0).kind, 2u);  // "C" until the literal code names it

    IrInstruction* vertexFetch = IrInstruction::create(OP_286, t.ctx);
    EXPECT_EQ(vertexFetch->srcCount, 2);
    EXPECT_EQ(vertexFetch->operand(1).kind, 34u);  // SI
    EXPECT_TRUE(program->workVectors[0]->contains(vertexFetch));

    IrInstruction* mix = IrInstruction::create(OP_MIX, t.ctx);
    EXPECT_EQ(mix->operand(3).selector, SWIZZLE_NONE);
    IrInstruction* input = IrInstruction::create(OP_INPUT_DECL, t.ctx);
    EXPECT_EQ(input->componentUsage(3), 6u);
    EXPECT_EQ(input->perChannel[4], 55u);
}

TEST_F(SetupTest, OptionAndTargetDrivenSetups) {
    IrInstruction* vx = IrInstruction::create(OP_VX_DECL, t.ctx);
    EXPECT_EQ(vx->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP), 0u);
    // The options are consulted at each create, so pushing the number now affects the next
    // declaration and not the one already made.
    t.options.push_back(75);
    vx = IrInstruction::create(OP_VX_DECL, t.ctx);
    EXPECT_EQ(vx->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP), INSTR_SIDE_EFFECT | INSTR_KEEP);

    t.target.targetFlags |= 0x400000 | 0x200000 | 0x80000;
    // The opcode's row gives one source, while its category 19 fixes two. With these target flags
    // the setup raises the instruction's own count to two and leaves the category alone.
    EXPECT_EQ(IrInstruction::create(OP_PRED_SETGT_S, t.ctx)->srcCount, 2);
    EXPECT_EQ(OpcodeTable::find(OP_PRED_SETGT_S)->category, 19u);
    EXPECT_EQ(IrInstruction::create(OP_155, t.ctx)->srcCount, 2);
    // Here the setup changes the shared descriptor instead of the instruction, so the result is
    // read from the table and the new instruction is dropped.
    IrInstruction::create(OP_LOAD, t.ctx);
    EXPECT_EQ(OpcodeTable::find(OP_LOAD)->category, 42u);
    IrInstruction::create(OP_STORE, t.ctx);
    EXPECT_EQ(OpcodeTable::find(OP_STORE)->category, 40u);
    // Takes back the category changes caused by the target flags, which would otherwise reach
    // tests that use a different target.
    OpcodeTable::init();
    EXPECT_EQ(OpcodeTable::find(OP_LOAD)->category, 41u);
}

// Instructions reach the emitter operation of their category.
TEST(OpcodeDescriptor, DispatchToEmitterByCategory) {
    TestIrContext t;
    // Each override appends one word and a space, so the log records which operations ran and in
    // what order, and it ends with a space that the expected string needs too.
    struct Recorder : InstructionEmitter {
        void emitAlu(IrInstruction&, void*, IrContext&) override { log += "alu "; }
        void emitExportAlu(IrInstruction&, void*, IrContext&) override { log += "export "; }
        void emitTextureFetch(IrInstruction&, void*, IrContext&) override { log += "tfetch "; }
        void emitVertexFetch(IrInstruction&, void*, IrContext&) override { log += "vfetch "; }
        void emitMove(IrInstruction&, void*, IrContext&) override { log += "move "; }
        void emitAluWithoutResult(IrInstruction&, void*, IrContext&) override { log += "nores "; }
        void emitAluLinkedDestination(IrInstruction&, void*, IrContext&) override {
            log += "linked ";
        }
        // The group number goes into the log because several categories share this operation and
        // differ just in that argument.
        void emitGroupHook(uint32_t group, IrInstruction&, void*, IrContext&) override {
            log += "group" + std::to_string(group) + " ";
        }
        void recordFetchUsage(IrInstruction&, IrContext&) override { log += "usage "; }
        std::string log;
    } recorder;
    for (uint32_t opcode : {OP_ADD_V, OP_EXPORT, OP_SAMPLE_102, OP_VFETCH, OP_MOV, OP_MOVA_V,
                            OP_KILLE_V, OP_PHI, OP_347, OP_362, OP_CB_LOAD, OP_BEGIN}) {
        IrInstruction* i = IrInstruction::create(opcode, t.ctx);
        // The null pointer is the untyped argument that is handed on to the emitter; the recorder
        // ignores it.
        dispatchToEmitter(*i->descriptor, *i, recorder, nullptr, t.ctx);
    }
    // Twelve opcodes leave eleven words, so reaching no operation at all is part of the expected
    // result. The texture fetch accounts for two words, its own operation first and then the usage
    // record. Adding an opcode to the list means inserting its word at the same position.
    EXPECT_EQ(recorder.log,
              "alu export tfetch usage vfetch move nores linked group51 group51 group41 ");
}
}  // namespace
