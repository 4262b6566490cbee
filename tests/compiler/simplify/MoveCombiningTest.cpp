// Combining around moves: saturate and shift moved into the definitions,
// source modifiers pushed into them, a dot product narrowed to its reader's
// channels, a definition narrowed to one component (option 60), a swizzle
// folded into a fetch (option 68) and a definition folded into the move.
// Every rewrite runs under the interpreter on a table of leaf values, with
// use lists kept and with hand-kept counts (the mode the combining walk
// runs these in).
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/simplify/MoveCombining.h"
#include "tests/compiler/simplify/CombineTestSupport.h"

namespace zel::test {
namespace {

constexpr Swizzle SWIZZLE_ZYX = makeSelector(2, 1, 0, 4);
constexpr Swizzle SWIZZLE_YYY = makeSelector(1, 1, 1, 4);
constexpr Swizzle SWIZZLE_X_AT_Y = makeSelector(4, 0, 4, 4);

constexpr uint32_t INSTR_NOT_FOLDED_INTO_MOVE = 0x80000000u;

class MoveCombiningTest : public CombineFixture {
protected:
    // A texture fetch of resource 0 at `coordinates`, selecting its result
    // in x, y, z, w order.
    IrInstruction* fetch(IrInstruction* coordinates) {
        IrInstruction* f = emit(OP_SAMPLE_102);
        link(f, 1, coordinates);
        f->operand(0).selector = WRITE_MASK_ALL;
        f->perChannel[1] = 0;
        f->perChannel[5] = SWIZZLE_IDENTITY;
        return f;
    }
    // An export of the channels of `mask` of `value`.
    IrInstruction* exportMasked(IrInstruction* value, int32_t n, WriteMask mask) {
        IrInstruction* e = exportIn(body, value, n, identitySwizzleForMask(mask));
        e->operand(0).selector = mask;
        return e;
    }
    // A property record for `opcode` on the test target.
    void setProperty(uint32_t opcode, uint32_t flags, int32_t opcodeClass = 0) {
        if (t.target.properties.size() <= opcode) t.target.properties.resize(opcode + 1);
        t.target.properties[opcode] = {flags, 0, static_cast<int32_t>(opcode), -1, opcodeClass};
    }
    bool combineMove(IrInstruction* x) {
        bool changed = true;
        return combineAroundMove(*x, context, &changed);
    }
};

// The words for a negation pushed into a multiply: no NaN (the product of
// a negated factor and a NaN is that NaN, where the negated product is its
// flip; NaN signs carry no meaning) and no zeros (a zero factor gives +0.0,
// so -(x * 0) = -0.0 becomes +0.0: the sign of a zero only, as written).
std::vector<uint32_t> wordsForNegatedProduct() {
    return ruleInputWordsWithout([](uint32_t w) { return isNaNWord(w) || isZeroWord(w); });
}

// Saturate and shift ---------------------------------------------------------

// Saturate moves into a single-use definition; it stays when the move
// negates or takes the abs of its source (clamping does not commute with
// either), when the definition has another reader, or when the target
// refuses it.
TEST_F(MoveCombiningTest, SaturateMovesIntoSingleUseDefinition) {
    struct Case {
        const char* name;
        uint32_t modifiers;
        bool secondReader;
        bool targetAccepts;
        bool moves;
    };
    const Case cases[] = {
        {"plain", 0, false, true, true},
        {"negated source", OPERAND_NEGATE, false, true, false},
        {"abs source", OPERAND_ABS, false, true, false},
        {"second reader", 0, true, true, false},
        {"target refuses", 0, false, false, false},
    };
    for (bool lists : LIST_MODES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(lists ? "use lists" : "hand-kept counts");
            newProgram();
            t.target.saturateInto = c.targetAccepts;
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* add = binary(OP_ADD_V, a, b);
            IrInstruction* x = move(add);
            x->operand(1).modifiers |= c.modifiers;
            x->saturate = 1;
            exportValue(x);
            if (c.secondReader) exportValue(add, 1);
            setMode(lists);
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_EQ(moveSaturateShiftIntoDefinitions(*x, context), c.moves);
            });
            EXPECT_EQ(add->saturate, c.moves ? 1 : 0);
            EXPECT_EQ(x->saturate, c.moves ? 0 : 1);
            EXPECT_EQ(counter(COUNT_SATURATE_INTO_DEFINITION), c.moves ? 1 : 0);
        }
    }
}

// A shift of 1 on a move over a partial-write chain moves into every
// member or into none (test target, shifts -3..3).
TEST_F(MoveCombiningTest, ShiftMovesIntoWholeChainOrNone) {
    struct Case {
        const char* name;
        int32_t memberShift;
        bool memberSaturates;
        bool secondReader;
        bool moves;
    };
    const Case cases[] = {
        {"plain members", 0, false, false, true},
        {"members already shifted up", 1, false, false, true},
        {"a member saturates", 0, true, false, false},
        {"a member has a second reader", 0, false, true, false},
        {"the sum leaves the range", 3, false, false, false},
    };
    for (bool lists : LIST_MODES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(lists ? "use lists" : "hand-kept counts");
            newProgram();
            t.useTestTarget();
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* low = binary(OP_MUL_V, a, b, WRITE_MASK_XY);
            IrInstruction* high = binary(OP_ADD_V, a, b, WRITE_MASK_ZW);
            overPrevious(high, low);
            high->outputShift = c.memberShift;
            high->saturate = c.memberSaturates ? 1 : 0;
            IrInstruction* x = move(high);
            x->outputShift = 1;
            exportValue(x);
            if (c.secondReader) exportMasked(low, 1, WRITE_MASK_XY);
            setMode(lists);
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_EQ(moveSaturateShiftIntoDefinitions(*x, context), c.moves);
            });
            EXPECT_EQ(x->outputShift, c.moves ? 0 : 1);
            EXPECT_EQ(low->outputShift, c.moves ? 1 : 0);
            EXPECT_EQ(high->outputShift, c.memberShift + (c.moves ? 1 : 0));
            EXPECT_EQ(counter(COUNT_SHIFT_INTO_DEFINITION), c.moves ? 2 : 0);
        }
    }
}

