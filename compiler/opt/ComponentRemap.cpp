#include "compiler/opt/ComponentRemap.h"

#include "compiler/ir/Block.h"
#include "compiler/ir/InstructionWalk.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/FloatWords.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint32_t W = 3;
// The float word -0.0: the one constant c with b + c = b for every b,
// signed zeros included.
constexpr uint32_t NEGATIVE_ZERO = 0x80000000u;

// 4-bit channel sets (bit c = channel c) of masks, swizzles and scratch
// words.
uint32_t writtenSet(WriteMask mask) {
    uint32_t set = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(mask, c) != MASK_SKIPPED) set |= 1u << c;
    return set;
}
bool isPlainMask(WriteMask mask) {
    for (uint32_t c = 0; c < 4; ++c) {
        const uint8_t b = selectorByte(mask, c);
        if (b != MASK_WRITTEN && b != MASK_SKIPPED) return false;
    }
    return true;
}
WriteMask maskOfSet(uint32_t set) {
    WriteMask mask = WRITE_MASK_NONE;
    for (uint32_t c = 0; c < 4; ++c)
        if ((set >> c) & 1) mask = withSelectorByte(mask, c, MASK_WRITTEN);
    return mask;
}
uint32_t selectedSet(Swizzle swizzle) {
    uint32_t set = 0;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t b = selectorByte(swizzle, p);
        if (b < 4) set |= 1u << b;
    }
    return set;
}
uint32_t usedSet(const IrInstruction& instruction) {
    uint32_t set = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if (selectorByte(instruction.usedComponents, c) != 0) set |= 1u << c;
    return set;
}
uint32_t usedWordOfSet(uint32_t set) {
    uint32_t word = 0;
    for (uint32_t c = 0; c < 4; ++c)
        if ((set >> c) & 1) word = withSelectorByte(word, c, 1);
    return word;
}
int channelCount(uint32_t set) {
    int n = 0;
    for (uint32_t c = 0; c < 4; ++c) n += static_cast<int>((set >> c) & 1);
    return n;
}
int lowestChannel(uint32_t set) {
    for (int c = 0; c < 4; ++c)
        if ((set >> c) & 1) return c;
    return -1;
}

// Sources that take part in the computation: every source but the
// previous-value operand.
int computedSourceCount(const IrInstruction& instruction) {
    return instruction.hasPreviousValue() ? instruction.srcCount - 1 : instruction.srcCount;
}

// Two operands name the same value: one definition, or (without one) one
// register.
bool sameValue(const IrOperand& a, const IrOperand& b) {
    if (a.definition != b.definition) return false;
    return a.definition != nullptr || (a.kind == b.kind && a.number == b.number && a.reg == b.reg);
}
bool sameModifiers(const IrOperand& a, const IrOperand& b) {
    return a.negated() == b.negated() && a.absolute() == b.absolute();
}

// The distinct readers of an instruction, copied into a pass-pool vector:
// relinking edits the use list.
IrPtrVector* copyReaders(const IrInstruction& instruction, IrContext& ctx) {
    IrPtrVector* out = IrPtrVector::create(ctx, IR_POOL_PASS, 4);
    if (instruction.uses == nullptr) return out;
    for (uint32_t k = 0; k < instruction.uses->size(); ++k) {
        IrInstruction* r = instruction.uses->get<IrInstruction>(k);
        if (!out->contains(r)) out->push(r);
    }
    return out;
}

bool hasPhiReader(const IrInstruction& instruction) {
    if (instruction.uses == nullptr) return false;
    for (uint32_t k = 0; k < instruction.uses->size(); ++k)
        if (instruction.uses->get<IrInstruction>(k)->isPhi()) return true;
    return false;
}

// Moving w -------------------------------------------------------------------

// One 32-bit word per instruction id: byte c for channel c of that
// instruction's result, bit 0 = the channel is read, bits 2-7 = the channel
// it is moved to (3: w stays w).
class RemapRecord {
public:
    RemapRecord(IrContext& ctx) : count_(ctx.instructionCounter) {
        words_ = static_cast<uint32_t*>(
            ctx.alloc(IR_POOL_PASS, sizeof(uint32_t) * static_cast<size_t>(count_ + 1)));
    }
    bool covers(const IrInstruction& in) const { return in.id >= 0 && in.id < count_; }
    uint8_t entry(const IrInstruction& in, uint32_t c) const {
        return covers(in) ? selectorByte(words_[in.id], c) : 0;
    }
    void setEntry(const IrInstruction& in, uint32_t c, uint8_t value) {
        if (covers(in)) words_[in.id] = withSelectorByte(words_[in.id], c, value);
    }
    static bool isRead(uint8_t e) { return (e & 1) != 0; }
    static uint32_t target(uint8_t e) { return e >> 2; }
    static uint8_t readAt(uint32_t target) { return static_cast<uint8_t>((target << 2) | 1); }
    // The channel w moves to, or -1 when w stays (or is not read).
    int movedW(const IrInstruction& in) const {
        const uint8_t e = entry(in, W);
        return isRead(e) && target(e) != W ? static_cast<int>(target(e)) : -1;
    }

private:
    uint32_t* words_;
    int32_t count_;
};

