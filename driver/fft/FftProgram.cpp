// Program objects, caches, token stream and register allocator of the
// fixed-function translator.
#include "driver/fft/FftProgram.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "driver/fft/FftTranslators.h"
#include "contracts/platform/trace.h"

namespace d3dm::fft {

// ---------------------------------------------------------------------------
// Result codes

const char* fftErrorName(FftResult code) {
    // The returned strings are literals, so callers must not free them. FFT_CACHE_DESTROYED (20)
    // has no case and gets the default text.
    switch (code) {
        case FFT_SUCCESS: return "FFT_SUCCESS";
        case FFT_ERROR_INVALID_OBJ: return "FFT_ERROR_INVALID_OBJ";
        case FFT_ERROR_VECTOR_NOT_PRESENT: return "FFT_ERROR_VECTOR_NOT_PRESENT";
        case FFT_ERROR_INVALID_INDEX: return "FFT_ERROR_INVALID_INDEX";
        case FFT_ERROR_INVALID_VALUE: return "FFT_ERROR_INVALID_VALUE";
        case FFT_ERROR_EMPTY_SHADER: return "FFT_ERROR_EMPTY_SHADER";
        case FFT_ERROR_OUT_OF_CONSTANT_SPACE: return "FFT_ERROR_OUT_OF_CONSTANT_SPACE";
        case FFT_ERROR_OUT_OF_TEMP_SPACE: return "FFT_ERROR_OUT_OF_TEMP_SPACE";
        case FFT_ERROR_OUT_OF_MEMORY: return "FFT_ERROR_OUT_OF_MEMORY";
        case FFT_ERROR_INVALID_FILENAME: return "FFT_ERROR_INVALID_FILENAME";
        default: return "Unknown FFT error code!";
    }
}

// Returning the code lets a caller report and store an error in one expression, as both
// generateProgram methods do. The flush puts the line out at once even when standard output is
// buffered.
FftResult fftReportError(FftResult code) {
    std::printf("DODO3ZI: FFT Error: %s\n", fftErrorName(code));
    std::fflush(stdout);
    return code;
}

// ---------------------------------------------------------------------------
// Memory

void* fftCalloc(uint32_t count, uint32_t size) {
    // Tests make the n-th allocation fail through this point or the
    // platform's shared allocation point.
    static host::FailPoint failPoint("fft_alloc");
    if (host::allocationShouldFail(failPoint)) return nullptr;
    // An empty request still gets a one-byte block, so a null answer always means failure to the
    // callers.
    if (count == 0 || size == 0) return std::calloc(1, 1);
    // Refuses sizes whose product does not fit 32 bits: with size 4 the largest count is
    // 0x3FFFFFFF, since 0x40000000 * 4 would be 2^32.
    if (count > UINT32_MAX / size) return nullptr;
    return std::calloc(count, size);
}

void fftFree(void* block) { std::free(block); }

// ---------------------------------------------------------------------------
// Token stream

void IlTokenStream::append(uint32_t token) {
    // Failure is sticky: once a token was lost, later ones are dropped too, so the stream never
    // continues after a gap.
    if (failed()) return;
    // A fresh stream has count and capacity 0, so its first append takes this path and allocates
    // the first 128 tokens.
    if (count == capacity) {
        const uint32_t grown = capacity + 128;
        auto* bigger = static_cast<uint32_t*>(fftCalloc(grown, sizeof(uint32_t)));
        if (!bigger) {
            // The capacity doubles as the failure mark that failed() tests. The old array and
            // count stay as they were, so release() can still free the array.
            capacity = UINT32_MAX;
            return;
        }
        // On the first growth items is null, and memcpy must not be given a null source even for
        // zero bytes.
        if (count) std::memcpy(bigger, items, count * sizeof(uint32_t));
        fftFree(items);
        items = bigger;
        capacity = grown;
    }
    items[count++] = token;
}

// Resetting through init() also clears the failure mark and nulls the array, so a released stream
// can be filled again or released twice.
void IlTokenStream::release() {
    fftFree(items);
    init();
}

// ---------------------------------------------------------------------------
// Register allocator

namespace {

void setRecord(FftRegister& r, int32_t kind, int32_t number, const uint32_t mask[4],
               const uint32_t swizzle[4]) {
    r.kind = kind;
    r.number = number;
    for (int c = 0; c < 4; ++c) {
        r.mask[c] = mask[c];
        r.swizzle[c] = swizzle[c];
    }
}

// Describes a failed allocation: number -1 makes allocated() false and select 4 means no
// component, while the requested kind is kept.
void setNone(FftRegister& r, int32_t kind) {
    static constexpr uint32_t EMPTY[4] = {0, 0, 0, 0};
    static constexpr uint32_t NONE[4] = {4, 4, 4, 4};
    setRecord(r, kind, -1, EMPTY, NONE);
}

}  // namespace

// Each register has four bytes, one per component, and the zeroed block means that all are free.
// On failure size stays 0, so later allocations find no register instead of touching a null table.
FftResult FftRegisterAllocator::create(uint32_t registers) {
    componentUse = static_cast<uint8_t*>(fftCalloc(registers, 4));
    highWater = 0;
    size = componentUse ? registers : 0;
    return componentUse ? FFT_SUCCESS : FFT_ERROR_OUT_OF_MEMORY;
}

void FftRegisterAllocator::destroy() {
    fftFree(componentUse);
    componentUse = nullptr;
    size = 0;
}

// First fit from register 0 upward, which keeps highWater low. On a fresh allocator, REG_XYZ takes
// r0.xyz, a following REG_WHOLE needs four free components and takes r1, and a REG_SCALAR then
// fills r0.w with mask {0,0,0,1} and swizzle {3,3,3,3}; highWater is 2.
FftResult FftRegisterAllocator::allocate(uint32_t limit, int32_t kind, FftRegister& record) {
    // The caller's limit may exceed the table, so the smaller of the two bounds the search.
    const uint32_t end = limit < size ? limit : size;
    switch (kind) {
        case REG_WHOLE:
        case REG_XYZ: {
            const uint32_t components = kind == REG_WHOLE ? 4 : 3;
            for (uint32_t r = 0; r < end; ++r) {
                uint8_t* use = componentUse + 4 * r;
                bool free = true;
                for (uint32_t c = 0; c < components; ++c) free = free && use[c] == 0;
                if (!free) continue;
                for (uint32_t c = 0; c < components; ++c) use[c] = 1;
                static constexpr uint32_t MASK4[4] = {1, 1, 1, 1}, SWZ4[4] = {0, 1, 2, 3};
                // The fourth select is 4 (none) because w is not part of this allocation and may
                // be handed out separately as a scalar.
                static constexpr uint32_t MASK3[4] = {1, 1, 1, 0}, SWZ3[4] = {0, 1, 2, 4};
                setRecord(record, kind, static_cast<int32_t>(r), components == 4 ? MASK4 : MASK3,
                          components == 4 ? SWZ4 : SWZ3);
                if (r + 1 > highWater) highWater = r + 1;
                return FFT_SUCCESS;
            }
            setNone(record, kind);
            return FFT_ERROR_OUT_OF_TEMP_SPACE;
        }
        case REG_SCALAR:
            for (uint32_t r = 0; r < end; ++r) {
                uint8_t* use = componentUse + 4 * r;
                for (uint32_t c = 0; c < 4; ++c) {
                    if (use[c]) continue;
                    use[c] = 1;
                    uint32_t mask[4] = {0, 0, 0, 0};
                    mask[c] = 1;
                    // The component is repeated in all four selects, so a read through the record
                    // gives the scalar in every position; release() finds the component again in
                    // swizzle[0].
                    const uint32_t swizzle[4] = {c, c, c, c};
                    setRecord(record, kind, static_cast<int32_t>(r), mask, swizzle);
                    if (r + 1 > highWater) highWater = r + 1;
                    return FFT_SUCCESS;
                }
            }
            setNone(record, kind);
            return FFT_ERROR_OUT_OF_TEMP_SPACE;
        // For an unknown kind only the kind is written; number, mask and swizzle keep their
        // earlier values, unlike the out-of-space case.
        default: record.kind = kind; return FFT_ERROR_INVALID_VALUE;
    }
}

// Claims one given register as a whole. It fails if any of the four components is in use, and then
// leaves the record untouched, whereas allocate() overwrites it with an empty one.
FftResult FftRegisterAllocator::allocateAt(uint32_t number, FftRegister& record) {
    if (number >= size) return FFT_ERROR_OUT_OF_TEMP_SPACE;
    uint8_t* use = componentUse + 4 * number;
    if (use[0] | use[1] | use[2] | use[3]) return FFT_ERROR_OUT_OF_TEMP_SPACE;
    use[0] = use[1] = use[2] = use[3] = 1;
    static constexpr uint32_t MASK4[4] = {1, 1, 1, 1}, SWZ4[4] = {0, 1, 2, 3};
    setRecord(record, REG_WHOLE, static_cast<int32_t>(number), MASK4, SWZ4);
    if (number + 1 > highWater) highWater = number + 1;
    return FFT_SUCCESS;
}

// Frees just the components that the record's kind took, so a scalar sharing a register with an
// xyz vector survives the vector's release. highWater is not lowered, as it tells how many
// registers were ever needed. The record is not cleared: it must not be released again once its
// components may belong to another allocation.
FftResult FftRegisterAllocator::release(FftRegister& record) {
    if (record.number < 0 || static_cast<uint32_t>(record.number) >= size)
        return FFT_ERROR_INVALID_VALUE;
    uint8_t* use = componentUse + 4 * record.number;
    switch (record.kind) {
        case REG_WHOLE: use[0] = use[1] = use[2] = use[3] = 0; return FFT_SUCCESS;
        case REG_XYZ: use[0] = use[1] = use[2] = 0; return FFT_SUCCESS;
        case REG_SCALAR:
            // Rejects a record with no component, whose select is 4 or the all-ones value left by
            // clear(), before it is used as an index.
            if (record.swizzle[0] > 3) return FFT_ERROR_INVALID_VALUE;
            use[record.swizzle[0]] = 0;
            return FFT_SUCCESS;
        default: return FFT_ERROR_INVALID_VALUE;
    }
}

// ---------------------------------------------------------------------------
// Constant layout

FftResult FftConstantLayout::create(uint32_t pairCapacity) {
    kinds = static_cast<uint32_t*>(fftCalloc(pairCapacity, sizeof(uint32_t)));
    indices = static_cast<uint32_t*>(fftCalloc(pairCapacity, sizeof(uint32_t)));
    count = 0;
    capacity = pairCapacity;
    // Both allocations are tried before the test; destroy() then frees whichever succeeded, since
    // freeing null does nothing.
    if (!kinds || !indices) {
        destroy();
        return FFT_ERROR_OUT_OF_MEMORY;
    }
    return FFT_SUCCESS;
}

void FftConstantLayout::destroy() {
    fftFree(kinds);
    fftFree(indices);
    kinds = indices = nullptr;
    count = capacity = 0;
}

// ---------------------------------------------------------------------------
// Cache limits

FftCacheLimits pixelCacheLimits(uint32_t constantCapacity) {
    // Values follow the member order of FftCacheLimits. The bucket count goes from 5 to 792, 1579
    // and so on, and the last step is cut to 10257.
    return {63, constantCapacity, 5, 787, 7, 10257, 1024};
}

FftCacheLimits vertexCacheLimits(uint32_t constantCapacity) {
    return {32, constantCapacity, 5, 2137, 7, 64303, 1000000};
}

// ---------------------------------------------------------------------------
// The chained hash table

namespace {

// hashKeyWords for a key of fewer than eleven words, unrolled.
template <uint32_t N>
uint32_t bucketOf(const uint32_t (&words)[N], uint32_t buckets) {
    // Keeps the largest rotation, 3 * (N - 1), below 32 bits. Rotating by position stops equal
    // words from cancelling: {1, 1} gives 1 ^ 8 = 9, which is bucket 4 of 5, where a plain xor
    // would give 0. The bucket count must not be zero.
    static_assert(N < 11);
    uint32_t h = 0;
    for (uint32_t k = 0; k < N; ++k) h ^= std::rotl(words[k], static_cast<int>(3 * k));
    return h % buckets;
}

}  // namespace

// Overwrites the bucket pointer without freeing it, so a table in use must be destroyed first. It
// also clears the free callback, which therefore has to be set after this call; the prepare
// callbacks are left alone.
template <class Program, class Key, uint32_t KEY_WORDS>
FftResult FftProgramTable<Program, Key, KEY_WORDS>::create(const FftCacheLimits& limits) {
    limits_ = limits;
    buckets_ = static_cast<Program**>(fftCalloc(limits.initialBuckets, sizeof(Program*)));
    bucketCount_ = buckets_ ? limits.initialBuckets : 0;
    programCount_ = 0;
    simpleHash_ = 0;
    ready_ = 1;
    freeCallback_ = nullptr;
    current_ = retired_ = previous_ = nullptr;
    error_ = buckets_ ? FFT_SUCCESS : FFT_ERROR_OUT_OF_MEMORY;
    return error_;
}

namespace {

// Whether two keys hold the same words, read eight bytes at a time and the
// differences gathered without a branch per field (a key's fields are whole
// words, so this is the keys' own equality).
template <class Key>
bool sameKeyWords(const Key& a, const Key& b) {
    static_assert(sizeof(Key) % sizeof(uint32_t) == 0);
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    uint64_t differ = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i + 8 <= sizeof(Key); i += 8) {
        uint64_t u, v;
        std::memcpy(&u, x + i, sizeof u);
        std::memcpy(&v, y + i, sizeof v);
        differ |= u ^ v;
    }
    // Covers the last word of a key with an odd number of words: for 20 bytes the loop compares
    // bytes 0-15 and this compares bytes 16-19.
    if constexpr (sizeof(Key) % 8 != 0) {
        uint32_t u, v;
        std::memcpy(&u, x + sizeof(Key) - 4, sizeof u);
        std::memcpy(&v, y + sizeof(Key) - 4, sizeof v);
        differ |= u ^ v;
    }
    return differ == 0;
}

}  // namespace

