// IR verifier: block links, markers, operands, use lists, SSA definitions,
// dominance of every read in SSA form and the shapes of the structured block
// kinds.
#include "compiler/ir/IrVerifier.h"

#include <cstdio>
#include <unordered_map>
#include <vector>

#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"

namespace zel {

namespace {

// Reads a program block by block and reports each broken invariant as one line of text, adding it
// to a count that becomes the result. The first pass judges each block by itself: its edges, then
// its instructions and operands, then the links its kind demands. In SSA form a second pass over
// the whole program follows, which indexes blocks and instructions, builds a dominator tree per
// routine and tests each read against it. A problem does not stop the run, so later checks guard
// themselves against damage that earlier ones have reported. The dominance scratch is filled once,
// so an object serves one run.
class Verifier {
public:
    Verifier(const IrProgram& program, IrTextSink sink) : program_(program), sink_(sink) {}

    int run() {
        const Block* first = program_.firstBlock();
        // With an empty list first is null, so the message falls back to the program prefix. An
        // ENTRY that is set then counts twice, here and in the membership test below.
        if (program_.entry != nullptr && first != program_.entry)
            problem(first, "ENTRY is not the first block");
        if (program_.entry != nullptr && !inProgram(program_.entry))
            problem(nullptr, "ENTRY is not in the block list");
        if (program_.exit != nullptr && !inProgram(program_.exit))
            problem(nullptr, "EXIT is not in the block list");
        for (const Block* b = first; b != nullptr; b = program_.nextBlock(b)) {
            checkEdges(*b);
            checkInstructions(*b);
            checkShape(*b);
        }
        // Dominance needs every block indexed before any read can be judged, so it runs after the
        // per-block loop instead of inside it.
        if ((program_.flags & PROGRAM_SSA) != 0) checkDominance();
        return problems_;
    }

private:
    // printf-style message about a block (null: the program).
    template <class... Args>
    void problem(const Block* block, const char* fmt, Args... args) {
        // Counting comes before the sink test, so a caller without a write callback still gets the
        // right number.
        ++problems_;
        if (sink_.write == nullptr) return;
        char text[256];
        // n is the length of the prefix, and the message proper is appended at that offset in the
        // same buffer.
        int n = block != nullptr ? std::snprintf(text, sizeof(text), "verify: block id=%d %s: ",
                                                 static_cast<int>(block->id), block->name())
                                 : std::snprintf(text, sizeof(text), "verify: program: ");
        if (n < 0) n = 0;
        // A message without arguments is passed as data through %s, so it is not parsed as a
        // format; one with arguments is itself the format.
        if constexpr (sizeof...(Args) == 0)
            std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s", fmt);
        else
            std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), fmt, args...);
        sink_.write(sink_.user, text);
        sink_.write(sink_.user, "\n");
    }

