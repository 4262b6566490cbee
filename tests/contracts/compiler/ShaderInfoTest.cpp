// ShaderInfo record operations: keyed tables, lists and their bounds, the
// driver- and loop-constant entries, the usage marks and their register
// bounds, the inline constant table and the kind slots.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "contracts/compiler/ShaderInfo.h"

using namespace zel;

namespace {

// A record prepared as the driver prepares it: float 256, integer 32,
// boolean 0 for both lists and tables.
struct PreparedRecord {
    // The constructor body runs after all member initializers, so the four arrays are already
    // zeroed when their addresses go into the record. Those pointers refer to this object's own
    // members: moving a PreparedRecord would leave them aimed at the old object, so each test
    // builds its own in place.
    PreparedRecord() {
        pixel = std::make_unique<PixelShaderInfo>();
        ShaderInfo& info = pixel->info;
        info.listCapacity[CONSTANT_LIST_FLOAT] = 256;
        info.listCapacity[CONSTANT_LIST_INT] = 32;
        info.tableCapacity[CONSTANT_LIST_FLOAT] = 256;
        info.tableCapacity[CONSTANT_LIST_INT] = 32;
        info.listEntries[CONSTANT_LIST_FLOAT] = floatList;
        info.listEntries[CONSTANT_LIST_INT] = intList;
        info.tableEntries[CONSTANT_LIST_FLOAT] = floatTable;
        info.tableEntries[CONSTANT_LIST_INT] = intTable;
    }
    ShaderInfo& info() { return pixel->info; }

