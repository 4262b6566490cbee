// The dependence graph of a block: which instruction pairs get which edge
// kind and latency, the nodes of definitions from other blocks, the
// re-linking of operands to the partial write that supplies them, and the
// release of the graph; then the graph of every block of the driver's
// programs in SSA form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/backend/DependenceGraph.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/il/FftPrograms.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace zel::test {
namespace {

constexpr int OPTION_FREE_ORDER = 45;
constexpr WriteMask WRITE_MASK_XY = 0x01010000;
constexpr WriteMask WRITE_MASK_XZ = 0x01000100;
constexpr Swizzle SWIZZLE_XYZ = 0x04020100;
constexpr Swizzle SWIZZLE_Y = 0x04040401;

uint32_t componentsOf(const DependenceEdge& edge) {
    uint32_t word;
    std::memcpy(&word, edge.components, sizeof word);
    return word;
}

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

class DependenceGraphTest : public RuleFixture {
protected:
    DependenceGraph graph{context, nullptr, nullptr};

    ScheduleNode* node(const IrInstruction* instruction) { return graph.nodeOf(*instruction); }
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
    enable({OPTION_FREE_ORDER});
    graph.build(*body);
    const std::vector<DependenceEdge*> edges = edgesBetween(node(a), node(b), DEP_DATA);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->latency, 1);
    EXPECT_EQ(edges[0]->sourceIndex, 1);
    EXPECT_EQ(edges[0]->subIndex, 0);
    EXPECT_EQ(componentsOf(*edges[0]), 0x00000100u);  // y only
    EXPECT_EQ(node(a)->successors->size(), 1u);
    EXPECT_EQ(node(b)->predecessors->size(), 2u);  // from a and from the leaf
}

TEST_F(DependenceGraphTest, LeafWithoutNodeIsOneSharedExternalNode) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_ADD_V, {x, x});
    enable({OPTION_FREE_ORDER});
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
    enable({OPTION_FREE_ORDER});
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
        enable({OPTION_FREE_ORDER});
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

TEST_F(DependenceGraphTest, ReadThroughPartialWriteIsRelinked) {
    IrInstruction* x = leaf();
    IrInstruction* full = op(OP_MOV, {x});
    IrInstruction* part = op(OP_MOV, {x});
    part->operand(0).selector = WRITE_MASK_X;
    part->setPreviousValueOperand(full, true, context);
    IrInstruction* user = op(OP_MOV, {part});
    link(user, 1, part, SWIZZLE_Y);
    enable({OPTION_FREE_ORDER});
    graph.build(*body);
    // The partial write supplies none of y: the user reads the full write.
    EXPECT_EQ(user->operand(1).definition, full);
    const std::vector<DependenceEdge*> edges = edgesBetween(node(full), node(user), DEP_DATA);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(componentsOf(*edges[0]), 0x00000100u);
    EXPECT_TRUE(edgesBetween(node(part), node(user), DEP_DATA).empty());
    // The previous-value operand orders the two writes (options 46, 47 off).
    const std::vector<DependenceEdge*> partial = edgesBetween(node(full), node(part), DEP_PARTIAL);
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0]->latency, 0);
    EXPECT_EQ(componentsOf(*partial[0]), 0x00000001u);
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
    enable({OPTION_FREE_ORDER, 46, 47});
    graph.build(*body);
    const std::vector<DependenceEdge*> fromNewer = edgesBetween(node(newer), node(user), DEP_DATA);
    const std::vector<DependenceEdge*> fromOlder = edgesBetween(node(older), node(user), DEP_DATA);
    ASSERT_EQ(fromNewer.size(), 1u);
    ASSERT_EQ(fromOlder.size(), 1u);
    EXPECT_EQ(componentsOf(*fromNewer[0]), 0x00000101u);  // x, y
    EXPECT_EQ(componentsOf(*fromOlder[0]), 0x00010000u);  // z
    // Both write x: the older write comes before the newer.
    const std::vector<DependenceEdge*> order = edgesBetween(node(older), node(newer), DEP_PARTIAL);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(componentsOf(*order[0]), 0x00000001u);
    // With options 46 and 47 the previous-value operand makes no edge of
    // its own: the newer write has the leaf's data edge and the order edge.
    EXPECT_EQ(node(newer)->predecessors->size(), 2u);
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
    enable({OPTION_FREE_ORDER, 46, 47});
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

// Every block of the driver's programs in SSA form: each source defined by
// a node of the same block has an edge from that node, and releasing the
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
    DependenceGraph graph(b.h.ctx, nullptr, nullptr);
    for (Block* block = b.h.program->firstBlock(); block != nullptr;
         block = b.h.program->nextBlock(block)) {
        graph.build(*block);
        for (ScheduleNode* user : graph.nodes) {
            const IrInstruction& instruction = *user->instruction;
            for (int i = 1; i <= instruction.srcCount; ++i) {
                const IrInstruction* definition = instruction.operand(i).definition;
                if (definition == nullptr) continue;
                const bool previous = instruction.hasPreviousValue() && i == instruction.srcCount;
                if (!previous && i <= instruction.fixedSourceCount() &&
                    readComponents(instruction.operand(i).selector) == 0) {
                    continue;
                }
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
        for (IrInstruction* i = block->firstInstruction(); i != nullptr && i != block->endMarker();
             i = IrInstruction::fromNode(i->next))
            EXPECT_EQ(scheduleNodeWord(*i), 0u);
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