// On the Varrow answers only shift code 0 is accepted: a saturate moves, a
// shift of 1 over plain members does not (1 is refused), and neither does
// it over a member shifted by -1 (the sum 0 would be accepted, but scaling
// down and then up is not the identity for a denormal, see below).
TEST_F(MoveCombiningTest, VarrowAnswersMoveSaturateButNoShift) {
    struct Case {
        const char* name;
        int32_t moveShift;
        uint8_t moveSaturate;
        int32_t memberShift;
        bool moves;
    };
    const Case cases[] = {
        {"saturate", 0, 1, 0, true},
        {"shift 1", 1, 0, 0, false},
        {"shift 1 over a member at -1", 1, 0, -1, false},
        {"saturate and shift 1", 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        t.useVarrowTarget();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* add = binary(OP_ADD_V, a, b);
        add->outputShift = c.memberShift;
        IrInstruction* x = move(add);
        x->outputShift = c.moveShift;
        x->saturate = c.moveSaturate;
        exportValue(x);
        dropUseLists();
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            EXPECT_EQ(moveSaturateShiftIntoDefinitions(*x, context), c.moves);
        });
        EXPECT_EQ(x->outputShift, c.moveShift);
        EXPECT_EQ(add->outputShift, c.memberShift);
    }
}

// Why shifts of opposite directions are not combined: (v * 0.5) * 2 is not
// v for the smallest denormal, and (v * 2) * 0.5 is not v near the top of
// the range. Built by hand in the form the combined shift would give, the
// interpreter tells the two apart; the transform leaves such a chain alone.
TEST_F(MoveCombiningTest, OppositeShiftsAreNotCombined) {
    struct Case {
        int32_t inner;
        int32_t outer;
        uint32_t word;
    };
    const Case cases[] = {{-1, 1, 0x00000001u}, {1, -1, 0x7F000000u}};
    for (const Case& c : cases) {
        newProgram();
        t.useTestTarget();
        IrInstruction* a = leaf();
        IrInstruction* m = move(a);
        m->outputShift = c.inner;
        IrInstruction* x = move(m);
        x->outputShift = c.outer;
        exportValue(x);
        const std::vector<uint32_t> words = {c.word};
        const auto before = runTableOn(words);
        // The combined form: one move with the summed shift (0).
        m->outputShift = c.inner + c.outer;
        x->outputShift = 0;
        const auto combined = runTableOn(words);
        EXPECT_FALSE(sameOutputs(before[0], combined[0], nullptr)) << "word " << c.word;
        m->outputShift = c.inner;
        x->outputShift = c.outer;
        dropUseLists();
        expectMeaningKeptOnWords(
            ruleInputWords(), [&] { EXPECT_FALSE(moveSaturateShiftIntoDefinitions(*x, context)); });
        EXPECT_EQ(x->outputShift, c.outer);
    }
}

// Source modifiers ---------------------------------------------------------------

