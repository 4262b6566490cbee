// SSA construction and the value-numbering walk (see Ssa.h).
#include "compiler/opt/Ssa.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/ir/TransformCounters.h"
#include "compiler/opcodes/OpcodeDescriptor.h"
#include "compiler/opcodes/RewriteSupport.h"
#include "compiler/opcodes/SelectorRules.h"
#include "compiler/opt/Dominators.h"
#include "compiler/opt/Regions.h"
#include "compiler/opt/ValueNumbering.h"
#include "compiler/opt/ValueRecord.h"
#include "compiler/ir/CompileOptions.h"

namespace zel {

namespace {

// The block level the walk gives ENTRY.
constexpr int32_t ENTRY_WALK_LEVEL = 16;
// Write mask of a MEM phi: x only.
constexpr uint32_t MEM_PHI_MASK = 0x01010100;

IrInstruction* nextInstruction(const IrInstruction* in) {
    return IrInstruction::fromNode(in->next);
}

// The routine a block belongs to as recorded in the block (ENTRY and
// SUBR_ENTRY are their own); null when the block has no entry link.
Block* recordedRoutine(const Block* block) {
    if (block->isEntry() || block->isSubrEntry()) return const_cast<Block*>(block);
    return block->entryLink;
}

uint32_t sourceKindOf(const IrOperand& operand) {
    if (operand.reg != nullptr) return operand.reg->type;
    if (operand.definition != nullptr && operand.definition->dstCount != 0)
        return operand.definition->operand(0).kind;
    return operand.kind;
}

bool limitAllows(const IrProgram& program, IrContext& ctx, TransformCounter counter) {
    return program.transformCounters[counter] < ctx.limit(static_cast<int>(counter));
}

// The instruction's sources that take part in its computation (the
// previous-value operand does not).
int plainSourceCount(const IrInstruction& in) {
    const int n = in.hasPreviousValue() ? in.srcCount - 1 : in.srcCount;
    return n < 0 ? 0 : n;
}

// The IL register of an instruction's destination, when it has one.
IlRegister* destinationRegister(const IrInstruction& in) {
    return in.dstCount != 0 ? in.operand(0).reg : nullptr;
}

// Drops the instruction from the IL registers' definition and use lists
// (register form) before it leaves the program.
void forgetRegisterLinks(IrInstruction& in) {
    if (IlRegister* reg = destinationRegister(in)) reg->removeDefinition(&in);
    for (int n = 1; n <= in.srcCount; ++n)
        if (IlRegister* reg = in.operand(n).reg) reg->removeUse(&in);
}

// Inserts `in` at the end of `block`, in front of the control instruction
// that ends a header (the condition of an IF_HEADER, the loop instruction
// of a LOOP_HEADER).
void appendBeforeControl(Block* block, IrInstruction* in) {
    IrInstruction* control = nullptr;
    if (block->isIfHeader())
        control = static_cast<IfHeaderBlock*>(block)->condition;
    else if (block->isLoopHeader())
        control = static_cast<LoopHeaderBlock*>(block)->loopInstruction;
    if (control != nullptr && control->isLive() && control->owner == block)
        block->insertInstructionBefore(control, in);
    else
        block->appendInstruction(in);
}

// The phi of `block` at source k (1-based) takes `value`: the definition,
// the attachment and, for a plain general-register result, the phi's own id
// as its register number.
void fillPhiSource(IrInstruction* phi, int k, ValueRecord* value, IrContext& ctx) {
    if (k < 1) return;
    if (k > phi->srcCount) {
        // A join block that gained a predecessor after its phis were made.
        for (int i = phi->srcCount + 1; i <= k; ++i) {
            phi->setOperandDefinitionRaw(i, nullptr, ctx);
            phi->operand(i).clear();
            phi->operand(i).selector = SWIZZLE_IDENTITY;
        }
        phi->srcCount = k;
    }
    phi->operand(k).definition = value != nullptr ? value->instruction : nullptr;
    setAttachedValue(*phi, static_cast<uint32_t>(k), value, ctx);
    if (phi->hasRegisterResult() && (phi->flags[0] & INSTR_FIXED_POSITION) == 0) {
        phi->operand(0).kind = REGTYPE_R;
        phi->operand(0).number = phi->id;
    }
}

// Removes source k (1-based) of every live phi of `block`: later sources
// move down one place, together with their attachments.
void removePhiOperand(Block* block, int k, IrContext& ctx) {
    for (IrInstruction* in = block->firstInstruction(); in != block->endMarker();
         in = nextInstruction(in)) {
        if (!in->isPhi()) break;
        if (k < 1 || k > in->srcCount) continue;
        for (int i = k; i < in->srcCount; ++i) {
            in->operand(i).assign(in->operand(i + 1));
            in->operand(i).definition = in->operand(i + 1).definition;
            setAttachedValue(*in, static_cast<uint32_t>(i),
                             attachedValue(*in, static_cast<uint32_t>(i + 1)), ctx);
        }
        in->operand(in->srcCount).clear();
        in->operand(in->srcCount).definition = nullptr;
        setAttachedValue(*in, static_cast<uint32_t>(in->srcCount), nullptr, ctx);
        --in->srcCount;
    }
}

// Takes the instructions of a block that leaves the program out of the
// program's output and kept lists.
void forgetBlockInstructions(IrProgram& program, Block* block) {
    for (IrInstruction* in = block->firstInstruction(); in != nullptr && in != block->endMarker();
         in = nextInstruction(in)) {
        if (program.outputList != nullptr) program.outputList->removeAll(in);
        if (program.keptList != nullptr) program.keptList->removeAll(in);
        forgetRegisterLinks(*in);
    }
}

// Deletes a block whose edges are gone.
void deleteBlock(IrProgram& program, Block* block) {
    while (block->successorCount() != 0) block->removeEdge(block->successor(0));
    while (block->predecessorCount() != 0) block->predecessor(0)->removeEdge(block);
    forgetBlockInstructions(program, block);
    block->deleteFromProgram();
}

bool isScalarUnitOpcode(const IrContext& ctx, uint32_t opcode) {
    const OpcodeProperty* property =
        ctx.target != nullptr ? ctx.target->opcodeProperty(opcode) : nullptr;
    return property != nullptr && (property->flags & OPCODE_SCALAR_UNIT) != 0;
}

SourceReadQueries readQueriesOf(const IrContext& ctx) {
    SourceReadQueries queries;
    if (ctx.target != nullptr) queries.targetFlags = ctx.target->flags();
    return queries;
}

// The program's set of registers that some block reads before writing
// them, computed here for a program whose build did not leave one: per
// block, a source register that the block has not written yet joins the
// set (MEM only marks that memory is read); destinations join the block's
// written set; the address operand of categories 39 and 40 always joins.
//
// In a program without subroutines that joins paths somewhere, the same walk
// also keeps each block's reads-before-writes and writes, from which the
// registers live into each block follow (liveIn, by block index): a phi is
// placed only where its register is live, since a phi nothing reads is
// numbered, filled and then taken out again for nothing (pruned SSA).
// Without the sets (a subroutine's flow passes through calls the successor
// edges do not show) every register counts as live, as before.
struct NonLocalRegisters {
    const BitVector* bits = nullptr;
    bool memoryRead = false;
    BitVector** liveIn = nullptr;
    uint32_t blockSlots = 0;
};

// Whether liveness is worth taking for phi placement: the program's flow is
// all in successor edges (no subroutine) and some block joins two paths (a
// program without a join gets no phi at all).
bool livenessPrunesPhis(IrProgram& program) {
    bool join = false;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->isSubrEntry() || b->isCallBlock()) return false;
        join = join || b->predecessorCount() > 1;
    }
    return join;
}

// The registers live into each block, from each block's reads-before-writes
// (`upward`) and writes: live-in = upward | (live-out & ~written), live-out
// the union of the successors' live-in, iterated to the fixed point.
void computeLiveIn(IrProgram& program, IrContext& ctx, NonLocalRegisters& result,
                   BitVector** upward, BitVector** written, uint32_t count) {
    const uint32_t slots = result.blockSlots;
    const uint32_t words = (count + 31) / 32;
    BitVector** liveIn = upward;
    BitVector* out = BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(count)), count);
    // Backward problem: visit the blocks last to first until nothing grows.
    uint32_t blocks = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) ++blocks;
    auto** order = static_cast<Block**>(ctx.alloc(IR_POOL_PASS, (blocks + 1) * sizeof(Block*)));
    // Each block's place in the order, by block index, to tell a successor
    // placed after its block from one placed before it (a loop's way back).
    auto* place = static_cast<uint32_t*>(ctx.alloc(IR_POOL_PASS, (slots + 1) * sizeof(uint32_t)));
    std::memset(place, 0, (slots + 1) * sizeof(uint32_t));
    uint32_t n = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        if (b->index >= 0 && static_cast<uint32_t>(b->index) < slots) place[b->index] = n;
        order[n++] = b;
    }
    // Most blocks have one or two successors, each with a set: their words
    // are read in place, word by word, without gathering the live-out set
    // first (the same sets, so the same fixed point).
    constexpr uint32_t DIRECT_SUCCESSORS = 2;
    // A pass in which every block met only successors placed after it (and
    // set already in this pass, from their own final successors) has
    // reached the fixed point: a program without loops needs no second pass
    // to find that nothing grows.
    for (bool changed = true; changed;) {
        changed = false;
        bool backward = false;
        for (uint32_t k = n; k-- > 0;) {
            Block* b = order[k];
            const uint32_t slot = static_cast<uint32_t>(b->index);
            if (b->index < 0 || slot >= slots || liveIn[slot] == nullptr) continue;
            const uint32_t successors = b->successorCount();
            const uint32_t* direct[DIRECT_SUCCESSORS] = {nullptr, nullptr};
            bool gathered = successors > DIRECT_SUCCESSORS;
            for (uint32_t i = 0; i < successors; ++i) {
                const Block* s = b->successor(i);
                const bool tracked = s != nullptr && s->index >= 0 &&
                                     static_cast<uint32_t>(s->index) < slots &&
                                     liveIn[s->index] != nullptr;
                if (tracked && place[s->index] <= k) backward = true;
                if (gathered) continue;
                if (!tracked)
                    gathered = true;
                else
                    direct[i] = liveIn[s->index]->words();
            }
            const uint32_t* o = nullptr;
            if (gathered) {
                out->clear();
                for (uint32_t i = 0; i < successors; ++i) {
                    const Block* s = b->successor(i);
                    if (s == nullptr || s->index < 0 || static_cast<uint32_t>(s->index) >= slots ||
                        liveIn[s->index] == nullptr) {
                        out->setAll();
                        break;
                    }
                    out->unionWith(*liveIn[s->index]);
                }
                o = out->words();
            } else if (successors == 0) {
                continue;  // nothing is live out
            }
            uint32_t* in = liveIn[slot]->words();
            const uint32_t* kill = written[slot]->words();
            for (uint32_t w = 0; w < words; ++w) {
                const uint32_t live = o != nullptr           ? o[w]
                                      : direct[1] != nullptr ? direct[0][w] | direct[1][w]
                                                             : direct[0][w];
                const uint32_t grown = in[w] | (live & ~kill[w]);
                if (grown != in[w]) {
                    in[w] = grown;
                    changed = true;
                }
            }
        }
        if (!backward) break;
    }
    result.liveIn = liveIn;
}

