// The simplifier's step on one instruction, constant evaluation, and the
// simplifier's installation into value numbering and the opcode rules.
//
// One step: an instruction whose sources are all constant is evaluated and
// replaced by its constant (a move keeps its form); otherwise the opcode's
// descriptor gets the instruction (its value hook runs the rules of the
// opcode that the descriptor owns); otherwise the rule set of the opcode
// runs: whole-instruction rules first, then component rules on every
// written component whose constant is not known yet. Last, every component
// whose constant the evaluation found records it.
#include "compiler/simplify/Simplifier.h"

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/FloatRules.h"
#include "compiler/simplify/IntegerRules.h"
#include "compiler/simplify/MoveCombining.h"
#include "compiler/simplify/MovePropagation.h"
#include "compiler/simplify/OutputShiftFolding.h"
#include "compiler/simplify/PartialWrites.h"
#include "compiler/simplify/Reassociation.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/ValueFacts.h"
#include "compiler/simplify/ValueQueries.h"
#include "compiler/simplify/WholeInstruction.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint32_t FLOAT_ZERO_BITS = 0x00000000u;
constexpr uint32_t FLOAT_ONE_BITS = 0x3F800000u;
// Answers of the descriptor's value hook.
constexpr int HOOK_DONE = 0;
constexpr int HOOK_CHANGED = 1;
constexpr int HOOK_DONE_REWRITTEN = 2;

// Rule sets --------------------------------------------------------------------------

// When a rule of a set runs.
enum RuleCondition : uint8_t {
    ALWAYS,
    WITH_SHIFT_FOLDING,            // option 16
    EXACT_FOLDING,                 // folding is not conservative
    ZERO_SIGN_FREE,                // folding may change the sign of a zero
    SHIFT_FOLDING_ZERO_SIGN_FREE,  // both of the above
    WITH_BRANCH_FACTS,             // option 12
};

// What a whole-instruction rule's success answers.
enum RuleAnswer : uint8_t {
    ANSWER_FALSE,
    ANSWER_TRUE,
    NOT_DECIDING,  // runs without affecting the flow
};

// What a rule looks for among the instruction's sources: a rule marked
// CONSTANT fires only where source 1, 2 or 3 supplies a constant in some
// position (it reads the constants the key holds and answers "no change"
// without one), so it is not run for an instruction whose key holds none.
enum RuleOperands : uint8_t {
    ANY_SOURCES,
    CONSTANT,
};

struct WholeRule {
    bool (*rule)(ValueRecord*);
    RuleAnswer answer;
    RuleCondition condition;
    RuleOperands operands = ANY_SOURCES;
};

struct ComponentRule {
    bool (*rule)(ValueRecord*, int);
    RuleCondition condition;
    RuleOperands operands = ANY_SOURCES;
};

constexpr int MAX_WHOLE_RULES = 5;
constexpr int MAX_COMPONENT_RULES = 3;

struct RuleSet {
    uint32_t opcode;
    WholeRule whole[MAX_WHOLE_RULES];
    ComponentRule components[MAX_COMPONENT_RULES];
};

bool maxOfNegatedPair(ValueRecord* record) { return simplifyMinMaxOfNegatedPair(record, true); }
bool minOfNegatedPair(ValueRecord* record) { return simplifyMinMaxOfNegatedPair(record, false); }
bool branchFacts(ValueRecord* record) {
    pushBranchFacts(record);
    return false;
}

