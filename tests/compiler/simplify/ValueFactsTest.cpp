// Value facts: classification of constants, the class tables checked
// against the constant evaluator, fact building on records, add and
// multiply facts, and branch facts.
#include "compiler/simplify/ValueFacts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using zel::test::bitsOf;

constexpr uint32_t MINUS_ZERO = 0x80000000u;
constexpr uint32_t QUIET_NAN = 0x7FC00000u;
constexpr uint32_t ALL_ONES = 0xFFFFFFFFu;

float floatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Words standing for every kind of float: both zeros, denormals, values
// around 1, values whose products underflow or overflow, the largest
// finite values, infinities and NaNs of both signs.
const std::vector<uint32_t>& sampleWords() {
    static const std::vector<uint32_t> words = [] {
        std::vector<uint32_t> w;
        for (uint32_t magnitude :
             {0x00000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, bitsOf(1e-20f), bitsOf(1e-30f),
              bitsOf(0.25f), bitsOf(0.5f), bitsOf(0.75f), bitsOf(1.0f), bitsOf(1.5f), bitsOf(2.0f),
              bitsOf(1e20f), 0x7F7FFFFFu, 0x7F800000u, QUIET_NAN}) {
            w.push_back(magnitude);
            w.push_back(magnitude | MINUS_ZERO);
        }
        return w;
    }();
    return words;
}

// What a class says of a value (classes 7-10 say nothing of floats).
bool inSignClass(int32_t sign, uint32_t word) {
    const float f = floatOf(word);
    switch (sign) {
        case SIGN_NEGATIVE: return f < 0.0f;
        case SIGN_NON_POSITIVE: return f <= 0.0f;
        case SIGN_ZERO: return f == 0.0f;
        case SIGN_NON_ZERO: return !(f == 0.0f);
        case SIGN_NON_NEGATIVE: return f >= 0.0f;
        case SIGN_POSITIVE: return f > 0.0f;
        default: return true;
    }
}

bool inRangeClass(int32_t range, uint32_t word) {
    const float f = floatOf(word);
    switch (range) {
        case RANGE_ONE: return f == 1.0f;
        case RANGE_ZERO: return f == 0.0f;
        case RANGE_MINUS_ONE: return f == -1.0f;
        case RANGE_UNIT: return f >= 0.0f && f <= 1.0f;
        case RANGE_NEG_UNIT: return f >= -1.0f && f <= 0.0f;
        default: return true;
    }
}

class ValueFactsTest : public zel::test::RuleFixture {
protected:
    ValueFactsTest() {
        valuetest::useVarrowProperties(t.target);
        valuetest::useValueRecords<TestIrContext>(context);
        t.options = {9, 11};
        installValueFactHooks(hooks);
        numbering = ValueNumbering::start(context, &hooks, nullptr);
        level = numbering->pushScope(body);
    }
    ~ValueFactsTest() override { numbering->finish(); }

    // The record of an instruction, keyed and valued without any lookup.
    ValueRecord* numbered(IrInstruction* instruction) {
        ValueRecord* record = ValueRecord::create(instruction, context);
        record->scopeHigh = record->scopeLow = level;
        record->numberAlone();
        return record;
    }
    int32_t constantId(uint32_t bits) { return numbering->findOrCreateConstantNode(bits)->id; }
    // A move of `value` with the given modifiers and saturate.
    IrInstruction* moveOf(IrInstruction* value, bool negate, bool abs = false, bool sat = false) {
        IrInstruction* m = op(OP_MOV, {value});
        m->operand(1).setFlags(OPERAND_NEGATE, negate);
        m->operand(1).setFlags(OPERAND_ABS, abs);
        m->saturate = sat ? 1 : 0;
        numbered(m);
        return m;
    }
    // One component of an instruction evaluated by its descriptor.
    uint32_t evaluate(uint32_t opcode, uint32_t a, uint32_t b, uint32_t c = 0) {
        IrInstruction* in = IrInstruction::create(opcode, context);
        uint32_t record[4] = {0, a, b, c};
        uint32_t result = 0;
        EXPECT_TRUE(evaluateComponent(*in->descriptor, &result, record, context)) << opcode;
        return result;
    }

    ValueSimplifierHooks hooks{};
    ValueNumbering* numbering = nullptr;
    int32_t level = -1;
};

// Classification of constants -----------------------------------------------------------

TEST_F(ValueFactsTest, ConstantsClassifyByTheKindOfTheirReader) {
    IrInstruction* a = leaf();
    IrInstruction* floatReader = op(OP_ADD_V, {a, a});
    IrInstruction* intReader = op(OP_IADD, {a, a});
    const struct {
        uint32_t bits;
        int32_t floatSign, floatRange, intSign, intRange;
    } table[] = {
        {0u, SIGN_ZERO, RANGE_ZERO, SIGN_ZERO, RANGE_ZERO},
        {MINUS_ZERO, SIGN_ZERO, RANGE_ZERO, SIGN_NEGATIVE, RANGE_OTHER},  // INT_MIN
        {QUIET_NAN, SIGN_UNKNOWN, RANGE_OTHER, SIGN_POSITIVE, RANGE_OTHER},
        {ALL_ONES, SIGN_UNKNOWN, RANGE_OTHER, SIGN_NEGATIVE, RANGE_MINUS_ONE},
        {bitsOf(1.0f), SIGN_POSITIVE, RANGE_ONE, SIGN_POSITIVE, RANGE_OTHER},
        {bitsOf(-1.0f), SIGN_NEGATIVE, RANGE_MINUS_ONE, SIGN_NEGATIVE, RANGE_OTHER},
        {bitsOf(0.5f), SIGN_POSITIVE, RANGE_UNIT, SIGN_POSITIVE, RANGE_OTHER},
        {bitsOf(-0.5f), SIGN_NEGATIVE, RANGE_NEG_UNIT, SIGN_NEGATIVE, RANGE_OTHER},
        {bitsOf(2.0f), SIGN_POSITIVE, RANGE_OTHER, SIGN_POSITIVE, RANGE_OTHER},
        {0x7F800000u, SIGN_POSITIVE, RANGE_OTHER, SIGN_POSITIVE, RANGE_OTHER},
        {0xFF800000u, SIGN_NEGATIVE, RANGE_OTHER, SIGN_NEGATIVE, RANGE_OTHER},
        {1u, SIGN_POSITIVE, RANGE_UNIT, SIGN_POSITIVE, RANGE_ONE},  // a denormal
    };
    for (const auto& row : table) {
        EXPECT_EQ(classifySign(row.bits, *floatReader, 1, 0, context), row.floatSign) << row.bits;
        EXPECT_EQ(classifyRange(row.bits, *floatReader, 1, 0, context), row.floatRange) << row.bits;
        EXPECT_EQ(classifySign(row.bits, *intReader, 1, 0, context), row.intSign) << row.bits;
        EXPECT_EQ(classifyRange(row.bits, *intReader, 1, 0, context), row.intRange) << row.bits;
    }
}

