// A stand-in for the shader compiler's interface functions, used by the
// driver's tests and tools until the real compiler is linked in.
//
// It keeps real state: instances are allocated through the host descriptor's
// callbacks (so the host's allocator sees them), every compile is recorded
// (its zel::CompileInput and, when present, its zel::CompileLinkInput), and a compile
// writes deterministic microcode derived from the IL tokens into the output
// record. Failure points: "compilerCreate" (answers null) and
// "compilerCompile" (answers COMPILE_RESULT_FAILED and writes nothing);
// failNthCompile is a shorthand for the latter.
#pragma once

#include <cstdint>
#include <vector>

#include "contracts/compiler/Compiler.h"

#define ZEL_COMPILER_STUB_API __attribute__((visibility("default")))

namespace compiler_stub {

struct RecordedCompile {
    zel::CompileInput input;
    bool hasLinkInput;
    zel::CompileLinkInput linkInput;
    std::vector<std::uint32_t> tokens;  // the tokens read (up to the capacity or end token)
    std::int32_t result;
};

ZEL_COMPILER_STUB_API const std::vector<RecordedCompile>& compiles();
ZEL_COMPILER_STUB_API unsigned createCount();
ZEL_COMPILER_STUB_API unsigned liveInstances();
// The descriptor of the last successful compilerCreate.
ZEL_COMPILER_STUB_API zel::CompilerHostDesc lastDescriptor();
// Makes the n-th compile from now fail (1 = the next one), once.
ZEL_COMPILER_STUB_API void failNthCompile(unsigned n);
// Forgets the recorded compiles and counts (live instances stay).
ZEL_COMPILER_STUB_API void reset();
// The microcode words the stub writes for a token stream.
ZEL_COMPILER_STUB_API std::vector<std::uint32_t> microcodeFor(
    const std::vector<std::uint32_t>& tokens);

}  // namespace compiler_stub