// What a negated or abs move leaves in its definition, by the definition's
// kind. The multiply of x and -y under a negated move becomes (-x) * (-y):
// the first factor's negate flips and the second keeps its own.
TEST_F(MoveCombiningTest, ModifiersPushedIntoDefinitions) {
    enum Shape { MULTIPLY, SELECTING_ADD, SELECT, RECIPROCAL, MOVE };
    struct Case {
        const char* name;
        Shape shape;
        uint32_t moveModifiers;
        uint32_t source1Before, source2Before;
        uint32_t source1After, source2After;
        // The pushed form differs from the original only in the sign of a
        // zero result (listed in the transform's notes): rows with zeros
        // are left out.
        bool zeroSignOnly;
    };
    constexpr uint32_t N = OPERAND_NEGATE;
    constexpr uint32_t A = OPERAND_ABS;
    const Case cases[] = {
        // -(x * 0) is -0.0, (-x) * 0 is +0.0 (a zero factor gives +0.0).
        {"neg of x * -y", MULTIPLY, N, 0, N, N, N, true},
        {"neg of -x * y", MULTIPLY, N, N, 0, 0, 0, true},
        {"abs of -x * y", MULTIPLY, A, N, 0, A, A, false},
        {"neg abs of x * -y", MULTIPLY, N | A, 0, N, N | A, A, true},
        // -(a + 0.0) is -0.0 for a zero a, (-a) + 0.0 is +0.0.
        {"neg of a selecting add", SELECTING_ADD, N, 0, 0, N, 0, true},
        {"abs of a selecting add", SELECTING_ADD, A, N, 0, A, A, false},
        {"neg of a select", SELECT, N, 0, N, N, 0, false},
        {"neg abs of a select", SELECT, N | A, 0, N, N | A, N | A, false},
        {"neg of a reciprocal", RECIPROCAL, N, 0, 0, N, 0, false},
        {"abs of a reciprocal", RECIPROCAL, A, N, 0, A, 0, false},
        {"neg of a move", MOVE, N, N, 0, 0, 0, false},
        {"neg abs of a move", MOVE, N | A, 0, 0, N | A, 0, false},
    };
    for (bool lists : LIST_MODES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(lists ? "use lists" : "hand-kept counts");
            newProgram();
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* e = nullptr;
            int first = 1;
            // A negation moved into a factor gives a NaN result the sign
            // of the NaN factor instead of its flip: multiplies run
            // without NaN rows.
            const bool dropNaN = c.shape == MULTIPLY;
            const bool dropZeros = c.zeroSignOnly || c.shape == RECIPROCAL;
            switch (c.shape) {
                case MULTIPLY: e = binary(OP_MUL_V, a, b); break;
                case SELECTING_ADD:
                    // a + 0.0: the literal is the add's zero source, which
                    // keeps no negate (the sign of a zero result only).
                    e = binary(OP_ADD_V, a, floatLiteral(0.0f));
                    break;
                case SELECT: {
                    IrInstruction* condition = leaf();
                    e = emit(OP_CNDE_V);
                    link(e, 1, condition);
                    link(e, 2, a);
                    link(e, 3, b);
                    first = 2;
                    break;
                }
                case RECIPROCAL:
                    // 1 / +0.0 has no value in the interpreter: no zeros.
                    e = move(a);
                    e->changeOpcode(OP_RECIP_IEEE_S, context);
                    break;
                case MOVE: e = move(a); break;
            }
            e->operand(first).modifiers |= c.source1Before;
            if (c.shape != RECIPROCAL && c.shape != MOVE)
                e->operand(first + 1).modifiers |= c.source2Before;
            IrInstruction* x = move(e);
            x->operand(1).modifiers |= c.moveModifiers;
            exportValue(x);
            setMode(lists);
            const std::vector<uint32_t> words = ruleInputWordsWithout([&](uint32_t w) {
                return (dropNaN && isNaNWord(w)) || (dropZeros && isZeroWord(w));
            });
            expectMeaningKeptOnWords(
                words, [&] { EXPECT_TRUE(pushSourceModifiersIntoDefinitions(*x, context)); });
            EXPECT_EQ(x->operand(1).modifiers & (N | A), 0u);
            EXPECT_EQ(e->operand(first).modifiers & (N | A), c.source1After);
            if (c.shape != RECIPROCAL && c.shape != MOVE) {
                EXPECT_EQ(e->operand(first + 1).modifiers & (N | A), c.source2After);
            }
        }
    }
}

// Nothing is pushed when any instruction on the way fails: an add of two
// non-zero values, a definition with a second reader, a saturating one,
// one that accepts no modifiers.
TEST_F(MoveCombiningTest, ModifiersStayWhenADefinitionRefuses) {
    enum Refusal { PLAIN_ADD, SECOND_READER, SATURATES, MAXIMUM };
    const Refusal refusals[] = {PLAIN_ADD, SECOND_READER, SATURATES, MAXIMUM};
    for (bool lists : LIST_MODES) {
        for (Refusal r : refusals) {
            SCOPED_TRACE(static_cast<int>(r));
            newProgram();
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* e = binary(r == PLAIN_ADD ? OP_ADD_V
                                      : r == MAXIMUM ? OP_MAX_V
                                                     : OP_MUL_V,
                                      a, b);
            if (r == SATURATES) e->saturate = 1;
            IrInstruction* x = move(e);
            x->operand(1).modifiers |= OPERAND_NEGATE;
            exportValue(x);
            if (r == SECOND_READER) exportValue(e, 1);
            setMode(lists);
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_FALSE(pushSourceModifiersIntoDefinitions(*x, context));
            });
            EXPECT_TRUE(x->operand(1).negated());
            EXPECT_EQ(e->operand(1).modifiers & OPERAND_NEGATE, 0u);
            EXPECT_EQ(counter(COUNT_MODIFIERS_INTO_DEFINITION), 0);
        }
    }
}

// Over a partial-write chain each component goes to the instruction that
// writes it, following the previous value's swizzle.
TEST_F(MoveCombiningTest, ModifiersFollowThePartialWriteChain) {
    for (bool lists : LIST_MODES) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* low = binary(OP_MUL_V, a, b, WRITE_MASK_XY);
        IrInstruction* high = move(b, WRITE_MASK_ZW);
        overPrevious(high, low);
        IrInstruction* x = move(high, WRITE_MASK_ALL, makeSelector(3, 0, 1, 2));
        x->operand(1).modifiers |= OPERAND_NEGATE;
        exportValue(x);
        setMode(lists);
        expectMeaningKeptOnWords(wordsForNegatedProduct(), [&] {
            EXPECT_TRUE(pushSourceModifiersIntoDefinitions(*x, context));
        });
        EXPECT_TRUE(low->operand(1).negated());
        EXPECT_TRUE(high->operand(1).negated());
        EXPECT_FALSE(x->operand(1).negated());
        EXPECT_EQ(counter(COUNT_MODIFIERS_INTO_DEFINITION), 3);
    }
}

// The component read through a partial write's previous value is the one
// its previous-value swizzle selects: x of the last write is y of the one
// before, so that one takes the negate, not the one writing x further down.
TEST_F(MoveCombiningTest, ModifiersFollowThePreviousValueSwizzle) {
    for (bool lists : LIST_MODES) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* bottom = binary(OP_MUL_V, a, b, WRITE_MASK_X);
        IrInstruction* middle = move(b, WRITE_MASK_Y);
        overPrevious(middle, bottom);
        IrInstruction* top = move(a, WRITE_MASK_ZW);
        overPrevious(top, middle, makeSelector(1, 1, 4, 4));
        IrInstruction* x = move(top, WRITE_MASK_X, SWIZZLE_X);
        x->operand(1).modifiers |= OPERAND_NEGATE;
        exportMasked(x, 0, WRITE_MASK_X);
        setMode(lists);
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            EXPECT_TRUE(pushSourceModifiersIntoDefinitions(*x, context));
        });
        EXPECT_TRUE(middle->operand(1).negated());
        EXPECT_FALSE(bottom->operand(1).negated());
    }
}

