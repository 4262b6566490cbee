// Per-component liveness of virtual registers: the local sets of each block,
// then a backward fixed point over the blocks with the subroutine rules.
#include "compiler/backend/Liveness.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <initializer_list>
#include <limits>
#include <utility>

#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/TargetDescription.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/Swizzle.h"

namespace zel {
namespace {

IrInstruction* nextInstruction(const IrInstruction* instruction) {
    return IrInstruction::fromNode(instruction->next);
}

// The bit of component c of `definition`'s register in a set of `bits` bits;
// a register number outside the sets is an internal fault of the caller.
uint32_t componentBit(const IrInstruction& definition, int c, uint32_t bits, IrContext& ctx) {
    const int32_t reg = definition.operand(0).number;
    if (reg < 0 || static_cast<uint32_t>(reg) >= bits / 4)
        ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "register number outside the liveness sets");
    return 4 * static_cast<uint32_t>(reg) + static_cast<uint32_t>(c);
}

// The previous value of a partial write, when it has a register result.
IrInstruction* registerPreviousValue(const IrInstruction& instruction) {
    if (!instruction.hasPreviousValue()) return nullptr;
    IrInstruction* previous = instruction.operandDefinition(instruction.srcCount);
    return previous != nullptr && previous->hasRegisterResult() ? previous : nullptr;
}

// decodeRegisterAccess into `access` (as it is made), in line for the
// analysis' walk.
inline void decodeAccess(RegisterAccess& access, const IrInstruction& instruction, bool leadsGroup,
                         TargetDescription& target, PoolVector<RegisterRead>& reads,
                         RegisterRange& range) {
    access.readsBegin = static_cast<uint32_t>(reads.size());
    const bool partial = instruction.hasPreviousValue();
    const int32_t sources = partial ? instruction.srcCount - 1 : instruction.srcCount;
    for (int32_t i = 1; i <= sources; ++i) {
        const IrInstruction* definition = instruction.operandDefinition(i);
        if (definition == nullptr || !definition->hasRegisterResult()) continue;
        if (!leadsGroup && target.sourceDefinedInGroup(i, &instruction) != 0) continue;
        const int32_t reg = definition->operand(0).number;
        range.note(reg);
        const uint32_t components = readComponentBits(instruction.operand(i).selector);
        if (components != 0) reads.push_back({reg, components});
    }
    access.written = static_cast<uint8_t>(writtenComponentBits(instruction));
    const IrInstruction* previous = registerPreviousValue(instruction);
    if (previous != nullptr) {
        access.previousChain = static_cast<uint8_t>(chainWrittenComponentBits(*previous));
        if (leadsGroup || target.sourceDefinedInGroup(instruction.srcCount, &instruction) == 0) {
            const uint32_t kept = ~uint32_t{access.written} & access.previousChain;
            range.note(previous->operand(0).number);
            if (kept != 0) reads.push_back({previous->operand(0).number, kept});
        }
    }
    access.readsEnd = static_cast<uint32_t>(reads.size());
    if (!instruction.hasRegisterResult()) return;
    access.result = instruction.operand(0).number;
    range.note(access.result);
    if (previous != nullptr) {
        access.previous = previous->operand(0).number;
        range.note(access.previous);
    }
    const bool move = isCoalescableMoveInAllocation(instruction);
    if (move || instruction.opcode() == OP_49 || instruction.category() == 38) {
        const IrInstruction* source = instruction.operandDefinition(1);
        if (source != nullptr && source->hasRegisterResult()) {
            const int32_t reg = source->operand(0).number;
            range.note(reg);
            // These read their first source after writing their result.
            if (instruction.opcode() == OP_49 || instruction.category() == 38)
                access.lateSource = reg;
            if (move) access.moveSource = reg;
        }
    }
}

class LivenessAnalysis {
public:
    LivenessAnalysis(IrProgram& program, TargetDescription& target, uint32_t bits)
        : program_(program),
          ctx_(*program.ctx),
          target_(target),
          bits_(bits),
          words_(bits / 32 + (bits % 32 != 0)) {}

