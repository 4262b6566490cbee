// Compare rewriting: a compare against 0.0 of a select, a difference or a
// compare becomes one compare of the two values themselves.
//
// Requires: the program in linked SSA form, the simplifier's rules in
// IrContext::simplifierRules (the move combines look through moves first).
// Changes: the compare in place, use counts; an unused select goes.
#pragma once

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// Rewrites `instruction` (OP 40 or 41 comparing with 0.0) in place when the
// value it compares is a select of 0.0 and 1.0, a compare, or one minus a
// compare over a difference p - q; nothing happens otherwise. `parent` and
// `operandIndex` name the reader through which the combining walk reached
// it (null and 0 outside the walk).
void rewriteCompareOfSelect(IrInstruction& instruction, IrInstruction* parent, int operandIndex,
                            IrProgram& program, IrContext& ctx);

}  // namespace zel
