// Dominators: immediate dominators, dominator-tree children and dominance
// frontiers of hand-built shapes (straight, diamond, loops, nested loops,
// irreducible-looking), checked against hand results and, on random graphs,
// against the dominators of the plain data-flow definition; blocks ENTRY
// does not reach; the depth-first orders handed to the program; numbering
// kept or restored; a chain too deep for recursion; paths and graphs one
// change away from a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/opt/Dominators.h"
#include "tests/compiler/ir/IrTestSupport.h"

namespace {

using namespace zel;

class DominatorsTest : public ::testing::Test {
protected:
    DominatorsTest() {
        t.target.nextSlot = 1;  // the counterless loops' KI slot, within the limit
        program = IrProgram::create(context, 0, true);
        entry = program->entry;
        exit = program->exit;
    }

    // A plain block placed in the list in front of EXIT.
    Block* block() {
        Block* b = Block::create(context);
        program->insertBlockBefore(exit, b);
        return b;
    }
    std::vector<Block*> frontier(const Block* b) const {
        std::vector<Block*> out;
        for (uint32_t i = 0; i < b->dominanceFrontier()->size(); ++i)
            out.push_back(b->dominanceFrontier()->get<Block>(i));
        return out;
    }
    std::set<Block*> frontierSet(const Block* b) const {
        const std::vector<Block*> f = frontier(b);
        return {f.begin(), f.end()};
    }
    std::vector<Block*> children(const Block* b) const {
        std::vector<Block*> out;
        for (uint32_t i = 0; i < b->dominatorChildren()->size(); ++i)
            out.push_back(b->dominatorChildren()->get<Block>(i));
        return out;
    }
    int32_t compute() { return computeDominators(*program, context); }

    TestIrContext t;
    IrContext& context = t.ctx;
    IrProgram* program = nullptr;
    Block* entry = nullptr;
    Block* exit = nullptr;
};

// Reference: dominator sets of the reached blocks by the data-flow
// definition (Dom(entry) = {entry}, Dom(b) = {b} + the intersection over
// reached predecessors), and frontiers by definition: y is in DF(x) when x
// dominates a predecessor of y but does not strictly dominate y.
struct Reference {
    std::map<Block*, std::set<Block*>> dom;
    std::map<Block*, Block*> idom;
    std::map<Block*, std::set<Block*>> frontier;

