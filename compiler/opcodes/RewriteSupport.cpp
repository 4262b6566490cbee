// Rewrite support shared by the opcode rules and the simplifier.
//
// Small operations on linked-form instructions: compare kinds and their
// evaluation on float words, operand modifiers and output shifts applied to
// constant words, output-shift sinking, operand swaps, conversion to a move,
// per-user copies of duplicated definitions, value equivalence and the
// measuring of same-opcode chains.
//
// Requires: the IR in linked form (use lists optional; when the program
// keeps them every relink keeps them too). Changes: only the instructions an
// operation names and the use counts of their sources.
#include "compiler/opcodes/RewriteSupport.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/SelectorRules.h"

namespace zel {

namespace {

// Instruction flag of a chain member whose source-2 chain is the deeper one.
constexpr uint32_t INSTR_DEEPER_SOURCE_2 = 0x4000;
// The deepest level the chain measure descends to.
constexpr int MAX_MEASURED_CHAIN_DEPTH = 1024;

// The scale table of output-shift codes -3..3.
constexpr uint32_t SHIFT_SCALES[7] = {0x3E000000u, FLOAT_QUARTER, FLOAT_HALF, FLOAT_ONE,
                                      FLOAT_TWO,   0x40800000u,   0x41000000u};

}  // namespace

// Linking and releasing ------------------------------------------------------------

bool keepsUseLists(const IrContext& ctx) {
    return ctx.program != nullptr && ctx.program->keepsUseLists();
}

void addReaderUse(IrInstruction* definition, IrInstruction* user, IrContext& ctx) {
    if (definition == nullptr) return;
    if (keepsUseLists(ctx)) {
        if (definition->uses == nullptr) definition->uses = IrInstruction::newUseList(ctx);
        definition->uses->push(user);
    }
    definition->addUse(*ctx.program);
}

// Takes back one read: removes a single list entry of the user and drops one use. The definition
// is not removed here, even when no use is left; convertToMove calls releaseIfUnused afterwards
// for that.
void dropReaderUse(IrInstruction* definition, IrInstruction* user, IrContext& ctx) {
    if (definition == nullptr) return;
    if (keepsUseLists(ctx) && definition->uses != nullptr) definition->uses->removeFirst(user);
    definition->dropUse();
}

// Needs a program. Points source i at another definition, or at none. With use lists
// setOperandDefinition does the bookkeeping; without them the use is moved by hand below, and the
// old link has to be read before it is overwritten.
void relinkSource(IrInstruction& instruction, int i, IrInstruction* definition, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    if (program.keepsUseLists()) {
        instruction.setOperandDefinition(i, definition, true, ctx);
        return;
    }
    if (IrInstruction* old = instruction.operand(i).definition) old->dropUse();
    instruction.setOperandDefinitionRaw(i, definition, ctx);
    if (definition != nullptr) definition->addUse(program);
}

// Both modifier flags are written either way, set or cleared, so no abs or negate of the former
// source carries over to the new one.
void setSourceOperand(IrInstruction& instruction, int i, IrInstruction* definition,
                      uint32_t swizzle, bool abs, bool negate, IrContext& ctx) {
    relinkSource(instruction, i, definition, ctx);
    IrOperand& o = instruction.operand(i);
    o.selector = swizzle;
    o.setFlags(OPERAND_ABS, abs);
    o.setFlags(OPERAND_NEGATE, negate);
}

bool targetAcceptsSource(const IrInstruction& instruction, int i, const IrInstruction* definition,
                         const IrContext& ctx) {
    return ctx.target == nullptr ||
           ctx.target->acceptsSourceReplacement(instruction, i, definition);
}

void releaseIfUnused(IrInstruction* definition, IrContext& ctx) {
    if (definition != nullptr && definition->isLive()) definition->removeIfUnused(ctx, false);
}

void moveInstructionBefore(IrInstruction& instruction, IrInstruction& position) {
    instruction.unlink();
    position.owner->insertInstructionBefore(&position, &instruction);
    instruction.flags[0] |= INSTR_LIVE;
}

IrInstruction* operandDefinerOr(const IrInstruction* user, int n, IrInstruction* fallback) {
    return user != nullptr ? user->operandDefinition(n) : fallback;
}

// Splits the definition in two: a clone computes the value, and the definition's own record is
// made into a move that reads the clone. The move keeps the old id, use count, reader list and
// register number, so it takes the definition's place for its readers. Returns the move, or null
// with nothing changed when the definition is in no block or there is no program.
IrInstruction* insertCopyBetween(IrInstruction* user, int n, IrInstruction& definition,
                                 IrContext& ctx) {
    Block* block = definition.owner;
    if (block == nullptr || ctx.program == nullptr) return nullptr;
    IrProgram& program = *ctx.program;
    IrInstruction* copy = IrInstruction::clone(definition, ctx, false);
    block->insertInstructionBefore(&definition, copy);
    // The clone reads the definition's sources from now on.
    if (keepsUseLists(ctx)) {
        for (int i = 1; i <= copy->srcCount; ++i) {
            IrInstruction* source = copy->operand(i).definition;
            if (source == nullptr || source->uses == nullptr) continue;
            // One entry is exchanged per operand, so a source read twice, with the list
            // [definition, definition], has its first entry replaced in one pass and the second in
            // the next.
            const int32_t k = source->uses->indexOf(&definition);
            if (k >= 0) source->uses->set(static_cast<uint32_t>(k), copy);
        }
    }

    // Number, reader list, id and use count are taken first, because the record that holds them is
    // about to be reinitialised.
    const int32_t number = definition.operand(0).number;
    IrPtrVector* const readers = definition.uses;
    SavedIdAndUseCount saved;
    definition.saveIdAndUseCount(saved, 3);
    definition.detach();
    IrInstruction* move = IrInstruction::init(&definition, OP_MOV, ctx);
    move->restoreIdAndUseCount(saved);
    if (readers != nullptr) move->uses = readers;
    IrOperand& d = move->operand(0);
    d.kind = REGTYPE_R;
    d.number = number;
    d.selector = copy->operand(0).selector;
    IrOperand& s = move->operand(1);
    s.kind = copy->operand(0).kind;
    s.number = copy->operand(0).number;
    s.definition = copy;
    s.selector = SWIZZLE_IDENTITY;
    // Raw counts are offset by useCountBase: the base itself means no use, so base + 1 records the
    // move as the clone's one reader.
    copy->useCountRaw = program.useCountBase + 1;
    if (copy->uses != nullptr) copy->uses->push(move);
    block->insertInstructionAfter(copy, move);
    clearUnwrittenSourcePositions(*move);

    if (user != nullptr && n >= 1 && n <= user->srcCount) {
        IrOperand& o = user->operand(n);
        o.definition = move;
        o.kind = d.kind;
        o.number = d.number;
        move->flags[0] |= user->flags[0] & INSTR_NEEDED;
    }
    return move;
}

// Small predicates ------------------------------------------------------------------

bool isDuplicatedCategory(const IrInstruction& instruction) {
    const uint32_t c = instruction.category();
    return c == 25 || c == 26;
}

bool isMarkedNeeded(const IrInstruction& instruction) {
    return (instruction.flags[0] & INSTR_NEEDED) != 0;
}

bool hasSaturateOrShift(const IrInstruction& instruction) {
    return instruction.saturate != 0 || instruction.outputShift != 0;
}

// Fails on null, on a non-literal, on an undefined component and on a selector byte above 3, which
// names no component; *word is then left as it was.
bool readLiteralComponent(const IrInstruction* declaration, uint32_t component, uint32_t* word) {
    if (declaration == nullptr || !declaration->isLiteralDeclaration() || component > 3 ||
        !declaration->isLiteralComponentDefined(static_cast<int>(component)))
        return false;
    *word = declaration->literalValue(static_cast<int>(component));
    return true;
}

// Compare kinds ------------------------------------------------------------------

int compareKindOf(const IrInstruction& instruction) {
    // The kind follows from the opcode alone except for the three IF opcodes, which carry it in
    // perChannel[0]. The other cases yield only equal, not equal, greater, and greater or equal;
    // an opcode not listed gives COMPARE_NONE.
    switch (instruction.opcode()) {
        case OP_IF_CMP:
        case OP_IF:
        case OP_IF_REG: return static_cast<int>(instruction.perChannel[0]);
        case OP_KILLE_V: return COMPARE_EQUAL;
        case OP_KILLGT_V: return COMPARE_GREATER;
        case OP_KILLGTE_V: return COMPARE_GREATER_EQUAL;
        case OP_KILLNE_V: return COMPARE_NOT_EQUAL;
        case OP_CNDE_V: return COMPARE_EQUAL;
        case OP_CNDGTE_V: return COMPARE_GREATER_EQUAL;
        case OP_CNDGT_V: return COMPARE_GREATER;
        case OP_SETE_V:
        case OP_SETE_S:
        case OP_ISETE:
        case OP_205:
        case OP_221: return COMPARE_EQUAL;
        case OP_SETGT_V:
        case OP_SETGT_S:
        case OP_ISETGT:
        case OP_206:
        case OP_208:
        case OP_211:
        case OP_213: return COMPARE_GREATER;
        case OP_SETGTE_V:
        case OP_SETGTE_S:
        case OP_ISETGTE:
        case OP_207:
        case OP_209:
        case OP_212:
        case OP_214: return COMPARE_GREATER_EQUAL;
        case OP_SETNE_V:
        case OP_SETNE_S:
        case OP_ISETNE:
        case OP_210:
        case OP_222: return COMPARE_NOT_EQUAL;
        default: return COMPARE_NONE;
    }
}

bool isIntegerCompareOpcode(uint32_t opcode) {
    // The ranges rely on the order of the opcode ids; an id inserted inside one of them would be
    // treated as an integer compare.
    return (opcode >= OP_SETE_S && opcode <= OP_SETNE_S) ||
           (opcode >= OP_ISETE && opcode <= OP_ISETNE) || (opcode >= OP_205 && opcode <= OP_214) ||
           opcode == OP_221 || opcode == OP_222;
}

// The words 0x80000000 and 0 are equal for COMPARE_EQUAL, as -0.0 and +0.0, but differ for
// COMPARE_EQUAL_INT, which compares the bits. A NaN makes COMPARE_NOT_EQUAL true and the other
// float kinds false. A kind not listed gives false.
bool evaluateCompareKind(int kind, uint32_t a, uint32_t b) {
    const float x = floatOfWord(a);
    const float y = floatOfWord(b);
    switch (kind) {
        case COMPARE_EQUAL: return x == y;
        case COMPARE_NOT_EQUAL: return x != y;
        case COMPARE_GREATER: return x > y;
        case COMPARE_GREATER_EQUAL: return x >= y;
        case COMPARE_LESS: return x < y;
        case COMPARE_LESS_EQUAL: return x <= y;
        case COMPARE_EQUAL_INT: return a == b;
        case COMPARE_NOT_EQUAL_INT: return a != b;
        default: return false;
    }
}

// Integer opcodes order their words as signed: 0xFFFFFFFF is -1 and so not greater than 0. The
// other opcodes go through the float rules of evaluateCompareKind.
bool evaluateCompare(const IrInstruction& instruction, uint32_t a, uint32_t b) {
    const int kind = compareKindOf(instruction);
    if (!isIntegerCompareOpcode(instruction.opcode())) return evaluateCompareKind(kind, a, b);
    const auto sa = static_cast<int32_t>(a);
    const auto sb = static_cast<int32_t>(b);
    switch (kind) {
        case COMPARE_EQUAL: return a == b;
        case COMPARE_NOT_EQUAL: return a != b;
        case COMPARE_GREATER: return sa > sb;
        case COMPARE_GREATER_EQUAL: return sa >= sb;
        case COMPARE_LESS: return sa < sb;
        case COMPARE_LESS_EQUAL: return sa <= sb;
        default: return false;
    }
}

// Modifiers and output shifts on constant words ------------------------------------

uint32_t applyAbsModifier(const IrInstruction& instruction, int n, uint32_t value) {
    return instruction.operand(n).absolute() ? (value & ~SIGN_BIT) : value;
}

// A source with both modifiers needs applyAbsModifier first, the order sourceIsFloatConstant uses:
// -2.0 becomes 2.0 and then -2.0. Negating first would end at 2.0 and lose the negation.
uint32_t applyNegateModifier(const IrInstruction& instruction, int n, uint32_t value) {
    return instruction.operand(n).negated() ? (value ^ SIGN_BIT) : value;
}

// Shift code 0 returns the word bit for bit, without float arithmetic. Code -1 scales by 0.5 and
// turns 3.0 into 1.5.
uint32_t applyOutputShift(const IrInstruction& instruction, uint32_t value) {
    if (instruction.outputShift == 0) return value;
    return wordOfFloat(floatOfWord(value) * floatOfWord(outputShiftScale(instruction.outputShift)));
}

uint32_t applySaturate(const IrInstruction& instruction, uint32_t value) {
    if (instruction.saturate == 0) return value;
    const float f = floatOfWord(value);
    if (f > 1.0f) return FLOAT_ONE;
    if (f >= 0.0f) return value;  // keeps +0.0 and -0.0 as they are
    return 0;                     // below 0.0, and NaN
}

uint32_t outputShiftScale(int code) {
    // A code outside -3..3 is no shift the hardware has; it scales by 1.0.
    if (code < -3 || code > 3) return FLOAT_ONE;
    // Code -3 picks entry 0 (0.125), code 0 entry 3 (1.0) and code 3 entry 6 (8.0).
    return SHIFT_SCALES[code + 3];
}

// The reverse of outputShiftScale. Only an exact match counts: 4.0 is found at k = 5 and gives
// code 2, while 3.0 and -2.0 fail. *code is written only on success.
bool tryOutputShiftCode(uint32_t value, int* code) {
    if (isNaNWord(value)) return false;
    const double v = static_cast<double>(floatOfWord(value));
    static constexpr double SCALES[7] = {0.125, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0};
    for (int k = 0; k < 7; ++k) {
        if (v == SCALES[k]) {
            *code = k - 3;
            return true;
        }
    }
    return false;
}

bool isOutputShiftScale(uint32_t value) {
    int code = 0;
    return tryOutputShiftCode(value, &code);
}

// Zero is the answer both for 1.0 and for a value that is no scale; isOutputShiftScale tells them
// apart.
int outputShiftCodeOf(uint32_t value) {
    int code = 0;
    return tryOutputShiftCode(value, &code) ? code : 0;
}

// Operand swaps and moves --------------------------------------------------------------

void swapSourceOperands(IrInstruction& instruction, int i, int j, IrContext& ctx) {
    // Whole operand records change places, with selector, modifiers and link. The same instruction
    // reads both before and after, so use counts and use lists need no update.
    if (i == j) return;
    // Make sure both slots exist before swapping whole records.
    const int highest = i > j ? i : j;
    for (int k = instruction.operandCount(); k <= highest; ++k)
        instruction.setOperandDefinitionRaw(k, nullptr, ctx);
    IrOperand& a = instruction.operand(i);
    IrOperand& b = instruction.operand(j);
    const IrOperand saved = a;
    a = b;
    b = saved;
}

// Turns the instruction in place into a move of its source n. A previous value, held in the last
// source, becomes source 2. With four sources, the last being the previous value, and n = 2,
// sources 1 and 3 are released, old source 2 becomes source 1 and old source 4 becomes source 2.
// Saturate, output shift and the destination are not touched.
void convertToMove(IrInstruction& instruction, int n, bool keepOthers, IrContext& ctx) {
    const bool hadPrevious = instruction.hasPreviousValue();
    const int last = hadPrevious ? instruction.srcCount - 1 : instruction.srcCount;
    // The previous value itself cannot be chosen as the moved source; an n out of range leaves the
    // instruction as it is.
    if (n < 1 || n > last) return;
    IrOperand previous{};
    if (hadPrevious) previous = instruction.operand(instruction.srcCount);
    const IrOperand kept = instruction.operand(n);
    // The other sources give their uses back (unless the caller keeps them
    // to hand on); a definition left without a use goes. The kept source's
    // use stays, so it never goes here, and a definition read twice goes
    // with its last use.
    if (!keepOthers) {
        for (int i = 1; i <= last; ++i) {
            if (i == n) continue;
            IrInstruction* d = instruction.operand(i).definition;
            dropReaderUse(d, &instruction, ctx);
            releaseIfUnused(d, ctx);
        }
    }
    for (int i = 1; i <= instruction.srcCount; ++i) instruction.clearOperand(i);
    instruction.descriptor = OpcodeTable::lookup(OP_MOV, ctx);
    instruction.operand(1) = kept;
    instruction.srcCount = 1;
    if (hadPrevious) {
        instruction.operand(2) = previous;
        instruction.srcCount = 2;
    }
}

// Per-user definitions and equivalence ------------------------------------------------

IrInstruction* duplicatePerUserDefinition(IrInstruction& definition, IrContext& ctx,
                                          bool withUseList) {
    if (!isDuplicatedCategory(definition)) return &definition;
    IrProgram& program = *ctx.program;
    IrInstruction* copy = IrInstruction::clone(definition, ctx, false);
    // The copy gets a register number of its own, taken from its id, and starts with no use: the
    // caller has to link its user and add that use.
    copy->operand(0).number = copy->id;
    copy->useCountRaw = program.useCountBase;
    copy->uses = withUseList ? IrInstruction::newUseList(ctx) : nullptr;
    if (definition.owner != nullptr) {
        definition.owner->insertInstructionBefore(&definition, copy);
        copy->flags[0] |= INSTR_LIVE;
    }
    // The copy is one more reader of its sources, so each gets one more use, and a list entry only
    // when the caller asked for lists.
    for (int i = 1; i <= copy->srcCount; ++i) {
        IrInstruction* d = copy->operand(i).definition;
        if (d == nullptr) continue;
        if (withUseList) {
            if (d->uses == nullptr) d->uses = IrInstruction::newUseList(ctx);
            d->uses->push(copy);
        }
        d->addUse(program);
    }
    return copy;
}

// Compares opcode, source count and the definitions of the first two sources. Swizzles, masks and
// modifiers are not looked at, so a caller that depends on them must check or merge them itself.
bool equalModifierInstructions(const IrInstruction* a, const IrInstruction* b) {
    if (a == nullptr || b == nullptr) return false;
    if (!isDuplicatedCategory(*a) || !isDuplicatedCategory(*b)) return false;
    if (a->opcode() != b->opcode() || a->srcCount != b->srcCount) return false;
    if (a->operand(1).definition != b->operand(1).definition) return false;
    return a->srcCount < 2 || a->operand(2).definition == b->operand(2).definition;
}

bool areEquivalentInstructions(const IrInstruction* a, const IrInstruction* b) {
    return a == b || equalModifierInstructions(a, b);
}

// Predicates -------------------------------------------------------------------------

bool hasNoModifiers(const IrInstruction& instruction) {
    for (int i = 1; i <= instruction.srcCount; ++i)
        if (instruction.hasSourceModifier(i)) return false;
    if (hasSaturateOrShift(instruction)) return false;
    if (instruction.hasConstantWriteComponent()) return false;
    return instruction.operandRelativeMode(0) == 0;
}

// Beyond hasNoModifiers this rules out a move whose result is also an output, that merges with a
// previous value, or that writes the registers writesSrOrSbi tests for.
bool isBareMove(const IrInstruction& instruction) {
    return instruction.category() == 21 && hasNoModifiers(instruction) &&
           (instruction.flags[0] & INSTR_OUTPUT_WRITE) == 0 && !instruction.hasPreviousValue() &&
           !instruction.writesSrOrSbi();
}

// True when each component the instruction writes reads the given word from a literal. Position p
// of the write mask pairs with position p of the source swizzle, so unwritten positions may select
// anything.
bool sourceIsIntConstant(const IrInstruction& instruction, int i, uint32_t value) {
    if (i < 1 || i > instruction.srcCount) return false;
    const IrOperand& o = instruction.operand(i);
    const IrInstruction* d = o.definition;
    if (d == nullptr || !d->isLiteralDeclaration()) return false;
    // A modifier changes the word read; such a source reads no constant.
    if (o.negated() || o.absolute()) return false;
    const uint32_t mask = instruction.operand(0).selector;
    bool any = false;
    for (int p = 0; p < 4; ++p) {
        if (selectorByte(mask, p) != MASK_WRITTEN) continue;
        const uint32_t c = selectorByte(o.selector, p);
        uint32_t word = 0;
        if (!readLiteralComponent(d, c, &word) || word != value) return false;
        // A zero word is zero both as an integer and as a float, so its literal kind does not
        // matter; any other value has to be declared as an integer.
        if (value != 0 && d->literalKind(static_cast<int>(c)) != LITERAL_INTEGER) return false;
        any = true;
    }
    // With no written component nothing was compared, and the answer is false.
    return any;
}

// Unlike in the integer test, source modifiers are applied here and a zero must also be a float
// literal. A literal -2.0 read with abs matches 2.0; read with abs and negate it matches -2.0.
bool sourceIsFloatConstant(const IrInstruction& instruction, int i, float value) {
    if (i < 1 || i > instruction.srcCount) return false;
    const IrOperand& o = instruction.operand(i);
    const IrInstruction* d = o.definition;
    if (d == nullptr || !d->isLiteralDeclaration()) return false;
    const uint32_t mask = instruction.operand(0).selector;
    bool any = false;
    for (int p = 0; p < 4; ++p) {
        if (selectorByte(mask, p) != MASK_WRITTEN) continue;
        const uint32_t c = selectorByte(o.selector, p);
        uint32_t word = 0;
        if (!readLiteralComponent(d, c, &word)) return false;
        if (d->literalKind(static_cast<int>(c)) != LITERAL_FLOAT) return false;
        if (o.absolute()) word &= ~SIGN_BIT;
        if (o.negated()) word ^= SIGN_BIT;
        // Float comparison: both zeros match, a NaN never does.
        if (!(floatOfWord(word) == value)) return false;
        any = true;
    }
    return any;
}

// Finds the live instruction that supplies one component. On entry *component is the component
// asked for; on success it becomes the component of the returned instruction, which can differ. On
// a null result it is unchanged.
IrInstruction* findComponentDefinition(IrInstruction* definition, int* component) {
    IrInstruction* d = definition;
    int c = *component;
    // The walk follows links that point backwards in the program; the bound
    // only guards against a malformed cycle.
    for (int steps = 0; d != nullptr && steps < 100000; ++steps) {
        if (c < 0 || c > 3) return nullptr;
        const uint32_t byte = selectorByte(d->operand(0).selector, static_cast<uint32_t>(c));
        if (byte != MASK_WRITTEN) {
            const uint32_t category = d->category();
            // These two categories keep the value behind unwritten components in source 3; others
            // keep it in their last source.
            if (category == 39 || category == 40) {
                d = d->srcCount >= 3 ? d->operand(3).definition : nullptr;
            } else if (d->hasPreviousValue()) {
                d = d->operand(d->srcCount).definition;
            } else {
                return nullptr;
            }
            continue;
        }
        if (d->isLive()) {
            *component = c;
            return d;
        }
        // A definition that is no longer live is looked through only if it is a move. With c = 1
        // and a move swizzle that selects z at position 1, the walk goes on with component 2 of
        // the move's source.
        if (d->category() != 21) return nullptr;
        const uint32_t s = selectorByte(d->operand(1).selector, static_cast<uint32_t>(c));
        if (s > 3) return nullptr;
        c = static_cast<int>(s);
        d = d->operand(1).definition;
    }
    return nullptr;
}

// Output-shift sinking -----------------------------------------------------------------

namespace {

// The definition that receives a sunk shift: plain moves without a previous
// value are stepped over (with one use each when testing).
IrInstruction* stepOverPlainMoves(IrInstruction* d, bool checkUses, const IrProgram& program) {
    // With checkUses a move that has more than one use is returned itself, and canSinkOutputShift
    // then rejects it by its own single-use test. The result is null when a move has no definition
    // behind its source.
    for (int steps = 0; d != nullptr && steps < 100000; ++steps) {
        if (!d->isPlainMove() || d->hasPreviousValue()) return d;
        if (checkUses && !d->hasSingleUse(program)) return d;
        d = d->operand(1).definition;
    }
    return d;
}

bool writesAnyOf(const IrInstruction& d, ChannelFlags components) {
    return (writtenChannels(d.operand(0).selector) & components) != 0;
}

// A shift cannot move into a definition whose result is also an output
// (the output would be scaled too) or that writes a constant (0.0 or 1.0,
// which no shift scales) into one of the components the reader needs.
bool keepsItsResultAsIs(const IrInstruction& d, ChannelFlags components) {
    const WriteMask mask = d.operand(0).selector;
    const ChannelFlags constants = writtenChannels(mask) & ~plainWrittenChannels(mask);
    return (d.flags[0] & INSTR_OUTPUT_WRITE) != 0 || (constants & components) != 0;
}

// The components source i of instruction reads (channel flags).
ChannelFlags componentsReadBy(const IrInstruction& instruction, int i) {
    return readComponents(instruction.operand(i).selector);
}

void relinkThroughPlainMove(IrInstruction& instruction, int i, IrContext& ctx);

}  // namespace

// Only tests. It walks the same chain that sinkOutputShiftIntoDefinitions changes afterwards, so
// the two walks must stay in step. If one visited definition refuses the shift, the answer is
// false for the whole chain.
bool canSinkOutputShift(const IrInstruction& definition, int code, uint32_t components,
                        IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    IrInstruction* d = const_cast<IrInstruction*>(&definition);
    for (int steps = 0; steps < 100000; ++steps) {
        d = stepOverPlainMoves(d, true, program);
        // A second reader would see the scaled value too. A saturated result is refused because
        // scaling before the clamp differs from scaling after it: 0.75 doubled gives 1.0 in the
        // first case and 1.5 in the second.
        if (d == nullptr || !d->isComputation() || !d->hasSingleUse(program) || d->saturate != 0 ||
            keepsItsResultAsIs(*d, components))
            return false;
        // Shift codes add up: code 1 on a definition that already has 1 asks the target about 2.
        // Without a target no shift is sunk.
        if (ctx.target == nullptr || !ctx.target->acceptsShiftCode(code + d->outputShift, d))
            return false;
        // The components the user needs that d leaves to its previous value
        // come from further down the chain.
        IrInstruction* p = d;
        for (;;) {
            if (!p->hasPreviousValue()) return true;
            p = p->operand(p->srcCount).definition;
            if (p == nullptr) return true;
            // Links that write none of the components need no shift and are passed over. The first
            // that writes one has to pass the same tests as the definition before it.
            if (writesAnyOf(*p, components)) break;
        }
        d = p;
    }
    return false;
}

// Call this only after canSinkOutputShift accepted the same definition, code and components;
// nothing is tested again. The caller has to clear the shift it hands on, or the scale would apply
// twice.
void sinkOutputShiftIntoDefinitions(IrInstruction& instruction, IrInstruction& definition, int code,
                                    uint32_t components, IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    countTransform(ctx.program, COUNT_OUTPUT_SHIFT_SUNK);
    IrInstruction* d = &definition;
    for (int steps = 0; d != nullptr && steps < 100000; ++steps) {
        d = stepOverPlainMoves(d, false, program);
        if (d == nullptr) return;
        // Codes are exponents, so adding them multiplies the scales: codes 1 and 2 stand for 2.0
        // and 4.0, and their sum 3 for 8.0.
        d->outputShift += code;
        IrInstruction* p = d;
        for (;;) {
            if (!p->hasPreviousValue()) return;
            p = p->operand(p->srcCount).definition;
            if (p == nullptr) return;
            if (writesAnyOf(*p, components)) break;
        }
        d = p;
    }
}

namespace {

// A move feeding one factor hands its shift to the other factor's
// definition: (m * 2^c) * b = m * (b * 2^c).
void sinkMoveShiftIntoOperand(IrInstruction& instruction, int a, int b, IrContext& ctx) {
    IrInstruction* m = instruction.operand(a).definition;
    IrInstruction* other = instruction.operand(b).definition;
    if (m == nullptr || other == nullptr || m->category() != 21 || m->saturate != 0 ||
        m->hasPreviousValue() || m->outputShift == 0)
        return;
    const int c = m->outputShift;
    const ChannelFlags read = componentsReadBy(instruction, b);
    if (!canSinkOutputShift(*other, c, read, ctx)) return;
    sinkOutputShiftIntoDefinitions(instruction, *other, c, read, ctx);
    // The move can give up its shift because it has a single reader, which
    // sinkMoveShiftsBetweenFactors checks first; a second reader would get an unscaled value.
    m->outputShift = 0;
}

// Links source i straight to what the move reads. The caller must have tested that the source is a
// plain move without a previous value. A move that reads no definition is left in place.
void relinkThroughPlainMove(IrInstruction& instruction, int i, IrContext& ctx) {
    IrInstruction* move = instruction.operand(i).definition;
    IrInstruction* source = move->operand(1).definition;
    if (source == nullptr) return;
    countTransform(ctx.program, COUNT_OUTPUT_SHIFT_SUNK);
    // A reader position selects a component of the move, and the move's swizzle says where that
    // comes from: with zyxw in the move, a reader's x becomes z.
    const Swizzle swizzle = composeSwizzles(InnerSwizzle{move->operand(1).selector},
                                            OuterSwizzle{instruction.operand(i).selector});
    if (keepsUseLists(ctx) && move->uses != nullptr) move->uses->removeFirst(&instruction);
    instruction.setOperandDefinitionRaw(i, source, ctx);
    instruction.operand(i).selector = swizzle;
    // The source gains its new use before the move gives up its own; in the other order it could
    // be left without a use while the move is removed.
    addReaderUse(source, &instruction, ctx);
    move->dropUseAndRemoveIfUnused(ctx);
}

bool hasSingleUnkeptUse(const IrInstruction* d, const IrProgram& program) {
    return d != nullptr && d->hasSingleUseNotKept(program);
}

// The two factors of a multiply or multiply-add each have one use: a move
// feeding either one hands its shift to the other's definition. False
// (nothing changed) when a factor has another use.
bool sinkMoveShiftsBetweenFactors(IrInstruction& instruction, IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    if (!hasSingleUnkeptUse(instruction.operand(1).definition, program) ||
        !hasSingleUnkeptUse(instruction.operand(2).definition, program))
        return false;
    sinkMoveShiftIntoOperand(instruction, 1, 2, ctx);
    sinkMoveShiftIntoOperand(instruction, 2, 1, ctx);
    return true;
}

}  // namespace

// Pushes output shifts down through adds, multiplies and multiply-adds, where a power of two can
// be taken inside the operation. A definition that received a shift goes on the stack, so that the
// shift can travel further down from there.
bool sinkOutputShift(IrInstruction& instruction, IrContext& ctx) {
    bool moved = false;
    IrInstruction* stack[64];
    int top = 0;
    stack[top++] = &instruction;
    while (top > 0) {
        IrInstruction* in = stack[--top];
        if (in == nullptr || !in->isLive()) continue;
        const int c = in->outputShift;
        const uint32_t op = in->opcode();
        // When the stack is full the definition is just not looked at again; its shift stays where
        // it is and the value is the same.
        auto push = [&](IrInstruction* d) {
            if (top < 64) stack[top++] = d;
        };
        if (op == OP_ADD_V) {
            IrInstruction* d1 = in->operand(1).definition;
            IrInstruction* d2 = in->operand(2).definition;
            if (c == 0 || d1 == nullptr || d2 == nullptr) continue;
            const ChannelFlags m1 = componentsReadBy(*in, 1);
            const ChannelFlags m2 = componentsReadBy(*in, 2);
            // (a + b) * 2^c = a * 2^c + b * 2^c, so both summands must accept the shift. Both are
            // tested before either changes, which leaves a refused add as it was.
            if (!canSinkOutputShift(*d1, c, m1, ctx) || !canSinkOutputShift(*d2, c, m2, ctx))
                continue;
            in->outputShift = 0;
            if (in == &instruction) moved = true;
            sinkOutputShiftIntoDefinitions(*in, *d1, c, m1, ctx);
            push(d1);
            // One definition in both places is scaled once: doubling x already doubles x + x.
            if (d2 == d1) continue;
            sinkOutputShiftIntoDefinitions(*in, *d2, c, m2, ctx);
            push(d2);
        } else if (op == OP_MUL_V) {
            // The multiply's own shift goes to a factor that can take it,
            // whatever the uses of the other factor.
            sinkMoveShiftsBetweenFactors(*in, ctx);
            IrInstruction* d1 = in->operand(1).definition;
            IrInstruction* d2 = in->operand(2).definition;
            if (c == 0 || d1 == nullptr || d2 == nullptr) continue;
            const ChannelFlags m1 = componentsReadBy(*in, 1);
            const ChannelFlags m2 = componentsReadBy(*in, 2);
            // Only one factor takes the shift, since (a * 2^c) * b is already the whole scaled
            // product; giving it to both would scale by 2^(2c). Source 1 is tried first.
            if (canSinkOutputShift(*d1, c, m1, ctx)) {
                sinkOutputShiftIntoDefinitions(*in, *d1, c, m1, ctx);
                in->outputShift = 0;
                push(d1);
            } else if (canSinkOutputShift(*d2, c, m2, ctx)) {
                sinkOutputShiftIntoDefinitions(*in, *d2, c, m2, ctx);
                in->outputShift = 0;
                push(d2);
            }
        } else if (op == OP_MULADD_V) {
            // A move that has just handed its shift away may now be a plain one, and the factor is
            // then linked straight to what it reads. The definitions are fetched after this step,
            // because the links may have changed.
            if (sinkMoveShiftsBetweenFactors(*in, ctx)) {
                for (int i = 1; i <= 2; ++i) {
                    IrInstruction* d = in->operand(i).definition;
                    if (d != nullptr && d->isPlainMove() && !d->hasPreviousValue())
                        relinkThroughPlainMove(*in, i, ctx);
                }
            }
            IrInstruction* d1 = in->operand(1).definition;
            IrInstruction* d2 = in->operand(2).definition;
            IrInstruction* d3 = in->operand(3).definition;
            if (c == 0 || d1 == nullptr || d2 == nullptr || d3 == nullptr) continue;
            const ChannelFlags m3 = componentsReadBy(*in, 3);
            // (a * b + s) * 2^c = (a * 2^c) * b + s * 2^c, so the summand and one factor must both
            // accept the shift. No shift of this instruction moves until both are found.
            if (!canSinkOutputShift(*d3, c, m3, ctx)) continue;
            const ChannelFlags m1 = componentsReadBy(*in, 1);
            const ChannelFlags m2 = componentsReadBy(*in, 2);
            IrInstruction* factor = nullptr;
            ChannelFlags mf = 0;
            if (canSinkOutputShift(*d1, c, m1, ctx)) {
                factor = d1;
                mf = m1;
            } else if (canSinkOutputShift(*d2, c, m2, ctx)) {
                factor = d2;
                mf = m2;
            }
            if (factor == nullptr) break;
            in->outputShift = 0;
            sinkOutputShiftIntoDefinitions(*in, *factor, c, mf, ctx);
            push(factor);
            sinkOutputShiftIntoDefinitions(*in, *d3, c, m3, ctx);
            push(d3);
        }
    }
    return moved;
}

// Equivalent values and commuted operands ------------------------------------------------

void composeSwizzlesThrough(IrInstruction& instruction, const IrInstruction& equivalent) {
    // Widens a category 25 or 26 instruction so that it also covers what an equivalent one writes:
    // if it writes x from x and the other writes y from y, it ends up writing x and y. At most two
    // sources are merged, the ones equalModifierInstructions compares.
    if (!isDuplicatedCategory(instruction)) return;
    instruction.operand(0).selector =
        uniteWriteMasks(instruction.operand(0).selector, equivalent.operand(0).selector);
    const int sources = instruction.srcCount >= 2 ? 2 : 1;
    for (int i = 1; i <= sources; ++i)
        instruction.operand(i).selector =
            fillUnusedSwizzle(instruction.operand(i).selector, equivalent.operand(i).selector);
}

namespace {

// The definition writes none of the components.
bool skipsComponents(const IrInstruction& d, ChannelFlags components) {
    return (writtenChannels(d.operand(0).selector) & components) == 0;
}

// Whether the later partial write `later`, read for `components`, passes
// through the value of `earlier` there: its previous-value chain reaches
// earlier and no instruction on the way writes one of the components.
bool passesThrough(const IrInstruction& later, const IrInstruction& earlier,
                   ChannelFlags components) {
    const IrInstruction* d = &later;
    for (int steps = 0; steps < 100000; ++steps) {
        if (!skipsComponents(*d, components) || !d->hasPreviousValue()) return false;
        d = d->operand(d->srcCount).definition;
        if (d == nullptr) return false;
        if (d == &earlier) return true;
    }
    return false;
}

// Whether source a of p and source b of q carry the same value; with relink
// the reader of the later partial write is linked to the earlier value
// (which supplies every component both read).
bool operandsCarrySameValue(IrInstruction& p, int a, IrInstruction& q, int b, bool relink,
                            IrContext& ctx) {
    // With relink false nothing is changed. Selectors are not compared, since the two sources may
    // read different components of one value; matchCommutedOperands merges them.
    IrInstruction* d = p.operand(a).definition;
    IrInstruction* e = q.operand(b).definition;
    if (d == nullptr || e == nullptr) return false;
    if (d != e) {
        const bool dDup = isDuplicatedCategory(*d);
        const bool eDup = isDuplicatedCategory(*e);
        if (dDup && eDup) {
            if (!equalModifierInstructions(d, e)) return false;
        } else if (dDup || eDup) {
            // Matching a duplicated definition against another value needs
            // the target's help, which no target here gives.
            return false;
        } else if (passesThrough(*d, *e, componentsReadBy(p, a))) {
            if (relink) relinkSource(p, a, e, ctx);
        } else if (passesThrough(*e, *d, componentsReadBy(q, b))) {
            if (relink) relinkSource(q, b, d, ctx);
        } else {
            return false;
        }
    }
    // Fetched again, as a relink may have replaced one of them. Two different definitions can
    // still remain here, so their saturate and shift have to agree as well.
    d = p.operand(a).definition;
    e = q.operand(b).definition;
    if (d->saturate != e->saturate || d->outputShift != e->outputShift) return false;
    const IrOperand& x = p.operand(a);
    const IrOperand& y = q.operand(b);
    return x.negated() == y.negated() && x.absolute() == y.absolute() &&
           p.operandRelativeMode(a) == q.operandRelativeMode(b) &&
           p.operandCompanionValue(a) == q.operandCompanionValue(b);
}

// Packs the used selector bytes of both sources from position 0 on, first those of p, then those
// of q: x_z_ and y___ give xzy_. Bytes beyond four are dropped, and unfilled positions stay
// unused.
Swizzle concatenateSelectors(const IrInstruction& p, int a, const IrInstruction& q, int b) {
    Swizzle out = SWIZZLE_NONE;
    uint32_t n = 0;
    for (uint32_t i = 0; i < 4 && n < 4; ++i) {
        const uint8_t s = selectorByte(p.operand(a).selector, i);
        if (s != SWIZZLE_UNUSED) out = withSelectorByte(out, n++, s);
    }
    for (uint32_t i = 0; i < 4 && n < 4; ++i) {
        const uint8_t s = selectorByte(q.operand(b).selector, i);
        if (s != SWIZZLE_UNUSED) out = withSelectorByte(out, n++, s);
    }
    return out;
}

}  // namespace

bool targetAcceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction* definition, bool viaTarget,
                                  const IrContext& ctx) {
    if (ctx.target == nullptr) return true;
    return ctx.target->acceptsCombinedSwizzle(swizzle, definition,
                                              viaTarget || isDuplicatedCategory(definition));
}

