// Blocks, block kinds and the program object: hand-built programs of every
// structured shape pass the verifier, dump as expected and clone by the
// kinds' rules; broken programs are caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/ir/RegisterTable.h"
#include "tests/compiler/ir/IrTestSupport.h"

// Global allocations made by this test program, to prove the IR builds
// nothing outside its pools. The replacements pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace zel;
namespace {
// Never reset, because the test framework allocates through the same operator. The memory test
// takes a reading before and after building and compares the two.
int g_heapAllocations = 0;
}
// The standard library's array and nothrow forms of new forward to this one by default, so they
// are counted as well, while over-aligned requests take another overload and are not. A request
// for 0 bytes becomes 1, since malloc(0) may return null and null is treated here as out of
// memory.
void* operator new(std::size_t n) {
    ++g_heapAllocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may pick the sized form when it knows the type's size. Both forms must end in free,
// because the memory came from malloc.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string text;
// The sink holds a plain function pointer and the address of `out`, so the string has to outlive
// it. Pieces are appended and the string is never cleared, so a string passed to two runs holds
// the text of both.
IrTextSink sinkTo(std::string& out) {
    return IrTextSink{
        [](void* user, const char* piece) { static_cast<std::string*>(user)->append(piece); },
        &out};
}

// Builds programs the way the IL front end shapes them.
class ProgramBuilder {
public:
    // The program starts with its ENTRY and EXIT blocks, and `last` begins at ENTRY, so the first
    // block a test places comes directly behind it. The context must outlive the builder, which
    // keeps a reference to it.
    explicit ProgramBuilder(TestIrContext& t) : t_(t) {
        program = IrProgram::create(t.ctx, 1, true);
        // Set before any instruction is created here, so that what the tests build is tracked in
        // use lists from the start.
        program->flags |= PROGRAM_LINKED | PROGRAM_USE_LISTS;
        last = program->entry;
        // One value every block can read: a literal in ENTRY.
        value = IrInstruction::create(OP_MOV, t.ctx);
        // Four different numbers make component order visible. The straight-line dump shows the
        // literal stored as 4, 3, 2, 1 and read back through the swizzle wzyx, which gives 1, 2,
        // 3, 4 again.
        const float v[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        setFloatLiteralOperand(*value, t.ctx, 1, v);
        program->entry->appendInstruction(value);
    }
    IrContext& ctx() { return t_.ctx; }

    // Places block after `last` in the list.
    template <class B>
    B* place(B* block, int depth) {
        // This sets only the list position and the loop depth. Control flow is separate: a placed
        // block has no incoming edge from here, so callers add edges themselves, and the order in
        // which they add them decides the successor order.
        program->insertBlockAfter(last, block);
        block->loopDepth = depth;
        last = block;
        return block;
    }
    Block* plain(int depth) { return place(Block::create(ctx()), depth); }
    // Operands 1 and 2 are the sources and operand 0 is the destination. Both sources read the
    // literal in ENTRY, which comes before every other block, so the instruction can be appended
    // anywhere without a missing definition.
    IrInstruction* add(Block* b) {
        IrInstruction* i = IrInstruction::create(OP_ADD_V, ctx());
        i->setOperandDefinition(1, value, true, ctx());
        i->setOperandDefinition(2, value, true, ctx());
        return b->appendInstruction(i);
    }
    // The condition is returned without being put into a block; the header's create takes it over.
    // It must stay the header's last instruction, which is one of the rules the broken-program
    // test violates.
    IrInstruction* condition() {
        IrInstruction* c = IrInstruction::create(OP_IF, ctx());
        c->setOperandDefinition(1, value, true, ctx());
        return c;
    }
    // IF_HEADER, then, else (when asked), footer; the then-branch is one
    // block, the else-branch one block (empty when the IL had no else).
    IfHeaderBlock* ifElse(Block* from, int depth, bool elseHasCode, Block** thenOut = nullptr) {
        // create makes the header together with its then-block, its footer and the edge to the
        // then-block, and only the else-block is left to add. The ids follow creation order: in a
        // new program header, then, footer and else get 2, 3, 4 and 5, while the list order is 2,
        // 3, 5, 4.
        IfHeaderBlock* h =
            place(IfHeaderBlock::create(condition(), nullptr, nullptr, ctx()), depth);
        from->addEdge(h);
        place(h->thenBlock, depth);
        add(h->thenBlock);
        h->elseBlock = plain(depth);
        if (elseHasCode) add(h->elseBlock);
        // Added after create has made the then-edge, so the then-block stays successor 0 and the
        // else-block becomes successor 1. The verifier insists on the then-block being first.
        h->addEdge(h->elseBlock);
        h->thenBlock->addEdge(h->footer);
        h->elseBlock->addEdge(h->footer);
        place(h->footer, depth);
        h->setLoopDepth(depth);
        if (thenOut != nullptr) *thenOut = h->thenBlock;
        return h;
    }
    // EXIT exists from the program's creation, so it is taken out and appended again to stand
    // behind every placed block. `last` is not updated: a test that wants blocks behind EXIT has
    // to point `last` at EXIT itself.
    void finish(Block* from) {
        from->addEdge(program->exit);
        program->exit->unlink();
        program->appendBlock(program->exit);
    }

    // Allocated from the context's pools and not destroyed by the builder, so these pointers hold
    // for as long as the context keeps its pools.
    IrProgram* program;
    Block* last;
    IrInstruction* value;

private:
    TestIrContext& t_;
};

// Returns the number of faults, 0 for a sound program. Without a string from the caller the
// messages go to `local` and are dropped.
int verify(const IrProgram& p, std::string* messages = nullptr) {
    std::string local;
    return verifyProgram(p, sinkTo(messages != nullptr ? *messages : local));
}
std::string dump(const IrProgram& p) {
    std::string out;
    dumpProgram(p, sinkTo(out));
    return out;
}

// The framework constructs a new fixture for every test, so changes a test makes to the target or
// the context do not reach the next one.
class ProgramTest : public ::testing::Test {
protected:
    TestIrContext t;
};

TEST_F(ProgramTest, StraightLineDumpsAsExpected) {
    ProgramBuilder b(t);
    Block* body = b.plain(0);
    b.program->entry->addEdge(body);
    IrInstruction* sum = b.add(body);
    // Each selector byte covers one component, the top byte being w. On a source 0x00000000 picks
    // x four times and prints as xxxx; on a destination a 1 masks its component, so 0x01000000
    // prints as xyz_.
    sum->operand(2).setFlags(OPERAND_NEGATE, true);
    sum->operand(2).selector = 0x00000000;
    sum->operand(0).selector = 0x01000000;
    // Kind 0 with number 5 is what the dump prints as R5. An operand left without a register
    // prints as none, as the MOV shows.
    sum->operand(0).kind = 0;
    sum->operand(0).number = 5;
    b.finish(body);
    EXPECT_EQ(verify(*b.program), 0);
    // Ids count in creation order. The four markers of ENTRY and EXIT take instruction ids 0 to 3,
    // the MOV 4, its literal 5, the body's markers 6 and 7, and the ADD 8. The literal is listed
    // before the MOV although its id is higher, because a definition has to come before its
    // reader.
    const std::string expected =
        "program kind=1 flags=0x44\n"
        "B0 ENTRY id=0 depth=0 level=0 succ=[2] pred=[]\n"
        "  %5 LITERAL K-1.xyzw = (f 4, f 3, f 2, f 1) [0x18000]\n"
        "  %4 MOV none.xyzw, %5.wzyx\n"
        "B2 SIMPLE id=2 depth=0 level=0 succ=[1] pred=[0]\n"
        "  %8 ADDv R5.xyz_, %4.xyzw, -%4.xxxx\n"
        "B1 EXIT id=1 depth=0 level=0 succ=[] pred=[2]\n";
    EXPECT_EQ(dump(*b.program), expected);
}

TEST_F(ProgramTest, IfAndIfElseShapes) {
    ProgramBuilder b(t);
    IfHeaderBlock* plainIf = b.ifElse(b.program->entry, 0, false);
    IfHeaderBlock* ifElse = b.ifElse(plainIf->footer, 0, true);
    b.finish(ifElse->footer);
    std::string messages;
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
    // The branch-end walks do not stop at the structure's own footer.
    EXPECT_EQ(plainIf->elseBranchEnd(), b.program->exit);
    EXPECT_EQ(plainIf->thenBranchEnd(), b.program->exit);
    // A header fresh from create has no else-block, so the else walk answers the header itself.
    // Its then-block has no successor yet, so the then walk ends where it starts.
    IfHeaderBlock* open = IfHeaderBlock::create(b.condition(), nullptr, nullptr, b.ctx());
    EXPECT_EQ(open->elseBranchEnd(), open);
    EXPECT_EQ(open->thenBranchEnd(), open->thenBlock);
    EXPECT_TRUE(plainIf->isSimpleDiamond());
    // The 7 is a value the method does not produce, so finding 0 afterwards proves that the
    // out-parameter is written even when the answer is false.
    int isContinue = 7;
    EXPECT_FALSE(plainIf->isConditionalBreak(&isContinue));
    EXPECT_EQ(isContinue, 0);

    const std::string d = dump(*b.program);
    EXPECT_NE(
        d.find("B2 IF_HEADER id=2 depth=0 level=0 succ=[3,5] pred=[0]\n  %6 IF %4.xyzw [0x18]\n"),
        std::string::npos)
        << d;
    EXPECT_NE(d.find("B4 IF_FOOTER id=4 depth=0 level=0 succ=[6] pred=[3,5]\n"), std::string::npos)
        << d;
    // The search text runs on into "B4", which proves two things at once: the empty else-block
    // prints no instruction lines, and the footer follows it directly in the list.
    EXPECT_NE(d.find("B5 SIMPLE id=5 depth=0 level=0 succ=[4] pred=[2]\nB4"), std::string::npos)
        << d;

    // Levels: ENTRY 4, header 4, then- and else-blocks 3, footer 4.
    b.program->computeBlockLevels();
    EXPECT_EQ(plainIf->level, 4);
    EXPECT_EQ(plainIf->thenBlock->level, 3);
    EXPECT_EQ(plainIf->elseBlock->level, 3);
    EXPECT_EQ(plainIf->footer->level, 4);
    // The array counts from 1 and its last entry is at blockCount(). Higher levels come first, so
    // index 1 holds a level 4 block and the final index a level 3 block.
    Block** byLevel = b.program->blocksByLevel();
    EXPECT_EQ(byLevel[1]->level, 4);
    EXPECT_EQ(byLevel[b.program->blockCount()]->level, 3);
}

// A loop whose body breaks in one if and continues in another.
struct LoopShape {
    LoopHeaderBlock* header;
    Block* exitBlock;
    BreakBlock* brk;
    ContinueBlock* cont;
    IfHeaderBlock* breakIf;
};

// List order is header, break-if, continue-if, tail, loop footer, exit block, post-loop footer.
// Control leaves the loop in two ways, from the header through exitBlock and from the BREAK, and
// both meet in postFooter. The caller must connect postFooter to what follows.
LoopShape buildLoop(ProgramBuilder& b, Block* from, bool repeat) {
    LoopShape s{};
    // The header's create also makes `footer` and `postFooter`, which are placed further down. The
    // 3 is the number of the loop constant register, which the header later reports through
    // loopConstantRegister().
    LoopHeaderBlock* h = b.place(LoopHeaderBlock::create(3, nullptr, false, b.ctx()), 0);
    // This field alone decides between the two spellings of the header, LOOP_HEADER for 0 and
    // REP_HEADER for 1.
    h->repeat = repeat ? 1 : 0;
    from->addEdge(h);
    s.header = h;
    // if (c) break;
    IfHeaderBlock* i1 = b.place(IfHeaderBlock::create(b.condition(), nullptr, nullptr, b.ctx()), 1);
    // The body edge is added first, so it is successor 0 of the header; the edge to exitBlock
    // follows at the end and becomes successor 1.
    h->addEdge(i1);
    s.breakIf = i1;
    // Null is accepted here: the programs built through this function go on to pass the verifier.
    b.program->removeOutputInstruction(nullptr);
    // The BREAK replaces the then-block that create made. The old edge has to go before the new
    // one is added, so that the BREAK ends up as successor 0. The discarded block was never placed
    // in the list, so it needs no removal there.
    BreakBlock* brk = BreakBlock::create(h, 0, b.ctx());
    // The then-block is the BREAK itself.
    i1->removeEdge(i1->thenBlock);
    i1->thenBlock = b.place(brk, 1);
    i1->addEdge(brk);
    i1->elseBlock = b.plain(1);
    i1->addEdge(i1->elseBlock);
    i1->elseBlock->addEdge(i1->footer);
    b.place(i1->footer, 1);
    s.brk = brk;
    // if (c) continue;
    IfHeaderBlock* i2 = b.place(IfHeaderBlock::create(b.condition(), nullptr, nullptr, b.ctx()), 1);
    // Only the else-path leads into this footer, because the BREAK on the other side leaves the
    // loop. The second if therefore runs only when the break was not taken.
    i1->footer->addEdge(i2);
    ContinueBlock* cont = ContinueBlock::create(h, 0, b.ctx());
    i2->removeEdge(i2->thenBlock);
    i2->thenBlock = b.place(cont, 1);
    i2->addEdge(cont);
    i2->elseBlock = b.plain(1);
    i2->addEdge(i2->elseBlock);
    i2->elseBlock->addEdge(i2->footer);
    b.place(i2->footer, 1);
    s.cont = cont;
    Block* tail = b.plain(1);
    b.add(tail);
    i2->footer->addEdge(tail);
    // The loop footer collects the two ways to the next iteration, the end of the body and the
    // CONTINUE, and holds the single back edge to the header.
    b.place(h->footer, 1);
    tail->addEdge(h->footer);
    cont->addEdge(h->footer);
    h->footer->addEdge(h);
    s.exitBlock = b.plain(0);
    h->addEdge(s.exitBlock);
    b.place(h->postFooter, 0);
    s.exitBlock->addEdge(h->postFooter);
    brk->addEdge(h->postFooter);
    return s;
}

TEST_F(ProgramTest, LoopWithBreakAndContinue) {
    ProgramBuilder b(t);
    LoopShape s = buildLoop(b, b.program->entry, false);
    Block* after = b.plain(0);
    s.header->postFooter->addEdge(after);
    b.finish(after);
    std::string messages;
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
    EXPECT_STREQ(s.header->name(), "LOOP_HEADER");
    EXPECT_FALSE(s.header->isSimple());
    EXPECT_FALSE(b.program->entry->isSimple());
    EXPECT_TRUE(after->isSimple());
    // The BREAK has a successor, the post-loop footer, but the walk ends at the BREAK. In the
    // plain if test the same walk runs on through ordinary blocks up to EXIT.
    EXPECT_EQ(s.breakIf->thenBranchEnd(), s.brk);
    EXPECT_EQ(s.header->loopConstantRegister(), 3);
    EXPECT_EQ(s.header->loopInstruction->operand(1).kind, uint32_t{REGTYPE_I});

    // Levels: header 4, the body's first block 6, the post-loop footer 4.
    b.program->computeBlockLevels();
    EXPECT_EQ(s.header->level, 4);
    EXPECT_EQ(s.breakIf->level, 6);
    EXPECT_EQ(s.header->postFooter->level, 4);

    // Depth-first preorder from ENTRY, recomputed after a list change.
    Block** pre = b.program->dfsPreorder();
    // The order arrays count from 1, as blocksByLevel() does, so ENTRY is at index 1.
    EXPECT_EQ(pre[1], b.program->entry);
    EXPECT_EQ(pre[2], s.header);
    // The walk counts the blocks it reaches, so equality means that every block in the list is
    // reachable. It also shows that blockCount() leaves out the two then-blocks which buildLoop
    // created but never placed.
    EXPECT_EQ(b.program->preorderCount(), static_cast<int32_t>(b.program->blockCount()));
    Block* extra = Block::create(b.ctx());
    // The insertion drops the cached order, and the edges are changed before the order is asked
    // for again. Asking between these steps would cache a walk of the half-changed graph, with
    // `extra` still unreachable.
    b.program->insertBlockAfter(after, extra);
    after->replaceOutgoingEdge(b.program->exit, extra);
    extra->addEdge(b.program->exit);
    Block** again = b.program->dfsPreorder();
    EXPECT_EQ(b.program->preorderCount(), static_cast<int32_t>(b.program->blockCount()));
    // The first block of the reversed order is the last one of the forward order, both counted
    // from 1.
    EXPECT_EQ(b.program->reverseDfsPreorder()[1], again[b.program->preorderCount()]);
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
}

TEST_F(ProgramTest, RepeatLoopAndLoopFacts) {
    ProgramBuilder b(t);
    LoopShape s = buildLoop(b, b.program->entry, true);
    b.finish(s.header->postFooter);
    EXPECT_EQ(verify(*b.program), 0);
    EXPECT_STREQ(s.header->name(), "REP_HEADER");
    EXPECT_FALSE(s.header->isSimple());
    EXPECT_NE(dump(*b.program).find("REP_HEADER"), std::string::npos);

    LoopHeaderBlock& h = *s.header;
    // The loop's count comes from a literal declaration that the header finds for itself. The test
    // fills in component 0 and marks just that component as defined.
    IrInstruction* constant = h.loopConstantDecl();
    ASSERT_NE(constant, nullptr);
    constant->setLiteralComponent(0, LITERAL_INTEGER, 4);
    constant->setLiteralDefinedBits(1);
    // With start 2, step 3 and the constant 4 as the iteration count, the end is 2 + 4 * 3 = 14.
    h.start = 2;
    h.step = 3;
    EXPECT_EQ(h.loopEnd(), 14);
    EXPECT_TRUE(h.hasIntegerLoopConstant());
    // The end is computed only for an integer constant, so this kind gives -1. The kind stays in
    // force for the rest of the test, and the bits stored in start and step are read as floats
    // from here on.
    h.constantKind = 2;
    EXPECT_EQ(h.loopEnd(), -1);
    // Float loop values convert with saturation; NaN gives 0.
    h.start = 0x40200000;  // 2.5
    EXPECT_EQ(h.loopStart(), 2);
    h.start = 0x7FC00000;
    EXPECT_EQ(h.loopStart(), 0);
    h.step = 0x4F800000;  // 2^32
    EXPECT_EQ(h.loopStep(), 0x7fffffff);
    // The bit pattern does not fit a signed 32-bit number, hence the cast. Read as a float it lies
    // below the int32 range, so the conversion stops at the lowest value.
    h.step = static_cast<int32_t>(0xCF800000u);  // -2^32
    EXPECT_EQ(h.loopStep(), static_cast<int32_t>(0x80000000u));
}

TEST_F(ProgramTest, SubroutineCall) {
    ProgramBuilder b(t);
    CallBlock* call = b.place(CallBlock::create(1, b.ctx()), 0);
    b.program->entry->addEdge(call);
    Block* after = b.plain(0);
    call->addEdge(after);
    b.finish(after);
    // finish() leaves `last` at the block before EXIT. Moving it to EXIT puts the subroutine's
    // blocks behind the main program in the list.
    b.last = b.program->exit;
    SubrEntryBlock* entry = b.place(SubrEntryBlock::create(1, b.ctx()), 0);
    // A call is recorded in both directions, from the subroutine to its callers here and from the
    // call to its subroutine below. The vector comes from the program's pool, like the blocks that
    // point to it.
    entry->callers = IrPtrVector::create(b.ctx(), IR_POOL_PROGRAM);
    entry->callers->push(call);
    call->subroutine = entry;
    // This is the subroutine's only incoming edge. The CALL block continues straight to `after`
    // and has no edge into the subroutine, so without this one a walk from ENTRY would not reach
    // it.
    b.program->exit->addEdge(entry);
    Block* body = b.plain(0);
    b.add(body);
    entry->addEdge(body);
    SubrExitBlock* exit = b.place(SubrExitBlock::create(entry, b.ctx()), 0);
    body->addEdge(exit);
    std::string messages;
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
    // The answer is the position in the callers vector: the one call is at 0, and a block that
    // does not call the subroutine gives -1.
    EXPECT_EQ(targetListIndex(*entry, call), 0);
    EXPECT_EQ(targetListIndex(*entry, after), -1);
    EXPECT_NE(dump(*b.program).find("SUBR_EXIT"), std::string::npos);
}

// Clones follow each kind's rule: fields copied or left for the cloning
// pass, never instructions or edges.
TEST_F(ProgramTest, ClonesFollowTheKindRules) {
    ProgramBuilder b(t);
    LoopShape s = buildLoop(b, b.program->entry, true);
    b.finish(s.header->postFooter);
    // Values a new header would not have by chance, so finding them in the clone shows that they
    // were copied.
    s.header->ifCount = 2;
    s.header->breakCount = 1;
    s.header->level = 9;

    Block* c = s.header->clone(b.ctx());
    ASSERT_TRUE(c->isLoopHeader());
    auto* h = static_cast<LoopHeaderBlock*>(c);
    EXPECT_NE(h->id, s.header->id);
    EXPECT_EQ(h->flags & BLOCK_FLAG_CLONED_LOOP_PART, BLOCK_FLAG_CLONED_LOOP_PART);
    EXPECT_EQ(h->start, 0x7ffffffe);
    EXPECT_EQ(h->step, 0x7ffffffe);
    EXPECT_EQ(h->ifCount, 2);
    EXPECT_EQ(h->breakCount, 1);
    EXPECT_EQ(h->repeat, 1);
    // The links into the original structure are not carried over. Until the cloning pass fills
    // them in, code that walks from a header to its footer or its loop instruction cannot be used
    // on the clone.
    EXPECT_EQ(h->footer, nullptr);
    EXPECT_EQ(h->loopInstruction, nullptr);
    EXPECT_EQ(h->level, 9);
    EXPECT_EQ(h->loopDepth, s.header->loopDepth);
    EXPECT_FALSE(h->hasSuccessors());
    // An empty block still has its two markers. firstInstruction() skips the begin marker, so in
    // an empty block it answers the end marker and not null.
    EXPECT_EQ(h->firstInstruction(), h->endMarker());

    Block* brk = s.brk->clone(b.ctx());
    ASSERT_TRUE(brk->isBreak());
    // The cloned BREAK still names the original loop. A pass that clones a whole loop has to point
    // it at the cloned header, or the copy would go on breaking out of the original.
    EXPECT_EQ(static_cast<BreakBlock*>(brk)->loop, s.header);
    Block* entry = b.program->entry->clone(b.ctx());
    // A clone of ENTRY comes out as a simple block, so copying it does not give the program a
    // second entry.
    EXPECT_TRUE(entry->isSimple());
    Block* footer = s.breakIf->footer->clone(b.ctx());
    EXPECT_TRUE(footer->isIfFooter());
    EXPECT_EQ(static_cast<IfFooterBlock*>(footer)->header, nullptr);
    CallBlock* call = CallBlock::create(5, b.ctx());
    auto* callClone = static_cast<CallBlock*>(call->clone(b.ctx()));
    EXPECT_EQ(callClone->label, 5u);
    EXPECT_EQ(callClone->callNesting, 0);  // the middle words are the cloning pass's
    AnyBlock* any = AnyBlock::create(b.ctx());
    EXPECT_TRUE(any->clone(b.ctx())->isSimple());
    // Clones are not placed: the program still verifies.
    EXPECT_EQ(verify(*b.program), 0);
}

TEST_F(ProgramTest, EdgeOperationsKeepBothSidesInStep) {
    ProgramBuilder b(t);
    Block* a = b.plain(0);
    Block* c = b.plain(0);
    Block* mid = b.plain(0);
    b.program->entry->addEdge(a);
    a->addEdge(c);
    // A repeated edge is ignored, so both edge vectors hold a block at most once and the count
    // stays 1.
    a->addEdge(c);
    EXPECT_EQ(a->successorCount(), 1u);
    a->removeEdge(mid);  // absent: nothing changes
    EXPECT_EQ(a->successorCount(), 1u);
    // Turns a -> c into a -> mid -> c. `mid` takes the slot that c had among a's successors, so
    // positions that carry meaning, such as the then-branch being first, survive a split.
    a->splitEdge(c, mid);
    EXPECT_EQ(a->successor(0), mid);
    EXPECT_EQ(c->predecessor(0), mid);
    EXPECT_EQ(mid->predecessor(0), a);
    EXPECT_EQ(mid->successor(0), c);
    // The edge to mid is still there, so a's successors are now mid and c. Only the edge from mid
    // to c has been replaced.
    c->replaceIncomingEdge(mid, a);  // a -> c again, mid loses its successor
    EXPECT_EQ(c->predecessor(0), a);
    EXPECT_FALSE(mid->hasSuccessors());
    c->replaceIncomingEdge(a, a);
    EXPECT_EQ(a->successorCount(), 2u);  // mid and c, no second c
    // `mid` now has no edges at all but is still in the list. The verifier accepts such an
    // unreachable block.
    a->removeEdge(mid);
    b.finish(c);
    EXPECT_EQ(verify(*b.program), 0);
    EXPECT_TRUE(a->isPredecessorOf(c));
    // A walk's fresh stamp finds the successors it has not marked.
    const int32_t stamp = b.program->nextVisitStamp();
    // A block counts as visited when its visitStamp equals the stamp passed in. Since each walk
    // takes a new stamp, old marks need no clearing.
    EXPECT_EQ(a->firstUnvisitedSuccessor(stamp), c);
    c->visitStamp = stamp;
    EXPECT_EQ(a->firstUnvisitedSuccessor(stamp), nullptr);
    // `a` is predecessor 0 of c, but the answer is 1: operand 0 is the destination, so the operand
    // that belongs to predecessor n is n + 1.
    EXPECT_EQ(c->predecessorOperandIndex(a), 1);
}

// Regression: bypassing a block onto EXIT used to drop pred's successor
// entry but leave EXIT's predecessor entry, so the two vectors disagreed.
TEST_F(ProgramTest, BypassOntoExitKeepsEdgesSymmetric) {
    ProgramBuilder b(t);
    Block* pred = b.plain(0);
    Block* gone = b.plain(0);
    b.program->entry->addEdge(pred);
    pred->addEdge(gone);
    b.finish(gone);
    ASSERT_EQ(verify(*b.program), 0);
    // Bypassing comes before deletion: first the edges around `gone` are settled, then the block
    // leaves the list. The return value 1 reports that the bypass was done.
    EXPECT_EQ(gone->bypass(pred, b.program->exit), 1);
    gone->deleteFromProgram();
    std::string messages;
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
    // In this case pred is not connected to EXIT. The edge is dropped on both sides, so pred ends
    // without a successor.
    EXPECT_FALSE(pred->hasSuccessors());
    EXPECT_FALSE(b.program->exit->hasPredecessors());

    // Onto any other block (or with program flag 0x1) the edge is redirected.
    Block* x = Block::create(b.ctx());
    b.program->insertBlockAfter(pred, x);
    Block* y = Block::create(b.ctx());
    b.program->insertBlockAfter(x, y);
    pred->addEdge(x);
    x->addEdge(y);
    y->addEdge(b.program->exit);
    // One call does the bypass and the removal. The edge from pred now leads to y, and the
    // verifier finds no trace of x on either side.
    x->removeBetween(pred, y);
    EXPECT_EQ(pred->successor(0), y);
    EXPECT_EQ(y->predecessor(0), pred);
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
}

TEST_F(ProgramTest, BlockIndicesAreReusedAndTheBitVectorGrows) {
    ProgramBuilder b(t);
    Block* dom = b.plain(0);
    Block* x = b.plain(0);
    Block* succ = b.plain(0);
    b.program->entry->addEdge(dom);
    dom->addEdge(x);
    x->addEdge(succ);
    // No pass has computed dominators here, so the links are set by hand. Removing x must hand its
    // own dominator on to succ, which would otherwise point at a block that has left the program.
    succ->immediateDominator = x;
    x->immediateDominator = dom;
    const int32_t freed = x->index;
    x->removeBetween(dom, succ);
    EXPECT_EQ(succ->immediateDominator, dom);
    // The freed index goes to the very next block created. Tables indexed by block must therefore
    // not keep entries for a removed block, because a new one may take over its place.
    EXPECT_EQ(Block::create(b.ctx())->index, freed);

    int32_t highest = 0;
    // 1100 live blocks need 1100 different indices, so at least one must be 1024 or above.
    for (int i = 0; i < 1100; ++i) highest = std::max(highest, Block::create(b.ctx())->index);
    EXPECT_GE(highest, 1024);
    // Growing the index vector leaves the indices already handed out as they were.
    EXPECT_EQ(b.program->entry->index, 0);
}

TEST_F(ProgramTest, DominanceAndEnclosingHeader) {
    ProgramBuilder b(t);
    IfHeaderBlock* outer = b.ifElse(b.program->entry, 0, true);
    Block* inThen = outer->thenBlock;
    // A closed if inside the then-branch, then a block after it.
    IfHeaderBlock* inner =
        b.place(IfHeaderBlock::create(b.condition(), outer, nullptr, b.ctx()), 0);
    Block* after = b.plain(0);
    // No edges are added for the inner if, because the queries below follow only the dominator
    // links and the link from a footer to its header. All of these are set by hand here.
    inner->footer->header = inner;
    inner->immediateDominator = inThen;
    inner->footer->immediateDominator = inner;
    after->immediateDominator = inner->footer;
    inThen->immediateDominator = outer;
    outer->immediateDominator = b.program->entry;
    // From `after` the climb reaches the inner footer. That if is already closed, so its header
    // does not enclose `after` and is passed over; the climb goes on through inThen to `outer`.
    EXPECT_EQ(after->enclosingHeader(), outer);
    EXPECT_TRUE(outer->dominates(after));
    EXPECT_FALSE(after->dominates(outer));
    // inThen lies on the dominator chain of `after`, so it is itself the nearest common dominator.
    EXPECT_EQ(after->commonDominator(inThen), inThen);
}

TEST_F(ProgramTest, DeclarationsStayAtTheTopOfEntry) {
    ProgramBuilder b(t);
    EntryBlock* entry = b.program->entry;
    IrInstruction* d1 = IrInstruction::create(OP_DECL, b.ctx());
    IrInstruction* d2 = IrInstruction::create(OP_DECL, b.ctx());
    IrInstruction* d3 = IrInstruction::create(OP_DECL, b.ctx());
    IrInstruction* a = IrInstruction::create(OP_ADD_V, b.ctx());
    IrInstruction* bb = IrInstruction::create(OP_ADD_V, b.ctx());
    // Read before the first insertion, because inserting a declaration moves lastDeclaration
    // forward.
    const IrInstruction* previousLast = entry->lastDeclaration;
    entry->insertDeclaration(d1);
    entry->insertDeclaration(d2);
    entry->insertDeclaration(d3);
    // Other instructions go directly behind the last declaration without moving that mark. The
    // second one therefore lands before the first, and the order is d1, d2, d3, bb, a.
    entry->insertDeclaration(a);
    entry->insertDeclaration(bb);
    // The next pointer leads to a list node, and fromNode turns it back into the instruction that
    // contains it.
    EXPECT_EQ(IrInstruction::fromNode(previousLast->next), d1);
    EXPECT_EQ(IrInstruction::fromNode(d1->next), d2);
    EXPECT_EQ(IrInstruction::fromNode(d2->next), d3);
    EXPECT_EQ(IrInstruction::fromNode(d3->next), bb);
    EXPECT_EQ(IrInstruction::fromNode(bb->next), a);
    EXPECT_EQ(a->owner, entry);

    IrInstruction* out = b.add(b.plain(0));
    b.program->addOutputInstruction(out);
    // Adding the same instruction again is ignored. If it were stored twice, one removal would
    // leave a copy behind and the final size would be 2 instead of 1.
    b.program->addOutputInstruction(out);
    b.program->addOutputInstruction(d1);
    b.program->removeOutputInstruction(out);
    EXPECT_EQ(b.program->outputList->size(), 1u);
    EXPECT_EQ(b.program->outputList->at(0), d1);
}

// Deliberately broken programs: each fault is reported.
TEST_F(ProgramTest, VerifierCatchesBrokenPrograms) {
    // `fault` labels the case in failure output, `message` is a piece of the text the verifier
    // must report, and `breakIt` does the damage. It is a plain function pointer, so the lambdas
    // cannot capture and receive the builder and the if header as arguments.
    struct Case {
        const char* fault;
        const char* message;
        void (*breakIt)(ProgramBuilder&, IfHeaderBlock*);
    };
    const Case cases[] = {
        {"one-sided edge", "not matched",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             // Changes only the successor vector. The footer still lists the then-block as
             // predecessor and EXIT does not, which is the mismatch the verifier has to see.
             h->thenBlock->replaceSuccessorEntry(h->footer, b.program->exit);
         }},
        {"marker out of place", "end marker is not last",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             // The instruction goes behind the end marker. Its owner is set correctly, so the
             // position is what is wrong with it.
             IrInstruction* i = IrInstruction::create(OP_ADD_V, b.ctx());
             i->insertAfter(h->thenBlock->endMarker());
             i->owner = h->thenBlock;
         }},
        {"operand reads a removed definition", "not in the program",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             // `u` reads the result of `d`, and detaching `d` then leaves an operand whose
             // definition is no longer in any block.
             IrInstruction* d = b.add(h->elseBlock);
             IrInstruction* u = b.add(h->elseBlock);
             u->setOperandDefinition(1, d, false, b.ctx());
             d->detach();
         }},
        {"condition not last", "condition is not last",
         [](ProgramBuilder& b, IfHeaderBlock* h) { b.add(h); }},
        {"then-block not first successor", "then-block",
         [](ProgramBuilder&, IfHeaderBlock* h) { h->thenBlock = h->elseBlock; }},
        {"write-mask byte out of range", "write-mask byte",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             // The top byte, which belongs to w, holds 4. A destination byte is a mask and not a
             // component number, and the dump test shows 0 for written and 1 for masked.
             b.add(h->thenBlock)->operand(0).selector = 0x04000000;
         }},
        {"swizzle byte out of range", "swizzle byte",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             b.add(h->thenBlock)->operand(1).selector = 0x09000000;
         }},
        {"use list out of step", "is listed",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             // The operand is cleared directly and not through setOperandDefinition, so the
             // literal's use list still names this instruction as a reader.
             b.add(h->thenBlock)->operand(2).definition = nullptr;
         }},
        {"ENTRY with a predecessor", "ENTRY has predecessors",
         [](ProgramBuilder& b, IfHeaderBlock* h) { h->footer->addEdge(b.program->entry); }},
        {"footer not pointing back", "does not point back",
         [](ProgramBuilder&, IfHeaderBlock* h) { h->footer->header = nullptr; }},
        {"phi after a computation", "phi",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             // The else-block already holds an ADD from ifElse(), so both phis stand behind a
             // computation, the second one behind two.
             h->elseBlock->appendInstruction(IrInstruction::create(OP_PHI, b.ctx()));
             b.add(h->elseBlock);
             h->elseBlock->appendInstruction(IrInstruction::create(OP_PHI, b.ctx()));
         }},
        {"double definition in SSA form", "definitions in SSA form",
         [](ProgramBuilder& b, IfHeaderBlock* h) {
             b.program->flags |= PROGRAM_SSA;
             // Each ADD is bound to the register and also entered among its definitions, so the
             // operands and the register agree. What remains wrong is that one register has two
             // definitions while the SSA flag is set.
             IlRegister* r = b.program->registers->findOrCreate(REGTYPE_R, 9, 0);
             for (int k = 0; k < 2; ++k) {
                 IrInstruction* i = b.add(h->thenBlock);
                 i->bindOperandRegister(0, r);
                 r->addDefinition(i);
             }
         }},
    };
    for (const Case& c : cases) {
        // Every case gets its own context and program, so damage from one case cannot show up in
        // the next.
        TestIrContext local;
        ProgramBuilder b(local);
        IfHeaderBlock* h = b.ifElse(b.program->entry, 0, true);
        b.finish(h->footer);
        // The program has to pass before it is broken. Otherwise the fault found afterwards might
        // not come from breakIt.
        ASSERT_EQ(verify(*b.program), 0) << c.fault;
        c.breakIt(b, h);
        std::string messages;
        EXPECT_GT(verify(*b.program, &messages), 0) << c.fault;
        // A search and not a full comparison, since one piece of damage may set off further
        // messages.
        EXPECT_NE(messages.find(c.message), std::string::npos) << c.fault << ": " << messages;
    }
}

