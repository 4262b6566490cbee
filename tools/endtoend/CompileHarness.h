// Compiled programs on the microcode interpreter against the IR interpreter:
// the harness the compiled-program tests, the benchmarks and the
// random-program campaign share.
//
// A program goes through the real compiler. Straight after the IL front end
// (a pipeline step observer), the IR interpreter runs the program on a table
// of input rows (signed zeros, infinities, NaN, denormals); the microcode the
// compile produced then runs on the same rows, and every component the IR
// exported must come out of the microcode's export bit for bit, with one
// named exception: where both wrote a NaN, its sign and payload may differ
// (they are not part of the hardware's result). A pixel that a kill discards
// must be discarded by both runs (its exports are not compared); one
// discarded by one run only is a failure.
//
// Where the inputs go on the microcode side:
// - constants (C), loop constants (I) and boolean constants (B) the program
//   reads: the constant file, from the input table (loops run LOOP);
// - pixel inputs: the registers the allocator gave their declarations
//   (followed from the front end's declarations to microcode assembly);
// - vertex programs: the vertex index (P0) in R0, the row number as a float;
//   the vertex elements come through the fetch model;
// - literal constants: the record's inline constant table; the driver
//   constants among them (which the driver fills at draw time) take
//   driverConstantWord on both sides.
//
// Pixel programs that take screen-space gradients run each row as the
// first pixel (top left) of a 2x2 quad on both sides: the quad's pixels
// share row r's constants (float, loop and boolean), and pixel k takes its
// other inputs from row r + k (wrapping around the table). Only the first
// pixel is compared; the others are its neighbours. A row whose quad
// reaches different gradient fetches in the IR has no defined gradient and
// is not compared (counted in rowsWithoutGradient); one that has a
// gradient in the IR but not in the microcode is a difference of the row
// (a Difference with `gradient`), and nothing else of that row is compared.
//
// One fetch model serves both sides: a vertex fetch of fetch slot s at a
// vertex index k (a float, the row number) returns the row table's values for
// input register V s, so that an input the front end reads as V s (the
// compiler fetches V s from slot s) and an explicit fetch of slot s see the
// same element; a texture sample returns IrInterpreter::defaultFetch of the
// x, y, z coordinates (w is not a coordinate of the hardware's sample). The
// IR side uses the vertex model in vertex programs and the texture model in
// pixel programs (an IR fetch does not say which it is).
//
// Exports: a vertex program's parameter exports go to the slots its output
// link records give (matched by usage and semantic, as the driver links
// them); position, point size and depth go to 62, 63 and 61; a pixel
// program's colour export n to export n. Memory exports pair by order: the
// IR's n-th address write (and the data write after it) against the
// microcode's n-th ALLOC MEMORY. Special inputs the hardware loads (the
// physical registers a program declares) come from the rows like any
// input, the vertex index excepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/varrow_gpu/MicrocodeInterpreter.h"

namespace zel {
struct CompilerInstance;
}

