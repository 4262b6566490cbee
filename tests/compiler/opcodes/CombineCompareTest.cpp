// Combine rules of the compare, select, min/max, dot-product, exponent and
// if-condition opcodes: each rule applied and refused, its option gate on
// the permissive test target and on the Varrow target, and the program's
// results before and after each rewrite compared with the IR interpreter.
//
// Inputs: where a rule is exact the rows come from the shared table (signed
// zeros, infinities, NaN, denormals, integer extremes). Where a rule is by
// design exact only up to rounding, signed zeros, infinities or NaN, the
// test names the difference and runs on rows without those values.
#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

using LeafValue = std::array<uint32_t, 4>;
using Row = std::vector<LeafValue>;  // one value per leaf, in leaf order

LeafValue splat(uint32_t w) { return {w, w, w, w}; }
LeafValue splat(float f) { return splat(bitsOf(f)); }

std::vector<uint32_t> floats(std::initializer_list<float> values) {
    std::vector<uint32_t> words;
    for (float f : values) words.push_back(bitsOf(f));
    return words;
}

// The predicate compares (kills) have no evaluation rule of their own; the
// tests read their operands after a run and decide them by this model: 31-34
// compare floats (the vector kill forms), 211-214, 221 and 222 compare the
// words as signed integers (the forms of the mask compares 206-210 and 205).
bool predicateHolds(uint32_t opcode, uint32_t a, uint32_t b) {
    const float x = floatOf(a);
    const float y = floatOf(b);
    const auto sa = static_cast<int32_t>(a);
    const auto sb = static_cast<int32_t>(b);
    switch (opcode) {
        case OP_KILLE_V: return x == y;
        case OP_KILLGT_V: return x > y;
        case OP_KILLGTE_V: return x >= y;
        case OP_KILLNE_V: return x != y;
        case OP_211:
        case OP_213: return sa > sb;
        case OP_212:
        case OP_214: return sa >= sb;
        case OP_221: return a == b;
        case OP_222: return a != b;
        default: ADD_FAILURE() << "no predicate model for opcode " << opcode; return false;
    }
}

class CompareCombineTest : public RuleFixture {
protected:
    // A new program (the fixture's shape: ENTRY, body, EXIT) for the next
    // case of a table; options, limits and marks start empty.
    void resetProgram() {
        predicates.clear();
        t.options.clear();
        t.limits.clear();
        t.specialRegisters.clear();
        newProgram();
    }
    // The permissive test target, or the Varrow target, with `options` on.
    void useTestTargetWith(std::initializer_list<int> options) {
        t.useTestTarget();
        enable(options);
    }
    void useVarrowWith(std::initializer_list<int> options) {
        t.useVarrowTarget();
        enable(options);
    }

    IrInstruction* literalOf(uint32_t kind, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        const LiteralComponent pairs[4] = {{kind, x}, {kind, y}, {kind, z}, {kind, w}};
        return makeLiteral(pairs);
    }
    // A predicate compare (kill) of two values; the run treats it as a leaf
    // and the observation decides it from its operands.
    IrInstruction* predicate(uint32_t opcode, IrInstruction* a, IrInstruction* b) {
        IrInstruction* p = op(opcode, {a, b});
        predicates.push_back(p);
        return p;
    }

    // An if structure behind the body: the condition ends the header, the
    // then-block exports 1.0 and the else-block 2.0 to output 7.
    IfHeaderBlock* makeIf(IrInstruction* condition) {
        IfHeaderBlock* header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
        Block* thenBlock = header->thenBlock;
        Block* elseBlock = Block::create(context);
        header->elseBlock = elseBlock;
        header->addEdge(elseBlock);
        Block* footer = header->footer;
        program->insertBlockAfter(body, header);
        program->insertBlockAfter(header, thenBlock);
        program->insertBlockAfter(thenBlock, elseBlock);
        program->insertBlockAfter(elseBlock, footer);
        body->removeEdge(program->exit);
        body->addEdge(header);
        thenBlock->addEdge(footer);
        elseBlock->addEdge(footer);
        footer->addEdge(program->exit);
        exportIn(thenBlock, floatLiteral(1.0f), 7);
        exportIn(elseBlock, floatLiteral(2.0f), 7);
        return header;
    }
    IrInstruction* ifCompare(IrInstruction* a, IrInstruction* b, uint32_t code,
                             uint32_t swizzle = SWIZZLE_XXXX) {
        IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
        makeIf(condition);
        link(condition, 1, a, swizzle);
        link(condition, 2, b, swizzle);
        condition->perChannel[0] = code;
        return condition;
    }
    IrInstruction* ifOne(IrInstruction* a, uint32_t word, uint32_t swizzle = SWIZZLE_WWWW) {
        IrInstruction* condition = IrInstruction::create(OP_IF, context);
        makeIf(condition);
        link(condition, 1, a, swizzle);
        condition->perChannel[0] = word;
        return condition;
    }

    // Rows ------------------------------------------------------------------

    // The shared scheme over `words`: leaf k, component c of row r takes
    // word (r + 3k + c) mod n.
    std::vector<Row> rotatedRows(const std::vector<uint32_t>& words) const {
        std::vector<Row> rows;
        for (size_t r = 0; r < words.size(); ++r) {
            Row row;
            for (size_t k = 0; k < leaves.size(); ++k) {
                LeafValue v{};
                for (size_t c = 0; c < 4; ++c) v[c] = words[(r + 3 * k + c) % words.size()];
                row.push_back(v);
            }
            rows.push_back(row);
        }
        return rows;
    }
    // Every pair of words for the first two leaves (each splat over its
    // components, so every channel sees the pair), the other leaves rotated.
    std::vector<Row> pairRows(const std::vector<uint32_t>& words) const {
        std::vector<Row> rows;
        for (size_t i = 0; i < words.size(); ++i)
            for (size_t j = 0; j < words.size(); ++j) {
                Row row;
                for (size_t k = 0; k < leaves.size(); ++k) {
                    if (k == 0) {
                        row.push_back(splat(words[i]));
                    } else if (k == 1) {
                        row.push_back(splat(words[j]));
                    } else {
                        LeafValue v{};
                        for (size_t c = 0; c < 4; ++c)
                            v[c] = words[(i + j + 3 * k + c) % words.size()];
                        row.push_back(v);
                    }
                }
                rows.push_back(row);
            }
        return rows;
    }
    // One splat value per row for every leaf.
    std::vector<Row> splatRows(const std::vector<uint32_t>& words) const {
        std::vector<Row> rows;
        for (uint32_t w : words) rows.push_back(Row(leaves.size(), splat(w)));
        return rows;
    }

    // What one run shows: the exported words and each predicate compare's
    // verdict per written channel.
    struct Observation {
        InterpreterResult result;
        std::string predicates;
    };

    Observation observe(const Row& row) {
        IrInterpreter interpreter(context);
        for (size_t k = 0; k < leaves.size(); ++k)
            interpreter.setLeafValue(leaves[k], row[k].data());
        const uint32_t none[4] = {0, 0, 0, 0};
        for (IrInstruction* p : predicates) interpreter.setLeafValue(p, none);
        Observation o;
        o.result = interpreter.run(*program);
        for (IrInstruction* p : predicates) {
            for (uint32_t c = 0; c < 4; ++c) {
                if (selectorByte(p->operand(0).selector, c) != MASK_WRITTEN) continue;
                uint32_t a = 0;
                uint32_t b = 0;
                if (!operandWord(interpreter, *p, 1, c, &a) ||
                    !operandWord(interpreter, *p, 2, c, &b)) {
                    o.predicates += "?";
                    continue;
                }
                o.predicates += predicateHolds(p->opcode(), a, b) ? "1" : "0";
            }
            o.predicates += " ";
        }
        return o;
    }
    // Source i of a predicate in channel c after a run (swizzle, abs, negate).
    static bool operandWord(const IrInterpreter& interpreter, const IrInstruction& in, int i,
                            uint32_t c, uint32_t* word) {
        const IrOperand& o = in.operand(i);
        const InterpreterValue* v = interpreter.valueOf(o.definition);
        const uint32_t component = selectorByte(o.selector, c);
        if (v == nullptr || component > 3 || !v->has(static_cast<int>(component))) return false;
        uint32_t w = v->words[component];
        if (o.absolute()) w &= 0x7FFFFFFFu;
        if (o.negated()) w ^= 0x80000000u;
        *word = w;
        return true;
    }
    static std::string rowText(const Row& row) {
        std::string text;
        char buffer[48];
        for (const LeafValue& v : row) {
            std::snprintf(buffer, sizeof buffer, "(%08x %08x %08x %08x) ", v[0], v[1], v[2], v[3]);
            text += buffer;
        }
        return text;
    }

    // Runs `rewrite` between two runs on `rows`: the outputs and predicate
    // verdicts must agree on every row, and the program must still verify.
    void expectMeaningKeptOn(const std::vector<Row>& rows, const std::function<void()>& rewrite) {
        std::vector<Observation> before;
        for (const Row& row : rows) before.push_back(observe(row));
        for (const Observation& o : before) ASSERT_TRUE(o.result.ok) << o.result.error;
        const std::string listingBefore = dump();
        rewrite();
        verify();
        for (size_t r = 0; r < rows.size(); ++r) {
            const Observation after = observe(rows[r]);
            ASSERT_TRUE(after.result.ok) << after.result.error << "\n" << dump();
            std::string difference;
            EXPECT_TRUE(sameOutputs(before[r].result, after.result, &difference))
                << "row " << rowText(rows[r]) << ": " << difference << "\nbefore:\n"
                << listingBefore << "after:\n"
                << dump();
            EXPECT_EQ(before[r].predicates, after.predicates)
                << "row " << rowText(rows[r]) << "\nbefore:\n"
                << listingBefore << "after:\n"
                << dump();
        }
    }