    Reference(IrProgram& program) {
        std::vector<Block*> blocks;
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            blocks.push_back(b);
        // Reached blocks.
        std::set<Block*> reached{program.entry};
        std::vector<Block*> work{program.entry};
        while (!work.empty()) {
            Block* b = work.back();
            work.pop_back();
            for (uint32_t i = 0; i < b->successorCount(); ++i)
                if (reached.insert(b->successor(i)).second) work.push_back(b->successor(i));
        }
        const std::set<Block*> all(reached);
        for (Block* b : reached) dom[b] = b == program.entry ? std::set<Block*>{b} : all;
        for (bool changed = true; changed;) {
            changed = false;
            for (Block* b : blocks) {
                if (!reached.count(b) || b == program.entry) continue;
                std::set<Block*> meet = all;
                for (uint32_t i = 0; i < b->predecessorCount(); ++i) {
                    Block* p = b->predecessor(i);
                    if (!reached.count(p)) continue;
                    std::set<Block*> next;
                    std::set_intersection(meet.begin(), meet.end(), dom[p].begin(), dom[p].end(),
                                          std::inserter(next, next.begin()));
                    meet.swap(next);
                }
                meet.insert(b);
                if (meet != dom[b]) {
                    dom[b] = meet;
                    changed = true;
                }
            }
        }
        // The immediate dominator: the strict dominator that every other
        // strict dominator dominates.
        for (Block* b : reached) {
            idom[b] = nullptr;
            for (Block* d : dom[b]) {
                if (d == b) continue;
                if (idom[b] == nullptr || dom[d].count(idom[b])) idom[b] = d;
            }
        }
        for (Block* x : reached) {
            for (Block* y : reached) {
                const bool strictly = y != x && dom[y].count(x) != 0;
                if (strictly) continue;
                for (uint32_t i = 0; i < y->predecessorCount(); ++i) {
                    Block* p = y->predecessor(i);
                    if (reached.count(p) && dom[p].count(x)) {
                        frontier[x].insert(y);
                        break;
                    }
                }
            }
        }
    }
};

// ENTRY -> a -> b -> c -> EXIT: each block's predecessor is its immediate
// dominator; no frontier anywhere.
TEST_F(DominatorsTest, AStraightChainHasItsPredecessorsAsDominatorsAndNoFrontiers) {
    Block* a = block();
    Block* b = block();
    Block* c = block();
    entry->addEdge(a);
    a->addEdge(b);
    b->addEdge(c);
    c->addEdge(exit);
    EXPECT_EQ(compute(), 5);
    EXPECT_EQ(entry->immediateDominator, nullptr);
    EXPECT_EQ(a->immediateDominator, entry);
    EXPECT_EQ(b->immediateDominator, a);
    EXPECT_EQ(c->immediateDominator, b);
    EXPECT_EQ(exit->immediateDominator, c);
    for (Block* x : {entry, a, b, c, exit}) EXPECT_TRUE(frontier(x).empty());
    EXPECT_EQ(children(entry), std::vector<Block*>{a});
    EXPECT_EQ(children(c), std::vector<Block*>{exit});
    EXPECT_TRUE(children(exit).empty());
}

// An if-diamond built as the translator builds it: the footer is in the
// frontier of both branches, its immediate dominator is the header.
TEST_F(DominatorsTest, TheFooterOfADiamondIsInTheFrontierOfBothBranches) {
    Block* pre = block();
    IfHeaderBlock* header = IfHeaderBlock::create(nullptr, nullptr, nullptr, context);
    program->insertBlockBefore(exit, header);
    Block* thenBlock = header->thenBlock;
    program->insertBlockBefore(exit, thenBlock);
    Block* elseBlock = block();
    header->elseBlock = elseBlock;
    program->insertBlockBefore(exit, header->footer);
    Block* after = block();
    entry->addEdge(pre);
    pre->addEdge(header);
    header->addEdge(elseBlock);
    thenBlock->addEdge(header->footer);
    elseBlock->addEdge(header->footer);
    header->footer->addEdge(after);
    after->addEdge(exit);
    ASSERT_EQ(header->successor(0), thenBlock);
    compute();
    EXPECT_EQ(header->footer->immediateDominator, header);
    EXPECT_EQ(thenBlock->immediateDominator, header);
    EXPECT_EQ(elseBlock->immediateDominator, header);
    EXPECT_EQ(after->immediateDominator, header->footer);
    EXPECT_EQ(frontier(thenBlock), std::vector<Block*>{header->footer});
    EXPECT_EQ(frontier(elseBlock), std::vector<Block*>{header->footer});
    EXPECT_TRUE(frontier(header).empty());
    EXPECT_TRUE(frontier(header->footer).empty());
    // Children in depth-first preorder: then (first successor first), the
    // footer reached through it, else.
    EXPECT_EQ(children(header), (std::vector<Block*>{thenBlock, header->footer, elseBlock}));
    // The depth-first preorder follows the first successor first.
    Block** pre0 = program->dfsPreorder();
    ASSERT_EQ(program->preorderCount(), 8);
    const std::vector<Block*> expected{entry,          pre,   header, thenBlock,
                                       header->footer, after, exit,   elseBlock};
    for (int32_t i = 1; i <= 8; ++i) EXPECT_EQ(pre0[i], expected[i - 1]) << i;
}

// A loop as the translator builds it: pre -> H -> body -> F -> H, and H ->
// X -> P -> next. The header is in its own frontier (the back edge comes
// from a block it dominates) and in those of the body and the footer.
TEST_F(DominatorsTest, ALoopHeaderIsInItsOwnFrontier) {
    Block* pre = block();
    LoopHeaderBlock* h = LoopHeaderBlock::create(0, nullptr, true, context);
    program->insertBlockBefore(exit, h);
    Block* body = block();
    program->insertBlockBefore(exit, h->footer);
    Block* x = block();
    program->insertBlockBefore(exit, h->postFooter);
    Block* next = block();
    entry->addEdge(pre);
    pre->addEdge(h);
    h->addEdge(body);
    body->addEdge(h->footer);
    h->footer->addEdge(h);
    h->addEdge(x);
    x->addEdge(h->postFooter);
    h->postFooter->addEdge(next);
    next->addEdge(exit);
    compute();
    EXPECT_EQ(h->immediateDominator, pre);
    EXPECT_EQ(body->immediateDominator, h);
    EXPECT_EQ(h->footer->immediateDominator, body);
    EXPECT_EQ(x->immediateDominator, h);
    EXPECT_EQ(h->postFooter->immediateDominator, x);
    EXPECT_EQ(frontier(h), std::vector<Block*>{h});
    EXPECT_EQ(frontier(body), std::vector<Block*>{h});
    EXPECT_EQ(frontier(h->footer), std::vector<Block*>{h});
    EXPECT_TRUE(frontier(x).empty());
    EXPECT_TRUE(frontier(pre).empty());
}

// Two nested loops, the inner one with a break to the outer body's rest.
TEST_F(DominatorsTest, NestedLoopsWithABreakMatchTheHandResults) {
    // ENTRY -> o -> ob -> i -> ib -> brk -> ip (inner post footer)
    //                         ib -> if_ -> i (inner back edge)
    //                         i  -> ix -> ip
    //          ip -> of -> o (outer back edge); o -> ox -> op -> EXIT
    Block* o = block();
    Block* ob = block();
    Block* i = block();
    Block* ib = block();
    Block* brk = block();
    Block* innerFooter = block();
    Block* ix = block();
    Block* ip = block();
    Block* outerFooter = block();
    Block* ox = block();
    Block* op = block();
    entry->addEdge(o);
    o->addEdge(ob);
    ob->addEdge(i);
    i->addEdge(ib);
    ib->addEdge(brk);
    ib->addEdge(innerFooter);
    brk->addEdge(ip);
    innerFooter->addEdge(i);
    i->addEdge(ix);
    ix->addEdge(ip);
    ip->addEdge(outerFooter);
    outerFooter->addEdge(o);
    o->addEdge(ox);
    ox->addEdge(op);
    op->addEdge(exit);
    compute();
    EXPECT_EQ(i->immediateDominator, ob);
    EXPECT_EQ(ib->immediateDominator, i);
    EXPECT_EQ(brk->immediateDominator, ib);
    EXPECT_EQ(innerFooter->immediateDominator, ib);
    EXPECT_EQ(ip->immediateDominator, i);
    EXPECT_EQ(outerFooter->immediateDominator, ip);
    EXPECT_EQ(ox->immediateDominator, o);
    EXPECT_EQ(frontierSet(brk), std::set<Block*>{ip});
    EXPECT_EQ(frontierSet(innerFooter), std::set<Block*>{i});
    EXPECT_EQ(frontierSet(ib), (std::set<Block*>{i, ip}));
    EXPECT_EQ(frontierSet(i), (std::set<Block*>{i, o}));
    EXPECT_EQ(frontierSet(ix), std::set<Block*>{ip});
    EXPECT_EQ(frontierSet(ip), std::set<Block*>{o});
    EXPECT_EQ(frontierSet(o), std::set<Block*>{o});
    EXPECT_TRUE(frontier(ox).empty());
    const Reference ref(*program);
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
        EXPECT_EQ(b->immediateDominator, ref.idom.at(b));
        EXPECT_EQ(frontierSet(b), ref.frontier.count(b) ? ref.frontier.at(b) : std::set<Block*>{});
    }
}