NonLocalRegisters nonLocalRegisters(IrProgram& program, IrContext& ctx) {
    NonLocalRegisters result;
    if (program.readBeforeWrite != nullptr) {
        result.bits = program.readBeforeWrite;
        result.memoryRead = program.memReadBeforeWrite != 0;
        return result;
    }
    const uint32_t count = ctx.registerCounter > 0 ? static_cast<uint32_t>(ctx.registerCounter) : 1;
    auto newSet = [&] {
        return BitVector::initIn(ctx.alloc(IR_POOL_PASS, BitVector::bytesFor(count)), count);
    };
    BitVector* set = newSet();
    // Per block (by index) when liveness is taken: reads before writes, and
    // writes.
    BitVector** upward = nullptr;
    BitVector** writes = nullptr;
    if (livenessPrunesPhis(program)) {
        int32_t highest = -1;
        for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
            highest = std::max(highest, b->index);
        result.blockSlots = static_cast<uint32_t>(highest + 1);
        const size_t bytes = result.blockSlots * sizeof(BitVector*);
        upward = static_cast<BitVector**>(ctx.alloc(IR_POOL_PASS, bytes));
        writes = static_cast<BitVector**>(ctx.alloc(IR_POOL_PASS, bytes));
        std::memset(upward, 0, bytes);
        std::memset(writes, 0, bytes);
    }
    BitVector* scratch = newSet();
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        BitVector* read = nullptr;
        BitVector* written = scratch;
        if (upward != nullptr && b->index >= 0) {
            read = upward[b->index] = newSet();
            written = writes[b->index] = newSet();
        } else {
            written->clear();
        }
        for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();
             in = nextInstruction(in)) {
            if (!in->isLive()) continue;
            for (int n = in->srcCount; n >= 1; --n) {
                IlRegister* reg = in->operand(n).reg;
                if (reg == nullptr) continue;
                const uint32_t id = static_cast<uint32_t>(reg->id);
                if (reg->type == REGTYPE_MEM) result.memoryRead = true;
                if (!written->test(id)) {
                    set->set(id);
                    if (read != nullptr) read->set(id);
                }
            }
            IlRegister* destination = destinationRegister(*in);
            if (destination != nullptr && (in->flags[0] & INSTR_OUTPUT_WRITE) == 0)
                written->set(static_cast<uint32_t>(destination->id));
            const uint32_t category = in->category();
            if ((category == 39 || category == 40) && in->srcCount >= 1 &&
                in->operand(1).reg != nullptr) {
                set->set(static_cast<uint32_t>(in->operand(1).reg->id));
                if (read != nullptr) read->set(static_cast<uint32_t>(in->operand(1).reg->id));
            }
        }
    }
    result.bits = set;
    if (upward != nullptr) computeLiveIn(program, ctx, result, upward, writes, count);
    return result;
}

bool needsPhisWith(const NonLocalRegisters& nonLocal, const IlRegister& reg) {
    if (nonLocal.bits != nullptr && reg.id >= 0 &&
        nonLocal.bits->test(static_cast<uint32_t>(reg.id)))
        return true;
    if (reg.type == REGTYPE_MEM && nonLocal.memoryRead) return true;
    return reg.type == REGTYPE_SMB || reg.type == REGTYPE_SR || reg.type == REGTYPE_LDS ||
           reg.type == REGTYPE_GDS;
}

// Whether a phi of the register at the block would be read: false only for a
// temporary known not to be live into the block.
bool phiIsLive(const NonLocalRegisters& nonLocal, const IlRegister& reg, const Block& block) {
    if (nonLocal.liveIn == nullptr || !reg.isTemporary() || reg.id < 0 || block.index < 0 ||
        static_cast<uint32_t>(block.index) >= nonLocal.blockSlots)
        return true;
    const BitVector* live = nonLocal.liveIn[block.index];
    return live == nullptr || live->test(static_cast<uint32_t>(reg.id));
}

// Follows the component of a definition to the instruction that really
// writes it, stepping through live moves without modifiers, saturate or
// output shift. Null when none does.
IrInstruction* realComponentWriter(IrInstruction* definition, int* component) {
    IrInstruction* d = definition;
    for (int steps = 0; d != nullptr && steps < 4096; ++steps) {
        d = findComponentDefinition(d, component);
        if (d == nullptr) return nullptr;
        if (d->category() != 21 || d->saturate != 0 || d->outputShift != 0 ||
            d->hasSourceModifier(1))
            return d;
        const uint8_t s = selectorByte(d->operand(1).selector, static_cast<uint32_t>(*component));
        if (s > 3) return d;
        *component = s;
        d = d->operand(1).definition;
    }
    return nullptr;
}

// Coordinate positions a resource kind uses for the gradient test.
ChannelFlags gradientPositions(uint32_t kind) {
    switch (kind) {
        case 1:
        case 8: return makeSelector(1, 0, 0, 0);
        case 3: return makeSelector(1, 1, 1, 0);
        case 6:
        case 7: return makeSelector(1, 1, 1, 1);
        default: return kind >= 2 && kind <= 12 ? makeSelector(1, 1, 0, 0) : 0;
    }
}

}  // namespace

// Predicates -------------------------------------------------------------------------------

Block* routineEntryOf(const IrProgram& program, const Block* block) {
    if (block == nullptr) return program.entry;
    Block* routine = recordedRoutine(block);
    return routine != nullptr ? routine : program.entry;
}

uint32_t inverseCompareKind(uint32_t kind) {
    switch (kind) {
        case 0: return 1;
        case 1: return 0;
        case 2: return 5;
        case 5: return 2;
        case 3: return 4;
        case 4: return 3;
        case 6: return 7;
        case 7: return 6;
        default: return 0;
    }
}

IrInstruction* soleOtherDefinition(const IrInstruction& instruction) {
    IrInstruction* sole = nullptr;
    for (int n = 1; n <= instruction.srcCount; ++n) {
        IrInstruction* d = instruction.operand(n).definition;
        if (d == nullptr || d == &instruction || d == sole) continue;
        if (sole != nullptr) return nullptr;
        sole = d;
    }
    return sole;
}

bool allSourcesDefined(const IrInstruction& instruction) {
    for (int n = 1; n <= instruction.srcCount; ++n)
        if (instruction.operand(n).definition == nullptr) return false;
    return true;
}

bool allSourcesSameDefinition(const IrInstruction& instruction) {
    if (instruction.srcCount < 1) return false;
    const IrInstruction* first = instruction.operand(1).definition;
    if (first == nullptr) return false;
    for (int n = 2; n <= instruction.srcCount; ++n)
        if (instruction.operand(n).definition != first) return false;
    return true;
}

bool needsPhis(const IrProgram& program, const IlRegister& reg) {
    NonLocalRegisters nonLocal;
    nonLocal.bits = program.readBeforeWrite;
    nonLocal.memoryRead = program.memReadBeforeWrite != 0;
    return needsPhisWith(nonLocal, reg);
}

bool isCrossRoutineRegister(const IrProgram& program, const IlRegister& reg) {
    const Block* routine = nullptr;
    bool crosses = false;
    auto visit = [&](const IrPtrVector* list) {
        if (list == nullptr) return;
        for (void* p : *list) {
            const auto* in = static_cast<const IrInstruction*>(p);
            if (in == nullptr || !in->isLive() || in->owner == nullptr) continue;
            const Block* r = routineEntryOf(program, in->owner);
            if (routine == nullptr)
                routine = r;
            else if (r != routine)
                crosses = true;
        }
    };
    visit(reg.definitions);
    visit(reg.uses);
    return crosses;
}

bool writesAllocatableFixedRegister(const IrProgram& program, const IrInstruction& instruction) {
    if (instruction.dstCount == 0 || (instruction.flags[0] & INSTR_FIXED_POSITION) == 0)
        return false;
    return program.isPhysicalRegisterAllocatable(instruction.operand(0).number);
}

bool usesLoopRelativeAddressing(const IrInstruction& instruction) {
    if (instruction.category() == 4) return false;
    for (int i = 0; i <= instruction.srcCount; ++i) {
        if (i == 0 && instruction.dstCount == 0) continue;
        if (isLoopRelativeCode(instruction.operandRelativeMode(i))) return true;
    }
    return false;
}

bool writesKnRegister(const IrInstruction& instruction) {
    const uint32_t c = instruction.category();
    return (c == 7 || c == 11) && instruction.dstCount != 0 &&
           instruction.operand(0).kind == REGTYPE_KN;
}

// Unreachable blocks -----------------------------------------------------------------------

