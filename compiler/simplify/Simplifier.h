// The simplifier: its step on one instruction while value numbering
// visits it (compiler/opt/ValueNumbering.h), and its installation into a
// compile.
//
// simplifyInstruction evaluates an instruction whose sources are all
// constant and replaces it by the constant; otherwise it lets the opcode's
// descriptor simplify it, then runs the rule set of the opcode: whole-
// instruction rules first, then per-component rules on the written
// components whose value is not yet known; finally it records the
// constants it found. It answers true when the instruction was rewritten
// into a form that deserves another call (value numbering calls it up to
// 16 times in a row).
//
// Requires: a value-numbering run. Changes: the record's instruction,
// its known constants and the program's rewrite count.
#pragma once

#include <cstdint>

namespace zel {

struct IrContext;
struct SimplifierRuleTable;
struct ValueRecord;
struct ValueSimplifierHooks;

bool simplifyInstruction(ValueRecord* record, IrContext& ctx);
// Fills known[4] (NOT_KNOWN where not known); true when the instruction
// was replaced by its constant.
bool evaluateConstantResult(ValueRecord* record, uint32_t known[4]);

// Hooks of value numbering.
IrContext* valueNumberingPrologue(IrContext* session);
void seedValueNodes(IrContext& ctx);

// The simplifier's entries of the opcodes' rule table and of the
// value-numbering hooks (every rule this library provides).
void installSimplifierRules(SimplifierRuleTable& rules);
void installSimplifierHooks(ValueSimplifierHooks& hooks);
// Tables filled once; the pipeline points a compile's context at them.
const SimplifierRuleTable& simplifierRuleTable();
const ValueSimplifierHooks& simplifierHooks();

}  // namespace zel
