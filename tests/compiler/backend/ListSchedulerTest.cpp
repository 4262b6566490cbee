// The list scheduler's block driver and cycle loop: what a scheduled block
// looks like (issue order, cycle flags, data latencies), the priority order
// and the ready lists, the fetch-phase rule, the errors, the progress
// watchdog, the programs' meaning before and after scheduling, and every
// block of the driver's programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/backend/IrTargetView.h"
#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/CompileError.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/backend/VarrowRuleFixture.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "TargetTestHost.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::test {
namespace {

constexpr uint32_t SAME_CYCLE = 0x4;

// The Varrow secondary model with a check at every issue: each predecessor
// of the issued node issued early enough for its edge's latency, and the
// node's texture-fetch mark is the model's answer for the instruction it
// issues (after any rewrite). It records
// the issue cycle of every instruction, and can refuse everything (a block
// that cannot progress).
class CheckingSecondaryModel final : public SecondaryModel {
public:
    explicit CheckingSecondaryModel(SecondaryModel* inner)
        : SecondaryModel(nullptr), inner_(inner) {
        sync();
    }
    void reset() override {
        inner_->reset();
        sync();
    }
    bool canIssue(const IrInstruction& instruction) override {
        return !refuseAll && inner_->canIssue(instruction);
    }
    void issue(ScheduleNode& node) override {
        for (uint32_t p = 0; p < node.predecessors->size(); ++p) {
            const DependenceEdge* edge = node.predecessors->get<DependenceEdge>(p);
            const ScheduleNode* from = edge->from;
            if (from->issueCycle < 0 || from->issueCycle + edge->latency > node.issueCycle) {
                violations.push_back("%" + std::to_string(node.instruction->id) + " at " +
                                     std::to_string(node.issueCycle) + " after %" +
                                     std::to_string(from->instruction->id) + " at " +
                                     std::to_string(from->issueCycle) + " (kind " +
                                     std::to_string(edge->kind) + ", latency " +
                                     std::to_string(edge->latency) + ")");
            }
        }
        if ((node.textureFetch != 0) != inner_->isTextureFetch(*node.instruction))
            violations.push_back("%" + std::to_string(node.instruction->id) +
                                 " issued with a stale texture-fetch mark");
        issueCycles.push_back({node.instruction, node.issueCycle});
        inner_->issue(node);
        sync();
    }
    void advance(ScheduleNode* const* nodes, int32_t count) override {
        inner_->advance(nodes, count);
        sync();
    }
    int32_t currentLatency() override { return inner_->currentLatency(); }
    bool isReady() override { return inner_->isReady(); }
    bool isTextureFetch(const IrInstruction& instruction) override {
        return inner_->isTextureFetch(instruction);
    }
    int32_t isOtherFetch() override { return inner_->isOtherFetch(); }
    bool isGradientOp(const IrInstruction& instruction) override {
        return inner_->isGradientOp(instruction);
    }
    bool isExportGroup(const IrInstruction& instruction) override {
        return inner_->isExportGroup(instruction);
    }

    // The cycle `instruction` issued in (the last issue), -1 when none.
    int32_t cycleOf(const IrInstruction* instruction) const {
        int32_t found = -1;
        for (const auto& [issued, at] : issueCycles)
            if (issued == instruction) found = at;
        return found;
    }

    bool refuseAll = false;
    std::vector<std::string> violations;
    std::vector<std::pair<const IrInstruction*, int32_t>> issueCycles;

private:
    void sync() {
        latency = inner_->latency;
        progress = inner_->progress;
        group = inner_->group;
        mode = inner_->mode;
    }
    SecondaryModel* inner_;
};

// The instructions of `block` between its markers, split into the cycles
// that the flag 0x4 forms (an instruction without it closes its cycle).
std::vector<std::vector<IrInstruction*>> cyclesOf(const Block& block) {
    std::vector<std::vector<IrInstruction*>> cycles(1);
    for (IrInstruction* i = block.firstInstruction(); i != nullptr && i != block.endMarker();
         i = IrInstruction::fromNode(i->next)) {
        cycles.back().push_back(i);
        if ((i->flags[0] & SAME_CYCLE) == 0) cycles.emplace_back();
    }
    EXPECT_TRUE(cycles.back().empty()) << "the block's last instruction keeps flag 0x4";
    cycles.pop_back();
    return cycles;
}

// Checks a scheduled block against the issue record: every edge kept its
// latency, and the instructions of one flag-0x4 cycle are exactly those
// issued in one cycle, the cycles in increasing order. Node-less
// instructions (never issued) may only form the block's first cycle.
void expectScheduleConsistent(const Block& block, const CheckingSecondaryModel& record) {
    for (const std::string& v : record.violations) ADD_FAILURE() << "latency: " << v;
    int32_t previous = -1;
    const std::vector<std::vector<IrInstruction*>> cycles = cyclesOf(block);
    for (size_t k = 0; k < cycles.size(); ++k) {
        const int32_t first = record.cycleOf(cycles[k][0]);
        if (first < 0) {
            EXPECT_EQ(k, 0u) << "node-less instructions after the first cycle";
            for (IrInstruction* i : cycles[k]) EXPECT_EQ(scheduleNodeWord(*i), 0u);
            continue;
        }
        for (IrInstruction* i : cycles[k])
            EXPECT_EQ(record.cycleOf(i), first) << "%" << i->id << " in the cycle of " << first;
        EXPECT_GT(first, previous);
        previous = first;
    }
    // Every instruction issued in one cycle sits in one flag-0x4 cycle.
    for (const auto& [instruction, at] : record.issueCycles) {
        if (instruction->owner != &block) continue;
        size_t holder = cycles.size();
        for (size_t k = 0; k < cycles.size(); ++k)
            for (IrInstruction* i : cycles[k])
                if (i == instruction) holder = k;
        ASSERT_LT(holder, cycles.size());
        for (const auto& [other, otherAt] : record.issueCycles) {
            if (otherAt != at || other->owner != &block) continue;
            bool together = false;
            for (IrInstruction* i : cycles[holder]) together = together || i == other;
            EXPECT_TRUE(together) << "%" << instruction->id << " and %" << other->id;
        }
    }
}

class ListSchedulerTest : public VarrowRuleFixture {
protected:
    // A scheduler for the fixture's program with the state the program
    // driver sets up.
    ListScheduler& scheduler(SchedulerSettings settings = {}) {
        sched = std::make_unique<ListScheduler>(context, *varrow, settings);
        record = std::make_unique<CheckingSecondaryModel>(varrow->secondaryModel);
        sched->program = program;
        sched->model = varrow->schedulingModel();
        sched->secondaryModel = record.get();
        sched->graph.setModels(sched->model, sched->secondaryModel);
        sched->graph.setTarget(varrow);
        sched->initRegisterMap();
        sched->constantIndexUse.assign(4, 0);
        return *sched;
    }
    // Schedules the body with a fresh scheduler and checks the result.
    void scheduleBody(SchedulerSettings settings = {}) {
        scheduler(settings).scheduleBlock(*body);
        expectScheduleConsistent(*body, *record);
    }
    // The body's instructions in block order.
    std::vector<IrInstruction*> bodyOrder() const {
        std::vector<IrInstruction*> order;
        for (IrInstruction* i = body->firstInstruction(); i != body->endMarker();
             i = IrInstruction::fromNode(i->next))
            order.push_back(i);
        return order;
    }
    // A texture sample of `coordinate`.
    IrInstruction* sample(IrInstruction* coordinate, int32_t resource = 0) {
        IrInstruction* s = op(OP_SAMPLE_3DNOISE, {coordinate});
        s->perChannel[1] = static_cast<uint32_t>(resource);
        return s;
    }