int32_t removeUnreachableBlocks(IrProgram& program, IrContext& ctx) {
    (void)ctx;
    int32_t removed = 0;
    for (bool again = true; again;) {
        again = false;
        for (Block* b = program.firstBlock(); b != nullptr;) {
            Block* next = program.nextBlock(b);
            // EXIT stays as well: the program's exports live there.
            const bool kept = b->isEntry() || b->isSubrEntry() || b->isIfFooter() ||
                              b->isLoopFooter() || b->isExit();
            if (!kept && !b->hasPredecessors()) {
                while (b->successorCount() != 0) {
                    Block* s = b->successor(0);
                    b->removeEdge(s);
                    if (!s->hasPredecessors()) again = true;
                }
                deleteBlock(program, b);
                countTransform(&program, COUNT_UNREACHABLE_BLOCK_REMOVED);
                ++removed;
            }
            b = next;
        }
    }
    return removed;
}

void markExitDominators(IrProgram& program) {
    for (Block* b = program.exit; b != nullptr; b = b->immediateDominator)
        b->flags |= BLOCK_FLAG_DOMINATES_EXIT;
}

// Phi placement ------------------------------------------------------------------------------

void placePhis(IrProgram& program, IrContext& ctx) {
    int32_t highest = 0;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        if (b->index > highest) highest = b->index;
    const uint32_t size = static_cast<uint32_t>(highest) + 1;
    auto* hasPhi = static_cast<uint32_t*>(ctx.alloc(IR_POOL_PASS, size * sizeof(uint32_t)));
    auto* queued = static_cast<uint8_t*>(ctx.alloc(IR_POOL_PASS, size));
    IrPtrVector* worklist = IrPtrVector::create(ctx, IR_POOL_PASS, 16);
    const NonLocalRegisters nonLocal = nonLocalRegisters(program, ctx);
    uint32_t generation = 0;

    auto slot = [size](const Block* b) -> int64_t {
        return b->index >= 0 && static_cast<uint32_t>(b->index) < size ? b->index : -1;
    };
    auto enqueue = [&](Block* b) {
        const int64_t i = slot(b);
        if (i < 0 || queued[i] != 0) return;
        queued[i] = 1;
        worklist->push(b);
    };

    program.registers->forEachRegister([&](IlRegister* reg) {
        if (!needsPhisWith(nonLocal, *reg)) return;
        ++generation;
        worklist->clear();
        for (void* p : *reg->definitions) {
            auto* d = static_cast<IrInstruction*>(p);
            if (d != nullptr && d->isLive() && d->owner != nullptr) enqueue(d->owner);
        }
        // Whether the register's definitions and uses lie in more than one
        // routine matters only where a definition's block lies in a
        // subroutine, so it is found out there, once per register (every
        // definition and use is visited).
        int8_t crossRoutine = -1;
        while (!worklist->empty()) {
            Block* b = static_cast<Block*>(worklist->popBack());
            queued[slot(b)] = 0;
            Block* routine = recordedRoutine(b);
            if (routine == nullptr) continue;
            IrPtrVector* frontier = b->dominanceFrontier();
            for (uint32_t i = 0; i < frontier->size(); ++i) {
                Block* f = frontier->get<Block>(i);
                const int64_t fi = slot(f);
                if (fi < 0 || hasPhi[fi] == generation) continue;
                if (!phiIsLive(nonLocal, *reg, *f)) continue;
                if (f->pendingPhis == nullptr)
                    f->pendingPhis = IrPtrVector::create(ctx, IR_POOL_PROGRAM);
                f->pendingPhis->push(reg);
                hasPhi[fi] = generation;
                enqueue(f);
            }
            if (routine->isSubrEntry() && crossRoutine < 0)
                crossRoutine = isCrossRoutineRegister(program, *reg) ? 1 : 0;
            if (crossRoutine > 0 && routine->isSubrEntry()) {
                const IrPtrVector* callers = static_cast<SubrEntryBlock*>(routine)->callers;
                if (callers != nullptr)
                    for (void* call : *callers) enqueue(static_cast<Block*>(call));
            }
        }
    });
    // The set has served its purpose: SSA form makes it stale.
    if (program.readBeforeWrite != nullptr) program.readBeforeWrite->clear();
}

void materializePhis(IrProgram& program, Block& block, IrContext& ctx) {
    IrPtrVector* pending = block.pendingPhis;
    if (pending == nullptr || pending->empty()) return;
    int32_t sources = static_cast<int32_t>(block.predecessorCount());
    if (block.isSubrEntry()) {
        const IrPtrVector* callers = static_cast<SubrEntryBlock&>(block).callers;
        sources = callers != nullptr ? static_cast<int32_t>(callers->size()) : 0;
    }
    while (!pending->empty()) {
        auto* reg = static_cast<IlRegister*>(pending->popBack());
        IrInstruction* phi = IrInstruction::create(OP_PHI, ctx);
        for (int32_t i = 1; i <= sources; ++i) {
            phi->setOperandDefinitionRaw(i, nullptr, ctx);
            phi->operand(i).clear();
            phi->operand(i).selector = SWIZZLE_IDENTITY;
        }
        phi->srcCount = sources;
        phi->bindOperandRegister(0, reg);
        phi->operand(0).selector = reg->type == REGTYPE_MEM ? MEM_PHI_MASK : WRITE_MASK_ALL;
        reg->addDefinition(phi);
        // No record yet: the walk numbers the phi in a record of its own
        // when it reaches the block (ownRecord makes one for a phi asked
        // for before that).
        block.prependInstruction(phi);
        countTransform(&program, COUNT_PHI_CREATED);
    }
    block.flags |= BLOCK_FLAG_PHIS_CREATED;
}

// Move propagation ------------------------------------------------------------------------------

bool propagateMove(IrProgram& program, IrInstruction* move, Block* block, IrContext& ctx) {
    if (move == nullptr || block == nullptr || !move->isLive()) return false;
    if (!ctx.isOptionEnabled(OPTION_MOVE_PROPAGATION)) return false;
    // The category first: numbering asks this of every instruction, and
    // most are no move (the plain-move test looks at every operand).
    if (move->category() != 21 || move->hasPreviousValue() || move->srcCount < 1 ||
        (move->flags[0] & INSTR_KEEP) != 0 || !move->isPlainMove() || !move->hasRegisterResult())
        return false;
    IlRegister* destination = destinationRegister(*move);
    if (destination == nullptr) return false;
    const IrOperand& source = move->operand(1);
    const uint32_t kind = sourceKindOf(source);
    if (kind >= REGISTER_TYPE_NONE || RegisterTypeTable::isConstantFile(kind) ||
        RegisterTypeTable::isConstant(kind) || kind == REGTYPE_PSB)
        return false;
    if (writesAllocatableFixedRegister(program, *move)) return false;
    if (!limitAllows(program, ctx, COUNT_MOVE_PROPAGATED)) return false;
    ValueRecord* value = nullptr;
    if (source.reg != nullptr)
        value = source.reg->currentValue(block, ctx);
    else if (source.definition != nullptr)
        value = ownRecord(*source.definition, ctx);
    if (value == nullptr || value->instruction == nullptr || value->instruction == move)
        return false;
    block->recordDefinition(destination, value);
    if ((move->flags[0] & INSTR_NEEDED) != 0) {
        value->instruction->flags[0] |= INSTR_NEEDED;
        program.addKeptInstruction(value->instruction);
    }
    forgetRegisterLinks(*move);
    if (program.keptList != nullptr) program.keptList->removeAll(move);
    move->remove(ctx);
    countTransform(&program, COUNT_MOVE_PROPAGATED);
    return true;
}

// Source-move folding ---------------------------------------------------------------------------

namespace {

bool foldSourceMovesOf(ValueRecord& record, IrProgram& program, const SsaHooks* hooks) {
    IrContext& ctx = *record.session;
    if (!ctx.isOptionEnabled(OPTION_FOLD_SOURCE_MOVES)) return false;
    IrInstruction& in = *record.instruction;
    IrInstruction** sourceDefinitions = record.sourceDefinitions;
    // How the instruction reads its sources, asked at the first move that
    // gets as far as that (most sources are no such move); folding changes
    // sources only, so the answers hold for the rest.
    bool readingKnown = false;
    SourceReadQueries queries;
    bool scalarUnit = false;
    WriteMask mask = WRITE_MASK_ALL;
    bool folded = false;
    const int count = plainSourceCount(in);
    for (int n = 1; n <= count && n < VALUE_RECORD_SOURCE_SLOTS; ++n) {
        IrInstruction* m = sourceDefinitions[n];
        if (m == nullptr || !m->isLive() || m->category() != 21 || m->srcCount < 1) continue;
        // The move: a general register, not an allocatable fixed one,
        // unscaled, its destination not relatively addressed.
        if (!m->hasRegisterResult() || writesAllocatableFixedRegister(program, *m) ||
            m->saturate != 0 || m->outputShift != 0 || m->operandRelativeMode(0) != 0)
            continue;
        // Its source: a constant or an input, addressed directly or by the
        // loop counter inside the reader's block.
        const IrOperand& inner = m->operand(1);
        const uint32_t innerKind = sourceKindOf(inner);
        if (innerKind >= REGISTER_TYPE_NONE || (!RegisterTypeTable::isConstantFile(innerKind) &&
                                                !RegisterTypeTable::isInput(innerKind)))
            continue;
        const uint32_t relative = m->operandRelativeMode(1);
        if (relative != 0 && !(isLoopRelativeCode(relative) && m->owner == in.owner)) continue;
        // Modifiers: reading |x| makes the inner sign irrelevant, so the
        // inner negate counts only without the outer abs.
        const IrOperand& outer = in.operand(n);
        const bool absolute = outer.absolute() || inner.absolute();
        const bool negate = outer.absolute() ? outer.negated() : outer.negated() != inner.negated();
        IrInstruction* innerDefinition = m->operand(1).definition;
        if (hooks != nullptr && hooks->acceptsSourceOperand != nullptr) {
            if (!hooks->acceptsSourceOperand(hooks->user, in, n, innerDefinition, negate, absolute))
                break;
        } else if (ctx.target != nullptr &&
                   !ctx.target->acceptsSourceReplacement(in, n, innerDefinition)) {
            break;
        }
        if (!readingKnown) {
            queries = readQueriesOf(ctx);
            scalarUnit = isScalarUnitOpcode(ctx, in.opcode());
            mask = in.dstCount != 0 ? in.operand(0).selector : WRITE_MASK_ALL;
            readingKnown = true;
        }
        if (!definitionCoversSourceRead(in, n, *m, queries, ctx)) break;
        // Positions the instruction does not read become unused; a fetch
        // keeps every position, since the positions it reads follow its
        // sampler's texture kind, which the read queries here do not know.
        Swizzle swizzle =
            composeSwizzles(InnerSwizzle{inner.selector}, OuterSwizzle{outer.selector});
        if (!scalarUnit && !in.isFetchOrMemoryOperation())
            swizzle = restrictSwizzle(swizzle, sourceReadPositions(in, n, queries, mask, ctx));
        if (hooks != nullptr && hooks->acceptsSwizzledSource != nullptr &&
            !hooks->acceptsSwizzledSource(hooks->user, in, n, swizzle, innerDefinition))
            break;
        // Source n reads the move's source.
        IlRegister* oldRegister = outer.reg;
        IrOperand& target = in.operand(n);
        target.reg = inner.reg;
        target.kind = inner.kind;
        target.number = inner.number;
        target.definition = innerDefinition;
        target.selector = swizzle;
        target.setFlags(OPERAND_ABS, absolute);
        target.setFlags(OPERAND_NEGATE, negate);
        if (oldRegister != nullptr && oldRegister != inner.reg) {
            bool readElsewhere = false;
            for (int k = 1; k <= in.srcCount; ++k)
                readElsewhere = readElsewhere || in.operand(k).reg == oldRegister;
            if (!readElsewhere) oldRegister->removeUse(&in);
        }
        if (inner.reg != nullptr) inner.reg->addUse(n + 1, &in);
        sourceDefinitions[n] = innerDefinition;
        countTransform(&program, COUNT_SOURCE_MOVE_FOLDED);
        folded = true;
    }
    return folded;
}

}  // namespace

