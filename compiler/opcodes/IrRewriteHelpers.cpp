// IR rewrite helpers: MIX instructions, opcode retargeting, compare and
// select conversions.
//
// Every helper works on linked-form instructions (setTrailingLiteralSource
// and mergeMixIntoMix also on a program that value numbering is still
// building) and keeps the definitions' use counts, and their use lists when
// the program keeps them, in step with the sources it changes.
#include "compiler/opcodes/IrRewriteHelpers.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/RuleOptions.h"

namespace zel {

namespace {

// The MIX's per-channel word 0 of a MIX made for one definition source.
constexpr uint32_t MIX_SINGLE_SOURCE_WORD = 1;
// The register kind of a per-user copy of a category 25/26 definition that
// a MIX reads directly.
constexpr uint32_t PER_USER_COPY_KIND = REGTYPE_PSB;

// Literal sources of MIX instructions: the literal declarations the
// compiler makes for its own constants.
bool isMixLiteral(const IrInstruction* d) {
    if (d == nullptr || !d->isLiteralDeclaration()) return false;
    const uint32_t kind = d->operand(0).kind;
    return kind == REGTYPE_ENC || kind == REGTYPE_K;
}

// The sources a rewrite treats as operands: every source but the
// previous-value operand.
int plainSourceCount(const IrInstruction& instruction) {
    return instruction.hasPreviousValue() ? instruction.srcCount - 1 : instruction.srcCount;
}

bool writesComponent(uint32_t mask, uint32_t c) { return selectorByte(mask, c) == MASK_WRITTEN; }

// The first source of a MIX whose selector for component c is not 4; 0
// when none.
int mixSourceOf(const IrInstruction& mix, uint32_t c) {
    for (int s = 1; s <= mix.srcCount; ++s)
        if (selectorByte(mix.operand(s).selector, c) != SWIZZLE_UNUSED) return s;
    return 0;
}

// The word source s of an instruction reads at position c when it is a
// defined literal component, its modifiers applied.
bool literalWordAt(const IrInstruction& instruction, int s, uint32_t c, uint32_t* word) {
    const IrInstruction* d = instruction.operand(s).definition;
    const uint32_t selected = selectorByte(instruction.operand(s).selector, c);
    if (!isMixLiteral(d) || !readLiteralComponent(d, selected, word)) return false;
    *word = applyNegateModifier(instruction, s, applyAbsModifier(instruction, s, *word));
    return true;
}

// The literal word a MIX supplies for component c (from its first source
// for c, which must be a literal source).
bool mixLiteralWord(const IrInstruction& mix, uint32_t c, uint32_t* word) {
    const int s = mixSourceOf(mix, c);
    return s != 0 && literalWordAt(mix, s, c, word);
}

// Component c of `mix` reads the literal `value` from its literal sources:
// one that already holds the value is reused, else a literal source is
// added. The caller has made sure no source reads c yet.
void readLiteralAt(IrInstruction& mix, uint32_t c, uint32_t value, IrContext& ctx) {
    int found = 0;
    const int s = findLiteralSourceWithValue(mix, value, &found);
    if (s != 0 && !mix.hasSourceModifier(s)) {
        if (static_cast<uint32_t>(found) == c) return;
        IrOperand& o = mix.operand(s);
        o.selector = withSelectorByte(o.selector, c, selectorByte(o.selector, found));
        return;
    }
    const int n = mix.srcCount + 1;
    setTrailingLiteralSource(mix, value, n, ctx);
    // The literal holds the value in every component: c reads it at c.
    IrOperand& o = mix.operand(n);
    o.selector = withSelectorByte(o.selector, c, static_cast<uint8_t>(c));
}

// Clears component c in every source of the MIX from `from` on, so that a
// source given c afterwards is the first to read it.
void clearComponentFrom(IrInstruction& mix, int from, uint32_t c) {
    for (int s = from; s <= mix.srcCount; ++s) {
        IrOperand& o = mix.operand(s);
        o.selector = withSelectorByte(o.selector, c, SWIZZLE_UNUSED);
    }
}

// A new MIX of one source: `source` read through SWIZZLE_NONE, write mask
// `mask`, counted, with no uses and no place.
IrInstruction* newMix(uint32_t mask, IrInstruction* source, IrContext& ctx) {
    countTransform(ctx.program, COUNT_MIX_CREATED);
    IrInstruction* mix = IrInstruction::create(OP_MIX, ctx);
    IrOperand& d = mix->operand(0);
    d.kind = REGTYPE_MIX;
    d.number = mix->id;
    d.selector = mask;
    mix->setOperandDefinitionRaw(1, nullptr, ctx);
    mix->srcCount = 1;
    relinkSource(*mix, 1, source, ctx);
    IrOperand& s = mix->operand(1);
    if (source != nullptr) {
        s.kind = source->operand(0).kind;
        s.number = source->operand(0).number;
        s.reg = source->operand(0).reg;
    }
    s.selector = SWIZZLE_NONE;
    return mix;
}

// Component-wise modifiers of an operand read through another: outer(inner(x)).
void composeModifiers(IrOperand& target, const IrOperand& inner, const IrOperand& outer) {
    bool abs;
    bool negate;
    if (outer.absolute()) {
        abs = true;
        negate = outer.negated();
    } else {
        abs = inner.absolute();
        negate = inner.negated() != outer.negated();
    }
    target.setFlags(OPERAND_ABS, abs);
    target.setFlags(OPERAND_NEGATE, negate);
}

bool isPushableOpcode(uint32_t opcode) {
    switch (opcode) {
        case OP_ADD_V:
        case OP_MUL_V:
        case OP_MULADD_V:
        case OP_FRAC_V:
        case OP_MAX_V:
        case OP_MIN_V:
        case OP_MOV: return true;
        default: return false;
    }
}

bool isShiftScaleOperand(uint32_t value) {
    return value == FLOAT_ONE || value == FLOAT_MINUS_ONE || value == FLOAT_TWO ||
           value == (FLOAT_TWO | SIGN_BIT);
}

}  // namespace

// Counters ------------------------------------------------------------------------

int32_t mixCount(const IrProgram& program) { return program.transformCounters[COUNT_MIX_CREATED]; }

int32_t mixLimit(const IrContext& ctx) { return ctx.limit(LIMIT_MIX_INSTRUCTIONS); }

// Operands -------------------------------------------------------------------------

void removeUnusedSourceOperands(IrInstruction& instruction, IrContext& ctx) {
    int i = 1;
    while (i <= plainSourceCount(instruction)) {
        if (instruction.operand(i).selector != SWIZZLE_NONE) {
            ++i;
            continue;
        }
        IrInstruction* d = instruction.operand(i).definition;
        dropReaderUse(d, &instruction, ctx);
        for (int k = i; k < instruction.srcCount; ++k)
            instruction.operand(k) = instruction.operand(k + 1);
        instruction.clearOperand(instruction.srcCount);
        instruction.operand(instruction.srcCount).selector = SWIZZLE_NONE;
        --instruction.srcCount;
        releaseIfUnused(d, ctx);
        // The source that moved into slot i is tested next.
    }
}

namespace {

// The declaration of a float literal holding `value` in all four
// components (any component then reads it): the target's built-in
// constant when it has one, else a shared K declaration that holds it in
// every component, else a new one.
IrInstruction* splatLiteralDeclaration(uint32_t value, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    RegisterTable& registers = *program.registers;
    const float v = floatOfWord(value);
    const float values[4] = {v, v, v, v};
    if (IrInstruction* d = registers.targetConstantLiteral(values)) return d;
    const LiteralComponent pairs[4] = {{LITERAL_FLOAT, value},
                                       {LITERAL_FLOAT, value},
                                       {LITERAL_FLOAT, value},
                                       {LITERAL_FLOAT, value}};
    uint32_t swizzle = SWIZZLE_IDENTITY;
    IrInstruction* shared = nullptr;
    if (program.isLinked())
        shared = registers.findOrCreateLiteralDecl(4, pairs, &swizzle);
    else
        shared = registers.findOrCreateLiteralRegister(4, pairs, &swizzle)->declaration;
    bool everywhere = shared != nullptr;
    for (int c = 0; c < 4 && everywhere; ++c)
        everywhere = shared->isLiteralComponentDefined(c) && shared->literalValue(c) == value;
    if (everywhere) return shared;
    // The shared declaration holds the value in fewer components: one of
    // its own.
    IrInstruction* d;
    if (program.isLinked()) {
        d = IrInstruction::create(OP_LITERAL, ctx);
        d->operand(0).kind = REGTYPE_K;
        d->operand(0).number = registers.nextLiteralNumber();
        if (program.entry != nullptr) program.entry->insertDeclaration(d);
    } else {
        d = registers.create(REGTYPE_K, registers.nextLiteralNumber(), 0)->declaration;
    }
    for (int c = 0; c < 4; ++c) d->setLiteralComponent(c, LITERAL_FLOAT, value);
    d->setLiteralDefinedBits(0xF);
    d->operand(1).selector = SWIZZLE_IDENTITY;
    registers.indexLiteral(4, d);
    return d;
}

}  // namespace

void setTrailingLiteralSource(IrInstruction& instruction, uint32_t value, int n, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    for (int k = instruction.operandCount(); k <= n; ++k)
        instruction.setOperandDefinitionRaw(k, nullptr, ctx);
    IrOperand& o = instruction.operand(n);
    if (o.definition != nullptr) dropReaderUse(o.definition, &instruction, ctx);
    o.clear();
    instruction.srcCount = n;
    IrInstruction* declaration = splatLiteralDeclaration(value, ctx);
    IrOperand& source = instruction.operand(n);
    if (program.isLinked()) {
        relinkSource(instruction, n, declaration, ctx);
        source.kind = declaration->operand(0).kind;
        source.number = declaration->operand(0).number;
        source.reg = declaration->operand(0).reg;
    } else {
        // Value numbering is still running: the literal's register gets its
        // declaration's value, recorded in the declaration's block, unless
        // it has one; the source names the register and the declaration.
        IlRegister* reg = declaration->operand(0).reg;
        if (reg != nullptr) {
            instruction.bindOperandRegister(n, reg);
            if (reg->topValue() == nullptr && ctx.makeValueRecord != nullptr &&
                declaration->owner != nullptr) {
                ValueRecord* record = ctx.makeValueRecord(ctx.host, declaration);
                declaration->owner->recordDefinition(reg, record);
            }
        }
        instruction.setOperandDefinitionRaw(n, declaration, ctx);
    }
    source.selector = SWIZZLE_NONE;
}

bool opcodeSourcesCommute(uint32_t opcode, const IrContext& ctx) {
    switch (opcode) {
        case OP_MAX_V:
        case OP_MIN_V:
        case OP_MAX_S:
        case OP_MIN_S:
        case OP_LOAD:
        case OP_STORE: return false;
        default: return opcodeIsCommutative(opcode, ctx);
    }
}

void canonicalizeCommutativeOperands(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    if (!opcodeSourcesCommute(opcode, ctx)) return;
    if (plainSourceCount(instruction) < 2) return;
    const uint32_t mask = instruction.operand(0).selector;
    LiteralComponent first{0, 0};
    LiteralComponent second{0, 0};
    const bool literal1 = operandSingleLiteral(instruction, 1, mask, &first);
    const bool literal2 = operandSingleLiteral(instruction, 2, mask, &second);
    if ((literal1 && isNaNWord(first.value)) || (literal2 && isNaNWord(second.value))) return;
    bool swap = false;
    if (literal1 && literal2) {
        swap = isShiftScaleOperand(first.value) && !isShiftScaleOperand(second.value);
    } else if (literal1) {
        swap = true;
    } else if (!literal2) {
        const IrInstruction* d1 = instruction.operand(1).definition;
        const IrInstruction* d2 = instruction.operand(2).definition;
        const bool constant1 =
            d1 != nullptr && RegisterTypeTable::isConstantFile(d1->operand(0).kind);
        const bool constant2 =
            d2 != nullptr && RegisterTypeTable::isConstantFile(d2->operand(0).kind);
        swap = constant1 && !constant2;
    }
    if (swap) swapSourceOperands(instruction, 1, 2, ctx);
}

// MIX instructions -------------------------------------------------------------------

IrInstruction* createMixInstruction(int n, uint32_t mask, IrInstruction& definition, IrContext& ctx,
                                    uint32_t constant) {
    IrProgram& program = *ctx.program;
    IrInstruction* mix = newMix(mask, &definition, ctx);
    setTrailingLiteralSource(*mix, constant, 2, ctx);
    if (n >= 3)
        setTrailingLiteralSource(*mix, isZeroWord(constant) ? FLOAT_ONE : FLOAT_ZERO, 3, ctx);
    for (int s = 1; s <= mix->srcCount; ++s) mix->operand(s).selector = SWIZZLE_NONE;
    mix->flags[0] |= definition.flags[0] & INSTR_NEEDED;
    mix->useCountRaw = program.useCountBase + 1;
    return mix;
}

int findLiteralSourceWithValue(const IrInstruction& mix, uint32_t value, int* component) {
    const uint32_t mask = mix.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        if (!writesComponent(mask, c)) continue;
        for (int s = 1; s <= mix.srcCount; ++s) {
            const IrOperand& o = mix.operand(s);
            const uint32_t selected = selectorByte(o.selector, c);
            uint32_t word = 0;
            if (selected == SWIZZLE_UNUSED || !isMixLiteral(o.definition) ||
                !readLiteralComponent(o.definition, selected, &word) || word != value)
                continue;
            *component = static_cast<int>(c);
            return s;
        }
    }
    return 0;
}

