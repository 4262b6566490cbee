// IR context: what the IR objects need of the compile session.
//
// Instructions, registers, blocks and the program object are built inside
// one compile attempt. They allocate from the session's pools, take ids from
// the session's counters, ask option bits and target questions, and unwind
// the compile with an error code. IrContext gathers exactly those services
// so that the IR does not depend on how the session stores them: the
// session fills the callbacks once and keeps the context for the attempt.
//
// IrPtrVector and IrListNode are the two containers the IR records embed
// (use lists, edge vectors, block and instruction lists); both live in the
// pools like everything else.
//
// This is the IR library's main header. Requires: no other compiler
// library; the owner of the compile fills the callbacks, the target view
// and the opcode table. Changes: nothing outside the IR objects it builds
// and the counters here; memory comes from the owner's pools and a failed
// check unwinds through the owner's abort with its code and reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/Abi.h"
#include "compiler/ir/CompileError.h"
#include "compiler/ir/CompileOptions.h"
#include "compiler/ir/MemoryPool.h"

namespace zel {

class IrOpcodeTable;
class IrProgram;
class IrTarget;
class IrInstruction;
struct SimplifierRuleTable;
struct ValueRecord;
class ValueNumbering;

// The session's three pools: requests, program objects, per-pass scratch.
enum IrPool : int { IR_POOL_REQUEST = 0, IR_POOL_PROGRAM = 1, IR_POOL_PASS = 2 };

// Compile error codes raised by the IR: the session's codes under the
// names the IR code uses.
enum IrErrorCode : int {
    IR_ERROR_TARGET_COUNT_LIMIT = COMPILE_ERROR_TARGET_COUNT_LIMIT,
    IR_ERROR_OUT_OF_MEMORY = COMPILE_ERROR_OUT_OF_MEMORY,
    IR_ERROR_BOOL_CONSTANT_INDEX = COMPILE_ERROR_BOOL_CONSTANT_INDEX,
    IR_ERROR_FLOAT_CONSTANT_INDEX = COMPILE_ERROR_FLOAT_CONSTANT_INDEX,
    IR_ERROR_INT_CONSTANT_INDEX = COMPILE_ERROR_INT_CONSTANT_INDEX,
    IR_ERROR_UNSUPPORTED_OPCODE = COMPILE_ERROR_UNSUPPORTED_OPCODE,
    IR_ERROR_NO_THREAD_ID_INPUT = COMPILE_ERROR_NO_THREAD_ID_INPUT,
};

struct IrContext;

// One pool of a context: where a standard container over the pools
// (PoolAllocator.h) takes its memory.
struct PoolMemory {
    IrContext* ctx;
    int pool;
};

struct IrContext {
    // Callbacks set by the owner of the context (the compile session).
    void* host = nullptr;
    // Zero-filled memory from pool `pool`; never returns null (unwinds
    // through abortCompile with IR_ERROR_OUT_OF_MEMORY instead).
    void* (*allocate)(void* host, int pool, size_t bytes) = nullptr;
    // Offers `block` back to pool `pool`: the pool takes it only when it is
    // the pool's most recent block and the pool reclaims (option 53);
    // otherwise nothing happens. Null never takes anything back.
    void (*freeLast)(void* host, int pool, void* block) = nullptr;
    // Unwinds the compile attempt with `code`; `reason` is the short text of
    // the failing check, or null. Must not return.
    void (*abortCompile)(void* host, int code, const char* reason) = nullptr;
    // True when option `option` is in force (session bit and target permit).
    bool (*optionEnabled)(void* host, int option) = nullptr;
    // True when the compile's input-spilling switch is on (a retry after a
    // register-allocation failure may turn it on); null answers false.
    bool (*inputSpillingEnabled)(void* host) = nullptr;
    // True when the compile's scratch-promotion switch is on (seeded from
    // option 110); null answers false.
    bool (*scratchPromotionEnabled)(void* host) = nullptr;
    // Limit word `index` (0-35) of the session's settings; null answers the
    // defaults (see limit()).
    int32_t (*limitWord)(void* host, int index) = nullptr;
    // True when constant folding must be conservative (the session's
    // setting); null answers false.
    bool (*conservativeFolding)(void* host) = nullptr;
    // True when folding must keep the sign of zeros even where it may fold
    // otherwise (a checking tool's setting, see keepsZeroSigns()); null
    // answers false.
    bool (*zeroSignsKept)(void* host) = nullptr;
    // Records that register `number` holds the base of a power computed
    // per channel (the output record's special-register map, vertex side or
    // pixel side); null ignores it.
    void (*markSpecialRegister)(void* host, bool vertexSide, int32_t number) = nullptr;
    // Builds the ValueRecord of a new initial definition (value numbering);
    // null when value records are not in use yet.
    ValueRecord* (*makeValueRecord)(void* host, IrInstruction* instruction) = nullptr;
    // The instruction a ValueRecord stands for.
    IrInstruction* (*valueRecordInstruction)(void* host, ValueRecord* value) = nullptr;
    // The retry policy's state for the loop transforms and the constant
    // folding (null: a first attempt with the given budget, folding on):
    // the current unroll budget, whether the compile has retried, and
    // raising the attempt's largest unrolled size to `size`.
    uint32_t (*retryUnrollBudget)(void* host) = nullptr;
    bool (*retryHasRetried)(void* host) = nullptr;
    void (*noteUnrolledSize)(void* host, uint32_t size) = nullptr;
    // The retry policy's rewrite switch: on, constant folding replaces an
    // instruction by a move of its values; off, it only records them. Null
    // answers on.
    bool (*constantRewriteEnabled)(void* host) = nullptr;
    // True when the session's setting `which` equals `value`; null answers
    // false.
    bool (*settingEquals)(void* host, uint32_t which, int32_t value) = nullptr;

