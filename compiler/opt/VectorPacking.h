// Vector packing: merges pairs of same-opcode vector instructions into one
// instruction computing the channels of both.
#pragma once

namespace zel {

class IrProgram;
struct IrContext;

void packVectorInstructions(IrProgram& program, IrContext& ctx);

}  // namespace zel
