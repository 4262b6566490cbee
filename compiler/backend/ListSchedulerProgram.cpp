// The scheduling pass and its program driver: puts the values a subroutine
// call returns behind the call, folds ENTRY and EXIT into
// their neighbours, legalises the program for the models, marks the values
// that cross blocks, computes where fixed registers are live, then
// schedules every block and records the registers it used.
#include <algorithm>

#include "compiler/backend/BlockReordering.h"
#include "compiler/backend/ListScheduler.h"
#include "compiler/backend/RegisterSupport.h"
#include "compiler/backend/TargetDescription.h"
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/PoolAllocator.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/NeededMarks.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {
namespace {

// Category of an exit-only instruction that stays in EXIT.
constexpr uint32_t CATEGORY_EXIT_ONLY = 50;
// Program flag the pass clears when it is done.
constexpr uint32_t PROGRAM_FLAG_SCHEDULING = 0x10000;
// Block mark of the blocks that control a placement-restricted fetch.
constexpr uint32_t BLOCK_RESTRICTED_CONTROL = 0x8000;
// Flag bit (0x1000) given to the sources of placement-restricted fetches.
constexpr int32_t RESTRICTED_SOURCE_BIT = 12;
// Operand flag: the read pops the LDS queue.
constexpr uint32_t OPERAND_POPS_QUEUE = 0x8;
// Write mask and swizzle of component x alone.
constexpr uint32_t WRITE_X_ONLY = 0x01010100u;

template <class Visit>
void forEachLiveInstruction(IrProgram& program, Visit visit) {
    for (Block* block = program.firstBlock(); block != nullptr; block = program.nextBlock(block)) {
        for (IrInstruction* instruction = block->firstInstruction(); instruction != nullptr;) {
            IrInstruction* next = instruction == block->endMarker()
                                      ? nullptr
                                      : IrInstruction::fromNode(instruction->next);
            if (instruction->isLive() && !instruction->isBlockMarker()) visit(*block, *instruction);
            instruction = next;
        }
    }
}

// Entries of the block's instruction list, counting the markers; stops
// counting at `atLeast`.
uint32_t listEntries(const Block& block, uint32_t atLeast) {
    uint32_t count = 0;
    for (const IrListNode* node = block.instructions().first(); node != nullptr && count < atLeast;
         node = node->next) {
        ++count;
    }
    return count;
}

// The definers a source reaches: the definer itself and, for categories
// 24-26, the definers of its sources (one level deeper for a category-24
// instruction that reads a category-25/26 one).
template <class Visit>
void forEachLookedThroughDefiner(IrInstruction* definer, Visit visit) {
    if (definer == nullptr) return;
    visit(definer);
    const uint32_t category = definer->category();
    if (category != CATEGORY_MIX && category != CATEGORY_PSEUDO_A && category != CATEGORY_PSEUDO_B)
        return;
    IrInstruction* through = definer;
    if (category == CATEGORY_MIX && definer->srcCount >= 1 &&
        definer->operand(1).definition != nullptr) {
        const uint32_t inner = definer->operand(1).definition->category();
        if (inner == CATEGORY_PSEUDO_A || inner == CATEGORY_PSEUDO_B)
            through = definer->operand(1).definition;
    }
    for (int32_t i = 1; i <= through->srcCount; ++i) {
        if (through->operand(i).definition != nullptr) visit(through->operand(i).definition);
    }
}

// Sets in `into` the bits set in `from` (words beyond the shorter vector
// are left alone); true when `into` gained a bit. The liveness sets all have
// one size and never hold a bit beyond it, so a gain is exactly a bit of
// `from` that `into` lacked.
bool addBits(BitVector& into, const BitVector& from) {
    const uint32_t count = std::min(into.wordCount, from.wordCount);
    uint32_t* mine = into.words();
    const uint32_t* theirs = from.words();
    uint32_t gained = 0;
    for (uint32_t w = 0; w < count; ++w) {
        gained |= theirs[w] & ~mine[w];
        mine[w] |= theirs[w];
    }
    return gained != 0;
}

// The definition that supplies the components `read` of `definer`'s value
// along its chain of partial writes.
IrInstruction* supplyingDefinition(IrInstruction* definer, ChannelFlags read) {
    for (IrInstruction* d = definer; d != nullptr;) {
        if ((writtenChannels(d->operand(0).selector) & read) != 0 || !d->hasPreviousValue())
            return d;
        d = d->operand(d->srcCount).definition;
    }
    return nullptr;
}

}  // namespace

bool isPlacementRestricted(const IrInstruction& instruction, const TargetDescription& target) {
    return isPlacementRestricted(instruction, target.flags);
}

bool bitVectorContainsAll(const BitVector& a, const BitVector& b) {
    // Whole words compare; bits past either vector's count do not count.
    auto valid = [](const BitVector& v, uint32_t w) -> uint32_t {
        if (32 * w >= v.bitCount) return 0;
        const uint32_t left = v.bitCount - 32 * w;
        return left >= 32 ? ~0u : (1u << left) - 1u;
    };
    const uint32_t* aw = a.words();
    const uint32_t* bw = b.words();
    for (uint32_t w = 0; w < b.wordCount; ++w) {
        const uint32_t have = w < a.wordCount ? aw[w] & valid(a, w) : 0;
        if ((bw[w] & valid(b, w) & ~have) != 0) return false;
    }
    return true;
}

namespace {

// A call block's instructions run before its call (they carry values into
// the subroutine), but its call values (OP_CALL_VALUE) copy what the
// subroutine made and must run once it has returned. Each call's values go
// to the front of the block behind the call, in their order; where that
// block has other predecessors too (a join), a plain block on the edge
// takes them.
void placeCallValuesBehindCalls(IrProgram& program, IrContext& ctx) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (!b->isCallBlock() || b->successorCount() != 1) continue;
        bool returnsValues = false;
        for (IrInstruction* in = IrInstruction::fromNode(b->beginMarker()->next);
             in != b->endMarker() && !returnsValues; in = IrInstruction::fromNode(in->next))
            returnsValues = in->isLive() && in->opcode() == OP_CALL_VALUE;
        if (!returnsValues) continue;
        Block* behind = b->successor(0);
        if (behind->predecessorCount() != 1) {
            Block* plain = Block::create(ctx);
            plain->loopDepth = b->loopDepth;
            program.insertBlockAfter(b, plain);
            b->splitEdge(behind, plain);
            plain->immediateDominator = b;
            behind = plain;
        }
        // After the phis, in the call block's order.
        IrInstruction* at = behind->beginMarker();
        while (IrInstruction::fromNode(at->next) != behind->endMarker() &&
               IrInstruction::fromNode(at->next)->isPhi())
            at = IrInstruction::fromNode(at->next);
        for (IrInstruction* in = IrInstruction::fromNode(b->beginMarker()->next);
             in != b->endMarker();) {
            IrInstruction* next = IrInstruction::fromNode(in->next);
            if (in->isLive() && in->opcode() == OP_CALL_VALUE) {
                in->unlink();
                behind->insertInstructionAfter(at, in);
                at = in;
            }
            in = next;
        }
    }
}

}  // namespace

