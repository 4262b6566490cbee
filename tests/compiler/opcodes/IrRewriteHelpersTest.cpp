// IR rewrite helpers: operand removal and ordering, MIX creation, lookup,
// merging and pushing, the neutral operand values, opcode expansion and
// retargeting, select to conditional move, compare rewriting and phi to
// select or move.
//
// Where a rewrite keeps a program's meaning the IR interpreter runs the
// program on the shared table of leaf values (signed zeros, infinities,
// NaN, denormals, integer extremes) before and after, and the verifier and
// the use-count check run on the result. The conditional moves have no
// evaluation rule in the interpreter: the tests decide them with a model
// of their own (conditionalMoveHolds). The places where a rewrite is by
// design exact only up to the sign of a zero name the difference.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "compiler/backend/TargetTables.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace zel::test {
namespace {

constexpr uint32_t NEG_ZERO = 0x80000000u;
constexpr uint32_t POS_INF = 0x7F800000u;
constexpr uint32_t QNAN = 0x7FC00000u;

// Swizzle and mask builders: -1 (or 4) marks an unused position or an
// unwritten channel.
uint32_t sw(int x, int y, int z, int w) {
    // A negative position becomes selector byte 4, which reads nothing. For example sw(-1, 2, -1,
    // 0) builds the bytes 4, 2, 4, 0, so y reads component z and w reads component x.
    auto b = [](int v) { return static_cast<uint8_t>(v < 0 ? 4 : v); };
    return makeSelector(b(x), b(y), b(z), b(w));
}
// Mask bytes run against the bools: 0 marks a written channel and 1 an unwritten one. maskOf(true,
// true, false, false) therefore builds the bytes 0, 0, 1, 1, a write of x and y.
uint32_t maskOf(bool x, bool y, bool z, bool w) {
    return makeSelector(x ? 0 : 1, y ? 0 : 1, z ? 0 : 1, w ? 0 : 1);
}

// The target whose literal encoding accepts every value inline (the
// condition under which a MIX of inline literals folds into literal
// sources only).
class InlineLiteralTarget : public TestTarget {
public:
    // The word is ignored, so NaN and -0.0 count as inline too; the test that uses this target
    // puts both into its literal.
    bool isInlineConstant(uint32_t) const override { return true; }
};

// Builders and readers shared by the tests below. Tests that walk a table of cases call
// newProgram() at the start of a case and build their leaves and instructions after it, so no
// pointer from one case is used in the next. Leaves are numbered in the order a test creates them,
// and the tests that compute expected words by hand depend on that order.
class IrRewriteHelpersTest : public RuleFixture {
protected:
    IrRewriteHelpersTest() {
        // The target gets its own copy of the property table. A test that puts another target into
        // the context has to copy the properties across, as the inline-literal merge test does.
        t.target.properties.assign(OPCODE_PROPERTY_TABLE,
                                   OPCODE_PROPERTY_TABLE + OPCODE_PROPERTY_COUNT);
    }

    // A MIX in the body writing `mask`, its sources given with swizzles.
    IrInstruction* mix(uint32_t mask,
                       std::initializer_list<std::pair<IrInstruction*, uint32_t>> s) {
        IrInstruction* m = emit(OP_MIX);
        m->operand(0).kind = REGTYPE_MIX;
        m->operand(0).selector = mask;
        int n = 1;
        for (const auto& [definition, swizzle] : s) {
            // Operand 0 is the destination, so sources start at 1. A new MIX has no sources of its
            // own; the slot is first given a null definition and then linked.
            m->setOperandDefinitionRaw(n, nullptr, context);
            link(m, n, definition, swizzle);
            ++n;
        }
        // After the loop n stands one past the last filled slot: two sources leave n at 3 and
        // srcCount at 2. Helpers that walk the sources stop at this count.
        m->srcCount = n - 1;
        return m;
    }
    // The reader of the pushed MIX reads the definition now (the caller's
    // part of pushMixThroughDefinition: the use is already on D).
    void readerTakes(IrInstruction* reader, int n, IrInstruction* from, IrInstruction* to) {
        // Only operand n is redirected, by writing its definition directly, and one use-list entry
        // moves with it. The use count is left alone because the push has already carried the
        // reader's use over; counting it here again would make the use-count check fail.
        // Definitions without a use list are passed over.
        reader->operand(n).definition = to;
        if (from->uses != nullptr) from->uses->removeFirst(reader);
        if (to->uses != nullptr) to->uses->push(reader);
    }
    // An ENC declaration in ENTRY holding the four words.
    IrInstruction* encLiteral(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
        IrInstruction* d = IrInstruction::create(OP_LITERAL, context);
        d->operand(0).kind = REGTYPE_ENC;
        d->operand(0).number = program->registers->nextLiteralNumber();
        const uint32_t words[4] = {x, y, z, w};
        // The components are stored as words rather than converted from floats, so a NaN or a -0.0
        // reaches the declaration with its bits intact.
        for (int c = 0; c < 4; ++c) d->setLiteralComponent(c, LITERAL_FLOAT, words[c]);
        // One bit for each component: 0xF declares x, y, z and w defined, so a swizzle on this
        // literal may read any of them.
        d->setLiteralDefinedBits(0xF);
        d->operand(1).selector = SWIZZLE_IDENTITY;
        program->entry->insertDeclaration(d);
        return d;
    }
    // The one literal word source i reads (its modifiers not applied).
    uint32_t singleLiteral(const IrInstruction* in, int i) {
        // The full mask demands that the four channels read the same word; a literal with mixed
        // components fails the expectation. The negate flag is then applied by flipping the sign
        // bit, so a negated source holding 1.0 answers 0xBF800000. An abs flag is not taken into
        // account.
        LiteralComponent c{0, 0};
        EXPECT_TRUE(operandSingleLiteral(*in, i, WRITE_MASK_ALL, &c)) << "source " << i;
        return in->operand(i).negated() ? c.value ^ SIGN_BIT : c.value;
    }
    // The word a MIX delivers for component c when the source it reads there
    // is a literal (the interpreter's view of a literal-only component).
    uint32_t literalAt(const IrInstruction* m, int c) {
        // The sources are searched in order and the first whose selector byte for c is not 4
        // supplies the component. The answer is the word in the literal, without the source's
        // modifiers. A component that no source reads is reported as a failure and answers 0.
        for (int s = 1; s <= m->srcCount; ++s) {
            const uint32_t sel = selectorByte(m->operand(s).selector, c);
            if (sel == 4) continue;
            const IrInstruction* d = m->operand(s).definition;
            EXPECT_TRUE(d != nullptr && d->isLiteralDeclaration());
            return d->literalValue(static_cast<int>(sel));
        }
        ADD_FAILURE() << "component " << c << " is read by no source";
        return 0;
    }
};

// Output-shift codes (RewriteSupport) ----------------------------------------------

TEST_F(IrRewriteHelpersTest, OutputShiftCodesOfTheScales) {
    struct Case {
        uint32_t value;
        bool found;
        int code;
    };
    // The scales are the powers of two from 1/8 to 8, and the code is the exponent: 0.125 gives -3
    // and 8.0 gives 3. The match is on the exact value, so -2.0 is refused although its magnitude
    // is a scale, and 16.0 lies one step past the end.
    const Case cases[] = {
        {bitsOf(0.125f), true, -3}, {bitsOf(0.25f), true, -2}, {bitsOf(0.5f), true, -1},
        {FLOAT_ONE, true, 0},       {FLOAT_TWO, true, 1},      {bitsOf(4.0f), true, 2},
        {bitsOf(8.0f), true, 3},    {bitsOf(3.0f), false, 0},  {QNAN, false, 0},
        {bitsOf(-2.0f), false, 0},  {bitsOf(16.0f), false, 0}, {FLOAT_ZERO, false, 0},
    };
    for (const Case& k : cases) {
        // 99 lies outside the range -3 to 3, so a lookup that answers true without writing the
        // code fails the comparison below.
        int code = 99;
        EXPECT_EQ(tryOutputShiftCode(k.value, &code), k.found) << std::hex << k.value;
        if (k.found) {
            EXPECT_EQ(code, k.code);
            // Kept as a byte, -3 reads 253.
            EXPECT_EQ(static_cast<uint8_t>(code), static_cast<uint8_t>(k.code + 256));
            // The way back has to give the identical word, which ties the two directions of the
            // mapping together.
            EXPECT_EQ(outputShiftScale(code), k.value);
        }
        EXPECT_EQ(isOutputShiftScale(k.value), k.found);
        // For a value that is no scale this form answers 0, the same code as for 1.0. A caller
        // that has to tell the two apart needs tryOutputShiftCode or isOutputShiftScale.
        EXPECT_EQ(outputShiftCodeOf(k.value), k.code);
    }
    int code = 0;
    ASSERT_TRUE(tryOutputShiftCode(bitsOf(0.125f), &code));
    EXPECT_EQ(static_cast<uint8_t>(code), 253);
}

// removeUnusedSourceOperands ------------------------------------------------------

TEST_F(IrRewriteHelpersTest, UnusedSourcesGoAndLaterOnesMoveDown) {
    IrInstruction* a = leaf();
    IrInstruction* two = floatLiteral(2.0f);
    IrInstruction* three = floatLiteral(3.0f);
    // Sources 1, 2 and 4 select nothing, so only source 3 contributes. The removal has to step
    // over two unused sources in front of the used one and one behind it, which leaves the literal
    // 3.0 as source 1 with its swizzle unchanged.
    IrInstruction* m =
        mix(WRITE_MASK_ALL,
            {{a, SWIZZLE_NONE}, {two, SWIZZLE_NONE}, {three, SWIZZLE_IDENTITY}, {a, SWIZZLE_NONE}});
    exportValue(m);
    expectMeaningKeptOnWords(ruleInputWords(), [&] { removeUnusedSourceOperands(*m, context); });
    ASSERT_EQ(m->srcCount, 1);
    EXPECT_EQ(m->operand(1).definition, three);
    EXPECT_EQ(m->operand(1).selector, SWIZZLE_IDENTITY);
    // Once both of its sources are gone the leaf may be either dead or alive with no uses; the
    // condition accepts both outcomes and rejects a live leaf that still counts a use.
    EXPECT_FALSE(a->isLive() && a->useCount(*program) != 0);
}

TEST_F(IrRewriteHelpersTest, PreviousValueOperandIsNotAnUnusedSource) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* add = op(OP_ADD_V, {a, b});
    add->operand(0).selector = WRITE_MASK_X;
    // The add has sources 1 and 2, so the previous value becomes source 3. It supplies y, z and w,
    // which the add does not write; dropping it along with source 2 would lose those channels.
    add->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
    // Source 2 reads nothing; the previous value stays the last source.
    add->operand(2).selector = SWIZZLE_NONE;
    removeUnusedSourceOperands(*add, context);
    // Of the three sources the one reading nothing is gone and the previous value has moved from
    // slot 3 to slot 2. The instruction must still recognise it as the previous value in its new
    // place, and b must have lost its only use.
    ASSERT_EQ(add->srcCount, 2);
    EXPECT_EQ(add->operand(2).definition, a);
    EXPECT_TRUE(add->hasPreviousValue());
    EXPECT_EQ(b->useCount(*program), 0);
    expectUseCountsConsistent();
}

