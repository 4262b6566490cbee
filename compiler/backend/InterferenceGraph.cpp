// The interference graph: nodes, the pair relation, chunked adjacency lists,
// the union-find forest of coalesced nodes and spill costs.
#include "compiler/backend/InterferenceGraph.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>

#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

namespace {

// Pairs a node count can relate: n(n - 1) / 2.
uint64_t pairsAmong(uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// The largest pair set the graph builds (about 32768 nodes); a larger node
// count fails the compile as out of memory instead of building a relation
// of that size.
constexpr uint64_t MAX_PAIR_CAPACITY = static_cast<uint64_t>(INT32_MAX) / sizeof(uint32_t);

BitVector* makeBitVector(IrContext& ctx, uint32_t bits) {
    return BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(bits)), bits);
}

// The slot of adjacency entry k, walking the chain from its first chunk.
int32_t* entrySlot(const InterferenceNode& node, int32_t k) {
    AdjacencyChunk* chunk = node.adjacency;
    for (int32_t c = k / static_cast<int32_t>(ADJACENCY_CHUNK_ENTRIES); c > 0; --c)
        chunk = chunk->next;
    return &chunk->entries[k % static_cast<int32_t>(ADJACENCY_CHUNK_ENTRIES)];
}

// The chunk holding entry degree - 1 (null for an empty list).
AdjacencyChunk* chunkOfLastEntry(const InterferenceNode& node) {
    if (node.degree == 0) return nullptr;
    AdjacencyChunk* chunk = node.adjacency;
    for (int32_t c = (node.degree - 1) / static_cast<int32_t>(ADJACENCY_CHUNK_ENTRIES); c > 0; --c)
        chunk = chunk->next;
    return chunk;
}

// The bank map (IrProgram::bankOf) held in locals: the colouring loops store
// through node pointers, which would otherwise make every lookup reload the
// program's fields.
struct FileMap {
    const int32_t* map;
    int32_t fill;
    explicit FileMap(const IrProgram& p)
        : map(p.bankMap), fill(p.bankMap != nullptr ? p.registerMapFill : 0) {}
    int32_t operator()(int32_t i) const { return i >= 0 && i < fill ? map[i] : -1; }
};

// cost + add, held below SPILL_COST_NEVER so that a large but finite cost
// never turns into "never spill".
int32_t addCost(int32_t cost, int64_t add) {
    const int64_t sum = static_cast<int64_t>(cost) + add;
    return sum >= SPILL_COST_NEVER ? SPILL_COST_NEVER - 1 : static_cast<int32_t>(sum);
}

}  // namespace

int32_t InterferenceNode::neighbour(int32_t k) const { return *entrySlot(*this, k); }

// Construction ---------------------------------------------------------------------

InterferenceGraph* InterferenceGraph::create(IrProgram& program, TargetDescription& target,
                                             CompilerSession* session, int32_t nodeCount,
                                             int32_t pinnedCount) {
    IrContext& ctx = *program.ctx;
    auto* graph = ctx.make<InterferenceGraph>(IR_POOL_PASS);
    graph->ctx = &ctx;
    graph->program = &program;
    graph->target = &target;
    graph->session = session;
    graph->nodeCount = nodeCount > 0 ? nodeCount : 0;
    graph->pinnedCount = pinnedCount > 0 ? pinnedCount : 0;
    const uint32_t n = static_cast<uint32_t>(graph->nodeCount);

    graph->makePairSet(
        static_cast<uint32_t>(pairsAmong(n) <= MAX_PAIR_CAPACITY ? pairsAmong(n) : UINT32_MAX));
    graph->parent = static_cast<int32_t*>(ctx.alloc(IR_POOL_PASS, sizeof(int32_t) * (n ? n : 1)));
    graph->nodes = IrPtrVector::create(ctx, IR_POOL_PASS, n ? n : 2);
    // The nodes in one block: a pool allocation per node would cost more
    // than the node.
    auto* block =
        n != 0
            ? static_cast<InterferenceNode*>(ctx.alloc(IR_POOL_PASS, sizeof(InterferenceNode) * n))
            : nullptr;
    // A node's move-partner vector is made with its first partner: most
    // nodes never get one.
    for (int32_t i = 0; i < graph->nodeCount; ++i) {
        graph->parent[i] = i;
        auto* node = new (&block[i]) InterferenceNode();
        node->index = i;
        graph->nodes->push(node);
    }

    graph->fileCount = target.registerBankCount > 0 ? target.registerBankCount : 1;
    const size_t fileBytes = sizeof(int32_t) * static_cast<size_t>(graph->fileCount);
    graph->registerHint = static_cast<int32_t*>(ctx.alloc(IR_POOL_PASS, fileBytes));
    graph->pinnedRegisters = static_cast<int32_t*>(ctx.alloc(IR_POOL_PASS, fileBytes));
    graph->unpinnedRegisters = static_cast<int32_t*>(ctx.alloc(IR_POOL_PASS, fileBytes));
    for (int32_t f = 0; f < graph->fileCount; ++f)
        target.physicalRegisterHint(&graph->registerHint[f], session);

    graph->spillSet = makeBitVector(ctx, n);
    return graph;
}

