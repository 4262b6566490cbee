// Constant-index folding: move chains forwarded, integer-tested selects
// with a constant test, constant computations evaluated (the rewrite switch
// on and off), constant-indexed constant and temporary reads, table reads
// and constant memory addresses. The IR interpreter runs the program
// before and after wherever it models what the program does (signed
// zeros, infinities, NaN and denormals in the tables); the verifier runs
// after every fold.
#include "compiler/opt/ConstantIndices.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "compiler/ir/IrContext.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/CompareRewriting.h"
#include "compiler/opt/Ssa.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

constexpr uint32_t QUIET_NAN = 0x7FC00000u;
constexpr uint32_t PLUS_INFINITY = 0x7F800000u;
constexpr uint32_t MINUS_ZERO = 0x80000000u;

class ConstantIndicesTest : public RuleFixture {
protected:
    ConstantIndicesTest() { enable({33}); }

    void fold() { foldConstantIndices(*program, context); }

    // A literal of four words of one kind.
    IrInstruction* literalOf(uint32_t kind, uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        const LiteralComponent pairs[4] = {{kind, x}, {kind, y}, {kind, z}, {kind, w}};
        return makeLiteral(pairs);
    }
    IrInstruction* floatWords(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        return literalOf(LITERAL_FLOAT, x, y, z, w);
    }
    // A plain move of `value` (identity read, every channel).
    IrInstruction* moveOf(IrInstruction* value, uint32_t swizzle = SWIZZLE_IDENTITY) {
        IrInstruction* m = emit(OP_MOV);
        link(m, 1, value, swizzle);
        return m;
    }
    // The literal words the source reads at each position (the
    // declaration's component the swizzle names).
    std::vector<uint32_t> literalRead(const IrInstruction* in, int i) {
        std::vector<uint32_t> words;
        const IrInstruction* d = in->operand(i).definition;
        EXPECT_TRUE(d != nullptr && d->isLiteralDeclaration());
        if (d == nullptr) return words;
        for (uint32_t p = 0; p < 4; ++p) {
            const uint32_t c = selectorByte(in->operand(i).selector, p);
            words.push_back(c <= 3 ? d->literalValue(static_cast<int>(c)) : 0xDEADu);
        }
        return words;
    }
    // The retry policy's rewrite switch as the session would answer it.
    void setRewrite(bool on) {
        rewriteSwitch() = on;
        context.constantRewriteEnabled = [](void*) { return rewriteSwitch(); };
    }
    static bool& rewriteSwitch() {
        static bool on = true;
        return on;
    }
};

// Selects by an integer test: 256 takes source 2 when the test is 0, 257
// when it is above 0, 258 when it is 0 or above (signed); otherwise source
// 3. The select becomes a move of the taken operand and the test goes.
TEST_F(ConstantIndicesTest, IntegerSelectsWithAConstantTestBecomeMoves) {
    struct Case {
        uint32_t opcode;
        int32_t test;
        bool takesSecond;
    };
    const Case cases[] = {
        {OP_256, 0, true},        {OP_256, 1, false}, {OP_256, INT_MIN, false},
        {OP_257, 0, false},       {OP_257, 1, true},  {OP_257, -1, false},
        {OP_257, INT_MAX, true},  {OP_258, 0, true},  {OP_258, -1, false},
        {OP_258, INT_MIN, false}, {OP_258, 7, true},  {OP_256, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.opcode) + " test " + std::to_string(c.test));
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        // The test reaches the select through a move, as unrolling leaves it.
        IrInstruction* test = moveOf(intLiteral(c.test));
        IrInstruction* select = op(c.opcode, {test, a, b});
        exportValue(select);
        expectMeaningKeptOnWords(ruleInputWords(), [&] { fold(); });
        EXPECT_EQ(select->opcode(), OP_MOV) << dump();
        EXPECT_EQ(select->operand(1).definition, c.takesSecond ? a : b);
        EXPECT_FALSE(test->isLive());
    }
}

// A test that is not one word in every written channel (or not constant)
// leaves the select alone; so does the pass without option 33.
TEST_F(ConstantIndicesTest, SelectsWithoutOneConstantTestStay) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* test = variant == 0   ? intLiteral(0, 1, 0, 0)
                              : variant == 1 ? leaf()
                                             : intLiteral(0);
        IrInstruction* select = op(OP_256, {test, a, b});
        exportValue(select);
        if (variant == 2) t.options.clear();
        expectMeaningKeptOnWords(ruleInputWords(), [&] { fold(); });
        EXPECT_EQ(select->opcode(), OP_256);
        enable({33});
    }
}

