// The IR's view of the target description.
#include "compiler/backend/IrTargetView.h"

#include <cstring>

#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

// The view keeps a pointer to the target, not a copy, so the target has to outlive it. The methods
// below put their questions to that target when they are called, so a field or table changed after
// construction shows in the next answer. The opcode property count is the exception: it is read
// here and passed on by value.
TargetIrView::TargetIrView(TargetDescription& target) : target_(&target) {
    // The records are read in place from the target's copy of the table
    // (what slot 171 answers with) at every question: a later copy (slot
    // 205) replaces the block.
    const OpcodePropertyRecord* records = target.opcodePropertyRecords(nullptr);
    // Signed, so that a zero or negative count can be recognised before the cast to unsigned; cast
    // directly, -1 would become 4294967295 records.
    const int32_t count = target.opcodePropertyCount();
    // The address of the target's table pointer is handed over, not `records`, which serves only
    // for the null test; that way a replaced table block is followed. The count is clamped to
    // 0..OPCODE_PROPERTY_COUNT: no table, 0 or -1 gives 0, a smaller table keeps its own count,
    // and a larger one is cut to OPCODE_PROPERTY_COUNT.
    readOpcodePropertiesFrom(&target.opcodeProperties,
                             records == nullptr || count <= 0
                                 ? 0
                                 : static_cast<uint32_t>(count < int32_t(OPCODE_PROPERTY_COUNT)
                                                             ? count
                                                             : int32_t(OPCODE_PROPERTY_COUNT)));
}

uint32_t TargetIrView::flags() const { return target_->flags; }

// Slot 106: a non-zero answer gives the asking descriptor (OP_49)
// category 15 with one source.
int TargetIrView::opcode49TakesOneSource(const IrInstruction&, IrContext&) const {
    // Neither the instruction nor the context is passed on, so the answer cannot differ between
    // two OP_49 instructions on their account.
    return target_->descriptorQuery106(nullptr, nullptr);
}

// Slot 187: a non-zero answer gives the asking descriptor category 43.
int TargetIrView::opcode176UsesCategory43(const IrInstruction&, int x) const {
    // x is the one thing the target learns about the asking descriptor; the instruction stays
    // behind and null goes in its place.
    return target_->descriptorQuery187(nullptr, x);
}

bool TargetIrView::acceptsSourceReplacement(const IrInstruction& instruction, int index,
                                            const IrInstruction* definition) const {
    // The index fills both index parameters of the slot, and the two false values are negate and
    // abs: this is the question acceptsSourceWithModifiers asks for an unmodified source. The slot
    // takes non-const pointers, hence the casts; the const promise to the caller holds only as
    // long as the target's implementation does not write through them.
    return target_->acceptsSourceOperand(const_cast<IrInstruction*>(&instruction), index, index,
                                         const_cast<IrInstruction*>(definition), false, false,
                                         nullptr) != 0;
}

// Slot 135 with the modifiers the source would carry.
bool TargetIrView::acceptsSourceWithModifiers(const IrInstruction& instruction, int index,
                                              const IrInstruction* definition, bool negate,
                                              bool abs) const {
    // negate comes before abs, both plain bools, so exchanging them would still compile and would
    // ask about the wrong modifier.
    return target_->acceptsSourceOperand(const_cast<IrInstruction*>(&instruction), index, index,
                                         const_cast<IrInstruction*>(definition), negate, abs,
                                         nullptr) != 0;
}

// Slot 125.
bool TargetIrView::acceptsSwizzledSource(const IrInstruction& instruction, int index,
                                         const IrInstruction* definition, uint32_t swizzle) const {
    // The cast changes the swizzle's type and not its bits, so a swizzle with the top bit set
    // arrives intact.
    return target_->acceptsSwizzledLiteral(&instruction, index, index, definition,
                                           static_cast<int32_t>(swizzle)) != 0;
}

// Slots 38 and 39.
int32_t TargetIrView::literalSourceCode(uint32_t kind) const {
    return target_->literalSourceCode(kind);
}
uint32_t TargetIrView::literalSourceValue(uint32_t kind, int32_t signClass) const {
    return target_->literalSourceValue(kind, signClass);
}

