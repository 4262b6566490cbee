#include "compiler/opt/VectorPacking.h"

namespace zel {

void packVectorInstructions(IrProgram&, IrContext&) {}

}  // namespace zel
