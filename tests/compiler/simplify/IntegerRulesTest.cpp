// Integer identities and unsigned division by constants.
//
// The division multiplier and the division sequences are checked against
// n / d over a table of divisors (powers of two, odd and even divisors,
// divisors above 2^31 up to 0xFFFFFFFF) and dividends (0, 1, d - 1, d,
// 2^31, 0xFFFFFFFF and more), evaluating each step with the opcodes' own
// evaluation. The rules are then run the way value numbering runs them:
// an IL program is built, one of its instructions is turned into the
// integer operation under test, the SSA passes number it with the rules
// installed, and the IR interpreter runs the program before and after on
// a table of input words (both zeros, infinities, NaN, denormals, INT_MIN
// and the integer extremes among them); the exported words must agree with
// each other and with the arithmetic the operation stands for.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/IntegerRules.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/Simplifier.h"
#include "compiler/simplify/ValueFacts.h"
#include "tests/compiler/opt/StructuralTestSupport.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;

constexpr uint32_t UNKNOWN = UNKNOWN_COMPONENT_VALUE;

// Division multiplier ----------------------------------------------------------------

struct MultiplierCase {
    uint32_t d;
    int precision;
    bool powerOfTwo;
    uint64_t multiplier;
    int shift;
    int log2Ceiling;
};

TEST(ChooseDivisionMultiplier, WorkedDivisors) {
    const MultiplierCase cases[] = {
        {3, 32, false, 0xAAAAAAABu, 1, 2},
        {6, 32, false, 0xAAAAAAABu, 2, 3},
        {7, 32, false, 0x124924925ull, 3, 3},  // needs 33 bits: no halving possible
        {14, 32, false, 0x124924925ull, 4, 4},
        {7, 31, false, 0x92492493u, 2, 3},  // the odd factor of 14 after one shift
        {641, 32, false, 0x663D81u, 0, 10},
        {0xFFFFFFFFu, 32, false, 0x80000001u, 31, 32},
        {2, 32, true, 0, 0, 1},
        {16, 32, true, 0, 0, 4},
        {0x80000000u, 32, true, 0, 0, 31},
    };
    for (const MultiplierCase& c : cases) {
        const DivisionMultiplier m = chooseDivisionMultiplier(c.d, c.precision);
        EXPECT_EQ(m.powerOfTwo, c.powerOfTwo) << c.d;
        EXPECT_EQ(m.log2Ceiling, c.log2Ceiling) << c.d;
        if (c.powerOfTwo) continue;
        EXPECT_EQ(m.multiplier, c.multiplier) << c.d << " at " << c.precision;
        EXPECT_EQ(m.shift, c.shift) << c.d << " at " << c.precision;
    }
}

// Above 2^31 the multiplier's dividend is 2^64 or more; the multiplier
// must still be the one exact arithmetic gives: m = floor((2^64 + 2^32) /
// d) halved while the two bounds differ after halving.
TEST(ChooseDivisionMultiplier, DivisorsAboveTwoToThe31) {
    const DivisionMultiplier m = chooseDivisionMultiplier(0x80000001u, 32);
    EXPECT_FALSE(m.powerOfTwo);
    EXPECT_EQ(m.log2Ceiling, 32);
    // floor(2^64 / 0x80000001) = 0x1FFFFFFFC, floor((2^64 + 2^32) / d) =
    // 0x1FFFFFFFE: one halving (0xFFFFFFFE < 0xFFFFFFFF), then equal.
    EXPECT_EQ(m.multiplier, 0xFFFFFFFFu);
    EXPECT_EQ(m.shift, 31);
}

struct PlanCase {
    uint32_t d;
    DivisionSequence sequence;
    int preShift;
    uint32_t multiplier;
    int postShift;
};

TEST(PlanUnsignedDivision, WorkedDivisors) {
    const PlanCase cases[] = {
        {3, DIVIDE_BY_MULTIPLY_HIGH, 0, 0xAAAAAAABu, 1},
        {6, DIVIDE_BY_MULTIPLY_HIGH, 0, 0xAAAAAAABu, 2},
        {7, DIVIDE_BY_ADD_BACK, 0, 0x24924925u, 2},
        {14, DIVIDE_BY_MULTIPLY_HIGH, 1, 0x92492493u, 2},
        {641, DIVIDE_BY_MULTIPLY_HIGH, 0, 0x663D81u, 0},
        {8, DIVIDE_BY_SHIFT, 0, 0, 3},
        {0x80000000u, DIVIDE_BY_SHIFT, 0, 0, 31},
    };
    for (const PlanCase& c : cases) {
        DivisionPlan plan{};
        ASSERT_TRUE(planUnsignedDivision(c.d, &plan)) << c.d;
        EXPECT_EQ(plan.sequence, c.sequence) << c.d;
        EXPECT_EQ(plan.preShift, c.preShift) << c.d;
        EXPECT_EQ(plan.postShift, c.postShift) << c.d;
        if (c.sequence != DIVIDE_BY_SHIFT) {
            EXPECT_EQ(plan.multiplier, c.multiplier) << c.d;
        }
    }
    DivisionPlan plan{};
    EXPECT_FALSE(planUnsignedDivision(0, &plan));
    EXPECT_FALSE(planUnsignedDivision(1, &plan));
}

