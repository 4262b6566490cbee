// Queries on a value record and the constant evaluators.
//
// Every simplifier rule decides from the record's key: the value id each
// source supplies to each destination component (a negative id names a
// constant whose bits already include the source's abs and negate, a
// positive id a value node, 0 nothing). Constants are compared by node id,
// so "source 2 holds 1.0 in every written component" is a few integer
// compares. The evaluators compute an instruction's result from constant
// sources through the opcode's descriptor, then apply its output shift and
// saturate.
//
// Requires: a value-numbering run. Changes: nothing (the evaluators of
// opcode 49 and the known-constant recording belong to the driver).
#pragma once

#include <cstdint>

#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/ValueRecord.h"

namespace zel {

// The word that stands for a constant that is not known.
constexpr uint32_t NOT_KNOWN = CONSTANT_BITS_UNKNOWN;

// Constant ids ---------------------------------------------------------------
// The id of the constant node of `bits` (made on first use).
int32_t constantId(const ValueRecord& record, uint32_t bits);
// Bits of a constant id; NOT_KNOWN for a value-node id or 0.
uint32_t constantBitsOf(const ValueRecord& record, int32_t id);

// Opcode families ------------------------------------------------------------
bool isScalarUnitOpcode(const ValueRecord& record);
bool isReductionOpcode(const ValueRecord& record);
// In line: asked of every record the simplifier steps on.
inline bool isLightingOpcodeFamily(uint32_t opcode) {
    return opcode == OP_DST_V || opcode == OP_49 || opcode == OP_162 || opcode == OP_163;
}
// The swizzle position a scalar-unit instruction reads source n from (3,
// 0, 2 for sources 1, 2, 3, as the scalar unit's read rules say; 0 for
// other sources).
int scalarReadPosition(int n);

// Written components: byte c of the destination mask is not 1; plainly
// written: the byte is 0.
inline bool isWrittenComponent(const ValueRecord& record, int c) {
    return c >= 0 && c < 4 && record.writesComponent(c);
}
inline bool isPlainlyWrittenComponent(const ValueRecord& record, int c) {
    const IrInstruction* in = record.instruction;
    return in != nullptr && in->dstCount != 0 && c >= 0 && c < 4 &&
           selectorByte(in->operand(0).selector, static_cast<uint32_t>(c)) == MASK_WRITTEN;
}

// One of the first `sources` keyed sources supplies a constant in some
// position: the key holds a constant id there (every read position the
// rules look at is keyed). Constant ids are the negative ones (no id lies
// between 0 and the first constant's): the sign bits of all the ids,
// gathered without a branch, rule most keys out at once. In line: asked of
// nearly every record by several rules.
inline bool keyHoldsConstantIn(const ValueRecord& record, int sources) {
    const int32_t* ids = &record.key.sourceValues[0][0];
    int32_t gathered = 0;
    for (int i = 0; i < sources * 4; ++i) gathered |= ids[i];
    if (gathered >= 0) return false;
    for (int i = 0; i < sources * 4; ++i)
        if (isConstantValueId(ids[i])) return true;
    return false;
}

// Queries -------------------------------------------------------------------
// The key's value id of source n in component c (0 for n out of range).
int32_t sourceValueId(const ValueRecord& record, int n, int c);
bool allWrittenComponentsCarry(const ValueRecord& record, int32_t id, int n);
// allWrittenComponentsCarry with the id of the constant of `bits`.
bool allWrittenComponentsCarryBits(const ValueRecord& record, uint32_t bits, int n);
// Either +0.0 or -0.0 in every written component (each id on its own, so a
// mix of the two does not count).
bool allWrittenComponentsCarryZero(const ValueRecord& record, int n);
bool operandsAgreeOnWrittenComponents(const ValueRecord& record, int a, int b);
uint32_t uniformSourceConstant(const ValueRecord& record, int n);
uint32_t scalarSourceConstant(const ValueRecord& record, int n);
uint32_t reductionSourceConstant(const ValueRecord& record, int n);
uint32_t lightingSourceConstant(const ValueRecord& record, int n);
bool sourceComponentsAreConstant(const ValueRecord& record, int n, const bool components[4]);
bool sameComponentValue(const ValueRecord& record, int c, int a, int b);
bool sameValuesInWrittenComponents(const ValueRecord& record, int a, int b);
bool allSourcesEqualInComponent(const ValueRecord& record, int c);
bool isSourceUniformOverUsedComponents(const ValueRecord& record, int n);
bool sameKnownValue(int32_t a, int32_t b);
// Source n's modifiers as the instruction carries them.
bool sourceNegated(const ValueRecord& record, int n);
bool sourceAbsolute(const ValueRecord& record, int n);
// "equal sources": same values in the written components, equal negate and
// abs flags; "negated pair": same values, different negate, equal abs.
bool areEqualSources(const ValueRecord& record, int a, int b);
bool areNegatedPair(const ValueRecord& record, int a, int b);
// The same two tests in component c alone.
bool areEqualSourcesIn(const ValueRecord& record, int c, int a, int b);
bool areNegatedPairIn(const ValueRecord& record, int c, int a, int b);

// Evaluability ---------------------------------------------------------------
bool componentSourcesConstant(const ValueRecord& record, int c);
bool scalarSourcesConstant(const ValueRecord& record);
bool reductionSourcesConstant(const ValueRecord& record);
bool isLightingComponentEvaluable(const ValueRecord& record, int c);

// Evaluators: result bits or NOT_KNOWN; *saturateChanged (when given) is
// set when the saturate clamp changed the value.
uint32_t evaluateComponentConstant(const ValueRecord& record, int c, bool* saturateChanged);
uint32_t evaluateScalarConstant(const ValueRecord& record, bool* saturateChanged);
uint32_t evaluateReductionConstant(const ValueRecord& record, bool* saturateChanged);
uint32_t evaluateLightingComponent(const ValueRecord& record, int c);

// Budget and pool ------------------------------------------------------------
// Whether the program's value-rewrite count is still below its limit (no
// program: yes).
bool rewriteBudgetLeft(const IrContext& ctx);
// rewriteBudgetLeft for a run of questions about one record: the limit
// does not change while the record's rules run, so the answer is worked
// out again only after the count moved (a rule that rewrote something).
class RewriteBudget {
public:
    explicit RewriteBudget(const IrContext& ctx) : ctx_(ctx) {}
    bool left() {
        const IrProgram* program = ctx_.program;
        if (program == nullptr) return true;
        const int32_t count = program->transformCounters[COUNT_VALUE_REWRITE];
        if (!asked_ || count != count_) {
            count_ = count;
            answer_ = rewriteBudgetLeft(ctx_);
            asked_ = true;
        }
        return answer_;
    }

private:
    const IrContext& ctx_;
    int32_t count_ = 0;
    bool asked_ = false;
    bool answer_ = false;
};
// The target's constant-pool register that holds `values` in the positions
// `swizzle` reads, else one that holds `negated` there (`*negate` set);
// `*found` is the swizzle that reads it. Null: neither is in the pool.
IrInstruction* findPoolLiteralOrNegation(IrContext& ctx, const uint32_t values[4],
                                         const uint32_t negated[4], uint32_t swizzle,
                                         uint32_t* found, bool* negate);

}  // namespace zel
