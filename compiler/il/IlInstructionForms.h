// Prepared instruction forms of the IL translation.
//
// A new IR instruction is set up field by field: a blank copied, the
// opcode's descriptor looked up, the target asked whether the opcode runs
// on the scalar unit, the opcode's setup run. For most opcodes the result
// depends on nothing but the opcode and the target, both fixed while one
// program is translated, and the translation makes the same few opcodes
// hundreds of times. The first instruction of such an opcode is made the
// usual way and a copy of it kept before anyone changes it; later ones are
// copies of that form with their own id and use list.
//
// Only opcodes whose setup touches nothing outside the instruction have a
// form: the setup of fetches, vertex fetches, literal declarations, mixes,
// exports and the rows marked extra allocate per instruction, file the
// instruction in the program's lists or change the opcode's descriptor.
#pragma once

#include <cstdint>
#include <new>

#include "compiler/ir/InstructionForm.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/Opcode.h"

namespace zel::il {

class InstructionForms {
public:
    InstructionForms() = default;
    InstructionForms(const InstructionForms&) = delete;
    InstructionForms& operator=(const InstructionForms&) = delete;

    // A new unlinked instruction of `opcode`, as IrInstruction::create makes
    // it. Every instruction made here must be made with the same context and
    // target, and the program's use-list mode must not change in between.
    IrInstruction* make(uint32_t opcode, IrContext& ctx) {
        if (count_ != 0 && opcode < OPCODE_ID_COUNT && slotOf_[opcode] != NO_FORM)
            return copyForm(*form(slotOf_[opcode]), ctx);
        return makeFirst(opcode, ctx);
    }
    // Whether a fresh instruction of this row may stand for every later one.
    static bool isPreparable(const OpcodeRow& row) {
        return row.setup == SETUP_NONE ||
               (row.setup == SETUP_PLAIN && row.outputList == 0 && row.extraSetup == 0);
    }
    uint32_t formCount() const { return count_; }

private:
    // Forms kept: the opcodes a program's translation makes most are few;
    // an opcode first made after the slots are full is set up every time.
    static constexpr uint32_t SLOTS = 16;
    static constexpr uint8_t NO_FORM = 0xFF;
    static_assert(SLOTS < NO_FORM, "a slot number fits a byte");

    IrInstruction* makeFirst(uint32_t opcode, IrContext& ctx);
    // A copy of a form (a bare instruction, isBareInstruction) takes a use
    // list of its own where the form had one: use lists are kept.
    static IrInstruction* copyForm(const IrInstruction& form, IrContext& ctx) {
        return copyInstructionForm(form, ctx, form.uses != nullptr);
    }
    // The form placed in the slot's storage (makeFirst constructs it there).
    const IrInstruction* form(uint32_t slot) const {
        return std::launder(reinterpret_cast<const IrInstruction*>(memory_[slot]));
    }

    // The slot of each opcode's form; NO_FORM: none yet. Filled when the
    // first form is kept, so that a translation that keeps none (an empty
    // program) never clears it.
    uint8_t slotOf_[OPCODE_ID_COUNT];
    uint32_t count_ = 0;
    // Raw storage, so that making the object does not set up sixteen blanks.
    alignas(IrInstruction) unsigned char memory_[SLOTS][sizeof(IrInstruction)];
};

}  // namespace zel::il