// Answers null on a miss and leaves it to the caller to create and insert the program. A miss may
// also enlarge the table, which relinks the programs but does not move them, so pointers to them
// stay valid.
template <class Program, class Key, uint32_t KEY_WORDS>
Program* FftProgramTable<Program, Key, KEY_WORDS>::lookup(const Key& key) {
    if (!bucketCount_) return nullptr;
    // A context that switches between two states finds the program bound
    // before the current one without hashing the key.
    if (previous_ && sameKeyWords(previous_->key, key)) return previous_;
    uint32_t words[KEY_WORDS];
    std::memcpy(words, &key, sizeof words);
    uint32_t passed = 0;
    for (Program* p = buckets_[bucketOf(words, bucketCount_)]; p; p = p->next) {
        if (std::memcmp(&p->key, &key, sizeof(Key)) == 0) return p;
        ++passed;
    }
    // Only a miss walks the whole chain, so only here is passed its full length. With a threshold
    // of 7, a chain of eight or more triggers growth. If growing fails, error_ is set but the old
    // table keeps working.
    if (passed > limits_.chainThreshold && bucketCount_ < limits_.maxBuckets)
        grow(limits_.bucketIncrement);
    return nullptr;
}

// Links the program at the head of its chain without looking for an equal key, so callers look the
// key up first. It may flush, which deletes every linked program but the bound one: pointers to
// others must not be kept across this call.
template <class Program, class Key, uint32_t KEY_WORDS>
void FftProgramTable<Program, Key, KEY_WORDS>::insert(Program* program) {
    // Tested before counting, and before linking so that the new program is not flushed itself.
    // With a limit of 1024, insertions 1 to 1025 pass and the 1026th flushes, then becomes number
    // 1.
    if (programCount_ > limits_.maxPrograms) flush();
    if (!bucketCount_) return;
    ++programCount_;
    program->insertionNumber = programCount_;
    uint32_t words[KEY_WORDS];
    std::memcpy(words, &program->key, sizeof words);
    Program*& head = buckets_[bucketOf(words, bucketCount_)];
    program->next = head;
    head = program;
}

