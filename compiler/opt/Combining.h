// The combining walks: every instruction that an output reaches is handed,
// in post order over the definition graph, to the combines of the target
// and of the simplifier.
//
// The early walk (runEarlyCombining) runs while use lists are kept: each
// instruction it descends into is first replaced by the scale-to-shift fold
// (option 26), and each instruction it finishes goes to the target's
// operand combines (reassociation and the merging of equal operations) and
// to the merging of sibling output writes; after the walk, ifs of one
// condition are merged. The combining walk (runCombining) runs after use
// lists stopped being kept: each (user, operand, definition) it finishes
// goes to the compare rewriting, then to the target's per-use combines
// (the opcode's simplification, the combines around moves, move
// propagation, partial-write merges, output-shift sinking), then to the
// merging of writes of the program's outputs; a definition the per-use
// combines changed is visited again by a later path that reaches it.
//
// Both walks are iterative with explicit stacks in the pass pool, start at
// every live instruction of the output list in list order, and mark the
// instructions they finish with a fresh program stamp, so nothing has to be
// cleared between walks. The combining walk visits an instruction's sources
// by increasing use count of their definitions.
//
// Requires: the program in linked SSA form with exact use counts (and use
// lists for the early walk). Changes: whatever the combines change.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
class IrPtrVector;
struct IrContext;

void runEarlyCombining(IrProgram& program, IrContext& ctx);
void runCombining(IrProgram& program, IrContext& ctx);

// Every instruction of the program's blocks forgets its use list (the list
// may live in a scratch pool released since); the counts stay. Without a
// list made since the last call (IrProgram::useListsMade) nothing is walked.
void forgetUseLists(IrProgram& program);

// The visitors of the two walks: `parent` is the instruction from which the
// walk reached `instruction` (null for an output), `operandIndex` the source
// of the parent through which it did.
void combineInstructionEarly(IrInstruction& instruction, IrInstruction* parent, int operandIndex,
                             IrContext& ctx);
void combineInstruction(IrInstruction& instruction, IrInstruction* parent, int operandIndex,
                        uint32_t stamp, IrContext& ctx);

// The order in which the combining walk visits an instruction's sources, as
// one 32-bit entry on the order stack. An entry whose top byte is 0 is a
// plain counter holding the current source index (instructions of more
// than four sources); otherwise its four bytes, lowest first, list source
// indices 1-4 in visiting order, SOURCE_ORDER_DONE marking a consumed or
// absent position.
inline constexpr uint32_t SOURCE_ORDER_DONE = 0xFF;

// Pushes the instruction's order and answers its first source index: one
// source [1]; two [1, 2] when source 1's definition has strictly fewer uses
// than source 2's, else [2, 1]; three or four sorted by increasing use count
// of their definitions (equal counts keep index order); more than four the
// plain counter 1.
int pushSourceOrder(const IrInstruction& instruction, IrPtrVector& orderStack,
                    const IrProgram& program);
// Whether the top entry has no source left after the current one: a plain
// counter that reached the source count, or an order with at most one
// position left among its first min(source count, 4).
bool isSourceOrderDone(const IrPtrVector& orderStack, int sourceCount);
// The current source index of the top entry.
int currentSourceIndex(const IrPtrVector& orderStack);
// Moves the top entry to its next source and answers that index.
int advanceSourceOrder(IrPtrVector& orderStack);

}  // namespace zel