uint32_t lookThroughMix(IrInstruction& instruction, int n, IrContext& ctx) {
    IrOperand& source = instruction.operand(n);
    IrInstruction* mix = source.definition;
    const int32_t written = firstWrittenChannel(instruction.operand(0).selector);
    if (mix == nullptr || mix->category() != CATEGORY_MIX || written < 0) return source.selector;
    const uint32_t read = selectorByte(source.selector, static_cast<uint32_t>(written));
    if (read > 3) return source.selector;
    const int s = mixSourceOf(*mix, read);
    if (s == 0) return source.selector;
    const IrOperand& from = mix->operand(s);
    const uint32_t swizzle =
        composeSwizzles(InnerSwizzle{from.selector}, OuterSwizzle{source.selector});
    IrInstruction* target = from.definition;
    composeModifiers(source, from, source);
    relinkSource(instruction, n, target, ctx);
    instruction.operand(n).kind = from.kind;
    instruction.operand(n).number = from.number;
    instruction.operand(n).reg = from.reg;
    releaseIfUnused(mix, ctx);
    return swizzle;
}

void mergeMixIntoMix(IrInstruction& inner, IrInstruction& outer, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    const uint32_t outerMask = outer.operand(0).selector;
    const IrOperand innerSource = inner.operand(1);
    const IrOperand outerSource = outer.operand(1);
    IrInstruction* s = innerSource.definition;

    // The components the outer MIX takes from the inner one, and for those
    // the inner one takes from literals, their words (seen through both
    // MIXes' modifiers).
    bool fromInner[4] = {};
    bool fromLiteral[4] = {};
    uint32_t words[4] = {};
    bool allLiteral = true;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t b = selectorByte(outerSource.selector, i);
        if (!writesComponent(outerMask, i) || b > 3) continue;
        fromInner[i] = true;
        const int k = mixSourceOf(inner, b);
        if (k != 1 || isMixLiteral(s)) {
            uint32_t word = 0;
            if (k != 0 && literalWordAt(inner, k, b, &word)) {
                fromLiteral[i] = true;
                words[i] = applyNegateModifier(outer, 1, applyAbsModifier(outer, 1, word));
                continue;
            }
        }
        allLiteral = false;
    }

    // Components taken from the inner MIX are read afresh below: the
    // outer MIX's later sources stop reading them (they were shadowed).
    for (uint32_t i = 0; i < 4; ++i)
        if (fromInner[i]) clearComponentFrom(outer, 2, i);

    const bool inlineLiteral = s != nullptr && s->isLiteralDeclaration() &&
                               s->encLiteralsEncodable(ctx, innerSource.selector) && allLiteral;
    if (inlineLiteral) {
        // Only literal sources are left: source 1 goes.
        dropReaderUse(&inner, &outer, ctx);
        for (int k = 1; k < outer.srcCount; ++k) outer.operand(k) = outer.operand(k + 1);
        outer.clearOperand(outer.srcCount);
        outer.operand(outer.srcCount).selector = SWIZZLE_NONE;
        --outer.srcCount;
        for (uint32_t i = 0; i < 4; ++i)
            if (fromLiteral[i]) readLiteralAt(outer, i, words[i], ctx);
        releaseIfUnused(&inner, ctx);
        return;
    }

    // Source 1 reads the inner MIX's value source directly (a category
    // 25/26 definition through a copy of its own).
    IrInstruction* target = s;
    if (isDuplicatedCategory(s)) {
        target = duplicatePerUserDefinition(*s, ctx, keepsUseLists(ctx));
        target->operand(0).kind = PER_USER_COPY_KIND;
    }
    Swizzle recomposed = SWIZZLE_NONE;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!fromInner[i] || fromLiteral[i]) continue;
        const uint32_t b = selectorByte(outerSource.selector, i);
        recomposed = withSelectorByte(recomposed, i, selectorByte(innerSource.selector, b));
    }
    if (program.isLinked()) {
        relinkSource(outer, 1, target, ctx);
    } else {
        outer.setOperandDefinitionRaw(1, target, ctx);
        if (target != nullptr) target->addUse(program);
    }
    IrOperand& o = outer.operand(1);
    o.kind = target == s ? innerSource.kind : target->operand(0).kind;
    o.number = target == s ? innerSource.number : target->operand(0).number;
    o.reg = target == s ? innerSource.reg : target->operand(0).reg;
    composeModifiers(o, innerSource, outerSource);
    o.selector = recomposed;
    for (uint32_t i = 0; i < 4; ++i)
        if (fromLiteral[i]) readLiteralAt(outer, i, words[i], ctx);
    if (program.isLinked()) releaseIfUnused(&inner, ctx);
}

