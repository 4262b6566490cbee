#include "compiler/opt/UsedComponents.h"

namespace zel {

void splitPerComponent(IrProgram&, IrContext&) {}
void forwardMemoryChains(IrProgram&, IrContext&) {}
void analyseUsedComponents(IrProgram&, IrContext&) {}

}  // namespace zel
