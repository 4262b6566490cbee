// Register binding of the list scheduler, driven by hand: the tests build a
// block, its dependence graph and groups, count the uses as the block
// analysis does, then issue nodes in a chosen order through the issue
// bookkeeping and commit each cycle through the commit-time assignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "compiler/backend/ListScheduler.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "TargetProgramFixture.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {
namespace {

constexpr WriteMask WRITE_MASK_XY = 0x01010000;
constexpr Swizzle SWIZZLE_XY = 0x04040100;
constexpr Swizzle SWIZZLE_XYZ = 0x04020100;
constexpr ChannelFlags ALL = 0x01010101;
constexpr ChannelFlags X = 0x00000001;
constexpr ChannelFlags Z = 0x00010000;

class RegisterBindingTest : public TargetProgramFixture {
protected:
    RegisterBindingTest() {
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        ctx.program = program;
        ctx.optionEnabled = [](void* self, int option) {
            auto* fixture =
                static_cast<RegisterBindingTest*>(static_cast<TargetProgramFixture*>(self));
            return option == OPTION_SCHEDULE_FREE_ORDER ||
                   std::find(fixture->options.begin(), fixture->options.end(), option) !=
                       fixture->options.end();
        };
        body = Block::create(ctx);
        program->insertBlockAfter(program->entry, body);
        program->entry->addEdge(body);
        body->addEdge(program->exit);
    }

    IrInstruction* emit(uint32_t opcode) {
        IrInstruction* i = body->appendInstruction(IrInstruction::create(opcode, ctx));
        i->operand(0).number = i->id;
        if (i->dstCount != 0 && i->operand(0).kind == REGISTER_TYPE_NONE && !i->isDeclaration())
            i->operand(0).kind = REGTYPE_R;
        return i;
    }
    void link(IrInstruction* user, int i, IrInstruction* definition,
              Swizzle swizzle = SWIZZLE_IDENTITY) {
        user->setOperandDefinition(i, definition, true, ctx);
        user->operand(i).selector = swizzle;
    }
    IrInstruction* op(uint32_t opcode, std::initializer_list<IrInstruction*> sources) {
        IrInstruction* i = emit(opcode);
        int n = 1;
        for (IrInstruction* s : sources) link(i, n++, s);
        return i;
    }
    IrInstruction* leaf() { return emit(OP_INPUT_DECL); }
    IrInstruction* exportValue(IrInstruction* value, Swizzle swizzle = SWIZZLE_IDENTITY) {
        IrInstruction* e = body->appendInstruction(IrInstruction::create(OP_EXPORT, ctx));
        link(e, 1, value, swizzle);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = 0;
        e->operand(0).selector = WRITE_MASK_ALL;
        return e;
    }
    // A partial write of `mask` over `previous` (none: a fresh value).
    IrInstruction* partial(IrInstruction* source, WriteMask mask, IrInstruction* previous) {
        IrInstruction* i = op(OP_MOV, {source});
        i->operand(0).selector = mask;
        if (previous != nullptr) i->setPreviousValueOperand(previous, true, ctx);
        return i;
    }

    // The graph, the groups and the use counts of the block; the map set up
    // with `allowed` registers bindable (all of them by default).
    void prepare(std::vector<int32_t> allowed = {}, bool allAllowed = true) {
        sched.graph.build(*body);
        sched.graph.buildRegisterGroups();
        for (ScheduleNode* n : sched.graph.nodes)
            for (uint32_t e = 0; e < n->predecessors->size(); ++e) {
                DependenceEdge* edge = n->predecessors->get<DependenceEdge>(e);
                if (edge->kind != DEP_DATA) continue;
                for (int c = 0; c < 4; ++c)
                    if (edge->carries(c)) ++edge->from->remainingUses[c];
            }
        sched.initRegisterMap();
        resetMap(allowed, allAllowed);
        sched.cycle = 1;
    }
    void resetMap(const std::vector<int32_t>& allowed, bool allAllowed) {
        BitVector* set = BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(64)), 64);
        if (allAllowed) set->setAll();
        for (int32_t r : allowed) set->set(static_cast<uint32_t>(r));
        sched.resetRegisterMap(set);
    }
    ScheduleNode* node(const IrInstruction* i) { return sched.graph.nodeOf(*i); }

    // Issues the instructions in one cycle (slots in order) and commits it.
    void cycle(std::initializer_list<IrInstruction*> instructions) {
        uint32_t slot = 0;
        for (IrInstruction* i : instructions) {
            ScheduleNode* n = node(i);
            n->issueCycle = n->readyCycle = sched.cycle;
            sched.issueGroup.slots[slot++] = n;
            sched.onIssueBookkeeping(n);
        }
        sched.assignCycleRegisters();
        for (ScheduleNode*& s : sched.issueGroup.slots) s = nullptr;
        ++sched.cycle;
    }

    static bool pinned(const IrInstruction* i) { return (i->flags[0] & INSTR_FIXED_POSITION) != 0; }
    static int32_t reg(const IrInstruction* i) { return i->operand(0).number; }

    std::vector<int> options;
    Block* body = nullptr;
    ListScheduler sched{ctx, *target, SchedulerSettings{}};
};