// Whether an instruction may have its w result moved: a computation of
// per-channel sources (or one replicating its result) that is not a
// scalar-unit instruction, writes no output register and touches no
// memory.
bool canMoveW(const IrInstruction& in, const IrContext& ctx) {
    if (!in.isLive() || !in.isComputation() || in.dstCount == 0) return false;
    if ((in.flags[0] & INSTR_OUTPUT_WRITE) != 0 || in.isFetchOrMemoryOperation() ||
        in.descriptor->isLdsOperation() || isScalarUnitInstruction(ctx, in))
        return false;
    if (in.descriptor->usageClass != 0 && !opcodeHasPropertyBit7(in.opcode(), ctx)) return false;
    // A phi's selection stays as it is: no result a phi reads moves.
    if (hasPhiReader(in)) return false;
    return ctx.target == nullptr || ctx.target->isComponentRemapAllowed(in);
}

// The free set of one chain member: not written by it, selected by none of
// its readers, and the channel its w already moves to when it moves.
uint32_t narrowThroughMember(const IrInstruction& member, uint32_t freeSet,
                             const RemapRecord& record) {
    freeSet &= ~writtenSet(member.operand(0).selector);
    const int moved = record.movedW(member);
    if (moved >= 0) freeSet &= 1u << moved;
    return freeSet == 0 ? 0 : freeChannelsAfterReaders(member, freeSet);
}

// Source j of `reader` reads `d`: notes the channels read and, when w can
// move, where to.
void recordRead(const IrInstruction& reader, int j, IrInstruction& d, RemapRecord& record,
                const IrContext& ctx) {
    if (!record.covers(d) || (d.flags[0] & INSTR_PARTIAL_WRITE_CONTINUED) != 0) return;
    if (!canMoveW(d, ctx)) return;
    const Swizzle swizzle = reader.operand(j).selector;
    uint32_t freeSet = 0xF & ~writtenSet(d.operand(0).selector);
    uint32_t read = 0;
    uint32_t earlier = 0;
    bool wRead = false;
    bool otherRead = false;
    bool conflict = false;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t f = selectorByte(swizzle, p);
        if (f > W) continue;
        read |= 1u << f;
        if (f == W) {
            wRead = true;
            const uint8_t e = record.entry(d, W);
            if (RemapRecord::isRead(e) && RemapRecord::target(e) != W)
                earlier |= 1u << RemapRecord::target(e);
            else
                record.setEntry(d, W, RemapRecord::readAt(W));
            continue;
        }
        otherRead = true;
        // The channel already holds the moved w.
        if (record.movedW(d) == static_cast<int>(f)) conflict = true;
    }
    for (uint32_t f = 0; f < W; ++f)
        if ((read >> f) & 1) record.setEntry(d, f, RemapRecord::readAt(f));
    freeSet &= ~read;
    if (conflict) {
        record.setEntry(d, W, RemapRecord::readAt(W));
        return;
    }
    if (freeSet == 0 || !otherRead || !wRead) return;
    if (earlier != 0) {
        freeSet &= earlier;
        if (freeSet == 0) return;
    }
    freeSet = freeChannelsAfterReaders(d, freeSet);
    // Without its own w the value passes w on from its partial-write chain:
    // every member up to the one that writes w moves with it.
    const bool ownW = selectorByte(d.operand(0).selector, W) != MASK_SKIPPED;
    for (IrInstruction* m = ownW ? nullptr : d.previousValueDefinition();
         m != nullptr && freeSet != 0; m = m->previousValueDefinition()) {
        if (!canMoveW(*m, ctx) || !record.covers(*m)) {
            freeSet = 0;
            break;
        }
        freeSet = narrowThroughMember(*m, freeSet, record);
        if (selectorByte(m->operand(0).selector, W) != MASK_SKIPPED) break;
    }
    freeSet &= 0x7;
    if (freeSet == 0) return;
    const uint32_t g = static_cast<uint32_t>(lowestChannel(freeSet));
    for (IrInstruction* m = ownW ? nullptr : d.previousValueDefinition(); m != nullptr;
         m = m->previousValueDefinition()) {
        record.setEntry(*m, W, RemapRecord::readAt(g));
        record.setEntry(*m, g, RemapRecord::readAt(g));
        if (selectorByte(m->operand(0).selector, W) != MASK_SKIPPED) break;
    }
    record.setEntry(d, W, RemapRecord::readAt(g));
    record.setEntry(d, g, RemapRecord::readAt(g));
}

