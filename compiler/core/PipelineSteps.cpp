// The default pipeline table: the pass each step runs.
//
// Each step below says what it requires and what it changes.
#include "compiler/core/Pipeline.h"

#include <cstring>
#include <new>
#include <span>

#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/MicrocodeAssembly.h"
#include "compiler/backend/RegisterAllocator.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/RelativeConstantBase.h"
#include "compiler/opt/CodeMotion.h"
#include "compiler/opt/Combining.h"
#include "compiler/opt/ComponentRemap.h"
#include "compiler/opt/ConstantIndices.h"
#include "compiler/opt/ControlFlow.h"
#include "compiler/opt/CountedLoops.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/ExportLowering.h"
#include "compiler/opt/ForwardInputScaling.h"
#include "compiler/opt/IfFlattening.h"
#include "compiler/opt/IoPacking.h"
#include "compiler/opt/LatePasses.h"
#include "compiler/opt/LeaveSsa.h"
#include "compiler/opt/LoopUnrolling.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/Ssa.h"
#include "compiler/opt/Subroutines.h"
#include "compiler/opt/UsedComponents.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/opt/VectorPacking.h"
#include "compiler/simplify/ResultReplacement.h"
#include "compiler/simplify/Simplifier.h"
#include "compiler/simplify/WholeInstruction.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/core/Session.h"
#include "compiler/core/SessionIrContext.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/il/IlReader.h"
#include "compiler/il/IlTranslator.h"
#include "compiler/il/ProgramBuild.h"
#include "compiler/il/il.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// --- Steps the compile session runs itself -------------------------------

// Requires: the session's current target (none: nothing happens).
// Changes: nothing yet (the target's hook is empty).
void beginAttempts(PipelineContext& context) {
    if (TargetDescription* target = context.session.target()) target->beginAttempts();
}

// Requires: a complete current target. Changes: the target's per-compile
// state (link tables, constant cursors and free maps from the compile
// input).
void resetStageState(PipelineContext& context) {
    if (TargetDescription* target = context.session.target())
        target->resetStageState(context.session);
}

// --- Steps of the opcode descriptors and the program object -------------

// Requires: nothing. Changes: every opcode descriptor, back to its row
// (undoing the category changes of the previous attempt).
void initOpcodeTable(PipelineContext&) { OpcodeTable::init(); }

// An empty program of the record's shader kind, in pool 1; the IL front end
// builds its ENTRY and EXIT. Requires: the stage's bound IR context.
// Changes: context.program.
void createProgram(PipelineContext& context) {
    const ShaderInfo* output = context.session.currentOutput();
    const std::int32_t kind = output ? output->shaderKind : SHADER_KIND_VERTEX;
    context.program = IrProgram::create(*context.irContext, kind, false);
    context.program->allocationMode = context.session.allocationSkip();
}

// --- The IL front end ------------------------------------------------------

// Target feature flag that turns the code motion of restricted fetches off.
constexpr uint32_t TARGET_FLAG_NO_FETCH_MOTION = 0x20000;
// The level setting (settingEquals 0) at which code motion does not run.
constexpr int32_t LEVEL_NO_FETCH_MOTION = 3;

// The translator's view of the target: resource masks and the usage marks
// go to the current target, which reads the compile input and writes the
// output record; every other answer is the Varrow default.
class SessionFrontEndTarget final : public il::IlFrontEndTarget {
public:
    explicit SessionFrontEndTarget(CompilerSession& session) : session_(&session) {}
    bool isResourceMasked(std::uint32_t r) const override {
        const TargetDescription* target = session_->target();
        return target && target->isResourceMasked(r, session_);
    }
    void markResourceUsed(std::uint32_t r) override {
        if (TargetDescription* target = session_->target()) target->markResourceUsed(r, session_);
    }
    void markSamplerUsed(std::uint32_t n) override {
        if (TargetDescription* target = session_->target()) target->markSamplerUsed(n, session_);
    }
    void afterTranslation() override {
        if (TargetDescription* target = session_->target()) target->afterIlTranslation(session_);
    }

private:
    CompilerSession* session_;
};

// The session's inlining switch is retry switch S3. The reader is made
// before the first attempt seeds the switches, so on that attempt it takes
// the value the seeding gives (option 5).
bool inliningSwitch(const CompilerSession& session) {
    if (session.retry().attemptCount == 0)
        return session.isOptionEnabled(OPTION_INLINE_SUBROUTINES);
    return session.retry().s3 != 0;
}

