// Dead-instruction removal and needed marking: the two whole-program
// passes that the pass pipeline and the control-flow pass group share.
//
// removeDeadInstructions recounts every instruction's uses from the live
// outputs and deletes what no output reaches; markNeededInstructions flags
// (INSTR_NEEDED) everything the position exports, the memory-export chains
// and the kept instructions depend on, which the scheduler and the
// combines read.
//
// Requires: the program in linked SSA form. Changes: use counts, the
// output list's order, removed instructions and the program's removal
// statistics; the needed flag and the needed-block mark.
#pragma once

#include <cstdint>

namespace zel {

class IrProgram;
struct IrContext;

// Block flag: the block controls whether a needed instruction runs.
constexpr uint32_t BLOCK_FLAG_NEEDED = 0x10000;

// Recounts every use from the live outputs: the output list is first
// reordered so that needed instructions come first (the needed ones keep
// their order); every use count drops to 0 and every source of every
// instruction an output (other than one that writes nothing) reaches
// counts once. Every live instruction not reached is removed, unless it is
// kept (INSTR_SIDE_EFFECT, INSTR_KEEP), in which case what it reads stays
// as well. With `check`, answers 1 when every stored count of a live
// instruction other than a literal declaration was exact before the
// recount, else 0; without, answers 1.
int32_t removeDeadInstructions(IrProgram& program, IrContext& ctx, bool check);

// Seeds: every live output that writes a position export, the instruction
// every component-0 memory-export write (OP_MEM_EXPORT_WRITE) of a MEM chain
// writes, and the kept list; then the marks spread through the sources and
// the controlling blocks (propagateMarks with INSTR_NEEDED and
// BLOCK_FLAG_NEEDED).
void markNeededInstructions(IrProgram& program, IrContext& ctx);

}  // namespace zel