    LivenessRun run() {
        allocateSets();
        Block** preorder = program_.dfsPreorder();
        const int32_t count = program_.preorderCount();
        void* memory = ctx_.alloc(IR_POOL_PASS, sizeof(RegisterAccesses));
        accesses_ = new (memory) RegisterAccesses(program_.passMemory());
        accesses_->target = &target_;
        // Room for every instruction and two reads of each: the lists are
        // not copied as they grow.
        accesses_->blocks.reserve(static_cast<size_t>(std::max(count, 0)));
        accesses_->accesses.reserve(instructions_);
        accesses_->reads.reserve(2 * instructions_);
        for (int32_t k = 1; k <= count; ++k) computeLocalSets(*preorder[k]);
        accesses_->groupStarts.push_back(static_cast<uint32_t>(accesses_->accesses.size()));
        program_.registerAccesses = accesses_;
        orderSuccessorsFirst(preorder, count);
        sweep(false);
        if (callMet_) sweep(true);
        return result_;
    }

private:
    // Three cleared sets for every block of the program, so that a pass
    // reading a block the walk from ENTRY does not reach finds empty sets.
    // They come from one allocation, cleared as a whole, each set's
    // header then filled in.
    void allocateSets() {
        uint64_t blocks = 0;
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            ++blocks;
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
                 in = nextInstruction(in))
                ++instructions_;
        }
        const uint32_t setBytes = BitVector::bytesFor(bits_);
        const uint64_t bytes = 3 * blocks * setBytes;
        if (bytes > UINT32_MAX) ctx_.fail(COMPILE_ERROR_OUT_OF_MEMORY, "liveness sets too large");
        auto* memory = static_cast<uint8_t*>(ctx_.alloc(IR_POOL_PASS, static_cast<size_t>(bytes)));
        std::memset(memory, 0, static_cast<size_t>(bytes));
        auto makeSet = [&] {
            auto* set = reinterpret_cast<BitVector*>(memory);
            set->wordCount = words_;
            set->bitCount = bits_;
            memory += setBytes;
            return set;
        };
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            b->liveDefined = makeSet();
            b->liveIn = makeSet();
            b->liveOut = makeSet();
        }
    }

    // The bit of component 0 of register `reg`; a register number outside
    // the sets is an internal fault of the caller.
    uint32_t firstBit(int32_t reg) {
        if (reg < 0 || static_cast<uint32_t>(reg) >= bits_ / 4)
            ctx_.fail(COMPILE_ERROR_REGISTER_ALLOCATION,
                      "register number outside the liveness sets");
        return 4 * static_cast<uint32_t>(reg);
    }

    // A read of some components of a register: live on entry unless the
    // block wrote them before. A register's four bits lie in one word of
    // the sets.
    void addRead(Block& block, const RegisterRead& read) {
        const uint32_t bit = firstBit(read.reg);
        const uint32_t word = bit / 32;
        block.liveIn->words()[word] |=
            read.components << (bit % 32) & ~block.liveDefined->words()[word];
    }

    // Every component the instruction writes; a partial write's register
    // also holds the kept components its previous value's chain wrote.
    void addWrite(Block& block, const RegisterAccess& access) {
        const uint32_t written = access.written | access.previousChain;
        if (written == 0) return;
        const uint32_t bit = firstBit(access.result);
        block.liveDefined->words()[bit / 32] |= written << (bit % 32);
    }

    // Each co-issue group's members are decoded (and kept for the edge
    // build); the group's reads happen before its writes: its reads are
    // taken first, then its writes.
    void computeLocalSets(Block& block) {
        RegisterAccesses& kept = *accesses_;
        RegisterAccesses::BlockAccesses decoded{
            &block, static_cast<uint32_t>(kept.groupStarts.size()), 0, false};
        IrInstruction* end = block.endMarker();
        for (IrInstruction* first = block.firstInstruction(); first != end;) {
            IrInstruction* after = afterCoIssueGroup(first, end);
            const size_t start = kept.accesses.size();
            for (IrInstruction* in = first; in != after; in = nextInstruction(in))
                if (!isOutsideAllocation(*in))
                    decodeAccess(kept.accesses.emplace_back(), *in, in == first, target_,
                                 kept.reads, kept.range);
            first = after;
            const size_t finish = kept.accesses.size();
            if (finish == start) continue;
            kept.groupStarts.push_back(static_cast<uint32_t>(start));
            const RegisterAccess* members = kept.accesses.data();
            for (size_t m = start; m < finish; ++m)
                for (uint32_t r = members[m].readsBegin; r < members[m].readsEnd; ++r)
                    addRead(block, kept.reads[r]);
            for (size_t m = start; m < finish; ++m) {
                if (members[m].result < 0) continue;
                decoded.writes = true;
                addWrite(block, members[m]);
            }
        }
        decoded.groupsEnd = static_cast<uint32_t>(kept.groupStarts.size());
        kept.blocks.push_back(decoded);
        if (block.isMirror()) addMirrorLiveness(static_cast<MirrorBlock&>(block));
        Block* entry = block.entryLink;
        if (entry != nullptr && entry != &block && entry->isSubrEntry() &&
            entry->liveDefined != nullptr)
            entry->liveDefined->unionWith(*block.liveDefined);
    }

    // The blocks of the preorder (1 .. count) in depth-first postorder, the
    // same walk from ENTRY with the successors in edge order: a block comes
    // after every successor that the walk does not reach through it first,
    // so that without loops one pass finds every set (reverse preorder
    // puts a branch before the block where it joins, which then has to be
    // computed again).
    void orderSuccessorsFirst(Block** preorder, int32_t count) {
        auto size = static_cast<size_t>(count) + 1;
        order_.assign(size, nullptr);
        PoolVector<uint8_t> visited(size, 0, program_.passMemory());
        PoolVector<std::pair<Block*, uint32_t>> stack(program_.passMemory());
        // The walk is at most every block deep: one allocation.
        stack.reserve(size);
        // A successor takes part when it is a block of the preorder.
        auto number = [&](const Block* b) -> size_t {
            const int32_t k = b->dfsNumber[0];
            return k >= 1 && k <= count && preorder[k] == b ? static_cast<size_t>(k) : 0;
        };
        size_t filled = 0;
        if (count >= 1) {
            visited[1] = 1;
            stack.emplace_back(preorder[1], 0);
        }
        while (!stack.empty()) {
            auto& [block, next] = stack.back();
            if (next < block->successorCount()) {
                Block* s = block->successor(next++);
                const size_t k = number(s);
                if (k == 0 || visited[k] != 0) continue;
                visited[k] = 1;
                stack.emplace_back(s, 0);
                continue;
            }
            order_[++filled] = block;
            stack.pop_back();
        }
        // Blocks of the preorder the walk did not reach again (none, for a
        // preorder of this program) keep their place at the end.
        for (int32_t k = count; k >= 1 && filled < static_cast<size_t>(count); --k)
            if (visited[static_cast<size_t>(k)] == 0) order_[++filled] = preorder[k];
    }

    // One sweep of the fixed point over the blocks in postorder, repeated
    // until no IN set changes. In the second sweep (after a call was
    // met) a subroutine's exit sees the return points of its calls.
    //
    // A block whose OUT depends on its successors alone is computed again
    // only when a successor's IN changed since it was last computed: its OUT
    // would come out the same and its IN already holds what OUT adds. Calls
    // and subroutine exits, which read further sets, are always computed.
    // The sets after each pass are the ones a full pass gives.
    void sweep(bool returnPoints) {
        ++result_.sweeps;
        Block** order = order_.data();
        const int32_t count = program_.preorderCount();
        startStamps(order, count);
        for (bool changed = true; changed;) {
            changed = false;
            ++result_.passes;
            for (int32_t k = 1; k <= count; ++k) {
                Block& block = *order[k];
                if (block.isExit() || !needsComputing(block)) continue;
                computedAt_[slot(block)] = tick_;
                computeOut(block, returnPoints);
                if (returnPoints && block.isSubrEntry()) continue;
                if (block.isCallBlock()) addCall(static_cast<CallBlock&>(block));
                if (mergeLiveThrough(block)) {
                    changedAt_[slot(block)] = ++tick_;
                    changed = true;
                }
            }
        }
    }

    // Change stamps by block id: when a block's IN last changed and when the
    // block was last computed (0: not yet in this sweep). A program with a
    // block id below 0 computes every block every pass.
    void startStamps(Block** order, int32_t count) {
        int32_t highest = 0;
        stamped_ = true;
        for (int32_t k = 1; k <= count; ++k) {
            if (order[k]->id > highest) highest = order[k]->id;
            if (order[k]->id < 0) stamped_ = false;
        }
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            if (b->id > highest) highest = b->id;
            if (b->id < 0) stamped_ = false;
        }
        const size_t size = stamped_ ? static_cast<size_t>(highest) + 1 : 1;
        changedAt_.assign(size, 0);
        computedAt_.assign(size, 0);
        tick_ = 1;
    }
    size_t slot(const Block& block) const { return stamped_ ? static_cast<size_t>(block.id) : 0; }
    bool needsComputing(const Block& block) const {
        const uint32_t computed = computedAt_[slot(block)];
        if (!stamped_ || computed == 0 || block.isCallBlock() || block.isSubrExit()) return true;
        for (uint32_t s = 0; s < block.successorCount(); ++s)
            if (changedAt_[slot(*block.successor(s))] > computed) return true;
        return false;
    }

    void computeOut(Block& block, bool returnPoints) {
        BitVector& out = *block.liveOut;
        if (block.isSubrExit()) {
            out.clear();
            if (!returnPoints) return;
            const SubrEntryBlock* entry = static_cast<SubrExitBlock&>(block).entry;
            const IrPtrVector* callers = entry != nullptr ? entry->callers : nullptr;
            for (uint32_t i = 0; callers != nullptr && i < callers->size(); ++i) {
                const Block* call = callers->get<Block>(i);
                if (call->hasSuccessors() && call->successor(0)->liveIn != nullptr)
                    out.unionWith(*call->successor(0)->liveIn);
            }
            return;
        }
        // The first successor's IN is copied over the whole set, the
        // others added; without any, OUT is empty.
        bool filled = false;
        for (uint32_t s = 0; s < block.successorCount(); ++s) {
            const BitVector* in = block.successor(s)->liveIn;
            if (in == nullptr) continue;
            if (filled) {
                out.unionWith(*in);
            } else {
                out.copyFrom(*in);
                filled = true;
            }
        }
        if (!filled) out.clear();
    }

    // A call defines what its subroutine defines, and what the subroutine
    // reads on entry is live out of the call.
    void addCall(CallBlock& call) {
        callMet_ = true;
        const SubrEntryBlock* subroutine = call.subroutine;
        if (subroutine == nullptr) return;
        if (subroutine->liveDefined != nullptr)
            call.liveDefined->unionWith(*subroutine->liveDefined);
        if (subroutine->liveIn != nullptr) call.liveOut->unionWith(*subroutine->liveIn);
    }

    // IN |= OUT and not DEF, two words at a time; whether a word changed.
    bool mergeLiveThrough(Block& block) {
        uint32_t* in = block.liveIn->words();
        const uint32_t* out = block.liveOut->words();
        const uint32_t* defined = block.liveDefined->words();
        uint64_t changed = 0;
        uint32_t w = 0;
        for (; w + 2 <= words_; w += 2) {
            uint64_t was = 0;
            uint64_t live = 0;
            uint64_t written = 0;
            std::memcpy(&was, in + w, sizeof was);
            std::memcpy(&live, out + w, sizeof live);
            std::memcpy(&written, defined + w, sizeof written);
            const uint64_t added = live & ~written & ~was;
            if (added == 0) continue;
            const uint64_t merged = was | added;
            std::memcpy(in + w, &merged, sizeof merged);
            changed |= added;
        }
        if (w < words_) {
            const uint32_t added = out[w] & ~defined[w] & ~in[w];
            in[w] |= added;
            changed |= added;
        }
        return changed != 0;
    }

    IrProgram& program_;
    IrContext& ctx_;
    TargetDescription& target_;
    const uint32_t bits_;
    const uint32_t words_;
    // The instructions of the program's blocks, markers included.
    size_t instructions_ = 0;
    // The decoded accesses, left in the program.
    RegisterAccesses* accesses_ = nullptr;
    // A CALL_BLOCK was visited: the second sweep runs.
    bool callMet_ = false;
    LivenessRun result_;
    // The blocks in the order of the fixed point, from index 1 on.
    PoolVector<Block*> order_{program_.passMemory()};
    PoolVector<uint32_t> changedAt_{program_.passMemory()};
    PoolVector<uint32_t> computedAt_{program_.passMemory()};
    uint32_t tick_ = 1;
    bool stamped_ = false;
};

