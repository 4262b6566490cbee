// Result replacement: the rewrites every simplifier rule ends with.
//
// The replacements re-initialise the record's instruction in place
// (IrInstruction::init on the same memory: a new id and descriptor, default
// fields) and put back what the new instruction keeps: its destination,
// write mask and previous-value operand, its attached values, and its
// readers (use list and use count), so that everything pointing at the
// instruction stays valid. Registers' use lists and, in linked form, the
// definitions' use lists and counts follow the new operands.
#include "compiler/simplify/ResultReplacement.h"

#include <cstring>
#include <optional>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"

namespace zel {

namespace {

constexpr uint32_t SIGN_BIT = 0x80000000u;
// Instruction flags the replacements carry over (first flag word).
constexpr uint32_t INSTR_KEPT_FORM = 0x200000;
// Constant-node flags: derived from another constant by negation, by an
// output shift, or otherwise.
constexpr uint8_t CONSTANT_NEGATED = 0x1;
constexpr uint8_t CONSTANT_SHIFTED = 0x2;
constexpr uint8_t CONSTANT_DERIVED_MASK = 0xF;

bool isLinked(const IrContext& ctx) { return ctx.program != nullptr && ctx.program->isLinked(); }
bool keepsLists(const IrContext& ctx) {
    return ctx.program != nullptr && ctx.program->keepsUseLists();
}

// The register use list holds the instruction once while any of its
// sources names the register.
void noteRegisterUse(IlRegister* reg, IrInstruction& instruction) {
    if (reg != nullptr && reg->uses != nullptr && !reg->uses->contains(&instruction))
        reg->uses->push(&instruction);
}

bool readsRegister(const IrInstruction& instruction, const IlRegister* reg) {
    for (int n = 1; n <= instruction.srcCount; ++n)
        if (instruction.operand(n).reg == reg) return true;
    return false;
}

// Links source i to `definition` the way the program keeps its uses.
void linkSource(IrInstruction& instruction, int i, IrInstruction* definition, IrContext& ctx) {
    instruction.operand(i).definition = nullptr;
    if (definition == nullptr) return;
    if (keepsLists(ctx)) {
        instruction.setOperandDefinition(i, definition, true, ctx);
        return;
    }
    instruction.setOperandDefinitionRaw(i, definition, ctx);
    if (isLinked(ctx)) definition->addUse(*ctx.program);
}

// What a replacement takes from the old instruction before re-initialising.
struct OldInstruction {
    DestinationState destination;
    IrOperand sources[VALUE_RECORD_SOURCE_SLOTS];
    IrInstruction* definitions[VALUE_RECORD_SOURCE_SLOTS];
    int sourceCount;
    int plainCount;
    uint32_t flags;
    uint8_t saturate;
    int32_t outputShift;
    IrPtrVector* uses;
    int32_t useCount;
};

// Copies out the old instruction, gives back the uses its sources held,
// takes it out of its block and re-initialises it as `opcode`.
void reinitialise(ValueRecord* record, uint32_t opcode, OldInstruction& old) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    captureDestinationState(old.destination, in, record->sourceDefinitions);
    old.sourceCount = in.srcCount;
    old.plainCount = record->plainSourceCount();
    for (int n = 0; n < VALUE_RECORD_SOURCE_SLOTS; ++n) {
        old.sources[n].clear();
        old.sources[n].selector = SWIZZLE_IDENTITY;
        old.definitions[n] = nullptr;
    }
    for (int n = 1; n <= in.srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n) {
        old.sources[n] = in.operand(n);
        old.definitions[n] = record->sourceDefinition(n);
    }
    old.flags = in.flags[0];
    old.saturate = in.saturate;
    old.outputShift = in.outputShift;
    old.uses = in.uses;
    old.useCount = in.useCountRaw;