// The stated Block::verify answers true even for one-sided edges; the IR
// verifier is the check that counts.
TEST_F(ProgramTest, BlockVerifyKeepsItsStatedAnswer) {
    ProgramBuilder b(t);
    Block* a = b.plain(0);
    b.program->entry->addEdge(a);
    b.finish(a);
    // The entry for EXIT is overwritten with ENTRY in a's successors alone, so EXIT still lists a
    // as predecessor and ENTRY knows nothing of a.
    a->replaceSuccessorEntry(b.program->exit, b.program->entry);
    EXPECT_TRUE(a->verify());
    EXPECT_GT(verify(*b.program), 0);
}

TEST_F(ProgramTest, DebugSwitchVerifiesAndDumpsAfterAStep) {
    ProgramBuilder b(t);
    b.finish(b.program->entry);
    std::string out;
    // debugVerify is off in a new test context, so the call returns 0 and writes nothing.
    EXPECT_EQ(irDebugAfterStep(t.ctx, *b.program, "ssa", sinkTo(out)), 0);
    EXPECT_TRUE(out.empty());
    t.ctx.debugVerify = true;
    EXPECT_EQ(irDebugAfterStep(t.ctx, *b.program, "ssa", sinkTo(out)), 0);
    // rfind with start position 0 can match only at the beginning, which makes this a test for a
    // prefix.
    EXPECT_EQ(out.rfind("after ssa:\nprogram kind=1", 0), 0u) << out;
}

