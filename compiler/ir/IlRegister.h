// IL registers: one object per distinct (type, number, extra) of a program.
//
// The register table creates a register through its type's class. The
// class decides what the register's creation builds: a constant register
// declares itself in ENTRY (and is checked against the target's limits),
// an export register makes its export in EXIT and the temporary that
// carries its value, an interpolator its input declaration or its output
// export, an input copy the move from its physical input. A register keeps
// the instructions that define and use it (register form) and its stack of
// SSA values.
#pragma once

#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

class Block;
class IrInstruction;
class SubrEntryBlock;
class IrProgram;

constexpr uint32_t REGISTER_FLAG_FIXED_POSITION = 0x2;

class IlRegister {
public:
    // Builds the register of `type` through its class; the type must have one.
    static IlRegister* create(int32_t number, uint32_t type, uint32_t extra, RegisterClass cls,
                              IrContext& ctx);

    RegisterClass registerClass() const { return cls_; }
    // The number an operand naming this register carries.
    int32_t operandNumber() const { return cls_ == REGCLASS_CONSTANT ? constantNumber : number; }
    bool isRemapped() const { return remapped != 0; }
    bool isInterpolator() const { return cls_ == REGCLASS_INTERPOLATOR; }
    bool isExport() const { return cls_ == REGCLASS_EXPORT; }
    bool isConstant() const { return cls_ == REGCLASS_CONSTANT || cls_ == REGCLASS_VX; }
    bool isTemporary() const;
    bool isResourceIndex() const { return cls_ == REGCLASS_RESOURCE_INDEX; }
    bool isLoopIndex() const {
        return cls_ == REGCLASS_CLI || cls_ == REGCLASS_TRI || cls_ == REGCLASS_VLI ||
               cls_ == REGCLASS_OLI;
    }
    bool isSpecial() const { return cls_ == REGCLASS_SPECIAL; }
    uint32_t companionValueOf() const {
        return (isResourceIndex() || isLoopIndex()) ? companion : 0;
    }
    // The register an instruction writing this one writes instead; this
    // register itself when none. Inline: every operand the front end binds
    // asks, and only exports and interpolators write through another one.
    IlRegister* valueRegister(uint32_t writeMask, IrContext& ctx) {
        if (cls_ != REGCLASS_EXPORT && cls_ != REGCLASS_INTERPOLATOR) return this;
        return outputValueRegister(writeMask, ctx);
    }
    IrInstruction* outputInstruction() const { return exportInstruction; }

    void addDefinition(IrInstruction* instruction) { definitions->push(instruction); }
    // Lists instruction once however many of its sources 1..count-1 name it.
    void addUse(int count, IrInstruction* instruction);
    void replaceUse(IrInstruction* oldUse, IrInstruction* newUse);
    void removeUse(IrInstruction* instruction) { uses->removeFirst(instruction); }
    void removeDefinition(IrInstruction* instruction) { definitions->removeFirst(instruction); }
    // Names instruction's destination (fixed position or temporary number).
    void assignDestination(IrInstruction* instruction) const;

    // Creates the instruction that defines the register at the program's
    // start (declaration classes, ICB, temporaries) and answers its value;
    // null for classes without one.
    ValueRecord* makeInitialDefinition(IrContext& ctx);
    // The register's value visible in a block (SSA renaming): the innermost
    // value on its stack, else its initial definition, recorded in ENTRY. For
    // a temporary the value is carried across subroutine calls: into the
    // subroutine being walked through a phi at its entry (source = the call
    // being walked), and out of a subroutine through a copy at the call.
    ValueRecord* currentValue(const Block* block, IrContext& ctx);

    // Stacks the value the block gives the register; a second value from
    // the same visit of the block replaces the first.
    void pushValue(const Block* block, ValueRecord* value);
    void popValue();
    ValueRecord* topValue() const {
        return valueStack->empty()
                   ? nullptr
                   : static_cast<ValueRecord*>(valueStack->at(valueStack->size() - 1));
    }

    uint32_t type;
    int32_t number;
    uint32_t extra;
    int32_t position;  // hardware position, -1 until assigned
    IrPtrVector* uses;
    IrPtrVector* definitions;
    int32_t valueId;
    int32_t id;
    uint32_t flags;
    int32_t ownerBlockId;
    int32_t ownerBlockStamp;
    IrPtrVector* valueStack;
    // The subroutine entry whose walk stacked each value, in step with
    // valueStack (null for the main routine's values); null until a
    // subroutine's block first stacks a value, every value below it then
    // being the main routine's. Where a temporary's value holds depends on
    // the routine that stacked it as well as on the one its instruction
    // lies in: a subroutine's move from an input stacks the input's
    // declaration, an instruction of ENTRY that holds in the subroutine on
    // every call.
    IrPtrVector* valueRoutines;
    // Class words.
    uint32_t companion;          // index registers: the base register they index
    int32_t constantNumber;      // constant registers: the operand number
    uint8_t remapped;            // I moved to a KI slot
    IrInstruction* declaration;  // declaration made by the class
    IrInstruction* exportInstruction;
    IlRegister* valueTemporary;
    IrInstruction* pendingStore;  // kind-2 interpolator store not yet placed

private:
    // valueRegister of an export or an interpolator.
    IlRegister* outputValueRegister(uint32_t writeMask, IrContext& ctx);
    void constructBase(int32_t number, uint32_t type, uint32_t extra, IrContext& ctx);
    void constructConstant(IrContext& ctx);
    void constructExport(IrContext& ctx);
    void constructInterpolator(IrContext& ctx);
    void constructInputCopy(IrContext& ctx, int32_t input, uint32_t swizzle);
    void constructMemory(IrContext& ctx);
    void constructDomainZ(IrContext& ctx);
    // The initial definition's value, recorded in ENTRY below any values
    // already stacked.
    ValueRecord* initialValue(IrContext& ctx);
    // currentValue in a program with subroutines: the value carried into and
    // out of the routines between the value's and the requester's.
    ValueRecord* valueAcrossCalls(const Block* block, IrContext& ctx);
    // The entry's phi for this register, made on first use with one empty
    // source per call.
    IrInstruction* entryPhi(SubrEntryBlock* entry, IrContext& ctx);

    RegisterClass cls_;
};

}  // namespace zel
