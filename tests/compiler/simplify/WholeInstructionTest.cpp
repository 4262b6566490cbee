// Whole-instruction simplifications: IL programs built by the front end,
// numbered over their dominator tree with only the transform under test
// plugged into value numbering, and run in the interpreter before and
// after on a table of inputs (ordinary values, both zeros, infinities, NaN,
// denormals); the outputs must agree and the program must verify.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/simplify/ValueFacts.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/simplify/WholeInstruction.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tests/compiler/simplify/DriverTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using drivertest::DriverWalk;
using valuetest::bits;
using valuetest::floatOf;
using valuetest::instructionsWithOpcode;
using valuetest::isNaN;

// Input words: every row gives each input register four of these.
const std::vector<uint32_t>& inputWords() {
    static const std::vector<uint32_t> words = {
        bits(1.0f),   bits(-2.5f),  0x00000000u,       0x80000000u,   0x7F800000u,
        0xFF800000u,  0x7FC00000u,  0x00000001u,       0x807FFFFFu,   bits(0.5f),
        bits(3.0e9f), bits(-0.25f), bits(7.0f),        bits(1e-30f),  bits(0.1f),
        bits(-3.0f),  0xFFFFFFFFu,  bits(16777217.0f), bits(1.5e38f),
    };
    return words;
}

// Which transforms value numbering runs.
struct Plugged {
    bool resolve = false, swizzles = false, copies = false, move = false, literal = false,
         constants = false, split = false, dot = false;
    // Each move rewrite's record is checked against one built afresh.
    bool checkMoveKeys = false;
    // Likewise each swizzle rewrite's record.
    bool checkSwizzleKeys = false;
};

Plugged g_plugged;

// The move and swizzle rewrites checked, and those whose key or read
// positions differed from the ones a refresh builds.
int g_movesChecked = 0;
int g_moveRecordsDiffering = 0;
int g_swizzlesChecked = 0;
int g_swizzleRecordsDiffering = 0;

// After a rule changed the instruction, the record must already hold what
// ValueRecord::refresh builds from the changed instruction.
void checkRecordAgainstRefresh(ValueRecord& record, int& checked, int& differing) {
    const ValueKey kept = record.key;
    uint8_t keptMasks[VALUE_RECORD_SOURCE_SLOTS];
    std::memcpy(keptMasks, record.readMasks, sizeof keptMasks);
    record.refresh();
    ++checked;
    if (!kept.equals(record.key) || std::memcmp(keptMasks, record.readMasks, sizeof keptMasks) != 0)
        ++differing;
}
void checkMoveRecord(ValueRecord& record) {
    checkRecordAgainstRefresh(record, g_movesChecked, g_moveRecordsDiffering);
}

ValueSimplifierHooks simplifierHooks() {
    ValueSimplifierHooks h{};
    h.resolveIndexedSources = [](ValueRecord* r, IrContext&) {
        return g_plugged.resolve && resolveIndexedSourceOperands(r);
    };
    h.simplifySourceSwizzles = [](ValueRecord* r, IrContext&) {
        if (!g_plugged.swizzles || !simplifySourceSwizzles(r)) return false;
        if (g_plugged.checkSwizzleKeys)
            checkRecordAgainstRefresh(*r, g_swizzlesChecked, g_swizzleRecordsDiffering);
        return true;
    };
    h.insertSourceCopies = [](ValueRecord* r, IrContext&) {
        if (g_plugged.copies) insertTemporaryCopyForSource(r);
        return false;
    };
    h.simplifyMove = [](ValueRecord* r, IrContext&) {
        if (!g_plugged.move || !simplifyMove(r)) return false;
        if (g_plugged.checkMoveKeys) checkMoveRecord(*r);
        return true;
    };
    h.moveConstantsToLiteral = [](ValueRecord* r, IrContext&) {
        return g_plugged.literal && moveConstantsIntoLiteralOperand(r);
    };
    h.simplifyConstantOperands = [](ValueRecord* r, IrContext&) {
        return g_plugged.constants && simplifyConstantOperands(r);
    };
    installValueFactHooks(h);
    return h;
}

ValueWalkHooks walkHooks() {
    ValueWalkHooks h{};
    h.splitW = [](ValueRecord* r, IrContext&) { return g_plugged.split && splitOffWComponent(r); };
    h.expandDotProduct = [](ValueRecord* r, IrContext&) {
        return g_plugged.dot && expandDotProduct(r);
    };
    return h;
}

class WholeInstructionTest : public ::testing::Test {
protected:
    WholeInstructionTest() { fresh(); }

    // A new harness (the next case of a table starts on it), options 9 and
    // 11 on, nothing plugged.
    void fresh() {
        harnesses.push_back(std::make_unique<FrontEndHarness>());
        h = harnesses.back().get();
        valuetest::prepareHarness(*h);
        g_plugged = Plugged{};
    }

    void build(const std::string& body, const char* header = "ps") {
        valuetest::buildProgram(*h, body, header);
    }

    // Numbers the program with the plugged transforms between two runs of
    // the table; the outputs must agree on every row (any NaN matching any
    // NaN: which operand's NaN an add passes on is not part of the value)
    // and the program must verify.
    void numberKeepingMeaning() {
        valuetest::expectOutputsKept(
            *h, inputWords(), [this] { number(); }, false, true, nullptr, &outputs);
    }
    void number() {
        simplifier = simplifierHooks();
        walk = walkHooks();
        // Instructions the transforms put behind a removed one are numbered
        // in their turn.
        DriverWalk(h->ctx, true).run(*h->program, &simplifier, &walk);
        EXPECT_EQ(valuetest::verifierMessages(*h->program), "") << h->dump();
    }

    size_t count(uint32_t opcode) const {
        return instructionsWithOpcode(*h->program, opcode).size();
    }
    IrInstruction* only(uint32_t opcode) const {
        const std::vector<IrInstruction*> found = instructionsWithOpcode(*h->program, opcode);
        EXPECT_EQ(found.size(), 1u) << h->dump();
        return found.empty() ? nullptr : found[0];
    }

    std::vector<std::unique_ptr<FrontEndHarness>> harnesses;
    FrontEndHarness* h = nullptr;
    ValueSimplifierHooks simplifier{};
    ValueWalkHooks walk{};
    std::vector<InterpreterResult> outputs;
};

// The first live instruction of `opcode` outside ENTRY and EXIT, or null.
IrInstruction* firstWithOpcode(const FrontEndHarness& h, uint32_t opcode) {
    for (IrInstruction* in : h.instructions())
        if (in->isLive() && in->opcode() == opcode) return in;
    return nullptr;
}

uint32_t replicate(uint8_t c) { return makeSelector(c, c, c, c); }

// Dot products ------------------------------------------------------------------------------

struct DotCase {
    const char* program;
    uint32_t changeTo;  // opcode the first dot product (or mad) becomes first; 0 keeps it
    std::vector<uint32_t> sequence;
    std::vector<uint8_t> positions;  // the source position each instruction multiplies
};

