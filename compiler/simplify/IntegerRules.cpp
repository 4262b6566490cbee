// Integer identities and unsigned division by constants.
//
// The rules decide from the record's key (the value ids each source
// supplies per component) and rewrite the record's instruction in place
// or build short instruction sequences after it in register form: the
// new instructions name IL registers and value numbering renames them
// when its walk reaches them.
//
// The expansions of unsigned division and remainder read the dividend's
// register after the instruction they replace. That instruction first
// stops defining its destination register (it writes a fresh temporary
// instead), so the dividend (which may be that very register) and the
// destination's previous value are still what they were before it. When
// the dividend is the destination register the quotient is also built in
// a temporary: the per-component instructions write the destination one
// component at a time and would otherwise overwrite dividend components
// they have not read yet.
#include "compiler/simplify/IntegerRules.h"

#include <bit>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/ValueQueries.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint64_t TWO_TO_32 = uint64_t{1} << 32;

bool divisionRulesEnabled(const ValueRecord* record) {
    return record->session != nullptr &&
           record->session->isOptionEnabled(OPTION_DIVISION_BY_CONSTANTS);
}

bool isPowerOfTwo(uint32_t v) { return std::has_single_bit(v); }

int writtenComponentCount(const ValueRecord& record) {
    int count = 0;
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(record, c)) ++count;
    return count;
}

// The known constant source n supplies in component c (NOT_KNOWN if none).
uint32_t sourceConstantIn(const ValueRecord& record, int n, int c) {
    return constantBitsOf(record, sourceValueId(record, n, c));
}

// Source n is the constant `bits` in every written component (and the
// instruction writes one at least).
bool sourceIsConstant(const ValueRecord& record, int n, uint32_t bits) {
    return writtenComponentCount(record) != 0 && allWrittenComponentsCarryBits(record, bits, n);
}

// Reads exactly the components `mask` writes, each from its own position.
uint32_t writtenComponentsSwizzle(uint32_t mask) {
    uint32_t swizzle = SWIZZLE_NONE;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_SKIPPED)
            swizzle = withSelectorByte(swizzle, c, static_cast<uint8_t>(c));
    return swizzle;
}

// The swizzle with the positions the mask does not write cleared.
uint32_t restrictToWritten(uint32_t swizzle, uint32_t mask) {
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) == MASK_SKIPPED)
            swizzle = withSelectorByte(swizzle, c, SWIZZLE_UNUSED);
    return swizzle;
}

// Source i stops naming its register: the register forgets the instruction
// as a reader unless another source still reads it.
void releaseSourceRegister(IrInstruction& in, int i) {
    IlRegister* reg = in.operand(i).reg;
    if (reg == nullptr) return;
    for (int j = 1; j <= in.srcCount; ++j)
        if (j != i && in.operand(j).reg == reg) return;
    reg->removeUse(&in);
}

void releaseSource(IrInstruction& in, int i, IrContext& ctx) {
    releaseSourceRegister(in, i);
    if (in.operand(i).definition != nullptr)
        in.setOperandDefinition(i, nullptr, keepsUseLists(ctx), ctx);
}

void dropPreviousValue(IrInstruction& in, IrContext& ctx) {
    const int i = in.srcCount;
    releaseSourceRegister(in, i);
    in.removePreviousValueOperand(keepsUseLists(ctx), ctx);
    in.operand(i).clear();
}

// The instruction stops defining its destination register: it writes
// `mask` of a fresh temporary, without a previous-value operand.
void moveDestinationToTemporary(ValueRecord* record, uint32_t mask) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (in.hasPreviousValue()) dropPreviousValue(in, ctx);
    // No definition of the old destination or of its previous value stays
    // with the record.
    for (int i = in.srcCount + 1; i < VALUE_RECORD_SOURCE_SLOTS; ++i)
        record->sourceDefinitions[i] = nullptr;
    if (IlRegister* old = in.operand(0).reg) old->removeDefinition(&in);
    IlRegister* temporary = freshTemporary(ctx);
    temporary->addDefinition(&in);
    in.bindOperandRegister(0, temporary);
    in.operand(0).selector = mask;
}

