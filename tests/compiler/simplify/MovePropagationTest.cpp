// Move propagation into users: source operands read past moves (swizzles
// composed, modifiers combined), moves that repeat their previous value,
// previous-value operands that name a move of a whole register, and MIXes
// that read a move. Every rewrite runs under the interpreter on the table of
// leaf values, with use lists kept and with hand-kept counts.
#include <gtest/gtest.h>

#include <initializer_list>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/simplify/MovePropagation.h"
#include "tests/compiler/simplify/CombineTestSupport.h"

namespace zel::test {
namespace {

constexpr Swizzle SWIZZLE_YZWX = makeSelector(1, 2, 3, 0);
constexpr Swizzle SWIZZLE_YXZW = makeSelector(1, 0, 2, 3);
constexpr Swizzle SWIZZLE_XXYY = makeSelector(0, 0, 1, 1);
constexpr WriteMask WRITE_MASK_XW = makeSelector(0, 1, 1, 0);

class MovePropagationTest : public CombineFixture {
protected:
    bool propagate(IrInstruction* user, int operandIndex) {
        bool changed = false;
        const bool answer = propagateMoveIntoUser(
            *user, operandIndex, *user->operand(operandIndex).definition, context, &changed);
        EXPECT_EQ(answer, changed);
        return answer;
    }
    int32_t propagations() const { return counter(COUNT_MOVE_PROPAGATION); }
};

// A source reads past a move: the swizzles compose and the modifiers
// combine as abs(U) or abs(M) and neg(U) xor neg(M), where the user's abs
// hides the move's negate.
TEST_F(MovePropagationTest, SourceReadsPastMoveWithModifiersCombined) {
    struct Case {
        bool negU, absU, negM, absM;
        bool negate, abs;
    };
    const Case cases[] = {
        {false, false, false, false, false, false},
        {true, false, true, false, false, false},  // -r1 with r1 = -r0 gives r0
        {true, true, true, false, true, true},     // -|r1| with r1 = -r0 gives -|r0|
        {false, true, true, true, false, true},
        {true, false, false, true, true, true},
        {false, false, true, true, true, true},
        {false, true, true, false, false, true},
    };
    for (bool lists : LIST_MODES) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << "lists " << lists << " negU " << k.negU << " absU "
                                            << k.absU << " negM " << k.negM << " absM " << k.absM);
            newProgram();
            IrInstruction* r0 = leaf();
            IrInstruction* c = leaf();
            IrInstruction* r1 = move(r0, WRITE_MASK_ALL, SWIZZLE_YZWX);
            r1->operand(1).setFlags(OPERAND_NEGATE, k.negM);
            r1->operand(1).setFlags(OPERAND_ABS, k.absM);
            IrInstruction* add = op(OP_ADD_V, {r1, c});
            add->operand(1).selector = SWIZZLE_XXYY;
            add->operand(1).setFlags(OPERAND_NEGATE, k.negU);
            add->operand(1).setFlags(OPERAND_ABS, k.absU);
            exportValue(add);
            if (!lists) dropUseLists();
            expectMeaningKeptOnWords(ruleInputWords(), [&] { EXPECT_TRUE(propagate(add, 1)); });
            EXPECT_EQ(add->operand(1).definition, r0);
            EXPECT_EQ(add->operand(1).selector, makeSelector(1, 1, 2, 2));
            EXPECT_EQ(add->operand(1).negated(), k.negate);
            EXPECT_EQ(add->operand(1).absolute(), k.abs);
            EXPECT_FALSE(r1->isLive());
            EXPECT_EQ(propagations(), 1);
        }
    }
}

