// Late program passes: the small program-wide passes that the pass pipeline
// and the target's fix-ups run around the optimiser, the fetch-usage
// recording of the emitter and the two constant-slot passes.
//
// - simplifyMemoryExportChains (kind-2 programs): shortens the chains of
//   instructions that feed each memory export;
// - markColorAlphaSources: records the resources whose values reach the
//   alpha channel of the colour exports;
// - groupInputFetches (the target's vertex fix-ups, under option 58): input
//   fetches of one interpolated input share one fetch result;
// - insertBarrierBlock (after register allocation): places a copy of the
//   program's barrier instruction in a BARRIER block of its own;
// - recordFetchUsage (the emitter, per fetch): the fetch's resource in the
//   session's usage tables;
// - assignDriverConstantSlots (before register allocation) and
//   assignLiteralSlots (after it): hardware constant slots of the K literal
//   declarations.
//
// Requires: the memory-export chain pass and the alpha pass a linked-form
// program (with or without use lists), the fetch grouping a register-form
// program (the program build), the others either form. Changes: as each
// pass states; the target is reached through IrContext::target and every
// working array comes from pool 2. None of the passes reports an error
// except the slot passes, which fail with COMPILE_ERROR_CONSTANTS_EXHAUSTED
// when the target has no slot left.
#pragma once

#include <cstdint>

namespace zel {

class BarrierBlock;
class IrInstruction;
class IrProgram;
struct IrContext;

// Program flags of these passes.
// Every memory export the target reports present is simplified (else only
// memory export 0).
constexpr uint32_t PROGRAM_FLAG_ALL_MEMORY_EXPORTS = 0x10000000;
// The chain pass met a phi of a loop header and gave up on that chain.
constexpr uint32_t PROGRAM_FLAG_CHAIN_THROUGH_LOOP = 0x1000000;
// Block flag: the block lies on the path to the program's barrier.
constexpr uint32_t BLOCK_FLAG_BARRIER_PATH = 0x20000;
// The farthest an input fetch may lie from the start of its group.
constexpr uint32_t INPUT_FETCH_GROUP_SPAN = 8;

// Memory-export chains --------------------------------------------------------

// Kind-2 programs only (others return at once): simplifies memory export 0,
// or, with PROGRAM_FLAG_ALL_MEMORY_EXPORTS, every export below the target's
// memoryExportCount that it reports present. When a chain changed, the
// instructions no output reaches are removed and the uses recounted
// (removeDeadInstructions), the cached block orders are dropped and
// the blocks are put into canonical form between ENTRY and EXIT.
void simplifyMemoryExportChains(IrProgram& program, IrContext& ctx);
// Simplifies the chain of memory export `index`; answers whether anything
// changed. A chain through a loop header's phi stops the pass for this
// export with PROGRAM_FLAG_CHAIN_THROUGH_LOOP set.
bool simplifyMemoryExportChain(IrProgram& program, int32_t index, IrContext& ctx);
// The live export (OP_EXPORT) of the output list that writes MEM index;
// null when there is none.
IrInstruction* findMemoryExport(const IrProgram& program, int32_t index);
// The next link of a memory-export chain from the definer of operand
// `operand` of `instruction`: OP_214 and OP_MEM_STORE are followed through
// their last source, every other instruction (a phi, OP_270 or OP_289 that
// is no longer live included) through source 1; the walk stops at a live
// phi, OP_270 or OP_289 and at an instruction without sources. Null when
// the operand (or a source on the way) has no definition.
IrInstruction* memoryChainNext(const IrInstruction& instruction, int operand);
// Removes the instructions of the chain behind operand `operand` of
// `instruction` up to the next phi, OP_270 or OP_289 (or an instruction
// without sources). An instruction that another reader still needs stays,
// and so does the rest of the chain behind it.
void cutMemoryChain(IrProgram& program, IrInstruction& instruction, int operand, IrContext& ctx);
// Along the chain behind operand `operand` up to the next phi, OP_270 or
// OP_289: an OP_MEM_STORE with three sources whose source 2 is a move of a
// defined component x of a literal declaration reads that declaration
// directly. Answers whether a source changed.
bool forwardChainLiteral(IrProgram& program, IrInstruction& instruction, int operand,
                         IrContext& ctx);
// Colour alpha -------------------------------------------------------------------

// Walks back from the w component of every live colour export (EC) that
// writes w, through computations, phis and categories 39-43, component by
// component, and marks the resource of every resource-reading instruction
// met referenced (IrTarget::markResourceReferenced). Leaves only stamp
// marks behind, which lapse when the pass raises the program's stamp.
void markColorAlphaSources(IrProgram& program, IrContext& ctx);

// Input fetches ------------------------------------------------------------------

// Register form (a step of the target's vertex fix-ups; the caller tests
// option 58). In each block the live input fetches (category 38) of one
// input (source-1 type BARY_HOS, PRIM, QUAD or SI, same swizzle) form a
// group: the first writes MFN 0 and an OP_INDEX_LOAD behind it copies MFN 0
// into its former destination; every other member moves behind that copy
// and reads MFN 0 as one more source. A member that cannot move there
// without changing what it or the instructions it passes read stays where
// it is, outside the group.
void groupInputFetches(IrProgram& program, IrContext& ctx);

// The copy behind the first fetch of a group (the OP_INDEX_LOAD that moves
// MFN 0 into the fetch's former destination), found in the fetch's block,
// and in `count` the dwords the group's fetch reads (its largest member
// distance, 1 to 8). Null for any other instruction.
IrInstruction* groupedFetchCopy(const IrInstruction& fetch, uint32_t* count);

// Barrier --------------------------------------------------------------------------

// After register allocation, for a program with a barrier instruction:
// BLOCK_FLAG_BARRIER_PATH is passed up to the enclosing headers, then the
// walk back from EXIT finds the block behind which a BARRIER block holding
// a copy of the barrier instruction goes (nothing is inserted when the walk
// meets a BARRIER block first or runs out of blocks). Answers the new block
// or null.
BarrierBlock* insertBarrierBlock(IrProgram& program, IrContext& ctx);

// Emitter ------------------------------------------------------------------------------

// For an instruction whose descriptor reads a resource (flag bit 0): unless
// it is OP_275 or OP_276, the resource (per-channel word 1) is marked in the
// map of the sampler its sampler state names (samples without a state mark
// no sampler map); the resource's use counter is raised; the resource is
// marked for every channel the instruction writes. Other instructions are
// passed over.
void recordFetchUsage(IrContext& ctx, const IrInstruction& instruction);

// Constant slots ----------------------------------------------------------------------

// Before register allocation: every live K declaration of the program's
// literal definitions whose component 0 is a driver constant takes its
// number from the target's allocateConstantSlot. When the target patches
// constant-buffer loads, each OP_CB_LOAD reading such a declaration reads
// the slot number as an integer literal in source 2 and the declaration is
// kept (INSTR_KEEP).
void assignDriverConstantSlots(IrProgram& program, IrContext& ctx);
// After register allocation: every live K declaration of the literal
// definitions whose component 0 is defined takes its number from the
// target's allocateConstantSlot. The pipeline sets PROGRAM_LITERAL_SLOTS
// next, so that later literals get their slot when they are made.
void assignLiteralSlots(IrProgram& program, IrContext& ctx);

}  // namespace zel
