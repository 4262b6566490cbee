// IR instructions: construction, operands, use lists, removal, predicates.
#include "compiler/ir/IrInstruction.h"

#include <cassert>
#include <cstring>
#include <type_traits>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Opcode.h"

namespace zel {

namespace {

// The descriptor of an opcode id; an id without one fails the compile with
// `reason`. The context's owner sets the opcode table as it sets the
// allocator: a context without one is a bug in the owner, not bad input.
OpcodeDescriptor* descriptorOf(uint32_t opcode, IrContext& ctx, const char* reason) {
    assert(ctx.opcodes != nullptr && "the IR context has no opcode table");
    OpcodeDescriptor* descriptor = ctx.opcodes->lookup(opcode, ctx);
    if (descriptor == nullptr) ctx.fail(IR_ERROR_UNSUPPORTED_OPCODE, reason);
    return descriptor;
}

}  // namespace

// Construction --------------------------------------------------------------

IrInstruction* IrInstruction::init(void* memory, uint32_t opcode, IrContext& ctx) {
    const int32_t id = ctx.instructionCounter++;
    OpcodeDescriptor* descriptor = descriptorOf(opcode, ctx, "opcode id without a descriptor");
    // One copy of a blank sets every field, the empty operands included.
    IrInstruction* in =
        new (memory) IrInstruction(blank(opcodeIsScalarUnit(descriptor->opcodeId, ctx)));
    in->id = id;
    in->descriptor = descriptor;
    in->flags[0] = INSTR_LIVE;
    ctx.opcodes->setupInstruction(*descriptor, *in, ctx);
    IrProgram* program = ctx.program;
    if (program != nullptr) {
        if (program->keepsUseLists()) in->uses = IrInstruction::newUseList(ctx);
        const uint32_t c = descriptor->category;
        if (c == 20 || c == 36 || c == 37 || opcode == OP_CB_LOAD)
            program->flags |= PROGRAM_HAS_FETCH;
        if ((c >= 39 && c <= 43) || opcode == OP_293) program->flags |= PROGRAM_HAS_INDEXED;
    }
    return in;
}

IrInstruction* IrInstruction::create(uint32_t opcode, IrContext& ctx) {
    return init(ctx.alloc(IR_POOL_PROGRAM, sizeof(IrInstruction)), opcode, ctx);
}

const IrInstruction& IrInstruction::blank(bool scalarUnit) {
    // An empty operand has no register (number -1, kind
    // REGISTER_TYPE_NONE); a destination writes every component, a vector
    // source reads xyzw and a scalar-unit instruction's first source reads
    // w, its others x. Made on first use, then only read.
    struct Blanks {
        IrInstruction vector{};
        IrInstruction scalar{};
        Blanks() {
            fill(vector, SWIZZLE_IDENTITY, SWIZZLE_IDENTITY);
            fill(scalar, 0x03030303u, 0u);
        }
        static void fill(IrInstruction& in, uint32_t first, uint32_t others) {
            in.literalRemapSwizzle = SWIZZLE_IDENTITY;
            for (int i = 0; i < 6; ++i) {
                in.inlineOperands[i].number = -1;
                in.inlineOperands[i].kind = REGISTER_TYPE_NONE;
                in.inlineOperands[i].selector = i == 0 ? WRITE_MASK_ALL : (i == 1 ? first : others);
            }
        }
    };
    static const Blanks blanks;
    return scalarUnit ? blanks.scalar : blanks.vector;
}

namespace {
IrInstruction* createWith(uint32_t opcode, IlRegister* destination, uint32_t mask,
                          IlRegister* const* sources, const uint32_t* swizzles, int n,
                          IrContext& ctx) {
    IrInstruction* in = IrInstruction::create(opcode, ctx);
    in->bindOperandRegister(0, destination);
    in->operand(0).selector = mask;
    for (int k = 0; k < n; ++k) {
        if (sources[k] == nullptr) continue;
        in->bindOperandRegister(k + 1, sources[k]);
        in->operand(k + 1).selector = swizzles[k];
    }
    return in;
}
}  // namespace

IrInstruction* IrInstruction::createWithRegisters1(uint32_t opcode, IlRegister* destination,
                                                   uint32_t mask, IlRegister* s1, uint32_t w1,
                                                   IrContext& ctx) {
    IlRegister* s[] = {s1};
    uint32_t w[] = {w1};
    return createWith(opcode, destination, mask, s, w, 1, ctx);
}
IrInstruction* IrInstruction::createWithRegisters2(uint32_t opcode, IlRegister* destination,
                                                   uint32_t mask, IlRegister* s1, uint32_t w1,
                                                   IlRegister* s2, uint32_t w2, IrContext& ctx) {
    IlRegister* s[] = {s1, s2};
    uint32_t w[] = {w1, w2};
    return createWith(opcode, destination, mask, s, w, 2, ctx);
}
IrInstruction* IrInstruction::createWithRegisters3(uint32_t opcode, IlRegister* destination,
                                                   uint32_t mask, IlRegister* s1, uint32_t w1,
                                                   IlRegister* s2, uint32_t w2, IlRegister* s3,
                                                   uint32_t w3, IrContext& ctx) {
    IlRegister* s[] = {s1, s2, s3};
    uint32_t w[] = {w1, w2, w3};
    return createWith(opcode, destination, mask, s, w, 3, ctx);
}

IrInstruction* IrInstruction::clone(const IrInstruction& source, IrContext& ctx,
                                    bool unregistered) {
    // Every field copied at once, then the clone's own set over them (what
    // copyFrom would keep of a blank instruction), with no blank made first.
    static_assert(std::is_trivially_copyable_v<IrInstruction>);
    IrInstruction* copy =
        new (ctx.alloc(IR_POOL_PROGRAM, sizeof(IrInstruction))) IrInstruction(source);
    copy->id = unregistered ? 0 : ctx.instructionCounter++;
    copy->useCountRaw = 0;
    copy->prev = copy->next = nullptr;
    copy->owner = nullptr;
    // The clone keeps its own bookkeeping: no use list or attached values
    // yet, and overflow operands of its own, so that work on one of the two
    // never corrupts the other.
    copy->uses = nullptr;
    copy->attachedValues = AttachedValues{};
    copy->overflow = nullptr;
    for (int i = 6; i <= source.srcCount && source.overflow != nullptr; ++i) {
        if (static_cast<uint32_t>(i - 6) >= source.overflow->size()) break;
        copy->setOperand(i, source.operand(i), ctx);
    }
    // An empty use list of its own when lists are kept.
    if (source.uses != nullptr) copy->uses = IrInstruction::newUseList(ctx);
    return copy;
}

void IrInstruction::copyFrom(const IrInstruction& other, IrContext& ctx) {
    const int32_t keptId = id;
    const int32_t keptCount = useCountRaw;
    IrPtrVector* const keptUses = uses;
    const AttachedValues keptValues = attachedValues;
    IrListNode* const keptPrev = prev;
    IrListNode* const keptNext = next;
    Block* const keptOwner = owner;
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(IrInstruction));
    id = keptId;
    useCountRaw = keptCount;
    uses = keptUses;
    attachedValues = keptValues;
    prev = keptPrev;
    next = keptNext;
    owner = keptOwner;
    overflow = nullptr;
    for (int i = 6; i <= other.srcCount && other.overflow != nullptr; ++i) {
        if (static_cast<uint32_t>(i - 6) >= other.overflow->size()) break;
        setOperand(i, other.operand(i), ctx);
    }
}