// The reader over the stage's tokens, bounded by the capacity the compile
// input states. It and its context live in pool 2, which the pipeline
// releases right after DESTROY_READER. The target follows from the header
// after the stage reset, so the reader selects nothing itself. Requires:
// the program and the stage's tokens. Changes: context.reader and
// context.readerContext (pool 2).
void createReader(PipelineContext& context) {
    CompilerSession& session = context.session;
    IrContext* readerContext =
        new (session.poolAllocate(IR_POOL_PASS, sizeof(IrContext))) IrContext();
    bindScratchIrContext(*readerContext, session, context.irContext->target);
    readerContext->program = context.program;
    il::IlReaderOptions options;
    options.inlineSubroutines = inliningSwitch(session);
    options.dropDefinitions = session.isOptionEnabled(OPTION_DROP_CONSTANT_DEFINITIONS);
    options.recordConstants = session.isOptionEnabled(OPTION_RECORD_CONSTANT_DEFINITIONS);
    context.readerContext = readerContext;
    context.reader =
        il::IlReader::create(*readerContext, context.tokens, context.tokenCapacity, options);
}

// The caller's constants of the program's side (the vertex side for
// vertex-like and geometry programs, else the pixel side), copied into the pass pool
// for the translation, which hands them to the reader and, after its main
// loop, to the constant registers the program reads.
const il::IlRequestConstants* requestConstants(CompilerSession& session, std::int32_t kind) {
    const CompilerInstance* instance = session.instance();
    if (!instance || !instance->input()) return nullptr;
    const std::uint32_t side =
        isVertexLikeOrGeometryKind(kind) ? CALLER_SIDE_VERTEX : CALLER_SIDE_PIXEL;
    auto* constants = new (session.poolAllocate(IR_POOL_PASS, sizeof(il::IlRequestConstants)))
        il::IlRequestConstants();

    const std::uint32_t bools = instance->callerBoolConstantCount(side);
    auto* boolValues = static_cast<std::uint8_t*>(session.poolAllocate(IR_POOL_PASS, bools));
    for (std::uint32_t i = 0; i < bools; ++i) {
        std::uint32_t value = 0;
        instance->callerBoolConstant(side, i, &value);
        boolValues[i] = value != 0;
    }
    const std::uint32_t ints = instance->callerIntConstantCount(side);
    auto* intValues = static_cast<std::uint32_t*>(
        session.poolAllocate(IR_POOL_PASS, std::size_t{ints} * 4 * sizeof(std::uint32_t)));
    for (std::uint32_t i = 0; i < ints; ++i) {
        std::int32_t values[4];
        instance->callerIntConstant(side, i, values);
        for (std::uint32_t c = 0; c < 4; ++c)
            intValues[4 * i + c] = static_cast<std::uint32_t>(values[c]);
    }
    const std::uint32_t floats = instance->callerFloatConstantCount(side);
    auto* floatValues = static_cast<il::IlRequestConstants::Float*>(session.poolAllocate(
        IR_POOL_PASS, std::size_t{floats} * sizeof(il::IlRequestConstants::Float)));
    for (std::uint32_t i = 0; i < floats; ++i) {
        std::uint16_t firstWord = 0, registerNumber = 0;
        instance->callerFloatConstant(side, i, floatValues[i].valueBits, &firstWord,
                                      &registerNumber);
        floatValues[i].reg = registerNumber;
    }
    constants->bools = boolValues;
    constants->boolCount = bools;
    constants->ints = intValues;
    constants->intCount = ints;
    constants->floats = floatValues;
    constants->floatCount = floats;
    return constants;
}