    std::unique_ptr<ListScheduler> sched;
    std::unique_ptr<CheckingSecondaryModel> record;
};

TEST_F(ListSchedulerTest, BlockWithOnlyMarkersStaysEmpty) {
    scheduleBody();
    EXPECT_EQ(body->firstInstruction(), body->endMarker());
    EXPECT_EQ(sched->cycle, 1);
    EXPECT_TRUE(sched->graph.nodes.empty());
}

TEST_F(ListSchedulerTest, OneInstructionIsScheduledBehindNodeLessOnes) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* a = op(OP_ADD_V, {x, y});
    exportValue(a);
    scheduleBody();
    const std::vector<IrInstruction*> order = bodyOrder();
    ASSERT_EQ(order.size(), 4u);
    // The node-less leaves stay in front, issuing together.
    EXPECT_EQ(order[0], x);
    EXPECT_EQ(order[1], y);
    EXPECT_NE(x->flags[0] & SAME_CYCLE, 0u);
    EXPECT_EQ(y->flags[0] & SAME_CYCLE, 0u);
    EXPECT_EQ(order[2], a);
    EXPECT_EQ(record->cycleOf(a), 1);
    EXPECT_GT(record->cycleOf(order[3]), 1);
}

TEST_F(ListSchedulerTest, UnitClassZeroNodesIssueAtOnceAndShareTheFirstCycle) {
    IrInstruction* x = leaf();
    std::vector<IrInstruction*> initial;
    for (int k = 0; k < 4; ++k) {
        IrInstruction* i = op(OP_MOV, {x});
        i->flags[0] |= INSTR_NO_WORK;  // an initial definition: no unit
        initial.push_back(i);
    }
    enable({OPTION_SCHEDULE_FREE_ORDER});
    scheduleBody();
    const std::vector<std::vector<IrInstruction*>> cycles = cyclesOf(*body);
    ASSERT_EQ(cycles.size(), 2u);  // the leaf, then all four together
    EXPECT_EQ(cycles[1].size(), 4u);
    for (IrInstruction* i : initial) EXPECT_EQ(record->cycleOf(i), 1);
}

