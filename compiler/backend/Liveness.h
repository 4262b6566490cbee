// Per-component liveness of virtual registers.
//
// The register allocator asks, for every block, which components of which
// registers are live on entry and on exit. Liveness is kept per component:
// the registers are four-component vectors, partial writes are common, and
// two values in disjoint components of one register do not interfere.
// Component c (0 = x .. 3 = w) of register r is bit 4 * r + c of each set.
//
// Requires: linked operands, register numbers already given to every
// instruction with a register result (renumbering), the blocks' entry links
// (each block's nearest preceding ENTRY or SUBR_ENTRY). Changes: the
// liveDefined, liveIn and liveOut sets of every block (pass pool); the
// caller releases them with IrProgram::releaseLivenessSets.
#pragma once

#include <cstdint>

namespace zel {

class AnyBlock;
class IrProgram;
class MirrorBlock;
class TargetDescription;

// Program flag: the per-component liveness sets were computed.
constexpr uint32_t PROGRAM_FLAG_COMPONENT_LIVENESS = 0x1000;

// What one computation did: the sweeps over the blocks (1 without calls,
// 2 with a call) and the passes of the fixed point over all sweeps.
struct LivenessRun {
    int32_t sweeps = 0;
    int32_t passes = 0;
};

// Computes DEF, IN and OUT of every block of `program`, each a set of
// 4 * `registerCount` bits, where `registerCount` is the number of register
// numbers in use: every register number the program's instructions carry
// lies in 0 .. registerCount - 1 (after renumbering, the register maps'
// fill). A register number outside that range ends the compile with
// COMPILE_ERROR_REGISTER_ALLOCATION. `target` answers which reads are
// forwarded inside a co-issue run (TargetDescription::sourceDefinedInGroup).
LivenessRun computeComponentLiveness(IrProgram& program, TargetDescription& target,
                                     int32_t registerCount);

// Drops from the ANY block's incoming and local values every instruction
// that is not live or has no register result. When something was dropped,
// the values are collected again from the blocks between the ANY block and
// the footer of the if it opens a branch of: sources defined in the ANY block
// become local values, sources defined outside those blocks incoming values.
void prunePredicatedValues(AnyBlock& any);

// The liveness a MIRROR block adds: the components its ANY block's incoming
// and local values write are live into the MIRROR block, and the components
// of the local values are defined by the header of the if the MIRROR block
// closes a branch of. The sets of both blocks must exist; a register number
// beyond them ends the compile with COMPILE_ERROR_REGISTER_ALLOCATION.
void addMirrorLiveness(MirrorBlock& mirror);

}  // namespace zel
