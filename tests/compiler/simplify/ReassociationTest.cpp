// Tests of instruction equality, add/multiply reassociation and the merging
// of equivalent adds and multiplies.
//
// Reassociation changes the rounding of float sums and products by design,
// so its meaning checks run on integer-valued floats (with both zeros),
// where every sum and product of the table is exact; one test shows the
// rounding difference on purpose. Merging equal operations is exact and is
// checked on the full table of leaf values.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Dominators.h"
#include "compiler/simplify/Reassociation.h"
#include "tests/compiler/simplify/CombineTestSupport.h"

namespace zel::test {
namespace {

// Integer-valued floats and both zeros: every sum and product of three of
// them is exact, so an association order cannot show.
std::vector<uint32_t> integerWords() {
    return {bitsOf(1.0f), bitsOf(2.0f),  bitsOf(-3.0f), bitsOf(4.0f),  0x00000000u, 0x80000000u,
            bitsOf(7.0f), bitsOf(-8.0f), bitsOf(16.0f), bitsOf(-5.0f), bitsOf(3.0f)};
}

// A target that refuses the combined swizzles whose first selector is the
// given component (and accepts every other).
class SwizzleChoosingTarget : public TestTarget {
public:
    bool acceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction*, bool) const override {
        ++questions;
        return selectorByte(swizzle, 0) != refusedFirst;
    }
    uint8_t refusedFirst = SWIZZLE_UNUSED;
    mutable int questions = 0;
};

class ReassociationTest : public CombineFixture {
protected:
    // The immediate dominators the transforms walk.
    void dominators() { computeDominators(*program, context); }

    IrInstruction* add(IrInstruction* a, IrInstruction* b) { return op(OP_ADD_V, {a, b}); }
    IrInstruction* mul(IrInstruction* a, IrInstruction* b) { return op(OP_MUL_V, {a, b}); }

    // The readers of an instruction now (one entry per reader).
    static std::vector<IrInstruction*> readersOf(const IrInstruction* instruction) {
        std::vector<IrInstruction*> readers;
        if (instruction->uses == nullptr) return readers;
        for (uint32_t i = 0; i < instruction->uses->size(); ++i)
            readers.push_back(instruction->uses->get<IrInstruction>(i));
        return readers;
    }
    // The instruction stands before every reader (that is still live).
    static void expectComesBeforeReaders(const IrInstruction* instruction,
                                         const std::vector<IrInstruction*>& readers) {
        for (const IrInstruction* r : readers) {
            if (!r->isLive()) continue;
            EXPECT_TRUE(instruction->dominates(*r))
                << "%" << instruction->id << " does not come before its reader %" << r->id;
        }
    }