namespace gputest {

using RegisterKey = std::pair<uint32_t, int32_t>;  // register kind, number

using zel::gpu::floatOf;
using zel::gpu::wordOf;

// The input rows and the loop constant every loop runs with.
extern const float ROWS[][4];
extern const size_t ROW_COUNT;
inline constexpr zel::gpu::LoopConstant LOOP{3, 0, 1};

// The words of input register `key` in row `row`: the row scaled by a
// factor of the register (so that two inputs differ).
void inputWords(const RegisterKey& key, size_t row, uint32_t w[4]);

// The fetch model (see above).
void vertexElement(uint32_t slot, uint32_t indexWord, uint32_t result[4]);
void texel(uint32_t sampler, const uint32_t coordinates[4], uint32_t result[4]);

// The word the model's driver gives a driver constant of the program's
// literals (reference: the constant id in bits 0-15, the unit above).
uint32_t driverConstantWord(uint32_t reference);

// The microcode side of the model. A vertex fetch must name its slot as the
// compiler encodes it (constant index = slot % 32, select = slot % 4) and
// read whole elements (no stride, no offset, data format 0, as the compiler
// writes them without a driver fetch description); anything else is refused,
// so a fetch the model does not describe stops the run.
class ModelFetch final : public zel::gpu::FetchSource, public zel::gpu::TextureSampler {
public:
    bool fetchVertex(const zel::gpu::VertexFetchRequest& request, uint32_t result[4]) override;
    bool sample(const zel::gpu::TextureFetchRequest& request, const uint32_t coordinates[3],
                uint32_t result[4]) override;
    uint32_t vertexFetches = 0;
    uint32_t samples = 0;
};

// One component where the two runs disagree, or a pixel one of them kills
// and the other does not (`kill`), or a quad whose pixels meet at their
// gradients in the IR and part before one in the microcode (`gradient`);
// of a kill or gradient row nothing else is compared.
struct Difference {
    size_t row = 0;
    uint32_t exportNumber = 0;
    int component = 0;
    RegisterKey output;   // the IR output register
    bool written = true;  // false: the microcode did not write the component
    uint32_t ir = 0, microcode = 0;
    bool kill = false;      // the runs disagree on killing the pixel (written is false)
    bool irKilled = false;  // with `kill`: the IR's run killed it
    // The microcode's quad has no gradient (written is false): its pixels
    // part before a gradient fetch, where `divergence` says.
    bool gradient = false;
    std::string divergence;
    // The same row and export component, or both a kill (or both a
    // gradient) of the same row.
    bool sameSpot(const Difference& other) const;
    std::string text() const;
    // Both runs wrote a NaN, of different signs or payloads.
    bool onlyNanDiffers() const;
};

struct Comparison {
    int32_t compileResult = 0;  // the interface's result
    int32_t errorCode = 0;      // the session's error code when the compile failed
    std::string refusal;        // the reason the compiler gave for the failed compile, if any
    std::string failure;        // a run or set-up failure (empty when both ran every row)
    std::vector<Difference> differences;
    // Rows not compared because their quad's pixels reach different
    // gradient fetches in the IR (a gradient without a value).
    size_t rowsWithoutGradient = 0;
    bool quads = false;   // the rows ran as quads (the program takes gradients)
    std::string listing;  // the microcode listing
    std::string ir;       // the IR straight after the front end
    bool compiled() const;
    // The failure, or the first difference, or empty when the runs agree.
    std::string firstProblem() const;
};

// A compile option and whether it is on.
using OptionSetting = std::pair<uint32_t, bool>;

// How the compile folds: as the target asks; without the rewrites that
// change nothing but the sign of a zero (the session's zero signs kept);
// with the session's conservative folding forced on (which also keeps NaNs
// an operation gives, and leaves chains of sums and products alone).
enum class Folding { AS_ASKED, ZERO_SIGNS_KEPT, CONSERVATIVE };

// Compiles `tokens` (with `options` changed from the defaults) and
// compares both runs on every row.
Comparison compareProgram(zel::CompilerInstance* instance, const std::vector<uint32_t>& tokens,
                          const std::vector<OptionSetting>& options = {},
                          Folding folding = Folding::AS_ASKED);

// Differences the compiler makes on purpose, by class. A rewrite it is asked
// to make may change a value the IR computes:
// - INCREMENT_MULTIPLY_DISTRIBUTED (option 54): the multiply of an increment
//   distributed, (x + 1) * y to x * y + y (also (1 - c) * y, the inverted
//   source modifier, to y - c * y), rounds once less and gives NaN where y
//   is infinite and x * y is the infinity of the other sign;
// - CONSTANTS_REGROUPED (option 36): chains of sums and of products
//   regrouped, op(O, op(K, N)) to op(K, op(O, N)) with the constants
//   together (and deep chains rebalanced): the partial results round
//   differently (an ulp apart), and one that overflowed or underflowed in
//   one order may not in the other ((a * 1e30) * 1e-30 against
//   a * (1e30 * 1e-30)).
// - SHARED_PAIR_REASSOCIATED (option 27): two chains of one associative
//   opcode holding the same pair of leaves share one inner operation, one
//   of them reassociated to compute that pair first ((x * r) * 0.25 to
//   r * (x * 0.25)): the partial results round differently, in the
//   denormal range too.
// - SIGNED_ZERO_FOLDING (conservative folding off, as the target asks): the
//   rules that take +0.0 and -0.0 as one, x + 0.0 -> x, x * y + 0.0 ->
//   x * y, -(+0.0) read as +0.0, x * 1.0 -> x and x * 0.0 + c -> c on the
//   multiply whose zero factor gives +0.0, a negate or abs pushed into such
//   a multiply or into an add of a zero (-(a * b) to (-a) * b), a -0.0
//   exported as the write mask's 0.0, an absolute value dropped from a
//   value known not negative, max(x, -x) taken as |x|:
//   a zero comes out with the other sign, which a reciprocal or square root
//   makes the infinity of the other sign, a saturate 0.0 or 1.0, a compare
//   another branch. Checked first by compiling again with just these rules
//   left out (zero signs kept): whatever that compile agrees in is of the
//   class, since the rules change nothing but the sign of a zero. When that
//   compile fails (the folds had removed an instruction the target cannot
//   encode, a float-to-integer conversion), both compiles' IR just before
//   register allocation is run instead: a difference the compile as asked
//   already has there, with the microcode's word, and the compile keeping
//   zero signs has not (it gives the front end's word), is of the class. Then by
//   compiling with conservative folding forced on, which also leaves out
//   x * 0.0 -> +0.0 on the IEEE multiply and x + (-x) -> +0.0 (NaN for an
//   infinite x): only a difference in the sign bit alone is of the class.
// A difference belongs to a class when compiling without the class's
// rewrite makes it go away (the same row, export and component then
// agree); the classes are tried in the order above, and the rewrites of
// the first two stay left out for the ones after them (a difference two
// rewrites make together is named by the later one).
//
// A value a rewrite changes may steer a branch, and in a pixel quad the
// branch may go one way in one pixel and the other way in its neighbour:
// the quad then parts before a gradient its pixels meet at in the IR, and
// the gradient has no value. The rewrites are allowed to change the value,
// the branch follows the value, and the gradient follows the branch, so a
// quad that loses its gradient belongs to a class like a component does;
// as nothing else of the row is compared, the compile without the class's
// rewrite must agree in the whole row (its gradient and every exported
// component). The sign-only test of the conservative compile names no
// gradient: its loss is more than the sign of a zero.
enum class AllowedDifference : uint32_t {
    INCREMENT_MULTIPLY_DISTRIBUTED,
    CONSTANTS_REGROUPED,
    SHARED_PAIR_REASSOCIATED,
    SIGNED_ZERO_FOLDING
};
const char* allowedDifferenceName(AllowedDifference c);

struct ExplainedDifference {
    Difference difference;
    AllowedDifference allowed;
};

// Moves the differences of `c` that an allowed class explains from
// c.differences to the result (nothing is recompiled while c has none).
std::vector<ExplainedDifference> takeAllowedDifferences(
    zel::CompilerInstance* instance, const std::vector<uint32_t>& tokens, Comparison& c,
    const std::vector<OptionSetting>& options = {});

// Compiles `tokens` (with `options` changed from the defaults) running the
// IR interpreter on every row before each pipeline step up to register
// allocation; answers the first step after which the IR's outputs differ
// from the front end's (with the IR before and after that step), or empty
// when every step keeps them.
//
// Unless `strict`, a changed component (a row's kill, a row's gradient) is
// judged as the end-to-end comparison judges a difference
// (takeAllowedDifferences): it is not reported when the compiles that
// leave out an allowed class's rewrites (the classes in the same order,
// the same options accumulated) keep it at every checked step, the
// conservative compile's test taking a change of the sign bit alone; a
// gradient so only when that compile keeps its whole row. The allowed
// rewrites may change outputs at any step; only a change none of them
// explains is a step changing the meaning. A run of the IR that fails is
// never explained, nor a change when a class's compile stops before
// register allocation or fails to run.
std::string firstStepChangingMeaning(zel::CompilerInstance* instance,
                                     const std::vector<uint32_t>& tokens,
                                     Folding folding = Folding::AS_ASKED,
                                     const std::vector<OptionSetting>& options = {},
                                     bool strict = false);

// The compiled program of `tokens` with everything the interpreter needs to
// run it on row `row` (for benchmarks): answers false when the compile
// fails.
struct PreparedProgram {
    std::vector<uint32_t> microcode;
    zel::gpu::GpuConstants constants;
    zel::gpu::MicrocodeInvocation invocation;
    bool vertex = false;
};
bool prepareProgram(zel::CompilerInstance* instance, const std::vector<uint32_t>& tokens,
                    size_t row, PreparedProgram& out);

}  // namespace gputest
