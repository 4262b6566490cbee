// Scratch memory: declarations, predicates, input spilling and the
// promotion of small arrays into registers.
//
// Input spilling frees the register file of a program whose inputs reach
// into its top 16 registers: a new scratch array takes every fixed-position
// input (stored in groups of up to 16 consecutive registers at the top of
// the block after ENTRY), the inputs' registers become allocatable again,
// and each reader reads a load of its input (one load per input and block).
// Promotion does the opposite for small arrays: the registers behind the
// used ones hold the array, its stores become moves and its reads indexed
// register reads.
//
// Requires: linked form; use lists kept or not (relinking follows the
// program's way of counting uses). Changes: see Scratch.h; per-run memory
// from pool 2.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/opt/Scratch.h"

#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrProgram.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"
#include "compiler/opcodes/RewriteSupport.h"

namespace zel {

namespace {

// Instruction flags of the address load a promoted access gets.
constexpr uint32_t ADDRESS_LOAD_FLAGS = 0x404;
// Cleared on a promoted write: it is an indexed register write now.
constexpr uint32_t INDEXED_WRITE_CLEARED_FLAG = 0x400;
// Per-channel words of a load or store naming its immediate offset.
constexpr int OFFSET_KIND_WORD = 4;
constexpr int OFFSET_VALUE_WORD = 5;

uint32_t targetFlags(const IrContext& ctx) {
    return ctx.target != nullptr ? ctx.target->flags() : 0;
}

bool isScratchWrite(const IrInstruction& in) {
    const uint32_t c = in.category();
    return c == CATEGORY_SCRATCH_WRITE || c == CATEGORY_SCRATCH_WRITE_B;
}

IrInstruction* nextOf(const IrInstruction* in) { return IrInstruction::fromNode(in->next); }

// The immediate offset a load or store carries (0 without one).
int64_t constantOffsetOf(const IrInstruction& access) {
    if (access.perChannel[OFFSET_KIND_WORD] != REGTYPE_LOAD_STORE_OFFSET) return 0;
    return static_cast<int32_t>(access.perChannel[OFFSET_VALUE_WORD]);
}

// The register (kind and number) source i names: its definition's
// destination in linked form, else the operand's own.
const IrOperand& namedRegister(const IrInstruction& in, int i) {
    const IrOperand& o = in.operand(i);
    return o.definition != nullptr ? o.definition->operand(0) : o;
}

}  // namespace

// Declarations and predicates -------------------------------------------------------------

IrInstruction* createScratchDeclaration(int32_t n, int32_t offset, IrContext& ctx) {
    IrInstruction* d = IrInstruction::create(OP_REG_DECL, ctx);
    IrOperand& destination = d->operand(0);
    destination.reg = nullptr;
    destination.kind = REGTYPE_SMB;
    destination.number = n;
    destination.selector = WRITE_MASK_ALL;
    d->perChannel[SCRATCH_DECL_ARRAY_WORD] = static_cast<uint32_t>(n);
    d->perChannel[SCRATCH_DECL_OFFSET_WORD] = static_cast<uint32_t>(offset);
    if (ctx.program != nullptr && ctx.program->entry != nullptr)
        ctx.program->entry->appendInstruction(d);
    return d;
}

void setScratchDeclarationSize(IrProgram& program, IrInstruction& declaration, int32_t size) {
    declaration.perChannel[SCRATCH_DECL_SIZE_WORD] = static_cast<uint32_t>(size);
    declaration.perChannel[SCRATCH_DECL_SIZE_COPY_WORD] = static_cast<uint32_t>(size);
    program.setScratchArraySize(declaration.operand(0).number, size);
}

IrInstruction* spillScratchDeclaration(IrProgram& program, IrContext& ctx) {
    if (program.spillDeclaration != nullptr) return program.spillDeclaration;
    const int32_t n = program.allocateScratchArray();
    program.spillDeclaration = createScratchDeclaration(n, program.scratchOffset(n), ctx);
    return program.spillDeclaration;
}

bool isScratchDeclaration(const IrInstruction& instruction) {
    return instruction.opcode() == OP_REG_DECL && instruction.operand(0).kind == REGTYPE_SMB;
}

bool isScratchSlotInstruction(const IrInstruction& instruction) {
    return instruction.opcode() == OP_SCRATCH_SLOT;
}

bool operandReadsConstantFile(const IrInstruction& instruction, int i) {
    if (i < 0 || i > instruction.srcCount) return false;
    const IrOperand& o = instruction.operand(i);
    const uint32_t kind = i > 0 && o.definition != nullptr ? o.definition->operand(0).kind : o.kind;
    return kind < REGISTER_TYPE_COUNT && RegisterTypeTable::isConstantFile(kind);
}

// Input spilling ---------------------------------------------------------------------------

namespace {

class InputSpill {
public:
    InputSpill(IrProgram& program, IrContext& ctx) : program_(program), ctx_(ctx) {}

