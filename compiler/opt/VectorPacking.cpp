// Vector packing (see VectorPacking.h).
//
// Channel sets are four flag bytes, byte i for channel i. An instruction's
// written channels are those its mask computes (byte 0); its carried
// channels are those the previous-value operand passes through at their own
// position; a pinned channel is a written one that some reader needs where
// it is (a phi or a MIX-like reader writing it, or a reader continuing the
// instruction that carries it).
//
// A merge keeps one instruction (K) and absorbs the other (X): operands
// that differ are first replaced by their gathers, the previous values are
// settled, every reader's swizzle follows the channels that moved, K's mask
// and swizzles are rebuilt from both parts and X's readers read K.
#include "compiler/opt/VectorPacking.h"

#include <algorithm>
#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opt/Combining.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/ExportLowering.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// A set with channel 3 alone. score compares whole sets against it, so an instruction that writes
// another channel as well does not match.
constexpr uint32_t ONLY_W = 0x01000000;
// Lies outside 0..3, so it can't be taken for a slot. assignChannels replaces whatever is still
// unassigned before it succeeds.
constexpr uint8_t UNASSIGNED = 0xff;

// The previous value, when present, is the last source, at index srcCount. The plain sources are
// therefore operands 1 to the returned count: with srcCount 3 and a previous value the result is
// 2, and operand 3 is the previous value.
int plainSourceCount(const IrInstruction& in) {
    return in.srcCount - (in.hasPreviousValue() ? 1 : 0);
}

bool hasChannel(uint32_t flags, int i) {
    return selectorByte(flags, static_cast<uint32_t>(i)) != 0;
}

uint32_t withChannel(uint32_t flags, int i) {
    return withSelectorByte(flags, static_cast<uint32_t>(i), 1);
}

// Asked about readers and about the instruction itself: pinnedChannels and canRelocateChannel also
// use it to hold a phi's or pseudo instruction's own written channels in place.
bool isPinningReader(const IrInstruction& reader) {
    const uint32_t c = reader.category();
    return reader.isPhi() || c == CATEGORY_PSEUDO_A || c == CATEGORY_PSEUDO_B;
}

// True when `test` answers true for a live reader of `in`. Readers come in
// use-list order and a reader of several sources comes more than once, so
// this serves questions that a repeated reader cannot change.
template <class Test>
bool anyLiveReader(const IrInstruction& in, Test test) {
    // Without a use list the answer is "no reader", so callers depend on the lists that
    // packVectorInstructions sets up.
    if (in.uses == nullptr) return false;
    for (uint32_t i = 0; i < in.uses->size(); ++i) {
        IrInstruction* r = in.uses->get<IrInstruction>(i);
        // Use-list entries can be null or belong to dead instructions; neither counts as a reader.
        if (r != nullptr && r->isLive() && test(r)) return true;
    }
    return false;
}

// Calls `visit` for each live reader of `in` (a reader of several sources
// more than once).
template <class Visit>
void forEachLiveReader(const IrInstruction& in, Visit visit) {
    // The visitor's wrapper returns false so that the walk never stops early.
    anyLiveReader(in, [&](const IrInstruction* r) {
        visit(r);
        return false;
    });
}

// The distinct live readers of an instruction, a copy that stays valid
// while the readers are rewritten.
PoolVector<IrInstruction*> readersOf(const IrInstruction& in, PoolMemory memory) {
    PoolVector<IrInstruction*> readers(memory);
    if (in.uses == nullptr) return readers;
    readers.reserve(in.uses->size());
    for (uint32_t i = 0; i < in.uses->size(); ++i) {
        IrInstruction* r = in.uses->get<IrInstruction>(i);
        // A reader of two sources must appear once: remapUsers rewrites all matching operands of a
        // reader in one go, and a second visit would map them again. With channels 0 and 1
        // swapped, the second visit would undo the first.
        if (r != nullptr && r->isLive() &&
            std::find(readers.begin(), readers.end(), r) == readers.end())
            readers.push_back(r);
    }
    return readers;
}

// Two sources read the same value: one definition, or the same register
// when neither has a definition.
bool sameSource(const IrOperand& a, const IrOperand& b) {
    // As soon as one side has a definition only the definitions count, so two operands naming the
    // same register but defined by different instructions are different sources.
    if (a.definition != nullptr || b.definition != nullptr) return a.definition == b.definition;
    return a.kind == b.kind && a.number == b.number && a.reg == b.reg;
}

// Links source i to `definition`, keeping the use lists, and names the
// definition's destination in the operand.
void linkSource(IrInstruction& in, int i, IrInstruction* definition, IrContext& ctx) {
    in.setOperandDefinition(i, definition, true, ctx);
    // Only the register naming is copied here. The selector is the caller's business:
    // applyOperandGathers sets a new one, while replaceAndRemove relies on swizzles that
    // remapUsers has already adjusted.
    IrOperand& o = in.operand(i);
    o.kind = definition->operand(0).kind;
    o.number = definition->operand(0).number;
    o.reg = definition->operand(0).reg;
}

// Rewrites what each position reads, not the positions themselves. With remap {1,0,2,3} a swizzle
// 0,0,2,4 becomes 1,1,2,4; bytes of 4 and up name no channel and pass unchanged.
uint32_t mapSwizzle(uint32_t swizzle, const uint8_t remap[4]) {
    uint32_t out = swizzle;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t b = selectorByte(swizzle, p);
        if (b < 4) out = withSelectorByte(out, p, remap[b]);
    }
    return out;
}

bool isIdentityRemap(const uint8_t remap[4]) {
    for (int i = 0; i < 4; ++i)
        if (remap[i] != i) return false;
    return true;
}

// Opcodes whose channels are computed alike wherever they land: the
// element-wise arithmetic, compares and selects of the vector unit.
bool isPositionFreeOpcode(const IrInstruction& in) {
    const uint32_t c = in.category();
    if (c != 15 && c != 16 && c != 19) return false;
    // These belong to the accepted categories but are tied to channel positions. The
    // distance-vector opcode, for one, has a different formula for each destination channel, so a
    // moved channel would compute something else.
    switch (in.opcode()) {
        case OP_DST_V:
        case OP_PRED_SETE_PUSH_V:
        case OP_PRED_SETNE_PUSH_V:
        case OP_PRED_SETGT_PUSH_V:
        case OP_PRED_SETGTE_PUSH_V: return false;
        default: return true;
    }
}

// A reader that is a phi or continues `in` as its previous value, other
// than `except`.
bool hasPhiOrContinuingReader(const IrInstruction& in, const IrInstruction* except) {
    return anyLiveReader(in, [&](const IrInstruction* r) {
        return r != except && (r->isPhi() || r->previousValueDefinition() == &in);
    });
}

}  // namespace

// Channel sets -----------------------------------------------------------------

uint32_t writtenChannelFlags(const IrInstruction& in) {
    // Only bytes equal to MASK_WRITTEN count; a channel with any other mask value is treated as
    // not computed.
    uint32_t flags = 0;
    const uint32_t mask = in.operand(0).selector;
    for (int i = 0; i < 4; ++i)
        if (selectorByte(mask, static_cast<uint32_t>(i)) == MASK_WRITTEN)
            flags = withChannel(flags, i);
    return flags;
}

