// A whole compile takes no memory from the C++ heap: every block of
// compilerCompile comes from the session's pools over the host's allocation
// callback, so the host sees (and can refuse) all of it and a refusal ends
// the compile with out-of-memory instead of an exception.
//
// This program replaces the global operator new and delete with versions
// that count the calls made while a compile runs. The host below keeps its
// bookkeeping in fixed arrays, so the only operator new calls it could see
// are the compiler's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "contracts/compiler/Compiler.h"
#include "compiler/core/CompilerInstance.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/fftprograms/FftPrograms.h"
#include "tools/ilasm/IlAssembler.h"

namespace {

// Operator new calls while `counting` is set, and the sizes of the first
// few (to tell which container was left on the heap).
struct HeapCalls {
    bool counting = false;
    std::uint32_t count = 0;
    std::size_t firstSizes[8] = {};
};
HeapCalls heapCalls;

void* countedNew(std::size_t size, std::size_t alignment) {
    if (heapCalls.counting) {
        if (heapCalls.count < std::size(heapCalls.firstSizes))
            heapCalls.firstSizes[heapCalls.count] = size;
        ++heapCalls.count;
    }
    if (size == 0) size = 1;
    void* block =
        alignment > alignof(std::max_align_t)
            ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
            : std::malloc(size);
    return block;
}

}  // namespace

// The replacements pair malloc with free throughout; the compiler cannot
// see that operator new below is the one that called malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (void* block = countedNew(size, 0)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = countedNew(size, 0)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedNew(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = countedNew(size, static_cast<std::size_t>(alignment))) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* block = countedNew(size, static_cast<std::size_t>(alignment))) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace {

// A host whose own bookkeeping never touches the heap: zeroed blocks from
// calloc, counted, with a bounded table of the live ones.
struct FixedHost {
    static constexpr std::uint32_t MAX_LIVE = 4096;
    void* live[MAX_LIVE] = {};
    std::uint32_t liveCount = 0;
    std::uint32_t allocations = 0;
    std::uint32_t badFrees = 0;

    static void* allocate(void* user, std::uint32_t size) {
        auto* host = static_cast<FixedHost*>(user);
        if (host->liveCount == MAX_LIVE) return nullptr;
        void* block = std::calloc(1, size ? size : 1);
        if (block == nullptr) return nullptr;
        host->live[host->liveCount++] = block;
        ++host->allocations;
        return block;
    }
    static std::int32_t free(void* user, void* block) {
        auto* host = static_cast<FixedHost*>(user);
        for (std::uint32_t i = 0; i < host->liveCount; ++i) {
            if (host->live[i] != block) continue;
            host->live[i] = host->live[--host->liveCount];
            std::free(block);
            return 0;
        }
        ++host->badFrees;
        return -1;
    }
};

struct Program {
    std::string name;
    std::vector<std::uint32_t> tokens;
};

// Programs that reach every part of the compile: the translators' vertex
// and pixel programs, and IL programs with loops (counted, with breaks and
// relative addressing through the loop index), nested and else branches,
// relative addressing through the address register and subroutines.
std::vector<Program> programs() {
    std::vector<Program> out;
    for (const iltest::FftProgramCase& c : iltest::vertexProgramCases())
        out.push_back({c.name, c.tokens});
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases())
        out.push_back({c.name, c.tokens});
    const char* const il[][2] = {
        {"loop with relative constants", R"(vs
dcl_vinput v0
mov r0, v0
loop i0
add r0, r0, c4[aL]
endloop
mov ep0, r0
end)"},
        {"loop with a conditional break", R"(vs
dcl_vinput v0
mov r0, v0
loop i0
ifc r0, c1
break
endif
mul r0, r0, c2
endloop
mov ep0, r0
end)"},
        {"nested ifs with else", R"(vs
dcl_vinput v0
dcl_vinput v1
ifc:3 v0.x, c4.x
ifc v1, c5
mov r1, c5
else
add r1, v1, c6
endif
else
mov r1, c6
endif
add r2, r1, v0
mov ep0, r2
end)"},
        {"relative addressing through a0", R"(vs
dcl_vinput v0
mov a0, v0
mov r0, c2[a0.y]
add r0, r0, c3[a0.x]
mov ep0, r0
end)"},
        {"subroutine", R"(vs
dcl_vinput v0
mov r0, v0
call 3
mov ep0, r0
end_main
label 3
add r0, r0, c0
ret
end)"},
        {"pixel branches", R"(ps
ifc r0, c1
mov r1, c5
else
mul r1, c6, c7
endif
mov ec0, r1
end)"},
    };
    for (const auto& [name, text] : il) out.push_back({name, iltest::assembleIl(text)});
    return out;
}

// Every compile of the representative programs makes no operator new call
// at all, and still succeeds and gives every host block back: with the
// driver's settings (no caller flags), with caller flag 19 (options 91 and
// 32 on, level 2) and with caller flag 16 (both off, level 0).
TEST(HeapFreeCompile, CompilesTakeNothingFromTheHeap) {
    const std::vector<Program> cases = programs();
    CountingHost unusedHost;
    CompilerHostDesc desc = hostDescriptor(unusedHost);
    FixedHost host;
    desc.userData = &host;
    desc.allocate = &FixedHost::allocate;
    desc.free = &FixedHost::free;
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    ASSERT_NE(instance, nullptr);
    for (std::uint32_t callerFlags : {0u, 1u << 19, 1u << 16})
        for (const Program& program : cases) {
            SCOPED_TRACE(program.name + ", caller flags " + std::to_string(callerFlags));
            auto record = newShaderRecord();
            CompileInput input{};
            input.tokens = program.tokens.data();
            input.tokenCapacity = static_cast<std::uint32_t>(program.tokens.size());
            input.callerFlags[0] = callerFlags;
            const std::uint32_t liveBefore = host.liveCount;
            const std::uint32_t allocationsBefore = host.allocations;
            heapCalls = HeapCalls{};
            heapCalls.counting = true;
            const std::int32_t result = compilerCompile(instance, &input, &record->vertex.info);
            heapCalls.counting = false;
            EXPECT_EQ(result, COMPILE_RESULT_OK);
            EXPECT_GT(record->vertex.info.microcodeSize, 0u);
            EXPECT_GT(host.allocations, allocationsBefore) << "the compile used the host's memory";
            // The first compile may give up blocks the instance held before.
            EXPECT_LE(host.liveCount, liveBefore);
            EXPECT_EQ(heapCalls.count, 0u)
                << "first sizes " << heapCalls.firstSizes[0] << ", " << heapCalls.firstSizes[1]
                << ", " << heapCalls.firstSizes[2] << ", " << heapCalls.firstSizes[3];
        }
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_EQ(host.liveCount, 0u);
    EXPECT_EQ(host.badFrees, 0u);
}

}  // namespace