    void run() {
        if (!collectInputs()) return;
        renumber();
        ++program_.inputSpillCount;
        program_.flags |= PROGRAM_INPUTS_SPILLED;
        makeArray();
        storeInputs();
        loadInputs();
    }

private:
    // Step 1: the fixed-position declarations of ENTRY and the range they
    // span; false when the inputs stay where they are (step 2). More inputs
    // than registers abort (step 3).
    bool collectInputs() {
        registers_ = program_.generalRegisterCount();
        inputs_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
        int32_t first = registers_;
        int32_t last = -1;
        Block* entry = program_.entry;
        for (IrInstruction* in = entry->firstInstruction(); in != entry->endMarker();
             in = nextOf(in)) {
            if (!in->isLive() || !in->isDeclaration() || in->dstCount == 0 ||
                (in->flags[0] & INSTR_FIXED_POSITION) == 0)
                continue;
            const int32_t p = in->operand(0).number;
            inputs_->push(in);
            if (p < first) first = p;
            // The highest position, wherever its declaration stands: the
            // array must hold every input stored into it.
            if (p > last) last = p;
        }
        int32_t count = 0;
        int32_t end = 0;
        if (last >= first) {
            count = last - first + 1;
            end = last + 1;
        }
        first_ = first;
        arraySize_ = end;
        renumbers_ = program_.shaderKind == SHADER_KIND_VERTEX &&
                     (program_.rangeFlags & INPUT_RANGE_FIRST_SET) != 0 &&
                     (program_.rangeFlags & INPUT_RANGE_SECOND_SET) != 0 &&
                     !program_.secondRange.isEmpty();
        if (renumbers_) {
            // Vertex inputs are laid out by their IL numbers (the second
            // range), behind the target's minimum when they start at 0.
            first_ = program_.secondRange.lowest;
            arraySize_ = program_.secondRange.highest + 1;
            if (first_ == 0) {
                const int32_t minimum =
                    ctx_.target != nullptr ? ctx_.target->minVertexInputCount() : 1;
                first_ = minimum;
                arraySize_ += minimum;
            }
        }
        if (end == 0 || end < registers_ - 16) return false;
        if (count > registers_)
            ctx_.fail(COMPILE_ERROR_SCRATCH_REGISTERS,
                      "more input registers than the register file");
        return true;
    }

    // Step 4: positions of the declarations (consecutive from the first for
    // vertex inputs laid out by IL number), their registers allocatable
    // again, and the table of declarations by position.
    void renumber() {
        for (IrInstruction*& slot : byPosition_) slot = nullptr;
        int32_t highest = -1;
        for (uint32_t k = 0; k < inputs_->size(); ++k) {
            IrInstruction* d = inputs_->get<IrInstruction>(k);
            const int32_t old = d->operand(0).number;
            int32_t p = old;
            if (renumbers_) {
                const int64_t wanted = static_cast<int64_t>(first_) + k;
                p = wanted < SPILLED_INPUT_POSITIONS ? static_cast<int32_t>(wanted) : -1;
                program_.markPhysicalRegisterUnused(old);
                program_.releasePhysicalRegister(old);
            } else {
                program_.releasePhysicalRegister(old);
            }
            if (p < 0 || p >= SPILLED_INPUT_POSITIONS)
                ctx_.fail(COMPILE_ERROR_SCRATCH_REGISTERS, "spilled input beyond position 63");
            if (byPosition_[p] != nullptr)
                ctx_.fail(COMPILE_ERROR_SCRATCH_REGISTERS, "two spilled inputs at one position");
            d->operand(0).number = p;
            if (program_.isPhysicalRegisterUnused(p)) program_.markPhysicalRegisterUsed(p);
            byPosition_[p] = d;
            if (p > highest) highest = p;
        }
        // Every stored register lies inside the array.
        if (arraySize_ < highest + 1) arraySize_ = highest + 1;
    }

