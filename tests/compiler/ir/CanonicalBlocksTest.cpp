// Canonical block form: plain blocks around if and loop structures, merged
// straight-line chains, and programs that are left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "tests/compiler/ir/IrTestSupport.h"

using namespace zel;

namespace {

// Makes a sink that appends each piece of text to the given string. The lambda captures nothing
// and gets the string through the user pointer, so the string must outlive the sink.
IrTextSink sinkTo(std::string& out) {
    return IrTextSink{
        [](void* user, const char* piece) { static_cast<std::string*>(user)->append(piece); },
        &out};
}

// Builds block graphs by hand for the canonical form pass. Placing a block in the program's list
// and linking it with edges are separate steps, and a test needs both. The member last marks where
// the next block goes, so blocks are listed in the order they are placed.
class Canonical : public ::testing::Test {
protected:
    void SetUp() override {
        program = IrProgram::create(t.ctx, 0, true);
        program->flags |= PROGRAM_RAW_NUMBERS;
        last = program->entry;
    }
    // Inserts the block behind the last placed one and adds no edge. Being a template, it hands
    // back the caller's own block type, so an if header can be placed and used in one expression.
    template <class B>
    B* place(B* block, int depth = 0) {
        program->insertBlockAfter(last, block);
        block->loopDepth = depth;
        last = block;
        return block;
    }
    // Places a new plain block and links it from the given one. A null source gives a block
    // without a predecessor.
    Block* plain(Block* from) {
        Block* b = place(Block::create(t.ctx));
        if (from != nullptr) from->addEdge(b);
        return b;
    }
    // A move of a literal into temporary n, appended to b.
    IrInstruction* move(Block* b, int32_t n) {
        IrInstruction* in = IrInstruction::create(OP_MOV, t.ctx);
        in->operand(0).kind = REGTYPE_R;
        in->operand(0).number = n;
        const float v[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        setFloatLiteralOperand(*in, t.ctx, 1, v);
        b->appendInstruction(in);
        // Binding comes after the operands are filled in, because the kind and number set above
        // say which register is meant.
        program->bindOperandRegisters(in);
        return in;
    }
    // IF_HEADER (entered from `from`), a then-block, an empty else-block and
    // the footer, all placed.
    IfHeaderBlock* ifThen(Block* from) {
        // The header arrives with its then-block and footer already made, so these only need
        // placing. The else-block is created here and needs its own edge from the header. Both
        // branches then lead to the footer.
        IrInstruction* c = IrInstruction::create(OP_IF, t.ctx);
        IfHeaderBlock* h = place(IfHeaderBlock::create(c, nullptr, nullptr, t.ctx));
        if (from != nullptr) from->addEdge(h);
        place(h->thenBlock);
        h->elseBlock = place(Block::create(t.ctx));
        h->addEdge(h->elseBlock);
        h->thenBlock->addEdge(h->footer);
        h->elseBlock->addEdge(h->footer);
        place(h->footer);
        return h;
    }
    // Links the given block to the exit and moves the exit to the end of the list, behind the
    // blocks placed so far.
    void finish(Block* from) {
        from->addEdge(program->exit);
        program->exit->unlink();
        program->appendBlock(program->exit);
    }
    // Names the blocks in list order, not along the edges, so a test sees where a new block was
    // inserted as well as its kind.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
            out.push_back(b->name());
        return out;
    }
    std::string dump() const {
        std::string out;
        dumpProgram(*program, sinkTo(out));
        return out;
    }
    // Returns the verifier's result and drops its text; the tests print the program dump on
    // failure instead.
    int verify() const {
        std::string out;
        return verifyProgram(*program, sinkTo(out));
    }

