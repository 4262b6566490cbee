// The dependence graph of one block, built for the list scheduler.
//
// Each schedulable instruction of the block gets a ScheduleNode; each
// ordering constraint between two of them a DependenceEdge with a kind and a
// latency in cycles. Definitions that the block reads from elsewhere are
// stood for by external nodes, one per definition, which are never
// scheduled. The program must be in SSA form: a source names its definer.
//
// An instruction keeps the index of its node in its node index word. The
// word holds index + 1, so that 0 always means "no node" (the first node of
// a block has index 0). Releasing the graph clears the word again.
//
// Beyond the data edges (with the partial-write order between them), the
// graph orders: the writers and readers of registers outside SSA form,
// gradient and export-group instructions among themselves and against
// fetches and computations, fetches before category-1 instructions, SR/SBI
// writers and their readers, the other inputs of a relatively addressed
// destination before its resource index loads, kills before output writes
// and before the fetches that do not feed them, and writes before the
// export allocations that must follow them. A value that reaches a user
// through a MIX, a duplicate or a resource index load also gets edges from
// that instruction's sources (the edge's subIndex names the operand).
//
// Requires: the IR library, the scheduling models of the target (either may
// be null: then every data latency is 1, nothing counts as a fetch, a
// gradient or an export group, and no write is special) and the target
// (null: its questions answer 0). Groups come from buildRegisterGroups().
// Changes: the node index words and the wait mark (cleared) of the block's
// instructions; an operand whose immediate definer supplies none of the
// components it reads is re-linked to the earlier partial write that does;
// a result that gets no node but needs a register word of its own (it
// crosses blocks, or the scheduler does not bind registers) gets a fresh
// virtual register number.
#pragma once

#include <cstdint>

#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/PoolAllocator.h"

namespace zel {

class Block;
class TargetDescription;
struct IrContext;

// Instruction flags the scheduler sets or reads.
inline constexpr uint32_t INSTR_CROSSES_BLOCK = 0x20;
inline constexpr uint32_t INSTR_PAST_CYCLE = 0x800;
inline constexpr uint32_t INSTR_RESTRICTED_SOURCE = 0x1000;

// The node index word of an instruction: 0 without a node, else index + 1.
uint32_t scheduleNodeWord(const IrInstruction& instruction);
void setScheduleNodeWord(IrInstruction& instruction, uint32_t word);

// Instructions that get no node: phis, opcode 159, and initial definitions
// (flag 0x8000) without sources that are not of category 1.
bool hasNoScheduleNode(const IrInstruction& instruction);

// Definitions that feed the same source operand of some user and so must
// end in one register.
struct RegisterGroup {
    uint8_t components[4] = {};                // 1 where some member writes the component
    int32_t memberComponents[4] = {};          // per component, how many members write it
    int32_t registerNumber = -1;               // the bound register, -1 while none
    ScheduleNode* lastNode = nullptr;          // the member issued last
    uint8_t cycleWriteMask[4] = {1, 1, 1, 1};  // members issued in lastNode's cycle
    int32_t members = 0;
    int32_t firstIssueCycle = 0x7fffffff;

    // The components some member writes, one byte each.
    uint32_t channels() const {
        uint32_t word;
        std::memcpy(&word, components, sizeof word);
        return word;
    }
    // `written` holds 1 in byte c for every component c the member writes.
    void addMember(uint32_t written);
    void removeMember(uint32_t written);
};

// Writers of registers that are not in SSA form (category 1, fixed hardware
// registers, SR/SBI, and the memory, index and flag register kinds); their
// writers need output and anti edges.
bool writesOrderedRegister(const IrInstruction& instruction);

class DependenceGraph {
public:
    DependenceGraph(IrContext& ctx, SchedulingModel* model, SecondaryModel* secondary);
    ~DependenceGraph();
    DependenceGraph(const DependenceGraph&) = delete;
    DependenceGraph& operator=(const DependenceGraph&) = delete;

    // The models and target questions the next build() uses; the scheduler
    // learns them only when its program starts. A null target answers the
    // target questions with 0.
    void setModels(SchedulingModel* model, SecondaryModel* secondary) {
        model_ = model;
        secondary_ = secondary;
        defaultDataLatency_ = model != nullptr ? model->defaultDataLatency() : 1;
    }
    void setTarget(TargetDescription* target) { target_ = target; }

