// IR rewrite helpers: MIX instructions, opcode retargeting, compare and
// select conversions.
//
// The simplifier, the combiner and several optimiser passes change
// instructions in a few recurring ways: they drop unused source operands,
// build and merge MIX instructions (a MIX writes component c from the
// first source whose selector for c is not 4), push a MIX through the
// definition it reads, switch an opcode to its vector or scalar
// counterpart, and turn compares, selects and two-source phis into other
// forms. Each keeps the def-use bookkeeping (definitions, use counts, use
// lists when the program keeps them) consistent. The smaller helpers
// (modifiers, output shifts, moves, operand swaps) are in RewriteSupport.h.
//
// Requires: the IR and the opcode table. Changes: the instructions named.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// The value neutralOperandValue answers when no operand value gives v.
constexpr uint32_t NO_NEUTRAL_VALUE = 0x7FFFFFFD;

void removeUnusedSourceOperands(IrInstruction& instruction, IrContext& ctx);
void setTrailingLiteralSource(IrInstruction& instruction, uint32_t value, int n, IrContext& ctx);
uint32_t neutralOperandValue(const IrInstruction& definition, int n, uint32_t value);
void mergeMixIntoMix(IrInstruction& inner, IrInstruction& outer, IrContext& ctx);

}  // namespace zel
