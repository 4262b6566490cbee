// Control-flow simplification and break merging (see ControlFlow.h).
#include "compiler/opt/ControlFlow.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/DeadInstructions.h"
#include "compiler/opt/Regions.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Compare kinds of the branch instructions.
constexpr uint32_t COMPARE_EQUAL = 0;
constexpr uint32_t COMPARE_NOT_EQUAL = 1;
constexpr uint32_t COMPARE_EQUAL_INT = 6;
constexpr uint32_t COMPARE_NOT_EQUAL_INT = 7;

// The word the BREAK blocks made here carry.
constexpr int32_t MERGED_BREAK_WORD = 1;

// Sweeps of simplifyControlFlow before it gives up (each sweep that
// changes something removes a block or inverts an if).
constexpr int MAX_SWEEPS = 1 << 16;

IrInstruction* nextInstruction(const IrInstruction* in) {
    return IrInstruction::fromNode(in->next);
}

bool onlyMarkers(const Block* b) { return b->firstInstruction() == b->endMarker(); }

// Whether the block holds nothing but `allowed` (its condition) and its
// markers.
bool holdsOnly(const Block* b, const IrInstruction* allowed) {
    for (IrInstruction* in = b->firstInstruction(); in != b->endMarker(); in = nextInstruction(in))
        if (in != allowed) return false;
    return true;
}

// A nested structure's last block: an if's footer, a loop's post-loop
// footer; any other block stands for itself.
Block* structureEnd(Block* b) {
    if (b->isIfHeader() && static_cast<IfHeaderBlock*>(b)->footer != nullptr)
        return static_cast<IfHeaderBlock*>(b)->footer;
    if (b->isLoopHeader() && static_cast<LoopHeaderBlock*>(b)->postFooter != nullptr)
        return static_cast<LoopHeaderBlock*>(b)->postFooter;
    return b;
}

// Takes a block with one predecessor and one successor out of the edge
// between them: each of the two keeps the other at the block's place in its
// edge vector (so phis keep their operand order), the dominator links skip
// the block, and the block leaves the program.
void spliceOut(Block* block) {
    Block* pred = block->predecessor(0);
    Block* succ = block->successor(0);
    pred->replaceSuccessorEntry(block, succ);
    succ->replacePredecessorEntry(block, pred);
    block->removePredecessorAt(0);
    block->removeSuccessorAt(0);
    if (succ->immediateDominator == block) succ->immediateDominator = block->immediateDominator;
    if (Block* idom = block->immediateDominator) {
        idom->dominatorChildren()->removeAll(block);
        IrPtrVector* children = block->dominatorChildren();
        for (uint32_t i = 0; i < children->size(); ++i) {
            Block* child = children->get<Block>(i);
            if (!idom->dominatorChildren()->contains(child)) idom->addDominatorChild(child);
        }
    }
    block->deleteFromProgram();
}

// Moves the live instructions of `second` to the end of `first` and takes
// `second` out, when `first` is plain, leads only to `second`, and `second`
// is plain with `first` as its only predecessor and one successor.
bool mergePlainPair(Block* first, Block* second) {
    if (!first->isSimple() || !second->isSimple()) return false;
    if (first->successorCount() != 1 || first->successor(0) != second) return false;
    if (second->predecessorCount() != 1 || second->successorCount() != 1) return false;
    for (IrInstruction* in = second->firstInstruction(); in != second->endMarker();) {
        IrInstruction* next = nextInstruction(in);
        if (in->isLive()) {
            in->unlink();
            first->appendInstruction(in);
        }
        in = next;
    }
    spliceOut(second);
    return true;
}

// ---------------------------------------------------------------------------
// Merging ifs with equal conditions

bool sameCondition(const IrInstruction& a, const IrInstruction& b) {
    if (a.opcode() != b.opcode() || a.perChannel[0] != b.perChannel[0] || a.srcCount != b.srcCount)
        return false;
    for (int i = 1; i <= a.srcCount; ++i) {
        const IrOperand& x = a.operand(i);
        const IrOperand& y = b.operand(i);
        if (x.definition != y.definition || x.selector != y.selector ||
            (x.modifiers & (OPERAND_NEGATE | OPERAND_ABS)) !=
                (y.modifiers & (OPERAND_NEGATE | OPERAND_ABS)))
            return false;
        if (x.definition == nullptr && (x.kind != y.kind || x.number != y.number)) return false;
    }
    return true;
}