// Opcode ----------------------------------------------------------------------

void IrInstruction::changeOpcode(uint32_t newOpcode, IrContext& ctx) {
    const int32_t n = fixedSourceCount();
    const int32_t e = srcCount - n;
    const int32_t oldCount = srcCount;
    descriptor = descriptorOf(newOpcode, ctx, "new opcode id without a descriptor");
    const int32_t b = fixedSourceCount();
    if (b == n) return;
    const int32_t c = b + e;
    if (b < n) {
        for (int32_t j = 1; j <= e; ++j) operand(b + j).assign(operand(n + j));
        for (int32_t i = c + 1; i <= oldCount; ++i) operand(i).clear();
    } else {
        // The sources may grow past the inline slots: add the missing ones.
        for (int32_t i = operandCount(); i <= c; ++i) setOperandDefinitionRaw(i, nullptr, ctx);
        for (int32_t j = e; j >= 1; --j) operand(b + j).assign(operand(n + j));
        for (int32_t i = n + 1; i <= b; ++i) operand(i).clear();
    }
    srcCount = c;
}

// Operand access ------------------------------------------------------------

IrOperand& IrInstruction::overflowOperand(int i) {
    return *overflow->get<IrOperand>(static_cast<uint32_t>(i - 6));
}

int IrInstruction::operandCount() const {
    return 6 + (overflow != nullptr ? static_cast<int>(overflow->size()) : 0);
}

