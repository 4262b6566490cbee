// The interpreter on hand-built linked-form programs: one feature per test
// (literals, swizzles, modifiers, write masks, constant channels, previous
// values, output shift, saturate, dot products, MIX, fetches, ifs, loops and
// phis, kills, subroutine calls and jump tables), and its reports
// (undefined reads, unknown opcodes, malformed calls and tables, the step
// budget).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "tests/compiler/opcodes/RuleFixture.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using zel::test::bitsOf;
using zel::test::floatOf;

// Constants first..last hold 10n + k in component k, so a value read names
// the constant and component it came from.
void setNumberedConstants(IrInterpreter& interpreter, int32_t first, int32_t last) {
    for (int32_t n = first; n <= last; ++n) {
        uint32_t words[4];
        for (int k = 0; k < 4; ++k)
            words[k] = bitsOf(10.0f * static_cast<float>(n) + static_cast<float>(k));
        interpreter.setInput(REGTYPE_C, n, words);
    }
}

class InterpreterTest : public zel::test::RuleFixture {
protected:
    // Runs once with the given leaf values (one row of four words per leaf).
    // `configure` sets the interpreter's modes before the run.
    InterpreterResult runWith(const std::vector<std::vector<uint32_t>>& leafValues,
                              const std::function<void(IrInterpreter&)>& configure = nullptr) {
        IrInterpreter interpreter(context);
        for (size_t k = 0; k < leaves.size() && k < leafValues.size(); ++k)
            interpreter.setLeafValue(leaves[k], leafValues[k].data());
        if (configure) configure(interpreter);
        return interpreter.run(*program);
    }
    InterpreterResult runOnce() { return runWith({}); }

    static std::vector<uint32_t> floats(float x, float y, float z, float w) {
        return {bitsOf(x), bitsOf(y), bitsOf(z), bitsOf(w)};
    }
    // The words of output k, all four written.
    static std::vector<uint32_t> outputWords(const InterpreterResult& r, size_t k = 0) {
        EXPECT_LT(k, r.outputs.size());
        if (k >= r.outputs.size()) return {};
        EXPECT_EQ(r.outputs[k].value.written, 0xF);
        const uint32_t* w = r.outputs[k].value.words;
        return {w[0], w[1], w[2], w[3]};
    }
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    // A move of `source` through `swizzle` writing `mask`.
    IrInstruction* move(IrInstruction* source, uint32_t swizzle = SWIZZLE_IDENTITY,
                        uint32_t mask = WRITE_MASK_ALL) {
        IrInstruction* m = emit(OP_MOV);
        link(m, 1, source, swizzle);
        m->operand(0).selector = mask;
        return m;
    }
};

TEST_F(InterpreterTest, LiteralsReachTheExportThroughTheSwizzle) {
    IrInstruction* k = floatLiteral(1.0f, 2.0f, 3.0f, 4.0f);
    exportValue(k, 0);
    exportValue(k, 1, makeSelector(3, 2, 1, 0));
    verify();
    const InterpreterResult r = runOnce();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    ASSERT_EQ(r.outputs.size(), 2u);
    EXPECT_EQ(r.outputs[0].kind, static_cast<uint32_t>(REGTYPE_EC));
    EXPECT_EQ(r.outputs[0].number, 0);
    EXPECT_EQ(outputWords(r, 0), floats(1, 2, 3, 4));
    EXPECT_EQ(r.outputs[1].number, 1);
    EXPECT_EQ(outputWords(r, 1), floats(4, 3, 2, 1));
}

TEST_F(InterpreterTest, IntegerLiteralsKeepTheirWords) {
    exportValue(intLiteral(-1, 0, 7, INT32_MIN));
    const InterpreterResult r = runOnce();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(outputWords(r), (std::vector<uint32_t>{0xFFFFFFFFu, 0u, 7u, 0x80000000u}));
}

// Abs clears the sign bit, negate then flips it; both act on the words, so
// NaN and the zeros keep their payloads.
TEST_F(InterpreterTest, AbsThenNegateOnSignBits) {
    IrInstruction* x = leaf();
    IrInstruction* e = exportValue(x);
    struct Case {
        uint32_t modifiers;
        uint32_t in, out;
    };
    const Case cases[] = {
        {OPERAND_NEGATE, bitsOf(2.0f), bitsOf(-2.0f)},
        {OPERAND_NEGATE, 0x00000000u, 0x80000000u},
        {OPERAND_NEGATE, 0x7FC00001u, 0xFFC00001u},
        {OPERAND_ABS, bitsOf(-3.0f), bitsOf(3.0f)},
        {OPERAND_ABS, 0xFF800000u, 0x7F800000u},
        {OPERAND_ABS | OPERAND_NEGATE, bitsOf(3.0f), bitsOf(-3.0f)},
        {OPERAND_ABS | OPERAND_NEGATE, bitsOf(-3.0f), bitsOf(-3.0f)},
        {OPERAND_ABS | OPERAND_NEGATE, 0x80000000u, 0x80000000u},
    };
    for (const Case& c : cases) {
        e->operand(1).modifiers = c.modifiers;
        const InterpreterResult r = runWith({{c.in, c.in, c.in, c.in}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(outputWords(r)[0], c.out) << std::hex << c.in << " modifiers " << c.modifiers;
    }
}

TEST_F(InterpreterTest, AddAndMultiplyComeFromTheEvaluationRules) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* sum = op(OP_ADD_V, {a, b});
    IrInstruction* product = op(OP_MUL_V, {a, b});
    sum->operand(2).modifiers = OPERAND_NEGATE;
    exportValue(sum, 0);
    exportValue(product, 1);
    const std::vector<uint32_t> va = floats(1.5f, -2.0f, 0.0f, 1e30f);
    const std::vector<uint32_t> vb = floats(0.25f, 8.0f, INFINITY, 1e30f);
    const InterpreterResult r = runWith({va, vb});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    for (int c = 0; c < 4; ++c) {
        const float x = floatOf(va[c]);
        const float y = floatOf(vb[c]);
        EXPECT_EQ(outputWords(r, 0)[c], bitsOf(x - y)) << c;
        // The zero-factor multiply: 0 * infinity is +0.
        EXPECT_EQ(outputWords(r, 1)[c], x == 0.0f || y == 0.0f ? 0u : bitsOf(x * y)) << c;
    }
}

// Source positions follow the swizzle; an unused position (4) of an
// unwritten channel is never read.
TEST_F(InterpreterTest, SwizzlesPickComponentsPerPosition) {
    IrInstruction* x = leaf();
    IrInstruction* m = move(x, makeSelector(2, 2, 0, 3));
    exportValue(m);
    const InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(outputWords(r), floats(3, 3, 1, 4));

    m->operand(0).selector = WRITE_MASK_X;
    m->operand(1).selector = makeSelector(1, 4, 4, 4);
    const InterpreterResult partial = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(partial.ok) << partial.error;
    ASSERT_EQ(partial.outputs.size(), 1u);
    EXPECT_EQ(partial.outputs[0].value.written, 0x1);
    EXPECT_EQ(partial.outputs[0].value.words[0], bitsOf(2.0f));
    EXPECT_EQ(partial.undefinedReads.size(), 3u) << joined(partial.undefinedReads);
}

// A partial write takes its other channels from the previous-value operand
// (read through its own swizzle); constant mask bytes write 0.0 and 1.0.
TEST_F(InterpreterTest, WriteMasksAndThePreviousValue) {
    IrInstruction* x = leaf();
    IrInstruction* old = leaf();
    IrInstruction* m = move(x, SWIZZLE_XXXX, makeSelector(1, 0, 1, 2));
    m->setPreviousValueOperand(old, true, context);
    m->operand(m->srcCount).selector = makeSelector(3, 2, 1, 0);
    IrInstruction* c = move(x, SWIZZLE_IDENTITY, makeSelector(0, 3, 2, 0));
    exportValue(m, 0);
    exportValue(c, 1);
    verify();
    const InterpreterResult r = runWith({floats(5, 6, 7, 8), floats(10, 20, 30, 40)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    // x from the previous value's w, y written, z from its y, w the constant 0.0.
    EXPECT_EQ(outputWords(r, 0), floats(40, 5, 20, 0));
    EXPECT_EQ(outputWords(r, 1), floats(5, 1, 0, 8));
}

// Without a previous value the skipped channels stay unwritten, and a read
// of them is reported with the reading instruction and the component.
TEST_F(InterpreterTest, ReadsOfUnwrittenComponentsAreReported) {
    IrInstruction* x = leaf();
    IrInstruction* m = move(x, SWIZZLE_IDENTITY, WRITE_MASK_X);
    IrInstruction* e = exportValue(m);
    const InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.undefinedReads.size(), 3u) << joined(r.undefinedReads);
    const std::string expected =
        "%" + std::to_string(e->id) + " EXPORT source 1 reads %" + std::to_string(m->id) + ".y";
    EXPECT_EQ(r.undefinedReads[0].rfind(expected, 0), 0u) << r.undefinedReads[0];
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].value.written, 0x1);
    EXPECT_EQ(r.outputs[0].value.words[1], UNKNOWN_COMPONENT_VALUE);
}

// A value computed from an unwritten component is reported once, where it
// is read, not again in everything computed from it.
TEST_F(InterpreterTest, AnUnwrittenReadIsReportedOnce) {
    IrInstruction* x = leaf();
    IrInstruction* m = move(x, SWIZZLE_IDENTITY, WRITE_MASK_X);
    IrInstruction* s = op(OP_ADD_V, {m, m});
    exportValue(op(OP_ADD_V, {s, x}));
    const InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.undefinedReads.size(), 6u) << joined(r.undefinedReads);
    EXPECT_EQ(r.outputs[0].value.written, 0x1);
    EXPECT_EQ(r.outputs[0].value.words[0], bitsOf(3.0f));
}