// Binds a new instruction's operands to their registers and puts it after
// `after`; answers it.
IrInstruction* place(IrInstruction* in, IrInstruction* after, IrContext& ctx) {
    // A literal source already lists the new instruction as its reader;
    // binding lists every source's reader once.
    for (int i = 1; i <= in->srcCount; ++i)
        if (IlRegister* reg = in->operand(i).reg)
            if (reg->uses != nullptr) reg->uses->removeAll(in);
    ctx.program->bindOperandRegisters(in);
    after->owner->insertInstructionAfter(after, in);
    return in;
}

// The previous-value operand a partial write passes on.
struct PreviousValue {
    IlRegister* reg = nullptr;
    uint32_t swizzle = SWIZZLE_IDENTITY;
};

PreviousValue previousValueOf(const IrInstruction& in) {
    PreviousValue p;
    if (in.hasPreviousValue()) {
        p.reg = in.operand(in.srcCount).reg;
        p.swizzle = in.operand(in.srcCount).selector;
    }
    return p;
}

void appendPreviousValue(IrInstruction& in, const PreviousValue& p) {
    if (p.reg == nullptr) return;
    in.appendSourceRegister(p.reg);
    in.flags[0] |= INSTR_PREVIOUS_VALUE;
    in.operand(in.srcCount).selector = p.swizzle;
}

// The expansions work on register-form instructions that write plain
// components of a register and read the dividend without modifiers.
bool isExpandable(const IrInstruction& in) {
    if (in.dstCount == 0 || in.operand(0).reg == nullptr || in.operand(1).reg == nullptr)
        return false;
    if ((in.flags[0] & INSTR_OUTPUT_WRITE) != 0 || in.writesSrOrSbi()) return false;
    if (!isUnmodifiedSource(in, 1) || in.owner == nullptr) return false;
    bool any = false;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint8_t b = selectorByte(in.operand(0).selector, c);
        if (b == MASK_ZERO || b == MASK_ONE) return false;
        if (b == MASK_WRITTEN) any = true;
    }
    return any;
}

// The instruction becomes `opcode` with its two sources (the previous-value
// operand, if any, after them) and source 2 the integer literal `value` in
// every component.
void becomeLiteralOperation(ValueRecord* record, uint32_t opcode, uint32_t value) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const int before = in.fixedSourceCount();
    for (int i = 2; i <= before; ++i) releaseSource(in, i, ctx);
    in.changeOpcode(opcode, ctx);
    // The operands after the fixed sources moved down; so do their
    // definitions in the record.
    const int drop = before - in.fixedSourceCount();
    if (drop > 0) {
        IrInstruction** definitions = record->sourceDefinitions;
        for (int i = in.fixedSourceCount() + 1; i < VALUE_RECORD_SOURCE_SLOTS; ++i)
            definitions[i] = i + drop < VALUE_RECORD_SOURCE_SLOTS ? definitions[i + drop] : nullptr;
    }
    const uint32_t bits[4] = {value, value, value, value};
    IrInstruction* declaration = setIntegerLiteralSource(2, bits, in, ctx);
    record->sourceDefinitions[2] = declaration;
    record->refresh();
}

// Component c of a multi-component write moves into an instruction of its
// own (a single written component needs no split); false when the split
// did not happen.
bool splitComponent(ValueRecord* record, int c) {
    if (writtenComponentCount(*record) < 2) return true;
    return splitOffComponent(record, c) != nullptr;
}

// floor((2^64 * top + low) / d) for top 0 or 1 and d at least 2 (the
// quotient then fits 64 bits).
uint64_t divideWide(bool top, uint64_t low, uint32_t d) {
    uint64_t quotient = low / d;
    if (top) {
        // 2^64 = q * d + r with r in [1, d].
        const uint64_t all = ~uint64_t{0};
        quotient += all / d;
        quotient += (low % d + all % d + 1) / d;
    }
    return quotient;
}

// Where component k of an inner add's result really comes from: the
// writer its facts name and the component of that writer's result, found
// again from the definition the inner add reads (a move on the way may
// change the component). False when the facts do not hold or no longer
// name that writer.
bool innerAddOperand(const ValueRecord& inner, int k, uint32_t* constant, IrInstruction** writer,
                     int* component) {
    const ComponentFacts facts = inner.result.factsOf(k);
    if (!facts.hasAddFact || facts.writer == nullptr) return false;
    const int variable = inner.factVariableSource;
    if (variable < 1 || variable > 2) return false;
    // A negated or scaled operand is not the value plus the constant.
    if (inner.instruction == nullptr || !isUnmodifiedSource(*inner.instruction, variable))
        return false;
    IrInstruction* definition = inner.sourceDefinition(variable);
    int c = facts.sourceComponent;
    if (definition == nullptr || c < 0 || c > 3) return false;
    if (findComponentDefinition(definition, &c) != facts.writer) return false;
    *constant = constantBitsOf(inner, facts.addConstant);
    if (*constant == NOT_KNOWN) return false;
    *writer = facts.writer;
    *component = c;
    return true;
}

}  // namespace

