// The floating-point identity and sign rules.
//
// The tables are checked cell by cell against the opcodes' own evaluation
// on values of each sign class. Every rule family runs on IL programs while
// their values are numbered; the interpreter runs each program on a table of
// inputs (ordinary values, both zeros, infinities, NaN, denormals, INT_MIN)
// before and after, and the outputs must agree: bit for bit, a NaN matching
// any NaN, and, for the identities that only lose the sign of a zero, a zero
// matching either zero. Where the plain identity would change a result the
// program keeps its instruction, and the interpreter shows why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/CompileOptions.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Dominators.h"
#include "compiler/simplify/FloatRules.h"
#include "compiler/simplify/ValueFacts.h"
#include "compiler/simplify/ValueQueries.h"
#include "tests/compiler/il/FrontEndHarness.h"
#include "tests/compiler/opt/ValueTestSupport.h"
#include "tools/irinterp/IrInterpreter.h"

namespace {

using namespace zel;
using valuetest::bits;
using valuetest::floatOf;
using valuetest::instructionsWithOpcode;

constexpr uint32_t PLUS_ZERO = 0x00000000u;
constexpr uint32_t MINUS_ZERO = 0x80000000u;
constexpr uint32_t PLUS_INF = 0x7F800000u;
constexpr uint32_t MINUS_INF = 0xFF800000u;
constexpr uint32_t QUIET_NAN = 0x7FC00000u;
constexpr uint32_t SMALLEST_DENORMAL = 0x00000001u;
constexpr uint32_t NEGATIVE_DENORMAL = 0x807FFFFFu;

// Input words: each input register component takes one per row.
const std::vector<uint32_t>& inputWords() {
    static const std::vector<uint32_t> words = {
        bits(1.0f), bits(-2.5f),       PLUS_ZERO,         MINUS_ZERO,  PLUS_INF,     MINUS_INF,
        QUIET_NAN,  SMALLEST_DENORMAL, NEGATIVE_DENORMAL, bits(0.5f),  bits(3.0e9f), bits(-0.25f),
        bits(7.0f), bits(1e-30f),      bits(0.1f),        bits(-3.0f), 0xFFFFFFFFu,  0x7FFFFFFFu,
    };
    return words;
}

// How closely a rewritten program must agree with the original.
enum class Exactness {
    BITS,         // bit for bit (any NaN matches any NaN)
    SIGNED_ZERO,  // and a zero matches either zero
};

bool sameWord(uint32_t a, uint32_t b, Exactness exactness) {
    return valuetest::sameWord(a, b, exactness == Exactness::SIGNED_ZERO);
}

// A target that accepts every output-shift code, to show the shift rules.
class ShiftingTarget : public FrontEndTestTarget {
public:
    bool acceptsShiftCode(int32_t shift, const IrInstruction*) const override {
        return shift >= -3 && shift <= 3;
    }
};

// What the test's simplifier step does with a record of the chosen opcode.
using RecordRule = std::function<bool(ValueRecord*)>;
using ComponentRule = std::function<bool(ValueRecord*, int)>;

struct StepPlan {
    uint32_t opcode = 0;
    RecordRule rule;
    ComponentRule componentRule;
    // Sign classes given to the value nodes of sources before the rule runs:
    // (source, class). The program guarantees them.
    std::vector<std::pair<int, int32_t>> classes;
    int applied = 0;
    // Constants the component rule recorded: (instruction id, component, bits).
    struct Recorded {
        int32_t id;
        int c;
        uint32_t bits;
    };
    std::vector<Recorded> recorded;
};

StepPlan planFor(uint32_t opcode, RecordRule rule) {
    StepPlan plan;
    plan.opcode = opcode;
    plan.rule = std::move(rule);
    return plan;
}

StepPlan* activePlan = nullptr;

bool testStep(ValueRecord* record, IrContext&) {
    StepPlan& plan = *activePlan;
    if (record->instruction->opcode() != plan.opcode) return false;
    ValueNumbering* vn = ValueNumbering::of(*record->session);
    for (const auto& [n, sign] : plan.classes)
        for (int c = 0; c < 4; ++c) {
            const int32_t id = sourceValueId(*record, n, c);
            if (ValueNode* node = isValueNodeId(id) ? vn->findValueNode(id) : nullptr)
                node->signClass = sign;
        }
    if (plan.rule) {
        if (plan.rule(record)) ++plan.applied;
        return false;
    }
    const int32_t id = record->instruction->id;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(*record, c)) continue;
        record->resultConstants[c] = nullptr;
        if (!plan.componentRule(record, c)) continue;
        ++plan.applied;
        if (record->resultConstants[c] != nullptr)
            plan.recorded.push_back({id, c, record->resultConstants[c]->bits});
    }
    return false;
}

class FloatRulesTest : public ::testing::Test {
protected:
    FloatRulesTest() {
        valuetest::prepareHarness(h);
        valuetest::useVarrowProperties(shifting);
        hooks.simplifyInstruction = testStep;
    }

    void build(const std::string& body) { valuetest::buildProgram(h, body); }

    // Every instruction of opcode `from` becomes `to` (same sources).
    void retarget(uint32_t from, uint32_t to) {
        for (IrInstruction* in : instructionsWithOpcode(*h.program, from))
            in->changeOpcode(to, h.ctx);
    }

    IrInstruction* only(uint32_t opcode) {
        const std::vector<IrInstruction*> list = instructionsWithOpcode(*h.program, opcode);
        EXPECT_EQ(list.size(), 1u) << h.dump();
        return list.empty() ? nullptr : list[0];
    }

    // Runs the program on every row of the input table; the registers of
    // literal declarations keep what the declarations define.
    std::vector<InterpreterResult> runTable() {
        return valuetest::runOnInputWords(h.ctx, *h.program, inputWords(), false);
    }
    // Runs `rewrite` between two runs of the table (kept in `before`): the
    // program must verify and the outputs agree as `exactness` says.
    void expectOutputsKept(const std::function<void()>& rewrite, Exactness exactness) {
        valuetest::expectOutputsKept(h, inputWords(), rewrite, exactness == Exactness::SIGNED_ZERO,
                                     false, &before);
    }

    // Runs the plan's rule on the instructions of its opcode while the
    // program is numbered; the outputs before and after must agree.
    void applyKeepingMeaning(StepPlan& plan, Exactness exactness = Exactness::BITS) {
        if (!interpret) {
            activePlan = &plan;
            walk.run(*h.program, &hooks);
            activePlan = nullptr;
            EXPECT_EQ(valuetest::verifierMessages(*h.program), "") << h.dump();
            return;
        }
        expectOutputsKept(
            [&] {
                activePlan = &plan;
                walk.run(*h.program, &hooks);
                activePlan = nullptr;
            },
            exactness);
    }

    // The first export's component c on every row of the last run before the
    // rewrite.
    std::vector<uint32_t> exportedBefore(int c) const {
        std::vector<uint32_t> out;
        for (const InterpreterResult& r : before)
            if (!r.outputs.empty() && r.outputs[0].value.has(c))
                out.push_back(r.outputs[0].value.words[c]);
        return out;
    }

    void useShiftingTarget() { h.ctx.target = &shifting; }