// Empties all chains but keeps the bucket array at its grown size. The bound program is unlinked
// like the others, so a later lookup of its key misses, unless it is still found as previous_.
template <class Program, class Key, uint32_t KEY_WORDS>
void FftProgramTable<Program, Key, KEY_WORDS>::flush() {
    for (uint32_t b = 0; b < bucketCount_; ++b) {
        Program* p = buckets_[b];
        buckets_[b] = nullptr;
        while (p) {
            // Read before the program is deleted, as its link goes with it.
            Program* next = p->next;
            p->next = nullptr;
            if (p == current_) {
                // Still bound: kept until another program is bound.
                retired_ = p;
            } else {
                deleteProgram(p);
            }
            p = next;
        }
    }
    programCount_ = 0;
    clearedCounter_ = 0;
}

// Must be called explicitly while the derived cache still exists: the destructor does not do it,
// and deleting programs needs the derived class's freeProgram.
template <class Program, class Key, uint32_t KEY_WORDS>
void FftProgramTable<Program, Key, KEY_WORDS>::destroy() {
    // With no current program, flush() deletes the bound one too instead of setting it aside.
    current_ = previous_ = nullptr;
    flush();
    // A program retired by an earlier flush is in no chain, so the flush above did not reach it.
    if (retired_) {
        deleteProgram(retired_);
        retired_ = nullptr;
    }
    fftFree(buckets_);
    buckets_ = nullptr;
    bucketCount_ = 0;
    error_ = FFT_CACHE_DESTROYED;
}