// Division multiplier ---------------------------------------------------------------

DivisionMultiplier chooseDivisionMultiplier(uint32_t d, int precision) {
    DivisionMultiplier out{false, 0, 0, 0};
    int l = 0;
    while (l < 32 && (uint64_t{1} << l) < d) ++l;
    out.log2Ceiling = l;
    if (uint64_t{1} << l == d) {
        out.powerOfTwo = true;
        return out;
    }
    // 2^(32 + l) reaches 2^64 when d is above 2^31: the dividends are
    // 65-bit numbers, split into a bit for 2^64 and the word below it.
    const bool carry = 32 + l == 64;
    const uint64_t base = carry ? 0 : uint64_t{1} << (32 + l);
    uint64_t low = divideWide(carry, base, d);
    uint64_t high = divideWide(carry, base + (uint64_t{1} << (32 + l - precision)), d);
    int shift = l;
    while (low / 2 < high / 2 && shift > 0) {
        low /= 2;
        high /= 2;
        --shift;
    }
    out.multiplier = high;
    out.shift = shift;
    return out;
}

bool planUnsignedDivision(uint32_t d, DivisionPlan* plan) {
    if (d < 2) return false;
    const DivisionMultiplier m = chooseDivisionMultiplier(d, 32);
    if (m.powerOfTwo) {
        *plan = {DIVIDE_BY_SHIFT, 0, 0, m.log2Ceiling};
        return true;
    }
    if (m.multiplier < TWO_TO_32) {
        *plan = {DIVIDE_BY_MULTIPLY_HIGH, 0, static_cast<uint32_t>(m.multiplier), m.shift};
        return true;
    }
    if ((d & 1) == 0) {
        // An even divisor: divide by its odd factor after shifting the
        // trailing zeros out of n, which leaves enough precision for a
        // 32-bit multiplier.
        const int e = std::countr_zero(d);
        const DivisionMultiplier odd = chooseDivisionMultiplier(d >> e, 32 - e);
        if (odd.multiplier >= TWO_TO_32) return false;
        *plan = {DIVIDE_BY_MULTIPLY_HIGH, e, static_cast<uint32_t>(odd.multiplier), odd.shift};
        return true;
    }
    *plan = {DIVIDE_BY_ADD_BACK, 0, static_cast<uint32_t>(m.multiplier - TWO_TO_32),
             m.log2Ceiling - 1};
    return true;
}

IrInstruction* emitPerComponentLiteralOps(IrInstruction* after, uint32_t opcode,
                                          IlRegister* destination, uint32_t mask,
                                          IlRegister* source, uint32_t swizzle, uint32_t value,
                                          IrContext& ctx) {
    IrInstruction* last = after;
    bool first = true;
    for (uint32_t c = 0; c < 4; ++c) {
        if (selectorByte(mask, c) == MASK_SKIPPED) continue;
        const uint8_t from = selectorByte(swizzle, c);
        IrInstruction* in = IrInstruction::createWithRegisters1(
            opcode, destination, SINGLE_CHANNEL_MASKS[c], source,
            REPLICATE_SWIZZLES[from < 4 ? from : c], ctx);
        const uint32_t bits[4] = {value, value, value, value};
        setFloatLiteralSource(2, bits, *in, ctx);
        // Later components keep the ones written before them.
        if (!first) appendPreviousValue(*in, PreviousValue{destination, SWIZZLE_IDENTITY});
        last = place(in, last, ctx);
        first = false;
    }
    return last;
}

// Identities ------------------------------------------------------------------------

bool simplifyZeroSecondOperand(ValueRecord* record) {
    if (!sourceIsConstant(*record, 2, 0)) return false;
    takeSource(record, 1);
    return true;
}

namespace {

// x op k = x for the operation's identity k on either side: the result
// takes the other source.
bool takeSourceBesideIdentity(ValueRecord* record, uint32_t identity) {
    for (int n = 1; n <= 2; ++n) {
        if (!sourceIsConstant(*record, n, identity)) continue;
        takeSource(record, 3 - n);
        return true;
    }
    return false;
}

}  // namespace