TEST_F(ListSchedulerTest, PriorityOrder) {
    IrInstruction* x = leaf();
    IrInstruction* first = op(OP_MUL_V, {x, x});
    IrInstruction* second = op(OP_MUL_V, {x, x});
    exportValue(first);
    exportValue(second);
    ListScheduler& s = scheduler();
    s.graph.build(*body);
    ScheduleNode* na = s.graph.nodeOf(*first);
    ScheduleNode* nb = s.graph.nodeOf(*second);
    ASSERT_NE(na, nullptr);
    ASSERT_NE(nb, nullptr);
    struct Case {
        const char* name;
        bool highPressure;
        bool resourceBound;
        void (*change)(ScheduleNode& a, ScheduleNode& b);
        int32_t expected;  // comparePriority(a, b)
    };
    const Case cases[] = {
        {"equal", false, false, [](ScheduleNode&, ScheduleNode&) {}, 1},
        {"equal, high pressure", true, false, [](ScheduleNode&, ScheduleNode&) {}, 1},
        {"high pressure: gain first", true, false,
         [](ScheduleNode& a, ScheduleNode& b) {
             b.registerGain = 2;
             a.height = 9;
             a.critical = 1;
         },
         -1},
        {"high pressure: equal gain keeps program order", true, false,
         [](ScheduleNode& a, ScheduleNode& b) {
             a.registerGain = b.registerGain = 3;
             b.height = 9;
         },
         1},
        {"critical first", false, false, [](ScheduleNode&, ScheduleNode& b) { b.critical = 1; },
         -1},
        {"height first", false, false,
         [](ScheduleNode& a, ScheduleNode& b) {
             b.height = 5;
             a.fetchLevel = 3;
             a.registerGain = 4;
         },
         -1},
        {"not flexible before flexible", false, false,
         [](ScheduleNode& a, ScheduleNode&) { a.flexible = 1; }, -1},
        {"fetch level before gain", false, false,
         [](ScheduleNode& a, ScheduleNode& b) {
             a.fetchLevel = 1;
             b.registerGain = 4;
         },
         1},
        {"resource bound: fetch level before height", false, true,
         [](ScheduleNode& a, ScheduleNode& b) {
             a.fetchLevel = 1;
             b.height = 7;
         },
         1},
        {"resource bound: gain before order", false, true,
         [](ScheduleNode&, ScheduleNode& b) { b.registerGain = 1; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (ScheduleNode* n : {na, nb}) {
            n->height = 1;
            n->fetchLevel = 0;
            n->registerGain = 0;
            n->critical = 0;
            n->flexible = 0;
            n->unitClass = UNIT_VECTOR;
        }
        na->programOrder = 0;
        nb->programOrder = 1;
        s.highPressure = c.highPressure;
        s.resourceBound = c.resourceBound;
        c.change(*na, *nb);
        EXPECT_EQ(s.comparePriority(na, nb), c.expected);
        EXPECT_EQ(s.comparePriority(nb, na), -c.expected);
    }
    s.graph.release();
}

TEST_F(ListSchedulerTest, EqualNodesKeepTheirArrivalOrder) {
    IrInstruction* x = leaf();
    std::vector<IrInstruction*> values;
    for (int k = 0; k < 4; ++k) values.push_back(op(OP_MUL_V, {x, x}));
    for (IrInstruction* v : values) exportValue(v);
    ListScheduler& s = scheduler();
    s.graph.build(*body);
    s.highPressure = true;
    // Arrival in the order 2, 0, 3, 1; all equal in every criterion.
    const int arrival[] = {2, 0, 3, 1};
    for (int k : arrival) {
        ScheduleNode* n = s.graph.nodeOf(*values[static_cast<size_t>(k)]);
        n->programOrder = 5;
        n->registerGain = 1;
        n->unitClass = UNIT_VECTOR;
        n->remainingUses[0] = 1;
        s.insertReady(n);
    }
    std::vector<IrInstruction*> listed;
    for (ScheduleNode* n = s.aluReady.front(); n != nullptr; n = n->next)
        listed.push_back(n->instruction);
    ASSERT_EQ(listed.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(listed[k], values[static_cast<size_t>(arrival[k])]);
    s.aluReady.clear();
    s.graph.release();
}

TEST_F(ListSchedulerTest, HighPressureTiesKeepProgramOrder) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    // a has no user in the block, b feeds c: b is higher, yet a comes first
    // when the gains are equal in high-pressure mode.
    IrInstruction* a = op(OP_MUL_V, {x, y});
    IrInstruction* b = op(OP_MUL_V, {y, x});
    IrInstruction* c = op(OP_ADD_V, {b, x});
    exportValue(a);
    exportValue(c);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    SchedulerSettings settings;
    settings.highPressure.force = true;
    scheduleBody(settings);
    EXPECT_TRUE(sched->highPressure);
    EXPECT_LT(record->cycleOf(a), record->cycleOf(b));
    EXPECT_LT(record->cycleOf(b), record->cycleOf(c));
}

// A node's register delta: the components it writes less the components of
// register values whose last remaining uses its reads are. A value read
// through two sources frees a component when either read is the last; a
// component with no uses left (or fewer than none) frees nothing, and the
// delta leaves every use count as it found it.
TEST_F(ListSchedulerTest, RegisterDeltaCountsTheComponentsTheLastReadsFree) {
    IrInstruction* x = leaf();
    IrInstruction* y = op(OP_ADD_V, {x, x});
    IrInstruction* z = op(OP_ADD_V, {x, x});
    IrInstruction* u = op(OP_MUL_V, {y, z});
    IrInstruction* v = op(OP_MUL_V, {y, y});
    exportValue(u);
    exportValue(v);
    ListScheduler& s = scheduler();
    s.graph.build(*body);
    ScheduleNode* ny = s.graph.nodeOf(*y);
    ScheduleNode* nz = s.graph.nodeOf(*z);
    ScheduleNode* nu = s.graph.nodeOf(*u);
    ScheduleNode* nv = s.graph.nodeOf(*v);
    ASSERT_TRUE(ny != nullptr && nz != nullptr && nu != nullptr && nv != nullptr);
    ASSERT_TRUE(y->hasRegisterResult() && z->hasRegisterResult());
    ASSERT_TRUE(u->hasRegisterResult() && v->hasRegisterResult());
    // Each read carries all four components: v reads y through two edges.
    auto readsFrom = [](const ScheduleNode* user, const ScheduleNode* from) {
        int32_t edges = 0;
        for (uint32_t p = 0; p < user->predecessors->size(); ++p) {
            const DependenceEdge* edge = user->predecessors->get<DependenceEdge>(p);
            if (edge->kind != DEP_DATA || edge->from != from) continue;
            for (int32_t c = 0; c < 4; ++c) EXPECT_TRUE(edge->carries(c));
            ++edges;
        }
        return edges;
    };
    ASSERT_EQ(readsFrom(nu, ny), 1);
    ASSERT_EQ(readsFrom(nu, nz), 1);
    ASSERT_EQ(readsFrom(nv, ny), 2);
    struct Case {
        const char* name;
        bool readsYTwice;  // the node is v (else u)
        int32_t usesOfY[4];
        int32_t usesOfZ[4];
        int32_t expected;  // four components written, less those freed
    };
    const Case cases[] = {
        {"both values end", false, {1, 1, 1, 1}, {1, 1, 1, 1}, 4 - 8},
        {"only z ends", false, {2, 2, 2, 2}, {1, 1, 1, 1}, 4 - 4},
        {"no uses left", false, {0, 0, 0, 0}, {0, 0, 0, 0}, 4},
        {"some components end", false, {1, 2, 1, 3}, {5, 5, 5, 5}, 4 - 2},
        {"fewer than none", false, {-1, -1, -1, -1}, {2, 2, 2, 2}, 4},
        {"two reads take the last two", true, {2, 2, 2, 2}, {}, 4 - 4},
        {"two reads, one left", true, {1, 1, 1, 1}, {}, 4 - 4},
        {"two reads, three left", true, {3, 3, 3, 3}, {}, 4},
        {"two reads, mixed", true, {1, 2, 3, 0}, {}, 4 - 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t k = 0; k < 4; ++k) {
            ny->remainingUses[k] = c.usesOfY[k];
            nz->remainingUses[k] = c.usesOfZ[k];
        }
        EXPECT_EQ(s.registerDelta(c.readsYTwice ? nv : nu), c.expected);
        for (int32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(ny->remainingUses[k], c.usesOfY[k]);
            EXPECT_EQ(nz->remainingUses[k], c.usesOfZ[k]);
        }
    }
    s.graph.release();
}

// Option 49: a one-component doubling that took the vector unit first moves to
// the scalar unit so that a dot product (vector only) shares its cycle;
// without the option the dot product waits for the next cycle.
TEST_F(ListSchedulerTest, EitherUnitOccupantMakesRoomForAVectorOnlyInstruction) {
    for (const bool eitherUnit : {false, true}) {
        SCOPED_TRACE(eitherUnit ? "option 49 on" : "option 49 off");
        newProgram();
        t.options.clear();
        enable({OPTION_SCHEDULE_FREE_ORDER});
        if (eitherUnit) enable({OPTION_EITHER_UNIT});
        IrInstruction* x = leaf();
        IrInstruction* y = leaf();
        IrInstruction* add = op(OP_ADD_V, {x, x});
        add->operand(0).selector = WRITE_MASK_X;
        add->operand(1).selector = SWIZZLE_XXXX;
        add->operand(2).selector = SWIZZLE_XXXX;
        IrInstruction* dot = op(OP_DOT4_V, {x, y});
        exportValue(add);
        exportValue(dot, 1);
        SchedulerSettings settings;
        settings.highPressure.force = true;
        scheduleBody(settings);
        if (eitherUnit) {
            EXPECT_EQ(record->cycleOf(add), record->cycleOf(dot));
        } else {
            EXPECT_LT(record->cycleOf(add), record->cycleOf(dot));
        }
    }
}

// Option 49 within one cycle: the tries to move the single occupant for
// several nodes answer, and leave the occupant, the counts and the model's
// cycle, as playing every try out from the start does. Two scalar-only
// nodes cannot join even with the occupant moved (the second try is the one
// the scheduler answers from the first); a dot product can, and the
// occupant moves for it.
TEST_F(ListSchedulerTest, RepeatedOccupantMovesAnswerAsPlayingEveryTryOut) {
    struct Seen {
        bool joins = false;
        uint32_t opcode = 0;
        uint32_t selectors[3] = {};
        int32_t unitClass = 0;
        int32_t counts[3] = {};
        // The scalar results the model holds, as 0 (none), 1 (the
        // occupant) or 2 (another); the runs are of two programs.
        int32_t currentScalar = 0;
        int32_t previousScalar = 0;
        CompositeModel::CycleState cycleState;
        bool operator==(const Seen&) const = default;
    };
    auto run = [&](bool keepMoves) {
        newProgram();
        t.options.clear();
        enable({OPTION_SCHEDULE_FREE_ORDER, OPTION_EITHER_UNIT});
        IrInstruction* x = leaf();
        IrInstruction* y = leaf();
        IrInstruction* add = op(OP_ADD_V, {x, x});
        add->operand(0).selector = WRITE_MASK_X;
        add->operand(1).selector = SWIZZLE_XXXX;
        add->operand(2).selector = SWIZZLE_XXXX;
        IrInstruction* first = op(OP_RECIP_IEEE_S, {y});
        IrInstruction* second = op(OP_RECIP_IEEE_S, {x});
        IrInstruction* dot = op(OP_DOT4_V, {x, y});
        for (IrInstruction* v : {add, first, second, dot}) exportValue(v);
        ListScheduler& s = scheduler();
        s.graph.build(*body);
        s.analyseBlock(0);
        EXPECT_TRUE(s.model->isComposite());
        auto* composite = static_cast<CompositeModel*>(s.model);
        ScheduleNode* occupant = s.graph.nodeOf(*add);
        EXPECT_NE(occupant->flexible, 0);
        s.model->resetCycle();
        s.clearIssueGroup();
        s.model->issue(*add);
        s.joinIssueGroup(occupant);
        std::vector<Seen> seen;
        int32_t kept = 0;
        for (IrInstruction* candidate : {first, second, dot}) {
            if (!keepMoves) s.lastOccupantMove.valid = false;
            kept += s.lastOccupantMove.valid ? 1 : 0;
            Seen now;
            now.joins = s.reissueSingleOccupant(s.graph.nodeOf(*candidate));
            now.opcode = add->opcode();
            for (int i = 0; i < 3; ++i) now.selectors[i] = add->operand(i).selector;
            now.unitClass = occupant->unitClass;
            now.counts[0] = s.model->vectorCount;
            now.counts[1] = s.model->scalarCount;
            now.counts[2] = s.model->eitherCount;
            now.cycleState = composite->cycleState();
            auto which = [&](const IrInstruction* held) {
                return held == nullptr ? 0 : (held == add ? 1 : 2);
            };
            now.currentScalar = which(now.cycleState.currentScalar);
            now.previousScalar = which(now.cycleState.previousScalar);
            now.cycleState.currentScalar = now.cycleState.previousScalar = nullptr;
            seen.push_back(now);
        }
        // The second try was answered from the first, the dot product's
        // partly (the occupant moves, so that try is played out).
        EXPECT_EQ(kept, keepMoves ? 2 : 0);
        s.graph.release();
        return seen;
    };
    const std::vector<Seen> replayed = run(false);
    const std::vector<Seen> kept = run(true);
    ASSERT_EQ(replayed.size(), 3u);
    EXPECT_FALSE(replayed[0].joins);
    EXPECT_FALSE(replayed[1].joins);
    EXPECT_TRUE(replayed[2].joins);
    EXPECT_EQ(replayed[0].opcode, uint32_t(OP_ADD_V));
    EXPECT_EQ(replayed[2].opcode, uint32_t(OP_ADD_S));
    EXPECT_EQ(replayed[2].currentScalar, 1);
    ASSERT_EQ(kept.size(), replayed.size());
    for (size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(kept[k] == replayed[k]);
    }
}

// The composite model's cycle state comes back whole after a cycle played
// in between.
TEST_F(ListSchedulerTest, CompositeCycleStateRoundTrips) {
    IrInstruction* x = leaf();
    IrInstruction* write = op(OP_MOV, {x});
    write->flags[0] |= INSTR_OUTPUT_WRITE;
    write->operand(0).kind = REGTYPE_EC;
    write->operand(0).selector = WRITE_MASK_X;
    IrInstruction* scalar = op(OP_RECIP_IEEE_S, {x});
    exportValue(scalar);
    ListScheduler& s = scheduler();
    auto* composite = static_cast<CompositeModel*>(s.model);
    s.model->resetCycle();
    s.model->issue(*write);
    s.model->issue(*scalar);
    const CompositeModel::CycleState saved = composite->cycleState();
    EXPECT_FALSE(saved == CompositeModel::CycleState{});
    s.model->advanceCycle();
    s.model->issue(*x);
    EXPECT_FALSE(composite->cycleState() == saved);
    composite->setCycleState(saved);
    EXPECT_TRUE(composite->cycleState() == saved);
    EXPECT_FALSE(s.model->canIssue(*scalar));
}

TEST_F(ListSchedulerTest, FetchWaitsForAFetchOfTheCurrentPhase) {
    IrInstruction* x = leaf();
    IrInstruction* first = sample(x);
    IrInstruction* second = sample(first);
    exportValue(second);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    ListScheduler& s = scheduler();
    s.graph.build(*body);
    ScheduleNode* f1 = s.graph.nodeOf(*first);
    ScheduleNode* f2 = s.graph.nodeOf(*second);
    ASSERT_NE(f1, nullptr);
    ASSERT_NE(f2, nullptr);
    struct Case {
        int32_t firstIssued;
        int32_t aluPhaseStart;
        bool issuable;
    };
    const Case cases[] = {{3, 2, false}, {3, 3, false}, {3, 4, true}, {0, 1, true}};
    s.cycle = 10;
    for (const Case& c : cases) {
        f1->issueCycle = c.firstIssued;
        s.aluPhaseStart = c.aluPhaseStart;
        EXPECT_EQ(s.isIssuable(f2), c.issuable) << c.firstIssued << " " << c.aluPhaseStart;
    }
    s.graph.release();

    // Scheduled: the second fetch issues only after the first fetch's phase
    // has ended, and at least one data latency later.
    scheduleBody();
    EXPECT_GT(record->cycleOf(second), record->cycleOf(first));
}

TEST_F(ListSchedulerTest, WithoutFreeOrderTheBlockKeepsProgramOrder) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* a = op(OP_MUL_V, {x, y});
    IrInstruction* b = op(OP_ADD_V, {x, x});
    IrInstruction* c = op(OP_MUL_V, {a, y});
    IrInstruction* d = op(OP_ADD_V, {y, y});
    IrInstruction* e = op(OP_ADD_V, {c, d});
    IrInstruction* out1 = exportValue(b, 0);
    IrInstruction* out2 = exportValue(e, 1);
    const std::vector<IrInstruction*> expected = {x, y, a, b, c, d, e, out1, out2};
    scheduleBody();
    EXPECT_EQ(bodyOrder(), expected);
    EXPECT_GE(cyclesOf(*body).size(), 2u);
}

TEST_F(ListSchedulerTest, FreeOrderStillRespectsEveryEdge) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* a = op(OP_MUL_V, {x, y});
    IrInstruction* b = op(OP_ADD_V, {x, x});
    IrInstruction* c = op(OP_MULADD_V, {a, y, b});
    IrInstruction* d = op(OP_ADD_V, {y, y});
    IrInstruction* e = op(OP_ADD_V, {c, d});
    exportValue(b, 0);
    exportValue(e, 1);
    exportValue(a, 2);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    scheduleBody();
    EXPECT_EQ(bodyOrder().size(), 10u);
}