// The program build: ENTRY and EXIT, the translation of the whole stream,
// the exports the program's kind requires, implicit operands and input
// placement. The facts the translation leaves are the program's (pool 1);
// the target's view and the constants are scratch. Requires: the program,
// the reader and the register set, with the stage's target selected.
// Changes: the program (built from the IL) and the usage marks of the
// output record.
void buildFromIl(PipelineContext& context) {
    if (!context.program || !context.reader) return;
    CompilerSession& session = context.session;
    il::IlTranslatorOptions options;
    options.target = new (session.poolAllocate(IR_POOL_PASS, sizeof(SessionFrontEndTarget)))
        SessionFrontEndTarget(session);
    options.constants = requestConstants(session, context.program->shaderKind);
    options.programType = il::ilProgramType(context.reader->programTypeToken());
    options.registerSet = context.registerSet;
    options.registerSetPool = &session.pool(2);
    // The target's built-in constant vectors are declared once ENTRY exists,
    // before the translation.
    options.declareFixedLiterals = [](void* user) {
        CompilerSession& s = *static_cast<CompilerSession*>(user);
        if (TargetDescription* target = s.target()) target->defineBuiltinConstants(&s);
    };
    options.targetStepsUser = &session;
    // The target's fix-ups of the shader type, right after the translation.
    options.runShaderTypeFixups = [](void* user, int32_t shaderKind) {
        CompilerSession& s = *static_cast<CompilerSession*>(user);
        if (TargetDescription* target = s.target()) target->runShaderTypeFixups(shaderKind, &s);
    };
    // The target completes the position export (its default fills the
    // channels the program leaves unwritten).
    options.completePositionExport = [](void* user, IrProgram& program) {
        CompilerSession& s = *static_cast<CompilerSession*>(user);
        if (TargetDescription* target = s.target())
            target->completePositionExport(program.positionExport, &program, &s);
        else
            il::completePositionExport(program);
    };
    // The structural passes in their order: early exits become flag tests,
    // subroutines are laid out and single calls inlined, loops that always
    // leave on their first pass lose their loop, counted loops are unrolled
    // and (option 56) the breaks of a while loop merged into one.
    options.runStructuralPasses = [](IrProgram& program) {
        structurizeEarlyExits(program);
        inlineSubroutines(program);
        IrContext& ctx = *program.ctx;
        unwrapSingleIterationLoops(program, ctx);
        unrollLoops(program, ctx);
        if (ctx.isOptionEnabled(OPTION_REWRITE_LOOP_BREAKS)) rewriteLoopBreaks(program, ctx);
    };
    il::buildProgramFromIl(*context.program, *context.reader, options);
}

// The reader, its context and the register set are scratch: the release of
// pool 2 that follows this step takes them. Requires: nothing. Changes:
// context.reader and context.readerContext, cleared.
void destroyReader(PipelineContext& context) {
    context.reader = nullptr;
    context.readerContext = nullptr;
}

// Requires: the program (none: nothing happens). Changes: the program
// flags, setting context.setFlags and then clearing context.clearFlags.
void setProgramFlags(PipelineContext& context) {
    if (!context.program) return;
    context.program->flags |= context.setFlags;
    context.program->flags &= ~context.clearFlags;
}

// Requires and changes what forwardInputScaling does
// (compiler/opt/ForwardInputScaling.h); without a program nothing happens.
void forwardInputScalingStep(PipelineContext& context) {
    if (context.program) forwardInputScaling(*context.program, *context.irContext);
}

// --- The value optimiser ---------------------------------------------------

IrContext& stageContextOfSession(void* host) {
    return *static_cast<CompilerSession*>(host)->irContext();
}

// The walk's target questions go to the session's current target.
SsaHooks sessionSsaHooks(CompilerSession& session) {
    SsaHooks hooks;
    hooks.user = &session;
    hooks.acceptsSourceOperand = [](void* user, const IrInstruction& instruction, int n,
                                    const IrInstruction* definition, bool negate, bool absolute) {
        auto* s = static_cast<CompilerSession*>(user);
        TargetDescription* target = s->target();
        return target == nullptr ||
               target->acceptsSourceOperand(const_cast<IrInstruction*>(&instruction), n, n,
                                            const_cast<IrInstruction*>(definition), negate,
                                            absolute, s) != 0;
    };
    hooks.acceptsSwizzledSource = [](void* user, const IrInstruction& instruction, int n,
                                     uint32_t swizzle, const IrInstruction* definition) {
        TargetDescription* target = static_cast<CompilerSession*>(user)->target();
        return target == nullptr ||
               target->acceptsSwizzledLiteral(&instruction, n, n, definition,
                                              static_cast<int32_t>(swizzle)) != 0;
    };
    hooks.beforeNumbering = [](void* user) {
        auto* s = static_cast<CompilerSession*>(user);
        if (TargetDescription* target = s->target()) {
            target->valueNumberingHookA(s);
            target->valueNumberingHookB(s);
        }
    };
    hooks.literalNode = [](ConstantNode* node, IrContext& ctx) {
        auto* s = static_cast<CompilerSession*>(ctx.host);
        if (TargetDescription* target = s->target()) target->literalNodeHook(node, node->literal);
    };
    hooks.afterSsaPasses = [](void* user, IrProgram& program) {
        if (TargetDescription* target = static_cast<CompilerSession*>(user)->target())
            target->afterSsaPasses(&program);
    };
    return hooks;
}