// Pushing a MIX through its definition ------------------------------------------------

uint32_t neutralOperandValue(const IrInstruction& definition, int n, uint32_t value) {
    // The value each operand must present (after its modifiers) for the
    // definition to give `value`: one operand carries the value, the others
    // present the opcode's identity. Then the word that presents it.
    const IrInstruction& d = definition;
    uint32_t wanted;
    bool carrier = true;
    switch (d.opcode()) {
        case OP_ADD_V: {
            // value + (-0.0) is value for every value, -0.0 included.
            if (n != 1 && n != 2) return NO_NEUTRAL_VALUE;
            carrier = n == (d.isSourceNegated(1) ? 2 : 1);
            wanted = carrier ? value : SIGN_BIT;
            break;
        }
        case OP_MUL_V:
            if (n != 1 && n != 2) return NO_NEUTRAL_VALUE;
            carrier = n == 1;
            wanted = carrier ? value : FLOAT_ONE;
            break;
        case OP_MULADD_V:
            if (n < 1 || n > 3) return NO_NEUTRAL_VALUE;
            if (d.isSourceNegated(3)) {
                // value * 1.0 + (-0.0)
                carrier = n == 1;
                wanted = n == 1 ? value : n == 2 ? FLOAT_ONE : SIGN_BIT;
            } else {
                // 0.0 * 0.0 + value
                carrier = n == 3;
                wanted = carrier ? value : FLOAT_ZERO;
            }
            break;
        case OP_FRAC_V:
        case OP_MAX_V:
        case OP_MIN_V:
        case OP_MOV:
            if (n < 1 || n > plainSourceCount(d)) return NO_NEUTRAL_VALUE;
            wanted = value;
            break;
        default: return NO_NEUTRAL_VALUE;
    }
    if (d.isSourceAbsolute(n)) {
        // Abs then negate presents a word whose sign is the negate flag: a
        // carried value of the other sign cannot be presented; a filler zero
        // takes that sign (only the sign of a zero result may then differ).
        const bool signDiffers = ((wanted & SIGN_BIT) != 0) != d.isSourceNegated(n);
        if (signDiffers && (carrier || !isZeroWord(wanted))) return NO_NEUTRAL_VALUE;
        return wanted & ~SIGN_BIT;
    }
    return d.isSourceNegated(n) ? (wanted ^ SIGN_BIT) : wanted;
}

