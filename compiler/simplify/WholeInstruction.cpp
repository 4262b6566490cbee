// Whole-instruction simplifications: the transforms value numbering runs
// around the simplifier's step, and the two that change an instruction
// before its key is built.
//
// Every transform reads the record's key (the value ids the sources supply,
// constants with the sources' modifiers already applied) and the records
// of the source registers' current definitions (their values before the
// modifiers). Instructions the transforms insert in front of the record's
// instruction are numbered at once: each gets its own record and becomes
// its register's current value in the block, so the instruction being
// numbered (and everything after it) reads them.
#include "compiler/simplify/WholeInstruction.h"

#include <cmath>
#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/ValueFacts.h"
#include "compiler/simplify/ValueQueries.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint32_t SIGN_BIT = 0x80000000u;
// Target flag bits: kill 116 drops components known to pass (0x1000); the
// swizzle canonicalisation reaches every instruction (0x800).
constexpr uint32_t TARGET_FLAG_KILL_COMPONENTS = 0x1000;
constexpr uint32_t TARGET_FLAG_ALL_SWIZZLES = 0x800;
// Second flag word: the read keeps its chain source as it is.
constexpr uint32_t INSTR2_KEEP_CHAIN_SOURCE = 0x40;

void countRewrite(IrContext& ctx) { countTransform(ctx.program, COUNT_VALUE_REWRITE); }

// Source 1 of `user` (a new instruction) reads the register `from` names,
// as `definition` left it, through `swizzle`, with no modifiers; the
// register records the use.
void readRegisterOf(IrInstruction& user, const IrOperand& from, IrInstruction* definition,
                    uint32_t swizzle) {
    IrOperand& source = user.operand(1);
    source.clear();
    source.reg = from.reg;
    source.kind = from.kind;
    source.number = from.number;
    source.definition = definition;
    source.selector = swizzle;
    if (source.reg != nullptr) source.reg->addUse(1, &user);
}

ValueNumbering* numberingOf(const ValueRecord& record) {
    return record.session != nullptr ? record.session->valueNumbering : nullptr;
}

// Bits of a constant value id; NOT_KNOWN for any other id.
uint32_t bitsOfId(const ValueRecord& record, int32_t id) {
    ValueNumbering* vn = numberingOf(record);
    if (vn == nullptr || !isConstantValueId(id)) return NOT_KNOWN;
    return vn->constantBits(id);
}

// A value id that names one value: a constant or a value node (not the
// stand-ins for undefined or unwritten components, which stand for
// different values in different components).
bool namesOneValue(int32_t id) { return isConstantValueId(id) || id >= FIRST_VALUE_NODE_ID; }

bool floatBitsEqual(uint32_t a, uint32_t b) {
    float x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

double floatValueOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return static_cast<double>(f);
}

bool hasRegisterResultOrOutputWrite(const IrInstruction& in) {
    return in.hasRegisterResult() || (in.flags[0] & INSTR_OUTPUT_WRITE) != 0;
}

// A fresh temporary (kind R, numbered by the session's counting-down
// counter).
IlRegister* newTemporary(IrContext& ctx) {
    return ctx.program->registers->findOrCreate(REGTYPE_R, ctx.nextTemporaryNumber(), 0);
}

// Destination of an instruction made here: register `reg`, kind R and the
// instruction's own id as its number, as the walk names temporaries.
void bindTemporaryDestination(IrInstruction& in, IlRegister* reg, uint32_t mask) {
    in.bindOperandRegister(0, reg);
    IrOperand& d = in.operand(0);
    d.kind = REGTYPE_R;
    d.number = in.id;
    d.selector = mask;
    if (reg != nullptr) reg->addDefinition(&in);
}

// Source n of `in` reads what operand m of `from` reads (register,
// definition, modifiers), through `swizzle`.
void copySourceOperand(IrInstruction& in, int n, const IrInstruction& from, int m, uint32_t swizzle,
                       IrInstruction* definition) {
    IrOperand& operand = in.operand(n);
    operand.assign(from.operand(m));
    operand.selector = swizzle;
    if (definition != nullptr) operand.definition = definition;
    if (operand.reg != nullptr) operand.reg->addUse(n, &in);
}

// `operand` names `definition` and its destination (register, kind and
// number); answers the register (null: none). Uses are the caller's.
IlRegister* pointAtDefinition(IrOperand& operand, IrInstruction* definition) {
    IlRegister* reg =
        definition != nullptr && definition->dstCount != 0 ? definition->operand(0).reg : nullptr;
    operand.reg = reg;
    operand.definition = definition;
    if (definition != nullptr && definition->dstCount != 0) {
        operand.kind = definition->operand(0).kind;
        operand.number = definition->operand(0).number;
    }
    return reg;
}

// Source n of `in` reads the destination of `definition` (its register,
// plain) through `swizzle`.
void readDefinition(IrInstruction& in, int n, IrInstruction* definition, uint32_t swizzle) {
    IrOperand& operand = in.operand(n);
    operand.clear();
    IlRegister* reg = pointAtDefinition(operand, definition);
    operand.selector = swizzle;
    operand.modifiers &= ~(OPERAND_NEGATE | OPERAND_ABS);
    if (reg != nullptr) reg->addUse(n, &in);
}

// Numbers an instruction just inserted in front of the record's
// instruction: its own record (scope levels of `around`), source
// definitions, key, values and result, and it becomes its destination
// register's current value in the block.
ValueRecord* numberInserted(IrInstruction* in, const ValueRecord& around) {
    IrContext& ctx = *around.session;
    ValueRecord* record = ValueRecord::create(in, ctx);
    record->scopeHigh = around.scopeHigh;
    record->scopeLow = around.scopeLow;
    record->collectSourceDefinitions();
    for (int n = 1; n <= in->srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
        if (record->sourceDefinitions[n] == nullptr)
            record->sourceDefinitions[n] = in->operand(n).definition;
    record->buildKey();
    record->computeValues();
    record->absorbPreviousValue();
    record->settleResult();
    // The sources name the definitions they read, as the walk leaves them.
    for (int n = 1; n <= in->srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
        if (record->sourceDefinitions[n] != nullptr)
            in->operand(n).definition = record->sourceDefinitions[n];
    if (in->owner != nullptr && in->dstCount != 0 && in->operand(0).reg != nullptr)
        in->owner->recordDefinition(in->operand(0).reg, record);
    return record;
}

// Source n of the record's instruction now reads `definition`'s register
// (entry, binding and use); the record names the definition.
void bindSourceToValue(ValueRecord& record, int n, IrInstruction* definition) {
    IrInstruction& in = *record.instruction;
    IrOperand& operand = in.operand(n);
    IlRegister* old = operand.reg;
    IlRegister* reg = pointAtDefinition(operand, definition);
    if (old != nullptr && old != reg) {
        bool stillRead = false;
        for (int m = 1; m <= in.srcCount; ++m) stillRead = stillRead || in.operand(m).reg == old;
        if (!stillRead) old->removeUse(&in);
    }
    if (reg != nullptr) reg->addUse(n, &in);
    if (n < VALUE_RECORD_SOURCE_SLOTS) record.sourceDefinitions[n] = definition;
}

// The current record of source n's register (the record of the value it
// reads).
const ValueRecord* currentSourceRecord(const ValueRecord& record, int n) {
    return record.sourceRecord(n);
}

}  // namespace

// simplifyMove ------------------------------------------------------------------------------

namespace {

// simplifyMove past its opcode test, out of line: value numbering asks
// every record, and a record that is no move leaves at the test without
// paying for this body's set-up.
[[gnu::noinline]] bool simplifyMoveSources(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (!rewriteBudgetLeft(ctx)) return false;
    const ValueRecord* d = currentSourceRecord(*record, 1);
    if (d == nullptr) return false;
    IrOperand& source = in.operand(1);
    bool changed = false;

    // A swizzle that selects a component holding the same value as the
    // component at its own position reads that one instead. The key's
    // source values (the value read at each position) and the positions
    // read (those written) stay as they are, so the key is not built again.
    if (!isIdentitySwizzle(source.selector)) {
        bool same = true;
        uint32_t identity = SWIZZLE_NONE;
        for (int c = 0; c < 4 && same; ++c) {
            if (!record->writesComponent(c)) continue;
            const uint8_t sel = selectorByte(source.selector, static_cast<uint32_t>(c));
            const int32_t own = d->result.value[c];
            same = sel < 4 && namesOneValue(own) && own == d->result.value[sel];
            identity =
                withSelectorByte(identity, static_cast<uint32_t>(c), static_cast<uint8_t>(c));
        }
        if (same && identity != source.selector) {
            source.selector = identity;
            countRewrite(ctx);
            changed = true;
        }
    }

    // Saturate of a value already within [0, 1].
    if (in.saturate != 0 && in.outputShift == 0 && !source.negated()) {
        bool withinUnit = true;
        for (int c = 0; c < 4 && withinUnit; ++c) {
            if (!record->writesComponent(c)) continue;
            const uint8_t sel = selectorByte(source.selector, static_cast<uint32_t>(c));
            withinUnit = sel < 4 && isRangeWithinUnit(d->result, sel);
        }
        if (withinUnit) {
            in.saturate = 0;
            // The only word of the key the rewrite changes.
            record->key.saturate = 0;
            record->keyHashed = 0;
            countRewrite(ctx);
            changed = true;
        }
    }
    return changed;
}

}  // namespace

bool simplifyMove(ValueRecord* record) {
    const IrInstruction& in = *record->instruction;
    if (in.category() != CATEGORY_MOVE || in.srcCount < 1) return false;
    // Only a move that swizzles its source or saturates it can change: most
    // moves do neither and need no budget and no source record.
    const IrOperand& source = in.operand(1);
    const bool saturates = in.saturate != 0 && in.outputShift == 0 && !source.negated();
    if (!saturates && isIdentitySwizzle(source.selector)) return false;
    return simplifyMoveSources(record);
}

// moveConstantsIntoLiteralOperand ---------------------------------------------------------------

int placeLiteralComponent(uint32_t bits, uint32_t slots[3]) {
    for (int k = 0; k < 3; ++k)
        if (slots[k] != NOT_KNOWN && floatBitsEqual(slots[k], bits)) return k + 2;
    for (int k = 0; k < 3; ++k)
        if (slots[k] == NOT_KNOWN) {
            slots[k] = bits;
            return k + 2;
        }
    return 0;
}

bool hasPlainSourcesForLiteralOperand(const IrInstruction& instruction) {
    switch (instruction.opcode()) {
        case OP_ADD_V:
        case OP_MUL_V:
        case OP_MULADD_V:
        case OP_MAX_V:
        case OP_MIN_V:
        case OP_MOV: break;
        default: return false;
    }
    const int plain =
        instruction.hasPreviousValue() ? instruction.srcCount - 1 : instruction.srcCount;
    for (int n = 1; n <= plain; ++n)
        if (instruction.hasSourceModifier(n)) return false;
    return true;
}

namespace {

// What the literal-operand transform builds for one source.
struct LiteralMix {
    IrInstruction* mix = nullptr;
    int sourceCount = 0;
    uint32_t mask = WRITE_MASK_NONE;
    uint32_t swizzle = SWIZZLE_NONE;
    uint32_t slots[3] = {NOT_KNOWN, NOT_KNOWN, NOT_KNOWN};
};

constexpr uint32_t MIX_REGISTER_TYPE_CONSTANT = 0x40;

// The block a MIX for an if condition goes to: the one before the header
// in the block list.
Block* blockBefore(const IrProgram& program, const Block* block) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (program.nextBlock(b) == block) return b;
    return nullptr;
}

}  // namespace

