// Leaving SSA form: phi copies sequentialised per edge, cycles broken with
// temporaries; and the removal of trivial phis.
#include "compiler/opt/LeaveSsa.h"

#include <algorithm>

#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opt/Ssa.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// Descriptor category of MIX instructions: their values are copied even
// without a general-register result.
// Instruction flag: the instruction waits for earlier results.
constexpr uint32_t INSTR_SERIALIZE_READS = 0x400;
// Target flag: copies of one source into disjoint components issue as one
// group.
constexpr uint32_t TARGET_FLAG_GROUP_PHI_COPIES = 0x20000000;

constexpr uint32_t copyWord(uint32_t destination, uint32_t source) {
    return destination | (source << 16);
}
constexpr uint32_t copyDestination(uint32_t copy) { return copy & 0xFFFF; }
constexpr uint32_t copySource(uint32_t copy) { return copy >> 16; }

bool writesComponent(WriteMask mask, uint32_t c) { return selectorByte(mask, c) == MASK_WRITTEN; }

bool masksShareWrittenComponent(WriteMask a, WriteMask b) {
    for (uint32_t c = 0; c < 4; ++c)
        if (writesComponent(a, c) && writesComponent(b, c)) return true;
    return false;
}

// One block's copies: the location table and the copy lists of PhiCopyWork
// with the block's stamp.
class BlockCopies {
public:
    BlockCopies(IrProgram& program, Block& block, PhiCopyWork& work, IrContext& ctx)
        : program_(program), block_(block), work_(work), ctx_(ctx) {}

    void run();

private:
    uint32_t holder(uint32_t location) const { return work_.holder->wordAt(location); }
    void setHolder(uint32_t location, uint32_t h) { work_.holder->setWord(location, h); }
    uint32_t readers(uint32_t location) const { return work_.readers->wordAt(location); }
    void setReaders(uint32_t location, uint32_t n) { work_.readers->setWord(location, n); }
    void placeTargets();
    void emitReady();
    void breakCycle();
    // Appends the copy to every placement target; answers the first one.
    IrInstruction* emitCopy(int32_t registerNumber, WriteMask mask, bool fixed,
                            uint32_t sourceLocation, bool isTemporary, uint32_t* location);

    IrProgram& program_;
    Block& block_;
    PhiCopyWork& work_;
    IrContext& ctx_;
    // Where the copies go (set once the block has copies): the block
    // itself, its first predecessor (BREAK), or the predecessors of the
    // loop header it leaves.
    Block* targets_[2] = {nullptr, nullptr};
};

void BlockCopies::placeTargets() {
    Block& b = block_;
    if (b.predecessorCount() != 0 && b.predecessor(0)->isLoopHeader() && b.successorCount() != 0 &&
        b.successor(0)->isPostLoopFooter()) {
        // The edge out of a loop: the value is copied where the loop header
        // is entered, so it is in place whenever the loop ends.
        Block* header = b.predecessor(0);
        if (header->predecessorCount() != 0) {
            targets_[0] = header->predecessor(0);
            if (header->predecessorCount() >= 2) targets_[1] = header->predecessor(1);
            return;
        }
    } else if (b.isBreak() && b.predecessorCount() != 0) {
        targets_[0] = b.predecessor(0);
        return;
    }
    targets_[0] = &b;
}

IrInstruction* BlockCopies::emitCopy(int32_t registerNumber, WriteMask mask, bool fixed,
                                     uint32_t sourceLocation, bool isTemporary,
                                     uint32_t* location) {
    IrInstruction* first = nullptr;
    for (Block* target : targets_) {
        if (target == nullptr) continue;
        // A temporary's copy is a location of its own and holds the value
        // it saved; the copy in the first target stands for all of them
        // (they write the same register).
        const bool holdsValue = isTemporary && first == nullptr;
        IrInstruction* copy = appendPhiCopy(work_, registerNumber, mask, fixed, sourceLocation,
                                            *target, ctx_, holdsValue, location);
        countTransform(&program_, COUNT_PHI_COPY);
        if (first == nullptr) first = copy;
    }
    return first;
}