// A reciprocal of the literal +0.0 still takes the negate: 1 / -0.0 is
// -inf, the negation of 1 / +0.0, where leaving the literal alone would
// turn -inf into +inf. (The interpreter gives 1 / +0.0 no value, so this
// is checked on the instruction.)
TEST_F(MoveCombiningTest, NegatedReciprocalOfZeroLiteralNegatesTheLiteral) {
    IrInstruction* e = move(floatLiteral(0.0f));
    e->changeOpcode(OP_RECIP_IEEE_S, context);
    IrInstruction* x = move(e);
    x->operand(1).modifiers |= OPERAND_NEGATE;
    exportValue(x);
    dropUseLists();
    EXPECT_TRUE(pushSourceModifiersIntoDefinitions(*x, context));
    EXPECT_TRUE(e->operand(1).negated());
    EXPECT_FALSE(x->operand(1).negated());
}

// A negated move of the literal 0.0 becomes a move of +0.0: the literal
// takes no negate, so -0.0 turns into +0.0 (the sign of a zero only, as
// the transform is written).
TEST_F(MoveCombiningTest, NegatedMoveOfZeroLiteralLosesTheZeroSign) {
    for (bool lists : LIST_MODES) {
        newProgram();
        IrInstruction* e = move(floatLiteral(0.0f));
        IrInstruction* x = move(e);
        x->operand(1).modifiers |= OPERAND_NEGATE;
        exportValue(x);
        setMode(lists);
        IrInterpreter before(context);
        const InterpreterResult r0 = before.run(*program);
        ASSERT_TRUE(r0.ok);
        EXPECT_EQ(r0.outputs[0].value.words[0], 0x80000000u);
        EXPECT_TRUE(pushSourceModifiersIntoDefinitions(*x, context));
        expectUseCountsConsistent();
        EXPECT_FALSE(e->operand(1).negated());
        IrInterpreter after(context);
        const InterpreterResult r1 = after.run(*program);
        ASSERT_TRUE(r1.ok);
        EXPECT_EQ(r1.outputs[0].value.words[0], 0x00000000u);
    }
}

// Component-selecting adds: at most one source is not zero in every
// written component; zeros are defined literal components of either sign,
// also read through a MIX.
TEST_F(MoveCombiningTest, ComponentSelectingAdd) {
    struct Case {
        const char* name;
        int build;
        bool selecting;
    };
    const Case cases[] = {
        {"value + 0.0", 0, true},
        {"value + -0.0", 1, true},
        {"value + value", 2, false},
        {"value + 1.0", 3, false},
        {"value + MIX of zeros", 4, true},
        {"value + MIX of the value", 5, false},
        {"disjoint halves", 6, true},
        {"halves overlapping in y", 7, false},
        {"multiply", 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* e = nullptr;
        switch (c.build) {
            case 0: e = binary(OP_ADD_V, a, floatLiteral(0.0f)); break;
            case 1: e = binary(OP_ADD_V, a, floatLiteral(-0.0f)); break;
            case 2: e = binary(OP_ADD_V, a, leaf()); break;
            case 3: e = binary(OP_ADD_V, a, floatLiteral(1.0f)); break;
            case 4:
                e = binary(OP_ADD_V, a,
                           mix(leaf(), SWIZZLE_NONE, floatLiteral(0.0f), SWIZZLE_IDENTITY));
                break;
            case 5:
                e = binary(OP_ADD_V, a,
                           mix(leaf(), SWIZZLE_IDENTITY, floatLiteral(0.0f), SWIZZLE_NONE));
                break;
            case 6: {
                // x, y from a; z, w from b: the other side reads 0.0 there.
                IrInstruction* l = floatLiteral(0.0f, 0.0f, 0.0f, 0.0f);
                IrInstruction* m1 = mix(a, SWIZZLE_XY, l, SWIZZLE_ZW);
                IrInstruction* m2 = mix(leaf(), SWIZZLE_ZW, l, SWIZZLE_XY);
                e = binary(OP_ADD_V, m1, m2);
                break;
            }
            case 7: {
                IrInstruction* l = floatLiteral(0.0f, 0.0f, 0.0f, 0.0f);
                IrInstruction* m1 = mix(a, SWIZZLE_XY, l, SWIZZLE_ZW);
                IrInstruction* m2 = mix(leaf(), makeSelector(4, 1, 2, 3), l, SWIZZLE_X);
                e = binary(OP_ADD_V, m1, m2);
                break;
            }
            case 8: e = binary(OP_MUL_V, a, floatLiteral(0.0f)); break;
        }
        EXPECT_EQ(isComponentSelectingAdd(*e), c.selecting);
    }
}

// The definitions that take pushed modifiers.
TEST_F(MoveCombiningTest, AcceptsPushedModifiers) {
    struct Case {
        uint32_t opcode;
        bool accepts;
    };
    const Case cases[] = {
        {OP_MUL_V, true},
        {OP_CNDE_V, true},
        {OP_CNDGTE_V, true},
        {OP_CNDGT_V, true},
        {OP_MOV, true},
        {OP_RECIP_CLAMP_S, true},
        {OP_RECIP_FF_S, true},
        {OP_RECIP_IEEE_S, true},
        {OP_MAX_V, false},
        {OP_MULADD_V, false},
        {OP_RECIPSQ_IEEE_S, false},
        {OP_ADD_V, false},
    };
    for (const Case& c : cases) {
        newProgram();
        IrInstruction* e = emit(c.opcode);
        link(e, 1, leaf());
        if (e->srcCount >= 2) link(e, 2, leaf());
        EXPECT_EQ(acceptsPushedModifiers(*e, context), c.accepts) << e->descriptor->name();
    }
}

// A dot product read through one replicated component takes the move's
// write mask, and the move reads it through the identity. Only for an
// opcode the target calls a vector-ALU dot product: the Varrow property of
// the dot products (cross-component) keeps them out.
TEST_F(MoveCombiningTest, DotProductTakesTheMovesChannels) {
    struct Case {
        const char* name;
        uint32_t flags;
        WriteMask mask;
        Swizzle swizzle;
        bool narrows;
    };
    constexpr uint32_t VECTOR_DOT = OPCODE_VECTOR_UNIT | OPCODE_DOT_PRODUCT;
    const Case cases[] = {
        {"xyz through yyy", VECTOR_DOT, WRITE_MASK_XYZ, SWIZZLE_YYY, true},
        {"Varrow dot property", 0x1cb, WRITE_MASK_XYZ, SWIZZLE_YYY, false},
        {"reads w", VECTOR_DOT, WRITE_MASK_ALL, SWIZZLE_YYYY, false},
        {"single channel identity", VECTOR_DOT, WRITE_MASK_Y, SWIZZLE_Y, false},
        {"single channel elsewhere", VECTOR_DOT, WRITE_MASK_Y, SWIZZLE_X_AT_Y, true},
    };
    for (bool lists : LIST_MODES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            newProgram();
            setProperty(OP_DOT4_V, c.flags);
            IrInstruction* dot = binary(OP_DOT4_V, leaf(), leaf());
            IrInstruction* x = move(dot, c.mask, c.swizzle);
            exportMasked(x, 0, c.mask);
            setMode(lists);
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_TRUE(pushSourceModifiersIntoDefinitions(*x, context));
            });
            EXPECT_EQ(dot->operand(0).selector, c.narrows ? c.mask : WRITE_MASK_ALL);
            EXPECT_EQ(x->operand(1).selector,
                      c.narrows ? identitySwizzleForMask(c.mask) : c.swizzle);
            EXPECT_EQ(counter(COUNT_DOT_PRODUCT_NARROWED), c.narrows ? 1 : 0);
        }
    }
}

