#include "compiler/simplify/Reassociation.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opt/Ssa.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint32_t WRITE_MASK_W_ONLY = 0x00010101u;
// Instructions that must stay where they are and as they are.
constexpr uint32_t UNMOVABLE_FLAGS = INSTR_SIDE_EFFECT;
// Flags of an instruction whose work is more than its value.
constexpr uint32_t NOT_MERGEABLE_FLAGS = INSTR_OUTPUT_WRITE | INSTR_SIDE_EFFECT | INSTR_KEEP;

bool isAddOrMultiply(const IrInstruction& instruction) {
    const uint32_t opcode = instruction.opcode();
    return opcode == OP_ADD_V || opcode == OP_MUL_V;
}

IrInstruction* innerOf(const OperandReference& r) { return r.user->operand(r.index).definition; }

// The definition continues a chain of `opcode`: same opcode, live, neither
// saturate nor output shift.
bool continuesChain(const IrInstruction* d, uint32_t opcode) {
    return d != nullptr && d->isLive() && d->opcode() == opcode && !hasSaturateOrShift(*d);
}

// The channels the instruction computes (write-mask byte 0).
ChannelFlags computedChannels(const IrInstruction& instruction) {
    return plainWrittenChannels(instruction.operand(0).selector);
}

bool anyUsedPosition(Swizzle s) { return usedPositionsMask(s) != WRITE_MASK_NONE; }

// The three leaves of a chain reference (Q, j) with inner operation N: N's
// two sources read through Q's source-j swizzle (for an add with Q's
// negate folded in), then Q's other source. Every swizzle is limited to the
// channels Q computes. False when a leaf has no definition or Q computes
// nothing.
bool chainLeaves(const OperandReference& r, ChainLeaf leaves[3]) {
    const IrInstruction& q = *r.user;
    const IrInstruction* n = innerOf(r);
    if (n == nullptr) return false;
    const ChannelFlags channels = computedChannels(q);
    if (channels == 0) return false;
    const IrOperand& outer = q.operand(r.index);
    const Swizzle through = restrictSwizzle(outer.selector, channels);
    const bool foldNegate = q.opcode() == OP_ADD_V && outer.negated();
    for (int k = 0; k < 2; ++k) {
        const IrOperand& source = n->operand(k + 1);
        leaves[k].definition = source.definition;
        leaves[k].negate = source.negated() != foldNegate;
        leaves[k].abs = source.absolute();
        leaves[k].swizzle = composeSwizzles(InnerSwizzle{source.selector}, OuterSwizzle{through});
    }
    const IrOperand& other = q.operand(3 - r.index);
    leaves[2].definition = other.definition;
    leaves[2].negate = other.negated();
    leaves[2].abs = other.absolute();
    leaves[2].swizzle = restrictSwizzle(other.selector, channels);
    for (int k = 0; k < 3; ++k)
        if (leaves[k].definition == nullptr || !anyUsedPosition(leaves[k].swizzle)) return false;
    return true;
}

// The two leaves of an inner operation taken alone: its sources with their
// own swizzles, limited to the channels it computes (a reader of the
// operation may rely on no other).
bool innerLeaves(const IrInstruction& inner, ChainLeaf leaves[2]) {
    const ChannelFlags channels = computedChannels(inner);
    for (int k = 0; k < 2; ++k) {
        const IrOperand& source = inner.operand(k + 1);
        leaves[k].definition = source.definition;
        leaves[k].negate = source.negated();
        leaves[k].abs = source.absolute();
        leaves[k].swizzle = restrictSwizzle(source.selector, channels);
        if (leaves[k].definition == nullptr) return false;
    }
    return true;
}

// The operations a chain reference may take part in: an add or multiply
// user whose inner operation continues its chain.
bool isChainReference(const OperandReference& r) {
    return r.user != nullptr && r.user->isLive() && isAddOrMultiply(*r.user) &&
           continuesChain(innerOf(r), r.user->opcode());
}

