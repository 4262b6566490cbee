// Value hooks: which simplifier rules each opcode's hook runs, in which
// order, under which options and folding mode, on which components, and
// what it answers.
//
// The rules are fakes: each records its call (name and component) and
// answers what the test scripted. The value record stands for the
// instruction under test.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "tests/compiler/opcodes/RuleFixture.h"

namespace {

constexpr uint32_t UNKNOWN = UNKNOWN_COMPONENT_VALUE;

// The calls the fake rules saw and the answers they give. One log is
// active at a time (the fakes are plain functions).
struct RuleLog {
    std::vector<std::string> calls;
    std::set<std::string> applying;  // "rule" or "rule(c)" answer true
    // Called after a rule ran (e.g. to count a transform as the simplifier
    // would); may be empty.
    std::function<void(const std::string&)> afterCall;

    bool call(const std::string& name) {
        calls.push_back(name);
        const bool applies = applying.count(name) != 0;
        if (afterCall) afterCall(name);
        return applies;
    }
};

RuleLog* g_log = nullptr;
IrInstruction* g_subject = nullptr;

ValueRecord* const RECORD = reinterpret_cast<ValueRecord*>(0x1000);

#define RECORD_RULE(name)                 \
    [](ValueRecord* record, IrContext&) { \
        EXPECT_EQ(record, RECORD);        \
        return g_log->call(#name);        \
    }
#define COMPONENT_RULE(name)                                                    \
    [](ValueRecord* record, int c, IrContext&) {                                \
        EXPECT_EQ(record, RECORD);                                              \
        return g_log->call(std::string(#name) + "(" + std::to_string(c) + ")"); \
    }

SimplifierRuleTable fakeRules() {
    SimplifierRuleTable t{};
    t.simplifyAddNegatedSelf = RECORD_RULE(simplifyAddNegatedSelf);
    t.simplifyAddZero = RECORD_RULE(simplifyAddZero);
    t.simplifyAddSelfToShift = RECORD_RULE(simplifyAddSelfToShift);
    t.simplifyAddNegatedSelfComponent = COMPONENT_RULE(simplifyAddNegatedSelfComponent);
    t.simplifyAddZeroComponent = COMPONENT_RULE(simplifyAddZeroComponent);
    t.simplifyAddSelfToShiftComponent = COMPONENT_RULE(simplifyAddSelfToShiftComponent);
    t.simplifyIntegerZeroOperand = RECORD_RULE(simplifyIntegerZeroOperand);
    t.recordAddConstantFacts = RECORD_RULE(recordAddConstantFacts);
    t.foldAddOfAddConstant = RECORD_RULE(foldAddOfAddConstant);
    t.simplifyZeroSecondOperand = RECORD_RULE(simplifyZeroSecondOperand);
    t.foldCompareByValueClasses = RECORD_RULE(foldCompareByValueClasses);
    t.foldCompareOfEqualOperands = RECORD_RULE(foldCompareOfEqualOperands);
    t.foldConstantCompareComponent = COMPONENT_RULE(foldConstantCompareComponent);
    t.foldCompareOfEqualOperandsComponent = COMPONENT_RULE(foldCompareOfEqualOperandsComponent);
    t.reduceFetchCoordinate = RECORD_RULE(reduceFetchCoordinate);
    t.recordMultiplyConstantFacts = [](ValueRecord*, IrContext&) {
        g_log->call("recordMultiplyConstantFacts");
    };
    t.distributeMultiplyOverAddConstant = RECORD_RULE(distributeMultiplyOverAddConstant);
    t.simplifyMultiplyByOne = RECORD_RULE(simplifyMultiplyByOne);
    t.simplifyMultiplyByPowerOfTwo = RECORD_RULE(simplifyMultiplyByPowerOfTwo);
    t.multiplyRulePowerOfTwo = COMPONENT_RULE(multiplyRulePowerOfTwo);
    t.simplifyUnsignedDivideByZeroOrOne = RECORD_RULE(simplifyUnsignedDivideByZeroOrOne);
    t.expandUnsignedDivideByConstant = RECORD_RULE(expandUnsignedDivideByConstant);
    t.unsignedDivideRuleZeroOrOne = COMPONENT_RULE(unsignedDivideRuleZeroOrOne);
    t.unsignedDivideRuleConstant = COMPONENT_RULE(unsignedDivideRuleConstant);
    t.simplifyUnsignedRemainderByZeroOrOne = RECORD_RULE(simplifyUnsignedRemainderByZeroOrOne);
    t.simplifyUnsignedRemainderByPowerOfTwo = RECORD_RULE(simplifyUnsignedRemainderByPowerOfTwo);
    t.expandUnsignedRemainderByConstant = RECORD_RULE(expandUnsignedRemainderByConstant);
    t.unsignedRemainderRuleZeroOrOne = COMPONENT_RULE(unsignedRemainderRuleZeroOrOne);
    t.unsignedRemainderRulePowerOfTwo = COMPONENT_RULE(unsignedRemainderRulePowerOfTwo);
    t.unsignedRemainderRuleConstant = COMPONENT_RULE(unsignedRemainderRuleConstant);
    t.replaceWithSourceMove = [](ValueRecord* record, int source, IrContext&) {
        EXPECT_EQ(record, RECORD);
        g_log->call("replaceWithSourceMove(" + std::to_string(source) + ")");
        return g_subject;
    };
    t.refresh = [](ValueRecord* record, IrContext&) {
        EXPECT_EQ(record, RECORD);
        g_log->call("refresh");
    };
    return t;
}

#undef RECORD_RULE
#undef COMPONENT_RULE

using Calls = std::vector<std::string>;

class ValueHooks : public zel::test::RuleFixture {
protected:
    ValueHooks() {
        rules = fakeRules();
        context.simplifierRules = &rules;
        context.valueRecordInstruction = [](void*, ValueRecord* record) {
            return record == RECORD ? g_subject : nullptr;
        };
        g_log = &log;
    }
    ~ValueHooks() override {
        g_log = nullptr;
        g_subject = nullptr;
    }

    // Runs the value hook of `opcode` on a fresh instruction of it writing
    // `mask`, with the given constant results; returns the answer.
    int run(uint32_t opcode, uint32_t mask = WRITE_MASK_ALL,
            std::initializer_list<uint32_t> known = {UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN}) {
        g_subject = emit(opcode);
        g_subject->operand(0).selector = mask;
        uint32_t constants[4];
        int c = 0;
        for (uint32_t v : known) constants[c++] = v;
        log.calls.clear();
        return simplifyHook(*g_subject->descriptor, RECORD, constants, context);
    }

    SimplifierRuleTable rules;
    RuleLog log;
};

// Float add, nothing applying: the whole-instruction rules, then the
// component forms on every open component; option 16 adds the shift forms.
TEST_F(ValueHooks, AddTriesEveryRuleInOrder) {
    for (uint32_t opcode : {OP_ADD_V, OP_ADD_S}) {
        EXPECT_EQ(run(opcode), 3);
        EXPECT_EQ(log.calls,
                  (Calls{"simplifyAddNegatedSelf", "simplifyAddZero",
                         "simplifyAddNegatedSelfComponent(0)", "simplifyAddZeroComponent(0)",
                         "simplifyAddNegatedSelfComponent(1)", "simplifyAddZeroComponent(1)",
                         "simplifyAddNegatedSelfComponent(2)", "simplifyAddZeroComponent(2)",
                         "simplifyAddNegatedSelfComponent(3)", "simplifyAddZeroComponent(3)"}));
    }
    t.options = {16};
    EXPECT_EQ(run(OP_ADD_V, WRITE_MASK_Y), 3);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyAddNegatedSelf", "simplifyAddZero", "simplifyAddSelfToShift",
                     "simplifyAddNegatedSelfComponent(1)", "simplifyAddZeroComponent(1)",
                     "simplifyAddSelfToShiftComponent(1)"}));
}

// While folding is conservative only the shift forms run.
TEST_F(ValueHooks, AddUnderConservativeFolding) {
    t.conservative = true;
    EXPECT_EQ(run(OP_ADD_V), 3);
    EXPECT_TRUE(log.calls.empty());
    t.options = {16};
    EXPECT_EQ(run(OP_ADD_V, WRITE_MASK_Z), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddSelfToShift", "simplifyAddSelfToShiftComponent(2)"}));
    log.applying = {"simplifyAddSelfToShift"};
    EXPECT_EQ(run(OP_ADD_V), 0);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddSelfToShift"}));
}

// A whole-instruction rule that applies ends the hook with 0; a component
// rule that applies makes the answer 0, and the remaining open components
// are still tried.
TEST_F(ValueHooks, AddAnswers) {
    log.applying = {"simplifyAddNegatedSelf"};
    EXPECT_EQ(run(OP_ADD_V), 0);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddNegatedSelf"}));

    log.applying = {"simplifyAddZero"};
    EXPECT_EQ(run(OP_ADD_V), 0);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddNegatedSelf", "simplifyAddZero"}));

    t.options = {16};
    log.applying = {"simplifyAddZeroComponent(1)"};
    EXPECT_EQ(run(OP_ADD_V, 0x00010000 /* x, y, w */), 0);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyAddNegatedSelf", "simplifyAddZero", "simplifyAddSelfToShift",
                     "simplifyAddNegatedSelfComponent(0)", "simplifyAddZeroComponent(0)",
                     "simplifyAddSelfToShiftComponent(0)", "simplifyAddNegatedSelfComponent(1)",
                     "simplifyAddZeroComponent(1)", "simplifyAddNegatedSelfComponent(3)",
                     "simplifyAddZeroComponent(3)", "simplifyAddSelfToShiftComponent(3)"}));
}