void InterferenceGraph::makePairSet(uint32_t pairCapacity) {
    if (pairCapacity > MAX_PAIR_CAPACITY)
        ctx->fail(COMPILE_ERROR_OUT_OF_MEMORY, "interference pair set too large");
    pairs.capacity = pairCapacity;
    pairs.words = static_cast<uint32_t*>(
        ctx->alloc(IR_POOL_PASS, sizeof(uint32_t) * PairSet::wordsFor(pairCapacity)));
    pairs.clear();
}

InterferenceNode* InterferenceGraph::makeNode(int32_t index) {
    auto* node = ctx->make<InterferenceNode>(IR_POOL_PASS);
    node->index = index;
    return node;
}

AdjacencyChunk* InterferenceGraph::newChunk() {
    // Chunks come from the pool a batch at a time.
    if (spareChunks == 0) {
        chunkBatch = static_cast<AdjacencyChunk*>(
            ctx->alloc(IR_POOL_PASS, sizeof(AdjacencyChunk) * CHUNK_BATCH));
        spareChunks = CHUNK_BATCH;
    }
    --spareChunks;
    return new (chunkBatch++) AdjacencyChunk();
}

int32_t InterferenceGraph::addNode() {
    const uint32_t n = static_cast<uint32_t>(nodeCount);
    const uint64_t capacity = pairsAmong(static_cast<uint64_t>(n) + 1);
    // A pair's index does not depend on the node count: the old words keep
    // their meaning in the larger set.
    const PairSet old = pairs;
    makePairSet(static_cast<uint32_t>(capacity <= MAX_PAIR_CAPACITY ? capacity : UINT32_MAX));
    std::memcpy(pairs.words, old.words, sizeof(uint32_t) * PairSet::wordsFor(old.capacity));
    pairs.count = old.count;

    auto* grown = static_cast<int32_t*>(ctx->alloc(IR_POOL_PASS, sizeof(int32_t) * (n + 1)));
    for (uint32_t i = 0; i < n; ++i) grown[i] = parent[i];
    grown[n] = static_cast<int32_t>(n);
    parent = grown;

    if (spillSet->tryGrow(1) == 0) {
        BitVector* bigger = makeBitVector(*ctx, n + 1);
        bigger->copyFrom(*spillSet);
        spillSet = bigger;
    }
    nodes->push(makeNode(static_cast<int32_t>(n)));
    ++nodeCount;
    return static_cast<int32_t>(n);
}

void InterferenceGraph::destroy() {
    registerHint = pinnedRegisters = unpinnedRegisters = nullptr;
    fileCount = 0;
    for (uint32_t i = 0; nodes != nullptr && i < nodes->size(); ++i) {
        InterferenceNode* n = nodes->get<InterferenceNode>(i);
        n->adjacency = n->lastUsedChunk = nullptr;
        n->degree = n->appendSlot = 0;
        n->movePartners = nullptr;
    }
    nodes = nullptr;
    parent = nullptr;
    pairs = PairSet{};
    spillSet = nullptr;
    edgeRows = nullptr;
    edgeRowWords = 0;
    chunkBatch = nullptr;
    spareChunks = 0;
    nodeCount = pinnedCount = 0;
}

// Pairs ------------------------------------------------------------------------------

void InterferenceGraph::clearPairs() { pairs.clear(); }

// Adjacency --------------------------------------------------------------------------

void InterferenceGraph::removeNeighbour(int32_t i, int32_t neighbourRoot) {
    InterferenceNode* n = node(i);
    for (int32_t k = 0; k < n->degree;) {
        int32_t* slot = entrySlot(*n, k);
        if (find(*slot, true) != neighbourRoot) {
            ++k;
            continue;
        }
        *slot = *entrySlot(*n, n->degree - 1);
        --n->degree;
    }
    n->lastUsedChunk = chunkOfLastEntry(*n);
    n->appendSlot = n->degree % static_cast<int32_t>(ADJACENCY_CHUNK_ENTRIES);
}

