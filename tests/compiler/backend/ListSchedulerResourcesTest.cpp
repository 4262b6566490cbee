// Index-register slots, constant windows and the LDS queue of the list
// scheduler, on small blocks whose scheduler state the tests set up: a
// shared slot drops the second load, fillers take a component, reclaimed
// slots reload their readers, windows open, grow and bind, LDS reads pair
// and the queue drains. Where instructions change, the interpreter shows
// that the program computes the same outputs and the verifier accepts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include "compiler/backend/DependenceGraph.h"
#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "tests/compiler/backend/TargetTestHost.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::test {
namespace {

constexpr uint32_t ONLY_X = 0x00000001;  // edge components: x
constexpr uint32_t ONLY_Y = 0x00000100;

// The data edges from `from` to `to`.
std::vector<DependenceEdge*> dataEdges(const ScheduleNode* from, const ScheduleNode* to) {
    std::vector<DependenceEdge*> found;
    for (uint32_t e = 0; e < from->successors->size(); ++e) {
        DependenceEdge* edge = from->successors->get<DependenceEdge>(e);
        if (edge->to == to && edge->kind == DEP_DATA) found.push_back(edge);
    }
    return found;
}

ScheduleNode* chainNext(const ScheduleNode* node) {
    return reinterpret_cast<ScheduleNode*>(node->chainNext);
}

bool inBlock(const Block* block, const IrInstruction* instruction) {
    const IrList& list = block->instructions();
    for (const IrListNode* n = list.head.next; n != &list.tail; n = n->next)
        if (IrInstruction::fromNode(n) == instruction) return true;
    return false;
}

// A model that accepts everything, pairs LDS reads (query 17), drains the
// LDS queue (query 9) and places constant loads in past cycles (query 7);
// the Varrow models answer 0 to all three.
class PairingModel final : public SchedulingModel {
public:
    explicit PairingModel(TargetHost* session) : SchedulingModel(session) {}
    bool canIssue(const IrInstruction&) override { return true; }
    void issue(IrInstruction&) override {}
    int32_t prefersFetchPhase(int32_t) override { return 1; }
    int32_t pairsLdsReads() override { return 1; }
    int32_t acceptsPastCyclePlacement(int32_t, int32_t) override { return 1; }
};

class ResourcesTest : public RuleFixture {
protected:
    ResourcesTest() {
        host.context = &context;
        target = holder.current();
        selectTargetForShaderType(0, holder, host);
        enable({OPTION_SCHEDULE_FREE_ORDER});
        scheduler = std::make_unique<ListScheduler>(context, *target, SchedulerSettings{});
        scheduler->program = program;
        scheduler->block = body;
        scheduler->model = target->schedulingModel();
        scheduler->secondaryModel = target->secondaryModel;
        scheduler->graph.setModels(scheduler->model, scheduler->secondaryModel);
        scheduler->graph.setTarget(target);
        scheduler->constantIndexUse.assign(4, 0);
        scheduler->clearResourceSlots();
        scheduler->model->resetCycle();
    }
    ~ResourcesTest() override {
        scheduler.reset();
        holder.releaseTargets();
    }

    // A resource index load into TBI `number` of `value` through `swizzle`,
    // written in the IL translator's form (index mode byte 1).
    IrInstruction* indexLoad(IrInstruction* value, int32_t number, uint32_t swizzle = SWIZZLE_XXXX,
                             uint32_t kind = REGTYPE_TBI) {
        IrInstruction* load = op(OP_INDEX_LOAD, {value});
        load->operand(1).selector = swizzle;
        load->operand(0).kind = kind;
        load->operand(0).number = number;
        load->perChannel[0] |= 1u << 8;
        return load;
    }
    // Two index loads of one value and component, of destination kind
    // `kind` and bases (companion values) `firstBase` and `secondBase`, each
    // read by an instruction (the second's reader also reads the first's
    // reader); the first is given slot 0 and issued. `slot` is null when it
    // got none.
    struct LoadPair {
        IrInstruction* first;
        IrInstruction* second;
        IrInstruction* reader;
        ScheduleNode* slot;
    };
    LoadPair issuedLoadPair(uint32_t kind, uint32_t firstBase, uint32_t secondBase) {
        IrInstruction* v = leaf();
        LoadPair pair{};
        pair.first = indexLoad(v, 1, SWIZZLE_XXXX, kind);
        pair.first->companionValue = firstBase;
        IrInstruction* firstReader = op(OP_MOV, {pair.first});
        pair.second = indexLoad(v, 2, SWIZZLE_XXXX, kind);
        pair.second->companionValue = secondBase;
        pair.reader = op(OP_ADD_V, {pair.second, firstReader});
        build();
        if (!scheduler->assignIndexSlot(node(pair.first), false)) return pair;
        scheduler->issueNode(node(pair.first));
        pair.slot = scheduler->indexSlots[0];
        return pair;
    }
    // A constant index load into kc `number` with constant index `index` of
    // bank `bank`.
    IrInstruction* constantLoad(IrInstruction* value, int32_t number, uint32_t index,
                                uint32_t bank = 0, uint32_t kind = REGTYPE_KC) {
        IrInstruction* load = op(OP_INDEX_LOAD, {value});
        load->operand(0).kind = kind;
        load->operand(0).number = number;
        load->companionValue = index;
        load->perChannel[1] = bank;
        return load;
    }
    // The block's graph, with every node's pending count as the block
    // analysis leaves it (one per edge from a node of the block).
    void build() {
        scheduler->graph.build(*body);
        for (ScheduleNode* n : scheduler->graph.nodes)
            for (uint32_t e = 0; e < n->successors->size(); ++e)
                ++n->successors->get<DependenceEdge>(e)->to->pendingPredecessors;
    }
    // The node of `instruction`, also of one made while scheduling (which
    // has no block yet) or one dropped since.
    ScheduleNode* node(const IrInstruction* instruction) {
        const uint32_t word = scheduleNodeWord(*instruction);
        if (word == 0 || word > scheduler->graph.nodes.size()) return nullptr;
        ScheduleNode* n = scheduler->graph.nodes[word - 1];
        return n->instruction == instruction ? n : nullptr;
    }
    // Marks `n` issued in `cycle` without the scheduler's bookkeeping.
    static void markIssued(ScheduleNode* n, int32_t cycle) {
        n->issueCycle = n->readyCycle = cycle;
    }
    bool inIssueGroup(const ScheduleNode* n) const {
        for (const ScheduleNode* slot : scheduler->issueGroup.slots)
            if (slot == n) return true;
        return scheduler->issueGroup.list != nullptr && scheduler->issueGroup.list->contains(n);
    }

