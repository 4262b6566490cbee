// The program object: block list, block indices, cached orders and levels.
#include "contracts/compiler/ShaderInfo.h"
#include "compiler/ir/IrProgram.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "compiler/ir/BitVector.h"
#include "compiler/ir/Block.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/IrInstruction.h"
#include "compiler/ir/IrTarget.h"
#include "compiler/ir/IlRegister.h"
#include "compiler/ir/Opcode.h"
#include "compiler/ir/RegisterTable.h"
#include "compiler/ir/RegisterTypes.h"
#include "compiler/ir/Swizzle.h"

namespace zel {

// Order matters here: the context pointer and shader kind are set first because the set-up steps
// read them, and the program is installed as ctx.program before the register table and the entry
// and exit blocks are created. Without entryAndExit the block list stays empty, and entry must be
// filled in before block levels or depth-first orders mean anything.
IrProgram* IrProgram::create(IrContext& ctx, int32_t shaderKind, bool entryAndExit) {
    IrProgram* p = new (ctx.alloc(IR_POOL_PROGRAM, sizeof(IrProgram))) IrProgram();
    p->ctx = &ctx;
    p->shaderKind = shaderKind;
    // The program's nine lists come from one block.
    constexpr uint32_t WORK_VECTORS = sizeof p->workVectors / sizeof p->workVectors[0];
    // The slots past the work vectors are handed out by position, to the output, kept,
    // literal-definition and loop-constant lists in that order. Another list needs a larger count
    // here and in the createSeveral call.
    IrPtrVector* vectors[WORK_VECTORS + 4];
    IrPtrVector::createSeveral(ctx, IR_POOL_PROGRAM, vectors, WORK_VECTORS + 4);
    for (uint32_t i = 0; i < WORK_VECTORS; ++i) p->workVectors[i] = vectors[i];
    p->outputList = vectors[WORK_VECTORS];
    p->keptList = vectors[WORK_VECTORS + 1];
    p->literalDefinitions = vectors[WORK_VECTORS + 2];
    p->loopConstantRecords = vectors[WORK_VECTORS + 3];
    // One bit per block index, set while the index is taken, with room for 1024 at first. Nothing
    // clears the words here, so the map relies on alloc returning zeroed memory.
    p->blockBitWords_ = 1024 / 32;
    p->blockBits_ = static_cast<uint32_t*>(ctx.alloc(IR_POOL_PROGRAM, p->blockBitWords_ * 4));
    // Starting values of the optimiser's and the back end's working words.
    static constexpr int32_t OPTIMISER_WORDS[14] = {1, 0,          0, 0,  1,          1, 0,
                                                    0, 0x7fffffff, 0, -1, 0x7fffffff, 0, -1};
    for (int i = 0; i < 14; ++i) p->optimiserWords[i] = OPTIMISER_WORDS[i];
    p->valueNumberingWords[0] = -1;
    p->initRegisterFileLayout();
    p->initRegisterSets();
    ctx.program = p;
    p->registers = RegisterTable::create(ctx, shaderKind == SHADER_KIND_VERTEX);
    if (entryAndExit) {
        p->entry = EntryBlock::create(ctx);
        p->appendBlock(p->entry);
        p->exit = ExitBlock::create(ctx);
        p->appendBlock(p->exit);
    }
    return p;
}

// Takes the program apart without freeing pool memory: the register table goes first, then the
// blocks, then the instructions still on the work lists, which are unlinked and lose their live
// flag. Each loop reads the next pointer before it touches the node, since the node's links may
// not survive that step.
void IrProgram::destroy() {
    if (registers != nullptr) registers->destroy();
    for (IrListNode* n = blocks_.first(); n != nullptr && !blocks_.isEnd(n);) {
        IrListNode* next = n->next;
        Block::fromNode(n)->destroy();
        n = next;
    }
    blocks_.reset();
    for (IrList& list : workLists) {
        for (IrListNode* n = list.first(); n != nullptr && !list.isEnd(n);) {
            IrListNode* next = n->next;
            IrInstruction::fromNode(n)->detach();
            n = next;
        }
        list.reset();
    }
    invalidateBlockOrders();
    // Another program may have been installed in the context since this one was created, so the
    // pointer is cleared only if it still names this program.
    if (ctx->program == this) ctx->program = nullptr;
}

namespace {
constexpr uint32_t PROGRAM_PAIRED_ROLE_FLAGS = 0x20000 | 0x100000 | 0x200000;
}  // namespace

// With paired input descriptions exactly one of isPairedPrimary and isPairedSecondary holds,
// decided by whether one of the role flags is set. Without them both are false, so neither is the
// negation of the other.
bool IrProgram::isPairedPrimary() const {
    return ctx->pairedInputDescriptions && (flags & PROGRAM_PAIRED_ROLE_FLAGS) == 0;
}

bool IrProgram::isPairedSecondary() const {
    return ctx->pairedInputDescriptions && (flags & PROGRAM_PAIRED_ROLE_FLAGS) != 0;
}

// Block list ------------------------------------------------------------------

void IrProgram::appendBlock(Block* block) {
    block->program = this;
    blocks_.pushBack(block);
    invalidateBlockOrders();
}

void IrProgram::insertBlockAfter(Block* after, Block* block) {
    block->program = this;
    block->insertAfter(after);
    invalidateBlockOrders();
}

void IrProgram::insertBlockBefore(Block* before, Block* block) {
    block->program = this;
    block->insertBefore(before);
    invalidateBlockOrders();
}

// Dropping the pointers is what forces a rebuild, because dfsPreorder and reverseDfsPreorder
// return a cached array whenever it is non-null. The counts keep their old values and must not be
// read until the orders exist again. The insertion methods above call this themselves.
void IrProgram::invalidateBlockOrders() {
    preorder_ = reversePreorder_ = postorder_ = byLevel_ = thirdOrder_ = nullptr;
}

uint32_t IrProgram::blockCount() const {
    uint32_t n = 0;
    for (Block* b = firstBlock(); b != nullptr; b = nextBlock(b)) ++n;
    return n;
}

// Hands out the lowest free index by finding the first clear bit. If word 0 is full and word 1
// ends in binary 1011, the inverted word has its lowest set bit at 2, so the index is 1 * 32 + 2 =
// 34. Released indices are therefore reused, and an index says nothing about a block's age or
// place in the list.
int32_t IrProgram::allocBlockIndex() {
    for (uint32_t w = 0; w < blockBitWords_; ++w) {
        if (blockBits_[w] == 0xffffffffu) continue;
        const int bit = __builtin_ctz(~blockBits_[w]);
        blockBits_[w] |= 1u << bit;
        return static_cast<int32_t>(w * 32 + bit);
    }
    // Full: a vector 1024 bits larger; the old bits carry over.
    const uint32_t words = blockBitWords_ + 1024 / 32;
    uint32_t* bits = static_cast<uint32_t*>(ctx->alloc(IR_POOL_PROGRAM, words * 4));
    std::memcpy(bits, blockBits_, blockBitWords_ * 4);
    // The first index of the added part is free by construction, so it is taken without a search:
    // a full map of 1024 bits yields index 1024, which is bit 0 of word 32.
    const int32_t index = static_cast<int32_t>(blockBitWords_ * 32);
    blockBits_ = bits;
    blockBitWords_ = words;
    blockBits_[index / 32] |= 1u;
    return index;
}

// Negative and out-of-range indices are ignored, so a block that never received an index can be
// released too.
void IrProgram::releaseBlockIndex(int32_t index) {
    if (index >= 0 && static_cast<uint32_t>(index) < blockBitWords_ * 32)
        blockBits_[index / 32] &= ~(1u << (index % 32));
}

// Block orders ----------------------------------------------------------------

namespace {
// Block orders count from 1, so an order of count blocks fills count + 1 slots and slot 0 is
// merely carried along. The copy lives in the program pool, which lets the caller build its array
// in pass memory.
Block** copyOrder(IrContext& ctx, Block* const* order, int32_t count) {
    Block** copy = static_cast<Block**>(ctx.alloc(IR_POOL_PROGRAM, (count + 1) * sizeof(Block*)));
    std::memcpy(copy, order, (count + 1) * sizeof(Block*));
    return copy;
}
}  // namespace

void IrProgram::setDfsPreorder(Block* const* order, int32_t count) {
    preorder_ = copyOrder(*ctx, order, count);
    preorderCount_ = count;
    reversePreorder_ = nullptr;  // rebuilt from the new preorder on demand
}

void IrProgram::setDfsPostorder(Block* const* order, int32_t count) {
    postorder_ = copyOrder(*ctx, order, count);
    postorderCount_ = count;
}

// One walk fills both the preorder and the postorder, and the result is cached until the block
// list changes. For A with successors B and C, where B also leads to C, the preorder is A, B, C
// and the postorder C, B, A. Unreachable blocks appear in neither, so preorderCount_ can be
// smaller than blockCount().
Block** IrProgram::dfsPreorder() {
    if (preorder_ != nullptr) return preorder_;
    // Depth-first numbering from ENTRY, successors in edge order. Visits are
    // marked by block index in scratch memory, so no block field but the
    // preorder number is touched.
    const uint32_t n = blockCount();
    // The visited array is sized by the largest index and not by the block count, since released
    // indices leave gaps: three blocks may carry the indices 0, 5 and 40.
    int32_t maxIndex = 0;
    for (Block* b = firstBlock(); b != nullptr; b = nextBlock(b))
        maxIndex = b->index > maxIndex ? b->index : maxIndex;
    Block** pre = static_cast<Block**>(ctx->alloc(IR_POOL_PASS, (n + 1) * sizeof(Block*)));
    Block** post = static_cast<Block**>(ctx->alloc(IR_POOL_PASS, (n + 1) * sizeof(Block*)));
    Block** stack = static_cast<Block**>(ctx->alloc(IR_POOL_PASS, (n + 1) * sizeof(Block*)));
    uint32_t* next = static_cast<uint32_t*>(ctx->alloc(IR_POOL_PASS, (n + 1) * sizeof(uint32_t)));
    uint8_t* visited =
        static_cast<uint8_t*>(ctx->alloc(IR_POOL_PASS, static_cast<uint32_t>(maxIndex) + 1));
    int32_t preCount = 0, postCount = 0, depth = 0;
    // Marks the block on entry and not on completion, so a back edge to a block still on the stack
    // is skipped. Each block is entered at most once, which keeps the stack within its n + 1
    // slots. The next array holds, for each stack level, the successor edge to try next.
    auto enter = [&](Block* b) {
        visited[b->index] = 1;
        pre[++preCount] = b;
        b->dfsNumber[0] = preCount;
        stack[depth] = b;
        next[depth++] = 0;
    };
    if (entry != nullptr && entry->program == this && entry->index >= 0) enter(entry);
    while (depth > 0) {
        Block* b = stack[depth - 1];
        if (next[depth - 1] < b->successorCount()) {
            Block* s = b->successor(next[depth - 1]++);
            // Only blocks of this program's list are numbered.
            if (s->program != this || s->index < 0 || s->index > maxIndex || visited[s->index])
                continue;
            // The arrays hold n blocks. A block that names this program without being in its list
            // would pass the test above, and this check keeps it from pushing the count past the
            // end.
            if (static_cast<uint32_t>(preCount) == n) continue;
            enter(s);
        } else {
            // All successors have been tried, so the block is finished; this is the point that
            // defines the postorder.
            post[++postCount] = b;
            --depth;
        }
    }
    setDfsPreorder(pre, preCount);
    setDfsPostorder(post, postCount);
    return preorder_;
}

// Built from the preorder and cached beside it; setDfsPreorder drops it so that the two cannot
// disagree. Slot 0 is copied as it is and the rest is mirrored: with n = 3, slots 1, 2, 3 take
// preorder entries 3, 2, 1.
Block** IrProgram::reverseDfsPreorder() {
    if (reversePreorder_ != nullptr) return reversePreorder_;
    Block** pre = dfsPreorder();
    const int32_t n = preorderCount_;
    Block** rev = static_cast<Block**>(ctx->alloc(IR_POOL_PROGRAM, (n + 1) * sizeof(Block*)));
    rev[0] = pre[0];
    for (int32_t i = 1; i <= n; ++i) rev[i] = pre[n + 1 - i];
    reversePreorder_ = rev;
    return rev;
}

// Spreads levels breadth-first from the entry block, which starts at 4. Level 0 means not reached
// yet, and nothing is reset here, so blocks that still carry a level from an earlier run keep it
// and are not walked through again. The predecessor that reaches a block first decides its level.
void IrProgram::computeBlockLevels() {
    if (entry == nullptr) return;
    IrPtrVector* queue = IrPtrVector::create(*ctx, IR_POOL_PASS);
    entry->level = 4;
    queue->push(entry);
    for (uint32_t head = 0; head < queue->size(); ++head) {
        Block* b = queue->get<Block>(head);
        for (uint32_t i = 0; i < b->successorCount(); ++i) {
            Block* s = b->successor(i);
            if (s->level != 0) continue;
            int32_t level;
            // The tests are ordered, and entering a deeper loop wins over the others. From level
            // 4, a block one loop deeper gets 6; the arms of an if header at 4 get 3, and an if
            // footer reached from such an arm returns to 4. A post-loop footer takes its loop
            // header's level, whatever the level of the block that led to it.
            if (b->loopDepth < s->loopDepth) {
                level = b->level + 2;
            } else if (s->isPostLoopFooter()) {
                const LoopHeaderBlock* h = static_cast<PostLoopFooterBlock*>(s)->header;
                level = h != nullptr ? h->level : b->level;
            } else if (b->isIfHeader()) {
                level = b->level - 1 < 0 ? 0 : b->level - 1;
            } else {
                level = s->isIfFooter() ? b->level + 1 : b->level;
            }
            // The cap of 24 matches the 25 buckets, 0 to 24, of blocksByLevel.
            s->level = level > 24 ? 24 : level;
            queue->push(s);
        }
    }
}

// Sorts the blocks into one bucket per level and reads the buckets from 24 down to 0, each from
// its end. Blocks A, B, C in list order with levels 4, 3, 4 come out as C, A, B. The array counts
// from 1 like the other orders, but it is rebuilt on each call, so changed levels are picked up.
Block** IrProgram::blocksByLevel() {
    IrPtrVector* levels[25];
    for (IrPtrVector*& v : levels) v = IrPtrVector::create(*ctx, IR_POOL_PASS);
    uint32_t n = 0;
    for (Block* b = firstBlock(); b != nullptr; b = nextBlock(b), ++n) {
        const int32_t l = b->level < 0 ? 0 : (b->level > 24 ? 24 : b->level);
        levels[l]->push(b);
    }
    Block** order = static_cast<Block**>(ctx->alloc(IR_POOL_PROGRAM, (n + 1) * sizeof(Block*)));
    uint32_t k = 1;
    for (int l = 24; l >= 0; --l)
        for (uint32_t i = levels[l]->size(); i > 0; --i) order[k++] = levels[l]->get<Block>(i - 1);
    byLevel_ = order;
    return order;
}

// Registers ---------------------------------------------------------------------

IlRegister* IrProgram::paramRegister() {
    if (param == nullptr) param = registers->findOrCreate(REGTYPE_PARAM, 0, 0);
    return param;
}

// Moves an instruction's operands from kind and number to register objects, recording the
// definition and the uses on those registers. An operand that already has a register keeps to it;
// otherwise the table finds or creates one. The destination is bound before the sources.
void IrProgram::bindOperandRegisters(IrInstruction* instruction) {
    if (instruction->dstCount != 0) {
        IrOperand& d = instruction->operand(0);
        IlRegister* reg = d.reg != nullptr ? d.reg : registers->findOrCreate(d.kind, d.number, 0);
        IlRegister* written = reg->valueRegister(d.selector, *ctx);
        written->addDefinition(instruction);
        instruction->bindOperandRegister(0, written);
        // A memory-export program's store of the value goes right behind it.
        if (reg->pendingStore != nullptr) {
            if (instruction->owner != nullptr)
                instruction->owner->insertInstructionAfter(instruction, reg->pendingStore);
            // Cleared so that a later definition of the same register does not insert the same
            // store again.
            reg->pendingStore = nullptr;
        }
    }
    for (int i = 1; i <= instruction->srcCount; ++i) {
        IrOperand& s = instruction->operand(i);
        // A source of kind 31 without a register gets a fresh temporary number, so it is looked up
        // under a number of its own instead of sharing the register of another such operand.
        if (s.kind == 31 && s.reg == nullptr) s.number = ctx->nextTemporaryNumber();
        IlRegister* reg = s.reg != nullptr ? s.reg : registers->findOrCreate(s.kind, s.number, 0);
        // A read writes no component, hence the empty mask here where the destination passes its
        // own write mask.
        reg = reg->valueRegister(WRITE_MASK_NONE, *ctx);
        instruction->bindOperandRegister(i, reg);
        reg->addUse(i, instruction);
    }
}

// Without a target the type is -1, which fails in the same way as a code the target does not know.
uint32_t IrProgram::registerTypeFromIl(uint32_t ilCode) const {
    const int32_t type = ctx->target != nullptr ? ctx->target->ilRegisterType(ilCode) : -1;
    if (type < 0 || static_cast<uint32_t>(type) >= REGISTER_TYPE_COUNT)
        ctx->fail(IR_ERROR_UNSUPPORTED_OPCODE, "IL register type unknown to the target");
    return static_cast<uint32_t>(type);
}

// Types without an IL code, and types past the table, give -1. The mapping cannot be inverted,
// because types 5 and 23 both give 15.
int32_t ilRegisterTypeCode(uint32_t type) {
    static constexpr int8_t CODES[61] = {
        4,  -1, 1,  0,  2,  15, 14, 13, 26, 27, 25, -1, -1, -1, -1, -1,      // R .. KB
        8,  9,  10, -1, -1, 7,  -1, 15, 17, 18, 19, 16, -1, -1, 21, 20,      // BARY_HOS .. SPRITE
        -1, -1, 6,  -1, -1, -1, 22, 23, 24, 11, 3,                           // LOD .. SA
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  // CBI .. Mix
        5,                                                                   // Vx
    };
    return type < 61 ? CODES[type] : -1;
}

// Codes 0 to 6 pass through unchanged, a few higher ones are renumbered, and the rest fall back to
// 6. For the codes handled explicitly exportUsageCode leads back to the start: 7 becomes 14 here
// and 14 becomes 7 there. A change to one mapping needs the matching change in the other.
uint32_t usageFromIlDeclaration(uint32_t ilUsage) {
    if (ilUsage <= 6) return ilUsage;
    switch (ilUsage) {
        case 7: return 14;
        case 8: return 15;
        case 9: return 16;
        case 12: return 17;
        case 17: return 12;
        case 18: return 13;
        case 20: return 18;
        default: return 6;
    }
}

uint32_t usageFromIlRegisterCode(int32_t ilCode) {
    switch (ilCode) {
        case 7: return 21;
        case 13: return 1;
        case 14: return 0;
        case 16: return 4;
        case 18: return 7;
        case 19: return 8;
        case 20: return 10;
        case 21: return 9;
        case 22: return 10;
        case 23: return 19;
        case 24: return 20;
        case 29: return 0;
        default: return 6;
    }
}

// Several usages share a code, such as 2, 7 and 8, which all give 2. A usage past the table gives
// 6, the same fallback as in the functions above.
uint32_t exportUsageCode(uint32_t usage) {
    static constexpr uint8_t CODES[22] = {0, 1,  2,  3, 4, 5, 6,  2,  2, 6, 6,
                                          0, 17, 18, 7, 8, 9, 12, 20, 6, 6, 6};
    return usage < 22 ? CODES[usage] : 6;
}

// Goes through the IL code: type 7 has code 13 and so usage 1. A type without a code passes -1 on,
// which ends in the default usage 6.
uint32_t usageOfRegisterType(uint32_t type) {
    return usageFromIlRegisterCode(ilRegisterTypeCode(type));
}

// Program build set-up --------------------------------------------------------

void IrProgram::initRegisterFileLayout() {
    // The four banks are laid end to end as half-open ranges. Sizes 128, 0, 16, 0 give the bases
    // 0, 128, 128, 144 and the ends 128, 128, 144, 144, so an empty bank has base equal to end and
    // contains no number. With no target, bank 0 has 64 registers and the others none.
    int32_t base = 0;
    for (int k = 0; k < 4; ++k) {
        registerFileBase[k] = base;
        const int32_t size =
            ctx->target != nullptr ? ctx->target->registerFileSize(k) : (k == 0 ? 64 : 0);
        base += size > 0 ? size : 0;
        registerFileEnd[k] = base;
    }
}

namespace {
BitVector* makeBitVector(IrContext& ctx, uint32_t bits) {
    return BitVector::initIn(ctx.alloc(IR_POOL_PROGRAM, BitVector::bytesFor(bits)), bits);
}
}  // namespace

// In both register sets a set bit means available, so everything starts set and marking a register
// used or reserved clears its bit. The scratch set works the other way round, with a set bit
// meaning taken. Register vectors of the right size are reused, while the scratch set is made
// anew.
void IrProgram::initRegisterSets() {
    const int32_t total = totalRegisterCount(*ctx);
    const uint32_t bits =
        static_cast<uint32_t>(total > MIN_REGISTER_SET_BITS ? total : MIN_REGISTER_SET_BITS);
    if (unusedRegisters == nullptr || unusedRegisters->bitCount != bits) {
        unusedRegisters = makeBitVector(*ctx, bits);
        allocatableRegisters = makeBitVector(*ctx, bits);
    }
    unusedRegisters->setAll();
    allocatableRegisters->setAll();
    const uint32_t scratchBits =
        static_cast<uint32_t>(scratchCapacity > 0 ? scratchCapacity : SCRATCH_CAPACITY);
    scratchInUse = makeBitVector(*ctx, scratchBits);
}

void IrProgram::initInputRecords() {
    const int32_t limit = ctx->target != nullptr ? ctx->target->inputLimit() : 32;
    const int32_t extra = ctx->target != nullptr ? ctx->target->extraInputRecordCount() : 0;
    // A limit or count beyond what one allocation can hold is a target fault,
    // not something to wrap around.
    constexpr int32_t MAX_RECORDS = 0x10000;
    // The limit must stay below the maximum because one record more than the limit is allocated,
    // making the limit itself a valid index; the extra count has no such addition and may equal
    // it.
    if (limit < 0 || limit >= MAX_RECORDS || extra < 0 || extra > MAX_RECORDS)
        ctx->fail(IR_ERROR_UNSUPPORTED_OPCODE, "input record count out of range");
    inputRecordCount = limit + 1;
    inputRecords = static_cast<ProgramInputRecord*>(ctx->alloc(
        IR_POOL_PROGRAM, static_cast<size_t>(inputRecordCount) * sizeof(ProgramInputRecord)));
    extraInputRecordCount = extra;
    extraInputRecords =
        extra > 0 ? static_cast<ProgramExtraRecord*>(ctx->alloc(
                        IR_POOL_PROGRAM, static_cast<size_t>(extra) * sizeof(ProgramExtraRecord)))
                  : nullptr;
}

// Physical register sets ----------------------------------------------------------

namespace {
bool inSet(const BitVector* set, int32_t p) {
    return set != nullptr && p >= 0 && set->test(static_cast<uint32_t>(p));
}
}  // namespace

// Reserving affects only which registers may be allocated. Whether a register counts as used is
// kept in the separate unusedRegisters set, so the two have to be updated together where both
// should change.
void IrProgram::reservePhysicalRegister(int32_t p) {
    if (allocatableRegisters != nullptr && p >= 0)
        allocatableRegisters->reset(static_cast<uint32_t>(p));
}

void IrProgram::releasePhysicalRegister(int32_t p) {
    if (allocatableRegisters != nullptr && p >= 0)
        allocatableRegisters->set(static_cast<uint32_t>(p));
}

bool IrProgram::isPhysicalRegisterAllocatable(int32_t p) const {
    return inSet(allocatableRegisters, p);
}

// Drops the pointers without freeing anything; the sets have to be computed again before liveness
// is next read.
void IrProgram::releaseLivenessSets() {
    for (Block* block = firstBlock(); block != nullptr; block = nextBlock(block)) {
        block->liveDefined = nullptr;
        block->liveIn = nullptr;
        block->liveOut = nullptr;
    }
    registerAccesses = nullptr;
}

// A number outside the set is ignored completely, so it does not raise the program flag either.
void IrProgram::markPhysicalRegisterUsed(int32_t p) {
    if (unusedRegisters == nullptr || p < 0 ||
        static_cast<uint32_t>(p) >= unusedRegisters->bitCount)
        return;
    unusedRegisters->reset(static_cast<uint32_t>(p));
    flags |= PROGRAM_FLAG_PHYSICAL_REGISTER_USED;
}

void IrProgram::markPhysicalRegisterUnused(int32_t p) {
    if (unusedRegisters != nullptr && p >= 0) unusedRegisters->set(static_cast<uint32_t>(p));
}

bool IrProgram::isPhysicalRegisterUnused(int32_t p) const { return inSet(unusedRegisters, p); }

int32_t IrProgram::countUsedRegistersInBank(int bank) const {
    if (bank < 0 || bank > 3 || unusedRegisters == nullptr) return 0;
    // Numbers below 0 name no register of the set.
    const int32_t begin = std::max(registerFileBase[bank], 0);
    const int32_t end = std::max(registerFileEnd[bank], 0);
    // Used registers are the clear bits of the bank's half-open range, since the set records the
    // unused ones.
    return static_cast<int32_t>(
        unusedRegisters->countClear(static_cast<uint32_t>(begin), static_cast<uint32_t>(end)));
}

int32_t IrProgram::countUsedPhysicalRegisters() const {
    int32_t used = 0;
    for (int bank = 0; bank < 4; ++bank) used += countUsedRegistersInBank(bank);
    return used;
}

// Register maps -------------------------------------------------------------------

void IrProgram::createRegisterMaps(int32_t pinnedBase, int32_t virtualCount) {
    const int64_t total = std::max<int64_t>(totalRegisterCount(*ctx), 1);
    const int64_t numbers = std::max<int64_t>(pinnedBase, 0) + std::max<int64_t>(virtualCount, 0);
    // Rounds up to whole multiples of the register total and leaves more than one total spare for
    // takeFreeRegister. With 64 registers, 10 pinned and 100 virtual numbers, 110 / 64 is 1, so
    // the capacity is 64 * 3 = 192. The sums are 64-bit so that the check below sees the true size
    // before it is narrowed.
    const int64_t capacity = total * (numbers / total + 2);
    if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(int32_t)))
        ctx->fail(COMPILE_ERROR_REGISTER_ALLOCATION, "too many register numbers");
    registerMapCapacity = static_cast<int32_t>(capacity);
    physicalMap = static_cast<int32_t*>(ctx->alloc(IR_POOL_PROGRAM, capacity * sizeof(int32_t)));
    bankMap = static_cast<int32_t*>(ctx->alloc(IR_POOL_PROGRAM, capacity * sizeof(int32_t)));
    std::fill(physicalMap, physicalMap + capacity, -1);
    std::fill(bankMap, bankMap + capacity, -1);
    denseIndexCapacity = static_cast<int32_t>(total);
    denseIndexMap = static_cast<int32_t*>(ctx->alloc(IR_POOL_PROGRAM, total * sizeof(int32_t)));
    std::fill(denseIndexMap, denseIndexMap + total, -1);
    pinnedRegisterBase = std::max(pinnedBase, 0);
    // The fill is the next number to hand out. The numbers below it exist from now on, but bankOf
    // answers -1 for them until setRegisterMapping records a bank.
    registerMapFill = static_cast<int32_t>(numbers);
}