bool simplifyIntegerZeroOperand(ValueRecord* record) {
    if (record->instruction->writesSrOrSbi()) return false;
    return takeSourceBesideIdentity(record, 0);
}

bool simplifyMultiplyByOne(ValueRecord* record) { return takeSourceBesideIdentity(record, 1); }

// x * 2^k wraps exactly as x << k does.
bool simplifyMultiplyByPowerOfTwo(ValueRecord* record) {
    const uint32_t v = uniformSourceConstant(*record, 2);
    if (v == NOT_KNOWN || !isPowerOfTwo(v)) return false;
    becomeLiteralOperation(record, OP_SHL, static_cast<uint32_t>(std::countr_zero(v)));
    return true;
}

bool multiplyRulePowerOfTwo(ValueRecord* record, int c) {
    const uint32_t v = sourceConstantIn(*record, 2, c);
    if (v == NOT_KNOWN || (v != 0 && !isPowerOfTwo(v))) return false;
    if (writtenComponentCount(*record) < 2) return simplifyMultiplyByPowerOfTwo(record);
    if (!splitComponent(record, c)) return false;
    simplifyMultiplyByPowerOfTwo(record);
    return true;
}

// Unsigned divide and remainder ----------------------------------------------------

bool simplifyUnsignedDivideByZeroOrOne(ValueRecord* record) {
    if (!divisionRulesEnabled(record)) return false;
    if (sourceIsConstant(*record, 2, 1)) {
        replaceWithSourceMove(record, 1);
        record->refresh();
        return true;
    }
    if (sourceIsConstant(*record, 2, 0)) {
        static constexpr uint32_t ALL_ONES[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                                 0xFFFFFFFFu};
        replaceWithLiteralMove(record, ALL_ONES);
        record->refresh();
        return true;
    }
    return false;
}

bool simplifyUnsignedRemainderByZeroOrOne(ValueRecord* record) {
    if (!divisionRulesEnabled(record)) return false;
    const bool byZero = sourceIsConstant(*record, 2, 0);
    if (!byZero && !sourceIsConstant(*record, 2, 1)) return false;
    const uint32_t w = byZero ? 0xFFFFFFFFu : 0u;
    const uint32_t bits[4] = {w, w, w, w};
    replaceWithLiteralMove(record, bits);
    record->refresh();
    return true;
}

// n % 2^k is n & (2^k - 1).
bool simplifyUnsignedRemainderByPowerOfTwo(ValueRecord* record) {
    if (!divisionRulesEnabled(record)) return false;
    const uint32_t v = uniformSourceConstant(*record, 2);
    if (v == NOT_KNOWN || !isPowerOfTwo(v)) return false;
    becomeLiteralOperation(record, OP_AND, v - 1);
    return true;
}

namespace {

// The constant divisor of a divide or remainder the division rules may
// expand: NOT_KNOWN when the rules are off, the instruction cannot be
// expanded, or its divisor is no constant the same in every component.
uint32_t expandableDivisor(ValueRecord* record) {
    if (!divisionRulesEnabled(record) || !isExpandable(*record->instruction)) return NOT_KNOWN;
    return uniformSourceConstant(*record, 2);
}

// What an expansion of n / d or n % d reads of the instruction before it
// changes it: the dividend, the destination, its mask (and the swizzle of
// the components it writes) and the previous value.
struct DivisionOperands {
    IlRegister* n;
    uint32_t nSwizzle;
    IlRegister* destination;
    uint32_t mask;
    uint32_t written;
    PreviousValue previous;
};

DivisionOperands divisionOperandsOf(const IrInstruction& in) {
    const uint32_t mask = in.operand(0).selector;
    return {in.operand(1).reg,
            in.operand(1).selector,
            in.operand(0).reg,
            mask,
            writtenComponentsSwizzle(mask),
            previousValueOf(in)};
}

}  // namespace