    // The answers of optionEnabled for options 0-255, bit n for option n,
    // while optionMaskValid is set: the owner fills them while they cannot
    // change (the session for the run of one pipeline step), and the many
    // option questions of a pass are a bit test instead of a call.
    uint8_t optionMask[32] = {};
    bool optionMaskValid = false;

    // The owner's pools, when it lends them: pool n's blocks come straight
    // from pools[n], inline, without a call through `allocate` (an IR
    // object allocation is the commonest call of a compile). A null entry
    // leaves the pool to the callbacks.
    MemoryPool* pools[3] = {};

    IrProgram* program = nullptr;  // the program under construction
    const IrTarget* target = nullptr;
    // The opcode table new instructions take their descriptors and shapes
    // from (OpcodeTable::forIr()).
    const IrOpcodeTable* opcodes = nullptr;
    // The simplifier's rules that opcode value hooks call; null (or a null
    // entry) answers that the rule does not apply.
    const SimplifierRuleTable* simplifierRules = nullptr;
    // The state of value numbering (node tables, probe nodes, scoped value
    // tables) while the optimiser numbers the program's values; null
    // otherwise. It lives in the pass pool.
    ValueNumbering* valueNumbering = nullptr;
    // A paired compile: the compile's vertex-side and kind-2 input
    // descriptions are different records. The driver hands one record for
    // every kind, so its compiles are never paired.
    bool pairedInputDescriptions = false;

    // Counters of the stage; ids are unique within it and never reused. The
    // compile session owns one context and hands these out under its own
    // names as well (CompilerSession::nextInstructionId and the like), so
    // every part of the compiler counts in one place.
    int32_t instructionCounter = 0;
    int32_t blockCounter = 0;
    int32_t registerCounter = 0;
    int32_t valueCounter = 1;
    int32_t temporaryCounter = 0;  // decremented before each use: -1, -2, ...
    int32_t constantRegisterCounter = 0;
    int32_t cliCounter = 0;
    int32_t triCounter = 0;
    int32_t vliCounter = 0;
    int32_t oliCounter = 0;
    // Constant slot of the counterless loops' literal, -1 until asked.
    int32_t counterlessLoopSlot = -1;
    // Counters of the later passes: virtual registers (from 1), the
    // simplifier's MIX temporaries (down from -1), phi-copy temporaries, the
    // value-numbering node ids and the largest spill count seen.
    int32_t virtualRegisterCounter = 1;
    int32_t mixTemporaryCounter = 0;
    int32_t phiCopyTemporaryCounter = 0;
    int32_t valueNodeCounter = 4;
    int32_t constantNodeCounter = -2;
    int32_t largestSpillCount = 0;

