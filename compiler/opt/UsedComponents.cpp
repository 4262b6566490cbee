#include "compiler/opt/UsedComponents.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/UnionFind.h"
#include "compiler/opcodes/IrRewriteHelpers.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Program flags: the analysis ran, and use lists are kept.
constexpr uint32_t PROGRAM_FLAG_COMPONENTS_ANALYSED = 0x8000;
// Program flag under which category-34 instructions keep their masks.
constexpr uint32_t PROGRAM_FLAG_KEEP_DECLARATION_MASKS = 0x800000;

// Pushes the analysis's worklists have room for before they grow.
constexpr size_t RESERVED_PUSHES = 128;

constexpr ChannelFlags ALL_CHANNELS = 0x01010101;
constexpr ChannelFlags CHANNEL_X = 0x00000001;

// carries(): not asked yet, and the two answers.
constexpr uint8_t CARRIES_UNKNOWN = 0;
constexpr uint8_t CARRIES_NO = 1;
constexpr uint8_t CARRIES_YES = 2;

// The union-find parent of an instruction that something reads, once the
// sets are no longer needed (rebuildUses).
constexpr int32_t READ_MARK = -1;

// Resource kinds whose coordinate carries an extra w.
constexpr uint32_t RESOURCE_KIND_2D_PLUS_W = 10;
constexpr uint32_t RESOURCE_KIND_CUBEMAP_PLUS_W = 11;

// Input-fetch code bytes that produce the constants 0.0 and 1.0.
constexpr uint8_t FETCH_CODE_ZERO = 5;
constexpr uint8_t FETCH_CODE_ONE = 6;
constexpr uint32_t FLOAT_ZERO_WORD = 0x00000000u;
constexpr uint32_t FLOAT_ONE_WORD = 0x3F800000u;

IrInstruction* next(IrInstruction* in) { return IrInstruction::fromNode(in->next); }

// phiPartLink and previousPart, in line: the analysis follows part links
// in its inner loops.
inline IrInstruction* partLink(const IrProgram& program, const IrInstruction& phi) {
    const IrPtrVector* links = program.workVectors[PHI_PART_LINK_VECTOR];
    if (links == nullptr || phi.id < 0 || static_cast<uint32_t>(phi.id) >= links->size())
        return nullptr;
    return links->get<IrInstruction>(static_cast<uint32_t>(phi.id));
}

inline IrInstruction* partBelow(const IrInstruction& instruction) {
    if (instruction.isPhi()) {
        const IrProgram* program =
            instruction.owner != nullptr ? instruction.owner->program : nullptr;
        if (program == nullptr) return nullptr;
        IrInstruction* p = partLink(*program, instruction);
        while (p != nullptr && !p->isLive()) p = partLink(*program, *p);
        return p;
    }
    return instruction.previousValueDefinition();
}

template <class F>
void forEachLiveInstruction(IrProgram& program, F&& visit) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();) {
            IrInstruction* following = next(in);
            if (in->isLive()) visit(*in);
            in = following;
        }
}

SourceReadQueries readQueries(const IrContext& ctx) {
    SourceReadQueries queries;
    if (ctx.target != nullptr) queries.targetFlags = ctx.target->flags();
    return queries;
}

bool remapAllowed(const IrContext& ctx, const IrInstruction& in) {
    return ctx.target == nullptr || ctx.target->isComponentRemapAllowed(in);
}

// Sources the read rules describe; later ones read every component.
int fixedCount(const IrInstruction& in) {
    const int32_t n = in.fixedSourceCount();
    return n < in.srcCount ? n : in.srcCount;
}

// Source `i` reads a C or K definition (only those may become target
// constants).
bool readsConstantFile(const IrInstruction& in, int i) {
    const IrInstruction* d = in.operand(i).definition;
    if (d == nullptr) return false;
    const uint32_t kind = d->operand(0).kind;
    return kind == REGTYPE_C || kind == REGTYPE_K;
}

// The index of the previous-value operand, 0 without one.
int previousValueIndex(const IrInstruction& in) { return in.hasPreviousValue() ? in.srcCount : 0; }

bool isMemoryRead(const IrInstruction& in) {
    const uint32_t c = in.category();
    return c == 41 || c == 42 || c == 43 || c == 55 || c == 56;
}

bool isMemoryWrite(const IrInstruction& in) {
    const uint32_t c = in.category();
    return c == CATEGORY_SCRATCH_WRITE || c == CATEGORY_SCRATCH_WRITE_B || in.opcode() == OP_371;
}

// Components the data operand of a memory write reads.
ChannelFlags storedComponents(const IrInstruction& write) {
    const int data = write.opcode() == OP_371 ? 2 : 1;
    if (data > write.srcCount) return 0;
    return readComponents(write.operand(data).selector);
}

// Counts a clone's sources as uses of their definitions. Use lists are
// left alone: the ones kept before may live in a released scratch pool.
void countCloneSources(IrInstruction& clone, IrContext& ctx) {
    for (int i = 1; i <= clone.srcCount; ++i)
        if (IrInstruction* d = clone.operand(i).definition) d->addUse(*ctx.program);
}

// A clone of `in` placed in front of it, its own id as register number.
IrInstruction* cloneInFront(IrInstruction& in, uint32_t mask, bool ownNumber, IrContext& ctx) {
    IrInstruction* clone = IrInstruction::clone(in, ctx, false);
    clone->operand(0).selector = mask;
    if (ownNumber) clone->operand(0).number = clone->id;
    countCloneSources(*clone, ctx);
    in.owner->insertInstructionBefore(&in, clone);
    return clone;
}

// Source `i` of `in` reads `definition`, the counts following.
void moveSource(IrInstruction& in, int i, IrInstruction* definition, IrContext& ctx) {
    IrInstruction* old = in.operand(i).definition;
    if (old == definition) return;
    if (old != nullptr) old->dropUse();
    in.setOperandDefinitionRaw(i, definition, ctx);
    if (definition != nullptr) definition->addUse(*ctx.program);
}

// Splitting ----------------------------------------------------------------------

constexpr WriteMask PART_MASKS[3] = {WRITE_MASK_X, WRITE_MASK_Y, WRITE_MASK_Z};

