#include "compiler/opt/IoPacking.h"

namespace zel {

void assignPixelInputRegisters(IrProgram&, IrContext&) {}
void mergePartialInputs(IrProgram&, IrContext&) {}

}  // namespace zel
