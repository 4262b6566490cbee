// Compare rewriting: set-greater-or-equal against 0.0 (or set-not-equal
// with 0.0) of a 0.0/1.0 select or of a compare of a difference p - q
// becomes one compare of p and q.
//
// The rewrite is exact on finite values: a - b is 0.0 exactly when a == b
// and has the sign of a - b otherwise (gradual underflow keeps every
// nonzero difference nonzero). It is not exact where the difference is NaN
// while the compare of p and q is not, or the other way round: equal
// infinities (inf - inf is NaN) and NaN inputs. The one-minus-a-compare
// pattern is exact on every input.
#include "compiler/opt/CompareRewriting.h"

#include <cstdint>

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SimplifierRules.h"

namespace zel {

namespace {

// Target feature flag: the absolute-value compare pattern is not used.
constexpr uint32_t TARGET_FLAG_NO_ABS_COMPARE_REWRITE = 0x40000;

// What a matched select or compare turns into: the new opcode, the source
// of S that holds the difference, and whether q is compared first.
struct CompareChoice {
    uint32_t opcode;
    int differenceSource;
    bool exchanged;
};

bool isUnmodified(const IrInstruction& instruction, int i) {
    return !instruction.operand(i).negated() && !instruction.operand(i).absolute();
}

// Every component `reader` reads through `swizzle` at the positions it
// writes is one that `definition` computes (mask byte 0): no constant
// written component, no component left to a previous value.
bool readsOnlyComputed(uint32_t readerMask, uint32_t swizzle, const IrInstruction& definition) {
    const uint32_t mask = definition.operand(0).selector;
    bool any = false;
    for (uint32_t p = 0; p < 4; ++p) {
        if (selectorByte(readerMask, p) != MASK_WRITTEN) continue;
        const uint32_t c = selectorByte(swizzle, p);
        if (c > 3 || selectorByte(mask, c) != MASK_WRITTEN) return false;
        any = true;
    }
    return any;
}

// The swizzle `inner` read through `outer`, kept only where `mask` writes.
uint32_t composeWritten(uint32_t inner, uint32_t outer, uint32_t mask) {
    uint32_t s = composeSwizzles(InnerSwizzle{inner}, OuterSwizzle{outer});
    for (uint32_t p = 0; p < 4; ++p)
        if (selectorByte(mask, p) != MASK_WRITTEN) s = withSelectorByte(s, p, SWIZZLE_UNUSED);
    return s;
}

// The simplifier's move combines look through a move that source n reads.
void lookThroughMove(IrInstruction& x, int n, IrContext& ctx) {
    const SimplifierRuleTable* rules = ctx.simplifierRules;
    if (rules == nullptr) return;
    IrInstruction* move = x.operand(n).definition;
    if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) return;
    bool changed = false;
    if (rules->combineAroundMove != nullptr) {
        rules->combineAroundMove(move, ctx, &changed);
        move = x.operand(n).definition;
        if (move == nullptr || !move->isLive() || move->category() != CATEGORY_MOVE) return;
    }
    if (rules->propagateMoveIntoUser != nullptr)
        rules->propagateMoveIntoUser(&x, n, move, ctx, &changed);
}

// X = compare40(0.0, 1.0 - compare39(a.d, b.e)) is compare39(a.d, b.e):
// the select of one minus a 0/1 value is <= 0 exactly when the value is 1.
bool rewriteOneMinusCompare(IrInstruction& x, IrInstruction& s, IrContext& ctx) {
    if (s.hasPreviousValue() || s.outputShift != 0) return false;
    int t = 0;
    if (sourceIsFloatConstant(s, 2, 1.0f) && s.operand(1).negated() && !s.operand(1).absolute())
        t = 1;
    else if (sourceIsFloatConstant(s, 1, 1.0f) && s.operand(2).negated() &&
             !s.operand(2).absolute())
        t = 2;
    if (t == 0) return false;
    IrInstruction* compare = s.operand(t).definition;
    if (compare == nullptr || compare->opcode() != OP_SETGT_V || compare->saturate != 0 ||
        compare->outputShift != 0 || compare->hasPreviousValue() || !isUnmodified(*compare, 1) ||
        !isUnmodified(*compare, 2))
        return false;
    // Every written channel of the compare compares the same pair.
    const uint32_t mask = compare->operand(0).selector;
    int d = -1;
    int e = -1;
    for (uint32_t p = 0; p < 4; ++p) {
        if (selectorByte(mask, p) != MASK_WRITTEN) continue;
        const int dp = selectorByte(compare->operand(1).selector, p);
        const int ep = selectorByte(compare->operand(2).selector, p);
        if (dp > 3 || ep > 3) return false;
        if (d < 0) {
            d = dp;
            e = ep;
        } else if (dp != d || ep != e) {
            return false;
        }
    }
    if (d < 0) return false;
    const uint32_t xMask = x.operand(0).selector;
    const uint32_t throughS = composeWritten(s.operand(t).selector, x.operand(2).selector, xMask);
    if (!readsOnlyComputed(xMask, throughS, *compare)) return false;
    IrInstruction* a = compare->operand(1).definition;
    IrInstruction* b = compare->operand(2).definition;
    if (a == nullptr || b == nullptr) return false;
    uint32_t swizzleA = SWIZZLE_NONE;
    uint32_t swizzleB = SWIZZLE_NONE;
    for (uint32_t p = 0; p < 4; ++p) {
        if (selectorByte(xMask, p) != MASK_WRITTEN) continue;
        swizzleA = withSelectorByte(swizzleA, p, static_cast<uint8_t>(d));
        swizzleB = withSelectorByte(swizzleB, p, static_cast<uint8_t>(e));
    }
    x.changeOpcode(OP_SETGT_V, ctx);
    setSourceOperand(x, 1, a, swizzleA, false, false, ctx);
    setSourceOperand(x, 2, b, swizzleB, false, false, ctx);
    if (!s.isLive()) return true;
    const bool sWent = s.removeIfUnused(ctx, false);
    if (sWent) releaseIfUnused(compare, ctx);
    return true;
}

bool chooseForGreaterEqual(const IrInstruction& s, const IrContext& ctx, CompareChoice* out) {
    if (s.hasPreviousValue()) return false;
    const uint32_t targetFlags = ctx.target != nullptr ? ctx.target->flags() : 0;
    switch (s.opcode()) {
        case OP_CNDE_V:
            if (!isUnmodified(s, 1)) return false;
            if (sourceIsFloatConstant(s, 2, 0.0f) && sourceIsFloatConstant(s, 3, 1.0f)) {
                *out = {OP_SETE_V, 1, false};
                return true;
            }
            if (sourceIsFloatConstant(s, 2, 1.0f) && sourceIsFloatConstant(s, 3, 0.0f)) {
                *out = {OP_SETNE_V, 1, false};
                return true;
            }
            return false;
        case OP_SETGT_V:
            if ((targetFlags & TARGET_FLAG_NO_ABS_COMPARE_REWRITE) == 0 &&
                sourceIsFloatConstant(s, 2, 0.0f) && s.operand(1).absolute() &&
                !s.operand(1).negated()) {
                *out = {OP_SETE_V, 1, false};
                return true;
            }
            if (sourceIsFloatConstant(s, 1, 0.0f) && isUnmodified(s, 2)) {
                *out = {OP_SETGTE_V, 2, false};
                return true;
            }
            // The difference is read plainly: a negated or absolute one
            // would compare another value.
            if (sourceIsFloatConstant(s, 2, 0.0f) && isUnmodified(s, 1)) {
                *out = {OP_SETGTE_V, 1, true};
                return true;
            }
            return false;
        case OP_CNDGTE_V:
            // (d >= 0 ? 0 : 1) <= 0 holds exactly when d >= 0, so p >= q.
            if (sourceIsFloatConstant(s, 2, 0.0f) && sourceIsFloatConstant(s, 3, 1.0f) &&
                isUnmodified(s, 1)) {
                *out = {OP_SETGTE_V, 1, false};
                return true;
            }
            return false;
        case OP_CNDGT_V:
            if (sourceIsFloatConstant(s, 2, 1.0f) && sourceIsFloatConstant(s, 3, 0.0f) &&
                isUnmodified(s, 1)) {
                *out = {OP_SETGTE_V, 1, true};
                return true;
            }
            return false;
        default: return false;
    }
}

// D's source 2 read negated: a literal read plainly (or through abs) is
// replaced by the literal of the opposite values read negated, which gives
// the same words. False when D does not read a negated value afterwards.
bool makeSecondSourceNegated(IrInstruction& d, IrContext& ctx) {
    IrOperand& o = d.operand(2);
    if (o.negated() && !o.absolute()) return true;
    if (o.negated()) return false;
    IrInstruction* literal = o.definition;
    if (literal == nullptr || !literal->isLiteralDeclaration()) return false;
    LiteralComponent pairs[4];
    bool any = false;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t c = selectorByte(o.selector, p);
        pairs[p] = {LITERAL_FLOAT, 0};
        if (c > 3) continue;
        if (!literal->isLiteralComponentDefined(static_cast<int>(c))) return false;
        uint32_t word = literal->literalValue(static_cast<int>(c));
        if (o.absolute()) word &= ~SIGN_BIT;
        pairs[p] = {literal->literalKind(static_cast<int>(c)), word ^ SIGN_BIT};
        any = true;
    }
    if (!any) return false;
    relinkSource(d, 2, nullptr, ctx);
    setLiteralOperand(d, ctx, 2, pairs);
    d.operand(2).setFlags(OPERAND_ABS, false);
    d.operand(2).setFlags(OPERAND_NEGATE, true);
    return true;
}

}  // namespace

