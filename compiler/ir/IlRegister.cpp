// IL registers: the register classes and what creating one builds.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/IlRegister.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

IrInstruction* declare(IlRegister* reg, uint32_t opcode, IrContext& ctx) {
    IrInstruction* d = IrInstruction::create(opcode, ctx);
    d->bindOperandRegister(0, reg);
    reg->addDefinition(d);
    if (ctx.program != nullptr && ctx.program->entry != nullptr)
        ctx.program->entry->insertDeclaration(d);
    return d;
}

IlRegister* freshTemporary(IrContext& ctx) {
    return ctx.program->registers->findOrCreate(REGTYPE_R, ctx.nextTemporaryNumber(), 0);
}

}  // namespace

void IlRegister::constructBase(int32_t n, uint32_t t, uint32_t e, IrContext& ctx) {
    type = t;
    number = n;
    extra = e;
    position = -1;
    IrPtrVector* vectors[3];
    IrPtrVector::createSeveral(ctx, IR_POOL_PROGRAM, vectors, 3);
    uses = vectors[0];
    definitions = vectors[1];
    valueStack = vectors[2];
    valueRoutines = nullptr;
    valueId = -1;
    id = ctx.registerCounter++;
    flags = 0;
    ownerBlockId = ownerBlockStamp = -1;
}

bool IlRegister::isTemporary() const {
    switch (cls_) {
        case REGCLASS_TEMP:
        case REGCLASS_THREAD_ID:
        case REGCLASS_INPUT_COPY:
        case REGCLASS_PRIM:
        case REGCLASS_GS_INSTANCE_ID:
        case REGCLASS_DOMAIN:
        case REGCLASS_OCP_ID: return true;
        default: return false;
    }
}

IlRegister* IlRegister::create(int32_t n, uint32_t t, uint32_t e, RegisterClass cls,
                               IrContext& ctx) {
    IlRegister* r = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(IlRegister))) IlRegister();
    r->cls_ = cls;
    r->constructBase(n, t, e, ctx);
    switch (cls) {
        case REGCLASS_NONE:
            ctx.fail(IR_ERROR_UNSUPPORTED_OPCODE, "register created without a class");
        case REGCLASS_TEMP: r->valueId = r->position = ctx.valueCounter++; break;
        case REGCLASS_CONSTANT: r->constructConstant(ctx); break;
        case REGCLASS_VX:
        case REGCLASS_SR:
        case REGCLASS_RESOURCE_INDEX:
        case REGCLASS_LOOP: r->position = n; break;
        case REGCLASS_THREAD_ID: {
            r->valueId = r->position = ctx.valueCounter++;
            uint32_t swizzle = SWIZZLE_IDENTITY;
            const int32_t input =
                ctx.target != nullptr ? ctx.target->threadIdInput(t, &swizzle) : -1;
            if (input < 0) ctx.fail(IR_ERROR_NO_THREAD_ID_INPUT, "target has no thread-id input");
            r->constructInputCopy(ctx, input, swizzle);
            break;
        }
        case REGCLASS_EXPORT: r->constructExport(ctx); break;
        case REGCLASS_INTERPOLATOR: r->constructInterpolator(ctx); break;
        case REGCLASS_PHYSICAL:
            r->position = n;
            r->flags |= REGISTER_FLAG_FIXED_POSITION;
            break;
        case REGCLASS_SPECIAL: r->position = n + static_cast<int32_t>(t << 16); break;
        case REGCLASS_INPUT_COPY:
            r->valueId = r->position = ctx.valueCounter++;
            r->constructInputCopy(ctx, n, SWIZZLE_IDENTITY);
            break;
        case REGCLASS_PRIM:
        case REGCLASS_GS_INSTANCE_ID:
        case REGCLASS_DOMAIN:
        case REGCLASS_OCP_ID: {
            r->valueId = r->position = ctx.valueCounter++;
            uint32_t swizzle = SWIZZLE_IDENTITY;
            const int32_t input = ctx.target != nullptr ? ctx.target->specialInput(t, &swizzle) : 0;
            r->constructInputCopy(ctx, input, swizzle);
            if (cls == REGCLASS_DOMAIN) r->constructDomainZ(ctx);
            break;
        }
        case REGCLASS_ADDRESS:
            r->position = 32;
            r->flags |= REGISTER_FLAG_FIXED_POSITION;
            break;
        case REGCLASS_ICB: break;
        case REGCLASS_MEMORY:
            r->position = n;
            r->flags |= REGISTER_FLAG_FIXED_POSITION;
            r->constructMemory(ctx);
            break;
        case REGCLASS_CLI: r->position = ctx.cliCounter++; break;
        case REGCLASS_TRI: r->position = ctx.triCounter++; break;
        case REGCLASS_VLI: r->position = ctx.vliCounter++; break;
        case REGCLASS_OLI: r->position = ctx.oliCounter++; break;
    }
    return r;
}