void BlockCopies::emitReady() {
    IrPtrVector& ready = *work_.ready;
    IrPtrVector& pending = *work_.pending;
    IrPtrVector& deferred = *work_.deferred;
    while (!ready.empty()) {
        const uint32_t copy = ready.wordAt(ready.size() - 1);
        ready.popBack();
        const uint32_t d = copyDestination(copy);
        const uint32_t s = copySource(copy);
        const IrInstruction* phi = work_.locations->get<IrInstruction>(d);
        const IrOperand& destination = phi->operand(0);
        emitCopy(destination.number, destination.selector,
                 (phi->flags[0] & INSTR_FIXED_POSITION) != 0, holder(s), false, nullptr);
        setReaders(s, readers(s) - 1);
        // A copy of all four components holds the whole value: later copies
        // read it there, and s may be overwritten. A partial copy does not
        // move the value; s is free only once nothing reads it any more.
        if (destination.selector == WRITE_MASK_ALL) setHolder(s, d);
        if (holder(s) != s || readers(s) == 0) {
            for (uint32_t k = pending.size(); k-- > 0;) {
                if (copyDestination(pending.wordAt(k)) != s) continue;
                deferred.pushWord(pending.wordAt(k));
                pending.removeAt(k);
                break;
            }
        }
        if (ready.empty()) {
            for (uint32_t k = 0; k < deferred.size(); ++k) ready.pushWord(deferred.wordAt(k));
            deferred.clear();
        }
    }
}

void BlockCopies::breakCycle() {
    // Every pending copy writes a location that a pending copy still reads:
    // the value of the last one's destination is saved in a temporary,
    // after which that copy may run.
    IrPtrVector& pending = *work_.pending;
    const uint32_t copy = pending.wordAt(pending.size() - 1);
    pending.popBack();
    const uint32_t d = copyDestination(copy);
    const int32_t temporary = ++ctx_.phiCopyTemporaryCounter;
    uint32_t location = 0;
    emitCopy(temporary, WRITE_MASK_ALL, false, holder(d), true, &location);
    setHolder(d, location);
    work_.ready->pushWord(copy);
}

void BlockCopies::run() {
    // 1. The join and the phi operand this block feeds.
    Block* join = nullptr;
    int32_t operandIndex = -1;
    if (block_.isExit() || block_.isSubrExit()) return;
    if (block_.isCallBlock()) {
        SubrEntryBlock* entry = static_cast<CallBlock&>(block_).subroutine;
        if (entry == nullptr || entry->callers == nullptr) return;
        const int32_t i = entry->callers->indexOf(&block_);
        if (i < 0) return;
        join = entry;
        operandIndex = i + 1;
    } else {
        for (uint32_t i = block_.successorCount(); i-- > 0;) {
            if (block_.successor(i)->predecessorCount() >= 2) {
                join = block_.successor(i);
                break;
            }
        }
        if (join == nullptr) return;
        operandIndex = join->predecessorOperandIndex(&block_);
    }
    if (operandIndex < 1) return;
    // Most joins have no phis: nothing is set up for them.
    IrInstruction* firstPhi = join->firstInstruction();
    if (firstPhi == nullptr || firstPhi == join->endMarker() || !firstPhi->isPhi()) return;

    // 2. One pending copy per phi whose incoming value must be copied.
    work_.clear(static_cast<uint32_t>(program_.passStamp));
    for (IrInstruction* p = firstPhi; p != nullptr && p != join->endMarker();
         p = IrInstruction::fromNode(p->next)) {
        if (!p->isPhi()) break;
        if (!p->isLive() || operandIndex > p->srcCount) continue;
        IrInstruction* value = p->operand(operandIndex).definition;
        if (value == nullptr || value == p) continue;
        if (!value->hasRegisterResult() &&
            (value->operand(0).kind == REGTYPE_MEM || value->category() != CATEGORY_MIX))
            continue;
        const uint32_t d = work_.locate(p, ctx_);
        const uint32_t s = work_.locate(value, ctx_);
        work_.pending->pushWord(copyWord(d, s));
        setHolder(s, s);
        setHolder(d, d);
        setReaders(s, readers(s) + 1);
    }
    if (work_.pending->empty()) return;
    placeTargets();

    // 3. Copies whose destination nobody reads are ready.
    IrPtrVector& pending = *work_.pending;
    for (uint32_t k = pending.size(); k-- > 0;) {
        const uint32_t copy = pending.wordAt(k);
        if (readers(copyDestination(copy)) != 0) continue;
        work_.ready->pushWord(copy);
        pending.removeAt(k);
    }

    // 4. Emit the ready copies; break a cycle when only pending ones remain.
    while (!work_.ready->empty() || !pending.empty()) {
        emitReady();
        if (!pending.empty()) breakCycle();
    }

    // 5. The next block starts with fresh location indices.
    program_.passStamp =
        static_cast<int32_t>(work_.stamp + static_cast<uint32_t>(work_.locations->size()));
}