    // One run with fixed leaf values (one word per leaf, all components).
    std::vector<uint32_t> runWith(const std::vector<float>& values) {
        IrInterpreter interpreter(context);
        for (size_t k = 0; k < leaves.size(); ++k) {
            const uint32_t w = bitsOf(values[k]);
            const uint32_t words[4] = {w, w, w, w};
            interpreter.setLeafValue(leaves[k], words);
        }
        const InterpreterResult r = interpreter.run(*program);
        EXPECT_TRUE(r.ok) << r.error;
        std::vector<uint32_t> out;
        for (const auto& o : r.outputs) out.push_back(o.value.words[0]);
        return out;
    }
};

// Equality -----------------------------------------------------------------------------

TEST_F(ReassociationTest, EqualModifierInstructionsNeedDuplicatedCategoriesAndSameSources) {
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* m1 = op(OP_DUP1, {x});
    IrInstruction* m2 = op(OP_DUP1, {x});
    IrInstruction* m3 = op(OP_DUP1, {y});
    IrInstruction* a1 = add(x, y);
    IrInstruction* a2 = add(x, y);
    ASSERT_TRUE(isDuplicatedCategory(*m1));
    EXPECT_TRUE(equalModifierInstructions(m1, m2));
    EXPECT_FALSE(equalModifierInstructions(m1, m3)) << "other source";
    EXPECT_FALSE(equalModifierInstructions(a1, a2)) << "adds are no modifier instructions";
    EXPECT_FALSE(equalModifierInstructions(a1, a1));
    EXPECT_FALSE(equalModifierInstructions(m1, nullptr));
    EXPECT_TRUE(areEquivalentInstructions(a1, a1)) << "the same instruction";
    EXPECT_TRUE(areEquivalentInstructions(m1, m2));
    EXPECT_FALSE(areEquivalentInstructions(a1, a2));
}

// matchCommutedOperands offers the target the combined swizzles with the
// first instruction's selectors first, then the other order; the swizzle of
// each source stays the one of the first instruction's source (so the lanes
// of the two sources stay paired) also when the match is crossed.
TEST_F(ReassociationTest, CommutedMatchFallsBackToTheOtherOrder) {
    SwizzleChoosingTarget target;
    context.target = &target;
    IrInstruction* x = leaf();
    IrInstruction* y = leaf();
    IrInstruction* p = mul(x, y);
    p->operand(1).selector = makeSelector(0, 4, 4, 4);
    p->operand(2).selector = makeSelector(1, 4, 4, 4);
    IrInstruction* q = mul(y, x);  // crossed
    q->operand(1).selector = makeSelector(3, 4, 4, 4);
    q->operand(2).selector = makeSelector(2, 4, 4, 4);
    uint32_t s1 = 0, s2 = 0;
    bool crossed = false;
    ASSERT_TRUE(matchCommutedOperands(*p, *q, context, &s1, &s2, &crossed));
    EXPECT_TRUE(crossed);
    EXPECT_EQ(s1, makeSelector(0, 2, 4, 4)) << "p's x, then q's x read";
    EXPECT_EQ(s2, makeSelector(1, 3, 4, 4));
    // Refusing swizzles that start with x (p's first selector of source 1):
    // the other order, q's selectors first, per p source.
    target.refusedFirst = 0;
    ASSERT_TRUE(matchCommutedOperands(*p, *q, context, &s1, &s2, &crossed));
    EXPECT_EQ(s1, makeSelector(2, 0, 4, 4)) << "x read by q (in z) then by p";
    EXPECT_EQ(s2, makeSelector(3, 1, 4, 4)) << "y read by q (in w) then by p";
    // A target that refuses both orders: no match.
    q->operand(1).selector = makeSelector(0, 4, 4, 4);
    q->operand(2).selector = makeSelector(0, 4, 4, 4);
    p->operand(2).selector = makeSelector(0, 4, 4, 4);
    EXPECT_FALSE(matchCommutedOperands(*p, *q, context, &s1, &s2, &crossed));
    // Without a target every combined swizzle is accepted.
    context.target = nullptr;
    EXPECT_TRUE(matchCommutedOperands(*p, *q, context, &s1, &s2, &crossed));
    context.target = &t.target;
}

// The target is asked its duplicated-definition question for a definition
// of category 25/26.
TEST_F(ReassociationTest, CombinedSwizzleQuestionNamesDuplicatedDefinitions) {
    struct RecordingTarget : TestTarget {
        bool acceptsCombinedSwizzle(uint32_t, const IrInstruction*, bool dup) const override {
            duplicated.push_back(dup);
            return true;
        }
        mutable std::vector<bool> duplicated;
    } target;
    context.target = &target;
    IrInstruction* x = leaf();
    IrInstruction* m = op(OP_DUP1, {x});
    EXPECT_TRUE(targetAcceptsCombinedSwizzle(SWIZZLE_IDENTITY, m, false, context));
    EXPECT_TRUE(targetAcceptsCombinedSwizzle(SWIZZLE_IDENTITY, x, false, context));
    EXPECT_TRUE(targetAcceptsCombinedSwizzle(SWIZZLE_IDENTITY, x, true, context));
    EXPECT_EQ(target.duplicated, (std::vector<bool>{true, false, true}));
    context.target = &t.target;
}

// Through a chain of partial writes two reads carry the same value only
// when no write on the way writes a component the later read takes.
TEST_F(ReassociationTest, PartialWriteChainMatchesOnlyWhenEveryWriteLeavesTheReadAlone) {
    IrInstruction* x = add(leaf(), leaf());
    IrInstruction* first = mul(leaf(), leaf());
    first->operand(0).selector = WRITE_MASK_Y;
    first->setPreviousValueOperand(x, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* second = mul(leaf(), leaf());
    second->operand(0).selector = WRITE_MASK_W;
    second->setPreviousValueOperand(first, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* y = leaf();
    IrInstruction* q = mul(x, y);
    q->operand(0).selector = WRITE_MASK_X;
    q->operand(1).selector = makeSelector(1, 4, 4, 4);
    q->operand(2).selector = makeSelector(0, 4, 4, 4);
    // Reads y of the later write: the first write wrote y in between.
    IrInstruction* readsY = mul(second, y);
    readsY->operand(0).selector = WRITE_MASK_X;
    readsY->operand(1).selector = makeSelector(1, 4, 4, 4);
    readsY->operand(2).selector = makeSelector(0, 4, 4, 4);
    // Reads z: neither write touches it.
    IrInstruction* readsZ = mul(second, y);
    readsZ->operand(0).selector = WRITE_MASK_X;
    readsZ->operand(1).selector = makeSelector(2, 4, 4, 4);
    readsZ->operand(2).selector = makeSelector(0, 4, 4, 4);
    exportValue(q, 0, SWIZZLE_XXXX);
    exportValue(readsY, 1, SWIZZLE_XXXX);
    exportValue(readsZ, 2, SWIZZLE_XXXX);
    uint32_t s1 = 0, s2 = 0;
    bool crossed = false;
    EXPECT_FALSE(matchCommutedOperands(*readsY, *q, context, &s1, &s2, &crossed));
    EXPECT_EQ(readsY->operand(1).definition, second);
    expectMeaningKeptOnWords(ruleInputWords(), [&] {
        ASSERT_TRUE(matchCommutedOperands(*readsZ, *q, context, &s1, &s2, &crossed));
    });
    EXPECT_EQ(readsZ->operand(1).definition, x) << "reads the earlier value itself";
}

// Order ----------------------------------------------------------------------------

// ENTRY -> body -> IF_HEADER -> then / else -> IF_FOOTER -> EXIT.
class ReassociationIfTest : public ReassociationTest {
protected:
    void build() {
        a = leaf();
        b = leaf();
        selector = leaf();
        IrInstruction* condition = IrInstruction::create(OP_IF, context);
        link(condition, 1, selector, SWIZZLE_XXXX);
        condition->perChannel[0] = COMPARE_GREATER;
        const IfElseBlocks blocks = addIfElse(condition);
        header = blocks.header;
        thenBlock = blocks.thenBlock;
        elseBlock = blocks.elseBlock;
        footer = blocks.footer;
    }

    IrInstruction* a = nullptr;
    IrInstruction* b = nullptr;
    IrInstruction* selector = nullptr;
    IfHeaderBlock* header = nullptr;
    Block* thenBlock = nullptr;
    Block* elseBlock = nullptr;
    IfFooterBlock* footer = nullptr;
};

TEST_F(ReassociationIfTest, ComesBeforeFollowsBlockOrderAndDominance) {
    build();
    IrInstruction* early = opIn(body, OP_ADD_V, {a, b});
    IrInstruction* late = opIn(body, OP_MUL_V, {a, b});
    IrInstruction* inThen = opIn(thenBlock, OP_ADD_V, {a, b});
    IrInstruction* inElse = opIn(elseBlock, OP_ADD_V, {a, b});
    IrInstruction* inFooter = opIn(footer, OP_ADD_V, {a, b});
    IrInstruction* literal = floatLiteral(2.0f);
    dominators();
    struct Case {
        IrInstruction* first;
        IrInstruction* second;
        bool before;
    };
    const Case cases[] = {
        {early, late, true},     {late, early, false},       {early, early, false},
        {early, inThen, true},   {inThen, early, false},     {inThen, inElse, false},
        {inElse, inThen, false}, {inThen, inFooter, false},  {early, inFooter, true},
        {literal, inElse, true}, {inFooter, literal, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(comesBefore(*c.first, *c.second, *program), c.before)
            << "%" << c.first->id << " before %" << c.second->id;
}

// Two adds of a and b in the two branches: the else one is merged into the
// then one, which moves up behind its sources' definitions, and the
// footer's phi of the two becomes that one add.
TEST_F(ReassociationIfTest, MergeAcrossBranchesHoistsTheSurvivorAndDropsThePhi) {
    build();
    IrInstruction* inThen = opIn(thenBlock, OP_ADD_V, {a, b});
    IrInstruction* inElse = opIn(elseBlock, OP_ADD_V, {b, a});
    IrInstruction* phi = phiIn(footer, {inThen, inElse});
    IrInstruction* reader = opIn(footer, OP_MUL_V, {phi, a});
    exportIn(footer, reader, 0);
    exportIn(elseBlock, inElse, 1);
    dominators();
    std::vector<IrInstruction*> former = readersOf(inThen);
    for (IrInstruction* r : readersOf(inElse)) former.push_back(r);
    for (IrInstruction* r : readersOf(phi)) former.push_back(r);
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(mergeEquivalentAddMul(*inThen, context)); });
    EXPECT_FALSE(inElse->isLive());
    EXPECT_FALSE(phi->isLive()) << "a phi of one value is that value";
    EXPECT_EQ(inThen->owner, body) << "hoisted behind the definitions of its sources";
    EXPECT_EQ(reader->operand(1).definition, inThen);
    expectComesBeforeReaders(inThen, former);
    expectComesBeforeReaders(inThen, readersOf(inThen));
    EXPECT_EQ(counter(COUNT_EQUIVALENT_MERGED), 1);
}

// The survivor goes behind the last definition of its sources, not behind
// other instructions of that block.
TEST_F(ReassociationIfTest, HoistingStopsBehindTheLastSourceDefinition) {
    build();
    IrInstruction* c = opIn(body, OP_MUL_V, {a, a});
    IrInstruction* unrelated = opIn(body, OP_MUL_V, {b, b});
    IrInstruction* inFooter = opIn(footer, OP_ADD_V, {c, b});
    exportIn(footer, inFooter, 0);
    exportIn(footer, unrelated, 1);
    dominators();
    const std::vector<IrInstruction*> former = readersOf(inFooter);
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(hoistAfterDefinitions(*inFooter, context)); });
    EXPECT_EQ(inFooter->owner, body);
    EXPECT_EQ(IrInstruction::fromNode(c->next), inFooter);
    expectComesBeforeReaders(inFooter, former);
    EXPECT_FALSE(hoistAfterDefinitions(*inFooter, context)) << "already in place";
}

// A later survivor moves up behind its sources to come before the
// duplicate; different values are not merged.
TEST_F(ReassociationIfTest, MergedSurvivorMovesUpWithinItsBlock) {
    build();
    IrInstruction* c = opIn(thenBlock, OP_MUL_V, {a, a});
    IrInstruction* first = opIn(thenBlock, OP_ADD_V, {c, b});
    IrInstruction* second = opIn(thenBlock, OP_ADD_V, {c, b});
    exportIn(thenBlock, first, 0);
    exportIn(thenBlock, second, 1);
    IrInstruction* inElse = opIn(elseBlock, OP_ADD_V, {a, b});
    exportIn(elseBlock, inElse, 0);
    dominators();
    // Merging `second` into `first` is fine; the reverse also (the
    // survivor moves up behind c).
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(mergeIntoEquivalent(*second, *first, context)); });
    EXPECT_FALSE(first->isLive());
    EXPECT_EQ(IrInstruction::fromNode(c->next), second);
    // Different values: nothing.
    EXPECT_FALSE(mergeIntoEquivalent(*second, *inElse, context));
    EXPECT_TRUE(inElse->isLive());
}

