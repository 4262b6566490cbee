// The program object: one per compile attempt.
//
// IrProgram holds the blocks in layout order (ENTRY first, EXIT ending the
// main program, subroutine bodies behind it), the register table, the lists
// of instructions with effects outside the program, the cached block orders
// the passes ask for, the block-index bit vector, the use-count base, the
// physical register sets, the input records and input ranges of the
// program build, the scratch bookkeeping and the working fields of the
// passes. Every list operation on blocks drops the cached orders, so a pass
// never sees a stale order.
#pragma once

#include <cstdint>

#include "compiler/ir/Block.h"
#include "compiler/ir/IrContext.h"
#include "compiler/ir/IrInstruction.h"

namespace zel {

struct BitVector;
class Block;
class EntryBlock;
class ExitBlock;
class IrInstruction;
class RegisterTable;
struct RegisterAccesses;
class IlRegister;

// IL register-type code of an internal register type (-1 when none).
int32_t ilRegisterTypeCode(uint32_t type);
// Usage codes: of an IL declaration's usage, of an IL register-type code,
// of an export usage (the target's numbering), and of a register type.
uint32_t usageFromIlDeclaration(uint32_t ilUsage);
uint32_t usageFromIlRegisterCode(int32_t ilCode);
uint32_t exportUsageCode(uint32_t usage);
uint32_t usageOfRegisterType(uint32_t type);
// Sum of the sizes of the target's four register files.
int32_t totalRegisterCount(const IrContext& ctx);

// One of the program's input records (one per input slot of the target,
// filled by the IL translation: a resource's kind, dimension and flags).
struct ProgramInputRecord {
    uint32_t words[4];
};
static_assert(sizeof(ProgramInputRecord) == 16);

// One of the target's own per-program records (none on Varrow).
struct ProgramExtraRecord {
    uint32_t words[10];
};
static_assert(sizeof(ProgramExtraRecord) == 40);

// An IL number range of the input placement; empty at construction.
struct ProgramInputRange {
    int32_t lowest = 0x7fffffff;
    int32_t highest = -1;
    bool isEmpty() const { return highest < lowest; }
};

// Program flag: register allocation has run; an instruction's physical
// register is the physical map's entry for its register number.
constexpr uint32_t PROGRAM_FLAG_ALLOCATED = 0x200;
// Program flag: a physical register was marked used.
constexpr uint32_t PROGRAM_FLAG_PHYSICAL_REGISTER_USED = 0x2000;
// Input-range flags (IrProgram::rangeFlags).
constexpr uint32_t INPUT_RANGE_FIRST_SET = 0x1;
constexpr uint32_t INPUT_RANGE_SECOND_SET = 0x2;
constexpr uint32_t INPUT_RANGE_VERTEX_DECLARED = 0xC;
constexpr uint32_t INPUT_RANGE_PIXEL_DECLARED = 0x30;
// Bits the scratch in-use vector starts with, and the most array numbers a
// program may use.
constexpr int32_t SCRATCH_CAPACITY = 32;
constexpr int32_t MAX_SCRATCH_ARRAYS = 0x10000;
// Target flags of scratch memory: spilling into it, and scratch kept in the
// register file.
constexpr uint32_t TARGET_FLAG_SCRATCH_SPILLING = 0x8000;
constexpr uint32_t TARGET_FLAG_SCRATCH_IN_REGISTERS = 0x80000;
// Bits of the vector of arrays kept out of register promotion.
constexpr uint32_t SCRATCH_EXCLUDED_BITS = 1024;
// The smallest register-set size, whatever the target's register files.
constexpr int32_t MIN_REGISTER_SET_BITS = 32;

class IrProgram {
public:
    // Builds an empty program in the context's pool 1 and makes it the
    // context's current program. With entryAndExit, ENTRY and EXIT are
    // created and appended (the front end normally does this).
    static IrProgram* create(IrContext& ctx, int32_t shaderKind, bool entryAndExit);
    // Gives the program's blocks and registers up; the memory goes with the
    // pools.
    void destroy();
    // The pass pool as the memory of a pass's standard containers
    // (PoolAllocator.h); they must not outlive the pipeline step.
    PoolMemory passMemory() const { return ctx->memory(IR_POOL_PASS); }