void IrInstruction::setOperandDefinitionRaw(int i, IrInstruction* definition, IrContext& ctx) {
    if (i >= 6) {
        if (overflow == nullptr) overflow = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
        const uint32_t k = static_cast<uint32_t>(i - 6);
        // Operands beyond the sixth are added in order, one past the last.
        if (k > overflow->size())
            ctx.fail(IR_ERROR_UNSUPPORTED_OPCODE, "operand added past the next slot");
        if (k == overflow->size()) {
            IrOperand* o = static_cast<IrOperand*>(ctx.alloc(IR_POOL_PROGRAM, sizeof(IrOperand)));
            o->clear();
            o->selector = SWIZZLE_IDENTITY;
            overflow->push(o);
        }
    }
    operand(i).definition = definition;
}

void IrInstruction::setOperand(int i, const IrOperand& value, IrContext& ctx) {
    setOperandDefinitionRaw(i, value.definition, ctx);
    operand(i).assign(value);
}

void IrInstruction::bindOperandRegister(int i, IlRegister* reg) {
    IrOperand& o = operand(i);
    o.kind = reg->type;
    o.number = reg->operandNumber();
    o.reg = reg;
    if (i == 0 && (reg->isResourceIndex() || reg->isLoopIndex()))
        companionValue = reg->companionValueOf();
}

void IrInstruction::appendSourceRegister(IlRegister* reg) {
    const int i = srcCount + 1;
    bindOperandRegister(i, reg);
    srcCount = i;
    // Reading the destination's own register past the fixed sources makes
    // the new source the previous-value operand.
    const int32_t fixed = descriptor->sourceCount(*this);
    if (dstCount != 0 && operand(0).reg == reg && fixed >= 0 && i > fixed) {
        flags[0] |= INSTR_PREVIOUS_VALUE;
        operand(i).selector = SWIZZLE_IDENTITY;
    }
}

namespace {
bool refusesExtraSources(const IrInstruction& in) {
    const uint32_t c = in.category();
    return in.opcode() == OP_PHI || (c >= 24 && c <= 26);
}
}  // namespace

void IrInstruction::addSourceRegister(IlRegister* reg) {
    if (refusesExtraSources(*this)) return;
    if (hasPreviousValue()) {
        operand(srcCount + 1).assign(operand(srcCount));
        bindOperandRegister(srcCount, reg);
    } else {
        bindOperandRegister(srcCount + 1, reg);
    }
    ++srcCount;
}

int IrInstruction::appendSource(IrInstruction* definition, IrContext& ctx) {
    if (refusesExtraSources(*this)) return 0;
    const int last = srcCount + 1;
    setOperandDefinitionRaw(last, nullptr, ctx);
    int index = last;
    if (hasPreviousValue()) {
        // The previous-value operand moves up one; its modifier bits stay.
        IrOperand& from = operand(srcCount);
        IrOperand& to = operand(last);
        to.definition = from.definition;
        to.reg = from.reg;
        to.number = from.number;
        to.kind = from.kind;
        to.selector = from.selector;
        index = srcCount;
    }
    IrOperand& o = operand(index);
    o.definition = definition;
    o.reg = nullptr;
    o.number = -1;
    o.kind = REGTYPE_NONE;
    o.selector = SWIZZLE_IDENTITY;
    srcCount = last;
    return index;
}

