// Wiring of the IR's context to the compile session: IR objects allocate
// from the session's pools, unwind through the session's abort and test
// options through the session (bit set and permitted by the target).
#pragma once

struct IrContext;
class IrTarget;
class CompilerSession;

// Fills the context's callbacks and target; the counters are left as the
// context has them.
void bindIrContext(IrContext& context, CompilerSession& session, const IrTarget* target);

// The IR's target view the pipeline uses until the back end supplies its
// own: the IR's defaults, which answer as the Varrow target does.
const IrTarget& defaultIrTarget();
