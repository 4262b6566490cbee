// Compile session: set-up, the attempt loop, options, caller flags, the
// retry policy, abort and the session's output-record operations.
#include "compiler/core/Session.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <new>

#include "compiler/backend/IrTargetView.h"
#include "compiler/backend/TargetHolder.h"
#include "compiler/core/CompilerInstance.h"
#include "compiler/core/SessionIrContext.h"
#include "compiler/ir/IrContext.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Where the output record's microcode array lies: the snapshot of the
// caller's record keeps it apart (keepOutputMicrocode).
constexpr std::size_t OUTPUT_MICROCODE_BEGIN = offsetof(ShaderInfo, microcode);
// One past the array. The snapshot copies the record in pieces around it, so its begin and end are
// the borders of those pieces.
constexpr std::size_t OUTPUT_MICROCODE_END = OUTPUT_MICROCODE_BEGIN + sizeof(ShaderInfo::microcode);
constexpr std::uint32_t OUTPUT_MICROCODE_WORDS = sizeof(ShaderInfo::microcode) / 4;

// Where the entries of the inline constant table lie in a record of each
// kind that has one (the snapshot keeps them apart too), and their size.
constexpr std::uint32_t PIXEL_INLINE_ENTRIES_BEGIN = static_cast<std::uint32_t>(
    offsetof(PixelShaderInfo, tail) + offsetof(PixelShaderTail, inlineConstants) +
    offsetof(InlineConstantTable, entries));
constexpr std::uint32_t VERTEX_INLINE_ENTRIES_BEGIN = static_cast<std::uint32_t>(
    offsetof(VertexShaderInfo, tail) + offsetof(VertexShaderTail, inlineConstants) +
    offsetof(InlineConstantTable, entries));
constexpr std::uint32_t INLINE_ENTRY_BYTES = sizeof(ShaderConstantEntry);
constexpr std::uint32_t INLINE_ENTRIES_BYTES = sizeof(InlineConstantTable::entries);
// The pieces of the snapshot are cut at these offsets, so a table reaching past its record would
// make the last copy run outside the caller's memory.
static_assert(PIXEL_INLINE_ENTRIES_BEGIN + INLINE_ENTRIES_BYTES <= sizeof(PixelShaderInfo));
static_assert(VERTEX_INLINE_ENTRIES_BEGIN + INLINE_ENTRIES_BYTES <= sizeof(VertexShaderInfo));
// compile and restoreOutput copy the bytes between the microcode array and the table. If the table
// came first, that unsigned difference would wrap to a huge size.
static_assert(PIXEL_INLINE_ENTRIES_BEGIN >= OUTPUT_MICROCODE_END &&
              VERTEX_INLINE_ENTRIES_BEGIN >= OUTPUT_MICROCODE_END);

// One past the inline constant entries that begin at byte `begin` of a
// record of `recordBytes` (a record without the table has begin at its end).
constexpr std::uint32_t inlineEntriesEnd(std::uint32_t begin, std::uint32_t recordBytes) {
    // With begin equal to recordBytes the minimum is recordBytes, so both the table and the piece
    // behind it come out empty and the copy code needs no special case.
    return std::min(begin + INLINE_ENTRIES_BYTES, recordBytes);
}

// Default option bytes: byte i holds options 8i .. 8i + 7.
constexpr std::uint8_t DEFAULT_OPTION_BYTES[OPTION_BYTES] = {
    0xEA, 0x5B, 0xBB, 0x7E, 0xFF, 0xFF, 0x63, 0xBC, 0xF2, 0xD7,
    0xDD, 0x7F, 0x02, 0xC4, 0xFD, 0xFF, 0x1F, 0x00, 0x00,
};

// Options the defaults leave as they are: 57, 133 and 149-151.
constexpr bool keepsOptionOnReset(std::uint32_t n) {
    return n == 57 || n == 133 || (n >= 149 && n <= 151);
}

// The same as a byte mask per option byte.
constexpr std::array<std::uint8_t, OPTION_BYTES> keptOptionBits() {
    // Option 57 lands in byte 7 as 0x02, option 133 in byte 16 as 0x20, and options 149-151 share
    // byte 18 as 0xE0.
    std::array<std::uint8_t, OPTION_BYTES> bits{};
    for (std::uint32_t n = 0; n < OPTION_COUNT; ++n)
        if (keepsOptionOnReset(n))
            bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | (1u << (n % 8)));
    return bits;
}
constexpr std::array<std::uint8_t, OPTION_BYTES> KEPT_OPTION_BITS = keptOptionBits();

// The option bytes that hold a kept option, so that a reset merges only
// those and copies the rest.
constexpr std::uint32_t countKeptOptionBytes() {
    // Counted in a pass of its own because the size of the array returned by keptOptionBytes has
    // to be a constant before that list can be built.
    std::uint32_t count = 0;
    for (std::uint8_t bits : KEPT_OPTION_BITS) count += bits != 0 ? 1 : 0;
    return count;
}
constexpr std::uint32_t KEPT_OPTION_BYTE_COUNT = countKeptOptionBytes();
constexpr std::array<std::uint8_t, KEPT_OPTION_BYTE_COUNT> keptOptionBytes() {
    std::array<std::uint8_t, KEPT_OPTION_BYTE_COUNT> bytes{};
    // k is the next free place in the short list and i the option byte looked at, so the list
    // comes out ascending: 7, 16, 18.
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < OPTION_BYTES; ++i)
        if (KEPT_OPTION_BITS[i] != 0) bytes[k++] = static_cast<std::uint8_t>(i);
    return bytes;
}
constexpr std::array<std::uint8_t, KEPT_OPTION_BYTE_COUNT> KEPT_OPTION_BYTES = keptOptionBytes();