const RuleSet RULE_SETS[] = {
    // The zero-factor multiply gives +0.0 for -0.0 * 1.0: taking x for
    // x * 1.0, x shifted for x * 2.0 (and c for x * 0.0 + c) changes the
    // sign of such a zero, and nothing else. On the IEEE forms x * 0.0 is
    // NaN for an infinite or NaN x: more than a zero's sign.
    {OP_MUL_V,
     {{cancelDoubleNegation, NOT_DECIDING, ALWAYS},
      {simplifyMultiplyByZero, ANSWER_FALSE, ALWAYS, CONSTANT},
      {simplifyFloatMultiplyByOne, ANSWER_FALSE, ZERO_SIGN_FREE, CONSTANT},
      {foldMultiplyScaleIntoShift, ANSWER_FALSE, SHIFT_FOLDING_ZERO_SIGN_FREE, CONSTANT}},
     {{simplifyMultiplyByZeroComponent, ALWAYS, CONSTANT},
      {simplifyMultiplyByOneComponent, ZERO_SIGN_FREE, CONSTANT},
      {foldMultiplyScaleIntoShiftComponent, SHIFT_FOLDING_ZERO_SIGN_FREE, CONSTANT}}},
    {OP_MUL_NZ,
     {{cancelDoubleNegation, NOT_DECIDING, ALWAYS},
      {simplifyMultiplyByZero, ANSWER_FALSE, EXACT_FOLDING, CONSTANT},
      {simplifyFloatMultiplyByOne, ANSWER_FALSE, ALWAYS, CONSTANT},
      {foldMultiplyScaleIntoShift, ANSWER_FALSE, WITH_SHIFT_FOLDING, CONSTANT}},
     {{simplifyMultiplyByZeroComponent, EXACT_FOLDING, CONSTANT},
      {simplifyMultiplyByOneComponent, ALWAYS, CONSTANT},
      {foldMultiplyScaleIntoShiftComponent, WITH_SHIFT_FOLDING, CONSTANT}}},
    // The same product in the multiply-add: x * 1.0 + c taken as x + c
    // gives -0.0 for x = c = -0.0, where the zero-factor product's +0.0
    // makes the sum +0.0. Likewise x * y + 0.0 is +0.0 where the product
    // x * y alone is -0.0.
    {OP_MULADD_V,
     {{cancelDoubleNegation, NOT_DECIDING, ALWAYS},
      {simplifyMadByZero, ANSWER_FALSE, ZERO_SIGN_FREE, CONSTANT},
      {simplifyMadZeroAddend, ANSWER_TRUE, ZERO_SIGN_FREE, CONSTANT},
      {simplifyMadByOne, ANSWER_TRUE, ZERO_SIGN_FREE, CONSTANT},
      {foldConstantProductOfMad, ANSWER_TRUE, ALWAYS, CONSTANT}},
     {{simplifyMadByZeroComponent, ZERO_SIGN_FREE, CONSTANT},
      {simplifyMadZeroAddendComponent, ZERO_SIGN_FREE, CONSTANT},
      {simplifyMadByOneComponent, ZERO_SIGN_FREE, CONSTANT}}},
    {OP_262,
     {{cancelDoubleNegation, NOT_DECIDING, ALWAYS},
      {simplifyMadByZero, ANSWER_FALSE, EXACT_FOLDING, CONSTANT},
      {simplifyMadZeroAddend, ANSWER_TRUE, ZERO_SIGN_FREE, CONSTANT},
      {simplifyMadByOne, ANSWER_TRUE, ALWAYS, CONSTANT},
      {foldConstantProductOfMad, ANSWER_TRUE, ALWAYS, CONSTANT}},
     {{simplifyMadByZeroComponent, EXACT_FOLDING, CONSTANT},
      {simplifyMadZeroAddendComponent, ZERO_SIGN_FREE, CONSTANT},
      {simplifyMadByOneComponent, ALWAYS, CONSTANT}}},
    {OP_MAX_V,
     {{simplifyMaxBySignClasses, ANSWER_FALSE, ALWAYS},
      {simplifyMinMaxOfEqualOperands, ANSWER_FALSE, ALWAYS},
      {maxOfNegatedPair, ANSWER_FALSE, ALWAYS}},
     {{simplifyMinMaxOfEqualOperandsComponent, ALWAYS},
      {simplifyMaxOfNegatedPairComponent, ALWAYS}}},
    {OP_MIN_V,
     {{simplifyMinBySignClasses, ANSWER_FALSE, ALWAYS},
      {simplifyMinMaxOfEqualOperands, ANSWER_FALSE, ALWAYS},
      {minOfNegatedPair, ANSWER_FALSE, ALWAYS}},
     {{simplifyMinMaxOfEqualOperandsComponent, ALWAYS},
      {simplifyMinOfNegatedPairComponent, ALWAYS}}},
    // The dot products' zero-factor products and sums give +0.0 where the
    // selected component (or the sum without w) is -0.0.
    {OP_DOT3_V,
     {{cancelDoubleNegation, NOT_DECIDING, ALWAYS},
      {selectComponentOfDot3, ANSWER_FALSE, ZERO_SIGN_FREE, CONSTANT},
      {foldDotScaleIntoShift, ANSWER_TRUE, ALWAYS, CONSTANT}},
     {}},
    {OP_DOT4_V,
     {{cancelDoubleNegation, NOT_DECIDING, ALWAYS},
      {selectComponentOfDot4, ANSWER_FALSE, ZERO_SIGN_FREE, CONSTANT},
      {foldDotScaleIntoShift, ANSWER_TRUE, ALWAYS, CONSTANT},
      {dropZeroWFromDot4, ANSWER_TRUE, ZERO_SIGN_FREE, CONSTANT}},
     {}},
    // A select of a value and its negation taken as the absolute value
    // gives +0.0 where the select answers -0.0 (x > 0.0 ? x : -x for
    // x = +0.0, x >= 0.0 ? x : -x for x = -0.0).
    {OP_CNDE_V,
     {{selectBySignClass, ANSWER_FALSE, ALWAYS},
      {simplifySelectOfEqualAlternatives, ANSWER_FALSE, ALWAYS},
      {simplifySelectOfNegatedAlternatives, ANSWER_FALSE, ZERO_SIGN_FREE}},
     {{selectBySignClassComponent, ALWAYS}, {simplifySelectOfEqualAlternativesComponent, ALWAYS}}},
    {OP_CNDGTE_V,
     {{selectBySignClass, ANSWER_FALSE, ALWAYS},
      {simplifySelectOfEqualAlternatives, ANSWER_FALSE, ALWAYS},
      {simplifySelectOfNegatedAlternatives, ANSWER_FALSE, ZERO_SIGN_FREE}},
     {{selectBySignClassComponent, ALWAYS}, {simplifySelectOfEqualAlternativesComponent, ALWAYS}}},
    {OP_CNDGT_V,
     {{selectBySignClass, ANSWER_FALSE, ALWAYS},
      {simplifySelectOfEqualAlternatives, ANSWER_FALSE, ALWAYS},
      {simplifySelectOfNegatedAlternatives, ANSWER_FALSE, ZERO_SIGN_FREE}},
     {{selectBySignClassComponent, ALWAYS}, {simplifySelectOfEqualAlternativesComponent, ALWAYS}}},
    {OP_IF_CMP,
     {{foldBranchCompare, ANSWER_FALSE, ALWAYS},
      {foldBranchCompareOfEqualOperands, ANSWER_FALSE, ALWAYS},
      {canonicaliseBranchCompare, NOT_DECIDING, ALWAYS}},
     {}},
    {OP_IF,
     {{foldConditionBySignClass, ANSWER_FALSE, ALWAYS},
      {branchFacts, NOT_DECIDING, WITH_BRANCH_FACTS}},
     {}},
};

