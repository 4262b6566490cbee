// Descriptor-level constant folding: an instruction whose sources are all
// literals becomes a move of one literal holding its result.
//
// Float add (17, 50) and float multiply (18) fold through their own
// per-component evaluation; truncation (25) computes its result in place.
// The simplifier replaces all-constant instructions itself, so no pass of
// the pipeline calls these folds; they are complete operations of the
// descriptors all the same.
//
// Requires: linked form (sources point at literal declarations). Changes:
// the folded instruction (now a move of a float literal; the literals it
// read lose this use) and the literal declarations of ENTRY (a new one when
// no existing one holds the result).
#include <bit>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/opcodes/Evaluation.h"
#include "compiler/opcodes/HookInstall.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"

namespace zel {

namespace {

// Sources 1..n are literal declarations that define every component the
// written channels select.
bool readsDefinedLiterals(const IrInstruction& instruction, int n) {
    for (int i = 1; i <= n; ++i) {
        const IrInstruction* d = instruction.operandDefinition(i);
        if (d == nullptr || !d->isLiteralDeclaration()) return false;
        for (int c = 0; c < 4; ++c) {
            if (!writesChannel(instruction, static_cast<uint32_t>(c))) continue;
            const uint32_t s =
                selectorByte(instruction.operand(i).selector, static_cast<uint32_t>(c));
            if (s > 3 || !d->isLiteralComponentDefined(static_cast<int>(s))) return false;
        }
    }
    return true;
}

// The value source i reads in channel c: the selected literal component,
// abs applied first, then negate.
uint32_t literalSourceValue(const IrInstruction& instruction, int i, int c) {
    const uint32_t s = selectorByte(instruction.operand(i).selector, static_cast<uint32_t>(c));
    const uint32_t value = instruction.operandDefinition(i)->literalValue(static_cast<int>(s));
    return applyNegateModifier(instruction, i, applyAbsModifier(instruction, i, value));
}

// Fills the results channel by channel: each written channel in ascending
// order gets `compute` (c); the first written channel's result goes into
// all four words, so channels not written carry it too.
template <class Compute>
void fillResults(const IrInstruction& instruction, uint32_t results[4], Compute compute) {
    for (int c = 0; c < 4; ++c) results[c] = UNKNOWN_COMPONENT_VALUE;
    bool first = true;
    for (int c = 0; c < 4; ++c) {
        if (!writesChannel(instruction, static_cast<uint32_t>(c))) continue;
        compute(c, &results[c]);
        if (first) {
            for (int k = 0; k < 4; ++k) results[k] = results[c];
            first = false;
        }
    }
}

// Source i stops reading its literal. The literal loses this use (list
// entry and count), so use lists and counts stay consistent; then the
// operand is reset.
void releaseSource(IrInstruction& instruction, int i, IrContext& ctx) {
    const IrProgram* program = ctx.program;
    if (program != nullptr && program->isLinked()) {
        if (program->keepsUseLists())
            instruction.setOperandDefinition(i, nullptr, true, ctx);
        else
            instruction.dropSourceUse(i, ctx);
    }
    instruction.clearOperand(i);
}

// The instruction becomes a move of the float literal of `results`. Source
// 1 gets the identity swizzle first: the literal's swizzle is then built
// for position c reading result c, whatever the old source read.
void becomeLiteralMove(IrInstruction& instruction, int sourcesToReset, const uint32_t results[4],
                       IrContext& ctx) {
    for (int i = 1; i <= sourcesToReset; ++i) releaseSource(instruction, i, ctx);
    instruction.changeOpcode(OP_MOV, ctx);
    instruction.operand(1).selector = SWIZZLE_IDENTITY;
    float values[4];
    for (int c = 0; c < 4; ++c) values[c] = std::bit_cast<float>(results[c]);
    setFloatLiteralOperand(instruction, ctx, 1, values);
}

// Float add and multiply: every written channel through the opcode's own
// evaluation.
bool foldAllConstantSources(const OpcodeDescriptor&, IrInstruction& instruction, IrContext& ctx) {
    const int n = instruction.fixedSourceCount();
    if (!readsDefinedLiterals(instruction, n)) return false;
    uint32_t results[4];
    fillResults(instruction, results, [&](int c, uint32_t* result) {
        uint32_t record[4] = {UNKNOWN_COMPONENT_VALUE, UNKNOWN_COMPONENT_VALUE,
                              UNKNOWN_COMPONENT_VALUE, UNKNOWN_COMPONENT_VALUE};
        for (int i = 1; i <= n && i <= 3; ++i) record[i] = literalSourceValue(instruction, i, c);
        evaluateComponent(*instruction.descriptor, result, record, ctx);
    });
    becomeLiteralMove(instruction, 2, results, ctx);
    return true;
}

// Truncation toward zero, computed here without the evaluation hook.
bool foldTruncateConstant(const OpcodeDescriptor&, IrInstruction& instruction, IrContext& ctx) {
    if (!readsDefinedLiterals(instruction, 1)) return false;
    uint32_t results[4];
    fillResults(instruction, results, [&](int c, uint32_t* result) {
        *result = truncateTowardZero(literalSourceValue(instruction, 1, c));
    });
    becomeLiteralMove(instruction, 1, results, ctx);
    return true;
}

}  // namespace

void installFoldHooks(OpcodeHooks* slots) {
    slots[OP_ADD_V].foldConstant = foldAllConstantSources;
    slots[OP_ADD_S].foldConstant = foldAllConstantSources;
    slots[OP_MUL_V].foldConstant = foldAllConstantSources;
    slots[OP_TRUNC_V].foldConstant = foldTruncateConstant;
}

}  // namespace zel