IrInstruction* insertMixForSource(ValueRecord* record, int l) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    IrInstruction* mix = IrInstruction::create(OP_MIX, ctx);
    mix->srcCount = 1;
    mix->perChannel[0] = 1;
    IlRegister* reg =
        ctx.program->registers->findOrCreate(REGTYPE_MIX, --ctx.mixTemporaryCounter, 0);
    mix->bindOperandRegister(0, reg);
    mix->operand(0).kind = REGTYPE_MIX;
    mix->operand(0).number = reg->number;
    mix->operand(0).selector = WRITE_MASK_NONE;
    reg->addDefinition(mix);
    Block* block = in.owner;
    Block* before = block->isIfHeader() ? blockBefore(*ctx.program, block) : nullptr;
    if (before != nullptr)
        before->appendInstruction(mix);
    else
        block->insertInstructionBefore(&in, mix);
    // Source 1 reads what source l read.
    readRegisterOf(*mix, in.operand(l), record->sourceDefinition(l), SWIZZLE_NONE);
    ValueRecord* own = ValueRecord::create(mix, ctx);
    own->scopeHigh = record->scopeHigh;
    own->scopeLow = record->scopeLow;
    (before != nullptr ? before : block)->recordDefinition(reg, own);
    // Source l reads the MIX, keeping its swizzle and modifiers.
    IrOperand& source = in.operand(l);
    IlRegister* old = source.reg;
    source.reg = reg;
    source.kind = REGTYPE_MIX;
    source.number = mix->operand(0).number;
    source.definition = mix;
    if (old != nullptr) {
        bool stillRead = false;
        for (int m = 1; m <= in.srcCount; ++m) stillRead = stillRead || in.operand(m).reg == old;
        if (!stillRead) old->removeUse(&in);
    }
    reg->addUse(l, &in);
    if (l < VALUE_RECORD_SOURCE_SLOTS) record->sourceDefinitions[l] = mix;
    return mix;
}

namespace {

void addLiteral(LiteralMix& m, int o, uint32_t bits, IrContext& ctx) {
    if (o <= m.sourceCount) return;
    setTrailingLiteralSource(*m.mix, bits, o, ctx);
    m.sourceCount = o;
}

// The register kind of source l: its definition's destination kind when it
// has a definition.
uint32_t sourceRegisterKind(const ValueRecord& record, int l) {
    const IrInstruction* d = record.sourceDefinition(l);
    if (d != nullptr && d->dstCount != 0) return d->operand(0).kind;
    return record.instruction->operand(l).kind;
}

// The transform runs with both literal-operand options on, on a computation
// that writes a result, while the program's MIX budget lasts: the MIX
// instructions the program has made so far (this transform's own are not
// counted) against the session's limit.
bool literalOperandsAllowed(const ValueRecord& record) {
    const IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    if (!ctx.isOptionEnabled(OPTION_LITERAL_OPERANDS) || !ctx.isOptionEnabled(OPTION_MIX_MERGES) ||
        !in.isComputation() || ctx.target == nullptr || ctx.program == nullptr ||
        ctx.program->registers == nullptr || in.owner == nullptr || in.dstCount == 0)
        return false;
    return mixCount(*ctx.program) < mixLimit(ctx);
}

// Constant components of source l come from literal sources of a MIX in
// front of the instruction. The literal holds the constant the register
// holds (before the source's modifiers, which the instruction still
// applies). `m` notes every component the source reads, whether or not a
// MIX is made.
void moveSourceConstantsIntoMix(ValueRecord* record, int l, LiteralMix& m) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const ValueRecord* d = record->sourceRecord(l);
    bool noted[4] = {};
    for (int p = 0; p < 4; ++p) {
        if (!record->readsComponent(l, p)) continue;
        const uint8_t c = selectorByte(in.operand(l).selector, static_cast<uint32_t>(p));
        if (c >= 4 || noted[c]) continue;
        noted[c] = true;
        m.mask = withSelectorByte(m.mask, c, MASK_WRITTEN);
        m.swizzle = withSelectorByte(m.swizzle, c, c);
        if (!isConstantValueId(record->key.sourceValue(l, p)) || d == nullptr) continue;
        const uint32_t raw = bitsOfId(*record, d->result.value[c]);
        if (raw == NOT_KNOWN || !ctx.target->isInlineConstant(raw)) continue;
        uint32_t slots[3] = {m.slots[0], m.slots[1], m.slots[2]};
        const int o = placeLiteralComponent(raw, slots);
        // No slot left: the component stays with the register.
        if (o == 0) continue;
        if (m.mix == nullptr) {
            m.mix = insertMixForSource(record, l);
            m.sourceCount = 1;
        }
        std::memcpy(m.slots, slots, sizeof slots);
        addLiteral(m, o, raw, ctx);
        IrOperand& literal = m.mix->operand(o);
        literal.selector = withSelectorByte(literal.selector, c, c);
        m.swizzle = withSelectorByte(m.swizzle, c, SWIZZLE_UNUSED);
    }
}

// Whether every source can supply its operand value for `bits` in a
// component of its own (a MIX it has, or one made with the components the
// instruction writes); the values go into `neutral`.
bool canSupplyNeutralValues(const ValueRecord& record, int count, const LiteralMix mixes[],
                            uint32_t bits, uint32_t neutral[]) {
    const IrInstruction& in = *record.instruction;
    bool possible = count > 0;
    for (int t = 1; t <= count && possible; ++t) {
        neutral[t] = neutralOperandValue(in, t, bits);
        if (neutral[t] == NO_NEUTRAL_VALUE) possible = false;
        LiteralMix probe = mixes[t];
        if (probe.mix == nullptr) {
            probe.mask = WRITE_MASK_NONE;
            for (int c = 0; c < 4; ++c)
                if (record.writesComponent(c))
                    probe.mask =
                        withSelectorByte(probe.mask, static_cast<uint32_t>(c), MASK_WRITTEN);
        }
        if (firstSkippedChannel(probe.mask) < 0 ||
            placeLiteralComponent(neutral[t], probe.slots) == 0)
            possible = false;
    }
    return possible;
}

