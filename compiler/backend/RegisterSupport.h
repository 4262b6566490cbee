// Helpers shared by the list scheduler and the register allocator: the
// union-find forest and the moves that register coalescing may remove.
#pragma once

#include <cstdint>

#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/UnionFind.h"

namespace zel {

// Instruction flag: a move that must stay (never coalesced away, never
// dropped as redundant when it is emitted).
inline constexpr uint32_t INSTR_MOVE_MUST_STAY = 0x10000000;

// The categories of the MIX-like pseudo instructions and the block markers,
// a bit each.
inline constexpr uint64_t OUTSIDE_ALLOCATION_CATEGORIES =
    uint64_t{1} << CATEGORY_MIX | uint64_t{1} << CATEGORY_PSEUDO_A |
    uint64_t{1} << CATEGORY_PSEUDO_B | uint64_t{1} << CATEGORY_BEGIN | uint64_t{1} << CATEGORY_END;
constexpr bool isOutsideAllocationCategory(uint32_t category) {
    return category < 64 && (OUTSIDE_ALLOCATION_CATEGORIES >> category & 1u) != 0;
}

// Instructions that neither read nor write registers for the liveness
// analysis and the register allocator: dead ones, phis (their reads belong
// to the predecessors' copies), the MIX-like pseudo instructions and the
// block markers.
inline bool isOutsideAllocation(const IrInstruction& instruction) {
    if (!instruction.isLive() || instruction.isPhi()) return true;
    return isOutsideAllocationCategory(instruction.category());
}

// Not outside the allocation and with a register result
// (IrInstruction::hasRegisterResult), the descriptor's category read once:
// the allocator's walks ask this of every instruction.
inline bool takesPartInAllocation(const IrInstruction& instruction) {
    if ((instruction.flags[0] & (INSTR_LIVE | INSTR_OUTPUT_WRITE)) != INSTR_LIVE ||
        instruction.dstCount == 0 || instruction.isPhi())
        return false;
    const uint32_t category = instruction.category();
    return !isOutsideAllocationCategory(category) && category != 31 &&
           RegisterTypeTable::isGeneralRegister(instruction.operand(0).kind);
}

// isCoalescableMove with isPlainMove's first requirement, a move's
// category, asked in line: most instructions the allocator walks are not
// moves, and they then cost no call.
inline bool isCoalescableMoveInAllocation(const IrInstruction& instruction) {
    return instruction.category() == CATEGORY_MOVE && isCoalescableMove(instruction);
}

// Channel flags (a byte per component, 0 or 1) as bits 0 to 3.
constexpr uint32_t componentBitsOf(ChannelFlags flags) {
    return (flags | flags >> 7 | flags >> 14 | flags >> 21) & 0xfu;
}

// The components (bit c for component c) that `instruction`'s write mask
// writes: every byte other than MASK_SKIPPED.
inline uint32_t writtenComponentBits(const IrInstruction& instruction) {
    return componentBitsOf(writtenChannels(instruction.operand(0).selector));
}

// The components c for which isComponentWrittenInChain(instruction, c)
// holds, bit c for component c: the chain of previous values is walked once
// for all four.
inline uint32_t chainWrittenComponentBits(const IrInstruction& instruction) {
    uint32_t found = 0;
    for (const IrInstruction* d = &instruction; d != nullptr;) {
        found |= writtenComponentBits(*d);
        if (found == 0xfu || !d->hasPreviousValue()) break;
        d = d->operand(d->srcCount).definition;
    }
    return found;
}

// The components a partial write keeps that its previous value's chain
// writes, one byte per component: what moves into its register with it when
// its previous value sits in another register.
inline uint32_t keptChainChannels(const IrInstruction& instruction) {
    if (!instruction.hasPreviousValue()) return 0;
    const IrInstruction* previous = instruction.operand(instruction.srcCount).definition;
    uint32_t channels = 0;
    for (int c = 0; c < 4; ++c) {
        if (selectorByte(instruction.operand(0).selector, static_cast<uint32_t>(c)) !=
            MASK_SKIPPED) {
            continue;
        }
        if (previous != nullptr && isComponentWrittenInChain(*previous, c))
            channels |= 1u << (8 * c);
    }
    return channels;
}

// Instruction groups -------------------------------------------------------------
// The emitter issues instructions in groups: a run of co-issued ALU
// instructions (each but the last flagged 0x4), a run of fetch-like
// instructions or a run of output writes (each started anew by the wait
// mark 0x400), or one instruction that always stands alone.

// Second flags word: an indexed read that forms a group of its own.
inline constexpr uint32_t INSTR2_STANDALONE_INDEXED_READ = 0x20;

// Instructions the emitter puts in the fetch clauses: texture and vertex
// fetches, memory reads and the constant-buffer load.
inline bool isFetchLikeInstruction(const IrInstruction& instruction) {
    switch (instruction.category()) {
        case 1:
        case 20:
        case 36:
        case 37:
        case 38:
        case 43:
        case 48:
        case 49:
        case 51:
        case 53:
        case 54: return true;
        default: return instruction.opcode() == OP_CB_LOAD;
    }
}

inline bool isStandaloneIndexedRead(const IrInstruction& instruction) {
    return instruction.isIndexedRead() &&
           (instruction.flags[1] & INSTR2_STANDALONE_INDEXED_READ) != 0;
}

// Whether `instruction` is a group of its own: scratch writes (categories 39
// and 40), category 52, marked indexed reads, and the block markers (the
// begin marker when walking back, the end marker when walking forward; both
// end every walk).
inline bool standsAloneInGroup(const IrInstruction& instruction) {
    switch (instruction.category()) {
        case CATEGORY_BEGIN:
        case CATEGORY_END:
        case CATEGORY_SCRATCH_WRITE:
        case CATEGORY_SCRATCH_WRITE_B:
        case 52: return true;
        default: return isStandaloneIndexedRead(instruction);
    }
}

inline bool isOutputWriteInstruction(const IrInstruction& instruction) {
    return (instruction.flags[0] & INSTR_OUTPUT_WRITE) != 0;
}

// The instruction before / after `instruction` in its block's list; null at
// the list's ends.
inline IrInstruction* previousInstruction(const IrInstruction& instruction) {
    IrListNode* node = instruction.prev;
    return node != nullptr && node->prev != nullptr ? IrInstruction::fromNode(node) : nullptr;
}
inline IrInstruction* nextInstruction(const IrInstruction& instruction) {
    IrListNode* node = instruction.next;
    return node != nullptr && node->next != nullptr ? IrInstruction::fromNode(node) : nullptr;
}

// The instruction after the co-issue group that starts at `first`: the
// group runs on while an instruction is flagged INSTR_GROUPED (issued with
// the next one), never past `end`, its block's end marker. The allocator
// and liveness take a group's reads before its writes over these runs.
inline IrInstruction* afterCoIssueGroup(IrInstruction* first, const IrInstruction* end) {
    IrInstruction* last = first;
    while ((last->flags[0] & INSTR_GROUPED) != 0) {
        IrInstruction* after = IrInstruction::fromNode(last->next);
        if (after == end) break;
        last = after;
    }
    return IrInstruction::fromNode(last->next);
}

// The first instruction of `instruction`'s group, walking back. A
// standalone instruction is its own group and never joins a neighbour's.
inline IrInstruction* startOfInstructionGroup(IrInstruction* instruction) {
    if (standsAloneInGroup(*instruction)) return instruction;
    IrInstruction* start = instruction;
    if (isFetchLikeInstruction(*instruction) || isOutputWriteInstruction(*instruction)) {
        const bool fetch = isFetchLikeInstruction(*instruction);
        for (;;) {
            if ((start->flags[0] & INSTR_WAITS) != 0) return start;
            IrInstruction* before = previousInstruction(*start);
            if (before == nullptr || standsAloneInGroup(*before)) return start;
            if (fetch ? !isFetchLikeInstruction(*before) : !isOutputWriteInstruction(*before))
                return start;
            start = before;
        }
    }
    for (IrInstruction* before = previousInstruction(*start);
         before != nullptr && (before->flags[0] & INSTR_GROUPED) != 0 &&
         !standsAloneInGroup(*before);
         before = previousInstruction(*start)) {
        start = before;
    }
    return start;
}

// The last instruction of `instruction`'s group, walking forward. A run of
// fetch-like instructions ends in front of one that carries the wait mark;
// any other instruction extends while it is flagged 0x4.
inline IrInstruction* endOfInstructionGroup(IrInstruction* instruction) {
    if (standsAloneInGroup(*instruction)) return instruction;
    IrInstruction* end = instruction;
    if (isFetchLikeInstruction(*instruction)) {
        for (IrInstruction* after = nextInstruction(*end);
             after != nullptr && isFetchLikeInstruction(*after) && !standsAloneInGroup(*after) &&
             (after->flags[0] & INSTR_WAITS) == 0;
             after = nextInstruction(*end)) {
            end = after;
        }
        return end;
    }
    for (IrInstruction* after = nextInstruction(*end);
         (end->flags[0] & INSTR_GROUPED) != 0 && after != nullptr && !standsAloneInGroup(*after);
         after = nextInstruction(*end)) {
        end = after;
    }
    return end;
}

// Whether operand `n` is of a constant register kind (the register-type
// table's constant flag): the kind of its definition's destination when it
// has a definition, else the operand's own kind.
inline bool operandIsConstantKind(const IrInstruction& instruction, int n) {
    const IrOperand& operand = instruction.operand(n);
    const uint32_t kind =
        operand.definition != nullptr ? operand.definition->operand(0).kind : operand.kind;
    return RegisterTypeTable::isConstant(kind);
}

}  // namespace zel
