// IR interpreter: runs a compiler IR program on given inputs, component by
// component, so that tests can show a rewrite keeps the program's results.
//
// The interpreter computes every arithmetic result with the opcodes' own
// evaluation hooks (evaluateComponent, evaluateDotProduct), so it agrees bit
// for bit with constant folding (the lighting coefficients excepted: they
// are computed as the back end's expansion computes them on the hardware,
// which is their meaning when they are not folded); it honours source swizzles, negate and
// absolute modifiers, destination write masks, output shifts, saturate, the
// previous-value operand of partial writes, MIX instructions and phis,
// structured ifs and loops, subroutine calls, jump tables, kills,
// constants and inputs read relative to the address register or the loop
// counter, declarations, literals, inputs, constants and exports. It reads
// programs in register form and in linked form.
//
// For the end-to-end comparisons: a run's result says whether a kill fired
// (InterpreterResult::killed, with the firing kill in killedBy); the
// outputs of a killed run are still listed but stand for nothing, as the
// hardware discards them, and sameOutputs treats them so.
//
// Values are words with a written bit per component. Reading a component
// that nothing wrote is reported (with the reading instruction's id) where a
// computation, condition, fetch or export uses it; a move or MIX carries
// it on unwritten without a report, and a component computed from a
// reported one stays unwritten without another report. An evaluation that
// produces no value for a
// component (a reciprocal of +0.0, say) is reported the same way and leaves
// the component unwritten, unless the run takes the hardware's values
// (setHardwareValues): then the component gets the value the hardware
// computes (unfoldedComponent, the plain IEEE operation) without a report.
// An opcode without an evaluation rule (the memory loads and stores other
// than scratch, constant-buffer loads, CUBEv), a malformed call, return or
// jump table and a run that exceeds its step budget stop the run with an
// error instead of crashing or looping.
//
// Where values come from:
// - setLeafValue fixes the result of one instruction (any opcode);
// - a declaration (literal, input, constant or register declaration) takes
//   its defined literal components (a driver constant, which only the
//   driver knows at draw time, from the driver-constant model by its
//   reference when one is set), then the value given by setInput for
//   its destination register (kind and number), then the default an input
//   component imports (0.0 or 1.0 by its import mode);
// - in register form, an IL register read before any write takes the value
//   given by setInput for its kind and number, else the program's default
//   components (temporaries: defaultComponents, others:
//   otherDefaultComponents), else it is unwritten;
// - a source without a definition in linked form reads the register it
//   names, as in register form;
// - an index load into a constant index register (CBI) reads the constant
//   register its base (companion value) plus its index names, from the
//   value given by setInput for that constant register;
// - the copies behind a write of a loop-indexed output (an index load of
//   an OLI register into output j of the range, j its companion value)
//   take the written value only where the write selects output j: the OLI
//   register's base plus the counter of the innermost loop being run (a
//   caller's included) is j; the other outputs keep their previous value.
//   Such a copy outside any loop stops the run.
//
// Control flow follows the block list's edges from ENTRY to EXIT: an
// IF_HEADER takes its then-block when its condition holds (opcode 134: the
// two sources' x positions compared by the compare code in per-channel word
// 0; opcodes 135 and 136: source 1's first used position compared with 0 by
// that code; codes 0-5 compare floats, 6 and 7 compare words for equality),
// else its else-block; a LOOP_HEADER runs its body as many times as the loop
// constant's x component says (a counterless loop until a BREAK leaves it),
// keeping the loop counter (start y, step z) as the value of the loop
// instruction and, in register form, of register LOOP 0 (a CLI register the
// header's OP_127 binds reads constant register companion + counter of the
// current pass, a VLI register so the input register of the program's
// indexed input kind, V when it names none); phis take the source of the predecessor the walk came
// from. A loop index has no value outside its loop: a phi whose source is
// the index (the header's OP_127, or a phi of it) where that loop is not
// being run holds no value, which is no error while nothing reads it (SSA
// construction makes such phis behind a loop and round an outer loop for
// the index register); an instruction that reads it stops the run.
//
// The address-register loads (MOVAv, MOVAs, MOVA_FLOORs) give the source
// rounded half up (floored for MOVA_FLOORs), clamped to [-256, 255], NaN
// giving -256, as an integer float word.
//
// Subroutines: a CALL_BLOCK runs its own instructions, then the subroutine
// its label names (from its SUBR_ENTRY); the SUBR_EXIT returns to the
// block behind the call (the call's successor). In linked form a
// subroutine entry's phis take the source of the call being run (source
// k + 1 for the entry's k-th caller), and the call values
// (OP_CALL_VALUE) in a CALL_BLOCK, which carry values the subroutine made
// out of it, copy them as the call returns. Calls nest up to
// INTERPRETER_CALL_DEPTH deep; a deeper call, a call without its
// subroutine and a SUBR_EXIT reached without a call stop the run.
//
// Jump tables: a JUMP_TABLE block's selector (its last instruction)
// computes a value whose x component, read as a signed integer word, picks
// the block of that index in the table's case vector (a case is usually a
// CALL_BLOCK, which then runs its subroutine); an index without a case
// stops the run.
//
// Kills: the kill instructions (descriptor categories 7 and 11) test their
// written channels: the vector kills 31-34 compare source 1 with source 2
// as floats (equal, greater, greater or equal, not equal), 211-214 as
// signed integer words (greater, greater or equal, greater, greater or
// equal), 221 and 222 compare words for equality and inequality; the
// scalar kills 76-80 test their one source (read like any scalar-unit
// source) against 0.0 (equal, greater, greater or equal, not equal) and
// 1.0 (KILLONEs: equal). A test that holds in any tested channel kills the
// invocation: the result says killed and which instruction fired first,
// and the kill writes 1.0 in every channel it writes (0.0 when it does not
// fire). The run goes on to the end, as the hardware's does, and its
// outputs are kept for inspection, but a killed invocation's outputs are
// discarded by the hardware: sameOutputs compares only whether both runs
// killed, and their outputs only when neither did. A kill whose tested
// component nothing wrote is reported like any unwritten read and does not
// fire.
//
// Per instruction: sources are read through their swizzles, abs then
// negate on the sign bit; output shift (2^shift in single precision) then
// saturate (clamp to [0, 1], NaN to +0.0, -0.0 kept) apply to computed
// channels; write-mask bytes 2 and 3 write 0.0 and 1.0; skipped channels
// come from the previous-value operand (its swizzle, no modifiers). Outputs
// are exports and every instruction with the output-write flag (0x2),
// including the memory-export address and data writes.
//
// Scratch memory (register type SMB) is modelled: a store with an SMB
// destination writes its source 1 (and, for a store of several consecutive
// registers, its sources 4 and up) into the array's elements from the index
// in source 2 (x, plus the immediate offset the store carries), and a load
// whose source 1 names an SMB array reads an element back; reading an
// element component nothing stored is reported like an unwritten read.
// Other memory (loads and stores of other register types, memory exports'
// targets, local and global memory) is not modelled.
//
// Fetches have no memory behind them: a fetch model gives the four words a
// fetch returns for its resource (per-channel word 1) and coordinates
// (source 1 read through its swizzle and modifiers; positions the fetch
// does not read are 0). The default model is defaultFetch below. A fetch
// that writes no component reads nothing and asks the model nothing.
//
// Screen-space gradients: pixels run as 2x2 quads (runQuad: lanes 0 top
// left, 1 top right, 2 bottom left, 3 bottom right). A gradient fetch
// (GETGRADIENT) reads source 1 at positions x and y, values A and B, in
// all four lanes; its four gradient words are dA/dx, dA/dy, dB/dx, dB/dy,
// which the fetch's destination select (per-channel word 5) places as it
// places a fetch's words. dA/dx is the right pixel's A minus the left
// pixel's in the lane's own row of the quad, dA/dy the lower pixel's minus
// the upper pixel's in its own column, in single precision; a word whose
// operands are not both written is not written. A quad runs in lock step
// (a pixel whose control flow leaves the others' waits, its registers as
// they are), so a gradient is defined only when the four lanes run the same
// gradient fetch as their n-th at the same point of the quad's run: in the
// same pass of every loop around it, in the same calls. Lanes that reach
// different fetches, or one fetch in different passes (a lane that skipped
// it in a pass by a continue meets the others' next pass), or end while
// others wait at one, leave it without a value (the quad result says so):
// a neighbour's value would be the one it held when it parted. A lone run
// (run) stops at a gradient fetch with an error: one pixel has no
// neighbours.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