void InterferenceGraph::resetDegrees() {
    for (int32_t i = 0; i < nodeCount; ++i) {
        InterferenceNode* n = node(i);
        n->degree = n->appendSlot = 0;
        n->lastUsedChunk = nullptr;
    }
}

void InterferenceGraph::sortNeighbourLists() {
    // Each list's roots are marked in a set of one bit per node and read
    // back in increasing order: a repeated root costs nothing more, and the
    // read covers only the words between the lowest and the highest root
    // marked, which it clears again for the next list.
    PoolVector<uint64_t> marked((static_cast<size_t>(nodeCount) + 63) / 64, 0,
                                ctx->memory(IR_POOL_PASS));
    for (int32_t i = 0; i < nodeCount; ++i) {
        InterferenceNode* n = node(i);
        if (parent[i] != i || n->degree == 0) continue;
        size_t lowest = marked.size();
        size_t highest = 0;
        n->forEachNeighbour([&](int32_t entry) {
            const auto root = static_cast<size_t>(unionFindRoot(entry, parent));
            const size_t w = root / 64;
            marked[w] |= uint64_t{1} << (root % 64);
            lowest = w < lowest ? w : lowest;
            highest = w > highest ? w : highest;
        });
        marked[static_cast<size_t>(i) / 64] &= ~(uint64_t{1} << (i % 64));
        // The list only shrinks: the entries go back into its own chunks.
        AdjacencyChunk* chunk = n->adjacency;
        uint32_t slot = 0;
        int32_t degree = 0;
        for (size_t w = lowest; w <= highest; ++w) {
            for (uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
                if (slot == ADJACENCY_CHUNK_ENTRIES) {
                    chunk = chunk->next;
                    slot = 0;
                }
                chunk->entries[slot++] =
                    static_cast<int32_t>(64 * w + static_cast<size_t>(std::countr_zero(bits)));
                ++degree;
            }
            marked[w] = 0;
        }
        n->degree = degree;
        n->lastUsedChunk = chunkOfLastEntry(*n);
        n->appendSlot = n->degree % static_cast<int32_t>(ADJACENCY_CHUNK_ENTRIES);
    }
}

// Union-find and coalescing ---------------------------------------------------------

int32_t InterferenceGraph::coalesce(int32_t a, int32_t b) {
    if (a == b) return 1;
    if (interferes(a, b)) return 0;
    mergeAdjacency(a < b ? a : b, a < b ? b : a);
    return 1;
}

void InterferenceGraph::mergeAdjacency(int32_t smaller, int32_t larger) {
    InterferenceNode* s = node(smaller);
    InterferenceNode* l = node(larger);
    AdjacencyChunk* read = l->adjacency;
    const int32_t readCount = l->degree;

    // The larger node's chunks go behind the smaller node's chain. Entry j
    // of the larger list then sits at least j places behind the smaller
    // node's append position, so each append overwrites only an entry that
    // was already read.
    if (read != nullptr) {
        if (s->adjacency == nullptr) {
            s->adjacency = read;
        } else {
            AdjacencyChunk* tail = s->adjacency;
            while (tail->next != nullptr) tail = tail->next;
            tail->next = read;
        }
    }
    uint32_t slot = 0;
    for (int32_t j = 0; j < readCount; ++j, ++slot) {
        if (slot == ADJACENCY_CHUNK_ENTRIES) slot = 0;
        const int32_t entry = read->entries[slot];
        AdjacencyChunk* const nextRead = read->next;
        const int32_t root = find(entry, true);
        if (root != smaller && root != larger && !interferes(smaller, root)) {
            appendNeighbour(smaller, root);
            addPair(smaller, root);
        }
        if (slot == ADJACENCY_CHUNK_ENTRIES - 1) read = nextRead;
    }
    l->degree = l->appendSlot = 0;
    l->adjacency = nullptr;
    l->lastUsedChunk = nullptr;
    unionFindSetParent(smaller, larger, parent);
}

bool InterferenceGraph::canCoalesceConservatively(int32_t a, int32_t b) const {
    const int64_t sum = static_cast<int64_t>(node(a)->degree) + node(b)->degree;
    return sum < target->generalRegisterCount(session, 0);
}

