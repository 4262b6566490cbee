// The interference graph of the register allocator: pair indices, chunked
// adjacency lists, coalescing by merging adjacency in place, the union-find
// forest, the colouring helpers and spill costs; and the register helpers
// that find the instruction groups the emitter issues together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "compiler/backend/InterferenceGraph.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "TargetProgramFixture.h"

namespace zel {
namespace {

class InterferenceGraphTest : public TargetProgramFixture {
protected:
    InterferenceGraphTest() { ctx.program = program; }

    InterferenceGraph* makeGraph(int32_t nodes, int32_t pinned = 0) {
        return InterferenceGraph::create(*program, *target, nullptr, nodes, pinned);
    }
    // Node i's adjacency entries in list order.
    static std::vector<int32_t> entries(const InterferenceGraph& g, int32_t i) {
        std::vector<int32_t> out;
        const InterferenceNode* n = g.node(i);
        for (int32_t k = 0; k < n->degree; ++k) out.push_back(n->neighbour(k));
        return out;
    }
    // Node i's neighbours, each taken as its root.
    static std::set<int32_t> rootNeighbours(InterferenceGraph& g, int32_t i) {
        std::set<int32_t> out;
        for (int32_t e : entries(g, i)) out.insert(g.find(e, true));
        return out;
    }
    // A plain model of a graph under random steps: each node's neighbour
    // set, and the nodes that are still roots.
    struct ModelGraph {
        std::vector<std::set<int32_t>> neighbours;
        std::vector<int32_t> roots;
        explicit ModelGraph(int32_t n) : neighbours(n) {
            for (int32_t i = 0; i < n; ++i) roots.push_back(i);
        }
        bool interferes(int32_t a, int32_t b) const { return neighbours[a].count(b) != 0; }
        // An edge between a and b, in the graph and in the model.
        void addEdge(InterferenceGraph& g, int32_t a, int32_t b) {
            g.addEdge(a, b);
            if (a == b) return;
            neighbours[a].insert(b);
            neighbours[b].insert(a);
        }
        // The model's side of coalescing two roots that do not interfere:
        // the larger one's neighbours move to the smaller, which stays the
        // root.
        void coalesce(int32_t a, int32_t b) {
            const int32_t small = std::min(a, b);
            const int32_t large = std::max(a, b);
            for (int32_t x : neighbours[large]) {
                neighbours[x].erase(large);
                neighbours[x].insert(small);
                neighbours[small].insert(x);
            }
            neighbours[large].clear();
            roots.erase(std::find(roots.begin(), roots.end(), large));
        }
    };
    static int32_t chunkCount(const InterferenceNode& n) {
        int32_t count = 0;
        for (const AdjacencyChunk* c = n.adjacency; c != nullptr; c = c->next) ++count;
        return count;
    }
    // Register numbers 0 .. n - 1 in the maps, register r in banks[r] (bank
    // 0 beyond the list).
    void setBanks(int32_t n, const std::vector<int32_t>& banks) {
        program->createRegisterMaps(0, n);
        for (int32_t r = 0; r < n; ++r)
            program->setRegisterMapping(r, -1,
                                        r < static_cast<int32_t>(banks.size()) ? banks[r] : 0);
    }
};

// The pair index is min + max (max - 1) / 2 whichever way round the pair is
// named; the last pair of n nodes takes the last index of the set.
TEST_F(InterferenceGraphTest, PairIndexIgnoresOrder) {
    struct Case {
        int32_t a, b;
        uint32_t index;
    };
    const Case cases[] = {{3, 5, 13}, {5, 3, 13}, {0, 1, 0}, {1, 0, 0},
                          {0, 2, 1},  {1, 2, 2},  {0, 3, 3}, {4, 5, 14}};
    for (const Case& c : cases)
        EXPECT_EQ(InterferenceGraph::pairIndex(c.a, c.b), c.index) << c.a << "," << c.b;

    InterferenceGraph* g = makeGraph(6);
    EXPECT_EQ(g->pairs.capacity, 15u);
    g->addPair(5, 3);
    EXPECT_TRUE(g->interferes(3, 5));
    EXPECT_TRUE(g->interferes(5, 3));
    g->addPair(4, 5);
    EXPECT_TRUE(g->interferes(5, 4)) << "the last pair fits the set";
    EXPECT_FALSE(g->interferes(3, 3));
    EXPECT_EQ(g->pairs.size(), 2u);
}

// A new graph: one node per register, each its own root, uncoloured, no
// edges; the per-file arrays hold the target's hint and zero counts; the
// spill set has a bit per node.
TEST_F(InterferenceGraphTest, CreateGivesEveryRegisterANode) {
    InterferenceGraph* g = makeGraph(9, 3);
    EXPECT_EQ(g->nodeCount, 9);
    EXPECT_EQ(g->pinnedCount, 3);
    EXPECT_EQ(g->pairs.capacity, 36u);
    EXPECT_EQ(g->pairs.size(), 0u);
    EXPECT_EQ(g->nodes->size(), 9u);
    for (int32_t i = 0; i < 9; ++i) {
        const InterferenceNode* n = g->node(i);
        EXPECT_EQ(n->index, i);
        EXPECT_EQ(g->parent[i], i);
        EXPECT_EQ(n->colour, -1);
        EXPECT_EQ(n->groupSize, 1);
        EXPECT_EQ(n->degree, 0);
        EXPECT_EQ(n->flag, 1);
        EXPECT_EQ(n->spillCost, 0);
        EXPECT_EQ(n->adjacency, nullptr);
        EXPECT_EQ(n->movePartners, nullptr) << "no move partner before the first is added";
    }
    ASSERT_EQ(g->fileCount, target->registerBankCount);
    EXPECT_EQ(g->registerHint[0], 0) << "the target's hint (slot 144)";
    EXPECT_EQ(g->pinnedRegisters[0], 0);
    EXPECT_EQ(g->unpinnedRegisters[0], 0);
    EXPECT_EQ(g->spillSet->bitCount, 9u);

    InterferenceGraph* empty = makeGraph(0);
    EXPECT_EQ(empty->pairs.capacity, 0u);
    EXPECT_FALSE(empty->interferes(0, 1));
}

// A node count whose pair set could not be held fails the compile instead
// of wrapping the size.
TEST_F(InterferenceGraphTest, HugeNodeCountFailsCleanly) {
    try {
        makeGraph(100000);
        FAIL() << "expected a compile error";
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
    }
}

// Seven neighbours fill the first chunk; the eighth starts a second one.
TEST_F(InterferenceGraphTest, EighthNeighbourStartsSecondChunk) {
    InterferenceGraph* g = makeGraph(10);
    for (int32_t b = 1; b <= 7; ++b) g->addEdge(0, b);
    const InterferenceNode* n = g->node(0);
    EXPECT_EQ(n->degree, 7);
    EXPECT_EQ(chunkCount(*n), 1);
    g->addEdge(0, 8);
    EXPECT_EQ(n->degree, 8);
    EXPECT_EQ(chunkCount(*n), 2);
    EXPECT_EQ(n->adjacency->next->entries[0], 8);
    EXPECT_EQ(entries(*g, 0), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    for (int32_t b = 1; b <= 8; ++b) EXPECT_EQ(entries(*g, b), std::vector<int32_t>{0}) << b;
}

// An edge is added once; a self edge never. addPair and removePair touch the
// relation only, clearPairs empties it in one step.
TEST_F(InterferenceGraphTest, EdgesAndPairs) {
    InterferenceGraph* g = makeGraph(5);
    g->addEdge(2, 2);
    EXPECT_EQ(g->node(2)->degree, 0);
    EXPECT_FALSE(g->interferes(2, 2));
    g->addEdge(1, 2);
    g->addEdge(2, 1);
    EXPECT_EQ(g->node(1)->degree, 1);
    EXPECT_EQ(g->node(2)->degree, 1);

    g->addPair(3, 4);
    EXPECT_TRUE(g->interferes(4, 3));
    EXPECT_EQ(g->node(3)->degree, 0) << "pairs only";
    g->addEdge(3, 4);
    EXPECT_EQ(g->node(3)->degree, 0) << "an existing pair adds no edge";
    g->removePair(1, 2);
    EXPECT_FALSE(g->interferes(1, 2));
    EXPECT_EQ(g->node(1)->degree, 1) << "lists untouched";

    g->addPair(0, 4);
    g->clearPairs();
    EXPECT_EQ(g->pairs.size(), 0u);
    EXPECT_FALSE(g->interferes(0, 4));
    EXPECT_FALSE(g->interferes(3, 4));
}

// The pair relation is a bit per pair index: random additions, removals and
// clears over a graph whose pairs span many words agree with a model set,
// pair by pair and in the count, and the bits around word boundaries do not
// leak into each other.
TEST_F(InterferenceGraphTest, PairRelationMatchesAModelSet) {
    const int32_t n = 23;  // 253 pairs: eight words, the last one partial
    InterferenceGraph* g = makeGraph(n);
    ASSERT_EQ(g->pairs.capacity, 253u);
    std::set<uint32_t> model;
    std::mt19937 random(7);
    for (int step = 0; step < 3000; ++step) {
        const auto a = static_cast<int32_t>(random() % n);
        const auto b = static_cast<int32_t>(random() % n);
        const uint32_t action = random() % 100;
        if (action < 55) {
            g->addPair(a, b);
            if (a != b) model.insert(InterferenceGraph::pairIndex(a, b));
        } else if (action < 99) {
            g->removePair(a, b);
            if (a != b) model.erase(InterferenceGraph::pairIndex(a, b));
        } else {
            g->clearPairs();
            model.clear();
        }
        ASSERT_EQ(g->pairs.size(), model.size()) << "step " << step;
    }
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = 0; b < n; ++b)
            EXPECT_EQ(g->interferes(a, b),
                      a != b && model.count(InterferenceGraph::pairIndex(a, b)) != 0)
                << a << "," << b;

    // Indices around the word boundaries and at the capacity.
    struct Case {
        uint32_t index;
        bool accepted;
    };
    const Case cases[] = {{31, true},  {32, true},   {63, true},   {64, true},
                          {252, true}, {253, false}, {256, false}, {UINT32_MAX, false}};
    g->clearPairs();
    for (const Case& c : cases) {
        EXPECT_EQ(g->pairs.insert(c.index), c.accepted) << c.index;
        EXPECT_EQ(g->pairs.contains(c.index), c.accepted) << c.index;
    }
    EXPECT_EQ(g->pairs.size(), 5u);
    EXPECT_FALSE(g->pairs.contains(30));
    EXPECT_FALSE(g->pairs.contains(33));
    EXPECT_FALSE(g->pairs.contains(251));
    g->pairs.remove(32);
    g->pairs.remove(253);
    EXPECT_FALSE(g->pairs.contains(32));
    EXPECT_TRUE(g->pairs.contains(31));
    EXPECT_EQ(g->pairs.size(), 4u);
}

// Adjacency chunks come from the pool in batches: many lists growing in
// turn never share a chunk, and each list reads back in order.
TEST_F(InterferenceGraphTest, ChunkBatchesKeepListsApart) {
    const int32_t n = 60;
    InterferenceGraph* g = makeGraph(n);
    for (int32_t round = 1; round < n; ++round)
        for (int32_t a = 0; a + round < n; a += 3) g->addEdge(a, a + round);
    std::set<const AdjacencyChunk*> seen;
    for (int32_t i = 0; i < n; ++i) {
        const InterferenceNode* node = g->node(i);
        for (const AdjacencyChunk* c = node->adjacency; c != nullptr; c = c->next)
            EXPECT_TRUE(seen.insert(c).second) << "chunk shared by node " << i;
        std::vector<int32_t> walked;
        node->forEachNeighbour([&](int32_t e) { walked.push_back(e); });
        EXPECT_EQ(walked, entries(*g, i)) << i;
        std::set<int32_t> expected;
        for (int32_t b = 0; b < n; ++b)
            if (g->interferes(i, b)) expected.insert(b);
        EXPECT_EQ(std::set<int32_t>(walked.begin(), walked.end()), expected) << i;
        EXPECT_EQ(static_cast<size_t>(node->degree), walked.size()) << i;
    }
    EXPECT_GT(seen.size(), 16u) << "more chunks than one batch";
}

// After resetDegrees the lists are rebuilt into the chunks they had.
TEST_F(InterferenceGraphTest, ResetDegreesReusesChunks) {
    InterferenceGraph* g = makeGraph(20);
    for (int32_t b = 1; b <= 15; ++b) g->addEdge(0, b);
    AdjacencyChunk* first = g->node(0)->adjacency;
    AdjacencyChunk* third = first->next->next;
    g->resetDegrees();
    g->clearPairs();
    for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(g->node(i)->degree, 0) << i;
    for (int32_t b = 19; b >= 5; --b) g->addEdge(0, b);
    EXPECT_EQ(g->node(0)->adjacency, first);
    EXPECT_EQ(g->node(0)->adjacency->next->next, third);
    EXPECT_EQ(chunkCount(*g->node(0)), 3);
    EXPECT_EQ(g->node(0)->neighbour(14), 5);
}

// unionFindRoot on 4 -> 3 -> 1 -> 1 answers 1 and points 4 and 3 at 1;
// find without following answers the parent entry.
TEST_F(InterferenceGraphTest, UnionFindCompressesThePath) {
    int32_t parent[5] = {0, 1, 2, 1, 3};
    EXPECT_EQ(unionFindRoot(4, parent), 1);
    EXPECT_EQ(parent[4], 1);
    EXPECT_EQ(parent[3], 1);
    EXPECT_EQ(parent[1], 1);
    EXPECT_EQ(parent[2], 2);

    InterferenceGraph* g = makeGraph(5);
    unionFindSetParent(3, 4, g->parent);
    unionFindSetParent(1, 3, g->parent);
    EXPECT_EQ(g->find(4, false), 3);
    EXPECT_EQ(g->find(4, true), 1);
    EXPECT_EQ(g->find(4, false), 1) << "compressed";
    EXPECT_EQ(g->find(2, true), 2);
}

// Coalescing two nodes that interfere fails and changes nothing; a node
// with itself succeeds and changes nothing.
TEST_F(InterferenceGraphTest, CoalesceRefusesInterferingNodes) {
    InterferenceGraph* g = makeGraph(6);
    g->addEdge(2, 5);
    g->addEdge(2, 1);
    g->addEdge(5, 4);
    const auto before2 = entries(*g, 2);
    const auto before5 = entries(*g, 5);
    const uint32_t pairsBefore = g->pairs.size();

    EXPECT_EQ(g->coalesce(5, 2), 0);
    EXPECT_EQ(g->coalesce(2, 5), 0);
    EXPECT_EQ(entries(*g, 2), before2);
    EXPECT_EQ(entries(*g, 5), before5);
    EXPECT_EQ(g->pairs.size(), pairsBefore);
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(g->parent[i], i);

    EXPECT_EQ(g->coalesce(2, 2), 1);
    EXPECT_EQ(entries(*g, 2), before2);
    EXPECT_EQ(g->pairs.size(), pairsBefore);
    EXPECT_EQ(g->parent[2], 2);
}

// Coalescing merges the larger node into the smaller one: the survivor
// interferes with the union of both neighbourhoods and lists each root once;
// the merged node is left empty; the neighbours keep their entries, which
// resolve to the survivor. The lists are merged in place over chunks of
// every fill, so the appended entries never overwrite one still unread.
TEST_F(InterferenceGraphTest, CoalesceMergesAdjacency) {
    struct Case {
        int32_t smallDegree;  // own neighbours of the survivor
        int32_t largeDegree;  // neighbours of the merged node
        int32_t shared;       // of them also neighbours of the survivor
    };
    const Case cases[] = {{0, 5, 0},  {3, 0, 0},  {2, 3, 1},  {7, 15, 0}, {8, 12, 1},
                          {8, 15, 3}, {14, 7, 7}, {1, 21, 0}, {6, 22, 2}};
    for (const Case& c : cases) {
        const int32_t small = 1;
        const int32_t large = 2;
        const int32_t first = 10;
        InterferenceGraph* g = makeGraph(first + c.smallDegree + c.largeDegree);
        std::set<int32_t> expected;
        for (int32_t k = 0; k < c.smallDegree; ++k) {
            g->addEdge(small, first + k);
            expected.insert(first + k);
        }
        // The merged node's neighbours: the last `shared` of the survivor's,
        // then fresh ones.
        std::vector<int32_t> largeNeighbours;
        for (int32_t k = 0; k < c.shared; ++k)
            largeNeighbours.push_back(first + c.smallDegree - c.shared + k);
        for (int32_t k = c.shared; k < c.largeDegree; ++k)
            largeNeighbours.push_back(first + c.smallDegree + k);
        for (int32_t n : largeNeighbours) {
            g->addEdge(large, n);
            expected.insert(n);
        }
        std::vector<int32_t> order = entries(*g, small);
        for (int32_t n : largeNeighbours)
            if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);

        ASSERT_EQ(g->coalesce(large, small), 1) << c.smallDegree << "/" << c.largeDegree;
        EXPECT_EQ(g->find(large, true), small);
        EXPECT_EQ(g->node(large)->degree, 0);
        EXPECT_EQ(g->node(large)->adjacency, nullptr);
        EXPECT_EQ(entries(*g, small), order) << c.smallDegree << "/" << c.largeDegree;
        EXPECT_EQ(g->node(small)->degree, static_cast<int32_t>(expected.size()));
        for (int32_t n : expected) {
            EXPECT_TRUE(g->interferes(small, n)) << n;
            EXPECT_EQ(rootNeighbours(*g, n).count(small), 1u) << n;
        }
        for (int32_t n : largeNeighbours) {
            const auto list = entries(*g, n);
            EXPECT_NE(std::find(list.begin(), list.end(), large), list.end())
                << "the neighbour's own list is left as it is";
        }
    }
}

// Random edges and coalescings on roots against a plain model of the graph:
// after every step each root's neighbours, taken as roots, are exactly the
// model's, and the relation answers the model for every pair of roots.
TEST_F(InterferenceGraphTest, CoalescingMatchesAModelGraph) {
    constexpr int32_t N = 40;
    std::mt19937 random(12345);
    for (int round = 0; round < 4; ++round) {
        InterferenceGraph* g = makeGraph(N);
        ModelGraph model(N);
        std::vector<int32_t>& roots = model.roots;
        for (int step = 0; step < 300 && roots.size() > 2; ++step) {
            const int32_t a = roots[random() % roots.size()];
            const int32_t b = roots[random() % roots.size()];
            if (random() % 3 != 0) {
                model.addEdge(*g, a, b);
                continue;
            }
            const bool interfering = model.interferes(a, b);
            ASSERT_EQ(g->coalesce(a, b), interfering ? 0 : 1);
            if (interfering || a == b) continue;
            model.coalesce(a, b);
            for (int32_t r : roots) {
                ASSERT_EQ(g->find(r, true), r);
                ASSERT_EQ(rootNeighbours(*g, r), model.neighbours[r])
                    << "round " << round << " step " << step;
                for (int32_t q : roots)
                    ASSERT_EQ(g->interferes(r, q), model.interferes(r, q)) << r << "," << q;
            }
        }
    }
}

// After random edges and coalescings, sorting leaves every root's list as
// the model's neighbour set in increasing order (the entries that led to
// one root through merges counted once, the node itself gone), and appends
// after it go on at the list's end, across a chunk boundary too.
TEST_F(InterferenceGraphTest, SortedListsAreTheRootNeighboursInOrder) {
    constexpr int32_t N = 30;
    std::mt19937 random(777);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        InterferenceGraph* g = makeGraph(N + 1);
        ModelGraph model(N + 1);
        std::vector<int32_t>& roots = model.roots;
        roots.pop_back();  // node N takes no part in the steps
        for (int step = 0; step < 200 && roots.size() > 3; ++step) {
            const int32_t a = roots[random() % roots.size()];
            const int32_t b = roots[random() % roots.size()];
            if (random() % 3 != 0) {
                model.addEdge(*g, a, b);
            } else if (a != b && !model.interferes(a, b)) {
                ASSERT_EQ(g->coalesce(a, b), 1);
                model.coalesce(a, b);
            }
        }
        g->sortNeighbourLists();
        for (int32_t r : roots) {
            const std::vector<int32_t> expected(model.neighbours[r].begin(),
                                                model.neighbours[r].end());
            ASSERT_EQ(entries(*g, r), expected) << "root " << r;
        }
        // Node N took no part: an edge to it lands behind the sorted entries.
        for (int32_t r : roots) {
            g->addEdge(r, N);
            std::vector<int32_t> expected(model.neighbours[r].begin(), model.neighbours[r].end());
            expected.push_back(N);
            ASSERT_EQ(entries(*g, r), expected) << "root " << r;
            std::vector<int32_t> walked;
            g->node(r)->forEachNeighbour([&](int32_t e) { walked.push_back(e); });
            EXPECT_EQ(walked, expected) << "root " << r;
        }
    }
}