bool IrInstruction::trySetSource(int i, IrInstruction* definition, bool abs, bool negate,
                                 uint32_t swizzle, IrContext& ctx) {
    if (ctx.target != nullptr && !ctx.target->acceptsSourceReplacement(*this, i, definition))
        return false;
    setOperandDefinitionRaw(i, definition, ctx);
    IrOperand& o = operand(i);
    o.setFlags(OPERAND_ABS, abs);
    o.setFlags(OPERAND_NEGATE, negate);
    o.selector = swizzle;
    return true;
}

void IrInstruction::setSourceFromDefinition(int i, IrInstruction* definition, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    if (program.isLinked()) {
        const bool lists = program.keepsUseLists();
        setOperandDefinition(i, definition, lists, ctx);
        if (!lists) definition->addUse(program);
    } else {
        IlRegister* reg = definition->operand(0).reg;
        if (reg != nullptr) {
            bindOperandRegister(i, reg);
            reg->addUse(srcCount + 1, this);
        }
    }
}

void IrInstruction::setSourceRegister(int i, uint32_t kind, int32_t number, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    if (opcode() == OP_CB_LOAD) {
        const int32_t values[4] = {number, number, number, number};
        setIntLiteralOperand(*this, ctx, i, values);
        operand(i).selector = 0x00000000;
        return;
    }
    if (program.isLinked()) {
        setOperandDefinition(i, program.registers->findOrCreateDeclaration(kind, number),
                             program.keepsUseLists(), ctx);
        operand(i).kind = kind;
        operand(i).number = number;
    } else {
        bindOperandRegister(i, program.registers->findOrCreate(kind, number, 0));
    }
}

namespace {
uint32_t sourceKind(const IrOperand& o) {
    return o.definition != nullptr ? o.definition->operand(0).kind : o.kind;
}
}  // namespace

uint32_t IrInstruction::operandCompanionValue(int i) const {
    if (i == 0) return companionValue;
    const IrOperand& o = operand(i);
    if (o.definition != nullptr) return o.definition->companionValue;
    return o.reg != nullptr ? o.reg->companionValueOf() : 0;
}

IrPtrVector* newIncomingValues(const IrInstruction& instruction, IrContext& ctx) {
    uint32_t slots = 2;
    if (instruction.isPhi() && instruction.srcCount > 1)
        slots = static_cast<uint32_t>(instruction.srcCount) + 1;
    return IrPtrVector::create(ctx, IR_POOL_PASS, slots);
}

void IrInstruction::createAttachedValues(IrContext& ctx) {
    if (attachedValues.any() || ctx.makeValueRecord == nullptr) return;
    // The new record attaches itself as this instruction's own.
    ValueRecord* own = ctx.makeValueRecord(ctx.host, this);
    if (attachedValues.own == nullptr) attachedValues.own = own;
}

void IrInstruction::setFixed34ParameterA(float value) {
    if (fetchParameters != nullptr)
        fetchParameters->offsetX = static_cast<uint16_t>(quantizeToFixed(value, 3, 4));
}
void IrInstruction::setFixed34ParameterB(float value) {
    // The second parameter lands in the same field as the first.
    setFixed34ParameterA(value);
}

// Use lists and counts --------------------------------------------------------

int32_t IrInstruction::useCount(const IrProgram& program) const {
    const int32_t n = useCountRaw - program.useCountBase;
    return n > 0 ? n : 0;
}

void IrInstruction::addUse(const IrProgram& program) { addUseOver(program.useCountBase); }

void IrInstruction::setOperandDefinition(int i, IrInstruction* definition, bool keepLists,
                                         IrContext& ctx) {
    if (keepLists && i < operandCount()) {
        IrInstruction* old = operand(i).definition;
        if (old != nullptr && old->uses != nullptr && old->uses->removeFirst(this)) old->dropUse();
    }
    setOperandDefinitionRaw(i, definition, ctx);
    if (keepLists && definition != nullptr) {
        if (definition->uses == nullptr) definition->uses = IrInstruction::newUseList(ctx);
        definition->uses->push(this);
        definition->addUse(*ctx.program);
    }
}

IrPtrVector* IrInstruction::newUseList(IrContext& ctx, uint32_t capacity) {
    if (ctx.program != nullptr) ctx.program->useListsMade = true;
    return IrPtrVector::create(ctx, IR_POOL_PASS, capacity);
}

