// Compile session: the default options in force, the caller-flag mapping,
// settings and limits, and the retry policy's decisions one code at a time.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "compiler/backend/TargetHolder.h"
#include "compiler/core/Session.h"
#include "contracts/compiler/ShaderInfo.h"
#include "tests/compiler/core/TestHost.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace {

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = newSession(host);
        ASSERT_EQ(session->errorCode(), COMPILE_OK);
        session->selectTarget(0);
    }
    void TearDown() override {
        deleteSession(host, session);
        EXPECT_TRUE(host.balanced());
    }
    std::set<std::uint32_t> optionsInForce() const {
        std::set<std::uint32_t> out;
        for (std::uint32_t n = 0; n < OPTION_COUNT; ++n)
            if (session->isOptionEnabled(n)) out.insert(n);
        return out;
    }
    std::set<std::uint32_t> rawOptions() const {
        std::set<std::uint32_t> out;
        for (std::uint32_t n = 0; n < OPTION_COUNT; ++n)
            if (session->optionBit(n)) out.insert(n);
        return out;
    }
    // The options the defaults turn on.
    static std::set<std::uint32_t> defaultOptions() {
        // clang-format off
        return range({{1, 1},   {3, 3},   {5, 9},    {11, 12},  {14, 14},  {16, 17}, {19, 21},
                      {23, 23}, {25, 30}, {32, 49},  {53, 54},  {58, 61},  {63, 63}, {65, 65},
                      {68, 74}, {76, 76}, {78, 80},  {82, 84},  {86, 94},  {97, 97}, {106, 106},
                      {110, 112}, {114, 132}});
        // clang-format on
    }
    static std::set<std::uint32_t> range(std::initializer_list<std::pair<int, int>> spans) {
        std::set<std::uint32_t> out;
        for (auto [from, to] : spans)
            for (int n = from; n <= to; ++n) out.insert(static_cast<std::uint32_t>(n));
        return out;
    }

    template <class F>
    static std::int32_t abortCode(F f) {
        try {
            f();
        } catch (const CompileAbort& abort) {
            return abort.code;
        }
        return 0;
    }

    CountingHost host;
    CompilerSession* session = nullptr;
};

// A refused tryHostAllocate leaves the session's error code alone.
TEST_F(SessionTest, TryHostAllocateReportsRefusalOnly) {
    host.failAllocation = host.allocations + 1;
    EXPECT_EQ(session->tryHostAllocate(64), nullptr);
    EXPECT_EQ(session->errorCode(), COMPILE_OK);
    void* block = session->tryHostAllocate(64);
    ASSERT_NE(block, nullptr);
    session->hostFree(block);
}

// Outside a compile the marks have no record to write, but they still
// refuse register numbers outside the maps with the matching error.
TEST_F(SessionTest, SessionMarksCheckTheirBounds) {
    EXPECT_EQ(session->currentShaderInfo(1), nullptr);
    session->markFloatConstantUsed(3);
    EXPECT_EQ(abortCode([&] { session->markFloatConstantUsed(256); }),
              COMPILE_ERROR_FLOAT_CONSTANT_INDEX);
    EXPECT_EQ(abortCode([&] { session->markIntConstantUsed(-1); }),
              COMPILE_ERROR_INT_CONSTANT_INDEX);
    EXPECT_EQ(abortCode([&] { session->markBoolConstantUsed(1000); }),
              COMPILE_ERROR_BOOL_CONSTANT_INDEX);
    EXPECT_EQ(abortCode([&] { session->markRelativeConstantBase(256); }),
              COMPILE_ERROR_FLOAT_CONSTANT_INDEX);
    session->markSpecialRegister(true, 255);
    EXPECT_EQ(abortCode([&] { session->markSpecialRegister(true, 256); }),
              COMPILE_ERROR_INT_CONSTANT_INDEX);
}

