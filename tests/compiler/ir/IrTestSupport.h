// Test support for the IR: a counting host behind three pools, a context
// wired to it, and a target whose answers a test can change.
//
// The host hands out chunks (never single objects) and counts what is
// outstanding, so a test can check that everything the IR built went
// through the pools and that releasing them leaves nothing behind.
// Aborts surface as a thrown IrAbort carrying the compile error code and
// the reason.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/opcodes/OpcodeDescriptor.h"

using namespace zel;

struct IrAbort {
    int code;
    const char* reason = nullptr;
};

// A target with settable answers; defaults are the Varrow answers.
class TestTarget : public IrTarget {
public:
    uint32_t flags() const override { return targetFlags; }
    const OpcodeProperty* findOpcodeProperty(uint32_t id) const override {
        return id < properties.size() ? &properties[id] : nullptr;
    }
    int32_t allocateConstantSlot(IrContext&, uint32_t, uint32_t, int32_t preferred) const override {
        return preferred >= 0 ? preferred : nextSlot++;
    }
    int32_t threadIdInput(uint32_t, uint32_t*) const override { return threadInput; }
    int opcode49TakesOneSource(const IrInstruction&, IrContext&) const override {
        return op49OneSource;
    }
    int32_t registerFileSize(int file) const override {
        return file >= 0 && file < 4 ? fileSizes[file] : 0;
    }
    int32_t inputLimit() const override { return inputSlots; }
    int32_t extraInputRecordCount() const override { return extraRecords; }
    bool supportsOutputShift(int32_t, int32_t) const override { return ieeeShifts; }
    bool acceptsShiftCode(int32_t shift, const IrInstruction*) const override {
        return shift >= minShift && shift <= maxShift;
    }
    bool supportsOpcode(uint32_t opcode) const override {
        return allOpcodes || IrTarget::supportsOpcode(opcode);
    }
    bool allowsClampToSaturate() const override { return clampToSaturate; }
    bool allowsMinMaxToAbs(const IrInstruction&) const override { return minMaxToAbs; }
    bool acceptsSaturateInto(const IrInstruction&) const override { return saturateInto; }
    bool acceptsCombinedSwizzle(uint32_t swizzle, const IrInstruction*, bool) const override {
        return !refuseCombinedSwizzles;
    }
    bool isInlineConstant(uint32_t) const override { return inlineConstants; }
    bool acceptsDotSwizzle(uint32_t) const override { return dotSwizzles; }
    bool acceptsDotSwizzleAlternative(uint32_t) const override { return dotSwizzleAlternatives; }
    bool killsCompareTwoSources() const override { return twoSourceKills; }

    // The test target: every answer as permissive as the rules allow (all
    // output shifts, the IEEE multiply-add forms, every opcode). Options are
    // the context's business (TestIrContext::permitAllOptions).
    void makePermissive() {
        twoSourceKills = true;
        ieeeShifts = true;
        minShift = -3;
        maxShift = 3;
        allOpcodes = true;
    }

    uint32_t targetFlags = 0x105843;
    int32_t fileSizes[4] = {64, 0, 0, 0};
    int32_t inputSlots = 32;
    int32_t extraRecords = 0;
    int op49OneSource = 1;
    int32_t threadInput = -1;
    bool ieeeShifts = false;
    int32_t minShift = 0;
    int32_t maxShift = 0;
    bool allOpcodes = false;
    bool clampToSaturate = true;
    bool minMaxToAbs = true;
    bool dotSwizzles = true;
    bool saturateInto = true;
    bool refuseCombinedSwizzles = false;
    bool inlineConstants = false;
    bool dotSwizzleAlternatives = true;
    bool twoSourceKills = false;
    mutable int32_t nextSlot = 100;
    std::vector<OpcodeProperty> properties;
};

// Three bump pools over host chunks; counts host chunks outstanding. Its
// own bookkeeping is fixed-size, so the host itself never uses the heap
// beyond the chunks it counts.
class CountingPools {
public:
    static constexpr size_t CHUNK = 64 * 1024;
    static constexpr int MAX_CHUNKS = 4096;

    ~CountingPools() { releaseAll(); }