// Moves that change the value beyond a copy stay, and so does everything
// when the limit word allows no (more) propagations.
TEST_F(MovePropagationTest, RefusedMovesAndTheLimitLeaveEverything) {
    enum Shape { SATURATE, SHIFT, CONSTANT_CHANNEL, KEPT, LIMIT_ZERO };
    for (Shape shape : {SATURATE, SHIFT, CONSTANT_CHANNEL, KEPT, LIMIT_ZERO}) {
        SCOPED_TRACE(shape);
        newProgram();
        t.limits.clear();
        IrInstruction* r0 = leaf();
        IrInstruction* r1 = move(r0);
        IrInstruction* add = op(OP_ADD_V, {r1, r0});
        exportValue(add);
        switch (shape) {
            case SATURATE: r1->saturate = 1; break;
            case SHIFT: r1->outputShift = 1; break;
            case CONSTANT_CHANNEL: r1->operand(0).selector = makeSelector(0, 0, 0, MASK_ONE); break;
            case KEPT: r1->flags[0] |= INSTR_KEEP; break;
            case LIMIT_ZERO: t.limits.push_back({LIMIT_MOVE_PROPAGATIONS, 0}); break;
        }
        EXPECT_FALSE(propagate(add, 1));
        EXPECT_EQ(add->operand(1).definition, r1);
        EXPECT_EQ(add->operand(1).selector, SWIZZLE_IDENTITY);
        EXPECT_TRUE(r1->isLive());
        EXPECT_EQ(r1->useCount(*program), 1);
        EXPECT_EQ(propagations(), 0);
        expectUseCountsConsistent();
    }
}

// The limit counts propagations of every kind in the program.
TEST_F(MovePropagationTest, LimitBoundsThePropagationsOfTheProgram) {
    t.limits.push_back({LIMIT_MOVE_PROPAGATIONS, 1});
    IrInstruction* r0 = leaf();
    IrInstruction* r1 = move(r0);
    IrInstruction* a = op(OP_ADD_V, {r1, r0});
    IrInstruction* b = op(OP_MUL_V, {r1, r0});
    exportValue(a);
    exportValue(b, 1);
    expectMeaningKeptOnWords(ruleInputWords(), [&] {
        EXPECT_TRUE(propagate(a, 1));
        EXPECT_FALSE(propagate(b, 1));
    });
    EXPECT_EQ(b->operand(1).definition, r1);
    EXPECT_TRUE(r1->isLive());
    EXPECT_EQ(propagations(), 1);
}

// p writes zw over r0, m moves r0 into xy over p: m is p, so each reader of
// m reads p, and m goes with its last reader.
TEST_F(MovePropagationTest, MoveRepeatingItsPreviousValueIsReplacedByIt) {
    for (bool lists : LIST_MODES) {
        SCOPED_TRACE(lists);
        newProgram();
        IrInstruction* r0 = leaf();
        IrInstruction* k = leaf();
        IrInstruction* p = op(OP_ADD_V, {r0, k});
        p->operand(0).selector = WRITE_MASK_ZW;
        overPrevious(p, r0);
        IrInstruction* m = move(r0, WRITE_MASK_XY);
        overPrevious(m, p);
        IrInstruction* add = op(OP_ADD_V, {m, k});
        IrInstruction* e = exportValue(m, 1);
        exportValue(add);
        if (!lists) dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            EXPECT_TRUE(propagate(add, 1));
            EXPECT_TRUE(m->isLive());
            EXPECT_TRUE(propagate(e, 1));
        });
        EXPECT_EQ(add->operand(1).definition, p);
        EXPECT_EQ(e->operand(1).definition, p);
        EXPECT_FALSE(m->isLive());
        EXPECT_EQ(propagations(), 2);
    }
}

// When p writes a channel m writes too, m is not p: the source case reads
// through p's own move of the same value instead, or nothing happens.
TEST_F(MovePropagationTest, OverlappingPreviousWriteIsNoRepeat) {
    IrInstruction* r0 = leaf();
    IrInstruction* k = leaf();
    IrInstruction* p = op(OP_ADD_V, {r0, k});
    p->operand(0).selector = makeSelector(1, 0, 0, 0);
    overPrevious(p, r0);
    IrInstruction* m = move(r0, WRITE_MASK_XY);
    overPrevious(m, p);
    IrInstruction* add = op(OP_ADD_V, {m, k});
    exportValue(add);
    EXPECT_FALSE(propagate(add, 1));
    EXPECT_EQ(add->operand(1).definition, m);
    expectUseCountsConsistent();
}

