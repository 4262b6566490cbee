// The interference graph of the graph-colouring register allocator.
//
// One node per register number of the program after renumbering (the pinned
// physical registers first, then the virtual registers), an interference
// relation between nodes kept as a bit set over pair indices, adjacency
// lists in chunks of seven entries, a union-find forest that records which
// nodes were coalesced into which, per-node degrees and spill costs, and
// per-register-file counts that renumbering fills and colouring starts from.
//
// Requires: the program's register maps (the bank map says which register
// file a node lies in) and the target's register-count answers. Changes:
// nothing outside the graph, except computeSpillCosts, which only reads the
// program. Everything lives in the session's pass pool (pool 2) and goes
// with it; destroy drops the graph's references.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "compiler/backend/RegisterSupport.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

struct BitVector;
class Block;
class CompilerSession;
class IrInstruction;
class TargetDescription;

// The spill cost of a node that must never be spilled.
inline constexpr int32_t SPILL_COST_NEVER = INT32_MAX;
// Entries of one adjacency chunk.
inline constexpr uint32_t ADJACENCY_CHUNK_ENTRIES = 7;

// The interference relation: one bit per pair index below the capacity and
// a count of the pairs present. Membership is a single bit test, and the
// bits of a pair never move when the capacity grows (the index of a pair
// does not depend on the node count), so growing copies the words as they
// are. Indices at or beyond the capacity are never members: insert refuses
// them and remove ignores them.
struct PairSet {
    uint32_t* words = nullptr;  // wordsFor(capacity) words
    uint32_t count = 0;
    uint32_t capacity = 0;

    static constexpr uint32_t wordsFor(uint32_t capacity) { return capacity / 32 + 1; }
    bool contains(uint32_t i) const {
        return i < capacity && ((words[i / 32] >> (i % 32)) & 1u) != 0;
    }
    // Inserts i; false (nothing written) when i is outside the set's range.
    bool insert(uint32_t i) {
        if (i >= capacity) return false;
        uint32_t& word = words[i / 32];
        const uint32_t bit = 1u << (i % 32);
        if ((word & bit) == 0) {
            word |= bit;
            ++count;
        }
        return true;
    }
    void remove(uint32_t i) {
        if (!contains(i)) return;
        words[i / 32] &= ~(1u << (i % 32));
        --count;
    }
    void clear() {
        if (words != nullptr) std::memset(words, 0, sizeof(uint32_t) * wordsFor(capacity));
        count = 0;
    }
    uint32_t size() const { return count; }
};

// A piece of a node's adjacency list: seven neighbour indices and the next
// piece. Appends fill the pieces in order, so an append never moves memory.
struct AdjacencyChunk {
    int32_t entries[ADJACENCY_CHUNK_ENTRIES];
    AdjacencyChunk* next;
};

struct InterferenceNode {
    int32_t index = 0;
    // 1, or for the leader of a register group the registers of the group
    // (its members 0).
    int32_t groupSize = 1;
    int32_t colour = -1;  // -1: none yet
    // Adjacency entries in use; entry k lies in chunk k / 7.
    int32_t degree = 0;
    AdjacencyChunk* adjacency = nullptr;
    // The chunk holding entry degree - 1 (null while the list is empty):
    // where the next append goes, without walking the chain.
    AdjacencyChunk* lastUsedChunk = nullptr;
    // The slot of lastUsedChunk the next append fills: degree % 7, kept so
    // that an append needs no division.
    int32_t appendSlot = 0;
    // Degree while the colouring simplifies the graph.
    int32_t currentDegree = 0;
    // The nodes this one is move-related to (its preferred colours), or the
    // members of its register group; null until the first one is added.
    IrPtrVector* movePartners = nullptr;
    uint8_t noSpill = 0;
    uint8_t definedByUnspillable = 0;
    uint8_t flag = 1;
    int32_t spillCost = 0;  // SPILL_COST_NEVER: never spill

    // Adjacency entry k (k below the degree).
    int32_t neighbour(int32_t k) const;
    // Calls visit(entry) for each adjacency entry in order, walking the
    // chunks once.
    template <class Visit>
    void forEachNeighbour(Visit visit) const {
        const AdjacencyChunk* chunk = adjacency;
        uint32_t slot = 0;
        for (int32_t k = 0; k < degree; ++k) {
            visit(chunk->entries[slot]);
            if (++slot == ADJACENCY_CHUNK_ENTRIES) {
                chunk = chunk->next;
                slot = 0;
            }
        }
    }
};

// What computeSpillCosts asks of the allocator: the weight of a block (how
// often it is expected to run) and whether an instruction's descriptor marks
// it unspillable (null: no instruction is).
struct SpillCostInputs {
    int32_t (*blockWeight)(const Block& block, void* user) = nullptr;
    bool (*isUnspillable)(const IrInstruction& instruction, void* user) = nullptr;
    void* user = nullptr;
};

