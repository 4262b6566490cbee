// Relative-addressing bases of constant reads (RelativeConstantBase.h says
// what they require and change).
#include "compiler/core/RelativeConstantBase.h"

#include "compiler/ir/IrInstruction.h"
#include "compiler/core/Session.h"

namespace zel {

namespace {
constexpr std::uint32_t CATEGORY_INDEX_SOURCE = 24;
}  // namespace

// The answer takes two or three hops along definitions, and a missing definition at any hop gives
// -1. The category-24 hop comes first because both codes need it to succeed, even code 0x401,
// whose result is read from the instruction itself and not from the definition found.
std::int32_t relativeConstantBase(const IrInstruction& instruction, std::int32_t i,
                                  std::uint32_t code) {
    const IrInstruction* definition = instruction.operandDefinition(i);
    if (!definition) return -1;
    if (definition->category() == CATEGORY_INDEX_SOURCE) {
        definition = definition->operandDefinition(1);
        if (!definition) return -1;
    }
    if (code == RELATIVE_CODE_CBI) {
        const IrInstruction* base = definition->operandDefinition(2);
        return base ? base->operand(0).number : -1;
    }
    if (code == RELATIVE_CODE_CLI)
        return static_cast<std::int32_t>(instruction.operandCompanionValue(i));
    return -1;
}

void markRelativeConstantBase(CompilerSession& session, const IrInstruction& instruction,
                              std::int32_t i, std::uint32_t code) {
    const std::int32_t base = relativeConstantBase(instruction, i, code);
    // The test keeps the "no base" answer away from the session, whose markRelativeConstantBase
    // aborts the compile on a negative number.
    if (base >= 0) session.markRelativeConstantBase(base);
}

}  // namespace zel