// A move over a previous move of the same value reads the previous move's
// selectors where it writes nothing; a move over its own source reads that
// source's components there.
TEST_F(MovePropagationTest, MoveOverPreviousMoveOfTheSameValue) {
    for (bool sameSource : {true, false}) {
        SCOPED_TRACE(sameSource);
        newProgram();
        IrInstruction* r0 = leaf();
        IrInstruction* k = leaf();
        IrInstruction* previous = r0;
        if (!sameSource) {
            previous = move(r0, WRITE_MASK_ALL, SWIZZLE_WWWW);
            previous->operand(1).setFlags(OPERAND_NEGATE, true);
        }
        IrInstruction* m = move(r0, WRITE_MASK_XY, SWIZZLE_YXZW);
        m->operand(1).setFlags(OPERAND_NEGATE, !sameSource);
        overPrevious(m, previous);
        IrInstruction* add = op(OP_ADD_V, {m, k});
        exportValue(add);
        dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(), [&] { EXPECT_TRUE(propagate(add, 1)); });
        EXPECT_EQ(add->operand(1).definition, r0);
        EXPECT_EQ(add->operand(1).selector, sameSource ? SWIZZLE_YXZW : makeSelector(1, 0, 3, 3));
        EXPECT_EQ(add->operand(1).negated(), !sameSource);
    }
}

// The previous-value operand of a user names a move of a whole register.
TEST_F(MovePropagationTest, PreviousValueOperandReadsTheMovedRegister) {
    enum Shape {
        SHARED_MOVE,        // the move has another reader: it stays
        SINGLE_MOVES,       // mov r.x, r0 then mov r.y, r0 over it: one move
        SINGLE_MOVES_ZZZZ,  // the same where the user's swizzle reads z at x
        OTHER_USER,         // the user computes something else over it
    };
    for (bool lists : LIST_MODES) {
        for (Shape shape : {SHARED_MOVE, SINGLE_MOVES, SINGLE_MOVES_ZZZZ, OTHER_USER}) {
            SCOPED_TRACE(testing::Message() << "lists " << lists << " shape " << shape);
            newProgram();
            // A computed value: the register a previous value may name.
            IrInstruction* r0 = op(OP_ADD_V, {leaf(), leaf()});
            IrInstruction* k = leaf();
            IrInstruction* m = move(
                r0, shape == SHARED_MOVE || shape == OTHER_USER ? WRITE_MASK_ALL : WRITE_MASK_X);
            IrInstruction* user =
                shape == OTHER_USER || shape == SHARED_MOVE
                    ? op(OP_ADD_V, {r0, k})
                    : move(r0, WRITE_MASK_Y,
                           shape == SINGLE_MOVES_ZZZZ ? SWIZZLE_ZZZZ : SWIZZLE_IDENTITY);
            if (shape == SINGLE_MOVES_ZZZZ) user->operand(1).selector = makeSelector(2, 1, 2, 2);
            if (shape == SHARED_MOVE || shape == OTHER_USER)
                user->operand(0).selector = WRITE_MASK_Z;
            overPrevious(user, m);
            IrInstruction* e = exportValue(user);
            e->operand(0).selector = shape == SINGLE_MOVES || shape == SINGLE_MOVES_ZZZZ
                                         ? WRITE_MASK_XY
                                         : WRITE_MASK_ALL;
            e->operand(1).selector = shape == SINGLE_MOVES || shape == SINGLE_MOVES_ZZZZ
                                         ? makeSelector(0, 1, 4, 4)
                                         : SWIZZLE_IDENTITY;
            if (shape == SHARED_MOVE) exportValue(m, 1);
            if (!lists) dropUseLists();
            const int index = user->srcCount;
            expectMeaningKeptOnWords(ruleInputWords(),
                                     [&] { EXPECT_TRUE(propagate(user, index)); });
            EXPECT_EQ(m->isLive(), shape == SHARED_MOVE);
            EXPECT_EQ(propagations(), 1);
            if (shape == SINGLE_MOVES || shape == SINGLE_MOVES_ZZZZ) {
                EXPECT_FALSE(user->hasPreviousValue());
                EXPECT_EQ(user->operand(0).selector, WRITE_MASK_XY);
                EXPECT_EQ(selectorByte(user->operand(1).selector, 0), 0);
            } else {
                EXPECT_EQ(user->operand(user->srcCount).definition, r0);
            }
        }
    }
}