TEST_F(RegisterBindingTest, MapFollowsTheTargetsRegisterFiles) {
    sched.initRegisterMap();
    EXPECT_EQ(sched.registerCount, 64);
    EXPECT_EQ(sched.registersHandedOut, 64);
    EXPECT_EQ(sched.secondFileSize, 0);
    EXPECT_EQ(sched.totalRegisters, 64);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(sched.occupants[c].size(), 64u);
        EXPECT_TRUE(sched.freeSince[c].empty());
    }
    ASSERT_NE(sched.availableRegisters, nullptr);
    EXPECT_EQ(sched.availableRegisters->bitCount, 64u);
    // Handing out beyond the file grows every occupant array.
    EXPECT_EQ(sched.handOutBeyondFile(), 64);
    EXPECT_EQ(sched.registersHandedOut, 65);
    for (int c = 0; c < 4; ++c) EXPECT_GE(sched.occupants[c].size(), 65u);
    // The block's set is copied: changing the caller's set later changes
    // nothing.
    BitVector* allowed = BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(64)), 64);
    allowed->set(3);
    sched.resetRegisterMap(allowed);
    allowed->set(4);
    EXPECT_TRUE(sched.availableRegisters->test(3));
    EXPECT_FALSE(sched.availableRegisters->test(4));
    EXPECT_NE(sched.availableRegisters, allowed);
}

TEST_F(RegisterBindingTest, FirstBlockLaysOutAMapNeverLaidOut) {
    ListScheduler fresh(ctx, *target, SchedulerSettings{});
    fresh.resetRegisterMap(nullptr);
    EXPECT_EQ(fresh.registerCount, 64);
    EXPECT_EQ(fresh.generalRegisters, 64);
    EXPECT_EQ(fresh.occupants[0].size(), 64u);
    // Without a set of the block's registers nothing may be bound.
    ASSERT_NE(fresh.availableRegisters, nullptr);
    for (uint32_t r = 0; r < 64; ++r) EXPECT_FALSE(fresh.availableRegisters->test(r));
    EXPECT_EQ(fresh.findFreeRegister(0, ALL), -1);
}

TEST_F(RegisterBindingTest, WithoutOption46ResultsGetFreshVirtualRegisters) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_ADD_V, {a, x});
    IrInstruction* fixed = op(OP_MOV, {x});
    fixed->flags[0] |= INSTR_FIXED_POSITION;
    fixed->operand(0).number = 5;
    exportValue(b);
    prepare();
    const int32_t counter = ctx.virtualRegisterCounter;
    cycle({a, fixed});
    cycle({b});
    EXPECT_FALSE(pinned(a));
    EXPECT_FALSE(pinned(b));
    EXPECT_EQ(reg(a), counter);
    EXPECT_EQ(reg(b), counter + 1);
    EXPECT_EQ(ctx.virtualRegisterCounter, counter + 2);
    // A result in a fixed register keeps it.
    EXPECT_TRUE(pinned(fixed));
    EXPECT_EQ(reg(fixed), 5);
}

TEST_F(RegisterBindingTest, WithOption46ResultsAreBoundInTheFile) {
    options = {OPTION_SCHEDULER_REGISTERS};
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_ADD_V, {a, x});
    IrInstruction* crossing = op(OP_MOV, {x});
    crossing->flags[0] |= INSTR_CROSSES_BLOCK;
    exportValue(b);
    prepare();
    const int32_t counter = ctx.virtualRegisterCounter;
    cycle({a, crossing});
    EXPECT_TRUE(pinned(a));
    EXPECT_EQ(reg(a), 0);
    // A value read in another block is left to the allocator.
    EXPECT_FALSE(pinned(crossing));
    EXPECT_EQ(reg(crossing), counter);
    cycle({b});
    // a died when b issued: b reuses its register.
    EXPECT_TRUE(pinned(b));
    EXPECT_EQ(reg(b), 0);
    EXPECT_EQ(sched.highWaterGeneral, 0);
}

TEST_F(RegisterBindingTest, PreviousValueOfDroppedDefinitionIsRepaired) {
    IrInstruction* x = leaf();
    IrInstruction* full = op(OP_MOV, {x});
    IrInstruction* dropped = partial(x, WRITE_MASK_X, full);
    IrInstruction* last = partial(x, WRITE_MASK_Y, dropped);
    exportValue(last);
    prepare();
    dropped->flags[0] &= ~INSTR_LIVE;
    cycle({full});
    cycle({last});
    ASSERT_TRUE(last->hasPreviousValue());
    EXPECT_EQ(last->operand(last->srcCount).definition, full);
}