    // Held on the heap, while the entry arrays below live inside the fixture and must match the
    // capacities set above, 256 and 32.
    std::unique_ptr<PixelShaderInfo> pixel;
    ShaderConstantEntry floatList[256]{};
    ShaderConstantEntry intList[32]{};
    KeyedConstant floatTable[256]{};
    KeyedConstant intTable[32]{};
};

TEST(ShaderInfoTest, KeyedTableCollectsComponentsPerRegister) {
    PreparedRecord r;
    EXPECT_EQ(r.info().addFloatConstant(7, 0x11, 2, false), 1);
    // Same register with a different component: the call fills the existing entry instead of
    // adding one, so the count stays 1.
    EXPECT_EQ(r.info().addFloatConstant(7, 0x22, 0, false), 1);
    EXPECT_EQ(r.info().tableCount[CONSTANT_LIST_FLOAT], 1u);
    const KeyedConstant& entry = r.floatTable[0];
    EXPECT_EQ(entry.registerNumber, 7);
    EXPECT_EQ(entry.values[0], 0x22u);
    // Components 1 and 3 were never supplied and read as zero; only indexes 0 and 2 were written.
    EXPECT_EQ(entry.values[1], 0u);
    EXPECT_EQ(entry.values[2], 0x11u);
    EXPECT_EQ(entry.values[3], 0u);
    EXPECT_EQ(r.info().addIntConstant(2, 5, 3, false), 1);
    EXPECT_EQ(r.intTable[0].values[3], 5u);
    // The boolean table has capacity 0 and no array: refused.
    EXPECT_EQ(r.info().addBoolConstant(0, 1, 0, false), 0);
    EXPECT_EQ(r.info().tableCount[CONSTANT_LIST_BOOL], 0u);
}

TEST(ShaderInfoTest, ListsRefuseBeyondTheirCapacity) {
    PreparedRecord r;
    // Fills the list exactly. ASSERT stops at the first refusal, since the checks below need all
    // 256 entries in place.
    for (std::int32_t i = 0; i < 256; ++i)
        ASSERT_EQ(r.info().addFloatConstant(i, static_cast<std::uint32_t>(i), i % 4, true), 1);
    EXPECT_EQ(r.info().addFloatConstant(300, 1, 0, true), 0);
    EXPECT_EQ(r.info().listCount[CONSTANT_LIST_FLOAT], 256u);
    // List entries keep call order, one per call, so index 255 holds the last accepted one:
    // register 255, component 255 % 4 = 3.
    EXPECT_EQ(r.floatList[255].registerNumber, 255);
    EXPECT_EQ(r.floatList[255].entryType, SHADER_CONSTANT_FLOAT);
    EXPECT_EQ(r.floatList[255].component, 3);

    EXPECT_EQ(r.info().addIntConstant(4, 9, 1, true), 1);
    EXPECT_EQ(r.intList[0].entryType, SHADER_CONSTANT_INT);
    EXPECT_EQ(r.info().addBoolConstant(1, 1, 0, true), 0) << "boolean list capacity 0";
}

// Components outside 0-3 and count words beyond the capacity never write.
TEST(ShaderInfoTest, BadComponentsAndCountsAreRefused) {
    PreparedRecord r;
    // -1 and 4 are the nearest values on either side of the valid range 0-3.
    for (std::int32_t component : {-1, 4, 100}) {
        EXPECT_EQ(r.info().addFloatConstant(1, 1, component, false), 0);
        EXPECT_EQ(r.info().addFloatConstant(1, 1, component, true), 0);
        EXPECT_EQ(r.info().addDriverConstant(1, 11, 0, component), 0);
    }
    EXPECT_EQ(r.info().tableCount[CONSTANT_LIST_FLOAT], 0u);
    // Driver constants go to the float list too, so this zero covers both the refused float
    // entries and the refused driver entries.
    EXPECT_EQ(r.info().listCount[CONSTANT_LIST_FLOAT], 0u);
    // A corrupt count in the caller's record.
    r.info().tableCount[CONSTANT_LIST_INT] = 1000;
    // The table has 32 entries, so a lookup that trusted the count of 1000 would run far past the
    // array.
    EXPECT_EQ(r.info().addIntConstant(99, 1, 0, false), 0);
    // 33 is one past the capacity of 32; a bound that only compared for equality would miss it.
    r.info().listCount[CONSTANT_LIST_INT] = 33;
    EXPECT_EQ(r.info().addIntConstant(99, 1, 0, true), 0);
    // No entry array.
    r.info().tableEntries[CONSTANT_LIST_FLOAT] = nullptr;
    // Capacity is still 256 and the count 0, so the null array alone causes this refusal.
    EXPECT_EQ(r.info().addFloatConstant(1, 1, 0, false), 0);
}

TEST(ShaderInfoTest, DriverConstantEntry) {
    PreparedRecord r;
    // Argument order is register, entry type, wordB, component, as the checks below show.
    EXPECT_EQ(r.info().addDriverConstant(12, 19, 3, 2), 1);
    const ShaderConstantEntry& e = r.floatList[0];
    EXPECT_EQ(e.registerNumber, 12);
    EXPECT_EQ(e.component, 2);
    EXPECT_EQ(e.entryType, 19);
    EXPECT_EQ(e.wordB, 3);
}

TEST(ShaderInfo, LoopConstantEntryTypes) {
    struct Case {
        std::int32_t w[9];
        std::int32_t type;
        std::uint32_t markedFirst;  // 1: the first word's register is marked
        std::uint32_t markedSixth;
    };
    // Neighbouring rows isolate the deciding words. Rows one and two differ only in w[4] (255 or
    // 254) and give 22 and 23; row three adds only w[5] = 20 to row one and gives 24; rows five
    // and six differ only in w[2] and give 26 and 27.
    const Case cases[] = {
        {{10, -1, 0, 4, 255, -1, -1, -1, -1}, 22, 1, 0},
        {{10, -1, 0, 4, 254, -1, -1, -1, -1}, 23, 1, 0},
        {{10, -1, 0, 4, 255, 20, -1, -1, -1}, 24, 1, 1},
        {{10, -1, 0, 4, 7, 20, -1, -1, 8}, 25, 1, 1},
        {{10, 5, 1, 4, 255, -1, -1, -1, -1}, 26, 0, 0},
        {{10, 5, 0, 4, 255, -1, -1, -1, -1}, 27, 0, 0},
        {{10, 5, 2, 4, 255, -1, 6, -1, -1}, 29, 0, 0},
        {{10, 5, 0, 4, 255, 20, 6, -1, 9}, 30, 0, 0},
    };
    for (const Case& c : cases) {
        // A fresh record per case keeps the entry at index 0 and stops marks from an earlier row
        // showing up in this one.
        PreparedRecord r;
        LoopConstantDescription d;
        std::memcpy(d.words, c.w, sizeof(d.words));
        EXPECT_EQ(r.info().addLoopConstant(40, 1, d), 1);
        const ShaderConstantEntry& e = r.intList[0];
        SCOPED_TRACE(c.type);
        EXPECT_EQ(e.entryType, c.type);
        EXPECT_EQ(e.registerNumber, 40);
        EXPECT_EQ(e.component, 1);
        EXPECT_EQ(e.wordA, c.w[3]);
        EXPECT_EQ(e.wordB, c.w[0]);
        // Copied as it is, so an absent second word stays -1 here, unlike wordD to wordF, where -1
        // becomes 0.
        EXPECT_EQ(e.wordC, c.w[1]);
        EXPECT_EQ(e.wordD, c.w[8] == -1 ? 0 : c.w[8]);
        EXPECT_EQ(e.wordE, c.w[5] == -1 ? 0 : c.w[5]);
        EXPECT_EQ(e.wordF, c.w[6] == -1 ? 0 : c.w[6]);
        // Marks are made only when w[1] is -1. The last row carries 20 in w[5] but has w[1] = 5,
        // so neither 10 nor 20 is marked.
        EXPECT_EQ(ShaderInfo::testBit(r.info().loopRegisterMap, 10), c.markedFirst == 1);
        EXPECT_EQ(ShaderInfo::testBit(r.info().loopRegisterMap, 20), c.markedSixth == 1);
    }
}

// Registers outside the 256-bit maps are refused and leave the record
// unchanged (the compiler fails such a compile before adding the entry).
TEST(ShaderInfo, MarksOutsideTheMapsAreRefused) {
    PreparedRecord r;
    LoopConstantDescription d{{300, -1, 0, 4, 255, -1, -1, -1, -1}};
    EXPECT_FALSE(loopConstantMarksInMap(d));
    EXPECT_EQ(r.info().addLoopConstant(1, 0, d), 0);
    EXPECT_EQ(r.info().listCount[CONSTANT_LIST_INT], 0u);
    // The first word, 3, is valid and the sixth, 256, is the first value outside the map.
    LoopConstantDescription sixth{{3, -1, 0, 4, 255, 256, -1, -1, -1}};
    EXPECT_FALSE(loopConstantMarksInMap(sixth));
    EXPECT_EQ(r.info().addLoopConstant(1, 0, sixth), 0);
    EXPECT_EQ(r.info().listCount[CONSTANT_LIST_INT], 0u);
    // Both registers must be checked before either is marked; otherwise the refused call would
    // leave bit 3 set.
    EXPECT_FALSE(ShaderInfo::testBit(r.info().loopRegisterMap, 3));
    // A second word present: nothing is marked, so no register can be
    // outside the map.
    EXPECT_TRUE(
        loopConstantMarksInMap(LoopConstantDescription{{300, 5, 0, 4, 255, 999, -1, -1, -1}}));

    EXPECT_EQ(r.info().markSpecialRegister(256), 0);
    EXPECT_EQ(r.info().markSpecialRegister(-1), 0);
    EXPECT_EQ(r.info().specialRegisterMarkCount, 0u);
    EXPECT_EQ(r.info().markSpecialRegister(255), 1);
    EXPECT_EQ(r.info().markSpecialRegister(255), 1);
    // The count follows successful calls, not distinct registers: 255 marked twice gives 2, while
    // the two refused calls added nothing.
    EXPECT_EQ(r.info().specialRegisterMarkCount, 2u);
    // Special registers are marked in the same map that loop constants use.
    EXPECT_TRUE(ShaderInfo::testBit(r.info().loopRegisterMap, 255));
}

TEST(ShaderInfo, InlineConstantTableBound) {
    // The append takes only the embedded info and a kind, yet the entries land in the enclosing
    // record's tail, so the kind passed must match the record really allocated.
    auto vertex = std::make_unique<VertexShaderInfo>();
    ShaderConstantEntry entry{};
    for (std::int32_t i = 0; i < 128; ++i) {
        entry.registerNumber = i;
        ASSERT_EQ(appendInlineConstant(vertex->info, SHADER_KIND_VERTEX, entry), 1);
    }
    // The 128 entries above filled the table, so the next one is refused and the count stays at
    // 128.
    EXPECT_EQ(appendInlineConstant(vertex->info, SHADER_KIND_VERTEX, entry), 0);
    EXPECT_EQ(appendInlineConstant(vertex->info, 0, entry), 0);  // a kind without a table
    EXPECT_EQ(vertex->tail.inlineConstants.count, 128u);
    EXPECT_EQ(vertex->tail.inlineConstants.entries[127].registerNumber, 127);
    // A corrupt count word is no licence to write.
    vertex->tail.inlineConstants.count = 5000;
    EXPECT_EQ(appendInlineConstant(vertex->info, 4, entry), 0);
    // Kinds 2 and 3 have no inline table in this layout.
    EXPECT_EQ(appendInlineConstant(vertex->info, 2, entry), 0);
    EXPECT_EQ(inlineConstantTable(vertex->info, 3), nullptr);
    EXPECT_EQ(shaderInfoRecordSize(1), sizeof(PixelShaderInfo));
    EXPECT_EQ(shaderInfoRecordSize(5), sizeof(VertexShaderInfo));
    // Kind 2 has no inline table, so its record is the bare ShaderInfo without a tail.
    EXPECT_EQ(shaderInfoRecordSize(2), sizeof(ShaderInfo));
}

}  // namespace
