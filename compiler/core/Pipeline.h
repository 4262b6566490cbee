// The fixed pass pipeline of one compile attempt: its steps, in order, and
// the table of functions that run them.
//
// CompilerSession::runPipeline runs the steps below for every stage of a
// request in exactly this order, testing each step's option gate itself; a
// step is one entry of a PipelineStepTable. The default table
// (defaultPipelineSteps, PipelineSteps.cpp) names the pass of each
// subsystem; the one step with nothing to do for the Varrow target (its
// pre-assembly work) keeps its place and changes nothing. Tests run the
// pipeline over their own table to script failures at chosen steps and
// attempts.
#pragma once

#include <cstdint>

namespace zel {

class CompilerSession;
class IrProgram;
struct IrContext;
struct SparseSet;
struct CompileRequest;

namespace il {
class IlReader;
}  // namespace il

// X(id, name): one row per step, in pipeline order.
#define ZEL_PIPELINE_STEPS(X)                                      \
    X(INIT_OPCODE_TABLE, "initOpcodeTable")                        \
    X(CREATE_PROGRAM, "createProgram")                             \
    X(CREATE_READER, "createReader")                               \
    X(BEGIN_ATTEMPTS, "beginAttempts")                             \
    X(RESET_STAGE_STATE, "resetStageState")                        \
    X(BUILD_FROM_IL, "buildFromIl")                                \
    X(DESTROY_READER, "destroyReader")                             \
    X(RUN_SSA_PASSES, "runSsaPasses")                              \
    X(SPLIT_PER_COMPONENT, "splitPerComponent")                    \
    X(ANALYSE_USED_COMPONENTS, "analyseUsedComponents")            \
    X(REMAP_USED_COMPONENTS, "remapUsedComponents")                \
    X(COMBINE_ADD_WITH_MOVE, "combineAddWithMove")                 \
    X(FORWARD_INPUT_SCALING, "forwardInputScaling")                \
    X(SET_PROGRAM_FLAGS, "setProgramFlags")                        \
    X(ORDER_BY_DEPENDENCY_DEPTH, "orderByDependencyDepth")         \
    X(ASSIGN_DRIVER_CONSTANT_SLOTS, "assignDriverConstantSlots")   \
    X(MARK_NEEDED_INSTRUCTIONS, "markNeededInstructions")          \
    X(MARK_COLOR_ALPHA_SOURCES, "markColorAlphaSources")           \
    X(OPTIMISE_CONTROL_FLOW, "optimiseControlFlow")                \
    X(SIMPLIFY_MEMORY_EXPORT_CHAINS, "simplifyMemoryExportChains") \
    X(SIMPLIFY_CONTROL_FLOW, "simplifyControlFlow")                \
    X(PACK_VECTOR_INSTRUCTIONS, "packVectorInstructions")          \
    X(LOWER_EXPORTS, "lowerExports")                               \
    X(SCHEDULE_PROGRAM, "scheduleProgram")                         \
    X(LEAVE_SSA, "leaveSsa")                                       \
    X(ALLOCATE_REGISTERS, "allocateRegisters")                     \
    X(ASSIGN_LITERAL_SLOTS, "assignLiteralSlots")                  \
    X(RUN_TARGET_BLOCK_REWRITE, "runTargetBlockRewrite")           \
    X(RUN_TARGET_PRE_ASSEMBLY, "runTargetPreAssembly")             \
    X(INSERT_BARRIER_BLOCK, "insertBarrierBlock")                  \
    X(ASSEMBLE_MICROCODE, "assembleMicrocode")                     \
    X(WRITE_PROGRAM_SUMMARY, "writeProgramSummary")                \
    X(EXPORT_SHADER_INFO, "exportShaderInfo")                      \
    X(DESTROY_PROGRAM, "destroyProgram")

enum PipelineStepId : std::uint32_t {
#define ZEL_PIPELINE_STEP_ENUM(id, name) PIPELINE_STEP_##id,
    ZEL_PIPELINE_STEPS(ZEL_PIPELINE_STEP_ENUM)
#undef ZEL_PIPELINE_STEP_ENUM
        PIPELINE_STEP_COUNT
};

// Program flags the pipeline sets and clears between steps.
constexpr std::uint32_t PROGRAM_FLAG_USE_LISTS = 0x40;
constexpr std::uint32_t PROGRAM_FLAG_SCHEDULE_PENDING = 0x10000;
constexpr std::uint32_t PROGRAM_FLAG_POST_ALLOCATION = 0x4000;

// What a step works on. Steps fill in the objects they create (the program,
// the reader, the stage's assembly result).
struct PipelineContext {
    CompilerSession& session;
    CompileRequest* request = nullptr;
    std::uint32_t stage = 0;
    const std::uint32_t* tokens = nullptr;  // the stage's IL tokens
    std::uint32_t tokenCapacity = 0;        // tokens readable there (the reader's bound)
    IrProgram* program = nullptr;           // set by CREATE_PROGRAM
    il::IlReader* reader = nullptr;         // set by CREATE_READER, cleared by DESTROY_READER
    // The reader's view of the IR context: the stage's services with every
    // allocation in pool 2, so the reader goes with the scratch release
    // that follows DESTROY_READER.
    IrContext* readerContext = nullptr;
    SparseSet* registerSet = nullptr;  // the reader's register set (pool 2)
    // SET_PROGRAM_FLAGS: flags to set, then flags to clear.
    std::uint32_t setFlags = 0;
    std::uint32_t clearFlags = 0;
    // ORDER_BY_DEPENDENCY_DEPTH's argument (0 everywhere in the pipeline).
    std::uint32_t orderMode = 0;
    // ASSEMBLE_MICROCODE leaves the stage's result here (the session's first
    // per-stage array), a StageMicrocode; null means the stage produced no
    // microcode.
    void** assemblyResult = nullptr;
    // The IR's view of the session for this stage (pool 0, fresh counters
    // per stage).
    IrContext* irContext = nullptr;
};

// What ASSEMBLE_MICROCODE leaves as the stage's result: the program's
// microcode words (in the session's pools, alive until the stage ends).
struct StageMicrocode {
    const std::uint32_t* words;
    std::uint32_t wordCount;
};

using PipelineStepFn = void (*)(PipelineContext& context);

struct PipelineStep {
    const char* name;
    PipelineStepFn run;
};

struct PipelineStepTable {
    PipelineStep steps[PIPELINE_STEP_COUNT];
};

// The compiler's own pipeline.
const PipelineStepTable& defaultPipelineSteps();
// The scheduling step of the default table (a benchmark runs it on its own).
void scheduleProgramStep(PipelineContext& context);

// The step's name, for traces and tests.
const char* pipelineStepName(PipelineStepId id);

}  // namespace zel