bool signRuleAllowsMixPush(const IrInstruction& definition) {
    const bool n1 = definition.isSourceNegated(1);
    const bool n2 = definition.isSourceNegated(2);
    switch (definition.opcode()) {
        case OP_ADD_V: return !(n1 && n2);
        case OP_MUL_V: return n1 == n2;
        case OP_MULADD_V: return n1 == n2 || !definition.isSourceNegated(3);
        default: return false;
    }
}

bool canPushMixThroughDefinition(IrInstruction& mix, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    if (mix.category() != CATEGORY_MIX || mix.srcCount < 1) return false;
    const IrOperand& source = mix.operand(1);
    IrInstruction* d = source.definition;
    if (d == nullptr || isMixLiteral(d)) return false;
    if (!isPushableOpcode(d->opcode()) && !isDuplicatedCategory(*d)) return false;
    if (plainSourceCount(*d) + mixCount(program) >= mixLimit(ctx)) return false;
    // D is rewritten in place: no other reader may see it change, and its
    // result must be an ordinary register value.
    if (!d->hasSingleUse(program) || (d->flags[0] & (INSTR_OUTPUT_WRITE | INSTR_KEEP)) != 0 ||
        d->hasConstantWriteComponent() || source.negated() || source.absolute())
        return false;

    const uint32_t mixMask = mix.operand(0).selector;
    const uint32_t dMask = d->operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint8_t byte = selectorByte(mixMask, c);
        if (byte != MASK_WRITTEN && byte != MASK_SKIPPED) return false;
    }
    // Every component D computes is read by the MIX.
    for (uint32_t b = 0; b < 4; ++b) {
        if (!writesComponent(dMask, b)) continue;
        bool read = false;
        for (uint32_t k = 0; k < 4; ++k)
            read |= writesComponent(mixMask, k) && selectorByte(source.selector, k) == b;
        if (!read) return false;
    }
    // The literal words the MIX takes, and the components it takes from D.
    bool allZero = true;
    uint32_t literals[4] = {};
    bool isLiteral[4] = {};
    for (uint32_t k = 0; k < 4; ++k) {
        if (!writesComponent(mixMask, k)) continue;
        const uint32_t b = selectorByte(source.selector, k);
        if (b == SWIZZLE_UNUSED) {
            if (!mixLiteralWord(mix, k, &literals[k])) return false;
            isLiteral[k] = true;
            allZero &= isZeroWord(literals[k]);
            continue;
        }
        if (b > 3) return false;
        // A component D leaves to its previous value stays in place.
        if (!writesComponent(dMask, b) && (!d->hasPreviousValue() || b != k)) return false;
    }
    if (isDuplicatedCategory(*d)) expandModifierOpcode(*d, ctx);
    if (!isPushableOpcode(d->opcode())) return false;
    if (!allZero && (!signRuleAllowsMixPush(*d) || hasSaturateOrShift(*d))) return false;
    // D's operands must read every component D computes, and each literal
    // must have operand values that give it.
    const int sources = plainSourceCount(*d);
    for (int i = 1; i <= sources; ++i) {
        for (uint32_t b = 0; b < 4; ++b)
            if (writesComponent(dMask, b) && selectorByte(d->operand(i).selector, b) > 3)
                return false;
        for (uint32_t k = 0; k < 4; ++k)
            if (isLiteral[k] && neutralOperandValue(*d, i, literals[k]) == NO_NEUTRAL_VALUE)
                return false;
    }
    return true;
}

