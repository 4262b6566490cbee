// Output-shift folding (x + x, x * 2^k, mad(x, 2, +-1) into the output shift)
// and output-shift sinking (an add's, multiply's or multiply-add's shift
// moved into the definitions of its operands).
//
// Every rewrite runs between two interpreter runs of the program over a table
// of leaf values; the exported words must agree bit for bit. Scaling by a
// power of two is exact except where a value overflows or is (or becomes) a
// denormal, and a zero-factor multiply gives +0.0 where a move keeps -0.0:
// the cases that depend on that use a narrower table and the differences
// themselves are shown by named tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/simplify/OutputShiftFolding.h"
#include "tests/compiler/simplify/CombineTestSupport.h"

namespace zel::test {
namespace {

// True when the exponent bits are all clear and some mantissa bit is set. The sign bit is ignored,
// so 0x00000001 and 0x80000001 both count, while the two zeros and 0x00800000, the smallest
// normal, do not.
bool isDenormalWord(uint32_t w) { return (w & 0x7F800000u) == 0 && (w & 0x007FFFFFu) != 0; }

// Without denormals: x * 0.5 drops the lowest bit of a denormal, so a scale
// that cancels a shift is exact only on normal values.
std::vector<uint32_t> wordsWithoutDenormals() { return ruleInputWordsWithout(isDenormalWord); }
// Without zeros (and denormals): a zero-factor multiply turns -0.0 * 2 (and
// -(+0.0) * 2) into +0.0, a move of the same value keeps -0.0.
std::vector<uint32_t> wordsWithoutZeros() {
    // Denormals have to go along with the zeros because the cases on this table include x * 0.5
    // with shift 1. Dropping the zeros alone would still leave the denormal whose lowest bit the
    // original program loses.
    return ruleInputWordsWithout([](uint32_t w) { return isZeroWord(w) || isDenormalWord(w); });
}

// The largest finite float. Doubling it gives infinity, 0x7F800000, which the out-of-range case
// below relies on.
constexpr uint32_t FLOAT_MAX_WORD = 0x7F7FFFFFu;

// The value source i reads in component x (modifiers applied); 0x7FFFFFFE
// when it reads no literal.
uint32_t literalRead(const IrInstruction& instruction, int i) {
    LiteralComponent value{};
    // The fallback word is a NaN bit pattern that no row of the multiply-add table expects. An
    // operand that stopped being a literal therefore fails the comparison instead of matching by
    // chance.
    if (!operandSingleLiteral(instruction, i, WRITE_MASK_ALL, &value)) return 0x7FFFFFFEu;
    return value.value;
}

class OutputShiftFoldingTest : public CombineFixture {
protected:
    // gtest builds a new fixture for each test, so each one starts on the permissive target. The
    // Varrow tests switch over in their own body.
    OutputShiftFoldingTest() { t.useTestTarget(); }

    // Returns the instruction the fold answers with. The tests expect that to be the one passed
    // in, because the rewrite happens in place and pointers held by readers must stay valid.
    IrInstruction* fold(IrInstruction* x) { return foldScaleIntoOutputShift(*x, context); }
    // The answer is true only when an add gave away its own shift. For a multiply it is false even
    // if a factor took the shift, so tests of products check the outputShift fields instead.
    bool sink(IrInstruction* x) { return sinkOutputShift(*x, context); }