// A merged node's neighbours reach the survivor: a later coalescing with
// one of them is refused, and merging the survivor further carries them on.
TEST_F(InterferenceGraphTest, CoalescedNeighboursResolveThroughRoots) {
    InterferenceGraph* g = makeGraph(8);
    g->addEdge(3, 6);
    g->addEdge(3, 7);
    g->addEdge(1, 5);
    ASSERT_EQ(g->coalesce(1, 3), 1);
    EXPECT_EQ(g->coalesce(6, 1), 0) << "6 interferes with what 3 became";
    EXPECT_EQ(g->coalesce(0, 1), 1);
    EXPECT_EQ(g->find(3, true), 0);
    EXPECT_EQ(rootNeighbours(*g, 0), (std::set<int32_t>{5, 6, 7}));
    EXPECT_EQ(rootNeighbours(*g, 6), std::set<int32_t>{0});
    // 6's only entry is 3, which now resolves to 0 in the same file.
    setBanks(8, {});
    EXPECT_EQ(g->countSameFileNeighbours(6), 1);
}

// mergeNodes takes an existing edge out of both lists and the relation
// first, then merges.
TEST_F(InterferenceGraphTest, MergeNodesRemovesTheEdgeBetweenThem) {
    InterferenceGraph* g = makeGraph(6);
    g->addEdge(1, 4);
    g->addEdge(1, 2);
    g->addEdge(4, 3);
    g->addEdge(4, 5);
    g->mergeNodes(4, 1);
    EXPECT_EQ(g->find(4, true), 1);
    EXPECT_FALSE(g->interferes(1, 4));
    EXPECT_EQ(rootNeighbours(*g, 1), (std::set<int32_t>{2, 3, 5}));
    EXPECT_EQ(g->node(1)->degree, 3);
    EXPECT_TRUE(g->interferes(1, 3));
    EXPECT_TRUE(g->interferes(1, 5));

    // Without an edge between them it is a plain merge.
    g->mergeNodes(2, 0);
    EXPECT_EQ(g->find(2, true), 0);
    EXPECT_EQ(rootNeighbours(*g, 0), std::set<int32_t>{1});
}

