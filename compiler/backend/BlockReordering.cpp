// Block reordering and chain rebalancing (see BlockReordering.h).
#include "compiler/backend/BlockReordering.h"

#include "compiler/backend/SchedulingModels.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/PtrVector.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

constexpr uint32_t CHAIN_ADD = OP_ADD_V;     // 17
constexpr uint32_t CHAIN_MUL = OP_MUL_V;     // 18
constexpr uint32_t CHAIN_MAD = OP_MULADD_V;  // 19

IrInstruction* nextOf(const IrInstruction* in) { return IrInstruction::fromNode(in->next); }

// A block with at least one instruction between its two markers.
bool hasInstructions(const Block& block) {
    return block.beginMarker() != nullptr && block.firstInstruction() != block.endMarker();
}

// The distinct definers of `in`'s sources that lie in `block` and have a
// record (`recorded`), in source order.
template <class Recorded, class Visit>
void forEachInBlockDefiner(const IrInstruction& in, const Block& block, Recorded recorded,
                           Visit visit) {
    for (int i = 1; i <= in.srcCount; ++i) {
        IrInstruction* d = in.operand(i).definition;
        if (d == nullptr || d->owner != &block || !d->isLive() || !recorded(d)) continue;
        bool repeated = false;
        for (int j = 1; j < i && !repeated; ++j) repeated = in.operand(j).definition == d;
        if (!repeated) visit(d);
    }
}

float needKey(const NeedRecord& r) { return r.need - r.gain; }

}  // namespace

bool keepsBlockOrder(const IrInstruction& in) {
    if ((in.flags[0] & (INSTR_OUTPUT_WRITE | INSTR_SIDE_EFFECT | INSTR_FIXED_POSITION)) != 0)
        return true;
    if (in.isFetchOrMemoryOperation() || in.writesMemory() || in.writesSrOrSbi()) return true;
    if (in.isResourceIndexLoad() || in.isConstantIndexLoad() || in.isIndexLoadFromOutputIndex())
        return true;
    // A relatively addressed operand depends on an index register that no
    // source names.
    for (int i = 0; i <= in.srcCount; ++i) {
        const uint32_t code = in.operandRelativeMode(i);
        if (isRegisterRelativeCode(code) || isLoopRelativeCode(code)) return true;
    }
    return !in.hasRegisterResult();
}

// ---------------------------------------------------------------------------
// Reordering by register need (option 80).

NeedRecord* NeedRecords::find(const IrInstruction* instruction) {
    const auto it = index.find(instruction);
    return it == index.end() ? nullptr : &records[static_cast<size_t>(it->second)];
}

bool compareNeed(const NeedRecord& a, const NeedRecord& b) { return needKey(a) < needKey(b); }

IrInstruction* insertByNeed(IrInstruction* instruction, Block& block, IrInstruction* rangeStart,
                            IrInstruction* rangeEnd, NeedRecords& records) {
    (void)block;
    const NeedRecord* own = records.find(instruction);
    IrInstruction* position = rangeStart;
    // Ties go in front: among equal keys the one that became ready last is
    // placed first, that is lowest in the block.
    while (position != rangeEnd && compareNeed(*records.find(position), *own))
        position = nextOf(position);
    instruction->insertBefore(position);
    return position == rangeStart ? instruction : rangeStart;
}