    // Step 6: the array, sized for the inputs and kept out of promotion.
    void makeArray() {
        const int32_t n = program_.allocateScratchArray();
        declaration_ = createScratchDeclaration(n, program_.scratchOffset(n), ctx_);
        setScratchDeclarationSize(program_, *declaration_, arraySize_);
        // The pass runs in linked form, where operands name definitions and
        // the IL registers may be gone: the declaration binds no register.
        if (program_.scratchExcludedFromPromotion != nullptr)
            program_.scratchExcludedFromPromotion->set(static_cast<uint32_t>(n));
        array_ = n;
    }

    // Step 7: stores of runs of at most 16 consecutive positions, chained
    // from the declaration, at the top of the block after ENTRY (behind its
    // phis, should it have any).
    void storeInputs() {
        Block* block = program_.nextBlock(program_.entry);
        IrInstruction* previous = declaration_;
        lastStore_ = declaration_;
        // A program of ENTRY alone has no reader to serve.
        if (block == nullptr) return;
        // Behind the begin marker, and behind any phis (they stay first).
        IrInstruction* position = IrInstruction::fromNode(block->firstNonPhi()->prev);
        int32_t p = 0;
        while (p < SPILLED_INPUT_POSITIONS) {
            if (byPosition_[p] == nullptr) {
                ++p;
                continue;
            }
            int32_t size = 0;
            while (p + size < SPILLED_INPUT_POSITIONS && size < SCRATCH_STORE_GROUP &&
                   byPosition_[p + size] != nullptr)
                ++size;
            IrInstruction* store = makeStore(p, size, previous);
            block->insertInstructionAfter(position, store);
            position = store;
            previous = store;
            p += size;
        }
        lastStore_ = previous;
    }

    IrInstruction* makeStore(int32_t p, int32_t size, IrInstruction* previous) {
        IrInstruction* store = IrInstruction::create(OP_STORE, ctx_);
        IrOperand& destination = store->operand(0);
        destination.reg = nullptr;
        destination.kind = REGTYPE_SMB;
        destination.number = array_;
        destination.selector = WRITE_MASK_ALL;
        store->operand(1).clear();
        store->operand(1).selector = SWIZZLE_IDENTITY;
        relinkSource(*store, 1, byPosition_[p], ctx_);
        store->operand(2).clear();
        store->operand(2).selector = SWIZZLE_IDENTITY;
        const int32_t index[4] = {p, p, p, p};
        setIntLiteralOperand(*store, ctx_, 2, index);
        store->srcCount = 3;
        store->operand(3).clear();
        store->operand(3).selector = SWIZZLE_IDENTITY;
        relinkSource(*store, 3, previous, ctx_);
        store->perChannel[SCRATCH_STORE_EXTRA_WORD] = static_cast<uint32_t>(size - 1);
        for (int32_t k = 1; k < size; ++k) {
            IrInstruction* d = byPosition_[p + k];
            store->appendSource(d, ctx_);
            addReaderUse(d, store, ctx_);
        }
        for (int32_t k = 0; k < size; ++k) byPosition_[p + k]->flags[0] |= INSTR_KEEP;
        return store;
    }

    // Step 8: every reader of an input (outside ENTRY, whose instructions
    // run before the stores, and phis, which read at the end of their
    // predecessors) reads a load of it, one per input and block; a read
    // through an indexed input (TBI) reads the load at its index.
    void loadInputs() {
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b)) {
            if (b == program_.entry) continue;
            blockLoads_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
            for (IrInstruction* in = b->firstInstruction(); in != b->endMarker();) {
                IrInstruction* next = nextOf(in);
                if (in->isLive() && !in->isBlockMarker() && !isScratchWrite(*in) &&
                    in->category() != CATEGORY_PHI)
                    redirectSources(*in);
                in = next;
            }
        }
    }

    void redirectSources(IrInstruction& in) {
        const int32_t own = in.hasPreviousValue() ? in.srcCount - 1 : in.srcCount;
        const int32_t fixed = in.fixedSourceCount();
        const int32_t n = fixed < own ? fixed : own;
        for (int i = 1; i <= n; ++i) redirect(in, i);
        if (in.opcode() == OP_MEM_STORE && in.hasPreviousValue()) redirect(in, in.srcCount);
    }

