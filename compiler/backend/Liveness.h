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
// liveDefined, liveIn and liveOut sets of every block and the program's
// decoded register accesses (pass pool); the caller releases them with
// IrProgram::releaseLivenessSets.
#pragma once

#include <climits>
#include <cstdint>

#include "compiler/ir/PoolAllocator.h"

namespace zel {

class AnyBlock;
class Block;
class IrInstruction;
class IrProgram;
class MirrorBlock;
class TargetDescription;

// What one instruction that takes part in the allocation reads and writes,
// decoded once from its operands: liveness and the interference graph's
// edge build ask the same questions of every instruction, and the decode
// is shared between them. Register numbers are the instructions' own; -1
// stands for none.
struct RegisterAccess {
    // The register written (the instruction has a register result).
    int32_t result = -1;
    // The source register of a move that coalescing may remove.
    int32_t moveSource = -1;
    // The register of the previous value of a partial write (with a
    // register result).
    int32_t previous = -1;
    // The register of the first source of an instruction that reads it
    // after writing its result.
    int32_t lateSource = -1;
    // The reads: entries readsBegin .. readsEnd - 1 of the reads list.
    uint32_t readsBegin = 0;
    uint32_t readsEnd = 0;
    // The components the write mask writes, and those the previous value's
    // chain writes (0 without a previous value), bit c for component c.
    uint8_t written = 0;
    uint8_t previousChain = 0;
};

// A read of the components `components` (bit c for component c, not
// empty) of register `reg`.
struct RegisterRead {
    int32_t reg;
    uint32_t components;
};

// The lowest and highest of the register numbers noted (none: lowest above
// highest).
struct RegisterRange {
    int32_t lowest = INT32_MAX;
    int32_t highest = INT32_MIN;
    void note(int32_t n) {
        if (n < lowest) lowest = n;
        if (n > highest) highest = n;
    }
    // Every number noted lies in 0 .. count - 1.
    bool within(int32_t count) const {
        return lowest > highest || (lowest >= 0 && highest < count);
    }
};

// Decodes `instruction` (not outside the allocation): its reads go to the
// end of `reads`, each a register with the components read (none empty):
// the sources with a register result, then the kept components of its
// previous value. `leadsGroup`: the instruction is the first of its
// co-issue group; another member's reads of a value written earlier in
// the group are forwarded and not taken (the target is asked). `range`
// notes every register number the instruction names through a register
// result, the reads that read no component included.
RegisterAccess decodeRegisterAccess(const IrInstruction& instruction, bool leadsGroup,
                                    TargetDescription& target, PoolVector<RegisterRead>& reads,
                                    RegisterRange& range);

// The decoded accesses of the blocks the liveness analysis walked, in its
// order (the depth-first preorder): per block, its co-issue groups, per
// group the accesses of its members, in program order. A group without a
// member that takes part is left out. The decode describes the program as
// the analysis saw it: a pass that changes the instructions afterwards
// drops it (IrProgram::registerAccesses).
struct RegisterAccesses {
    struct BlockAccesses {
        const Block* block;
        // Groups groupsBegin .. groupsEnd - 1.
        uint32_t groupsBegin;
        uint32_t groupsEnd;
        // Some member writes a register.
        bool writes;
    };
    explicit RegisterAccesses(PoolMemory memory)
        : blocks(memory), groupStarts(memory), accesses(memory), reads(memory) {}
    // Members of group g: accesses groupStarts[g] .. groupStarts[g + 1] - 1
    // (the list ends with the number of accesses).
    PoolVector<BlockAccesses> blocks;
    PoolVector<uint32_t> groupStarts;
    PoolVector<RegisterAccess> accesses;
    PoolVector<RegisterRead> reads;
    // The target that answered the forwarding questions.
    const TargetDescription* target = nullptr;
    // Every register number the decoded instructions name.
    RegisterRange range;
};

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
// The decoded accesses are left in IrProgram::registerAccesses.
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