// ENTRY -> body -> LOOP_HEADER -> loop body -> LOOP_FOOTER -> LOOP_HEADER;
// LOOP_HEADER -> exit -> POST_LOOP_FOOTER -> after -> EXIT. The header's
// phi counts the iterations: sum = phi(0, sum + 1).
class ReassociationLoopTest : public ReassociationTest {
protected:
    void build() {
        a = leaf();
        body->removeEdge(program->exit);
        loop = LoopHeaderBlock::create(5, nullptr, false, context);
        loopBody = Block::create(context);
        exit = Block::create(context);
        after = Block::create(context);
        program->insertBlockAfter(body, loop);
        program->insertBlockAfter(loop, loopBody);
        program->insertBlockAfter(loopBody, loop->footer);
        program->insertBlockAfter(loop->footer, exit);
        program->insertBlockAfter(exit, loop->postFooter);
        program->insertBlockAfter(loop->postFooter, after);
        body->addEdge(loop);
        loop->addEdge(loopBody);
        loopBody->addEdge(loop->footer);
        loop->footer->addEdge(loop);
        loop->addEdge(exit);
        exit->addEdge(loop->postFooter);
        loop->postFooter->addEdge(after);
        after->addEdge(program->exit);
        sum = phiIn(loop, {floatLiteral(0.0f), nullptr});
        IrInstruction* next = opIn(loopBody, OP_ADD_V, {sum, floatLiteral(1.0f)});
        link(sum, 2, next);
    }
    // The outputs of runs of 0 to 3 iterations with a = 3.
    std::vector<uint32_t> runLoops() {
        std::vector<uint32_t> words;
        for (uint32_t count = 0; count < 4; ++count) {
            IrInterpreter interpreter(context);
            const uint32_t constant[4] = {count, 0, 1, 0};
            interpreter.setInput(REGTYPE_I, 5, constant);
            const uint32_t three[4] = {bitsOf(3.0f), bitsOf(3.0f), bitsOf(3.0f), bitsOf(3.0f)};
            interpreter.setLeafValue(a, three);
            const InterpreterResult r = interpreter.run(*program);
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_TRUE(r.undefinedReads.empty());
            for (const auto& o : r.outputs) words.push_back(o.value.words[0]);
        }
        return words;
    }