TEST_F(RegisterBindingTest, SingleRtEntryTakesGeneralKind) {
    struct Case {
        bool both;
        bool split;
        uint32_t kind;
    };
    for (const Case& c : {Case{false, false, REGTYPE_R}, Case{true, false, REGTYPE_RT},
                          Case{false, true, REGTYPE_RT}}) {
        SCOPED_TRACE(testing::Message() << c.both << c.split);
        IrInstruction* x = leaf();
        IrInstruction* a = op(OP_MOV, {x});
        IrInstruction* b = op(OP_MOV, {x});
        a->operand(0).kind = REGTYPE_RT;
        prepare();
        node(a)->scalarSplit = c.split ? 1 : 0;
        sched.issueGroup.slots[ISSUE_SCALAR_ENTRY] = node(a);
        if (c.both) sched.issueGroup.slots[ISSUE_VECTOR_ENTRY] = node(b);
        sched.assignCycleRegisters();
        EXPECT_EQ(a->operand(0).kind, c.kind);
        for (ScheduleNode*& s : sched.issueGroup.slots) s = nullptr;
        sched.graph.release();
    }
}

// Best fit over a map set up by hand: register 0 holds x and y, register 1
// holds x, register 2 is empty; the mark stands at 2.
TEST_F(RegisterBindingTest, BestFitTakesTheTightestRegister) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_MOV, {x});
    prepare();
    ScheduleNode* holderA = node(a);
    ScheduleNode* holderB = node(b);
    holderA->remainingUses[0] = holderA->remainingUses[1] = 1;
    holderB->remainingUses[0] = 1;
    sched.occupy(holderA, 0, WRITE_MASK_XY);
    sched.occupy(holderB, 1, WRITE_MASK_X);
    sched.highWaterGeneral = 2;
    // z fits everywhere; register 0 leaves one component over.
    EXPECT_EQ(sched.findFreeRegister(0, Z), 0);
    // x fits only in register 2.
    EXPECT_EQ(sched.findFreeRegister(0, X), 2);
    EXPECT_EQ(sched.highWaterGeneral, 2);
    // A group's components count as used while a member has uses.
    RegisterGroup group;
    group.addMember(ALL);
    holderA->group = &group;
    EXPECT_EQ(sched.findFreeRegister(0, Z), 1);
    holderA->group = nullptr;
    // An unavailable register is never taken.
    resetMap({1, 2}, false);
    sched.occupy(holderA, 0, WRITE_MASK_XY);
    sched.occupy(holderB, 1, WRITE_MASK_X);
    EXPECT_EQ(sched.findFreeRegister(0, Z), 1);
    // A value without uses left frees its components.
    holderB->remainingUses[0] = 0;
    EXPECT_EQ(sched.findFreeRegister(0, X), 1);
}

TEST_F(RegisterBindingTest, BestFitRaisesTheMarkWhenNothingFits) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    prepare();
    EXPECT_EQ(sched.highWaterGeneral, -1);
    EXPECT_EQ(sched.findFreeRegister(0, ALL), 0);
    EXPECT_EQ(sched.highWaterGeneral, 0);
    node(a)->remainingUses[3] = 1;
    sched.occupy(node(a), 0, WRITE_MASK_ALL);
    // Register 0 is busy in w: the first available register above the mark
    // is taken, and the mark rises by one.
    EXPECT_EQ(sched.findFreeRegister(0, ALL), 1);
    EXPECT_EQ(sched.highWaterGeneral, 1);
    // A candidate below the mark wins over the registers above it.
    EXPECT_EQ(sched.findFreeRegister(0, X), 0);
    EXPECT_EQ(sched.highWaterGeneral, 1);
    // With every register taken away nothing is found; the second range is
    // empty on this target.
    resetMap({}, false);
    EXPECT_EQ(sched.findFreeRegister(0, ALL), -1);
    EXPECT_EQ(sched.findFreeRegister(1, ALL), -1);
    EXPECT_EQ(sched.highWaterGeneral, 1);
}