class InterferenceGraph {
public:
    // A graph of `nodeCount` nodes, the first `pinnedCount` of them
    // precoloured. Both come from the program: the allocator passes the
    // register numbers in use (IrProgram::registerMapFill) and the pinned
    // base (IrProgram::pinnedRegisterBase) after building the register maps.
    // Every node is its own root; the pair set has room for n(n - 1) / 2
    // pairs; each register file gets the target's register-count hint
    // (slot 144) and zero counts; the spill set has n bits. A node count
    // whose pair set would not fit in memory ends the compile with
    // COMPILE_ERROR_OUT_OF_MEMORY.
    static InterferenceGraph* create(IrProgram& program, TargetDescription& target,
                                     CompilerSession* session, int32_t nodeCount,
                                     int32_t pinnedCount);

    // The pair index of (a, b), a != b: min + max (max - 1) / 2.
    static uint32_t pairIndex(int32_t a, int32_t b);

    // A new last node; existing pairs, roots and spill bits are kept.
    // Answers its index.
    int32_t addNode();
    bool interferes(int32_t a, int32_t b) const;
    // Nothing when a == b or the pair is present; otherwise the pair is
    // inserted and each node appended to the other's adjacency list.
    void addEdge(int32_t a, int32_t b);
    // The pair set only; the adjacency lists stay as they are.
    void addPair(int32_t a, int32_t b);
    void removePair(int32_t a, int32_t b);
    void clearPairs();
    // Every node's degree 0; the adjacency lists are rebuilt after this and
    // reuse the chunks they have.
    void resetDegrees();
    // The root of `node` (compressing the path) when `follow` is set, else
    // its parent entry.
    int32_t find(int32_t node, bool follow);
    // Merges b into a or a into b (the larger-numbered node into the smaller
    // one). Answers 1 when a == b or the merge was made, 0 (nothing changed)
    // when they interfere. Both must be roots.
    int32_t coalesce(int32_t a, int32_t b);
    // The merge step: `larger`'s chunks are linked behind `smaller`'s chain,
    // its neighbours' roots that do not yet interfere with `smaller` are
    // appended to `smaller`'s list (over entries already read) and paired
    // with it; `larger` is left empty with `smaller` as its parent.
    void mergeAdjacency(int32_t smaller, int32_t larger);
    // degree(a) + degree(b) below the target's general register count.
    bool canCoalesceConservatively(int32_t a, int32_t b) const;
    // As coalesce's merge, after an existing a-b edge is taken out of both
    // lists and the pair set.
    void mergeNodes(int32_t a, int32_t b);
    // Appends b to a's move partners, making a's vector with its first one.
    void addMovePartner(int32_t a, int32_t b);
    // Adjacency entries of `node` whose root lies in the node's register file.
    int32_t countSameFileNeighbours(int32_t node);
    // Every neighbour (taken as its root) in register file `file` with a
    // current degree above 0 loses one; one that falls to threshold - 1 is
    // pushed on `worklist` (of InterferenceNode pointers).
    void decrementNeighbours(int32_t node, IrPtrVector* worklist, int32_t threshold, int32_t file);
    // The first node of `list` with current degree 0; otherwise the one
    // with the smallest spill cost / current degree, the earlier on ties.
    // Null for an empty list.
    InterferenceNode* pickSpillCandidate(const IrPtrVector* list) const;
    // Spill costs of the roots from the program's live instructions, block
    // by block with each block's weight.
    void computeSpillCosts(const SpillCostInputs& inputs);
    // Rewrites every root's adjacency list as the roots of its entries, each
    // once, in increasing order, without the node itself: after coalescing
    // the lists of merged nodes hold entries that lead to one root, and the
    // colouring, which visits the neighbours in list order, then sees the
    // same lists however the graph was reached. Lists of nodes that are not
    // roots are left as they are.
    void sortNeighbourLists();
    // Drops the graph's references to its pool memory; the pass pool takes
    // the memory back as a whole.
    void destroy();

    InterferenceNode* node(int32_t i) const;
    // The register file (bank) of node i: the program's bank map.
    int32_t fileOf(int32_t i) const;
    // Appends `neighbour` to node i's adjacency list.
    void appendNeighbour(int32_t i, int32_t neighbour);
    // Takes every entry of node i whose root is `neighbourRoot` out of its
    // list (the last entry moves into its place).
    void removeNeighbour(int32_t i, int32_t neighbourRoot);

