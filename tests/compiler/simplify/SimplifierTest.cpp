// The simplifier's step: constant evaluation of all-constant instructions
// (component-wise, scalar, reductions, opcode 49), their replacement by
// constant-pool registers, saturate removal, moves that keep their form,
// the rewrite limit, the answers of the step, and the queries the rules
// ask. Whole programs are numbered with the step plugged into value
// numbering and run in the interpreter before and after.
#include <gtest/gtest.h>

#include <cstdint>
#include <array>
#include <map>
#include <vector>

#include "compiler/ir/IrTarget.h"
#include "compiler/simplify/ResultReplacement.h"
#include "tests/compiler/simplify/DriverTestSupport.h"

namespace {

using namespace zel;
using namespace zel::drivertest;

constexpr uint32_t ONE = 0x3F800000u;
constexpr uint32_t MINUS_ZERO = 0x80000000u;

class SimplifierTest : public DriverFixture {
protected:
    // Records, per instruction id at the time of the call, the answers
    // and what the record knew after each call.
    struct Call {
        uint32_t opcodeBefore;
        uint32_t opcodeAfter;
        bool answer;
        uint8_t saturate;
        uint32_t constants[4];  // NOT_KNOWN where the record knows none
    };

    void observe() {
        probe().step = [this](ValueRecord* record, IrContext& ctx) {
            opcodeBefore_ = record->instruction->opcode();
            return simplifyInstruction(record, ctx);
        };
        probe().after = [this](ValueRecord* record, bool answer) {
            Call call{opcodeBefore_,
                      record->instruction->opcode(),
                      answer,
                      record->instruction->saturate,
                      {NOT_KNOWN, NOT_KNOWN, NOT_KNOWN, NOT_KNOWN}};
            for (int c = 0; c < 4; ++c)
                if (record->resultConstants[c] != nullptr)
                    call.constants[c] = record->resultConstants[c]->bits;
            calls.push_back(call);
        };
    }

    // The calls made on an instruction of `opcode`.
    std::vector<Call> callsOn(uint32_t opcode) const {
        std::vector<Call> out;
        for (const Call& call : calls)
            if (call.opcodeBefore == opcode) out.push_back(call);
        return out;
    }

