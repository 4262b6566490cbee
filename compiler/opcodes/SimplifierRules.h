// The simplifier's rules that opcode value hooks call.
//
// An opcode's value hook (OpcodeDescriptor::simplifyHook) decides which of
// the simplifier's value-based rules run on an instruction, in which order,
// under which options, and what the simplifier's step answers. The rules
// themselves work on the simplifier's value records and belong to the
// simplifier library, above this one; it hands them to the hooks through
// this table (IrContext::simplifierRules). A missing table or entry answers
// that the rule does not apply, so the hooks run, and answer, before the
// simplifier exists.
#pragma once

#include <cstdint>

namespace zel {

class IrInstruction;
struct IrContext;
struct ValueRecord;

struct SimplifierRuleTable {
    // A rule on the whole instruction; true when it rewrote it.
    using RecordRule = bool (*)(ValueRecord* record, IrContext& ctx);
    // A rule on one component c of the instruction.
    using ComponentRule = bool (*)(ValueRecord* record, int component, IrContext& ctx);

    // Float add.
    RecordRule simplifyAddNegatedSelf;
    RecordRule simplifyAddZero;
    RecordRule simplifyAddSelfToShift;
    ComponentRule simplifyAddNegatedSelfComponent;
    ComponentRule simplifyAddZeroComponent;
    ComponentRule simplifyAddSelfToShiftComponent;
    // Integer add, or, exclusive or, shifts.
    RecordRule simplifyIntegerZeroOperand;
    RecordRule recordAddConstantFacts;
    RecordRule foldAddOfAddConstant;
    RecordRule simplifyZeroSecondOperand;
    // Compares.
    RecordRule foldCompareByValueClasses;
    RecordRule foldCompareOfEqualOperands;
    ComponentRule foldConstantCompareComponent;
    ComponentRule foldCompareOfEqualOperandsComponent;
    // Fetches: ValueRecord::reduceFetchCoordinate.
    RecordRule reduceFetchCoordinate;
    // Integer multiply.
    void (*recordMultiplyConstantFacts)(ValueRecord* record, IrContext& ctx);
    RecordRule distributeMultiplyOverAddConstant;
    RecordRule simplifyMultiplyByOne;
    RecordRule simplifyMultiplyByPowerOfTwo;
    ComponentRule multiplyRulePowerOfTwo;
    // Unsigned divide and remainder.
    RecordRule simplifyUnsignedDivideByZeroOrOne;
    RecordRule expandUnsignedDivideByConstant;
    ComponentRule unsignedDivideRuleZeroOrOne;
    ComponentRule unsignedDivideRuleConstant;
    RecordRule simplifyUnsignedRemainderByZeroOrOne;
    RecordRule simplifyUnsignedRemainderByPowerOfTwo;
    RecordRule expandUnsignedRemainderByConstant;
    ComponentRule unsignedRemainderRuleZeroOrOne;
    ComponentRule unsignedRemainderRulePowerOfTwo;
    ComponentRule unsignedRemainderRuleConstant;
    // Replaces the record's instruction by a move of source n, keeping its
    // destination, saturate, output shift, operand modifiers, previous-value
    // operand and flags 0x200000 and 0x10; answers the instruction.
    IrInstruction* (*replaceWithSourceMove)(ValueRecord* record, int source, IrContext& ctx);
    // Rebuilds the record from its instruction (ValueRecord::refresh).
    void (*refresh)(ValueRecord* record, IrContext& ctx);

    // MIX instructions (category 24) pushed into the definition of their
    // source 1: whether it may be done, and doing it (answers the definition
    // that now computes the MIX's value).
    bool (*canPushMixThroughDefinition)(IrInstruction* mix, IrContext& ctx);
    IrInstruction* (*pushMixThroughDefinition)(IrInstruction* mix, IrContext& ctx);

    // The combines the target's per-operand and per-instruction hooks run.
    // `user` is the instruction reading operand `operandIndex` defined by
    // `instruction` (null when there is none). Each answers whether it
    // changed the program. `changed` (where given) is the transform's own
    // flag: propagation sets it when it changed the user; the combines
    // around a move clear it when the move became a new instruction.
    bool (*combineAroundMove)(IrInstruction* instruction, IrContext& ctx, bool* changed);
    bool (*propagateMoveIntoUser)(IrInstruction* user, int operandIndex, IrInstruction* instruction,
                                  IrContext& ctx, bool* changed);
    bool (*tryMergeWithPreviousWrite)(IrInstruction* instruction, IrContext& ctx);
    bool (*sinkOutputShift)(IrInstruction* instruction, IrContext& ctx);
    bool (*mergePartialMovesIntoMix)(IrInstruction* user, int operandIndex,
                                     IrInstruction* instruction, IrContext& ctx);
    bool (*combinePartialWriteThroughMix)(IrInstruction* user, int operandIndex,
                                          IrInstruction* instruction, IrContext& ctx);
    bool (*reassociateAddMulChain)(IrInstruction* instruction, IrContext& ctx);
    bool (*mergeEquivalentAddMul)(IrInstruction* instruction, IrContext& ctx);

    // The combining walks' own steps. The early walk replaces each
    // instruction it descends into by foldScaleIntoOutputShift's answer (the
    // instruction itself, or the move that took its place) and merges each
    // output write with a sibling write of the same output register; the
    // combining walk merges each instruction with a later write of the
    // program's outputs.
    IrInstruction* (*foldScaleIntoOutputShift)(IrInstruction* instruction, IrContext& ctx);
    void (*mergePartialWriteWithSibling)(IrInstruction* instruction, IrContext& ctx);
    void (*mergePartialWriteInProgram)(IrInstruction* instruction, IrContext& ctx);
};

}  // namespace zel