void groupWithPrevious(IrInstruction& copy, IrContext& ctx) {
    IrInstruction* before = IrInstruction::fromNode(copy.prev);
    if (before == nullptr || before->opcode() == OP_BEGIN) return;
    const WriteMask mask = copy.operand(0).selector;
    if (ctx.isOptionEnabled(OPTION_SPLIT_W)) {
        if (mask == WRITE_MASK_W && (before->flags[0] & INSTR_PHI_COPY) != 0 &&
            !writesComponent(before->operand(0).selector, 3))
            before->flags[0] |= INSTR_GROUPED;
        return;
    }
    if (ctx.target == nullptr || (ctx.target->flags() & TARGET_FLAG_GROUP_PHI_COPIES) == 0) return;
    // The group that holds the instruction before the copy begins behind
    // the last instruction not grouped with its successor; every live
    // instruction from there up to the copy must be a copy of the same
    // value into other components.
    IrInstruction* first = before;
    for (;;) {
        IrInstruction* p = IrInstruction::fromNode(first->prev);
        if (p == nullptr || p->opcode() == OP_BEGIN || (p->flags[0] & INSTR_GROUPED) == 0) break;
        first = p;
    }
    const IrInstruction* source = copy.operand(1).definition;
    for (IrInstruction* i = first; i != &copy; i = IrInstruction::fromNode(i->next)) {
        if (!i->isLive()) continue;
        if ((i->flags[0] & INSTR_PHI_COPY) == 0 || i->operand(1).definition != source ||
            masksShareWrittenComponent(i->operand(0).selector, mask))
            return;
    }
    before->flags[0] |= INSTR_GROUPED;
}

}  // namespace

PhiCopyWork PhiCopyWork::create(IrContext& ctx) {
    PhiCopyWork work;
    work.locations = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.pending = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.ready = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.deferred = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.holder = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.readers = IrPtrVector::create(ctx, IR_POOL_PASS);
    work.stamp = 0;
    return work;
}

void PhiCopyWork::clear(uint32_t blockStamp) {
    stamp = blockStamp;
    locations->clear();
    pending->clear();
    ready->clear();
    deferred->clear();
    holder->clear();
    readers->clear();
}

uint32_t PhiCopyWork::locate(IrInstruction* instruction, IrContext& ctx) {
    // A stamp above the block's names one of its locations; the entry is
    // checked as well, so a stamp word left by another pass cannot mislead.
    const uint32_t s = instruction->stampWord;
    if (s > stamp) {
        const uint32_t index = s - stamp - 1;
        if (index < locations->size() && locations->at(index) == instruction) return index;
    }
    return addLocation(instruction, ctx);
}