// Every check of the session ends the attempt with its own reason beside
// the code; the session keeps the reason of the last abort.
TEST_F(SessionTest, ChecksNameTheirReason) {
    struct Case {
        const char* name;
        void (*fail)(CompilerSession&);
        std::int32_t code;
        const char* reason;
    };
    const Case cases[] = {
        {"float map", [](CompilerSession& s) { s.markFloatConstantUsed(256); },
         COMPILE_ERROR_FLOAT_CONSTANT_INDEX, "float constant outside the map"},
        {"int map", [](CompilerSession& s) { s.markIntConstantUsed(-1); },
         COMPILE_ERROR_INT_CONSTANT_INDEX, "integer constant outside the map"},
        {"bool map", [](CompilerSession& s) { s.markBoolConstantUsed(1000); },
         COMPILE_ERROR_BOOL_CONSTANT_INDEX, "boolean constant outside the map"},
        {"relative base", [](CompilerSession& s) { s.markRelativeConstantBase(256); },
         COMPILE_ERROR_FLOAT_CONSTANT_INDEX, "relative constant base outside the map"},
        {"special register", [](CompilerSession& s) { s.markSpecialRegister(true, 256); },
         COMPILE_ERROR_INT_CONSTANT_INDEX, "special register outside the map, no record"},
        {"stage slot", [](CompilerSession& s) { s.allocateStageBlock(16, STAGE_SLOTS); },
         COMPILE_ERROR_INDEX_LIMIT, "stage number beyond the stage slots"},
        {"pool number", [](CompilerSession& s) { s.poolAllocate(3, 16); },
         COMPILE_ERROR_OUT_OF_MEMORY, "pool request out of range"},
        // Last: the session is left without a target.
        {"no holder",
         [](CompilerSession& s) {
             s.selectTarget(1);
             s.selectStageTarget(0);
         },
         COMPILE_ERROR_UNSUPPORTED_TARGET, "stage target without a target holder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail(*session);
            ADD_FAILURE() << "no abort";
        } catch (const CompileAbort& abort) {
            EXPECT_EQ(abort.code, c.code);
            ASSERT_NE(abort.reason, nullptr);
            EXPECT_STREQ(abort.reason, c.reason);
        }
        EXPECT_EQ(session->errorCode(), c.code);
        EXPECT_STREQ(session->abortReason(), c.reason);
    }
}

// A stream too short for the IL header is refused before the first attempt,
// with its own reason.
TEST_F(SessionTest, ShortStreamIsRefusedWithItsReason) {
    const std::uint32_t tokens[1] = {0};
    const std::uint32_t flags[2] = {0, 0};
    PixelShaderInfo record{};
    EXPECT_EQ(session->compile(&record.info, tokens, 1, flags, nullptr),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    EXPECT_STREQ(session->abortReason(), "IL stream shorter than its header");
}

TEST_F(SessionTest, DefaultOptionSetAndOptionsInForce) {
    session->setDefaultOptions();
    EXPECT_EQ(rawOptions(), defaultOptions());
    // The Varrow target permits 0-56, 58, 74, 90, 116, 117, 121 and 125.
    // clang-format off
    EXPECT_EQ(optionsInForce(),
              range({{1, 1},   {3, 3},   {5, 9},   {11, 12},  {14, 14},  {16, 17},  {19, 21},
                     {23, 23}, {25, 30}, {32, 49}, {53, 54},  {58, 58},  {74, 74},  {90, 90},
                     {116, 117}, {121, 121}, {125, 125}}));
    // clang-format on
    EXPECT_EQ(session->level(), 1);
    EXPECT_EQ(session->allocationSkip(), 0);
    EXPECT_FALSE(session->isOptionEnabled(OPTION_FORWARD_INPUT_SCALING))
        << "forward input scaling is off by default";
}

// Options 57, 133 and 149-151 are not written by the defaults; every other
// option is, those that share a byte with a kept one included.
TEST_F(SessionTest, DefaultsKeepTheUnwrittenOptions) {
    const std::set<std::uint32_t> kept = {57u, 133u, 149u, 150u, 151u};
    const std::set<std::uint32_t> defaults = defaultOptions();
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "kept options set" : "kept options cleared");
        // Every option turned away from its default, the kept ones to `on`.
        for (std::uint32_t n = 0; n < OPTION_COUNT; ++n)
            session->setOptionBit(n, kept.count(n) ? on : defaults.count(n) == 0);
        session->setDefaultOptions();
        std::set<std::uint32_t> expected = defaults;
        for (std::uint32_t n : kept) {
            if (on)
                expected.insert(n);
            else
                expected.erase(n);
        }
        EXPECT_EQ(rawOptions(), expected);
    }
    EXPECT_FALSE(session->optionBit(152)) << "beyond the option bits";
}