bool ValueRecord::foldSourceMoves(IrProgram& program) {
    return foldSourceMovesOf(*this, program, nullptr);
}

// Explicit-gradient fetches ------------------------------------------------------------------------

bool ValueRecord::simplifyGradientFetch() {
    IrInstruction& in = *instruction;
    IrContext& ctx = *session;
    IrProgram* program = ctx.program;
    if (in.category() != 36 || program == nullptr) return false;
    const uint32_t opcode = in.opcode();
    const bool oneExtra = (opcode >= 296 && opcode <= 305) || opcode == 307;
    // Only the shapes whose sources survive the drop: coordinate and two
    // gradients, plus one trailing source for the opcodes that carry one.
    if (in.fixedSourceCount() != (oneExtra ? 4 : 3) ||
        zel::plainSourceCount(in) != in.fixedSourceCount())
        return false;
    if (in.hasSourceModifier(2) || in.hasSourceModifier(3)) return false;
    const uint32_t resource = in.perChannel[1];
    if (program->inputRecords == nullptr ||
        resource >= static_cast<uint32_t>(program->inputRecordCount))
        return false;
    const ChannelFlags positions = gradientPositions(program->inputRecords[resource].words[0]);
    if (positions == 0) return false;
    const bool local = in.owner != nullptr && !in.owner->dominanceFrontier()->empty();
    const IrOperand& coordinate = in.operand(1);
    for (uint32_t p = 0; p < 4; ++p) {
        if (selectorByte(positions, p) == 0) continue;
        const uint8_t cs = selectorByte(coordinate.selector, p);
        int cc = cs;
        IrInstruction* c = cs < 4 ? realComponentWriter(sourceDefinitions[1], &cc) : nullptr;
        if (c == nullptr) return false;
        for (int g = 2; g <= 3; ++g) {
            const uint8_t gs = selectorByte(in.operand(g).selector, p);
            int gc = gs;
            IrInstruction* d = gs < 4 ? realComponentWriter(sourceDefinitions[g], &gc) : nullptr;
            if (d == nullptr || d->opcode() != (g == 2 ? OP_153 : OP_155)) return false;
            if (local && d->owner != in.owner) return false;
            const IrOperand& read = d->operand(1);
            if (read.negated() != coordinate.negated() || read.absolute() != coordinate.absolute())
                return false;
            const uint8_t rs = selectorByte(read.selector, static_cast<uint32_t>(gc));
            int rc = rs;
            IrInstruction* r = rs < 4 ? realComponentWriter(read.definition, &rc) : nullptr;
            if (r != c || rc != cc) return false;
        }
    }
    // The fetch samples with the implicit gradients of its coordinate.
    for (int g = 2; g <= 3; ++g)
        if (IlRegister* reg = in.operand(g).reg) reg->removeUse(&in);
    if (oneExtra) {
        in.operand(2).assign(in.operand(4));
        in.operand(2).definition = in.operand(4).definition;
    }
    in.changeOpcode(gradientFreeFetchOpcode(opcode), ctx);
    countTransform(program, COUNT_GRADIENT_FETCH_SIMPLIFIED);
    return true;
}

// The walk ------------------------------------------------------------------------------------

namespace {

// Whether foldKnownIf can fold the if: a decided outcome, one plain
// predecessor, nothing in the header but its condition, a footer with one
// plain successor, and a taken branch that reaches the footer.
bool knownIfFoldable(IfHeaderBlock* header) {
    if (header == nullptr || header->knownOutcome == 0 || header->successorCount() != 2 ||
        header->predecessorCount() != 1 || header->firstSimpleOrEntryPredecessor() == nullptr)
        return false;
    IfFooterBlock* footer = header->footer;
    if (footer == nullptr || footer->successorCount() != 1 ||
        footer->firstSimpleOrExitSuccessor() == nullptr)
        return false;
    for (IrInstruction* in = header->firstInstruction(); in != header->endMarker();
         in = nextInstruction(in))
        if (in->isLive() && in != header->condition) return false;
    Block* taken = header->successor(header->knownOutcome == 1 ? 0 : 1);
    Block* dead = header->successor(header->knownOutcome == 1 ? 1 : 0);
    if (taken != footer) {
        bool breaks = false;
        if (straightRunEnd(taken, &breaks) == nullptr || breaks) return false;
    }
    if (dead != footer) {
        bool breaks = false;
        if (straightRunEnd(dead, &breaks) == nullptr) return false;
    }
    return true;
}

Block* nearestCommonDominatorOfPredecessors(const Block& block);

// `child` moves under `dominator` as its second child, so that the walk
// over the dominator tree takes it after the blocks that fill its phis.
void adoptAsLateChild(Block* dominator, Block* child) {
    child->immediateDominator = dominator;
    IrPtrVector* siblings = dominator->dominatorChildren();
    if (siblings->empty())
        dominator->addDominatorChild(child);
    else
        siblings->insertAt(1, child);
}

class SsaWalk {
public:
    SsaWalk(IrProgram& program, IrContext& ctx, const SsaHooks* hooks)
        : program_(program), ctx_(ctx), hooks_(hooks) {}

    void run();

private:
    Block* visit(Block* block);
    void enterScope(Block* block, bool again);
    void closeScope(Block* block);
    // Processes the block's instructions; answers the block the walk
    // continues with when an if was folded, else null.
    Block* numberInstructions(Block* block);
    bool numberInstruction(Block* block, IrInstruction* in);
    static IrInstruction* firstUnnumberedAfter(const Block* block, IrInstruction* before,
                                               IrInstruction* next);
    void nameDestination(Block* block, IrInstruction& in);
    void fillSuccessorPhis(Block* block);
    void materializeLoopConstants(Block* from, IrInstruction* phi, int k, ValueRecord* value);
    Block* afterFold(Block* predecessor, Block* next);
    void rehomeJumpTargets(IrPtrVector* targets);
    Block* chooseNext(Block* block);
    Block* climbFrom(Block* x);
    Block* leave(Block* leaf);
    int32_t callerIndexOf(const Block* routine, const Block* call) const;
    int32_t lowLevelOf(const Block* block) const;

    IrProgram& program_;
    IrContext& ctx_;
    const SsaHooks* hooks_;
    ValueNumbering* vn_ = nullptr;
    int32_t stamp_ = 0;
    int32_t entryCounter_ = 0;
    int32_t level_ = -1;
    bool numbering_ = false;
    bool rewrites_ = false;
    IrPtrVector* work_ = nullptr;
    IrPtrVector* calls_ = nullptr;
    IrPtrVector* passedCalls_ = nullptr;
    // The call of each subroutine walk whose scopes are still open,
    // innermost last. A subroutine's value on a register's stack leaves
    // through the call of the innermost open walk of its body, so closing
    // a walk's scopes hands the entry's caller index back to the walk
    // below it.
    IrPtrVector* openWalks_ = nullptr;
    ValueWalkHooks walkHooks_{};
    // The record of the last instruction removed, given back for the next
    // one numbered (ValueRecord::takeBack); null when there is none.
    ValueRecord* spare_ = nullptr;
};

int32_t SsaWalk::callerIndexOf(const Block* routine, const Block* call) const {
    if (routine == nullptr || !routine->isSubrEntry() || call == nullptr) return -1;
    const IrPtrVector* callers = static_cast<const SubrEntryBlock*>(routine)->callers;
    return callers != nullptr ? callers->indexOf(call) : -1;
}

// The lowest scope level a lookup from the block may search: the level of
// its subroutine's entry, so that a body walked once per call never meets
// the values of one call in another; 0 in the main program.
int32_t SsaWalk::lowLevelOf(const Block* block) const {
    const Block* routine = routineEntryOf(program_, block);
    if (routine != nullptr && routine->isSubrEntry())
        return static_cast<const SubrEntryBlock*>(routine)->scopeLevel;
    return 0;
}

void SsaWalk::run() {
    numbering_ = ctx_.isOptionEnabled(OPTION_VALUE_NUMBERING);
    rewrites_ = ctx_.isOptionEnabled(OPTION_VALUE_REWRITES);
    work_ = IrPtrVector::create(ctx_, IR_POOL_PASS, 16);
    calls_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
    passedCalls_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
    openWalks_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
    EntryBlock* entry = program_.entry;
    if (entry == nullptr) return;
    work_->push(entry);
    entry->dominatorDepth = 0;
    entry->level = ENTRY_WALK_LEVEL;
    stamp_ = program_.nextVisitStamp();
    // Every use count measured so far goes stale.
    const int64_t base = static_cast<int64_t>(program_.useCountBase) +
                         5 * static_cast<int64_t>(ctx_.instructionCounter);
    if (base > INT32_MAX / 2) ctx_.fail(COMPILE_ERROR_PROGRAM_TOO_LONG, "use-count base exhausted");
    program_.useCountBase = static_cast<int32_t>(base);
    if (numbering_) {
        walkHooks_.propagateMove = &propagateMove;
        if (hooks_ != nullptr) {
            walkHooks_.literalNode = hooks_->literalNode;
            walkHooks_.splitW = hooks_->splitW;
            walkHooks_.expandDotProduct = hooks_->expandDotProduct;
        }
        vn_ = ValueNumbering::start(ctx_, hooks_ != nullptr ? hooks_->simplifier : nullptr,
                                    &walkHooks_);
        if (hooks_ != nullptr && hooks_->beforeNumbering != nullptr)
            hooks_->beforeNumbering(hooks_->user);
    }
    for (Block* b = entry; b != nullptr;) b = visit(b);
    if (vn_ != nullptr) vn_->finish();
    vn_ = nullptr;
    // Values made behind the walk (a subroutine entry's phis, the copies
    // that carry a subroutine's values out at its calls) are named like the
    // others: a plain general-register result by its instruction.
    for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = nextInstruction(in))
            if (in->isLive() && in->hasRegisterResult() &&
                (in->flags[0] & INSTR_FIXED_POSITION) == 0) {
                in->operand(0).kind = REGTYPE_R;
                in->operand(0).number = in->id;
            }
    program_.flags |= PROGRAM_SSA | PROGRAM_LINKED;
    program_.canonicalizeBlocks(program_.entry, program_.exit);
}