    // Source i is operand i, since operand 0 holds the destination and its write mask. The flag is
    // set, not toggled, and the user is returned so that calls can nest: negated(negated(a, 1), 2)
    // negates both sources.
    IrInstruction* negated(IrInstruction* user, int i) {
        user->operand(i).setFlags(OPERAND_NEGATE, true);
        return user;
    }
    // Replaces whatever shift x had. Code k scales the result by 2^k, so 1 doubles it and -2
    // divides it by four.
    IrInstruction* withShift(IrInstruction* x, int shift) {
        x->outputShift = shift;
        return x;
    }
    // Runs the program once with every leaf component set to `word`; the
    // words of the first export.
    std::vector<uint32_t> exportedFor(uint32_t word) {
        // A table of one word gives one result, r[0]. The check below is an EXPECT with an
        // explicit return because gtest's ASSERT macros work only in functions returning void.
        std::vector<InterpreterResult> r = runTableOn({word});
        EXPECT_TRUE(r[0].ok) << r[0].error;
        if (!r[0].ok || r[0].outputs.empty()) return {};
        const InterpreterValue& v = r[0].outputs[0].value;
        return {v.words[0], v.words[1], v.words[2], v.words[3]};
    }
};

// Folding -------------------------------------------------------------------------------------

enum class Table { ALL, NO_DENORMALS, NO_ZEROS };

// NO_ZEROS drops denormals too, so it is the narrowest of the three tables. A case should name the
// widest table on which its two forms agree bit for bit, or the test covers less than it could.
std::vector<uint32_t> wordsOf(Table table) {
    switch (table) {
        case Table::NO_DENORMALS: return wordsWithoutDenormals();
        case Table::NO_ZEROS: return wordsWithoutZeros();
        default: return ruleInputWords();
    }
}

// One row of a fold table. For a refused fold the opcode and shift are simply those the
// instruction was built with, so the same checks show that nothing changed.
struct FoldCase {
    const char* name;
    // A function and not a ready instruction, because the loop calls newProgram() for each row and
    // the instructions must be created in that new program.
    std::function<IrInstruction*()> build;  // the instruction to fold (exported)
    Table table;
    // Also decides whether the counter must go up by one or stay where it was.
    bool folds;
    uint32_t opcode;  // after the fold
    int shift;        // after the fold
};

// The add and multiply cases on the permissive target (shift codes -3..3):
// a fold becomes a move of the other value; anything else stays as it was.
TEST_F(OutputShiftFoldingTest, AddAndMultiplyFoldOnlyExactPowerOfTwoScales) {
    // The expected shift is the instruction's own shift plus the exponent of the scale. A row
    // folds only if that sum is a code the target accepts.
    const FoldCase cases[] = {
        {"x + x",
         [&] {
             IrInstruction* x = leaf();
             return op(OP_ADD_V, {x, x});
         },
         Table::ALL, true, OP_MOV, 1},
        {"(-x) + (-x)",
         [&] {
             // Both sources carry the same negate, so the sum is 2 * (-x). The move keeps one
             // negated source and takes shift 1.
             IrInstruction* x = leaf();
             return negated(negated(op(OP_ADD_V, {x, x}), 1), 2);
         },
         Table::ALL, true, OP_MOV, 1},
        {"x + x with shift 2",
         [&] {
             // Doubling adds 1 to the shift already there: 2 + 1 = 3, the highest code this target
             // takes.
             IrInstruction* x = leaf();
             return withShift(op(OP_ADD_V, {x, x}), 2);
         },
         Table::ALL, true, OP_MOV, 3},
        {"x + x with shift 3 (code 4 refused)",
         [&] {
             // Here 3 + 1 = 4 is out of range, so the add must keep both its sources and its
             // shift.
             IrInstruction* x = leaf();
             return withShift(op(OP_ADD_V, {x, x}), 3);
         },
         Table::ALL, false, OP_ADD_V, 3},
        {"x + (-x)",
         [&] {
             // The modifiers of the two sources differ, so the sum is zero for finite x and not a
             // doubling. Comparing only the definitions would fold this wrongly.
             IrInstruction* x = leaf();
             return negated(op(OP_ADD_V, {x, x}), 2);
         },
         Table::ALL, false, OP_ADD_V, 0},
        {"|x| + x",
         [&] {
             // For x = -1.0 the sum is 0.0 while 2 * x is -2.0. Only for non-negative x would the
             // two forms agree.
             IrInstruction* x = leaf();
             IrInstruction* a = op(OP_ADD_V, {x, x});
             a->operand(1).setFlags(OPERAND_ABS, true);
             return a;
         },
         Table::ALL, false, OP_ADD_V, 0},
        {"x.xyzw + x.yxzw",
         [&] {
             // Both sources name the same definition, but component x adds x.x and x.y. The
             // selectors must match as well before the add counts as a doubling.
             IrInstruction* x = leaf();
             IrInstruction* a = op(OP_ADD_V, {x, x});
             a->operand(2).selector = makeSelector(1, 0, 2, 3);
             return a;
         },
         Table::ALL, false, OP_ADD_V, 0},
        {"x + y",
         [&] {
             return op(OP_ADD_V, {leaf(), leaf()});
         },
         Table::ALL, false, OP_ADD_V, 0},
        {"x * 2.0",
         [&] {
             return op(OP_MUL_V, {leaf(), floatLiteral(2.0f)});
         },
         Table::NO_ZEROS, true, OP_MOV, 1},
        {"2.0 * x",
         [&] {
             return op(OP_MUL_V, {floatLiteral(2.0f), leaf()});
         },
         Table::NO_ZEROS, true, OP_MOV, 1},
        {"x * 8.0",
         [&] {
             return op(OP_MUL_V, {leaf(), floatLiteral(8.0f)});
         },
         Table::NO_ZEROS, true, OP_MOV, 3},
        {"x * 0.125 with shift 1",
         [&] {
             // 0.125 is 2^-3, so the new shift is 1 - 3 = -2.
             return withShift(op(OP_MUL_V, {leaf(), floatLiteral(0.125f)}), 1);
         },
         Table::NO_ZEROS, true, OP_MOV, -2},
        {"x * 0.5 with shift 1",
         [&] {
             // The scale cancels the shift, 1 - 1 = 0, and a plain move is left.
             return withShift(op(OP_MUL_V, {leaf(), floatLiteral(0.5f)}), 1);
         },
         Table::NO_ZEROS, true, OP_MOV, 0},
        {"x * 1.0",
         [&] {
             return op(OP_MUL_V, {leaf(), floatLiteral(1.0f)});
         },
         Table::NO_ZEROS, true, OP_MOV, 0},
        {"x * neg(-2.0) (modifiers applied)",
         [&] {
             // The literal holds -2.0 but the source reads +2.0 through its negate, and that read
             // value is the scale.
             return negated(op(OP_MUL_V, {leaf(), floatLiteral(-2.0f)}), 2);
         },
         Table::NO_ZEROS, true, OP_MOV, 1},
        {"-x * 4.0 keeps the negate",
         [&] {
             // The negate sits on x and not on the literal, so it has no part in the scale. It
             // must survive on the move's source: the result is (-x) << 2.
             return negated(op(OP_MUL_V, {leaf(), floatLiteral(4.0f)}), 1);
         },
         Table::NO_ZEROS, true, OP_MOV, 2},
        {"x * 3.0",
         [&] {
             return op(OP_MUL_V, {leaf(), floatLiteral(3.0f)});
         },
         Table::ALL, false, OP_MUL_V, 0},
        {"x * -2.0",
         [&] {
             // A negative scale is refused, since a shift code can express only the size of the
             // scale and not its sign.
             return op(OP_MUL_V, {leaf(), floatLiteral(-2.0f)});
         },
         Table::ALL, false, OP_MUL_V, 0},
        {"x * 16.0",
         [&] {
             // 16.0 is a power of two, but its exponent 4 is past the highest code even with no
             // shift on the multiply.
             return op(OP_MUL_V, {leaf(), floatLiteral(16.0f)});
         },
         Table::ALL, false, OP_MUL_V, 0},
        {"x * 8.0 with shift 1 (code 4 refused)",
         [&] {
             return withShift(op(OP_MUL_V, {leaf(), floatLiteral(8.0f)}), 1);
         },
         Table::ALL, false, OP_MUL_V, 1},
        {"x * (2, 2, 2, 4)",
         [&] {
             // One shift applies to the whole result, so a literal whose written components differ
             // cannot become one.
             return op(OP_MUL_V, {leaf(), floatLiteral(2.0f, 2.0f, 2.0f, 4.0f)});
         },
         Table::ALL, false, OP_MUL_V, 0},
        {"3.0 * 2.0 (the first single literal is the scale)",
         [&] {
             return op(OP_MUL_V, {floatLiteral(3.0f), floatLiteral(2.0f)});
         },
         Table::ALL, false, OP_MUL_V, 0},
        {"x * y",
         [&] {
             return op(OP_MUL_V, {leaf(), leaf()});
         },
         Table::ALL, false, OP_MUL_V, 0},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* x = c.build();
        exportValue(x);
        // The id is noted before the fold to show that the instruction is rewritten and not
        // replaced by a new one.
        const int32_t id = x->id;
        const int32_t before = counter(COUNT_SCALE_INTO_OUTPUT_SHIFT);
        IrInstruction* result = nullptr;
        expectMeaningKeptOnWords(wordsOf(c.table), [&] { result = fold(x); });
        EXPECT_EQ(result, x);
        EXPECT_EQ(x->id, id);
        EXPECT_EQ(x->opcode(), c.opcode);
        EXPECT_EQ(x->outputShift, c.shift);
        EXPECT_EQ(counter(COUNT_SCALE_INTO_OUTPUT_SHIFT), before + (c.folds ? 1 : 0));
        // The second source must be gone from the operand list. None of these instructions has a
        // previous value, so exactly one source remains.
        if (c.folds) {
            EXPECT_EQ(x->srcCount, 1);
        }
    }
}

// The written components decide: a literal that differs only in a
// component the multiply does not write is still one scale.
TEST_F(OutputShiftFoldingTest, ScaleIsReadOverTheWrittenComponentsOnly) {
    // The 3.0 in w would spoil the scale if it were looked at. The write mask below skips w, and
    // the export reads z in its place, so the unwritten component never reaches the compared
    // words.
    IrInstruction* m = op(OP_MUL_V, {leaf(), floatLiteral(2.0f, 2.0f, 2.0f, 3.0f)});
    m->operand(0).selector = makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_SKIPPED);
    exportValue(m, 0, makeSelector(0, 1, 2, 2));
    expectMeaningKeptOnWords(wordsWithoutZeros(), [&] { fold(m); });
    EXPECT_EQ(m->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(m->outputShift, 1);
}

// The move the add or multiply becomes keeps the instruction's place,
// readers, use list, output-write flag, saturate and previous value; the
// literal it no longer reads goes when nothing else reads it.
TEST_F(OutputShiftFoldingTest, MoveKeepsUsesSaturateAndPreviousValue) {
    for (bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "with use lists" : "counts kept by hand");
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* old = leaf();
        IrInstruction* two = floatLiteral(2.0f);
        IrInstruction* m = op(OP_MUL_V, {x, two});
        m->operand(0).selector = WRITE_MASK_X;
        m->saturate = 1;
        // The multiply writes only x, so y, z and w of its result come from this operand. If the
        // fold lost it, three exported components would change.
        m->setPreviousValueOperand(old, true, context).selector = SWIZZLE_IDENTITY;
        const IrListNode* previous = m->prev;
        exportValue(m, 0);
        exportValue(m, 1);
        // Counted before the use lists may be dropped, so both modes compare against the same
        // number, here the two exports.
        const int32_t uses = m->useCount(*program);
        if (!lists) dropUseLists();
        expectMeaningKeptOnWords(wordsWithoutZeros(), [&] { fold(m); });
        EXPECT_EQ(m->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_TRUE(m->isLive());
        EXPECT_EQ(m->outputShift, 1);
        EXPECT_EQ(m->saturate, 1);
        EXPECT_EQ(m->operand(0).selector, WRITE_MASK_X);
        ASSERT_TRUE(m->hasPreviousValue());
        // The previous value is stored right after the sources. It was operand 3 of the multiply
        // and has to move to operand 2 once the literal is gone, giving x at 1 and the old value
        // at 2.
        EXPECT_EQ(m->srcCount, 2);
        EXPECT_EQ(m->operand(2).definition, old);
        EXPECT_EQ(m->operand(1).definition, x);
        EXPECT_EQ(m->useCount(*program), uses);
        if (lists) {
            ASSERT_NE(m->uses, nullptr);
            EXPECT_EQ(m->uses->size(), 2u);
        }
        EXPECT_EQ(m->prev, previous) << "the move stays in the multiply's place";
        EXPECT_EQ(m->owner, body);
        EXPECT_FALSE(two->isLive()) << "the unread literal goes";
    }
}

TEST_F(OutputShiftFoldingTest, OutputWriteFlagStaysOnTheMove) {
    IrInstruction* x = leaf();
    IrInstruction* a = op(OP_ADD_V, {x, x});
    // The add itself writes the output register, so it needs no separate export. A move without
    // the flag would no longer produce that output.
    a->makeOutputWrite(context, REGTYPE_EC, 0);
    expectMeaningKeptOnWords(ruleInputWords(), [&] { fold(a); });
    EXPECT_EQ(a->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_NE(a->flags[0] & INSTR_OUTPUT_WRITE, 0u);
    // The add read x twice and the move reads it once, so the count must fall from 2 to 1.
    EXPECT_EQ(x->useCount(*program), 1);
}

TEST_F(OutputShiftFoldingTest, SharedLiteralStaysWhenAnotherInstructionReadsIt) {
    IrInstruction* two = floatLiteral(2.0f);
    IrInstruction* m = op(OP_MUL_V, {leaf(), two});
    IrInstruction* other = op(OP_ADD_V, {leaf(), two});
    exportValue(m, 0);
    exportValue(other, 1);
    expectMeaningKeptOnWords(wordsWithoutZeros(), [&] { fold(m); });
    EXPECT_EQ(m->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_TRUE(two->isLive());
    // The literal had two readers and the fold gives up one. A count left at 2 would keep it alive
    // after its last reader goes, and a count of 0 would free it under the other add.
    EXPECT_EQ(two->useCount(*program), 1);
}

// One row for mad(x, 2, c) = (x * 1 + c / 2) << 1. The factor goes from 2.0 to 1.0, an addend of
// 1.0 goes to 0.5, and the shift goes up by one, so the opcode stays a multiply-add.
struct MadCase {
    const char* name;
    float factor;  // the literal factor
    bool negateFactor;
    int factorSource;  // 1 or 2
    float addend;
    bool negateAddend;
    int shift;
    bool folds;
    // Refused rows hold the words of the original literals here, so the same comparison shows that
    // neither literal was touched.
    uint32_t newFactor;  // what the factor source reads after (modifiers applied)
    uint32_t newAddend;
};

TEST_F(OutputShiftFoldingTest, MultiplyAddWithDoublingAndUnitAddendHalvesBoth) {
    // The words in hex are -0.5 (0xBF000000), -1.0 (0xBF800000), 4.0 (0x40800000) and -2.0
    // (0xC0000000). A factor of 2.0 with a negate on the source folds and then reads -1.0, while a
    // literal that itself holds -2.0 is left alone.
    const MadCase cases[] = {
        {"mad(x, 2.0, -1.0)", 2.0f, false, 2, -1.0f, false, 0, true, FLOAT_ONE, 0xBF000000u},
        {"mad(x, 2.0, 1.0)", 2.0f, false, 2, 1.0f, false, 0, true, FLOAT_ONE, FLOAT_HALF},
        {"mad(2.0, x, 1.0)", 2.0f, false, 1, 1.0f, false, 0, true, FLOAT_ONE, FLOAT_HALF},
        {"mad(x, 2.0, neg 1.0)", 2.0f, false, 2, 1.0f, true, 0, true, FLOAT_ONE, 0xBF000000u},
        {"mad(x, neg 2.0, 1.0)", 2.0f, true, 2, 1.0f, false, 0, true, 0xBF800000u, FLOAT_HALF},
        {"mad(x, 2.0, 1.0) with shift -2", 2.0f, false, 2, 1.0f, false, -2, true, FLOAT_ONE,
         FLOAT_HALF},
        {"mad(x, 2.0, 1.0) with shift 3 (code 4 refused)", 2.0f, false, 2, 1.0f, false, 3, false,
         FLOAT_TWO, FLOAT_ONE},
        {"mad(x, 2.0, 0.5)", 2.0f, false, 2, 0.5f, false, 0, false, FLOAT_TWO, FLOAT_HALF},
        {"mad(x, 4.0, 1.0)", 4.0f, false, 2, 1.0f, false, 0, false, 0x40800000u, FLOAT_ONE},
        {"mad(x, -2.0, 1.0)", -2.0f, false, 2, 1.0f, false, 0, false, 0xC0000000u, FLOAT_ONE},
    };
    for (const MadCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool lists : {true, false}) {
            newProgram();
            IrInstruction* x = leaf();
            IrInstruction* factor = floatLiteral(c.factor);
            IrInstruction* addend = floatLiteral(c.addend);
            IrInstruction* mad = c.factorSource == 1 ? op(OP_MULADD_V, {factor, x, addend})
                                                     : op(OP_MULADD_V, {x, factor, addend});
            // The negate goes on the operand, so the literal itself still holds the positive
            // value. This is what separates the "neg 2.0" row from the "-2.0" row.
            if (c.negateFactor) negated(mad, c.factorSource);
            if (c.negateAddend) negated(mad, 3);
            mad->outputShift = c.shift;
            exportValue(mad);
            if (!lists) dropUseLists();
            IrInstruction* result = nullptr;
            expectMeaningKeptOnWords(ruleInputWords(), [&] { result = fold(mad); });
            EXPECT_EQ(result, mad);
            EXPECT_EQ(mad->opcode(), static_cast<uint32_t>(OP_MULADD_V));
            EXPECT_EQ(mad->outputShift, c.shift + (c.folds ? 1 : 0));
            // 3 - factorSource is the other factor's operand: 2 when the literal is source 1, and
            // 1 when it is source 2. The fold must not swap the factors.
            EXPECT_EQ(mad->operand(3 - c.factorSource).definition, x);
            EXPECT_EQ(literalRead(*mad, c.factorSource), c.newFactor);
            EXPECT_EQ(literalRead(*mad, 3), c.newAddend);
            EXPECT_FALSE(mad->isSourceAbsolute(3));
            // Compared with a plain 1 or 0, so this relies on newProgram() starting the counter
            // again for each round.
            EXPECT_EQ(counter(COUNT_SCALE_INTO_OUTPUT_SHIFT), c.folds ? 1 : 0);
            if (c.folds) {
                EXPECT_FALSE(factor->isLive()) << "the 2.0 literal has no reader left";
            }
        }
    }
}

TEST_F(OutputShiftFoldingTest, NeededInstructionIsNeverFolded) {
    IrInstruction* x = leaf();
    IrInstruction* add = op(OP_ADD_V, {x, x});
    IrInstruction* mul = op(OP_MUL_V, {leaf(), floatLiteral(2.0f)});
    IrInstruction* mad = op(OP_MULADD_V, {leaf(), floatLiteral(2.0f), floatLiteral(1.0f)});
    for (IrInstruction* i : {add, mul, mad}) {
        // Without this flag each of the three would fold: x + x, x * 2.0 and mad(x, 2.0, 1.0) are
        // all accepted on this target. The flag alone holds them back.
        i->flags[0] |= INSTR_NEEDED;
        // The instruction's id serves as the export index, which gives the three exports different
        // slots.
        exportValue(i, i->id);
    }
    for (IrInstruction* i : {add, mul, mad}) {
        const uint32_t opcode = i->opcode();
        EXPECT_EQ(fold(i), i);
        EXPECT_EQ(i->opcode(), opcode);
        EXPECT_EQ(i->outputShift, 0);
    }
    EXPECT_EQ(counter(COUNT_SCALE_INTO_OUTPUT_SHIFT), 0);
}

// A driver constant's word is the constant's id, not a value: even when it
// has the bits of 2.0 it is no scale.
TEST_F(OutputShiftFoldingTest, DriverConstantIsNoScale) {
    const LiteralComponent pairs[4] = {{LITERAL_DRIVER_CONSTANT, FLOAT_TWO},
                                       {LITERAL_DRIVER_CONSTANT, FLOAT_TWO},
                                       {LITERAL_DRIVER_CONSTANT, FLOAT_TWO},
                                       {LITERAL_DRIVER_CONSTANT, FLOAT_TWO}};
    IrInstruction* constant = makeLiteral(pairs);
    IrInstruction* mul = op(OP_MUL_V, {leaf(), constant});
    // The addend 1.0 is one the fold accepts, so the driver constant as factor is the only thing
    // that stops this multiply-add.
    IrInstruction* mad = op(OP_MULADD_V, {leaf(), constant, floatLiteral(1.0f)});
    exportValue(mul, 0);
    exportValue(mad, 1);
    fold(mul);
    fold(mad);
    EXPECT_EQ(mul->opcode(), static_cast<uint32_t>(OP_MUL_V));
    EXPECT_EQ(mad->outputShift, 0);
    // A fold would have put a literal 1.0 in this place, and the program would no longer read the
    // driver's value.
    EXPECT_EQ(mad->operand(2).definition, constant);
}

// A target that refuses output-shift folding into sources (slot 83) keeps
// every multiply and multiply-add; the add does not ask.
class NoShiftFoldingTarget : public TestTarget {
public:
    bool allowsOutputShiftFolding() const override { return false; }
};

TEST_F(OutputShiftFoldingTest, TargetRefusingShiftFoldingKeepsProducts) {
    NoShiftFoldingTarget target;
    // Makes the target accept the same shift codes as the default one, so that a refusal can come
    // only from the override.
    target.makePermissive();
    context.target = &target;
    IrInstruction* x = leaf();
    IrInstruction* add = op(OP_ADD_V, {x, x});
    IrInstruction* mul = op(OP_MUL_V, {leaf(), floatLiteral(2.0f)});
    IrInstruction* mad = op(OP_MULADD_V, {leaf(), floatLiteral(2.0f), floatLiteral(1.0f)});
    for (IrInstruction* i : {add, mul, mad}) exportValue(i, i->id);
    fold(add);
    fold(mul);
    fold(mad);
    EXPECT_EQ(add->opcode(), static_cast<uint32_t>(OP_MOV));
    EXPECT_EQ(mul->opcode(), static_cast<uint32_t>(OP_MUL_V));
    EXPECT_EQ(mad->outputShift, 0);
    EXPECT_EQ(counter(COUNT_SCALE_INTO_OUTPUT_SHIFT), 1);
    // The local target is destroyed at the end of this test, so the context must point back to the
    // fixture's own before that. The checks above are EXPECTs, which do not leave the function, so
    // this line is reached after a failure too.
    context.target = &t.target;
}

// Varrow accepts only shift code 0: a fold happens only where the scale
// cancels the shift the instruction already has.
TEST_F(OutputShiftFoldingTest, OnVarrowOnlyCancellingScalesFold) {
    // Set once before the loop. The rows depend on newProgram() keeping the chosen target, since
    // on the permissive one x + x would fold.
    t.useVarrowTarget();
    const FoldCase cases[] = {
        {"x + x",
         [&] {
             IrInstruction* x = leaf();
             return op(OP_ADD_V, {x, x});
         },
         Table::ALL, false, OP_ADD_V, 0},
        {"x + x with shift -1",
         [&] {
             // Doubling adds 1 to -1 and gives code 0, the one code accepted here, so the add
             // becomes a plain move.
             IrInstruction* x = leaf();
             return withShift(op(OP_ADD_V, {x, x}), -1);
         },
         Table::ALL, true, OP_MOV, 0},
        {"x * 2.0",
         [&] {
             return op(OP_MUL_V, {leaf(), floatLiteral(2.0f)});
         },
         Table::ALL, false, OP_MUL_V, 0},
        {"x * 0.5 with shift 1",
         [&] {
             return withShift(op(OP_MUL_V, {leaf(), floatLiteral(0.5f)}), 1);
         },
         Table::NO_ZEROS, true, OP_MOV, 0},
        {"x * 4.0 with shift -2",
         [&] {
             // 4.0 is 2^2, and -2 + 2 = 0.
             return withShift(op(OP_MUL_V, {leaf(), floatLiteral(4.0f)}), -2);
         },
         Table::NO_ZEROS, true, OP_MOV, 0},
        {"x * 1.0",
         [&] {
             return op(OP_MUL_V, {leaf(), floatLiteral(1.0f)});
         },
         Table::NO_ZEROS, true, OP_MOV, 0},
        {"x * 0.5 with shift 2",
         [&] {
             // The scale cancels only half of the shift: 2 - 1 = 1 is still not 0. Bringing the
             // shift closer to 0 is not enough.
             return withShift(op(OP_MUL_V, {leaf(), floatLiteral(0.5f)}), 2);
         },
         Table::ALL, false, OP_MUL_V, 2},
        {"mad(x, 2.0, 1.0)",
         [&] {
             return op(OP_MULADD_V, {leaf(), floatLiteral(2.0f), floatLiteral(1.0f)});
         },
         Table::ALL, false, OP_MULADD_V, 0},
        {"mad(x, 2.0, 1.0) with shift -1",
         [&] {
             // The multiply-add follows the same rule: its shift would become -1 + 1 = 0, so the
             // factor and the addend are halved.
             return withShift(op(OP_MULADD_V, {leaf(), floatLiteral(2.0f), floatLiteral(1.0f)}),
                              -1);
         },
         Table::ALL, true, OP_MULADD_V, 0},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* x = c.build();
        exportValue(x);
        const int32_t before = counter(COUNT_SCALE_INTO_OUTPUT_SHIFT);
        expectMeaningKeptOnWords(wordsOf(c.table), [&] { fold(x); });
        EXPECT_EQ(x->opcode(), c.opcode);
        EXPECT_EQ(x->outputShift, c.shift);
        EXPECT_EQ(counter(COUNT_SCALE_INTO_OUTPUT_SHIFT), before + (c.folds ? 1 : 0));
    }
}

// The values on which a fold gives another word than the original, kept
// as they are: the multiply's zero factor makes -0.0 * 2 a +0.0 that the
// shifted move leaves -0.0 (sign of a zero only); and a scale that cancels
// the shift is exact where the original was not, so a denormal keeps the
// bit that x * 0.5 lost and a huge value the finite result that x * 2
// overflowed.
TEST_F(OutputShiftFoldingTest, FoldedFormDiffersOnlyInZeroSignAndOutOfRangeSteps) {
    // The words before and after the fold are stated separately because they differ on purpose.
    // These inputs cannot go through expectMeaningKeptOnWords, which demands equal words.
    struct Case {
        const char* name;
        float scale;
        int shift;
        uint32_t input;
        uint32_t before;
        uint32_t after;
    };
    // In the second row 0x00000001 * 0.5 rounds to zero and doubling zero gives zero, while the
    // folded move has shift 0 and keeps the bit. In the third, doubling overflows to infinity and
    // halving infinity leaves it so, while the move with shift -1 + 1 = 0 returns the input.
    const Case cases[] = {
        {"-0.0 * 2.0 (zero sign)", 2.0f, 0, 0x80000000u, 0x00000000u, 0x80000000u},
        {"denormal * 0.5 with shift 1", 0.5f, 1, 0x00000001u, 0x00000000u, 0x00000001u},
        {"largest float * 2.0 with shift -1", 2.0f, -1, FLOAT_MAX_WORD, 0x7F800000u,
         FLOAT_MAX_WORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* m = withShift(op(OP_MUL_V, {leaf(), floatLiteral(c.scale)}), c.shift);
        exportValue(m);
        EXPECT_EQ(exportedFor(c.input)[0], c.before);
        fold(m);
        // An ASSERT, because the word compared next means something only if the fold really took
        // place.
        ASSERT_EQ(m->opcode(), static_cast<uint32_t>(OP_MOV));
        EXPECT_EQ(exportedFor(c.input)[0], c.after);
    }
}

// Sinking -------------------------------------------------------------------------------------

// (a*b + (c+d)) << 1: the add's shift goes into both single-use definitions
// and, through the walk, further into the inner add's leaves' producers
// where they are computations.
TEST_F(OutputShiftFoldingTest, AddShiftSinksIntoBothSingleUseDefinitions) {
    for (bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "with use lists" : "counts kept by hand");
        newProgram();
        IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
        IrInstruction* d2 = op(OP_ADD_V, {leaf(), leaf()});
        // 2 * (d1 + d2) equals 2 * d1 + 2 * d2, so both sides must take the shift together. If
        // only one did, the sum would be wrong.
        IrInstruction* x = withShift(op(OP_ADD_V, {d1, d2}), 1);
        exportValue(x);
        if (!lists) dropUseLists();
        bool moved = false;
        expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { moved = sink(x); });
        EXPECT_TRUE(moved);
        EXPECT_EQ(x->outputShift, 0);
        EXPECT_EQ(d1->outputShift, 1);
        EXPECT_EQ(d2->outputShift, 1) << "the inner add's leaves are no computations";
        // The counter goes up once for each definition that took the shift, not once for each add.
        EXPECT_EQ(counter(COUNT_OUTPUT_SHIFT_SUNK), 2);
    }
}

// Through a chain of adds the shift ends at the deepest single-use adds.
TEST_F(OutputShiftFoldingTest, AddShiftTravelsDownAChainOfAdds) {
    // The shift of -1 first lands on d1 and d2. d1 is an add itself and passes it on to e1 and e2,
    // which brings d1 back to 0. d2 is a multiply of two leaves, so the shift stops there.
    IrInstruction* e1 = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* e2 = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* d1 = op(OP_ADD_V, {e1, e2});
    IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* x = withShift(op(OP_ADD_V, {d1, d2}), -1);
    exportValue(x);
    expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { EXPECT_TRUE(sink(x)); });
    EXPECT_EQ(x->outputShift, 0);
    EXPECT_EQ(d1->outputShift, 0);
    EXPECT_EQ(e1->outputShift, -1);
    EXPECT_EQ(e2->outputShift, -1);
    EXPECT_EQ(d2->outputShift, -1);
}

// One row of the sinking table. As in the fold tables, build runs after newProgram(). It may add
// exports with index 1, because the loop exports the returned instruction at the default index.
struct SinkCase {
    const char* name;
    std::function<IrInstruction*()> build;  // the instruction whose shift sinks (exported)
    bool moves;                             // sinkOutputShift's answer
    int shiftAfter;                         // the instruction's shift after
};

// The add keeps its shift whenever one side cannot take it.
TEST_F(OutputShiftFoldingTest, AddKeepsItsShiftWhenASideCannotTakeIt) {
    const SinkCase cases[] = {
        {"a definition shared with another user",
         [&] {
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             // The export is a second reader of d1. With the shift moved into d1 it would see the
             // doubled value.
             exportValue(d1, 1);
             return withShift(op(OP_ADD_V, {d1, d2}), 1);
         },
         false, 1},
        {"both sides one definition (x + x)",
         [&] {
             // The one definition has two uses, both in this add, so it fails the single-use rule.
             // Handling each side separately would also shift d twice and give four times d on
             // each side.
             IrInstruction* d = op(OP_MUL_V, {leaf(), leaf()});
             return withShift(op(OP_ADD_V, {d, d}), 1);
         },
         false, 1},
        {"a saturated definition",
         [&] {
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             // Clamping and doubling cannot change places: 0.75 clamped and then doubled is 1.5,
             // but doubled first and then clamped it is 1.0.
             d2->saturate = 1;
             return withShift(op(OP_ADD_V, {d1, d2}), 1);
         },
         false, 1},
        {"a leaf (no computation)",
         [&] {
             // The multiply could take the shift, but the leaf cannot. An add needs both sides, so
             // the multiply must be left as it was as well.
             return withShift(op(OP_ADD_V, {op(OP_MUL_V, {leaf(), leaf()}), leaf()}), 1);
         },
         false, 1},
        {"a definition whose new shift would be out of range",
         [&] {
             // This definition would end at 3 + 1 = 4, past the target's range. d2 has room but
             // must not be changed on its own.
             IrInstruction* d1 = withShift(op(OP_MUL_V, {leaf(), leaf()}), 3);
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             return withShift(op(OP_ADD_V, {d1, d2}), 1);
         },
         false, 1},
        {"a definition that also writes an output",
         [&] {
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             IrInstruction* x = withShift(op(OP_ADD_V, {d1, d2}), 1);
             // The output register receives d1's own result, so a shift on d1 would change what
             // the program writes there.
             d1->makeOutputWrite(context, REGTYPE_EC, 1);
             return x;
         },
         false, 1},
        {"a definition writing the constant 1.0 into a read component",
         [&] {
             // Component y of d1 is the constant 1.0 and not a computed value. After sinking, the
             // add would need 2.0 there, which a shift on d1 does not supply.
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             d1->operand(0).selector =
                 makeSelector(MASK_WRITTEN, MASK_ONE, MASK_WRITTEN, MASK_WRITTEN);
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             return withShift(op(OP_ADD_V, {d1, d2}), 1);
         },
         false, 1},
        {"a constant only in a component the add does not read",
         [&] {
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             d1->operand(0).selector =
                 makeSelector(MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_ZERO);
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             IrInstruction* x = withShift(op(OP_ADD_V, {d1, d2}), 1);
             // The add reads z twice and never w, so the constant in d1.w does not matter and the
             // shift may sink. This is the counterpart of the row before it.
             link(x, 1, d1, makeSelector(0, 1, 2, 2));
             return x;
         },
         true, 0},
        {"a move with two uses in between",
         [&] {
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             IrInstruction* move = op(OP_MOV, {d1});
             // Gives the move a second reader. Shifting d1 behind the move would scale this export
             // as well.
             exportValue(move, 1);
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             return withShift(op(OP_ADD_V, {move, d2}), 1);
         },
         false, 1},
        {"a single-use plain move in between is stepped over",
         [&] {
             IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
             // The move has one reader and changes nothing, so the shift passes it and lands on
             // d1. The count of 2 stands for d1 and d2.
             IrInstruction* move = op(OP_MOV, {d1});
             IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
             return withShift(op(OP_ADD_V, {move, d2}), 1);
         },
         true, 0},
        {"no shift",
         [&] {
             return op(OP_ADD_V, {op(OP_MUL_V, {leaf(), leaf()}), op(OP_MUL_V, {leaf(), leaf()})});
         },
         false, 0},
    };
    for (const SinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* x = c.build();
        exportValue(x);
        bool moved = false;
        // Refused rows run through the interpreter as well, which catches a refusal that comes
        // only after one side has already been changed.
        expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { moved = sink(x); });
        EXPECT_EQ(moved, c.moves);
        EXPECT_EQ(x->outputShift, c.shiftAfter);
        EXPECT_EQ(counter(COUNT_OUTPUT_SHIFT_SUNK), c.moves ? 2 : 0);
    }
}