TEST_F(ValueFactsTest, NumericKindFollowsMovesAndLiterals) {
    IrInstruction* a = leaf();
    IrInstruction* ints = intLiteral(1, 2, 3, 4);
    IrInstruction* floats = floatLiteral(1.0f);
    IrInstruction* intMove = op(OP_MOV, {ints});
    IrInstruction* moveOfMove = op(OP_MOV, {intMove});
    IrInstruction* floatMove = op(OP_MOV, {floats});
    IrInstruction* toInt = op(OP_F2I, {a});
    IrInstruction* condition = op(OP_IF, {a});
    EXPECT_EQ(valueNumericKind(*ints, 0, 2, context), NUMERIC_INTEGER);
    EXPECT_EQ(valueNumericKind(*moveOfMove, 0, 1, context), NUMERIC_INTEGER);
    EXPECT_EQ(valueNumericKind(*floatMove, 0, 0, context), NUMERIC_FLOAT);
    EXPECT_EQ(valueNumericKind(*toInt, 0, 0, context), NUMERIC_INTEGER);
    EXPECT_EQ(valueNumericKind(*toInt, 1, 0, context), NUMERIC_FLOAT);
    EXPECT_EQ(valueNumericKind(*op(OP_ISETGT, {a, a}), 2, 0, context), NUMERIC_INTEGER);
    EXPECT_EQ(valueNumericKind(*op(OP_XOR, {a, a}), 0, 0, context), NUMERIC_INTEGER);
    EXPECT_EQ(valueNumericKind(*op(OP_MUL_V, {a, a}), 1, 0, context), NUMERIC_FLOAT);
    setCompareKind(*condition, COMPARE_EQUAL_INT);
    EXPECT_EQ(valueNumericKind(*condition, 1, 0, context), NUMERIC_INTEGER);
    setCompareKind(*condition, COMPARE_NOT_EQUAL);
    EXPECT_EQ(valueNumericKind(*condition, 1, 0, context), NUMERIC_FLOAT);
    // A move whose source is gone: nothing known.
    IrInstruction* orphan = IrInstruction::create(OP_MOV, context);
    orphan->operand(1).selector = SWIZZLE_IDENTITY;
    EXPECT_EQ(valueNumericKind(*orphan, 0, 0, context), NUMERIC_UNKNOWN);
    EXPECT_EQ(classifySign(bitsOf(2.0f), *orphan, 0, 0, context), SIGN_UNKNOWN);
    EXPECT_EQ(classifySign(0u, *orphan, 0, 0, context), SIGN_ZERO);
}

TEST_F(ValueFactsTest, SetCompareKindOnlyTouchesIfConditions) {
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
    setCompareKind(*condition, COMPARE_NOT_EQUAL_INT);
    EXPECT_EQ(compareKindOf(*condition), COMPARE_NOT_EQUAL_INT);
    IrInstruction* set = IrInstruction::create(OP_SETGT_V, context);
    setCompareKind(*set, COMPARE_EQUAL);
    EXPECT_EQ(compareKindOf(*set), COMPARE_GREATER);
    EXPECT_EQ(set->perChannel[0], 0u);
}

// Maps and tables ---------------------------------------------------------------------------

TEST_F(ValueFactsTest, UnaryMaps) {
    const int32_t negate[SIGN_CLASSES] = {0, 6, 5, 3, 0, 2, 1, 0, 0, 0, 0};
    const int32_t abs[SIGN_CLASSES] = {0, 6, 5, 3, 0, 5, 6, 0, 0, 0, 0};
    const int32_t saturate[SIGN_CLASSES] = {5, 3, 5, 3, 5, 5, 6, 5, 5, 5, 5};
    for (int32_t s = 0; s < SIGN_CLASSES; ++s) {
        EXPECT_EQ(negateSign(s), negate[s]) << s;
        EXPECT_EQ(absSign(s), abs[s]) << s;
        EXPECT_EQ(saturateSign(s), saturate[s]) << s;
    }
    const int32_t negateR[RANGE_CLASSES] = {0, 3, 2, 1, 5, 4};
    const int32_t absR[RANGE_CLASSES] = {0, 1, 2, 1, 4, 4};
    const int32_t saturateR[RANGE_CLASSES] = {4, 1, 2, 2, 4, 2};
    for (int32_t r = 0; r < RANGE_CLASSES; ++r) {
        EXPECT_EQ(negateRange(r), negateR[r]) << r;
        EXPECT_EQ(absRange(r), absR[r]) << r;
        EXPECT_EQ(saturateRange(r), saturateR[r]) << r;
    }
    // Out of the lattice: nothing known (saturate still knows its interval).
    EXPECT_EQ(negateSign(11), 0);
    EXPECT_EQ(saturateRange(-1), RANGE_UNIT);
}

// Every class a map claims holds for every sample of the operand's class:
// negate flips the sign bit, abs clears it, saturate clamps as the
// instruction's saturate does (a NaN becomes 0). |NaN| is a NaN, so abs of
// an unknown value stays unknown.
TEST_F(ValueFactsTest, UnaryMapsHoldForEverySample) {
    IrInstruction* saturating = IrInstruction::create(OP_MOV, context);
    saturating->saturate = 1;
    for (uint32_t w : sampleWords()) {
        for (int32_t s = 0; s < SIGN_CLASSES; ++s) {
            if (!inSignClass(s, w)) continue;
            EXPECT_TRUE(inSignClass(negateSign(s), w ^ MINUS_ZERO)) << s << " " << w;
            EXPECT_TRUE(inSignClass(absSign(s), w & ~MINUS_ZERO)) << s << " " << w;
            EXPECT_TRUE(inSignClass(saturateSign(s), applySaturate(*saturating, w)))
                << s << " " << w;
        }
        for (int32_t r = 0; r < RANGE_CLASSES; ++r) {
            if (!inRangeClass(r, w)) continue;
            EXPECT_TRUE(inRangeClass(negateRange(r), w ^ MINUS_ZERO)) << r << " " << w;
            EXPECT_TRUE(inRangeClass(absRange(r), w & ~MINUS_ZERO)) << r << " " << w;
            EXPECT_TRUE(inRangeClass(saturateRange(r), applySaturate(*saturating, w)))
                << r << " " << w;
        }
    }
    EXPECT_TRUE(std::isnan(floatOf(QUIET_NAN & ~MINUS_ZERO))) << "why abs(0) is not 5";
}

// The cells as built: the strict classes where they hold, with the product
// cells that can round to zero weakened.
TEST_F(ValueFactsTest, TableCellsAsBuilt) {
    const struct {
        uint32_t opcode;
        int32_t a, b, expected;
    } signCells[] = {
        {OP_ADD_V, 1, 1, 1},
        {OP_ADD_V, 3, 4, 4},
        {OP_ADD_V, 5, 6, 6},
        {OP_ADD_V, 1, 6, 0},
        {OP_MUL_V, 1, 1, 5},
        {OP_MUL_V, 6, 6, 5},
        {OP_MUL_V, 1, 6, 2},
        {OP_MUL_V, 6, 1, 2},
        {OP_MUL_V, 4, 3, 3},
        {OP_MUL_V, 3, 4, 0},
        {OP_MUL_V, 3, 6, 3},
        {OP_MAX_V, 1, 3, 3},
        {OP_MAX_V, 6, 1, 6},
        {OP_MAX_V, 6, 0, 0},
        {OP_MIN_V, 3, 2, 2},
        {OP_MIN_V, 2, 3, 2},
        {OP_MIN_V, 6, 6, 6},
        {OP_MOV, 4, 0, 4},
        {OP_ADD_V, SIGN_CLASS_8, 3, 0},
        {OP_ADD_V, 3, SIGN_CLASS_10, 0},
        {OP_FRAC_V, 6, 6, 0},
    };
    for (const auto& cell : signCells)
        EXPECT_EQ(combineSignClasses(cell.opcode, cell.a, cell.b, 0), cell.expected)
            << cell.opcode << " [" << cell.a << "][" << cell.b << "]";
    // Multiply-add: the add table of the product's class and source 3.
    EXPECT_EQ(combineSignClasses(OP_MULADD_V, 6, 6, 6), 6);
    EXPECT_EQ(combineSignClasses(OP_MULADD_V, 1, 6, 3), 2);
    // Selects read sources 2 and 3.
    EXPECT_EQ(combineSignClasses(OP_CNDGT_V, 0, 3, 6), 5);
    EXPECT_EQ(combineSignClasses(OP_CNDE_V, 6, 1, 1), 1);
    EXPECT_EQ(combineRangeClasses(OP_ADD_V, 1, 3, 0), RANGE_ZERO);
    EXPECT_EQ(combineRangeClasses(OP_ADD_V, 5, 1, 0), RANGE_UNIT);
    EXPECT_EQ(combineRangeClasses(OP_MUL_V, 0, 2, 0), RANGE_ZERO);
    EXPECT_EQ(combineRangeClasses(OP_MAX_V, 1, 0, 0), RANGE_OTHER) << "max(1, NaN) is NaN";
    EXPECT_EQ(combineRangeClasses(OP_MAX_V, 1, 5, 0), RANGE_ONE);
    EXPECT_EQ(combineRangeClasses(OP_MIN_V, 3, 4, 0), RANGE_MINUS_ONE);
    EXPECT_EQ(combineRangeClasses(OP_CNDGTE_V, 0, 1, 2), RANGE_UNIT);
    EXPECT_EQ(combineRangeClasses(OP_MULADD_V, 2, 2, 2), RANGE_OTHER);
}

