// Blocks: construction, instruction placement, edges, dominance, kinds.
#include "compiler/ir/Block.h"

#include <cassert>
#include <cstring>

#include "compiler/ir/IlRegister.h"
#include "compiler/ir/InstructionForm.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"

namespace zel {

namespace {

// Builds the blocks of a control-flow graph and keeps their instruction lists, edges, dominator
// links and recorded definitions. A block starts with a begin and an end marker and empty edge
// vectors; the structured kinds add footers, back pointers and a leading instruction on top. An
// edge is stored twice, as a successor on one side and a predecessor on the other, and both
// entries have to change together. Dominator queries climb the immediate-dominator links, which
// are null after construction. For value numbering, defined registers and their definitions are
// two lists paired by position.
constexpr const char* BLOCK_NAMES[] = {
    "SIMPLE",          "ENTRY",       "EXIT",
    "LOOP_HEADER",     "LOOP_FOOTER", "POST_LOOP_FOOTER",
    "IF_HEADER",       "IF_FOOTER",   "IF_HEADER_S",
    "IF_FOOTER_S",     "JUMP_TABLE",  "JUMP_TABLE_FOOTER",
    "BREAK",           "CONTINUE",    "BARRIER",
    "CALL_BLOCK",      "SUBR_ENTRY",  "SUBR_EXIT",
    "INLINE_FUNC_END", "ANY",         "MIRROR",
};
static_assert(sizeof(BLOCK_NAMES) / sizeof(BLOCK_NAMES[0]) == BLOCK_MIRROR + 1,
              "one name per kind");

// A compile-time string comparison, since std::strcmp cannot be used in a static_assert. The loop
// ends at the first difference or at the end of a; the last comparison then tells equal strings
// from a mere prefix.
constexpr bool sameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Block::isSimple answers from the kind: no other kind may be named SIMPLE
// (a loop header is LOOP_HEADER or REP_HEADER).
constexpr bool onlySimpleIsNamedSimple() {
    for (int kind = 0; kind <= BLOCK_MIRROR; ++kind)
        if (sameName(BLOCK_NAMES[kind], "SIMPLE") != (kind == BLOCK_SIMPLE)) return false;
    return true;
}
static_assert(onlySimpleIsNamedSimple(), "only the SIMPLE kind carries the name SIMPLE");

}  // namespace

// Construction ----------------------------------------------------------------

void Block::construct(IrContext& context) {
    kind_ = BLOCK_SIMPLE;
    list_.reset();
    flags = 0;
    // The context has to be in place before the edge vectors and markers are made, as both are
    // allocated through it.
    ctx = &context;
    program = nullptr;
    id = context.blockCounter++;
    loopDepth = 0;
    callerIndex = -1;
    entryLink = nullptr;
    valueStackStamp = -1;
    dfsNumber[0] = dfsNumber[1] = 0x7fffffff;
    immediateDominator = nullptr;
    level = 0;
    visitStamp = -1;
    createEdgeVectors();
    createMarkers();
    // The index comes from the context's program, while the block's own program field stays null
    // here. Without a program the block has no index, shown by -1.
    index = context.program != nullptr ? context.program->allocBlockIndex() : -1;
}

// Full construction comes first, so the copy has its own id, index, markers and empty edge
// vectors. The fields set afterwards are plain facts about the source; its instructions, edges and
// immediate dominator are not taken over, and the kind is still SIMPLE on return.
void Block::constructCopy(const Block& source, IrContext& context) {
    construct(context);
    flags = source.flags;
    program = source.program;
    loopDepth = source.loopDepth;
    callerIndex = source.callerIndex;
    entryLink = source.entryLink;
    valueStackStamp = source.valueStackStamp;
    level = source.level;
}

Block* Block::init(void* memory, IrContext& context) {
    Block* b = new (memory) Block();
    b->construct(context);
    return b;
}

Block* Block::create(IrContext& context) { return makeKind<Block>(context, BLOCK_SIMPLE); }

Block* Block::initCopy(void* memory, const Block& source, IrContext& context) {
    Block* b = new (memory) Block();
    b->constructCopy(source, context);
    return b;
}

// The six vectors are made in one request and handed out by position. The register index starts as
// null, which tells noteDefinedRegister() to search the list instead.
void Block::createEdgeVectors() {
    IrPtrVector* vectors[6];
    IrPtrVector::createSeveral(*ctx, IR_POOL_PROGRAM, vectors, 6);
    definedRegisters = vectors[0];
    definitions = vectors[1];
    definedRegisterIndex = nullptr;
    successors_ = vectors[2];
    predecessors_ = vectors[3];
    dominatorChildren_ = vectors[4];
    dominanceFrontier_ = vectors[5];
}

// The markers bound the instruction list: walks stop at end_, and appending inserts before it.
// They must exist before an instruction is placed, and an empty block is one whose first
// instruction is the end marker.
void Block::createMarkers() {
    begin_ = makeMarker(0, OP_BEGIN);
    list_.pushFront(begin_);
    begin_->owner = this;
    end_ = makeMarker(1, OP_END);
    list_.pushBack(end_);
    end_->owner = this;
}

IrInstruction* Block::makeMarker(int which, uint32_t opcode) {
    IrProgram* program = ctx->program;
    // Without a program there is nowhere to keep a form for later blocks, so the marker is made
    // from scratch.
    if (program == nullptr) return IrInstruction::create(opcode, *ctx);
    const IrInstruction* form = program->markerForms[which];
    if (form == nullptr) {
        // The program's first marker of this kind is set up in full, and a
        // copy of it kept before anyone links it or gives it uses.
        IrInstruction* in = IrInstruction::create(opcode, *ctx);
        assert(isBareInstruction(*in) && "a new instruction is unlinked and has nothing attached");
        IrInstruction* kept =
            new (ctx->alloc(IR_POOL_PROGRAM, sizeof(IrInstruction))) IrInstruction(*in);
        // The kept form must not share the use list of the marker it was copied from, or later
        // copies would start from a list that belongs to another instruction.
        kept->uses = nullptr;
        program->markerForms[which] = kept;
        return in;
    }
    // What IrInstruction::create would make: the form with an id of its own
    // and, while the program keeps use lists, an empty list of its own.
    return copyInstructionForm(*form, *ctx, program->keepsUseLists());
}

void Block::destroy() {
    for (IrListNode* n = list_.first(); n != nullptr && !list_.isEnd(n);) {
        // The successor node is read before detach(), which takes the current node out of the
        // list.
        IrListNode* next = n->next;
        IrInstruction::fromNode(n)->detach();
        n = next;
    }
    list_.reset();
    // These calls empty this block's own vectors. Neighbours that still list the block are not
    // touched, so its edges have to be removed or redirected beforehand, as removeBetween() does
    // with bypass().
    successors_->clear();
    predecessors_->clear();
    dominatorChildren_->clear();
    dominanceFrontier_->clear();
    definitions->clear();
    definedRegisters->clear();
    definedRegisterIndex = nullptr;
}

// The index goes back to the program and the block leaves the layout before its contents are torn
// down. The cached block orders are invalidated because they may still name it. Edges held by
// other blocks are the caller's concern.
void Block::deleteFromProgram() {
    if (program != nullptr) program->releaseBlockIndex(index);
    unlink();
    if (program != nullptr) program->invalidateBlockOrders();
    destroy();
}

// A clone is a new block with its own id and index, no edges and no instructions beyond the
// markers. The cases below add the fields particular to a kind; pointers among them, such as a
// jump's loop or a call's subroutine, still refer to the source's objects and must be remapped by
// a caller that clones those too.
Block* Block::clone(IrContext& context) const {
    switch (kind_) {
        case BLOCK_LOOP_HEADER: {
            const auto& s = static_cast<const LoopHeaderBlock&>(*this);
            auto* c = makeKindCopy<LoopHeaderBlock>(*this, context);
            // The footer, post-footer and loop instruction are not carried over here, so a caller
            // cloning a whole loop has to connect the cloned parts itself.
            c->ifCount = s.ifCount;
            c->repeat = s.repeat;
            c->breakCount = s.breakCount;
            c->hasContinue = s.hasContinue;
            c->counterAddressed = s.counterAddressed;
            c->counterless = s.counterless;
            c->start = c->step = 0x7ffffffe;
            c->flags |= BLOCK_FLAG_CLONED_LOOP_PART;
            return c;
        }
        case BLOCK_LOOP_FOOTER: {
            Block* c = makeKindCopy<LoopFooterBlock>(*this, context);
            c->flags |= BLOCK_FLAG_CLONED_LOOP_PART;
            return c;
        }
        case BLOCK_POST_LOOP_FOOTER: {
            Block* c = makeKindCopy<PostLoopFooterBlock>(*this, context);
            c->flags |= BLOCK_FLAG_CLONED_LOOP_PART;
            return c;
        }
        case BLOCK_IF_HEADER:
        case BLOCK_IF_HEADER_S: {
            const auto& s = static_cast<const IfHeaderBlock&>(*this);
            IfHeaderBlock* c = kind_ == BLOCK_IF_HEADER
                                   ? makeKindCopy<IfHeaderBlock>(*this, context)
                                   : makeKindCopy<IfHeaderSBlock>(*this, context);
            // The arms, footer and condition are not carried over here; just the nesting marks and
            // the mode are.
            c->innermost = s.innermost;
            c->outermost = s.outermost;
            c->mode = s.mode;
            return c;
        }
        case BLOCK_IF_FOOTER: return makeKindCopy<IfFooterBlock>(*this, context);
        case BLOCK_IF_FOOTER_S: return makeKindCopy<IfFooterSBlock>(*this, context);
        case BLOCK_JUMP_TABLE_FOOTER: return makeKindCopy<JumpTableFooterBlock>(*this, context);
        case BLOCK_JUMP_TABLE: return makeKindCopy<JumpTableBlock>(*this, context);
        case BLOCK_BREAK:
        case BLOCK_CONTINUE: {
            const auto& s = static_cast<const JumpBlock&>(*this);
            JumpBlock* c = kind_ == BLOCK_BREAK
                               ? static_cast<JumpBlock*>(makeKindCopy<BreakBlock>(*this, context))
                               : makeKindCopy<ContinueBlock>(*this, context);
            c->loop = s.loop;
            c->word = s.word;
            return c;
        }
        case BLOCK_BARRIER: {
            auto* c = makeKindCopy<BarrierBlock>(*this, context);
            // The pointer refers to the source's barrier instruction, which remains in the
            // source's list; the clone's own list is empty.
            c->barrierInstruction = static_cast<const BarrierBlock&>(*this).barrierInstruction;
            return c;
        }
        case BLOCK_CALL: {
            const auto& s = static_cast<const CallBlock&>(*this);
            auto* c = makeKindCopy<CallBlock>(*this, context);
            c->subroutine = s.subroutine;
            c->label = s.label;
            return c;
        }
        case BLOCK_INLINE_FUNC_END: {
            auto* c = makeKindCopy<InlineFuncEndBlock>(*this, context);
            c->record = static_cast<const InlineFuncEndBlock&>(*this).record;
            return c;
        }
        case BLOCK_SIMPLE:
        case BLOCK_ENTRY:
        case BLOCK_EXIT:
        case BLOCK_ANY:
        case BLOCK_MIRROR:
        case BLOCK_SUBR_ENTRY:
        case BLOCK_SUBR_EXIT: {
            // These kinds lose their special role when cloned: an entry, exit or subroutine
            // boundary becomes a plain SIMPLE block, and fields such as a subroutine's label are
            // dropped. That way a copied region does not bring a second entry or exit with it.
            Block* c = new (context.alloc(IR_POOL_PROGRAM, sizeof(Block))) Block();
            c->constructCopy(*this, context);
            c->kind_ = BLOCK_SIMPLE;
            return c;
        }
    }
    return nullptr;
}

// Kind ------------------------------------------------------------------------

const char* Block::name() const {
    if (kind_ == BLOCK_LOOP_HEADER) return static_cast<const LoopHeaderBlock*>(this)->loopName();
    return BLOCK_NAMES[kind_];
}

bool Block::verify() const {
    // The stated operation: the walks find what they find, the answer is true.
    for (uint32_t i = 0; i < predecessorCount(); ++i) (void)predecessor(i)->successorIndex(this);
    for (uint32_t i = 0; i < successorCount(); ++i) (void)successor(i)->predecessorIndex(this);
    return true;
}

// The kind selects both the emitter call and the static cast, so a block's kind must match the
// class it was built as. Plain kinds go through clause forming, with 1 passed when the serial flag
// is set. Jump tables, their footers and barriers emit nothing from here and give 0.
int Block::emit(BlockEmitter& emitter) {
    switch (kind_) {
        case BLOCK_SIMPLE:
        case BLOCK_ENTRY:
        case BLOCK_EXIT:
        case BLOCK_INLINE_FUNC_END:
        case BLOCK_ANY:
        case BLOCK_MIRROR:
            return emitter.formClauses(*this, (flags & BLOCK_FLAG_EMIT_SERIAL) != 0 ? 1 : 0);
        case BLOCK_LOOP_HEADER: return emitter.emitLoopHeader(static_cast<LoopHeaderBlock&>(*this));
        case BLOCK_LOOP_FOOTER: return emitter.emitLoopFooter(static_cast<LoopFooterBlock&>(*this));
        case BLOCK_POST_LOOP_FOOTER:
            return emitter.emitPostLoopFooter(static_cast<PostLoopFooterBlock&>(*this));
        case BLOCK_IF_HEADER: return emitter.emitIfHeader(static_cast<IfHeaderBlock&>(*this));
        case BLOCK_IF_FOOTER: return emitter.emitIfFooter(static_cast<IfFooterBlock&>(*this));
        case BLOCK_IF_HEADER_S: return emitter.emitSIfHeader(static_cast<IfHeaderBlock&>(*this));
        case BLOCK_IF_FOOTER_S: return emitter.emitSIfFooter(static_cast<IfFooterBlock&>(*this));
        case BLOCK_BREAK: return emitter.emitBreak(static_cast<BreakBlock&>(*this));
        case BLOCK_CONTINUE: return emitter.emitContinue(static_cast<ContinueBlock&>(*this));
        case BLOCK_CALL: return emitter.emitCall(static_cast<CallBlock&>(*this));
        case BLOCK_SUBR_ENTRY: return emitter.emitSubrEntry(static_cast<SubrEntryBlock&>(*this));
        case BLOCK_SUBR_EXIT: return emitter.emitSubrExit(static_cast<SubrExitBlock&>(*this));
        case BLOCK_JUMP_TABLE:
        case BLOCK_JUMP_TABLE_FOOTER:
        case BLOCK_BARRIER: return 0;
    }
    return 0;
}

// Instructions -------------------------------------------------------------------

void Block::place(IrInstruction* instruction) { instruction->owner = this; }

// Insertion goes before the end marker, which therefore stays last. The owner is set after
// linking, here and in the sibling functions, so that an instruction can be traced back to its
// block.
IrInstruction* Block::appendInstruction(IrInstruction* instruction) {
    instruction->insertBefore(end_);
    place(instruction);
    return instruction;
}

IrInstruction* Block::prependInstruction(IrInstruction* instruction) {
    instruction->insertAfter(begin_);
    place(instruction);
    return instruction;
}

// The position has to be in this block's list, because the instruction is given this block as
// owner without a check. The begin marker is a valid position; after the end marker the
// instruction would lie outside the walks.
IrInstruction* Block::insertInstructionAfter(IrInstruction* position, IrInstruction* instruction) {
    instruction->insertAfter(position);
    place(instruction);
    return instruction;
}

IrInstruction* Block::insertInstructionBefore(IrInstruction* position, IrInstruction* instruction) {
    instruction->insertBefore(position);
    place(instruction);
    return instruction;
}

// A block that does not start with a phi takes the instruction right at the front; this includes
// an empty block, whose first instruction is the end marker. Otherwise phis, instructions that are
// not live and those of category 29 are passed over, and the instruction goes before the first
// other one. If none is found it goes last.
IrInstruction* Block::insertAfterPhis(IrInstruction* instruction) {
    IrInstruction* first = firstInstruction();
    if (first->opcode() != OP_PHI) return prependInstruction(instruction);
    for (IrInstruction* i = first; i != end_; i = IrInstruction::fromNode(i->next))
        if (i->isLive() && i->opcode() != OP_PHI && i->category() != 29)
            return insertInstructionBefore(i, instruction);
    return insertInstructionBefore(end_, instruction);
}

// Gives the end marker when the block is empty or holds just phis, so callers must compare with it
// before using the result. Unlike insertAfterPhis(), this stops at an instruction that is not live
// if it is not a phi.
IrInstruction* Block::firstNonPhi() const {
    IrInstruction* i = firstInstruction();
    while (i != end_ && i->opcode() == OP_PHI) i = IrInstruction::fromNode(i->next);
    return i;
}

void Block::insertDeclaration(IrInstruction* instruction) {
    // A block of another kind ignores the request, and the instruction stays unplaced.
    if (kind_ == BLOCK_ENTRY) static_cast<EntryBlock*>(this)->insertDeclaration(instruction);
}

void Block::deleteInstruction(IrInstruction* instruction) { instruction->detach(); }

// Edges ---------------------------------------------------------------------------

Block* Block::firstUnvisitedSuccessor(int32_t stamp) const {
    for (uint32_t i = 0; i < successorCount(); ++i)
        if (successor(i)->visitStamp != stamp) return successor(i);
    return nullptr;
}

Block* Block::firstSimpleOrEntryPredecessor() const {
    for (uint32_t i = 0; i < predecessorCount(); ++i)
        if (predecessor(i)->isSimple() || predecessor(i)->isEntry()) return predecessor(i);
    return nullptr;
}

Block* Block::firstSimpleOrExitSuccessor() const {
    for (uint32_t i = 0; i < successorCount(); ++i)
        if (successor(i)->isSimple() || successor(i)->isExit()) return successor(i);
    return nullptr;
}

void Block::addEdge(Block* to) {
    // One side is enough to detect a duplicate as long as both sides are in step. A repeated call
    // changes nothing, so a branch whose two arms reach the same block has a single edge.
    if (to->predecessors_->contains(this)) return;
    successors_->push(to);
    to->predecessors_->push(this);
}

void Block::removeEdge(Block* to) {
    successors_->removeFirst(to);
    to->predecessors_->removeFirst(this);
}

// Both old entries are overwritten in place, so mid takes the position that each end had in the
// other's list. Order matters on the successor side, where entry 0 of an if header is its
// then-block. The entries for mid are pushed without a duplicate check, so it should not yet be
// connected to either end.
void Block::splitEdge(Block* to, Block* mid) {
    replaceSuccessorEntry(to, mid);
    to->replacePredecessorEntry(this, mid);
    mid->predecessors_->push(this);
    mid->successors_->push(to);
}

// The new predecessor takes the old one's position in this block's list. On the other side the
// edge is appended, and just once if newPred already leads here.
void Block::replaceIncomingEdge(Block* oldPred, Block* newPred) {
    replacePredecessorEntry(oldPred, newPred);
    oldPred->successors_->removeFirst(this);
    if (!newPred->successors_->contains(this)) newPred->successors_->push(this);
}

// Mirror image of replaceIncomingEdge(): the successor position is kept, so redirecting the
// then-edge of an if header leaves it at entry 0, while the new successor gets this block at the
// end of its predecessors.
void Block::replaceOutgoingEdge(Block* oldSucc, Block* newSucc) {
    replaceSuccessorEntry(oldSucc, newSucc);
    oldSucc->predecessors_->removeFirst(this);
    if (!newSucc->predecessors_->contains(this)) newSucc->predecessors_->push(this);
}

// Turns pred -> succ into pred -> regionEntry and regionExit -> succ. Edges inside the region must
// already exist. Unlike splitEdge(), the incoming edge moves to the end of succ's predecessor
// list.
void Block::insertRegionOnEdge(Block* pred, Block* succ, Block* regionEntry, Block* regionExit) {
    pred->replaceOutgoingEdge(succ, regionEntry);
    regionExit->addEdge(succ);
}

// Changes one side of an edge and only the first matching entry; an absent block is ignored. The
// caller has to bring the other side into step, and the same holds for replaceSuccessorEntry().
void Block::replacePredecessorEntry(Block* oldBlock, Block* newBlock) {
    const int32_t i = predecessors_->indexOf(oldBlock);
    if (i >= 0) predecessors_->set(static_cast<uint32_t>(i), newBlock);
}

void Block::replaceSuccessorEntry(Block* oldBlock, Block* newBlock) {
    const int32_t i = successors_->indexOf(oldBlock);
    if (i >= 0) successors_->set(static_cast<uint32_t>(i), newBlock);
}

int Block::bypass(Block* pred, Block* succ) {
    if (succ->isExit() && program != nullptr && (program->flags & PROGRAM_RAW_NUMBERS) == 0) {
        // The edge to EXIT is dropped rather than redirected; EXIT loses its
        // entry for this block too, so both sides stay in step.
        pred->successors_->removeFirst(this);
        predecessors_->removeFirst(pred);
        succ->predecessors_->removeFirst(this);
        successors_->removeFirst(succ);
        return 1;
    }
    // Otherwise pred and succ are joined directly, each taking this block's position in the
    // other's list, while this block drops both from its own lists. With P -> B -> S the result is
    // P -> S and B is left without these edges.
    pred->replaceSuccessorEntry(this, succ);
    predecessors_->removeFirst(pred);
    succ->replacePredecessorEntry(this, pred);
    successors_->removeFirst(succ);
    return 1;
}

// The order counts: succ first inherits this block's immediate dominator, then the neighbours are
// joined, and only then is the block destroyed. Deleting first would empty the edge vectors that
// bypass() edits and leave the neighbours pointing at it. Blocks other than succ are not given a
// new dominator here.
int Block::removeBetween(Block* pred, Block* succ) {
    if (succ->immediateDominator == this) succ->immediateDominator = immediateDominator;
    bypass(pred, succ);
    deleteFromProgram();
    return 1;
}

// Dominance ---------------------------------------------------------------------------

bool Block::dominates(const Block* other) const {
    for (const Block* b = other; b != nullptr; b = b->immediateDominator)
        if (b == this) return true;
    return false;
}

// Both sides climb one level per round until one dominates the other, which gives the nearest
// common dominator even at different depths. With E over x over a, and E over b, the first round
// fails for a and b; the second compares x with E and returns E. Null means that the chains do not
// meet.
Block* Block::commonDominator(Block* other) {
    Block* a = this;
    Block* b = other;
    while (a != nullptr && b != nullptr) {
        if (a->dominates(b)) return a;
        if (b->dominates(a)) return b;
        a = a->immediateDominator;
        b = b->immediateDominator;
    }
    return nullptr;
}

// Finds the nearest if or loop header that is still open around this block. Meeting a footer on
// the way up means that construct has already closed, so the walk jumps to its header and
// continues above it. For a block behind an if inside a loop, the if's footer leads past the if
// header and on to the loop header. The walk ends without a result at entryLink, at the root or at
// a footer without a header.
Block* Block::enclosingHeader() const {
    for (const Block* b = immediateDominator; b != nullptr && b != entryLink;) {
        if (b->isIfHeader() || b->isLoopHeader()) return const_cast<Block*>(b);
        if (b->isIfFooter()) {
            b = static_cast<const IfFooterBlock*>(b)->header;
            if (b != nullptr) b = b->immediateDominator;
            continue;
        }
        if (b->isPostLoopFooter()) {
            b = static_cast<const PostLoopFooterBlock*>(b)->header;
            if (b != nullptr) b = b->immediateDominator;
            continue;
        }
        b = b->immediateDominator;
    }
    return nullptr;
}

// For a subroutine entry this flags the exit and its dominators up to the entry itself. Another
// kind of block, or an entry whose exit is not set, flags just itself.
void Block::markPartnerDominatorPath() {
    Block* partner = isSubrEntry() ? static_cast<SubrEntryBlock*>(this)->exit : nullptr;
    for (Block* b = partner; b != nullptr && b != this; b = b->immediateDominator)
        b->flags |= BLOCK_FLAG_PARTNER_PATH;
    flags |= BLOCK_FLAG_PARTNER_PATH;
}

// Definitions for value numbering -------------------------------------------------------

namespace {

// Up to this many defined registers a search of the list is cheapest; past
// it the block indexes them, so that numbering a block stays linear in the
// registers it defines.
constexpr uint32_t DEFINED_REGISTERS_SEARCHED = 32;

// The multiplication spreads neighbouring ids over the word. Equal hashes do no harm, since the
// lookup compares register pointers.
uint32_t registerHash(const IlRegister* reg) {
    return static_cast<uint32_t>(reg->id) * 2654435761u;
}

}  // namespace

// Returns true the first time a register is seen in this block and false afterwards. The list
// holds the order that the definitions are paired with; the hash set merely speeds up the
// membership test and must receive every register the list does.
bool Block::noteDefinedRegister(IlRegister* reg) {
    if (definedRegisterIndex == nullptr) {
        if (definedRegisters->contains(reg)) return false;
        definedRegisters->push(reg);
        // The 33rd register triggers the switch: the set is created and filled with all 33,
        // including the one just pushed, so later calls can rely on it alone.
        if (definedRegisters->size() > DEFINED_REGISTERS_SEARCHED) {
            definedRegisterIndex = IrHashSet::create(*ctx, 2 * DEFINED_REGISTERS_SEARCHED);
            for (uint32_t i = 0; i < definedRegisters->size(); ++i) {
                IlRegister* defined = definedRegisters->get<IlRegister>(i);
                definedRegisterIndex->insert(registerHash(defined), defined);
            }
        }
        return true;
    }
    const uint32_t hash = registerHash(reg);
    if (definedRegisterIndex->find(hash, [reg](void* defined) { return defined == reg; }) !=
        nullptr)
        return false;
    definedRegisters->push(reg);
    definedRegisterIndex->insert(hash, reg);
    return true;
}

void Block::recordDefinition(IlRegister* reg, ValueRecord* value) {
    // The definitions stay in step with the defined registers once they
    // are: a register first defined here after the block's definitions were
    // collected (a subroutine entry's phi made when a later block of the
    // subroutine first reads the caller's value) joins them, so that the
    // block walked again for another call pushes that value and not none.
    const bool inStep = definitions->size() == definedRegisters->size();
    if (noteDefinedRegister(reg) && inStep)
        definitions->push(ctx->valueRecordInstruction != nullptr
                              ? ctx->valueRecordInstruction(ctx->host, value)
                              : nullptr);
    // The value is pushed even for a register already noted, since a later definition in the block
    // replaces what readers should see.
    reg->pushValue(this, value);
}

// Records just the first definition of a register in this block. A repeated register returns 1
// with nothing pushed; a new one returns 0.
int Block::addDefinition(IlRegister* reg, ValueRecord* value) {
    if (!noteDefinedRegister(reg)) return 1;
    // A null entry is stored when the host offers no conversion, so that positions in the two
    // lists still correspond.
    definitions->push(ctx->valueRecordInstruction != nullptr
                          ? ctx->valueRecordInstruction(ctx->host, value)
                          : nullptr);
    reg->pushValue(this, value);
    return 0;
}

// Makes the block's recorded definitions current again when it is walked anew. A register gets a
// push even if its definition is missing or yields no value, because popDefinitionValues() pops
// once per register without looking.
void Block::pushDefinitionValues() {
    for (uint32_t i = 0; i < definedRegisters->size(); ++i) {
        IlRegister* reg = definedRegisters->get<IlRegister>(i);
        IrInstruction* definition =
            i < definitions->size() ? definitions->get<IrInstruction>(i) : nullptr;
        ValueRecord* value = nullptr;
        // A phi that already has its own value record reuses it, so its identity survives repeated
        // walks; other definitions get a record from the host.
        if (definition != nullptr && definition->isPhi() &&
            definition->attachedValues.own != nullptr)
            value = definition->attachedValues.own;
        else if (definition != nullptr && ctx->makeValueRecord != nullptr)
            value = ctx->makeValueRecord(ctx->host, definition);
        reg->pushValue(this, value);
    }
}

void Block::popDefinitionValues() {
    for (uint32_t i = definedRegisters->size(); i > 0; --i)
        definedRegisters->get<IlRegister>(i - 1)->popValue();
}

// Rebuilds the definitions from the tops of the registers' value stacks, so it must run before
// popDefinitionValues() takes those values away. A register without a value gets a null entry.
// Afterwards both lists have the same length, which is the state recordDefinition() tests for.
void Block::collectCurrentDefinitions() {
    definitions->clear();
    for (uint32_t i = 0; i < definedRegisters->size(); ++i) {
        ValueRecord* top = definedRegisters->get<IlRegister>(i)->topValue();
        definitions->push(top != nullptr && ctx->valueRecordInstruction != nullptr
                              ? ctx->valueRecordInstruction(ctx->host, top)
                              : nullptr);
    }
}

// Kinds --------------------------------------------------------------------------------

EntryBlock* EntryBlock::create(IrContext& ctx) {
    EntryBlock* b = makeKind<EntryBlock>(ctx, BLOCK_ENTRY);
    // Starting at the begin marker lets the first declaration use the same insert-after step as
    // the later ones.
    b->lastDeclaration = b->beginMarker();
    return b;
}

// The insertion point advances only past declarations without sources. Inserting D1, then an
// instruction X of another sort, then D2 gives D1, D2, X: X went behind D1 without moving the
// point, so D2 lands in front of it.
void EntryBlock::insertDeclaration(IrInstruction* instruction) {
    insertInstructionAfter(lastDeclaration, instruction);
    if (instruction->srcCount == 0 && instruction->isDeclaration()) lastDeclaration = instruction;
}

ExitBlock* ExitBlock::create(IrContext& ctx) { return makeKind<ExitBlock>(ctx, BLOCK_EXIT); }

// Creates the header together with both footers and the loop instruction. The footers point back
// to the header, but no edges are added and nothing is put into the program's layout. Without a
// register table the loop instruction is left with no constant bound to operand 1.
LoopHeaderBlock* LoopHeaderBlock::create(int32_t constantNumber, LoopHeaderBlock* enclosing,
                                         bool counterless, IrContext& ctx) {
    LoopHeaderBlock* h = makeKind<LoopHeaderBlock>(ctx, BLOCK_LOOP_HEADER);
    h->counterless = counterless ? 1 : 0;
    h->start = 0;
    h->step = 1;
    h->constantKind = 1;
    h->enclosingLoop = enclosing;
    h->footer = makeKind<LoopFooterBlock>(ctx, BLOCK_LOOP_FOOTER);
    h->footer->header = h;
    h->postFooter = makeKind<PostLoopFooterBlock>(ctx, BLOCK_POST_LOOP_FOOTER);
    h->postFooter->header = h;
    IrProgram* program = ctx.program;
    IrInstruction* loop = IrInstruction::create(counterless ? OP_LOOP_NC : OP_LOOP, ctx);
    IrOperand& d = loop->operand(0);
    d.kind = REGTYPE_LOOP;
    d.number = 0;
    if (program != nullptr && program->registers != nullptr) {
        if (!counterless) {
            IlRegister* constant = program->registers->findOrCreate(REGTYPE_I, constantNumber, 0);
            // A linked program also needs the operand to name its declaration, because
            // loopConstantDecl() then reads the definition instead of the register.
            if (program->isLinked())
                loop->setOperandDefinition(
                    1, program->registers->findOrCreateDeclaration(REGTYPE_I, constantNumber),
                    program->keepsUseLists(), ctx);
            loop->bindOperandRegister(1, constant);
        } else {
            // One slot of three integer components serves every counterless loop
            // of the session; the target is asked once.
            if (ctx.counterlessLoopSlot < 0)
                ctx.counterlessLoopSlot =
                    ctx.target != nullptr ? ctx.target->allocateConstantSlot(ctx, REGTYPE_KI, 3, -1)
                                          : 0;
            const int32_t slot = ctx.counterlessLoopSlot;
            IlRegister* ki = program->registers->findOrCreate(REGTYPE_KI, slot, 0);
            if (ki->declaration != nullptr) {
                // Component 0 is given all ones, which is -1 when read as a signed count, and bit
                // 0 of the mask marks that component as defined while the other bits are kept.
                ki->declaration->setLiteralComponent(0, LITERAL_INTEGER, 0xffffffffu);
                ki->declaration->setLiteralDefinedBits(ki->declaration->literalDefinedBits() | 1);
                if (program->isLinked())
                    loop->setOperandDefinition(1, ki->declaration, program->keepsUseLists(), ctx);
            }
            loop->bindOperandRegister(1, ki);
            loop->operand(1).selector = 0x00000000;
        }
    }
    h->loopInstruction = h->appendInstruction(loop);
    return h;
}

// Other constant kinds ignore the call. For kind 2 the arguments are float bit patterns, stored
// unchanged and converted when loopStart() or loopStep() reads them.
void LoopHeaderBlock::setStepAndStart(int32_t newStep, int32_t newStart) {
    if (constantKind != 1 && constantKind != 2) return;
    step = newStep;
    start = newStart;
}

// Before linking, operands have no definition to follow, so the first definition listed for the
// register stands in. Callers must handle null, which comes back when there is no loop
// instruction, register or definition.
IrInstruction* LoopHeaderBlock::loopConstantDecl() const {
    if (loopInstruction == nullptr) return nullptr;
    if (program != nullptr && program->isLinked()) return loopInstruction->operand(1).definition;
    IlRegister* reg = loopInstruction->operand(1).reg;
    return reg != nullptr && !reg->definitions->empty() ? reg->definitions->get<IrInstruction>(0)
                                                        : nullptr;
}

// Searches for a live OP_LOOP, so a counterless loop, which uses OP_LOOP_NC, gives 0. The
// declaration's number takes precedence over the number in the operand when a definition is
// attached.
int32_t LoopHeaderBlock::loopConstantRegister() const {
    for (IrInstruction* i = firstInstruction(); i != endMarker();
         i = IrInstruction::fromNode(i->next)) {
        if (!i->isLive() || i->opcode() != OP_LOOP) continue;
        IrInstruction* d = i->operand(1).definition;
        return d != nullptr ? d->operand(0).number : i->operand(1).number;
    }
    return 0;
}

// Component 0 of the constant is the count. A result of 0 can also mean that no declaration was
// found.
int32_t LoopHeaderBlock::iterationCount() const {
    const IrInstruction* d = loopConstantDecl();
    return d != nullptr ? static_cast<int32_t>(d->literalValue(0)) : 0;
}

// The range tests come before the cast because converting a NaN or an out-of-range float to an
// integer is undefined in C++. Values are clamped at both ends, NaN gives 0, and the rest is
// truncated toward zero, so -3.7 becomes -3.
int32_t loopFloatToInt(uint32_t floatBits) {
    float f;
    std::memcpy(&f, &floatBits, sizeof(f));
    if (f != f) return 0;
    if (f >= 2147483648.0f) return 0x7fffffff;
    if (f <= -2147483648.0f) return static_cast<int32_t>(0x80000000u);
    return static_cast<int32_t>(f);
}

// A literal in component 1 wins over the start field; mask 0x2 is that component's defined bit.
// Without it, kind 1 returns the field as an integer, kind 2 converts its float bits, and other
// kinds give -1, which a caller cannot tell from a real start of -1.
int32_t LoopHeaderBlock::loopStart() const {
    const IrInstruction* d = loopConstantDecl();
    if (d != nullptr && (d->literalDefinedBits() & 0x2))
        return static_cast<int32_t>(d->literalValue(1));
    if (constantKind == 1) return start;
    if (constantKind == 2) return loopFloatToInt(static_cast<uint32_t>(start));
    return -1;
}

// Same scheme as loopStart(), with the step in component 2 and its defined bit 0x4.
int32_t LoopHeaderBlock::loopStep() const {
    const IrInstruction* d = loopConstantDecl();
    if (d != nullptr && (d->literalDefinedBits() & 0x4))
        return static_cast<int32_t>(d->literalValue(2));
    if (constantKind == 1) return step;
    if (constantKind == 2) return loopFloatToInt(static_cast<uint32_t>(step));
    return -1;
}

// Computes start + count * step from the fields: start 2, step 3 and four iterations give 14, the
// first counter value past the loop. The arithmetic is unsigned so that a large count wraps
// instead of overflowing a signed integer, which would be undefined.
int32_t LoopHeaderBlock::loopEnd() const {
    if (constantKind != 1) return -1;
    return static_cast<int32_t>(static_cast<uint32_t>(start) +
                                static_cast<uint32_t>(iterationCount()) *
                                    static_cast<uint32_t>(step));
}

bool LoopHeaderBlock::hasIntegerLoopConstant() const {
    if (counterless) return false;
    const IrInstruction* d = loopConstantDecl();
    if (d == nullptr) return false;
    auto integer = [d](int c) {
        return ((d->literalDefinedBits() >> c) & 1) != 0 && d->literalKind(c) == LITERAL_INTEGER;
    };
    // A repeat loop, or one whose counter is not addressed, needs just the count. Otherwise start
    // and step matter too, and all three components must be defined integers.
    if (repeat || !counterAddressed) return integer(0);
    return integer(0) && integer(1) && integer(2);
}

IfHeaderBlock* IfHeaderBlock::create(IrInstruction* condition, IfHeaderBlock* enclosing,
                                     Block* thenBlock, IrContext& ctx) {
    IfHeaderBlock* h = makeKind<IfHeaderBlock>(ctx, BLOCK_IF_HEADER);
    h->condition = condition;
    h->thenBlock = thenBlock != nullptr ? thenBlock : Block::create(ctx);
    h->enclosingIf = enclosing;
    h->innermost = h->outermost = 1;
    // The then-edge is added first so that it becomes successor 0, the order invert() checks. No
    // else-block or edge to the footer exists yet; adding them is up to the caller.
    h->addEdge(h->thenBlock);
    if (condition != nullptr) h->appendInstruction(condition);
    h->footer = makeKind<IfFooterBlock>(ctx, BLOCK_IF_FOOTER);
    h->footer->header = h;
    return h;
}

IfHeaderSBlock* IfHeaderSBlock::create(IrInstruction* condition, IfHeaderBlock* enclosing,
                                       IrContext& ctx) {
    IfHeaderSBlock* h = makeKind<IfHeaderSBlock>(ctx, BLOCK_IF_HEADER_S);
    h->innermost = h->outermost = 1;
    // This kind makes its own then-block instead of accepting one. As with the plain header, its
    // edge becomes successor 0.
    h->thenBlock = Block::create(ctx);
    h->addEdge(h->thenBlock);
    h->condition = condition;
    if (condition != nullptr) h->appendInstruction(condition);
    h->enclosingIf = enclosing;
    IfFooterSBlock* f = makeKind<IfFooterSBlock>(ctx, BLOCK_IF_FOOTER_S);
    f->header = h;
    h->footer = f;
    return h;
}

// The depth reaches the first block of each arm and the footer. Blocks further inside an arm keep
// their depth and must be set separately.
void IfHeaderBlock::setLoopDepth(int32_t depth) {
    loopDepth = depth;
    if (thenBlock != nullptr) thenBlock->loopDepth = depth;
    if (elseBlock != nullptr) elseBlock->loopDepth = depth;
    if (footer != nullptr) footer->loopDepth = depth;
}

namespace {
// Follows an arm to its last block, stepping over a nested loop or if by jumping to its closing
// block. A break, a continue or a block without successors ends the walk. The footer of the
// enclosing if does not, so the result is the arm's own tail only while that tail is not yet
// linked onward.
Block* branchEnd(Block* b) {
    while (b != nullptr) {
        if (!b->hasSuccessors() || b->isBreak() || b->isContinue()) return b;
        if (b->isLoopHeader()) {
            b = static_cast<LoopHeaderBlock*>(b)->postFooter;
            continue;
        }
        if (b->isIfHeader()) {
            b = static_cast<IfHeaderBlock*>(b)->footer;
            continue;
        }
        b = b->successor(0);
    }
    return b;
}
bool onlyMarkers(const Block* b) { return b->firstInstruction() == b->endMarker(); }
}  // namespace

Block* IfHeaderBlock::thenBranchEnd() const { return branchEnd(thenBlock); }
Block* IfHeaderBlock::elseBranchEnd() const {
    // Without an else-block the false path leaves from the header itself, so the header is the end
    // to link from.
    return elseBlock == nullptr ? const_cast<IfHeaderBlock*>(this) : branchEnd(elseBlock);
}

// Recognises an if whose then-block does nothing but lead to an empty break or continue block and
// whose empty else-block leads straight to the footer. The out value is 1 just for the continue
// form, and is written as 0 on the other outcomes.
bool IfHeaderBlock::isConditionalBreak(int* isContinueOut) const {
    *isContinueOut = 0;
    if (kind() != BLOCK_IF_HEADER || thenBlock == nullptr || elseBlock == nullptr) return false;
    if (!onlyMarkers(thenBlock) || !onlyMarkers(elseBlock)) return false;
    if (elseBlock->successorCount() != 1 || elseBlock->successor(0) != footer) return false;
    if (thenBlock->successorCount() != 1) return false;
    Block* target = thenBlock->successor(0);
    if (!onlyMarkers(target)) return false;
    if (target->isBreak()) return true;
    if (target->isContinue()) {
        *isContinueOut = 1;
        return true;
    }
    return false;
}

namespace {
// An instruction that sets the branch predicate itself and mirrors the
// compare kind of the condition reading it in its per-channel word 0.
constexpr uint32_t INSTR_MIRRORS_CONDITION_KIND = 0x2000000;

// The compare kind that holds exactly when `kind` does not (for the ordered
// float kinds 2-5 only apart from NaN operands); -1 for a word that is no
// compare kind.
int32_t invertedCompareKind(uint32_t kind) {
    // The table is its own inverse: kind 2 maps to 5 and 5 back to 2, 3 to 4 and back, so
    // inverting twice restores the original condition.
    static constexpr int32_t INVERSE[8] = {1, 0, 5, 4, 3, 2, 7, 6};
    return kind < 8 ? INVERSE[kind] : -1;
}
}  // namespace

// Swaps the two arms and negates the condition, so the program behaves as before. All tests that
// can fail run before the first change; a null result therefore means that nothing was modified.
// The edges must be exactly then, else, since the swap writes both positions directly.
IfHeaderBlock* IfHeaderBlock::invert(IrProgram& program) {
    Block* oldThen = thenBlock;
    Block* oldElse = elseBlock;
    if (condition == nullptr || oldThen == nullptr || oldElse == nullptr || oldThen == oldElse ||
        successorCount() != 2 || successor(0) != oldThen || successor(1) != oldElse)
        return nullptr;
    const int32_t kind = invertedCompareKind(condition->perChannel[0]);
    if (kind < 0) return nullptr;
    // The old then-branch runs in layout order up to the else-block; when
    // the layout reaches the footer first, the old then-branch already
    // stands in front of it. A layout that reaches neither is left alone.
    Block* end = oldThen;
    while (end != nullptr && end != oldElse && end != footer) end = program.nextBlock(end);
    if (end == nullptr) return nullptr;

    thenBlock = oldElse;
    elseBlock = oldThen;
    // Entries are exchanged in place. Both blocks keep this header as predecessor, so their
    // predecessor lists need no change.
    successorVector()->set(0, oldElse);
    successorVector()->set(1, oldThen);
    // The layout must follow the new arm order. With header, T1, T2, E, footer, the blocks T1 and
    // T2 are moved one by one before the footer, giving header, E, T1, T2, footer.
    if (end == oldElse && footer != nullptr) {
        for (Block* block = oldThen; block != oldElse;) {
            // The next block is fetched before unlinking, as the moved block's layout neighbour is
            // a different one afterwards.
            Block* next = program.nextBlock(block);
            block->unlink();
            program.insertBlockBefore(footer, block);
            block = next;
        }
    }
    program.invalidateBlockOrders();
    condition->perChannel[0] = static_cast<uint32_t>(kind);
    // When the instruction defining operand 1 carries a copy of the compare kind, the copy must
    // change too, or it would disagree with the condition.
    IrInstruction* setter = condition->srcCount >= 1 ? condition->operand(1).definition : nullptr;
    if (setter != nullptr && (setter->flags[0] & INSTR_MIRRORS_CONDITION_KIND) != 0)
        setter->perChannel[0] = static_cast<uint32_t>(kind);
    return this;
}

// Both arms must be single blocks: entered from one if header and left to one if footer. A missing
// else-block gives false.
bool IfHeaderBlock::isSimpleDiamond() const {
    auto arm = [](const Block* b) {
        return b != nullptr && b->successorCount() == 1 && b->successor(0)->isIfFooter() &&
               b->predecessorCount() == 1 && b->predecessor(0)->isIfHeader();
    };
    return arm(thenBlock) && arm(elseBlock);
}

// The selector is both remembered and made the block's first instruction. The case list starts
// empty and is filled by setCaseBlock().
JumpTableBlock* JumpTableBlock::create(IrInstruction* selector, IrContext& ctx) {
    JumpTableBlock* b = makeKind<JumpTableBlock>(ctx, BLOCK_JUMP_TABLE);
    b->selector = selector;
    if (selector != nullptr) b->appendInstruction(selector);
    b->cases = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    return b;
}

// Cases may be set in any order. Setting case 3 on an empty list first pushes four nulls and then
// fills the last, so readers must expect null for cases not set yet. No edge is added here.
void JumpTableBlock::setCaseBlock(uint32_t i, Block* entry) {
    while (cases->size() <= i) cases->push(nullptr);
    cases->set(i, entry);
}

JumpTableFooterBlock* JumpTableFooterBlock::create(JumpTableBlock* table, IrContext& ctx) {
    JumpTableFooterBlock* b = makeKind<JumpTableFooterBlock>(ctx, BLOCK_JUMP_TABLE_FOOTER);
    b->table = table;
    return b;
}

// The target loop is stored as a pointer only; the edge that leaves the block has to be added
// separately. The same goes for a continue block.
BreakBlock* BreakBlock::create(LoopHeaderBlock* loop, int32_t word, IrContext& ctx) {
    BreakBlock* b = makeKind<BreakBlock>(ctx, BLOCK_BREAK);
    b->loop = loop;
    b->word = word;
    return b;
}

ContinueBlock* ContinueBlock::create(LoopHeaderBlock* loop, int32_t word, IrContext& ctx) {
    ContinueBlock* b = makeKind<ContinueBlock>(ctx, BLOCK_CONTINUE);
    b->loop = loop;
    b->word = word;
    return b;
}

BarrierBlock* BarrierBlock::create(IrInstruction* barrier, IrContext& ctx) {
    BarrierBlock* b = makeKind<BarrierBlock>(ctx, BLOCK_BARRIER);
    b->barrierInstruction = barrier;
    if (barrier != nullptr) b->appendInstruction(barrier);
    return b;
}

// The call is known by its label at first; the subroutine pointer is not filled in here.
CallBlock* CallBlock::create(uint32_t label, IrContext& ctx) {
    CallBlock* b = makeKind<CallBlock>(ctx, BLOCK_CALL);
    b->callNesting = -1;
    b->startOffset = 0;
    b->callPosition = 1;
    b->label = label;
    return b;
}

SubrEntryBlock* SubrEntryBlock::create(uint32_t label, IrContext& ctx) {
    SubrEntryBlock* b = makeKind<SubrEntryBlock>(ctx, BLOCK_SUBR_ENTRY);
    b->label = label;
    return b;
}

// Links both directions, so the entry must not be null. markPartnerDominatorPath() depends on the
// entry's exit pointer set here.
SubrExitBlock* SubrExitBlock::create(SubrEntryBlock* entry, IrContext& ctx) {
    SubrExitBlock* b = makeKind<SubrExitBlock>(ctx, BLOCK_SUBR_EXIT);
    b->entry = entry;
    entry->exit = b;
    return b;
}

InlineFuncEndBlock* InlineFuncEndBlock::create(void* record, IrContext& ctx) {
    InlineFuncEndBlock* b = makeKind<InlineFuncEndBlock>(ctx, BLOCK_INLINE_FUNC_END);
    b->record = record;
    return b;
}

AnyBlock* AnyBlock::create(IrContext& ctx) {
    AnyBlock* b = makeKind<AnyBlock>(ctx, BLOCK_ANY);
    b->incomingValues = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    b->localValues = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    return b;
}

// Removing before pushing keeps an instruction in the list once and moves it to the end: adding a
// to a, b, c gives b, c, a. addLocalValue() works the same way on its own list.
void AnyBlock::addIncomingValue(IrInstruction* instruction) {
    incomingValues->removeAll(instruction);
    incomingValues->push(instruction);
}

void AnyBlock::addLocalValue(IrInstruction* instruction) {
    localValues->removeAll(instruction);
    localValues->push(instruction);
}

MirrorBlock* MirrorBlock::create(AnyBlock* any, IrContext& ctx) {
    MirrorBlock* b = makeKind<MirrorBlock>(ctx, BLOCK_MIRROR);
    b->any = any;
    return b;
}

// Looks the block up among a jump table's cases or a subroutine entry's callers. A result of -1
// means either that it is not listed or that kindBlock is of another kind.
int32_t targetListIndex(const Block& kindBlock, const Block* block) {
    const IrPtrVector* list = nullptr;
    if (kindBlock.isJumpTable()) list = static_cast<const JumpTableBlock&>(kindBlock).cases;
    if (kindBlock.isSubrEntry()) list = static_cast<const SubrEntryBlock&>(kindBlock).callers;
    return list != nullptr ? list->indexOf(block) : -1;
}

}  // namespace zel

namespace zel {

// Walks the list between the markers, so they are not counted, while instructions that are no
// longer live are. The count is not cached, and each call costs a full walk.
int32_t IrTarget::blockInstructionCount(const Block& block) const {
    int32_t count = 0;
    for (const IrInstruction* i = block.firstInstruction(); i != block.endMarker();
         i = IrInstruction::fromNode(i->next)) {
        ++count;
    }
    return count;
}

}  // namespace zel