    // Compares addresses along the block list and does not read through the argument, so a stale
    // or null pointer can be asked about. Each call walks the list, which makes the edge and
    // operand checks cost blocks times edges or sources.
    bool inProgram(const Block* block) const {
        for (const Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            if (b == block) return true;
        return false;
    }

    // Counts entries equal to value by address. Duplicates matter to the callers, which compare
    // multiplicities and not mere presence. The vector itself must not be null.
    static uint32_t occurrences(const IrPtrVector* v, const void* value) {
        uint32_t n = 0;
        for (void* p : *v) n += p == value;
        return n;
    }

    // Compares both directions by count. If both successors of a block are the same block s, s
    // must list it twice as predecessor. Should s list it once, 2 differs from 1: the first loop
    // reports that for each of the two successor slots, and the visit to s reports it once more
    // from the other side, three problems in all.
    void checkEdges(const Block& b) {
        if (b.program != &program_) problem(&b, "does not name the program");
        for (uint32_t i = 0; i < b.successorCount(); ++i) {
            const Block* s = b.successor(i);
            if (s == nullptr || !inProgram(s)) {
                problem(&b, "successor %u is not a block of the program", i);
                // The comparison below reads the neighbour's own vector, which must not be touched
                // when the neighbour is not in the list.
                continue;
            }
            if (occurrences(b.successorVector(), s) != occurrences(s->predecessorVector(), &b))
                problem(&b, "edge to block id=%d is not matched by its predecessor entry",
                        static_cast<int>(s->id));
        }
        // The reverse pass finds a predecessor entry whose block has no matching successor at all;
        // the loop above follows successors and would not come across it.
        for (uint32_t i = 0; i < b.predecessorCount(); ++i) {
            const Block* p = b.predecessor(i);
            if (p == nullptr || !inProgram(p)) {
                problem(&b, "predecessor %u is not a block of the program", i);
                continue;
            }
            if (occurrences(b.predecessorVector(), p) != occurrences(p->successorVector(), &b))
                problem(&b, "edge from block id=%d is not matched by its successor entry",
                        static_cast<int>(p->id));
        }
    }

    void checkInstructions(const Block& b) {
        const IrList& list = b.instructions();
        const IrListNode* firstNode = list.first();
        const IrListNode* lastNode = list.last();
        // The null test stands first so that an empty list is reported without looking at the
        // marker. Position and category are both required: the node must be the block's own begin
        // marker and carry category 29, as the end marker must carry 30.
        if (firstNode == nullptr || firstNode != b.beginMarker() ||
            b.beginMarker()->category() != 29)
            problem(&b, "begin marker is not first");
        if (lastNode == nullptr || lastNode != b.endMarker() || b.endMarker()->category() != 30)
            problem(&b, "end marker is not last");
        // Stays true until the first instruction that is neither a marker nor a phi; a phi met
        // after that is out of place.
        bool phisAllowed = true;
        for (const IrListNode* n = firstNode; n != nullptr && !list.isEnd(n); n = n->next) {
            const IrInstruction& in = *IrInstruction::fromNode(n);
            // A node inside the list must have a next node that points back to it, the end of the
            // list included. Once this fails the remaining links cannot be relied on, so the walk
            // of this block ends here.
            if (n->next == nullptr || n->next->prev != n) {
                problem(&b, "instruction %%%d breaks the list links", static_cast<int>(in.id));
                return;
            }
            if (in.owner != &b)
                problem(&b, "instruction %%%d names another owner", static_cast<int>(in.id));
            if (!in.isLive())
                problem(&b, "instruction %%%d in the list is not live", static_cast<int>(in.id));
            // The block's two markers are held to owner and liveness but not to the phi order or
            // operand rules. Skipping them here also keeps the begin marker from clearing
            // phisAllowed.
            if (&in == b.beginMarker() || &in == b.endMarker()) continue;
            const uint32_t c = in.category();
            // Any other instruction with a marker category is a stray marker, since the block's
            // own two were skipped just above.
            if (c == 29 || c == 30)
                problem(&b, "marker %%%d inside the list", static_cast<int>(in.id));
            if (in.isPhi()) {
                if (!phisAllowed) problem(&b, "phi %%%d after a non-phi", static_cast<int>(in.id));
            } else {
                phisAllowed = false;
            }
            checkOperands(b, in);
        }
    }

    void checkOperands(const Block& b, const IrInstruction& in) {
        const int id = static_cast<int>(in.id);
        if (in.dstCount < 0 || in.dstCount > 1)
            problem(&b, "%%%d has destination count %d", id, static_cast<int>(in.dstCount));
        // Operand 0 is the destination and sources are numbered from 1, so the source count must
        // stay below the operand count: three operands leave room for at most two sources. An
        // instruction with no operands fails here too, because 0 >= 0.
        if (in.srcCount < 0 || in.srcCount >= in.operandCount()) {
            problem(&b, "%%%d has source count %d beyond its operands", id,
                    static_cast<int>(in.srcCount));
            // The loops below index operand 0 and every source up to srcCount, which would run
            // past the operands with a bad count.
            return;
        }
        // The same four-byte selector has two ranges: each byte is at most 3 on the destination
        // and at most 6 on a source. The destination's bytes are tested even when the instruction
        // has no destination.
        for (int c = 0; c < 4; ++c)
            if (selectorByte(in.operand(0).selector, c) > 3)
                problem(&b, "%%%d write-mask byte %d out of range", id, c);
        const bool useLists = program_.keepsUseLists();
        for (int i = 1; i <= in.srcCount; ++i) {
            const IrOperand& s = in.operand(i);
            for (int c = 0; c < 4; ++c)
                if (selectorByte(s.selector, c) > 6)
                    problem(&b, "%%%d source %d swizzle byte %d out of range", id, i, c);
            const IrInstruction* d = s.definition;
            // A source without a linked definition is accepted here; for subroutine entry phis
            // checkEntryPhiSources is stricter.
            if (d == nullptr) continue;
            if (!d->isLive() || d->owner == nullptr || !inProgram(d->owner)) {
                problem(&b, "%%%d source %d reads %%%d, which is not in the program", id, i,
                        static_cast<int>(d->id));
                continue;
            }
            // The use list must name the reader once per source that reads the value. If sources 1
            // and 3 both read d, reading is 2 and the list must hold this instruction twice. A
            // mismatch is reported at each such source, so twice in this example.
            if (useLists && d->uses != nullptr) {
                uint32_t reading = 0;
                for (int j = 1; j <= in.srcCount; ++j) reading += in.operand(j).definition == d;
                if (occurrences(d->uses, &in) != reading)
                    problem(&b, "%%%d is listed %u times in the uses of %%%d, reads it %u times",
                            id, occurrences(d->uses, &in), static_cast<int>(d->id), reading);
            }
        }
        // SSA allows a temporary register one live definition. Definitions that are no longer live
        // may remain in the register's list and are not counted, and registers that are not
        // temporaries may have several.
        if ((program_.flags & PROGRAM_SSA) != 0 && in.dstCount != 0 &&
            in.operand(0).reg != nullptr) {
            const IlRegister* r = in.operand(0).reg;
            uint32_t live = 0;
            for (void* p : *r->definitions) live += static_cast<const IrInstruction*>(p)->isLive();
            if (r->isTemporary() && live > 1)
                problem(&b, "%%%d: register %s%d has %u definitions in SSA form", id,
                        RegisterTypeTable::name(r->type), static_cast<int>(r->number), live);
        }
    }

    // Answers the instruction just before the end marker, or null when the block holds nothing but
    // its markers. The header checks compare it with the instruction that must end the block, so a
    // header with an empty body fails them.
    const IrInstruction* lastInstruction(const Block& b) const {
        const IrListNode* n = b.endMarker()->prev;
        return n == b.beginMarker() ? nullptr : IrInstruction::fromNode(n);
    }

    // The links of an if header: its condition last, the then- and
    // else-blocks as its successors in that order, a footer of the same
    // variant that points back.
    void checkIfHeader(const IfHeaderBlock& h) {
        // The condition may still be unset, and then its position is not judged.
        if (h.condition != nullptr && lastInstruction(h) != h.condition)
            problem(&h, "condition is not last");
        if (h.successorCount() > 2) problem(&h, "more than two successors");
        // The then-block is mandatory: a missing link, a missing edge or a different first
        // successor gives this one problem.
        if (h.thenBlock == nullptr || h.successorCount() < 1 || h.successor(0) != h.thenBlock)
            problem(&h, "first successor is not the then-block");
        // An if without an else-block passes; when there is one, it must be successor 1.
        if (h.elseBlock != nullptr && (h.successorCount() < 2 || h.successor(1) != h.elseBlock))
            problem(&h, "second successor is not the else-block");
        if (h.footer == nullptr || h.footer->header != &h)
            problem(&h, "footer does not point back");
        // The variant can be compared only when there is a footer; a missing one was reported just
        // above.
        if (h.footer != nullptr && h.footer->isSVariantIf() != h.isSVariantIf())
            problem(&h, "footer of the other if variant");
    }

    // The links of a loop header: its loop instruction last, both footers
    // pointing back, and the exit edge leading to the post-loop footer.
    void checkLoopHeader(const LoopHeaderBlock& h) {
        // Unlike an if's condition, the loop instruction must be present.
        if (h.loopInstruction == nullptr || lastInstruction(h) != h.loopInstruction)
            problem(&h, "loop instruction is not last");
        if (h.footer == nullptr || h.footer->header != &h)
            problem(&h, "loop footer does not point back");
        if (h.postFooter == nullptr || h.postFooter->header != &h)
            problem(&h, "post-loop footer does not point back");
        if (h.successorCount() > 2) problem(&h, "more than two successors");
        // Successor 1 is the exit edge. It goes through an exit block whose single successor is
        // the post-loop footer, so the header does not lead to that footer directly. A header with
        // fewer successors has no exit edge to follow.
        if (h.successorCount() == 2 && h.postFooter != nullptr) {
            const Block* x = h.successor(1);
            if (x->successorCount() != 1 || x->successor(0) != h.postFooter)
                problem(&h, "exit block does not lead to the post-loop footer");
        }
    }

    // A loop footer points back at its header and, when reached, leads back
    // to it.
    void checkLoopFooter(const LoopFooterBlock& f) {
        // The pair must agree both ways: the footer names its header, and that header names this
        // very footer.
        if (f.header == nullptr || f.header->footer != &f)
            problem(&f, "header does not point back");
        // A footer that nothing leads to may lack its back edge; once it has a predecessor, its
        // one successor must be the header.
        if (f.header != nullptr && f.hasPredecessors() &&
            (f.successorCount() != 1 || f.successor(0) != f.header))
            problem(&f, "back edge does not lead to the loop header");
    }

    // A break leads to its loop's post-loop footer, a continue to its
    // loop's footer (or nowhere yet).
    void checkLoopJump(const JumpBlock& j) {
        // Without a loop there is no target to compare with, and the lines below would read
        // through the null link.
        if (j.loop == nullptr) {
            problem(&j, "no loop");
            return;
        }
        const Block* target = j.isBreak() ? static_cast<const Block*>(j.loop->postFooter)
                                          : static_cast<const Block*>(j.loop->footer);
        // No successor at all is accepted; a single one must be the target and two or more are
        // always a problem.
        if (j.successorCount() > 1 || (j.successorCount() == 1 && j.successor(0) != target))
            problem(&j, "does not lead to its loop's %s",
                    j.isBreak() ? "post-loop footer" : "footer");
    }

    // The links each kind of block keeps with its partners.
    void checkShape(const Block& b) {
        // Partner links are tested from this block's side. For paired kinds such as headers and
        // footers, the partner's own visit tests the other direction.
        switch (b.kind()) {
            case BLOCK_ENTRY:
                if (b.hasPredecessors()) problem(&b, "ENTRY has predecessors");
                break;
            case BLOCK_IF_HEADER:
            case BLOCK_IF_HEADER_S: checkIfHeader(static_cast<const IfHeaderBlock&>(b)); break;
            case BLOCK_IF_FOOTER:
            case BLOCK_IF_FOOTER_S: {
                const auto& f = static_cast<const IfFooterBlock&>(b);
                if (f.header == nullptr || f.header->footer != &f)
                    problem(&b, "header does not point back");
                break;
            }
            case BLOCK_LOOP_HEADER: checkLoopHeader(static_cast<const LoopHeaderBlock&>(b)); break;
            case BLOCK_LOOP_FOOTER: checkLoopFooter(static_cast<const LoopFooterBlock&>(b)); break;
            case BLOCK_POST_LOOP_FOOTER: {
                const auto& f = static_cast<const PostLoopFooterBlock&>(b);
                if (f.header == nullptr || f.header->postFooter != &f)
                    problem(&b, "header does not point back");
                break;
            }
            case BLOCK_BREAK:
            case BLOCK_CONTINUE: checkLoopJump(static_cast<const JumpBlock&>(b)); break;
            case BLOCK_SUBR_EXIT: {
                const auto& x = static_cast<const SubrExitBlock&>(b);
                if (x.entry == nullptr || x.entry->exit != &x)
                    problem(&b, "entry does not point back");
                break;
            }
            case BLOCK_CALL: {
                const auto& c = static_cast<const CallBlock&>(b);
                if (c.subroutine != nullptr && !c.subroutine->isSubrEntry())
                    problem(&b, "calls a block that is no SUBR_ENTRY");
                break;
            }
            case BLOCK_JUMP_TABLE_FOOTER: {
                const auto& f = static_cast<const JumpTableFooterBlock&>(b);
                if (f.table == nullptr || !f.table->isJumpTable()) problem(&b, "no jump table");
                break;
            }
            case BLOCK_MIRROR: {
                const auto& m = static_cast<const MirrorBlock&>(b);
                if (m.any == nullptr || !m.any->isAny()) problem(&b, "no ANY block");
                break;
            }
            case BLOCK_SIMPLE:
            case BLOCK_EXIT:
            case BLOCK_JUMP_TABLE:
            case BLOCK_BARRIER:
            case BLOCK_SUBR_ENTRY:
            case BLOCK_INLINE_FUNC_END:
            case BLOCK_ANY: break;
        }
    }

    // Dominance in SSA form ---------------------------------------------------------------
    //
    // Each routine (ENTRY, each SUBR_ENTRY) is its own flow graph: the blocks
    // its root reaches without entering another root. Within a routine a
    // read's definition must dominate the read: an earlier instruction of
    // the same block or a block that dominates the reader's; a phi's source
    // must dominate the matching predecessor; a subroutine entry phi's
    // source must dominate the matching call; a call's copy of a value
    // leaving the subroutine must read a value that dominates the
    // subroutine's exit. Reads between routines otherwise (a subroutine
    // reading ENTRY's declarations) and blocks no root reaches are not
    // judged. Immediate dominators are found by the iterative algorithm of
    // Cooper, Harvey and Kennedy over each routine's reverse postorder; a
    // query compares dominator-tree pre/post numbers.

    struct BlockFacts {
        const Block* block = nullptr;
        int32_t routine = -1;  // index of the root block; -1 unreached
        int32_t order = -1;    // reverse-postorder number within the routine
        int32_t idom = -1;     // block index
        int32_t pre = 0, post = 0;
    };

    // Answers -1 for a block outside the list, null included, and callers test for that before
    // indexing facts_.
    int32_t indexOf(const Block* b) const {
        auto it = blockIndex_.find(b);
        return it == blockIndex_.end() ? -1 : it->second;
    }

    // Roots bound the routines: numbering starts at each one and does not cross into another.
    bool isRoot(const Block* b) const { return b == program_.entry || b->isSubrEntry(); }

    // Numbers the blocks the root reaches in reverse postorder and gives
    // them the root as their routine; answers them in that order.
    std::vector<int32_t> numberRoutine(int32_t root) {
        std::vector<int32_t> postorder;
        std::vector<std::pair<int32_t, uint32_t>> stack;
        facts_[root].routine = root;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            const Block* b = facts_[v].block;
            if (next < b->successorCount()) {
                // The successor counter is advanced before the push, because pushing may move the
                // stack's storage and leave v and next dangling; the loop then fetches them
                // afresh.
                const int32_t s = indexOf(b->successor(next++));
                // A block already claimed keeps its routine, so one that two roots reach belongs
                // to the root that comes first in the list.
                if (s < 0 || facts_[s].routine >= 0 || isRoot(facts_[s].block)) continue;
                facts_[s].routine = root;
                stack.push_back({s, 0});
                continue;
            }
            postorder.push_back(v);
            stack.pop_back();
        }
        std::vector<int32_t> rpo(postorder.rbegin(), postorder.rend());
        for (size_t i = 0; i < rpo.size(); ++i) facts_[rpo[i]].order = static_cast<int32_t>(i);
        return rpo;
    }