// Where an instruction goes: right after `after` in `block`.
struct Position {
    Block* block = nullptr;
    IrInstruction* after = nullptr;
};

// Whether the position comes before `instruction`: earlier in the same
// block, or in a block that dominates the instruction's block.
bool positionComesBefore(const Position& p, const IrInstruction& instruction) {
    if (p.block == nullptr || instruction.owner == nullptr) return false;
    if (p.block == instruction.owner) {
        for (const IrListNode* n = instruction.prev; n != nullptr; n = n->prev) {
            if (n == p.after) return true;
            if (IrInstruction::fromNode(n) == p.block->beginMarker()) return false;
        }
        return false;
    }
    return p.block->dominates(instruction.owner);
}

bool definesSourceOf(const IrInstruction& candidate, const IrInstruction& instruction) {
    for (int i = 1; i <= instruction.srcCount; ++i)
        if (instruction.operand(i).definition == &candidate) return true;
    return false;
}

// The start of `block` behind its phis.
Position startOf(Block* block) {
    IrInstruction* after = block->beginMarker();
    for (IrInstruction* i = block->firstInstruction(); i != block->endMarker() && i->isPhi();
         i = IrInstruction::fromNode(i->next))
        after = i;
    return Position{block, after};
}

// The position hoistAfterDefinitions gives the instruction; its own
// position when it does not move.
Position hoistPosition(IrInstruction& x) {
    const Position here{x.owner, x.prev != nullptr ? IrInstruction::fromNode(x.prev) : nullptr};
    if (x.owner == nullptr || x.isPhi() || x.opcode() == OP_EXPORT || x.srcCount == 0 ||
        (x.flags[0] & UNMOVABLE_FLAGS) != 0)
        return here;
    // Up the dominator tree to the first block holding a source definition.
    Block* h = nullptr;
    Block* below = nullptr;
    for (Block* b = x.owner; b != nullptr; below = b, b = b->immediateDominator) {
        bool holds = false;
        for (int i = 1; i <= x.srcCount && !holds; ++i) {
            const IrInstruction* d = x.operand(i).definition;
            holds = d != nullptr && d->owner == b;
        }
        if (holds) {
            h = b;
            break;
        }
    }
    if (h == nullptr) {
        h = x.owner;
        below = nullptr;
    }
    Position target;
    if (h->isLoopHeader() && below != nullptr) {
        // Not into the loop header itself: to the start of the block below
        // it on the way (the loop body, or past the loop).
        Block* into = below;
        if (below->isLoopFooter() || below->isPostLoopFooter()) {
            const PostLoopFooterBlock* post = static_cast<LoopHeaderBlock*>(h)->postFooter;
            if (post == nullptr || post->successorCount() == 0) return here;
            into = post->successor(0);
        }
        target = startOf(into);
    } else {
        target = Position{h, h->beginMarker()};
        for (IrListNode* n = h->endMarker()->prev; n != nullptr; n = n->prev) {
            IrInstruction* i = IrInstruction::fromNode(n);
            if (i == h->beginMarker()) break;
            if (i == &x) continue;
            if (definesSourceOf(*i, x) || i->isPhi() || (h->isEntry() && i->isDeclaration())) {
                target.after = i;
                break;
            }
        }
    }
    // Only upwards: the new place must come before the old one, so that the
    // instruction still comes before every reader.
    if (target.block == here.block && target.after == here.after) return here;
    if (!positionComesBefore(target, x)) return here;
    return target;
}

// Links every reader of `from` to `to` (use lists kept); the readers that
// are phis are added to `phis`.
void relinkReaders(IrInstruction& from, IrInstruction& to, IrPtrVector& phis, IrContext& ctx) {
    if (from.uses == nullptr) return;
    while (!from.uses->empty()) {
        IrInstruction* w = from.uses->get<IrInstruction>(0);
        bool linked = false;
        for (int n = 1; n <= w->srcCount; ++n) {
            if (w->operand(n).definition != &from) continue;
            if (w->hasPreviousValue() && n == w->srcCount)
                w->setPreviousValueOperand(&to, true, ctx);
            else
                w->setOperandDefinition(n, &to, true, ctx);
            linked = true;
        }
        if (!linked) {
            // A stale entry: the reader no longer reads `from`.
            from.uses->removeAt(0);
            from.dropUse();
            continue;
        }
        if (w->isPhi() && !phis.contains(w)) phis.push(w);
    }
}