// Tests whether a and b read the same two values, in the same or in crossed order, and whether the
// target takes the merged swizzles. On success either instruction may be relinked in spite of the
// const parameters; on failure both, and the three outputs, are unchanged.
bool matchCommutedOperands(const IrInstruction& a, const IrInstruction& b, IrContext& ctx,
                           uint32_t* swizzle1, uint32_t* swizzle2, bool* crossed) {
    IrInstruction& p = const_cast<IrInstruction&>(a);
    IrInstruction& q = const_cast<IrInstruction&>(b);
    const bool m11 = operandsCarrySameValue(p, 1, q, 1, false, ctx);
    const bool m12 = operandsCarrySameValue(p, 1, q, 2, false, ctx);
    const bool m22 = operandsCarrySameValue(p, 2, q, 2, false, ctx);
    const bool m21 = operandsCarrySameValue(p, 2, q, 1, false, ctx);
    const bool direct = m11 && m22;
    if (!direct && !(m12 && m21)) return false;
    // The source of q matched with p's source 1 and with p's source 2.
    const int with1 = direct ? 1 : 2;
    // The partner of the other source: 3 - 1 = 2 and 3 - 2 = 1. When both pairings fit, as when
    // all four sources read one value, the direct one is used.
    const int with2 = 3 - with1;
    IrInstruction* d1 = p.operand(1).definition;
    IrInstruction* d2 = p.operand(2).definition;
    // No match here is made through the target (no target offers one), so
    // only a duplicated definition asks the target's other question.
    Swizzle s1 = concatenateSelectors(p, 1, q, with1);
    Swizzle s2 = concatenateSelectors(p, 2, q, with2);
    if (!targetAcceptsCombinedSwizzle(s1, d1, false, ctx) ||
        !targetAcceptsCombinedSwizzle(s2, d2, false, ctx)) {
        // The other order: q's selectors first. Each swizzle still belongs
        // to the p source it is stored with, so that the lanes of the two
        // sources stay paired.
        s1 = concatenateSelectors(q, with1, p, 1);
        s2 = concatenateSelectors(q, with2, p, 2);
        if (!targetAcceptsCombinedSwizzle(s1, d1, false, ctx) ||
            !targetAcceptsCombinedSwizzle(s2, d2, false, ctx))
            return false;
    }
    // Relinking waits until both swizzles are accepted, because the failing returns above undo
    // nothing.
    operandsCarrySameValue(p, 1, q, with1, true, ctx);
    operandsCarrySameValue(p, 2, q, with2, true, ctx);
    *swizzle1 = s1;
    *swizzle2 = s2;
    *crossed = !direct;
    return true;
}

