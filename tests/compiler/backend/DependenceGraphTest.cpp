// The dependence graph of a block: which instruction pairs get which edge
// kind and latency, the nodes of definitions from other blocks, the
// re-linking of operands to the partial write that supplies them, the
// look-through of MIX, duplicate and index-load definers, the sequence, SR,
// index-load, export-allocation and kill edges, and the release of the
// graph; then the graph of every block of the driver's programs in SSA form,
// which must be free of cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TargetTestHost.h"
#include "compiler/backend/DependenceGraph.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::test {
namespace {

constexpr uint32_t CROSSES_BLOCKS = 0x20;
constexpr WriteMask WRITE_MASK_XY = 0x01010000;
constexpr WriteMask WRITE_MASK_XZ = 0x01000100;
constexpr Swizzle SWIZZLE_XYZ = 0x04020100;
constexpr Swizzle SWIZZLE_Y = 0x04040401;

// The edges from `from` to `to` of `kind`.
std::vector<DependenceEdge*> edgesBetween(const ScheduleNode* from, const ScheduleNode* to,
                                          int32_t kind) {
    std::vector<DependenceEdge*> found;
    for (uint32_t e = 0; e < from->successors->size(); ++e) {
        DependenceEdge* edge = from->successors->get<DependenceEdge>(e);
        if (edge->to == to && edge->kind == kind) found.push_back(edge);
    }
    return found;
}

// Whether the edges among `nodes` and `externals` allow an order in which
// every edge's `from` comes before its `to` (Kahn's algorithm).
bool isAcyclic(const PoolVector<ScheduleNode*>& nodes, const PoolVector<ScheduleNode*>& externals) {
    std::map<const ScheduleNode*, uint32_t> pending;
    std::vector<const ScheduleNode*> ready;
    size_t total = 0;
    for (const PoolVector<ScheduleNode*>* list : {&nodes, &externals}) {
        for (const ScheduleNode* n : *list) {
            pending[n] = n->predecessors->size();
            if (n->predecessors->size() == 0) ready.push_back(n);
            ++total;
        }
    }
    size_t ordered = 0;
    while (!ready.empty()) {
        const ScheduleNode* n = ready.back();
        ready.pop_back();
        ++ordered;
        for (uint32_t e = 0; e < n->successors->size(); ++e) {
            const ScheduleNode* to = n->successors->get<DependenceEdge>(e)->to;
            if (--pending[to] == 0) ready.push_back(to);
        }
    }
    return ordered == total;
}

// The base model's answers: latency 1, position exports are special.
class PlainModel final : public SchedulingModel {
public:
    PlainModel() : SchedulingModel(nullptr) {}
    bool canIssue(const IrInstruction&) override { return true; }
    void issue(IrInstruction&) override {}
};

class DependenceGraphTest : public RuleFixture {
protected:
    DependenceGraph graph{context, nullptr, nullptr};

    ScheduleNode* node(const IrInstruction* instruction) { return graph.nodeOf(*instruction); }
    // The Varrow secondary model and the Varrow target's answers.
    void useVarrow() {
        graph.setModels(&model, &secondary);
        graph.setTarget(&target);
    }
    IrInstruction* withDestination(IrInstruction* instruction, uint32_t kind, int32_t number = 0) {
        instruction->operand(0).kind = kind;
        instruction->operand(0).number = number;
        return instruction;
    }
    IrInstruction* outputWrite(IrInstruction* value, uint32_t kind, int32_t number) {
        IrInstruction* write = withDestination(op(OP_MOV, {value}), kind, number);
        write->flags[0] |= INSTR_OUTPUT_WRITE | INSTR_FIXED_POSITION;
        return write;
    }
    IrInstruction* kill(IrInstruction* a, IrInstruction* b) {
        return withDestination(op(OP_KILLE_V, {a, b}), REGTYPE_KN);
    }
    size_t count(const IrInstruction* from, const IrInstruction* to, int32_t kind) {
        return edgesBetween(node(from), node(to), kind).size();
    }

    TestTargetHost host;
    VarrowTarget target{false, host};
    PlainModel model;
    VarrowSecondaryModel secondary{nullptr};
};

TEST_F(DependenceGraphTest, FirstNodeIsNotTakenForNoNode) {
    IrInstruction* a = op(OP_MOV, {leaf()});
    IrInstruction* b = op(OP_MUL_V, {a, a});
    graph.build(*body);
    ASSERT_EQ(graph.nodes.size(), 2u);
    EXPECT_EQ(graph.nodes[0]->instruction, a);
    EXPECT_EQ(graph.nodes[0]->position, 0);
    EXPECT_EQ(scheduleNodeWord(*a), 1u);
    EXPECT_EQ(scheduleNodeWord(*b), 2u);
    // The first instruction's value comes from its node, not from an
    // external node standing for it.
    EXPECT_EQ(node(a), graph.nodes[0]);
    EXPECT_EQ(edgesBetween(node(a), node(b), DEP_DATA).size(), 2u);
    for (ScheduleNode* external : graph.externalNodes) EXPECT_NE(external->instruction, a);
}

TEST_F(DependenceGraphTest, DataEdgesCarryOperandAndComponents) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_ADD_V, {x, x});
    IrInstruction* b = op(OP_MUL_V, {a, x});
    link(b, 1, a, SWIZZLE_Y);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    const std::vector<DependenceEdge*> edges = edgesBetween(node(a), node(b), DEP_DATA);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->latency, 1);
    EXPECT_EQ(edges[0]->sourceIndex, 1);
    EXPECT_EQ(edges[0]->subIndex, 0);
    EXPECT_EQ(edges[0]->channels(), 0x00000100u);  // y only
    EXPECT_EQ(node(a)->successors->size(), 1u);
    EXPECT_EQ(node(b)->predecessors->size(), 2u);  // from a and from the leaf
}