    TestTargetHost host;
    TargetHolder holder{host};
    VarrowTarget* target = nullptr;
    std::unique_ptr<ListScheduler> scheduler;
};

// ---------------------------------------------------------------------------
// Index-register slots

TEST_F(ResourcesTest, SlotCountFollowsFirstLoadAndIsClamped) {
    struct Case {
        uint32_t kind;
        int32_t components;
        int32_t expected;
    };
    const Case cases[] = {
        {REGTYPE_TBI, 4, 1}, {REGTYPE_SBI, 4, 1}, {REGTYPE_AR, 1, 1},
        {REGTYPE_AR, 3, 3},  {REGTYPE_AR, 9, 4},  {REGTYPE_CBI, 0, 1},
    };
    for (const Case& c : cases) {
        newProgram();
        IrInstruction* v = leaf();
        IrInstruction* load = indexLoad(v, 1, SWIZZLE_XXXX, c.kind);
        op(OP_MOV, {load});
        build();
        target->indexRegisterComponentCount = c.components;
        scheduler->indexSlotCount = -1;
        scheduler->clearResourceSlots();
        scheduler->assignIndexSlot(node(load), true);
        EXPECT_EQ(scheduler->indexSlotCount, c.expected) << "kind " << c.kind;
    }
}

TEST_F(ResourcesTest, NewFillerTakesSlotComponent) {
    IrInstruction* v = leaf();
    IrInstruction* load = indexLoad(v, 1, SWIZZLE_YYYY);
    load->perChannel[0] |= 2;  // second mode byte
    IrInstruction* user = op(OP_MOV, {load});
    build();
    const int32_t usesBefore = v->useCount(*program);
    ASSERT_TRUE(scheduler->assignIndexSlot(node(load), false));
    // The load itself is left to the caller.
    EXPECT_LT(node(load)->issueCycle, 0);
    ScheduleNode* slot = scheduler->indexSlots[0];
    ASSERT_NE(slot, nullptr);
    IrInstruction* filler = slot->instruction;
    EXPECT_EQ(filler->opcode(), OP_MOVA_S);  // the composite's filler for mode 1
    EXPECT_EQ(filler->operand(0).kind, static_cast<uint32_t>(REGTYPE_A));
    EXPECT_EQ(filler->operand(0).number, 0);
    EXPECT_EQ(filler->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(filler->operand(1).definition, v);
    EXPECT_EQ(filler->operand(1).selector, SWIZZLE_YYYY);
    EXPECT_EQ((filler->perChannel[0] >> 8) & 0xff, 1u);
    EXPECT_EQ(filler->perChannel[0] & 0xff, 2u);
    // The load reads the filler instead of v; the filler reads v.
    EXPECT_EQ(v->useCount(*program), usesBefore);
    EXPECT_TRUE(v->uses->contains(filler));
    EXPECT_EQ(filler->useCount(*program), 1);
    // The load reads the slot's component; it starts the filler's chain.
    EXPECT_EQ(load->operand(1).definition, filler);
    EXPECT_EQ(load->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(chainNext(slot), node(load));
    // The filler has issued; the user waits for the component too.
    EXPECT_EQ(slot->issueCycle, scheduler->cycle);
    EXPECT_TRUE(inIssueGroup(slot));
    const std::vector<DependenceEdge*> edges = dataEdges(slot, node(user));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->channels(), ONLY_X);
    EXPECT_EQ(slot->remainingUses[0], 1);
    EXPECT_EQ(scheduler->spareFiller, nullptr);
}

TEST_F(ResourcesTest, LoadWritingNothingGetsNoSlot) {
    IrInstruction* v = leaf();
    IrInstruction* load = indexLoad(v, 1);
    load->operand(0).selector = 0x01010101;
    op(OP_MOV, {load});
    build();
    EXPECT_FALSE(scheduler->assignIndexSlot(node(load), false));
    EXPECT_EQ(scheduler->indexSlots[0], nullptr);
}

TEST_F(ResourcesTest, RefusedFillerIsKeptAsSpareWithoutUses) {
    IrInstruction* v = leaf();
    IrInstruction* load = indexLoad(v, 1);
    op(OP_MOV, {load});
    // A cycle that holds a whole-ALU instruction takes nothing more.
    IrInstruction* full = op(OP_MOV, {v});
    full->flags[0] |= INSTR_OUTPUT_WRITE;
    full->dstCount = 2;
    build();
    scheduler->model->issue(*full);
    const int32_t usesBefore = v->useCount(*program);
    EXPECT_FALSE(scheduler->assignIndexSlot(node(load), false));
    IrInstruction* spare = scheduler->spareFiller;
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(v->useCount(*program), usesBefore);
    EXPECT_EQ(scheduler->indexSlots[0], nullptr);
    // The next cycle takes it: the spare becomes the slot's filler.
    scheduler->model->resetCycle();
    ASSERT_TRUE(scheduler->assignIndexSlot(node(load), false));
    ASSERT_NE(scheduler->indexSlots[0], nullptr);
    EXPECT_EQ(scheduler->indexSlots[0]->instruction, spare);
    EXPECT_EQ(scheduler->spareFiller, nullptr);
    EXPECT_TRUE(v->uses->contains(spare));
}

// A filler of opcode 42 reading the same value in another slot of the group
// also writes the new slot's component.
TEST_F(ResourcesTest, FillerOfSameValueIsExtended) {
    IrInstruction* v = leaf();
    IrInstruction* mova = op(OP_MOVA_V, {v});
    mova->operand(0).kind = REGTYPE_A;
    mova->operand(0).number = 0;
    mova->operand(0).selector = WRITE_MASK_X;
    mova->operand(1).selector = SWIZZLE_XXXX;
    IrInstruction* load = indexLoad(v, 0, SWIZZLE_YYYY, REGTYPE_AR);
    IrInstruction* user = op(OP_MOV, {load});
    build();
    target->indexRegisterComponentCount = 2;
    ScheduleNode* slot = node(mova);
    markIssued(slot, 1);
    scheduler->indexSlots[0] = slot;
    scheduler->cycle = 2;
    ASSERT_TRUE(scheduler->assignIndexSlot(node(load), false));
    EXPECT_EQ(scheduler->indexSlotCount, 2);
    EXPECT_EQ(scheduler->indexSlots[1], slot);
    EXPECT_EQ(mova->operand(0).selector, 0x01010000u);  // x and y written
    EXPECT_EQ(mova->operand(1).selector, 0x00000100u);  // y from v.y
    EXPECT_EQ(load->operand(1).definition, mova);
    EXPECT_EQ(load->operand(1).selector, SWIZZLE_YYYY);
    EXPECT_EQ(chainNext(slot), node(load));
    const std::vector<DependenceEdge*> edges = dataEdges(slot, node(user));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->channels(), ONLY_Y);
    EXPECT_EQ(scheduler->spareFiller, nullptr);
}

// Two resource index loads of the same value and component share the slot:
// the second is fed by the first and issues nothing of its own.
TEST_F(ResourcesTest, SecondLoadOfSameComponentSharesSlotAndIsDropped) {
    const LoadPair pair = issuedLoadPair(REGTYPE_TBI, 0, 0);
    ASSERT_NE(pair.slot, nullptr);
    IrInstruction* first = pair.first;
    IrInstruction* second = pair.second;
    IrInstruction* user2 = pair.reader;
    ScheduleNode* slot = pair.slot;
    const uint32_t groupBefore = scheduler->issueGroup.list->size();
    ScheduleNode* dropped = node(second);

    ASSERT_TRUE(scheduler->assignIndexSlot(dropped, true));
    EXPECT_EQ(dropped->issueCycle, scheduler->cycle);
    EXPECT_FALSE(second->isLive());
    EXPECT_FALSE(inIssueGroup(dropped));
    EXPECT_EQ(scheduler->issueGroup.list->size(), groupBefore);
    EXPECT_EQ(scheduler->indexSlots[0], slot);
    // The reader now reads the first load and waits only for the first load's reader.
    EXPECT_EQ(user2->operand(1).definition, first);
    EXPECT_EQ(node(user2)->pendingPredecessors, 1);
    EXPECT_EQ(dataEdges(node(first), node(user2)).size(), 1u);
    const std::vector<DependenceEdge*> slotEdges = dataEdges(slot, node(user2));
    ASSERT_EQ(slotEdges.size(), 1u);
    EXPECT_EQ(slotEdges[0]->channels(), ONLY_X);
    EXPECT_EQ(node(first)->remainingUses[0], 1);
    EXPECT_TRUE(dropped->successors->empty());
    // The reader keeps the latency after the load it now reads.
    EXPECT_GE(node(user2)->readyCycle, node(first)->issueCycle + 2);
}

// A second load of the same value and component with another base (its
// companion value, which the relative read takes from the load it reads)
// reads the slot's component itself and keeps its reader: handing the
// reader to the first load would read at the first load's base.
TEST_F(ResourcesTest, LoadWithOtherBaseReadsTheSlotAndKeepsItsReader) {
    const LoadPair pair = issuedLoadPair(REGTYPE_CBI, 2, 8);
    ASSERT_NE(pair.slot, nullptr);
    IrInstruction* second = pair.second;
    IrInstruction* user2 = pair.reader;
    ScheduleNode* slot = pair.slot;
    const int32_t pendingBefore = node(user2)->pendingPredecessors;

    ASSERT_TRUE(scheduler->assignIndexSlot(node(second), true));
    EXPECT_TRUE(second->isLive());
    EXPECT_LT(node(second)->issueCycle, 0);  // the caller issues it
    EXPECT_EQ(second->operand(1).definition, slot->instruction);
    EXPECT_EQ(second->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(user2->operand(1).definition, second);
    EXPECT_EQ(user2->operandCompanionValue(1), 8u);
    EXPECT_EQ(scheduler->indexSlots[0], slot);
    // The slot's component stays busy for the reader, which still waits
    // for the second load (and the first load's reader) only.
    const std::vector<DependenceEdge*> slotEdges = dataEdges(slot, node(user2));
    ASSERT_EQ(slotEdges.size(), 1u);
    EXPECT_EQ(slotEdges[0]->channels(), ONLY_X);
    EXPECT_EQ(node(user2)->pendingPredecessors, pendingBefore);
    EXPECT_EQ(dataEdges(node(second), node(user2)).size(), 1u);
    // The second load joined the slot's chain.
    bool chained = false;
    for (auto u = slot->chainNext; u != 0; u = reinterpret_cast<ScheduleNode*>(u)->chainNext)
        chained |= reinterpret_cast<ScheduleNode*>(u) == node(second);
    EXPECT_TRUE(chained);

    scheduler->issueNode(node(second));
    EXPECT_EQ(node(user2)->pendingPredecessors, pendingBefore - 1);
    EXPECT_GE(node(user2)->readyCycle, node(second)->issueCycle + 2);
}

TEST_F(ResourcesTest, LoadOfOtherComponentDoesNotShareSlot) {
    IrInstruction* v = leaf();
    IrInstruction* first = indexLoad(v, 1);
    op(OP_MOV, {first});
    IrInstruction* second = indexLoad(v, 2, SWIZZLE_YYYY);
    op(OP_MOV, {second});
    build();
    ASSERT_TRUE(scheduler->assignIndexSlot(node(first), false));
    scheduler->issueNode(node(first));
    EXPECT_FALSE(scheduler->assignIndexSlot(node(second), true));
    // Varrow has one slot; its filler still has a reader, so no slot is free.
    EXPECT_FALSE(scheduler->assignIndexSlot(node(second), false));
    EXPECT_TRUE(second->isLive());
    EXPECT_EQ(second->operand(1).definition, v);
    // Once the filler's component has no reader left, the slot is taken over
    // (in a later cycle: this one has its filler already).
    scheduler->indexSlots[0]->remainingUses[0] = 0;
    scheduler->model->advanceCycle();
    scheduler->cycle = 2;
    ASSERT_TRUE(scheduler->assignIndexSlot(node(second), false));
    EXPECT_EQ(second->operand(1).definition, scheduler->indexSlots[0]->instruction);
    EXPECT_EQ(scheduler->indexSlots[0]->instruction->operand(1).selector, SWIZZLE_YYYY);
}

// The slot holds an interpretable stand-in for the filler (a move into A),
// so that the interpreter can run the program before and after the second
// load is dropped.
TEST_F(ResourcesTest, SharedSlotKeepsProgramMeaning) {
    IrInstruction* v = leaf();
    IrInstruction* w = leaf();
    IrInstruction* fill = op(OP_MOV, {v});
    fill->operand(1).selector = SWIZZLE_XXXX;
    fill->operand(0).kind = REGTYPE_A;
    fill->operand(0).number = 0;
    fill->operand(0).selector = WRITE_MASK_X;
    fill->perChannel[0] |= 1u << 8;
    IrInstruction* first = indexLoad(fill, 1);
    IrInstruction* user1 = op(OP_ADD_V, {first, w});
    IrInstruction* second = indexLoad(v, 2);
    IrInstruction* user2 = op(OP_MUL_V, {second, user1});
    exportValue(user2);
    build();
    ScheduleNode* slot = node(fill);
    markIssued(slot, 1);
    markIssued(node(first), 1);
    slot->chainNext = reinterpret_cast<uintptr_t>(node(first));
    scheduler->indexSlotCount = 1;
    scheduler->indexSlots[0] = slot;
    expectMeaningKeptOnWords(finiteWords(),
                             [&] { ASSERT_TRUE(scheduler->assignIndexSlot(node(second), true)); });
    EXPECT_EQ(user2->operand(1).definition, first);
    EXPECT_FALSE(inBlock(body, second));
}

TEST_F(ResourcesTest, SharingNeedsSameDestinationKind) {
    IrInstruction* v = leaf();
    IrInstruction* first = indexLoad(v, 1);
    op(OP_MOV, {first});
    IrInstruction* second = indexLoad(v, 0, SWIZZLE_XXXX, REGTYPE_AR);
    op(OP_MOV, {second});
    build();
    ASSERT_TRUE(scheduler->assignIndexSlot(node(first), false));
    scheduler->issueNode(node(first));
    EXPECT_FALSE(scheduler->assignIndexSlot(node(second), true));
    EXPECT_TRUE(second->isLive());
}

TEST_F(ResourcesTest, CompletedSlotReloadsUnissuedReaders) {
    IrInstruction* v = leaf();
    IrInstruction* w = leaf();
    IrInstruction* fill = op(OP_MOV, {v});
    fill->operand(1).selector = SWIZZLE_YYYY;
    fill->operand(0).kind = REGTYPE_A;
    fill->operand(0).number = 0;
    fill->operand(0).selector = WRITE_MASK_X;
    IrInstruction* load = indexLoad(fill, 1);
    IrInstruction* user = op(OP_ADD_V, {load, w});
    exportValue(user);
    build();
    ScheduleNode* slot = node(fill);
    markIssued(slot, 1);
    markIssued(node(load), 1);
    slot->chainNext = reinterpret_cast<uintptr_t>(node(load));
    scheduler->indexSlotCount = 1;
    scheduler->indexSlots[0] = slot;
    scheduler->addDataEdge(slot, node(user), 1, 0, ONLY_X);
    --node(user)->pendingPredecessors;
    node(load)->remainingUses[0] = 1;
    node(user)->pendingPredecessors = 0;  // the load has issued
    scheduler->cycle = 2;
    IrInstruction* clone = nullptr;
    expectMeaningKeptOnWords(finiteWords(), [&] {
        scheduler->completeSlots();
        clone = user->operand(1).definition;
        ASSERT_NE(clone, load);
        // Commit would place the clone in front of its reader.
        body->insertInstructionBefore(user, clone);
    });
    EXPECT_EQ(scheduler->indexSlots[0], nullptr);
    EXPECT_EQ(clone->operand(1).definition, v);
    EXPECT_EQ(clone->operand(1).selector, SWIZZLE_YYYY);
    ScheduleNode* cloneNode = node(clone);
    ASSERT_NE(cloneNode, nullptr);
    EXPECT_TRUE(dataEdges(slot, node(user)).empty());
    EXPECT_EQ(slot->remainingUses[0], 0);
    EXPECT_EQ(dataEdges(cloneNode, node(user)).size(), 1u);
    EXPECT_EQ(cloneNode->remainingUses[0], 1);
    EXPECT_EQ(node(load)->remainingUses[0], 0);
    EXPECT_EQ(node(user)->pendingPredecessors, 1);  // the clone
    EXPECT_TRUE(cloneNode->list != nullptr);
}

TEST_F(ResourcesTest, FallbackMovesSlotReadersToCopy) {
    IrInstruction* v = leaf();
    IrInstruction* w = leaf();
    IrInstruction* fill = op(OP_MOV, {v});
    fill->operand(1).selector = SWIZZLE_XXXX;
    fill->operand(0).kind = REGTYPE_A;
    fill->operand(0).number = 0;
    fill->operand(0).selector = WRITE_MASK_X;
    IrInstruction* load = indexLoad(fill, 1);
    IrInstruction* user = op(OP_ADD_V, {load, w});
    user->operand(1).selector = SWIZZLE_XXXX;
    exportValue(user);
    build();
    ScheduleNode* slot = node(fill);
    markIssued(slot, 1);
    markIssued(node(load), 1);
    slot->chainNext = reinterpret_cast<uintptr_t>(node(load));
    scheduler->indexSlotCount = 1;
    scheduler->indexSlots[0] = slot;
    scheduler->addDataEdge(slot, node(user), 1, 0, ONLY_X);
    node(user)->pendingPredecessors = 0;
    node(load)->remainingUses[0] = 1;
    scheduler->cycle = 5;  // the load's value is ready
    ScheduleNode* answer = nullptr;
    IrInstruction* copy = nullptr;
    expectMeaningKeptOnWords(finiteWords(), [&] {
        answer = scheduler->indexSlotFallback();
        copy = user->operand(1).definition;
        ASSERT_NE(copy, load);
        body->insertInstructionBefore(user, copy);
    });
    EXPECT_EQ(copy->operand(1).definition, load);
    ScheduleNode* copyNode = node(copy);
    ASSERT_NE(copyNode, nullptr);
    EXPECT_EQ(copyNode->list, &scheduler->aluReady);
    EXPECT_EQ(answer, copyNode);
}

TEST_F(ResourcesTest, SlotOfCurrentCycleStays) {
    IrInstruction* v = leaf();
    IrInstruction* load = indexLoad(v, 1);
    op(OP_MOV, {load});
    build();
    ASSERT_TRUE(scheduler->assignIndexSlot(node(load), false));
    scheduler->completeSlots();
    EXPECT_NE(scheduler->indexSlots[0], nullptr);
    scheduler->cycle = 2;
    scheduler->completeSlots();
    EXPECT_EQ(scheduler->indexSlots[0], nullptr);
}

// ---------------------------------------------------------------------------
// Constant windows

TEST_F(ResourcesTest, WindowPlacementOfIndexForty) {
    IrInstruction* v = leaf();
    IrInstruction* load = constantLoad(v, 0, 40);
    SchedulingModel& model = *scheduler->model;
    // Windows of 32 not available: a new window at base 32.
    {
        ConstantWindowRecord windows[2];
        windows[0] = {0, 16, 16, 1, nullptr};
        ASSERT_TRUE(placeConstantWindow(model, *load, 2, windows, 0));
        EXPECT_EQ(windows[0].size, 16);
        EXPECT_EQ(windows[1].bank, 0);
        EXPECT_EQ(windows[1].first, 32);
        EXPECT_EQ(windows[1].size, 16);
        EXPECT_EQ(windows[1].kind, 1);
    }
    // Windows of 32: the base-16 window grows to hold 40.
    {
        ConstantWindowRecord windows[2];
        windows[0] = {0, 16, 16, 1, nullptr};
        ASSERT_TRUE(placeConstantWindow(model, *load, 2, windows, 32));
        EXPECT_EQ(windows[0].first, 16);
        EXPECT_EQ(windows[0].size, 32);
        EXPECT_EQ(windows[1].bank, -1);
    }
    // Growing downward: 40 against a window at base 48.
    {
        ConstantWindowRecord windows[1];
        windows[0] = {0, 48, 16, 1, nullptr};
        ASSERT_TRUE(placeConstantWindow(model, *load, 1, windows, 32));
        EXPECT_EQ(windows[0].first, 32);
        EXPECT_EQ(windows[0].size, 32);
    }
    // Another bank, no free window: refused.
    {
        ConstantWindowRecord windows[1];
        windows[0] = {1, 32, 16, 1, nullptr};
        EXPECT_FALSE(placeConstantWindow(model, *load, 1, windows, 32));
    }
    // kc_al windows never grow.
    {
        IrInstruction* aligned = constantLoad(v, 1, 40, 0, REGTYPE_KC_AL);
        ConstantWindowRecord windows[1];
        windows[0] = {0, 16, 16, 2, nullptr};
        EXPECT_FALSE(placeConstantWindow(model, *aligned, 1, windows, 32));
    }
}

TEST_F(ResourcesTest, ZeroWindowSlotsStillFit) {
    EXPECT_EQ(scheduler->constantWindowSlots, 0);
    EXPECT_TRUE(scheduler->constantWindows.empty());
    IrInstruction* v = leaf();
    IrInstruction* load = constantLoad(v, 0, 40);
    IrInstruction* user = op(OP_MOV, {load});
    build();
    EXPECT_TRUE(scheduler->constantWindowsFit(node(user)));
    EXPECT_TRUE(scheduler->constantWindows.empty());
}

TEST_F(ResourcesTest, BindingOpensWindowInExtraSlot) {
    IrInstruction* v = leaf();
    IrInstruction* load = constantLoad(v, 2, 40, 3);
    IrInstruction* near = constantLoad(v, 1, 45, 3);
    op(OP_MOV, {load});
    op(OP_MOV, {near});
    build();
    scheduler->constantIndexUse[2] = 1;
    scheduler->bindConstantWindow(node(load));
    EXPECT_EQ(scheduler->constantIndexUse[2], 0);
    ASSERT_EQ(scheduler->constantWindows.size(), 1u);
    const ConstantWindow& window = scheduler->constantWindows[0];
    ASSERT_NE(window.declaration, nullptr);
    IrInstruction* declaration = window.declaration->instruction;
    EXPECT_TRUE(declaration->isCkDeclaration());
    EXPECT_EQ(declaration->operand(0).number, 0);
    EXPECT_EQ(declaration->operand(1).definition, v);
    EXPECT_EQ(window.bank, 3);
    EXPECT_EQ(window.base, 32);
    EXPECT_EQ(window.size, 16);
    EXPECT_EQ(window.mode, 1);
    EXPECT_EQ(load->operand(1).definition, declaration);
    EXPECT_EQ(chainNext(window.declaration), node(load));
    EXPECT_EQ(node(load)->issueCycle, scheduler->cycle);
    EXPECT_EQ(window.declaration->issueCycle, scheduler->cycle);
    EXPECT_TRUE(inIssueGroup(node(load)));
    EXPECT_TRUE(inIssueGroup(window.declaration));
    // A second load of the same bank inside the window binds to it.
    scheduler->bindConstantWindow(node(near));
    EXPECT_EQ(scheduler->constantWindows.size(), 1u);
    EXPECT_EQ(near->operand(1).definition, declaration);
    EXPECT_EQ(chainNext(window.declaration), node(near));
    EXPECT_EQ(chainNext(node(near)), node(load));
}

TEST_F(ResourcesTest, BindingGrowsWindowWhenTargetAllowsThirtyTwo) {
    IrInstruction* v = leaf();
    IrInstruction* low = constantLoad(v, 0, 20);
    IrInstruction* high = constantLoad(v, 1, 40);
    op(OP_MOV, {low});
    op(OP_MOV, {high});
    build();
    scheduler->bindConstantWindow(node(low));
    ASSERT_EQ(scheduler->constantWindows.size(), 1u);
    EXPECT_EQ(scheduler->constantWindows[0].base, 16);
    // Without windows of 32 the index 40 opens a second window at 32.
    scheduler->constantWindowSize = 0;
    PoolVector<ConstantWindow> saved = scheduler->constantWindows;
    scheduler->bindConstantWindow(node(high));
    ASSERT_EQ(scheduler->constantWindows.size(), 2u);
    EXPECT_EQ(scheduler->constantWindows[1].base, 32);
    // With them the first window grows instead.
    scheduler->constantWindows = saved;
    scheduler->constantWindowSize = 32;
    high->setOperandDefinition(1, v, true, context);
    scheduler->bindConstantWindow(node(high));
    ASSERT_EQ(scheduler->constantWindows.size(), 1u);
    EXPECT_EQ(scheduler->constantWindows[0].base, 16);
    EXPECT_EQ(scheduler->constantWindows[0].size, 32);
    EXPECT_EQ(high->operand(1).definition, scheduler->constantWindows[0].declaration->instruction);
}

TEST_F(ResourcesTest, CompletedWindowIsFreedAndReloaded) {
    IrInstruction* v = leaf();
    IrInstruction* load = constantLoad(v, 0, 40);
    IrInstruction* user = op(OP_MOV, {load});
    build();
    scheduler->bindConstantWindow(node(load));
    ASSERT_EQ(scheduler->constantWindows.size(), 1u);
    node(load)->remainingUses[0] = 1;
    scheduler->cycle = 2;
    scheduler->completeSlots();
    EXPECT_EQ(scheduler->constantWindows[0].declaration, nullptr);
    // The unissued user reads a clone of the load that reads the load's
    // original source again.
    IrInstruction* clone = user->operand(1).definition;
    ASSERT_NE(clone, load);
    EXPECT_EQ(clone->operand(1).definition, v);
    EXPECT_TRUE(clone->isConstantIndexLoad());
    EXPECT_EQ(node(load)->remainingUses[0], 0);
}

// ---------------------------------------------------------------------------
// Whole blocks through the pass

// The instructions of `block` between its markers, in order.
std::vector<IrInstruction*> contents(const Block* block) {
    std::vector<IrInstruction*> out;
    const IrList& list = block->instructions();
    for (const IrListNode* n = list.head.next; n != &list.tail; n = n->next) {
        IrInstruction* in = const_cast<IrInstruction*>(IrInstruction::fromNode(n));
        const uint32_t category = in->category();
        if (category != CATEGORY_BEGIN && category != CATEGORY_END) out.push_back(in);
    }
    return out;
}

size_t positionOf(const std::vector<IrInstruction*>& list, const IrInstruction* instruction) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == instruction) return i;
    return list.size();
}

