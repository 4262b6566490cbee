// Control-flow regions and the structuring of early exits.
//
// The walkers step over nested structures whole, so each of them sees only
// the blocks of one nesting level: an if is entered at its header and left
// at its footer, a loop at its header and its post-loop footer. A BREAK
// leaves its loop for the post-loop footer and a CONTINUE for the loop
// footer; the forward walks stop there instead of following those edges
// out of the loop.
//
// Early exits: each exit gets a flag temporary F, set to 0 where the exit's
// outermost enclosing structure starts (its flag home) and to -1 by the
// exit itself. Walking outwards from the exit, the code between each region
// boundary and the next is wrapped into "if F == 0"; a loop on the way
// tests F at the top of its body and breaks. The walk ends at the exit's
// target: the routine's end, or for an exit out of an if chain the footer
// of the marked if.
#include "compiler/opt/Regions.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"

namespace zel {

namespace {

// Target flag: the flag test compares floats (opcode 134 against 0.0)
// instead of words (opcode 135).
constexpr uint32_t TARGET_FLAG_FLOAT_EXIT_TEST = 0x10000000;
// Compare words of the flag tests: float equality (134) and word equality
// (135).
constexpr uint32_t FLAG_TEST_FLOAT_EQUAL = 0;
constexpr uint32_t FLAG_TEST_WORD_EQUAL = 6;
// The word restructuring passes store in the BREAK blocks they make.
constexpr int32_t RESTRUCTURED_BREAK_WORD = 1;

bool onlyMarkers(const Block* b) { return b->firstInstruction() == b->endMarker(); }

int instructionCount(const Block* b) {
    int n = 0;
    for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
         in = IrInstruction::fromNode(in->next))
        ++n;
    return n;
}

IrInstruction* lastInstruction(const Block* b) {
    if (onlyMarkers(b)) return nullptr;
    return IrInstruction::fromNode(b->endMarker()->prev);
}

// The block in front of a loop: its first SIMPLE or ENTRY predecessor, else
// its first predecessor other than its own footer.
Block* loopEntryPredecessor(const Block* loopHeader) {
    if (Block* p = loopHeader->firstSimpleOrEntryPredecessor()) return p;
    const auto* h = static_cast<const LoopHeaderBlock*>(loopHeader);
    for (uint32_t i = 0; i < loopHeader->predecessorCount(); ++i)
        if (loopHeader->predecessor(i) != h->footer) return loopHeader->predecessor(i);
    return nullptr;
}

Block* headerPredecessor(const Block* header) {
    if (header->isLoopHeader()) return loopEntryPredecessor(header);
    return header->hasPredecessors() ? header->predecessor(0) : nullptr;
}

// A nested structure's last block: an if's footer, a loop's post-loop
// footer; any other block stands for itself.
Block* skipNested(Block* b) {
    if (b->isIfHeader()) {
        Block* footer = static_cast<IfHeaderBlock*>(b)->footer;
        return footer != nullptr ? footer : b;
    }
    if (b->isLoopHeader()) {
        Block* post = static_cast<LoopHeaderBlock*>(b)->postFooter;
        return post != nullptr ? post : b;
    }
    return b;
}

Block* headerOfFooter(const Block* b) {
    if (b->isIfFooter()) return static_cast<const IfFooterBlock*>(b)->header;
    if (b->isLoopFooter()) return static_cast<const LoopFooterBlock*>(b)->header;
    if (b->isPostLoopFooter()) return static_cast<const PostLoopFooterBlock*>(b)->header;
    return nullptr;
}

bool isRoutineEnd(const Block* b) { return b->isExit() || b->isSubrExit(); }

bool isRegionBoundary(const Block* b, bool stopAtInlineEnd, uint32_t functionId) {
    if (b->isIfFooter() || b->isLoopFooter() || isRoutineEnd(b) || b->isBreak() || b->isContinue())
        return true;
    return stopAtInlineEnd && b->isInlineFuncEnd() && inlineFunctionId(*b) == functionId;
}

// The forward walk of nextRegionBoundary; *last is the block the walk came
// from when it met the boundary (null when `block` is the boundary). A walk
// that runs into a block without successors answers null, with that block
// in *last.
Block* walkToBoundary(bool stopAtInlineEnd, uint32_t functionId, Block* block, Block** last) {
    *last = nullptr;
    Block* b = block;
    while (!isRegionBoundary(b, stopAtInlineEnd, functionId)) {
        Block* end = skipNested(b);
        *last = end;
        if (!end->hasSuccessors()) return nullptr;
        b = end->successor(0);
    }
    return b;
}

// The routine's first block: ENTRY or the SUBR_ENTRY of the subroutine
// whose body holds the block.
Block* routineEntry(Block* block) {
    Block* b = block;
    while (b != nullptr && !b->isEntry() && !b->isSubrEntry()) {
        Block* from = b;
        if (Block* h = headerOfFooter(b); h != nullptr && !b->isLoopFooter()) from = h;
        b = headerPredecessor(from);
    }
    return b;
}

// Removes one instruction: it gives up its uses (register form: the uses
// and definitions its registers list; linked form: its sources' use lists
// and counts), leaves the output list and its block.
void deleteInstruction(IrProgram& program, IrInstruction* in) {
    IrContext& ctx = *program.ctx;
    program.removeOutputInstruction(in);
    if (program.isLinked()) {
        in->releaseSources(ctx);
    } else {
        for (int i = 1; i <= in->srcCount; ++i)
            if (IlRegister* reg = in->operand(i).reg) reg->removeUse(in);
        if (in->dstCount != 0)
            if (IlRegister* reg = in->operand(0).reg) reg->removeDefinition(in);
    }
    in->detach();
}

void deleteBlockInstructions(IrProgram& program, Block* b) {
    for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();) {
        IrInstruction* next = IrInstruction::fromNode(in->next);
        deleteInstruction(program, in);
        in = next;
    }
}

