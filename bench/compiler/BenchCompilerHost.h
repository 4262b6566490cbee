// The compiler host the compiler benchmarks share: zeroed heap blocks and
// empty files, and one compiler instance for the Varrow chip.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdlib>

#include "compiler/core/Compiler.h"
#include "compiler/core/CompilerInstance.h"

namespace zel::bench {

inline void* hostAllocate(void*, std::uint32_t size) { return std::calloc(size ? size : 1, 1); }
inline std::int32_t hostFree(void*, void* block) {
    std::free(block);
    return 0;
}
inline std::int32_t hostQuery(void*, std::uint32_t, std::uint32_t* out) {
    *out = 0;
    return 0;
}
inline void* hostOpen(void*, const char*, std::int32_t) { return nullptr; }
inline std::int32_t hostClose(void*, void*) { return 0; }
inline std::uint32_t hostRead(void*, void*, void*, std::uint32_t) { return 0; }
inline std::uint32_t hostWrite(void*, void*, const void*, std::uint32_t) { return 0; }

inline CompilerHostDesc hostDescriptor() {
    // Blocks of 128 KiB and more come as fresh zero pages, as a phone heap
    // hands out large blocks; glibc's adaptive threshold would otherwise
    // serve the reader's 256 KiB register-set arrays from the heap and zero
    // them with memset on every compile (about 76,000 instructions).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    CompilerHostDesc desc{};
    desc.callerWord0 = -1;
    desc.targetId = compilerTargetForChip(COMPILER_CHIP_VARROW);
    desc.allocate = hostAllocate;
    desc.free = hostFree;
    desc.query = hostQuery;
    desc.fileOpen = hostOpen;
    desc.fileClose = hostClose;
    desc.fileRead = hostRead;
    desc.fileWrite = hostWrite;
    return desc;
}

inline const int HOST_TOKEN = 0;

// One compiler instance for the benchmark's lifetime.
struct BenchInstance {
    BenchInstance() {
        CompilerHostDesc desc = hostDescriptor();
        instance = compilerCreate(&desc, &HOST_TOKEN, 0x10001);
    }
    ~BenchInstance() {
        if (instance != nullptr) compilerDestroy(instance);
    }
    BenchInstance(const BenchInstance&) = delete;
    BenchInstance& operator=(const BenchInstance&) = delete;
    CompilerInstance* instance;
};

}  // namespace zel::bench