// SSA construction and value numbering (compiler/opt/Ssa.h). The value
// records live in pool 2, which the pipeline releases right after this
// step, so the stage context makes records only while it runs. Requires:
// the program built from the IL in register form. Changes: the program,
// now in linked SSA form with its IL registers released.
void runSsaPassesStep(PipelineContext& context) {
    if (!context.program) return;
    IrContext& ctx = *context.irContext;
    auto* const makeRecord = ctx.makeValueRecord;
    auto* const recordInstruction = ctx.valueRecordInstruction;
    const SimplifierRuleTable* const rules = ctx.simplifierRules;
    installValueRecordCallbacks<&stageContextOfSession>(ctx);
    // The opcodes' value hooks reach the simplifier's rules through the
    // context while the walk runs.
    ctx.simplifierRules = &simplifierRuleTable();
    SsaHooks hooks = sessionSsaHooks(context.session);
    hooks.simplifier = &simplifierHooks();
    hooks.replaceWithKnownConstant = [](ValueRecord* record, const uint32_t bits[4], IrContext&) {
        return zel::replaceWithKnownConstant(record, bits);
    };
    hooks.splitW = [](ValueRecord* record, IrContext&) { return splitOffWComponent(record); };
    hooks.expandDotProduct = [](ValueRecord* record, IrContext&) {
        return zel::expandDotProduct(record);
    };
    runSsaPasses(*context.program, ctx, &hooks);
    ctx.makeValueRecord = makeRecord;
    ctx.valueRecordInstruction = recordInstruction;
    ctx.simplifierRules = rules;
}

// Leaving SSA form (compiler/opt/LeaveSsa.h). Requires: the program in
// linked SSA form. Changes: phi copies appended to blocks, the program's
// SSA flag traded for the SSA-left flag.
void leaveSsaStep(PipelineContext& context) {
    if (context.program) leaveSsa(*context.program, *context.irContext);
}

// --- Late passes over the program ------------------------------------------

// Each requires the program (none: nothing happens) and changes what its
// pass says (compiler/opt/LatePasses.h, compiler/opt/ExportLowering.h).

// Driver-constant literals get their hardware constant slots.
void assignDriverConstantSlotsStep(PipelineContext& context) {
    if (context.program) assignDriverConstantSlots(*context.program, *context.irContext);
}

// The resources that feed the colour exports' alpha are marked referenced
// in the output record.
void markColorAlphaSourcesStep(PipelineContext& context) {
    if (context.program) markColorAlphaSources(*context.program, *context.irContext);
}

// Kind-2 programs: the chains feeding memory exports are shortened.
void simplifyMemoryExportChainsStep(PipelineContext& context) {
    if (context.program) simplifyMemoryExportChains(*context.program, *context.irContext);
}

// Exports become export groups and direct output writes; the target's
// export finalisation gives inputs and outputs their registers and link
// records.
void lowerExportsStep(PipelineContext& context) {
    if (context.program == nullptr) return;
    // Forwarding pushes a MIX into its definition through the simplifier's
    // table.
    IrContext& ctx = *context.irContext;
    const SimplifierRuleTable* const rules = ctx.simplifierRules;
    ctx.simplifierRules = &simplifierRuleTable();
    lowerExports(*context.program, ctx);
    ctx.simplifierRules = rules;
}

// After register allocation: the remaining compiler-made literals get their
// hardware constant slots.
void assignLiteralSlotsStep(PipelineContext& context) {
    if (context.program) assignLiteralSlots(*context.program, *context.irContext);
}

// A program with a barrier gets its BARRIER block.
void insertBarrierBlockStep(PipelineContext& context) {
    if (context.program) insertBarrierBlock(*context.program, *context.irContext);
}

// After register allocation the target rewrites blocks (on Varrow: ifs
// whose then-branch is nearly empty are inverted). Requires: the program
// (none: nothing happens). Changes: what the target's rewrite does.
void runTargetBlockRewrite(PipelineContext& context) {
    TargetDescription* target = context.session.target();
    if (context.program && target) target->rewriteBlocks(context.program);
}

// The target's work between its block rewrite and assembly. The Varrow
// target has none (its description has no pre-assembly operation), so the
// step keeps its place in the pipeline and changes nothing.
void runTargetPreAssembly(PipelineContext&) {}

// --- Registers and microcode ----------------------------------------------

