// Float literal operands of the IL translation, remembered by value.
//
// Setting a source to read four float values asks the register table for
// the literal that holds them: the target's built-in constants are searched,
// the values sorted and every subset index probed, and only the first
// request of a set of values files a declaration. While the program is in
// register form the answer to a second request with the same values and
// the same incoming swizzle is the first one's: the table files a literal
// once and never changes a component it has filed, the translation takes no
// literal out, and the marks a built-in constant takes for the components
// read are the same again. The translation's constant selects ask for the
// same few sets of zeros and ones hundreds of times, so the last answers
// are kept, by value.
#pragma once

#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"

namespace zel::il {

class LiteralOperands {
public:
    LiteralOperands() = default;
    LiteralOperands(const LiteralOperands&) = delete;
    LiteralOperands& operator=(const LiteralOperands&) = delete;

    // Makes source `slot` of `in` read the four values, as
    // setFloatLiteralOperand does; the operand's modifiers are left as they
    // are. Only for a program in register form (not linked).
    void setFloat(IrInstruction& in, IrContext& ctx, int slot, const float values[4]);

private:
    // Answers kept, by a hash of the values: a later set with the same hash
    // replaces an earlier one.
    static constexpr uint32_t ENTRIES = 8;
    struct Entry {
        uint32_t bits[4];
        uint32_t incomingSelector;
        // What the look-up set: the register, its kind and operand number,
        // and the swizzle that reads the values from it.
        IlRegister* reg;
        uint32_t kind;
        int32_t number;
        uint32_t selector;
    };
    static_assert(ENTRIES <= 8, "the filled entries are bits of a byte");
    // Bit k: entry k holds an answer (the entries are not cleared up front).
    uint8_t filled_ = 0;
    Entry entries_[ENTRIES];
};

}  // namespace zel::il
