// Compiler core costs: a small pool allocation, hash-set insert and find,
// and one compile of an empty program through the whole pipeline skeleton
// (session reset, pools, every step, release). Host instruction counts come
// from running the single-iteration variants under callgrind; the peak pool
// bytes of a compile are reported as a counter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "common/Abi.h"
#include "contracts/compiler/Compiler.h"
#include "tools/compiler_host/HeapCompilerHost.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/Containers.h"
#include "compiler/core/Session.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/il/il.h"

using namespace zel;

namespace {

using Instance = heaphost::HeapCompilerInstance;

// A benchmark whose instance could not be made stops with an error instead
// of measuring anything.
bool ready(benchmark::State& state, const Instance& owner) {
    if (owner.instance != nullptr && owner.instance->session != nullptr) return true;
    state.SkipWithError("compilerCreate failed");
    return false;
}

// 16-byte allocations from pool 2; the pool is emptied every 512 blocks
// (8 KiB), so every allocation takes the fast path after the first chunk.
void BM_PoolAllocSmall(benchmark::State& state) {
    Instance owner;
    if (!ready(state, owner)) return;
    MemoryPool& pool = owner.instance->session->pool(2);
    pool.alloc(4);  // the chunk
    std::uint32_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool.alloc(16));
        if (++n == 512) {
            n = 0;
            state.PauseTiming();
            pool.releaseAll();
            pool.alloc(4);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_PoolAllocSmall);

// 256 allocations of 16 bytes in one call (4 KiB, within one chunk), so
// callgrind can count the instructions of allocBatch per allocation.
__attribute__((noinline)) void allocBatch(MemoryPool& pool, void** out) {
    for (std::uint32_t i = 0; i < 256; ++i) out[i] = pool.alloc(16);
}

void BM_PoolAllocBatch(benchmark::State& state) {
    Instance owner;
    if (!ready(state, owner)) return;
    MemoryPool& pool = owner.instance->session->pool(2);
    void* blocks[256];
    for (auto _ : state) {
        pool.alloc(4);
        allocBatch(pool, blocks);
        benchmark::DoNotOptimize(blocks);
        pool.releaseAll();
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PoolAllocBatch);

// The keys are small numbers in pointer slots, never addresses.
std::uint32_t hashWord(const void* key) {
    std::uint32_t x = zel::toWord32(reinterpret_cast<std::uintptr_t>(key), "benchmark key");
    return x * 0x9e3779b1u;
}
std::int32_t sameWord(const void* a, const void* b) { return a == b ? 0 : 1; }

// Inserting state.range(0) distinct keys into a fresh set (rehashing as it
// grows), then finding each of them.
void BM_HashSetInsert(benchmark::State& state) {
    Instance owner;
    if (!ready(state, owner)) return;
    MemoryPool& pool = owner.instance->session->pool(2);
    const std::uint32_t count = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        HashSet set;
        set.init(&pool, sameWord, hashWord, 16);
        for (std::uint32_t k = 1; k <= count; ++k)
            set.insert(reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
        benchmark::DoNotOptimize(set.count);
        state.PauseTiming();
        pool.releaseAll();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_HashSetInsert)->Arg(64)->Arg(1024);

void BM_HashSetFind(benchmark::State& state) {
    Instance owner;
    if (!ready(state, owner)) return;
    MemoryPool& pool = owner.instance->session->pool(2);
    const std::uint32_t count = static_cast<std::uint32_t>(state.range(0));
    HashSet set;
    set.init(&pool, sameWord, hashWord, 16);
    for (std::uint32_t k = 1; k <= count; ++k)
        set.insert(reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
    for (std::uint32_t k = 1; k <= count; ++k) {
        void* key = reinterpret_cast<void*>(static_cast<std::uintptr_t>(k));
        if (set.find(key) != key) {
            state.SkipWithError("a key inserted is not found");
            return;
        }
    }
    std::uint32_t k = 0;
    for (auto _ : state) {
        k = k % count + 1;
        benchmark::DoNotOptimize(set.find(reinterpret_cast<void*>(static_cast<std::uintptr_t>(k))));
    }
}
BENCHMARK(BM_HashSetFind)->Arg(64)->Arg(1024);

// The header and the end instruction of a pixel program.
std::vector<std::uint32_t> emptyPixelProgram() {
    return {il::IL_LANGUAGE_TOKEN, il::ilProgramTypeToken(il::IL_PROGRAM_PIXEL),
            il::ilInstruction(il::IL_OPCODE_END)};
}

// One compile of an empty pixel program through every pipeline step, to
// microcode: the cost of the session's own work (reset, pools, the register
// set, the steps, the output record's keeping and the release), the front
// end's reading and building of the empty program (ENTRY, EXIT and the
// default colour export) and the back end on a program of one export.
void BM_EmptyCompile(benchmark::State& state) {
    Instance owner;
    if (!ready(state, owner)) return;
    std::vector<std::uint32_t> tokens = emptyPixelProgram();
    CompileInput input{};
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
    auto info = std::make_unique<PixelShaderInfo>();
    // A refused input or an exhausted host would be measured instead.
    if (compilerCompile(owner.instance, &input, &info->info) != COMPILE_RESULT_OK) {
        state.SkipWithError("the empty program does not compile");
        return;
    }
    for (auto _ : state) {
        if (compilerCompile(owner.instance, &input, &info->info) != COMPILE_RESULT_OK) {
            state.SkipWithError("compile failed");
            break;
        }
    }
    state.counters["peak_pool_bytes"] = owner.instance->session->peakPoolBytes();
}
BENCHMARK(BM_EmptyCompile);

}  // namespace

BENCHMARK_MAIN();
