// Dominators: simple Lengauer-Tarjan on depth-first numbers, then the
// dominator tree and the dominance frontiers written into the blocks.
#include "compiler/opt/Dominators.h"

#include <cassert>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

DominatorTree* DominatorTree::init(IrProgram& program, IrContext& ctx) {
    DominatorTree* tree = new (ctx.alloc(IR_POOL_PASS, sizeof(DominatorTree))) DominatorTree();
    tree->program_ = &program;
    const int32_t n = static_cast<int32_t>(program.blockCount());
    tree->n_ = n;
    // One piece for all the arrays: the three of block pointers first, so
    // that the word arrays after them need no further alignment.
    const size_t entries = static_cast<size_t>(n) + 1;
    constexpr size_t POINTER_ARRAYS = 3;
    constexpr size_t WORD_ARRAYS = 9;
    auto* pointers = static_cast<Block**>(ctx.alloc(
        IR_POOL_PASS, entries * (POINTER_ARRAYS * sizeof(Block*) + WORD_ARRAYS * sizeof(int32_t))));
    tree->vertex_ = pointers;
    tree->postorder_ = pointers + entries;
    tree->stack_ = pointers + 2 * entries;
    auto* words = reinterpret_cast<int32_t*>(pointers + POINTER_ARRAYS * entries);
    tree->parent_ = words;
    tree->semi_ = words + entries;
    tree->dom_ = words + 2 * entries;
    tree->ancestor_ = words + 3 * entries;
    tree->label_ = words + 4 * entries;
    tree->bucketHead_ = words + 5 * entries;
    tree->bucketNext_ = words + 6 * entries;
    tree->compressStack_ = words + 7 * entries;
    tree->stackSuccessor_ = reinterpret_cast<uint32_t*>(words + 8 * entries);
    return tree;
}

bool DominatorTree::isReached(const Block* block) const {
    return block != nullptr && stamp_ != 0 && block->visitStamp == stamp_ &&
           block->program == program_;
}

int32_t DominatorTree::numberOf(const Block* block) const {
    return isReached(block) ? block->dfsNumber[0] : 0;
}

Block* DominatorTree::nextSuccessorToNumber(const Block* block, int32_t numbered,
                                            uint32_t* from) const {
    // As Block::firstUnvisitedSuccessor, passing over blocks that are not in
    // this program's list (a block already taken out has no room in the
    // arrays); they are left unmarked. The scan resumes at *from: every
    // successor before it was numbered or passed over already, and stays so.
    if (numbered >= n_) return nullptr;
    for (uint32_t i = *from; i < block->successorCount(); ++i) {
        Block* s = block->successor(i);
        if (s == nullptr || s->visitStamp == stamp_) continue;
        if (s->program != program_ || !s->isLinked()) continue;
        *from = i + 1;
        return s;
    }
    *from = block->successorCount();
    return nullptr;
}

void DominatorTree::numberDepthFirst(Block* entry) {
    stamp_ = program_->nextVisitStamp();
    reached_ = 0;
    int32_t numbered = 0;
    int32_t postCount = 0;
    if (entry == nullptr || n_ == 0) return;

    // A block is numbered once, so the stack never holds more than n.
    int32_t depth = 0;
    auto enter = [&](Block* b, int32_t parentNumber) {
        const int32_t number = ++numbered;
        b->dfsNumber[0] = number;
        b->visitStamp = stamp_;
        vertex_[number] = b;
        parent_[number] = parentNumber;
        semi_[number] = label_[number] = number;
        ancestor_[number] = 0;
        bucketHead_[number] = 0;
        stack_[depth] = b;
        stackSuccessor_[depth] = 0;
        ++depth;
    };
    enter(entry, 0);
    while (depth > 0) {
        Block* b = stack_[depth - 1];
        Block* s = nextSuccessorToNumber(b, numbered, &stackSuccessor_[depth - 1]);
        if (s == nullptr) {
            --depth;
            postorder_[++postCount] = b;
            continue;
        }
        enter(s, b->dfsNumber[0]);
    }
    reached_ = numbered;
}

void DominatorTree::storeOrders(IrProgram& program) {
    program.setDfsPreorder(vertex_, reached_);
    program.setDfsPostorder(postorder_, reached_);
}

void DominatorTree::compress(int32_t v) {
    // The recursive form compresses ancestor[v] first and then v; here the
    // vertices whose ancestor has an ancestor are stacked and handled from
    // the one nearest the root down to v.
    int32_t depth = 0;
    for (int32_t x = v; ancestor_[ancestor_[x]] != 0; x = ancestor_[x]) compressStack_[depth++] = x;
    while (depth > 0) {
        const int32_t x = compressStack_[--depth];
        const int32_t a = ancestor_[x];
        if (semi_[label_[a]] < semi_[label_[x]]) label_[x] = label_[a];
        ancestor_[x] = ancestor_[a];
    }
}

void DominatorTree::addToBucket(int32_t bucketOwner, int32_t v) {
    bucketNext_[v] = bucketHead_[bucketOwner];
    bucketHead_[bucketOwner] = v;
}