    void redirect(IrInstruction& in, int i) {
        IrInstruction* d = in.operand(i).definition;
        if (d == nullptr) return;
        IrInstruction* load = nullptr;
        if (isSpilledInput(d)) {
            load = loadAtPosition(in, d->operand(0).number);
        } else if (d->dstCount != 0 && d->operand(0).kind == REGTYPE_TBI && d->srcCount >= 1 &&
                   d->operand(1).definition != nullptr) {
            // The index's component: that of the definer's y position; a y
            // position without a component falls back to the first one read.
            int32_t c = selectorByte(d->operand(1).selector, 1);
            if (c > 3) c = firstSwizzleComponent(d->operand(1).selector);
            if (c < 0 || c > 3) return;
            load = loadAtIndex(in, d->operand(1), REPLICATE_SWIZZLES[c]);
        }
        if (load == nullptr) return;
        relinkSource(in, i, load, ctx_);
        if (!isSpilledInput(d)) releaseIfUnused(d, ctx_);
    }

    bool isSpilledInput(const IrInstruction* d) const {
        const int32_t p = d->operand(0).number;
        return p >= 0 && p < SPILLED_INPUT_POSITIONS && byPosition_[p] == d;
    }

    IrInstruction* loadAtPosition(IrInstruction& user, int32_t p) {
        for (uint32_t k = 0; k < blockLoads_->size(); ++k) {
            IrInstruction* l = blockLoads_->get<IrInstruction>(k);
            uint32_t word = 0;
            if (l->operand(2).definition != nullptr &&
                l->operand(2).definition->isLiteralDeclaration() &&
                readLiteralComponent(l->operand(2).definition,
                                     selectorByte(l->operand(2).selector, 0), &word) &&
                static_cast<int32_t>(word) == p && l->operand(2).modifiers == 0)
                return l;
        }
        IrInstruction* load = newLoad();
        const int32_t index[4] = {p, p, p, p};
        setIntLiteralOperand(*load, ctx_, 2, index);
        return placeLoad(user, load);
    }

    IrInstruction* loadAtIndex(IrInstruction& user, const IrOperand& index, uint32_t swizzle) {
        const uint32_t modifiers = index.modifiers & (OPERAND_NEGATE | OPERAND_ABS);
        for (uint32_t k = 0; k < blockLoads_->size(); ++k) {
            IrInstruction* l = blockLoads_->get<IrInstruction>(k);
            const IrOperand& o = l->operand(2);
            if (o.definition == index.definition && o.selector == swizzle &&
                (o.modifiers & (OPERAND_NEGATE | OPERAND_ABS)) == modifiers)
                return l;
        }
        IrInstruction* load = newLoad();
        setSourceOperand(*load, 2, index.definition, swizzle, index.absolute(), index.negated(),
                         ctx_);
        return placeLoad(user, load);
    }

    IrInstruction* newLoad() {
        IrInstruction* load = IrInstruction::create(OP_LOAD, ctx_);
        IrOperand& destination = load->operand(0);
        destination.reg = nullptr;
        destination.kind = REGTYPE_R;
        destination.number = load->id;
        destination.selector = WRITE_MASK_ALL;
        for (int i = 1; i <= 2; ++i) {
            load->operand(i).clear();
            load->operand(i).selector = SWIZZLE_IDENTITY;
        }
        relinkSource(*load, 1, lastStore_, ctx_);
        return load;
    }

    IrInstruction* placeLoad(IrInstruction& user, IrInstruction* load) {
        load->flags[1] |= INSTR2_SPILLED_INPUT_LOAD;
        user.owner->insertInstructionBefore(&user, load);
        blockLoads_->push(load);
        return load;
    }

    IrProgram& program_;
    IrContext& ctx_;
    int32_t registers_ = 0;
    IrPtrVector* inputs_ = nullptr;  // the input declarations in list order
    int32_t first_ = 0;
    int32_t arraySize_ = 0;
    bool renumbers_ = false;
    IrInstruction* byPosition_[SPILLED_INPUT_POSITIONS] = {};
    IrInstruction* declaration_ = nullptr;
    int32_t array_ = 0;
    IrInstruction* lastStore_ = nullptr;
    IrPtrVector* blockLoads_ = nullptr;  // the loads made in the current block
};

}  // namespace

void spillInputsToScratch(IrProgram& program, IrContext& ctx) {
    if ((targetFlags(ctx) & TARGET_FLAG_SCRATCH_SPILLING) == 0) return;
    if (program.shaderKind != SHADER_KIND_VERTEX && program.shaderKind != SHADER_KIND_PIXEL) return;
    // Readers name their inputs by definition only in linked form; the
    // inputs are spilled once per compile attempt.
    if (program.entry == nullptr || !program.isLinked() ||
        (program.flags & PROGRAM_INPUTS_SPILLED) != 0)
        return;
    InputSpill(program, ctx).run();
}

// Promotion ------------------------------------------------------------------------------------

