// PtrVector: growth, insertion, removal and release.
#include "compiler/ir/PtrVector.h"

#include <cstring>

#include "compiler/ir/CompileError.h"
#include "compiler/ir/CompileError.h"

namespace zel {

void PtrVector::init(MemoryPool* owner) {
    capacity = 2;
    count = 0;
    data = owner->allocArray<void*>(2);
    pool = owner;
}

PtrVector* PtrVector::create(MemoryPool* owner) {
    auto* vector = static_cast<PtrVector*>(owner->allocObject(sizeof(PtrVector)));
    vector->init(owner);
    return vector;
}

void** PtrVector::grow(std::uint32_t i) {
    // A capacity of 0 starts from 1, since doubling 0 would never end the loop. With capacity 2
    // and i = 5 the loop goes 2, 4, 8, and count then becomes 6.
    std::uint32_t newCapacity = capacity ? capacity : 1;
    while (newCapacity <= i) {
        // Tested before the doubling, so that newCapacity cannot wrap to 0.
        if (newCapacity > UINT32_MAX / 2)
            pool->owner()->abort(COMPILE_ERROR_OUT_OF_MEMORY, "pointer vector capacity overflows");
        newCapacity *= 2;
    }
    void** newData = pool->allocArray<void*>(newCapacity);
    // The copy comes before freeLast, after which the pool may hand the old storage out again.
    if (count) std::memcpy(newData, data, count * sizeof(void*));
    pool->freeLast(data);
    data = newData;
    capacity = newCapacity;
    if (count < i + 1) count = i + 1;
    return &data[i];
}

void** PtrVector::insertAt(std::uint32_t i) {
    // The last slot after the insertion is the old count, or i when i lies beyond it. With count 3
    // and i = 1, b is 3: slots 1 and 2 move to 2 and 3.
    std::uint32_t b = count > i ? count : i;
    if (capacity < b + 1) {
        grow(b);
    } else {
        // Slots from count up are 0 already; the gap below i stays 0.
        count = b + 1;
    }
    // Runs from the top down so that each slot is read before it is overwritten.
    for (std::uint32_t k = count - 1; k > i; --k) data[k] = data[k - 1];
    data[i] = nullptr;
    return &data[i];
}

void PtrVector::removeAt(std::uint32_t i) {
    if (i >= count) return;
    --count;
    for (std::uint32_t k = i; k < count; ++k) data[k] = data[k + 1];
    // The vacated slot goes back to 0, which insertAt relies on.
    data[count] = nullptr;
}

bool PtrVector::remove(const void* value) {
    for (std::uint32_t k = 0; k < count; ++k) {
        if (data[k] == value) {
            removeAt(k);
            return true;
        }
    }
    return false;
}

void* PtrVector::popBack() {
    if (count == 0) return nullptr;  // callers never pop an empty vector
    void* value = data[count - 1];
    removeAt(count - 1);
    return value;
}

void PtrVector::release(std::uint32_t flags) {
    pool->freeLast(data);
    if (flags & RELEASE_SELF) MemoryPool::freeObject(this);
}

bool PtrVector::contains(const void* value) const {
    for (std::uint32_t k = 0; k < count; ++k)
        if (data[k] == value) return true;
    return false;
}

void PtrVector::clear() {
    if (count) std::memset(data, 0, count * sizeof(void*));
    count = 0;
}

}  // namespace zel