    FrontEndHarness h;
    ShiftingTarget shifting;
    valuetest::TestWalk walk{h.ctx};
    ValueSimplifierHooks hooks{};
    std::vector<InterpreterResult> before;
    bool interpret = true;
};

// Tables -------------------------------------------------------------------------------------

// Values of each sign class (index = class) as floats.
const std::vector<std::vector<uint32_t>>& classValues() {
    static const std::vector<std::vector<uint32_t>> values = {
        {},
        {bits(-1.0f), MINUS_INF, NEGATIVE_DENORMAL, 0x80000001u},
        {bits(-1.0f), MINUS_ZERO, PLUS_ZERO, MINUS_INF},
        {PLUS_ZERO, MINUS_ZERO},
        {bits(1.0f), bits(-1.0f), PLUS_INF, MINUS_INF, QUIET_NAN},
        {PLUS_ZERO, MINUS_ZERO, bits(1.0f), PLUS_INF, SMALLEST_DENORMAL},
        {bits(1.0f), PLUS_INF, SMALLEST_DENORMAL, bits(3.0e9f)},
    };
    return values;
}

// Every decided cell of the compare table among the classes 1-6 holds for
// every pair of values of its classes, as the if conditions compare them
// (kinds 0-5 as floats, 6 and 7 as words).
TEST(FloatRuleTables, CompareTableHoldsForEveryValueOfItsClasses) {
    int decided = 0;
    for (int32_t left = 1; left <= 6; ++left)
        for (int32_t kind = 0; kind < 8; ++kind)
            for (int32_t right = 1; right <= 6; ++right) {
                const int entry = compareTableEntry(left, kind, right);
                if (entry == 0) continue;
                ++decided;
                for (uint32_t a : classValues()[left])
                    for (uint32_t b : classValues()[right])
                        EXPECT_EQ(evaluateCompareKind(kind, a, b), entry == 1)
                            << "cell [" << left << "][" << kind << "][" << right << "] on "
                            << std::hex << a << ", " << b;
            }
    EXPECT_GT(decided, 80);
}

// Cells as the rule tables give them, and the cells made undecided because
// they do not hold: class 8 (x is not the word -1) against a zero, and the
// zero class against itself for the word compares (+0.0 and -0.0 differ).
TEST(FloatRuleTables, CompareTableCells) {
    struct Cell {
        int32_t left, kind, right;
        int entry;
    };
    const Cell cells[] = {
        {1, 0, 3, 2}, {1, 4, 6, 1}, {2, 2, 5, 2},  {2, 5, 3, 1}, {3, 0, 3, 1},  {3, 1, 3, 2},
        {3, 2, 1, 1}, {3, 3, 2, 1}, {3, 4, 6, 1},  {3, 5, 1, 2}, {3, 6, 1, 2},  {3, 7, 4, 1},
        {4, 0, 3, 2}, {4, 7, 3, 1}, {4, 2, 3, 0},  {5, 3, 2, 1}, {5, 4, 3, 2},  {6, 1, 2, 1},
        {6, 6, 3, 2}, {7, 0, 7, 1}, {7, 1, 8, 1},  {8, 0, 7, 2}, {9, 1, 10, 1}, {10, 0, 9, 2},
        {8, 0, 3, 0}, {8, 1, 3, 0}, {3, 6, 3, 0},  {3, 7, 3, 0}, {0, 0, 3, 0},  {3, 0, 0, 0},
        {6, 0, 6, 0}, {5, 2, 3, 0}, {11, 0, 3, 0}, {3, 8, 3, 0}, {-1, 0, 3, 0},
    };
    for (const Cell& cell : cells)
        EXPECT_EQ(compareTableEntry(cell.left, cell.kind, cell.right), cell.entry)
            << "[" << cell.left << "][" << cell.kind << "][" << cell.right << "]";
}

// A decided minimum or maximum cell gives what the opcode computes, up to
// the sign of a zero (the tables pick either operand when both are zero).
TEST(FloatRuleTables, MinimumAndMaximumTablesAgreeWithTheOpcodes) {
    IrContext ctx;
    OpcodeTable::init();
    int decided = 0;
    for (const bool maximum : {false, true}) {
        const OpcodeDescriptor& d = *OpcodeTable::find(maximum ? OP_MAX_V : OP_MIN_V);
        for (int32_t s1 = 1; s1 <= 6; ++s1)
            for (int32_t s2 = 1; s2 <= 6; ++s2) {
                const int entry = maximum ? maximumTableEntry(s1, s2) : minimumTableEntry(s1, s2);
                if (entry == 0) continue;
                ++decided;
                for (uint32_t a : classValues()[s1])
                    for (uint32_t b : classValues()[s2]) {
                        const uint32_t inputs[4] = {0, a, b, 0};
                        uint32_t result = 0;
                        ASSERT_TRUE(evaluateComponent(d, &result, inputs, ctx));
                        EXPECT_TRUE(sameWord(result, entry == 1 ? a : b, Exactness::SIGNED_ZERO))
                            << (maximum ? "max" : "min") << " [" << s1 << "][" << s2 << "] on "
                            << std::hex << a << ", " << b;
                    }
            }
    }
    EXPECT_EQ(decided, 34);
    EXPECT_EQ(minimumTableEntry(1, 3), 1);
    EXPECT_EQ(minimumTableEntry(3, 2), 2);
    EXPECT_EQ(maximumTableEntry(3, 2), 1);
    EXPECT_EQ(maximumTableEntry(2, 5), 2);
    EXPECT_EQ(maximumTableEntry(4, 6), 0);
}

// Why the zero-factor identities are kept to the zero-factor opcodes: the
// IEEE multiply gives NaN for infinity times zero and -0.0 for a negative
// number times +0.0, where the zero-factor multiply gives +0.0.
TEST(FloatRuleTables, OnlyTheZeroFactorMultiplyGivesPlusZeroForEveryFactor) {
    IrContext ctx;
    OpcodeTable::init();
    const OpcodeDescriptor& zeroFactor = *OpcodeTable::find(OP_MUL_V);
    const OpcodeDescriptor& ieee = *OpcodeTable::find(OP_MUL_NZ);
    for (const uint32_t x : {PLUS_INF, MINUS_INF, QUIET_NAN, bits(-2.0f), MINUS_ZERO}) {
        const uint32_t inputs[4] = {0, x, PLUS_ZERO, 0};
        uint32_t a = 1;
        uint32_t b = 1;
        ASSERT_TRUE(evaluateComponent(zeroFactor, &a, inputs, ctx));
        ASSERT_TRUE(evaluateComponent(ieee, &b, inputs, ctx));
        EXPECT_EQ(a, PLUS_ZERO) << std::hex << x;
        EXPECT_NE(b, PLUS_ZERO) << std::hex << x;
    }
}

