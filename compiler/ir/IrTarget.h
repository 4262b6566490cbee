// Target questions asked by the IR core and the opcode setups.
//
// The IR asks the target description for limits, feature bits and a few
// decisions at the point of use and never caches the answers. IrTarget is
// the narrow view of the target that the IR needs; every default answers as
// the Varrow GPU does, so a target description overrides only what differs
// and tests can change one answer at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/Swizzle.h"

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
class IrPtrVector;
class LoopHeaderBlock;
struct IrContext;

// One record of the opcode property table (five 32-bit words).
struct OpcodePropertyRecord {
    uint32_t flags;
    int32_t counterpart;  // 0 = none
    int32_t opcode;       // the record's own id
    int32_t hardwareOpcode;
    int32_t opcodeClass;
};
static_assert(sizeof(OpcodePropertyRecord) == 20);
static_assert(offsetof(OpcodePropertyRecord, hardwareOpcode) == 12);

// Property flags.
inline constexpr uint32_t OPCODE_COMMUTATIVE = 0x1;
inline constexpr uint32_t OPCODE_VECTOR_UNIT = 0x2;
inline constexpr uint32_t OPCODE_SCALAR_UNIT = 0x4;
inline constexpr uint32_t OPCODE_ORDINARY = 0x8;
inline constexpr uint32_t OPCODE_DOT_PRODUCT = 0x40;
inline constexpr uint32_t OPCODE_CROSS_COMPONENT = 0x80;
inline constexpr uint32_t OPCODE_REPLICATED_RESULT = 0x100;
inline constexpr uint32_t OPCODE_NOT_REPLICATED = 0x200;

// One record of the target's opcode property table, read by the opcode
// property queries in place.
using OpcodeProperty = OpcodePropertyRecord;

class IrTarget {
public:
    virtual ~IrTarget() = default;

    // Feature flags word (Varrow 0x105843).
    virtual uint32_t flags() const { return 0x105843; }

    // Property record of an opcode; null when the id has none. Nearly every
    // question the IR asks about an opcode comes here, so a target that
    // keeps its records in one table names that table once
    // (readOpcodePropertiesFrom) and the answer is read without a call;
    // otherwise findOpcodeProperty answers.
    const OpcodeProperty* opcodeProperty(uint32_t id) const {
        if (propertyTable_ == nullptr) return findOpcodeProperty(id);
        const OpcodeProperty* records = *propertyTable_;
        return id < propertyCount_ && records != nullptr ? &records[id] : nullptr;
    }

    // Per-opcode setup decisions.
    virtual int opcode49TakesOneSource(const IrInstruction&, IrContext&) const { return 1; }
    virtual int opcode176UsesCategory43(const IrInstruction&, int) const { return 0; }

    // Source replacement (IrInstruction::trySetSource).
    virtual bool acceptsSourceReplacement(const IrInstruction&, int index,
                                          const IrInstruction* definition) const {
        return true;
    }
    virtual bool isInlineConstant(uint32_t value) const { return false; }
    // Source replacement with modifiers: whether source `index` of the
    // instruction may read `definition` with the given negate and abs.
    virtual bool acceptsSourceWithModifiers(const IrInstruction&, int index,
                                            const IrInstruction* definition, bool negate,
                                            bool abs) const {
        return true;
    }
    // Whether source `index` may read `definition` through `swizzle`.
    virtual bool acceptsSwizzledSource(const IrInstruction&, int index,
                                       const IrInstruction* definition, uint32_t swizzle) const {
        return true;
    }
    virtual bool isSpecialInputUsage(const IrInstruction&) const { return false; }

    // Constant register limits.
    virtual int32_t floatConstantLimit() const { return 256; }
    virtual int32_t boolConstantLimit() const { return 256; }
    virtual int32_t intConstantLimit() const { return 32; }
    // Hardware constant slot of `kind` for a literal of `literalKind`; -1
    // when none is free (the caller raises the error when it must not fail).
    virtual int32_t allocateConstantSlot(IrContext&, uint32_t kind, uint32_t literalKind,
                                         int32_t preferred) const {
        return preferred >= 0 ? preferred : 0;
    }
    virtual void reserveConstantSlot(IrContext&, uint32_t kind, int32_t number) const {}
    virtual bool readsDriverConstantsDirectly() const { return true; }
    // Built-in constant for four float values; -1 when the target has none.
    virtual int32_t builtInConstant(const float values[4]) const { return -1; }
    // Whether a 3-component dot product may read a value through a
    // three-component swizzle, first as it is and then, for a value that is
    // not a per-user definition, through the alternative test.
    virtual bool acceptsDotSwizzle(uint32_t swizzle) const { return true; }
    virtual bool acceptsDotSwizzleAlternative(uint32_t swizzle) const { return true; }

