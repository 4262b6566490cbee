// CompilerSession: the state of a compiler instance while it compiles.
//
// The session holds the host callbacks, the target description, the three
// memory pools, the numbered option bits, the retry policy, the limits and
// the counters that the passes share. compile runs one request as a loop of
// attempts; each attempt resets the session, maps the caller's flags onto
// options, builds the request and runs the fixed pipeline (Pipeline.h) for
// every stage. Any pass may end the attempt with abort(code, reason); the compile
// entry then retries when the retry policy asked for it (with one
// optimisation switched off or on) and otherwise answers the code.
//
// Target: the session is the host of the back end's target description
// (targetHost(), a SessionTargetHost). It starts with an incomplete
// Varrow target that answers option, flag and limit queries; the instance
// then selects the GPU, which gives the session a TargetHolder with a
// complete Varrow target. Every stage selects and configures the holder's
// target from the IL header's program type, and the stage's IR context
// answers target questions through a TargetIrView of it.
//
// Counters: the stage counters (instruction ids, temporaries, virtual
// registers, ...) are the fields of the session's own IrContext, so the IR,
// the front end and the passes count in one place.
//
// Pools: pool 0 holds what lives for the whole attempt outside a program
// (the request and the stages' assembly results are session fields, so a
// plain compile puts nothing there), pool 1 program objects and per-stage
// blocks, pool 2 per-pass scratch (released between pipeline steps). All
// three are created by every attempt's reset and released at its end, so
// nothing allocated during an attempt outlives it.
//
// Decision on the attempt limit: a compile runs at most limit(LIMIT_ATTEMPTS)
// attempts (32 by default), counting the first one. RetryPolicy::update
// refuses a further attempt once attemptCount + 1 has reached the limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/ir/CompileError.h"
#include "contracts/compiler/Compiler.h"
#include "compiler/ir/MemoryPool.h"
#include "compiler/core/Pipeline.h"
#include "compiler/core/SessionTargetHost.h"
#include "compiler/ir/IrContext.h"
#include "contracts/compiler/ShaderInfo.h"

namespace zel {

struct ShaderInfo;
struct CompilerInstance;
class CompilerSession;

class TargetHolder;
class TargetIrView;
class VarrowTarget;

// Retry state of one compile. The switches S1-S7 are seeded on the first
// attempt and changed by update; C1, C2 and U are read and raised by passes.
struct RetryPolicy {
    CompilerSession* session;
    std::uint32_t attemptCount;  // retries so far (0 on the first attempt)
    std::uint8_t retryRequested;
    // S1 (option 50), S2 (option 51), S3 (option 5), S4 (1; permits constant
    // folding, cleared when constants run out), S5 (option 109), S6 (not
    // option 52), S7 (option 110).
    std::uint8_t s1, s2, s3, s4, s5, s6, s7;
    std::uint32_t c1;            // largest unrolled size of the attempt
    std::uint32_t unrollBudget;  // U
    std::uint32_t c2;

    // First attempt of a compile only.
    void init();
    // Decides after a failed attempt (code) or a successful one (0) whether
    // another attempt runs, and with which switches.
    void update(std::int32_t code);
};

// The request of one attempt. It lives in the session (requestRecord()),
// not in pool 0: pool 0 then takes no chunk in a compile that needs none
// of its own, which spares a host block and its clearing per attempt.
struct CompileRequest {
    CompilerSession* session;
    std::uint32_t stageFlags;
    std::uint32_t stageCount;  // 1
    const std::uint32_t* tokens0;
    const std::uint32_t* tokens1;
    const std::uint32_t** furtherStages;
    // Tokens readable from tokens0: the bound of every read of stage 0's
    // stream (the stream itself carries no length).
    std::uint32_t tokenCapacity0;

