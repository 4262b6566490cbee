// The program build from IL: ENTRY and EXIT, the translation, and the
// exports every shader of a kind must have.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/il/ProgramBuild.h"

#include <cstring>
#include <initializer_list>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/il/IlReader.h"
#include "compiler/ir/CompileOptions.h"

namespace zel::il {
namespace {

// Copies the four bytes with memcpy because reading an integer through a float pointer breaks the
// aliasing rules. The bits are kept exactly, which the depth constants below depend on.
float fromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Components go in x, y, z, w order, so a move from (0, 0, 0, 1) gives w the value 1.0 and the
// others 0.0.
void setFloats(IrInstruction* in, IrContext& ctx, int slot, float a, float b, float c, float d) {
    const float values[4] = {a, b, c, d};
    setFloatLiteralOperand(*in, ctx, slot, values);
}

// The kinds whose position export the build completes: vertex, geometry and
// domain programs (not hull programs, though they compile with the vertex
// configuration).
bool completesPositionExport(int32_t kind) {
    return kind == SHADER_KIND_VERTEX || kind == SHADER_KIND_GEOMETRY || kind == SHADER_KIND_DOMAIN;
}

}  // namespace

// Makes a partial position export whole by giving the register it reads default values in the
// components the export leaves out: 0.0 for x, y and z, 1.0 for w. The export must already sit in
// a block, since the added move goes into that block. A full mask returns at once and adds
// nothing.
void fillUnwrittenExportChannels(IrProgram& program, IrInstruction* e) {
    const uint32_t mask = e->operand(0).selector;
    if (mask == WRITE_MASK_ALL) return;
    IrContext& ctx = *program.ctx;
    // The move writes straight into the register the export reads, so an export whose source is
    // not bound to a register cannot be completed and fails the compile.
    IlRegister* value = e->operand(1).reg;
    if (value == nullptr)
        ctx.fail(COMPILE_ERROR_NO_POSITION_EXPORT, "position export reads no register");
    // The complement of the export's mask, where a byte of 1 means the component is not written.
    // An export of x and y has mask 0x01010000, which gives 0x00000101 here, so the move writes z
    // and w and leaves x and y alone.
    uint32_t moveMask = 0;
    for (int c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != 1) moveMask |= 1u << (8 * c);
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    move->bindOperandRegister(0, value);
    move->operand(0).selector = moveMask;
    setFloats(move, ctx, 1, 0.0f, 0.0f, 0.0f, 1.0f);
    // At the head of the block the defaults come before the export and before whatever else that
    // block writes to the register, so later writes there still win.
    e->owner->prependInstruction(move);
    program.bindOperandRegisters(move);
    // Widened once the move exists, because the export now has a value for each of its four
    // components.
    e->operand(0).selector = WRITE_MASK_ALL;
}

// The default completion, used by buildProgramFromIl when the caller supplies no
// completePositionExport hook. A program of these kinds that reaches this point without a position
// export fails the compile.
void completePositionExport(IrProgram& program) {
    if (program.positionExport == nullptr)
        program.ctx->fail(COMPILE_ERROR_NO_POSITION_EXPORT,
                          "vertex program without position export");
    fillUnwrittenExportChannels(program, program.positionExport);
}

// Replaces the value a depth export reads by the result of three instructions placed in front of
// it: a saturated maximum and a saturated product, both of the old value, then a multiply-add that
// scales the first and adds the second. An export that is absent or stands in no block is left as
// it is.
void insertDepthExportFixup(IrProgram& program) {
    IrInstruction* depth = program.depthExport;
    if (depth == nullptr || depth->owner == nullptr) return;
    IrContext& ctx = *program.ctx;
    const IrOperand value = depth->operand(1);
    auto source = [&](IrInstruction* in, int slot) { in->operand(slot).assign(value); };
    // Gives an instruction a new temporary as its whole destination and returns the number, by
    // which the later instructions name it. The register pointer stays null until
    // bindOperandRegisters runs on the inserted instruction.
    auto fresh = [&](IrInstruction* in) {
        IrOperand& d = in->operand(0);
        d.reg = nullptr;
        d.kind = REGTYPE_R;
        d.number = ctx.nextTemporaryNumber();
        d.selector = WRITE_MASK_ALL;
        return d.number;
    };
    // Written as bit patterns because the exact neighbours matter: 0x3f000001 is the first float
    // above 0.5 and 0x3f7fffff the last one below 1.0. Decimal constants could easily round to 0.5
    // or 1.0.
    const float half = fromBits(0x3f000001);
    const float belowOne = fromBits(0x3f7fffff);
    IrInstruction* first = IrInstruction::create(OP_MAX_V, ctx);
    const int32_t t1 = fresh(first);
    source(first, 1);
    setFloats(first, ctx, 2, half, 0.0f, 0.0f, 0.0f);
    first->saturate = 1;
    IrInstruction* second = IrInstruction::create(OP_MUL_V, ctx);
    const int32_t t2 = fresh(second);
    source(second, 1);
    setFloats(second, ctx, 2, belowOne, 0.0f, 0.0f, 0.0f);
    second->saturate = 1;
    IrInstruction* third = IrInstruction::create(OP_MULADD_V, ctx);
    const int32_t t3 = fresh(third);
    IrOperand& a = third->operand(1);
    a.reg = nullptr;
    a.kind = REGTYPE_R;
    a.number = t1;
    // A selector of zero replicates x, so the multiply-add takes the x component of t1, and below
    // of t2, in its four components.
    a.selector = 0x00000000;
    setFloats(third, ctx, 2, belowOne, 0.0f, 0.0f, 0.0f);
    IrOperand& c = third->operand(3);
    c.reg = nullptr;
    c.kind = REGTYPE_R;
    c.number = t2;
    c.selector = 0x00000000;
    Block* block = depth->owner;
    // Inserting one after another directly before the export keeps the order first, second, third,
    // which the third needs because it reads t1 and t2.
    for (IrInstruction* in : {first, second, third}) {
        block->insertInstructionBefore(depth, in);
        program.bindOperandRegisters(in);
    }
    // The export now reads t3.
    if (IlRegister* old = depth->operand(1).reg) old->removeUse(depth);
    // The use lists are kept by hand here: the export has just been taken off its old register's
    // uses and is added to those of t3 below. Leaving out either half would make the lists
    // disagree with the operands.
    IlRegister* result = program.registers->findOrCreate(REGTYPE_R, t3, 0);
    depth->bindOperandRegister(1, result);
    depth->operand(1).selector = 0x00000000;
    // Negation and absolute value belonged to the old operand. Left in place, they would be
    // applied to the computed result as well.
    depth->operand(1).modifiers &= ~(OPERAND_NEGATE | OPERAND_ABS);
    result->addUse(1, depth);
}

// Ensures that a pixel program exports something, then applies the depth fixup where the target
// asks for it. A depth, sample mask or stencil export is enough to suppress the default colour,
// which is zero in its four components.
void addDefaultPixelExports(IrProgram& program) {
    IrContext& ctx = *program.ctx;
    if (program.colorExport0 == nullptr && program.depthExport == nullptr &&
        program.sampleMaskExport == nullptr && program.stencilExport == nullptr) {
        IrInstruction* e = IrInstruction::create(OP_EXPORT, ctx);
        IrOperand& d = e->operand(0);
        d.reg = nullptr;
        d.kind = REGTYPE_EC;
        d.number = 0;
        d.selector = WRITE_MASK_ALL;
        // These two entries repeat the destination's kind and number, so they must change together
        // with the operand above.
        e->perChannel[4] = REGTYPE_EC;
        e->perChannel[5] = 0;
        setFloats(e, ctx, 1, 0.0f, 0.0f, 0.0f, 0.0f);
        appendIrInstruction(program, e, program.exit);
        // Recording the export in the field tested above means that a second call would not add
        // another one.
        program.colorExport0 = e;
    }
    // Without a target the flags count as zero, so the depth export stays unchanged.
    const uint32_t flags = ctx.target != nullptr ? ctx.target->flags() : 0;
    if (program.depthExport != nullptr && (flags & TARGET_FLAG_DEPTH_FIXUP))
        insertDepthExportFixup(program);
}

namespace {

// Input spilling is on when the caller says so or the IR context's switch
// (the retry policy's) is on.
bool inputSpillingEnabled(const IrContext& ctx, const IlTranslatorOptions& options) {
    return options.inputSpilling || ctx.isInputSpillingEnabled();
}

// Fixes physical register p for an input or an output copy: with target
// flag 0x8000 (scratch spilling) and input spilling off, a position past
// the register file fails the compile so that the retry can turn spilling
// on.
void markPlaced(IrProgram& program, const IlTranslatorOptions& options, int32_t p) {
    IrContext& ctx = *program.ctx;
    const uint32_t flags = ctx.target != nullptr ? ctx.target->flags() : 0;
    // Registers count from zero, so the comparison includes equality: in a file of 128 registers,
    // position 127 is the last that fits and 128 fails.
    if ((flags & TARGET_FLAG_SCRATCH_SPILLING) && !inputSpillingEnabled(ctx, options) &&
        p >= totalRegisterCount(ctx))
        ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "input position past the register file");
    program.markPhysicalRegisterUsedAndReserved(p);
}

// An indexed output range is copied to one fixed register per output, so a
// range whose last position lies past the register file cannot be held
// unless the target spills inputs and spilling is on. It is refused before
// any copy is made: a 16-bit register number allows a range of 65,536
// outputs, and copying such a range only to fail on its first position past
// the file (or, on a target that does not spill, at the output link table
// much later) costs seconds and hundreds of megabytes.
void refuseRangePastTheRegisterFile(IrProgram& program, const IlTranslatorOptions& options,
                                    int32_t firstPosition, const ProgramInputRange& range) {
    IrContext& ctx = *program.ctx;
    const uint32_t flags = ctx.target != nullptr ? ctx.target->flags() : 0;
    if ((flags & TARGET_FLAG_SCRATCH_SPILLING) && inputSpillingEnabled(ctx, options)) return;
    // Computed in 64 bits so that extreme bounds cannot overflow. Outputs 10 to 13 starting at
    // position 4 end at 4 + 13 - 10 = 7.
    const int64_t last = int64_t(firstPosition) + range.highest - range.lowest;
    if (last >= totalRegisterCount(ctx))
        ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "indexed output range past the register file");
}

