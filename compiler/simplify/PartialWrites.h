// Merging of partial writes.
//
// A partial write writes the components of its write mask and passes the
// others through from its previous-value operand. The combining walks
// merge such writes:
// - with the previous write when both have the same opcode on the same
//   sources (one instruction writing the union of the components);
// - two writes of one output register that both copy the same value (one
//   write of the union);
// - partial moves of inline-encodable literals into one MIX, and partial
//   adds, multiplies and multiply-adds over a MIX of 0.0 and 1.0 into
//   full writes whose sources read MIXes of those constants (or, when that
//   cannot give the MIX's values exactly, a move that separates the partial
//   write from the MIX).
//
// Every merge keeps each output word bit for bit: where a rewrite could
// change a value (a later write shadowed, a modifier or an output shift
// applied to a constant, the sign of a zero) it is not made.
//
// Requires: the program in linked SSA form, with or without use lists (use
// counts are kept either way). Changes: the instructions named; merged-away
// instructions are removed.
#pragma once

#include <cstdint>

#include "compiler/ir/Swizzle.h"

namespace zel {

class IrInstruction;
struct IrContext;

// Whether every position the swizzle uses (selector not 4) is written by
// the mask (mask byte not 1).
bool swizzleWithinWriteMask(Swizzle swizzle, WriteMask mask);

// The instruction and its previous write (the definition of its
// previous-value operand), both vector-ALU instructions of one opcode
// writing disjoint components on the same sources (crossed for a
// commutative opcode), become one write of both components. The worker
// leaves the previous write in place, having dropped the instruction's use
// of it; tryMergeWithPreviousWrite runs it for a move under option 35 and
// for any instruction under option 37 without option 62, counts the merge
// and removes the previous write when nothing reads it any more.
bool mergeWithPreviousWrite(IrInstruction& instruction, IrContext& ctx);
bool tryMergeWithPreviousWrite(IrInstruction& instruction, IrContext& ctx);

// Under option 61: an output write X (a move) and another move U of the
// same output register, in the same block with no other write of the
// register between them, writing other components of the same value (U
// reads X's source, or an earlier write of the partial-write chain that
// X's source passes through unchanged at the components U reads), with the
// same modifiers, become one write; U goes. The sibling form searches the
// use lists of the chain (early combining walk, use lists kept); the
// program form searches the program's output list and keeps counts by
// hand.
void mergePartialWriteWithSibling(IrInstruction& instruction, IrContext& ctx);
void mergePartialWriteInProgram(IrInstruction& instruction, IrContext& ctx);

// Under option 70 and while the program's MIX count is below the session's
// MIX limit. `user` reads `instruction` through operand `operandIndex`.
//
// mergePartialMovesIntoMix: a partial move (or other partial write) and the
// previous write it passes through become one MIX when one of the two
// copies literals the target encodes inline. True when changed.
bool mergePartialMovesIntoMix(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                              IrContext& ctx);
// combinePartialWriteThroughMix: a partial add, multiply or multiply-add
// over a MIX whose other components are 0.0 and 1.0 becomes a full write
// reading MIXes of its sources and those constants; any other partial write
// over a MIX reads it through a move instead. A phi user reading a MIX gets
// a move between them (answer false). True when changed.
bool combinePartialWriteThroughMix(IrInstruction* user, int operandIndex,
                                   IrInstruction& instruction, IrContext& ctx);

}  // namespace zel