    static CompileRequest* create(const std::uint32_t* tokens, std::uint32_t tokenCapacity,
                                  CompilerSession& session);
    void destroy();
    const std::uint32_t* stageTokens(std::uint32_t stage) const;
    // The capacity of a stage's token array; 0 for the stages nothing
    // chains (no read of them is allowed).
    std::uint32_t stageTokenCapacity(std::uint32_t stage) const {
        return stage == 0 ? tokenCapacity0 : 0;
    }
};

// Stage flags from the shader type of the IL header (byte 2 of token 1).
std::uint32_t stageFlagsForShaderType(std::uint32_t shaderType);
// The output record's shader kind for the request's stage flags.
std::int32_t shaderKindForStageFlags(std::uint32_t stageFlags);
// Flag 0x20 would chain the next stage's reader; nothing sets it.
constexpr std::uint32_t STAGE_FLAG_CHAIN_READER = 0x20;

// The option bits: the target's permission map has the same layout.
constexpr std::uint32_t OPTION_COUNT = TARGET_OPTION_COUNT;
constexpr std::uint32_t OPTION_BYTES = TARGET_OPTION_BYTES;
constexpr std::uint32_t LIMIT_COUNT = 36;
constexpr std::uint32_t STAGE_SLOTS = 20;

// Limit words with a meaning of their own.
constexpr std::uint32_t LIMIT_REGISTER_ALLOCATION_ATTEMPTS = 14;  // default 64
constexpr std::uint32_t LIMIT_ATTEMPTS = 31;                      // default 32
constexpr std::uint32_t LIMIT_SCALAR_SPLITS = 20;                 // scheduler's scalar splits

// Target feature flag that lets COMPILE_ERROR_REGISTER_ALLOCATION switch S5
// and S6.
constexpr std::uint32_t TARGET_FLAG_INPUT_SPILLING = TARGET_FLAG_SPILLING;

class CompilerSession final : public PoolOwner {
public:
    // Stores the callbacks, creates the initial target (a Varrow target
    // without the completeness flag: it answers option, flag and limit
    // queries only) and resets the session. Failure leaves errorCode() ==
    // COMPILE_ERROR_OUT_OF_MEMORY.
    void init(void* user, HostAllocFn allocate, HostFreeFn free, HostDebugPrintFn debugPrint,
              HostFileOpenFn fileOpen, HostFileCloseFn fileClose, HostFileReadFn fileRead,
              HostFileWriteFn fileWrite, HostQueryFn query);

    // Runs one compile request over `tokenCapacity` readable tokens;
    // answers the internal error code (0 after a successful last attempt).
    // A stream too short for the IL header is refused with
    // COMPILE_ERROR_UNSUPPORTED_OPCODE before anything is read.
    std::int32_t compile(ShaderInfo* output, const std::uint32_t* tokens,
                         std::uint32_t tokenCapacity, const std::uint32_t callerFlags[2],
                         CompilerInstance* instance);

    // Records the code, informs the retry policy (not for COMPILE_RETRY) and
    // unwinds to the compile entry. Never returns.
    [[noreturn]] void abort(std::int32_t code, const char* reason = nullptr) override;
    // The reason the last abort gave, or why compile refused the request
    // before its first attempt (null when it gave none or nothing failed
    // yet).
    const char* abortReason() const { return abortReason_; }
    // A block from the host's allocation callback; none ends the compile with
    // COMPILE_ERROR_OUT_OF_MEMORY without consulting the retry policy.
    void* allocOrAbort(std::uint32_t size) override;
    // A block from the host's allocation callback, or null; unlike
    // allocOrAbort it changes nothing in the session when the host refuses.
    void* tryHostAllocate(std::uint32_t size) { return allocate_(user_, size); }
    void hostFree(void* block) override;

    // Pools 0-2. pool(n) must exist (it does during an attempt).
    MemoryPool& pool(std::uint32_t n) { return *pools_[n]; }
    // A block from pool n for the IR and the target description: a pool
    // number outside 0-2 or a size beyond 32 bits ends the compile with
    // COMPILE_ERROR_OUT_OF_MEMORY instead of reaching past the pools.
    void* poolAllocate(std::uint32_t n, std::size_t bytes) {
        if (n > 2 || !pools_[n] || bytes > UINT32_MAX) [[unlikely]]
            abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool request out of range");
        return pools_[n]->alloc(static_cast<std::uint32_t>(bytes));
    }
    MemoryPool* poolSlot(std::uint32_t n) const { return pools_[n]; }
    void createPool(std::uint32_t n);
    // Frees the targets (when asked) and releases and frees the three pools.
    void releaseResources(bool freeTarget);

