// Dead-instruction removal and needed marking.
//
// Removal: what no output reaches goes (kept instructions and block
// markers stay), an output that writes nothing keeps nothing alive, the
// output list puts needed outputs first in the stated order, the recount
// leaves exact use counts, the check mode answers 0 exactly when a stored
// count was wrong, and the removal statistics count per run (C and ENC
// destinations not counted). Needed marking: the seeds (position exports,
// memory-export chains, the kept list), the spread through sources, and
// the blocks that control a needed instruction (if and loop headers,
// BREAK blocks; never a block that runs whenever the program does).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/Ssa.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/SsaBuild.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"

namespace {

using namespace zel;

// Block flag of the SSA passes: the block runs whenever the program does.
constexpr uint32_t DOMINATES_EXIT = 0x40;

bool isNeeded(const IrInstruction* in) { return (in->flags[0] & INSTR_NEEDED) != 0; }

// Hand-built linked programs: one body block between ENTRY and EXIT.
class DeadFixture : public test::RuleFixture {
protected:
    // The output list holds exactly `outputs`, in this order.
    void setOutputs(std::initializer_list<IrInstruction*> outputs) {
        program->outputList->clear();
        for (IrInstruction* o : outputs) program->addOutputInstruction(o);
    }
    std::vector<IrInstruction*> outputs() const {
        std::vector<IrInstruction*> out;
        for (uint32_t k = 0; k < program->outputList->size(); ++k)
            out.push_back(program->outputList->get<IrInstruction>(k));
        return out;
    }
    int32_t removeDead(bool check = false) {
        return removeDeadInstructions(*program, context, check);
    }
    // The program's live instructions other than the block markers.
    int liveInstructions() const {
        int n = 0;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                n += in->isLive() ? 1 : 0;
        return n;
    }
    bool markersInPlace() const {
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            if (b->beginMarker() == nullptr || b->endMarker() == nullptr ||
                b->beginMarker()->next == nullptr)
                return false;
        return true;
    }
};

// Removal ----------------------------------------------------------------------

// Without outputs only kept instructions stay (with what they read, so
// that nothing live reads a removed instruction); the markers stay.
TEST_F(DeadFixture, AnEmptyOutputListLeavesOnlyKeptInstructions) {
    IrInstruction* a = leaf();
    IrInstruction* b = op(OP_ADD_V, {a, a});
    IrInstruction* m = op(OP_MUL_V, {b, b});
    IrInstruction* s = leaf();
    IrInstruction* sideEffect = op(OP_MOV, {s});
    sideEffect->flags[0] |= INSTR_SIDE_EFFECT;
    IrInstruction* kept = op(OP_MOV, {sideEffect});
    kept->flags[0] |= INSTR_KEEP;
    setOutputs({});
    EXPECT_EQ(removeDead(), 1);
    for (IrInstruction* gone : {a, b, m}) EXPECT_FALSE(gone->isLive()) << "%" << gone->id;
    for (IrInstruction* stays : {s, sideEffect, kept})
        EXPECT_TRUE(stays->isLive()) << "%" << stays->id;
    EXPECT_EQ(liveInstructions(), 3);
    EXPECT_TRUE(markersInPlace());
    verify();
    expectUseCountsConsistent();
}

// An output whose write mask writes nothing is no root: it goes with
// everything only it read; the same output writing x keeps its chain.
TEST_F(DeadFixture, AnOutputWritingNothingKeepsNothingAlive) {
    for (const uint32_t mask : {WRITE_MASK_NONE, WRITE_MASK_X}) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = op(OP_ADD_V, {a, a});
        IrInstruction* m = op(OP_MUL_V, {b, a});
        IrInstruction* out = exportValue(m);
        out->flags[0] &= ~(INSTR_SIDE_EFFECT | INSTR_KEEP);
        out->operand(0).selector = mask;
        setOutputs({out});
        EXPECT_EQ(removeDead(), 1);
        const bool alive = mask != WRITE_MASK_NONE;
        for (IrInstruction* in : {a, b, m, out})
            EXPECT_EQ(in->isLive(), alive) << "%" << in->id << " mask " << std::hex << mask;
        if (alive) {
            // Every source of every reached instruction counts once.
            EXPECT_EQ(a->useCount(*program), 3);
            EXPECT_EQ(b->useCount(*program), 1);
            EXPECT_EQ(m->useCount(*program), 1);
            EXPECT_EQ(out->useCount(*program), 0);
        }
        verify();
        expectUseCountsConsistent();
    }
}

