// Folding explicit power-of-two scales into the output shift.
//
// Three shapes carry a scale the output shift can take over:
//   x + x            -> mov x, shift + 1
//   x * 2^k          -> mov x, shift + k      (k = -3..3)
//   mad(x, 2.0, +-1) -> mad(x, 1.0, +-0.5), shift + 1
// The last one rests on (x * 2 +- 1) * 2^s = (x * 1 +- 0.5) * 2^(s+1).
// Scaling by a power of two is exact except where a value overflows or
// leaves the normal range, so the folded form can differ from the original
// only there (and in the sign of a zero product of the multiply, whose zero
// factor gives +0.0 where the move keeps -0.0: left alone where zero signs
// are kept).
#include "compiler/simplify/OutputShiftFolding.h"

#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/RewriteSupport.h"

namespace zel {

namespace {

constexpr uint32_t FLOAT_MINUS_ONE = 0xBF800000u;
constexpr uint32_t SIGN_BIT = 0x80000000u;

// Whether every component source i reads over the written components is a
// literal whose value is its own bits: a driver constant (or a loop
// constant) names a value supplied at draw time, so its word is no scale.
bool readsOnlyValueLiterals(const IrInstruction& instruction, int i) {
    const IrOperand& o = instruction.operand(i);
    const IrInstruction* d = o.definition;
    if (d == nullptr || !d->isLiteralDeclaration()) return false;
    const uint32_t mask = instruction.operand(0).selector;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint32_t s = selectorByte(o.selector, p);
        if (selectorByte(mask, p) != MASK_WRITTEN || s > 3) continue;
        const uint32_t kind = d->literalKind(static_cast<int>(s));
        if (kind != LITERAL_FLOAT && kind != LITERAL_INTEGER && kind != LITERAL_BOOLEAN)
            return false;
    }
    return true;
}

// The one value source i reads over the written components, modifiers
// applied.
bool singleLiteralValue(const IrInstruction& instruction, int i, uint32_t* value) {
    if (!readsOnlyValueLiterals(instruction, i)) return false;
    LiteralComponent literal{};
    if (!operandSingleLiteral(instruction, i, instruction.operand(0).selector, &literal))
        return false;
    *value = literal.value;
    return true;
}

// Source i reads 2.0 in every written component (before its modifiers).
bool readsLiteralTwo(const IrInstruction& instruction, int i) {
    static constexpr uint32_t TWOS[4] = {FLOAT_TWO, FLOAT_TWO, FLOAT_TWO, FLOAT_TWO};
    return readsOnlyValueLiterals(instruction, i) &&
           operandMatchesLiteral(instruction, i, instruction.operand(0).selector, TWOS);
}

// Source i of instruction reads the float literal `bits` in all four
// components (through the positions its swizzle uses), with the given
// modifiers; the literal it read before gives its use back and goes when
// no other reader is left.
void setSourceToLiteral(IrInstruction& instruction, int i, uint32_t bits, bool abs, bool negate,
                        IrContext& ctx) {
    IrInstruction* old = instruction.operand(i).definition;
    relinkSource(instruction, i, nullptr, ctx);
    releaseIfUnused(old, ctx);
    IrOperand& o = instruction.operand(i);
    const uint32_t swizzle = o.selector;
    o.clear();
    o.selector = swizzle;
    const LiteralComponent pairs[4] = {
        {LITERAL_FLOAT, bits}, {LITERAL_FLOAT, bits}, {LITERAL_FLOAT, bits}, {LITERAL_FLOAT, bits}};
    setLiteralOperand(instruction, ctx, i, pairs);
    o.setFlags(OPERAND_ABS, abs);
    o.setFlags(OPERAND_NEGATE, negate);
}

bool targetAcceptsShift(const IrInstruction& instruction, int code, const IrContext& ctx) {
    return ctx.target != nullptr && ctx.target->acceptsShiftCode(code, &instruction);
}

// x + x (same definition, swizzle and modifiers on both sides).
IrInstruction* foldAddOfSelf(IrInstruction& x, IrContext& ctx) {
    const IrOperand& a = x.operand(1);
    const IrOperand& b = x.operand(2);
    if (a.definition == nullptr || a.definition != b.definition || a.selector != b.selector ||
        a.negated() != b.negated() || a.absolute() != b.absolute())
        return &x;
    const int code = x.outputShift + 1;
    if (!targetAcceptsShift(x, code, ctx)) return &x;
    countTransform(ctx.program, COUNT_SCALE_INTO_OUTPUT_SHIFT);
    convertToMove(x, 1, false, ctx);
    x.outputShift = code;
    return &x;
}

// x * 2^k with the scale in the first source that reads one literal value.
IrInstruction* foldPowerOfTwoProduct(IrInstruction& x, IrContext& ctx) {
    if (ctx.target == nullptr || !ctx.target->allowsOutputShiftFolding()) return &x;
    int scaleSource = 0;
    uint32_t scale = 0;
    for (int i = 1; i <= 2 && scaleSource == 0; ++i)
        if (singleLiteralValue(x, i, &scale)) scaleSource = i;
    int k = 0;
    if (scaleSource == 0 || !tryOutputShiftCode(scale, &k)) return &x;
    const int code = x.outputShift + k;
    if (!targetAcceptsShift(x, code, ctx)) return &x;
    countTransform(ctx.program, COUNT_SCALE_INTO_OUTPUT_SHIFT);
    // tryOutputShiftCode takes only positive scales, so the kept source's
    // negate flag stays as it is.
    convertToMove(x, 3 - scaleSource, false, ctx);
    x.outputShift = code;
    return &x;
}

// mad(x, 2.0, +-1.0) -> mad(x, 1.0, +-0.5) with the shift raised by one.
IrInstruction* foldDoublingMultiplyAdd(IrInstruction& x, IrContext& ctx) {
    if (ctx.target == nullptr || !ctx.target->allowsOutputShiftFolding()) return &x;
    uint32_t addend = 0;
    if (!singleLiteralValue(x, 3, &addend) || (addend != FLOAT_ONE && addend != FLOAT_MINUS_ONE))
        return &x;
    const int two = readsLiteralTwo(x, 1) ? 1 : readsLiteralTwo(x, 2) ? 2 : 0;
    if (two == 0) return &x;
    const int code = x.outputShift + 1;
    if (!targetAcceptsShift(x, code, ctx)) return &x;
    countTransform(ctx.program, COUNT_SCALE_INTO_OUTPUT_SHIFT);
    // The factor keeps its modifiers: -2.0 becomes -1.0, |2.0| stays |1.0|.
    const IrOperand& factor = x.operand(two);
    setSourceToLiteral(x, two, FLOAT_ONE, factor.absolute(), factor.negated(), ctx);
    setSourceToLiteral(x, 3, FLOAT_HALF, false, (addend & SIGN_BIT) != 0, ctx);
    x.outputShift = code;
    return &x;
}

}  // namespace

IrInstruction* foldScaleIntoOutputShift(IrInstruction& instruction, IrContext& ctx) {
    if (!instruction.isLive() || (instruction.flags[0] & INSTR_NEEDED) != 0) return &instruction;
    switch (instruction.opcode()) {
        case OP_ADD_V: return foldAddOfSelf(instruction, ctx);
        case OP_MUL_V:
            return ctx.keepsZeroSigns() ? &instruction : foldPowerOfTwoProduct(instruction, ctx);
        case OP_MULADD_V: return foldDoublingMultiplyAdd(instruction, ctx);
        default: return &instruction;
    }
}

}  // namespace zel
