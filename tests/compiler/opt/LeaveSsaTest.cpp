// Leaving SSA form: the copies each edge into a block with phis gets, their
// order (a swap needs a temporary, a partial copy does not move a value),
// where they are placed (branch ends, the blocks that enter a loop for the
// loop's exit edge, the block before a BREAK, CALL_BLOCKs), which values
// need none, their flags and grouping, and the 16-bit location limit.
//
// Meaning: the program runs in the interpreter in linked SSA form before;
// (hand-built programs, and every program the driver's fixed-function
// translators write, put into SSA form by the SSA passes)
// after leaving SSA it is lowered to register form (every value in the
// register its instruction writes, phis removed, so only the copies carry
// values into a phi's register) and must give the same outputs on a table
// of inputs with signed zeros, infinities, NaN and denormals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/LeaveSsa.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;

constexpr int32_t FIRST_TEMPORARY = 100000;

class LeaveSsaTest : public test::RuleFixture {
protected:
    LeaveSsaTest() {
        t.target.nextSlot = 1;
        // Temporaries are numbered apart from the instruction ids that name
        // the other registers here, so the register-form run keeps them
        // apart.
        context.phiCopyTemporaryCounter = FIRST_TEMPORARY;
        program->flags |= PROGRAM_SSA;
    }

    // A value from the input table, held in register R id.
    IrInstruction* value() {
        IrInstruction* v = leaf();
        v->operand(0).kind = REGTYPE_R;
        v->operand(0).number = v->id;
        v->operand(0).selector = WRITE_MASK_ALL;
        return v;
    }
    // An instruction at the end of `block` writing R id from `sources`.
    IrInstruction* in(Block* block, uint32_t opcode,
                      std::initializer_list<IrInstruction*> sources) {
        IrInstruction* i = block->appendInstruction(IrInstruction::create(opcode, context));
        i->operand(0).kind = REGTYPE_R;
        i->operand(0).number = i->id;
        i->operand(0).selector = WRITE_MASK_ALL;
        int n = 1;
        for (IrInstruction* s : sources) link(i, n++, s);
        return i;
    }
    // A phi behind the block's other phis, one source per predecessor
    // (null sources are linked later), writing R id through `mask`.
    IrInstruction* phi(Block* block, std::initializer_list<IrInstruction*> sources,
                       WriteMask mask = WRITE_MASK_ALL) {
        IrInstruction* p = IrInstruction::create(OP_PHI, context);
        if (block->firstInstruction()->isPhi())
            block->insertInstructionBefore(block->firstNonPhi(), p);
        else
            block->prependInstruction(p);
        p->operand(0).kind = REGTYPE_R;
        p->operand(0).number = p->id;
        p->operand(0).selector = mask;
        p->srcCount = static_cast<int32_t>(sources.size());
        int n = 1;
        for (IrInstruction* s : sources) {
            if (s != nullptr) link(p, n, s);
            ++n;
        }
        return p;
    }
    Block* blockAfter(Block* after) {
        Block* b = Block::create(context);
        program->insertBlockAfter(after, b);
        return b;
    }

    // body -> IF_HEADER (condition: c.x > 0) -> then / else -> IF_FOOTER ->
    // next -> EXIT.
    void buildIf(IrInstruction* c) {
        body->removeEdge(program->exit);
        IrInstruction* condition = IrInstruction::create(OP_IF, context);
        link(condition, 1, c, makeSelector(0, 4, 4, 4));
        condition->perChannel[0] = 2;
        header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
        thenBlock = header->thenBlock;
        elseBlock = Block::create(context);
        header->elseBlock = elseBlock;
        program->insertBlockAfter(body, header);
        program->insertBlockAfter(header, thenBlock);
        program->insertBlockAfter(thenBlock, elseBlock);
        program->insertBlockAfter(elseBlock, header->footer);
        next = blockAfter(header->footer);
        body->addEdge(header);
        header->addEdge(elseBlock);
        thenBlock->addEdge(header->footer);
        elseBlock->addEdge(header->footer);
        header->footer->addEdge(next);
        next->addEdge(program->exit);
    }

    // body -> LOOP_HEADER (I 5 times) -> loopBody -> LOOP_FOOTER -> back;
    // LOOP_HEADER -> exitBlock -> POST_LOOP_FOOTER -> next -> EXIT.
    void buildLoop() {
        body->removeEdge(program->exit);
        loop = LoopHeaderBlock::create(5, nullptr, false, context);
        program->insertBlockAfter(body, loop);
        loopBody = blockAfter(loop);
        program->insertBlockAfter(loopBody, loop->footer);
        exitBlock = blockAfter(loop->footer);
        program->insertBlockAfter(exitBlock, loop->postFooter);
        next = blockAfter(loop->postFooter);
        body->addEdge(loop);
        loop->addEdge(loopBody);
        loopBody->addEdge(loop->footer);
        loop->footer->addEdge(loop);
        loop->addEdge(exitBlock);
        exitBlock->addEdge(loop->postFooter);
        loop->postFooter->addEdge(next);
        next->addEdge(program->exit);
        hasLoop = true;
    }

    // The live phi copies of a block, in order.
    std::vector<IrInstruction*> copiesIn(const Block* block) const {
        std::vector<IrInstruction*> out;
        for (IrInstruction* i = block->firstInstruction(); i != block->endMarker();
             i = IrInstruction::fromNode(i->next))
            if (i->isLive() && (i->flags[0] & INSTR_PHI_COPY) != 0) out.push_back(i);
        return out;
    }
    static int32_t writes(const IrInstruction* copy) { return copy->operand(0).number; }
    static const IrInstruction* reads(const IrInstruction* copy) {
        return copy->operand(1).definition;
    }