int32_t IrProgram::bankOf(int32_t n) const {
    return bankMap != nullptr && n >= 0 && n < registerMapFill ? bankMap[n] : -1;
}

void IrProgram::setRegisterMapping(int32_t n, int32_t physical, int32_t bank) {
    if (physicalMap == nullptr || n < 0 || n >= registerMapCapacity)
        ctx->fail(COMPILE_ERROR_REGISTER_ALLOCATION, "register number outside the maps");
    physicalMap[n] = physical;
    bankMap[n] = bank;
    registerMapFill = std::max(registerMapFill, n + 1);
}

// Takes the next physical register of a bank and gives it a new register number. The number of
// used registers serves as the position of the next one, which requires the used registers to be
// packed from the bank's start: with 0 to 4 used, the next is 5. If they have holes, the chosen
// register may be in use already, and the check below then fails the compile.
int32_t IrProgram::takeFreeRegister(int bank) {
    // Bank 1 counts from register 32; a target without a second register
    // file has no such range and takes from the general registers instead.
    if (bank == 1 && registerFileEnd[1] <= registerFileBase[1]) bank = 0;
    const int32_t used = countUsedRegistersInBank(bank == 1 ? 1 : 0);
    const int32_t physical = bank == 1 ? used + 32 : used;
    if (!isPhysicalRegisterUnused(physical))
        ctx->fail(COMPILE_ERROR_REGISTER_ALLOCATION, "no free register to take");
    markPhysicalRegisterUsed(physical);
    if (physicalMap == nullptr) createRegisterMaps(0, 0);
    if (registerMapFill >= registerMapCapacity) {
        const int64_t total = std::max<int64_t>(totalRegisterCount(*ctx), 1);
        const int64_t capacity = static_cast<int64_t>(registerMapCapacity) + total;
        if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(int32_t)))
            ctx->fail(COMPILE_ERROR_REGISTER_ALLOCATION, "too many register numbers");
        auto grow = [&](int32_t*& map) {
            auto* bigger =
                static_cast<int32_t*>(ctx->alloc(IR_POOL_PROGRAM, capacity * sizeof(int32_t)));
            std::copy(map, map + registerMapCapacity, bigger);
            std::fill(bigger + registerMapCapacity, bigger + capacity, -1);
            map = bigger;
        };
        // Both maps must grow before registerMapCapacity changes, because the lambda uses the old
        // capacity to know how much to copy and where the -1 filling begins.
        grow(physicalMap);
        grow(bankMap);
        registerMapCapacity = static_cast<int32_t>(capacity);
    }
    const int32_t n = registerMapFill;
    setRegisterMapping(n, physical, bank);
    return n;
}