// Narrowing to one component (option 60) ----------------------------------------

// mov r.xyz, d.yyyy with d = a * b writing xyzw: the multiply computes
// a.y * b.y into xyz. With other readers the move gets a copy of its own.
TEST_F(MoveCombiningTest, NarrowsMultiplyToTheSelectedComponent) {
    for (bool lists : LIST_MODES) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(shared ? "shared definition" : "single use");
            newProgram();
            t.useTestTarget();
            enable({60});
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* d = binary(OP_MUL_V, a, b);
            IrInstruction* x = move(d, WRITE_MASK_XYZ, SWIZZLE_YYYY);
            x->saturate = 1;
            exportMasked(x, 0, WRITE_MASK_XYZ);
            if (shared) exportValue(d, 1);
            setMode(lists);
            expectMeaningKeptOnWords(
                ruleInputWords(), [&] { EXPECT_TRUE(narrowDefinitionToComponent(*x, context)); });
            IrInstruction* narrowed = x->operand(1).definition;
            EXPECT_EQ(narrowed == d, !shared);
            EXPECT_EQ(narrowed->opcode(), OP_MUL_V);
            EXPECT_EQ(narrowed->operand(0).selector, WRITE_MASK_XYZ);
            EXPECT_EQ(narrowed->operand(1).selector, SWIZZLE_YYYY);
            EXPECT_EQ(narrowed->operand(2).selector, SWIZZLE_YYYY);
            EXPECT_EQ(x->operand(1).selector, identitySwizzleForMask(WRITE_MASK_XYZ));
            EXPECT_EQ(narrowed->saturate, 1);
            EXPECT_EQ(x->saturate, 0);
            if (shared) {
                EXPECT_EQ(d->operand(0).selector, WRITE_MASK_ALL);
                EXPECT_EQ(d->useCount(*program), 1);
            }
            EXPECT_EQ(counter(COUNT_DEFINITION_NARROWED), 1);
        }
    }
}

// The move's own copy of a shared definition reads its own copies of the
// per-user definitions (categories 25 and 26) the definition reads; the
// others just gain a use. (The interpreter has no rule for the per-user
// opcodes: the bookkeeping is checked.)
TEST_F(MoveCombiningTest, NarrowedCopyGetsItsOwnPerUserDefinitions) {
    for (bool lists : LIST_MODES) {
        newProgram();
        t.useTestTarget();
        enable({60});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* dup = move(a);
        dup->changeOpcode(OP_DUP1, context);
        IrInstruction* d = binary(OP_MUL_V, dup, b);
        IrInstruction* x = move(d, WRITE_MASK_XYZ, SWIZZLE_YYY);
        exportMasked(x, 0, WRITE_MASK_XYZ);
        exportValue(d, 1);
        setMode(lists);
        EXPECT_TRUE(narrowDefinitionToComponent(*x, context));
        expectUseCountsConsistent();
        IrInstruction* copy = x->operand(1).definition;
        ASSERT_NE(copy, d);
        EXPECT_NE(copy->operand(1).definition, dup);
        EXPECT_EQ(copy->operand(1).definition->opcode(), OP_DUP1);
        EXPECT_EQ(copy->operand(1).definition->useCount(*program), 1);
        EXPECT_EQ(copy->operand(2).definition, b);
        EXPECT_EQ(dup->useCount(*program), 1);
        EXPECT_EQ(a->useCount(*program), 2);
    }
}