    // One run per row of the input table; a loop runs row % 4 times.
    std::vector<InterpreterResult> runAll() {
        const std::vector<uint32_t>& words = test::ruleInputWords();
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < words.size(); ++row) {
            IrInterpreter interpreter(context);
            for (size_t k = 0; k < leaves.size(); ++k) {
                uint32_t v[4];
                for (int c = 0; c < 4; ++c) v[c] = words[(row + 3 * k + c) % words.size()];
                interpreter.setLeafValue(leaves[k], v);
            }
            if (hasLoop) {
                const uint32_t constant[4] = {static_cast<uint32_t>(row % 4), 0, 1, 0};
                interpreter.setInput(REGTYPE_I, 5, constant);
            }
            results.push_back(interpreter.run(*program));
        }
        return results;
    }

    // Leaves SSA between a linked run and a register-form run of the table;
    // the outputs must agree row by row, and the program must verify with
    // its use counts in step after leaving.
    void leaveAndExpectMeaningKept(const std::function<void()>& inspect = {}) {
        verify();
        const std::vector<InterpreterResult> before = runAll();
        for (const InterpreterResult& r : before) {
            ASSERT_TRUE(r.ok) << r.error << "\n" << dump();
            ASSERT_TRUE(r.undefinedReads.empty()) << r.undefinedReads[0] << "\n" << dump();
        }
        leaveSsa(*program, context);
        verify();
        expectUseCountsConsistent();
        if (inspect) inspect();
        const std::string listing = dump();
        lowerToRegisterForm();
        const std::vector<InterpreterResult> after = runAll();
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << listing;
            EXPECT_TRUE(after[row].undefinedReads.empty()) << after[row].undefinedReads[0] << "\n"
                                                           << listing;
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << listing;
        }
    }

    // A rewrite between two linked-form runs of the table: the outputs must
    // agree row by row, and the program must verify after it.
    void expectLinkedMeaningKept(const std::function<void()>& rewrite) {
        verify();
        const std::vector<InterpreterResult> before = runAll();
        for (const InterpreterResult& r : before) {
            ASSERT_TRUE(r.ok) << r.error << "\n" << dump();
            ASSERT_TRUE(r.undefinedReads.empty()) << r.undefinedReads[0] << "\n" << dump();
        }
        rewrite();
        verify();
        const std::vector<InterpreterResult> after = runAll();
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << dump();
        }
    }

    // Register form of a program that left SSA: every source names the
    // register its definition writes, and the phis go, so a phi's register
    // holds only what the copies wrote into it.
    void lowerToRegisterForm() {
        std::vector<IrInstruction*> phis;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
            for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
                 i = IrInstruction::fromNode(i->next)) {
                if (i->isPhi()) phis.push_back(i);
                for (int s = 1; s <= i->srcCount; ++s) {
                    IrOperand& op = i->operand(s);
                    if (op.definition == nullptr) continue;
                    op.kind = op.definition->operand(0).kind;
                    op.number = op.definition->operand(0).number;
                }
            }
        }
        for (IrInstruction* p : phis) p->detach();
        program->flags &= ~(PROGRAM_LINKED | PROGRAM_USE_LISTS);
    }

    IfHeaderBlock* header = nullptr;
    Block* thenBlock = nullptr;
    Block* elseBlock = nullptr;
    LoopHeaderBlock* loop = nullptr;
    Block* loopBody = nullptr;
    Block* exitBlock = nullptr;
    Block* next = nullptr;
    bool hasLoop = false;
};

// An if-diamond: each branch ends with the copy of its value into the phi's
// register; the program leaves SSA form (flag 0x2 off, 0x20 on).
TEST_F(LeaveSsaTest, EachBranchOfADiamondCopiesItsValueIntoThePhi) {
    IrInstruction* a = value();
    IrInstruction* b = value();
    IrInstruction* c = value();
    buildIf(c);
    IrInstruction* sum = in(thenBlock, OP_ADD_V, {a, b});
    IrInstruction* product = in(elseBlock, OP_MUL_V, {a, b});
    IrInstruction* p = phi(header->footer, {sum, product});
    exportIn(next, p, 0);
    leaveAndExpectMeaningKept([&] {
        const std::vector<IrInstruction*> thenCopies = copiesIn(thenBlock);
        const std::vector<IrInstruction*> elseCopies = copiesIn(elseBlock);
        ASSERT_EQ(thenCopies.size(), 1u);
        ASSERT_EQ(elseCopies.size(), 1u);
        EXPECT_EQ(writes(thenCopies[0]), p->id);
        EXPECT_EQ(reads(thenCopies[0]), sum);
        EXPECT_EQ(writes(elseCopies[0]), p->id);
        EXPECT_EQ(reads(elseCopies[0]), product);
        for (IrInstruction* copy : {thenCopies[0], elseCopies[0]}) {
            EXPECT_EQ(copy->opcode(), static_cast<uint32_t>(OP_MOV));
            EXPECT_EQ(copy->operand(0).kind, static_cast<uint32_t>(REGTYPE_R));
            EXPECT_EQ(copy->operand(0).selector, WRITE_MASK_ALL);
            EXPECT_EQ(copy->operand(1).selector, SWIZZLE_IDENTITY);
            // The copy comes last in its block, before the end marker.
            EXPECT_EQ(IrInstruction::fromNode(copy->next), copy->owner->endMarker());
        }
        EXPECT_TRUE(copiesIn(header->footer).empty());
        EXPECT_TRUE(copiesIn(body).empty());
        EXPECT_EQ(counter(COUNT_PHI_COPY), 2);
        EXPECT_EQ(program->flags & PROGRAM_SSA, 0u);
        EXPECT_NE(program->flags & PROGRAM_SSA_LEFT, 0u);
        EXPECT_EQ(program->ssaExitInstructionCount, context.instructionCounter);
        // The phis stay.
        EXPECT_TRUE(p->isLive());
    });
}