TEST_F(InterpreterTest, OutputShiftThenSaturate) {
    IrInstruction* x = leaf();
    IrInstruction* m = move(x);
    exportValue(m);
    struct Case {
        int32_t shift;
        bool saturate;
        float in;
        uint32_t out;
    };
    const Case cases[] = {
        {1, false, 3.0f, bitsOf(6.0f)},
        {-3, false, 3.0f, bitsOf(0.375f)},
        {3, false, 3.0e38f, 0x7F800000u},
        {-1, false, 1.0e-45f, 0u},  // the smallest denormal halves to +0
        {0, true, 0.75f, bitsOf(0.75f)},
        {0, true, 1.5f, bitsOf(1.0f)},
        {0, true, -2.0f, 0u},
        {0, true, NAN, 0u},
        {0, true, -INFINITY, 0u},
        {1, true, 0.75f, bitsOf(1.0f)},  // shifted first, then clamped
        {-1, true, 1.5f, bitsOf(0.75f)},
    };
    for (const Case& c : cases) {
        m->outputShift = c.shift;
        m->saturate = c.saturate ? 1 : 0;
        const uint32_t in = bitsOf(c.in);
        const InterpreterResult r = runWith({{in, in, in, in}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(outputWords(r)[2], c.out)
            << c.in << " shift " << c.shift << " sat " << c.saturate;
    }
}

// Dot products are evaluated once over whole sources and written to every
// written channel; DOT3 never reads w, so an unwritten w is no read.
TEST_F(InterpreterTest, DotProductsReplicateIntoWrittenChannels) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* partial = move(a, SWIZZLE_IDENTITY, makeSelector(0, 0, 0, 1));
    IrInstruction* d3 = op(OP_DOT3_V, {partial, b});
    d3->operand(0).selector = makeSelector(0, 1, 0, 0);
    d3->setPreviousValueOperand(b, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* d4 = op(OP_DOT4_V, {a, b});
    exportValue(d3, 0);
    exportValue(d4, 1);
    const InterpreterResult r = runWith({floats(1, 2, 3, 4), floats(5, 6, 7, 8)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    const float dot3 = (3.0f * 7.0f + 2.0f * 6.0f) + 1.0f * 5.0f;
    EXPECT_EQ(outputWords(r, 0), floats(dot3, 6, dot3, dot3));
    const float dot4 = ((4.0f * 8.0f + 3.0f * 7.0f) + 2.0f * 6.0f) + 1.0f * 5.0f;
    EXPECT_EQ(outputWords(r, 1), floats(dot4, dot4, dot4, dot4));
}

// A dot product whose mask writes nothing (the used-component analysis
// empties the masks of unused results, and of what only they read) reads
// nothing: its unwritten sources are no fault. One that writes a channel
// reports them.
TEST_F(InterpreterTest, ADotProductThatWritesNothingReadsNothing) {
    IrInstruction* a = leaf();
    IrInstruction* partial = move(a, SWIZZLE_IDENTITY, WRITE_MASK_X);
    partial->operand(0).selector = WRITE_MASK_NONE;
    IrInstruction* dead = op(OP_DOT4_V, {partial, a});
    dead->operand(0).selector = WRITE_MASK_NONE;
    exportValue(a);
    InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);

    dead->operand(0).selector = WRITE_MASK_X;
    r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.undefinedReads.size(), 4u) << joined(r.undefinedReads);
}

// An instruction that computes no component (the used-component analysis
// empties the masks of results nothing reads, and narrows what only they
// read) reads nothing, whatever its kind: the components its sources lack
// are no fault, and its 0.0 and 1.0 components are still written. The same
// instructions computing component y report what they read. (A move would
// carry the missing components on without a report.)
TEST_F(InterpreterTest, AnInstructionThatComputesNothingReadsNothing) {
    IrInstruction* a = leaf();
    IrInstruction* hollow = move(a, SWIZZLE_IDENTITY, WRITE_MASK_NONE);
    struct Kind {
        const char* name;
        uint32_t opcode;
        int sources;
    };
    const Kind kinds[] = {
        {"a sum", OP_ADD_V, 2},
        {"a product", OP_MUL_V, 2},
        {"a dot product", OP_DOT4_V, 2},
        {"a scalar reciprocal", OP_RECIP_IEEE_S, 1},
        {"the lighting coefficients", OP_49, 1},
        {"a sample", OP_SAMPLE_102, 1},
    };
    std::vector<IrInstruction*> instructions;
    for (const Kind& k : kinds) {
        IrInstruction* i = emit(k.opcode);
        for (int n = 1; n <= k.sources; ++n) link(i, n, hollow);
        instructions.push_back(i);
        exportValue(i, static_cast<int32_t>(instructions.size() - 1), 0x01000100u);  // xyxy
    }
    // x 0.0, y 1.0, z and w kept.
    const uint32_t ZERO_ONE = makeSelector(MASK_ZERO, MASK_ONE, MASK_SKIPPED, MASK_SKIPPED);
    for (IrInstruction* i : instructions) i->operand(0).selector = ZERO_ONE;
    InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    for (size_t k = 0; k < instructions.size(); ++k) {
        SCOPED_TRACE(kinds[k].name);
        EXPECT_EQ(outputWords(r, k), floats(0, 1, 0, 1));
    }
    for (IrInstruction* i : instructions) i->operand(0).selector = WRITE_MASK_Y;
    r = runWith({floats(1, 2, 3, 4)});
    ASSERT_TRUE(r.ok) << r.error;
    for (size_t k = 0; k < instructions.size(); ++k) {
        SCOPED_TRACE(kinds[k].name);
        const std::string reader = "%" + std::to_string(instructions[k]->id) + " ";
        bool reported = false;
        for (const std::string& line : r.undefinedReads)
            reported |= line.rfind(reader, 0) == 0 &&
                        line.find("reads %" + std::to_string(hollow->id)) != std::string::npos;
        EXPECT_TRUE(reported) << joined(r.undefinedReads);
    }
}

// MIX: each written component comes from the first source whose swizzle
// selects something there, with that source's modifiers.
TEST_F(InterpreterTest, MixTakesTheFirstSelectingSource) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* mix = emit(OP_MIX);
    mix->srcCount = 2;
    link(mix, 1, a, makeSelector(3, 4, 4, 0));
    link(mix, 2, b, makeSelector(1, 1, 2, 2));
    mix->operand(2).modifiers = OPERAND_NEGATE;
    exportValue(mix);
    const InterpreterResult r = runWith({floats(1, 2, 3, 4), floats(5, 6, 7, 8)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    EXPECT_EQ(outputWords(r), floats(4, -6, -7, 1));

    link(mix, 2, b, makeSelector(1, 4, 2, 2));
    const InterpreterResult gap = runWith({floats(1, 2, 3, 4), floats(5, 6, 7, 8)});
    ASSERT_TRUE(gap.ok) << gap.error;
    ASSERT_FALSE(gap.undefinedReads.empty());
    EXPECT_NE(gap.undefinedReads[0].find("no source for component y"), std::string::npos)
        << gap.undefinedReads[0];
}

// A leaf value replaces whatever the instruction would compute.
TEST_F(InterpreterTest, LeafValuesOverrideAnyInstruction) {
    IrInstruction* x = leaf();
    IrInstruction* m = move(x);
    exportValue(m);
    IrInterpreter interpreter(context);
    const uint32_t one[4] = {1, 2, 3, 4};
    const uint32_t fixed[4] = {9, 9, 9, 9};
    interpreter.setLeafValue(x, one);
    interpreter.setLeafValue(m, fixed);
    const InterpreterResult r = interpreter.run(*program);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(outputWords(r), (std::vector<uint32_t>{9, 9, 9, 9}));
    ASSERT_NE(interpreter.valueOf(x), nullptr);
    EXPECT_EQ(interpreter.valueOf(x)->words[2], 3u);
    EXPECT_EQ(interpreter.valueOf(m)->words[0], 9u);
}

TEST_F(InterpreterTest, AnOpcodeWithoutARuleStopsTheRun) {
    IrInstruction* x = leaf();
    IrInstruction* cube = op(OP_CUBE_V, {x, x});
    exportValue(cube);
    const InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("no evaluation rule for %" + std::to_string(cube->id) + " CUBEv"),
              std::string::npos)
        << r.error;
    EXPECT_TRUE(r.outputs.empty());
}

// The lighting coefficients of (x, y, ., w), as the hardware expansion
// computes them: 1.0; x when x > 0.0 (so -0.0 gives +0.0, as constant
// folding has it); y raised to w when x
// and y are positive, with the hardware logarithm's rounding and w not
// limited (a logarithm of 0.0 or of a negative y gives 0.0); 1.0. Expected
// words hand-computed.
TEST_F(InterpreterTest, LightingCoefficientsFromPositionsXYAndW) {
    IrInstruction* x = leaf();
    IrInstruction* lit = op(OP_49, {x});
    exportValue(lit);
    const float inf = INFINITY;
    struct Case {
        std::vector<uint32_t> in, out;
    };
    const Case cases[] = {
        {floats(0.5f, 4.0f, 7.0f, 2.0f), floats(1.0f, 0.5f, 16.0f, 1.0f)},
        {floats(2.0f, 0.25f, 0.0f, -1.0f), floats(1.0f, 2.0f, 4.0f, 1.0f)},
        {floats(-1.0f, 4.0f, 0.0f, 2.0f), floats(1.0f, 0.0f, 0.0f, 1.0f)},
        {floats(-0.0f, 4.0f, 0.0f, 2.0f), floats(1.0f, 0.0f, 0.0f, 1.0f)},
        {floats(1.0f, 0.0f, 0.0f, 2.0f), floats(1.0f, 1.0f, 0.0f, 1.0f)},
        {floats(1.0f, -2.0f, 0.0f, 2.0f), floats(1.0f, 1.0f, 0.0f, 1.0f)},
        {floats(1.0f, 2.0f, 0.0f, 300.0f), floats(1.0f, 1.0f, inf, 1.0f)},
        {floats(1.0f, 2.0f, 0.0f, -300.0f), floats(1.0f, 1.0f, 0.0f, 1.0f)},
        {floats(1.0f, 2.0f, 0.0f, -127.0f), floats(1.0f, 1.0f, std::ldexp(1.0f, -127), 1.0f)},
        {floats(inf, 1.0f, 0.0f, 5.0f), floats(1.0f, inf, 1.0f, 1.0f)},
        {floats(NAN, 4.0f, 0.0f, 2.0f), floats(1.0f, 0.0f, 0.0f, 1.0f)},
        // log2(1.6875) is 0x3f41404e as the product of 1/ln 2 and ln y, each
        // rounded to single (ln y / ln 2 rounded once gives 0x3f41404f), and
        // the power 0x406cbfec (0x406cbfed from the other logarithm).
        {floats(1.0f, 1.6875f, 0.0f, 2.5f),
         {bitsOf(1.0f), bitsOf(1.0f), 0x406cbfecu, bitsOf(1.0f)}},
    };
    for (const Case& c : cases) {
        const InterpreterResult r = runWith({c.in});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(outputWords(r), c.out)
            << floatOf(c.in[0]) << " " << floatOf(c.in[1]) << " " << floatOf(c.in[3]);
    }
}

// An index load of a value copies it (the copies of grouped input
// fetches); one that reads an address register indexes a register file the
// walk does not keep, and stops the run.
TEST_F(InterpreterTest, IndexLoadsOfValuesAreCopies) {
    IrInstruction* x = leaf();
    IrInstruction* copy = op(OP_INDEX_LOAD, {x});
    copy->operand(1).selector = makeSelector(3, 2, 1, 0);
    exportValue(copy);
    InterpreterResult r = runWith({floats(-0.0f, 1.0f, 2.5f, -4.0f)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(outputWords(r), floats(-4.0f, 2.5f, 1.0f, -0.0f));

    copy->operand(1).kind = REGTYPE_A;
    r = runWith({floats(1, 2, 3, 4)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("no evaluation rule"), std::string::npos) << r.error;
}

// A constant read through the address register reads constant base +
// index, the index being what the load's source selects at its written
// positions: the used-component analysis narrows a load whose x nobody
// reads to .yzw and leaves position x of the index unused. Written
// positions that select different components have no one index.
TEST_F(InterpreterTest, RelativeConstantTakesItsIndexAtItsWrittenPositions) {
    IrInstruction* index = leaf();
    IrInstruction* load = op(OP_INDEX_LOAD, {index});
    load->operand(0).kind = REGTYPE_CBI;
    load->companionValue = 4;  // the base: c4
    exportValue(load);
    struct Case {
        const char* name;
        uint32_t mask;
        uint32_t swizzle;
        int32_t constant;  // the register read; -1: the run stops
    };
    const Case cases[] = {
        {"whole", WRITE_MASK_ALL, SWIZZLE_YYYY, 6},
        {"x unused", makeSelector(1, 0, 0, 0), makeSelector(4, 1, 1, 1), 6},
        {"z alone", makeSelector(1, 1, 0, 1), makeSelector(4, 4, 0, 4), 5},
        {"two indices", makeSelector(1, 0, 0, 1), makeSelector(4, 1, 0, 4), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load->operand(0).selector = c.mask;
        load->operand(1).selector = c.swizzle;
        const InterpreterResult r = runWith({floats(1.0f, 2.0f, 0.5f, 9.0f)}, [](IrInterpreter& i) {
            setNumberedConstants(i, 4, 6);
        });
        if (c.constant < 0) {
            EXPECT_FALSE(r.ok);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.outputs.size(), 1u);
        const InterpreterValue& v = r.outputs[0].value;
        uint32_t written = 0;
        for (uint32_t k = 0; k < 4; ++k)
            if (selectorByte(c.mask, k) == MASK_WRITTEN) written |= 1u << k;
        EXPECT_EQ(v.written, written);
        for (uint32_t k = 0; k < 4; ++k) {
            if ((written & (1u << k)) == 0) continue;
            EXPECT_EQ(v.words[k],
                      bitsOf(10.0f * static_cast<float>(c.constant) + static_cast<float>(k)))
                << k;
        }
    }
}

// The scalar floor (either-unit issue moves a vector floor to the scalar
// unit, keeping its source) floors the one value it reads, keeping -0.0,
// infinities and NaN.
TEST_F(InterpreterTest, ScalarFloorFloorsItsOneValue) {
    IrInstruction* x = leaf();
    IrInstruction* floor = op(OP_FLOOR_V, {x});
    floor->changeOpcode(OP_FLOOR_S, context);
    floor->operand(1).selector = SWIZZLE_YYYY;
    exportValue(floor);
    const float inf = INFINITY;
    const float denormal = std::ldexp(1.0f, -140);
    struct Case {
        float in, out;
    };
    const Case cases[] = {
        {0.0f, 0.0f},   {-0.0f, -0.0f}, {denormal, 0.0f}, {-denormal, -1.0f}, {2.5f, 2.0f},
        {-2.5f, -3.0f}, {-0.5f, -1.0f}, {1.0e9f, 1.0e9f}, {inf, inf},         {-inf, -inf},
    };
    for (const Case& c : cases) {
        const InterpreterResult r = runWith({floats(7.0f, c.in, 7.0f, 7.0f)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(outputWords(r), floats(c.out, c.out, c.out, c.out)) << c.in;
    }
    const InterpreterResult r = runWith({floats(7.0f, NAN, 7.0f, 7.0f)});
    ASSERT_TRUE(r.ok) << r.error;
    for (uint32_t word : outputWords(r)) EXPECT_TRUE(std::isnan(floatOf(word))) << word;
}

// The address-register loads in front of a relative constant read: a0 gets
// the source rounded half up (MOVAv, MOVAs) or floored (MOVA_FLOORs),
// clamped to [-256, 255], NaN giving -256; its value is that integer as a
// float word (+0.0 for 0). Expected indices hand-worked.
TEST_F(InterpreterTest, AddressLoadsGiveTheRoundedClampedIndex) {
    const float inf = INFINITY;
    const float denormal = std::ldexp(1.0f, -140);
    const float belowHalf = 0.49999997f;  // the float just below 0.5
    struct Case {
        float in;
        float floored, rounded;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f},          {-0.0f, 0.0f, 0.0f},         {denormal, 0.0f, 0.0f},
        {-denormal, -1.0f, 0.0f},    {0.5f, 0.0f, 1.0f},          {-0.5f, -1.0f, 0.0f},
        {belowHalf, 0.0f, 0.0f},     {-belowHalf, -1.0f, 0.0f},   {1.5f, 1.0f, 2.0f},
        {2.5f, 2.0f, 3.0f},          {-2.5f, -3.0f, -2.0f},       {-2.75f, -3.0f, -3.0f},
        {3.0f, 3.0f, 3.0f},          {0.99999994f, 0.0f, 1.0f},   {254.5f, 254.0f, 255.0f},
        {255.75f, 255.0f, 255.0f},   {256.0f, 255.0f, 255.0f},    {1.0e9f, 255.0f, 255.0f},
        {-256.0f, -256.0f, -256.0f}, {-256.5f, -256.0f, -256.0f}, {-256.75f, -256.0f, -256.0f},
        {-1.0e9f, -256.0f, -256.0f}, {inf, 255.0f, 255.0f},       {-inf, -256.0f, -256.0f},
        {NAN, -256.0f, -256.0f},     {-NAN, -256.0f, -256.0f},
    };
    struct Load {
        uint32_t opcode;
        bool rounds;
    };
    for (const Load load :
         {Load{OP_MOVA_FLOOR_S, false}, Load{OP_MOVA_S, true}, Load{OP_MOVA_V, true}}) {
        SCOPED_TRACE(load.opcode);
        newProgram();
        IrInstruction* x = leaf();
        IrInstruction* mova = op(load.opcode, {x});
        mova->operand(0).kind = REGTYPE_A;
        mova->operand(1).selector = SWIZZLE_YYYY;
        exportValue(mova);
        for (const Case& c : cases) {
            const InterpreterResult r = runWith({floats(7.0f, c.in, 7.0f, 7.0f)});
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.outputs.size(), 1u);
            const uint32_t expected = bitsOf(load.rounds ? c.rounded : c.floored);
            // The scalar load gives its one value in every written channel;
            // the vector one reads y in every channel through the swizzle.
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(r.outputs[0].value.words[k], expected) << c.in << " channel " << k;
        }
    }
}

// A relative constant read through the address-register load reads the
// constant of base + floor(index), as the read of the index itself did
// before the load was put in front of it.
TEST_F(InterpreterTest, RelativeConstantThroughTheAddressFloorLoad) {
    IrInstruction* x = leaf();
    IrInstruction* mova = op(OP_MOVA_FLOOR_S, {x});
    mova->operand(0).kind = REGTYPE_A;
    mova->operand(0).selector = makeSelector(0, 1, 1, 1);
    mova->operand(1).selector = SWIZZLE_XXXX;
    IrInstruction* load = op(OP_INDEX_LOAD, {mova});
    load->operand(0).kind = REGTYPE_CBI;
    load->operand(1).selector = SWIZZLE_XXXX;
    load->companionValue = 4;  // the base: c4
    exportValue(load);
    struct Case {
        float index;
        int32_t constant;  // the register read; -1: outside the file, the run stops
    };
    const Case cases[] = {{0.0f, 4},   {-0.0f, 4}, {1.75f, 5},  {2.0f, 6},
                          {-0.25f, 3}, {-4.0f, 0}, {-4.5f, -1}, {NAN, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const InterpreterResult r = runWith(
            {floats(c.index, 0, 0, 0)}, [](IrInterpreter& i) { setNumberedConstants(i, 0, 8); });
        if (c.constant < 0) {
            EXPECT_FALSE(r.ok);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        const float base = 10.0f * static_cast<float>(c.constant);
        EXPECT_EQ(outputWords(r), floats(base, base + 1, base + 2, base + 3));
    }
}

// An evaluation without a value (a reciprocal of +0.0) leaves the
// component unwritten and says so.
TEST_F(InterpreterTest, AnEvaluationWithoutValueIsReported) {
    IrInstruction* x = leaf();
    IrInstruction* rcp = op(OP_RECIP_IEEE_S, {x});
    exportValue(rcp);
    const InterpreterResult r = runWith({floats(0.0f, 2.0f, -0.0f, 4.0f)});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.undefinedReads.size(), 1u) << joined(r.undefinedReads);
    EXPECT_NE(r.undefinedReads[0].find("no value for component x"), std::string::npos);
    EXPECT_EQ(r.outputs[0].value.written, 0xE);
    EXPECT_EQ(r.outputs[0].value.words[1], bitsOf(0.5f));
    EXPECT_EQ(r.outputs[0].value.words[2], 0xFF800000u);
}

// Taking the hardware's values, the same evaluations give the plain IEEE
// results without a report: 1/+0 is +inf, 1/sqrt(+0) +inf, log2(-1) NaN.
TEST_F(InterpreterTest, HardwareValuesFillWhatTheRulesLeaveOpen) {
    IrInstruction* x = leaf();
    exportValue(op(OP_RECIP_IEEE_S, {x}), 0);
    exportValue(op(OP_RECIPSQ_CLAMP_S, {x}), 1);
    exportValue(op(OP_LOG_IEEE_S, {x}), 2);
    const InterpreterResult r = runWith({floats(0.0f, 0.0f, 0.0f, 0.0f)},
                                        [](IrInterpreter& i) { i.setHardwareValues(true); });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    ASSERT_EQ(r.outputs.size(), 3u);
    EXPECT_EQ(outputWords(r, 0)[0], 0x7F800000u);
    EXPECT_EQ(outputWords(r, 1)[0], 0x7F800000u);
    EXPECT_EQ(outputWords(r, 2)[0], 0xFF800000u) << "log2(+0) is -inf";
    const InterpreterResult negative = runWith({floats(-1.0f, -1.0f, -1.0f, -1.0f)},
                                               [](IrInterpreter& i) { i.setHardwareValues(true); });
    ASSERT_TRUE(negative.ok) << negative.error;
    EXPECT_TRUE(std::isnan(floatOf(outputWords(negative, 2)[0])));
    EXPECT_EQ(outputWords(negative, 0)[0], bitsOf(-1.0f)) << "a rule's own value is kept";
}

// Driver constants take the model's words by their reference.
TEST_F(InterpreterTest, DriverConstantsComeFromTheModel) {
    LiteralComponent pairs[4];
    const uint32_t references[4] = {0x13, 0x12, 0x10011, 0x10};
    for (int c = 0; c < 4; ++c) pairs[c] = {LITERAL_DRIVER_CONSTANT, references[c]};
    exportValue(makeLiteral(pairs));
    const InterpreterResult r = runWith({}, [](IrInterpreter& i) {
        i.setDriverConstantModel([](uint32_t reference) {
            return bitsOf(static_cast<float>(reference & 0xFFFF) +
                          1000.0f * static_cast<float>(reference >> 16));
        });
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(outputWords(r), floats(19.0f, 18.0f, 1017.0f, 16.0f));
}

// Fetches read their coordinates through the fetch model; the default
// model is a fixed function of resource and coordinates.
TEST_F(InterpreterTest, FetchesGoThroughTheFetchModel) {
    IrInstruction* coordinates = leaf();
    IrInstruction* sample = emit(OP_SAMPLE_102);
    link(sample, 1, coordinates);
    sample->perChannel[1] = 2;
    exportValue(sample);
    IrInterpreter interpreter(context);
    const std::vector<uint32_t> xyzw = floats(1.0f, 0.5f, -2.0f, 8.0f);
    interpreter.setLeafValue(coordinates, xyzw.data());
    const InterpreterResult r = interpreter.run(*program);
    ASSERT_TRUE(r.ok) << r.error;
    uint32_t expected[4];
    IrInterpreter::defaultFetch(2, xyzw.data(), expected);
    EXPECT_EQ(outputWords(r), std::vector<uint32_t>(expected, expected + 4));
    EXPECT_EQ(expected[0], bitsOf(0.5f + 0.375f));

    std::vector<uint32_t> seen;
    interpreter.setFetchModel([&](uint32_t resource, const uint32_t* c, uint32_t* out) {
        seen = {resource, c[0], c[1], c[2], c[3]};
        for (int k = 0; k < 4; ++k) out[k] = 100 + k;
    });
    sample->perChannel[5] = makeSelector(3, 3, 0, 1);
    const InterpreterResult custom = interpreter.run(*program);
    ASSERT_TRUE(custom.ok) << custom.error;
    EXPECT_EQ(seen[0], 2u);
    EXPECT_EQ(seen[1], xyzw[0]);
    EXPECT_EQ(outputWords(custom), (std::vector<uint32_t>{103, 103, 100, 101}));
}

// A fetch reads its coordinates for the components it writes: one whose
// write mask is left empty (the used-component analysis narrows a fetch
// nobody reads to nothing before dead code goes) has no result for an
// unwritten coordinate to reach, reads nothing and asks the model nothing,
// while the same fetch writing one component reports the unwritten x, z
// and w (or, with all four written, asks the model).
TEST_F(InterpreterTest, AFetchThatWritesNothingReadsNothing) {
    IrInstruction* x = leaf();
    IrInstruction* coordinates = move(x);
    IrInstruction* lod = emit(OP_GETCOMPTEXLOD);
    link(lod, 1, coordinates);
    exportValue(x);
    struct Case {
        WriteMask coordinates, fetch;
        size_t reports;
        int fetches;
    };
    const Case cases[] = {
        {WRITE_MASK_Y, WRITE_MASK_W, 3, 0},
        {WRITE_MASK_Y, WRITE_MASK_NONE, 0, 0},
        {WRITE_MASK_ALL, WRITE_MASK_W, 0, 1},
        {WRITE_MASK_ALL, WRITE_MASK_NONE, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.coordinates << " " << k.fetch);
        coordinates->operand(0).selector = k.coordinates;
        lod->operand(0).selector = k.fetch;
        int fetches = 0;
        const InterpreterResult r = runWith({floats(1, 2, 3, 4)}, [&](IrInterpreter& i) {
            i.setFetchModel([&](uint32_t, const uint32_t*, uint32_t* out) {
                ++fetches;
                for (int c = 0; c < 4; ++c) out[c] = 0;
            });
        });
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.undefinedReads.size(), k.reports) << joined(r.undefinedReads);
        if (k.reports != 0) {
            EXPECT_NE(r.undefinedReads[0].find("GETCOMPTEXLOD source 1 reads %" +
                                               std::to_string(coordinates->id) + ".x"),
                      std::string::npos)
                << r.undefinedReads[0];
        }
        EXPECT_EQ(fetches, k.fetches);
        EXPECT_EQ(outputWords(r), floats(1, 2, 3, 4));
    }
}

// Gradients ---------------------------------------------------------------

// Pixel quads: lane k of the quad runs with the leaf values of lane k.
using LeafValues = std::vector<std::vector<uint32_t>>;

// Runs `program` as a quad: lane k gives leaf j the values laneValues[k][j].
InterpreterQuadResult runQuadOf(IrContext& context, const IrProgram& program,
                                const std::vector<IrInstruction*>& leaves,
                                const LeafValues (&laneValues)[QUAD_LANE_COUNT]) {
    std::vector<std::unique_ptr<IrInterpreter>> owned;
    IrInterpreter* lanes[QUAD_LANE_COUNT];
    for (int k = 0; k < QUAD_LANE_COUNT; ++k) {
        owned.push_back(std::make_unique<IrInterpreter>(context));
        for (size_t j = 0; j < leaves.size() && j < laneValues[k].size(); ++j)
            owned.back()->setLeafValue(leaves[j], laneValues[k][j].data());
        lanes[k] = owned.back().get();
    }
    return IrInterpreter::runQuad(lanes, program);
}

// Pixel quads: lane k of the quad runs with the leaf values of lane k.
class InterpreterQuadTest : public InterpreterTest {
protected:
    InterpreterQuadResult runQuad(const LeafValues (&laneValues)[QUAD_LANE_COUNT]) {
        return runQuadOf(context, *program, leaves, laneValues);
    }
    // A gradient fetch of `source` at positions x and y (source swizzle),
    // writing `mask` through the destination select `select`.
    IrInstruction* gradient(IrInstruction* source, uint32_t swizzle = SWIZZLE_IDENTITY,
                            uint32_t select = 0x03020100u, uint32_t mask = WRITE_MASK_ALL) {
        IrInstruction* g = emit(OP_GETGRADIENT);
        link(g, 1, source, swizzle);
        g->perChannel[5] = select;
        g->operand(0).selector = mask;
        return g;
    }
    static bool isNan(uint32_t w) { return (w & 0x7FFFFFFFu) > 0x7F800000u; }
    static constexpr uint32_t MASK_XY = 0x01010000u;       // x and y written
    static constexpr uint32_t SWIZZLE_XYXY = 0x01000100u;  // x, y, x, y
};

// The gradient of known functions of the pixel position, by lane (lane 0
// at (2, 4), 1 at (3, 4), 2 at (2, 5), 3 at (3, 5)): the gradient words are
// dA/dx, dA/dy, dB/dx, dB/dy of source positions x (A) and y (B); the
// horizontal difference is taken in the lane's own row and the vertical
// one in its own column, right minus left and lower minus upper.
TEST_F(InterpreterQuadTest, GradientsOfKnownFunctionsOfThePixelPosition) {
    IrInstruction* position = leaf();
    exportValue(gradient(position));
    const uint32_t inf = bitsOf(INFINITY), nan = 0x7FC00000u;
    const auto f = [](float v) { return bitsOf(v); };
    struct Case {
        const char* name;
        uint32_t a[QUAD_LANE_COUNT], b[QUAD_LANE_COUNT];
        uint32_t expected[QUAD_LANE_COUNT][4];
    };
    const Case cases[] = {
        {"x and y",
         {f(2), f(3), f(2), f(3)},
         {f(4), f(4), f(5), f(5)},
         {{f(1), f(0), f(0), f(1)},
          {f(1), f(0), f(0), f(1)},
          {f(1), f(0), f(0), f(1)},
          {f(1), f(0), f(0), f(1)}}},
        {"x * y and a constant",
         {f(8), f(12), f(10), f(15)},
         {f(7), f(7), f(7), f(7)},
         {{f(4), f(2), f(0), f(0)},
          {f(4), f(3), f(0), f(0)},
          {f(5), f(2), f(0), f(0)},
          {f(5), f(3), f(0), f(0)}}},
        {"signed zeros and infinities",
         {f(0.0f), f(-0.0f), f(1), inf},
         {f(-0.0f), inf, inf, inf},
         {{f(-0.0f), f(1), inf, inf},
          {f(-0.0f), inf, inf, nan},
          {inf, f(1), nan, inf},
          {inf, inf, nan, nan}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeafValues values[QUAD_LANE_COUNT];
        for (int k = 0; k < QUAD_LANE_COUNT; ++k) values[k] = {{c.a[k], c.b[k], 0, 0}};
        const InterpreterQuadResult quad = runQuad(values);
        EXPECT_FALSE(quad.gradientUndefined) << quad.divergence;
        EXPECT_EQ(quad.gradientFetches, 1);
        for (int k = 0; k < QUAD_LANE_COUNT; ++k) {
            ASSERT_TRUE(quad.lanes[k].ok) << quad.lanes[k].error;
            const std::vector<uint32_t> words = outputWords(quad.lanes[k]);
            ASSERT_EQ(words.size(), 4u);
            for (int w = 0; w < 4; ++w) {
                if (isNan(c.expected[k][w]))
                    EXPECT_TRUE(isNan(words[w])) << "lane " << k << " word " << w;
                else
                    EXPECT_EQ(words[w], c.expected[k][w]) << "lane " << k << " word " << w;
            }
        }
    }
}

// The destination select places the gradient words as a fetch's: the IL's
// horizontal gradient of x and y selects words 0 and 2, the vertical one
// words 1 and 3.
TEST_F(InterpreterQuadTest, TheDestinationSelectPicksTheGradientWords) {
    IrInstruction* position = leaf();
    IrInstruction* dx = gradient(position, SWIZZLE_IDENTITY, 0x02000200u, MASK_XY);
    IrInstruction* dy = gradient(position, SWIZZLE_IDENTITY, 0x03010301u, MASK_XY);
    exportValue(dx, 0, SWIZZLE_XYXY);
    exportValue(dy, 1, SWIZZLE_XYXY);
    LeafValues values[QUAD_LANE_COUNT];
    const float a[QUAD_LANE_COUNT] = {8, 12, 10, 15}, b[QUAD_LANE_COUNT] = {1, 2, 4, 8};
    for (int k = 0; k < QUAD_LANE_COUNT; ++k) values[k] = {floats(a[k], b[k], 0, 0)};
    const InterpreterQuadResult quad = runQuad(values);
    ASSERT_TRUE(quad.lanes[3].ok) << quad.lanes[3].error;
    EXPECT_EQ(quad.gradientFetches, 2);
    EXPECT_EQ(outputWords(quad.lanes[3], 0), floats(5, 4, 5, 4));  // 15 - 10, 8 - 4
    EXPECT_EQ(outputWords(quad.lanes[3], 1), floats(3, 6, 3, 6));  // 15 - 12, 8 - 2
}

// A gradient that a kill tests: the lanes whose row rises to the right are
// killed, the others are not.
TEST_F(InterpreterQuadTest, KillOfAGradient) {
    IrInstruction* position = leaf();
    IrInstruction* zero = leaf();
    IrInstruction* g = gradient(position);
    IrInstruction* kill = emit(OP_KILLGT_V);
    link(kill, 1, g, SWIZZLE_XXXX);
    link(kill, 2, zero);
    kill->operand(0).kind = REGTYPE_KN;
    kill->operand(0).number = 0;
    exportValue(g);
    LeafValues values[QUAD_LANE_COUNT];
    const float a[QUAD_LANE_COUNT] = {0, 1, 3, 2};
    for (int k = 0; k < QUAD_LANE_COUNT; ++k)
        values[k] = {floats(a[k], 0, 0, 0), floats(0, 0, 0, 0)};
    const InterpreterQuadResult quad = runQuad(values);
    const bool killed[QUAD_LANE_COUNT] = {true, true, false, false};
    for (int k = 0; k < QUAD_LANE_COUNT; ++k) {
        ASSERT_TRUE(quad.lanes[k].ok) << quad.lanes[k].error;
        EXPECT_EQ(quad.lanes[k].killed, killed[k]) << "lane " << k;
        EXPECT_EQ(outputWords(quad.lanes[k])[0], bitsOf(killed[k] ? 1.0f : -1.0f)) << "lane " << k;
    }
}

// A lone run has no neighbours: its gradient fetch stops it with an error.
TEST_F(InterpreterQuadTest, ALoneRunHasNoGradient) {
    exportValue(gradient(leaf()));
    const InterpreterResult r = runWith({floats(1, 2, 3, 4)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("gradient of a lone pixel"), std::string::npos) << r.error;
}

// Control flow ------------------------------------------------------------

// ENTRY -> pre -> IF_HEADER -> then / else -> IF_FOOTER (phi) -> EXIT.
class InterpreterIfTest : public InterpreterTest {
protected:
    // With `gradientInThen` the then-branch moves the gradient of `a` (its
    // x and y, a gradient fetch in the then-block) instead of `a`.
    void build(IrInstruction* condition, bool gradientInThen = false) {
        body->removeEdge(program->exit);
        header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
        Block* thenBlock = header->thenBlock;
        elseBlock = Block::create(context);
        header->elseBlock = elseBlock;
        program->insertBlockAfter(body, header);
        program->insertBlockAfter(header, thenBlock);
        program->insertBlockAfter(thenBlock, elseBlock);
        program->insertBlockAfter(elseBlock, header->footer);
        body->addEdge(header);
        header->addEdge(elseBlock);
        thenBlock->addEdge(header->footer);
        elseBlock->addEdge(header->footer);
        header->footer->addEdge(program->exit);
        IrInstruction* thenSource = a;
        if (gradientInThen) {
            IrInstruction* g =
                thenBlock->appendInstruction(IrInstruction::create(OP_GETGRADIENT, context));
            g->operand(0).kind = REGTYPE_R;
            g->operand(0).number = g->id;
            g->operand(0).selector = WRITE_MASK_ALL;
            g->perChannel[5] = SWIZZLE_IDENTITY;
            link(g, 1, a);
            thenSource = g;
        }
        IrInstruction* thenValue =
            thenBlock->appendInstruction(IrInstruction::create(OP_MOV, context));
        link(thenValue, 1, thenSource);
        IrInstruction* elseValue =
            elseBlock->appendInstruction(IrInstruction::create(OP_MOV, context));
        link(elseValue, 1, b);
        phi = header->footer->appendInstruction(IrInstruction::create(OP_PHI, context));
        phi->srcCount = 2;
        link(phi, 1, thenValue);
        link(phi, 2, elseValue);
        IrInstruction* e =
            header->footer->appendInstruction(IrInstruction::create(OP_EXPORT, context));
        link(e, 1, phi);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).number = 0;
        e->operand(0).selector = WRITE_MASK_ALL;
        verify();
    }
    // The output: 1 when the then-branch ran, 2 when the else-branch did.
    int branchTaken(const std::vector<uint32_t>& conditionValue,
                    const std::vector<uint32_t>& second = {0, 0, 0, 0}) {
        const InterpreterResult r =
            runWith({floats(1, 1, 1, 1), floats(2, 2, 2, 2), conditionValue, second});
        EXPECT_TRUE(r.ok) << r.error;
        if (r.outputs.size() != 1) return 0;
        return static_cast<int>(floatOf(r.outputs[0].value.words[0]));
    }

    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* c = leaf();
    IrInstruction* d = leaf();
    IfHeaderBlock* header = nullptr;
    Block* elseBlock = nullptr;
    IrInstruction* phi = nullptr;
};

// One-source conditions compare the first used position with 0 by the
// compare code; the then-branch runs when the comparison holds.
TEST_F(InterpreterIfTest, OneSourceConditionsCompareWithZero) {
    IrInstruction* condition = IrInstruction::create(OP_IF, context);
    link(condition, 1, c, makeSelector(4, 2, 2, 2));
    build(condition);
    struct Case {
        uint32_t code;
        float value;
        int branch;
    };
    const Case cases[] = {
        {0, 0.0f, 1},  {0, -0.0f, 1}, {0, 1.0f, 2}, {1, 1.0f, 1},  {1, NAN, 1},
        {1, 0.0f, 2},  {2, 0.5f, 1},  {2, 0.0f, 2}, {3, -0.0f, 1}, {3, NAN, 2},
        {4, -1.0f, 1}, {4, 0.0f, 2},  {5, 0.0f, 1}, {5, 1.0f, 2},
    };
    for (const Case& k : cases) {
        condition->perChannel[0] = k.code;
        EXPECT_EQ(branchTaken(floats(9, 9, k.value, 9)), k.branch)
            << "code " << k.code << " value " << k.value;
    }
    // Codes 6 and 7 compare words: -0.0 is not the word 0.
    condition->perChannel[0] = 6;
    EXPECT_EQ(branchTaken({0, 0, 0x80000000u, 0}), 2);
    EXPECT_EQ(branchTaken({0, 0, 0, 0}), 1);
    condition->perChannel[0] = 7;
    EXPECT_EQ(branchTaken({0, 0, 1, 0}), 1);
}

TEST_F(InterpreterIfTest, TwoSourceConditionsCompareTheirX) {
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
    link(condition, 1, c, SWIZZLE_YYYY);
    link(condition, 2, d);
    condition->operand(2).modifiers = OPERAND_NEGATE;
    condition->perChannel[0] = 2;  // greater
    build(condition);
    EXPECT_EQ(branchTaken(floats(0, 3, 0, 0), floats(-2, 9, 9, 9)), 1);  // 3 > 2
    EXPECT_EQ(branchTaken(floats(0, 1, 0, 0), floats(-2, 9, 9, 9)), 2);  // 1 > 2 fails
}

TEST_F(InterpreterIfTest, AnUndecidableConditionStopsTheRun) {
    IrInstruction* condition = IrInstruction::create(OP_IF, context);
    link(condition, 1, c, SWIZZLE_XXXX);
    condition->perChannel[0] = 9;
    build(condition);
    InterpreterResult r = runWith({floats(1, 1, 1, 1), floats(2, 2, 2, 2), floats(0, 0, 0, 0)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("compare code 9"), std::string::npos) << r.error;

    IrInstruction* partial = emit(OP_MOV);
    link(partial, 1, c);
    partial->operand(0).selector = WRITE_MASK_Y;
    condition->setOperandDefinition(1, partial, true, context);
    condition->perChannel[0] = 0;
    r = runWith({floats(1, 1, 1, 1), floats(2, 2, 2, 2), floats(0, 0, 0, 0)});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("reads a component nothing wrote"), std::string::npos) << r.error;
    EXPECT_EQ(r.undefinedReads.size(), 1u);
}

// A counted loop: ENTRY -> pre -> LOOP_HEADER (phi) -> body -> LOOP_FOOTER
// -> back; the header's second successor X -> POST_LOOP_FOOTER -> next ->
// EXIT. The phi sums 1.0 per iteration; the loop counter runs from the
// constant's start by its step.
class InterpreterLoopTest : public InterpreterTest {
protected:
    void build(bool counterless) {
        body->removeEdge(program->exit);
        t.target.nextSlot = 1;  // the counterless loop's KI slot, within the limit
        loop = LoopHeaderBlock::create(5, nullptr, counterless, context);
        Block* bodyBlock = Block::create(context);
        Block* x = Block::create(context);
        Block* next = Block::create(context);
        program->insertBlockAfter(body, loop);
        program->insertBlockAfter(loop, bodyBlock);
        program->insertBlockAfter(bodyBlock, loop->footer);
        program->insertBlockAfter(loop->footer, x);
        program->insertBlockAfter(x, loop->postFooter);
        program->insertBlockAfter(loop->postFooter, next);
        body->addEdge(loop);
        loop->addEdge(bodyBlock);
        bodyBlock->addEdge(loop->footer);
        loop->footer->addEdge(loop);
        loop->addEdge(x);
        x->addEdge(loop->postFooter);
        loop->postFooter->addEdge(next);
        next->addEdge(program->exit);
        IrInstruction* zero = floatLiteral(0.0f);
        IrInstruction* one = floatLiteral(1.0f);
        sum = loop->prependInstruction(IrInstruction::create(OP_PHI, context));
        sum->srcCount = 2;
        link(sum, 1, zero);
        IrInstruction* add = bodyBlock->appendInstruction(IrInstruction::create(OP_ADD_V, context));
        link(add, 1, sum);
        link(add, 2, one);
        link(sum, 2, add);
        loopAdd = add;
        IrInstruction* counter =
            bodyBlock->appendInstruction(IrInstruction::create(OP_MOV, context));
        link(counter, 1, loop->loopInstruction, SWIZZLE_XXXX);
        counterSeen = counter;
        IrInstruction* e = next->appendInstruction(IrInstruction::create(OP_EXPORT, context));
        link(e, 1, sum);
        e->operand(0).kind = REGTYPE_EC;
        e->operand(0).selector = WRITE_MASK_ALL;
        bodyBlockOf = bodyBlock;
    }
    InterpreterResult runLoop(int32_t count, int32_t start, int32_t step) {
        IrInterpreter interpreter(context);
        const uint32_t constant[4] = {static_cast<uint32_t>(count), static_cast<uint32_t>(start),
                                      static_cast<uint32_t>(step), 0};
        interpreter.setInput(REGTYPE_I, 5, constant);
        InterpreterResult r = interpreter.run(*program);
        const InterpreterValue* last = interpreter.valueOf(counterSeen);
        lastCounter = last != nullptr && last->has(0) ? static_cast<int32_t>(last->words[0]) : -999;
        return r;
    }

    LoopHeaderBlock* loop = nullptr;
    IrInstruction* sum = nullptr;
    IrInstruction* loopAdd = nullptr;
    IrInstruction* counterSeen = nullptr;
    Block* bodyBlockOf = nullptr;
    int32_t lastCounter = 0;
};

TEST_F(InterpreterLoopTest, CountedLoopsRunTheirCount) {
    build(false);
    verify();
    for (int32_t count : {0, 1, 4}) {
        const InterpreterResult r = runLoop(count, 10, 3);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
        EXPECT_EQ(outputWords(r)[0], bitsOf(static_cast<float>(count))) << count;
        if (count > 0) {
            EXPECT_EQ(lastCounter, 10 + 3 * (count - 1));
        }
    }
    // A negative count runs no iteration.
    EXPECT_EQ(outputWords(runLoop(-3, 0, 1))[0], 0u);
}

// SSA construction gives the loop-index registers phis like any register,
// and one behind a loop carries the loop's binding out of it. A binding
// reads its registers only inside its loop, and nothing reads through such
// a phi: it takes no value, and the run goes on. Inside the loop the read
// through the binding is constant register base + counter.
TEST_F(InterpreterLoopTest, PhiThatCarriesTheIndexBindingOutOfTheLoopTakesNoValue) {
    build(false);
    IrInstruction* bind = IrInstruction::create(OP_127, context);
    loop->insertInstructionBefore(loop->loopInstruction, bind);
    bind->operand(0).kind = REGTYPE_CLI;
    bind->operand(0).number = 1;
    bind->companionValue = 4;  // reads c[4 + counter]
    link(bind, 1, loop->loopInstruction);
    IrInstruction* read = bodyBlockOf->appendInstruction(IrInstruction::create(OP_MOV, context));
    read->operand(0).kind = REGTYPE_R;
    read->operand(0).number = read->id;
    read->operand(0).selector = WRITE_MASK_ALL;
    link(read, 1, bind);
    Block* after = program->exit->predecessor(0);
    IrInstruction* carried = after->prependInstruction(IrInstruction::create(OP_PHI, context));
    carried->srcCount = 1;
    carried->operand(0).kind = REGTYPE_CLI;
    carried->operand(0).number = 1;
    link(carried, 1, bind);
    IrInterpreter interpreter(context);
    const uint32_t twoPasses[4] = {2, 0, 1, 0};
    interpreter.setInput(REGTYPE_I, 5, twoPasses);
    setNumberedConstants(interpreter, 0, 8);
    const InterpreterResult r = interpreter.run(*program);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    const InterpreterValue* last = interpreter.valueOf(read);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->written, 0xF);
    EXPECT_EQ(last->words[2], bitsOf(52.0f));  // c5.z, the second pass
    const InterpreterValue* outside = interpreter.valueOf(carried);
    EXPECT_TRUE(outside == nullptr || outside->written == 0);
}

TEST_F(InterpreterLoopTest, AnUnknownCountStopsTheRun) {
    build(false);
    const InterpreterResult r = runOnce();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("loop count"), std::string::npos) << r.error;
}

// A counterless loop runs until a BREAK leaves it; without one, the step
// budget ends the run.
TEST_F(InterpreterLoopTest, TheStepBudgetEndsARunawayLoop) {
    build(true);
    IrInterpreter interpreter(context);
    interpreter.setStepBudget(500);
    const InterpreterResult r = interpreter.run(*program);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("step budget of 500 exceeded"), std::string::npos) << r.error;
    EXPECT_EQ(r.steps, 501u);
}

TEST_F(InterpreterLoopTest, BreakLeavesACounterlessLoop) {
    build(true);
    // body: if (sum >= 3) break; as IF_HEADER -> then (BREAK) / else -> footer.
    Block* bodyBlock = bodyBlockOf;
    bodyBlock->removeEdge(loop->footer);
    IrInstruction* add = loopAdd;
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
    link(condition, 1, add, SWIZZLE_XXXX);
    link(condition, 2, floatLiteral(3.0f), SWIZZLE_XXXX);
    condition->perChannel[0] = 3;
    IfHeaderBlock* test = IfHeaderBlock::create(condition, nullptr, nullptr, context);
    Block* jump = BreakBlock::create(loop, 1, context);
    Block* elseBlock = Block::create(context);
    program->insertBlockAfter(bodyBlock, test);
    program->insertBlockAfter(test, test->thenBlock);
    program->insertBlockAfter(test->thenBlock, jump);
    program->insertBlockAfter(jump, elseBlock);
    program->insertBlockAfter(elseBlock, test->footer);
    bodyBlock->addEdge(test);
    test->thenBlock->addEdge(jump);
    jump->addEdge(loop->postFooter);
    test->addEdge(elseBlock);
    elseBlock->addEdge(test->footer);
    test->footer->addEdge(loop->footer);
    verify();
    const InterpreterResult r = runOnce();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    // The phi's value when the loop is left: the sum before the third add.
    EXPECT_EQ(outputWords(r)[0], bitsOf(2.0f));
}

// A phi behind a loop holding the loop's index binding has no value (see
// above); an instruction that reads it, directly or through a second phi,
// reads a loop index outside the loop that binds it and stops the run (a
// move too, which would otherwise carry the unwritten value on unreported).
TEST_F(InterpreterLoopTest, AReadOfALoopIndexPhiBehindTheLoopStopsTheRun) {
    build(false);
    IrInstruction* index = IrInstruction::create(OP_127, context);
    link(index, 1, loop->loopInstruction);
    index->operand(0).kind = REGTYPE_CLI;
    loop->insertInstructionBefore(loop->loopInstruction, index);
    Block* behind = loop->postFooter;
    IrInstruction* phi = behind->prependInstruction(IrInstruction::create(OP_PHI, context));
    phi->srcCount = 1;
    link(phi, 1, index);
    phi->operand(0).kind = REGTYPE_CLI;
    IrInstruction* again =
        behind->successor(0)->prependInstruction(IrInstruction::create(OP_PHI, context));
    again->srcCount = 1;
    link(again, 1, phi);
    again->operand(0).kind = REGTYPE_CLI;
    IrInstruction* use =
        behind->successor(0)->appendInstruction(IrInstruction::create(OP_MOV, context));
    for (IrInstruction* read : {phi, again}) {
        link(use, 1, read);
        IrInterpreter interpreter(context);
        setNumberedConstants(interpreter, 0, 8);
        const uint32_t constant[4] = {3, 1, 2, 0};
        interpreter.setInput(REGTYPE_I, 5, constant);
        const InterpreterResult r = interpreter.run(*program);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(", a loop index outside the loop that binds it"), std::string::npos)
            << r.error;
    }
}

// A gradient in a loop, behind a test of the pass (sum + 1 >= a lane's
// limit): the lanes meet only where they run it in the same pass. A lane
// that first runs it in the second pass does not meet the others' first
// one (the quad runs in lock step, so its value would be the one it held
// in the first pass); when every lane runs it in both passes, the quad
// takes both gradients.
TEST_F(InterpreterLoopTest, GradientInALoopIsMetOnlyInTheSamePass) {
    IrInstruction* position = leaf();
    IrInstruction* limit = leaf();
    build(false);
    Block* bodyBlock = bodyBlockOf;
    bodyBlock->removeEdge(loop->footer);
    IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
    link(condition, 1, loopAdd, SWIZZLE_XXXX);
    link(condition, 2, limit, SWIZZLE_XXXX);
    condition->perChannel[0] = 3;  // then-branch where sum + 1 >= limit
    IfHeaderBlock* test = IfHeaderBlock::create(condition, nullptr, nullptr, context);
    Block* elseBlock = Block::create(context);
    test->elseBlock = elseBlock;
    program->insertBlockAfter(bodyBlock, test);
    program->insertBlockAfter(test, test->thenBlock);
    program->insertBlockAfter(test->thenBlock, elseBlock);
    program->insertBlockAfter(elseBlock, test->footer);
    bodyBlock->addEdge(test);
    test->addEdge(elseBlock);
    test->thenBlock->addEdge(test->footer);
    elseBlock->addEdge(test->footer);
    test->footer->addEdge(loop->footer);
    IrInstruction* g =
        test->thenBlock->appendInstruction(IrInstruction::create(OP_GETGRADIENT, context));
    g->operand(0).kind = REGTYPE_R;
    g->operand(0).number = g->id;
    g->operand(0).selector = WRITE_MASK_ALL;
    g->perChannel[5] = SWIZZLE_IDENTITY;
    link(g, 1, position);
    verify();
    struct Case {
        float limits[QUAD_LANE_COUNT];
        bool undefined;
        int fetches;
    };
    const Case cases[] = {
        {{1, 1, 1, 1}, false, 2},
        {{2, 2, 2, 2}, false, 1},
        {{1, 2, 2, 2}, true, 0},
    };
    for (const Case& k : cases) {
        std::vector<std::unique_ptr<IrInterpreter>> owned;
        IrInterpreter* lanes[QUAD_LANE_COUNT];
        const uint32_t count[4] = {2, 0, 1, 0};
        for (int lane = 0; lane < QUAD_LANE_COUNT; ++lane) {
            owned.push_back(std::make_unique<IrInterpreter>(context));
            const std::vector<uint32_t> p = floats(static_cast<float>(lane), 0, 0, 0);
            const std::vector<uint32_t> l = floats(k.limits[lane], 0, 0, 0);
            owned.back()->setLeafValue(position, p.data());
            owned.back()->setLeafValue(limit, l.data());
            owned.back()->setInput(REGTYPE_I, 5, count);
            lanes[lane] = owned.back().get();
        }
        const InterpreterQuadResult quad = IrInterpreter::runQuad(lanes, *program);
        EXPECT_EQ(quad.gradientUndefined, k.undefined) << k.limits[0];
        if (k.undefined) {
            EXPECT_NE(quad.divergence.find("lane 1 in another pass"), std::string::npos)
                << quad.divergence;
            continue;
        }
        EXPECT_EQ(quad.gradientFetches, k.fetches) << k.limits[0];
        for (const InterpreterResult& r : quad.lanes) ASSERT_TRUE(r.ok) << r.error;
    }
}

TEST_F(InterpreterTest, ACallWithoutItsSubroutineStopsTheRun) {
    body->removeEdge(program->exit);
    CallBlock* call = CallBlock::create(7, context);
    program->insertBlockAfter(body, call);
    body->addEdge(call);
    call->addEdge(program->exit);
    const InterpreterResult r = runOnce();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("to label 7 has no subroutine"), std::string::npos) << r.error;
}

// Kills test their written channels; any channel whose test holds kills the
// invocation, and the kill writes 1.0 (0.0 when it does not fire). Expected
// outcomes are worked out by hand from the compare each opcode names.
TEST_F(InterpreterTest, KillsTestEveryWrittenChannel) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* kill = op(OP_KILLGT_V, {a, b});
    kill->operand(0).kind = REGTYPE_KN;
    kill->operand(0).number = 0;
    exportValue(kill, 0, SWIZZLE_XXXX);
    const uint32_t nan = 0x7FC00000u;
    const uint32_t denormal = 0x00000001u;
    struct Case {
        uint32_t opcode;
        uint32_t mask;
        std::vector<uint32_t> a, b;
        bool kills;
    };
    const Case cases[] = {
        // Floats: -0.0 equals +0.0, NaN compares false, a denormal is above 0.
        {OP_KILLGT_V, WRITE_MASK_ALL, floats(1, 2, 3, 4), floats(1, 2, 3, 4), false},
        {OP_KILLGT_V, WRITE_MASK_ALL, floats(1, 2, 3, 5), floats(1, 2, 3, 4), true},
        {OP_KILLGT_V, WRITE_MASK_X, floats(1, 2, 3, 5), floats(1, 2, 3, 4), false},
        {OP_KILLGT_V, WRITE_MASK_ALL, {nan, nan, 0u, denormal}, {0u, nan, 0x80000000u, 0u}, true},
        {OP_KILLGT_V, WRITE_MASK_ALL, {nan, nan, 0u, 0u}, {0u, nan, 0x80000000u, 0u}, false},
        {OP_KILLGTE_V, WRITE_MASK_ALL, {0u, nan, nan, nan}, {0x80000000u, 0u, 0u, 0u}, true},
        {OP_KILLE_V, WRITE_MASK_ALL, {nan, nan, nan, nan}, {nan, nan, nan, nan}, false},
        {OP_KILLNE_V, WRITE_MASK_ALL, {nan, 0u, 0u, 0u}, {nan, 0u, 0u, 0u}, true},
        {OP_KILLNE_V, WRITE_MASK_ALL, floats(-0.0f, 1, 1, 1), floats(0, 1, 1, 1), false},
        // Integer words: 211 is signed (-1 is below 1), 221 compares words
        // (-0.0 and +0.0 differ).
        {OP_211, WRITE_MASK_ALL, {0xFFFFFFFFu, 0, 0, 0}, {1, 0, 0, 0}, false},
        {OP_212, WRITE_MASK_ALL, {0xFFFFFFFFu, 5, 5, 5}, {1, 6, 6, 5}, true},
        {OP_221, WRITE_MASK_ALL, {0x80000000u, 1, 1, 1}, {0u, 2, 2, 2}, false},
        {OP_222, WRITE_MASK_ALL, {0x80000000u, 1, 1, 1}, {0u, 1, 1, 1}, true},
    };
    for (const Case& c : cases) {
        kill->changeOpcode(c.opcode, context);
        kill->operand(0).selector = c.mask;
        const InterpreterResult r = runWith({c.a, c.b});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
        EXPECT_EQ(r.killed, c.kills) << "opcode " << c.opcode << " mask " << std::hex << c.mask;
        EXPECT_EQ(r.killedBy, c.kills
                                  ? "%" + std::to_string(kill->id) + " " + kill->descriptor->name()
                                  : std::string());
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(r.outputs[0].value.words[0], c.kills ? bitsOf(1.0f) : 0u);
    }
}

// The scalar kills test their one source against 0.0 (KILLONEs: 1.0).
TEST_F(InterpreterTest, ScalarKillsTestTheirSourceAgainstZeroOrOne) {
    IrInstruction* a = leaf();
    IrInstruction* kill = op(OP_KILLE_S, {a});
    kill->operand(0).kind = REGTYPE_KN;
    kill->operand(0).number = 0;
    kill->operand(1).selector = SWIZZLE_XXXX;
    struct Case {
        uint32_t opcode;
        float x;
        bool kills;
    };
    const Case cases[] = {
        {OP_KILLE_S, -0.0f, true},     {OP_KILLE_S, 1e-45f, false},
        {OP_KILLGT_S, 1e-45f, true},   {OP_KILLGT_S, -0.0f, false},
        {OP_KILLGTE_S, -0.0f, true},   {OP_KILLGTE_S, -INFINITY, false},
        {OP_KILLNE_S, -0.0f, false},   {OP_KILLNE_S, NAN, true},
        {OP_KILLONE_S, 1.0f, true},    {OP_KILLONE_S, NAN, false},
        {OP_KILLGT_S, INFINITY, true}, {OP_KILLGTE_S, NAN, false},
    };
    for (const Case& c : cases) {
        kill->changeOpcode(c.opcode, context);
        kill->operand(0).selector = WRITE_MASK_ALL;
        const InterpreterResult r = runWith({floats(c.x, 5.0f, 5.0f, 5.0f)});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.killed, c.kills) << kill->descriptor->name() << " of " << c.x;
    }
}

// A kill whose tested component nothing wrote is reported and does not
// fire; the run goes on to the end.
TEST_F(InterpreterTest, KillOfAnUnwrittenComponentIsReported) {
    IrInstruction* a = leaf();
    IrInstruction* partial = move(a, SWIZZLE_IDENTITY, WRITE_MASK_X);
    IrInstruction* kill = op(OP_KILLGT_V, {partial, floatLiteral(0.0f)});
    kill->operand(0).kind = REGTYPE_KN;
    exportValue(a);
    const InterpreterResult r = runWith({floats(-1, -1, -1, -1)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.killed);
    EXPECT_FALSE(r.undefinedReads.empty());
    ASSERT_EQ(r.outputs.size(), 1u);
}

// A subroutine called from two places: each call's value enters the
// entry's phi (source k + 1 for caller k), the body runs once per call and
// the walk comes back behind the call that ran it.
TEST_F(InterpreterTest, CallsRunTheirSubroutineAndReturnBehindTheCall) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    body->removeEdge(program->exit);
    CallBlock* first = CallBlock::create(1, context);
    Block* between = Block::create(context);
    CallBlock* second = CallBlock::create(1, context);
    Block* after = Block::create(context);
    SubrEntryBlock* entry = SubrEntryBlock::create(1, context);
    entry->callers = IrPtrVector::create(context, IR_POOL_PROGRAM);
    Block* routine = Block::create(context);
    SubrExitBlock* exitBlock = SubrExitBlock::create(entry, context);
    Block* order[] = {body, first, between, second, after};
    for (int k = 1; k < 5; ++k) {
        program->insertBlockAfter(order[k - 1], order[k]);
        order[k - 1]->addEdge(order[k]);
    }
    after->addEdge(program->exit);
    program->insertBlockAfter(program->exit, entry);
    program->insertBlockAfter(entry, routine);
    program->insertBlockAfter(routine, exitBlock);
    program->exit->addEdge(entry);
    entry->addEdge(routine);
    routine->addEdge(exitBlock);
    first->subroutine = entry;
    second->subroutine = entry;
    // The second call is the entry's first caller: the phi's sources follow
    // the caller list, not the block order.
    entry->callers->push(second);
    entry->callers->push(first);
    IrInstruction* phi = entry->appendInstruction(IrInstruction::create(OP_PHI, context));
    phi->srcCount = 2;
    phi->operand(0).kind = REGTYPE_R;
    phi->operand(0).number = phi->id;
    phi->operand(0).selector = WRITE_MASK_ALL;
    link(phi, 1, b);
    link(phi, 2, a);
    body = routine;
    IrInstruction* twice = op(OP_ADD_V, {phi, phi});
    exportIn(between, twice, 0);
    exportIn(after, twice, 1);
    const InterpreterResult r =
        runWith({floats(1.5f, -0.0f, INFINITY, 1e-45f), floats(-3.0f, 0.0f, -INFINITY, -1e-45f)});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.undefinedReads.empty()) << joined(r.undefinedReads);
    // 1.5 + 1.5, -0 + -0, inf + inf, and two denormals add exactly.
    EXPECT_EQ(outputWords(r, 0),
              (std::vector<uint32_t>{bitsOf(3.0f), 0x80000000u, bitsOf(INFINITY), 0x00000002u}));
    EXPECT_EQ(outputWords(r, 1),
              (std::vector<uint32_t>{bitsOf(-6.0f), 0u, bitsOf(-INFINITY), 0x80000002u}));
}

// Calls nest, and their depth has the hardware's limit.
TEST_F(InterpreterTest, CallsNestUpToTheCallDepth) {
    IrInstruction* a = leaf();
    body->removeEdge(program->exit);
    // The main program calls routine 0; routine k calls routine k + 1; the
    // last one adds 1 to the value.
    auto build = [&](int depth) {
        std::vector<SubrEntryBlock*> entries;
        Block* tail = program->exit;
        for (int k = 0; k < depth; ++k) {
            SubrEntryBlock* entry = SubrEntryBlock::create(static_cast<uint32_t>(k), context);
            entry->callers = IrPtrVector::create(context, IR_POOL_PROGRAM);
            program->insertBlockAfter(tail, entry);
            if (k == 0) program->exit->addEdge(entry);
            entries.push_back(entry);
            tail = entry;
        }
        for (int k = 0; k < depth; ++k) {
            Block* inner;
            if (k + 1 < depth) {
                CallBlock* call = CallBlock::create(static_cast<uint32_t>(k + 1), context);
                call->subroutine = entries[static_cast<size_t>(k + 1)];
                entries[static_cast<size_t>(k + 1)]->callers->push(call);
                inner = call;
            } else {
                inner = Block::create(context);
                body = inner;
                op(OP_ADD_V, {a, floatLiteral(1.0f)});
            }
            program->insertBlockAfter(entries[static_cast<size_t>(k)], inner);
            entries[static_cast<size_t>(k)]->addEdge(inner);
            SubrExitBlock* leave = SubrExitBlock::create(entries[static_cast<size_t>(k)], context);
            Block* back = inner;
            if (inner->isCallBlock()) {
                back = Block::create(context);
                program->insertBlockAfter(inner, back);
                inner->addEdge(back);
            }
            program->insertBlockAfter(back, leave);
            back->addEdge(leave);
        }
        return entries;
    };
    for (int depth : {1, 3, INTERPRETER_CALL_DEPTH, INTERPRETER_CALL_DEPTH + 1}) {
        newProgram();
        a = leaf();
        Block* main = body;
        main->removeEdge(program->exit);
        std::vector<SubrEntryBlock*> entries = build(depth);
        CallBlock* call = CallBlock::create(0, context);
        call->subroutine = entries[0];
        entries[0]->callers->push(call);
        program->insertBlockAfter(main, call);
        main->addEdge(call);
        Block* back = Block::create(context);
        program->insertBlockAfter(call, back);
        call->addEdge(back);
        back->addEdge(program->exit);
        IrInstruction* sum = nullptr;
        for (Block* blk = program->firstBlock(); blk != nullptr; blk = program->nextBlock(blk))
            for (IrInstruction* in = blk->firstInstruction(); in != blk->endMarker();
                 in = IrInstruction::fromNode(in->next))
                if (in->opcode() == OP_ADD_V) sum = in;
        ASSERT_NE(sum, nullptr);
        exportIn(back, sum, 0);
        const InterpreterResult r = runWith({floats(1.0f, -1.0f, 0.5f, -0.5f)});
        if (depth > INTERPRETER_CALL_DEPTH) {
            EXPECT_FALSE(r.ok) << depth;
            EXPECT_NE(r.error.find("nests deeper than 32 calls"), std::string::npos) << r.error;
            continue;
        }
        ASSERT_TRUE(r.ok) << depth << ": " << r.error;
        EXPECT_EQ(outputWords(r), floats(2.0f, 0.0f, 1.5f, 0.5f)) << depth;
    }
}

TEST_F(InterpreterTest, ASubroutineExitWithoutACallStopsTheRun) {
    body->removeEdge(program->exit);
    SubrEntryBlock* entry = SubrEntryBlock::create(1, context);
    SubrExitBlock* leave = SubrExitBlock::create(entry, context);
    program->insertBlockAfter(body, leave);
    body->addEdge(leave);
    leave->addEdge(program->exit);
    const InterpreterResult r = runOnce();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("is reached without a call"), std::string::npos) << r.error;
}

// A jump table goes to the case its selector's x word names; each case
// here exports its own number.
TEST_F(InterpreterTest, JumpTablesTakeTheCaseTheSelectorNames) {
    IrInstruction* a = leaf();
    body->removeEdge(program->exit);
    JumpTableBlock* table = JumpTableBlock::create(nullptr, context);
    program->insertBlockAfter(body, table);
    body->addEdge(table);
    Block* saved = body;
    body = table;
    IrInstruction* selector = move(a, SWIZZLE_WWWW);
    table->selector = selector;
    body = saved;
    JumpTableFooterBlock* footer = JumpTableFooterBlock::create(table, context);
    Block* previous = table;
    for (uint32_t k = 0; k < 3; ++k) {
        Block* c = Block::create(context);
        program->insertBlockAfter(previous, c);
        table->addEdge(c);
        table->setCaseBlock(k, c);
        c->addEdge(footer);
        exportIn(c, floatLiteral(static_cast<float>(k) + 10.0f), 0);
        previous = c;
    }
    program->insertBlockAfter(previous, footer);
    footer->addEdge(program->exit);
    for (int32_t k = 0; k < 3; ++k) {
        const InterpreterResult r = runWith({{0, 0, 0, static_cast<uint32_t>(k)}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(outputWords(r)[0], bitsOf(static_cast<float>(k) + 10.0f)) << k;
    }
    // No case 3, none at -1, and the selector's float 1.0 is the word
    // 0x3F800000, no case either.
    for (uint32_t word : {3u, 0xFFFFFFFFu, bitsOf(1.0f)}) {
        const InterpreterResult r = runWith({{0, 0, 0, word}});
        EXPECT_FALSE(r.ok) << word;
        EXPECT_NE(r.error.find("has no case"), std::string::npos) << r.error;
    }
}

TEST_F(InterpreterTest, ABlockWithoutSuccessorStopsTheRun) {
    body->removeEdge(program->exit);
    const InterpreterResult r = runOnce();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("has 0 successors"), std::string::npos) << r.error;
}

// Outputs compare bit for bit: order, kinds, numbers, written components.
TEST(SameOutputs, ComparesEveryField) {
    InterpreterResult a;
    a.ok = true;
    InterpreterOutput o;
    o.kind = REGTYPE_EC;
    o.number = 1;
    o.value.words[0] = 0x80000000u;
    o.value.written = 0x1;
    a.outputs.push_back(o);
    InterpreterResult b = a;
    std::string why;
    EXPECT_TRUE(sameOutputs(a, b, &why)) << why;

    b.outputs[0].value.words[0] = 0;  // -0.0 against +0.0
    EXPECT_FALSE(sameOutputs(a, b, &why));
    EXPECT_EQ(why, "output 0 (EC1) component x: 0x80000000 against 0x00000000");

    b = a;
    b.outputs[0].value.words[1] = 5;  // an unwritten word does not count
    EXPECT_TRUE(sameOutputs(a, b));
    b.outputs[0].value.written = 0x3;
    EXPECT_FALSE(sameOutputs(a, b, &why));
    EXPECT_NE(why.find("component y is written in the second run only"), std::string::npos);

    b = a;
    b.outputs[0].number = 2;
    EXPECT_FALSE(sameOutputs(a, b, &why));
    b = a;
    b.outputs.push_back(o);
    EXPECT_FALSE(sameOutputs(a, b, &why));
    EXPECT_EQ(why, "1 outputs against 2");
    b = a;
    b.ok = false;
    b.error = "stopped";
    EXPECT_FALSE(sameOutputs(a, b, &why));
    EXPECT_EQ(why, "the second run failed: stopped");
}

// With NanMatch::ANY_NAN two NaNs of other signs or payloads are one value;
// a NaN against a number, and zeros of other signs, still differ.
TEST(SameOutputs, AnyNanMatchesAnyNanOnlyWhenAsked) {
    InterpreterResult a;
    a.ok = true;
    InterpreterOutput o;
    o.kind = REGTYPE_EC;
    o.value.words[0] = 0x7FC00000u;
    o.value.words[1] = 0x80000000u;
    o.value.written = 0x3;
    a.outputs.push_back(o);
    InterpreterResult b = a;
    b.outputs[0].value.words[0] = 0xFFFFFFFFu;
    std::string why;
    EXPECT_FALSE(sameOutputs(a, b, &why));
    EXPECT_EQ(why, "output 0 (EC0) component x: 0x7FC00000 against 0xFFFFFFFF");
    EXPECT_TRUE(sameOutputs(a, b, &why, NanMatch::ANY_NAN)) << why;

    b.outputs[0].value.words[0] = 0x7F800000u;  // infinity is no NaN
    EXPECT_FALSE(sameOutputs(a, b, &why, NanMatch::ANY_NAN));
    b = a;
    b.outputs[0].value.words[1] = 0;  // -0.0 against +0.0
    EXPECT_FALSE(sameOutputs(a, b, &why, NanMatch::ANY_NAN));
    EXPECT_EQ(why, "output 0 (EC0) component y: 0x80000000 against 0x00000000");
}

// A killed invocation's outputs are discarded: two runs that both kill
// agree whatever they exported; a run that kills differs from one that
// does not, whatever the outputs.
TEST(SameOutputs, KilledRunsCompareByTheKillAlone) {
    InterpreterResult a;
    a.ok = true;
    InterpreterOutput o;
    o.kind = REGTYPE_EC;
    o.value.words[0] = 0x3F800000u;
    o.value.written = 0x1;
    a.outputs.push_back(o);
    InterpreterResult b = a;
    b.killed = true;
    b.killedBy = "%7 KILLGTv";
    std::string why;
    EXPECT_FALSE(sameOutputs(a, b, &why));
    EXPECT_EQ(why, "the second run killed the invocation (%7 KILLGTv), the first did not");
    EXPECT_FALSE(sameOutputs(b, a, &why));
    EXPECT_EQ(why, "the first run killed the invocation (%7 KILLGTv), the second did not");
    a.killed = true;
    a.outputs[0].value.words[0] = 0;
    a.outputs.push_back(o);
    EXPECT_TRUE(sameOutputs(a, b, &why)) << why;
    b.ok = false;  // a failed run still differs
    EXPECT_FALSE(sameOutputs(a, b, &why));
}

// A gradient inside a branch: defined when all four lanes take the branch
// (or none does); when the lanes part before it, it has no value.
TEST_F(InterpreterIfTest, GradientInsideABranch) {
    IrInstruction* condition = IrInstruction::create(OP_IF, context);
    link(condition, 1, c, SWIZZLE_XXXX);
    condition->perChannel[0] = 1;  // then-branch where c.x is not 0.0
    build(condition, true);
    struct Case {
        float c[QUAD_LANE_COUNT];
        bool undefined;
        int fetches;
    };
    const Case cases[] = {
        {{1, 1, 1, 1}, false, 1},
        {{0, 0, 0, 0}, false, 0},
        {{1, 0, 1, 1}, true, 0},
    };
    for (const Case& k : cases) {
        LeafValues values[QUAD_LANE_COUNT];
        for (int lane = 0; lane < QUAD_LANE_COUNT; ++lane)
            values[lane] = {floats(static_cast<float>(lane), static_cast<float>(2 * lane), 0, 0),
                            floats(2, 2, 2, 2), floats(k.c[lane], 0, 0, 0)};
        const InterpreterQuadResult quad = runQuadOf(context, *program, leaves, values);
        EXPECT_EQ(quad.gradientUndefined, k.undefined) << k.c[1];
        EXPECT_EQ(quad.gradientFetches, k.fetches) << k.c[1];
        if (k.undefined) {
            EXPECT_NE(quad.divergence.find("lane 1 ended"), std::string::npos) << quad.divergence;
            continue;
        }
        ASSERT_TRUE(quad.lanes[3].ok) << quad.lanes[3].error;
        // Lane 3: the gradient (1, 2, 2, 4) of (lane, 2 * lane), or b.
        EXPECT_EQ(outputWords(quad.lanes[3]),
                  k.fetches == 1 ? floats(1, 2, 2, 4) : floats(2, 2, 2, 2));
    }
}

// A gradient fetch meets its quad whatever it writes, but reads A (its
// source's x, words 0 and 1 its gradient) and B (y, words 2 and 3) only
// where a written component takes their words: here the source holds x
// alone (the used-component analysis narrowed its y, which only an
// unwritten component would read). The gradient stands in the then-branch;
// where the quad's lanes part there, the quad's result is the run that
// found it, with the reads of the lanes that wait at the gradient.
TEST_F(InterpreterIfTest, AGradientReadsOnlyTheValuesItsWrittenComponentsTake) {
    IrInstruction* x = move(a, SWIZZLE_IDENTITY, WRITE_MASK_X);
    IrInstruction* condition = IrInstruction::create(OP_IF, context);
    link(condition, 1, c, SWIZZLE_XXXX);
    condition->perChannel[0] = 1;  // then-branch where c.x is not 0.0
    build(condition, true);
    IrInstruction* g = header->thenBlock->firstInstruction();
    ASSERT_EQ(g->opcode(), OP_GETGRADIENT);
    link(g, 1, x);
    const uint8_t SELECT_ZERO = 5;  // the destination select of 0.0
    struct Case {
        const char* name;
        uint32_t mask, select;
        bool readsB;
        bool hasX;      // lane 3 exports a value in x
        float exportX;  // that value
    };
    const Case cases[] = {
        {"nothing written", WRITE_MASK_NONE, 0x03020100u, false, false, 0},
        {"dA/dx", WRITE_MASK_X, 0x03020100u, false, true, 1},
        {"dA/dy placed in x", WRITE_MASK_X, 0x03020101u, false, true, 2},
        {"0.0 in x", WRITE_MASK_X, makeSelector(SELECT_ZERO, 1, 2, 3), false, true, 0},
        {"dB/dx placed in x", WRITE_MASK_X, 0x03020102u, true, false, 0},
        {"dA/dx and dB/dy", WRITE_MASK_ALL, 0x03020100u, true, true, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g->operand(0).selector = k.mask;
        g->perChannel[5] = k.select;
        for (const bool part : {false, true}) {
            LeafValues values[QUAD_LANE_COUNT];
            for (int lane = 0; lane < QUAD_LANE_COUNT; ++lane) {
                const float taken = part && lane == 1 ? 0.0f : 1.0f;
                values[lane] = {floats(static_cast<float>(lane), 2, 3, 4), floats(2, 2, 2, 2),
                                floats(taken, 0, 0, 0)};
            }
            const InterpreterQuadResult quad = runQuadOf(context, *program, leaves, values);
            EXPECT_EQ(quad.gradientUndefined, part) << quad.divergence;
            const InterpreterResult& r = quad.lanes[part ? 0 : 3];
            const std::string readsB =
                "GETGRADIENT source 1 reads %" + std::to_string(x->id) + ".y";
            bool reported = false;
            for (const std::string& line : r.undefinedReads)
                reported |= line.find(readsB) != std::string::npos;
            if (part) {
                EXPECT_EQ(reported, k.readsB) << joined(r.undefinedReads);
                continue;
            }
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.outputs.size(), 1u);
            EXPECT_EQ(r.outputs[0].value.has(0), k.hasX);
            if (k.hasX) {
                EXPECT_EQ(r.outputs[0].value.words[0], bitsOf(k.exportX));
            }
        }
    }
}

}  // namespace