// createMixInstruction ------------------------------------------------------------

TEST_F(IrRewriteHelpersTest, CreatedMixHasItsSourcesAndBookkeeping) {
    struct Case {
        int n;
        uint32_t constant;
        uint32_t third;  // the third source's word (n = 3)
    };
    // Source 2 holds the constant asked for. Source 3 holds 0.0, unless the constant is itself a
    // zero of either sign, in which case it holds 1.0: a constant of 2.0 pairs with 0.0, while 0.0
    // and -0.0 pair with 1.0.
    const Case cases[] = {
        {2, bitsOf(2.0f), 0},
        {3, bitsOf(2.0f), FLOAT_ZERO},
        {3, FLOAT_ZERO, FLOAT_ONE},
        {3, NEG_ZERO, FLOAT_ONE},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* a = leaf();
        // The leaf is marked needed beforehand so that the check further down can see the mark
        // carried over to the new MIX.
        a->flags[0] |= INSTR_NEEDED;
        const int32_t before = mixCount(*program);
        IrInstruction* m = createMixInstruction(k.n, WRITE_MASK_X, *a, context, k.constant);
        EXPECT_EQ(mixCount(*program), before + 1);
        EXPECT_EQ(m->opcode(), uint32_t{OP_MIX});
        EXPECT_EQ(m->operand(0).kind, uint32_t{REGTYPE_MIX});
        EXPECT_EQ(m->operand(0).number, m->id);
        EXPECT_EQ(m->operand(0).selector, WRITE_MASK_X);
        ASSERT_EQ(m->srcCount, k.n);
        EXPECT_EQ(m->operand(1).definition, a);
        // The sources are attached but read nothing yet. The caller has to set the selectors
        // before the MIX delivers a value.
        for (int s = 1; s <= k.n; ++s) EXPECT_EQ(m->operand(s).selector, SWIZZLE_NONE);
        const IrInstruction* c = m->operand(2).definition;
        ASSERT_TRUE(c != nullptr && c->isLiteralComponentDefined(0));
        EXPECT_EQ(c->literalValue(0), k.constant);
        if (k.n == 3) {
            EXPECT_EQ(m->operand(3).definition->literalValue(0), k.third);
        }
        EXPECT_TRUE(isMarkedNeeded(*m));
        // The MIX comes with one use already counted for the reader it is meant for, and without
        // an owner. The caller has to place it in a block, and a caller that adds its reader
        // through a call that counts the use again has to drop one.
        EXPECT_EQ(m->useCount(*program), 1);
        EXPECT_EQ(m->owner, nullptr);
        EXPECT_EQ(a->useCount(*program), 1);
        EXPECT_TRUE(a->uses->contains(m));
    }
}

// canonicalizeCommutativeOperands -----------------------------------------------

TEST_F(IrRewriteHelpersTest, CommutativeOperandsTakeTheCanonicalOrder) {
    enum Kind { LEAF, LITERAL, CONSTANT_FILE };
    struct Case {
        uint32_t opcode;
        Kind first;
        float v1;
        Kind second;
        float v2;
        bool swapped;
    };
    const float nan = floatOf(QNAN);
    // A literal or a mixed constant in source 1 trades places with a leaf in source 2. Between two
    // literals the values decide, so mul(2, 3) swaps while mul(3, 2) stays, which keeps a second
    // pass from undoing the first. A NaN literal blocks the swap. The equality compare may swap;
    // the greater-than compare may not, since its result depends on the order.
    const Case cases[] = {
        {OP_MUL_V, LITERAL, 2.0f, LEAF, 0, true},          // mul(2, x) -> mul(x, 2)
        {OP_MUL_V, LITERAL, 2.0f, LITERAL, 3.0f, true},    // mul(2, 3) -> mul(3, 2)
        {OP_MUL_V, LITERAL, 2.0f, LITERAL, -1.0f, false},  // both scale-like: stays
        {OP_MUL_V, LITERAL, 3.0f, LITERAL, 2.0f, false},
        {OP_MUL_V, LITERAL, -2.0f, LITERAL, 0.5f, true},
        {OP_MUL_V, LEAF, 0, LITERAL, 2.0f, false},
        {OP_ADD_V, LITERAL, nan, LEAF, 0, false},  // a NaN literal changes nothing
        {OP_ADD_V, LEAF, 0, LITERAL, nan, false},
        {OP_ADD_V, CONSTANT_FILE, 0, LEAF, 0, true},
        {OP_ADD_V, CONSTANT_FILE, 0, CONSTANT_FILE, 0, false},
        {OP_MULADD_V, LITERAL, 1.0f, LEAF, 0, true},
        {OP_SETE_V, LITERAL, 4.0f, LEAF, 0, true},
        // Maximum and minimum keep their order (NaN and signed zeros).
        {OP_MAX_V, LITERAL, 2.0f, LEAF, 0, false},
        {OP_MIN_V, LITERAL, 2.0f, LEAF, 0, false},
        {OP_SETGT_V, LITERAL, 2.0f, LEAF, 0, false},  // not commutative
    };
    for (const Case& k : cases) {
        newProgram();
        // The first word depends on the slot: slot 1 builds 2.5, 2.5, 3.5, 4.5 and slot 2 builds
        // 3.5, 2.5, 3.5, 4.5. Two such operands thus have different contents, and the checks on
        // the definitions can tell whether they changed places.
        auto make = [&](Kind kind, float v, int slot) -> IrInstruction* {
            if (kind == LEAF) return leaf();
            if (kind == LITERAL) return floatLiteral(v);
            // Different words per component: no single literal.
            return floatLiteral(1.5f + slot, 2.5f, 3.5f, 4.5f);
        };
        IrInstruction* s1 = make(k.first, k.v1, 1);
        IrInstruction* s2 = make(k.second, k.v2, 2);
        // The multiply-add gets a third leaf as its addend. Only the two factors may trade places,
        // so the expectations look at sources 1 and 2.
        IrInstruction* in =
            k.opcode == OP_MULADD_V ? op(k.opcode, {s1, s2, leaf()}) : op(k.opcode, {s1, s2});
        exportValue(in);
        expectMeaningKeptOnWords(ruleInputWords(),
                                 [&] { canonicalizeCommutativeOperands(*in, context); });
        EXPECT_EQ(in->operand(1).definition, k.swapped ? s2 : s1) << "opcode " << k.opcode;
        EXPECT_EQ(in->operand(2).definition, k.swapped ? s1 : s2) << "opcode " << k.opcode;
    }
}

TEST_F(IrRewriteHelpersTest, SwappingMaximumOperandsWouldChangeNaNAndZeroResults) {
    // The reason maximum and minimum are left alone: their second operand
    // wins for NaN and for +0.0 against -0.0.
    IrInstruction* probe = emit(OP_MAX_V);
    const std::pair<uint32_t, uint32_t> pairs[] = {{QNAN, FLOAT_ONE}, {FLOAT_ZERO, NEG_ZERO}};
    for (uint32_t opcode : {uint32_t{OP_MAX_V}, uint32_t{OP_MIN_V}}) {
        probe->descriptor = OpcodeTable::lookup(opcode, context);
        for (const auto& [a, b] : pairs) {
            uint32_t ab = 0;
            uint32_t ba = 0;
            // A record is indexed by source number: entry 0 is unused and entries 1 and 2 hold the
            // sources. The second record is the first with its sources exchanged, so the two
            // results are what an instruction gives before and after a swap.
            const uint32_t r1[4] = {0, a, b, 0};
            const uint32_t r2[4] = {0, b, a, 0};
            ASSERT_TRUE(evaluateComponent(*probe->descriptor, &ab, r1, context));
            ASSERT_TRUE(evaluateComponent(*probe->descriptor, &ba, r2, context));
            EXPECT_NE(ab, ba) << "opcode " << opcode;
        }
    }
}

// expandModifierOpcode ----------------------------------------------------------