// Negate and abs take a value of a class into the mapped class; abs of an
// unknown value (it may be a NaN) stays unknown.
TEST(FloatRuleTables, ModifierMapsHoldForEveryValue) {
    auto inClass = [](uint32_t w, int32_t s) {
        const float f = floatOf(w);
        switch (s) {
            case 0: return true;
            case 1: return f < 0.0f;
            case 2: return f <= 0.0f;
            case 3: return f == 0.0f;
            case 4: return f != 0.0f;
            case 5: return f >= 0.0f;
            case 6: return f > 0.0f;
            default: return false;
        }
    };
    for (int32_t s = 1; s <= 6; ++s)
        for (uint32_t w : classValues()[s]) {
            EXPECT_TRUE(inClass(w ^ 0x80000000u, signClassThroughModifiers(s, false, true)))
                << "negate of class " << s;
            EXPECT_TRUE(inClass(w & 0x7FFFFFFFu, signClassThroughModifiers(s, true, false)))
                << "abs of class " << s;
            EXPECT_TRUE(inClass(w | 0x80000000u, signClassThroughModifiers(s, true, true)))
                << "minus abs of class " << s;
        }
    EXPECT_EQ(signClassThroughModifiers(SIGN_UNKNOWN, true, false), SIGN_UNKNOWN);
    EXPECT_EQ(signClassThroughModifiers(SIGN_CLASS_8, true, false), SIGN_UNKNOWN);
    EXPECT_EQ(signClassThroughModifiers(SIGN_NEGATIVE, false, true), SIGN_POSITIVE);
    EXPECT_EQ(signClassThroughModifiers(SIGN_NON_NEGATIVE, true, true), SIGN_NON_POSITIVE);
}

// Rules on programs ---------------------------------------------------------------------------

// One whole-instruction case: an IL body whose instruction of `opcode` (after
// the retargeting) the rule sees; whether it applies, the opcode the
// instruction has afterwards, and how exactly the results must agree.
struct RuleCase {
    const char* name;
    const char* body;
    uint32_t retargetFrom;
    uint32_t opcode;
    bool (*rule)(ValueRecord*);
    bool applies;
    uint32_t opcodeAfter;
    Exactness exactness;
    bool shifting = false;
    // The interpreter has no evaluation of the second multiply-add (262):
    // such cases check the rewrite alone.
    bool interpret = true;
};

bool maxOfNegatedPair(ValueRecord* record) { return simplifyMinMaxOfNegatedPair(record, true); }
bool minOfNegatedPair(ValueRecord* record) { return simplifyMinMaxOfNegatedPair(record, false); }