    // Frees the current target (the initial one or the holder with its
    // targets). Code 0: a new target holder whose vertex target becomes the
    // session's current target; any other code leaves the session without a
    // target.
    void selectTarget(std::int32_t code);
    // The current target description every pass reads (the target host's
    // current target); null when the session has none.
    TargetDescription* target() const { return targetHost_.currentTarget(); }
    TargetHolder* targetHolder() const { return holder_; }
    // The session as the target description's host.
    SessionTargetHost& targetHost() { return targetHost_; }
    // Per stage, when the IL header is read: the holder selects and
    // configures the target of the program type in the header token (types
    // 0, 1, 4 and 5; any other type fails the compile with
    // COMPILE_ERROR_UNSUPPORTED_TARGET) and the IR context follows the
    // current target. A session without a holder (its target is the
    // incomplete initial one) fails the same way: it never compiles.
    void selectStageTarget(std::uint32_t headerToken);
    // The IR's view of the current target, which IR contexts bind to (made
    // with the holder; a target the holder did not make gets a view in
    // pool 0). Without a holder the compile ends with
    // COMPILE_ERROR_UNSUPPORTED_TARGET.
    const IrTarget* currentIrTarget();

    // Per attempt: clears the error, zeroes the per-stage arrays, creates the
    // pools and sets the default options.
    void reset();
    // Per stage: instruction ids and the stage counters start again (they
    // live in the session's IR context, see stageCounters()).
    void resetStage();
    void setDefaultOptions();
    void applyCallerFlags(const std::uint32_t flags[2]);

    // Option n is set and the target permits it.
    bool isOptionEnabled(std::uint32_t n) const;
    // The raw option bit, without the target's test.
    bool optionBit(std::uint32_t n) const {
        return n < OPTION_COUNT && ((options_[n / 8] >> (n % 8)) & 1u);
    }
    void setOptionBit(std::uint32_t n, bool on);
    // Copies the answers of isOptionEnabled into `context` and marks them
    // valid when the context is bound to this session; the caller clears the
    // mark when options or the target may change.
    void noteOptionsInForce(IrContext& context) const;
    // The session's own context's note, made again only when it is not valid
    // or the current target is not the one it was made for. The option bits
    // change only through setOptionBit and setDefaultOptions, which clear
    // the mark, and a target's permissions are set when it is made.
    void keepOptionsNoted() {
        if (stageContext_.optionMaskValid && optionMaskTarget_ == target()) return;
        noteOptionsInForce(stageContext_);
        optionMaskTarget_ = target();
    }
    // which 0: the level setting; which 1: the allocation-skip setting.
    bool settingEquals(std::uint32_t which, std::int32_t value) const;
    std::int32_t level() const { return level_; }
    std::int32_t allocationSkip() const { return allocationSkip_; }
    void setLevel(std::int32_t level) { level_ = level; }
    void setAllocationSkip(std::int32_t skip) { allocationSkip_ = skip; }
    std::int32_t limit(std::uint32_t index) const { return limits_[index]; }
    void setLimit(std::uint32_t index, std::int32_t value) { limits_[index] = value; }
    // Conservative folding keeps the sign of zeros and the NaN an operation
    // gives (no x + 0.0 -> x, no -(+0.0) -> +0.0, ...): option 2 turns it
    // off, otherwise the target decides. A tool that checks what those
    // rules change compiles again with it forced on (the Varrow target
    // never asks for it); the switch stays until cleared.
    bool isConservativeFolding() const;
    void forceConservativeFolding(bool on) { conservativeFoldingForced_ = on; }
    // Narrower than conservative folding: only the rewrites that change
    // nothing but the sign of a zero are left out (a tool that checks what
    // they change forces it on; never set by the target). Stays until
    // cleared.
    bool zeroSignsKept() const { return zeroSignsKeptForced_; }
    void forceZeroSignsKept(bool on) { zeroSignsKeptForced_ = on; }

    // The target's stage block, remembered in the stage's entry.
    void* allocateStageBlock(std::uint32_t size, std::uint32_t stage);