// Instructions that must stay where they are: side effects, kept
// instructions, output writes, outputs.
bool staysInPlace(const IrProgram& program, IrInstruction* in) {
    if ((in->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP | INSTR_OUTPUT_WRITE)) != 0) return true;
    return program.outputList != nullptr && program.outputList->contains(in);
}

// Users of a group of instructions that moves as a whole (keeping its
// order) and whether each of them lies where the value stays defined: in
// the group itself, or in a block that `footer` dominates other than the
// footer (with `phiBehindRefused`, a phi of `behind` does not count). The
// group is marked with `stamp` in the instructions' stamp words; a member
// with a user that fails gets stamp + 1.
class UserCheck {
public:
    UserCheck(IrProgram& program, Block* footer, Block* behind, bool phiBehindRefused)
        : program_(program),
          footer_(footer),
          behind_(behind),
          phiBehindRefused_(phiBehindRefused),
          members_(program.passMemory()) {
        stamp_ = static_cast<uint32_t>(program.passStamp) + 1;
        program.passStamp += 2;
    }
    void add(IrInstruction* in) {
        in->stampWord = stamp_;
        members_.push_back(in);
    }
    const PoolVector<IrInstruction*>& members() const { return members_; }
    // Scans every live instruction of the program for readers of the group;
    // answers whether every member passes.
    bool run() {
        bool all = true;
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = nextInstruction(in)) {
                if (!in->isLive()) continue;
                for (int i = 1; i <= in->srcCount; ++i) {
                    IrInstruction* d = in->operand(i).definition;
                    if (d == nullptr || !isMember(*d) || acceptable(*in, b)) continue;
                    d->stampWord = stamp_ + 1;
                    all = false;
                }
            }
        return all;
    }

private:
    bool isMember(const IrInstruction& in) const {
        return in.stampWord == stamp_ || in.stampWord == stamp_ + 1;
    }
    bool acceptable(const IrInstruction& user, Block* block) const {
        if (isMember(user)) return true;
        if (block == footer_ || !footer_->dominates(block)) return false;
        return !(phiBehindRefused_ && user.isPhi() && block == behind_);
    }

    IrProgram& program_;
    Block* footer_;
    Block* behind_;
    bool phiBehindRefused_;
    uint32_t stamp_;
    PoolVector<IrInstruction*> members_;
};

// The if in front of N that N may take in: the plain blocks between its
// footer and N are listed in `between` (in order).
IfHeaderBlock* equalIfInFront(IfHeaderBlock* n, int32_t stamp, PoolVector<Block*>* between) {
    between->clear();
    if (n->predecessorCount() != 1) return nullptr;
    Block* b = n->predecessor(0);
    while (b->isSimple() && b->predecessorCount() == 1 && b->successorCount() == 1) {
        between->insert(between->begin(), b);
        b = b->predecessor(0);
    }
    if (!b->isIfFooter() || b->successorCount() != 1) return nullptr;
    IfHeaderBlock* e = static_cast<IfFooterBlock*>(b)->header;
    if (e == nullptr || e == n || e->visitStamp == stamp || e->kind() != n->kind()) return nullptr;
    if (!e->isSimpleDiamond() || e->condition == nullptr || n->condition == nullptr) return nullptr;
    if (!sameCondition(*e->condition, *n->condition)) return nullptr;
    // Both footers must list their branches in the same order, so that the
    // phis of E's footer read the right branch at N's.
    Block* f = e->footer;
    Block* nf = n->footer;
    if (f->predecessorCount() != 2 || nf->predecessorCount() != 2) return nullptr;
    if (f->predecessorIndex(e->thenBlock) != nf->predecessorIndex(n->thenBlock)) return nullptr;
    return e;
}

// Moves the block's live instructions (except its markers), in their order,
// to the top of `to`.
void moveInstructionsToTop(Block* from, Block* to) {
    IrInstruction* after = nullptr;
    for (IrInstruction* in = from->firstInstruction(); in != from->endMarker();) {
        IrInstruction* next = nextInstruction(in);
        if (in->isLive()) {
            in->unlink();
            if (after == nullptr)
                to->prependInstruction(in);
            else
                to->insertInstructionAfter(after, in);
            after = in;
        }
        in = next;
    }
}

enum class MergeStep { MERGED, SKIPPED, END_PASS };