// A written channel is excluded even if the previous value's swizzle names it, because the new
// result replaces it. Writing channels 0 and 1 with a previous swizzle 0,1,2,3 carries 2 and 3;
// with 0,1,2,2 only channel 2 is carried, since position 3 no longer reads its own channel.
uint32_t carriedChannels(const IrInstruction& in) {
    if (!in.hasPreviousValue()) return 0;
    const uint32_t written = writtenChannelFlags(in);
    const uint32_t swizzle = in.operand(in.srcCount).selector;
    uint32_t flags = 0;
    for (int i = 0; i < 4; ++i)
        if (!hasChannel(written, i) && selectorByte(swizzle, static_cast<uint32_t>(i)) == i)
            flags = withChannel(flags, i);
    return flags;
}

// Collects the channels that readers need in place, then keeps those written here. If the
// instruction writes 0 and 1 and a phi reading it writes 1 and 2, only channel 1 is pinned. A
// channel needed but merely carried is left out, as assignChannels keeps carried channels in place
// separately.
uint32_t pinnedChannels(const IrInstruction& in) {
    const uint32_t written = writtenChannelFlags(in);
    if (isPinningReader(in)) return written;
    uint32_t needed = 0;
    forEachLiveReader(in, [&](const IrInstruction* r) {
        if (isPinningReader(*r)) needed |= writtenChannelFlags(*r);
        if (r->previousValueDefinition() == &in) needed |= carriedChannels(*r);
    });
    uint32_t pinned = 0;
    for (int i = 0; i < 4; ++i)
        if (hasChannel(written, i) && hasChannel(needed, i)) pinned = withChannel(pinned, i);
    return pinned;
}

// Compares channel i of x with channel j of y, so the positions may differ: two adds of the same
// sources match if x reads component 0 at i and y reads component 0 at j. Previous values are not
// compared because they do not feed written channels. assignChannels uses a match to let two
// channels share one slot.
bool computesSameChannel(const IrInstruction& x, int i, const IrInstruction& y, int j) {
    if (x.opcode() != y.opcode()) return false;
    const int n = plainSourceCount(x);
    if (n != plainSourceCount(y)) return false;
    for (int s = 1; s <= n; ++s) {
        const IrOperand& a = x.operand(s);
        const IrOperand& b = y.operand(s);
        if (!sameSource(a, b) || a.negated() != b.negated() || a.absolute() != b.absolute())
            return false;
        if (selectorByte(a.selector, static_cast<uint32_t>(i)) !=
            selectorByte(b.selector, static_cast<uint32_t>(j)))
            return false;
    }
    // Saturation and output shift alter the final result, so equal inputs alone are not enough.
    return x.saturate == y.saturate && x.outputShift == y.outputShift;
}

// A channel may move when no reader needs it where it is. Readers that
// continue the instruction carrying the channel would have to move it too;
// such a move is refused, so a continuation never sees its carried channels
// change place.
bool canRelocateChannel(const IrInstruction& x, int p, int q) {
    // Staying in place is no move and is allowed even for a pinned channel, hence the test comes
    // before the others.
    if (p == q) return true;
    if (isPinningReader(x)) return false;
    return !anyLiveReader(x, [&](const IrInstruction* r) {
        return (isPinningReader(*r) && hasChannel(writtenChannelFlags(*r), p)) ||
               (r->previousValueDefinition() == &x && hasChannel(carriedChannels(*r), p));
    });
}

// areCompatible refuses whatever is listed here. An integer opcode left out would be handled as
// float arithmetic, so a new one has to be added.
bool isIntegerOpcode(uint32_t opcode) {
    switch (opcode) {
        case OP_ISETE:
        case OP_ISETGT:
        case OP_ISETGTE:
        case OP_ISETNE:
        case OP_AND:
        case OP_OR:
        case OP_XOR:
        case OP_NOT:
        case OP_IADD:
        case OP_ISUB:
        case OP_F2I:
        case OP_F2I_RND:
        case OP_F2I_FLR:
        case OP_I2F:
        case OP_U2F:
        case OP_ASHR:
        case OP_LSHR:
        case OP_SHL:
        case OP_IMUL:
        case OP_IMUL_B:
        case OP_F2U:
        case OP_UDIV:
        case OP_LSHR_B:
        case OP_UMOD:
        case OP_IMAD:
        case OP_UDIV3:
        case OP_UMOD3: return true;
        default: return false;
    }
}

// Operand gathers ----------------------------------------------------------------

void OperandGather::clear() {
    // A null definition marks a free lane, which is what addLane and pinLane test for.
    // collectOperandGathers clears its local gathers before filling them.
    for (GatherLane& l : lanes) l = GatherLane{nullptr, 0, 0};
    materialized = nullptr;
    referenceCount = 0;
}

// Both parts of the pair must match, since one definition may fill several lanes with different
// components.
int OperandGather::laneOf(const IrInstruction* definition, uint8_t component) const {
    for (int l = 0; l < 4; ++l)
        if (lanes[l].definition == definition && lanes[l].component == component) return l;
    return -1;
}

bool OperandGather::addLane(IrInstruction* definition, uint8_t component) {
    // A pair already held, pinned or not, is shared and costs no further lane.
    if (laneOf(definition, component) >= 0) return true;
    // The unpinned pairs with the new one, ordered, refill the unpinned lanes.
    GatherLane loose[5];
    int n = 0;
    int free = 0;
    for (GatherLane& l : lanes) {
        if (l.pinned) continue;
        ++free;
        if (l.definition != nullptr) loose[n++] = l;
    }
    // Checked before a lane is written, so a refused pair leaves the gather as it was.
    if (n + 1 > free) return false;
    loose[n++] = GatherLane{definition, component, 0};
    // Ordering by id and then component makes the layout independent of insertion order: adding
    // component 0 of id 9 and then component 2 of id 5 gives the same lanes as the reverse. equals
    // compares lane by lane and would otherwise miss gathers that could be shared.
    auto before = [](const GatherLane& a, const GatherLane& b) {
        if (a.definition->id != b.definition->id) return a.definition->id < b.definition->id;
        return a.component < b.component;
    };
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && before(loose[j], loose[j - 1]); --j)
            std::swap(loose[j], loose[j - 1]);
    int k = 0;
    // Pinned lanes are stepped over; the sorted pairs fill the remaining lanes from the lowest up,
    // and the lanes left over are emptied.
    for (GatherLane& l : lanes) {
        if (l.pinned) continue;
        l = k < n ? loose[k++] : GatherLane{nullptr, 0, 0};
    }
    return true;
}

// The lane number is also the component: a pinned component sits at its own position, because the
// carried channel it feeds must not move.
bool OperandGather::pinLane(IrInstruction* definition, uint8_t lane) {
    GatherLane& l = lanes[lane];
    if (l.definition == definition && l.component == lane) {
        l.pinned = 1;
        return true;
    }
    // Another pair is already fixed here, and two values can't hold the same position.
    if (l.pinned) return false;
    // The pair may sit unpinned in another lane: it moves here.
    const int other = laneOf(definition, lane);
    if (other >= 0 && !lanes[other].pinned) lanes[other] = GatherLane{nullptr, 0, 0};
    const GatherLane displaced = l;
    l = GatherLane{definition, lane, 1};
    // An unpinned pair that was in the way is placed again among the free lanes. If that fails the
    // gather has already been changed, so a caller must discard it after false, as
    // collectOperandGathers does with its local copy.
    return displaced.definition == nullptr || addLane(displaced.definition, displaced.component);
}