// A kc load on a target without window slots: its reader is never refused
// for want of a window, and the block finishes.
TEST_F(ResourcesTest, ConstantLoadSchedulesWithoutWindowSlots) {
    IrInstruction* v = leaf();
    IrInstruction* load = constantLoad(v, 0, 40);
    IrInstruction* user = op(OP_ADD_V, {load, floatLiteral(1.0f)});
    user->operand(1).selector = SWIZZLE_XXXX;
    exportValue(user);
    ASSERT_EQ(target->constantWindowSlotCount(0), 0);
    scheduleProgram(*program, context, *target, SchedulerSettings{});
    const std::vector<IrInstruction*> order = contents(body);
    const size_t loadAt = positionOf(order, load);
    const size_t userAt = positionOf(order, user);
    ASSERT_LT(loadAt, order.size());
    ASSERT_LT(userAt, order.size());
    EXPECT_LT(loadAt, userAt);
    // The load reads its window's declaration, placed before it.
    IrInstruction* declaration = load->operand(1).definition;
    ASSERT_NE(declaration, nullptr);
    EXPECT_TRUE(declaration->isCkDeclaration());
    EXPECT_LT(positionOf(order, declaration), loadAt);
    EXPECT_EQ(declaration->companionValue, 32u);
    verify();
}