void IrInstruction::removeFromSourceUseLists(IrContext& ctx) {
    if (ctx.program == nullptr || !ctx.program->keepsUseLists()) return;
    for (int i = 1; i <= srcCount; ++i) {
        IrInstruction* d = operand(i).definition;
        if (d != nullptr && d->uses != nullptr) d->uses->removeFirst(this);
    }
}

void IrInstruction::dropSourceUseCounts(IrContext& ctx) {
    if (ctx.program == nullptr || !ctx.program->keepsUseLists()) return;
    for (int i = 1; i <= srcCount; ++i)
        if (IrInstruction* d = operand(i).definition) d->dropUse();
}

void IrInstruction::releaseSources(IrContext& ctx) {
    removeFromSourceUseLists(ctx);
    dropSourceUseCounts(ctx);
}

void IrInstruction::dropSourceUse(int i, IrContext& ctx) {
    if (ctx.program != nullptr && ctx.program->isLinked()) {
        if (IrInstruction* d = operand(i).definition) d->dropUse();
    } else if (IlRegister* reg = operand(i).reg) {
        reg->removeUse(this);
    }
}

IrInstruction* IrInstruction::reinitialise(uint32_t opcode, IrContext& ctx) {
    IrPtrVector* const readers = uses;
    const AttachedValues values = attachedValues;
    SavedIdAndUseCount saved;
    saveIdAndUseCount(saved, 3);
    IrInstruction* in = init(this, opcode, ctx);
    in->restoreIdAndUseCount(saved);
    in->uses = readers;
    in->attachedValues = values;
    return in;
}

void IrInstruction::saveIdAndUseCount(SavedIdAndUseCount& record, uint32_t which) const {
    record.which = which;
    record.useCount = (which & 1) ? useCountRaw : 0;
    record.id = (which & 2) ? id : 0;
}

void IrInstruction::restoreIdAndUseCount(SavedIdAndUseCount& record) {
    if (record.which & 1) useCountRaw = record.useCount;
    if (record.which & 2) id = record.id;
    record = SavedIdAndUseCount{0, 0, 0};
}

// Previous-value operand --------------------------------------------------------

void IrInstruction::getPreviousValueOperand(IrOperand& out) const {
    out.definition = operand(srcCount).definition;
    out.selector = operand(srcCount).selector;
}

IrOperand& IrInstruction::setPreviousValueOperand(IrInstruction* definition, bool keepLists,
                                                  IrContext& ctx) {
    if (hasPreviousValue()) {
        if (keepLists) {
            IrInstruction* old = operand(srcCount).definition;
            if (old != nullptr && old->uses != nullptr && old->uses->removeFirst(this))
                old->dropUse();
        }
    } else {
        setOperandDefinitionRaw(srcCount + 1, nullptr, ctx);
        ++srcCount;
        flags[0] |= INSTR_PREVIOUS_VALUE;
        operand(srcCount).selector = SWIZZLE_NONE;
    }
    operand(srcCount).definition = definition;
    if (keepLists && definition != nullptr) {
        if (definition->uses == nullptr) definition->uses = IrInstruction::newUseList(ctx);
        definition->uses->push(this);
        definition->addUse(*ctx.program);
    }
    return operand(srcCount);
}

void IrInstruction::restorePreviousValueOperand(const IrOperand& saved, bool keepLists,
                                                IrContext& ctx) {
    setPreviousValueOperand(saved.definition, keepLists, ctx).selector = saved.selector;
}

void IrInstruction::removePreviousValueOperand(bool keepLists, IrContext& ctx) {
    setOperandDefinition(srcCount, nullptr, keepLists, ctx);
    --srcCount;
    flags[0] &= ~INSTR_PREVIOUS_VALUE;
}

// Removal ---------------------------------------------------------------------

void IrInstruction::removeFromBlock(IrContext& ctx) {
    IrProgram* program = ctx.program;
    if (isDeclaration() && program != nullptr && program->entry != nullptr &&
        program->entry->lastDeclaration == this)
        program->entry->lastDeclaration = fromNode(prev);
    if ((flags[0] & INSTR_GROUPED) == 0 && prev != nullptr && owner != nullptr &&
        !owner->instructions().isEnd(prev)) {
        fromNode(prev)->flags[0] &= ~INSTR_GROUPED;
    }
    detach();
}