namespace {

bool isReadyToPlace(const NeedRecord& r) {
    return r.userCount == 0 && r.orderUsers == 0 && !r.instruction->isPhi();
}

// Step 1: records and user counts; ordered instructions are linked in a
// chain.
void collectNeedRecords(Block& block, NeedRecords& records) {
    IrInstruction* const end = block.endMarker();
    auto hasNeedRecord = [&](const IrInstruction* d) { return records.find(d) != nullptr; };
    for (IrInstruction* in = block.firstInstruction(); in != end; in = nextOf(in)) {
        if (!in->isLive() || in->isBlockMarker()) continue;
        records.index.emplace(in, static_cast<int32_t>(records.records.size()));
        NeedRecord r;
        r.instruction = in;
        records.records.push_back(r);
    }
    IrInstruction* lastOrdered = nullptr;
    for (NeedRecord& r : records.records) {
        IrInstruction* in = r.instruction;
        // A phi reads its values on the way in from a predecessor: it places
        // nothing, so it holds nothing back either.
        if (in->isPhi()) continue;
        forEachInBlockDefiner(*in, block, hasNeedRecord,
                              [&](IrInstruction* d) { ++records.find(d)->userCount; });
        if (keepsBlockOrder(*in)) {
            if (lastOrdered != nullptr) {
                r.orderPredecessor = lastOrdered;
                records.find(lastOrdered)->orderUsers = 1;
            }
            lastOrdered = in;
        }
    }
}

// Step 2: need and gain, definers before their users.
void computeNeedAndGain(Block& block, NeedRecords& records, IrContext& ctx) {
    auto hasNeedRecord = [&](const IrInstruction* d) { return records.find(d) != nullptr; };
    PoolVector<void*> sorted(ctx.memory(IR_POOL_PASS));
    for (NeedRecord& r : records.records) {
        IrInstruction* in = r.instruction;
        sorted.clear();
        if (!in->isPhi())
            forEachInBlockDefiner(*in, block, hasNeedRecord,
                                  [&](IrInstruction* d) { sorted.push_back(records.find(d)); });
        if (!sorted.empty()) {
            PtrVector view{static_cast<uint32_t>(sorted.size()),
                           static_cast<uint32_t>(sorted.size()), sorted.data(), nullptr};
            view.sort([](void* a, void* b) {
                return compareNeed(*static_cast<NeedRecord*>(b), *static_cast<NeedRecord*>(a)) ? 1
                                                                                               : 0;
            });
        }
        float acc = 0.0f;
        for (void* p : sorted) {
            const NeedRecord& d = *static_cast<NeedRecord*>(p);
            const float stacked = acc + d.gain;
            acc = d.need > stacked ? d.need : stacked;
        }
        r.need = acc;
        r.gain = (in->hasRegisterResult() && r.userCount > 0)
                     ? 1.0f / static_cast<float>(r.userCount)
                     : 0.0f;
    }
}

// Step 3: placement, bottom-up. The range of ready instructions sits just
// in front of the instructions already placed, in ascending key order; an
// instruction placed releases the definers it was the last user of and its
// order predecessor.
void placeByNeed(Block& block, NeedRecords& records) {
    IrInstruction* const end = block.endMarker();
    auto hasNeedRecord = [&](const IrInstruction* d) { return records.find(d) != nullptr; };
    IrInstruction* rangeStart = end;
    for (NeedRecord& r : records.records) {
        if (!isReadyToPlace(r)) continue;
        r.instruction->unlink();
        rangeStart = insertByNeed(r.instruction, block, rangeStart, end, records);
    }
    IrInstruction* placed = end;
    while (rangeStart != placed) {
        IrInstruction* x = rangeStart;
        IrInstruction* after = nextOf(x);
        if (after != placed) {
            x->unlink();
            x->insertBefore(placed);
            rangeStart = after;
        } else {
            rangeStart = x;
        }
        placed = x;
        auto release = [&](NeedRecord& d) {
            if (!isReadyToPlace(d)) return;
            d.instruction->unlink();
            rangeStart = insertByNeed(d.instruction, block, rangeStart, placed, records);
        };
        forEachInBlockDefiner(*x, block, hasNeedRecord, [&](IrInstruction* d) {
            NeedRecord& r = *records.find(d);
            --r.userCount;
            release(r);
        });
        if (IrInstruction* p = records.find(x)->orderPredecessor) {
            NeedRecord& r = *records.find(p);
            r.orderUsers = 0;
            release(r);
        }
    }
}

}  // namespace

void reorderBlockByRegisterNeed(IrProgram& program, Block& block, IrContext& ctx) {
    // Without links the definers of the sources are unknown, so the data
    // dependences could not be kept.
    if (!program.isLinked() || !hasInstructions(block)) return;
    NeedRecords records(ctx.memory(IR_POOL_PASS));
    collectNeedRecords(block, records);
    computeNeedAndGain(block, records, ctx);
    placeByNeed(block, records);
}

void reorderBlocks(IrProgram& program, IrContext& ctx) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (hasInstructions(*b)) reorderBlockByRegisterNeed(program, *b, ctx);
}

// ---------------------------------------------------------------------------
// Chain rebalancing (option 79).