    // Whether `change` (a hand-made rewrite) changes some row's outputs or
    // predicate verdicts: how the tests show why a rule refuses a form.
    bool someRowDiffers(const std::vector<Row>& rows, const std::function<void()>& change) {
        std::vector<Observation> before;
        for (const Row& row : rows) before.push_back(observe(row));
        change();
        for (size_t r = 0; r < rows.size(); ++r) {
            const Observation after = observe(rows[r]);
            if (!after.result.ok || !sameOutputs(before[r].result, after.result) ||
                before[r].predicates != after.predicates)
                return true;
        }
        return false;
    }

    std::vector<IrInstruction*> predicates;
};

// Min and max ---------------------------------------------------------------

// With option 124, min(max(x, 0), 1) becomes the saturated move of x; exact
// for every input, NaN included (max answers 0.0 for it, as saturate does).
TEST_F(CompareCombineTest, ClampOfMinOverMaxBecomesSaturatedMove) {
    useTestTargetWith({124});
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_MAX_V, {x, floatLiteral(0.0f)});
    IrInstruction* outer = op(OP_MIN_V, {inner, floatLiteral(1.0f)});
    exportValue(outer);
    expectMeaningKept([&] { EXPECT_EQ(combine(outer), COMBINE_AGAIN); });
    EXPECT_EQ(outer->opcode(), OP_MOV);
    EXPECT_EQ(outer->saturate, 1);
    EXPECT_EQ(outer->operandDefinition(1), x);
    EXPECT_FALSE(inner->isLive());
    EXPECT_EQ(counter(COUNT_CLAMP_TO_SATURATE), 1);
}

// max(min(x, 1.0), 0.0) becomes x with saturate. Intended difference: for a
// NaN x the clamp gives 1.0 (min answers its second operand for NaN) and the
// saturated move 0.0, so the rows leave NaN out.
TEST_F(CompareCombineTest, ClampOfMaxOverMinBecomesSaturatedMove) {
    useTestTargetWith({124});
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_MIN_V, {x, floatLiteral(1.0f)});
    link(inner, 1, x, 0x00010203);  // x read as wzyx
    IrInstruction* outer = op(OP_MAX_V, {inner, floatLiteral(0.0f)});
    link(outer, 1, inner, 0x01000302);
    exportValue(outer);
    expectMeaningKeptOn(rotatedRows(wordsWithoutNaN()),
                        [&] { EXPECT_EQ(combine(outer), COMBINE_AGAIN); });
    EXPECT_EQ(outer->opcode(), OP_MOV);
    EXPECT_EQ(outer->saturate, 1);
    EXPECT_EQ(outer->operand(1).selector,
              composeSwizzles(InnerSwizzle{0x00010203}, OuterSwizzle{0x01000302}));
}

// max(min(x, 1.0), k) is left alone for a bound k other than 0.0 and for a
// driver constant (a value the driver supplies at draw time: its
// declaration word, the constant's id, here 0, is not the value 0.0), and
// so is a clamp over a partial inner min, which leaves components to a
// previous value the saturate would not see.
TEST_F(CompareCombineTest, ClampRefusals) {
    struct Case {
        const char* why;
        std::function<IrInstruction*()> outerBound;
        WriteMask innerMask;
        bool exported;
    };
    const Case cases[] = {
        {"other bounds", [&] { return floatLiteral(0.5f); }, WRITE_MASK_ALL, true},
        {"driver constant", [&] { return literalOf(LITERAL_DRIVER_CONSTANT, 0, 0, 0, 0); },
         WRITE_MASK_ALL, true},
        {"partial inner write", [&] { return floatLiteral(0.0f); }, WRITE_MASK_X, false},
    };
    for (const Case& c : cases) {
        resetProgram();
        useTestTargetWith({124});
        IrInstruction* x = leaf();
        IrInstruction* inner = op(OP_MIN_V, {x, floatLiteral(1.0f)});
        inner->operand(0).selector = c.innerMask;
        IrInstruction* outer = op(OP_MAX_V, {inner, c.outerBound()});
        if (c.exported) exportValue(outer);
        EXPECT_EQ(combine(outer), 0u) << c.why;
        EXPECT_EQ(outer->opcode(), OP_MAX_V) << c.why;
        EXPECT_TRUE(inner->isLive()) << c.why;
        EXPECT_EQ(counter(COUNT_CLAMP_TO_SATURATE), 0) << c.why;
    }
}

TEST_F(CompareCombineTest, ClampGateAndTargetPermission) {
    IrInstruction* x = leaf();
    IrInstruction* inner = op(OP_MIN_V, {x, floatLiteral(1.0f)});
    IrInstruction* outer = op(OP_MAX_V, {inner, floatLiteral(0.0f)});
    exportValue(outer);
    enable({124});
    // Option 124 is not among the options the Varrow target permits.
    t.useVarrowTarget();
    EXPECT_EQ(combine(outer), 0u);
    EXPECT_EQ(outer->opcode(), OP_MAX_V);
    // The test target permits it, but the target may refuse the saturate.
    t.useTestTarget();
    t.target.clampToSaturate = false;
    EXPECT_EQ(combine(outer), 0u);
    EXPECT_EQ(outer->opcode(), OP_MAX_V);
    t.target.clampToSaturate = true;
    EXPECT_EQ(combine(outer), COMBINE_AGAIN);
    EXPECT_EQ(outer->opcode(), OP_MOV);
}

// max(x, -x) is |x| and min(x, -x) is -|x| (option 127, with a user).
// Intended differences: max(-0, +0) is -0.0 where |x| is +0.0, and a NaN
// comes back with the sign max or min picked; the rows leave zeros and NaN
// out.
TEST_F(CompareCombineTest, MinMaxOfNegatedPairBecomesAbsoluteValue) {
    for (uint32_t opcode : {OP_MAX_V, OP_MIN_V}) {
        SCOPED_TRACE(opcode);
        resetProgram();
        useTestTargetWith({127});
        IrInstruction* x = leaf();
        IrInstruction* m = op(opcode, {x, x});
        m->operand(2).setFlags(OPERAND_NEGATE, true);
        IrInstruction* e = exportValue(m);
        expectMeaningKeptOn(rotatedRows(ruleInputWordsWithout(
                                [](uint32_t w) { return isNaNWord(w) || isZeroWord(w); })),
                            [&] { EXPECT_EQ(combine(m, e, 1), COMBINE_AGAIN); });
        EXPECT_EQ(m->opcode(), OP_MOV);
        EXPECT_TRUE(m->operand(1).absolute());
        EXPECT_EQ(m->operand(1).negated(), opcode == OP_MIN_V);
        EXPECT_EQ(m->srcCount, 1);
    }
}

TEST_F(CompareCombineTest, MinMaxToAbsNeedsUserAndOppositeSigns) {
    useTestTargetWith({127});
    IrInstruction* x = leaf();
    IrInstruction* m = op(OP_MAX_V, {x, x});
    m->operand(2).setFlags(OPERAND_NEGATE, true);
    IrInstruction* e = exportValue(m);
    EXPECT_EQ(combine(m), 0u);        // no user
    EXPECT_EQ(combine(m, e, 3), 0u);  // operand index beyond the user's sources
    m->operand(2).setFlags(OPERAND_NEGATE, false);
    EXPECT_EQ(combine(m, e, 1), 0u);  // max(x, x)
    EXPECT_EQ(m->opcode(), OP_MAX_V);
    m->operand(2).setFlags(OPERAND_NEGATE, true);
    t.useVarrowTarget();  // option 127 is not permitted there
    EXPECT_EQ(combine(m, e, 1), 0u);
    EXPECT_EQ(counter(COUNT_MIN_MAX_TO_ABS), 0);
}

// Dot products -----------------------------------------------------------------

std::vector<uint32_t> smallExactWords() {
    return floats({1.0f, 2.0f, -0.5f, 0.0f, 3.0f, -2.0f, 0.25f, 4.0f, -1.0f, 0.5f, -3.0f, 8.0f});
}

// dot(a, x * s) becomes dot(a, x) * s (option 72). The scale moves out of
// the sum, so the rows use small values whose sums round nowhere. The abs
// and negate of the scaled operand move onto the multiply's sources and onto
// a; the scalar's own negate stays with it.
TEST_F(CompareCombineTest, DotOfScaledOperandMovesTheScaleOut) {
    for (uint32_t dotOpcode : {OP_DOT3_V, OP_DOT4_V}) {
        for (int modifiers = 0; modifiers < 4; ++modifiers) {
            SCOPED_TRACE(::testing::Message() << dotOpcode << " modifiers " << modifiers);
            resetProgram();
            useTestTargetWith({72});
            IrInstruction* a = leaf();
            IrInstruction* x = leaf();
            IrInstruction* s = leaf();
            IrInstruction* m = op(OP_MUL_V, {x, s});
            link(m, 2, s, SWIZZLE_YYYY);
            m->operand(2).setFlags(OPERAND_NEGATE, true);
            IrInstruction* d = op(dotOpcode, {a, m});
            link(d, 2, m, 0x00010203);
            d->operand(0).selector = WRITE_MASK_Z;
            d->operand(2).setFlags(OPERAND_ABS, (modifiers & 1) != 0);
            d->operand(2).setFlags(OPERAND_NEGATE, (modifiers & 2) != 0);
            exportValue(d, 0, SWIZZLE_ZZZZ);
            expectMeaningKeptOn(rotatedRows(smallExactWords()),
                                [&] { EXPECT_EQ(combine(d), COMBINE_AGAIN); });
            EXPECT_EQ(d->opcode(), OP_MUL_V);
            EXPECT_EQ(m->opcode(), dotOpcode);
            EXPECT_EQ(d->operandDefinition(2), m);
            EXPECT_EQ(d->operandDefinition(1), s);
            EXPECT_EQ(m->operandDefinition(1), a);
            EXPECT_EQ(m->operandDefinition(2), x);
            EXPECT_EQ(counter(COUNT_DOT_OF_SCALED_OPERAND), 1);
        }
    }
}