// Slot 122.
bool TargetIrView::acceptsSaturateInto(const IrInstruction& instruction) const {
    // A non-zero answer of any sign counts as yes, here and in the other yes/no questions that
    // compare with 0.
    return target_->outputShiftQuery(&instruction) != 0;
}

// Slots 124 and 126: the swizzle travels in the slot's second word.
bool TargetIrView::acceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction* definition,
                                          bool duplicated) const {
    // Both slots take the swizzle as a signed word, so one conversion serves either branch;
    // `duplicated` alone decides which slot is asked.
    const auto word = static_cast<int32_t>(swizzle);
    return (duplicated ? target_->acceptsLiteralB(definition, word)
                       : target_->acceptsLiteral(definition, word)) != 0;
}

// Slots 78, 83, 99 and 100.
bool TargetIrView::allowsCompareRewrite(const IrInstruction& instruction) const {
    return target_->allowsCompareRewrite(&instruction) != 0;
}
// The hardware's kills (vector and scalar) have one source, tested against
// 0.0 (1.0 for KILLONEs); a second source would not be encoded.
bool TargetIrView::killsCompareTwoSources() const { return false; }
// No instruction goes with this question or the next two, so a caller cannot get an answer for one
// particular instruction from them.
bool TargetIrView::allowsOutputShiftFolding() const {
    return target_->allowsOutputShiftFolding() != 0;
}
bool TargetIrView::allowsConstantToWriteMask() const {
    return target_->allowsConstantToWriteMask() != 0;
}
bool TargetIrView::allowsConstantPoolOperands() const {
    return target_->allowsConstantPoolOperands() != 0;
}

// Slots 58 and 59.
void TargetIrView::combineOperands(IrInstruction& instruction, IrProgram& program) const {
    // The view is const but the hook is not bound by that: it receives the caller's instruction
    // and program as mutable objects. Do not assume that either is unchanged after this call.
    target_->combineOperandsHook(&instruction, &program);
}
bool TargetIrView::combineUse(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                              IrProgram& program) const {
    // `user` is forwarded without a null test, whereas the instruction and the program come from
    // references.
    return target_->combineUseHook(user, operandIndex, &instruction, &program);
}

bool TargetIrView::isInlineConstant(uint32_t value) const {
    return target_->isInlineLiteralEncodable(value) != 0;
}

bool TargetIrView::isSpecialInputUsage(const IrInstruction& instruction) const {
    return target_->isSpecialInputUsage27(&instruction) != 0;
}

// The three limits are read from the target's fields at each call, so a caller that keeps one
// across a change of those fields holds the old value.
int32_t TargetIrView::floatConstantLimit() const { return target_->floatConstantLimit; }
int32_t TargetIrView::boolConstantLimit() const { return target_->boolConstantLimit; }
int32_t TargetIrView::intConstantLimit() const { return target_->intConstantLimit; }

// Slot 166 with failure allowed: the IR raises the error itself when it
// must not fail.
int32_t TargetIrView::allocateConstantSlot(IrContext&, uint32_t kind, uint32_t literalKind,
                                           int32_t preferred) const {
    // The `true` is the permission to fail described above, so the caller has to examine the
    // result before using it as a slot number. `preferred` goes through untouched and unchecked.
    return target_->allocateConstantSlot(
        static_cast<int32_t>(kind), static_cast<int32_t>(literalKind), preferred, true, nullptr);
}

void TargetIrView::reserveConstantSlot(IrContext&, uint32_t kind, int32_t number) const {
    // Nothing comes back, so the caller does not learn here whether the number was already
    // reserved.
    target_->reserveConstantSlot(static_cast<int32_t>(kind), number, nullptr);
}

bool TargetIrView::readsDriverConstantsDirectly() const {
    return target_->holdsDriverConstantsDirectly() != 0;
}

int32_t TargetIrView::builtInConstant(const float values[4]) const {
    uint32_t bits[4];
    // The target is asked about bit patterns, not float values: 0.0 arrives as 0x00000000 and -0.0
    // as 0x80000000, two different questions although the floats compare equal. memcpy reads the
    // bits without breaking the aliasing rules.
    std::memcpy(bits, values, sizeof bits);
    int32_t slot = -1;
    uint32_t swizzle = SWIZZLE_IDENTITY;
    // The slot number counts only when the target says yes; on a no the answer is -1, whatever the
    // target may have written to `slot`.
    return target_->providesBuiltinConstant(bits, &slot, &swizzle, nullptr) ? slot : -1;
}