namespace {

class Promotion {
public:
    Promotion(IrProgram& program, IrContext& ctx) : program_(program), ctx_(ctx) {}

    bool run() {
        const int32_t registers = program_.generalRegisterCount();
        int32_t base = program_.countUsedPhysicalRegisters();
        bool changed = false;
        collectBlocks();
        const BitVector* excluded = program_.scratchExcludedFromPromotion;
        for (int32_t i = 0;; ++i) {
            // Arrays beyond the exclusion vector cannot be known not to be
            // excluded: the walk ends there.
            if (excluded == nullptr || static_cast<uint32_t>(i) >= excluded->bitCount ||
                excluded->test(static_cast<uint32_t>(i)))
                break;
            const int32_t size = program_.scratchArraySize(i);
            if (size < 1) break;
            const int64_t end = static_cast<int64_t>(base) + size;
            if (end > registers || !registersFree(base, static_cast<int32_t>(end)) ||
                !collectAccesses(i, size))
                continue;
            for (int32_t p = base; p < end; ++p) program_.markPhysicalRegisterUsedAndReserved(p);
            rewriteAccesses(base);
            base = static_cast<int32_t>(end);
            changed = true;
        }
        return changed;
    }

private:
    void collectBlocks() {
        blocks_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
        for (Block* b = program_.firstBlock(); b != nullptr; b = program_.nextBlock(b))
            blocks_->push(b);
    }

    // The registers the array would take are all still unused and
    // allocatable (used registers need not lie below the used count).
    bool registersFree(int32_t base, int32_t end) const {
        for (int32_t p = base; p < end; ++p)
            if (!program_.isPhysicalRegisterUnused(p) || !program_.isPhysicalRegisterAllocatable(p))
                return false;
        return true;
    }

    bool namesArray(const IrOperand& o, int32_t i) const {
        return o.kind == REGTYPE_SMB && o.number == i;
    }
    bool isWriteOf(const IrInstruction& in, int32_t i) const {
        return isScratchWrite(in) && namesArray(in.operand(0), i);
    }
    bool isReadOf(const IrInstruction& in, int32_t i) const {
        return in.isIndexedRead() && in.srcCount >= 2 && namesArray(namedRegister(in, 1), i);
    }

    // The accesses of array i, last to first; false when one cannot be
    // rewritten (the array then stays in scratch): a store of several
    // registers, an access without an index definition, a write at a
    // constant index outside the array, or any other reader of the array's
    // declaration or stores.
    bool collectAccesses(int32_t i, int32_t size) {
        accesses_ = IrPtrVector::create(ctx_, IR_POOL_PASS);
        for (uint32_t k = blocks_->size(); k-- > 0;) {
            Block* b = blocks_->get<Block>(k);
            for (IrListNode* n = b->endMarker()->prev; n != b->beginMarker(); n = n->prev) {
                IrInstruction* in = IrInstruction::fromNode(n);
                if (!in->isLive() || in->isBlockMarker()) continue;
                const bool write = isWriteOf(*in, i);
                const bool read = !write && isReadOf(*in, i);
                if (!write && !read) {
                    for (int s = 1; s <= in->srcCount; ++s) {
                        const IrInstruction* d = in->operand(s).definition;
                        if (d != nullptr && (isWriteOf(*d, i) || (isScratchDeclaration(*d) &&
                                                                  d->operand(0).number == i)))
                            return false;
                    }
                    continue;
                }
                if (in->srcCount < 2 || in->operand(2).definition == nullptr) return false;
                if (write) {
                    if (in->srcCount > 3) return false;
                    int64_t index = 0;
                    if (literalIndex(*in, &index) && (index < 0 || index >= size)) return false;
                }
                accesses_->push(in);
            }
        }
        return true;
    }

    // The constant index of an access whose index is a literal declaration,
    // its immediate offset added.
    static bool literalIndex(const IrInstruction& access, int64_t* index) {
        const IrInstruction* d = access.operand(2).definition;
        uint32_t word = 0;
        if (d == nullptr || !d->isLiteralDeclaration() || access.operand(2).modifiers != 0 ||
            !readLiteralComponent(d, selectorByte(access.operand(2).selector, 0), &word))
            return false;
        *index = static_cast<int64_t>(static_cast<int32_t>(word)) + constantOffsetOf(access);
        return true;
    }