// The first range, when nothing set it, from the pixel-input bounds.
void takeFirstRangeFromPixelInputs(IrProgram& program) {
    // Both copyIndexedOutput and placePixelInputs call this. The flag makes the first answer
    // stick, so a range that is already set is not replaced, and empty bounds leave it unset.
    if ((program.rangeFlags & INPUT_RANGE_FIRST_SET) != 0 || program.pixelInputs.isEmpty()) return;
    program.firstRange = program.pixelInputs;
    program.rangeFlags |= INPUT_RANGE_FIRST_SET;
}

// A write to an output selected by an index: copies of the written value
// into every output of the first range, each at its fixed position.
IrInstruction* copyIndexedOutput(IrProgram& program, const IlTranslatorOptions& options,
                                 IrInstruction* write, IlFrontEndTarget* target) {
    IrContext& ctx = *program.ctx;
    takeFirstRangeFromPixelInputs(program);
    program.pixelInputOffset = 0;
    write->companionValue = write->operandCompanionValue(0);
    // The explicit copy type takes precedence over the indexed register's type. When both are
    // zero, or no first range is known, there is nothing to copy into and the write is returned
    // unchanged.
    const uint32_t outputType =
        program.inputCopyType != 0 ? program.inputCopyType : program.indexedRegisterType;
    if ((program.rangeFlags & INPUT_RANGE_FIRST_SET) == 0 || outputType == 0) return write;
    IlRegister* written = write->operand(0).reg;
    if (written == nullptr) return write;
    const uint32_t mask = write->operand(0).selector;
    const ProgramInputRange first = program.firstRange;
    // Positions cannot be negative, so a range starting below zero begins at register 0. For
    // outputs -2 to 1 the loop pairs j = -2, -1, 0, 1 with p = 0, 1, 2, 3.
    int32_t p = first.lowest > 0 ? first.lowest : 0;
    // With no target given, the outputs are placed at fixed positions, just as for a target that
    // places export groups.
    const bool placed = target == nullptr || target->placesExportGroups();
    if (placed) refuseRangePastTheRegisterFile(program, options, p, first);
    IrInstruction* previous = write;
    for (int32_t j = first.lowest; j <= first.highest; ++j, ++p) {
        IlRegister* output = program.registers->findOrCreate(outputType, j, 0);
        IlRegister* value = output->valueRegister(mask, ctx);
        if (placed) {
            value->position = p;
            value->flags |= REGISTER_FLAG_FIXED_POSITION;
            markPlaced(program, options, p);
        }
        IrInstruction* copy = IrInstruction::create(OP_INDEX_LOAD, ctx);
        // The output's own number travels with the copy, which tells the otherwise identical
        // copies of one write apart.
        copy->companionValue = static_cast<uint32_t>(j);
        copy->bindOperandRegister(0, value);
        copy->operand(0).selector = mask;
        value->addDefinition(copy);
        copy->bindOperandRegister(1, written);
        copy->operand(1).selector = SWIZZLE_IDENTITY;
        written->addUse(1, copy);
        // The copy reads the register it also defines, so the value held before counts as one of
        // its inputs. The source is appended first because addUse takes the new srcCount as its
        // slot number.
        copy->appendSourceRegister(value);
        value->addUse(copy->srcCount, copy);
        previous->owner->insertInstructionAfter(previous, copy);
        // Moving the insertion point along keeps the copies in ascending output order behind the
        // write.
        previous = copy;
        // Export lowering treats that export channel by channel.
        if (IrInstruction* e = output->outputInstruction())
            for (int c = 0; c < 4; ++c)
                if (selectorByte(mask, c) != 1) e->perChannel[8] |= 1u << (8 * c);
    }
    return previous;
}

}  // namespace