void IlRegister::constructConstant(IrContext& ctx) {
    position = number;
    ++ctx.constantRegisterCounter;
    constantNumber = number;
    const IrTarget* target = ctx.target;
    if (target != nullptr) {
        if (type == REGTYPE_C && number >= target->floatConstantLimit())
            ctx.fail(IR_ERROR_FLOAT_CONSTANT_INDEX, "C register beyond the float constant limit");
        if (type == REGTYPE_B && number >= target->boolConstantLimit())
            ctx.fail(IR_ERROR_BOOL_CONSTANT_INDEX, "B register beyond the bool constant limit");
        if (type == REGTYPE_KI && number >= target->intConstantLimit())
            ctx.fail(IR_ERROR_INT_CONSTANT_INDEX, "KI register beyond the int constant limit");
        if (type == REGTYPE_I) {
            if (ctx.isOptionEnabled(OPTION_ALLOCATE_INT_CONSTANTS)) {
                constantNumber = target->allocateConstantSlot(ctx, REGTYPE_KI, LITERAL_INTEGER, -1);
                remapped = 1;
            } else if (number >= target->intConstantLimit()) {
                ctx.fail(IR_ERROR_INT_CONSTANT_INDEX, "I register beyond the int constant limit");
            }
        }
    }
    declaration = declare(this, OP_LITERAL, ctx);
    if (target != nullptr) target->reserveConstantSlot(ctx, type, number);
}

void IlRegister::constructExport(IrContext& ctx) {
    IrProgram* program = ctx.program;
    const IrTarget* target = ctx.target;
    IrInstruction* e =
        IrInstruction::create(target != nullptr ? target->exportOpcode() : OP_EXPORT, ctx);
    if (program != nullptr && program->exit != nullptr) program->exit->prependInstruction(e);
    e->bindOperandRegister(0, this);
    addDefinition(e);
    exportInstruction = e;
    e->perChannel[4] = type;
    e->perChannel[5] = static_cast<uint32_t>(number);
    for (int c = 0; c < 4; ++c)
        e->setComponentUsage(c, usageOfRegisterType(type), static_cast<uint32_t>(number));
    if (program == nullptr) return;
    valueTemporary = freshTemporary(ctx);
    e->bindOperandRegister(1, valueTemporary);
    valueTemporary->addUse(2, e);
    switch (type) {
        case REGTYPE_EP: program->positionExport = e; break;
        case REGTYPE_ES:
            program->pointSizeFlag = 1;
            program->pointSizeExport = e;
            break;
        case REGTYPE_EZ:
        case REGTYPE_EZLE:
        case REGTYPE_EZGE:
            e->operand(1).selector = 0;
            e->operand(0).selector = target != nullptr ? target->depthExportMask() : 0x01010100;
            program->depthExport = e;
            break;
        case REGTYPE_EZS:
            e->operand(1).selector = 0;
            e->operand(0).selector = target != nullptr ? target->stencilExportMask() : 0;
            program->stencilExport = e;
            break;
        case REGTYPE_EC:
            if (target != nullptr) target->noteColorExport(ctx, number);
            if (number == 0) program->colorExport0 = e;
            break;
        case REGTYPE_OMSK:
            e->operand(1).selector = 0;
            e->operand(0).selector =
                target != nullptr ? target->sampleMaskExportMask() : 0x00010101;
            program->sampleMaskExport = e;
            break;
        case REGTYPE_EPSFOG:
            if (target != nullptr) target->noteFogExport(ctx, e);
            e->operand(1).selector = 0;
            e->operand(0).selector = WRITE_MASK_ALL;
            break;
        case REGTYPE_EF:
            program->fogFlag = 1;
            program->fogExport = e;
            break;
        default: break;
    }
}

