// Hook slots of the evaluation, folding, simplifying and combining rules.
//
// The rules that hang on individual opcodes fill these slots; until they
// are installed every slot is empty and the descriptor answers "no change"
// (evaluation leaves the unknown marker, simplify answers 3, combine 4).
#include "compiler/opcodes/OpcodeDescriptor.h"

namespace zel {

const OpcodeHooks& opcodeHooks(uint32_t /*id*/) {
    static constexpr OpcodeHooks NO_HOOKS = {};
    return NO_HOOKS;
}

}  // namespace zel