uint32_t PhiCopyWork::addLocation(IrInstruction* instruction, IrContext& ctx) {
    const uint32_t index = locations->size();
    if (index >= MAX_PHI_COPY_LOCATIONS)
        ctx.fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "phi copies of one block exceed 65536 locations");
    locations->push(instruction);
    holder->pushWord(index);
    readers->pushWord(0);
    instruction->stampWord = stamp + 1 + index;
    return index;
}

IrInstruction* appendPhiCopy(PhiCopyWork& work, int32_t registerNumber, uint32_t writeMask,
                             bool fixed, uint32_t sourceLocation, Block& block, IrContext& ctx,
                             bool isTemporary, uint32_t* locationIndex) {
    IrInstruction* source = work.locations->get<IrInstruction>(sourceLocation);
    IrInstruction* copy = IrInstruction::create(OP_MOV, ctx);
    IrOperand& destination = copy->operand(0);
    destination.clear();
    destination.kind = REGTYPE_R;
    destination.number = registerNumber;
    destination.selector = writeMask;
    IrOperand& read = copy->operand(1);
    read.clear();
    read.kind = source->operand(0).kind;
    read.number = source->operand(0).number;
    // Positions of components the copy does not write read nothing.
    read.selector = SWIZZLE_IDENTITY;
    for (uint32_t c = 0; c < 4; ++c)
        if (!writesComponent(writeMask, c))
            read.selector = withSelectorByte(read.selector, c, SWIZZLE_UNUSED);
    IrProgram* program = block.program != nullptr ? block.program : ctx.program;
    if (program != nullptr && program->keepsUseLists()) {
        copy->setOperandDefinition(1, source, true, ctx);
    } else {
        copy->setOperandDefinitionRaw(1, source, ctx);
        if (program != nullptr) source->addUse(*program);
    }
    if (fixed) copy->flags[0] |= INSTR_FIXED_POSITION;
    if (ctx.target != nullptr && ctx.target->isTextureFetch(*source))
        copy->flags[0] |= INSTR_SERIALIZE_READS;
    block.appendInstruction(copy);
    copy->flags[0] |= INSTR_PHI_COPY;
    groupWithPrevious(*copy, ctx);
    if (isTemporary && locationIndex != nullptr) *locationIndex = work.addLocation(copy, ctx);
    return copy;
}

void emitPhiCopies(IrProgram& program, Block& block, PhiCopyWork& work, IrContext& ctx) {
    BlockCopies(program, block, work, ctx).run();
}

namespace {

// The highest number of a general register the program writes (0 for
// none).
int32_t highestWrittenRegister(const IrProgram& program) {
    int32_t highest = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* i = b->firstInstruction(); i != nullptr && i != b->endMarker();
             i = IrInstruction::fromNode(i->next))
            if (i->dstCount != 0 && i->operand(0).kind == REGTYPE_R)
                highest = std::max(highest, i->operand(0).number);
    return highest;
}

}  // namespace

void leaveSsa(IrProgram& program, IrContext& ctx) {
    // A temporary that breaks a cycle of copies is a register of its own:
    // numbered above every register the program writes (a phi's register
    // among them), and the registers handed out later are numbered above the
    // temporaries.
    ctx.phiCopyTemporaryCounter =
        std::max(ctx.phiCopyTemporaryCounter, highestWrittenRegister(program));
    PhiCopyWork work = PhiCopyWork::create(ctx);
    Block** order = program.dfsPreorder();
    const int32_t count = program.preorderCount();
    // Copies are appended to blocks only, never added as blocks, so the
    // order stays valid while the copies are emitted.
    for (int32_t i = 1; i <= count; ++i) emitPhiCopies(program, *order[i], work, ctx);
    ctx.virtualRegisterCounter =
        std::max(ctx.virtualRegisterCounter, ctx.phiCopyTemporaryCounter + 1);
    program.flags = (program.flags & ~PROGRAM_SSA) | PROGRAM_SSA_LEFT;
    program.ssaExitInstructionCount = ctx.instructionCounter;
}

// Removing trivial phis ---------------------------------------------------------

