// MemoryPool: the bump allocator behind every compiler allocation.
//
// A pool hands out blocks from large chunks obtained through its session's
// host allocation callback. Blocks are never freed one by one, except that
// the most recent block can be given back (freeLast) while the reclaim flag
// is set; releaseAll returns every chunk to the host, rewind all but the
// oldest. A block that does not fit the rest of the current chunk, when
// that rest is at least what a new chunk would have left after the block,
// gets a chunk of exactly its size and the current chunk stays current:
// the pool then never holds more than it would with a new current chunk. Memory handed out is always zero: host chunks are zeroed, freeLast
// zeroes what it takes back, rewind clears what the kept chunk handed out
// and a chunk is never reused after releaseAll. Objects that live in a pool are
// allocated one word larger, with their pool in that first word, so that an
// object can find its pool (newObject, poolOf, deleteObject).
//
// Arrays that their containers move when they grow (pointer vectors, hash
// tables) are container storage: taken with allocStorage and handed back
// with giveBack when the container moves out, a block is filed by its size
// class and the next request of that class takes it again, so an array a
// container outgrew serves the next one instead of staying unused until the
// pool is released. A block taken again holds what its last user left. The
// last block of the current chunk grows where it stands (tryExtend).
//
// Allocation never returns null: an exhausted host or a size whose
// arithmetic would overflow aborts the compile with COMPILE_ERROR_OUT_OF_MEMORY.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include "common/Abi.h"

#include "compiler/ir/CompileError.h"

namespace zel {

// What a pool needs of its owner (the compile session): host memory for its
// chunks, and the error trap that ends the compile when there is none.
class PoolOwner : public CompileErrorTrap {
public:
    // A block from the host; none ends the compile with
    // COMPILE_ERROR_OUT_OF_MEMORY.
    virtual void* allocOrAbort(std::uint32_t size) = 0;
    virtual void hostFree(void* block) = 0;

protected:
    ~PoolOwner() = default;
};

// Header of every chunk (8 bytes on the 32-bit target, 16 in the 64-bit build).
struct PoolChunkHeader {
    PoolChunkHeader* next;  // older chunk
    std::uint32_t size;     // bytes including this header
};
ZEL_LAYOUT_CHECK(sizeof(PoolChunkHeader) == 8);

class MemoryPool {
public:
    // Blocks are aligned and rounded to a pointer: 4 bytes on the phone, 8 in
    // the 64-bit build, whose pool objects hold pointers too.
    static constexpr std::uint32_t BLOCK_ALIGN = alignof(void*);
    // Smallest usable size of a chunk; keeps host calls rare.
    static constexpr std::uint32_t MIN_CHUNK_BYTES = 12248;
    static constexpr std::uint32_t CHUNK_HEADER_BYTES = sizeof(PoolChunkHeader);
    // Bytes of the pool word in front of a pool object.
    static constexpr std::uint32_t POOL_WORD_BYTES = sizeof(MemoryPool*);
    // The least rest of the current chunk worth keeping behind a block
    // that gets a chunk of its own.
    static constexpr std::uint32_t KEPT_ROOM_BYTES = 64;

    // Clears every field and sets the owner; the pool holds no chunk.
    void init(PoolOwner* owner);

    // n bytes rounded up to BLOCK_ALIGN, zeroed; a request of 0 bytes gets a
    // valid block of BLOCK_ALIGN bytes.
    void* alloc(std::uint32_t n) {
        // Fast path: the block fits in the current chunk. n is compared
        // with the room left before it is rounded, so nothing can wrap.
        std::uint32_t room = static_cast<std::uint32_t>(chunkEnd_ - bump_);
        if (n <= room) {
            std::uint32_t m = n ? roundUp(n) : BLOCK_ALIGN;
            if (m <= room) {
                std::uint8_t* block = bump_;
                bump_ += m;
                lastAllocation_ = block;
                return block;
            }
        }
        return allocSlow(n);
    }
    // count * size bytes, zeroed; overflow of the product aborts.
    void* allocZeroed(std::uint32_t count, std::uint32_t size);
    // Gives block back when the reclaim flag is set and block is the last
    // allocation; otherwise nothing happens.
    void freeLast(void* block);
    // Returns every chunk to the host, most recent first.
    void releaseAll();
    // Empties the pool but keeps its oldest chunk: the other chunks go back
    // to the host and the kept one is cleared where it was used and handed
    // out again from its start. A pool emptied after every pass of a compile
    // then asks the host for a chunk once, not after each emptying.
    void rewind();
    // Adds a chunk with room for at least n bytes; the rest of the current
    // chunk is abandoned.
    void addChunk(std::uint32_t n);
    // The current chunk is the one the bump pointer hands out from: the
    // most recent chunk, or the one behind the own chunks of large blocks
    // made since.
    bool isCurrentChunk(const PoolChunkHeader* chunk) const {
        return chunk != nullptr &&
               reinterpret_cast<const std::uint8_t*>(chunk) + chunk->size == chunkEnd_;
    }