// A fetch keeps a move of a constant-file register; a move of a temporary
// goes.
TEST_F(MovePropagationTest, FetchKeepsMoveOfConstantFileRegister) {
    for (bool constant : {true, false}) {
        SCOPED_TRACE(constant);
        newProgram();
        IrInstruction* coordinate = leaf();
        if (constant) coordinate->operand(0).kind = REGTYPE_C;
        IrInstruction* m = move(coordinate);
        IrInstruction* fetch = op(OP_VFETCH, {m});
        exportValue(fetch);
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_EQ(propagate(fetch, 1), !constant); });
        EXPECT_EQ(fetch->operand(1).definition, constant ? m : coordinate);
    }
}

// A phi reads past a move only of an unmodified whole value.
TEST_F(MovePropagationTest, PhiReadsPastPlainMovesOnly) {
    enum Shape { PLAIN, SWIZZLED, NEGATED };
    for (Shape shape : {PLAIN, SWIZZLED, NEGATED}) {
        SCOPED_TRACE(shape);
        newProgram();
        // A second block after the body, whose phi reads the body's move.
        Block* join = Block::create(context);
        program->insertBlockAfter(body, join);
        body->removeEdge(program->exit);
        body->addEdge(join);
        join->addEdge(program->exit);
        IrInstruction* r0 = leaf();
        IrInstruction* k = leaf();
        IrInstruction* value = op(OP_ADD_V, {r0, k});
        IrInstruction* m =
            move(value, WRITE_MASK_ALL, shape == SWIZZLED ? SWIZZLE_YXZW : SWIZZLE_IDENTITY);
        m->operand(1).setFlags(OPERAND_NEGATE, shape == NEGATED);
        IrInstruction* phi = phiIn(join, {m});
        exportIn(join, phi, 0);
        dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_EQ(propagate(phi, 1), shape == PLAIN); });
        EXPECT_EQ(phi->operand(1).definition, shape == PLAIN ? value : m);
    }
}

// An output write that reads components its move leaves unwritten loses
// only those channels, and only when the fold happens. T writes xyz: a
// write of x and w keeps x (w carried nothing); a write of w alone has
// nothing left and stays as it is. The packed comparison of the channel
// words would give the write xyz in both, writing y and z it never wrote.
TEST_F(MovePropagationTest, OutputWriteDropsOnlyUnsuppliedChannels) {
    for (WriteMask written : {WRITE_MASK_XW, WRITE_MASK_W}) {
        SCOPED_TRACE(written);
        newProgram();
        IrInstruction* r0 = leaf();
        IrInstruction* m = move(r0, WRITE_MASK_XYZ, SWIZZLE_YZWX);
        IrInstruction* out = move(m, written);
        out->makeOutputWrite(context, REGTYPE_EC, 0);
        const bool folds = written == WRITE_MASK_XW;
        expectMeaningKeptOnWords(ruleInputWords(), [&] { EXPECT_EQ(propagate(out, 1), folds); });
        EXPECT_EQ(out->operand(0).selector, folds ? WRITE_MASK_X : WRITE_MASK_W);
        EXPECT_EQ(out->operand(1).definition, folds ? r0 : m);
    }
}