// What is not narrowed: a dot product (its sources are not read per
// component), a source with a modifier, a definition writing one
// component, and anything on the Varrow option set (option 60 never runs
// there).
TEST_F(MoveCombiningTest, NarrowingRefusals) {
    enum Refusal { DOT_PRODUCT, MODIFIER, SINGLE_COMPONENT, VARROW };
    for (Refusal r : {DOT_PRODUCT, MODIFIER, SINGLE_COMPONENT, VARROW}) {
        SCOPED_TRACE(static_cast<int>(r));
        newProgram();
        t.useTestTarget();
        enable({60});
        if (r == VARROW) t.useVarrowTarget();
        IrInstruction* d = binary(r == DOT_PRODUCT ? OP_DOT4_V : OP_MUL_V, leaf(), leaf(),
                                  r == SINGLE_COMPONENT ? WRITE_MASK_Y : WRITE_MASK_ALL);
        IrInstruction* x = move(d, WRITE_MASK_XYZ, SWIZZLE_YYY);
        if (r == MODIFIER) x->operand(1).modifiers |= OPERAND_ABS;
        exportMasked(x, 0, WRITE_MASK_XYZ);
        dropUseLists();
        const WriteMask before = d->operand(0).selector;
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { EXPECT_FALSE(narrowDefinitionToComponent(*x, context)); });
        EXPECT_EQ(d->operand(0).selector, before);
        EXPECT_EQ(counter(COUNT_DEFINITION_NARROWED), 0);
    }
}

