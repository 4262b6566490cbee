// The compile's attempt loop and pass pipeline. Test-only passes replace
// the pipeline's steps, record the order they run in and raise chosen codes
// at chosen attempts; the cases follow the retry policy through whole
// compiles and check the interface's result codes, the options each step
// sees, pool releases between steps and the caller's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <string>
#include <map>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "compiler/backend/TargetHolder.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/MemoryPool.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/core/Session.h"
#include "compiler/core/SessionIrContext.h"
#include "contracts/compiler/ShaderInfo.h"
#include "tests/compiler/core/TestHost.h"
#include "tools/ilasm/IlAssembler.h"
#include "compiler/ir/CompileOptions.h"

using namespace zel;

namespace {

struct ScriptedFailure {
    std::uint32_t attempt;
    PipelineStepId step;
    std::int32_t code;
    std::uint32_t c1 = 0;  // raised in the retry policy before the abort
    std::uint32_t c2 = 0;
    const char* reason = "scripted failure";
};

struct SwitchState {
    std::uint8_t s1, s2, s3, s4, s5, s6, s7;
    std::uint32_t unrollBudget;
};

// What the scripted passes do and what they saw.
struct Script {
    std::vector<ScriptedFailure> failures;
    // c2 raised by the assembly of these attempts (a successful attempt then
    // asks the policy for another one).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> assemblyC2;
    // Runs at the first step of every attempt, after the options are set.
    void (*atAttemptStart)(CompilerSession&) = nullptr;
    // Appends one float-list entry during every attempt.
    bool appendConstant = false;
    bool assemble = true;

    std::vector<std::pair<std::uint32_t, PipelineStepId>> trace;
    std::vector<SwitchState> switchesPerAttempt;
    std::vector<std::int32_t> levelPerAttempt;
    std::vector<bool> pool2EmptyAfterBuild;
    std::vector<bool> reclaimPerAttempt;
};

Script* script = nullptr;

// The scratch pool is emptied after the steps that use it but may keep its
// first chunk for the next step: empty means no chunk, or only that chunk
// with nothing handed out.
bool handsNothingOut(const MemoryPool& pool) {
    const PoolChunkHeader* chunk = pool.chunks();
    return chunk == nullptr || (chunk->next == nullptr &&
                                pool.bumpPointer() == reinterpret_cast<const std::uint8_t*>(chunk) +
                                                          MemoryPool::CHUNK_HEADER_BYTES);
}

template <PipelineStepId id>
void scriptedStep(PipelineContext& context) {
    CompilerSession& session = context.session;
    RetryPolicy& policy = session.retry();
    std::uint32_t attempt = policy.attemptCount;
    script->trace.emplace_back(attempt, id);
    if (id == PIPELINE_STEP_INIT_OPCODE_TABLE) {
        if (script->atAttemptStart) script->atAttemptStart(session);
        script->levelPerAttempt.push_back(session.level());
        script->reclaimPerAttempt.push_back(
            session.pool(0).reclaims() && session.pool(1).reclaims() && session.pool(2).reclaims());
    }
    if (id == PIPELINE_STEP_BUILD_FROM_IL) {
        session.pool(2).alloc(
            OPTION_REMAP_USED_COMPONENTS);  // scratch that the pipeline must release
        script->switchesPerAttempt.push_back({policy.s1, policy.s2, policy.s3, policy.s4, policy.s5,
                                              policy.s6, policy.s7, policy.unrollBudget});
        if (script->appendConstant)
            session.currentOutput()->addFloatConstant(3, 0x3f800000, 0, true);
    }
    if (id == PIPELINE_STEP_RUN_SSA_PASSES)
        script->pool2EmptyAfterBuild.push_back(handsNothingOut(session.pool(2)));
    for (const ScriptedFailure& failure : script->failures) {
        if (failure.attempt == attempt && failure.step == id) {
            policy.c1 += failure.c1;
            policy.c2 += failure.c2;
            session.abort(failure.code, failure.reason);
        }
    }
    if (id == PIPELINE_STEP_ASSEMBLE_MICROCODE && script->assemble) {
        for (auto [a, c2] : script->assemblyC2)
            if (a == attempt) policy.c2 += c2;
        static int microcode;
        *context.assemblyResult = &microcode;
        policy.update(COMPILE_OK);
        if (policy.retryRequested) session.abort(COMPILE_RETRY, "scripted retry after success");
    }
}

template <std::size_t... I>
PipelineStepTable makeScriptedTable(std::index_sequence<I...>) {
    return PipelineStepTable{{PipelineStep{pipelineStepName(static_cast<PipelineStepId>(I)),
                                           scriptedStep<static_cast<PipelineStepId>(I)>}...}};
}

const PipelineStepTable SCRIPTED_TABLE =
    makeScriptedTable(std::make_index_sequence<PIPELINE_STEP_COUNT>());

void recordStep(void* user, PipelineStepId step, CompilerSession&) {
    static_cast<std::vector<PipelineStepId>*>(user)->push_back(step);
}

// Records the program flags as each step starts.
struct FlagTrace {
    std::vector<std::pair<PipelineStepId, std::uint32_t>> flags;
    bool programDuringBuild = false;
};
void recordFlags(void* user, PipelineStepId step, CompilerSession& session) {
    auto* trace = static_cast<FlagTrace*>(user);
    if (step == PIPELINE_STEP_BUILD_FROM_IL)
        trace->programDuringBuild = session.program() != nullptr && session.irContext() != nullptr;
    if (session.program()) trace->flags.emplace_back(step, session.program()->flags);
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        CompilerHostDesc desc = hostDescriptor(host);
        static const int token = 0;
        instance = compilerCreate(&desc, &token, 0x10001);
        ASSERT_NE(instance, nullptr);
        script = &scripted;
        record = std::make_unique<AnyRecord>();
        info = &record->pixel;
        info->info.listCapacity[CONSTANT_LIST_FLOAT] = 256;
        info->info.listEntries[CONSTANT_LIST_FLOAT] = floatList;
    }
    void TearDown() override {
        script = nullptr;
        EXPECT_EQ(compilerDestroy(instance), COMPILE_RESULT_OK);
        EXPECT_TRUE(host.balanced()) << host.live.size() << " blocks left";
    }
    std::int32_t compile(std::uint32_t shaderType = 1, std::uint32_t flags0 = 0) {
        tokens = ilProgram(shaderType);
        input = CompileInput{};
        input.tokens = tokens.data();
        input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
        input.callerFlags[0] = flags0;
        std::map<void*, std::uint32_t> before = host.live;
        std::int32_t result = compilerCompile(instance, &input, &info->info);
        for (const auto& [block, size] : host.live)
            EXPECT_TRUE(before.count(block))
                << "a block of " << size << " bytes outlived the compile";
        return result;
    }
    void useScript() { instance->session->setPipelineSteps(&SCRIPTED_TABLE); }
    std::uint32_t attempts() const {
        return scripted.trace.empty() ? 0 : scripted.trace.back().first + 1;
    }
    std::vector<PipelineStepId> stepsOfAttempt(std::uint32_t attempt) const {
        std::vector<PipelineStepId> out;
        for (auto [a, step] : scripted.trace)
            if (a == attempt) out.push_back(step);
        return out;
    }

    CountingHost host;
    CompilerInstance* instance = nullptr;
    Script scripted;
    std::vector<std::uint32_t> tokens;
    CompileInput input{};
    // Room for the record of any shader kind the tests compile.
    struct AnyRecord {
        AnyRecord() : vertex{} {}
        union {
            PixelShaderInfo pixel;
            VertexShaderInfo vertex;
        };
    };
    std::unique_ptr<AnyRecord> record;
    PixelShaderInfo* info = nullptr;
    ShaderConstantEntry floatList[256]{};
};

using S = PipelineStepId;

// The steps a stage runs with the default options on the Varrow target, in
// order (pixel program: no needed-instruction marking; options 22, 24, 64
// and 65 are off or not permitted).
const std::vector<PipelineStepId> DEFAULT_PIXEL_STEPS = {
    PIPELINE_STEP_INIT_OPCODE_TABLE,
    PIPELINE_STEP_CREATE_PROGRAM,
    PIPELINE_STEP_CREATE_READER,
    PIPELINE_STEP_BEGIN_ATTEMPTS,
    PIPELINE_STEP_RESET_STAGE_STATE,
    PIPELINE_STEP_BUILD_FROM_IL,
    PIPELINE_STEP_DESTROY_READER,
    PIPELINE_STEP_RUN_SSA_PASSES,
    PIPELINE_STEP_SPLIT_PER_COMPONENT,
    PIPELINE_STEP_ANALYSE_USED_COMPONENTS,
    PIPELINE_STEP_SET_PROGRAM_FLAGS,
    PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH,
    PIPELINE_STEP_ASSIGN_DRIVER_CONSTANT_SLOTS,
    PIPELINE_STEP_SET_PROGRAM_FLAGS,
    PIPELINE_STEP_MARK_COLOR_ALPHA_SOURCES,
    PIPELINE_STEP_OPTIMISE_CONTROL_FLOW,
    PIPELINE_STEP_SIMPLIFY_MEMORY_EXPORT_CHAINS,
    PIPELINE_STEP_SIMPLIFY_CONTROL_FLOW,
    PIPELINE_STEP_LOWER_EXPORTS,
    PIPELINE_STEP_SCHEDULE_PROGRAM,
    PIPELINE_STEP_LEAVE_SSA,
    PIPELINE_STEP_ALLOCATE_REGISTERS,
    PIPELINE_STEP_ASSIGN_LITERAL_SLOTS,
    PIPELINE_STEP_SET_PROGRAM_FLAGS,
    PIPELINE_STEP_RUN_TARGET_BLOCK_REWRITE,
    PIPELINE_STEP_RUN_TARGET_PRE_ASSEMBLY,
    PIPELINE_STEP_INSERT_BARRIER_BLOCK,
    PIPELINE_STEP_ASSEMBLE_MICROCODE,
    PIPELINE_STEP_WRITE_PROGRAM_SUMMARY,
    PIPELINE_STEP_EXPORT_SHADER_INFO,
    PIPELINE_STEP_DESTROY_PROGRAM,
};