// A move into temporary `destination` (all four components). Its source is
// filled by the caller.
IrInstruction* makeMove(IrContext& ctx, int32_t destination) {
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    IrOperand& d = move->operand(0);
    d.clear();
    d.kind = REGTYPE_R;
    d.number = destination;
    d.selector = WRITE_MASK_ALL;
    return move;
}

void readTemporary(IrInstruction* in, int i, int32_t number, uint32_t swizzle) {
    IrOperand& s = in->operand(i);
    s.clear();
    s.kind = REGTYPE_R;
    s.number = number;
    s.selector = swizzle;
}

// Places an instruction at the end of a block (in front of a header's
// condition or loop instruction, which stays last) and binds its operands.
void placeAtEnd(IrProgram& program, Block* block, IrInstruction* in) {
    IrInstruction* last = lastInstruction(block);
    const bool headerInstruction =
        last != nullptr &&
        ((block->isIfHeader() && last == static_cast<IfHeaderBlock*>(block)->condition) ||
         (block->isLoopHeader() && last == static_cast<LoopHeaderBlock*>(block)->loopInstruction));
    if (headerInstruction)
        block->insertInstructionBefore(last, in);
    else
        block->appendInstruction(in);
    program.bindOperandRegisters(in);
}

// The condition "flag equals 0": opcode 135 comparing the flag's word with
// 0, or on targets with flag 0x10000000 opcode 134 comparing it with the
// float 0.0. Unbound; the if header that takes it binds it.
IrInstruction* makeFlagTest(IrContext& ctx, int32_t flag) {
    const bool floatTest =
        ctx.target != nullptr && (ctx.target->flags() & TARGET_FLAG_FLOAT_EXIT_TEST) != 0;
    IrInstruction* test = IrInstruction::create(floatTest ? OP_IF_CMP : OP_IF, ctx);
    test->perChannel[0] = floatTest ? FLAG_TEST_FLOAT_EQUAL : FLAG_TEST_WORD_EQUAL;
    readTemporary(test, 1, flag, SWIZZLE_XXXX);
    if (floatTest) {
        const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        setFloatLiteralOperand(*test, ctx, 2, zero);
    }
    return test;
}

// Whether any block of the list range first..last is an if header or a
// call (an if around them is not innermost).
bool holdsIfOrCall(IrProgram& program, Block* first, Block* last) {
    for (Block* b = first; b != nullptr; b = program.nextBlock(b)) {
        if (b->isIfHeader() || b->isCallBlock()) return true;
        if (b == last) break;
    }
    return false;
}