// The limit words a reset starts from.
constexpr std::array<std::int32_t, LIMIT_COUNT> defaultLimits() {
    // Built at compile time, so that setDefaultOptions can set every limit word with one copy.
    std::array<std::int32_t, LIMIT_COUNT> limits{};
    for (std::uint32_t i = 0; i < LIMIT_COUNT; ++i)
        limits[i] = IrContext::defaultLimit(static_cast<int>(i));
    return limits;
}
constexpr std::array<std::int32_t, LIMIT_COUNT> DEFAULT_LIMITS = defaultLimits();

// One caller flag: up to eight option changes (positive n sets option n,
// negative clears option -n) and an optional level setting (-1: none).
struct CallerFlagRule {
    std::uint8_t flag;
    std::int8_t level;
    // Unused places are zero and applyCallerFlags skips them, so a rule cannot name option 0.
    // Sixteen bits are needed because option numbers go up to 148 here, beyond a signed byte.
    std::int16_t changes[8];
};

// Order matters where rules touch the same option. Flag 16 clears options 91 and 32, while flags
// 17-20 set them with levels 0-3; if several of these are given, the highest flag is applied last
// and decides.
constexpr CallerFlagRule CALLER_FLAG_RULES[] = {
    {5, -1, {100}},
    {6, -1, {101}},
    {7, -1, {102}},
    {8, -1, {103}},
    {9, -1, {-76}},
    {11, -1, {-67}},
    {12, -1, {75}},
    {13, -1, {104}},
    {14, -1, {105}},
    {15, -1, {89}},
    {16, 0, {-91, -32}},
    {17, 0, {91, 32}},
    {18, 1, {91, 32}},
    {19, 2, {91, 32}},
    {20, 3, {91, 32}},
    {22, -1, {-83}},
    {23, -1, {-54}},
    {24, -1, {-48, -27}},
    {25, -1, {-11, -26, -36, -37, -69, -71, -79, -48}},
    {28, -1, {99}},
    {29, -1, {95}},
    {30, -1, {96}},
    {31, -1, {4}},
    {32, -1, {107}},
    {33, -1, {108}},
    {34, -1, {50}},
    {35, -1, {51}},
    {36, -1, {-45}},
    {37, -1, {-46}},
    {38, -1, {62}},
    {39, -1, {-86}},
    {40, -1, {80}},
    {41, -1, {18}},
    {42, -1, {-5}},
    {43, -1, {134}},
    {44, -1, {135}},
    {45, -1, {136}},
    {46, -1, {137}},
    {47, -1, {138}},
    {48, -1, {2}},
    {49, -1, {31}},
    {50, -1, {140}},
    {51, -1, {141}},
    {52, -1, {142}},
    {53, -1, {143}},
    {54, -1, {145}},
    {55, -1, {146}},
    {56, -1, {147}},
    {57, -1, {148}},
};

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and release
// ---------------------------------------------------------------------------

void CompilerSession::init(void* user, HostAllocFn allocate, HostFreeFn free,
                           HostDebugPrintFn debugPrint, HostFileOpenFn fileOpen,
                           HostFileCloseFn fileClose, HostFileReadFn fileRead,
                           HostFileWriteFn fileWrite, HostQueryFn query) {
    // The callbacks are stored and the owning pointers cleared before the first host allocation,
    // so that after an early return releaseTarget finds only null pointers to skip.
    user_ = user;
    allocate_ = allocate;
    free_ = free;
    debugPrint_ = debugPrint;
    fileOpen_ = fileOpen;
    fileClose_ = fileClose;
    fileRead_ = fileRead;
    fileWrite_ = fileWrite;
    query_ = query;
    initialTarget_ = nullptr;
    holder_ = nullptr;
    holderView_ = nullptr;
    targetHost_.setCurrentTarget(nullptr);
    stageContext_.program = nullptr;
    irContext_ = nullptr;
    instance_ = nullptr;
    // A null entry means "not created" to createPool, so the entries must be cleared before the
    // reset below asks for the pools.
    for (MemoryPool*& pool : pools_) pool = nullptr;
    steps_ = &defaultPipelineSteps();
    errorCode_ = COMPILE_OK;
    // The policy reads options, limits and the target through this pointer, and abort calls the
    // policy, so it must be set before anything below can abort.
    retry_.session = this;

    // The first target answers option, flag and limit queries until the
    // instance selects the GPU; its constructor makes it current.
    void* block = tryHostAllocate(sizeof(VarrowTarget));
    // A refusal is reported through errorCode_ and a plain return; init does not let a
    // CompileAbort out to its caller.
    if (!block) {
        errorCode_ = COMPILE_ERROR_OUT_OF_MEMORY;
        abortReason_ = "host refused the initial target";
        return;
    }
    // Built in a host block, so releaseTarget has to run the destructor by hand before it gives
    // the block back.
    initialTarget_ = new (block) VarrowTarget(false, targetHost_);
    try {
        // reset starts by setting the code to COMPILE_OK, so it must not run after a failure whose
        // code is still to be reported.
        reset();
        resetStage();
    } catch (const CompileAbort&) {
        // The error code says what happened; the caller checks it.
    }
}