// Two loop-header phis that swap their values every iteration (a <- b,
// b <- a): the back edge gets three copies, the first into a fresh
// temporary, and the values still swap.
TEST_F(LeaveSsaTest, TheSwapCaseLeavesSsaWithThreeCopies) {
    IrInstruction* x0 = value();
    IrInstruction* y0 = value();
    buildLoop();
    IrInstruction* a = phi(loop, {x0, nullptr});
    IrInstruction* b = phi(loop, {y0, nullptr});
    link(a, 2, b);
    link(b, 2, a);
    exportIn(next, a, 0);
    exportIn(next, b, 1);
    leaveAndExpectMeaningKept([&] {
        const std::vector<IrInstruction*> entering = copiesIn(body);
        ASSERT_EQ(entering.size(), 2u);
        const std::vector<IrInstruction*> back = copiesIn(loop->footer);
        ASSERT_EQ(back.size(), 3u);
        // t <- b; b <- a; a <- t.
        EXPECT_EQ(writes(back[0]), FIRST_TEMPORARY + 1);
        EXPECT_EQ(back[0]->operand(0).selector, WRITE_MASK_ALL);
        EXPECT_EQ(reads(back[0]), b);
        EXPECT_EQ(writes(back[1]), b->id);
        EXPECT_EQ(reads(back[1]), a);
        EXPECT_EQ(writes(back[2]), a->id);
        EXPECT_EQ(reads(back[2]), back[0]);
        EXPECT_EQ(context.phiCopyTemporaryCounter, FIRST_TEMPORARY + 1);
        EXPECT_EQ(counter(COUNT_PHI_COPY), 5);
        EXPECT_TRUE(copiesIn(exitBlock).empty());
    });
}

// A three-way rotation through one temporary: four copies on the back edge.
TEST_F(LeaveSsaTest, ARotationOfThreeNeedsOneTemporary) {
    IrInstruction* x0 = value();
    IrInstruction* y0 = value();
    IrInstruction* z0 = value();
    buildLoop();
    IrInstruction* a = phi(loop, {x0, nullptr});
    IrInstruction* b = phi(loop, {y0, nullptr});
    IrInstruction* c = phi(loop, {z0, nullptr});
    link(a, 2, b);
    link(b, 2, c);
    link(c, 2, a);
    exportIn(next, a, 0);
    exportIn(next, b, 1);
    exportIn(next, c, 2);
    leaveAndExpectMeaningKept([&] {
        const std::vector<IrInstruction*> back = copiesIn(loop->footer);
        ASSERT_EQ(back.size(), 4u);
        EXPECT_EQ(writes(back[0]), FIRST_TEMPORARY + 1);
    });
}

// The temporary that breaks a cycle is a register of its own even where the
// counter of temporaries starts below the program's register numbers (as it
// does in a compile, after the scheduler numbered the registers from 1):
// a temporary that took a phi's register number clobbered that phi's value
// before its copy read it. Later registers are numbered above it.
TEST_F(LeaveSsaTest, ACycleTemporaryTakesNoRegisterOfTheProgram) {
    IrInstruction* x0 = value();
    IrInstruction* y0 = value();
    IrInstruction* z0 = value();
    buildLoop();
    IrInstruction* a = phi(loop, {x0, nullptr});
    IrInstruction* b = phi(loop, {y0, nullptr});
    IrInstruction* c = phi(loop, {z0, nullptr});
    link(a, 2, b);
    link(b, 2, c);
    link(c, 2, a);
    exportIn(next, a, 0);
    exportIn(next, b, 1);
    exportIn(next, c, 2);
    // The next temporary would be numbered like the first phi.
    context.phiCopyTemporaryCounter = std::min({a->id, b->id, c->id}) - 1;
    int32_t highest = 0;
    for (const IrInstruction* i : {x0, y0, z0, a, b, c}) highest = std::max(highest, i->id);
    leaveAndExpectMeaningKept([&] {
        const std::vector<IrInstruction*> back = copiesIn(loop->footer);
        ASSERT_EQ(back.size(), 4u);
        EXPECT_GT(writes(back[0]), highest);
        EXPECT_GT(context.virtualRegisterCounter, writes(back[0]));
    });
}

// A phi that reads itself through the back edge gets no copy there.
TEST_F(LeaveSsaTest, APhiThatReadsItselfGetsNoCopy) {
    IrInstruction* x0 = value();
    buildLoop();
    IrInstruction* p = phi(loop, {x0, nullptr});
    link(p, 2, p);
    IrInstruction* one = floatLiteral(1.0f);
    in(loopBody, OP_ADD_V, {p, one});
    exportIn(next, p, 0);
    leaveAndExpectMeaningKept([&] {
        EXPECT_TRUE(copiesIn(loop->footer).empty());
        ASSERT_EQ(copiesIn(body).size(), 1u);
        EXPECT_EQ(reads(copiesIn(body)[0]), x0);
    });
}

