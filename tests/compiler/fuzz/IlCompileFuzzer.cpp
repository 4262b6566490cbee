// Fuzz target fuzz_il_compile: arbitrary bytes as an IL token stream (32-bit
// little-endian words; bytes past the last whole word are ignored) through
// the compiler's interface, down to microcode.
//
// Every input must compile or fail with one of the interface's result codes.
// A failed compile leaves the output record as it came; a successful one
// writes microcode that fits the record and that the disassembler lists to
// the end. The compiler instance is made once, on a counting host: after
// every compile the host holds exactly the blocks it held before (the
// instance's idle pools), so a compile that keeps or loses memory is caught
// on the input that did it (the instance reaches its idle size on a first
// vertex and pixel compile, made before the first input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "contracts/compiler/Compiler.h"
#include "contracts/varrow/Disassembler.h"
#include "tests/compiler/core/TestHost.h"

namespace {

// The creation token: the compiler checks only that there is one.
const std::uint32_t CREATE_TOKEN = 0;

struct FuzzState {
    CountingHost host;
    CompilerInstance* instance = nullptr;
    std::unique_ptr<AnyShaderRecord> record = newShaderRecord();
    std::unique_ptr<AnyShaderRecord> cleared = newShaderRecord();
    std::vector<std::uint32_t> tokens;
};

FuzzState* state = nullptr;

void destroyState() {
    if (state == nullptr) return;
    compilerDestroy(state->instance);
    delete state;
    state = nullptr;
}

// A broken promise of the compiler: stop here, so that libFuzzer keeps the
// input.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_il_compile: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    state = new FuzzState;
    const CompilerHostDesc desc = hostDescriptor(state->host);
    state->instance = compilerCreate(&desc, &CREATE_TOKEN, 0x10001);
    if (state->instance == nullptr) fault("no compiler instance");
    // The instance makes what it keeps between compiles (its targets) on
    // its first compiles: one of each kind brings it to its idle size.
    for (std::uint32_t type : {0u, 1u})
        compileTokens(state->instance, ilProgram(type), *state->record);
    std::atexit(destroyState);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzState& s = *state;
    s.tokens.resize(size / 4);
    for (std::size_t i = 0; i < s.tokens.size(); ++i)
        s.tokens[i] = std::uint32_t(data[4 * i]) | std::uint32_t(data[4 * i + 1]) << 8 |
                      std::uint32_t(data[4 * i + 2]) << 16 | std::uint32_t(data[4 * i + 3]) << 24;

    const std::size_t blocksBefore = s.host.live.size();
    const std::uint32_t bytesBefore = s.host.liveBytes;
    AnyShaderRecord& record = *s.record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);

    CompileInput input{};
    input.tokens = s.tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(s.tokens.size());
    const std::int32_t result = compilerCompile(s.instance, &input, &record.vertex.info);

    if (result < COMPILE_RESULT_OK || result > COMPILE_RESULT_INVALID_INPUT)
        fault("the compile answered a result code outside the interface's");
    if (s.host.live.size() != blocksBefore || s.host.liveBytes != bytesBefore)
        fault("the compile did not give back what it took from the host");
    if (s.host.badFrees != 0) fault("the compile freed a block the host never gave");
    s.host.allocationSizes.clear();
    s.host.freeOrder.clear();

    if (result != COMPILE_RESULT_OK) {
        if (std::memcmp(&record, s.cleared.get(), sizeof record) != 0)
            fault("a failed compile changed the output record");
        return 0;
    }
    const ShaderInfo& info = record.vertex.info;
    if (info.microcodeSize > MICROCODE_CAPACITY_BYTES || info.microcodeSize % 4 != 0)
        fault("the microcode size does not fit the record");
    MicrocodeStringPrinter listing;
    if (listing.disassemble(info.microcode, info.microcodeSize / 4, 0, nullptr, false) != 1)
        fault("the disassembler refused the compiler's microcode");
    return 0;
}
