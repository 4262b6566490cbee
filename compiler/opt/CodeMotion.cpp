#include "compiler/opt/CodeMotion.h"

#include <cstdint>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/opt/IfFlattening.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/Ssa.h"

namespace zel {
namespace {

uint32_t targetFlagsOf(const IrContext& ctx) {
    return ctx.target != nullptr ? ctx.target->flags() : 0;
}

IrInstruction* nextInstruction(const IrInstruction* instruction) {
    return IrInstruction::fromNode(instruction->next);
}

bool dominatesExit(const Block* block) { return (block->flags & BLOCK_FLAG_DOMINATES_EXIT) != 0; }

// Whether the instruction may run on other paths than its own: it computes
// a value and nothing else. Phis, declarations, instructions with effects
// outside the program (output and memory writes, kept ones) and those whose
// place is fixed stay put.
bool isFreelyMovable(const IrInstruction& instruction) {
    if (instruction.isPhi() || instruction.isBlockMarker() || instruction.isDeclaration())
        return false;
    constexpr uint32_t STAYING =
        INSTR_SIDE_EFFECT | INSTR_KEEP | INSTR_OUTPUT_WRITE | INSTR_FIXED_POSITION;
    if ((instruction.flags[0] & STAYING) != 0) return false;
    return !instruction.writesMemory();
}

// The readers of `instruction` its use list holds, as many as it counts.
template <class Visit>
bool allReaders(const IrInstruction& instruction, const IrProgram& program, Visit visit) {
    const IrPtrVector* uses = instruction.uses;
    const int32_t count = instruction.useCount(program);
    if (uses == nullptr) return true;
    for (uint32_t k = 0; k < uses->size() && static_cast<int32_t>(k) < count; ++k)
        if (!visit(uses->get<IrInstruction>(k))) return false;
    return true;
}

bool hasPhiReader(const IrInstruction& instruction, const IrProgram& program) {
    bool found = false;
    allReaders(instruction, program, [&](const IrInstruction* reader) {
        if (reader != nullptr && reader->isPhi()) found = true;
        return !found;
    });
    return found;
}

// The block in which `reader` reads `definition`: its own, or for a phi the
// predecessor its first source reading the definition comes through.
Block* readingBlock(const IrInstruction& reader, const IrInstruction& definition) {
    Block* block = reader.owner;
    if (block == nullptr || !reader.isPhi()) return block;
    for (int i = 1; i <= reader.srcCount; ++i)
        if (reader.operand(i).definition == &definition)
            return static_cast<uint32_t>(i - 1) < block->predecessorCount()
                       ? block->predecessor(static_cast<uint32_t>(i - 1))
                       : nullptr;
    return nullptr;
}

// Moves `instruction` (live, in some block) to the top of `block`, behind
// the block's phis.
void moveToFront(IrInstruction* instruction, Block* block) {
    instruction->detach();
    IrInstruction* first = block->firstInstruction();
    IrInstruction* lastPhi = nullptr;
    for (IrInstruction* in = first; in != block->endMarker() && in->isPhi();
         in = nextInstruction(in))
        lastPhi = in;
    if (lastPhi != nullptr)
        block->insertInstructionAfter(lastPhi, instruction);
    else
        block->prependInstruction(instruction);
    instruction->flags[0] |= INSTR_LIVE;
}

// Hoisting ---------------------------------------------------------------------

class Hoister {
public:
    Hoister(IrProgram& program, Block* target, uint32_t stamp)
        : program_(program),
          target_(target),
          stamp_(stamp),
          work_(program.passMemory()),
          moves_(program.passMemory()) {}

