// Shader compiler interface: the plain functions and records through which
// the driver creates a compiler instance, compiles IL programs with it and
// destroys it.
//
// Every record here is read or written by the driver in the phone's 32-bit
// layout, so each is a plain struct whose size and field offsets are pinned
// by static_asserts. The compiler reaches the host only through the
// callbacks of CompilerHostDesc; nothing a compile allocates outlives it
// except what it writes into the caller's ShaderInfo.
//
// This is the core library's main header, the top of the compiler.
// Requires: a host descriptor whose callbacks are set as marked below; the
// libraries below (IR, opcodes, IL, optimiser, back end) are reached only
// through the instance. Changes: the caller's ShaderInfo of a successful
// compile (a failed one leaves it as it came) and the host memory the
// instance takes and gives back.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include "common/Abi.h"
#include "contracts/compiler/CompileInput.h"
#include "contracts/compiler/ShaderInfo.h"

namespace zel {

struct ShaderInfo;
struct CompilerInstance;

// ---------------------------------------------------------------------------
// Host descriptor
// ---------------------------------------------------------------------------

// Every callback receives the descriptor's user data first.
using HostAllocFn = void* (*)(void* user, std::uint32_t size);  // zeroed block or null
using HostFreeFn = std::int32_t (*)(void* user, void* block);
using HostQueryFn = std::int32_t (*)(void* user, std::uint32_t value, std::uint32_t* out);
using HostDebugPrintFn = void (*)(void* user, const char* prefix, const char* format,
                                  std::va_list arguments);
using HostFileOpenFn = void* (*)(void* user, const char* name, std::int32_t mode);
using HostFileCloseFn = std::int32_t (*)(void* user, void* stream);
using HostFileReadFn = std::uint32_t (*)(void* user, void* stream, void* buffer,
                                         std::uint32_t count);
using HostFileWriteFn = std::uint32_t (*)(void* user, void* stream, const void* buffer,
                                          std::uint32_t count);
using HostAllocIntoFn = void* (*)(void* user, std::uint32_t size, void** out);

// File-open modes of HostFileOpenFn.
constexpr std::int32_t HOST_FILE_READ = 1;
constexpr std::int32_t HOST_FILE_WRITE = 2;
constexpr std::int32_t HOST_FILE_READ_WRITE = 3;

// Target ids of CompilerHostDesc::targetId.
constexpr std::int32_t COMPILER_TARGET_NONE = 0;
constexpr std::int32_t COMPILER_TARGET_VARROW = 4;
// The chip id for which compilerTargetForChip answers the Varrow target.
constexpr std::uint32_t COMPILER_CHIP_VARROW = 50;

// Instruction limit used when a descriptor gives 0 or more than this.
constexpr std::uint32_t COMPILER_MAX_INSTRUCTION_LIMIT = 512;

// The host descriptor (21 words), filled by the caller of compilerCreate.
// Allocate, free, query and the four file callbacks are required; only
// allocate and free are ever called, the others are kept for the session.
struct CompilerHostDesc {
    std::int32_t callerWord0;                 // word 0: kept in the instance (driver: -1)
    std::int32_t callerWord1;                 // word 1: kept in the instance (driver: 0)
    std::int32_t targetId;                    // word 2: COMPILER_TARGET_VARROW or nothing
    std::uint32_t instructionLimit;           // word 3: current target, 0 or >512 = 512
    std::uint32_t secondaryInstructionLimit;  // word 4: secondary target, same rule
    std::uint32_t unused[6];                  // words 5-10: not read
    void* userData;                           // word 11
    HostAllocFn allocate;                     // word 12
    HostFreeFn free;                          // word 13
    HostQueryFn query;                        // word 14
    HostDebugPrintFn debugPrint;              // word 15: optional
    HostFileOpenFn fileOpen;                  // word 16
    HostFileCloseFn fileClose;                // word 17
    HostFileReadFn fileRead;                  // word 18
    HostFileWriteFn fileWrite;                // word 19
    HostAllocIntoFn allocInto;                // word 20: optional
};
ZEL_LAYOUT_CHECK(sizeof(CompilerHostDesc) == 21 * 4);
static_assert(offsetof(CompilerHostDesc, targetId) == 2 * 4);
static_assert(offsetof(CompilerHostDesc, instructionLimit) == 3 * 4);
static_assert(offsetof(CompilerHostDesc, secondaryInstructionLimit) == 4 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, userData) == 11 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, allocate) == 12 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, free) == 13 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, query) == 14 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, debugPrint) == 15 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, fileOpen) == 16 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, fileClose) == 17 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, fileRead) == 18 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, fileWrite) == 19 * 4);
ZEL_LAYOUT_CHECK(offsetof(CompilerHostDesc, allocInto) == 20 * 4);