// A partial write: the shift goes into the writers of the components the
// add reads, down the previous-value chain, and leaves a writer of other
// components alone.
TEST_F(OutputShiftFoldingTest, ShiftFollowsThePreviousValueChainOfReadComponents) {
    for (bool readsY : {true, false}) {
        SCOPED_TRACE(readsY ? "reads x and y" : "reads x only");
        newProgram();
        // The chain is built from the bottom: low writes y, high writes x over it. The value the
        // add reads as high therefore has two writers, and high alone computes only x.
        IrInstruction* low = op(OP_MUL_V, {leaf(), leaf()});
        low->operand(0).selector = WRITE_MASK_Y;
        IrInstruction* high = op(OP_MUL_V, {leaf(), leaf()});
        high->operand(0).selector = WRITE_MASK_X;
        high->setPreviousValueOperand(low, true, context).selector = SWIZZLE_IDENTITY;
        IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
        IrInstruction* x = withShift(op(OP_ADD_V, {high, d2}), 1);
        // Only x and y are read, since neither multiply writes z or w. With xxxx the add never
        // sees what low computed.
        link(x, 1, high, readsY ? makeSelector(0, 1, 0, 1) : SWIZZLE_XXXX);
        exportValue(x);
        expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { EXPECT_TRUE(sink(x)); });
        EXPECT_EQ(x->outputShift, 0);
        EXPECT_EQ(high->outputShift, 1);
        // If y is read and low were left alone, y would come out unscaled while x was doubled. If
        // only x is read, low has no part in the sum and keeps shift 0.
        EXPECT_EQ(low->outputShift, readsY ? 1 : 0);
        EXPECT_EQ(d2->outputShift, 1);
    }
}