// Slot 117: the IEEE multiply-add forms with an output shift.
bool TargetIrView::supportsOutputShift(int32_t shift, int32_t form) const {
    return target_->acceptsShiftedFold(shift, form) != 0;
}

// Slot 121: the target's output-shift range.
bool TargetIrView::acceptsShiftCode(int32_t shift, const IrInstruction* instruction) const {
    // The instruction is passed as a pointer and not tested, so a null from the caller reaches the
    // target as null.
    return target_->isOutputShiftSupported(shift, instruction) != 0;
}

// Slot 165: the constant pool.
IrInstruction* TargetIrView::findConstantPoolLiteral(IrProgram& program, const uint32_t values[4],
                                                     uint32_t* swizzle) const {
    // The values are already 32-bit words here, unlike the floats builtInConstant takes, so they
    // need no conversion. `swizzle` is the caller's own storage, handed straight to the target.
    return target_->findConstantPoolRegister(&program, values, swizzle);
}

uint32_t TargetIrView::exportOpcode() const {
    return static_cast<uint32_t>(target_->exportOpcode(nullptr, 0));
}

uint32_t TargetIrView::depthExportMask() const {
    uint32_t mask;
    // The target gets a word to write to and answers with a pointer, and the mask is read through
    // that pointer. `mask` needs no initial value as long as the target writes it or points
    // elsewhere; the pointer itself must not be null.
    return *target_->exportWriteMaskA(&mask);
}

uint32_t TargetIrView::sampleMaskExportMask() const {
    uint32_t mask;
    // Same exchange as in depthExportMask. The A, B and C calls for depth, sample mask and stencil
    // have the same form, so a mixed-up letter would compile and yield another export's mask.
    return *target_->exportWriteMaskB(&mask);
}

uint32_t TargetIrView::stencilExportMask() const {
    uint32_t mask;
    return *target_->exportWriteMaskC(&mask);
}

uint32_t TargetIrView::fogOutputMask() const {
    uint32_t mask;
    return *target_->infogWriteMask(&mask);
}

// Slot 93: the target remembers the fog export for the pixel fix-ups.
void TargetIrView::noteFogExport(IrContext&, IrInstruction* exportInstruction) const {
    target_->rememberFogExport(exportInstruction);
}

// Slot 48.
IrInstruction* TargetIrView::makeVertexInput(IrContext&, int32_t number) const {
    return target_->makeInputDefinition(number, nullptr);
}

// Slots 87-90 by register type; other types have input 0.
int32_t TargetIrView::specialInput(uint32_t type, uint32_t* swizzle) const {
    switch (type) {
        case REGTYPE_PRIM: return target_->primInput(swizzle, nullptr);
        case REGTYPE_GS_INSTANCE_ID: return target_->gsInstanceIdInput(swizzle, nullptr);
        case REGTYPE_DOMAIN: return target_->domainInput(swizzle, nullptr);
        case REGTYPE_OCP_ID: return target_->ocpIdInput(swizzle, nullptr);
        // `*swizzle` is not written on this path, so a caller that may pass another type has to
        // initialise it beforehand.
        default: return 0;
    }
}

// The current shader type's IL register-kind map.
int32_t TargetIrView::ilRegisterType(uint32_t ilCode) const {
    // Fetched anew at each call because the pointer follows the current shader type; a cached copy
    // could name the previous type's map.
    const auto* map = target_->ilRegisterKindMap;
    // ilCode is unsigned, so one comparison covers the range: a negative code converted by the
    // caller becomes huge and is refused too. The last valid code is IL_REGISTER_KIND_ROWS - 1;
    // beyond it, or without a map, the answer is -1.
    if (map == nullptr || ilCode >= IL_REGISTER_KIND_ROWS) return -1;
    return map[ilCode][1];
}

int32_t TargetIrView::threadIdInput(uint32_t type, uint32_t* swizzle) const {
    // The slot takes the swizzle first and the type second, the reverse of this method's
    // parameters.
    return target_->threadIdInput(swizzle, static_cast<int32_t>(type), nullptr);
}

