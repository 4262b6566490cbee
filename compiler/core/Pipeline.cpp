// The fixed pass pipeline of one compile attempt.
//
// Requires: a reset session (pools 0-2 exist, options set) and a request.
// Runs every step of Pipeline.h for each stage, last stage first, testing
// each optional step's option gate here so that the order and the gates can
// be read in one function. Pool 2 (per-pass scratch) is emptied after the
// steps that use it, keeping its first chunk until the attempt ends; pool 1
// (the program) is released after the stage.
//
// Changes: the session's program, pools and stage results as the steps
// do. Under the debug switch (IrContext::debugVerify) the program is
// verified and dumped after every step, and an abort is reported with the
// step it ended, its code and its reason, all through the host's debug
// print; the abort itself goes on to the compile entry unchanged.
#include <new>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrDump.h"
#include "compiler/ir/IrVerifier.h"
#include "compiler/core/Session.h"
#include "compiler/core/SessionIrContext.h"
#include "compiler/opt/Combining.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/SparseSet.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {
// First capacity of the IL reader's register set; the translator grows it
// (from pool 2) up to the 65,536 numbers a register token can carry, so a
// program pays for the temporaries it numbers, not for every possible one.
constexpr std::uint32_t READER_REGISTER_SET_CAPACITY = 64;

void printToHost(void* user, const char* text) {
    static_cast<CompilerSession*>(user)->hostPrint("%s", text);
}
}  // namespace

void CompilerSession::runStep(PipelineStepId id, PipelineContext& context) {
    runningStep_ = steps_->steps[id].name;
    if (stepObserver_) stepObserver_(stepObserverUser_, id, *this);
    // Options and the target stay as they are while a step runs: its option
    // questions read them from the context. The note stays for the next
    // step while neither changes.
    keepOptionsNoted();
    steps_->steps[id].run(context);
    runningStep_ = nullptr;
    if (stageContext_.debugVerify && context.program && context.irContext)
        debugVerifyProblems_ += static_cast<std::uint32_t>(
            irDebugAfterStep(*context.irContext, *context.program, steps_->steps[id].name,
                             IrTextSink{printToHost, this}));
}

void CompilerSession::runPipeline(CompileRequest* request) {
    runningStep_ = nullptr;
    try {
        runStages(request);
    } catch (const CompileAbort& failure) {
        stageContext_.optionMaskValid = false;
        // Debug path: name the step (none for the session's own checks
        // between steps), the code and the reason, then unwind as before.
        if (stageContext_.debugVerify)
            hostPrint("abort in %s: code %d: %s\n", runningStep_ ? runningStep_ : "the pipeline",
                      static_cast<int>(failure.code),
                      failure.reason ? failure.reason : "no reason given");
        runningStep_ = nullptr;
        throw;
    }
}