// A multiply's shift goes to the first factor that can take it; a factor
// shared with another user does not stop the other one from taking it.
TEST_F(OutputShiftFoldingTest, MultiplyShiftGoesIntoOneFactor) {
    // 2 * (d1 * d2) equals (2 * d1) * d2, so exactly one factor takes the shift; giving it to both
    // would multiply by four. The last three fields are the shifts expected afterwards on the two
    // factors and on the multiply.
    struct Case {
        const char* name;
        bool shareFirst;
        bool shareSecond;
        int first;
        int second;
        int own;
    };
    const Case cases[] = {
        {"both single use: the first", false, false, 1, 0, 0},
        {"first shared: the second", true, false, 0, 1, 0},
        {"both shared: kept", true, true, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* d1 = op(OP_ADD_V, {leaf(), leaf()});
        IrInstruction* d2 = op(OP_ADD_V, {leaf(), leaf()});
        if (c.shareFirst) exportValue(d1, 1);
        if (c.shareSecond) exportValue(d2, 2);
        IrInstruction* x = withShift(op(OP_MUL_V, {d1, d2}), 1);
        exportValue(x);
        // Starts as true so that the check below can pass only if sink() really answered false.
        bool moved = true;
        expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { moved = sink(x); });
        EXPECT_FALSE(moved) << "only an add's own shift counts as moved";
        EXPECT_EQ(d1->outputShift, c.first);
        EXPECT_EQ(d2->outputShift, c.second);
        EXPECT_EQ(x->outputShift, c.own);
    }
}