// One component of an integer opcode through its descriptor.
class OpcodeEvaluation {
public:
    uint32_t operator()(uint32_t opcode, uint32_t a, uint32_t b) {
        const uint32_t record[4] = {UNKNOWN, a, b, 0};
        uint32_t result = UNKNOWN;
        EXPECT_TRUE(evaluateComponent(*OpcodeTable::find(opcode), &result, record, t.ctx));
        return result;
    }

private:
    TestIrContext t;
};

// The quotient the planned sequence computes, step by step with the
// opcodes of the emitted instructions.
uint32_t runPlan(const DivisionPlan& plan, uint32_t n, OpcodeEvaluation& eval) {
    const auto shift = [&](uint32_t x, int s) {
        return s == 0 ? x : eval(OP_LSHR, x, static_cast<uint32_t>(s));
    };
    switch (plan.sequence) {
        case DIVIDE_BY_SHIFT: return shift(n, plan.postShift);
        case DIVIDE_BY_MULTIPLY_HIGH:
            return shift(eval(OP_253, shift(n, plan.preShift), plan.multiplier), plan.postShift);
        case DIVIDE_BY_ADD_BACK: {
            const uint32_t t = eval(OP_253, n, plan.multiplier);
            const uint32_t u = eval(OP_ISUB, n, t);
            const uint32_t v = eval(OP_IADD, eval(OP_LSHR, u, 1), t);
            return shift(v, plan.postShift);
        }
    }
    return UNKNOWN;
}

std::vector<uint32_t> divisorTable() {
    std::vector<uint32_t> d;
    for (uint32_t v = 2; v <= 3000; ++v) d.push_back(v);
    for (int k = 2; k < 32; ++k) {
        const uint32_t p = 1u << k;
        d.push_back(p - 1);
        d.push_back(p + 1);
        d.push_back(p * 3 / 2 + 1);
    }
    for (uint32_t v : {0x80000000u, 0x80000001u, 0x80000003u, 0xAAAAAAABu, 0xC0000000u, 0xFFFFFFF0u,
                       0xFFFFFFFBu, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFEu,
                       6700417u, 1000000007u, 0x10000u * 14u})
        d.push_back(v);
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint32_t v = (i & 1) != 0 ? x : x >> (i % 31);
        d.push_back(v < 2 ? 2 : v);
    }
    return d;
}

std::vector<uint32_t> dividendTable(uint32_t d) {
    const uint32_t top = 0xFFFFFFFFu - 0xFFFFFFFFu % d;  // the largest multiple of d
    std::vector<uint32_t> n = {0,           1,           d - 1,       d,           d + 1,
                               2 * d - 1,   2 * d,       top,         top - 1,     0x7FFFFFFFu,
                               0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x3F800000u,
                               0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x00000001u, 0x807FFFFFu};
    uint32_t x = d;
    for (int i = 0; i < 12; ++i) {
        x = x * 22695477u + 1u;
        n.push_back(x);
    }
    return n;
}