// The rule set of each opcode id (null: none), filled once from the list
// above, so that a record's rules are chosen by one index before any runs.
const RuleSet* ruleSetOf(uint32_t opcode) {
    static const auto* const byOpcode = [] {
        static const RuleSet* table[OPCODE_ID_COUNT] = {};
        for (const RuleSet& set : RULE_SETS)
            if (set.opcode < OPCODE_ID_COUNT && table[set.opcode] == nullptr)
                table[set.opcode] = &set;
        return table;
    }();
    return opcode < OPCODE_ID_COUNT ? byOpcode[opcode] : nullptr;
}

bool conditionHolds(RuleCondition condition, const IrContext& ctx) {
    switch (condition) {
        case ALWAYS: return true;
        case WITH_SHIFT_FOLDING: return ctx.isOptionEnabled(OPTION_ADD_SELF_TO_SHIFT);
        case EXACT_FOLDING: return !ctx.isConservativeFolding();
        case ZERO_SIGN_FREE: return !ctx.keepsZeroSigns();
        case SHIFT_FOLDING_ZERO_SIGN_FREE:
            return ctx.isOptionEnabled(OPTION_ADD_SELF_TO_SHIFT) && !ctx.keepsZeroSigns();
        case WITH_BRANCH_FACTS: return ctx.isOptionEnabled(OPTION_BRANCH_FACTS);
    }
    return false;
}