    IrInstruction* a = nullptr;
    IrInstruction* sum = nullptr;
    LoopHeaderBlock* loop = nullptr;
    Block* loopBody = nullptr;
    Block* exit = nullptr;  // between the header and the post-loop footer
    Block* after = nullptr;
};

// Below a loop header that defines a source, an instruction goes to the
// start of the block under the header on its way up, never into the header.
TEST_F(ReassociationLoopTest, HoistingStopsBelowTheLoopHeader) {
    build();
    IrInstruction* inLoop = opIn(loopBody, OP_MUL_V, {sum, a});
    IrInstruction* afterLoop = opIn(after, OP_MUL_V, {sum, a});
    exportIn(loopBody, inLoop, 0);
    exportIn(after, afterLoop, 1);
    dominators();
    verify();
    const std::vector<IrInstruction*> formerIn = readersOf(inLoop);
    const std::vector<IrInstruction*> formerAfter = readersOf(afterLoop);
    const std::vector<uint32_t> before = runLoops();
    EXPECT_TRUE(hoistAfterDefinitions(*inLoop, context));
    EXPECT_EQ(inLoop->owner, loopBody);
    EXPECT_EQ(loopBody->firstInstruction(), inLoop);
    EXPECT_TRUE(hoistAfterDefinitions(*afterLoop, context));
    EXPECT_EQ(afterLoop->owner, exit) << "the block under the header on the way up";
    EXPECT_EQ(exit->firstInstruction(), afterLoop);
    verify();
    expectUseCountsConsistent();
    expectComesBeforeReaders(inLoop, formerIn);
    expectComesBeforeReaders(afterLoop, formerAfter);
    EXPECT_EQ(runLoops(), before);
}

// The same multiply in the loop and after it: not merged, since the one in
// the loop cannot come before the one after it (and the reverse neither).
TEST_F(ReassociationLoopTest, NoMergeBetweenLoopBodyAndCodeAfterTheLoop) {
    build();
    IrInstruction* inLoop = opIn(loopBody, OP_MUL_V, {sum, a});
    IrInstruction* afterLoop = opIn(after, OP_MUL_V, {a, sum});
    exportIn(loopBody, inLoop, 0);
    exportIn(after, afterLoop, 1);
    dominators();
    EXPECT_FALSE(mergeEquivalentAddMul(*inLoop, context));
    EXPECT_FALSE(mergeEquivalentAddMul(*afterLoop, context));
    EXPECT_FALSE(mergeIntoEquivalent(*afterLoop, *inLoop, context));
    EXPECT_TRUE(inLoop->isLive());
    EXPECT_TRUE(afterLoop->isLive());
    // Two in the loop body merge.
    IrInstruction* twin = opIn(loopBody, OP_MUL_V, {a, sum});
    exportIn(loopBody, twin, 2);
    const std::vector<uint32_t> before = runLoops();
    EXPECT_TRUE(mergeEquivalentAddMul(*inLoop, context));
    EXPECT_FALSE(twin->isLive());
    verify();
    expectUseCountsConsistent();
    EXPECT_EQ(runLoops(), before);
}

// Merging -------------------------------------------------------------------------

