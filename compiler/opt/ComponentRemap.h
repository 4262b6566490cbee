// Moving w results into free channels and combining additions with the
// moves that continue them. Both read the used components the component
// analysis leaves and keep use lists.
#pragma once

namespace zel {

class IrProgram;
struct IrContext;

void remapUsedComponents(IrProgram& program, IrContext& ctx);
void combineAddWithMove(IrProgram& program, IrContext& ctx);

}  // namespace zel