int32_t TargetIrView::registerFileSize(int file) const {
    // Files count from 0 while the target's names count from 1, so file 1 asks registerFileSize2
    // and file 3 asks registerFileSize4. Any other number has size 0, including the -1 that
    // InterferenceGraph::fileOf gives for a node without a bank.
    switch (file) {
        case 0: return target_->generalRegisterCount(nullptr, 0);
        case 1: return target_->registerFileSize2(nullptr);
        case 2: return target_->registerFileSize3(nullptr);
        case 3: return target_->registerFileSize4(nullptr);
        default: return 0;
    }
}

// The input records are the resource slots of the program's resource table.
int32_t TargetIrView::inputLimit() const { return target_->resourceSlotCount; }

int32_t TargetIrView::extraInputRecordCount() const { return target_->extraResourceRecordCount; }

// Export lowering: slot 108 (groups placed by the lowering), slot 98 (groups
// at EXIT), slot 92 (a blended colour export counts), the export-group
// threshold field, slot 44 (direct output writers), slots 169, 168 and 167
// (export finalisation) and slot 55 (told afterwards).
bool TargetIrView::placesExportGroups() const { return target_->exportsFirstInOrder() != 0; }
bool TargetIrView::exportGroupAtExit() const { return target_->groupsExports() != 0; }
bool TargetIrView::groupsColourExport() const { return target_->exportsNeedExtraSlot() != 0; }
int32_t TargetIrView::exportGroupLimit() const { return target_->exportGroupThreshold; }
bool TargetIrView::canWriteExportDirectly(const IrInstruction& instruction) const {
    return target_->isPlainAluInstruction(&instruction) != 0;
}
// The view does not record how far export lowering has got, and none of these four calls checks
// that another came before it. Keeping their order is up to the caller.
void TargetIrView::assignExportSlots(IrProgram& program) const {
    target_->assignExportSlots(&program, nullptr);
}
void TargetIrView::buildExportRecords(IrProgram& program) const {
    target_->buildExportRecords(&program, nullptr);
}
void TargetIrView::finalizePixelExports(IrProgram& program) const {
    target_->finalizePixelExports(&program, nullptr);
}
void TargetIrView::afterExportLowering(IrProgram& program) const {
    target_->afterExportLowering(&program, nullptr);
}

// Slots 195 and 200.
int32_t TargetIrView::memoryExportCount() const { return target_->memoryExportCount(); }
bool TargetIrView::memoryExportPresent(int32_t i) const {
    // The index is not compared with memoryExportCount here; a caller has to keep it in range
    // itself.
    return target_->memoryExportEnabled(i) != 0;
}

// Usage recording into the current output record.
void TargetIrView::markResourceReferenced(uint32_t resource) const {
    target_->markResourceReferenced(resource, nullptr);
}
void TargetIrView::markFetchResourceForRegister(uint32_t reg, uint32_t resource) const {
    // Register first, resource second, both uint32_t: swapped arguments would compile and mark the
    // wrong resource. The same holds for the component and resource of
    // markFetchResourceForComponent.
    target_->markFetchResourceForRegister(reg, resource, nullptr);
}
void TargetIrView::countFetchResourceUse(uint32_t resource) const {
    target_->countFetchResourceUse(resource, nullptr);
}
void TargetIrView::markFetchResourceForComponent(uint32_t component, uint32_t resource) const {
    target_->markFetchResourceForComponent(component, resource, nullptr);
}

// Slot 189: the address opcode of scratch promotion.
uint32_t TargetIrView::addressOpcodeFor(uint32_t opcode) const {
    // The opcode makes the trip through a signed slot and back. A negative answer would come out
    // as a very large opcode, -1 as 0xFFFFFFFF, so test for it in that form.
    return static_cast<uint32_t>(target_->scratchSlotMap(static_cast<int32_t>(opcode)));
}