// Rehashes into a larger array, up to maxBuckets. The new array is allocated before anything is
// changed, so a failure leaves the old table whole and only sets error_.
template <class Program, class Key, uint32_t KEY_WORDS>
void FftProgramTable<Program, Key, KEY_WORDS>::grow(uint32_t increment) {
    if (bucketCount_ >= limits_.maxBuckets) return;
    uint32_t count = bucketCount_ + increment;
    if (count > limits_.maxBuckets) count = limits_.maxBuckets;
    auto* table = static_cast<Program**>(fftCalloc(count, sizeof(Program*)));
    if (!table) {
        error_ = FFT_ERROR_OUT_OF_MEMORY;
        return;
    }
    for (uint32_t b = 0; b < bucketCount_; ++b) {
        Program* p = buckets_[b];
        while (p) {
            Program* next = p->next;
            uint32_t words[KEY_WORDS];
            std::memcpy(words, &p->key, sizeof words);
            // The bucket depends on the count, so each program is placed anew by its key rather
            // than copied with its old chain.
            Program*& head = table[bucketOf(words, count)];
            p->next = head;
            head = p;
            p = next;
        }
    }
    fftFree(buckets_);
    buckets_ = table;
    bucketCount_ = count;
}

// Does not unlink: the program must already be out of its chain. The free callback runs after the
// program's own blocks are released but before the object is freed, so it can still read fields
// such as output.
template <class Program, class Key, uint32_t KEY_WORDS>
void FftProgramTable<Program, Key, KEY_WORDS>::deleteProgram(Program* program) {
    if (!program) return;
    // Otherwise lookup() would compare its key against a freed program.
    if (program == previous_) previous_ = nullptr;
    freeProgram(program);
    if (freeCallback_) freeCallback_(freeUser_, program);
    fftFree(program);
}

