// Counted-loop conversion: while loops whose exit test compares an
// induction variable with a limit become counted hardware loops.
//
// The front end gives a loop without an iteration count a loop instruction
// that reads a count meant as endless (255 or 65535, or OP_LOOP_NC) and
// leaves it through one BREAK behind an if at the top of its body.
// convertCountedLoops recognises loops whose if tests a variable that a
// header phi starts at a known value (also when partial writes of other
// components lie between the value and the phi) and an add steps by a
// literal, finds how many passes run before the test leaves the loop, and
// gives the loop instruction a new integer loop constant (register kind
// KI) holding that count; the exit if and its BREAK go. When the limit is
// a constant known only at draw time, the new constant instead carries a
// loop-constant record (LoopConstantRecord) from which the driver computes
// the count.
//
// The block that holds the exit test runs once more than the body: its
// instructions are copied at the top of the body, and the originals move
// into the block through which the counted loop ends, so that values
// computed there keep their meaning after the loop.
//
// Requires: the program in linked SSA form with use counts; the target's
// isLoopCounterMove and allocateConstantSlot; the simplifier's rules in
// IrContext::simplifierRules (the move combines look through moves first;
// without them nothing is combined). Changes: blocks, edges, instructions,
// use counts, the ENTRY declarations, the program's loop-constant records
// and its transform counters; the cached block orders are dropped, dead
// instructions removed and the blocks canonicalised when a loop changed.
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IfHeaderBlock;
class IrInstruction;
class IrProgram;
class LoopHeaderBlock;
struct IrContext;

// Searches of the trip count go no further than this pass; a count of
// LOOP_COUNT_SEARCH_LIMIT or more is refused.
constexpr int32_t LOOP_COUNT_SEARCH_LIMIT = 4096;
// The word of an unknown start or step.
constexpr uint32_t LOOP_VALUE_UNKNOWN = 0x7ffffffe;

// The loop set-up record the driver reads for a loop constant whose count
// is computed at draw time (nine words, -1 marks an absent word):
//   0 register number of the literal declaration that holds the limit
//   1 constant buffer of the limit (-1: a literal)
//   2 the compare reads the limit through an integer-to-float conversion
//   3 component of the limit
//   4 the loop's own count (255 or 65535, -1 for OP_LOOP_NC)
//   5 start: register number (undefined literal) or index (driver constant)
//   6 start: constant buffer register number (driver constant)
//   7 1 when the start is read from a driver constant
//   8 component of the start
struct LoopConstantRecord {
    int32_t words[9];
};
static_assert(sizeof(LoopConstantRecord) == 9 * 4);

// The record a KI literal declaration carries in component 0 (literal kind
// LITERAL_LOOP_CONSTANT): its per-channel word 2 holds the record's index
// in the program's record list plus one, never an address. Null for any
// other declaration.
const LoopConstantRecord* loopConstantRecordOf(const IrProgram& program,
                                               const IrInstruction& declaration);

// What the conversion learns of one loop and one induction candidate.
struct LoopInfo {
    // Start: a literal with a defined component (and whether it is zero).
    bool startIsZero = false;
    bool startIsLiteral = false;
    uint32_t start = LOOP_VALUE_UNKNOWN;
    // A start read from a driver constant: the index load's companion value
    // and the cb declaration's register number; a start literal whose
    // component is not defined: its register number and -1.
    int32_t startIndex = -1;
    int32_t startBuffer = -1;
    int32_t startFromBuffer = 0;
    int32_t startComponent = -1;
    // Limit: a literal with a defined component (with startIsLiteral the
    // trip count can be computed). `limit` holds its word (float bits for
    // a float compare); a limit not known is the literal declaration
    // `limitRegister` (and `limitBuffer` -1).
    bool limitKnown = false;
    uint32_t limit = 0;
    int32_t limitRegister = -1;
    int32_t limitBuffer = -1;
    int32_t limitConverted = 0;
    int32_t limitComponent = -1;
    // The variable's instructions serve more than the loop control.
    bool keepInduction = false;
    uint32_t step = LOOP_VALUE_UNKNOWN;
    int32_t kind = 0;  // 1 integer induction, 2 float induction
    int32_t loopCount = 0;
    Block* breakBlock = nullptr;
    IfHeaderBlock* exitIf = nullptr;
    LoopHeaderBlock* loopHeader = nullptr;
    IrInstruction* increment = nullptr;  // the phi's loop-carried definition
    IrInstruction* inductionPhi = nullptr;
    IrInstruction* loopInstruction = nullptr;
    int32_t compareKind = 8;
    bool hasCompareKind = false;
    bool branchOnFalse = false;
    int32_t direction = 0;  // 1 variable second operand, 2 first
    int32_t component = 0;
    IrProgram* program = nullptr;
    IrContext* ctx = nullptr;

    // How the exit test reads the variable, for the trip-count search: the
    // add that steps it and its component, the tested value's definer
    // (the compare, the add used as a condition, or the condition itself),
    // whether the test reads the stepped value (the increment rather than
    // the phi) and whether it reads it through an integer-to-float
    // conversion, and the condition's own kind.
    IrInstruction* stepAdd = nullptr;
    int32_t stepComponent = 0;
    IrInstruction* tested = nullptr;
    bool testsSteppedValue = false;
    bool variableConverted = false;
    int32_t branchKind = 8;
    // The component of `tested` the branch reads, and the source of
    // `tested` that reads the variable (the other reads the limit).
    int32_t testedPosition = 0;
    int32_t testedVariable = 0;

    // Loop instruction: two predecessors, no continue, one break, and a
    // loop instruction counting 255 or 65535 (OP_LOOP) or OP_LOOP_NC.
    bool findLoopCounterInstruction(LoopHeaderBlock* header);
    // A phi of the header writing one component becomes the candidate.
    bool setInductionPhi(IrInstruction* phi);
    bool findStartValue(IrInstruction* entryDefinition, uint32_t entrySwizzle);
    bool findIncrement(IrInstruction* loopCarriedDefinition, uint32_t carriedSwizzle);
    // The if behind the header tests the candidate against a limit.
    bool analyseExitTest(IrInstruction* condition, IfHeaderBlock* ifHeader, bool* exitOnElse);
    // The steps of analyseExitTest. Whether source i of `reader` reads the
    // variable (noting whether stepped and converted), or a limit (noting
    // it), at result position p.
    bool readsVariable(const IrInstruction& reader, int i, int p);
    bool readsLimit(IrInstruction& reader, int i, int p, bool nanUnknown);
    // The two forms of exit test: an if on a compare (or add) result, and
    // an if that compares itself.
    bool analyseIfOnResult(IrInstruction& condition);
    bool analyseIfCompare(IrInstruction& condition);
    // The branch that leaves (exitOnElse) and its BREAK.
    bool findLeavingBranch(uint32_t opcode, IfHeaderBlock* ifHeader, bool* exitOnElse);
    // The passes that run before the test leaves the loop, found by running
    // the test on the variable's values; -1 when none is found within the
    // search or the variable leaves the 32-bit range first.
    int32_t tripCount(bool exitOnElse) const;
    // Whether the exit if takes its then-branch when the variable read by
    // the test holds `value`.
    bool thenTaken(uint32_t value) const;
    bool convertToCountedLoop(bool exitOnElse);
    static bool sameTruth(bool a, bool b) { return a == b; }
};

// Converts every while loop of the program that qualifies; true when one
// changed.
bool convertCountedLoops(IrProgram& program, IrContext& ctx);

}  // namespace zel