    // The old sources' uses go; the new sources take theirs below.
    const bool lists = keepsLists(ctx);
    for (int n = 1; n <= in.srcCount; ++n) {
        IrInstruction* definition = in.operand(n).definition;
        if (definition == nullptr) continue;
        if (lists)
            in.setOperandDefinition(n, nullptr, true, ctx);
        else if (isLinked(ctx))
            definition->dropUse();
    }
    in.unlink();
    IrInstruction::init(&in, opcode, ctx);
    in.uses = old.uses;
    in.useCountRaw = old.useCount;
    in.srcCount = 0;
    std::memset(record->sourceDefinitions, 0, sizeof record->sourceDefinitions);
}

// Source i of the new instruction: the register (and definition) of an old
// operand with its swizzle and modifiers.
void setSourceFrom(IrInstruction& in, int i, const IrOperand& from, IrInstruction* definition,
                   IrContext& ctx) {
    in.setOperandDefinitionRaw(i, nullptr, ctx);
    IrOperand& operand = in.operand(i);
    operand.clear();
    operand.assign(from);
    operand.definition = nullptr;
    if (i > in.srcCount) in.srcCount = i;
    linkSource(in, i, definition != nullptr ? definition : from.definition, ctx);
}

// Source i reads the destination register of `definition`.
void setSourceToDefinition(IrInstruction& in, int i, IrInstruction* definition, uint32_t swizzle,
                           bool negate, bool abs, IrContext& ctx) {
    in.setOperandDefinitionRaw(i, nullptr, ctx);
    IrOperand& operand = in.operand(i);
    operand.clear();
    IlRegister* reg = definition->dstCount != 0 ? definition->operand(0).reg : nullptr;
    if (reg != nullptr) {
        in.bindOperandRegister(i, reg);
    } else {
        operand.kind = definition->operand(0).kind;
        operand.number = definition->operand(0).number;
    }
    operand.selector = swizzle;
    operand.setFlags(OPERAND_NEGATE, negate);
    operand.setFlags(OPERAND_ABS, abs);
    if (i > in.srcCount) in.srcCount = i;
    linkSource(in, i, definition, ctx);
}

// Puts the re-initialised instruction back: destination, previous-value
// operand, attached values, register use lists and its place in the block.
void finish(ValueRecord* record, const OldInstruction& old) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    restoreDestinationState(old.destination, in, record->sourceDefinitions, ctx);
    // Writing an output register and a fixed register position belong to
    // the destination.
    in.flags[0] |= old.flags & (INSTR_OUTPUT_WRITE | INSTR_FIXED_POSITION);
    for (int n = 1; n <= old.sourceCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n) {
        IlRegister* reg = old.sources[n].reg;
        if (reg != nullptr && reg->uses != nullptr && !readsRegister(in, reg)) reg->removeUse(&in);
    }
    for (int n = 1; n <= in.srcCount; ++n) noteRegisterUse(in.operand(n).reg, in);
    if (old.destination.block != nullptr && old.destination.preceding != nullptr)
        old.destination.block->insertInstructionAfter(old.destination.preceding, &in);
}

// Replicates component `component` (4 and up: none) over the swizzle.
uint32_t replicate(uint32_t component) {
    const uint8_t c = static_cast<uint8_t>(component < 4 ? component : SWIZZLE_UNUSED);
    return makeSelector(c, c, c, c);
}

// The first definition of a register (its declaration for a constant or
// literal register).
IrInstruction* firstDefinitionOf(IlRegister* reg) {
    if (reg == nullptr) return nullptr;
    if (reg->definitions != nullptr && !reg->definitions->empty())
        return reg->definitions->get<IrInstruction>(0);
    return reg->declaration;
}

// The declaration a literal source now reads.
IrInstruction* literalDeclarationOf(const IrInstruction& in, int n) {
    const IrOperand& operand = in.operand(n);
    if (operand.definition != nullptr) return operand.definition;
    IlRegister* reg = operand.reg;
    if (reg == nullptr) return nullptr;
    if (reg->declaration != nullptr) return reg->declaration;
    return firstDefinitionOf(reg);
}

