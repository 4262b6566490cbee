// Export lowering: the export groups and direct output writes.
//
// Until this pass every output of a program is an export instruction in
// EXIT (OP_EXPORT, OP_EXPORT_S, OP_MEM_STORE) that copies a computed value
// into an output register. lowerExports turns them into the form the
// hardware's export clauses need:
//
//   1. the target's export finalisation (finalizeExports);
//   2. the inputs are spilled into scratch memory when the compile's
//      input-spilling switch is on (Scratch.h);
//   3. the export group: an instruction whose destination is IC_RSC 0 and
//      whose per-channel word 0 holds the number of exports minus 1; the
//      emitter turns it into the allocation of export space. It is placed
//      as early as control flow allows: from EXIT up the dominator tree,
//      but never above a block from which a fetch, memory access or kill is
//      reachable (block flags 0x1 and 0x2, propagated by
//      propagateBranchFlags) and never above the top of EXIT when there are
//      more exports than the target's limit. Its block and that block's
//      dominator subtree get BLOCK_FLAG_EXPORT_REGION;
//   4. the position exports (EP, ES) of a vertex program get their own
//      group (OP_EXPORT_GROUP_POS, destination P_RSC 0); under option 44
//      the single-use ALU instructions that compute them write EP 0 and
//      ES 0 themselves;
//   5. every other export is forwarded: the instructions that compute its
//      value (through previous-value chains of partial writes, phis and
//      plain moves) write the output register themselves (a direct write,
//      IrInstruction::makeOutputWrite) where they have no other use, lie in
//      the export region and can carry the channel selection; elsewhere a
//      MOV copy writes the output. An export whose value cannot be
//      forwarded stays and is chained to the group;
//   6. program flag 0x800, and the target is told.
//
// "Chained to a group" means the export or writer reads the group as an
// extra source (IrInstruction::appendSource), so everything that orders
// instructions by their sources keeps it behind the group.
//
// A channel selection is four bytes, byte i telling where output channel i
// comes from: 0-3 a component of the value being traced, 4 nothing (the
// channel is left unchanged), 5 the constant 0.0, 6 the constant 1.0 (the
// same bytes a source swizzle uses for the import defaults).
//
// Requires: the program in linked SSA form with its dominators (they are
// recomputed here), the SSA block flags 0x1, 0x2 and 0x4, and the context's
// target (a null target answers as IrTarget does). The use counts are
// recounted first: forwarding and position grouping rely on them being
// exact. Changes: blocks' flag 0x8 and flags 0x1/0x2 (propagated),
// instructions (new groups and copies, writers turned into direct writes,
// exports, phis and moves removed), the output list, the program's group
// fields, its pass stamp, use counts (and use lists when kept) and flags.
// Scratch comes from pool 2.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// Block flag: the block lies in the region governed by the export group
// (the group's block and its dominator subtree).
constexpr uint32_t BLOCK_FLAG_EXPORT_REGION = 0x8;
// Block flags the export group is not hoisted above (SSA construction:
// fetch or memory access reachable, kill written).
constexpr uint32_t BLOCK_FLAGS_STOP_EXPORT_GROUP = 0x7;
// Program flag: the exports are lowered.
constexpr uint32_t PROGRAM_FLAG_EXPORTS_LOWERED = 0x800;

// Channel selection bytes beyond the components.
constexpr uint8_t SELECT_NOTHING = 4;
constexpr uint8_t SELECT_ZERO = 5;
constexpr uint8_t SELECT_ONE = 6;

// The pass (steps 1-6 above).
void lowerExports(IrProgram& program, IrContext& ctx);

// The target's per-kind export finalisation: vertex programs (kind 0)
// assignExportSlots then buildExportRecords, pixel programs (1)
// finalizePixelExports, kind 5 buildExportRecords, other kinds nothing.
void finalizeExports(IrProgram& program, IrContext& ctx);

// Recounts the use count of every placed instruction from the sources of
// the placed live instructions (and rebuilds the use lists when the program
// keeps them). Nothing happens in register form.
void recountUses(IrProgram& program, IrContext& ctx);