    std::vector<Call> calls;

private:
    uint32_t opcodeBefore_ = 0;
};

// An add of two literals whose sum a third literal holds becomes a copy of
// that literal: no saturate, no shift, identity swizzle, no negate.
TEST_F(SimplifierTest, AllConstantAddBecomesACopyOfThePoolRegister) {
    build(
        "def c0, 1.5, 2.0, -3.0, 0.25\n"
        "def c1, 0.5, 1.0, 3.0, 0.25\n"
        "def c2, 2.0, 3.0, 0.0, 0.5\n"
        "add r0, c0, c1\n"
        "mul r1, r0, c10\n"
        "mov ec0, r1");
    observe();
    numberKeepingMeaning();
    EXPECT_TRUE(withOpcode(OP_ADD_V).empty()) << h.dump();
    const std::vector<Call> adds = callsOn(OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_FALSE(adds[0].answer) << "a constant replacement ends the step";
    EXPECT_EQ(adds[0].opcodeAfter, OP_MOV);
    IrInstruction* pool = literalHolding(2.0f);
    ASSERT_NE(pool, nullptr);
    bool found = false;
    for (IrInstruction* move : withOpcode(OP_MOV)) {
        if (move->operand(1).reg != pool->operand(0).reg) continue;
        found = true;
        EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);
        EXPECT_FALSE(move->operand(1).negated());
        EXPECT_EQ(move->saturate, 0);
        EXPECT_EQ(move->outputShift, 0);
        EXPECT_EQ(move->operand(0).selector, WRITE_MASK_ALL);
    }
    EXPECT_TRUE(found) << h.dump();
}

// When only the negation sits in the pool, the copy reads it negated.
TEST_F(SimplifierTest, NegatedPoolHitBecomesANegatedCopy) {
    build(
        "def c0, 1.5, 2.0, -3.0, 0.25\n"
        "def c1, 0.5, 1.0, 3.0, 0.25\n"
        "def c2, -2.0, -3.0, -0.0, -0.5\n"
        "add r0, c0, c1\n"
        "mul r1, r0, c10\n"
        "mov ec0, r1");
    observe();
    numberKeepingMeaning();
    EXPECT_TRUE(withOpcode(OP_ADD_V).empty()) << h.dump();
    IrInstruction* pool = literalHolding(-2.0f);
    ASSERT_NE(pool, nullptr);
    bool found = false;
    for (IrInstruction* move : withOpcode(OP_MOV))
        if (move->operand(1).reg == pool->operand(0).reg) {
            found = true;
            EXPECT_TRUE(move->operand(1).negated());
            EXPECT_EQ(move->operand(1).selector, SWIZZLE_IDENTITY);
        }
    EXPECT_TRUE(found) << h.dump();
}

// A product that is the same in every component is served from any
// literal component that holds it.
TEST_F(SimplifierTest, UniformProductIsReadFromTheComponentHoldingIt) {
    build(
        "def c0, 2.0, 2.0, 2.0, 2.0\n"
        "def c1, 3.0, 3.0, 3.0, 3.0\n"
        "def c2, 7.0, 6.0, 5.0, 4.0\n"
        "mul r0, c0, c1\n"
        "add r1, r0, c10\n"
        "mov ec0, r1");
    observe();
    numberKeepingMeaning();
    EXPECT_TRUE(withOpcode(OP_MUL_V).empty()) << h.dump();
    IrInstruction* pool = literalHolding(7.0f);
    ASSERT_NE(pool, nullptr);
    bool found = false;
    for (IrInstruction* move : withOpcode(OP_MOV))
        if (move->operand(1).reg == pool->operand(0).reg) {
            found = true;
            EXPECT_EQ(move->operand(1).selector, SWIZZLE_YYYY);
        }
    EXPECT_TRUE(found) << h.dump();
}

// 1.0 in x and 2.0 in y with no register holding either: the add stays,
// and its constants are known.
TEST_F(SimplifierTest, ConstantsWithoutARegisterAreRecordedNotReplaced) {
    build(
        "def c0, 0.5, 1.5, 0.0, 0.0\n"
        "def c1, 0.5, 0.5, 0.0, 0.0\n"
        "add r0.xy, c0, c1\n"
        "mov r0.zw, c10\n"
        "mov ec0, r0");
    observe();
    numberKeepingMeaning();
    ASSERT_EQ(withOpcode(OP_ADD_V).size(), 1u) << h.dump();
    const std::vector<Call> adds = callsOn(OP_ADD_V);
    ASSERT_FALSE(adds.empty());
    EXPECT_FALSE(adds.back().answer);
    EXPECT_EQ(adds.back().constants[0], ONE);
    EXPECT_EQ(adds.back().constants[1], bits(2.0f));
}

// A target whose constant pool notes the swizzles it is asked with and
// holds nothing.
class PoolProbeTarget : public FrontEndTestTarget {
public:
    IrInstruction* findConstantPoolLiteral(IrProgram&, const uint32_t values[4],
                                           uint32_t* swizzle) const override {
        asked.push_back(*swizzle);
        std::vector<uint32_t> words(values, values + 4);
        askedValues.push_back(words);
        return nullptr;
    }
    mutable std::vector<uint32_t> asked;
    mutable std::vector<std::vector<uint32_t>> askedValues;
};

// A result known in x and z of an x/z write asks the pool with positions
// 1 and 3 unused, first for the words and then for their negations.
TEST_F(SimplifierTest, PoolIsAskedWithTheWrittenPositionsOnly) {
    build(
        "def c0, 0.5, 1.5, 0.25, 0.0\n"
        "def c1, 0.5, 0.5, 0.5, 0.0\n"
        "add r0.xz, c0, c1\n"
        "mov r0.yw, c10\n"
        "mov ec0, r0");
    PoolProbeTarget pool;
    valuetest::useVarrowProperties(pool);
    pool.programType = h.target.programType;
    h.ctx.target = &pool;
    observe();
    number();
    ASSERT_GE(pool.asked.size(), 2u);
    EXPECT_EQ(pool.asked[0], 0x04020400u);
    EXPECT_EQ(pool.asked[1], 0x04020400u);
    EXPECT_EQ(pool.askedValues[0][0], ONE);
    EXPECT_EQ(pool.askedValues[0][2], bits(0.75f));
    EXPECT_EQ(pool.askedValues[1][0], bits(-1.0f));
    EXPECT_EQ(pool.askedValues[1][2], bits(-0.75f));
    EXPECT_EQ(withOpcode(OP_ADD_V).size(), 1u) << "1.0 and 0.75 differ: nothing serves them";
}

// Saturate goes when the clamp changes none of the written components
// (-0.0 stays -0.0, so it changes nothing); it stays when the clamp
// changes one (above 1.0, below 0.0, NaN to 0.0).
TEST_F(SimplifierTest, SaturateGoesOnlyWhenTheClampChangesNothing) {
    struct Case {
        const char* sources;
        bool kept;
    } cases[] = {
        {"def c0, 0.25, 0.5, 0.125, -0.0\ndef c1, 0.25, 0.0, 0.5, -0.0\n", false},
        {"def c0, 0.25, 0.5, 0.125, 1.0\ndef c1, 0.25, 0.0, 0.5, 0.5\n", true},
        {"def c0, 0.25, 0.5, 0.125, -1.0\ndef c1, 0.25, 0.0, 0.5, 0.5\n", true},
        {"def c0, 0.25, 0.5, 0.125, 0x7FC00000\ndef c1, 0.25, 0.0, 0.5, 0.5\n", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sources);
        calls.clear();
        build(std::string(k.sources) +
              "add r0_sat, c0, c1\n"
              "mul r1, r0, c10\n"
              "mov ec0, r1");
        observe();
        numberKeepingMeaning();
        const std::vector<Call> adds = callsOn(OP_ADD_V);
        ASSERT_FALSE(adds.empty());
        EXPECT_EQ(adds[0].saturate != 0, k.kept) << h.dump();
    }
}

// A move of constants keeps its form; its constants are still known.
TEST_F(SimplifierTest, ConstantMoveKeepsItsFormAndRecordsItsConstants) {
    build(
        "def c0, 1.0, 2.0, 3.0, 4.0\n"
        "mov r0, c0\n"
        "add r1, r0, c10\n"
        "mov ec0, r1");
    observe();
    numberKeepingMeaning();
    bool seen = false;
    for (const Call& call : callsOn(OP_MOV)) {
        if (call.constants[3] != bits(4.0f)) continue;
        seen = true;
        EXPECT_EQ(call.opcodeAfter, OP_MOV);
        EXPECT_FALSE(call.answer);
        EXPECT_EQ(call.constants[0], ONE);
        EXPECT_EQ(call.constants[1], bits(2.0f));
        EXPECT_EQ(call.constants[2], bits(3.0f));
    }
    EXPECT_TRUE(seen) << h.dump();
}

// A four-component dot product of constants knows its value in all four
// components even when it writes only x.
TEST_F(SimplifierTest, DotProductRecordsItsValueInEveryComponent) {
    build(
        "def c0, 1.0, 2.0, 3.0, 4.0\n"
        "def c1, 0.5, 0.5, 0.5, 0.5\n"
        "dp4 r0.x, c0, c1\n"
        "mov r0.yzw, c10\n"
        "mov ec0, r0");
    observe();
    numberKeepingMeaning();
    const std::vector<Call> dots = callsOn(OP_DOT4_V);
    ASSERT_FALSE(dots.empty());
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dots[0].constants[c], bits(5.0f)) << c;
}

