// Per-opcode instruction setup.
//
// OpcodeDescriptor::setupInstruction gives a new instruction the shape of
// its opcode. Most opcodes need only their row of the opcode list (counts,
// instruction flags, output list); the texture fetches, vertex fetches,
// literal declarations, mixes and exports share one setup each; the few
// opcodes whose row is marked extra run one more step keyed by id, some of
// which change the descriptor's category for the running compile attempt
// when the target asks for another form.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Does nothing without a program, so a setup may run on a context that has none; the instruction
// then stays off the output list.
void appendToOutputList(IrInstruction& instruction, IrContext& ctx) {
    if (ctx.program != nullptr) ctx.program->addOutputInstruction(&instruction);
}

// Without a target every flag bit reads as clear, so the flag tests in setupExtra then change no
// category.
uint32_t targetFlags(const IrContext& ctx) {
    return ctx.target != nullptr ? ctx.target->flags() : 0;
}

void setRegister(IrOperand& operand, uint32_t kind, int32_t number) {
    operand.kind = kind;
    operand.number = number;
}

// The texture fetches: one source, the fetch resource still unknown, a
// fresh fetch-parameter record.
void setupFetch(IrInstruction& instruction, IrContext& ctx) {
    // These two counts hold only until setupInstruction copies the row's counts over them; the
    // same goes for the other shared setups except the export one.
    instruction.srcCount = 1;
    instruction.dstCount = 1;
    instruction.perChannel[1] = 0xFFFFFFFFu;
    instruction.perChannel[3] = 0xFFFFFFFFu;
    setRegister(instruction.operand(0), REGTYPE_R, 0);
    setRegister(instruction.operand(1), REGTYPE_R, 0);
    instruction.fetchWords[0] = instruction.fetchWords[1] = 0;
    FetchParameters* p = ctx.make<FetchParameters>(IR_POOL_PROGRAM);
    p->magFilter = p->minFilter = p->mipFilter = 3;
    p->anisoFilter = p->arbitraryFilter = 7;
    p->volumeMagFilter = p->volumeMinFilter = 3;
    p->useComputedLod = 1;
    p->notCentroid = 1;
    instruction.fetchParameters = p;
    instruction.perChannel[5] = SWIZZLE_IDENTITY;
}

void setupVertexFetch(IrInstruction& instruction, IrContext& ctx) {
    instruction.dstCount = 1;
    instruction.srcCount = 1;
    instruction.perChannel[5] = SWIZZLE_IDENTITY;
    // The program also keeps each vertex fetch in workVectors[0]; a second setup of the same
    // instruction would push it there again.
    if (ctx.program != nullptr) ctx.program->workVectors[0]->push(&instruction);
    setRegister(instruction.operand(0), REGTYPE_R, 0);
    instruction.operand(0).selector = WRITE_MASK_ALL;
    setRegister(instruction.operand(1), REGTYPE_SI, 0);
}

void setupLiteralDeclaration(IrInstruction& instruction, IrContext& ctx) {
    instruction.flags[0] |= INSTR_NO_WORK | INSTR_NO_EMIT;
    instruction.perChannel[1] = 0xFFFFFFFFu;
    instruction.dstCount = 1;
    instruction.srcCount = 0;
    setRegister(instruction.operand(0), REGTYPE_C, 0);
    // Registered last, so that addLiteralDefinition is handed a declaration whose flags, counts
    // and register are already set.
    if (ctx.program != nullptr) ctx.program->addLiteralDefinition(&instruction);
}

void setupMixInstruction(IrInstruction& instruction) {
    instruction.dstCount = 1;
    instruction.srcCount = 0;
    instruction.flags[0] |= INSTR_NO_WORK | INSTR_NO_EMIT;
    // The source count is zero here, yet the four source slots get an empty swizzle, so a source
    // filled in later starts with no component read.
    for (int i = 1; i <= 4; ++i) instruction.operand(i).selector = SWIZZLE_NONE;
}

bool isMemoryExportProgram(const IrContext& ctx) {
    return ctx.program != nullptr && ctx.program->shaderKind == SHADER_KIND_GEOMETRY;
}

void setupExportInstruction(IrInstruction& instruction, IrContext& ctx) {
    instruction.flags[0] |= INSTR_KEEP | INSTR_OUTPUT_WRITE;
    if (!isMemoryExportProgram(ctx)) appendToOutputList(instruction, ctx);
    // setupInstruction does not copy the row's counts for SETUP_EXPORT, so the one source and no
    // destination set here are final.
    instruction.srcCount = 1;
    instruction.dstCount = 0;
    instruction.operand(0).selector = WRITE_MASK_NONE;
    instruction.perChannel[4] = 55;
    instruction.perChannel[5] = 0;
    for (int c = 0; c < 4; ++c) instruction.setComponentUsage(c, 6, 0);
    instruction.perChannel[8] &= ~0xFFFFu;
}