// Adds only the distinct components read: 0,0,1 followed by an unused position takes two lanes. It
// fails once the two operands together need more than four distinct pairs.
bool OperandGather::addSwizzle(IrInstruction* definition, uint32_t swizzle) {
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t b = selectorByte(swizzle, p);
        if (b < 4 && !addLane(definition, b)) return false;
    }
    return true;
}

bool OperandGather::addPinnedSwizzle(IrInstruction* definition, uint32_t swizzle) {
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t b = selectorByte(swizzle, p);
        if (b == SWIZZLE_UNUSED) continue;
        // A byte that reads another position can't be honoured by a pinned lane. Callers first
        // restrict the swizzle to carried channels, which read their own position.
        if (b != p || !pinLane(definition, static_cast<uint8_t>(p))) return false;
    }
    return true;
}

// The component of an empty lane has no meaning and is not compared. Pinning is, because an
// unpinned pair may still be rearranged while a pinned one may not.
bool OperandGather::equals(const OperandGather& other) const {
    for (int l = 0; l < 4; ++l) {
        const GatherLane& a = lanes[l];
        const GatherLane& b = other.lanes[l];
        if (a.definition != b.definition || a.pinned != b.pinned) return false;
        if (a.definition != nullptr && a.component != b.component) return false;
    }
    return true;
}

// Weaker than equals: this gather may hold more than is asked for. An unpinned pair may sit in any
// lane, as the reader's swizzle is rebuilt through laneOf; a pinned pair must be in the same lane
// in both.
bool OperandGather::covers(const OperandGather& other) const {
    for (int l = 0; l < 4; ++l) {
        const GatherLane& o = other.lanes[l];
        if (o.definition == nullptr) continue;
        const int here = laneOf(o.definition, o.component);
        if (here < 0 || (o.pinned && here != l)) return false;
    }
    return true;
}

// The result follows the first lane in which each definition appears, and materialize emits its
// moves in that order. Only the n entries already filled are searched.
int OperandGather::definitions(IrInstruction* out[4]) const {
    int n = 0;
    for (const GatherLane& l : lanes) {
        if (l.definition == nullptr) continue;
        if (std::find(out, out + n, l.definition) == out + n) out[n++] = l.definition;
    }
    return n;
}

// The point returned may lie in a successor of the block holding the latest definition, so it need
// not dominate the intended reader; collectOperandGathers tests that separately. Null means that
// no place was found and the gather can't be built.
IrInstruction* OperandGather::insertionPoint(IrProgram& program) const {
    (void)program;
    IrInstruction* defs[4];
    const int n = definitions(defs);
    if (n == 0) return nullptr;
    // The latest definition: the one every other dominates.
    IrInstruction* latest = nullptr;
    // Definitions in two sibling branches do not dominate each other, so none qualifies and the
    // gather is refused. A definition that is in no block is refused too.
    for (int i = 0; i < n && latest == nullptr; ++i) {
        bool all = defs[i]->owner != nullptr;
        for (int j = 0; j < n && all; ++j) all = defs[j]->dominates(*defs[i]);
        if (all) latest = defs[i];
    }
    if (latest == nullptr) return nullptr;
    Block* block = latest->owner;
    // Phis stay together at the head of their block, so a move after a phi goes behind the whole
    // group.
    IrInstruction* point =
        latest->isPhi() ? block->firstNonPhi() : IrInstruction::fromNode(latest->next);
    while (point != block->endMarker() && point->isPhi())
        point = IrInstruction::fromNode(point->next);
    // Nothing is inserted into the entry block; the moves go to the head of its first successor
    // instead.
    if (block->isEntry()) {
        if (block->successorCount() == 0) return nullptr;
        return block->successor(0)->firstNonPhi();
    }
    // Nor into a loop header. The successor that dominates the footer lies on every path to it, so
    // the moves land inside the loop rather than at its exit. Without a footer or such a successor
    // there is no place.
    if (block->isLoopHeader()) {
        const Block* footer = static_cast<LoopHeaderBlock*>(block)->footer;
        for (uint32_t s = 0; s < block->successorCount() && s < 2; ++s) {
            Block* next = block->successor(s);
            if (footer != nullptr && next->dominates(footer)) return next->firstNonPhi();
        }
        return nullptr;
    }
    return point;
}

// Builds one link of the chain: the lanes in mask come from definition, the others from previous
// through previousSwizzle. The first link has no previous value.
IrInstruction* OperandGather::makeLaneMove(IrInstruction* definition, uint32_t mask,
                                           uint32_t swizzle, IrInstruction* previous,
                                           uint32_t previousSwizzle, IrInstruction* before,
                                           IrContext& ctx) {
    IrInstruction* move = IrInstruction::create(OP_MOV, ctx);
    IrOperand& d = move->operand(0);
    d.kind = REGTYPE_R;
    // The move's own id numbers its destination, so a link does not write over the register of its
    // definition or of the link before.
    d.number = move->id;
    d.reg = nullptr;
    d.selector = mask;
    d.modifiers = 0;
    move->saturate = 0;
    move->outputShift = 0;
    move->operand(1).clear();
    linkSource(*move, 1, definition, ctx);
    move->operand(1).selector = swizzle;
    move->operand(1).modifiers = 0;
    if (previous != nullptr) {
        IrOperand& p = move->setPreviousValueOperand(previous, true, ctx);
        p.kind = previous->operand(0).kind;
        p.number = previous->operand(0).number;
        p.reg = previous->operand(0).reg;
        p.selector = previousSwizzle;
        p.modifiers = 0;
    }
    // The links go before the same instruction one after another, so they end up in creation order
    // and each follows the link it continues.
    before->owner->insertInstructionBefore(before, move);
    return move;
}