// Open components: written (mask byte not 1) and still unknown. Mask bytes
// 2 and 3 (written with a constant) count as written.
TEST_F(ValueHooks, OnlyOpenComponentsAreTried) {
    EXPECT_EQ(run(OP_ADD_V, makeSelector(0, 1, 2, 3), {UNKNOWN, UNKNOWN, 5, UNKNOWN}), 3);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyAddNegatedSelf", "simplifyAddZero",
                     "simplifyAddNegatedSelfComponent(0)", "simplifyAddZeroComponent(0)",
                     "simplifyAddNegatedSelfComponent(3)", "simplifyAddZeroComponent(3)"}));
    EXPECT_EQ(run(OP_ADD_V, WRITE_MASK_ALL, {1, 2, 3, 4}), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddNegatedSelf", "simplifyAddZero"}));
}

// Without a rule table (the simplifier not yet built) or without the
// record's instruction, the hooks answer as if no rule applied.
TEST_F(ValueHooks, MissingRulesDoNotApply) {
    context.simplifierRules = nullptr;
    EXPECT_EQ(run(OP_ADD_V), 3);
    EXPECT_EQ(run(OP_IMUL), 3);
    EXPECT_EQ(run(OP_UDIV3), 0);  // the fall-back move is asked for, and skipped
    EXPECT_EQ(run(OP_205), 3);
    SimplifierRuleTable partial{};
    partial.simplifyAddZero = rules.simplifyAddZero;
    context.simplifierRules = &partial;
    log.applying = {"simplifyAddZero"};
    EXPECT_EQ(run(OP_ADD_V), 0);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddZero"}));

    context.simplifierRules = &rules;
    context.valueRecordInstruction = nullptr;
    log.applying.clear();
    EXPECT_EQ(run(OP_ADD_V), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyAddNegatedSelf", "simplifyAddZero"}));
}

TEST_F(ValueHooks, IntegerAdd) {
    EXPECT_EQ(run(OP_IADD), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyIntegerZeroOperand"}));
    log.applying = {"simplifyIntegerZeroOperand"};
    EXPECT_EQ(run(OP_IADD), 0);

    t.options = {13};
    log.applying = {};
    EXPECT_EQ(run(OP_IADD), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyIntegerZeroOperand", "recordAddConstantFacts"}));
    log.applying = {"recordAddConstantFacts"};
    EXPECT_EQ(run(OP_IADD), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyIntegerZeroOperand", "recordAddConstantFacts",
                                "foldAddOfAddConstant"}));
    log.applying = {"recordAddConstantFacts", "foldAddOfAddConstant"};
    EXPECT_EQ(run(OP_IADD), 1);
}

TEST_F(ValueHooks, BitwiseShiftsAndSubtract) {
    for (uint32_t opcode : {OP_OR, OP_XOR}) {
        log.applying = {};
        EXPECT_EQ(run(opcode), 3);
        EXPECT_EQ(log.calls, (Calls{"simplifyIntegerZeroOperand"}));
        log.applying = {"simplifyIntegerZeroOperand"};
        EXPECT_EQ(run(opcode), 0);
    }
    for (uint32_t opcode : {OP_ASHR, OP_LSHR, OP_SHL}) {
        log.applying = {};
        EXPECT_EQ(run(opcode), 3);
        EXPECT_EQ(log.calls, (Calls{"simplifyZeroSecondOperand"}));
        log.applying = {"simplifyZeroSecondOperand"};
        EXPECT_EQ(run(opcode), 0);
    }
    log.applying = {"simplifyIntegerZeroOperand", "simplifyZeroSecondOperand"};
    EXPECT_EQ(run(OP_ISUB), 3);
    EXPECT_TRUE(log.calls.empty());
    // Opcodes without a value hook of their own go on (and call nothing).
    EXPECT_EQ(run(OP_AND), 3);
    EXPECT_EQ(run(OP_MUL_V), 3);
    EXPECT_EQ(run(OP_LSHR_B), 3);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(ValueHooks, CompareHook) {
    const uint32_t compares[] = {OP_SETE_V,  OP_SETGT_V,  OP_SETGTE_V, OP_SETNE_V, OP_SETE_S,
                                 OP_SETGT_S, OP_SETGTE_S, OP_SETNE_S,  OP_ISETE,   OP_ISETGT,
                                 OP_ISETGTE, OP_ISETNE,   OP_205,      OP_206,     OP_207,
                                 OP_208,     OP_209,      OP_210};
    for (uint32_t opcode : compares) {
        log.applying = {};
        EXPECT_EQ(run(opcode, WRITE_MASK_X), 3) << opcode;
        EXPECT_EQ(log.calls, (Calls{"foldCompareByValueClasses", "foldCompareOfEqualOperands",
                                    "foldConstantCompareComponent(0)",
                                    "foldCompareOfEqualOperandsComponent(0)"}))
            << opcode;
        log.applying = {"foldCompareByValueClasses"};
        EXPECT_EQ(run(opcode), 0);
        EXPECT_EQ(log.calls, (Calls{"foldCompareByValueClasses"}));
        log.applying = {"foldCompareOfEqualOperands"};
        EXPECT_EQ(run(opcode), 0);
        log.applying = {"foldConstantCompareComponent(1)",
                        "foldCompareOfEqualOperandsComponent(3)"};
        EXPECT_EQ(run(opcode, WRITE_MASK_ALL, {UNKNOWN, UNKNOWN, 0, UNKNOWN}), 0);
        EXPECT_EQ(
            log.calls,
            (Calls{"foldCompareByValueClasses", "foldCompareOfEqualOperands",
                   "foldConstantCompareComponent(0)", "foldCompareOfEqualOperandsComponent(0)",
                   "foldConstantCompareComponent(1)", "foldConstantCompareComponent(3)",
                   "foldCompareOfEqualOperandsComponent(3)"}));
    }
}

// The float compares and 89-92, 186-189 leave everything to the generic
// rules under conservative folding; 205-210 do not.
TEST_F(ValueHooks, CompareUnderConservativeFolding) {
    t.conservative = true;
    for (uint32_t opcode : {OP_SETE_V, OP_SETNE_V, OP_SETGT_S, OP_ISETE, OP_ISETNE}) {
        log.applying = {"foldCompareByValueClasses"};
        EXPECT_EQ(run(opcode), 3) << opcode;
        EXPECT_TRUE(log.calls.empty()) << opcode;
    }
    for (uint32_t opcode : {OP_205, OP_210}) {
        EXPECT_EQ(run(opcode), 0) << opcode;
        EXPECT_EQ(log.calls, (Calls{"foldCompareByValueClasses"}));
    }
}

// The component folds stop once the program's count of folded compare
// components reaches the limit word with the same index (16).
TEST_F(ValueHooks, CompareComponentFoldsStopAtTheLimit) {
    int32_t& counter = program->transformCounters[COUNT_COMPARE_COMPONENT_FOLD];
    t.limits = {{16, 2}};
    counter = 2;
    EXPECT_EQ(run(OP_205), 3);
    EXPECT_EQ(log.calls, (Calls{"foldCompareByValueClasses", "foldCompareOfEqualOperands"}));

    // The rule counts each fold, as the simplifier's rule does: with one
    // fold left, only the first written component is folded (x is not
    // written, so it is not visited).
    counter = 1;
    log.applying = {"foldConstantCompareComponent(0)", "foldConstantCompareComponent(1)",
                    "foldConstantCompareComponent(2)", "foldConstantCompareComponent(3)"};
    log.afterCall = [&counter](const std::string& name) {
        if (name.rfind("foldConstantCompareComponent", 0) == 0) ++counter;
    };
    EXPECT_EQ(run(OP_SETGT_V, makeSelector(1, 0, 0, 1) /* y and z */), 0);
    EXPECT_EQ(log.calls, (Calls{"foldCompareByValueClasses", "foldCompareOfEqualOperands",
                                "foldConstantCompareComponent(1)"}));
    EXPECT_EQ(counter, 2);

    // Known components are visited (the limit is checked before them) but
    // not tried.
    counter = 0;
    t.limits = {{16, 1}};
    EXPECT_EQ(run(OP_206, WRITE_MASK_ALL, {7, UNKNOWN, UNKNOWN, UNKNOWN}), 0);
    EXPECT_EQ(log.calls, (Calls{"foldCompareByValueClasses", "foldCompareOfEqualOperands",
                                "foldConstantCompareComponent(1)"}));

    // Without a session limit the default is no bound.
    t.limits.clear();
    counter = 1000;
    log.afterCall = nullptr;
    EXPECT_EQ(run(OP_206, WRITE_MASK_X), 0);
    EXPECT_EQ(log.calls.back(), "foldConstantCompareComponent(0)");
}

TEST_F(ValueHooks, FetchesReduceTheirCoordinate) {
    for (uint32_t opcode : {OP_169, OP_278, OP_282, OP_299, OP_303, OP_314, OP_318}) {
        log.applying = {};
        EXPECT_EQ(run(opcode), 3) << opcode;
        EXPECT_EQ(log.calls, (Calls{"reduceFetchCoordinate"}));
        log.applying = {"reduceFetchCoordinate"};
        EXPECT_EQ(run(opcode), 1) << opcode;
    }
}

TEST_F(ValueHooks, IntegerMultiply) {
    EXPECT_EQ(run(OP_IMUL, 0x00000100 /* x, z, w */), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyMultiplyByOne", "simplifyMultiplyByPowerOfTwo",
                                "multiplyRulePowerOfTwo(0)", "multiplyRulePowerOfTwo(2)",
                                "multiplyRulePowerOfTwo(3)"}));
    log.applying = {"simplifyMultiplyByOne"};
    EXPECT_EQ(run(OP_IMUL), 0);
    log.applying = {"simplifyMultiplyByPowerOfTwo"};
    EXPECT_EQ(run(OP_IMUL), 2);
    EXPECT_EQ(log.calls, (Calls{"simplifyMultiplyByOne", "simplifyMultiplyByPowerOfTwo"}));
    log.applying = {"multiplyRulePowerOfTwo(1)"};
    EXPECT_EQ(run(OP_IMUL, WRITE_MASK_ALL, {UNKNOWN, UNKNOWN, UNKNOWN, 9}), 2);
    EXPECT_EQ(log.calls, (Calls{"simplifyMultiplyByOne", "simplifyMultiplyByPowerOfTwo",
                                "multiplyRulePowerOfTwo(0)", "multiplyRulePowerOfTwo(1)",
                                "multiplyRulePowerOfTwo(2)"}));

    // Option 13: the multiply's facts are recorded, then the distribution
    // over an add-by-constant is tried first.
    t.options = {13};
    log.applying = {};
    EXPECT_EQ(run(OP_IMUL, WRITE_MASK_X), 3);
    EXPECT_EQ(log.calls, (Calls{"recordMultiplyConstantFacts", "distributeMultiplyOverAddConstant",
                                "simplifyMultiplyByOne", "simplifyMultiplyByPowerOfTwo",
                                "multiplyRulePowerOfTwo(0)"}));
    log.applying = {"distributeMultiplyOverAddConstant", "simplifyMultiplyByOne"};
    EXPECT_EQ(run(OP_IMUL), 1);
    EXPECT_EQ(log.calls,
              (Calls{"recordMultiplyConstantFacts", "distributeMultiplyOverAddConstant"}));

    // The second form never runs the option-13 steps.
    log.applying = {"distributeMultiplyOverAddConstant"};
    EXPECT_EQ(run(OP_IMUL_B, WRITE_MASK_X), 3);
    EXPECT_EQ(log.calls, (Calls{"simplifyMultiplyByOne", "simplifyMultiplyByPowerOfTwo",
                                "multiplyRulePowerOfTwo(0)"}));
    log.applying = {"simplifyMultiplyByPowerOfTwo"};
    EXPECT_EQ(run(OP_IMUL_B), 2);
}