// The if header whose branch `block` leads or ends: an ANY block's header
// is its predecessor, a MIRROR block's the header of its footer successor.
IfHeaderBlock* headerBefore(const Block& block) {
    for (uint32_t i = 0; i < block.predecessorCount(); ++i)
        if (block.predecessor(i)->isIfHeader())
            return static_cast<IfHeaderBlock*>(block.predecessor(i));
    return nullptr;
}
IfHeaderBlock* headerAfter(const Block& block) {
    for (uint32_t i = 0; i < block.successorCount(); ++i)
        if (block.successor(i)->isIfFooter())
            return static_cast<IfFooterBlock*>(block.successor(i))->header;
    return nullptr;
}

bool isKeptValue(const IrInstruction* instruction) {
    return instruction != nullptr && instruction->isLive() && instruction->hasRegisterResult();
}

// Removes the entries that are not kept values; whether any was removed.
bool pruneValues(IrPtrVector* values) {
    bool removed = false;
    for (uint32_t i = values != nullptr ? values->size() : 0; i-- > 0;) {
        if (isKeptValue(values->get<IrInstruction>(i))) continue;
        values->removeAt(i);
        removed = true;
    }
    return removed;
}

// Adds every component `value`'s register holds to `set`.
void addWrittenComponents(const IrInstruction& value, BitVector& set, IrContext& ctx) {
    for (int c = 0; c < 4; ++c)
        if (isComponentWrittenInChain(value, c)) set.set(componentBit(value, c, set.bitCount, ctx));
}

}  // namespace