// One move per distinct definition, in lane order: each writes the lanes of
// its definition (each lane reading its component) and passes the lanes of
// the moves before it through unchanged. Moves copy words exactly, so the
// gathered value holds the very words its pieces held.
void OperandGather::materialize(IrProgram& program, IrContext& ctx) {
    // A gather can serve several merges; only the first one emits moves and later ones reuse the
    // result.
    if (materialized != nullptr) return;
    IrInstruction* before = insertionPoint(program);
    // The gather then stays unbuilt. merge checks for this case before changing anything, so
    // applyOperandGathers does not link an operand to a null definition.
    if (before == nullptr) return;
    IrInstruction* defs[4];
    const int n = definitions(defs);
    IrInstruction* previous = nullptr;
    uint32_t filled = SWIZZLE_NONE;
    // With lanes A.0, A.1, B.2 and an empty one, the first move writes lanes 0 and 1 from A. The
    // second writes lane 2 from B and passes 0 and 1 through, its previous swizzle being 0,1 and
    // two unused positions.
    for (int k = 0; k < n; ++k) {
        uint32_t mask = WRITE_MASK_NONE;
        uint32_t swizzle = SWIZZLE_NONE;
        for (uint32_t l = 0; l < 4; ++l) {
            if (lanes[l].definition != defs[k]) continue;
            mask = withSelectorByte(mask, l, MASK_WRITTEN);
            swizzle = withSelectorByte(swizzle, l, lanes[l].component);
        }
        previous = makeLaneMove(defs[k], mask, swizzle, previous, filled, before, ctx);
        // Updated only after the move is made, so that a move passes through the lanes of earlier
        // moves and not its own.
        for (uint32_t l = 0; l < 4; ++l)
            if (lanes[l].definition == defs[k]) filled = withSelectorByte(filled, l, l);
    }
    // Walks the chain backwards from the last move. A link's used components are those it writes
    // plus those it passes through, the rule mergeInto also applies.
    for (IrInstruction* m = previous; m != nullptr; m = m->previousValueDefinition())
        m->usedComponents = writtenChannelFlags(*m) | carriedChannels(*m);
    // The last move holds the complete value and stands for the gather from here on.
    materialized = previous;
    // Readers now name these lanes in their swizzles, so the pairs must not be rearranged any
    // more; addLane and pinLane leave pinned lanes alone.
    for (GatherLane& l : lanes)
        if (l.definition != nullptr) l.pinned = 1;
}

// Growable lists ---------------------------------------------------------------

namespace {
uint32_t grownCapacity(uint32_t capacity, uint32_t requested) {
    // Grows by 1.6 or to the request, whichever is larger: 100 becomes 160 when 101 is asked for.
    // For very small capacities the product rounds down, 1 giving 1, and the request makes sure of
    // progress.
    return std::max(requested, capacity * 16 / 10);
}
}  // namespace

void OperandGatherList::init(IrContext& ctx) {
    // The context must be stored before reserve, which allocates through it.
    ctx_ = &ctx;
    count_ = capacity_ = 0;
    items_ = nullptr;
    reserve(PACK_INITIAL_CAPACITY);
}

// Only the pointer array moves when the list grows. The gathers stay where they are, so the
// pointers held by candidates remain valid.
void OperandGatherList::reserve(uint32_t requested) {
    if (requested <= capacity_) return;
    const uint32_t capacity = grownCapacity(capacity_, requested);
    auto* items =
        static_cast<OperandGather**>(ctx_->alloc(IR_POOL_PASS, capacity * sizeof(OperandGather*)));
    if (count_ != 0) std::memcpy(items, items_, count_ * sizeof(OperandGather*));
    items_ = items;
    capacity_ = capacity;
}

OperandGather* OperandGatherList::findOrAdd(const OperandGather& gather,
                                            const IrInstruction* position) {
    // Built gathers come first because score charges nothing for them. One qualifies only if its
    // final move is live and dominates the position where the merged instruction will read it.
    for (uint32_t i = 0; i < count_; ++i) {
        OperandGather* g = items_[i];
        if (g->materialized != nullptr && g->materialized->isLive() && g->covers(gather) &&
            g->materialized->dominates(*position))
            return g;
    }
    // An unbuilt gather is shared only on an exact match, lanes included. Sharing is what raises
    // its reference count and makes building it worthwhile in score.
    for (uint32_t i = 0; i < count_; ++i)
        if (items_[i]->materialized == nullptr && items_[i]->equals(gather)) return items_[i];
    if (count_ == capacity_) reserve(count_ + 1);
    auto* copy = static_cast<OperandGather*>(ctx_->alloc(IR_POOL_PASS, sizeof(OperandGather)));
    *copy = gather;
    // The stored copy starts unbuilt and uncounted; collectOperandGathers counts it once the whole
    // pair has been accepted.
    copy->materialized = nullptr;
    copy->referenceCount = 0;
    items_[count_++] = copy;
    return copy;
}

// Runs after a merge. The remaining candidates are evaluated again and enter the unbuilt gathers
// they still need, so old requests would only linger without a user.
void OperandGatherList::keepMaterialized() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count_; ++i)
        if (items_[i]->materialized != nullptr) items_[kept++] = items_[i];
    count_ = kept;
}

// Counts are taken afresh by the re-evaluation that follows a merge; keeping the old ones would
// count the same candidates twice.
void OperandGatherList::clearCounts() {
    for (uint32_t i = 0; i < count_; ++i) items_[i]->referenceCount = 0;
}

void PackCandidateList::init(IrContext& ctx) {
    ctx_ = &ctx;
    count_ = capacity_ = 0;
    items_ = nullptr;
    reserve(PACK_INITIAL_CAPACITY);
}

// Candidates are stored by value, so growth moves them: a reference from next or slot must not be
// held across a call that may grow the list.
void PackCandidateList::reserve(uint32_t requested) {
    if (requested <= capacity_) return;
    const uint32_t capacity = grownCapacity(capacity_, requested);
    auto* items =
        static_cast<PackCandidate*>(ctx_->alloc(IR_POOL_PASS, capacity * sizeof(PackCandidate)));
    if (count_ != 0) std::memcpy(items, items_, count_ * sizeof(PackCandidate));
    items_ = items;
    capacity_ = capacity;
}

// Hands out the slot behind the last entry without counting it. Only keepNext makes it part of the
// list, so after a failed evaluation the same slot is handed out again.
PackCandidate& PackCandidateList::next() {
    if (count_ == capacity_) reserve(count_ + 1);
    return items_[count_];
}

// Fills the gap with the last entry, so the order changes and a loop over the list must look at
// index i again after removing there.
void PackCandidateList::removeAt(uint32_t i) {
    if (i + 1 < count_) items_[i] = items_[count_ - 1];
    --count_;
}

// The packer -----------------------------------------------------------------------

void VectorPacker::init(IrProgram& program, IrContext& ctx) {
    program_ = &program;
    ctx_ = &ctx;
    merges_ = 0;
    pairsTried_ = 0;
    gathers_.init(ctx);
    candidates_.init(ctx);
}

