// The IR context's callbacks, served by the compile session.
#include "compiler/core/SessionIrContext.h"

#include "compiler/core/CompilerInstance.h"
#include "compiler/ir/IrContext.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/core/Session.h"

namespace zel {

namespace {

// Connects an IR context to a compile session. bindIrContext stores the session as the opaque host
// pointer and fills in the callbacks; each callback casts that pointer back to CompilerSession and
// passes the request on. bindScratchIrContext does the same, then redirects allocation and block
// return to the per-pass pool. The context keeps pointers to the session and the target, so both
// must outlive its use.
void* allocateFromPool(void* host, int pool, size_t bytes) {
    // A negative pool number becomes one past the pools and is refused.
    return static_cast<CompilerSession*>(host)->poolAllocate(static_cast<std::uint32_t>(pool),
                                                             bytes);
}

// Ignores the requested pool: a request for pool 0 or 1 also lands in IR_POOL_PASS and lives no
// longer than that pool's contents.
void* allocateFromScratch(void* host, int, size_t bytes) {
    return static_cast<CompilerSession*>(host)->poolAllocate(IR_POOL_PASS, bytes);
}

// A pool number outside 0-2 never handed out a block and takes none back.
void offerBackToPool(void* host, int pool, void* block) {
    auto* session = static_cast<CompilerSession*>(host);
    // An empty slot is skipped too, so pool() is reached only for a pool that exists.
    if (pool >= 0 && pool <= 2 && session->poolSlot(static_cast<std::uint32_t>(pool)))
        session->pool(static_cast<std::uint32_t>(pool)).freeLast(block);
}

// Pairs with allocateFromScratch: the block came from IR_POOL_PASS whatever number the caller
// names, so it must go back there.
void offerBackToScratch(void* host, int, void* block) {
    static_cast<CompilerSession*>(host)->pool(IR_POOL_PASS).freeLast(block);
}

void abortCompile(void* host, int code, const char* reason) {
    static_cast<CompilerSession*>(host)->abort(code, reason);
}

// A negative number reads as disabled; without the sign test, -1 would be passed on as option
// 4294967295.
bool optionEnabled(void* host, int option) {
    return option >= 0 &&
           static_cast<CompilerSession*>(host)->isOptionEnabled(static_cast<std::uint32_t>(option));
}

// An index outside 0 to LIMIT_COUNT - 1 yields the largest int32_t, which in a comparison acts as
// no limit.
int32_t limitWord(void* host, int index) {
    return index >= 0 && static_cast<std::uint32_t>(index) < LIMIT_COUNT
               ? static_cast<CompilerSession*>(host)->limit(static_cast<std::uint32_t>(index))
               : 0x7FFFFFFF;
}

bool conservativeFolding(void* host) {
    return static_cast<CompilerSession*>(host)->isConservativeFolding();
}

bool zeroSignsKept(void* host) { return static_cast<CompilerSession*>(host)->zeroSignsKept(); }

void markSpecialRegister(void* host, bool vertexSide, int32_t number) {
    static_cast<CompilerSession*>(host)->markSpecialRegister(vertexSide, number);
}

// The input-spilling switch is retry switch S5.
bool inputSpillingEnabled(void* host) {
    return static_cast<CompilerSession*>(host)->retry().s5 != 0;
}

// The scratch-promotion switch is retry switch S7 (option 110).
bool scratchPromotionEnabled(void* host) {
    return static_cast<CompilerSession*>(host)->retry().s7 != 0;
}

// The retry policy's unroll budget U, its retry count and C1 (the largest
// unrolled size of the attempt); the rewrite switch is S4.
uint32_t retryUnrollBudget(void* host) {
    return static_cast<CompilerSession*>(host)->retry().unrollBudget;
}

bool retryHasRetried(void* host) {
    return static_cast<CompilerSession*>(host)->retry().attemptCount > 0;
}

void noteUnrolledSize(void* host, uint32_t size) {
    RetryPolicy& retry = static_cast<CompilerSession*>(host)->retry();
    // Keeps the maximum: with c1 at 40, sizes 90 and then 60 leave it at 90.
    if (size > retry.c1) retry.c1 = size;
}

bool constantRewriteEnabled(void* host) {
    return static_cast<CompilerSession*>(host)->retry().s4 != 0;
}

bool settingEquals(void* host, uint32_t which, int32_t value) {
    return static_cast<CompilerSession*>(host)->settingEquals(which, value);
}

}  // namespace

void bindIrContext(IrContext& context, CompilerSession& session, const IrTarget* target) {
    context.host = &session;
    context.allocate = allocateFromPool;
    context.freeLast = offerBackToPool;
    // The pool pointers are copied here, so a slot that changes later is seen only after another
    // bind.
    for (std::uint32_t n = 0; n < 3; ++n) context.pools[n] = session.poolSlot(n);
    context.abortCompile = abortCompile;
    context.optionEnabled = optionEnabled;
    context.inputSpillingEnabled = inputSpillingEnabled;
    context.scratchPromotionEnabled = scratchPromotionEnabled;
    context.limitWord = limitWord;
    context.conservativeFolding = conservativeFolding;
    context.zeroSignsKept = zeroSignsKept;
    context.markSpecialRegister = markSpecialRegister;
    context.retryUnrollBudget = retryUnrollBudget;
    context.retryHasRetried = retryHasRetried;
    context.noteUnrolledSize = noteUnrolledSize;
    context.constantRewriteEnabled = constantRewriteEnabled;
    context.settingEquals = settingEquals;
    context.target = target;
    context.opcodes = &OpcodeTable::forIr();
    // Without an instance the flag is false; otherwise it tells whether input entries 0 and 2
    // differ.
    const CompilerInstance* instance = session.instance();
    context.pairedInputDescriptions =
        instance != nullptr && instance->inputs[0] != instance->inputs[2];
}

void bindScratchIrContext(IrContext& context, CompilerSession& session, const IrTarget* target) {
    // The full bind must run first, since it sets allocate, freeLast and pools itself and would
    // undo the overrides below.
    bindIrContext(context, session, target);
    context.allocate = allocateFromScratch;
    context.freeLast = offerBackToScratch;
    // Code that reads the pools array directly then reaches the same pool as the allocate
    // callback.
    for (MemoryPool*& pool : context.pools) pool = session.poolSlot(IR_POOL_PASS);
}

}  // namespace zel