TEST_F(CompareCombineTest, DotOfScaledOperandGateAndConditions) {
    IrInstruction* a = leaf();
    IrInstruction* x = leaf();
    IrInstruction* s = leaf();
    IrInstruction* m = op(OP_MUL_V, {x, s});
    link(m, 2, s, SWIZZLE_XXXX);
    IrInstruction* d = op(OP_DOT3_V, {a, m});
    d->operand(0).selector = WRITE_MASK_X;
    exportValue(d);
    enable({72});
    t.useVarrowTarget();  // option 72 is not permitted there
    EXPECT_EQ(combine(d), 0u);
    t.useTestTarget();
    d->operand(0).selector = WRITE_MASK_ALL;  // a dot product writing four channels
    EXPECT_EQ(combine(d), 0u);
    d->operand(0).selector = WRITE_MASK_X;
    m->saturate = 1;  // the scale would move past the saturate
    EXPECT_EQ(combine(d), 0u);
    m->saturate = 0;
    d->flags[0] |= INSTR_NEEDED;
    EXPECT_EQ(combine(d), 0u);
    d->flags[0] &= ~INSTR_NEEDED;
    exportValue(m, 1);  // a second reader of the multiply
    EXPECT_EQ(combine(d), 0u);
    EXPECT_EQ(d->opcode(), OP_DOT3_V);
}

// The length idiom: v, D = dot(v, v) in x, R = rsq(D.x) in x, M = v * R.x,
// I = dot(v, M) in `channel`.
struct LengthIdiom {
    IrInstruction* v;
    IrInstruction* length;
    IrInstruction* rsq;
    IrInstruction* multiply;
    IrInstruction* dot;
};

class LengthTest : public CompareCombineTest {
protected:
    // The idiom with I written in the single channel of `dotMask`, exported
    // through `exportSwizzle`.
    LengthIdiom build(WriteMask dotMask, uint32_t exportSwizzle) {
        LengthIdiom l{};
        l.v = leaf();
        l.length = op(OP_DOT3_V, {l.v, l.v});
        l.length->operand(0).selector = WRITE_MASK_X;
        l.rsq = op(OP_RECIPSQ_CLAMP_S, {l.length});
        link(l.rsq, 1, l.length, SWIZZLE_XXXX);
        l.rsq->operand(0).selector = WRITE_MASK_X;
        l.multiply = op(OP_MUL_V, {l.v, l.rsq});
        link(l.multiply, 2, l.rsq, SWIZZLE_XXXX);
        l.dot = op(OP_DOT3_V, {l.v, l.multiply});
        l.dot->operand(0).selector = dotMask;
        exportValue(l.dot, 0, exportSwizzle);
        return l;
    }
};

// dot(v, v * rsq(dot(v, v))) becomes dot(v, v) * rsq(dot(v, v)) (option 125,
// which the Varrow target permits). The scale moves out of the sum; the rows
// are vectors whose sums round the same either way (equal powers of two, or
// one non-zero component).
TEST_F(LengthTest, DotOfNormalizedBecomesLengthTimesReciprocal) {
    useVarrowWith({125});
    const LengthIdiom l = build(WRITE_MASK_Y, SWIZZLE_YYYY);
    std::vector<Row> rows;
    for (float f : {1.0f, 2.0f, -2.0f, 0.5f, 4.0f, 0.25f, -8.0f}) rows.push_back({splat(f)});
    rows.push_back({{bitsOf(2.0f), 0, 0, bitsOf(5.0f)}});
    rows.push_back({{0, bitsOf(-4.0f), 0, 0}});
    rows.push_back({{0, 0, bitsOf(0.125f), bitsOf(-1.0f)}});
    expectMeaningKeptOn(rows, [&] { EXPECT_EQ(combine(l.dot), COMBINE_AGAIN); });
    EXPECT_EQ(l.dot->opcode(), OP_MUL_V);
    EXPECT_EQ(l.dot->operandDefinition(1), l.length);
    EXPECT_EQ(l.dot->operandDefinition(2), l.rsq);
    EXPECT_EQ(l.dot->operand(1).selector, 0x04040004u);
    EXPECT_EQ(l.dot->operand(2).selector, 0x04040004u);
    EXPECT_FALSE(l.multiply->isLive());
    EXPECT_EQ(counter(COUNT_DOT_OF_NORMALIZED_TO_LENGTH), 1);
}

// The length must be the plain dot(v, v): a saturated length, a modified
// reciprocal or a multiply reading another component of it is left alone.
TEST_F(LengthTest, DotOfNormalizedNeedsThePlainIdiom) {
    useVarrowWith({125});
    const auto [v, length, rsq, multiply, dot] = build(WRITE_MASK_X, SWIZZLE_IDENTITY);
    length->saturate = 1;
    EXPECT_EQ(combine(dot), 0u);
    length->saturate = 0;
    rsq->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(combine(dot), 0u);
    rsq->operand(1).setFlags(OPERAND_NEGATE, false);
    link(multiply, 2, rsq, SWIZZLE_YYYY);  // a component the reciprocal does not write
    EXPECT_EQ(combine(dot), 0u);
    link(multiply, 2, rsq, SWIZZLE_XXXX);
    dot->operand(2).setFlags(OPERAND_ABS, true);
    EXPECT_EQ(combine(dot), 0u);
    EXPECT_EQ(dot->opcode(), OP_DOT3_V);
    dot->operand(2).setFlags(OPERAND_ABS, false);
    // Option 125 is off: nothing either.
    t.options.clear();
    EXPECT_EQ(combine(dot), 0u);
    EXPECT_EQ(counter(COUNT_DOT_OF_NORMALIZED_TO_LENGTH), 0);
}

// Predicate compares ----------------------------------------------------------------

// A predicate compare of a + b with +0.0 becomes a compare of a with -b
// (option 121) on a target whose kills compare two sources. The sign of a
// rounded sum is the sign of the exact sum; intended difference: for
// infinities of opposite sign the sum is NaN, so the rows are finite.
TEST_F(CompareCombineTest, CompareOfSumWithZeroComparesTheAddends) {
    for (uint32_t opcode : {OP_KILLGT_V, OP_KILLGTE_V, OP_KILLNE_V}) {
        for (int side = 1; side <= 2; ++side) {
            for (bool negated : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << opcode << " side " << side << " negated " << negated);
                resetProgram();
                useTestTargetWith({121});
                IrInstruction* a = leaf();
                IrInstruction* b = leaf();
                IrInstruction* sum = op(OP_ADD_V, {a, b});
                sum->operand(2).setFlags(OPERAND_ABS, true);
                IrInstruction* zero = floatLiteral(0.0f);
                IrInstruction* kill =
                    side == 1 ? predicate(opcode, sum, zero) : predicate(opcode, zero, sum);
                kill->operand(side).setFlags(OPERAND_NEGATE, negated);
                expectMeaningKeptOn(pairRows(finiteWords()),
                                    [&] { EXPECT_EQ(combine(kill), COMBINE_AGAIN); });
                EXPECT_EQ(kill->operandDefinition(1), a);
                EXPECT_EQ(kill->operandDefinition(2), b);
                EXPECT_TRUE(kill->operand(2).absolute());
                EXPECT_FALSE(sum->isLive());
                EXPECT_EQ(counter(COUNT_COMPARE_OF_SUM_WITH_ZERO), 1);
            }
        }
    }
}

// The Varrow kills test one source against 0.0 and read no second source:
// with option 121 on (the target permits it) a kill of a sum is left alone,
// where a kill of the addends would test only the first (the kill of a
// biased, swizzled constant tested the constant alone).
TEST_F(CompareCombineTest, OneSourceKillsAreNotGivenASecondSource) {
    for (uint32_t opcode : {OP_KILLGT_V, OP_KILLGTE_V, OP_KILLNE_V}) {
        SCOPED_TRACE(opcode);
        resetProgram();
        useVarrowWith({121});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* sum = op(OP_ADD_V, {a, b});
        IrInstruction* kill = predicate(opcode, sum, floatLiteral(0.0f));
        kill->operand(1).setFlags(OPERAND_NEGATE, true);
        EXPECT_EQ(combine(kill), 0u);
        EXPECT_EQ(kill->operandDefinition(1), sum);
        EXPECT_TRUE(sum->isLive());
        EXPECT_EQ(counter(COUNT_COMPARE_OF_SUM_WITH_ZERO), 0);
    }
    // Nor does the kill of a mask compare's result become a kill of its
    // two operands.
    resetProgram();
    useVarrowWith({121});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* mask = op(OP_206, {a, b});
    IrInstruction* kill = predicate(OP_222, mask, intLiteral(0));
    EXPECT_EQ(combine(kill), 0u);
    EXPECT_EQ(kill->opcode(), OP_222);
    EXPECT_EQ(kill->operandDefinition(1), mask);
    EXPECT_EQ(counter(COUNT_PREDICATE_OF_MASK_COMPARE), 0);
}

