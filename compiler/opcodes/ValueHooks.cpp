// Value hooks: the opcode's part of the simplifier's per-instruction step.
//
// After the simplifier has evaluated an instruction's all-constant
// components it asks the opcode's value hook what to do next. The hooks of
// this file decide which of the simplifier's value-based rules run on the
// instruction, in which order and under which options, and what the step
// answers: 0 or 2 end it, 1 ends it reporting a change, 3 lets the
// simplifier's generic rules run. The rules themselves belong to the
// simplifier and arrive through the context's rule table; a missing table
// or rule counts as "does not apply".
//
// An open component is one the instruction writes (write-mask byte not 1)
// whose constant result is still unknown. Loops over components read the
// instruction's write mask afresh for each component, since the rules may
// rewrite the instruction.
//
// Requires: the value record's instruction through the context. Changes:
// only through the rules called (and, for the unsigned divide and
// remainder, the replacement by a move of source 3).
#include <initializer_list>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/HookInstall.h"
#include "compiler/opcodes/RuleOptions.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Answers of the step (see the file comment).
constexpr int ANSWER_DONE = 0;
constexpr int ANSWER_CHANGED = 1;
constexpr int ANSWER_DONE_REWRITTEN = 2;

using RecordRule = SimplifierRuleTable::RecordRule;
using ComponentRule = SimplifierRuleTable::ComponentRule;

// Runs one rule of the table; false when the table or the rule is missing.
bool applies(RecordRule SimplifierRuleTable::*rule, ValueRecord* record, IrContext& ctx) {
    const SimplifierRuleTable* rules = ctx.simplifierRules;
    return rules != nullptr && rules->*rule != nullptr && (rules->*rule)(record, ctx);
}

bool appliesTo(ComponentRule SimplifierRuleTable::*rule, ValueRecord* record, int c,
               IrContext& ctx) {
    const SimplifierRuleTable* rules = ctx.simplifierRules;
    return rules != nullptr && rules->*rule != nullptr && (rules->*rule)(record, c, ctx);
}

const IrInstruction* instructionOf(ValueRecord* record, IrContext& ctx) {
    return ctx.valueRecordInstruction != nullptr ? ctx.valueRecordInstruction(ctx.host, record)
                                                 : nullptr;
}

bool writesComponent(ValueRecord* record, int c, IrContext& ctx) {
    const IrInstruction* instruction = instructionOf(record, ctx);
    return instruction != nullptr && writesChannel(*instruction, static_cast<uint32_t>(c));
}

bool isOpenComponent(ValueRecord* record, const uint32_t* constants, int c, IrContext& ctx) {
    return writesComponent(record, c, ctx) &&
           (constants == nullptr || constants[c] == UNKNOWN_COMPONENT_VALUE);
}

// Float add (17, 50): the whole-instruction rules first, then the
// per-component forms on every open component (each one is tried, not only
// up to the first that applies).
int simplifyAddHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t* constants,
                    IrContext& ctx) {
    // x + (-x) -> +0.0 is NaN for infinite x and NaN; x + 0.0 -> x changes
    // no more than the sign of a zero.
    const bool exact = !ctx.isConservativeFolding();
    const bool zeroSignFree = !ctx.keepsZeroSigns();
    const bool toShift = ctx.isOptionEnabled(OPTION_ADD_SELF_TO_SHIFT);
    if ((exact && applies(&SimplifierRuleTable::simplifyAddNegatedSelf, record, ctx)) ||
        (zeroSignFree && applies(&SimplifierRuleTable::simplifyAddZero, record, ctx)) ||
        (toShift && applies(&SimplifierRuleTable::simplifyAddSelfToShift, record, ctx)))
        return ANSWER_DONE;
    bool applied = false;
    for (int c = 0; c < 4; ++c) {
        if (!isOpenComponent(record, constants, c, ctx)) continue;
        if ((exact &&
             appliesTo(&SimplifierRuleTable::simplifyAddNegatedSelfComponent, record, c, ctx)) ||
            (zeroSignFree &&
             appliesTo(&SimplifierRuleTable::simplifyAddZeroComponent, record, c, ctx)) ||
            (toShift &&
             appliesTo(&SimplifierRuleTable::simplifyAddSelfToShiftComponent, record, c, ctx)))
            applied = true;
    }
    return applied ? ANSWER_DONE : SIMPLIFY_CONTINUE;
}

// Integer add (199).
int simplifyIntegerAddHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t*,
                           IrContext& ctx) {
    if (applies(&SimplifierRuleTable::simplifyIntegerZeroOperand, record, ctx)) return ANSWER_DONE;
    if (ctx.isOptionEnabled(OPTION_VALUE_FACTS) &&
        applies(&SimplifierRuleTable::recordAddConstantFacts, record, ctx) &&
        applies(&SimplifierRuleTable::foldAddOfAddConstant, record, ctx))
        return ANSWER_CHANGED;
    return SIMPLIFY_CONTINUE;
}