// Conservative coalescing: the two degrees together below the target's 64
// general registers.
TEST_F(InterferenceGraphTest, ConservativeTestUsesTheGeneralRegisterCount) {
    InterferenceGraph* g = makeGraph(70);
    for (int32_t b = 2; b < 42; ++b) g->addEdge(0, b);
    for (int32_t b = 2; b < 25; ++b) g->addEdge(1, b);
    EXPECT_EQ(g->node(0)->degree + g->node(1)->degree, 63);
    EXPECT_TRUE(g->canCoalesceConservatively(0, 1));
    g->addEdge(1, 69);
    EXPECT_FALSE(g->canCoalesceConservatively(0, 1));
    EXPECT_FALSE(g->canCoalesceConservatively(1, 0));
}

TEST_F(InterferenceGraphTest, MovePartnersAreNodes) {
    InterferenceGraph* g = makeGraph(4);
    g->addMovePartner(2, 3);
    g->addMovePartner(2, 0);
    ASSERT_EQ(g->node(2)->movePartners->size(), 2u);
    EXPECT_EQ(g->node(2)->movePartners->get<InterferenceNode>(0), g->node(3));
    EXPECT_EQ(g->node(2)->movePartners->get<InterferenceNode>(1), g->node(0));
    EXPECT_EQ(g->node(3)->movePartners, nullptr) << "a node nobody named keeps no vector";
}