// A move with a shift feeding one factor hands the shift to the other
// factor's definition: (m << c) * b = m * (b << c). On Varrow only where
// the other factor's shift cancels it.
TEST_F(OutputShiftFoldingTest, MoveShiftMovesToTheOtherFactor) {
    for (bool varrow : {false, true}) {
        SCOPED_TRACE(varrow ? "Varrow" : "test target");
        newProgram();
        if (varrow) t.useVarrowTarget();
        IrInstruction* move = withShift(op(OP_MOV, {leaf()}), 1);
        // On Varrow the other factor starts at -1, so taking over the move's shift brings it to -1
        // + 1 = 0, the accepted code. On the test target it goes from 0 to 1.
        IrInstruction* other = withShift(op(OP_ADD_V, {leaf(), leaf()}), varrow ? -1 : 0);
        IrInstruction* x = op(OP_MUL_V, {move, other});
        exportValue(x);
        expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { sink(x); });
        EXPECT_EQ(move->outputShift, 0);
        EXPECT_EQ(other->outputShift, varrow ? 0 : 1);
        // The multiply has no shift of its own before or after; the shift only changes sides
        // beneath it.
        EXPECT_EQ(x->outputShift, 0);
    }
}

TEST_F(OutputShiftFoldingTest, OnVarrowNonCancellingShiftsStay) {
    t.useVarrowTarget();
    IrInstruction* d1 = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* d2 = op(OP_MUL_V, {leaf(), leaf()});
    IrInstruction* x = withShift(op(OP_ADD_V, {d1, d2}), 1);
    IrInstruction* move = withShift(op(OP_MOV, {leaf()}), 1);
    // Handing over the move's shift would put the inner add at 0 + 1 = 1, which Varrow does not
    // take, so the shift has to stay on the move. The add above is refused in the same way, as
    // both its multiplies would end at 1.
    IrInstruction* y = op(OP_MUL_V, {move, op(OP_ADD_V, {leaf(), leaf()})});
    exportValue(x, 0);
    exportValue(y, 1);
    EXPECT_FALSE(sink(x));
    sink(y);
    EXPECT_EQ(x->outputShift, 1);
    EXPECT_EQ(move->outputShift, 1);
    EXPECT_EQ(counter(COUNT_OUTPUT_SHIFT_SUNK), 0);
}