// Everything a program is built of comes from the pools: no heap
// allocation while building, nothing left once the pools are released.
TEST(ProgramMemory, EverythingComesFromThePoolsAndGoesWithThem) {
    int outstandingAfterBuild = 0;
    {
        TestIrContext t;
        // Taken after the context has been set up, so that allocations made by the test support
        // itself are not charged to the IR.
        const int heapBefore = g_heapAllocations;
        ProgramBuilder b(t);
        LoopShape s = buildLoop(b, b.program->entry, false);
        IfHeaderBlock* h = b.ifElse(s.header->postFooter, 0, true);
        b.finish(h->footer);
        // The first component differs in every round, so the 50 literals are all different.
        for (int i = 0; i < 50; ++i) {
            IrInstruction* m = IrInstruction::create(OP_MOV, t.ctx);
            const float v[4] = {static_cast<float>(i), 1.0f, 2.0f, 3.0f};
            setFloatLiteralOperand(*m, t.ctx, 1, v);
            h->elseBlock->appendInstruction(m);
        }
        // A null sink is used because collecting messages in a std::string could allocate from the
        // heap, and the count is compared on the next line.
        EXPECT_EQ(verifyProgram(*b.program, IrTextSink{nullptr, nullptr}), 0);
        EXPECT_EQ(g_heapAllocations, heapBefore);
        outstandingAfterBuild = t.host.outstanding;
        EXPECT_GT(outstandingAfterBuild, 0);
        // destroy() ends the program, but its memory belongs to the pools. Only after releaseAll()
        // must the host's count be back at 0.
        b.program->destroy();
        t.host.releaseAll();
        EXPECT_EQ(t.host.outstanding, 0);
    }
}