// Every source reads its neutral value in component m from a free
// component of its MIX (made where the source has none yet).
void supplyNeutralValues(ValueRecord* record, int count, LiteralMix mixes[], int m,
                         const uint32_t neutral[]) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    for (int t = 1; t <= count; ++t) {
        LiteralMix& mt = mixes[t];
        IrOperand& operand = in.operand(t);
        if (mt.mix == nullptr) {
            mt.mix = insertMixForSource(record, t);
            mt.sourceCount = 1;
            for (int c = 0; c < 4; ++c) {
                if (!record->writesComponent(c)) continue;
                const uint8_t from = selectorByte(operand.selector, static_cast<uint32_t>(c));
                mt.mask = withSelectorByte(mt.mask, static_cast<uint32_t>(c), MASK_WRITTEN);
                mt.swizzle = withSelectorByte(mt.swizzle, static_cast<uint32_t>(c), from);
                operand.selector = withSelectorByte(operand.selector, static_cast<uint32_t>(c),
                                                    static_cast<uint8_t>(c));
            }
        }
        const int o = placeLiteralComponent(neutral[t], mt.slots);
        addLiteral(mt, o, neutral[t], ctx);
        const int d = firstSkippedChannel(mt.mask);
        IrOperand& literal = mt.mix->operand(o);
        literal.selector =
            withSelectorByte(literal.selector, static_cast<uint32_t>(d), static_cast<uint8_t>(d));
        mt.mask = withSelectorByte(mt.mask, static_cast<uint32_t>(d), MASK_WRITTEN);
        operand.selector =
            withSelectorByte(operand.selector, static_cast<uint32_t>(m), static_cast<uint8_t>(d));
    }
}

// Unwritten components whose previous value is a constant become written:
// every source supplies the operand value that reproduces it.
void writeConstantPreviousValues(ValueRecord* record, int count, LiteralMix mixes[]) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (!in.hasPreviousValue() || in.saturate != 0 || in.outputShift != 0 ||
        !hasPlainSourcesForLiteralOperand(in))
        return;
    const int p = in.srcCount;
    const ValueRecord* prior = record->sourceRecord(p);
    for (int m = 0; m < 4 && prior != nullptr; ++m) {
        if (record->writesComponent(m)) continue;
        const uint8_t sel = selectorByte(in.operand(p).selector, static_cast<uint32_t>(m));
        if (sel >= 4) continue;
        const int32_t k = prior->result.value[sel];
        const uint32_t bits = bitsOfId(*record, k);
        if (bits == NOT_KNOWN || !ctx.target->isInlineConstant(bits)) continue;
        // Every source must be able to supply its operand value in a
        // component of its own before anything changes.
        uint32_t neutral[ValueKey::SOURCES + 1] = {};
        if (!canSupplyNeutralValues(*record, count, mixes, bits, neutral)) continue;
        supplyNeutralValues(record, count, mixes, m, neutral);
        in.operand(0).selector =
            withSelectorByte(in.operand(0).selector, static_cast<uint32_t>(m), MASK_WRITTEN);
        ValueNumbering* vn = numberingOf(*record);
        record->resultConstants[m] = vn != nullptr ? vn->findConstantNodeById(k) : nullptr;
    }
}

// The MIX instructions made get their masks and swizzles, drop the sources
// they no longer read, merge into a MIX they read, and are numbered; the
// instruction's sources read them. False when none was made.
bool finishMixes(ValueRecord* record, int count, LiteralMix mixes[]) {
    IrContext& ctx = *record->session;
    bool made = false;
    for (int l = 1; l <= count; ++l) {
        LiteralMix& m = mixes[l];
        if (m.mix == nullptr) continue;
        m.mix->operand(0).selector = m.mask;
        m.mix->operand(1).selector = m.swizzle;
        removeUnusedSourceOperands(*m.mix, ctx);
        made = true;
    }
    for (int l = 1; l <= count; ++l) {
        IrInstruction* mix = mixes[l].mix;
        if (mix == nullptr) continue;
        IrInstruction* inner = mix->operand(1).definition;
        if (inner != nullptr && inner->category() == CATEGORY_MIX)
            mergeMixIntoMix(*inner, *mix, ctx);
    }
    for (int l = 1; l <= count; ++l) {
        IrInstruction* mix = mixes[l].mix;
        if (mix == nullptr) continue;
        ValueRecord* own = attachedValue(*mix, 0);
        if (own != nullptr) {
            own->collectSourceDefinitions();
            own->computeReadComponents();
            own->buildKey();
            own->computeValues();
            own->absorbPreviousValue();
            own->settleResult();
        }
        record->sourceDefinitions[l] = mix;
    }
    return made;
}

}  // namespace

namespace {

// The transform past its option test, out of line (see simplifyMoveSources).
[[gnu::noinline]] bool moveConstantsIntoMixes(ValueRecord* record) {
    if (!literalOperandsAllowed(*record)) return false;
    const int count = record->plainSourceCount() < ValueKey::SOURCES ? record->plainSourceCount()
                                                                     : ValueKey::SOURCES;
    LiteralMix mixes[ValueKey::SOURCES + 1];
    for (int l = 1; l <= count; ++l)
        if ((RegisterTypeTable::flags(sourceRegisterKind(*record, l)) &
             MIX_REGISTER_TYPE_CONSTANT) == 0)
            moveSourceConstantsIntoMix(record, l, mixes[l]);
    // Sources without a MIX keep nothing of what was noted for them.
    for (int l = 1; l <= count; ++l)
        if (mixes[l].mix == nullptr) mixes[l] = LiteralMix{};
    writeConstantPreviousValues(record, count, mixes);
    return finishMixes(record, count, mixes);
}

}  // namespace

bool moveConstantsIntoLiteralOperand(ValueRecord* record) {
    const IrContext& ctx = *record->session;
    if (!ctx.isOptionEnabled(OPTION_LITERAL_OPERANDS) || !ctx.isOptionEnabled(OPTION_MIX_MERGES))
        return false;
    return moveConstantsIntoMixes(record);
}

// simplifyConstantOperands -----------------------------------------------------------------

namespace {

// Exports of the constants 1.0 and 0.0 write them through the mask.
bool exportConstantsThroughMask(ValueRecord& record) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    // (An export's destination operand is there without a destination
    // count.)
    if (!isExport(in) || ctx.target == nullptr || !ctx.target->allowsConstantPoolOperands() ||
        in.srcCount < 1)
        return false;
    // The key's values already include source 1's modifiers; an output
    // shift would still scale them, so shifted exports are left alone.
    if (in.outputShift != 0) return false;
    uint32_t mask = in.operand(0).selector;
    bool every = true;
    bool any = false;
    bool changed = false;
    for (int c = 0; c < 4; ++c) {
        if (!record.readsComponent(1, c)) continue;
        if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_WRITTEN) continue;
        any = true;
        const uint32_t bits = bitsOfId(record, record.key.sourceValue(1, c));
        if (bits == NOT_KNOWN) {
            every = false;
            continue;
        }
        const double value = floatValueOf(bits);
        if (value == 1.0) {
            mask = withSelectorByte(mask, static_cast<uint32_t>(c), MASK_ONE);
            changed = true;
        } else if (value == 0.0 && (bits == 0 || !ctx.keepsZeroSigns())) {
            // The mask's 0.0 is +0.0: -0.0 only where folding may lose the
            // sign of a zero.
            mask = withSelectorByte(mask, static_cast<uint32_t>(c), MASK_ZERO);
            changed = true;
        } else {
            every = false;
        }
    }
    if (!any || !changed) return false;
    in.operand(0).selector = mask;
    if (every) {
        static constexpr uint32_t ZEROS[4] = {0, 0, 0, 0};
        IrInstruction* literal = setFloatLiteralSource(1, ZEROS, in, ctx);
        if (literal != nullptr) record.sourceDefinitions[1] = literal;
    }
    countRewrite(ctx);
    return true;
}

// abs of a source whose read components are all known non-negative, and
// -abs of one whose read components are all negative.
bool modifiersBySignClass(ValueRecord& record) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    bool changed = false;
    for (int j = 1; j <= record.plainSourceCount() && j < VALUE_RECORD_SOURCE_SLOTS; ++j) {
        IrOperand& operand = in.operand(j);
        if (!operand.absolute()) continue;
        const ValueRecord* d = currentSourceRecord(record, j);
        if (d == nullptr) continue;
        bool any = false, nonNegative = true, negative = true;
        for (int c = 0; c < 4; ++c) {
            if (!record.readsComponent(j, c)) continue;
            const uint8_t sel = selectorByte(operand.selector, static_cast<uint32_t>(c));
            if (sel >= 4) continue;
            any = true;
            nonNegative = nonNegative && isSignKnownNonNegative(d->result, sel);
            negative = negative && isSignNegative(d->result, sel);
        }
        if (!any) continue;
        // A value known not negative may still be -0.0: folding that keeps
        // the sign of zeros keeps the abs.
        if (nonNegative && !ctx.keepsZeroSigns()) {
            operand.setFlags(OPERAND_ABS, false);
            changed = true;
        } else if (negative && operand.negated()) {
            operand.setFlags(OPERAND_ABS | OPERAND_NEGATE, false);
            changed = true;
        }
    }
    if (changed) countRewrite(ctx);
    return changed;
}

// The constant source j supplies to the instruction, by opcode family.
// How an opcode's sources are read for their constants; the same for every
// source, so worked out once per instruction.
enum class ConstantReading { NONE, LIGHTING, REDUCTION, SCALAR, UNIFORM };

