// Control-flow blocks, their edges and their structured kinds.
//
// A Block is one node of a program's structured control-flow graph: an
// instruction list framed by a begin marker (OP_BEGIN) and an end marker
// (OP_END), ordered successor and predecessor vectors, dominator links
// and working fields of the passes. Edge order carries meaning (an
// IF_HEADER's successors are then and else, a LOOP_HEADER's body and exit,
// predecessor i feeds phi source i + 1), and every edge operation keeps the
// two vectors in step.
//
// The structured kinds derive from Block and add their fields; the kind is
// a field, so the kind predicates are plain tests.
#pragma once

#include <cstdint>

#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"

namespace zel {

struct BitVector;

class IrHashSet;
class IrInstruction;
class IrProgram;
class IlRegister;

enum BlockKind : uint8_t {
    BLOCK_SIMPLE,
    BLOCK_ENTRY,
    BLOCK_EXIT,
    BLOCK_LOOP_HEADER,  // "REP_HEADER" when its repeat flag is set
    BLOCK_LOOP_FOOTER,
    BLOCK_POST_LOOP_FOOTER,
    BLOCK_IF_HEADER,
    BLOCK_IF_FOOTER,
    BLOCK_IF_HEADER_S,
    BLOCK_IF_FOOTER_S,
    BLOCK_JUMP_TABLE,
    BLOCK_JUMP_TABLE_FOOTER,
    BLOCK_BREAK,
    BLOCK_CONTINUE,
    BLOCK_BARRIER,
    BLOCK_CALL,
    BLOCK_SUBR_ENTRY,
    BLOCK_SUBR_EXIT,
    BLOCK_INLINE_FUNC_END,
    BLOCK_ANY,
    BLOCK_MIRROR,
};

// Block flag bits.
constexpr uint32_t BLOCK_FLAG_CLONED_LOOP_PART = 0x20;
constexpr uint32_t BLOCK_FLAG_PARTNER_PATH = 0x2000;
constexpr uint32_t BLOCK_FLAG_EMIT_SERIAL = 0x4000;

class Block;
class LoopHeaderBlock;
class LoopFooterBlock;
class PostLoopFooterBlock;
class IfHeaderBlock;
class IfFooterBlock;
class BreakBlock;
class ContinueBlock;
class CallBlock;
class SubrEntryBlock;
class SubrExitBlock;

// The microcode emitter's operations, one per structured kind; plain
// blocks (and ENTRY, EXIT, INLINE_FUNC_END, ANY, MIRROR) go to the clause
// former with their instructions and their flag 0x4000. The back end's
// emitter derives from it; every operation does nothing by default.
class BlockEmitter {
public:
    virtual ~BlockEmitter() = default;
    virtual int formClauses(Block&, int serialFirst) { return 0; }
    virtual int emitLoopHeader(LoopHeaderBlock&) { return 0; }
    virtual int emitLoopFooter(LoopFooterBlock&) { return 0; }
    virtual int emitPostLoopFooter(PostLoopFooterBlock&) { return 0; }
    virtual int emitIfHeader(IfHeaderBlock&) { return 0; }
    virtual int emitIfFooter(IfFooterBlock&) { return 0; }
    virtual int emitSIfHeader(IfHeaderBlock&) { return 0; }
    virtual int emitSIfFooter(IfFooterBlock&) { return 0; }
    virtual int emitBreak(BreakBlock&) { return 0; }
    virtual int emitContinue(ContinueBlock&) { return 0; }
    virtual int emitCall(CallBlock&) { return 0; }
    virtual int emitSubrEntry(SubrEntryBlock&) { return 0; }
    virtual int emitSubrExit(SubrExitBlock&) { return 0; }
};

class Block : public IrListNode {
public:
    // Construction ---------------------------------------------------------
    // Builds a plain block in `memory` (zeroed, at least sizeof(Block)).
    static Block* init(void* memory, IrContext& ctx);
    static Block* create(IrContext& ctx);
    // Builds a copy of source's scalar state: flags, loop depth, level, ...;
    // never instructions, edges or dominator links.
    static Block* initCopy(void* memory, const Block& source, IrContext& ctx);
    // A copy of the same kind where the kind has a clone of its own, else a
    // plain block (see the clone rules of each kind).
    Block* clone(IrContext& ctx) const;
    // Deletes the block's instructions and gives its vectors up; the block
    // memory stays in the pool.
    void destroy();
    void deleteFromProgram();