// Every cell of every table, checked by evaluating the opcode on every pair
// (or triple) of samples of the operands' classes: the result must lie in
// the class the table claims.
TEST_F(ValueFactsTest, EveryTableCellHoldsForEverySample) {
    const std::vector<uint32_t>& words = sampleWords();
    std::vector<std::string> failures;
    for (uint32_t opcode : {OP_ADD_V, OP_MUL_V, OP_MAX_V, OP_MIN_V}) {
        for (uint32_t a : words)
            for (uint32_t b : words) {
                const uint32_t r = evaluate(opcode, a, b);
                for (int32_t sa = 0; sa < SIGN_CLASSES; ++sa) {
                    if (!inSignClass(sa, a)) continue;
                    for (int32_t sb = 0; sb < SIGN_CLASSES; ++sb)
                        if (inSignClass(sb, b) &&
                            !inSignClass(combineSignClasses(opcode, sa, sb, 0), r))
                            failures.push_back("sign " + std::to_string(opcode) + " [" +
                                               std::to_string(sa) + "][" + std::to_string(sb) +
                                               "] " + std::to_string(a) + " " + std::to_string(b));
                }
                for (int32_t ra = 0; ra < RANGE_CLASSES; ++ra) {
                    if (!inRangeClass(ra, a)) continue;
                    for (int32_t rb = 0; rb < RANGE_CLASSES; ++rb)
                        if (inRangeClass(rb, b) &&
                            !inRangeClass(combineRangeClasses(opcode, ra, rb, 0), r))
                            failures.push_back("range " + std::to_string(opcode) + " [" +
                                               std::to_string(ra) + "][" + std::to_string(rb) +
                                               "] " + std::to_string(a) + " " + std::to_string(b));
                }
            }
    }
    // Selects and multiply-add over triples (a smaller sample keeps this
    // quick: one word per sign and magnitude group).
    const uint32_t few[] = {
        0u,           MINUS_ZERO,    0x00000001u,  0x80000001u,   bitsOf(1e-30f), bitsOf(-1e-30f),
        bitsOf(0.5f), bitsOf(-0.5f), bitsOf(1.0f), bitsOf(-1.0f), bitsOf(2.0f),   bitsOf(-2.0f),
        0x7F800000u,  0xFF800000u,   QUIET_NAN,    0xFFC00000u};
    for (uint32_t opcode : {OP_CNDE_V, OP_CNDGTE_V, OP_CNDGT_V, OP_MULADD_V})
        for (uint32_t a : few)
            for (uint32_t b : few)
                for (uint32_t c : few) {
                    const uint32_t r = evaluate(opcode, a, b, c);
                    for (int32_t sa = 0; sa < SIGN_CLASSES; ++sa) {
                        if (!inSignClass(sa, a)) continue;
                        for (int32_t sb = 0; sb < SIGN_CLASSES; ++sb) {
                            if (!inSignClass(sb, b)) continue;
                            for (int32_t sc = 0; sc < SIGN_CLASSES; ++sc)
                                if (inSignClass(sc, c) &&
                                    !inSignClass(combineSignClasses(opcode, sa, sb, sc), r))
                                    failures.push_back("sign " + std::to_string(opcode) + " " +
                                                       std::to_string(sa) + std::to_string(sb) +
                                                       std::to_string(sc));
                        }
                    }
                    for (int32_t ra = 0; ra < RANGE_CLASSES; ++ra) {
                        if (!inRangeClass(ra, a)) continue;
                        for (int32_t rb = 0; rb < RANGE_CLASSES; ++rb) {
                            if (!inRangeClass(rb, b)) continue;
                            for (int32_t rc = 0; rc < RANGE_CLASSES; ++rc)
                                if (inRangeClass(rc, c) &&
                                    !inRangeClass(combineRangeClasses(opcode, ra, rb, rc), r))
                                    failures.push_back("range " + std::to_string(opcode) + " " +
                                                       std::to_string(ra) + std::to_string(rb) +
                                                       std::to_string(rc));
                        }
                    }
                }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: "
                                  << (failures.empty() ? std::string() : failures.front());
}

// Strict classes for the product cells would fail for products that round
// to zero: -1e-20 * 1e-20 is -0.0, not negative; 1e-20 * 1e-20 is +0.0.
TEST_F(ValueFactsTest, StrictProductClassesFailOnUnderflow) {
    const uint32_t tiny = bitsOf(1e-30f);
    EXPECT_EQ(evaluate(OP_MUL_V, tiny | MINUS_ZERO, tiny), MINUS_ZERO);
    EXPECT_EQ(evaluate(OP_MUL_V, tiny, tiny), 0u);
    EXPECT_FALSE(inSignClass(SIGN_NEGATIVE, MINUS_ZERO));
    EXPECT_FALSE(inSignClass(SIGN_POSITIVE, 0u));
    EXPECT_EQ(combineSignClasses(OP_MUL_V, 1, 6, 0), SIGN_NON_POSITIVE);
    EXPECT_EQ(combineSignClasses(OP_MUL_V, 6, 6, 0), SIGN_NON_NEGATIVE);
}

// Fact building on records -----------------------------------------------------------------

// min(0, x) with x known non-positive is non-positive in either order; a
// saturated value of unknown sign is non-negative and within [0, 1].
TEST_F(ValueFactsTest, PropagatedClassesOfMinimumAndSaturate) {
    IrInstruction* a = leaf();
    IrInstruction* saturated = moveOf(a, false, false, true);
    ValueRecord* rs = attachedValue(*saturated, 0);
    EXPECT_EQ(rs->computed.signClass(0), SIGN_NON_NEGATIVE);
    EXPECT_EQ(rs->computed.rangeClass(0), RANGE_UNIT);
    EXPECT_EQ(saturated->saturate, 1) << "an unknown value needs its clamp";
    IrInstruction* nonPositive = moveOf(saturated, true);
    EXPECT_EQ(attachedValue(*nonPositive, 0)->computed.signClass(0), SIGN_NON_POSITIVE);
    EXPECT_EQ(attachedValue(*nonPositive, 0)->computed.rangeClass(0), RANGE_NEG_UNIT);
    IrInstruction* zero = floatLiteral(0.0f);
    for (bool zeroFirst : {true, false}) {
        IrInstruction* m =
            zeroFirst ? op(OP_MIN_V, {zero, nonPositive}) : op(OP_MIN_V, {nonPositive, zero});
        ValueRecord* r = numbered(m);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(r->computed.signClass(c), SIGN_NON_POSITIVE) << zeroFirst;
            EXPECT_EQ(r->computed.rangeClass(c), RANGE_NEG_UNIT) << zeroFirst;
            ASSERT_NE(r->resultNodes[c], nullptr);
            EXPECT_EQ(r->resultNodes[c]->signClass, SIGN_NON_POSITIVE);
        }
    }
    // Unknown operands: nothing.
    ValueRecord* unknown = numbered(op(OP_ADD_V, {a, a}));
    EXPECT_EQ(unknown->computed.signClass(0), SIGN_UNKNOWN);
    EXPECT_EQ(unknown->computed.rangeClass(0), RANGE_OTHER);
}