void IrInstruction::removeLiteralDeclaration(IrContext& ctx) {
    const uint32_t kind = operand(0).kind;
    if (kind == REGTYPE_K && ctx.program != nullptr && ctx.program->registers != nullptr)
        ctx.program->registers->unindexLiteral(this);
    if (kind == REGTYPE_C || kind == REGTYPE_ENC) return;
    if (isLinked()) removeFromBlock(ctx);
}

void IrInstruction::remove(IrContext& ctx) {
    if (isLiteralDeclaration()) {
        removeLiteralDeclaration(ctx);
        return;
    }
    // A scratch declaration gives its array number (and size entry) back.
    if (opcode() == OP_REG_DECL && operand(0).kind == REGTYPE_SMB && ctx.program != nullptr)
        ctx.program->releaseScratchArray(operand(0).number);
    releaseSources(ctx);
    if (isLinked())
        removeFromBlock(ctx);
    else
        flags[0] &= ~INSTR_LIVE;
}

void IrInstruction::removeKeepingUseCounts(IrContext& ctx) {
    if (isLiteralDeclaration()) {
        removeLiteralDeclaration(ctx);
        return;
    }
    removeFromSourceUseLists(ctx);
    if (isLinked())
        removeFromBlock(ctx);
    else
        flags[0] &= ~INSTR_LIVE;
}

bool IrInstruction::removeIfUnused(IrContext& ctx, bool countsDropped) {
    const IrProgram& program = *ctx.program;
    if (!isUnused(program) || (flags[0] & INSTR_KEEP) != 0) return false;
    if (!countsDropped)
        for (int i = 1; i <= srcCount; ++i)
            if (IrInstruction* d = operand(i).definition) d->dropUse();
    // Per-user duplicated definitions (categories 24-26) that lost their
    // last use go too, with their own duplicated sources.
    for (int i = 1; i <= srcCount; ++i) {
        IrInstruction* d = operand(i).definition;
        if (d == nullptr || !d->isLive()) continue;
        const uint32_t c = d->category();
        if (c < 24 || c > 26 || !d->isUnused(program)) continue;
        for (int j = 1; j <= d->srcCount; ++j) {
            IrInstruction* e = d->operand(j).definition;
            if (e == nullptr) continue;
            e->dropUse();
            const uint32_t ec = e->category();
            if (e->isLive() && (ec == 25 || ec == 26) && e->isUnused(program)) {
                for (int k = 1; k <= e->srcCount; ++k)
                    if (IrInstruction* f = e->operand(k).definition) f->dropUse();
                e->removeKeepingUseCounts(ctx);
            }
        }
        d->removeKeepingUseCounts(ctx);
    }
    removeKeepingUseCounts(ctx);
    return true;
}

bool IrInstruction::dropUseAndRemoveIfUnused(IrContext& ctx) {
    dropUse();
    return removeIfUnused(ctx, false);
}

// Order -------------------------------------------------------------------------

bool IrInstruction::dominates(const IrInstruction& other) const {
    if (owner != other.owner)
        return owner != nullptr && other.owner != nullptr && owner->dominates(other.owner);
    for (const IrListNode* n = &other; n != nullptr; n = n->prev)
        if (n == this) return true;
    return false;
}

// Declaration component words ----------------------------------------------------

void IrInstruction::setComponentUsage(int c, uint32_t usage, uint32_t number) {
    if (c < 0 || c > 3) return;
    perChannel[c] = (number & 0xffff) | (usage << 16);
}
void IrInstruction::setComponentImport(int c, uint32_t mode, uint32_t usage, uint32_t number) {
    if (c < 0 || c > 3) return;
    perChannel[c] = (number & 0xffff) | ((usage & 0xff) << 16) | (mode << 24);
}
uint32_t IrInstruction::componentRegisterNumber(int c) const {
    return (c < 0 || c > 3) ? 0 : perChannel[c] & 0xffff;
}
uint32_t IrInstruction::componentUsage(int c) const {
    return (c < 0 || c > 3) ? 0 : (perChannel[c] >> 16) & 0xff;
}
uint32_t IrInstruction::componentImportMode(int c) const {
    return (c < 0 || c > 3) ? 0 : perChannel[c] >> 24;
}
uint32_t IrInstruction::importDefaultSwizzle() const {
    uint32_t s = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t mode = componentImportMode(c);
        s = withSelectorByte(s, c, mode == 1 ? 5 : mode == 2 ? 6 : 4);
    }
    return s;
}