// The later-unit counts come from 32-bit successor windows: a successor
// 32 or more positions away leaves no bit (and no undefined shift).
TEST_F(ListSchedulerTest, SuccessorWindowsLoseWhatLiesBeyond32) {
    struct Case {
        int32_t distance;
        int32_t laterVector;
    };
    const Case cases[] = {{1, 1}, {20, 1}, {32, 1}, {33, 0}, {39, 0}, {45, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.distance);
        newProgram();
        enable({OPTION_SCHEDULE_FREE_ORDER});
        IrInstruction* x = leaf();
        IrInstruction* head = op(OP_MUL_V, {x, x});
        std::vector<IrInstruction*> values;
        for (int32_t k = 1; k <= 45; ++k) {
            IrInstruction* v = k == c.distance ? op(OP_MUL_V, {head, x}) : op(OP_MOV, {x});
            v->flags[0] |= INSTR_KEEP;
            values.push_back(v);
        }
        ListScheduler& s = scheduler();
        s.graph.build(*body);
        s.analyseBlock(0);
        const ScheduleNode* node = s.graph.nodeOf(*head);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->laterVector + node->laterScalar + node->laterFlexible, c.laterVector);
        EXPECT_EQ(s.graph.nodeOf(*values[static_cast<size_t>(c.distance) - 1])->pendingPredecessors,
                  1);
        s.graph.release();
    }
}

