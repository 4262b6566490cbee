#include "compiler/opcodes/IrRewriteHelpers.h"

namespace zel {

// Stand-ins until the real definitions land.
void removeUnusedSourceOperands(IrInstruction&, IrContext&) {}
void setTrailingLiteralSource(IrInstruction&, uint32_t, int, IrContext&) {}
uint32_t neutralOperandValue(const IrInstruction&, int, uint32_t) { return 0; }
void mergeMixIntoMix(IrInstruction&, IrInstruction&, IrContext&) {}

}  // namespace zel