TEST_F(DependenceGraphTest, LeafWithoutNodeIsOneSharedExternalNode) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_ADD_V, {x, x});
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    EXPECT_EQ(scheduleNodeWord(*x), 0u);
    ASSERT_EQ(graph.externalNodes.size(), 1u);
    ScheduleNode* external = graph.externalNodes[0];
    EXPECT_EQ(external->instruction, x);
    EXPECT_EQ(external->issueCycle, 0);
    EXPECT_EQ(edgesBetween(external, node(a), DEP_DATA).size(), 1u);
    EXPECT_EQ(edgesBetween(external, node(b), DEP_DATA).size(), 2u);
}

TEST_F(DependenceGraphTest, DefinitionInAnotherBlockGetsExternalNode) {
    IrInstruction* a = op(OP_MOV, {leaf()});
    Block* next = Block::create(context);
    program->insertBlockAfter(body, next);
    IrInstruction* u1 = next->appendInstruction(IrInstruction::create(OP_MOV, context));
    IrInstruction* u2 = next->appendInstruction(IrInstruction::create(OP_ADD_V, context));
    link(u1, 1, a);
    link(u2, 1, a);
    link(u2, 2, u1);
    graph.build(*next);
    ASSERT_EQ(graph.nodes.size(), 2u);
    ASSERT_EQ(graph.externalNodes.size(), 1u);
    EXPECT_EQ(graph.externalNodes[0]->instruction, a);
    EXPECT_EQ(edgesBetween(graph.externalNodes[0], node(u1), DEP_DATA).size(), 1u);
    EXPECT_EQ(edgesBetween(graph.externalNodes[0], node(u2), DEP_DATA).size(), 1u);
    EXPECT_EQ(edgesBetween(node(u1), node(u2), DEP_DATA).size(), 1u);
    EXPECT_EQ(scheduleNodeWord(*a), 0u);
}

TEST_F(DependenceGraphTest, ProgramOrderChainWithoutFreeOrder) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_MOV, {x});
    IrInstruction* c = op(OP_MOV, {x});
    graph.build(*body);
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, c}}) {
        const std::vector<DependenceEdge*> edges = edgesBetween(node(from), node(to), DEP_ORDER);
        ASSERT_EQ(edges.size(), 1u);
        EXPECT_EQ(edges[0]->latency, 1);
    }
    EXPECT_TRUE(edgesBetween(node(a), node(c), DEP_ORDER).empty());

    graph.release();
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    for (ScheduleNode* n : graph.nodes) EXPECT_EQ(n->successors->size(), 0u);
}

TEST_F(DependenceGraphTest, OrderChainBreaksBehindCategoryOne) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* mark = emit(OP_MEMEXPORT_MARK);
    IrInstruction* b = op(OP_MOV, {x});
    EXPECT_FALSE(hasNoScheduleNode(*mark));
    graph.build(*body);
    ASSERT_EQ(graph.nodes.size(), 3u);
    EXPECT_EQ(edgesBetween(node(a), node(mark), DEP_ORDER).size(), 1u);
    EXPECT_TRUE(edgesBetween(node(mark), node(b), DEP_ORDER).empty());
    EXPECT_EQ(node(mark)->successors->size(), 0u);
    // A value of a category-1 instruction is ready at once.
    EXPECT_EQ(graph.edgeLatency(*mark, *b, DEP_DATA), 0);
}

// Two writers of the index register A0 and a reader of the first.
TEST_F(DependenceGraphTest, OrderedRegisterWritersGetOutputAndAntiEdges) {
    for (bool laterReadsEarlier : {false, true}) {
        SCOPED_TRACE(laterReadsEarlier);
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* first = op(OP_MOV, {x});
        IrInstruction* reader = op(OP_MOV, {first});
        IrInstruction* second = op(OP_ADD_V, {x, laterReadsEarlier ? first : x});
        for (IrInstruction* writer : {first, second}) {
            writer->operand(0).kind = REGTYPE_A;
            writer->operand(0).number = 0;
        }
        EXPECT_TRUE(writesOrderedRegister(*first));
        EXPECT_FALSE(writesOrderedRegister(*reader));
        enable({OPTION_SCHEDULE_FREE_ORDER});
        graph.build(*body);
        const std::vector<DependenceEdge*> output =
            edgesBetween(node(first), node(second), DEP_ORDER);
        EXPECT_EQ(output.size(), laterReadsEarlier ? 0u : 1u);
        if (!output.empty()) {
            EXPECT_EQ(output[0]->latency, 1);
        }
        const std::vector<DependenceEdge*> anti =
            edgesBetween(node(reader), node(second), DEP_ANTI);
        ASSERT_EQ(anti.size(), 1u);
        EXPECT_EQ(anti[0]->latency, 0);
        // The later writer reads nothing that a later write overwrites.
        EXPECT_EQ(node(second)->successors->size(), 0u);
        graph.release();
    }
}

// Many ordered registers in one block, each written, read and written
// again: every register's writers and reader are ordered among themselves
// and nothing orders the registers against each other, however many there
// are.
TEST_F(DependenceGraphTest, EveryOrderedRegisterKeepsItsOwnWriters) {
    for (int32_t registers : {1, 15, 16, 17, 40}) {
        SCOPED_TRACE(registers);
        newProgram();
        IrInstruction* x = leaf();
        std::vector<IrInstruction*> first, reader, second;
        for (int32_t r = 0; r < registers; ++r)
            first.push_back(withDestination(op(OP_MOV, {x}), REGTYPE_A, r));
        for (int32_t r = 0; r < registers; ++r) reader.push_back(op(OP_MOV, {first[r]}));
        for (int32_t r = 0; r < registers; ++r)
            second.push_back(withDestination(op(OP_ADD_V, {x, x}), REGTYPE_A, r));
        enable({OPTION_SCHEDULE_FREE_ORDER});
        graph.build(*body);
        for (int32_t r = 0; r < registers; ++r) {
            EXPECT_EQ(count(first[r], second[r], DEP_ORDER), 1u) << "register " << r;
            EXPECT_EQ(count(reader[r], second[r], DEP_ANTI), 1u) << "register " << r;
            // The first writer's only other successor is its reader.
            EXPECT_EQ(node(first[r])->successors->size(), 2u) << "register " << r;
            EXPECT_EQ(node(reader[r])->successors->size(), 1u) << "register " << r;
            EXPECT_EQ(node(second[r])->successors->size(), 0u) << "register " << r;
        }
        graph.release();
    }
}