    IrContext* ctx = nullptr;
    IrProgram* program = nullptr;
    TargetDescription* target = nullptr;
    CompilerSession* session = nullptr;
    int32_t nodeCount = 0;
    int32_t pinnedCount = 0;
    // The union-find forest: parent[i] == i for a root.
    int32_t* parent = nullptr;
    IrPtrVector* nodes = nullptr;  // InterferenceNode*, one per node
    PairSet pairs{};
    // Per register file: the target's hint, and the distinct pinned and
    // unpinned registers renumbering found (the pinned count is the
    // colouring's starting threshold).
    int32_t fileCount = 0;
    int32_t* registerHint = nullptr;
    int32_t* pinnedRegisters = nullptr;
    int32_t* unpinnedRegisters = nullptr;
    BitVector* spillSet = nullptr;
    // While the allocator coalesces a small graph: the relation between
    // the roots as rows of a bit matrix, edgeRowWords words of 64 nodes per
    // node, which the edge build and the merges work on a word at a time;
    // the adjacency lists and the pair set stay empty until coalescing ends
    // and fills them from the rows. Null otherwise.
    uint64_t* edgeRows = nullptr;
    uint32_t edgeRowWords = 0;
    // Set before coalescing: a small graph keeps its rows when coalescing
    // ends (edgeRows then names each root's neighbouring roots, no node in
    // its own row, the rows of merged nodes empty) instead of filling the
    // lists and the pair set, which stay empty; the colouring reads the
    // rows. The allocator sets it: nothing else reads the graph between
    // the two.
    bool keepsEdgeRows = false;

private:
    // Adjacency chunks are allocated this many at a time.
    static constexpr uint32_t CHUNK_BATCH = 16;

    AdjacencyChunk* chunkBatch = nullptr;
    uint32_t spareChunks = 0;

    void makePairSet(uint32_t pairCapacity);
    InterferenceNode* makeNode(int32_t index);
    AdjacencyChunk* newChunk();
};

// The small operations below run for every edge the allocator builds and
// every neighbour it visits: they are inline.

inline uint32_t InterferenceGraph::pairIndex(int32_t a, int32_t b) {
    const uint64_t low = static_cast<uint64_t>(a < b ? a : b);
    const uint64_t high = static_cast<uint64_t>(a < b ? b : a);
    const uint64_t index = low + high * (high - 1) / 2;
    // Beyond any pair set's capacity: never a member.
    return index <= UINT32_MAX ? static_cast<uint32_t>(index) : UINT32_MAX;
}

inline bool InterferenceGraph::interferes(int32_t a, int32_t b) const {
    return a != b && a >= 0 && b >= 0 && pairs.contains(pairIndex(a, b));
}

inline void InterferenceGraph::addPair(int32_t a, int32_t b) {
    if (a != b && a >= 0 && b >= 0) pairs.insert(pairIndex(a, b));
}

inline void InterferenceGraph::removePair(int32_t a, int32_t b) {
    if (a != b && a >= 0 && b >= 0) pairs.remove(pairIndex(a, b));
}

inline void InterferenceGraph::addEdge(int32_t a, int32_t b) {
    const auto count = static_cast<uint32_t>(nodeCount);
    const auto ua = static_cast<uint32_t>(a);
    const auto ub = static_cast<uint32_t>(b);
    if (a == b || ua >= count || ub >= count) return;
    // Both are nodes, and a graph has at most 32768 of them (its pair set
    // would not fit otherwise): the index is exact in 32 bits.
    const uint32_t low = ua < ub ? ua : ub;
    const uint32_t high = ua < ub ? ub : ua;
    const uint32_t index = low + high * (high - 1) / 2;
    if (pairs.contains(index)) return;
    pairs.insert(index);
    appendNeighbour(a, b);
    appendNeighbour(b, a);
}

inline InterferenceNode* InterferenceGraph::node(int32_t i) const {
    assert(i >= 0 && i < nodeCount && "node index outside the graph");
    return nodes->get<InterferenceNode>(static_cast<uint32_t>(i));
}

inline void InterferenceGraph::appendNeighbour(int32_t i, int32_t neighbour) {
    InterferenceNode* n = node(i);
    const int32_t slot = n->appendSlot;
    AdjacencyChunk* chunk = n->lastUsedChunk;
    if (slot == 0) {
        // A new chunk starts here: the next one of the chain when there is
        // one (left by a reset, a removal or a merge), else a fresh one.
        AdjacencyChunk* next = n->degree == 0 ? n->adjacency : chunk->next;
        if (next == nullptr) {
            next = newChunk();
            if (n->degree == 0)
                n->adjacency = next;
            else
                chunk->next = next;
        }
        chunk = next;
        n->lastUsedChunk = chunk;
    }
    chunk->entries[slot] = neighbour;
    n->appendSlot = slot + 1 == static_cast<int32_t>(ADJACENCY_CHUNK_ENTRIES) ? 0 : slot + 1;
    ++n->degree;
}

// IrProgram::bankOf, read in place.
inline int32_t InterferenceGraph::fileOf(int32_t i) const {
    const IrProgram& p = *program;
    return p.bankMap != nullptr && i >= 0 && i < p.registerMapFill ? p.bankMap[i] : -1;
}

inline int32_t InterferenceGraph::find(int32_t n, bool follow) {
    return follow ? unionFindRoot(n, parent) : parent[n];
}

}  // namespace zel
