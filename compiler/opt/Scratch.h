// Scratch memory: the scratch declaration, the predicates the register
// allocator and the memory passes ask, the spilling of a program's inputs
// into scratch and the promotion of small scratch arrays back into
// registers.
//
// A scratch array is register type SMB: a declaration (OP_REG_DECL with an
// SMB destination, in ENTRY) names it, stores write into it and indexed
// reads read from it. The program's bookkeeping of array numbers, sizes and
// offsets is IrProgram's (reserveScratchArray and the rest).
//
// Spilling and promotion run only on a target with flag 0x8000 (scratch
// spilling); the Varrow target has neither that flag nor 0x80000, so there
// both passes do nothing.
//
// Requires: the program in linked form (operands point at their
// definitions), use lists kept or not. Changes: the instructions and
// physical register sets named below; working memory comes from pool 2.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// Per-channel words of a scratch declaration: the array's size (twice) in
// registers, its number and its offset in the scratch area.
constexpr int SCRATCH_DECL_SIZE_WORD = 0;
constexpr int SCRATCH_DECL_ARRAY_WORD = 1;
constexpr int SCRATCH_DECL_OFFSET_WORD = 2;
constexpr int SCRATCH_DECL_SIZE_COPY_WORD = 4;
// Per-channel word of a scratch store that writes several consecutive
// registers: how many it writes beyond the first. The further registers'
// values are the store's sources 4 and up (source 3 is the previous access).
constexpr int SCRATCH_STORE_EXTRA_WORD = 9;
// Most inputs one store writes.
constexpr int32_t SCRATCH_STORE_GROUP = 16;
// Input positions the input spilling can track.
constexpr int32_t SPILLED_INPUT_POSITIONS = 64;
// Program flag: the inputs were spilled to scratch.
constexpr uint32_t PROGRAM_INPUTS_SPILLED = 0x800000;
// Second flag word of a load made by the input spilling.
constexpr uint32_t INSTR2_SPILLED_INPUT_LOAD = 0x40;

// A new scratch declaration of array n at `offset` (destination SMB n, words
// 1 and 2), appended to the ENTRY block of the context's program.
IrInstruction* createScratchDeclaration(int32_t n, int32_t offset, IrContext& ctx);
// The declaration's size words (0 and 4) and its array's size entry.
void setScratchDeclarationSize(IrProgram& program, IrInstruction& declaration, int32_t size);
// The array the register allocator spills into: made on first request (the
// lowest free array number, laid out behind the arrays before it) and kept
// in the program.
IrInstruction* spillScratchDeclaration(IrProgram& program, IrContext& ctx);

// Predicates. Indexed reads and memory-export writes are IrInstruction's own
// (isIndexedRead, isMemoryExportWrite).
bool isScratchDeclaration(const IrInstruction& instruction);
// The ENTRY instructions whose slot field the allocator renumbers when they
// belong to the spill array.
bool isScratchSlotInstruction(const IrInstruction& instruction);
// Source i reads a constant-file register type: the type of its definition's
// destination when it has one, else the operand's own.
bool operandReadsConstantFile(const IrInstruction& instruction, int i);

// Spills the program's fixed-position inputs of a vertex or pixel program
// into a new scratch array when they reach into the top 16 registers: the
// inputs are stored at the top of the block after ENTRY and every reader
// reads a load instead (one load per input and block). More inputs than
// registers abort with COMPILE_ERROR_SCRATCH_REGISTERS. Export lowering runs
// it when the compile's input-spilling switch is on.
void spillInputsToScratch(IrProgram& program, IrContext& ctx);

// Moves the scratch arrays that fit behind the used registers into
// registers (from array 0 up to the first unsized or excluded one), their
// stores becoming moves and their reads indexed register reads. Runs only
// with the compile's promotion switch, target flag 0x8000 and a sized
// array; answers whether anything changed. The register allocator runs it
// before allocation.
bool promoteScratchArrays(IrProgram& program, IrContext& ctx);

}  // namespace zel
