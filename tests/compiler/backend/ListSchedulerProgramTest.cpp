// The scheduling pass's program driver: ENTRY and EXIT folding, the
// crossing marks and their classes, the LDS read split, the marks of the
// sources of placement-restricted fetches, fixed-register liveness and the
// word-wise set test.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/IrVerifier.h"
#include "tests/compiler/backend/ScheduleChecker.h"
#include "tests/compiler/backend/TargetTestHost.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/backend/VarrowRuleFixture.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::test {
namespace {

constexpr uint32_t CROSSES = 0x20;
constexpr uint32_t RESTRICTED_SOURCE = 0x1000;
constexpr uint32_t POPS_QUEUE = 0x8;

class ProgramDriverTest : public VarrowRuleFixture {
protected:
    // A scheduler with the program driver's state, before any block.
    ListScheduler& scheduler() {
        sched = std::make_unique<ListScheduler>(context, *varrow, SchedulerSettings{});
        sched->program = program;
        sched->model = varrow->schedulingModel();
        sched->secondaryModel = varrow->secondaryModel;
        sched->graph.setModels(sched->model, sched->secondaryModel);
        sched->graph.setTarget(varrow);
        sched->initRegisterMap();
        return *sched;
    }
    // A second block between the body and EXIT.
    Block* appendBlock() {
        Block* next = Block::create(context);
        program->insertBlockAfter(body, next);
        body->removeEdge(program->exit);
        body->addEdge(next);
        next->addEdge(program->exit);
        return next;
    }
    IrInstruction* opIn(Block* block, uint32_t opcode,
                        std::initializer_list<IrInstruction*> sources) {
        IrInstruction* i = op(opcode, sources);
        i->unlink();
        block->appendInstruction(i);
        return i;
    }
    std::vector<IrInstruction*> between(const Block& block) const {
        std::vector<IrInstruction*> list;
        for (IrInstruction* i = block.firstInstruction(); i != block.endMarker();
             i = IrInstruction::fromNode(i->next))
            list.push_back(i);
        return list;
    }

