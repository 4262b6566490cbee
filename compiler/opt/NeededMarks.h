// Worklist marking: spreads an instruction flag from seed instructions to
// everything they depend on, and a block mark to the blocks whose control
// decides whether they run.
//
// Requires: the program in SSA form (sources name their definers) with its
// dominator tree. Changes: the given flag bit on instructions and the given
// mask in block flag words; nothing else.
#pragma once

#include <cstdint>

#include "compiler/ir/PoolAllocator.h"

namespace zel {

class Block;
class IrInstruction;
class IrProgram;

// The seeds in `instructions` (and `blocks`) must already carry the flag
// (the mark). Every definer of a marked instruction's sources gets flag bit
// `flagBit` (0-63: word flagBit / 32, bit flagBit % 32); the blocks that
// control a marked instruction get `blockMark`, and the condition of an if
// header, the loop instruction of a loop header (with its break and continue
// blocks) and the calls of a subroutine controlling a marked block are
// marked in turn. Both worklists are empty on return.
void propagateMarks(IrProgram& program, PoolVector<IrInstruction*>& instructions, int32_t flagBit,
                    PoolVector<Block*>& blocks, uint32_t blockMark);

}  // namespace zel