// dp3, dp4 and the dot product with addend become multiply and
// multiply-add chains over the w of a temporary, from the highest
// position down; the last instruction writes the old destination with the
// old mask, saturate and shift. The products read each source through the
// component its swizzle selects at the position, with its modifiers.
TEST_F(WholeInstructionTest, DotProductsBecomeChainsFromTheHighestPositionDown) {
    const std::vector<DotCase> cases = {
        {"dp3 r0, c10, c11\nmov ec0, r0", 0, {OP_MUL_V, OP_MULADD_V, OP_MULADD_V}, {2, 1, 0}},
        {"dp4 r0, c10.wzyx, -c11\nmov ec0, r0",
         0,
         {OP_MUL_V, OP_MULADD_V, OP_MULADD_V, OP_MULADD_V},
         {3, 2, 1, 0}},
        {"mov r0, c12\ndp3 r0.y_sat, -c10.yzxw, c11_abs\nmov ec0, r0",
         0,
         {OP_MUL_V, OP_MULADD_V, OP_MULADD_V},
         {2, 1, 0}},
        {"mad r0, c10.zyxw, c11, c12.xywz\nmov ec0, r0",
         OP_DOT2ADD_V,
         {OP_MULADD_V, OP_MULADD_V},
         {1, 0}},
        {"mad r0.xz, -c10, c11.yyxx, c12_abs\nmov ec0, r0",
         OP_DOT2ADD_V,
         {OP_MULADD_V, OP_MULADD_V},
         {1, 0}},
    };
    for (const DotCase& c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        h->enabledOptions = {9, 11, 18};
        build(c.program);
        IrInstruction* dot = firstWithOpcode(*h, c.changeTo != 0 ? OP_MULADD_V : OP_DOT3_V);
        if (dot == nullptr) dot = firstWithOpcode(*h, OP_DOT4_V);
        ASSERT_NE(dot, nullptr) << h->dump();
        if (c.changeTo != 0) dot->changeOpcode(c.changeTo, h->ctx);
        const IrOperand a = dot->operand(1), b = dot->operand(2), addend = dot->operand(3);
        const uint32_t mask = dot->operand(0).selector;
        const uint8_t saturate = dot->saturate;
        const int32_t number = dot->operand(0).number;
        g_plugged.dot = true;
        numberKeepingMeaning();
        // The chain, in block order, ends in the dot product's own object.
        std::vector<IrInstruction*> chain;
        for (IrInstruction* in = dot; chain.size() < c.sequence.size();
             in = IrInstruction::fromNode(in->prev))
            chain.insert(chain.begin(), in);
        ASSERT_EQ(chain.back(), dot);
        for (size_t k = 0; k < chain.size(); ++k) {
            SCOPED_TRACE(k);
            const IrInstruction& in = *chain[k];
            EXPECT_EQ(in.opcode(), c.sequence[k]) << h->dump();
            const uint8_t p = c.positions[k];
            EXPECT_EQ(in.operand(1).selector, replicate(selectorByte(a.selector, p)));
            EXPECT_EQ(in.operand(2).selector, replicate(selectorByte(b.selector, p)));
            EXPECT_EQ(in.operand(1).modifiers & 3u, a.modifiers & 3u);
            EXPECT_EQ(in.operand(2).modifiers & 3u, b.modifiers & 3u);
            EXPECT_EQ(in.operand(1).number, a.number);
            EXPECT_EQ(in.operand(2).number, b.number);
            if (k + 1 < chain.size()) {
                EXPECT_EQ(in.operand(0).selector, WRITE_MASK_W);
                EXPECT_EQ(in.saturate, 0);
            }
            if (k > 0) {
                EXPECT_EQ(in.operand(3).definition, chain[k - 1]);
                EXPECT_EQ(in.operand(3).selector, SWIZZLE_WWWW);
            } else if (c.changeTo == OP_DOT2ADD_V) {
                // The addend's z, with its modifiers.
                EXPECT_EQ(in.operand(3).selector, replicate(selectorByte(addend.selector, 2)));
                EXPECT_EQ(in.operand(3).modifiers & 3u, addend.modifiers & 3u);
            }
        }
        EXPECT_EQ(dot->operand(0).selector, mask);
        EXPECT_EQ(dot->saturate, saturate);
        EXPECT_EQ(dot->operand(0).number, number);
    }
}

TEST_F(WholeInstructionTest, DotProductsStayWithoutTheOption) {
    build("dp3 r0, c10, c11\nmov ec0, r0");
    g_plugged.dot = true;
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_DOT3_V), 1u);
    EXPECT_EQ(count(OP_MULADD_V), 0u);
}

// The multiply-add of the dot product with addend and non-zero-factor
// products (261): the dot product rounds y*y + x*x first and adds the
// addend last, so the expansion does the same: T.w = y*y; T.w = x*x + T.w;
// destination = T.w + addend.z. (Adding the addend to y*y first, then
// x*x, rounds differently: with y*y = 1e8, x*x = -1e8 and an addend of 1,
// the dot product gives 1 and that order 0.)
TEST_F(WholeInstructionTest, DotProductWithAddendOf261AddsTheAddendLast) {
    h->enabledOptions.push_back(18);
    build("mad r0, c10, c11, c12\nmov ec0, r0");
    IrInstruction* dot = firstWithOpcode(*h, OP_MULADD_V);
    ASSERT_NE(dot, nullptr);
    dot->changeOpcode(OP_261, h->ctx);
    const int32_t addend = dot->operand(3).number;
    g_plugged.dot = true;
    number();
    const IrInstruction* add = dot;
    ASSERT_EQ(add->opcode(), OP_ADD_V) << h->dump();
    const IrInstruction* mad = IrInstruction::fromNode(add->prev);
    const IrInstruction* mul = IrInstruction::fromNode(mad->prev);
    EXPECT_EQ(mul->opcode(), OP_MUL_NZ);
    EXPECT_EQ(mul->operand(1).selector, SWIZZLE_YYYY);
    EXPECT_EQ(mad->opcode(), OP_262);
    EXPECT_EQ(mad->operand(1).selector, SWIZZLE_XXXX);
    EXPECT_EQ(mad->operand(3).definition, mul);
    // Numbering may order the add's operands either way.
    const int partial = add->operand(1).definition == mad ? 1 : 2;
    EXPECT_EQ(add->operand(partial).definition, mad);
    EXPECT_EQ(add->operand(partial).selector, SWIZZLE_WWWW);
    EXPECT_EQ(add->operand(3 - partial).number, addend);
    EXPECT_EQ(add->operand(3 - partial).selector, SWIZZLE_ZZZZ);

    // The expansion's arithmetic against the dot product's evaluation on
    // the special values (a product of 183 and 262 is the plain single
    // product, rounded before the add).
    const OpcodeDescriptor* d261 = OpcodeTable::find(OP_261);
    ASSERT_NE(d261, nullptr);
    const std::vector<uint32_t>& words = inputWords();
    const size_t n = words.size();
    for (size_t r = 0; r < n * n; ++r) {
        uint32_t s1[4], s2[4], s3[4];
        for (int c = 0; c < 4; ++c) {
            s1[c] = words[(r + static_cast<size_t>(c)) % n];
            s2[c] = words[(r / n + 3 * static_cast<size_t>(c)) % n];
            s3[c] = words[(r * 7 + static_cast<size_t>(c)) % n];
        }
        uint32_t expected = 0;
        evaluateDotProduct(*d261, &expected, s1, s2, s3, h->ctx);
        const float yy = floatOf(s1[1]) * floatOf(s2[1]);
        const float xx = floatOf(s1[0]) * floatOf(s2[0]);
        const float sum = xx + yy;
        const uint32_t expanded = bits(sum + floatOf(s3[2]));
        EXPECT_TRUE(expanded == expected || (isNaN(expanded) && isNaN(expected)))
            << std::hex << s1[0] << " " << s1[1] << " " << s2[0] << " " << s2[1] << " " << s3[2];
    }
    // The other association differs in the last bits.
    const uint32_t a1[4] = {bits(-1e4f), bits(1e4f), 0, 0}, a2[4] = {bits(1e4f), bits(1e4f), 0, 0},
                   a3[4] = {0, 0, bits(1.0f), 0};
    uint32_t value = 0;
    evaluateDotProduct(*d261, &value, a1, a2, a3, h->ctx);
    EXPECT_EQ(value, bits(1.0f));
    const float other = (1e8f + 1.0f) + (-1e8f);
    EXPECT_EQ(bits(other), 0u);
}