// The phi keeps w; parts for x, y and z go in front of it, linked from the
// phi down to x. Most parts are joined again or never read, so a phi's
// parts are left to the analysis, which makes one only when a read needs
// it (see needPhiParts). Here the three ids the parts would take are kept
// for them and the phi's sources count the parts' reads; the phi keeps its
// mask, and the program its meaning, until the analysis gives the phi w. A
// phi kept for itself (the analysis seeds every part) or without
// components of its own gets its three parts at once.
void splitPhi(IrProgram& program, IrInstruction& phi, IrContext& ctx) {
    if ((phi.flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) != 0 || !carriesComponents(phi)) {
        IrInstruction* lower = nullptr;
        for (WriteMask mask : PART_MASKS) {
            IrInstruction* part = cloneInFront(phi, mask, true, ctx);
            setPhiPartLink(program, *part, lower, ctx);
            lower = part;
        }
        phi.operand(0).selector = WRITE_MASK_W;
        setPhiPartLink(program, phi, lower, ctx);
        return;
    }
    const int32_t x = ctx.instructionCounter;
    ctx.instructionCounter += 3;
    for (int k = 0; k < 3; ++k) countCloneSources(phi, ctx);
    IrPtrVector*& pending = program.workVectors[PHI_PENDING_PARTS_VECTOR];
    if (pending == nullptr) pending = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    pending->growTo(static_cast<uint32_t>(phi.id) + 1);
    pending->setWord(static_cast<uint32_t>(phi.id), static_cast<uint32_t>(x) + 1);
    setPhiPartLink(program, phi, nullptr, ctx);
}

// The previous value of `in` becomes `part`, passing its channels through.
void chainOnto(IrInstruction& in, IrInstruction* part, IrContext& ctx) {
    if (in.hasPreviousValue()) {
        moveSource(in, in.srcCount, part, ctx);
    } else {
        in.setPreviousValueOperand(part, false, ctx);
        part->addUse(*ctx.program);
    }
    in.operand(in.srcCount).selector = SWIZZLE_IDENTITY;
}

// A chain of single-channel partial writes, the last channel kept by `in`.
void splitPerChannel(IrInstruction& in, IrContext& ctx) {
    const WriteMask mask = in.operand(0).selector;
    const bool fixed = (in.flags[0] & INSTR_FIXED_POSITION) != 0;
    uint32_t remaining = writtenChannelCount(mask);
    for (uint32_t c = 0; c < 4 && remaining > 1; ++c) {
        const uint8_t byte = selectorByte(mask, c);
        if (byte == MASK_SKIPPED) continue;
        IrInstruction* part =
            cloneInFront(in, withSelectorByte(WRITE_MASK_NONE, c, byte), !fixed, ctx);
        chainOnto(in, part, ctx);
        --remaining;
        in.operand(0).selector = withSelectorByte(in.operand(0).selector, c, MASK_SKIPPED);
    }
    clearUnwrittenSourcePositions(in);
}

// The xyz part of `in` goes to a clone in front; `in` keeps w. Sources
// that each reader may copy get a copy of their own.
void splitW(IrInstruction& in, IrContext& ctx) {
    const WriteMask mask = in.operand(0).selector;
    const WriteMask xyz = withSelectorByte(mask, 3, MASK_SKIPPED);
    IrInstruction* part = cloneInFront(in, xyz, true, ctx);
    chainOnto(in, part, ctx);
    in.operand(0).selector = withSelectorByte(WRITE_MASK_NONE, 3, selectorByte(mask, 3));
    const int count = fixedCount(in);
    for (int j = 1; j <= count; ++j) {
        IrInstruction* d = in.operand(j).definition;
        if (d == nullptr ||
            (d->category() != CATEGORY_PSEUDO_A && d->category() != CATEGORY_PSEUDO_B))
            continue;
        IrInstruction* copy = IrInstruction::clone(*d, ctx, false);
        copy->operand(0).number = copy->id;
        countCloneSources(*copy, ctx);
        d->owner->insertInstructionAfter(d, copy);
        moveSource(in, j, copy, ctx);
    }
}

// Memory chains ------------------------------------------------------------------

// Relinks a single-use memory read that `reader` reads as source `i` to
// the last write of its address that stores a component it needs.
void forwardRead(IrInstruction& reader, int i, IrProgram& program, IrContext& ctx,
                 const SourceReadQueries& queries) {
    IrInstruction* read = reader.operand(i).definition;
    if (read == nullptr || !read->isLive() || !isMemoryRead(*read) || !read->hasSingleUse(program))
        return;
    const ChannelFlags needed =
        sourceReadComponents(reader, i, writtenChannels(reader.operand(0).selector), queries, ctx);
    IrInstruction* address = read->chainAddressDefinition();
    for (IrInstruction* w = read->chainSourceDefinition(); w != nullptr && isMemoryWrite(*w);
         w = w->previousAccessDefinition()) {
        if ((storedComponents(*w) & needed) == 0 || w->addressSourceDefinition() != address)
            continue;
        if (w != read->chainSourceDefinition())
            relinkSource(*read, read->chainSourceIndex(), w, ctx);
        return;
    }
}

// Drops earlier single-use writes of the same address that `write`
// (and the writes kept between) overwrite completely.
void dropOverwrittenWrites(IrInstruction& write, IrProgram& program, IrContext& ctx) {
    if (write.srcCount < 3) return;
    ChannelFlags covered = plainWrittenChannels(write.operand(0).selector);
    IrInstruction* address = write.addressSourceDefinition();
    IrInstruction* after = &write;
    IrInstruction* y = write.previousAccessDefinition();
    while (y != nullptr && y->isLive() && isMemoryWrite(*y) && y->hasSingleUse(program) &&
           y->srcCount >= 3) {
        if (y->addressSourceDefinition() == address) {
            const ChannelFlags written = writtenChannels(y->operand(0).selector);
            if ((written & ~covered) == 0) {
                relinkSource(*after, 3, y->previousAccessDefinition(), ctx);
                y->remove(ctx);
                ++program.removedMemoryAccessCount;
                y = after->previousAccessDefinition();
                continue;
            }
            covered |= written;
        }
        after = y;
        y = y->previousAccessDefinition();
    }
}

// Analysis -----------------------------------------------------------------------

class ComponentAnalysis {
public:
    ComponentAnalysis(IrProgram& program, IrContext& ctx)
        : program_(program),
          ctx_(ctx),
          queries_(readQueries(ctx)),
          worklist_(ctx.memory(IR_POOL_PASS)),
          kept_(ctx.memory(IR_POOL_PASS)) {}

