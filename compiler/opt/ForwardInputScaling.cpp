// Forward input scaling.
//
// Requires: a pixel program (kind 1) in linked form. With use lists kept the
// readers come from the copy's use list, otherwise from a scan of the
// program (one entry per reading source either way).
// For every live instruction, in block and list order:
// - a multiply (OP_MUL_V) of an interpolated-input declaration (category
//   33) by a literal declaration: every reader's first source that reads
//   the multiply reads the input declaration instead;
// - a move (category 21) that saturates or shifts its result, of an
//   interpolated-input declaration: the same for the move's readers.
// The readers are walked from the last to the first; the multiply or move
// itself stays (dead-code removal takes it when nothing reads it).
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/ForwardInputScaling.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

namespace {

bool isInterpolatedInput(const IrInstruction* instruction) {
    return instruction && instruction->category() == CATEGORY_INTERPOLATED_INPUT;
}

bool isLiteral(const IrInstruction* instruction) {
    return instruction && instruction->isLiteralDeclaration();
}

// The input declaration whose scaled or clamped copy the instruction makes,
// or null.
IrInstruction* scaledInput(const IrInstruction& instruction) {
    if (instruction.opcode() == OP_MUL_V) {
        IrInstruction* a = instruction.operandDefinition(1);
        IrInstruction* b = instruction.operandDefinition(2);
        if (isInterpolatedInput(a) && isLiteral(b)) return a;
        if (isInterpolatedInput(b) && isLiteral(a)) return b;
        return nullptr;
    }
    if (instruction.category() == CATEGORY_MOVE &&
        (instruction.saturate != 0 || instruction.outputShift != 0)) {
        IrInstruction* source = instruction.operandDefinition(1);
        if (isInterpolatedInput(source)) return source;
    }
    return nullptr;
}

// The readers of `copy`, one entry per reading source, in program order.
IrInstruction** collectReaders(IrProgram& program, IrInstruction& copy, IrContext& context,
                               std::uint32_t& count) {
    if (program.keepsUseLists()) {
        count = copy.uses ? copy.uses->size() : 0;
        if (count == 0) return nullptr;
        auto** readers = static_cast<IrInstruction**>(
            context.alloc(IR_POOL_PASS, count * sizeof(IrInstruction*)));
        for (std::uint32_t k = 0; k < count; ++k) readers[k] = copy.uses->get<IrInstruction>(k);
        return readers;
    }
    count = 0;
    IrPtrVector* found = IrPtrVector::create(context, IR_POOL_PASS);
    for (Block* block = program.firstBlock(); block; block = program.nextBlock(block)) {
        IrInstruction* end = block->endMarker();
        for (IrInstruction* reader = block->firstInstruction(); reader && reader != end;
             reader = IrInstruction::fromNode(reader->next)) {
            for (std::int32_t s = 1; s <= reader->srcCount; ++s)
                if (reader->operandDefinition(s) == &copy) found->push(reader);
        }
    }
    count = found->size();
    return reinterpret_cast<IrInstruction**>(found->begin());
}

void redirectReaders(IrProgram& program, IrInstruction& copy, IrInstruction& input,
                     IrContext& context) {
    // Redirecting a reader edits the use list, so walk a copy of it.
    std::uint32_t count = 0;
    IrInstruction** readers = collectReaders(program, copy, context, count);
    const bool keepLists = program.keepsUseLists();
    for (std::uint32_t k = count; k-- > 0;) {
        IrInstruction* reader = readers[k];
        for (std::int32_t s = 1; s <= reader->srcCount; ++s) {
            if (reader->operandDefinition(s) == &copy) {
                reader->setOperandDefinition(s, &input, keepLists, context);
                break;
            }
        }
    }
}

}  // namespace

void forwardInputScaling(IrProgram& program, IrContext& context) {
    if (program.shaderKind != SHADER_KIND_PIXEL) return;
    for (Block* block = program.firstBlock(); block; block = program.nextBlock(block)) {
        IrInstruction* end = block->endMarker();
        for (IrInstruction* instruction = block->firstInstruction();
             instruction && instruction != end;
             instruction = IrInstruction::fromNode(instruction->next)) {
            if ((instruction->flags[0] & INSTR_LIVE) == 0) continue;
            if (IrInstruction* input = scaledInput(*instruction))
                redirectReaders(program, *instruction, *input, context);
        }
    }
}

}  // namespace zel