// An LDS read stays at the head of the queue while its x or y still has
// users, and its consumer then keeps the value in the queue (its read no
// longer pops it); a used-up read leaves, and stores behind it follow.
TEST_F(ListSchedulerTest, LdsQueueHeadStaysWhileUsed) {
    struct Case {
        int32_t usesX;
        int32_t usesY;
        bool headLeaves;
    };
    const Case cases[] = {{1, 0, false}, {0, 2, false}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usesX * 10 + c.usesY);
        newProgram();
        enable({OPTION_SCHEDULE_FREE_ORDER});
        IrInstruction* x = leaf();
        IrInstruction* read = op(OP_369, {x});
        read->operand(0).kind = REGTYPE_LDS_Q;
        IrInstruction* store = op(OP_371, {x, x});
        IrInstruction* consumer = op(OP_MOV, {read});
        consumer->operand(1).modifiers |= 0x8;
        exportValue(consumer);
        ListScheduler& s = scheduler();
        s.graph.build(*body);
        ScheduleNode* head = s.graph.nodeOf(*read);
        ScheduleNode* reader = s.graph.nodeOf(*consumer);
        s.clearIssueGroup();
        s.ldsQueue.pushBack(head);
        s.ldsQueue.pushBack(s.graph.nodeOf(*store));
        // A consumer reads the queue only while its value is at the head.
        s.ldsQueue.remove(head);
        EXPECT_FALSE(s.isIssuable(reader));
        s.ldsQueue.pushFront(head);
        EXPECT_TRUE(s.isIssuable(reader));
        head->remainingUses[0] = c.usesX;
        head->remainingUses[1] = c.usesY;
        reader->issueCycle = 1;
        s.ldsConsumerX = reader;
        s.advanceCycle();
        EXPECT_EQ(s.ldsConsumerX, nullptr);
        EXPECT_EQ(s.ldsQueue.empty(), c.headLeaves);
        if (!c.headLeaves) {
            EXPECT_EQ(s.ldsQueue.front(), head);
        }
        EXPECT_EQ((consumer->operand(1).modifiers & 0x8) != 0, c.headLeaves);
        s.ldsQueue.clear();
        s.graph.release();
    }
}