// The search against the rule written out here, over random maps: values
// with and without reads left, some written in this cycle, some in groups,
// registers held in any components (or none after a reset), registers
// taken away, marks anywhere from none to past the file, and every set of
// components asked for. The rule: among the available registers up to the
// mark, one where nothing asked for is in use and the fewest components are
// left free, the earliest of equal fits; failing that the first available
// register above the mark; the mark rises to a register taken.
TEST_F(RegisterBindingTest, BestFitMatchesTheRuleOverRandomMaps) {
    IrInstruction* x = leaf();
    std::vector<IrInstruction*> values;
    for (int k = 0; k < 8; ++k) values.push_back(op(OP_MOV, {x}));
    prepare();
    const int32_t end = std::min(sched.generalRegisters, sched.registerCount);
    ASSERT_GT(end, 40);
    RegisterGroup groups[2];
    groups[0].addMember(0x00000101u);  // x and y
    groups[1].addMember(0x01000000u);  // w
    std::mt19937 random(20261218);
    auto draw = [&random](uint32_t n) { return static_cast<int32_t>(random() % n); };

    // In use: a component whose holder still has reads to come or was
    // written in this cycle, and then every component of the holder's group.
    auto rule = [&](uint32_t asked) {
        auto inUse = [&](int32_t reg) {
            uint32_t used = 0;
            for (int c = 0; c < 4; ++c) {
                const ScheduleNode* holder = sched.occupants[c][static_cast<size_t>(reg)];
                if (holder == nullptr ||
                    (holder->remainingUses[c] <= 0 && holder->issueCycle != sched.cycle))
                    continue;
                used |= 1u << c;
                if (holder->group != nullptr)
                    for (int k = 0; k < 4; ++k)
                        if (holder->group->components[k] != 0) used |= 1u << k;
            }
            return used;
        };
        int32_t best = -1;
        int32_t bestLeft = 5;
        for (int32_t reg = 0; reg < end && reg <= sched.highWaterGeneral; ++reg) {
            if (!sched.availableRegisters->test(static_cast<uint32_t>(reg))) continue;
            const uint32_t used = inUse(reg);
            if ((used & asked) != 0) continue;
            int32_t left = 0;
            for (int c = 0; c < 4; ++c) left += ((used | asked) >> c & 1u) == 0 ? 1 : 0;
            if (left < bestLeft) {
                best = reg;
                bestLeft = left;
            }
        }
        if (best >= 0) return best;
        for (int32_t reg = std::max(0, sched.highWaterGeneral + 1); reg < end; ++reg)
            if (sched.availableRegisters->test(static_cast<uint32_t>(reg))) return reg;
        return -1;
    };

    int32_t aboveMark = 0;
    int32_t perfect = 0;
    for (int round = 0; round < 600; ++round) {
        std::vector<int32_t> allowed;
        const int32_t holes = 1 + draw(12);
        for (int32_t r = 0; r < end; ++r)
            if (draw(static_cast<uint32_t>(holes)) != 0 || holes == 1) allowed.push_back(r);
        if (round % 50 == 7) allowed.clear();
        resetMap(allowed, false);
        for (IrInstruction* value : values) {
            ScheduleNode* n = node(value);
            for (int c = 0; c < 4; ++c) n->remainingUses[c] = draw(3) - (draw(4) == 0 ? 1 : 0);
            n->issueCycle = draw(5) == 0 ? sched.cycle : sched.cycle - 1 - draw(3);
            n->group = draw(5) == 0 ? &groups[draw(2)] : nullptr;
            n->keptFrom = nullptr;
        }
        const int32_t holdings = draw(static_cast<uint32_t>(3 * end));
        for (int32_t k = 0; k < holdings; ++k) {
            WriteMask mask = 0;
            for (uint32_t c = 0; c < 4; ++c)
                mask = withSelectorByte(mask, c, draw(2) == 0 ? MASK_WRITTEN : MASK_SKIPPED);
            sched.occupy(node(values[static_cast<size_t>(draw(8))]),
                         draw(static_cast<uint32_t>(end)), mask);
        }
        // A mark near a word's edge as often as anywhere else.
        const int32_t edges[] = {29, 30, 31, 32, end - 2, end - 1};
        sched.highWaterGeneral =
            draw(2) == 0 ? edges[draw(6)] : draw(static_cast<uint32_t>(end + 2)) - 1;
        const uint32_t asked = 1u + static_cast<uint32_t>(draw(15));
        ChannelFlags wanted = 0;
        for (uint32_t c = 0; c < 4; ++c)
            if ((asked >> c & 1u) != 0) wanted |= 1u << (8 * c);
        const int32_t mark = sched.highWaterGeneral;
        const int32_t expected = rule(asked);
        aboveMark += expected > mark ? 1 : 0;
        perfect += asked == 0xfu && expected >= 0 && expected <= mark ? 1 : 0;
        ASSERT_EQ(sched.findFreeRegister(0, wanted), expected) << "round " << round;
        EXPECT_EQ(sched.highWaterGeneral, expected >= 0 ? std::max(mark, expected) : mark);
    }
    // Both ways of finding a register were taken many times.
    EXPECT_GT(aboveMark, 10);
    EXPECT_GT(perfect, 5);
}

TEST_F(RegisterBindingTest, LastReadCycleIsTheLatestReader) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* readsX = op(OP_MOV, {a});
    link(readsX, 1, a, SWIZZLE_XXXX);
    IrInstruction* readsY = op(OP_MOV, {a});
    link(readsY, 1, a, SWIZZLE_YYYY);
    prepare();
    node(a)->issueCycle = 2;
    node(readsX)->issueCycle = 5;
    node(readsY)->issueCycle = -1;  // not issued yet
    EXPECT_EQ(sched.lastReadCycle(node(a), 0), 5);
    EXPECT_EQ(sched.lastReadCycle(node(a), 1), 2);
    EXPECT_EQ(sched.lastReadCycle(node(a), 3), 2);
}

