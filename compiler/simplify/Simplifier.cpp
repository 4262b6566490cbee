#include "compiler/simplify/Simplifier.h"
#include "compiler/opcodes/SimplifierRules.h"
#include "compiler/opt/ValueNumbering.h"

namespace zel {

// Stand-ins until the real definitions land.
bool simplifyInstruction(ValueRecord*, IrContext&) { return false; }
bool evaluateConstantResult(ValueRecord*, uint32_t*) { return false; }
IrContext* valueNumberingPrologue(IrContext*) { return nullptr; }
void seedValueNodes(IrContext&) {}
void installSimplifierRules(SimplifierRuleTable&) {}
void installSimplifierHooks(ValueSimplifierHooks&) {}
const SimplifierRuleTable& simplifierRuleTable() {
    static SimplifierRuleTable t{};
    return t;
}
const ValueSimplifierHooks& simplifierHooks() {
    static ValueSimplifierHooks h{};
    return h;
}

}  // namespace zel
