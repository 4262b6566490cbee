// Block reordering and chain rebalancing: two optional passes that run at
// the start of the scheduling pass, before any block is scheduled.
//
// Chain rebalancing (option 79) reassociates chains of multiplies and of
// adds so that their scalar operands (sources read through a replicate
// swizzle) are combined first, in component w, on the scalar side; it
// repeats for as long as the composite scheduling model says the block is
// bound by the vector unit. Reordering (option 80) rearranges each block
// bottom-up in the order of a Sethi-Ullman style register-need estimate.
//
// Requires: linked form (sources name their definitions; SSA as the
// scheduler sees it); both passes leave a program in register form alone.
// Changes: the order of instructions inside blocks (reordering), and the
// multiply and add chains it rewrites (rebalancing: new scalar instructions,
// bypassed and removed chain members). Neither makes scheduling nodes.
// Reordering keeps every data dependence and keeps the instructions whose
// order matters beyond their data (output writes, fetches, memory
// operations, fixed-register writes, instructions without a register
// result) in their original relative order.
#pragma once

#include <cstdint>

#include "compiler/ir/PoolAllocator.h"

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
class SchedulingModel;
struct IrContext;

// Per-instruction record of chain rebalancing.
struct ChainRecord {
    int32_t height = 1;                 // longest chain of in-block users below, in instructions
    int32_t depth = 1;                  // longest chain of in-block definitions above
    int32_t mixedCount = 0;             // mixed operations in the chain that ends here
    IrInstruction* lastUser = nullptr;  // last in-block user met walking backward
    int32_t lastUserOperand = 0;        // the operand through which it reads this one
    uint8_t root = 1;                   // not an interior member of a chain
};

// Per-instruction record of reordering.
struct NeedRecord {
    IrInstruction* instruction = nullptr;
    int32_t userCount = 0;  // distinct in-block instructions that read it
    float need = 0.0f;      // registers needed to evaluate it
    float gain = 0.0f;      // 1 / userCount for a register result with users, else 0
    // Ordered instructions after it that must be placed first (0 or 1):
    // instructions whose order matters keep it through this link.
    int32_t orderUsers = 0;
    IrInstruction* orderPredecessor = nullptr;
};

// The records of one block, found by instruction.
struct NeedRecords {
    explicit NeedRecords(PoolMemory memory) : records(memory), index(memory) {}

    PoolVector<NeedRecord> records;
    PoolHashMap<const IrInstruction*, int32_t> index;
    NeedRecord* find(const IrInstruction* instruction);
};

// Whether reordering keeps `instruction` in its order among the block's
// other such instructions: output writes, side effects, fixed-register
// writes, fetches and memory operations, index loads, relatively addressed
// operands, and instructions without a register result.
bool keepsBlockOrder(const IrInstruction& instruction);

// Key order of reordering: a's need - gain below b's.
bool compareNeed(const NeedRecord& a, const NeedRecord& b);

// Option 80 on every block with at least one instruction between its
// markers.
void reorderBlocks(IrProgram& program, IrContext& ctx);
// Reorders one block bottom-up by register need.
void reorderBlockByRegisterNeed(IrProgram& program, Block& block, IrContext& ctx);
// Inserts `instruction` (unlinked) into the range [rangeStart, rangeEnd) of
// `block`, kept in ascending order of need - gain: before the first member
// whose key is not below its own, else at the range's end. Answers the new
// range start.
IrInstruction* insertByNeed(IrInstruction* instruction, Block& block, IrInstruction* rangeStart,
                            IrInstruction* rangeEnd, NeedRecords& records);

// The state of one run of chain rebalancing (option 79): the session's
// context, the program, the composite scheduling model (target slot 57) and
// the target's output-shift range (minOutputShift, maxOutputShift).
class ChainRebalancer {
public:
    ChainRebalancer(IrContext& ctx, IrProgram& program, SchedulingModel& model,
                    int32_t minOutputShift, int32_t maxOutputShift);

    void rebalanceBlock(Block& block);
    void createChainRecords(Block& block);
    // Refreshes every record of the block and the model's counters; answers
    // the block's critical path and the model's cycle estimate.
    void measureBlock(Block& block, int32_t* criticalPath, int32_t* cycleEstimate);
    void releaseChainRecords();
    // Rewrites the chain that ends in `root`; 1 when it was rewritten, 0
    // when it was left as it is (fewer than two scalar leaves, or output
    // shifts that the new instructions cannot carry whole).
    int32_t rebalanceChain(Block& block, IrInstruction* root);

    ChainRecord* record(const IrInstruction* instruction);
    // Chains rewritten so far.
    int32_t rebalancedChains = 0;

private:
    ChainRecord& addRecord(const IrInstruction* instruction);

    // The steps of rebalanceChain, in order. A leaf is a chain member's
    // scalar source.
    struct Leaf {
        IrInstruction* member;
        int source;
    };
    IrInstruction* interiorDefiner(Block& block, IrInstruction* x, int i);
    void collectChain(Block& block, IrInstruction* root, PoolVector<IrInstruction*>& members,
                      PoolVector<Leaf>& leaves);
    bool shiftsFit(int32_t shiftSum, size_t leafCount) const;
    void moveModifiersIntoInteriorDefiners(Block& block, const PoolVector<IrInstruction*>& members);
    IrInstruction* buildScalarChain(const PoolVector<Leaf>& leaves, uint32_t kind, int32_t shiftSum,
                                    PoolVector<IrInstruction*>& created);
    void bypassLeaves(IrInstruction* root, const PoolVector<Leaf>& leaves);
    void readScalarResult(Block& block, IrInstruction* root, const Leaf& firstLeaf,
                          const PoolVector<IrInstruction*>& created, IrInstruction* result);

    IrContext& ctx_;
    IrProgram& program_;
    SchedulingModel& model_;
    int32_t minOutputShift_;
    int32_t maxOutputShift_;
    PoolVector<ChainRecord> records_;
    PoolHashMap<const IrInstruction*, int32_t> index_;
};

// Option 79 on every block with at least one instruction between its
// markers.
void rebalanceChains(ChainRebalancer& state, IrProgram& program);

// The gate of the two passes: runs rebalancing when option 79 is in force
// (and a model is given), then reordering when option 80 is; both are idle
// for a target that does not permit the options. Answers the passes that
// ran (bit 0 rebalancing, bit 1 reordering).
uint32_t runBlockReorderingPasses(IrProgram& program, IrContext& ctx, SchedulingModel* model,
                                  int32_t minOutputShift, int32_t maxOutputShift);

}  // namespace zel