// 240 and 241 (dp4 and dp3 of non-zero-factor products) expand into 183
// and 262.
TEST_F(WholeInstructionTest, NonZeroFactorDotProductsExpandIntoTheirOwnProducts) {
    for (const uint32_t opcode : {OP_240, OP_241}) {
        fresh();
        h->enabledOptions = {9, 11, 18};
        build("dp4 r0, c10, c11\nmov ec0, r0");
        IrInstruction* dot = firstWithOpcode(*h, OP_DOT4_V);
        ASSERT_NE(dot, nullptr);
        dot->changeOpcode(opcode, h->ctx);
        g_plugged.dot = true;
        number();
        std::vector<uint32_t> got;
        for (IrInstruction* in : h->instructions())
            if (in->isLive() && (in->opcode() == OP_MUL_NZ || in->opcode() == OP_262))
                got.push_back(in->opcode());
        const std::vector<uint32_t> expected =
            opcode == OP_240 ? std::vector<uint32_t>{OP_MUL_NZ, OP_262, OP_262, OP_262}
                             : std::vector<uint32_t>{OP_MUL_NZ, OP_262, OP_262};
        EXPECT_EQ(got, expected) << h->dump();
        EXPECT_EQ(dot->opcode(), OP_262);
    }
}

// Splitting w ---------------------------------------------------------------------------------

TEST_F(WholeInstructionTest, VectorResultsLoseTheirWComponentToAnInstructionOfItsOwn) {
    h->enabledOptions.push_back(60);
    build("add r0, c10, c11\nmul r1, r0, c12\nmov ec0, r1");
    g_plugged.split = true;
    numberKeepingMeaning();
    for (IrInstruction* in : h->instructions()) {
        if (!in->isLive() || (in->opcode() != OP_ADD_V && in->opcode() != OP_MUL_V)) continue;
        const uint32_t mask = in->operand(0).selector;
        EXPECT_TRUE(mask == WRITE_MASK_W || selectorByte(mask, 3) == MASK_SKIPPED) << h->dump();
    }
    EXPECT_EQ(count(OP_ADD_V), 2u) << h->dump();
}

// Moves -----------------------------------------------------------------------------------------

// mov r0.xy, r1.yy where r1 holds the same value in x and y reads r1.xy;
// where the values differ the swizzle stays.
TEST_F(WholeInstructionTest, MoveReadsTheComponentAtItsOwnPositionWhenItHoldsTheSameValue) {
    struct Case {
        const char* program;
        uint32_t swizzle;
    };
    const Case cases[] = {
        {"mov r1, c10.xxzw\nmov r0.xy, r1.yy\nmul r2, r0, c11\nmov ec0, r2",
         makeSelector(0, 1, 4, 4)},
        {"mov r1, c10.xyzw\nmov r0.xy, r1.yy\nmul r2, r0, c11\nmov ec0, r2", SWIZZLE_YYYY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        h->enabledOptions = {9, 11};
        build(c.program);
        g_plugged.move = true;
        numberKeepingMeaning();
        IrInstruction* move = nullptr;
        for (IrInstruction* in : h->instructions())
            if (in->isLive() && in->opcode() == OP_MOV &&
                in->operand(0).selector == makeSelector(0, 0, 1, 1))
                move = in;
        ASSERT_NE(move, nullptr) << h->dump();
        EXPECT_EQ(move->operand(1).selector, c.swizzle) << h->dump();
    }
}

// A saturating move of a value known within [0, 1] loses the saturate; a
// negated one keeps it.
TEST_F(WholeInstructionTest, SaturateOfAValueWithinTheUnitGoes) {
    build(
        "mov r1_sat, c10\n"
        "mov r2_sat, r1\n"
        "mov r3_sat, -r1\n"
        "add r4, r2, r3\n"
        "mov ec0, r4");
    g_plugged.move = true;
    numberKeepingMeaning();
    // r2 became a plain copy of r1, which numbering then replaced by r1;
    // the negated read keeps its saturate.
    const std::vector<IrInstruction*> moves = instructionsWithOpcode(*h->program, OP_MOV);
    ASSERT_EQ(moves.size(), 2u) << h->dump();
    for (const IrInstruction* m : moves) EXPECT_EQ(m->saturate, 1) << h->dump();
    EXPECT_TRUE(moves[1]->operand(1).negated());
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->operand(1).definition == moves[0] || add->operand(2).definition == moves[0]);
}

// The move rule keeps its record current without building the key again:
// a swizzle it replaces read the same values, and a saturate it drops is
// the one key word that changes. Each record it rewrites must equal the one
// a refresh builds.
TEST_F(WholeInstructionTest, MoveRewritesLeaveTheRecordARefreshBuilds) {
    const char* programs[] = {
        // The swizzle only.
        "mov r1, c10.xxzw\nmov r0.xy, r1.yy\nmul r2, r0, c11\nmov ec0, r2",
        // The saturate only.
        "mov r1_sat, c10\nmov r2_sat, r1\nmul r3, r2, c11\nmov ec0, r3",
        // Both at once.
        "mov r1_sat, c10.xxzw\nmov r0.xy_sat, r1.yy\nmul r2, r0, c11\nmov ec0, r2",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        fresh();
        h->enabledOptions = {9, 11};
        build(program);
        g_plugged.move = true;
        g_plugged.checkMoveKeys = true;
        g_movesChecked = g_moveRecordsDiffering = 0;
        numberKeepingMeaning();
        EXPECT_GE(g_movesChecked, 1) << h->dump();
        EXPECT_EQ(g_moveRecordsDiffering, 0) << h->dump();
    }
}

}  // namespace