// A source's sign and range class both go through its modifiers: |x| of a
// value in [-1, 0] lies in [0, 1], -|x| in [-1, 0]; |x| of an unknown value
// says nothing (|NaN| is a NaN).
TEST_F(ValueFactsTest, SourceModifiersMoveSignAndRangeTogether) {
    IrInstruction* a = leaf();
    IrInstruction* negativeUnit = moveOf(moveOf(a, false, false, true), true);
    ASSERT_EQ(attachedValue(*negativeUnit, 0)->computed.rangeClass(0), RANGE_NEG_UNIT);
    struct Case {
        IrInstruction* source;
        bool negate;
        bool absolute;
        int32_t sign;
        int32_t range;
    };
    for (const Case& k : {Case{negativeUnit, false, true, SIGN_NON_NEGATIVE, RANGE_UNIT},
                          Case{negativeUnit, true, true, SIGN_NON_POSITIVE, RANGE_NEG_UNIT},
                          Case{negativeUnit, true, false, SIGN_NON_NEGATIVE, RANGE_UNIT},
                          Case{a, false, true, SIGN_UNKNOWN, RANGE_OTHER}}) {
        IrInstruction* m = moveOf(k.source, k.negate, k.absolute);
        const ValueRecord* record = attachedValue(*m, 0);
        EXPECT_EQ(record->computed.signClass(0), k.sign) << k.negate << k.absolute;
        EXPECT_EQ(record->computed.rangeClass(0), k.range) << k.negate << k.absolute;
    }
}

// A saturated move of a negative value is zero; of a value that is -1, the
// range is zero; a saturate that changes no written component goes.
TEST_F(ValueFactsTest, SaturateOfKnownClasses) {
    IrInstruction* a = leaf();
    IrInstruction* unit = moveOf(a, false, false, true);  // [0, 1], >= 0
    IrInstruction* one = floatLiteral(1.0f);
    IrInstruction* above = op(OP_ADD_V, {unit, one});  // >= 1 > 0
    EXPECT_EQ(numbered(above)->computed.signClass(0), SIGN_POSITIVE);
    IrInstruction* negative = moveOf(above, true);
    EXPECT_EQ(attachedValue(*negative, 0)->computed.signClass(0), SIGN_NEGATIVE);
    IrInstruction* clamped = moveOf(negative, false, false, true);
    EXPECT_EQ(attachedValue(*clamped, 0)->computed.signClass(0), SIGN_ZERO);

    IrInstruction* exactlyOne = op(OP_MAX_V, {one, unit});  // max(1, [0, 1]) = 1
    EXPECT_EQ(numbered(exactlyOne)->computed.rangeClass(0), RANGE_ONE);
    IrInstruction* clampedMinusOne = moveOf(exactlyOne, true, false, true);
    EXPECT_EQ(attachedValue(*clampedMinusOne, 0)->computed.rangeClass(0), RANGE_ZERO);
    EXPECT_EQ(clampedMinusOne->saturate, 1) << "-1 is moved to 0";

    // Already within [0, 1]: saturate changes nothing and goes.
    IrInstruction* again = moveOf(unit, false, false, true);
    EXPECT_EQ(again->saturate, 0);
    EXPECT_EQ(attachedValue(*again, 0)->computed.rangeClass(0), RANGE_UNIT);
    IrInstruction* ofOne = moveOf(exactlyOne, false, false, true);
    EXPECT_EQ(ofOne->saturate, 0);
    EXPECT_EQ(attachedValue(*ofOne, 0)->computed.rangeClass(0), RANGE_ONE);
}

// A maximum of sources read through x alone is one value in every
// component, made once for the first: what saturation does to it there it
// does in the other three. Within [0, 1] the saturate goes from the whole
// instruction; at 1 or above it stays.
TEST_F(ValueFactsTest, SaturateOfOneValueInEveryComponentGoesOrStaysAsAWhole) {
    IrInstruction* a = leaf();
    IrInstruction* unit = moveOf(a, false, false, true);              // [0, 1]
    IrInstruction* above = op(OP_ADD_V, {unit, floatLiteral(1.0f)});  // [1, 2]
    numbered(above);
    struct Case {
        IrInstruction* source;
        uint8_t saturate;  // after numbering
    };
    for (const Case& k : {Case{unit, 0}, Case{above, 1}}) {
        IrInstruction* larger = op(OP_MAX_V, {k.source, k.source});
        larger->operand(1).selector = 0;  // x x x x
        larger->operand(2).selector = 0;
        larger->saturate = 1;
        const ValueRecord* record = numbered(larger);
        EXPECT_EQ(larger->saturate, k.saturate);
        for (int c = 1; c < 4; ++c) {
            EXPECT_EQ(record->computed.value[c], record->computed.value[0]) << c;
            EXPECT_EQ(record->computed.rangeClass(c), RANGE_UNIT) << c;
        }
    }
}

// An output shift by 0.5 keeps a value within its interval but moves it
// off 1, and lets a small positive value round to zero.
TEST_F(ValueFactsTest, OutputShiftsWeakenClasses) {
    IrInstruction* a = leaf();
    IrInstruction* unit = moveOf(a, false, false, true);
    IrInstruction* one = floatLiteral(1.0f);
    IrInstruction* exactlyOne = op(OP_MAX_V, {one, unit});
    numbered(exactlyOne);
    IrInstruction* positive = op(OP_ADD_V, {unit, one});
    numbered(positive);
    const struct {
        IrInstruction* value;
        int32_t shift, sign, range;
    } table[] = {
        {exactlyOne, -1, SIGN_NON_NEGATIVE, RANGE_UNIT},
        {exactlyOne, 1, SIGN_POSITIVE, RANGE_OTHER},
        {positive, -3, SIGN_NON_NEGATIVE, RANGE_OTHER},
        {unit, -2, SIGN_NON_NEGATIVE, RANGE_UNIT},
        {unit, 1, SIGN_NON_NEGATIVE, RANGE_OTHER},
    };
    for (const auto& row : table) {
        IrInstruction* m = op(OP_MOV, {row.value});
        m->outputShift = row.shift;
        ValueRecord* r = numbered(m);
        EXPECT_EQ(r->computed.signClass(0), row.sign) << row.shift;
        EXPECT_EQ(r->computed.rangeClass(0), row.range) << row.shift;
    }
    // The smallest positive value times 1.0 scaled by 0.125 is +0.0.
    IrInstruction* m = IrInstruction::create(OP_MUL_V, context);
    m->outputShift = -3;
    EXPECT_EQ(applyOutputShift(*m, 1u), 0u);
    IrInstruction* mov = IrInstruction::create(OP_MOV, context);
    mov->outputShift = -1;
    EXPECT_EQ(applyOutputShift(*mov, bitsOf(1.0f)), bitsOf(0.5f));
}