void IrInstruction::makeOutputWrite(IrContext& ctx, uint32_t kind, int32_t number) {
    IrOperand& d = operand(0);
    d.kind = kind;
    d.number = number;
    d.reg = nullptr;
    dstCount = 0;
    flags[0] |= INSTR_OUTPUT_WRITE | INSTR_FIXED_POSITION;
    if (ctx.program != nullptr) ctx.program->addOutputInstruction(this);
}

// Predicates ----------------------------------------------------------------------

bool IrInstruction::isConditionalSelect() const {
    const uint32_t o = opcode();
    return (o >= OP_CNDE_V && o <= OP_CNDGT_V) || o == OP_152 || (o >= OP_166 && o <= OP_168) ||
           (o >= OP_256 && o <= OP_258) || (o >= OP_264 && o <= OP_266);
}

bool IrInstruction::isComputation() const {
    const uint32_t c = category();
    return c == 6 || c == 7 || c == 8 || c == 11 || (c >= 15 && c <= 19) || c == 21 || c == 22 ||
           (c >= 55 && c <= 61);
}

bool IrTarget::isTextureFetch(const IrInstruction& instruction) const {
    const uint32_t o = instruction.opcode();
    return instruction.category() == 38 || (o >= 101 && o <= 109) || o == 115 || o == 117 ||
           o == 169;
}

bool isPlainAluInstruction(const IrInstruction& instruction) {
    const uint32_t category = instruction.category();
    const uint32_t o = instruction.opcode();
    return !instruction.isDeclaration() && !instruction.isFetchOrMemoryOperation() &&
           (category < 24 || category > 26) && o != OP_49 && o != OP_INDEX_LOAD;
}

bool IrTarget::canWriteExportDirectly(const IrInstruction& instruction) const {
    return isPlainAluInstruction(instruction);
}

bool IrInstruction::isFetchOrMemoryOperation() const {
    switch (category()) {
        case 20:
        case 36:
        case 37:
        case 38:
        case 39:
        case 41:
        case 43:
        case 48:
        case 49:
        case 51:
        case 53:
        case 54: return true;
        default: return false;
    }
}

bool IrInstruction::isLiteralDeclaration() const {
    return category() == 32 && operand(0).kind != REGTYPE_SMI;
}

bool IrInstruction::isLiteralComponentDefined(int c) const {
    return isLiteralDeclaration() && ((literalDefinedBits() >> c) & 1) != 0;
}

bool IrInstruction::isSourceNegated(int i) const { return !isPhi() && operand(i).negated(); }
bool IrInstruction::isSourceAbsolute(int i) const { return !isPhi() && operand(i).absolute(); }

int IrInstruction::firstSourceReading(int c) const {
    const int n = fixedSourceCount();
    for (int i = 1; i <= n && i < operandCount(); ++i)
        if (selectorByte(operand(i).selector, c) != 4) return i;
    return -1;
}

bool IrInstruction::hasConstantWriteComponent() const {
    if (!hasRegisterResult() && !writesSrOrSbi()) return false;
    for (int c = 0; c < 4; ++c) {
        const uint32_t b = selectorByte(operand(0).selector, c);
        if (b == 2 || b == 3) return true;
    }
    return false;
}

bool IrInstruction::hasPlainOperands() const {
    for (int i = 1; i <= srcCount; ++i) {
        const IrOperand& o = operand(i);
        if (o.negated() || o.absolute()) return false;
        for (int c = 0; c < 4; ++c) {
            const uint32_t b = selectorByte(o.selector, c);
            if (b != 4 && b != static_cast<uint32_t>(c)) return false;
        }
    }
    if (saturate != 0 || outputShift != 0 || hasConstantWriteComponent()) return false;
    return dstCount == 0 || RegisterTypeTable::relativeCode(operand(0).kind) == 0;
}