// Adds and multiplies of the same two values merge, in either order, with
// equal masks and modifiers; otherwise they stay. Exact, so checked on the
// full table.
TEST_F(ReassociationTest, EquivalentAddsAndMultipliesMerge) {
    struct Case {
        const char* name;
        uint32_t opcode;
        bool crossed;
        uint32_t otherMask;
        bool otherNegate;
        bool otherSaturate;
        bool merges;
    };
    const Case cases[] = {
        {"add, same order", OP_ADD_V, false, WRITE_MASK_ALL, false, false, true},
        {"add, exchanged", OP_ADD_V, true, WRITE_MASK_ALL, false, false, true},
        {"multiply, exchanged", OP_MUL_V, true, WRITE_MASK_ALL, false, false, true},
        {"other write mask", OP_ADD_V, true, WRITE_MASK_X, false, false, false},
        {"other negate", OP_ADD_V, false, WRITE_MASK_ALL, true, false, false},
        {"other saturate", OP_MUL_V, false, WRITE_MASK_ALL, false, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* i = op(k.opcode, {a, b});
        i->operand(1).selector = makeSelector(1, 0, 3, 2);
        IrInstruction* u = k.crossed ? op(k.opcode, {b, a}) : op(k.opcode, {a, b});
        u->operand(k.crossed ? 2 : 1).selector = makeSelector(1, 0, 3, 2);
        u->operand(0).selector = k.otherMask;
        u->operand(1).setFlags(OPERAND_NEGATE, k.otherNegate);
        u->saturate = k.otherSaturate ? 1 : 0;
        // Reads x alone, which every variant writes.
        IrInstruction* reader = op(OP_MUL_V, {u, u});
        reader->operand(1).selector = SWIZZLE_XXXX;
        reader->operand(2).selector = SWIZZLE_XXXX;
        exportValue(i);
        exportValue(reader, 1);
        dominators();
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_EQ(mergeEquivalentAddMul(*i, context), k.merges); });
        EXPECT_EQ(u->isLive(), !k.merges);
        EXPECT_EQ(reader->operand(1).definition, k.merges ? i : u);
        EXPECT_EQ(counter(COUNT_EQUIVALENT_MERGED), k.merges ? 1 : 0);
    }
}

// The merge needs both values shared (or kept), an output write is never
// merged away, the needed flag passes to the survivor, and without use
// lists nothing happens.
TEST_F(ReassociationTest, MergeConditions) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* i = add(a, b);
    IrInstruction* u = add(b, a);
    u->flags[0] |= INSTR_NEEDED;
    exportValue(i);
    exportValue(u, 1);
    program->flags &= ~PROGRAM_USE_LISTS;
    EXPECT_FALSE(mergeEquivalentAddMul(*i, context)) << "the walk needs use lists";
    program->flags |= PROGRAM_USE_LISTS;
    u->flags[0] |= INSTR_OUTPUT_WRITE;
    EXPECT_FALSE(mergeEquivalentAddMul(*i, context)) << "an output write stays";
    u->flags[0] &= ~INSTR_OUTPUT_WRITE;
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(mergeEquivalentAddMul(*i, context)); });
    EXPECT_NE(i->flags[0] & INSTR_NEEDED, 0u) << "the needed flag passes on";

    // A value read once (by the instruction only) is not searched.
    newProgram();
    IrInstruction* c = leaf();
    IrInstruction* d = leaf();
    IrInstruction* once = add(c, d);
    exportValue(once);
    exportValue(d, 1);
    EXPECT_FALSE(mergeEquivalentAddMul(*once, context));
}

// Reassociation --------------------------------------------------------------------

// (a + b) + c next to the chain b + (a + c) (the one the walk visits): the
// first becomes (a + c) + b reading the other's a + c, which moves up to
// come before it; the orphaned a + b goes.
TEST_F(ReassociationTest, ChainReadsTheSharedInnerAdd) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* ab = add(a, b);
    IrInstruction* first = add(ab, c);
    IrInstruction* ac = add(a, c);
    IrInstruction* second = add(b, ac);
    exportValue(first);
    exportValue(second, 1);
    dominators();
    const std::vector<IrInstruction*> former = readersOf(ac);
    expectMeaningKeptOnWords(integerWords(),
                             [&] { EXPECT_TRUE(reassociateAddMulChain(*second, context)); });
    EXPECT_FALSE(ab->isLive()) << "the orphaned inner add is removed";
    const int shared = first->operand(1).definition == ac ? 1 : 2;
    ASSERT_EQ(first->operand(shared).definition, ac);
    EXPECT_EQ(first->operand(3 - shared).definition, b);
    expectComesBeforeReaders(ac, former);
    expectComesBeforeReaders(ac, readersOf(ac));
    EXPECT_EQ(counter(COUNT_REASSOCIATED), 1);
}

// Chains that share exactly two leaves: (a + c) + b next to (a + b) + d
// (the one the walk visits). The first becomes (a + b) + c reading the
// other's a + b; the orphaned a + c goes. The two chains have only a and b
// in common, the least any sharing needs.
TEST_F(ReassociationTest, ChainsSharingTwoLeavesShareTheInnerAdd) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* d = leaf();
    IrInstruction* ac = add(a, c);
    IrInstruction* first = add(ac, b);
    IrInstruction* ab = add(a, b);
    IrInstruction* second = add(ab, d);
    exportValue(first);
    exportValue(second, 1);
    dominators();
    expectMeaningKeptOnWords(integerWords(),
                             [&] { EXPECT_TRUE(reassociateAddMulChain(*second, context)); });
    EXPECT_FALSE(ac->isLive()) << "the orphaned inner add is removed";
    const int shared = first->operand(1).definition == ab ? 1 : 2;
    ASSERT_EQ(first->operand(shared).definition, ab);
    EXPECT_EQ(first->operand(3 - shared).definition, c);
    EXPECT_EQ(second->operand(1).definition, ab);
    expectComesBeforeReaders(ab, readersOf(ab));
    EXPECT_EQ(counter(COUNT_REASSOCIATED), 1);
}

