// IrContext services and the pool-backed pointer vector of the IR.
#include "compiler/ir/IrContext.h"

#include <cstdlib>
#include <cstring>

namespace zel {

// Ends a failed compile attempt, restores the stage counters and does the part of the pointer
// vector's work that allocates or shifts entries. A vector record stays at its address for life,
// while its array may move whenever grow runs, so pointers from begin() or end() do not survive an
// insertion. Slots from count_ up to capacity_ hold leftovers, and growTo clears them before they
// become entries. The size checks end in fail, which never returns, so the code after them relies
// on the checked range.
void IrContext::fail(int code, const char* reason) {
    if (abortCompile != nullptr) abortCompile(host, code, reason);
    // The owner's abort must unwind; reaching here is an internal bug.
    std::abort();
}

void IrContext::resetCounters() {
    // A default-constructed context supplies the start values, so they are written once, in the
    // header; several are not zero, such as 1 for valueCounter and -2 for constantNodeCounter. A
    // counter added to the header needs a line here too, or it keeps its old value across the
    // reset.
    const IrContext fresh;
    instructionCounter = fresh.instructionCounter;
    blockCounter = fresh.blockCounter;
    registerCounter = fresh.registerCounter;
    valueCounter = fresh.valueCounter;
    temporaryCounter = fresh.temporaryCounter;
    constantRegisterCounter = fresh.constantRegisterCounter;
    cliCounter = fresh.cliCounter;
    triCounter = fresh.triCounter;
    vliCounter = fresh.vliCounter;
    oliCounter = fresh.oliCounter;
    counterlessLoopSlot = fresh.counterlessLoopSlot;
    virtualRegisterCounter = fresh.virtualRegisterCounter;
    mixTemporaryCounter = fresh.mixTemporaryCounter;
    phiCopyTemporaryCounter = fresh.phiCopyTemporaryCounter;
    valueNodeCounter = fresh.valueNodeCounter;
    constantNodeCounter = fresh.constantNodeCounter;
    largestSpillCount = fresh.largestSpillCount;
}

IrPtrVector* IrPtrVector::create(IrContext& ctx, int pool, uint32_t capacity) {
    // push and insertAt grow by doubling, and doubling zero would never give room.
    if (capacity == 0) capacity = 2;
    if (capacity > (UINT32_MAX - sizeof(IrPtrVector)) / sizeof(void*))
        ctx.fail(IR_ERROR_OUT_OF_MEMORY, "pointer vector capacity overflows");
    // The object and its first storage are one block: one allocation for
    // the many small vectors every register and block carries. Growing
    // extends the storage or moves it (see grow).
    static_assert(sizeof(IrPtrVector) % alignof(void*) == 0);
    void* block = ctx.alloc(pool, sizeof(IrPtrVector) + capacity * sizeof(void*));
    IrPtrVector* v = new (block) IrPtrVector();
    v->setOwner(ctx, pool);
    v->capacity_ = capacity;
    // The array starts directly behind the record, which the static_assert keeps aligned for
    // pointers.
    v->data_ = reinterpret_cast<void**>(v + 1);
    return v;
}

void IrPtrVector::createSeveral(IrContext& ctx, int pool, IrPtrVector** vectors, uint32_t count) {
    constexpr uint32_t CAPACITY = 2;
    constexpr uint32_t BYTES = sizeof(IrPtrVector) + CAPACITY * sizeof(void*);
    static_assert(BYTES % alignof(IrPtrVector) == 0, "each vector stays aligned");
    // The product count * BYTES below is computed in 32 bits; this bound keeps it from wrapping
    // into a block that is too small.
    if (count > UINT32_MAX / BYTES)
        ctx.fail(IR_ERROR_OUT_OF_MEMORY, "pointer vector count overflows");
    auto* block = static_cast<std::uint8_t*>(ctx.alloc(pool, count * BYTES));
    for (uint32_t k = 0; k < count; ++k) {
        // With 8-byte pointers BYTES is 24 + 2 * 8 = 40, so vector 3 starts at byte 120 and its
        // array at byte 144.
        IrPtrVector* v = new (block + k * BYTES) IrPtrVector();
        v->setOwner(ctx, pool);
        v->capacity_ = CAPACITY;
        v->data_ = reinterpret_cast<void**>(v + 1);
        vectors[k] = v;
    }
}

void IrPtrVector::grow(uint32_t capacity) {
    IrContext& ctx = ownerContext();
    const int pool = ownerPool();
    const size_t bytes = size_t{capacity_} * sizeof(void*);
    const size_t grown = size_t{capacity} * sizeof(void*);
    // The first test catches a doubling that wrapped, as 0x80000000 * 2 gives 0; the second
    // catches a byte size that does not fit size_t.
    if (capacity < capacity_ || grown / sizeof(void*) != capacity)
        ctx.fail(IR_ERROR_OUT_OF_MEMORY, "pointer vector capacity overflows");
    // The storage grows where it stands when nothing was allocated behind
    // it; otherwise it moves and the old array serves a later container.
    if (!ctx.extendStorage(pool, data_, bytes, grown)) {
        void** data = static_cast<void**>(ctx.allocStorage(pool, grown));
        // Only live entries are copied, and this must come before the old array is given back,
        // since the pool may then reuse it.
        std::memcpy(data, data_, count_ * sizeof(void*));
        ctx.giveBackStorage(pool, data_, bytes);
        data_ = data;
    }
    capacity_ = capacity;
}

void IrPtrVector::growTo(uint32_t n) {
    if (n <= count_) return;
    // From capacity 2, n = 3 grows to 4 and n = 9 to exactly 9. If the doubling wraps, the result
    // is below n, so n is taken.
    if (n > capacity_) grow(n > capacity_ * 2 ? n : capacity_ * 2);
    std::memset(data_ + count_, 0, (n - count_) * sizeof(void*));
    count_ = n;
}

void IrPtrVector::insertAt(uint32_t i, void* value) {
    // An index past the end appends instead of leaving a gap.
    if (i > count_) i = count_;
    if (count_ == capacity_) grow(capacity_ * 2);
    std::memmove(data_ + i + 1, data_ + i, (count_ - i) * sizeof(void*));
    data_[i] = value;
    ++count_;
}

void IrPtrVector::removeAt(uint32_t i) {
    if (i >= count_) return;
    std::memmove(data_ + i, data_ + i + 1, (count_ - i - 1) * sizeof(void*));
    --count_;
}

bool IrPtrVector::removeFirst(void* value) {
    const int32_t i = indexOf(value);
    if (i < 0) return false;
    removeAt(static_cast<uint32_t>(i));
    return true;
}

uint32_t IrPtrVector::removeAll(void* value) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count_; ++i)
        if (data_[i] != value) data_[kept++] = data_[i];
    const uint32_t removed = count_ - kept;
    count_ = kept;
    return removed;
}

int32_t IrPtrVector::indexOf(const void* value) const {
    for (uint32_t i = 0; i < count_; ++i)
        if (data_[i] == value) return static_cast<int32_t>(i);
    return -1;
}

}  // namespace zel