    void* allocate(int pool, size_t bytes) {
        bytes = (bytes + 7) & ~size_t{7};
        Pool& p = pools_[pool];
        if (p.used + bytes > p.size) {
            const size_t size = bytes > CHUNK ? bytes : CHUNK;
            if (p.chunkCount == MAX_CHUNKS) return nullptr;
            void* chunk = std::calloc(1, size);
            if (chunk == nullptr) return nullptr;
            p.chunks[p.chunkCount++] = chunk;
            ++outstanding;
            ++chunksAllocated;
            p.base = static_cast<uint8_t*>(chunk);
            p.used = 0;
            p.size = size;
        }
        void* block = p.base + p.used;
        p.used += bytes;
        bytesAllocated += bytes;
        return block;
    }
    void releasePool(int pool) {
        Pool& p = pools_[pool];
        for (int i = 0; i < p.chunkCount; ++i) {
            std::free(p.chunks[i]);
            --outstanding;
        }
        p.chunkCount = 0;
        p.base = nullptr;
        p.used = p.size = 0;
    }
    void releaseAll() {
        for (int i = 0; i < 3; ++i) releasePool(i);
    }

    int outstanding = 0;
    int chunksAllocated = 0;
    size_t bytesAllocated = 0;

private:
    struct Pool {
        void* chunks[MAX_CHUNKS] = {};
        int chunkCount = 0;
        uint8_t* base = nullptr;
        size_t used = 0;
        size_t size = 0;
    };
    Pool pools_[3];
};

// A context over a counting host; the opcode table is rebuilt as a compile
// attempt would.
struct TestIrContext {
    TestIrContext() {
        OpcodeTable::init();
        ctx.opcodes = &OpcodeTable::forIr();
        ctx.host = this;
        ctx.allocate = [](void* h, int pool, size_t bytes) {
            return static_cast<TestIrContext*>(h)->host.allocate(pool, bytes);
        };
        ctx.abortCompile = [](void*, int code, const char* reason) { throw IrAbort{code, reason}; };
        ctx.optionEnabled = [](void* h, int option) {
            const auto* self = static_cast<TestIrContext*>(h);
            if (option < 0 || !self->permits(option)) return false;
            for (int o : self->options)
                if (o == option) return true;
            return false;
        };
        ctx.limitWord = [](void* h, int index) {
            const auto* self = static_cast<TestIrContext*>(h);
            for (const auto& [i, value] : self->limits)
                if (i == index) return value;
            return IrContext::defaultLimit(index);
        };
        ctx.conservativeFolding = [](void* h) {
            return static_cast<TestIrContext*>(h)->conservative;
        };
        ctx.markSpecialRegister = [](void* h, bool vertexSide, int32_t number) {
            static_cast<TestIrContext*>(h)->specialRegisters.push_back({vertexSide, number});
        };
        ctx.target = &target;
    }

    // Whether the target permits option n: every option unless the context
    // was restricted to the Varrow set (0-56, 58, 74, 90, 116, 117, 121, 125).
    bool permits(int n) const {
        if (permitAllOptions) return true;
        return (n >= 0 && n <= 56) || n == 58 || n == 74 || n == 90 || n == 116 || n == 117 ||
               n == 121 || n == 125;
    }
    // The test target: every option permitted and every target answer
    // permissive.
    void useTestTarget() {
        permitAllOptions = true;
        target.makePermissive();
    }
    // The Varrow target: its option set and its answers.
    void useVarrowTarget() {
        permitAllOptions = false;
        std::vector<OpcodeProperty> properties = std::move(target.properties);
        target = TestTarget{};
        target.properties = std::move(properties);
    }

    struct SpecialRegister {
        bool vertexSide;
        int32_t number;
    };

    CountingPools host;
    TestTarget target;
    std::vector<int> options;
    bool permitAllOptions = true;
    bool conservative = false;
    std::vector<std::pair<int, int32_t>> limits;
    std::vector<SpecialRegister> specialRegisters;
    IrContext ctx;
};

// An instruction's bytes with its id and use list cleared: what two
// instructions made the same way share when each has an identity of its own.
inline std::vector<unsigned char> bytesWithoutIdentity(const IrInstruction* in) {
    std::vector<unsigned char> bytes(sizeof(IrInstruction));
    IrInstruction copy = *in;
    copy.id = 0;
    copy.uses = nullptr;
    std::memcpy(bytes.data(), static_cast<const void*>(&copy), sizeof copy);
    return bytes;
}