// With the compiler's own table the IL program runs through every step and
// the stage is assembled into the record; nothing leaks.
TEST_F(PipelineTest, DefaultPipelineRunsEveryStepAndAssembles) {
    std::vector<PipelineStepId> seen;
    instance->session->setStepObserver(recordStep, &seen);
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(seen, DEFAULT_PIXEL_STEPS);
    EXPECT_EQ(instance->session->errorCode(), COMPILE_OK);
    EXPECT_EQ(info->info.shaderKind, SHADER_KIND_PIXEL);
    EXPECT_GT(info->info.microcodeSize, 0u);
    EXPECT_EQ(info->info.microcodeSize % 12, 0u);
    for (std::uint32_t id = 0; id < PIPELINE_STEP_COUNT; ++id)
        EXPECT_EQ(defaultPipelineSteps().steps[id].name,
                  pipelineStepName(static_cast<PipelineStepId>(id)));
}

// Pool 0 serves nothing a plain compile makes: the request and the stage's
// assembly result are the session's own records, so the pool never asks
// the host for a chunk, and the result the assembly left is the session's
// record for the stage with the microcode the output record got.
struct PoolZeroTrace {
    std::uint32_t stepsWithPoolZeroChunk = 0;
    std::uint32_t steps = 0;
    const StageMicrocode* result = nullptr;
    std::uint32_t resultWords = 0;
    bool resultIsSessionRecord = false;
};
void recordPoolZero(void* user, PipelineStepId step, CompilerSession& session) {
    auto* trace = static_cast<PoolZeroTrace*>(user);
    ++trace->steps;
    if (session.pool(0).chunks() != nullptr) ++trace->stepsWithPoolZeroChunk;
    if (step != PIPELINE_STEP_WRITE_PROGRAM_SUMMARY) return;
    trace->result = static_cast<const StageMicrocode*>(*session.stageAssemblyResult(0));
    trace->resultIsSessionRecord = trace->result == session.stageMicrocodeRecord(0);
    if (trace->result) trace->resultWords = trace->result->wordCount;
}

TEST_F(PipelineTest, PlainCompileTakesNoChunkForPoolZero) {
    PoolZeroTrace trace;
    instance->session->setStepObserver(recordPoolZero, &trace);
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(trace.steps, DEFAULT_PIXEL_STEPS.size());
    EXPECT_EQ(trace.stepsWithPoolZeroChunk, 0u);
    ASSERT_NE(trace.result, nullptr);
    EXPECT_TRUE(trace.resultIsSessionRecord);
    EXPECT_GT(trace.resultWords, 0u);
    EXPECT_EQ(info->info.microcodeSize, trace.resultWords * 4);
    EXPECT_GT(instance->session->peakPoolBytes(), 0u);
}

// The default pipeline builds a program object of the record's kind and
// sets and clears its flags between the steps: use lists (0x40) from the
// dependency-depth step on, 0x10000 before colour-alpha marking, 0x4000
// after register allocation.
TEST_F(PipelineTest, DefaultPipelineSetsProgramFlags) {
    FlagTrace trace;
    instance->session->setStepObserver(recordFlags, &trace);
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_TRUE(trace.programDuringBuild);
    auto flagsAt = [&](PipelineStepId step) {
        for (auto [s, f] : trace.flags)
            if (s == step) return f;
        return 0xffffffffu;
    };
    EXPECT_EQ(flagsAt(PIPELINE_STEP_RUN_SSA_PASSES) & (0x40 | 0x10000 | 0x4000), 0u);
    EXPECT_EQ(flagsAt(PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH) & 0x40, 0x40u);
    EXPECT_EQ(flagsAt(PIPELINE_STEP_MARK_COLOR_ALPHA_SOURCES) & 0x10000, 0x10000u);
    EXPECT_EQ(flagsAt(PIPELINE_STEP_ALLOCATE_REGISTERS) & 0x4000, 0u);
    EXPECT_EQ(flagsAt(PIPELINE_STEP_RUN_TARGET_BLOCK_REWRITE) & 0x4000, 0x4000u);
    // Option 34 is on: the pass group keeps the use lists and drops them at
    // its end.
    EXPECT_EQ(flagsAt(PIPELINE_STEP_OPTIMISE_CONTROL_FLOW) & 0x40, 0x40u);
    EXPECT_EQ(flagsAt(PIPELINE_STEP_DESTROY_PROGRAM) & 0x40, 0u);
    EXPECT_EQ(instance->session->irContext(), nullptr) << "only during an attempt";
}

// The debug switch verifies and dumps the program after every step through
// the host's print callback; without the switch nothing is printed.
std::string* printed = nullptr;
void collectPrint(void*, const char*, const char* format, std::va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, arguments);
    if (printed) *printed += text;
}

TEST_F(PipelineTest, DebugSwitchDumpsAfterEverySteps) {
    std::string text;
    printed = &text;
    // A second instance whose host has a print callback.
    CountingHost printingHost;
    CompilerHostDesc desc = hostDescriptor(printingHost);
    desc.debugPrint = collectPrint;
    static const int token = 0;
    CompilerInstance* debugged = compilerCreate(&desc, &token, 0);
    ASSERT_NE(debugged, nullptr);
    tokens = ilProgram(1);
    input = CompileInput{};
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
    EXPECT_EQ(compilerCompile(debugged, &input, &info->info), COMPILE_RESULT_OK);
    EXPECT_TRUE(text.empty());
    debugged->session->setDebugVerify(true);
    EXPECT_EQ(compilerCompile(debugged, &input, &info->info), COMPILE_RESULT_OK);
    EXPECT_NE(text.find("after createProgram:"), std::string::npos) << text.substr(0, 200);
    EXPECT_NE(text.find("after lowerExports:"), std::string::npos);
    EXPECT_NE(text.find("after exportShaderInfo:"), std::string::npos);
    EXPECT_EQ(text.find("after destroyProgram:"), std::string::npos) << "nothing left to dump";
    compilerDestroy(debugged);
    EXPECT_TRUE(printingHost.balanced());
    printed = nullptr;
}

// Under the debug switch an abort is printed beside the dumps: the step it
// ended (the pipeline itself for the checks between steps), its code and
// its reason.
TEST_F(PipelineTest, DebugSwitchPrintsTheAbortWithItsReason) {
    std::string text;
    printed = &text;
    CountingHost printingHost;
    CompilerHostDesc desc = hostDescriptor(printingHost);
    desc.debugPrint = collectPrint;
    static const int token = 0;
    CompilerInstance* debugged = compilerCreate(&desc, &token, 0);
    ASSERT_NE(debugged, nullptr);
    debugged->session->setDebugVerify(true);
    auto compileTokens = [&](std::vector<std::uint32_t> program) {
        text.clear();
        tokens = std::move(program);
        input = CompileInput{};
        input.tokens = tokens.data();
        input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
        return compilerCompile(debugged, &input, &info->info);
    };
    auto line = [](const char* where, std::int32_t code, const char* reason) {
        return std::string("abort in ") + where + ": code " + std::to_string(code) + ": " + reason +
               "\n";
    };

    // The default pipeline dumps every step and no abort.
    EXPECT_EQ(compileTokens(ilProgram(1)), COMPILE_RESULT_OK);
    EXPECT_NE(text.find("after exportShaderInfo:"), std::string::npos);
    EXPECT_EQ(text.find("abort in"), std::string::npos)
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);

    // A float constant beyond the pixel programs' limit ends the build.
    EXPECT_EQ(compileTokens(iltest::assembleIl("ps\nmov ec0, c230\nend")),
              COMPILE_RESULT_FLOAT_CONSTANT_INDEX);
    EXPECT_NE(text.find("after createProgram:"), std::string::npos);
    EXPECT_NE(text.find(line("buildFromIl", COMPILE_ERROR_FLOAT_CONSTANT_INDEX,
                             "C register beyond the float constant limit")),
              std::string::npos)
        << text;

    // A step's own abort names the step.
    scripted.failures = {{0, PIPELINE_STEP_LOWER_EXPORTS, COMPILE_ERROR_UNSUPPORTED_OPCODE, 0, 0,
                          "export lowering refused"}};
    debugged->session->setPipelineSteps(&SCRIPTED_TABLE);
    EXPECT_EQ(compileTokens(ilProgram(1)), COMPILE_RESULT_UNSUPPORTED_OPCODE);
    EXPECT_NE(text.find(line("lowerExports", COMPILE_ERROR_UNSUPPORTED_OPCODE,
                             "export lowering refused")),
              std::string::npos)
        << text;

    // Without the switch nothing is printed.
    debugged->session->setDebugVerify(false);
    EXPECT_EQ(compileTokens(ilProgram(1)), COMPILE_RESULT_UNSUPPORTED_OPCODE);
    EXPECT_TRUE(text.empty());
    compilerDestroy(debugged);
    EXPECT_TRUE(printingHost.balanced());
    printed = nullptr;
}

