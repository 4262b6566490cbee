// A compiler host on the C heap, for benchmarks and tools: zeroed blocks
// (counted, when the caller asks) and empty files, and one compiler
// instance for the Varrow chip.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "contracts/compiler/Compiler.h"
#include "compiler/core/CompilerInstance.h"

namespace zel::heaphost {

// The bytes a counting host has handed out and not had back, and the most
// it has held at once since the caller last set peak to current.
struct HostBytes {
    std::uint64_t current = 0;
    std::uint64_t peak = 0;
};

// Every block of a counting host (non-null user data) carries its size in a
// header in front of it; a plain host hands out bare blocks.
constexpr std::size_t BLOCK_HEADER_BYTES = 16;

inline void* hostAllocate(void* user, std::uint32_t size) {
    if (user == nullptr) return std::calloc(size ? size : 1, 1);
    auto* block = static_cast<unsigned char*>(std::calloc(BLOCK_HEADER_BYTES + size, 1));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::uint32_t*>(block) = size;
    auto* bytes = static_cast<HostBytes*>(user);
    bytes->current += size;
    if (bytes->current > bytes->peak) bytes->peak = bytes->current;
    return block + BLOCK_HEADER_BYTES;
}
inline std::int32_t hostFree(void* user, void* block) {
    if (user == nullptr || block == nullptr) {
        std::free(block);
        return 0;
    }
    auto* start = static_cast<unsigned char*>(block) - BLOCK_HEADER_BYTES;
    static_cast<HostBytes*>(user)->current -= *reinterpret_cast<std::uint32_t*>(start);
    std::free(start);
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

// bytes, when given, makes the host a counting one.
inline CompilerHostDesc hostDescriptor(HostBytes* bytes = nullptr) {
    // Blocks of 128 KiB and more come as fresh zero pages, as a phone heap
    // hands out large blocks; glibc's adaptive threshold would otherwise
    // serve the reader's 256 KiB register-set arrays from the heap and zero
    // them with memset on every compile (about 76,000 instructions).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    CompilerHostDesc desc{};
    desc.callerWord0 = -1;
    desc.targetId = compilerTargetForChip(COMPILER_CHIP_VARROW);
    desc.userData = bytes;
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

// One compiler instance for the caller's lifetime; with bytes, on a
// counting host that keeps its figures there.
struct HeapCompilerInstance {
    explicit HeapCompilerInstance(HostBytes* bytes = nullptr) {
        CompilerHostDesc desc = hostDescriptor(bytes);
        instance = compilerCreate(&desc, &HOST_TOKEN, 0x10001);
    }
    ~HeapCompilerInstance() {
        if (instance != nullptr) compilerDestroy(instance);
    }
    HeapCompilerInstance(const HeapCompilerInstance&) = delete;
    HeapCompilerInstance& operator=(const HeapCompilerInstance&) = delete;
    CompilerInstance* instance;
};

}  // namespace zel::heaphost