// A copy that writes only some components does not move the value: a later
// copy of the same value still reads the instruction that first held it.
// A copy of all four components does move it.
TEST_F(LeaveSsaTest, APartialCopyDoesNotMoveTheValue) {
    for (const bool partialFirst : {true, false}) {
        SCOPED_TRACE(partialFirst ? "partial phi first" : "full phi first");
        newProgram();
        program->flags |= PROGRAM_SSA;
        IrInstruction* v = value();
        IrInstruction* w = value();
        IrInstruction* c = value();
        buildIf(c);
        IrInstruction* tv = in(thenBlock, OP_ADD_V, {v, w});
        IrInstruction* ev = in(elseBlock, OP_MUL_V, {v, w});
        const WriteMask xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
        IrInstruction* first = phi(header->footer, {tv, ev}, partialFirst ? xy : WRITE_MASK_ALL);
        IrInstruction* second = phi(header->footer, {tv, ev}, partialFirst ? WRITE_MASK_ALL : xy);
        IrInstruction* partial = partialFirst ? first : second;
        exportIn(next, partial, 0, makeSelector(0, 1, 0, 1));
        exportIn(next, partialFirst ? second : first, 1);
        leaveAndExpectMeaningKept([&] {
            const std::vector<IrInstruction*> copies = copiesIn(thenBlock);
            ASSERT_EQ(copies.size(), 2u);
            // The first phi's copy comes first.
            EXPECT_EQ(writes(copies[0]), first->id);
            EXPECT_EQ(writes(copies[1]), second->id);
            EXPECT_EQ(reads(copies[0]), tv);
            EXPECT_EQ(reads(copies[1]), partialFirst ? tv : first);
            // The partial copy writes the phi's mask and reads nothing at
            // the positions it does not write.
            IrInstruction* partialCopy = partialFirst ? copies[0] : copies[1];
            EXPECT_EQ(partialCopy->operand(0).selector, xy);
            EXPECT_EQ(partialCopy->operand(1).selector & 0xFFFF0000u, 0x04040000u);
        });
    }
}

// One value read by two copies, one of them partial, while its own phi is
// overwritten on the same edge (w <- y, x <- s partial, y <- s, s <- z):
// s must not be overwritten before the copy into y has read it.
TEST_F(LeaveSsaTest, AValueReadByAPartialCopyIsNotOverwrittenWhileStillRead) {
    IrInstruction* w0 = value();
    IrInstruction* x0 = value();
    IrInstruction* y0 = value();
    IrInstruction* s0 = value();
    buildLoop();
    const WriteMask xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
    IrInstruction* w = phi(loop, {w0, nullptr});
    IrInstruction* x = phi(loop, {x0, nullptr}, xy);
    IrInstruction* y = phi(loop, {y0, nullptr});
    IrInstruction* s = phi(loop, {s0, nullptr});
    IrInstruction* z = in(loopBody, OP_ADD_V, {s, floatLiteral(1.0f)});
    link(w, 2, y);
    link(x, 2, s);
    link(y, 2, s);
    link(s, 2, z);
    exportIn(next, w, 0);
    exportIn(next, x, 1, makeSelector(0, 1, 0, 1));
    exportIn(next, y, 2);
    exportIn(next, s, 3);
    leaveAndExpectMeaningKept([&] {
        const std::vector<IrInstruction*> back = copiesIn(loop->footer);
        ASSERT_EQ(back.size(), 4u);
        EXPECT_EQ(writes(back[0]), w->id);
        EXPECT_EQ(writes(back[1]), x->id);
        EXPECT_EQ(writes(back[2]), y->id);
        EXPECT_EQ(reads(back[2]), s);
        EXPECT_EQ(writes(back[3]), s->id);
        EXPECT_EQ(reads(back[3]), z);
    });
}

// The edge that leaves a loop through its header: the copy goes to the
// blocks that enter the header (behind their own copies); the edge from a
// BREAK: to the block before the BREAK.
TEST_F(LeaveSsaTest, LoopExitCopiesGoWhereTheLoopIsEnteredAndBreakCopiesBeforeTheBreak) {
    buildLoop();
    // The start value in a register: a literal itself gets no copy.
    IrInstruction* zero = in(body, OP_MOV, {floatLiteral(0.0f)});
    IrInstruction* one = floatLiteral(1.0f);
    IrInstruction* sum = phi(loop, {zero, nullptr});
    IrInstruction* add = in(loopBody, OP_ADD_V, {sum, one});
    link(sum, 2, add);
    // loopBody: if (add >= 2.5) break;
    loopBody->removeEdge(loop->footer);
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
    link(condition, 1, add, SWIZZLE_XXXX);
    link(condition, 2, floatLiteral(2.5f), SWIZZLE_XXXX);
    condition->perChannel[0] = 3;
    IfHeaderBlock* test = IfHeaderBlock::create(condition, nullptr, nullptr, context);
    Block* jump = BreakBlock::create(loop, 1, context);
    Block* stay = Block::create(context);
    program->insertBlockAfter(loopBody, test);
    program->insertBlockAfter(test, test->thenBlock);
    program->insertBlockAfter(test->thenBlock, jump);
    program->insertBlockAfter(jump, stay);
    program->insertBlockAfter(stay, test->footer);
    loopBody->addEdge(test);
    test->thenBlock->addEdge(jump);
    // The BREAK's edge comes first among the post footer's predecessors, as
    // the translator makes it.
    exitBlock->removeEdge(loop->postFooter);
    jump->addEdge(loop->postFooter);
    exitBlock->addEdge(loop->postFooter);
    test->addEdge(stay);
    stay->addEdge(test->footer);
    test->footer->addEdge(loop->footer);
    IrInstruction* left = phi(loop->postFooter, {add, sum});
    exportIn(next, left, 0);
    leaveAndExpectMeaningKept([&] {
        // The block before the loop: sum <- 0, then left <- sum.
        const std::vector<IrInstruction*> entering = copiesIn(body);
        ASSERT_EQ(entering.size(), 2u);
        EXPECT_EQ(writes(entering[0]), sum->id);
        EXPECT_EQ(writes(entering[1]), left->id);
        EXPECT_EQ(reads(entering[1]), sum);
        // The footer: sum <- add, then left <- sum.
        const std::vector<IrInstruction*> back = copiesIn(loop->footer);
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(writes(back[0]), sum->id);
        EXPECT_EQ(writes(back[1]), left->id);
        // The break edge: left <- add before the BREAK.
        const std::vector<IrInstruction*> breaking = copiesIn(test->thenBlock);
        ASSERT_EQ(breaking.size(), 1u);
        EXPECT_EQ(writes(breaking[0]), left->id);
        EXPECT_EQ(reads(breaking[0]), add);
        EXPECT_TRUE(copiesIn(jump).empty());
        EXPECT_TRUE(copiesIn(exitBlock).empty());
    });
}