ChainRebalancer::ChainRebalancer(IrContext& ctx, IrProgram& program, SchedulingModel& model,
                                 int32_t minOutputShift, int32_t maxOutputShift)
    : ctx_(ctx),
      program_(program),
      model_(model),
      minOutputShift_(minOutputShift),
      maxOutputShift_(maxOutputShift),
      records_(ctx.memory(IR_POOL_PASS)),
      index_(ctx.memory(IR_POOL_PASS)) {}

ChainRecord* ChainRebalancer::record(const IrInstruction* instruction) {
    const auto it = index_.find(instruction);
    return it == index_.end() ? nullptr : &records_[static_cast<size_t>(it->second)];
}

ChainRecord& ChainRebalancer::addRecord(const IrInstruction* instruction) {
    index_[instruction] = static_cast<int32_t>(records_.size());
    records_.emplace_back();
    return records_.back();
}

void ChainRebalancer::createChainRecords(Block& block) {
    releaseChainRecords();
    for (IrInstruction* in = block.firstInstruction(); in != block.endMarker(); in = nextOf(in))
        if (in->isLive() && !in->isBlockMarker()) addRecord(in);
}

void ChainRebalancer::releaseChainRecords() {
    records_.clear();
    index_.clear();
}

void ChainRebalancer::measureBlock(Block& block, int32_t* criticalPath, int32_t* cycleEstimate) {
    IrInstruction* const end = block.endMarker();
    // 1. Reset, and depths forward.
    for (IrInstruction* in = block.firstInstruction(); in != end; in = nextOf(in)) {
        ChainRecord* r = in->isLive() ? record(in) : nullptr;
        if (r == nullptr) continue;
        *r = ChainRecord{};
        if (in->isPhi()) continue;
        forEachInBlockDefiner(
            *in, block, [&](const IrInstruction* d) { return record(d) != nullptr; },
            [&](IrInstruction* d) {
                const int32_t through = record(d)->depth + 1;
                if (through > r->depth) r->depth = through;
            });
    }
    // 2. The model's work counters start from nothing.
    model_.vectorCount = 0;
    model_.scalarCount = 0;
    model_.eitherCount = 0;
    for (int32_t& c : model_.componentWriteCount) c = 0;
    int32_t path = 0;
    // 3. Backward: counts, heights and the last user of each definition.
    for (IrInstruction* in = IrInstruction::fromNode(end->prev); in != block.beginMarker();
         in = IrInstruction::fromNode(in->prev)) {
        ChainRecord* r = in->isLive() ? record(in) : nullptr;
        if (r == nullptr || in->isPhi()) continue;
        model_.addInstructionToCounts(*in);
        for (int i = 1; i <= in->srcCount; ++i) {
            IrInstruction* d = in->operand(i).definition;
            ChainRecord* dr =
                (d != nullptr && d->owner == &block && d->isLive()) ? record(d) : nullptr;
            if (dr == nullptr) continue;
            if (r->height + 1 > dr->height) dr->height = r->height + 1;
            dr->lastUser = in;
            dr->lastUserOperand = i;
            if (dr->height > path) path = dr->height;
        }
    }
    *criticalPath = path;
    // 4. The model's estimate.
    *cycleEstimate = model_.estimateCycles();
}

namespace {

uint32_t chainKindOf(uint32_t opcode) { return opcode == CHAIN_ADD ? CHAIN_ADD : CHAIN_MUL; }

bool isChainOpcode(uint32_t opcode) {
    return opcode == CHAIN_ADD || opcode == CHAIN_MUL || opcode == CHAIN_MAD;
}

bool isReplicateSource(const IrInstruction& in, int i) {
    return isReplicateSwizzle(in.operand(i).selector);
}

// The scalar source of a chain member: source 1 when it reads one component,
// else source 2, else 0; a source with no component read does not count.
int scalarSourceOf(const IrInstruction& in) {
    for (int i = 1; i <= 2; ++i)
        if (isReplicateSource(in, i) && replicatedComponent(in.operand(i).selector) >= 0) return i;
    return 0;
}

// Source i of `user` reads what `source` reads (definition, register,
// swizzle, modifiers), uses kept as the program keeps them.
void readLike(IrInstruction& user, int i, const IrOperand& source, IrContext& ctx) {
    const IrOperand copy = source;
    relinkSource(user, i, copy.definition, ctx);
    user.operand(i).assign(copy);
}

}  // namespace

