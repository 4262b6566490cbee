// The compiler interface: creation and destruction against a counting host
// (every byte taken is given back, also when creation fails part way), the
// descriptor checks, instruction limits, the refused target, input checks,
// the null-instance answers and the error-code mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/CompileError.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "contracts/compiler/ShaderInfo.h"
#include "tests/compiler/core/TestHost.h"

using namespace zel;

namespace {

const int TOKEN = 0;

TEST(InterfaceTest, CreateAndDestroyGiveEveryByteBack) {
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    CompilerInstance* instance = compilerCreate(&desc, &TOKEN, 0x10001);
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->session, nullptr);
    EXPECT_NE(instance->session->target(), nullptr);
    EXPECT_EQ(instance->targetId, COMPILER_TARGET_VARROW);
    EXPECT_EQ(instance->callerWord0, -1);
    EXPECT_GT(host.live.size(), 0u);
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
    EXPECT_EQ(host.allocations, host.frees);
}

// A descriptor missing any required callback, or a missing token, gives no
// instance and calls nothing; the optional callbacks may be missing.
TEST(InterfaceTest, DescriptorChecks) {
    CountingHost host;
    const CompilerHostDesc good = hostDescriptor(host);
    using Field = void (*)(CompilerHostDesc&);
    const Field required[] = {
        [](CompilerHostDesc& d) { d.allocate = nullptr; },
        [](CompilerHostDesc& d) { d.free = nullptr; },
        [](CompilerHostDesc& d) { d.query = nullptr; },
        [](CompilerHostDesc& d) { d.fileOpen = nullptr; },
        [](CompilerHostDesc& d) { d.fileClose = nullptr; },
        [](CompilerHostDesc& d) { d.fileRead = nullptr; },
        [](CompilerHostDesc& d) { d.fileWrite = nullptr; },
    };
    for (Field clear : required) {
        CompilerHostDesc desc = good;
        clear(desc);
        EXPECT_EQ(compilerCreate(&desc, &TOKEN, 0), nullptr);
    }
    EXPECT_EQ(compilerCreate(nullptr, &TOKEN, 0), nullptr);
    EXPECT_EQ(compilerCreate(&good, nullptr, 0), nullptr);
    EXPECT_EQ(host.allocations, 0u);

    CompilerHostDesc optional = good;
    optional.debugPrint = nullptr;
    optional.allocInto = nullptr;
    CompilerInstance* instance = compilerCreate(&optional, &TOKEN, 0);
    ASSERT_NE(instance, nullptr);
    compilerDestroy(instance);
    EXPECT_TRUE(host.balanced());
}

// An unsupported target id fails the creation instead of handing out an
// instance that has no target.
TEST(InterfaceTest, UnsupportedTargetFailsCreation) {
    for (std::int32_t id : {0, 1, 3, 5, -1}) {
        CountingHost host;
        CompilerHostDesc desc = hostDescriptor(host);
        desc.targetId = id;
        EXPECT_EQ(compilerCreate(&desc, &TOKEN, 0), nullptr) << id;
        EXPECT_TRUE(host.balanced()) << id;
    }
}

// Failing each host allocation of the creation in turn never leaks and
// never hands out a half-built instance.
TEST(InterfaceTest, CreationSurvivesEveryFailedAllocation) {
    CountingHost probe;
    CompilerHostDesc desc = hostDescriptor(probe);
    CompilerInstance* instance = compilerCreate(&desc, &TOKEN, 0);
    ASSERT_NE(instance, nullptr);
    compilerDestroy(instance);
    const std::uint32_t needed = probe.allocations;
    ASSERT_GT(needed, 3u);
    for (std::uint32_t n = 1; n <= needed; ++n) {
        CountingHost host;
        host.failAllocation = n;
        desc = hostDescriptor(host);
        CompilerInstance* made = compilerCreate(&desc, &TOKEN, 0);
        EXPECT_EQ(made, nullptr) << "allocation " << n;
        if (made) compilerDestroy(made);
        EXPECT_TRUE(host.balanced()) << "allocation " << n;
    }
}

TEST(InterfaceTest, InstructionLimitsFromTheDescriptor) {
    // The Varrow holder keeps one target as its current and its secondary
    // target: the secondary limit is written first, the current one last.
    struct Case {
        std::uint32_t given;
        std::int32_t expected;
    };
    for (Case c : {Case{0, 512}, Case{513, 512}, Case{300, 300}, Case{512, 512}, Case{1, 1}}) {
        CountingHost host;
        CompilerHostDesc desc = hostDescriptor(host);
        desc.instructionLimit = c.given;
        desc.secondaryInstructionLimit = c.given == 300 ? 0 : 300;
        CompilerInstance* instance = compilerCreate(&desc, &TOKEN, 0);
        ASSERT_NE(instance, nullptr);
        zel::TargetHolder* holder = instance->session->targetHolder();
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->current()->instructionLimit, c.expected) << c.given;
        EXPECT_EQ(holder->secondary(), holder->current());
        EXPECT_EQ(instance->session->target(), holder->current());
        EXPECT_TRUE(holder->current()->isComplete());
        compilerDestroy(instance);
        EXPECT_TRUE(host.balanced());
    }
}