// A cycle on the edge out of a BREAK: the temporary is saved where the
// other copies go, in the block before the BREAK, ahead of them; in the
// BREAK it would run after the copies that read it.
TEST_F(LeaveSsaTest, ACycleOnABreakEdgeSavesItsTemporaryBeforeTheBreak) {
    IrInstruction* x0 = value();
    IrInstruction* y0 = value();
    buildLoop();
    loopBody->removeEdge(loop->footer);
    Block* jump = BreakBlock::create(loop, 1, context);
    program->insertBlockAfter(loopBody, jump);
    loopBody->addEdge(jump);
    exitBlock->removeEdge(loop->postFooter);
    jump->addEdge(loop->postFooter);
    exitBlock->addEdge(loop->postFooter);
    // The join's phis read each other on the BREAK's edge (as phis of a
    // join inside an enclosing loop can).
    IrInstruction* a = phi(loop->postFooter, {nullptr, x0});
    IrInstruction* b = phi(loop->postFooter, {nullptr, y0});
    link(a, 1, b);
    link(b, 1, a);
    leaveSsa(*program, context);
    verify();
    const std::vector<IrInstruction*> copies = copiesIn(loopBody);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(writes(copies[0]), FIRST_TEMPORARY + 1);
    EXPECT_EQ(reads(copies[2]), copies[0]);
    EXPECT_TRUE(copiesIn(jump).empty());
}

// A CALL_BLOCK feeds the phis of its subroutine's entry, at its own index
// among the entry's callers.
TEST_F(LeaveSsaTest, CallBlocksCopyIntoTheirSubroutineEntry) {
    IrInstruction* v1 = value();
    IrInstruction* v2 = value();
    body->removeEdge(program->exit);
    CallBlock* first = CallBlock::create(3, context);
    CallBlock* second = CallBlock::create(3, context);
    program->insertBlockAfter(body, first);
    Block* mid = blockAfter(first);
    program->insertBlockAfter(mid, second);
    Block* after = blockAfter(second);
    body->addEdge(first);
    first->addEdge(mid);
    mid->addEdge(second);
    second->addEdge(after);
    after->addEdge(program->exit);
    SubrEntryBlock* entry = SubrEntryBlock::create(3, context);
    entry->callers = IrPtrVector::create(context, IR_POOL_PROGRAM);
    entry->callers->push(first);
    entry->callers->push(second);
    first->subroutine = entry;
    second->subroutine = entry;
    program->appendBlock(entry);
    Block* subroutineBody = blockAfter(entry);
    SubrExitBlock* subroutineExit = SubrExitBlock::create(entry, context);
    program->insertBlockAfter(subroutineBody, subroutineExit);
    entry->addEdge(subroutineBody);
    subroutineBody->addEdge(subroutineExit);
    IrInstruction* r = phi(entry, {v2, v1});
    leaveSsa(*program, context);
    ASSERT_EQ(copiesIn(first).size(), 1u);
    ASSERT_EQ(copiesIn(second).size(), 1u);
    EXPECT_EQ(writes(copiesIn(first)[0]), r->id);
    EXPECT_EQ(reads(copiesIn(first)[0]), v2);
    EXPECT_EQ(reads(copiesIn(second)[0]), v1);
    EXPECT_TRUE(copiesIn(subroutineExit).empty());
    EXPECT_TRUE(copiesIn(program->exit).empty());
}