bool expandUnsignedDivideByConstant(ValueRecord* record) {
    const uint32_t d = expandableDivisor(record);
    DivisionPlan plan;
    if (d == NOT_KNOWN || !planUnsignedDivision(d, &plan)) return false;
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const auto [n, nSwizzle, destination, mask, written, previous] = divisionOperandsOf(in);
    IlRegister* const q =
        previous.reg != nullptr || n == destination ? freshTemporary(ctx) : destination;
    moveDestinationToTemporary(record, WRITE_MASK_NONE);

    IrInstruction* last = &in;
    IlRegister* from = n;
    uint32_t fromSwizzle = nSwizzle;
    switch (plan.sequence) {
        case DIVIDE_BY_SHIFT:
            last = emitPerComponentLiteralOps(last, OP_LSHR, q, mask, n, nSwizzle,
                                              static_cast<uint32_t>(plan.postShift), ctx);
            break;
        case DIVIDE_BY_MULTIPLY_HIGH:
            if (plan.preShift != 0) {
                IlRegister* shifted = freshTemporary(ctx);
                last = emitPerComponentLiteralOps(last, OP_LSHR, shifted, mask, n, nSwizzle,
                                                  static_cast<uint32_t>(plan.preShift), ctx);
                from = shifted;
                fromSwizzle = written;
            }
            if (plan.postShift == 0) {
                last = emitPerComponentLiteralOps(last, OP_253, q, mask, from, fromSwizzle,
                                                  plan.multiplier, ctx);
            } else {
                IlRegister* high = freshTemporary(ctx);
                last = emitPerComponentLiteralOps(last, OP_253, high, mask, from, fromSwizzle,
                                                  plan.multiplier, ctx);
                last = emitPerComponentLiteralOps(last, OP_LSHR, q, mask, high, written,
                                                  static_cast<uint32_t>(plan.postShift), ctx);
            }
            break;
        case DIVIDE_BY_ADD_BACK: {
            IlRegister* t = freshTemporary(ctx);
            last = emitPerComponentLiteralOps(last, OP_253, t, mask, n, nSwizzle, plan.multiplier,
                                              ctx);
            IlRegister* u = freshTemporary(ctx);
            last = place(
                IrInstruction::createWithRegisters2(OP_ISUB, u, mask, n, nSwizzle, t, written, ctx),
                last, ctx);
            IlRegister* v = freshTemporary(ctx);
            last = emitPerComponentLiteralOps(last, OP_LSHR, v, mask, u, written, 1, ctx);
            last = place(
                IrInstruction::createWithRegisters2(OP_IADD, v, mask, v, written, t, written, ctx),
                last, ctx);
            last = emitPerComponentLiteralOps(last, OP_LSHR, q, mask, v, written,
                                              static_cast<uint32_t>(plan.postShift), ctx);
            break;
        }
    }
    if (q != destination) {
        IrInstruction* move =
            IrInstruction::createWithRegisters1(OP_MOV, destination, mask, q, written, ctx);
        appendPreviousValue(*move, previous);
        place(move, last, ctx);
    }
    record->refresh();
    return true;
}

// n % d = n - (n / d) * d; the quotient comes from a divide that value
// numbering expands when it reaches it.
bool expandUnsignedRemainderByConstant(ValueRecord* record) {
    const uint32_t d = expandableDivisor(record);
    if (d == NOT_KNOWN || d < 2) return false;
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const auto [n, nSwizzle, destination, mask, written, previous] = divisionOperandsOf(in);
    IlRegister* const quotient = freshTemporary(ctx);
    IlRegister* const product = freshTemporary(ctx);

    IrInstruction* divide = IrInstruction::clone(in, ctx, false);
    divide->changeOpcode(OP_UDIV3, ctx);
    if (divide->hasPreviousValue()) {
        const int i = divide->srcCount;
        divide->removePreviousValueOperand(false, ctx);
        divide->operand(i).clear();
    }
    // Value numbering links the sources when it reaches the divide.
    for (int i = 1; i <= divide->srcCount; ++i) divide->operand(i).definition = nullptr;
    divide->bindOperandRegister(0, quotient);
    divide->operand(0).selector = mask;
    // The remainder itself is left writing nothing.
    moveDestinationToTemporary(record, WRITE_MASK_NONE);
    IrInstruction* last = place(divide, &in, ctx);

    last = emitPerComponentLiteralOps(last, OP_IMUL_B, product, mask, quotient, written, d, ctx);
    IrInstruction* subtract = IrInstruction::createWithRegisters2(OP_ISUB, destination, mask, n,
                                                                  nSwizzle, product, written, ctx);
    appendPreviousValue(*subtract, previous);
    place(subtract, last, ctx);
    record->refresh();
    return true;
}

