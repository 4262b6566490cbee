// The register allocator on small hand-built programs out of SSA form. Each
// allocation is checked by an independent walk over the physical registers
// (no two values may hold one component of one register at the same time)
// and by the IR interpreter (the same outputs before and after).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/backend/InterferenceGraph.h"
#include "compiler/backend/Liveness.h"
#include "compiler/backend/RegisterAllocator.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/RegisterTypes.h"
#include "tests/compiler/backend/PhysicalChecker.h"
#include "tests/compiler/backend/ScheduleChecker.h"
#include "tests/compiler/backend/VarrowRuleFixture.h"

namespace zel::test {
namespace {

constexpr Swizzle SWIZZLE_XXXX = 0x00000000;
constexpr Swizzle SWIZZLE_YYYY = 0x01010101;

IrInstruction* next(const IrInstruction* i) { return IrInstruction::fromNode(i->next); }

class RegisterAllocatorTest : public VarrowRuleFixture {
protected:
    RegisterAllocatorTest() { linkEntries(); }

    void linkEntries() {
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            b->entryLink = program->entry;
    }

    // An input in physical register `physical`, pinned there.
    IrInstruction* input(int32_t physical) {
        IrInstruction* i = leaf();
        i->operand(0).kind = REGTYPE_V;
        i->operand(0).number = physical;
        i->flags[0] |= INSTR_FIXED_POSITION;
        program->markPhysicalRegisterUsed(physical);
        return i;
    }
    // `opcode` over the given sources, writing `mask`, in register `reg`.
    IrInstruction* value(uint32_t opcode, int32_t reg,
                         std::initializer_list<std::pair<IrInstruction*, Swizzle>> sources,
                         WriteMask mask = WRITE_MASK_ALL) {
        IrInstruction* i = emit(opcode);
        i->operand(0).number = reg;
        i->operand(0).selector = mask;
        int n = 1;
        for (const auto& [definition, swizzle] : sources) link(i, n++, definition, swizzle);
        return i;
    }
    IrInstruction* move(int32_t reg, IrInstruction* source) {
        return value(OP_MOV, reg, {{source, SWIZZLE_IDENTITY}});
    }

    // Runs the allocator; answers the compile error (0 when none).
    int allocate() {
        try {
            allocateRegisters(*program, *varrow);
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }

    // Outputs on the input table. The inputs are given by register number:
    // the programs of these tests pin their inputs to R0, R1, ... in order,
    // which renumbering leaves as they are.
    InterpretedRows interpret() { return interpretRows(*program, context); }

    // Allocates and checks: no error, no clash, the same outputs.
    void allocateAndCheck() {
        const InterpretedRows before = interpret();
        ASSERT_EQ(allocate(), 0);
        EXPECT_NE(program->flags & PROGRAM_FLAG_ALLOCATED, 0u);
        const std::vector<std::string> problems = PhysicalChecker(*program).run();
        for (const std::string& p : problems) ADD_FAILURE() << p << "\n" << listing();
        EXPECT_EQ(compareRows(before, interpret()), "");
        expectUseCountsConsistent();
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* i = b->firstInstruction(); i != b->endMarker(); i = next(i))
                if (i->isLive() && i->hasRegisterResult()) {
                    const int32_t p = program->physicalRegister(*i);
                    EXPECT_GE(p, 0);
                    EXPECT_LT(p, 64);
                }
    }

    // One line per instruction: id, name, register number and physical
    // register, the components written, the definitions read.
    std::string listing() {
        std::string text;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* i = b->firstInstruction(); i != b->endMarker(); i = next(i)) {
                text += "%" + std::to_string(i->id) + " " + i->descriptor->name() + " n" +
                        std::to_string(i->operand(0).number);
                if (i->hasRegisterResult())
                    text += " R" + std::to_string(program->physicalRegister(*i)) + ".";
                for (int c = 0; c < 4; ++c)
                    if (selectorByte(i->operand(0).selector, static_cast<uint32_t>(c)) !=
                        MASK_SKIPPED)
                        text += "xyzw"[c];
                for (int s = 1; s <= i->srcCount; ++s)
                    text += i->operandDefinition(s) != nullptr
                                ? " %" + std::to_string(i->operandDefinition(s)->id)
                                : std::string(" -");
                if (i->hasPreviousValue()) text += " (partial)";
                if ((i->flags[0] & INSTR_GROUPED) != 0) text += " [grouped]";
                text += "\n";
            }
        return text;
    }

    // Gives the body's computed values register numbers as a program out of
    // SSA form has them: a value may take the number of one no longer read.
    void shareDeadRegisters(std::mt19937& random) {
        std::vector<IrInstruction*> order;
        for (IrInstruction* i = body->firstInstruction(); i != body->endMarker(); i = next(i))
            order.push_back(i);
        std::map<const IrInstruction*, size_t> lastRead;
        for (size_t k = 0; k < order.size(); ++k)
            for (int s = 1; s <= order[k]->srcCount; ++s)
                if (const IrInstruction* d = order[k]->operandDefinition(s)) lastRead[d] = k;
        std::vector<int32_t> free;
        std::vector<std::pair<size_t, int32_t>> held;  // (last read, number)
        int32_t fresh = 500;
        for (size_t k = 0; k < order.size(); ++k) {
            // Numbers whose values were last read before this instruction.
            for (size_t h = 0; h < held.size();) {
                if (held[h].first < k) {
                    free.push_back(held[h].second);
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(h));
                } else {
                    ++h;
                }
            }
            IrInstruction* i = order[k];
            if (!i->hasRegisterResult() || (i->flags[0] & INSTR_FIXED_POSITION) != 0) continue;
            int32_t number = fresh++;
            if (!free.empty() && random() % 3 != 0) {
                const size_t pick = random() % free.size();
                number = free[pick];
                free.erase(free.begin() + static_cast<std::ptrdiff_t>(pick));
            }
            i->operand(0).number = number;
            auto it = lastRead.find(i);
            held.push_back({it != lastRead.end() ? it->second : k, number});
        }
    }