MergeStep mergeInto(IrProgram& program, IfHeaderBlock* e, IfHeaderBlock* n,
                    const PoolVector<Block*>& between) {
    Block* f = e->footer;
    Block* nf = n->footer;
    if (nf->successorCount() != 1) return MergeStep::SKIPPED;
    Block* behind = nf->successor(0);
    // Only a block that N's footer alone leads to can take the moved
    // instructions.
    if (behind->predecessorCount() != 1) return MergeStep::SKIPPED;

    // 1. The instructions between the two ifs (N's own instructions in
    //    front of its condition included) move, in their order, to the top
    //    of the block behind N's footer. They move all or none: one that
    //    must stay where it is keeps the ifs apart, one whose users fail the
    //    test ends the pass.
    PoolVector<Block*> blocks = between;
    blocks.push_back(n);
    UserCheck moving(program, nf, behind, true);
    for (Block* b : blocks)
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = nextInstruction(in)) {
            if (!in->isLive() || in == n->condition) continue;
            if (staysInPlace(program, in)) return MergeStep::SKIPPED;
            moving.add(in);
        }
    if (!moving.run()) return MergeStep::END_PASS;

    IrInstruction* top = nullptr;
    for (auto it = moving.members().rbegin(); it != moving.members().rend(); ++it) {
        IrInstruction* in = *it;
        in->unlink();
        if (top == nullptr)
            behind->insertAfterPhis(in);
        else
            behind->insertInstructionBefore(top, in);
        top = in;
    }

    // 2. E's footer and branches join N's, when every user of the footer's
    //    instructions lies behind N's footer.
    UserCheck joining(program, nf, behind, false);
    for (IrInstruction* in = f->firstInstruction(); in != f->endMarker(); in = nextInstruction(in))
        if (in->isLive()) joining.add(in);
    if (!joining.run()) return MergeStep::SKIPPED;

    // Phis first, in order, in front of N's footer's own; then the rest, in
    // order, behind the footer's phis.
    IrInstruction* lastPhi = nullptr;
    IrInstruction* lastOther = nullptr;
    for (IrInstruction* in = f->firstInstruction(); in != f->endMarker();) {
        IrInstruction* next = nextInstruction(in);
        if (in->isLive()) {
            in->unlink();
            if (in->isPhi()) {
                if (lastPhi == nullptr)
                    nf->prependInstruction(in);
                else
                    nf->insertInstructionAfter(lastPhi, in);
                lastPhi = in;
            } else {
                if (lastOther == nullptr)
                    nf->insertAfterPhis(in);
                else
                    nf->insertInstructionAfter(lastOther, in);
                lastOther = in;
            }
        }
        in = next;
    }
    moveInstructionsToTop(e->thenBlock, n->thenBlock);
    moveInstructionsToTop(e->elseBlock, n->elseBlock);
    return MergeStep::MERGED;
}

// ---------------------------------------------------------------------------
// simplifyControlFlow

// Takes the instructions of the blocks header..end (block-list order) out
// of the kept list; removeRegion takes them out of the output list.
void forgetKeptInstructions(IrProgram& program, Block* header, Block* end) {
    if (program.keptList == nullptr) return;
    for (Block* b = header; b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = nextInstruction(in))
            program.keptList->removeAll(in);
        if (b == end) break;
    }
}

// The block in front of a structure's header: an if's only predecessor, a
// loop's predecessor other than its footer.
Block* blockInFront(Block* header) {
    if (header->isLoopHeader()) {
        auto* loop = static_cast<LoopHeaderBlock*>(header);
        Block* found = nullptr;
        for (uint32_t i = 0; i < header->predecessorCount(); ++i) {
            Block* p = header->predecessor(i);
            if (p == loop->footer) continue;
            if (found != nullptr) return nullptr;
            found = p;
        }
        return found;
    }
    return header->predecessorCount() == 1 ? header->predecessor(0) : nullptr;
}

// Kinds whose inverse holds exactly when they do not, NaN included; the
// ordered kinds 2-5 and their inverses both fail on NaN, so inverting such
// an if would move a NaN to the other branch.
bool hasExactInverse(uint32_t kind) {
    return kind == COMPARE_EQUAL || kind == COMPARE_NOT_EQUAL || kind == COMPARE_EQUAL_INT ||
           kind == COMPARE_NOT_EQUAL_INT;
}

