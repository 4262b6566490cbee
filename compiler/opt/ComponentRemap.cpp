#include "compiler/opt/ComponentRemap.h"

namespace zel {

void remapUsedComponents(IrProgram&, IrContext&) {}
void combineAddWithMove(IrProgram&, IrContext&) {}

}  // namespace zel