// The conditions of one instruction's rules, each asked of the context once:
// the options and folding settings do not change while its rules run.
class RuleConditions {
public:
    explicit RuleConditions(const IrContext& ctx) : ctx_(ctx) {}
    bool holds(RuleCondition condition) {
        int8_t& answer = answers_[condition];
        if (answer < 0) answer = conditionHolds(condition, ctx_) ? 1 : 0;
        return answer != 0;
    }

private:
    const IrContext& ctx_;
    int8_t answers_[WITH_BRANCH_FACTS + 1] = {-1, -1, -1, -1, -1, -1};
};

// Evaluation ------------------------------------------------------------------------

// The constant a write-mask byte writes without computing (2: 0.0, 3: 1.0),
// NOT_KNOWN for any other byte.
uint32_t maskConstant(const ValueRecord& record, int c) {
    const IrInstruction& in = *record.instruction;
    if (in.dstCount == 0) return NOT_KNOWN;
    const uint8_t b = selectorByte(in.operand(0).selector, static_cast<uint32_t>(c));
    return b == MASK_ZERO ? FLOAT_ZERO_BITS : b == MASK_ONE ? FLOAT_ONE_BITS : NOT_KNOWN;
}

void recordConstant(ValueRecord* record, int c, uint32_t bits) {
    ValueNumbering* vn = record->session->valueNumbering;
    if (vn != nullptr && bits != NOT_KNOWN)
        record->resultConstants[c] = vn->findOrCreateConstantNode(bits);
}

// Every written component known, and at least one written.
bool writtenComponentsKnown(const ValueRecord& record, const uint32_t known[4]) {
    bool any = false;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        if (known[c] == NOT_KNOWN) return false;
        any = true;
    }
    return any;
}

// Source 1, 2 or 3 supplies a constant: the rules that seek a constant
// operand have one to find.
bool keyHoldsConstantSource(const ValueRecord& record) { return keyHoldsConstantIn(record, 3); }

// Some keyed source (1-5) supplies a constant: every evaluation below reads
// its inputs from the key, so without one no source is known.
bool keyHoldsAnyConstant(const ValueRecord& record) {
    return keyHoldsConstantIn(record, ValueKey::SOURCES);
}

// The write mask writes some component and sets none to 0.0 or 1.0
// without computing it. The bytes that set a constant (MASK_ZERO and
// MASK_ONE) are those equal to 2 but for bit 0: with bit 1 flipped and bit
// 0 cleared, they are the zero bytes, found in one step for all four.
bool maskComputesWhatItWrites(const IrInstruction& in) {
    static_assert(MASK_ZERO == 2 && MASK_ONE == 3);
    if (in.dstCount == 0) return false;
    constexpr uint32_t ONES = 0x01010101u;
    const uint32_t mask = in.operand(0).selector;
    const uint32_t flipped = (mask ^ (MASK_ZERO * ONES)) & ~ONES;
    const bool setsConstant = ((flipped - ONES) & ~flipped & (0x80u * ONES)) != 0;
    return !setsConstant && mask != WRITE_MASK_NONE;
}