    void rewriteAccesses(int32_t base) {
        for (uint32_t k = 0; k < accesses_->size(); ++k) {
            IrInstruction* in = accesses_->get<IrInstruction>(k);
            int64_t index = 0;
            if (isScratchWrite(*in) && literalIndex(*in, &index))
                writeToRegister(*in, base + static_cast<int32_t>(index));
            else if (isScratchWrite(*in))
                writeThroughIndex(*in, base);
            else
                readThroughIndex(*in, base);
        }
    }

    // Every source but the first goes, and the instruction becomes a move
    // of its source 1.
    void becomeMove(IrInstruction& in) {
        for (int s = 2; s <= in.srcCount; ++s) relinkSource(in, s, nullptr, ctx_);
        const int32_t old = in.srcCount;
        in.changeOpcode(OP_MOV, ctx_);
        for (int s = 2; s <= old; ++s) in.operand(s).clear();
        in.srcCount = 1;
        in.perChannel[OFFSET_KIND_WORD] = 0;
        in.perChannel[OFFSET_VALUE_WORD] = 0;
    }

    // A write at a constant index: a move of the value into the array's
    // register, at its fixed position.
    void writeToRegister(IrInstruction& in, int32_t p) {
        becomeMove(in);
        IrOperand& destination = in.operand(0);
        destination.reg = nullptr;
        destination.kind = REGTYPE_R;
        destination.number = p;
        in.flags[0] |= INSTR_FIXED_POSITION;
    }

    // The index of `access` loaded into A 0, and the indexed register read
    // (TBI 0) based at the array's register plus the access's offset, both
    // in front of the access.
    IrInstruction* indexedRegister(IrInstruction& access, int32_t base) {
        const IrOperand& index = access.operand(2);
        const uint32_t opcode = ctx_.target != nullptr
                                    ? ctx_.target->addressOpcodeFor(index.definition->opcode())
                                    : 193;
        IrInstruction* address = IrInstruction::create(opcode, ctx_);
        IrOperand& a = address->operand(0);
        a.reg = nullptr;
        a.kind = REGTYPE_A;
        a.number = 0;
        a.selector = WRITE_MASK_X;
        address->operand(1).clear();
        int32_t c = selectorByte(index.selector, 0);
        if (c > 3) c = 0;
        setSourceOperand(*address, 1, index.definition, REPLICATE_SWIZZLES[c], index.absolute(),
                         index.negated(), ctx_);
        address->flags[0] |= ADDRESS_LOAD_FLAGS;
        IrInstruction* read = IrInstruction::create(OP_INDEX_LOAD, ctx_);
        IrOperand& t = read->operand(0);
        t.reg = nullptr;
        t.kind = REGTYPE_TBI;
        t.number = 0;
        t.selector = WRITE_MASK_ALL;
        read->operand(1).clear();
        setSourceOperand(*read, 1, address, SWIZZLE_XXXX, false, false, ctx_);
        read->companionValue = static_cast<uint32_t>(base + constantOffsetOf(access));
        access.owner->insertInstructionBefore(&access, address);
        access.owner->insertInstructionBefore(&access, read);
        return read;
    }

    // A write at a computed index: a move of the value into ORI 0 indexed
    // by the register read.
    void writeThroughIndex(IrInstruction& in, int32_t base) {
        IrInstruction* read = indexedRegister(in, base);
        becomeMove(in);
        const int s = in.appendSource(read, ctx_);
        addReaderUse(read, &in, ctx_);
        in.operand(s).selector = SWIZZLE_IDENTITY;
        IrOperand& destination = in.operand(0);
        destination.reg = nullptr;
        destination.kind = REGTYPE_ORI;
        destination.number = 0;
        in.flags[0] &= ~INDEXED_WRITE_CLEARED_FLAG;
    }

    // A read: a move of the indexed register read.
    void readThroughIndex(IrInstruction& in, int32_t base) {
        IrInstruction* read = indexedRegister(in, base);
        const uint32_t swizzle = SWIZZLE_IDENTITY;
        becomeMove(in);
        setSourceOperand(in, 1, read, swizzle, false, false, ctx_);
    }

    IrProgram& program_;
    IrContext& ctx_;
    IrPtrVector* blocks_ = nullptr;
    IrPtrVector* accesses_ = nullptr;
};

}  // namespace

bool promoteScratchArrays(IrProgram& program, IrContext& ctx) {
    if (!ctx.isScratchPromotionEnabled() ||
        (targetFlags(ctx) & TARGET_FLAG_SCRATCH_SPILLING) == 0 || program.scratchSizes == nullptr)
        return false;
    return Promotion(program, ctx).run();
}

}  // namespace zel