// Binds a program, or none when null. This is the point where a program kept alive by a flush is
// finally deleted, once something else is bound.
template <class Program, class Key, uint32_t KEY_WORDS>
void FftProgramTable<Program, Key, KEY_WORDS>::setCurrent(Program* program) {
    // Must come before the deletion below: if the program being unbound is the retired one, it
    // becomes previous_ here and deleteProgram() clears that again. Binding the same program twice
    // keeps previous_.
    if (program != current_) previous_ = current_;
    current_ = program;
    if (retired_ && retired_ != program) {
        deleteProgram(retired_);
        retired_ = nullptr;
    }
}

// Walks every chain, so a retired program is not counted.
template <class Program, class Key, uint32_t KEY_WORDS>
uint32_t FftProgramTable<Program, Key, KEY_WORDS>::liveProgramCount() const {
    uint32_t n = 0;
    for (uint32_t b = 0; b < bucketCount_; ++b)
        for (Program* p = buckets_[b]; p; p = p->next) ++n;
    return n;
}

// The member definitions are in this source file, so both tables are instantiated here to match
// the header's extern template declarations.
template class FftProgramTable<PixelFftProgram, PixelFftKey, PIXEL_KEY_WORDS>;
template class FftProgramTable<VertexFftProgram, VertexFftKey, VERTEX_KEY_WORDS>;

// ---------------------------------------------------------------------------
// Pixel programs