void SsaWalk::enterScope(Block* block, bool again) {
    block->valueStackStamp = ++entryCounter_;
    if (again) block->pushDefinitionValues();
    const int32_t level = level_ + 1;
    if (vn_ != nullptr) {
        level_ = vn_->pushScope(block);
        if (level_ != level) ctx_.internalFault("scope levels out of step");
    }
    if (block->isSubrEntry()) {
        static_cast<SubrEntryBlock*>(block)->scopeLevel = level;
        openWalks_->push(calls_->empty() ? nullptr : calls_->at(calls_->size() - 1));
    }
}

void SsaWalk::closeScope(Block* block) {
    block->popDefinitionValues();
    if (block->isSubrEntry() && !openWalks_->empty()) {
        // The values this walk stacked are gone; the ones of an earlier walk
        // of the same body, still open, leave through that walk's call.
        openWalks_->popBack();
        auto* entry = static_cast<SubrEntryBlock*>(block);
        for (uint32_t i = openWalks_->size(); i-- > 0;) {
            auto* call = static_cast<CallBlock*>(openWalks_->at(i));
            if (call != nullptr && call->subroutine == entry) {
                entry->callerIndex = callerIndexOf(entry, call);
                break;
            }
        }
    }
    if (vn_ != nullptr && level_ >= 0) {
        vn_->popScope();
        level_ = vn_->level();
    }
}

Block* SsaWalk::visit(Block* block) {
    // Depth and the call being walked.
    const bool calledEntry =
        block->isSubrEntry() && !calls_->empty() &&
        static_cast<CallBlock*>(calls_->at(calls_->size() - 1))->subroutine == block;
    if (calledEntry)
        block->dominatorDepth = 0;
    else if (block->immediateDominator != nullptr)
        block->dominatorDepth = block->immediateDominator->dominatorDepth + 1;
    const bool inProgressCall =
        block->isCallBlock() && static_cast<CallBlock*>(block)->inProgress != 0;
    if (!inProgressCall) {
        const Block* routine = routineEntryOf(program_, block);
        block->callerIndex =
            calls_->empty()
                ? -1
                : callerIndexOf(routine, static_cast<Block*>(calls_->at(calls_->size() - 1)));
    }

    const bool again = block->visitStamp == stamp_;
    enterScope(block, again);
    if (!again) {
        if (Block* next = numberInstructions(block)) return next;
    }
    fillSuccessorPhis(block);
    if (routineEntryOf(program_, block)->isSubrEntry()) block->collectCurrentDefinitions();
    return chooseNext(block);
}

void SsaWalk::nameDestination(Block* block, IrInstruction& in) {
    if (in.dstCount == 0) return;
    IlRegister* reg = destinationRegister(in);
    const uint32_t kind = in.operand(0).kind;
    if (kind == REGTYPE_KN) block->flags |= BLOCK_FLAG_WRITES_KN;
    if (kind == REGTYPE_TXK) block->flags |= BLOCK_FLAG_WRITES_TXK;
    if (reg == nullptr || (in.flags[0] & INSTR_OUTPUT_WRITE) != 0) return;
    if (RegisterTypeTable::isGeneralRegister(kind) && (reg->flags & REGISTER_FLAG_FIXED_POSITION)) {
        in.operand(0).number = reg->position;
        in.operand(0).kind = REGTYPE_R;
        in.flags[0] |= INSTR_FIXED_POSITION;
        return;
    }
    const bool inputCopy = (reg->type == REGTYPE_INC0 || reg->type == REGTYPE_INC1) &&
                           !in.isDeclaration() && !isExport(in);
    if ((RegisterTypeTable::isGeneralRegister(kind) && reg->isTemporary()) || inputCopy) {
        in.operand(0).number = in.id;
        in.operand(0).kind = REGTYPE_R;
    }
}

Block* SsaWalk::numberInstructions(Block* block) {
    for (IrInstruction* in = block->firstInstruction();
         in != nullptr && in != block->endMarker();) {
        IrInstruction* saved = nextInstruction(in);
        if (in->isLive() && !in->isBlockMarker()) {
            IrInstruction* before = IrInstruction::fromNode(in->prev);
            const bool stays = numberInstruction(block, in);
            // Instructions put behind the one numbered are visited too,
            // also when numbering then removed it.
            if (stays && in->isLinked())
                saved = nextInstruction(in);
            else if (!in->isLinked())
                saved = firstUnnumberedAfter(block, before, saved);
        }
        in = saved;
        // An if whose outcome became known goes, with the rest of its header.
        if (block->isIfHeader() && numbering_ && rewrites_ &&
            ctx_.isOptionEnabled(OPTION_FOLD_KNOWN_IFS) &&
            static_cast<IfHeaderBlock*>(block)->knownOutcome != 0) {
            auto* header = static_cast<IfHeaderBlock*>(block);
            if (!knownIfFoldable(header)) continue;
            Block* predecessor = header->firstSimpleOrEntryPredecessor();
            // The header is left like a leaf; its definitions and tables go.
            block->popDefinitionValues();
            if (vn_ != nullptr) {
                vn_->dropScope();
                level_ = vn_->level();
            }
            IrPtrVector* jumpTargets = IrPtrVector::create(ctx_, IR_POOL_PASS);
            Block* first = foldKnownIf(program_, header, ctx_, jumpTargets);
            rehomeJumpTargets(jumpTargets);
            return afterFold(predecessor, first);
        }
    }
    return nullptr;
}

// Where the walk goes on after numbering removed an instruction that stood
// between `before` and `next`: at the first instruction in its place that
// has no record of its own, one a rule put behind it (a rule numbers what
// it puts in front at once). `next` when there is none, or when `before`
// left the block.
IrInstruction* SsaWalk::firstUnnumberedAfter(const Block* block, IrInstruction* before,
                                             IrInstruction* next) {
    const bool inBlock = before == block->beginMarker() ||
                         (before != nullptr && before->isLinked() && before->owner == block);
    if (!inBlock) return next;
    for (IrInstruction* x = nextInstruction(before); x != nullptr && x != next;
         x = nextInstruction(x)) {
        if (x == block->endMarker()) return next;
        const ValueRecord* own = attachedValue(*x, 0);
        if (own == nullptr || own->instruction != x) return x;
    }
    return next;
}

// A block that a BREAK or CONTINUE of a folded if's dead branch reached (a
// loop footer, a post-loop footer) lost that predecessor, and its
// immediate dominator can move down to the nearest common dominator of the
// predecessors it kept. The walk, which had it queued under the old one,
// would number it before those predecessors fill its phis and take values
// of the old dominator's scope: it moves under the new dominator (second
// among the children, so that the walk takes it last), provided that block
// or one between it and the old dominator is still queued (the walk has
// not been there yet).
void SsaWalk::rehomeJumpTargets(IrPtrVector* targets) {
    for (void* p : *targets) {
        auto* target = static_cast<Block*>(p);
        Block* old = target->immediateDominator;
        if (old == nullptr || target->predecessorCount() == 0 || !work_->contains(target)) continue;
        Block* dominator = nearestCommonDominatorOfPredecessors(*target);
        if (dominator == nullptr || dominator == old) continue;
        bool queued = false;
        Block* x = dominator;
        for (; x != nullptr && x != old; x = x->immediateDominator)
            queued = queued || work_->contains(x);
        if (x != old || !queued) continue;
        work_->removeAll(target);
        old->dominatorChildren()->removeAll(target);
        adoptAsLateChild(dominator, target);
    }
}

// The walk continues with the predecessor in the folded header's place: its
// new successor's phis take its values, and the taken branch is next.
Block* SsaWalk::afterFold(Block* predecessor, Block* next) {
    fillSuccessorPhis(predecessor);
    next->dominatorDepth = predecessor->dominatorDepth + 1;
    return next;
}