TEST(InterfaceTest, NullInstanceAndSmallEntries) {
    CompileInput input{};
    PixelShaderInfo info{};
    EXPECT_EQ(compilerCompile(nullptr, &input, &info.info), COMPILE_RESULT_INVALID_INSTANCE);
    EXPECT_EQ(compilerDestroy(nullptr), COMPILE_RESULT_INVALID_INSTANCE);
    EXPECT_EQ(compilerTargetForChip(50), COMPILER_TARGET_VARROW);
    EXPECT_EQ(compilerTargetForChip(49), COMPILER_TARGET_NONE);
    EXPECT_EQ(compilerTargetForChip(0), COMPILER_TARGET_NONE);
    int handle = 0;
    EXPECT_EQ(compilerPrintIl(&handle, nullptr, 0, nullptr), &handle);
}

TEST(InterfaceTest, InternalErrorsMapOntoResultCodes) {
    const std::int32_t expected[] = {0,  1, 2,  20, 5,  6,  7,  8,  9,  10, 5, 11,
                                     12, 4, 13, 14, 15, 16, 17, 18, 19, 21, 5, 5};
    for (std::int32_t code = 0; code < 24; ++code)
        EXPECT_EQ(mapCompileError(code), expected[code]) << code;
    EXPECT_EQ(mapCompileError(-1), COMPILE_RESULT_FAILED);
    EXPECT_EQ(mapCompileError(1000), COMPILE_RESULT_FAILED);
}

class CompileEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        CompilerHostDesc desc = hostDescriptor(host);
        instance = compilerCreate(&desc, &TOKEN, 0x10001);
        ASSERT_NE(instance, nullptr);
        tokens = ilProgram(1);
        input.tokens = tokens.data();
        input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
        std::memset(static_cast<void*>(&info), 0x5a, sizeof(info));
    }
    void TearDown() override {
        compilerDestroy(instance);
        EXPECT_TRUE(host.balanced());
    }
    CountingHost host;
    CompilerInstance* instance = nullptr;
    std::vector<std::uint32_t> tokens;
    CompileInput input{};
    PixelShaderInfo info;
};

// Counts without arrays, counts beyond the record's limits and missing
// records are refused before anything is written.
TEST_F(CompileEntryTest, MalformedInputsAreRefused) {
    static const CallerIntConstant ints[40] = {};
    static const std::uint32_t bools[300] = {};
    static const CallerFloatConstant floats[300] = {};
    static CompileLinkInput link{};
    using Change = void (*)(CompileInput&);
    const Change changes[] = {
        [](CompileInput& in) { in.tokens = nullptr; },
        [](CompileInput& in) { in.tokenCapacity = 1; },
        [](CompileInput& in) { in.tokenCapacity = 0; },
        [](CompileInput& in) { in.intConstantCount[0] = 1; },
        [](CompileInput& in) { in.boolConstantCount[1] = 2; },
        [](CompileInput& in) { in.floatConstantCount[0] = 3; },
        [](CompileInput& in) {
            in.intConstants[1] = ints;
            in.intConstantCount[1] = 33;
        },
        [](CompileInput& in) {
            in.boolConstants[0] = bools;
            in.boolConstantCount[0] = 257;
        },
        [](CompileInput& in) {
            in.floatConstants[1] = floats;
            in.floatConstantCount[1] = 0xffffffffu;
        },
        [](CompileInput& in) {
            link.linkRecordCount = 49;
            in.linkInput = &link;
        },
    };
    PixelShaderInfo before;
    std::memcpy(static_cast<void*>(&before), &info, sizeof(info));
    for (Change change : changes) {
        CompileInput bad = input;
        change(bad);
        EXPECT_EQ(compilerCompile(instance, &bad, &info.info), COMPILE_RESULT_INVALID_INPUT);
        EXPECT_EQ(std::memcmp(&before, &info, sizeof(info)), 0);
    }
    EXPECT_EQ(compilerCompile(instance, nullptr, &info.info), COMPILE_RESULT_INVALID_INPUT);
    EXPECT_EQ(compilerCompile(instance, &input, nullptr), COMPILE_RESULT_INVALID_INPUT);
    // A capacity that holds the header reaches the pipeline, whose reader
    // stays inside it: a stream cut before its end instruction is refused
    // as malformed, the whole stream runs to the (not yet built) assembly.
    for (std::uint32_t capacity = 2; capacity < tokens.size(); ++capacity) {
        CompileInput cut = input;
        cut.tokenCapacity = capacity;
        EXPECT_EQ(compilerCompile(instance, &cut, &info.info), COMPILE_RESULT_UNSUPPORTED_OPCODE)
            << capacity;
        EXPECT_EQ(std::memcmp(&before, &info, sizeof(info)), 0);
    }
    EXPECT_EQ(compilerCompile(instance, &input, &info.info), COMPILE_RESULT_FAILED);
}