    // Kind -----------------------------------------------------------------
    BlockKind kind() const { return kind_; }
    const char* name() const;
    // The block whose name() is "SIMPLE": only that kind carries the name
    // (Block.cpp checks the name table), so the kind answers.
    bool isSimple() const { return kind_ == BLOCK_SIMPLE; }
    bool isAny() const { return kind_ == BLOCK_ANY; }
    bool isMirror() const { return kind_ == BLOCK_MIRROR; }
    bool isEntry() const { return kind_ == BLOCK_ENTRY; }
    bool isExit() const { return kind_ == BLOCK_EXIT; }
    bool isIfHeader() const { return kind_ == BLOCK_IF_HEADER || kind_ == BLOCK_IF_HEADER_S; }
    bool isIfFooter() const { return kind_ == BLOCK_IF_FOOTER || kind_ == BLOCK_IF_FOOTER_S; }
    bool isJumpTable() const { return kind_ == BLOCK_JUMP_TABLE; }
    bool isJumpTableFooter() const { return kind_ == BLOCK_JUMP_TABLE_FOOTER; }
    bool isLoopHeader() const { return kind_ == BLOCK_LOOP_HEADER; }
    bool isLoopFooter() const { return kind_ == BLOCK_LOOP_FOOTER; }
    bool isPostLoopFooter() const { return kind_ == BLOCK_POST_LOOP_FOOTER; }
    bool isBreak() const { return kind_ == BLOCK_BREAK; }
    bool isContinue() const { return kind_ == BLOCK_CONTINUE; }
    bool isBarrier() const { return kind_ == BLOCK_BARRIER; }
    bool isSVariantIf() const { return kind_ == BLOCK_IF_HEADER_S || kind_ == BLOCK_IF_FOOTER_S; }
    bool isCallBlock() const { return kind_ == BLOCK_CALL; }
    bool isSubrEntry() const { return kind_ == BLOCK_SUBR_ENTRY; }
    bool isSubrExit() const { return kind_ == BLOCK_SUBR_EXIT; }
    bool isInlineFuncEnd() const { return kind_ == BLOCK_INLINE_FUNC_END; }
    // Kept as the system states it: walks the neighbours and the list and
    // answers true. The IR verifier (IrVerifier.h) is the real check.
    bool verify() const;
    // Hands the block to the emitter operation of its kind (JUMP_TABLE,
    // JUMP_TABLE_FOOTER and BARRIER emit nothing).
    int emit(BlockEmitter& emitter);

    // Instructions -----------------------------------------------------------
    IrInstruction* beginMarker() const { return begin_; }
    IrInstruction* endMarker() const { return end_; }
    // After the begin marker (may be the end marker); inline, since every
    // walk over a block's instructions starts here.
    IrInstruction* firstInstruction() const { return IrInstruction::fromNode(begin_->next); }
    IrInstruction* appendInstruction(IrInstruction* instruction);
    IrInstruction* prependInstruction(IrInstruction* instruction);
    IrInstruction* insertInstructionAfter(IrInstruction* position, IrInstruction* instruction);
    IrInstruction* insertInstructionBefore(IrInstruction* position, IrInstruction* instruction);
    IrInstruction* insertAfterPhis(IrInstruction* instruction);
    IrInstruction* firstNonPhi() const;
    // Declarations go behind ENTRY's last declaration; other kinds ignore it.
    void insertDeclaration(IrInstruction* instruction);
    void deleteInstruction(IrInstruction* instruction);
    const IrList& instructions() const { return list_; }

    // Edges ----------------------------------------------------------------
    Block* successor(uint32_t i) const { return successors_->get<Block>(i); }
    Block* predecessor(uint32_t i) const { return predecessors_->get<Block>(i); }
    uint32_t successorCount() const { return successors_->size(); }
    uint32_t predecessorCount() const { return predecessors_->size(); }
    bool hasSuccessors() const { return successorCount() != 0; }
    bool hasPredecessors() const { return predecessorCount() != 0; }
    bool hasSeveralSuccessors() const { return successorCount() > 1; }
    bool hasDominatorChildren() const { return !dominatorChildren_->empty(); }
    int32_t successorIndex(const Block* block) const { return successors_->indexOf(block); }
    int32_t predecessorIndex(const Block* block) const { return predecessors_->indexOf(block); }
    int32_t predecessorOperandIndex(const Block* block) const {
        const int32_t i = predecessorIndex(block);
        return i < 0 ? -1 : i + 1;
    }
    bool isPredecessorOf(const Block* other) const { return other->predecessorIndex(this) >= 0; }
    Block* firstUnvisitedSuccessor(int32_t stamp) const;
    Block* firstSimpleOrEntryPredecessor() const;
    Block* firstSimpleOrExitSuccessor() const;

