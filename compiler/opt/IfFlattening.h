// If-header classification and the flattening of if diamonds into selects.
//
// classifyCondition marks what an if's condition depends on: an if whose
// condition reads both a fetch and an interpolated input (and whose
// branches hold no fetch of their own) gets BLOCK_FLAG_FETCH_CONDITION,
// which the code motion of placement-restricted fetches reads; every
// other if gets BLOCK_FLAG_KEEP_BRANCHES, which keeps it from being
// flattened.
//
// flattenToSelects turns a simple diamond whose branches do nothing but
// move values into the footer's phis into straight code in front of the
// if: each phi becomes a select on the condition (or a move when the
// condition is a known literal). The emptied blocks stay in place for the
// block-structure passes that follow; an if whose condition was a compare
// of two sources (OP_IF_CMP) is left without a condition.
//
// Requires: the program in linked SSA form. Changes: block flags
// (classification); instructions moved, the condition rewritten and the
// footer's phis converted (flattening). The block list is not changed.
#pragma once

#include <cstdint>

#include "compiler/ir/PoolAllocator.h"

namespace zel {

class IfHeaderBlock;
class IrInstruction;
class IrProgram;
struct IrContext;

// Block flags of the classification: the if keeps its branches (it is
// never flattened), and the if's condition reads a fetch and an
// interpolated input (fetches stay out of its branches).
constexpr uint32_t BLOCK_FLAG_KEEP_BRANCHES = 0x400;
constexpr uint32_t BLOCK_FLAG_FETCH_CONDITION = 0x800;

// Walks the definitions the condition of `header` reads (instructions
// stamped with `stamp` are not walked again), looking for a fetch
// (categories 20, 36, 37) and an interpolated-input declaration (category
// 33); the walk stops once both are seen. Without both the header gets
// BLOCK_FLAG_KEEP_BRANCHES; with both it gets BLOCK_FLAG_FETCH_CONDITION,
// or BLOCK_FLAG_KEEP_BRANCHES when it is a simple diamond one of whose
// branches holds a live fetch. An IF_HEADER_S is left alone. `worklist`
// must be empty and is empty again on return.
void classifyCondition(IfHeaderBlock& header, PoolVector<IrInstruction*>& worklist, uint32_t stamp);

// Classifies every if header of the block list as classifyCondition does.
// What the definitions behind the conditions reach is found once for all
// the headers and kept by instruction id; a header whose condition leads
// round a cycle (a loop's phi) is walked by classifyCondition with a fresh
// stamp of the program.
void classifyIfHeaders(IrProgram& program, IrContext& ctx);

// Flattens the diamond of `header` when all of these hold: it is a simple
// diamond closed by its own footer, not an IF_HEADER_S, without
// BLOCK_FLAG_KEEP_BRANCHES; its one predecessor is a plain block (or
// ENTRY) and the header holds nothing but its condition; the condition is
// OP_IF_CMP, or OP_IF testing a value for being equal or not equal to 0.0
// (as a float, or as a word when the value is shown never to be -0.0);
// the footer holds at least one phi, every phi has two sources and a
// register result, and each phi source is either a single-use plain move
// in the branch it comes from or defined outside the header and both
// branches; the branches hold nothing but those moves.
//
// Then, in the predecessor P: an OP_IF_CMP condition becomes its
// set-on-compare (rewriteCompareByKind), read in x; an OP_IF condition
// leaves the output list and the select reads the value it tests. Every
// instruction of the footer moves to the end of P in order, each phi first
// taking its branch moves along and then becoming a select on the
// condition (convertToSelectOrMove). Answers whether the diamond was
// flattened; otherwise nothing changed. Option 32 is the caller's test.
bool flattenToSelects(IfHeaderBlock& header, IrProgram& program, IrContext& ctx);

// flattenToSelects on every if header of the block list in list order;
// each diamond it flattened, empty now, is taken out of the program
// (removeEmptyStructure), so that no if without a condition is left.
// Answers whether any diamond was flattened.
bool flattenDiamonds(IrProgram& program, IrContext& ctx);

}  // namespace zel