TEST_F(DependenceGraphTest, ReadThroughPartialWriteIsRelinked) {
    IrInstruction* x = leaf();
    IrInstruction* full = op(OP_MOV, {x});
    IrInstruction* part = op(OP_MOV, {x});
    part->operand(0).selector = WRITE_MASK_X;
    part->setPreviousValueOperand(full, true, context);
    IrInstruction* user = op(OP_MOV, {part});
    link(user, 1, part, SWIZZLE_Y);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    // The partial write supplies none of y: the user reads the full write.
    EXPECT_EQ(user->operand(1).definition, full);
    const std::vector<DependenceEdge*> edges = edgesBetween(node(full), node(user), DEP_DATA);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->channels(), 0x00000100u);
    EXPECT_TRUE(edgesBetween(node(part), node(user), DEP_DATA).empty());
    // The previous-value operand orders the two writes (options 46, 47 off).
    const std::vector<DependenceEdge*> partial = edgesBetween(node(full), node(part), DEP_PARTIAL);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0]->latency, 0);
    EXPECT_EQ(partial[0]->channels(), 0x00000001u);
    expectUseCountsConsistent();
}

TEST_F(DependenceGraphTest, OverlappingPartialWritesKeepOrder) {
    IrInstruction* x = leaf();
    IrInstruction* older = op(OP_MOV, {x});
    older->operand(0).selector = WRITE_MASK_XZ;
    IrInstruction* newer = op(OP_MOV, {x});
    newer->operand(0).selector = WRITE_MASK_XY;
    newer->setPreviousValueOperand(older, true, context);
    IrInstruction* user = op(OP_MOV, {newer});
    link(user, 1, newer, SWIZZLE_XYZ);
    enable({OPTION_SCHEDULE_FREE_ORDER, 46, 47});
    graph.build(*body);
    const std::vector<DependenceEdge*> fromNewer = edgesBetween(node(newer), node(user), DEP_DATA);
    const std::vector<DependenceEdge*> fromOlder = edgesBetween(node(older), node(user), DEP_DATA);
    ASSERT_EQ(fromNewer.size(), 1u);
    ASSERT_EQ(fromOlder.size(), 1u);
    EXPECT_EQ(fromNewer[0]->channels(), 0x00000101u);  // x, y
    EXPECT_EQ(fromOlder[0]->channels(), 0x00010000u);  // z
    // Both write x: the older write comes before the newer.
    const std::vector<DependenceEdge*> order = edgesBetween(node(older), node(newer), DEP_PARTIAL);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0]->channels(), 0x00000001u);
    // With options 46 and 47 the previous-value operand makes no edge of
    // its own: the newer write has the leaf's data edge and the order edge.
    EXPECT_EQ(node(newer)->predecessors->size(), 2u);
}

// A partial write reads the channels it keeps from its previous value's
// register whenever its chain is left as it is: with the scheduler's
// registers and either the chains kept (option 47 off) or a value that
// crosses blocks (its chain is never rebuilt). It then waits a cycle for its
// previous value even when that value writes none of the channels kept;
// issued in one group with it, emission moved the previous value into
// another register, away from its readers in other blocks. Only a chain
// rebuilt into one register leaves the previous value without an edge.
TEST_F(DependenceGraphTest, PartialWriteWaitsForThePreviousValueItReads) {
    struct Case {
        const char* name;
        bool crosses;
        std::vector<int> options;
        bool dataEdge;     // the previous value feeds the kept y
        bool partialEdge;  // the previous value orders the write
    };
    const std::vector<Case> cases = {
        {"crossing, chains rebuilt", true, {46, 47}, true, true},
        {"local, chains rebuilt", false, {46, 47}, false, false},
        {"crossing, chains kept", true, {46}, true, true},
        {"local, chains kept", false, {46}, true, true},
        {"registers bound later", true, {47}, false, true},
    };
    constexpr Swizzle SWIZZLE_Y_ONLY = 0x04040104;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IrInstruction* x = leaf();
        IrInstruction* older = op(OP_MOV, {x});
        older->operand(0).selector = WRITE_MASK_XY;
        IrInstruction* middle = op(OP_MOV, {x});
        middle->operand(0).selector = WRITE_MASK_W;
        middle->setPreviousValueOperand(older, true, context).selector = SWIZZLE_Y_ONLY;
        IrInstruction* newer = op(OP_MOV, {x});
        newer->operand(0).selector = WRITE_MASK_X;
        newer->setPreviousValueOperand(middle, true, context).selector = SWIZZLE_Y_ONLY;
        if (c.crosses) newer->flags[0] |= CROSSES_BLOCKS;
        t.options = {OPTION_SCHEDULE_FREE_ORDER};
        t.options.insert(t.options.end(), c.options.begin(), c.options.end());
        graph.build(*body);
        const std::vector<DependenceEdge*> data = edgesBetween(node(middle), node(newer), DEP_DATA);
        ASSERT_EQ(data.size(), c.dataEdge ? 1u : 0u);
        if (c.dataEdge) {
            EXPECT_EQ(data[0]->channels(), 0x00000100u);  // y
            EXPECT_EQ(data[0]->latency, 1);
        }
        // The walk stops at the previous value: nothing reaches past it.
        EXPECT_TRUE(edgesBetween(node(older), node(newer), DEP_DATA).empty());
        EXPECT_EQ(edgesBetween(node(middle), node(newer), DEP_PARTIAL).size(),
                  c.partialEdge ? 1u : 0u);
        graph.release();
    }
}

