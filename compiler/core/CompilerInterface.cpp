// The compiler's interface functions and the mapping of internal compile
// errors onto their result codes.
#include "contracts/compiler/Compiler.h"

#include <new>

#include "compiler/ir/CompileError.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"

namespace zel {

// Implements the calls with which a host creates, runs and destroys a compiler, and turns internal
// compile errors into the interface's result codes. compilerCreate hands out an instance only when
// its session and target are ready, and that instance serves compilerCompile until compilerDestroy
// frees it. An internal code without a case of its own becomes COMPILE_RESULT_FAILED.
std::int32_t mapCompileError(std::int32_t code) {
    switch (code) {
        case COMPILE_OK: return COMPILE_RESULT_OK;
        case COMPILE_ERROR_TARGET_COUNT_LIMIT: return COMPILE_RESULT_TARGET_COUNT_LIMIT;
        case COMPILE_ERROR_OUT_OF_MEMORY: return COMPILE_RESULT_OUT_OF_MEMORY;
        case COMPILE_ERROR_REGISTER_ALLOCATION: return COMPILE_RESULT_REGISTER_ALLOCATION;
        case COMPILE_ERROR_INDEX_LIMIT: return COMPILE_RESULT_INDEX_LIMIT;
        case COMPILE_ERROR_NESTING_TOO_DEEP: return COMPILE_RESULT_NESTING_TOO_DEEP;
        case COMPILE_ERROR_BOOL_CONSTANT_INDEX: return COMPILE_RESULT_BOOL_CONSTANT_INDEX;
        case COMPILE_ERROR_FLOAT_CONSTANT_INDEX: return COMPILE_RESULT_FLOAT_CONSTANT_INDEX;
        case COMPILE_ERROR_INT_CONSTANT_INDEX: return COMPILE_RESULT_INT_CONSTANT_INDEX;
        case COMPILE_ERROR_SCHEDULE_LIMIT: return COMPILE_RESULT_SCHEDULE_LIMIT;
        case COMPILE_ERROR_UNSUPPORTED_TARGET: return COMPILE_RESULT_UNSUPPORTED_TARGET;
        case COMPILE_ERROR_UNSUPPORTED_OPCODE: return COMPILE_RESULT_UNSUPPORTED_OPCODE;
        case COMPILE_ERROR_TARGET_SPECIFIC: return COMPILE_RESULT_TARGET_SPECIFIC;
        case COMPILE_ERROR_RELATIVE_ADDRESSING: return COMPILE_RESULT_RELATIVE_ADDRESSING;
        case COMPILE_ERROR_NO_POSITION_EXPORT: return COMPILE_RESULT_NO_POSITION_EXPORT;
        case COMPILE_ERROR_NO_THREAD_ID_INPUT: return COMPILE_RESULT_NO_THREAD_ID_INPUT;
        case COMPILE_ERROR_TRANSLATOR_18: return COMPILE_RESULT_TRANSLATOR_18;
        case COMPILE_ERROR_TRANSLATOR_19: return COMPILE_RESULT_TRANSLATOR_19;
        case COMPILE_ERROR_SCRATCH_REGISTERS: return COMPILE_RESULT_SCRATCH_REGISTERS;
        case COMPILE_ERROR_TRANSLATOR_21: return COMPILE_RESULT_TRANSLATOR_21;
        // COMPILE_ERROR_PROGRAM_TOO_LONG, COMPILE_ERROR_CONSTANTS_EXHAUSTED,
        // COMPILE_RETRY, COMPILE_ERROR_INTERNAL and unknown codes.
        default: return COMPILE_RESULT_FAILED;
    }
}

CompilerInstance* compilerCreate(const CompilerHostDesc* desc, const void* token,
                                 std::uint32_t version) {
    if (!desc || !token) return nullptr;
    // These callbacks are required; a descriptor without debugPrint or allocInto still passes.
    if (!desc->allocate || !desc->free || !desc->query || !desc->fileOpen || !desc->fileClose ||
        !desc->fileRead || !desc->fileWrite)
        return nullptr;

    void* block = desc->allocate(desc->userData, sizeof(CompilerInstance));
    if (!block) return nullptr;
    // The empty parentheses zero the instance. init does not set the input and output slots, and
    // the count accessors test input() for null, so without the zeroing they could follow a
    // garbage pointer before the first compile.
    auto* instance = new (block) CompilerInstance();
    instance->init(*desc);
    if (!instance->isAlive()) {
        // The session goes first because its pointer is kept in the instance. The caller gets only
        // null, not the error code.
        instance->releaseSession(true);
        desc->free(desc->userData, instance);
        return nullptr;
    }
    return instance;
}

std::int32_t compilerCompile(CompilerInstance* instance, const CompileInput* input,
                             ShaderInfo* output) {
    if (!instance) return COMPILE_RESULT_INVALID_INSTANCE;
    try {
        // compile has already mapped the code it returns, so it is passed on as it is. An escaping
        // abort skips that mapping, so the handler does it.
        return instance->compile(input, output);
    } catch (const CompileAbort& abort) {
        // Aborts end inside the session; this keeps any stray one from
        // crossing the interface.
        return mapCompileError(abort.code);
    }
}

std::int32_t compilerDestroy(CompilerInstance* instance) {
    if (!instance) return COMPILE_RESULT_INVALID_INSTANCE;
    // Copied out first so that nothing is read from the instance once its block is being freed.
    HostFreeFn free = instance->free;
    void* user = instance->userData;
    instance->releaseSession(true);
    free(user, instance);
    return COMPILE_RESULT_OK;
}

void* compilerPrintIl(void* dumpHandle, const std::uint32_t*, std::uint32_t, CompilerPrintFn) {
    return dumpHandle;
}

// An unknown chip gives COMPILER_TARGET_NONE. A descriptor carrying that as its target makes init
// abort, and compilerCreate then returns null.
std::int32_t compilerTargetForChip(std::uint32_t chipId) {
    return chipId == COMPILER_CHIP_VARROW ? COMPILER_TARGET_VARROW : COMPILER_TARGET_NONE;
}

}  // namespace zel