    void run() {
        selectOutputs();
        setUp();
        seed();
        propagate();
        while (mergeJoinedPhiParts()) propagate();
        removeUnneededLowerParts();
        rewrite();
        relinkPreviousValues();
        repairPassThrough();
        rebuildUses();
        // Parts not made by now are not needed.
        program_.workVectors[PHI_PENDING_PARTS_VECTOR] = nullptr;
        program_.flags |= PROGRAM_FLAG_COMPONENTS_ANALYSED | PROGRAM_USE_LISTS;
    }

private:
    bool inRange(const IrInstruction& in) const { return in.id >= 0 && in.id < idCount_; }
    int32_t root(const IrInstruction& in) {
        return inRange(in) ? unionFindRoot(in.id, parents_) : -1 - in.id;
    }
    // Joins `in`'s set to the walk's set `set` (-1 while empty).
    void join(const IrInstruction& in, int32_t& set) {
        if (!inRange(in)) return;
        const int32_t r = unionFindRoot(in.id, parents_);
        if (set < 0)
            set = r;
        else if (r != set)
            unionFindSetParent(set, r, parents_);
    }

    // carriesComponents of an instruction the analysis found, asked once
    // per id (every phase asks it of each instruction and definition again);
    // an instruction made since is asked directly.
    bool carries(const IrInstruction& in) {
        if (!inRange(in)) return carriesComponents(in);
        uint8_t& known = carries_[in.id];
        if (known == CARRIES_UNKNOWN) known = carriesComponents(in) ? CARRIES_YES : CARRIES_NO;
        return known == CARRIES_YES;
    }

    void joinId(int32_t id, int32_t& set) {
        const int32_t r = unionFindRoot(id, parents_);
        if (set < 0)
            set = r;
        else if (r != set)
            unionFindSetParent(set, r, parents_);
    }

    // 1 + the id kept for the x part of a split phi whose parts are made
    // when needed; 0 for any other instruction.
    uint32_t firstPendingPart(const IrInstruction& phi) const {
        if (pending_ == nullptr || phi.id < 0 || static_cast<uint32_t>(phi.id) >= pending_->size())
            return 0;
        const uint32_t first = pending_->wordAt(static_cast<uint32_t>(phi.id));
        // The three ids were taken before the analysis began.
        return first != 0 && static_cast<int32_t>(first) + 2 <= idCount_ ? first : 0;
    }

    // The phi's source swizzles as the split left them: a part made later
    // reads its sources with these, as if it had been made then.
    void keepSelectors(const IrInstruction& phi) {
        auto* kept = static_cast<Swizzle*>(
            ctx_.alloc(IR_POOL_PASS,
                       sizeof(Swizzle) * static_cast<size_t>(phi.srcCount > 0 ? phi.srcCount : 1)));
        for (int j = 1; j <= phi.srcCount; ++j) kept[j - 1] = phi.operand(j).selector;
        phiSelectors_[phi.id] = kept;
    }

    // Makes the part of channel `c` of a split phi, as the split would have
    // made it: a copy of the phi with its kept id (its register number), its
    // channel's mask (none once emptied), the sources as the split left
    // them, in front of the next higher part made (or the phi) and linked
    // between the parts made around it. Its sources counted it at the split.
    IrInstruction* makePart(IrInstruction& phi, uint32_t first, int c) {
        const int32_t id = static_cast<int32_t>(first) - 1 + c;
        IrInstruction* part = IrInstruction::clone(phi, ctx_, true);
        part->id = id;
        part->operand(0).number = id;
        part->operand(0).selector = emptied_[id] != 0 ? WRITE_MASK_NONE : PART_MASKS[c];
        part->usedComponents = 0;
        carries_[id] = CARRIES_UNKNOWN;
        if (const Swizzle* kept = phiSelectors_[phi.id])
            for (int j = 1; j <= part->srcCount; ++j) part->operand(j).selector = kept[j - 1];
        IrInstruction* above = &phi;
        for (int k = c + 1; k < 3; ++k)
            if (made_[id - c + k] != nullptr) {
                above = made_[id - c + k];
                break;
            }
        IrInstruction* below = nullptr;
        for (int k = c - 1; k >= 0; --k)
            if (made_[id - c + k] != nullptr) {
                below = made_[id - c + k];
                break;
            }
        above->owner->insertInstructionBefore(above, part);
        setPhiPartLink(program_, *above, part, ctx_);
        setPhiPartLink(program_, *part, below, ctx_);
        made_[id] = part;
        return part;
    }

    void selectOutputs() {
        const bool onlyEp = ctx_.isOptionEnabled(OPTION_ONLY_EP_EXPORTS);
        const bool noEp = !onlyEp && ctx_.isOptionEnabled(OPTION_NO_EP_EXPORTS);
        if ((!onlyEp && !noEp) || program_.outputList == nullptr) return;
        IrPtrVector& outputs = *program_.outputList;
        for (uint32_t k = 0; k < outputs.size();) {
            IrInstruction* out = outputs.get<IrInstruction>(k);
            const bool ep = out != nullptr && out->operand(0).kind == REGTYPE_EP;
            if (out != nullptr && out->isLive() && out->category() == CATEGORY_EXPORT &&
                (onlyEp ? !ep : ep)) {
                out->flags[0] &= ~(INSTR_SIDE_EFFECT | INSTR_KEEP);
                outputs.removeAt(k);
                continue;
            }
            ++k;
        }
    }

    void setUp() {
        idCount_ = ctx_.instructionCounter > 0 ? ctx_.instructionCounter : 1;
        parents_ = static_cast<int32_t*>(
            ctx_.alloc(IR_POOL_PASS, sizeof(int32_t) * static_cast<size_t>(idCount_)));
        chosen_ = static_cast<IrInstruction**>(
            ctx_.alloc(IR_POOL_PASS, sizeof(IrInstruction*) * static_cast<size_t>(idCount_)));
        carries_ = static_cast<uint8_t*>(ctx_.alloc(IR_POOL_PASS, static_cast<size_t>(idCount_)));
        std::memset(carries_, CARRIES_UNKNOWN, static_cast<size_t>(idCount_));
        for (int32_t i = 0; i < idCount_; ++i) {
            parents_[i] = i;
            chosen_[i] = nullptr;
        }
        pending_ = program_.workVectors[PHI_PENDING_PARTS_VECTOR];
        if (pending_ != nullptr) {
            const size_t n = static_cast<size_t>(idCount_);
            made_ =
                static_cast<IrInstruction**>(ctx_.alloc(IR_POOL_PASS, sizeof(IrInstruction*) * n));
            emptied_ = static_cast<uint8_t*>(ctx_.alloc(IR_POOL_PASS, n));
            phiSelectors_ = static_cast<Swizzle**>(ctx_.alloc(IR_POOL_PASS, sizeof(Swizzle*) * n));
            std::memset(static_cast<void*>(made_), 0, sizeof(IrInstruction*) * n);
            std::memset(emptied_, 0, n);
            std::memset(static_cast<void*>(phiSelectors_), 0, sizeof(Swizzle*) * n);
        }
        const bool pendingParts = pending_ != nullptr;
        forEachLiveInstruction(program_, [&](IrInstruction& in) {
            ++liveCount_;
            if (pendingParts && in.isPhi() && firstPendingPart(in) != 0) {
                // The split phi keeps w; its parts carry the rest.
                in.operand(0).selector = WRITE_MASK_W;
                keepSelectors(in);
            }
            in.usedComponents = 0;
            // The lists kept before may live in a released pool. None is
            // read until rebuildUses makes every live instruction's list
            // (the list helpers take a missing one as empty), so none is
            // made here for the phi parts and others removed before then.
            in.uses = nullptr;
            if (in.isLiteralDeclaration()) in.operand(0).selector = WRITE_MASK_ALL;
            if (in.category() == CATEGORY_MOVE) absorbConstantMoveIntoFetch(in, program_, ctx_);
            if ((in.flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) != 0) kept_.push_back(&in);
        });
        // Room for the pushes of a small program (an instruction is pushed
        // again only when its used components grow) saves the vector's
        // growing copies. Larger programs grow it from there: a reservation
        // for every live instruction costs more on them than the copies.
        worklist_.reserve(std::min(liveCount_, RESERVED_PUSHES));
    }

