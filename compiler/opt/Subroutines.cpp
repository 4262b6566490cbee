// Subroutine reachability and inlining.
//
// Accounting: every subroutine's record counts the calls not yet accounted
// for. The main program's calls are accounted for first (depth 1); a
// subroutine whose calls are all accounted for joins the work queue. A
// reached subroutine taken from the queue accounts for its own calls one
// level deeper and is laid out behind the current place (EXIT, then the
// last subroutine placed); an unreached one is removed, and its calls are
// deleted, which may complete the counts of further subroutines. A
// subroutine that never joins the queue is called from a cycle of calls.
//
// Inlining: a subroutine left with one call has its body moved in place of
// the call; the call, the entry and the exit go.
#include "compiler/opt/Subroutines.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrProgram.h"

namespace zel {

namespace {

constexpr int32_t UNREACHED_MIN_DEPTH = MAX_SUBROUTINE_CALL_DEPTH + 1;

SubroutineRecord& recordOf(IrProgram& program, SubroutineWork& work, const SubrEntryBlock* entry) {
    if (entry == nullptr || entry->workIndex < 0 ||
        static_cast<uint32_t>(entry->workIndex) >= work.count ||
        work.records[entry->workIndex].entry != entry)
        program.ctx->fail(COMPILE_ERROR_UNSUPPORTED_OPCODE, "call of an unlisted subroutine");
    return work.records[entry->workIndex];
}

void countCall(SubroutineWork& work, SubroutineRecord& record) {
    if (--record.callersLeft == 0) work.queue->push(&record);
}

// Removes every edge of `b`, both sides, and deletes it.
void deleteBlock(Block* b) {
    while (b->hasSuccessors()) {
        b->successor(0)->predecessorVector()->removeFirst(b);
        b->removeSuccessorAt(0);
    }
    while (b->hasPredecessors()) {
        b->predecessor(0)->successorVector()->removeFirst(b);
        b->removePredecessorAt(0);
    }
    b->deleteFromProgram();
}

// The blocks of a subroutine body, entry to exit in list order (pass pool).
IrPtrVector* bodyBlocks(IrProgram& program, SubrEntryBlock* entry) {
    IrPtrVector* blocks = IrPtrVector::create(*program.ctx, IR_POOL_PASS);
    for (Block* b = entry; b != nullptr; b = program.nextBlock(b)) {
        blocks->push(b);
        if (b == entry->exit) return blocks;
    }
    program.ctx->fail(COMPILE_ERROR_NESTING_TOO_DEEP, "subroutine body without its exit");
}

// Takes the body out of the layout chain: the block that leads into its
// entry leads to the block its exit leads to (or loses the edge).
void unchainBody(SubrEntryBlock* entry) {
    Block* exit = entry->exit;
    Block* before = entry->hasPredecessors() ? entry->predecessor(0) : nullptr;
    Block* after = exit->hasSuccessors() ? exit->successor(0) : nullptr;
    if (before != nullptr) entry->predecessorVector()->removeFirst(before);
    if (after != nullptr) exit->successorVector()->removeFirst(after);
    if (before != nullptr && after != nullptr) {
        before->replaceSuccessorEntry(entry, after);
        after->replacePredecessorEntry(exit, before);
    } else if (before != nullptr) {
        before->successorVector()->removeFirst(entry);
    } else if (after != nullptr) {
        after->predecessorVector()->removeFirst(exit);
    }
}

// Accounts for the calls of a reached subroutine's body one level deeper,
// and with `place` set moves the body (calls deleted on the way excepted)
// in its order behind `place`, in the layout chain and in the list.
void layOutBody(IrProgram& program, SubroutineWork& work, SubroutineRecord& record, Block* place) {
    SubrEntryBlock* entry = record.entry;
    IrPtrVector* blocks = bodyBlocks(program, entry);
    if (place != nullptr) {
        unchainBody(entry);
        Block* next = place->hasSuccessors() ? place->successor(0) : nullptr;
        if (next != nullptr)
            place->insertRegionOnEdge(place, next, entry, entry->exit);
        else
            place->addEdge(entry);
    }
    Block* cursor = place;
    for (uint32_t i = 0; i < blocks->size(); ++i) {
        Block* b = blocks->get<Block>(i);
        if (b->isCallBlock() && processCall(program, static_cast<CallBlock*>(b), true,
                                            record.minDepth + 1, record.maxDepth + 1, work))
            continue;
        if (cursor == nullptr) continue;
        b->unlink();
        program.insertBlockAfter(cursor, b);
        cursor = b;
    }
}

// Deletes an unreached subroutine; its calls are accounted for without
// keep (and deleted).
void removeBody(IrProgram& program, SubroutineWork& work, SubroutineRecord& record) {
    SubrEntryBlock* entry = record.entry;
    IrPtrVector* blocks = bodyBlocks(program, entry);
    unchainBody(entry);
    for (uint32_t i = 0; i < blocks->size(); ++i) {
        Block* b = blocks->get<Block>(i);
        if (b->isCallBlock())
            processCall(program, static_cast<CallBlock*>(b), false, 0, 0, work);
        else if (b != entry->exit)
            deleteBlock(b);
    }
    deleteBlock(entry->exit);
    program.subroutineEntries->removeFirst(entry);
}

// Moves a subroutine's body in place of its one call K (A -> K -> D becomes
// A -> body -> D) and deletes K, the entry and the exit.
void inlineAtCall(IrProgram& program, SubrEntryBlock* entry) {
    CallBlock* k = entry->callers->get<CallBlock>(0);
    SubrExitBlock* exit = entry->exit;
    if (k->predecessorCount() != 1 || k->successorCount() != 1 || !entry->hasSuccessors() ||
        !exit->hasPredecessors())
        return;  // not in the shape the front end builds: it stays a call
    Block* a = k->predecessor(0);
    Block* d = k->successor(0);
    Block* first = entry->successor(0);
    Block* last = exit->predecessor(0);
    IrPtrVector* blocks = IrPtrVector::create(*program.ctx, IR_POOL_PASS);
    for (Block* b = program.nextBlock(entry); b != nullptr && b != exit; b = program.nextBlock(b))
        blocks->push(b);

    unchainBody(entry);
    if (first == exit) {
        a->replaceSuccessorEntry(k, d);
        d->replacePredecessorEntry(k, a);
    } else {
        a->replaceSuccessorEntry(k, first);
        first->replacePredecessorEntry(entry, a);
        last->replaceSuccessorEntry(exit, d);
        d->replacePredecessorEntry(k, last);
    }
    // K, the entry and the exit leave together; their other edges are gone.
    entry->successorVector()->clear();
    exit->predecessorVector()->clear();
    k->predecessorVector()->clear();
    k->successorVector()->clear();

    for (uint32_t i = 0; i < blocks->size(); ++i) {
        Block* b = blocks->get<Block>(i);
        b->unlink();
        program.insertBlockBefore(d, b);
        b->loopDepth += k->loopDepth;
        if (b->isCallBlock()) static_cast<CallBlock*>(b)->callNesting += k->callNesting;
    }
    deleteBlock(k);
    deleteBlock(entry);
    deleteBlock(exit);
    program.subroutineEntries->removeFirst(entry);
}

}  // namespace

bool processCall(IrProgram& program, CallBlock* call, bool keep, int32_t minDepth, int32_t maxDepth,
                 SubroutineWork& work) {
    SubroutineRecord& callee = recordOf(program, work, call->subroutine);
    countCall(work, callee);
    if (keep && minDepth <= MAX_SUBROUTINE_CALL_DEPTH) {
        callee.reached = 1;
        if (minDepth < callee.minDepth) callee.minDepth = minDepth;
        if (maxDepth > callee.maxDepth) callee.maxDepth = maxDepth;
        return false;
    }
    // A reached call this deep cannot run; dropping it would change the
    // program.
    if (keep)
        program.ctx->fail(COMPILE_ERROR_NESTING_TOO_DEEP, "subroutine calls nested deeper than 32");
    call->subroutine->callers->removeFirst(call);
    deleteBlock(call);
    return true;
}

void inlineSubroutines(IrProgram& program) {
    IrPtrVector* entries = program.subroutineEntries;
    if (entries == nullptr || entries->empty()) return;
    IrContext& ctx = *program.ctx;

    // 1. A record per subroutine; one without callers is queued at once.
    SubroutineWork work;
    work.count = entries->size();
    work.records = static_cast<SubroutineRecord*>(
        ctx.alloc(IR_POOL_PASS, sizeof(SubroutineRecord) * work.count));
    work.queue = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.queueHead = 0;
    for (uint32_t i = 0; i < work.count; ++i) {
        SubrEntryBlock* entry = entries->get<SubrEntryBlock>(i);
        if (entry->exit == nullptr)
            ctx.fail(COMPILE_ERROR_NESTING_TOO_DEEP, "subroutine body without its exit");
        entry->workIndex = static_cast<int32_t>(i);
        SubroutineRecord& r = work.records[i];
        r.entry = entry;
        r.reached = 0;
        r.processed = 0;
        r.callersLeft =
            entry->callers != nullptr ? static_cast<int32_t>(entry->callers->size()) : 0;
        r.minDepth = UNREACHED_MIN_DEPTH;
        r.maxDepth = 0;
        if (r.callersLeft == 0) work.queue->push(&r);
    }

    // 2. The main program's calls reach their subroutines at depth 1.
    for (Block* b = program.entry; b != nullptr && b != program.exit; b = program.nextBlock(b)) {
        if (!b->isCallBlock()) continue;
        SubroutineRecord& r = recordOf(program, work, static_cast<CallBlock*>(b)->subroutine);
        r.minDepth = r.maxDepth = 1;
        r.reached = 1;
        countCall(work, r);
    }

    // 3. Reached subroutines behind EXIT, callee after caller; the others go.
    IrPtrVector* done = IrPtrVector::create(ctx, IR_POOL_PASS);
    Block* place = program.exit;
    while (work.queueHead < work.queue->size()) {
        auto* r = work.queue->get<SubroutineRecord>(work.queueHead++);
        r->processed = 1;
        if (r->reached) {
            done->push(r);
            const bool inPlace = program.nextBlock(place) == r->entry;
            layOutBody(program, work, *r, inPlace ? nullptr : place);
            place = r->entry->exit;
        } else {
            removeBody(program, work, *r);
        }
    }
    for (uint32_t i = 0; i < work.count; ++i)
        if (!work.records[i].processed)
            ctx.fail(COMPILE_ERROR_NESTING_TOO_DEEP, "recursive or cyclic subroutine calls");

    // 4. Subroutines with one call are inlined, in the order they were done.
    for (uint32_t i = 0; i < done->size(); ++i) {
        SubroutineRecord* r = done->get<SubroutineRecord>(i);
        if (r->entry->callers->size() == 1 && r->maxDepth <= MAX_SUBROUTINE_CALL_DEPTH)
            inlineAtCall(program, r->entry);
    }
}

}  // namespace zel
