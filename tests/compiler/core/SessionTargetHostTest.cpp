// The compile session as the target's host: memory, errors, options and
// the records of the running compile, with a complete Varrow target built
// on it.
#include "compiler/core/SessionTargetHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>

#include "compiler/backend/TargetHolder.h"
#include "compiler/ir/CompileError.h"
#include "contracts/compiler/Compiler.h"
#include "compiler/core/Session.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace zel {
namespace {

struct SessionFixture : ::testing::Test {
    static void* allocate(void* user, uint32_t size) {
        auto* self = static_cast<SessionFixture*>(user);
        if (self->refuse) return nullptr;
        void* block = std::calloc(size ? size : 1, 1);
        self->live.insert(block);
        return block;
    }
    static int32_t release(void* user, void* block) {
        auto* self = static_cast<SessionFixture*>(user);
        if (self->live.erase(block) == 0) ++self->badFrees;
        std::free(block);
        return 0;
    }
    static int32_t query(void*, uint32_t, uint32_t* out) {
        *out = 0;
        return 0;
    }
    static void* fileOpen(void*, const char*, int32_t) { return nullptr; }
    static int32_t fileClose(void*, void*) { return 0; }
    static uint32_t fileRead(void*, void*, void*, uint32_t) { return 0; }
    static uint32_t fileWrite(void*, void*, const void*, uint32_t) { return 0; }

    SessionFixture() {
        session = new (allocate(this, sizeof(CompilerSession))) CompilerSession();
        session->init(this, allocate, release, nullptr, fileOpen, fileClose, fileRead, fileWrite,
                      query);
    }
    ~SessionFixture() override {
        session->releaseResources(true);
        release(this, session);
    }

    std::set<void*> live;
    int badFrees = 0;
    bool refuse = false;
    CompilerSession* session = nullptr;
};

TEST_F(SessionFixture, AnswersFromTheSession) {
    SessionTargetHost host(*session);
    // Memory through the session's callbacks; a refusal is null, not an abort.
    const size_t before = live.size();
    void* block = host.hostAllocate(64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(live.size(), before + 1);
    host.hostFree(block);
    EXPECT_EQ(live.size(), before);
    refuse = true;
    EXPECT_EQ(host.hostAllocate(64), nullptr);
    refuse = false;

    try {
        host.abortCompile(COMPILE_ERROR_CONSTANTS_EXHAUSTED);
        FAIL() << "abort returned";
    } catch (const CompileAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_CONSTANTS_EXHAUSTED);
        EXPECT_EQ(abort.reason, nullptr);
    }
    // A reason goes through to the session with the code.
    try {
        host.abortCompile(COMPILE_ERROR_TARGET_COUNT_LIMIT, "link table full");
        FAIL() << "abort returned";
    } catch (const CompileAbort& abort) {
        EXPECT_EQ(abort.code, COMPILE_ERROR_TARGET_COUNT_LIMIT);
        EXPECT_STREQ(abort.reason, "link table full");
    }
    EXPECT_EQ(session->errorCode(), COMPILE_ERROR_TARGET_COUNT_LIMIT);
    EXPECT_STREQ(session->abortReason(), "link table full");

    // Pools 0-2 only: any other number ends the compile instead of reading
    // past the session's pools.
    EXPECT_NE(host.poolAllocate(2, 16), nullptr);
    for (uint32_t pool : {3u, 0xFFFFFFFFu}) {
        try {
            host.poolAllocate(pool, 16);
            FAIL() << "pool " << pool;
        } catch (const CompileAbort& abort) {
            EXPECT_EQ(abort.code, COMPILE_ERROR_OUT_OF_MEMORY);
        }
    }

    // Outside a compile there are no records, no program and no IR context.
    EXPECT_EQ(host.compileInput(), nullptr);
    EXPECT_EQ(host.currentShaderInfo(), nullptr);
    EXPECT_EQ(host.irContext(), nullptr);
    EXPECT_FALSE(host.isBuildingProgram());
    EXPECT_FALSE(host.isPairedCompile());
    host.setShaderType(1);
    EXPECT_EQ(host.shaderType(), 1);
}

// A holder's complete target built on the session host: options need the
// session's bit and the target's permission.
TEST_F(SessionFixture, TargetOnTheSession) {
    SessionTargetHost host(*session);
    TargetHolder holder(host);
    EXPECT_EQ(host.currentTarget(), holder.current());
    EXPECT_TRUE(holder.current()->isComplete());
    session->setOptionBit(57, true);
    session->setOptionBit(OPTION_GROUP_INPUT_FETCHES, true);
    EXPECT_FALSE(host.isOptionEnabled(57));
    EXPECT_TRUE(host.isOptionEnabled(OPTION_GROUP_INPUT_FETCHES));
    session->setOptionBit(OPTION_GROUP_INPUT_FETCHES, false);
    EXPECT_FALSE(host.isOptionEnabled(OPTION_GROUP_INPUT_FETCHES));
    holder.releaseTargets();
    EXPECT_EQ(badFrees, 0);
}

}  // namespace
}  // namespace zel