TEST_F(PipelineTest, VertexProgramsMarkNeededInstructions) {
    std::vector<PipelineStepId> seen;
    instance->session->setStepObserver(recordStep, &seen);
    for (std::uint32_t type : {0u, 1u, 4u, 5u}) {
        seen.clear();
        compile(type);
        bool marked = std::find(seen.begin(), seen.end(), PIPELINE_STEP_MARK_NEEDED_INSTRUCTIONS) !=
                      seen.end();
        EXPECT_EQ(marked, type != 1) << "shader type " << type;
    }
}

// What the target looked like when the program was built.
struct StageTargetSeen {
    bool built = false;
    std::int32_t irFloatLimit = 0;  // through the IR context's view
    std::int32_t firstDriverConstant = 0;
    std::int32_t driverConstantCursor = 0;
    const void* target = nullptr;
};
void recordStageTarget(void* user, PipelineStepId step, CompilerSession& session) {
    if (step != PIPELINE_STEP_BUILD_FROM_IL) return;
    auto* seen = static_cast<StageTargetSeen*>(user);
    seen->built = true;
    seen->irFloatLimit = session.irContext()->target->floatConstantLimit();
    seen->firstDriverConstant = session.target()->firstDriverConstantSlot;
    seen->driverConstantCursor = session.target()->driverConstantCursor;
    seen->target = session.target();
}

// The IL header's program type selects the holder's target and its
// configuration before the program is built, and the IR context answers
// from that target: types 0, 4 and 5 the vertex configuration, 1 the pixel
// one; every other type fails the compile before anything is built, and the
// next compile of a valid type is not affected.
TEST_F(PipelineTest, ProgramTypeSelectsTheTarget) {
    struct Case {
        std::uint32_t type;
        std::int32_t result;
        std::int32_t floatLimit, firstDriverConstant, cursor;
    };
    const Case cases[] = {
        {0, COMPILE_RESULT_OK, 256, 3, 3},
        {1, COMPILE_RESULT_OK, 224, 17, 30},
        {2, COMPILE_RESULT_UNSUPPORTED_TARGET, 0, 0, 0},
        {3, COMPILE_RESULT_UNSUPPORTED_TARGET, 0, 0, 0},
        {4, COMPILE_RESULT_OK, 256, 3, 3},
        {5, COMPILE_RESULT_OK, 256, 3, 3},
        {6, COMPILE_RESULT_UNSUPPORTED_TARGET, 0, 0, 0},
        {255, COMPILE_RESULT_UNSUPPORTED_TARGET, 0, 0, 0},
        {1, COMPILE_RESULT_OK, 224, 17, 30},
    };
    for (const Case& c : cases) {
        StageTargetSeen seen;
        instance->session->setStepObserver(recordStageTarget, &seen);
        EXPECT_EQ(compile(c.type), c.result) << "type " << c.type;
        EXPECT_EQ(seen.built, c.floatLimit != 0) << "type " << c.type;
        if (!seen.built) {
            EXPECT_EQ(instance->session->errorCode(), COMPILE_ERROR_UNSUPPORTED_TARGET);
            continue;
        }
        EXPECT_EQ(seen.irFloatLimit, c.floatLimit) << "type " << c.type;
        EXPECT_EQ(seen.firstDriverConstant, c.firstDriverConstant) << "type " << c.type;
        EXPECT_EQ(seen.driverConstantCursor, c.cursor) << "type " << c.type;
        EXPECT_EQ(seen.target, instance->session->targetHolder()->vertexTarget);
    }
    EXPECT_NE(instance->session->target(), nullptr) << "a refused type keeps the target";
}

// A pass may ask the target's host for memory and cope with a refusal;
// the refusal leaves the session's error state alone, so the compile still
// succeeds (and the attempt is not retried).
TEST_F(PipelineTest, RefusedTargetAllocationLeavesTheCompileSucceeding) {
    useScript();
    scripted.atAttemptStart = [](CompilerSession& session) {
        auto* counting = static_cast<CountingHost*>(session.hostUserData());
        counting->failAllocation = counting->allocations + 1;
        EXPECT_EQ(session.targetHost().hostAllocate(48), nullptr);
        counting->failAllocation = 0;
        EXPECT_EQ(session.errorCode(), COMPILE_OK);
        void* block = session.targetHost().hostAllocate(48);
        EXPECT_NE(block, nullptr);
        session.targetHost().hostFree(block);
    };
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(instance->session->errorCode(), COMPILE_OK);
    EXPECT_EQ(attempts(), 1u);
}

TEST_F(PipelineTest, SuccessfulCompileWritesKindAndTarget) {
    useScript();
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_EQ(stepsOfAttempt(0), DEFAULT_PIXEL_STEPS);
    EXPECT_EQ(info->info.shaderKind, SHADER_KIND_PIXEL);
    EXPECT_EQ(info->info.targetId, COMPILER_TARGET_VARROW);
    EXPECT_EQ(scripted.pool2EmptyAfterBuild, std::vector<bool>{true});
    EXPECT_EQ(instance->session->compileInput(), nullptr) << "only during a compile";
    EXPECT_EQ(scripted.reclaimPerAttempt, std::vector<bool>{true}) << "option 53 is on";
    EXPECT_GT(instance->session->peakPoolBytes(), 0u);
}

