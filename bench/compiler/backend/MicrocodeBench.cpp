// Microcode field access and disassembly speed.
//
// Field read and write go through the bounded byte-window helpers (control
// flow) and the word accessors (ALU and fetch); the listing benchmark
// disassembles a 512-instruction program to a null stream. Per-instruction
// host instruction counts come from callgrind over the same code, e.g.
//   valgrind --tool=callgrind
//     --toggle-collect='zel::MicrocodeDisassembler::disassemble*'
//     out/compiler_backend_bench --benchmark_filter=Disassemble512_Stream
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "contracts/varrow/Disassembler.h"
#include "contracts/varrow/Microcode.h"

using namespace zel;

namespace zel {
namespace {

// A program of 512 ALU/fetch instructions in clauses of six: each clause
// holds five ALU instructions with register and constant sources and a
// texture or vertex fetch.
std::vector<uint32_t> program512() {
    MicrocodeProgram program;
    constexpr uint32_t total = 512;
    uint32_t placed = 0;
    std::vector<WideInstruction> body;
    for (uint32_t i = 0; i < total; ++i) {
        if (i % 6 == 5) {
            FetchInstruction f;
            f.set(FETCH_OPCODE, (i / 6) % 2 ? 1 : 0);
            f.set(FETCH_DEST_REGISTER, i % 64);
            f.set(FETCH_CONSTANT_INDEX, i % 32);
            f.set(TFETCH_DEST_SWIZZLE, 0 | 1 << 3 | 2 << 6 | 3 << 9);
            f.set(TFETCH_USE_COMPUTED_LOD, 1);
            f.set(TFETCH_NOT_CENTROID, 1);
            body.push_back(f);
        } else {
            AluInstruction a = AluInstruction::nop();
            a.set(ALU_VECTOR_OPCODE, i % 11);
            a.set(ALU_VECTOR_DEST, i % 64);
            a.set(ALU_VECTOR_WRITE_MASK, 0xF);
            a.set(ALU_SRC_A_OPERAND, (i + 1) % 64);
            a.set(ALU_SRC_B_IS_REGISTER, 0);
            a.set(ALU_SRC_B_OPERAND, i % 256);
            a.set(ALU_SRC_B_SWIZZLE, 0x6C);
            a.set(ALU_SCALAR_OPCODE, 2);
            a.set(ALU_SCALAR_DEST, (i + 7) % 64);
            a.set(ALU_SCALAR_WRITE_MASK, 1);
            body.push_back(a);
        }
    }
    while (placed < total) {
        const uint32_t count = std::min<uint32_t>(6, total - placed);
        uint32_t serialize = 0;
        for (uint32_t k = 0; k < count; ++k) {
            if ((placed + k) % 6 == 5) serialize |= 1u << (2 * k);
        }
        const bool last = placed + count == total;
        program.appendControlFlow(
            CfInstruction::exec(last ? CF_EXEC_END : CF_EXEC, placed, count, serialize));
        for (uint32_t k = 0; k < count; ++k) program.appendAluFetch(body[placed + k]);
        placed += count;
    }
    program.finish();
    return program.words();
}

// A printer that formats every piece and drops it: the listing's own cost
// with the formatting but without any stream.
class DiscardingPrinter final : public MicrocodeDisassembler {
public:
    void vprint(const char* format, va_list args) override {
        char buffer[256];
        bytes += static_cast<uint32_t>(std::vsnprintf(buffer, sizeof buffer, format, args));
    }
    uint32_t bytes = 0;
};

void BM_ReadControlFlowField(benchmark::State& state) {
    CfInstruction cf = CfInstruction::exec(CF_EXEC, 0x123, 6, 0xABC);
    uint32_t sum = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cf);
        sum += cf.get(CF_EXEC_ADDR) + cf.get(CF_EXEC_CNT) + cf.get(CF_EXEC_SERIALIZE) +
               cf.get(CF_OPCODE);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ReadControlFlowField);

void BM_WriteControlFlowField(benchmark::State& state) {
    CfInstruction cf;
    uint32_t v = 0;
    for (auto _ : state) {
        cf.set(CF_EXEC_ADDR, v);
        cf.set(CF_EXEC_CNT, v);
        cf.set(CF_EXEC_SERIALIZE, v);
        cf.set(CF_OPCODE, v);
        ++v;
        benchmark::DoNotOptimize(cf);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_WriteControlFlowField);

void BM_ReadAluField(benchmark::State& state) {
    AluInstruction alu = AluInstruction::nop();
    uint32_t sum = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(alu);
        sum += alu.get(ALU_VECTOR_OPCODE) + alu.get(ALU_SCALAR_OPCODE) +
               alu.get(ALU_SRC_A_SWIZZLE) + alu.get(ALU_PREDICATE);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ReadAluField);

void BM_WriteAluField(benchmark::State& state) {
    AluInstruction alu = AluInstruction::nop();
    uint32_t v = 0;
    for (auto _ : state) {
        alu.set(ALU_VECTOR_OPCODE, v);
        alu.set(ALU_SCALAR_OPCODE, v);
        alu.set(ALU_SRC_A_SWIZZLE, v);
        alu.set(ALU_PREDICATE, v);
        ++v;
        benchmark::DoNotOptimize(alu);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_WriteAluField);

void BM_Disassemble512_Stream(benchmark::State& state) {
    const std::vector<uint32_t> words = program512();
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    MicrocodeStreamPrinter printer;
    // A listing that stops early would measure a part of the program only.
    if (printer.disassemble(words.data(), static_cast<uint32_t>(words.size()), 0, null, false) !=
        1) {
        std::fclose(null);
        state.SkipWithError("the program does not list to its end");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            printer.disassemble(words.data(), static_cast<uint32_t>(words.size()), 0, null, false));
    }
    std::fclose(null);
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_Disassemble512_Stream);

void BM_Disassemble512_Discard(benchmark::State& state) {
    const std::vector<uint32_t> words = program512();
    DiscardingPrinter printer;
    if (printer.disassemble(words.data(), static_cast<uint32_t>(words.size()), 0, nullptr, false) !=
        1) {
        state.SkipWithError("the program does not list to its end");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(printer.disassemble(
            words.data(), static_cast<uint32_t>(words.size()), 0, nullptr, false));
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_Disassemble512_Discard);

}  // namespace
}  // namespace zel

BENCHMARK_MAIN();