// The instruction computes (or passes on) in channel g what it had in w.
void moveW(IrInstruction& n, uint32_t g, const IrContext& ctx) {
    IrOperand& destination = n.operand(0);
    const uint8_t wByte = selectorByte(destination.selector, W);
    if (wByte != MASK_SKIPPED) {
        destination.selector =
            withSelectorByte(withSelectorByte(destination.selector, g, wByte), W, MASK_SKIPPED);
        if (!opcodeHasPropertyBit7(n.opcode(), ctx))
            for (int i = 1; i <= computedSourceCount(n); ++i) {
                IrOperand& s = n.operand(i);
                s.selector =
                    withSelectorByte(withSelectorByte(s.selector, g, selectorByte(s.selector, W)),
                                     W, SWIZZLE_UNUSED);
            }
        if (n.hasPreviousValue()) {
            IrOperand& p = n.operand(n.srcCount);
            p.selector = withSelectorByte(p.selector, g, SWIZZLE_UNUSED);
        }
    } else if (n.hasPreviousValue()) {
        // w came through the previous value: it comes through at g now.
        IrOperand& p = n.operand(n.srcCount);
        p.selector = withSelectorByte(withSelectorByte(p.selector, g, selectorByte(p.selector, W)),
                                      W, SWIZZLE_UNUSED);
    }
    uint32_t used = usedSet(n);
    if ((used >> W) & 1) used = (used & ~(1u << W)) | (1u << g);
    n.usedComponents = usedWordOfSet(used);
}

// ADD and move ----------------------------------------------------------------

// The constant that, read through `a`'s modifiers, gives -0.0; false when
// none does (abs alone makes every zero +0.0).
bool neutralConstantFor(const IrOperand& a, uint32_t* word) {
    if (a.negated()) {
        *word = FLOAT_ZERO;
        return true;
    }
    if (a.absolute()) return false;
    *word = NEGATIVE_ZERO;
    return true;
}

// The partial-write pairing of two ADDs -----------------------------------------

// The definition an operand reads, seen through a MIX to its first source.
const IrInstruction* throughMix(const IrOperand& operand) {
    const IrInstruction* d = operand.definition;
    if (d != nullptr && d->category() == CATEGORY_MIX) d = d->operand(1).definition;
    return d;
}
bool isLiteralOrInput(const IrInstruction* d) {
    return d != nullptr &&
           (d->isLiteralDeclaration() || d->category() == CATEGORY_INTERPOLATED_INPUT);
}

// Whether `in` stands strictly between `first` and `second` of one block.
bool isBetween(const IrInstruction* in, const IrInstruction& first, const IrInstruction& second) {
    if (in == nullptr || in->owner != first.owner) return false;
    for (const IrListNode* n = first.next; n != nullptr && n != &second; n = n->next)
        if (n == in) return true;
    return false;
}

// The shared operand of H and N (equal value, equal negate and abs), tried
// 1-1, N2-H1, H2-N1, 2-2; false when they share none.
bool findSharedOperand(const IrInstruction& h, const IrInstruction& n, int* hs, int* ns) {
    static constexpr int TRIALS[4][2] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}};
    for (const auto& t : TRIALS) {
        const IrOperand& a = h.operand(t[0]);
        const IrOperand& b = n.operand(t[1]);
        if (sameValue(a, b) && sameModifiers(a, b)) {
            *hs = t[0];
            *ns = t[1];
            return true;
        }
    }
    return false;
}

class AddPairing {
public:
    AddPairing(IrProgram& program, IrContext& ctx) : program_(program), ctx_(ctx) {}