bool IrInstruction::isPlainMove() const {
    return category() == 21 && hasPlainOperands() && (flags[0] & INSTR_OUTPUT_WRITE) == 0 &&
           !writesSrOrSbi();
}

bool IrInstruction::isCkDeclaration() const {
    return opcode() == OP_REG_DECL && operand(0).kind == REGTYPE_CK;
}

bool IrInstruction::isIndexLoadFromOutputIndex() const {
    if (category() != 27) return false;
    const uint32_t k = sourceKind(operand(1));
    return k == REGTYPE_OLI || k == REGTYPE_ORI;
}

bool IrInstruction::isResourceIndexLoad() const {
    const uint32_t k = operand(0).kind;
    return category() == 27 && (k == REGTYPE_CBI || k == REGTYPE_ORI || k == REGTYPE_SBI ||
                                k == REGTYPE_TBI || k == REGTYPE_AR);
}

bool IrInstruction::isConstantIndexLoad() const {
    const uint32_t k = operand(0).kind;
    return category() == 27 && (k == REGTYPE_KC || k == REGTYPE_KC_AL);
}

bool IrInstruction::isIndexLoadFromLds() const {
    return category() == 27 && sourceKind(operand(1)) == REGTYPE_LDS;
}

int IrInstruction::ldsQueueSourceIndex() const {
    for (int i = 1; i <= srcCount; ++i) {
        const IrInstruction* d = operand(i).definition;
        if (d != nullptr && d->operand(0).kind == REGTYPE_LDS_Q) return i;
    }
    return 0;
}

bool IrInstruction::readsOwnDestination() const {
    if (!writesSrOrSbi() || isPlainMove()) return false;
    if (isMoveToSbi()) return true;
    const IrOperand& d = operand(0);
    for (int i = 1; i <= srcCount; ++i) {
        const IrOperand& s = operand(i);
        if (s.definition == nullptr) {
            if (s.kind == d.kind && s.number == d.number) return true;
        } else if (s.definition->writesSrOrSbi() && s.definition->operand(0).number == d.number) {
            return true;
        }
    }
    return false;
}

bool IrInstruction::encLiteralsEncodable(const IrContext& ctx, uint32_t swizzle) const {
    if (operand(0).kind != REGTYPE_ENC) return false;
    for (int p = 0; p < 4; ++p) {
        const uint32_t c = selectorByte(swizzle, p);
        if (c == 4) continue;
        if (c > 3 || !isLiteralComponentDefined(static_cast<int>(c))) return false;
        if (ctx.target == nullptr ||
            !ctx.target->isInlineConstant(literalValue(static_cast<int>(c))))
            return false;
    }
    return true;
}

bool IrInstruction::isSpecialInputDeclaration(const IrContext& ctx) const {
    if (category() != 33) return false;
    const uint32_t usage = perChannel[4];
    if (usage >= 23 && usage <= 26) return true;
    if (usage == 27) return ctx.target != nullptr && ctx.target->isSpecialInputUsage(*this);
    if (usage != 41) return false;
    for (int c = 0; c < 4; ++c) {
        if (componentImportMode(c) == 0) continue;
        switch (componentUsage(c)) {
            case 0:
            case 5:
            case 9:
            case 17:
            case 18:
            case 19:
            case 20:
            case 21:
            case 25: break;
            default: return true;
        }
    }
    return false;
}

// Free helpers ----------------------------------------------------------------------

int32_t quantizeToFixed(float value, int intBits, int fracBits) {
    const float high =
        static_cast<float>(1 << (intBits - 1)) - 1.0f / static_cast<float>(1 << (fracBits - 1));
    const float low = -static_cast<float>(1 << (intBits - 1));
    float v = value;
    if (!(v >= low)) v = low;  // NaN clamps to the low end
    if (v > high) v = high;
    return static_cast<int32_t>(v * static_cast<float>(1 << fracBits));
}

bool isRegisterRelativeCode(uint32_t code) { return (code & 0xf) == 2; }
bool isLoopRelativeCode(uint32_t code) { return (code & 0xf) == 1; }

}  // namespace zel
