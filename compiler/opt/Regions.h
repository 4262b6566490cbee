// Control-flow regions: the walks and surgery the restructuring passes
// share, and the structuring of early exits.
//
// Every if and loop of the IR is a region that starts at its header and
// ends at its footer; the blocks of a region lie between the two in the
// block list. The walkers below follow first successors (forward) or first
// predecessors (backward) and step over a nested structure whole: an if
// from its header to its footer, a loop from its header to its post-loop
// footer.
//
// structurizeEarlyExits runs once in the program build, right after the IL
// translation and before subroutine inlining: every exit that leaves the
// middle of nested structures (a return from the program or a subroutine,
// an exit out of a chain of ifs) becomes a write of -1 into a flag of its
// own, and the code it skips is wrapped into ifs that test the flag for 0;
// each loop on the way tests the flag at the top of its body and breaks.
//
// Requires: the program in register form (operands bound to their IL
// registers) with its block list in layout order. Changes: blocks, edges
// and instructions as each function says; the cached block orders are
// dropped by every change of the block list. Malformed structure ends the
// compile through the context's abort.
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IfHeaderBlock;
class IrProgram;
class LoopFooterBlock;
class LoopHeaderBlock;

// The identifier of the inlined function whose end an INLINE_FUNC_END
// block marks: the front end keeps it in the block's record word. An early
// exit's target word names it.
uint32_t inlineFunctionId(const Block& inlineFuncEnd);

// Region walkers -----------------------------------------------------------

// The last block before the next IF_FOOTER, LOOP_FOOTER, POST_LOOP_FOOTER,
// EXIT or SUBR_EXIT, walking first successors from `block`. A BREAK or
// CONTINUE block ends the walk (it is answered) and sets *sawBreak.
Block* straightRunEnd(Block* block, bool* sawBreak);

// Cuts every edge between `block` and a block whose visit stamp is not
// `stamp`, on both sides: the stamped blocks become a region of their own.
void cutOutsideEdges(Block* block, int32_t stamp);

// The innermost IF_HEADER whose branch holds `block`, walking first
// predecessors back (a footer leads to its header, a loop header is left
// through its first SIMPLE or ENTRY predecessor, a post-loop footer through
// its header's); *fromThen tells that the walk arrived through the
// then-block. Null at ENTRY or at a subroutine's entry.
IfHeaderBlock* findEnclosingIf(Block* block, bool* fromThen);
IfHeaderBlock* enclosingIf(Block* block);

// The first IF_HEADER, LOOP_HEADER or ENTRY (or SUBR_ENTRY) met walking
// first predecessors up from `block`: a LOOP_HEADER starts at its first
// SIMPLE or ENTRY predecessor, an IF_HEADER at its predecessor; an
// IF_FOOTER or POST_LOOP_FOOTER leads to its header. Null when the walk
// runs out of predecessors.
Block* precedingHeader(IrProgram& program, Block* block);

// Walking forward from `block`, the first IF_FOOTER, LOOP_FOOTER, EXIT,
// SUBR_EXIT, BREAK or CONTINUE block, or, with stopAtInlineEnd, the
// INLINE_FUNC_END of function `functionId`. *fromThen tells that the walk
// entered an IF_FOOTER through its first predecessor. A walk that runs into
// a block without successors answers that block.
Block* nextRegionBoundary(bool stopAtInlineEnd, uint32_t functionId, Block* block, bool* fromThen);

// Where the flag of an exit from `block` is set to 0: walking forward from
// the block until the INLINE_FUNC_END of `functionId`, EXIT or SUBR_EXIT,
// the first predecessor of the outermost header whose structure the walk
// leaves (a BREAK or CONTINUE leaves its loop). Without any, the entry of
// the routine that holds the block.
Block* exitFlagHome(uint32_t functionId, Block* block);

// For a block inside an if: the predecessor of the if's footer on the path
// that holds the block (then or else); null when that path does not reach
// the footer (it ends in a BREAK or CONTINUE) or no if holds the block.
Block* branchEntryOfFooter(Block* block);

// True when the walk forward from `block` reaches a LOOP_FOOTER or
// POST_LOOP_FOOTER whose header is `loop`.
bool regionEndsLoop(const LoopHeaderBlock* loop, Block* block);

// True when either branch of the if, nested ifs included (nested loops not),
// holds a BREAK or CONTINUE block.
bool containsBreakOrContinue(const IfHeaderBlock& header);

// The first successor of `block` when that is a SIMPLE block without
// instructions; otherwise a new SIMPLE block of the block's loop depth put
// on that edge (behind the block in the list).
Block* ensureSimpleSuccessor(IrProgram& program, Block* block);

// Region surgery --------------------------------------------------------------

// True when `end` and every block reachable from `header` up to `end` hold
// nothing but their markers, IF_HEADER and LOOP_HEADER blocks one more
// instruction (their condition or loop instruction); BREAK and CONTINUE
// blocks count as empty only under a LOOP_HEADER; a CALL_BLOCK or an
// INLINE_FUNC_END makes the region non-empty, and so does a walk that
// leaves the region through EXIT or SUBR_EXIT.
bool isEmptyRegion(IrProgram& program, Block* header, Block* end);

// Takes the region from `header` to `end` (in block-list order) out of the
// program: the header's predecessor leads to the end's successor (which
// takes it as immediate dominator), every instruction of the region gives
// up its uses and leaves the output list, and every block is deleted.
void removeRegion(IrProgram& program, Block* header, Block* end);

// Removes every instruction of the blocks reachable from `from` up to `to`
// (markers stay; conditions and loop instructions go too): sources give up
// their uses first, exports leave the program's output list. The walk does
// not enter LOOP_FOOTER, BREAK or CONTINUE blocks, nor the successors of
// `to`.
void deleteRegionInstructions(IrProgram& program, Block* from, Block* to);

// Early exits ------------------------------------------------------------------

// A break test at the top of the loop of `loopFooter`: behind the header a
// new SIMPLE block, then an if on "flag equals 0" (temporary `flag`) whose
// then-block is empty and whose else-block is a BREAK of this loop; the if's
// footer leads to the old first block of the body. The loop's break count
// grows by one.
void insertLoopExitTest(IrProgram& program, int32_t flag, LoopFooterBlock* loopFooter);

// Structures the program's pending early exits (IrProgram::earlyExits, taken
// from the last) and canonicalises the blocks; nothing happens without
// pending exits. An exit out of an if chain whose enclosing ifs carry no
// exit-target mark, or one followed by a structure that never falls
// through, fails the compile with COMPILE_ERROR_UNSUPPORTED_OPCODE.
void structurizeEarlyExits(IrProgram& program);

}  // namespace zel