TEST_F(DependenceGraphTest, PartialWritesOfOneOperandFormOneGroup) {
    IrInstruction* x = leaf();
    IrInstruction* older = op(OP_MOV, {x});
    older->operand(0).selector = WRITE_MASK_XZ;
    IrInstruction* newer = op(OP_MOV, {x});
    newer->operand(0).selector = WRITE_MASK_XY;
    newer->setPreviousValueOperand(older, true, context);
    IrInstruction* user = op(OP_MOV, {newer});
    link(user, 1, newer, SWIZZLE_XYZ);
    IrInstruction* alone = op(OP_MOV, {user});
    exportValue(alone);
    enable({OPTION_SCHEDULE_FREE_ORDER, 46, 47});
    graph.build(*body);
    graph.buildRegisterGroups();
    auto* group = node(older)->group;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(node(newer)->group, group);
    EXPECT_EQ(group->members, 2);
    EXPECT_EQ(group->registerNumber, -1);
    EXPECT_EQ(group->firstIssueCycle, 0x7fffffff);
    const uint8_t components[4] = {1, 1, 1, 0};
    const int32_t counts[4] = {2, 1, 1, 0};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(group->components[c], components[c]) << c;
        EXPECT_EQ(group->memberComponents[c], counts[c]) << c;
    }
    // A value with a single writer in every operand gets no group.
    EXPECT_EQ(node(user)->group, nullptr);
    EXPECT_EQ(node(alone)->group, nullptr);
    graph.release();
    EXPECT_EQ(group->members, 0);
}

TEST(RegisterGroup, AddAndRemoveMembers) {
    RegisterGroup group;
    group.addMember(0x00000101u);  // x, y
    group.addMember(0x01000001u);  // x, w
    EXPECT_EQ(group.members, 2);
    const int32_t both[4] = {2, 1, 0, 1};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(group.memberComponents[c], both[c]) << c;
    group.removeMember(0x00000101u);
    EXPECT_EQ(group.members, 1);
    const uint8_t left[4] = {1, 0, 0, 1};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(group.components[c], left[c]) << c;
        EXPECT_EQ(group.memberComponents[c], left[c]) << c;
    }
}

TEST_F(DependenceGraphTest, PhisAndInitialDefinitionsGetNoNode) {
    IrInstruction* x = leaf();
    IrInstruction* phi = emit(OP_PHI);
    IrInstruction* a = op(OP_MOV, {x});
    EXPECT_TRUE(hasNoScheduleNode(*phi));
    EXPECT_TRUE(hasNoScheduleNode(*x));
    EXPECT_FALSE(hasNoScheduleNode(*a));
    graph.build(*body);
    ASSERT_EQ(graph.nodes.size(), 1u);
    EXPECT_EQ(scheduleNodeWord(*phi), 0u);
    EXPECT_EQ(scheduleNodeWord(*x), 0u);
}

TEST_F(DependenceGraphTest, LatencyRules) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_MOV, {a});
    EXPECT_EQ(graph.edgeLatency(*a, *b, DEP_DATA), 1);
    EXPECT_EQ(graph.edgeLatency(*a, *b, DEP_ORDER), 1);
    for (int32_t kind : {DEP_ANTI, DEP_PARTIAL, DEP_SEQUENCE, DEP_INDEX_LAST, DEP_SR})
        EXPECT_EQ(graph.edgeLatency(*a, *b, kind), 0) << kind;
}

TEST_F(DependenceGraphTest, ReleaseClearsEveryNodeWord) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_ADD_V, {a, x});
    exportValue(b);
    graph.build(*body);
    EXPECT_NE(scheduleNodeWord(*a), 0u);
    // A stale word from an earlier graph does not survive the next build.
    setScheduleNodeWord(*x, 7);
    graph.release();
    graph.build(*body);
    EXPECT_EQ(scheduleNodeWord(*x), 0u);
    graph.release();
    EXPECT_TRUE(graph.nodes.empty());
    EXPECT_TRUE(graph.externalNodes.empty());
    for (IrInstruction* i = body->firstInstruction(); i != body->endMarker();
         i = IrInstruction::fromNode(i->next))
        EXPECT_EQ(scheduleNodeWord(*i), 0u);
}

// What a graph holds, by instruction rather than by node address: every
// node's fields that build sets or the scheduler changes, and its edges.
std::vector<std::string> describeGraph(const DependenceGraph& graph) {
    std::vector<std::string> lines;
    for (const PoolVector<ScheduleNode*>* list : {&graph.nodes, &graph.externalNodes}) {
        for (const ScheduleNode* n : *list) {
            lines.push_back(
                "node " + std::to_string(n->instruction->id) + " at " +
                std::to_string(n->position) + " issue " + std::to_string(n->issueCycle) +
                " ready " + std::to_string(n->readyCycle) + " pending " +
                std::to_string(n->pendingPredecessors) + " height " + std::to_string(n->height) +
                " depth " + std::to_string(n->depth) + " uses " +
                std::to_string(n->remainingUses[0]) + " unit " + std::to_string(n->unitClass) +
                " flags " + std::to_string(n->critical) + std::to_string(n->deferred) +
                std::to_string(n->scalarSplit) + std::to_string(n->feedsKill) +
                std::to_string(n->flexible) + " links " + std::to_string(n->prev != nullptr) +
                std::to_string(n->next != nullptr) + std::to_string(n->list != nullptr) +
                std::to_string(n->group != nullptr) + std::to_string(n->keptFrom != nullptr) +
                std::to_string(n->chainNext != 0));
            for (uint32_t e = 0; e < n->successors->size(); ++e) {
                const DependenceEdge* edge = n->successors->get<DependenceEdge>(e);
                lines.push_back("  to " + std::to_string(edge->to->instruction->id) + " kind " +
                                std::to_string(edge->kind) + " latency " +
                                std::to_string(edge->latency) + " channels " +
                                std::to_string(edge->channels()));
            }
            lines.push_back("  predecessors " + std::to_string(n->predecessors->size()));
        }
    }
    return lines;
}