    // Moves `fetch` of block `block` and the instructions of that block it
    // depends on to the end of the target block; answers whether it did.
    bool hoist(IrInstruction* fetch, Block* block) {
        const bool keep = block->loopDepth != 0 && hasPhiReader(*fetch, program_);
        work_.assign(1, fetch);
        moves_.clear();
        bool failed = !isFreelyMovable(*fetch);
        while (!failed && !work_.empty()) {
            IrInstruction* x = work_.back();
            if (x->stampWord == stamp_) {
                work_.pop_back();
                continue;
            }
            bool ready = true;
            for (int i = 1; i <= x->srcCount && ready && !failed; ++i) {
                IrInstruction* d = x->operand(i).definition;
                if (d == nullptr) continue;
                if (d->owner == block) {
                    if (d->stampWord == stamp_) continue;
                    if (!isFreelyMovable(*d)) {
                        failed = true;
                    } else {
                        work_.push_back(d);
                        ready = false;
                    }
                } else if (d->owner == nullptr || !d->owner->dominates(target_)) {
                    failed = true;
                }
            }
            if (failed || !ready) continue;
            work_.pop_back();
            if (x == fetch && keep) continue;
            x->stampWord = stamp_;
            moves_.push_back(x);
        }
        if (failed) {
            for (IrInstruction* in : moves_) in->stampWord = stamp_ - 1;
            return false;
        }
        for (IrInstruction* in : moves_) {
            in->detach();
            target_->appendInstruction(in);
            in->flags[0] |= INSTR_LIVE;
        }
        return !moves_.empty();
    }

private:
    IrProgram& program_;
    Block* target_;
    uint32_t stamp_;
    PoolVector<IrInstruction*> work_;
    PoolVector<IrInstruction*> moves_;
};

bool isInSubroutine(const Block* block) {
    return block->entryLink != nullptr && block->entryLink->isSubrEntry();
}

// Sinking ----------------------------------------------------------------------

// Whether the if that would receive a fetch sunk into `block` tests a fetch
// of interpolated input (the classification flag): the nearest if header or
// always-executed block above it carries it.
bool isUnderFetchCondition(const Block* block) {
    for (const Block* d = block->immediateDominator; d != nullptr; d = d->immediateDominator)
        if (d->isIfHeader() || dominatesExit(d))
            return (d->flags & BLOCK_FLAG_FETCH_CONDITION) != 0;
    return false;
}

void replaceDominatorChild(Block* parent, Block* oldChild, Block* newChild) {
    IrPtrVector* children = parent != nullptr ? parent->dominatorChildren() : nullptr;
    if (children == nullptr) return;
    const int32_t i = children->indexOf(oldChild);
    if (i >= 0)
        children->set(static_cast<uint32_t>(i), newChild);
    else
        children->push(newChild);
}

// Adds one to the dominator depth of `root` and of every block it dominates
// (through the dominator-tree children). The walk visits at most as many
// blocks as the program has, whatever the children vectors hold.
void deepenDominatorSubtree(const IrProgram& program, Block* root) {
    PoolVector<Block*> stack(1, root, program.passMemory());
    for (uint32_t budget = program.blockCount(); !stack.empty() && budget != 0; --budget) {
        Block* b = stack.back();
        stack.pop_back();
        ++b->dominatorDepth;
        IrPtrVector* children = b->dominatorChildren();
        for (uint32_t k = 0; children != nullptr && k < children->size(); ++k)
            stack.push_back(children->get<Block>(k));
    }
}

// An ANY block in place of `branch`, the then- (fromThen) or else-block of
// `header`: header -> ANY -> branch.
AnyBlock* insertAnyBlock(IrProgram& program, IfHeaderBlock* header, Block* branch, bool fromThen,
                         IrContext& ctx) {
    AnyBlock* any = AnyBlock::create(ctx);
    header->replaceOutgoingEdge(branch, any);
    any->addEdge(branch);
    if (fromThen)
        header->thenBlock = any;
    else
        header->elseBlock = any;
    any->immediateDominator = branch->immediateDominator;
    any->loopDepth = branch->loopDepth;
    any->level = branch->level;
    any->entryLink = branch->entryLink;
    any->dominatorDepth = branch->dominatorDepth;
    replaceDominatorChild(branch->immediateDominator, branch, any);
    any->addDominatorChild(branch);
    branch->immediateDominator = any;
    deepenDominatorSubtree(program, branch);
    program.insertBlockBefore(branch, any);
    return any;
}

// A MIRROR block naming `any` on the edge from `last` to `footer`.
void insertMirrorBlock(IrProgram& program, Block* last, Block* footer, AnyBlock* any,
                       IrContext& ctx) {
    MirrorBlock* mirror = MirrorBlock::create(any, ctx);
    footer->replaceIncomingEdge(last, mirror);
    last->addEdge(mirror);
    mirror->immediateDominator = last;
    mirror->loopDepth = last->loopDepth;
    mirror->level = last->level;
    mirror->entryLink = last->entryLink;
    mirror->dominatorDepth = last->dominatorDepth + 1;
    last->addDominatorChild(mirror);
    program.insertBlockAfter(last, mirror);
}

// The other branch of `header` (the else side when `fromThen`) ends in a
// MIRROR block naming `any`, unless its straight run already does. A branch
// that does not reach the footer (it ends in a BREAK or CONTINUE) gets none:
// its paths never meet the ANY block's again.
void markOtherBranch(IrProgram& program, IfHeaderBlock* header, bool fromThen, AnyBlock* any,
                     IrContext& ctx) {
    Block* footer = header->footer;
    if (footer == nullptr) return;
    Block* other = fromThen ? header->elseBlock : header->thenBlock;
    if (other == nullptr || other == footer) {
        // No block on that side: the mirror goes on the header's own edge.
        if (header->successorIndex(footer) >= 0) {
            MirrorBlock* mirror = MirrorBlock::create(any, ctx);
            header->splitEdge(footer, mirror);
            if (fromThen)
                header->elseBlock = mirror;
            else
                header->thenBlock = mirror;
            mirror->immediateDominator = header;
            mirror->loopDepth = header->loopDepth;
            mirror->level = header->level;
            mirror->entryLink = header->entryLink;
            mirror->dominatorDepth = header->dominatorDepth + 1;
            header->addDominatorChild(mirror);
            program.insertBlockBefore(footer, mirror);
        }
        return;
    }
    bool sawBreak = false;
    Block* last = straightRunEnd(other, &sawBreak);
    if (sawBreak || last == nullptr) return;
    if (last->isMirror() && static_cast<MirrorBlock*>(last)->any == any) return;
    if (last->successorCount() != 1 || last->successor(0) != footer) return;
    insertMirrorBlock(program, last, footer, any, ctx);
}

bool hasReaderIn(const IrInstruction& instruction, const IrProgram& program, const Block* block) {
    bool found = false;
    allReaders(instruction, program, [&](const IrInstruction* reader) {
        if (reader != nullptr && reader->owner == block) found = true;
        return !found;
    });
    return found;
}

bool hasReaderOutside(const IrInstruction& instruction, const IrProgram& program, const Block* any,
                      const Block* block) {
    return !allReaders(instruction, program, [&](const IrInstruction* reader) {
        return reader != nullptr && (reader->owner == any || reader->owner == block);
    });
}

// Moves the address computation of the fetch sunk into `block` into the ANY
// block in front of the branch, as far as nothing else reads it, and
// records the ANY block's incoming and local values. A gradient fetch stays
// where it is, and with it what it reads: in the branch, the pixels of its
// quad that do not take the branch would lend it values they never
// computed there.
void moveAddressComputation(IrProgram& program, IrInstruction* fetch, AnyBlock* any) {
    Block* block = fetch->owner;
    PoolVector<IrInstruction*> list(program.passMemory());
    if (fetch->srcCount >= 1) list.push_back(fetch->operand(1).definition);
    for (size_t k = 0; k < list.size(); ++k) {
        IrInstruction* y = list[k];
        if (y == nullptr || y->owner == any) continue;
        const bool stays = y->owner == nullptr || y->owner == program.entry ||
                           y->owner->loopDepth != 0 || y->category() == CATEGORY_DECLARATION ||
                           y->opcode() == OP_GETGRADIENT || !isFreelyMovable(*y) ||
                           hasReaderOutside(*y, program, any, block);
        if (stays) {
            if (y->hasRegisterResult()) any->addIncomingValue(y);
            continue;
        }
        y->detach();
        any->prependInstruction(y);
        y->flags[0] |= INSTR_LIVE;
        const int32_t count = y->fixedSourceCount();
        for (int i = 1; i <= count && i <= y->srcCount; ++i) {
            IrInstruction* d = y->operand(i).definition;
            list.push_back(d);
            if (d != nullptr && d->hasRegisterResult()) any->addIncomingValue(d);
        }
        any->removeIncomingValue(y);
        if (y->hasRegisterResult() && hasReaderIn(*y, program, block)) any->addLocalValue(y);
    }
}

}  // namespace

bool isInsideConditional(const Block* block, const Block* entry) {
    if (block == nullptr || block->loopDepth != 0) return false;
    for (const Block* d = block->immediateDominator; d != nullptr;) {
        if (d == entry || d->loopDepth != 0) return false;
        if (d->isIfFooter()) {
            const IfHeaderBlock* header = static_cast<const IfFooterBlock*>(d)->header;
            if (header == nullptr || !header->hasPredecessors()) return false;
            d = header->predecessor(0);
            continue;
        }
        if (d->isIfHeader()) return true;
        d = d->immediateDominator;
    }
    return false;
}

Block* latestPlacementBlock(const IrInstruction& instruction, const IrProgram& program) {
    if (instruction.uses == nullptr || instruction.useCount(program) <= 0) return nullptr;
    Block* result = nullptr;
    const bool complete = allReaders(instruction, program, [&](const IrInstruction* reader) {
        Block* block = reader != nullptr ? readingBlock(*reader, instruction) : nullptr;
        if (block == nullptr || dominatesExit(block)) return false;
        if (block->isIfHeader()) {
            if (!block->hasPredecessors()) return false;
            block = block->predecessor(0);
        }
        result = result != nullptr ? result->commonDominator(block) : block;
        return result != nullptr;
    });
    if (!complete || result == nullptr) return nullptr;
    if (result->hasSeveralSuccessors()) {
        if (!result->hasPredecessors()) return nullptr;
        result = result->predecessor(0);
        if (result == instruction.owner) return nullptr;
    }
    return isInsideConditional(result, program.entry) ? result : nullptr;
}

void hoistRestrictedFetches(IrProgram& program, IrContext& ctx) {
    if (!program.keepsUseLists() || program.entry == nullptr ||
        program.entry->successorCount() != 1)
        return;
    // The fetches go to the end of the block behind ENTRY; a header there
    // would end in its condition or loop instruction, so then nothing moves.
    Block* target = program.entry->successor(0);
    if (target->isIfHeader() || target->isLoopHeader() || target->hasSeveralSuccessors() ||
        target->isExit())
        return;
    const uint32_t flags = targetFlagsOf(ctx);
    const uint32_t stamp = static_cast<uint32_t>(program.passStamp) + 1;
    program.passStamp = static_cast<int32_t>(stamp);
    Hoister hoister(program, target, stamp);
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b == target || dominatesExit(b) || isInSubroutine(b)) continue;
        if (b->immediateDominator == nullptr || !target->dominates(b)) continue;
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();) {
            IrInstruction* next = nextInstruction(in);
            if (in->isLive() && isPlacementRestricted(*in, flags) &&
                !isTargetRestrictedFetchOpcode(in->opcode()))
                hoister.hoist(in, b);
            in = next;
        }
    }
}