// Constant computations become moves of a literal of the computed words:
// signed zeros, infinities and denormals kept bit for bit; the source
// modifiers (abs clears the sign bit, as the program computes it), output
// shift and saturate applied. A NaN under a modifier, or a NaN result under
// shift or saturate, stops the evaluation.
TEST_F(ConstantIndicesTest, ConstantComputationsAreEvaluated) {
    struct Case {
        const char* name;
        uint32_t a[4];
        uint32_t b[4];
        uint32_t modifiers1;
        int shift;
        uint8_t saturate;
        bool folds;
    };
    const Case cases[] = {
        {"plain",
         {bitsOf(1.0f), MINUS_ZERO, 0x00000001u, PLUS_INFINITY},
         {bitsOf(2.0f), MINUS_ZERO, 0x00000001u, bitsOf(1.0f)},
         0,
         0,
         0,
         true},
        {"nan passes unmodified", {QUIET_NAN, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0, true},
        {"abs of minus zero",
         {MINUS_ZERO, bitsOf(-3.0f), 0, 0},
         {MINUS_ZERO, 0, 0, 0},
         OPERAND_ABS,
         0,
         0,
         true},
        {"negate", {bitsOf(1.5f), MINUS_ZERO, 0, 0}, {0, 0, 0, 0}, OPERAND_NEGATE, 0, 0, true},
        {"nan under abs", {QUIET_NAN, 0, 0, 0}, {0, 0, 0, 0}, OPERAND_ABS, 0, 0, false},
        {"nan under negate", {0, QUIET_NAN, 0, 0}, {0, 0, 0, 0}, OPERAND_NEGATE, 0, 0, false},
        {"shift", {bitsOf(3.0f), bitsOf(1e38f), 0, 0}, {0, bitsOf(1e38f), 0, 0}, 0, 2, 0, true},
        {"saturate",
         {bitsOf(3.0f), bitsOf(-3.0f), MINUS_ZERO, bitsOf(0.5f)},
         {0, 0, 0, 0},
         0,
         0,
         1,
         true},
        {"nan result saturated", {PLUS_INFINITY, 0, 0, 0}, {0xFF800000u, 0, 0, 0}, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        IrInstruction* sum = op(OP_ADD_V, {floatWords(c.a[0], c.a[1], c.a[2], c.a[3]),
                                           moveOf(floatWords(c.b[0], c.b[1], c.b[2], c.b[3]))});
        sum->operand(1).modifiers = c.modifiers1;
        sum->outputShift = c.shift;
        sum->saturate = c.saturate;
        exportValue(sum);
        const std::vector<InterpreterResult> before = runTableOn({0});
        fold();
        verify();
        expectUseCountsConsistent();
        EXPECT_EQ(sum->opcode(), c.folds ? OP_MOV : OP_ADD_V) << dump();
        if (!c.folds) continue;
        EXPECT_EQ(sum->outputShift, 0);
        EXPECT_EQ(sum->saturate, 0);
        const std::vector<InterpreterResult> after = runTableOn({0});
        std::string difference;
        EXPECT_TRUE(sameOutputs(before[0], after[0], &difference)) << difference << dump();
    }
}

// Through a vector of ordinary and special values on the leaves: a
// computation of a literal and a value that is not constant stays.
TEST_F(ConstantIndicesTest, ComputationsOfUnknownValuesStay) {
    IrInstruction* x = leaf();
    IrInstruction* sum = op(OP_ADD_V, {x, moveOf(floatLiteral(1.0f))});
    exportValue(sum);
    expectMeaningKeptOnWords(ruleInputWords(), [&] { fold(); });
    EXPECT_EQ(sum->opcode(), OP_ADD_V);
    // The move of the literal was forwarded into the add.
    EXPECT_TRUE(sum->operand(2).definition->isLiteralDeclaration());
}

// With the rewrite switch off, an add of two literals stays an add; its
// per-channel values are recorded as known and a reader's evaluation uses
// them, recording its own.
TEST_F(ConstantIndicesTest, RewriteSwitchOffRecordsKnownValues) {
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        newProgram();
        setRewrite(on);
        IrInstruction* sum = op(OP_ADD_V, {floatLiteral(1.0f, 2.0f, -0.0f, 4.0f),
                                           floatLiteral(0.5f, 0.5f, -0.0f, 0.5f)});
        IrInstruction* product = op(OP_MUL_V, {sum, floatLiteral(2.0f)});
        product->operand(1).selector = makeSelector(3, 2, 1, 0);
        exportValue(product);
        expectMeaningKeptOnWords({0}, [&] { fold(); });
        // The multiply's zero factor gives +0.0 for -0.0 * 2.0.
        const float expected[4] = {9.0f, 0.0f, 5.0f, 3.0f};
        if (on) {
            EXPECT_EQ(sum->isLive(), false);
            ASSERT_EQ(product->opcode(), OP_MOV);
            const std::vector<uint32_t> words = literalRead(product, 1);
            for (int c = 0; c < 4; ++c) EXPECT_EQ(words[c], bitsOf(expected[c])) << c;
            continue;
        }
        EXPECT_EQ(sum->opcode(), OP_ADD_V);
        EXPECT_EQ(product->opcode(), OP_MUL_V);
        uint32_t value = 0;
        ASSERT_TRUE(knownChannelValue(*sum, 0, &value));
        EXPECT_EQ(value, bitsOf(1.5f));
        ASSERT_TRUE(knownChannelValue(*sum, 2, &value));
        EXPECT_EQ(value, MINUS_ZERO);
        for (int c = 0; c < 4; ++c) {
            ASSERT_TRUE(knownChannelValue(*product, c, &value)) << c;
            EXPECT_EQ(value, bitsOf(expected[c])) << c;
        }
        // A known value belongs to the opcode that computed it.
        product->changeOpcode(OP_ADD_V, context);
        EXPECT_FALSE(knownChannelValue(*product, 0, &value));
    }
    setRewrite(true);
}

// A chain of moves is forwarded into its reader: the swizzles composed and
// the modifiers combined bit for bit (an abs taken hides the negations
// inside it), the first move gone.
TEST_F(ConstantIndicesTest, MoveChainsAreForwardedWithTheirModifiers) {
    const uint32_t combos[] = {0, OPERAND_NEGATE, OPERAND_ABS, OPERAND_NEGATE | OPERAND_ABS};
    for (uint32_t outer : combos) {
        for (uint32_t inner : combos) {
            SCOPED_TRACE(std::to_string(outer) + " over " + std::to_string(inner));
            newProgram();
            IrInstruction* x = leaf();
            IrInstruction* m1 = moveOf(x, makeSelector(3, 0, 1, 2));
            m1->operand(1).modifiers = inner;
            IrInstruction* m2 = moveOf(m1, makeSelector(1, 1, 2, 0));
            IrInstruction* user = op(OP_MUL_V, {m2, leaf()});
            user->operand(1).modifiers = outer;
            exportValue(user);
            expectMeaningKeptOnWords(ruleInputWords(), [&] {
                EXPECT_TRUE(forwardMoveChainIntoSource(*user, 1, context));
            });
            EXPECT_EQ(user->operand(1).definition, x);
            EXPECT_EQ(user->operand(1).selector, makeSelector(0, 0, 1, 3));
            EXPECT_FALSE(m2->isLive());
            EXPECT_FALSE(m1->isLive());
        }
    }
}

// A move that does not compute a component read from it ends the chain:
// the reader reads that move.
TEST_F(ConstantIndicesTest, MoveChainStopsAtAPartialMove) {
    IrInstruction* x = leaf();
    IrInstruction* kept = leaf();
    IrInstruction* partial = moveOf(x);
    partial->operand(0).selector = WRITE_MASK_X;
    partial->setPreviousValueOperand(kept, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* m2 = moveOf(partial, SWIZZLE_IDENTITY);
    IrInstruction* user = op(OP_MUL_V, {m2, leaf()});
    exportValue(user);
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(forwardMoveChainIntoSource(*user, 1, context)); });
    EXPECT_EQ(user->operand(1).definition, partial);
    // A read of the partial move's own channel goes on to x.
    user->operand(1).selector = SWIZZLE_XXXX;
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { EXPECT_TRUE(forwardMoveChainIntoSource(*user, 1, context)); });
    EXPECT_EQ(user->operand(1).definition, x);
}