// mul(x, x) gets no sign from the tables; dot products of a value with
// itself are non-negative when its components are no NaN (a NaN component
// makes the sum a NaN).
TEST_F(ValueFactsTest, DotProductOfAValueWithItself) {
    IrInstruction* a = leaf();
    EXPECT_EQ(numbered(op(OP_MUL_V, {a, a}))->computed.signClass(0), SIGN_UNKNOWN);
    IrInstruction* unit = moveOf(a, false, false, true);
    for (uint32_t opcode : {OP_DOT3_V, OP_DOT4_V}) {
        ValueRecord* self = numbered(op(opcode, {unit, unit}));
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(self->computed.signClass(c), SIGN_NON_NEGATIVE) << opcode;
            EXPECT_EQ(self->resultNodes[c], self->resultNodes[0]) << "one node for all";
        }
        EXPECT_EQ(numbered(op(opcode, {a, a}))->computed.signClass(0), SIGN_UNKNOWN)
            << "a may be a NaN";
        EXPECT_EQ(numbered(op(opcode, {unit, a}))->computed.signClass(0), SIGN_UNKNOWN);
        IrInstruction* negated = op(opcode, {unit, unit});
        negated->operand(1).setFlags(OPERAND_NEGATE, true);
        EXPECT_EQ(numbered(negated)->computed.signClass(0), SIGN_UNKNOWN);
    }
    uint32_t nan[4] = {QUIET_NAN, QUIET_NAN, QUIET_NAN, QUIET_NAN};
    uint32_t result = 0;
    IrInstruction* dot = IrInstruction::create(OP_DOT4_V, context);
    evaluateDotProduct(*dot->descriptor, &result, nan, nan, nan, context);
    EXPECT_TRUE(std::isnan(floatOf(result))) << "dot(NaN, NaN) is not >= 0";
}

// Set-on-compare results are 0.0 or 1.0; a fraction of a finite value lies
// in [0, 1], of an unknown one it may be a NaN. Reciprocals keep the sign
// only of exactly 1 and -1.
TEST_F(ValueFactsTest, OpcodeFactsAndReciprocals) {
    IrInstruction* a = leaf();
    ValueRecord* set = numbered(op(OP_SETGT_V, {a, a}));
    EXPECT_EQ(set->computed.signClass(0), SIGN_NON_NEGATIVE);
    EXPECT_EQ(set->computed.rangeClass(0), RANGE_UNIT);
    IrInstruction* doubled = op(OP_SETE_V, {a, a});
    doubled->outputShift = 1;
    EXPECT_EQ(numbered(doubled)->computed.rangeClass(0), RANGE_OTHER) << "2.0 when true";
    EXPECT_EQ(attachedValue(*doubled, 0)->computed.signClass(0), SIGN_NON_NEGATIVE);

    EXPECT_EQ(numbered(op(OP_FRAC_V, {a}))->computed.signClass(0), SIGN_UNKNOWN);
    EXPECT_TRUE(std::isnan(floatOf(evaluate(OP_FRAC_V, 0x7F800000u, 0))));
    IrInstruction* unit = moveOf(a, false, false, true);
    ValueRecord* frac = numbered(op(OP_FRAC_V, {unit}));
    EXPECT_EQ(frac->computed.signClass(0), SIGN_NON_NEGATIVE);
    EXPECT_EQ(frac->computed.rangeClass(0), RANGE_UNIT);

    // rcp(+0.0) is +inf and rcp(-inf) is -0.0: a zero, non-positive or
    // negative source says nothing of the reciprocal.
    EXPECT_EQ(evaluate(OP_RECIP_IEEE_S, 0xFF800000u, 0), MINUS_ZERO);
    IrInstruction* zeroish = moveOf(moveOf(unit, true), false);  // <= 0
    EXPECT_EQ(numbered(op(OP_RECIP_IEEE_S, {zeroish}))->computed.signClass(0), SIGN_UNKNOWN);
    IrInstruction* one = floatLiteral(1.0f);
    IrInstruction* exactlyOne = op(OP_MAX_V, {one, unit});
    numbered(exactlyOne);
    EXPECT_EQ(numbered(op(OP_RECIP_IEEE_S, {exactlyOne}))->computed.signClass(0), SIGN_POSITIVE);
    IrInstruction* minusOne = op(OP_RECIP_FF_S, {exactlyOne});
    minusOne->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(numbered(minusOne)->computed.signClass(0), SIGN_NEGATIVE);
    EXPECT_EQ(numbered(op(OP_RECIPSQ_IEEE_S, {exactlyOne}))->computed.signClass(0), SIGN_POSITIVE);
    IrInstruction* rsqOfNegative = op(OP_RECIPSQ_IEEE_S, {exactlyOne});
    rsqOfNegative->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(numbered(rsqOfNegative)->computed.signClass(0), SIGN_UNKNOWN);
}

// The predicates read the computed classes.
TEST_F(ValueFactsTest, ComponentPredicates) {
    ValueComponents v{};
    v.clear();
    const int32_t signs[4] = {SIGN_NEGATIVE, SIGN_ZERO, SIGN_NON_NEGATIVE, SIGN_NON_ZERO};
    const int32_t ranges[4] = {RANGE_UNIT, RANGE_ONE, RANGE_OTHER, RANGE_NEG_UNIT};
    for (int c = 0; c < 4; ++c) {
        ComponentFacts f = ComponentFacts::none();
        f.signClass = signs[c];
        f.rangeClass = ranges[c];
        v.setFacts(c, f, context);
    }
    const bool negative[4] = {true, false, false, false};
    const bool nonNegative[4] = {false, true, true, false};
    const bool unit[4] = {true, false, false, false};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(isSignNegative(v, c), negative[c]) << c;
        EXPECT_EQ(isSignKnownNonNegative(v, c), nonNegative[c]) << c;
        EXPECT_EQ(isRangeWithinUnit(v, c), unit[c]) << c;
    }
}

// Add and multiply facts ----------------------------------------------------------------------

TEST_F(ValueFactsTest, AddFactsOnlyForAConstantAndAValue) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* three = intLiteral(3);
    IrInstruction* five = intLiteral(5);
    numbered(a);
    numbered(b);
    // Value plus constant, either order: the constant's source is recorded.
    for (bool constantFirst : {true, false}) {
        IrInstruction* add = constantFirst ? op(OP_IADD, {three, a}) : op(OP_IADD, {a, three});
        add->operand(constantFirst ? 2 : 1).selector = SWIZZLE_WWWW;
        ValueRecord* r = ValueRecord::create(add, context);
        r->scopeHigh = r->scopeLow = level;
        r->buildKey();
        ASSERT_TRUE(recordAddConstantFacts(r)) << constantFirst;
        EXPECT_EQ(r->factConstantSource, constantFirst ? 1 : 2);
        EXPECT_EQ(r->factVariableSource, constantFirst ? 2 : 1);
        for (int c = 0; c < 4; ++c) {
            ValueNode* node = r->resultNodes[c];
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->hasAddFact, 1);
            EXPECT_EQ(node->hasMulFact, 0);
            EXPECT_EQ(node->addConstant, constantId(3));
            EXPECT_EQ(node->otherValue, attachedValue(*a, 0)->result.value[3]);
            EXPECT_EQ(node->sourceComponent, 3);
            EXPECT_EQ(node->writer, a);
        }
        // The facts survive the computation of the values and reach the
        // computed components.
        r->computeValues();
        for (int c = 0; c < 4; ++c) {
            const ComponentFacts f = r->computed.factsOf(c);
            EXPECT_EQ(f.hasAddFact, 1);
            EXPECT_EQ(f.addConstant, constantId(3));
            EXPECT_EQ(f.sourceComponent, 3);
            EXPECT_EQ(f.writer, a);
            EXPECT_EQ(r->computed.value[c], r->computed.value[0]) << "one value";
        }
    }
    // Two constants, or two values: no fact.
    for (auto sources : {std::pair{three, five}, std::pair{a, b}}) {
        ValueRecord* r = ValueRecord::create(op(OP_IADD, {sources.first, sources.second}), context);
        r->buildKey();
        EXPECT_FALSE(recordAddConstantFacts(r));
        EXPECT_FALSE(recordMultiplyConstantFacts(r));
        EXPECT_EQ(r->factConstantSource, -1);
        for (ValueNode* node : r->resultNodes) EXPECT_EQ(node, nullptr);
    }
}