void sinkRestrictedFetches(IrProgram& program, IrContext& ctx) {
    if (!program.keepsUseLists() || program.entry == nullptr) return;
    const uint32_t flags = targetFlagsOf(ctx);
    PoolVector<IrInstruction*> sunk(ctx.memory(IR_POOL_PASS));
    for (Block* n = program.firstBlock(); n != nullptr; n = program.nextBlock(n)) {
        if (n == program.entry || !isInsideConditional(n, program.entry)) continue;
        for (IrInstruction* in = n->firstInstruction(); in != n->endMarker();
             in = nextInstruction(in)) {
            if (!in->isLive()) continue;
            for (int i = 1; i <= in->srcCount; ++i) {
                IrInstruction* f = in->operand(i).definition;
                if (f == nullptr || !f->isLive() || f->owner == nullptr) continue;
                Block* home = f->owner;
                if (!isPlacementRestricted(*f, flags) || home->loopDepth != 0 ||
                    !dominatesExit(home) || !isFreelyMovable(*f))
                    continue;
                Block* place = latestPlacementBlock(*f, program);
                if (place == nullptr || place == home || isUnderFetchCondition(place)) continue;
                moveToFront(f, place);
                sunk.push_back(f);
            }
        }
    }
    for (IrInstruction* f : sunk) {
        Block* block = f->owner;
        bool fromThen = false;
        IfHeaderBlock* header = findEnclosingIf(block, &fromThen);
        if (header == nullptr) continue;
        Block* branch = fromThen ? header->thenBlock : header->elseBlock;
        if (branch == nullptr) continue;
        AnyBlock* any = nullptr;
        if (branch->isAny()) {
            any = static_cast<AnyBlock*>(branch);
        } else {
            any = insertAnyBlock(program, header, branch, fromThen, ctx);
            bool side = fromThen;
            for (IfHeaderBlock* h = header; h != nullptr;) {
                markOtherBranch(program, h, side, any, ctx);
                h = h->hasPredecessors() ? findEnclosingIf(h->predecessor(0), &side) : nullptr;
            }
        }
        moveAddressComputation(program, f, any);
    }
}

}  // namespace zel