// One block of a sweep; answers the block the sweep goes on with.
Block* simplifyAt(IrProgram& program, Block* b, IrContext& ctx, bool* changed) {
    if (b->isIfHeader()) {
        auto* h = static_cast<IfHeaderBlock*>(b);
        Block* footer = h->footer;
        if (footer != nullptr && isEmptyRegion(program, h, footer)) {
            if (Block* next = removeEmptyStructure(program, h, footer)) {
                *changed = true;
                return next;
            }
        }
        Block* thenBlock = h->thenBlock;
        Block* elseBlock = h->elseBlock;
        if (ctx.isOptionEnabled(OPTION_INVERT_EMPTY_THEN) && h->kind() == BLOCK_IF_HEADER &&
            h->condition != nullptr && hasExactInverse(h->condition->perChannel[0]) &&
            footer != nullptr && thenBlock != nullptr && elseBlock != nullptr &&
            thenBlock->successorCount() == 1 && thenBlock->successor(0) == footer &&
            onlyMarkers(thenBlock) && !onlyMarkers(elseBlock) && h->invert(program) != nullptr) {
            countTransform(&program, COUNT_IF_INVERTED);
            *changed = true;
            return h->thenBlock;
        }
        return program.nextBlock(b);
    }
    if (b->isLoopHeader()) {
        auto* loop = static_cast<LoopHeaderBlock*>(b);
        if (loop->postFooter != nullptr && isEmptyRegion(program, loop, loop->postFooter)) {
            if (Block* next = removeEmptyStructure(program, loop, loop->postFooter)) {
                *changed = true;
                return next;
            }
        }
        return program.nextBlock(b);
    }
    if (b->isSimple() && onlyMarkers(b) && b->predecessorCount() == 1 && b->successorCount() == 1) {
        Block* pred = b->predecessor(0);
        Block* succ = b->successor(0);
        if ((pred->isSimple() || pred->isEntry()) && (succ->isSimple() || succ->isExit()) &&
            pred->successorCount() == 1) {
            spliceOut(b);
            countTransform(&program, COUNT_EMPTY_STRUCTURE_REMOVED);
            *changed = true;
            return succ;
        }
    }
    return program.nextBlock(b);
}

// ---------------------------------------------------------------------------
// Break merging

// One conditional break of the loop's body: the if H, its then-block T
// (which leads to the BREAK), its else-block, the last block of its
// else-branch, its footer and the block in front of it.
struct BreakCandidate {
    IfHeaderBlock* header;
    Block* thenBlock;
    Block* breakBlock;
    Block* elseBlock;
    Block* elseEnd;
    Block* footer;
    Block* inFront;
};

// Whether the if is a conditional break of `loop` the merge can take.
bool takeCandidate(IrProgram& program, LoopHeaderBlock* loop, IfHeaderBlock* h,
                   BreakCandidate* out) {
    if (h->kind() != BLOCK_IF_HEADER) return false;
    Block* t = h->thenBlock;
    Block* el = h->elseBlock;
    Block* ft = h->footer;
    if (t == nullptr || el == nullptr || ft == nullptr || el == ft) return false;
    if (h->successorCount() != 2 || h->successor(0) != t || h->successor(1) != el) return false;
    if (t->successorCount() != 1 || !t->successor(0)->isBreak()) return false;
    auto* k = static_cast<BreakBlock*>(t->successor(0));
    if (k->loop != loop || k->predecessorCount() != 1 || !onlyMarkers(k)) return false;
    IrInstruction* c = h->condition;
    if (c == nullptr || !c->isLive() || c->opcode() != OP_IF || c->srcCount < 1) return false;
    const uint32_t kind = c->perChannel[0];
    if (kind != COMPARE_EQUAL && kind != COMPARE_NOT_EQUAL && kind != COMPARE_EQUAL_INT &&
        kind != COMPARE_NOT_EQUAL_INT)
        return false;
    const IrOperand& source = c->operand(1);
    if ((source.modifiers & (OPERAND_NEGATE | OPERAND_ABS)) != 0 ||
        source.kind >= REGISTER_TYPE_NONE || c->operandRelativeMode(1) != 0)
        return false;
    if (!holdsOnly(h, c) || h->predecessorCount() != 1) return false;
    Block* p = h->predecessor(0);
    if ((!p->isSimple() && !p->isEntry()) || p->successorCount() != 1) return false;
    if (!onlyMarkers(ft) || ft->predecessorCount() != 1 || ft->successorCount() != 1) return false;
    // The layout the rewiring moves: H, T, BREAK, the else-branch, footer.
    if (program.nextBlock(h) != t || program.nextBlock(t) != k || program.nextBlock(k) != el)
        return false;
    *out = {h, t, k, el, ft->predecessor(0), ft, p};
    return true;
}