// Two resource index loads of one value and component: one filler, the
// first load reads it, the second is dropped and its reader reads the first.
TEST_F(ResourcesTest, SharedIndexLoadCommitsNothing) {
    IrInstruction* v = leaf();
    IrInstruction* first = indexLoad(v, 1);
    IrInstruction* user1 = op(OP_ADD_V, {first, floatLiteral(1.0f)});
    IrInstruction* second = indexLoad(v, 2);
    IrInstruction* user2 = op(OP_MUL_V, {second, user1});
    exportValue(user2);
    scheduleProgram(*program, context, *target, SchedulerSettings{});
    const std::vector<IrInstruction*> order = contents(body);
    int fillers = 0;
    for (IrInstruction* in : order)
        if (in->opcode() == OP_MOVA_S || in->opcode() == OP_MOVA_FLOOR_S) ++fillers;
    EXPECT_EQ(fillers, 1);
    EXPECT_LT(positionOf(order, first), order.size());
    EXPECT_EQ(positionOf(order, second), order.size());
    EXPECT_FALSE(second->isLive());
    EXPECT_EQ(user2->operand(1).definition, first);
    IrInstruction* filler = first->operand(1).definition;
    ASSERT_NE(filler, nullptr);
    EXPECT_EQ(filler->operand(0).kind, static_cast<uint32_t>(REGTYPE_A));
    EXPECT_LT(positionOf(order, filler), positionOf(order, first));
    EXPECT_LT(positionOf(order, first), positionOf(order, user2));
    verify();
}