// Nodes are used again from block to block: a graph built after another
// block's release holds what a fresh graph of that block holds, with none
// of the scheduling state the earlier block's nodes were given.
TEST_F(DependenceGraphTest, GraphBuiltAfterAReleaseEqualsAFreshGraph) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_ADD_V, {a, x});
    IrInstruction* c = op(OP_MUL_V, {b, a});
    exportValue(c);
    Block* next = Block::create(context);
    program->insertBlockAfter(body, next);
    IrInstruction* u1 = next->appendInstruction(IrInstruction::create(OP_MOV, context));
    IrInstruction* u2 = next->appendInstruction(IrInstruction::create(OP_ADD_V, context));
    link(u1, 1, a);
    link(u2, 1, b);
    link(u2, 2, u1);

    DependenceGraph fresh{context, nullptr, nullptr};
    fresh.build(*next);
    const std::vector<std::string> expected = describeGraph(fresh);
    fresh.release();
    // Two nodes and two external nodes, with a data and an order edge
    // between the nodes and a data edge from each external node.
    ASSERT_EQ(expected.size(), 12u);

    graph.build(*body);
    ASSERT_GE(graph.nodes.size() + graph.externalNodes.size(), 4u);
    for (PoolVector<ScheduleNode*>* list : {&graph.nodes, &graph.externalNodes}) {
        for (ScheduleNode* n : *list) {
            // What scheduling the block leaves in its nodes.
            n->issueCycle = 5;
            n->readyCycle = 4;
            n->pendingPredecessors = 3;
            n->height = n->depth = 9;
            n->remainingUses[0] = 2;
            n->unitClass = 1;
            n->critical = n->deferred = n->scalarSplit = n->feedsKill = n->flexible = 1;
            n->prev = n->next = n->keptFrom = n;
            n->chainNext = 1;
        }
    }
    graph.release();
    graph.build(*next);
    EXPECT_EQ(describeGraph(graph), expected);
}

TEST_F(DependenceGraphTest, ResultsWithoutNodeGetFreshVirtualRegisters) {
    struct Case {
        const char* name;
        bool schedulerRegisters;
        uint32_t flags;
        bool fresh;
    };
    const Case cases[] = {
        {"crossing", true, CROSSES_BLOCKS, true},
        {"local, registers bound by the scheduler", true, 0, false},
        {"local, no scheduler registers", false, 0, true},
        {"fixed register", false, CROSSES_BLOCKS | INSTR_FIXED_POSITION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        t.options.clear();
        IrInstruction* phi = emit(OP_PHI);
        phi->flags[0] |= c.flags;
        phi->operand(0).number = 5;
        ASSERT_TRUE(phi->hasRegisterResult());
        if (c.schedulerRegisters) enable({OPTION_SCHEDULER_REGISTERS});
        context.virtualRegisterCounter = 100;
        graph.build(*body);
        EXPECT_TRUE(graph.nodes.empty());
        EXPECT_EQ(phi->operand(0).number, c.fresh ? 100 : 5);
        EXPECT_EQ(phi->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
        EXPECT_EQ(context.virtualRegisterCounter, c.fresh ? 101 : 100);
        graph.release();
    }
    // An input declaration keeps the number that names its input register.
    newProgram();
    t.options.clear();
    IrInstruction* input = leaf();
    input->flags[0] |= CROSSES_BLOCKS;
    input->operand(0).kind = REGTYPE_R;
    input->operand(0).number = 3;
    ASSERT_TRUE(input->hasRegisterResult());
    ASSERT_TRUE(hasNoScheduleNode(*input));
    context.virtualRegisterCounter = 100;
    graph.build(*body);
    EXPECT_EQ(input->operand(0).number, 3);
    EXPECT_EQ(context.virtualRegisterCounter, 100);
}

// u reads y of a MIX whose x comes from a and whose y comes from b: the
// value of b reaches u through operand 2 of the MIX.
TEST_F(DependenceGraphTest, MixIsLookedThroughWithSubIndex) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_MOV, {x});
    IrInstruction* mix = emit(OP_MIX);
    mix->srcCount = 2;
    link(mix, 1, a, makeSelector(0, 4, 4, 4));
    link(mix, 2, b, makeSelector(4, 1, 4, 4));
    IrInstruction* u = op(OP_MOV, {mix});
    link(u, 1, mix, SWIZZLE_Y);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    const std::vector<DependenceEdge*> direct = edgesBetween(node(mix), node(u), DEP_DATA);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0]->subIndex, 0);
    const std::vector<DependenceEdge*> through = edgesBetween(node(b), node(u), DEP_DATA);
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(through[0]->sourceIndex, 1);
    EXPECT_EQ(through[0]->subIndex, 2);
    EXPECT_EQ(through[0]->channels(), 0x00000100u);  // y
    // The latency is the one from b to the MIX it feeds.
    EXPECT_EQ(through[0]->latency, 0);
    // a supplies only x of the MIX, which u does not read.
    EXPECT_TRUE(edgesBetween(node(a), node(u), DEP_DATA).empty());
}