    void run(Block& block) {
        collectCandidates(block);
        for (uint32_t i = 0; i < candidates_->size(); ++i) {
            IrInstruction* h = candidates_->get<IrInstruction>(i);
            if (h == nullptr) continue;
            const uint32_t g = readSets_->wordAt(i);
            for (uint32_t j = i + 1; j < candidates_->size(); ++j) {
                IrInstruction* n = candidates_->get<IrInstruction>(j);
                if (n == nullptr) break;
                const uint32_t u = readSets_->wordAt(j);
                int hs = 0;
                int ns = 0;
                if (channelCount(g) + channelCount(u) > 4 || !findSharedOperand(*h, *n, &hs, &ns))
                    continue;
                if (canPair(*h, hs, *n, ns, u)) {
                    merge(*h, *n, ns, g, u);
                    candidates_->set(j, nullptr);
                }
                break;
            }
        }
    }

private:
    void collectCandidates(Block& block) {
        if (candidates_ == nullptr) {
            candidates_ = IrPtrVector::create(ctx_, IR_POOL_PASS, 16);
            readSets_ = IrPtrVector::create(ctx_, IR_POOL_PASS, 16);
        }
        candidates_->clear();
        readSets_->clear();
        const bool splitW = ctx_.isOptionEnabled(OPTION_SPLIT_W);
        IrInstruction* end = block.endMarker();
        for (IrInstruction* in = block.firstInstruction(); in != nullptr && in != end;) {
            if (!in->isLive() || in->opcode() != OP_ADD_V) {
                in = IrInstruction::fromNode(in->next);
                continue;
            }
            const bool pairable = combineAddMove(*in, program_, ctx_);
            // The merge may have taken the following move out: step on from
            // the ADD as it stands now.
            IrInstruction* next = IrInstruction::fromNode(in->next);
            const WriteMask mask = in->operand(0).selector;
            const bool excluded =
                splitW ? (mask == WRITE_MASK_W || mask == 0x01000000u) : mask == WRITE_MASK_ALL;
            if (pairable && writtenSet(mask) != 0 && !excluded) {
                if (readsCandidate(*in)) {
                    candidates_->push(nullptr);
                    readSets_->pushWord(0);
                }
                const uint32_t set = readComponentSet(*in);
                if (set != 0) {
                    candidates_->push(in);
                    readSets_->pushWord(set);
                }
            }
            in = next;
        }
    }

    bool readsCandidate(const IrInstruction& in) const {
        for (int i = 1; i <= 2 && i <= in.srcCount; ++i) {
            const IrInstruction* d = in.operand(i).definition;
            if (d != nullptr && candidates_->contains(d)) return true;
        }
        return false;
    }

    // N can move right behind H and take it as its previous value.
    bool canPair(const IrInstruction& h, int hs, const IrInstruction& n, int ns, uint32_t u) const {
        if (n.hasPreviousValue() || n.srcCount != 2 || computedSourceCount(h) != 2) return false;
        const WriteMask nMask = n.operand(0).selector;
        if (!isPlainMask(nMask) || !isPlainMask(h.operand(0).selector)) return false;
        // Every component N's readers select is one N computes.
        if ((writtenSet(nMask) & u) != u) return false;
        if (!isLiteralOrInput(throughMix(h.operand(3 - hs))) &&
            !isLiteralOrInput(throughMix(n.operand(3 - ns))))
            return false;
        if (!isOnlyMixesBetween(h, n)) return false;
        // A MIX between them that N reads moves along, in front of N; what
        // it reads must already be there.
        const IrInstruction* r = n.operand(3 - ns).definition;
        if (isBetween(r, h, n)) {
            for (int i = 1; i <= r->srcCount; ++i)
                if (isBetween(r->operand(i).definition, h, n)) return false;
        }
        return true;
    }

    // Chains N behind H as one partial-write pair: N's components move to
    // the channels H leaves free (`g`: H's read channels, `u`: N's), N
    // takes H as its previous value, and N's readers follow the new
    // channels. When a component of N lands on w and N's w is not written,
    // a copy V writes w after N and H's readers read V.
    void merge(IrInstruction& h, IrInstruction& n, int ns, uint32_t g, uint32_t u);

    // Where merge puts N's components.
    struct MergePlan {
        uint32_t remap[4] = {0, 1, 2, 3};  // N's component k goes to channel remap[k]
        uint32_t written = 0;              // the channels N's components go to
        int kToW = -1;                     // the component of N that goes to w, if any
        bool splitW = false;               // that component goes to a copy V
        uint32_t nWritten = 0;             // the channels N itself writes
    };
    static MergePlan planMerge(const IrInstruction& n, uint32_t g, uint32_t u);
    // Orders H, the MIX N reads (when it stood between them), then N;
    // answers that operand's definition.
    static IrInstruction* placeAfter(IrInstruction& h, IrInstruction& n, int ns);
    IrInstruction* makeWCopy(IrInstruction& n, const MergePlan& plan, const Swizzle oldSwizzles[3]);
    // N: its components at their new channels, H's components passed
    // through where H has them.
    void rewriteSecond(IrInstruction& h, IrInstruction& n, const MergePlan& plan,
                       const Swizzle oldSwizzles[3], uint32_t g, uint32_t u);
    // V takes N as its previous value, passing the other channels through.
    void chainWCopy(IrInstruction& n, IrInstruction& v, const MergePlan& plan, uint32_t g);
    void redirectReaders(IrInstruction& h, IrInstruction& n, IrInstruction* v,
                         const IrInstruction* r, const MergePlan& plan);