// What the result means depends on the phase: once the program is flagged as allocated it is the
// new register number, before that the physical register behind it.
int32_t IrProgram::takePinnedRegister(int bank) {
    const int32_t n = takeFreeRegister(bank);
    return (flags & PROGRAM_FLAG_ALLOCATED) != 0 ? n : physicalOf(n);
}

// Kind 1 is answered before the register-result test, so it gets bank 1 in any case. Other
// register results belong to bank 0 unless their position is fixed; then the number is looked up
// in the bank ranges, and -1 means that no bank contains it.
int32_t IrProgram::destinationBank(const IrInstruction& instruction) const {
    const IrOperand& destination = instruction.operand(0);
    if (destination.kind == 1) return 1;
    if (!instruction.hasRegisterResult()) return -1;
    if ((instruction.flags[0] & INSTR_FIXED_POSITION) == 0) return 0;
    for (int bank = 0; bank < 4; ++bank)
        if (destination.number >= registerFileBase[bank] &&
            destination.number < registerFileEnd[bank])
            return bank;
    return -1;
}

// Scratch arrays ------------------------------------------------------------------

int32_t IrProgram::reserveScratchArray(int32_t n) {
    if (n < 0 || n >= MAX_SCRATCH_ARRAYS)
        ctx->fail(COMPILE_ERROR_SCRATCH_REGISTERS, "scratch array number out of range");
    if (static_cast<uint32_t>(n) >= scratchInUse->bitCount) {
        // Doubles until the number fits: from 32 bits, array 100 leads through 64 to 128. The old
        // bits are copied so that earlier reservations stay, and the array is marked after the
        // growth because markScratchArray ignores numbers beyond the set.
        int32_t capacity = static_cast<int32_t>(scratchInUse->bitCount);
        while (capacity <= n) capacity *= 2;
        BitVector* grown = makeBitVector(*ctx, static_cast<uint32_t>(capacity));
        grown->copyFrom(*scratchInUse);
        scratchInUse = grown;
        scratchCapacity = capacity;
    }
    markScratchArray(n);
    return n;
}