namespace {

// Constant operands ----------------------------------------------------------------------------

// The test target without a constant pool: no register ever serves a
// constant source, so the sign rules get their turn.
class NoPoolTarget : public FrontEndTestTarget {
public:
    IrInstruction* findConstantPoolLiteral(IrProgram&, const uint32_t*, uint32_t*) const override {
        return nullptr;
    }
};

IrInstruction* onlyExport(const FrontEndHarness& h) {
    IrInstruction* found = nullptr;
    for (Block* b = h.program->firstBlock(); b != nullptr; b = h.program->nextBlock(b))
        for (IrInstruction* in : FrontEndHarness::instructionsOf(b))
            if (in->isLive() && isExport(*in)) found = in;
    return found;
}

// An export of the constants (1.0, 0.0, 1.0, 0.0) writes them through mask
// bytes 3, 2, 3, 2 and reads the literal 0 vector. What the export writes
// counts, not what its register holds: a register holding 1.0 exported
// negated or with an output shift stays as it is. A -0.0 is written as
// 0.0 (the sign of the zero is not kept, so that case is not run).
TEST_F(WholeInstructionTest, ExportOfOneAndZeroWritesThemThroughTheMask) {
    struct Case {
        const char* constants;
        bool negate;
        int32_t shift;
        uint32_t mask;
        bool run;
    };
    const Case cases[] = {
        {"def c0, 1.0, 0.0, 1.0, 0.0", false, 0,
         makeSelector(MASK_ONE, MASK_ZERO, MASK_ONE, MASK_ZERO), true},
        {"def c0, 1.0, 0.5, 1.0, 0.5", true, 0, WRITE_MASK_ALL, true},
        {"def c0, 1.0, 0.0, 1.0, 0.0", false, 1, WRITE_MASK_ALL, true},
        {"def c0, -1.0, 0.0, -1.0, 0.0", true, 0,
         makeSelector(MASK_ONE, MASK_ZERO, MASK_ONE, MASK_ZERO), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        SCOPED_TRACE(c.negate ? "negated" : c.shift != 0 ? "shifted" : "plain");
        fresh();
        build(std::string(c.constants) + "\nmov ec0, c0");
        IrInstruction* e = onlyExport(*h);
        ASSERT_NE(e, nullptr);
        e->operand(1).setFlags(OPERAND_NEGATE, c.negate);
        e->outputShift = c.shift;
        g_plugged.constants = true;
        if (c.run)
            numberKeepingMeaning();
        else
            number();
        EXPECT_EQ(e->operand(0).selector, c.mask) << h->dump();
        if (c.mask != WRITE_MASK_ALL) {
            const IrInstruction* literal = e->operand(1).definition;
            ASSERT_NE(literal, nullptr) << h->dump();
            ASSERT_TRUE(literal->isLiteralDeclaration()) << h->dump();
            for (int k = 0; k < 4; ++k) {
                const uint8_t sel = selectorByte(e->operand(1).selector, static_cast<uint32_t>(k));
                if (sel < 4) {
                    EXPECT_EQ(literal->literalValue(sel), 0u);
                }
            }
        }
    }
}

// abs(x) where x is known non-negative reads x; -abs(x) where x is known
// negative reads x.
TEST_F(WholeInstructionTest, AbsOfAValueOfKnownSignGoes) {
    struct Case {
        const char* program;
        uint32_t opcode;
    };
    const Case cases[] = {
        {"mov r1_sat, c10\nadd r0, r1_abs, c11\nmov ec0, r0", OP_ADD_V},
        {"def c0, -2.0, -3.0, -0.5, -5.0\nmul r0, -c0_abs, c10\nmov ec0, r0", OP_MUL_V},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        build(c.program);
        g_plugged.constants = true;
        numberKeepingMeaning();
        const IrInstruction* in = only(c.opcode);
        ASSERT_NE(in, nullptr);
        for (int n = 1; n <= 2; ++n) {
            EXPECT_FALSE(in->operand(n).absolute()) << h->dump();
            EXPECT_FALSE(in->operand(n).negated()) << h->dump();
        }
    }
}

// A temporary that holds constants in every component it is read in is
// read from the constant register that holds them (or their negations);
// one that holds a constant in some of them only stays.
TEST_F(WholeInstructionTest, ConstantSourcesAreReadFromTheConstantPool) {
    struct Case {
        const char* program;
        bool bound;
        bool negate;
    };
    const Case cases[] = {
        {"def c0, 2.0, 3.0, 4.0, 5.0\nmov r1, c0\nadd r0, r1, c10\nmov ec0, r0", true, false},
        {"def c0, 2.0, 3.0, 4.0, 5.0\nmov r1, -c0\nadd r0, r1, c10\nmov ec0, r0", true, true},
        {"def c0, 2.0, 3.0, 4.0, 5.0\nmov r1, c10\nmov r1.x, c0.x\nadd r0, r1, c11\nmov ec0, r0",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        build(c.program);
        g_plugged.constants = true;
        numberKeepingMeaning();
        const IrInstruction* add = only(OP_ADD_V);
        ASSERT_NE(add, nullptr);
        int pool = 0;
        for (int n = 1; n <= 2; ++n) {
            const IrInstruction* d = add->operand(n).definition;
            if (d == nullptr || !d->isLiteralDeclaration() || d->literalDefinedBits() == 0)
                continue;
            ++pool;
            EXPECT_EQ(add->operand(n).negated(), c.negate) << h->dump();
        }
        EXPECT_EQ(pool, c.bound ? 1 : 0) << h->dump();
    }
}

// Without a pool register, the signs of the constants a register holds
// decide the modifiers: abs goes when every component read has the same
// sign (and negate flips when that sign is negative). |r| with r = (2, -2)
// is 2.0 in both components, but the register's values differ in sign,
// so abs stays.
TEST_F(WholeInstructionTest, SignsOfHeldConstantsDecideTheModifiers) {
    struct Case {
        const char* constants;
        bool abs;
        bool negate;
    };
    const Case cases[] = {
        {"def c0, 2.0, 2.0, 2.0, 2.0", false, false},
        {"def c0, -2.0, -2.0, -2.0, -2.0", false, true},
        {"def c0, 2.0, -2.0, 2.0, -2.0", true, false},
    };
    NoPoolTarget noPool;
    valuetest::useVarrowProperties(noPool);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        fresh();
        build(std::string(c.constants) + "\nmov r1, c0\nadd r0.xy, r1_abs, c10\nmov ec0, r0");
        noPool.programType = h->target.programType;
        h->ctx.target = &noPool;
        g_plugged.constants = true;
        numberKeepingMeaning();
        const IrInstruction* add = only(OP_ADD_V);
        ASSERT_NE(add, nullptr);
        const int n = add->operand(1).number == 10 ? 2 : 1;
        EXPECT_EQ(add->operand(n).absolute(), c.abs) << h->dump();
        EXPECT_EQ(add->operand(n).negated(), c.negate) << h->dump();
    }
}

// -(+0.0) is read as +0.0 (negate goes) unless folding is conservative:
// only the sign of the zero differs, so the outputs are not compared.
TEST_F(WholeInstructionTest, NegatedPositiveZeroLosesTheNegate) {
    NoPoolTarget noPool;
    valuetest::useVarrowProperties(noPool);
    build("def c0, 0.0, 0.0, 0.0, 0.0\nmov r1, c0\nadd r0, -r1, c10\nmov ec0, r0");
    noPool.programType = h->target.programType;
    h->ctx.target = &noPool;
    g_plugged.constants = true;
    number();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    EXPECT_FALSE(add->operand(1).negated() || add->operand(2).negated()) << h->dump();
}

}  // namespace

namespace {

// Source swizzles -------------------------------------------------------------------------------

// A source that carries one value in every position it reads reads it from
// one component; a source whose positions carry repeated values reads each
// repeat from the same component as its first occurrence.
TEST_F(WholeInstructionTest, SwizzlesReadEachValueFromOneComponent) {
    struct Case {
        const char* program;
        uint32_t swizzle;
    };
    const Case cases[] = {
        {"mov r1, c10.yyyy\nadd r0, r1.xyzw, c11\nmov ec0, r0", SWIZZLE_XXXX},
        {"mov r1, c10.xyxy\nadd r0, r1.xyzw, c11\nmov ec0, r0", makeSelector(0, 1, 0, 1)},
        {"mov r1, c10.xyxy\nadd r0.yzw, r1.wzyx, c11\nmov ec0, r0", makeSelector(4, 2, 1, 2)},
        {"mov r1, c10\nadd r0, r1.wzyx, c11\nmov ec0, r0", makeSelector(3, 2, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        build(c.program);
        g_plugged.swizzles = true;
        numberKeepingMeaning();
        const IrInstruction* add = only(OP_ADD_V);
        ASSERT_NE(add, nullptr);
        const int n =
            add->operand(1).definition != nullptr && add->operand(1).definition->opcode() == OP_MOV
                ? 1
                : 2;
        EXPECT_EQ(add->operand(n).selector, c.swizzle) << h->dump();
    }
}

// A swizzle rewrite that picks, at every position the source reads, a
// component holding the value read there before leaves the key as it was
// (only a change of the positions read, or a scalar opcode, refreshes the
// source): the record must still be the one a refresh builds. Cases: one
// component carrying the value read in every position (x x x x for x z x z
// of a register holding one value in x and z), a position taking an earlier
// position's component (x y x w for x y z w), the same under negate and abs,
// and a dot product's source (z y z for z y x).
TEST_F(WholeInstructionTest, SwizzleRewritesLeaveTheRecordARefreshBuilds) {
    struct Case {
        const char* program;
        uint32_t opcode;
        uint32_t swizzle;
    };
    const Case cases[] = {
        {"mov r1, c10.xyxw\nmul r0, r1.xzxz, c11\nmov ec0, r0", OP_MUL_V, SWIZZLE_XXXX},
        {"mov r1, c10.xyxw\nmul r0, r1, c11\nmov ec0, r0", OP_MUL_V, makeSelector(0, 1, 0, 3)},
        {"mov r1, c10.xyxw\nadd r0, -r1.xzxz_abs, c11\nmov ec0, r0", OP_ADD_V, SWIZZLE_XXXX},
        {"mov r1, c10.xyxw\ndp3 r0, r1.zyxw, c11\nmov ec0, r0", OP_DOT3_V,
         makeSelector(2, 1, 2, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        fresh();
        build(c.program);
        g_plugged.swizzles = true;
        g_plugged.checkSwizzleKeys = true;
        g_swizzlesChecked = g_swizzleRecordsDiffering = 0;
        numberKeepingMeaning();
        EXPECT_GE(g_swizzlesChecked, 1) << h->dump();
        EXPECT_EQ(g_swizzleRecordsDiffering, 0) << h->dump();
        const IrInstruction* in = only(c.opcode);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->operand(1).selector, c.swizzle) << h->dump();
    }
}

// A swizzle rewrite refreshes only the source it changed: the record's read
// components and key are the ones a whole refresh builds, for every
// swizzle the rule may write (unused positions, one component, each
// position's own, with and without modifiers).
TEST_F(WholeInstructionTest, OneSourceRefreshKeysLikeAWholeRefresh) {
    const char* programs[] = {
        "mov r1, c10.xyxy\nadd r0.yzw, r1.wzyx, c11\nmov ec0, r0",
        "mov r1, c10\nmul r0.xz, -r1.wzyx, c11_abs\nmov ec0, r0",
        "mov r1, c10\nmad r0, r1.yzxw, c11.w, -r1\nmov ec0, r0",
        "mov r1, c10\ndp3 r0.x, r1, c11\nmov ec0, r0",
    };
    const uint32_t swizzles[] = {SWIZZLE_XXXX, makeSelector(4, 2, 1, 2), makeSelector(3, 2, 1, 0),
                                 makeSelector(1, 4, 4, 0), SWIZZLE_IDENTITY};
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        fresh();
        build(program);
        g_plugged.swizzles = true;
        number();
        for (IrInstruction* in : h->instructions()) {
            ValueRecord* record = in->isLive() ? attachedValue(*in, 0) : nullptr;
            if (record == nullptr || in->isPhi()) continue;
            for (int n = 1; n <= record->plainSourceCount() && n <= ValueKey::SOURCES; ++n) {
                for (uint32_t swizzle : swizzles) {
                    in->operand(n).selector = swizzle;
                    record->refreshSource(n);
                    ValueKey partial;
                    std::memcpy(static_cast<void*>(&partial), &record->key, sizeof partial);
                    uint8_t partialReads[sizeof record->readMasks];
                    std::memcpy(partialReads, record->readMasks, sizeof partialReads);
                    record->refresh();
                    EXPECT_EQ(std::memcmp(&partial, &record->key, sizeof partial), 0)
                        << "source " << n << " swizzle " << swizzle << "\n"
                        << h->dump();
                    EXPECT_EQ(std::memcmp(partialReads, record->readMasks, sizeof partialReads), 0);
                }
            }
        }
    }
}

// The swizzle rule leaves the record current: where it only marks the
// positions a source does not read as unused it refreshes nothing, and the
// key and read components still are the ones a whole refresh builds.
TEST_F(WholeInstructionTest, SwizzleRuleLeavesTheRecordAsAWholeRefreshBuildsIt) {
    const char* programs[] = {
        "mov r1, c10\nadd r0.xy, r1, c11\nmov ec0, r0",
        "mov r1, c10\nmul r0.xz, -r1.wzyx, c11_abs\nmov ec0, r0",
        "mov r1, c10.xyxy\nadd r0.yzw, r1.wzyx, c11\nmov ec0, r0",
        "mov r1, c10\nmad r0.w, r1.yzxw, c11.w, -r1\nmov ec0, r0",
        "mov r1, c10\ndp3 r0.x, r1, c11\nmov ec0, r0",
    };
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        fresh();
        build(program);
        number();
        int rewritten = 0;
        for (IrInstruction* in : h->instructions()) {
            ValueRecord* record = in->isLive() ? attachedValue(*in, 0) : nullptr;
            if (record == nullptr || in->isPhi()) continue;
            record->refresh();
            if (!simplifySourceSwizzles(record)) continue;
            ++rewritten;
            ValueKey kept;
            std::memcpy(static_cast<void*>(&kept), &record->key, sizeof kept);
            uint8_t keptReads[sizeof record->readMasks];
            std::memcpy(keptReads, record->readMasks, sizeof keptReads);
            record->refresh();
            EXPECT_EQ(std::memcmp(&kept, &record->key, sizeof kept), 0) << h->dump();
            EXPECT_EQ(std::memcmp(keptReads, record->readMasks, sizeof keptReads), 0);
        }
        EXPECT_GT(rewritten, 0) << "the rule had nothing to change\n" << h->dump();
    }
}

// findComponentCarrying: the definition's own components first, then the
// components the swizzle selects; a constant is matched after the source's
// modifiers.
TEST_F(WholeInstructionTest, ComponentCarryingAValueMatchesConstantsThroughModifiers) {
    build("def c0, 2.0, -3.0, 3.0, 5.0\nmov r1, c0\nadd r0.xy, -r1.yy, c10\nmov ec0, r0");
    g_plugged.swizzles = true;
    numberKeepingMeaning();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    const int n = add->operand(1).negated() ? 1 : 2;
    // -r1.y is 3.0: r1.y (-3.0) negated; r1.z holds 3.0 but gives -3.0.
    EXPECT_EQ(add->operand(n).selector, makeSelector(1, 1, 4, 4)) << h->dump();
}

// Kill (116): components known not below zero go; of the known negative
// ones the first stays beside the components that are not known; a NaN
// component stays.
TEST_F(WholeInstructionTest, KillKeepsOnlyComponentsThatCanDecide) {
    struct Case {
        uint32_t constants[4];
        uint32_t swizzle;
        uint32_t mask;
    };
    const uint32_t nan = 0x7FC00000u;
    const Case cases[] = {
        // c0 = (1, -2, -3, 0), w replaced by an unknown value.
        {{bits(1.0f), bits(-2.0f), bits(-3.0f), 0},
         makeSelector(4, 1, 4, 3),
         makeSelector(1, 0, 1, 0)},
        {{bits(1.0f), 0x80000000u, bits(0.5f), 0},
         makeSelector(4, 4, 4, 3),
         makeSelector(1, 1, 1, 0)},
        {{nan, bits(-2.0f), bits(2.0f), 0}, makeSelector(0, 1, 4, 3), makeSelector(0, 0, 1, 0)},
    };
    for (const Case& c : cases) {
        fresh();
        build("def c0, 1.0, 1.0, 1.0, 1.0\nmov r1, c0\nmov r1.w, c10.x\nmov ec0, r1");
        IrInstruction* literal = nullptr;
        for (IrInstruction* in = h->program->entry->firstInstruction();
             in != h->program->entry->endMarker(); in = IrInstruction::fromNode(in->next))
            if (in->isLiteralDeclaration() && in->operand(0).number == 0) literal = in;
        ASSERT_NE(literal, nullptr);
        for (int k = 0; k < 4; ++k) literal->setLiteralComponent(k, LITERAL_FLOAT, c.constants[k]);
        // The kill reads r1 after the last move (the copy to the export).
        IrInstruction* move = nullptr;
        for (IrInstruction* in : h->instructions())
            if (in->isLive() && in->opcode() == OP_MOV) move = in;
        ASSERT_NE(move, nullptr);
        IrInstruction* kill = IrInstruction::create(OP_116, h->ctx);
        kill->operand(0).selector = WRITE_MASK_ALL;
        kill->srcCount = 1;
        kill->bindOperandRegister(1, move->operand(1).reg);
        kill->operand(1).selector = SWIZZLE_IDENTITY;
        move->owner->insertInstructionAfter(move, kill);
        g_plugged.swizzles = true;
        number();
        EXPECT_EQ(kill->operand(1).selector, c.swizzle) << h->dump();
        EXPECT_EQ(kill->operand(0).selector, c.mask) << h->dump();
        // The kill fires on the same inputs: any component below zero.
        for (const uint32_t w : inputWords()) {
            auto fires = [&](uint32_t swizzle) {
                for (int p = 0; p < 4; ++p) {
                    const uint8_t sel = selectorByte(swizzle, static_cast<uint32_t>(p));
                    if (sel >= 4) continue;
                    const uint32_t v = sel == 3 ? w : c.constants[sel];
                    if (floatOf(v) < 0.0f) return true;
                }
                return false;
            };
            EXPECT_EQ(fires(SWIZZLE_IDENTITY), fires(c.swizzle));
        }
    }
}

// Constant relative indices ------------------------------------------------------------------------

// A read of c3[a0.x] whose index register holds 2.0 becomes a read of c5; an
// index that lands at or past the constant-register count, below 0, or is
// no number becomes c0.
TEST_F(WholeInstructionTest, ConstantRelativeIndexSelectsTheRegister) {
    struct Case {
        const char* index;
        const char* base;
        int32_t number;
    };
    const Case cases[] = {
        {"2.0", "3", 5},   {"2.7", "3", 5},  {"-0.5", "3", 2},  {"252.0", "3", 255},
        {"253.0", "3", 0}, {"-4.0", "3", 0}, {"3.0e9", "3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " + " + c.base);
        fresh();
        h->enabledOptions.push_back(14);
        build(std::string("def c1, ") + c.index + ", 0.0, 0.0, 0.0\nmov a0.x, c1.x\nadd r0, c" +
              c.base + "[a0.x], c11\nmov ec0, r0");
        g_plugged.resolve = true;
        number();
        const IrInstruction* add = only(OP_ADD_V);
        ASSERT_NE(add, nullptr);
        const int n = add->operand(1).number == 11 ? 2 : 1;
        EXPECT_EQ(add->operand(n).kind, REGTYPE_C) << h->dump();
        EXPECT_EQ(add->operand(n).number, c.number) << h->dump();
        ASSERT_NE(add->operand(n).definition, nullptr);
        EXPECT_EQ(add->operand(n).definition->operand(0).number, c.number);
    }
}

// Without option 14 the relative read stays.
TEST_F(WholeInstructionTest, ConstantRelativeIndexNeedsItsOption) {
    build("def c1, 2.0, 0.0, 0.0, 0.0\nmov a0.x, c1.x\nadd r0, c3[a0.x], c11\nmov ec0, r0");
    g_plugged.resolve = true;
    number();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->operand(1).kind == REGTYPE_CBI || add->operand(2).kind == REGTYPE_CBI)
        << h->dump();
}

// The conversion of the index is defined for every word: NaN, infinities
// and numbers beyond the integers give register 0, as does a sum with the
// companion that overflows or goes below 0.
TEST(ConstantRegisterNumberTest, EveryIndexWordGivesARegister) {
    struct Case {
        uint32_t bits;
        bool integer;
        bool rounds;
        uint32_t companion;
        int32_t number;
    };
    const Case cases[] = {
        {bits(2.0f), false, false, 3, 5},
        {bits(2.5f), false, false, 3, 5},
        {bits(2.5f), false, true, 3, 6},
        {bits(-0.25f), false, false, 3, 2},
        {bits(-0.5f), false, true, 3, 3},
        {0x80000000u, false, false, 7, 7},
        {0x00000001u, false, false, 7, 7},
        {0x7FC00000u, false, false, 3, 0},
        {0xFFC00000u, false, true, 3, 0},
        {0x7F800000u, false, false, 3, 0},
        {0xFF800000u, false, false, 3, 0},
        {bits(3.0e9f), false, false, 3, 0},
        {bits(-3.0e9f), false, false, 3, 0},
        {bits(2147483520.0f), false, false, 0, 0},
        {bits(-2147483648.0f), false, false, 0xFFFFFFFFu, 0},
        {5, true, false, 250, 255},
        {6, true, false, 250, 0},
        {0xFFFFFFFFu, true, false, 1, 0},
        {0xFFFFFFFFu, true, false, 2, 1},
        {0x7FFFFFFFu, true, false, 0x7FFFFFFFu, 0},
        {0x80000000u, true, false, 0x80000000u, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(constantRegisterNumber(c.bits, c.integer, c.rounds, c.companion, 256), c.number)
            << std::hex << c.bits << " + " << c.companion;
    }
    int32_t index = 0;
    EXPECT_FALSE(constantRegisterIndex(0x7FC00000u, false, false, &index));
    EXPECT_TRUE(constantRegisterIndex(bits(-2147483648.0f), false, false, &index));
    EXPECT_EQ(index, INT32_MIN);
    EXPECT_FALSE(constantRegisterIndex(bits(2147483648.0f), false, false, &index));
}

}  // namespace

namespace {

// Literal operands ---------------------------------------------------------------------------------

// A target on which every constant can be encoded inline (the transform
// never runs on Varrow, which encodes none).
class InlineLiteralTarget : public FrontEndTestTarget {
public:
    bool isInlineConstant(uint32_t) const override { return true; }
};

class LiteralOperandTest : public WholeInstructionTest {
protected:
    void buildForLiterals(const std::string& program) {
        h->enabledOptions.push_back(15);
        h->enabledOptions.push_back(70);
        build(program);
        valuetest::useVarrowProperties(inlineTarget);
        inlineTarget.programType = h->target.programType;
        h->ctx.target = &inlineTarget;
        g_plugged.literal = true;
    }
    InlineLiteralTarget inlineTarget;
};

// The MIX a source of `user` reads.
const IrInstruction* mixOf(const IrInstruction& user, int n) {
    const IrInstruction* d = user.operand(n).definition;
    return d != nullptr && d->opcode() == OP_MIX ? d : nullptr;
}

// An add whose source 2 reads r2.xy, where r2 holds a constant in y, gets a
// MIX in front that writes x from r2 and y from a literal; the add keeps
// reading source 2 through its old swizzle.
TEST_F(LiteralOperandTest, ConstantComponentsComeFromALiteralOfAMix) {
    buildForLiterals(
        "def c0, 0.0, 3.0, 0.0, 0.0\n"
        "mov r2, c10\n"
        "mov r2.y, c0.y\n"
        "add r0.xy, c11, r2.xy\n"
        "mov ec0, r0");
    numberKeepingMeaning();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    const int n = mixOf(*add, 1) != nullptr ? 1 : 2;
    const IrInstruction* mix = mixOf(*add, n);
    ASSERT_NE(mix, nullptr) << h->dump();
    EXPECT_EQ(add->operand(n).selector & 0xFFFFu, makeSelector(0, 1, 4, 4) & 0xFFFFu);
    EXPECT_EQ(mix->operand(0).selector, makeSelector(0, 0, 1, 1)) << h->dump();
    EXPECT_EQ(selectorByte(mix->operand(1).selector, 0), 0) << h->dump();
    EXPECT_EQ(selectorByte(mix->operand(1).selector, 1), SWIZZLE_UNUSED) << h->dump();
    ASSERT_EQ(mix->srcCount, 2) << h->dump();
    const IrInstruction* literal = mix->operand(2).definition;
    ASSERT_NE(literal, nullptr);
    const uint8_t sel = selectorByte(mix->operand(2).selector, 1);
    ASSERT_LT(sel, 4);
    EXPECT_EQ(literal->literalValue(sel), bits(3.0f));
}

// The literal holds what the register holds: the instruction still
// negates what it reads.
TEST_F(LiteralOperandTest, LiteralHoldsTheConstantBeforeTheSourceModifiers) {
    buildForLiterals(
        "def c0, 0.0, 3.0, 0.0, 0.0\n"
        "mov r2, c10\n"
        "mov r2.y, c0.y\n"
        "add r0.xy, c11, -r2.xy\n"
        "mov ec0, r0");
    numberKeepingMeaning();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    const int n = mixOf(*add, 1) != nullptr ? 1 : 2;
    const IrInstruction* mix = mixOf(*add, n);
    ASSERT_NE(mix, nullptr) << h->dump();
    EXPECT_TRUE(add->operand(n).negated());
    const IrInstruction* literal = mix->operand(2).definition;
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(literal->literalValue(selectorByte(mix->operand(2).selector, 1)), bits(3.0f));
}

// Two components of one source that hold the same constant share one
// literal source.
TEST_F(LiteralOperandTest, EqualConstantsShareALiteral) {
    buildForLiterals(
        "def c0, 5.0, 0.0, 5.0, 0.0\n"
        "mov r2, c10\n"
        "mov r2.xz, c0\n"
        "add r0, c11, r2\n"
        "mov ec0, r0");
    numberKeepingMeaning();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    const int n = mixOf(*add, 1) != nullptr ? 1 : 2;
    const IrInstruction* mix = mixOf(*add, n);
    ASSERT_NE(mix, nullptr) << h->dump();
    EXPECT_EQ(mix->srcCount, 2) << h->dump();
    EXPECT_EQ(mix->operand(1).selector, makeSelector(4, 1, 4, 3)) << h->dump();
}

// An add without modifiers whose previous value holds 3.0 in the component
// it does not write comes to write it: one source's MIX supplies 3.0, the
// other's 0.0, each in a component of its own.
TEST_F(LiteralOperandTest, UnwrittenConstantComponentBecomesWritten) {
    buildForLiterals(
        "def c0, 1.0, 2.0, 3.0, 4.0\n"
        "mov r1, c10\n"
        "mov r2, c11\n"
        "mov r0, c0\n"
        "add r0.xyw, r1, r2\n"
        "mov ec0, r0");
    numberKeepingMeaning();
    const IrInstruction* add = only(OP_ADD_V);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(selectorByte(add->operand(0).selector, 2), MASK_WRITTEN) << h->dump();
    const ValueRecord* record = attachedValue(*add, 0);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->resultConstants[2], nullptr);
    EXPECT_EQ(record->resultConstants[2]->bits, bits(3.0f));
    uint32_t supplied[2] = {};
    for (int n = 1; n <= 2; ++n) {
        const IrInstruction* mix = mixOf(*add, n);
        ASSERT_NE(mix, nullptr) << h->dump();
        const uint8_t d = selectorByte(add->operand(n).selector, 2);
        ASSERT_LT(d, 4);
        for (int k = 2; k <= mix->srcCount; ++k) {
            const uint8_t sel = selectorByte(mix->operand(k).selector, d);
            if (sel < 4) supplied[n - 1] = mix->operand(k).definition->literalValue(sel);
        }
    }
    EXPECT_EQ(floatOf(supplied[0]) + floatOf(supplied[1]), 3.0f) << h->dump();
}

// Once the program has made as many MIX instructions as the session allows,
// no constant is served from a literal.
TEST_F(LiteralOperandTest, NothingHappensOnceTheMixBudgetIsSpent) {
    buildForLiterals(
        "def c0, 0.0, 3.0, 0.0, 0.0\n"
        "mov r2, c10\n"
        "mov r2.y, c0.y\n"
        "add r0.xy, c11, r2.xy\n"
        "mov ec0, r0");
    h->program->transformCounters[COUNT_MIX_CREATED] = h->ctx.limit(LIMIT_MIX_INSTRUCTIONS);
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_MIX), 0u);
}

TEST_F(LiteralOperandTest, NothingHappensWithoutTheOptions) {
    build(
        "def c0, 0.0, 3.0, 0.0, 0.0\n"
        "mov r2, c10\n"
        "mov r2.y, c0.y\n"
        "add r0.xy, c11, r2.xy\n"
        "mov ec0, r0");
    valuetest::useVarrowProperties(inlineTarget);
    inlineTarget.programType = h->target.programType;
    h->ctx.target = &inlineTarget;
    g_plugged.literal = true;
    numberKeepingMeaning();
    EXPECT_EQ(count(OP_MIX), 0u);
}

}  // namespace