// An index load of kind CBI (or TBI) whose index the unrolling made
// constant, through a move.
struct IndexedRead {
    IrInstruction* load;
    IrInstruction* reader;
};

class IndexedReadTest : public ConstantIndicesTest {
protected:
    // reader = MOV of register (kind) [index + base] through an index load;
    // the index is `index` read through a move; `flags` is the load's
    // per-channel word 0 (byte 0 rounds, byte 1 integer index).
    IndexedRead indexedRead(uint32_t kind, IrInstruction* index, uint32_t base, uint32_t flags,
                            uint32_t readerSwizzle = SWIZZLE_IDENTITY,
                            uint32_t readerMask = WRITE_MASK_ALL) {
        IrInstruction* mova = moveOf(index, SWIZZLE_XXXX);
        IrInstruction* load = emit(OP_INDEX_LOAD);
        load->operand(0).kind = kind;
        load->companionValue = base;
        load->perChannel[0] = flags;
        link(load, 1, mova, SWIZZLE_XXXX);
        IrInstruction* reader = op(OP_MOV, {load});
        reader->operand(1).selector = readerSwizzle;
        reader->operand(0).selector = readerMask;
        exportValue(reader);
        return {load, reader};
    }
    IrInstruction* constantDeclaration(int32_t number) {
        return program->registers->findOrCreateDeclaration(REGTYPE_C, number);
    }
};