bool SsaWalk::numberInstruction(Block* block, IrInstruction* in) {
    if ((block->flags & (BLOCK_FLAG_HAS_FETCH | BLOCK_FLAG_HAS_MEMORY_ACCESS)) == 0 &&
        in->isFetchOrMemoryOperation())
        block->flags |= BLOCK_FLAG_HAS_FETCH | BLOCK_FLAG_HAS_MEMORY_ACCESS;
    nameDestination(block, *in);
    // A move propagated away needs no record: the record is made after
    // that test (findEquivalentOrInsert computes the read components before
    // any use).
    ValueRecord* record = nullptr;
    if (in->isPhi()) {
        record = ValueRecord::createForNumbering(in, ctx_);
        setAttachedValue(*in, 0, record, ctx_);
        in->stampWord = static_cast<uint32_t>(stamp_);
        IrInstruction* same = in->operand(1).definition;
        if (numbering_ && limitAllows(program_, ctx_, COUNT_VALUE_REPLACED) &&
            allSourcesSameDefinition(*in) &&
            routineEntryOf(program_, block) == routineEntryOf(program_, same->owner)) {
            if (IlRegister* reg = destinationRegister(*in))
                block->recordDefinition(reg, attachedValue(*in, 1));
            forgetRegisterLinks(*in);
            in->remove(ctx_);
            countTransform(&program_, COUNT_VALUE_REPLACED);
            countTransform(&program_, COUNT_VALUE_REPLACED_PHI);
            return false;
        }
        ValueRecord* survivor = record;
        if (record->findEquivalentOrInsert(program_, level_, level_, &survivor)) return false;
    } else {
        if (propagateMove(program_, in, block, ctx_)) return false;
        record = ValueRecord::createForNumbering(in, ctx_, spare_);
        spare_ = nullptr;
        record->collectSourceDefinitions();
        foldSourceMovesOf(*record, program_, hooks_);
        if (in->category() == 36 && record->simplifyGradientFetch())
            record->collectSourceDefinitions();
        ValueRecord* survivor = record;
        if (record->findEquivalentOrInsert(program_, level_, lowLevelOf(block), &survivor)) {
            // The instruction went; its record serves the next one when
            // nothing else kept it.
            spare_ = ValueRecord::takeBack(record);
            return false;
        }
        // Renaming: each source names its definition.
        for (int n = 1; n <= in->srcCount; ++n) {
            IrOperand& operand = in->operand(n);
            IrInstruction* definition = nullptr;
            if (n < VALUE_RECORD_SOURCE_SLOTS) definition = record->sourceDefinitions[n];
            if (definition == nullptr && operand.reg != nullptr)
                if (ValueRecord* current = operand.reg->currentValue(block, ctx_))
                    definition = current->instruction;
            if (definition == nullptr) definition = operand.definition;
            operand.definition = definition;
            if (vn_ != nullptr && definition != nullptr && definition->isIndexedRead())
                vn_->noteIndexedRead();
        }
    }
    // The value of the destination register from here on.
    if (IlRegister* reg = destinationRegister(*in)) block->recordDefinition(reg, record);
    if (in->hasRegisterResult() && (in->flags[0] & INSTR_FIXED_POSITION) == 0) {
        in->operand(0).kind = REGTYPE_R;
        in->operand(0).number = in->id;
    }
    return true;
}

void SsaWalk::fillSuccessorPhis(Block* block) {
    if (block->isExit() || block->isSubrExit()) return;
    for (uint32_t i = 0; i < block->successorCount(); ++i) {
        Block* s = block->successor(i);
        materializePhis(program_, *s, ctx_);
        const int k = s->predecessorOperandIndex(block);
        if (k < 1) continue;
        for (IrInstruction* phi = s->firstInstruction(); phi != s->endMarker();
             phi = nextInstruction(phi)) {
            if (!phi->isPhi()) break;
            if (!phi->isLive()) continue;
            IlRegister* reg = destinationRegister(*phi);
            if (reg == nullptr) continue;
            ValueRecord* value = reg->currentValue(block, ctx_);
            fillPhiSource(phi, k, value, ctx_);
            if (s->isLoopHeader() && numbering_ && rewrites_)
                materializeLoopConstants(block, phi, k, value);
        }
    }
}

// A constant that enters a loop through a header phi is written into the
// phi's register right before the loop, one component at a time, so that
// the loop's copy of it is not left to the register's old definition.
void SsaWalk::materializeLoopConstants(Block* from, IrInstruction* phi, int k, ValueRecord* value) {
    if (hooks_ == nullptr || hooks_->replaceWithKnownConstant == nullptr || value == nullptr ||
        vn_ == nullptr)
        return;
    IrInstruction* incoming = value->instruction;
    if (incoming == nullptr || incoming->isLiteralDeclaration()) return;
    Block* place = from;
    if (from->isLoopFooter() && from->predecessorCount() == 1 &&
        !from->predecessor(0)->isContinue())
        place = from->predecessor(0);
    for (int c = 0; c < 4; ++c) {
        const int32_t id = value->result.value[c];
        if (!isConstantValueId(id)) continue;
        int component = c;
        IrInstruction* writer = findComponentDefinition(incoming, &component);
        if (writer != nullptr && writer->isLiteralDeclaration()) continue;
        const uint32_t bits = vn_->constantBits(id);
        IrInstruction* move = IrInstruction::create(OP_MOV, ctx_);
        move->operand(0).selector = SINGLE_CHANNEL_MASKS[c];
        move->operand(0).kind = REGTYPE_R;
        move->operand(0).number = move->id;
        move->srcCount = 1;
        move->operand(1).clear();
        move->operand(1).selector =
            withSelectorByte(SWIZZLE_NONE, static_cast<uint32_t>(c), static_cast<uint8_t>(c));
        move->operand(1).definition = incoming;
        appendBeforeControl(place, move);
        ValueRecord* record = ValueRecord::create(move, ctx_);
        const uint32_t words[4] = {bits, bits, bits, bits};
        IrInstruction* made = hooks_->replaceWithKnownConstant(record, words, ctx_);
        if (made == nullptr) {
            move->detach();
            continue;
        }
        // The components the move keeps come from the incoming value, read
        // as they are.
        made->setPreviousValueOperand(incoming, false, ctx_).selector = SWIZZLE_IDENTITY;
        made->operand(0).kind = REGTYPE_R;
        made->operand(0).number = made->id;
        fillPhiSource(phi, k, ownRecord(*made, ctx_), ctx_);
        incoming = made;
    }
}

// Whether the walk can follow a call into its subroutine: the dominator
// computation reached the subroutine's entry and exit.
bool walkableCall(const CallBlock* call) {
    const SubrEntryBlock* entry = call->subroutine;
    return entry != nullptr && entry->immediateDominator != nullptr && entry->exit != nullptr &&
           entry->exit->immediateDominator != nullptr && entry->exit->entry == entry;
}

Block* SsaWalk::chooseNext(Block* block) {
    if (block->isCallBlock() && static_cast<CallBlock*>(block)->inProgress == 0 &&
        walkableCall(static_cast<CallBlock*>(block))) {
        auto* call = static_cast<CallBlock*>(block);
        SubrEntryBlock* entry = call->subroutine;
        const int32_t k = callerIndexOf(entry, call);
        const bool entered = entry->visitStamp == stamp_;
        // A subroutine walked before: this call's values enter its phis.
        if (entered && call->visitStamp != stamp_ && k >= 0) {
            for (IrInstruction* phi = entry->firstInstruction(); phi != entry->endMarker();
                 phi = nextInstruction(phi)) {
                if (!phi->isPhi()) break;
                if (!phi->isLive()) continue;
                if (IlRegister* reg = destinationRegister(*phi))
                    fillPhiSource(phi, k + 1, reg->currentValue(block, ctx_), ctx_);
            }
        }
        calls_->push(call);
        call->inProgress = 1;
        entry->dominatorDepth = 0;
        entry->callerIndex = k;
        if (!entered) entry->markPartnerDominatorPath();
        block->visitStamp = stamp_;
        return entry;
    }
    if (block->isSubrExit() && !calls_->empty()) {
        block->visitStamp = stamp_;
        auto* call = static_cast<CallBlock*>(calls_->popBack());
        call->inProgress = 0;
        SubrEntryBlock* entry = static_cast<SubrExitBlock*>(block)->entry;
        if (entry != nullptr) entry->callerIndex = callerIndexOf(entry, call);
        if (call->hasDominatorChildren()) {
            // The call's dominator children follow the subroutine's exit.
            IrPtrVector* children = call->dominatorChildren();
            for (uint32_t i = 1; i < children->size(); ++i) work_->push(children->at(i));
            Block* next = children->get<Block>(0);
            next->dominatorDepth = call->dominatorDepth + 1;
            return next;
        }
        return leave(block);
    }
    const bool leaf = block->isExit() || block->isSubrExit() || !block->hasDominatorChildren() ||
                      (block->isCallBlock() && static_cast<CallBlock*>(block)->inProgress != 0);
    block->visitStamp = stamp_;
    if (leaf) return leave(block);
    // The first child next, the others from the work stack, last child
    // first: an if's else-branch comes before its footer, so every branch
    // has filled the footer's phis when the walk reaches it.
    IrPtrVector* children = block->dominatorChildren();
    for (uint32_t i = 1; i < children->size(); ++i) work_->push(children->at(i));
    return children->get<Block>(0);
}

// The block whose scope closes after `x` on the way up: a call's scope sits
// below its subroutine's, which sit below the call's dominator children, so
// the climb goes from a walked call into the subroutine's exit and from the
// subroutine's entry back to the call's immediate dominator.
Block* SsaWalk::climbFrom(Block* x) {
    if (x->isSubrEntry()) {
        if (!passedCalls_->empty())
            return static_cast<Block*>(passedCalls_->popBack())->immediateDominator;
        return x->immediateDominator;
    }
    if (x->isCallBlock()) {
        auto* call = static_cast<CallBlock*>(x);
        if (walkableCall(call) && call->inProgress == 0 &&
            call->subroutine->exit->visitStamp == stamp_) {
            passedCalls_->push(call);
            return call->subroutine->exit;
        }
    }
    return x->immediateDominator;
}

// Leaves a leaf: its scope closes, then the scopes above it up to the
// immediate dominator of the next block on the work stack; null when the
// work stack is empty (the walk is over).
Block* SsaWalk::leave(Block* leaf) {
    leaf->visitStamp = stamp_;
    closeScope(leaf);
    Block* next = static_cast<Block*>(work_->popBack());
    const bool done = next == nullptr || (work_->empty() && next == program_.entry);
    Block* stop = done ? nullptr : next->immediateDominator;
    for (Block* x = climbFrom(leaf); x != nullptr;) {
        if (x == stop && passedCalls_->empty()) break;
        closeScope(x);
        x = climbFrom(x);
    }
    return done ? nullptr : next;
}

}  // namespace