// The extra step of the rows marked extra, after the shared part.
void setupExtra(OpcodeDescriptor& d, IrInstruction& instruction, IrContext& ctx) {
    const uint32_t id = d.opcodeId;
    switch (id) {
        case OP_49:
            instruction.dstCount = 1;
            // The target picks between two forms: category 15 with one source, or the present
            // category with three. This runs after the row's counts were copied, so the source
            // count chosen here is the one that stays.
            if (ctx.target != nullptr &&
                ctx.target->opcode49TakesOneSource(instruction, ctx) != 0) {
                OpcodeTable::setCategory(d, 15);
                instruction.srcCount = 1;
            } else {
                instruction.srcCount = 3;
            }
            break;
        case OP_PRED_SETE_S:
        case OP_PRED_SETNE_S:
        case OP_PRED_SETGT_S:
        case OP_PRED_SETGTE_S:
            if (targetFlags(ctx) & 0x400000) {
                OpcodeTable::setCategory(d, 19);
                instruction.dstCount = 1;
                instruction.srcCount = 2;
            }
            break;
        case OP_153:
        case OP_154:
        case OP_155:
        case OP_156:
            if (targetFlags(ctx) & 0x200000) {
                OpcodeTable::setCategory(d, 19);
                instruction.srcCount = 2;
            } else {
                instruction.perChannel[5] = SWIZZLE_IDENTITY;
            }
            // Set whichever branch ran. The flag is on the descriptor, so it holds for all
            // instructions that use this descriptor, not just this one.
            d.flags |= OPCODE_FLAG_PLACEMENT_RESTRICTED;
            break;
        case OP_SPECIAL_DECL: setRegister(instruction.operand(0), REGTYPE_R, 0); break;
        case OP_INPUT_DECL:
            instruction.perChannel[4] = 55;
            for (int c = 0; c < 4; ++c) instruction.setComponentImport(c, 0, 6, 0);
            break;
        case OP_PHI: countTransform(ctx.program, COUNT_PHI_CREATED); break;
        case OP_VX_DECL:
            setRegister(instruction.operand(0), REGTYPE_V, 0);
            if (ctx.isOptionEnabled(OPTION_VERTEX_INPUT_SIDE_EFFECT))
                instruction.flags[0] |= INSTR_SIDE_EFFECT | INSTR_KEEP;
            break;
        case OP_LOAD:
            instruction.perChannel[10] = SWIZZLE_IDENTITY;
            if (ctx.target != nullptr && ctx.target->opcode176UsesCategory43(instruction, 1) != 0)
                OpcodeTable::setCategory(d, 43);
            // Tested after the target's own question, so category 42 replaces 43 when both apply.
            if (targetFlags(ctx) & 0x80000) OpcodeTable::setCategory(d, 42);
            break;
        case OP_STORE:
            if (targetFlags(ctx) & 0x80000) OpcodeTable::setCategory(d, 40);
            break;
        case OP_MEM_STORE:
            // The list entry and the resets of perChannel[4] and the component usage match
            // setupExportInstruction, but the operand counts come from the row here.
            if (!isMemoryExportProgram(ctx)) appendToOutputList(instruction, ctx);
            instruction.perChannel[4] = 55;
            for (int c = 0; c < 4; ++c) instruction.setComponentUsage(c, 6, 0);
            break;
        case OP_CB_LOAD: instruction.perChannel[10] = SWIZZLE_IDENTITY; break;
        case OP_SCRATCH_SLOT: setRegister(instruction.operand(0), REGTYPE_SMI, 0); break;
        case OP_360:
        case OP_361: instruction.perChannel[1] = 1; break;
        default:  // OP_EXPORT, OP_EXPORT_S and OP_LITERAL do everything in the shared setup
            break;
    }
}

}  // namespace

// The order matters: shared setup, row counts, row flags, output list, extra step. The extra step
// comes last because it may replace the row's counts, as OP_49 does.
void setupInstruction(OpcodeDescriptor& descriptor, IrInstruction& instruction, IrContext& ctx) {
    const OpcodeRow& r = descriptor.row();
    switch (r.setup) {
        // SETUP_NONE leaves the instruction untouched: no counts, flags, list entry or extra step.
        // SETUP_PLAIN skips only the shared setup and takes the rest from the row.
        case SETUP_NONE: return;
        case SETUP_PLAIN: break;
        case SETUP_FETCH: setupFetch(instruction, ctx); break;
        case SETUP_VERTEX_FETCH: setupVertexFetch(instruction, ctx); break;
        case SETUP_LITERAL_DECL: setupLiteralDeclaration(instruction, ctx); break;
        case SETUP_MIX: setupMixInstruction(instruction); break;
        case SETUP_EXPORT: setupExportInstruction(instruction, ctx); break;
    }
    if (r.setup != SETUP_EXPORT) {
        instruction.dstCount = r.destinations;
        instruction.srcCount = r.sources;
    }
    // OR keeps the bits a shared setup has set, such as INSTR_NO_EMIT on a literal declaration.
    instruction.flags[0] |= r.instructionFlags;
    // The export setup and the OP_MEM_STORE case append to the list themselves, so a row of theirs
    // that also asked for the list would append twice.
    if (r.outputList) appendToOutputList(instruction, ctx);
    if (r.extraSetup) setupExtra(descriptor, instruction, ctx);
}

}  // namespace zel