// ---------------------------------------------------------------------------
// LDS queue

class LdsTest : public ResourcesTest {
protected:
    LdsTest() : pairing(&host) { scheduler->model = &pairing; }
    // An LDS read writing component x of an LDS_Q value.
    IrInstruction* ldsRead(IrInstruction* address) {
        IrInstruction* read = op(OP_368, {address});
        read->operand(0).kind = REGTYPE_LDS_Q;
        read->operand(0).selector = WRITE_MASK_X;
        return read;
    }
    PairingModel pairing;
};

TEST_F(LdsTest, TwoReadsOfOneCycleDeliverSecondInY) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* first = ldsRead(a);
    IrInstruction* second = ldsRead(b);
    IrInstruction* user1 = op(OP_MOV, {first});
    user1->operand(1).selector = SWIZZLE_XXXX;
    IrInstruction* user2 = op(OP_MOV, {second});
    user2->operand(1).selector = 0x04040400;  // x only
    build();
    node(second)->remainingUses[0] = 1;
    scheduler->issueNode(node(first));
    ASSERT_EQ(scheduler->ldsQueue.back(), node(first));
    ASSERT_TRUE(scheduler->pairLdsRead(node(second)));
    EXPECT_EQ(node(second)->issueCycle, scheduler->cycle);
    EXPECT_FALSE(second->isLive());
    EXPECT_EQ(first->operand(0).selector & 0xff00u, 0u);  // y written too
    EXPECT_EQ(user2->operand(1).definition, first);
    EXPECT_EQ(user2->operand(1).selector, 0x04040401u);
    const std::vector<DependenceEdge*> edges = dataEdges(node(first), node(user2));
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0]->channels(), ONLY_Y);
    EXPECT_EQ(node(first)->remainingUses[1], 1);
    EXPECT_EQ(node(second)->remainingUses[0], 0);
    EXPECT_TRUE(node(second)->successors->empty());
    EXPECT_EQ(node(user2)->pendingPredecessors, 0);
}

