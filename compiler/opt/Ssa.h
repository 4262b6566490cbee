// SSA construction and the value-numbering walk.
//
// runSsaPasses puts a register-form program (sources name IL registers)
// into linked SSA form (sources name their defining instructions, program
// flags 0x2 and 0x4) and numbers its values:
//
//   1. blocks without predecessors go (IF_FOOTER, LOOP_FOOTER, SUBR_ENTRY
//      and ENTRY stay), repeated until nothing more goes;
//   2. dominators, dominator tree and dominance frontiers (Dominators.h);
//      EXIT and its dominators are marked;
//   3. phi placement: every register that some block reads before writing
//      it gets a pending phi at the iterated dominance frontier of the
//      blocks that define it;
//   4. one walk over the dominator tree (numberValues): every instruction
//      gets its ValueRecord, moves are propagated, moves from constants and
//      inputs are folded into their readers, explicit-gradient fetches lose
//      gradients that are the derivatives of their own coordinate, every
//      instruction is value-numbered (ValueRecord::findEquivalentOrInsert;
//      compiler/opt/ValueNumbering.h says what numbering requires and
//      produces and where each of its pieces is)
//      and its sources are linked to the definitions on the registers'
//      value stacks; phis are made when the walk first leaves a
//      predecessor of their block and each predecessor fills its source;
//      an if whose outcome became known is folded on the way; at its end
//      the blocks from ENTRY to EXIT are canonicalised;
//   5. under option 20 loop-invariant instructions move up the dominator
//      tree to the lowest block level their sources allow;
//   6. the IL registers are released.
//
// Subroutine bodies (laid out behind EXIT) are walked once per call, each
// time with the values of that call.
//
// Requires: a program from the IL front end in register form with its
// block list, ENTRY and EXIT, the entry links of its blocks, the context's
// ValueRecord callbacks (installValueRecordCallbacks); the non-local
// register set of the program (IrProgram::readBeforeWrite) when it has one
// (otherwise it is computed here). Changes: blocks, edges, instructions,
// operands and the program's flags and transform counters as above. Scratch
// comes from the pass pool (IR_POOL_PASS), which the pipeline releases
// after the group.
#pragma once

#include <cstdint>