// A MIX of a duplicate is looked through to the duplicate's sources.
TEST_F(DependenceGraphTest, MixOfDuplicateIsLookedThroughToItsSources) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* dup = op(OP_DUP1, {a});
    IrInstruction* mix = emit(OP_MIX);
    mix->srcCount = 1;
    link(mix, 1, dup);
    IrInstruction* u = op(OP_MOV, {mix});
    link(u, 1, mix, makeSelector(0, 1, 4, 4));
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    const std::vector<DependenceEdge*> through = edgesBetween(node(a), node(u), DEP_DATA);
    ASSERT_EQ(through.size(), 1u);
    EXPECT_EQ(through[0]->sourceIndex, 1);
    EXPECT_EQ(through[0]->subIndex, 1);
    EXPECT_EQ(through[0]->channels(), 0x00000101u);  // x, y
    EXPECT_EQ(through[0]->latency, 1);               // a is no fetch
    // Not through the MIX's own operand.
    EXPECT_TRUE(edgesBetween(node(dup), node(u), DEP_DATA).empty());
    EXPECT_EQ(edgesBetween(node(mix), node(u), DEP_DATA).size(), 1u);
}

TEST_F(DependenceGraphTest, ResourceIndexLoadIsLookedThroughWhenTheTargetAsks) {
    for (bool varrow : {false, true}) {
        SCOPED_TRACE(varrow);
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* v = op(OP_MOV, {x});
        IrInstruction* load = withDestination(op(OP_INDEX_LOAD, {v}), REGTYPE_TBI);
        ASSERT_TRUE(load->isResourceIndexLoad());
        IrInstruction* u = op(OP_ADD_V, {load, x});
        enable({OPTION_SCHEDULE_FREE_ORDER});
        if (varrow) useVarrow();
        graph.build(*body);
        const std::vector<DependenceEdge*> through = edgesBetween(node(v), node(u), DEP_DATA);
        ASSERT_EQ(through.size(), varrow ? 1u : 0u);
        if (varrow) {
            EXPECT_EQ(through[0]->sourceIndex, 1);
            EXPECT_EQ(through[0]->subIndex, 1);
        }
        graph.release();
    }
}

// Through a MIX, an operand of the MIX is re-linked past a partial write
// only when the MIX itself reads nothing that the partial write supplies.
TEST_F(DependenceGraphTest, LookThroughRelinksOnlyWhenTheMixLosesNothing) {
    for (bool mixReadsX : {true, false}) {
        SCOPED_TRACE(mixReadsX);
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* full = op(OP_MOV, {x});
        IrInstruction* part = op(OP_MOV, {x});
        part->operand(0).selector = WRITE_MASK_X;
        part->setPreviousValueOperand(full, true, context);
        IrInstruction* mix = emit(OP_MIX);
        mix->srcCount = 1;
        link(mix, 1, part, mixReadsX ? SWIZZLE_IDENTITY : makeSelector(4, 1, 2, 3));
        IrInstruction* u = op(OP_MOV, {mix});
        link(u, 1, mix, SWIZZLE_Y);
        enable({OPTION_SCHEDULE_FREE_ORDER});
        graph.build(*body);
        EXPECT_EQ(mix->operand(1).definition, mixReadsX ? part : full);
        const std::vector<DependenceEdge*> through = edgesBetween(node(full), node(u), DEP_DATA);
        ASSERT_EQ(through.size(), 1u);
        EXPECT_EQ(through[0]->subIndex, 1);
        EXPECT_EQ(through[0]->channels(), 0x00000100u);
        EXPECT_TRUE(edgesBetween(node(part), node(u), DEP_DATA).empty());
        expectUseCountsConsistent();
        graph.release();
    }
}

// s1 and s2 write SR 0; r reads s1 between them.
TEST_F(DependenceGraphTest, SrWritersAndTheirReadersKeepOrder) {
    for (bool lastSource : {false, true}) {
        SCOPED_TRACE(lastSource);
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* s1 = withDestination(op(OP_MOV, {x}), REGTYPE_SR);
        IrInstruction* r = lastSource ? op(OP_ADD_V, {x, s1}) : op(OP_ADD_V, {s1, x});
        IrInstruction* s2 = withDestination(op(OP_MOV, {x}), REGTYPE_SR);
        IrInstruction* after = op(OP_MOV, {s1});
        enable({OPTION_SCHEDULE_FREE_ORDER});
        graph.build(*body);
        EXPECT_EQ(count(s1, r, DEP_SR), 1u);
        EXPECT_EQ(count(s1, s2, DEP_SR), 1u);
        // A reader after the second writer follows the latest writer.
        EXPECT_EQ(count(s2, after, DEP_SR), 1u);
        EXPECT_EQ(count(s1, after, DEP_SR), 0u);
        // The reader comes before the next writer; the last source is not
        // looked at for that, but the anti edge of the register is there.
        EXPECT_EQ(count(r, s2, DEP_SR), lastSource ? 0u : 1u);
        EXPECT_EQ(count(r, s2, DEP_ANTI), 1u);
        EXPECT_EQ(edgesBetween(node(s1), node(s2), DEP_SR)[0]->latency, 0);
        EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes));
        graph.release();
    }
}