ConstantReading constantReadingOf(const ValueRecord& record) {
    const uint32_t opcode = record.instruction->opcode();
    if (opcode == OP_MEM_STORE) return ConstantReading::NONE;
    if (isLightingOpcodeFamily(opcode)) return ConstantReading::LIGHTING;
    if (isReductionOpcode(record)) return ConstantReading::REDUCTION;
    if (isScalarUnitOpcode(record)) return ConstantReading::SCALAR;
    return ConstantReading::UNIFORM;
}

uint32_t sourceConstantOf(const ValueRecord& record, int j, ConstantReading reading) {
    switch (reading) {
        case ConstantReading::NONE: return NOT_KNOWN;
        case ConstantReading::LIGHTING: return lightingSourceConstant(record, j);
        case ConstantReading::REDUCTION: return reductionSourceConstant(record, j);
        case ConstantReading::SCALAR: return scalarSourceConstant(record, j);
        case ConstantReading::UNIFORM: return uniformSourceConstant(record, j);
    }
    return NOT_KNOWN;
}

// Source j reads constants in every position it reads: a constant-pool
// register that holds them (or their negations) takes its place.
bool bindToConstantPool(ValueRecord& record, int j) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    // Every read position must hold a constant: a pool register filled with
    // anything else there would change what the source reads. The key's ids
    // are looked at first, since most sources read no constant at all.
    bool any = false;
    for (int p = 0; p < 4; ++p) {
        if (!record.readsComponent(j, p)) continue;
        if (!isConstantValueId(record.key.sourceValue(j, p))) return false;
        any = true;
    }
    if (!any) return false;
    if (ctx.target == nullptr || ctx.program == nullptr) return false;
    const IrInstruction* definition = record.sourceDefinition(j);
    const bool registerResult = definition != nullptr && definition->hasRegisterResult();
    if (!registerResult && !ctx.target->allowsOutputShiftFolding()) return false;
    if ((in.flags[0] & INSTR_OUTPUT_WRITE) != 0 && !ctx.target->allowsConstantToWriteMask())
        return false;
    const IrOperand& operand = in.operand(j);
    if (operand.kind == REGTYPE_ENC || operand.kind == REGTYPE_K) return false;
    uint32_t values[4] = {0, 0, 0, 0};
    uint32_t swizzle = SWIZZLE_NONE;
    for (int p = 0; p < 4; ++p) {
        if (!record.readsComponent(j, p)) continue;
        const uint32_t bits = bitsOfId(record, record.key.sourceValue(j, p));
        if (bits == NOT_KNOWN) return false;
        values[p] = bits;
        swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(p), static_cast<uint8_t>(p));
    }
    uint32_t negated[4];
    for (int p = 0; p < 4; ++p) negated[p] = values[p] ^ SIGN_BIT;
    bool negate = false;
    uint32_t found = swizzle;
    IrInstruction* pool = findPoolLiteralOrNegation(ctx, values, negated, swizzle, &found, &negate);
    if (pool == nullptr || pool->dstCount == 0 || pool->operand(0).kind == operand.kind)
        return false;
    if (!ctx.target->acceptsSourceWithModifiers(in, j, pool, negate, false)) return false;
    if (bindSourceToDefinition(&record, j, pool, found, negate, false) == nullptr) return false;
    if (j < VALUE_RECORD_SOURCE_SLOTS) record.sourceDefinitions[j] = pool;
    for (int c = 0; c < 4; ++c)
        if (!record.writesComponent(c)) record.resultConstants[c] = nullptr;
    countRewrite(ctx);
    return true;
}

// Modifiers decided by the signs of the constants the register holds: abs
// goes when every read component has the sign bit clear, and abs goes with
// negate inverted when every one has it set (bit for bit the same words).
bool signsIntoModifiers(ValueRecord& record, int j) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    IrOperand& operand = in.operand(j);
    if (!operand.absolute() && !operand.negated()) return false;
    const ValueRecord* d = currentSourceRecord(record, j);
    if (d == nullptr) return false;
    bool any = false, clear = true, set = true, positiveZero = true;
    for (int p = 0; p < 4; ++p) {
        if (!record.readsComponent(j, p)) continue;
        const uint8_t sel = selectorByte(operand.selector, static_cast<uint32_t>(p));
        if (sel >= 4) continue;
        const uint32_t raw = bitsOfId(record, d->result.value[sel]);
        if (raw == NOT_KNOWN) return false;
        any = true;
        clear = clear && (raw & SIGN_BIT) == 0;
        set = set && (raw & SIGN_BIT) != 0;
        positiveZero = positiveZero && raw == 0;
    }
    if (!any) return false;
    bool changed = false;
    if (operand.absolute() && clear) {
        operand.setFlags(OPERAND_ABS, false);
        changed = true;
    } else if (operand.absolute() && set) {
        operand.setFlags(OPERAND_ABS, false);
        operand.setFlags(OPERAND_NEGATE, !operand.negated());
        changed = true;
    }
    // -(+0.0) read as +0.0 (only the sign of the zero differs).
    if (positiveZero && operand.negated() && !operand.absolute() && !ctx.keepsZeroSigns()) {
        operand.setFlags(OPERAND_NEGATE, false);
        changed = true;
    }
    if (changed) countRewrite(ctx);
    return changed;
}

}  // namespace

namespace {

// Whether any step of simplifyConstantOperands can change the instruction:
// the mask takes constants of an export only; a source is bound to the
// constant pool only when the key holds a constant at each of its read
// positions; and the sign-class and constant steps only drop a source's
// abs or negate. Most instructions are no export, read no constant and
// have no source modifier.
bool mayChangeConstantOperands(const ValueRecord& record) {
    const IrInstruction& in = *record.instruction;
    if (isExport(in)) return true;
    const int count = record.plainSourceCount();
    for (int j = 1; j <= count && j < VALUE_RECORD_SOURCE_SLOTS; ++j) {
        const IrOperand& operand = in.operand(j);
        if (operand.absolute() || operand.negated()) return true;
    }
    return keyHoldsConstantIn(record, ValueKey::SOURCES);
}

// simplifyConstantOperands past its test, out of line (see
// simplifyMoveSources).
[[gnu::noinline]] bool changeConstantOperands(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (!rewriteBudgetLeft(ctx)) return false;
    bool changed = exportConstantsThroughMask(*record);
    if (changed) record->refresh();
    if (modifiersBySignClass(*record)) {
        record->refresh();
        changed = true;
    }
    const uint32_t category = in.category();
    if (!hasRegisterResultOrOutputWrite(in) && category != CATEGORY_IF &&
        category != CATEGORY_IF_CMP)
        return changed;
    const int count = record->plainSourceCount();
    // The rewrites below change sources only, never the opcode, so how the
    // opcode reads its constants is worked out once, when first needed.
    bool readingKnown = false;
    ConstantReading reading = ConstantReading::NONE;
    for (int j = 1; j <= count && j <= ValueKey::SOURCES; ++j) {
        if (bindToConstantPool(*record, j)) {
            record->refresh();
            changed = true;
            continue;
        }
        // A source that stays (the record is as it was) can only lose an
        // abs or a negate; the constant it supplies is asked for only then.
        const IrOperand& operand = in.operand(j);
        if (!operand.absolute() && !operand.negated()) continue;
        if (!readingKnown) {
            reading = constantReadingOf(*record);
            readingKnown = true;
        }
        if (sourceConstantOf(*record, j, reading) != NOT_KNOWN && signsIntoModifiers(*record, j)) {
            record->refresh();
            changed = true;
        }
    }
    return changed;
}

}  // namespace

bool simplifyConstantOperands(ValueRecord* record) {
    return mayChangeConstantOperands(*record) && changeConstantOperands(record);
}

// expandDotProduct ----------------------------------------------------------------------------

namespace {

struct DotExpansion {
    uint32_t multiply;     // the product that starts the chain
    uint32_t multiplyAdd;  // each further product added to the chain
    int top;               // the highest position multiplied
};

bool dotExpansionOf(uint32_t opcode, DotExpansion* out) {
    switch (opcode) {
        case OP_DOT3_V: *out = {OP_MUL_V, OP_MULADD_V, 2}; return true;
        case OP_241: *out = {OP_MUL_NZ, OP_262, 2}; return true;
        case OP_DOT4_V: *out = {OP_MUL_V, OP_MULADD_V, 3}; return true;
        case OP_240: *out = {OP_MUL_NZ, OP_262, 3}; return true;
        case OP_DOT2ADD_V: *out = {OP_MUL_V, OP_MULADD_V, 1}; return true;
        case OP_261: *out = {OP_MUL_NZ, OP_262, 1}; return true;
        default: return false;
    }
}

uint32_t replicated(uint32_t swizzle, int position) {
    const uint8_t s = selectorByte(swizzle, static_cast<uint32_t>(position));
    return makeSelector(s, s, s, s);
}

}  // namespace