// Makes dependencies visible that the instructions do not spell out: old contents kept by partial
// or memory writes, and the LDS, GDS and TXK registers some operations touch. It must see the
// final destination masks, so it runs after the exports are completed and split. Dead instructions
// and declarations are passed over.
void addImplicitOperands(IrProgram& program, const IlTranslatorOptions& options) {
    IrContext& ctx = *program.ctx;
    RegisterTable& registers = *program.registers;
    // Appends the destination register as a further source, so the value it held before the write
    // stays needed. An unbound destination is skipped. The use is recorded under srcCount after
    // the append, which is the slot of the new source.
    auto readOwnDestination = [&](IrInstruction* in) {
        IlRegister* reg = in->operand(0).reg;
        if (reg == nullptr) return;
        in->appendSourceRegister(reg);
        reg->addUse(in->srcCount, in);
    };
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            if (!in->isLive() || in->isDeclaration()) continue;
            // The keep flag and the entry in the program's output list hold this instruction even
            // if nothing reads TXK 0.
            if (in->opcode() == OP_116) {
                IlRegister* txk = registers.findOrCreate(REGTYPE_TXK, 0, 0);
                in->bindOperandRegister(0, txk);
                in->flags[0] |= INSTR_KEEP;
                txk->addDefinition(in);
                program.addOutputInstruction(in);
            }
            // No continue here: an LDS operation also passes through the checks below, so it can
            // receive its own destination as a second added source.
            if (in->descriptor->isLdsOperation()) {
                IlRegister* lds = registers.findOrCreate(REGTYPE_LDS, 0, 0);
                in->appendSourceRegister(lds);
                lds->addUse(in->srcCount, in);
            }
            const uint32_t kind = in->operand(0).kind;
            if (in->dstCount != 0 && (kind == REGTYPE_OLI || kind == REGTYPE_ORI)) {
                // The copies are complete; the walk continues behind them.
                in = copyIndexedOutput(program, options, in, options.target);
                continue;
            }
            // Memory writes read their destination whether the mask is partial or full, then leave
            // the loop body so that the partial-write rule at the end cannot add the same source
            // twice.
            if (in->writesMemory()) {
                readOwnDestination(in);
                continue;
            }
            if (in->writesSrOrSbi()) {
                // A move to SBI gets neither the keep flag nor the partial-write source. The other
                // writes handled here are kept and still go on to the partial-write rule.
                if (in->isMoveToSbi()) continue;
                in->flags[0] |= INSTR_KEEP;
                program.addOutputInstruction(in);
            } else {
                const uint32_t category = in->category();
                if (category == 49) {
                    readOwnDestination(in);
                    continue;
                }
                if (category == 54) {
                    IlRegister* gds = registers.findOrCreate(REGTYPE_GDS, 0, 0);
                    in->appendSourceRegister(gds);
                    gds->addUse(in->srcCount, in);
                    continue;
                }
                // Without a destination, operand 0 holds no mask to test for a partial write.
                if (in->dstCount == 0) continue;
            }
            // A partial write reads what it leaves unchanged.
            if (hasPartialDestination(*in) && in->category() != 33) readOwnDestination(in);
        }
    }
    (void)ctx;
}