// Graph-colouring register allocation. Requires: the program out of SSA
// form, scheduled (none: nothing happens). Changes: every register result
// mapped to a physical register (program flag 0x200); coalesced moves
// leave the program. A colouring failure ends the attempt with
// COMPILE_ERROR_REGISTER_ALLOCATION, which the retry policy may answer.
void allocateRegistersStep(PipelineContext& context) {
    TargetDescription* target = context.session.target();
    if (context.program == nullptr || target == nullptr) return;
    allocateRegisters(*context.program, *target, &context.session);
}

// What the emitter asks of the session: the usage maps of the output
// record and the relative-base map, the keeping of the caller's inline
// constant entries before they are written, and the copy of a grouped
// input fetch. No pass attaches loop descriptions, so that link stays empty
// (a loop constant without a description fails the compile).
//
// The session's usage maps hold one bit per register, so the components
// marked make no difference.
void markConstantUsed(void* host, std::uint32_t kind, std::int32_t number, std::uint32_t) {
    auto& session = *static_cast<CompilerSession*>(host);
    if (kind == REGTYPE_C || kind == REGTYPE_K)
        session.markFloatConstantUsed(number);
    else if (kind == REGTYPE_I || kind == REGTYPE_KI)
        session.markIntConstantUsed(number);
    else if (kind == REGTYPE_B)
        session.markBoolConstantUsed(number);
}

void keepInlineConstants(void* host, std::uint32_t entryCount) {
    static_cast<CompilerSession*>(host)->keepOutputInlineConstants(entryCount);
}

// The first fetch of a grouped input fetches the whole group into the
// register its copy writes.
IrInstruction* linkedInstruction(void*, const IrInstruction& instruction, std::uint32_t* count) {
    return groupedFetchCopy(instruction, count);
}

void markRelativeBase(void* host, const IrInstruction& instruction, std::int32_t source,
                      std::uint32_t code) {
    markRelativeConstantBase(*static_cast<CompilerSession*>(host), instruction, source, code);
}

// The nine words of a loop constant only the driver computes, from the
// record the counted-loop conversion left for the declaration.
bool loopDescription(void* host, const IrInstruction& declaration, std::int32_t component,
                     LoopConstantDescription* out) {
    const IrProgram* program = static_cast<CompilerSession*>(host)->irContext()->program;
    const LoopConstantRecord* record = program != nullptr && component == 0
                                           ? loopConstantRecordOf(*program, declaration)
                                           : nullptr;
    if (record == nullptr) return false;
    static_assert(sizeof(record->words) == sizeof(out->words));
    std::memcpy(out->words, record->words, sizeof(out->words));
    return true;
}

// Microcode assembly into a block of the stage's memory, which the target
// then copies into the output record. Requires: registers allocated (or
// the allocation mode word set), the target's post-allocation rewrites
// done. Changes: the program (expansions, fix-up moves, predicate modes,
// start flag), the output record's statistics and usage maps, and
// *context.assemblyResult. A successful attempt the retry policy wants
// repeated ends with COMPILE_RETRY before anything is written.
void assembleMicrocodeStep(PipelineContext& context) {
    auto* target = dynamic_cast<VarrowTarget*>(context.session.target());
    if (context.program == nullptr || target == nullptr) return;
    IrProgram& program = *context.program;
    CompilerSession& session = context.session;

    EmitterLinks links;
    links.host = &session;
    links.markConstantUsed = markConstantUsed;
    links.keepInlineConstants = keepInlineConstants;
    links.markRelativeConstantBase = markRelativeBase;
    links.linkedInstruction = linkedInstruction;
    links.loopDescription = loopDescription;
    VarrowMicrocodeEmitter emitter(program, *target, target->host(), links);
    MicrocodeAssembler assembler(program, *target, target->host(), emitter);
    assembler.assemble();
    assembler.addStatisticsToProgram();

    RetryPolicy& retry = session.retry();
    retry.update(COMPILE_OK);
    if (retry.retryRequested)
        session.abort(COMPILE_RETRY, "the retry policy asks for another attempt");

    const std::uint32_t bytes = assembler.programSizeBytes();
    const auto stage = static_cast<std::uint32_t>(context.stage);
    auto* words = static_cast<std::uint32_t*>(session.allocateStageBlock(bytes, stage));
    if (words == nullptr) session.abort(COMPILE_ERROR_OUT_OF_MEMORY, "no memory for the microcode");
    StageMicrocode* result = session.stageMicrocodeRecord(stage);
    result->words = words;
    result->wordCount = assembler.writeProgram(std::span<std::uint32_t>(words, bytes / 4));
    if (ShaderInfo* info = target->host().currentShaderInfo())
        assembler.relocateVertexFetchRecords(*info);
    *context.assemblyResult = result;
}