TEST_F(SessionTest, LimitsAndSettings) {
    session->setDefaultOptions();
    for (std::uint32_t i = 0; i < LIMIT_COUNT; ++i) {
        std::int32_t expected = 0x7fffffff;
        if (i == 14) expected = 64;
        if (i == 31) expected = 32;
        if (i == 32 || i == 35) expected = 4;
        EXPECT_EQ(session->limit(i), expected) << i;
    }
    EXPECT_TRUE(session->settingEquals(0, 1));
    EXPECT_TRUE(session->settingEquals(1, 0));
    EXPECT_FALSE(session->settingEquals(2, 0));
    EXPECT_FALSE(session->isConservativeFolding());
}

// Each caller flag alone, applied over the defaults.
TEST_F(SessionTest, CallerFlagsMapOntoOptions) {
    struct Case {
        std::uint32_t flag;
        std::vector<std::uint32_t> set, cleared;
        std::int32_t level;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {5, {100}, {}, 1},   {6, {101}, {}, 1},  {7, {102}, {}, 1},  {8, {103}, {}, 1},
        {9, {}, {76}, 1},    {11, {}, {67}, 1},  {12, {75}, {}, 1},  {13, {104}, {}, 1},
        {14, {105}, {}, 1},  {15, {89}, {}, 1},  {16, {}, {91, 32}, 0},
        {17, {91, 32}, {}, 0}, {18, {91, 32}, {}, 1}, {19, {91, 32}, {}, 2},
        {20, {91, 32}, {}, 3}, {22, {}, {83}, 1}, {23, {}, {54}, 1}, {24, {}, {48, 27}, 1},
        {25, {}, {11, 26, 36, 37, 69, 71, 79, 48}, 1},
        {28, {99}, {}, 1},   {29, {95}, {}, 1},  {30, {96}, {}, 1},  {31, {4}, {}, 1},
        {32, {107}, {}, 1},  {33, {108}, {}, 1}, {34, {50}, {}, 1},  {35, {51}, {}, 1},
        {36, {}, {45}, 1},   {37, {}, {46}, 1},  {38, {62}, {}, 1},  {39, {}, {86}, 1},
        {40, {80}, {}, 1},   {41, {18}, {}, 1},  {42, {}, {5}, 1},   {43, {134}, {}, 1},
        {44, {135}, {}, 1},  {45, {136}, {}, 1}, {46, {137}, {}, 1}, {47, {138}, {}, 1},
        {48, {2}, {}, 1},    {49, {31}, {}, 1},  {50, {140}, {}, 1}, {51, {141}, {}, 1},
        {52, {142}, {}, 1},  {53, {143}, {}, 1}, {54, {145}, {}, 1}, {55, {146}, {}, 1},
        {56, {147}, {}, 1},  {57, {148}, {}, 1},
        // Flags without an effect.
        {0, {}, {}, 1}, {1, {}, {}, 1}, {2, {}, {}, 1}, {3, {}, {}, 1}, {4, {}, {}, 1},
        {10, {}, {}, 1}, {21, {}, {}, 1}, {26, {}, {}, 1}, {27, {}, {}, 1},
    };
    // clang-format on
    session->setDefaultOptions();
    const std::set<std::uint32_t> defaults = rawOptions();
    for (const Case& c : cases) {
        session->setDefaultOptions();
        std::uint32_t flags[2] = {0, 0};
        flags[c.flag / 32] |= 1u << (c.flag % 32);
        session->applyCallerFlags(flags);
        std::set<std::uint32_t> expected = defaults;
        for (std::uint32_t n : c.set) expected.insert(n);
        for (std::uint32_t n : c.cleared) expected.erase(n);
        EXPECT_EQ(rawOptions(), expected) << "flag " << c.flag;
        EXPECT_EQ(session->level(), c.level) << "flag " << c.flag;
    }
}

// Flags are visited in order, so a later flag wins over an earlier one.
TEST_F(SessionTest, LaterCallerFlagsWin) {
    session->setDefaultOptions();
    std::uint32_t flags[2] = {(1u << 16) | (1u << 19), 0};
    session->applyCallerFlags(flags);
    EXPECT_TRUE(session->optionBit(91));
    EXPECT_TRUE(session->optionBit(32));
    EXPECT_EQ(session->level(), 2);
    EXPECT_TRUE(session->settingEquals(0, 2));
}