    // Finds the nearest common dominator by climbing from whichever block has the larger order; an
    // immediate dominator has a smaller order than its block, so the climb ends at the root at the
    // latest. In the diamond 0, 2, 1, 3, blocks 1 and 2 have orders 2 and 1; both climb to 0,
    // which becomes the idom of 3.
    int32_t intersect(int32_t a, int32_t b) const {
        while (a != b) {
            while (facts_[a].order > facts_[b].order) a = facts_[a].idom;
            while (facts_[b].order > facts_[a].order) b = facts_[b].idom;
        }
        return a;
    }

    // Takes the order numberRoutine made, root first, and repeats passes until no immediate
    // dominator changes. Loops are why one pass may not do: a back edge's source has no value yet
    // when its header is first visited.
    void computeDominators(const std::vector<int32_t>& rpo) {
        const int32_t root = rpo.front();
        // The root is its own idom, which marks it as processed for its successors and gives
        // intersect a fixed end.
        facts_[root].idom = root;
        for (bool changed = true; changed;) {
            changed = false;
            for (size_t i = 1; i < rpo.size(); ++i) {
                const Block* b = facts_[rpo[i]].block;
                int32_t idom = -1;
                for (uint32_t k = 0; k < b->predecessorCount(); ++k) {
                    const int32_t p = indexOf(b->predecessor(k));
                    // Predecessors of another routine, or without an idom so far, say nothing
                    // about this block and are left out of the meet.
                    if (p < 0 || facts_[p].routine != root || facts_[p].idom < 0) continue;
                    idom = idom < 0 ? p : intersect(p, idom);
                }
                if (idom >= 0 && facts_[rpo[i]].idom != idom) {
                    facts_[rpo[i]].idom = idom;
                    changed = true;
                }
            }
        }
        // Pre/post numbers of the dominator tree.
        std::vector<std::vector<int32_t>> children(facts_.size());
        // A block whose predecessor entries are damaged can end without an idom. It joins no child
        // list, its pre number stays 0, and judged then excludes it.
        for (size_t i = 1; i < rpo.size(); ++i)
            if (facts_[rpo[i]].idom >= 0) children[facts_[rpo[i]].idom].push_back(rpo[i]);
        std::vector<std::pair<int32_t, size_t>> stack{{root, 0}};
        // The clock starts from 1 and runs on across routines, so 0 is free to mean not numbered
        // and intervals of different routines do not overlap.
        facts_[root].pre = ++clock_;
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            if (next < children[v].size()) {
                const int32_t c = children[v][next++];
                facts_[c].pre = ++clock_;
                stack.push_back({c, 0});
                continue;
            }
            facts_[v].post = ++clock_;
            stack.pop_back();
        }
    }

    // Whether block a dominates block b; both of one routine.
    bool dominates(int32_t a, int32_t b) const {
        return facts_[a].pre <= facts_[b].pre && facts_[b].post <= facts_[a].post;
    }

    // True for a block that is in the list, reached from a root and placed in the dominator tree;
    // the others have no meaningful interval.
    bool judged(int32_t b) const { return b >= 0 && facts_[b].routine >= 0 && facts_[b].pre != 0; }

    // Works in three stages that must keep this order: index all blocks and instruction positions,
    // number and build the tree of each routine, then judge the reads. A definition may stand in a
    // block later in the list, so no read can be judged before all the trees exist.
    void checkDominance() {
        for (const Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            blockIndex_.emplace(b, static_cast<int32_t>(facts_.size()));
            facts_.push_back(BlockFacts{});
            facts_.back().block = b;
            int32_t position = 0;
            const IrList& list = b->instructions();
            for (const IrListNode* n = list.first(); n != nullptr && !list.isEnd(n); n = n->next)
                position_[IrInstruction::fromNode(n)] = position++;
        }
        for (size_t i = 0; i < facts_.size(); ++i) {
            if (!isRoot(facts_[i].block) || facts_[i].routine >= 0) continue;
            computeDominators(numberRoutine(static_cast<int32_t>(i)));
        }
        for (size_t i = 0; i < facts_.size(); ++i) {
            if (!judged(static_cast<int32_t>(i))) continue;
            const Block& b = *facts_[i].block;
            const IrList& list = b.instructions();
            for (const IrListNode* n = list.first(); n != nullptr && !list.isEnd(n); n = n->next) {
                const IrInstruction& in = *IrInstruction::fromNode(n);
                // Instructions with a bad source count were reported by checkOperands; skipping
                // them keeps the reads below within the operands.
                if (&in == b.beginMarker() || &in == b.endMarker() || in.srcCount < 0 ||
                    in.srcCount >= in.operandCount())
                    continue;
                if (in.isPhi() && b.isSubrEntry()) checkEntryPhiSources(b, in);
                for (int k = 1; k <= in.srcCount; ++k) checkRead(static_cast<int32_t>(i), in, k);
            }
        }
    }

    // A subroutine entry's phi has one source per call, in the order of the
    // entry's callers, and every call the main routine's flow reaches (a
    // call inside a subroutine is reached through its entry) gives the
    // value the register holds there: a source without a definition would
    // leave the subroutine reading nothing on that call.
    void checkEntryPhiSources(const Block& b, const IrInstruction& in) {
        const IrPtrVector* callers = static_cast<const SubrEntryBlock&>(b).callers;
        if (callers == nullptr) return;
        const int id = static_cast<int>(in.id);
        // A count mismatch is one problem, and the sources that do have a call are still examined:
        // three sources for two calls leave sources 1 and 2 to the loop.
        if (static_cast<uint32_t>(in.srcCount) != callers->size())
            problem(&b, "entry phi %%%d has %d sources for %u calls", id, in.srcCount,
                    callers->size());
        for (int k = 1; k <= in.srcCount && static_cast<uint32_t>(k) <= callers->size(); ++k) {
            const auto* call = static_cast<const Block*>(callers->at(static_cast<uint32_t>(k - 1)));
            // A call in a block that no root reaches may leave its source empty.
            if (in.operand(k).definition == nullptr && judged(indexOf(call)))
                problem(&b, "entry phi %%%d has no source for the call in block id=%d", id,
                        static_cast<int>(call->id));
        }
    }

    // Chooses the block that the definition must dominate, which is the reader's own block only
    // for an ordinary read, and then asks the dominator tree.
    void checkRead(int32_t user, const IrInstruction& in, int k) {
        const IrInstruction* d = in.operand(k).definition;
        // Dead or unplaced definitions were reported by checkOperands and have no place in the
        // tree.
        if (d == nullptr || !d->isLive() || d->owner == nullptr) return;
        const int32_t def = indexOf(d->owner);
        if (!judged(def)) return;
        const Block& b = *facts_[user].block;
        const int id = static_cast<int>(in.id);
        // The block the value must dominate, with the routine it must be of.
        int32_t point = user;
        if (in.isPhi() && b.isSubrEntry()) {
            // Source k belongs to caller k - 1, since sources count from 1 and the vector from 0.
            const IrPtrVector* callers = static_cast<const SubrEntryBlock&>(b).callers;
            if (callers == nullptr || static_cast<uint32_t>(k - 1) >= callers->size()) return;
            point = indexOf(static_cast<const Block*>(callers->at(static_cast<uint32_t>(k - 1))));
        } else if (in.isPhi()) {
            if (static_cast<uint32_t>(k - 1) >= b.predecessorCount()) return;
            // Judging at the predecessor lets a loop header's phi read a value made later in the
            // loop. In a one-block loop the predecessor is the block itself, which it dominates,
            // so a phi reading a later instruction there passes.
            point = indexOf(b.predecessor(static_cast<uint32_t>(k - 1)));
        } else if (in.opcode() == OP_CALL_VALUE && b.isCallBlock()) {
            const SubrEntryBlock* subroutine = static_cast<const CallBlock&>(b).subroutine;
            if (subroutine == nullptr || subroutine->exit == nullptr) return;
            // The copy stands in the call block, but its value is made inside the subroutine, so
            // the test moves to the subroutine's exit, where both blocks are of one routine.
            point = indexOf(subroutine->exit);
        } else if (def == user) {
            // Within one block the tree cannot tell the order, so list positions decide. Equal
            // positions mean an instruction reading its own result, which is a problem as well.
            if (position_[d] >= position_[&in])
                problem(&b, "%%%d source %d reads %%%d, defined after it in the block", id, k,
                        static_cast<int>(d->id));
            return;
        }
        // Intervals are comparable within one routine only; a read across routines is passed over
        // here.
        if (!judged(point) || facts_[point].routine != facts_[def].routine) return;
        if (!dominates(def, point))
            problem(&b, "%%%d source %d reads %%%d of block id=%d, which does not dominate %s", id,
                    k, static_cast<int>(d->id), static_cast<int>(d->owner->id),
                    in.isPhi() ? "the edge it comes through" : "the read");
    }

    const IrProgram& program_;
    IrTextSink sink_;
    int problems_ = 0;
    // Scratch of the dominance check, by block index in list order.
    std::vector<BlockFacts> facts_;
    std::unordered_map<const Block*, int32_t> blockIndex_;
    // Place of each instruction in its block, counted from 0 with the begin marker included, so
    // positions compare only within one block.
    std::unordered_map<const IrInstruction*, int32_t> position_;
    int32_t clock_ = 0;
};

}  // namespace

// A fresh verifier for each call starts with empty scratch and a count of zero.
int verifyProgram(const IrProgram& program, IrTextSink sink) {
    return Verifier(program, sink).run();
}

int irDebugAfterStep(const IrContext& ctx, const IrProgram& program, const char* stepName,
                     IrTextSink sink) {
    // With the switch off nothing is verified or dumped, so a 0 from here does not show that the
    // program is well formed.
    if (!ctx.debugVerify) return 0;
    if (sink.write != nullptr) {
        sink.write(sink.user, "after ");
        sink.write(sink.user, stepName != nullptr ? stepName : "?");
        sink.write(sink.user, ":\n");
    }
    // Verifying comes before dumping, so the problems appear between the step's heading and the
    // dump; the dump follows even when there are none.
    const int problems = verifyProgram(program, sink);
    dumpProgram(program, sink);
    return problems;
}

}  // namespace zel