void CompilerSession::runStages(CompileRequest* request) {
    bool reclaim = optionBit(OPTION_POOL_RECLAIM);
    for (std::uint32_t n = 0; n < 3; ++n) pool(n).setReclaim(reclaim);

    // The IR context is the session's own; each stage binds it to the
    // session and the current target's view and starts it with fresh
    // counters.
    irContext_ = &stageContext_;
    PipelineContext context{.session = *this, .request = request, .irContext = irContext_};
    auto run = [&](PipelineStepId id) { runStep(id, context); };
    auto setProgramFlags = [&](std::uint32_t set, std::uint32_t clear) {
        context.setFlags = set;
        context.clearFlags = clear;
        run(PIPELINE_STEP_SET_PROGRAM_FLAGS);
    };
    // Pools only grow between releases, so noting their size just before
    // each release finds the peak. The scratch pool keeps its first chunk
    // for the next step; the attempt's end returns it. The program's use
    // lists live in the scratch pool too, so the program stops keeping them
    // first: a list left on an instruction would point into storage the
    // next step hands out again, and a step that links a source with its
    // use pushes onto whatever list the definer has.
    auto releaseScratch = [&] {
        notePoolBytes();
        if (context.program != nullptr) {
            context.program->flags &= ~PROGRAM_FLAG_USE_LISTS;
            forgetUseLists(*context.program);
        }
        pool(2).rewind();
    };

    run(PIPELINE_STEP_INIT_OPCODE_TABLE);

    for (std::uint32_t stage = request->stageCount; stage-- > 0;) {
        currentStage_ = stage;
        context.stage = stage;
        context.tokens = request->stageTokens(stage);
        context.tokenCapacity = request->stageTokenCapacity(stage);
        context.program = nullptr;
        context.reader = nullptr;
        context.readerContext = nullptr;
        resetStage();
        irContext_->program = nullptr;
        bindIrContext(*irContext_, *this, currentIrTarget());

        // IR construction.
        run(PIPELINE_STEP_CREATE_PROGRAM);
        stageContext_.program = context.program;
        context.registerSet = static_cast<SparseSet*>(pool(2).alloc(sizeof(SparseSet)));
        context.registerSet->init(READER_REGISTER_SET_CAPACITY, &pool(2));
        run(PIPELINE_STEP_CREATE_READER);
        if (retry_.attemptCount == 0) {
            retry_.init();
            run(PIPELINE_STEP_BEGIN_ATTEMPTS);
        }
        run(PIPELINE_STEP_RESET_STAGE_STATE);
        // The IL header's program type selects and configures the target
        // (after the stage reset, which clears the target's per-compile
        // state); the front end builds the program under it.
        selectStageTarget(context.tokens[1]);
        run(PIPELINE_STEP_BUILD_FROM_IL);
        run(PIPELINE_STEP_DESTROY_READER);
        context.reader = nullptr;
        context.readerContext = nullptr;
        context.registerSet = nullptr;
        releaseScratch();

        // SSA and the option-gated transforms.
        run(PIPELINE_STEP_RUN_SSA_PASSES);
        releaseScratch();
        if (isOptionEnabled(OPTION_SPLIT_PER_COMPONENT)) {
            run(PIPELINE_STEP_SPLIT_PER_COMPONENT);
            run(PIPELINE_STEP_ANALYSE_USED_COMPONENTS);
        }
        if (isOptionEnabled(OPTION_REMAP_USED_COMPONENTS)) run(PIPELINE_STEP_REMAP_USED_COMPONENTS);
        if (isOptionEnabled(OPTION_COMBINE_ADD_WITH_MOVE)) run(PIPELINE_STEP_COMBINE_ADD_WITH_MOVE);
        if (isOptionEnabled(OPTION_FORWARD_INPUT_SCALING)) run(PIPELINE_STEP_FORWARD_INPUT_SCALING);
        setProgramFlags(PROGRAM_FLAG_USE_LISTS, 0);
        context.orderMode = 0;
        if (isOptionEnabled(OPTION_ORDER_BY_DEPENDENCY_DEPTH))
            run(PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH);
        run(PIPELINE_STEP_ASSIGN_DRIVER_CONSTANT_SLOTS);
        std::int32_t kind = currentOutput_ ? currentOutput_->shaderKind : SHADER_KIND_VERTEX;
        if (isVertexLikeOrGeometryKind(kind)) run(PIPELINE_STEP_MARK_NEEDED_INSTRUCTIONS);
        setProgramFlags(PROGRAM_FLAG_SCHEDULE_PENDING, 0);
        run(PIPELINE_STEP_MARK_COLOR_ALPHA_SOURCES);
        if (isOptionEnabled(OPTION_OPTIMISE_CONTROL_FLOW))
            run(PIPELINE_STEP_OPTIMISE_CONTROL_FLOW);
        else
            setProgramFlags(0, PROGRAM_FLAG_USE_LISTS);
        run(PIPELINE_STEP_SIMPLIFY_MEMORY_EXPORT_CHAINS);
        if (isOptionEnabled(OPTION_SIMPLIFY_CONTROL_FLOW)) run(PIPELINE_STEP_SIMPLIFY_CONTROL_FLOW);
        if (isOptionEnabled(OPTION_VECTOR_PACKING)) {
            run(PIPELINE_STEP_ANALYSE_USED_COMPONENTS);
            setProgramFlags(PROGRAM_FLAG_USE_LISTS, 0);
            if (isOptionEnabled(OPTION_ORDER_BY_DEPENDENCY_DEPTH))
                run(PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH);
            run(PIPELINE_STEP_PACK_VECTOR_INSTRUCTIONS);
            setProgramFlags(0, PROGRAM_FLAG_USE_LISTS);
        }

        // Exports, scheduling and registers.
        run(PIPELINE_STEP_LOWER_EXPORTS);
        releaseScratch();
        run(PIPELINE_STEP_SCHEDULE_PROGRAM);
        releaseScratch();
        if (allocationSkip_ == 0) {
            run(PIPELINE_STEP_LEAVE_SSA);
            releaseScratch();
            run(PIPELINE_STEP_ALLOCATE_REGISTERS);
            releaseScratch();
        }
        run(PIPELINE_STEP_ASSIGN_LITERAL_SLOTS);

        // Target rewrites and assembly.
        setProgramFlags(PROGRAM_FLAG_POST_ALLOCATION, 0);
        run(PIPELINE_STEP_RUN_TARGET_BLOCK_REWRITE);
        run(PIPELINE_STEP_RUN_TARGET_PRE_ASSEMBLY);
        run(PIPELINE_STEP_INSERT_BARRIER_BLOCK);
        context.assemblyResult = &stageResults_[stage];
        run(PIPELINE_STEP_ASSEMBLE_MICROCODE);
        releaseScratch();
        run(PIPELINE_STEP_WRITE_PROGRAM_SUMMARY);
        run(PIPELINE_STEP_EXPORT_SHADER_INFO);
        bool assembled = stageResults_[stage] != nullptr;

        run(PIPELINE_STEP_DESTROY_PROGRAM);
        stageContext_.program = nullptr;
        context.program = nullptr;
        releaseScratch();
        pool(1).releaseAll();

        // A stage without microcode cannot be reported as compiled: only a
        // Varrow target assembles.
        if (!assembled) abort(COMPILE_ERROR_UNSUPPORTED_TARGET, "no target assembled the stage");
    }
    irContext_ = nullptr;
}

}  // namespace zel