// `duplicate`'s readers read `survivor`, which takes its needed flag; the
// duplicate goes.
void replaceWith(IrInstruction& duplicate, IrInstruction& survivor, IrPtrVector& phis,
                 IrContext& ctx) {
    relinkReaders(duplicate, survivor, phis, ctx);
    survivor.flags[0] |= duplicate.flags[0] & INSTR_NEEDED;
    if (duplicate.isUnused(*ctx.program)) duplicate.remove(ctx);
}

bool sameOperand(const IrOperand& a, const IrOperand& b) {
    return a.definition == b.definition && a.selector == b.selector && a.negated() == b.negated() &&
           a.absolute() == b.absolute();
}

// The donor's inner operation reaches the receiver's user: the sharing
// keeps the program in SSA form only then.
bool innerReaches(const OperandReference& donor, const OperandReference& receiver,
                  IrProgram& program) {
    const IrInstruction* inner = innerOf(donor);
    return inner != nullptr && comesBefore(*inner, *receiver.user, program);
}

// The definitions of a chain's three leaves, as chainLeaves takes them:
// the inner operation's two sources, then the user's other source.
struct LeafDefinitions {
    const IrInstruction* of[3];

    explicit LeafDefinitions(const OperandReference& r) {
        const IrInstruction& inner = *innerOf(r);
        of[0] = inner.operand(1).definition;
        of[1] = inner.operand(2).definition;
        of[2] = r.user->operand(3 - r.index).definition;
    }
    // How many of these leaves (by position) read a definition `other` has.
    int countIn(const LeafDefinitions& other) const {
        int n = 0;
        for (const IrInstruction* d : of)
            n += d != nullptr && (d == other.of[0] || d == other.of[1] || d == other.of[2]);
        return n;
    }
};

// Whether two chains may share an inner operation at all: every way of
// sharing matches two leaves of one chain (the inner operation's, or any
// two) with leaves of the other, so one of the two has two leaves on
// definitions of the other's. The leaf tests, which build and compare
// swizzles, run only for such pairs.
bool sharePairOfLeaves(const OperandReference& a, const OperandReference& b) {
    const LeafDefinitions leavesA(a);
    const LeafDefinitions leavesB(b);
    return leavesA.countIn(leavesB) >= 2 || leavesB.countIn(leavesA) >= 2;
}

void clearAddNegate(const OperandReference& r) {
    if (r.user->opcode() == OP_ADD_V) r.user->operand(r.index).setFlags(OPERAND_NEGATE, false);
}

}  // namespace

bool writeMasksCompatible(const IrInstruction& a, const IrInstruction& b, const IrContext& ctx) {
    if (!ctx.isOptionEnabled(OPTION_SPLIT_W)) return true;
    const bool aW = a.operand(0).selector == WRITE_MASK_W_ONLY;
    const bool bW = b.operand(0).selector == WRITE_MASK_W_ONLY;
    return aW == bW;
}

// Order and leaves ---------------------------------------------------------------------

bool comesBefore(const IrInstruction& a, const IrInstruction& b, IrProgram& program) {
    const Block* blockA = a.owner;
    const Block* blockB = b.owner;
    if (blockA == nullptr || blockB == nullptr || &a == &b) return false;
    if (blockA == blockB) {
        for (const IrListNode* n = b.prev; n != nullptr; n = n->prev) {
            const IrInstruction* i = IrInstruction::fromNode(n);
            if (i == &a) return true;
            if (i->category() == CATEGORY_BEGIN) return false;
        }
        return false;
    }
    program.dfsPreorder();
    for (const Block* d = blockB->immediateDominator; d != nullptr; d = d->immediateDominator)
        if (d == blockA) return true;
    return false;
}