    void push(IrInstruction* in) { worklist_.push_back(in); }

    void seedOne(IrInstruction* in) {
        if (in == nullptr || !in->isLive()) return;
        const ChannelFlags written = writtenChannels(in->operand(0).selector);
        if (in->usedComponents == written && written != 0) return;
        in->usedComponents |= written;
        push(in);
    }

    // The live outputs, and (as dead-instruction removal keeps them) every
    // instruction kept for its side effects, need what they write.
    void seed() {
        if (program_.outputList != nullptr)
            for (uint32_t k = 0; k < program_.outputList->size(); ++k)
                seedOne(program_.outputList->get<IrInstruction>(k));
        for (IrInstruction* in : kept_) seedOne(in);
    }

    void dropPlusWCoordinate(IrInstruction& fetch) {
        const uint32_t c = fetch.category();
        if ((c != 36 && c != 20 && c != 37) || fetch.srcCount < 1) return;
        const uint32_t resource = fetch.perChannel[1];
        if (program_.inputRecords == nullptr ||
            resource >= static_cast<uint32_t>(program_.inputRecordCount))
            return;
        const uint32_t kind = program_.inputRecords[resource].words[0];
        if (kind != RESOURCE_KIND_2D_PLUS_W && kind != RESOURCE_KIND_CUBEMAP_PLUS_W) return;
        IrOperand& coordinate = fetch.operand(1);
        int component = selectorByte(coordinate.selector, 3);
        if (component > 3 || coordinate.definition == nullptr) return;
        IrInstruction* d = findComponentDefinition(coordinate.definition, &component);
        if (d != nullptr && d->category() == CATEGORY_DECLARATION)
            coordinate.selector = withSelectorByte(coordinate.selector, 3, SWIZZLE_UNUSED);
    }

    // Needs `needed` components of `d` (read through one source): along
    // phi parts and partial-write chains.
    void need(IrInstruction* d, ChannelFlags needed) {
        int32_t set = -1;
        if (!carries(*d)) needed = CHANNEL_X;
        while (needed != 0 && d != nullptr) {
            if (!d->isLive()) return;
            if (d->isPhi()) {
                needPhiParts(d, needed, set);
                return;
            }
            const bool carried = carries(*d);
            const ChannelFlags written = writtenChannels(d->operand(0).selector);
            if (!carried || (written & needed) != 0) join(*d, set);
            const bool whole = !carried;
            const ChannelFlags grown = d->usedComponents | (whole ? written : (needed & written));
            if (grown != d->usedComponents) {
                d->usedComponents = grown;
                push(d);
            }
            if (!carried) return;
            if (!d->isIndexLoadFromOutputIndex()) needed &= ~written;
            if (needed == 0) return;
            d = d->hasPreviousValue() ? d->operand(d->srcCount).definition : nullptr;
        }
    }

    // The read needs the parts that write `needed` and those already in the
    // read's set: the highest of them (the phi itself first) carries them
    // all from then on, the others are emptied. A part not made yet (see
    // splitPhi) stands for an instruction that writes its channel (nothing
    // once emptied) and nothing reads; it is made when it carries a read.
    void needPhiParts(IrInstruction* phi, ChannelFlags needed, int32_t& set) {
        IrInstruction* representative = nullptr;
        // A made part (or the phi) joins the read's set when it writes a
        // needed channel or is in the set already.
        auto consider = [&](IrInstruction* p) {
            if (!p->isLive()) return;
            const ChannelFlags written = writtenChannels(p->operand(0).selector);
            const bool inSet = set >= 0 && root(*p) == set;
            if ((written & needed) == 0 && !inSet) return;
            join(*p, set);
            needed |= written;
            if (representative == nullptr) {
                representative = p;
            } else {
                p->usedComponents = 0;
                p->operand(0).selector = WRITE_MASK_NONE;
            }
        };
        const uint32_t first = firstPendingPart(*phi);
        if (first == 0) {
            for (IrInstruction* p = phi; p != nullptr; p = partLink(program_, *p)) consider(p);
        } else {
            // The phi (w), then the parts of z, y and x: the link order.
            for (int c = 3; c >= 0; --c) {
                const int32_t id = static_cast<int32_t>(first) - 1 + c;
                IrInstruction* p = c == 3 ? phi : made_[id];
                if (p != nullptr) {
                    consider(p);
                    continue;
                }
                const ChannelFlags written =
                    emptied_[id] != 0 ? 0 : withSelectorByte(0, static_cast<uint32_t>(c), 1);
                const bool inSet = set >= 0 && unionFindRoot(id, parents_) == set;
                if ((written & needed) == 0 && !inSet) continue;
                joinId(id, set);
                needed |= written;
                if (representative == nullptr)
                    representative = makePart(*phi, first, c);
                else
                    emptied_[id] = 1;
            }
        }
        if (representative != nullptr && representative->usedComponents != needed) {
            representative->usedComponents = needed;
            representative->operand(0).selector = restrictWriteMask(WRITE_MASK_ALL, needed);
            push(representative);
        }
    }