TEST_F(IrRewriteHelpersTest, ModifierOpcodesExpandIntoTheirPlainForms) {
    struct Case {
        uint32_t opcode;
        uint32_t expanded;
        int sources;
        bool negate1;
        bool negate2;
        uint32_t literal2;  // 0: source 2 stays the instruction's own
        uint32_t literal3;
        int shift;
    };
    // OP_DUP1 turns into (-a * 1.0 + 0.5) with shift code 1, a doubling, which is 1 - 2a: for a =
    // 0.25 the sum is 0.25 and the result 0.5. OP_DUP2 becomes a - b, OP_DUP2B becomes a + b, and
    // OP_DUP1B becomes -a + 1.0.
    const Case cases[] = {
        {OP_DUP1, OP_MULADD_V, 3, true, false, FLOAT_ONE, FLOAT_HALF, 1},
        {OP_DUP2, OP_ADD_V, 2, false, true, 0, 0, 0},
        {OP_DUP2B, OP_ADD_V, 2, false, false, 0, 0, 0},
        {OP_DUP1B, OP_ADD_V, 2, true, false, FLOAT_ONE, 0, 0},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* in = emit(k.opcode);
        link(in, 1, a);
        // The forms with a single source have no slot for b; their second operand is the literal
        // that the expansion adds.
        if (in->srcCount >= 2) link(in, 2, b);
        // The destination kind and the needed flag are set to values the expansion has to replace.
        // Afterwards the destination is an R register numbered by the instruction's id, and the
        // first flag word holds the live flag alone.
        in->operand(0).kind = REGTYPE_PSB;
        in->flags[0] |= INSTR_NEEDED;
        expandModifierOpcode(*in, context);
        EXPECT_EQ(in->opcode(), k.expanded);
        ASSERT_EQ(in->srcCount, k.sources);
        EXPECT_EQ(in->operand(1).definition, a);
        EXPECT_EQ(in->operand(1).negated(), k.negate1);
        EXPECT_EQ(in->operand(2).negated(), k.negate2);
        if (k.literal2 != 0) {
            EXPECT_EQ(singleLiteral(in, 2), k.literal2);
        } else {
            EXPECT_EQ(in->operand(2).definition, b);
        }
        if (k.literal3 != 0) {
            EXPECT_EQ(singleLiteral(in, 3), k.literal3);
        }
        EXPECT_EQ(in->outputShift, k.shift);
        EXPECT_EQ(in->operand(0).kind, uint32_t{REGTYPE_R});
        EXPECT_EQ(in->operand(0).number, in->id);
        EXPECT_EQ(in->flags[0], INSTR_LIVE);
        expectUseCountsConsistent();
    }
    // Any other opcode stays.
    IrInstruction* add = op(OP_ADD_V, {leaf(), leaf()});
    expandModifierOpcode(*add, context);
    EXPECT_EQ(add->opcode(), uint32_t{OP_ADD_V});
}

// overwriteWithInstruction --------------------------------------------------------

TEST_F(IrRewriteHelpersTest, OverwriteTakesTheOtherInstructionInPlace) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* other = op(OP_ADD_V, {a, b});
    other->operand(1).setFlags(OPERAND_NEGATE, true);
    // The move is the only reader of the add. Overwriting it with a copy of the add removes that
    // read, so the add dies, while a and b are now read by the instruction that used to be the
    // move.
    IrInstruction* move = op(OP_MOV, {other});
    IrInstruction* e = exportValue(move);
    // The id and the destination number have to survive the overwrite: the export refers to this
    // instruction as its definition and must go on reading the same register.
    const int32_t id = move->id;
    expectMeaningKeptOnWords(ruleInputWords(),
                             [&] { overwriteWithInstruction(*move, *other, context); });
    EXPECT_EQ(move->id, id);
    EXPECT_EQ(move->opcode(), uint32_t{OP_ADD_V});
    EXPECT_EQ(move->operand(0).number, id);
    EXPECT_TRUE(move->operand(1).negated());
    EXPECT_EQ(e->operand(1).definition, move);
    EXPECT_FALSE(other->isLive());
    EXPECT_EQ(move->useCount(*program), 1);
}

TEST_F(IrRewriteHelpersTest, OverwriteKeepsAnOtherInstructionMarkedKeep) {
    IrInstruction* a = leaf();
    IrInstruction* other = op(OP_FRAC_V, {a});
    // With this flag the other instruction stays live after being copied, so it keeps its own read
    // of a. The overwritten move adds a second read, which is why a ends with two uses.
    other->flags[0] |= INSTR_KEEP;
    IrInstruction* move = op(OP_MOV, {leaf()});
    exportValue(move);
    exportValue(other, 1);
    overwriteWithInstruction(*move, *other, context);
    EXPECT_TRUE(other->isLive());
    EXPECT_EQ(a->useCount(*program), 2);
    expectUseCountsConsistent();
    verify();
}

// Select to conditional move --------------------------------------------------------

// Whether the conditional move's test holds for condition word c.
bool conditionalMoveHolds(uint32_t opcode, uint32_t c) {
    // The tests are made on the float value, so -0.0 counts as zero: OP_171 and OP_172 hold for
    // it, OP_173 and OP_174 do not. A NaN fails the first three tests and passes only the
    // inequality of OP_174.
    const float f = floatOf(c);
    switch (opcode) {
        case OP_171: return f == 0.0f;
        case OP_172: return f >= 0.0f;
        case OP_173: return f > 0.0f;
        case OP_174: return f != 0.0f;
        default: ADD_FAILURE(); return false;
    }
}

TEST_F(IrRewriteHelpersTest, SelectBecomesTheConditionalMoveOfTheTable) {
    struct Case {
        uint32_t select;
        int kept;
        uint32_t move;
        bool flipped;
    };
    // Keeping source 3 lets the move use the select's own test. Keeping source 2 needs the
    // opposite test, because now the other arm is moved. For equality that is OP_174. For c >= 0
    // the opposite is c < 0, written as -c > 0, hence OP_173 with the condition's negate flipped;
    // for c > 0 it is -c >= 0, hence OP_172.
    const Case cases[] = {
        {OP_CNDE_V, 3, OP_171, false},   {OP_CNDE_V, 2, OP_174, false},
        {OP_CNDGTE_V, 3, OP_172, false}, {OP_CNDGTE_V, 2, OP_173, true},
        {OP_CNDGT_V, 3, OP_173, false},  {OP_CNDGT_V, 2, OP_172, true},
    };
    for (const Case& k : cases) {
        for (bool negated : {false, true}) {
            newProgram();
            IrInstruction* c = leaf();
            IrInstruction* a = leaf();
            IrInstruction* b = leaf();
            IrInstruction* select = op(k.select, {c, a, b});
            select->operand(1).setFlags(OPERAND_NEGATE, negated);
            select->operand(1).selector = sw(1, 0, 3, 2);
            // Only the arm to be moved gets a swizzle. The kept arm must be a whole register in
            // its own component order, or the conversion is refused.
            select->operand(k.kept == 2 ? 3 : 2).selector = sw(3, 3, 0, 1);
            select->saturate = 1;
            select->outputShift = 0;
            exportValue(select);
            const std::vector<InterpreterResult> before = runTable();
            const int32_t uses = select->useCount(*program);
            ASSERT_TRUE(convertSelectToConditionalMove(*select, k.kept, context));
            EXPECT_EQ(select->opcode(), k.move);
            ASSERT_EQ(select->srcCount, 3);
            EXPECT_EQ(select->operand(1).definition, c);
            // The flip toggles whatever negate the condition already had, so a negated condition
            // that is flipped comes out plain. Setting the flag outright would be wrong for those
            // cases.
            EXPECT_EQ(select->operand(1).negated(), negated != k.flipped);
            EXPECT_EQ(select->operand(1).selector, sw(1, 0, 3, 2));
            EXPECT_EQ(select->operand(2).definition, k.kept == 2 ? b : a);
            EXPECT_EQ(select->operand(2).selector, sw(3, 3, 0, 1));
            // The kept arm ends in source 3 whichever arm it was, with the identity swizzle; the
            // moved arm takes source 2 along with its own swizzle.
            EXPECT_EQ(select->operand(3).definition, k.kept == 2 ? a : b);
            EXPECT_EQ(select->operand(3).selector, SWIZZLE_IDENTITY);
            EXPECT_EQ(select->saturate, 1);
            EXPECT_EQ(select->useCount(*program), uses);
            expectUseCountsConsistent();
            verify();
            // The values: leaf k of row r as runTable gives them, the move
            // decided by the model, saturate applied as the select did.
            const std::vector<uint32_t>& words = ruleInputWords();
            for (size_t row = 0; row < words.size(); ++row) {
                // The component's word is found at row + 3 * leaf + component, wrapped round the
                // table. The leaves are c = 0, a = 1 and b = 2 in order of creation, so in row 0
                // component y of b is word 7, provided the table is longer than that.
                auto leafWord = [&](int leafIndex, int comp) {
                    return words[(row + 3 * leafIndex + comp) % words.size()];
                };
                for (int comp = 0; comp < 4; ++comp) {
                    // The condition is read through its swizzle: component x of the result looks
                    // at y of c. The negate is taken from the converted instruction, so the word
                    // tested already includes the flip.
                    uint32_t cond = leafWord(0, selectorByte(sw(1, 0, 3, 2), comp));
                    if (select->operand(1).negated()) cond ^= SIGN_BIT;
                    const int movedLeaf = k.kept == 2 ? 2 : 1;
                    const int keptLeaf = k.kept == 2 ? 1 : 2;
                    const uint32_t moved = leafWord(movedLeaf, selectorByte(sw(3, 3, 0, 1), comp));
                    const uint32_t keptWord = leafWord(keptLeaf, comp);
                    const uint32_t raw = conditionalMoveHolds(k.move, cond) ? moved : keptWord;
                    const uint32_t expected = applySaturate(*select, raw);
                    ASSERT_EQ(before[row].outputs.size(), 1u);
                    const uint32_t was = before[row].outputs[0].value.words[comp];
                    // A NaN condition of 36 or 37 with the second arm kept:
                    // the select took arm 3, the move keeps arm 2.
                    const bool nanCondition = isNaNWord(cond);
                    // Only the flipped moves are excused. The others are compared for NaN
                    // conditions as well: with arm 2 of an equality select kept, OP_174 holds for
                    // NaN and moves b, which is the arm the select took.
                    if (nanCondition && k.flipped) continue;
                    EXPECT_EQ(expected, was) << "opcode " << k.select << " kept " << k.kept
                                             << " row " << row << " component " << comp;
                }
            }
        }
    }
}

TEST_F(IrRewriteHelpersTest, FlippedMovesDifferFromTheSelectOnlyForANaNCondition) {
    // 36 (c >= 0 ? a : b) with a kept: 173 moves b when -c > 0. For NaN the
    // select gives b, the move keeps a.
    EXPECT_FALSE(floatOf(QNAN) >= 0.0f);
    // Negating a NaN changes its sign bit and leaves it a NaN, so the select's test and the
    // flipped test are both false. A failed select test means the second arm's value is not taken,
    // while a failed move test means that it stays.
    EXPECT_FALSE(conditionalMoveHolds(OP_173, QNAN ^ SIGN_BIT));
    EXPECT_FALSE(floatOf(QNAN) > 0.0f);
    EXPECT_FALSE(conditionalMoveHolds(OP_172, QNAN ^ SIGN_BIT));
    // Both zeros agree: 36 takes a, 173 keeps a.
    for (uint32_t z : {FLOAT_ZERO, NEG_ZERO}) {
        EXPECT_TRUE(floatOf(z) >= 0.0f);
        EXPECT_FALSE(conditionalMoveHolds(OP_173, z ^ SIGN_BIT));
    }
}

