// A TargetHost for tests: host memory with a count of live blocks, compile
// errors thrown as TargetAbort (code and reason), settable option bits,
// shader type, compile input and output record.
#pragma once

#include <cstdlib>
#include <cstring>
#include <set>

#include "compiler/backend/TargetDescription.h"
#include "contracts/compiler/CompileInput.h"
#include "contracts/compiler/ShaderInfo.h"

using namespace zel;

namespace zel {

// abortCompile throws this by value. Only the reason pointer is copied, so its text must outlive
// the handler, as a string literal does.
struct TargetAbort {
    int32_t code;
    const char* reason = nullptr;
};

class TestTargetHost final : public TargetHost {
public:
    TestTargetHost() {
        std::memset(&input, 0, sizeof input);
        std::memset(&info, 0, sizeof info);
    }
    ~TestTargetHost() {
        // Whatever hostFree never returned is released here; pool blocks have no release call of
        // their own and last as long as the host.
        for (void* block : live) std::free(block);
        for (void* block : pool) std::free(block);
    }

    void* hostAllocate(uint32_t bytes) override {
        if (failAllocations) return nullptr;
        void* block = std::calloc(1, bytes);
        live.insert(block);
        return block;
    }
    void hostFree(void* block) override {
        // erase returns the number of entries removed, so 0 means the block is not an outstanding
        // one from hostAllocate.
        if (live.erase(block) == 0) ++badFrees;
        std::free(block);
    }
    void* poolAllocate(uint32_t p, uint32_t bytes) override {
        // failAllocations is not consulted here: it makes only hostAllocate refuse.
        lastPool = p;
        void* block = std::calloc(1, bytes);
        pool.insert(block);
        return block;
    }
    [[noreturn]] void abortCompile(int32_t code, const char* reason = nullptr) override {
        throw TargetAbort{code, reason};
    }
    bool isOptionEnabled(uint32_t option) const override {
        // The range test comes first because it guards the array index. Until setCurrentTarget
        // supplies a target, every option reads as off, even one set in options.
        return option < 152 && options[option] && currentTarget != nullptr &&
               currentTarget->isOptionPermitted(option);
    }
    void setCurrentTarget(TargetDescription* target) override { currentTarget = target; }
    int32_t shaderType() const override { return type; }
    void setShaderType(int32_t t) override { type = t; }
    const CompileInput* compileInput() const override { return hasInput ? &input : nullptr; }
    ShaderInfo* currentShaderInfo() override {
        // hasOutput = false wins over a set output; otherwise output replaces the host's own info.
        return !hasOutput ? nullptr : output != nullptr ? output : &info;
    }
    bool isPairedCompile() const override { return paired; }
    bool isBuildingProgram() const override { return building; }
    IrContext* irContext() override { return context; }

    // Marks registers first..last free in a 256-bit map.
    static void setFree(uint32_t* map, int first, int last) {
        // Both ends are included and bits already set stay set: 30..33 sets bits 30 and 31 of
        // map[0], then bits 0 and 1 of map[1]. last must not exceed 255.
        for (int n = first; n <= last; ++n) map[n / 32] |= 1u << (n % 32);
    }

    std::set<void*> live;
    std::set<void*> pool;
    int badFrees = 0;
    // Stays ~0u until the first poolAllocate call.
    uint32_t lastPool = ~0u;
    bool failAllocations = false;
    bool options[152] = {};
    TargetDescription* currentTarget = nullptr;
    int32_t type = 0;
    CompileInput input;
    bool hasInput = true;
    ShaderInfo info;
    ShaderInfo* output = nullptr;  // a whole pixel or vertex record, when set
    bool hasOutput = true;
    bool paired = false;
    bool building = false;
    // Borrowed: the destructor leaves it alone.
    IrContext* context = nullptr;
};

}  // namespace zel