    // Debug switch: verify and dump the program after every pipeline step.
    bool debugVerify = false;

    void* alloc(int pool, size_t bytes) {
        if (static_cast<unsigned>(pool) < 3 && pools[pool] != nullptr && bytes <= UINT32_MAX)
            return pools[pool]->alloc(static_cast<uint32_t>(bytes == 0 ? 4 : bytes));
        void* memory = allocate(host, pool, bytes == 0 ? 4 : bytes);
        if (memory == nullptr) fail(IR_ERROR_OUT_OF_MEMORY, "pool allocation refused");
        return memory;
    }
    // Container storage (MemoryPool::allocStorage): a block of pool `pool`
    // that may hold what an earlier user left; without the pool itself, a
    // block as alloc makes it.
    void* allocStorage(int pool, size_t bytes) {
        if (static_cast<unsigned>(pool) < 3 && pools[pool] != nullptr && bytes - 1 < UINT32_MAX)
            return pools[pool]->allocStorage(static_cast<uint32_t>(bytes));
        return alloc(pool, bytes);
    }
    // Storage of `bytes` its container no longer uses: the pool's most
    // recent block goes back as offerBack takes it, any other is filed for
    // allocStorage to hand out again.
    void giveBackStorage(int pool, void* block, size_t bytes) {
        if (static_cast<unsigned>(pool) < 3 && pools[pool] != nullptr) {
            MemoryPool& memory = *pools[pool];
            if (block == memory.lastAllocation() && memory.reclaims())
                memory.freeLast(block);
            else if (bytes <= UINT32_MAX)
                memory.giveBack(block, static_cast<uint32_t>(bytes));
        } else if (freeLast != nullptr) {
            freeLast(host, pool, block);
        }
    }
    // Grows storage from `bytes` to `grown` where it stands when it ends its
    // pool's last block and the pool has the room (MemoryPool::tryExtend).
    bool extendStorage(int pool, void* block, size_t bytes, size_t grown) {
        return static_cast<unsigned>(pool) < 3 && pools[pool] != nullptr && grown <= UINT32_MAX &&
               pools[pool]->tryExtend(block, static_cast<uint32_t>(bytes),
                                      static_cast<uint32_t>(grown));
    }
    // Offers a block of pool `pool` back (see the freeLast callback).
    void offerBack(int pool, void* block) {
        if (static_cast<unsigned>(pool) < 3 && pools[pool] != nullptr)
            pools[pool]->freeLast(block);
        else if (freeLast != nullptr)
            freeLast(host, pool, block);
    }
    // Pool `pool` of this context as the memory of standard containers
    // (PoolAllocator.h).
    PoolMemory memory(int pool) { return PoolMemory{this, pool}; }
    template <class T, class... Args>
    T* make(int pool, Args&&... args) {
        static_assert(alignof(T) <= alignof(void*), "pool blocks are pointer-aligned");
        return new (alloc(pool, sizeof(T))) T(static_cast<Args&&>(args)...);
    }
    // Ends the compile attempt with `code`. `reason` names the failing check
    // in a few words (many checks share one code); the session keeps it for
    // tests and debug dumps.
    [[noreturn]] void fail(int code, const char* reason = nullptr);
    // Ends the compile attempt on a broken invariant of the compiler (its
    // own bug, whatever the program): COMPILE_ERROR_INTERNAL with
    // `invariant`, the few words of the check that failed. Like every abort
    // it unwinds to the compile entry, which reports a failure; it never
    // takes the retry paths of an input that is too large.
    [[noreturn]] void internalFault(const char* invariant) {
        fail(COMPILE_ERROR_INTERNAL, invariant);
    }
    bool isOptionEnabled(int option) const {
        if (optionMaskValid)
            return static_cast<unsigned>(option) < 8 * sizeof optionMask &&
                   ((optionMask[static_cast<unsigned>(option) / 8] >> (option % 8)) & 1u) != 0;
        return optionEnabled != nullptr && optionEnabled(host, option);
    }
    // The session's limit word `index`: bounds on how often a transform may
    // run, the chain-balancing threshold (32) and the like. Without a
    // session the defaults hold.
    int32_t limit(int index) const {
        return limitWord != nullptr ? limitWord(host, index) : defaultLimit(index);
    }
    // The defaults of the session's limit words (it starts from these): 64
    // register-allocation attempts (14), 32 compile attempts (31), a
    // chain-balancing threshold of 4 (32), 4 at 35, no bound elsewhere.
    static constexpr int32_t defaultLimit(int index) {
        if (index == 14) return 64;
        if (index == 31) return 32;
        if (index == 32 || index == 35) return 4;
        return 0x7FFFFFFF;
    }
    // The retry policy's unroll budget; without a session the target's
    // budget (`targetBudget`) holds.
    uint32_t unrollBudget(uint32_t targetBudget) const {
        return retryUnrollBudget != nullptr ? retryUnrollBudget(host) : targetBudget;
    }
    bool hasRetried() const { return retryHasRetried != nullptr && retryHasRetried(host); }
    void recordUnrolledSize(uint32_t size) {
        if (noteUnrolledSize != nullptr) noteUnrolledSize(host, size);
    }
    bool isConstantRewriteEnabled() const {
        return constantRewriteEnabled == nullptr || constantRewriteEnabled(host);
    }
    bool isSettingEqual(uint32_t which, int32_t value) const {
        return settingEquals != nullptr && settingEquals(host, which, value);
    }
    bool isConservativeFolding() const {
        return conservativeFolding != nullptr && conservativeFolding(host);
    }
    // The rewrites whose only effect on a value is the sign of a zero (x * 1
    // -> x and x * 0 + c -> c on the zero-factor multiply, x + 0 -> x,
    // -(+0.0) read as +0.0, a negate pushed into a product, ...) are made
    // unless this answers true: under conservative folding, or when a tool
    // asks for exactly those rewrites to be left out.
    bool keepsZeroSigns() const {
        return isConservativeFolding() || (zeroSignsKept != nullptr && zeroSignsKept(host));
    }
    int32_t nextTemporaryNumber() { return --temporaryCounter; }
    bool isInputSpillingEnabled() const {
        return inputSpillingEnabled != nullptr && inputSpillingEnabled(host);
    }
    bool isScratchPromotionEnabled() const {
        return scratchPromotionEnabled != nullptr && scratchPromotionEnabled(host);
    }
    // Every counter back to its value at the start of a stage; the callbacks,
    // the target and the program stay.
    void resetCounters();
};

// Growable vector of pointers, storage and record in one pool. Created
// with capacity 2; grows by doubling; removal keeps the order.
class IrPtrVector {
public:
    static IrPtrVector* create(IrContext& ctx, int pool, uint32_t capacity = 2);
    // `count` empty vectors of capacity 2 from one block of `pool`, as
    // create makes each: for the objects that carry several (registers,
    // blocks), one allocation instead of one per vector.
    static void createSeveral(IrContext& ctx, int pool, IrPtrVector** vectors, uint32_t count);

    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    void* at(uint32_t i) const { return data_[i]; }
    template <class T>
    T* get(uint32_t i) const {
        return static_cast<T*>(data_[i]);
    }
    void set(uint32_t i, void* value) { data_[i] = value; }
    void** begin() const { return data_; }
    void** end() const { return data_ + count_; }