    // A random straight-line program with moves (some of them marked to
    // stay or to wait), partial writes and values of one to four
    // components, over a handful of pinned inputs.
    void buildRandomProgram(uint32_t seed) {
        newProgram();
        linkEntries();
        std::mt19937 random(seed);
        auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        std::vector<IrInstruction*> values;
        const uint32_t inputs = 1 + below(3);
        for (uint32_t k = 0; k < inputs; ++k) values.push_back(input(static_cast<int32_t>(k)));
        auto pick = [&]() { return values[below(static_cast<uint32_t>(values.size()))]; };
        int32_t reg = 100;
        const uint32_t count = 10 + below(40);
        for (uint32_t n = 0; n < count; ++n) {
            const uint32_t kind = below(10);
            IrInstruction* i = nullptr;
            if (kind < 3) {
                i = move(reg++, pick());
                if (below(5) == 0) i->flags[0] |= INSTR_WAITS;
                if (below(8) == 0) i->flags[0] |= INSTR_MOVE_MUST_STAY;
            } else {
                i = value(below(2) == 0 ? OP_ADD_V : OP_MUL_V, reg++,
                          {{pick(), SWIZZLE_IDENTITY}, {pick(), SWIZZLE_IDENTITY}});
                if (kind < 6) {
                    // A partial write: one to three components over a
                    // computed value.
                    const uint32_t written = 1 + below(6);
                    WriteMask mask = 0;
                    for (uint32_t c = 0; c < 4; ++c)
                        if (((written >> (c % 3)) & 1u) == 0 || c == 3)
                            mask |= static_cast<uint32_t>(MASK_SKIPPED) << (8 * c);
                    IrInstruction* previous = pick();
                    if (previous->hasRegisterResult() && mask != WRITE_MASK_NONE) {
                        i->operand(0).selector = mask;
                        i->setPreviousValueOperand(previous, true, context).selector =
                            SWIZZLE_IDENTITY;
                    }
                }
            }
            values.push_back(i);
        }
        const uint32_t exports = 1 + below(3);
        exportValue(values.back(), 0);
        for (uint32_t k = 1; k < exports; ++k) exportValue(pick(), static_cast<int32_t>(k));
        if (below(2) == 0) shareDeadRegisters(random);
    }

    bool inProgram(const IrInstruction* wanted) {
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* i = b->firstInstruction(); i != b->endMarker(); i = next(i))
                if (i == wanted) return true;
        return false;
    }
};

TEST_F(RegisterAllocatorTest, CoalescedMoveIsRemovedAndItsSerializeMarkSurvives) {
    IrInstruction* x = input(0);
    IrInstruction* y = input(1);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {y, SWIZZLE_IDENTITY}});
    IrInstruction* m = move(101, a);
    m->flags[0] |= INSTR_WAITS;
    IrInstruction* b = value(OP_MUL_V, 102, {{m, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(b);
    allocateAndCheck();
    EXPECT_FALSE(inProgram(m));
    EXPECT_EQ(b->operandDefinition(1), a);
    EXPECT_NE(b->flags[0] & INSTR_WAITS, 0u);
}

TEST_F(RegisterAllocatorTest, SerializeMarkOfAMoveInsideAGroupGoesToTheGroupsHead) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* head = value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* m = move(102, a);
    head->flags[0] |= INSTR_GROUPED;
    m->flags[0] |= INSTR_WAITS;
    IrInstruction* b = value(OP_ADD_V, 103, {{m, SWIZZLE_IDENTITY}, {head, SWIZZLE_IDENTITY}});
    exportValue(b);
    allocateAndCheck();
    EXPECT_FALSE(inProgram(m));
    EXPECT_NE(head->flags[0] & INSTR_WAITS, 0u);
    // The group ended with the move; its head no longer joins the next one.
    EXPECT_EQ(head->flags[0] & INSTR_GROUPED, 0u);
}

TEST_F(RegisterAllocatorTest, MoveWhoseSourceStaysLiveAndIsRedefinedIsKept) {
    // m = a; then a's register is written again while m is still read:
    // the move's two registers interfere, so it stays.
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* m = move(101, a);
    IrInstruction* a2 = value(OP_MUL_V, 100, {{a, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* b = value(OP_ADD_V, 102, {{m, SWIZZLE_IDENTITY}, {a2, SWIZZLE_IDENTITY}});
    exportValue(b);
    allocateAndCheck();
    EXPECT_TRUE(inProgram(m));
    EXPECT_NE(program->physicalRegister(*m), program->physicalRegister(*a2));
}

TEST_F(RegisterAllocatorTest, ValuesInDisjointComponentsShareARegister) {
    IrInstruction* x = input(0);
    IrInstruction* a =
        value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}, WRITE_MASK_X);
    IrInstruction* b =
        value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}, WRITE_MASK_Y);
    IrInstruction* c = value(OP_ADD_V, 102, {{a, SWIZZLE_XXXX}, {b, SWIZZLE_YYYY}});
    // The input stays live past both, so neither can take its register.
    IrInstruction* d = value(OP_ADD_V, 103, {{c, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(d);
    allocateAndCheck();
    EXPECT_NE(program->physicalRegister(*a), program->physicalRegister(*x));
    EXPECT_EQ(program->physicalRegister(*a), program->physicalRegister(*b));
}

TEST_F(RegisterAllocatorTest, ValuesInOneComponentLiveTogetherGetDifferentRegisters) {
    IrInstruction* x = input(0);
    IrInstruction* a =
        value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}, WRITE_MASK_X);
    IrInstruction* b =
        value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}, WRITE_MASK_X);
    IrInstruction* c = value(OP_ADD_V, 102, {{a, SWIZZLE_XXXX}, {b, SWIZZLE_XXXX}});
    exportValue(c);
    allocateAndCheck();
    EXPECT_NE(program->physicalRegister(*a), program->physicalRegister(*b));
    // The checker sees the clash when both are put in one register.
    program->physicalMap[b->operand(0).number] = program->physicalRegister(*a);
    EXPECT_FALSE(PhysicalChecker(*program).run().empty());
}