int32_t IrProgram::allocateScratchArray() {
    int32_t n = scratchInUse->findClearRun(1);
    // With no clear bit left, the first number past the end is chosen, and reserveScratchArray
    // enlarges the set to hold it or fails at the array limit.
    if (n < 0) n = static_cast<int32_t>(scratchInUse->bitCount);
    return reserveScratchArray(n);
}

void IrProgram::markScratchArray(int32_t n) {
    if (n < 0 || static_cast<uint32_t>(n) >= scratchInUse->bitCount) return;
    scratchInUse->set(static_cast<uint32_t>(n));
    if (scratchSizes == nullptr) {
        scratchSizes = IrPtrVector::create(*ctx, IR_POOL_PROGRAM);
        scratchExcludedFromPromotion = makeBitVector(*ctx, SCRATCH_EXCLUDED_BITS);
    }
    // Marking an array again also resets its size, so the size has to be set after the
    // reservation.
    setScratchArraySize(n, 0);
}

void IrProgram::releaseScratchArray(int32_t n) {
    if (n < 0) return;
    scratchInUse->reset(static_cast<uint32_t>(n));
    if (scratchSizes != nullptr && static_cast<uint32_t>(n) < scratchSizes->size())
        setScratchArraySize(n, 0);
}

void IrProgram::setScratchArraySize(int32_t n, int32_t size) {
    if (n < 0 || n >= MAX_SCRATCH_ARRAYS || scratchSizes == nullptr) return;
    while (scratchSizes->size() <= static_cast<uint32_t>(n)) scratchSizes->pushWord(0);
    scratchSizes->setWord(static_cast<uint32_t>(n), static_cast<uint32_t>(size));
}