TEST_F(CompareCombineTest, CompareOfSumWithNegativeZeroIsLeftAlone) {
    useTestTargetWith({121});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    IrInstruction* kill = predicate(OP_KILLGT_V, sum, floatLiteral(-0.0f));
    EXPECT_EQ(combine(kill), 0u);
    // +0.0 read through a negate is -0.0 as well.
    IrInstruction* negatedZero = predicate(OP_KILLGT_V, sum, floatLiteral(0.0f));
    negatedZero->operand(2).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(combine(negatedZero), 0u);
    EXPECT_EQ(kill->operandDefinition(1), sum);
    EXPECT_EQ(negatedZero->operandDefinition(1), sum);
}

// A saturated or shifted sum is not the plain sum: sat(a + b) >= 0 holds for
// every a and b, a >= -b does not.
TEST_F(CompareCombineTest, CompareOfSaturatedSumIsLeftAlone) {
    useTestTargetWith({121});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    IrInstruction* kill = predicate(OP_KILLGTE_V, sum, floatLiteral(0.0f));
    sum->saturate = 1;
    EXPECT_EQ(combine(kill), 0u);
    sum->saturate = 0;
    sum->outputShift = -1;
    EXPECT_EQ(combine(kill), 0u);
    sum->outputShift = 0;
    kill->operand(1).setFlags(OPERAND_ABS, true);
    EXPECT_EQ(combine(kill), 0u);
    EXPECT_EQ(kill->operandDefinition(1), sum);
}

// Selects -----------------------------------------------------------------------------

// A select on a literal condition becomes a move of the chosen source
// (option 123), for each select opcode's compare with 0.
TEST_F(CompareCombineTest, SelectOnConstantConditionBecomesMove) {
    struct Case {
        uint32_t opcode;
        float condition;
        bool negate;
        int chosen;
    };
    const Case cases[] = {
        {OP_CNDE_V, 0.0f, false, 2},    {OP_CNDE_V, -0.0f, false, 2},
        {OP_CNDE_V, 1.0f, false, 3},    {OP_CNDGTE_V, 0.0f, false, 2},
        {OP_CNDGTE_V, -0.0f, false, 2}, {OP_CNDGTE_V, -1.0f, false, 3},
        {OP_CNDGTE_V, 1.0f, true, 3},   {OP_CNDGT_V, 0.0f, false, 3},
        {OP_CNDGT_V, 2.0f, false, 2},   {OP_CNDGT_V, -2.0f, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.opcode << " " << c.condition << " " << c.negate);
        resetProgram();
        useTestTargetWith({123});
        IrInstruction* p = leaf();
        IrInstruction* q = leaf();
        IrInstruction* s = op(c.opcode, {floatLiteral(c.condition), p, q});
        s->operand(1).setFlags(OPERAND_NEGATE, c.negate);
        exportValue(s);
        expectMeaningKept([&] { EXPECT_EQ(combine(s), COMBINE_AGAIN); });
        EXPECT_EQ(s->opcode(), OP_MOV);
        EXPECT_EQ(s->operandDefinition(1), c.chosen == 2 ? p : q);
        EXPECT_EQ(counter(COUNT_SELECT_ON_CONSTANT_CONDITION), 1);
    }
}

// A condition literal whose sign differs between two written channels
// chooses differently per channel and is left alone; a NaN condition and a
// driver constant are not evaluated.
TEST_F(CompareCombineTest, SelectOnMixedOrUnknownConditionIsLeftAlone) {
    useTestTargetWith({123});
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* mixed = op(OP_CNDGTE_V, {floatLiteral(1.0f, -1.0f, 2.0f, 3.0f), p, q});
    EXPECT_EQ(combine(mixed), 0u);
    // Only the channels written count: x and z agree.
    mixed->operand(0).selector = 0x01000100;
    EXPECT_EQ(combine(mixed), COMBINE_AGAIN);
    EXPECT_EQ(mixed->opcode(), OP_MOV);
    IrInstruction* nan =
        op(OP_CNDGTE_V,
           {literalOf(LITERAL_FLOAT, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u), p, q});
    EXPECT_EQ(combine(nan), 0u);
    IrInstruction* driver = op(OP_CNDGTE_V, {literalOf(LITERAL_DRIVER_CONSTANT, 5, 5, 5, 5), p, q});
    EXPECT_EQ(combine(driver), 0u);
    EXPECT_EQ(nan->opcode(), OP_CNDGTE_V);
    EXPECT_EQ(driver->opcode(), OP_CNDGTE_V);
}

// Through a mix to the literal that supplies each component, with the mix
// source's own modifiers.
TEST_F(CompareCombineTest, SelectOnConstantConditionThroughMix) {
    useTestTargetWith({123});
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* mix = op(OP_MIX, {floatLiteral(2.0f), floatLiteral(-3.0f)});
    link(mix, 1, mix->operandDefinition(1), 0x04040100);
    link(mix, 2, mix->operandDefinition(2), 0x03020404);
    mix->operand(2).setFlags(OPERAND_NEGATE, true);
    mix->srcCount = 2;
    IrInstruction* s = op(OP_CNDGTE_V, {mix, p, q});
    exportValue(s);
    expectMeaningKept([&] { EXPECT_EQ(combine(s), COMBINE_AGAIN); });
    EXPECT_EQ(s->opcode(), OP_MOV);
    EXPECT_EQ(s->operandDefinition(1), p);
}

// Select 265 has no compare the rule can evaluate: it is never decided and
// its hook answers 4 (unchanged).
TEST_F(CompareCombineTest, SelectWithoutKnownCompareAnswersUnchanged) {
    useTestTargetWith({123});
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* s = op(OP_265, {floatLiteral(1.0f), p, q});
    EXPECT_EQ(combine(s), COMBINE_UNCHANGED);
    EXPECT_EQ(s->opcode(), OP_265);
}

TEST_F(CompareCombineTest, SelectOnConstantConditionIsGatedBy123) {
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* s = op(OP_CNDGTE_V, {floatLiteral(1.0f), p, q});
    EXPECT_EQ(combine(s), 0u);  // option off
    enable({123});
    t.useVarrowTarget();  // on, but not permitted there
    EXPECT_EQ(combine(s), 0u);
    EXPECT_EQ(s->opcode(), OP_CNDGTE_V);
    t.useTestTarget();
    EXPECT_EQ(combine(s), COMBINE_AGAIN);
}

// With option 129 or 130, select 35 becomes 36 on -|x| (exact), and 37
// becomes 36 on -x with the alternatives swapped. Intended difference: a NaN
// condition now selects the former second source (the normal form's choice),
// so the rows for 37 leave NaN out.
TEST_F(CompareCombineTest, SelectsAreNormalisedToGreaterOrEqual) {
    for (uint32_t opcode : {OP_CNDE_V, OP_CNDGT_V}) {
        for (int option : {129, 130}) {
            SCOPED_TRACE(::testing::Message() << opcode << " option " << option);
            resetProgram();
            useTestTargetWith({option});
            IrInstruction* c = leaf();
            IrInstruction* p = leaf();
            IrInstruction* q = leaf();
            IrInstruction* s = op(opcode, {c, p, q});
            exportValue(s);
            const std::vector<uint32_t> words =
                opcode == OP_CNDE_V ? ruleInputWords() : wordsWithoutNaN();
            expectMeaningKeptOn(rotatedRows(words), [&] { EXPECT_EQ(combine(s), COMBINE_AGAIN); });
            EXPECT_EQ(s->opcode(), OP_CNDGTE_V);
            EXPECT_EQ(s->operandDefinition(2), opcode == OP_CNDE_V ? p : q);
            EXPECT_EQ(counter(COUNT_SELECT_NORMALISED), 1);
        }
    }
}

TEST_F(CompareCombineTest, SelectsAreNotNormalisedWithoutTheirOptions) {
    useVarrowWith({129, 130});
    IrInstruction* s = op(OP_CNDGT_V, {leaf(), leaf(), leaf()});
    EXPECT_EQ(combine(s), 0u);
    EXPECT_EQ(s->opcode(), OP_CNDGT_V);
}

// x >= 0 ? x : -x is |x|, and the three other sign patterns (option 126).
// Intended differences: a zero condition keeps the select's zero sign and
// NaN the sign the select picked; the rows leave zeros and NaN out.
TEST_F(CompareCombineTest, SelectOfNegatedPairBecomesAbsoluteValue) {
    for (int pattern = 0; pattern < 4; ++pattern) {
        SCOPED_TRACE(pattern);
        resetProgram();
        useTestTargetWith({126});
        IrInstruction* x = leaf();
        IrInstruction* s = op(OP_CNDGTE_V, {x, x, x});
        const bool conditionNegated = (pattern & 1) != 0;
        const bool firstNegated = (pattern & 2) != 0;
        s->operand(1).setFlags(OPERAND_NEGATE, conditionNegated);
        s->operand(2).setFlags(OPERAND_NEGATE, firstNegated);
        s->operand(3).setFlags(OPERAND_NEGATE, !firstNegated);
        exportValue(s);
        expectMeaningKeptOn(rotatedRows(ruleInputWordsWithout(
                                [](uint32_t w) { return isNaNWord(w) || isZeroWord(w); })),
                            [&] { EXPECT_EQ(combine(s), COMBINE_AGAIN); });
        EXPECT_EQ(s->opcode(), OP_MOV);
        EXPECT_TRUE(s->operand(1).absolute());
        EXPECT_EQ(s->operand(1).negated(), conditionNegated != firstNegated);
    }
}