// Only neighbours in the node's own register file count.
TEST_F(InterferenceGraphTest, SameFileNeighbours) {
    InterferenceGraph* g = makeGraph(6);
    setBanks(6, {0, 0, 1, 0, 1, 0});
    for (int32_t b = 1; b < 6; ++b) g->addEdge(0, b);
    EXPECT_EQ(g->countSameFileNeighbours(0), 3);
    EXPECT_EQ(g->countSameFileNeighbours(2), 0);
    g->addEdge(2, 4);
    EXPECT_EQ(g->countSameFileNeighbours(2), 1);
    EXPECT_EQ(g->countSameFileNeighbours(4), 1);
}

// A neighbour in the file with a current degree above 0 loses one; it goes
// on the worklist exactly when it falls to threshold - 1.
TEST_F(InterferenceGraphTest, DecrementNeighboursPushesAtThresholdMinusOne) {
    InterferenceGraph* g = makeGraph(7);
    setBanks(7, {0, 0, 0, 0, 1, 0, 0});
    const int32_t degrees[7] = {0, 3, 1, 0, 3, 2, 4};
    for (int32_t i = 0; i < 7; ++i) g->node(i)->currentDegree = degrees[i];
    for (int32_t b = 1; b < 7; ++b) g->addEdge(0, b);
    IrPtrVector* worklist = IrPtrVector::create(ctx, IR_POOL_PASS);
    g->decrementNeighbours(0, worklist, 3, 0);
    EXPECT_EQ(g->node(1)->currentDegree, 2);
    EXPECT_EQ(g->node(2)->currentDegree, 0);
    EXPECT_EQ(g->node(3)->currentDegree, 0) << "never below 0";
    EXPECT_EQ(g->node(4)->currentDegree, 3) << "another file";
    EXPECT_EQ(g->node(5)->currentDegree, 1);
    EXPECT_EQ(g->node(6)->currentDegree, 3);
    ASSERT_EQ(worklist->size(), 1u);
    EXPECT_EQ(worklist->get<InterferenceNode>(0), g->node(1));
    // Node 6 falls to 2 on a second round; node 5 to 0 (not 2): only 6 goes.
    worklist->clear();
    g->decrementNeighbours(0, worklist, 3, 0);
    ASSERT_EQ(worklist->size(), 1u);
    EXPECT_EQ(worklist->get<InterferenceNode>(0), g->node(6));
}

