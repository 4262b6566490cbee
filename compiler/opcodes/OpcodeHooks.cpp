// The hook table: every opcode's evaluation, folding, simplifying and
// combining rules, filled once by the installers of the rule files.
#include "compiler/opcodes/HookInstall.h"

#include "compiler/ir/IrInstruction.h"

namespace zel {

namespace {

struct HookTable {
    OpcodeHooks slots[OPCODE_ID_COUNT] = {};

    HookTable() {
        installEvaluationHooks(slots);
        installFoldHooks(slots);
        installValueHooks(slots);
        installAddCombineHooks(slots);
        installMultiplyCombineHooks(slots);
        installCompareCombineHooks(slots);
        installMemoryCombineHooks(slots);
    }
};

}  // namespace

const OpcodeHooks& opcodeHooks(uint32_t id) {
    static const HookTable table;
    static constexpr OpcodeHooks NO_HOOKS = {};
    return id < OPCODE_ID_COUNT ? table.slots[id] : NO_HOOKS;
}

uint32_t runCombineHooks(IrInstruction* user, int operandIndex, IrInstruction& instruction,
                         IrContext& ctx) {
    uint32_t progress = 0;
    uint32_t answer;
    do {
        answer = combineHook(*instruction.descriptor, user, operandIndex, instruction, ctx);
        progress |= answer & COMBINE_PROGRESS;
    } while ((answer & COMBINE_AGAIN) != 0);
    return answer | progress;
}

}  // namespace zel
