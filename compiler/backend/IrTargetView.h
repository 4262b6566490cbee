// The IR's view of the target description.
//
// The IR core asks a narrow interface (IrTarget) for the few target answers
// it needs while it builds and rewrites instructions. TargetIrView answers
// each of them from a TargetDescription, through the numbered slot or field
// that holds the answer, so that the IR and every pass see one target.
#pragma once

#include <cstdint>

#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/IrTarget.h"

namespace zel {

// The view holds nothing but a pointer, so building one is cheap and two views of the same
// description share its state. The overrides are const, yet that protects just the pointer: the
// description behind it is not const, and several methods take a mutable program, context or
// instruction. A const view is therefore no promise that a call leaves the compile unchanged. The
// class is final, so a different answer belongs in the description rather than in a subclass.
class TargetIrView final : public IrTarget {
public:
    // Answers through `target` (which must be complete); the opcode property
    // records are read in place from the target's copy of the table.
    explicit TargetIrView(TargetDescription& target);

    uint32_t flags() const override;
    int opcode49TakesOneSource(const IrInstruction&, IrContext&) const override;
    int opcode176UsesCategory43(const IrInstruction&, int) const override;
    // This and the next two questions share the instruction, the operand index and the candidate
    // definition; the later ones add source modifiers or a packed swizzle. The instruction and the
    // definition are const, so asking does not perform the replacement.
    bool acceptsSourceReplacement(const IrInstruction& instruction, int index,
                                  const IrInstruction* definition) const override;
    bool acceptsSourceWithModifiers(const IrInstruction& instruction, int index,
                                    const IrInstruction* definition, bool negate,
                                    bool abs) const override;
    bool acceptsSwizzledSource(const IrInstruction& instruction, int index,
                               const IrInstruction* definition, uint32_t swizzle) const override;
    bool isInlineConstant(uint32_t value) const override;
    int32_t literalSourceCode(uint32_t kind) const override;
    uint32_t literalSourceValue(uint32_t kind, int32_t signClass) const override;
    bool acceptsSaturateInto(const IrInstruction& instruction) const override;
    bool acceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction* definition,
                                bool duplicated) const override;
    bool allowsCompareRewrite(const IrInstruction& instruction) const override;
    bool killsCompareTwoSources() const override;
    bool allowsOutputShiftFolding() const override;
    bool allowsConstantToWriteMask() const override;
    bool allowsConstantPoolOperands() const override;
    void combineOperands(IrInstruction& instruction, IrProgram& program) const override;
    // Unlike combineOperands, this one gets the reader as a pointer with the operand index in it,
    // and the instruction being combined as a reference; the two must not be swapped, though both
    // are IrInstruction.
    bool combineUse(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                    IrProgram& program) const override;
    bool isSpecialInputUsage(const IrInstruction& instruction) const override;
    int32_t floatConstantLimit() const override;
    int32_t boolConstantLimit() const override;
    int32_t intConstantLimit() const override;
    int32_t allocateConstantSlot(IrContext&, uint32_t kind, uint32_t literalKind,
                                 int32_t preferred) const override;
    void reserveConstantSlot(IrContext&, uint32_t kind, int32_t number) const override;
    bool readsDriverConstantsDirectly() const override;
    // The [4] in the parameter is documentation for the reader: the compiler sees a plain pointer,
    // so the caller must see to it that four floats are there.
    int32_t builtInConstant(const float values[4]) const override;
    bool supportsOutputShift(int32_t shift, int32_t form) const override;
    bool acceptsShiftCode(int32_t shift, const IrInstruction* instruction) const override;
    // The values are input, again four words behind a plain pointer, while the swizzle is a
    // non-const pointer through which a result can come back beside the returned instruction.
    IrInstruction* findConstantPoolLiteral(IrProgram& program, const uint32_t values[4],
                                           uint32_t* swizzle) const override;
    uint32_t exportOpcode() const override;
    uint32_t depthExportMask() const override;
    uint32_t stencilExportMask() const override;
    uint32_t sampleMaskExportMask() const override;
    uint32_t fogOutputMask() const override;
    void noteFogExport(IrContext& ctx, IrInstruction* exportInstruction) const override;
    IrInstruction* makeVertexInput(IrContext& ctx, int32_t number) const override;
    int32_t specialInput(uint32_t type, uint32_t* swizzle) const override;
    int32_t threadIdInput(uint32_t type, uint32_t* swizzle) const override;
    int32_t ilRegisterType(uint32_t ilCode) const override;
    int32_t registerFileSize(int file) const override;
    int32_t inputLimit() const override;
    int32_t extraInputRecordCount() const override;
    bool placesExportGroups() const override;
    bool exportGroupAtExit() const override;
    bool groupsColourExport() const override;
    int32_t exportGroupLimit() const override;
    bool canWriteExportDirectly(const IrInstruction& instruction) const override;
    // This hook and the three after it take the whole program as mutable, so pointers or counts a
    // caller gathered from the program beforehand should not be assumed to hold across them.
    void assignExportSlots(IrProgram& program) const override;
    void buildExportRecords(IrProgram& program) const override;
    void finalizePixelExports(IrProgram& program) const override;
    void afterExportLowering(IrProgram& program) const override;
    int32_t memoryExportCount() const override;
    bool memoryExportPresent(int32_t i) const override;
    void markResourceReferenced(uint32_t resource) const override;
    void markFetchResourceForRegister(uint32_t reg, uint32_t resource) const override;
    void countFetchResourceUse(uint32_t resource) const override;
    void markFetchResourceForComponent(uint32_t component, uint32_t resource) const override;
    uint32_t addressOpcodeFor(uint32_t opcode) const override;
    int32_t unrollBudget() const override;
    int32_t blockInstructionCount(const Block& block) const override;
    int32_t restructureQuery(const LoopHeaderBlock& loop) const override;
    int32_t driverConstantBufferIndex() const override;
    int32_t constantBufferCount() const override;
    // The argument is a reference but the answer is a pointer, so the caller has to tell apart the
    // same instruction, a different one and null.
    IrInstruction* loopInstructionHook(IrInstruction& instruction) const override;
    bool isLoopCounterMove(const Block& block, const IrInstruction& instruction) const override;
    void loopBoundHook(IrInstruction& instruction, int32_t x, Block& block) const override;
    void controlFlowHook(IrProgram& program) const override;
    void pixelControlFlowHook(IrProgram& program) const override;
    void ilTranslatorHook192(IrInstruction& instruction) const override;
    bool isComponentRemapAllowed(const IrInstruction& instruction) const override;
    bool replacesWithTargetConstant(IrInstruction& instruction, int index, uint32_t mask,
                                    IrProgram& program) const override;
    bool packsOutputRegisters() const override;
    bool packsIncOutputRegisters() const override;
    bool keepsExportOrder() const override;
    bool assignsSpecialInputRegisters() const override;
    int32_t specialInputRegisterSource() const override;
    int32_t specialInputRegisterLimit() const override;
    int32_t generalRegisterCount() const override;
    void writeExportOrder(IrProgram& program, IrPtrVector& list) const override;
    // The four flags stand in the order 0, 3, 2, 1 and have the same type as the numbers around
    // them. A call that passes them in counting order still compiles and exchanges flags 1 and 3.
    void addLinkRecord(int32_t reg, int32_t usageCode, int32_t registerNumber, uint32_t swizzle,
                       int32_t flag0, int32_t flag3, int32_t flag2, int32_t flag1,
                       uint32_t componentMask, int32_t usageRegister,
                       const uint8_t defaultSwizzle[4], IrProgram& program) const override;

    // Hands out a mutable description from a const view, so a caller can change what later
    // questions are answered from.
    TargetDescription& target() const { return *target_; }

private:
    // Not owned: the constructor receives a reference, and no destructor is declared here to
    // release it. The description must outlive the view, and target() dereferences the pointer
    // without a test.
    TargetDescription* target_;
};

}  // namespace zel
