// The compile session as the target description's host.
#include "compiler/core/SessionTargetHost.h"

#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/core/Session.h"

namespace zel {

// The target's callers decide themselves what a refusal means, so it is
// answered with null and leaves the session's error state as it was.
void* SessionTargetHost::hostAllocate(uint32_t bytes) { return session_->tryHostAllocate(bytes); }

void SessionTargetHost::hostFree(void* block) { session_->hostFree(block); }

void* SessionTargetHost::poolAllocate(uint32_t pool, uint32_t bytes) {
    return session_->poolAllocate(pool, bytes);
}

void SessionTargetHost::abortCompile(int32_t code, const char* reason) {
    session_->abort(code, reason);
}

bool SessionTargetHost::isOptionEnabled(uint32_t option) const {
    // The session's own bit and this host's target's permission.
    return session_->optionBit(option) && current_ != nullptr &&
           current_->isOptionPermitted(option);
}

int32_t SessionTargetHost::shaderType() const {
    const IrProgram* program = session_->program();
    return program != nullptr ? program->shaderKind : shaderType_;
}

void SessionTargetHost::setShaderType(int32_t type) {
    shaderType_ = type;
    if (IrProgram* program = session_->program()) program->shaderKind = type;
}

const CompileInput* SessionTargetHost::compileInput() const { return session_->compileInput(); }

ShaderInfo* SessionTargetHost::currentShaderInfo() { return session_->currentOutput(); }

bool SessionTargetHost::isBuildingProgram() const { return session_->program() != nullptr; }

IrContext* SessionTargetHost::irContext() { return session_->irContext(); }

}  // namespace zel