    // Block list -----------------------------------------------------------
    void appendBlock(Block* block);
    void insertBlockAfter(Block* after, Block* block);
    void insertBlockBefore(Block* before, Block* block);
    void invalidateBlockOrders();
    int32_t allocBlockIndex();
    void releaseBlockIndex(int32_t index);
    // Every pass walks the blocks with these two: inline.
    Block* firstBlock() const {
        IrListNode* n = blocks_.first();
        return n == nullptr ? nullptr : Block::fromNode(n);
    }
    Block* nextBlock(const Block* block) const {
        return blocks_.isEnd(block->next) ? nullptr : Block::fromNode(block->next);
    }
    uint32_t blockCount() const;

    // Block orders (element 0 unused, entries 1..count) --------------------
    void setDfsPreorder(Block* const* order, int32_t count);
    void setDfsPostorder(Block* const* order, int32_t count);
    // Cached preorder from ENTRY, computed on demand.
    Block** dfsPreorder();
    Block** reverseDfsPreorder();
    int32_t preorderCount() const { return preorderCount_; }
    // A further order the optimiser caches with the others (dropped with
    // them when the block list changes).
    void setThirdOrder(Block** order) { thirdOrder_ = order; }
    Block** thirdOrder() const { return thirdOrder_; }
    void computeBlockLevels();
    Block** blocksByLevel();

    // Canonical form (the optimiser's): from `from` up to `to` in layout
    // order, every if or loop footer with successors gets a plain block
    // behind it unless one follows (or EXIT), every if or loop header a
    // plain block in front unless one leads into it (or ENTRY); then
    // straight-line pairs of plain blocks are merged. Drops the cached orders.
    void canonicalizeBlocks(Block* from, Block* to);
    // Merges `second` into `first` when both are plain, `second` is the only
    // successor of `first`, has `first` as its only predecessor and leads on:
    // its live instructions move to the end of `first` and it leaves the
    // program. Answers whether it did.
    bool mergeSimplePair(Block* first, Block* second);

    // Instruction lists ------------------------------------------------------
    void addOutputInstruction(IrInstruction* instruction) { outputList->push(instruction); }
    void addKeptInstruction(IrInstruction* instruction) { keptList->push(instruction); }
    void addLiteralDefinition(IrInstruction* instruction) { literalDefinitions->push(instruction); }
    void removeOutputInstruction(IrInstruction* instruction) { outputList->removeAll(instruction); }

    // Inline: creating an instruction asks for the use lists every time.
    bool isLinked() const { return (flags & PROGRAM_LINKED) != 0; }
    bool keepsUseLists() const { return (flags & PROGRAM_USE_LISTS) != 0; }

    // A paired compile's roles: the primary program has none of the role
    // flags 0x20000, 0x100000 and 0x200000, the secondary one of them. Both
    // are false outside a paired compile.
    bool isPairedPrimary() const;
    bool isPairedSecondary() const;

    // Registers ------------------------------------------------------------
    // The register PARAM 0, created on first use.
    IlRegister* paramRegister();
    // Binds every operand of a register-form instruction to its IlRegister.
    void bindOperandRegisters(IrInstruction* instruction);
    // Internal register type of an IL register-type code; a code the
    // target's IL table has no type for raises
    // COMPILE_ERROR_UNSUPPORTED_OPCODE.
    uint32_t registerTypeFromIl(uint32_t ilCode) const;
    // The one definition that temporaries nobody wrote read: a move of the
    // default components into a fresh temporary at the top of ENTRY.
    ValueRecord* defaultTemporaryDefinition();

    // Program build set-up ---------------------------------------------------
    // The register sets over all physical registers (totalRegisterCount, at
    // least 32 bits), every register unused and allocatable, and the scratch
    // in-use vector of scratchCapacity bits. Construction makes them; the
    // program build calls it again to start from all ones.
    void initRegisterSets();
    // The register-file bases and ends from the target's four file sizes.
    void initRegisterFileLayout();
    // The input records: inputLimit() + 1 zeroed 16-byte records and the
    // target's count of zeroed 40-byte records (none when it has none). A
    // negative limit or count aborts with COMPILE_ERROR_UNSUPPORTED_OPCODE.
    void initInputRecords();