// Retry sequences: codes raised at chosen attempts, the switches each
// attempt ran with, and the result the interface reports.
TEST_F(PipelineTest, RetrySequences) {
    struct Case {
        const char* name;
        std::vector<ScriptedFailure> failures;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> assemblyC2;
        std::uint32_t attempts;
        std::int32_t result;
        std::vector<std::uint8_t> s1, s3, s4;
    };
    const S alloc = PIPELINE_STEP_ALLOCATE_REGISTERS;
    const S assemble = PIPELINE_STEP_ASSEMBLE_MICROCODE;
    const S lower = PIPELINE_STEP_LOWER_EXPORTS;
    const std::vector<Case> cases = {
        {"register allocation error then success",
         {{0, alloc, COMPILE_ERROR_REGISTER_ALLOCATION}},
         {},
         2,
         COMPILE_RESULT_OK,
         {0, 1},
         {1, 1},
         {1, 1}},
        {"register allocation error until the switches run out",
         {{0, alloc, COMPILE_ERROR_REGISTER_ALLOCATION},
          {1, alloc, COMPILE_ERROR_REGISTER_ALLOCATION},
          {2, alloc, COMPILE_ERROR_REGISTER_ALLOCATION}},
         {},
         3,
         COMPILE_RESULT_REGISTER_ALLOCATION,
         {0, 1, 1},
         {1, 1, 0},
         {1, 1, 1}},
        {"program too long twice",
         {{0, assemble, COMPILE_ERROR_PROGRAM_TOO_LONG},
          {1, assemble, COMPILE_ERROR_PROGRAM_TOO_LONG}},
         {},
         2,
         COMPILE_RESULT_FAILED,
         {0, 0},
         {1, 0},
         {1, 1}},
        {"constants exhausted twice",
         {{0, lower, COMPILE_ERROR_CONSTANTS_EXHAUSTED},
          {1, lower, COMPILE_ERROR_CONSTANTS_EXHAUSTED}},
         {},
         2,
         COMPILE_RESULT_FAILED,
         {0, 0},
         {1, 1},
         {1, 0}},
        {"constants exhausted once",
         {{0, lower, COMPILE_ERROR_CONSTANTS_EXHAUSTED}},
         {},
         2,
         COMPILE_RESULT_OK,
         {0, 0},
         {1, 1},
         {1, 0}},
        {"out of memory never retries",
         {{0, alloc, COMPILE_ERROR_OUT_OF_MEMORY}},
         {},
         1,
         COMPILE_RESULT_OUT_OF_MEMORY,
         {0},
         {1},
         {1}},
        {"an internal fault never retries and is a plain failure",
         {{0, lower, COMPILE_ERROR_INTERNAL}},
         {},
         1,
         COMPILE_RESULT_FAILED,
         {0},
         {1},
         {1}},
        {"unsupported opcode never retries",
         {{0, lower, COMPILE_ERROR_UNSUPPORTED_OPCODE}},
         {},
         1,
         COMPILE_RESULT_UNSUPPORTED_OPCODE,
         {0},
         {1},
         {1}},
        {"success with c2 asks for one more attempt (COMPILE_RETRY)",
         {},
         {{0, 1}},
         2,
         COMPILE_RESULT_OK,
         {0, 1},
         {1, 0},
         {1, 1}},
        {"COMPILE_RETRY then a register allocation error with every switch settled",
         {{1, alloc, COMPILE_ERROR_REGISTER_ALLOCATION}},
         {{0, 1}},
         2,
         COMPILE_RESULT_REGISTER_ALLOCATION,
         {0, 1},
         {1, 0},
         {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted = Script{};
        scripted.failures = c.failures;
        scripted.assemblyC2 = c.assemblyC2;
        useScript();
        EXPECT_EQ(compile(1), c.result);
        ASSERT_EQ(attempts(), c.attempts);
        ASSERT_EQ(scripted.switchesPerAttempt.size(), c.attempts);
        for (std::uint32_t a = 0; a < c.attempts; ++a) {
            EXPECT_EQ(scripted.switchesPerAttempt[a].s1, c.s1[a]) << "attempt " << a;
            EXPECT_EQ(scripted.switchesPerAttempt[a].s3, c.s3[a]) << "attempt " << a;
            EXPECT_EQ(scripted.switchesPerAttempt[a].s4, c.s4[a]) << "attempt " << a;
        }
        // Every attempt ran the stage from its start.
        for (std::uint32_t a = 0; a < c.attempts; ++a)
            EXPECT_EQ(stepsOfAttempt(a).front(), PIPELINE_STEP_INIT_OPCODE_TABLE);
    }
}

// The success-with-c2 retry sets S1, clears S2, S3, S7 and the unroll
// budget for the next attempt.
TEST_F(PipelineTest, RetryAfterSuccessChangesTheSwitches) {
    scripted.assemblyC2 = {{0, 2}};
    useScript();
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    ASSERT_EQ(scripted.switchesPerAttempt.size(), 2u);
    const SwitchState& second = scripted.switchesPerAttempt[1];
    EXPECT_EQ(second.s1, 1);
    EXPECT_EQ(second.s2, 0);
    EXPECT_EQ(second.s3, 0);
    EXPECT_EQ(second.s7, 0);
    EXPECT_EQ(second.unrollBudget, 0u);
    EXPECT_EQ(scripted.switchesPerAttempt[0].unrollBudget, 512u);
}

// Decision on the attempt limit: an error that keeps asking for a retry
// (COMPILE_ERROR_REGISTER_ALLOCATION with a growing unrolled size) runs
// exactly 32 attempts and the
// last attempt's code stands.
TEST_F(PipelineTest, AttemptLimitStopsAfterThirtyTwoAttempts) {
    for (std::uint32_t a = 0; a < 40; ++a)
        scripted.failures.push_back(
            {a, PIPELINE_STEP_ALLOCATE_REGISTERS, COMPILE_ERROR_REGISTER_ALLOCATION, 100, 0});
    useScript();
    EXPECT_EQ(compile(1), COMPILE_RESULT_REGISTER_ALLOCATION);
    EXPECT_EQ(attempts(), 32u);
    EXPECT_EQ(scripted.switchesPerAttempt[2].unrollBudget, 99u);
}

// The host running out of memory inside an attempt ends the compile with
// out-of-memory at once and gives every block back.
TEST_F(PipelineTest, HostExhaustionEndsTheCompile) {
    useScript();
    scripted.failures.push_back(
        {0, PIPELINE_STEP_ALLOCATE_REGISTERS, COMPILE_ERROR_REGISTER_ALLOCATION});
    scripted.atAttemptStart = [](CompilerSession& session) {
        // The host refuses from the next block on, inside the first
        // attempt: the new chunk pool 1 needs for this block.
        auto* counting = static_cast<CountingHost*>(session.hostUserData());
        counting->failFrom = counting->allocations + 1;
        session.pool(1).alloc(20000);
    };
    EXPECT_EQ(compile(1), COMPILE_RESULT_OUT_OF_MEMORY);
    host.failFrom = 0;
    EXPECT_EQ(attempts(), 1u);
}

// The veto is the holder's target's permission map: once the target
// permits option 65, its set bit runs the step, and the IR's option test
// agrees with the session's.
TEST_F(PipelineTest, TheTargetsPermissionsDecideTheVeto) {
    useScript();
    scripted.atAttemptStart = [](CompilerSession& session) {
        session.setOptionBit(OPTION_COMBINE_ADD_WITH_MOVE, true);
        for (std::uint32_t n = 0; n < OPTION_COUNT; ++n)
            ASSERT_EQ(session.isOptionEnabled(n),
                      session.optionBit(n) && session.target()->isOptionPermitted(n))
                << n;
    };
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
    auto runs = [&](PipelineStepId id) {
        std::vector<PipelineStepId> steps = stepsOfAttempt(0);
        return std::count(steps.begin(), steps.end(), id);
    };
    EXPECT_EQ(runs(PIPELINE_STEP_COMBINE_ADD_WITH_MOVE), 0);

    instance->session->targetHolder()->vertexTarget->permitOption(OPTION_COMBINE_ADD_WITH_MOVE);
    scripted = Script{};
    scripted.atAttemptStart = [](CompilerSession& session) {
        session.setOptionBit(OPTION_COMBINE_ADD_WITH_MOVE, true);
        IrContext probe;
        bindIrContext(probe, session, session.currentIrTarget());
        EXPECT_TRUE(probe.isOptionEnabled(OPTION_COMBINE_ADD_WITH_MOVE));
        EXPECT_FALSE(probe.isOptionEnabled(OPTION_REMAP_USED_COMPONENTS));
    };
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(runs(PIPELINE_STEP_COMBINE_ADD_WITH_MOVE), 1);
}

// While a step runs, the IR context answers option questions from what the
// session noted at the step's start: the session's own answers, option
// numbers beyond the options included; a bit changed during the step is
// answered as the session answers it, never from the note.
TEST_F(PipelineTest, StepOptionQuestionsAnswerAsTheSession) {
    useScript();
    // The first compile binds the session's context; the second asks it.
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
    scripted = Script{};
    scripted.atAttemptStart = [](CompilerSession& session) {
        ASSERT_NE(session.irContext(), nullptr);
        const IrContext& ctx = *session.irContext();
        ASSERT_TRUE(ctx.optionMaskValid);
        EXPECT_FALSE(ctx.isOptionEnabled(-1));
        for (int n = 0; n < 300; ++n)
            ASSERT_EQ(ctx.isOptionEnabled(n),
                      n < static_cast<int>(OPTION_COUNT) &&
                          session.isOptionEnabled(static_cast<std::uint32_t>(n)))
                << n;
        const bool was = session.optionBit(40);  // every target permits 0-56
        session.setOptionBit(40, !was);
        EXPECT_EQ(ctx.isOptionEnabled(40), !was);
        session.setOptionBit(40, was);
        EXPECT_EQ(ctx.isOptionEnabled(40), was);
    };
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
}

// The note of the options in force outlives a step while nothing changes
// them: between steps and from one compile to the next the context answers
// every option as the session does. Option 40 is turned over before one
// step of the first compile; the next compile starts from the defaults.
TEST_F(PipelineTest, OptionNoteFollowsTheSessionAcrossStepsAndCompiles) {
    struct Seen {
        std::uint32_t steps = 0;
        std::uint32_t mismatches = 0;
        bool flip = true;
    } seen;
    auto observe = [](void* user, PipelineStepId id, CompilerSession& session) {
        auto& s = *static_cast<Seen*>(user);
        ++s.steps;
        // A context not bound yet (the first step of the session's first
        // compile) answers every option off.
        const IrContext* ctx = session.irContext();
        if (ctx != nullptr && ctx->host == &session) {
            for (std::uint32_t n = 0; n < OPTION_COUNT; ++n)
                if (ctx->isOptionEnabled(static_cast<int>(n)) != session.isOptionEnabled(n))
                    ++s.mismatches;
        }
        if (s.flip && id == PIPELINE_STEP_LOWER_EXPORTS)
            session.setOptionBit(40, !session.optionBit(40));
    };
    instance->session->setStepObserver(observe, &seen);
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
    seen.flip = false;
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
    instance->session->setStepObserver(nullptr, nullptr);
    EXPECT_GT(seen.steps, 2 * 20u);
    EXPECT_EQ(seen.mismatches, 0u);
}

// Options a step sees: caller flags apply at every attempt; a vetoed option
// (OPTION_REMAP_USED_COMPONENTS, 65) never runs its step even when its bit is set; option 24 runs the
// vector packing group in its order; the allocation-skip setting skips
// leaving SSA and register allocation.
TEST_F(PipelineTest, OptionGatesAndSettings) {
    useScript();
    scripted.atAttemptStart = [](CompilerSession& session) {
        session.setOptionBit(OPTION_REMAP_USED_COMPONENTS, true);
        session.setOptionBit(OPTION_COMBINE_ADD_WITH_MOVE, true);
        session.setOptionBit(OPTION_VECTOR_PACKING, true);
        session.setOptionBit(OPTION_FORWARD_INPUT_SCALING, true);
        session.setAllocationSkip(1);
    };
    EXPECT_EQ(compile(1, 1u << 19), COMPILE_RESULT_OK);
    EXPECT_EQ(scripted.levelPerAttempt, std::vector<std::int32_t>{2});
    std::vector<PipelineStepId> steps = stepsOfAttempt(0);
    auto count = [&](PipelineStepId id) { return std::count(steps.begin(), steps.end(), id); };
    EXPECT_EQ(count(PIPELINE_STEP_REMAP_USED_COMPONENTS), 0);
    EXPECT_EQ(count(PIPELINE_STEP_COMBINE_ADD_WITH_MOVE), 0);
    EXPECT_EQ(count(PIPELINE_STEP_FORWARD_INPUT_SCALING), 1);
    EXPECT_EQ(count(PIPELINE_STEP_LEAVE_SSA), 0);
    EXPECT_EQ(count(PIPELINE_STEP_ALLOCATE_REGISTERS), 0);
    auto packing = std::find(steps.begin(), steps.end(), PIPELINE_STEP_SIMPLIFY_CONTROL_FLOW);
    ASSERT_NE(packing, steps.end());
    std::vector<PipelineStepId> group(packing + 1, packing + 6);
    EXPECT_EQ(group, (std::vector<PipelineStepId>{
                         PIPELINE_STEP_ANALYSE_USED_COMPONENTS, PIPELINE_STEP_SET_PROGRAM_FLAGS,
                         PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH,
                         PIPELINE_STEP_PACK_VECTOR_INSTRUCTIONS, PIPELINE_STEP_SET_PROGRAM_FLAGS}));
}

TEST_F(PipelineTest, ClearingOption53LeavesPoolsWithoutReclaim) {
    useScript();
    scripted.atAttemptStart = nullptr;
    // Caller flag 23 clears option 54, not 53: reclaim stays on.
    EXPECT_EQ(compile(1, 1u << 23), COMPILE_RESULT_OK);
    EXPECT_EQ(scripted.reclaimPerAttempt, std::vector<bool>{true});
}

// Every attempt starts from the caller's record, so a retried compile does
// not add its constants twice; a failed compile leaves the record as it was.
TEST_F(PipelineTest, RetriesAndFailuresStartFromTheCallersRecord) {
    useScript();
    scripted.appendConstant = true;
    scripted.failures = {{0, PIPELINE_STEP_ALLOCATE_REGISTERS, COMPILE_ERROR_REGISTER_ALLOCATION}};
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(info->info.listCount[CONSTANT_LIST_FLOAT], 1u);
    EXPECT_EQ(floatList[0].registerNumber, 3);

    scripted = Script{};
    scripted.appendConstant = true;
    scripted.failures = {{0, PIPELINE_STEP_LOWER_EXPORTS, COMPILE_ERROR_UNSUPPORTED_OPCODE}};
    info->info.listCount[CONSTANT_LIST_FLOAT] = 0;
    info->info.shaderKind = 9;
    info->tail.killFlag = 77;
    EXPECT_EQ(compile(1), COMPILE_RESULT_UNSUPPORTED_OPCODE);
    EXPECT_EQ(info->info.listCount[CONSTANT_LIST_FLOAT], 0u);
    EXPECT_EQ(info->info.shaderKind, 9);
    EXPECT_EQ(info->tail.killFlag, 77u);
}

// The real pipeline writes the record's microcode at its export step; an
// abort after that step leaves the caller's record as it came in, every
// microcode word included (those the export overwrote and those past
// them), and an attempt retried after the export ends with the record a
// compile without the retry leaves.
TEST_F(PipelineTest, AnAbortAfterTheExportRestoresTheCallersMicrocode) {
    struct AbortAfterExport {
        std::int32_t code;
        bool once;
        bool done = false;
    };
    auto abortAtDestroy = [](void* user, PipelineStepId id, CompilerSession& session) {
        auto& a = *static_cast<AbortAfterExport*>(user);
        if (id != PIPELINE_STEP_DESTROY_PROGRAM || (a.once && a.done)) return;
        a.done = true;
        session.abort(a.code, "abort after the export");
    };
    auto pattern = [&] {
        for (std::size_t w = 0; w < std::size(info->info.microcode); ++w)
            info->info.microcode[w] = 0xA5000000u + static_cast<std::uint32_t>(w);
        info->info.microcodeSize = 0x1234;
    };
    auto recordBytes = [&] {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(info);
        return std::vector<std::uint8_t>(bytes, bytes + sizeof(PixelShaderInfo));
    };

    pattern();
    ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
    ASSERT_GT(info->info.microcodeSize, 0u);
    ASSERT_NE(info->info.microcode[0], 0xA5000000u);
    const std::vector<std::uint8_t> compiled = recordBytes();

    *record = AnyRecord{};
    info->info.listCapacity[CONSTANT_LIST_FLOAT] = 256;
    info->info.listEntries[CONSTANT_LIST_FLOAT] = floatList;
    pattern();
    const std::vector<std::uint8_t> before = recordBytes();
    AbortAfterExport failing{COMPILE_ERROR_UNSUPPORTED_OPCODE, false};
    instance->session->setStepObserver(abortAtDestroy, &failing);
    EXPECT_EQ(compile(1), COMPILE_RESULT_UNSUPPORTED_OPCODE);
    EXPECT_TRUE(recordBytes() == before);

    AbortAfterExport retried{COMPILE_ERROR_REGISTER_ALLOCATION, true};
    instance->session->setStepObserver(abortAtDestroy, &retried);
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    instance->session->setStepObserver(nullptr, nullptr);
    EXPECT_TRUE(retried.done);
    EXPECT_TRUE(recordBytes() == compiled);
}

// The entries of the record's inline constant table are written by the
// emitter only, appended after those the caller listed: an abort after the
// export leaves every entry as the caller had it (those the emitter wrote
// and those past them), and an attempt retried after the export ends with
// the record a compile without the retry leaves.
TEST_F(PipelineTest, AnAbortAfterTheExportRestoresTheCallersInlineConstants) {
    auto abortAtDestroy = [](void* user, PipelineStepId id, CompilerSession& session) {
        auto& remaining = *static_cast<std::int32_t*>(user);
        if (id != PIPELINE_STEP_DESTROY_PROGRAM || remaining == 0) return;
        if (remaining > 0) --remaining;
        session.abort(COMPILE_ERROR_REGISTER_ALLOCATION, "abort after the export");
    };
    InlineConstantTable& table = info->tail.inlineConstants;
    auto pattern = [&](std::uint32_t listed) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(table.entries);
        for (std::size_t b = 0; b < sizeof table.entries; ++b)
            bytes[b] = static_cast<std::uint8_t>(0x5A ^ (b * 7));
        table.count = listed;
    };
    auto recordBytes = [&] {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(info);
        return std::vector<std::uint8_t>(bytes, bytes + sizeof(PixelShaderInfo));
    };
    // A caller that listed nothing and one that listed three entries: the
    // compile appends after them either way.
    for (std::uint32_t listed : {0u, 3u}) {
        *record = AnyRecord{};
        info->info.listCapacity[CONSTANT_LIST_FLOAT] = 256;
        info->info.listEntries[CONSTANT_LIST_FLOAT] = floatList;
        pattern(listed);
        ASSERT_EQ(compile(1), COMPILE_RESULT_OK);
        ASSERT_GT(table.count, listed) << "the program lists no inline constant";
        const std::vector<std::uint8_t> compiled = recordBytes();

        *record = AnyRecord{};
        info->info.listCapacity[CONSTANT_LIST_FLOAT] = 256;
        info->info.listEntries[CONSTANT_LIST_FLOAT] = floatList;
        pattern(listed);
        const std::vector<std::uint8_t> before = recordBytes();
        // Every attempt aborts: the policy gives up after its retries.
        std::int32_t always = -1;
        instance->session->setStepObserver(abortAtDestroy, &always);
        EXPECT_NE(compile(1), COMPILE_RESULT_OK);
        EXPECT_TRUE(recordBytes() == before) << listed;

        std::int32_t once = 1;
        instance->session->setStepObserver(abortAtDestroy, &once);
        EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
        instance->session->setStepObserver(nullptr, nullptr);
        EXPECT_EQ(once, 0);
        EXPECT_TRUE(recordBytes() == compiled) << listed;
    }
}

// The session hands out ids and temporaries per stage; a new attempt starts
// them again.
TEST_F(PipelineTest, StageCountersRestartEveryAttempt) {
    static std::vector<std::uint32_t> firstIds;
    firstIds.clear();
    useScript();
    scripted.failures = {{0, PIPELINE_STEP_ALLOCATE_REGISTERS, COMPILE_ERROR_REGISTER_ALLOCATION}};
    scripted.atAttemptStart = [](CompilerSession& session) {
        firstIds.push_back(session.instructionIdCounter());
        session.nextInstructionId();
        session.nextTemporary();
    };
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    EXPECT_EQ(firstIds, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(instance->session->nextTemporary(), -1);
}

// The session's counters and the IR context's are one: an instruction the
// IR creates takes the id the session would hand out next, and the
// session's temporaries continue the IR's.
struct SharedCounters {
    std::int32_t irId = -1;
    std::uint32_t sessionIdBefore = 0, sessionIdAfter = 0;
    std::int32_t irTemporary = 0, sessionTemporary = 0;
};
void checkSharedCounters(void* user, PipelineStepId step, CompilerSession& session) {
    if (step != PIPELINE_STEP_BUILD_FROM_IL) return;
    auto* seen = static_cast<SharedCounters*>(user);
    IrContext& context = *session.irContext();
    seen->sessionIdBefore = session.instructionIdCounter();
    seen->irId = IrInstruction::create(OP_ADD_V, context)->id;
    seen->sessionIdAfter = session.nextInstructionId();
    seen->irTemporary = context.nextTemporaryNumber();
    seen->sessionTemporary = session.nextTemporary();
}

TEST_F(PipelineTest, SessionAndIrShareTheStageCounters) {
    SharedCounters seen;
    instance->session->setStepObserver(checkSharedCounters, &seen);
    compile(1);
    EXPECT_EQ(seen.irId, static_cast<std::int32_t>(seen.sessionIdBefore));
    EXPECT_EQ(seen.sessionIdAfter, seen.sessionIdBefore + 1);
    EXPECT_EQ(seen.irTemporary, -1);
    EXPECT_EQ(seen.sessionTemporary, -2);
}

// During a compile the session finds the record by shader kind through the
// instance's slots, and its marks set the record's maps.
TEST_F(PipelineTest, KindSlotsAndMarksDuringACompile) {
    static std::vector<ShaderInfo*> slots;
    slots.clear();
    useScript();
    scripted.atAttemptStart = [](CompilerSession& session) {
        for (std::int32_t kind : {0, 1, 2, 3, 4, 5, 6, -1})
            slots.push_back(session.currentShaderInfo(kind));
        session.markFloatConstantUsed(255);
        session.markIntConstantUsed(31);
        session.markBoolConstantUsed(0);
        session.markRelativeConstantBase(OPTION_REMAP_USED_COMPONENTS);
        session.markSpecialRegister(false, 9);
    };
    EXPECT_EQ(compile(1), COMPILE_RESULT_OK);
    ShaderInfo* record = &info->info;
    EXPECT_EQ(slots, (std::vector<ShaderInfo*>{record, record, record, record, record, record,
                                               nullptr, nullptr}));
    EXPECT_TRUE(ShaderInfo::testBit(record->floatConstantMap, 255));
    EXPECT_TRUE(ShaderInfo::testBit(record->intConstantMap, 31));
    EXPECT_TRUE(ShaderInfo::testBit(record->boolConstantMap, 0));
    EXPECT_TRUE(ShaderInfo::testBit(record->relativeBaseMap, 64));
    EXPECT_FALSE(ShaderInfo::testBit(record->floatConstantMap, 254));
    EXPECT_TRUE(ShaderInfo::testBit(record->loopRegisterMap, 9));
    EXPECT_EQ(record->specialRegisterMarkCount, 1u);

    // A mark outside the map fails the compile and leaves the record as it was.
    scripted = Script{};
    std::memset(record->floatConstantMap, 0, sizeof(record->floatConstantMap));
    scripted.atAttemptStart = [](CompilerSession& session) {
        session.markFloatConstantUsed(1);
        session.markFloatConstantUsed(256);
    };
    EXPECT_EQ(compile(1), COMPILE_RESULT_FLOAT_CONSTANT_INDEX);
    EXPECT_FALSE(ShaderInfo::testBit(record->floatConstantMap, 1));
}

// --- The IL front end inside the compile ------------------------------------

namespace frontend {

// What the pipeline looked like around the program build.
struct BuildSeen {
    std::vector<PipelineStepId> steps;
    std::uint32_t builds = 0;
    std::vector<bool> readerInScratch;  // pool 2 holds memory once the reader exists
    std::vector<bool> scratchEmptyAfterBuild;
    std::string dump;  // the program right after the build
    std::uint32_t problemsAfterBuild = 0;
    std::uint32_t usedResources = 0;  // the record's marks right after the build
    std::uint32_t usedSamplers = 0;
};

void appendText(void* user, const char* text) { *static_cast<std::string*>(user) += text; }

void observeBuild(void* user, PipelineStepId step, CompilerSession& session) {
    auto* seen = static_cast<BuildSeen*>(user);
    seen->steps.push_back(step);
    if (step == PIPELINE_STEP_BEGIN_ATTEMPTS || step == PIPELINE_STEP_RESET_STAGE_STATE)
        if (seen->readerInScratch.size() <= seen->builds)
            seen->readerInScratch.push_back(!handsNothingOut(session.pool(2)));
    if (step == PIPELINE_STEP_DESTROY_READER) {
        ++seen->builds;
        seen->dump.clear();
        dumpProgram(*session.program(), IrTextSink{appendText, &seen->dump});
        seen->problemsAfterBuild = session.debugVerifyProblems();
        seen->usedResources = session.currentOutput()->usedResourceMap[0];
        seen->usedSamplers = session.currentOutput()->samplerBits;
    }
    if (step == PIPELINE_STEP_RUN_SSA_PASSES)
        seen->scratchEmptyAfterBuild.push_back(handsNothingOut(session.pool(2)));
}

bool contains(const std::vector<PipelineStepId>& steps, PipelineStepId step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

}  // namespace frontend

class FrontEndPipelineTest : public PipelineTest {
protected:
    // Compiles IL text over exactly its tokens with the debug switch on.
    std::int32_t compileIl(const std::string& text, std::uint32_t capacityCut = 0) {
        tokens = iltest::assembleIl(text);
        input.tokens = tokens.data();
        input.tokenCapacity = static_cast<std::uint32_t>(tokens.size()) - capacityCut;
        instance->session->setDebugVerify(true);
        instance->session->setStepObserver(frontend::observeBuild, &seen);
        std::memcpy(static_cast<void*>(&before), &record->pixel, sizeof(before));
        return compilerCompile(instance, &input, &info->info);
    }
    bool recordUnchanged() const {
        return std::memcmp(&before, &record->pixel, sizeof(before)) == 0;
    }
    frontend::BuildSeen seen;
    PixelShaderInfo before;
};

// A real program goes through the reader and the program build inside the
// compile and on to the later steps; the verifier (debug switch) finds the
// built program well formed, the reader's scratch is gone before the SSA
// passes, and the stage is assembled.
TEST_F(FrontEndPipelineTest, RealProgramsAreBuiltAndReachTheLaterSteps) {
    struct Case {
        const char* text;
        const char* exportLine;  // a line the built program's dump holds
    };
    const Case cases[] = {
        {"ps\nmov r0, in0\nmul ec0, r0, c2\nend", "EXPORT EC0.xyzw"},
        {"ps\nmov r1, in1\nend", "EXPORT EC0.xyzw"},  // the default colour export
        {"vs\nmov r0, v0\nmov ep0.xy, r0\nmov in0, v1\nend", "EXPORT EP0.xyzw"},
        // A loop: microcode assembly leaves the loop header's loop
        // instruction last.
        {"ps\nmov r0, in0\nloop i0\nadd r0, r0, c1\nendloop\nmov ec0, r0\nend", "EXPORT EC0.xyzw"},
        {"ps\nmov r0, in0\nloop i0\nbreakc:2 r0, c2\nadd r0, r0, c1\nendloop\nmov ec0, "
         "r0\nend",
         "EXPORT EC0.xyzw"},
        {"ps\nmov r0, in0\nloop i0\ncontinuec:0 c0, in2\nadd r0, r0, c1\nendloop\nmov ec0, "
         "r0\nend",
         "EXPORT EC0.xyzw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        seen = frontend::BuildSeen{};
        EXPECT_EQ(compileIl(c.text), COMPILE_RESULT_OK);
        EXPECT_EQ(seen.builds, 1u);
        EXPECT_TRUE(frontend::contains(seen.steps, PIPELINE_STEP_LOWER_EXPORTS));
        EXPECT_TRUE(frontend::contains(seen.steps, PIPELINE_STEP_EXPORT_SHADER_INFO));
        EXPECT_EQ(seen.problemsAfterBuild, 0u) << seen.dump;
        EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);
        EXPECT_NE(seen.dump.find(c.exportLine), std::string::npos) << seen.dump;
        EXPECT_EQ(seen.readerInScratch, std::vector<bool>{true});
        EXPECT_EQ(seen.scratchEmptyAfterBuild, std::vector<bool>{true});
        EXPECT_GT(info->info.microcodeSize, 0u);
    }
}

// A stand-in for microcode assembly: three words as the stage's result.
const std::uint32_t ASSEMBLED_WORDS[3] = {0x11111111u, 0x22222222u, 0x33333333u};
void assembleThreeWords(PipelineContext& context) {
    static const StageMicrocode microcode = {ASSEMBLED_WORDS, 3};
    *context.assemblyResult = const_cast<StageMicrocode*>(&microcode);
}

// With a stage that assembles, the steps after it write the output record:
// the microcode, the link records of the parameter exports that export
// lowering bound to their slots, and the program words (the vertex
// parameter count). The compile then succeeds.
TEST_F(FrontEndPipelineTest, AssembledStagesWriteTheirRecord) {
    PipelineStepTable table = defaultPipelineSteps();
    table.steps[PIPELINE_STEP_ASSEMBLE_MICROCODE].run = assembleThreeWords;
    instance->session->setPipelineSteps(&table);
    ASSERT_EQ(compileIl("vs\nmov r0, v0\nmov ep0, r0\nmov intex0, v1\nmov intex1, v0\nend"),
              COMPILE_RESULT_OK)
        << instance->session->errorCode();
    const VertexShaderInfo& vertex = record->vertex;
    EXPECT_EQ(vertex.info.microcodeSize, 12u);
    EXPECT_EQ(std::memcmp(vertex.info.microcode, ASSEMBLED_WORDS, sizeof ASSEMBLED_WORDS), 0);
    // EP and the two texture coordinates, in that order; the coordinates
    // take parameter slots 0 and 1.
    ASSERT_EQ(vertex.tail.secondGroupLinkCount, 3u);
    EXPECT_EQ(vertex.info.linkRecordCount, 3u);
    EXPECT_EQ((vertex.tail.secondGroupLinks[1].word0 >> 16) & 0xFFu, 0u);
    EXPECT_EQ((vertex.tail.secondGroupLinks[2].word0 >> 16) & 0xFFu, 1u);
    EXPECT_EQ(vertex.tail.summary[0], 2u) << "parameter slots handed out";
    EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);
}

// Malformed streams end the compile with their error through the
// interface's result code; the reader never reads past the stated capacity
// (a cut stream is malformed even when more tokens follow in memory), the
// record stays as it came and every block goes back to the host (checked
// by the fixture).
TEST_F(FrontEndPipelineTest, MalformedStreamsAnswerTheirCompileError) {
    struct Case {
        const char* name;
        const char* text;
        std::uint32_t cut;
        std::int32_t result;
    };
    const Case cases[] = {
        {"end beyond the capacity", "ps\nmov ec0, in0\nend", 1, COMPILE_RESULT_UNSUPPORTED_OPCODE},
        {"operand beyond the capacity", "ps\nmov ec0, in0\nend", 2,
         COMPILE_RESULT_UNSUPPORTED_OPCODE},
        {"header only", "ps\nend", 1, COMPILE_RESULT_UNSUPPORTED_OPCODE},
        {"opcode beyond the table", "ps\nop400\nend", 0, COMPILE_RESULT_UNSUPPORTED_OPCODE},
        {"else without if", "ps\nelse\nend", 0, COMPILE_RESULT_UNSUPPORTED_OPCODE},
        {"vertex program without position", "vs\nmov r0, v0\nend", 0,
         COMPILE_RESULT_NO_POSITION_EXPORT},
        {"program type without a target", "type 3\nend", 0, COMPILE_RESULT_UNSUPPORTED_TARGET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen = frontend::BuildSeen{};
        std::map<void*, std::uint32_t> live = host.live;
        EXPECT_EQ(compileIl(c.text, c.cut), c.result);
        EXPECT_EQ(seen.builds, 0u) << "the attempt ended inside the front end";
        EXPECT_TRUE(recordUnchanged());
        for (const auto& [block, size] : host.live)
            EXPECT_TRUE(live.count(block))
                << "a block of " << size << " bytes outlived the compile";
    }
}

// Compiles that fail at distinct checks: the interface's result, and the
// code and reason the session keeps.
TEST_F(FrontEndPipelineTest, FailedCompilesKeepTheirReason) {
    struct Case {
        const char* text;
        std::int32_t result;
        std::int32_t code;
        const char* reason;
    };
    const Case cases[] = {
        {"ps\nmov ec0, c230\nend", COMPILE_RESULT_FLOAT_CONSTANT_INDEX,
         COMPILE_ERROR_FLOAT_CONSTANT_INDEX, "C register beyond the float constant limit"},
        {"ps\nmov ec0, i40\nend", COMPILE_RESULT_INT_CONSTANT_INDEX,
         COMPILE_ERROR_INT_CONSTANT_INDEX, "I register beyond the int constant limit"},
        {"ps\nmov ec0, b300\nend", COMPILE_RESULT_BOOL_CONSTANT_INDEX,
         COMPILE_ERROR_BOOL_CONSTANT_INDEX, "B register beyond the bool constant limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        seen = frontend::BuildSeen{};
        EXPECT_EQ(compileIl(c.text), c.result);
        EXPECT_EQ(instance->session->errorCode(), c.code);
        EXPECT_STREQ(instance->session->abortReason(), c.reason);
    }
}

// The caller's constants of the program's side reach the translation: a
// float constant the pixel program reads is declared with the caller's
// values, and the same constant given for the vertex side is not.
TEST_F(FrontEndPipelineTest, CallerConstantsOfTheProgramsSideAreDeclared) {
    static const CallerFloatConstant floats[] = {
        {0, 3, {0x3f800000, 0x40000000, 0x40400000, 0x40800000}},
    };
    input.floatConstants[CALLER_SIDE_PIXEL] = floats;
    input.floatConstantCount[CALLER_SIDE_PIXEL] = 1;
    EXPECT_EQ(compileIl("ps\nmov ec0, c3\nend"), COMPILE_RESULT_OK);
    EXPECT_NE(seen.dump.find("C3.xyzw = (f 1, f 2, f 3, f 4)"), std::string::npos) << seen.dump;

    input.floatConstants[CALLER_SIDE_PIXEL] = nullptr;
    input.floatConstantCount[CALLER_SIDE_PIXEL] = 0;
    input.floatConstants[CALLER_SIDE_VERTEX] = floats;
    input.floatConstantCount[CALLER_SIDE_VERTEX] = 1;
    seen = frontend::BuildSeen{};
    EXPECT_EQ(compileIl("ps\nmov ec0, c3\nend"), COMPILE_RESULT_OK);
    EXPECT_EQ(seen.dump.find("(f 1, f 2, f 3, f 4)"), std::string::npos) << seen.dump;
}

// The program build lets the target declare its built-in constant vectors
// before the translation: K 0, 1 and 2 are literal declarations in ENTRY.
TEST_F(FrontEndPipelineTest, BuildDeclaresTheTargetsBuiltInConstants) {
    EXPECT_EQ(compileIl("ps\nmov ec0, in0\nend"), COMPILE_RESULT_OK);
    EXPECT_EQ(seen.problemsAfterBuild, 0u) << seen.dump;
    EXPECT_NE(seen.dump.find("LITERAL K0.xyzw = (f 0, f 0, f 0, f 0)"), std::string::npos)
        << seen.dump;
    EXPECT_NE(seen.dump.find("LITERAL K1.xyzw"), std::string::npos) << seen.dump;
    EXPECT_NE(seen.dump.find("LITERAL K2.xyzw"), std::string::npos) << seen.dump;
}

// A diamond on a compare of a fetched value becomes a select, and the
// emptied if goes with it: without the control-flow simplification
// (option 42) no if without a condition reaches the back end.
struct FlattenSeen {
    int32_t flattened = -1;
    int ifHeaders = -1;
};

void clearOption42(void* user, PipelineStepId step, CompilerSession& session) {
    if (step == PIPELINE_STEP_INIT_OPCODE_TABLE)
        session.setOptionBit(OPTION_SIMPLIFY_CONTROL_FLOW, false);
    if (step != PIPELINE_STEP_LOWER_EXPORTS || session.irContext() == nullptr) return;
    const IrProgram* program = session.irContext()->program;
    if (program == nullptr) return;
    auto& seen = *static_cast<FlattenSeen*>(user);
    seen.flattened = program->transformCounters[COUNT_DIAMOND_FLATTENED];
    seen.ifHeaders = 0;
    for (const Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b))
        if (b->isIfHeader()) ++seen.ifHeaders;
}

TEST_F(FrontEndPipelineTest, FlattenedDiamondLeavesNoIfBehind) {
    tokens = iltest::assembleIl(
        "ps\ndcl_resource:2|0x0A000000\nsample:2 r1, in0\nifc:1 r1.x, c2.x\nmov r0, in1\n"
        "else\nmov r0, in2\nendif\nmov ec0, r0\nend");
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
    FlattenSeen flatten;
    instance->session->setStepObserver(clearOption42, &flatten);
    EXPECT_EQ(compilerCompile(instance, &input, &info->info), COMPILE_RESULT_OK)
        << instance->session->abortReason();
    EXPECT_EQ(flatten.flattened, 1);
    EXPECT_EQ(flatten.ifHeaders, 0);
}

// The component and packing options the Varrow target never permits (w
// moves 64, add combining 65, computation splits 60 and 62, partial-input
// merging 67, output packing 76, export selection 104 and 105, memory-chain
// forwarding 106) do nothing in a compile even with their bits set: the IR
// sees none of them at any step, their steps do not run and the passes'
// statistics stay 0.
struct VetoSeen {
    std::vector<PipelineStepId> steps;
    std::vector<std::string> leaks;
    int32_t statistics = -1;
};

constexpr std::uint32_t NEVER_PERMITTED_OPTIONS[] = {60, 62, 64, 65, 67, 76, 104, 105, 106};

void setNeverPermittedOptions(void* user, PipelineStepId step, CompilerSession& session) {
    auto& seen = *static_cast<VetoSeen*>(user);
    seen.steps.push_back(step);
    if (step == PIPELINE_STEP_INIT_OPCODE_TABLE)
        for (std::uint32_t n : NEVER_PERMITTED_OPTIONS) session.setOptionBit(n, true);
    const IrContext* ctx = session.irContext();
    if (ctx == nullptr) return;
    for (std::uint32_t n : NEVER_PERMITTED_OPTIONS)
        if (ctx->isOptionEnabled(static_cast<int>(n)))
            seen.leaks.push_back(std::string(pipelineStepName(step)) + ": " + std::to_string(n));
    if (step == PIPELINE_STEP_LOWER_EXPORTS && ctx->program != nullptr)
        seen.statistics = ctx->program->removedMemoryAccessCount + ctx->program->pairedAddCount +
                          ctx->program->removedExportCount;
}

TEST_F(FrontEndPipelineTest, OptionsTheTargetNeverPermitsNeverRun) {
    for (const char* text :
         {"ps\nadd r0, in0, c1\nmov r1.xy, r0.xy\nadd r1.zw, in1, c1\nmov ec0, r1\nend",
          "vs\ndcl_vinput:0 v0\nadd r0, v0, c0\nmov r1.x, r0.x\nadd r1.y, r0.y, c1.y\n"
          "mov ep0, r0\nmov intex0, r1\nend"}) {
        tokens = iltest::assembleIl(text);
        input.tokens = tokens.data();
        input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
        VetoSeen seen;
        instance->session->setStepObserver(setNeverPermittedOptions, &seen);
        ASSERT_EQ(compilerCompile(instance, &input, &info->info), COMPILE_RESULT_OK)
            << text << ": " << instance->session->abortReason();
        EXPECT_TRUE(seen.leaks.empty()) << seen.leaks.front();
        EXPECT_EQ(seen.statistics, 0) << text;
        for (PipelineStepId vetoed :
             {PIPELINE_STEP_REMAP_USED_COMPONENTS, PIPELINE_STEP_COMBINE_ADD_WITH_MOVE})
            EXPECT_EQ(std::count(seen.steps.begin(), seen.steps.end(), vetoed), 0)
                << pipelineStepName(vetoed);
    }
}

// The reader follows the session's inlining switch (retry switch S3,
// seeded from option 5): on by default, a call is read as the subroutine's
// body in place; with option 5 off the program keeps its calls and
// subroutine blocks (a subroutine called twice: the build's own inlining
// takes single calls).
void clearOption5(void* user, PipelineStepId step, CompilerSession& session) {
    if (step == PIPELINE_STEP_INIT_OPCODE_TABLE)
        session.setOptionBit(OPTION_INLINE_SUBROUTINES, false);
    frontend::observeBuild(user, step, session);
}

TEST_F(FrontEndPipelineTest, ReaderFollowsTheInliningSwitch) {
    const char* text = "ps\ncall 1\ncall 1\nmov ec0, r0\nend_main\nlabel 1\nmov r0, in0\nret\nend";
    EXPECT_EQ(compileIl(text), COMPILE_RESULT_OK);
    EXPECT_EQ(seen.dump.find("CALL_BLOCK"), std::string::npos) << seen.dump;
    EXPECT_EQ(seen.dump.find("SUBR_ENTRY"), std::string::npos) << seen.dump;

    seen = frontend::BuildSeen{};
    tokens = iltest::assembleIl(text);
    input.tokens = tokens.data();
    input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
    instance->session->setStepObserver(clearOption5, &seen);
    EXPECT_EQ(compilerCompile(instance, &input, &info->info), COMPILE_RESULT_OK)
        << instance->session->abortReason();
    EXPECT_EQ(seen.builds, 1u);
    EXPECT_NE(seen.dump.find("CALL_BLOCK"), std::string::npos) << seen.dump;
    EXPECT_NE(seen.dump.find("SUBR_ENTRY"), std::string::npos) << seen.dump;
    EXPECT_EQ(instance->session->debugVerifyProblems(), 0u);
}

// Samples go through the target: a resource the compile input masks reads
// zero and marks nothing; any other marks its resource and sampler in the
// record, and assembly its fetch usage. A compile that fails after the
// marks gives them back.
TEST_F(FrontEndPipelineTest, SamplesAskTheTargetAndMarkTheRecord) {
    const char* text = "ps\ndcl_resource:2|0x0A000000\nsample:2 r0, in0\nmov ec0, r0\nend";
    EXPECT_EQ(compileIl(text), COMPILE_RESULT_OK);
    EXPECT_EQ(seen.usedResources, 1u << 2);
    EXPECT_EQ(seen.usedSamplers, 1u << 2);
    EXPECT_NE(seen.dump.find("SAMPLE"), std::string::npos) << seen.dump;
    EXPECT_EQ(info->info.fetchResourceUseCounters[2], 1u);
    EXPECT_EQ(info->info.registerResourceMaps[2][0], 1u << 2);
    for (std::uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(info->info.componentResourceMaps[c][0], 1u << 2) << c;

    // Fresh usage maps, as the driver gives every compile.
    ShaderInfo& out = info->info;
    std::memset(out.usedResourceMap, 0, sizeof out.usedResourceMap);
    out.samplerBits = 0;
    std::memset(out.registerResourceMaps, 0, sizeof out.registerResourceMaps);
    std::memset(out.fetchResourceUseCounters, 0, sizeof out.fetchResourceUseCounters);
    std::memset(out.componentResourceMaps, 0, sizeof out.componentResourceMaps);
    seen = frontend::BuildSeen{};
    input.resourceMask[0] = 1u << 2;
    EXPECT_EQ(compileIl(text), COMPILE_RESULT_OK);
    EXPECT_EQ(seen.usedResources, 0u);
    EXPECT_EQ(seen.usedSamplers, 0u);
    EXPECT_EQ(seen.dump.find("SAMPLE"), std::string::npos) << seen.dump;
    EXPECT_EQ(info->info.fetchResourceUseCounters[2], 0u);

    input.resourceMask[0] = 0;
    EXPECT_EQ(compileIl("ps\ndcl_resource:2|0x0A000000\nsample:2 r0, in0\nmul ec0, r0, c230\nend"),
              COMPILE_RESULT_FLOAT_CONSTANT_INDEX);
    EXPECT_TRUE(recordUnchanged()) << "the failed compile gives the marks back";
}

// Use lists live in the scratch pool, so none outlives its rewind: a step
// that begins with the pool handing nothing out finds no instruction with a
// use list, with the control-flow pass group (option 34) on, which drops the
// lists at its end, and off, when the pipeline clears the use-list flag
// itself. The scheduler's index loads link their sources with their uses
// either way; a list left behind pointed into storage the next steps
// reused, and with option 34 off the scheduler pushed onto one and crashed.
struct UseListSeen {
    bool optimiseControlFlow = true;
    std::vector<std::string> stepsFindingLists;
};

// A step that finds lists is noted, and the lists are dropped here so that
// the compile goes on to report the steps after it instead of crashing.
void observeUseLists(void* user, PipelineStepId step, CompilerSession& session) {
    auto* seen = static_cast<UseListSeen*>(user);
    if (step == PIPELINE_STEP_INIT_OPCODE_TABLE)
        session.setOptionBit(OPTION_OPTIMISE_CONTROL_FLOW, seen->optimiseControlFlow);
    IrProgram* program = session.program();
    if (program == nullptr || !handsNothingOut(session.pool(2))) return;
    bool found = false;
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = IrInstruction::fromNode(in->next)) {
            found = found || in->uses != nullptr;
            in->uses = nullptr;
        }
    }
    if (found) seen->stepsFindingLists.push_back(pipelineStepName(step));
}

TEST_F(FrontEndPipelineTest, NoUseListOutlivesTheScratchPool) {
    const char* programs[] = {
        "ps\nmov a0.x, in0.x\nadd ec0, c2[a0.x], in1\nend",
        "ps\nmov a0, in0\nmul r0, c4[a0.y], in1\nadd ec0, c9[a0.x], r0\nend",
        "vs\ndcl_vinput:0 v0\nmov a0, v0\nmov ep0, c3[a0.z]\nmov intex0, c7[a0.x]\nend",
    };
    for (const char* text : programs) {
        for (const bool option34 : {true, false}) {
            SCOPED_TRACE(std::string(text) + (option34 ? "\noption 34 on" : "\noption 34 off"));
            tokens = iltest::assembleIl(text);
            input.tokens = tokens.data();
            input.tokenCapacity = static_cast<std::uint32_t>(tokens.size());
            UseListSeen seenLists;
            seenLists.optimiseControlFlow = option34;
            instance->session->setStepObserver(observeUseLists, &seenLists);
            EXPECT_EQ(compilerCompile(instance, &input, &info->info), COMPILE_RESULT_OK)
                << instance->session->abortReason();
            EXPECT_EQ(seenLists.stepsFindingLists, std::vector<std::string>{});
        }
    }
}

// A retried compile reads the stream again: every attempt makes its own
// reader in fresh scratch and builds the program anew.
void failRegisterAllocationOnce(PipelineContext& context) {
    if (context.session.retry().attemptCount == 0)
        context.session.abort(COMPILE_ERROR_REGISTER_ALLOCATION,
                              "scripted register allocation failure");
}

TEST_F(FrontEndPipelineTest, EveryAttemptReadsTheStreamAgain) {
    PipelineStepTable steps = defaultPipelineSteps();
    steps.steps[PIPELINE_STEP_ALLOCATE_REGISTERS].run = failRegisterAllocationOnce;
    instance->session->setPipelineSteps(&steps);
    EXPECT_EQ(compileIl("ps\nmov r0, in0\nmov ec0, r0\nend"), COMPILE_RESULT_OK);
    EXPECT_EQ(seen.builds, 2u);
    EXPECT_EQ(seen.readerInScratch, (std::vector<bool>{true, true}));
    EXPECT_EQ(seen.scratchEmptyAfterBuild, (std::vector<bool>{true, true}));
    instance->session->setPipelineSteps(&defaultPipelineSteps());
}

// Seventy values live across an if whose result is read after it need
// more than the 64 registers (each a sum of two constants, which no
// combine can share or fuse): the
// allocation fails, and the compile retries as the retry policy says (first
// with S1 on and S2 off, then with subroutine inlining off) before it gives
// up with the allocation error.
TEST_F(FrontEndPipelineTest, FailedAllocationRetriesAsThePolicySays) {
    constexpr int VALUES = 70;
    std::string text = "ps\n";
    for (int i = 0; i < VALUES; ++i)
        text += "add r" + std::to_string(i) + ", c" + std::to_string(i) + ", c" +
                std::to_string(i + 100) + "\n";
    text += "ifc:1 in0, c200\nmov r100, c201\nelse\nmov r100, c202\nendif\n";
    text += "add r80, r0, r1\n";
    for (int i = 2; i < VALUES; ++i) text += "add r80, r80, r" + std::to_string(i) + "\n";
    text += "add r80, r80, r100\nmov ec0, r80\nend";
    EXPECT_EQ(compileIl(text), COMPILE_RESULT_REGISTER_ALLOCATION);
    EXPECT_EQ(instance->session->errorCode(), COMPILE_ERROR_REGISTER_ALLOCATION);
    EXPECT_EQ(seen.builds, 3u);
    const RetryPolicy& retry = instance->session->retry();
    EXPECT_EQ(retry.attemptCount, 2u);
    EXPECT_EQ(retry.s1, 1);
    EXPECT_EQ(retry.s2, 0);
    EXPECT_EQ(retry.s3, 0);
    EXPECT_TRUE(recordUnchanged());

    // Sixty values fit.
    text = "ps\n";
    for (int i = 0; i < 60; ++i)
        text += "add r" + std::to_string(i) + ", c" + std::to_string(i) + ", c" +
                std::to_string(i + 100) + "\n";
    text += "ifc:1 in0, c200\nmov r100, c201\nendif\n";
    text += "add r80, r0, r1\n";
    for (int i = 2; i < 60; ++i) text += "add r80, r80, r" + std::to_string(i) + "\n";
    text += "mov ec0, r80\nend";
    seen = frontend::BuildSeen{};
    EXPECT_EQ(compileIl(text), COMPILE_RESULT_OK) << instance->session->abortReason();
    EXPECT_EQ(seen.builds, 1u);
}

}  // namespace