// With no register available every value goes beyond the file and is
// handed to the allocator again when its last reader issues.
TEST_F(RegisterBindingTest, ValueBeyondTheFileLosesItsRegisterAtItsLastUse) {
    options = {OPTION_SCHEDULER_REGISTERS};
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* first = op(OP_MOV, {a});
    IrInstruction* second = op(OP_ADD_V, {a, first});
    exportValue(second);
    prepare({}, false);
    cycle({a});
    EXPECT_TRUE(pinned(a));
    EXPECT_EQ(reg(a), 64);
    EXPECT_EQ(sched.registersHandedOut, 65);
    cycle({first});
    EXPECT_TRUE(pinned(a));  // second still reads it
    EXPECT_EQ(reg(a), 64);
    const int32_t counter = ctx.virtualRegisterCounter;
    cycle({second});
    EXPECT_FALSE(pinned(a));
    EXPECT_EQ(reg(a), counter);
    EXPECT_FALSE(pinned(first));
    // `second` is read only by the export, which has not issued.
    EXPECT_TRUE(pinned(second));
    EXPECT_GE(reg(second), 64);
}

// Three partial writes that one user reads form one group. Under options 46
// and 47 they are chained in issue order into one register.
TEST_F(RegisterBindingTest, GroupMembersFormOnePartialWriteChain) {
    options = {OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES};
    IrInstruction* x = leaf();
    IrInstruction* p1 = partial(x, WRITE_MASK_X, nullptr);
    IrInstruction* p2 = partial(x, WRITE_MASK_Y, p1);
    IrInstruction* p3 = partial(x, WRITE_MASK_Z, p2);
    IrInstruction* user = op(OP_MOV, {p3});
    link(user, 1, p3, SWIZZLE_XYZ);
    exportValue(user);
    prepare();
    RegisterGroup* group = node(p1)->group;
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(node(p2)->group, group);
    ASSERT_EQ(node(p3)->group, group);

    cycle({p2});
    EXPECT_FALSE(p2->hasPreviousValue());  // the first member starts the chain
    ASSERT_GE(group->registerNumber, 0);
    const int32_t bound = group->registerNumber;
    EXPECT_EQ(reg(p2), bound);
    cycle({p1});
    cycle({p3});
    for (IrInstruction* member : {p1, p2, p3}) {
        EXPECT_TRUE(pinned(member));
        EXPECT_EQ(reg(member), bound);
    }
    // p2 -> p1 -> p3: each later member keeps what the earlier ones wrote.
    EXPECT_EQ(p1->operand(p1->srcCount).definition, p2);
    EXPECT_EQ(p3->operand(p3->srcCount).definition, p1);
    EXPECT_EQ(p2->operand(0).definition, p1);
    EXPECT_EQ(p1->operand(0).definition, p3);
    EXPECT_EQ(group->firstIssueCycle, 1);
    EXPECT_EQ(group->lastNode, node(p3));
    cycle({user});
    EXPECT_EQ(user->operand(1).definition, p3);
}

TEST_F(RegisterBindingTest, MembersOfOneCycleMergeTheirWriteMasks) {
    options = {OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES};
    IrInstruction* x = leaf();
    IrInstruction* p1 = partial(x, WRITE_MASK_X, nullptr);
    IrInstruction* p2 = partial(x, WRITE_MASK_Y, p1);
    IrInstruction* p3 = partial(x, WRITE_MASK_Z, p2);
    IrInstruction* user = op(OP_MOV, {p3});
    link(user, 1, p3, SWIZZLE_XYZ);
    prepare();
    RegisterGroup* group = node(p1)->group;
    ASSERT_NE(group, nullptr);
    auto mask = [group] {
        return makeSelector(group->cycleWriteMask[0], group->cycleWriteMask[1],
                            group->cycleWriteMask[2], group->cycleWriteMask[3]);
    };
    EXPECT_EQ(mask(), WRITE_MASK_NONE);
    cycle({p1, p2});
    EXPECT_EQ(mask(), WRITE_MASK_XY);
    // Both members share the register bound at the commit.
    EXPECT_EQ(reg(p1), group->registerNumber);
    EXPECT_EQ(reg(p2), group->registerNumber);
    EXPECT_TRUE(pinned(p2));
    // A member of a later cycle starts the mask again.
    cycle({p3});
    EXPECT_EQ(mask(), WRITE_MASK_Z);
}

TEST_F(RegisterBindingTest, GroupBeyondTheFileSharesOneVirtualRegister) {
    options = {OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES};
    IrInstruction* x = leaf();
    IrInstruction* p1 = partial(x, WRITE_MASK_X, nullptr);
    IrInstruction* p2 = partial(x, WRITE_MASK_Y, p1);
    IrInstruction* user = op(OP_MOV, {p2});
    link(user, 1, p2, SWIZZLE_XY);
    exportValue(user);
    prepare({}, false);
    cycle({p1});
    cycle({p2});
    EXPECT_EQ(reg(p1), 64);
    EXPECT_EQ(reg(p2), 64);
    cycle({user});
    EXPECT_FALSE(pinned(p1));
    EXPECT_FALSE(pinned(p2));
    EXPECT_EQ(reg(p1), reg(p2));
    EXPECT_LT(reg(p1), ctx.virtualRegisterCounter);
}

