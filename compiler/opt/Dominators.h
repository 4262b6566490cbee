// Dominators: depth-first orders, immediate dominators, the dominator tree
// and dominance frontiers of a program's blocks.
//
// DominatorTree numbers the blocks depth-first from ENTRY (successors in
// edge order, the first successor explored first) with an explicit stack,
// then finds every reached block's immediate dominator with the simple
// Lengauer-Tarjan algorithm (path compression without balancing) on arrays
// indexed by depth-first number, and finally writes the tree and the
// frontiers into the blocks. Nothing recurses, so deep control flow needs no
// machine stack.
//
// Requires: a program with its block list and ENTRY. Blocks that ENTRY does
// not reach (subroutine bodies, footers kept without predecessors) are left
// out: they get no immediate dominator, no children and no frontier, and an
// edge from such a block never takes part in the semidominator step.
// Changes: per block the immediate dominator, the dominator-tree children
// and the dominance frontier (all three rebuilt from scratch), the visit
// stamp and the depth-first number (block field dfsNumber[0]; when ENTRY had
// no number before, the old numbers are kept in dfsNumber[1] and put back at
// the end); the program's visit stamp and its cached depth-first pre- and
// postorder. Scratch comes from pool 2.
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IrProgram;
struct IrContext;

class DominatorTree {
public:
    // Counts the blocks of the program's list (n) and takes the arrays of
    // n + 1 entries from pool 2 in one piece; index 0 is unused, 1 is ENTRY.
    static DominatorTree* init(IrProgram& program, IrContext& ctx);

    // Numbers the blocks reached from entry in depth-first preorder (1 for
    // entry) and records the spanning-tree parents, the vertex of each
    // number and the postorder; advances the program's visit stamp and marks
    // every reached block with it.
    void numberDepthFirst(Block* entry);
    // Hands copies of the preorder (with the reached count) and the
    // postorder to the program (IrProgram::setDfsPreorder/setDfsPostorder).
    void storeOrders(IrProgram& program);
    // Path compression of the forest from vertex number v, iterative.
    void compress(int32_t v);
    // The whole computation: numbering, orders, immediate dominators,
    // dominator-tree children and dominance frontiers.
    void compute();
    // Dominance frontiers of the reached blocks (immediate dominators and
    // children must be in the blocks); a block may be listed more than once.
    void computeFrontiers();
    // Gives the scratch up; the tree must not be used afterwards.
    void destroy();

    // Results of the numbering.
    int32_t blockCount() const { return n_; }
    int32_t reachedCount() const { return reached_; }
    // Block with depth-first number i (1..reachedCount()).
    Block* vertexAt(int32_t i) const { return vertex_[i]; }
    // The i-th block in depth-first postorder (1..reachedCount()).
    Block* postorderAt(int32_t i) const { return postorder_[i]; }
    // Whether the last numbering reached the block (answered from the visit
    // stamp, so only until the program's visit stamp advances again).
    bool isReached(const Block* block) const;
    // Depth-first number of a block's immediate dominator (0 for ENTRY) and
    // of its semidominator, by depth-first number; valid after compute().
    int32_t dominatorNumber(int32_t i) const { return dom_[i]; }
    int32_t semidominatorNumber(int32_t i) const { return semi_[i]; }
    // Edges from blocks the numbering did not reach into reached blocks; the
    // semidominator step skipped them (an unreached predecessor has no
    // number and would otherwise corrupt the step).
    int32_t skippedPredecessorCount() const { return skippedPredecessors_; }

private:
    DominatorTree() = default;
    int32_t numberOf(const Block* block) const;
    Block* nextSuccessorToNumber(const Block* block, int32_t numbered, uint32_t* from) const;
    void addToBucket(int32_t bucketOwner, int32_t v);
    void linkDominators();
    // The whole computation for a flow graph that is one path from ENTRY
    // (every block but the last has one successor, the next, whose only
    // predecessor it is): the same numbers, orders, tree and (empty)
    // frontiers as the full computation, in one walk. Answers false, having
    // changed nothing in the blocks, for any other graph.
    bool computeStraightLine(Block* entry);

    IrProgram* program_ = nullptr;
    int32_t n_ = 0;
    int32_t reached_ = 0;
    int32_t stamp_ = 0;
    int32_t skippedPredecessors_ = 0;
    int32_t* parent_ = nullptr;
    int32_t* semi_ = nullptr;
    int32_t* dom_ = nullptr;
    int32_t* ancestor_ = nullptr;
    int32_t* label_ = nullptr;
    // Buckets as lists threaded through arrays: the first vertex of the
    // bucket owned by number w, and the vertex after v in its bucket (0 ends
    // a list). Every vertex enters exactly one bucket, once.
    int32_t* bucketHead_ = nullptr;
    int32_t* bucketNext_ = nullptr;
    Block** vertex_ = nullptr;
    Block** postorder_ = nullptr;
    // Explicit stacks of the numbering (blocks, and per entry the successor
    // index the scan resumes from) and of path compression.
    Block** stack_ = nullptr;
    uint32_t* stackSuccessor_ = nullptr;
    int32_t* compressStack_ = nullptr;
};

// Computes the immediate dominators, dominator-tree children and dominance
// frontiers of the program's blocks (a tree is made, computed and given up).
// Answers the number of blocks ENTRY reaches.
int32_t computeDominators(IrProgram& program, IrContext& ctx);

}  // namespace zel