// The selector that reads the position the condition tests (its first
// used one) in all four components.
uint32_t testedReplicate(const IrOperand& source) {
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t s = selectorByte(source.selector, p);
        if (s != SWIZZLE_UNUSED) return makeSelector(s, s, s, s);
    }
    return SWIZZLE_XXXX;
}

void writeTemporary(IrInstruction* in, int32_t number) {
    IrOperand& d = in->operand(0);
    d.clear();
    d.kind = REGTYPE_R;
    d.number = number;
    d.selector = WRITE_MASK_ALL;
}

void readRegister(IrInstruction* in, int i, uint32_t kind, int32_t number, uint32_t swizzle) {
    IrOperand& s = in->operand(i);
    s.clear();
    s.kind = kind;
    s.number = number;
    s.selector = swizzle;
}

IrInstruction* appendBound(IrProgram& program, Block* block, IrInstruction* in) {
    block->appendInstruction(in);
    program.bindOperandRegisters(in);
    return in;
}

// Appends to the candidate's block in front the word that is non-zero
// exactly when the candidate breaks, folded into the flag: the flag takes
// it on the first candidate, the bitwise or with it on the later ones.
void collectBreakWord(IrProgram& program, const BreakCandidate& c, int32_t flag, bool first,
                      IrContext& ctx) {
    const IrOperand& source = c.header->condition->operand(1);
    const uint32_t read = testedReplicate(source);
    const uint32_t kind = c.header->condition->perChannel[0];
    Block* block = c.inFront;
    uint32_t wordKind = source.kind;
    int32_t wordNumber = source.number;
    uint32_t wordRead = read;
    if (kind != COMPARE_NOT_EQUAL_INT) {
        const uint32_t opcode = kind == COMPARE_EQUAL_INT ? OP_ISETE
                                : kind == COMPARE_EQUAL   ? OP_SETE_V
                                                          : OP_SETNE_V;
        IrInstruction* test = IrInstruction::create(opcode, ctx);
        const int32_t word = first ? flag : ctx.nextTemporaryNumber();
        writeTemporary(test, word);
        readRegister(test, 1, source.kind, source.number, read);
        if (kind == COMPARE_EQUAL_INT) {
            const int32_t zeros[4] = {0, 0, 0, 0};
            setIntLiteralOperand(*test, ctx, 2, zeros);
        } else {
            const float zeros[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            setFloatLiteralOperand(*test, ctx, 2, zeros);
        }
        appendBound(program, block, test);
        if (first) return;
        wordKind = REGTYPE_R;
        wordNumber = word;
        wordRead = SWIZZLE_XXXX;
    }
    IrInstruction* merge = IrInstruction::create(OP_OR, ctx);
    writeTemporary(merge, flag);
    if (first)
        readRegister(merge, 1, wordKind, wordNumber, wordRead);
    else
        readRegister(merge, 1, REGTYPE_R, flag, SWIZZLE_XXXX);
    readRegister(merge, 2, wordKind, wordNumber, wordRead);
    appendBound(program, block, merge);
}

// Moves the blocks first..last (block-list order) behind `position`.
void moveBlocksBehind(IrProgram& program, Block* first, Block* last, Block* position) {
    PoolVector<Block*> range(program.passMemory());
    for (Block* b = first; b != nullptr; b = program.nextBlock(b)) {
        range.push_back(b);
        if (b == last) break;
    }
    for (Block* b : range) {
        b->unlink();
        program.insertBlockAfter(position, b);
        position = b;
    }
}

// Rewires one candidate: its BREAK goes, the path that broke leads to the
// footer, the rest of the body (S up to the body's last block `w`) moves
// into the branch that did not break, and the footer moves behind `w`.
void rewireCandidate(IrProgram& program, const BreakCandidate& c, Block* w) {
    IfHeaderBlock* h = c.header;
    Block* t = c.thenBlock;
    Block* ft = c.footer;
    Block* k = c.breakBlock;
    LoopHeaderBlock* loop = static_cast<BreakBlock*>(k)->loop;
    t->removeEdge(k);
    k->removeEdge(loop->postFooter);
    k->deleteFromProgram();

    Block* s = ft->successor(0);
    Block* afterW = w->successor(0);
    const uint32_t kind = h->condition->perChannel[0];
    const bool flip =
        onlyMarkers(t) && (kind == COMPARE_EQUAL_INT || kind == COMPARE_NOT_EQUAL_INT);
    // w leads to the footer, the footer to what followed w.
    ft->removeEdge(s);
    w->replaceSuccessorEntry(afterW, ft);
    afterW->replacePredecessorEntry(w, ft);
    ft->successorVector()->push(afterW);
    if (flip) {
        // The then-branch (taken when the test now fails) runs the rest of
        // the body; the else-branch is the path that broke.
        h->condition->perChannel[0] =
            kind == COMPARE_EQUAL_INT ? COMPARE_NOT_EQUAL_INT : COMPARE_EQUAL_INT;
        t->addEdge(s);
        ft->predecessorVector()->insertAt(0, w);
        moveBlocksBehind(program, c.elseBlock, ft, w);
    } else {
        // The then-branch is the path that broke; the else-branch goes on
        // with the rest of the body.
        c.elseEnd->removeEdge(ft);
        c.elseEnd->addEdge(s);
        t->addEdge(ft);
        ft->predecessorVector()->push(w);
        moveBlocksBehind(program, ft, ft, w);
    }
    // The structures of the rest of the body now lie inside H.
    for (Block* b = s; b != nullptr;) {
        if (b->isIfHeader()) {
            static_cast<IfHeaderBlock*>(b)->enclosingIf = h;
            static_cast<IfHeaderBlock*>(b)->outermost = 0;
            h->innermost = 0;
        }
        Block* end = structureEnd(b);
        if (end == w || b == w || end->successorCount() == 0) break;
        b = end->successor(0);
    }
}

// The merged test at the end of the body, in front of the LOOP_FOOTER:
// A -> if (flag != 0) then -> BREAK, else -> footer -> LOOP_FOOTER.
void appendMergedTest(IrProgram& program, LoopHeaderBlock* loop, int32_t flag, IrContext& ctx) {
    Block* loopFooter = loop->footer;
    Block* last = loopFooter->predecessor(0);
    const int32_t depth = last->loopDepth;
    Block* a = Block::create(ctx);
    a->loopDepth = depth;
    program.insertBlockBefore(loopFooter, a);
    last->splitEdge(loopFooter, a);

    IrInstruction* test = IrInstruction::create(OP_IF, ctx);
    test->perChannel[0] = COMPARE_NOT_EQUAL_INT;
    readRegister(test, 1, REGTYPE_R, flag, SWIZZLE_XXXX);
    IfHeaderBlock* encl = enclosingIf(loop);
    IfHeaderBlock* h = IfHeaderBlock::create(test, encl, nullptr, ctx);
    program.bindOperandRegisters(test);
    Block* then = h->thenBlock;
    BreakBlock* k = BreakBlock::create(loop, MERGED_BREAK_WORD, ctx);
    Block* e = Block::create(ctx);
    Block* j = h->footer;
    a->replaceSuccessorEntry(loopFooter, h);
    loopFooter->replacePredecessorEntry(a, j);
    h->predecessorVector()->push(a);
    then->addEdge(k);
    k->addEdge(loop->postFooter);
    h->elseBlock = e;
    h->addEdge(e);
    e->addEdge(j);
    j->successorVector()->push(loopFooter);
    program.insertBlockAfter(a, h);
    program.insertBlockAfter(h, then);
    program.insertBlockAfter(then, k);
    program.insertBlockAfter(k, e);
    program.insertBlockAfter(e, j);
    h->setLoopDepth(depth);
    k->loopDepth = depth;
    h->outermost = encl == nullptr ? 1 : 0;
    if (encl != nullptr) encl->innermost = 0;
}

}  // namespace