void rewriteCompareOfSelect(IrInstruction& instruction, IrInstruction* parent, int operandIndex,
                            IrProgram& program, IrContext& ctx) {
    (void)parent;
    (void)operandIndex;
    IrInstruction& x = instruction;
    if (!x.isLive() || x.srcCount < 2) return;
    CompareChoice choice{};
    int selectSource = 0;
    if (x.opcode() == OP_SETGTE_V) {
        if (!sourceIsFloatConstant(x, 1, 0.0f)) return;
        lookThroughMove(x, 2, ctx);
        if (!x.isLive() || x.opcode() != OP_SETGTE_V) return;
        selectSource = 2;
        IrInstruction* s = x.operand(2).definition;
        // A modified read of S compares another value.
        if (s == nullptr || !s->isLive() || !isUnmodified(x, 2)) return;
        if (s->opcode() == OP_ADD_V) {
            if (rewriteOneMinusCompare(x, *s, ctx))
                countTransform(&program, COUNT_COMPARE_OF_SELECT);
            return;
        }
        if (!chooseForGreaterEqual(*s, ctx, &choice)) return;
    } else if (x.opcode() == OP_SETNE_V) {
        if (!sourceIsFloatConstant(x, 2, 0.0f)) return;
        selectSource = 1;
        IrInstruction* s = x.operand(1).definition;
        if (s == nullptr || !s->isLive() || !isUnmodified(x, 1)) return;
        if (s->opcode() != OP_CNDGTE_V || s->hasPreviousValue() ||
            !sourceIsFloatConstant(*s, 2, 0.0f) || !sourceIsFloatConstant(*s, 3, 1.0f) ||
            !isUnmodified(*s, 1))
            return;
        choice = {OP_SETGT_V, 1, true};
    } else {
        return;
    }

    IrInstruction& s = *x.operand(selectSource).definition;
    const uint32_t xMask = x.operand(0).selector;
    if (!readsOnlyComputed(xMask, x.operand(selectSource).selector, s)) return;
    // The difference D = p + (-q), computed plainly: a saturate or output
    // shift would change which differences are zero or negative.
    IrInstruction* d = s.operand(choice.differenceSource).definition;
    if (d == nullptr || !d->isLive() || d->opcode() != OP_ADD_V || d->hasPreviousValue() ||
        d->saturate != 0 || d->outputShift != 0 || !isUnmodified(*d, 1))
        return;
    const uint32_t throughS = composeWritten(s.operand(choice.differenceSource).selector,
                                             x.operand(selectSource).selector, xMask);
    if (!readsOnlyComputed(xMask, throughS, *d)) return;
    IrInstruction* p = d->operand(1).definition;
    if (p == nullptr || d->operand(2).definition == nullptr) return;
    if (!makeSecondSourceNegated(*d, ctx)) return;
    IrInstruction* q = d->operand(2).definition;
    const uint32_t swizzleP = composeWritten(d->operand(1).selector, throughS, xMask);
    const uint32_t swizzleQ = composeWritten(d->operand(2).selector, throughS, xMask);

    x.changeOpcode(choice.opcode, ctx);
    if (choice.exchanged) {
        setSourceOperand(x, 1, q, swizzleQ, false, false, ctx);
        setSourceOperand(x, 2, p, swizzleP, false, false, ctx);
    } else {
        setSourceOperand(x, 1, p, swizzleP, false, false, ctx);
        setSourceOperand(x, 2, q, swizzleQ, false, false, ctx);
    }
    if (s.isLive() && s.removeIfUnused(ctx, false)) releaseIfUnused(d, ctx);
    countTransform(&program, COUNT_COMPARE_OF_SELECT);
}

}  // namespace zel