// Every divisor class: the emitted arithmetic gives n / d exactly.
TEST(PlanUnsignedDivision, SequencesComputeTheQuotient) {
    OpcodeEvaluation eval;
    int checked = 0;
    for (uint32_t d : divisorTable()) {
        DivisionPlan plan{};
        ASSERT_TRUE(planUnsignedDivision(d, &plan)) << d;
        EXPECT_GE(plan.postShift, 0) << d;
        EXPECT_LT(plan.postShift, 32) << d;
        for (uint32_t n : dividendTable(d)) {
            const uint32_t q = runPlan(plan, n, eval);
            if (q != n / d) {
                ADD_FAILURE() << n << " / " << d << " gave " << q << ", not " << n / d;
                return;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 100000);
}

// Programs -----------------------------------------------------------------------------

// An integer operation put in place of a float add of an IL program.
struct Operation {
    uint32_t opcode;
    int literalSource;  // the source that reads the integer literal
    uint32_t values[4];
};

// Dividend words: the integer extremes and INT_MIN, both zeros,
// infinities, NaN and denormals as bit patterns, and ordinary words.
const std::vector<uint32_t>& inputWords() {
    static const std::vector<uint32_t> words = {
        0u,          1u,          2u,          3u,          6u,          7u,          13u,
        14u,         15u,         16u,         640u,        641u,        642u,        0x7FFFFFFFu,
        0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x3F800000u, 0xBF800000u, 0x7F800000u,
        0xFF800000u, 0x7FC00000u, 0x00000001u, 0x807FFFFFu, 0x12345678u, 0xDEADBEEFu, 1000000u,
    };
    return words;
}

// One instruction of the body after the passes: its opcode and the
// literal its source 2 reads (NO_LITERAL when it reads none).
constexpr uint64_t NO_LITERAL = ~uint64_t{0};
struct Step {
    uint32_t opcode;
    uint64_t literal;
    int count;  // consecutive instructions alike
};
bool operator==(const Step& a, const Step& b) {
    return a.opcode == b.opcode && a.literal == b.literal && a.count == b.count;
}
std::ostream& operator<<(std::ostream& out, const Step& s) {
    out << "{" << s.opcode << ", ";
    if (s.literal == NO_LITERAL)
        out << "-";
    else
        out << std::hex << "0x" << s.literal << std::dec;
    return out << ", x" << s.count << "}";
}

uint64_t literalOf(const IrInstruction& in, int i) {
    if (i > in.srcCount) return NO_LITERAL;
    const IrOperand& o = in.operand(i);
    const IrInstruction* d = o.definition;
    if (d == nullptr && o.reg != nullptr) d = o.reg->declaration;
    if (d == nullptr || d->opcode() != OP_LITERAL) return NO_LITERAL;
    for (uint32_t p = 0; p < 4; ++p)
        if (selectorByte(o.selector, p) < 4)
            return d->literalValue(static_cast<int>(selectorByte(o.selector, p)));
    return NO_LITERAL;
}

// Value numbering with the simplifier's rule table and a step that asks
// the opcode's value hook, as the simplifier's per-instruction step does
// once the sources are not all constant.
class IntegerProgram {
public:
    // With `fullDriver` the simplifier's own per-instruction step runs
    // (constant evaluation, the opcode's hook, the generic rules); without
    // it only the opcode's hook does.
    explicit IntegerProgram(bool fullDriver = false) {
        installSimplifierRules(rules);
        if (fullDriver) {
            installSimplifierHooks(simplifier);
        } else {
            simplifier.simplifyInstruction = [](ValueRecord* record, IrContext& ctx) {
                uint32_t constants[4] = {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN};
                return simplifyHook(*record->instruction->descriptor, record, constants, ctx) == 1;
            };
            installValueFactHooks(simplifier);
        }
        ssa.simplifier = &simplifier;
    }

    // Builds "ps / body / end"; the float adds of the body, in order,
    // become the operations (the divide and remainder take the other
    // source as their source 3 too).
    bool build(const std::string& body, const std::vector<Operation>& operations,
               std::vector<int> options = {9, 11, 19}) {
        h.enabledOptions = options;
        valuetest::useVarrowProperties(h.target);
        valuetest::useValueRecords<FrontEndHarness>(h.ctx);
        const std::string text = "ps\n" + body + "\nend\n";
        listing = text;
        EXPECT_EQ(b.build(text), 0) << h.abortReason << "\n" << text;
        h.ctx.simplifierRules = &rules;
        const std::vector<IrInstruction*> adds =
            valuetest::instructionsWithOpcode(*h.program, OP_ADD_V);
        EXPECT_EQ(adds.size(), operations.size()) << h.dump();
        if (adds.size() != operations.size()) return false;
        for (size_t k = 0; k < adds.size(); ++k) {
            IrInstruction* in = adds[k];
            const Operation& op = operations[k];
            const int other = 3 - op.literalSource;
            in->changeOpcode(op.opcode, h.ctx);
            IrOperand& literal = in->operand(op.literalSource);
            literal.selector = SWIZZLE_IDENTITY;
            int32_t words[4];
            for (int c = 0; c < 4; ++c) words[c] = static_cast<int32_t>(op.values[c]);
            setIntLiteralOperand(*in, h.ctx, op.literalSource, words);
            if (!literal.reg->uses->contains(in)) literal.reg->uses->push(in);
            if (in->descriptor->sourceCount(*in) == 3) {
                in->bindOperandRegister(3, in->operand(other).reg);
                in->operand(3).selector = in->operand(other).selector;
            }
        }
        listing = h.dump();
        return true;
    }

    // Runs the program on every row of the words: c0 and c1 take words of
    // the table, rotated by row and component.
    std::vector<InterpreterResult> runRows(const std::vector<uint32_t>& words) {
        std::vector<InterpreterResult> results;
        for (size_t row = 0; row < words.size(); ++row) {
            IrInterpreter interpreter(h.ctx);
            uint32_t c0[4], c1[4];
            for (size_t c = 0; c < 4; ++c) {
                c0[c] = words[(row + 5 * c) % words.size()];
                c1[c] = words[(row + 3 * c + 7) % words.size()];
            }
            interpreter.setInput(REGTYPE_C, 0, c0);
            interpreter.setInput(REGTYPE_C, 1, c1);
            results.push_back(interpreter.run(*h.program));
        }
        return results;
    }

    void runPasses() {
        try {
            runSsaPasses(*h.program, h.ctx, &ssa);
        } catch (const IrAbort& abort) {
            FAIL() << "aborted: " << abort.code << " " << (abort.reason ? abort.reason : "");
        }
    }

    // The passes keep every exported word (the table run before and after,
    // nothing read unwritten) and the program verifies.
    void expectMeaningKept(const std::vector<uint32_t>& words = inputWords()) {
        const std::vector<InterpreterResult> before = runRows(words);
        for (const InterpreterResult& r : before) {
            ASSERT_TRUE(r.ok) << r.error << "\n" << listing;
            ASSERT_TRUE(r.undefinedReads.empty()) << r.undefinedReads[0] << "\n" << listing;
            ASSERT_FALSE(r.outputs.empty());
        }
        runPasses();
        EXPECT_EQ(valuetest::verifierMessages(*h.program), "") << h.dump();
        const std::vector<InterpreterResult> after = runRows(words);
        for (size_t row = 0; row < before.size(); ++row) {
            ASSERT_TRUE(after[row].ok) << after[row].error << "\n" << h.dump();
            ASSERT_TRUE(after[row].undefinedReads.empty()) << after[row].undefinedReads[0] << "\n"
                                                           << listing << "became\n"
                                                           << h.dump();
            std::string difference;
            ASSERT_TRUE(sameOutputs(before[row], after[row], &difference))
                << "row " << row << ": " << difference << "\n"
                << listing << "became\n"
                << h.dump();
        }
    }

    // The body block's instructions after the passes (moves and
    // instructions writing nothing left out), runs of alike instructions
    // counted together.
    std::vector<Step> steps() const {
        std::vector<Step> out;
        for (Block* block = h.program->firstBlock(); block != nullptr;
             block = h.program->nextBlock(block)) {
            if (block->isEntry() || block->isExit()) continue;
            for (IrInstruction* in : FrontEndHarness::instructionsOf(block)) {
                if (!in->isLive() || in->opcode() == OP_MOV) continue;
                if (in->dstCount != 0 && in->operand(0).selector == WRITE_MASK_NONE) continue;
                const Step s{in->opcode(), literalOf(*in, 2), 1};
                if (!out.empty() && out.back().opcode == s.opcode &&
                    out.back().literal == s.literal)
                    ++out.back().count;
                else
                    out.push_back(s);
            }
        }
        return out;
    }

    size_t count(uint32_t opcode) const {
        return valuetest::instructionsWithOpcode(*h.program, opcode).size();
    }
    // Divides still computing a component (an expanded divide is left
    // writing nothing).
    size_t dividesLeft() const {
        size_t n = 0;
        for (IrInstruction* in : valuetest::instructionsWithOpcode(*h.program, OP_UDIV3))
            if (in->operand(0).selector != WRITE_MASK_NONE) ++n;
        return n;
    }

    structtest::StructuralBuild b;
    FrontEndHarness& h = b.h;
    SimplifierRuleTable rules{};
    ValueSimplifierHooks simplifier{};
    SsaHooks ssa{};
    std::string listing;
};

Operation uniform(uint32_t opcode, uint32_t v, int literalSource = 2) {
    return {opcode, literalSource, {v, v, v, v}};
}

// The programs the division rules are run on: the quotient into another
// register, into the dividend's own register, as a partial write over an
// earlier value, both, and through a swizzle.
const char* const DIVISION_SHAPES[] = {
    "mov r0, c0\nadd r1, r0, r0\nmov ec0, r1",
    "mov r0, c0\nadd r0, r0, r0\nmov ec0, r0",
    "mov r1, c1\nmov r0, c0\nadd r1.xzw, r0, r0\nmov ec0, r1",
    "mov r0, c0\nadd r0.yw, r0, r0\nmov ec0, r0",
    "mov r0, c0\nadd r1.xy, r0.wzyx, r0\nmov ec0, r1.xyxy",
};

// The worked divisors: each divide becomes the sequence chosen for it,
// one instruction per component.
TEST(IntegerProgramTest, UnsignedDivideByConstantBecomesItsSequence) {
    struct Case {
        uint32_t d;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {3, {{OP_253, 0xAAAAAAABu, 4}, {OP_LSHR, 1, 4}}},
        {6, {{OP_253, 0xAAAAAAABu, 4}, {OP_LSHR, 2, 4}}},
        {7,
         {{OP_253, 0x24924925u, 4},
          {OP_ISUB, NO_LITERAL, 1},
          {OP_LSHR, 1, 4},
          {OP_IADD, NO_LITERAL, 1},
          {OP_LSHR, 2, 4}}},
        {14, {{OP_LSHR, 1, 4}, {OP_253, 0x92492493u, 4}, {OP_LSHR, 2, 4}}},
        {641, {{OP_253, 0x663D81u, 4}}},
        {16, {{OP_LSHR, 4, 4}}},
        {0xFFFFFFFFu, {{OP_253, 0x80000001u, 4}, {OP_LSHR, 31, 4}}},
    };
    for (bool fullDriver : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.d) + (fullDriver ? " whole simplifier step" : ""));
            IntegerProgram p(fullDriver);
            ASSERT_TRUE(p.build(DIVISION_SHAPES[0], {uniform(OP_UDIV3, c.d)}));
            p.expectMeaningKept();
            EXPECT_EQ(p.steps(), c.steps) << p.h.dump();
            EXPECT_EQ(p.dividesLeft(), 0u);
        }
}

