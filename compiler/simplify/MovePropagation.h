// Copy propagation of moves into the instructions that read them.
//
// Given a user, the index of one of its operands and the instruction that
// operand reads (a move, or a MIX whose source 1 is a move), the user is
// made to read what the move reads: swizzles composed, source modifiers
// combined; the move loses a use and goes when it has none left. Every
// propagation is counted in the program (COUNT_MOVE_PROPAGATION) and none
// starts once that count reaches the session's limit word
// LIMIT_MOVE_PROPAGATIONS.
//
// Requires: the program in linked SSA form after use lists stopped being
// kept (use counts are kept by hand). Changes: the user's operand, the
// move's use count (it is removed when unused), the use counts of what the
// user now reads.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;

// Operand `operandIndex` of `user` reads `instruction`; true when the user
// was changed, and then *changed is set.
bool propagateMoveIntoUser(IrInstruction& user, int operandIndex, IrInstruction& instruction,
                           IrContext& ctx, bool* changed);

}  // namespace zel