    // Combining and evaluation questions.
    // The argument of constant sine and cosine evaluation (a float's bits).
    virtual uint32_t mapTrigonometricArgument(uint32_t value) const { return value; }
    // Whether the IEEE multiply-add forms may carry output shift `shift`.
    virtual bool supportsOutputShift(int32_t shift, int32_t form) const { return false; }
    // Whether `instruction` may carry output-shift code `shift` (-3..3 stand
    // for 1/8..8); Varrow accepts only 0.
    virtual bool acceptsShiftCode(int32_t shift, const IrInstruction* instruction) const {
        return shift == 0;
    }
    // Simplifier questions. literalSourceCode: 0 when an if condition that
    // compares with zero may change its compare kind by the sign class of its
    // value (literalSourceValue then gives the new kind); Varrow answers 1.
    virtual int32_t literalSourceCode(uint32_t kind) const { return 1; }
    virtual uint32_t literalSourceValue(uint32_t kind, int32_t signClass) const { return kind; }
    // Combining questions. Whether a saturate may move from a move into
    // `instruction`, one of the definitions the move reads.
    virtual bool acceptsSaturateInto(const IrInstruction& instruction) const { return true; }
    // Whether a source may read `definition` through `swizzle` after a merge
    // or a reassociation recombined its selectors; `duplicated` asks for a
    // definition of categories 25/26, or for a match the target made.
    virtual bool acceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction* definition,
                                        bool duplicated) const {
        return true;
    }
    // Whether a select or compare may be rewritten into an absolute value.
    virtual bool allowsCompareRewrite(const IrInstruction&) const { return true; }
    // Whether a kill compares its two sources. When it does not, the kill
    // tests its first source against 0.0 and never reads a second one, so a
    // rewrite must not give a kill a second source that is not +0.0.
    virtual bool killsCompareTwoSources() const { return true; }
    // Whether an output shift may fold into the definition of a source.
    virtual bool allowsOutputShiftFolding() const { return true; }
    // Whether an output write may take constants through its write mask.
    virtual bool allowsConstantToWriteMask() const { return true; }
    // Whether sources may be rebound to constant-pool registers.
    virtual bool allowsConstantPoolOperands() const { return true; }
    // The combining walks' hooks. combineOperands runs on every instruction
    // the early walk reaches; combineUse on every (user, operand, definition)
    // the combining walk reaches, answering whether it changed the program.
    // A target without combines does nothing.
    virtual void combineOperands(IrInstruction& instruction, IrProgram& program) const {}
    virtual bool combineUse(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                            IrProgram& program) const {
        return false;
    }
    // Whether the target implements IR opcode `opcode`: its property record
    // has a hardware word other than -1 (never on Varrow).
    virtual bool supportsOpcode(uint32_t opcode) const;
    // Whether a clamp to [0, 1] may become the saturate flag, and a min or
    // max of a value and its negation an absolute value.
    virtual bool allowsClampToSaturate() const { return true; }
    virtual bool allowsMinMaxToAbs(const IrInstruction&) const { return true; }
    // The secondary scheduling model's texture-fetch question: whether a
    // reader of the instruction's result waits for it like a fetch's (phi
    // copies of such a value serialise). Varrow: descriptor category 38, or
    // opcodes 101-109, 115, 117 and 169.
    virtual bool isTextureFetch(const IrInstruction& instruction) const;
    // A live float literal declaration that holds `values` at the positions
    // `*swizzle` uses (exact positions first, then in any order, rewriting
    // `*swizzle`); null when none exists or the swizzle uses no position.
    // No declaration is created.
    virtual IrInstruction* findConstantPoolLiteral(IrProgram& program, const uint32_t values[4],
                                                   uint32_t* swizzle) const;

    // Exports.
    virtual uint32_t exportOpcode() const { return OP_EXPORT; }
    virtual uint32_t depthExportMask() const { return WRITE_MASK_X; }
    virtual uint32_t stencilExportMask() const { return WRITE_MASK_ALL; }
    virtual uint32_t sampleMaskExportMask() const { return WRITE_MASK_W; }
    virtual uint32_t fogOutputMask() const { return WRITE_MASK_X; }
    virtual void noteColorExport(IrContext&, int32_t number) const {}
    // Told of the program's EPSFOG export when it is made.
    virtual void noteFogExport(IrContext&, IrInstruction* exportInstruction) const {}

    // The instruction that defines vertex input V number at the program's
    // start; null when the target builds none.
    virtual IrInstruction* makeVertexInput(IrContext&, int32_t number) const { return nullptr; }

    // Physical inputs: index of the physical input register, -1 when none.
    // Input of PRIM, GS_INSTANCE_ID, DOMAIN and OCP_ID registers (the
    // target's primInput, gsInstanceIdInput, domainInput and ocpIdInput).
    virtual int32_t specialInput(uint32_t type, uint32_t* swizzle) const { return 0; }
    virtual int32_t threadIdInput(uint32_t type, uint32_t* swizzle) const { return -1; }

    // Internal register type of an IL register-type code; -1 when the
    // target's IL table has none.
    virtual int32_t ilRegisterType(uint32_t ilCode) const { return -1; }

    // Register files: size of file k (0-3).
    virtual int32_t registerFileSize(int file) const { return file == 0 ? 64 : 0; }

    // The program's input records: the highest input (resource) slot, so a
    // program has inputLimit() + 1 records of 16 bytes, and the count of the
    // target's own 40-byte records per program (none on Varrow).
    virtual int32_t inputLimit() const { return 32; }
    virtual int32_t extraInputRecordCount() const { return 0; }
    // The fewest input registers a pixel and a vertex program occupy.
    virtual int32_t minPixelInputCount() const { return 0; }
    virtual int32_t minVertexInputCount() const { return 1; }

    // Export lowering.
    // Whether outputs get fixed register positions and export groups are
    // placed by the export lowering (else one group at ENTRY serves all).
    virtual bool placesExportGroups() const { return true; }
    // Whether the groups sit at the top of EXIT instead of being hoisted.
    virtual bool exportGroupAtExit() const { return false; }
    // Whether a colour export blended into an OP_179 / OP_180 instruction
    // counts as one more export of the group.
    virtual bool groupsColourExport() const { return true; }
    // More exports than this put the export group at the top of EXIT.
    virtual int32_t exportGroupLimit() const { return 3; }
    // Whether `instruction` may write an output register itself: not a
    // declaration, a flow, fetch or memory operation, a MIX-like instruction
    // (categories 24-26), OP_49 or OP_129.
    virtual bool canWriteExportDirectly(const IrInstruction& instruction) const;
    // The per-kind export finalisation: input registers and link records of
    // vertex programs, input registers of pixel programs.
    virtual void assignExportSlots(IrProgram&) const {}
    virtual void buildExportRecords(IrProgram&) const {}
    virtual void finalizePixelExports(IrProgram&) const {}
    // Told once the exports of the program are lowered.
    virtual void afterExportLowering(IrProgram&) const {}

    // Memory exports of kind-2 programs: how many the target has and
    // whether export i is present.
    virtual int32_t memoryExportCount() const { return 0; }
    virtual bool memoryExportPresent(int32_t) const { return false; }

    // Usage recording into the output record of the program being compiled.
    virtual void markResourceReferenced(uint32_t resource) const {}
    virtual void markFetchResourceForRegister(uint32_t reg, uint32_t resource) const {}
    virtual void countFetchResourceUse(uint32_t resource) const {}
    virtual void markFetchResourceForComponent(uint32_t component, uint32_t resource) const {}

    // The opcode of the instruction that loads an index of `opcode` into an
    // address register when a scratch array is promoted into registers.
    virtual uint32_t addressOpcodeFor(uint32_t opcode) const { return 193; }
    // Whether constant-buffer loads of driver constants get their slot
    // number patched in (never on Varrow).
    virtual bool patchesConstantBufferLoads() const { return false; }

    // Loop and control-flow transforms.
    // Size budget of loop unrolling (twice it for loops in register form).
    virtual int32_t unrollBudget() const { return 512; }
    // The size of a block for the unrolling budget: its instructions
    // between the block markers.
    virtual int32_t blockInstructionCount(const Block& block) const;
    // Non-zero refuses to unroll the loop (never on Varrow).
    virtual int32_t restructureQuery(const LoopHeaderBlock&) const { return 0; }
    // The constant buffer that holds the driver constants and the count of
    // constant buffers (-1 and 0: the target reads driver constants
    // directly, see readsDriverConstantsDirectly).
    virtual int32_t driverConstantBufferIndex() const { return -1; }
    virtual int32_t constantBufferCount() const { return 0; }
    // The first source of the load that linked-form unrolling puts in front
    // of a read of a loop-indexed constant; null when the target has none.
    virtual IrInstruction* loopInstructionHook(IrInstruction&) const { return nullptr; }
    // Whether `instruction` in `block` is the test of a loop counter that
    // the counted-loop conversion may read (Varrow: an if on a compare).
    virtual bool isLoopCounterMove(const Block&, const IrInstruction&) const { return false; }
    // Offered the loop test of a counted-loop conversion (option 83).
    virtual void loopBoundHook(IrInstruction&, int32_t, Block&) const {}
    // Called by the control-flow pass group (the pixel hook for pixel
    // programs only); nothing on Varrow.
    virtual void controlFlowHook(IrProgram&) const {}
    virtual void pixelControlFlowHook(IrProgram&) const {}
    // Offered every OP_400 / OP_401 by the constant-index folding.
    virtual void ilTranslatorHook192(IrInstruction&) const {}

    // Component passes and register packing.
    // Whether the component passes may change the instruction's write mask
    // (Varrow: always).
    virtual bool isComponentRemapAllowed(const IrInstruction&) const { return true; }
    // Whether source `index` of the instruction, read in the channels of
    // `mask` (write-mask form), may be replaced by a target constant; the
    // target may rewrite the source (never on Varrow).
    virtual bool replacesWithTargetConstant(IrInstruction&, int index, uint32_t mask,
                                            IrProgram&) const {
        return false;
    }
    // Whether value numbering records exports for output-register packing
    // (never on Varrow), and whether the INC class is packed as well.
    virtual bool packsOutputRegisters() const { return false; }
    virtual bool packsIncOutputRegisters() const { return false; }
    // Whether output packing keeps the export order (entries taken by lane
    // count in place of compacting holes); no on Varrow.
    virtual bool keepsExportOrder() const { return false; }
    // Pixel input-register assignment: whether special inputs get registers
    // of their own (no on Varrow), a positive answer when a special input's
    // register is its first imported component's, and the limit of special
    // input registers.
    virtual bool assignsSpecialInputRegisters() const { return false; }
    virtual int32_t specialInputRegisterSource() const { return 0; }
    virtual int32_t specialInputRegisterLimit() const { return 0; }
    // General registers a program may use.
    virtual int32_t generalRegisterCount() const { return 64; }
    // Offered the pixel input declarations of usage kind 102 (nothing on
    // Varrow).
    virtual void writeExportOrder(IrProgram&, IrPtrVector&) const {}
    // One link record of a pixel input: the hardware register, the export
    // usage code, the register number, the declaration's source swizzle,
    // interpolation flag bits 0, 3, 2 and 1, the component mask, the usage
    // register and the import default swizzle.
    virtual void addLinkRecord(int32_t reg, int32_t usageCode, int32_t registerNumber,
                               uint32_t swizzle, int32_t flag0, int32_t flag3, int32_t flag2,
                               int32_t flag1, uint32_t componentMask, int32_t usageRegister,
                               const uint8_t defaultSwizzle[4], IrProgram&) const {}

