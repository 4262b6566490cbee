// Leaving SSA form, and the removal of trivial phis.
//
// leaveSsa appends, for every edge into a block with phis, the copies that
// the phis stand for: moves (flag INSTR_PHI_COPY) that write the phi's
// register number from the instruction that holds the incoming value. The
// copies of one edge form a parallel copy; they are put in an order where
// no copy overwrites a value another one still reads, and a cycle
// (a <- b, b <- a) is broken with a fresh temporary. The phis stay: the
// register allocator gives each phi and its copies one register.
//
// removeTrivialPhis replaces every phi whose sources all name one definition
// besides the phi itself by that definition, re-examining the phis that read
// a removed one.
//
// Requires: the program in linked SSA form (program flags 0x2 and 0x4);
// removeTrivialPhis also its use lists (flag 0x40); depth-first orders are
// computed on demand. Changes: leaveSsa appends copies to blocks, clears
// program flag 0x2 and sets 0x20, advances the program's stamp (passStamp)
// and the instructions' stamp words, counts the copies and remembers the
// instruction count; removeTrivialPhis removes phis and re-links their
// readers (use lists kept). Scratch comes from pool 2.
#pragma once

#include <cstdint>

#include "compiler/ir/TransformCounters.h"

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
class IrPtrVector;
struct IrContext;

// Instruction flag of a phi copy.
constexpr uint32_t INSTR_PHI_COPY = 0x20000000;
// Program flag: SSA form has been left.
constexpr uint32_t PROGRAM_SSA_LEFT = 0x20;
// The session's limit word on removed trivial phis (no bound by default):
// the word of the same index as the counter.
constexpr int LIMIT_REMOVED_TRIVIAL_PHIS = COUNT_TRIVIAL_PHI_REMOVED;
// The most locations one block's copies may name: a copy keeps its two
// location indices in 16 bits each.
constexpr uint32_t MAX_PHI_COPY_LOCATIONS = 0x10000;

// The working vectors of one block's copies, reused from block to block.
struct PhiCopyWork {
    // Instructions that hold a value taking part in the block's copies; a
    // location's index is its position here.
    IrPtrVector* locations;
    // Copies (destination location in the low 16 bits, source location in
    // the high 16 bits): waiting, ready to be emitted, and ready once the
    // current ready ones are done.
    IrPtrVector* pending;
    IrPtrVector* ready;
    IrPtrVector* deferred;
    // Per location: the location whose instruction now holds its value, and
    // how many copies not yet emitted read it.
    IrPtrVector* holder;
    IrPtrVector* readers;
    // The program's stamp when the block started: an instruction whose
    // stamp word is above it is location (stamp word - stamp - 1).
    uint32_t stamp;

    static PhiCopyWork create(IrContext& ctx);
    // Empties the vectors for the next block, whose locations start above
    // `blockStamp`.
    void clear(uint32_t blockStamp);
    // The location of an instruction, appended (and stamped) when it has
    // none yet; aborts with COMPILE_ERROR_PROGRAM_TOO_LONG past
    // MAX_PHI_COPY_LOCATIONS locations.
    uint32_t locate(IrInstruction* instruction, IrContext& ctx);
    uint32_t addLocation(IrInstruction* instruction, IrContext& ctx);
};

// Takes the program out of SSA form (see above): every block in depth-first
// preorder emits its phi copies.
void leaveSsa(IrProgram& program, IrContext& ctx);

// The copies of the edge from `block` into its join block (the subroutine
// entry for a CALL_BLOCK, else its last successor with two or more
// predecessors); none for EXIT and SUBR_EXIT. Aborts the compile with
// COMPILE_ERROR_PROGRAM_TOO_LONG when one block's copies would name more
// than MAX_PHI_COPY_LOCATIONS locations.
void emitPhiCopies(IrProgram& program, Block& block, PhiCopyWork& work, IrContext& ctx);

// Creates one phi copy writing register R `registerNumber` with `writeMask`
// (the fixed-position flag when `fixed`), reading the instruction of
// location `sourceLocation`, and appends it to `block`. For a temporary
// (`isTemporary`) the copy gets its own location, `*locationIndex`, which
// becomes the holder of the value it saved.
IrInstruction* appendPhiCopy(PhiCopyWork& work, int32_t registerNumber, uint32_t writeMask,
                             bool fixed, uint32_t sourceLocation, Block& block, IrContext& ctx,
                             bool isTemporary, uint32_t* locationIndex);

// Removes the phis whose sources name one definition other than the phi
// (soleOtherDefinition, Ssa.h): their readers read that definition (phis
// among them are looked at again), up to the session's limit on removed
// trivial phis (COUNT_TRIVIAL_PHI_REMOVED against limit word
// LIMIT_REMOVED_TRIVIAL_PHIS). Needs the use lists; without them nothing
// changes. Answers how many were removed.
int32_t removeTrivialPhis(IrProgram& program, IrContext& ctx);

}  // namespace zel