// Every shape, every divisor class: the quotient and the remainder keep
// their words, including a dividend that is the destination register
// (read after the divide's own place) and partial writes over a register's
// earlier value.
TEST(IntegerProgramTest, DivideAndRemainderKeepMeaningInEveryShape) {
    const uint32_t divisors[] = {
        2, 3, 6, 7, 14, 641, 16, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (bool fullDriver : {false, true})
        for (uint32_t opcode : {OP_UDIV3, OP_UMOD3})
            for (const char* shape : DIVISION_SHAPES)
                for (uint32_t d : divisors) {
                    SCOPED_TRACE(std::string(opcode == OP_UDIV3 ? "divide by " : "remainder by ") +
                                 std::to_string(d) + " in\n" + shape +
                                 (fullDriver ? "\nwhole simplifier step" : ""));
                    IntegerProgram p(fullDriver);
                    ASSERT_TRUE(p.build(shape, {uniform(opcode, d)}));
                    p.expectMeaningKept();
                    EXPECT_EQ(p.dividesLeft(), 0u) << p.h.dump();
                }
}

// The quotient of a partial write is built in a temporary and moved into
// the destination over its earlier value.
TEST(IntegerProgramTest, PartialDivideEndsWithMoveOverThePreviousValue) {
    IntegerProgram p;
    ASSERT_TRUE(p.build(DIVISION_SHAPES[2], {uniform(OP_UDIV3, 3)}));
    p.expectMeaningKept();
    IrInstruction* last = nullptr;
    for (IrInstruction* in : p.h.instructions())
        if (in->isLive() && in->opcode() != OP_EXPORT) last = in;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->opcode(), OP_MOV) << p.h.dump();
    EXPECT_EQ(last->operand(0).selector, makeSelector(0, 1, 0, 0)) << p.h.dump();
    EXPECT_TRUE(last->hasPreviousValue()) << p.h.dump();
    EXPECT_EQ(p.steps(), (std::vector<Step>{{OP_253, 0xAAAAAAABu, 3}, {OP_LSHR, 1, 3}}));
}

