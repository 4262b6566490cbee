// Fuzz target fuzz_microcode_interpreter: arbitrary words (32-bit
// little-endian) as a Varrow program through the GPU stand-in's microcode
// interpreter. The program is decoded, then run for one invocation with
// fixed registers and constants, and fetch callbacks that answer from small
// fixed tables. Any program must run to its end or stop with a
// MicrocodeError that has a message, reading nothing outside the words given.
//
// The bytes past the last whole word choose the set-up: bit 0 of the first
// flips the boolean constants, bit 1 gives loops that run no pass or count
// down, bit 2 leaves out the fetch callbacks, bit 3 runs a batch of two
// invocations. The step budget is small so that every input stays fast.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/varrow_gpu/MicrocodeInterpreter.h"

using namespace zel::gpu;

namespace {

constexpr uint64_t STEP_BUDGET = 4096;

// Words of a few kinds: ordinary floats, signed zeros, infinities, NaN,
// denormals, and integers read as floats.
constexpr uint32_t VALUES[] = {0x3F800000u, 0xBF000000u, 0x00000000u, 0x80000000u,
                               0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x00000001u,
                               0x40490FDBu, 0x00000003u, 0xC2F60000u, 0x3E800000u};
constexpr size_t VALUE_COUNT = sizeof VALUES / sizeof VALUES[0];

uint32_t valueAt(size_t n) { return VALUES[n % VALUE_COUNT]; }

GpuConstants makeConstants(bool flipBools, bool oddLoops) {
    GpuConstants c;
    for (uint32_t i = 0; i < FLOAT_CONSTANT_COUNT; ++i)
        for (uint32_t k = 0; k < 4; ++k) c.floats[i][k] = valueAt(i * 4 + k);
    for (uint32_t i = 0; i < LITERAL_CONSTANT_COUNT; ++i)
        for (uint32_t k = 0; k < 4; ++k) c.literals[i][k] = valueAt(i * 3 + k + 1);
    for (uint32_t i = 0; i < BOOL_CONSTANT_COUNT; ++i) c.bools[i] = ((i % 3 == 0) != flipBools);
    for (uint32_t i = 0; i < LOOP_CONSTANT_COUNT; ++i)
        c.loops[i] = oddLoops ? LoopConstant{static_cast<int32_t>(i % 3) - 1, 255, -1}
                              : LoopConstant{static_cast<int32_t>(i % 4) + 1, 0, 1};
    return c;
}

const GpuConstants CONSTANTS[4] = {makeConstants(false, false), makeConstants(true, false),
                                   makeConstants(false, true), makeConstants(true, true)};

// Fetches answer from the value table by slot and index; slot 31 refuses.
class TableFetch final : public FetchSource, public TextureSampler {
public:
    bool fetchVertex(const VertexFetchRequest& request, uint32_t result[4]) override {
        if (request.constantIndex == 31) return false;
        for (uint32_t k = 0; k < 4; ++k)
            result[k] = valueAt(request.constantIndex + request.index % 7 + k);
        return true;
    }
    bool sample(const TextureFetchRequest& request, const uint32_t coordinates[3],
                uint32_t result[4]) override {
        if (request.samplerSlot == 31) return false;
        for (uint32_t k = 0; k < 4; ++k)
            result[k] = valueAt(request.samplerSlot + coordinates[k % 3] % 5 + k);
        return true;
    }
};

void startRegisters(MicrocodeInvocation& invocation, uint32_t seed) {
    for (uint32_t r = 0; r < GENERAL_REGISTER_COUNT; ++r)
        for (uint32_t k = 0; k < 4; ++k) invocation.registers[r][k] = valueAt(r + k + seed);
}

void check(const MicrocodeRunResult& result) {
    if (result.ok()) return;
    if (result.message.empty()) {
        std::fprintf(stderr, "fuzz_microcode_interpreter: error %s without a message\n",
                     microcodeErrorName(result.error));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 4;
    // Exactly the words given: AddressSanitizer sees any read past them.
    std::unique_ptr<uint32_t[]> words(new uint32_t[count]);
    for (std::size_t i = 0; i < count; ++i)
        words[i] = uint32_t(data[4 * i]) | uint32_t(data[4 * i + 1]) << 8 |
                   uint32_t(data[4 * i + 2]) << 16 | uint32_t(data[4 * i + 3]) << 24;
    const std::uint8_t choice = size % 4 != 0 ? data[4 * count] : 0;

    MicrocodeInterpreter interpreter(words.get(), static_cast<uint32_t>(count));
    words.reset();  // the interpreter keeps its decoded records only
    TableFetch fetch;
    interpreter.setConstants(&CONSTANTS[choice & 0x3u]);
    if ((choice & 0x4u) == 0) {
        interpreter.setFetchSource(&fetch);
        interpreter.setTextureSampler(&fetch);
    }
    interpreter.setStepBudget(STEP_BUDGET);

    if ((choice & 0x8u) == 0) {
        MicrocodeInvocation invocation;
        startRegisters(invocation, 0);
        check(interpreter.run(invocation));
    } else {
        MicrocodeInvocation invocations[2];
        startRegisters(invocations[0], 0);
        startRegisters(invocations[1], 5);
        for (const MicrocodeRunResult& result : interpreter.runBatch(invocations)) check(result);
    }
    return 0;
}