// Two blocks that jump into each other, both entered from ENTRY: neither
// dominates the other, each is in the other's frontier.
TEST_F(DominatorsTest, AnIrreducibleLookingPairIsDominatedByItsCommonEntry) {
    Block* split = block();
    Block* a = block();
    Block* b = block();
    Block* join = block();
    entry->addEdge(split);
    split->addEdge(a);
    split->addEdge(b);
    a->addEdge(b);
    b->addEdge(a);
    a->addEdge(join);
    b->addEdge(join);
    join->addEdge(exit);
    compute();
    EXPECT_EQ(a->immediateDominator, split);
    EXPECT_EQ(b->immediateDominator, split);
    EXPECT_EQ(join->immediateDominator, split);
    EXPECT_EQ(frontierSet(a), (std::set<Block*>{b, join}));
    EXPECT_EQ(frontierSet(b), (std::set<Block*>{a, join}));
    EXPECT_TRUE(frontier(split).empty());
}

// A frontier may list a block twice: once from an edge, once from a child.
TEST_F(DominatorsTest, AFrontierMayListABlockTwice) {
    Block* x = block();
    Block* z = block();
    Block* y = block();
    entry->addEdge(x);
    entry->addEdge(y);
    x->addEdge(z);
    x->addEdge(y);
    z->addEdge(y);
    y->addEdge(exit);
    compute();
    EXPECT_EQ(y->immediateDominator, entry);
    EXPECT_EQ(frontier(z), std::vector<Block*>{y});
    EXPECT_EQ(frontier(x), (std::vector<Block*>{y, y}));
}