// Does nothing when the pool is in use. The pool object itself lives in the session; the pointer
// in pools_ marks it as initialised, and once releaseResources clears that pointer the next call
// initialises the same object again.
void CompilerSession::createPool(std::uint32_t n) {
    if (pools_[n]) return;
    poolObjects_[n].init(this);
    pools_[n] = &poolObjects_[n];
}

// Frees whichever of the holder, its view and the initial target exist. Each pointer is cleared
// after its block is freed, so a second call finds nothing to do, and selectTarget can call it in
// any state.
void CompilerSession::releaseTarget() {
    if (holder_) {
        holder_->releaseTargets();
        holder_->~TargetHolder();
        hostFree(holder_);
        holder_ = nullptr;
    }
    if (holderView_) {
        holderView_->~TargetIrView();
        hostFree(holderView_);
        holderView_ = nullptr;
    }
    if (initialTarget_) {
        initialTarget_->~VarrowTarget();
        hostFree(initialTarget_);
        initialTarget_ = nullptr;
    }
    // The target that was current may have just been destroyed, and queries through target() must
    // not reach it.
    targetHost_.setCurrentTarget(nullptr);
}

// Ends the use of the pools. The targets go only when freeTarget is set; compile passes false
// after each attempt, so the selected target serves the retries and later compiles.
void CompilerSession::releaseResources(bool freeTarget) {
    if (freeTarget) releaseTarget();
    // The stage's context lends the pools; it must not keep them.
    for (MemoryPool*& lent : stageContext_.pools) lent = nullptr;
    for (MemoryPool*& pool : pools_) {
        if (!pool) continue;
        pool->releaseAll();
        // Clearing the pointer makes the next reset initialise this pool anew through createPool.
        pool = nullptr;
    }
}

// The old targets go first, whatever the code. A nonzero code then leaves the session without a
// holder, and selectStageTarget and currentIrTarget abort with COMPILE_ERROR_UNSUPPORTED_TARGET
// until a later call succeeds.
void CompilerSession::selectTarget(std::int32_t code) {
    releaseTarget();
    if (code != 0) return;
    void* block = allocOrAbort(sizeof(TargetHolder));
    try {
        holder_ = new (block) TargetHolder(targetHost_);
    } catch (const CompileAbort&) {
        // holder_ is assigned only once the constructor has finished, so after a throw
        // releaseTarget would not know this block and it has to be freed here.
        hostFree(block);
        throw;
    }
    // The IR's view copies the complete target's opcode properties once;
    // vertex and pixel programs share the target and so the view.
    void* view = allocOrAbort(sizeof(TargetIrView));
    // holder_ is already set at this point, so if the block for the view is refused, the holder is
    // still released by the next releaseTarget.
    holderView_ = new (view) TargetIrView(*holder_->vertexTarget);
    targetHost_.setCurrentTarget(holder_->vertexTarget);
}

void CompilerSession::selectStageTarget(std::uint32_t headerToken) {
    if (!holder_) abort(COMPILE_ERROR_UNSUPPORTED_TARGET, "stage target without a target holder");
    selectTargetForShaderType(headerToken, *holder_, targetHost_);
    // The context keeps its own pointer to the IR view, which must follow the change of target or
    // later steps would read the opcode properties of the previous one.
    if (irContext_) irContext_->target = currentIrTarget();
}

const IrTarget* CompilerSession::currentIrTarget() {
    // Only a holder's targets are complete: the initial target never
    // compiles.
    TargetDescription* current = target();
    if (!holder_ || !current)
        abort(COMPILE_ERROR_UNSUPPORTED_TARGET, "IR view without a complete target");
    // The cached view describes the holder's vertex target and lives as long as the holder. For
    // another current target a view is built in pool 0; it lasts only until the pools are released
    // at the end of the attempt, so it must not be kept longer.
    if (holderView_ && &holderView_->target() == current) return holderView_;
    return new (pool(0).alloc(sizeof(TargetIrView))) TargetIrView(*current);
}

// ---------------------------------------------------------------------------
// Errors and host memory
// ---------------------------------------------------------------------------

void CompilerSession::abort(std::int32_t code, const char* reason) {
    // The policy decides before the throw, while the counters of the failed attempt still stand.
    // COMPILE_RETRY skips it because update begins by clearing retryRequested, which would cancel
    // a retry already asked for.
    if (code != COMPILE_RETRY) retry_.update(code);
    errorCode_ = code;
    abortReason_ = reason;
    // Control does not return to the caller of abort. During a compile the exception ends the
    // current attempt in the catch block of the attempt loop.
    throw CompileAbort{code, reason};
}