// A block's markers after the program's first are copies of kept forms: each
// equals a freshly set-up marker byte for byte apart from its id and use
// list, in either use-list mode, and what happens to earlier markers never
// reaches later ones.
TEST(BlockMarkers, AKeptFormMakesWhatTheSetupMakes) {
    TestIrContext t;
    IrProgram* program = IrProgram::create(t.ctx, 1, true);
    // The forms stand for every later marker only while the markers' setup
    // touches nothing but the instruction.
    for (uint32_t op : {uint32_t(OP_BEGIN), uint32_t(OP_END)}) {
        const OpcodeDescriptor* d = OpcodeTable::find(op);
        ASSERT_NE(d, nullptr);
        const OpcodeRow& row = d->row();
        EXPECT_TRUE(row.setup == SETUP_NONE || row.setup == SETUP_PLAIN) << d->name();
        EXPECT_EQ(row.outputList, 0) << d->name();
        EXPECT_EQ(row.extraSetup, 0) << d->name();
    }
    // Form 0 is for begin markers and form 1 for end markers. Both exist as soon as the program
    // does, because its ENTRY and EXIT have already needed markers.
    ASSERT_NE(program->markerForms[0], nullptr);
    ASSERT_NE(program->markerForms[1], nullptr);
    // The entry's markers were set up in full: change everything a pass
    // might change on them.
    for (IrInstruction* m : {program->entry->beginMarker(), program->entry->endMarker()}) {
        // If later blocks copied the entry's own markers and not separately kept forms, these
        // changes would appear in them and the comparison below would fail.
        m->flags[0] = 0;
        m->operand(0).number = 7;
        m->operand(1).selector = 0;
        m->saturate = 1;
    }
    std::vector<int32_t> ids;
    // The flag is switched within one program, so the same kept forms have to serve both modes.
    for (bool useLists : {false, true}) {
        if (useLists)
            program->flags |= PROGRAM_USE_LISTS;
        else
            program->flags &= ~PROGRAM_USE_LISTS;
        Block* copied = Block::create(t.ctx);
        IrInstruction* freshBegin = IrInstruction::create(OP_BEGIN, t.ctx);
        IrInstruction* freshEnd = IrInstruction::create(OP_END, t.ctx);
        // Linked into the block: the fresh ones get the same links' owner.
        freshBegin->owner = freshEnd->owner = copied;
        for (auto [made, fresh] : {std::pair{copied->beginMarker(), freshBegin},
                                   std::pair{copied->endMarker(), freshEnd}}) {
            // The links are cleared in a copy, because clearing them in the marker itself would
            // tear the block's instruction list. The fresh markers were never linked, so their
            // links are already null.
            IrInstruction unlinked = *made;
            unlinked.prev = unlinked.next = nullptr;
            EXPECT_EQ(bytesWithoutIdentity(&unlinked), bytesWithoutIdentity(fresh))
                << "use lists " << useLists;
            EXPECT_EQ(made->uses != nullptr, useLists);
            if (useLists) {
                // A copied marker needs a use list of its own; if it shared the entry's list, the
                // readers of two instructions would be mixed.
                EXPECT_NE(made->uses, program->entry->beginMarker()->uses);
                EXPECT_NE(made->uses, program->entry->endMarker()->uses);
                EXPECT_EQ(made->uses->size(), 0u);
            }
            ids.push_back(made->id);
        }
        // Ids taken in creation order, before the fresh ones'.
        EXPECT_EQ(copied->beginMarker()->id + 1, copied->endMarker()->id);
        // Making a marker from a form takes an id just as full setup does, so numbering is the
        // same either way: n and n + 1 for the block's markers, n + 2 for the next instruction.
        EXPECT_EQ(copied->endMarker()->id + 1, freshBegin->id);
        EXPECT_EQ(copied->beginMarker()->next, copied->endMarker());
        EXPECT_EQ(copied->firstInstruction(), copied->endMarker());
    }
    // The ids of both rounds are sorted so that duplicates would stand side by side, where
    // adjacent_find would report them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    // A block of no program is set up in full.
    IrProgram* saved = t.ctx.program;
    // Without a current program there are no kept forms to copy from, so the block has to take the
    // other path. The pointer is put back afterwards.
    t.ctx.program = nullptr;
    Block* alone = Block::create(t.ctx);
    EXPECT_EQ(alone->beginMarker()->descriptor, program->markerForms[0]->descriptor);
    EXPECT_EQ(alone->endMarker()->descriptor, program->markerForms[1]->descriptor);
    t.ctx.program = saved;
}