// The dividend in the destination register: the sequence reads the
// dividend's value from before the divide and builds the quotient in a
// temporary, so no component is overwritten before it is read.
TEST(IntegerProgramTest, DividendInTheDestinationIsReadBeforeItIsOverwritten) {
    for (uint32_t opcode : {OP_UDIV3, OP_UMOD3}) {
        IntegerProgram p;
        ASSERT_TRUE(p.build(DIVISION_SHAPES[1], {uniform(opcode, 7)}));
        const std::vector<InterpreterResult> before = p.runRows(inputWords());
        p.runPasses();
        const std::vector<InterpreterResult> after = p.runRows(inputWords());
        for (size_t row = 0; row < after.size(); ++row) {
            ASSERT_EQ(after[row].outputs.size(), 1u);
            const InterpreterValue& v = after[row].outputs[0].value;
            for (int c = 0; c < 4; ++c) {
                const uint32_t n = inputWords()[(row + 5 * c) % inputWords().size()];
                ASSERT_TRUE(v.has(c)) << p.h.dump();
                EXPECT_EQ(v.words[c], opcode == OP_UDIV3 ? n / 7 : n % 7)
                    << n << " in component " << c << "\n"
                    << p.h.dump();
            }
        }
    }
}

// n % d is n - (n / d) * d: the divide is expanded in its turn.
TEST(IntegerProgramTest, RemainderByConstantSubtractsTheProduct) {
    IntegerProgram p;
    ASSERT_TRUE(p.build(DIVISION_SHAPES[0], {uniform(OP_UMOD3, 7)}));
    p.expectMeaningKept();
    // The remainder itself stays behind, writing nothing.
    for (IrInstruction* in : valuetest::instructionsWithOpcode(*p.h.program, OP_UMOD3))
        EXPECT_EQ(in->operand(0).selector, WRITE_MASK_NONE) << p.h.dump();
    std::vector<Step> s = p.steps();
    if (!s.empty() && s.front().opcode == OP_UMOD3) s.erase(s.begin());
    EXPECT_EQ(s, (std::vector<Step>{{OP_253, 0x24924925u, 4},
                                    {OP_ISUB, NO_LITERAL, 1},
                                    {OP_LSHR, 1, 4},
                                    {OP_IADD, NO_LITERAL, 1},
                                    {OP_LSHR, 2, 4},
                                    {OP_IMUL_B, 7, 4},
                                    {OP_ISUB, NO_LITERAL, 1}}))
        << p.h.dump();
}

// x % 16 is x & 15; x * 8 is x << 3.
TEST(IntegerProgramTest, PowersOfTwoBecomeMaskAndShift) {
    struct Case {
        Operation op;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {uniform(OP_UMOD3, 16), {{OP_AND, 15, 1}}},
        {uniform(OP_UMOD3, 0x80000000u), {{OP_AND, 0x7FFFFFFFu, 1}}},
        {uniform(OP_IMUL, 8), {{OP_SHL, 3, 1}}},
        {uniform(OP_IMUL_B, 8), {{OP_SHL, 3, 1}}},
        {uniform(OP_IMUL, 0x80000000u), {{OP_SHL, 31, 1}}},
    };
    for (const Case& c : cases)
        for (const char* shape : DIVISION_SHAPES) {
            SCOPED_TRACE(std::string(shape) + " opcode " + std::to_string(c.op.opcode));
            IntegerProgram p;
            ASSERT_TRUE(p.build(shape, {c.op}));
            p.expectMeaningKept();
            EXPECT_EQ(p.steps(), c.steps) << p.h.dump();
        }
}

