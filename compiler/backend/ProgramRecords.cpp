// Link records, hardware program words, texture sampling, input
// definitions and the program-rewriting hooks of the Varrow target.
#include "compiler/backend/TargetDescription.h"

#include "compiler/backend/CompileInput.h"
#include "compiler/backend/ShaderInfo.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

// Pending: the program summary and parameter-count words come with the link
// records and the emitter.
void VarrowTarget::finishHardwareProgram(int32_t, CompilerSession*) {}
void VarrowTarget::reportParameterCount(CompilerSession*) {}

// Pending: the texture-sample expansion builds IR; answers as the base.
void VarrowTarget::expandTextureSample(IrProgram* program, int32_t resource, uint32_t token,
                                       const uint32_t* codes, Block* insertion, bool immediate,
                                       const uint32_t* coordinates) {
    TargetDescription::expandTextureSample(program, resource, token, codes, insertion, immediate,
                                           coordinates);
}
// Pending: a new OP_VFETCH instruction reading input V n needs the IR.
IrInstruction* VarrowTarget::makeInputDefinition(int32_t registerNumber, CompilerSession* s) {
    return TargetDescription::makeInputDefinition(registerNumber, s);
}

// Pending: the combining rules and the if-inversion belong to the combiner
// and block-rewriting parts.
void VarrowTarget::combineOperandsHook(IrInstruction*, IrProgram*) {}
bool VarrowTarget::combineUseHook(IrInstruction*, int32_t, IrInstruction*, IrProgram*) {
    return false;
}
void VarrowTarget::rewriteBlocks(IrProgram*) {}

void VarrowTarget::buildExportRecords(IrProgram*, CompilerSession*) {}
void VarrowTarget::assignExportSlots(IrProgram*, CompilerSession*) {}

}  // namespace zel
