// Control-flow simplification: merging an if into an earlier if of the same
// condition, removing empty ifs, loops and blocks, inverting ifs whose
// then-branch is empty, and merging the conditional breaks of a while loop
// into one test at the end of its body.
//
// mergeEqualIfs and simplifyControlFlow work on the linked SSA program
// (dominator links valid); rewriteLoopBreaks works on the program in
// register form while the IR is built.
//
// Changes: blocks, edges and instructions as each function says; every
// change of the block list drops the cached block orders.
#pragma once

#include <cstdint>

namespace zel {

class Block;
struct IrContext;
class IrProgram;
class LoopHeaderBlock;

// Target flag: the target's flag tests compare floats; loops keep their
// breaks as they are.
constexpr uint32_t TARGET_FLAG_KEEP_LOOP_BREAKS = 0x10000000;

// For each if N that is a simple diamond, the closest if E in front of it
// (only plain blocks between E's footer F and N) whose condition has N's
// opcode, compare kind and sources (definition, swizzle, negate, absolute),
// with the same branch order at both footers, takes part:
// - the instructions between F and N (and N's own, its condition excepted)
//   move, in their order, to the top of the block behind N's footer, when
//   every user lies among them or in a block N's footer dominates other
//   than the footer (a phi of the block behind it excepted). They move all
//   or none: one that must stay where it is (side effect, kept, output)
//   leaves this N alone, one whose users fail the test ends the pass;
// - when every user of F's instructions lies among them or in a block N's
//   footer dominates other than the footer, F's phis go, in their order, to
//   the top of N's footer and its other instructions, in their order,
//   behind the footer's phis; E's then- and else-block instructions go, in
//   their order, to the top of N's then- and else-block (so they still run
//   before N's). E, now empty, is left for simplifyControlFlow.
// Answers whether any if was merged.
bool mergeEqualIfs(IrProgram& program, IrContext& ctx);

// Option 42. Sweeps over the block list until one changes nothing:
// - an if or loop whose region holds nothing but its condition or loop
//   instruction (and empty blocks) is removed; the blocks around it are
//   merged when both are plain;
// - under option 43, an if whose then-block is empty and leads to the
//   footer while its else-block is not empty is inverted, when its compare
//   kind has an exact inverse (0, 1, 6, 7: the ordered kinds and their
//   inverses both fail on NaN);
// - an empty plain block between a plain (or ENTRY) block and a plain (or
//   EXIT) block is removed.
// After each sweep that changed something, under option 23, dead
// instructions are removed and use counts recounted. Answers the last
// removal's answer (0 when none ran).
int32_t simplifyControlFlow(IrProgram& program, IrContext& ctx);

// Takes out an if or loop whose region from `header` to `end` is empty (the
// caller has checked), when a single block leads into it and a plain block
// or EXIT follows it; the blocks around it are merged when both are plain.
// Answers the block a walk over the block list goes on with, null when the
// structure could not be removed.
Block* removeEmptyStructure(IrProgram& program, Block* header, Block* end);

// Option 56: rewriteLoopBreaksOf for every counterless loop with more than
// one break. Answers whether any loop changed.
bool rewriteLoopBreaks(IrProgram& program, IrContext& ctx);

// The conditional breaks at the top level of the loop's body (ifs whose
// then-block leads straight to a BREAK, conditions of opcode 135 with
// compare kinds 0, 1, 6 or 7) become one flag and one break at the end of
// the body: each break's test is turned into a word that is non-zero
// exactly when it breaks (the condition itself for kind 7, an integer
// compare with 0 for kind 6, a float compare with 0.0 for kinds 1 and 0),
// and the flag collects them by bitwise or; the path that broke skips the
// rest of the body, which moves into the other branch of that if, and a
// new if at the end of the body breaks when the flag is non-zero. Nothing
// happens with target flag TARGET_FLAG_KEEP_LOOP_BREAKS, for a loop with a
// CONTINUE, one whose body does not reach its LOOP_FOOTER through one
// plain block, or one with fewer than two such breaks; ifs that do not fit
// (another kind, modifiers on the condition, work in the header or footer)
// keep their breaks. Answers whether the loop changed.
bool rewriteLoopBreaksOf(IrProgram& program, LoopHeaderBlock* loop, IrContext& ctx);

}  // namespace zel
