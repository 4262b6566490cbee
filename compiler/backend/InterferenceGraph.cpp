// The interference graph: nodes, the pair relation, chunked adjacency lists,
// the union-find forest of coalesced nodes and spill costs.
#include "compiler/backend/InterferenceGraph.h"

#include <cassert>
#include <cstdint>

#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

namespace {

// Pairs a node count can relate: n(n - 1) / 2.
uint64_t pairsAmong(uint64_t n) { return n < 2 ? 0 : n * (n - 1) / 2; }

// The largest pair set the graph builds: each of its two arrays must stay
// addressable by a signed 32-bit byte count on the phone.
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

// Calls visit(entry) for each adjacency entry of `node` in order.
template <class Visit>
void forEachNeighbour(const InterferenceNode& node, Visit visit) {
    const AdjacencyChunk* chunk = node.adjacency;
    for (int32_t k = 0; k < node.degree; ++k) {
        const uint32_t slot = static_cast<uint32_t>(k) % ADJACENCY_CHUNK_ENTRIES;
        visit(chunk->entries[slot]);
        if (slot == ADJACENCY_CHUNK_ENTRIES - 1) chunk = chunk->next;
    }
}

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
    for (int32_t i = 0; i < graph->nodeCount; ++i) {
        graph->parent[i] = i;
        graph->nodes->push(graph->makeNode(i));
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
    const size_t bytes = sizeof(uint32_t) * (pairCapacity ? pairCapacity : 1);
    pairs.dense = static_cast<uint32_t*>(ctx->alloc(IR_POOL_PASS, bytes));
    pairs.sparse = static_cast<uint32_t*>(ctx->alloc(IR_POOL_PASS, bytes));
    pairs.count = 0;
    pairs.capacity = pairCapacity;
}

InterferenceNode* InterferenceGraph::makeNode(int32_t index) {
    auto* node = ctx->make<InterferenceNode>(IR_POOL_PASS);
    node->index = index;
    node->movePartners = IrPtrVector::create(*ctx, IR_POOL_PASS);
    return node;
}

AdjacencyChunk* InterferenceGraph::newChunk() { return ctx->make<AdjacencyChunk>(IR_POOL_PASS); }

int32_t InterferenceGraph::addNode() {
    const uint32_t n = static_cast<uint32_t>(nodeCount);
    const uint64_t capacity = pairsAmong(static_cast<uint64_t>(n) + 1);
    const SparseSet old = pairs;
    makePairSet(static_cast<uint32_t>(capacity <= MAX_PAIR_CAPACITY ? capacity : UINT32_MAX));
    for (uint32_t k = 0; k < old.count; ++k) pairs.insert(old.dense[k]);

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
        n->degree = 0;
        n->movePartners = nullptr;
    }
    nodes = nullptr;
    parent = nullptr;
    pairs = SparseSet{};
    spillSet = nullptr;
    nodeCount = pinnedCount = 0;
}

// Pairs ------------------------------------------------------------------------------

uint32_t InterferenceGraph::pairIndex(int32_t a, int32_t b) {
    const uint64_t low = static_cast<uint64_t>(a < b ? a : b);
    const uint64_t high = static_cast<uint64_t>(a < b ? b : a);
    const uint64_t index = low + high * (high - 1) / 2;
    // Beyond any pair set's capacity: never a member.
    return index <= UINT32_MAX ? static_cast<uint32_t>(index) : UINT32_MAX;
}

bool InterferenceGraph::interferes(int32_t a, int32_t b) const {
    return a != b && a >= 0 && b >= 0 && pairs.contains(pairIndex(a, b));
}

void InterferenceGraph::addPair(int32_t a, int32_t b) {
    if (a != b && a >= 0 && b >= 0) pairs.insert(pairIndex(a, b));
}

void InterferenceGraph::removePair(int32_t a, int32_t b) {
    if (a != b && a >= 0 && b >= 0) pairs.remove(pairIndex(a, b));
}

void InterferenceGraph::clearPairs() { pairs.clear(); }

void InterferenceGraph::addEdge(int32_t a, int32_t b) {
    if (a == b || interferes(a, b)) return;
    addPair(a, b);
    appendNeighbour(a, b);
    appendNeighbour(b, a);
}

// Adjacency --------------------------------------------------------------------------

InterferenceNode* InterferenceGraph::node(int32_t i) const {
    assert(i >= 0 && i < nodeCount && "node index outside the graph");
    return nodes->get<InterferenceNode>(static_cast<uint32_t>(i));
}

int32_t InterferenceGraph::fileOf(int32_t i) const { return program->bankOf(i); }

void InterferenceGraph::appendNeighbour(int32_t i, int32_t neighbour) {
    InterferenceNode* n = node(i);
    const uint32_t position = static_cast<uint32_t>(n->degree);
    AdjacencyChunk* chunk = n->lastUsedChunk;
    if (position % ADJACENCY_CHUNK_ENTRIES == 0) {
        // A new chunk starts here: the next one of the chain when there is
        // one (left by a reset, a removal or a merge), else a fresh one.
        AdjacencyChunk* next = position == 0 ? n->adjacency : chunk->next;
        if (next == nullptr) {
            next = newChunk();
            if (position == 0)
                n->adjacency = next;
            else
                chunk->next = next;
        }
        chunk = next;
    }
    chunk->entries[position % ADJACENCY_CHUNK_ENTRIES] = neighbour;
    n->lastUsedChunk = chunk;
    ++n->degree;
}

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
}

void InterferenceGraph::resetDegrees() {
    for (int32_t i = 0; i < nodeCount; ++i) {
        InterferenceNode* n = node(i);
        n->degree = 0;
        n->lastUsedChunk = nullptr;
    }
}

// Union-find and coalescing ---------------------------------------------------------

int32_t InterferenceGraph::find(int32_t n, bool follow) {
    return follow ? unionFindRoot(n, parent) : parent[n];
}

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
    for (int32_t j = 0; j < readCount; ++j) {
        const uint32_t slot = static_cast<uint32_t>(j) % ADJACENCY_CHUNK_ENTRIES;
        const int32_t entry = read->entries[slot];
        AdjacencyChunk* const nextRead = read->next;
        const int32_t root = find(entry, true);
        if (root != smaller && root != larger && !interferes(smaller, root)) {
            appendNeighbour(smaller, root);
            addPair(smaller, root);
        }
        if (slot == ADJACENCY_CHUNK_ENTRIES - 1) read = nextRead;
    }
    l->degree = 0;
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
    node(a)->movePartners->push(node(b));
}

// Colouring support ------------------------------------------------------------------

int32_t InterferenceGraph::countSameFileNeighbours(int32_t n) {
    const int32_t file = fileOf(n);
    int32_t count = 0;
    forEachNeighbour(*node(n), [&](int32_t entry) {
        if (fileOf(find(entry, true)) == file) ++count;
    });
    return count;
}

void InterferenceGraph::decrementNeighbours(int32_t n, IrPtrVector* worklist, int32_t threshold,
                                            int32_t file) {
    forEachNeighbour(*node(n), [&](int32_t entry) {
        const int32_t root = find(entry, true);
        if (fileOf(root) != file) return;
        InterferenceNode* neighbour = node(root);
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