IrInstruction* setLiteralSource(int n, const uint32_t bits[4], IrInstruction& instruction,
                                IrContext& ctx, bool integer) {
    if (n > instruction.srcCount) instruction.srcCount = n;
    instruction.setOperandDefinitionRaw(n, nullptr, ctx);
    instruction.operand(n).clear();
    instruction.operand(n).selector = SWIZZLE_IDENTITY;
    if (integer) {
        int32_t values[4];
        std::memcpy(values, bits, sizeof values);
        setIntLiteralOperand(instruction, ctx, n, values);
    } else {
        float values[4];
        std::memcpy(values, bits, sizeof values);
        setFloatLiteralOperand(instruction, ctx, n, values);
    }
    IrInstruction* declaration = literalDeclarationOf(instruction, n);
    if (declaration == nullptr) return nullptr;
    ensureDefinitionRecord(declaration, ctx);
    IlRegister* reg = declaration->dstCount != 0 ? declaration->operand(0).reg : nullptr;
    if (reg != nullptr && instruction.operand(n).reg != reg) {
        const uint32_t selector = instruction.operand(n).selector;
        instruction.bindOperandRegister(n, reg);
        instruction.operand(n).selector = selector;
    }
    noteRegisterUse(reg, instruction);
    return declaration;
}

void addPreviousValueOperand(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    if (in.hasPreviousValue() || in.dstCount == 0) return;
    IlRegister* reg = in.operand(0).reg;
    if (reg == nullptr) return;
    in.appendSourceRegister(reg);
    in.flags[0] |= INSTR_PREVIOUS_VALUE;
    in.operand(in.srcCount).selector = SWIZZLE_IDENTITY;
    noteRegisterUse(reg, in);
}

ValueNumbering* numberingOf(const ValueRecord* record) {
    return record->session != nullptr ? record->session->valueNumbering : nullptr;
}

}  // namespace

// Destination state ----------------------------------------------------------------

void captureDestinationState(DestinationState& state, const IrInstruction& instruction,
                             IrInstruction* const* sourceDefinitions) {
    state.block = instruction.owner;
    state.preceding = instruction.prev != nullptr
                          ? const_cast<IrInstruction*>(IrInstruction::fromNode(instruction.prev))
                          : nullptr;
    const IrOperand& destination = instruction.operand(0);
    state.destination = instruction.dstCount != 0 ? destination.reg : nullptr;
    state.writeMask = destination.selector;
    state.number = destination.number;
    state.kind = destination.kind;
    state.hasPreviousValue = instruction.hasPreviousValue() && instruction.srcCount > 0;
    state.previousDefinition = nullptr;
    state.previousRegister = nullptr;
    state.previousSwizzle = SWIZZLE_IDENTITY;
    if (state.hasPreviousValue) {
        const int p = instruction.srcCount;
        const IrOperand& previous = instruction.operand(p);
        state.previousDefinition = previous.definition;
        if (sourceDefinitions != nullptr && p < VALUE_RECORD_SOURCE_SLOTS &&
            sourceDefinitions[p] != nullptr)
            state.previousDefinition = sourceDefinitions[p];
        state.previousRegister = previous.reg;
        state.previousSwizzle = previous.selector;
    }
    state.attachments = instruction.attachedValues;
}

void restoreDestinationState(const DestinationState& state, IrInstruction& instruction,
                             IrInstruction** sourceDefinitions, IrContext& ctx) {
    if (instruction.dstCount == 0) instruction.dstCount = 1;
    IrOperand& destination = instruction.operand(0);
    if (state.destination != nullptr) instruction.bindOperandRegister(0, state.destination);
    destination.number = state.number;
    destination.kind = state.kind;
    destination.selector = state.writeMask;
    if (state.hasPreviousValue) {
        const int p = instruction.srcCount + 1;
        instruction.setOperandDefinitionRaw(p, nullptr, ctx);
        IrOperand& previous = instruction.operand(p);
        previous.clear();
        if (state.previousRegister != nullptr)
            instruction.bindOperandRegister(p, state.previousRegister);
        previous.selector = state.previousSwizzle;
        instruction.srcCount = p;
        instruction.flags[0] |= INSTR_PREVIOUS_VALUE;
        linkSource(instruction, p, state.previousDefinition, ctx);
        if (sourceDefinitions != nullptr && p < VALUE_RECORD_SOURCE_SLOTS)
            sourceDefinitions[p] = state.previousDefinition;
    }
    instruction.attachedValues = state.attachments;
}