// Option 88: output writes that can share a cycle are held back until only
// they are left, then issue together at the block's end.
TEST_F(ListSchedulerTest, PackedOutputWritesIssueTogetherAtTheEnd) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MUL_V, {x, x});
    IrInstruction* b = op(OP_ADD_V, {a, x});
    // One write on each unit, so that the model lets them share a cycle.
    auto outputWrite = [&](uint32_t opcode, IrInstruction* value, uint32_t mask) {
        IrInstruction* w = op(opcode, {value, value});
        w->operand(0).kind = REGTYPE_EC;
        w->operand(0).number = 0;
        w->operand(0).selector = mask;
        w->flags[0] |= INSTR_OUTPUT_WRITE;
        return w;
    };
    IrInstruction* early = outputWrite(OP_MUL_V, a, 0x01010100);  // x
    IrInstruction* late = outputWrite(OP_ADD_S, b, 0x01010001);   // y
    link(late, 1, b, 0x01010101);
    link(late, 2, b, 0x01010101);
    IrInstruction* c = op(OP_MUL_V, {b, b});
    exportValue(c, 1);
    enable({OPTION_SCHEDULE_FREE_ORDER, OPTION_PACK_OUTPUT_WRITES});
    scheduleBody();
    EXPECT_EQ(record->cycleOf(early), record->cycleOf(late));
    for (const auto& [instruction, at] : record->issueCycles)
        EXPECT_LE(at, record->cycleOf(early)) << "%" << instruction->id;
}

// Options 97 and 98: walking back from a cycle that does not wait, the
// fetches behind the last waiting instruction are marked once a sampling
// instruction is met, and every one beyond it at once.
TEST_F(ListSchedulerTest, FetchMarksBehindTheLastWait) {
    IrInstruction* x = leaf();
    IrInstruction* early = op(OP_285, {x});
    IrInstruction* waits = op(OP_ADD_V, {x, x});
    waits->flags[0] |= INSTR_WAITS;
    IrInstruction* before = op(OP_285, {x});
    IrInstruction* s = sample(x);
    IrInstruction* after = op(OP_285, {x});
    IrInstruction* last = op(OP_286, {x, x});
    scheduler();
    sched->block = body;
    sched->markFetchesBefore(last);
    for (IrInstruction* i : {early, before, after, last}) EXPECT_EQ(i->fetchMarks[0], 0) << "off";
    enable({97});
    sched->markFetchesBefore(last);
    EXPECT_EQ(after->fetchMarks[0], 1) << "collected, then met the sample";
    EXPECT_EQ(last->fetchMarks[0], 1);
    EXPECT_EQ(before->fetchMarks[0], 1) << "beyond the sample: at once";
    EXPECT_EQ(early->fetchMarks[0], 0) << "behind the waiting instruction";
    EXPECT_EQ(s->fetchMarks[0], 0);
    for (IrInstruction* i : {early, before, after, last}) EXPECT_EQ(i->fetchMarks[1], 0);
    // Without a sampling instruction the collected fetches stay unmarked.
    after->fetchMarks[0] = last->fetchMarks[0] = 0;
    sched->markFetchesBefore(last);
    EXPECT_EQ(after->fetchMarks[0], 1);
    after->fetchMarks[0] = last->fetchMarks[0] = 0;
    s->flags[0] |= INSTR_WAITS;
    sched->markFetchesBefore(last);
    EXPECT_EQ(after->fetchMarks[0], 0);
    EXPECT_EQ(last->fetchMarks[0], 0);
}

