// The IR context's callbacks, served by the compile session.
#include "compiler/core/session_ir_context.h"

#include "compiler/core/ir_context.h"
#include "compiler/core/session.h"

namespace {

// Serves an IR context's allocation, abort and option requests from a compile session, which
// bindIrContext stores as the host pointer the callbacks cast back.
void* allocateFromPool(void* host, int pool, size_t bytes) {
    auto* session = static_cast<CompilerSession*>(host);
    // The size test protects the narrowing below: 0x100000010 bytes would become a 16-byte
    // request. abort has to unwind, because the next line uses the pool number unchecked.
    if (pool < 0 || pool > 2 || bytes > UINT32_MAX) session->abort(COMPILE_ERROR_OUT_OF_MEMORY);
    return session->pool(static_cast<std::uint32_t>(pool)).alloc(static_cast<std::uint32_t>(bytes));
}

void abortCompile(void* host, int code) { static_cast<CompilerSession*>(host)->abort(code); }

bool optionEnabled(void* host, int option) {
    return option >= 0 &&
           static_cast<CompilerSession*>(host)->isOptionEnabled(static_cast<std::uint32_t>(option));
}

}  // namespace

void bindIrContext(IrContext& context, CompilerSession& session, const IrTarget* target) {
    context.host = &session;
    context.allocate = allocateFromPool;
    context.abortCompile = abortCompile;
    context.optionEnabled = optionEnabled;
    context.target = target;
}
