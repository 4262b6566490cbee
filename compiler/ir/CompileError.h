// Internal compile error codes and the exception that carries an abort from
// any pass back to the compile entry.
//
// A pass that cannot go on calls CompilerSession::abort, which records the
// code, informs the retry policy and throws CompileAbort. The compile entry
// catches it, releases the attempt's pools (so passes need no clean-up on
// error paths) and either retries or reports the code. CompileAbort never
// leaves the compiler's interface functions.
#pragma once

#include <cstdint>

namespace zel {

enum CompileError : std::int32_t {
    COMPILE_OK = 0,
    COMPILE_ERROR_TARGET_COUNT_LIMIT = 1,
    COMPILE_ERROR_OUT_OF_MEMORY = 2,
    COMPILE_ERROR_REGISTER_ALLOCATION = 3,
    COMPILE_ERROR_PROGRAM_TOO_LONG = 4,
    COMPILE_ERROR_INDEX_LIMIT = 5,
    COMPILE_ERROR_NESTING_TOO_DEEP = 6,
    COMPILE_ERROR_BOOL_CONSTANT_INDEX = 7,
    COMPILE_ERROR_FLOAT_CONSTANT_INDEX = 8,
    COMPILE_ERROR_INT_CONSTANT_INDEX = 9,
    COMPILE_ERROR_CONSTANTS_EXHAUSTED = 10,
    COMPILE_ERROR_SCHEDULE_LIMIT = 11,
    COMPILE_ERROR_UNSUPPORTED_TARGET = 12,
    COMPILE_ERROR_UNSUPPORTED_OPCODE = 13,
    COMPILE_ERROR_TARGET_SPECIFIC = 14,
    COMPILE_ERROR_RELATIVE_ADDRESSING = 15,
    COMPILE_ERROR_NO_POSITION_EXPORT = 16,
    COMPILE_ERROR_NO_THREAD_ID_INPUT = 17,
    COMPILE_ERROR_TRANSLATOR_18 = 18,
    COMPILE_ERROR_TRANSLATOR_19 = 19,
    COMPILE_ERROR_SCRATCH_REGISTERS = 20,
    COMPILE_ERROR_TRANSLATOR_21 = 21,
    COMPILE_RETRY = 22,
    // A broken invariant of the compiler itself: its own bug, not a fault of
    // the program it was given. Never retried; the interface reports it as a
    // plain failure.
    COMPILE_ERROR_INTERNAL = 23,
};

// What can end a compile attempt: the compile session. The libraries below
// the session (pools, the output record) hold one of these, not the session.
class CompileErrorTrap {
public:
    // Ends the attempt with `code`; `reason` is the short text of the
    // failing check, or null. Never returns.
    [[noreturn]] virtual void abort(std::int32_t code, const char* reason = nullptr) = 0;

protected:
    ~CompileErrorTrap() = default;
};

// Thrown by CompilerSession::abort and CompilerSession::allocOrAbort only.
struct CompileAbort {
    std::int32_t code;
    const char* reason = nullptr;  // the failing check, when the abort named it
};

// The interface result code of an internal compile error.
std::int32_t mapCompileError(std::int32_t code);

}  // namespace zel