// Through a MIX: the MIX reads the move's source, selectors composed; a
// component the move does not write, or a modified move, is refused.
TEST_F(MovePropagationTest, MixReadsPastTheMove) {
    enum Shape { PLAIN, UNWRITTEN, ABS, NEGATED };
    for (bool lists : LIST_MODES) {
        for (Shape shape : {PLAIN, UNWRITTEN, ABS, NEGATED}) {
            SCOPED_TRACE(testing::Message() << "lists " << lists << " shape " << shape);
            newProgram();
            IrInstruction* r0 = leaf();
            IrInstruction* k = leaf();
            IrInstruction* literal = floatLiteral(1.0f, -0.0f, 2.5f, 8.0f);
            IrInstruction* m =
                move(r0, shape == UNWRITTEN ? WRITE_MASK_X : WRITE_MASK_XY, SWIZZLE_YZWX);
            m->operand(1).setFlags(OPERAND_ABS, shape == ABS);
            m->operand(1).setFlags(OPERAND_NEGATE, shape == NEGATED);
            IrInstruction* w = mix(m, makeSelector(1, 0, 4, 4), literal, makeSelector(4, 4, 2, 1));
            IrInstruction* add = op(OP_ADD_V, {w, k});
            exportValue(add);
            if (!lists) dropUseLists();
            const bool folds = shape == PLAIN;
            if (folds) {
                expectMeaningKeptOnWords(ruleInputWords(), [&] { EXPECT_TRUE(propagate(add, 1)); });
            } else {
                EXPECT_FALSE(propagate(add, 1));
                expectUseCountsConsistent();
            }
            EXPECT_EQ(w->operand(1).definition, folds ? r0 : m);
            EXPECT_EQ(m->isLive(), !folds);
            if (folds) {
                EXPECT_EQ(w->operand(1).selector, makeSelector(2, 1, 4, 4));
            }
        }
    }
}

// Through a MIX whose move reads another MIX: the outer MIX reads the inner
// MIX's value and takes the inner literals' values from literal sources of
// its own; a MIX with another reader is copied for this user first.
TEST_F(MovePropagationTest, MixOverMoveOfMixTakesTheInnerLiterals) {
    for (bool shared : {false, true}) {
        for (bool lists : LIST_MODES) {
            SCOPED_TRACE(testing::Message() << "shared " << shared << " lists " << lists);
            newProgram();
            IrInstruction* r0 = leaf();
            IrInstruction* k = leaf();
            IrInstruction* innerLiteral = floatLiteral(3.0f, -0.0f, 5.0f, 6.0f);
            IrInstruction* outerLiteral = floatLiteral(7.0f, 5.0f, 0.0f, 10.0f);
            // inner = (r0.x, 0-literal y = -0.0, r0.w, literal z = 5.0)
            IrInstruction* inner =
                mix(r0, makeSelector(0, 4, 3, 4), innerLiteral, makeSelector(4, 1, 4, 2));
            // m = inner.wzyx
            IrInstruction* m = move(inner, WRITE_MASK_ALL, makeSelector(3, 2, 1, 0));
            // outer = (m.x, m.y, m.z, literal w)
            IrInstruction* outer =
                mix(m, makeSelector(0, 1, 2, 4), outerLiteral, makeSelector(4, 4, 4, 3));
            IrInstruction* add = op(OP_ADD_V, {outer, k});
            exportValue(add);
            if (shared) exportValue(outer, 1);
            if (!lists) dropUseLists();
            expectMeaningKeptOnWords(ruleInputWords(), [&] { EXPECT_TRUE(propagate(add, 1)); });
            // x: m.x = inner.w, the inner literal's 5.0, which the outer literal
            // holds at y; y: m.y = inner.z = r0.w; z: m.z = inner.y, -0.0,
            // which needs a literal of its own (the outer +0.0 is another value);
            // w: the outer literal's own.
            IrInstruction* now = add->operand(1).definition;
            EXPECT_EQ(now == outer, !shared);
            EXPECT_EQ(now->operand(1).definition, r0);
            EXPECT_EQ(now->operand(1).selector, makeSelector(4, 3, 4, 4));
            EXPECT_EQ(now->operand(2).selector, makeSelector(1, 4, 4, 3));
            ASSERT_EQ(now->srcCount, 3);
            EXPECT_EQ(now->operand(3).selector, makeSelector(4, 4, 2, 4));
            EXPECT_EQ(m->isLive(), shared);
            if (shared) {
                EXPECT_EQ(outer->operand(1).definition, m);
            }
        }
    }
}

}  // namespace
}  // namespace zel::test
