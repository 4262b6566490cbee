// Moving w results into free channels and combining additions with the
// moves that continue them. Both read the used components the component
// analysis leaves and keep use lists.
//
// remapUsedComponents: a computation whose w result is read, but which
// leaves one of x, y and z free (nothing writes it and no reader selects
// it), computes its w result in the lowest free channel instead, along its
// partial-write chain; its readers select the new channel.
//
// combineAddWithMove: an ADD and the move that continues it (or that it
// continues) become one ADD of MIX(a, -0.0) + b; then, per block, pairs of
// ADDs that share an operand and whose read components fit into one
// register are chained into one partial-write pair (the second takes the
// first as its previous value).
//
// Requires: the program in linked SSA form with use lists (program flag
// 0x40), the used components of every instruction in its scratch word
// (usedComponents: byte c non-zero when channel c is used) and
// INSTR_PARTIAL_WRITE_CONTINUED on every instruction that a partial write
// continues. Changes: write masks, swizzles, previous-value operands, MIX
// instructions, instruction order inside a block, the pairing counter.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

void remapUsedComponents(IrProgram& program, IrContext& ctx);
void combineAddWithMove(IrProgram& program, IrContext& ctx);

// The 4-bit set `freeSet` (bit c = channel c) less every component that a
// reader of `instruction` selects through any source naming it; 0 as soon
// as nothing is left. Without a use list nothing is free.
uint32_t freeChannelsAfterReaders(const IrInstruction& instruction, uint32_t freeSet);
// The 4-bit set of components the readers of `instruction` select; 0 when
// a phi reads it (or when there is no use list).
uint32_t readComponentSet(const IrInstruction& instruction);
// Whether only MIX instructions stand between `first` and `second` of one
// block (`first` before `second`).
bool isOnlyMixesBetween(const IrInstruction& first, const IrInstruction& second);
// Merges the ADD `add` with the move that continues it or that it
// continues (see combineAddWithMove); answers whether the ADD may take part
// in the pairing.
bool combineAddMove(IrInstruction& add, IrProgram& program, IrContext& ctx);

}  // namespace zel