// Covers what can be decided without placing channels: the merged instruction has one opcode, one
// saturation and shift, and one set of modifiers per source, so both parts must agree on them.
bool VectorPacker::areCompatible(const IrInstruction& a, const IrInstruction& b) const {
    if (&a == &b || a.opcode() != b.opcode() || !a.isLive() || !b.isLive()) return false;
    if (!isVectorAluInstruction(*ctx_, a) || a.category() == CATEGORY_MOVE) return false;
    // Integer words must never pass through float arithmetic, and a channel
    // must compute the same wherever it lands.
    if (isIntegerOpcode(a.opcode()) || !isPositionFreeOpcode(a)) return false;
    if (!a.hasRegisterResult() || !b.hasRegisterResult()) return false;
    if (a.saturate != b.saturate || a.outputShift != b.outputShift) return false;
    constexpr uint32_t FIXED =
        INSTR_OUTPUT_WRITE | INSTR_SIDE_EFFECT | INSTR_KEEP | INSTR_FIXED_POSITION;
    const IrInstruction* both[2] = {&a, &b};
    for (const IrInstruction* in : both) {
        if ((in->flags[0] & FIXED) != 0 || in->hasExtraSources()) return false;
        const uint32_t mask = in->operand(0).selector;
        const uint32_t written = writtenChannelFlags(*in);
        // An instruction that computes no channel has nothing to contribute to a merge.
        if (written == 0) return false;
        for (uint32_t i = 0; i < 4; ++i) {
            const uint8_t m = selectorByte(mask, i);
            // mergeInto rebuilds the mask from written and skipped channels only, so another mask
            // value would be lost.
            if (m != MASK_WRITTEN && m != MASK_SKIPPED) return false;
        }
        // A previous value passing a component to another position would
        // keep a channel that is neither written nor carried.
        if (in->hasPreviousValue()) {
            const uint32_t swizzle = in->operand(in->srcCount).selector;
            for (uint32_t i = 0; i < 4; ++i) {
                const uint8_t s = selectorByte(swizzle, i);
                if (!hasChannel(written, static_cast<int>(i)) && s != i && s != SWIZZLE_UNUSED)
                    return false;
            }
        }
        // Starts at 0 to include the destination and runs to srcCount to include the previous
        // value: relative addressing on any of them rules the pair out.
        for (int s = 0; s <= in->srcCount; ++s)
            if ((in->operandRelativeMode(s) & 0xf) != 0) return false;
    }
    const int n = plainSourceCount(a);
    if (n != plainSourceCount(b)) return false;
    // Negate and absolute apply to the operand as a whole. K's modifiers will serve X's channels
    // too, so they have to be equal.
    for (int s = 1; s <= n; ++s) {
        const IrOperand& x = a.operand(s);
        const IrOperand& y = b.operand(s);
        if (x.negated() != y.negated() || x.absolute() != y.absolute()) return false;
    }
    return true;
}