void numberValues(IrProgram& program, IrContext& ctx, const SsaHooks* hooks) {
    SsaWalk(program, ctx, hooks).run();
}

// Known ifs ------------------------------------------------------------------------------------

namespace {

// The nearest block that dominates every predecessor of `block`, found
// through the immediate-dominator links; null when the links meet nowhere.
Block* nearestCommonDominatorOfPredecessors(const Block& block) {
    Block* common = block.predecessor(0);
    for (uint32_t i = 1; common != nullptr && i < block.predecessorCount(); ++i) {
        Block* other = block.predecessor(i);
        const auto dominates = [](const Block* a, const Block* b) {
            for (int guard = 0; b != nullptr && guard < (1 << 20);
                 ++guard, b = b->immediateDominator)
                if (a == b) return true;
            return false;
        };
        while (common != nullptr && !dominates(common, other)) common = common->immediateDominator;
    }
    return common;
}

// Folding a known if, in steps. The dead branch goes first (every block
// reached from its start up to its straight-run end; a BREAK or CONTINUE
// first leaves its target); false when that end cannot be found, before
// anything changed.
bool removeDeadBranch(IrProgram& program, IfFooterBlock* footer, Block* dead, IrContext& ctx,
                      IrPtrVector* jumpTargets) {
    bool deadBreaks = false;
    Block* deadEnd = straightRunEnd(dead, &deadBreaks);
    if (deadEnd == nullptr) return false;
    IrPtrVector* pending = IrPtrVector::create(ctx, IR_POOL_PASS);
    IrPtrVector* doomed = IrPtrVector::create(ctx, IR_POOL_PASS);
    const int32_t stamp = program.nextVisitStamp();
    pending->push(dead);
    dead->visitStamp = stamp;
    while (!pending->empty()) {
        Block* b = static_cast<Block*>(pending->popBack());
        doomed->push(b);
        if (b == deadEnd || b->isBreak() || b->isContinue()) continue;
        for (uint32_t i = 0; i < b->successorCount(); ++i) {
            Block* s = b->successor(i);
            if (s->visitStamp == stamp || s == footer) continue;
            s->visitStamp = stamp;
            pending->push(s);
        }
    }
    for (void* p : *doomed) {
        auto* b = static_cast<Block*>(p);
        for (uint32_t i = 0; i < b->successorCount();) {
            Block* s = b->successor(i);
            if (s->visitStamp == stamp && s != footer) {
                ++i;
                continue;
            }
            // An edge out of the dead region: its target loses the
            // matching phi operand and, for a BREAK, its loop a break.
            removePhiOperand(s, s->predecessorOperandIndex(b), ctx);
            if (jumpTargets != nullptr && s != footer && (b->isBreak() || b->isContinue()) &&
                !jumpTargets->contains(s))
                jumpTargets->push(s);
            if (b->isBreak() && static_cast<BreakBlock*>(b)->loop != nullptr &&
                static_cast<BreakBlock*>(b)->loop->breakCount > 0)
                --static_cast<BreakBlock*>(b)->loop->breakCount;
            b->removeEdge(s);
        }
    }
    for (void* p : *doomed) deleteBlock(program, static_cast<Block*>(p));
    return true;
}

// The header's condition goes with it.
void removeCondition(IrProgram& program, IfHeaderBlock* header, IrContext& ctx) {
    IrInstruction* condition = header->condition;
    if (condition == nullptr) return;
    if (program.outputList != nullptr) program.outputList->removeAll(condition);
    condition->flags[0] &= ~INSTR_KEEP;
    forgetRegisterLinks(*condition);
    if (condition->isLive()) condition->remove(ctx);
    header->condition = nullptr;
}

// Ifs on the taken branch's path (from `taken` to `takenEnd`) belong to the
// header's enclosing if.
void moveTakenIfsOut(IfHeaderBlock* header, Block* taken, Block* takenEnd) {
    Block* b = taken;
    for (int guard = 0; b != nullptr && guard < (1 << 20); ++guard) {
        if (b->isIfHeader()) {
            static_cast<IfHeaderBlock*>(b)->enclosingIf = header->enclosingIf;
            b = static_cast<IfHeaderBlock*>(b)->footer;
        } else if (b->isLoopHeader()) {
            b = static_cast<LoopHeaderBlock*>(b)->postFooter;
        }
        if (b == nullptr || b == takenEnd || !b->hasSuccessors()) break;
        b = b->successor(0);
    }
}

// The blocks of one fold: the header's predecessor, the taken branch from
// its first to its last block (both null when the taken side is the
// footer), and the footer's successor.
struct KnownIfSplice {
    IfHeaderBlock* header;
    IfFooterBlock* footer;
    Block* predecessor;
    Block* taken;
    Block* takenEnd;
    Block* after;
};

// The taken branch takes the header's place, its end the footer's, and the
// dominator links of the spliced blocks follow. Answers the first block
// after the predecessor.
Block* spliceTakenBranch(const KnownIfSplice& fold) {
    IfHeaderBlock* header = fold.header;
    IfFooterBlock* footer = fold.footer;
    Block* predecessor = fold.predecessor;
    Block* taken = fold.taken;
    Block* after = fold.after;
    Block* first = taken != footer ? taken : after;
    Block* last = taken != footer ? fold.takenEnd : predecessor;
    // Each edge keeps its place in the predecessor vectors, so the phis of
    // the footer's successor keep their operand order.
    if (taken != footer) {
        header->removeEdge(taken);
        predecessor->replaceSuccessorEntry(header, taken);
        header->predecessorVector()->removeFirst(predecessor);
        taken->predecessorVector()->push(predecessor);
        last->replaceSuccessorEntry(footer, after);
        footer->predecessorVector()->removeFirst(last);
    } else {
        predecessor->replaceSuccessorEntry(header, after);
        header->predecessorVector()->removeFirst(predecessor);
    }
    after->replacePredecessorEntry(footer, last);
    footer->successorVector()->removeFirst(after);
    // Dominator links of the spliced blocks.
    predecessor->dominatorChildren()->removeAll(header);
    first->immediateDominator = predecessor;
    if (!predecessor->dominatorChildren()->contains(first)) predecessor->addDominatorChild(first);
    if (taken != footer) {
        after->immediateDominator = last;
        if (!last->dominatorChildren()->contains(after)) last->addDominatorChild(after);
    }
    return first;
}

// Other blocks the header or the footer dominated (a loop footer that a
// CONTINUE of either branch joined) move under the nearest common dominator
// of the predecessors they kept, so that the walk still reaches them.
void reparentOtherDominatedBlocks(const KnownIfSplice& fold, Block* first) {
    for (Block* parent : {static_cast<Block*>(fold.header), static_cast<Block*>(fold.footer)})
        for (void* p : *parent->dominatorChildren()) {
            auto* child = static_cast<Block*>(p);
            if (child == first || child == fold.after || child == fold.header ||
                child == fold.footer || child->immediateDominator != parent ||
                child->predecessorCount() == 0)
                continue;
            Block* dominator = nearestCommonDominatorOfPredecessors(*child);
            if (dominator == nullptr) continue;
            adoptAsLateChild(dominator, child);
        }
}

}  // namespace

Block* foldKnownIf(IrProgram& program, IfHeaderBlock* header, IrContext& ctx,
                   IrPtrVector* jumpTargets) {
    // Only the condition may live in the header (anything else would go
    // with it), and a taken branch that leaves through a BREAK or CONTINUE
    // is left alone.
    if (!knownIfFoldable(header)) return nullptr;
    IfFooterBlock* footer = header->footer;
    Block* taken = header->successor(header->knownOutcome == 1 ? 0 : 1);
    Block* dead = header->successor(header->knownOutcome == 1 ? 1 : 0);
    bool takenBreaks = false;
    const KnownIfSplice fold{header,
                             footer,
                             header->firstSimpleOrEntryPredecessor(),
                             taken,
                             taken == footer ? nullptr : straightRunEnd(taken, &takenBreaks),
                             footer->firstSimpleOrExitSuccessor()};

    if (dead != footer && !removeDeadBranch(program, footer, dead, ctx, jumpTargets))
        return nullptr;
    removeCondition(program, header, ctx);
    if (taken != footer) moveTakenIfsOut(header, taken, fold.takenEnd);
    Block* first = spliceTakenBranch(fold);
    reparentOtherDominatedBlocks(fold, first);
    deleteBlock(program, header);
    deleteBlock(program, footer);
    countTransform(&program, COUNT_KNOWN_IF_FOLDED);
    program.invalidateBlockOrders();
    return first;
}

// Loop-invariant hoisting ---------------------------------------------------------------------