// Replacements ---------------------------------------------------------------------

namespace {

// A move of old source n with the old saturate: the component its swizzle
// selects at `position`, replicated (none: the swizzle as it is); output
// shift `shiftCode` (none: the old one); the old flags in `keptFlags` stay.
IrInstruction* replaceWithMoveOfSource(ValueRecord* record, int n, std::optional<int> position,
                                       std::optional<int> shiftCode, uint32_t keptFlags) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    OldInstruction old;
    reinitialise(record, OP_MOV, old);
    IrOperand from = old.sources[n];
    if (position.has_value())
        from.selector = replicate(selectorByte(from.selector, static_cast<uint32_t>(*position)));
    setSourceFrom(in, 1, from, old.definitions[n], ctx);
    in.saturate = old.saturate;
    in.outputShift = shiftCode.has_value() ? *shiftCode : old.outputShift;
    in.flags[0] |= old.flags & keptFlags;
    record->sourceDefinitions[1] = old.definitions[n];
    finish(record, old);
    return &in;
}

}  // namespace

// A move of source n, whole: saturate, output shift and the kept-form and
// keep flags stay.
IrInstruction* replaceWithSourceMove(ValueRecord* record, int n) {
    return replaceWithMoveOfSource(record, n, std::nullopt, std::nullopt,
                                   INSTR_KEPT_FORM | INSTR_KEEP);
}

// A move of the component that source n's swizzle selects at `position`,
// replicated, with source n's modifiers; output shift `shiftCode`.
IrInstruction* replaceWithComponentMove(ValueRecord* record, int n, int position, int shiftCode) {
    return replaceWithMoveOfSource(record, n, position, shiftCode, INSTR_KEPT_FORM);
}

// A move of source n scaled by output shift `shiftCode`; the kept-form,
// keep and side-effect flags stay.
IrInstruction* replaceWithScaledSourceMove(ValueRecord* record, int n, int shiftCode) {
    return replaceWithMoveOfSource(record, n, std::nullopt, shiftCode,
                                   INSTR_KEPT_FORM | INSTR_KEEP | INSTR_SIDE_EFFECT);
}

// A move of the register component that holds the constant (negated when
// the node says so); no saturate, no output shift.
IrInstruction* replaceWithConstantNodeMove(ValueRecord* record, ConstantNode* node) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    IrInstruction* definition =
        node->literal != nullptr ? node->literal : firstDefinitionOf(node->literalRegister);
    OldInstruction old;
    reinitialise(record, OP_MOV, old);
    if (definition != nullptr) ensureDefinitionRecord(definition, ctx);
    in.setOperandDefinitionRaw(1, nullptr, ctx);
    IrOperand& source = in.operand(1);
    source.clear();
    if (node->literalRegister != nullptr) in.bindOperandRegister(1, node->literalRegister);
    source.selector = replicate(static_cast<uint32_t>(node->component));
    source.setFlags(OPERAND_NEGATE, node->literalByte != 0);
    in.srcCount = 1;
    linkSource(in, 1, definition, ctx);
    record->sourceDefinitions[1] = definition;
    finish(record, old);
    return &in;
}

// A move of another definition's register (through `swizzle`, negated on
// request); no saturate, no output shift.
IrInstruction* replaceWithCopyOf(ValueRecord* record, IrInstruction* definition, uint32_t swizzle,
                                 bool negate) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    OldInstruction old;
    reinitialise(record, OP_MOV, old);
    ensureDefinitionRecord(definition, ctx);
    setSourceToDefinition(in, 1, definition, swizzle, negate, false, ctx);
    record->sourceDefinitions[1] = definition;
    finish(record, old);
    return &in;
}