// Loop and control-flow transforms: the unroll budget field and slots 130,
// 46, 6, 7, 201, 72, 131, 128, 190 and 192.
int32_t TargetIrView::unrollBudget() const { return target_->unrollBudget; }
int32_t TargetIrView::blockInstructionCount(const Block& block) const {
    return target_->blockInstructionCount(&block);
}
int32_t TargetIrView::restructureQuery(const LoopHeaderBlock& loop) const {
    return target_->restructureQuery(&loop);
}
int32_t TargetIrView::driverConstantBufferIndex() const {
    return target_->driverConstantBufferIndex(nullptr);
}
int32_t TargetIrView::constantBufferCount() const { return target_->constantBufferCount(); }
IrInstruction* TargetIrView::loopInstructionHook(IrInstruction& instruction) const {
    // The instruction is the second argument, after a null. The pointer the hook answers with is
    // returned untested.
    return target_->loopInstructionHook(nullptr, &instruction);
}
bool TargetIrView::isLoopCounterMove(const Block& block, const IrInstruction& instruction) const {
    return target_->isLoopCounterMove(&block, &instruction) != 0;
}
void TargetIrView::loopBoundHook(IrInstruction& instruction, int32_t x, Block& block) const {
    target_->loopBoundHook(&instruction, x, &block);
}
void TargetIrView::controlFlowHook(IrProgram& program) const { target_->controlFlowHook(&program); }
void TargetIrView::pixelControlFlowHook(IrProgram& program) const {
    target_->pixelControlFlowHook(&program);
}
void TargetIrView::ilTranslatorHook192(IrInstruction& instruction) const {
    // The slot takes an integer, so the instruction travels as its address; the receiving side has
    // to cast it back to the same pointer type.
    target_->ilTranslatorHook192(reinterpret_cast<uintptr_t>(&instruction));
}

// Slot 74.
bool TargetIrView::isComponentRemapAllowed(const IrInstruction& instruction) const {
    // The second argument is fixed at 0, so callers cannot vary it through the view.
    return target_->isComponentRemapAllowed(&instruction, 0) != 0;
}

// Slot 116, asked with the instruction, the source index, the channels as a
// write mask and the program.
bool TargetIrView::replacesWithTargetConstant(IrInstruction& instruction, int index, uint32_t mask,
                                              IrProgram& program) const {
    // The slot takes plain integers, so the compiler cannot notice instruction, index, mask and
    // program in the wrong order. A negative index would turn into a huge unsigned value, so it
    // must be 0 or more.
    return target_->passQuery116(reinterpret_cast<uintptr_t>(&instruction),
                                 static_cast<uintptr_t>(index), mask,
                                 reinterpret_cast<uintptr_t>(&program)) != 0;
}

// Slots 101, 103 and 102.
bool TargetIrView::packsOutputRegisters() const { return target_->valueNumberingQuery101() != 0; }
bool TargetIrView::packsIncOutputRegisters() const {
    return target_->valueNumberingQuery103() != 0;
}
bool TargetIrView::keepsExportOrder() const { return target_->exportOrderQuery() != 0; }

// Slots 111, 193 and 151.
bool TargetIrView::assignsSpecialInputRegisters() const { return target_->scratchQuery111() != 0; }
int32_t TargetIrView::specialInputRegisterSource() const { return target_->reservedQuery193(); }
int32_t TargetIrView::specialInputRegisterLimit() const {
    return target_->reservedQuery151(nullptr);
}

// Slot 146.
int32_t TargetIrView::generalRegisterCount() const {
    // The same query with the same arguments as registerFileSize(0); change both together or the
    // two will disagree about file 0.
    return target_->generalRegisterCount(nullptr, 0);
}

// Slot 33.
void TargetIrView::writeExportOrder(IrProgram& program, IrPtrVector& list) const {
    target_->writeExportOrder(&program, &list);
}

// Slot 50.
void TargetIrView::addLinkRecord(int32_t reg, int32_t usageCode, int32_t registerNumber,
                                 uint32_t swizzle, int32_t flag0, int32_t flag3, int32_t flag2,
                                 int32_t flag1, uint32_t componentMask, int32_t usageRegister,
                                 const uint8_t defaultSwizzle[4], IrProgram&) const {
    // The flags run 0, 3, 2, 1 in the parameter list and in this call alike. All four are int32_t,
    // so sorting them in one of the two places would compile and silently exchange flag1 and
    // flag3.
    target_->addLinkRecord(reg, usageCode, registerNumber, swizzle, flag0, flag3, flag2, flag1,
                           componentMask, usageRegister, defaultSwizzle, nullptr);
}

}  // namespace zel