TEST_F(RegisterBindingTest, BusyGroupRegister) {
    IrInstruction* x = leaf();
    IrInstruction* holder = op(OP_MOV, {x});
    IrInstruction* writesX = partial(x, WRITE_MASK_X, nullptr);
    IrInstruction* writesY = partial(x, WRITE_MASK_Y, nullptr);
    IrInstruction* readsHolder = op(OP_ADD_V, {holder, x});
    link(readsHolder, 1, holder, SWIZZLE_XXXX);
    readsHolder->operand(0).selector = WRITE_MASK_X;
    IrInstruction* sr = op(OP_MOV, {x});
    sr->operand(0).kind = REGTYPE_SR;
    prepare();
    RegisterGroup group;
    group.registerNumber = 3;
    for (IrInstruction* i : {writesX, writesY, readsHolder, sr}) node(i)->group = &group;
    holder->flags[0] |= INSTR_FIXED_POSITION;
    holder->operand(0).number = 3;
    sched.occupy(node(holder), 3, WRITE_MASK_ALL);
    ASSERT_EQ(node(holder)->remainingUses[0], 1);

    // Without option 46 nothing is busy.
    EXPECT_TRUE(sched.isGroupRegisterFree(node(writesX)));
    options = {OPTION_SCHEDULER_REGISTERS};
    // x of register 3 is still read; y is not.
    EXPECT_FALSE(sched.isGroupRegisterFree(node(writesX)));
    EXPECT_TRUE(sched.isGroupRegisterFree(node(writesY)));
    // The last reader of x may overwrite it.
    EXPECT_TRUE(sched.isGroupRegisterFree(node(readsHolder)));
    // A second reader keeps it busy.
    node(holder)->remainingUses[0] = 2;
    EXPECT_FALSE(sched.isGroupRegisterFree(node(readsHolder)));
    node(holder)->remainingUses[0] = 0;
    EXPECT_TRUE(sched.isGroupRegisterFree(node(writesX)));
    // An SR writer never is.
    EXPECT_FALSE(sched.isGroupRegisterFree(node(sr)));
    // An unbound group is.
    group.registerNumber = -1;
    EXPECT_TRUE(sched.isGroupRegisterFree(node(sr)));
    for (IrInstruction* i : {writesX, writesY, readsHolder, sr}) node(i)->group = nullptr;
}

// One cycle cannot write a register component twice: a component written
// in this cycle is taken even when nothing reads it.
TEST_F(RegisterBindingTest, AComponentWrittenThisCycleIsTaken) {
    IrInstruction* x = leaf();
    IrInstruction* unread = op(OP_MOV, {x});
    IrInstruction* member = partial(x, WRITE_MASK_X, nullptr);
    prepare();
    options = {OPTION_SCHEDULER_REGISTERS};
    sched.highWaterGeneral = 1;
    node(unread)->issueCycle = sched.cycle;
    sched.occupy(node(unread), 0, WRITE_MASK_ALL);
    ASSERT_EQ(node(unread)->remainingUses[0], 0);
    RegisterGroup group;
    group.registerNumber = 0;
    node(member)->group = &group;
    EXPECT_EQ(sched.findFreeRegister(0, X), 1);
    EXPECT_FALSE(sched.isGroupRegisterFree(node(member)));
    // From the next cycle on the unread value's components are free.
    ++sched.cycle;
    EXPECT_EQ(sched.findFreeRegister(0, X), 0);
    EXPECT_TRUE(sched.isGroupRegisterFree(node(member)));
    node(member)->group = nullptr;
}

// With the chains of partial writes left as they are (option 47 off), a
// partial write that cannot write over its previous value in place takes a
// register whose kept components are free too: they are copied in with it,
// and stay there while its readers need them.
TEST_F(RegisterBindingTest, KeptComponentsMoveInWithAPartialWrite) {
    options = {OPTION_SCHEDULER_REGISTERS};
    IrInstruction* x = leaf();
    IrInstruction* v = op(OP_MOV, {x});
    IrInstruction* p = partial(x, WRITE_MASK_X, v);
    IrInstruction* readsV = op(OP_ADD_V, {v, x});  // v.x is still read after p
    IrInstruction* readsP = op(OP_ADD_V, {p, x});  // all of p
    IrInstruction* filler = op(OP_MOV, {x});
    filler->operand(0).selector = WRITE_MASK_Y;
    exportValue(readsV);
    exportValue(readsP);
    exportValue(filler);
    prepare({0, 1, 2}, false);
    cycle({v});
    cycle({p});
    EXPECT_EQ(reg(v), 0);
    EXPECT_NE(reg(p), 0);
    // A value of one component after p finds p's register busy in y.
    cycle({filler});
    EXPECT_NE(reg(filler), reg(p));
    EXPECT_NE(reg(filler), reg(v));
    sched.graph.release();
}

