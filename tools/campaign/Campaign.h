// One random program through the end-to-end comparison, its outcome
// classified, and a differing program reduced.
//
// A program compiles with the real compiler; the IR straight after the
// front end runs on the IR interpreter and the microcode on the GPU
// stand-in, on the comparison's input rows (signed zeros, infinities, NaN,
// denormals; tools/endtoend). The outcome is one of:
// - agree: every exported component the IR wrote is the same word;
// - allowed: the words differ only in a named class of difference the
//   hardware's definition leaves open (below), counted per class;
// - differ: any other difference, or a microcode run that stops with an
//   error (a compiled program the stand-in cannot run);
// - not executable: the IR interpreter stops with its error for a construct
//   it does not execute (calls, kills, relative reads until it does);
// - refused: the compiler refuses the program, counted by the interface's
//   result, the session's error code and the reason the compiler gave
//   ("result 4 (error 13): opcode beyond the hardware opcode map");
// - not comparable: the comparison cannot be set up (an input without a
//   place, an IR run with a read of nothing, a program whose every row's
//   quad parts before a gradient), counted with its reason.
//
// Pixel programs with screen-space gradients run each row as a 2x2 quad on
// both sides (tools/endtoend); a row whose quad's pixels reach different
// gradient fetches in the IR has no gradient and is not compared, and the
// verdict counts such rows. A row whose quad has its gradient in the IR and
// loses it in the microcode is a difference like a component's, and like
// one it may be of a named class (a rewrite's value steering a branch that
// parts the quad).
//
// The named classes, differences the compiler's own rewrites make:
// - NAN_PAYLOAD: both words are NaNs, of different sign or payload. Which
//   NaN an operation on NaNs gives back is not defined, the compiler may
//   exchange the operands of sums and products, and max(x, -x) -> |x|
//   changes a NaN's sign. (The comparison itself takes a NaN against a NaN
//   as agreeing; the class counts what a strict comparison would show.)
// - the classes the comparison names (tools/endtoend, AllowedDifference):
//   a component is of such a class only when the compile without the
//   class's rewrite agrees in it. A +0.0 against a -0.0 is no class of its
//   own: the folds that change the sign of a zero are such a class
//   (SIGNED_ZERO_FOLDING), checked by compiling with them left out, and
//   any other source of a wrong zero sign is a fault.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/campaign/ProgramGenerator.h"

namespace zel {
struct CompilerInstance;
}

namespace zel::campaign {

enum class Outcome { AGREE, ALLOWED, DIFFER, NOT_EXECUTABLE, REFUSED, NOT_COMPARABLE };
const char* outcomeName(Outcome outcome);

enum class DifferenceClass {
    NAN_PAYLOAD,
    INCREMENT_MULTIPLY_DISTRIBUTED,
    CONSTANTS_REGROUPED,
    SHARED_PAIR_REASSOCIATED,
    SIGNED_ZERO_FOLDING,
    NONE
};
const char* differenceClassName(DifferenceClass c);

// The class a pair of words falls in (NONE: a difference to report).
DifferenceClass classifyWords(uint32_t ir, uint32_t microcode);

struct Verdict {
    Outcome outcome = Outcome::AGREE;
    std::string detail;                    // the first reported difference, failure or reason
    std::vector<std::string> differences;  // reported differences, one a line
    // The first reported difference is a quad that has a gradient in the
    // IR and none in the microcode.
    bool firstIsGradient = false;
    std::map<DifferenceClass, uint64_t> allowed;  // allowed components by class
    bool quads = false;              // the rows ran as quads (the program takes gradients)
    size_t rowsWithoutGradient = 0;  // rows not compared: their quads part before a gradient
    std::string ir, listing;         // for a report
};

// Runs `program` through the comparison. `strict`: the named classes are
// reported as differences too. `options`: compile options changed from the
// defaults (the recompiles that test a class change more).
Verdict checkProgram(CompilerInstance* instance, const Program& program, bool strict = false,
                     const std::vector<std::pair<uint32_t, bool>>& options = {});

// The smallest program the reduction steps reach from `program` whose
// verdict keeps `verdict`'s outcome and kind of problem (a reported
// difference, or a failure of the same text but for its numbers: the same
// refusal, the same microcode run error), and the number of comparisons it
// took. Stops after `budget` comparisons.
struct Reduction {
    Program program;
    uint64_t comparisons = 0;
};
Reduction reduceProgram(CompilerInstance* instance, const Program& program, const Verdict& verdict,
                        bool strict = false, uint64_t budget = 20000);

}  // namespace zel::campaign