    void addEdge(Block* to);
    void removeEdge(Block* to);
    void splitEdge(Block* to, Block* mid);
    void replaceIncomingEdge(Block* oldPred, Block* newPred);
    void replaceOutgoingEdge(Block* oldSucc, Block* newSucc);
    void insertRegionOnEdge(Block* pred, Block* succ, Block* regionEntry, Block* regionExit);
    // One-sided edits: the caller keeps the other side in step.
    void replacePredecessorEntry(Block* oldBlock, Block* newBlock);
    void replaceSuccessorEntry(Block* oldBlock, Block* newBlock);
    void removePredecessorAt(uint32_t i) { predecessors_->removeAt(i); }
    void removeSuccessorAt(uint32_t i) { successors_->removeAt(i); }
    void removeSuccessor(Block* block) { successors_->removeFirst(block); }
    // Takes this block out of pred -> this -> succ; both sides stay in step.
    int bypass(Block* pred, Block* succ);
    int removeBetween(Block* pred, Block* succ);

    // Dominance --------------------------------------------------------------
    bool dominates(const Block* other) const;
    Block* commonDominator(Block* other);
    void addDominatorChild(Block* block) { dominatorChildren_->push(block); }
    void addDominanceFrontier(Block* block) { dominanceFrontier_->push(block); }
    Block* enclosingHeader() const;
    // Flags the partner (a SUBR_ENTRY's SUBR_EXIT), each block up its
    // immediate-dominator chain until this block or the root, and this block.
    void markPartnerDominatorPath();

    // Definitions for value numbering ---------------------------------------
    // Notes the register as defined here and pushes the value on its stack.
    void recordDefinition(IlRegister* reg, ValueRecord* value);
    // As recordDefinition for a register not yet defined here (answers 1 and
    // changes nothing when it is), also noting the value's instruction.
    int addDefinition(IlRegister* reg, ValueRecord* value);
    // Pushes, for each defined register, a value for its current definition.
    void pushDefinitionValues();
    // Pops each defined register's stack, last register first.
    void popDefinitionValues();
    // Refills the definitions with the instructions of the registers' values.
    void collectCurrentDefinitions();
    // Adds the register to the defined registers unless it is there; true
    // when it was added.
    bool noteDefinedRegister(IlRegister* reg);

    // Fields ---------------------------------------------------------------
    // Pointers first, then words, so that nothing is padded in either build.
    IrContext* ctx;
    IrProgram* program;
    Block* entryLink;
    // Registers that need a phi here (SSA construction); null until the
    // first. The phis are made when the walk first leaves a predecessor.
    IrPtrVector* pendingPhis;
    IrPtrVector* definedRegisters;
    IrPtrVector* definitions;
    // The defined registers by register id, made once there are too many to
    // search one by one (a long block of IL can define thousands); null
    // until then.
    IrHashSet* definedRegisterIndex;
    Block* immediateDominator;
    // Per-block register sets of the liveness analyses (pass pool; null
    // outside them): components defined, live on entry, live on exit.
    BitVector* liveDefined = nullptr;
    BitVector* liveIn = nullptr;
    BitVector* liveOut = nullptr;
    // Facts known on entry to the block (value-record heads, pass pool; null
    // until the first): the simplifier appends them while it visits the if
    // condition of a dominating header, and value numbering files them in
    // the block's fact table when it opens the block's scope.
    IrPtrVector* branchFacts = nullptr;
    uint32_t flags;
    int32_t id;
    int32_t index;
    int32_t loopDepth;
    int32_t dominatorDepth;
    // Which call of its subroutine the SSA walk is in: the index of that
    // call in the routine entry's callers (-1 when none).
    int32_t callerIndex;
    int32_t valueStackStamp;
    int32_t dfsNumber[2];
    int32_t level;
    int32_t visitStamp;
    // The program's schedule stamp when the scheduler last took the block.
    int32_t scheduleStamp = 0;

    IrPtrVector* successorVector() const { return successors_; }
    IrPtrVector* predecessorVector() const { return predecessors_; }
    IrPtrVector* dominatorChildren() const { return dominatorChildren_; }
    IrPtrVector* dominanceFrontier() const { return dominanceFrontier_; }

