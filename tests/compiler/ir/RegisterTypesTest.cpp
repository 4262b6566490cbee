// The register-type table: summary facts and sampled rows.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/ir/RegisterTypes.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

// The test is a bitwise and, so a type counts once however many bits match, and a flag argument
// made of several bits would count a type that has only one of them.
int countTypes(uint32_t flag) {
    int n = 0;
    for (uint32_t t = 0; t < REGISTER_TYPE_COUNT; ++t)
        n += (RegisterTypeTable::flags(t) & flag) ? 1 : 0;
    return n;
}

// These totals cover the whole table, so adding a row or changing one flag shows up here even when
// the row is not among the sampled ones. The totals overlap, because one type can carry several
// flags: row C holds 0x2d0, which is four bits.
TEST(RegisterTypeTable, SummaryFacts) {
    struct Count {
        uint32_t flag;
        int expected;
    };
    const Count counts[] = {
        {REGISTER_TYPE_GENERAL, 35},
        {REGISTER_TYPE_OUTPUT, 27},
        {REGISTER_TYPE_FLOAT_CONSTANT, 1},
        {REGISTER_TYPE_CONSTANT, 20},
        {REGISTER_TYPE_CONSTANT_FILE, 12},
        {REGISTER_TYPE_INPUT, 22},
        {REGISTER_TYPE_SWIZZLE_REWRITABLE, 22},
        {REGISTER_TYPE_COLOR_INTERPOLATOR, 2},
        {REGISTER_TYPE_TEXCOORD_INTERPOLATOR, 5},
    };
    for (const Count& c : counts) EXPECT_EQ(countTypes(c.flag), c.expected) << std::hex << c.flag;
    int withoutFlags = 0, withRelative = 0, withoutFactory = 0;
    // Each comparison yields a bool that adds 0 or 1, so one pass over the table fills all three
    // counters.
    for (uint32_t t = 0; t < REGISTER_TYPE_COUNT; ++t) {
        withoutFlags += RegisterTypeTable::flags(t) == 0;
        withRelative += RegisterTypeTable::relativeCode(t) != 0;
        withoutFactory += RegisterTypeTable::info(t).factory == REGCLASS_NONE;
    }
    EXPECT_EQ(withoutFlags, 36);
    EXPECT_EQ(withRelative, 11);
    EXPECT_EQ(withoutFactory, 1);  // PSB
    EXPECT_STREQ(RegisterTypeTable::name(REGTYPE_NONE), "-");
}

TEST(RegisterTypeTable, SampledRows) {
    struct Row {
        uint32_t type;
        const char* name;
        uint32_t flags;
        uint32_t constantClass;
        uint32_t relative;
        RegisterClass factory;
    };
    // Rows are keyed by the plain number rather than by the enumerator, so renumbering the types
    // fails here instead of moving along unnoticed.
    const Row rows[] = {
        {0, "R", 0x201, 0, 0, REGCLASS_TEMP},
        {2, "C", 0x2d0, 1, 0, REGCLASS_CONSTANT},
        {13, "K", 0x2c0, 2, 0, REGCLASS_CONSTANT},
        {19, "P", 0x201, 0, 0, REGCLASS_PHYSICAL},  // the physical general register ...
        {80, "P", 0x000, 0, 0, REGCLASS_MEMORY},    // ... and the memory output share a name
        {25, "INC0", 0x703, 0, 0, REGCLASS_INTERPOLATOR},
        {43, "CBI", 0x2c0, 4, 0x402, REGCLASS_RESOURCE_INDEX},
        {44, "LOOP", 0x080, 0, 0x301, REGCLASS_LOOP},
        {45, "CLI", 0x2c0, 3, 0x401, REGCLASS_CLI},
        {54, "PSB", 0x000, 0, 0, REGCLASS_NONE},
        {60, "Vx", 0x340, 0, 0, REGCLASS_VX},
        {75, "kc_al", 0x080, 0, 0x401, REGCLASS_SPECIAL},
        {94, "AR", 0x000, 0, 0x600, REGCLASS_SPECIAL},
        {114, "NEW_RPIM_MASK_PIXEL", 0x040, 0, 0,
         REGCLASS_CONSTANT},  // spelled as the system spells it
    };
    for (const Row& r : rows) {
        const RegisterTypeInfo& info = RegisterTypeTable::info(r.type);
        EXPECT_STREQ(info.name, r.name) << r.type;
        EXPECT_EQ(info.flags, r.flags) << r.type;
        EXPECT_EQ(info.constantClass, r.constantClass) << r.type;
        EXPECT_EQ(info.relativeCode, r.relative) << r.type;
        EXPECT_EQ(info.factory, r.factory) << r.type;
    }
    // INC1 and PIVO fold onto another input kind, while a type outside such a group, here R, must
    // come back unchanged.
    EXPECT_EQ(canonicalInputKind(REGTYPE_INC1), uint32_t{REGTYPE_INC0});
    EXPECT_EQ(canonicalInputKind(REGTYPE_PIVO), uint32_t{REGTYPE_INTEX});
    EXPECT_EQ(canonicalInputKind(REGTYPE_R), uint32_t{REGTYPE_R});
    EXPECT_TRUE(RegisterTypeTable::isPositionExport(REGTYPE_CUD));
    EXPECT_FALSE(RegisterTypeTable::isPositionExport(REGTYPE_EC));
    EXPECT_TRUE(isCompanionExportType(REGTYPE_VPA));
}

// A type without a register class raises COMPILE_ERROR_UNSUPPORTED_OPCODE
// instead of calling a missing factory.
TEST(RegisterTypeTable, MissingFactoryRaisesUnsupportedOpcode) {
    TestIrContext t;
    // PSB has a row whose factory is REGCLASS_NONE. The other two numbers lie beyond the last
    // sampled row, 114, and must end in the same error.
    for (uint32_t type : {uint32_t{REGTYPE_PSB}, 115u, 9999u}) {
        try {
            RegisterTypeTable::createRegister(0, type, 0, t.ctx);
            // Reached only when createRegister returns normally. The failure is not fatal, so the
            // remaining types are still tried.
            ADD_FAILURE() << "no error for type " << type;
        } catch (const IrAbort& e) {
            EXPECT_EQ(e.code, IR_ERROR_UNSUPPORTED_OPCODE);
        }
    }
}

}  // namespace