// A CBI read names the declaration of the constant register its constant
// index picks: float indices floor (or round with the first flag byte), an
// integer index is taken as it is, the base is added, and a number below 0
// or at or above the target's limit (256) names register 0. Without a
// declaration of that register one is made in ENTRY.
TEST_F(IndexedReadTest, ConstantRegisterReadsNameTheirDeclaration) {
    struct Case {
        const char* name;
        uint32_t kind;
        uint32_t word;
        uint32_t base;
        uint32_t flags;
        int32_t expected;
    };
    const Case cases[] = {
        {"3.0", LITERAL_FLOAT, bitsOf(3.0f), 0, 0, 3},
        {"2.6 floors", LITERAL_FLOAT, bitsOf(2.6f), 0, 0, 2},
        {"2.6 rounds", LITERAL_FLOAT, bitsOf(2.6f), 0, 0x1, 3},
        {"2.5 rounds up", LITERAL_FLOAT, bitsOf(2.5f), 0, 0x1, 3},
        {"-0.5 rounds to 0", LITERAL_FLOAT, bitsOf(-0.5f), 4, 0x1, 4},
        {"-0.0 floors to 0", LITERAL_FLOAT, MINUS_ZERO, 4, 0, 4},
        {"base added", LITERAL_FLOAT, bitsOf(1.0f), 10, 0, 11},
        {"integer index", LITERAL_INTEGER, 7, 1, 0x100, 8},
        {"negative", LITERAL_FLOAT, bitsOf(-2.0f), 1, 0, 0},
        {"at the limit", LITERAL_INTEGER, 255, 1, 0x100, 0},
        {"huge float", LITERAL_FLOAT, bitsOf(3e9f), 0, 0, 0},
        {"NaN index", LITERAL_FLOAT, QUIET_NAN, 5, 0, 5},
        {"integer overflow", LITERAL_INTEGER, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x100, 0},
        {"negative integer", LITERAL_INTEGER, 0xFFFFFFFFu, 0, 0x100, 0},
        {"infinity", LITERAL_FLOAT, 0xFF800000u, 3, 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool declared : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (declared ? " declared" : " made"));
            newProgram();
            IrInstruction* declaration = declared ? constantDeclaration(c.expected) : nullptr;
            const IndexedRead r = indexedRead(
                REGTYPE_CBI, literalOf(c.kind, c.word, c.word, c.word, c.word), c.base, c.flags);
            fold();
            verify();
            expectUseCountsConsistent();
            IrInstruction* named = r.reader->operand(1).definition;
            ASSERT_TRUE(named != nullptr);
            EXPECT_EQ(named->operand(0).kind, REGTYPE_C) << dump();
            EXPECT_EQ(named->operand(0).number, c.expected) << dump();
            EXPECT_EQ(named->owner, program->entry);
            if (declared) {
                EXPECT_EQ(named, declaration);
            }
            EXPECT_FALSE(r.load->isLive());
        }
    }
}

// An index that is not one constant leaves the read relative.
TEST_F(IndexedReadTest, NonConstantIndicesStay) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        newProgram();
        IrInstruction* index = variant == 0 ? leaf() : floatLiteral(1.0f, 2.0f, 3.0f, 4.0f);
        // Variant 1: the move reads x and y of a literal that differ.
        const IndexedRead r = indexedRead(REGTYPE_CBI, index, 0, 0);
        if (variant == 1)
            r.load->operand(1).definition->operand(1).selector = makeSelector(0, 1, 0, 0);
        fold();
        verify();
        EXPECT_EQ(r.reader->operand(1).definition, r.load);
        EXPECT_TRUE(r.load->isLive());
    }
}

// A TBI read of x and y of P register 5, y written last and x before it:
// two moves in front of the reader, the first copying y from the later
// write, the second x from the earlier one with the first as its previous
// value; the reader reads the second. The interpreter shows the reader
// gets x of the first write and y of the second.
TEST_F(IndexedReadTest, TemporaryReadGathersComponentsFromSeveralWrites) {
    IrInstruction* first = leaf();
    IrInstruction* second = leaf();
    IrInstruction* earlier = moveOf(first);
    earlier->operand(0).kind = REGTYPE_P;
    earlier->operand(0).number = 5;
    earlier->operand(0).selector = makeSelector(MASK_WRITTEN, MASK_WRITTEN, 1, 1);
    IrInstruction* later = moveOf(second);
    later->operand(0).kind = REGTYPE_P;
    later->operand(0).number = 5;
    later->operand(0).selector = makeSelector(1, MASK_WRITTEN, 1, 1);
    // A write of another register between them is passed.
    IrInstruction* other = moveOf(leaf());
    other->operand(0).kind = REGTYPE_P;
    other->operand(0).number = 6;
    const IndexedRead r = indexedRead(REGTYPE_TBI, intLiteral(4), 1, 0x100,
                                      makeSelector(0, 1, 4, 4), makeSelector(0, 0, 1, 1));
    fold();
    verify();
    expectUseCountsConsistent();
    IrInstruction* last = r.reader->operand(1).definition;
    ASSERT_TRUE(last != nullptr && last->opcode() == OP_MOV) << dump();
    SCOPED_TRACE(dump());
    // The moves' own reads may since have been forwarded past the writes
    // (plain moves) to the values they copy.
    EXPECT_TRUE(last->operand(1).definition == earlier || last->operand(1).definition == first);
    EXPECT_EQ(last->operand(0).selector, makeSelector(MASK_WRITTEN, 1, 1, 1));
    ASSERT_TRUE(last->hasPreviousValue());
    IrInstruction* previous = last->previousValueDefinition();
    EXPECT_TRUE(previous->operand(1).definition == later ||
                previous->operand(1).definition == second);
    EXPECT_EQ(previous->operand(0).selector, makeSelector(1, MASK_WRITTEN, 1, 1));
    EXPECT_EQ(IrInstruction::fromNode(previous->next), last);
    EXPECT_EQ(IrInstruction::fromNode(last->next), r.reader);
    EXPECT_FALSE(r.load->isLive());
    // The values: x from the earlier write, y from the later one.
    const std::vector<InterpreterResult> results = runTableOn(ruleInputWords());
    for (size_t row = 0; row < results.size(); ++row) {
        ASSERT_TRUE(results[row].ok) << results[row].error;
        const InterpreterValue& v = results[row].outputs.at(0).value;
        const std::vector<uint32_t>& words = ruleInputWords();
        EXPECT_EQ(v.words[0], words[(row + 0) % words.size()]) << row;
        EXPECT_EQ(v.words[1], words[(row + 3 + 1) % words.size()]) << row;
    }
}