// A block ENTRY does not reach (a loop footer left without predecessors
// when the body always breaks) still points at the loop header. It has no
// number: the semidominator step passes its edge, and every result equals
// that of the same program without the edge.
TEST_F(DominatorsTest, AnUnreachedPredecessorIsSkippedInTheSemidominatorStep) {
    Block* pre = block();
    Block* h = block();
    Block* body = block();
    Block* footer = block();  // no predecessor
    Block* x = block();
    entry->addEdge(pre);
    pre->addEdge(h);
    h->addEdge(body);
    h->addEdge(x);
    body->addEdge(x);
    footer->addEdge(h);
    x->addEdge(exit);
    // Numbers a stale walk may have left in the unreached block.
    footer->dfsNumber[0] = 1;
    footer->immediateDominator = body;
    DominatorTree* tree = DominatorTree::init(*program, context);
    tree->compute();
    EXPECT_EQ(tree->blockCount(), 7);
    EXPECT_EQ(tree->reachedCount(), 6);
    EXPECT_EQ(tree->skippedPredecessorCount(), 1);
    EXPECT_FALSE(tree->isReached(footer));
    EXPECT_TRUE(tree->isReached(h));
    for (int32_t i = 1; i <= tree->reachedCount(); ++i) {
        EXPECT_NE(tree->vertexAt(i), footer);
        EXPECT_NE(tree->vertexAt(i), nullptr) << i;
    }
    tree->destroy();
    EXPECT_EQ(h->immediateDominator, pre);
    EXPECT_EQ(body->immediateDominator, h);
    EXPECT_EQ(x->immediateDominator, h);
    EXPECT_EQ(footer->immediateDominator, nullptr);
    EXPECT_TRUE(frontier(footer).empty());
    EXPECT_TRUE(children(footer).empty());
    EXPECT_TRUE(frontier(h).empty());
    EXPECT_EQ(frontier(body), std::vector<Block*>{x});

    footer->removeEdge(h);
    DominatorTree* again = DominatorTree::init(*program, context);
    again->compute();
    EXPECT_EQ(again->skippedPredecessorCount(), 0);
    again->destroy();
    EXPECT_EQ(h->immediateDominator, pre);
    EXPECT_EQ(x->immediateDominator, h);
    EXPECT_EQ(frontier(body), std::vector<Block*>{x});
}