// An instruction that writes nothing is left alone and learns nothing.
TEST_F(SimplifierTest, InstructionWritingNothingIsLeftAlone) {
    build(
        "def c0, 1.0, 2.0, 3.0, 4.0\n"
        "mov r0, c10\n"
        "add r0.____, c0, c0\n"
        "mov ec0, r0");
    observe();
    numberKeepingMeaning();
    const std::vector<Call> adds = callsOn(OP_ADD_V);
    ASSERT_EQ(adds.size(), 1u) << h.dump();
    EXPECT_FALSE(adds[0].answer);
    EXPECT_EQ(adds[0].opcodeAfter, OP_ADD_V);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(adds[0].constants[c], NOT_KNOWN);
}

// Without a constant source, the components the write mask sets to 0.0 or
// 1.0 are all that becomes known; a mask that computes every component it
// writes leaves every component unknown.
TEST_F(SimplifierTest, MaskConstantsAreKnownWithoutConstantSources) {
    const uint32_t Z = 0x00000000u;
    const uint32_t N = NOT_KNOWN;
    struct Case {
        uint8_t mask[4];
        uint32_t expected[4];
    };
    const Case cases[] = {
        {{MASK_WRITTEN, MASK_ZERO, MASK_ONE, MASK_SKIPPED}, {N, Z, ONE, N}},
        {{MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN, MASK_WRITTEN}, {N, N, N, N}},
        {{MASK_SKIPPED, MASK_WRITTEN, MASK_SKIPPED, MASK_SKIPPED}, {N, N, N, N}},
        {{MASK_ONE, MASK_SKIPPED, MASK_SKIPPED, MASK_SKIPPED}, {ONE, N, N, N}},
        {{MASK_SKIPPED, MASK_SKIPPED, MASK_SKIPPED, MASK_ZERO}, {N, N, N, Z}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(
            testing::PrintToString(std::array<int, 4>{k.mask[0], k.mask[1], k.mask[2], k.mask[3]}));
        calls.clear();
        build(
            "mov r0, c10\n"
            "add r1, r0, c11\n"
            "mov ec0, r1");
        IrInstruction* add = withOpcode(OP_ADD_V).at(0);
        uint32_t mask = 0;
        for (uint32_t c = 0; c < 4; ++c) mask = withSelectorByte(mask, c, k.mask[c]);
        add->operand(0).selector = mask;
        observe();
        numberKeepingMeaning();
        const std::vector<Call> adds = callsOn(OP_ADD_V);
        ASSERT_FALSE(adds.empty()) << h.dump();
        for (int c = 0; c < 4; ++c) EXPECT_EQ(adds[0].constants[c], k.expected[c]) << c;
    }
}

// Opcode 49 from constant x, y and w (one source: components 0, 1 and 3):
// components 0 and 3 are 1.0, component 1 is x when x > 0.0, component 2
// is 2^(log2(y) * clamp(w, -128, 128)) when x > 0.0 and y > 0.0.
TEST_F(SimplifierTest, LightingCoefficientsFromConstants) {
    struct Case {
        const char* source;
        uint32_t expected[4];
    } cases[] = {
        // x = -0.0: +0.0 in components 1 and 2.
        {"def c0, -0.0, 0.5, 0.0, 2.0", {ONE, 0, 0, ONE}},
        // w = 300 is limited to 128: 0.5^128 = 2^-128, a denormal.
        {"def c0, 1.0, 0.5, 0.0, 300.0", {ONE, ONE, 0x00200000u, ONE}},
        {"def c0, 2.0, 4.0, 0.0, 3.0", {ONE, bits(2.0f), bits(64.0f), ONE}},
        // y = -0.0 is not above 0.0; x below 0.0 gives +0.0 in both.
        {"def c0, 2.0, -0.0, 0.0, 3.0", {ONE, bits(2.0f), 0, ONE}},
        {"def c0, -1.0, 4.0, 0.0, 3.0", {ONE, 0, 0, ONE}},
        // w below -128 is limited to -128: 2^(1 * -128).
        {"def c0, 1.0, 2.0, 0.0, -1000.0", {ONE, ONE, 0x00200000u, ONE}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.source);
        calls.clear();
        build(std::string(k.source) +
              "\n"
              "op57 r0, c0\n"
              "mov ec0, r0");
        uint32_t evaluated[4] = {NOT_KNOWN, NOT_KNOWN, NOT_KNOWN, NOT_KNOWN};
        bool evaluable[4] = {};
        probe().step = [&](ValueRecord* record, IrContext& ctx) {
            if (record->instruction->opcode() == OP_49)
                for (int c = 0; c < 4; ++c) {
                    evaluable[c] = isLightingComponentEvaluable(*record, c);
                    evaluated[c] = evaluateLightingComponent(*record, c);
                }
            return simplifyInstruction(record, ctx);
        };
        number();
        for (int c = 0; c < 4; ++c) {
            EXPECT_TRUE(evaluable[c]) << c;
            EXPECT_EQ(evaluated[c], k.expected[c]) << c;
        }
    }
}

// Opcode 49's known constants are what the instruction writes: its output
// shift and saturate apply to them, and the saturate stays when the clamp
// changes a component.
TEST_F(SimplifierTest, LightingCoefficientsTakeShiftAndSaturate) {
    // The front end turns a destination scale of opcode 49 into a multiply;
    // the shift is set on the instruction itself here.
    struct Case {
        uint8_t saturate;
        int32_t shift;
        uint32_t expected[4];
        bool saturateKept;
    } cases[] = {
        {1, 0, {ONE, ONE, ONE, ONE}, true},
        {0, 1, {bits(2.0f), bits(4.0f), bits(128.0f), bits(2.0f)}, false},
        {0, -1, {bits(0.5f), ONE, bits(32.0f), bits(0.5f)}, false},
        {1, -3, {bits(0.125f), bits(0.25f), ONE, bits(0.125f)}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shift);
        calls.clear();
        build(
            "def c0, 2.0, 4.0, 0.0, 3.0\n"
            "op57 r0, c0\n"
            "mov ec0, r0");
        IrInstruction* light = withOpcode(OP_49).at(0);
        light->saturate = k.saturate;
        light->outputShift = k.shift;
        observe();
        number();
        const std::vector<Call> lights = callsOn(OP_49);
        ASSERT_FALSE(lights.empty()) << h.dump();
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(lights[0].constants[c], k.expected[c]) << c << "\n" << h.dump();
        EXPECT_EQ(lights[0].saturate != 0, k.saturateKept);
    }
}

// Opcodes 30, 162 and 163 (and 272) are never evaluated, whatever their
// sources.
TEST_F(SimplifierTest, SpecialOpcodesAreNeverEvaluated) {
    for (uint32_t opcode : {OP_DST_V, OP_162, OP_163, OP_MEM_STORE}) {
        SCOPED_TRACE(opcode);
        calls.clear();
        build(
            "def c0, 1.0, 2.0, 3.0, 4.0\n"
            "def c1, 0.5, 0.5, 0.5, 0.5\n"
            "add r0, c0, c1\n"
            "mov ec0, r0");
        IrInstruction* add = withOpcode(OP_ADD_V).at(0);
        add->changeOpcode(opcode, h.ctx);
        if (opcode != OP_DST_V) add->srcCount = 1;
        bool replaced = true;
        uint32_t known[4] = {};
        probe().step = [&](ValueRecord* record, IrContext&) {
            if (record->instruction == add) {
                for (uint32_t& k : known) k = NOT_KNOWN;
                replaced = evaluateConstantResult(record, known);
            }
            return false;
        };
        number();
        EXPECT_FALSE(replaced);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(known[c], NOT_KNOWN) << c;
        EXPECT_EQ(add->opcode(), opcode);
    }
}

// A scalar-unit instruction reads source 1 at position 3 and gives one
// value to every component; folded, the program computes the same.
TEST_F(SimplifierTest, ScalarUnitInstructionIsFoldedFromItsReadPosition) {
    build(
        "def c0, 1.0, 2.0, 3.0, 4.0\n"
        "def c1, 8.0, 2.0, 4.0, 16.0\n"
        "exp2 r0, c0.w\n"
        "add r1, r0, c10\n"
        "mov ec0, r1");
    observe();
    numberKeepingMeaning();
    const std::vector<Call> exps = callsOn(OP_EXP_IEEE_S);
    ASSERT_FALSE(exps.empty()) << h.dump();
    for (int c = 0; c < 4; ++c) EXPECT_EQ(exps[0].constants[c], bits(16.0f)) << c;
    EXPECT_TRUE(withOpcode(OP_EXP_IEEE_S).empty()) << "16.0 sits in c1.w\n" << h.dump();
}

// With the rewrite limit reached, the step still evaluates (an
// all-constant instruction still becomes its constant) but runs no
// component rule: the multiply by a zero component learns its x only
// without the limit.
TEST_F(SimplifierTest, RewriteLimitStopsComponentRulesNotEvaluation) {
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited);
        calls.clear();
        int32_t (*noRewrites)(void*, int) = [](void*, int index) {
            return index == 0 ? 0 : 0x7FFFFFFF;
        };
        h.ctx.limitWord = limited ? noRewrites : nullptr;
        build(
            "def c0, 1.5, 2.0, -3.0, 0.25\n"
            "def c1, 0.5, 1.0, 3.0, 0.25\n"
            "def c2, 2.0, 3.0, 0.0, 0.5\n"
            "def c3, 0.0, 2.5, 1.0, 3.5\n"
            "add r0, c0, c1\n"
            "mul r1.xy, c10, c3\n"
            "mov r1.zw, r0\n"
            "mov ec0, r1");
        observe();
        numberKeepingMeaning();
        EXPECT_TRUE(withOpcode(OP_ADD_V).empty()) << h.dump();
        const std::vector<Call> muls = callsOn(OP_MUL_V);
        ASSERT_FALSE(muls.empty());
        EXPECT_EQ(muls[0].constants[0], limited ? NOT_KNOWN : 0u);
        EXPECT_EQ(muls[0].constants[1], NOT_KNOWN);
    }
}