    // Physical register sets -------------------------------------------------
    // The allocatable set (registers the allocator may still hand out).
    void reservePhysicalRegister(int32_t p);
    void releasePhysicalRegister(int32_t p);
    bool isPhysicalRegisterAllocatable(int32_t p) const;
    // The unused set (registers nothing has taken yet); marking one used also
    // sets program flag 0x2000. Registers outside the sets are never used,
    // allocatable or unused, and marking them changes nothing.
    void markPhysicalRegisterUsed(int32_t p);
    void markPhysicalRegisterUnused(int32_t p);
    bool isPhysicalRegisterUnused(int32_t p) const;
    // Both at once, as input placement and scratch reservation do.
    void markPhysicalRegisterUsedAndReserved(int32_t p) {
        markPhysicalRegisterUsed(p);
        reservePhysicalRegister(p);
    }
    // Used registers of register file `bank` (0-3), and over all files.
    int32_t countUsedRegistersInBank(int bank) const;
    int32_t countUsedPhysicalRegisters() const;

    // Register maps ----------------------------------------------------------
    // (Re)builds the maps for `pinnedBase` physical registers already used
    // and `virtualCount` virtual registers: the physical map (register
    // number -> physical register), the bank map (register number -> bank)
    // and the dense index map (physical register -> dense index among the
    // pinned ones), all -1, with room for the total register count times
    // (register numbers / total + 2) entries.
    void createRegisterMaps(int32_t pinnedBase, int32_t virtualCount);
    // Map entries of register number `n` (-1 outside the maps).
    int32_t physicalOf(int32_t n) const;
    int32_t bankOf(int32_t n) const;
    void setRegisterMapping(int32_t n, int32_t physical, int32_t bank);
    // A new register number pinned to the physical register that follows
    // the used ones of `bank` (bank 0: register n, n the bank's used count;
    // bank 1: n + 32). That register must be free, else the compile fails
    // with COMPILE_ERROR_REGISTER_ALLOCATION; it is marked used, and the maps
    // grow by the total register count when full.
    int32_t takeFreeRegister(int bank);
    // takeFreeRegister for an instruction pinned to the register: the new
    // register number once allocation has renumbered the program
    // (PROGRAM_FLAG_ALLOCATED); before that, when a pinned number is the
    // physical register itself (physicalRegister), the physical register.
    int32_t takePinnedRegister(int bank);
    // The physical register of `instruction`'s result: the number itself for
    // kind K; 0 for an undefined definition (category 31) and for an
    // instruction that writes nothing; the physical map's entry when the
    // destination is not of kind Vx, the instruction has a register result
    // and either allocation has run or the register is unpinned while the
    // allocation mode is not 1; otherwise the register number itself.
    int32_t physicalRegister(const IrInstruction& instruction) const;
    // 0 for an unpinned general register, the bank whose range holds a
    // pinned one, 1 for register kind 1, -1 otherwise.
    int32_t destinationBank(const IrInstruction& instruction) const;
    // Registers of file 0, the general registers inputs and scratch are
    // placed in.
    int32_t generalRegisterCount() const { return registerFileEnd[0] - registerFileBase[0]; }

    // Scratch arrays -----------------------------------------------------------
    // Marks array n (an IL-declared number) in use, growing the in-use vector
    // by doubling its capacity when n lies beyond it; answers n. A negative n
    // or one beyond MAX_SCRATCH_ARRAYS aborts with
    // COMPILE_ERROR_SCRATCH_REGISTERS.
    int32_t reserveScratchArray(int32_t n);
    // The lowest free array number, marked in use.
    int32_t allocateScratchArray();
    // Array n in use; its size entry is 0 until set.
    void markScratchArray(int32_t n);
    void releaseScratchArray(int32_t n);
    void setScratchArraySize(int32_t n, int32_t size);
    int32_t scratchArraySize(int32_t n) const;
    // Where array n starts: the sizes of arrays 0 to n - 1 (unsized ones 0).
    int32_t scratchOffset(int32_t n) const;
    // Program build: with target flag 0x80000 (scratch kept in registers),
    // the registers behind the first input range hold the scratch arrays:
    // they are marked used and reserved and the scratch range and base are
    // set. With target flag 0x8000 and the input-spilling switch off, a
    // register beyond the general registers aborts with
    // COMPILE_ERROR_REGISTER_ALLOCATION.
    // Nothing happens on a target without the flag or before any array.
    void reserveScratchRegisters();