    IrProgram& program_;
    IrContext& ctx_;
    IrPtrVector* candidates_ = nullptr;
    IrPtrVector* readSets_ = nullptr;
};

}  // namespace

// Queries -------------------------------------------------------------------------

uint32_t freeChannelsAfterReaders(const IrInstruction& instruction, uint32_t freeSet) {
    if (instruction.uses == nullptr) return 0;
    for (uint32_t k = 0; k < instruction.uses->size() && freeSet != 0; ++k) {
        const IrInstruction* r = instruction.uses->get<IrInstruction>(k);
        for (int i = 1; i <= r->srcCount; ++i)
            if (r->operand(i).definition == &instruction)
                freeSet &= ~selectedSet(r->operand(i).selector);
    }
    return freeSet;
}

uint32_t readComponentSet(const IrInstruction& instruction) {
    if (instruction.uses == nullptr) return 0;
    uint32_t set = 0;
    for (uint32_t k = 0; k < instruction.uses->size(); ++k) {
        const IrInstruction* r = instruction.uses->get<IrInstruction>(k);
        if (r->isPhi()) return 0;
        for (int i = 1; i <= r->srcCount; ++i)
            if (r->operand(i).definition == &instruction)
                set |= selectedSet(r->operand(i).selector);
    }
    return set;
}

bool isOnlyMixesBetween(const IrInstruction& first, const IrInstruction& second) {
    if (first.owner != second.owner || first.owner == nullptr) return false;
    for (const IrListNode* node = second.prev; node != nullptr; node = node->prev) {
        if (node == &first) return true;
        const IrInstruction* in = IrInstruction::fromNode(node);
        if (in == first.owner->beginMarker()) return false;
        if (in->isLive() && in->category() != CATEGORY_MIX) return false;
    }
    return false;
}

// Moving w ------------------------------------------------------------------------

void remapUsedComponents(IrProgram& program, IrContext& ctx) {
    if (!program.isLinked() || !program.keepsUseLists()) return;
    RemapRecord record(ctx);
    // Recording: every reader's selection of every computation it reads.
    forEachLiveInstruction(program, [&](IrInstruction& reader) {
        if (reader.isPhi()) return;
        int count = reader.fixedSourceCount();
        if (count > computedSourceCount(reader)) count = computedSourceCount(reader);
        for (int j = 1; j <= count; ++j)
            if (IrInstruction* d = reader.operand(j).definition)
                recordRead(reader, j, *d, record, ctx);
    });
    // Rewriting: each moved result, then every selection of a moved w.
    forEachLiveInstruction(program, [&](IrInstruction& n) {
        const int g = record.movedW(n);
        if (g >= 0) moveW(n, static_cast<uint32_t>(g), ctx);
    });
    forEachLiveInstruction(program, [&](IrInstruction& reader) {
        for (int i = 1; i <= reader.srcCount; ++i) {
            IrOperand& s = reader.operand(i);
            const int g = s.definition != nullptr ? record.movedW(*s.definition) : -1;
            if (g < 0) continue;
            for (uint32_t p = 0; p < 4; ++p)
                if (selectorByte(s.selector, p) == W)
                    s.selector = withSelectorByte(s.selector, p, static_cast<uint8_t>(g));
        }
    });
}

// ADD and move ----------------------------------------------------------------------

