// The default pipeline table: the pass each step runs.
//
// Steps whose pass belongs to a part of the compiler that is not built yet
// run a named placeholder from this file: it does nothing, so the pipeline
// runs end to end, and the stage then fails with
// COMPILE_ERROR_NOT_IMPLEMENTED because no microcode was assembled. Each
// part of the compiler replaces its placeholders' rows with its passes.
#include "compiler/core/pipeline.h"

#include "compiler/core/forward_input_scaling.h"
#include "compiler/core/ir_program.h"
#include "compiler/core/session.h"
#include "compiler/core/shader_info.h"
#include "compiler/opcodes/opcode_descriptor.h"

namespace {

// --- Steps the compile session runs itself -------------------------------

void beginAttempts(PipelineContext& context) {
    if (zel::TargetDescription* target = context.session.target()) target->beginAttempts();
}

void resetStageState(PipelineContext& context) {
    if (zel::TargetDescription* target = context.session.target())
        target->resetStageState(context.session);
}

// --- Steps of the opcode descriptors and the program object -------------

void initOpcodeTable(PipelineContext&) { OpcodeTable::init(); }

// An empty program of the record's shader kind, in pool 1; the IL front end
// builds its ENTRY and EXIT.
void createProgram(PipelineContext& context) {
    const ShaderInfo* output = context.session.currentOutput();
    const std::int32_t kind = output ? output->shaderKind : SHADER_KIND_VERTEX;
    context.program = IrProgram::create(*context.irContext, kind, false);
}

void setProgramFlags(PipelineContext& context) {
    if (!context.program) return;
    context.program->flags |= context.setFlags;
    context.program->flags &= ~context.clearFlags;
}

void forwardInputScalingStep(PipelineContext& context) {
    if (context.program) forwardInputScaling(*context.program, *context.irContext);
}

// The program's memory goes with pool 1, which the pipeline releases next.
void destroyProgram(PipelineContext& context) {
    if (context.program) context.program->destroy();
    context.program = nullptr;
}

// --- Placeholders, one per pass not yet in the compiler ------------------

#define ZEL_PLACEHOLDER(name) \
    void name(PipelineContext&) {}

// Program build from IL.
ZEL_PLACEHOLDER(placeholderBuildFromIl)
// IL front end.
ZEL_PLACEHOLDER(placeholderCreateReader)
ZEL_PLACEHOLDER(placeholderDestroyReader)
// Control-flow and value optimiser.
ZEL_PLACEHOLDER(placeholderRunSsaPasses)
ZEL_PLACEHOLDER(placeholderSplitPerComponent)
ZEL_PLACEHOLDER(placeholderAnalyseUsedComponents)
ZEL_PLACEHOLDER(placeholderRemapUsedComponents)
ZEL_PLACEHOLDER(placeholderCombineAddWithMove)
ZEL_PLACEHOLDER(placeholderOrderByDependencyDepth)
ZEL_PLACEHOLDER(placeholderMarkNeededInstructions)
ZEL_PLACEHOLDER(placeholderOptimiseControlFlow)
ZEL_PLACEHOLDER(placeholderSimplifyControlFlow)
ZEL_PLACEHOLDER(placeholderPackVectorInstructions)
ZEL_PLACEHOLDER(placeholderLeaveSsa)
ZEL_PLACEHOLDER(placeholderRunTargetBlockRewrite)
// Compiler core passes over the IR.
ZEL_PLACEHOLDER(placeholderAssignDriverConstantSlots)
ZEL_PLACEHOLDER(placeholderMarkColorAlphaSources)
ZEL_PLACEHOLDER(placeholderSimplifyMemoryExportChains)
ZEL_PLACEHOLDER(placeholderLowerExports)
ZEL_PLACEHOLDER(placeholderAssignLiteralSlots)
ZEL_PLACEHOLDER(placeholderRunTargetPreAssembly)
ZEL_PLACEHOLDER(placeholderInsertBarrierBlock)
// Code-generation back end.
ZEL_PLACEHOLDER(placeholderScheduleProgram)
ZEL_PLACEHOLDER(placeholderAllocateRegisters)
ZEL_PLACEHOLDER(placeholderAssembleMicrocode)
ZEL_PLACEHOLDER(placeholderWriteProgramSummary)
ZEL_PLACEHOLDER(placeholderExportShaderInfo)

#undef ZEL_PLACEHOLDER

struct DefaultStep {
    PipelineStepId id;
    PipelineStepFn run;
    bool placeholder;
};

// One row per step, in pipeline order.
constexpr DefaultStep DEFAULT_STEPS[] = {
    {PIPELINE_STEP_INIT_OPCODE_TABLE, initOpcodeTable, false},
    {PIPELINE_STEP_CREATE_PROGRAM, createProgram, false},
    {PIPELINE_STEP_CREATE_READER, placeholderCreateReader, true},
    {PIPELINE_STEP_BEGIN_ATTEMPTS, beginAttempts, false},
    {PIPELINE_STEP_RESET_STAGE_STATE, resetStageState, false},
    {PIPELINE_STEP_BUILD_FROM_IL, placeholderBuildFromIl, true},
    {PIPELINE_STEP_DESTROY_READER, placeholderDestroyReader, true},
    {PIPELINE_STEP_RUN_SSA_PASSES, placeholderRunSsaPasses, true},
    {PIPELINE_STEP_SPLIT_PER_COMPONENT, placeholderSplitPerComponent, true},
    {PIPELINE_STEP_ANALYSE_USED_COMPONENTS, placeholderAnalyseUsedComponents, true},
    {PIPELINE_STEP_REMAP_USED_COMPONENTS, placeholderRemapUsedComponents, true},
    {PIPELINE_STEP_COMBINE_ADD_WITH_MOVE, placeholderCombineAddWithMove, true},
    {PIPELINE_STEP_FORWARD_INPUT_SCALING, forwardInputScalingStep, false},
    {PIPELINE_STEP_SET_PROGRAM_FLAGS, setProgramFlags, false},
    {PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH, placeholderOrderByDependencyDepth, true},
    {PIPELINE_STEP_ASSIGN_DRIVER_CONSTANT_SLOTS, placeholderAssignDriverConstantSlots, true},
    {PIPELINE_STEP_MARK_NEEDED_INSTRUCTIONS, placeholderMarkNeededInstructions, true},
    {PIPELINE_STEP_MARK_COLOR_ALPHA_SOURCES, placeholderMarkColorAlphaSources, true},
    {PIPELINE_STEP_OPTIMISE_CONTROL_FLOW, placeholderOptimiseControlFlow, true},
    {PIPELINE_STEP_SIMPLIFY_MEMORY_EXPORT_CHAINS, placeholderSimplifyMemoryExportChains, true},
    {PIPELINE_STEP_SIMPLIFY_CONTROL_FLOW, placeholderSimplifyControlFlow, true},
    {PIPELINE_STEP_PACK_VECTOR_INSTRUCTIONS, placeholderPackVectorInstructions, true},
    {PIPELINE_STEP_LOWER_EXPORTS, placeholderLowerExports, true},
    {PIPELINE_STEP_SCHEDULE_PROGRAM, placeholderScheduleProgram, true},
    {PIPELINE_STEP_LEAVE_SSA, placeholderLeaveSsa, true},
    {PIPELINE_STEP_ALLOCATE_REGISTERS, placeholderAllocateRegisters, true},
    {PIPELINE_STEP_ASSIGN_LITERAL_SLOTS, placeholderAssignLiteralSlots, true},
    {PIPELINE_STEP_RUN_TARGET_BLOCK_REWRITE, placeholderRunTargetBlockRewrite, true},
    {PIPELINE_STEP_RUN_TARGET_PRE_ASSEMBLY, placeholderRunTargetPreAssembly, true},
    {PIPELINE_STEP_INSERT_BARRIER_BLOCK, placeholderInsertBarrierBlock, true},
    {PIPELINE_STEP_ASSEMBLE_MICROCODE, placeholderAssembleMicrocode, true},
    {PIPELINE_STEP_WRITE_PROGRAM_SUMMARY, placeholderWriteProgramSummary, true},
    {PIPELINE_STEP_EXPORT_SHADER_INFO, placeholderExportShaderInfo, true},
    {PIPELINE_STEP_DESTROY_PROGRAM, destroyProgram, false},
};
static_assert(sizeof(DEFAULT_STEPS) / sizeof(DEFAULT_STEPS[0]) == PIPELINE_STEP_COUNT,
              "one row per pipeline step");

constexpr const char* STEP_NAMES[] = {
#define ZEL_PIPELINE_STEP_NAME(id, name) name,
    ZEL_PIPELINE_STEPS(ZEL_PIPELINE_STEP_NAME)
#undef ZEL_PIPELINE_STEP_NAME
};

constexpr PipelineStepTable buildDefaultTable() {
    PipelineStepTable table{};
    for (const DefaultStep& row : DEFAULT_STEPS) table.steps[row.id] = {STEP_NAMES[row.id], row.run};
    return table;
}

constexpr bool rowsInOrder() {
    for (std::uint32_t i = 0; i < PIPELINE_STEP_COUNT; ++i)
        if (DEFAULT_STEPS[i].id != i) return false;
    return true;
}
static_assert(rowsInOrder(), "rows follow the pipeline order");

constexpr PipelineStepTable DEFAULT_TABLE = buildDefaultTable();

}  // namespace

const PipelineStepTable& defaultPipelineSteps() { return DEFAULT_TABLE; }

const char* pipelineStepName(PipelineStepId id) {
    return id < PIPELINE_STEP_COUNT ? STEP_NAMES[id] : "?";
}

bool isPipelinePlaceholder(PipelineStepId id) {
    return id < PIPELINE_STEP_COUNT && DEFAULT_STEPS[id].placeholder;
}