TEST_F(LdsTest, NoPairingWithReadOfEarlierCycleOrVarrowModel) {
    IrInstruction* first = ldsRead(leaf());
    IrInstruction* second = ldsRead(leaf());
    op(OP_MOV, {second});
    build();
    scheduler->issueNode(node(first));
    scheduler->cycle = 2;
    EXPECT_FALSE(scheduler->pairLdsRead(node(second)));
    scheduler->cycle = 1;
    scheduler->model = target->schedulingModel();  // query 17 answers 0
    EXPECT_FALSE(scheduler->pairLdsRead(node(second)));
    EXPECT_TRUE(second->isLive());
}

// A constant load whose window cannot be had now is copied into a past
// cycle that still has room (the copy takes over its readers).
TEST_F(LdsTest, ConstantLoadCopiedIntoPastCycle) {
    struct Case {
        uint8_t components[4];
        uint8_t firstFlag;
        bool placed;
        uint32_t pastFlag;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, 1, true, 0},                 // by components
        {{0, 1, 0, 0}, 1, true, INSTR_PAST_CYCLE},  // as partner
        {{0, 1, 0, 0}, 0, false, 0},                // no room
    };
    for (const Case& c : cases) {
        newProgram();
        scheduler->program = program;
        scheduler->block = body;
        IrInstruction* v = leaf();
        IrInstruction* w = leaf();
        IrInstruction* load = constantLoad(v, 0, 40);
        IrInstruction* user = op(OP_ADD_V, {load, w});
        user->operand(1).selector = SWIZZLE_XXXX;
        exportValue(user);
        build();
        scheduler->constantIndexLoads.clear();
        scheduler->cycleRecords.clear();
        scheduler->clearResourceSlots();
        markIssued(node(load), 1);
        scheduler->constantIndexLoads.pushBack(node(load));
        scheduler->constantIndexUse[0] = 1;
        node(load)->remainingUses[0] = 1;
        node(user)->pendingPredecessors = 0;
        CycleRecord record;
        std::copy(std::begin(c.components), std::end(c.components), record.components);
        record.flags[0] = c.firstFlag;
        record.cycle = 1;
        record.lastInstruction = load;
        scheduler->cycleRecords.push_back(record);
        scheduler->cycle = 3;
        // The copy's issue binds the load to a window opened in the current
        // cycle; without the commit of that cycle the interpreter cannot run
        // the program, so only the placement is checked.
        scheduler->placeInPastCycles(2);
        IrInstruction* copy = user->operand(1).definition;
        if (!c.placed) {
            EXPECT_EQ(copy, load);
            EXPECT_EQ(scheduler->cycleRecords.size(), 1u);
            continue;
        }
        ASSERT_NE(copy, load);
        EXPECT_EQ(IrInstruction::fromNode(load->next), copy);
        EXPECT_EQ(copy->operand(1).definition, load);
        EXPECT_EQ(copy->opcode(), OP_MOV);
        EXPECT_NE(load->flags[0] & INSTR_GROUPED, 0u);
        EXPECT_EQ(copy->flags[0] & INSTR_PAST_CYCLE, c.pastFlag);
        EXPECT_NE(copy->flags[0] & INSTR_CROSSES_BLOCK, 0u);
        ASSERT_NE(node(copy), nullptr);
        EXPECT_EQ(node(copy)->issueCycle, 1);
        EXPECT_TRUE(scheduler->cycleRecords.empty());
    }
}

