#include "compiler/opt/CodeMotion.h"

namespace zel {

void hoistRestrictedFetches(IrProgram&, IrContext&) {}
void sinkRestrictedFetches(IrProgram&, IrContext&) {}

}  // namespace zel