bool splitsKnownComponents(const IrContext& ctx) {
    return ctx.isOptionEnabled(OPTION_SPLIT_COMPONENTS) ||
           ctx.isOptionEnabled(OPTION_SPLIT_RULE_COMPONENTS);
}

}  // namespace

namespace {

// evaluateConstantResult past its test, out of line: most records leave at
// the test without paying for this body's set-up.
[[gnu::noinline]] bool evaluateKnownComponents(ValueRecord* record, uint32_t known[4]) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const uint32_t opcode = in.opcode();
    const bool lighting = isLightingOpcodeFamily(opcode);
    bool saturateChanged = false;
    const bool reduction = !lighting && isReductionOpcode(*record);
    if (lighting) {
        // Opcode 49's components go through the output shift and the
        // saturate like every computed result, so that a folded constant
        // is the value the instruction writes.
        for (int c = 0; c < 4; ++c) {
            if (!isLightingComponentEvaluable(*record, c)) continue;
            uint32_t v = evaluateLightingComponent(*record, c);
            if (v != NOT_KNOWN) {
                const uint32_t shifted = applyOutputShift(in, v);
                v = applySaturate(in, shifted);
                if (v != shifted && isPlainlyWrittenComponent(*record, c)) saturateChanged = true;
            }
            known[c] = v;
            recordConstant(record, c, v);
        }
    } else if (reduction || isScalarUnitOpcode(*record)) {
        if (reduction ? reductionSourcesConstant(*record) : scalarSourcesConstant(*record)) {
            const uint32_t v = reduction ? evaluateReductionConstant(*record, &saturateChanged)
                                         : evaluateScalarConstant(*record, &saturateChanged);
            if (v != NOT_KNOWN)
                for (int c = 0; c < 4; ++c) {
                    known[c] = v;
                    recordConstant(record, c, v);
                }
        }
    } else {
        for (int c = 0; c < 4; ++c) {
            // Every evaluated source must supply a constant here, the first
            // one included: most components fail on it at once.
            if (!isConstantValueId(record->key.sourceValue(1, c)) ||
                !componentSourcesConstant(*record, c))
                continue;
            bool changed = false;
            known[c] = evaluateComponentConstant(*record, c, &changed);
            if (changed && isPlainlyWrittenComponent(*record, c)) saturateChanged = true;
            recordConstant(record, c, known[c]);
        }
    }
    // Components the write mask sets to 0.0 or 1.0 hold those whatever was
    // computed (the lighting family other than 49 is never evaluated).
    const bool evaluates = !lighting || opcode == OP_49;
    for (int c = 0; c < 4 && evaluates; ++c) {
        const uint32_t fixed = maskConstant(*record, c);
        if (fixed == NOT_KNOWN) continue;
        known[c] = fixed;
        recordConstant(record, c, fixed);
    }
    const bool complete = writtenComponentsKnown(*record, known);

    if (complete && in.saturate != 0 && !saturateChanged) {
        in.saturate = 0;
        record->refresh();
    }
    if (in.category() == 21) return false;
    const bool split = splitsKnownComponents(ctx);
    if (complete) {
        if (replaceWithKnownConstant(record, known) != nullptr) {
            record->refresh();
            return true;
        }
        if (!split) return false;
    } else if (!split) {
        return false;
    }
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(*record, c) && known[c] != NOT_KNOWN) splitOffComponent(record, c);
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(*record, c) && known[c] == NOT_KNOWN) return false;
    if (replaceWithKnownConstant(record, known) == nullptr) return false;
    countTransform(ctx.program, COUNT_VALUE_REWRITE);
    record->refresh();
    return true;
}

}  // namespace

bool evaluateConstantResult(ValueRecord* record, uint32_t known[4]) {
    const IrInstruction& in = *record->instruction;
    const uint32_t opcode = in.opcode();
    if (opcode == OP_MEM_STORE) return false;
    // Most instructions read no constant and write none through the mask:
    // nothing below can become known, and with a written component left
    // unknown nothing is replaced or split off.
    if (!isLightingOpcodeFamily(opcode) && !keyHoldsAnyConstant(*record) &&
        maskComputesWhatItWrites(in))
        return false;
    return evaluateKnownComponents(record, known);
}