// A new if around the blocks g..last on the path pred -> g ... last -> b:
// pred -> H(flag == 0) -> g ... last -> J -> b, with an empty else-block
// H -> E -> J. A then-branch that would start with a structure gets an
// empty SIMPLE block in front of it.
void wrapInFlagTest(IrProgram& program, int32_t flag, Block* pred, Block* g, Block* last,
                    Block* b) {
    IrContext& ctx = *program.ctx;
    IfHeaderBlock* encl = enclosingIf(g);
    const bool innermost = !holdsIfOrCall(program, g, last);
    IrInstruction* test = makeFlagTest(ctx, flag);
    IfHeaderBlock* h;
    if (g->isSimple()) {
        h = IfHeaderBlock::create(test, encl, g, ctx);
        g->predecessorVector()->removeFirst(pred);
    } else {
        h = IfHeaderBlock::create(test, encl, nullptr, ctx);
        Block* t = h->thenBlock;
        g->replacePredecessorEntry(pred, t);
        t->successorVector()->push(g);
    }
    pred->replaceSuccessorEntry(g, h);
    h->predecessorVector()->push(pred);
    program.bindOperandRegisters(test);
    program.insertBlockBefore(g, h);
    if (h->thenBlock != g) program.insertBlockAfter(h, h->thenBlock);

    Block* e = Block::create(ctx);
    h->elseBlock = e;
    h->addEdge(e);
    Block* j = h->footer;
    last->replaceSuccessorEntry(b, j);
    j->predecessorVector()->push(last);
    b->replacePredecessorEntry(last, j);
    e->addEdge(j);
    j->successorVector()->push(b);
    program.insertBlockAfter(last, e);
    program.insertBlockAfter(e, j);

    h->setLoopDepth(g->loopDepth);
    h->innermost = innermost ? 1 : 0;
    h->outermost = encl == nullptr ? 1 : 0;
    if (encl != nullptr) encl->innermost = 0;
}

// One pending exit X: its flag, its flag writes and the ifs around the code
// it skips.
void structureExit(IrProgram& program, IrInstruction* x, int32_t zero, int32_t minusOne) {
    IrContext& ctx = *program.ctx;
    Block* n = x->owner;
    Block* t = precedingHeader(program, n);
    const bool underIf = t != nullptr && t->isIfHeader();
    const bool ifChain = underIf && x->opcode() == OP_EARLY_EXIT_B;
    const uint32_t functionId = x->perChannel[0];
    Block* start = underIf ? static_cast<Block*>(static_cast<IfHeaderBlock*>(t)->footer) : n;

    Block* home;
    Block* target = nullptr;
    if (ifChain) {
        bool fromThen = false;
        IfHeaderBlock* marked = findEnclosingIf(t, &fromThen);
        while (marked != nullptr && marked->linkFlag == 0)
            marked = findEnclosingIf(marked, &fromThen);
        if (marked == nullptr)
            ctx.fail(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                     "exit out of an if chain without a marked target if");
        home = fromThen ? marked->thenBlock : marked->elseBlock;
        target = marked->footer;
    } else {
        home = exitFlagHome(functionId, n);
    }
    if (home == nullptr || home->isBreak() || home->isContinue())
        ctx.fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "early exit without a place for its flag");

    // F = Z at the flag home; X becomes F = M.
    const int32_t flag = ctx.nextTemporaryNumber();
    IrInstruction* init = makeMove(ctx, flag);
    readTemporary(init, 1, zero, SWIZZLE_IDENTITY);
    placeAtEnd(program, home, init);
    IrInstruction* set = makeMove(ctx, flag);
    readTemporary(set, 1, minusOne, SWIZZLE_IDENTITY);
    n->insertInstructionBefore(x, set);
    program.bindOperandRegisters(set);
    deleteInstruction(program, x);

    // Outwards, region by region.
    Block* current = start;
    for (;;) {
        if (!current->hasSuccessors())
            ctx.fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "early exit in a region that never ends");
        Block* pred = ensureSimpleSuccessor(program, current);
        if (!pred->hasSuccessors())
            ctx.fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "early exit in a region that never ends");
        Block* g = pred->successor(0);
        Block* last = nullptr;
        Block* b = walkToBoundary(!ifChain, functionId, g, &last);
        if (b == nullptr)
            ctx.fail(COMPILE_ERROR_UNSUPPORTED_OPCODE,
                     "early exit before a structure that never falls through");
        if (g != b) wrapInFlagTest(program, flag, pred, g, last, b);
        if (b == target || isRoutineEnd(b) || b->isInlineFuncEnd()) break;
        if (b->isLoopFooter()) {
            auto* footer = static_cast<LoopFooterBlock*>(b);
            insertLoopExitTest(program, flag, footer);
            current = footer->header->postFooter;
        } else if (b->isContinue()) {
            LoopHeaderBlock* loop = static_cast<JumpBlock*>(b)->loop;
            insertLoopExitTest(program, flag, loop->footer);
            current = loop->postFooter;
        } else if (b->isBreak()) {
            current = static_cast<JumpBlock*>(b)->loop->postFooter;
        } else {
            current = b;
        }
    }
}

}  // namespace

