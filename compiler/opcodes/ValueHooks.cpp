// Placeholder: the rules of this file are being written.
#include "compiler/opcodes/HookInstall.h"

namespace zel {

void installValueHooks(OpcodeHooks*) {}

}  // namespace zel