namespace {

// The rules of one component of an unsigned divide or remainder: with the
// division rules on and component c's divisor a constant that `accepts`
// takes, c is split off into an instruction of its own and `rewrite`
// simplifies that instruction.
template <class Accepts>
bool rewriteDivisionComponent(ValueRecord* record, int c, Accepts accepts,
                              bool (*rewrite)(ValueRecord*)) {
    if (!divisionRulesEnabled(record)) return false;
    const uint32_t divisor = sourceConstantIn(*record, 2, c);
    if (divisor == NOT_KNOWN || !accepts(divisor)) return false;
    if (!splitComponent(record, c)) return false;
    rewrite(record);
    return true;
}

bool isZeroOrOne(uint32_t v) { return v == 0 || v == 1; }
bool isZeroOrPowerOfTwo(uint32_t v) { return v == 0 || isPowerOfTwo(v); }
bool isAnyConstant(uint32_t) { return true; }

}  // namespace

bool unsignedDivideRuleZeroOrOne(ValueRecord* record, int c) {
    return rewriteDivisionComponent(record, c, isZeroOrOne, simplifyUnsignedDivideByZeroOrOne);
}

bool unsignedDivideRuleConstant(ValueRecord* record, int c) {
    return rewriteDivisionComponent(record, c, isAnyConstant, expandUnsignedDivideByConstant);
}

bool unsignedRemainderRuleZeroOrOne(ValueRecord* record, int c) {
    return rewriteDivisionComponent(record, c, isZeroOrOne, simplifyUnsignedRemainderByZeroOrOne);
}

bool unsignedRemainderRulePowerOfTwo(ValueRecord* record, int c) {
    return rewriteDivisionComponent(record, c, isZeroOrPowerOfTwo,
                                    simplifyUnsignedRemainderByPowerOfTwo);
}

bool unsignedRemainderRuleConstant(ValueRecord* record, int c) {
    return rewriteDivisionComponent(record, c, isAnyConstant, expandUnsignedRemainderByConstant);
}

// Chains of constants ---------------------------------------------------------------

namespace {

// Whether every written component's value node carries the fact
// (`hasFact`) and all name one writer, left in *writer.
bool shareFactWriter(const ValueRecord& record, uint8_t ValueNode::*hasFact,
                     IrInstruction** writer) {
    *writer = nullptr;
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        const ValueNode* node = record.resultNodes[c];
        if (node == nullptr || !(node->*hasFact)) return false;
        if (*writer == nullptr) *writer = node->writer;
        if (node->writer != *writer) return false;
    }
    return true;
}

// What an outer rule reads of the inner add its variable operand names:
// the one writer every component comes from, the swizzle that reads each
// component from it, and per component the inner constant combined with the
// outer one.
struct InnerAddReading {
    IrInstruction* writer = nullptr;
    uint32_t swizzle = SWIZZLE_NONE;
    uint32_t constants[4] = {0, 0, 0, 0};
};

// Reads `inner` for every written component c: `outerOf(c, &k, &outer)`
// names the component k of the inner add that c reads and the outer
// constant, and `combine(outer, innerConstant)` the constant c gets. False
// when a component gives up or the components name different writers.
template <class OuterOf, class Combine>
bool readInnerAdd(const ValueRecord& record, const ValueRecord& inner, OuterOf outerOf,
                  Combine combine, InnerAddReading* reading) {
    for (int c = 0; c < 4; ++c) {
        if (!isWrittenComponent(record, c)) continue;
        int k = 0;
        uint32_t outer = NOT_KNOWN;
        outerOf(c, &k, &outer);
        uint32_t innerConstant = 0;
        IrInstruction* found = nullptr;
        int from = 0;
        if (k < 0 || k > 3 || outer == NOT_KNOWN ||
            !innerAddOperand(inner, k, &innerConstant, &found, &from))
            return false;
        if (reading->writer == nullptr) reading->writer = found;
        if (found != reading->writer) return false;
        reading->constants[c] = combine(outer, innerConstant);
        reading->swizzle = withSelectorByte(reading->swizzle, static_cast<uint32_t>(c),
                                            static_cast<uint8_t>(from));
    }
    return true;
}