// In place over its previous value, a partial write holds the kept
// components together with it: they stay busy while either is read.
TEST_F(RegisterBindingTest, KeptComponentsInPlaceStayBusyForBothValues) {
    options = {OPTION_SCHEDULER_REGISTERS};
    IrInstruction* x = leaf();
    IrInstruction* v = op(OP_MOV, {x});
    IrInstruction* p = partial(x, WRITE_MASK_X, v);
    exportValue(p);
    prepare({0, 1}, false);
    cycle({v});
    cycle({p});
    ASSERT_EQ(reg(p), reg(v));
    ASSERT_EQ(node(p)->keptFrom, node(v));
    const int32_t r = reg(v);
    // Only the earlier value is still read in y (as a fork would read it).
    node(p)->remainingUses[1] = 0;
    node(v)->remainingUses[1] = 1;
    EXPECT_EQ(sched.usesOfHeld(node(p), 1), 1);
    EXPECT_NE(sched.findFreeRegister(0, 0x00000100u), r);
    // x is p's own: v's reads of it do not count.
    node(v)->remainingUses[0] = 3;
    node(p)->remainingUses[0] = 0;
    EXPECT_EQ(sched.usesOfHeld(node(p), 0), 0);
    sched.graph.release();
}

// No register component is given to two values whose lifetimes overlap:
// a small block scheduled by hand with two registers to share, in two
// issue orders.
TEST_F(RegisterBindingTest, NoComponentHeldByTwoLiveValues) {
    using Order = std::vector<std::vector<int>>;
    for (const Order& order :
         {Order{{0}, {1}, {2, 3}, {4}, {5}, {6}}, Order{{0, 1}, {3}, {2}, {4, 5}, {6}}}) {
        SCOPED_TRACE(order.size());
        options = {OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES};
        TargetProgramFixture::program = IrProgram::create(ctx, 0, true);
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        ctx.program = program;
        body = Block::create(ctx);
        program->insertBlockAfter(program->entry, body);
        IrInstruction* x = leaf();
        IrInstruction* y = leaf();
        std::vector<IrInstruction*> v;
        v.push_back(op(OP_MOV, {x}));                       // 0
        v.push_back(op(OP_MUL_V, {y, x}));                  // 1
        v.push_back(op(OP_ADD_V, {v[0], v[1]}));            // 2
        v.push_back(op(OP_MUL_V, {v[1], y}));               // 3
        v.push_back(partial(v[2], WRITE_MASK_X, nullptr));  // 4
        v.push_back(op(OP_ADD_V, {v[3], v[0]}));            // 5
        v.push_back(op(OP_ADD_V, {v[4], v[5]}));            // 6
        link(v[6], 1, v[4], SWIZZLE_XXXX);
        IrInstruction* out = exportValue(v[6]);
        prepare({0, 1}, false);
        for (const std::vector<int>& group : order) {
            uint32_t slot = 0;
            for (int k : group) {
                ScheduleNode* n = node(v[static_cast<size_t>(k)]);
                n->issueCycle = sched.cycle;
                sched.issueGroup.slots[slot++] = n;
                sched.onIssueBookkeeping(n);
            }
            sched.assignCycleRegisters();
            for (ScheduleNode*& s : sched.issueGroup.slots) s = nullptr;
            ++sched.cycle;
        }
        node(out)->issueCycle = sched.cycle;
        sched.onIssueBookkeeping(node(out));
        sched.revirtualiseLeftovers();

        // Every value that ended in the file, with the cycles of its write
        // and of its last read per component.
        struct Held {
            int32_t reg, component, written, lastRead;
            const IrInstruction* value;
        };
        std::vector<Held> held;
        int inFile = 0;
        for (IrInstruction* i : v) {
            if (!pinned(i)) continue;
            ASSERT_LT(reg(i), 64) << "value %" << i->id << " left beyond the file";
            ++inFile;
            for (int c = 0; c < 4; ++c)
                if (selectorByte(i->operand(0).selector, static_cast<uint32_t>(c)) != MASK_SKIPPED)
                    held.push_back(
                        {reg(i), c, node(i)->issueCycle, sched.lastReadCycle(node(i), c), i});
        }
        EXPECT_GE(inFile, 2);
        for (size_t p = 0; p < held.size(); ++p)
            for (size_t q = p + 1; q < held.size(); ++q) {
                const Held& a = held[p];
                const Held& b = held[q];
                if (a.reg != b.reg || a.component != b.component || a.value == b.value) continue;
                // A register component read in a cycle may be written in it.
                const bool overlap = a.written < b.lastRead && b.written < a.lastRead;
                EXPECT_FALSE(overlap) << "r" << a.reg << "." << a.component << " held by %"
                                      << a.value->id << " and %" << b.value->id;
            }
        sched.graph.release();
    }
}