protected:
    // The property records of a target without one table to read.
    virtual const OpcodeProperty* findOpcodeProperty(uint32_t) const { return nullptr; }
    // The records are read from the table `*table` points to at the time of
    // each question (a target may replace its table), ids below `count`.
    void readOpcodePropertiesFrom(const OpcodeProperty* const* table, uint32_t count) {
        propertyTable_ = table;
        propertyCount_ = count;
    }

private:
    const OpcodeProperty* const* propertyTable_ = nullptr;
    uint32_t propertyCount_ = 0;
};

// Capability queries on the context's target's opcode property records; an
// id with no record (or a context without a target) answers the last
// default. Value numbering, the simplifier and the selector rules ask them
// for nearly every instruction and source they look at, so they are read in
// place.
inline const OpcodeProperty* opcodePropertyOf(uint32_t id, const IrContext& ctx) {
    return ctx.target != nullptr ? ctx.target->opcodeProperty(id) : nullptr;
}
inline bool opcodeHasProperty(uint32_t id, uint32_t mask, const IrContext& ctx) {
    const OpcodeProperty* p = opcodePropertyOf(id, ctx);
    return p != nullptr && (p->flags & mask) != 0;
}
inline bool opcodeIsCommutative(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_COMMUTATIVE, ctx);
}
inline bool opcodeIsScalarUnit(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_SCALAR_UNIT, ctx);
}
inline bool opcodeHasPropertyBit3(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_ORDINARY, ctx);
}
inline bool opcodeIsDotProduct(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_DOT_PRODUCT, ctx);
}
inline bool opcodeHasPropertyBit7(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_CROSS_COMPONENT, ctx);
}
inline bool opcodeReplicatesResult(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_REPLICATED_RESULT, ctx);
}
inline bool opcodeHasPropertyBit9(uint32_t id, const IrContext& ctx) {
    return opcodeHasProperty(id, OPCODE_NOT_REPLICATED, ctx);
}
inline uint32_t opcodeCounterpart(uint32_t id, const IrContext& ctx) {
    const OpcodeProperty* p = opcodePropertyOf(id, ctx);
    return p != nullptr ? static_cast<uint32_t>(p->counterpart) : 0;
}
inline int32_t opcodePropertyWord3(uint32_t id, const IrContext& ctx) {
    const OpcodeProperty* p = opcodePropertyOf(id, ctx);
    return p != nullptr ? p->hardwareOpcode : -1;
}
inline uint32_t opcodePropertyWord4(uint32_t id, const IrContext& ctx) {
    const OpcodeProperty* p = opcodePropertyOf(id, ctx);
    return p != nullptr ? static_cast<uint32_t>(p->opcodeClass) : 0;
}

}  // namespace zel