    // n bytes of container storage: a block given back earlier whose size
    // class is n's when there is one (its contents are what its last user
    // left), else a block as alloc makes it.
    void* allocStorage(std::uint32_t n) {
        if (reusableClasses_ != 0 && n - 1 < REUSED_BYTES_LIMIT) {
            const unsigned k = static_cast<unsigned>(std::bit_width(n - 1));
            if ((reusableClasses_ >> k) & 1u) {
                ReusableBlock* block = reusable_[k];
                reusable_[k] = block->next;
                if (block->next == nullptr) reusableClasses_ &= ~(1u << k);
                return block;
            }
        }
        return alloc(n);
    }
    // Files the n-byte block (storage its user no longer reads) for
    // allocStorage to hand out again. A block too small to hold the link of
    // its class's list is left unused.
    void giveBack(void* block, std::uint32_t n) {
        if (block == nullptr || n < sizeof(ReusableBlock)) return;
        const unsigned k = static_cast<unsigned>(std::bit_width(n)) - 1;
        auto* reusable = static_cast<ReusableBlock*>(block);
        reusable->next = (reusableClasses_ >> k) & 1u ? reusable_[k] : nullptr;
        reusable_[k] = reusable;
        reusableClasses_ |= 1u << k;
    }
    // Grows the n-byte block to m bytes where it stands, when it ends the
    // last allocation of the current chunk (or is all of it) and the chunk
    // has the room; answers whether it did (the added bytes are zero).
    bool tryExtend(void* block, std::uint32_t n, std::uint32_t m) {
        std::uint8_t* start = static_cast<std::uint8_t*>(block);
        const std::uint32_t room = static_cast<std::uint32_t>(chunkEnd_ - bump_);
        if (start == nullptr || start + roundUp(n) != bump_ || start < lastAllocation_ ||
            lastAllocation_ == nullptr || m < n || m - n > room)
            return false;
        const std::uint32_t added = roundUp(m) - roundUp(n);
        if (added > room) return false;
        bump_ += added;
        return true;
    }

    // Pool objects: a block one word larger, the pool in the first word.
    void* allocObject(std::uint32_t size);
    static MemoryPool* poolOf(const void* object) {
        MemoryPool* pool;
        __builtin_memcpy(&pool, static_cast<const std::uint8_t*>(object) - POOL_WORD_BYTES,
                         sizeof(pool));
        return pool;
    }
    // Offers the object's block (pool word included) back to its pool.
    static void freeObject(void* object) {
        std::uint8_t* block = static_cast<std::uint8_t*>(object) - POOL_WORD_BYTES;
        poolOf(object)->freeLast(block);
    }
    template <class T, class... Args>
    T* newObject(Args&&... args) {
        static_assert(alignof(T) <= BLOCK_ALIGN, "pool blocks are pointer-aligned");
        return new (allocObject(sizeof(T))) T(std::forward<Args>(args)...);
    }
    // Runs the destructor and offers the block back to the object's pool.
    template <class T>
    static void deleteObject(T* object) {
        object->~T();
        freeObject(object);
    }
    template <class T>
    T* allocArray(std::uint32_t count) {
        static_assert(alignof(T) <= BLOCK_ALIGN, "pool blocks are pointer-aligned");
        return static_cast<T*>(allocZeroed(count, sizeof(T)));
    }

    PoolOwner* owner() const { return owner_; }
    bool reclaims() const { return reclaim_ != 0; }
    void setReclaim(bool on) { reclaim_ = on ? 1 : 0; }
    PoolChunkHeader* chunks() const { return chunks_; }
    std::uint8_t* bumpPointer() const { return bump_; }
    std::uint8_t* chunkEnd() const { return chunkEnd_; }
    std::uint8_t* lastAllocation() const { return lastAllocation_; }
    // Bytes of all chunks now held, headers included.
    std::uint32_t chunkBytes() const;

private:
    // A block given back: the link to the next one of its size class.
    struct ReusableBlock {
        ReusableBlock* next;
    };
    // Size classes are powers of two: a block of n bytes is filed under
    // class floor(log2 n) and a request of n bytes takes from class
    // ceil(log2 n), so every block taken holds the request. Requests of
    // more than REUSED_BYTES_LIMIT bytes always take new memory.
    static constexpr unsigned REUSED_CLASSES = 32;
    static constexpr std::uint32_t REUSED_BYTES_LIMIT = 1u << 30;

    static constexpr std::uint32_t roundUp(std::uint32_t n) {
        return (n + BLOCK_ALIGN - 1) & ~(BLOCK_ALIGN - 1);
    }

    void* allocSlow(std::uint32_t n);
    // A chunk of exactly m bytes for one block, listed as the most recent
    // chunk; the current chunk stays current.
    void* allocOwnChunk(std::uint32_t m);
    // No block is filed any more (the chunks they stand in go or are
    // cleared).
    void forgetReusable() { reusableClasses_ = 0; }

    PoolOwner* owner_;              // supplies and takes back the chunks
    PoolChunkHeader* chunks_;       // most recent chunk first
    std::uint8_t* bump_;            // next free byte of the current chunk
    std::uint32_t unused_;          // cleared by releaseAll
    std::uint8_t* chunkEnd_;        // one past the current chunk
    std::uint8_t* lastAllocation_;  // start of the most recent block
    std::uint8_t reclaim_;          // freeLast works only while set
    // Bit k set: reusable_[k] heads a list of blocks given back (only the
    // lists of set bits are read, so clearing the mask empties them all).
    std::uint32_t reusableClasses_;
    ReusableBlock* reusable_[REUSED_CLASSES];
};

}  // namespace zel