    void push(void* value) {
        if (count_ == capacity_) grow(capacity_ * 2);
        data_[count_++] = value;
    }
    void insertAt(uint32_t i, void* value);
    void removeAt(uint32_t i);
    // Removes the first entry equal to value; false when absent.
    bool removeFirst(void* value);
    // Removes every entry equal to value; returns how many.
    uint32_t removeAll(void* value);
    int32_t indexOf(const void* value) const;
    bool contains(const void* value) const { return indexOf(value) >= 0; }
    void* popBack() { return count_ == 0 ? nullptr : data_[--count_]; }
    void clear() { count_ = 0; }
    // At least n entries: the new ones null, the storage grown once to
    // hold them (doubling, or to n when that is more).
    void growTo(uint32_t n);

    // Slots that hold a 32-bit value instead of a pointer (sizes by array
    // number, hashes beside their elements). The value is zero-extended into
    // the slot, so it comes back whole in either build; reading a word from a
    // slot that holds a real address is a fault and aborts.
    void pushWord(uint32_t value) { push(wordSlot(value)); }
    void setWord(uint32_t i, uint32_t value) { data_[i] = wordSlot(value); }
    uint32_t wordAt(uint32_t i) const {
        return toWord32(reinterpret_cast<uintptr_t>(data_[i]), "word slot of a pointer vector");
    }

private:
    IrPtrVector() = default;
    void grow(uint32_t capacity);
    static void* wordSlot(uint32_t value) {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(value));
    }