// The retry policy, code by code, from the switches of the default options.
class RetryTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        session->setDefaultOptions();
        policy().session = session;
        policy().attemptCount = 0;
        policy().init();
    }
    RetryPolicy& policy() { return session->retry(); }
    // Runs update and answers whether a retry was requested.
    bool update(std::int32_t code) {
        policy().update(code);
        return policy().retryRequested != 0;
    }
};

TEST_F(RetryTest, SwitchesAreSeededFromTheOptionsInForce) {
    EXPECT_EQ(policy().s1, 0);  // option 50 off
    EXPECT_EQ(policy().s2, 0);  // option 51 off
    EXPECT_EQ(policy().s3, 1);  // option 5 on
    EXPECT_EQ(policy().s4, 1);
    EXPECT_EQ(policy().s5, 0);  // option 109 not permitted
    EXPECT_EQ(policy().s6, 1);  // option 52 off
    EXPECT_EQ(policy().s7, 0);  // option 110 not permitted
    EXPECT_EQ(policy().unrollBudget, 512u);
}

TEST_F(RetryTest, RegisterAllocationFailures) {
    policy().s2 = 1;
    ASSERT_TRUE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().s1, 1);
    EXPECT_EQ(policy().s2, 0);
    EXPECT_EQ(policy().attemptCount, 1u);
    policy().c1 = 40;
    policy().c2 = 3;
    ASSERT_TRUE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().unrollBudget, 39u);
    EXPECT_EQ(policy().c1, 0u) << "a retry clears the counters";
    EXPECT_EQ(policy().c2, 0u);
    ASSERT_TRUE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().s3, 0);
    EXPECT_FALSE(update(COMPILE_ERROR_REGISTER_ALLOCATION)) << "Varrow lacks flag 0x8000";
    EXPECT_EQ(policy().attemptCount, 3u);
}

TEST_F(RetryTest, RegisterAllocationWithInputSpillingTarget) {
    session->target()->flags |= TARGET_FLAG_INPUT_SPILLING;
    policy().s1 = 1;
    policy().s3 = 0;
    policy().s6 = 0;
    ASSERT_TRUE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().s5, 1);
    ASSERT_TRUE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().s6, 1);
    EXPECT_FALSE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
}

TEST_F(RetryTest, ProgramTooLongAndConstantsExhausted) {
    policy().c1 = 7;
    ASSERT_TRUE(update(COMPILE_ERROR_PROGRAM_TOO_LONG));
    EXPECT_EQ(policy().unrollBudget, 6u);
    ASSERT_TRUE(update(COMPILE_ERROR_PROGRAM_TOO_LONG));
    EXPECT_EQ(policy().s3, 0);
    EXPECT_FALSE(update(COMPILE_ERROR_PROGRAM_TOO_LONG));

    ASSERT_TRUE(update(COMPILE_ERROR_CONSTANTS_EXHAUSTED));
    EXPECT_EQ(policy().s4, 0);
    EXPECT_FALSE(update(COMPILE_ERROR_CONSTANTS_EXHAUSTED));
}

TEST_F(RetryTest, SuccessfulAttempts) {
    EXPECT_FALSE(update(COMPILE_OK)) << "C2 = 0 ends at once";
    policy().c2 = 1;
    policy().c1 = 5;
    ASSERT_TRUE(update(COMPILE_OK));
    EXPECT_EQ(policy().s1, 1);
    EXPECT_EQ(policy().s2, 0);
    EXPECT_EQ(policy().s3, 0);
    EXPECT_EQ(policy().s7, 0);
    EXPECT_EQ(policy().unrollBudget, 0u);
    // All switches settled and C1 = 0: no further attempt.
    policy().c2 = 1;
    EXPECT_FALSE(update(COMPILE_OK));
}