// A multiply-add whose addend is +0.0 or -0.0 in every written component
// becomes a multiply and the step answers true, so that the next call
// simplifies the multiply. (x * y + 0.0 turns a product of -0.0 into
// +0.0: the +0.0 case keeps values up to the sign of a zero.)
TEST_F(SimplifierTest, MultiplyAddWithZeroAddendBecomesAMultiplyAndAsksAgain) {
    for (const char* zero : {"0.0", "-0.0"}) {
        SCOPED_TRACE(zero);
        calls.clear();
        build(std::string("def c0, ") + zero + ", " + zero + ", " + zero + ", " + zero +
              "\n"
              "mad r0, c10, c11, c0\n"
              "mov ec0, r0");
        observe();
        numberKeepingMeaning(std::string(zero) == "0.0");
        const std::vector<Call> mads = callsOn(OP_MULADD_V);
        ASSERT_FALSE(mads.empty()) << h.dump();
        EXPECT_TRUE(mads[0].answer);
        EXPECT_EQ(mads[0].opcodeAfter, OP_MUL_V);
        EXPECT_TRUE(withOpcode(OP_MULADD_V).empty()) << h.dump();
    }
}

// The queries the rules ask, on one record: ids per written component,
// uniform constants, scalar and reduction read positions, equality of
// operands before their modifiers.
TEST_F(SimplifierTest, QueriesReadTheKeyOfTheWrittenComponents) {
    build(
        "def c0, 1.0, 1.0, 2.0, 1.0\n"
        "def c1, -0.0, -0.0, 0.0, -0.0\n"
        "mul r0, c10, c0\n"
        "mad r1.xyw, c0, c1, c10\n"
        "mad r2.xyw, c10, -c10, c0\n"
        "add r3, r0, r1\n"
        "add r3, r3, r2\n"
        "mov ec0, r3");
    std::map<uint32_t, std::vector<bool>> seen;
    probe().step = [&](ValueRecord* record, IrContext&) {
        const ValueRecord& r = *record;
        if (r.instruction->opcode() != OP_MULADD_V) return false;
        const bool negatedPair = r.instruction->operand(2).negated();
        if (!negatedPair) {
            // Value numbering puts the smaller value id (-0.0's) first.
            seen[0] = {allWrittenComponentsCarryBits(r, ONE, 2),
                       allWrittenComponentsCarryBits(r, MINUS_ZERO, 1),
                       allWrittenComponentsCarryZero(r, 1),
                       uniformSourceConstant(r, 2) == ONE,
                       uniformSourceConstant(r, 3) == NOT_KNOWN,
                       componentSourcesConstant(r, 0) == false,
                       isWrittenComponent(r, 2) == false,
                       sourceComponentsAreConstant(
                           r, 2, std::array<bool, 4>{true, true, false, true}.data())};
        } else {
            seen[1] = {sameValuesInWrittenComponents(r, 1, 2),
                       areNegatedPair(r, 1, 2),
                       !areEqualSources(r, 1, 2),
                       areNegatedPairIn(r, 0, 1, 2),
                       !sameValuesInWrittenComponents(r, 1, 3),
                       sameKnownValue(5, 5),
                       !sameKnownValue(0, 0)};
        }
        return false;
    };
    number();
    ASSERT_EQ(seen.size(), 2u) << h.dump();
    for (const auto& [which, answers] : seen)
        for (size_t i = 0; i < answers.size(); ++i)
            EXPECT_TRUE(answers[i]) << "record " << which << " query " << i;
}