// --- After microcode assembly ---------------------------------------------

// The microcode the stage assembled, or null.
const StageMicrocode* assembledMicrocode(const PipelineContext& context) {
    if (context.assemblyResult == nullptr) return nullptr;
    return static_cast<const StageMicrocode*>(*context.assemblyResult);
}

// The target's hardware program words (register count, start flag, export
// mode) in the output record. Requires: the stage's microcode (none:
// nothing happens). Changes: the output record and the target's parameter
// counts.
void writeProgramSummary(PipelineContext& context) {
    TargetDescription* target = context.session.target();
    if (target == nullptr || assembledMicrocode(context) == nullptr) return;
    target->finishHardwareProgram(static_cast<std::int32_t>(context.stage), &context.session);
}

// The microcode and the link records into the output record. Requires: the
// stage's microcode (none: nothing happens). Changes: the output record.
// This is the only step that writes the record's microcode words; the
// session keeps the caller's words before they are written.
void exportShaderInfo(PipelineContext& context) {
    TargetDescription* target = context.session.target();
    const StageMicrocode* microcode = assembledMicrocode(context);
    if (target == nullptr || microcode == nullptr) return;
    context.session.keepOutputMicrocode(microcode->wordCount);
    target->exportShaderInfo(microcode->words, microcode->wordCount, &context.session);
}

// The program's memory goes with pool 1, which the pipeline releases next,
// so its blocks, instructions and registers are not taken apart one by one
// first (an attempt that aborts releases them the same way): only the
// references to it outside that memory are dropped. Requires: nothing.
// Changes: the IR context's and context.program's references cleared.
void destroyProgram(PipelineContext& context) {
    if (IrProgram* program = context.program) {
        if (program->ctx != nullptr && program->ctx->program == program)
            program->ctx->program = nullptr;
    }
    context.program = nullptr;
}

// --- Component passes ----------------------------------------------------

// Phis split per component (computations under options 62 and 60).
// Requires: the program in linked SSA form. Changes: split instructions.
void splitPerComponentStep(PipelineContext& context) {
    if (context.program != nullptr) splitPerComponent(*context.program, *context.irContext);
}

// The components every instruction must compute, from the outputs back;
// write masks and swizzles narrowed to them, split parts joined again.
// Requires: the program in linked SSA form. Changes: write masks,
// swizzles, previous-value operands, use lists (program flag 0x40 set).
void analyseUsedComponentsStep(PipelineContext& context) {
    if (context.program != nullptr) analyseUsedComponents(*context.program, *context.irContext);
}

// w results moved into free channels. Requires: the used components and
// use lists of the analysis. Changes: write masks and swizzles.
void remapUsedComponentsStep(PipelineContext& context) {
    if (context.program != nullptr) remapUsedComponents(*context.program, *context.irContext);
}

// ADDs merged with the moves that continue them, then paired. Requires:
// the used components and use lists of the analysis. Changes: ADDs, moves
// and MIX instructions.
void combineAddWithMoveStep(PipelineContext& context) {
    if (context.program != nullptr) combineAddWithMove(*context.program, *context.irContext);
}

// Pairs of one opcode merged into one vector instruction. Requires: use
// lists and the used components. Changes: merged instructions, readers'
// swizzles, gather instructions.
void packVectorInstructionsStep(PipelineContext& context) {
    if (context.program != nullptr) packVectorInstructions(*context.program, *context.irContext);
}

// Use counts recounted from the outputs (needed outputs first in the
// output list) and whatever no output reaches removed. Requires: the
// program in linked SSA form. Changes: use counts, the output list's order,
// removed instructions.
void orderByDependencyDepthStep(PipelineContext& context) {
    if (context.program != nullptr)
        removeDeadInstructions(*context.program, *context.irContext, false);
}

// Requires: the program in linked SSA form. Changes: INSTR_NEEDED on what
// the position and memory exports and the kept instructions depend on,
// BLOCK_FLAG_NEEDED on the blocks that control them.
void markNeededInstructionsStep(PipelineContext& context) {
    if (context.program != nullptr) markNeededInstructions(*context.program, *context.irContext);
}