// Values that need no copy: an output write, a MEM value and a literal
// declaration (not a general register); a MIX value
// gets one though its register is not a general register. A texture fetch
// source makes the copy wait for it (flag 0x400); a pinned phi pins its
// copies.
TEST_F(LeaveSsaTest, WhichValuesAreCopiedAndWithWhichFlags) {
    IrInstruction* c = value();
    buildIf(c);
    IrInstruction* output = in(thenBlock, OP_MOV, {c});
    output->flags[0] |= INSTR_OUTPUT_WRITE;
    IrInstruction* memory = in(thenBlock, OP_MOV, {c});
    memory->operand(0).kind = REGTYPE_MEM;
    IrInstruction* mix = in(thenBlock, OP_MIX, {});
    mix->operand(0).kind = REGTYPE_MIX;
    IrInstruction* fetch = in(thenBlock, OP_VFETCH, {c});
    IrInstruction* plain = in(elseBlock, OP_MOV, {c});
    IrInstruction* p1 = phi(header->footer, {output, plain});
    IrInstruction* p2 = phi(header->footer, {memory, plain});
    IrInstruction* p3 = phi(header->footer, {mix, plain});
    IrInstruction* p4 = phi(header->footer, {fetch, plain});
    p4->flags[0] |= INSTR_FIXED_POSITION;
    IrInstruction* p5 = phi(header->footer, {floatLiteral(2.0f), plain});
    leaveSsa(*program, context);
    const std::vector<IrInstruction*> copies = copiesIn(thenBlock);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(writes(copies[0]), p3->id);
    EXPECT_EQ(reads(copies[0]), mix);
    EXPECT_EQ(copies[0]->flags[0] & 0x400u, 0u);
    EXPECT_EQ(copies[0]->flags[0] & INSTR_FIXED_POSITION, 0u);
    EXPECT_EQ(writes(copies[1]), p4->id);
    EXPECT_EQ(reads(copies[1]), fetch);
    EXPECT_NE(copies[1]->flags[0] & 0x400u, 0u);
    EXPECT_NE(copies[1]->flags[0] & INSTR_FIXED_POSITION, 0u);
    EXPECT_EQ(copiesIn(elseBlock).size(), 5u);
    for (IrInstruction* copy : copiesIn(thenBlock))
        for (IrInstruction* skipped : {p1, p2, p5}) EXPECT_NE(writes(copy), skipped->id);
}

// Grouping: under option 60 a copy of w alone joins the copy before it
// when that one does not write w; with the target's flag 0x20000000,
// copies of one value into disjoint components issue as one group.
TEST_F(LeaveSsaTest, CopiesOfOneValueIntoDisjointComponentsAreGrouped) {
    struct Case {
        const char* name;
        bool option60;
        bool targetFlag;
        WriteMask firstMask, secondMask;
        bool sameSource;
        bool grouped;
    };
    const WriteMask xyz = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED);
    const WriteMask xy = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED);
    const WriteMask yz = makeSelector(MASK_SKIPPED, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED);
    const WriteMask zw = makeSelector(MASK_SKIPPED, MASK_SKIPPED, MASK_WRITTEN, MASK_WRITTEN);
    const Case cases[] = {
        {"option 60, w after xyz", true, false, xyz, WRITE_MASK_W, true, true},
        {"option 60, w after other values", true, false, xyz, WRITE_MASK_W, false, true},
        {"option 60, zw after xy", true, false, xy, zw, true, false},
        {"flag, zw after xy", false, true, xy, zw, true, true},
        {"flag, yz after xy", false, true, xy, yz, true, false},
        {"flag, other values", false, true, xy, zw, false, false},
        {"neither", false, false, xy, zw, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        t.options.clear();
        if (k.option60) t.options.push_back(60);
        t.target.targetFlags = 0x105843 | (k.targetFlag ? 0x20000000u : 0u);
        program->flags |= PROGRAM_SSA;
        IrInstruction* c = value();
        buildIf(c);
        IrInstruction* u = in(thenBlock, OP_ADD_V, {c, c});
        IrInstruction* v = k.sameSource ? u : in(thenBlock, OP_MUL_V, {c, c});
        IrInstruction* e = in(elseBlock, OP_MOV, {c});
        phi(header->footer, {u, e}, k.firstMask);
        phi(header->footer, {v, e}, k.secondMask);
        leaveSsa(*program, context);
        const std::vector<IrInstruction*> copies = copiesIn(thenBlock);
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_EQ((copies[0]->flags[0] & INSTR_GROUPED) != 0, k.grouped);
        EXPECT_EQ(copies[1]->flags[0] & INSTR_GROUPED, 0u);
    }
    t.options.clear();
    t.target.targetFlags = 0x105843;
}

// A copy keeps its two location indices in 16 bits each: a block whose
// copies would name more locations ends the compile with an error instead
// of mixing up values.
TEST_F(LeaveSsaTest, MoreThan65536LocationsInOneBlockAreACompileError) {
    PhiCopyWork work = PhiCopyWork::create(context);
    work.clear(0);
    IrInstruction* v = value();
    for (uint32_t k = 0; k < MAX_PHI_COPY_LOCATIONS; ++k)
        EXPECT_EQ(work.addLocation(v, context), k);
    try {
        work.addLocation(v, context);
        ADD_FAILURE() << "no error past the last location";
    } catch (const IrAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_PROGRAM_TOO_LONG);
    }
}

// The same limit met by a program: 65536 phis of one loop header, each
// with its own value on the back edge, name more locations than 16 bits
// hold.
TEST_F(LeaveSsaTest, AProgramWhoseCopiesNeedTooManyLocationsIsRefused) {
    IrInstruction* x0 = value();
    buildLoop();
    const int n = 65536;
    // Prepended in reverse, so the phis stand in order without a search for
    // the last one.
    std::vector<IrInstruction*> phis(n);
    for (int k = n; k-- > 0;) {
        IrInstruction* p = loop->prependInstruction(IrInstruction::create(OP_PHI, context));
        p->operand(0).kind = REGTYPE_R;
        p->operand(0).number = p->id;
        p->operand(0).selector = WRITE_MASK_ALL;
        p->srcCount = 2;
        link(p, 1, x0);
        phis[k] = p;
    }
    for (int k = 0; k < n; ++k) link(phis[k], 2, k + 1 < n ? phis[k + 1] : x0);
    try {
        leaveSsa(*program, context);
        ADD_FAILURE() << "no error";
    } catch (const IrAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_PROGRAM_TOO_LONG);
    }
}