const std::vector<RuleCase>& ruleCases() {
    using E = Exactness;
    static const std::vector<RuleCase> cases = {
        // Add.
        {"x + (-0.0) is x", "def c0, -0.0, -0.0, -0.0, -0.0\nadd r2, c10, c0\nmov ec0, r2", 0,
         OP_ADD_V, simplifyAddZero, true, OP_MOV, E::BITS},
        {"+0.0 + x is x but for the zero's sign",
         "def c0, 0.0, 0.0, 0.0, 0.0\nadd r2, c0, c10\nmov ec0, r2", 0, OP_ADD_V, simplifyAddZero,
         true, OP_MOV, E::SIGNED_ZERO},
        {"x + (-x) of an unbounded x stays (inf - inf is NaN)", "add r2, c10, -c10\nmov ec0, r2", 0,
         OP_ADD_V, simplifyAddNegatedSelf, false, OP_ADD_V, E::BITS},
        {"x + x keeps its add where shift 1 is refused", "add r2, c10, c10\nmov ec0, r2", 0,
         OP_ADD_V, simplifyAddSelfToShift, false, OP_ADD_V, E::BITS},
        {"x + x becomes x with shift 1", "add r2, c10, c10\nmov ec0, r2", 0, OP_ADD_V,
         simplifyAddSelfToShift, true, OP_MOV, E::BITS, true},
        // Multiply.
        {"x * 0.0 is +0.0 for the zero-factor multiply",
         "def c0, 0.0, 0.0, 0.0, 0.0\nmul r2, c10, c0\nmov ec0, r2", 0, OP_MUL_V,
         simplifyMultiplyByZero, true, OP_MOV, E::BITS},
        {"-0.0 * x is +0.0 for the zero-factor multiply",
         "def c0, -0.0, -0.0, -0.0, -0.0\nmul r2, c0, c10\nmov ec0, r2", 0, OP_MUL_V,
         simplifyMultiplyByZero, true, OP_MOV, E::BITS},
        {"x * 0.0 of the IEEE multiply stays (inf * 0 is NaN)",
         "def c0, 0.0, 0.0, 0.0, 0.0\nmul r2, c10, c0\nmov ec0, r2", OP_MUL_V, OP_MUL_NZ,
         simplifyMultiplyByZero, false, OP_MUL_NZ, E::BITS},
        {"x * 1.0 is x", "def c0, 1.0, 1.0, 1.0, 1.0\nmul r2, c10, c0\nmov ec0, r2", 0, OP_MUL_V,
         simplifyFloatMultiplyByOne, true, OP_MOV, E::SIGNED_ZERO},
        {"x * 1.0 is x exactly for the IEEE multiply",
         "def c0, 1.0, 1.0, 1.0, 1.0\nmul r2, c0, c10\nmov ec0, r2", OP_MUL_V, OP_MUL_NZ,
         simplifyFloatMultiplyByOne, true, OP_MOV, E::BITS},
        {"x * -1.0 is -x", "def c0, -1.0, -1.0, -1.0, -1.0\nmul r2, c10_abs, c0\nmov ec0, r2", 0,
         OP_MUL_V, simplifyFloatMultiplyByOne, true, OP_MOV, E::SIGNED_ZERO},
        {"(-x) * (-y) is x * y", "mul r2, -c10, -c11\nmov ec0, r2", 0, OP_MUL_V,
         cancelDoubleNegation, true, OP_MUL_V, E::BITS},
        {"x * -4.0 is -x with shift 2 but for the zero's sign",
         "def c0, -4.0, -4.0, -4.0, -4.0\nmul r2, c10, c0\nmov ec0, r2", 0, OP_MUL_V,
         foldMultiplyScaleIntoShift, true, OP_MOV, E::SIGNED_ZERO, true},
        {"x * 4.0 keeps its multiply where shift 2 is refused",
         "def c0, 4.0, 4.0, 4.0, 4.0\nmul r2, c10, c0\nmov ec0, r2", 0, OP_MUL_V,
         foldMultiplyScaleIntoShift, false, OP_MUL_V, E::BITS},
        // Multiply-add.
        {"mad(x, 0.0, y) is y but for the zero's sign",
         "def c0, 0.0, 0.0, 0.0, 0.0\nmad r2, c10, c0, c11\nmov ec0, r2", 0, OP_MULADD_V,
         simplifyMadByZero, true, OP_MOV, E::SIGNED_ZERO},
        {"the IEEE mad(x, 0.0, y) stays (inf * 0 is NaN)",
         "def c0, 0.0, 0.0, 0.0, 0.0\nmad r2, c10, c0, c11\nmov ec0, r2", OP_MULADD_V, OP_262,
         simplifyMadByZero, false, OP_262, E::BITS, false, false},
        {"mad(x, y, 0.0) is x * y", "def c0, 0.0, 0.0, 0.0, 0.0\nmad r2, c10, c11, c0\nmov ec0, r2",
         0, OP_MULADD_V, simplifyMadZeroAddend, true, OP_MUL_V, E::SIGNED_ZERO},
        {"mad(x, y, -0.0) is x * y exactly",
         "def c0, -0.0, -0.0, -0.0, -0.0\nmad r2, c10, c11, c0\nmov ec0, r2", 0, OP_MULADD_V,
         simplifyMadZeroAddend, true, OP_MUL_V, E::BITS},
        {"the second mad(x, y, 0.0) becomes the second multiply",
         "def c0, -0.0, -0.0, -0.0, -0.0\nmad r2, c10, c11, c0\nmov ec0, r2", OP_MULADD_V, OP_262,
         simplifyMadZeroAddend, true, OP_MUL_NZ, E::BITS, false, false},
        {"mad(x, 1.0, y) is x + y", "def c0, 1.0, 1.0, 1.0, 1.0\nmad r2, c10, c0, c11\nmov ec0, r2",
         0, OP_MULADD_V, simplifyMadByOne, true, OP_ADD_V, E::SIGNED_ZERO},
        {"mad(-1.0, x, y) is y - x",
         "def c0, -1.0, -1.0, -1.0, -1.0\nmad r2, c0, c10, c11\nmov ec0, r2", 0, OP_MULADD_V,
         simplifyMadByOne, true, OP_ADD_V, E::SIGNED_ZERO},
        {"mad(2.0, 3.0, y) without 6.0 in a register stays",
         "def c0, 2.0, 2.0, 2.0, 2.0\ndef c1, 3.0, 3.0, 3.0, 3.0\nmad r2, c0, c1, c11\n"
         "mov ec0, r2",
         0, OP_MULADD_V, foldConstantProductOfMad, false, OP_MULADD_V, E::BITS},
        {"mad(2.0, 3.0, y) is y plus the register that holds -6.0, negated",
         "def c0, 2.0, 2.0, 2.0, 2.0\ndef c1, 3.0, 3.0, 3.0, 3.0\n"
         "def c5, -6.0, -6.0, -6.0, -6.0\nmad r2, c0, c1, c11\nmov ec0, r2\nmov ec1, c5",
         0, OP_MULADD_V, foldConstantProductOfMad, true, OP_ADD_V, E::BITS},
        // Minimum and maximum.
        {"max(x, x) is x", "max r2, c10, c10\nmov ec0, r2", 0, OP_MAX_V,
         simplifyMinMaxOfEqualOperands, true, OP_MOV, E::BITS},
        // max(NaN, -NaN) is the second operand, the NaN with its sign
        // flipped, where |NaN| clears the sign: a value that may be NaN stays.
        {"max(x, -x) of a value that may be NaN stays", "max r2, c10, -c10\nmov ec0, r2", 0,
         OP_MAX_V, maxOfNegatedPair, false, OP_MAX_V, E::BITS},
        {"min(x, -x) of a value that may be NaN stays", "min r2, c10, -c10\nmov ec0, r2", 0,
         OP_MIN_V, minOfNegatedPair, false, OP_MIN_V, E::BITS},
        {"max(c, -c) of negative constants is -c",
         "def c0, -2.0, -3.0, -5.0, -7.0\nmax r2, c0, -c0\nmov ec0, r2", 0, OP_MAX_V,
         maxOfNegatedPair, true, OP_MOV, E::BITS},
        {"max(|r|, -|r|) of mixed signs is |r|",
         "def c0, 2.0, -2.0, 3.0, -3.0\nmax r2, c0_abs, -c0_abs\nmov ec0, r2", 0, OP_MAX_V,
         maxOfNegatedPair, true, OP_MOV, E::BITS},
        {"max of a positive and a negative constant is the positive one",
         "def c0, 1.0, 2.0, 3.0, 4.0\ndef c1, -1.0, -2.0, -0.5, -8.0\nmax r2, c1, c0\n"
         "mov ec0, r2",
         0, OP_MAX_V, simplifyMaxBySignClasses, true, OP_MOV, E::BITS},
        {"min of zeros is source 1", "def c0, 0.0, -0.0, 0.0, -0.0\nmin r2, c0, -c0\nmov ec0, r2",
         0, OP_MIN_V, simplifyMinBySignClasses, true, OP_MOV, E::BITS},
        // Dot products.
        {"dp4(v, (0, 0, 1, 0)) is v.z", "def c0, 0.0, 0.0, 1.0, 0.0\ndp4 r2, c10, c0\nmov ec0, r2",
         0, OP_DOT4_V, selectComponentOfDot4, true, OP_MOV, E::SIGNED_ZERO},
        {"dp3((0, 2, 0), v) is v.y with shift 1",
         "def c0, 0.0, 2.0, 0.0, 0.0\ndp3 r2, c0, c10\nmov ec0, r2", 0, OP_DOT3_V,
         selectComponentOfDot3, true, OP_MOV, E::SIGNED_ZERO, true},
        {"dp3(v, (4, 4, 4)) is dp3(v, 1) with shift 2",
         "def c0, 4.0, 4.0, 4.0, 4.0\ndp3 r2, c10, c0\nmov ec0, r2", 0, OP_DOT3_V,
         foldDotScaleIntoShift, true, OP_DOT3_V, E::BITS, true},
        {"dp4 with +0.0 in w is dp3", "def c0, 1.0, 2.0, 3.0, 0.0\ndp4 r2, c10, c0\nmov ec0, r2", 0,
         OP_DOT4_V, dropZeroWFromDot4, true, OP_DOT3_V, E::SIGNED_ZERO},
        {"dp4 with -0.0 in w stays", "def c0, 1.0, 2.0, 3.0, -0.0\ndp4 r2, c10, c0\nmov ec0, r2", 0,
         OP_DOT4_V, dropZeroWFromDot4, false, OP_DOT4_V, E::BITS},
        // Selects (built as multiply-adds, then given the select opcode).
        {"a select of equal alternatives is the alternative", "mad r2, c10, c11, c11\nmov ec0, r2",
         OP_MULADD_V, OP_CNDE_V, simplifySelectOfEqualAlternatives, true, OP_MOV, E::BITS},
        // A NaN test selects the negated NaN: a value that may be NaN stays.
        {"x >= 0 ? x : -x of a value that may be NaN stays", "mad r2, c10, c10, -c10\nmov ec0, r2",
         OP_MULADD_V, OP_CNDGTE_V, simplifySelectOfNegatedAlternatives, false, OP_CNDGTE_V,
         E::BITS},
        {"-x > 0 ? x : -x of a value that may be NaN stays", "mad r2, -c10, c10, -c10\nmov ec0, r2",
         OP_MULADD_V, OP_CNDGT_V, simplifySelectOfNegatedAlternatives, false, OP_CNDGT_V, E::BITS},
        {"x == 0 ? x : -x stays", "mad r2, c10, c10, -c10\nmov ec0, r2", OP_MULADD_V, OP_CNDE_V,
         simplifySelectOfNegatedAlternatives, false, OP_CNDE_V, E::BITS},
        {"a select on a positive constant takes source 2",
         "def c0, 1.0, 2.0, 0.5, 4.0\nmad r2, c0, c10, c11\nmov ec0, r2", OP_MULADD_V, OP_CNDGT_V,
         selectBySignClass, true, OP_MOV, E::BITS},
        {"x == 0 on a negative constant takes source 3",
         "def c0, -1.0, -2.0, -0.5, -4.0\nmad r2, c0, c10, c11\nmov ec0, r2", OP_MULADD_V,
         OP_CNDE_V, selectBySignClass, true, OP_MOV, E::BITS},
        {"a select on zeros and positives decides nothing for >",
         "def c0, 0.0, 2.0, 0.5, 4.0\nmad r2, c0, c10, c11\nmov ec0, r2", OP_MULADD_V, OP_CNDGT_V,
         selectBySignClass, false, OP_CNDGT_V, E::BITS},
        // Compares (built as adds, then given the compare opcode).
        {"x == x of an unknown x stays (NaN == NaN is false)", "add r2, c10, c10\nmov ec0, r2",
         OP_ADD_V, OP_SETE_V, foldCompareOfEqualOperands, false, OP_SETE_V, E::BITS},
        {"an integer x == x is true", "add r2, c10, c10\nmov ec0, r2", OP_ADD_V, OP_ISETE,
         foldCompareOfEqualOperands, true, OP_MOV, E::BITS},
        {"an integer x > x is false", "add r2, c10, c10\nmov ec0, r2", OP_ADD_V, OP_ISETGT,
         foldCompareOfEqualOperands, true, OP_MOV, E::BITS},
        {"a positive constant is greater than a negative one",
         "def c0, 1.0, 2.0, 3.0, 4.0\ndef c1, -1.0, -2.0, -3.0, -4.0\n"
         "def c2, 1.0, 1.0, 1.0, 1.0\nadd r2, c0, c1\nmov ec0, r2\nmov ec1, c2",
         OP_ADD_V, OP_SETGT_V, foldCompareByValueClasses, true, OP_MOV, E::BITS},
        {"INT_MIN is a negative integer, no zero, for the integer compare",
         "def c0, -0.0, -0.0, -0.0, -0.0\ndef c1, 0.0, 0.0, 0.0, 0.0\n"
         "def c2, 0.0, 0.0, 0.0, 0.0\nadd r2, c0, c1\nmov ec0, r2\nmov ec1, c2",
         OP_ADD_V, OP_ISETE, foldCompareByValueClasses, true, OP_MOV, E::BITS},
    };
    return cases;
}