IrInstruction* pushMixThroughDefinition(IrInstruction& mix, IrContext& ctx) {
    if (!canPushMixThroughDefinition(mix, ctx)) return nullptr;
    IrProgram& program = *ctx.program;
    IrInstruction* d = mix.operand(1).definition;
    d->addUse(program);

    uint32_t mask = mix.operand(0).selector;
    Swizzle taken = mix.operand(1).selector;
    const uint32_t dMask = d->operand(0).selector;
    uint32_t literals[4] = {};
    bool isLiteral[4] = {};
    for (uint32_t k = 0; k < 4; ++k) {
        if (!writesComponent(mask, k)) continue;
        const uint32_t b = selectorByte(taken, k);
        if (b == SWIZZLE_UNUSED) {
            isLiteral[k] = mixLiteralWord(mix, k, &literals[k]);
        } else if (!writesComponent(dMask, b)) {
            // D's previous value supplies it where it stands.
            mask = withSelectorByte(mask, k, MASK_SKIPPED);
            taken = withSelectorByte(taken, k, SWIZZLE_UNUSED);
        }
    }

    const int sources = plainSourceCount(*d);
    IrInstruction* mixes[8] = {};
    for (int i = 1; i <= sources && i <= 8; ++i) {
        IrOperand& o = d->operand(i);
        IrInstruction* definition = o.definition;
        IrInstruction* n = newMix(mask, definition, ctx);
        n->srcCount = 1;
        n->perChannel[0] = MIX_SINGLE_SOURCE_WORD;
        n->operand(1).kind = o.kind;
        n->operand(1).number = o.number;
        n->operand(1).reg = o.reg;
        Swizzle selectors = SWIZZLE_NONE;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t b = selectorByte(taken, k);
            if (writesComponent(mask, k) && b <= 3)
                selectors = withSelectorByte(selectors, k, selectorByte(o.selector, b));
        }
        n->operand(1).selector = selectors;
        if (definition != nullptr) n->flags[0] |= definition->flags[0] & INSTR_NEEDED;
        d->owner->insertInstructionBefore(d, n);
        n->flags[0] |= INSTR_LIVE;
        if (definition != nullptr && definition->category() == CATEGORY_MIX)
            mergeMixIntoMix(*definition, *n, ctx);
        // D's source i reads the new MIX, its modifiers kept.
        relinkSource(*d, i, n, ctx);
        releaseIfUnused(definition, ctx);
        o.kind = REGTYPE_MIX;
        o.number = n->id;
        o.reg = nullptr;
        mixes[i - 1] = n;
    }

    for (uint32_t j = 0; j < 4; ++j) {
        if (!isLiteral[j]) continue;
        for (int l = 1; l <= sources && l <= 8; ++l) {
            const uint32_t w = neutralOperandValue(*d, l, literals[j]);
            clearComponentFrom(*mixes[l - 1], 1, j);
            readLiteralAt(*mixes[l - 1], j, w, ctx);
        }
    }

    d->operand(0).selector = mask;
    Swizzle identity = SWIZZLE_IDENTITY;
    for (uint32_t k = 0; k < 4; ++k)
        if (!writesComponent(mask, k)) identity = withSelectorByte(identity, k, SWIZZLE_UNUSED);
    for (int i = 1; i <= sources; ++i) d->operand(i).selector = identity;

    // A MIX that keeps other readers reads D's new value where it stands.
    const uint32_t mixMask = mix.operand(0).selector;
    Swizzle through = SWIZZLE_IDENTITY;
    for (uint32_t k = 0; k < 4; ++k)
        if (!writesComponent(mixMask, k)) through = withSelectorByte(through, k, SWIZZLE_UNUSED);
    mix.operand(1).selector = through;
    mix.dropUseAndRemoveIfUnused(ctx);
    return d;
}