TEST_F(ValueFactsTest, MultiplyFactsAndUnwrittenComponents) {
    IrInstruction* a = leaf();
    IrInstruction* mixed = intLiteral(4, 0, 0, 0);
    numbered(a);
    IrInstruction* mul = op(OP_IMUL, {a, mixed});
    mul->operand(0).selector = WRITE_MASK_X;  // y reads 0 = a value of a's? no: unwritten
    ValueRecord* r = ValueRecord::create(mul, context);
    r->buildKey();
    ASSERT_TRUE(recordMultiplyConstantFacts(r));
    EXPECT_EQ(r->factConstantSource, 2);
    ASSERT_NE(r->resultNodes[0], nullptr);
    EXPECT_EQ(r->resultNodes[0]->hasMulFact, 1);
    EXPECT_EQ(r->resultNodes[0]->mulConstant, constantId(4));
    EXPECT_EQ(r->resultNodes[0]->hasAddFact, 0);
    for (int c = 1; c < 4; ++c) EXPECT_EQ(r->resultNodes[c], nullptr) << "not written";
}

// A move gives each written component the value it reads, and with it the
// facts of that value's node, field for field, whether the component is the
// first to hold the value or shares it with an earlier one. The source holds
// two values with different facts: x a saturated copy of a (in [0, 1]),
// y z w an add fact's one value (a.w + 3) kept from its previous value. The
// moves read it as x x y y, as y y y y, and write only y and w of it.
TEST_F(ValueFactsTest, MovedValuesCarryTheirNodesFactsInEveryComponent) {
    IrInstruction* a = leaf();
    numbered(a);
    IrInstruction* sum = op(OP_IADD, {a, intLiteral(3)});
    sum->operand(1).selector = SWIZZLE_WWWW;
    ValueRecord* rs = ValueRecord::create(sum, context);
    rs->scopeHigh = rs->scopeLow = level;
    rs->buildKey();
    ASSERT_TRUE(recordAddConstantFacts(rs));
    rs->computeValues();
    rs->settleResult();
    IrInstruction* mixed = op(OP_MOV, {a});
    mixed->saturate = 1;
    mixed->operand(0).selector = WRITE_MASK_X;
    mixed->setPreviousValueOperand(sum, true, context);
    mixed->operand(2).selector = SWIZZLE_IDENTITY;
    const ValueRecord* rm = numbered(mixed);
    ASSERT_EQ(rm->result.signClass(0), SIGN_NON_NEGATIVE);
    ASSERT_EQ(rm->result.value[1], rs->result.value[0]);

    IrInstruction* pairs = op(OP_MOV, {mixed});
    pairs->operand(1).selector = 0x01010000;  // x x y y
    IrInstruction* same = op(OP_MOV, {mixed});
    same->operand(1).selector = 0x01010101;  // y y y y
    IrInstruction* partial = op(OP_MOV, {mixed});
    partial->operand(0).selector = 0x00010001;  // y and w
    for (IrInstruction* move : {pairs, same, partial}) {
        ValueRecord* r = numbered(move);
        for (int c = 0; c < 4; ++c) {
            if (!r->writesComponent(c)) continue;
            const ValueNode* node = numbering->findValueNode(r->computed.value[c]);
            ASSERT_NE(node, nullptr) << move->id << " " << c;
            const ComponentFacts f = r->computed.factsOf(c);
            EXPECT_EQ(f.signClass, node->signClass) << move->id << " " << c;
            EXPECT_EQ(f.rangeClass, node->rangeClass) << move->id << " " << c;
            EXPECT_EQ(f.hasAddFact, node->hasAddFact) << move->id << " " << c;
            EXPECT_EQ(f.addConstant, node->addConstant) << move->id << " " << c;
            EXPECT_EQ(f.hasMulFact, node->hasMulFact) << move->id << " " << c;
            EXPECT_EQ(f.mulConstant, node->mulConstant) << move->id << " " << c;
            EXPECT_EQ(f.otherValue, node->otherValue) << move->id << " " << c;
            EXPECT_EQ(f.sourceComponent, node->sourceComponent) << move->id << " " << c;
            EXPECT_EQ(f.writer, node->writer) << move->id << " " << c;
        }
    }
    // The first case holds what it is meant to: the saturated value's
    // classes in x and y, the add fact in z and w.
    const ValueRecord* rp = attachedValue(*pairs, 0);
    EXPECT_EQ(rp->computed.value[0], rp->computed.value[1]);
    EXPECT_EQ(rp->computed.value[2], rs->result.value[0]);
    EXPECT_EQ(rp->computed.value[3], rs->result.value[0]);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(rp->computed.signClass(c), SIGN_NON_NEGATIVE) << c;
        EXPECT_EQ(rp->computed.rangeClass(c), RANGE_UNIT) << c;
        EXPECT_EQ(rp->computed.factsOf(c).hasAddFact, 0) << c;
    }
    for (int c = 2; c < 4; ++c) {
        EXPECT_EQ(rp->computed.factsOf(c).hasAddFact, 1) << c;
        EXPECT_EQ(rp->computed.factsOf(c).writer, a) << c;
    }
}

// Fact records and branch facts ---------------------------------------------------------------

TEST_F(ValueFactsTest, MergeCopiesNonZeroValuesAndSignClasses) {
    IrInstruction* a = leaf();
    ValueRecord* ra = numbered(a);
    ValueRecord* into = ra->clone();
    ValueRecord* fact = makeFactRecord(a, WRITE_MASK_ALL, -1, -1, context);
    EXPECT_EQ(fact->instruction, a);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(fact->probeComponents[c], 1);
    fact->result.value[1] = constantId(7);
    ComponentFacts f = ComponentFacts::none();
    f.signClass = SIGN_CLASS_10;
    fact->result.setFacts(2, f, context);
    mergeNonZeroFacts(*into, *fact);
    EXPECT_EQ(into->result.value[0], ra->result.value[0]);
    EXPECT_EQ(into->result.value[1], constantId(7));
    EXPECT_EQ(into->result.value[2], ra->result.value[2]);
    EXPECT_EQ(into->result.signClass(2), SIGN_CLASS_10);
    EXPECT_EQ(into->result.signClass(1), 0);
}

TEST_F(ValueFactsTest, BranchFactSources) {
    IrInstruction* a = leaf();
    IrInstruction* condition = op(OP_IF, {a});
    const int32_t yes[] = {COMPARE_EQUAL, COMPARE_NOT_EQUAL, COMPARE_EQUAL_INT,
                           COMPARE_NOT_EQUAL_INT};
    for (int32_t kind : yes) {
        setCompareKind(*condition, kind);
        EXPECT_TRUE(isBranchFactSource(*condition)) << kind;
    }
    for (int32_t kind : {COMPARE_GREATER, COMPARE_LESS_EQUAL}) {
        setCompareKind(*condition, kind);
        EXPECT_FALSE(isBranchFactSource(*condition)) << kind;
    }
    EXPECT_TRUE(isBranchFactSource(*op(OP_XOR, {a, a})));
    EXPECT_TRUE(isBranchFactSource(*op(OP_210, {a, a})));
    EXPECT_FALSE(isBranchFactSource(*op(OP_205, {a, a})));
    EXPECT_FALSE(isBranchFactSource(*op(OP_IADD, {a, a})));
    IrInstruction* phi = IrInstruction::create(OP_PHI, context);
    EXPECT_TRUE(isBranchFactSource(*phi));
}