int32_t IrProgram::scratchArraySize(int32_t n) const {
    if (n < 0 || scratchSizes == nullptr || static_cast<uint32_t>(n) >= scratchSizes->size())
        return 0;
    return static_cast<int32_t>(scratchSizes->wordAt(static_cast<uint32_t>(n)));
}

// Arrays are packed in number order, so the offset is the sum of the sizes before n. With sizes 4,
// 0, 8 array 2 starts at 4 and array 3 would start at 12. Changing or releasing an array therefore
// moves all arrays with higher numbers, and offsets are final only when the sizes are.
int32_t IrProgram::scratchOffset(int32_t n) const {
    int64_t offset = 0;
    for (int32_t i = 0;
         i < n && scratchSizes != nullptr && static_cast<uint32_t>(i) < scratchSizes->size(); ++i) {
        const int32_t size = scratchArraySize(i);
        if (size > 0) offset += size;
    }
    return offset > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(offset);
}

// Places the scratch arrays in general registers right behind the inputs, on targets that ask for
// it. With inputs 0 to 5 and a scratch total of 10, the base is 6, the scratch range 0 to 9, and
// registers 6 to 15 are marked used and reserved. The array sizes and the input range must be
// known by then.
void IrProgram::reserveScratchRegisters() {
    const uint32_t targetFlags = ctx->target != nullptr ? ctx->target->flags() : 0;
    if ((targetFlags & TARGET_FLAG_SCRATCH_IN_REGISTERS) == 0 || scratchSizes == nullptr) return;
    scratchRange.lowest = 0;
    int64_t total = 0;
    for (uint32_t i = 0; i < scratchSizes->size(); ++i) {
        const int32_t size = scratchArraySize(static_cast<int32_t>(i));
        if (size > 0) total += size;
    }
    int32_t p = (rangeFlags & INPUT_RANGE_FIRST_SET) != 0 && !firstRange.isEmpty()
                    ? firstRange.highest - firstRange.lowest + 1
                    : 0;
    if (ctx->target != nullptr) {
        if (shaderKind == SHADER_KIND_PIXEL && p < ctx->target->minPixelInputCount())
            p = ctx->target->minPixelInputCount();
        if (shaderKind == SHADER_KIND_VERTEX && p < ctx->target->minVertexInputCount())
            p = ctx->target->minVertexInputCount();
    }
    if (total == 0) return;
    scratchRange.highest = total > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(total - 1);
    scratchRegisterBase = p;
    const bool mustFit =
        (targetFlags & TARGET_FLAG_SCRATCH_SPILLING) != 0 && !ctx->isInputSpillingEnabled();
    const int32_t registers = generalRegisterCount();
    // Registers beyond the sets cannot be marked; the walk stops there unless
    // the target requires every register to fit.
    const int64_t limit = unusedRegisters != nullptr ? unusedRegisters->bitCount : 0;
    for (int64_t i = 0; i < total; ++i, ++p) {
        if (mustFit && p >= registers)
            ctx->fail(COMPILE_ERROR_REGISTER_ALLOCATION,
                      "scratch register beyond the register file");
        if (p >= limit) break;
        markPhysicalRegisterUsedAndReserved(p);
    }
}

