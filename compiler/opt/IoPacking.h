// Input and output register packing: output-register packing during value
// numbering, the pixel input-register assignment and the merging of partly
// used input declarations.
#pragma once

namespace zel {

class IrProgram;
struct IrContext;

void assignPixelInputRegisters(IrProgram& program, IrContext& ctx);
void mergePartialInputs(IrProgram& program, IrContext& ctx);

}  // namespace zel