void ChainRebalancer::rebalanceBlock(Block& block) {
    createChainRecords(block);
    // Every rewrite removes at least one instruction of a mixed chain and
    // adds only scalar instructions that never make a chain mixed again; the
    // bound guards against a chain that cannot be rewritten.
    int32_t budget = static_cast<int32_t>(records_.size()) + 16;
    PoolVector<const IrInstruction*> declined(ctx_.memory(IR_POOL_PASS));
    while (budget-- > 0) {
        int32_t path = 0, cycles = 0;
        measureBlock(block, &path, &cycles);
        if (cycles <= path || !model_.isVectorBound()) break;
        IrInstruction* chosen = nullptr;
        for (IrInstruction* in = block.firstInstruction(); in != block.endMarker() && !chosen;
             in = nextOf(in)) {
            ChainRecord* r = in->isLive() ? record(in) : nullptr;
            if (r == nullptr || !isChainOpcode(in->opcode())) continue;
            const uint32_t kind = chainKindOf(in->opcode());
            const ChainRecord* user = r->lastUser != nullptr ? record(r->lastUser) : nullptr;
            const IrInstruction* u = r->lastUser;
            const int k = r->lastUserOperand;
            const bool interior =
                in->opcode() == kind && in->saturate == 0 && !in->hasPreviousValue() &&
                (kind != CHAIN_ADD || in->outputShift == 0) && in->hasRegisterResult() &&
                !isSingleChannelMask(in->operand(0).selector) &&
                in->hasSingleUseNotKept(program_) && !in->readsOwnDestination() &&
                user != nullptr && u->opcode() == kind && (k == 1 || k == 2) &&
                operandHasIdentitySwizzle(*u, k) && (kind != CHAIN_ADD || !u->isSourceAbsolute(k));
            if (interior) r->root = 0;
            int32_t mixed = isReplicateSource(*in, 1) != isReplicateSource(*in, 2) ? 1 : 0;
            for (int i = 1; i <= 2; ++i) {
                IrInstruction* d = in->operand(i).definition;
                ChainRecord* dr =
                    (d != nullptr && d->owner == &block && d->isLive()) ? record(d) : nullptr;
                if (dr != nullptr && dr->root == 0) mixed += dr->mixedCount;
            }
            r->mixedCount = mixed;
            if (r->root != 0 && mixed > 1) {
                bool refused = false;
                for (const IrInstruction* d : declined) refused = refused || d == in;
                if (!refused) chosen = in;
            }
        }
        if (chosen == nullptr) break;
        if (rebalanceChain(block, chosen) == 0) declined.push_back(chosen);
    }
    releaseChainRecords();
}

int32_t ChainRebalancer::rebalanceChain(Block& block, IrInstruction* root) {
    PoolVector<IrInstruction*> members(1, root, ctx_.memory(IR_POOL_PASS));
    PoolVector<Leaf> leaves(ctx_.memory(IR_POOL_PASS));
    collectChain(block, root, members, leaves);
    if (leaves.size() < 2) return 0;
    const uint32_t kind = chainKindOf(root->opcode());
    // The new instructions carry the leaves' output shifts; a chain whose
    // shifts they cannot carry whole keeps its form (dropping the rest would
    // change the value).
    int32_t shiftSum = 0;
    for (const Leaf& leaf : leaves)
        if (leaf.member != root) shiftSum += leaf.member->outputShift;
    if (!shiftsFit(shiftSum, leaves.size())) return 0;

    moveModifiersIntoInteriorDefiners(block, members);
    PoolVector<IrInstruction*> created(ctx_.memory(IR_POOL_PASS));
    IrInstruction* result = buildScalarChain(leaves, kind, shiftSum, created);
    bypassLeaves(root, leaves);
    readScalarResult(block, root, leaves[0], created, result);
    ++rebalancedChains;
    return 1;
}

// The member of the chain that source i of x reads: an interior member,
// read once, by x, through source 1 or 2; null for any other definition.
IrInstruction* ChainRebalancer::interiorDefiner(Block& block, IrInstruction* x, int i) {
    IrInstruction* d = x->operand(i).definition;
    ChainRecord* dr = (d != nullptr && d->owner == &block && d->isLive()) ? record(d) : nullptr;
    return dr != nullptr && dr->root == 0 && dr->lastUser == x ? d : nullptr;
}