namespace {

// What the expansion reads of the dot product before changing it: the two
// factors' swizzles and definitions, and the addend's definition.
struct DotSources {
    uint32_t s1;
    uint32_t s2;
    IrInstruction* d1;
    IrInstruction* d2;
    IrInstruction* d3;
};

// The partial sums, in the w component of temporary t, each instruction
// inserted in front of the dot product and numbered at once. Answers the
// last.
IrInstruction* insertPartialSums(ValueRecord* record, const DotExpansion& e, const DotSources& d,
                                 IlRegister* t) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const uint32_t opcode = in.opcode();
    IrInstruction* partial = nullptr;
    auto product = [&](IrInstruction& p, int position) {
        copySourceOperand(p, 1, in, 1, replicated(d.s1, position), d.d1);
        copySourceOperand(p, 2, in, 2, replicated(d.s2, position), d.d2);
    };
    auto insert = [&](IrInstruction* p) {
        bindTemporaryDestination(*p, t, WRITE_MASK_W);
        in.owner->insertInstructionBefore(&in, p);
        numberInserted(p, *record);
        partial = p;
    };
    if (opcode == OP_261) {
        // y*y + x*x first, then the addend: the order in which the dot
        // product itself rounds.
        IrInstruction* first = IrInstruction::create(e.multiply, ctx);
        product(*first, 1);
        insert(first);
        IrInstruction* second = IrInstruction::create(e.multiplyAdd, ctx);
        product(*second, 0);
        readDefinition(*second, 3, partial, SWIZZLE_WWWW);
        insert(second);
    } else if (opcode == OP_DOT2ADD_V) {
        IrInstruction* first = IrInstruction::create(e.multiplyAdd, ctx);
        product(*first, 1);
        copySourceOperand(*first, 3, in, 3, replicated(in.operand(3).selector, 2), d.d3);
        insert(first);
    } else {
        IrInstruction* first = IrInstruction::create(e.multiply, ctx);
        product(*first, e.top);
        insert(first);
        for (int position = e.top - 1; position >= 1; --position) {
            IrInstruction* next = IrInstruction::create(e.multiplyAdd, ctx);
            product(*next, position);
            readDefinition(*next, 3, partial, SWIZZLE_WWWW);
            insert(next);
        }
    }
    return partial;
}

// The dot product becomes the last instruction of the chain, keeping its
// destination, mask, saturate, output shift and previous value; the
// record's source definitions follow the sources.
void finishDotChain(ValueRecord* record, const DotExpansion& e, const DotSources& d, IlRegister* t,
                    IrInstruction* partial) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    auto readPartial = [&](int n) {
        IrOperand& a = in.operand(n);
        a.clear();
        a.reg = t;
        a.definition = partial;
        a.kind = REGTYPE_R;
        a.number = partial->operand(0).number;
        a.selector = SWIZZLE_WWWW;
        a.modifiers &= ~(OPERAND_NEGATE | OPERAND_ABS);
    };
    IrInstruction* definitions[VALUE_RECORD_SOURCE_SLOTS] = {};
    if (in.opcode() == OP_261) {
        // partial + source 3's z; the slots after the sources move down
        // one (three fixed sources become two).
        const IrOperand addend = in.operand(3);
        in.changeOpcode(OP_ADD_V, ctx);
        readPartial(1);
        in.operand(2).assign(addend);
        in.operand(2).selector = replicated(addend.selector, 2);
        definitions[1] = partial;
        definitions[2] = d.d3;
        for (int n = 3; n + 1 < VALUE_RECORD_SOURCE_SLOTS; ++n)
            definitions[n] = record->sourceDefinitions[n + 1];
    } else {
        // x*x + partial; a dot product without addend gains a source, so
        // the slots after it move up one.
        const int shift = in.opcode() == OP_DOT2ADD_V ? 0 : 1;
        in.changeOpcode(e.multiplyAdd, ctx);
        in.operand(1).selector = replicated(d.s1, 0);
        in.operand(2).selector = replicated(d.s2, 0);
        readPartial(3);
        definitions[1] = d.d1;
        definitions[2] = d.d2;
        definitions[3] = partial;
        for (int n = 4; n < VALUE_RECORD_SOURCE_SLOTS; ++n)
            definitions[n] = record->sourceDefinitions[n - shift];
    }
    std::memcpy(record->sourceDefinitions, definitions, sizeof definitions);
}

// Register uses: the registers the instruction no longer reads lose it, the
// new ones gain it.
void moveRegisterUses(IrInstruction& in, IlRegister* const oldRegisters[]) {
    for (int n = 1; n < VALUE_RECORD_SOURCE_SLOTS; ++n) {
        IlRegister* old = oldRegisters[n];
        if (old == nullptr) continue;
        bool stillRead = false;
        for (int m = 1; m <= in.srcCount; ++m) stillRead = stillRead || in.operand(m).reg == old;
        bool seen = false;
        for (int m = 1; m < n; ++m) seen = seen || oldRegisters[m] == old;
        if (!stillRead && !seen) old->removeUse(&in);
    }
    for (int n = 1; n <= in.srcCount; ++n) {
        IlRegister* reg = in.operand(n).reg;
        if (reg == nullptr) continue;
        bool had = false;
        for (int m = 1; m < VALUE_RECORD_SOURCE_SLOTS; ++m) had = had || oldRegisters[m] == reg;
        if (!had) reg->addUse(n, &in);
    }
}

}  // namespace

bool expandDotProduct(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    DotExpansion e;
    if (!dotExpansionOf(in.opcode(), &e) || in.owner == nullptr || ctx.program == nullptr ||
        ctx.program->registers == nullptr || in.dstCount == 0)
        return false;
    const bool withAddend = in.opcode() == OP_DOT2ADD_V || in.opcode() == OP_261;
    const DotSources d{in.operand(1).selector, in.operand(2).selector, record->sourceDefinition(1),
                       record->sourceDefinition(2),
                       withAddend ? record->sourceDefinition(3) : nullptr};
    IlRegister* t = newTemporary(ctx);
    IrInstruction* partial = insertPartialSums(record, e, d, t);
    IlRegister* oldRegisters[VALUE_RECORD_SOURCE_SLOTS] = {};
    for (int n = 1; n <= in.srcCount && n < VALUE_RECORD_SOURCE_SLOTS; ++n)
        oldRegisters[n] = in.operand(n).reg;
    finishDotChain(record, e, d, t, partial);
    moveRegisterUses(in, oldRegisters);
    record->refresh();
    return true;
}

// simplifySourceSwizzles --------------------------------------------------------------------

namespace {

// Kill (116): components known not to trigger it go; of several known to
// trigger it, one is enough.
bool dropDecidedKillComponents(ValueRecord& record) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    if (in.opcode() != OP_116 || ctx.target == nullptr ||
        (ctx.target->flags() & TARGET_FLAG_KILL_COMPONENTS) == 0 || in.srcCount < 1 ||
        in.dstCount == 0)
        return false;
    uint32_t swizzle = in.operand(1).selector;
    uint32_t mask = in.operand(0).selector;
    bool someFail = false;
    bool tested[4] = {};
    uint32_t constant[4] = {};
    for (int p = 0; p < 4; ++p) {
        if (selectorByte(swizzle, static_cast<uint32_t>(p)) >= 4 ||
            selectorByte(mask, static_cast<uint32_t>(p)) != MASK_WRITTEN)
            continue;
        constant[p] = bitsOfId(record, record.key.sourceValue(1, p));
        tested[p] = constant[p] != NOT_KNOWN;
        if (tested[p] && !(floatValueOf(constant[p]) >= 0.0)) someFail = true;
    }
    bool firstNegativeKept = false;
    for (int p = 0; p < 4; ++p) {
        if (!tested[p]) continue;
        const double value = floatValueOf(constant[p]);
        bool drop = value >= 0.0;
        if (someFail && value < 0.0) {
            drop = firstNegativeKept;
            firstNegativeKept = true;
        }
        if (!drop) continue;
        swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(p), SWIZZLE_UNUSED);
        mask = withSelectorByte(mask, static_cast<uint32_t>(p), MASK_SKIPPED);
    }
    if (swizzle == in.operand(1).selector) return false;
    in.operand(1).selector = swizzle;
    in.operand(0).selector = mask;
    return true;
}

// The positions of source i the instruction reads, as bits 0-3 (the
// record's read masks).
uint8_t readPositionBits(const IrInstruction& in, int i, IrContext& ctx) {
    SourceReadQueries queries;
    if (ctx.target != nullptr) queries.targetFlags = ctx.target->flags();
    const WriteMask mask = in.dstCount != 0 ? in.operand(0).selector : 0;
    const ChannelFlags read = sourceReadPositions(in, i, queries, mask, ctx);
    uint8_t bits = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(read, c) != 0) bits = static_cast<uint8_t>(bits | (1u << c));
    return bits;
}

// The selector bytes of the positions flagged in a read mask (bits 0-3):
// 0xFF in each flagged position's byte.
constexpr uint32_t positionBytes(uint32_t bits) {
    uint32_t bytes = 0;
    for (uint32_t p = 0; p < 4; ++p)
        if (((bits >> p) & 1u) != 0) bytes |= 0xFFu << (8 * p);
    return bytes;
}
constexpr uint32_t POSITION_BYTES[16] = {
    positionBytes(0),  positionBytes(1),  positionBytes(2),  positionBytes(3),
    positionBytes(4),  positionBytes(5),  positionBytes(6),  positionBytes(7),
    positionBytes(8),  positionBytes(9),  positionBytes(10), positionBytes(11),
    positionBytes(12), positionBytes(13), positionBytes(14), positionBytes(15)};
