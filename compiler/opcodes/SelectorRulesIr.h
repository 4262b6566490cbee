// The few facts of an IR instruction that the selector rules read or
// write, as plain functions. SelectorRules.cpp works through these so that
// it needs only the swizzle header and the opcode ids (Opcode.h);
// SelectorRulesIr.cpp reads the IR.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;

namespace selector_ir {

std::uint32_t operandSelector(const IrInstruction& instruction, std::int32_t i);
void setOperandSelector(IrInstruction& instruction, std::int32_t i, std::uint32_t selector);
const IrInstruction* operandDefinition(const IrInstruction& instruction, std::int32_t i);
std::int32_t sourceCount(const IrInstruction& instruction);
// The last source is a partial write's previous-value operand.
bool hasPreviousValueOperand(const IrInstruction& instruction);
std::uint32_t opcode(const IrInstruction& instruction);
std::uint32_t category(const IrInstruction& instruction);
std::uint32_t perChannelWord(const IrInstruction& instruction, std::uint32_t n);
std::uint32_t componentClass(const IrInstruction& instruction, IrContext& context);
bool hasOneExtraSource(const IrInstruction& instruction);
bool hasTwoExtraSources(const IrInstruction& instruction);
std::int32_t fixedSourceCount(const IrInstruction& instruction);
std::uint32_t extraCoordinateComponents(const IrInstruction& instruction);
bool isIndexLoadFromOutputIndex(const IrInstruction& instruction);
// Source i's register kind (its definition's destination kind, else the
// operand's own) is SMB or TPL.
bool readsSmbOrTpl(const IrInstruction& instruction, std::int32_t i);

}  // namespace selector_ir

}  // namespace zel
