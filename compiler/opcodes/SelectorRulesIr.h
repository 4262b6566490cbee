// The few facts of an IR instruction that the selector rules read or
// write, as plain functions: SelectorRules.cpp works through these alone.
// They are inline, because the rules ask them for every source of every
// instruction the used-component analysis, value numbering and the
// scheduler look at.
#pragma once

#include <cstdint>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel {

struct IrContext;

namespace selector_ir {

// Operands beyond the instruction's own read as absent.
inline bool hasOperand(const IrInstruction& instruction, std::int32_t i) {
    return i >= 0 && i < instruction.operandCount();
}

inline std::uint32_t operandSelector(const IrInstruction& instruction, std::int32_t i) {
    return hasOperand(instruction, i) ? instruction.operand(i).selector : 0x04040404u;
}

inline void setOperandSelector(IrInstruction& instruction, std::int32_t i, std::uint32_t selector) {
    if (hasOperand(instruction, i)) instruction.operand(i).selector = selector;
}

inline const IrInstruction* operandDefinition(const IrInstruction& instruction, std::int32_t i) {
    return hasOperand(instruction, i) ? instruction.operandDefinition(i) : nullptr;
}

inline std::int32_t sourceCount(const IrInstruction& instruction) { return instruction.srcCount; }

// The last source is a partial write's previous-value operand.
inline bool hasPreviousValueOperand(const IrInstruction& instruction) {
    return instruction.hasPreviousValue();
}

inline std::uint32_t opcode(const IrInstruction& instruction) { return instruction.opcode(); }

inline std::uint32_t category(const IrInstruction& instruction) { return instruction.category(); }

inline std::uint32_t perChannelWord(const IrInstruction& instruction, std::uint32_t n) {
    return n < 12 ? instruction.perChannel[n] : 0;
}

inline std::uint32_t componentClass(const IrInstruction& instruction, IrContext& context) {
    return zel::componentClass(*instruction.descriptor, instruction, context);
}

inline bool hasOneExtraSource(const IrInstruction& instruction) {
    return opcodeHasOneExtraSource(*instruction.descriptor);
}

inline bool hasTwoExtraSources(const IrInstruction& instruction) {
    return opcodeHasTwoExtraSources(*instruction.descriptor);
}

inline std::int32_t fixedSourceCount(const IrInstruction& instruction) {
    return instruction.fixedSourceCount();
}

inline std::uint32_t extraCoordinateComponents(const IrInstruction& instruction) {
    return instruction.descriptor->extraCoordinateComponents();
}

inline bool isIndexLoadFromOutputIndex(const IrInstruction& instruction) {
    return instruction.isIndexLoadFromOutputIndex();
}

// Source i's register kind (its definition's destination kind, else the
// operand's own) is SMB or TPL.
inline bool readsSmbOrTpl(const IrInstruction& instruction, std::int32_t i) {
    if (!hasOperand(instruction, i)) return false;
    const IrInstruction* definition = instruction.operandDefinition(i);
    const std::uint32_t kind =
        definition ? definition->operand(0).kind : instruction.operand(i).kind;
    return kind == REGTYPE_SMB || kind == REGTYPE_TPL;
}

}  // namespace selector_ir

}  // namespace zel