// Opcode rewrites --------------------------------------------------------------------------

void expandModifierOpcode(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    if (opcode != OP_DUP1 && opcode != OP_DUP2 && opcode != OP_DUP2B && opcode != OP_DUP1B) return;
    const bool previous = instruction.hasPreviousValue();
    IrOperand previousOperand{};
    if (previous) previousOperand = instruction.operand(instruction.srcCount);
    const int sources = plainSourceCount(instruction);
    instruction.flags[0] = INSTR_LIVE | (previous ? INSTR_PREVIOUS_VALUE : 0);
    instruction.flags[1] = 0;
    instruction.operand(0).kind = REGTYPE_R;
    instruction.operand(0).number = instruction.id;
    auto literalAt = [&](int i, uint32_t word) {
        for (int k = instruction.operandCount(); k <= i; ++k)
            instruction.setOperandDefinitionRaw(k, nullptr, ctx);
        instruction.clearOperand(i);
        instruction.operand(i).selector = SWIZZLE_IDENTITY;
        const float f = floatOfWord(word);
        const float values[4] = {f, f, f, f};
        setFloatLiteralOperand(instruction, ctx, i, values);
    };
    switch (opcode) {
        case OP_DUP1:
            instruction.descriptor = OpcodeTable::lookup(OP_MULADD_V, ctx);
            instruction.operand(1).setFlags(OPERAND_NEGATE, !instruction.operand(1).negated());
            literalAt(2, FLOAT_ONE);
            literalAt(3, FLOAT_HALF);
            instruction.srcCount = 3;
            instruction.outputShift += 1;
            break;
        case OP_DUP2:
        case OP_DUP2B:
            instruction.descriptor = OpcodeTable::lookup(OP_ADD_V, ctx);
            if (opcode == OP_DUP2)
                instruction.operand(2).setFlags(OPERAND_NEGATE, !instruction.operand(2).negated());
            instruction.srcCount = sources;
            break;
        case OP_DUP1B:
            instruction.descriptor = OpcodeTable::lookup(OP_ADD_V, ctx);
            instruction.operand(1).setFlags(OPERAND_NEGATE, !instruction.operand(1).negated());
            literalAt(2, FLOAT_ONE);
            instruction.srcCount = 2;
            break;
        default: break;
    }
    if (previous) {
        const int last = instruction.srcCount + 1;
        for (int k = instruction.operandCount(); k <= last; ++k)
            instruction.setOperandDefinitionRaw(k, nullptr, ctx);
        instruction.operand(last) = previousOperand;
        instruction.srcCount = last;
    }
}

