// ShaderCompilerHost: the driver's owner of the one compiler instance of the
// process. It creates the instance at driver initialisation with a host
// descriptor of memory and file callbacks and destroys it at unload.
//
// The compile glue (compiling generated programs, link records, the linker
// data record) is added by the program managers' code; the fields for it are
// kept here so the host's layout stays whole.
#pragma once

#include <cstdint>

#include "contracts/compiler/Compiler.h"
#include "contracts/platform/types.h"

namespace d3dm {

// The compiler's interface and output record, by their own names.
using namespace zel;

class ShaderCompilerHost {
public:
    ShaderCompilerHost() = default;
    virtual ~ShaderCompilerHost();  // compilerDestroy of the instance
    ShaderCompilerHost(const ShaderCompilerHost&) = delete;
    ShaderCompilerHost& operator=(const ShaderCompilerHost&) = delete;

    // Creates the compiler instance; E_FAIL when the compiler refuses.
    virtual HRESULT init();
    // Destroys the instance (also done by the destructor); safe to repeat.
    void destroy();

    CompilerInstance* instance() const { return instance_; }
    bool debugSwitch() const { return debugSwitch_ != 0; }
    void setDebugSwitch(bool on) { debugSwitch_ = on ? 1 : 0; }

    // The descriptor handed to compilerCreate (kept for inspection).
    static CompilerHostDesc makeDescriptor(ShaderCompilerHost* host);

private:
    CompilerInstance* instance_ = nullptr;
    // Link records of the last compiled pixel program and their count
    // (filled by the compile glue).
    LinkRecord* pixelLinkRecords_ = nullptr;
    std::uint32_t pixelLinkRecordCount_ = 0;
    // The pixel program being compiled or last compiled (compile glue).
    void* currentPixelProgram_ = nullptr;
    std::uint32_t debugSwitch_ = 0;
};

// Host callbacks of the descriptor (exposed for tests of their behaviour).
void* hostAlloc(void* user, std::uint32_t size);
std::int32_t hostFree(void* user, void* block);
std::int32_t hostZeroQuery(void* user, std::uint32_t value, std::uint32_t* out);
void hostDebugPrint(void* user, const char* prefix, const char* format, std::va_list arguments);
void* hostFileOpen(void* user, const char* name, std::int32_t mode);
std::int32_t hostFileClose(void* user, void* stream);
std::uint32_t hostFileRead(void* user, void* stream, void* buffer, std::uint32_t count);
std::uint32_t hostFileWrite(void* user, void* stream, const void* buffer, std::uint32_t count);
void* hostAllocTo(void* user, std::uint32_t size, void** out);

}  // namespace d3dm