// Negations, on first = (a op b) op c next to second = a op (a op c),
// whose leaves pair up only as (a, c): an add chain matches only where the
// negations agree once the outer negate is folded into the leaves; a
// multiply chain matches whatever the negations and carries the sign on
// the shared operand.
TEST_F(ReassociationTest, NegationsOfAddAndMultiplyChains) {
    struct Case {
        const char* name;
        uint32_t opcode;
        bool outerNegate;   // -(a op b) op c
        bool leafNegate;    // a read negated in a op b
        bool sharedNegate;  // a read negated in the shared a op c
        bool reassociates;
    };
    const Case cases[] = {
        {"add, same negations", OP_ADD_V, false, true, true, true},
        {"add, negation on one side", OP_ADD_V, false, true, false, false},
        {"add, outer negate folded", OP_ADD_V, true, false, true, true},
        {"add, outer negate not matching", OP_ADD_V, true, false, false, false},
        {"multiply, negation on one side", OP_MUL_V, false, true, false, true},
        {"multiply, negation on the other side", OP_MUL_V, false, false, true, true},
        {"multiply, outer negate", OP_MUL_V, true, false, false, true},
        {"multiply, all three", OP_MUL_V, true, true, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* c = leaf();
        IrInstruction* ab = op(k.opcode, {a, b});
        ab->operand(1).setFlags(OPERAND_NEGATE, k.leafNegate);
        IrInstruction* first = op(k.opcode, {ab, c});
        first->operand(1).setFlags(OPERAND_NEGATE, k.outerNegate);
        IrInstruction* ac = op(k.opcode, {a, c});
        ac->operand(1).setFlags(OPERAND_NEGATE, k.sharedNegate);
        IrInstruction* second = op(k.opcode, {a, ac});
        exportValue(first);
        exportValue(second, 1);
        dominators();
        // Folding an outer negate into the leaves of a sum changes the sign
        // of a zero: -(3 + -3) + -0.0 is -0.0, (-3 + -0.0) + 3 is +0.0. So
        // those rows run without -0.0.
        const std::vector<uint32_t> words =
            k.opcode == OP_ADD_V && k.outerNegate
                ? std::vector<uint32_t>{bitsOf(1.0f), bitsOf(2.0f), bitsOf(-3.0f), bitsOf(4.0f),
                                        0x00000000u,  bitsOf(3.0f), bitsOf(-8.0f)}
                : integerWords();
        expectMeaningKeptOnWords(
            words, [&] { EXPECT_EQ(reassociateAddMulChain(*first, context), k.reassociates); });
        EXPECT_EQ(ab->isLive(), !k.reassociates);
        const bool readsShared =
            first->operand(1).definition == ac || first->operand(2).definition == ac;
        EXPECT_EQ(readsShared, k.reassociates);
        EXPECT_EQ(counter(COUNT_REASSOCIATED), k.reassociates ? 1 : 0);
    }
}

// The sign change of an outer negate folded into a sum's leaves, shown on
// its own: only zeros differ.
TEST_F(ReassociationTest, FoldedOuterNegateChangesOnlyTheSignOfAZero) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* ab = add(a, b);
    IrInstruction* first = add(ab, c);
    first->operand(1).setFlags(OPERAND_NEGATE, true);
    IrInstruction* ac = add(a, c);
    ac->operand(1).setFlags(OPERAND_NEGATE, true);
    IrInstruction* second = add(a, ac);
    exportValue(first);
    exportValue(second, 1);
    dominators();
    const std::vector<float> values = {3.0f, -3.0f, -0.0f};
    EXPECT_EQ(runWith(values)[0], 0x80000000u);
    ASSERT_TRUE(reassociateAddMulChain(*first, context));
    EXPECT_EQ(runWith(values)[0], 0x00000000u);
}