namespace {

// Keeps every live definition of an input and pins the input to p.
void pinInput(IrProgram& program, IlRegister* reg, int32_t p) {
    // Dead definitions are skipped so that the output list does not bring them back. The register
    // itself is pinned even when none of its definitions is live.
    for (uint32_t i = 0; i < reg->definitions->size(); ++i) {
        IrInstruction* d = reg->definitions->get<IrInstruction>(i);
        if (!d->isLive()) continue;
        d->flags[0] |= INSTR_KEEP;
        program.addOutputInstruction(d);
    }
    reg->position = p;
    reg->flags |= REGISTER_FLAG_FIXED_POSITION;
}

}  // namespace

// Gives the pixel inputs consecutive physical registers in ascending order of their IL numbers.
// With a start of 2 and inputs 0, 1 and 3 present, they land in registers 2, 3 and 4, and the
// input mask gains bits 2 to 4, or 0x1C.
void placePixelInputs(IrProgram& program, const IlTranslatorOptions& options) {
    if (program.shaderKind != SHADER_KIND_PIXEL ||
        (program.rangeFlags & INPUT_RANGE_PIXEL_DECLARED) == 0 || program.pixelInputs.isEmpty())
        return;
    takeFirstRangeFromPixelInputs(program);
    const IrTarget* target = program.ctx->target;
    const int32_t minimum = target != nullptr ? target->minPixelInputCount() : 0;
    // The start is the first range's lowest number, raised to the target's smallest input count
    // where that is larger.
    int32_t p = program.firstRange.lowest < minimum ? minimum : program.firstRange.lowest;
    const ProgramInputRange inputs = program.pixelInputs;
    // The distance from the lowest declared number to the first register, which applyInputOffsets
    // later adds to run-time indexes.
    program.pixelInputOffset = p - inputs.lowest;
    const uint32_t pivo = program.registerTypeFromIl(12);
    const uint32_t intex = program.registerTypeFromIl(17);
    for (int32_t j = inputs.lowest; j <= inputs.highest; ++j) {
        // One input number may exist under either of two register types. The first lookup that
        // succeeds decides, so a number present under both is placed once, as the first type.
        IlRegister* reg = program.registers->find(pivo, j, 0);
        if (reg == nullptr) reg = program.registers->find(intex, j, 0);
        if (reg == nullptr) continue;  // an unused number leaves no gap
        pinInput(program, reg, p);
        markPlaced(program, options, p);
        if (p > program.highestPixelInputPosition) program.highestPixelInputPosition = p;
        // The mask has 32 bits, and shifting by 32 or more is undefined, so higher positions show
        // only in highestPixelInputPosition.
        if (p >= 0 && p < 32) program.pixelInputMask |= 1u << p;
        ++p;
    }
}