// A move of a float literal of the four words; the kept-form flag stays;
// the known constants of unwritten components go.
IrInstruction* replaceWithLiteralMove(ValueRecord* record, const uint32_t bits[4]) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    OldInstruction old;
    reinitialise(record, OP_MOV, old);
    in.flags[0] |= old.flags & INSTR_KEPT_FORM;
    IrInstruction* declaration = setFloatLiteralSource(1, bits, in, ctx);
    record->sourceDefinitions[1] = declaration;
    finish(record, old);
    for (int c = 0; c < 4; ++c)
        if (!record->writesComponent(c)) record->resultConstants[c] = nullptr;
    return &in;
}

// `opcode` of old sources b and c (with their modifiers); saturate and
// output shift stay.
IrInstruction* replaceWithBinaryOperation(ValueRecord* record, uint32_t opcode, int b, int c) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    OldInstruction old;
    reinitialise(record, opcode, old);
    setSourceFrom(in, 1, old.sources[b], old.definitions[b], ctx);
    setSourceFrom(in, 2, old.sources[c], old.definitions[c], ctx);
    in.srcCount = 2;
    in.saturate = old.saturate;
    in.outputShift = old.outputShift;
    record->sourceDefinitions[1] = old.definitions[b];
    record->sourceDefinitions[2] = old.definitions[c];
    finish(record, old);
    if (!old.destination.hasPreviousValue && old.destination.destination != nullptr &&
        in.owner != nullptr)
        if (ValueRecord* current = old.destination.destination->currentValue(in.owner, ctx))
            record->sourceDefinitions[3] = current->instruction;
    return &in;
}

// An add of another definition's register (through `swizzle`, negated on
// request) and old source 3; saturate and output shift stay.
IrInstruction* replaceWithAddOfDefinition(ValueRecord* record, IrInstruction* definition,
                                          uint32_t swizzle, bool negate) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    OldInstruction old;
    reinitialise(record, OP_ADD_V, old);
    ensureDefinitionRecord(definition, ctx);
    setSourceToDefinition(in, 1, definition, swizzle, negate, false, ctx);
    setSourceFrom(in, 2, old.sources[3], old.definitions[3], ctx);
    in.srcCount = 2;
    in.saturate = old.saturate;
    in.outputShift = old.outputShift;
    record->sourceDefinitions[1] = definition;
    record->sourceDefinitions[2] = old.definitions[3];
    finish(record, old);
    IlRegister* destination = in.dstCount != 0 ? in.operand(0).reg : nullptr;
    if (destination != nullptr && destination->definitions != nullptr &&
        !destination->definitions->contains(&in))
        destination->addDefinition(&in);
    return &in;
}

// Taking source n: the instruction's value is source n's. A move of the
// source always says so; writing nothing would say that the source holds
// what the destination held before, which an unknown value id does not
// show, so the move is what is made.
void takeSource(ValueRecord* record, int n) {
    replaceWithSourceMove(record, n);
    record->refresh();
}

void makeWriteNothing(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    if (in.dstCount == 0) return;
    uint32_t mask = in.operand(0).selector;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) == MASK_WRITTEN) mask = withSelectorByte(mask, c, MASK_SKIPPED);
    in.operand(0).selector = mask;
    addPreviousValueOperand(record);
}

void dropWrittenComponent(ValueRecord* record, int c) {
    IrInstruction& in = *record->instruction;
    if (in.dstCount == 0 || c < 0 || c > 3) return;
    in.operand(0).selector =
        withSelectorByte(in.operand(0).selector, static_cast<uint32_t>(c), MASK_SKIPPED);
    addPreviousValueOperand(record);
}

// Literal and definition sources -----------------------------------------------------

IrInstruction* setFloatLiteralSource(int n, const uint32_t bits[4], IrInstruction& instruction,
                                     IrContext& ctx) {
    return setLiteralSource(n, bits, instruction, ctx, false);
}

IrInstruction* setIntegerLiteralSource(int n, const uint32_t bits[4], IrInstruction& instruction,
                                       IrContext& ctx) {
    return setLiteralSource(n, bits, instruction, ctx, true);
}