// Every position's byte SWIZZLE_UNUSED.
constexpr uint32_t ALL_UNUSED = SWIZZLE_UNUSED * 0x01010101u;

bool reachesSwizzles(const IrInstruction& in, const IrContext& ctx) {
    // Most instructions write a register: the target is asked only for the
    // others.
    const bool kill = in.opcode() == OP_116;
    if (!kill && in.hasRegisterResult()) return true;
    const uint32_t flags = ctx.target != nullptr ? ctx.target->flags() : 0;
    const bool allSwizzles = (flags & TARGET_FLAG_ALL_SWIZZLES) != 0;
    if (kill) return allSwizzles;
    return (isExport(in) || in.category() == CATEGORY_IF_CMP) &&
           (!in.isFetchOrMemoryOperation() || allSwizzles);
}

}  // namespace

namespace {

// The one value the key holds at every read position of source n (bits
// 0-3 of `readBits`); VALUE_NOT_SET when the positions hold different
// values or one that stands for no single value.
int32_t carriedValue(const ValueRecord& record, int n, uint32_t readBits) {
    int32_t carried = VALUE_NOT_SET;
    for (int p = 0; p < 4; ++p) {
        if (((readBits >> p) & 1u) == 0) continue;
        const int32_t v = record.key.sourceValue(n, p);
        if (!namesOneValue(v) || (carried != VALUE_NOT_SET && v != carried)) return VALUE_NOT_SET;
        carried = v;
    }
    return carried;
}

// The component of source n's definition that supplies `carried` (a value
// carriedValue found), as findComponentCarrying says.
int componentSupplying(const ValueRecord& record, int n, int32_t carried) {
    const ValueRecord* d = record.sourceRecord(n);
    if (d == nullptr) return NO_SOURCE_COMPONENT;
    const IrOperand& operand = record.instruction->operand(n);
    const bool constant = isConstantValueId(carried);
    const uint32_t carriedBits = constant ? bitsOfId(record, carried) : NOT_KNOWN;
    // Component k of the definition supplies the carried value: a constant
    // once the source's abs and negate are applied, any other value as it
    // is (the key keeps its modifiers apart).
    auto supplies = [&](int k) {
        const int32_t raw = d->result.value[k];
        if (!namesOneValue(raw)) return false;
        if (!isConstantValueId(raw)) return raw == carried;
        if (carriedBits == NOT_KNOWN) return false;
        uint32_t value = bitsOfId(record, raw);
        if (operand.absolute()) value &= ~SIGN_BIT;
        if (operand.negated()) value ^= SIGN_BIT;
        return value == carriedBits;
    };
    const IrInstruction* definition = d->instruction;
    if (definition != nullptr && definition->dstCount != 0) {
        const uint32_t mask = definition->operand(0).selector;
        for (int k = 0; k < 4; ++k)
            if (selectorByte(mask, static_cast<uint32_t>(k)) != MASK_SKIPPED && supplies(k))
                return k;
    }
    for (int p = 0; p < 4; ++p) {
        if (!record.writesComponent(p)) continue;
        const uint8_t sel = selectorByte(operand.selector, static_cast<uint32_t>(p));
        if (sel < 4 && supplies(sel)) return sel;
    }
    return NO_SOURCE_COMPONENT;
}

}  // namespace

int findComponentCarrying(const ValueRecord* record, int n, const bool positions[4]) {
    uint32_t readBits = 0;
    for (int p = 0; p < 4; ++p)
        if (positions[p]) readBits |= 1u << p;
    const int32_t carried = carriedValue(*record, n, readBits);
    return carried != VALUE_NOT_SET ? componentSupplying(*record, n, carried) : NO_SOURCE_COMPONENT;
}

bool simplifySourceSwizzles(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    bool changed = dropDecidedKillComponents(*record);
    if (changed) record->refresh();
    if (!reachesSwizzles(in, ctx)) return changed;
    const bool scalar = isScalarUnitOpcode(*record);
    const int count = record->plainSourceCount();
    for (int i = 1; i <= count && i <= ValueKey::SOURCES; ++i) {
        IrOperand& operand = in.operand(i);
        if (!RegisterTypeTable::hasFlag0x200(operand.kind)) continue;
        IrInstruction* definition = record->sourceDefinition(i);
        if (definition != nullptr && definition->isPhi()) {
            const ValueRecord* phi = attachedValue(*definition, 0);
            if (phi == nullptr || phi->key.opcode == 0) continue;
        }
        const uint32_t readBits = record->readMasks[i] & 0xFu;
        if (readBits == 0) continue;
        // The read positions' bytes; a vector opcode's other positions
        // become unused.
        const uint32_t kept = POSITION_BYTES[readBits];
        const uint32_t unusedElsewhere = scalar ? 0u : ALL_UNUSED & ~kept;
        const uint32_t keptBytes = scalar ? 0xFFFFFFFFu : kept;
        const uint32_t old = operand.selector;
        uint32_t swizzle;
        const int32_t carried = carriedValue(*record, i, readBits);
        const int k = carried != VALUE_NOT_SET ? componentSupplying(*record, i, carried)
                                               : NO_SOURCE_COMPONENT;
        if (k < NO_SOURCE_COMPONENT) {
            const uint32_t c = static_cast<uint32_t>(k);
            swizzle = (c * 0x01010101u & keptBytes) | unusedElsewhere;
        } else {
            swizzle = (old & keptBytes) | unusedElsewhere;
            // A read position holding the value of an earlier one reads the
            // earlier one's component (a single read position has none).
            for (int j = 1; j < 4 && (readBits & (readBits - 1)) != 0; ++j) {
                if (((readBits >> j) & 1u) == 0) continue;
                const int32_t v = record->key.sourceValue(i, j);
                if (!namesOneValue(v)) continue;
                for (int p = 0; p < j; ++p)
                    if (((readBits >> p) & 1u) != 0 && record->key.sourceValue(i, p) == v) {
                        swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(j),
                                                   selectorByte(swizzle, static_cast<uint32_t>(p)));
                        break;
                    }
            }
        }
        if (swizzle == old) continue;
        if (ctx.target != nullptr && !ctx.target->acceptsSwizzledSource(in, i, definition, swizzle))
            continue;
        operand.selector = swizzle;
        changed = true;
        // Most changes only mark the positions the source does not read as
        // unused. A vector opcode keys a source at its read positions alone
        // and which positions it reads does not depend on the selector bytes
        // of the others, so the record's key and read components already
        // stand for the new swizzle.
        if (!scalar && ((old ^ swizzle) & kept) == 0) continue;
        // Otherwise every read position now picks a component that supplies,
        // through the same modifiers, the value the key holds there (the
        // carried value, or the value of an earlier position that held the
        // same one): while the positions read stay those the record keeps,
        // its key already stands for the new swizzle.
        if (!scalar && readPositionBits(in, i, ctx) == record->readMasks[i]) {
            continue;
        }
        record->refreshSource(i);
    }
    return changed;
}

// resolveIndexedSourceOperands ------------------------------------------------------------------

bool constantRegisterIndex(uint32_t bits, bool integerIndex, bool rounds, int32_t* index) {
    if (integerIndex) {
        *index = static_cast<int32_t>(bits);
        return true;
    }
    double value = floatValueOf(bits);
    if (rounds) value += 0.5;
    value = std::floor(value);
    // NaN and values beyond the integers name no register.
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) return false;
    *index = static_cast<int32_t>(value);
    return true;
}

int32_t constantRegisterNumber(uint32_t bits, bool integerIndex, bool rounds, uint32_t companion,
                               int32_t registerCount) {
    int32_t index = 0;
    if (!constantRegisterIndex(bits, integerIndex, rounds, &index)) return 0;
    const int64_t number = static_cast<int64_t>(index) + static_cast<int64_t>(companion);
    return number >= 0 && number < registerCount ? static_cast<int32_t>(number) : 0;
}

namespace {

// The index loads of this IR read a float index (an address register
// written by a move) and floor it; none reads its index as an integer or
// rounds it first.
bool indexLoadReadsInteger(const IrInstruction&) { return false; }
bool indexLoadRounds(const IrInstruction&) { return false; }

bool readsConstantFile(const IrInstruction& in, int i) {
    const IrOperand& o = in.operand(i);
    const uint32_t kind = o.definition != nullptr && o.definition->dstCount != 0
                              ? o.definition->operand(0).kind
                              : o.kind;
    return kind < REGISTER_TYPE_COUNT && RegisterTypeTable::isConstantFile(kind);
}

// Source i of the record's instruction reads register (kind, number) of the
// program, as its current value in the block.
void bindSourceToRegister(ValueRecord& record, int i, uint32_t kind, int32_t number) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    IlRegister* reg = ctx.program->registers->findOrCreate(kind, number, 0);
    // A register that comes with its declaration gets the declaration's
    // value, recorded where the declaration stands.
    IrInstruction* declaration =
        !reg->definitions->empty() ? reg->definitions->get<IrInstruction>(0) : nullptr;
    if (reg->topValue() == nullptr && declaration != nullptr && declaration->owner != nullptr &&
        declaration->isDeclaration() && ctx.makeValueRecord != nullptr)
        declaration->owner->recordDefinition(reg, ctx.makeValueRecord(ctx.host, declaration));
    IrOperand& operand = in.operand(i);
    IlRegister* old = operand.reg;
    operand.reg = reg;
    operand.kind = kind;
    operand.number = number;
    ValueRecord* current = in.owner != nullptr ? reg->currentValue(in.owner, ctx) : nullptr;
    operand.definition = current != nullptr ? current->instruction : nullptr;
    if (old != nullptr && old != reg) {
        bool stillRead = false;
        for (int m = 1; m <= in.srcCount; ++m) stillRead = stillRead || in.operand(m).reg == old;
        if (!stillRead) old->removeUse(&in);
    }
    reg->addUse(i, &in);
    if (i < VALUE_RECORD_SOURCE_SLOTS) record.sourceDefinitions[i] = operand.definition;
}