bool simplifyInstruction(ValueRecord* record, IrContext& ctx) {
    IrInstruction& in = *record->instruction;
    if (in.dstCount == 1 && in.operand(0).selector == WRITE_MASK_NONE) return false;

    uint32_t known[4] = {NOT_KNOWN, NOT_KNOWN, NOT_KNOWN, NOT_KNOWN};
    if (evaluateConstantResult(record, known)) return false;

    if (const OpcodeDescriptor* descriptor = OpcodeTable::lookup(in.opcode(), ctx)) {
        const int answer = simplifyHook(*descriptor, record, known, ctx);
        if (answer == HOOK_DONE || answer == HOOK_DONE_REWRITTEN) return false;
        if (answer == HOOK_CHANGED) return true;
    }

    RewriteBudget budget(ctx);
    if (const RuleSet* set = ruleSetOf(record->instruction->opcode())) {
        RuleConditions conditions(ctx);
        // Whether the key holds a constant for the CONSTANT rules: asked
        // when such a rule is next, and again after any rule changed the
        // instruction.
        int8_t constants = -1;
        auto mayRun = [&](RuleOperands operands) {
            if (operands != CONSTANT) return true;
            if (constants < 0) constants = keyHoldsConstantSource(*record) ? 1 : 0;
            return constants != 0;
        };
        for (const WholeRule& whole : set->whole) {
            if (whole.rule == nullptr) break;
            if (!conditions.holds(whole.condition) || !mayRun(whole.operands)) continue;
            if (!whole.rule(record)) continue;
            if (whole.answer != NOT_DECIDING) return whole.answer == ANSWER_TRUE;
            constants = -1;
        }
        if (set->components[0].rule != nullptr)
            for (int c = 0; c < 4; ++c) {
                if (!isWrittenComponent(*record, c)) continue;
                if (!budget.left()) break;
                if (known[c] != NOT_KNOWN) continue;
                for (const ComponentRule& rule : set->components) {
                    if (rule.rule == nullptr) break;
                    if (conditions.holds(rule.condition) && mayRun(rule.operands) &&
                        rule.rule(record, c)) {
                        constants = -1;
                        break;
                    }
                }
            }
    }

    // Recording a constant rewrites nothing, so the budget asked once
    // stands for all four components; with no component known there is
    // nothing to record.
    const bool anyKnown = known[0] != NOT_KNOWN || known[1] != NOT_KNOWN || known[2] != NOT_KNOWN ||
                          known[3] != NOT_KNOWN;
    if (!anyKnown || !budget.left()) return false;
    for (int c = 0; c < 4; ++c) recordConstant(record, c, known[c]);
    return false;
}

// Hooks of value numbering --------------------------------------------------------------

IrContext* valueNumberingPrologue(IrContext* session) { return session; }

void seedValueNodes(IrContext& ctx) {
    // ValueNumbering::start makes the three fixed nodes; they are looked up
    // here so that a numbering that lost them is noticed by its callers.
    ValueNumbering* vn = ctx.valueNumbering;
    if (vn == nullptr) return;
    for (int32_t id = VALUE_UNDEFINED; id <= VALUE_ANY; ++id) (void)vn->findValueNode(id);
}

// Installation ----------------------------------------------------------------------------