PixelFftProgram* PixelFftCache::createProgram(const PixelFftKey& key) {
    auto* p = static_cast<PixelFftProgram*>(fftCalloc(1, sizeof(PixelFftProgram)));
    if (!p) {
        error_ = FFT_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    p->key = key;
    p->cache = this;
    // Needed because a zeroed record would read as register 0 being allocated; clear() makes the
    // number -1.
    p->regFog.clear();
    p->regColorSum.clear();
    for (uint32_t s = 0; s < FFT_STAGE_COUNT; ++s) {
        p->regTexture[s].clear();
        p->regResult[s].clear();
    }
    p->tokens.init();
    // Stops at the first failure. Members not reached are still zero from fftCalloc, which lets
    // freeProgram() clean up a half-built program.
    const bool ok =
        p->layout.create(limits_.constantCapacity) == FFT_SUCCESS &&
        p->allocator.create(limits_.temporaryLimit) == FFT_SUCCESS &&
        (p->texFactorStageUsed = static_cast<uint8_t*>(fftCalloc(TEXTURE_FACTOR_SLOTS, 1)));
    if (!ok) {
        // Not deleteProgram(), so the free callback is not called for a program that the caller
        // never received.
        freeProgram(p);
        fftFree(p);
        error_ = FFT_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    error_ = FFT_SUCCESS;
    return p;
}

// Can be run again on the same program as far as the texture-factor marks go: they are reset here,
// and texFactorData is kept once allocated.
FftResult PixelFftCache::generateProgram(PixelFftProgram* program) {
    runPrepare(program);
    std::memset(program->texFactorStageUsed, 0, TEXTURE_FACTOR_SLOTS);
    program->texFactorUsedCount = 0;
    program->texFactorUsed = 0;
    error_ = translatePixelProgram(*program);
    // Two constants are counted as a base, plus one per texture-factor slot marked 1: with slots 0
    // and 2 marked the count is 4.
    program->constantCount = 2;
    if (program->texFactorUsed) {
        for (uint32_t s = 0; s < TEXTURE_FACTOR_SLOTS; ++s)
            program->texFactorUsedCount += program->texFactorStageUsed[s] == 1 ? 1 : 0;
        if (ALLOCATE_CONSTANT_DATA && !program->texFactorData) {
            // Sixteen bytes per slot, the four floats of one constant register.
            program->texFactorData = static_cast<float*>(fftCalloc(TEXTURE_FACTOR_SLOTS, 16));
            if (!program->texFactorData) error_ = FFT_ERROR_OUT_OF_MEMORY;
        }
    }
    program->constantCount += program->texFactorUsedCount;
    // Tested only when nothing failed earlier, so the first error is kept. A stream that lost
    // tokens must not count as a success.
    if (error_ == FFT_SUCCESS && program->tokens.failed())
        error_ = fftReportError(FFT_ERROR_OUT_OF_MEMORY);
    return error_;
}

// Releases what the program owns but not the object or its output record. Pointers are nulled, and
// it also accepts a program whose creation stopped halfway.
void PixelFftCache::freeProgram(PixelFftProgram* program) {
    program->allocator.destroy();
    program->layout.destroy();
    fftFree(program->texFactorData);
    program->texFactorData = nullptr;
    fftFree(program->texFactorStageUsed);
    program->texFactorStageUsed = nullptr;
    program->tokens.release();
}

// ---------------------------------------------------------------------------
// Vertex programs

VertexFftProgram* VertexFftCache::createProgram(const VertexFftKey& key, void* context,
                                                uint8_t creationValue) {
    auto* p = static_cast<VertexFftProgram*>(fftCalloc(1, sizeof(VertexFftProgram)));
    if (!p) {
        error_ = FFT_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    p->key = key;
    p->cache = this;
    p->context = context;
    p->creationValue = creationValue;
    p->tokens.init();
    // Register tables: every word -1.
    std::memset(&p->inputPosition, 0xFF,
                reinterpret_cast<char*>(&p->regs) - reinterpret_cast<char*>(&p->inputPosition));
    // The fill above works by address, from inputPosition up to regs, so it depends on the member
    // order: any field declared between them starts as all ones, not zero. The records from regs
    // on are cleared here one by one.
    for (FftRegister& r : p->regs) r.clear();
    const bool ok = p->layout.create(limits_.constantCapacity) == FFT_SUCCESS &&
                    p->allocator.create(limits_.temporaryLimit) == FFT_SUCCESS;
    if (!ok) {
        freeProgram(p);
        fftFree(p);
        error_ = FFT_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    error_ = FFT_SUCCESS;
    return p;
}

FftResult VertexFftCache::generateProgram(VertexFftProgram* program) {
    runPrepare(program);
    // The constant layout comes before the translation, and an error in it skips the translation.
    error_ = layoutVertexConstants(*program);
    if (error_ == FFT_SUCCESS) error_ = translateVertexProgram(*program);
    if (error_ == FFT_SUCCESS && program->tokens.failed())
        error_ = fftReportError(FFT_ERROR_OUT_OF_MEMORY);
    return error_;
}

void VertexFftCache::freeProgram(VertexFftProgram* program) {
    fftFree(program->constantData);
    program->constantData = nullptr;
    // These point into constantData, which was just freed, so they are nulled and not freed
    // themselves.
    for (float*& data : program->transformData) data = nullptr;
    program->layout.destroy();
    program->allocator.destroy();
    program->tokens.release();
}

}  // namespace d3dm::fft