void IlRegister::constructInterpolator(IrContext& ctx) {
    IrProgram* program = ctx.program;
    if (program == nullptr) return;
    if (program->shaderKind == SHADER_KIND_PIXEL) {
        if (RegisterTypeTable::isGeneralRegister(type)) {
            valueId = ctx.valueCounter++;
            position = number;
        }
        declaration = declare(this, OP_INPUT_DECL, ctx);
        declaration->perChannel[4] = type;
        declaration->perChannel[5] = static_cast<uint32_t>(number);
        return;
    }
    if (!isVertexLikeKind(program->shaderKind)) return;
    valueTemporary = freshTemporary(ctx);
    IrInstruction* e =
        IrInstruction::create(ctx.target != nullptr ? ctx.target->exportOpcode() : OP_EXPORT, ctx);
    if (program->exit != nullptr) program->exit->appendInstruction(e);
    e->bindOperandRegister(0, this);
    addDefinition(e);
    exportInstruction = e;
    e->bindOperandRegister(1, valueTemporary);
    valueTemporary->addUse(2, e);
    e->perChannel[4] = type;
    e->perChannel[5] = static_cast<uint32_t>(number);
    for (int c = 0; c < 4; ++c)
        e->setComponentUsage(c, usageOfRegisterType(type), static_cast<uint32_t>(number));
    e->operand(0).selector = WRITE_MASK_NONE;
    e->operand(1).selector = SWIZZLE_IDENTITY;
    if (type == REGTYPE_INFOG) {
        e->operand(0).selector = ctx.target != nullptr ? ctx.target->fogOutputMask() : 0x01010100;
        e->operand(1).selector = 0;
    }
}

void IlRegister::constructInputCopy(IrContext& ctx, int32_t input, uint32_t swizzle) {
    IrProgram* program = ctx.program;
    if (program == nullptr || program->entry == nullptr || input < 0 || input >= 16) return;
    IrInstruction*& cached = program->inputDeclarations[input];
    IlRegister* physical = program->registers->findOrCreate(REGTYPE_P, input, 0);
    if (cached == nullptr) {
        cached = IrInstruction::create(OP_SPECIAL_DECL, ctx);
        cached->bindOperandRegister(0, physical);
        physical->addDefinition(cached);
        program->entry->prependInstruction(cached);
    }
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    move->bindOperandRegister(0, this);
    move->bindOperandRegister(1, physical);
    move->operand(1).selector = swizzle;
    if (program->isLinked()) move->operand(1).definition = cached;
    physical->addUse(2, move);
    addDefinition(move);
    program->entry->appendInstruction(move);
    declaration = move;
}