// addNode keeps the pairs, the roots and the spill bits; the new node is
// its own root and takes edges like any other.
TEST_F(InterferenceGraphTest, AddNodeKeepsExistingPairs) {
    for (int32_t n : {4, 32, 65}) {
        InterferenceGraph* g = makeGraph(n);
        g->addEdge(0, 1);
        g->addEdge(1, 3);
        g->addPair(2, 3);
        // The last pair of the old set, in its last word (for 4 nodes the
        // pair just added).
        if (n > 4) g->addPair(n - 2, n - 1);
        unionFindSetParent(0, 2, g->parent);
        g->spillSet->set(static_cast<uint32_t>(n - 1));
        EXPECT_EQ(g->addNode(), n);
        EXPECT_EQ(g->nodeCount, n + 1);
        EXPECT_EQ(g->pairs.capacity, static_cast<uint32_t>((n + 1) * n / 2));
        EXPECT_TRUE(g->interferes(0, 1));
        EXPECT_TRUE(g->interferes(3, 1));
        EXPECT_TRUE(g->interferes(2, 3));
        EXPECT_TRUE(g->interferes(n - 1, n - 2));
        EXPECT_FALSE(g->interferes(n - 1, n));
        EXPECT_EQ(g->pairs.size(), n > 4 ? 4u : 3u);
        EXPECT_EQ(g->parent[2], 0);
        EXPECT_EQ(g->parent[n], n);
        EXPECT_EQ(g->spillSet->bitCount, static_cast<uint32_t>(n + 1));
        EXPECT_TRUE(g->spillSet->test(static_cast<uint32_t>(n - 1)));
        EXPECT_FALSE(g->spillSet->test(static_cast<uint32_t>(n)));
        EXPECT_EQ(g->node(n)->index, n);
        g->addEdge(n, 0);
        EXPECT_TRUE(g->interferes(0, n));
        EXPECT_EQ(entries(*g, n), std::vector<int32_t>{0});
        EXPECT_EQ(entries(*g, 1), (std::vector<int32_t>{0, 3}));
    }
}