// Moving to the next cycle: a read whose x and y have been consumed leaves
// the queue whether or not a consumer is pending; one with reads left
// stays. A consumer that issued is forgotten, and without the head leaving
// its read does not pop the queue (its operand loses flag 8).
TEST_F(LdsTest, AdvanceTakesConsumedReadsOffTheQueue) {
    struct Case {
        int32_t usesLeft;
        bool consumerIssued;
        size_t queueAfter;
        uint32_t popFlag;
    };
    for (const Case& c : {Case{0, false, 0, 0x8u}, Case{1, false, 1, 0x8u}, Case{0, true, 0, 0x8u},
                          Case{1, true, 1, 0u}}) {
        newProgram();
        scheduler->program = program;
        scheduler->block = body;
        scheduler->ldsQueue.clear();
        scheduler->clearIssueGroup();
        scheduler->ldsConsumerX = scheduler->ldsConsumerOther = nullptr;
        IrInstruction* read = ldsRead(leaf());
        IrInstruction* consumer = op(OP_MOV, {read});
        consumer->operand(1).selector = SWIZZLE_XXXX;
        consumer->operand(1).modifiers |= 0x8;
        build();
        scheduler->cycle = 1;
        scheduler->issueNode(node(read));
        ASSERT_EQ(scheduler->ldsQueue.size(), 1u);
        node(read)->remainingUses[0] = c.usesLeft;
        node(read)->remainingUses[1] = 0;
        if (c.consumerIssued) {
            node(consumer)->issueCycle = 1;
            scheduler->ldsConsumerX = node(consumer);
        }
        scheduler->advanceLdsQueue();
        EXPECT_EQ(scheduler->ldsQueue.size(), c.queueAfter) << "uses left " << c.usesLeft;
        EXPECT_EQ(scheduler->ldsConsumerX, nullptr);
        EXPECT_EQ(consumer->operand(1).modifiers & 0x8, c.popFlag) << "uses left " << c.usesLeft;
    }
}