    // Output records (see ShaderInfo.h).
    ShaderInfo* currentShaderInfo(std::int32_t kind) const;
    ShaderInfo* currentOutput() const { return currentOutput_; }
    // Keeps the caller's microcode words [kept so far, wordCount) before the
    // export step writes the first wordCount words of the record's
    // microcode, the only step that writes them: a compile that exports a
    // few words neither copies nor restores the rest of the array.
    void keepOutputMicrocode(std::uint32_t wordCount);
    // Keeps the caller's inline-constant entries [kept so far, entryCount)
    // before the emitter appends entries below entryCount to the record's
    // inline constant table, the only writer of those entries: a compile
    // that lists a few literals neither copies nor restores the rest.
    void keepOutputInlineConstants(std::uint32_t entryCount);
    CompilerInstance* instance() const { return instance_; }
    // The compile input of the running compile (null outside a compile).
    const CompileInput* compileInput() const;
    void markFloatConstantUsed(std::int32_t n);
    void markIntConstantUsed(std::int32_t n);
    void markBoolConstantUsed(std::int32_t n);
    // Sets the base's bit in the relative-base map.
    void markRelativeConstantBase(std::int32_t base);
    // Marks a special register in the vertex-side or the pixel-side record of
    // the running compile (the instance's kind slots); without a record only
    // the register bound is checked.
    void markSpecialRegister(bool vertexSide, std::int32_t registerNumber);

    std::int32_t errorCode() const { return errorCode_; }
    RetryPolicy& retry() { return retry_; }
    const RetryPolicy& retry() const { return retry_; }

    // Counters the passes share. They are the fields of the session's IR
    // context, the one place the IR, the front end and the passes take ids
    // and numbers from; these are the session's names for them.
    std::uint32_t nextInstructionId() {
        return static_cast<std::uint32_t>(stageContext_.instructionCounter++);
    }
    std::uint32_t instructionIdCounter() const {
        return static_cast<std::uint32_t>(stageContext_.instructionCounter);
    }
    std::int32_t nextVirtualRegister() { return stageContext_.virtualRegisterCounter++; }
    // Compiler temporaries count down from -1.
    std::int32_t nextTemporary() { return stageContext_.nextTemporaryNumber(); }
    std::int32_t nextMixTemporary() { return --stageContext_.mixTemporaryCounter; }
    std::int32_t nextPhiCopyTemporary() { return ++stageContext_.phiCopyTemporaryCounter; }
    std::int32_t& valueNodeCounter() { return stageContext_.valueNodeCounter; }
    std::int32_t& constantNodeCounter() { return stageContext_.constantNodeCounter; }
    std::int32_t& largestSpillCount() { return stageContext_.largestSpillCount; }
    // The stage's counters, also between attempts (irContext() is null then).
    const IrContext& stageCounters() const { return stageContext_; }

    // The program of the running stage (the IR context's; null between
    // stages and outside a compile).
    IrProgram* program() const { return stageContext_.program; }
    // The IR context of the running attempt (null outside one).
    IrContext* irContext() const { return irContext_; }
    void setProgram(IrProgram* program) { stageContext_.program = program; }
    std::uint32_t currentStage() const { return currentStage_; }
    void** stageAssemblyResult(std::uint32_t stage) { return &stageResults_[stage]; }
    // The record of the attempt's request (CompileRequest::create fills it).
    CompileRequest& requestRecord() { return request_; }
    // The record a stage's microcode result is written to; a stage number
    // beyond the stage slots ends the compile with COMPILE_ERROR_INDEX_LIMIT.
    StageMicrocode* stageMicrocodeRecord(std::uint32_t stage) {
        if (stage >= STAGE_SLOTS) [[unlikely]]
            abort(COMPILE_ERROR_INDEX_LIMIT, "stage number beyond the stage slots");
        return &stageMicrocode_[stage];
    }
    void* stageBlock(std::uint32_t stage) const { return stageBlocks_[stage]; }

    // The pipeline's steps (defaultPipelineSteps() unless a test sets its own).
    void setPipelineSteps(const PipelineStepTable* steps) { steps_ = steps; }
    // Called with each step as it runs (tests and debugging); null: none.
    using StepObserver = void (*)(void* user, PipelineStepId step, CompilerSession& session);
    void setStepObserver(StepObserver observer, void* user) {
        stepObserver_ = observer;
        stepObserverUser_ = user;
    }
    // Runs the pipeline of one attempt over the request.
    void runPipeline(CompileRequest* request);
    // Debug switch: verify and dump the program after every pipeline step,
    // through the host's debug print callback (off unless a caller sets it);
    // an abort in the pipeline is printed there too, as "abort in <step>:
    // code <code>: <reason>".
    // The switch is the IR context's, which the verifier reads.
    void setDebugVerify(bool on) { stageContext_.debugVerify = on; }
    bool debugVerify() const { return stageContext_.debugVerify; }
    // Problems the verifier found under the debug switch since the
    // running (or last) compile began.
    std::uint32_t debugVerifyProblems() const { return debugVerifyProblems_; }
    // Formatted text through the host's debug print callback, when there is one.
    void hostPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The host callbacks kept for the session.
    void* hostUserData() const { return user_; }
    HostDebugPrintFn hostDebugPrint() const { return debugPrint_; }

