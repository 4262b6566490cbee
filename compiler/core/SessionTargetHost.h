// The compile session as the target description's host.
//
// SessionTargetHost answers the target's questions from a CompilerSession:
// host memory through the session's callbacks, pools, compile errors,
// option bits, the running compile's input and output records and its IR
// context. Every CompilerSession owns one (CompilerSession::targetHost);
// the target it names current through setCurrentTarget (readable with
// currentTarget()) is the session's current target.
#pragma once

#include "compiler/backend/TargetDescription.h"

namespace zel {

class SessionTargetHost final : public TargetHost {
public:
    explicit SessionTargetHost(CompilerSession& session) : session_(&session) {}

    void* hostAllocate(uint32_t bytes) override;
    void hostFree(void* block) override;
    void* poolAllocate(uint32_t pool, uint32_t bytes) override;
    // Ends the compile through CompilerSession::abort with the code and the
    // reason.
    [[noreturn]] void abortCompile(int32_t code, const char* reason = nullptr) override;
    bool isOptionEnabled(uint32_t option) const override;
    void setCurrentTarget(TargetDescription* target) override { current_ = target; }
    // The program's shader kind while a program exists, else the type last
    // selected.
    int32_t shaderType() const override;
    void setShaderType(int32_t type) override;
    const CompileInput* compileInput() const override;
    ShaderInfo* currentShaderInfo() override;
    // The driver compiles one program per request: never paired.
    bool isPairedCompile() const override { return false; }
    bool isBuildingProgram() const override;
    IrContext* irContext() override;

    TargetDescription* currentTarget() const { return current_; }
    CompilerSession& session() const { return *session_; }

private:
    CompilerSession* session_;
    TargetDescription* current_ = nullptr;
    int32_t shaderType_ = 0;
};

}  // namespace zel