bool resolveConstantIndices(ValueRecord& record) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    if (!ctx.isOptionEnabled(OPTION_CONSTANT_INDICES) || ctx.program == nullptr ||
        ctx.program->registers == nullptr)
        return false;
    bool changed = false;
    for (int i = 1; i <= in.srcCount && i < VALUE_RECORD_SOURCE_SLOTS; ++i) {
        if (!isRegisterRelativeCode(in.operandRelativeMode(i))) continue;
        const ValueRecord* x = record.sourceRecord(i);
        if (x == nullptr || x->instruction == nullptr || x->instruction->category() != 27) continue;
        const uint32_t bits = bitsOfId(record, x->key.sourceValue(1, 0));
        if (bits == NOT_KNOWN) continue;
        // Asked of the target only for a source it resolves: most
        // instructions read no register by a constant index.
        const int32_t registerCount =
            ctx.target != nullptr ? ctx.target->floatConstantLimit() : 256;
        const int32_t number = constantRegisterNumber(bits, indexLoadReadsInteger(*x->instruction),
                                                      indexLoadRounds(*x->instruction),
                                                      in.operandCompanionValue(i), registerCount);
        const uint32_t kind = readsConstantFile(in, i) ? REGTYPE_C : REGTYPE_R;
        bindSourceToRegister(record, i, kind, number);
        countRewrite(ctx);
        changed = true;
    }
    return changed;
}

bool isMemoryRead(const IrInstruction& in) {
    const uint32_t c = in.category();
    return c == 55 || c == 56;
}

// The value id of a memory instruction's address (x of its address
// source); 0 when it has no record.
int32_t addressValueOf(const IrInstruction& in) {
    const ValueRecord* own = attachedValue(in, 0);
    if (own == nullptr) return VALUE_NOT_SET;
    const int n = in.opcode() == OP_371 ? 1 : 2;
    return own->key.sourceValue(n, 0);
}

uint32_t writtenChannels(const IrInstruction& in) {
    uint32_t channels = 0;
    if (in.dstCount == 0) return 0;
    for (int c = 0; c < 4; ++c)
        if (selectorByte(in.operand(0).selector, static_cast<uint32_t>(c)) != MASK_SKIPPED)
            channels |= 1u << c;
    return channels;
}

// The instruction that holds what `write` stored: its data source's
// definition while that is still the current value of its register, else
// the copy made just in front of the write.
IrInstruction* storedValueOf(IrInstruction* write, Block* block, IrContext& ctx) {
    IrInstruction* g = write->dataSourceDefinition();
    const IrOperand& data = write->operand(write->opcode() == OP_371 ? 2 : 1);
    if (g != nullptr && data.reg != nullptr && block != nullptr) {
        ValueRecord* current = data.reg->currentValue(block, ctx);
        if (current != nullptr && current->instruction == g) return g;
    } else if (g != nullptr) {
        return g;
    }
    IrListNode* before = write->prev;
    IrInstruction* copy = before != nullptr ? IrInstruction::fromNode(before) : nullptr;
    if (copy == nullptr || !copy->isLive() || copy->opcode() != OP_MOV || copy->srcCount < 1 ||
        copy->operand(1).reg != data.reg)
        return nullptr;
    return copy;
}

}  // namespace

IrInstruction* findEarlierComponentWrite(IrInstruction* read, IrInstruction* firstWrite,
                                         uint32_t channels, bool shorten, IrContext& ctx) {
    const int32_t address = addressValueOf(*read);
    const bool keepsChain = (read->flags[1] & INSTR2_KEEP_CHAIN_SOURCE) != 0;
    for (IrInstruction* w = firstWrite; w != nullptr; w = w->previousAccessDefinition()) {
        if (w->isDeclaration() || isMemoryRead(*w)) return w;
        const int32_t other = addressValueOf(*w);
        if (address != VALUE_NOT_SET && other == address) {
            if ((writtenChannels(*w) & channels) != 0) return w;
            continue;
        }
        if (isConstantValueId(address) && isConstantValueId(other)) continue;
        if (shorten && w != firstWrite && !keepsChain) {
            const bool keepLists = ctx.program != nullptr && ctx.program->keepsUseLists();
            if (read->chainSourceDefinition() != nullptr) {
                read->setChainSourceDefinition(w, keepLists, ctx);
            } else if (w->dstCount != 0) {
                const int n = read->chainSourceIndex();
                read->bindOperandRegister(n, w->operand(0).reg);
                read->operand(n).definition = w;
            }
        }
        return nullptr;
    }
    return nullptr;
}

namespace {

bool forwardsMemoryReads(const IrInstruction& in) {
    const uint32_t c = in.category();
    return in.hasRegisterResult() || (in.flags[0] & INSTR_OUTPUT_WRITE) != 0 || c == 8 || c == 13 ||
           c == 39 || c == 40 || in.opcode() == OP_371;
}

bool isForwardableRead(const IrInstruction& r, int i, const IrInstruction& reader) {
    const uint32_t c = r.category();
    if (isMemoryRead(r)) return true;
    return (c == 41 || c == 42 || c == 43) && r.opcode() == OP_LOAD &&
           !isRegisterRelativeCode(reader.operandRelativeMode(i));
}

// A read forwarded whole: source i takes what the read's value was, through
// the swizzle it read the read with composed with the stored value's.
bool forwardWhole(ValueRecord& record, int i, IrInstruction* write, IrInstruction* stored) {
    IrInstruction& in = *record.instruction;
    const IrOperand& data = write->operand(write->opcode() == OP_371 ? 2 : 1);
    if (data.negated() || data.absolute() || write->saturate != 0 || write->outputShift != 0)
        return false;
    // The copy in front of the write holds the register's written channels
    // only, so it serves a read of those channels through the same ones.
    if (stored != write->dataSourceDefinition())
        for (int p = 0; p < 4; ++p) {
            const uint8_t sel = selectorByte(in.operand(i).selector, static_cast<uint32_t>(p));
            if (sel < 4 && selectorByte(data.selector, sel) != sel) return false;
        }
    const uint32_t swizzle =
        composeSwizzles(InnerSwizzle(data.selector), OuterSwizzle(in.operand(i).selector));
    bindSourceToValue(record, i, stored);
    in.operand(i).selector = swizzle;
    return true;
}

// One move of a gathering: the channels `take` of what `write` stored (or,
// for a declaration, of the program's default temporary definition). The
// move is not placed yet; null when the stored value cannot be read.
IrInstruction* gatheringMove(IrInstruction* write, uint32_t take, IlRegister* temporary,
                             Block* block, IrContext& ctx) {
    uint32_t mask = WRITE_MASK_NONE;
    for (int c = 0; c < 4; ++c)
        if ((take >> c) & 1) mask = withSelectorByte(mask, static_cast<uint32_t>(c), MASK_WRITTEN);
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    IrOperand& source = move->operand(1);
    source.clear();
    if (write->isDeclaration()) {
        ValueRecord* fallback = ctx.program->defaultTemporaryDefinition();
        IrInstruction* d = fallback != nullptr ? fallback->instruction : nullptr;
        if (d == nullptr) return nullptr;
        source.reg = d->dstCount != 0 ? d->operand(0).reg : nullptr;
        source.definition = d;
        source.kind = d->operand(0).kind;
        source.number = d->operand(0).number;
        source.selector = identitySwizzleForMask(mask);
    } else {
        const IrOperand& data = write->operand(write->opcode() == OP_371 ? 2 : 1);
        if (write->saturate != 0 || write->outputShift != 0) return nullptr;
        IrInstruction* stored = storedValueOf(write, block, ctx);
        if (stored == nullptr) return nullptr;
        uint32_t swizzle = SWIZZLE_NONE;
        for (int c = 0; c < 4; ++c) {
            if (((take >> c) & 1) == 0) continue;
            const uint8_t sel = selectorByte(data.selector, static_cast<uint32_t>(c));
            // The copy in front of the write holds the written channels as
            // they are.
            if (stored != write->dataSourceDefinition() && sel != c) return nullptr;
            swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(c), sel);
        }
        source.reg = stored->dstCount != 0 ? stored->operand(0).reg : nullptr;
        source.definition = stored;
        source.kind = stored->operand(0).kind;
        source.number = stored->operand(0).number;
        source.selector = swizzle;
        source.modifiers = data.modifiers & (OPERAND_NEGATE | OPERAND_ABS);
    }
    if (source.reg != nullptr) source.reg->addUse(1, move);
    bindTemporaryDestination(*move, temporary, mask);
    return move;
}

