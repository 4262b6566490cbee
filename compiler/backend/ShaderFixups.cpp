// The shader-type fix-up passes and the compile-control record's readers.
#include "compiler/backend/TargetDescription.h"

#include "compiler/backend/CompileInput.h"
#include "compiler/backend/ShaderInfo.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

// Pending: the compile-control record's reader belongs to the fix-up
// passes; the driver supplies no record, so these answer as without one.
int32_t VarrowTarget::controlFlag(int32_t, int32_t, CompilerSession*) { return 0; }
void VarrowTarget::controlValue(int32_t, int32_t, uint32_t*, CompilerSession*) {}

void VarrowTarget::runShaderTypeFixups(int32_t shaderType, CompilerSession* s) {
    if (shaderType == 0) runVertexFixups(nullptr, s);
    if (shaderType == 1) runPixelFixups(nullptr, s);
}

// Pending: the fix-up passes.
void VarrowTarget::runVertexFixups(IrProgram*, CompilerSession*) {}
void VarrowTarget::runPixelFixups(IrProgram*, CompilerSession*) {}

}  // namespace zel