// u writes ORI (register-relative) from two resource index loads, a plain
// value v and a value w that needs the first index load.
TEST_F(DependenceGraphTest, IndexLoadsOfRelativeDestinationComeLast) {
    IrInstruction* x = leaf();
    IrInstruction* load1 = withDestination(op(OP_INDEX_LOAD, {x}), REGTYPE_TBI);
    IrInstruction* load2 = withDestination(op(OP_INDEX_LOAD, {x}), REGTYPE_CBI);
    IrInstruction* v = op(OP_MOV, {x});
    IrInstruction* w = op(OP_MOV, {load1});
    IrInstruction* u = withDestination(op(OP_ADD_V, {load1, load2}), REGTYPE_ORI);
    ASSERT_EQ(u->appendSource(v, context), 3);
    ASSERT_EQ(u->appendSource(w, context), 4);
    ASSERT_TRUE(isRegisterRelativeCode(u->operandRelativeMode(0)));
    enable({OPTION_SCHEDULE_FREE_ORDER});
    graph.build(*body);
    for (const IrInstruction* load : {load1, load2}) {
        const std::vector<DependenceEdge*> edges =
            edgesBetween(node(v), node(load), DEP_INDEX_LAST);
        ASSERT_EQ(edges.size(), 1u);
        EXPECT_EQ(edges[0]->latency, 0);
    }
    // The two index loads do not wait for each other.
    EXPECT_EQ(count(load1, load2, DEP_INDEX_LAST), 0u);
    EXPECT_EQ(count(load2, load1, DEP_INDEX_LAST), 0u);
    // w needs load1 and so stays after it; it may still go before load2.
    EXPECT_EQ(count(w, load1, DEP_INDEX_LAST), 0u);
    EXPECT_EQ(count(w, load2, DEP_INDEX_LAST), 1u);
    EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes));
    // An index load is not relatively addressed itself: nothing waits for
    // w's input.
    EXPECT_EQ(node(load1)->predecessors->size() + node(load2)->predecessors->size(), 5u);
}

TEST_F(DependenceGraphTest, GradientAndExportGroupSequences) {
    IrInstruction* x = leaf();
    IrInstruction* early = op(OP_SAMPLE_102, {x});
    IrInstruction* computation = op(OP_ADD_V, {x, x});
    IrInstruction* g1 = op(OP_SETGRADIENTH, {x});
    IrInstruction* g2 = op(OP_SETGRADIENTV, {x});
    IrInstruction* e1 = emit(OP_EXPORT_GROUP_POS);
    IrInstruction* e2 = emit(OP_MEMEXPORT_MARK);
    IrInstruction* late = op(OP_SAMPLE_102, {x});
    IrInstruction* output = op(OP_ADD_V, {x, x});
    output->flags[0] |= INSTR_OUTPUT_WRITE;
    enable({OPTION_SCHEDULE_FREE_ORDER});
    useVarrow();
    graph.build(*body);
    EXPECT_EQ(count(g1, g2, DEP_SEQUENCE), 1u);
    EXPECT_EQ(count(e1, e2, DEP_SEQUENCE), 1u);
    // A computation goes before the nearest later gradient instruction.
    EXPECT_EQ(count(computation, g1, DEP_SEQUENCE), 1u);
    EXPECT_EQ(count(computation, g2, DEP_SEQUENCE), 0u);
    EXPECT_EQ(count(output, g1, DEP_SEQUENCE), 0u);
    // Fetch and memory operations go before the nearest later export group
    // (gradient instructions are fetches too) ...
    EXPECT_EQ(count(g2, e1, DEP_SEQUENCE), 1u);
    EXPECT_EQ(count(g2, e2, DEP_SEQUENCE), 0u);
    // ... and fetches before every category-1 instruction of the block, the
    // earlier ones too.
    EXPECT_EQ(count(early, e1, DEP_SEQUENCE), 2u);
    EXPECT_EQ(count(early, e2, DEP_SEQUENCE), 1u);
    EXPECT_EQ(count(late, e1, DEP_SEQUENCE), 1u);
    EXPECT_EQ(count(late, e2, DEP_SEQUENCE), 1u);
    EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes));
}

// f1 feeds the kill, f2 does not.
TEST_F(DependenceGraphTest, FetchesThatFeedNoKillComeAfterTheKills) {
    IrInstruction* x = leaf();
    IrInstruction* f1 = op(OP_SAMPLE_102, {x});
    IrInstruction* f2 = op(OP_SAMPLE_102, {x});
    IrInstruction* k = kill(f1, x);
    IrInstruction* f3 = op(OP_SAMPLE_102, {x});
    // An index-register write makes the block one with tracked instructions.
    withDestination(op(OP_MOV, {x}), REGTYPE_A);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    useVarrow();
    graph.build(*body);
    EXPECT_EQ(node(k)->feedsKill, 1);
    EXPECT_EQ(node(f1)->feedsKill, 1);
    EXPECT_EQ(node(f2)->feedsKill, 0);
    EXPECT_EQ(count(k, f1, DEP_ANTI), 0u);
    EXPECT_EQ(count(k, f2, DEP_ANTI), 1u);
    EXPECT_EQ(count(k, f3, DEP_ANTI), 1u);
    EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes));
}

TEST_F(DependenceGraphTest, KillsComeBeforeOutputWritesWhenTheTargetAsks) {
    for (bool varrow : {false, true}) {
        SCOPED_TRACE(varrow);
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* o1 = outputWrite(x, REGTYPE_EC, 0);
        IrInstruction* k = kill(x, x);
        IrInstruction* o2 = outputWrite(x, REGTYPE_EC, 1);
        enable({OPTION_SCHEDULE_FREE_ORDER});
        if (varrow) {
            useVarrow();
        } else {
            graph.setModels(&model, &secondary);
            graph.setTarget(nullptr);
        }
        graph.build(*body);
        for (const IrInstruction* output : {o1, o2}) {
            const std::vector<DependenceEdge*> edges =
                edgesBetween(node(k), node(output), DEP_ORDER);
            ASSERT_EQ(edges.size(), varrow ? 1u : 0u);
            if (varrow) {
                EXPECT_EQ(edges[0]->latency, 1);
            }
        }
        EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes));
        graph.release();
    }
}