// Random graphs (every block reached from ENTRY, extra edges anywhere,
// some blocks unreached with edges into reached ones): the immediate
// dominators and frontier sets equal the data-flow reference.
TEST_F(DominatorsTest, RandomGraphsMatchTheDataFlowDefinition) {
    std::mt19937 random(12345);
    for (int round = 0; round < 60; ++round) {
        TestIrContext local;
        IrProgram* p = IrProgram::create(local.ctx, 0, true);
        const int n = 2 + static_cast<int>(random() % 24);
        std::vector<Block*> blocks{p->entry};
        for (int k = 0; k < n; ++k) {
            Block* b = Block::create(local.ctx);
            p->insertBlockBefore(p->exit, b);
            blocks.push_back(b);
        }
        blocks.push_back(p->exit);
        // A spanning chain from ENTRY keeps most blocks reached; a few are
        // cut off.
        for (size_t k = 1; k < blocks.size(); ++k) {
            if (random() % 8 == 0 && k + 1 < blocks.size()) continue;
            blocks[random() % k]->addEdge(blocks[k]);
        }
        const int extra = static_cast<int>(random() % (2 * blocks.size()));
        for (int e = 0; e < extra; ++e) {
            Block* from = blocks[random() % (blocks.size() - 1)];
            Block* to = blocks[1 + random() % (blocks.size() - 1)];
            from->addEdge(to);
        }
        DominatorTree* tree = DominatorTree::init(*p, local.ctx);
        tree->compute();
        const Reference ref(*p);
        EXPECT_EQ(tree->reachedCount(), static_cast<int32_t>(ref.idom.size())) << round;
        tree->destroy();
        for (Block* b : blocks) {
            const bool reached = ref.idom.count(b) != 0;
            EXPECT_EQ(b->immediateDominator, reached ? ref.idom.at(b) : nullptr) << round;
            const std::vector<Block*> f = frontier(b);
            const std::set<Block*> got(f.begin(), f.end());
            EXPECT_EQ(got, ref.frontier.count(b) ? ref.frontier.at(b) : std::set<Block*>{})
                << round;
            // Children are exactly the blocks naming b as immediate
            // dominator, each once.
            std::multiset<Block*> expectedChildren;
            for (Block* c : blocks)
                if (ref.idom.count(c) && ref.idom.at(c) == b) expectedChildren.insert(c);
            const std::vector<Block*> kids = children(b);
            EXPECT_EQ(std::multiset<Block*>(kids.begin(), kids.end()), expectedChildren) << round;
        }
    }
}

// Depth-first preorder and postorder from ENTRY, successors in edge order,
// written here by recursion for the small graphs below.
struct ReferenceOrders {
    std::vector<Block*> pre{nullptr};
    std::vector<Block*> post{nullptr};
    std::set<Block*> seen;

    explicit ReferenceOrders(Block* entry) { visit(entry); }
    void visit(Block* b) {
        seen.insert(b);
        pre.push_back(b);
        for (uint32_t i = 0; i < b->successorCount(); ++i)
            if (!seen.count(b->successor(i))) visit(b->successor(i));
        post.push_back(b);
    }
};