// ---------------------------------------------------------------------------
// Result codes of compilerCompile and compilerDestroy
// ---------------------------------------------------------------------------

enum CompileResult : std::int32_t {
    COMPILE_RESULT_OK = 0,
    COMPILE_RESULT_TARGET_COUNT_LIMIT = 1,
    COMPILE_RESULT_OUT_OF_MEMORY = 2,  // also: the instance has no session
    COMPILE_RESULT_INVALID_INSTANCE = 3,
    COMPILE_RESULT_UNSUPPORTED_OPCODE = 4,
    COMPILE_RESULT_FAILED = 5,
    COMPILE_RESULT_INDEX_LIMIT = 6,
    COMPILE_RESULT_NESTING_TOO_DEEP = 7,
    COMPILE_RESULT_BOOL_CONSTANT_INDEX = 8,
    COMPILE_RESULT_FLOAT_CONSTANT_INDEX = 9,
    COMPILE_RESULT_INT_CONSTANT_INDEX = 10,
    COMPILE_RESULT_SCHEDULE_LIMIT = 11,
    COMPILE_RESULT_UNSUPPORTED_TARGET = 12,
    COMPILE_RESULT_TARGET_SPECIFIC = 13,
    COMPILE_RESULT_RELATIVE_ADDRESSING = 14,
    COMPILE_RESULT_NO_POSITION_EXPORT = 15,
    COMPILE_RESULT_NO_THREAD_ID_INPUT = 16,
    COMPILE_RESULT_TRANSLATOR_18 = 17,
    COMPILE_RESULT_TRANSLATOR_19 = 18,
    COMPILE_RESULT_SCRATCH_REGISTERS = 19,
    COMPILE_RESULT_REGISTER_ALLOCATION = 20,
    COMPILE_RESULT_TRANSLATOR_21 = 21,
    // The CompileInput or the output record was refused before compiling:
    // a null record or token stream, a token capacity below the two header
    // tokens, a constant count without its array, or a count beyond the
    // MAX_CALLER_* limits. Nothing was written.
    COMPILE_RESULT_INVALID_INPUT = 22,
};

// ---------------------------------------------------------------------------
// Interface functions
// ---------------------------------------------------------------------------

// Creates a compiler instance. Null when the descriptor, a required callback
// or the token is missing, when memory runs out, or when the target id names
// no supported target. The token's contents and the version are not read.
CompilerInstance* compilerCreate(const CompilerHostDesc* desc, const void* token,
                                 std::uint32_t version);

// Compiles the IL program of input into output (allocated and prepared by
// the caller). Returns a CompileResult.
std::int32_t compilerCompile(CompilerInstance* instance, const CompileInput* input,
                             ShaderInfo* output);

// Releases the instance and everything it holds. 3 for a null instance, else 0.
std::int32_t compilerDestroy(CompilerInstance* instance);

// IL dump entry: does nothing and answers its first argument.
using CompilerPrintFn = void (*)(void* handle, const char* format, ...);
void* compilerPrintIl(void* dumpHandle, const std::uint32_t* tokens, std::uint32_t byteSize,
                      CompilerPrintFn print);

// The target id for a chip: COMPILER_TARGET_VARROW for COMPILER_CHIP_VARROW,
// else COMPILER_TARGET_NONE.
std::int32_t compilerTargetForChip(std::uint32_t chipId);

}  // namespace zel