// Stale stored counts (too high, too low) are replaced by the exact ones.
TEST_F(DeadFixture, TheRecountLeavesExactUseCounts) {
    IrInstruction* a = leaf();
    IrInstruction* b = op(OP_ADD_V, {a, a});
    IrInstruction* unused = op(OP_MUL_V, {a, b});
    IrInstruction* out = exportValue(b);
    setOutputs({out});
    a->useCountRaw += 7;
    b->useCountRaw = program->useCountBase - 3;
    EXPECT_EQ(removeDead(), 1);
    EXPECT_FALSE(unused->isLive());
    EXPECT_EQ(a->useCount(*program), 2);
    EXPECT_EQ(b->useCount(*program), 1);
    verify();
    expectUseCountsConsistent();
}

TEST_F(DeadFixture, NeededOutputsComeFirst) {
    struct Case {
        const char* name;
        std::vector<int> flagged;  // positions of needed outputs in [a, b, c, d]
        std::vector<int> order;    // the positions, in the order after removal
    };
    const Case cases[] = {
        {"[a,b,c,x] -> [x,b,c,a]", {3}, {3, 1, 2, 0}},
        {"[a,b,x,y] -> [x,y,a,b]", {2, 3}, {2, 3, 0, 1}},
        {"[x,a,y,b] -> [x,y,a,b]", {0, 2}, {0, 2, 1, 3}},
        {"none needed", {}, {0, 1, 2, 3}},
        {"all needed", {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"needed ones already first", {0, 1}, {0, 1, 2, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        std::vector<IrInstruction*> outs;
        for (int n = 0; n < 4; ++n) outs.push_back(exportValue(leaf(), n));
        for (int p : k.flagged) outs[p]->flags[0] |= INSTR_NEEDED;
        setOutputs({outs[0], outs[1], outs[2], outs[3]});
        removeDead();
        std::vector<IrInstruction*> expected;
        for (int p : k.order) expected.push_back(outs[p]);
        EXPECT_EQ(outputs(), expected);
    }
}

// With check, the answer is 1 exactly when every stored count of a live
// instruction other than a literal declaration equals its count of reads by
// reached instructions; the counts are exact afterwards either way.
TEST_F(DeadFixture, TheCheckAnswersWhetherEveryStoredCountWasExact) {
    struct Case {
        const char* name;
        int target;  // 0 the leaf, 1 the add, 2 the literal; -1 none
        int32_t delta;
        bool unreachedReader;  // a reader no output reaches is added
        int32_t answer;
    };
    const Case cases[] = {
        {"exact counts", -1, 0, false, 1},
        {"one use too many", 0, 1, false, 0},
        {"one use too few", 1, -1, false, 0},
        {"a use by an instruction no output reaches", -1, 0, true, 0},
        {"a literal declaration's count is not checked", 2, 2, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* literal = floatLiteral(2.0f);
        IrInstruction* b = op(OP_ADD_V, {a, literal});
        setOutputs({exportValue(b)});
        // The fixture counts every link it makes.
        EXPECT_EQ(removeDead(true), 1);
        IrInstruction* targets[] = {a, b, literal};
        if (k.target >= 0) targets[k.target]->useCountRaw += k.delta;
        IrInstruction* reader = k.unreachedReader ? op(OP_MOV, {b}) : nullptr;
        EXPECT_EQ(removeDead(true), k.answer);
        EXPECT_EQ(removeDead(true), 1) << "exact after the check";
        if (reader != nullptr) {
            EXPECT_FALSE(reader->isLive());
        }
        EXPECT_EQ(b->useCount(*program), 1);
        EXPECT_EQ(a->useCount(*program), 1);
    }
}

// Each run counts its removals under its own index (runs 31 and later
// share the last); removed instructions writing C or ENC are not counted.
TEST_F(DeadFixture, RemovalsAreCountedPerRunWithoutConstantDestinations) {
    IrInstruction* a = leaf();
    IrInstruction* toC = op(OP_MOV, {a});
    toC->operand(0).kind = REGTYPE_C;
    IrInstruction* toEnc = op(OP_MOV, {a});
    toEnc->operand(0).kind = REGTYPE_ENC;
    IrInstruction* toR = op(OP_MOV, {a});
    IrInstruction* kept = leaf();
    setOutputs({exportValue(kept)});
    const int32_t run = program->deadCodePassCount;
    removeDead();
    EXPECT_EQ(program->deadCodePassCount, run + 1);
    for (IrInstruction* gone : {a, toC, toEnc, toR})
        EXPECT_FALSE(gone->isLive()) << "%" << gone->id;
    EXPECT_EQ(program->removedInstructionCounts[run], 2) << "the leaf and the move into R";

    // A later run removes one more, counted under its own index.
    IrInstruction* late = op(OP_MOV, {kept});
    removeDead();
    EXPECT_FALSE(late->isLive());
    EXPECT_EQ(program->removedInstructionCounts[run], 2);
    EXPECT_EQ(program->removedInstructionCounts[run + 1], 1);

    // Runs 31 and later share the last counter.
    program->deadCodePassCount = 40;
    op(OP_MOV, {kept});
    op(OP_ADD_V, {kept, kept});
    const int32_t last = program->removedInstructionCounts[31];
    removeDead();
    EXPECT_EQ(program->deadCodePassCount, 41);
    EXPECT_EQ(program->removedInstructionCounts[31], last + 2);
    verify();
}

// Needed marking ----------------------------------------------------------------

// A memory-export chain seeds the value of each component-0 store; the
// chain goes on through the store's source that writes MEM.
TEST_F(DeadFixture, MemoryExportChainsSeedTheirComponentZeroStores) {
    IrInstruction* v1 = op(OP_MOV, {leaf()});
    IrInstruction* v2 = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* v3 = op(OP_MUL_V, {v1, leaf()});
    auto store = [&](IrInstruction* value, IrInstruction* previous, uint32_t usage) {
        IrInstruction* s = op(OP_MEM_STORE, {value});
        s->operand(0).kind = REGTYPE_MEM;
        s->setComponentUsage(0, usage, 0);
        if (previous != nullptr) {
            s->srcCount = 2;
            link(s, 2, previous);
        }
        return s;
    };
    IrInstruction* first = store(v1, nullptr, 0);
    IrInstruction* second = store(v2, first, 1);
    IrInstruction* third = store(v3, second, 0);
    setOutputs({third});
    markNeededInstructions(*program, context);
    EXPECT_TRUE(isNeeded(v1));
    EXPECT_TRUE(isNeeded(v3));
    EXPECT_TRUE(isNeeded(v1->operand(1).definition)) << "marks spread through sources";
    EXPECT_FALSE(isNeeded(v2)) << "a store of another component usage seeds nothing";
    for (IrInstruction* s : {first, second, third}) EXPECT_FALSE(isNeeded(s));
}

// An IL program through the SSA passes.
class NeededBuild : public structtest::SsaBuild {
public:
    void mark() { markNeededInstructions(*h.program, h.ctx); }
    std::vector<IrInstruction*> withOpcode(uint32_t opcode) {
        return valuetest::instructionsWithOpcode(*h.program, opcode);
    }
    std::vector<Block*> markedBlocks() {
        std::vector<Block*> out;
        for (Block* b : h.blocks())
            if ((b->flags & BLOCK_FLAG_NEEDED) != 0) out.push_back(b);
        return out;
    }
};

// The position export and what it reads are needed; an output of another
// kind seeds nothing.
TEST(NeededMarking, PositionExportsAreSeedsAndOtherOutputsAreNot) {
    NeededBuild b;
    ASSERT_EQ(b.buildSsa("vs\nadd r0, v0, c1\nmov ep0, r0\nmul r1, v0, c2\nmov in0, r1\nend"), 0)
        << b.h.abortReason;
    b.mark();
    IrInstruction* add = b.withOpcode(OP_ADD_V).at(0);
    IrInstruction* mul = b.withOpcode(OP_MUL_V).at(0);
    EXPECT_TRUE(isNeeded(add)) << b.h.dump();
    EXPECT_FALSE(isNeeded(mul)) << b.h.dump();
    int positions = 0;
    for (IrInstruction* e : b.withOpcode(OP_EXPORT)) {
        const bool position = RegisterTypeTable::isPositionExport(e->operand(0).kind);
        positions += position ? 1 : 0;
        EXPECT_EQ(isNeeded(e), position) << b.h.dump();
    }
    EXPECT_EQ(positions, 1) << b.h.dump();
    EXPECT_TRUE(b.markedBlocks().empty()) << "straight code is controlled by no block";
}

// A seed that already carries the flag (an earlier marking, or a rewrite
// that passed the flag on) is still pushed, so that what it reads now is
// marked: a position export flagged before the marking, and the value of a
// component-0 memory store likewise.
TEST(NeededMarking, AFlaggedSeedStillMarksWhatItReads) {
    NeededBuild b;
    ASSERT_EQ(b.buildSsa("vs\nadd r0, v0, c1\nmov ep0, r0\nend"), 0) << b.h.abortReason;
    IrInstruction* add = b.withOpcode(OP_ADD_V).at(0);
    IrInstruction* position = nullptr;
    for (IrInstruction* e : b.withOpcode(OP_EXPORT))
        if (RegisterTypeTable::isPositionExport(e->operand(0).kind)) position = e;
    ASSERT_NE(position, nullptr);
    position->flags[0] |= INSTR_NEEDED;
    b.mark();
    EXPECT_TRUE(isNeeded(add)) << b.h.dump();
}

// The kept list seeds as well.
TEST(NeededMarking, TheKeptListSeeds) {
    NeededBuild b;
    ASSERT_EQ(b.buildSsa("vs\nadd r0, v0, c1\nmov ep0, r0\nmul r1, v0, c2\nmov in0, r1\nend"), 0)
        << b.h.abortReason;
    IrInstruction* mul = b.withOpcode(OP_MUL_V).at(0);
    b.program().addKeptInstruction(mul);
    b.mark();
    EXPECT_TRUE(isNeeded(mul));
    for (int i = 1; i <= mul->srcCount; ++i)
        if (mul->operand(i).definition != nullptr) {
            EXPECT_TRUE(isNeeded(mul->operand(i).definition)) << b.h.dump();
        }
}

// A needed value computed in both branches: the branches are marked, and
// through them the if's condition and what it reads; the header, the
// footer and the blocks that run whenever the program does are not.
TEST(NeededMarking, BranchesOfANeededValueMarkTheirIf) {
    NeededBuild b;
    ASSERT_EQ(b.buildSsa("vs\nmov r0, v0\nifc:2 v0.x, c0.x\nadd r0, r0, c1\nelse\n"
                         "mul r0, r0, c2\nendif\nmov ep0, r0\nend"),
              0)
        << b.h.abortReason;
    ASSERT_NE(b.program().exit->flags & DOMINATES_EXIT, 0u);
    b.mark();
    IfHeaderBlock* header = nullptr;
    for (Block* block : b.h.blocks())
        if (block->isIfHeader()) header = static_cast<IfHeaderBlock*>(block);
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(isNeeded(header->condition)) << b.h.dump();
    for (int i = 1; i <= header->condition->srcCount; ++i)
        EXPECT_TRUE(isNeeded(header->condition->operand(i).definition)) << b.h.dump();
    EXPECT_TRUE(isNeeded(b.withOpcode(OP_ADD_V).at(0)));
    EXPECT_TRUE(isNeeded(b.withOpcode(OP_MUL_V).at(0)));
    const std::vector<Block*> marked = b.markedBlocks();
    EXPECT_EQ(marked, (std::vector<Block*>{header->thenBlock, header->elseBlock})) << b.h.dump();
}

// A needed value computed in a loop marks the loop instruction and the
// loop's BREAK block, and through that the if around the break.
TEST(NeededMarking, ALoopBodyMarksItsLoopAndBreaks) {
    NeededBuild b;
    ASSERT_EQ(b.buildSsa("vs\nmov r0, v0\nloop i0\nadd r0, r0, c1\nifc:2 r0.x, c3.x\nbreak\n"
                         "endif\nendloop\nmov ep0, r0\nend"),
              0)
        << b.h.abortReason;
    b.mark();
    LoopHeaderBlock* loop = nullptr;
    Block* breakBlock = nullptr;
    for (Block* block : b.h.blocks()) {
        if (block->isLoopHeader()) loop = static_cast<LoopHeaderBlock*>(block);
        if (block->isBreak()) breakBlock = block;
    }
    ASSERT_NE(loop, nullptr);
    ASSERT_NE(breakBlock, nullptr);
    EXPECT_TRUE(isNeeded(loop->loopInstruction)) << b.h.dump();
    EXPECT_NE(breakBlock->flags & BLOCK_FLAG_NEEDED, 0u) << b.h.dump();
    IfHeaderBlock* breakIf = nullptr;
    for (Block* block : b.h.blocks())
        if (block->isIfHeader()) breakIf = static_cast<IfHeaderBlock*>(block);
    ASSERT_NE(breakIf, nullptr);
    EXPECT_TRUE(isNeeded(breakIf->condition)) << b.h.dump();
    for (Block* block : b.markedBlocks())
        EXPECT_EQ(block->flags & DOMINATES_EXIT, 0u) << "B" << block->index;
}

// A phi whose block's only predecessor runs whenever the program does
// marks no block (its source is still needed); the same phi in an if's
// footer marks both branches (above).
TEST(NeededMarking, APhiBehindABlockThatAlwaysRunsMarksNoBlock) {
    NeededBuild b;
    ASSERT_EQ(b.buildSsa("vs\nadd r0, v0, c1\nmov ep0, r0\nmul r1, v0, c2\nmov in0, r1\nend"), 0)
        << b.h.abortReason;
    IrInstruction* mul = b.withOpcode(OP_MUL_V).at(0);
    Block* exit = b.program().exit;
    ASSERT_EQ(exit->predecessorCount(), 1u);
    ASSERT_NE(exit->predecessor(0)->flags & DOMINATES_EXIT, 0u);
    IrInstruction* phi = exit->prependInstruction(IrInstruction::create(OP_PHI, b.h.ctx));
    phi->flags[0] |= INSTR_LIVE;
    phi->operand(0).kind = REGTYPE_R;
    phi->operand(0).number = phi->id;
    phi->srcCount = 1;
    phi->setOperandDefinition(1, mul, false, b.h.ctx);
    b.program().addKeptInstruction(phi);
    EXPECT_EQ(b.h.verify(), 0) << b.h.dump();
    b.mark();
    EXPECT_TRUE(isNeeded(phi));
    EXPECT_TRUE(isNeeded(mul)) << b.h.dump();
    EXPECT_TRUE(b.markedBlocks().empty()) << b.h.dump();
}

}  // namespace
