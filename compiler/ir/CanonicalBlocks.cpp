// Canonical block form.
//
// Every if and loop structure is entered from a plain block (or ENTRY) and
// left into one (or EXIT), so the passes that move code in front of or
// behind a structure always find a block to put it in; and straight-line
// chains of plain blocks are merged into one. The translator canonicalises
// the whole program once at its end; the passes that rebuild regions
// canonicalise again.
//
// Requires: the block list in layout order with its edges. Changes: adds
// plain blocks around structures and merges straight-line pairs (the live
// instructions of the second move to the first); keeps immediate dominators
// (where set) in step and drops the cached block orders.
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

namespace {

// Block flag copied to the plain blocks made around a structure.
constexpr uint32_t BLOCK_FLAG_CANONICAL_COPY = 0x40;

Block* newPlainBlock(IrContext& ctx, const Block& served) {
    Block* b = Block::create(ctx);
    b->loopDepth = served.loopDepth;
    b->flags |= served.flags & BLOCK_FLAG_CANONICAL_COPY;
    return b;
}

// A footer with successors but none plain (or EXIT): a plain block behind
// it takes over its outgoing edges.
void addPlainBlockBehind(IrProgram& program, Block* footer) {
    Block* plain = newPlainBlock(*program.ctx, *footer);
    program.insertBlockAfter(footer, plain);
    while (footer->hasSuccessors()) {
        Block* succ = footer->successor(0);
        footer->removeSuccessorAt(0);
        succ->replacePredecessorEntry(footer, plain);
        plain->successorVector()->push(succ);
        if (succ->immediateDominator == footer) succ->immediateDominator = plain;
    }
    footer->addEdge(plain);
    plain->immediateDominator = footer;
}

// A header without a plain (or ENTRY) predecessor: a plain block in front
// of it takes the edge from the block that leads into the structure (its
// first predecessor; a loop header's others are the back edges).
void addPlainBlockInFront(IrProgram& program, Block* header) {
    Block* pred = header->predecessor(0);
    Block* plain = newPlainBlock(*program.ctx, *header);
    program.insertBlockBefore(header, plain);
    pred->splitEdge(header, plain);
    if (pred->isIfHeader()) {
        IfHeaderBlock* outer = static_cast<IfHeaderBlock*>(pred);
        if (outer->thenBlock == header) outer->thenBlock = plain;
        if (outer->elseBlock == header) outer->elseBlock = plain;
    }
    plain->immediateDominator =
        header->immediateDominator != nullptr ? header->immediateDominator : pred;
    header->immediateDominator = plain;
}

}  // namespace

bool IrProgram::mergeSimplePair(Block* first, Block* second) {
    if (!first->isSimple() || !second->isSimple()) return false;
    if (first->successorCount() != 1 || first->successor(0) != second) return false;
    if (second->predecessorCount() != 1 || !second->hasSuccessors()) return false;
    for (IrInstruction* in = second->firstInstruction(); in != second->endMarker();) {
        IrInstruction* next = IrInstruction::fromNode(in->next);
        if (in->isLive()) {
            in->unlink();
            first->appendInstruction(in);
        }
        in = next;
    }
    second->removeBetween(first, second->successor(0));
    return true;
}

void IrProgram::canonicalizeBlocks(Block* from, Block* to) {
    for (Block* b = from; b != nullptr; b = nextBlock(b)) {
        if ((b->isIfFooter() || b->isPostLoopFooter()) && b->hasSuccessors() &&
            b->firstSimpleOrExitSuccessor() == nullptr)
            addPlainBlockBehind(*this, b);
        if ((b->isIfHeader() || b->isLoopHeader()) && b->hasPredecessors() &&
            b->firstSimpleOrEntryPredecessor() == nullptr)
            addPlainBlockInFront(*this, b);
        if (b == to) break;
    }
    for (Block* b = from; b != nullptr && b != to; b = nextBlock(b)) {
        while (b->successorCount() == 1 && b->successor(0) != to &&
               mergeSimplePair(b, b->successor(0))) {}
    }
    invalidateBlockOrders();
}

}  // namespace zel
