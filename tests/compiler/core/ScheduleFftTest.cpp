// The driver's fixed-function programs through the scheduler inside the
// real compile: before the scheduling step the test records every block's
// dependences and runs the program on a table of inputs; after it, every
// dependence must hold with its latency, every cycle must be one issue
// group of the model, registers must be consistent, the IR verifier must
// pass and the program must compute the same outputs. The scheduler's
// options are switched on and off one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contracts/compiler/ShaderInfo.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/Session.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrVerifier.h"
#include "tests/compiler/backend/ScheduleChecker.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/fftprograms/FftPrograms.h"

using namespace zel;

namespace {

struct Observed {
    std::vector<CapturedEdge> edges;
    InterpretedRows before;
    bool scheduled = false;
    ScheduleCheck check;
    std::string meaning;  // empty when the outputs stayed the same
    std::string verifier;
    uint32_t verifierProblems = 0;
};

void observe(void* user, PipelineStepId step, CompilerSession& session) {
    auto* seen = static_cast<Observed*>(user);
    IrProgram* program = session.program();
    IrContext* ctx = session.irContext();
    TargetDescription* target = session.target();
    if (program == nullptr || ctx == nullptr || target == nullptr) return;
    if (step == PIPELINE_STEP_SCHEDULE_PROGRAM) {
        seen->edges = captureDependences(*program, *ctx, *target);
        seen->before = interpretRows(*program, *ctx);
    } else if (step == PIPELINE_STEP_LEAVE_SSA && !seen->scheduled) {
        seen->scheduled = true;
        seen->check = checkSchedule(*program, *ctx, *target, seen->edges);
        seen->meaning = compareRows(seen->before, interpretRows(*program, *ctx));
        IrTextSink sink{
            [](void* text, const char* line) { *static_cast<std::string*>(text) += line; },
            &seen->verifier};
        seen->verifierProblems = static_cast<uint32_t>(verifyProgram(*program, sink));
    }
}

struct Totals {
    int32_t programs = 0;
    int32_t edges = 0;
    int32_t coIssued = 0;
};

// Compiles every case with the options of `options` switched to `on`.
Totals scheduleEach(const std::vector<iltest::FftProgramCase>& cases,
                    const std::vector<uint32_t>& options, bool on) {
    Totals totals;
    CountingHost host;
    CompilerHostDesc desc = hostDescriptor(host);
    static const int token = 0;
    CompilerInstance* instance = compilerCreate(&desc, &token, 0x10001);
    EXPECT_NE(instance, nullptr);
    if (instance == nullptr) return totals;
    for (uint32_t option : options) instance->session->setOptionBit(option, on);
    for (const iltest::FftProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen;
        instance->session->setStepObserver(observe, &seen);
        auto record = newShaderRecord();
        compileTokens(instance, c.tokens, *record);
        EXPECT_TRUE(seen.scheduled) << "error " << instance->session->errorCode();
        for (const std::string& problem : seen.check.problems) ADD_FAILURE() << problem;
        EXPECT_EQ(seen.meaning, "");
        EXPECT_EQ(seen.verifierProblems, 0u) << seen.verifier;
        ++totals.programs;
        totals.edges += seen.check.edgesChecked;
        totals.coIssued += seen.check.coIssuedCycles;
    }
    EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
    EXPECT_TRUE(host.balanced());
    return totals;
}

std::vector<iltest::FftProgramCase> allCases() {
    std::vector<iltest::FftProgramCase> cases = iltest::vertexProgramCases();
    for (const iltest::FftProgramCase& c : iltest::pixelProgramCases()) cases.push_back(c);
    cases.push_back(iltest::largestVertexProgram());
    return cases;
}

TEST(ScheduleFftPrograms, DefaultOptionsKeepDependencesGroupsRegistersAndMeaning) {
    const Totals totals = scheduleEach(allCases(), {}, true);
    EXPECT_GT(totals.edges, 500);
    EXPECT_GT(totals.coIssued, 50);
}

// Each scheduler option off on its own: free reordering (45), register
// binding (46), partial-write chains (47), scalar splits (48), either-unit
// issue (49), and the restricted-fetch marks of pixel programs (74).
TEST(ScheduleFftPrograms, EachSchedulerOptionOffStillSchedulesSoundly) {
    for (uint32_t option : {45u, 46u, 47u, 48u, 49u, 74u}) {
        SCOPED_TRACE("option " + std::to_string(option) + " off");
        const Totals totals = scheduleEach(allCases(), {option}, false);
        EXPECT_GT(totals.programs, 30);
    }
}

}  // namespace