TEST_F(IrRewriteHelpersTest, SelectWhoseKeptArmIsNotAWholeRegisterStays) {
    struct Case {
        const char* what;
        bool negate;
        bool abs;
        uint32_t swizzle;
        bool previous;  // a previous value of another definition
    };
    // A conditional move leaves its third source untouched where the test fails, so that source
    // must be the plain register. A negate, an abs or a reordering would need an operation that
    // the move does not perform on it.
    const Case cases[] = {
        {"negated kept arm", true, false, SWIZZLE_IDENTITY, false},
        {"abs kept arm", false, true, SWIZZLE_IDENTITY, false},
        {"kept arm moves components", false, false, sw(1, 0, 2, 3), false},
        {"previous value of another definition", false, false, SWIZZLE_IDENTITY, true},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* select = op(OP_CNDGT_V, {leaf(), a, b});
        select->operand(3).setFlags(OPERAND_NEGATE, k.negate);
        select->operand(3).setFlags(OPERAND_ABS, k.abs);
        select->operand(3).selector = k.swizzle;
        if (k.previous) {
            // Writing x alone makes the other channels come from a, while the arm to be kept is b.
            // One destination register cannot start out holding both, so the conversion has to
            // refuse.
            select->operand(0).selector = WRITE_MASK_X;
            select->setPreviousValueOperand(a, true, context).selector = SWIZZLE_IDENTITY;
        }
        EXPECT_FALSE(convertSelectToConditionalMove(*select, 3, context)) << k.what;
        EXPECT_EQ(select->opcode(), uint32_t{OP_CNDGT_V}) << k.what;
    }
}

TEST_F(IrRewriteHelpersTest, SelectWithThePreviousValueOfItsKeptArmConverts) {
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* select = op(OP_CNDE_V, {leaf(), a, b});
    select->operand(0).selector = WRITE_MASK_X;
    // The previous value is the kept arm itself, so the select reads b twice and has four sources.
    // After the conversion source 3 serves both purposes: the extra operand goes away, leaving
    // three sources and one use of b.
    select->setPreviousValueOperand(b, true, context).selector = SWIZZLE_IDENTITY;
    exportValue(select);
    ASSERT_TRUE(convertSelectToConditionalMove(*select, 3, context));
    EXPECT_EQ(select->opcode(), uint32_t{OP_171});
    EXPECT_FALSE(select->hasPreviousValue());
    ASSERT_EQ(select->srcCount, 3);
    EXPECT_EQ(select->operand(3).definition, b);
    EXPECT_EQ(b->useCount(*program), 1);
    expectUseCountsConsistent();
}

// rewriteCompareByKind ---------------------------------------------------------------

TEST_F(IrRewriteHelpersTest, IfCompareBecomesTheSetOnCompareOfItsKind) {
    struct Case {
        uint32_t kind;
        uint32_t opcode;
        bool swapped;
    };
    // Kinds 0 to 3 are equal, not equal, greater and greater or equal. Less-than has no opcode of
    // its own here: kind 4 turns a < b into b > a, and kind 5 turns a <= b into b >= a, by
    // exchanging the sources.
    const Case cases[] = {
        {0, OP_SETE_V, false},   {1, OP_SETNE_V, false}, {2, OP_SETGT_V, false},
        {3, OP_SETGTE_V, false}, {4, OP_SETGT_V, true},  {5, OP_SETGTE_V, true},
        {6, OP_205, false},      {7, OP_210, false},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* b = leaf();
        IrInstruction* condition = IrInstruction::create(OP_IF_CMP, context);
        IfHeaderBlock* header = IfHeaderBlock::create(condition, nullptr, nullptr, context);
        link(condition, 1, a, SWIZZLE_YYYY);
        link(condition, 2, b, SWIZZLE_ZZZZ);
        // The negate and the two different swizzles mark the sources, so an exchange that moved
        // only the definitions would be caught. With kind 4 the negate and the zzzz swizzle must
        // turn up on source 1.
        condition->operand(2).setFlags(OPERAND_NEGATE, true);
        condition->perChannel[0] = k.kind;
        const int32_t id = condition->id;
        const int32_t count = program->transformCounters[COUNT_COMPARE_REWRITTEN];
        ASSERT_TRUE(rewriteCompareByKind(*condition, context));
        EXPECT_EQ(program->transformCounters[COUNT_COMPARE_REWRITTEN], count + 1);
        // The rewrite takes the condition away from its header and unlinks it, leaving the block
        // without a condition. The caller has to put the compare back into a block and deal with
        // the header.
        EXPECT_EQ(header->condition, nullptr);
        EXPECT_FALSE(condition->isLinked());
        EXPECT_EQ(condition->id, id);
        EXPECT_EQ(condition->opcode(), k.opcode);
        EXPECT_EQ(condition->operand(0).kind, uint32_t{REGTYPE_R});
        EXPECT_EQ(condition->operand(0).number, id);
        EXPECT_EQ(condition->operand(0).selector, WRITE_MASK_X);
        ASSERT_EQ(condition->srcCount, 2);
        EXPECT_EQ(condition->operand(1).definition, k.swapped ? b : a);
        EXPECT_EQ(condition->operand(2).definition, k.swapped ? a : b);
        EXPECT_EQ(condition->operand(k.swapped ? 1 : 2).negated(), true);
        EXPECT_EQ(condition->operand(1).selector, k.swapped ? SWIZZLE_ZZZZ : SWIZZLE_YYYY);
        // Placed again, the compare gives 1.0 exactly when the if took its
        // then-branch (float kinds; the interpreter evaluates 38-41).
        if (k.kind > 5) continue;
        // The instruction is in no block at this point, so it has to be placed before an export
        // can read its result. It goes in front of the body's end marker.
        moveInstructionBefore(*condition, *body->endMarker());
        exportValue(condition);
        expectUseCountsConsistent();
        const std::vector<InterpreterResult> results = runTable();
        const std::vector<uint32_t>& words = ruleInputWords();
        for (size_t row = 0; row < words.size(); ++row) {
            ASSERT_TRUE(results[row].ok) << results[row].error;
            // Source a is leaf 0 read at y, giving word row + 1. Source b is leaf 1 read at z,
            // giving word row + 3 + 2 with its sign flipped by the negate. Both are taken in the
            // original order, since evaluateCompareKind expects the kind's own operand order and
            // not the exchanged one.
            const uint32_t x = words[(row + 1) % words.size()];
            const uint32_t y = words[(row + 3 + 2) % words.size()] ^ SIGN_BIT;
            const bool holds = evaluateCompareKind(static_cast<int>(k.kind), x, y);
            EXPECT_EQ(results[row].outputs.at(0).value.words[0], holds ? FLOAT_ONE : FLOAT_ZERO)
                << "kind " << k.kind << " row " << row;
        }
    }
}

TEST_F(IrRewriteHelpersTest, OnlyTheTwoSourceIfConditionIsRewritten) {
    IrInstruction* condition = op(OP_IF, {leaf()});
    // A valid compare kind is stored so that the refusal can only come from the instruction being
    // the one-source condition.
    condition->perChannel[0] = 2;
    EXPECT_FALSE(rewriteCompareByKind(*condition, context));
    EXPECT_EQ(condition->opcode(), uint32_t{OP_IF});
}

// Phi to select or move ------------------------------------------------------------

class PhiConversionTest : public IrRewriteHelpersTest {
protected:
    // if (c.x != 0) then phi takes a, else b; the footer exports the phi.
    void build(IrInstruction* condition) {
        a = leaf();
        b = leaf();
        IrInstruction* test = IrInstruction::create(OP_IF, context);
        header = IfHeaderBlock::create(test, nullptr, nullptr, context);
        Block* thenBlock = header->thenBlock;
        // The header comes with its then-block and footer. The else-block is made here, so it has
        // to be stored in the header and given its own edge from it.
        Block* elseBlock = Block::create(context);
        header->elseBlock = elseBlock;
        header->addEdge(elseBlock);
        Block* footer = header->footer;
        program->insertBlockAfter(body, header);
        program->insertBlockAfter(header, thenBlock);
        program->insertBlockAfter(thenBlock, elseBlock);
        program->insertBlockAfter(elseBlock, footer);
        // The body used to run straight to the exit. That edge has to go before the header takes
        // its place, or the exit would stay reachable around the branch.
        body->removeEdge(program->exit);
        body->addEdge(header);
        // The then-block is joined to the footer before the else-block, in the same order as the
        // phi's sources: source 1 is the then-value a and source 2 the else-value b.
        thenBlock->addEdge(footer);
        elseBlock->addEdge(footer);
        footer->addEdge(program->exit);
        link(test, 1, condition, SWIZZLE_XXXX);
        test->perChannel[0] = 1;  // not equal to zero
        phi = footer->appendInstruction(IrInstruction::create(OP_PHI, context));
        phi->operand(0).kind = REGTYPE_R;
        phi->operand(0).number = phi->id;
        phi->srcCount = 2;
        // The arms get different swizzles so that the tests can tell from the converted
        // instruction that each swizzle travelled with its own arm.
        link(phi, 1, a, sw(1, 1, 0, 3));
        link(phi, 2, b, sw(2, 0, 0, 1));
        phi->flags[0] |= INSTR_NEEDED;
        exportIn(footer, phi, 0);
    }
    IrInstruction* a = nullptr;
    IrInstruction* b = nullptr;
    IrInstruction* phi = nullptr;
    IfHeaderBlock* header = nullptr;
};