TEST_F(RetryTest, OtherCodesNeverRetry) {
    for (std::int32_t code : {COMPILE_ERROR_TARGET_COUNT_LIMIT, COMPILE_ERROR_OUT_OF_MEMORY,
                              COMPILE_ERROR_INDEX_LIMIT, COMPILE_ERROR_NESTING_TOO_DEEP,
                              COMPILE_ERROR_BOOL_CONSTANT_INDEX, COMPILE_ERROR_FLOAT_CONSTANT_INDEX,
                              COMPILE_ERROR_INT_CONSTANT_INDEX, COMPILE_ERROR_SCHEDULE_LIMIT,
                              COMPILE_ERROR_UNSUPPORTED_TARGET, COMPILE_ERROR_UNSUPPORTED_OPCODE,
                              COMPILE_ERROR_TARGET_SPECIFIC, COMPILE_ERROR_RELATIVE_ADDRESSING,
                              COMPILE_ERROR_NO_POSITION_EXPORT, COMPILE_ERROR_NO_THREAD_ID_INPUT,
                              COMPILE_ERROR_TRANSLATOR_18, COMPILE_ERROR_TRANSLATOR_19,
                              COMPILE_ERROR_SCRATCH_REGISTERS, COMPILE_ERROR_TRANSLATOR_21})
        EXPECT_FALSE(update(code)) << code;
}

// Decision: at most 32 attempts in all. The 31st attempt (count 30) may
// still ask for one more; the 32nd (count 31) may not.
TEST_F(RetryTest, AttemptLimitBoundary) {
    policy().s1 = 1;
    policy().attemptCount = 30;
    policy().c1 = 2;
    ASSERT_TRUE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().attemptCount, 31u);
    policy().c1 = 2;
    EXPECT_FALSE(update(COMPILE_ERROR_REGISTER_ALLOCATION));
    EXPECT_EQ(policy().attemptCount, 31u);
}

// Session creation and target selection keep the host balanced; selecting
// a target twice frees the first holder.
TEST_F(SessionTest, SelectTargetReplacesTheHolder) {
    zel::TargetHolder* first = session->targetHolder();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(session->target(), first->vertexTarget);
    EXPECT_EQ(session->targetHost().currentTarget(), session->target());
    session->selectTarget(0);
    ASSERT_NE(session->target(), nullptr);
    EXPECT_EQ(session->target(), session->targetHolder()->vertexTarget);
    session->selectTarget(1);
    EXPECT_EQ(session->target(), nullptr);
    EXPECT_EQ(session->targetHolder(), nullptr);
    EXPECT_FALSE(session->isOptionEnabled(OPTION_RECORD_CONSTANT_DEFINITIONS))
        << "no target permits nothing";
}

// Before the instance selects the GPU, the session's first target is a
// Varrow target without the completeness flag: it answers option and flag
// queries (so the defaults are vetoed exactly as later), and the session
// refuses to compile with it.
TEST(SessionInitialTarget, AnswersQueriesAndNeverCompiles) {
    CountingHost host;
    CompilerSession* session = newSession(host);
    ASSERT_EQ(session->errorCode(), COMPILE_OK);
    ASSERT_NE(session->target(), nullptr);
    EXPECT_EQ(session->targetHolder(), nullptr);
    EXPECT_FALSE(session->target()->isComplete());
    EXPECT_EQ(session->target()->flags, zel::VARROW_TARGET_FLAGS);
    EXPECT_TRUE(session->isOptionEnabled(OPTION_GROUP_INPUT_FETCHES));
    EXPECT_TRUE(session->optionBit(65));
    EXPECT_FALSE(session->isOptionEnabled(OPTION_COMBINE_ADD_WITH_MOVE));
    std::vector<std::uint32_t> il = ilProgram(1);
    PixelShaderInfo record{};
    const std::uint32_t flags[2] = {0, 0};
    EXPECT_EQ(session->compile(&record.info, il.data(), static_cast<std::uint32_t>(il.size()),
                               flags, nullptr),
              COMPILE_ERROR_UNSUPPORTED_TARGET);
    // A stream too short for its header is refused before it is read.
    EXPECT_EQ(session->compile(&record.info, il.data(), 1, flags, nullptr),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    EXPECT_EQ(session->compile(&record.info, nullptr, 2, flags, nullptr),
              COMPILE_ERROR_UNSUPPORTED_OPCODE);
    deleteSession(host, session);
    EXPECT_TRUE(host.balanced());
}

}  // namespace
