// Component passes over the linked SSA program: per-component splitting of
// phis (and, under their options, of computations), memory-chain forwarding
// and the backward analysis of the components every instruction must
// compute, which narrows write masks and swizzles to them.
#pragma once

namespace zel {

class IrProgram;
struct IrContext;

void splitPerComponent(IrProgram& program, IrContext& ctx);
void forwardMemoryChains(IrProgram& program, IrContext& ctx);
void analyseUsedComponents(IrProgram& program, IrContext& ctx);

}  // namespace zel