    // Parts of one split phi that ended in one set are merged into the
    // highest of them. needPhiParts merges the parts a single read needs,
    // but two sets can be joined after their phi parts were taken apart: a
    // partial write then keeps channels of a lower part while its previous
    // value is relinked to a higher one, and the register allocator, which
    // gives the partial write its previous value's register, finds the
    // kept channels in another register. Phis lead their blocks: only
    // those are looked at, and nothing when no phi was split. Answers
    // whether any part was merged, so the caller propagates again.
    bool mergeJoinedPhiParts() {
        if (program_.workVectors[PHI_PART_LINK_VECTOR] == nullptr) return false;
        bool merged = false;
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = next(in)) {
                if (!in->isLive()) continue;
                if (!in->isPhi()) break;
                merged |= mergeJoinedParts(*in);
            }
        return merged;
    }

    // Merges into `phi` the lower parts in its set; answers whether it
    // merged one (the merged part is emptied and the phi only gains
    // channels, so a later round finds nothing new to merge). The set's
    // root is looked up only once a lower part is used.
    bool mergeJoinedParts(IrInstruction& phi) {
        if (phi.usedComponents == 0 || !inRange(phi)) return false;
        int32_t own = -1;
        ChannelFlags merged = 0;
        for (IrInstruction* p = partBelow(phi); p != nullptr; p = partBelow(*p)) {
            if (p->usedComponents == 0) continue;
            if (own < 0) own = root(phi);
            if (root(*p) != own) continue;
            merged |= p->usedComponents;
            p->usedComponents = 0;
            p->operand(0).selector = WRITE_MASK_NONE;
        }
        if (merged == 0) return false;
        phi.usedComponents |= merged;
        phi.operand(0).selector = restrictWriteMask(WRITE_MASK_ALL, phi.usedComponents);
        push(&phi);
        return true;
    }

    // The lower parts of split phis (every part but the phi itself) that
    // no read needs once the propagation is over. Nothing reads a lower
    // part before the rewrite relinks readers to the parts they need, so
    // these are removed here rather than walked by every later phase and
    // removed as dead instructions afterwards.
    void removeUnneededLowerParts() {
        if (program_.workVectors[PHI_PART_LINK_VECTOR] == nullptr) return;
        const uint32_t listsKept = program_.flags & PROGRAM_USE_LISTS;
        // setUp left no lists: nothing to take out.
        program_.flags &= ~PROGRAM_USE_LISTS;
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = next(in)) {
                if (!in->isLive()) continue;
                if (!in->isPhi()) break;
                for (IrInstruction* p = partLink(program_, *in); p != nullptr;
                     p = partLink(program_, *p))
                    if (p->isLive() && p->usedComponents == 0 &&
                        (p->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) == 0)
                        p->removeKeepingUseCounts(ctx_);
            }
        program_.flags |= listsKept;
    }

    void propagate() {
        while (!worklist_.empty()) {
            IrInstruction* o = worklist_.back();
            worklist_.pop_back();
            if (!o->isLive()) continue;
            dropPlusWCoordinate(*o);
            const int fixed = fixedCount(*o);
            const int previous = previousValueIndex(*o);
            const uint32_t usage = fixed > 0 ? sourceUsageClass(*o, ctx_) : 0;
            for (int j = 1; j <= o->srcCount; ++j) {
                if (j == previous) continue;
                IrInstruction* d = o->operand(j).definition;
                if (d == nullptr) continue;
                // The mask is read afresh for each source: a phi may need
                // itself and change it.
                const ChannelFlags f =
                    j <= fixed
                        ? readComponents(restrictSwizzle(
                              o->operand(j).selector,
                              sourceReadPositionsOfClass(
                                  *o, j, queries_,
                                  restrictWriteMask(o->operand(0).selector, o->usedComponents),
                                  usage)))
                        : ALL_CHANNELS;
                if (f == 0) {
                    o->operand(j).selector = SWIZZLE_NONE;
                    if (carries(*d)) continue;
                }
                need(d, f);
            }
            if (previous != 0 && !carries(*o)) {
                // An output's skipped channels come through its previous
                // value and leave the program with it.
                const ChannelFlags passed = ALL_CHANNELS & ~writtenChannels(o->operand(0).selector);
                IrInstruction* d = o->operand(previous).definition;
                if (passed != 0 && d != nullptr) need(d, passedComponents(*o, passed));
            }
        }
    }

    // Components of the previous value feeding the passed channels.
    static ChannelFlags passedComponents(const IrInstruction& in, ChannelFlags channels) {
        const Swizzle s = in.operand(in.srcCount).selector;
        ChannelFlags result = 0;
        for (uint32_t c = 0; c < 4; ++c) {
            if (selectorByte(channels, c) == 0) continue;
            const uint8_t component = selectorByte(s, c);
            result = withSelectorByte(result, component < 4 ? component : c, 1);
        }
        return result;
    }

    void rewrite() {
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = next(in))
                if (in->isLive()) rewriteOne(*in);
    }

    void rewriteOne(IrInstruction& n) {
        const bool carried = carries(n);
        WriteMask b = restrictWriteMask(n.operand(0).selector, n.usedComponents);
        // An interpolated input fills its whole register: its mask stays, so
        // that no other value is placed in the channels nobody reads.
        if (carried && remapAllowed(ctx_, n) && b != n.operand(0).selector &&
            n.category() != CATEGORY_INTERPOLATED_INPUT && !n.isLiteralDeclaration() &&
            !(n.category() == 34 && (program_.flags & PROGRAM_FLAG_KEEP_DECLARATION_MASKS) != 0))
            n.operand(0).selector = b;
        b = n.operand(0).selector;
        if (n.usedComponents != 0) {
            const uint32_t usage = sourceUsageClass(n, ctx_);
            if (n.category() == CATEGORY_MIX) {
                bool unused = false;
                const int fixed = fixedCount(n);
                for (int j = 1; j <= fixed; ++j)
                    if (sourceReadPositionsOfClass(n, j, queries_, b, usage) == 0) {
                        n.operand(j).selector = SWIZZLE_NONE;
                        unused = true;
                    }
                if (unused) removeUnusedSourceOperands(n, ctx_);
            }
            const int fixed = fixedCount(n);
            const int previous = previousValueIndex(n);
            for (int j = 1; j <= n.srcCount; ++j) {
                if (j == previous) continue;
                rewriteSource(n, j, j <= fixed, b, usage);
            }
        }
        // The part a previous value is relinked to; only an instruction with
        // a previous-value operand has one to relink (relinkOne).
        if (carried && inRange(n) && n.hasPreviousValue()) {
            IrInstruction* part = nullptr;
            if (n.usedComponents != 0) {
                const int32_t own = root(n);
                for (IrInstruction* p = partBelow(n); p != nullptr; p = partBelow(*p))
                    if (p->isLive() && root(*p) == own && destinationsOverlap(*p, n)) {
                        part = p;
                        break;
                    }
            }
            chosen_[n.id] = part;
        }
    }

    void rewriteSource(IrInstruction& n, int j, bool described, WriteMask b, uint32_t usage) {
        IrOperand& source = n.operand(j);
        const ChannelFlags positions =
            described ? sourceReadPositionsOfClass(n, j, queries_, b, usage) : ALL_CHANNELS;
        // The positions that produce the used components: the same as
        // `positions` once the mask has been narrowed to them.
        const WriteMask usedMask = restrictWriteMask(b, n.usedComponents);
        const ChannelFlags usedPositions =
            !described || usedMask == b
                ? positions
                : sourceReadPositionsOfClass(n, j, queries_, usedMask, usage);
        if (readsConstantFile(n, j) &&
            tryTargetConstantSourceAt(ctx_, n, j, program_, usedPositions)) {
            Swizzle base = source.selector;
            if (n.isResourceIndexLoad())
                base = SWIZZLE_XXXX;
            else if (isScalarUnitInstruction(ctx_, n))
                base = j == 1 ? SWIZZLE_WWWW : SWIZZLE_XXXX;
            source.selector = restrictSwizzle(base, positions);
            return;
        }
        IrInstruction* d = source.definition;
        if (d == nullptr || !carries(*d)) return;
        const ChannelFlags read =
            described ? readComponents(restrictSwizzle(source.selector, usedPositions))
                      : ALL_CHANNELS;
        IrInstruction* part = d;
        while ((part->usedComponents & read) == 0) {
            IrInstruction* lower = partBelow(*part);
            if (lower == nullptr) break;
            part = lower;
        }
        // Only a part that supplies every component read may stand in.
        if (part != d && !suppliesAll(*d, *part, read)) part = d;
        moveSource(n, j, part, ctx_);
        if (part->opcode() == OP_MUL_V && n.opcode() != OP_ADD_V)
            part->flags[0] |= INSTR_SHARED_PRODUCT;
        const Swizzle narrowed = restrictSwizzle(source.selector, positions);
        if (narrowed != source.selector) source.selector = narrowed;
    }

    // Every part from `top` down to `part` writes none of `read`, so `part`
    // holds what `top` would give for it.
    static bool suppliesAll(const IrInstruction& top, const IrInstruction& part,
                            ChannelFlags read) {
        for (const IrInstruction* p = &top; p != &part && p != nullptr; p = partBelow(*p))
            if ((writtenChannels(p->operand(0).selector) & read) != 0) return false;
        return true;
    }

    // Also finds, for repairPassThrough, the highest stamp word of the live
    // instructions (a clone made here copies its original's) and the live
    // instructions kept for their side effects, in program order (a clone
    // made here in front of one is read by it).
    void relinkPreviousValues() {
        uint32_t highest = static_cast<uint32_t>(program_.passStamp);
        kept_.clear();
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction();
                 in != nullptr && in != b->endMarker();) {
                IrInstruction* following = next(in);
                if (in->isLive()) {
                    if (in->stampWord > highest) highest = in->stampWord;
                    if (carries(*in)) relinkOne(*in);
                    if ((in->flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) != 0) kept_.push_back(in);
                }
                in = following;
            }
        highestStamp_ = highest;
    }

    void relinkOne(IrInstruction& n) {
        // Operand order stays as the front end and the combining walks left
        // it: the back end's listings and its scalar forms depend on it.
        if (!n.hasPreviousValue()) return;
        IrInstruction* part = inRange(n) ? chosen_[n.id] : nullptr;
        if (part != nullptr && !part->isLive()) return;
        if (part != nullptr) {
            moveSource(n, n.srcCount, part, ctx_);
            n.operand(n.srcCount).selector = SWIZZLE_NONE;
            part->flags[0] |= INSTR_PARTIAL_WRITE_CONTINUED;
        } else {
            IrInstruction* old = n.operand(n.srcCount).definition;
            if (old != nullptr) old->dropUse();
            n.removePreviousValueOperand(false, ctx_);
            return;
        }
        if ((n.saturate != 0 || n.outputShift != 0) && !remapAllowed(ctx_, n))
            splitModifiedPartialWrite(n);
    }

    // A partial write with saturate or an output shift that the target may
    // not remap: a clone computes the value (no previous value) and `n`
    // becomes a move of it over the previous part.
    void splitModifiedPartialWrite(IrInstruction& n) {
        IrInstruction* value = IrInstruction::clone(n, ctx_, false);
        value->uses = IrInstruction::newUseList(ctx_);
        value->operand(value->srcCount).clear();
        value->operand(value->srcCount).selector = SWIZZLE_NONE;
        --value->srcCount;
        value->flags[0] &= ~INSTR_PREVIOUS_VALUE;
        value->useCountRaw = program_.useCountBase + 1;
        n.owner->insertInstructionBefore(&n, value);
        // The move keeps the instruction's readers: source 1 reads the
        // value, the previous value stays behind it.
        n.changeOpcode(OP_MOV, ctx_);
        n.srcCount = 2;
        IrOperand& source = n.operand(1);
        source.clear();
        source.definition = value;
        source.kind = value->operand(0).kind;
        source.number = value->operand(0).number;
        source.reg = value->operand(0).reg;
        source.selector = SWIZZLE_IDENTITY;
        n.operand(2).selector = SWIZZLE_NONE;
        n.operand(0).kind = REGTYPE_R;
        n.operand(0).number = n.id;
        n.operand(0).reg = nullptr;
        n.saturate = 0;
        n.outputShift = 0;
        // A move with a register result now: asked afresh.
        if (inRange(n)) carries_[n.id] = CARRIES_UNKNOWN;
    }

    // Partial-write chains pass every component a reader reads that the
    // writes above do not write.
    void repairPassThrough() {
        // A stamp above every stamp word in the program, so that neither this
        // walk nor the next pass's meets a word left by an earlier one.
        const int32_t stamp = static_cast<int32_t>(highestStamp_ + 1);
        program_.passStamp = stamp;
        // Each instruction is pushed at most once: room for a small
        // program's, as for the worklist.
        PoolVector<IrInstruction*> stack(ctx_.memory(IR_POOL_PASS));
        stack.reserve(std::min(liveCount_, RESERVED_PUSHES));
        auto visit = [&](IrInstruction* in) {
            if (in == nullptr || !in->isLive() || in->stampWord == static_cast<uint32_t>(stamp))
                return;
            in->stampWord = static_cast<uint32_t>(stamp);
            stack.push_back(in);
        };
        if (program_.outputList != nullptr)
            for (uint32_t k = 0; k < program_.outputList->size(); ++k)
                visit(program_.outputList->get<IrInstruction>(k));
        for (IrInstruction* in : kept_) visit(in);
        while (!stack.empty()) {
            IrInstruction* reader = stack.back();
            stack.pop_back();
            // The previous value of an instruction without components of
            // its own is read like a source.
            const int previous = carries(*reader) ? previousValueIndex(*reader) : 0;
            for (int j = 1; j <= reader->srcCount; ++j) {
                if (j == previous) continue;
                IrInstruction* d = reader->operand(j).definition;
                if (d == nullptr) continue;
                if (!carries(*d)) {
                    visit(d);
                    continue;
                }
                const ChannelFlags read = readComponents(reader->operand(j).selector);
                if (read == 0) continue;
                // Only a component that `d` skips passes through to the
                // previous values; the common full write has none.
                if ((bytesEqualTo(d->operand(0).selector, MASK_SKIPPED) & read) != 0)
                    for (uint32_t m = 0; m < 4; ++m)
                        if (selectorByte(read, m) != 0) passThrough(d, m, visit);
                visit(d);
            }
        }
    }

    template <class V>
    void passThrough(IrInstruction* d, uint32_t m, V& visit) {
        while (d != nullptr && d->isLive()) {
            visit(d);
            if (selectorByte(d->operand(0).selector, m) != MASK_SKIPPED) return;
            if (RegisterTypeTable::isConstantFile(d->operand(0).kind)) return;
            if (!d->hasPreviousValue()) return;
            IrOperand& previous = d->operand(d->srcCount);
            const uint8_t current = selectorByte(previous.selector, m);
            if (current != SWIZZLE_UNUSED) {
                // Already passed (possibly from another component).
                if (current != m) {
                    d = nullptr;
                    return;
                }
            } else {
                previous.selector = withSelectorByte(previous.selector, m, static_cast<uint8_t>(m));
            }
            d = previous.definition;
        }
    }

    // A phi (most often a part of a split phi) that nothing reads, that is
    // not kept and that the walk from the outputs did not reach: no output
    // depends on it. The union-find parents are done with by now and mark
    // the read instructions.
    bool isUnreadPhi(const IrInstruction& in) const {
        return in.isPhi() && inRange(in) && parents_[in.id] != READ_MARK &&
               (in.flags[0] & (INSTR_SIDE_EFFECT | INSTR_KEEP)) == 0 &&
               in.stampWord != static_cast<uint32_t>(program_.passStamp);
    }

    // Exact use counts and lists from every live instruction's sources.
    // When phis were split, unread phis go first, so that their sources
    // neither list nor count them: most parts of a split phi end here, and
    // the dead-instruction removal would otherwise take each out of its
    // sources' lists again.
    void rebuildUses() {
        const bool split = program_.workVectors[PHI_PART_LINK_VECTOR] != nullptr;
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
                 in = next(in)) {
                in->useCountRaw = program_.useCountBase;
                if (!in->isLive()) {
                    in->uses = nullptr;
                    continue;
                }
                if (in->uses == nullptr)
                    in->uses = IrInstruction::newUseList(ctx_);
                else
                    in->uses->clear();
                if (split)
                    for (int i = 1; i <= in->srcCount; ++i) {
                        const IrInstruction* d = in->operand(i).definition;
                        if (d != nullptr && inRange(*d)) parents_[d->id] = READ_MARK;
                    }
            }
        // Without the program flag the removal leaves the (partly rebuilt)
        // lists alone: no list holds an unread phi.
        program_.flags &= ~PROGRAM_USE_LISTS;
        const int32_t base = program_.useCountBase;
        forEachLiveInstruction(program_, [&](IrInstruction& in) {
            if (split && isUnreadPhi(in)) {
                in.removeKeepingUseCounts(ctx_);
                return;
            }
            for (int i = 1; i <= in.srcCount; ++i) {
                IrInstruction* d = in.operand(i).definition;
                if (d == nullptr) continue;
                if (d->uses == nullptr) d->uses = IrInstruction::newUseList(ctx_);
                d->uses->push(&in);
                d->addUseOver(base);
            }
        });
        program_.flags |= PROGRAM_USE_LISTS;
    }

    IrProgram& program_;
    IrContext& ctx_;
    SourceReadQueries queries_;
    int32_t idCount_ = 0;
    // The live instructions setUp found.
    size_t liveCount_ = 0;
    int32_t* parents_ = nullptr;
    IrInstruction** chosen_ = nullptr;
    // What carries() found, by id.
    uint8_t* carries_ = nullptr;
    // The highest stamp word of the live instructions (relinkPreviousValues).
    uint32_t highestStamp_ = 0;
    // Split phis whose parts are made when needed (splitPhi): the parts
    // made, by id; whether a part not made was emptied; each such phi's
    // source swizzles as the split left them, by the phi's id.
    const IrPtrVector* pending_ = nullptr;
    IrInstruction** made_ = nullptr;
    uint8_t* emptied_ = nullptr;
    Swizzle** phiSelectors_ = nullptr;
    PoolVector<IrInstruction*> worklist_;
    // The live instructions kept for their side effects, in program order
    // (setUp finds them for seed, relinkPreviousValues again for
    // repairPassThrough).
    PoolVector<IrInstruction*> kept_;
};

}  // namespace