// mad(a, b, c) << 1 = mad(a << 1, b, c << 1): both a factor and the addend
// must take the shift, else the multiply-add keeps it.
TEST_F(OutputShiftFoldingTest, MultiplyAddShiftNeedsTheAddendAndOneFactor) {
    // The share fields give a definition a second reader, which bars it from taking the shift. The
    // last four are the shifts expected afterwards on the two factors, the addend and the
    // multiply-add itself.
    struct Case {
        const char* name;
        bool shareFirst;
        bool shareSecond;
        bool shareAddend;
        int first;
        int second;
        int addend;
        int own;
    };
    // In the third row the first factor stays at 0 although it could take the shift. Had it been
    // shifted before the addend was found unsuitable, the result would be 2ab + c instead of 2ab +
    // 2c.
    const Case cases[] = {
        {"all single use: first factor and addend", false, false, false, 1, 0, 1, 0},
        {"first factor shared: second factor and addend", true, false, false, 0, 1, 1, 0},
        {"addend shared: kept although a factor could take it", false, false, true, 0, 0, 0, 1},
        {"both factors shared: kept", true, true, false, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        for (bool lists : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (lists ? ", use lists" : ", counts by hand"));
            newProgram();
            IrInstruction* d1 = op(OP_ADD_V, {leaf(), leaf()});
            IrInstruction* d2 = op(OP_ADD_V, {leaf(), leaf()});
            IrInstruction* d3 = op(OP_ADD_V, {leaf(), leaf()});
            // These exports use indices 1 to 3, which keeps them apart from the multiply-add's own
            // at the default index.
            if (c.shareFirst) exportValue(d1, 1);
            if (c.shareSecond) exportValue(d2, 2);
            if (c.shareAddend) exportValue(d3, 3);
            IrInstruction* x = withShift(op(OP_MULADD_V, {d1, d2, d3}), 1);
            exportValue(x);
            if (!lists) dropUseLists();
            expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { sink(x); });
            EXPECT_EQ(d1->outputShift, c.first);
            EXPECT_EQ(d2->outputShift, c.second);
            EXPECT_EQ(d3->outputShift, c.addend);
            EXPECT_EQ(x->outputShift, c.own);
        }
    }
}