// A placement-restricted instruction is outside a conditional region only
// when no if header dominates its block; any other instruction always is.
TEST_F(MoveCombiningTest, OutsideConditionalRegion) {
    IfHeaderBlock* header = IfHeaderBlock::create(nullptr, nullptr, nullptr, context);
    Block* inner = Block::create(context);
    Block* after = Block::create(context);
    header->immediateDominator = program->entry;
    inner->immediateDominator = header;
    after->immediateDominator = program->entry;
    struct Case {
        const char* name;
        uint32_t opcode;
        Block* block;
        uint32_t targetFlags;
        bool outside;
    };
    const Case cases[] = {
        {"restricted fetch under the if", OP_SAMPLE_102, inner, 0x105843, false},
        {"restricted fetch after the if", OP_SAMPLE_102, after, 0x105843, true},
        {"multiply under the if", OP_MUL_V, inner, 0x105843, true},
        {"opcode 169 under the if, target restricts", 169, inner, 0x905843, false},
        {"opcode 169 under the if, target does not", 169, inner, 0x105843, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.target.targetFlags = c.targetFlags;
        IrInstruction* in = c.block->appendInstruction(IrInstruction::create(c.opcode, context));
        EXPECT_EQ(isOutsideConditionalRegion(*in, context), c.outside);
    }
}

// Folding a swizzle into a fetch (option 68) ----------------------------------

// A fetch read through .zyx takes that selection itself; the reader reads
// it through the identity. A move of the fetch then becomes the fetch.
TEST_F(MoveCombiningTest, FetchTakesTheSwizzle) {
    for (bool lists : LIST_MODES) {
        for (bool viaMove : {false, true}) {
            SCOPED_TRACE(viaMove ? "move" : "add");
            newProgram();
            t.useTestTarget();
            enable({68});
            IrInstruction* f = fetch(leaf());
            IrInstruction* user = viaMove
                                      ? move(f, WRITE_MASK_XYZ, SWIZZLE_ZYX)
                                      : binary(OP_ADD_V, f, leaf(), WRITE_MASK_XYZ, SWIZZLE_ZYX);
            exportMasked(user, 0, WRITE_MASK_XYZ);
            setMode(lists);
            expectMeaningKeptOnWords(finiteWords(),
                                     [&] { EXPECT_TRUE(foldSwizzleIntoFetch(*user, 1, context)); });
            if (viaMove) {
                EXPECT_EQ(user->opcode(), OP_SAMPLE_102);
                EXPECT_FALSE(f->isLive());
                EXPECT_EQ(user->perChannel[5], SWIZZLE_ZYX);
                EXPECT_EQ(user->operand(0).selector, WRITE_MASK_XYZ);
                EXPECT_EQ(counter(COUNT_FETCH_SWIZZLE_FOLDED), 2);
            } else {
                EXPECT_EQ(f->perChannel[5], SWIZZLE_ZYX);
                EXPECT_EQ(f->operand(0).selector, WRITE_MASK_XYZ);
                EXPECT_EQ(user->operand(1).selector, identitySwizzleForMask(WRITE_MASK_XYZ));
                EXPECT_EQ(counter(COUNT_FETCH_SWIZZLE_FOLDED), 1);
            }
        }
    }
}

// A partial-write move of a fetch over another fetch: the move becomes the
// fetch but writes only the move's channels, whatever its swizzle read;
// the others stay the previous fetch's.
TEST_F(MoveCombiningTest, FetchFoldKeepsTheMovesChannels) {
    for (bool lists : LIST_MODES) {
        newProgram();
        t.useTestTarget();
        enable({68});
        IrInstruction* coordinates = leaf();
        IrInstruction* earlier = fetch(coordinates);
        earlier->operand(0).selector = WRITE_MASK_ZW;
        IrInstruction* f = fetch(coordinates);
        f->perChannel[1] = 3;
        IrInstruction* x = move(f, WRITE_MASK_XY, SWIZZLE_ZYX);
        overPrevious(x, earlier, SWIZZLE_ZW);
        exportValue(x);
        setMode(lists);
        expectMeaningKeptOnWords(finiteWords(),
                                 [&] { EXPECT_TRUE(foldSwizzleIntoFetch(*x, 1, context)); });
        EXPECT_EQ(x->opcode(), OP_SAMPLE_102);
        EXPECT_EQ(x->operand(0).selector, WRITE_MASK_XY);
        ASSERT_TRUE(x->hasPreviousValue());
        EXPECT_EQ(x->operand(x->srcCount).definition, earlier);
    }
}

// The fold needs option 68, both target flags, and a single-use fetch;
// on the Varrow option set it never runs.
TEST_F(MoveCombiningTest, FetchFoldRefusals) {
    enum Refusal { NO_OPTION, NO_FLAG_800, NO_FLAG_1000, SECOND_READER, VARROW };
    for (Refusal r : {NO_OPTION, NO_FLAG_800, NO_FLAG_1000, SECOND_READER, VARROW}) {
        SCOPED_TRACE(static_cast<int>(r));
        newProgram();
        t.useTestTarget();
        t.options.clear();
        if (r != NO_OPTION) enable({68});
        if (r == NO_FLAG_800) t.target.targetFlags = 0x105843 & ~0x800u;
        if (r == NO_FLAG_1000) t.target.targetFlags = 0x105843 & ~0x1000u;
        if (r == VARROW) t.useVarrowTarget();
        IrInstruction* f = fetch(leaf());
        IrInstruction* x = move(f, WRITE_MASK_XYZ, SWIZZLE_ZYX);
        exportMasked(x, 0, WRITE_MASK_XYZ);
        if (r == SECOND_READER) exportValue(f, 1);
        dropUseLists();
        expectMeaningKeptOnWords(finiteWords(), [&] {
            EXPECT_FALSE(foldSwizzleIntoFetch(*x, 1, context));
            EXPECT_FALSE(combineMove(x));
        });
        EXPECT_EQ(f->perChannel[5], SWIZZLE_IDENTITY);
        EXPECT_EQ(x->opcode(), OP_MOV);
        EXPECT_EQ(counter(COUNT_FETCH_SWIZZLE_FOLDED), 0);
        t.target.targetFlags = 0x105843;
    }
}

// A reader of a fetch through the identity, which cannot take the fetch's
// place, changes nothing and says so.
TEST_F(MoveCombiningTest, FetchReadThroughTheIdentityByAnAddIsNoChange) {
    t.useTestTarget();
    enable({68});
    IrInstruction* f = fetch(leaf());
    IrInstruction* user = binary(OP_ADD_V, f, leaf());
    exportValue(user);
    dropUseLists();
    EXPECT_FALSE(foldSwizzleIntoFetch(*user, 1, context));
    EXPECT_EQ(f->perChannel[5], SWIZZLE_IDENTITY);
    EXPECT_EQ(counter(COUNT_FETCH_SWIZZLE_FOLDED), 0);
}

// The last source's swizzle covers what a definition writes.
TEST_F(MoveCombiningTest, LastSourceCoversWrites) {
    IrInstruction* d = binary(OP_ADD_V, leaf(), leaf(), WRITE_MASK_ZW);
    IrInstruction* x = move(leaf(), WRITE_MASK_XY);
    overPrevious(x, d, SWIZZLE_ZW);
    EXPECT_TRUE(lastSourceCoversWrites(*x, *d));
    x->operand(x->srcCount).selector = makeSelector(4, 4, 2, 4);
    EXPECT_FALSE(lastSourceCoversWrites(*x, *d));
}

// Folding a definition into the move ------------------------------------------

// A plain partial-write move takes over its source's definition (writing
// the move's channels over the same previous value), or, when the source
// may not be taken, the previous value's definition (writing the channels
// the previous value supplied, over the source).
TEST_F(MoveCombiningTest, PartialWriteMoveTakesOverADefinition) {
    enum Candidate { SOURCE, PREVIOUS };
    for (bool lists : LIST_MODES) {
        for (Candidate which : {SOURCE, PREVIOUS}) {
            SCOPED_TRACE(which == SOURCE ? "source" : "previous value");
            newProgram();
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* p = binary(OP_MUL_V, a, b);
            IrInstruction* d = binary(OP_ADD_V, a, b);
            if (which == PREVIOUS) d->flags[0] |= INSTR_NOT_FOLDED_INTO_MOVE;
            IrInstruction* x = move(d, WRITE_MASK_XY, SWIZZLE_XY);
            overPrevious(x, p, SWIZZLE_ZW);
            exportValue(x);
            setMode(lists);
            bool changed = true;
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_TRUE(foldDefinitionIntoMove(*x, context, &changed));
            });
            EXPECT_FALSE(changed);
            EXPECT_EQ(x->opcode(), which == SOURCE ? OP_ADD_V : OP_MUL_V);
            EXPECT_EQ(x->operand(0).selector, which == SOURCE ? WRITE_MASK_XY : WRITE_MASK_ZW);
            ASSERT_TRUE(x->hasPreviousValue());
            EXPECT_EQ(x->operand(x->srcCount).definition, which == SOURCE ? p : d);
            EXPECT_FALSE((which == SOURCE ? d : p)->isLive());
            EXPECT_EQ(counter(COUNT_DEFINITION_INTO_MOVE), 1);
        }
    }
}

