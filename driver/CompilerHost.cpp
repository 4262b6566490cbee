// The compiler host: creation and destruction of the process's one compiler
// instance and the host callbacks the compiler calls back through.
#include "driver/CompilerHost.h"

#include <cstdio>

#include "contracts/platform/libtorv.h"
#include "contracts/platform/trace.h"

namespace d3dm {

ShaderCompilerHost::~ShaderCompilerHost() { destroy(); }

void ShaderCompilerHost::destroy() {
    if (instance_) compilerDestroy(instance_);
    instance_ = nullptr;
}

CompilerHostDesc ShaderCompilerHost::makeDescriptor(ShaderCompilerHost* host) {
    CompilerHostDesc desc = {};
    desc.callerWord0 = -1;
    desc.targetId = compilerTargetForChip(COMPILER_CHIP_VARROW);
    desc.instructionLimit = 0;
    desc.secondaryInstructionLimit = 0;
    desc.unused[5] = 2;  // word 10
    desc.userData = host;
    desc.allocate = hostAlloc;
    desc.free = hostFree;
    desc.query = hostZeroQuery;
    desc.debugPrint = hostDebugPrint;
    desc.fileOpen = hostFileOpen;
    desc.fileClose = hostFileClose;
    desc.fileRead = hostFileRead;
    desc.fileWrite = hostFileWrite;
    desc.allocInto = hostAllocTo;
    return desc;
}

HRESULT ShaderCompilerHost::init() {
    const CompilerHostDesc desc = makeDescriptor(this);
    std::uint32_t token[4] = {};
    instance_ = compilerCreate(&desc, token, 0x10001);
    return instance_ ? 0 : E_FAIL;
}

void* hostAlloc(void*, std::uint32_t size) { return os_calloc(size, 1); }

std::int32_t hostFree(void*, void* block) {
    os_free(block);
    return 0;
}

std::int32_t hostZeroQuery(void*, std::uint32_t, std::uint32_t* out) {
    if (out) *out = 0;
    return 0;
}

void hostDebugPrint(void*, const char* prefix, const char* format, std::va_list arguments) {
    if (prefix) std::fputs(prefix, stdout);
    if (format) std::vprintf(format, arguments);
}

// The file callbacks are required by the compiler interface but never called
// by the compiler. Bad arguments are refused with 0 (the platform would raise
// a non-continuable exception here; nothing in this process can catch one,
// so the refusal is traced instead).
void* hostFileOpen(void*, const char* name, std::int32_t mode) {
    const char* modeText = mode == HOST_FILE_READ         ? "r"
                           : mode == HOST_FILE_WRITE      ? "w"
                           : mode == HOST_FILE_READ_WRITE ? "r+"
                                                          : nullptr;
    if (!modeText || !name) {
        host::trace("d3dm").record("hostFileOpen refused");
        return nullptr;
    }
    return std::fopen(name, modeText);
}

std::int32_t hostFileClose(void*, void* stream) {
    return stream && std::fclose(static_cast<std::FILE*>(stream)) == 0 ? 1 : 0;
}

std::uint32_t hostFileRead(void*, void* stream, void* buffer, std::uint32_t count) {
    if (!stream || !buffer) {
        host::trace("d3dm").record("hostFileRead refused");
        return 0;
    }
    return static_cast<std::uint32_t>(
        std::fread(buffer, 1, count, static_cast<std::FILE*>(stream)));
}

std::uint32_t hostFileWrite(void*, void* stream, const void* buffer, std::uint32_t count) {
    if (!stream || !buffer) {
        host::trace("d3dm").record("hostFileWrite refused");
        return 0;
    }
    return static_cast<std::uint32_t>(
        std::fwrite(buffer, 1, count, static_cast<std::FILE*>(stream)));
}

void* hostAllocTo(void*, std::uint32_t size, void** out) {
    void* block = os_calloc(size, 1);
    if (out) *out = block;
    return block;
}

}  // namespace d3dm