void overwriteWithInstruction(IrInstruction& instruction, IrInstruction& other, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    // The instruction's own sources give their uses back first; they are
    // released once the copy reads what it needs.
    IrInstruction* old[16] = {};
    const int oldCount = instruction.srcCount < 16 ? instruction.srcCount : 16;
    for (int i = 1; i <= instruction.srcCount; ++i) {
        IrInstruction* d = instruction.operand(i).definition;
        dropReaderUse(d, &instruction, ctx);
        if (i <= 16) old[i - 1] = d;
    }
    const int32_t count = instruction.useCount(program);
    const uint32_t live = instruction.flags[0] & INSTR_LIVE;
    instruction.copyFrom(other, ctx);
    instruction.useCountRaw = program.useCountBase + count;
    instruction.flags[0] = (instruction.flags[0] & ~INSTR_LIVE) | live;
    instruction.operand(0).kind = REGTYPE_R;
    instruction.operand(0).number = instruction.id;
    for (int i = 1; i <= instruction.srcCount; ++i)
        addReaderUse(instruction.operand(i).definition, &instruction, ctx);
    if ((other.flags[0] & INSTR_KEEP) == 0 && other.isLive()) {
        for (int i = 1; i <= other.srcCount; ++i)
            dropReaderUse(other.operand(i).definition, &other, ctx);
        other.removeKeepingUseCounts(ctx);
        for (int i = 1; i <= other.srcCount; ++i) releaseIfUnused(other.operand(i).definition, ctx);
    }
    for (int i = 0; i < oldCount; ++i) releaseIfUnused(old[i], ctx);
}

bool retargetOpcodeWithSwizzles(IrInstruction& instruction, int s1, int s2, int s3, bool toSubtract,
                                IrContext& ctx) {
    const uint32_t target =
        toSubtract ? static_cast<uint32_t>(OP_SUB_S) : opcodeCounterpart(instruction.opcode(), ctx);
    if (target == 0) return false;
    instruction.changeOpcode(target, ctx);
    if (toSubtract) {
        IrOperand& o = instruction.operand(2);
        o.setFlags(OPERAND_NEGATE, !o.negated());
    }
    const int components[3] = {s1, s2, s3};
    const int sources = plainSourceCount(instruction);
    for (int i = 1; i <= sources && i <= 3; ++i) {
        const int c = components[i - 1];
        if (c >= 0 && c <= 3) instruction.operand(i).selector = REPLICATE_SWIZZLES[c];
    }
    return true;
}

bool retargetOpcode(IrInstruction& instruction, IrContext& ctx) {
    const uint32_t opcode = instruction.opcode();
    const uint32_t target = opcodeCounterpart(opcode, ctx);
    if (target == 0) return false;
    instruction.changeOpcode(target, ctx);
    const int sources = plainSourceCount(instruction);
    for (int i = 1; i <= sources && i <= 3; ++i)
        instruction.operand(i).selector = fillUnusedWithFirst(instruction.operand(i).selector);
    if (opcode != OP_SUB_S && opcode != OP_SUB_PREV_S) return false;
    IrOperand& o = instruction.operand(2);
    o.setFlags(OPERAND_NEGATE, !o.negated());
    return true;
}