    // Fields ---------------------------------------------------------------
    IrContext* ctx;
    uint32_t defaultComponents[4];  // 0 undefined, 1 value 0.0, 2 value 1.0
    int32_t shaderKind;
    uint32_t flags;
    IrInstruction* inputDeclarations[16];
    IrPtrVector* workVectors[5];
    // Working instruction lists of the optimiser and the back end.
    IrList workLists[4];
    int32_t transformCounters[128];
    // The begin and end markers as IrInstruction::create first made them
    // for a block of this program, unlinked and without a use list; later
    // blocks copy them (Block::createMarkers). A marker's setup depends only
    // on its opcode, the opcode table and the target, all fixed for the
    // program. Null until the program's first block is made.
    const IrInstruction* markerForms[2] = {};
    // Dead-instruction removal: runs so far, and per run index the
    // instructions removed (runs 31 and later share the last word;
    // statistics only).
    int32_t deadCodePassCount = 0;
    int32_t removedInstructionCounts[32] = {};
    // Whether a memory read other than a constant-buffer load remains after
    // the constant-index folding.
    uint8_t memoryReadRemains = 0;
    // Whether an instruction may carry a use list made since use lists
    // were last forgotten: set by IrInstruction::newUseList, which makes
    // every list, cleared by forgetUseLists after its walk. While it is
    // clear, forgetting has nothing to walk.
    bool useListsMade = false;
    // Statistics of the component and packing passes: memory writes removed
    // by the chain forwarding, ADDs paired, instructions merged by vector
    // packing, exports removed by output packing.
    int32_t removedMemoryAccessCount = 0;
    int32_t pairedAddCount = 0;
    int32_t packedInstructionCount = 0;
    int32_t removedExportCount = 0;
    // Output-register packing: the link records of the exported components
    // (where each went) and the export entries of the general, INC and INFOG
    // classes, made on first use; the distinct values of the class packed
    // last.
    IrPtrVector* outputLinkRecords = nullptr;
    IrPtrVector* generalExportEntries = nullptr;
    IrPtrVector* incExportEntries = nullptr;
    IrPtrVector* fogExportEntries = nullptr;
    int32_t packedValueCount = 0;

    // Input records (initInputRecords): one per input slot, and the target's
    // own records.
    ProgramInputRecord* inputRecords;
    int32_t inputRecordCount;
    ProgramExtraRecord* extraInputRecords;
    int32_t extraInputRecordCount;

    // Input placement: the IL number bounds the front end meets for pixel
    // and vertex inputs, the register type of input copies, the first,
    // second and scratch-register ranges, the offsets applied to relative
    // indices, the highest fixed pixel-input position and the mask of fixed
    // pixel-input positions below 32.
    uint32_t rangeFlags;
    ProgramInputRange pixelInputs;
    ProgramInputRange vertexInputs;
    uint32_t inputCopyType;
    ProgramInputRange firstRange;
    ProgramInputRange secondRange;
    ProgramInputRange scratchRange;
    int32_t pixelInputOffset;
    int32_t vertexInputOffset;
    int32_t scratchRegisterBase;
    int32_t highestPixelInputPosition = -1;
    uint32_t pixelInputMask;

    // Register sets over all physical registers: set bits are registers not
    // yet used and registers still allocatable (initRegisterSets).
    BitVector* unusedRegisters;
    BitVector* allocatableRegisters;
    // Register maps (createRegisterMaps): entries in use, capacity, the
    // number of physical registers pinned before the virtual ones, and the
    // session's allocation mode word (0: the allocator runs).
    int32_t* physicalMap = nullptr;
    int32_t* bankMap = nullptr;
    int32_t* denseIndexMap = nullptr;
    int32_t registerMapFill = 0;
    int32_t registerMapCapacity = 0;
    int32_t denseIndexCapacity = 0;
    int32_t pinnedRegisterBase = 0;
    int32_t allocationMode = 0;
    // Scratch memory: registers of the scratch area in use, the spill
    // declaration, the scratch area's capacity in registers, its per-array
    // sizes (word slots) and the arrays kept out of register promotion.
    BitVector* scratchInUse;
    IrInstruction* spillDeclaration;
    int32_t scratchCapacity = SCRATCH_CAPACITY;
    IrPtrVector* scratchSizes;
    BitVector* scratchExcludedFromPromotion;
    int32_t inputSpillCount;