// Gives the channels of both parts their places in the merged result; remap[i] is the new position
// of channel i. If both write only channel 0, unpinned and with different values, a keeps 0 and b
// moves to 1, giving {0,1,2,3} and {1,1,2,3}. The steps run from the most constrained channels to
// the freest, so a free channel does not occupy a place that another can't give up.
bool VectorPacker::assignChannels(IrInstruction* a, IrInstruction* b,
                                  PackCandidate& candidate) const {
    // writtenOwner tells a computed channel from a carried one. Only a computed slot can be shared
    // by computesSameChannel, which needs its owner and the owner's original channel.
    struct Slot {
        bool taken;
        bool writtenOwner;
        const IrInstruction* owner;
        int channel;
    };
    Slot slots[4] = {};
    uint8_t* remapA = candidate.firstRemap;
    uint8_t* remapB = candidate.secondRemap;
    std::memset(remapA, UNASSIGNED, 4);
    std::memset(remapB, UNASSIGNED, 4);
    // When one part continues the other, its carried channels are the other part's own. They take
    // no slot but follow wherever the other part puts them.
    const bool aContinuesB = a->previousValueDefinition() == b;
    const bool bContinuesA = b->previousValueDefinition() == a;
    const uint32_t writtenA = writtenChannelFlags(*a);
    const uint32_t writtenB = writtenChannelFlags(*b);
    const uint32_t carriedA = carriedChannels(*a);
    const uint32_t carriedB = carriedChannels(*b);
    const uint32_t pinnedA = pinnedChannels(*a);
    const uint32_t pinnedB = pinnedChannels(*b);
    auto take = [&](int slot, bool written, const IrInstruction* owner, int channel) {
        slots[slot] = Slot{true, written, owner, channel};
    };
    // Finds the lowest free slot. The relocation test is asked for pinned channels only; unpinned
    // ones have no reader holding them in place.
    auto firstFree = [&](const IrInstruction* x, int channel, bool relocationTest) {
        for (int k = 0; k < 4; ++k)
            if (!slots[k].taken && (!relocationTest || canRelocateChannel(*x, channel, k)))
                return k;
        return -1;
    };
    // Steps 1 and 2: carried channels keep their place.
    for (int i = 0; i < 4 && !aContinuesB; ++i) {
        if (!hasChannel(carriedA, i)) continue;
        take(i, false, a, i);
        remapA[i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 4 && !bContinuesA; ++i) {
        if (!hasChannel(carriedB, i)) continue;
        // Both parts may carry the same channel if they continue the same definition, because the
        // value is then the same. Otherwise two values would claim one position.
        if (slots[i].taken) {
            if (slots[i].writtenOwner ||
                a->previousValueDefinition() != b->previousValueDefinition())
                return false;
        } else {
            take(i, false, b, i);
        }
        remapB[i] = static_cast<uint8_t>(i);
    }
    // Step 3: pinned channels of A.
    for (int i = 0; i < 4; ++i) {
        if (!hasChannel(pinnedA, i)) continue;
        // If a carried channel already holds the place, only a slot that canRelocateChannel
        // accepts will do; with none the pair is refused.
        int k = slots[i].taken ? firstFree(a, i, true) : i;
        if (k < 0) return false;
        take(k, true, a, i);
        remapA[i] = static_cast<uint8_t>(k);
    }
    // Step 4: B passes A's channels through where A put them.
    for (int i = 0; i < 4 && bContinuesA; ++i) {
        if (!hasChannel(carriedB, i)) continue;
        // A channel not placed yet is fine if A writes it, as it is then settled among the
        // unpinned ones. If A doesn't write it either, B would pass through something that has no
        // place.
        if (remapA[i] == UNASSIGNED) {
            if (!hasChannel(writtenA, i)) return false;
            continue;  // placed with A's unpinned channels below
        }
        remapB[i] = remapA[i];
    }
    // Step 5: pinned channels of B.
    for (int i = 0; i < 4; ++i) {
        if (!hasChannel(pinnedB, i)) continue;
        int k = i;
        // A computed channel of A with the same value can stand in for B's, so both use the slot.
        // A carried channel there can't be shared.
        if (slots[i].taken) {
            if (slots[i].writtenOwner &&
                computesSameChannel(*slots[i].owner, slots[i].channel, *b, i)) {
                remapB[i] = static_cast<uint8_t>(i);
                continue;
            }
            k = firstFree(b, i, true);
        }
        if (k < 0) return false;
        take(k, true, b, i);
        remapB[i] = static_cast<uint8_t>(k);
    }
    // Step 6: A passes B's channels through where B put them.
    for (int i = 0; i < 4 && aContinuesB; ++i) {
        // Mirror of step 4: A's carried channels are B's results and take B's places, now that B's
        // pinned channels are settled.
        if (!hasChannel(carriedA, i)) continue;
        if (remapB[i] == UNASSIGNED) {
            if (!hasChannel(writtenB, i)) return false;
            continue;
        }
        remapA[i] = remapB[i];
    }
    // Steps 7 and 8: the other written channels share a slot computing the
    // same value, else take the first free one.
    auto placeUnpinned = [&](IrInstruction* x, uint32_t written, uint32_t pinned, uint8_t* remap) {
        for (int k = 0; k < 4; ++k) {
            if (!hasChannel(written, k) || hasChannel(pinned, k)) continue;
            int slot = -1;
            // Sharing comes before taking a free slot: it lets two parts that write more than four
            // channels between them still fit, provided enough of the channels are duplicates.
            for (int l = 0; l < 4 && slot < 0; ++l)
                if (slots[l].taken && slots[l].writtenOwner &&
                    computesSameChannel(*slots[l].owner, slots[l].channel, *x, k))
                    slot = l;
            if (slot < 0) {
                slot = firstFree(x, k, false);
                if (slot < 0) return false;
                take(slot, true, x, k);
            }
            remap[k] = static_cast<uint8_t>(slot);
        }
        return true;
    };
    // A goes first, so B's channels can be matched against A's placed ones.
    if (!placeUnpinned(a, writtenA, pinnedA, remapA)) return false;
    if (!placeUnpinned(b, writtenB, pinnedB, remapB)) return false;
    // Carried channels of a continuation that follow unpinned channels.
    for (int i = 0; i < 4; ++i) {
        // Completes what steps 4 and 6 postponed: by now the unpinned channels have places, and
        // the continuing part takes them over.
        if (bContinuesA && hasChannel(carriedB, i) && remapB[i] == UNASSIGNED) {
            if (remapA[i] == UNASSIGNED) return false;
            remapB[i] = remapA[i];
        }
        if (aContinuesB && hasChannel(carriedA, i) && remapA[i] == UNASSIGNED) {
            if (remapB[i] == UNASSIGNED) return false;
            remapA[i] = remapB[i];
        }
    }
    // Channels neither written nor carried hold nothing anyone may read.
    for (int i = 0; i < 4; ++i) {
        if (remapA[i] == UNASSIGNED) remapA[i] = static_cast<uint8_t>(i);
        if (remapB[i] == UNASSIGNED) remapB[i] = static_cast<uint8_t>(i);
    }
    return true;
}

// Asks whether y's work can be done where x stands. If x comes first, y moves up and its sources
// must be available at x; if y comes first, it moves down and its readers must come after x. When
// neither dominates the other there is no common place.
bool VectorPacker::canMoveTo(const IrInstruction* x, const IrInstruction* y) const {
    if (x->dominates(*y)) {
        // A plain read of x would make the merged instruction read its own result. Continuing x as
        // the previous value is allowed, since merge drops that operand.
        for (int s = 1; s <= plainSourceCount(*y); ++s)
            if (y->operand(s).definition == x) return false;
        for (int s = 1; s <= y->srcCount; ++s) {
            const IrInstruction* d = y->operand(s).definition;
            if (d != nullptr && !d->dominates(*x)) return false;
        }
        return true;
    }
    if (y->dominates(*x)) {
        for (int s = 1; s <= plainSourceCount(*x); ++s)
            if (x->operand(s).definition == y) return false;
        // With y computed at x, a reader that x does not dominate could run before the value
        // exists.
        return !anyLiveReader(*y, [&](const IrInstruction* r) { return !x->dominates(*r); });
    }
    return false;
}

// Position 0 keeps the first instruction, position 1 the second. The first is preferred when both
// would work.
bool VectorPacker::choosePosition(PackCandidate& candidate) const {
    if (canMoveTo(candidate.first, candidate.second)) {
        candidate.position = 0;
        return true;
    }
    if (canMoveTo(candidate.second, candidate.first)) {
        candidate.position = 1;
        return true;
    }
    return false;
}

// Works out which operands differ between the parts and requests one gather for each, stored at
// the operand's index. Needs choosePosition to have run, because a gather must be available at the
// kept instruction. No code is emitted here; that waits for applyOperandGathers.
bool VectorPacker::collectOperandGathers(PackCandidate& candidate) {
    for (OperandGather*& g : candidate.gathers) g = nullptr;
    candidate.gatherCount = 0;
    IrInstruction* a = candidate.first;
    IrInstruction* b = candidate.second;
    const IrInstruction* position = candidate.kept();
    OperandGather* found[6] = {};
    // Accepts a gather only if it can be built where it dominates the kept instruction, or if a
    // built one already covers it there. Otherwise the pair is refused.
    auto enter = [&](const OperandGather& g, int index) {
        if (g.materialized == nullptr) {
            // The moves must be in place where the merged instruction reads.
            OperandGather probe = g;
            const IrInstruction* point = probe.insertionPoint(*program_);
            bool ok = point != nullptr && point->owner != nullptr && point->dominates(*position);
            // A materialized gather that covers this one may stand elsewhere.
            if (!ok) {
                for (uint32_t i = 0; i < gathers_.size() && !ok; ++i) {
                    const OperandGather* m = gathers_.at(i);
                    ok = m->materialized != nullptr && m->materialized->isLive() && m->covers(g) &&
                         m->materialized->dominates(*position);
                }
            }
            if (!ok) return false;
        }
        found[index] = gathers_.findOrAdd(g, position);
        return true;
    };
    const int n = plainSourceCount(*a);
    IrInstruction* prevA = a->previousValueDefinition();
    IrInstruction* prevB = b->previousValueDefinition();
    // Two different previous values must be joined into one. The lanes are pinned because carried
    // channels keep their position. If one part continues the other there is nothing to join, as
    // merge removes that operand.
    if (prevA != nullptr && prevB != nullptr && prevA != prevB && prevA != b && prevB != a) {
        if (prevA->category() == CATEGORY_MIX || prevB->category() == CATEGORY_MIX) return false;
        OperandGather g;
        g.clear();
        const uint32_t carriedA = carriedChannels(*a);
        const uint32_t carriedB = carriedChannels(*b);
        if (!g.addPinnedSwizzle(prevA,
                                restrictSwizzle(a->operand(a->srcCount).selector, carriedA)) ||
            !g.addPinnedSwizzle(prevB, restrictSwizzle(b->operand(b->srcCount).selector, carriedB)))
            return false;
        if (!enter(g, n + 1)) return false;
    }
    for (int s = 1; s <= n; ++s) {
        const IrOperand& x = a->operand(s);
        const IrOperand& y = b->operand(s);
        // Only the source has to agree. Different swizzles are no obstacle, since mergeInto takes
        // the component of each channel from its own part.
        if (sameSource(x, y)) continue;
        // A gather is made of moves that read defining instructions; a differing operand without a
        // definition can't be gathered.
        if (x.definition == nullptr || y.definition == nullptr) return false;
        if (x.definition->category() == CATEGORY_MIX || y.definition->category() == CATEGORY_MIX)
            return false;
        OperandGather g;
        g.clear();
        // Only components read for written channels need a lane, which leaves more room for the
        // other operand.
        if (!g.addSwizzle(x.definition, restrictSwizzle(x.selector, writtenChannelFlags(*a))) ||
            !g.addSwizzle(y.definition, restrictSwizzle(y.selector, writtenChannelFlags(*b))))
            return false;
        if (!enter(g, s)) return false;
    }
    // Counts are raised only after the whole pair has passed, so a pair refused halfway does not
    // make a gather look more useful than it is.
    for (int i = 0; i < 6; ++i) {
        if (found[i] == nullptr) continue;
        candidate.gathers[i] = found[i];
        ++candidate.gatherCount;
        ++found[i]->referenceCount;
    }
    return true;
}

// The order matters: choosePosition sets the kept instruction that collectOperandGathers asks for,
// and the cheaper refusals come first. The fields are reset beforehand because candidate slots are
// reused and may hold an older pair.
bool VectorPacker::evaluatePair(IrInstruction* a, IrInstruction* b, PackCandidate& candidate) {
    candidate.first = a;
    candidate.second = b;
    for (int i = 0; i < 4; ++i)
        candidate.firstRemap[i] = candidate.secondRemap[i] = static_cast<uint8_t>(i);
    candidate.position = 0;
    candidate.gatherCount = 0;
    for (OperandGather*& g : candidate.gathers) g = nullptr;
    return areCompatible(*a, *b) && assignChannels(a, b, candidate) && choosePosition(candidate) &&
           collectOperandGathers(candidate);
}

// Without unbuilt gathers a pair scores 1000. One unbuilt gather costs 3000 and earns 250 per
// reference, so it needs 8 references to reach 0, the lowest score mergeCandidates accepts: 2000 -
// 3000 + 1000. Two need at least 20 references each: 5000 - 6000 + 1000.
int32_t VectorPacker::score(const PackCandidate& candidate) const {
    const IrInstruction* first = candidate.kept();
    const IrInstruction* second = candidate.absorbed();
    if (ctx_->isOptionEnabled(OPTION_SPLIT_W) &&
        (writtenChannelFlags(*first) == ONLY_W || writtenChannelFlags(*second) == ONLY_W))
        return -1;
    // Refused when both parts have a phi or a continuing reader besides each other; one such part
    // is acceptable.
    if (hasPhiOrContinuingReader(*first, second) && hasPhiOrContinuingReader(*second, first))
        return -1;
    int32_t built = 0;
    int32_t shared = 0;
    for (const OperandGather* g : candidate.gathers) {
        if (g == nullptr || g->materialized != nullptr) continue;
        // Takes the least used of the unbuilt gathers, so a popular one can't hide the cost of
        // another that serves a single pair.
        shared = built == 0 ? g->referenceCount : std::min(shared, g->referenceCount);
        ++built;
    }
    return 250 * shared - 3000 * built + 1000;
}

// Afterwards both parts read the gather at this index, so their sources agree as mergeInto
// requires. Say a reads P.2 and b reads Q.0, each in channel 0, with P.2 in lane 0 and Q.0 in lane
// 1: a's swizzle becomes 0 and b's becomes 1 at position 0. mergeInto then moves b's entry to b's
// new channel.
void VectorPacker::applyOperandGathers(PackCandidate& candidate) {
    IrInstruction* parts[2] = {candidate.kept(), candidate.absorbed()};
    for (int index = 1; index < 6; ++index) {
        OperandGather* g = candidate.gathers[index];
        if (g == nullptr) continue;
        g->materialize(*program_, *ctx_);
        for (IrInstruction* in : parts) {
            IrOperand& o = in->operand(index);
            const bool previous = in->hasPreviousValue() && index == in->srcCount;
            // Positions that feed neither a written nor a carried channel become unused, as their
            // components were given no lane.
            const uint32_t used = previous ? carriedChannels(*in) : writtenChannelFlags(*in);
            uint32_t swizzle = SWIZZLE_NONE;
            for (uint32_t p = 0; p < 4; ++p) {
                const uint8_t c = selectorByte(o.selector, p);
                if (c >= 4 || !hasChannel(used, static_cast<int>(p))) continue;
                // The lookup needs the original definition, so the swizzle is finished before
                // linkSource replaces it.
                const int lane = g->laneOf(o.definition, c);
                swizzle = withSelectorByte(swizzle, p, static_cast<uint8_t>(lane < 0 ? 4 : lane));
            }
            linkSource(*in, index, g->materialized, *ctx_);
            in->operand(index).selector = swizzle;
        }
    }
}

// Adjusts only the swizzles; the readers still point to this instruction. With remap {1,1,2,3} a
// reader's 0,0,0,0 becomes 1,1,1,1.
void VectorPacker::remapUsers(IrInstruction* instruction, const uint8_t remap[4]) {
    if (isIdentityRemap(remap)) return;
    for (IrInstruction* r : readersOf(*instruction, ctx_->memory(IR_POOL_PASS)))
        for (int s = 1; s <= r->srcCount; ++s)
            if (r->operand(s).definition == instruction)
                r->operand(s).selector = mapSwizzle(r->operand(s).selector, remap);
}

// Called twice by merge: first with K as its own part and fresh set, to move K's channels, then
// with X to add its channels on top. If X's channel 0 reads component 2 and remap[0] is 1, mask
// byte 1 is set and swizzle byte 1 becomes 2.
void VectorPacker::mergeInto(IrInstruction* kept, IrInstruction* part, const uint8_t remap[4],
                             bool fresh) {
    const int n = plainSourceCount(*kept);
    uint32_t mask = fresh ? WRITE_MASK_NONE : kept->operand(0).selector;
    // Collected in locals because kept and part are the same instruction in the first call;
    // writing in place would overwrite selectors still to be read.
    uint32_t swizzles[6];
    for (int s = 1; s <= n; ++s) swizzles[s] = fresh ? SWIZZLE_NONE : kept->operand(s).selector;
    uint32_t previous = SWIZZLE_NONE;
    if (!fresh && kept->hasPreviousValue()) previous = kept->operand(kept->srcCount).selector;
    const uint32_t written = writtenChannelFlags(*part);
    const uint32_t carried = carriedChannels(*part);
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t to = remap[i];
        if (hasChannel(written, static_cast<int>(i))) {
            mask = withSelectorByte(mask, to, MASK_WRITTEN);
            for (int s = 1; s <= n; ++s)
                swizzles[s] =
                    withSelectorByte(swizzles[s], to, selectorByte(part->operand(s).selector, i));
        } else if (hasChannel(carried, static_cast<int>(i))) {
            // A carried channel reads its own position in the previous value, which keeps it
            // carried by the definition carriedChannels uses.
            previous = withSelectorByte(previous, to, static_cast<uint8_t>(to));
        }
    }
    kept->operand(0).selector = mask;
    for (int s = 1; s <= n; ++s) kept->operand(s).selector = swizzles[s];
    if (kept->hasPreviousValue()) kept->operand(kept->srcCount).selector = previous;
    // If X was marked as needed, the merged instruction has to be as well.
    kept->flags[0] |= part->flags[0] & INSTR_NEEDED;
    kept->usedComponents = writtenChannelFlags(*kept) | carriedChannels(*kept);
}