    // The context and pool storage comes from, as one word: the context's
    // address with the pool number (0-2) in its two low bits, so that the
    // many small vectors of registers, blocks and use lists take three
    // words rather than four.
    static constexpr uintptr_t POOL_BITS = 3;
    static_assert(alignof(IrContext) > POOL_BITS, "a context's address leaves two low bits free");
    void setOwner(IrContext& ctx, int pool) {
        owner_ = reinterpret_cast<uintptr_t>(&ctx) | (static_cast<uintptr_t>(pool) & POOL_BITS);
    }
    IrContext& ownerContext() const { return *reinterpret_cast<IrContext*>(owner_ & ~POOL_BITS); }
    int ownerPool() const { return static_cast<int>(owner_ & POOL_BITS); }

    uint32_t capacity_ = 0;
    uint32_t count_ = 0;
    void** data_ = nullptr;
    uintptr_t owner_ = 0;
};
static_assert(sizeof(IrPtrVector) == 2 * sizeof(uint32_t) + sizeof(void*) + sizeof(uintptr_t),
              "no padding: 16 bytes on the phone, 24 in the 64-bit build");

// Node of an intrusive doubly linked list. A list is a pair of sentinel
// nodes (IrList); an element is unlinked when both links are null.
struct IrListNode {
    IrListNode* prev = nullptr;
    IrListNode* next = nullptr;

    bool isLinked() const { return prev != nullptr; }
    void insertBefore(IrListNode* position) {
        prev = position->prev;
        next = position;
        position->prev->next = this;
        position->prev = this;
    }
    void insertAfter(IrListNode* position) { insertBefore(position->next); }
    void unlink() {
        if (prev == nullptr) return;
        prev->next = next;
        next->prev = prev;
        prev = next = nullptr;
    }
};

struct IrList {
    IrListNode head;
    IrListNode tail;

    IrList() { reset(); }
    IrList(const IrList&) = delete;
    IrList& operator=(const IrList&) = delete;
    void reset() {
        head.prev = nullptr;
        head.next = &tail;
        tail.prev = &head;
        tail.next = nullptr;
    }
    bool empty() const { return head.next == &tail; }
    IrListNode* first() const { return empty() ? nullptr : head.next; }
    IrListNode* last() const { return empty() ? nullptr : tail.prev; }
    bool isEnd(const IrListNode* node) const { return node == &tail || node == &head; }
    void pushBack(IrListNode* node) { node->insertBefore(&tail); }
    void pushFront(IrListNode* node) { node->insertAfter(&head); }
};

}  // namespace zel
