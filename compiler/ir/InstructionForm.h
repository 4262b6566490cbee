// Instruction forms: an instruction kept exactly as IrInstruction::create
// set it up, from which later instructions of its opcode are copied instead
// of being set up field by field again (the IL translation's forms of its
// most made opcodes, a program's block markers).
#pragma once

#include <new>
#include <type_traits>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"

namespace zel {

static_assert(std::is_trivially_copyable_v<IrInstruction>, "a form is copied byte for byte");

// Whether a new instruction may be kept as a form: it is unlinked and has no
// operand overflow, no attached values and no uses counted, so that a copy
// needs only an id and a use list of its own (what IrInstruction::clone
// would reset is already clear).
inline bool isBareInstruction(const IrInstruction& in) {
    return in.prev == nullptr && in.next == nullptr && in.owner == nullptr &&
           in.overflow == nullptr && in.useCountRaw == 0 && !in.attachedValues.any();
}

// A new instruction copied from `form`, with an id of its own and, when
// `withUseList`, an empty use list of its own: what IrInstruction::create
// makes of the form's opcode.
inline IrInstruction* copyInstructionForm(const IrInstruction& form, IrContext& ctx,
                                          bool withUseList) {
    IrInstruction* in = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(IrInstruction))) IrInstruction(form);
    in->id = ctx.instructionCounter++;
    in->uses = withUseList ? IrInstruction::newUseList(ctx) : nullptr;
    return in;
}

}  // namespace zel