// Asking whether a source is a given constant answers from the ids the
// source carries: a pattern no value holds is no constant node afterwards
// (its id would shift every constant numbered later), and a source holding
// +0.0 in one written component and -0.0 in another is neither zero.
TEST_F(SimplifierTest, ConstantQueriesMakeNoNodeForAPatternNoValueHolds) {
    build(
        "def c0, 0.0, -0.0, 2.0, 2.0\n"
        "mul r0.xy, c10, c0\n"
        "mul r1.zw, c10, c0\n"
        "add r2, r0, r1\n"
        "mov ec0, r2");
    std::vector<std::vector<bool>> seen;
    probe().step = [&](ValueRecord* record, IrContext& ctx) {
        const ValueRecord& r = *record;
        if (r.instruction->opcode() != OP_MUL_V) return false;
        ValueNumbering* vn = ValueNumbering::of(ctx);
        const uint32_t nodesBefore = vn->constantNodes()->size();
        const int constant = r.instruction->operand(1).reg->type == REGTYPE_C &&
                                     r.instruction->operand(1).reg->number == 0
                                 ? 1
                                 : 2;
        const bool mixedZeros = isWrittenComponent(r, 0);
        std::vector<bool> answers = {
            !allWrittenComponentsCarryBits(r, 0x40400000u, constant),
            !allWrittenComponentsCarryBits(r, ONE, constant),
            !allWrittenComponentsCarryZero(r, constant),
            allWrittenComponentsCarryBits(r, 0x40000000u, constant) != mixedZeros,
            !allWrittenComponentsCarryBits(r, 0x40000000u, 3 - constant)};
        answers.push_back(vn->constantNodes()->size() == nodesBefore);
        seen.push_back(answers);
        return false;
    };
    number();
    ASSERT_EQ(seen.size(), 2u) << h.dump();
    for (size_t k = 0; k < seen.size(); ++k)
        for (size_t i = 0; i < seen[k].size(); ++i)
            EXPECT_TRUE(seen[k][i]) << "record " << k << " query " << i;
}

}  // namespace