// The candidate is itself a plain move of the previous value: the move
// copies that value in every channel it writes, over its previous value.
TEST_F(MoveCombiningTest, PartialWriteOfAMoveOfThePreviousValue) {
    for (bool lists : LIST_MODES) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* base = binary(OP_ADD_V, a, b);
        IrInstruction* p = binary(OP_MUL_V, a, b, WRITE_MASK_XY);
        overPrevious(p, base, SWIZZLE_ZW);
        IrInstruction* d = move(p, WRITE_MASK_XYZ, makeSelector(0, 1, 2, 4));
        IrInstruction* x = move(d, makeSelector(1, 0, 1, 1), SWIZZLE_Y);
        overPrevious(x, p, makeSelector(0, 4, 2, 3));
        exportValue(x);
        setMode(lists);
        bool changed = true;
        expectMeaningKeptOnWords(
            ruleInputWords(), [&] { EXPECT_TRUE(foldDefinitionIntoMove(*x, context, &changed)); });
        EXPECT_EQ(x->opcode(), OP_MOV);
        EXPECT_EQ(x->operand(1).definition, p);
        EXPECT_EQ(x->operand(0).selector, WRITE_MASK_XY);
        EXPECT_EQ(x->operand(1).selector, SWIZZLE_XY);
        ASSERT_TRUE(x->hasPreviousValue());
        EXPECT_EQ(x->operand(x->srcCount).definition, base);
        EXPECT_EQ(p->useCount(*program), 1);
    }
}

// A single-channel move takes over a single-channel definition; its source
// swizzles move to the move's channel. It keeps its own previous value.
TEST_F(MoveCombiningTest, SingleChannelMoveTakesOverItsDefinition) {
    struct Case {
        const char* name;
        bool withPrevious;
        bool saturate;
        bool secondReader;
        bool folds;
    };
    const Case cases[] = {
        {"plain", false, false, false, true},
        {"over a previous value", true, false, false, true},
        {"saturating move", false, true, false, false},
        {"definition with a second reader", false, false, true, false},
    };
    for (bool lists : LIST_MODES) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            newProgram();
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* d = binary(OP_ADD_V, a, b, WRITE_MASK_X, makeSelector(2, 4, 4, 4),
                                      makeSelector(3, 4, 4, 4));
            IrInstruction* x = move(d, WRITE_MASK_Y, SWIZZLE_X_AT_Y);
            x->saturate = c.saturate ? 1 : 0;
            if (c.withPrevious) overPrevious(x, b);
            exportMasked(x, 0, c.withPrevious ? WRITE_MASK_ALL : WRITE_MASK_Y);
            if (c.secondReader) exportMasked(d, 1, WRITE_MASK_X);
            setMode(lists);
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_EQ(foldDefinitionIntoMove(*x, context, nullptr), c.folds);
            });
            EXPECT_EQ(x->opcode(), c.folds ? OP_ADD_V : OP_MOV);
            if (c.folds) {
                EXPECT_EQ(x->operand(0).selector, WRITE_MASK_Y);
                EXPECT_EQ(x->operand(1).selector, makeSelector(4, 2, 4, 4));
                EXPECT_EQ(x->operand(2).selector, makeSelector(4, 3, 4, 4));
                EXPECT_EQ(x->hasPreviousValue(), c.withPrevious);
            }
        }
    }
}

// The whole sequence ---------------------------------------------------------------

// combineAroundMove works on a MIX's source move and answers for the MIX;
// it answers true only when a definition was folded into the move.
TEST_F(MoveCombiningTest, CombineAroundMoveThroughMix) {
    for (bool lists : LIST_MODES) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* d = binary(OP_MUL_V, a, b, WRITE_MASK_X, SWIZZLE_X, SWIZZLE_X);
        IrInstruction* x = move(d, WRITE_MASK_X, SWIZZLE_X);
        x->operand(1).modifiers |= OPERAND_NEGATE;
        IrInstruction* m = mix(x, SWIZZLE_X, floatLiteral(1.0f), makeSelector(4, 0, 0, 0));
        exportValue(m);
        setMode(lists);
        expectMeaningKeptOnWords(wordsForNegatedProduct(), [&] { EXPECT_TRUE(combineMove(m)); });
        // The negate went into the multiply, then the multiply into the move.
        EXPECT_FALSE(d->isLive());
        EXPECT_EQ(m->operand(1).definition, x);
        EXPECT_EQ(x->opcode(), OP_MUL_V);
        EXPECT_TRUE(x->operand(1).negated());
        EXPECT_FALSE(x->operand(2).negated());
    }
}

// Instructions that are no move (nor a MIX of one) are left alone.
TEST_F(MoveCombiningTest, CombineAroundMoveIgnoresOtherInstructions) {
    IrInstruction* d = binary(OP_MUL_V, leaf(), leaf());
    exportValue(d);
    EXPECT_FALSE(combineMove(d));
    IrInstruction* m = mix(d, SWIZZLE_IDENTITY, floatLiteral(1.0f), SWIZZLE_NONE);
    exportValue(m, 1);
    EXPECT_FALSE(combineMove(m));
    EXPECT_EQ(d->opcode(), OP_MUL_V);
}

}  // namespace
}  // namespace zel::test