bool leafMatches(const ChainLeaf& l, const ChainLeaf& r, bool compareAbs, bool compareNegate) {
    if (l.definition == nullptr || l.definition != r.definition) return false;
    if (compareAbs && l.abs != r.abs) return false;
    if (compareNegate && l.negate != r.negate) return false;
    return anyUsedPosition(r.swizzle) && swizzleMatchesWhereUsed(l.swizzle, r.swizzle);
}

bool leavesMatch(const ChainLeaf& a, const ChainLeaf& b, bool compareAbs, bool compareNegate) {
    return leafMatches(a, b, compareAbs, compareNegate) ||
           leafMatches(b, a, compareAbs, compareNegate);
}

bool isReplaceableOperand(const OperandReference& reference, const IrProgram& program) {
    const IrInstruction* inner = innerOf(reference);
    if (inner == nullptr || inner->hasPreviousValue()) return false;
    if (!inner->hasSingleUseNotKept(program) && !inner->isUnused(program)) return false;
    return !reference.user->operand(reference.index).absolute();
}

// Reassociation ------------------------------------------------------------------------

bool reassociateAddMulChain(IrInstruction& instruction, IrContext& ctx) {
    if (ctx.program == nullptr || !ctx.program->keepsUseLists()) return false;
    bool applied = false;
    for (int k = 1; k <= 2; ++k) {
        if (!instruction.isLive() || !isAddOrMultiply(instruction)) break;
        const OperandReference candidate{&instruction, k};
        if (!isChainReference(candidate)) continue;
        OperandReference partner;
        if (!findReassociationPartner(candidate, &partner, ctx)) continue;
        countTransform(ctx.program, COUNT_REASSOCIATED);
        if (applyReassociation(partner, candidate, ctx)) applied = true;
    }
    return applied;
}

bool findReassociationPartner(const OperandReference& candidate, OperandReference* partner,
                              IrContext& ctx) {
    IrProgram& program = *ctx.program;
    if (!program.keepsUseLists() || !isChainReference(candidate)) return false;
    IrInstruction& user = *candidate.user;
    IrInstruction* inner = innerOf(candidate);
    IrInstruction* shared[3] = {user.operand(3 - candidate.index).definition,
                                inner->operand(1).definition, inner->operand(2).definition};
    int sharedCount = 0;
    for (IrInstruction* v : shared)
        if (v != nullptr && !v->hasSingleUseNotKept(program)) ++sharedCount;
    if (sharedCount < 2) return false;
    const bool replaceableCandidate = isReplaceableOperand(candidate, program);
    const uint32_t opcode = user.opcode();
    for (IrInstruction* v : shared) {
        if (v == nullptr || v->uses == nullptr || v->isUnused(program) ||
            v->hasSingleUseNotKept(program))
            continue;
        for (uint32_t u = 0; u < v->uses->size(); ++u) {
            IrInstruction* other = v->uses->get<IrInstruction>(u);
            if (other == &user || other == inner || !other->isLive() || other->opcode() != opcode)
                continue;
            OperandReference p{other, 0};
            if (other->operand(1).definition == v) {
                IrInstruction* d = other->operand(2).definition;
                if (continuesChain(d, opcode) && comesBefore(*v, *d, program)) p.index = 2;
            } else if (other->operand(2).definition == v) {
                IrInstruction* d = other->operand(1).definition;
                if (continuesChain(d, opcode) && comesBefore(*v, *d, program)) p.index = 1;
            }
            if (p.index == 0 || !sharePairOfLeaves(candidate, p)) continue;
            const bool replaceablePartner = isReplaceableOperand(p, program);
            if ((replaceableCandidate &&
                 tryReassociateWithShared(p, candidate, ctx, false, false)) ||
                (replaceablePartner && tryReassociateWithShared(candidate, p, ctx, false, false)) ||
                (replaceableCandidate && replaceablePartner &&
                 tryReassociateBoth(candidate, p, ctx, false, false))) {
                *partner = p;
                return true;
            }
        }
    }
    return false;
}