bool DominatorTree::computeStraightLine(Block* entry) {
    // Collect the path first, changing nothing, so that a graph which turns
    // out not to be one path leaves no trace for the full computation.
    if (entry == nullptr || n_ == 0) return false;
    int32_t count = 0;
    for (Block* b = entry;;) {
        if (count == n_) return false;
        vertex_[++count] = b;
        const uint32_t successors = b->successorCount();
        if (successors == 0) break;
        if (successors > 1) return false;
        Block* s = b->successor(0);
        if (s == nullptr || s == entry || s->program != program_ || !s->isLinked()) return false;
        // A second way into s (an unreached predecessor included) is left to
        // the full computation, which counts or follows it.
        if (s->predecessorCount() != 1 || s->predecessor(0) != b) return false;
        b = s;
    }
    // What the full computation would find: numbers along the path, each
    // block's predecessor its parent, semidominator and immediate dominator,
    // the postorder the path backwards, and no frontiers (the one edge into
    // each block comes from its immediate dominator).
    stamp_ = program_->nextVisitStamp();
    reached_ = count;
    skippedPredecessors_ = 0;
    for (int32_t i = 1; i <= count; ++i) {
        Block* b = vertex_[i];
        b->dfsNumber[0] = i;
        b->visitStamp = stamp_;
        postorder_[count + 1 - i] = b;
        parent_[i] = dom_[i] = i - 1;
        semi_[i] = i == 1 ? 1 : i - 1;
        if (i > 1) {
            b->immediateDominator = vertex_[i - 1];
            vertex_[i - 1]->addDominatorChild(b);
        }
    }
    return true;
}

void DominatorTree::compute() {
    Block* entry = program_->entry;
    // Without a numbering in place, the numbers this computation writes are
    // not kept: the old ones are saved and restored at the end.
    const bool restoreNumbers = entry != nullptr && entry->dfsNumber[0] == 0;
    // The tree and the frontiers are rebuilt from scratch: blocks the walk
    // does not reach keep none.
    for (Block* b = program_->firstBlock(); b != nullptr; b = program_->nextBlock(b)) {
        if (restoreNumbers) b->dfsNumber[1] = b->dfsNumber[0];
        b->immediateDominator = nullptr;
        b->dominatorChildren()->clear();
        b->dominanceFrontier()->clear();
    }

    if (computeStraightLine(entry)) {
        storeOrders(*program_);
        if (restoreNumbers) {
            for (Block* b = program_->firstBlock(); b != nullptr; b = program_->nextBlock(b))
                b->dfsNumber[0] = b->dfsNumber[1];
        }
        return;
    }

    numberDepthFirst(entry);
    storeOrders(*program_);

    skippedPredecessors_ = 0;
    for (int32_t i = reached_; i >= 2; --i) {
        Block* w = vertex_[i];
        assert(w != nullptr && "every number up to the reached count has its block");
        for (uint32_t p = 0; p < w->predecessorCount(); ++p) {
            const int32_t v = numberOf(w->predecessor(p));
            if (v == 0) {
                // An edge from a block ENTRY does not reach: no path from
                // ENTRY runs through it, so it cannot lower the semidominator.
                if (w->predecessor(p) != nullptr) ++skippedPredecessors_;
                continue;
            }
            if (ancestor_[v] != 0) compress(v);
            const int32_t u = label_[v];
            if (semi_[u] < semi_[i]) semi_[i] = semi_[u];
        }
        addToBucket(semi_[i], i);
        ancestor_[i] = parent_[i];
        for (int32_t v = bucketHead_[parent_[i]]; v != 0; v = bucketNext_[v]) {
            if (ancestor_[v] != 0) compress(v);
            const int32_t u = label_[v];
            dom_[v] = semi_[u] == semi_[v] ? semi_[v] : u;
        }
        // Done with that bucket: a vertex put into it later lies below a
        // sibling of w still to come and is handled there.
        bucketHead_[parent_[i]] = 0;
    }
    if (reached_ >= 1) dom_[1] = 0;
    for (int32_t i = 2; i <= reached_; ++i)
        if (dom_[i] != semi_[i]) dom_[i] = dom_[dom_[i]];

    linkDominators();
    computeFrontiers();

    if (restoreNumbers) {
        for (Block* b = program_->firstBlock(); b != nullptr; b = program_->nextBlock(b))
            b->dfsNumber[0] = b->dfsNumber[1];
    }
}

void DominatorTree::linkDominators() {
    for (int32_t j = 1; j <= reached_; ++j) {
        Block* b = vertex_[j];
        if (dom_[j] == 0) continue;
        Block* idom = vertex_[dom_[j]];
        b->immediateDominator = idom;
        idom->addDominatorChild(b);
    }
}

void DominatorTree::computeFrontiers() {
    // Reverse preorder: every block comes after all the blocks it dominates.
    for (int32_t i = reached_; i >= 1; --i) {
        Block* x = vertex_[i];
        for (uint32_t s = 0; s < x->successorCount(); ++s) {
            Block* y = x->successor(s);
            if (y == nullptr || !isReached(y)) continue;
            if (y->immediateDominator != x) x->addDominanceFrontier(y);
        }
        IrPtrVector* children = x->dominatorChildren();
        for (uint32_t c = 0; c < children->size(); ++c) {
            IrPtrVector* frontier = children->get<Block>(c)->dominanceFrontier();
            for (uint32_t f = 0; f < frontier->size(); ++f) {
                Block* y = frontier->get<Block>(f);
                if (y->immediateDominator != x) x->addDominanceFrontier(y);
            }
        }
    }
}

void DominatorTree::destroy() {
    // Pool 2 gives its memory back as a whole at the end of the pass; the
    // tree only lets go of its arrays so that no stale use can slip by.
    parent_ = semi_ = dom_ = ancestor_ = label_ = compressStack_ = nullptr;
    bucketHead_ = bucketNext_ = nullptr;
    vertex_ = postorder_ = stack_ = nullptr;
    stackSuccessor_ = nullptr;
    n_ = reached_ = 0;
}

int32_t computeDominators(IrProgram& program, IrContext& ctx) {
    DominatorTree* tree = DominatorTree::init(program, ctx);
    tree->compute();
    const int32_t reached = tree->reachedCount();
    tree->destroy();
    return reached;
}

}  // namespace zel