struct InterpreterValue {
    uint32_t words[4] = {0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFE};
    uint8_t written = 0;  // bit c: component c holds a value
    // Bit c: component c holds no value because of a read (or evaluation)
    // already reported; reading it again is not reported again.
    uint8_t reported = 0;

    bool has(int c) const { return ((written >> c) & 1u) != 0; }
    bool wasReported(int c) const { return ((reported >> c) & 1u) != 0; }
};

// One value the program exported: the output register (kind and number) of
// an export or output-write instruction and the components it wrote.
struct InterpreterOutput {
    uint32_t kind = 0;
    int32_t number = 0;
    InterpreterValue value;
};

struct InterpreterResult {
    bool ok = false;                          // the run reached the end of the program
    std::string error;                        // why it did not (empty when ok)
    std::vector<std::string> undefinedReads;  // one line per read of an unwritten component
    std::vector<InterpreterOutput> outputs;   // in the order the program wrote them
    uint64_t steps = 0;                       // instructions and blocks executed
    // A kill fired: the hardware discards the invocation's outputs (they
    // stay in `outputs` for inspection). `killedBy` names the first kill
    // that fired ("%id OPCODE"), empty when none did.
    bool killed = false;
    std::string killedBy;
    // In a quad run, a run that stopped at a gradient fetch without a result
    // (ok false, error empty): the fetch and its A and B (components x and y).
    const IrInstruction* waitsAtGradient = nullptr;
    InterpreterValue gradientValues;
    // Where in the run the fetch is: per loop being run (outermost first)
    // its header and pass, per call being run its call block.
    std::vector<std::pair<const void*, uint64_t>> gradientPlace;
};