// Never returns null. The caller owns the block and gives it back with hostFree.
void* CompilerSession::allocOrAbort(std::uint32_t size) {
    void* block = allocate_(user_, size);
    if (!block) {
        // This path does not go through abort and its policy update, so the request is cleared
        // here; otherwise one left standing would make compile try again after running out of
        // memory.
        retry_.retryRequested = 0;
        errorCode_ = COMPILE_ERROR_OUT_OF_MEMORY;
        abortReason_ = "host refused a block";
        throw CompileAbort{COMPILE_ERROR_OUT_OF_MEMORY, abortReason_};
    }
    return block;
}

void CompilerSession::hostFree(void* block) { free_(user_, block); }

void CompilerSession::hostPrint(const char* format, ...) {
    if (!debugPrint_) return;
    va_list arguments;
    va_start(arguments, format);
    // The argument list is valid only until va_end, so the callback has to use it up before it
    // returns.
    debugPrint_(user_, "compiler", format, arguments);
    va_end(arguments);
}

// ---------------------------------------------------------------------------
// Per-attempt and per-stage state, options
// ---------------------------------------------------------------------------

void CompilerSession::reset() {
    // Runs at the start of each attempt. The code left by the previous attempt must go, because
    // compile judges the outcome by errorCode_ after the loop. The switches in retry_ are not
    // touched, since they carry what the policy changed into the next attempt.
    errorCode_ = COMPILE_OK;
    abortReason_ = nullptr;
    std::memset(stageResults_, 0, sizeof(stageResults_));
    std::memset(stageBlocks_, 0, sizeof(stageBlocks_));
    std::memset(stageThird_, 0, sizeof(stageThird_));
    // After an attempt the pools have been released and are initialised again here. On the first
    // compile after init they still exist and createPool leaves them as they are.
    for (std::uint32_t n = 0; n < 3; ++n) createPool(n);
    setDefaultOptions();
}

void CompilerSession::resetStage() { stageContext_.resetCounters(); }

void CompilerSession::setDefaultOptions() {
    // Every option byte takes its default, the few kept options' bits
    // their value from before.
    std::uint8_t kept[KEPT_OPTION_BYTE_COUNT];
    // The kept bits must be saved before the copy below overwrites the option bytes. The mask
    // drops their neighbours, so from byte 7 only bit 1 survives.
    for (std::uint32_t k = 0; k < KEPT_OPTION_BYTE_COUNT; ++k)
        kept[k] = options_[KEPT_OPTION_BYTES[k]] & KEPT_OPTION_BITS[KEPT_OPTION_BYTES[k]];
    // The context caches the options combined with the target's permissions. Whatever changes
    // options_ has to drop that cache; noteOptionsInForce builds it again.
    stageContext_.optionMaskValid = false;
    std::memcpy(options_, DEFAULT_OPTION_BYTES, OPTION_BYTES);
    for (std::uint32_t k = 0; k < KEPT_OPTION_BYTE_COUNT; ++k) {
        const std::uint32_t i = KEPT_OPTION_BYTES[k];
        // The default's own value for a kept bit is cleared first. Without that, a default of 1
        // would override a kept 0 in the OR.
        options_[i] =
            static_cast<std::uint8_t>((DEFAULT_OPTION_BYTES[i] & ~KEPT_OPTION_BITS[i]) | kept[k]);
    }
    // Level and limits go back to their defaults as well, so compile has to apply the caller's
    // flags after each reset and not just once.
    level_ = 1;
    allocationSkip_ = 0;
    static_assert(sizeof limits_ == sizeof DEFAULT_LIMITS, "one default per limit word");
    std::memcpy(limits_, DEFAULT_LIMITS.data(), sizeof limits_);
}

void CompilerSession::setOptionBit(std::uint32_t n, bool on) {
    // Numbers past the last option are ignored, so the byte index below stays inside options_.
    if (n >= OPTION_COUNT) return;
    stageContext_.optionMaskValid = false;
    // Option 91, for example, is bit 3 of byte 11, so the mask is 0x08.
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (n % 8));
    if (on)
        options_[n / 8] |= bit;
    else
        options_[n / 8] &= static_cast<std::uint8_t>(~bit);
}

void CompilerSession::applyCallerFlags(const std::uint32_t flags[2]) {
    if ((flags[0] | flags[1]) == 0) return;  // the driver passes none
    // The rules are in flag order, so the flags are visited 0-57 in order.
    for (const CallerFlagRule& rule : CALLER_FLAG_RULES) {
        if (!isBitSet(flags, rule.flag)) continue;
        // Flag 18, for example, turns options 91 and 32 on and then sets level 1; the six zero
        // places behind them match neither test.
        for (std::int16_t change : rule.changes) {
            if (change > 0) setOptionBit(static_cast<std::uint32_t>(change), true);
            if (change < 0) setOptionBit(static_cast<std::uint32_t>(-change), false);
        }
        if (rule.level >= 0) level_ = rule.level;
    }
}

