// CompilerInstance: what compilerCreate hands out. It owns the compile
// session and keeps the records of the running compile: the same input in
// its four input slots and the same output record in its four output slots,
// which the session picks from by shader kind.
#pragma once

#include <cstdint>

#include "contracts/compiler/Compiler.h"

namespace zel {

class CompilerSession;
struct ShaderInfo;

// Output slots by shader kind.
constexpr std::uint32_t OUTPUT_SLOT_VERTEX = 0;
constexpr std::uint32_t OUTPUT_SLOT_PIXEL = 1;
constexpr std::uint32_t OUTPUT_SLOT_GEOMETRY = 2;
constexpr std::uint32_t OUTPUT_SLOT_COMPUTE = 3;

struct CompilerInstance {
    HostFreeFn free;
    void* userData;
    CompilerSession* session;  // null when none could be made
    std::int32_t callerWord0;
    HostAllocIntoFn allocInto;
    std::int32_t callerWord1;
    std::int32_t targetId;
    const CompileInput* inputs[4];
    ShaderInfo* outputs[4];

    // Fills the instance from the descriptor and makes its session and
    // target. Leaves session null when none could be allocated.
    void init(const CompilerHostDesc& desc);
    // A session that was built and is not out of memory.
    bool isAlive() const;
    void releaseSession(bool freeTarget);
    std::int32_t compile(const CompileInput* input, ShaderInfo* output);

    // Caller constants of the compile input (side: CALLER_SIDE_VERTEX or
    // CALLER_SIDE_PIXEL). Out-of-range indices answer false.
    std::uint32_t callerFloatConstantCount(std::uint32_t side) const;
    std::uint32_t callerIntConstantCount(std::uint32_t side) const;
    std::uint32_t callerBoolConstantCount(std::uint32_t side) const;
    bool callerFloatConstant(std::uint32_t side, std::uint32_t i, std::uint32_t values[4],
                             std::uint16_t* firstWord, std::uint16_t* registerNumber) const;
    bool callerIntConstant(std::uint32_t side, std::uint32_t i, std::int32_t values[4]) const;
    bool callerBoolConstant(std::uint32_t side, std::uint32_t i, std::uint32_t* value) const;
    const CompileInput* input() const { return inputs[0]; }
};

// Bit n of a little-endian array of 32-bit words.
inline bool isBitSet(const std::uint32_t* words, std::uint32_t n) {
    return (words[n / 32] >> (n % 32)) & 1u;
}

// The IL header: the version token and the token with the program type.
constexpr std::uint32_t IL_HEADER_TOKENS = 2;

// Checks a compile input against the record's limits: every count within
// its MAX_CALLER_* limit and backed by an array, a token stream present
// whose stated capacity holds at least the IL header.
bool isCompileInputValid(const CompileInput& input);

}  // namespace zel