// The counterpart of placePixelInputs for the other shader kinds. Its start depends on the first
// range and the scratch registers, so both must be settled before it runs.
void placeVertexInputs(IrProgram& program, const IlTranslatorOptions& options) {
    if (program.shaderKind == SHADER_KIND_PIXEL ||
        (program.rangeFlags & INPUT_RANGE_VERTEX_DECLARED) == 0 || program.vertexInputs.isEmpty())
        return;
    // A second range set earlier is kept and can still raise the start position below. Otherwise
    // the declared bounds serve.
    if ((program.rangeFlags & INPUT_RANGE_SECOND_SET) == 0) {
        program.secondRange = program.vertexInputs;
        program.rangeFlags |= INPUT_RANGE_SECOND_SET;
    }
    const ProgramInputRange inputs = program.vertexInputs;
    const uint32_t v = program.registerTypeFromIl(5);
    const IrTarget* target = program.ctx->target;
    const uint32_t flags = target != nullptr ? target->flags() : 0;
    // This path returns before a position or vertexInputOffset is set, so run-time indexes get no
    // shift from this function.
    if (flags & 0x2000) {
        // Inputs that are not pinned are only kept alive.
        for (int32_t j = inputs.lowest; j <= inputs.highest; ++j)
            if (IlRegister* reg = program.registers->find(v, j, 0))
                for (uint32_t i = 0; i < reg->definitions->size(); ++i) {
                    IrInstruction* d = reg->definitions->get<IrInstruction>(i);
                    if (!d->isLive()) continue;
                    d->flags[0] |= INSTR_KEEP;
                    program.addOutputInstruction(d);
                }
        return;
    }
    // Behind the first range and the scratch registers kept in the file.
    int32_t p = (program.rangeFlags & INPUT_RANGE_FIRST_SET) ? program.firstRange.highest + 1 : 0;
    // Bounds are inclusive, hence the 1: scratch 0 to 3 takes four registers. The empty case is
    // tested apart because the bounds of an empty range give no meaningful count.
    const int32_t scratchCount =
        program.scratchRange.isEmpty()
            ? 0
            : program.scratchRange.highest - program.scratchRange.lowest + 1;
    // With a first range ending at 0 and four scratch registers, p goes from 1 to 5. If the
    // scratch base is 2, the check further down raises it to 6, the first register behind scratch
    // 2 to 5.
    p += scratchCount;
    const int32_t minimum = target != nullptr ? target->minVertexInputCount() : 1;
    if (p < minimum) p = minimum;
    // The scratch registers start at their base, which the smallest input
    // count may have raised: the inputs never share a register with them.
    if (scratchCount > 0 && p < program.scratchRegisterBase + scratchCount)
        p = program.scratchRegisterBase + scratchCount;
    if (p < program.secondRange.lowest) p = program.secondRange.lowest;
    program.vertexInputOffset = p - inputs.lowest;
    for (int32_t j = inputs.lowest; j <= inputs.highest; ++j) {
        IlRegister* reg = program.registers->find(v, j, 0);
        if (reg == nullptr) continue;
        pinInput(program, reg, p);
        markPlaced(program, options, p);
        ++p;
    }
}