// Every edge between `b` and a block outside the stamped set, both sides.
void cutOutsideEdges(Block* b, int32_t stamp) {
    for (uint32_t i = b->successorCount(); i-- > 0;) {
        Block* s = b->successor(i);
        if (s->visitStamp == stamp) continue;
        s->predecessorVector()->removeFirst(b);
        b->removeSuccessorAt(i);
    }
    for (uint32_t i = b->predecessorCount(); i-- > 0;) {
        Block* p = b->predecessor(i);
        if (p->visitStamp == stamp) continue;
        p->successorVector()->removeFirst(b);
        b->removePredecessorAt(i);
    }
}

uint32_t inlineFunctionId(const Block& inlineFuncEnd) {
    const void* record = static_cast<const InlineFuncEndBlock&>(inlineFuncEnd).record;
    return static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(record));
}

// ---------------------------------------------------------------------------
// Walkers

Block* straightRunEnd(Block* block, bool* sawBreak) {
    *sawBreak = false;
    Block* b = block;
    for (;;) {
        if (b->isBreak() || b->isContinue()) {
            *sawBreak = true;
            return b;
        }
        Block* end = skipNested(b);
        if (!end->hasSuccessors()) return end;
        Block* next = end->successor(0);
        if (next->isIfFooter() || next->isLoopFooter() || next->isPostLoopFooter() ||
            isRoutineEnd(next))
            return end;
        b = next;
    }
}

IfHeaderBlock* findEnclosingIf(Block* block, bool* fromThen) {
    *fromThen = false;
    Block* b = block;
    while (b != nullptr && !b->isEntry() && !b->isSubrEntry()) {
        Block* from = b;
        if (b->isIfFooter() || b->isPostLoopFooter()) {
            from = headerOfFooter(b);
            if (from == nullptr) return nullptr;
        }
        Block* p = headerPredecessor(from);
        if (p != nullptr && p->isIfHeader()) {
            auto* h = static_cast<IfHeaderBlock*>(p);
            if (h->thenBlock == from) {
                *fromThen = true;
                return h;
            }
            if (h->elseBlock == from) return h;
        }
        b = p;
    }
    return nullptr;
}

IfHeaderBlock* enclosingIf(Block* block) {
    bool fromThen = false;
    return findEnclosingIf(block, &fromThen);
}

Block* precedingHeader(IrProgram&, Block* block) {
    Block* b = (block->isIfHeader() || block->isLoopHeader()) ? headerPredecessor(block) : block;
    while (b != nullptr) {
        if (b->isIfHeader() || b->isLoopHeader() || b->isEntry() || b->isSubrEntry()) return b;
        if (b->isIfFooter() || b->isPostLoopFooter()) {
            b = headerOfFooter(b);
            continue;
        }
        b = b->hasPredecessors() ? b->predecessor(0) : nullptr;
    }
    return nullptr;
}

Block* nextRegionBoundary(bool stopAtInlineEnd, uint32_t functionId, Block* block, bool* fromThen) {
    Block* last = nullptr;
    Block* b = walkToBoundary(stopAtInlineEnd, functionId, block, &last);
    if (b == nullptr) {
        *fromThen = false;
        return last;
    }
    *fromThen =
        b->isIfFooter() && last != nullptr && b->hasPredecessors() && b->predecessor(0) == last;
    return b;
}

Block* exitFlagHome(uint32_t functionId, Block* block) {
    Block* outermost = nullptr;
    Block* b = block;
    while (b != nullptr) {
        if (isRoutineEnd(b) || (b->isInlineFuncEnd() && inlineFunctionId(*b) == functionId)) break;
        if (b->isBreak() || b->isContinue()) {
            LoopHeaderBlock* loop = static_cast<JumpBlock*>(b)->loop;
            if (loop == nullptr) break;
            b = loop->postFooter;
            continue;
        }
        if (b->isLoopFooter()) {
            b = static_cast<LoopFooterBlock*>(b)->header->postFooter;
            continue;
        }
        if (b->isIfFooter() || b->isPostLoopFooter()) outermost = headerOfFooter(b);
        Block* end = skipNested(b);
        b = end->hasSuccessors() ? end->successor(0) : nullptr;
    }
    if (outermost == nullptr) return routineEntry(block);
    return headerPredecessor(outermost);
}