TEST_F(PhiConversionTest, PhiOnAValueBecomesASelectOfTheCondition) {
    IrInstruction* c = leaf();
    build(c);
    const int32_t id = phi->id;
    const int32_t count = program->transformCounters[COUNT_PHI_TO_SELECT];
    expectMeaningKeptOnWords(ruleInputWords(), [&] {
        // The phi's successor is noted before the conversion, and the result is then moved in
        // front of it. This restores the phi's place in the footer, ahead of the export that reads
        // it.
        IrInstruction* next = IrInstruction::fromNode(phi->next);
        convertToSelectOrMove(*phi, c, SWIZZLE_XXXX, context);
        moveInstructionBefore(*phi, *next);
    });
    EXPECT_EQ(program->transformCounters[COUNT_PHI_TO_SELECT], count + 1);
    EXPECT_EQ(phi->id, id);
    // The select tests for equality with zero, the opposite of the branch's test, so the arms
    // change places: c.x = 0 selects b and c.x = 3 selects a. NaN agrees as well, because it is
    // not equal to zero and takes a both ways.
    EXPECT_EQ(phi->opcode(), uint32_t{OP_CNDE_V});
    EXPECT_EQ(phi->operand(1).definition, c);
    EXPECT_EQ(phi->operand(2).definition, b);
    EXPECT_EQ(phi->operand(2).selector, sw(2, 0, 0, 1));
    EXPECT_EQ(phi->operand(3).definition, a);
    EXPECT_TRUE(isMarkedNeeded(*phi));
    EXPECT_EQ(phi->operand(0).number, id);
}

TEST_F(PhiConversionTest, PhiOnALiteralBecomesAMoveOfTheArmTaken) {
    struct Case {
        float x;
        bool first;
    };
    // The branch asks whether x differs from zero, so -0.0 takes the second arm like 0.0, and NaN
    // takes the first because it compares unequal to everything.
    const Case cases[] = {{3.0f, true}, {0.0f, false}, {-0.0f, false}, {floatOf(QNAN), true}};
    for (const Case& k : cases) {
        newProgram();
        // The other components are 1.0, so in the two zero cases a conversion that looked at the
        // wrong component would choose the first arm and fail.
        IrInstruction* c = floatLiteral(k.x, 1.0f, 1.0f, 1.0f);
        build(c);
        const int32_t count = program->transformCounters[COUNT_PHI_TO_MOVE];
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            IrInstruction* next = IrInstruction::fromNode(phi->next);
            convertToSelectOrMove(*phi, c, SWIZZLE_XXXX, context);
            moveInstructionBefore(*phi, *next);
        });
        EXPECT_EQ(program->transformCounters[COUNT_PHI_TO_MOVE], count + 1);
        EXPECT_EQ(phi->opcode(), uint32_t{OP_MOV});
        ASSERT_EQ(phi->srcCount, 1);
        EXPECT_EQ(phi->operand(1).definition, k.first ? a : b);
        EXPECT_EQ(phi->operand(1).selector, k.first ? sw(1, 1, 0, 3) : sw(2, 0, 0, 1));
        // The arm not taken must lose its use, or it would be kept alive by an instruction that no
        // longer reads it.
        EXPECT_EQ((k.first ? b : a)->useCount(*program), 0);
    }
}

// neutralOperandValue and the sign rule ------------------------------------------------

TEST_F(IrRewriteHelpersTest, NeutralValuesOfTheTextsWorkedCases) {
    struct Case {
        uint32_t opcode;
        bool negate1, negate3;
        int n;
        uint32_t expected;
    };
    const uint32_t v = bitsOf(5.0f);
    // The neutral values are what the sources must hold for the instruction to yield v = 5.0. An
    // add uses 5.0 + -0.0 and a multiply 5.0 * 1.0. A multiply-add uses 0 * 0 + 5.0, but with its
    // third source negated the value goes through the first factor instead: 5.0 * 1.0 - 0. Maximum
    // and minimum get v on both sides. Fraction just passes v along, which is right only for
    // zeros.
    const Case cases[] = {
        {OP_ADD_V, false, false, 1, v},
        {OP_ADD_V, false, false, 2, NEG_ZERO},   // v + (-0.0) keeps v = -0.0 too
        {OP_ADD_V, true, false, 1, FLOAT_ZERO},  // presented as -0.0
        {OP_ADD_V, true, false, 2, v},
        {OP_MUL_V, false, false, 1, v},
        {OP_MUL_V, false, false, 2, FLOAT_ONE},
        {OP_MULADD_V, false, false, 1, FLOAT_ZERO},
        {OP_MULADD_V, false, false, 2, FLOAT_ZERO},
        {OP_MULADD_V, false, false, 3, v},
        {OP_MULADD_V, false, true, 1, v},
        {OP_MULADD_V, false, true, 2, FLOAT_ONE},
        {OP_MULADD_V, false, true, 3, FLOAT_ZERO},
        {OP_MULADD_V, false, false, 4, NO_NEUTRAL_VALUE},
        {OP_FRAC_V, false, false, 1, v},
        {OP_MAX_V, false, false, 2, v},
        {OP_MIN_V, false, false, 1, v},
        {OP_MOV, false, false, 1, v},
        {OP_SETGT_V, false, false, 1, NO_NEUTRAL_VALUE},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* d = k.opcode == OP_MULADD_V ? op(k.opcode, {leaf(), leaf(), leaf()})
                                                   : op(k.opcode, {leaf(), leaf()});
        d->operand(1).setFlags(OPERAND_NEGATE, k.negate1);
        d->operand(3).setFlags(OPERAND_NEGATE, k.negate3);
        EXPECT_EQ(neutralOperandValue(*d, k.n, v), k.expected)
            << "opcode " << k.opcode << " source " << k.n;
    }
}

TEST_F(IrRewriteHelpersTest, NeutralValuesMakeTheDefinitionYieldTheValue) {
    // Every opcode and modifier combination, every value of the table: the
    // definition evaluated on its neutral operand values gives the value.
    // Exceptions by design (sign of a zero only): the multiplies give +0.0
    // for any zero factor, and fraction of -0.0 is +0.0, so a -0.0 pushed
    // through multiply, multiply-add or fraction arrives as +0.0; an abs
    // operand presents a filler -0.0 as +0.0.
    const uint32_t opcodes[] = {OP_ADD_V, OP_MUL_V, OP_MULADD_V, OP_FRAC_V,
                                OP_MAX_V, OP_MIN_V, OP_MOV};
    for (uint32_t opcode : opcodes) {
        // Two bits describe each source: for source i, bit 2i - 2 is negate and bit 2i - 1 is abs.
        // The value 6, for instance, sets abs on source 1 and negate on source 2.
        for (uint32_t modifiers = 0; modifiers < 64; ++modifiers) {
            newProgram();
            IrInstruction* d = op(opcode, {leaf(), leaf(), leaf()});
            const int sources = d->srcCount;
            for (int i = 1; i <= sources; ++i) {
                d->operand(i).setFlags(OPERAND_NEGATE, ((modifiers >> (2 * i - 2)) & 1) != 0);
                d->operand(i).setFlags(OPERAND_ABS, ((modifiers >> (2 * i - 1)) & 1) != 0);
            }
            // Bits beyond the last source would only repeat earlier combinations. With two sources
            // the values 0 to 15 are tried, with one source 0 to 3.
            if (modifiers >= (1u << (2 * sources))) continue;
            for (uint32_t v : ruleInputWords()) {
                uint32_t record[4] = {0, 0, 0, 0};
                bool possible = true;
                bool anyAbs = false;
                for (int i = 1; i <= sources; ++i) {
                    const uint32_t w = neutralOperandValue(*d, i, v);
                    if (w == NO_NEUTRAL_VALUE) possible = false;
                    anyAbs |= d->operand(i).absolute();
                    // The record holds the word as the operation sees it, after the modifiers. Abs
                    // comes first and negate second, so a source with both flags presents -|w|;
                    // the opposite order would lose the sign.
                    record[i] = applyNegateModifier(*d, i, applyAbsModifier(*d, i, w));
                }
                if (!possible) {
                    // Only a value carried through abs with the other sign
                    // than the negate flag gives is refused.
                    EXPECT_TRUE(anyAbs) << "opcode " << opcode;
                    continue;
                }
                uint32_t result = 0;
                ASSERT_TRUE(evaluateComponent(*d->descriptor, &result, record, context));
                // The exception needs both words to be zeros, of whatever sign. A zero that comes
                // out as any other number is still reported, also for the opcodes on the list.
                const bool zeroSign = isZeroWord(v) && isZeroWord(result);
                const bool designed = zeroSign && (opcode == OP_MUL_V || opcode == OP_MULADD_V ||
                                                   opcode == OP_FRAC_V || anyAbs);
                if (opcode == OP_FRAC_V && !isZeroWord(v)) continue;  // fraction only for zeros
                if (designed) continue;
                EXPECT_EQ(result, v) << "opcode " << opcode << " modifiers " << modifiers
                                     << " value " << std::hex << v;
            }
        }
    }
}

TEST_F(IrRewriteHelpersTest, TheTextsAddNeutralValuesLoseBothNegatedSources) {
    // -(0) + -(v) = -v: giving source 2 the value itself (as a rule that
    // ignores source 2's negate would) yields the negated value.
    IrInstruction* d = op(OP_ADD_V, {leaf(), leaf()});
    d->operand(1).setFlags(OPERAND_NEGATE, true);
    d->operand(2).setFlags(OPERAND_NEGATE, true);
    const uint32_t v = bitsOf(5.0f);
    uint32_t naive = 0;
    // The record takes words as the add sees them, with the negates already applied by the sign
    // flips: -0.0 plus -5.0 gives -5.0.
    const uint32_t naiveRecord[4] = {0, FLOAT_ZERO ^ SIGN_BIT, v ^ SIGN_BIT, 0};
    ASSERT_TRUE(evaluateComponent(*d->descriptor, &naive, naiveRecord, context));
    EXPECT_EQ(naive, v ^ SIGN_BIT);
    uint32_t sound = 0;
    // With source 1 holding a zero, source 2 has to hold -5.0, which its negate turns back into
    // 5.0. The neutral value must therefore take the negate of the carrying source into account.
    const uint32_t soundRecord[4] = {0, neutralOperandValue(*d, 1, v) ^ SIGN_BIT,
                                     neutralOperandValue(*d, 2, v) ^ SIGN_BIT, 0};
    ASSERT_TRUE(evaluateComponent(*d->descriptor, &sound, soundRecord, context));
    EXPECT_EQ(sound, v);
    // v + (+0.0) turns -0.0 into +0.0; v + (-0.0) keeps it.
    IrInstruction* plain = op(OP_ADD_V, {leaf(), leaf()});
    uint32_t kept = 0;
    const uint32_t keptRecord[4] = {0, NEG_ZERO, neutralOperandValue(*plain, 2, NEG_ZERO), 0};
    ASSERT_TRUE(evaluateComponent(*plain->descriptor, &kept, keptRecord, context));
    EXPECT_EQ(kept, NEG_ZERO);
}

