// Component passes over the linked SSA program: per-component splitting of
// phis (and, under their options, of computations), memory-chain forwarding
// and the backward analysis of the components every instruction must
// compute, which narrows write masks and swizzles to them.
//
// Requires: the program in linked SSA form. splitPerComponent changes the
// phis it splits (and the computations under options 62 and 60);
// forwardMemoryChains relinks memory reads and removes overwritten memory
// writes; analyseUsedComponents leaves every live instruction's used
// components in IrInstruction::usedComponents (channel flags), narrows
// write masks and swizzles, relinks previous values, removes the phis
// (split parts above all) that nothing reads and rebuilds the use counts
// and lists (program flag 0x40 set, with 0x8000).
#pragma once

#include <cstdint>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

class IrProgram;
struct IrContext;

// The program's work vector that holds the phi-part links: entry `id` is
// the part that writes the next lower channel of the split phi with that
// id (null at x and for every other instruction).
inline constexpr int PHI_PART_LINK_VECTOR = 1;
// The program's work vector of split phis whose x, y and z parts are made
// only when the used-component analysis needs them: word `id` is 1 + the
// id kept for the x part of the phi with that id (y and z take the next
// two), 0 for every other instruction. The analysis drops it when done.
inline constexpr int PHI_PENDING_PARTS_VECTOR = 2;

void splitPerComponent(IrProgram& program, IrContext& ctx);
void forwardMemoryChains(IrProgram& program, IrContext& ctx);
void analyseUsedComponents(IrProgram& program, IrContext& ctx);

// The instruction's value has components the analysis tracks: a register
// result, an SR or SBI destination, or a constant-file or input kind.
// Defined here: the analysis asks it several times for every instruction,
// and an out-of-line function of the position-independent libraries is
// never inlined.
inline bool carriesComponents(const IrInstruction& instruction) {
    // A register result, a constant-file or input kind (one look at the
    // kind's flags), or an SR or SBI destination.
    const uint32_t kind = instruction.operand(0).kind;
    if (instruction.dstCount != 0) {
        const uint32_t typeFlags = RegisterTypeTable::flags(kind);
        if ((typeFlags & (REGISTER_TYPE_CONSTANT_FILE | REGISTER_TYPE_INPUT)) != 0) return true;
        if ((typeFlags & REGISTER_TYPE_GENERAL) != 0 &&
            (instruction.flags[0] & INSTR_OUTPUT_WRITE) == 0 && instruction.category() != 31)
            return true;
    }
    return kind == REGTYPE_SR || (kind == REGTYPE_SBI && instruction.category() == 21);
}
// The part that supplies what `instruction` does not write: for a split
// phi the part of the next lower channel (parts no longer live are passed
// over), otherwise the previous-value operand's definition; null when
// there is none.
IrInstruction* previousPart(const IrInstruction& instruction);
// The phi-part link of a phi (null when it has none).
IrInstruction* phiPartLink(const IrProgram& program, const IrInstruction& phi);
void setPhiPartLink(IrProgram& program, const IrInstruction& phi, IrInstruction* part,
                    IrContext& ctx);
// A move that writes over an input fetch only the constants the fetch
// already produces in those channels becomes a full copy of the fetch.
void absorbConstantMoveIntoFetch(IrInstruction& instruction, IrProgram& program, IrContext& ctx);
// Whether the target replaced source `sourceIndex` of `instruction` by a
// target constant; the new definition then counts the positions read.
bool tryTargetConstantSource(IrContext& ctx, IrInstruction& instruction, int sourceIndex,
                             IrProgram& program);
// The same with the positions of the source that produce the used
// components already known.
bool tryTargetConstantSourceAt(IrContext& ctx, IrInstruction& instruction, int sourceIndex,
                               IrProgram& program, uint32_t positions);

}  // namespace zel