void scheduleProgram(IrProgram& program, IrContext& ctx, TargetDescription& target,
                     const SchedulerSettings& settings) {
    placeCallValuesBehindCalls(program, ctx);
    ListScheduler scheduler(ctx, target, settings);
    runBlockReorderingPasses(program, ctx, target.schedulingModel(), target.minOutputShift,
                             target.maxOutputShift);
    scheduler.runProgram(program);
}

void ListScheduler::runProgram(IrProgram& scheduledProgram) {
    program = &scheduledProgram;
    model = target.schedulingModel();
    secondaryModel = target.secondaryModel;
    if (model == nullptr || secondaryModel == nullptr)
        ctx.fail(COMPILE_ERROR_SCHEDULE_LIMIT, "target has no scheduling models");
    graph.setModels(model, secondaryModel);
    graph.setTarget(&target);
    issueGroup = IssueGroup{};
    issueGroup.list = IrPtrVector::create(ctx, IR_POOL_PASS, 2);

    initRegisterMap();
    lookahead = model->maxLookahead();
    totalCycles = fetchCount = exportFetchCount = 0;
    highWaterGeneral = highWaterSecondRange = highWaterFreeSince = highWaterSecondFile = -1;
    splitCount = pairCount = 0;
    indexSlotCount = -1;

    foldEntryAndExit();
    model->legaliseProgram(*program);
    prepareProgram();
    computeFixedRegisterLiveness();

    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
        if (listEntries(*b, 3) <= 2) continue;
        scheduleBlock(*b);
        totalCycles += cycle;
        b->scheduleStamp = program->scheduleStamp;
    }

    constantIndexUse.clear();
    markUsedRegisters();
    checkBoundRegisters();
    program->flags &= ~PROGRAM_FLAG_SCHEDULING;
    program->releaseLivenessSets();
}