// |x| >= 0 ? x : -x is x, not |x|: sources with abs bits are left alone.
TEST_F(CompareCombineTest, SelectOfNegatedPairWithAbsIsLeftAlone) {
    useTestTargetWith({126});
    IrInstruction* x = leaf();
    IrInstruction* s = op(OP_CNDGTE_V, {x, x, x});
    s->operand(1).setFlags(OPERAND_ABS, true);
    s->operand(3).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(combine(s), 0u);
    EXPECT_EQ(s->opcode(), OP_CNDGTE_V);
    EXPECT_EQ(counter(COUNT_SELECT_OF_NEGATED_PAIR_TO_ABS), 0);
}

// (-y + 0.5) >= 0 ? a : b becomes select 152 on y with the alternatives
// swapped (option 129); its counters and limit word 23 bound it. Opcode 152
// has no evaluation rule, so the shape is checked, not the results.
TEST_F(CompareCombineTest, SelectOnHalfOffsetBecomesSelectAgainstHalf) {
    useTestTargetWith({129});
    IrInstruction* y = leaf();
    y->operand(0).kind = REGTYPE_R;
    IrInstruction* p = leaf();
    IrInstruction* q = leaf();
    IrInstruction* sum = op(OP_ADD_V, {y, floatLiteral(0.5f)});
    sum->operand(1).setFlags(OPERAND_NEGATE, true);
    IrInstruction* s = op(OP_CNDGTE_V, {sum, p, q});
    exportValue(s);
    t.limits.push_back({23, 0});
    EXPECT_EQ(combine(s), 0u);  // the limit is reached
    t.limits.clear();
    EXPECT_EQ(combine(s), COMBINE_AGAIN);
    EXPECT_EQ(s->opcode(), OP_152);
    EXPECT_EQ(s->operandDefinition(1), y);
    EXPECT_FALSE(s->operand(1).negated());
    EXPECT_EQ(s->operandDefinition(2), q);
    EXPECT_EQ(s->operandDefinition(3), p);
    EXPECT_FALSE(sum->isLive());
    verify();
}

// A select on a select of literals: decided by the literals alone it is a
// move; otherwise it selects on the inner condition, swapped when the first
// literal is the negative one (option 130). Exact for every input.
TEST_F(CompareCombineTest, SelectOfLiteralSelectBecomesMoveOrDirectSelect) {
    struct Case {
        float a;
        float b;
        bool saturate;
        int expectedOpcode;
        bool swapped;
    };
    const Case cases[] = {
        {1.0f, 2.0f, false, OP_MOV, false},        {-1.0f, -2.0f, false, OP_MOV, true},
        {1.0f, -1.0f, false, OP_CNDGTE_V, false},  {-1.0f, 1.0f, false, OP_CNDGTE_V, true},
        {-0.0f, -3.0f, false, OP_CNDGTE_V, false}, {-1.0f, 2.0f, true, OP_MOV, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " " << c.b << " sat " << c.saturate);
        resetProgram();
        useTestTargetWith({130});
        IrInstruction* condition = leaf();
        IrInstruction* p = leaf();
        IrInstruction* q = leaf();
        IrInstruction* inner = op(OP_CNDGTE_V, {condition, floatLiteral(c.a), floatLiteral(c.b)});
        inner->saturate = c.saturate ? 1 : 0;
        IrInstruction* outer = op(OP_CNDGTE_V, {inner, p, q});
        exportValue(outer);
        expectMeaningKept([&] { combine(outer); });
        EXPECT_EQ(outer->opcode(), static_cast<uint32_t>(c.expectedOpcode));
        if (c.expectedOpcode == OP_MOV) {
            EXPECT_EQ(outer->operandDefinition(1), c.swapped ? q : p);
        } else {
            EXPECT_EQ(outer->operandDefinition(1), condition);
            EXPECT_EQ(outer->operandDefinition(2), c.swapped ? q : p);
        }
        EXPECT_FALSE(inner->isLive());
        EXPECT_EQ(counter(COUNT_SELECT_OF_LITERALS_TO_MOVE), 1);
    }
}

// The hook answers 1 only when the select turned into something else: a
// select that now reads the inner condition directly answers 0.
TEST_F(CompareCombineTest, SelectOfLiteralsHookAnswers) {
    useTestTargetWith({130});
    IrInstruction* condition = leaf();
    IrInstruction* inner = op(OP_CNDGTE_V, {condition, floatLiteral(1.0f), floatLiteral(-1.0f)});
    IrInstruction* outer = op(OP_CNDGTE_V, {inner, leaf(), leaf()});
    EXPECT_EQ(combine(outer), 0u);
    EXPECT_EQ(outer->operandDefinition(1), condition);
    IrInstruction* nanInner =
        op(OP_CNDGTE_V,
           {condition, floatLiteral(1.0f),
            literalOf(LITERAL_FLOAT, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u)});
    IrInstruction* nanOuter = op(OP_CNDGTE_V, {nanInner, leaf(), leaf()});
    EXPECT_EQ(combine(nanOuter), 0u);
    EXPECT_EQ(nanOuter->operandDefinition(1), nanInner);
    EXPECT_EQ(counter(COUNT_SELECT_OF_LITERALS_TO_MOVE), 1);
}

// Compares to selects -------------------------------------------------------------------

// With option 128, a == b, a >= b and a != b become selects on a - b (the
// text's add of the two operands computed a + b). Intended difference: for
// two equal infinities a - b is NaN, so the rows are finite; NaN operands
// give the compare's result.
TEST_F(CompareCombineTest, CompareBecomesSelectOnDifference) {
    for (uint32_t opcode : {OP_SETE_V, OP_SETGTE_V, OP_SETNE_V}) {
        SCOPED_TRACE(opcode);
        resetProgram();
        useTestTargetWith({128});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* compare = op(opcode, {a, b});
        compare->operand(2).setFlags(OPERAND_ABS, true);
        compare->operand(0).selector = 0x01000001;  // y and w
        exportValue(compare, 0, SWIZZLE_YYYY);
        exportValue(compare, 1, SWIZZLE_WWWW);
        std::vector<uint32_t> words = finiteWords();
        words.push_back(0x7FC00000u);
        expectMeaningKeptOn(pairRows(words), [&] { EXPECT_EQ(combine(compare), COMBINE_AGAIN); });
        EXPECT_EQ(compare->opcode(), OP_CNDGTE_V);
        IrInstruction* difference = compare->operandDefinition(1);
        ASSERT_NE(difference, nullptr);
        EXPECT_EQ(difference->opcode(), OP_ADD_V);
        EXPECT_TRUE(difference->operand(2).negated());
        EXPECT_TRUE(difference->operand(2).absolute());
        EXPECT_EQ(counter(COUNT_COMPARE_TO_SELECT), 1);
    }
}

// a > b has no select form on a - b or b - a that answers 0.0 for NaN, and
// the integer compares (89-92) are no float differences: both are left
// alone.
TEST_F(CompareCombineTest, GreaterAndIntegerComparesStayCompares) {
    useTestTargetWith({128});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* greater = op(OP_SETGT_V, {a, b});
    IrInstruction* integerGreater = op(OP_SETGT_S, {a, b});
    EXPECT_EQ(combine(greater), 0u);
    EXPECT_EQ(combine(integerGreater), 0u);
    EXPECT_EQ(greater->opcode(), OP_SETGT_V);
    EXPECT_EQ(integerGreater->opcode(), OP_SETGT_S);
    IrInstruction* equal = op(OP_SETE_V, {a, b});
    t.useVarrowTarget();  // option 128 is not permitted there
    EXPECT_EQ(combine(equal), 0u);
    EXPECT_EQ(counter(COUNT_COMPARE_TO_SELECT), 0);
}

// Exponent ---------------------------------------------------------------------

// Positive powers of two: log2 and exp2 are exact on them, so the rows show
// the rewrite without the rounding of the pair it removes.
std::vector<uint32_t> powerWords() {
    return floats({1.0f, 2.0f, 4.0f, 0.5f, 0.25f, 8.0f, 16.0f, 1024.0f, 0.0625f});
}

// An exp2 of (factor * log2(x)) in x, the multiply's output shift `shift`.
struct PowerIdiom {
    IrInstruction* x;
    IrInstruction* log;
    IrInstruction* multiply;
    IrInstruction* exp;
};

class PowerTest : public CompareCombineTest {
protected:
    PowerIdiom build(float factor, int32_t logShift = 0) {
        PowerIdiom p{};
        p.x = leaf();
        p.log = op(OP_LOG_CLAMP_S, {p.x});
        link(p.log, 1, p.x, SWIZZLE_ZZZZ);
        p.log->operand(0).selector = WRITE_MASK_X;
        p.log->outputShift = logShift;
        p.multiply = op(OP_MUL_V, {floatLiteral(factor), p.log});
        link(p.multiply, 2, p.log, SWIZZLE_XXXX);
        p.multiply->operand(0).selector = WRITE_MASK_Y;
        p.exp = op(OP_EXP_IEEE_S, {p.multiply});
        link(p.exp, 1, p.multiply, SWIZZLE_YYYY);
        p.exp->operand(0).selector = WRITE_MASK_W;
        exportValue(p.exp, 0, SWIZZLE_WWWW);
        return p;
    }