Block* branchEntryOfFooter(Block* block) {
    bool fromThen = false;
    IfHeaderBlock* h = findEnclosingIf(block, &fromThen);
    if (h == nullptr || h->footer == nullptr) return nullptr;
    Block* footer = h->footer;
    for (uint32_t i = 0; i < footer->predecessorCount(); ++i) {
        Block* p = footer->predecessor(i);
        bool pFromThen = false;
        if (findEnclosingIf(p, &pFromThen) == h && pFromThen == fromThen) return p;
    }
    return nullptr;
}

bool regionEndsLoop(const LoopHeaderBlock* loop, Block* block) {
    Block* b = block;
    for (;;) {
        if ((b->isLoopFooter() || b->isPostLoopFooter()) && headerOfFooter(b) == loop) return true;
        if (isRoutineEnd(b)) return false;
        Block* end = skipNested(b);
        if (!end->hasSuccessors()) return false;
        b = end->successor(0);
    }
}

bool containsBreakOrContinue(const IfHeaderBlock& header) {
    IrProgram* program = header.program;
    if (program == nullptr) return false;
    const int32_t stamp = program->nextVisitStamp();
    IrPtrVector* work = IrPtrVector::create(*program->ctx, IR_POOL_PASS);
    if (header.thenBlock != nullptr) work->push(header.thenBlock);
    if (header.elseBlock != nullptr) work->push(header.elseBlock);
    while (!work->empty()) {
        Block* b = static_cast<Block*>(work->popBack());
        if (b == header.footer || b->visitStamp == stamp) continue;
        b->visitStamp = stamp;
        if (b->isBreak() || b->isContinue()) return true;
        if (isRoutineEnd(b) || b->isLoopFooter()) continue;
        if (b->isLoopHeader()) {
            work->push(skipNested(b));
            continue;
        }
        for (uint32_t i = 0; i < b->successorCount(); ++i) work->push(b->successor(i));
    }
    return false;
}

Block* ensureSimpleSuccessor(IrProgram& program, Block* block) {
    Block* s = block->hasSuccessors() ? block->successor(0) : nullptr;
    if (s != nullptr && s->isSimple() && onlyMarkers(s)) return s;
    Block* n = Block::create(*program.ctx);
    n->loopDepth = block->loopDepth;
    program.insertBlockAfter(block, n);
    if (s != nullptr)
        block->splitEdge(s, n);
    else
        block->addEdge(n);
    return n;
}

// ---------------------------------------------------------------------------
// Surgery

bool isEmptyRegion(IrProgram& program, Block* header, Block* end) {
    if (!onlyMarkers(end)) return false;
    const bool loop = header->isLoopHeader();
    const int32_t stamp = program.nextVisitStamp();
    IrPtrVector* work = IrPtrVector::create(*program.ctx, IR_POOL_PASS);
    work->push(header);
    while (!work->empty()) {
        Block* b = static_cast<Block*>(work->popBack());
        if (b == end || b->visitStamp == stamp) continue;
        b->visitStamp = stamp;
        const int allowed = (b->isIfHeader() || b->isLoopHeader()) ? 1 : 0;
        if (instructionCount(b) > allowed) return false;
        if ((b->isBreak() || b->isContinue()) && !loop) return false;
        if (b->isCallBlock() || b->isInlineFuncEnd() || isRoutineEnd(b)) return false;
        for (uint32_t i = 0; i < b->successorCount(); ++i) work->push(b->successor(i));
    }
    return true;
}

void removeRegion(IrProgram& program, Block* header, Block* end) {
    Block* pred = headerPredecessor(header);
    Block* succ = end->hasSuccessors() ? end->successor(0) : nullptr;
    // The region's blocks in list order, stamped.
    const int32_t stamp = program.nextVisitStamp();
    for (Block* b = header; b != nullptr; b = program.nextBlock(b)) {
        b->visitStamp = stamp;
        if (b == end) break;
    }
    if (pred != nullptr && succ != nullptr && succ->visitStamp != stamp) {
        if (pred->successorIndex(succ) >= 0) {
            pred->successorVector()->removeFirst(header);
            succ->predecessorVector()->removeFirst(end);
        } else {
            pred->replaceSuccessorEntry(header, succ);
            succ->replacePredecessorEntry(end, pred);
        }
        header->predecessorVector()->removeFirst(pred);
        end->successorVector()->removeFirst(succ);
        succ->immediateDominator = pred;
    }
    for (Block* b = header; b != nullptr;) {
        Block* next = program.nextBlock(b);
        deleteBlockInstructions(program, b);
        cutOutsideEdges(b, stamp);
        const bool last = b == end;
        b->deleteFromProgram();
        if (last) break;
        b = next;
    }
}