// The spill candidate: the first node with current degree 0, else the
// smallest cost per current degree, the earlier one on ties.
TEST_F(InterferenceGraphTest, PickSpillCandidate) {
    InterferenceGraph* g = makeGraph(6);
    auto set = [&](int32_t i, int32_t cost, int32_t degree) {
        g->node(i)->spillCost = cost;
        g->node(i)->currentDegree = degree;
    };
    set(0, 10, 2);   // 5.0
    set(1, 15, 3);   // 5.0, later
    set(2, 12, 2);   // 6.0
    set(3, 900, 0);  // degree 0
    set(4, 1, 0);    // degree 0, later
    set(5, SPILL_COST_NEVER, 1);
    IrPtrVector* list = IrPtrVector::create(ctx, IR_POOL_PASS);
    EXPECT_EQ(g->pickSpillCandidate(list), nullptr);
    for (int32_t i : {2, 5, 1, 0}) list->push(g->node(i));
    EXPECT_EQ(g->pickSpillCandidate(list), g->node(1)) << "tie: the earlier on the list";
    list->push(g->node(3));
    list->push(g->node(4));
    EXPECT_EQ(g->pickSpillCandidate(list), g->node(3));
}

// Spill costs: a definition adds 128 times its block's weight, each use the
// weight; no-spill nodes and pinned definitions outside the ordinary
// temporaries never spill; costs are then divided by the degree, except
// "never".
TEST_F(InterferenceGraphTest, SpillCostsFollowBlockWeights) {
    Block* first = Block::create(ctx);
    Block* second = Block::create(ctx);
    program->insertBlockAfter(program->entry, first);
    program->insertBlockAfter(first, second);
    auto def = [&](Block* block, int32_t number, uint32_t kind = REGTYPE_R) {
        IrInstruction* i = block->appendInstruction(IrInstruction::create(OP_MOV, ctx));
        i->operand(0).number = number;
        i->operand(0).kind = kind;
        i->operand(0).selector = WRITE_MASK_ALL;
        return i;
    };
    auto use = [&](Block* block, IrInstruction* a, IrInstruction* b) {
        IrInstruction* i = block->appendInstruction(IrInstruction::create(OP_ADD_V, ctx));
        i->operand(0).number = 9;
        i->operand(0).kind = REGTYPE_EC;  // an export: no register result
        i->setOperandDefinition(1, a, false, ctx);
        i->setOperandDefinition(2, b, false, ctx);
        return i;
    };
    IrInstruction* a = def(first, 1);
    IrInstruction* b = def(first, 2);
    IrInstruction* pinnedTemp = def(first, 3);
    pinnedTemp->flags[0] |= INSTR_FIXED_POSITION;
    IrInstruction* pinnedOther = def(first, 4, REGTYPE_RT);
    pinnedOther->flags[0] |= INSTR_FIXED_POSITION;
    IrInstruction* merged = def(second, 6);  // coalesced into 5
    IrInstruction* dead = def(second, 7);
    dead->flags[0] &= ~INSTR_LIVE;
    use(first, a, b);
    use(second, a, a);
    use(second, pinnedTemp, pinnedOther);
    use(second, merged, b);
    use(second, dead, dead)->flags[0] &= ~INSTR_LIVE;

    InterferenceGraph* g = makeGraph(8);
    g->node(2)->noSpill = 1;
    g->addEdge(1, 0);
    g->addEdge(1, 7);
    g->addEdge(4, 0);
    g->addEdge(4, 1);
    ASSERT_EQ(g->coalesce(6, 5), 1);

    std::map<const Block*, int32_t> weights = {{first, 1}, {second, 10}};
    SpillCostInputs inputs;
    inputs.user = &weights;
    inputs.blockWeight = [](const Block& block, void* user) {
        const auto& w = *static_cast<std::map<const Block*, int32_t>*>(user);
        const auto found = w.find(&block);
        return found == w.end() ? 0 : found->second;
    };
    inputs.isUnspillable = [](const IrInstruction& instruction, void*) {
        return instruction.operand(0).number == 3;
    };
    g->computeSpillCosts(inputs);

    // a: 128 (defined in the weight-1 block) + 1 + 10 + 10 = 149, degree 3.
    EXPECT_EQ(g->node(1)->spillCost, 149 / 3);
    EXPECT_EQ(g->node(2)->spillCost, SPILL_COST_NEVER) << "no-spill";
    EXPECT_EQ(g->node(3)->spillCost, 128 + 10) << "pinned ordinary temporary";
    EXPECT_EQ(g->node(3)->definedByUnspillable, 1);
    EXPECT_EQ(g->node(1)->definedByUnspillable, 0);
    EXPECT_EQ(g->node(4)->spillCost, SPILL_COST_NEVER) << "pinned, not a temporary; not divided";
    EXPECT_EQ(g->node(5)->spillCost, 1280 + 10) << "costs go to the root";
    EXPECT_EQ(g->node(6)->spillCost, 0);
    EXPECT_EQ(g->node(7)->spillCost, 0) << "dead instructions count nothing";
}