// Moves run-time indexes from declared numbers to the physical positions chosen by the placement
// functions, so it must run after both. Indexes are changed through companion values, while the
// operands themselves stay as they are.
void applyInputOffsets(IrProgram& program) {
    const int32_t b = program.scratchRegisterBase;
    // d shifts indexed sources and c indexed destinations. A pixel program uses its input offset
    // for sources and leaves c at zero; the other kinds use the vertex offset for sources and the
    // pixel offset for destinations.
    int32_t d = 0, c = 0;
    if (program.shaderKind == SHADER_KIND_PIXEL && (program.rangeFlags & INPUT_RANGE_FIRST_SET)) {
        d = program.pixelInputOffset;
    } else if (program.shaderKind != SHADER_KIND_PIXEL &&
               (program.rangeFlags & INPUT_RANGE_SECOND_SET)) {
        d = program.vertexInputOffset;
        c = program.pixelInputOffset;
    }
    if (d == 0 && c == 0 && b == 0) return;
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            // A negative fixed count means that the number varies, so the instruction's own
            // srcCount is used. Sources are numbered from 1 because slot 0 is the destination.
            int32_t sources = in->fixedSourceCount();
            if (sources < 0) sources = in->srcCount;
            for (int i = 1; i <= sources; ++i) {
                const uint32_t code = in->operandRelativeMode(i);
                if (code != 0x201 && code != 0x301 && code != 0x302) continue;
                IlRegister* reg = in->operand(i).reg;
                // The shift is stored on the instruction that defines the source register, so a
                // register with no definition has nowhere to hold it.
                if (reg == nullptr || reg->definitions->empty()) continue;
                // Loop-counter indexes (0x301) address the scratch kept in
                // registers and move by its base.
                const int32_t by = code == 0x301 ? b : d;
                // Unsigned addition wraps, so a negative offset still gives the right sum: 10 with
                // an offset of -3 becomes 7. For a destination, below, the sum is stored on the
                // writing instruction itself.
                reg->definitions->get<IrInstruction>(0)->companionValue =
                    in->operandCompanionValue(i) + static_cast<uint32_t>(by);
            }
            const uint32_t code = in->operandRelativeMode(0);
            if (code == 0x101 || code == 0x102 || code == 0x301)
                in->companionValue =
                    in->operandCompanionValue(0) + static_cast<uint32_t>(code == 0x301 ? b : c);
        }
    }
}