TEST_F(RegisterAllocatorTest, DefinedButUnreadValueInterferesWithWhatIsLiveAfterIt) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* unread = value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* b = value(OP_ADD_V, 102, {{a, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(b);
    allocateAndCheck();
    EXPECT_NE(program->physicalRegister(*unread), program->physicalRegister(*a));
    EXPECT_NE(program->physicalRegister(*unread), program->physicalRegister(*x));
}

TEST_F(RegisterAllocatorTest, ColouredMovePartnerIsPreferred) {
    // Steps by hand: the pinned input sits in R5 and dies at `a`; `other`,
    // live across `a`, takes R0, so `a` would take R1, but with the input as
    // its move partner it takes R5.
    IrInstruction* x = input(5);
    IrInstruction* other = value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(a);
    exportValue(other, 1);
    InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
    ASSERT_NE(graph, nullptr);
    program->flags |= PROGRAM_FLAG_ALLOCATED;
    computeComponentLiveness(*program, *varrow, program->registerMapFill);
    buildInterferenceEdges(*program, *graph, false);
    graph->addMovePartner(a->operand(0).number, x->operand(0).number);
    AllocationStatistics statistics;
    colourInterferenceGraph(*program, *graph, &statistics);
    EXPECT_EQ(program->physicalRegister(*x), 5);
    EXPECT_EQ(program->physicalRegister(*a), 5);
    EXPECT_EQ(program->physicalRegister(*other), 0);
    EXPECT_EQ(statistics.colourPreferenceHits, 1);
}

TEST_F(RegisterAllocatorTest, RenumberingPutsPinnedRegistersFirst) {
    IrInstruction* x = input(7);
    IrInstruction* y = input(3);
    IrInstruction* a = value(OP_ADD_V, 40, {{x, SWIZZLE_IDENTITY}, {y, SWIZZLE_IDENTITY}});
    exportValue(a);
    InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(x->operand(0).number, 0);
    EXPECT_EQ(y->operand(0).number, 1);
    EXPECT_EQ(program->physicalOf(0), 7);
    EXPECT_EQ(program->physicalOf(1), 3);
    EXPECT_EQ(program->pinnedRegisterBase, 2);
    EXPECT_EQ(a->operand(0).number, 42);
    EXPECT_EQ(program->physicalOf(42), -1);
    EXPECT_EQ(program->bankOf(42), 0);
    EXPECT_EQ(graph->pinnedRegisters[0], 2);
    EXPECT_EQ(graph->unpinnedRegisters[0], 1);
}

TEST_F(RegisterAllocatorTest, SixtyFourLiveValuesFitAndASixtyFifthFails) {
    for (int extra = 0; extra <= 1; ++extra) {
        SCOPED_TRACE(extra);
        newProgram();
        linkEntries();
        IrInstruction* x = input(0);
        std::vector<IrInstruction*> values;
        // The input is read last by the first value's chain; 63 or 64 more
        // values are live together with it.
        const int count = 63 + extra;
        for (int k = 0; k < count; ++k)
            values.push_back(
                value(OP_ADD_V, 100 + k, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}));
        IrInstruction* sum = values[0];
        for (int k = 1; k < count; ++k)
            sum =
                value(OP_ADD_V, 200 + k, {{sum, SWIZZLE_IDENTITY}, {values[k], SWIZZLE_IDENTITY}});
        IrInstruction* last =
            value(OP_ADD_V, 300, {{sum, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
        exportValue(last);
        if (extra == 0) {
            allocateAndCheck();
        } else {
            EXPECT_EQ(allocate(), COMPILE_ERROR_REGISTER_ALLOCATION);
        }
    }
}

TEST_F(RegisterAllocatorTest, TooManyRegisterNumbersFail) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 8191, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(a);
    EXPECT_EQ(allocate(), COMPILE_ERROR_REGISTER_ALLOCATION);
}

TEST_F(RegisterAllocatorTest, ProgramWithoutVirtualRegistersIsLeftAlone) {
    IrInstruction* x = input(2);
    exportValue(x);
    EXPECT_EQ(allocate(), 0);
    EXPECT_EQ(program->flags & PROGRAM_FLAG_ALLOCATED, 0u);
    EXPECT_EQ(x->operand(0).number, 2);
}

TEST_F(RegisterAllocatorTest, PartialWritesOverAValueShareItsRegister) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* p =
        value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}, WRITE_MASK_Y);
    p->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* b = value(OP_ADD_V, 102, {{p, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(b);
    allocateAndCheck();
    EXPECT_EQ(program->physicalRegister(*p), program->physicalRegister(*a));
}

TEST_F(RegisterAllocatorTest, PartialWriteOverAValueStillReadKeepsItsOwnRegister) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* p =
        value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}}, WRITE_MASK_Y);
    p->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
    // a.y is read after p wrote y: they cannot share a register.
    IrInstruction* b = value(OP_ADD_V, 102, {{p, SWIZZLE_IDENTITY}, {a, SWIZZLE_YYYY}});
    exportValue(b);
    allocateAndCheck();
    EXPECT_NE(program->physicalRegister(*p), program->physicalRegister(*a));
}

// A result nothing reads, issued together with a partial write, still
// writes its register: it must not share one with the components that the
// partial write keeps from its previous value.
TEST_F(RegisterAllocatorTest, UnreadResultBesideAPartialWriteKeepsOffTheKeptComponents) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* dead = value(OP_MUL_V, 101, {{a, SWIZZLE_IDENTITY}, {a, SWIZZLE_IDENTITY}},
                                makeSelector(0, 0, 0, 1));
    dead->flags[0] |= INSTR_GROUPED;
    IrInstruction* p =
        value(OP_MUL_V, 102, {{a, SWIZZLE_IDENTITY}, {a, SWIZZLE_IDENTITY}}, WRITE_MASK_W);
    p->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
    exportValue(p);
    allocateAndCheck();
    EXPECT_NE(program->physicalRegister(*dead), program->physicalRegister(*p));
}