bool applyReassociation(const OperandReference& partner, const OperandReference& candidate,
                        IrContext& ctx) {
    const IrProgram& program = *ctx.program;
    bool done = false;
    if (isReplaceableOperand(partner, program))
        done = tryReassociateWithShared(candidate, partner, ctx, true, true);
    if (!done && isReplaceableOperand(candidate, program))
        done = tryReassociateWithShared(partner, candidate, ctx, true, true);
    if (!done && isReplaceableOperand(partner, program) && isReplaceableOperand(candidate, program))
        done = tryReassociateBoth(partner, candidate, ctx, true, true);
    if (!done) return false;
    IrInstruction* inner = innerOf(partner);
    if (inner != nullptr && inner->isLive() && isAddOrMultiply(*inner))
        mergeEquivalentAddMul(*inner, ctx);
    return true;
}

bool tryReassociateWithShared(const OperandReference& kept, const OperandReference& rewritten,
                              IrContext& ctx, bool commit, bool share) {
    if (!isChainReference(kept) || !isChainReference(rewritten) ||
        kept.user->opcode() != rewritten.user->opcode())
        return false;
    IrInstruction* keptInner = innerOf(kept);
    IrInstruction* rewrittenInner = innerOf(rewritten);
    if (kept.user == rewrittenInner || rewritten.user == keptInner || keptInner == rewrittenInner)
        return false;
    ChainLeaf t[2];
    ChainLeaf l[3];
    if (!innerLeaves(*keptInner, t) || !chainLeaves(rewritten, l)) return false;
    const bool compareNegate = rewritten.user->opcode() == OP_ADD_V;
    int first = -1, second = -1, rest = -1;
    for (int u = 0; u < 3 && first < 0; ++u) {
        const int w = (u + 1) % 3;
        if (leafMatches(t[0], l[u], true, compareNegate) &&
            leafMatches(t[1], l[w], true, compareNegate)) {
            first = u;
            second = w;
        } else if (leafMatches(t[1], l[u], true, compareNegate) &&
                   leafMatches(t[0], l[w], true, compareNegate)) {
            first = w;
            second = u;
        }
        if (first >= 0) rest = (u + 2) % 3;
    }
    if (first < 0) return false;
    if (!commit) return true;
    rewriteInnerOperation(rewritten, l[first], l[second], l[rest], ctx);
    clearAddNegate(rewritten);
    hoistAfterDefinitions(*keptInner, ctx);
    // The rewrite alone keeps the chain's value; the sharing needs the kept
    // inner operation to come before the rewritten chain.
    if (!innerReaches(kept, rewritten, *ctx.program)) return false;
    if (share) shareInnerOperation(kept, rewritten, ctx);
    return true;
}

