/*
 * Spreads a caller-chosen instruction flag and block mark backwards from seed worklists until
 * nothing new is reached. A popped instruction marks the definitions of its sources and the block
 * it sits in, or the predecessor blocks if it is a phi. A popped block marks what decides whether
 * it runs, which feeds instructions and further blocks back into the same two lists. The marks
 * double as visited sets, so cycles through phis and loops end.
 */
#include "compiler/opt/NeededMarks.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/opt/Ssa.h"

namespace zel {
namespace {

// Block flag: the block dominates EXIT, so it runs whenever the program
// does and controls nothing.
constexpr uint32_t BLOCK_DOMINATES_EXIT = 0x40;

// The bit number spans an array of 32-bit words: bit 37 is bit 5 of flags[1].
bool hasFlagBit(const IrInstruction& instruction, int32_t bit) {
    return ((instruction.flags[bit >> 5] >> (bit & 31)) & 1u) != 0;
}

// Sets the flag before queueing, so an instruction enters the list from here at most once. Null is
// accepted because an operand may have no definition.
void markInstruction(IrInstruction* instruction, int32_t bit,
                     PoolVector<IrInstruction*>& instructions) {
    if (instruction == nullptr || hasFlagBit(*instruction, bit)) return;
    instruction->flags[bit >> 5] |= 1u << (bit & 31);
    instructions.push_back(instruction);
}

void markBlock(Block* block, uint32_t mark, PoolVector<Block*>& blocks) {
    if (block == nullptr || (block->flags & mark) != 0) return;
    block->flags |= mark;
    blocks.push_back(block);
}

// The blocks of `kind` among the predecessors of `block`.
template <class Predicate>
void markPredecessors(Block* block, Predicate kind, uint32_t mark, PoolVector<Block*>& blocks) {
    if (block == nullptr) return;
    for (uint32_t i = 0; i < block->predecessorCount(); ++i) {
        Block* predecessor = block->predecessor(i);
        if (kind(*predecessor)) markBlock(predecessor, mark, blocks);
    }
}

// Marks what decides whether `block` runs.
void markControllers(IrProgram& program, Block* block, int32_t bit, uint32_t mark,
                     PoolVector<IrInstruction*>& instructions, PoolVector<Block*>& blocks) {
    Block* header = block->enclosingHeader();
    if (header != nullptr && header->isIfHeader()) {
        markInstruction(static_cast<IfHeaderBlock*>(header)->condition, bit, instructions);
        return;
    }
    if (header != nullptr && header->isLoopHeader()) {
        auto* loop = static_cast<LoopHeaderBlock*>(header);
        markInstruction(loop->loopInstruction, bit, instructions);
        // Whether a pass through the loop body reaches this block also depends on the breaks and
        // continues, so those blocks are queued and their own conditions get marked in turn.
        markPredecessors(
            loop->postFooter, [](const Block& b) { return b.isBreak(); }, mark, blocks);
        markPredecessors(
            loop->footer, [](const Block& b) { return b.isContinue(); }, mark, blocks);
        return;
    }
    // With no enclosing if or loop, a block in a subroutine runs only if a call does, so the call
    // blocks are marked.
    Block* entry = routineEntryOf(program, block);
    if (entry == nullptr || !entry->isSubrEntry()) return;
    IrPtrVector* callers = static_cast<SubrEntryBlock*>(entry)->callers;
    if (callers == nullptr) return;
    for (uint32_t i = 0; i < callers->size(); ++i)
        markBlock(callers->get<CallBlock>(i), mark, blocks);
}

void markOwnerBlock(Block* block, uint32_t mark, PoolVector<Block*>& blocks) {
    if (block == nullptr || block->isAny() || (block->flags & BLOCK_DOMINATES_EXIT) != 0) return;
    markBlock(block, mark, blocks);
}

}  // namespace

// Seeds should already carry their mark. Anything marked but absent from the lists is taken as
// done, and its inputs are not followed.
void propagateMarks(IrProgram& program, PoolVector<IrInstruction*>& instructions, int32_t flagBit,
                    PoolVector<Block*>& blocks, uint32_t blockMark) {
    while (!instructions.empty() || !blocks.empty()) {
        if (!blocks.empty()) {
            Block* block = blocks.back();
            blocks.pop_back();
            markControllers(program, block, flagBit, blockMark, instructions, blocks);
        }
        if (!instructions.empty()) {
            IrInstruction* instruction = instructions.back();
            instructions.pop_back();
            // Sources are numbered from 1, so the bound is inclusive: a srcCount of 2 visits
            // operands 1 and 2.
            for (int32_t i = 1; i <= instruction->srcCount; ++i)
                markInstruction(instruction->operand(i).definition, flagBit, instructions);
            Block* owner = instruction->owner;
            if (owner == nullptr) continue;
            // A phi's value depends on which edge was taken, so the predecessors matter rather
            // than the phi's own block.
            if (instruction->isPhi()) {
                for (uint32_t p = 0; p < owner->predecessorCount(); ++p)
                    markOwnerBlock(owner->predecessor(p), blockMark, blocks);
            } else {
                markOwnerBlock(owner, blockMark, blocks);
            }
        }
    }
}

}  // namespace zel