namespace {

// A single literal value that source n reads in every position it uses,
// its modifiers applied; false when the source reads anything else.
bool singleLiteralValue(const IrInstruction& in, int n, uint32_t* value) {
    const IrOperand& operand = in.operand(n);
    const IrInstruction* d = operand.definition;
    bool any = false;
    uint32_t seen = 0;
    for (uint32_t p = 0; p < 4; ++p) {
        const uint8_t s = selectorByte(operand.selector, p);
        if (s > 3) continue;
        uint32_t word;
        if (!readLiteralComponent(d, s, &word)) return false;
        if (operand.absolute()) word &= 0x7FFFFFFFu;
        if (operand.negated()) word ^= 0x80000000u;
        if (any && word != seen) return false;
        seen = word;
        any = true;
    }
    *value = seen;
    return any;
}

// Opcode 222 with two different single literals always writes KN: inside
// an if it is the if's condition, so it becomes a compare of the condition's
// operand with 0.0 in front of the if.
bool hoistUnconditionalKill(IrProgram& program, IrInstruction* in, IrContext& ctx) {
    if (in->opcode() != OP_222 || !writesKnRegister(*in) || in->srcCount < 2) return false;
    uint32_t a, b;
    if (!singleLiteralValue(*in, 1, &a) || !singleLiteralValue(*in, 2, &b) || a == b) return false;
    bool fromThen = false;
    IfHeaderBlock* header = in->owner != nullptr ? findEnclosingIf(in->owner, &fromThen) : nullptr;
    if (header == nullptr || header->predecessorCount() != 1 || !header->predecessor(0)->isSimple())
        return false;
    IrInstruction* condition = header->condition;
    if (condition == nullptr || condition->category() != 8 || condition->srcCount < 1) return false;
    uint32_t kind = condition->perChannel[0];
    if (!fromThen) kind = inverseCompareKind(kind);
    uint32_t opcode;
    switch (kind) {
        case 0: opcode = OP_KILLE_V; break;
        case 1: opcode = OP_KILLNE_V; break;
        case 2: opcode = OP_KILLGT_V; break;
        case 3: opcode = OP_KILLGTE_V; break;
        case 6: opcode = OP_221; break;
        case 7: opcode = OP_222; break;
        default: return false;
    }
    in->changeOpcode(opcode, ctx);
    in->operand(1).assign(condition->operand(1));
    in->operand(1).definition = condition->operand(1).definition;
    static constexpr float ZERO[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    setFloatLiteralOperand(*in, ctx, 2, ZERO);
    if (in->operand(2).definition == nullptr && in->operand(2).reg != nullptr)
        in->operand(2).definition = in->operand(2).reg->declaration;
    in->unlink();
    header->predecessor(0)->appendInstruction(in);
    countTransform(&program, COUNT_LOOP_INVARIANT_HOISTED);
    return true;
}

bool holdsSourceDefinition(const Block* block, const IrInstruction& in) {
    for (int n = 1; n <= in.srcCount; ++n) {
        const IrInstruction* d = in.operand(n).definition;
        if (d != nullptr && d->owner == block) return true;
    }
    return false;
}

bool phisRead(const Block* block, const IrInstruction* in) {
    if (block == nullptr) return false;
    for (IrInstruction* phi = block->firstInstruction(); phi != block->endMarker();
         phi = nextInstruction(phi)) {
        if (!phi->isPhi()) break;
        if (!phi->isLive()) continue;
        for (int n = 1; n <= phi->srcCount; ++n)
            if (phi->operand(n).definition == in) return true;
    }
    return false;
}

// A screen-space gradient, and a fetch whose place is restricted, stay
// where they are: the pixels of a quad meet there in lock step, and the
// block the climb reaches can run with fewer of them (a later pass of an
// outer loop that some pixels have left, the way around an if that none
// of them took), where the gradient has no defined value.
bool isHoistCandidate(const IrInstruction& in, uint32_t targetFlags) {
    if (in.isPhi() || !in.hasRegisterResult() || in.srcCount < 1) return false;
    if (in.opcode() == OP_GETGRADIENT || isPlacementRestricted(in, targetFlags)) return false;
    if (usesLoopRelativeAddressing(in) || in.isResourceIndexLoad()) return false;
    if ((in.flags[0] & INSTR_SIDE_EFFECT) != 0) return false;
    for (int n = 1; n <= in.srcCount; ++n)
        if (in.operand(n).definition == nullptr) return false;
    return true;
}

// The block a candidate may move to (its own block when none is better).
// The climb stays in the candidate's routine: above a subroutine's entry
// lie the blocks of whatever the dominator tree put there (the main
// program's exit and its loops), which do not run before every call.
Block* hoistTarget(IrInstruction& in, IrPtrVector* loops) {
    loops->clear();
    Block* from = in.owner;
    for (Block* x = in.owner; x != nullptr; from = x, x = x->immediateDominator) {
        if (x->isCallBlock() || x->isSubrEntry()) return from;
        if (holdsSourceDefinition(x, in)) return x->isLoopHeader() ? from : x;
        if (x->isLoopHeader()) loops->push(x);
    }
    return in.owner;
}

}  // namespace

namespace {

// The lowest dominator level of the entry, which has no dominator.
constexpr int32_t NO_DOMINATOR_LEVEL = INT32_MAX;

}  // namespace

int32_t hoistLoopInvariants(IrProgram& program, IrContext& ctx) {
    if (program.entry == nullptr) return 0;
    int32_t moved = 0;
    const uint32_t targetFlags = ctx.target != nullptr ? ctx.target->flags() : 0;
    // The stack holds each block to visit above the lowest level among its
    // dominators. A candidate only moves to a dominator of a lower level
    // than its own block's, so a block with none (every block of a program
    // without loops but for deeply nested if footers) needs no climb.
    IrPtrVector* stack = IrPtrVector::create(ctx, IR_POOL_PASS, 32);
    IrPtrVector* loops = IrPtrVector::create(ctx, IR_POOL_PASS);
    stack->push(program.entry);
    stack->pushWord(static_cast<uint32_t>(NO_DOMINATOR_LEVEL));
    while (!stack->empty()) {
        const auto lowestAbove = static_cast<int32_t>(stack->wordAt(stack->size() - 1));
        stack->popBack();
        Block* b = static_cast<Block*>(stack->popBack());
        const int32_t level = b->level;
        const int32_t lowestForChildren = level < lowestAbove ? level : lowestAbove;
        IrPtrVector* children = b->dominatorChildren();
        for (uint32_t i = children->size(); i > 0; --i) {
            stack->push(children->at(i - 1));
            stack->pushWord(static_cast<uint32_t>(lowestForChildren));
        }
        const bool mayMove = lowestAbove < level;
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();) {
            IrInstruction* next = nextInstruction(in);
            if (in->isLive() && !in->isBlockMarker()) {
                if (hoistUnconditionalKill(program, in, ctx)) {
                    ++moved;
                } else if (mayMove && isHoistCandidate(*in, targetFlags)) {
                    Block* target = hoistTarget(*in, loops);
                    bool readByLoopPhi = false;
                    for (void* p : *loops) {
                        auto* loop = static_cast<LoopHeaderBlock*>(p);
                        readByLoopPhi =
                            readByLoopPhi || phisRead(loop, in) || phisRead(loop->postFooter, in);
                    }
                    if (target != b && !readByLoopPhi && target->level < b->level) {
                        in->unlink();
                        appendBeforeControl(target, in);
                        countTransform(&program, COUNT_LOOP_INVARIANT_HOISTED);
                        ++moved;
                    }
                }
            }
            in = next;
        }
    }
    return moved;
}

// Releasing the IL registers ------------------------------------------------------------------

void releaseRegisters(IrProgram& program, IrContext& ctx) {
    (void)ctx;
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = nextInstruction(in)) {
            if (!in->isLive()) continue;
            // The destination keeps its kind and number; its register goes
            // with the table.
            if (in->dstCount != 0) in->operand(0).reg = nullptr;
            if (in->isPhi()) continue;
            for (int n = 1; n <= in->srcCount; ++n) {
                IrOperand& operand = in->operand(n);
                operand.reg = nullptr;
                if (operand.definition != nullptr) {
                    operand.number = -1;
                    operand.kind = REGISTER_TYPE_NONE;
                }
            }
        }
    }
    if (program.registers != nullptr) program.registers->destroy();
    program.flags |= PROGRAM_REGISTERS_RELEASED;
}

// The pass group ------------------------------------------------------------------------------

namespace {

// The control-flow graph as it stands: every block in layout order (its
// address and id) with its successors and predecessors in order, as words.
// Two snapshots are equal exactly when the graph is the one it was.
template <class Visit>
void visitFlowGraph(IrProgram& program, Visit visit) {
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b)) {
        visit(reinterpret_cast<uintptr_t>(b));
        visit(static_cast<uintptr_t>(static_cast<uint32_t>(b->id)));
        const uint32_t successors = b->successorCount();
        visit(successors);
        for (uint32_t i = 0; i < successors; ++i)
            visit(reinterpret_cast<uintptr_t>(b->successor(i)));
        const uint32_t predecessors = b->predecessorCount();
        visit(predecessors);
        for (uint32_t i = 0; i < predecessors; ++i)
            visit(reinterpret_cast<uintptr_t>(b->predecessor(i)));
    }
}

struct FlowGraphSnapshot {
    uintptr_t* words = nullptr;
    uint32_t size = 0;
};

FlowGraphSnapshot snapshotFlowGraph(IrProgram& program, IrContext& ctx) {
    FlowGraphSnapshot shot;
    visitFlowGraph(program, [&](uintptr_t) { ++shot.size; });
    shot.words = static_cast<uintptr_t*>(ctx.alloc(IR_POOL_PASS, shot.size * sizeof(uintptr_t)));
    uint32_t k = 0;
    visitFlowGraph(program, [&](uintptr_t word) { shot.words[k++] = word; });
    return shot;
}

bool sameFlowGraph(const FlowGraphSnapshot& shot, IrProgram& program) {
    uint32_t k = 0;
    bool same = true;
    visitFlowGraph(program, [&](uintptr_t word) {
        same = same && k < shot.size && shot.words[k] == word;
        ++k;
    });
    return same && k == shot.size;
}

}  // namespace

void runSsaPasses(IrProgram& program, IrContext& ctx, const SsaHooks* hooks) {
    if (program.entry == nullptr) return;
    removeUnreachableBlocks(program, ctx);
    computeDominators(program, ctx);
    markExitDominators(program);
    placePhis(program, ctx);
    const bool hoists = ctx.isOptionEnabled(OPTION_HOIST_LOOP_INVARIANTS);
    const FlowGraphSnapshot graph = hoists ? snapshotFlowGraph(program, ctx) : FlowGraphSnapshot{};
    numberValues(program, ctx, hooks);
    if (hoists) {
        // Where the walk folded ifs, merged or added blocks, the dominator
        // tree the hoisting climbs is made again; a graph the walk left as
        // it was keeps the tree it has (the same graph gives the same tree,
        // numbers and frontiers).
        if (!sameFlowGraph(graph, program)) computeDominators(program, ctx);
        program.computeBlockLevels();
        hoistLoopInvariants(program, ctx);
    }
    releaseRegisters(program, ctx);
    // The records go with the pass pool; no instruction may keep them.
    for (Block* b = program.firstBlock(); b != nullptr; b = program.nextBlock(b))
        for (IrInstruction* in = b->firstInstruction(); in != nullptr && in != b->endMarker();
             in = nextInstruction(in))
            in->attachedValues = AttachedValues{};
    if (hooks != nullptr && hooks->afterSsaPasses != nullptr)
        hooks->afterSsaPasses(hooks->user, program);
}

}  // namespace zel