// The lanes of a 2x2 pixel quad.
constexpr int QUAD_LANE_COUNT = 4;

struct InterpreterQuadResult {
    InterpreterResult lanes[QUAD_LANE_COUNT];
    // The lanes reached different gradient fetches, or some ended while
    // others wait at one: the gradient has no value, and the lanes' results
    // stand for nothing.
    bool gradientUndefined = false;
    std::string divergence;   // where, when gradientUndefined
    int gradientFetches = 0;  // gradient fetches each lane ran
};

// The deepest nesting of subroutine calls a run follows (the hardware's
// call stack depth).
constexpr int INTERPRETER_CALL_DEPTH = 32;

// The word the driver gives a driver constant: reference (the literal's
// value: constant id in bits 0-15, unit above) -> word.
using InterpreterDriverConstantModel = std::function<uint32_t(uint32_t reference)>;

// The words a fetch returns: (resource, coordinates[4]) -> result[4].
using InterpreterFetchModel =
    std::function<void(uint32_t resource, const uint32_t coordinates[4], uint32_t result[4])>;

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
    // Upper bound on executed instructions (default one million); each
    // block entered counts as one step too, so that an empty loop ends.
    void setStepBudget(uint64_t steps);
    // Replaces the fetch model (defaultFetch until set).
    void setFetchModel(InterpreterFetchModel model);
    // Gives driver constants their values (until set, a driver constant
    // the declaration defines reads as its reference word, and one it does
    // not define as an unwritten component).
    void setDriverConstantModel(InterpreterDriverConstantModel model);
    // With `on`, an evaluation that gives no value takes the hardware's
    // value instead (off by default: a rewrite that depends on such a value
    // shows as an unwritten component).
    void setHardwareValues(bool on);
    // The default fetch model, a fixed function of the coordinates: result
    // component c is 0.5 * coordinate c + (resource + 1) / 8 + c / 16 in
    // single precision (coordinates read as floats).
    static void defaultFetch(uint32_t resource, const uint32_t coordinates[4], uint32_t result[4]);

    InterpreterResult run(const IrProgram& program);
    // Runs the four lanes of a pixel quad (each interpreter with its own
    // inputs) on `program`: each lane runs from the start with the gradients
    // known so far and stops at its first gradient fetch without one; once
    // all four wait at the same fetch, the gradients are computed and the
    // lanes run again, until all end. A lane whose run fails ends the quad.
    static InterpreterQuadResult runQuad(IrInterpreter* const lanes[QUAD_LANE_COUNT],
                                         const IrProgram& program);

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
    bool hardwareValues_ = false;
    std::vector<std::pair<const IrInstruction*, InterpreterValue>> values_;
    std::vector<std::pair<std::pair<uint32_t, int32_t>, InterpreterValue>> registers_;
    InterpreterFetchModel fetch_;
    InterpreterDriverConstantModel driverConstants_;
    // Quad runs: the run is a lane of a quad, and the gradient words of the
    // gradient fetches the lane ran so far, in order.
    bool quadLane_ = false;
    std::vector<InterpreterValue> gradients_;
};

// How the words of two runs' outputs must agree: bit for bit, or bit for
// bit except that any NaN matches any NaN. Which of two NaN operands an
// operation gives back is the host's choice (a C++ compiler may swap the
// operands of + and *), so a rewrite that reorders a sum or a product may
// change the sign and payload of a NaN result while keeping every value.
enum class NanMatch { EXACT, ANY_NAN };

// Comparison of two runs' outputs (count, order, kinds, numbers, written
// components and their words as `nans` says; a run that failed differs from
// one that did not, a run that killed the invocation from one that did not,
// and two runs that both killed it agree whatever they exported); on a
// difference, a line naming the output and component in *difference.
bool sameOutputs(const InterpreterResult& a, const InterpreterResult& b,
                 std::string* difference = nullptr, NanMatch nans = NanMatch::EXACT);

}  // namespace zel