    // pow(x, k) in channels x and y: per channel c, log2 of x.c, times k read
    // through `kSwizzle`, exp2 written in c; the second exp2 keeps the first
    // as its previous value. Answers the second exp2.
    IrInstruction* twoChannelPower(IrInstruction* x, IrInstruction* k, uint32_t kSwizzle) {
        IrInstruction* exps[2] = {};
        for (int c = 0; c < 2; ++c) {
            IrInstruction* log = op(OP_LOG_CLAMP_S, {x});
            link(log, 1, x, REPLICATE_SWIZZLES[c]);
            log->operand(0).selector = SINGLE_CHANNEL_MASKS[c];
            IrInstruction* m = op(OP_MUL_V, {k, log});
            link(m, 1, k, kSwizzle);
            link(m, 2, log, REPLICATE_SWIZZLES[c]);
            m->operand(0).selector = SINGLE_CHANNEL_MASKS[c];
            exps[c] = op(OP_EXP_IEEE_S, {m});
            link(exps[c], 1, m, REPLICATE_SWIZZLES[c]);
            exps[c]->operand(0).selector = SINGLE_CHANNEL_MASKS[c];
        }
        exps[1]->setPreviousValueOperand(exps[0], true, context).selector = SWIZZLE_IDENTITY;
        return exps[1];
    }
};

// With option 38 (permitted on Varrow): exp2(2 * log2(x)) becomes x * x,
// exp2(log2(x)) with the log's output shift 1 too, exp2(0 * log2(x)) the
// constant 1.0 and exp2(1 * log2(x)) the move of x.
TEST_F(PowerTest, PowerOfLogarithmBecomesProductOrMove) {
    struct Case {
        float factor;
        int32_t shift;
        uint32_t opcode;
        bool readsX;  // the result reads x itself (not 1.0, not a square)
    };
    for (const Case& c : {Case{2.0f, 0, OP_MUL_V, true}, Case{1.0f, 1, OP_MUL_V, true},
                          Case{0.0f, 0, OP_MOV, false}, Case{1.0f, 0, OP_MOV, true},
                          Case{8.0f, -1, OP_MUL_V, false}}) {
        SCOPED_TRACE(::testing::Message() << c.factor << " shift " << c.shift);
        resetProgram();
        useVarrowWith({38});
        PowerIdiom p = build(c.factor, c.shift);
        expectMeaningKeptOn(splatRows(powerWords()),
                            [&] { EXPECT_EQ(combine(p.exp), COMBINE_AGAIN); });
        EXPECT_EQ(p.exp->opcode(), c.opcode);
        if (c.readsX) {
            EXPECT_EQ(p.exp->operandDefinition(1), p.x);
            EXPECT_EQ(p.exp->operand(1).selector, 0x02040404u);
        }
        EXPECT_FALSE(p.multiply->isLive());
        EXPECT_EQ(counter(COUNT_POWER_OF_LOGARITHM), 1);
    }
}

// exp2(4 * log2(x)) squares a square. The inner square is a plain multiply:
// the exp2's own saturate and output shift apply once, to the result.
TEST_F(PowerTest, FourthPowerKeepsSaturateOnTheResultOnly) {
    useTestTargetWith({38});
    PowerIdiom p = build(4.0f);
    p.exp->saturate = 1;
    p.exp->outputShift = 1;
    expectMeaningKeptOn(splatRows(floats({0.5f, 0.25f, 1.0f, 2.0f, 0.125f, 0.0625f})),
                        [&] { EXPECT_EQ(combine(p.exp), COMBINE_AGAIN); });
    EXPECT_EQ(p.exp->opcode(), OP_MUL_V);
    IrInstruction* square = p.exp->operandDefinition(1);
    ASSERT_NE(square, nullptr);
    EXPECT_EQ(square->opcode(), OP_MUL_V);
    EXPECT_EQ(square->saturate, 0);
    EXPECT_EQ(square->outputShift, 0);
    EXPECT_EQ(p.exp->saturate, 1);
}

// exp2(3 * log2(x)) is left alone; exp2(0.5 * log2(x)) becomes the square
// root only when the target implements opcode 66 (the test target does, the
// Varrow target does not).
TEST_F(PowerTest, OtherFactorsAndSquareRoot) {
    useTestTargetWith({38});
    PowerIdiom three = build(3.0f);
    EXPECT_EQ(combine(three.exp), 0u);
    EXPECT_EQ(three.exp->opcode(), OP_EXP_IEEE_S);

    resetProgram();
    useVarrowWith({38});
    PowerIdiom half = build(0.5f);
    EXPECT_EQ(combine(half.exp), 0u);
    EXPECT_EQ(half.exp->opcode(), OP_EXP_IEEE_S);
    t.useTestTarget();
    expectMeaningKeptOn(splatRows(floats({1.0f, 4.0f, 16.0f, 0.25f, 1024.0f, 0.0625f})),
                        [&] { EXPECT_EQ(combine(half.exp), COMBINE_AGAIN); });
    EXPECT_EQ(half.exp->opcode(), OP_SQRT_IEEE);
    EXPECT_EQ(half.exp->operandDefinition(1), half.x);
}