// Divide and remainder by 0 and 1 (the dividend's words through a divide
// by 0 have no value before the rewrite, so the results are checked
// against the words they stand for).
TEST(IntegerProgramTest, DivideAndRemainderByZeroAndOne) {
    struct Case {
        uint32_t opcode;
        uint32_t d;
        bool dividend;  // the result is the dividend, else `word`
        uint32_t word;
    };
    const Case cases[] = {
        {OP_UDIV3, 1, true, 0},
        {OP_UDIV3, 0, false, 0xFFFFFFFFu},
        {OP_UMOD3, 1, false, 0},
        {OP_UMOD3, 0, false, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        for (const char* shape : {DIVISION_SHAPES[0], DIVISION_SHAPES[1]}) {
            SCOPED_TRACE(std::to_string(c.opcode) + " by " + std::to_string(c.d) + "\n" + shape);
            IntegerProgram p;
            ASSERT_TRUE(p.build(shape, {uniform(c.opcode, c.d)}));
            p.runPasses();
            EXPECT_EQ(valuetest::verifierMessages(*p.h.program), "") << p.h.dump();
            EXPECT_EQ(p.steps(), std::vector<Step>{}) << p.h.dump();
            const std::vector<InterpreterResult> after = p.runRows(inputWords());
            for (size_t row = 0; row < after.size(); ++row) {
                ASSERT_TRUE(after[row].ok) << after[row].error;
                ASSERT_EQ(after[row].outputs.size(), 1u);
                const InterpreterValue& v = after[row].outputs[0].value;
                for (int c4 = 0; c4 < 4; ++c4) {
                    const uint32_t n = inputWords()[(row + 5 * c4) % inputWords().size()];
                    ASSERT_TRUE(v.has(c4)) << p.h.dump();
                    EXPECT_EQ(v.words[c4], c.dividend ? n : c.word) << p.h.dump();
                }
            }
        }
}

// Divisors of 0 and 1 in some components only: those components are
// split off and become the words they stand for, the others quotients.
TEST(IntegerProgramTest, PerComponentZeroAndOneDivisors) {
    const uint32_t divisors[4] = {0, 1, 7, 16};
    for (uint32_t opcode : {OP_UDIV3, OP_UMOD3})
        for (const char* shape : {DIVISION_SHAPES[0], DIVISION_SHAPES[1]}) {
            SCOPED_TRACE(std::to_string(opcode) + "\n" + shape);
            IntegerProgram p;
            ASSERT_TRUE(p.build(
                shape, {{opcode, 2, {divisors[0], divisors[1], divisors[2], divisors[3]}}}));
            p.runPasses();
            EXPECT_EQ(valuetest::verifierMessages(*p.h.program), "") << p.h.dump();
            EXPECT_EQ(p.dividesLeft(), 0u) << p.h.dump();
            const std::vector<InterpreterResult> after = p.runRows(inputWords());
            for (size_t row = 0; row < after.size(); ++row) {
                ASSERT_TRUE(after[row].ok) << after[row].error;
                ASSERT_TRUE(after[row].undefinedReads.empty()) << p.h.dump();
                ASSERT_EQ(after[row].outputs.size(), 1u);
                const InterpreterValue& v = after[row].outputs[0].value;
                for (int c = 0; c < 4; ++c) {
                    const uint32_t n = inputWords()[(row + 5 * c) % inputWords().size()];
                    const uint32_t d = divisors[c];
                    const uint32_t expected = d == 0               ? 0xFFFFFFFFu
                                              : opcode == OP_UDIV3 ? n / d
                                                                   : n % d;
                    ASSERT_TRUE(v.has(c)) << p.h.dump();
                    EXPECT_EQ(v.words[c], expected) << n << " component " << c << p.h.dump();
                }
            }
        }
}

// Without option 19 the divisions stay (the rule table answers that
// nothing applied, and the hook falls back to source 3).
TEST(IntegerProgramTest, DivisionRulesNeedTheirOption) {
    IntegerProgram p;
    ASSERT_TRUE(p.build(DIVISION_SHAPES[0], {uniform(OP_UDIV3, 7)}, {9, 11}));
    p.runPasses();
    EXPECT_EQ(p.count(OP_253), 0u) << p.h.dump();
    EXPECT_EQ(p.count(OP_LSHR), 0u) << p.h.dump();
}

// Different divisors per component: each component is split off and
// rewritten on its own.
TEST(IntegerProgramTest, PerComponentDivisors) {
    const Operation cases[] = {
        {OP_UDIV3, 2, {3, 7, 1, 16}},         {OP_UDIV3, 2, {641, 0xFFFFFFFFu, 14, 6}},
        {OP_UMOD3, 2, {3, 16, 1, 641}},       {OP_UMOD3, 2, {0x80000001u, 7, 2, 6}},
        {OP_IMUL, 2, {8, 3, 1, 0x80000000u}}, {OP_IMUL_B, 2, {4, 4, 5, 1}},
    };
    for (const Operation& op : cases)
        for (const char* shape : DIVISION_SHAPES) {
            SCOPED_TRACE(std::to_string(op.opcode) + " " + std::to_string(op.values[0]) + "\n" +
                         shape);
            IntegerProgram p;
            ASSERT_TRUE(p.build(shape, {op}));
            p.expectMeaningKept();
            EXPECT_EQ(p.dividesLeft(), 0u) << p.h.dump();
        }
}

// x >> 0, x << 0, x | 0, x ^ 0, x + 0, 0 + x, x * 1 and 1 * x become moves
// of x.
TEST(IntegerProgramTest, IdentitiesBecomeMoves) {
    const Operation cases[] = {
        uniform(OP_ASHR, 0),    uniform(OP_LSHR, 0),    uniform(OP_SHL, 0),
        uniform(OP_OR, 0),      uniform(OP_OR, 0, 1),   uniform(OP_XOR, 0),
        uniform(OP_IADD, 0),    uniform(OP_IADD, 0, 1), uniform(OP_IMUL, 1),
        uniform(OP_IMUL, 1, 1), uniform(OP_IMUL_B, 1),  uniform(OP_IMUL_B, 1, 1),
    };
    for (const Operation& op : cases)
        for (const char* shape : DIVISION_SHAPES) {
            SCOPED_TRACE(std::to_string(op.opcode) + " literal in source " +
                         std::to_string(op.literalSource) + "\n" + shape);
            IntegerProgram p;
            ASSERT_TRUE(p.build(shape, {op}));
            p.expectMeaningKept();
            EXPECT_EQ(p.steps(), std::vector<Step>{}) << p.h.dump();
        }
}

// Operations that are not identities stay: a shift by 1, an or with 1, an
// add of 0 in only some components, an and with 0.
TEST(IntegerProgramTest, NearIdentitiesStay) {
    const Operation cases[] = {
        uniform(OP_SHL, 1), uniform(OP_OR, 1),          {OP_IADD, 2, {0, 0, 0, 1}},
        uniform(OP_AND, 0), {OP_IMUL, 2, {1, 1, 3, 1}},
    };
    for (const Operation& op : cases) {
        SCOPED_TRACE(op.opcode);
        IntegerProgram p;
        ASSERT_TRUE(p.build(DIVISION_SHAPES[0], {op}));
        p.expectMeaningKept();
        EXPECT_EQ(p.count(op.opcode), 1u) << p.h.dump();
    }
}

// Chains of constants (option 13) ----------------------------------------------------

// The last live instruction of `opcode`.
IrInstruction* lastOf(const IntegerProgram& p, uint32_t opcode) {
    const std::vector<IrInstruction*> all = valuetest::instructionsWithOpcode(*p.h.program, opcode);
    return all.empty() ? nullptr : all.back();
}

// (x + c1) + c2 reads x and adds c1 + c2 (per component, through the
// outer add's swizzle); the inner add is no longer read.
TEST(IntegerProgramTest, AddOfAddConstantFolds) {
    struct Case {
        const char* body;
        Operation inner, outer;
        uint32_t sums[4];
        uint32_t swizzle;  // the outer add's read of x
    };
    const Case cases[] = {
        {"mov r0, c0\nadd r1, r0, r0\nadd r2, r1, r1\nmov ec0, r2",
         uniform(OP_IADD, 3),
         uniform(OP_IADD, 5),
         {8, 8, 8, 8},
         SWIZZLE_IDENTITY},
        {"mov r0, c0\nadd r1, r0, r0\nadd r2, r1, r1\nmov ec0, r2",
         {OP_IADD, 2, {1, 2, 3, 0xFFFFFFFFu}},
         {OP_IADD, 2, {10, 20, 0x7FFFFFFFu, 1}},
         {11, 22, 0x80000002u, 0},
         SWIZZLE_IDENTITY},
        {"mov r0, c0\nadd r1, r0.wzyx, r0\nadd r2, r1.yxwz, r1\nmov ec0, r2",
         {OP_IADD, 2, {1, 2, 3, 4}},
         {OP_IADD, 2, {10, 20, 30, 40}},
         {12, 21, 34, 43},
         makeSelector(2, 3, 0, 1)},
        {"mov r0, c0\nadd r1, r0, r0\nadd r2.yz, r1, r1\nmov ec0, r2.yzzy",
         uniform(OP_IADD, 7),
         {OP_IADD, 1, {9, 9, 9, 9}},
         {0, 16, 16, 0},
         makeSelector(4, 1, 2, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        IntegerProgram p;
        ASSERT_TRUE(p.build(c.body, {c.inner, c.outer}, {9, 11, 13}));
        p.expectMeaningKept();
        IrInstruction* outer = lastOf(p, OP_IADD);
        ASSERT_NE(outer, nullptr);
        const int variable = 3 - c.outer.literalSource;
        const int constant = c.outer.literalSource;
        IrInstruction* x = outer->operand(variable).definition;
        ASSERT_NE(x, nullptr) << p.h.dump();
        EXPECT_EQ(x->opcode(), OP_MOV) << p.h.dump();
        EXPECT_EQ(outer->operand(variable).selector, c.swizzle) << p.h.dump();
        for (uint32_t k = 0; k < 4; ++k) {
            if (selectorByte(outer->operand(0).selector, k) == MASK_SKIPPED) continue;
            const uint32_t at = selectorByte(outer->operand(constant).selector, k);
            ASSERT_LT(at, 4u) << p.h.dump();
            EXPECT_EQ(outer->operand(constant).definition->literalValue(static_cast<int>(at)),
                      c.sums[k])
                << "component " << k << "\n"
                << p.h.dump();
        }
    }
}

// (x + c1) * c2 is x * c2 followed by an add of c1 * c2.
TEST(IntegerProgramTest, MultiplyOfAddConstantDistributes) {
    struct Case {
        const char* body;
        Operation add, multiply;
        std::vector<Step> steps;
    };
    const char* const chain = "mov r0, c0\nadd r1, r0, r0\nadd r2, r1, r1\nmov ec0, r2";
    const Case cases[] = {
        {chain, uniform(OP_IADD, 3), uniform(OP_IMUL, 5), {{OP_IMUL, 5, 1}, {OP_IADD, 15, 1}}},
        // The multiply by 4 goes on to become a shift.
        {chain, uniform(OP_IADD, 3), uniform(OP_IMUL, 4), {{OP_SHL, 2, 1}, {OP_IADD, 12, 1}}},
        {chain,
         uniform(OP_IADD, 0x40000001u),
         uniform(OP_IMUL, 6),
         {{OP_IMUL, 6, 1}, {OP_IADD, 0x80000006u, 1}}},
        {"mov r1, c1\nmov r0, c0\nadd r3, r0, r0\nadd r1.xw, r3.yxzw, r3\nmov ec0, r1",
         {OP_IADD, 2, {1, 2, 3, 4}},
         {OP_IMUL, 2, {3, 5, 7, 9}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        IntegerProgram p;
        ASSERT_TRUE(p.build(c.body, {c.add, c.multiply}, {9, 11, 13}));
        p.expectMeaningKept();
        // The inner add is read by nothing but may stay in the block.
        std::vector<Step> s = p.steps();
        if (!s.empty() && s.front().opcode == OP_IADD && s.front().count == 1) s.erase(s.begin());
        if (!c.steps.empty()) {
            EXPECT_EQ(s, c.steps) << p.h.dump();
        }
        IrInstruction* multiply = lastOf(p, OP_IMUL);
        if (multiply == nullptr) multiply = lastOf(p, OP_SHL);
        ASSERT_NE(multiply, nullptr);
        EXPECT_EQ(multiply->operand(1).definition->opcode(), OP_MOV) << p.h.dump();
    }
}

// A negated operand (the sign bit flipped) in either add of a chain, or
// in the multiply: the chain is not the value plus a constant, and its
// words are kept.
TEST(IntegerProgramTest, ChainsThroughModifiedOperandsKeepMeaning) {
    struct Case {
        const char* body;
        Operation first, second;
    };
    const Case cases[] = {
        {"mov r0, c0\nadd r1, r0, r0\nadd r2, -r1, r1\nmov ec0, r2", uniform(OP_IADD, 3),
         uniform(OP_IADD, 5)},
        {"mov r0, c0\nadd r1, -r0, r0\nadd r2, r1, r1\nmov ec0, r2", uniform(OP_IADD, 3),
         uniform(OP_IADD, 5)},
        {"mov r0, c0\nadd r1, -r0, r0\nadd r2, r1, r1\nmov ec0, r2", uniform(OP_IADD, 3),
         uniform(OP_IMUL, 5)},
        {"mov r0, c0\nadd r1, r0, r0\nadd r2, -r1, r1\nmov ec0, r2", uniform(OP_IADD, 3),
         uniform(OP_IMUL, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        IntegerProgram p;
        ASSERT_TRUE(p.build(c.body, {c.first, c.second}, {9, 11, 13}));
        p.expectMeaningKept();
    }
}

// The destination is a special register: x + 0 stays.
TEST(IntegerProgramTest, AddOfZeroIntoSpecialRegisterStays) {
    IntegerProgram p;
    ASSERT_TRUE(p.build(DIVISION_SHAPES[0], {uniform(OP_IADD, 0)}));
    IrInstruction* add = valuetest::instructionsWithOpcode(*p.h.program, OP_IADD)[0];
    add->operand(0).kind = REGTYPE_SR;
    p.runPasses();
    EXPECT_EQ(p.count(OP_IADD), 1u) << p.h.dump();
}

}  // namespace