class BranchFactsTest : public ValueFactsTest {
protected:
    // if (x ? 0) where x = a xor -1, in an if header with then and else
    // blocks.
    void build(int32_t kind) {
        a = leaf();
        minusOne = intLiteral(-1);
        numbered(a);
        numbered(minusOne);
        x = op(OP_XOR, {a, minusOne});
        x->operand(1).selector = SWIZZLE_XXXX;
        x->operand(2).selector = SWIZZLE_XXXX;
        x->operand(0).selector = WRITE_MASK_X;
        numbered(x);
        // Not in a block yet: a test that needs the if header makes it.
        condition = IrInstruction::create(OP_IF, context);
        link(condition, 1, x, SWIZZLE_XXXX);
        setCompareKind(*condition, kind);
        thenBlock = Block::create(context);
        elseBlock = Block::create(context);
    }
    ValueRecord* factAbout(Block* block, const IrInstruction* about) {
        if (block->branchFacts == nullptr) return nullptr;
        for (uint32_t i = 0; i < block->branchFacts->size(); ++i) {
            ValueRecord* fact = block->branchFacts->get<ValueRecord>(i);
            if (fact->instruction == about) return fact;
        }
        return nullptr;
    }
    uint32_t factCount(Block* block) {
        return block->branchFacts != nullptr ? block->branchFacts->size() : 0;
    }

    IrInstruction* a = nullptr;
    IrInstruction* minusOne = nullptr;
    IrInstruction* x = nullptr;
    IrInstruction* condition = nullptr;
    Block* thenBlock = nullptr;
    Block* elseBlock = nullptr;
};

// if (x == 0) with x = a xor -1 (integer equality): in the then-block x is
// integer 0 and, through the exclusive or, a is all ones; in the else-block
// x is non-zero and a is not all ones.
TEST_F(BranchFactsTest, IntegerEqualityWithZeroThroughExclusiveOr) {
    build(COMPARE_EQUAL_INT);
    pushConditionFacts(condition, level, 0, 0, thenBlock, 3, context);
    ValueRecord* onX = factAbout(thenBlock, x);
    ValueRecord* onA = factAbout(thenBlock, a);
    ASSERT_NE(onX, nullptr);
    ASSERT_NE(onA, nullptr);
    EXPECT_EQ(factCount(thenBlock), 2u);
    EXPECT_EQ(onX->result.value[0], constantId(0));
    EXPECT_EQ(onX->probeComponents[0], 1);
    EXPECT_EQ(onX->probeComponents[1], 0);
    EXPECT_EQ(onA->result.value[0], constantId(ALL_ONES));
    EXPECT_EQ(onA->result.signClass(0), 0);
    EXPECT_EQ(onA->result.value[1], 0) << "only x is concerned";
    // a == -1 makes a xor -1 zero: the fact agrees with the evaluation.
    EXPECT_EQ(evaluate(OP_XOR, ALL_ONES, ALL_ONES), 0u);

    pushConditionFacts(condition, level, 0, 1, elseBlock, 4, context);
    ValueRecord* notX = factAbout(elseBlock, x);
    ValueRecord* notA = factAbout(elseBlock, a);
    ASSERT_NE(notX, nullptr);
    ASSERT_NE(notA, nullptr);
    EXPECT_EQ(notX->result.signClass(0), SIGN_NON_ZERO);
    EXPECT_EQ(notX->result.value[0], 0);
    EXPECT_EQ(notA->result.signClass(0), SIGN_CLASS_8);
    EXPECT_EQ(notA->result.value[0], 0);
}

// A float compare with zero holds for -0.0 as well: the then-block only
// learns that x is a zero (no value), and the exclusive or is not walked
// (a xor -1 = -0.0 for a = 0x7FFFFFFF).
TEST_F(BranchFactsTest, FloatEqualityWithZeroRecordsOnlyTheSign) {
    build(COMPARE_EQUAL);
    pushConditionFacts(condition, level, 0, 0, thenBlock, 3, context);
    ValueRecord* onX = factAbout(thenBlock, x);
    ASSERT_NE(onX, nullptr);
    EXPECT_EQ(onX->result.value[0], 0);
    EXPECT_EQ(onX->result.signClass(0), SIGN_ZERO);
    EXPECT_EQ(factAbout(thenBlock, a), nullptr);
    const uint32_t minusZero = evaluate(OP_XOR, 0x7FFFFFFFu, ALL_ONES);
    EXPECT_EQ(minusZero, MINUS_ZERO);
    IrInstruction* compare = IrInstruction::create(OP_IF, context);
    setCompareKind(*compare, COMPARE_EQUAL);
    EXPECT_TRUE(evaluateCompare(*compare, minusZero, 0u)) << "-0.0 takes the then-branch";
}

// pushBranchFacts walks the then- and else-blocks of the if header, and a
// reader in the then-block keys on the fact's constant once the block's
// scope is opened.
TEST_F(BranchFactsTest, PushBranchFactsReachesReadersInTheBranch) {
    build(COMPARE_EQUAL_INT);
    IfHeaderBlock* header = IfHeaderBlock::create(condition, nullptr, thenBlock, context);
    header->elseBlock = elseBlock;
    ValueRecord* record = numbered(condition);
    pushBranchFacts(record);
    EXPECT_EQ(factCount(thenBlock), 2u);
    EXPECT_EQ(factCount(elseBlock), 2u);

    program->insertBlockAfter(body, thenBlock);
    const int32_t inner = numbering->pushScope(thenBlock);
    EXPECT_EQ(thenBlock->branchFacts, nullptr) << "moved into the scope's fact table";
    IrInstruction* reader = thenBlock->appendInstruction(IrInstruction::create(OP_IADD, context));
    reader->setOperandDefinitionRaw(1, a, context);
    reader->operand(1).selector = SWIZZLE_XXXX;
    reader->setOperandDefinitionRaw(2, a, context);
    reader->operand(2).selector = SWIZZLE_YYYY;
    reader->operand(0).selector = WRITE_MASK_X;
    ValueRecord* r = ValueRecord::create(reader, context);
    r->scopeHigh = inner;
    r->scopeLow = 0;
    r->buildKey();
    EXPECT_EQ(r->key.sourceValue(1, 0), constantId(ALL_ONES));
    EXPECT_EQ(r->key.sourceValue(2, 0), attachedValue(*a, 0)->result.value[1]);
    numbering->popScope();

    // A condition comparing by order pushes nothing.
    setCompareKind(*condition, COMPARE_GREATER);
    pushBranchFacts(record);
    EXPECT_EQ(factCount(thenBlock), 0u);
    EXPECT_EQ(factCount(elseBlock), 2u);
}