namespace {

// How an ADD and its partner move stand: the ADD's operand the move also
// reads (`shared`) and the other one (`a`, read through a MIX with the
// neutral `constant`), and the channel sets each writes.
struct AddMoveChannels {
    int shared = 0;
    int a = 0;
    IrInstruction* aDefinition = nullptr;
    uint32_t constant = 0;
    uint32_t xSet = 0;
    uint32_t mSet = 0;
    uint32_t unionSet = 0;
};

// Whether M is a plain move of the operand the ADD X shares, with the same
// modifiers, saturate and output shift, writing channels X does not.
bool matchAddMove(const IrInstruction& x, const IrInstruction* m, AddMoveChannels* out) {
    if (m == nullptr || !m->isLive() || m->category() != CATEGORY_MOVE || m->dstCount == 0 ||
        computedSourceCount(*m) != 1 || (m->flags[0] & INSTR_OUTPUT_WRITE) != 0 ||
        computedSourceCount(x) != 2)
        return false;
    int shared = 0;
    for (int i = 1; i <= 2 && shared == 0; ++i)
        if (sameValue(x.operand(i), m->operand(1))) shared = i;
    if (shared == 0 || !sameModifiers(x.operand(shared), m->operand(1))) return false;
    if (x.saturate != m->saturate || x.outputShift != m->outputShift) return false;
    const WriteMask xMask = x.operand(0).selector;
    const WriteMask mMask = m->operand(0).selector;
    if (!isPlainMask(xMask) || !isPlainMask(mMask)) return false;
    const uint32_t xSet = writtenSet(xMask);
    const uint32_t mSet = writtenSet(mMask);
    if ((xSet & mSet) != 0 || xSet == 0 || mSet == 0) return false;
    const int a = 3 - shared;
    IrInstruction* aDefinition = x.operand(a).definition;
    uint32_t constant = 0;
    // The MIX reads a value (not a bare register), and the constant must
    // leave b, -0.0 included, as it is.
    if (aDefinition == nullptr || !neutralConstantFor(x.operand(a), &constant)) return false;
    *out = {shared, a, aDefinition, constant, xSet, mSet, xSet | mSet};
    return true;
}

// The previous value the merged ADD keeps, worked out before anything
// changes. An ADD that continues M (`continuesMove`) passes on what the
// move passes on: a channel outside both masks that selects one the move
// computes would be lost. When M continues the ADD, M's readers will read
// the ADD: the move must pass the ADD's channels through where they are,
// and nothing of them elsewhere. False when the merge would lose a channel.
bool keptPreviousValue(const IrInstruction& x, const IrInstruction& m, bool continuesMove,
                       const AddMoveChannels& ch, IrInstruction** keptPrevious,
                       Swizzle* keptSwizzle) {
    *keptPrevious = nullptr;
    *keptSwizzle = SWIZZLE_NONE;
    if (continuesMove) {
        const Swizzle xs = x.operand(x.srcCount).selector;
        const Swizzle ms = m.hasPreviousValue() ? m.operand(m.srcCount).selector : SWIZZLE_NONE;
        for (uint32_t c = 0; c < 4; ++c) {
            if ((ch.unionSet >> c) & 1) continue;
            const uint8_t k = selectorByte(xs, c);
            if (k > W) continue;
            if ((ch.mSet >> k) & 1) return false;
            *keptSwizzle = withSelectorByte(*keptSwizzle, c, selectorByte(ms, k));
        }
        if (*keptSwizzle != SWIZZLE_NONE) *keptPrevious = m.previousValueDefinition();
        return true;
    }
    const Swizzle ms = m.operand(m.srcCount).selector;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint8_t k = selectorByte(ms, c);
        if ((ch.xSet >> c) & 1) {
            if (k != c) return false;
        } else if (((ch.unionSet >> c) & 1) == 0 && k <= W && ((ch.xSet >> k) & 1) != 0) {
            return false;
        }
    }
    return true;
}

// The merged ADD: a on its own channels, the constant on the move's, and
// the move's selection of b there.
void mergeMoveIntoAdd(IrInstruction& x, const IrInstruction& m, const AddMoveChannels& ch,
                      IrContext& ctx) {
    IrInstruction* mix =
        createMixInstruction(2, maskOfSet(ch.unionSet), *ch.aDefinition, ctx, ch.constant);
    IrOperand& aOperand = x.operand(ch.a);
    IrOperand& mixValue = mix->operand(1);
    IrOperand& mixConstant = mix->operand(2);
    Swizzle aSwizzle = SWIZZLE_NONE;
    for (uint32_t c = 0; c < 4; ++c) {
        if ((ch.xSet >> c) & 1) {
            mixValue.selector =
                withSelectorByte(mixValue.selector, c, selectorByte(aOperand.selector, c));
        } else if ((ch.mSet >> c) & 1) {
            mixConstant.selector = withSelectorByte(mixConstant.selector, c, 0);
        }
        if ((ch.unionSet >> c) & 1)
            aSwizzle = withSelectorByte(aSwizzle, c, static_cast<uint8_t>(c));
    }
    mix->usedComponents = usedWordOfSet(ch.unionSet);
    x.owner->insertInstructionBefore(&x, mix);
    x.setOperandDefinition(ch.a, mix, true, ctx);
    mix->dropUse();  // createMixInstruction counted this use already
    aOperand.kind = mix->operand(0).kind;
    aOperand.number = mix->operand(0).number;
    aOperand.reg = nullptr;
    aOperand.selector = aSwizzle;
    IrOperand& b = x.operand(ch.shared);
    for (uint32_t c = 0; c < 4; ++c)
        if ((ch.mSet >> c) & 1)
            b.selector = withSelectorByte(b.selector, c, selectorByte(m.operand(1).selector, c));
    x.operand(0).selector = maskOfSet(ch.unionSet);
}

}  // namespace