void CompilerSession::noteOptionsInForce(IrContext& context) const {
    static_assert(OPTION_BYTES <= sizeof context.optionMask, "the context holds every option");
    // A context not bound to the session yet answers every option off.
    context.optionMaskValid = false;
    if (context.optionEnabled == nullptr || context.host != this) return;
    // Combined in 64-bit words: the pipeline asks before each of its 60-odd
    // steps, and a byte loop there cost more than some of the steps.
    static_assert(sizeof context.optionMask == 4 * sizeof(std::uint64_t), "four mask words");
    std::uint64_t mask[4] = {};
    // Without a current target the mask stays zero but is still marked valid, so every option
    // reads as off, as isOptionEnabled answers in that case.
    if (const TargetDescription* current = target()) {
        std::uint64_t permitted[4] = {};
        // Only OPTION_BYTES bytes are copied into the zeroed words, so the bits behind the last
        // option byte stay off.
        std::memcpy(mask, options_, OPTION_BYTES);
        std::memcpy(permitted, current->permittedOptions, OPTION_BYTES);
        for (std::uint32_t i = 0; i < 4; ++i) mask[i] &= permitted[i];
    }
    std::memcpy(context.optionMask, mask, sizeof mask);
    // Set only once the mask is complete, because the flag is what tells readers that they may use
    // it.
    context.optionMaskValid = true;
}

bool CompilerSession::isOptionEnabled(std::uint32_t n) const {
    const TargetDescription* current = target();
    // An option that is on in the session still counts as off when the target does not permit it,
    // or when there is no target to ask.
    return optionBit(n) && current && current->isOptionPermitted(n);
}

bool CompilerSession::settingEquals(std::uint32_t which, std::int32_t value) const {
    // Setting 0 is the level and setting 1 the allocation skip. An unknown setting equals no
    // value.
    if (which == 0) return level_ == value;
    if (which == 1) return allocationSkip_ == value;
    return false;
}

bool CompilerSession::isConservativeFolding() const {
    // The sources are asked in order of precedence: the forced setting beats the option, and the
    // option beats the target's preference. Without a target the answer is false unless folding is
    // forced.
    if (conservativeFoldingForced_) return true;
    if (isOptionEnabled(OPTION_CONSERVATIVE_FOLDING_OFF)) return false;
    TargetDescription* current = target();
    return current && current->prefersConservativeFolding() != 0;
}

void* CompilerSession::allocateStageBlock(std::uint32_t size, std::uint32_t stage) {
    // The stage number indexes stageBlocks_ below, so it is checked before the target allocates
    // anything.
    if (stage >= STAGE_SLOTS)
        abort(COMPILE_ERROR_INDEX_LIMIT, "stage number beyond the stage slots");
    TargetDescription* current = target();
    if (!current) abort(COMPILE_ERROR_UNSUPPORTED_TARGET, "stage block without a target");
    void* block = current->allocateStageBlock(size, stage, *this);
    stageBlocks_[stage] = block;
    return block;
}

// ---------------------------------------------------------------------------
// Retry policy
// ---------------------------------------------------------------------------

void RetryPolicy::init() {
    // The switches start from the options in force, that is, as the target permits them. s6 is
    // inverted because its option turns it off, and s4 starts at 1 regardless, so that update can
    // clear it once.
    s1 = session->isOptionEnabled(OPTION_RETRY_SWITCH_S1);
    s2 = session->isOptionEnabled(OPTION_RETRY_SWITCH_S2);
    s3 = session->isOptionEnabled(OPTION_INLINE_SUBROUTINES);
    s4 = 1;
    s5 = session->isOptionEnabled(OPTION_INPUT_SPILLING);
    s6 = !session->isOptionEnabled(OPTION_RETRY_SWITCH_S6_OFF);
    s7 = session->isOptionEnabled(OPTION_SCRATCH_PROMOTION);
    c1 = 0;
    c2 = 0;
    const TargetDescription* target = session->target();
    // The budget is unsigned. A negative value from the target, such as -1, would turn into a huge
    // budget, so anything not above zero becomes 0.
    unrollBudget =
        target && target->unrollBudget > 0 ? static_cast<std::uint32_t>(target->unrollBudget) : 0;
}