    // Builds the nodes, external nodes and edges of `block`. A graph still
    // held is released first.
    void build(Block& block);
    // Gives the graph up: clears every node index word and drops nodes,
    // edges and external nodes (the nodes are kept for the next build).
    void release();

    // Groups the nodes whose values meet in one source operand. Call after
    // build().
    void buildRegisterGroups();

    // Cycles that `to` waits after `from` issues, for an edge of `kind`.
    int32_t edgeLatency(const IrInstruction& from, const IrInstruction& to, int32_t kind) const;
    // The node of `instruction` in the current block, or null.
    ScheduleNode* nodeOf(const IrInstruction& instruction) const;
    // The external node of `definition`, created on first use.
    ScheduleNode* externalNode(IrInstruction* definition);
    // Adds an edge of `kind` with its latency; components default to all.
    DependenceEdge* addEdge(ScheduleNode* from, ScheduleNode* to, int32_t kind,
                            uint32_t components = 0x01010101u);

    PoolVector<ScheduleNode*> nodes;
    PoolVector<ScheduleNode*> externalNodes;

private:
    // The data and partial-write edges of source `i` of `user`. With
    // `subIndex` j >= 1 the value reaches the user through operand j of the
    // looked-through instruction `x` (a MIX, a duplicate or a resource index
    // load that defines source i); with j = 0, `x` is the user's own
    // instruction.
    void addSourceEdges(ScheduleNode* user, IrInstruction& x, int32_t i, int32_t subIndex);
    // The edges through the definer of source `i` when it is looked through.
    void addLookThroughEdges(ScheduleNode* user, int32_t i);
    // Other inputs of a relatively addressed destination come before its
    // resource index loads.
    void addIndexLastEdges(ScheduleNode* node);
    // The backward walk: ordered-register output and anti edges, sequence,
    // export-allocation, SR and kill edges.
    void addBackwardEdges();
    // definitionNode, linkEdge and isFetchClass run for every edge the
    // graph gets: they are inline, defined in DependenceGraph.cpp where alone
    // they are called (in position-independent code the compiler does not
    // inline a function that another module could interpose).
    // The node standing for `definition` seen from the current block.
    inline ScheduleNode* definitionNode(IrInstruction* definition);
    ScheduleNode* makeNode(IrInstruction* instruction, int32_t position);
    inline DependenceEdge* linkEdge(ScheduleNode* from, ScheduleNode* to, int32_t kind,
                                    int32_t latency, uint32_t components);
    // `to` is reachable from `from` along successor edges.
    bool reaches(const ScheduleNode* from, const ScheduleNode* to) const;
    // The secondary model counts the node's instruction as a texture fetch.
    inline bool isFetchClass(const ScheduleNode& node) const;
    bool writesSpecialRegister(const IrInstruction& instruction) const;
    // The node of the category-1 list whose instruction is `allocation`.
    ScheduleNode* allocationNode(const IrInstruction* allocation) const;
    void joinGroup(ScheduleNode* node, RegisterGroup* group);

    IrContext& ctx_;
    SchedulingModel* model_;
    SecondaryModel* secondary_;
    // The model's latency of a data edge it does not fix itself (a model
    // gives one answer throughout), asked once rather than for every edge.
    int32_t defaultDataLatency_ = 1;
    TargetDescription* target_ = nullptr;
    Block* block_ = nullptr;
    // Options 46 and 47 as build() found them.
    bool schedulerRegisters_ = false;
    bool rebuildPartialWrites_ = false;
    // The forward walk's category-1, output-write and KN-writer nodes.
    PoolVector<ScheduleNode*> category1Nodes_;
    PoolVector<ScheduleNode*> outputWriteNodes_;
    PoolVector<ScheduleNode*> knWriterNodes_;
    // Nodes of released blocks with their edge vectors, which makeNode hands
    // out again: scheduling a program then holds the nodes of its largest
    // block, not of all its blocks (new pool chunks are the dearest part of
    // a node).
    PoolVector<ScheduleNode*> spareNodes_;
};

}  // namespace zel