bool combineAddMove(IrInstruction& x, IrProgram& program, IrContext& ctx) {
    if (!program.keepsUseLists()) return false;
    const bool flagged = (x.flags[0] & INSTR_PARTIAL_WRITE_CONTINUED) != 0;
    IrInstruction* m = nullptr;
    bool result = true;
    const bool continuesMove = x.hasPreviousValue();
    if (continuesMove) {
        if (flagged) return false;
        m = x.previousValueDefinition();
    } else {
        if (!flagged) return true;
        if (x.uses == nullptr || x.uses->size() != 1 || x.useCount(program) != 1) return false;
        m = x.uses->get<IrInstruction>(0);
        if (m->previousValueDefinition() != &x) return false;
        result = (m->flags[0] & INSTR_PARTIAL_WRITE_CONTINUED) == 0;
    }
    // The partner: a plain move of the operand the ADD shares.
    AddMoveChannels channels;
    if (!matchAddMove(x, m, &channels)) return false;
    IrInstruction* keptPrevious = nullptr;
    Swizzle keptSwizzle = SWIZZLE_NONE;
    if (!keptPreviousValue(x, *m, continuesMove, channels, &keptPrevious, &keptSwizzle))
        return false;
    mergeMoveIntoAdd(x, *m, channels, ctx);

    // The ADD takes the move's place in the chain.
    const bool lists = program.keepsUseLists();
    if (continuesMove) {
        if (keptPrevious != nullptr) {
            x.setPreviousValueOperand(keptPrevious, lists, ctx).selector = keptSwizzle;
        } else {
            x.removePreviousValueOperand(lists, ctx);
        }
    } else {
        IrPtrVector* readers = copyReaders(*m, ctx);
        for (uint32_t r = 0; r < readers->size(); ++r) {
            IrInstruction* reader = readers->get<IrInstruction>(r);
            for (int i = 1; i <= reader->srcCount; ++i)
                if (reader->operand(i).definition == m)
                    reader->setOperandDefinition(i, &x, lists, ctx);
        }
        m->removePreviousValueOperand(lists, ctx);
        x.usedComponents = m->usedComponents;
    }
    if (m->isUnused(program) && (m->flags[0] & INSTR_KEEP) == 0) m->remove(ctx);
    if (result)
        x.flags[0] &= ~INSTR_PARTIAL_WRITE_CONTINUED;
    else
        x.flags[0] |= INSTR_PARTIAL_WRITE_CONTINUED;
    return result;
}

// Pairing --------------------------------------------------------------------------

AddPairing::MergePlan AddPairing::planMerge(const IrInstruction& n, uint32_t g, uint32_t u) {
    MergePlan plan;
    // Where each of N's components goes: an overlapping one to the next
    // channel neither reads.
    uint32_t cursor = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        if (((g & u) >> k & 1) == 0) continue;
        while (cursor < 4 && (((g | u) >> cursor) & 1) != 0) ++cursor;
        if (cursor < 4) plan.remap[k] = cursor++;
    }
    int kToW = -1;
    for (uint32_t k = 0; k < 4; ++k)
        if ((u >> k) & 1) {
            plan.written |= 1u << plan.remap[k];
            if (plan.remap[k] == W && k != W) kToW = static_cast<int>(k);
        }
    plan.kToW = kToW;
    plan.splitW = kToW >= 0 && selectorByte(n.operand(0).selector, W) == MASK_SKIPPED;
    plan.nWritten = plan.splitW ? plan.written & ~(1u << W) : plan.written;
    return plan;
}

IrInstruction* AddPairing::placeAfter(IrInstruction& h, IrInstruction& n, int ns) {
    // H, the MIX N reads (when it stood between them), N.
    IrInstruction* r = n.operand(3 - ns).definition;
    IrInstruction* after = &h;
    if (r != nullptr && r->category() == CATEGORY_MIX && isBetween(r, h, n)) {
        r->unlink();
        h.owner->insertInstructionAfter(&h, r);
        after = r;
    }
    n.unlink();
    h.owner->insertInstructionAfter(after, &n);
    return r;
}

IrInstruction* AddPairing::makeWCopy(IrInstruction& n, const MergePlan& plan,
                                     const Swizzle oldSwizzles[3]) {
    IrInstruction* v = IrInstruction::clone(n, ctx_, false);
    for (int i = 1; i <= v->srcCount; ++i) addReaderUse(v->operand(i).definition, v, ctx_);
    v->operand(0).kind = n.operand(0).kind;
    v->operand(0).number = v->id;
    v->operand(0).reg = nullptr;
    v->operand(0).selector = WRITE_MASK_W;
    for (int i = 1; i <= 2; ++i)
        v->operand(i).selector =
            withSelectorByte(SWIZZLE_NONE, W, selectorByte(oldSwizzles[i], plan.kToW));
    v->flags[0] &= ~INSTR_PARTIAL_WRITE_CONTINUED;
    n.owner->insertInstructionAfter(&n, v);
    return v;
}