// Or and exclusive or (196, 197).
int simplifyBitwiseHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t*, IrContext& ctx) {
    return applies(&SimplifierRuleTable::simplifyIntegerZeroOperand, record, ctx)
               ? ANSWER_DONE
               : SIMPLIFY_CONTINUE;
}

// Shifts (247-249).
int simplifyShiftHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t*, IrContext& ctx) {
    return applies(&SimplifierRuleTable::simplifyZeroSecondOperand, record, ctx)
               ? ANSWER_DONE
               : SIMPLIFY_CONTINUE;
}

// Integer subtract (204): nothing of its own.
int simplifyIntegerSubtractHook(const OpcodeDescriptor&, ValueRecord*, uint32_t*, IrContext&) {
    return SIMPLIFY_CONTINUE;
}

bool compareFoldLimitReached(const IrContext& ctx) {
    return ctx.program != nullptr && ctx.program->transformCounters[COUNT_COMPARE_COMPONENT_FOLD] >=
                                         ctx.limit(LIMIT_COMPARE_COMPONENT_FOLD);
}

// The shared compare hook: whole-instruction folds, then each written
// component in order until the component-fold limit is reached.
int simplifyCompareHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t* constants,
                        IrContext& ctx) {
    if (applies(&SimplifierRuleTable::foldCompareByValueClasses, record, ctx) ||
        applies(&SimplifierRuleTable::foldCompareOfEqualOperands, record, ctx))
        return ANSWER_DONE;
    int answer = SIMPLIFY_CONTINUE;
    for (int c = 0; c < 4; ++c) {
        if (!writesComponent(record, c, ctx)) continue;
        if (compareFoldLimitReached(ctx)) break;
        if (!isOpenComponent(record, constants, c, ctx)) continue;
        if (appliesTo(&SimplifierRuleTable::foldConstantCompareComponent, record, c, ctx) ||
            appliesTo(&SimplifierRuleTable::foldCompareOfEqualOperandsComponent, record, c, ctx))
            answer = ANSWER_DONE;
    }
    return answer;
}

// The float compares and the compares of ids 89-92 and 186-189 leave
// everything to the generic rules while folding is conservative.
int simplifyCompareUnlessConservativeHook(const OpcodeDescriptor& d, ValueRecord* record,
                                          uint32_t* constants, IrContext& ctx) {
    if (ctx.isConservativeFolding()) return SIMPLIFY_CONTINUE;
    return simplifyCompareHook(d, record, constants, ctx);
}

// Fetches: a coordinate the fetch does not need is dropped.
int simplifyFetchHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t*, IrContext& ctx) {
    return applies(&SimplifierRuleTable::reduceFetchCoordinate, record, ctx) ? ANSWER_CHANGED
                                                                             : SIMPLIFY_CONTINUE;
}

// Integer multiply, steps shared by both forms: multiply by one, by a power
// of two, then the per-component power-of-two rule on every open component.
int simplifyMultiplyRules(ValueRecord* record, const uint32_t* constants, IrContext& ctx) {
    if (applies(&SimplifierRuleTable::simplifyMultiplyByOne, record, ctx)) return ANSWER_DONE;
    if (applies(&SimplifierRuleTable::simplifyMultiplyByPowerOfTwo, record, ctx))
        return ANSWER_DONE_REWRITTEN;
    bool applied = false;
    for (int c = 0; c < 4; ++c) {
        if (isOpenComponent(record, constants, c, ctx) &&
            appliesTo(&SimplifierRuleTable::multiplyRulePowerOfTwo, record, c, ctx))
            applied = true;
    }
    return applied ? ANSWER_DONE_REWRITTEN : SIMPLIFY_CONTINUE;
}

// Integer multiply (250): under the value-facts option the multiply's
// constant facts are recorded and a multiply of an add-by-constant is
// distributed first.
int simplifyIntegerMultiplyHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t* constants,
                                IrContext& ctx) {
    if (ctx.isOptionEnabled(OPTION_VALUE_FACTS)) {
        const SimplifierRuleTable* rules = ctx.simplifierRules;
        if (rules != nullptr && rules->recordMultiplyConstantFacts != nullptr)
            rules->recordMultiplyConstantFacts(record, ctx);
        if (applies(&SimplifierRuleTable::distributeMultiplyOverAddConstant, record, ctx))
            return ANSWER_CHANGED;
    }
    return simplifyMultiplyRules(record, constants, ctx);
}

// Integer multiply, second form (252).
int simplifyIntegerMultiplyHookPlain(const OpcodeDescriptor&, ValueRecord* record,
                                     uint32_t* constants, IrContext& ctx) {
    return simplifyMultiplyRules(record, constants, ctx);
}