TEST_F(ListSchedulerTest, Errors) {
    struct Case {
        const char* name;
        int32_t depthLimit;
        int32_t chain;     // dependent fetches
        int32_t resource;  // of the first fetch
        int32_t error;     // 0: scheduled
    };
    const Case cases[] = {
        {"chain within the limit", 1024, 3, 0, 0},
        {"chain on a shallow target", 4, 3, 0, 0},
        {"chain reaching the limit", 2, 3, 0, COMPILE_ERROR_SCHEDULE_LIMIT},
        {"resource 255", 1024, 1, 255, 0},
        {"resource 256", 1024, 1, 256, COMPILE_ERROR_INDEX_LIMIT},
    };
    const int32_t varrowLimit = varrow->schedulingDepthLimit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        enable({OPTION_SCHEDULE_FREE_ORDER});
        IrInstruction* value = leaf();
        for (int32_t k = 0; k < c.chain; ++k) value = sample(value, k == 0 ? c.resource : 0);
        exportValue(value);
        varrow->schedulingDepthLimit = c.depthLimit;
        int32_t code = 0;
        try {
            scheduleBody();
        } catch (const IrAbort& abort) {
            code = abort.code;
        }
        EXPECT_EQ(code, c.error);
        if (c.error == 0) {
            EXPECT_EQ(bodyOrder().size(), static_cast<size_t>(c.chain) + 2);
        }
    }
    varrow->schedulingDepthLimit = varrowLimit;
}

TEST_F(ListSchedulerTest, WatchdogEndsABlockThatCannotProgress) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MUL_V, {x, x});
    exportValue(a);
    enable({OPTION_SCHEDULE_FREE_ORDER});
    SchedulerSettings settings;
    settings.idleCycleLimit = 20;
    ListScheduler& s = scheduler(settings);
    record->refuseAll = true;
    try {
        s.scheduleBlock(*body);
        ADD_FAILURE() << "no error";
    } catch (const IrAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_SCHEDULE_LIMIT);
        EXPECT_STREQ(abort.reason, "no progress");
    }
    EXPECT_GT(s.cycle, 20);
    EXPECT_LT(s.cycle, 100);
}