void VectorPacker::replaceAndRemove(IrInstruction* absorbed, IrInstruction* kept) {
    // Iterates over a copy, since linkSource edits the use lists. No swizzle is touched:
    // remapUsers must already have run for the absorbed instruction.
    for (IrInstruction* r : readersOf(*absorbed, ctx_->memory(IR_POOL_PASS)))
        for (int s = 1; s <= r->srcCount; ++s)
            if (r->operand(s).definition == absorbed) linkSource(*r, s, kept, *ctx_);
    ++program_->packedInstructionCount;
    // Removed last, once its live readers have been linked to the kept one.
    absorbed->remove(*ctx_);
}

bool VectorPacker::merge(PackCandidate& candidate) {
    // Every gather still to be built needs its place (checked when the pair
    // was evaluated; checked again before anything changes).
    for (OperandGather* g : candidate.gathers)
        if (g != nullptr && g->materialized == nullptr && g->insertionPoint(*program_) == nullptr)
            return false;
    IrInstruction* k = candidate.kept();
    IrInstruction* x = candidate.absorbed();
    uint8_t remapK[4];
    uint8_t remapX[4];
    // The remaps are stored by first and second, while from here on the roles are kept and
    // absorbed; position tells which is which.
    std::memcpy(remapK, candidate.position == 0 ? candidate.firstRemap : candidate.secondRemap, 4);
    std::memcpy(remapX, candidate.position == 0 ? candidate.secondRemap : candidate.firstRemap, 4);
    // Must come before the previous values are settled: parts that continued different values then
    // continue the same gather, and the comparison with previousX below finds them equal.
    if (candidate.gatherCount != 0) applyOperandGathers(candidate);

    // Previous values: a part continuing the other loses that operand; K
    // then passes through what X passed through.
    uint32_t carriedK = carriedChannels(*k);
    uint32_t carriedX = carriedChannels(*x);
    // X is about to disappear into K, so K can't continue it. The channels K took from X are now
    // computed in the same instruction.
    if (k->previousValueDefinition() == x) {
        k->removePreviousValueOperand(true, *ctx_);
        carriedK = 0;
    }
    if (x->previousValueDefinition() == k) {
        x->removePreviousValueOperand(true, *ctx_);
        carriedX = 0;
    }
    (void)carriedK;
    (void)carriedX;
    IrInstruction* previousX = x->previousValueDefinition();
    if (previousX != nullptr && previousX != k->previousValueDefinition()) {
        const uint32_t kept = carriedChannels(*k);
        IrOperand& p = k->setPreviousValueOperand(previousX, true, *ctx_);
        p.kind = previousX->operand(0).kind;
        p.number = previousX->operand(0).number;
        p.reg = previousX->operand(0).reg;
        p.modifiers = 0;
        // K had no previous value of its own (different ones were gathered).
        p.selector = kept == 0 ? SWIZZLE_NONE : p.selector;
    }

    // Both remaps must be applied before X's readers are linked to K. Afterwards they would be
    // indistinguishable from K's own readers and would get the wrong remap.
    remapUsers(k, remapK);
    remapUsers(x, remapX);
    mergeInto(k, k, remapK, true);
    mergeInto(k, x, remapX, false);
    // The moves of a gather feed the merged instruction, so if that is needed the whole chain
    // behind each gather is marked too.
    if ((k->flags[0] & INSTR_NEEDED) != 0)
        for (OperandGather* g : candidate.gathers)
            for (IrInstruction* m = g != nullptr ? g->materialized : nullptr; m != nullptr;
                 m = m->previousValueDefinition())
                m->flags[0] |= INSTR_NEEDED;
    replaceAndRemove(x, k);
    return true;
}