// The fall-back of the unsigned divide and remainder: source 3 carries the
// result of the general division sequence built in front of the
// instruction, so the instruction becomes a move of it and the record is
// rebuilt.
int replaceWithGeneralSequence(ValueRecord* record, IrContext& ctx) {
    const SimplifierRuleTable* rules = ctx.simplifierRules;
    if (rules != nullptr && rules->replaceWithSourceMove != nullptr)
        rules->replaceWithSourceMove(record, 3, ctx);
    if (rules != nullptr && rules->refresh != nullptr) rules->refresh(record, ctx);
    return ANSWER_DONE;
}

// Unsigned divide (424).
int simplifyUnsignedDivideHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t* constants,
                               IrContext& ctx) {
    if (applies(&SimplifierRuleTable::simplifyUnsignedDivideByZeroOrOne, record, ctx))
        return ANSWER_DONE;
    if (applies(&SimplifierRuleTable::expandUnsignedDivideByConstant, record, ctx))
        return ANSWER_CHANGED;
    bool applied = false;
    for (int c = 0; c < 4; ++c) {
        if (!isOpenComponent(record, constants, c, ctx)) continue;
        if (appliesTo(&SimplifierRuleTable::unsignedDivideRuleZeroOrOne, record, c, ctx) ||
            appliesTo(&SimplifierRuleTable::unsignedDivideRuleConstant, record, c, ctx))
            applied = true;
    }
    return applied ? ANSWER_DONE : replaceWithGeneralSequence(record, ctx);
}

// Unsigned remainder (425). Per component, a zero-or-one divisor makes the
// answer 0, a power-of-two or other constant divisor 2; the last component
// that applied decides (both answers end the step).
int simplifyUnsignedRemainderHook(const OpcodeDescriptor&, ValueRecord* record, uint32_t* constants,
                                  IrContext& ctx) {
    if (applies(&SimplifierRuleTable::simplifyUnsignedRemainderByZeroOrOne, record, ctx))
        return ANSWER_DONE;
    if (applies(&SimplifierRuleTable::simplifyUnsignedRemainderByPowerOfTwo, record, ctx) ||
        applies(&SimplifierRuleTable::expandUnsignedRemainderByConstant, record, ctx))
        return ANSWER_DONE_REWRITTEN;
    bool applied = false;
    int answer = ANSWER_DONE;
    for (int c = 0; c < 4; ++c) {
        if (!isOpenComponent(record, constants, c, ctx)) continue;
        if (appliesTo(&SimplifierRuleTable::unsignedRemainderRuleZeroOrOne, record, c, ctx)) {
            applied = true;
            answer = ANSWER_DONE;
        } else if (appliesTo(&SimplifierRuleTable::unsignedRemainderRulePowerOfTwo, record, c,
                             ctx) ||
                   appliesTo(&SimplifierRuleTable::unsignedRemainderRuleConstant, record, c, ctx)) {
            applied = true;
            answer = ANSWER_DONE_REWRITTEN;
        }
    }
    return applied ? answer : replaceWithGeneralSequence(record, ctx);
}

}  // namespace

void installValueHooks(OpcodeHooks* slots) {
    slots[OP_ADD_V].simplifyHook = simplifyAddHook;
    slots[OP_ADD_S].simplifyHook = simplifyAddHook;
    slots[OP_IADD].simplifyHook = simplifyIntegerAddHook;
    slots[OP_OR].simplifyHook = simplifyBitwiseHook;
    slots[OP_XOR].simplifyHook = simplifyBitwiseHook;
    for (uint32_t id : {OP_ASHR, OP_LSHR, OP_SHL}) slots[id].simplifyHook = simplifyShiftHook;
    slots[OP_ISUB].simplifyHook = simplifyIntegerSubtractHook;
    for (uint32_t id : {OP_SETE_V, OP_SETGT_V, OP_SETGTE_V, OP_SETNE_V, OP_SETE_S, OP_SETGT_S,
                        OP_SETGTE_S, OP_SETNE_S, OP_ISETE, OP_ISETGT, OP_ISETGTE, OP_ISETNE})
        slots[id].simplifyHook = simplifyCompareUnlessConservativeHook;
    for (uint32_t id : {OP_205, OP_206, OP_207, OP_208, OP_209, OP_210})
        slots[id].simplifyHook = simplifyCompareHook;
    for (uint32_t id : REDUCIBLE_FETCH_OPCODES) slots[id].simplifyHook = simplifyFetchHook;
    slots[OP_IMUL].simplifyHook = simplifyIntegerMultiplyHook;
    slots[OP_IMUL_B].simplifyHook = simplifyIntegerMultiplyHookPlain;
    slots[OP_UDIV3].simplifyHook = simplifyUnsignedDivideHook;
    slots[OP_UMOD3].simplifyHook = simplifyUnsignedRemainderHook;
}

}  // namespace zel