// Programs whose results must not change through scheduling, with the
// option sets they are scheduled under.
TEST_F(ListSchedulerTest, SchedulingKeepsTheProgramsMeaning) {
    struct Case {
        const char* name;
        std::vector<int> options;
        std::function<void()> build;
    };
    const std::vector<int> driverDefaults = {OPTION_SCHEDULE_FREE_ORDER,
                                             OPTION_SCHEDULER_REGISTERS,
                                             OPTION_REBUILD_PARTIAL_WRITES,
                                             OPTION_SCALAR_SPLIT,
                                             OPTION_EITHER_UNIT,
                                             OPTION_MARK_RESTRICTED_FETCH_SOURCES};
    const Case cases[] = {
        {"independent chains",
         {OPTION_SCHEDULE_FREE_ORDER},
         [this] {
             IrInstruction* x = leaf();
             IrInstruction* y = leaf();
             IrInstruction* a = op(OP_MUL_V, {x, y});
             IrInstruction* b = op(OP_ADD_V, {a, x});
             IrInstruction* c = op(OP_ADD_V, {y, y});
             IrInstruction* d = op(OP_MULADD_V, {c, b, x});
             exportValue(d, 0);
             exportValue(b, 1);
         }},
        {"swizzles and a constant",
         {OPTION_SCHEDULE_FREE_ORDER},
         [this] {
             IrInstruction* x = leaf();
             IrInstruction* k = floatLiteral(0.5f, -1.0f, 2.0f, 0.0f);
             IrInstruction* a = op(OP_MUL_V, {x, k});
             link(a, 2, k, 0x00010203);
             IrInstruction* b = op(OP_ADD_V, {a, a});
             link(b, 2, a, 0x01000302);
             IrInstruction* m = op(OP_MOV, {b});
             exportValue(m, 0);
             exportValue(a, 1, 0x03030303);
         }},
        {"driver options", driverDefaults,
         [this] {
             IrInstruction* x = leaf();
             IrInstruction* y = leaf();
             IrInstruction* z = leaf();
             IrInstruction* a = op(OP_MULADD_V, {x, y, z});
             IrInstruction* b = op(OP_MUL_V, {a, z});
             IrInstruction* c = op(OP_ADD_V, {x, z});
             IrInstruction* d = op(OP_ADD_V, {b, c});
             IrInstruction* e = op(OP_MUL_V, {d, d});
             exportValue(e, 0);
             exportValue(c, 1);
             exportValue(a, 2);
         }},
        // A move that writes nothing still names the sum it selects nothing
        // of; with the chains of partial writes kept (47 off) the move
        // stays, the sum has no use and is dropped, and the move must stop
        // naming it.
        {"move that writes nothing over a value",
         {OPTION_SCHEDULE_FREE_ORDER, OPTION_SCHEDULER_REGISTERS, OPTION_SCALAR_SPLIT,
          OPTION_EITHER_UNIT, OPTION_MARK_RESTRICTED_FETCH_SOURCES},
         [this] {
             IrInstruction* x = leaf();
             IrInstruction* y = leaf();
             IrInstruction* kept = op(OP_MUL_V, {x, y});
             IrInstruction* unread = op(OP_ADD_V, {kept, x});
             IrInstruction* nothing = op(OP_MOV, {unread});
             nothing->operand(1).selector = SWIZZLE_NONE;
             nothing->operand(0).selector = WRITE_MASK_NONE;
             nothing->setPreviousValueOperand(kept, true, context).selector = SWIZZLE_IDENTITY;
             exportValue(nothing, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        t.options.clear();
        c.build();
        for (int o : c.options) t.options.push_back(o);
        expectMeaningKept([&] { scheduleBody(); });
    }
}

// What the program pre-pass marks before any block is scheduled: a value
// read in another block, or by a phi, crosses blocks (flag 0x20), and so
// does the whole chain of partial writes it belongs to.
void markCrossingValues(IrProgram& program) {
    for (bool changed = true; changed;) {
        changed = false;
        for (Block* block = program.firstBlock(); block != nullptr;
             block = program.nextBlock(block)) {
            for (IrInstruction* i = block->firstInstruction(); i != block->endMarker();
                 i = IrInstruction::fromNode(i->next)) {
                if (!i->isLive()) continue;
                auto mark = [&](IrInstruction* d) {
                    if ((d->flags[0] & INSTR_CROSSES_BLOCK) != 0) return;
                    d->flags[0] |= INSTR_CROSSES_BLOCK;
                    changed = true;
                };
                if (i->isPhi()) mark(i);
                for (int k = 1; k <= i->srcCount; ++k) {
                    IrInstruction* d = i->operand(k).definition;
                    if (d != nullptr && (d->owner != block || i->isPhi())) mark(d);
                }
                IrInstruction* previous =
                    i->hasPreviousValue() ? i->operand(i->srcCount).definition : nullptr;
                if (previous != nullptr &&
                    ((i->flags[0] | previous->flags[0]) & INSTR_CROSSES_BLOCK) != 0) {
                    mark(i);
                    mark(previous);
                }
            }
        }
    }
}

// Every block of the driver's programs in SSA form schedules without the
// watchdog or an error, keeps every edge's latency and forms its cycles
// exactly; the program still verifies.
void scheduleProgramBlocks(const iltest::FftProgramCase& c, const std::vector<int>& options,
                           int& blocks, size_t& issued) {
    SCOPED_TRACE(c.name);
    structtest::StructuralBuild b;
    b.h.wholeBuild = true;
    ASSERT_EQ(b.h.translateTokens(c.tokens), 0) << b.h.abortReason;
    b.h.enabledOptions = {OPTION_MOVE_PROPAGATION, OPTION_FOLD_SOURCE_MOVES,
                          OPTION_VALUE_NUMBERING,  OPTION_VALUE_REWRITES,
                          OPTION_FOLD_KNOWN_IFS,   OPTION_HOIST_LOOP_INVARIANTS};
    valuetest::useVarrowProperties(b.h.target);
    valuetest::useValueRecords<FrontEndHarness>(b.h.ctx);
    runSsaPasses(*b.h.program, b.h.ctx, nullptr);
    b.h.enabledOptions = options;
    markCrossingValues(*b.h.program);

    TestTargetHost host;
    host.context = &b.h.ctx;
    TargetHolder holder(host);
    selectTargetForShaderType(0, holder, host);
    VarrowTarget* varrow = holder.current();
    CheckingSecondaryModel record(varrow->secondaryModel);
    SchedulerSettings settings;
    settings.highPressure.force = true;
    ListScheduler s(b.h.ctx, *varrow, settings);
    s.program = b.h.program;
    s.model = varrow->schedulingModel();
    s.secondaryModel = &record;
    s.graph.setModels(s.model, s.secondaryModel);
    s.graph.setTarget(varrow);
    s.initRegisterMap();
    s.constantIndexUse.assign(4, 0);
    for (Block* block = b.h.program->firstBlock(); block != nullptr;
         block = b.h.program->nextBlock(block)) {
        if (block->firstInstruction() == block->endMarker()) continue;
        record.issueCycles.clear();
        try {
            s.scheduleBlock(*block);
        } catch (const IrAbort& abort) {
            ADD_FAILURE() << "block " << block->id << ": error " << abort.code << " "
                          << (abort.reason != nullptr ? abort.reason : "");
            break;
        }
        expectScheduleConsistent(*block, record);
        ++blocks;
        issued += record.issueCycles.size();
    }
    std::string messages;
    IrTextSink sink{[](void* user, const char* text) { *static_cast<std::string*>(user) += text; },
                    &messages};
    EXPECT_EQ(verifyProgram(*b.h.program, sink), 0) << messages;
    holder.releaseTargets();
}

TEST(ListSchedulerPrograms, EveryBlockOfTheDriverPrograms) {
    // The driver's options, and the same without register binding.
    const std::vector<int> optionSets[] = {
        {OPTION_SCHEDULE_FREE_ORDER, OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES,
         OPTION_SCALAR_SPLIT, OPTION_EITHER_UNIT, OPTION_MARK_RESTRICTED_FETCH_SOURCES},
        {OPTION_SCHEDULE_FREE_ORDER, OPTION_SCALAR_SPLIT, OPTION_EITHER_UNIT,
         OPTION_MARK_RESTRICTED_FETCH_SOURCES}};
    for (const std::vector<int>& options : optionSets) {
        SCOPED_TRACE(options.size());
        int blocks = 0;
        size_t issued = 0;
        for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
            scheduleProgramBlocks(c, options, blocks, issued);
        scheduleProgramBlocks(iltest::largestVertexProgram(), options, blocks, issued);
        for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
            scheduleProgramBlocks(c, options, blocks, issued);
        EXPECT_GT(blocks, 50);
        EXPECT_GT(issued, 1000u);
    }
}

}  // namespace
}  // namespace zel::test
