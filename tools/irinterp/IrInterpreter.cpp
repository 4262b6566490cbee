// Placeholder: the interpreter is being written.
#include "tools/irinterp/IrInterpreter.h"

namespace zel {

IrInterpreter::IrInterpreter(IrContext& ctx) : ctx_(ctx) {}
void IrInterpreter::setInput(uint32_t, int32_t, const uint32_t*) {}
void IrInterpreter::setLeafValue(const IrInstruction*, const uint32_t*) {}
void IrInterpreter::setStepBudget(uint64_t steps) { budget_ = steps; }
InterpreterResult IrInterpreter::run(const IrProgram&) {
    InterpreterResult result;
    result.error = "not built";
    return result;
}
const InterpreterValue* IrInterpreter::valueOf(const IrInstruction*) const { return nullptr; }
const InterpreterValue* IrInterpreter::registerValue(uint32_t, int32_t) const { return nullptr; }
bool sameOutputs(const InterpreterResult&, const InterpreterResult&, std::string*) { return false; }

}  // namespace zel