Block* removeEmptyStructure(IrProgram& program, Block* header, Block* end) {
    Block* pred = blockInFront(header);
    if (pred == nullptr || end->successorCount() != 1) return nullptr;
    Block* succ = end->successor(0);
    if (!succ->isSimple() && !succ->isExit()) return nullptr;
    forgetKeptInstructions(program, header, end);
    removeRegion(program, header, end);
    // The dominator tree skips the removed region too.
    pred->dominatorChildren()->removeAll(header);
    if (succ->immediateDominator == pred && !pred->dominatorChildren()->contains(succ))
        pred->addDominatorChild(succ);
    countTransform(&program, COUNT_EMPTY_STRUCTURE_REMOVED);
    if (mergePlainPair(pred, succ)) return pred;
    return succ;
}

bool mergeEqualIfs(IrProgram& program, IrContext& ctx) {
    const int32_t stamp = program.nextVisitStamp();
    PoolVector<IfHeaderBlock*> headers(ctx.memory(IR_POOL_PASS));
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->isIfHeader()) headers.push_back(static_cast<IfHeaderBlock*>(b));
    bool changed = false;
    PoolVector<Block*> between(ctx.memory(IR_POOL_PASS));
    for (IfHeaderBlock* n : headers) {
        if (n->visitStamp == stamp || !n->isSimpleDiamond()) continue;
        IfHeaderBlock* e = equalIfInFront(n, stamp, &between);
        if (e == nullptr) continue;
        const MergeStep step = mergeInto(program, e, n, between);
        if (step == MergeStep::END_PASS) break;
        if (step != MergeStep::MERGED) continue;
        e->visitStamp = stamp;
        countTransform(&program, COUNT_EQUAL_IFS_MERGED);
        changed = true;
    }
    return changed;
}