namespace zel {

class Block;
class IfHeaderBlock;
class IlRegister;
class IrInstruction;
class IrProgram;
class IrPtrVector;
struct ConstantNode;
struct IrContext;
struct ValueRecord;
struct ValueSimplifierHooks;

// Block flags written by SSA construction.
constexpr uint32_t BLOCK_FLAG_HAS_FETCH = 0x1;
constexpr uint32_t BLOCK_FLAG_HAS_MEMORY_ACCESS = 0x2;
constexpr uint32_t BLOCK_FLAG_WRITES_KN = 0x4;
constexpr uint32_t BLOCK_FLAG_WRITES_TXK = 0x10;
constexpr uint32_t BLOCK_FLAG_DOMINATES_EXIT = 0x40;
constexpr uint32_t BLOCK_FLAG_PHIS_CREATED = 0x200;

// Program flag: the IL registers were released.
constexpr uint32_t PROGRAM_REGISTERS_RELEASED = 0x8;

// What the walk asks of the rest of the compiler. Every member may be null:
// a null target question answers as the IR target view does (or accepts),
// a null rewrite does nothing.
struct SsaHooks {
    // The simplifier's rule loop (ValueNumbering.h).
    const ValueSimplifierHooks* simplifier = nullptr;
    // Target: whether `instruction` may read `definition` in source n with
    // these modifiers (acceptsSourceOperand), and through `swizzle`
    // (acceptsSwizzledLiteral).
    bool (*acceptsSourceOperand)(void* user, const IrInstruction& instruction, int n,
                                 const IrInstruction* definition, bool negate,
                                 bool absolute) = nullptr;
    bool (*acceptsSwizzledSource)(void* user, const IrInstruction& instruction, int n,
                                  uint32_t swizzle, const IrInstruction* definition) = nullptr;
    // Target hooks around value numbering: at its start, for a literal's
    // constant node on first use, and after the pass group.
    void (*beforeNumbering)(void* user) = nullptr;
    void (*literalNode)(ConstantNode* node, IrContext& ctx) = nullptr;
    void (*afterSsaPasses)(void* user, IrProgram& program) = nullptr;
    // The simplifier's replaceWithKnownConstant: turns the instruction of
    // `record` into a read of the constant `bits` (all four components);
    // answers the instruction that now stands for it, null when it cannot.
    IrInstruction* (*replaceWithKnownConstant)(ValueRecord* record, const uint32_t bits[4],
                                               IrContext& ctx) = nullptr;
    // The simplifier's steps that change an instruction before its key is
    // built (ValueWalkHooks): splitting w off a vector result (option 60)
    // and expanding a dot product (option 18); true when the instruction
    // changed. Null: never.
    bool (*splitW)(ValueRecord* record, IrContext& ctx) = nullptr;
    bool (*expandDotProduct)(ValueRecord* record, IrContext& ctx) = nullptr;
    void* user = nullptr;
};

// The pass group. The value records it makes live in the pass pool: at its
// end no instruction keeps its attached values.
void runSsaPasses(IrProgram& program, IrContext& ctx, const SsaHooks* hooks = nullptr);

// The steps, in the order the group runs them ---------------------------------

// Deletes every block other than ENTRY, SUBR_ENTRY, IF_FOOTER and
// LOOP_FOOTER that has no predecessor (its successors lose it first, and
// its instructions leave the program's output and kept lists), sweeping
// again while a sweep deletes something. Answers the number deleted.
int32_t removeUnreachableBlocks(IrProgram& program, IrContext& ctx);

// Sets BLOCK_FLAG_DOMINATES_EXIT on EXIT and each of its dominators.
void markExitDominators(IrProgram& program);

// Records, in each block's pending-phi vector, the registers that need a
// phi there: for every register that needsPhis, the iterated dominance
// frontier of the blocks holding its live definitions (for a register used
// in several routines, a subroutine's calls count as definitions of what
// the subroutine defines).
void placePhis(IrProgram& program, IrContext& ctx);

// Makes the block's pending phis (last register first, each at the top of
// the block), one empty source per predecessor (per call for a
// SUBR_ENTRY) and no value record of its own yet (the walk numbers the
// phi when it reaches the block); the pending vector ends empty, the block
// gets BLOCK_FLAG_PHIS_CREATED.
void materializePhis(IrProgram& program, Block& block, IrContext& ctx);

// The dominator-tree walk (see above).
void numberValues(IrProgram& program, IrContext& ctx, const SsaHooks* hooks = nullptr);

// Option 7: a plain move (no modifiers, saturate, shift or previous value,
// flag 0x10 clear) of a general register from a register that is neither
// a constant nor PSB, that does not write an allocatable fixed register, is
// removed, its destination register taking the source's current value in
// `block`; its flag 0x2000 goes to that value's instruction. True when the
// move was removed. Stops at the session's limit of propagated moves.
bool propagateMove(IrProgram& program, IrInstruction* move, Block* block, IrContext& ctx);

// Option 20 (see above); answers the number of instructions moved.
int32_t hoistLoopInvariants(IrProgram& program, IrContext& ctx);

// Folds an if whose outcome is known (IfHeaderBlock::knownOutcome): the
// dead branch is deleted, the taken branch spliced in between the header's
// predecessor and the footer's successor; header, condition and (unless
// the taken branch leaves through a BREAK or CONTINUE) footer are deleted.
// Dominator links of the spliced blocks are set. Answers the first block of
// the taken branch (the walk continues there), null when the if cannot be
// folded (no plain predecessor). `jumpTargets`, when given, receives the
// blocks outside the dead branch that a BREAK or CONTINUE of it reached
// (they lost a predecessor; their dominator links are the caller's).
Block* foldKnownIf(IrProgram& program, IfHeaderBlock* header, IrContext& ctx,
                   IrPtrVector* jumpTargets = nullptr);

// Unbinds every source of every live instruction except phis from its IL
// register (a source without a definition keeps its register kind and
// number, so nothing is lost), and every destination from its register
// (kind and number stay), forgets the register table's registers and sets
// PROGRAM_REGISTERS_RELEASED.
void releaseRegisters(IrProgram& program, IrContext& ctx);

// Predicates -----------------------------------------------------------------

// The one instruction other than the instruction itself that its sources
// name; null when they name none or several.
IrInstruction* soleOtherDefinition(const IrInstruction& instruction);
// Every source has a definition.
bool allSourcesDefined(const IrInstruction& instruction);
// Every source has the same definition, which is not null.
bool allSourcesSameDefinition(const IrInstruction& instruction);
// Some block reads the register before writing it (the program's
// non-local set), or it is MEM while MEM is read before written, or it is
// SMB, SR, LDS or GDS.
bool needsPhis(const IrProgram& program, const IlRegister& reg);
// Two live definitions or uses of the register lie in blocks of different
// routines.
bool isCrossRoutineRegister(const IrProgram& program, const IlRegister& reg);
// The instruction writes a fixed hardware position that is still
// allocatable.
bool writesAllocatableFixedRegister(const IrProgram& program, const IrInstruction& instruction);
// Not category 4, and some operand is addressed relative to the loop
// counter.
bool usesLoopRelativeAddressing(const IrInstruction& instruction);
// Category 7 or 11 writing KN.
bool writesKnRegister(const IrInstruction& instruction);
// The ENTRY or SUBR_ENTRY whose routine holds the block (ENTRY when the
// block has no entry link).
Block* routineEntryOf(const IrProgram& program, const Block* block);
// The inverse compare kind: 0 <-> 1, 2 <-> 5, 3 <-> 4, 6 <-> 7, 8 -> 0.
uint32_t inverseCompareKind(uint32_t kind);

}  // namespace zel
