// IR interpreter: runs a compiler IR program on given inputs, component by
// component, so that tests can show a rewrite keeps the program's results.
//
// The interpreter computes every arithmetic result with the opcodes' own
// evaluation hooks (evaluateComponent, evaluateDotProduct), so it agrees bit
// for bit with constant folding; it honours source swizzles, negate and
// absolute modifiers, destination write masks, output shifts, saturate, the
// previous-value operand of partial writes, MIX instructions and phis,
// structured ifs and loops, declarations, literals, inputs, constants and
// exports. It reads programs in register form and in linked form.
//
// Values are words with a written bit per component. Reading a component
// that nothing wrote is reported (with the reading instruction's id) and
// reads as the unknown marker; an opcode the hooks cannot evaluate is
// reported the same way. A run that exceeds its step budget stops with an
// error instead of looping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

struct InterpreterValue {
    uint32_t words[4] = {0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE};
    uint8_t written = 0;  // bit c: component c holds a value

    bool has(int c) const { return ((written >> c) & 1u) != 0; }
};

// One value the program exported: the output register (kind and number) of
// an export or output-write instruction and the components it wrote.
struct InterpreterOutput {
    uint32_t kind = 0;
    int32_t number = 0;
    InterpreterValue value;
};

struct InterpreterResult {
    bool ok = false;             // the run reached the end of the program
    std::string error;           // why it did not (empty when ok)
    std::vector<std::string> undefinedReads;  // one line per read of an unwritten component
    std::vector<InterpreterOutput> outputs;   // in the order the program wrote them
};

class IrInterpreter {
public:
    explicit IrInterpreter(IrContext& ctx);

    // Values of the program's inputs and constants by register kind and
    // number (an input declaration, a constant register or an IL register
    // read before any write takes its value from here).
    void setInput(uint32_t kind, int32_t number, const uint32_t words[4]);
    // A fixed value for one instruction of a linked-form program: the
    // instruction is not evaluated, its result is `words` (all components
    // written). Tests use it for opaque leaves.
    void setLeafValue(const IrInstruction* instruction, const uint32_t words[4]);
    // Upper bound on executed instructions (default one million).
    void setStepBudget(uint64_t steps);

    InterpreterResult run(const IrProgram& program);

    // After run: the last value an instruction produced (linked form), or
    // the current value of an IL register by kind and number (register
    // form); null when it produced none.
    const InterpreterValue* valueOf(const IrInstruction* instruction) const;
    const InterpreterValue* registerValue(uint32_t kind, int32_t number) const;

private:
    struct State;
    IrContext& ctx_;
    std::vector<std::pair<std::pair<uint32_t, int32_t>, InterpreterValue>> inputs_;
    std::vector<std::pair<const IrInstruction*, InterpreterValue>> leaves_;
    uint64_t budget_ = 1000000;
    std::vector<std::pair<const IrInstruction*, InterpreterValue>> values_;
    std::vector<std::pair<std::pair<uint32_t, int32_t>, InterpreterValue>> registers_;
};

// Bit-exact comparison of two runs' outputs; on a difference, a line
// naming the output and component in *difference.
bool sameOutputs(const InterpreterResult& a, const InterpreterResult& b,
                 std::string* difference = nullptr);

}  // namespace zel