bool tryReassociateBoth(const OperandReference& a, const OperandReference& b, IrContext& ctx,
                        bool commit, bool share) {
    if (!isChainReference(a) || !isChainReference(b) || a.user->opcode() != b.user->opcode())
        return false;
    IrInstruction* innerA = innerOf(a);
    IrInstruction* innerB = innerOf(b);
    if (a.user == innerB || b.user == innerA || innerA == innerB) return false;
    ChainLeaf la[3];
    ChainLeaf lb[3];
    if (!chainLeaves(a, la) || !chainLeaves(b, lb)) return false;
    const bool compareNegate = a.user->opcode() == OP_ADD_V;
    // A pair matches when both leaves match in the same direction: the
    // donor's leaves then cover every channel the receiver reads.
    auto pairMatches = [&](const ChainLeaf& a0, const ChainLeaf& b0, const ChainLeaf& a1,
                           const ChainLeaf& b1, bool* donorA) {
        if (leafMatches(a0, b0, true, compareNegate) && leafMatches(a1, b1, true, compareNegate)) {
            *donorA = true;
            return true;
        }
        if (leafMatches(b0, a0, true, compareNegate) && leafMatches(b1, a1, true, compareNegate)) {
            *donorA = false;
            return true;
        }
        return false;
    };
    int u = 0, a0 = -1, a1 = -1;
    bool donorA = true;
    for (u = 0; u < 3 && a0 < 0; ++u) {
        const int u1 = (u + 1) % 3;
        for (int t = 0; t < 3; ++t) {
            const int t1 = (t + 1) % 3;
            if (pairMatches(la[t], lb[u], la[t1], lb[u1], &donorA)) {
                a0 = t;
                a1 = t1;
                break;
            }
            if (pairMatches(la[t1], lb[u], la[t], lb[u1], &donorA)) {
                a0 = t1;
                a1 = t;
                break;
            }
        }
    }
    if (a0 < 0) return false;
    if (!commit) return true;
    --u;
    rewriteInnerOperation(b, lb[u], lb[(u + 1) % 3], lb[(u + 2) % 3], ctx);
    clearAddNegate(b);
    hoistAfterDefinitions(*innerB, ctx);
    rewriteInnerOperation(a, la[a0], la[a1], la[3 - a0 - a1], ctx);
    clearAddNegate(a);
    hoistAfterDefinitions(*innerA, ctx);
    const OperandReference& donor = donorA ? a : b;
    const OperandReference& receiver = donorA ? b : a;
    if (!innerReaches(donor, receiver, *ctx.program)) return false;
    if (share) shareInnerOperation(donor, receiver, ctx);
    return true;
}

void rewriteInnerOperation(const OperandReference& reference, const ChainLeaf& x,
                           const ChainLeaf& y, const ChainLeaf& z, IrContext& ctx) {
    IrInstruction& user = *reference.user;
    IrInstruction& inner = *innerOf(reference);
    setSourceOperand(inner, 1, x.definition, x.swizzle, x.abs, x.negate, ctx);
    setSourceOperand(inner, 2, y.definition, y.swizzle, y.abs, y.negate, ctx);
    setSourceOperand(user, 3 - reference.index, z.definition, z.swizzle, z.abs, z.negate, ctx);
    inner.operand(0).selector = usedPositionsMask(fillUnusedSwizzle(x.swizzle, y.swizzle));
    user.operand(reference.index).selector = identitySwizzleForMask(user.operand(0).selector);
}

void shareInnerOperation(const OperandReference& donor, const OperandReference& receiver,
                         IrContext& ctx) {
    IrInstruction* former = innerOf(receiver);
    IrInstruction* shared = innerOf(donor);
    if (former == nullptr || shared == nullptr || former == shared) return;
    if (former->opcode() == OP_MUL_V) {
        // x * y and -x * y differ in sign: the operand carries the
        // difference.
        const bool formerEqual = former->operand(1).negated() == former->operand(2).negated();
        const bool sharedEqual = shared->operand(1).negated() == shared->operand(2).negated();
        if (formerEqual != sharedEqual) {
            IrOperand& o = receiver.user->operand(receiver.index);
            o.setFlags(OPERAND_NEGATE, !o.negated());
        }
    }
    relinkSource(*receiver.user, receiver.index, shared, ctx);
    releaseIfUnused(former, ctx);
}

// Merging equivalent operations -------------------------------------------------------