namespace {

// Reads of memory writes ---------------------------------------------------------------------------

class MemoryForwardingTest : public WholeInstructionTest {
protected:
    // r1 stored to element 0 of scratch array 0 and loaded back into a
    // temporary, which the add then reads in place of r1 (through
    // `swizzle`). `storeMask` is the store's write mask.
    void buildStoreAndLoad(uint32_t storeMask, uint32_t swizzle) {
        build(
            "def c13, 0.0, 0.0, 0.0, 0.0\n"
            "mov r1, c10\n"
            "mov r3, c11\n"
            "add r0, r1, c12\n"
            "mov ec0, r0");
        IrContext& ctx = h->ctx;
        RegisterTable& registers = *h->program->registers;
        IlRegister* array = registers.findOrCreate(REGTYPE_SMB, 0, 0);
        IlRegister* index = registers.findOrCreate(REGTYPE_C, 13, 0);
        add = firstWithOpcode(*h, OP_ADD_V);
        ASSERT_NE(add, nullptr);
        IlRegister* value = add->operand(1).reg;
        store = IrInstruction::create(OP_STORE, ctx);
        store->bindOperandRegister(0, array);
        store->operand(0).selector = storeMask;
        array->addDefinition(store);
        store->srcCount = 3;
        store->bindOperandRegister(1, value);
        store->operand(1).selector = SWIZZLE_IDENTITY;
        store->bindOperandRegister(2, index);
        store->operand(2).selector = SWIZZLE_XXXX;
        store->bindOperandRegister(3, array);
        store->operand(3).selector = SWIZZLE_IDENTITY;
        add->owner->insertInstructionBefore(add, store);
        if (secondStoreMask != WRITE_MASK_NONE) {
            // r3 stored over some components of the same element.
            second = IrInstruction::create(OP_STORE, ctx);
            second->bindOperandRegister(0, array);
            second->operand(0).selector = secondStoreMask;
            array->addDefinition(second);
            second->srcCount = 3;
            second->bindOperandRegister(1, registers.findOrCreate(REGTYPE_R, 3, 0));
            second->operand(1).selector = SWIZZLE_IDENTITY;
            second->bindOperandRegister(2, index);
            second->operand(2).selector = SWIZZLE_XXXX;
            second->bindOperandRegister(3, array);
            second->operand(3).selector = SWIZZLE_IDENTITY;
            add->owner->insertInstructionBefore(add, second);
        }
        // r1 is written again between the store and the load.
        IrInstruction* overwrite = IrInstruction::create(OP_MOV, ctx);
        overwrite->bindOperandRegister(0, value);
        overwrite->operand(0).selector = WRITE_MASK_ALL;
        value->addDefinition(overwrite);
        overwrite->srcCount = 1;
        overwrite->bindOperandRegister(1, registers.findOrCreate(REGTYPE_C, 11, 0));
        overwrite->operand(1).selector = SWIZZLE_IDENTITY;
        add->owner->insertInstructionBefore(add, overwrite);
        IlRegister* loaded = registers.findOrCreate(REGTYPE_R, 40, 0);
        load = IrInstruction::create(OP_LOAD, ctx);
        load->bindOperandRegister(0, loaded);
        load->operand(0).selector = WRITE_MASK_ALL;
        loaded->addDefinition(load);
        load->srcCount = 2;
        load->bindOperandRegister(1, array);
        load->operand(1).selector = SWIZZLE_IDENTITY;
        load->bindOperandRegister(2, index);
        load->operand(2).selector = SWIZZLE_XXXX;
        add->owner->insertInstructionBefore(add, load);
        add->bindOperandRegister(1, loaded);
        add->operand(1).selector = swizzle;
    }
    IrInstruction* store = nullptr;
    IrInstruction* second = nullptr;
    IrInstruction* load = nullptr;
    IrInstruction* add = nullptr;
    uint32_t secondStoreMask = WRITE_MASK_NONE;
};

// A read of what a store of every component read wrote reads the stored
// value itself: the copy made in front of the store, since the stored
// register is written again before the read.
TEST_F(MemoryForwardingTest, ReadOfAStoreReadsTheStoredValue) {
    for (const uint32_t swizzle : {SWIZZLE_IDENTITY, makeSelector(2, 0, 0, 1)}) {
        fresh();
        buildStoreAndLoad(WRITE_MASK_ALL, swizzle);
        g_plugged.resolve = true;
        g_plugged.copies = true;
        numberKeepingMeaning();
        const int n = add->operand(1).definition == load || add->operand(2).definition == load ||
                              add->operand(1).kind == REGTYPE_C
                          ? 2
                          : 1;
        const IrInstruction* d = add->operand(n).definition;
        ASSERT_NE(d, nullptr) << h->dump();
        EXPECT_EQ(d->opcode(), OP_MOV) << h->dump();
        EXPECT_EQ(IrInstruction::fromNode(d->next), store) << h->dump();
        EXPECT_EQ(add->operand(n).selector, swizzle) << h->dump();
    }
}

// A read of channels that two stores wrote gathers them: a move of the
// later store's channels over a move of the earlier one's, into a
// temporary the add reads.
TEST_F(MemoryForwardingTest, ReadOfSeveralStoresGathersTheirChannels) {
    secondStoreMask = makeSelector(0, 1, 0, 1);
    buildStoreAndLoad(WRITE_MASK_ALL, SWIZZLE_IDENTITY);
    g_plugged.resolve = true;
    g_plugged.copies = true;
    numberKeepingMeaning();
    const int n = add->operand(1).kind == REGTYPE_C ? 2 : 1;
    const IrInstruction* later = add->operand(n).definition;
    ASSERT_NE(later, nullptr) << h->dump();
    EXPECT_EQ(later->opcode(), OP_MOV) << h->dump();
    EXPECT_EQ(later->operand(0).selector, makeSelector(0, 1, 0, 1)) << h->dump();
    ASSERT_TRUE(later->hasPreviousValue()) << h->dump();
    const IrInstruction* earlier = later->operand(later->srcCount).definition;
    ASSERT_NE(earlier, nullptr);
    EXPECT_EQ(earlier->opcode(), OP_MOV) << h->dump();
    EXPECT_EQ(earlier->operand(0).selector, makeSelector(1, 0, 1, 0)) << h->dump();
}

// A store of fewer channels than the read takes, over nothing stored
// before, is gathered with the default value of the rest.
TEST_F(MemoryForwardingTest, ChannelsNothingStoredComeFromTheDefaultDefinition) {
    buildStoreAndLoad(WRITE_MASK_X, SWIZZLE_IDENTITY);
    g_plugged.resolve = true;
    g_plugged.copies = true;
    numberKeepingMeaning();
    const int n = add->operand(1).kind == REGTYPE_C ? 2 : 1;
    const IrInstruction* d = add->operand(n).definition;
    ASSERT_NE(d, nullptr) << h->dump();
    EXPECT_EQ(d->opcode(), OP_MOV) << h->dump();
    ASSERT_TRUE(d->hasPreviousValue()) << h->dump();
    const IrInstruction* rest = d->operand(d->srcCount).definition;
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->operand(1).definition, h->program->defaultTemporaryDefinition()->instruction)
        << h->dump();
}

}  // namespace