void ListScheduler::foldEntryAndExit() {
    EntryBlock* entry = program->entry;
    if (entry != nullptr && entry->successorCount() == 1 && !entry->successor(0)->isExit()) {
        Block* successor = entry->successor(0);
        for (IrInstruction* instruction = IrInstruction::fromNode(entry->endMarker()->prev);
             instruction != nullptr && instruction != entry->beginMarker();) {
            IrInstruction* previous = IrInstruction::fromNode(instruction->prev);
            if (!instruction->isBlockMarker()) {
                instruction->unlink();
                successor->prependInstruction(instruction);
            }
            instruction = previous;
        }
        entry->lastDeclaration = entry->beginMarker();
    }
    ExitBlock* exit = program->exit;
    if (exit != nullptr && exit->predecessorCount() == 1) {
        Block* predecessor = exit->predecessor(0);
        for (IrInstruction* instruction = exit->firstInstruction();
             instruction != nullptr && instruction != exit->endMarker();) {
            IrInstruction* next = IrInstruction::fromNode(instruction->next);
            const uint32_t category = instruction->category();
            if (!instruction->isBlockMarker() && category != CATEGORY_EXIT_ONLY) {
                instruction->unlink();
                predecessor->appendInstruction(instruction);
            }
            instruction = next;
        }
    }
}

void ListScheduler::copyDeclarationPreviousValues() {
    PoolVector<IrInstruction*> writes(ctx.memory(IR_POOL_PASS));
    forEachLiveInstruction(*program, [&](Block&, IrInstruction& instruction) {
        if (!instruction.hasPreviousValue()) return;
        const IrInstruction* previous = instruction.operand(instruction.srcCount).definition;
        if (previous != nullptr && previous->isDeclaration() &&
            previous->category() != CATEGORY_DECLARATION && keptChainChannels(instruction) != 0)
            writes.push_back(&instruction);
    });
    const bool lists = program->keepsUseLists();
    for (IrInstruction* write : writes) {
        IrOperand previous;
        write->getPreviousValueOperand(previous);
        IrInstruction* declaration = previous.definition;
        IrInstruction* copy = IrInstruction::create(OP_MOV, ctx);
        copy->operand(0).kind = REGTYPE_R;
        copy->operand(0).number = copy->id;
        copy->operand(0).selector = writeMaskFromChannels(keptChainChannels(*write));
        relinkSource(*copy, 1, declaration, ctx);
        IrOperand& source = copy->operand(1);
        source.kind = declaration->operand(0).kind;
        source.number = declaration->operand(0).number;
        source.selector = previous.selector;
        clearUnwrittenSourcePositions(*copy);
        write->owner->insertInstructionBefore(write, copy);
        write->setPreviousValueOperand(copy, lists, ctx).selector = SWIZZLE_IDENTITY;
    }
}

namespace {

// Whether `instruction` has a place in the crossing classes (it was made
// before the pass).
bool hasCrossingClass(const PoolVector<int32_t>& parents, const IrInstruction& instruction) {
    return instruction.id >= 0 && static_cast<size_t>(instruction.id) < parents.size();
}

}  // namespace

void ListScheduler::prepareProgram() {
    // Rebuilt chains of partial writes start in one register of the file:
    // a chain that starts from an input or a literal starts from a copy of
    // it instead.
    if (ctx.isOptionEnabled(OPTION_SCHEDULER_REGISTERS) &&
        ctx.isOptionEnabled(OPTION_REBUILD_PARTIAL_WRITES)) {
        copyDeclarationPreviousValues();
    }
    const size_t ids = static_cast<size_t>(ctx.instructionCounter) + 1;
    unionParent.assign(ids, 0);
    unionMark.assign(ids, 0);
    const int32_t constantIndexRegisterCount = seedCrossingValues();
    joinCrossingClasses();
    PoolVector<IrInstruction*> ldsReads(ctx.memory(IR_POOL_PASS));
    ldsQueueInUse = false;
    applyCrossingClasses(ldsReads);
    for (IrInstruction* read : ldsReads) readThroughLdsQueue(*read);
    constantIndexUse.assign(static_cast<size_t>(constantIndexRegisterCount), 0);
    if (ctx.isOptionEnabled(OPTION_MARK_RESTRICTED_FETCH_SOURCES) &&
        program->shaderKind == SHADER_KIND_PIXEL)
        markRestrictedFetchSources();
}