// The domain location's z = 1 - (x + y), computed at ENTRY.
void IlRegister::constructDomainZ(IrContext& ctx) {
    IrProgram* program = ctx.program;
    if (program == nullptr || program->entry == nullptr) return;
    IrInstruction* sum = IrInstruction::createWithRegisters2(OP_ADD_V, this, WRITE_MASK_Z, this,
                                                             SWIZZLE_XXXX, this, SWIZZLE_YYYY, ctx);
    addDefinition(sum);
    addUse(3, sum);
    program->entry->appendInstruction(sum);
    IrInstruction* rest =
        IrInstruction::createWithRegisters1(OP_ADD_V, this, WRITE_MASK_Z, this, SWIZZLE_ZZZZ, ctx);
    rest->operand(1).setFlags(OPERAND_NEGATE, true);
    const float one[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    setFloatLiteralOperand(*rest, ctx, 2, one);
    addDefinition(rest);
    addUse(2, rest);
    program->entry->appendInstruction(rest);
}

void IlRegister::constructMemory(IrContext& ctx) {
    IrProgram* program = ctx.program;
    if (program == nullptr || program->shaderKind != SHADER_KIND_GEOMETRY || type == REGTYPE_SMB)
        return;
    IrInstruction* e =
        IrInstruction::create(ctx.target != nullptr ? ctx.target->exportOpcode() : OP_EXPORT, ctx);
    e->bindOperandRegister(0, this);
    e->operand(0).selector = 0x01010100;
    e->bindOperandRegister(1, this);
    e->operand(1).selector = 0;
    addDefinition(e);
    addUse(2, e);
    program->addOutputInstruction(e);
    if (program->exit != nullptr) program->exit->appendInstruction(e);
    exportInstruction = e;
}

IlRegister* IlRegister::outputValueRegister(uint32_t writeMask, IrContext& ctx) {
    if (cls_ == REGCLASS_EXPORT && valueTemporary != nullptr) {
        if (type != REGTYPE_EZ && type != REGTYPE_EZLE && type != REGTYPE_EZGE &&
            type != REGTYPE_EZS && type != REGTYPE_OMSK) {
            IrOperand& d = exportInstruction->operand(0);
            for (int c = 0; c < 4; ++c)
                if (selectorByte(writeMask, c) == 0)
                    d.selector = withSelectorByte(d.selector, c, 0);
        }
        return valueTemporary;
    }
    if (cls_ == REGCLASS_INTERPOLATOR && ctx.program != nullptr &&
        ctx.program->shaderKind == SHADER_KIND_GEOMETRY) {
        // A memory-export program stores the value to MEM 0; the store waits
        // in pendingStore until bindOperandRegisters places it.
        IlRegister* memory = ctx.program->registers->findOrCreate(REGTYPE_MEM, 0, 0);
        IlRegister* temporary = freshTemporary(ctx);
        IrInstruction* store = IrInstruction::create(OP_MEM_STORE, ctx);
        store->bindOperandRegister(0, memory);
        store->operand(0).selector = writeMask;
        store->bindOperandRegister(1, temporary);
        store->bindOperandRegister(2, memory);
        store->operand(2).selector = SWIZZLE_XXXX;
        store->perChannel[4] = type;
        store->perChannel[5] = static_cast<uint32_t>(number);
        memory->addDefinition(store);
        memory->addUse(3, store);
        temporary->addUse(2, store);
        exportInstruction = store;
        pendingStore = store;
        return temporary;
    }
    if (cls_ == REGCLASS_INTERPOLATOR && exportInstruction != nullptr &&
        valueTemporary != nullptr) {
        IrOperand& d = exportInstruction->operand(0);
        if (d.kind != REGTYPE_INFOG)
            for (int c = 0; c < 4; ++c)
                if (selectorByte(writeMask, c) == 0)
                    d.selector = withSelectorByte(d.selector, c, 0);
        return valueTemporary;
    }
    return this;
}

void IlRegister::addUse(int count, IrInstruction* instruction) {
    for (int i = 1; i < count && i <= instruction->srcCount; ++i)
        if (instruction->operand(i).reg == this) return;
    uses->push(instruction);
}

void IlRegister::replaceUse(IrInstruction* oldUse, IrInstruction* newUse) {
    const int32_t i = uses->indexOf(oldUse);
    if (i >= 0) uses->set(static_cast<uint32_t>(i), newUse);
}

void IlRegister::assignDestination(IrInstruction* instruction) const {
    IrOperand& d = instruction->operand(0);
    if (flags & REGISTER_FLAG_FIXED_POSITION) {
        d.kind = type;
        d.number = position;
        instruction->flags[0] |= INSTR_FIXED_POSITION;
    } else if (isTemporary()) {
        d.kind = REGTYPE_R;
        d.number = instruction->id;
    }
}

namespace {

// The subroutine entry whose body holds the block; null in the main routine.
Block* subroutineOf(const Block* block) {
    if (block->isSubrEntry()) return const_cast<Block*>(block);
    Block* link = block->entryLink;
    return link != nullptr && link->isSubrEntry() ? link : nullptr;
}

}  // namespace

void IlRegister::pushValue(const Block* block, ValueRecord* value) {
    if (!valueStack->empty() && ownerBlockId == block->id &&
        ownerBlockStamp == block->valueStackStamp) {
        valueStack->set(valueStack->size() - 1, value);
        return;
    }
    ownerBlockId = block->id;
    ownerBlockStamp = block->valueStackStamp;
    valueStack->push(value);
    Block* routine = subroutineOf(block);
    if (valueRoutines == nullptr) {
        if (routine == nullptr) return;
        valueRoutines = IrPtrVector::create(*block->ctx, IR_POOL_PROGRAM);
        valueRoutines->growTo(valueStack->size() - 1);
    }
    valueRoutines->push(routine);
}

void IlRegister::popValue() {
    valueStack->popBack();
    if (valueRoutines != nullptr) valueRoutines->popBack();
    ownerBlockId = ownerBlockStamp = -1;
}

namespace {
ValueRecord* valueOf(IrInstruction* instruction, IrContext& ctx) {
    return ctx.makeValueRecord != nullptr ? ctx.makeValueRecord(ctx.host, instruction) : nullptr;
}
}  // namespace

ValueRecord* IlRegister::makeInitialDefinition(IrContext& ctx) {
    IrProgram* program = ctx.program;
    uint32_t opcode;
    switch (cls_) {
        case REGCLASS_CONSTANT: opcode = OP_LITERAL; break;
        case REGCLASS_VX: opcode = OP_VX_DECL; break;
        case REGCLASS_SR:
        case REGCLASS_MEMORY: opcode = OP_REG_DECL; break;
        case REGCLASS_SPECIAL: opcode = OP_SPECIAL_DECL; break;
        case REGCLASS_ICB: opcode = OP_LITERAL; break;
        case REGCLASS_TEMP: {
            if (type == REGTYPE_V && ctx.target != nullptr) {
                IrInstruction* input = ctx.target->makeVertexInput(ctx, number);
                if (input == nullptr) return nullptr;
                input->bindOperandRegister(0, this);
                input->operand(0).selector = WRITE_MASK_ALL;
                addDefinition(input);
                ValueRecord* value = valueOf(input, ctx);
                if (program->entry != nullptr) program->entry->insertDeclaration(input);
                assignDestination(input);
                return value;
            }
            return program->defaultTemporaryDefinition();
        }
        default: return nullptr;
    }
    IrInstruction* d = IrInstruction::create(opcode, ctx);
    d->bindOperandRegister(0, this);
    if (cls_ == REGCLASS_VX) {
        d->perChannel[0] = static_cast<uint32_t>(number);
        d->operand(0).selector = WRITE_MASK_ALL;
    }
    if (cls_ == REGCLASS_SR || cls_ == REGCLASS_MEMORY) d->operand(0).selector = WRITE_MASK_ALL;
    if (cls_ == REGCLASS_MEMORY) d->flags[0] &= ~INSTR_NO_WORK;
    if (cls_ == REGCLASS_ICB) {
        // Component c of register n is entry 4n + c of the immediate constants.
        for (int c = 0; c < 4; ++c) {
            const uint32_t k = 4u * static_cast<uint32_t>(number) + static_cast<uint32_t>(c);
            const uint32_t v = program->immediateConstants != nullptr && number >= 0 &&
                                       k < program->immediateConstantCount
                                   ? program->immediateConstants[k]
                                   : 0;
            d->setLiteralComponent(c, LITERAL_INTEGER, v);
        }
        d->setLiteralDefinedBits(0xf);
    }
    ValueRecord* value = valueOf(d, ctx);
    addDefinition(d);
    if (program->entry != nullptr) program->entry->insertDeclaration(d);
    assignDestination(d);
    return value;
}

// Call contexts ----------------------------------------------------------------
//
// A block runs in the context of its routine: ENTRY, or the SUBR_ENTRY whose
// body it belongs to (its entry link). The SSA walk goes through a
// subroutine body once per call; a subroutine entry's caller index names
// the call being walked, and that call's own routine is the next context
// out. Values cross contexts in two ways: a value from an outer context
// enters a subroutine through a phi at its entry (one source per call),
// and a value made inside a subroutine leaves it through a copy
// (OP_CALL_VALUE) at the call.

namespace {

Block* routineOf(const Block* block, const IrProgram& program) {
    if (block == nullptr) return program.entry;
    if (block->isEntry() || block->isSubrEntry()) return const_cast<Block*>(block);
    return block->entryLink != nullptr ? block->entryLink : program.entry;
}

// The call through which the walk is in a subroutine; null when none.
CallBlock* currentCall(const Block* routine) {
    if (routine == nullptr || !routine->isSubrEntry()) return nullptr;
    const auto* entry = static_cast<const SubrEntryBlock*>(routine);
    const int32_t k = entry->callerIndex;
    if (entry->callers == nullptr || k < 0 || static_cast<uint32_t>(k) >= entry->callers->size())
        return nullptr;
    return entry->callers->get<CallBlock>(static_cast<uint32_t>(k));
}

IrInstruction* instructionOfValue(ValueRecord* value, IrContext& ctx) {
    return value != nullptr && ctx.valueRecordInstruction != nullptr
               ? ctx.valueRecordInstruction(ctx.host, value)
               : nullptr;
}

// The record attached to an instruction for itself (attachment 0).
ValueRecord* ownValue(IrInstruction* instruction, IrContext& ctx) {
    instruction->createAttachedValues(ctx);
    return instruction->attachedValues.own;
}

// Attachment `slot` (1 and up: an incoming value) of the instruction.
void attachValue(IrInstruction* instruction, uint32_t slot, ValueRecord* value, IrContext& ctx) {
    IrPtrVector*& incoming = instruction->attachedValues.incoming;
    if (incoming == nullptr) incoming = newIncomingValues(*instruction, ctx);
    while (incoming->size() <= slot) incoming->push(nullptr);
    incoming->set(slot, value);
}

// A phi of a subroutine entry whose source for the call being walked is
// still empty stands for nothing yet in that call.
bool isIncompleteEntryPhi(const IrInstruction* instruction) {
    if (instruction == nullptr || !instruction->isPhi() || instruction->owner == nullptr ||
        !instruction->owner->isSubrEntry())
        return false;
    const int32_t k = instruction->owner->callerIndex;
    return k < 0 || k >= instruction->srcCount || instruction->operand(k + 1).definition == nullptr;
}

}  // namespace

ValueRecord* IlRegister::initialValue(IrContext& ctx) {
    ValueRecord* value = makeInitialDefinition(ctx);
    EntryBlock* entry = ctx.program->entry;
    if (entry == nullptr) return value;
    if (valueStack->empty()) {
        entry->recordDefinition(this, value);
    } else {
        // Values of subroutine calls are already stacked: ENTRY's value goes
        // below them, where the walk would have put it.
        entry->noteDefinedRegister(this);
        valueStack->insertAt(0, value);
        if (valueRoutines != nullptr) valueRoutines->insertAt(0, nullptr);
    }
    return value;
}

IrInstruction* IlRegister::entryPhi(SubrEntryBlock* entry, IrContext& ctx) {
    for (IrInstruction* in = entry->firstInstruction();
         in != nullptr && in != entry->endMarker() && in->isPhi();
         in = IrInstruction::fromNode(in->next))
        if (in->operand(0).reg == this) return in;
    IrInstruction* phi = IrInstruction::create(OP_PHI, ctx);
    const int32_t calls =
        entry->callers != nullptr ? static_cast<int32_t>(entry->callers->size()) : 0;
    for (int32_t i = 1; i <= calls; ++i) phi->setOperandDefinitionRaw(i, nullptr, ctx);
    phi->srcCount = calls;
    phi->bindOperandRegister(0, this);
    phi->operand(0).selector = WRITE_MASK_ALL;
    addDefinition(phi);
    phi->createAttachedValues(ctx);
    entry->prependInstruction(phi);
    return phi;
}

ValueRecord* IlRegister::currentValue(const Block* block, IrContext& ctx) {
    // A program without subroutines is one routine: no entry phi can be
    // skipped and no value crosses a call, so the steps of valueAcrossCalls
    // come to the innermost stacked value, else the initial definition. The
    // list of subroutine entries is the front end's; a program built without
    // it (null) takes the full path.
    const IrPtrVector* routines = ctx.program->subroutineEntries;
    if (routines != nullptr && routines->empty())
        return !valueStack->empty() ? topValue() : initialValue(ctx);
    return valueAcrossCalls(block, ctx);
}

// Kept out of currentValue, whose answer for a program without subroutines
// (the common case, asked for every source value numbering reads) then
// costs a few instructions instead of this function's set-up.
__attribute__((noinline)) ValueRecord* IlRegister::valueAcrossCalls(const Block* block,
                                                                    IrContext& ctx) {
    IrProgram& program = *ctx.program;
    // 1. The innermost value on the stack; a temporary skips the entry phis
    //    that do not stand for the call being walked.
    //    The value's context is the routine whose walk stacked it.
    ValueRecord* value = nullptr;
    Block* context = program.entry;
    if (!valueStack->empty()) {
        if (!isTemporary()) return topValue();
        for (uint32_t i = valueStack->size(); i-- > 0;) {
            ValueRecord* candidate = valueStack->get<ValueRecord>(i);
            if (!isIncompleteEntryPhi(instructionOfValue(candidate, ctx))) {
                value = candidate;
                if (valueRoutines != nullptr && valueRoutines->at(i) != nullptr)
                    context = valueRoutines->get<Block>(i);
                break;
            }
        }
    }
    // 2. Nothing stacked (or only such phis): the initial definition, made in
    //    ENTRY and recorded there.
    Block* requester = routineOf(block, program);
    if (value == nullptr) {
        value = initialValue(ctx);
        if (!isTemporary() || requester == program.entry) return value;
    }
    IrInstruction* definition = instructionOfValue(value, ctx);
    if (definition == nullptr) return value;
    // The routine of the value's instruction. Of it and the routine that
    // stacked the value, the one nearer the requester says where the value
    // holds on every call: a subroutine's move from an ENTRY declaration
    // stacks the declaration, which holds there on every call of it; a
    // value of the caller that entered through the subroutine's entry phi
    // holds only on the call being walked and enters again (step 4).
    Block* home = routineOf(definition->owner, program);
    if (home == requester || (context == requester && home == program.entry)) return value;

    // The requester's chain of contexts: its routine, the routine of the call
    // being walked there, and so on out to ENTRY.
    constexpr uint32_t MAX_DEPTH = 64;
    Block* chain[MAX_DEPTH];
    uint32_t depth = 0;
    for (Block* r = requester; r != nullptr && depth < MAX_DEPTH;) {
        chain[depth++] = r;
        CallBlock* call = currentCall(r);
        r = call != nullptr ? routineOf(call, program) : nullptr;
    }
    auto levelOf = [&](const Block* r) {
        uint32_t i = 0;
        while (i < depth && chain[i] != r) ++i;
        return i;
    };
    auto onChain = [&](const Block* r) { return levelOf(r) < depth; };
    // An instruction of a subroutine the walk has left comes out of that
    // subroutine's call (step 3) whatever routine stacked it.
    if (!onChain(home) || levelOf(home) < levelOf(context)) context = home;
    if (context == requester) return value;

    // 3. A value made inside a subroutine that the requester is not in leaves
    //    through the call being walked there: a copy at the top of the call
    //    block, whose record becomes the value.
    while (context->isSubrEntry() && !onChain(context)) {
        CallBlock* call = currentCall(context);
        if (call == nullptr) return value;
        IrInstruction* copy = IrInstruction::create(OP_CALL_VALUE, ctx);
        copy->bindOperandRegister(0, this);
        copy->operand(0).selector = WRITE_MASK_ALL;
        copy->setOperandDefinitionRaw(1, definition, ctx);
        copy->srcCount = 1;
        addDefinition(copy);
        ValueRecord* copied = ownValue(copy, ctx);
        attachValue(copy, 1, value, ctx);
        call->prependInstruction(copy);
        value = copied;
        definition = copy;
        context = routineOf(call, program);
    }

    // 4. A value from an outer context enters each subroutine between it and
    //    the requester through the entry's phi, outermost first: the phi's
    //    source for the call being walked reads the incoming value.
    uint32_t level = 0;
    while (level < depth && chain[level] != context) ++level;
    if (level == depth) return value;  // not reached through the walk's calls
    while (level-- > 0) {
        auto* entry = static_cast<SubrEntryBlock*>(chain[level]);
        const int32_t k = entry->callerIndex;
        IrInstruction* phi = entryPhi(entry, ctx);
        if (k < 0 || k >= phi->srcCount) return value;
        phi->operand(k + 1).definition = definition;
        attachValue(phi, static_cast<uint32_t>(k) + 1, value, ctx);
        // The incoming value, by its instruction's id.
        phi->perChannel[1] = static_cast<uint32_t>(definition->id);
        ValueRecord* phiValue = ownValue(phi, ctx);
        entry->recordDefinition(this, phiValue);
        value = phiValue;
        definition = phi;
    }
    return value;
}

IlRegister* RegisterTypeTable::createRegister(int32_t number, uint32_t type, uint32_t extra,
                                              IrContext& ctx) {
    // A type without a register class (PSB) or beyond the table cannot be
    // built: report it instead of calling a missing factory.
    if (type >= REGISTER_TYPE_COUNT || info(type).factory == REGCLASS_NONE)
        ctx.fail(IR_ERROR_UNSUPPORTED_OPCODE, "register type without a register class");
    return IlRegister::create(number, type, extra, info(type).factory, ctx);
}

}  // namespace zel
