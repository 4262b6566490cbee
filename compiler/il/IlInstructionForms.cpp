// Prepared instruction forms: the first instruction of an opcode, kept.
#include "compiler/il/IlInstructionForms.h"

#include <cassert>
#include <cstring>
#include <new>

namespace zel::il {

IrInstruction* InstructionForms::makeFirst(uint32_t opcode, IrContext& ctx) {
    IrInstruction* in = IrInstruction::create(opcode, ctx);
    if (count_ < SLOTS && isPreparable(in->descriptor->row())) {
        assert(isBareInstruction(*in) && "a new instruction is unlinked and has nothing attached");
        if (count_ == 0) std::memset(slotOf_, NO_FORM, sizeof slotOf_);
        // Copied before the caller gives it operands: the form is the
        // instruction exactly as the setup left it.
        new (memory_[count_]) IrInstruction(*in);
        slotOf_[opcode] = static_cast<uint8_t>(count_);
        ++count_;
    }
    return in;
}

}  // namespace zel::il