void AddPairing::rewriteSecond(IrInstruction& h, IrInstruction& n, const MergePlan& plan,
                               const Swizzle oldSwizzles[3], uint32_t g, uint32_t u) {
    const bool lists = program_.keepsUseLists();
    n.operand(0).selector = maskOfSet(plan.nWritten);
    for (int i = 1; i <= 2; ++i) {
        Swizzle s = SWIZZLE_NONE;
        for (uint32_t k = 0; k < 4; ++k)
            if (((u >> k) & 1) && ((plan.nWritten >> plan.remap[k]) & 1))
                s = withSelectorByte(s, plan.remap[k], selectorByte(oldSwizzles[i], k));
        n.operand(i).selector = s;
    }
    Swizzle through = SWIZZLE_NONE;
    for (uint32_t k = 0; k < 4; ++k)
        if ((g >> k) & 1) through = withSelectorByte(through, k, static_cast<uint8_t>(k));
    n.setPreviousValueOperand(&h, lists, ctx_).selector = through;
    n.usedComponents = usedWordOfSet(plan.splitW ? (plan.nWritten | g) : plan.written);
    h.flags[0] |= INSTR_PARTIAL_WRITE_CONTINUED;
    if (writtenChannelCount(n.operand(0).selector) == 1)
        for (int i = 1; i <= 2; ++i) n.operand(i).selector = lookThroughMix(n, i, ctx_);
}

void AddPairing::chainWCopy(IrInstruction& n, IrInstruction& v, const MergePlan& plan, uint32_t g) {
    Swizzle pass = SWIZZLE_NONE;
    for (uint32_t p = 0; p < W; ++p)
        if (((plan.nWritten | g) >> p) & 1)
            pass = withSelectorByte(pass, p, static_cast<uint8_t>(p));
    v.setPreviousValueOperand(&n, program_.keepsUseLists(), ctx_).selector = pass;
    v.usedComponents = usedWordOfSet(plan.written | g);
    for (int i = 1; i <= 2; ++i) v.operand(i).selector = lookThroughMix(v, i, ctx_);
    n.flags[0] |= INSTR_PARTIAL_WRITE_CONTINUED;
}

void AddPairing::redirectReaders(IrInstruction& h, IrInstruction& n, IrInstruction* v,
                                 const IrInstruction* r, const MergePlan& plan) {
    const bool lists = program_.keepsUseLists();
    // N's readers select the new channels (and read V when there is one).
    IrPtrVector* readers = copyReaders(n, ctx_);
    for (uint32_t k = 0; k < readers->size(); ++k) {
        IrInstruction* reader = readers->get<IrInstruction>(k);
        if (reader == v) continue;
        for (int i = 1; i <= reader->srcCount; ++i) {
            IrOperand& s = reader->operand(i);
            if (s.definition != &n) continue;
            for (uint32_t p = 0; p < 4; ++p) {
                const uint8_t b = selectorByte(s.selector, p);
                if (b <= W)
                    s.selector =
                        withSelectorByte(s.selector, p, static_cast<uint8_t>(plan.remap[b]));
            }
            if (v != nullptr) reader->setOperandDefinition(i, v, lists, ctx_);
        }
    }
    // With V, H's readers read V, which holds H's components where H has
    // them.
    if (v == nullptr) return;
    readers = copyReaders(h, ctx_);
    for (uint32_t k = 0; k < readers->size(); ++k) {
        IrInstruction* reader = readers->get<IrInstruction>(k);
        if (reader == &n || reader == v || reader == r) continue;
        for (int i = 1; i <= reader->srcCount; ++i)
            if (reader->operand(i).definition == &h) {
                reader->setOperandDefinition(i, v, lists, ctx_);
                break;
            }
    }
}

void AddPairing::merge(IrInstruction& h, IrInstruction& n, int ns, uint32_t g, uint32_t u) {
    const MergePlan plan = planMerge(n, g, u);
    IrInstruction* r = placeAfter(h, n, ns);
    // The copy that takes the w channel over is made before N changes.
    const Swizzle oldSwizzles[3] = {0, n.operand(1).selector, n.operand(2).selector};
    IrInstruction* v = plan.splitW ? makeWCopy(n, plan, oldSwizzles) : nullptr;
    rewriteSecond(h, n, plan, oldSwizzles, g, u);
    if (v != nullptr) chainWCopy(n, *v, plan, g);
    redirectReaders(h, n, v, r, plan);
    ++program_.pairedAddCount;
}

void combineAddWithMove(IrProgram& program, IrContext& ctx) {
    if (!program.isLinked() || !program.keepsUseLists()) return;
    AddPairing pairing(program, ctx);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) pairing.run(*b);
}

}  // namespace zel
