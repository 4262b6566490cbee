// Forward input scaling.
//
// Requires: a pixel program (kind 1) in linked form with use lists.
// For every live instruction, in block and list order:
// - a multiply (opcode 18) of an interpolated-input declaration (category
//   33) by a literal declaration: every reader's first source that reads
//   the multiply reads the input declaration instead;
// - a move (category 21) that saturates or shifts its result, of an
//   interpolated-input declaration: the same for the move's readers.
// The readers are walked from the last to the first; the multiply or move
// itself stays (dead-code removal takes it when nothing reads it).
#include "compiler/core/forward_input_scaling.h"

#include "compiler/core/block.h"
#include "compiler/core/ir_context.h"
#include "compiler/core/ir_instruction.h"
#include "compiler/core/ir_program.h"

namespace {

constexpr std::uint32_t OPCODE_MULTIPLY = 18;
constexpr std::uint32_t CATEGORY_MOVE = 21;
constexpr std::uint32_t CATEGORY_INTERPOLATED_INPUT = 33;

bool isInterpolatedInput(const IrInstruction* instruction) {
    return instruction && instruction->category() == CATEGORY_INTERPOLATED_INPUT;
}

bool isLiteral(const IrInstruction* instruction) {
    return instruction && instruction->isLiteralDeclaration();
}

// The input declaration whose scaled or clamped copy the instruction makes,
// or null.
IrInstruction* scaledInput(const IrInstruction& instruction) {
    if (instruction.opcode() == OPCODE_MULTIPLY) {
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

void redirectReaders(IrProgram& program, IrInstruction& copy, IrInstruction& input,
                     IrContext& context) {
    if (!copy.uses || copy.uses->empty()) return;
    // Redirecting a reader edits the use list, so walk a copy of it.
    const std::uint32_t count = copy.uses->size();
    auto** readers = static_cast<IrInstruction**>(
        context.alloc(IR_POOL_PASS, count * sizeof(IrInstruction*)));
    for (std::uint32_t k = 0; k < count; ++k) readers[k] = copy.uses->get<IrInstruction>(k);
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
    if (program.shaderKind != 1) return;
    for (Block* block = program.firstBlock(); block; block = program.nextBlock(block)) {
        IrInstruction* end = block->endMarker();
        for (IrInstruction* instruction = block->firstInstruction(); instruction && instruction != end;
             instruction = IrInstruction::fromNode(instruction->next)) {
            if ((instruction->flags[0] & INSTR_LIVE) == 0) continue;
            if (IrInstruction* input = scaledInput(*instruction))
                redirectReaders(program, *instruction, *input, context);
        }
    }
}