void InterferenceGraph::mergeNodes(int32_t a, int32_t b) {
    if (a == b) return;
    if (interferes(a, b)) {
        removeNeighbour(a, b);
        removeNeighbour(b, a);
        removePair(a, b);
    }
    mergeAdjacency(a < b ? a : b, a < b ? b : a);
}

void InterferenceGraph::addMovePartner(int32_t a, int32_t b) {
    InterferenceNode* n = node(a);
    if (n->movePartners == nullptr) n->movePartners = IrPtrVector::create(*ctx, IR_POOL_PASS);
    n->movePartners->push(node(b));
}

// Colouring support ------------------------------------------------------------------

int32_t InterferenceGraph::countSameFileNeighbours(int32_t n) {
    const FileMap files(*program);
    int32_t* const forest = parent;
    const int32_t file = files(n);
    int32_t count = 0;
    node(n)->forEachNeighbour([&](int32_t entry) {
        if (files(unionFindRoot(entry, forest)) == file) ++count;
    });
    return count;
}

void InterferenceGraph::decrementNeighbours(int32_t n, IrPtrVector* worklist, int32_t threshold,
                                            int32_t file) {
    const FileMap files(*program);
    int32_t* const forest = parent;
    const IrPtrVector& all = *nodes;
    node(n)->forEachNeighbour([&](int32_t entry) {
        const int32_t root = unionFindRoot(entry, forest);
        if (files(root) != file) return;
        InterferenceNode* neighbour = all.get<InterferenceNode>(static_cast<uint32_t>(root));
        if (neighbour->currentDegree <= 0) return;
        --neighbour->currentDegree;
        if (neighbour->currentDegree == threshold - 1) worklist->push(neighbour);
    });
}

InterferenceNode* InterferenceGraph::pickSpillCandidate(const IrPtrVector* list) const {
    InterferenceNode* best = nullptr;
    float bestRatio = 0.0f;
    for (uint32_t k = 0; k < list->size(); ++k) {
        InterferenceNode* candidate = list->get<InterferenceNode>(k);
        if (candidate->currentDegree == 0) return candidate;
        const float ratio =
            static_cast<float>(candidate->spillCost) / static_cast<float>(candidate->currentDegree);
        if (best == nullptr || ratio < bestRatio) {
            best = candidate;
            bestRatio = ratio;
        }
    }
    return best;
}

// Spill costs ------------------------------------------------------------------------

void InterferenceGraph::computeSpillCosts(const SpillCostInputs& inputs) {
    auto rootOf = [&](int32_t number) {
        return number >= 0 && number < nodeCount ? node(find(number, true)) : nullptr;
    };
    for (Block* block = program->firstBlock(); block != nullptr;
         block = program->nextBlock(block)) {
        const int64_t w =
            inputs.blockWeight != nullptr ? inputs.blockWeight(*block, inputs.user) : 1;
        for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive()) continue;
            // 1. The definition.
            if (in->hasRegisterResult()) {
                if (InterferenceNode* root = rootOf(in->operand(0).number)) {
                    if (inputs.isUnspillable != nullptr && inputs.isUnspillable(*in, inputs.user))
                        root->definedByUnspillable = 1;
                    const bool pinned = (in->flags[0] & INSTR_FIXED_POSITION) != 0;
                    if (root->spillCost == SPILL_COST_NEVER) {
                        // Already never spilled.
                    } else if (root->noSpill != 0) {
                        root->spillCost = SPILL_COST_NEVER;
                    } else if (!pinned || in->operand(0).kind == REGTYPE_R) {
                        root->spillCost = addCost(root->spillCost, 128 * w);
                    } else {
                        root->spillCost = SPILL_COST_NEVER;
                    }
                }
            }
            // 2. The uses.
            for (int i = 1; i <= in->srcCount; ++i) {
                const IrInstruction* definition = in->operand(i).definition;
                if (definition == nullptr || !definition->hasRegisterResult()) continue;
                InterferenceNode* root = rootOf(definition->operand(0).number);
                if (root == nullptr || root->noSpill != 0 || root->spillCost == SPILL_COST_NEVER)
                    continue;
                root->spillCost = addCost(root->spillCost, w);
            }
        }
    }
    // 3. Per neighbour: a node that interferes with many others frees more
    // when spilled. "Never" stays never.
    for (int32_t i = 0; i < nodeCount; ++i) {
        if (parent[i] != i) continue;
        InterferenceNode* n = node(i);
        if (n->degree > 1 && n->spillCost != SPILL_COST_NEVER) n->spillCost /= n->degree;
    }
}

}  // namespace zel