TEST_F(FloatRulesTest, RulesKeepTheProgramsMeaning) {
    for (const RuleCase& rc : ruleCases()) {
        SCOPED_TRACE(rc.name);
        interpret = rc.interpret;
        h.ctx.target = rc.shifting ? static_cast<const IrTarget*>(&shifting)
                                   : static_cast<const IrTarget*>(&h.target);
        ASSERT_EQ(h.build("ps\n" + std::string(rc.body) + "\nend\n"), 0) << h.abortReason << "\n"
                                                                         << rc.body;
        if (rc.retargetFrom != 0) retarget(rc.retargetFrom, rc.opcode);
        ASSERT_EQ(instructionsWithOpcode(*h.program, rc.opcode).size(), 1u) << h.dump();
        IrInstruction* in = instructionsWithOpcode(*h.program, rc.opcode)[0];
        StepPlan plan;
        plan.opcode = rc.opcode;
        plan.rule = rc.rule;
        applyKeepingMeaning(plan, rc.exactness);
        EXPECT_EQ(plan.applied, rc.applies ? 1 : 0) << h.dump();
        if (in->isLive()) {
            EXPECT_EQ(in->opcode(), rc.opcodeAfter) << h.dump();
        }
    }
}

// The simplifier skips the rules that look for a constant factor, addend or
// unit vector when no source of the instruction supplies a constant: each
// such rule must then change nothing. Every one runs here, with the
// shifting target and with components split, on multiplies, multiply-adds
// and dot products of uniform inputs only (equal operands, negates, abs,
// swizzles, partial writes, a saturate and a shift included).
TEST_F(FloatRulesTest, ConstantSeekingRulesChangeNothingWithoutAConstantSource) {
    struct Program {
        const char* body;
        uint32_t opcode;
    };
    const Program programs[] = {
        {"mul r2, c10, c11\nmov ec0, r2", OP_MUL_V},
        {"mul r2.xz, -c10.yyxw, c10_abs\nmov ec0, r2", OP_MUL_V},
        {"mul r2_sat, c10, -c10\nmov ec0, r2", OP_MUL_V},
        {"mad r2, c10, c11, c12\nmov ec0, r2", OP_MULADD_V},
        {"mad r2.y, -c10.wzyx, c10, -c11_abs\nmov ec0, r2", OP_MULADD_V},
        {"dp3 r2, c10, c11\nmov ec0, r2", OP_DOT3_V},
        {"dp3 r2.x, c10.zyxw, -c10\nmov ec0, r2", OP_DOT3_V},
        {"dp4 r2, c10, c11.wzyx\nmov ec0, r2", OP_DOT4_V},
    };
    const std::vector<RecordRule> wholeRules = {
        simplifyMultiplyByZero,   simplifyFloatMultiplyByOne, foldMultiplyScaleIntoShift,
        simplifyMadByZero,        simplifyMadZeroAddend,      simplifyMadByOne,
        foldConstantProductOfMad, selectComponentOfDot3,      selectComponentOfDot4,
        foldDotScaleIntoShift,    dropZeroWFromDot4,
    };
    const std::vector<ComponentRule> componentRules = {
        simplifyMultiplyByZeroComponent,     simplifyMultiplyByOneComponent,
        foldMultiplyScaleIntoShiftComponent, simplifyMadByZeroComponent,
        simplifyMadZeroAddendComponent,      simplifyMadByOneComponent,
    };
    int runs = 0;
    for (const Program& program : programs) {
        for (size_t r = 0; r < wholeRules.size() + componentRules.size(); ++r) {
            SCOPED_TRACE(std::string(program.body) + ", rule " + std::to_string(r));
            h.enabledOptions = {9, 11, OPTION_SPLIT_COMPONENTS};
            useShiftingTarget();
            build(program.body);
            IrInstruction* in = only(program.opcode);
            ASSERT_NE(in, nullptr);
            StepPlan plan;
            plan.opcode = program.opcode;
            int calls = 0;
            if (r < wholeRules.size())
                plan.rule = [&](ValueRecord* record) {
                    ++calls;
                    return wholeRules[r](record);
                };
            else
                plan.componentRule = [&](ValueRecord* record, int c) {
                    ++calls;
                    return componentRules[r - wholeRules.size()](record, c);
                };
            applyKeepingMeaning(plan);
            EXPECT_GE(calls, 1) << "the rule met the instruction";
            EXPECT_EQ(plan.applied, 0) << h.dump();
            EXPECT_TRUE(in->isLive());
            EXPECT_EQ(in->opcode(), program.opcode) << h.dump();
            ++runs;
        }
    }
    EXPECT_EQ(runs, 8 * 17);
}

// The rewritten forms, operand by operand.
TEST_F(FloatRulesTest, MultiplyByMinusOneFlipsTheNegateOfTheOtherSource) {
    build("def c0, -1.0, -1.0, -1.0, -1.0\nmul r2, -c10, c0\nmov ec0, r2");
    IrInstruction* in = only(OP_MUL_V);
    StepPlan plan = planFor(OP_MUL_V, simplifyFloatMultiplyByOne);
    applyKeepingMeaning(plan, Exactness::SIGNED_ZERO);
    ASSERT_EQ(in->opcode(), OP_MOV);
    EXPECT_FALSE(in->operand(1).negated());
    EXPECT_EQ(in->operand(1).kind, static_cast<uint32_t>(REGTYPE_C));
}