bool computesNothing(const IrInstruction& instruction) {
    return instruction.hasRegisterResult() && !instruction.hasPreviousValue() &&
           instruction.operand(0).selector == WRITE_MASK_NONE && isPlainAluInstruction(instruction);
}

int32_t ListScheduler::seedCrossingValues() {
    // Every value that crosses blocks is marked, and the classes start
    // apart. Answers the constant index registers the program uses.
    int32_t constantIndexRegisterCount = 0;
    const bool crossingFor49 = target.marksOp49SourcesCrossing() == 0;
    forEachLiveInstruction(*program, [&](Block& block, IrInstruction& instruction) {
        if (hasCrossingClass(unionParent, instruction)) {
            unionParent[static_cast<size_t>(instruction.id)] = instruction.id;
            unionMark[static_cast<size_t>(instruction.id)] = 0;
        }
        instruction.operand(0).definition = nullptr;
        if (block.isAny()) instruction.flags[0] |= INSTR_CROSSES_BLOCK;
        if (instruction.opcode() == OP_CALL_VALUE) instruction.changeOpcode(OP_MOV, ctx);
        if (instruction.isConstantIndexLoad() && instruction.operand(0).number >= 0) {
            constantIndexRegisterCount =
                std::max(constantIndexRegisterCount, instruction.operand(0).number + 1);
        }
        if (instruction.isPhi()) {
            instruction.flags[0] |= INSTR_CROSSES_BLOCK;
            for (int32_t i = 1; i <= instruction.srcCount; ++i) {
                if (IrInstruction* d = instruction.operand(i).definition)
                    d->flags[0] |= INSTR_CROSSES_BLOCK;
            }
            return;
        }
        // A reader that computes nothing keeps no value alive.
        if (computesNothing(instruction)) return;
        for (int32_t i = 1; i <= instruction.srcCount; ++i) {
            forEachLookedThroughDefiner(instruction.operand(i).definition, [&](IrInstruction* d) {
                if (d->owner == instruction.owner) return;
                // The lighting coefficients' expansion crosses blocks itself
                // too; its source still lives into this block (left
                // unmarked, it was bound as a value of its own block, and
                // with no reader there it was dropped).
                if (instruction.opcode() == OP_49 && crossingFor49)
                    instruction.flags[0] |= INSTR_CROSSES_BLOCK;
                d->flags[0] |= INSTR_CROSSES_BLOCK;
            });
        }
    });
    return constantIndexRegisterCount;
}

void ListScheduler::joinCrossingClasses() {
    // Partial writes and coalescable moves share a register with what they
    // extend or copy, so they cross blocks when any member of the class does.
    int32_t* parent = unionParent.data();
    auto join = [&](IrInstruction& a, IrInstruction* b) {
        if (b == nullptr || !hasCrossingClass(unionParent, a) ||
            !hasCrossingClass(unionParent, *b)) {
            return;
        }
        const int32_t ra = unionFindRoot(a.id, parent);
        const int32_t rb = unionFindRoot(b->id, parent);
        const bool marked =
            unionMark[static_cast<size_t>(ra)] != 0 || unionMark[static_cast<size_t>(rb)] != 0 ||
            (a.flags[0] & INSTR_CROSSES_BLOCK) != 0 || (b->flags[0] & INSTR_CROSSES_BLOCK) != 0;
        if (ra != rb) unionFindSetParent(rb, ra, parent);
        unionMark[static_cast<size_t>(rb)] = marked ? 1 : 0;
    };
    forEachLiveInstruction(*program, [&](Block&, IrInstruction& instruction) {
        if (instruction.hasPreviousValue())
            join(instruction, instruction.operand(instruction.srcCount).definition);
        if (isCoalescableMove(instruction)) join(instruction, instruction.operand(1).definition);
        if ((instruction.flags[0] & INSTR_CROSSES_BLOCK) != 0 &&
            hasCrossingClass(unionParent, instruction))
            unionMark[static_cast<size_t>(unionFindRoot(instruction.id, parent))] = 1;
    });
}

void ListScheduler::applyCrossingClasses(PoolVector<IrInstruction*>& ldsReads) {
    // Every member of a marked class crosses blocks, no other does; the LDS
    // reads are gathered on the way.
    int32_t* parent = unionParent.data();
    forEachLiveInstruction(*program, [&](Block&, IrInstruction& instruction) {
        if (hasCrossingClass(unionParent, instruction)) {
            const bool marked =
                unionMark[static_cast<size_t>(unionFindRoot(instruction.id, parent))] != 0;
            if (marked) {
                instruction.flags[0] |= INSTR_CROSSES_BLOCK;
            } else {
                instruction.flags[0] &= ~INSTR_CROSSES_BLOCK;
            }
        }
        const uint32_t category = instruction.category();
        if (category == 55 || category == 56 || instruction.isIndexLoadFromLds())
            ldsReads.push_back(&instruction);
        if (!ldsQueueInUse && instruction.ldsQueueSourceIndex() > 0) ldsQueueInUse = true;
    });
}