void VectorPacker::collectCandidates() {
    PoolVector<IrInstruction*> vector(ctx_->memory(IR_POOL_PASS));
    for (Block* b = program_->firstBlock(); b != nullptr; b = program_->nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = IrInstruction::fromNode(in->next))
            if (in->isLive() && isVectorAluInstruction(*ctx_, *in)) vector.push_back(in);
    // Tries each unordered pair once, with the instruction met earlier in the block walk as first.
    for (size_t i = 0; i < vector.size(); ++i)
        for (size_t j = i + 1; j < vector.size(); ++j) {
            // The number of pairs grows with the square of the instruction count; at the limit the
            // search ends and the candidates found so far are used.
            if (pairsTried_ == PACK_PAIR_LIMIT) return;
            ++pairsTried_;
            PackCandidate& c = candidates_.next();
            if (evaluatePair(vector[i], vector[j], c)) candidates_.keepNext();
        }
}

void VectorPacker::run() {
    collectCandidates();
    mergeCandidates();
}

// Greedy: merges the best-scoring candidate, then evaluates the remaining ones again, because a
// merge changes masks, swizzles, readers and built gathers. Ends when no candidate is left, when
// the best score is negative or at the merge limit.
void VectorPacker::mergeCandidates() {
    while (candidates_.size() != 0) {
        int32_t best = -1;
        int32_t bestScore = -1;
        // Only the first candidates up to the window size are scored, which bounds the work per
        // round. A negative best score in the window therefore ends the pass even if more
        // candidates follow.
        const uint32_t window = std::min<uint32_t>(candidates_.size(), PACK_SCORE_WINDOW);
        for (uint32_t i = 0; i < window; ++i) {
            const int32_t s = score(candidates_.slot(i));
            // On equal scores the earlier candidate stays.
            if (best < 0 || s > bestScore) {
                best = static_cast<int32_t>(i);
                bestScore = s;
            }
        }
        if (best < 0 || bestScore < 0) break;
        // A copy, because removeAt and the re-evaluation overwrite the slots while chosen is still
        // needed.
        PackCandidate chosen = candidates_.slot(static_cast<uint32_t>(best));
        // A refused merge has changed nothing, so dropping the candidate is enough.
        if (!merge(chosen)) {
            candidates_.removeAt(static_cast<uint32_t>(best));
            continue;
        }
        if (++merges_ >= PACK_MERGE_LIMIT) break;
        // Both calls must precede the re-evaluation below, which enters gathers and counts
        // references anew.
        gathers_.keepMaterialized();
        gathers_.clearCounts();
        IrInstruction* kept = chosen.kept();
        IrInstruction* absorbed = chosen.absorbed();
        candidates_.removeAt(static_cast<uint32_t>(best));
        for (uint32_t i = 0; i < candidates_.size();) {
            PackCandidate& c = candidates_.slot(i);
            IrInstruction* a = c.first == absorbed ? kept : c.first;
            IrInstruction* b = c.second == absorbed ? kept : c.second;
            // Candidates (K,Y) and (X,Y) both become (K,Y) once X is absorbed. When one of them is
            // merged later, the other names the same instruction twice and is dropped here. After
            // a removal i stays, since another entry now fills the slot.
            if (a == b || !evaluatePair(a, b, c))
                candidates_.removeAt(i);
            else
                ++i;
        }
    }
}

void packVectorInstructions(IrProgram& program, IrContext& ctx) {
    // Does nothing for a program that is not linked or is not the context's current one.
    if (!program.isLinked() || ctx.program != &program) return;
    const uint32_t savedFlags = program.flags;
    // The packer finds readers through use lists, so they are switched on and rebuilt from
    // scratch. Dominators are computed before it runs because canMoveTo and insertionPoint depend
    // on them.
    program.flags |= PROGRAM_USE_LISTS;
    forgetUseLists(program);
    recountUses(program, ctx);
    computeDominators(program, ctx);
    VectorPacker packer;
    packer.init(program, ctx);
    packer.run();
    // Only the use-list flag goes back to its earlier state; other flags changed during the pass
    // are kept.
    program.flags = (program.flags & ~PROGRAM_USE_LISTS) | (savedFlags & PROGRAM_USE_LISTS);
}

}  // namespace zel