// The base registers of relative addressing get pinned placeholders: a
// resource-index source reads its base's placeholder, and the first
// computation after a write to an indexed output reads that output's base.
TEST_F(RegisterAllocatorTest, RelativelyAddressedBasesArePinned) {
    IrInstruction* x = input(0);
    // Before any range is addressed: nothing to give.
    IrInstruction* early = value(OP_ADD_V, 99, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* index = leaf();
    index->operand(0).kind = REGTYPE_TBI;
    index->companionValue = 9;
    IrInstruction* indexed = value(OP_MOV, 100, {{index, SWIZZLE_IDENTITY}});
    IrInstruction* output = value(OP_MOV, 101, {{x, SWIZZLE_IDENTITY}});
    output->operand(0).kind = REGTYPE_ORI;
    output->companionValue = 7;
    IrInstruction* after =
        value(OP_ADD_V, 102, {{indexed, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* plain = value(OP_MUL_V, 103, {{after, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    exportValue(plain);
    const int32_t earlySources = early->srcCount;
    const int32_t indexedSources = indexed->srcCount;
    const int32_t afterSources = after->srcCount;
    const int32_t plainSources = plain->srcCount;

    pinRelativelyAddressedRegisters(*program);

    // One placeholder per base, pinned, at the top of the block.
    auto placeholderOf = [&](int32_t r) -> IrInstruction* {
        IrInstruction* found = nullptr;
        for (IrInstruction* i = body->firstInstruction(); i != body->endMarker(); i = next(i))
            if (i->opcode() == OP_SPECIAL_DECL && i->operand(0).number == r) {
                EXPECT_EQ(found, nullptr) << "two placeholders of R" << r;
                found = i;
            }
        return found;
    };
    IrInstruction* base9 = placeholderOf(9);
    IrInstruction* base7 = placeholderOf(7);
    ASSERT_NE(base9, nullptr);
    ASSERT_NE(base7, nullptr);
    for (IrInstruction* base : {base9, base7}) {
        EXPECT_NE(base->flags[0] & INSTR_FIXED_POSITION, 0u);
        EXPECT_EQ(base->operand(0).kind, REGTYPE_R);
    }
    // The indexed read takes its base; the move that got it must stay.
    ASSERT_EQ(indexed->srcCount, indexedSources + 1);
    EXPECT_EQ(indexed->operandDefinition(indexed->srcCount), base9);
    EXPECT_NE(indexed->flags[0] & INSTR_MOVE_MUST_STAY, 0u);
    // The write to the indexed output leaves a note that the next computation
    // with a register result and an unpinned source takes; later ones do not.
    EXPECT_EQ(output->srcCount, 1);
    ASSERT_EQ(after->srcCount, afterSources + 1);
    EXPECT_EQ(after->operandDefinition(after->srcCount), base7);
    EXPECT_EQ(plain->srcCount, plainSources);
    EXPECT_EQ(early->srcCount, earlySources);
    EXPECT_EQ(early->flags[0] & INSTR_MOVE_MUST_STAY, 0u);
    EXPECT_FALSE(program->isPhysicalRegisterUnused(9));
    EXPECT_FALSE(program->isPhysicalRegisterUnused(7));
}

TEST_F(RegisterAllocatorTest, ValueLiveAcrossBlocksKeepsItsRegister) {
    // ENTRY -> body -> tail -> EXIT, a value defined in body read in tail
    // while another is computed there.
    Block* tail = Block::create(context);
    program->insertBlockAfter(body, tail);
    body->removeEdge(program->exit);
    body->addEdge(tail);
    tail->addEdge(program->exit);
    linkEntries();
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* m = move(101, a);
    // The move ends its block: its serialize mark goes to the next block.
    m->flags[0] |= INSTR_WAITS;
    IrInstruction* t = tail->appendInstruction(IrInstruction::create(OP_MUL_V, context));
    t->operand(0).kind = REGTYPE_R;
    t->operand(0).number = 102;
    t->operand(0).selector = WRITE_MASK_ALL;
    link(t, 1, x);
    link(t, 2, x);
    IrInstruction* u = tail->appendInstruction(IrInstruction::create(OP_ADD_V, context));
    u->operand(0).kind = REGTYPE_R;
    u->operand(0).number = 103;
    u->operand(0).selector = WRITE_MASK_ALL;
    link(u, 1, t);
    link(u, 2, m);
    exportIn(tail, u, 0);
    allocateAndCheck();
    EXPECT_FALSE(inProgram(m));
    EXPECT_NE(program->physicalRegister(*t), program->physicalRegister(*a));
    EXPECT_NE(tail->flags & BLOCK_FLAG_EMIT_SERIAL, 0u);
}

TEST_F(RegisterAllocatorTest, ValueLiveAroundABackEdgeKeepsItsRegister) {
    // ENTRY -> body <-> again, body -> EXIT: `a`, defined before the cycle,
    // is read in `again` on every round, so what `again` computes first
    // must not take its register. (Checked over the physical registers
    // only: the interpreter does not run cycles of plain blocks.)
    Block* again = Block::create(context);
    program->insertBlockAfter(body, again);
    body->addEdge(again);
    again->addEdge(body);
    linkEntries();
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    auto add = [&](Block* b, int32_t reg, IrInstruction* s1, IrInstruction* s2) {
        IrInstruction* i = b->appendInstruction(IrInstruction::create(OP_ADD_V, context));
        i->operand(0).kind = REGTYPE_R;
        i->operand(0).number = reg;
        i->operand(0).selector = WRITE_MASK_ALL;
        link(i, 1, s1);
        link(i, 2, s2);
        return i;
    };
    IrInstruction* t = add(again, 101, x, x);
    IrInstruction* u = add(again, 102, t, a);
    exportIn(again, u, 0);
    ASSERT_EQ(allocate(), 0);
    for (const std::string& p : PhysicalChecker(*program).run()) ADD_FAILURE() << p;
    EXPECT_NE(program->physicalRegister(*t), program->physicalRegister(*a));
    EXPECT_NE(program->physicalRegister(*u), program->physicalRegister(*a));
}

TEST_F(RegisterAllocatorTest, TargetHooksBuildTheGraphAndCoalesce) {
    IrInstruction* x = input(0);
    IrInstruction* a = value(OP_ADD_V, 100, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* b = value(OP_MUL_V, 101, {{x, SWIZZLE_IDENTITY}, {x, SWIZZLE_IDENTITY}});
    IrInstruction* m = move(102, b);
    IrInstruction* c = value(OP_ADD_V, 103, {{a, SWIZZLE_IDENTITY}, {m, SWIZZLE_IDENTITY}});
    exportValue(c);
    InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
    ASSERT_NE(graph, nullptr);
    program->computeBlockLevels();
    varrow->computeLiveness(nullptr, program, 0, nullptr);
    const int32_t na = a->operand(0).number;
    const int32_t nb = b->operand(0).number;
    const int32_t nm = m->operand(0).number;
    varrow->buildInterference(program, graph, 0, nullptr);
    EXPECT_TRUE(graph->interferes(na, nb));
    EXPECT_TRUE(graph->interferes(na, nm));
    // The move's source is exempt at the move.
    EXPECT_FALSE(graph->interferes(nb, nm));

    graph->resetDegrees();
    graph->clearPairs();
    varrow->buildInterferenceGraph(program, graph);
    EXPECT_FALSE(inProgram(m));
    EXPECT_EQ(graph->find(nm, true), graph->find(nb, true));
    EXPECT_EQ(c->operandDefinition(2), b);
    EXPECT_TRUE(graph->interferes(graph->find(na, true), graph->find(nb, true)));
}

// Random straight-line programs with moves (some of them marked to stay or
// to wait), partial writes and values of one to four components, over a
// handful of pinned inputs: the allocation must pass the physical check and
// keep the outputs, whatever it coalesced.
TEST_F(RegisterAllocatorTest, RandomProgramsAllocateSoundly) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        buildRandomProgram(seed);
        allocateAndCheck();
        if (HasFailure()) break;
    }
}

// The component masks the allocator and the liveness analysis take in one
// step agree with the questions asked one component at a time: the
// components a write mask writes (every byte but MASK_SKIPPED, the constant
// bytes included) and those a chain of partial writes holds.
TEST_F(RegisterAllocatorTest, ComponentMasksAgreeWithPerComponentQuestions) {
    for (uint32_t flags = 0; flags < 16; ++flags) {
        ChannelFlags channels = 0;
        for (uint32_t c = 0; c < 4; ++c) channels |= ((flags >> c) & 1u) << (8 * c);
        EXPECT_EQ(componentBitsOf(channels), flags);
    }
    int32_t chained = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        buildRandomProgram(seed);
        // Every byte value of a write mask (written, skipped, the constants
        // 0.0 and 1.0) somewhere: the bytes of some writes are rotated.
        std::mt19937 random(seed);
        for (IrInstruction* i = body->firstInstruction(); i != body->endMarker(); i = next(i)) {
            if (!i->hasRegisterResult() || random() % 3 != 0) continue;
            WriteMask mask = 0;
            for (uint32_t c = 0; c < 4; ++c) mask |= static_cast<uint32_t>(random() % 4) << (8 * c);
            i->operand(0).selector = mask;
        }
        for (IrInstruction* i = body->firstInstruction(); i != body->endMarker(); i = next(i)) {
            uint32_t written = 0;
            uint32_t chain = 0;
            for (int c = 0; c < 4; ++c) {
                if (selectorByte(i->operand(0).selector, static_cast<uint32_t>(c)) != MASK_SKIPPED)
                    written |= 1u << c;
                if (isComponentWrittenInChain(*i, c)) chain |= 1u << c;
            }
            EXPECT_EQ(writtenComponentBits(*i), written);
            EXPECT_EQ(chainWrittenComponentBits(*i), chain);
            if (chain != written) ++chained;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(chained, 100) << "chains should hold components their last write skips";
}

// The allocator's and the liveness analysis's test of which instructions
// take part answers as the rule written out: live, not a phi, not a MIX-like
// pseudo instruction (categories 24 to 26) or block marker (29, 30), and,
// to take part as a write, with a register result; its move test answers
// as the IR's. Every opcode with a
// descriptor, live or dead, with and without the output-write flag, over
// several destination kinds.
TEST_F(RegisterAllocatorTest, TakingPartAnswersAsTheRuleWrittenOut) {
    int32_t checked = 0;
    int32_t takingPart = 0;
    int32_t outside = 0;
    int32_t moves = 0;
    for (uint32_t opcode = 0; opcode < OPCODE_ID_COUNT; ++opcode) {
        if (context.opcodes->lookup(opcode, context) == nullptr) continue;
        IrInstruction* i = IrInstruction::create(opcode, context);
        const uint32_t kind = i->operand(0).kind;
        for (uint32_t destination :
             {kind, uint32_t{REGTYPE_R}, uint32_t{REGTYPE_V}, uint32_t{REGISTER_TYPE_NONE}}) {
            for (uint32_t flags :
                 {0u, INSTR_LIVE, INSTR_OUTPUT_WRITE, INSTR_LIVE | INSTR_OUTPUT_WRITE}) {
                SCOPED_TRACE(testing::Message() << "opcode " << opcode << " kind " << destination
                                                << " flags " << flags);
                i->operand(0).kind = destination;
                i->flags[0] = (i->flags[0] & ~(INSTR_LIVE | INSTR_OUTPUT_WRITE)) | flags;
                const uint32_t c = i->category();
                const bool expectedOutside = (flags & INSTR_LIVE) == 0 || i->opcode() == OP_PHI ||
                                             c == 24 || c == 25 || c == 26 || c == 29 || c == 30;
                const bool expectedPart = !expectedOutside && i->hasRegisterResult();
                EXPECT_EQ(isOutsideAllocation(*i), expectedOutside);
                EXPECT_EQ(takesPartInAllocation(*i), expectedPart);
                EXPECT_EQ(isCoalescableMoveInAllocation(*i), isCoalescableMove(*i));
                ++checked;
                takingPart += expectedPart ? 1 : 0;
                outside += expectedOutside ? 1 : 0;
                moves += isCoalescableMove(*i) ? 1 : 0;
            }
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(checked, 1000);
    EXPECT_GT(takingPart, 100);
    EXPECT_GT(outside, checked / 2);
    EXPECT_GT(moves, 0);
}

// Coalescing ends without building the graph again: the merged graph must
// hold every edge that a walk over the coalescing classes finds, and every
// root's list names each neighbouring root once, in increasing order.
TEST_F(RegisterAllocatorTest, CoalescedGraphHoldsEveryEdgeOfARebuild) {
    int32_t coalescedPrograms = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        buildRandomProgram(seed);
        InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
        ASSERT_NE(graph, nullptr);
        program->computeBlockLevels();
        varrow->computeLiveness(nullptr, program, 0, nullptr);
        AllocationStatistics statistics;
        coalesceAndBuildInterference(*program, *graph, &statistics);
        if (statistics.removedMoves + statistics.coalescedPartialWrites > 0) ++coalescedPrograms;
        std::vector<std::vector<int32_t>> lists(static_cast<size_t>(graph->nodeCount));
        for (int32_t n = 0; n < graph->nodeCount; ++n) {
            if (graph->find(n, true) != n) continue;
            auto& list = lists[static_cast<size_t>(n)];
            graph->node(n)->forEachNeighbour([&](int32_t e) { list.push_back(e); });
            for (size_t k = 0; k < list.size(); ++k) {
                EXPECT_EQ(graph->find(list[k], true), list[k]) << "entry of " << n << " not a root";
                EXPECT_NE(list[k], n);
                if (k > 0) {
                    EXPECT_LT(list[k - 1], list[k]) << "list of " << n;
                }
            }
        }
        graph->resetDegrees();
        graph->clearPairs();
        buildInterferenceEdges(*program, *graph, true);
        for (int32_t n = 0; n < graph->nodeCount; ++n) {
            if (graph->find(n, true) != n) continue;
            const auto& list = lists[static_cast<size_t>(n)];
            graph->node(n)->forEachNeighbour([&](int32_t e) {
                const int32_t root = graph->find(e, true);
                EXPECT_TRUE(std::binary_search(list.begin(), list.end(), root))
                    << "a rebuild relates " << n << " and " << root << "\n"
                    << listing();
            });
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(coalescedPrograms, 100) << "the programs should coalesce";
}

// The edges gathered in a bit matrix are the ones the walk adds one by one:
// the same neighbours for every node, the matrix giving them in increasing
// order.
TEST_F(RegisterAllocatorTest, MatrixAndWalkBuildTheSameEdges) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<std::set<int32_t>> byWalk;
        for (const int32_t limit : {0, INTERFERENCE_MATRIX_NODE_LIMIT}) {
            buildRandomProgram(seed);
            InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
            ASSERT_NE(graph, nullptr);
            computeComponentLiveness(*program, *varrow, program->registerMapFill);
            buildInterferenceEdges(*program, *graph, false, limit);
            for (int32_t n = 0; n < graph->nodeCount; ++n) {
                std::vector<int32_t> list;
                graph->node(n)->forEachNeighbour([&](int32_t e) { list.push_back(e); });
                const std::set<int32_t> neighbours(list.begin(), list.end());
                EXPECT_EQ(neighbours.size(), list.size()) << "a repeated neighbour of " << n;
                for (int32_t e : list) EXPECT_TRUE(graph->interferes(n, e));
                if (limit == 0) {
                    byWalk.push_back(neighbours);
                    continue;
                }
                EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "list of " << n;
                ASSERT_LT(static_cast<size_t>(n), byWalk.size());
                EXPECT_EQ(neighbours, byWalk[static_cast<size_t>(n)]) << "node " << n;
            }
        }
        if (HasFailure()) break;
    }
}

// Cutting a straight-line block into a chain of blocks changes no value's
// life: the edges must stay as they were, what each block's walk starts
// from being taken from the liveness sets instead of from the instructions
// below. Taken both as registers standing for themselves (eight registers
// of a set word at once) and through the (untouched) coalescing links.
TEST_F(RegisterAllocatorTest, ChainOfBlocksBuildsTheEdgesOfOneBlock) {
    auto edges = [&](bool follow) {
        InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
        EXPECT_NE(graph, nullptr);
        std::vector<std::set<int32_t>> lists;
        if (graph == nullptr) return lists;
        computeComponentLiveness(*program, *varrow, program->registerMapFill);
        buildInterferenceEdges(*program, *graph, follow);
        for (int32_t n = 0; n < graph->nodeCount; ++n) {
            std::set<int32_t> neighbours;
            graph->node(n)->forEachNeighbour([&](int32_t e) { neighbours.insert(e); });
            lists.push_back(neighbours);
        }
        return lists;
    };
    int32_t crossing = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        buildRandomProgram(seed);
        const std::vector<std::set<int32_t>> whole = edges(false);
        for (const bool follow : {false, true}) {
            buildRandomProgram(seed);
            std::vector<IrInstruction*> order;
            for (IrInstruction* i = body->firstInstruction(); i != body->endMarker(); i = next(i))
                order.push_back(i);
            std::mt19937 random(seed);
            Block* last = body;
            body->removeEdge(program->exit);
            // Moves an instruction to the end of `last` (detaching it takes
            // its live mark).
            auto moveToLast = [&](IrInstruction* i) {
                i->detach();
                last->appendInstruction(i)->flags[0] |= INSTR_LIVE;
            };
            for (size_t k = 1; k < order.size(); ++k) {
                if (random() % 3 != 0) {
                    if (last != body) moveToLast(order[k]);
                    continue;
                }
                Block* block = Block::create(context);
                program->insertBlockAfter(last, block);
                last->addEdge(block);
                last = block;
                moveToLast(order[k]);
            }
            last->addEdge(program->exit);
            program->invalidateBlockOrders();
            linkEntries();
            const std::vector<std::set<int32_t>> chained = edges(follow);
            EXPECT_EQ(chained, whole) << "following the links: " << follow << "\n" << listing();
            for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
                for (uint32_t w = 0; b->liveOut != nullptr && w < b->liveOut->wordCount; ++w)
                    if (b->liveOut->words()[w] != 0) ++crossing;
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(crossing, 1000) << "values should live across the cuts";
}

// A random program as buildRandomProgram makes it, its body cut into a
// chain of blocks and some of its instructions issued together with the
// next one (co-issue groups, across which a later member reads an earlier
// one's value forwarded).
void cutAndGroup(Block* body, IrProgram* program, IrContext& context, uint32_t seed) {
    std::vector<IrInstruction*> order;
    for (IrInstruction* i = body->firstInstruction(); i != body->endMarker(); i = next(i))
        order.push_back(i);
    std::mt19937 random(seed * 7919u + 1u);
    Block* last = body;
    body->removeEdge(program->exit);
    for (size_t k = 1; k < order.size(); ++k) {
        if (random() % 4 == 0) {
            Block* block = Block::create(context);
            program->insertBlockAfter(last, block);
            last->addEdge(block);
            last = block;
        }
        if (last != body) {
            order[k]->detach();
            last->appendInstruction(order[k])->flags[0] |= INSTR_LIVE;
        }
    }
    last->addEdge(program->exit);
    program->invalidateBlockOrders();
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
        b->entryLink = program->entry;
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker(); i = next(i))
            if (random() % 3 == 0) i->flags[0] |= INSTR_GROUPED;
    }
}

// What liveness decodes of each instruction, against the operands read
// one by one in the test: per block of the depth-first order, per co-issue
// group with a member that takes part, per member (live, not a phi, not a
// MIX-like pseudo instruction or block marker) its register result, the
// components its mask writes, its previous value's register and chain,
// its move source, the source it reads after writing, and its reads: each
// source with a register result not written earlier in the group, with
// the components its swizzle selects, then the previous value's kept
// components.
TEST_F(RegisterAllocatorTest, DecodedAccessesAgreeWithTheOperandsReadOneByOne) {
    int32_t forwarded = 0;
    int32_t keptReads = 0;
    int32_t groupsSeen = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        buildRandomProgram(seed);
        cutAndGroup(body, program, context, seed);
        ASSERT_NE(renumberRegisters(*program, *varrow, nullptr), nullptr);
        computeComponentLiveness(*program, *varrow, program->registerMapFill);
        const RegisterAccesses* decoded = program->registerAccesses;
        ASSERT_NE(decoded, nullptr);
        Block** preorder = program->dfsPreorder();
        ASSERT_EQ(decoded->blocks.size(), static_cast<size_t>(program->preorderCount()));
        for (int32_t k = 1; k <= program->preorderCount(); ++k) {
            const Block* block = preorder[k];
            const auto& entry = decoded->blocks[static_cast<size_t>(k - 1)];
            EXPECT_EQ(entry.block, block);
            // The groups as the test finds them.
            std::vector<std::vector<IrInstruction*>> groups;
            bool open = false;
            for (IrInstruction* i = block->firstInstruction(); i != block->endMarker();
                 i = next(i)) {
                if (!open) groups.emplace_back();
                groups.back().push_back(i);
                open = (i->flags[0] & INSTR_GROUPED) != 0;
            }
            uint32_t g = entry.groupsBegin;
            bool writes = false;
            for (const auto& group : groups) {
                std::vector<IrInstruction*> members;
                for (IrInstruction* i : group) {
                    const uint32_t c = i->category();
                    if (!i->isLive() || i->opcode() == OP_PHI || c == 24 || c == 25 || c == 26 ||
                        c == 29 || c == 30)
                        continue;
                    members.push_back(i);
                }
                if (members.empty()) continue;
                ++groupsSeen;
                ASSERT_LT(g, entry.groupsEnd);
                uint32_t a = decoded->groupStarts[g];
                ASSERT_EQ(decoded->groupStarts[g + 1] - a, members.size());
                for (size_t m = 0; m < members.size(); ++m, ++a) {
                    const IrInstruction& in = *members[m];
                    const RegisterAccess& access = decoded->accesses[a];
                    auto earlierInGroup = [&](const IrInstruction* d) {
                        for (const IrInstruction* e : group) {
                            if (e == &in) return false;
                            if (e == d) return true;
                        }
                        return false;
                    };
                    std::vector<std::pair<int32_t, uint32_t>> reads;
                    const bool partial = in.hasPreviousValue();
                    for (int s = 1; s <= in.srcCount - (partial ? 1 : 0); ++s) {
                        const IrInstruction* d = in.operandDefinition(s);
                        if (d == nullptr || !d->hasRegisterResult()) continue;
                        if (m > 0 && earlierInGroup(d)) {
                            ++forwarded;
                            continue;
                        }
                        uint32_t components = 0;
                        for (uint32_t c = 0; c < 4; ++c) {
                            const uint32_t byte = selectorByte(in.operand(s).selector, c);
                            if (byte < 4) components |= 1u << byte;
                        }
                        if (components != 0) reads.emplace_back(d->operand(0).number, components);
                    }
                    uint32_t written = 0;
                    for (uint32_t c = 0; c < 4; ++c)
                        if (selectorByte(in.operand(0).selector, c) != MASK_SKIPPED)
                            written |= 1u << c;
                    const IrInstruction* previous =
                        partial ? in.operandDefinition(in.srcCount) : nullptr;
                    if (previous != nullptr && !previous->hasRegisterResult()) previous = nullptr;
                    uint32_t chain = 0;
                    for (int c = 0; previous != nullptr && c < 4; ++c)
                        if (isComponentWrittenInChain(*previous, c)) chain |= 1u << c;
                    if (previous != nullptr && !(m > 0 && earlierInGroup(previous)) &&
                        (chain & ~written) != 0) {
                        reads.emplace_back(previous->operand(0).number, chain & ~written);
                        ++keptReads;
                    }
                    std::vector<std::pair<int32_t, uint32_t>> decodedReads;
                    for (uint32_t r = access.readsBegin; r < access.readsEnd; ++r)
                        decodedReads.emplace_back(decoded->reads[r].reg,
                                                  decoded->reads[r].components);
                    EXPECT_EQ(decodedReads, reads) << "instruction %" << in.id;
                    EXPECT_EQ(access.written, written);
                    EXPECT_EQ(access.previousChain, chain);
                    if (!in.hasRegisterResult()) {
                        EXPECT_EQ(access.result, -1);
                        continue;
                    }
                    writes = true;
                    EXPECT_EQ(access.result, in.operand(0).number);
                    EXPECT_EQ(access.previous,
                              previous != nullptr ? previous->operand(0).number : -1);
                    const IrInstruction* source =
                        in.srcCount >= 1 ? in.operandDefinition(1) : nullptr;
                    const int32_t sourceNumber = source != nullptr && source->hasRegisterResult()
                                                     ? source->operand(0).number
                                                     : -1;
                    EXPECT_EQ(access.moveSource, isCoalescableMove(in) ? sourceNumber : -1);
                    EXPECT_EQ(access.lateSource,
                              in.opcode() == OP_49 || in.category() == 38 ? sourceNumber : -1);
                }
                ++g;
            }
            EXPECT_EQ(g, entry.groupsEnd);
            EXPECT_EQ(entry.writes, writes);
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(forwarded, 50) << "group members should read values written earlier in the group";
    EXPECT_GT(keptReads, 50);
    EXPECT_GT(groupsSeen, 2000);
}

// The edge build from the accesses liveness decoded finds the edges of the
// walk that decodes each block's instructions itself (the decode dropped),
// on programs cut into blocks with co-issue groups, whether the edges are
// gathered in a matrix or taken one by one.
TEST_F(RegisterAllocatorTest, DecodedAndWalkedEdgeBuildsAgree) {
    int32_t edges = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        for (const int32_t limit : {0, INTERFERENCE_MATRIX_NODE_LIMIT}) {
            std::vector<std::set<int32_t>> ways[2];
            for (const bool decoded : {true, false}) {
                buildRandomProgram(seed);
                cutAndGroup(body, program, context, seed);
                InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
                ASSERT_NE(graph, nullptr);
                computeComponentLiveness(*program, *varrow, program->registerMapFill);
                ASSERT_NE(program->registerAccesses, nullptr);
                if (!decoded) program->registerAccesses = nullptr;
                buildInterferenceEdges(*program, *graph, false, limit);
                for (int32_t n = 0; n < graph->nodeCount; ++n) {
                    std::set<int32_t> neighbours;
                    graph->node(n)->forEachNeighbour([&](int32_t e) { neighbours.insert(e); });
                    edges += static_cast<int32_t>(neighbours.size());
                    ways[decoded ? 0 : 1].push_back(neighbours);
                }
            }
            EXPECT_EQ(ways[0], ways[1]) << "limit " << limit << "\n" << listing();
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(edges, 10000);
}

// Colouring from bit rows and colouring from the lists give every value
// the same register, whether the rows are made from the lists or kept
// from coalescing (the graph's lists then stay empty).
TEST_F(RegisterAllocatorTest, RowsAndListsColourAlike) {
    struct Way {
        int32_t limit;
        bool keepRows;
    };
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<std::vector<int32_t>> registers;
        std::vector<int32_t> iterations;
        for (const Way way : {Way{0, false}, Way{INTERFERENCE_MATRIX_NODE_LIMIT, false},
                              Way{INTERFERENCE_MATRIX_NODE_LIMIT, true}}) {
            buildRandomProgram(seed);
            InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
            ASSERT_NE(graph, nullptr);
            program->flags |= PROGRAM_FLAG_ALLOCATED;
            program->computeBlockLevels();
            varrow->computeLiveness(nullptr, program, 0, nullptr);
            graph->keepsEdgeRows = way.keepRows;
            coalesceAndBuildInterference(*program, *graph, nullptr);
            program->releaseLivenessSets();
            const int32_t limit = way.limit;
            if (way.keepRows) {
                EXPECT_NE(graph->edgeRows, nullptr);
                for (int32_t n = 0; n < graph->nodeCount; ++n) EXPECT_EQ(graph->node(n)->degree, 0);
            }
            AllocationStatistics statistics;
            try {
                colourInterferenceGraph(*program, *graph, &statistics, limit);
            } catch (const IrAbort& abort) {
                FAIL() << "colouring failed: " << abort.code;
            }
            std::vector<int32_t> assigned;
            for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
                for (IrInstruction* i = b->firstInstruction(); i != b->endMarker(); i = next(i))
                    if (i->isLive() && i->hasRegisterResult())
                        assigned.push_back(program->physicalRegister(*i));
            registers.push_back(assigned);
            iterations.push_back(statistics.simplifyIterations);
        }
        EXPECT_EQ(registers[1], registers[0]);
        EXPECT_EQ(registers[2], registers[0]);
        EXPECT_EQ(iterations[1], iterations[0]);
        EXPECT_EQ(iterations[2], iterations[0]);
        if (HasFailure()) break;
    }
}

// Coalescing on bit rows and coalescing in the adjacency lists decide the
// same: the same moves go, the same nodes are merged, and every root ends
// with the same sorted list and the same move partners.
TEST_F(RegisterAllocatorTest, RowsAndListsCoalesceAlike) {
    struct Outcome {
        int32_t removedMoves = 0;
        int32_t coalescedPartialWrites = 0;
        int32_t passes = 0;
        std::vector<int32_t> roots;
        std::vector<std::vector<int32_t>> lists;
        std::vector<std::vector<int32_t>> partners;
        std::vector<std::string> numbers;
    };
    int32_t coalescedPrograms = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::vector<Outcome> outcomes;
        for (const int32_t limit : {0, INTERFERENCE_MATRIX_NODE_LIMIT}) {
            buildRandomProgram(seed);
            InterferenceGraph* graph = renumberRegisters(*program, *varrow, nullptr);
            ASSERT_NE(graph, nullptr);
            program->computeBlockLevels();
            varrow->computeLiveness(nullptr, program, 0, nullptr);
            AllocationStatistics statistics;
            coalesceAndBuildInterference(*program, *graph, &statistics, limit);
            EXPECT_EQ(graph->edgeRows, nullptr);
            Outcome outcome;
            outcome.removedMoves = statistics.removedMoves;
            outcome.coalescedPartialWrites = statistics.coalescedPartialWrites;
            outcome.passes = statistics.coalescingPasses;
            for (int32_t n = 0; n < graph->nodeCount; ++n) {
                outcome.roots.push_back(graph->find(n, true));
                std::vector<int32_t> list;
                graph->node(n)->forEachNeighbour([&](int32_t e) { list.push_back(e); });
                outcome.lists.push_back(list);
                std::vector<int32_t> partners;
                const IrPtrVector* vector = graph->node(n)->movePartners;
                for (uint32_t p = 0; vector != nullptr && p < vector->size(); ++p)
                    partners.push_back(vector->get<InterferenceNode>(p)->index);
                outcome.partners.push_back(partners);
            }
            // The program as it is left, instructions named by position:
            // the ids differ from one build to the next.
            std::map<const IrInstruction*, size_t> position;
            for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
                for (IrInstruction* i = b->firstInstruction(); i != b->endMarker(); i = next(i))
                    position.emplace(i, position.size());
            for (const auto& [i, at] : position) {
                std::string line = std::to_string(at) + " " + i->descriptor->name() + " n" +
                                   std::to_string(i->operand(0).number) + " <-";
                for (int s = 1; s <= i->srcCount; ++s) {
                    auto found = position.find(i->operandDefinition(s));
                    line += found != position.end() ? " " + std::to_string(found->second) : " -";
                }
                outcome.numbers.push_back(line);
            }
            std::sort(outcome.numbers.begin(), outcome.numbers.end());
            outcomes.push_back(outcome);
        }
        const Outcome& lists = outcomes[0];
        const Outcome& rows = outcomes[1];
        if (rows.removedMoves + rows.coalescedPartialWrites > 0) ++coalescedPrograms;
        EXPECT_EQ(rows.removedMoves, lists.removedMoves);
        EXPECT_EQ(rows.coalescedPartialWrites, lists.coalescedPartialWrites);
        EXPECT_EQ(rows.passes, lists.passes);
        EXPECT_EQ(rows.roots, lists.roots);
        EXPECT_EQ(rows.partners, lists.partners);
        EXPECT_EQ(rows.numbers, lists.numbers);
        for (size_t n = 0; n < rows.roots.size() && n < lists.roots.size(); ++n)
            if (rows.roots[n] == static_cast<int32_t>(n)) {
                EXPECT_EQ(rows.lists[n], lists.lists[n]) << "list of root " << n;
            }
        if (HasFailure()) break;
    }
    EXPECT_GT(coalescedPrograms, 100) << "the programs should coalesce";
}

}  // namespace
}  // namespace zel::test