// Location indices are found through the instructions' stamp words; a
// stamp word another pass left above the program's stamp does not name a
// location.
TEST_F(LeaveSsaTest, StaleStampWordsDoNotNameALocation) {
    IrInstruction* a = value();
    IrInstruction* b = value();
    IrInstruction* c = value();
    buildIf(c);
    IrInstruction* p = phi(header->footer, {a, b});
    IrInstruction* q = phi(header->footer, {b, a});
    exportIn(next, p, 0);
    exportIn(next, q, 1);
    program->passStamp = 40;
    a->stampWord = 41;  // would be location 0
    b->stampWord = 1000;
    leaveAndExpectMeaningKept([&] {
        ASSERT_EQ(copiesIn(thenBlock).size(), 2u);
        ASSERT_EQ(copiesIn(elseBlock).size(), 2u);
        // Each block's locations start above the stamp, which advances by
        // their count: two phis and two values per edge.
        EXPECT_EQ(program->passStamp, 48);
    });
}

}  // namespace

namespace {

using namespace zel;

// Trivial phis: a loop-header phi that reads itself and one value; a phi
// whose sources become one definition once another phi goes.
class TrivialPhiTest : public LeaveSsaTest {
protected:
    // A loop whose header holds p = phi(v, p) and q = phi(v, p); the body
    // reads both (and exports the sum), the loop's end exports them.
    void build() {
        v = value();
        buildLoop();
        p = phi(loop, {v, nullptr});
        link(p, 2, p);
        q = phi(loop, {v, p});
        reader = in(loopBody, OP_ADD_V, {p, q});
        exportIn(next, p, 0);
        exportIn(next, q, 1);
        exportIn(loopBody, reader, 2);
    }
    IrInstruction* v = nullptr;
    IrInstruction* p = nullptr;
    IrInstruction* q = nullptr;
    IrInstruction* reader = nullptr;
};

// p reads only itself and v: it goes, its readers read v; q, which read p,
// is looked at again and goes too. The outputs stay.
TEST_F(TrivialPhiTest, APhiOfItselfAndOneValueIsReplacedAndItsPhiReadersReexamined) {
    build();
    expectLinkedMeaningKept([&] { EXPECT_EQ(removeTrivialPhis(*program, context), 2); });
    EXPECT_FALSE(p->isLive());
    EXPECT_FALSE(q->isLive());
    EXPECT_EQ(reader->operandDefinition(1), v);
    EXPECT_EQ(reader->operandDefinition(2), v);
    EXPECT_EQ(counter(COUNT_TRIVIAL_PHI_REMOVED), 2);
    expectUseCountsConsistent();
}

// The session's limit on removed trivial phis stops the removal.
TEST_F(TrivialPhiTest, TheSessionLimitStopsTheRemoval) {
    build();
    t.limits.push_back({LIMIT_REMOVED_TRIVIAL_PHIS, 1});
    expectLinkedMeaningKept([&] { EXPECT_EQ(removeTrivialPhis(*program, context), 1); });
    EXPECT_FALSE(p->isLive());
    EXPECT_TRUE(q->isLive());
    EXPECT_EQ(q->operandDefinition(2), v);
    expectUseCountsConsistent();
}

// A phi of two different values stays; without use lists nothing changes.
TEST_F(TrivialPhiTest, PhisOfTwoValuesStayAndNothingChangesWithoutUseLists) {
    build();
    IrInstruction* w = value();
    IrInstruction* r = phi(loop, {v, w});
    exportIn(next, r, 3);
    program->flags &= ~PROGRAM_USE_LISTS;
    EXPECT_EQ(removeTrivialPhis(*program, context), 0);
    EXPECT_TRUE(p->isLive());
    program->flags |= PROGRAM_USE_LISTS;
    expectLinkedMeaningKept([&] { EXPECT_EQ(removeTrivialPhis(*program, context), 2); });
    EXPECT_TRUE(r->isLive());
    EXPECT_EQ(r->operandDefinition(1), v);
    EXPECT_EQ(r->operandDefinition(2), w);
}

// A partial write whose previous value is the phi keeps the phi's value
// through the one definition.
TEST_F(TrivialPhiTest, APreviousValueOperandReadsTheReplacement) {
    build();
    IrInstruction* partial = in(next, OP_MOV, {v});
    partial->operand(0).selector = WRITE_MASK_X;
    partial->setPreviousValueOperand(p, true, context);
    partial->operand(partial->srcCount).selector = SWIZZLE_IDENTITY;
    exportIn(next, partial, 3);
    expectLinkedMeaningKept([&] { removeTrivialPhis(*program, context); });
    EXPECT_EQ(partial->operand(partial->srcCount).definition, v);
    expectUseCountsConsistent();
}

}  // namespace

namespace {

using namespace zel;

uint32_t wordOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Inputs of a fixed-function program: every declaration other than a
// literal and every instruction without sources is an opaque value; the
// registers of literal declarations (their undefined components) and those
// read without a definition have values: four positive floats that differ
// by declaration or register and component, in two sets (`set` 1 scaled),
// as the fixed-function programs expect (lighting divides by them).
struct FftInputs {
    std::vector<std::pair<uint32_t, int32_t>> registers;
    std::vector<const IrInstruction*> declarations;