TEST_F(FloatRulesTest, AddSelfRaisesTheShiftByOne) {
    useShiftingTarget();
    build("add r2, c10, c10\nmov ec0, r2");
    IrInstruction* in = only(OP_ADD_V);
    in->outputShift = 1;
    const int32_t shift = in->outputShift;
    StepPlan plan = planFor(OP_ADD_V, simplifyAddSelfToShift);
    applyKeepingMeaning(plan);
    ASSERT_EQ(in->opcode(), OP_MOV);
    EXPECT_EQ(in->outputShift, shift + 1);
}

// Of a value that cannot be NaN (here saturated: its range is [0, 1], as the
// value facts know), max(x, -x) is |x| and min(x, -x) is -|x|.
TEST_F(FloatRulesTest, NegatedPairOfMaximumTakesAbsAndMinimumAddsTheNegate) {
    installValueFactHooks(hooks);
    for (const bool maximum : {true, false}) {
        build(std::string("mov r1_sat, c10\n") + (maximum ? "max" : "min") +
              " r2, -r1, r1\nmov ec0, r2");
        IrInstruction* in = only(maximum ? OP_MAX_V : OP_MIN_V);
        StepPlan plan = planFor(in->opcode(), maximum ? maxOfNegatedPair : minOfNegatedPair);
        applyKeepingMeaning(plan, Exactness::SIGNED_ZERO);
        ASSERT_EQ(in->opcode(), OP_MOV);
        EXPECT_TRUE(in->operand(1).absolute());
        EXPECT_EQ(in->operand(1).negated(), !maximum);
    }
}

TEST_F(FloatRulesTest, DotScaleBecomesOnesAndAShift) {
    useShiftingTarget();
    build("def c0, -4.0, -4.0, -4.0, -4.0\ndp3 r2, c10, c0\nmov ec0, r2");
    IrInstruction* in = only(OP_DOT3_V);
    StepPlan plan = planFor(OP_DOT3_V, foldDotScaleIntoShift);
    applyKeepingMeaning(plan);
    ASSERT_EQ(plan.applied, 1);
    EXPECT_EQ(in->outputShift, 2);
    // The ones carry no modifier; the sign of -4.0 moves to the other source.
    EXPECT_NE(in->operand(1).negated(), in->operand(2).negated());
}

TEST_F(FloatRulesTest, UnitVectorDotKeepsTheShiftAndReplicatesTheComponent) {
    build("def c0, 0.0, 0.0, 1.0, 0.0\ndp4 r2, c0, c10\nmov ec0, r2");
    IrInstruction* in = only(OP_DOT4_V);
    in->outputShift = 1;
    StepPlan plan = planFor(OP_DOT4_V, selectComponentOfDot4);
    applyKeepingMeaning(plan, Exactness::SIGNED_ZERO);
    ASSERT_EQ(in->opcode(), OP_MOV);
    EXPECT_EQ(in->outputShift, 1);
}

// Sign classes the program guarantees: r1 = max(x, 1.0) is at least 1.0
// (a NaN x gives 1.0), so its value node is given class 6 as the value
// facts would.
TEST_F(FloatRulesTest, KnownPositiveValuesDecideSelectsAndMaximum) {
    struct Case {
        const char* body;
        uint32_t from, opcode;
        bool (*rule)(ValueRecord*);
        uint32_t after;
    };
    const Case cases[] = {
        {"mad r2, r1, c10, c11\nmov ec0, r2", OP_MULADD_V, OP_CNDGTE_V, selectBySignClass, OP_MOV},
        {"mad r2, -r1, c10, c11\nmov ec0, r2", OP_MULADD_V, OP_CNDGT_V, selectBySignClass, OP_MOV},
        {"def c2, -3.0, -3.0, -3.0, -3.0\nmin r2, c2, r1\nmov ec0, r2", 0, OP_MIN_V,
         simplifyMinBySignClasses, OP_MOV},
        {"add r2, r1, r1\nmov ec0, r2", OP_ADD_V, OP_SETGTE_V, foldCompareOfEqualOperands, OP_MOV},
        {"add r2, r1, -r1\nmov ec0, r2", 0, OP_ADD_V, simplifyAddNegatedSelf, OP_ADD_V},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        build("def c1, 1.0, 1.0, 1.0, 1.0\nmax r1, c10, c1\n" + std::string(k.body));
        if (k.from != 0) retarget(k.from, k.opcode);
        IrInstruction* in = only(k.opcode);
        StepPlan plan = planFor(k.opcode, k.rule);
        const int source = k.opcode == OP_MIN_V ? 2 : 1;
        plan.classes = {{source, SIGN_POSITIVE}};
        applyKeepingMeaning(plan);
        EXPECT_EQ(in->opcode(), k.after) << h.dump();
    }
}

// Component rules record constants; each recorded constant is what the
// original instruction computed in that component on every row (up to the
// sign of a zero where the rule is documented to lose it).
TEST_F(FloatRulesTest, ComponentRulesRecordWhatTheInstructionComputes) {
    struct Case {
        const char* body;
        uint32_t from, opcode;
        bool (*rule)(ValueRecord*, int);
        int applied;
        std::vector<int> recordedComponents;
        Exactness exactness;
    };
    const Case cases[] = {
        {"def c0, 0.0, 1.0, -0.0, 2.0\nmul r2, c10, c0\nmov ec0, r2",
         0,
         OP_MUL_V,
         simplifyMultiplyByZeroComponent,
         2,
         {0, 2},
         Exactness::SIGNED_ZERO},
        {"def c0, 0.0, 1.0, -0.0, 2.0\nmul r2, c10, c0\nmov ec0, r2",
         OP_MUL_V,
         OP_MUL_NZ,
         simplifyMultiplyByZeroComponent,
         0,
         {},
         Exactness::BITS},
        {"def c0, 1.0, 5.0, 1.0, 2.0\ndef c1, 3.0, 4.0, -2.0, 1.0\nmul r2, c1, c0\nmov ec0, r2",
         0,
         OP_MUL_V,
         simplifyMultiplyByOneComponent,
         3,
         {0, 2, 3},
         Exactness::BITS},
        {"def c0, 0.0, 1.0, -0.0, 2.0\ndef c1, 3.0, 4.0, -2.0, 1.0\nadd r2, c1, c0\nmov ec0, r2",
         0,
         OP_ADD_V,
         simplifyAddZeroComponent,
         2,
         {0, 2},
         Exactness::BITS},
        {"def c0, 3.0, -1.0, 0.0, -0.0\nadd r2, c0, -c0\nmov ec0, r2",
         0,
         OP_ADD_V,
         simplifyAddNegatedSelfComponent,
         4,
         {0, 1, 2, 3},
         Exactness::BITS},
        {"add r2, c10, -c10\nmov ec0, r2",
         0,
         OP_ADD_V,
         simplifyAddNegatedSelfComponent,
         0,
         {},
         Exactness::BITS},
        {"def c0, 3.0, -1.0, 0.0, -0.0\nmax r2, c0, -c0\nmov ec0, r2",
         0,
         OP_MAX_V,
         simplifyMaxOfNegatedPairComponent,
         4,
         {0, 1, 2, 3},
         Exactness::SIGNED_ZERO},
        {"def c0, 3.0, -1.0, 0.0, -0.0\nmin r2, c0, -c0\nmov ec0, r2",
         0,
         OP_MIN_V,
         simplifyMinOfNegatedPairComponent,
         4,
         {0, 1, 2, 3},
         Exactness::SIGNED_ZERO},
        {"def c0, 3.0, -1.0, 0.0, -0.0\ndef c1, 3.0, 2.0, -0.0, -0.0\nadd r2, c0, c1\n"
         "mov ec0, r2",
         OP_ADD_V,
         OP_ISETE,
         foldConstantCompareComponent,
         4,
         {0, 1, 2, 3},
         Exactness::BITS},
        {"def c0, 3.0, -1.0, 0.0, -0.0\ndef c1, 3.0, 2.0, -0.0, -0.0\nadd r2, c0, c1\n"
         "mov ec0, r2",
         OP_ADD_V,
         OP_SETGTE_V,
         foldConstantCompareComponent,
         4,
         {0, 1, 2, 3},
         Exactness::BITS},
        {"add r2, c10, c10\nmov ec0, r2",
         OP_ADD_V,
         OP_ISETNE,
         foldCompareOfEqualOperandsComponent,
         4,
         {0, 1, 2, 3},
         Exactness::BITS},
        {"add r2, c10, c10\nmov ec0, r2",
         OP_ADD_V,
         OP_SETE_V,
         foldCompareOfEqualOperandsComponent,
         0,
         {},
         Exactness::BITS},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        build(k.body);
        if (k.from != 0) retarget(k.from, k.opcode);
        StepPlan plan;
        plan.opcode = k.opcode;
        plan.componentRule = k.rule;
        applyKeepingMeaning(plan);
        EXPECT_EQ(plan.applied, k.applied);
        std::vector<int> components;
        for (const StepPlan::Recorded& r : plan.recorded) {
            components.push_back(r.c);
            for (uint32_t w : exportedBefore(r.c))
                EXPECT_TRUE(sameWord(w, r.bits, k.exactness))
                    << "component " << r.c << " recorded " << std::hex << r.bits << " computed "
                    << w;
        }
        EXPECT_EQ(components, k.recordedComponents);
    }
}

