// IR access for the selector rules.
#include "compiler/opcodes/SelectorRulesIr.h"

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel {

namespace selector_ir {

namespace {
// Operands beyond the instruction's own read as absent.
bool hasOperand(const IrInstruction& instruction, std::int32_t i) {
    // Gives the selector rules bounds-checked access to an instruction's operands, and passes
    // their other questions on to the instruction or its opcode descriptor. The operand functions
    // go through this test first, so a rule may ask about a source the instruction does not have
    // and get a neutral answer. The descriptor functions make no such test and need an instruction
    // whose descriptor is set.
    return i >= 0 && i < instruction.operandCount();
}
}  // namespace

std::uint32_t operandSelector(const IrInstruction& instruction, std::int32_t i) {
    // Each byte of the fallback is 4, the unused swizzle value, so an absent source selects no
    // component.
    return hasOperand(instruction, i) ? instruction.operand(i).selector : 0x04040404u;
}

void setOperandSelector(IrInstruction& instruction, std::int32_t i, std::uint32_t selector) {
    // A write to an absent operand is dropped without notice; callers get no sign of it.
    if (hasOperand(instruction, i)) instruction.operand(i).selector = selector;
}

const IrInstruction* operandDefinition(const IrInstruction& instruction, std::int32_t i) {
    return hasOperand(instruction, i) ? instruction.operandDefinition(i) : nullptr;
}

std::int32_t sourceCount(const IrInstruction& instruction) { return instruction.srcCount; }

bool hasPreviousValueOperand(const IrInstruction& instruction) {
    return instruction.hasPreviousValue();
}

std::uint32_t opcode(const IrInstruction& instruction) { return instruction.opcode(); }

std::uint32_t category(const IrInstruction& instruction) { return instruction.category(); }

std::uint32_t perChannelWord(const IrInstruction& instruction, std::uint32_t n) {
    // Word numbers from 12 up read as 0, which callers cannot tell from a stored 0.
    return n < 12 ? instruction.perChannel[n] : 0;
}

std::uint32_t componentClass(const IrInstruction& instruction, IrContext& context) {
    // The qualified name selects the three-argument function in zel, which is given the
    // descriptor, and not this wrapper of the same name.
    return zel::componentClass(*instruction.descriptor, instruction, context);
}

bool hasOneExtraSource(const IrInstruction& instruction) {
    return opcodeHasOneExtraSource(*instruction.descriptor);
}

bool hasTwoExtraSources(const IrInstruction& instruction) {
    return opcodeHasTwoExtraSources(*instruction.descriptor);
}

std::int32_t fixedSourceCount(const IrInstruction& instruction) {
    return instruction.fixedSourceCount();
}

std::uint32_t extraCoordinateComponents(const IrInstruction& instruction) {
    return instruction.descriptor->extraCoordinateComponents();
}

bool isIndexLoadFromOutputIndex(const IrInstruction& instruction) {
    return instruction.isIndexLoadFromOutputIndex();
}

bool readsSmbOrTpl(const IrInstruction& instruction, std::int32_t i) {
    if (!hasOperand(instruction, i)) return false;
    const IrInstruction* definition = instruction.operandDefinition(i);
    // When there is a definition, the kind of its destination decides and the operand's own kind
    // is ignored.
    const std::uint32_t kind =
        definition ? definition->operand(0).kind : instruction.operand(i).kind;
    return kind == REGTYPE_SMB || kind == REGTYPE_TPL;
}

}  // namespace selector_ir

}  // namespace zel