TEST_F(LdsTest, DrainPlacesConsumersBehindTheRead) {
    // With another reader of the read's x left, the consumer does not pop
    // the queue (its operand loses flag 8); as the last reader it pops it.
    struct Case {
        int32_t uses;
        uint32_t popFlag;
    };
    for (const Case& c : {Case{2, 0u}, Case{1, 0x8u}}) {
        newProgram();
        scheduler->program = program;
        scheduler->block = body;
        scheduler->ldsQueue.clear();
        scheduler->clearIssueGroup();
        IrInstruction* read = ldsRead(leaf());
        IrInstruction* consumer = op(OP_MOV, {read});
        consumer->operand(1).selector = SWIZZLE_XXXX;
        consumer->operand(1).modifiers |= 0x8;
        build();
        // Commit places the consumer; the block holds only what has committed.
        consumer->unlink();
        scheduler->cycle = 1;
        scheduler->issueNode(node(read));
        ASSERT_EQ(scheduler->ldsQueue.size(), 1u);
        node(read)->remainingUses[0] = c.uses;
        scheduler->cycle = 10;
        scheduler->drainLdsQueue();
        EXPECT_TRUE(scheduler->ldsQueue.empty());
        EXPECT_EQ(node(consumer)->issueCycle, 6);  // the read's cycle + 5
        EXPECT_TRUE(inBlock(body, consumer));
        EXPECT_EQ(consumer->operand(1).modifiers & 0x8, c.popFlag) << "uses " << c.uses;
    }
}

}  // namespace
}  // namespace zel::test