namespace {

// The worklist of phis with a queued mark per instruction id.
class PhiWorklist {
public:
    explicit PhiWorklist(IrContext& ctx)
        : list_(IrPtrVector::create(ctx, IR_POOL_PASS)),
          size_(static_cast<uint32_t>(ctx.instructionCounter) + 1),
          queued_(static_cast<uint8_t*>(ctx.alloc(IR_POOL_PASS, size_))) {}

    bool isQueued(const IrInstruction* phi) const {
        return inRange(phi) && queued_[static_cast<uint32_t>(phi->id)] != 0;
    }
    void push(IrInstruction* phi) {
        if (inRange(phi)) queued_[static_cast<uint32_t>(phi->id)] = 1;
        list_->push(phi);
    }
    IrInstruction* pop() {
        auto* phi = static_cast<IrInstruction*>(list_->popBack());
        if (inRange(phi)) queued_[static_cast<uint32_t>(phi->id)] = 0;
        return phi;
    }
    bool empty() const { return list_->empty(); }

private:
    bool inRange(const IrInstruction* phi) const {
        return phi->id >= 0 && static_cast<uint32_t>(phi->id) < size_;
    }
    IrPtrVector* list_;
    uint32_t size_;
    uint8_t* queued_;
};

// A reader other than a phi reads `same` in every fixed source that read
// `phi`, and as its previous value when that was `phi`.
void replaceInReader(IrInstruction& user, IrInstruction* phi, IrInstruction* same, IrContext& ctx) {
    const int32_t fixed = user.fixedSourceCount();
    for (int s = 1; s <= fixed && s <= user.srcCount; ++s)
        if (user.operand(s).definition == phi) user.setOperandDefinition(s, same, true, ctx);
    if (user.hasPreviousValue() && user.operand(user.srcCount).definition == phi)
        user.setPreviousValueOperand(same, true, ctx);
    // Any other source that still reads the phi (an extra source past the
    // fixed ones) reads the same value from its one definition; left alone,
    // the phi would keep this reader forever.
    for (int s = 1; s <= user.srcCount; ++s)
        if (user.operand(s).definition == phi) user.setOperandDefinition(s, same, true, ctx);
}

}  // namespace

int32_t removeTrivialPhis(IrProgram& program, IrContext& ctx) {
    // Without use lists the readers of a phi cannot be found.
    if (!program.keepsUseLists()) return 0;
    PhiWorklist work(ctx);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* i = b->firstInstruction(); i != nullptr && i != b->endMarker();
             i = IrInstruction::fromNode(i->next))
            if (i->isLive() && i->isPhi()) work.push(i);
    }
    const int32_t limit = ctx.limit(LIMIT_REMOVED_TRIVIAL_PHIS);
    int32_t removed = 0;
    while (!work.empty() && program.transformCounters[COUNT_TRIVIAL_PHI_REMOVED] < limit) {
        IrInstruction* phi = work.pop();
        IrInstruction* same = soleOtherDefinition(*phi);
        if (!phi->isLive() || same == nullptr) continue;
        while (phi->uses != nullptr && !phi->uses->empty()) {
            const uint32_t usesBefore = phi->uses->size();
            IrInstruction* user = phi->uses->get<IrInstruction>(0);
            if (user->isPhi()) {
                for (int s = 1; s <= user->srcCount; ++s)
                    if (user->operand(s).definition == phi)
                        user->setOperandDefinition(s, same, true, ctx);
                if (user != phi && user->isLive() && !work.isQueued(user)) work.push(user);
            } else {
                replaceInReader(*user, phi, same, ctx);
            }
            // An entry whose reader no longer reads the phi is stale; it goes,
            // so that the loop ends.
            if (phi->uses->size() == usesBefore) {
                phi->uses->removeAt(0);
                phi->dropUse();
            }
        }
        phi->remove(ctx);
        countTransform(&program, COUNT_TRIVIAL_PHI_REMOVED);
        ++removed;
    }
    return removed;
}

}  // namespace zel