// Phi-part links ------------------------------------------------------------------

IrInstruction* phiPartLink(const IrProgram& program, const IrInstruction& phi) {
    return partLink(program, phi);
}

void setPhiPartLink(IrProgram& program, const IrInstruction& phi, IrInstruction* part,
                    IrContext& ctx) {
    if (phi.id < 0) return;
    IrPtrVector*& links = program.workVectors[PHI_PART_LINK_VECTOR];
    if (links == nullptr) links = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
    links->growTo(static_cast<uint32_t>(phi.id) + 1);
    links->set(static_cast<uint32_t>(phi.id), part);
}

IrInstruction* previousPart(const IrInstruction& instruction) { return partBelow(instruction); }

void absorbConstantMoveIntoFetch(IrInstruction& move, IrProgram& program, IrContext& ctx) {
    (void)program;
    if (move.category() != CATEGORY_MOVE || !move.hasPreviousValue() || move.srcCount != 2) return;
    IrInstruction* literal = move.operand(1).definition;
    IrInstruction* fetch = move.operand(2).definition;
    if (literal == nullptr || fetch == nullptr || !literal->isLiteralDeclaration() ||
        fetch->category() != CATEGORY_INPUT_FETCH)
        return;
    // A modifier, saturate or shift would change the constants or the
    // channels passed through.
    if (move.hasSourceModifier(1) || move.saturate != 0 || move.outputShift != 0) return;
    const WriteMask mask = move.operand(0).selector;
    const WriteMask fetchMask = fetch->operand(0).selector;
    const Swizzle swizzle = move.operand(1).selector;
    const Swizzle passed = move.operand(2).selector;
    const uint32_t code = fetch->perChannel[5];
    for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t byte = selectorByte(mask, i);
        if (byte == MASK_SKIPPED) {
            // The channel comes from the fetch as it is.
            if (selectorByte(passed, i) != i && selectorByte(passed, i) != SWIZZLE_UNUSED) return;
            continue;
        }
        if (byte != MASK_WRITTEN || selectorByte(fetchMask, i) != MASK_WRITTEN) return;
        const uint8_t c = selectorByte(swizzle, i);
        if (c > 3 || !literal->isLiteralComponentDefined(c) ||
            literal->literalKind(c) != LITERAL_FLOAT)
            return;
        const uint32_t value = literal->literalValue(c);
        const uint8_t produced = selectorByte(code, i);
        if (!(produced == FETCH_CODE_ZERO && value == FLOAT_ZERO_WORD) &&
            !(produced == FETCH_CODE_ONE && value == FLOAT_ONE_WORD))
            return;
    }
    IrInstruction* old = move.operand(1).definition;
    move.removePreviousValueOperand(false, ctx);
    move.setOperandDefinitionRaw(1, fetch, ctx);
    move.operand(1).kind = fetch->operand(0).kind;
    move.operand(1).number = fetch->operand(0).number;
    move.operand(1).reg = fetch->operand(0).reg;
    move.operand(1).selector = SWIZZLE_IDENTITY;
    move.operand(0).selector = WRITE_MASK_ALL;
    // The fetch keeps one reader (the move read it twice before); the
    // literal loses one.
    if (old != nullptr) old->dropUse();
}