TEST_F(IrRewriteHelpersTest, SignRuleFollowsTheNegateFlags) {
    struct Case {
        uint32_t opcode;
        bool n1, n2, n3;
        bool allowed;
    };
    // An add is refused only when both sources are negated, since then neither can carry the value
    // with its sign. A multiply needs equal negates on its factors so that the signs cancel. A
    // multiply-add with a plain third source carries the value there, whatever the factors' flags;
    // with a negated third source it falls back on the factors and needs their negates to match.
    // The other opcodes listed are refused outright.
    const Case cases[] = {
        {OP_ADD_V, false, false, false, true},   {OP_ADD_V, true, false, false, true},
        {OP_ADD_V, false, true, false, true},    {OP_ADD_V, true, true, false, false},
        {OP_MUL_V, false, false, false, true},   {OP_MUL_V, true, true, false, true},
        {OP_MUL_V, true, false, false, false},   {OP_MULADD_V, true, false, false, true},
        {OP_MULADD_V, true, false, true, false}, {OP_MULADD_V, false, true, true, false},
        {OP_MULADD_V, true, true, true, true},   {OP_MULADD_V, false, false, true, true},
        {OP_MAX_V, false, false, false, false},  {OP_MOV, false, false, false, false},
        {OP_FRAC_V, false, false, false, false},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* d = op(k.opcode, {leaf(), leaf(), leaf()});
        d->operand(1).setFlags(OPERAND_NEGATE, k.n1);
        d->operand(2).setFlags(OPERAND_NEGATE, k.n2);
        d->operand(3).setFlags(OPERAND_NEGATE, k.n3);
        EXPECT_EQ(signRuleAllowsMixPush(*d), k.allowed)
            << "opcode " << k.opcode << " " << k.n1 << k.n2 << k.n3;
    }
}

// findLiteralSourceWithValue and lookThroughMix -------------------------------------

TEST_F(IrRewriteHelpersTest, LiteralSourceIsFoundByExactBits) {
    IrInstruction* a = leaf();
    IrInstruction* lit = floatLiteral(0.0f, -0.0f, 2.0f, 3.0f);
    IrInstruction* m =
        mix(maskOf(true, true, true, false), {{a, sw(0, -1, -1, -1)}, {lit, sw(-1, 1, 2, 3)}});
    struct Case {
        uint32_t value;
        int source;
        int component;
    };
    // The MIX reads y, z and w of the literal but does not write w. The +0.0 in x is not read at
    // all, and -0.0 must not pass for it although the two are equal as floats. When nothing is
    // found the source is 0 and the component keeps its starting -1.
    const Case cases[] = {
        {bitsOf(2.0f), 2, 2},
        {NEG_ZERO, 2, 1},
        {FLOAT_ZERO, 0, -1},
        {bitsOf(3.0f), 0, -1},  // only an unwritten component holds 3.0
    };
    for (const Case& k : cases) {
        int component = -1;
        EXPECT_EQ(findLiteralSourceWithValue(*m, k.value, &component), k.source);
        EXPECT_EQ(component, k.component);
    }
}

TEST_F(IrRewriteHelpersTest, LookingThroughAMixReadsTheSourceThatSuppliesTheComponent) {
    struct Case {
        int written;     // the component the reader writes
        uint32_t reads;  // the reader's swizzle on the MIX
        bool fromLiteral;
    };
    const Case cases[] = {
        {0, SWIZZLE_XXXX, false}, {1, sw(-1, 2, -1, -1), true}, {3, SWIZZLE_YYYY, false}};
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* a = leaf();
        IrInstruction* lit = floatLiteral(7.0f, 8.0f, 9.0f, 10.0f);
        // The MIX takes x from a.z, y from a.w and z from the literal's y, which is 8.0. A reader
        // that writes y and reads the MIX at z must therefore end up on the literal, while one
        // that writes w and reads y must end up on a.w.
        IrInstruction* m =
            mix(maskOf(true, true, true, false), {{a, sw(2, 3, -1, -1)}, {lit, sw(-1, -1, 1, -1)}});
        IrInstruction* reader = op(OP_FRAC_V, {m});
        reader->operand(0).selector = SINGLE_CHANNEL_MASKS[k.written];
        reader->operand(1).selector = k.reads;
        exportValue(reader, 0, REPLICATE_SWIZZLES[k.written]);
        expectMeaningKeptOnWords(ruleInputWords(), [&] {
            // The call points the operand at the supplying source but only returns the matching
            // swizzle. The caller has to store it, since the old swizzle names positions of the
            // MIX and would pick the wrong component of the new definition.
            const uint32_t s = lookThroughMix(*reader, 1, context);
            reader->operand(1).selector = s;
        });
        EXPECT_EQ(reader->operand(1).definition, k.fromLiteral ? lit : a);
        // The reader was the only one using the MIX, so redirecting it leaves the MIX dead.
        EXPECT_FALSE(m->isLive());
    }
}

TEST_F(IrRewriteHelpersTest, LookingThroughSomethingElseAnswersTheOwnSwizzle) {
    IrInstruction* a = leaf();
    IrInstruction* reader = op(OP_FRAC_V, {a});
    reader->operand(0).selector = WRITE_MASK_X;
    reader->operand(1).selector = SWIZZLE_ZZZZ;
    // For a definition that is not a MIX the answer is the swizzle already in place, so a caller
    // may store the result without asking first which case it had.
    EXPECT_EQ(lookThroughMix(*reader, 1, context), SWIZZLE_ZZZZ);
    EXPECT_EQ(reader->operand(1).definition, a);
}

// mergeMixIntoMix ------------------------------------------------------------------

TEST_F(IrRewriteHelpersTest, MergedMixReadsTheInnerValueAndLiterals) {
    IrInstruction* s = leaf();
    IrInstruction* lit = floatLiteral(-0.0f, 4.0f, 5.0f, 6.0f);
    IrInstruction* inner =
        mix(maskOf(true, true, true, true), {{s, sw(3, 2, -1, -1)}, {lit, sw(-1, -1, 0, 1)}});
    IrInstruction* otherLit = floatLiteral(9.0f);
    // Traced through the inner MIX, x is its z, the literal's -0.0; y is its x, which is s.w; z is
    // its y, which is s.z; w is its w, the literal's 4.0. The inner MIX comes first and covers the
    // four components, so 9.0 does not appear in the result.
    IrInstruction* outer = mix(WRITE_MASK_ALL, {{inner, sw(2, 0, 1, 3)}, {otherLit, SWIZZLE_XXXX}});
    exportValue(outer);
    expectMeaningKeptOnWords(ruleInputWords(), [&] { mergeMixIntoMix(*inner, *outer, context); });
    EXPECT_EQ(outer->operand(1).definition, s);
    // Source 1 is now s itself, read only at y and z. The components that the inner MIX took from
    // its literal have to arrive through literal sources of the outer one.
    EXPECT_EQ(outer->operand(1).selector, sw(-1, 3, 2, -1));
    EXPECT_FALSE(inner->isLive());
    EXPECT_EQ(literalAt(outer, 0), NEG_ZERO);
    EXPECT_EQ(literalAt(outer, 3), bitsOf(4.0f));
}

TEST_F(IrRewriteHelpersTest, MergedMixOfInlineLiteralsKeepsOnlyLiteralSources) {
    InlineLiteralTarget target;
    target.properties = t.target.properties;
    context.target = &target;
    IrInstruction* enc = encLiteral(bitsOf(1.0f), NEG_ZERO, bitsOf(0.5f), QNAN);
    IrInstruction* inner = mix(WRITE_MASK_ALL, {{enc, sw(3, 2, 1, 0)}});
    IrInstruction* a = leaf();
    // The inner MIX reverses the literal, so its x, y and w are NaN, 0.5 and 1.0. Both sources
    // name w, and the expected 1.0 is the one from the inner MIX. Source a therefore supplies just
    // z and moves up to be source 1 once the inner MIX is gone.
    IrInstruction* outer = mix(WRITE_MASK_ALL, {{inner, sw(0, 1, -1, 3)}, {a, sw(-1, -1, 2, 0)}});
    exportValue(outer);
    expectMeaningKeptOnWords(ruleInputWords(), [&] { mergeMixIntoMix(*inner, *outer, context); });
    for (int s = 1; s <= outer->srcCount; ++s) EXPECT_NE(outer->operand(s).definition, inner);
    EXPECT_EQ(outer->operand(1).definition, a);
    EXPECT_EQ(literalAt(outer, 0), QNAN);
    EXPECT_EQ(literalAt(outer, 1), bitsOf(0.5f));
    EXPECT_EQ(literalAt(outer, 3), bitsOf(1.0f));
    EXPECT_FALSE(inner->isLive());
    // The replacement target lives on this test's stack, so the context must point back at the
    // fixture's own target before the function ends.
    context.target = &t.target;
}

// Pushing a MIX through its definition -----------------------------------------------

struct PushCase {
    const char* what;
    uint32_t opcode;
    // Source i has its flag at index i - 1. Entries past the opcode's last source are not read.
    bool negate[3];
    std::array<float, 2> literals;  // z and w of the MIX
    bool pushed;
};