// if (x != 0) with x = (b != 0) as an integer compare: in the then-block
// the compare is true (its all-ones word) and b is non-zero.
TEST_F(BranchFactsTest, NotEqualCompareGivesNonZeroOperand) {
    IrInstruction* b = leaf();
    IrInstruction* zero = intLiteral(0);
    numbered(b);
    numbered(zero);
    IrInstruction* ne = op(OP_210, {b, zero});
    ne->operand(0).selector = WRITE_MASK_X;
    numbered(ne);
    IrInstruction* cond = IrInstruction::create(OP_IF, context);
    link(cond, 1, ne, SWIZZLE_XXXX);
    setCompareKind(*cond, COMPARE_NOT_EQUAL_INT);
    Block* taken = Block::create(context);
    pushConditionFacts(cond, level, 0, 1, taken, 4, context);
    ValueRecord* onNe = factAbout(taken, ne);
    ValueRecord* onB = factAbout(taken, b);
    ASSERT_NE(onNe, nullptr);
    ASSERT_NE(onB, nullptr);
    EXPECT_EQ(onNe->result.value[0], constantId(ALL_ONES)) << "the compare's true word";
    EXPECT_EQ(onNe->result.signClass(0), 0);
    EXPECT_EQ(onB->result.signClass(0), SIGN_NON_ZERO);
    uint32_t truth = 0;
    compareResult(*ne->descriptor, &truth, true);
    EXPECT_EQ(truth, ALL_ONES);

    // The else-block: the compare is false, so b equals 0.
    Block* notTaken = Block::create(context);
    pushConditionFacts(cond, level, 0, 0, notTaken, 3, context);
    ValueRecord* equalB = factAbout(notTaken, b);
    ASSERT_NE(equalB, nullptr);
    EXPECT_EQ(equalB->result.value[0], constantId(0));
}

}  // namespace

namespace {

// A phi that merges the constant 0 with a value: knowing that the phi is
// not 0 tells which arm it came through, so the phi (and every other phi of
// its block) holds that arm's value.
TEST_F(ValueFactsTest, PhiArmsByTheirConstants) {
    IrInstruction* zero = intLiteral(0);
    IrInstruction* v = leaf();
    IrInstruction* w = leaf();
    IrInstruction* seven = intLiteral(7);
    ValueRecord* rz = numbered(zero);
    ValueRecord* rv = numbered(v);
    ValueRecord* rw = numbered(w);
    ValueRecord* r7 = numbered(seven);
    auto phiOf = [&](IrInstruction* first, ValueRecord* firstRecord, IrInstruction* second,
                     ValueRecord* secondRecord) {
        IrInstruction* phi = body->prependInstruction(IrInstruction::create(OP_PHI, context));
        phi->srcCount = 2;
        phi->setOperandDefinitionRaw(1, first, context);
        phi->setOperandDefinitionRaw(2, second, context);
        setAttachedValue(*phi, 1, firstRecord, context);
        setAttachedValue(*phi, 2, secondRecord, context);
        return phi;
    };
    IrInstruction* q = phiOf(seven, r7, w, rw);
    IrInstruction* p = phiOf(zero, rz, v, rv);
    const int32_t zeros[4] = {constantId(0), constantId(0), constantId(0), constantId(0)};
    ValueRecord* fact = makeFactRecord(p, WRITE_MASK_X, -1, -1, context);
    EXPECT_EQ(phiSourceForFact(fact, zeros, 1, WRITE_MASK_X), 2) << "p != 0: the value arm";
    EXPECT_EQ(phiSourceForFact(fact, zeros, 0, WRITE_MASK_X), 0) << "p == 0: v may be 0 too";
    EXPECT_TRUE(sourceMatchesConstants(*p, 1, WRITE_MASK_X, zeros, 0));
    EXPECT_FALSE(sourceMatchesConstants(*p, 1, WRITE_MASK_X, zeros, 1));
    EXPECT_FALSE(sourceMatchesConstants(*p, 2, WRITE_MASK_X, zeros, 2)) << "not a constant";
    EXPECT_TRUE(sourceMatchesConstants(*q, 1, WRITE_MASK_X, zeros, 1));

    Block* taken = Block::create(context);
    EXPECT_EQ(pushFactsThroughPhis(fact, zeros, 1, WRITE_MASK_X, taken, context), 2);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(fact->result.value[c], rv->result.value[c]) << c;
    ASSERT_NE(taken->branchFacts, nullptr);
    ASSERT_EQ(taken->branchFacts->size(), 1u) << "q's head";
    ValueRecord* onQ = taken->branchFacts->get<ValueRecord>(0);
    EXPECT_EQ(onQ->instruction, q);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(onQ->result.value[c], rw->result.value[c]) << c;
        EXPECT_EQ(onQ->probeComponents[c], 1);
    }
    // A -0.0 arm is not +0.0 by its id: a float zero never decides an arm.
    IrInstruction* minusZero = floatLiteral(-0.0f);
    IrInstruction* r = phiOf(minusZero, numbered(minusZero), v, rv);
    ValueRecord* onR = makeFactRecord(r, WRITE_MASK_X, -1, -1, context);
    EXPECT_EQ(phiSourceForFact(onR, zeros, 1, WRITE_MASK_X), 0);
}

}  // namespace

// Whole programs ----------------------------------------------------------------------------

namespace {

using namespace zel;

// Runs an IL program on a table of inputs (ordinary values, both zeros,
// infinities, NaNs, denormals, integer words), numbers it with the fact
// hooks, and runs it again: the outputs must agree word for word.
class FactsOnProgramsTest : public ::testing::Test {
protected:
    FactsOnProgramsTest() {
        valuetest::prepareHarness(h);
        installValueFactHooks(hooks);
    }

    std::vector<InterpreterResult> runTable() {
        static const uint32_t words[] = {
            bitsOf(1.0f),   bitsOf(-2.5f), 0x00000000u,    0x80000000u, 0x7F800000u,
            0xFF800000u,    0x7FC00000u,   0x00000001u,    0x807FFFFFu, bitsOf(0.5f),
            bitsOf(-0.25f), bitsOf(7.0f),  bitsOf(1e-30f), 0xFFFFFFFFu, bitsOf(-1.0f),
        };
        constexpr size_t count = sizeof words / sizeof words[0];
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < count; ++row) {
            IrInterpreter interpreter(h.ctx);
            for (int32_t number = 0; number < 16; ++number) {
                uint32_t value[4];
                for (int c = 0; c < 4; ++c)
                    value[c] = words[(row + 5 * static_cast<size_t>(number) + c) % count];
                interpreter.setInput(REGTYPE_C, number, value);
            }
            results.push_back(interpreter.run(*h.program));
        }
        return results;
    }

    void numberKeepingMeaning(const std::string& body) {
        const std::string text = "ps\n" + body + "\nend\n";
        ASSERT_EQ(h.build(text), 0) << h.abortReason << "\n" << text;
        const std::vector<InterpreterResult> before = runTable();
        for (const InterpreterResult& r : before) ASSERT_TRUE(r.ok) << r.error << "\n" << h.dump();
        walk.run(*h.program, &hooks);
        EXPECT_EQ(valuetest::verifierMessages(*h.program), "") << h.dump();
        const std::vector<InterpreterResult> after = runTable();
        for (size_t row = 0; row < before.size(); ++row) {
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << h.dump();
        }
    }

    size_t saturating() const {
        size_t n = 0;
        for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = IrInstruction::fromNode(in->next))
                if (in->isLive() && in->saturate != 0) ++n;
        return n;
    }

    FrontEndHarness h;
    ValueSimplifierHooks hooks{};
    valuetest::TestWalk walk{h.ctx};
};

// A saturate of a value already within [0, 1] goes; the others stay, and
// every output is as before (NaN inputs included: the first clamp turns
// them into 0).
TEST_F(FactsOnProgramsTest, SaturateOfAValueWithinTheUnitIntervalGoes) {
    numberKeepingMeaning(
        "mov r0.xyzw_sat, c10\n"
        "max r1.xyzw_sat, r0, r0\n"
        "mov r2.xyzw_sat, -r0\n"
        "add r3.xyzw_sat, r0, c11\n"
        "max r4, r1, r0\n"
        "add r5, r4, r2\n"
        "add r6, r5, r3\n"
        "mov ec0, r6");
    EXPECT_EQ(saturating(), 3u) << "the maximum of two values in [0, 1] needs no clamp\n"
                                << h.dump();
}

}  // namespace