// Single-use plain moves feeding the factors are bypassed (the factor reads
// the move's source, the move goes), with the use lists or counts kept.
TEST_F(OutputShiftFoldingTest, MultiplyAddReadsThroughPlainMovesOfItsFactors) {
    for (bool lists : {true, false}) {
        SCOPED_TRACE(lists ? "with use lists" : "counts kept by hand");
        newProgram();
        // Only this factor is a computation. The other is a leaf, so once both moves are bypassed
        // the shift must land here and on the addend.
        IrInstruction* a = op(OP_ADD_V, {leaf(), leaf()});
        IrInstruction* b = leaf();
        IrInstruction* moveA = op(OP_MOV, {a});
        IrInstruction* moveB = op(OP_MOV, {b});
        IrInstruction* d3 = op(OP_ADD_V, {leaf(), leaf()});
        IrInstruction* x = withShift(op(OP_MULADD_V, {moveA, moveB, d3}), 1);
        // Gives the second factor a swizzle of its own. The bypassed move copies its source
        // unchanged, so the same selector must still be there when the operand reads b directly.
        link(x, 2, moveB, makeSelector(1, 1, 0, 3));
        exportValue(x);
        if (!lists) dropUseLists();
        expectMeaningKeptOnWords(wordsWithoutDenormals(), [&] { sink(x); });
        EXPECT_EQ(x->operand(1).definition, a);
        EXPECT_EQ(x->operand(2).definition, b);
        EXPECT_EQ(x->operand(2).selector, makeSelector(1, 1, 0, 3));
        // Each move had the multiply-add as its only reader, so bypassing it leaves no use and it
        // must go. A count not lowered in the hand-kept mode would show up here.
        EXPECT_FALSE(moveA->isLive());
        EXPECT_FALSE(moveB->isLive());
        EXPECT_EQ(a->outputShift, 1);
        EXPECT_EQ(d3->outputShift, 1);
        EXPECT_EQ(x->outputShift, 0);
    }
}

}  // namespace
}  // namespace zel::test