// The factor reaches the logarithm through a move: the channel the move
// reads is the one looked for (not the one the exp2 reads of the move).
TEST_F(PowerTest, PowerThroughMoveFollowsTheMovesSwizzle) {
    useVarrowWith({38});
    IrInstruction* x = leaf();
    IrInstruction* logX = op(OP_LOG_CLAMP_S, {x});
    link(logX, 1, x, SWIZZLE_XXXX);
    logX->operand(0).selector = WRITE_MASK_X;
    IrInstruction* logY = op(OP_LOG_CLAMP_S, {x});
    link(logY, 1, x, SWIZZLE_YYYY);
    logY->operand(0).selector = WRITE_MASK_Y;
    logY->setPreviousValueOperand(logX, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* move = op(OP_MOV, {logY});
    link(move, 1, logY, SWIZZLE_YYYY);  // log2 of x.y in every channel
    move->outputShift = 1;
    IrInstruction* exp = op(OP_EXP_IEEE_S, {move});
    link(exp, 1, move, SWIZZLE_XXXX);
    exp->operand(0).selector = WRITE_MASK_X;
    exportValue(exp, 0, SWIZZLE_XXXX);
    std::vector<Row> rows;
    for (float a : {1.0f, 2.0f, 4.0f, 0.5f})
        for (float b : {1.0f, 8.0f, 0.25f}) rows.push_back({{bitsOf(a), bitsOf(b), 0, 0}});
    expectMeaningKeptOn(rows, [&] { EXPECT_EQ(combine(exp), COMBINE_AGAIN); });
    EXPECT_EQ(exp->opcode(), OP_MUL_V);
    EXPECT_EQ(exp->operand(1).selector, 0x04040401u);  // x.y
}

TEST_F(PowerTest, PowerNeedsOption38AndAFreeExp) {
    PowerIdiom p = build(2.0f);
    EXPECT_EQ(combine(p.exp), 0u);
    enable({38});
    p.exp->flags[0] |= INSTR_NEEDED;
    EXPECT_EQ(combine(p.exp), 0u);
    p.exp->flags[0] &= ~INSTR_NEEDED;
    p.log->operand(1).setFlags(OPERAND_NEGATE, true);  // log2(-x) is no power of x
    EXPECT_EQ(combine(p.exp), 0u);
    p.log->operand(1).setFlags(OPERAND_NEGATE, false);
    p.multiply->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(combine(p.exp), 0u);
    EXPECT_EQ(p.exp->opcode(), OP_EXP_IEEE_S);
}

// Two channels of pow(x, k) with the same driver-supplied k: x's register
// is marked, on the vertex side for a vertex program (kind 0) and on the
// pixel side otherwise.
TEST_F(PowerTest, UniformPowerOfTwoChannelsMarksTheBase) {
    for (int32_t kind : {0, 1}) {
        SCOPED_TRACE(kind);
        resetProgram();
        program->shaderKind = kind;
        useVarrowWith({38});
        IrInstruction* x = leaf();
        x->operand(0).number = 5;
        IrInstruction* second =
            twoChannelPower(x, literalOf(LITERAL_DRIVER_CONSTANT, 1, 1, 1, 1), SWIZZLE_XXXX);
        exportValue(second);
        EXPECT_EQ(combine(second), 0u);  // its answer is not used
        ASSERT_EQ(t.specialRegisters.size(), 1u);
        EXPECT_EQ(t.specialRegisters[0].vertexSide, kind == 0);
        EXPECT_EQ(t.specialRegisters[0].number, 5);
        EXPECT_EQ(counter(COUNT_POWER_REGISTER_MARKED), 1);
        EXPECT_EQ(second->opcode(), OP_EXP_IEEE_S);
    }
}

// The mark is made once: the exp2 keeps flag 0x400000 after it, so a second
// combine pass over it neither marks the register nor counts again.
TEST_F(PowerTest, UniformPowerIsMarkedOnlyOnce) {
    useVarrowWith({38});
    IrInstruction* x = leaf();
    x->operand(0).number = 5;
    IrInstruction* second =
        twoChannelPower(x, literalOf(LITERAL_DRIVER_CONSTANT, 1, 1, 1, 1), SWIZZLE_XXXX);
    exportValue(second);
    EXPECT_EQ(combine(second), 0u);
    EXPECT_NE(second->flags[0] & 0x400000u, 0u);
    EXPECT_EQ(combine(second), 0u);
    EXPECT_EQ(t.specialRegisters.size(), 1u);
    EXPECT_EQ(counter(COUNT_POWER_REGISTER_MARKED), 1);
}

TEST_F(PowerTest, PowerByCompileTimeConstantIsNoUniformPower) {
    useVarrowWith({38});
    IrInstruction* second = twoChannelPower(leaf(), floatLiteral(3.0f), SWIZZLE_IDENTITY);
    EXPECT_EQ(combine(second), 0u);
    EXPECT_TRUE(t.specialRegisters.empty());
}

// If conditions -----------------------------------------------------------------

// The branch on (c >= 0 ? 2 : 1) > 1.5 becomes the branch on c >= 0
// (option 131); on (c >= 0 ? 2 : 3) > 1.5 it is constant. Exact for every
// input.
TEST_F(CompareCombineTest, BranchOnSelectComparesTheSelectsCondition) {
    struct Case {
        uint32_t selectOpcode;
        float o;
        float t;
        bool literalFirst;
    };
    const Case cases[] = {
        {OP_CNDGTE_V, 2.0f, 1.0f, false}, {OP_CNDGTE_V, 2.0f, 3.0f, false},
        {OP_CNDGTE_V, 2.0f, 1.0f, true},  {OP_CNDE_V, 2.0f, 1.0f, false},
        {OP_CNDGT_V, 2.0f, 1.0f, false},  {OP_CNDGTE_V, 1.0f, 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.selectOpcode << " " << c.o << " " << c.t << " " << c.literalFirst);
        resetProgram();
        useTestTargetWith({131});
        IrInstruction* condition = leaf();
        IrInstruction* s = op(c.selectOpcode, {condition, floatLiteral(c.o), floatLiteral(c.t)});
        IrInstruction* threshold = floatLiteral(1.5f);
        IrInstruction* branch = c.literalFirst ? ifCompare(threshold, s, COMPARE_LESS)
                                               : ifCompare(s, threshold, COMPARE_GREATER);
        expectMeaningKeptOn(rotatedRows(ruleInputWords()), [&] { EXPECT_EQ(combine(branch), 0u); });
        EXPECT_FALSE(s->isLive());
        EXPECT_NE(branch->operandDefinition(1), s);
        EXPECT_EQ(counter(COUNT_BRANCH_ON_SELECT), 1);
    }
}

// Where a NaN condition would take the branch (the select's third source
// passes the compare) the compare of the condition with 0 answers false for
// NaN: left alone.
TEST_F(CompareCombineTest, BranchOnSelectKeepsNaNConditionsBranch) {
    useTestTargetWith({131});
    IrInstruction* condition = leaf();
    IrInstruction* s = op(OP_CNDGTE_V, {condition, floatLiteral(1.0f), floatLiteral(2.0f)});
    IrInstruction* branch = ifCompare(s, floatLiteral(1.5f), COMPARE_GREATER);
    EXPECT_EQ(combine(branch), 0u);
    EXPECT_EQ(branch->operandDefinition(1), s);
    EXPECT_EQ(counter(COUNT_BRANCH_ON_SELECT), 0);
}

// With option 132, the value compared with 0 sets the predicate at the end
// of the block before the condition: itself when it lies there and needs no
// sign change, negated in place when it does, or through a new move.
TEST_F(CompareCombineTest, BranchCompareToZeroSetsThePredicate) {
    struct Case {
        uint32_t code;
        bool negated;
        bool shared;    // the value has another reader
        bool madeMove;  // a sign change on a shared value: a move sets the predicate
    };
    const Case cases[] = {
        {COMPARE_GREATER_EQUAL, false, false, false},
        {COMPARE_LESS_EQUAL, false, false, false},
        {COMPARE_GREATER, true, false, false},
        {COMPARE_EQUAL, true, false, false},
        {COMPARE_LESS_EQUAL, false, true, true},
        {COMPARE_NOT_EQUAL, false, true, false},
        {COMPARE_LESS, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " " << c.negated << " " << c.shared);
        resetProgram();
        useTestTargetWith({132});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* sum = op(OP_ADD_V, {a, b});
        if (c.shared) exportValue(sum, 3);
        IrInstruction* branch = ifCompare(sum, floatLiteral(0.0f), c.code, SWIZZLE_WWWW);
        branch->operand(1).setFlags(OPERAND_NEGATE, c.negated);
        expectMeaningKeptOn(rotatedRows(ruleInputWords()),
                            [&] { EXPECT_EQ(combine(branch), COMBINE_PROGRESS); });
        IrInstruction* setter = branch->operandDefinition(1);
        ASSERT_NE(setter, nullptr);
        EXPECT_NE(setter->flags[0] & 0x2000000u, 0u);
        EXPECT_EQ(setter->owner, body);
        EXPECT_EQ(setter == sum, !c.madeMove);
        EXPECT_EQ(sum->dstCount == 0, !c.shared);
        EXPECT_FALSE(branch->operand(1).negated());
        EXPECT_NE(branch->perChannel[0], static_cast<uint32_t>(COMPARE_GREATER));
        EXPECT_NE(branch->perChannel[0], static_cast<uint32_t>(COMPARE_LESS_EQUAL));
        EXPECT_EQ(counter(COUNT_BRANCH_COMPARE_TO_ZERO), 1);
    }
}

// A branch comparing two values gets their difference in the block before,
// compared with 0. Intended difference: two equal infinities differ by NaN,
// so the rows are finite.
TEST_F(CompareCombineTest, BranchDifferenceToZero) {
    for (uint32_t code : {COMPARE_EQUAL, COMPARE_NOT_EQUAL, COMPARE_GREATER, COMPARE_GREATER_EQUAL,
                          COMPARE_LESS, COMPARE_LESS_EQUAL}) {
        SCOPED_TRACE(code);
        resetProgram();
        useTestTargetWith({132});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* branch = ifCompare(a, b, code, SWIZZLE_YYYY);
        branch->operand(2).setFlags(OPERAND_NEGATE, true);
        expectMeaningKeptOn(pairRows(finiteWords()),
                            [&] { EXPECT_EQ(combine(branch), COMBINE_PROGRESS); });
        IrInstruction* difference = branch->operandDefinition(1);
        ASSERT_NE(difference, nullptr);
        EXPECT_EQ(difference->opcode(), OP_ADD_V);
        EXPECT_EQ(difference->owner, body);
        EXPECT_EQ(difference->dstCount, 0);
        EXPECT_EQ(counter(COUNT_BRANCH_DIFFERENCE_TO_ZERO), 1);
    }
}

TEST_F(CompareCombineTest, BranchRulesAreGated) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* branch = ifCompare(a, b, COMPARE_GREATER);
    enable({131, 132});
    t.useVarrowTarget();  // neither option is permitted there
    EXPECT_EQ(combine(branch), 0u);
    EXPECT_EQ(branch->operandDefinition(1), a);
    EXPECT_EQ(counter(COUNT_BRANCH_DIFFERENCE_TO_ZERO), 0);
}

// The one-source branch on a 1.0/0.0 compare becomes the two-source branch
// (option 122 without 81): word 1 keeps the compare's code, word 0 inverts
// equal and not equal. Exact for every input.
TEST_F(CompareCombineTest, BranchOnCompareBecomesTwoSourceBranch) {
    struct Case {
        uint32_t compare;
        uint32_t word;
        uint32_t code;
    };
    const Case cases[] = {
        {OP_SETE_V, 1, COMPARE_EQUAL},           {OP_SETGT_V, 1, COMPARE_GREATER},
        {OP_SETGTE_V, 1, COMPARE_GREATER_EQUAL}, {OP_SETNE_V, 1, COMPARE_NOT_EQUAL},
        {OP_SETE_V, 0, COMPARE_NOT_EQUAL},       {OP_SETNE_V, 0, COMPARE_EQUAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.compare << " word " << c.word);
        resetProgram();
        useTestTargetWith({122});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* compare = op(c.compare, {a, b});
        compare->operand(1).setFlags(OPERAND_NEGATE, true);
        IrInstruction* branch = ifOne(compare, c.word, SWIZZLE_ZZZZ);
        expectMeaningKeptOn(pairRows(ruleInputWords()),
                            [&] { EXPECT_EQ(combine(branch), COMBINE_AGAIN); });
        EXPECT_EQ(branch->opcode(), OP_IF_CMP);
        EXPECT_EQ(branch->perChannel[0], c.code);
        EXPECT_EQ(branch->operandDefinition(1), a);
        EXPECT_TRUE(branch->operand(1).negated());
        EXPECT_FALSE(compare->isLive());
        EXPECT_EQ(counter(COUNT_BRANCH_ON_COMPARE), 1);
    }
}