bool mergeEquivalentAddMul(IrInstruction& instruction, IrContext& ctx) {
    if (ctx.program == nullptr || !ctx.program->keepsUseLists()) return false;
    const IrProgram& program = *ctx.program;
    if (!instruction.isLive() || !isAddOrMultiply(instruction)) return false;
    IrInstruction* d1 = instruction.operand(1).definition;
    IrInstruction* d2 = instruction.operand(2).definition;
    if (d1 == nullptr || d2 == nullptr || d1->uses == nullptr) return false;
    if (d1->hasSingleUseNotKept(program) || d1->isUnused(program) ||
        d2->hasSingleUseNotKept(program) || d2->isUnused(program))
        return false;
    IrPtrVector* found = IrPtrVector::create(ctx, IR_POOL_PASS);
    for (uint32_t k = d1->uses->size(); k-- > 0;) {
        IrInstruction* u = d1->uses->get<IrInstruction>(k);
        if (u == &instruction || !u->isLive() || u->opcode() != instruction.opcode() ||
            found->contains(u))
            continue;
        const IrInstruction* u1 = u->operand(1).definition;
        const IrInstruction* u2 = u->operand(2).definition;
        if ((u1 == d1 && u2 == d2) || (u1 == d2 && u2 == d1)) found->push(u);
    }
    bool merged = false;
    for (uint32_t k = found->size(); k-- > 0;) {
        IrInstruction* u = found->get<IrInstruction>(k);
        if (u->isLive() && instruction.isLive() && mergeIntoEquivalent(instruction, *u, ctx))
            merged = true;
    }
    return merged;
}

bool mergeIntoEquivalent(IrInstruction& survivor, IrInstruction& duplicate, IrContext& ctx) {
    IrProgram& program = *ctx.program;
    if (!program.keepsUseLists() || &survivor == &duplicate || !survivor.isLive() ||
        !duplicate.isLive())
        return false;
    IrInstruction& i = survivor;
    IrInstruction& u = duplicate;
    if (i.opcode() != u.opcode() || i.operand(0).selector != u.operand(0).selector ||
        i.operand(0).kind != u.operand(0).kind || i.saturate != u.saturate ||
        i.outputShift != u.outputShift || i.srcCount != u.srcCount || i.srcCount < 2 ||
        i.hasPreviousValue() != u.hasPreviousValue() || (u.flags[0] & NOT_MERGEABLE_FLAGS) != 0)
        return false;
    for (int n = 3; n <= i.srcCount; ++n)
        if (!sameOperand(i.operand(n), u.operand(n))) return false;
    const bool direct =
        sameOperand(i.operand(1), u.operand(1)) && sameOperand(i.operand(2), u.operand(2));
    const bool crossed =
        sameOperand(i.operand(1), u.operand(2)) && sameOperand(i.operand(2), u.operand(1));
    if (!direct && !crossed) return false;
    // A value defined in a loop header: both inside the loop or both after
    // it.
    for (int n = 1; n <= 2; ++n) {
        const IrInstruction* d = i.operand(n).definition;
        if (d == nullptr || d->owner == nullptr || !d->owner->isLoopHeader()) continue;
        const Block* post = static_cast<const LoopHeaderBlock*>(d->owner)->postFooter;
        if (post == nullptr || i.owner == nullptr || u.owner == nullptr) return false;
        if (post->dominates(i.owner) != post->dominates(u.owner)) return false;
    }
    // The survivor, where the hoisting puts it, must come before the
    // duplicate and so before all of its readers.
    if (!positionComesBefore(hoistPosition(i), u)) return false;
    IrPtrVector* phis = IrPtrVector::create(ctx, IR_POOL_PASS);
    replaceWith(u, i, *phis, ctx);
    countTransform(&program, COUNT_EQUIVALENT_MERGED);
    while (!phis->empty()) {
        IrInstruction* phi = static_cast<IrInstruction*>(phis->popBack());
        if (!phi->isLive()) continue;
        IrInstruction* sole = soleOtherDefinition(*phi);
        if (sole == nullptr) continue;
        replaceWith(*phi, *sole, *phis, ctx);
    }
    hoistAfterDefinitions(i, ctx);
    return true;
}

bool hoistAfterDefinitions(IrInstruction& instruction, IrContext& ctx) {
    (void)ctx;
    const Position target = hoistPosition(instruction);
    if (target.block == instruction.owner &&
        (target.after == nullptr || target.after->next == &instruction ||
         target.after == &instruction))
        return false;
    instruction.unlink();
    target.block->insertInstructionAfter(target.after, &instruction);
    instruction.flags[0] |= INSTR_LIVE;
    return true;
}

}  // namespace zel