namespace {

template <bool (*Rule)(ValueRecord*)>
bool recordRule(ValueRecord* record, IrContext&) {
    return Rule(record);
}

template <bool (*Rule)(ValueRecord*, int)>
bool componentRule(ValueRecord* record, int c, IrContext&) {
    return Rule(record, c);
}

template <bool (*Rule)(ValueRecord*)>
bool hookRule(ValueRecord* record, IrContext&) {
    return Rule(record);
}

void recordMultiplyFacts(ValueRecord* record, IrContext&) { recordMultiplyConstantFacts(record); }

IrInstruction* sourceMove(ValueRecord* record, int n, IrContext&) {
    return replaceWithSourceMove(record, n);
}

void refreshRecord(ValueRecord* record, IrContext&) { record->refresh(); }

// The combines of the combining walks, in the table's pointer form.
bool propagateMove(IrInstruction* user, int n, IrInstruction* instruction, IrContext& ctx,
                   bool* changed) {
    bool ignored = false;
    return user != nullptr && instruction != nullptr &&
           propagateMoveIntoUser(*user, n, *instruction, ctx, changed ? changed : &ignored);
}
bool mergeWithPrevious(IrInstruction* instruction, IrContext& ctx) {
    return instruction != nullptr && tryMergeWithPreviousWrite(*instruction, ctx);
}
bool movesIntoMix(IrInstruction* user, int n, IrInstruction* instruction, IrContext& ctx) {
    return instruction != nullptr && mergePartialMovesIntoMix(user, n, *instruction, ctx);
}
bool writeThroughMix(IrInstruction* user, int n, IrInstruction* instruction, IrContext& ctx) {
    return instruction != nullptr && combinePartialWriteThroughMix(user, n, *instruction, ctx);
}
void mergeSibling(IrInstruction* instruction, IrContext& ctx) {
    if (instruction != nullptr) mergePartialWriteWithSibling(*instruction, ctx);
}
void mergeInProgram(IrInstruction* instruction, IrContext& ctx) {
    if (instruction != nullptr) mergePartialWriteInProgram(*instruction, ctx);
}

bool combineMove(IrInstruction* instruction, IrContext& ctx, bool* changed) {
    bool ignored = false;
    return instruction != nullptr &&
           combineAroundMove(*instruction, ctx, changed ? changed : &ignored);
}
IrInstruction* foldScale(IrInstruction* instruction, IrContext& ctx) {
    return instruction != nullptr ? foldScaleIntoOutputShift(*instruction, ctx) : nullptr;
}

bool reassociate(IrInstruction* instruction, IrContext& ctx) {
    return instruction != nullptr && reassociateAddMulChain(*instruction, ctx);
}
bool mergeEquivalent(IrInstruction* instruction, IrContext& ctx) {
    return instruction != nullptr && mergeEquivalentAddMul(*instruction, ctx);
}

bool canPushMix(IrInstruction* mix, IrContext& ctx) {
    return mix != nullptr && canPushMixThroughDefinition(*mix, ctx);
}
IrInstruction* pushMix(IrInstruction* mix, IrContext& ctx) {
    return mix != nullptr ? pushMixThroughDefinition(*mix, ctx) : nullptr;
}

void installCombiningRules(SimplifierRuleTable& rules) {
    rules.canPushMixThroughDefinition = canPushMix;
    rules.pushMixThroughDefinition = pushMix;
    rules.reassociateAddMulChain = reassociate;
    rules.mergeEquivalentAddMul = mergeEquivalent;
    rules.combineAroundMove = combineMove;
    rules.foldScaleIntoOutputShift = foldScale;
    rules.propagateMoveIntoUser = propagateMove;
    rules.tryMergeWithPreviousWrite = mergeWithPrevious;
    rules.mergePartialMovesIntoMix = movesIntoMix;
    rules.combinePartialWriteThroughMix = writeThroughMix;
    rules.mergePartialWriteWithSibling = mergeSibling;
    rules.mergePartialWriteInProgram = mergeInProgram;
}

}  // namespace