namespace {

// A clone of export e writing `mask`, placed in front of it and kept.
void splitOff(IrProgram& program, IrInstruction* e, uint32_t mask) {
    IrContext& ctx = *program.ctx;
    IrInstruction* part = IrInstruction::clone(*e, ctx, false);
    part->operand(0).selector = mask;
    e->owner->insertInstructionBefore(e, part);
    // The clone's operands name registers whose definition and use lists do not yet mention it.
    // They are entered here for the destination and for each bound source, so passes that follow
    // those lists find the clone.
    if (IlRegister* d = part->operand(0).reg) d->addDefinition(part);
    for (int i = 1; i <= part->srcCount; ++i)
        if (IlRegister* r = part->operand(i).reg) r->addUse(i, part);
    program.addOutputInstruction(part);
}

}  // namespace

// Divides exports in the exit block into several with narrower masks, either xyz apart from w or
// one per channel. When both options are on, the split of w wins. Clones go in front of the export
// being visited, so the walk does not meet them again.
void splitExports(IrProgram& program, IlFrontEndTarget* target) {
    IrContext& ctx = *program.ctx;
    const bool xyzFromW = ctx.isOptionEnabled(OPTION_SPLIT_EXPORT_W);
    const bool perChannel = !xyzFromW && ctx.isOptionEnabled(OPTION_SPLIT_EXPORT_CHANNELS);
    if (!xyzFromW && !perChannel) return;
    Block* exit = program.exit;
    for (IrInstruction* e = exit->firstInstruction(); e != exit->endMarker();
         e = IrInstruction::fromNode(e->next)) {
        const uint32_t category = e->category();
        if (!e->isLive() || (category != 14 && category != 18)) continue;
        if (target != nullptr && target->keepsExportWhole(e->opcode())) continue;
        const uint32_t kind = e->operand(0).kind;
        const uint32_t mask = e->operand(0).selector;
        if (xyzFromW) {
            // An export that already writes only w, or nothing but xyz components, needs no split,
            // and these three destination kinds are exempt from this form.
            if (kind == REGTYPE_EP || kind == REGTYPE_ES || kind == REGTYPE_MEM ||
                writesOnlyXyzOrOnlyW(mask))
                continue;
            // Setting byte 3 to 1 takes w out of the clone: a full mask of 0 becomes 0x01000000.
            // The original then keeps w alone and follows the clone.
            splitOff(program, e, withSelectorByte(mask, 3, 1));
            e->operand(0).selector = WRITE_MASK_W;
            continue;
        }
        if (kind == REGTYPE_ES) continue;
        // Counts down to one so that the last written channel stays with the original. For x, y
        // and w, clones take x and y, and the downward search below finds w for the original.
        uint32_t remaining = writtenChannelCount(mask);
        for (int c = 0; c < 4 && remaining > 1; ++c) {
            if (selectorByte(mask, c) == 1) continue;
            splitOff(program, e, SINGLE_CHANNEL_MASKS[c]);
            --remaining;
        }
        // A mask with a single written channel produced no clones and is already in its final
        // form.
        if (writtenChannelCount(mask) > 1)
            for (int c = 3; c >= 0; --c)
                if (selectorByte(mask, c) != 1) {
                    e->operand(0).selector = SINGLE_CHANNEL_MASKS[c];
                    break;
                }
    }
}