namespace {

// Whether source `sourceIndex` may become a target constant: a constant
// definition, on a target that folds them.
bool mayUseTargetConstant(const IrContext& ctx, const IrInstruction& instruction, int sourceIndex) {
    const uint32_t category = instruction.category();
    if (category == CATEGORY_PSEUDO_A || category == CATEGORY_PSEUDO_B) return false;
    return readsConstantFile(instruction, sourceIndex) && ctx.target != nullptr &&
           ctx.target->allowsOutputShiftFolding();
}

// The positions of source `sourceIndex` that produce the instruction's
// used components.
ChannelFlags usedSourcePositions(IrContext& ctx, const IrInstruction& instruction,
                                 int sourceIndex) {
    if (sourceIndex > fixedCount(instruction)) return ALL_CHANNELS;
    return sourceReadPositions(
        instruction, sourceIndex, readQueries(ctx),
        restrictWriteMask(instruction.operand(0).selector, instruction.usedComponents), ctx);
}

}  // namespace

bool tryTargetConstantSource(IrContext& ctx, IrInstruction& instruction, int sourceIndex,
                             IrProgram& program) {
    if (!mayUseTargetConstant(ctx, instruction, sourceIndex)) return false;
    return tryTargetConstantSourceAt(ctx, instruction, sourceIndex, program,
                                     usedSourcePositions(ctx, instruction, sourceIndex));
}

