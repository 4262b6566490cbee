// Code motion of placement-restricted instructions (fetches whose results
// depend on neighbouring pixels) in pixel programs: hoisting out of
// conditional blocks and sinking into the conditional block of their
// readers through ANY and MIRROR blocks.
//
// Hoisting moves such an instruction, with the instructions of its own block
// that it depends on, from a block that does not always run to the end of
// ENTRY's first successor, so that it runs for every pixel. Sinking does the
// opposite for a fetch of an always-executed block whose readers all sit in
// one conditional block: the fetch moves to the top of that block, an ANY
// block takes the place of the branch's first block and receives the fetch's
// address computation, and a MIRROR block naming the ANY block ends the
// other branch of every enclosing if, so that the back end knows which
// values the ANY block may overwrite on the other paths.
//
// Requires: a pixel program in linked SSA form with use lists kept (program
// flag 0x40), dominators, loop depths and the flag BLOCK_FLAG_DOMINATES_EXIT
// of the SSA passes, and the if-header classification (classifyIfHeaders).
// Without use lists both passes do nothing. Changes: instruction positions,
// new ANY and MIRROR blocks (edges, immediate dominators, dominator-tree
// children and depths, loop depths and the block list kept in step), the ANY
// blocks' incoming and local values, and instruction stamp words (the
// program's pass stamp is raised).
#pragma once

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
struct IrContext;

void hoistRestrictedFetches(IrProgram& program, IrContext& ctx);
void sinkRestrictedFetches(IrProgram& program, IrContext& ctx);

// Whether `block` runs only under an if: it lies outside every loop, and the
// walk up its immediate dominators (an IF_FOOTER leads on to the first
// predecessor of its header, so a closed if is stepped over) meets an if
// header before `entry` or a block inside a loop.
bool isInsideConditional(const Block* block, const Block* entry);

// The block into which `instruction` could be sunk: the common dominator of
// its readers' blocks (a phi reads in the predecessor its source comes
// through; a condition is read in front of its if header), taken back to its
// first predecessor when it branches. Null when a reader's block dominates
// EXIT or has no block, when that predecessor is the instruction's own
// block, or when the result does not run only under an if. Reads the use
// list.
Block* latestPlacementBlock(const IrInstruction& instruction, const IrProgram& program);

}  // namespace zel