// The chain's members, root first, each followed by the interior members it
// reads; its leaves in the same order.
void ChainRebalancer::collectChain(Block& block, IrInstruction* root,
                                   PoolVector<IrInstruction*>& members, PoolVector<Leaf>& leaves) {
    for (size_t w = 0; w < members.size(); ++w)
        for (int i = 1; i <= 2; ++i)
            if (IrInstruction* d = interiorDefiner(block, members[w], i)) members.push_back(d);
    for (IrInstruction* m : members)
        if (const int s = scalarSourceOf(*m)) leaves.push_back({m, s});
}

// Whether the leafCount - 1 new instructions can carry `shiftSum` whole,
// each at most the target's shift either way.
bool ChainRebalancer::shiftsFit(int32_t shiftSum, size_t leafCount) const {
    int32_t rest = shiftSum;
    for (size_t n = 1; n < leafCount; ++n) {
        if (rest < minOutputShift_)
            rest -= minOutputShift_;
        else if (rest > maxOutputShift_)
            rest -= maxOutputShift_;
        else
            rest = 0;
    }
    return rest == 0;
}

// Modifiers move down into interior definers: an absolute value into a
// multiply, a negation into an add.
void ChainRebalancer::moveModifiersIntoInteriorDefiners(Block& block,
                                                        const PoolVector<IrInstruction*>& members) {
    for (IrInstruction* x : members)
        for (int i = 1; i <= 2; ++i) {
            IrInstruction* d = interiorDefiner(block, x, i);
            if (d == nullptr) continue;
            IrOperand& read = x->operand(i);
            if (d->opcode() == CHAIN_MUL && read.absolute()) {
                for (int j = 1; j <= 2; ++j) {
                    d->operand(j).setFlags(OPERAND_ABS, true);
                    d->operand(j).setFlags(OPERAND_NEGATE, false);
                }
                read.setFlags(OPERAND_ABS, false);
            } else if (d->opcode() == CHAIN_ADD && read.negated() && !read.absolute()) {
                for (int j = 1; j <= 2; ++j)
                    d->operand(j).setFlags(OPERAND_NEGATE, !d->operand(j).negated());
                read.setFlags(OPERAND_NEGATE, false);
            }
        }
}

// The scalar chain, in component w of new registers: the leaves combined
// in pairs from the last, then the partial results in pairs, each new
// instruction carrying as much of the shifts as it can. Answers the last.
IrInstruction* ChainRebalancer::buildScalarChain(const PoolVector<Leaf>& leaves, uint32_t kind,
                                                 int32_t shiftSum,
                                                 PoolVector<IrInstruction*>& created) {
    auto makeScalar = [&](const IrOperand* a, const IrOperand* b, IrInstruction* pa,
                          IrInstruction* pb) {
        IrInstruction* t = IrInstruction::create(kind, ctx_);
        t->operand(0).number = t->id;
        t->operand(0).kind = REGTYPE_R;
        t->operand(0).selector = WRITE_MASK_W;
        auto setFrom = [&](int i, const IrOperand* leafSource, IrInstruction* partial) {
            if (partial != nullptr) {
                setSourceOperand(*t, i, partial, SWIZZLE_WWWW, false, false, ctx_);
                return;
            }
            const int32_t c = replicatedComponent(leafSource->selector);
            readLike(*t, i, *leafSource, ctx_);
            t->operand(i).selector = makeSelector(SWIZZLE_UNUSED, SWIZZLE_UNUSED, SWIZZLE_UNUSED,
                                                  static_cast<uint8_t>(c));
        };
        setFrom(1, a, pa);
        setFrom(2, b, pb);
        if (shiftSum < minOutputShift_) {
            t->outputShift = minOutputShift_;
            shiftSum -= minOutputShift_;
        } else if (shiftSum > maxOutputShift_) {
            t->outputShift = maxOutputShift_;
            shiftSum -= maxOutputShift_;
        } else {
            t->outputShift = shiftSum;
            shiftSum = 0;
        }
        created.push_back(t);
        addRecord(t);
        return t;
    };
    auto leafSource = [&](size_t n) { return &leaves[n].member->operand(leaves[n].source); };
    PoolVector<IrInstruction*> partials(ctx_.memory(IR_POOL_PASS));
    size_t n = leaves.size();
    while (n >= 2) {
        partials.push_back(makeScalar(leafSource(n - 2), leafSource(n - 1), nullptr, nullptr));
        n -= 2;
    }
    if (n == 1) partials.back() = makeScalar(leafSource(0), nullptr, nullptr, partials.back());
    for (size_t first = 0; partials.size() - first > 1; first += 2)
        partials.push_back(makeScalar(nullptr, nullptr, partials[first], partials[first + 1]));
    return partials.back();
}