// One write covering every needed component is read directly; a pinned R
// counts as a writer; an index past the limit reads register 0, and the
// register-0 writer met on the way settles a read whose own register has
// no writer.
TEST_F(IndexedReadTest, TemporaryReadOfOneWriteAndOfRegisterZero) {
    struct Case {
        const char* name;
        int32_t writtenNumber;
        uint32_t writtenKind;
        uint32_t flags;
        int32_t index;
        bool resolved;
    };
    const Case cases[] = {
        {"P covers", 2, REGTYPE_P, 0, 2, true},
        {"pinned R covers", 2, REGTYPE_R, INSTR_FIXED_POSITION, 2, true},
        {"plain R is no writer", 2, REGTYPE_R, 0, 2, false},
        {"past the limit reads 0", 0, REGTYPE_P, 0, 300, true},
        {"negative reads 0", 0, REGTYPE_P, 0, -3, true},
        {"register 0 settles an unwritten one", 0, REGTYPE_P, 0, 9, true},
        {"nothing written", 4, REGTYPE_P, 0, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        // A computation, so that no move forwarding reads past it.
        IrInstruction* a = leaf();
        IrInstruction* writer = op(OP_ADD_V, {a, leaf()});
        writer->operand(0).kind = c.writtenKind;
        writer->operand(0).number = c.writtenNumber;
        writer->flags[0] |= c.flags;
        const IndexedRead r = indexedRead(REGTYPE_TBI, intLiteral(c.index), 0, 0x100);
        fold();
        verify();
        expectUseCountsConsistent();
        EXPECT_EQ(r.reader->operand(1).definition, c.resolved ? writer : r.load) << dump();
        EXPECT_EQ(r.load->isLive(), !c.resolved);
    }
}

// Table reads (opcode 294) at a constant index v become moves of entries
// 4v to 4v+3 of the program's integer table, 0 for entries outside it; the
// index is computed in 64 bits, so a huge index never wraps into the table.
TEST_F(ConstantIndicesTest, TableReadsAtConstantIndicesBecomeMoves) {
    static const uint32_t TABLE[10] = {10, 11, 12, 13, 20, 21, 22, 23, 30, 31};
    struct Case {
        const char* name;
        uint32_t kind;
        uint32_t word;
        bool folds;
        uint32_t expected[4];
    };
    const Case cases[] = {
        {"row 0", LITERAL_INTEGER, 0, true, {10, 11, 12, 13}},
        {"row 1", LITERAL_INTEGER, 1, true, {20, 21, 22, 23}},
        {"row 2 runs out", LITERAL_INTEGER, 2, true, {30, 31, 0, 0}},
        {"negative", LITERAL_INTEGER, 0xFFFFFFFFu, true, {0, 0, 0, 0}},
        {"4v wraps in 32 bits", LITERAL_INTEGER, 0x40000000u, true, {0, 0, 0, 0}},
        {"minimum", LITERAL_INTEGER, 0x80000000u, true, {0, 0, 0, 0}},
        {"float word taken as it is", LITERAL_FLOAT, bitsOf(1.0f), true, {0, 0, 0, 0}},
        {"float zero", LITERAL_FLOAT, 0, true, {10, 11, 12, 13}},
        {"NaN", LITERAL_FLOAT, QUIET_NAN, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newProgram();
        program->immediateConstants = TABLE;
        program->immediateConstantCount = 10;
        IrInstruction* table = program->registers->findOrCreateDeclaration(REGTYPE_ICB, -1);
        IrInstruction* index = moveOf(literalOf(c.kind, c.word, c.word, c.word, c.word));
        IrInstruction* read = emit(OP_294);
        link(read, 1, index, SWIZZLE_XXXX);
        ASSERT_EQ(read->appendSource(nullptr, context), 2);
        link(read, 2, table);
        read->operand(0).selector = makeSelector(0, 0, 0, 1);
        read->flags[0] |= INSTR_NEEDED;
        const int32_t id = read->id;
        IrInstruction* other = leaf();
        IrInstruction* user = op(OP_IADD, {read, other});
        exportValue(user);
        fold();
        verify();
        expectUseCountsConsistent();
        ASSERT_EQ(user->operand(1).definition, read);
        EXPECT_EQ(read->id, id);
        if (!c.folds) {
            EXPECT_EQ(read->opcode(), OP_294);
            continue;
        }
        ASSERT_EQ(read->opcode(), OP_MOV) << dump();
        EXPECT_NE(read->flags[0] & INSTR_NEEDED, 0u);
        EXPECT_EQ(read->operand(0).selector, makeSelector(0, 0, 0, 1));
        EXPECT_EQ(IrInstruction::fromNode(read->next), other);
        const std::vector<uint32_t> words = literalRead(read, 1);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(words[k], c.expected[k]) << k;
        EXPECT_EQ(selectorByte(read->operand(1).selector, 3), SWIZZLE_UNUSED);
    }
}

// A constant-buffer load whose address is a constant through a move reads
// an integer literal of that word in all four components.
TEST_F(ConstantIndicesTest, ConstantBufferAddressBecomesALiteral) {
    IrInstruction* load = emit(OP_CB_LOAD);
    link(load, 1, leaf());
    IrInstruction* address = moveOf(intLiteral(6, 6, 9, 9), SWIZZLE_YYYY);
    link(load, 2, address, makeSelector(0, 0, 4, 4));
    exportValue(load);
    fold();
    verify();
    expectUseCountsConsistent();
    const std::vector<uint32_t> words = literalRead(load, 2);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(words[k], 6u) << k;
    EXPECT_FALSE(address->isLive());
}

// Scratch reads at a constant address through a chain of scratch writes.
class ScratchChainTest : public ConstantIndicesTest {
protected:
    // A store of `data` (through `swizzle`) into element `address` of SMB
    // array `array`, writing `mask`, after `previous`.
    IrInstruction* store(IrInstruction* data, IrInstruction* address, IrInstruction* previous,
                         uint32_t mask = WRITE_MASK_ALL, uint32_t swizzle = SWIZZLE_IDENTITY,
                         int32_t array = 0) {
        IrInstruction* s = emit(OP_STORE);
        s->operand(0).kind = REGTYPE_SMB;
        s->operand(0).number = array;
        s->operand(0).selector = mask;
        link(s, 1, data, swizzle);
        link(s, 2, address, SWIZZLE_XXXX);
        EXPECT_EQ(s->appendSource(nullptr, context), 3);
        link(s, 3, previous);
        return s;
    }
    IrInstruction* load(IrInstruction* chain, IrInstruction* address) {
        IrInstruction* l = emit(OP_LOAD);
        link(l, 1, chain);
        link(l, 2, address, SWIZZLE_XXXX);
        return l;
    }
    IrInstruction* array() { return program->registers->findOrCreateDeclaration(REGTYPE_SMB, 0); }
};

// The read of element 2 after writes of element 2 (all of it), element 5
// and element 2 again (y only, from a rearranged value): the read becomes a
// move of the newest write's y with a move of the oldest write as its
// previous value. An element offset counts into the address; the
// interpreter gives the same results before and after.
TEST_F(ScratchChainTest, ReadOfWrittenElementsBecomesMovesOfTheirData) {
    for (const bool offset : {false, true}) {
        SCOPED_TRACE(offset);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* c = leaf();
        IrInstruction* s1 = store(a, offset ? intLiteral(1) : intLiteral(2), array());
        if (offset) {
            s1->perChannel[4] = REGTYPE_LOAD_STORE_OFFSET;
            s1->perChannel[5] = 1;
        }
        IrInstruction* s2 = store(b, intLiteral(5), s1);
        IrInstruction* s3 =
            store(c, moveOf(intLiteral(2)), s2, WRITE_MASK_Y, makeSelector(3, 2, 1, 0));
        IrInstruction* read = load(s3, moveOf(intLiteral(2)));
        IrInstruction* sum = op(OP_IADD, {read, leaf()});
        exportValue(sum);
        expectMeaningKeptOnWords(ruleInputWords(), [&] { fold(); });
        ASSERT_EQ(read->opcode(), OP_MOV) << dump();
        EXPECT_EQ(read->operand(1).definition, c);
        EXPECT_EQ(read->operand(1).selector, makeSelector(3, 2, 1, 0));
        EXPECT_EQ(read->operand(0).selector, WRITE_MASK_Y);
        IrInstruction* older = read->previousValueDefinition();
        ASSERT_TRUE(older != nullptr);
        EXPECT_EQ(older->operand(1).definition, a);
        EXPECT_FALSE(older->hasPreviousValue());
        EXPECT_EQ(sum->operand(1).definition, read);
    }
}

// The walk gives up, and the read stays, at a write whose address is not
// constant, at the chain's end before every component is written, and at
// a write of several elements; a write of another array is passed.
TEST_F(ScratchChainTest, ReadsThatTheChainDoesNotSettleStay) {
    struct Case {
        const char* name;
        int shape;
        bool folds;
    };
    const Case cases[] = {
        {"unknown address between", 0, false},
        {"end of the chain", 1, false},
        {"several elements", 2, false},
        {"other array passed", 3, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* index = leaf();
        IrInstruction* chain = store(a, intLiteral(2), array());
        switch (k.shape) {
            case 0: chain = store(b, index, chain); break;
            case 1: chain->operand(0).selector = WRITE_MASK_X; break;
            case 2:
                chain = store(b, intLiteral(1), chain);
                ASSERT_EQ(chain->appendSource(nullptr, context), 4);
                link(chain, 4, a);
                break;
            case 3:
                chain = store(b, intLiteral(2), chain, WRITE_MASK_ALL, SWIZZLE_IDENTITY, 1);
                chain = store(b, intLiteral(7), chain);
                break;
        }
        IrInstruction* read = load(chain, intLiteral(2));
        exportValue(read, 0, k.shape == 1 ? SWIZZLE_XXXX : SWIZZLE_IDENTITY);
        fold();
        verify();
        expectUseCountsConsistent();
        EXPECT_EQ(read->opcode(), k.folds ? OP_MOV : OP_LOAD) << dump();
        EXPECT_EQ(read->operand(1).definition, k.folds ? a : chain);
    }
}

// A scratch write's address read through a rearranging move is forwarded
// only to a literal, and then through a replicated constant the target's
// pool holds: without one the write keeps reading the move.
TEST_F(ScratchChainTest, RearrangedAddressIsForwardedOnlyThroughAPoolConstant) {
    for (const bool pooled : {false, true}) {
        SCOPED_TRACE(pooled);
        newProgram();
        IrInstruction* replicated = pooled ? floatWords(6, 6, 6, 6) : nullptr;
        IrInstruction* data = leaf();
        IrInstruction* address = moveOf(intLiteral(9, 6, 9, 9), SWIZZLE_YYYY);
        IrInstruction* s = store(data, address, array());
        IrInstruction* read = load(s, intLiteral(6));
        IrInstruction* other = leaf();
        exportValue(op(OP_IADD, {read, other}));
        // The read settles through the write; the write's own address is
        // what this case is about.
        fold();
        verify();
        expectUseCountsConsistent();
        if (pooled) {
            EXPECT_EQ(s->operand(2).definition, replicated) << dump();
            EXPECT_FALSE(address->isLive());
        } else {
            EXPECT_EQ(s->operand(2).definition, address) << dump();
        }
        EXPECT_EQ(read->opcode(), OP_MOV);
        EXPECT_EQ(read->operand(1).definition, data);
    }
}

// After the walk, with no scratch read left, the last scratch output write
// goes (and leaves the output list); with one left it stays. The program
// records which it was.
TEST_F(ScratchChainTest, UnreadScratchOutputGoesAfterTheWalk) {
    for (const bool readLeft : {false, true}) {
        SCOPED_TRACE(readLeft);
        newProgram();
        IrInstruction* index = leaf();
        IrInstruction* chain = store(leaf(), intLiteral(2), array());
        IrInstruction* output = moveOf(intLiteral(0));
        output->operand(0).kind = REGTYPE_SMB;
        output->flags[0] |= INSTR_OUTPUT_WRITE | INSTR_KEEP;
        program->addOutputInstruction(output);
        if (readLeft) exportValue(load(chain, index));
        fold();
        verify();
        EXPECT_EQ(program->memoryReadRemains, readLeft ? 1 : 0);
        EXPECT_EQ(output->isLive(), readLeft);
        EXPECT_EQ(program->outputList->contains(output), readLeft);
    }
}

// A move to an output register chosen by a literal index writes that
// register as a pinned R and loses the index source.
TEST_F(ConstantIndicesTest, OutputIndexBecomesAPinnedRegister) {
    IrInstruction* value = leaf();
    IrInstruction* load = emit(OP_INDEX_LOAD);
    load->operand(0).kind = REGTYPE_TBI;
    link(load, 1, moveOf(intLiteral(3)), SWIZZLE_XXXX);
    IrInstruction* move = op(OP_MOV, {value});
    move->operand(0).kind = REGTYPE_ORI;
    ASSERT_EQ(move->appendSource(nullptr, context), 2);
    link(move, 2, load);
    exportValue(move);
    ASSERT_EQ(move->srcCount, 2);
    fold();
    verify();
    expectUseCountsConsistent();
    EXPECT_EQ(move->operand(0).kind, REGTYPE_R);
    EXPECT_EQ(move->operand(0).number, 3);
    EXPECT_NE(move->flags[0] & INSTR_FIXED_POSITION, 0u);
    EXPECT_NE(move->flags[0] & INSTR_KEEP, 0u);
    EXPECT_EQ(move->srcCount, 1);
    EXPECT_FALSE(load->isLive());
}

// Helpers: the single constant of a definition over chosen components,
// the source removal, and the float-to-index conversion's edges.
TEST_F(ConstantIndicesTest, HelpersAnswerAsTheyDescribe) {
    IrInstruction* literal = literalOf(LITERAL_FLOAT, bitsOf(2.0f), bitsOf(2.0f), MINUS_ZERO, 0);
    IrInstruction* move = moveOf(literal);
    move->operand(1).setFlags(OPERAND_NEGATE, true);
    uint32_t value = 0;
    EXPECT_TRUE(sourceSingleConstant(*move, &value, 0x3, context));
    EXPECT_EQ(value, bitsOf(-2.0f));
    // -0.0 negated is +0.0 and +0.0 negated is -0.0: two different words.
    EXPECT_FALSE(sourceSingleConstant(*move, &value, 0xC, context));
    EXPECT_FALSE(sourceSingleConstant(*move, &value, 0, context));
    IrInstruction* x = leaf();
    EXPECT_FALSE(sourceSingleConstant(*x, &value, 0x1, context));

    IrInstruction* in = op(OP_CNDE_V, {leaf(), x, literal});
    EXPECT_TRUE(removeExtraSource(*in, x, context));
    EXPECT_EQ(in->srcCount, 2);
    EXPECT_EQ(in->operand(2).definition, literal);
    EXPECT_FALSE(removeExtraSource(*in, x, context));
    EXPECT_EQ(x->useCount(*program), 0);

    EXPECT_EQ(floatIndexToInt(bitsOf(2.5f), true), 3);
    EXPECT_EQ(floatIndexToInt(bitsOf(-2.5f), true), -2);
    EXPECT_EQ(floatIndexToInt(bitsOf(-2.5f), false), -3);
    EXPECT_EQ(floatIndexToInt(bitsOf(0.49999997f), true), 0);
    EXPECT_EQ(floatIndexToInt(QUIET_NAN, false), 0);
    EXPECT_EQ(floatIndexToInt(PLUS_INFINITY, false), INT32_MAX);
    EXPECT_EQ(floatIndexToInt(0xFF800000u, true), INT32_MIN);
    EXPECT_EQ(floatIndexToInt(bitsOf(3e9f), false), INT32_MAX);
    EXPECT_EQ(floatIndexToInt(0x00000001u, false), 0);
    EXPECT_EQ(floatIndexToInt(0x80000001u, false), -1);
}

// Whole driver programs ------------------------------------------------------

// The IL front end's build of a driver program, put into linked SSA form by
// the optimiser's SSA passes.
class SsaProgramBuild : public structtest::StructuralBuild {
public:
    int buildTokens(const std::vector<uint32_t>& tokens) {
        h.wholeBuild = true;
        const int code = h.translateTokens(tokens);
        h.enabledOptions = {7, 8, 9, 11, 17, 20};
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        h.ctx.phiCopyTemporaryCounter = 1000000;
        return code;
    }
    int run(const std::function<void()>& step) {
        try {
            step();
        } catch (const IrAbort& abort) {
            return abort.code;
        }
        return 0;
    }
};

std::vector<InterpreterResult> runRows(FrontEndHarness& h,
                                       const structtest::DeclarationNames& names) {
    const float rows[][4] = {{0.25f, 0.75f, 1.25f, 1.0f},
                             {-0.5f, 2.0f, -3.0f, 0.5f},
                             {0.0f, -0.0f, 1.0f, -1.0f},
                             {1e-45f, 0.25f, -1e-45f, -0.0f}};
    std::vector<InterpreterResult> results;
    for (const auto& row : rows) {
        IrInterpreter interpreter(h.ctx);
        structtest::giveRowInputs(interpreter, *h.program, names, row);
        results.push_back(interpreter.run(*h.program));
    }
    return results;
}

// The driver's programs in linked SSA form: the compare rewrite on every
// instruction, then the folding (rewrite switch on and off), keep every
// program's results and leave it verifiable.
TEST(ConstantIndicesWholeProgram, DriverProgramsKeepTheirResults) {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    cases.push_back(iltest::largestVertexProgram());
    int folded = 0;
    for (const bool rewrite : {true, false}) {
        for (const iltest::FftProgramCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (rewrite ? "" : " recording"));
            SsaProgramBuild b;
            ASSERT_EQ(b.buildTokens(c.tokens), 0) << b.h.abortReason;
            const structtest::DeclarationNames names = structtest::declarationNames(*b.h.program);
            ASSERT_EQ(b.run([&] { runSsaPasses(*b.h.program, b.h.ctx); }), 0) << b.h.abortReason;
            const std::vector<InterpreterResult> before = runRows(b.h, names);
            ASSERT_TRUE(before[0].ok) << before[0].error;
            b.h.enabledOptions.push_back(33);
            static bool rewriteOn;
            rewriteOn = rewrite;
            b.h.ctx.constantRewriteEnabled = [](void*) { return rewriteOn; };
            IrProgram& program = *b.h.program;
            ASSERT_EQ(b.run([&] {
                std::vector<IrInstruction*> all;
                for (Block* k = program.firstBlock(); k != nullptr; k = program.nextBlock(k))
                    for (IrInstruction* in = k->firstInstruction(); in != k->endMarker();
                         in = IrInstruction::fromNode(in->next))
                        all.push_back(in);
                // The fold recounts the uses it works on; the compare rewrite
                // runs where the combining walk has counted them.
                foldConstantIndices(program, b.h.ctx);
                for (IrInstruction* in : all)
                    if (in->isLive()) rewriteCompareOfSelect(*in, nullptr, 0, program, b.h.ctx);
            }),
                      0)
                << b.h.abortReason;
            std::string messages;
            ASSERT_EQ(b.h.verify(&messages), 0) << messages << b.h.dump();
            folded += program.transformCounters[COUNT_CONSTANT_EVALUATED] +
                      program.transformCounters[COUNT_CONSTANT_INDEX_FOLDED] +
                      program.transformCounters[COUNT_COMPARE_OF_SELECT];
            const std::vector<InterpreterResult> after = runRows(b.h, names);
            for (size_t row = 0; row < before.size(); ++row) {
                if (!before[row].ok) continue;
                ASSERT_TRUE(after[row].ok) << after[row].error;
                std::string difference;
                EXPECT_TRUE(sameOutputs(before[row], after[row], &difference))
                    << "row " << row << ": " << difference << "\n"
                    << b.h.dump();
            }
        }
    }
    // The programs give the passes work (their constants are folded).
    EXPECT_GT(folded, 0);
}

}  // namespace
}  // namespace zel::test