// Same-opcode chains ---------------------------------------------------------------------

bool isChainableOperand(const IrInstruction& instruction, int n, const IrInstruction* definition,
                        IrContext& ctx) {
    if (definition == nullptr) return false;
    // The result must reach this one operand unchanged and go nowhere else, so that chain members
    // can be regrouped: a saturate, shift, partial write or source modifier between two members
    // would change what the regrouped chain computes.
    return definition->hasSingleUseNotKept(*ctx.program) && definition->saturate == 0 &&
           definition->outputShift == 0 && !definition->hasPreviousValue() &&
           !instruction.hasSourceModifier(n);
}

// The caller sets *count beforehand, to 0 for a fresh measure, because it is compared before it is
// written. For a chain A, B, C linked through source 1 and depth 0 the levels are 1, 2 and 3: C
// ends the chain, *deepest becomes C, and both *count and the result are 3.
int measureSameOpcodeChain(IrInstruction& instruction, int depth, IrContext& ctx,
                           IrInstruction** deepest, int* count) {
    const int here = depth + 1;
    IrInstruction* d1 = instruction.operand(1).definition;
    IrInstruction* d2 = instruction.operand(2).definition;
    int side[3] = {0, here, here};
    bool continues = false;
    // The walk recurses once per level; a member this deep counts as the
    // end of the chain, which bounds the stack the walk needs.
    if (d1 != d2 && here < MAX_MEASURED_CHAIN_DEPTH) {
        for (int s = 1; s <= 2; ++s) {
            IrInstruction* d = s == 1 ? d1 : d2;
            // A side goes on only into the same opcode in the same block with a zero companion
            // value; otherwise it keeps the level of this member.
            if (d == nullptr || d->opcode() != instruction.opcode() ||
                !isChainableOperand(instruction, s, d, ctx) || d->owner != instruction.owner ||
                instruction.operandCompanionValue(s) != 0)
                continue;
            side[s] = measureSameOpcodeChain(*d, here, ctx, deepest, count);
            continues = true;
        }
    }
    if (!continues) {
        instruction.flags[0] &= ~INSTR_DEEPER_SOURCE_2;
        // The test is strict, so the first member found at the greatest level stays in *deepest.
        // An end that is no deeper returns the greatest level so far rather than its own.
        if (*count < here) {
            *deepest = &instruction;
            *count = here;
            return here;
        }
        return *count;
    }
    // On a tie the mark is cleared and source 1 counts as the deeper side. Each measure rewrites
    // the mark, so none is left over from an earlier one.
    if (side[2] > side[1])
        instruction.flags[0] |= INSTR_DEEPER_SOURCE_2;
    else
        instruction.flags[0] &= ~INSTR_DEEPER_SOURCE_2;
    return side[1] > side[2] ? side[1] : side[2];
}

// Meaningful only after measureSameOpcodeChain has visited the instruction; a clear mark means
// source 1.
int deeperChainOperand(const IrInstruction& instruction) {
    return (instruction.flags[0] & INSTR_DEEPER_SOURCE_2) != 0 ? 2 : 1;
}

int shallowerChainOperand(const IrInstruction& instruction) {
    return 3 - deeperChainOperand(instruction);
}

}  // namespace zel