// Paths from ENTRY (one block up to ten, ending in EXIT or not) as they are
// and with one change that makes them something else: an edge back to
// ENTRY or to an earlier block, an edge that skips ahead, an edge from a
// block ENTRY does not reach, a second successor leaving the path. Every
// result equals the references: tree, frontiers, children, orders, the
// numbers of the immediate dominators, reached blocks and the count of
// edges from unreached blocks into reached ones other than ENTRY.
TEST_F(DominatorsTest, PathsAndNearPathsMatchTheDefinition) {
    enum Change {
        NONE,
        BACK_TO_ENTRY,
        BACK,
        SKIP_AHEAD,
        FROM_UNREACHED,
        SECOND_SUCCESSOR,
        CHANGES
    };
    std::mt19937 random(2718);
    for (int round = 0; round < 400; ++round) {
        TestIrContext local;
        IrProgram* p = IrProgram::create(local.ctx, 0, true);
        const int length = 1 + static_cast<int>(random() % 10);
        const bool endsInExit = length > 1 && random() % 2 == 0;
        std::vector<Block*> path{p->entry};
        while (static_cast<int>(path.size()) < length - (endsInExit ? 1 : 0)) {
            Block* b = Block::create(local.ctx);
            p->insertBlockBefore(p->exit, b);
            path.push_back(b);
        }
        if (endsInExit) path.push_back(p->exit);
        for (size_t k = 1; k < path.size(); ++k) path[k - 1]->addEdge(path[k]);
        Block* outside = Block::create(local.ctx);
        p->insertBlockBefore(p->exit, outside);
        const auto change = static_cast<Change>(random() % CHANGES);
        const size_t last = path.size() - 1;
        const size_t k = random() % path.size();
        switch (change) {
            case NONE:
            case CHANGES: break;
            case BACK_TO_ENTRY: path[last]->addEdge(p->entry); break;
            case BACK: path[k]->addEdge(path[k == 0 ? 0 : 1 + random() % k]); break;
            case SKIP_AHEAD:
                if (k + 2 <= last) path[k]->addEdge(path[k + 2 + random() % (last - k - 1)]);
                break;
            case FROM_UNREACHED: outside->addEdge(path[k]); break;
            case SECOND_SUCCESSOR: path[k]->addEdge(outside); break;
        }
        DominatorTree* tree = DominatorTree::init(*p, local.ctx);
        tree->compute();
        const Reference ref(*p);
        const ReferenceOrders orders(p->entry);
        const int32_t reached = static_cast<int32_t>(ref.idom.size());
        ASSERT_EQ(tree->reachedCount(), reached) << round;
        ASSERT_EQ(static_cast<int32_t>(orders.pre.size()) - 1, reached) << round;
        int32_t skipped = 0;
        for (const auto& [b, idom] : ref.idom) {
            if (b == p->entry) continue;
            for (uint32_t i = 0; i < b->predecessorCount(); ++i)
                skipped += ref.idom.count(b->predecessor(i)) == 0 ? 1 : 0;
        }
        EXPECT_EQ(tree->skippedPredecessorCount(), skipped) << round;
        std::map<Block*, int32_t> number;
        for (int32_t i = 1; i <= reached; ++i) {
            EXPECT_EQ(tree->vertexAt(i), orders.pre[i]) << round << " " << i;
            EXPECT_EQ(tree->postorderAt(i), orders.post[i]) << round << " " << i;
            EXPECT_EQ(p->dfsPreorder()[i], orders.pre[i]) << round << " " << i;
            number[orders.pre[i]] = i;
        }
        for (int32_t i = 1; i <= reached; ++i) {
            Block* idom = ref.idom.at(orders.pre[i]);
            EXPECT_EQ(tree->dominatorNumber(i), idom == nullptr ? 0 : number.at(idom)) << round;
        }
        std::vector<Block*> all;
        for (Block* b = p->firstBlock(); b != nullptr; b = p->nextBlock(b)) all.push_back(b);
        for (Block* b : all) EXPECT_EQ(tree->isReached(b), ref.idom.count(b) != 0) << round;
        tree->destroy();
        for (Block* b : all) {
            const bool isReached = ref.idom.count(b) != 0;
            EXPECT_EQ(b->immediateDominator, isReached ? ref.idom.at(b) : nullptr) << round;
            const std::vector<Block*> f = frontier(b);
            EXPECT_EQ(std::set<Block*>(f.begin(), f.end()),
                      ref.frontier.count(b) ? ref.frontier.at(b) : std::set<Block*>{})
                << round;
            std::vector<Block*> expectedChildren;
            for (int32_t i = 1; i <= reached; ++i)
                if (ref.idom.at(orders.pre[i]) == b) expectedChildren.push_back(orders.pre[i]);
            EXPECT_EQ(children(b), expectedChildren) << round;
        }
    }
}

// A second computation rebuilds the tree and the frontiers: nothing is
// listed twice because of the first.
TEST_F(DominatorsTest, ASecondComputationStartsAfresh) {
    Block* a = block();
    Block* b = block();
    entry->addEdge(a);
    entry->addEdge(b);
    a->addEdge(exit);
    b->addEdge(exit);
    compute();
    compute();
    EXPECT_EQ(children(entry), (std::vector<Block*>{a, exit, b}));
    EXPECT_EQ(frontier(a), std::vector<Block*>{exit});
    // A changed graph changes the results.
    entry->removeEdge(b);
    a->addEdge(b);
    compute();
    EXPECT_EQ(b->immediateDominator, a);
    EXPECT_EQ(children(entry), std::vector<Block*>{a});
    EXPECT_EQ(frontier(b), std::vector<Block*>{exit});
}