// After a rewrite of the two sources: they read only the written
// components, the result's value nodes go and the record is numbered anew.
void settleRewrittenSources(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    const uint32_t mask = in.operand(0).selector;
    for (int i = 1; i <= 2; ++i)
        in.operand(i).selector = restrictToWritten(in.operand(i).selector, mask);
    for (int c = 0; c < 4; ++c)
        if (isWrittenComponent(*record, c)) record->resultNodes[c] = nullptr;
    record->refresh();
}

}  // namespace

// (y + c1) + c2 becomes y + (c1 + c2).
bool foldAddOfAddConstant(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const int variable = record->factVariableSource;
    const int constant = record->factConstantSource;
    if (variable < 1 || variable > 2 || constant < 1 || constant > 2 || variable == constant)
        return false;
    if (writtenComponentCount(*record) == 0 || in.hasSourceModifier(variable)) return false;
    IrInstruction* writer = nullptr;
    if (!shareFactWriter(*record, &ValueNode::hasAddFact, &writer)) return false;
    IrInstruction* definition = record->sourceDefinitions[variable];
    const ValueRecord* inner = definition != nullptr ? attachedValue(*definition, 0) : nullptr;
    if (inner == nullptr) return false;

    InnerAddReading sums;
    const auto outerAddend = [&](int c, int* k, uint32_t* outer) {
        const ValueNode* node = record->resultNodes[c];
        *k = node->sourceComponent;
        *outer = constantBitsOf(*record, node->addConstant);
    };
    const auto sum = [](uint32_t outer, uint32_t innerConstant) { return outer + innerConstant; };
    if (!readInnerAdd(*record, *inner, outerAddend, sum, &sums)) return false;

    // The variable operand itself names the inner writer (register and
    // definition), not only the record.
    bindSourceToDefinition(record, variable, sums.writer, sums.swizzle,
                           in.isSourceNegated(variable), in.isSourceAbsolute(variable));
    record->sourceDefinitions[variable] = sums.writer;
    IrInstruction* declaration = setIntegerLiteralSource(constant, sums.constants, in, ctx);
    record->sourceDefinitions[constant] = declaration;
    settleRewrittenSources(record);
    return true;
}

// (y + c1) * c2 becomes y * c2 followed by an add of c1 * c2.
bool distributeMultiplyOverAddConstant(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (in.dstCount == 0 || in.operand(0).reg == nullptr || in.owner == nullptr) return false;
    if (writtenComponentCount(*record) == 0) return false;
    IrInstruction* multiplier = nullptr;
    if (!shareFactWriter(*record, &ValueNode::hasMulFact, &multiplier)) return false;
    // The variable operand: the one whose definition the facts name.
    const int a = record->factVariableSource;
    if (a < 1 || a > 2 || multiplier == nullptr) return false;
    IrInstruction* definition = record->sourceDefinitions[a];
    if (definition == nullptr || definition->isDeclaration()) return false;
    if (in.hasSourceModifier(a)) return false;
    const ValueRecord* inner = attachedValue(*definition, 0);
    if (inner == nullptr) return false;

    InnerAddReading products;
    const auto outerFactor = [&](int c, int* k, uint32_t* factor) {
        *k = selectorByte(in.operand(a).selector, static_cast<uint32_t>(c));
        *factor = constantBitsOf(*record, record->resultNodes[c]->mulConstant);
    };
    const auto product = [](uint32_t factor, uint32_t addend) { return factor * addend; };
    if (!readInnerAdd(*record, *inner, outerFactor, product, &products)) return false;

    bindSourceToDefinition(record, a, products.writer, products.swizzle, false, false);
    record->sourceDefinitions[a] = products.writer;
    IlRegister* const destination = in.operand(0).reg;
    const uint32_t mask = in.operand(0).selector;
    settleRewrittenSources(record);

    // The add reads the product from the destination register; a partial
    // write keeps its previous value through the product, which keeps its
    // own previous-value operand.
    const uint32_t written = writtenComponentsSwizzle(mask);
    IrInstruction* add =
        IrInstruction::createWithRegisters1(OP_IADD, destination, mask, destination, written, ctx);
    setIntegerLiteralSource(2, products.constants, *add, ctx);
    add->operand(2).selector = restrictToWritten(add->operand(2).selector, mask);
    if (in.hasPreviousValue())
        appendPreviousValue(*add, PreviousValue{destination, SWIZZLE_IDENTITY});
    place(add, &in, ctx);
    record->refresh();
    return true;
}

}  // namespace zel
