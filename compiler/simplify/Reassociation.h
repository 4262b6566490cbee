// Add and multiply reassociation for shared subexpressions, and the merging
// of equivalent adds and multiplies.
//
// Two chains of the same associative opcode, op(op(a, b), c), that contain
// the same pair of leaves can share one inner operation: one chain is
// reassociated so that its inner operation computes that pair and then
// reads the other chain's inner operation, which is hoisted up to its
// sources so that it comes before both. Duplicate adds and multiplies of
// the same two values (in either order) are merged into one, which is
// hoisted the same way.
//
// Reassociating float adds and multiplies changes the rounding of the
// result (and can change overflow and cancellation): (1e30 + -1e30) + 1 is
// 1, (1e30 + 1) + -1e30 is 0. The rewrite is made on purpose; merging equal
// operations is exact.
//
// Requires: the linked SSA form with use lists (program flag
// PROGRAM_USE_LISTS; without them nothing changes) and current immediate
// dominators. Changes: the instructions of the chains involved, their
// positions (hoisting), the readers of merged instructions and the use
// counts and lists of the definitions they read; counts
// COUNT_REASSOCIATED and COUNT_EQUIVALENT_MERGED.
#pragma once

#include <cstdint>

#include "compiler/ir/Swizzle.h"

namespace zel {

class IrInstruction;
class IrProgram;
struct IrContext;

// Whether two partial writes may be merged into one instruction: false only
// when option 60 is on and exactly one of the two write masks writes w
// alone.
bool writeMasksCompatible(const IrInstruction& a, const IrInstruction& b, const IrContext& ctx);

// Source `index` (1 or 2) of `user`. Its inner operation is the definition
// of that source, its other source the source 3 - index of the same user.
struct OperandReference {
    IrInstruction* user = nullptr;
    int index = 0;
};

// One input of a two-level chain op(op(a, b), c): the value read, its
// modifiers and the swizzle that maps the channels of the chain's outer
// operation to the value's components.
struct ChainLeaf {
    IrInstruction* definition = nullptr;
    bool negate = false;
    bool abs = false;
    Swizzle swizzle = SWIZZLE_NONE;
};

// Whether a stands before b: in the same block, earlier in it; in another
// block, a's block dominates b's (up b's immediate-dominator chain).
// Instructions of sibling blocks come before neither way.
bool comesBefore(const IrInstruction& a, const IrInstruction& b, IrProgram& program);

// Same definition, equal abs flags when compareAbs, equal negate flags when
// compareNegate, and r's swizzle equal to l's at every position r uses (r
// must use one). leavesMatch: leafMatches either way round.
bool leafMatches(const ChainLeaf& l, const ChainLeaf& r, bool compareAbs, bool compareNegate);
bool leavesMatch(const ChainLeaf& a, const ChainLeaf& b, bool compareAbs, bool compareNegate);

// Whether the reference's inner operation may be rewritten: it has no
// previous-value operand, at most one use (not marked needed), and the
// reference reads it without abs.
bool isReplaceableOperand(const OperandReference& reference, const IrProgram& program);

// For an add or multiply: looks for a chain sharing a pair of leaves with
// the chain below source 1, then below source 2, and reassociates where one
// is found. True when a reassociation was made.
bool reassociateAddMulChain(IrInstruction& instruction, IrContext& ctx);
// A chain (the user of `partner`) that can share an inner operation with
// the chain of `candidate`, found through the users of the candidate's
// shared leaves (the rewrite tried without committing); false when none.
bool findReassociationPartner(const OperandReference& candidate, OperandReference* partner,
                              IrContext& ctx);
// Rewrites the two chains of a pairing found by findReassociationPartner:
// the first of the three forms that applies; then merges duplicates of the
// partner's inner operation. True when one applied.
bool applyReassociation(const OperandReference& partner, const OperandReference& candidate,
                        IrContext& ctx);
// Keeps the inner operation of `kept` and reassociates the chain of
// `rewritten` so that its inner operation computes the same pair; with
// commit the rewrite is made and kept's inner operation hoisted, with share
// the rewritten chain then reads kept's inner operation (when that comes
// before it). Without commit only whether the leaves allow it.
bool tryReassociateWithShared(const OperandReference& kept, const OperandReference& rewritten,
                              IrContext& ctx, bool commit, bool share);
// Reassociates both chains so that their inner operations compute the same
// pair of leaves; with share one reads the other's inner operation.
bool tryReassociateBoth(const OperandReference& a, const OperandReference& b, IrContext& ctx,
                        bool commit, bool share);
// The reference's inner operation becomes op(x, y) over the channels x and
// y use, the user's other source becomes z, and the user reads the inner
// operation through the identity swizzle of its written channels.
void rewriteInnerOperation(const OperandReference& reference, const ChainLeaf& x,
                           const ChainLeaf& y, const ChainLeaf& z, IrContext& ctx);
// The receiver's user reads the donor's inner operation instead of its own
// (a multiply's sign fixed on the operand); the former inner operation goes
// when nothing else reads it.
void shareInnerOperation(const OperandReference& donor, const OperandReference& receiver,
                         IrContext& ctx);

// Merges every other add or multiply of the instruction's two values (same
// or exchanged order) into the instruction. True when one was merged.
bool mergeEquivalentAddMul(IrInstruction& instruction, IrContext& ctx);
// Merges `duplicate` into `survivor` when they compute the same value and
// the survivor, hoisted, comes before the duplicate: the duplicate's
// readers read the survivor, phis left with one value go too, and the
// survivor is hoisted. True when merged.
bool mergeIntoEquivalent(IrInstruction& survivor, IrInstruction& duplicate, IrContext& ctx);
// Moves the instruction up the dominator tree to just after the last
// definition of its sources (below a loop header: to the start of the
// loop's body or of the block after the loop), where that position
// dominates its old one. True when it moved.
bool hoistAfterDefinitions(IrInstruction& instruction, IrContext& ctx);

}  // namespace zel