    // The read-before-write set of the back end's analysis (one bit per
    // register index) and whether MEM is read before it is written.
    BitVector* readBeforeWrite;
    uint8_t memReadBeforeWrite;
    // The emitter's note of its first control-flow instruction.
    int32_t firstControlFlow;
    // Memory-export chains longer than this are simplified.
    int32_t exportChainDepthLimit = 1;
    // Thread-id registers: the code form the first one fixed (0 none yet).
    int32_t threadIdCodeForm;
    // The barrier the translator builds when the program needs one; the
    // barrier-block pass places it.
    IrInstruction* barrierInstruction;

    // Facts of the IL translation that the program build and the later
    // passes read.
    // Defaults of registers other than temporaries that are read but never
    // written (as defaultComponents; the IL declares both).
    uint32_t otherDefaultComponents[4];
    // The highest resource number a fetch or sample reads.
    int32_t highestResource = -1;
    // Early exits (OP_EARLY_EXIT and OP_EARLY_EXIT_B) in the order
    // translated, and the subroutine entries in the order their labels or
    // calls appear.
    IrPtrVector* earlyExits;
    IrPtrVector* subroutineEntries;
    // Sizes of the constant-buffer arrays (IL type 31) by array number, in
    // word slots (null until the first is declared), and the value
    // IL_OPCODE_122 gives.
    IrPtrVector* constantBufferSizes;
    uint32_t il122Value;
    // The sampler states of the program's sample instructions, in the order
    // translated (null until the first sample). A sample instruction's
    // per-channel word 4 is its state's index here: the IR words are 32 bits
    // and never hold an address.
    IrPtrVector* samplerStates;
    // Memory operands: the memory mode, the layout words (m0, m1, m2 and the
    // layout code) and the four memory base registers (temporary numbers, 0
    // while missing). No IL declaration sets the mode or the layout: they
    // are 0 unless the compile's caller sets them.
    uint32_t memoryMode;
    int32_t memoryLayout[3];
    uint32_t memoryLayoutCode;
    int32_t memoryBase[4];
    // Local stores in memory modes 2 and 3 inside the first or second input
    // range also record the stored value: the component recorded, and the
    // offset of the recorded slot's table entry that the second range's start
    // is taken less (both 0 unless the caller sets them).
    uint32_t localStoreComponent;
    int32_t localStoreSlotOffset;
    // A paired-secondary program's constants (K) are numbered behind the
    // primary's: a K number n becomes n + pairedConstantBase + 1 (-1 from the
    // start of the translation).
    int32_t pairedConstantBase;
    // Input primitive kind of indexed two-part inputs (0-4: 1, 2, 3, 4 or 6
    // vertices; 0 unless the caller sets it).
    uint32_t inputKind;
    // Relative-addressing marks: 0x04 inputs by loop index, 0x08 vertex
    // inputs by address operand, 0x10 interpolants by loop index, 0x20
    // inputs (non-vertex programs) or indexed outputs by address operand,
    // 0x40 indexed registers by loop index.
    uint32_t relativeAddressing;
    // Internal type of the registers that loop-indexed inputs and outputs
    // address (0 none).
    uint32_t indexedRegisterType;
    // The gather of the vertex-index inputs that indexed two-part inputs
    // read (null until the first one).
    IrInstruction* indexedInputInstruction;