void RetryPolicy::update(std::int32_t code) {
    // Cleared first, so each path that leaves without finding something to change means "no
    // retry".
    retryRequested = 0;
    std::int32_t limit = session->limit(LIMIT_ATTEMPTS);
    // The limit counts attempts, the first included. With a limit of 3, counts 0 and 1 still allow
    // a retry and count 2 does not; a limit of 1 or less allows none.
    if (limit <= 0 || attemptCount + 1 >= static_cast<std::uint32_t>(limit)) return;
    bool targetSpills =
        session->target() && (session->target()->flags & TARGET_FLAG_INPUT_SPILLING);
    bool retry = false;
    switch (code) {
        case COMPILE_OK:
            // Even a successful attempt can be repeated. The assignments below make the tests on
            // s1, s7 and s3 false, so with those settings only c1 above zero can ask again.
            if (c2 > 0 && (s1 == 0 || s7 == 1 || s3 == 1 || c1 > 0)) {
                s1 = 1;
                s2 = 0;
                s7 = 0;
                unrollBudget = 0;
                s3 = 0;
                retry = true;
            }
            break;
        case COMPILE_ERROR_REGISTER_ALLOCATION:
            // One change is made per failure, the first in this order that is still open. Each
            // switch step alters the value it tests, so the next failure moves on to a later step,
            // and when none is left the error stands.
            if (s1 == 0) {
                s1 = 1;
                s2 = 0;
                retry = true;
            } else if (c1 > 0) {
                // The next budget is one below the count of the failed attempt: a c1 of 4 gives 3
                // and a c1 of 1 gives 0. The test above keeps the subtraction from wrapping.
                unrollBudget = c1 - 1;
                retry = true;
            } else if (s3 == 1) {
                s3 = 0;
                // The last two steps, s5 and s6, are tried only for a target whose flags include
                // input spilling.
                retry = true;
            } else if (s5 == 0 && targetSpills) {
                s5 = 1;
                retry = true;
            } else if (s6 == 0 && targetSpills) {
                s6 = 1;
                retry = true;
            }
            break;
        case COMPILE_ERROR_PROGRAM_TOO_LONG:
            // Only the budget and s3 are tried for an overlong program; the other switches stay as
            // they are.
            if (c1 > 0) {
                unrollBudget = c1 - 1;
                retry = true;
            } else if (s3 == 1) {
                s3 = 0;
                retry = true;
            }
            break;
        case COMPILE_ERROR_CONSTANTS_EXHAUSTED:
            // Works once, because s4 is then 0 and a second failure of this kind is final.
            if (s4 == 1) {
                s4 = 0;
                retry = true;
            }
            break;
        default: break;
    }
    if (!retry) return;
    retryRequested = 1;
    // Counted only when a retry is granted. c1 and c2 are then cleared so that the next decision
    // does not rest on counts of the attempt just ended.
    ++attemptCount;
    c1 = 0;
    c2 = 0;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

std::uint32_t stageFlagsForShaderType(std::uint32_t shaderType) {
    // Types 4 and 5 are not in bit order: 4 gives 0x100 and 5 gives 0x80. An unknown type gives no
    // flag, which shaderKindForStageFlags then turns into kind 0.
    switch (shaderType) {
        case 0: return 0x2;
        case 1: return 0x4;
        case 2: return 0x10;
        case 3: return 0x40;
        case 4: return 0x100;
        case 5: return 0x80;
        default: return 0;
    }
}

std::int32_t shaderKindForStageFlags(std::uint32_t stageFlags) {
    // With several flags set the first test that matches decides, so 0x6 gives kind 1, not 0. For
    // a single flag this reverses stageFlagsForShaderType: 0x100 gives 4 again.
    if (stageFlags & 0x4) return 1;
    if (stageFlags & 0x2) return 0;
    if (stageFlags & 0x10) return 2;
    if (stageFlags & 0x40) return 3;
    if (stageFlags & 0x80) return 5;
    if (stageFlags & 0x100) return 4;
    return 0;
}

CompileRequest* CompileRequest::create(const std::uint32_t* tokens, std::uint32_t tokenCapacity,
                                       CompilerSession& session) {
    // The session has a single request record, so a new request overwrites the last one, and the
    // fields must be set anew here, null pointers included. The tokens are not copied and have to
    // stay valid for as long as the request is used.
    CompileRequest* request = &session.requestRecord();
    request->tokenCapacity0 = tokenCapacity;
    request->session = &session;
    // The program type is in bits 16-23 of the second token: 0x00040000 gives type 4 and so flag
    // 0x100. The stream must hold at least two tokens, which compile checks beforehand.
    request->stageFlags = stageFlagsForShaderType((tokens[1] >> 16) & 0xff);
    request->stageCount = 1;
    request->tokens0 = tokens;
    request->tokens1 = nullptr;
    request->furtherStages = nullptr;
    return request;
}

void CompileRequest::destroy() {
    // Needs pool 0, so it must run before the pools are released. An aborted attempt skips this
    // call, and its array goes with the pool.
    if (furtherStages) session->pool(0).freeLast(furtherStages);
}

const std::uint32_t* CompileRequest::stageTokens(std::uint32_t stage) const {
    if (stage == 0) return tokens0;
    if (stage == 1) return tokens1;
    // The first two stages have fields of their own, so the array starts at stage 2: stage 3 reads
    // element 1. The caller has to keep the number within the stages of the request.
    return furtherStages ? furtherStages[stage - 2] : nullptr;
}

// ---------------------------------------------------------------------------
// The attempt loop
// ---------------------------------------------------------------------------

std::int32_t CompilerSession::compile(ShaderInfo* output, const std::uint32_t* tokens,
                                      std::uint32_t tokenCapacity,
                                      const std::uint32_t callerFlags[2],
                                      CompilerInstance* instance) {
    // The header's program type is read before anything else.
    if (!tokens || tokenCapacity < IL_HEADER_TOKENS) {
        // Nothing has been written to the caller's record yet, so there is nothing to restore.
        errorCode_ = COMPILE_ERROR_UNSUPPORTED_OPCODE;
        abortReason_ = "IL stream shorter than its header";
        return errorCode_;
    }
    instance_ = instance;
    debugVerifyProblems_ = 0;
    retry_.session = this;
    // The attempts are counted per compile, so a retry from an earlier compile must not use up
    // this one's limit.
    retry_.attemptCount = 0;
    retry_.retryRequested = 0;

    // Keep the caller's record as it came in: every retry starts from it and
    // a failed compile leaves it so. The size follows the record the IL's
    // shader type asks for. The microcode array and the entries of the
    // inline constant table are kept later, as far as the export step and
    // the emitter write them.
    const std::int32_t recordKind =
        shaderKindForStageFlags(stageFlagsForShaderType((tokens[1] >> 16) & 0xff));
    outputSnapshotBytes_ = shaderInfoRecordSize(recordKind);
    if (recordKind == SHADER_KIND_PIXEL)
        outputInlineBegin_ = PIXEL_INLINE_ENTRIES_BEGIN;
    else if (isVertexLikeKind(recordKind))
        outputInlineBegin_ = VERTEX_INLINE_ENTRIES_BEGIN;
    else
        outputInlineBegin_ = outputSnapshotBytes_;
    const std::uint32_t inlineEnd = inlineEntriesEnd(outputInlineBegin_, outputSnapshotBytes_);
    const auto* caller = reinterpret_cast<const std::uint8_t*>(output);
    // Three pieces are copied: up to the microcode, from there to the inline table, and from the
    // end of the table to the end of the record. In a record without the table the second piece
    // takes all the rest and the third is empty. The caller's record must be at least as large as
    // its kind requires.
    std::memcpy(outputSnapshot_, caller, OUTPUT_MICROCODE_BEGIN);
    std::memcpy(outputSnapshot_ + OUTPUT_MICROCODE_END, caller + OUTPUT_MICROCODE_END,
                outputInlineBegin_ - OUTPUT_MICROCODE_END);
    std::memcpy(outputSnapshot_ + inlineEnd, caller + inlineEnd, outputSnapshotBytes_ - inlineEnd);
    // Nothing of the two arrays is saved yet. These counts grow as the keep functions save more,
    // and restoreOutput copies back just that much.
    outputMicrocodeKept_ = 0;
    outputInlineKept_ = 0;

    bool firstAttempt = true;
    do {
        if (!firstAttempt) restoreOutput();
        firstAttempt = false;
        try {
            reset();
            // Must follow reset, which puts the options and the level back to their defaults.
            applyCallerFlags(callerFlags);
            CompileRequest* request = CompileRequest::create(tokens, tokenCapacity, *this);
            // Set before the pipeline runs, because the mark and keep functions work on this
            // record. If reset aborts in the first attempt it is still unset, and restoreOutput
            // then rightly does nothing to a record not yet written.
            currentOutput_ = output;
            output->shaderKind = shaderKindForStageFlags(request->stageFlags);
            output->targetId = instance ? instance->targetId : COMPILER_TARGET_NONE;
            runPipeline(request);
            request->destroy();
        } catch (const CompileAbort&) {
            // errorCode_ holds the code; the policy has decided on a retry.
        }
        stageResults_[0] = stageResults_[1] = nullptr;
        stageBlocks_[0] = stageBlocks_[1] = nullptr;
        // Has to come before the release below, which clears the pool pointers and would leave
        // nothing to add up.
        notePoolBytes();
        stageContext_.program = nullptr;  // its memory went with pool 1
        irContext_ = nullptr;
        releaseResources(false);
    } while (retry_.retryRequested);

    // Restores after the last failed attempt. It must come before currentOutput_ is cleared, since
    // restoreOutput returns at once without it.
    if (errorCode_ != COMPILE_OK) restoreOutput();
    currentOutput_ = nullptr;
    instance_ = nullptr;
    return errorCode_;
}

void CompilerSession::restoreOutput() {
    if (!currentOutput_) return;
    auto* record = reinterpret_cast<std::uint8_t*>(currentOutput_);
    std::memcpy(record, outputSnapshot_, OUTPUT_MICROCODE_BEGIN);
    // Only the words saved by keepOutputMicrocode go back. The snapshot behind them holds nothing
    // of this record, so copying the whole array would put foreign data into it.
    std::memcpy(record + OUTPUT_MICROCODE_BEGIN, outputSnapshot_ + OUTPUT_MICROCODE_BEGIN,
                outputMicrocodeKept_ * 4);
    const std::uint32_t inlineEnd = inlineEntriesEnd(outputInlineBegin_, outputSnapshotBytes_);
    std::memcpy(record + OUTPUT_MICROCODE_END, outputSnapshot_ + OUTPUT_MICROCODE_END,
                outputInlineBegin_ - OUTPUT_MICROCODE_END);
    std::memcpy(record + outputInlineBegin_, outputSnapshot_ + outputInlineBegin_,
                outputInlineKept_ * INLINE_ENTRY_BYTES);
    std::memcpy(record + inlineEnd, outputSnapshot_ + inlineEnd, outputSnapshotBytes_ - inlineEnd);
}

// Has to be called before the words are overwritten, with the number of words about to be written
// from the start of the array.
void CompilerSession::keepOutputMicrocode(std::uint32_t wordCount) {
    if (!currentOutput_) return;
    const std::uint32_t words = std::min<std::uint32_t>(wordCount, OUTPUT_MICROCODE_WORDS);
    // The count only grows. After a call with 100 words, one with 60 does nothing and one with 150
    // saves words 100-149. Words saved before are not copied again, as the record may already hold
    // new output there.
    if (words <= outputMicrocodeKept_) return;
    const std::size_t from = OUTPUT_MICROCODE_BEGIN + outputMicrocodeKept_ * 4;
    std::memcpy(outputSnapshot_ + from,
                reinterpret_cast<const std::uint8_t*>(currentOutput_) + from,
                (words - outputMicrocodeKept_) * 4);
    outputMicrocodeKept_ = words;
}

void CompilerSession::keepOutputInlineConstants(std::uint32_t entryCount) {
    if (!currentOutput_) return;
    const std::uint32_t inlineEnd = inlineEntriesEnd(outputInlineBegin_, outputSnapshotBytes_);
    // The same scheme counted in table entries. In a record without the table the room is 0, so
    // nothing is ever saved.
    const std::uint32_t entries =
        std::min(entryCount, (inlineEnd - outputInlineBegin_) / INLINE_ENTRY_BYTES);
    if (entries <= outputInlineKept_) return;
    const std::size_t from = outputInlineBegin_ + outputInlineKept_ * INLINE_ENTRY_BYTES;
    std::memcpy(outputSnapshot_ + from,
                reinterpret_cast<const std::uint8_t*>(currentOutput_) + from,
                (entries - outputInlineKept_) * INLINE_ENTRY_BYTES);
    outputInlineKept_ = entries;
}

void CompilerSession::notePoolBytes() {
    std::uint32_t total = 0;
    for (MemoryPool* pool : pools_)
        if (pool) total += pool->chunkBytes();
    // The peak is not cleared between attempts or compiles, so it is the largest total noted after
    // an attempt.
    if (total > peakPoolBytes_) peakPoolBytes_ = total;
}

// ---------------------------------------------------------------------------
// Output records
// ---------------------------------------------------------------------------

const CompileInput* CompilerSession::compileInput() const {
    return instance_ ? instance_->input() : nullptr;
}

ShaderInfo* CompilerSession::currentShaderInfo(std::int32_t kind) const {
    std::uint32_t slot;
    if (kind == SHADER_KIND_PIXEL)
        slot = OUTPUT_SLOT_PIXEL;
    else if (isVertexLikeKind(kind))
        slot = OUTPUT_SLOT_VERTEX;
    else if (kind == SHADER_KIND_GEOMETRY)
        slot = OUTPUT_SLOT_GEOMETRY;
    else if (kind == SHADER_KIND_COMPUTE)
        slot = OUTPUT_SLOT_COMPUTE;
    else
        return nullptr;
    // With an instance the kind selects one of its records, whose entry may be null. Without one
    // the record being compiled answers for every kind accepted above, whatever its own kind is.
    return instance_ ? instance_->outputs[slot] : currentOutput_;
}

namespace {
// Sets bit n of one 256-bit map of the current record; a number outside the
// map fails the compile (with the code and reason given) instead of writing
// past the caller's record.
void markMapBit(CompilerSession& session, std::uint32_t (ShaderInfo::*map)[SHADER_MAP_WORDS],
                std::int32_t n, std::int32_t errorCode, const char* reason) {
    // The sign is tested before the cast to unsigned. The range is checked even when there is no
    // record, so a bad number fails the compile either way.
    if (n < 0 || static_cast<std::uint32_t>(n) >= SHADER_MAP_BITS) session.abort(errorCode, reason);
    if (ShaderInfo* info = session.currentOutput())
        ShaderInfo::setBit(info->*map, static_cast<std::uint32_t>(n));
}
}  // namespace

void CompilerSession::markFloatConstantUsed(std::int32_t n) {
    markMapBit(*this, &ShaderInfo::floatConstantMap, n, COMPILE_ERROR_FLOAT_CONSTANT_INDEX,
               "float constant outside the map");
}

void CompilerSession::markIntConstantUsed(std::int32_t n) {
    markMapBit(*this, &ShaderInfo::intConstantMap, n, COMPILE_ERROR_INT_CONSTANT_INDEX,
               "integer constant outside the map");
}

void CompilerSession::markBoolConstantUsed(std::int32_t n) {
    markMapBit(*this, &ShaderInfo::boolConstantMap, n, COMPILE_ERROR_BOOL_CONSTANT_INDEX,
               "boolean constant outside the map");
}

void CompilerSession::markRelativeConstantBase(std::int32_t base) {
    markMapBit(*this, &ShaderInfo::relativeBaseMap, base, COMPILE_ERROR_FLOAT_CONSTANT_INDEX,
               "relative constant base outside the map");
}

void CompilerSession::markSpecialRegister(bool vertexSide, std::int32_t registerNumber) {
    // The side chooses the record, so with an instance the mark can go to a record other than
    // currentOutput_, unlike the constant maps above.
    ShaderInfo* info = currentShaderInfo(vertexSide ? SHADER_KIND_VERTEX : SHADER_KIND_PIXEL);
    if (info) {
        if (!info->markSpecialRegister(registerNumber))
            abort(COMPILE_ERROR_INT_CONSTANT_INDEX, "special register outside the map");
    } else if (registerNumber < 0 ||
               static_cast<std::uint32_t>(registerNumber) >= SHADER_MAP_BITS) {
        // Without a record there is no markSpecialRegister to refuse the number, so the range is
        // tested here and a bad number fails with the same code. A number in range is then simply
        // not recorded.
        abort(COMPILE_ERROR_INT_CONSTANT_INDEX, "special register outside the map, no record");
    }
}

}  // namespace zel
