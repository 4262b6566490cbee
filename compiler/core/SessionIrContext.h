// Wiring of the IR's context to the compile session: IR objects allocate
// from the session's pools, unwind through the session's abort and test
// options through the session (bit set and permitted by the target).
#pragma once

namespace zel {

struct IrContext;
class IrTarget;
class CompilerSession;

// Fills the context's callbacks and target (the session's
// currentIrTarget() in a compile); the counters are left as the context has
// them.
void bindIrContext(IrContext& context, CompilerSession& session, const IrTarget* target);
// As bindIrContext, but every allocation, whatever pool it names, comes from
// pool 2 (per-pass scratch): for objects that must not outlive the next
// scratch release, such as the IL reader.
void bindScratchIrContext(IrContext& context, CompilerSession& session, const IrTarget* target);

}  // namespace zel