// A read of channels that several writes supplied: a chain of moves into
// a fresh temporary, the latest write's channels last, each earlier one
// the previous value of the next; source i reads the temporary. Nothing
// changes when some channel's write cannot be found.
bool gatherWrites(ValueRecord& record, int i, IrInstruction* read, IrInstruction* latest,
                  uint32_t channels) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    if (ctx.program == nullptr || ctx.program->registers == nullptr) return false;
    IlRegister* temporary = newTemporary(ctx);
    constexpr int MOST_WRITES = 4;
    IrInstruction* moves[MOST_WRITES] = {};
    int made = 0;
    uint32_t remaining = channels;
    IrInstruction* write = latest;
    while (write != nullptr && remaining != 0 && made < MOST_WRITES) {
        const uint32_t take =
            write->isDeclaration() ? remaining : writtenChannels(*write) & remaining;
        IrInstruction* move = gatheringMove(write, take, temporary, in.owner, ctx);
        if (move == nullptr) break;
        moves[made++] = move;
        remaining &= ~take;
        if (write->isDeclaration() || remaining == 0) break;
        write =
            findEarlierComponentWrite(read, read->chainSourceDefinition(), remaining, false, ctx);
        if (write != nullptr && isMemoryRead(*write)) write = nullptr;
    }
    if (remaining != 0) {
        // Dropped: the moves made so far were never placed.
        for (int k = 0; k < made; ++k) {
            IrInstruction* m = moves[k];
            if (IlRegister* reg = m->operand(1).reg) reg->removeUse(m);
            temporary->removeDefinition(m);
        }
        return false;
    }
    // Earliest write first; each later move keeps the earlier channels as
    // its previous value.
    for (int k = made - 1; k >= 0; --k) {
        IrInstruction* m = moves[k];
        if (k + 1 < made) {
            IrInstruction* earlier = moves[k + 1];
            m->appendSourceRegister(temporary);
            const int p = m->srcCount;
            m->operand(p).selector = SWIZZLE_IDENTITY;
            m->operand(p).definition = earlier;
            m->operand(p).kind = REGTYPE_R;
            m->operand(p).number = earlier->operand(0).number;
            m->flags[0] |= INSTR_PREVIOUS_VALUE;
            temporary->addUse(p, m);
        }
        in.owner->insertInstructionBefore(&in, m);
        numberInserted(m, record);
    }
    IrInstruction* last = moves[0];
    IrOperand& operand = in.operand(i);
    IlRegister* old = operand.reg;
    operand.reg = temporary;
    operand.definition = last;
    operand.kind = REGTYPE_R;
    operand.number = last->operand(0).number;
    if (old != nullptr && old != temporary) {
        bool stillRead = false;
        for (int m = 1; m <= in.srcCount; ++m) stillRead = stillRead || in.operand(m).reg == old;
        if (!stillRead) old->removeUse(&in);
    }
    temporary->addUse(i, &in);
    if (i < VALUE_RECORD_SOURCE_SLOTS) record.sourceDefinitions[i] = last;
    return true;
}

bool forwardMemoryReads(ValueRecord& record) {
    IrInstruction& in = *record.instruction;
    IrContext& ctx = *record.session;
    if (!forwardsMemoryReads(in) || in.owner == nullptr) return false;
    bool changed = false;
    for (int i = 1; i <= record.plainSourceCount() && i < VALUE_RECORD_SOURCE_SLOTS; ++i) {
        // A source with a known definition has that definition's record (or
        // a copy of it) as its source record: most sources are told apart
        // by the definition alone, without looking for the register's
        // current value.
        if (const IrInstruction* d = record.sourceDefinition(i);
            d != nullptr && !isForwardableRead(*d, i, in))
            continue;
        const ValueRecord* rr = record.sourceRecord(i);
        IrInstruction* r = rr != nullptr ? rr->instruction : nullptr;
        if (r == nullptr || !r->isLive() || !isForwardableRead(*r, i, in)) continue;
        // The read must hand on what it read as it is.
        if (r->saturate != 0 || r->outputShift != 0 || r->hasPreviousValue()) continue;
        uint32_t channels = 0;
        for (int p = 0; p < 4; ++p) {
            if (!record.readsComponent(i, p)) continue;
            const uint8_t sel = selectorByte(in.operand(i).selector, static_cast<uint32_t>(p));
            if (sel < 4) channels |= 1u << sel;
        }
        if (channels == 0) continue;
        IrInstruction* w =
            findEarlierComponentWrite(r, r->chainSourceDefinition(), channels, true, ctx);
        if (w == nullptr) continue;
        if (w->isDeclaration()) {
            const uint32_t kind = w->dstCount != 0 ? w->operand(0).kind : REGISTER_TYPE_NONE;
            if (kind == REGTYPE_P_MEMORY || kind == REGTYPE_G || kind == REGTYPE_LDS) continue;
            ValueRecord* fallback = ctx.program->defaultTemporaryDefinition();
            if (fallback == nullptr || fallback->instruction == nullptr) continue;
            bindSourceToValue(record, i, fallback->instruction);
            countRewrite(ctx);
            changed = true;
            continue;
        }
        if ((writtenChannels(*w) & channels) != channels) {
            if (gatherWrites(record, i, r, w, channels)) {
                countRewrite(ctx);
                changed = true;
            }
            continue;
        }
        IrInstruction* stored = storedValueOf(w, in.owner, ctx);
        if (stored == nullptr) continue;
        if (forwardWhole(record, i, w, stored)) {
            countRewrite(ctx);
            changed = true;
        }
    }
    return changed;
}

}  // namespace

namespace {

// Whether either step below can change the instruction: resolving constant
// indices looks only at sources read through an index register, and
// forwarding memory reads only at sources whose definition is not known or
// is a read it forwards (isForwardableRead).
// Most instructions have no such source, and one walk over the sources
// tells, where the two steps would each walk them.
bool mayResolveIndexedSources(const ValueRecord& record) {
    const IrInstruction& in = *record.instruction;
    const int count =
        in.srcCount < VALUE_RECORD_SOURCE_SLOTS ? in.srcCount : VALUE_RECORD_SOURCE_SLOTS - 1;
    const int plain = record.plainSourceCount();
    for (int i = 1; i <= count; ++i) {
        if (isRegisterRelativeCode(in.operandRelativeMode(i))) return true;
        if (i > plain) continue;
        const IrInstruction* d = record.sourceDefinition(i);
        if (d == nullptr || isForwardableRead(*d, i, in)) return true;
    }
    return false;
}

// The two steps, out of line (see simplifyMoveSources).
[[gnu::noinline]] bool resolveSources(ValueRecord* record) {
    if (!rewriteBudgetLeft(*record->session)) return false;
    bool changed = resolveConstantIndices(*record);
    if (forwardMemoryReads(*record)) changed = true;
    return changed;
}

}  // namespace

bool resolveIndexedSourceOperands(ValueRecord* record) {
    // The walk over the sources rules out most records, and costs less
    // than asking the session for the budget.
    return mayResolveIndexedSources(*record) && resolveSources(record);
}

// insertTemporaryCopyForSource -----------------------------------------------------------------

namespace {

// The copy, out of line (see simplifyMoveSources).
[[gnu::noinline]] bool insertCopyForStoredValue(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    const uint32_t opcode = in.opcode();
    if (in.owner == nullptr || ctx.program == nullptr || ctx.program->registers == nullptr ||
        in.dstCount == 0)
        return false;
    const int n = opcode == OP_371 ? 2 : 1;
    if (in.srcCount < n) return false;
    const IrOperand& data = in.operand(n);
    const uint32_t mask = in.operand(0).selector;
    uint32_t swizzle = SWIZZLE_NONE;
    for (int c = 0; c < 4; ++c)
        if (selectorByte(mask, static_cast<uint32_t>(c)) != MASK_SKIPPED)
            swizzle = withSelectorByte(swizzle, static_cast<uint32_t>(c), static_cast<uint8_t>(c));
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    bindTemporaryDestination(*move, newTemporary(ctx), mask);
    readRegisterOf(*move, data, record->sourceDefinition(n), swizzle);
    in.owner->insertInstructionBefore(&in, move);
    numberInserted(move, *record);
    return true;
}

}  // namespace

bool insertTemporaryCopyForSource(ValueRecord* record) {
    const uint32_t opcode = record->instruction->opcode();
    return (opcode == OP_STORE || opcode == OP_371) && insertCopyForStoredValue(record);
}

// splitOffWComponent --------------------------------------------------------------------------

bool splitOffWComponent(ValueRecord* record) {
    IrInstruction& in = *record->instruction;
    IrContext& ctx = *record->session;
    if (in.dstCount == 0 || in.operand(0).kind == REGTYPE_MEM || !isVectorAluInstruction(ctx, in))
        return false;
    return splitOffW(record) != nullptr;
}

}  // namespace zel