    // Largest number of bytes the three pools held at once during the
    // session's compiles (chunk bytes, headers included).
    std::uint32_t peakPoolBytes() const { return peakPoolBytes_; }

private:
    // The steps of runPipeline, without its report of an abort.
    void runStages(CompileRequest* request);
    void runStep(PipelineStepId id, PipelineContext& context);
    void notePoolBytes();
    void restoreOutput();
    // Gives the current target back to the host: the holder with its
    // targets and the IR's view of them, or the initial target.
    void releaseTarget();

    // Error state.
    std::int32_t errorCode_;
    const char* abortReason_ = nullptr;
    RetryPolicy retry_;

    // Target: the host the targets are built on (its current target is the
    // session's), the initial target until a holder replaces it, the holder
    // and the IR's view of the holder's target (host memory).
    SessionTargetHost targetHost_{*this};
    VarrowTarget* initialTarget_;
    TargetHolder* holder_;
    TargetIrView* holderView_;

    // Host callbacks.
    HostFreeFn free_;
    HostAllocFn allocate_;
    void* user_;
    HostDebugPrintFn debugPrint_;
    HostFileOpenFn fileOpen_;
    HostFileCloseFn fileClose_;
    HostFileReadFn fileRead_;
    HostFileWriteFn fileWrite_;
    HostQueryFn query_;

    // The pools of an attempt: pools_[n] points at poolObjects_[n] while
    // pool n exists, null otherwise. The pool objects live in the session, so
    // an attempt asks the host for the pools' chunks only.
    MemoryPool* pools_[3];
    MemoryPool poolObjects_[3];
    CompilerInstance* instance_;

    // The attempt's request, and the records the stages' assembly results
    // point at (session fields rather than pool-0 blocks, see
    // CompileRequest).
    CompileRequest request_;
    StageMicrocode stageMicrocode_[STAGE_SLOTS];

    // Per-stage state: the assembly result, the target's stage block.
    void* stageResults_[STAGE_SLOTS];
    void* stageBlocks_[STAGE_SLOTS];
    void* stageThird_[STAGE_SLOTS];
    ShaderInfo* currentOutput_;
    std::uint32_t currentStage_;

    // Options and settings.
    std::uint8_t options_[OPTION_BYTES];
    std::int32_t level_;
    std::int32_t allocationSkip_;
    std::int32_t limits_[LIMIT_COUNT];

    // The IR context: its counters are the session's stage counters; its
    // callbacks and target are bound for each stage of an attempt, when
    // irContext_ points at it.
    IrContext stageContext_;
    IrContext* irContext_;
    const PipelineStepTable* steps_;
    // The name of the step running, for the debug report of an abort; null
    // between steps.
    const char* runningStep_ = nullptr;
    // The target stageContext_'s option note was made for.
    const TargetDescription* optionMaskTarget_ = nullptr;
    StepObserver stepObserver_;
    void* stepObserverUser_;

    // The caller's output record as it came in, restored before every retry
    // and after a failed compile. It lives in the session, which is made once
    // per instance, so a compile neither asks the host for it nor has the
    // host clear it; only the bytes of the record's kind are copied.
    // The microcode array is kept only as far as the export step is about to
    // write it (keepOutputMicrocode): outputMicrocodeKept_ words. So are the
    // entries of a pixel or vertex record's inline constant table, from
    // byte outputInlineBegin_ of the record (keepOutputInlineConstants):
    // outputInlineKept_ entries; a record without the table has
    // outputInlineBegin_ at its end and keeps none.
    alignas(ShaderInfo) std::uint8_t outputSnapshot_[MAX_SHADER_INFO_RECORD_BYTES];
    std::uint32_t outputSnapshotBytes_;
    std::uint32_t outputMicrocodeKept_ = 0;
    std::uint32_t outputInlineBegin_ = 0;
    std::uint32_t outputInlineKept_ = 0;
    std::uint32_t peakPoolBytes_;
    std::uint32_t debugVerifyProblems_;
    bool conservativeFoldingForced_ = false;
    bool zeroSignsKeptForced_ = false;
};

}  // namespace zel