// Each kind reaches its emitter operation; plain blocks the clause former.
TEST_F(ProgramTest, BlocksReachTheEmitterOperationOfTheirKind) {
    // Overrides some of the emitter's operations and logs one word for each, so the log shows
    // which operation each block reached and in what order.
    struct Recorder : BlockEmitter {
        // `serial` is nonzero for blocks flagged BLOCK_FLAG_EMIT_SERIAL, which the log marks with
        // a star.
        int formClauses(Block&, int serial) override {
            log += serial ? "clauses* " : "clauses ";
            return 1;
        }
        int emitLoopHeader(LoopHeaderBlock&) override {
            log += "loop ";
            return 1;
        }
        int emitIfHeader(IfHeaderBlock&) override {
            log += "if ";
            return 1;
        }
        int emitSIfFooter(IfFooterBlock&) override {
            log += "endif_s ";
            return 1;
        }
        int emitBreak(BreakBlock&) override {
            log += "break ";
            return 1;
        }
        int emitCall(CallBlock&) override {
            log += "call ";
            return 1;
        }
        std::string log;
    } recorder;
    ProgramBuilder b(t);
    // The blocks are neither placed nor connected; emit() is called on each one directly.
    Block* serial = Block::create(b.ctx());
    serial->flags |= BLOCK_FLAG_EMIT_SERIAL;
    IfHeaderSBlock* sIf = IfHeaderSBlock::create(b.condition(), nullptr, b.ctx());
    LoopHeaderBlock* loop = LoopHeaderBlock::create(0, nullptr, false, b.ctx());
    Block* blocks[] = {b.program->entry,
                       serial,
                       IfHeaderBlock::create(b.condition(), nullptr, nullptr, b.ctx()),
                       sIf->footer,
                       loop,
                       BreakBlock::create(loop, 0, b.ctx()),
                       CallBlock::create(1, b.ctx()),
                       JumpTableBlock::create(nullptr, b.ctx()),
                       BarrierBlock::create(nullptr, b.ctx())};
    int emitted = 0;
    for (Block* block : blocks) emitted += block->emit(recorder);
    EXPECT_EQ(recorder.log, "clauses clauses* if endif_s loop break call ");
    // Nine blocks are emitted and seven operations return 1. The jump table and the barrier add
    // neither text nor count.
    EXPECT_EQ(emitted, 7);
}