bool tryTargetConstantSourceAt(IrContext& ctx, IrInstruction& instruction, int sourceIndex,
                               IrProgram& program, ChannelFlags positions) {
    if (!mayUseTargetConstant(ctx, instruction, sourceIndex)) return false;
    IrInstruction* d = instruction.operand(sourceIndex).definition;
    const WriteMask mask = writeMaskFromChannels(positions);
    if (!ctx.target->replacesWithTargetConstant(instruction, sourceIndex, mask, program))
        return false;
    IrInstruction* now = instruction.operand(sourceIndex).definition;
    if (now != nullptr && now != d) now->usedComponents |= positions;
    return true;
}

// Passes ---------------------------------------------------------------------------

void splitPerComponent(IrProgram& program, IrContext& ctx) {
    const bool perChannel = ctx.isOptionEnabled(OPTION_SPLIT_COMPONENTS);
    const bool splitWOff = ctx.isOptionEnabled(OPTION_SPLIT_W);
    // The phi-part links are indexed by instruction id, and every phi split
    // below gives three parts, numbered on from the id counter: the vector
    // is sized for all of them at once instead of growing (and being copied)
    // part after part. Phis lead their blocks; one found elsewhere still
    // gets its links, the vector growing for it.
    uint32_t phis = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction();
             in != nullptr && in != b->endMarker() && in->isPhi(); in = next(in))
            ++phis;
    if (phis != 0) {
        const uint32_t ids = static_cast<uint32_t>(std::max(ctx.instructionCounter, 0)) + 3 * phis;
        IrPtrVector*& links = program.workVectors[PHI_PART_LINK_VECTOR];
        if (links == nullptr) links = IrPtrVector::create(ctx, IR_POOL_PROGRAM, ids);
        links->growTo(ids);
        IrPtrVector*& pending = program.workVectors[PHI_PENDING_PARTS_VECTOR];
        if (pending == nullptr) pending = IrPtrVector::create(ctx, IR_POOL_PROGRAM, ids);
        pending->growTo(ids);
    }
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();) {
            IrInstruction* following = next(in);
            if (!in->isLive()) {
                in = following;
                continue;
            }
            if (in->isPhi()) {
                if (in->hasRegisterResult() && (in->flags[0] & INSTR_FIXED_POSITION) == 0)
                    splitPhi(program, *in, ctx);
            } else if ((perChannel || splitWOff) && in->isComputation() &&
                       (in->hasRegisterResult() || in->writesSrOrSbi()) &&
                       opcodePropertyWord4(in->opcode(), ctx) == 0) {
                const WriteMask mask = in->operand(0).selector;
                if (perChannel && writtenChannelCount(mask) > 1)
                    splitPerChannel(*in, ctx);
                else if (splitWOff && !writesOnlyXyzOrOnlyW(mask))
                    splitW(*in, ctx);
            }
            in = following;
        }
}

void forwardMemoryChains(IrProgram& program, IrContext& ctx) {
    const SourceReadQueries queries = readQueries(ctx);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        IrInstruction* first = b->firstInstruction();
        if (first == nullptr || first == b->endMarker()) continue;
        for (IrInstruction* x = IrInstruction::fromNode(b->endMarker()->prev);
             x != nullptr && x != first && x != b->endMarker();) {
            if (x->isLive() && !x->isUnused(program)) {
                const int count = fixedCount(*x);
                for (int i = 1; i <= count; ++i) forwardRead(*x, i, program, ctx, queries);
                if (isMemoryWrite(*x)) dropOverwrittenWrites(*x, program, ctx);
            }
            x = IrInstruction::fromNode(x->prev);
        }
    }
}

void analyseUsedComponents(IrProgram& program, IrContext& ctx) {
    ComponentAnalysis(program, ctx).run();
}

}  // namespace zel