// Chains that are left alone: abs on one side only, fewer than two shared
// leaves, a saturating inner multiply (as the candidate) or a shifting one
// (as the partner), a shared value read in other components.
TEST_F(ReassociationTest, ChainsLeftAlone) {
    enum Variation { ABS_LEAF, ONE_SHARED, SATURATED_CANDIDATE, SHIFTED_PARTNER, OTHER_SWIZZLE };
    struct Case {
        const char* name;
        Variation variation;
    };
    const Case cases[] = {
        {"abs on one side", ABS_LEAF},
        {"one shared leaf", ONE_SHARED},
        {"saturating inner multiply", SATURATED_CANDIDATE},
        {"shifting partner multiply", SHIFTED_PARTNER},
        {"other components", OTHER_SWIZZLE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* c = leaf();
        IrInstruction* d = leaf();
        // c * (a * b) and a * (a * c).
        IrInstruction* ab = mul(a, b);
        IrInstruction* first = mul(c, ab);
        IrInstruction* ac = k.variation == ONE_SHARED ? mul(d, d) : mul(a, c);
        IrInstruction* second = mul(a, ac);
        if (k.variation == ABS_LEAF) ab->operand(1).setFlags(OPERAND_ABS, true);
        if (k.variation == SATURATED_CANDIDATE) ab->saturate = 1;
        if (k.variation == SHIFTED_PARTNER) ac->outputShift = 1;
        if (k.variation == OTHER_SWIZZLE) ac->operand(2).selector = SWIZZLE_YYYY;
        exportValue(first);
        exportValue(second, 1);
        dominators();
        EXPECT_FALSE(reassociateAddMulChain(*first, context));
        EXPECT_FALSE(reassociateAddMulChain(*second, context));
        EXPECT_EQ(first->operand(2).definition, ab);
        EXPECT_EQ(second->operand(2).definition, ac);
        EXPECT_TRUE(ab->isLive());
        EXPECT_EQ(counter(COUNT_REASSOCIATED), 0);
        // The same chains without the variation share a * c.
        if (k.variation == ABS_LEAF) {
            ab->operand(1).setFlags(OPERAND_ABS, false);
            EXPECT_TRUE(reassociateAddMulChain(*first, context));
        }
    }
}

// Swizzled reads: the inner operation's leaves are read through the outer
// operand's swizzle; the chain reading a.y + c.x matches a shared add that
// computes that pair in the channel the chain reads.
TEST_F(ReassociationTest, SwizzledLeavesMatchThroughTheOuterSwizzle) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    // ab.z = a.y + b.z; first.x = ab.z + c.x.
    IrInstruction* ab = add(a, b);
    ab->operand(0).selector = WRITE_MASK_Z;
    ab->operand(1).selector = makeSelector(4, 4, 1, 4);
    ab->operand(2).selector = makeSelector(4, 4, 2, 4);
    IrInstruction* first = add(ab, c);
    first->operand(0).selector = WRITE_MASK_X;
    first->operand(1).selector = makeSelector(2, 4, 4, 4);
    first->operand(2).selector = makeSelector(0, 4, 4, 4);
    // ac.xy = a.yx + c.xw; second = b + ac.
    IrInstruction* ac = add(a, c);
    ac->operand(0).selector = makeSelector(0, 0, 1, 1);
    ac->operand(1).selector = makeSelector(1, 0, 4, 4);
    ac->operand(2).selector = makeSelector(0, 3, 4, 4);
    IrInstruction* second = add(b, ac);
    second->operand(0).selector = WRITE_MASK_X;
    second->operand(2).selector = makeSelector(0, 4, 4, 4);
    exportValue(first, 0, SWIZZLE_XXXX);
    exportValue(second, 1, SWIZZLE_XXXX);
    dominators();
    expectMeaningKeptOnWords(integerWords(),
                             [&] { EXPECT_TRUE(reassociateAddMulChain(*first, context)); });
    EXPECT_FALSE(ab->isLive());
    EXPECT_TRUE(first->operand(1).definition == ac || first->operand(2).definition == ac);
}

// Both chains replaceable and neither inner operation a pair of the other:
// (a + b) + c and c + (a + d) are both rewritten around c + a, which one
// computes for both.
TEST_F(ReassociationTest, BothChainsRewrittenAroundTheCommonPair) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* d = leaf();
    IrInstruction* ab = add(a, b);
    IrInstruction* first = add(ab, c);
    IrInstruction* ad = add(a, d);
    IrInstruction* second = add(c, ad);
    exportValue(first);
    exportValue(second, 1);
    dominators();
    expectMeaningKeptOnWords(integerWords(),
                             [&] { EXPECT_TRUE(reassociateAddMulChain(*first, context)); });
    const int i1 = first->operand(1).definition->opcode() == OP_ADD_V ? 1 : 2;
    const int i2 = second->operand(1).definition->opcode() == OP_ADD_V ? 1 : 2;
    IrInstruction* shared = first->operand(i1).definition;
    EXPECT_EQ(second->operand(i2).definition, shared) << "one inner add serves both";
    const IrInstruction* s1 = shared->operand(1).definition;
    const IrInstruction* s2 = shared->operand(2).definition;
    EXPECT_TRUE((s1 == a && s2 == c) || (s1 == c && s2 == a));
    EXPECT_EQ(ab->isLive() + ad->isLive(), 1) << "the other inner add is gone";
    expectComesBeforeReaders(shared, readersOf(shared));
}

// R's inner operation comes from a later block than the kept one: the kept
// inner add is hoisted behind its sources so that it comes before the
// rewritten chain in another block.
TEST_F(ReassociationIfTest, SharedInnerOperationIsHoistedAcrossBlocks) {
    build();
    IrInstruction* c = leaf();
    // In the then-block: b + (a + c). In the footer: (a + b) + c.
    IrInstruction* ac = opIn(thenBlock, OP_ADD_V, {a, c});
    IrInstruction* second = opIn(thenBlock, OP_ADD_V, {b, ac});
    exportIn(thenBlock, second, 1);
    IrInstruction* ab = opIn(footer, OP_ADD_V, {a, b});
    IrInstruction* first = opIn(footer, OP_ADD_V, {ab, c});
    exportIn(footer, first, 0);
    dominators();
    const std::vector<IrInstruction*> former = readersOf(ac);
    // The selector leaf sends rows both ways.
    expectMeaningKeptOnWords(integerWords(),
                             [&] { EXPECT_TRUE(reassociateAddMulChain(*second, context)); });
    EXPECT_EQ(ac->owner, body) << "hoisted out of the branch";
    EXPECT_TRUE(first->operand(1).definition == ac || first->operand(2).definition == ac);
    expectComesBeforeReaders(ac, former);
    expectComesBeforeReaders(ac, readersOf(ac));
}

// Without use lists the partner search cannot run.
TEST_F(ReassociationTest, NothingWithoutUseLists) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* ab = add(a, b);
    IrInstruction* first = add(ab, c);
    IrInstruction* ac = add(a, c);
    IrInstruction* second = add(b, ac);
    exportValue(first);
    exportValue(second, 1);
    dominators();
    program->flags &= ~PROGRAM_USE_LISTS;
    EXPECT_FALSE(reassociateAddMulChain(*first, context));
    EXPECT_EQ(first->operand(1).definition, ab);
}