// Without a target this gives the same 64 as initRegisterFileLayout, so the register sets and the
// bank ranges agree.
int32_t totalRegisterCount(const IrContext& ctx) {
    int32_t total = 0;
    for (int k = 0; k < 4; ++k)
        total += ctx.target != nullptr ? ctx.target->registerFileSize(k) : (k == 0 ? 64 : 0);
    return total;
}

// Builds, on first use, one move that yields the default value of temporaries, and returns its
// value record; later calls return the top value of the move's register. Components with a defined
// default come from a float literal. The others are left out of the write mask and come through
// the previous-value operand from a declaration.
ValueRecord* IrProgram::defaultTemporaryDefinition() {
    IrContext& c = *ctx;
    if (defaultValueMove != nullptr) {
        IlRegister* reg = defaultValueMove->operand(0).reg;
        return reg != nullptr ? reg->topValue() : nullptr;
    }
    auto valueOf = [&c](IrInstruction* instruction) {
        return c.makeValueRecord != nullptr ? c.makeValueRecord(c.host, instruction) : nullptr;
    };
    // 1 gives 0.0, 2 gives 1.0, 0 is undefined (read as 0.0, left unwritten).
    float values[4];
    uint32_t undefined = 0;
    for (int k = 0; k < 4; ++k) {
        // Defaults of 2, 1, 0, 1 give the literal 1.0, 0.0, 0.0, 0.0 and an undefined mask of 4,
        // the bit of the third component.
        values[k] = defaultComponents[k] == 2 ? 1.0f : 0.0f;
        if (defaultComponents[k] == 0) undefined |= 1u << k;
    }
    IrInstruction* move = IrInstruction::create(OP_MOV, c);
    defaultValueMove = move;
    setFloatLiteralOperand(*move, c, 1, values);
    IrInstruction* literal = move->operand(1).definition;
    if (IlRegister* literalRegister = move->operand(1).reg) {
        // When the operand names a register, the literal's definition is the declaration held by
        // that register. Its value is pushed only onto an empty stack, so a literal that already
        // has a value keeps it.
        literal = literalRegister->declaration;
        if (literalRegister->valueStack->empty() && entry != nullptr)
            literalRegister->pushValue(entry, valueOf(literal));
        literalRegister->addUse(2, move);
    }
    if (undefined != 0) {
        IrInstruction* undef = IrInstruction::create(OP_DECL, c);
        IlRegister* before = registers->findOrCreate(REGTYPE_R, c.nextTemporaryNumber(), 0);
        undef->bindOperandRegister(0, before);
        before->addDefinition(undef);
        if (entry != nullptr) {
            entry->insertDeclaration(undef);
            before->pushValue(entry, valueOf(undef));
        }
        move->setPreviousValueOperand(undef, false, c);
        for (int k = 0; k < 4; ++k)
            if (undefined & (1u << k))
                move->operand(0).selector = withSelectorByte(move->operand(0).selector, k, 1);
    }
    move->operand(1).definition = literal;
    IlRegister* result = registers->findOrCreate(REGTYPE_R, move->id, 0);
    move->bindOperandRegister(0, result);
    result->addDefinition(move);
    if (entry != nullptr) entry->insertDeclaration(move);
    ValueRecord* value = valueOf(move);
    // This push is what lets a later call find the value again through topValue.
    if (entry != nullptr) result->pushValue(entry, value);
    result->assignDestination(move);
    return value;
}

}  // namespace zel
