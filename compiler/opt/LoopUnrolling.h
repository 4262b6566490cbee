// Loop unrolling and single-iteration loops: two transforms that take loop
// control flow out of the program.
//
// unwrapSingleIterationLoops (option 6, register form) replaces a loop whose
// body always reaches a BREAK on its first pass by the straight run of that
// body. unrollLoops copies the body of a counted loop with a known integer
// iteration count once per iteration, puts the counter's value into every
// operand addressed relative to it, and takes the loop's blocks out. It runs
// in register form during the program build (option 3) and again in linked
// SSA form from the control-flow pass group (option 41), where the loop
// header's phis are resolved through the copies as well.
//
// Loops with a break or continue are never unrolled. Loops whose size
// passes the budgets of the target and of the retry policy stay. A loop
// whose shape the pass does not know (blocks that reach outside the body,
// a subroutine call in linked form, counter-relative operands whose
// register number would leave the register range) is left as it is.
//
// Requires: the program's block list in layout order with the front end's
// loop shape (header, body, footer, exit block, post-loop footer); register
// form with operands bound to their IL registers, or linked SSA form with
// immediate dominators. Changes: blocks, edges, instructions, the output
// list and the transform counters; the cached block orders are dropped.
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IrInstruction;
class IrProgram;
class LoopHeaderBlock;
struct IrContext;

// Program flag: unrolling needs option 5 as well.
constexpr uint32_t PROGRAM_FLAG_UNROLL_NEEDS_OPTION = 0x8000000;

// The session's limit word on loops unrolled in linked form (unlimited by
// default).
constexpr int LIMIT_UNROLLED_LINKED_LOOPS = 26;

// Bodies larger than these are never unrolled (register and linked form).
constexpr int64_t MAX_UNROLLED_BODY_REGISTER_FORM = 4096;
constexpr int64_t MAX_UNROLLED_BODY_LINKED_FORM = 256;

// Option 6: every loop that has breaks, a known trip count and a path from
// its first body block to a BREAK that meets no CONTINUE, no if holding a
// BREAK or CONTINUE and not the footer is replaced by that path. Loops are
// visited from the last block of the program to the first. True when a
// loop changed. Register form only (a linked program is left alone).
bool unwrapSingleIterationLoops(IrProgram& program, IrContext& ctx);

// Unrolls every loop it can, inner loops before the loops around them;
// gated by the retry policy's budget, program flag 0x8000000 (with option
// 5), option 41 in linked form and option 3 in register form. In linked
// form no more loops are unrolled once the session's limit word
// LIMIT_UNROLLED_LINKED_LOOPS is reached. True when a loop was unrolled.
bool unrollLoops(IrProgram& program, IrContext& ctx);

// Unrolls one loop: an integer loop constant, no break, no continue, a
// count of 0 or more that passes the size test. True when it did.
bool unrollLoop(IrProgram& program, LoopHeaderBlock* loop, IrContext& ctx);

// The size test: true when the loop must not be unrolled. unrolledSize is
// N x B, programSize S and bodySize B (block sizes by the target's
// blockInstructionCount). Refused when the loop index addresses operands
// and the loop's end value exceeds the target's constant-register count,
// the target's restructureQuery objects, a retried compile's budget is
// below N x B, S + B x (N - 1) exceeds the target's unroll budget (doubled
// in register form), or B exceeds the form's body limit.
bool unrollSizeExceeded(const IrProgram& program, IrContext& ctx, const LoopHeaderBlock& loop,
                        int64_t unrolledSize, int64_t programSize, int64_t bodySize);

// Counterless, or an integer loop constant with an iteration count above 0.
bool hasKnownTripCount(const LoopHeaderBlock& loop);

// The last block of the path from the loop's first body block to a BREAK
// (the path steps over nested ifs and loops); *breakBlock is the BREAK. Null
// when the walk meets a CONTINUE, an if that holds a BREAK or CONTINUE, or
// the loop's footer. When the first body block is the BREAK itself, the
// answer is the header.
Block* findSingleIterationPath(LoopHeaderBlock& loop, Block** breakBlock);

// Puts counter value v into the operands of `instruction` addressed relative
// to the loop counter, c being each operand's companion value: LOOP and TRI
// sources read the integer literal c + v; CLI sources read constant
// register c + v (register 0 outside the target's constant registers); VLI
// sources read input register c + v; a loop-relative destination writes a
// register of its own (linked form: the instruction id, kind R; register
// form: PIVO c + v) and, unless the instruction writes an output, leaves
// the output list. The caller has checked that every c + v is in range.
void rewriteLoopIndexOperands(IrProgram& program, IrInstruction* instruction, int64_t counterValue,
                              IrContext& ctx);

// Reads of CLI-relative constants in `block` become explicit loads
// (opcode 274) from the target's driver-constant buffer; used only when the
// target does not hold driver constants directly. Fails the compile with
// COMPILE_ERROR_TARGET_COUNT_LIMIT when the buffer index is not below the
// target's buffer count.
void loadLoopIndexedConstants(IrProgram& program, Block* block, IrContext& ctx);

}  // namespace zel