// Bypasses every leaf other than the root, deepest first, so that each
// leaf's reader is still the member its record names.
void ChainRebalancer::bypassLeaves(IrInstruction* root, const PoolVector<Leaf>& leaves) {
    for (size_t i = leaves.size(); i-- > 0;) {
        IrInstruction* m = leaves[i].member;
        if (m == root) continue;
        const ChainRecord* mr = record(m);
        IrInstruction* user = mr->lastUser;
        const int k = mr->lastUserOperand;
        const IrOperand& other = m->operand(3 - leaves[i].source);
        const bool negate = user->operand(k).negated() != other.negated();
        readLike(*user, k, other, ctx_);
        user->operand(k).setFlags(OPERAND_NEGATE, negate);
        m->remove(ctx_);
    }
}

// The root reads the scalar result (in component w), in place of its own
// leaf or, when it has none, through a copy of its operation.
void ChainRebalancer::readScalarResult(Block& block, IrInstruction* root, const Leaf& firstLeaf,
                                       const PoolVector<IrInstruction*>& created,
                                       IrInstruction* result) {
    if (firstLeaf.member == root) {
        for (IrInstruction* t : created) block.insertInstructionBefore(root, t);
        setSourceOperand(*root, firstLeaf.source, result, SWIZZLE_WWWW, false, false, ctx_);
        return;
    }
    // A multiply-add root keeps its addend: the copy takes only the
    // product, so the root becomes copy * scalar + addend.
    const uint32_t copyOpcode = root->opcode() == CHAIN_MAD ? CHAIN_MUL : root->opcode();
    IrInstruction* copy = IrInstruction::create(copyOpcode, ctx_);
    copy->operand(0).number = copy->id;
    copy->operand(0).kind = REGTYPE_R;
    copy->operand(0).selector = root->operand(0).selector;
    for (int i = 1; i <= 2; ++i) readLike(*copy, i, root->operand(i), ctx_);
    block.insertInstructionBefore(root, copy);
    addRecord(copy);
    for (IrInstruction* t : created) block.insertInstructionBefore(root, t);
    setSourceOperand(*root, 1, copy, SWIZZLE_IDENTITY, false, false, ctx_);
    setSourceOperand(*root, 2, result, SWIZZLE_WWWW, false, false, ctx_);
    const uint32_t mask = root->operand(0).selector;
    for (int i = 1; i <= 2; ++i)
        for (uint32_t c = 0; c < 4; ++c)
            if (selectorByte(mask, c) == MASK_SKIPPED)
                root->operand(i).selector =
                    withSelectorByte(root->operand(i).selector, c, SWIZZLE_UNUSED);
}

void rebalanceChains(ChainRebalancer& state, IrProgram& program) {
    if (!program.isLinked()) return;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (hasInstructions(*b)) state.rebalanceBlock(*b);
}

uint32_t runBlockReorderingPasses(IrProgram& program, IrContext& ctx, SchedulingModel* model,
                                  int32_t minOutputShift, int32_t maxOutputShift) {
    uint32_t ran = 0;
    if (model != nullptr && ctx.isOptionEnabled(OPTION_REBALANCE_CHAINS)) {
        ChainRebalancer state(ctx, program, *model, minOutputShift, maxOutputShift);
        rebalanceChains(state, program);
        ran |= 1;
    }
    if (ctx.isOptionEnabled(OPTION_REORDER_BY_REGISTER_NEED)) {
        reorderBlocks(program, ctx);
        ran |= 2;
    }
    return ran;
}

}  // namespace zel