class MixPushTest : public IrRewriteHelpersTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(MixPushTest, PushedMixKeepsTheValueOrIsRefused) {
    const PushCase& k = GetParam();
    IrInstruction* d = k.opcode == OP_MULADD_V ? op(k.opcode, {leaf(), leaf(), leaf()})
                       : k.opcode == OP_MOV || k.opcode == OP_FRAC_V
                           ? op(k.opcode, {leaf()})
                           : op(k.opcode, {leaf(), leaf()});
    for (int i = 1; i <= d->srcCount; ++i) {
        d->operand(i).setFlags(OPERAND_NEGATE, k.negate[i - 1]);
        d->operand(i).selector = sw(3, 1, 0, 2);
    }
    // D computes x and w, and the MIX reads both: its x is D.w and its y is D.x, with the two
    // literals at z and w. A computed component left unread would be a reason to refuse the push
    // and would hide the reason the case is about.
    d->operand(0).selector = maskOf(true, false, false, true);
    IrInstruction* lit = floatLiteral(k.literals[0], k.literals[1], 1.0f, 1.0f);
    IrInstruction* m = mix(WRITE_MASK_ALL, {{d, sw(3, 0, -1, -1)}, {lit, sw(-1, -1, 0, 1)}});
    IrInstruction* e = exportValue(m);
    EXPECT_EQ(canPushMixThroughDefinition(*m, context), k.pushed) << k.what;
    if (!k.pushed) {
        // A refused push answers null. The test ends there, since no reader has to be redirected.
        EXPECT_EQ(pushMixThroughDefinition(*m, context), nullptr);
        return;
    }
    // Values: exact, except that a -0.0 literal through a multiply, a
    // multiply-add or a fraction arrives as +0.0 (none is used here).
    expectMeaningKeptOnWords(ruleInputWords(), [&] {
        IrInstruction* pushed = pushMixThroughDefinition(*m, context);
        ASSERT_EQ(pushed, d);
        readerTakes(e, 1, m, d);
    });
    EXPECT_FALSE(m->isLive());
    // D now computes the whole MIX: its former results in the order the MIX wanted, and the
    // literals in the channels it did not write before.
    EXPECT_EQ(d->operand(0).selector, WRITE_MASK_ALL);
    for (int i = 1; i <= d->srcCount; ++i) {
        // Each source of D is now fed by a MIX of its own that does the reordering, so D reads it
        // with the identity swizzle. The negates stay on D, which is why the neutral values put
        // into these MIXes must allow for them.
        EXPECT_EQ(d->operand(i).definition->category(), uint32_t{CATEGORY_MIX});
        EXPECT_EQ(d->operand(i).selector, SWIZZLE_IDENTITY);
        EXPECT_EQ(d->operand(i).negated(), k.negate[i - 1]);
    }
}

const float NAN_F = floatOf(QNAN);
const float INF_F = floatOf(POS_INF);

// Two rules show in the table. A literal other than zero passes only where the sign rule allows
// it, as 3.0 + -0.0 does for an add; one such literal is enough to refuse the pair. Two zeros of
// any sign also pass through fraction, maximum, minimum and move, and through sign combinations
// that would otherwise be refused. The set-on-compare has no neutral value, so even zeros are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixPushTest,
    ::testing::Values(
        PushCase{"add, literals", OP_ADD_V, {false, false, false}, {3.0f, -0.0f}, true},
        PushCase{"add, negated first", OP_ADD_V, {true, false, false}, {-2.5f, INF_F}, true},
        PushCase{"add, both negated, zeros", OP_ADD_V, {true, true, false}, {0.0f, -0.0f}, true},
        PushCase{"add, both negated, literal", OP_ADD_V, {true, true, false}, {1.0f, 0.0f}, false},
        PushCase{"add, NaN literal", OP_ADD_V, {false, true, false}, {NAN_F, 2.0f}, true},
        PushCase{"mul, same negates", OP_MUL_V, {true, true, false}, {3.0f, INF_F}, true},
        PushCase{"mul, different negates", OP_MUL_V, {true, false, false}, {3.0f, 1.0f}, false},
        PushCase{
            "mul, different negates, zeros", OP_MUL_V, {true, false, false}, {0.0f, 0.0f}, true},
        PushCase{"mad, plain", OP_MULADD_V, {false, false, false}, {3.0f, -7.0f}, true},
        PushCase{"mad, third negated", OP_MULADD_V, {false, false, true}, {3.0f, NAN_F}, true},
        PushCase{"mad, third and one factor negated",
                 OP_MULADD_V,
                 {true, false, true},
                 {3.0f, 1.0f},
                 false},
        PushCase{"mad, third and one factor negated, zeros",
                 OP_MULADD_V,
                 {false, true, true},
                 {0.0f, 0.0f},
                 true},
        PushCase{"frac, zeros", OP_FRAC_V, {false, false, false}, {0.0f, 0.0f}, true},
        PushCase{"frac, literal", OP_FRAC_V, {false, false, false}, {0.5f, 0.0f}, false},
        PushCase{"max, zeros", OP_MAX_V, {true, false, false}, {0.0f, -0.0f}, true},
        PushCase{"max, literal", OP_MAX_V, {false, false, false}, {2.0f, 0.0f}, false},
        PushCase{"min, zeros", OP_MIN_V, {false, true, false}, {-0.0f, 0.0f}, true},
        PushCase{"min, literal", OP_MIN_V, {false, false, false}, {0.0f, 2.0f}, false},
        PushCase{"move, zeros", OP_MOV, {true, false, false}, {-0.0f, 0.0f}, true},
        PushCase{"move, literal", OP_MOV, {false, false, false}, {0.0f, 1.0f}, false},
        PushCase{"set, zeros", OP_SETGT_V, {false, false, false}, {0.0f, 0.0f}, false}));

TEST_F(IrRewriteHelpersTest, MixIsNotPushedIntoADefinitionWithAnotherReader) {
    IrInstruction* d = op(OP_ADD_V, {leaf(), leaf()});
    d->operand(0).selector = maskOf(true, true, false, false);
    IrInstruction* lit = floatLiteral(0.0f);
    IrInstruction* m = mix(WRITE_MASK_ALL, {{d, sw(0, 1, -1, -1)}, {lit, sw(-1, -1, 0, 0)}});
    exportValue(m);
    // The push rewrites D in place, changing which channels it computes and in what order. This
    // second export reads D directly and would see different values afterwards.
    exportValue(d, 1);
    EXPECT_FALSE(canPushMixThroughDefinition(*m, context));
    EXPECT_EQ(pushMixThroughDefinition(*m, context), nullptr);
}

TEST_F(IrRewriteHelpersTest, MixIsNotPushedWhenItLeavesAComputedComponentUnread) {
    // The add writes all four channels by default. Putting literals at z and w would overwrite
    // results it computes itself, so the push is refused although nobody else reads them.
    IrInstruction* d = op(OP_ADD_V, {leaf(), leaf()});
    IrInstruction* lit = floatLiteral(0.0f);
    // D computes x, y, z and w; the MIX reads only x and y of it.
    IrInstruction* m = mix(WRITE_MASK_ALL, {{d, sw(0, 1, -1, -1)}, {lit, sw(-1, -1, 0, 0)}});
    exportValue(m);
    EXPECT_FALSE(canPushMixThroughDefinition(*m, context));
}

TEST_F(IrRewriteHelpersTest, MixIsNotPushedPastTheMixLimit) {
    t.limits.push_back({LIMIT_MIX_INSTRUCTIONS, 2});
    IrInstruction* d = op(OP_ADD_V, {leaf(), leaf()});
    d->operand(0).selector = maskOf(true, true, false, false);
    IrInstruction* lit = floatLiteral(0.0f);
    IrInstruction* m = mix(WRITE_MASK_ALL, {{d, sw(0, 1, -1, -1)}, {lit, sw(-1, -1, 0, 0)}});
    exportValue(m);
    EXPECT_FALSE(canPushMixThroughDefinition(*m, context));
    // The push needs one new MIX for each of the add's two sources. With the one already present
    // that makes three, which a limit of 3 admits and a limit of 2 does not.
    t.limits.back().second = 3;
    EXPECT_TRUE(canPushMixThroughDefinition(*m, context));
}

TEST_F(IrRewriteHelpersTest, NonZeroLiteralIsNotPushedThroughAShiftOrSaturate) {
    for (bool saturate : {false, true}) {
        newProgram();
        IrInstruction* d = op(OP_ADD_V, {leaf(), leaf()});
        d->operand(0).selector = maskOf(true, true, false, false);
        // Both operations act on D's result after the add. A pushed 3.0 would leave a doubling as
        // 6.0 and a saturate as 1.0, while the original MIX delivers it unchanged.
        if (saturate)
            d->saturate = 1;
        else
            d->outputShift = 1;
        IrInstruction* lit = floatLiteral(3.0f);
        IrInstruction* m = mix(WRITE_MASK_ALL, {{d, sw(0, 1, -1, -1)}, {lit, sw(-1, -1, 0, 0)}});
        exportValue(m);
        EXPECT_FALSE(canPushMixThroughDefinition(*m, context));
    }
}

TEST_F(IrRewriteHelpersTest, PushThroughDefinitionsWithMixSourcesAndPreviousValues) {
    // D = add(M1, b) writing x and y over the previous value p; M1 is itself
    // a MIX (folded into the new MIX of D's source 1). The outer MIX reads
    // x, y of D, w of D's previous value (kept where it stands) and a
    // literal at z.
    IrInstruction* a = leaf();
    IrInstruction* b = leaf();
    IrInstruction* p = leaf();
    IrInstruction* inner = mix(WRITE_MASK_ALL, {{a, sw(1, 0, 3, 2)}});
    IrInstruction* d = op(OP_ADD_V, {inner, b});
    d->operand(0).selector = maskOf(true, true, false, false);
    d->operand(2).setFlags(OPERAND_NEGATE, true);
    d->setPreviousValueOperand(p, true, context).selector = SWIZZLE_IDENTITY;
    IrInstruction* lit = floatLiteral(-6.0f);
    // The outer MIX takes x from D.y, y from D.x, z from the literal -6.0 and w from D.w, a
    // channel D does not compute and which is therefore p.w. Only source 2 of D is negated, so the
    // literal can travel through source 1.
    IrInstruction* m = mix(WRITE_MASK_ALL, {{d, sw(1, 0, -1, 3)}, {lit, sw(-1, -1, 0, -1)}});
    IrInstruction* e = exportValue(m);
    ASSERT_TRUE(canPushMixThroughDefinition(*m, context));
    expectMeaningKeptOnWords(ruleInputWords(), [&] {
        ASSERT_EQ(pushMixThroughDefinition(*m, context), d);
        readerTakes(e, 1, m, d);
    });
    // Only z is added to the mask. Channel w still comes from the previous value, so that operand
    // has to stay, and writing w as well would cover it.
    EXPECT_EQ(d->operand(0).selector, maskOf(true, true, true, false));
    EXPECT_TRUE(d->hasPreviousValue());
    EXPECT_FALSE(inner->isLive());
    // D's source 1 is the new MIX, and that one reads a directly. The inner MIX has been merged
    // into it and is dead, so no chain of two remains.
    EXPECT_EQ(d->operand(1).definition->operand(1).definition, a);
}