    static Block* fromNode(IrListNode* node) { return static_cast<Block*>(node); }
    static const Block* fromNode(const IrListNode* node) { return static_cast<const Block*>(node); }

protected:
    void setKind(BlockKind kind) { kind_ = kind; }
    // The base construction on an object already value-initialised in pool
    // memory; kinds call it first and then set their kind and fields.
    void construct(IrContext& ctx);
    void constructCopy(const Block& source, IrContext& ctx);
    template <class Kind>
    static Kind* makeKind(IrContext& ctx, BlockKind kind) {
        Kind* block = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(Kind))) Kind();
        block->construct(ctx);
        block->setKind(kind);
        return block;
    }
    template <class Kind>
    static Kind* makeKindCopy(const Block& source, IrContext& ctx) {
        Kind* block = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(Kind))) Kind();
        block->constructCopy(source, ctx);
        block->setKind(source.kind());
        return block;
    }

private:
    void createEdgeVectors();
    void createMarkers();
    // A new unlinked marker (`which` 0: begin, 1: end) of opcode `opcode`,
    // as IrInstruction::create makes it; copied from the program's kept
    // form after the first.
    IrInstruction* makeMarker(int which, uint32_t opcode);
    void place(IrInstruction* instruction);

    BlockKind kind_;
    IrList list_;
    IrInstruction* begin_;
    IrInstruction* end_;
    IrPtrVector* successors_;
    IrPtrVector* predecessors_;
    IrPtrVector* dominatorChildren_;
    IrPtrVector* dominanceFrontier_;
};

// ---------------------------------------------------------------------------
// Kinds.

class EntryBlock : public Block {
public:
    static EntryBlock* create(IrContext& ctx);
    void insertDeclaration(IrInstruction* instruction);
    IrInstruction* lastDeclaration;
};

class ExitBlock : public Block {
public:
    static ExitBlock* create(IrContext& ctx);
};

class LoopFooterBlock;
class PostLoopFooterBlock;

class LoopHeaderBlock : public Block {
public:
    // Counted loop: loop instruction OP_LOOP reading I constantNumber;
    // counterless: OP_LOOP_NC reading an integer literal -1. Creates the two footers.
    static LoopHeaderBlock* create(int32_t constantNumber, LoopHeaderBlock* enclosing,
                                   bool counterless, IrContext& ctx);
    const char* loopName() const { return repeat ? "REP_HEADER" : "LOOP_HEADER"; }
    void setStepAndStart(int32_t newStep, int32_t newStart);
    int32_t loopConstantRegister() const;
    IrInstruction* loopConstantDecl() const;
    int32_t iterationCount() const;
    int32_t loopStart() const;
    int32_t loopStep() const;
    int32_t loopEnd() const;
    bool hasIntegerLoopConstant() const;

    int32_t ifCount;
    int32_t firstInstructionId;
    uint8_t repeat;
    int32_t breakCount;
    uint8_t hasContinue;
    uint8_t counterAddressed;
    uint8_t counterless;
    IrInstruction* loopInstruction;
    int32_t start;
    int32_t step;
    int32_t constantKind;  // 1 integer, 2 float bits
    LoopHeaderBlock* enclosingLoop;
    LoopFooterBlock* footer;
    PostLoopFooterBlock* postFooter;
};

class LoopFooterBlock : public Block {
public:
    LoopHeaderBlock* header;
};
class PostLoopFooterBlock : public Block {
public:
    LoopHeaderBlock* header;
};

class IfFooterBlock;

class IfHeaderBlock : public Block {
public:
    static IfHeaderBlock* create(IrInstruction* condition, IfHeaderBlock* enclosing,
                                 Block* thenBlock, IrContext& ctx);
    void setLoopDepth(int32_t depth);
    void setLinkedBlock(Block* block) {
        linkFlag = 1;
        linkedBlock = block;
    }
    Block* thenBranchEnd() const;
    Block* elseBranchEnd() const;
    bool isConditionalBreak(int* isContinue) const;
    bool isSimpleDiamond() const;
    // Exchanges the two branches: the then- and else-block links (and the
    // header's two successor edges) are swapped, the blocks of the old
    // then-branch (in block-list order, from the old then-block up to the old
    // else-block) move in front of the footer, and the condition takes the
    // inverse compare kind (0 <-> 1, 2 <-> 5, 3 <-> 4, 6 <-> 7); a
    // predicate-setting definer of its source 1 (flag 0x2000000) mirrors the
    // new kind in its own kind word. The footer's predecessors, and so its
    // phis, stay as they are. Answers this header, or null with nothing
    // changed when the if has no condition, no else-block, not both branch
    // edges, or a compare kind without an inverse.
    IfHeaderBlock* invert(IrProgram& program);