    // Working words of the optimiser, the simplifier and the back end: only
    // their starting values are the program's (see IrProgram.cpp).
    int32_t optimiserWords[14];
    int32_t valueNumberingWords[8];
    int32_t passWorkArea[90];
    EntryBlock* entry;
    ExitBlock* exit;
    RegisterTable* registers;
    IrPtrVector* outputList;
    IrPtrVector* keptList;
    IrPtrVector* literalDefinitions;
    // The records of loop constants only the driver can compute (the
    // counted-loop conversion's KI declarations name theirs by index).
    IrPtrVector* loopConstantRecords;
    IrInstruction* defaultValueMove;
    IrInstruction* positionExport;
    IrInstruction* pointSizeExport;
    IrInstruction* depthExport;
    IrInstruction* colorExport0;
    IrInstruction* stencilExport;
    IrInstruction* sampleMaskExport;
    IrInstruction* fogExport;
    // Export groups: the group instruction (OP_EXPORT_GROUP_PS or
    // OP_EXPORT_GROUP_VS), the position/size group (OP_EXPORT_GROUP_POS) and
    // an export chained behind the group; the exports of types 68 and 71; set
    // when a default colour export is not needed.
    IrInstruction* exportGroup;
    IrInstruction* positionExportGroup;
    IrInstruction* chainedExport;
    IrInstruction* exportType68;
    IrInstruction* exportType71;
    uint32_t colorExportNotNeeded;
    uint8_t pointSizeFlag;
    uint8_t fogFlag;
    // The two flag bytes the memory-export fix-up sets; the target copies
    // them into the vertex program words.
    uint8_t memoryExportFlags[2] = {};
    // The largest register number of a live colour export (EC) among the
    // output instructions, recorded by the target's pixel fix-ups; -1 when
    // there is none.
    int32_t largestColourExport = -1;
    // 1 once microcode assembly has written the program's first control-flow
    // or fetch instruction (the hardware program's start flag); 0 before.
    int32_t startFlag = 0;
    // Totals of what microcode assembly did, added after each assembly:
    // fix-up copies for partial writes, copies through the spare register,
    // moves dropped at emission, instructions that write nothing.
    uint32_t assemblyTotals[4] = {};
    const uint32_t* immediateConstants;
    uint32_t immediateConstantCount;
    // The program's stamp: instruction stamp words above it are this pass's
    // (leaving SSA numbers each block's copy locations this way).
    int32_t passStamp;
    // The session's instruction count when the program left SSA form.
    int32_t ssaExitInstructionCount = 0;
    // Block visit stamps: a walk takes a fresh stamp and marks the blocks it
    // reached with it (Block::visitStamp, Block::firstUnvisitedSuccessor).
    int32_t visitStamp;
    int32_t nextVisitStamp() { return ++visitStamp; }
    // The scheduler's stamp: blocks scheduled in the current scheduling pass
    // carry it (Block::scheduleStamp).
    int32_t scheduleStamp = 0;
    // The register reads and writes the component liveness decoded from the
    // instructions, kept for the interference graph's edge build (pass
    // pool; null outside them; see Liveness.h).
    RegisterAccesses* registerAccesses = nullptr;
    // Drops every block's liveness sets (they live in the pass pool), and
    // the decoded accesses with them.
    void releaseLivenessSets();
    int32_t useCountBase;
    int32_t registerFileBase[4];
    int32_t registerFileEnd[4];
    IlRegister* param;

private:
    IrList blocks_;
    uint32_t* blockBits_;  // block-index bit vector (pool 1)
    uint32_t blockBitWords_;
    Block** preorder_;
    Block** reversePreorder_;
    Block** postorder_;
    Block** byLevel_;
    Block** thirdOrder_;  // an order the optimiser caches here
    int32_t preorderCount_;
    int32_t postorderCount_;
};

// Asked for every operand the encoders and the allocator's checks write,
// so kept in line.
inline int32_t IrProgram::physicalOf(int32_t n) const {
    return physicalMap != nullptr && n >= 0 && n < registerMapFill ? physicalMap[n] : -1;
}

inline int32_t IrProgram::physicalRegister(const IrInstruction& instruction) const {
    const IrOperand& destination = instruction.operand(0);
    if (destination.kind == REGTYPE_K) return destination.number;
    if (instruction.category() == CATEGORY_DECLARATION || destination.selector == WRITE_MASK_NONE)
        return 0;
    const bool pinned = (instruction.flags[0] & INSTR_FIXED_POSITION) != 0;
    if (destination.kind != REGTYPE_VX && instruction.hasRegisterResult() &&
        ((flags & PROGRAM_FLAG_ALLOCATED) != 0 || (!pinned && allocationMode != 1))) {
        return physicalOf(destination.number);
    }
    return destination.number;
}

}  // namespace zel