// destroy lets go of everything the graph holds.
TEST_F(InterferenceGraphTest, DestroyDropsTheGraphsMemory) {
    InterferenceGraph* g = makeGraph(12);
    for (int32_t b = 1; b < 12; ++b) g->addEdge(0, b);
    g->destroy();
    EXPECT_EQ(g->nodes, nullptr);
    EXPECT_EQ(g->parent, nullptr);
    EXPECT_EQ(g->registerHint, nullptr);
    EXPECT_EQ(g->spillSet, nullptr);
    EXPECT_EQ(g->nodeCount, 0);
    EXPECT_FALSE(g->interferes(0, 1));
}

// Instruction groups ------------------------------------------------------------

class InstructionGroupTest : public TargetProgramFixture {
protected:
    InstructionGroupTest() {
        ctx.program = program;
        body = Block::create(ctx);
        program->insertBlockAfter(program->entry, body);
    }
    IrInstruction* add(uint32_t opcode, uint32_t flags = 0) {
        IrInstruction* i = body->appendInstruction(IrInstruction::create(opcode, ctx));
        i->flags[0] |= flags;
        return i;
    }
    void expectGroup(const std::vector<IrInstruction*>& group) {
        for (IrInstruction* i : group) {
            EXPECT_EQ(startOfInstructionGroup(i), group.front()) << i->descriptor->name();
            EXPECT_EQ(endOfInstructionGroup(i), group.back()) << i->descriptor->name();
        }
    }
    Block* body = nullptr;
};