TEST_F(ValueHooks, UnsignedDivide) {
    log.applying = {"simplifyUnsignedDivideByZeroOrOne"};
    EXPECT_EQ(run(OP_UDIV3), 0);
    EXPECT_EQ(log.calls, (Calls{"simplifyUnsignedDivideByZeroOrOne"}));
    log.applying = {"expandUnsignedDivideByConstant"};
    EXPECT_EQ(run(OP_UDIV3), 1);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyUnsignedDivideByZeroOrOne", "expandUnsignedDivideByConstant"}));

    // A component rule applies: answer 0, every open component tried, no
    // fall-back.
    log.applying = {"unsignedDivideRuleZeroOrOne(0)", "unsignedDivideRuleConstant(2)"};
    EXPECT_EQ(run(OP_UDIV3, makeSelector(0, 1, 0, 0), {UNKNOWN, UNKNOWN, UNKNOWN, 4}), 0);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyUnsignedDivideByZeroOrOne", "expandUnsignedDivideByConstant",
                     "unsignedDivideRuleZeroOrOne(0)", "unsignedDivideRuleZeroOrOne(2)",
                     "unsignedDivideRuleConstant(2)"}));

    // Nothing applies: a move of source 3 (the general division sequence's
    // result), the record rebuilt, answer 0.
    log.applying = {};
    EXPECT_EQ(run(OP_UDIV3, WRITE_MASK_W), 0);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyUnsignedDivideByZeroOrOne", "expandUnsignedDivideByConstant",
                     "unsignedDivideRuleZeroOrOne(3)", "unsignedDivideRuleConstant(3)",
                     "replaceWithSourceMove(3)", "refresh"}));

    // Every written component already known: still the move of source 3.
    EXPECT_EQ(run(OP_UDIV3, WRITE_MASK_ALL, {1, 2, 3, 4}), 0);
    EXPECT_EQ(log.calls,
              (Calls{"simplifyUnsignedDivideByZeroOrOne", "expandUnsignedDivideByConstant",
                     "replaceWithSourceMove(3)", "refresh"}));
}

