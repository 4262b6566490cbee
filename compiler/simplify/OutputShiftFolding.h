// Folding explicit power-of-two scales into the output shift.
//
// An instruction's output-shift code multiplies its result by 2^code for
// free. foldScaleIntoOutputShift turns x + x and x * 2^k into a move of x
// whose shift carries the scale, and mad(x, 2.0, +-1.0) into
// mad(x, 1.0, +-0.5) with the shift raised by one. Every new shift must be
// one the target accepts for the instruction; on a target that accepts only
// code 0 a fold happens only where the scale cancels the shift the
// instruction already has.
//
// Requires: the linked form (use lists optional). Changes: the instruction
// itself, in place, and the use counts (and lists) of the sources it stops
// reading; a literal declaration left without a use goes.
#pragma once

namespace zel {

class IrInstruction;
struct IrContext;

// Folds the scale of an add of a value to itself, a multiply by a literal
// power of two (1/8..8) or a multiply-add of the form x * 2.0 +- 1.0 into
// the instruction's output shift. Answers the instruction: unchanged, changed
// in place (multiply-add), or turned in place into a move (add, multiply)
// that keeps its id, destination, use count and use list, output-write flag,
// saturate and previous-value operand. An instruction marked INSTR_NEEDED is
// never changed. Each fold is counted as COUNT_SCALE_INTO_OUTPUT_SHIFT. The
// caller decides whether the fold runs at all (compile option 26).
IrInstruction* foldScaleIntoOutputShift(IrInstruction& instruction, IrContext& ctx);

}  // namespace zel