// Sweeps the blocks in reversed depth-first preorder (EXIT skipped), each
// taking the bits 0x1 and 0x2 of its successors, until a sweep changes
// nothing: a block then carries a bit when some path from it reaches a
// block that SSA construction marked with it.
void propagateBranchFlags(IrProgram& program, IrContext& ctx);

// The position group of a program whose position export is `positionExport`
// (EP) and whose point-size export is `sizeExport` (ES, or null); kept in
// program.positionExportGroup and answered. Only a vertex program with an
// EP export places it: without option 44 at the top of the EP export's
// block, both exports chained to it; under option 44 the single-use
// instructions that compute EP (and ES, in one block) write EP 0 (ES 0)
// themselves, chained to the group at the top of their block, or else the
// group goes to the top of EXIT with the exports chained to it. The count
// word is 1 when there is an ES export, else 0.
IrInstruction* groupPositionExports(IrProgram& program, IrInstruction* positionExport,
                                    IrInstruction* sizeExport, IrContext& ctx);

// The export group of `exportCount` exports (OP_EXPORT_GROUP_VS for kinds
// 0 and 2, OP_EXPORT_GROUP_PS for kind 1, none for kind 3, for other kinds
// the program's own group, made as OP_EXPORT_GROUP_VS when it has none),
// placed and kept in program.exportGroup (see step 3 above). Null for
// kind 3.
IrInstruction* createExportGroup(IrProgram& program, int32_t exportCount, IrContext& ctx);

// Forwards the value of one export (see step 5 above) or chains the export
// to `group`. An export that writes 0.0 in some channel has every channel it
// leaves unchanged set to write 1.0 (after its selection was taken).
void forwardExportValue(IrProgram& program, IrInstruction* group, IrInstruction* exportInstruction,
                        IrContext& ctx);

// The channel-wise forwarding of targets that do not place export groups;
// forwardExportValue's walk already separates the channels along
// previous-value chains, phis and moves, so it does the work.
void forwardExportComponents(IrProgram& program, IrInstruction* group,
                             IrInstruction* exportInstruction, IrContext& ctx);

// A MOV of `value` that writes output (outputKind, outputIndex) through
// `selection`, chained to `group`; when the selection writes 0.0 in some
// channels and leaves others unchanged, the 0.0 channels are written by a
// MOV of the float literal (0, 0, 0, 0) (a second one behind the first when
// the first reads a component of the value). Placed behind the value or the
// group, whichever comes later (the top of the post-loop footer instead of a
// loop header, behind the phis of a block). Answers the first MOV.
IrInstruction* insertExportCopy(IrProgram& program, IrInstruction* value, IrInstruction* group,
                                uint32_t outputKind, int32_t outputIndex, uint32_t selection,
                                IrContext& ctx);

// A MOV of a literal whose written channels all read one of the seven
// output-shift multipliers (the same in every channel), with a shift code
// the target accepts and no output shift of its own, becomes a MOV of
// (1.0, 1.0, 1.0, 1.0) with that output shift. Answers 1 when it did, else
// 0.
int exportConstantAsShift(IrProgram& program, IrInstruction* move, IrContext& ctx);

// The single group of a target that does not place export groups: an
// OP_EXPORT_GROUP_POS with destination IC_RSC 0 and count 0 at the top of
// ENTRY; every block gets BLOCK_FLAG_EXPORT_REGION.
IrInstruction* createEntryExportGroup(IrProgram& program, IrContext& ctx);

// Whether `instruction` may write the output itself through `selection`:
// a MIX (category 24) only through the definer of its source 1 when the MIX
// has one use and the simplifier may push it into that definer; then one
// use, accepted by the target, in the export region, and either the
// selection is the identity on the channels it selects or the instruction's
// result can be re-channelled (producesReplicatedValue).
bool canWriteExportDirectly(IrInstruction& instruction, uint32_t selection, IrContext& ctx);

// A vector ALU instruction (its channels computed component by component),
// a scalar-unit opcode without property bit 9 or an opcode that replicates
// its result.
bool producesReplicatedValue(const IrInstruction& instruction, const IrContext& ctx);

// The channel selection of an export: per channel its write-mask byte (1
// -> 4, 2 -> 5, 3 -> 6) or, for a written channel, its source-1 swizzle
// byte.
uint32_t exportSelection(const IrInstruction& exportInstruction);

}  // namespace zel