void ListScheduler::readThroughLdsQueue(IrInstruction& read) {
    // An LDS read delivers its value through the queue: a clone reads
    // component x into the queue register and the read itself becomes a move
    // that pops it.
    IrInstruction* clone = IrInstruction::clone(read, ctx, false);
    read.owner->insertInstructionBefore(&read, clone);
    if (clone->hasPreviousValue()) {
        clone->operand(clone->srcCount).definition = nullptr;
        --clone->srcCount;
        clone->flags[0] &= ~INSTR_PREVIOUS_VALUE;
    }
    for (int32_t i = 1; i <= clone->srcCount; ++i) {
        IrInstruction* definition = clone->operand(i).definition;
        clone->operand(i).definition = nullptr;
        relinkSource(*clone, i, definition, ctx);
    }
    clone->operand(0).number = clone->id;
    clone->operand(0).kind = REGTYPE_LDS_Q;
    ldsQueueInUse = true;
    clone->operand(0).selector = WRITE_X_ONLY;
    clone->saturate = 0;
    clone->outputShift = 0;
    clone->flags[0] &= ~INSTR_CROSSES_BLOCK;

    IrInstruction* previous = nullptr;
    Swizzle previousSwizzle = SWIZZLE_IDENTITY;
    if (read.hasPreviousValue()) {
        previous = read.operand(read.srcCount).definition;
        previousSwizzle = read.operand(read.srcCount).selector;
    }
    for (int32_t i = read.srcCount; i >= 1; --i) relinkSource(read, i, nullptr, ctx);
    read.flags[0] &= ~(INSTR_PREVIOUS_VALUE | INSTR_NO_WORK | INSTR_NO_EMIT);
    read.srcCount = 0;
    read.changeOpcode(OP_MOV, ctx);
    read.srcCount = 1;
    read.operand(1).clear();
    relinkSource(read, 1, clone, ctx);
    read.operand(1).selector = SWIZZLE_XXXX;
    read.operand(1).modifiers = OPERAND_POPS_QUEUE;
    if (previous != nullptr) {
        read.setPreviousValueOperand(nullptr, false, ctx).selector = previousSwizzle;
        relinkSource(read, read.srcCount, previous, ctx);
    }
}

void ListScheduler::markRestrictedFetchSources() {
    // Pixel programs: what the source of a placement-restricted fetch
    // depends on, and the blocks that decide whether it runs, are marked so
    // that code motion keeps them in place.
    PoolVector<IrInstruction*> instructions(ctx.memory(IR_POOL_PASS));
    PoolVector<Block*> blocks(ctx.memory(IR_POOL_PASS));
    forEachLiveInstruction(*program, [&](Block&, IrInstruction& instruction) {
        if (!isPlacementRestricted(instruction, target) || instruction.srcCount < 1) return;
        IrInstruction* source = instruction.operand(1).definition;
        if (source == nullptr || (source->flags[0] & INSTR_RESTRICTED_SOURCE) != 0) return;
        source->flags[0] |= INSTR_RESTRICTED_SOURCE;
        instructions.push_back(source);
    });
    propagateMarks(*program, instructions, RESTRICTED_SOURCE_BIT, blocks, BLOCK_RESTRICTED_CONTROL);
}

