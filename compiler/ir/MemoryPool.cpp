// Memory pools: chunk management, last-block reclaim and release.
#include "compiler/ir/MemoryPool.h"

#include <cstring>

#include "compiler/ir/CompileError.h"

namespace zel {

void MemoryPool::init(PoolOwner* owner) {
    owner_ = owner;
    chunks_ = nullptr;
    bump_ = nullptr;
    unused_ = 0;
    chunkEnd_ = nullptr;
    lastAllocation_ = nullptr;
    reclaim_ = 0;
    reusableClasses_ = 0;
}

void* MemoryPool::allocSlow(std::uint32_t n) {
    if (n > UINT32_MAX - (BLOCK_ALIGN - 1))
        owner_->abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool block size overflows");
    std::uint32_t m = n ? roundUp(n) : BLOCK_ALIGN;
    const std::uint32_t room = static_cast<std::uint32_t>(chunkEnd_ - bump_);
    if (m > room) {
        // A new current chunk would leave less room after the block than
        // the current one has: the block gets a chunk of its own (no more
        // than it needs), and the current chunk keeps serving.
        if (room >= KEPT_ROOM_BYTES && (m >= MIN_CHUNK_BYTES || MIN_CHUNK_BYTES - m <= room))
            return allocOwnChunk(m);
        addChunk(m);
    }
    std::uint8_t* block = bump_;
    bump_ += m;
    lastAllocation_ = block;
    return block;
}

void MemoryPool::addChunk(std::uint32_t n) {
    // The usable size is at least MIN_CHUNK_BYTES; a size that would wrap
    // with the round-up or the header is more than any host can give.
    if (n > UINT32_MAX - (BLOCK_ALIGN - 1) - CHUNK_HEADER_BYTES)
        owner_->abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool chunk size overflows");
    std::uint32_t usable = roundUp(n);
    if (usable < MIN_CHUNK_BYTES) usable = MIN_CHUNK_BYTES;
    std::uint32_t size = usable + CHUNK_HEADER_BYTES;
    auto* chunk = static_cast<PoolChunkHeader*>(owner_->allocOrAbort(size));
    chunk->next = chunks_;
    chunk->size = size;
    chunks_ = chunk;
    std::uint8_t* base = reinterpret_cast<std::uint8_t*>(chunk);
    bump_ = base + CHUNK_HEADER_BYTES;
    lastAllocation_ = bump_;
    chunkEnd_ = base + size;
}

void* MemoryPool::allocOwnChunk(std::uint32_t m) {
    if (m > UINT32_MAX - CHUNK_HEADER_BYTES)
        owner_->abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool chunk size overflows");
    const std::uint32_t size = m + CHUNK_HEADER_BYTES;
    auto* chunk = static_cast<PoolChunkHeader*>(owner_->allocOrAbort(size));
    chunk->next = chunks_;
    chunk->size = size;
    chunks_ = chunk;
    std::uint8_t* block = reinterpret_cast<std::uint8_t*>(chunk) + CHUNK_HEADER_BYTES;
    lastAllocation_ = block;
    return block;
}

void* MemoryPool::allocZeroed(std::uint32_t count, std::uint32_t size) {
    std::uint32_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        owner_->abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool array size overflows");
    void* block = alloc(bytes);
    // Pool memory is zero already; clearing keeps the promise explicit for
    // callers that reuse what freeLast gave back.
    std::memset(block, 0, bytes);
    return block;
}

void MemoryPool::freeLast(void* block) {
    if (!reclaim_ || block == nullptr || block != lastAllocation_) return;
    // A block with a chunk of its own gives the chunk back to the host; the
    // block before it cannot be given back any more.
    if (!isCurrentChunk(chunks_) &&
        block == reinterpret_cast<std::uint8_t*>(chunks_) + CHUNK_HEADER_BYTES) {
        PoolChunkHeader* own = chunks_;
        chunks_ = own->next;
        owner_->hostFree(own);
        lastAllocation_ = nullptr;
        return;
    }
    std::uint8_t* start = static_cast<std::uint8_t*>(block);
    std::memset(start, 0, static_cast<std::size_t>(bump_ - start));
    bump_ = start;
}

void MemoryPool::releaseAll() {
    PoolChunkHeader* chunk = chunks_;
    while (chunk) {
        PoolChunkHeader* older = chunk->next;
        owner_->hostFree(chunk);
        chunk = older;
    }
    chunks_ = nullptr;
    bump_ = nullptr;
    chunkEnd_ = nullptr;
    lastAllocation_ = nullptr;
    unused_ = 0;
    forgetReusable();
}

void MemoryPool::rewind() {
    PoolChunkHeader* oldest = chunks_;
    if (oldest == nullptr) return;
    const bool oldestIsCurrent = oldest->next == nullptr;
    // A kept chunk nothing was taken from since it was last handed out
    // again (the pipeline empties the scratch pool after steps that may not
    // have used it) is already as rewinding would leave it.
    if (oldestIsCurrent && oldest->size == MIN_CHUNK_BYTES + CHUNK_HEADER_BYTES &&
        bump_ == reinterpret_cast<std::uint8_t*>(oldest) + CHUNK_HEADER_BYTES) {
        lastAllocation_ = nullptr;
        unused_ = 0;
        forgetReusable();
        return;
    }
    while (oldest->next != nullptr) oldest = oldest->next;
    // A chunk made larger for one big block is not kept: clearing it again
    // after every emptying would cost more than a new chunk.
    if (oldest->size != MIN_CHUNK_BYTES + CHUNK_HEADER_BYTES) {
        releaseAll();
        return;
    }
    // The chunks after the oldest go back to the host, newest first.
    oldest = chunks_;
    while (oldest->next != nullptr) {
        PoolChunkHeader* older = oldest->next;
        owner_->hostFree(oldest);
        oldest = older;
    }
    std::uint8_t* base = reinterpret_cast<std::uint8_t*>(oldest);
    std::uint8_t* start = base + CHUNK_HEADER_BYTES;
    // The oldest chunk was filled up to the bump pointer while it is the
    // current chunk (own chunks of large blocks may stand in front of it);
    // one left behind for a newer chunk may be used to its end.
    std::uint8_t* used = isCurrentChunk(oldest) ? bump_ : base + oldest->size;
    std::memset(start, 0, static_cast<std::size_t>(used - start));
    chunks_ = oldest;
    bump_ = start;
    chunkEnd_ = base + oldest->size;
    lastAllocation_ = nullptr;
    unused_ = 0;
    forgetReusable();
}

void* MemoryPool::allocObject(std::uint32_t size) {
    if (size > UINT32_MAX - POOL_WORD_BYTES)
        owner_->abort(COMPILE_ERROR_OUT_OF_MEMORY, "pool object size overflows");
    auto* block = static_cast<std::uint8_t*>(alloc(size + POOL_WORD_BYTES));
    MemoryPool* self = this;
    std::memcpy(block, &self, sizeof(self));
    return block + POOL_WORD_BYTES;
}

std::uint32_t MemoryPool::chunkBytes() const {
    std::uint32_t total = 0;
    for (const PoolChunkHeader* chunk = chunks_; chunk; chunk = chunk->next) total += chunk->size;
    return total;
}

}  // namespace zel