// The parameter export allocation with more exports than the target's
// limit comes after the position writes; under option 99 the position
// allocation comes after the other output writes.
TEST_F(DependenceGraphTest, ExportAllocationsComeAfterTheirWrites) {
    struct Case {
        const char* name;
        bool option99;
        uint32_t sizeField;
        size_t positionToGroup, colourToGroup, colourToPositionGroup, positionToPositionGroup;
    };
    const Case cases[] = {
        {"more exports than the limit", false, 3, 1, 0, 0, 0},
        {"exports within the limit", false, 2, 0, 0, 0, 0},
        {"option 99", true, 3, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        t.options.clear();
        IrInstruction* x = leaf();
        IrInstruction* positionGroup = emit(OP_EXPORT_GROUP_POS);
        IrInstruction* group = emit(OP_EXPORT_GROUP_VS);
        group->perChannel[0] = c.sizeField;
        program->exportGroup = group;
        program->positionExportGroup = positionGroup;
        IrInstruction* position = outputWrite(x, REGTYPE_EP, 0);
        IrInstruction* colour = outputWrite(x, REGTYPE_EC, 0);
        enable({OPTION_SCHEDULE_FREE_ORDER});
        if (c.option99) enable({OPTION_POSITION_ALLOCATION_ORDER});
        useVarrow();
        graph.build(*body);
        EXPECT_EQ(count(position, group, DEP_ANTI), c.positionToGroup);
        EXPECT_EQ(count(colour, group, DEP_ANTI), c.colourToGroup);
        EXPECT_EQ(count(colour, positionGroup, DEP_ANTI), c.colourToPositionGroup);
        EXPECT_EQ(count(position, positionGroup, DEP_ANTI), c.positionToPositionGroup);
        EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes));
        graph.release();
    }
}

// Every block of the driver's programs in SSA form, with the Varrow models
// and target answers, first with the harness's options (the program-order
// chain), then with the driver's defaults as well (free order, the
// scheduler's registers, partial-write chains rebuilt at issue): every node
// carries the secondary model's texture-fetch answer, each source
// defined by a node of the same block has an edge from that node, the edges
// leave an order in which every node can be scheduled, and releasing the
// graph leaves no node word behind. Adds the number of sources checked to
// `checked` (the smallest programs have no dependence inside a block).
void checkProgramGraphs(const iltest::FftProgramCase& c, int& checked) {
    SCOPED_TRACE(c.name);
    structtest::StructuralBuild b;
    b.h.wholeBuild = true;
    ASSERT_EQ(b.h.translateTokens(c.tokens), 0) << b.h.abortReason;
    b.h.enabledOptions = {7, 8, 9, 11, 17, 20};
    valuetest::useVarrowProperties(b.h.target);
    valuetest::useValueRecords<FrontEndHarness>(b.h.ctx);
    runSsaPasses(*b.h.program, b.h.ctx, nullptr);
    TestTargetHost host;
    VarrowTarget target(false, host);
    PlainModel model;
    VarrowSecondaryModel secondary(nullptr);
    DependenceGraph graph(b.h.ctx, nullptr, nullptr);
    graph.setModels(&model, &secondary);
    graph.setTarget(&target);
    for (bool driverDefaults : {false, true}) {
        SCOPED_TRACE(driverDefaults ? "driver defaults" : "program order");
        if (driverDefaults) {
            for (int option : {OPTION_SCHEDULE_FREE_ORDER, OPTION_SCHEDULER_REGISTERS,
                               OPTION_REBUILD_PARTIAL_WRITES, OPTION_SCALAR_SPLIT,
                               OPTION_EITHER_UNIT, OPTION_MARK_RESTRICTED_FETCH_SOURCES})
                b.h.enabledOptions.push_back(option);
        }
        for (Block* block = b.h.program->firstBlock(); block != nullptr;
             block = b.h.program->nextBlock(block)) {
            graph.build(*block);
            EXPECT_TRUE(isAcyclic(graph.nodes, graph.externalNodes)) << "block " << block->index;
            // Every node carries the secondary model's texture-fetch answer.
            for (const auto* list : {&graph.nodes, &graph.externalNodes})
                for (const ScheduleNode* n : *list)
                    EXPECT_EQ(n->textureFetch != 0, secondary.isTextureFetch(*n->instruction))
                        << "instruction " << n->instruction->id;
            for (ScheduleNode* user : graph.nodes) {
                const IrInstruction& instruction = *user->instruction;
                for (int i = 1; i <= instruction.srcCount; ++i) {
                    const IrInstruction* definition = instruction.operand(i).definition;
                    if (definition == nullptr) continue;
                    const bool previous =
                        instruction.hasPreviousValue() && i == instruction.srcCount;
                    if (!previous && i <= instruction.fixedSourceCount() &&
                        readComponents(instruction.operand(i).selector) == 0) {
                        continue;
                    }
                    // With the chains rebuilt at issue a local previous value
                    // makes no edge.
                    if (previous && driverDefaults && (instruction.flags[0] & CROSSES_BLOCKS) == 0)
                        continue;
                    ScheduleNode* from = graph.nodeOf(*definition);
                    if (from == nullptr) continue;
                    const int32_t kind = previous ? DEP_PARTIAL : DEP_DATA;
                    EXPECT_FALSE(edgesBetween(from, user, kind).empty())
                        << "source " << i << " of instruction " << instruction.id;
                    ++checked;
                }
            }
            graph.buildRegisterGroups();
            std::vector<RegisterGroup*> groups;
            for (ScheduleNode* n : graph.nodes)
                if (n->group != nullptr) groups.push_back(n->group);
            for (RegisterGroup* group : groups) EXPECT_GE(group->members, 2);
            graph.release();
            for (RegisterGroup* group : groups) EXPECT_EQ(group->members, 0);
            for (IrInstruction* i = block->firstInstruction();
                 i != nullptr && i != block->endMarker(); i = IrInstruction::fromNode(i->next))
                EXPECT_EQ(scheduleNodeWord(*i), 0u);
        }
    }
}

TEST(DependenceGraphPrograms, EveryBlockOfTheDriverPrograms) {
    int checked = 0;
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        checkProgramGraphs(c, checked);
    checkProgramGraphs(iltest::largestVertexProgram(), checked);
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
        checkProgramGraphs(c, checked);
    EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace zel::test