void installSimplifierRules(SimplifierRuleTable& rules) {
    installValueRecordRules(rules);
    rules.simplifyAddNegatedSelf = recordRule<simplifyAddNegatedSelf>;
    rules.simplifyAddZero = recordRule<simplifyAddZero>;
    rules.simplifyAddSelfToShift = recordRule<simplifyAddSelfToShift>;
    rules.simplifyAddNegatedSelfComponent = componentRule<simplifyAddNegatedSelfComponent>;
    rules.simplifyAddZeroComponent = componentRule<simplifyAddZeroComponent>;
    rules.simplifyAddSelfToShiftComponent = componentRule<simplifyAddSelfToShiftComponent>;
    rules.simplifyIntegerZeroOperand = recordRule<simplifyIntegerZeroOperand>;
    rules.recordAddConstantFacts = recordRule<recordAddConstantFacts>;
    rules.foldAddOfAddConstant = recordRule<foldAddOfAddConstant>;
    rules.simplifyZeroSecondOperand = recordRule<simplifyZeroSecondOperand>;
    rules.foldCompareByValueClasses = recordRule<foldCompareByValueClasses>;
    rules.foldCompareOfEqualOperands = recordRule<foldCompareOfEqualOperands>;
    rules.foldConstantCompareComponent = componentRule<foldConstantCompareComponent>;
    rules.foldCompareOfEqualOperandsComponent = componentRule<foldCompareOfEqualOperandsComponent>;
    rules.recordMultiplyConstantFacts = recordMultiplyFacts;
    rules.distributeMultiplyOverAddConstant = recordRule<distributeMultiplyOverAddConstant>;
    rules.simplifyMultiplyByOne = recordRule<simplifyMultiplyByOne>;
    rules.simplifyMultiplyByPowerOfTwo = recordRule<simplifyMultiplyByPowerOfTwo>;
    rules.multiplyRulePowerOfTwo = componentRule<multiplyRulePowerOfTwo>;
    rules.simplifyUnsignedDivideByZeroOrOne = recordRule<simplifyUnsignedDivideByZeroOrOne>;
    rules.expandUnsignedDivideByConstant = recordRule<expandUnsignedDivideByConstant>;
    rules.unsignedDivideRuleZeroOrOne = componentRule<unsignedDivideRuleZeroOrOne>;
    rules.unsignedDivideRuleConstant = componentRule<unsignedDivideRuleConstant>;
    rules.simplifyUnsignedRemainderByZeroOrOne = recordRule<simplifyUnsignedRemainderByZeroOrOne>;
    rules.simplifyUnsignedRemainderByPowerOfTwo = recordRule<simplifyUnsignedRemainderByPowerOfTwo>;
    rules.expandUnsignedRemainderByConstant = recordRule<expandUnsignedRemainderByConstant>;
    rules.unsignedRemainderRuleZeroOrOne = componentRule<unsignedRemainderRuleZeroOrOne>;
    rules.unsignedRemainderRulePowerOfTwo = componentRule<unsignedRemainderRulePowerOfTwo>;
    rules.unsignedRemainderRuleConstant = componentRule<unsignedRemainderRuleConstant>;
    rules.replaceWithSourceMove = sourceMove;
    rules.refresh = refreshRecord;
    installCombiningRules(rules);
}

void installSimplifierHooks(ValueSimplifierHooks& hooks) {
    hooks.resolveIndexedSources = hookRule<resolveIndexedSourceOperands>;
    hooks.simplifySourceSwizzles = hookRule<simplifySourceSwizzles>;
    hooks.insertSourceCopies = hookRule<insertTemporaryCopyForSource>;
    hooks.simplifyInstruction = simplifyInstruction;
    hooks.simplifyMove = hookRule<simplifyMove>;
    hooks.moveConstantsToLiteral = hookRule<moveConstantsIntoLiteralOperand>;
    hooks.simplifyConstantOperands = hookRule<simplifyConstantOperands>;
    installValueFactHooks(hooks);
}

const SimplifierRuleTable& simplifierRuleTable() {
    static const SimplifierRuleTable table = [] {
        SimplifierRuleTable rules{};
        installSimplifierRules(rules);
        return rules;
    }();
    return table;
}

const ValueSimplifierHooks& simplifierHooks() {
    static const ValueSimplifierHooks hooks = [] {
        ValueSimplifierHooks filled{};
        installSimplifierHooks(filled);
        return filled;
    }();
    return hooks;
}

}  // namespace zel
