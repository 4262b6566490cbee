// Code motion of placement-restricted instructions (fetches whose results
// depend on neighbouring pixels) in pixel programs: hoisting out of
// conditional blocks and sinking into the conditional block of their
// readers through ANY and MIRROR blocks.
#pragma once

namespace zel {

class IrProgram;
struct IrContext;

void hoistRestrictedFetches(IrProgram& program, IrContext& ctx);
void sinkRestrictedFetches(IrProgram& program, IrContext& ctx);

}  // namespace zel