// Co-issued ALU instructions (flag 0x4 on all but the last) form one group.
TEST_F(InstructionGroupTest, CoIssuedRun) {
    IrInstruction* a = add(OP_ADD_V, INSTR_GROUPED);
    IrInstruction* b = add(OP_MUL_V, INSTR_GROUPED);
    IrInstruction* c = add(OP_MOV);
    IrInstruction* d = add(OP_MOV);
    expectGroup({a, b, c});
    expectGroup({d});
}

// Fetch-like instructions run together until one carries the wait mark,
// which starts a new group.
TEST_F(InstructionGroupTest, FetchRunsSplitAtTheWaitMark) {
    IrInstruction* alu = add(OP_ADD_V);
    IrInstruction* f1 = add(OP_VFETCH);
    IrInstruction* f2 = add(OP_153);
    IrInstruction* f3 = add(OP_CB_LOAD, INSTR_WAITS);
    IrInstruction* f4 = add(OP_VFETCH);
    IrInstruction* after = add(OP_MOV);
    expectGroup({alu});
    expectGroup({f1, f2});
    expectGroup({f3, f4});
    expectGroup({after});
}

// Scratch writes, category 52 and marked indexed reads stand alone, even
// inside a run they would otherwise extend.
TEST_F(InstructionGroupTest, StandaloneInstructions) {
    IrInstruction* f1 = add(OP_VFETCH);
    IrInstruction* read = add(OP_LOAD);
    read->flags[1] |= INSTR2_STANDALONE_INDEXED_READ;
    IrInstruction* f2 = add(OP_VFETCH);
    IrInstruction* store = add(OP_STORE, INSTR_GROUPED);
    IrInstruction* alu = add(OP_ADD_V, INSTR_GROUPED);
    IrInstruction* special = add(OP_348);
    expectGroup({f1});
    expectGroup({read});
    expectGroup({f2});
    expectGroup({store});
    expectGroup({alu});
    expectGroup({special});
    EXPECT_EQ(startOfInstructionGroup(body->beginMarker()), body->beginMarker());
    EXPECT_EQ(endOfInstructionGroup(body->endMarker()), body->endMarker());
}

// Walking back, an output write extends over preceding output writes until
// it carries the wait mark itself.
TEST_F(InstructionGroupTest, OutputWritesExtendBack) {
    IrInstruction* alu = add(OP_ADD_V);
    IrInstruction* w1 = add(OP_MOV, INSTR_OUTPUT_WRITE);
    IrInstruction* w2 = add(OP_MOV, INSTR_OUTPUT_WRITE);
    IrInstruction* w3 = add(OP_MOV, INSTR_OUTPUT_WRITE | INSTR_WAITS);
    IrInstruction* w4 = add(OP_MOV, INSTR_OUTPUT_WRITE);
    EXPECT_EQ(startOfInstructionGroup(w2), w1);
    EXPECT_EQ(startOfInstructionGroup(w3), w3);
    EXPECT_EQ(startOfInstructionGroup(w4), w3);
    EXPECT_EQ(startOfInstructionGroup(w1), w1);
    EXPECT_EQ(startOfInstructionGroup(alu), alu);
}

// Operand kinds: the definition's destination kind when there is one, else
// the operand's own; constant kinds are those the register-type table flags.
TEST_F(InstructionGroupTest, OperandIsConstantKind) {
    IrInstruction* constant = add(OP_MOV);
    constant->operand(0).kind = REGTYPE_C;
    IrInstruction* temp = add(OP_MOV);
    temp->operand(0).kind = REGTYPE_R;
    IrInstruction* user = add(OP_ADD_V);
    user->setOperandDefinition(1, constant, false, ctx);
    user->setOperandDefinition(2, temp, false, ctx);
    EXPECT_TRUE(operandIsConstantKind(*user, 1));
    EXPECT_FALSE(operandIsConstantKind(*user, 2));
    user->operand(2).definition = nullptr;
    for (uint32_t kind : {REGTYPE_C, REGTYPE_B, REGTYPE_I, REGTYPE_F}) {
        user->operand(2).kind = kind;
        EXPECT_TRUE(operandIsConstantKind(*user, 2)) << kind;
    }
    for (uint32_t kind : {REGTYPE_R, REGTYPE_RT, REGTYPE_V}) {
        user->operand(2).kind = kind;
        EXPECT_FALSE(operandIsConstantKind(*user, 2)) << kind;
    }
}

}  // namespace
}  // namespace zel