void deleteRegionInstructions(IrProgram& program, Block* from, Block* to) {
    const int32_t stamp = program.nextVisitStamp();
    // The blocks behind `to` are never entered.
    for (uint32_t i = 0; i < to->successorCount(); ++i)
        if (to->successor(i) != from) to->successor(i)->visitStamp = stamp;
    IrPtrVector* work = IrPtrVector::create(*program.ctx, IR_POOL_PASS);
    work->push(from);
    while (!work->empty()) {
        Block* b = static_cast<Block*>(work->popBack());
        if (b->visitStamp == stamp) continue;
        b->visitStamp = stamp;
        deleteBlockInstructions(program, b);
        if (b == to) continue;
        for (uint32_t i = 0; i < b->successorCount(); ++i) {
            Block* s = b->successor(i);
            if (s->isLoopFooter() || s->isBreak() || s->isContinue()) continue;
            work->push(s);
        }
    }
}

// ---------------------------------------------------------------------------
// Early exits

void insertLoopExitTest(IrProgram& program, int32_t flag, LoopFooterBlock* loopFooter) {
    IrContext& ctx = *program.ctx;
    LoopHeaderBlock* loop = loopFooter->header;
    Block* body = loop->successor(0);
    const int32_t depth = loop->loopDepth + 1;
    IfHeaderBlock* encl = enclosingIf(loop);

    Block* s = Block::create(ctx);
    s->loopDepth = depth;
    program.insertBlockAfter(loop, s);
    loop->splitEdge(body, s);

    IrInstruction* test = makeFlagTest(ctx, flag);
    IfHeaderBlock* h = IfHeaderBlock::create(test, encl, nullptr, ctx);
    program.bindOperandRegisters(test);
    s->replaceSuccessorEntry(body, h);
    h->predecessorVector()->push(s);
    Block* then = h->thenBlock;
    BreakBlock* k = BreakBlock::create(loop, RESTRUCTURED_BREAK_WORD, ctx);
    h->elseBlock = k;
    h->addEdge(k);
    k->addEdge(loop->postFooter);
    Block* j = h->footer;
    then->addEdge(j);
    body->replacePredecessorEntry(s, j);
    j->successorVector()->push(body);

    program.insertBlockAfter(s, h);
    program.insertBlockAfter(h, then);
    program.insertBlockAfter(then, k);
    program.insertBlockAfter(k, j);
    h->setLoopDepth(depth);
    k->loopDepth = depth;
    h->outermost = encl == nullptr ? 1 : 0;
    if (encl != nullptr) encl->innermost = 0;
    ++loop->breakCount;
}

void structurizeEarlyExits(IrProgram& program) {
    IrPtrVector* exits = program.earlyExits;
    if (exits == nullptr || exits->empty()) return;
    IrContext& ctx = *program.ctx;
    // Z = 0.0 and M = -1 in all four components, at the end of ENTRY.
    const int32_t zero = ctx.nextTemporaryNumber();
    IrInstruction* z = makeMove(ctx, zero);
    const float zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    setFloatLiteralOperand(*z, ctx, 1, zeros);
    placeAtEnd(program, program.entry, z);
    const int32_t minusOne = ctx.nextTemporaryNumber();
    IrInstruction* m = makeMove(ctx, minusOne);
    const int32_t ones[4] = {-1, -1, -1, -1};
    setIntLiteralOperand(*m, ctx, 1, ones);
    placeAtEnd(program, program.entry, m);

    while (!exits->empty()) {
        auto* x = static_cast<IrInstruction*>(exits->popBack());
        if (x == nullptr || !x->isLive() || x->owner == nullptr) continue;
        structureExit(program, x, zero, minusOne);
    }
    // Subroutine bodies behind EXIT are canonicalised with the main program.
    Block* lastBlock = program.exit;
    for (Block* b = program.exit; b != nullptr; b = program.nextBlock(b)) lastBlock = b;
    program.canonicalizeBlocks(program.entry, lastBlock);
}

}  // namespace zel