TEST_F(ValueHooks, UnsignedRemainder) {
    log.applying = {"simplifyUnsignedRemainderByZeroOrOne"};
    EXPECT_EQ(run(OP_UMOD3), 0);
    EXPECT_EQ(log.calls, (Calls{"simplifyUnsignedRemainderByZeroOrOne"}));
    log.applying = {"simplifyUnsignedRemainderByPowerOfTwo"};
    EXPECT_EQ(run(OP_UMOD3), 2);
    EXPECT_EQ(log.calls, (Calls{"simplifyUnsignedRemainderByZeroOrOne",
                                "simplifyUnsignedRemainderByPowerOfTwo"}));
    log.applying = {"expandUnsignedRemainderByConstant"};
    EXPECT_EQ(run(OP_UMOD3), 2);

    const Calls wholeRules = {"simplifyUnsignedRemainderByZeroOrOne",
                              "simplifyUnsignedRemainderByPowerOfTwo",
                              "expandUnsignedRemainderByConstant"};
    auto withWhole = [&wholeRules](Calls rest) {
        Calls all = wholeRules;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    log.applying = {"unsignedRemainderRuleZeroOrOne(1)"};
    EXPECT_EQ(run(OP_UMOD3, WRITE_MASK_Y), 0);
    EXPECT_EQ(log.calls, withWhole({"unsignedRemainderRuleZeroOrOne(1)"}));
    log.applying = {"unsignedRemainderRulePowerOfTwo(1)"};
    EXPECT_EQ(run(OP_UMOD3, WRITE_MASK_Y), 2);
    log.applying = {"unsignedRemainderRuleConstant(1)"};
    EXPECT_EQ(run(OP_UMOD3, WRITE_MASK_Y), 2);
    EXPECT_EQ(log.calls,
              withWhole({"unsignedRemainderRuleZeroOrOne(1)", "unsignedRemainderRulePowerOfTwo(1)",
                         "unsignedRemainderRuleConstant(1)"}));

    // Mixed components: each applying component sets the answer, the last
    // one decides (0 and 2 both end the step); every open component is tried.
    log.applying = {"unsignedRemainderRulePowerOfTwo(0)", "unsignedRemainderRuleZeroOrOne(1)"};
    EXPECT_EQ(run(OP_UMOD3, makeSelector(0, 0, 1, 1)), 0);
    log.applying = {"unsignedRemainderRuleZeroOrOne(0)", "unsignedRemainderRuleConstant(2)"};
    EXPECT_EQ(run(OP_UMOD3, makeSelector(0, 0, 0, 1)), 2);
    EXPECT_EQ(log.calls,
              withWhole({"unsignedRemainderRuleZeroOrOne(0)", "unsignedRemainderRuleZeroOrOne(1)",
                         "unsignedRemainderRulePowerOfTwo(1)", "unsignedRemainderRuleConstant(1)",
                         "unsignedRemainderRuleZeroOrOne(2)", "unsignedRemainderRulePowerOfTwo(2)",
                         "unsignedRemainderRuleConstant(2)"}));

    // Nothing applies: the move of source 3.
    log.applying = {};
    EXPECT_EQ(run(OP_UMOD3, WRITE_MASK_X), 0);
    EXPECT_EQ(
        log.calls,
        withWhole({"unsignedRemainderRuleZeroOrOne(0)", "unsignedRemainderRulePowerOfTwo(0)",
                   "unsignedRemainderRuleConstant(0)", "replaceWithSourceMove(3)", "refresh"}));
}

// Every opcode that overrides the value hook has one installed, and no
// other opcode does.
TEST_F(ValueHooks, EveryHookedOpcodeHasAHook) {
    int count = 0;
    for (uint32_t id = 0; id < OPCODE_ID_COUNT; ++id) {
        const OpcodeDescriptor* d = OpcodeTable::find(id);
        const bool hooked = d != nullptr && d->overrides(OV_H);
        count += hooked ? 1 : 0;
        EXPECT_EQ(opcodeHooks(id).simplifyHook != nullptr, hooked) << id;
    }
    EXPECT_EQ(count, 38);
}

}  // namespace