TEST_F(ProgramTest, LevelsNeverExceed24) {
    ProgramBuilder b(t);
    Block* previous = b.program->entry;
    // In the loop test a body at depth 1 has level 6, two more than the 4 outside. At that rate
    // depth 15 would give 4 + 2 * 15 = 34, well above the cap.
    for (int depth = 1; depth <= 15; ++depth) {  // every step one loop deeper
        Block* next = b.plain(depth);
        previous->addEdge(next);
        previous = next;
    }
    b.finish(previous);
    b.program->computeBlockLevels();
    EXPECT_EQ(previous->level, 24);
    // EXIT is reached from the deepest block with no loop footer in between, so it has the capped
    // level too.
    EXPECT_EQ(b.program->exit->level, 24);
}

// A loop whose body always breaks has no back edge; an if with both
// branches ending in BREAK has a footer nothing reaches.
TEST_F(ProgramTest, LoopThatAlwaysBreaksAndConditionalBreaks) {
    ProgramBuilder b(t);
    LoopHeaderBlock* h = b.place(LoopHeaderBlock::create(1, nullptr, false, b.ctx()), 0);
    b.program->entry->addEdge(h);
    IfHeaderBlock* i = b.place(IfHeaderBlock::create(b.condition(), nullptr, nullptr, b.ctx()), 1);
    h->addEdge(i);
    BreakBlock* thenBreak = BreakBlock::create(h, 0, b.ctx());
    i->removeEdge(i->thenBlock);
    // This then-branch is an empty block that leads to the BREAK, and not the BREAK itself as in
    // buildLoop.
    Block* emptyThen = b.place(Block::create(b.ctx()), 1);
    i->thenBlock = emptyThen;
    i->addEdge(emptyThen);
    b.place(thenBreak, 1);
    emptyThen->addEdge(thenBreak);
    BreakBlock* elseBreak = b.place(BreakBlock::create(h, 0, b.ctx()), 1);
    i->elseBlock = elseBreak;
    i->addEdge(elseBreak);
    // Both footers are placed although no edge leads to them. They belong to the structure of
    // their headers, and the verifier accepts them as unreachable.
    b.place(i->footer, 1);
    b.place(h->footer, 1);
    Block* x = b.plain(0);
    h->addEdge(x);
    b.place(h->postFooter, 0);
    x->addEdge(h->postFooter);
    thenBreak->addEdge(h->postFooter);
    elseBreak->addEdge(h->postFooter);
    b.finish(h->postFooter);
    std::string messages;
    EXPECT_EQ(verify(*b.program, &messages), 0) << messages;
    EXPECT_FALSE(h->footer->hasPredecessors());
    EXPECT_FALSE(h->footer->hasSuccessors());
    EXPECT_FALSE(i->footer->hasPredecessors());
    // The walk passes through the empty block and stops at the BREAK behind it.
    EXPECT_EQ(i->thenBranchEnd(), thenBreak);

    // then: an empty block leading to an empty BREAK; else: empty, to the footer.
    i->elseBlock = nullptr;
    // Without an else-block the answer is false, although the then-branch does end in a BREAK.
    int isContinue = 7;
    EXPECT_FALSE(i->isConditionalBreak(&isContinue));
    // Not placed in the list, which is enough here because the query follows only the header's
    // fields and the edges. The program is not verified again after this.
    Block* emptyElse = Block::create(b.ctx());
    emptyElse->addEdge(i->footer);
    i->elseBlock = emptyElse;
    EXPECT_TRUE(i->isConditionalBreak(&isContinue));
    EXPECT_EQ(isContinue, 0);
    // The same two branches under this kind of header give false, so the answer depends on the
    // header's kind as well as on the shape.
    IfHeaderSBlock* s = IfHeaderSBlock::create(b.condition(), nullptr, b.ctx());
    s->thenBlock = emptyThen;
    s->elseBlock = emptyElse;
    EXPECT_FALSE(s->isConditionalBreak(&isContinue));
}