// The program gets the preorder and postorder of the numbering; the
// reverse preorder is rebuilt from the new preorder.
TEST_F(DominatorsTest, TheOrdersGoToTheProgram) {
    Block* a = block();
    Block* b = block();
    entry->addEdge(b);
    entry->addEdge(a);
    a->addEdge(exit);
    b->addEdge(exit);
    // An order cached before the computation, built from other edges.
    Block** stale = program->reverseDfsPreorder();
    ASSERT_NE(stale, nullptr);
    DominatorTree* tree = DominatorTree::init(*program, context);
    tree->compute();
    Block** pre = program->dfsPreorder();
    ASSERT_EQ(program->preorderCount(), 4);
    EXPECT_EQ(pre[1], entry);
    EXPECT_EQ(pre[2], b);
    EXPECT_EQ(pre[3], exit);
    EXPECT_EQ(pre[4], a);
    for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(pre[i], tree->vertexAt(i));
    // Postorder: exit, b, a, entry.
    EXPECT_EQ(tree->postorderAt(1), exit);
    EXPECT_EQ(tree->postorderAt(2), b);
    EXPECT_EQ(tree->postorderAt(3), a);
    EXPECT_EQ(tree->postorderAt(4), entry);
    Block** reverse = program->reverseDfsPreorder();
    for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(reverse[i], pre[5 - i]);
    tree->destroy();
}

// Without numbers in place (ENTRY's is 0), the blocks get their old numbers
// back; with numbers in place, the new numbering stays.
TEST_F(DominatorsTest, NumbersAreRestoredOnlyWhenNoneWereInPlace) {
    Block* a = block();
    entry->addEdge(a);
    a->addEdge(exit);
    entry->dfsNumber[0] = 0;
    a->dfsNumber[0] = 0;
    exit->dfsNumber[0] = 0;
    compute();
    EXPECT_EQ(entry->dfsNumber[0], 0);
    EXPECT_EQ(a->dfsNumber[0], 0);
    EXPECT_EQ(a->immediateDominator, entry);
    entry->dfsNumber[0] = 9;
    a->dfsNumber[0] = 7;
    compute();
    EXPECT_EQ(entry->dfsNumber[0], 1);
    EXPECT_EQ(a->dfsNumber[0], 2);
    EXPECT_EQ(exit->dfsNumber[0], 3);
}

// Deep control flow needs no machine stack: a chain of 20000 blocks and a
// ladder whose path compression runs the whole depth.
TEST_F(DominatorsTest, DeepGraphsNeedNoRecursion) {
    const int depth = 20000;
    std::vector<Block*> chain{entry};
    for (int k = 0; k < depth; ++k) {
        Block* b = block();
        chain.back()->addEdge(b);
        chain.push_back(b);
    }
    chain.back()->addEdge(exit);
    // Edges from deep blocks back to shallow ones make compression walk far.
    chain[depth]->addEdge(chain[1]);
    chain[depth / 2]->addEdge(chain[2]);
    EXPECT_EQ(compute(), depth + 2);
    EXPECT_EQ(exit->immediateDominator, chain[depth]);
    EXPECT_EQ(chain[1]->immediateDominator, entry);
    EXPECT_EQ(chain[2]->immediateDominator, chain[1]);
    EXPECT_EQ(frontier(chain[depth]), std::vector<Block*>{chain[1]});
    EXPECT_EQ(frontierSet(chain[3]), (std::set<Block*>{chain[1], chain[2]}));
}

// The computation changes no block shape: the verifier is content after it.
TEST_F(DominatorsTest, TheVerifierPassesAfterTheComputation) {
    Block* a = block();
    Block* b = block();
    entry->addEdge(a);
    a->addEdge(b);
    b->addEdge(a);
    b->addEdge(exit);
    compute();
    std::string messages;
    IrTextSink sink{[](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
                    &messages};
    EXPECT_EQ(verifyProgram(*program, sink), 0) << messages;
}

}  // namespace