    std::unique_ptr<ListScheduler> sched;
};

TEST_F(ProgramDriverTest, EntryAndExitFoldIntoTheirNeighbours) {
    IrInstruction* k = floatLiteral(0.5f, 1.5f, 2.5f, 3.5f);
    IrInstruction* x = leaf();
    IrInstruction* sum = op(OP_ADD_V, {x, k});
    IrInstruction* late = exportIn(program->exit, sum, 1);
    exportValue(sum);
    ASSERT_EQ(between(*program->entry).size(), 1u);
    const InterpretedRows before = interpretRows(*program, context);
    scheduleProgram(*program, context, *varrow, SchedulerSettings{});
    EXPECT_TRUE(between(*program->entry).empty()) << "ENTRY keeps only its markers";
    EXPECT_EQ(program->entry->lastDeclaration, program->entry->beginMarker());
    EXPECT_EQ(k->owner, body);
    EXPECT_EQ(between(*body).front(), k) << "ENTRY's instructions open the successor";
    EXPECT_EQ(late->owner, body) << "EXIT's instruction joins its one predecessor";
    EXPECT_TRUE(between(*program->exit).empty());
    EXPECT_EQ(compareRows(before, interpretRows(*program, context)), "");
    EXPECT_EQ(verifyProgram(*program, {}), 0);
}

// The values a call returns (OP_CALL_VALUE in the call block) copy what
// the subroutine made, but the emitter puts a call block's instructions
// before the call: they move to the block behind the call, and where that
// block is a join, to a plain block of their own on the call's edge. What
// goes into the subroutine stays in the call block.
TEST_F(ProgramDriverTest, ValuesACallReturnsMoveBehindTheCall) {
    for (const bool join : {false, true}) {
        SCOPED_TRACE(join ? "a join behind the call" : "a plain block behind the call");
        newProgram();
        IrInstruction* x = leaf();
        // ENTRY -> body -> call -> after -> EXIT, the subroutine behind EXIT.
        CallBlock* call = CallBlock::create(1, context);
        Block* after = Block::create(context);
        SubrEntryBlock* entry = SubrEntryBlock::create(1, context);
        Block* inside = Block::create(context);
        SubrExitBlock* leave = SubrExitBlock::create(entry, context);
        program->insertBlockAfter(body, call);
        program->insertBlockAfter(call, after);
        program->insertBlockAfter(program->exit, entry);
        program->insertBlockAfter(entry, inside);
        program->insertBlockAfter(inside, leave);
        body->removeEdge(program->exit);
        body->addEdge(call);
        call->addEdge(after);
        after->addEdge(program->exit);
        program->exit->addEdge(entry);
        entry->addEdge(inside);
        inside->addEdge(leave);
        entry->callers = IrPtrVector::create(context, IR_POOL_PROGRAM);
        entry->callers->push(call);
        call->subroutine = entry;
        Block* other = nullptr;
        if (join) {
            other = Block::create(context);
            program->insertBlockAfter(after, other);
            other->addEdge(after);
        }
        IrInstruction* made = opIn(inside, OP_ADD_V, {x, x});
        IrInstruction* passed = opIn(call, OP_MUL_V, {x, x});
        IrInstruction* first = opIn(call, OP_CALL_VALUE, {made});
        IrInstruction* second = opIn(call, OP_CALL_VALUE, {made});
        exportIn(after, opIn(after, OP_ADD_V, {first, second}), 0);

        scheduleProgram(*program, context, *varrow, SchedulerSettings{});
        EXPECT_EQ(passed->owner, call) << "the value into the subroutine stays";
        ASSERT_EQ(call->successorCount(), 1u);
        Block* behind = call->successor(0);
        if (join) {
            EXPECT_NE(behind, after);
            EXPECT_EQ(behind->predecessorCount(), 1u);
            ASSERT_EQ(behind->successorCount(), 1u);
            EXPECT_EQ(behind->successor(0), after);
            EXPECT_EQ(after->predecessorIndex(behind), 0) << "in the call's place";
            EXPECT_EQ(program->nextBlock(call), behind) << "laid out right behind the call";
        } else {
            EXPECT_EQ(behind, after);
        }
        EXPECT_EQ(first->owner, behind);
        EXPECT_EQ(second->owner, behind);
        EXPECT_EQ(verifyProgram(*program, {}), 0);
    }
}

TEST_F(ProgramDriverTest, EntryLeadingToExitStaysAsItIs) {
    newProgram();
    program->entry->removeEdge(body);
    body->removeEdge(program->exit);
    program->entry->addEdge(program->exit);
    IrInstruction* k = floatLiteral(2.0f);
    scheduler().runProgram(*program);
    EXPECT_EQ(k->owner, program->entry);
}

// A value read in another block crosses blocks, and so does every value that
// must share its register: the writes of its partial-write chain and the
// source of a move that copies it.
TEST_F(ProgramDriverTest, CrossingMarksSpreadThroughRegisterClasses) {
    Block* next = appendBlock();
    IrInstruction* x = leaf();
    IrInstruction* local = op(OP_ADD_V, {x, x});
    exportValue(local);
    IrInstruction* first = op(OP_MUL_V, {x, x});
    first->operand(0).selector = WRITE_MASK_X;
    IrInstruction* second = op(OP_ADD_V, {x, x});
    second->operand(0).selector = WRITE_MASK_Y;
    second->setPreviousValueOperand(first, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* copied = op(OP_ADD_V, {x, local});
    IrInstruction* copy = op(OP_MOV, {copied});
    IrInstruction* called = op(OP_CALL_VALUE, {x});
    exportIn(next, opIn(next, OP_ADD_V, {second, copy}), 1);
    scheduler().prepareProgram();
    EXPECT_EQ(local->flags[0] & CROSSES, 0u);
    for (IrInstruction* i : {first, second, copy, copied}) {
        EXPECT_NE(i->flags[0] & CROSSES, 0u) << "%" << i->id;
    }
    EXPECT_EQ(called->opcode(), static_cast<uint32_t>(OP_MOV));
}

// An LDS read delivers its value through the queue: a clone fills the queue
// register's x and the read becomes a move that pops it into its own mask.
TEST_F(ProgramDriverTest, LdsReadsSplitIntoAQueueWriteAndAPop) {
    IrInstruction* address = leaf();
    IrInstruction* read = op(OP_368, {address});
    read->operand(0).selector = WRITE_MASK_Y;
    exportValue(read);
    scheduler().prepareProgram();
    ASSERT_EQ(read->opcode(), static_cast<uint32_t>(OP_MOV));
    IrInstruction* clone = read->operand(1).definition;
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->opcode(), static_cast<uint32_t>(OP_368));
    EXPECT_EQ(clone->operand(0).kind, static_cast<uint32_t>(REGTYPE_LDS_Q));
    EXPECT_EQ(clone->operand(0).number, clone->id);
    EXPECT_EQ(clone->operand(0).selector, WRITE_MASK_X);
    EXPECT_EQ(clone->operand(1).definition, address);
    EXPECT_EQ(IrInstruction::fromNode(read->prev), clone);
    EXPECT_EQ(read->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_NE(read->operand(1).modifiers & POPS_QUEUE, 0u);
    EXPECT_EQ(read->operand(0).selector, WRITE_MASK_Y);
    std::string problems;
    IrTextSink sink{[](void* text, const char* line) { *static_cast<std::string*>(text) += line; },
                    &problems};
    EXPECT_EQ(verifyProgram(*program, sink), 0) << problems;
}

// With registers bound and chains of partial writes rebuilt (options 46
// and 47), a partial write over an input or a literal reads a copy of the
// components it keeps: the rebuilt chain starts in a register of the file.
TEST_F(ProgramDriverTest, PartialWritesOverDeclarationsReadACopy) {
    for (const bool rebuilt : {false, true}) {
        newProgram();
        t.options.clear();
        enable({OPTION_SCHEDULER_REGISTERS});
        if (rebuilt) enable({OPTION_REBUILD_PARTIAL_WRITES});
        IrInstruction* input = leaf();
        IrInstruction* literal = floatLiteral(0.5f, -1.5f, 2.5f, -0.0f);
        IrInstruction* overInput = op(OP_ADD_V, {input, input});
        overInput->operand(0).selector = WRITE_MASK_X;
        overInput->setPreviousValueOperand(input, true, context).selector = SWIZZLE_WWWW;
        IrInstruction* overLiteral = op(OP_MUL_V, {input, input});
        overLiteral->operand(0).selector = 0x00000101u;  // z and w
        overLiteral->setPreviousValueOperand(literal, true, context).selector = SWIZZLE_IDENTITY;
        exportValue(overInput);
        exportValue(overLiteral, 1);
        const InterpretedRows before = interpretRows(*program, context);
        scheduler().prepareProgram();
        for (IrInstruction* write : {overInput, overLiteral}) {
            const IrInstruction* previous = write->operand(write->srcCount).definition;
            if (!rebuilt) {
                EXPECT_TRUE(previous->isDeclaration());
                continue;
            }
            ASSERT_EQ(previous->opcode(), static_cast<uint32_t>(OP_MOV));
            EXPECT_EQ(IrInstruction::fromNode(write->prev), previous);
            EXPECT_EQ(write->operand(write->srcCount).selector, SWIZZLE_IDENTITY);
            // The copy writes exactly the kept components.
            EXPECT_EQ(
                previous->operand(0).selector,
                writeMaskFromChannels(~writtenChannels(write->operand(0).selector) & 0x01010101u));
        }
        EXPECT_EQ(compareRows(before, interpretRows(*program, context)), "");
        EXPECT_EQ(verifyProgram(*program, {}), 0);
    }
}

// Pixel programs with option 74: what a placement-restricted sample's
// coordinate depends on is marked; vertex programs and option 74 off are not.
TEST_F(ProgramDriverTest, SourcesOfRestrictedFetchesAreMarkedInPixelPrograms) {
    for (const bool pixel : {false, true}) {
        for (const bool option : {false, true}) {
            newProgram();
            program->shaderKind = pixel ? 1 : 0;
            t.options.clear();
            if (option) enable({OPTION_MARK_RESTRICTED_FETCH_SOURCES});
            IrInstruction* x = leaf();
            IrInstruction* scaled = op(OP_MUL_V, {x, x});
            IrInstruction* coordinate = op(OP_ADD_V, {scaled, x});
            IrInstruction* other = op(OP_ADD_V, {x, x});
            exportValue(op(OP_SAMPLE_102, {coordinate}));
            exportValue(other, 1);
            scheduler().prepareProgram();
            const uint32_t expected = pixel && option ? RESTRICTED_SOURCE : 0;
            EXPECT_EQ(coordinate->flags[0] & RESTRICTED_SOURCE, expected);
            EXPECT_EQ(scaled->flags[0] & RESTRICTED_SOURCE, expected);
            EXPECT_EQ(other->flags[0] & RESTRICTED_SOURCE, 0u);
        }
    }
}

// A fixed register read in a later block is live out of every block on the
// way there and into them, back to the entry.
TEST_F(ProgramDriverTest, FixedRegistersStayLiveBackToTheEntry) {
    Block* next = appendBlock();
    IrInstruction* x = leaf();
    IrInstruction* pinned = op(OP_ADD_V, {x, x});
    pinned->flags[0] |= INSTR_FIXED_POSITION;
    pinned->operand(0).number = 5;
    exportIn(next, opIn(next, OP_MUL_V, {pinned, x}), 0);
    scheduler().computeFixedRegisterLiveness();
    ASSERT_NE(next->liveIn, nullptr);
    EXPECT_TRUE(next->liveIn->test(5));
    EXPECT_TRUE(body->liveOut->test(5));
    EXPECT_TRUE(body->liveIn->test(5)) << "nothing is ever removed";
    EXPECT_FALSE(next->liveIn->test(4));
    EXPECT_FALSE(next->liveOut->test(5));
}

TEST(BitVectorContainsAll, ComparesOnlyTheBitsOfEachVector) {
    alignas(8) unsigned char a[64] = {};
    alignas(8) unsigned char b[64] = {};
    BitVector* big = BitVector::initIn(a, 40);
    BitVector* small = BitVector::initIn(b, 10);
    EXPECT_TRUE(bitVectorContainsAll(*big, *small));
    small->set(9);
    EXPECT_FALSE(bitVectorContainsAll(*big, *small));
    big->set(9);
    EXPECT_TRUE(bitVectorContainsAll(*big, *small));
    big->set(39);
    EXPECT_FALSE(bitVectorContainsAll(*small, *big)) << "bit 39 is beyond the small vector";
    big->reset(39);
    small->setAll();  // sets the word's bits beyond the count as well
    big->clear();
    for (uint32_t i = 0; i < 10; ++i) big->set(i);
    EXPECT_TRUE(bitVectorContainsAll(*big, *small));
    big->reset(3);
    EXPECT_FALSE(bitVectorContainsAll(*big, *small));
}

}  // namespace
}  // namespace zel::test