IrInstruction* bindSourceToDefinition(ValueRecord* record, int n, IrInstruction* definition,
                                      uint32_t swizzle, bool negate, bool abs) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    ensureDefinitionRecord(definition, ctx);
    IlRegister* before = in.operand(n).reg;
    IrInstruction* linked = in.operand(n).definition;
    if (linked != nullptr) {
        if (keepsLists(ctx))
            in.setOperandDefinition(n, nullptr, true, ctx);
        else if (isLinked(ctx))
            linked->dropUse();
    }
    setSourceToDefinition(in, n, definition, swizzle, negate, abs, ctx);
    if (before != nullptr && before != in.operand(n).reg && before->uses != nullptr &&
        !readsRegister(in, before))
        before->removeUse(&in);
    noteRegisterUse(in.operand(n).reg, in);
    if (n < VALUE_RECORD_SOURCE_SLOTS) record->sourceDefinitions[n] = definition;
    return definition;
}

void ensureDefinitionRecord(IrInstruction* definition, IrContext& ctx) {
    if (definition == nullptr || definition->dstCount == 0) return;
    IlRegister* reg = definition->operand(0).reg;
    if (reg == nullptr || reg->valueStack == nullptr || !reg->valueStack->empty()) return;
    ValueRecord* record = attachedValue(*definition, 0);
    if (record == nullptr) record = ValueRecord::create(definition, ctx);
    record->computeValues();
    record->settleResult();
    if (definition->owner != nullptr) reg->pushValue(definition->owner, record);
}

bool isRegisterBackedConstant(const ConstantNode& node) {
    return node.kind != 0 && (node.flags & CONSTANT_DERIVED_MASK) == 0;
}

ConstantNode* literalComponentNode(ValueRecord* record, int c) {
    IrInstruction& in = *record->instruction;
    ValueNumbering* vn = numberingOf(record);
    if (vn == nullptr || c < 0 || c > 3) return nullptr;
    const uint32_t bits = in.literalValue(c);
    ConstantNode* node = vn->findOrCreateConstantNode(bits);
    if (isRegisterBackedConstant(*node)) return node;
    node->kind = 2;
    node->flags = 0;
    node->literalByte = 0;
    node->literal = &in;
    node->literalRegister = in.dstCount != 0 ? in.operand(0).reg : nullptr;
    node->component = c;
    node->literalValue = bits;
    node->literalWord = 0;
    const ValueWalkHooks* hooks = vn->walkHooks();
    if (hooks != nullptr && hooks->literalNode != nullptr)
        hooks->literalNode(node, *record->session);
    return node;
}

// Known constants -----------------------------------------------------------------------

IrInstruction* replaceWithKnownConstant(ValueRecord* record, const uint32_t bits[4]) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    ValueNumbering* vn = numberingOf(record);
    if (vn == nullptr || in.dstCount == 0) return nullptr;

    // The constant pool: a register holding the written words, or their
    // negations, at the positions the swizzle uses.
    uint32_t wanted = SWIZZLE_IDENTITY;
    for (uint32_t c = 0; c < 4; ++c)
        if (!record->writesComponent(static_cast<int>(c)))
            wanted = withSelectorByte(wanted, c, SWIZZLE_UNUSED);
    if (ctx.target != nullptr && ctx.program != nullptr) {
        uint32_t swizzle = wanted;
        if (IrInstruction* pool = ctx.target->findConstantPoolLiteral(*ctx.program, bits, &swizzle))
            return replaceWithCopyOf(record, pool, swizzle, false);
        uint32_t negated[4];
        for (int c = 0; c < 4; ++c)
            negated[c] = record->writesComponent(c) ? bits[c] ^ SIGN_BIT : bits[c];
        swizzle = wanted;
        if (IrInstruction* pool =
                ctx.target->findConstantPoolLiteral(*ctx.program, negated, &swizzle))
            return replaceWithCopyOf(record, pool, swizzle, true);
    }

    // One constant in every written component, held in a register or
    // derived from one.
    ConstantNode* node = nullptr;
    for (int c = 0; c < 4; ++c) {
        if (!record->writesComponent(c)) continue;
        ConstantNode* here = vn->findOrCreateConstantNode(bits[c]);
        if (node != nullptr && here != node) return nullptr;
        node = here;
    }
    if (node == nullptr || node->kind == 0) return nullptr;
    const uint32_t v = node->bits;
    if (isRegisterBackedConstant(*node)) {
        if ((node->kind & 1) == 0) return replaceWithConstantNodeMove(record, node);
        const uint32_t words[4] = {v, v, v, v};
        return replaceWithLiteralMove(record, words);
    }
    ConstantNode* base = vn->findOrCreateConstantNode(node->literalValue);
    IrInstruction* made;
    if ((base->kind & 1) != 0) {
        const uint32_t u = base->literalValue;
        const uint32_t words[4] = {u, u, u, u};
        made = replaceWithLiteralMove(record, words);
    } else {
        made = replaceWithConstantNodeMove(record, base);
    }
    if ((node->flags & CONSTANT_NEGATED) != 0) made->operand(1).setFlags(OPERAND_NEGATE, true);
    if ((node->flags & CONSTANT_SHIFTED) != 0)
        made->outputShift = static_cast<int32_t>(node->literalWord);
    return made;
}