int32_t simplifyControlFlow(IrProgram& program, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_SIMPLIFY_CONTROL_FLOW)) return 0;
    int32_t result = 0;
    for (int sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        bool changed = false;
        for (Block* b = program.firstBlock(); b != nullptr;)
            b = simplifyAt(program, b, ctx, &changed);
        if (!changed) break;
        program.invalidateBlockOrders();
        // The option that orders by dependency depth also clears what a
        // sweep left dead.
        if (ctx.isOptionEnabled(OPTION_ORDER_BY_DEPENDENCY_DEPTH))
            result = removeDeadInstructions(program, ctx, false);
    }
    return result;
}

bool rewriteLoopBreaks(IrProgram& program, IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_REWRITE_LOOP_BREAKS)) return false;
    PoolVector<LoopHeaderBlock*> loops(ctx.memory(IR_POOL_PASS));
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (!b->isLoopHeader()) continue;
        auto* loop = static_cast<LoopHeaderBlock*>(b);
        if (loop->counterless && loop->breakCount > 1) loops.push_back(loop);
    }
    bool changed = false;
    for (LoopHeaderBlock* loop : loops) changed |= rewriteLoopBreaksOf(program, loop, ctx);
    return changed;
}

bool rewriteLoopBreaksOf(IrProgram& program, LoopHeaderBlock* loop, IrContext& ctx) {
    if (ctx.target != nullptr && (ctx.target->flags() & TARGET_FLAG_KEEP_LOOP_BREAKS) != 0)
        return false;
    if (loop == nullptr || !loop->counterless || loop->hasContinue || loop->breakCount < 2)
        return false;
    Block* loopFooter = loop->footer;
    if (loopFooter == nullptr || loop->postFooter == nullptr || loop->successorCount() != 2 ||
        loopFooter->predecessorCount() != 1)
        return false;
    Block* w = loopFooter->predecessor(0);
    if (!w->isSimple()) return false;

    // The body's top level, from its first block to the LOOP_FOOTER.
    PoolVector<BreakCandidate> candidates(ctx.memory(IR_POOL_PASS));
    for (Block* b = loop->successor(0);;) {
        if (b == loopFooter) break;
        if (b->isBreak() || b->isContinue() || b->isExit() || b->isSubrExit()) return false;
        BreakCandidate c;
        if (b->isIfHeader() && takeCandidate(program, loop, static_cast<IfHeaderBlock*>(b), &c))
            candidates.push_back(c);
        Block* end = structureEnd(b);
        if (end->successorCount() == 0) return false;
        b = end->successor(0);
    }
    if (candidates.size() < 2) return false;

    const int32_t flag = ctx.nextTemporaryNumber();
    for (size_t i = 0; i < candidates.size(); ++i) {
        collectBreakWord(program, candidates[i], flag, i == 0, ctx);
        rewireCandidate(program, candidates[i], w);
    }
    appendMergedTest(program, loop, flag, ctx);
    loop->breakCount = loop->breakCount - static_cast<int32_t>(candidates.size()) + 1;
    program.canonicalizeBlocks(loop, loop->postFooter);
    program.invalidateBlockOrders();
    countTransform(&program, COUNT_LOOP_BREAKS_MERGED);
    return true;
}

}  // namespace zel