RegisterAccess decodeRegisterAccess(const IrInstruction& instruction, bool leadsGroup,
                                    TargetDescription& target, PoolVector<RegisterRead>& reads,
                                    RegisterRange& range) {
    RegisterAccess access;
    decodeAccess(access, instruction, leadsGroup, target, reads, range);
    return access;
}

LivenessRun computeComponentLiveness(IrProgram& program, TargetDescription& target,
                                     int32_t registerCount) {
    IrContext& ctx = *program.ctx;
    const uint32_t count = registerCount > 0 ? static_cast<uint32_t>(registerCount) : 0;
    if (count > std::numeric_limits<uint32_t>::max() / 4)
        ctx.fail(COMPILE_ERROR_REGISTER_ALLOCATION, "too many registers for the liveness sets");
    LivenessAnalysis analysis(program, target, 4 * count);
    return analysis.run();
}

void prunePredicatedValues(AnyBlock& any) {
    const bool removedIncoming = pruneValues(any.incomingValues);
    const bool removedLocal = pruneValues(any.localValues);
    if (!removedIncoming && !removedLocal) return;
    IfHeaderBlock* header = headerBefore(any);
    if (header == nullptr || header->footer == nullptr || !any.hasSuccessors()) return;
    IrProgram& program = *any.program;
    // The blocks of the branch below the ANY block, up to the footer: a
    // worklist marked with a fresh visit stamp.
    const int32_t stamp = program.nextVisitStamp();
    IrPtrVector* work = IrPtrVector::create(*any.ctx, IR_POOL_PASS);
    any.visitStamp = stamp;
    header->footer->visitStamp = stamp;
    auto enqueue = [&](Block* b) {
        if (b->visitStamp == stamp) return;
        b->visitStamp = stamp;
        work->push(b);
    };
    for (uint32_t s = 0; s < any.successorCount(); ++s) enqueue(any.successor(s));
    for (uint32_t k = 0; k < work->size(); ++k) {
        Block* b = work->get<Block>(k);
        for (uint32_t s = 0; s < b->successorCount(); ++s) enqueue(b->successor(s));
    }
    // Sources read in those blocks that are defined in the ANY block or
    // outside the branch.
    for (uint32_t k = 0; k < work->size(); ++k) {
        const Block* b = work->get<Block>(k);
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = nextInstruction(in)) {
            if (!in->isLive()) continue;
            for (int32_t i = 1; i <= in->srcCount; ++i) {
                IrInstruction* definition = in->operandDefinition(i);
                if (!isKeptValue(definition) || definition->owner == nullptr) continue;
                if (definition->owner == &any)
                    any.addLocalValue(definition);
                else if (definition->owner->visitStamp != stamp)
                    any.addIncomingValue(definition);
            }
        }
    }
}

void addMirrorLiveness(MirrorBlock& mirror) {
    AnyBlock* any = mirror.any;
    if (any == nullptr || mirror.liveIn == nullptr) return;
    prunePredicatedValues(*any);
    IrContext& ctx = *mirror.ctx;
    IfHeaderBlock* header = headerAfter(mirror);
    BitVector* headerDefined = header != nullptr ? header->liveDefined : nullptr;
    for (IrPtrVector* values : {any->incomingValues, any->localValues}) {
        for (uint32_t i = 0; values != nullptr && i < values->size(); ++i) {
            const IrInstruction* value = values->get<IrInstruction>(i);
            if (!isKeptValue(value) || value->category() == CATEGORY_MIX) continue;
            addWrittenComponents(*value, *mirror.liveIn, ctx);
            if (values == any->localValues && headerDefined != nullptr)
                addWrittenComponents(*value, *headerDefined, ctx);
        }
    }
}

}  // namespace zel