    TestIrContext t;
    IrProgram* program = nullptr;
    Block* last = nullptr;
};

using Kinds = std::vector<std::string>;

TEST_F(Canonical, StraightLineChainsMergeIntoTheirFirstBlock) {
    Block* a = plain(program->entry);
    Block* b = plain(a);
    Block* c = plain(b);
    IrInstruction* m1 = move(a, 1);
    IrInstruction* m2 = move(b, 2);
    IrInstruction* m3 = move(c, 3);
    IrInstruction* dead = move(c, 4);
    dead->detach();
    c->appendInstruction(dead);
    // Without the live flag this last instruction of c must vanish in the merge, so the expected
    // order below leaves it out.
    dead->flags[0] &= ~INSTR_LIVE;
    finish(c);
    program->canonicalizeBlocks(program->entry, program->exit);
    // Blocks b and c fold into a, but a does not fold into the entry block, nor the exit into a.
    EXPECT_EQ(kinds(), (Kinds{"ENTRY", "SIMPLE", "EXIT"})) << dump();
    ASSERT_EQ(a->successorCount(), 1u);
    EXPECT_EQ(a->successor(0), program->exit);
    EXPECT_EQ(program->exit->predecessorCount(), 1u);
    EXPECT_EQ(program->exit->predecessor(0), a);
    // The live instructions keep their order and name their new block.
    std::vector<IrInstruction*> order;
    for (IrInstruction* in = a->firstInstruction(); in != a->endMarker();
         in = IrInstruction::fromNode(in->next))
        order.push_back(in);
    EXPECT_EQ(order, (std::vector<IrInstruction*>{m1, m2, m3}));
    // Moved instructions must point to the block that now holds them; m2 and m3 started out in b
    // and c.
    for (IrInstruction* in : order) EXPECT_EQ(in->owner, a);
    EXPECT_EQ(verify(), 0) << dump();
}

TEST_F(Canonical, PairsThatAreNotStraightLinesStay) {
    // s1 forks to s2 and s3, which join in s4 (two predecessors); s4 leads
    // only into d, a dead end. No pair among them is a straight line.
    Block* a = plain(program->entry);
    IfHeaderBlock* h = ifThen(a);
    Block* s1 = plain(h->footer);
    Block* s2 = plain(s1);
    Block* s3 = plain(s1);
    Block* s4 = plain(s2);
    // This second edge into s4 is what stops s2 and s4 from merging.
    s3->addEdge(s4);
    plain(s4);
    // s3 now leads to both s4 and the exit, so it cannot merge with either of them.
    finish(s3);
    const Kinds before = kinds();
    program->canonicalizeBlocks(program->entry, program->exit);
    EXPECT_EQ(kinds(), before) << dump();
}

TEST_F(Canonical, AFooterLeadingIntoAHeaderGetsAPlainBlockBetween) {
    Block* a = plain(program->entry);
    IfHeaderBlock* first = ifThen(a);
    IfHeaderBlock* second = ifThen(first->footer);
    Block* end = plain(second->footer);
    finish(end);
    program->canonicalizeBlocks(program->entry, program->exit);
    // Twelve blocks go in and thirteen come out. The extra SIMPLE stands between the first
    // IF_FOOTER and the second IF_HEADER.
    EXPECT_EQ(kinds(),
              (Kinds{"ENTRY", "SIMPLE", "IF_HEADER", "SIMPLE", "SIMPLE", "IF_FOOTER", "SIMPLE",
                     "IF_HEADER", "SIMPLE", "SIMPLE", "IF_FOOTER", "SIMPLE", "EXIT"}))
        << dump();
    Block* between = program->nextBlock(first->footer);
    ASSERT_EQ(first->footer->successorCount(), 1u);
    // The direct edge from footer to header must be gone, replaced by one edge into the new block
    // and one out of it.
    EXPECT_EQ(first->footer->successor(0), between);
    ASSERT_EQ(between->successorCount(), 1u);
    EXPECT_EQ(between->successor(0), second);
    ASSERT_EQ(second->predecessorCount(), 1u);
    EXPECT_EQ(second->predecessor(0), between);
    EXPECT_EQ(verify(), 0) << dump();
    // A second run changes nothing.
    const Kinds once = kinds();
    program->canonicalizeBlocks(program->entry, program->exit);
    EXPECT_EQ(kinds(), once);
}

TEST_F(Canonical, AnIfOpeningAnotherIfsBranchGetsAPlainBlockInFront) {
    // The inner if is the outer if's then-block itself.
    Block* a = plain(program->entry);
    IrInstruction* c = IrInstruction::create(OP_IF, t.ctx);
    IfHeaderBlock* outer = place(IfHeaderBlock::create(c, nullptr, nullptr, t.ctx));
    a->addEdge(outer);
    IfHeaderBlock* inner =
        place(IfHeaderBlock::create(IrInstruction::create(OP_IF, t.ctx), outer, nullptr, t.ctx));
    // Swap the fresh then-block for the inner header.
    Block* unused = outer->thenBlock;
    // The old then-edge goes first and the inner header is linked before the else-block, so the
    // then branch stays successor 0 of the outer header.
    outer->removeEdge(unused);
    outer->thenBlock = inner;
    outer->addEdge(inner);
    place(inner->thenBlock);
    inner->elseBlock = place(Block::create(t.ctx));
    inner->addEdge(inner->elseBlock);
    inner->thenBlock->addEdge(inner->footer);
    inner->elseBlock->addEdge(inner->footer);
    place(inner->footer);
    // A plain block already follows the inner footer, which leaves the front of the inner header
    // as the place under test.
    Block* innerAfter = plain(inner->footer);
    outer->elseBlock = place(Block::create(t.ctx));
    outer->addEdge(outer->elseBlock);
    innerAfter->addEdge(outer->footer);
    outer->elseBlock->addEdge(outer->footer);
    place(outer->footer);
    Block* end = plain(outer->footer);
    finish(end);
    // The dominator is set by hand so that the checks below can see it move: the new block takes
    // over the outer header as dominator, and the inner header is dominated by the new block.
    inner->immediateDominator = outer;

    program->canonicalizeBlocks(program->entry, program->exit);
    Block* front = program->nextBlock(outer);
    EXPECT_TRUE(front->isSimple()) << dump();
    EXPECT_EQ(outer->thenBlock, front) << "the then-link moves to the new block";
    EXPECT_EQ(front->successor(0), inner);
    EXPECT_EQ(inner->predecessor(0), front);
    // The new block must take over the slot of the edge it replaces; at index 1 it would stand in
    // the else position.
    EXPECT_EQ(outer->successorIndex(front), 0);
    EXPECT_EQ(front->immediateDominator, outer);
    EXPECT_EQ(inner->immediateDominator, front);
    EXPECT_EQ(verify(), 0) << dump();
}

TEST_F(Canonical, ALoopLeftIntoAnotherStructureGetsAPlainBlockBehind) {
    // Post-loop footer -> if header: one plain block between them, carrying
    // the footer's loop depth and its copied flag.
    Block* a = plain(program->entry);
    IfHeaderBlock* h = ifThen(a);
    h->footer->flags |= 0x40;
    // Blocks are placed at depth 0, the following header among them, so a depth of 2 on the new
    // block must come from this footer.
    h->footer->loopDepth = 2;
    IfHeaderBlock* next = ifThen(h->footer);
    finish(next->footer);
    program->canonicalizeBlocks(program->entry, program->exit);
    Block* between = program->nextBlock(h->footer);
    ASSERT_TRUE(between->isSimple()) << dump();
    EXPECT_EQ(between->loopDepth, 2);
    EXPECT_EQ(between->flags & 0x40, 0x40u);
    EXPECT_EQ(between->immediateDominator, h->footer);
}

}  // namespace