// A new program starts with the values the passes rely on: register sets
// over all physical registers with every register unused and allocatable,
// an empty scratch in-use vector of the scratch capacity, empty input
// ranges, and the working words' starting values.
TEST_F(ProgramTest, ConstructionGivesTheProgramBuildItsStartingState) {
    IrProgram* p = IrProgram::create(t.ctx, 1, true);
    ASSERT_NE(p->unusedRegisters, nullptr);
    EXPECT_EQ(p->unusedRegisters->bitCount, 64u);
    EXPECT_EQ(p->allocatableRegisters->bitCount, 64u);
    // The first register, the last one of the first 32-bit word and the last one of the whole set.
    for (int32_t r : {0, 31, 63}) {
        EXPECT_TRUE(p->isPhysicalRegisterUnused(r)) << r;
        EXPECT_TRUE(p->isPhysicalRegisterAllocatable(r)) << r;
    }
    ASSERT_NE(p->scratchInUse, nullptr);
    EXPECT_EQ(p->scratchInUse->bitCount, 32u);
    EXPECT_EQ(p->scratchCapacity, 32);
    EXPECT_FALSE(p->scratchInUse->test(0));
    for (const ProgramInputRange* range :
         {&p->pixelInputs, &p->vertexInputs, &p->firstRange, &p->secondRange, &p->scratchRange}) {
        // In an empty range lowest is above highest. The first number taken in by minimum and
        // maximum then sets both ends without a special case.
        EXPECT_EQ(range->lowest, 0x7fffffff);
        EXPECT_EQ(range->highest, -1);
        EXPECT_TRUE(range->isEmpty());
    }
    EXPECT_EQ(p->rangeFlags, 0u);
    EXPECT_EQ(p->highestPixelInputPosition, -1);
    EXPECT_EQ(p->pixelInputMask, 0u);
    EXPECT_EQ(p->exportChainDepthLimit, 1);
    EXPECT_EQ(p->inputRecords, nullptr) << "the program build makes them";
    const int32_t words[14] = {1, 0, 0, 0, 1, 1, 0, 0, 0x7fffffff, 0, -1, 0x7fffffff, 0, -1};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(p->optimiserWords[i], words[i]) << i;
    EXPECT_EQ(p->valueNumberingWords[0], -1);
    for (const IrList& list : p->workLists) EXPECT_TRUE(list.empty());
}

// The register-file layout and the register sets follow the target's four
// file sizes; the sets never have fewer than 32 bits.
TEST_F(ProgramTest, RegisterFilesAndSetsFollowTheTarget) {
    // `setBits` is the expected size of both register sets, and `bases` and `ends` are the limits
    // of the four files.
    struct Case {
        int32_t sizes[4];
        int32_t bases[4];
        int32_t ends[4];
        uint32_t setBits;
    };
    // The files lie back to back. Sizes 40, 8, 0, 16 give bases 0, 40, 48, 48 and ends 40, 48, 48,
    // 64, so an empty file has equal base and end. A total of 8 is raised to 32 bits, while 112
    // stays 112 and is not rounded up to a power of two.
    const Case cases[] = {
        {{64, 0, 0, 0}, {0, 64, 64, 64}, {64, 64, 64, 64}, 64},
        {{40, 8, 0, 16}, {0, 40, 48, 48}, {40, 48, 48, 64}, 64},
        {{8, 0, 0, 0}, {0, 8, 8, 8}, {8, 8, 8, 8}, 32},
        {{100, 4, 4, 4}, {0, 100, 104, 108}, {100, 104, 108, 112}, 112},
    };
    for (const Case& c : cases) {
        // The sizes have to be in the target before create, which computes the layout from them.
        std::copy(c.sizes, c.sizes + 4, t.target.fileSizes);
        IrProgram* p = IrProgram::create(t.ctx, 0, false);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(p->registerFileBase[k], c.bases[k]) << c.sizes[0] << " file " << k;
            EXPECT_EQ(p->registerFileEnd[k], c.ends[k]) << c.sizes[0] << " file " << k;
        }
        EXPECT_EQ(p->unusedRegisters->bitCount, c.setBits) << c.sizes[0];
        EXPECT_EQ(p->allocatableRegisters->bitCount, c.setBits) << c.sizes[0];
        EXPECT_TRUE(p->isPhysicalRegisterUnused(static_cast<int32_t>(c.setBits) - 1));
        // The first number past the set answers false, so "not unused" does not by itself mean
        // that a register is in use.
        EXPECT_FALSE(p->isPhysicalRegisterUnused(static_cast<int32_t>(c.setBits)));
    }
}

// Marking registers used and reserved: the two sets are independent, a use
// sets program flag 0x2000, the counts go by register file, registers
// outside the sets change nothing, and the program build's reset starts
// from all ones again.
TEST_F(ProgramTest, PhysicalRegisterSets) {
    // Two files of 40 and 8 registers give the valid numbers 0 to 47, so 48 in the loop below is
    // the first one outside.
    t.target.fileSizes[0] = 40;
    t.target.fileSizes[1] = 8;
    IrProgram* p = IrProgram::create(t.ctx, 0, false);
    // Cleared so that the check further down sees only what the marking calls set.
    p->flags = 0;
    for (int32_t outside : {-1, 48, 1000}) {
        p->markPhysicalRegisterUsedAndReserved(outside);
        EXPECT_FALSE(p->isPhysicalRegisterUnused(outside));
        EXPECT_FALSE(p->isPhysicalRegisterAllocatable(outside));
    }
    EXPECT_EQ(p->flags & PROGRAM_FLAG_PHYSICAL_REGISTER_USED, 0u) << "nothing was marked";
    EXPECT_EQ(p->countUsedPhysicalRegisters(), 0);

    p->markPhysicalRegisterUsed(3);
    EXPECT_EQ(p->flags & PROGRAM_FLAG_PHYSICAL_REGISTER_USED, PROGRAM_FLAG_PHYSICAL_REGISTER_USED);
    EXPECT_FALSE(p->isPhysicalRegisterUnused(3));
    EXPECT_TRUE(p->isPhysicalRegisterAllocatable(3)) << "used is not reserved";
    p->reservePhysicalRegister(7);
    EXPECT_FALSE(p->isPhysicalRegisterAllocatable(7));
    EXPECT_TRUE(p->isPhysicalRegisterUnused(7)) << "reserved is not used";
    // 39 is the last register of file 0, and 40 and 47 are the first and last of file 1, so a
    // limit that is off by one would change the counts.
    p->markPhysicalRegisterUsedAndReserved(39);
    p->markPhysicalRegisterUsedAndReserved(40);
    p->markPhysicalRegisterUsedAndReserved(47);
    EXPECT_EQ(p->countUsedRegistersInBank(0), 2);
    EXPECT_EQ(p->countUsedRegistersInBank(1), 2);
    EXPECT_EQ(p->countUsedRegistersInBank(2), 0);
    // There are four files, numbered 0 to 3; asking for another number gives 0.
    EXPECT_EQ(p->countUsedRegistersInBank(4), 0);
    // Registers 3, 39, 40 and 47. Register 7 is only reserved and does not count as used.
    EXPECT_EQ(p->countUsedPhysicalRegisters(), 4);

    p->releasePhysicalRegister(7);
    p->markPhysicalRegisterUnused(3);
    EXPECT_TRUE(p->isPhysicalRegisterAllocatable(7));
    EXPECT_TRUE(p->isPhysicalRegisterUnused(3));
    // Called while 39, 40 and 47 are still used and reserved, so the zero count and the
    // allocatable answers below come from the reset.
    p->initRegisterSets();
    EXPECT_EQ(p->countUsedPhysicalRegisters(), 0);
    for (int32_t r : {39, 40, 47}) EXPECT_TRUE(p->isPhysicalRegisterAllocatable(r)) << r;
}