// Splitting ---------------------------------------------------------------------------------

IlRegister* freshTemporary(IrContext& ctx) {
    const int32_t number = ctx.nextTemporaryNumber();
    return ctx.program->registers->findOrCreate(REGTYPE_R, number, 0);
}

IrInstruction* splitOffComponent(ValueRecord* record, int c) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (in.dstCount == 0 || c < 0 || c > 3) return nullptr;
    const uint32_t mask = in.operand(0).selector;
    if (writtenChannelCount(mask) <= 1 ||
        selectorByte(mask, static_cast<uint32_t>(c)) == MASK_SKIPPED || in.writesSrOrSbi())
        return nullptr;

    IrInstruction* clone = IrInstruction::clone(in, ctx, false);
    IlRegister* temporary = freshTemporary(ctx);
    IlRegister* destination = in.operand(0).reg;

    // The instruction writes component c of the temporary, over its own
    // previous value.
    in.bindOperandRegister(0, temporary);
    uint32_t single = WRITE_MASK_NONE;
    single = withSelectorByte(single, static_cast<uint32_t>(c),
                              selectorByte(mask, static_cast<uint32_t>(c)));
    in.operand(0).selector = single;
    if (destination != nullptr) destination->removeDefinition(&in);
    temporary->addDefinition(&in);

    // The clone writes the rest into the old destination, over the
    // temporary.
    clone->operand(0).selector = withSelectorByte(mask, static_cast<uint32_t>(c), MASK_SKIPPED);
    if (destination != nullptr) destination->addDefinition(clone);
    int p;
    if (clone->hasPreviousValue()) {
        p = clone->srcCount;
        clone->bindOperandRegister(p, temporary);
    } else {
        clone->appendSourceRegister(temporary);
        p = clone->srcCount;
        clone->flags[0] |= INSTR_PREVIOUS_VALUE;
    }
    clone->operand(p).selector = SWIZZLE_IDENTITY;
    clone->operand(p).modifiers = 0;
    clone->setOperandDefinitionRaw(p, nullptr, ctx);
    linkSource(*clone, p, &in, ctx);
    for (int n = 1; n <= clone->srcCount; ++n) {
        if (n != p && keepsLists(ctx) && clone->operand(n).definition != nullptr) {
            IrInstruction* definition = clone->operand(n).definition;
            clone->operand(n).definition = nullptr;
            clone->setOperandDefinition(n, definition, true, ctx);
        } else if (n != p && isLinked(ctx) && clone->operand(n).definition != nullptr) {
            clone->operand(n).definition->addUse(*ctx.program);
        }
        noteRegisterUse(clone->operand(n).reg, *clone);
    }

    record->refresh();
    if (in.owner != nullptr) in.owner->insertInstructionAfter(&in, clone);
    return &in;
}

IrInstruction* splitOffW(ValueRecord* record) {
    if (record->writesComponent(3) &&
        (record->writesComponent(0) || record->writesComponent(1) || record->writesComponent(2)))
        return splitOffComponent(record, 3);
    return nullptr;
}

}  // namespace zel