// Relies on block order: a block links to the nearest entry or subroutine entry at or before it,
// and an entry links to itself. Blocks ahead of the first entry get null. Blocks added or moved
// later would need this to run again.
void setEntryLinks(IrProgram& program) {
    Block* entry = nullptr;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->isEntry() || b->isSubrEntry()) entry = b;
        b->entryLink = entry;
    }
}

// Runs the build from empty register sets to placed inputs. The order matters: translation
// produces the exports, completion and splitting settle their masks, implicit operands are derived
// from those masks, and only then are registers fixed and indexes shifted.
void buildProgramFromIl(IrProgram& program, IlReader& reader,
                        const IlTranslatorOptions& callerOptions) {
    IrContext& ctx = *program.ctx;
    // A local copy lets the spilling decision, combined from the caller and the context, reach the
    // later steps without changing the caller's options.
    IlTranslatorOptions options = callerOptions;
    options.inputSpilling = inputSpillingEnabled(ctx, callerOptions);
    // Register sets with every register unused and allocatable, the
    // register-file layout and the zeroed input records (the resource table).
    program.initRegisterSets();
    program.initRegisterFileLayout();
    program.initInputRecords();
    if (program.extraInputRecordCount > 0 && options.target != nullptr)
        options.target->prepareExtraInputRecords(program.extraInputRecords,
                                                 program.extraInputRecordCount);
    // Entry and exit blocks that already exist are reused. New ones are appended in this order,
    // before translation.
    if (program.entry == nullptr) {
        program.entry = EntryBlock::create(ctx);
        program.appendBlock(program.entry);
    }
    if (program.exit == nullptr) {
        program.exit = ExitBlock::create(ctx);
        program.appendBlock(program.exit);
    }
    if (options.declareFixedLiterals != nullptr)
        options.declareFixedLiterals(options.targetStepsUser);
    translateIl(program, reader, options);
    if (options.runShaderTypeFixups != nullptr)
        options.runShaderTypeFixups(options.targetStepsUser, program.shaderKind);
    // Hull programs match neither branch, so they get no completed position and no default colour.
    if (completesPositionExport(program.shaderKind)) {
        if (options.completePositionExport != nullptr)
            options.completePositionExport(options.targetStepsUser, program);
        else
            completePositionExport(program);
    } else if (program.shaderKind == SHADER_KIND_PIXEL) {
        addDefaultPixelExports(program);
    }
    // Runs after completion because that step widens the position export to a full mask; splitting
    // first would let it widen a part again.
    splitExports(program, options.target);
    if (options.runStructuralPasses != nullptr) options.runStructuralPasses(program);
    addImplicitOperands(program, options);
    // Follows addImplicitOperands because copying indexed outputs resets pixelInputOffset to zero,
    // which would erase the offset computed here.
    placePixelInputs(program, options);
    // Stands between the two placements because the vertex inputs go behind the scratch registers
    // and read their base.
    program.reserveScratchRegisters();
    placeVertexInputs(program, options);
    applyInputOffsets(program);
    setEntryLinks(program);
}

}  // namespace zel::il