// The input records: one zeroed 16-byte record per input slot plus one,
// and the target's own 40-byte records only when it has some; a target
// answering a negative limit or count fails the compile with
// COMPILE_ERROR_UNSUPPORTED_OPCODE.
TEST_F(ProgramTest, InputRecords) {
    IrProgram* p = IrProgram::create(t.ctx, 1, true);
    p->initInputRecords();
    ASSERT_NE(p->inputRecords, nullptr);
    // The test target starts with 32 input slots, and one more record makes 33.
    EXPECT_EQ(p->inputRecordCount, 33);
    for (int32_t i = 0; i < p->inputRecordCount; ++i)
        for (uint32_t w : p->inputRecords[i].words) EXPECT_EQ(w, 0u);
    EXPECT_EQ(p->extraInputRecords, nullptr);
    EXPECT_EQ(p->extraInputRecordCount, 0);

    // A second call replaces the earlier records and follows the new limits: 4 slots give 5
    // records.
    t.target.inputSlots = 4;
    t.target.extraRecords = 3;
    p->initInputRecords();
    EXPECT_EQ(p->inputRecordCount, 5);
    ASSERT_NE(p->extraInputRecords, nullptr);
    EXPECT_EQ(p->extraInputRecordCount, 3);
    for (uint32_t w : p->extraInputRecords[2].words) EXPECT_EQ(w, 0u);

    // The largest int32 fails as well, because the one extra record would overflow the count.
    for (auto [slots, extra] : {std::pair{-1, 0}, std::pair{4, -2}, std::pair{0x7fffffff, 0}}) {
        t.target.inputSlots = slots;
        t.target.extraRecords = extra;
        try {
            p->initInputRecords();
            ADD_FAILURE() << slots << " " << extra;
        } catch (const IrAbort& abort) {
            EXPECT_EQ(abort.code, IR_ERROR_UNSUPPORTED_OPCODE);
        }
    }
}

// The optimiser's extra cached order goes with the others.
TEST_F(ProgramTest, ThirdOrderIsDroppedWithTheBlockOrders) {
    ProgramBuilder b(t);
    b.finish(b.program->entry);
    // Index 0 stays empty because the orders count from 1.
    Block* order[2] = {nullptr, b.program->entry};
    b.program->setThirdOrder(order);
    // The same pointer comes back, so the program keeps the caller's array and does not copy it.
    // The array has to live until the order is dropped.
    EXPECT_EQ(b.program->thirdOrder(), order);
    b.program->insertBlockAfter(b.program->entry, Block::create(b.ctx()));
    EXPECT_EQ(b.program->thirdOrder(), nullptr);
}

// Scratch array numbers: an IL-declared number beyond the in-use vector
// doubles its capacity and keeps the numbers already in use; the lowest
// free number is handed out; sizes lay the arrays out back to back.
TEST_F(ProgramTest, ScratchArrayBookkeeping) {
    IrProgram* p = IrProgram::create(t.ctx, 1, true);
    EXPECT_EQ(p->scratchSizes, nullptr);
    EXPECT_EQ(p->reserveScratchArray(3), 3);
    ASSERT_NE(p->scratchSizes, nullptr) << "made with the first array";
    ASSERT_NE(p->scratchExcludedFromPromotion, nullptr);
    EXPECT_EQ(p->scratchExcludedFromPromotion->bitCount, 1024u);
    // Number 40 does not fit the starting capacity of 32, so the capacity doubles to 64.
    EXPECT_EQ(p->reserveScratchArray(40), 40);
    EXPECT_EQ(p->scratchCapacity, 64);
    EXPECT_EQ(p->scratchInUse->bitCount, 64u);
    EXPECT_TRUE(p->scratchInUse->test(3));
    // Numbers 3 and 40 are in use, so the lowest free ones are 0 and then 1.
    EXPECT_EQ(p->allocateScratchArray(), 0);
    EXPECT_EQ(p->allocateScratchArray(), 1);
    p->setScratchArraySize(0, 4);
    p->setScratchArraySize(1, 0);
    p->setScratchArraySize(3, 2);
    // An offset is the sum of all sizes at lower numbers. With sizes 4 for array 0, 0 for array 1
    // and 2 for array 3, array 3 starts at 4 and number 4 at 6; unused numbers take no room.
    EXPECT_EQ(p->scratchOffset(0), 0);
    EXPECT_EQ(p->scratchOffset(3), 4);
    EXPECT_EQ(p->scratchOffset(4), 6);
    p->releaseScratchArray(3);
    EXPECT_FALSE(p->scratchInUse->test(3));
    EXPECT_EQ(p->scratchArraySize(3), 0);
    // Array 3 has just been released, but 2 was never taken and is lower, so it goes out first.
    EXPECT_EQ(p->allocateScratchArray(), 2);
    // The nearest numbers outside the valid range on either side.
    for (int32_t bad : {-1, MAX_SCRATCH_ARRAYS}) {
        try {
            p->reserveScratchArray(bad);
            ADD_FAILURE() << bad;
        } catch (const IrAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_SCRATCH_REGISTERS) << bad;
        }
    }
}

// Scratch kept in registers takes the registers behind the first input
// range (or the target's smallest input count): they become used and
// reserved and the scratch range and base record them. Without the target
// flag nothing happens; with scratch spilling a register beyond the general
// registers fails the compile with COMPILE_ERROR_REGISTER_ALLOCATION unless
// input spilling is on.
TEST_F(ProgramTest, ScratchRegisterReservation) {
    struct Case {
        uint32_t flags;
        int32_t kind;
        bool firstRange;
        int32_t sizes[2];
        bool spilling;
        int code;            // expected compile error, 0 none
        int32_t base, used;  // scratch base and registers marked
    };
    // In the second row the first input range ends at register 2, so the base is 3, and sizes 4
    // and 2 mark six registers, 3 to 8. In the last rows 62 registers from 3 on would need number
    // 64, which the 64-register set lacks. That either fails or marks only the 61 registers 3 to
    // 63.
    const Case cases[] = {
        {0x105843, 1, true, {4, 2}, false, 0, 0, 0},
        {0x80000, 1, true, {4, 2}, false, 0, 3, 6},
        {0x80000, 1, false, {4, 2}, false, 0, 0, 6},
        {0x80000, 0, false, {4, 2}, false, 0, 1, 6},
        {0x80000, 1, true, {0, 0}, false, 0, 0, 0},
        {0x88000, 1, true, {60, 2}, false, COMPILE_ERROR_REGISTER_ALLOCATION, 3, 0},
        {0x88000, 1, true, {60, 2}, true, 0, 3, 61},
        {0x80000, 1, true, {60, 2}, false, 0, 3, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.flags << std::dec << " kind " << c.kind << " sizes "
                     << c.sizes[0] << "," << c.sizes[1] << " spilling " << c.spilling);
        t.target.targetFlags = c.flags;
        // Static because the hook's lambda has no captures, and such a lambda can read a static
        // local but not an ordinary one.
        static bool spilling;
        spilling = c.spilling;
        t.ctx.inputSpillingEnabled = [](void*) { return spilling; };
        IrProgram* p = IrProgram::create(t.ctx, c.kind, false);
        if (c.firstRange) {
            // The range and its flag are set together; without the flag the rows expect the base
            // to come from the target.
            p->rangeFlags |= INPUT_RANGE_FIRST_SET;
            p->firstRange = {0, 2};
        }
        for (int32_t n = 0; n < 2; ++n)
            p->setScratchArraySize(p->reserveScratchArray(n), c.sizes[n]);
        int code = 0;
        try {
            p->reserveScratchRegisters();
        } catch (const IrAbort& abort) {
            code = abort.code;
        }
        EXPECT_EQ(code, c.code);
        // After a failed compile only the error code is checked, because the reservation may have
        // stopped halfway.
        if (code != 0) continue;
        EXPECT_EQ(p->countUsedPhysicalRegisters(), c.used);
        if (c.used == 0) continue;
        EXPECT_EQ(p->scratchRegisterBase, c.base);
        EXPECT_EQ(p->scratchRange.lowest, 0);
        // The range follows the full sizes and not the marked registers: for sizes 60 and 2 it
        // ends at 61, although only 61 registers could be marked.
        EXPECT_EQ(p->scratchRange.highest, c.sizes[0] + c.sizes[1] - 1);
        EXPECT_FALSE(p->isPhysicalRegisterUnused(c.base));
        EXPECT_FALSE(p->isPhysicalRegisterAllocatable(c.base + c.used - 1));
        // Register 64 lies outside the set and would answer false in any case, so the register
        // behind the reservation is checked only when it exists.
        if (c.base + c.used < 64) {
            EXPECT_TRUE(p->isPhysicalRegisterUnused(c.base + c.used));
        }
    }
    t.ctx.inputSpillingEnabled = nullptr;
}

}  // namespace