TEST_F(IrRewriteHelpersTest, ModifierDefinitionIsExpandedBeforeThePush) {
    IrInstruction* a = leaf();
    IrInstruction* dup = emit(OP_DUP2);
    link(dup, 1, a);
    link(dup, 2, leaf());
    dup->operand(0).selector = maskOf(true, false, true, false);
    IrInstruction* lit = floatLiteral(0.0f);
    IrInstruction* m = mix(WRITE_MASK_ALL, {{dup, sw(0, -1, 2, -1)}, {lit, sw(-1, 0, -1, 0)}});
    exportValue(m);
    // Asking the question already changes the program: the modifier form is expanded into a + -b
    // before it is judged. A caller cannot count on the definition's opcode being the same after
    // this call, even when no push follows.
    EXPECT_TRUE(canPushMixThroughDefinition(*m, context));
    EXPECT_EQ(dup->opcode(), uint32_t{OP_ADD_V});
    EXPECT_TRUE(dup->operand(2).negated());
}

// Opcode retargeting -------------------------------------------------------------------

TEST_F(IrRewriteHelpersTest, RetargetingSwitchesToTheCounterpart) {
    struct Case {
        uint32_t opcode;
        uint32_t counterpart;
        bool answer;
        bool negate2;
    };
    // The answer does not say whether the opcode changed. It is true only for the subtraction,
    // which becomes an add and needs its second source negated; the other rows switch opcode and
    // answer false, as does the multiply-add that stays.
    const Case cases[] = {
        {OP_ADD_V, OP_ADD_S, false, false},
        {OP_ADD_S, OP_ADD_V, false, false},
        {OP_SUB_S, OP_ADD_V, true, true},
        {OP_MUL_V, OP_MUL_S, false, false},
    };
    for (const Case& k : cases) {
        newProgram();
        IrInstruction* in = op(k.opcode, {leaf(), leaf()});
        in->operand(1).selector = sw(-1, 2, -1, 0);
        in->operand(2).selector = sw(3, -1, -1, -1);
        EXPECT_EQ(retargetOpcode(*in, context), k.answer);
        EXPECT_EQ(in->opcode(), k.counterpart);
        EXPECT_EQ(in->operand(2).negated(), k.negate2);
        // Unused positions are filled with the first component in use. In sw(-1, 2, -1, 0) that is
        // z, giving z, z, z, x; in sw(3, -1, -1, -1) it is w throughout.
        EXPECT_EQ(in->operand(1).selector, sw(2, 2, 2, 0));
        EXPECT_EQ(in->operand(2).selector, SWIZZLE_WWWW);
    }
    // No counterpart: nothing changes.
    IrInstruction* mad = op(OP_MULADD_V, {leaf(), leaf(), leaf()});
    EXPECT_FALSE(retargetOpcode(*mad, context));
    EXPECT_EQ(mad->opcode(), uint32_t{OP_MULADD_V});
}

TEST_F(IrRewriteHelpersTest, RetargetingWithSwizzlesReplicatesTheComponents) {
    IrInstruction* add = op(OP_ADD_V, {leaf(), leaf()});
    // The numbers 2 and 3 name the component to read from source 1 and source 2, and each is
    // repeated over the whole swizzle: zzzz and wwww.
    EXPECT_TRUE(retargetOpcodeWithSwizzles(*add, 2, 3, 0, false, context));
    EXPECT_EQ(add->opcode(), uint32_t{OP_ADD_S});
    EXPECT_EQ(add->operand(1).selector, SWIZZLE_ZZZZ);
    EXPECT_EQ(add->operand(2).selector, SWIZZLE_WWWW);
    EXPECT_FALSE(add->operand(2).negated());

    IrInstruction* sum = op(OP_ADD_V, {leaf(), leaf()});
    // The true argument chooses the subtracting form. Source 2 is negated along with it, so a -
    // (-b) still gives the sum a + b.
    EXPECT_TRUE(retargetOpcodeWithSwizzles(*sum, 1, 1, 0, true, context));
    EXPECT_EQ(sum->opcode(), uint32_t{OP_SUB_S});
    EXPECT_TRUE(sum->operand(2).negated());
    EXPECT_EQ(sum->operand(1).selector, SWIZZLE_YYYY);
}

// setTrailingLiteralSource ----------------------------------------------------------------

TEST_F(IrRewriteHelpersTest, TrailingLiteralSourceHoldsTheValueInEveryComponent) {
    // A declaration holding -3.0 in x only is not enough: the caller may
    // select any component.
    IrInstruction* partial = floatLiteral(-3.0f, 1.0f, 2.0f, 4.0f);
    IrInstruction* a = leaf();
    IrInstruction* m = mix(WRITE_MASK_ALL, {{a, SWIZZLE_IDENTITY}});
    // The MIX had one source, so filling slot 2 raises the count to 2. The selector reads nothing
    // until the caller chooses components.
    setTrailingLiteralSource(*m, bitsOf(-3.0f), 2, context);
    ASSERT_EQ(m->srcCount, 2);
    EXPECT_EQ(m->operand(2).selector, SWIZZLE_NONE);
    const IrInstruction* d = m->operand(2).definition;
    ASSERT_TRUE(d != nullptr && d->isLiteralDeclaration());
    EXPECT_NE(d, partial);
    for (int c = 0; c < 4; ++c) {
        EXPECT_TRUE(d->isLiteralComponentDefined(c));
        EXPECT_EQ(d->literalValue(c), bitsOf(-3.0f));
    }
    EXPECT_TRUE(d->uses->contains(m));
    // A second literal source of the same value shares the declaration.
    setTrailingLiteralSource(*m, bitsOf(-3.0f), 3, context);
    EXPECT_EQ(m->operand(3).definition, d);
    expectUseCountsConsistent();
}

TEST_F(IrRewriteHelpersTest, CreatedMixDeliversItsSourcesOnceTheSelectorsAreSet) {
    IrInstruction* a = leaf();
    IrInstruction* m = createMixInstruction(3, WRITE_MASK_ALL, *a, context, bitsOf(2.0f));
    m->operand(1).selector = sw(2, -1, -1, 0);
    m->operand(2).selector = sw(-1, 1, -1, -1);
    m->operand(3).selector = sw(-1, -1, 2, -1);
    // The MIX was created outside any block, so it has to be appended before the export that reads
    // it.
    body->appendInstruction(m);
    exportValue(m);
    // The MIX came with its reader's use counted.
    m->dropUse();
    verify();
    expectUseCountsConsistent();
    const std::vector<InterpreterResult> results = runTable();
    const std::vector<uint32_t>& words = ruleInputWords();
    for (size_t row = 0; row < words.size(); ++row) {
        ASSERT_TRUE(results[row].ok) << results[row].error;
        const uint32_t* out = results[row].outputs.at(0).value.words;
        // Component x reads z of leaf 0, which is word row + 2, and w reads its x, word row.
        // Component z reads the third source, which holds 0.0 because the constant 2.0 is not a
        // zero.
        EXPECT_EQ(out[0], words[(row + 2) % words.size()]);
        EXPECT_EQ(out[1], bitsOf(2.0f));
        EXPECT_EQ(out[2], FLOAT_ZERO);
        EXPECT_EQ(out[3], words[row % words.size()]);
    }
}

TEST_F(IrRewriteHelpersTest, TrailingLiteralSourceDuringValueNumberingRecordsTheDeclaration) {
    // With these flags cleared the program counts as neither linked nor equipped with use lists.
    // The source is then also recorded as a register, and the register must receive its
    // declaration as its current value.
    program->flags &= ~(PROGRAM_LINKED | PROGRAM_USE_LISTS);
    // The callback is a plain function pointer, so its lambda cannot capture locals and reports
    // through statics. They outlive the test body, and the counter is therefore reset before use.
    static int calls = 0;
    static IrInstruction* seen = nullptr;
    calls = 0;
    context.makeValueRecord = [](void*, IrInstruction* instruction) {
        ++calls;
        seen = instruction;
        // The instruction's address serves as a record that is not null; the test only checks that
        // one was stored and does not look inside it.
        return reinterpret_cast<ValueRecord*>(instruction);
    };
    IrInstruction* m = emit(OP_MIX);
    m->operand(0).kind = REGTYPE_MIX;
    setTrailingLiteralSource(*m, bitsOf(11.0f), 1, context);
    IlRegister* reg = m->operand(1).reg;
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(m->operand(1).definition, reg->declaration);
    EXPECT_EQ(m->operand(1).selector, SWIZZLE_NONE);
    // The declaration must have been placed in a block, and the callback must have run exactly
    // once, for that declaration.
    ASSERT_NE(reg->declaration->owner, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, reg->declaration);
    EXPECT_NE(reg->topValue(), nullptr);
    // A register that has its value is left as it is.
    IrInstruction* other = emit(OP_MIX);
    setTrailingLiteralSource(*other, bitsOf(11.0f), 1, context);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(other->operand(1).definition, reg->declaration);
    // The hook is cleared so that nothing run later with this context calls into the test's
    // lambda.
    context.makeValueRecord = nullptr;
}

}  // namespace
}  // namespace zel::test