    void add(const IrProgram& program) {
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                if (in->isLiteralDeclaration())
                    note(in->operand(0).kind, in->operand(0).number);
                else if (in->isDeclaration() || (in->srcCount == 0 && in->dstCount != 0))
                    declarations.push_back(in);
                for (int i = 1; i <= in->srcCount; ++i) {
                    const IrOperand& op = in->operand(i);
                    if (op.definition == nullptr) note(op.kind, op.number);
                }
            }
    }
    void note(uint32_t kind, int32_t number) {
        if (kind >= REGISTER_TYPE_NONE) return;
        for (const auto& r : registers)
            if (r.first == kind && r.second == number) return;
        registers.push_back({kind, number});
    }
    static void valueFor(uint32_t a, int32_t b, int set, uint32_t words[4]) {
        const float scale = set == 0 ? 1.0f : 3.5f;
        for (int c = 0; c < 4; ++c)
            words[c] = wordOf(scale * (0.25f + 0.5f * static_cast<float>(c) +
                                       0.0625f * static_cast<float>((b & 15) + a % 7)));
    }
    InterpreterResult run(IrContext& ctx, const IrProgram& program, int set) const {
        IrInterpreter interpreter(ctx);
        uint32_t words[4];
        for (const auto& [kind, number] : registers) {
            valueFor(kind, number, set, words);
            interpreter.setInput(kind, number, words);
        }
        for (size_t k = 0; k < declarations.size(); ++k) {
            valueFor(static_cast<uint32_t>(k), static_cast<int32_t>(k), set, words);
            interpreter.setLeafValue(declarations[k], words);
        }
        return interpreter.run(program);
    }
};

// Register form of a program the SSA passes built and that left SSA: the
// instruction-numbered registers move apart from the fixed hardware
// positions, every source reads its definition's register, the phis go.
void lowerBuiltProgram(IrProgram& program) {
    constexpr int32_t OFFSET = 2000000;
    std::vector<IrInstruction*> phis;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
             i = IrInstruction::fromNode(i->next)) {
            if (i->isPhi()) phis.push_back(i);
            IrOperand& d = i->operand(0);
            if (i->dstCount != 0 &&
                (i->flags[0] & (INSTR_OUTPUT_WRITE | INSTR_FIXED_POSITION)) == 0 &&
                d.kind == REGTYPE_R)
                d.number += OFFSET;
        }
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != b->endMarker();
             i = IrInstruction::fromNode(i->next))
            for (int s = 1; s <= i->srcCount; ++s) {
                IrOperand& op = i->operand(s);
                if (op.definition == nullptr) continue;
                op.kind = op.definition->operand(0).kind;
                op.number = op.definition->operand(0).number;
            }
    for (IrInstruction* p : phis) p->detach();
    program.flags &= ~(PROGRAM_LINKED | PROGRAM_USE_LISTS);
}

// A fixed-function program, in SSA form after the SSA passes (with the
// options the driver's compiles run them with), leaves SSA with the
// verifier content and exports the same words as in SSA form; *copies
// grows by the phi copies it got.
void expectFftProgramLeavesSsa(const iltest::FftProgramCase& c, int* copies) {
    SCOPED_TRACE(c.name);
    FrontEndHarness h;
    h.wholeBuild = true;
    ASSERT_EQ(h.translateTokens(c.tokens), 0) << h.abortReason;
    h.enabledOptions = {7, 8, 9, 11, 17, 20};
    valuetest::useVarrowProperties(h.target);
    valuetest::useValueRecords<FrontEndHarness>(h.ctx);
    h.ctx.phiCopyTemporaryCounter = 1000000;
    runSsaPasses(*h.program, h.ctx);
    FftInputs inputs;
    inputs.add(*h.program);
    std::string messages;
    ASSERT_EQ(h.verify(&messages), 0) << messages;
    std::vector<InterpreterResult> inSsa;
    for (int set = 0; set < 2; ++set) {
        inSsa.push_back(inputs.run(h.ctx, *h.program, set));
        ASSERT_TRUE(inSsa.back().ok) << inSsa.back().error << "\n" << h.dump();
        ASSERT_TRUE(inSsa.back().undefinedReads.empty()) << inSsa.back().undefinedReads[0] << "\n"
                                                         << h.dump();
    }
    leaveSsa(*h.program, h.ctx);
    *copies += h.program->transformCounters[COUNT_PHI_COPY];
    EXPECT_EQ(h.verify(&messages), 0) << messages;
    const std::string listing = h.dump();
    lowerBuiltProgram(*h.program);
    for (int set = 0; set < 2; ++set) {
        const InterpreterResult after = inputs.run(h.ctx, *h.program, set);
        ASSERT_TRUE(after.ok) << after.error << "\n" << listing;
        EXPECT_TRUE(after.undefinedReads.empty()) << after.undefinedReads[0] << "\n" << listing;
        std::string difference;
        EXPECT_TRUE(sameOutputs(inSsa[static_cast<size_t>(set)], after, &difference))
            << difference << "\n"
            << listing;
    }
}

// The vertex programs light with ifs: some of their phis get copies.
TEST(LeaveSsaFftPrograms, VertexPrograms) {
    const std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    ASSERT_FALSE(cases.empty());
    int copies = 0;
    for (const iltest::FftProgramCase& c : cases) expectFftProgramLeavesSsa(c, &copies);
    EXPECT_GT(copies, 0);
}
TEST(LeaveSsaFftPrograms, PixelPrograms) {
    const std::vector<iltest::FftProgramCase> cases = iltest::pixelProgramCases();
    ASSERT_FALSE(cases.empty());
    int copies = 0;
    for (const iltest::FftProgramCase& c : cases) expectFftProgramLeavesSsa(c, &copies);
}

}  // namespace