// Full limits with their arrays are accepted, and the accessors read them.
TEST_F(CompileEntryTest, CallerConstantAccessors) {
    static CallerIntConstant ints[32];
    static std::uint32_t bools[4] = {1, 0, 1, 1};
    static CallerFloatConstant floats[256];
    ints[31] = {{1, 2, 3, 4}};
    floats[7] = {9, 200, {0x3f800000, 0, 0, 0x40000000}};
    input.intConstants[CALLER_SIDE_VERTEX] = ints;
    input.intConstantCount[CALLER_SIDE_VERTEX] = 32;
    input.boolConstants[CALLER_SIDE_PIXEL] = bools;
    input.boolConstantCount[CALLER_SIDE_PIXEL] = 4;
    input.floatConstants[CALLER_SIDE_PIXEL] = floats;
    input.floatConstantCount[CALLER_SIDE_PIXEL] = 256;
    EXPECT_TRUE(isCompileInputValid(input));
    // The record is filled with a pattern, not cleared as the driver does:
    // its inline constant table reads as full, and the compile fails with
    // the constants exhausted; it stores the input all the same.
    EXPECT_EQ(compilerCompile(instance, &input, &info.info), COMPILE_RESULT_FAILED);
    EXPECT_EQ(instance->input(), &input);
    EXPECT_EQ(instance->outputs[OUTPUT_SLOT_PIXEL], &info.info);
    EXPECT_EQ(instance->outputs[OUTPUT_SLOT_VERTEX], &info.info);

    EXPECT_EQ(instance->callerIntConstantCount(CALLER_SIDE_VERTEX), 32u);
    EXPECT_EQ(instance->callerIntConstantCount(CALLER_SIDE_PIXEL), 0u);
    EXPECT_EQ(instance->callerIntConstantCount(2), 0u);
    std::int32_t iv[4] = {};
    EXPECT_TRUE(instance->callerIntConstant(CALLER_SIDE_VERTEX, 31, iv));
    EXPECT_EQ(iv[3], 4);
    EXPECT_FALSE(instance->callerIntConstant(CALLER_SIDE_VERTEX, 32, iv));
    std::uint32_t b = 7;
    EXPECT_TRUE(instance->callerBoolConstant(CALLER_SIDE_PIXEL, 2, &b));
    EXPECT_EQ(b, 1u);
    EXPECT_FALSE(instance->callerBoolConstant(CALLER_SIDE_VERTEX, 0, &b));
    std::uint32_t fv[4] = {};
    std::uint16_t first = 0, reg = 0;
    EXPECT_TRUE(instance->callerFloatConstant(CALLER_SIDE_PIXEL, 7, fv, &first, &reg));
    EXPECT_EQ(first, 9);
    EXPECT_EQ(reg, 200);
    EXPECT_EQ(fv[3], 0x40000000u);
    EXPECT_FALSE(instance->callerFloatConstant(CALLER_SIDE_PIXEL, 256, fv, &first, &reg));
}

// A compile whose host runs out at any of its allocations answers
// out-of-memory, gives every block back and leaves the record as it was.
TEST_F(CompileEntryTest, CompileSurvivesEveryFailedAllocation) {
    // A record as the driver gives it: cleared. The whole compile, to
    // microcode, succeeds.
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    const std::uint32_t start = host.allocations;
    ASSERT_EQ(compilerCompile(instance, &input, &info.info), COMPILE_RESULT_OK);
    const std::uint32_t used = host.allocations - start;
    // At least the chunks of the program and scratch pools (the record's
    // snapshot is kept in the session), each refused once below.
    ASSERT_GE(used, 2u);
    PixelShaderInfo compiled;
    std::memcpy(static_cast<void*>(&compiled), &info, sizeof(info));

    // Each allocation of the compile fails once: the compile ends with its
    // error, gives back everything it took and leaves the record as it came.
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    PixelShaderInfo before;
    std::memcpy(static_cast<void*>(&before), &info, sizeof(info));
    for (std::uint32_t n = 1; n <= used; ++n) {
        const std::size_t live = host.live.size();
        host.failAllocation = host.allocations + n;
        EXPECT_EQ(compilerCompile(instance, &input, &info.info), COMPILE_RESULT_OUT_OF_MEMORY)
            << "allocation " << n;
        host.failAllocation = 0;
        EXPECT_EQ(host.live.size(), live) << "allocation " << n;
        EXPECT_EQ(std::memcmp(&before, &info, sizeof(info)), 0) << "allocation " << n;
    }
    // The instance still compiles afterwards, to the same record.
    ASSERT_EQ(compilerCompile(instance, &input, &info.info), COMPILE_RESULT_OK);
    EXPECT_EQ(std::memcmp(&compiled, &info, sizeof(info)), 0);
}

}  // namespace