// With components split off the rules (option 62), a zero-factor product
// leaves the addend in the component. Where the destination already holds
// that value there (the previous-value operand supplies it), the write of
// the component goes and the instruction writes what is left; otherwise the
// component becomes a move of the addend. A negated addend, or one read from
// another component, is not the value the destination holds.
TEST_F(FloatRulesTest, MadByZeroComponentDropsTheWriteOfAnAddendTheDestinationHolds) {
    struct Case {
        const char* body;
        bool writesNothing;  // every write of the multiply-add went
        int multiplyAdds;    // multiply-adds left that write something
    };
    const Case cases[] = {
        {"def c0, 0.0, 0.0, 0.0, 0.0\nmov r2, c10\nmad r2.y, c11, c0, r2\nmov ec0, r2", true, 0},
        {"def c0, 0.0, 0.0, 0.0, 0.0\nmov r2, c10\nmad r2.yz, c0, c11, r2\nmov ec0, r2", true, 0},
        {"def c0, 0.0, 0.0, 0.0, 0.0\nmov r2, c10\nmad r2.y, c11, c0, -r2\nmov ec0, r2", false, 0},
        {"def c0, 0.0, 0.0, 0.0, 0.0\nmov r2, c10\nmad r2.y, c11, c0, r2.x\nmov ec0, r2", false, 0},
        {"def c0, 0.0, 1.0, 0.0, 0.0\nmov r2, c10\nmad r2.xy, c11, c0, r2\nmov ec0, r2", false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        h.enabledOptions = {9, 11, OPTION_SPLIT_COMPONENTS};
        build(k.body);
        IrInstruction* mad = only(OP_MULADD_V);
        ASSERT_NE(mad, nullptr);
        StepPlan plan;
        plan.opcode = OP_MULADD_V;
        plan.componentRule = simplifyMadByZeroComponent;
        applyKeepingMeaning(plan, Exactness::SIGNED_ZERO);
        if (k.writesNothing) {
            EXPECT_EQ(mad->operand(0).selector, WRITE_MASK_NONE) << h.dump();
        }
        int writing = 0;
        for (IrInstruction* in : instructionsWithOpcode(*h.program, OP_MULADD_V))
            if (in->operand(0).selector != WRITE_MASK_NONE) ++writing;
        EXPECT_EQ(writing, k.multiplyAdds) << h.dump();
    }
}

// A rule that splits one component off a multi-component write leaves the
// other components in a copy behind the instruction; the walk numbers that
// copy in its turn, so the rule runs on each component written and the
// register's readers see the copy's result. Under either splitting option.
TEST_F(FloatRulesTest, MadByZeroComponentReachesEveryComponentOfASplitWrite) {
    struct Case {
        const char* body;
        int applied;       // components the rule rewrote
        int multiplyAdds;  // multiply-adds left that write something
    };
    const Case cases[] = {
        {"def c0, 0.0, 0.0, 0.0, 0.0\nmov r2, c10\nmad r2.yz, c11, c0, c12\nmov ec0, r2", 2, 0},
        {"def c0, 0.0, 1.0, 0.0, 0.0\nmov r2, c10\nmad r2.xyz, c0, c11, c12\nmov ec0, r2", 2, 1},
        {"def c0, -0.0, 0.0, 2.0, 0.0\nmov r2, c10\nmad r2, c11, c0, -c12\nmov ec0, r2", 3, 1},
    };
    for (const int option : {OPTION_SPLIT_COMPONENTS, OPTION_SPLIT_RULE_COMPONENTS})
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.body) + " under option " + std::to_string(option));
            h.enabledOptions = {9, 11, option};
            build(k.body);
            StepPlan plan;
            plan.opcode = OP_MULADD_V;
            plan.componentRule = simplifyMadByZeroComponent;
            applyKeepingMeaning(plan, Exactness::SIGNED_ZERO);
            EXPECT_EQ(plan.applied, k.applied) << h.dump();
            int writing = 0;
            for (IrInstruction* in : instructionsWithOpcode(*h.program, OP_MULADD_V))
                if (in->operand(0).selector != WRITE_MASK_NONE) ++writing;
            EXPECT_EQ(writing, k.multiplyAdds) << h.dump();
        }
}

// If conditions -------------------------------------------------------------------------------

class BranchRulesTest : public FloatRulesTest {
protected:
    // An if whose condition compares c0 with c1 (both literals), each arm
    // exporting its own constant. The front end makes a compare of two
    // inputs and an if on the compare's result; the if becomes the
    // compare-and-branch that reads the literals as an add reads them.
    IrInstruction* buildCompareAndBranch(const char* first, const char* second, int kind) {
        const std::string body = std::string("def c0, ") + first + "\ndef c1, " + second +
                                 "\ndef c2, 1.0, 2.0, 3.0, 4.0\ndef c3, 5.0, 6.0, 7.0, 8.0\n"
                                 "add r7, c0, c1\nmov ec1, r7\n"
                                 "ifc:0 c10, c11\nmov ec0, c2\nelse\nmov ec0, c3\nendif";
        build(body);
        IrInstruction* compare = only(OP_ADD_V);
        IrInstruction* condition = only(OP_IF);
        if (compare == nullptr || condition == nullptr) return nullptr;
        condition->changeOpcode(OP_IF_CMP, h.ctx);
        for (int n = 1; n <= 2; ++n) {
            condition->operand(n).assign(compare->operand(n));
            if (IlRegister* reg = condition->operand(n).reg)
                reg->addUse(condition->srcCount + 1, condition);
        }
        condition->perChannel[0] = static_cast<uint32_t>(kind);
        return condition;
    }

