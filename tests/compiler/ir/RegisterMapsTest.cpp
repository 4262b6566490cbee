// The program's register maps: building them, taking a free physical
// register for a new register number, the physical register of an
// instruction's result and the register bank of its destination.
#include <gtest/gtest.h>

#include <cstdint>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

class RegisterMapsTest : public ::testing::Test {
protected:
    // A program over the target's register files as they are when called.
    IrProgram* makeProgram() {
        IrProgram* p = IrProgram::create(t.ctx, 0, false);
        p->flags = 0;
        return p;
    }
    // An instruction writing register `number` of `kind` with all components.
    IrInstruction* writer(uint32_t kind, int32_t number, uint32_t opcode = OP_MOV) {
        IrInstruction* i = IrInstruction::create(opcode, t.ctx);
        i->operand(0).kind = kind;
        i->operand(0).number = number;
        i->operand(0).selector = WRITE_MASK_ALL;
        return i;
    }
    static int errorOf(void (*call)(IrProgram*), IrProgram* p) {
        try {
            call(p);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }

    TestIrContext t;
};

// The maps hold total registers x (register numbers / total + 2) entries,
// all -1; the dense index map one entry per physical register; the fill is
// the pinned base plus the virtual registers.
TEST_F(RegisterMapsTest, CreateSizesTheMapsByTheRegisterNumbers) {
    struct Case {
        int32_t pinned, virtuals, capacity;
    };
    const Case cases[] = {{0, 0, 128}, {3, 10, 128}, {0, 63, 128}, {4, 60, 192}, {0, 200, 320}};
    for (const Case& c : cases) {
        IrProgram* p = makeProgram();
        p->createRegisterMaps(c.pinned, c.virtuals);
        EXPECT_EQ(p->registerMapCapacity, c.capacity) << c.pinned << "+" << c.virtuals;
        EXPECT_EQ(p->registerMapFill, c.pinned + c.virtuals);
        EXPECT_EQ(p->pinnedRegisterBase, c.pinned);
        EXPECT_EQ(p->denseIndexCapacity, 64);
        for (int32_t n = 0; n < c.capacity; ++n) {
            ASSERT_EQ(p->physicalMap[n], -1) << n;
            ASSERT_EQ(p->bankMap[n], -1) << n;
        }
        for (int32_t r = 0; r < 64; ++r) ASSERT_EQ(p->denseIndexMap[r], -1) << r;
    }
}

// Lookups outside the filled part answer -1; a mapping set beyond the fill
// raises it; one beyond the capacity fails with error 3.
TEST_F(RegisterMapsTest, LookupsAndMappings) {
    IrProgram* p = makeProgram();
    EXPECT_EQ(p->physicalOf(0), -1) << "no maps yet";
    p->createRegisterMaps(2, 3);
    p->setRegisterMapping(1, 7, 0);
    EXPECT_EQ(p->physicalOf(1), 7);
    EXPECT_EQ(p->bankOf(1), 0);
    EXPECT_EQ(p->physicalOf(-1), -1);
    EXPECT_EQ(p->physicalOf(5), -1);
    p->setRegisterMapping(9, 12, 0);
    EXPECT_EQ(p->registerMapFill, 10);
    EXPECT_EQ(p->physicalOf(9), 12);
    EXPECT_EQ(errorOf([](IrProgram* q) { q->setRegisterMapping(128, 0, 0); }, p),
              COMPILE_ERROR_REGISTER_ALLOCATION);
    EXPECT_EQ(errorOf([](IrProgram* q) { q->setRegisterMapping(-1, 0, 0); }, p),
              COMPILE_ERROR_REGISTER_ALLOCATION);
}

// Bank 0 gives the register that follows the used ones (n = the bank's used
// count); the register is marked used and the pair recorded under a new
// register number at the end of the maps.
TEST_F(RegisterMapsTest, TakeFreeRegisterInBankZero) {
    IrProgram* p = makeProgram();
    for (int32_t r : {0, 1, 2}) p->markPhysicalRegisterUsed(r);
    p->createRegisterMaps(3, 4);
    EXPECT_EQ(p->takeFreeRegister(0), 7);
    EXPECT_EQ(p->physicalOf(7), 3);
    EXPECT_EQ(p->bankOf(7), 0);
    EXPECT_FALSE(p->isPhysicalRegisterUnused(3));
    EXPECT_NE(p->flags & PROGRAM_FLAG_PHYSICAL_REGISTER_USED, 0u);
    EXPECT_EQ(p->takeFreeRegister(0), 8);
    EXPECT_EQ(p->physicalOf(8), 4);
    EXPECT_EQ(p->registerMapFill, 9);
}

// Without maps the first take builds them and answers register number 0.
TEST_F(RegisterMapsTest, TakeFreeRegisterBuildsMissingMaps) {
    IrProgram* p = makeProgram();
    EXPECT_EQ(p->takeFreeRegister(0), 0);
    EXPECT_EQ(p->physicalOf(0), 0);
    EXPECT_GT(p->registerMapCapacity, 0);
}

// Bank 1 gives n + 32, n its used count.
TEST_F(RegisterMapsTest, TakeFreeRegisterInBankOne) {
    t.target.fileSizes[0] = 32;
    t.target.fileSizes[1] = 32;
    IrProgram* p = makeProgram();
    p->markPhysicalRegisterUsed(32);
    p->createRegisterMaps(1, 0);
    EXPECT_EQ(p->takeFreeRegister(1), 1);
    EXPECT_EQ(p->physicalOf(1), 33);
    EXPECT_EQ(p->bankOf(1), 1);
    EXPECT_FALSE(p->isPhysicalRegisterUnused(33));
    EXPECT_EQ(p->countUsedRegistersInBank(1), 2);
    EXPECT_EQ(p->takeFreeRegister(0), 2);
    EXPECT_EQ(p->physicalOf(2), 0);
}

// The register after the used ones must be free: a gap in the used
// registers makes the take fail with error 3, and nothing is recorded.
TEST_F(RegisterMapsTest, TakenRegisterFailsWithError3) {
    IrProgram* p = makeProgram();
    for (int32_t r : {0, 1, 3}) p->markPhysicalRegisterUsed(r);
    p->createRegisterMaps(3, 0);
    EXPECT_EQ(errorOf([](IrProgram* q) { q->takeFreeRegister(0); }, p),
              COMPILE_ERROR_REGISTER_ALLOCATION);
    EXPECT_EQ(p->registerMapFill, 3);

    // Every register of the file used: the next one lies outside the sets.
    IrProgram* full = makeProgram();
    for (int32_t r = 0; r < 64; ++r) full->markPhysicalRegisterUsed(r);
    full->createRegisterMaps(64, 0);
    EXPECT_EQ(errorOf([](IrProgram* q) { q->takeFreeRegister(0); }, full),
              COMPILE_ERROR_REGISTER_ALLOCATION);
}

// On a target with one register file (the Varrow layout: 64 registers in
// file 0) bank 1 has no range of its own: its takes come from the general
// registers, one after the other.
TEST_F(RegisterMapsTest, BankOneTakesFromTheGeneralFileOnASingleFileTarget) {
    IrProgram* p = makeProgram();
    p->createRegisterMaps(0, 0);
    EXPECT_EQ(p->physicalOf(p->takeFreeRegister(1)), 0);
    EXPECT_EQ(p->physicalOf(p->takeFreeRegister(1)), 1);
    EXPECT_EQ(p->physicalOf(p->takeFreeRegister(0)), 2);
}

// A register for a pinned instruction: before allocation has renumbered
// the program a pinned number is the physical register itself, so the take
// answers the physical register (the next after the used ones), not the
// new register number (0, which would name register 0, in use); after
// allocation it answers the register number.
TEST_F(RegisterMapsTest, TakePinnedRegisterAnswersThePhysicalRegisterBeforeAllocation) {
    IrProgram* p = makeProgram();
    for (int32_t r : {0, 1}) p->markPhysicalRegisterUsed(r);
    EXPECT_EQ(p->takePinnedRegister(0), 2);
    EXPECT_EQ(p->takePinnedRegister(0), 3);

    IrProgram* allocated = makeProgram();
    for (int32_t r : {0, 1}) allocated->markPhysicalRegisterUsed(r);
    allocated->createRegisterMaps(2, 3);
    allocated->flags |= PROGRAM_FLAG_ALLOCATED;
    EXPECT_EQ(allocated->takePinnedRegister(0), 5);
    EXPECT_EQ(allocated->physicalOf(5), 2);
}

// Full maps grow by the total register count and keep their entries.
TEST_F(RegisterMapsTest, TakeFreeRegisterGrowsFullMaps) {
    IrProgram* p = makeProgram();
    p->createRegisterMaps(0, 0);
    const int32_t capacity = p->registerMapCapacity;
    p->setRegisterMapping(5, 40, 0);
    p->setRegisterMapping(capacity - 1, 41, 0);
    EXPECT_EQ(p->registerMapFill, capacity);
    EXPECT_EQ(p->takeFreeRegister(0), capacity);
    EXPECT_EQ(p->registerMapCapacity, capacity + 64);
    EXPECT_EQ(p->physicalOf(capacity), 0);
    EXPECT_EQ(p->physicalOf(5), 40);
    EXPECT_EQ(p->physicalOf(capacity - 1), 41);
    EXPECT_EQ(p->physicalOf(4), -1);
    for (int32_t n = capacity + 1; n < capacity + 64; ++n) ASSERT_EQ(p->physicalMap[n], -1) << n;
    EXPECT_EQ(p->takeFreeRegister(0), capacity + 1);
    EXPECT_EQ(p->physicalOf(capacity + 1), 1);
}

// The physical register of an instruction's result.
TEST_F(RegisterMapsTest, PhysicalRegisterOfAnInstruction) {
    IrProgram* p = makeProgram();
    p->createRegisterMaps(0, 20);
    p->setRegisterMapping(9, 33, 0);

    // Kind K: the number itself, whatever the maps say.
    EXPECT_EQ(p->physicalRegister(*writer(REGTYPE_K, 9)), 9);
    // A category-31 declaration and an instruction writing nothing: 0.
    EXPECT_EQ(p->physicalRegister(*writer(REGTYPE_R, 9, OP_DECL)), 0);
    IrInstruction* nothing = writer(REGTYPE_R, 9);
    nothing->operand(0).selector = WRITE_MASK_NONE;
    EXPECT_EQ(p->physicalRegister(*nothing), 0);

    // Unpinned: the map's entry unless the allocation mode is 1.
    IrInstruction* unpinned = writer(REGTYPE_R, 9);
    p->allocationMode = 0;
    EXPECT_EQ(p->physicalRegister(*unpinned), 33);
    p->allocationMode = 1;
    EXPECT_EQ(p->physicalRegister(*unpinned), 9);
    // After allocation (flag 0x200) the map's entry in every mode.
    p->flags |= PROGRAM_FLAG_ALLOCATED;
    EXPECT_EQ(p->physicalRegister(*unpinned), 33);

    // Pinned: the number itself until allocation has run.
    IrInstruction* pinned = writer(REGTYPE_R, 9);
    pinned->flags[0] |= INSTR_FIXED_POSITION;
    EXPECT_EQ(p->physicalRegister(*pinned), 33);
    p->flags &= ~PROGRAM_FLAG_ALLOCATED;
    p->allocationMode = 0;
    EXPECT_EQ(p->physicalRegister(*pinned), 9);

    // Vx and instructions without a register result: the number itself.
    EXPECT_EQ(p->physicalRegister(*writer(REGTYPE_VX, 9)), 9);
    IrInstruction* output = writer(REGTYPE_R, 9);
    output->flags[0] |= INSTR_OUTPUT_WRITE;
    EXPECT_EQ(p->physicalRegister(*output), 9);
    p->flags |= PROGRAM_FLAG_ALLOCATED;
    EXPECT_EQ(p->physicalRegister(*writer(REGTYPE_VX, 9)), 9);
}

// The bank of a destination: 0 for an unpinned general register, the bank
// whose range holds a pinned one, 1 for kind 1, -1 otherwise.
TEST_F(RegisterMapsTest, DestinationBank) {
    t.target.fileSizes[0] = 32;
    t.target.fileSizes[1] = 32;
    IrProgram* p = makeProgram();
    EXPECT_EQ(p->destinationBank(*writer(REGTYPE_R, 40)), 0);
    IrInstruction* pinnedLow = writer(REGTYPE_R, 5);
    pinnedLow->flags[0] |= INSTR_FIXED_POSITION;
    EXPECT_EQ(p->destinationBank(*pinnedLow), 0);
    IrInstruction* pinnedHigh = writer(REGTYPE_R, 40);
    pinnedHigh->flags[0] |= INSTR_FIXED_POSITION;
    EXPECT_EQ(p->destinationBank(*pinnedHigh), 1);
    IrInstruction* pinnedOutside = writer(REGTYPE_R, 64);
    pinnedOutside->flags[0] |= INSTR_FIXED_POSITION;
    EXPECT_EQ(p->destinationBank(*pinnedOutside), -1);
    EXPECT_EQ(p->destinationBank(*writer(REGTYPE_RT, 3)), 1);
    EXPECT_EQ(p->destinationBank(*writer(REGTYPE_C, 3)), -1);
    IrInstruction* output = writer(REGTYPE_R, 3);
    output->flags[0] |= INSTR_OUTPUT_WRITE;
    EXPECT_EQ(p->destinationBank(*output), -1);
}

// Everything the maps take comes from the pools and goes with them.
TEST_F(RegisterMapsTest, MapsLiveInThePools) {
    {
        TestIrContext local;
        IrProgram* p = IrProgram::create(local.ctx, 0, false);
        p->createRegisterMaps(10, 500);
        for (int k = 0; k < 3; ++k) p->takeFreeRegister(0);
        EXPECT_GT(local.host.outstanding, 0);
        local.host.releaseAll();
        EXPECT_EQ(local.host.outstanding, 0);
    }
}

}  // namespace