    IrInstruction* condition;
    Block* thenBlock;
    Block* elseBlock;
    IfFooterBlock* footer;
    IfHeaderBlock* enclosingIf;
    uint8_t innermost;
    uint8_t outermost;
    uint32_t mode;
    uint8_t linkFlag;
    Block* linkedBlock;
    // The outcome the simplifier decided: 1 the then-branch is taken, any
    // other non-zero value the else-branch; 0 unknown.
    uint8_t knownOutcome;
};

class IfFooterBlock : public Block {
public:
    IfHeaderBlock* header;
};

class IfHeaderSBlock : public IfHeaderBlock {
public:
    static IfHeaderSBlock* create(IrInstruction* condition, IfHeaderBlock* enclosing,
                                  IrContext& ctx);
};
class IfFooterSBlock : public IfFooterBlock {};

class JumpTableBlock : public Block {
public:
    static JumpTableBlock* create(IrInstruction* selector, IrContext& ctx);
    void setCaseBlock(uint32_t i, Block* entry);
    IrInstruction* selector;
    IrPtrVector* cases;
};
class JumpTableFooterBlock : public Block {
public:
    static JumpTableFooterBlock* create(JumpTableBlock* table, IrContext& ctx);
    JumpTableBlock* table;
};

class JumpBlock : public Block {
public:
    LoopHeaderBlock* loop;
    int32_t word;
};
class BreakBlock : public JumpBlock {
public:
    static BreakBlock* create(LoopHeaderBlock* loop, int32_t word, IrContext& ctx);
};
class ContinueBlock : public JumpBlock {
public:
    static ContinueBlock* create(LoopHeaderBlock* loop, int32_t word, IrContext& ctx);
};

class BarrierBlock : public Block {
public:
    static BarrierBlock* create(IrInstruction* barrier, IrContext& ctx);
    void setInstruction(IrInstruction* instruction) { barrierInstruction = instruction; }
    IrInstruction* instruction() const { return barrierInstruction; }
    IrInstruction* barrierInstruction;
};

class SubrEntryBlock;

class CallBlock : public Block {
public:
    static CallBlock* create(uint32_t label, IrContext& ctx);
    SubrEntryBlock* subroutine;
    uint8_t inProgress;
    int32_t callNesting;   // -1 at construction
    int32_t startOffset;   // 0
    int32_t callPosition;  // 1
    uint32_t label;
};

class SubrExitBlock;

class SubrEntryBlock : public Block {
public:
    static SubrEntryBlock* create(uint32_t label, IrContext& ctx);
    SubrExitBlock* exit;
    IrPtrVector* callers;
    // The subroutine's index in the subroutine pass's work list (set by
    // that pass, so that a call finds its record without a search).
    int32_t workIndex;
    // The scope level the SSA walk entered the body at: a lookup from inside
    // the body searches no lower, so one call's values never meet another's.
    int32_t scopeLevel;
    uint32_t label;
};
class SubrExitBlock : public Block {
public:
    // Built from a plain block by the translator: the kind and both partners.
    static SubrExitBlock* create(SubrEntryBlock* entry, IrContext& ctx);
    SubrEntryBlock* entry;
};

class InlineFuncEndBlock : public Block {
public:
    static InlineFuncEndBlock* create(void* record, IrContext& ctx);
    void* record;
};

class AnyBlock : public Block {
public:
    static AnyBlock* create(IrContext& ctx);
    void addIncomingValue(IrInstruction* instruction);
    void addLocalValue(IrInstruction* instruction);
    void removeIncomingValue(IrInstruction* instruction) { incomingValues->removeAll(instruction); }
    IrPtrVector* incomingValues;
    IrPtrVector* localValues;
};
class MirrorBlock : public Block {
public:
    static MirrorBlock* create(AnyBlock* any, IrContext& ctx);
    AnyBlock* any;
};

// Index of block in the kind's target list (a JUMP_TABLE's cases, a
// SUBR_ENTRY's callers); -1 when absent or the kind has none.
int32_t targetListIndex(const Block& kindBlock, const Block* block);

// Truncating conversion of float bits to a loop value; NaN gives 0 and
// values beyond the 32-bit range saturate.
int32_t loopFloatToInt(uint32_t floatBits);

}  // namespace zel