bool convertSelectToConditionalMove(IrInstruction& select, int kept, IrContext& ctx) {
    const uint32_t opcode = select.opcode();
    if ((opcode != OP_CNDE_V && opcode != OP_CNDGTE_V && opcode != OP_CNDGT_V) ||
        (kept != 2 && kept != 3))
        return false;
    const IrOperand keptArm = select.operand(kept);
    const uint32_t mask = select.operand(0).selector;
    // The kept value is the move's destination register itself: it must be
    // the arm's value as it stands, component for component.
    if (keptArm.negated() || keptArm.absolute() || keptArm.definition == nullptr) return false;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t s = selectorByte(keptArm.selector, c);
        if (writesComponent(mask, c) && s != c) return false;
    }
    IrInstruction* previous = nullptr;
    if (select.hasPreviousValue()) {
        previous = select.operand(select.srcCount).definition;
        if (previous != keptArm.definition) return false;
    }

    uint32_t target = 0;
    bool flip = false;
    switch (opcode) {
        case OP_CNDE_V: target = kept == 3 ? OP_171 : OP_174; break;
        case OP_CNDGTE_V:
            target = kept == 3 ? OP_172 : OP_173;
            flip = kept == 2;
            break;
        default:
            target = kept == 3 ? OP_173 : OP_172;
            flip = kept == 2;
            break;
    }
    const IrOperand condition = select.operand(1);
    const IrOperand moved = select.operand(kept == 3 ? 2 : 3);
    // With a previous value, its use and the kept arm's are one use now.
    if (previous != nullptr) dropReaderUse(previous, &select, ctx);
    for (int i = 1; i <= select.srcCount; ++i) {
        select.clearOperand(i);
        select.operand(i).selector = SWIZZLE_NONE;
    }
    select.flags[0] &= ~INSTR_PREVIOUS_VALUE;
    select.descriptor = OpcodeTable::lookup(target, ctx);
    select.operand(1) = condition;
    if (flip) select.operand(1).setFlags(OPERAND_NEGATE, !condition.negated());
    select.operand(2) = moved;
    select.srcCount = 2;
    const int k = select.appendSource(keptArm.definition, ctx);
    IrOperand& o = select.operand(k);
    o.kind = keptArm.kind;
    o.number = keptArm.number;
    o.reg = keptArm.reg;
    o.selector = SWIZZLE_IDENTITY;
    return true;
}

bool rewriteCompareByKind(IrInstruction& condition, IrContext& ctx) {
    if (condition.opcode() != OP_IF_CMP) return false;
    uint32_t target;
    bool swap = false;
    switch (condition.perChannel[0]) {
        case 0: target = OP_SETE_V; break;
        case 1: target = OP_SETNE_V; break;
        case 2: target = OP_SETGT_V; break;
        case 3: target = OP_SETGTE_V; break;
        case 4:
            target = OP_SETGT_V;
            swap = true;
            break;
        case 5:
            target = OP_SETGTE_V;
            swap = true;
            break;
        case 6: target = OP_205; break;
        case 7: target = OP_210; break;
        default: return false;
    }
    Block* block = condition.owner;
    if (block != nullptr && block->isIfHeader()) {
        IfHeaderBlock* header = static_cast<IfHeaderBlock*>(block);
        if (header->condition == &condition) header->condition = nullptr;
    }
    condition.detach();
    countTransform(ctx.program, COUNT_COMPARE_REWRITTEN);
    const IrOperand first = condition.operand(swap ? 2 : 1);
    const IrOperand second = condition.operand(swap ? 1 : 2);
    IrInstruction* set = condition.reinitialise(target, ctx);
    set->flags[0] &= ~INSTR_LIVE;
    IrOperand& d = set->operand(0);
    d.kind = REGTYPE_R;
    d.number = set->id;
    d.selector = WRITE_MASK_X;
    set->operand(1) = first;
    set->operand(2) = second;
    set->srcCount = 2;
    return true;
}

void convertToSelectOrMove(IrInstruction& phi, IrInstruction* condition, uint32_t swizzle,
                           IrContext& ctx) {
    IrProgram& program = *ctx.program;
    const IrOperand destination = phi.operand(0);
    const IrOperand first = phi.operand(1);
    const IrOperand second = phi.operand(2);
    const uint32_t needed = phi.flags[0] & INSTR_NEEDED;
    if (phi.owner != nullptr && phi.isLive()) phi.detach();
    phi.unlink();

    const uint32_t component = swizzle & 0xFF;
    uint32_t word = 0;
    const bool known = condition != nullptr && condition->isLiteralDeclaration() &&
                       readLiteralComponent(condition, component, &word);
    IrInstruction* in;
    if (known) {
        countTransform(ctx.program, COUNT_PHI_TO_MOVE);
        const bool takeFirst = !isZeroWord(word);
        const IrOperand& taken = takeFirst ? first : second;
        const IrOperand& dropped = takeFirst ? second : first;
        in = phi.reinitialise(OP_MOV, ctx);
        in->operand(1) = taken;
        in->srcCount = 1;
        dropReaderUse(dropped.definition, in, ctx);
        releaseIfUnused(dropped.definition, ctx);
    } else {
        countTransform(ctx.program, COUNT_PHI_TO_SELECT);
        in = phi.reinitialise(OP_CNDE_V, ctx);
        in->operand(2) = second;
        in->operand(3) = first;
        in->srcCount = 3;
        in->setOperandDefinitionRaw(1, nullptr, ctx);
        addReaderUse(condition, in, ctx);
        IrOperand& c = in->operand(1);
        c.definition = condition;
        if (condition != nullptr) {
            c.kind = condition->operand(0).kind;
            c.number = condition->operand(0).number;
            c.reg = condition->operand(0).reg;
        }
        c.selector = swizzle;
    }
    (void)program;
    in->operand(0) = destination;
    in->flags[0] = (in->flags[0] & ~INSTR_LIVE) | needed;
}

}  // namespace zel