// The control-flow and combining pass group. The counts and the use
// lists are made again from the sources first. A list kept from the steps
// before (the used-component analysis makes them) is cleared and filled
// again rather than dropped and made anew: the scratch pool holding it has
// not been rewound since, as a release forgets every list before it
// rewinds. Under option 25 the early passes run with use lists: trivial
// phis go, memory reads skip the writes that cannot affect them (option
// 106), the early combining walk (which ends merging ifs of one condition),
// the classification of if headers and, in pixel programs, the code motion
// of placement-restricted fetches (option 30; hoisting unless option 31).
// Use lists then stop being kept (program flag 0x40 cleared), so leaving
// SSA does not start lists that nothing built. While loops become counted
// loops (option 39); when one did, counted loops are unrolled in linked
// form, constant indices folded (option 33) and what no output reaches
// removed, and the blocks are put back in canonical form. Diamonds become
// selects (option 32); partly used inputs are merged (option 67); the
// combining walk runs; what no output reaches is removed.
// Requires: the program in linked SSA form. Changes: whatever the passes
// change, use counts recounted, program flag 0x40 cleared.
void optimiseControlFlowStep(PipelineContext& context) {
    if (context.program == nullptr) return;
    IrProgram& program = *context.program;
    IrContext& ctx = *context.irContext;
    const SimplifierRuleTable* const rules = ctx.simplifierRules;
    ctx.simplifierRules = &simplifierRuleTable();
    // Without the program flag the recount leaves lists alone: none may stay.
    if (!program.keepsUseLists()) forgetUseLists(program);
    recountUses(program, ctx);
    if (ctx.isOptionEnabled(OPTION_EARLY_COMBINING)) {
        if (ctx.isOptionEnabled(OPTION_REMOVE_TRIVIAL_PHIS)) removeTrivialPhis(program, ctx);
        if (ctx.isOptionEnabled(OPTION_FORWARD_MEMORY_CHAINS)) forwardMemoryChains(program, ctx);
        runEarlyCombining(program, ctx);
        classifyIfHeaders(program, ctx);
        if (ctx.isOptionEnabled(OPTION_MOVE_RESTRICTED_FETCHES) &&
            !ctx.isSettingEqual(0, LEVEL_NO_FETCH_MOTION) && ctx.target != nullptr &&
            (ctx.target->flags() & TARGET_FLAG_NO_FETCH_MOTION) == 0 &&
            program.shaderKind == SHADER_KIND_PIXEL) {
            if (!ctx.isOptionEnabled(OPTION_NO_HOISTING)) hoistRestrictedFetches(program, ctx);
            sinkRestrictedFetches(program, ctx);
        }
    }
    if (ctx.target != nullptr) ctx.target->controlFlowHook(program);
    program.flags &= ~PROGRAM_FLAG_USE_LISTS;
    forgetUseLists(program);
    if (ctx.isOptionEnabled(OPTION_COUNTED_LOOPS) && convertCountedLoops(program, ctx)) {
        if (unrollLoops(program, ctx)) {
            if (ctx.isOptionEnabled(OPTION_FOLD_CONSTANT_INDICES))
                foldConstantIndices(program, ctx);
            removeDeadInstructions(program, ctx, false);
        }
        program.invalidateBlockOrders();
        program.canonicalizeBlocks(program.entry, program.exit);
    }
    if (program.shaderKind == SHADER_KIND_PIXEL && ctx.target != nullptr)
        ctx.target->pixelControlFlowHook(program);
    if (ctx.isOptionEnabled(OPTION_FLATTEN_DIAMONDS)) flattenDiamonds(program, ctx);
    if (ctx.isOptionEnabled(OPTION_MERGE_PARTIAL_INPUTS)) mergePartialInputs(program, ctx);
    runCombining(program, ctx);
    removeDeadInstructions(program, ctx, false);
    ctx.simplifierRules = rules;
}

// Empty ifs, loops and blocks go, ifs with an empty then-branch are
// inverted (option 43). Requires: the program in linked SSA form. Changes:
// the block structure, removed instructions, use counts.
void simplifyControlFlowStep(PipelineContext& context) {
    if (context.program != nullptr) simplifyControlFlow(*context.program, *context.irContext);
}

struct DefaultStep {
    PipelineStepId id;
    PipelineStepFn run;
};