// !(a > b) and !(a >= b) hold for unordered operands where b >= a and b > a
// do not, and the integer mask compares (word 7) would become float compares
// of the same words: all left alone. A second reader of the compare and
// option 81 stop the rule as well.
TEST_F(CompareCombineTest, BranchOnCompareRefusals) {
    struct Case {
        uint32_t compare;
        uint32_t word;
    };
    for (const Case& c : {Case{OP_SETGT_V, 0}, Case{OP_SETGTE_V, 0}, Case{OP_ISETGT, 7},
                          Case{OP_ISETE, 7}, Case{OP_SETGT_V, 7}}) {
        SCOPED_TRACE(::testing::Message() << c.compare << " word " << c.word);
        resetProgram();
        useTestTargetWith({122});
        IrInstruction* compare = op(c.compare, {leaf(), leaf()});
        IrInstruction* branch = ifOne(compare, c.word);
        EXPECT_EQ(combine(branch), 0u);
        EXPECT_EQ(branch->opcode(), OP_IF);
    }
    resetProgram();
    useTestTargetWith({122});
    IrInstruction* compare = op(OP_SETE_V, {leaf(), leaf()});
    IrInstruction* branch = ifOne(compare, 1);
    IrInstruction* second = exportValue(compare, 2);
    EXPECT_EQ(combine(branch), 0u);
    second->setOperandDefinition(1, nullptr, true, context);
    t.useVarrowTarget();  // option 122 is not permitted there
    EXPECT_EQ(combine(branch), 0u);
    useTestTargetWith({81});
    EXPECT_EQ(combine(branch), 0u);
    EXPECT_EQ(branch->opcode(), OP_IF);
    EXPECT_EQ(counter(COUNT_BRANCH_ON_COMPARE), 0);
}

// The forms the branch and predicate rules refuse do change results, as the
// interpreter shows: the two-source branch of the same integer words on
// word 7, the swapped inverse of a > b on word 0, and the float kill of an
// integer compare's operands.
TEST_F(CompareCombineTest, RefusedFormsChangeResults) {
    struct Case {
        const char* form;
        // Builds the program around the leaves a and b; answers the
        // hand-made rewrite.
        std::function<std::function<void()>(IrInstruction* a, IrInstruction* b)> build;
        bool finiteRows;
    };
    // The one-source branch on word `word` of compare(a, b), rewritten as
    // the two-source branch of a and b (b and a when swapped) by `code`.
    const auto asTwoSourceBranch = [this](uint32_t compareOpcode, uint32_t word, bool swapped,
                                          uint32_t code) {
        return [=, this](IrInstruction* a, IrInstruction* b) -> std::function<void()> {
            IrInstruction* branch = ifOne(op(compareOpcode, {a, b}), word);
            return [=, this] {
                branch->changeOpcode(OP_IF_CMP, context);
                link(branch, 1, swapped ? b : a, SWIZZLE_WWWW);
                link(branch, 2, swapped ? a : b, SWIZZLE_WWWW);
                branch->perChannel[0] = code;
            };
        };
    };
    const Case cases[] = {
        {"two-source branch of integer words on word 7",
         asTwoSourceBranch(OP_ISETGT, 7, false, COMPARE_GREATER), false},
        {"swapped inverse of a > b on word 0",
         asTwoSourceBranch(OP_SETGT_V, 0, true, COMPARE_GREATER_EQUAL), false},
        {"float kill of an integer compare's operands",
         [&](IrInstruction* a, IrInstruction* b) -> std::function<void()> {
             IrInstruction* kill = predicate(OP_222, op(OP_ISETGT, {a, b}), intLiteral(0));
             return [=, this] {
                 kill->changeOpcode(OP_KILLGT_V, context);
                 link(kill, 1, a);
                 link(kill, 2, b);
             };
         },
         false},
        // A compare-to-select built on a + b instead of a - b.
        {"select on the sum of the compared values",
         [&](IrInstruction* a, IrInstruction* b) -> std::function<void()> {
             IrInstruction* compare = op(OP_SETGTE_V, {a, b});
             exportValue(compare);
             return [=, this] {
                 IrInstruction* sum = IrInstruction::create(OP_ADD_V, context);
                 sum->operand(0).kind = REGTYPE_R;
                 sum->operand(0).number = sum->id;
                 body->insertInstructionBefore(compare, sum);
                 link(sum, 1, a);
                 link(sum, 2, b);
                 compare->changeOpcode(OP_CNDGTE_V, context);
                 link(compare, 1, sum);
                 link(compare, 2, floatLiteral(1.0f));
                 link(compare, 3, floatLiteral(0.0f));
             };
         },
         true},
    };
    for (const Case& c : cases) {
        resetProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        const std::function<void()> change = c.build(a, b);
        EXPECT_TRUE(
            someRowDiffers(pairRows(c.finiteRows ? finiteWords() : ruleInputWords()), change))
            << c.form;
    }
}

// Mask compares -------------------------------------------------------------------

// A mask compared equal to all ones is the mask itself, with the constant
// in either source. Exact for every input.
TEST_F(CompareCombineTest, MaskEqualToAllOnesBecomesMove) {
    for (int side = 1; side <= 2; ++side) {
        SCOPED_TRACE(side);
        resetProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* mask = op(OP_ISETGT, {a, b});
        IrInstruction* ones = intLiteral(-1);
        IrInstruction* equal = side == 1 ? op(OP_205, {ones, mask}) : op(OP_205, {mask, ones});
        exportValue(equal);
        expectMeaningKeptOn(pairRows(ruleInputWords()),
                            [&] { EXPECT_EQ(combine(equal), COMBINE_AGAIN); });
        EXPECT_EQ(equal->opcode(), OP_MOV);
        EXPECT_EQ(equal->operandDefinition(1), mask);
        EXPECT_EQ(counter(COUNT_EQUALS_TRUE_TO_MOVE), 1);
    }
}

// A negated mask is no mask (-(all ones) is 0x7fffffff), a saturated one
// neither, and a float compare's 1.0 is not all ones.
TEST_F(CompareCombineTest, MaskEqualRefusals) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* mask = op(OP_ISETGT, {a, b});
    IrInstruction* equal = op(OP_205, {mask, intLiteral(-1)});
    equal->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(combine(equal), 0u);
    equal->operand(1).setFlags(OPERAND_NEGATE, false);
    mask->saturate = 1;
    EXPECT_EQ(combine(equal), 0u);
    mask->saturate = 0;
    IrInstruction* floatCompare = op(OP_SETGT_V, {a, b});
    IrInstruction* equalFloat = op(OP_205, {floatCompare, intLiteral(-1)});
    EXPECT_EQ(combine(equalFloat), 0u);
    IrInstruction* notAllOnes = op(OP_205, {mask, intLiteral(1)});
    EXPECT_EQ(combine(notAllOnes), 0u);
    EXPECT_EQ(equal->opcode(), OP_205);
    EXPECT_EQ(counter(COUNT_EQUALS_TRUE_TO_MOVE), 0);
}

// The predicate compare "mask != 0" of an integer mask compare becomes the
// predicate compare of the mask compare's operands (option 121) on a target
// whose kills compare two sources (not Varrow's, which test one source).
// Exact for every input under the integer predicate forms.
TEST_F(CompareCombineTest, PredicateOfMaskCompareTestsTheOperands) {
    struct Case {
        uint32_t mask;
        uint32_t predicate;
    };
    for (const Case& c : {Case{OP_205, OP_221}, Case{OP_206, OP_211}, Case{OP_207, OP_212},
                          Case{OP_208, OP_213}, Case{OP_209, OP_214}, Case{OP_210, OP_222}}) {
        SCOPED_TRACE(c.mask);
        resetProgram();
        useTestTargetWith({121});
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* mask = op(c.mask, {a, b});
        link(mask, 2, b, 0x00010203);
        IrInstruction* kill = predicate(OP_222, mask, intLiteral(0));
        link(kill, 1, mask, 0x02020101);
        expectMeaningKeptOn(pairRows(ruleInputWords()),
                            [&] { EXPECT_EQ(combine(kill), COMBINE_AGAIN); });
        EXPECT_EQ(kill->opcode(), c.predicate);
        EXPECT_EQ(kill->operandDefinition(1), a);
        EXPECT_EQ(kill->operandDefinition(2), b);
        EXPECT_EQ(kill->operand(2).selector, 0x01010202u);
        EXPECT_FALSE(mask->isLive());
        EXPECT_EQ(counter(COUNT_PREDICATE_OF_MASK_COMPARE), 1);
    }
}

// The integer compares 186-189 would become the float kills 31-34 of the
// same words (which order negative integers and NaN patterns otherwise); a
// negated mask (0 becomes 0x80000000) and the literal -0.0 are no "mask != 0"
// either. All left alone.
TEST_F(CompareCombineTest, PredicateOfMaskCompareRefusals) {
    useTestTargetWith({121});
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* integerMask = op(OP_ISETGT, {a, b});
    IrInstruction* kill = predicate(OP_222, integerMask, intLiteral(0));
    EXPECT_EQ(combine(kill), 0u);
    IrInstruction* mask = op(OP_206, {a, b});
    IrInstruction* negated = predicate(OP_222, mask, intLiteral(0));
    negated->operand(1).setFlags(OPERAND_NEGATE, true);
    EXPECT_EQ(combine(negated), 0u);
    IrInstruction* negativeZero = predicate(OP_222, mask, floatLiteral(-0.0f));
    EXPECT_EQ(combine(negativeZero), 0u);
    EXPECT_EQ(kill->opcode(), OP_222);
    EXPECT_EQ(negated->opcode(), OP_222);
    EXPECT_EQ(negativeZero->opcode(), OP_222);
    t.options.clear();
    IrInstruction* plain = predicate(OP_222, mask, intLiteral(0));
    EXPECT_EQ(combine(plain), 0u);  // option 121 off
    EXPECT_EQ(counter(COUNT_PREDICATE_OF_MASK_COMPARE), 0);
}

}  // namespace
}  // namespace zel::test