    // Numbers the blocks on the dominator-tree path from ENTRY to the
    // condition's block, each instruction on its own (nothing is looked up
    // or replaced: the arms and the join after them stay in register form,
    // which the test walk cannot number), then runs the plan's rule on the
    // condition. The outputs before and after must agree.
    void applyToCondition(IrInstruction* condition, StepPlan& plan) {
        expectOutputsKept([&] { numberPathAndApply(condition, plan); }, Exactness::BITS);
    }
    void numberPathAndApply(IrInstruction* condition, StepPlan& plan) {
        DominatorTree* tree = DominatorTree::init(*h.program, h.ctx);
        tree->compute();
        std::vector<Block*> path;
        for (Block* b = condition->owner; b != nullptr; b = b->immediateDominator)
            path.insert(path.begin(), b);
        ValueNumbering* vn = ValueNumbering::start(h.ctx, &hooks, nullptr);
        int32_t stamp = 0;
        for (Block* b : path) {
            b->valueStackStamp = ++stamp;
            vn->pushScope(b);
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = IrInstruction::fromNode(in->next)) {
                if (!in->isLive() || in->isBlockMarker() || in == condition) continue;
                ValueRecord* r = ValueRecord::create(in, h.ctx);
                r->collectSourceDefinitions();
                r->computeReadComponents();
                r->numberAlone();
                if (in->dstCount != 0 && in->operand(0).reg != nullptr)
                    b->recordDefinition(in->operand(0).reg, r);
            }
        }
        ValueRecord* record = ValueRecord::create(condition, h.ctx);
        record->collectSourceDefinitions();
        record->computeReadComponents();
        record->buildKey();
        for (const auto& [n, sign] : plan.classes)
            for (int c = 0; c < 4; ++c) {
                const int32_t id = sourceValueId(*record, n, c);
                if (ValueNode* node = isValueNodeId(id) ? vn->findValueNode(id) : nullptr)
                    node->signClass = sign;
            }
        if (plan.rule(record)) ++plan.applied;
        for (auto b = path.rbegin(); b != path.rend(); ++b) {
            (*b)->popDefinitionValues();
            vn->popScope();
        }
        vn->finish();
    }

    // The first word of export 0 on every row.
    std::vector<uint32_t> firstWords() {
        std::vector<uint32_t> out;
        for (const InterpreterResult& r : runTable())
            for (const InterpreterOutput& o : r.outputs)
                if (o.number == 0) out.push_back(o.value.words[0]);
        return out;
    }
};
// Kinds 6 and 7 compare words: equal constants take the then-arm of kind 6
// and the else-arm of kind 7, and +0.0 against -0.0 is not equal for them.
TEST_F(BranchRulesTest, WordKindsOfConstantsTakeTheArmTheWordsGive) {
    struct Case {
        const char* first;
        const char* second;
        int kind;
        float exported;
    };
    const Case cases[] = {
        {"5.0, 5.0, 5.0, 5.0", "5.0, 5.0, 5.0, 5.0", 6, 1.0f},
        {"5.0, 5.0, 5.0, 5.0", "5.0, 5.0, 5.0, 5.0", 7, 5.0f},
        {"0.0, 0.0, 0.0, 0.0", "-0.0, -0.0, -0.0, -0.0", 6, 5.0f},
        {"0.0, 0.0, 0.0, 0.0", "-0.0, -0.0, -0.0, -0.0", 0, 1.0f},
        {"2.0, 2.0, 2.0, 2.0", "-3.0, -3.0, -3.0, -3.0", 2, 1.0f},
        {"2.0, 2.0, 2.0, 2.0", "-3.0, -3.0, -3.0, -3.0", 5, 5.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.first) + " / " + k.second + " kind " + std::to_string(k.kind));
        IrInstruction* condition = buildCompareAndBranch(k.first, k.second, k.kind);
        ASSERT_NE(condition, nullptr);
        StepPlan plan = planFor(OP_IF_CMP, foldBranchCompare);
        applyToCondition(condition, plan);
        EXPECT_EQ(plan.applied, 1);
        EXPECT_EQ(compareKindOf(*condition), COMPARE_EQUAL);
        for (uint32_t w : firstWords()) EXPECT_EQ(w, bits(k.exported));
    }
}

TEST_F(BranchRulesTest, EqualOperandsOfAWordKindTakeTheThenArm) {
    for (const int kind : {6, 7}) {
        IrInstruction* condition =
            buildCompareAndBranch("0.0, 0.0, 0.0, 0.0", "0.0, 0.0, 0.0, 0.0", kind);
        ASSERT_NE(condition, nullptr);
        condition->operand(2).assign(condition->operand(1));
        StepPlan plan = planFor(OP_IF_CMP, foldBranchCompareOfEqualOperands);
        applyToCondition(condition, plan);
        EXPECT_EQ(plan.applied, 1);
        for (uint32_t w : firstWords()) EXPECT_EQ(w, bits(kind == 6 ? 1.0f : 5.0f));
    }
}

// The conditional branch on a value known positive: "t == 0" never holds,
// so with option 17 the then-arm loses its instructions; without it the
// condition becomes the literal that says so.
TEST_F(BranchRulesTest, DecidedConditionRemovesTheUntakenArm) {
    for (const bool removeArm : {true, false}) {
        h.enabledOptions = removeArm ? std::vector<int>{9, 11, 17} : std::vector<int>{9, 11};
        build(
            "def c1, 1.0, 1.0, 1.0, 1.0\ndef c2, 1.0, 2.0, 3.0, 4.0\n"
            "def c3, 5.0, 6.0, 7.0, 8.0\nifc:0 c10, c1\nmov ec0, c2\nelse\nmov ec0, c3\nendif");
        // The compare becomes max(x, 1.0), at least 1.0 on every input.
        retarget(OP_SETE_V, OP_MAX_V);
        IrInstruction* condition = only(OP_IF);
        ASSERT_NE(condition, nullptr);
        auto* header = static_cast<IfHeaderBlock*>(condition->owner);
        ASSERT_TRUE(header->isIfHeader());
        StepPlan plan = planFor(OP_IF, foldConditionBySignClass);
        plan.classes = {{1, SIGN_POSITIVE}};
        applyToCondition(condition, plan);
        EXPECT_EQ(plan.applied, 1);
        for (uint32_t w : firstWords()) EXPECT_EQ(w, bits(5.0f));
        if (removeArm) {
            EXPECT_EQ(header->knownOutcome, 2);
            EXPECT_EQ(header->thenBlock->firstInstruction(), header->thenBlock->endMarker())
                << h.dump();
            EXPECT_NE(header->elseBlock->firstInstruction(), header->elseBlock->endMarker());
        } else {
            EXPECT_EQ(header->knownOutcome, 0);
            EXPECT_EQ(compareKindOf(*condition), COMPARE_EQUAL);
        }
    }
}

}  // namespace