// One row per step, in pipeline order.
constexpr DefaultStep DEFAULT_STEPS[] = {
    {PIPELINE_STEP_INIT_OPCODE_TABLE, initOpcodeTable},
    {PIPELINE_STEP_CREATE_PROGRAM, createProgram},
    {PIPELINE_STEP_CREATE_READER, createReader},
    {PIPELINE_STEP_BEGIN_ATTEMPTS, beginAttempts},
    {PIPELINE_STEP_RESET_STAGE_STATE, resetStageState},
    {PIPELINE_STEP_BUILD_FROM_IL, buildFromIl},
    {PIPELINE_STEP_DESTROY_READER, destroyReader},
    {PIPELINE_STEP_RUN_SSA_PASSES, runSsaPassesStep},
    {PIPELINE_STEP_SPLIT_PER_COMPONENT, splitPerComponentStep},
    {PIPELINE_STEP_ANALYSE_USED_COMPONENTS, analyseUsedComponentsStep},
    {PIPELINE_STEP_REMAP_USED_COMPONENTS, remapUsedComponentsStep},
    {PIPELINE_STEP_COMBINE_ADD_WITH_MOVE, combineAddWithMoveStep},
    {PIPELINE_STEP_FORWARD_INPUT_SCALING, forwardInputScalingStep},
    {PIPELINE_STEP_SET_PROGRAM_FLAGS, setProgramFlags},
    {PIPELINE_STEP_ORDER_BY_DEPENDENCY_DEPTH, orderByDependencyDepthStep},
    {PIPELINE_STEP_ASSIGN_DRIVER_CONSTANT_SLOTS, assignDriverConstantSlotsStep},
    {PIPELINE_STEP_MARK_NEEDED_INSTRUCTIONS, markNeededInstructionsStep},
    {PIPELINE_STEP_MARK_COLOR_ALPHA_SOURCES, markColorAlphaSourcesStep},
    {PIPELINE_STEP_OPTIMISE_CONTROL_FLOW, optimiseControlFlowStep},
    {PIPELINE_STEP_SIMPLIFY_MEMORY_EXPORT_CHAINS, simplifyMemoryExportChainsStep},
    {PIPELINE_STEP_SIMPLIFY_CONTROL_FLOW, simplifyControlFlowStep},
    {PIPELINE_STEP_PACK_VECTOR_INSTRUCTIONS, packVectorInstructionsStep},
    {PIPELINE_STEP_LOWER_EXPORTS, lowerExportsStep},
    {PIPELINE_STEP_SCHEDULE_PROGRAM, scheduleProgramStep},
    {PIPELINE_STEP_LEAVE_SSA, leaveSsaStep},
    {PIPELINE_STEP_ALLOCATE_REGISTERS, allocateRegistersStep},
    {PIPELINE_STEP_ASSIGN_LITERAL_SLOTS, assignLiteralSlotsStep},
    {PIPELINE_STEP_RUN_TARGET_BLOCK_REWRITE, runTargetBlockRewrite},
    {PIPELINE_STEP_RUN_TARGET_PRE_ASSEMBLY, runTargetPreAssembly},
    {PIPELINE_STEP_INSERT_BARRIER_BLOCK, insertBarrierBlockStep},
    {PIPELINE_STEP_ASSEMBLE_MICROCODE, assembleMicrocodeStep},
    {PIPELINE_STEP_WRITE_PROGRAM_SUMMARY, writeProgramSummary},
    {PIPELINE_STEP_EXPORT_SHADER_INFO, exportShaderInfo},
    {PIPELINE_STEP_DESTROY_PROGRAM, destroyProgram},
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
    for (const DefaultStep& row : DEFAULT_STEPS)
        table.steps[row.id] = {STEP_NAMES[row.id], row.run};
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

// Orders every block into issue cycles (and binds registers where the
// options say so). The retry policy's fourth switch forces the scheduler's
// high-pressure mode and its fifth forbids it; the scalar splits of an
// attempt are bounded by the session's limit word of that name.
void scheduleProgramStep(PipelineContext& context) {
    TargetDescription* target = context.session.target();
    if (context.program == nullptr || target == nullptr) return;
    const RetryPolicy& retry = context.session.retry();
    SchedulerSettings settings;
    settings.highPressure.force = retry.s4 != 0;
    settings.highPressure.forbid = retry.s5 != 0;
    settings.splitLimit = context.irContext->limit(LIMIT_SCALAR_SPLITS);
    scheduleProgram(*context.program, *context.irContext, *target, settings);
}

const PipelineStepTable& defaultPipelineSteps() { return DEFAULT_TABLE; }

const char* pipelineStepName(PipelineStepId id) {
    return id < PIPELINE_STEP_COUNT ? STEP_NAMES[id] : "?";
}

}  // namespace zel