void ListScheduler::computeFixedRegisterLiveness() {
    const uint32_t bits = static_cast<uint32_t>(registerCount > 0 ? registerCount : 1);
    auto makeSet = [&]() {
        return BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(bits)), bits);
    };
    for (Block* b = program->firstBlock(); b != nullptr; b = program->nextBlock(b)) {
        b->liveIn = makeSet();
        b->liveOut = makeSet();
        b->scheduleStamp = program->scheduleStamp;
    }
    ++program->scheduleStamp;

    // Reads of fixed registers: live on entry to the reading block, or out of
    // the predecessor a phi reads through.
    forEachLiveInstruction(*program, [&](Block& block, IrInstruction& instruction) {
        for (int32_t i = 1; i <= instruction.srcCount; ++i) {
            // The components read matter only along a chain of partial
            // writes: any other definer supplies the source by itself.
            auto read = [&instruction, i]() -> ChannelFlags {
                return i <= instruction.fixedSourceCount()
                           ? readComponents(instruction.operand(i).selector)
                           : 0x01010101u;
            };
            forEachLookedThroughDefiner(instruction.operand(i).definition, [&](IrInstruction* d) {
                IrInstruction* supplier =
                    d->hasPreviousValue() ? supplyingDefinition(d, read()) : d;
                if (supplier == nullptr || (supplier->flags[0] & INSTR_FIXED_POSITION) == 0) return;
                const int32_t reg = supplier->operand(0).number;
                if (reg < 0) return;
                if (!instruction.isPhi()) {
                    block.liveIn->set(static_cast<uint32_t>(reg));
                    return;
                }
                Block* from = nullptr;
                if (block.isSubrEntry()) {
                    IrPtrVector* callers = static_cast<SubrEntryBlock&>(block).callers;
                    if (callers != nullptr && static_cast<uint32_t>(i) <= callers->size())
                        from = callers->get<CallBlock>(static_cast<uint32_t>(i - 1));
                } else if (static_cast<uint32_t>(i) <= block.predecessorCount()) {
                    from = block.predecessor(static_cast<uint32_t>(i - 1));
                }
                if (from != nullptr) from->liveOut->set(static_cast<uint32_t>(reg));
            });
        }
    });

    // A fixed register stays live from its read back to the program entry
    // along every path; nothing is ever removed.
    auto propagate = [&](bool subroutineRules) {
        Block** order = program->reverseDfsPreorder();
        const int32_t count = program->preorderCount();
        bool changed = true;
        while (changed) {
            changed = false;
            for (int32_t k = 1; k <= count; ++k) {
                Block* b = order[k];
                if (b == nullptr || b->isExit() || b->liveIn == nullptr) continue;
                if (b->isSubrExit()) {
                    if (subroutineRules) {
                        SubrEntryBlock* entry = static_cast<SubrExitBlock*>(b)->entry;
                        IrPtrVector* callers = entry != nullptr ? entry->callers : nullptr;
                        for (uint32_t c = 0; callers != nullptr && c < callers->size(); ++c) {
                            Block* call = callers->get<CallBlock>(c);
                            for (uint32_t s = 0; s < call->successorCount(); ++s) {
                                if (call->successor(s)->liveIn != nullptr)
                                    addBits(*b->liveOut, *call->successor(s)->liveIn);
                            }
                        }
                    }
                } else {
                    for (uint32_t s = 0; s < b->successorCount(); ++s) {
                        if (b->successor(s)->liveIn != nullptr)
                            addBits(*b->liveOut, *b->successor(s)->liveIn);
                    }
                }
                if (b->isCallBlock()) {
                    Block* callee = static_cast<CallBlock*>(b)->subroutine;
                    if (callee != nullptr && callee->liveIn != nullptr)
                        addBits(*b->liveOut, *callee->liveIn);
                }
                if (addBits(*b->liveIn, *b->liveOut)) changed = true;
            }
        }
    };
    propagate(false);
    // A call block is often empty (its call values sit behind it), so the
    // calls are found among the blocks, not among the instructions: a
    // program whose call blocks are all empty still needs the subroutine
    // rules, or a subroutine may bind a fixed register its callers read
    // after the call.
    bool hasCalls = false;
    for (Block* b = program->firstBlock(); b != nullptr && !hasCalls; b = program->nextBlock(b))
        hasCalls = b->isCallBlock();
    if (hasCalls) propagate(true);
}

void ListScheduler::markUsedRegisters() {
    const int32_t general = target.generalRegisterCount(nullptr, 0);
    const int32_t third = target.registerFileSize3(nullptr);
    const int32_t second = target.registerFileSize2(nullptr);
    const int32_t fourth = target.registerFileSize4(nullptr);
    const int32_t generalMark = second >= 1 ? highWaterFreeSince : highWaterGeneral;
    for (int32_t r = 0; r <= generalMark; ++r) program->markPhysicalRegisterUsed(r);
    for (int32_t r = 0; r <= highWaterSecondRange; ++r)
        program->markPhysicalRegisterUsed(general + r);
    for (int32_t r = 0; r <= highWaterSecondFile; ++r)
        program->markPhysicalRegisterUsed(general + third + r);
    for (int32_t r = 0; r < fourth; ++r)
        program->markPhysicalRegisterUsed(general + third + second + r);
}

}  // namespace zel