TEST_F(RegisterBindingTest, LeftoversBeyondTheFileAreGivenBack) {
    options = {OPTION_SCHEDULER_REGISTERS, OPTION_REBUILD_PARTIAL_WRITES};
    IrInstruction* x = leaf();
    // A kept value nobody reads never dies.
    IrInstruction* kept = op(OP_MOV, {x});
    kept->flags[0] |= INSTR_KEEP;
    // Two members of a group whose reader never issues in this test.
    IrInstruction* p1 = partial(x, WRITE_MASK_X, nullptr);
    IrInstruction* p2 = partial(x, WRITE_MASK_Y, p1);
    IrInstruction* user = op(OP_MOV, {p2});
    link(user, 1, p2, SWIZZLE_XY);
    // A value in the file stays there.
    IrInstruction* inFile = op(OP_MOV, {x});
    inFile->flags[0] |= INSTR_FIXED_POSITION;
    inFile->operand(0).number = 7;
    prepare({}, false);
    cycle({kept, inFile});
    cycle({p1});
    cycle({p2});
    EXPECT_GE(reg(kept), 64);
    EXPECT_GE(reg(p1), 64);
    EXPECT_EQ(reg(p1), reg(p2));
    EXPECT_NE(reg(kept), reg(p1));
    // The driver's check refuses a program that still pins them.
    try {
        sched.checkBoundRegisters();
        ADD_FAILURE() << "no error";
    } catch (const TargetAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_REGISTER_ALLOCATION);
    }
    const int32_t counter = ctx.virtualRegisterCounter;
    sched.revirtualiseLeftovers();
    for (IrInstruction* i : {kept, p1, p2}) {
        EXPECT_FALSE(pinned(i));
        EXPECT_GE(reg(i), counter);
        EXPECT_LT(reg(i), ctx.virtualRegisterCounter);
    }
    EXPECT_EQ(reg(p1), reg(p2));
    EXPECT_NE(reg(kept), reg(p1));
    EXPECT_EQ(ctx.virtualRegisterCounter, counter + 2);
    EXPECT_TRUE(pinned(inFile));
    EXPECT_EQ(reg(inFile), 7);
    EXPECT_NO_THROW(sched.checkBoundRegisters());
    // A dropped instruction is not checked.
    kept->flags[0] |= INSTR_FIXED_POSITION;
    kept->operand(0).number = 80;
    kept->flags[0] &= ~INSTR_LIVE;
    EXPECT_NO_THROW(sched.checkBoundRegisters());
}

// The free-since scheme, run with a map laid out as for a target with a
// second register file of four registers.
TEST_F(RegisterBindingTest, FreeSinceChoosesTheRegisterFreedLast) {
    IrInstruction* x = leaf();
    op(OP_MOV, {x});
    prepare();
    sched.layOutRegisterMap(8, 0, 4, 0);
    resetMap({}, true);
    ASSERT_EQ(sched.freeSince[0].size(), 8u);
    ASSERT_EQ(sched.freeSinceSecond[0].size(), 4u);
    sched.highWaterFreeSince = 3;
    sched.cycle = 20;
    const int32_t since[4] = {2, 7, 12, 7};
    for (int r = 0; r < 4; ++r) sched.freeSince[0][static_cast<size_t>(r)] = since[r];
    // Slack at cycle 10: 8, 3, (not free yet), 3: register 1 wins the tie.
    EXPECT_EQ(sched.chooseFreeSinceRegister(X, 10, 0), 1);
    EXPECT_EQ(sched.freeSince[0][1], 20);  // free since now
    EXPECT_EQ(sched.freeSince[1][1], 0);   // y was not asked for
    // Register 1 is now busy until 20: at cycle 10 register 3 fits best.
    EXPECT_EQ(sched.chooseFreeSinceRegister(X, 10, 0), 3);
    // Nothing is free at cycle 1 below the mark: the next register above it
    // is taken and the mark grows.
    EXPECT_EQ(sched.chooseFreeSinceRegister(X, 1, 0), 4);
    EXPECT_EQ(sched.highWaterFreeSince, 4);
    // The second file starts empty.
    EXPECT_EQ(sched.chooseFreeSinceRegister(ALL, 5, 1), 0);
    EXPECT_EQ(sched.highWaterSecondFile, 0);
}

TEST_F(RegisterBindingTest, FreeSinceSchemeChoosesAtDeath) {
    options = {OPTION_SCHEDULER_REGISTERS};
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_MOV, {x});
    IrInstruction* b = op(OP_MOV, {x});
    IrInstruction* readsA = op(OP_MOV, {a});
    IrInstruction* readsB = op(OP_MOV, {b});
    exportValue(readsA);
    exportValue(readsB);
    prepare();
    // A target with eight general registers and a second file of two.
    sched.layOutRegisterMap(8, 0, 2, 0);
    resetMap({}, false);
    for (int k = 0; k < 3; ++k) sched.handOutBeyondFile();
    cycle({a});
    EXPECT_EQ(reg(a), 11);  // beyond the general registers until it dies
    cycle({b});
    EXPECT_EQ(reg(b), 12);
    cycle({readsA});
    // a died: it takes the second file's first register (numbered after the
    // general registers), which is free since now.
    EXPECT_TRUE(pinned(a));
    EXPECT_EQ(reg(a), 8);
    EXPECT_EQ(sched.freeSinceSecond[0][0], sched.cycle - 1);
    cycle({readsB});
    // b was issued before a's register became free again: the next one.
    EXPECT_TRUE(pinned(b));
    EXPECT_EQ(reg(b), 9);
    EXPECT_EQ(sched.highWaterSecondFile, 1);
    // Varrow has no second file: the scheme stays off there.
    sched.initRegisterMap();
    EXPECT_EQ(sched.secondFileSize, 0);
    EXPECT_TRUE(sched.freeSince[0].empty());
}

}  // namespace
}  // namespace zel