// Reassociation changes rounding on purpose: (1e30 + -1e30) + 1 is 1, but
// after the rewrite to (1e30 + 1) + -1e30 (sharing the other chain's
// 1e30 + 1) it is 0. On integer-valued inputs the two agree (tests above).
TEST_F(ReassociationTest, ReassociationIsInexactByDesign) {
    IrInstruction* big = leaf();
    IrInstruction* minusBig = leaf();
    IrInstruction* one = leaf();
    IrInstruction* cancel = add(big, minusBig);
    IrInstruction* first = add(cancel, one);
    IrInstruction* bigPlusOne = add(big, one);
    IrInstruction* second = add(minusBig, bigPlusOne);
    exportValue(first);
    exportValue(second, 1);
    dominators();
    const std::vector<float> values = {1e30f, -1e30f, 1.0f};
    const std::vector<uint32_t> before = runWith(values);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0], bitsOf(1.0f));
    ASSERT_TRUE(reassociateAddMulChain(*second, context));
    verify();
    expectUseCountsConsistent();
    const std::vector<uint32_t> after = runWith(values);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], bitsOf(0.0f)) << "the sum now cancels last";
    EXPECT_EQ(after[1], before[1]) << "the other chain is unchanged";
}

// Leaves and replaceable operands ----------------------------------------------------

TEST_F(ReassociationTest, LeafMatchComparesWhatItIsAskedTo) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    const ChainLeaf l{a, false, false, makeSelector(0, 1, 2, 3)};
    struct Case {
        const char* name;
        ChainLeaf r;
        bool compareAbs;
        bool compareNegate;
        bool matches;
        bool matchesEitherWay;
    };
    const Case cases[] = {
        {"same", {a, false, false, SWIZZLE_IDENTITY}, true, true, true, true},
        {"fewer positions used",
         {a, false, false, makeSelector(0, 4, 2, 4)},
         true,
         true,
         true,
         true},
        {"more positions used",
         {a, false, false, makeSelector(0, 1, 2, 3)},
         true,
         true,
         true,
         true},
        {"other component", {a, false, false, makeSelector(0, 0, 4, 4)}, true, true, false, false},
        {"other value", {b, false, false, SWIZZLE_IDENTITY}, true, true, false, false},
        {"abs compared", {a, false, true, SWIZZLE_IDENTITY}, true, true, false, false},
        {"abs not compared", {a, false, true, SWIZZLE_IDENTITY}, false, true, true, true},
        {"negate compared", {a, true, false, SWIZZLE_IDENTITY}, true, true, false, false},
        {"negate not compared", {a, true, false, SWIZZLE_IDENTITY}, true, false, true, true},
        {"no position used", {a, false, false, SWIZZLE_NONE}, true, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(leafMatches(l, k.r, k.compareAbs, k.compareNegate), k.matches);
        EXPECT_EQ(leavesMatch(k.r, l, k.compareAbs, k.compareNegate), k.matchesEitherWay);
    }
    // One direction only: l uses x alone, r all four.
    const ChainLeaf narrow{a, false, false, makeSelector(0, 4, 4, 4)};
    const ChainLeaf wide{a, false, false, makeSelector(0, 1, 2, 3)};
    EXPECT_FALSE(leafMatches(narrow, wide, true, true));
    EXPECT_TRUE(leafMatches(wide, narrow, true, true));
    EXPECT_TRUE(leavesMatch(narrow, wide, true, true));
}

TEST_F(ReassociationTest, ReplaceableOperands) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* once = add(a, b);
    IrInstruction* twice = add(a, b);
    IrInstruction* kept = add(a, b);
    kept->flags[0] |= INSTR_NEEDED;
    IrInstruction* partial = add(a, b);
    partial->operand(0).selector = WRITE_MASK_X;
    partial->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* u1 = add(once, b);
    IrInstruction* u2 = add(twice, twice);
    IrInstruction* u3 = add(kept, b);
    IrInstruction* u4 = add(partial, b);
    EXPECT_TRUE(isReplaceableOperand({u1, 1}, *program));
    u1->operand(1).setFlags(OPERAND_ABS, true);
    EXPECT_FALSE(isReplaceableOperand({u1, 1}, *program)) << "read with abs";
    EXPECT_FALSE(isReplaceableOperand({u2, 1}, *program)) << "two uses";
    EXPECT_FALSE(isReplaceableOperand({u3, 1}, *program)) << "needed";
    EXPECT_FALSE(isReplaceableOperand({u4, 1}, *program)) << "partial write";
}

// writeMasksCompatible: option 60 keeps a w-only write apart from others;
// the option never runs on Varrow.
TEST_F(ReassociationTest, ScalarWOption) {
    IrInstruction* a = leaf();
    IrInstruction* w = add(a, a);
    w->operand(0).selector = WRITE_MASK_W;
    IrInstruction* xyz = add(a, a);
    xyz->operand(0).selector = makeSelector(0, 0, 0, 1);
    IrInstruction* w2 = add(a, a);
    w2->operand(0).selector = WRITE_MASK_W;
    t.useTestTarget();
    EXPECT_TRUE(writeMasksCompatible(*w, *xyz, context)) << "option off";
    enable({60});
    EXPECT_FALSE(writeMasksCompatible(*w, *xyz, context));
    EXPECT_FALSE(writeMasksCompatible(*xyz, *w, context));
    EXPECT_TRUE(writeMasksCompatible(*w, *w2, context));
    EXPECT_TRUE(writeMasksCompatible(*xyz, *xyz, context));
    t.useVarrowTarget();
    EXPECT_TRUE(writeMasksCompatible(*w, *xyz, context)) << "not permitted on Varrow";
}

}  // namespace
}  // namespace zel::test
