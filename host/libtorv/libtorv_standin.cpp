// libtorv: the OS-abstraction library's memory, string and thread-local-
// storage functions.
//
// Blocks come from the C heap and are tracked in a table of live blocks, so
// that counts are exact, frees of foreign or already freed pointers are
// caught without touching them, and the trace can name blocks #1, #2, ...
// instead of by address. Thread-local values live in a plain per-thread
// array (no destructor), tagged with the generation of their slot so that a
// slot given out again reads 0 on every thread.
#include "contracts/platform/libtorv.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "contracts/platform/loader.h"

namespace {

struct Block {
    DWORD size;
    unsigned number;
};

struct Allocator {
    std::mutex mutex;
    std::unordered_map<void*, Block> blocks;
    unsigned liveBytes = 0;
    unsigned allocCalls = 0;
    unsigned freeCalls = 0;
    unsigned failedAllocs = 0;
    unsigned badFrees = 0;
    unsigned nextNumber = 1;  // restarts when no block is alive, so traces are stable per test
};

Allocator& allocator() {
    static Allocator* instance = new Allocator;  // never destroyed: used on exit paths
    return *instance;
}

host::CallTrace& osTrace() {
    static host::CallTrace& trace = host::trace("os");
    return trace;
}

// The largest block the phone's heap can give: a 32-bit process on a
// device with far less memory than this never gets one, while the host
// would hand out gigabytes a caller asked for by mistake.
constexpr DWORD MAX_BLOCK_BYTES = 256u << 20;

// Whether this allocation fails: injected (the failure point is asked for
// every allocation, so the n-th counts the same whatever the sizes) or too
// large for the heap.
bool allocationFails(DWORD size) {
    static host::FailPoint point("os_malloc");
    return host::allocationShouldFail(point) || size > MAX_BLOCK_BYTES;
}

// Records a new block; the caller holds the lock.
unsigned addBlock(Allocator& a, void* block, DWORD size) {
    if (a.blocks.empty()) a.nextNumber = 1;
    unsigned number = a.nextNumber++;
    a.blocks.emplace(block, Block{size, number});
    a.liveBytes += size;
    return number;
}

void* allocate(const char* call, DWORD size, bool zeroed, DWORD traceCount) {
    Allocator& a = allocator();
    bool fail = allocationFails(size);
    // A zero-sized request still gets a distinct block, so null always means failure.
    void* block =
        fail ? nullptr : (zeroed ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1));
    std::lock_guard lock(a.mutex);
    ++a.allocCalls;
    if (!block) {
        ++a.failedAllocs;
        if (zeroed)
            osTrace().recordf("%s %u %u -> 0", call, traceCount, size);
        else
            osTrace().recordf("%s %u -> 0", call, size);
        return nullptr;
    }
    unsigned number = addBlock(a, block, size);
    if (zeroed)
        osTrace().recordf("%s %u %u -> #%u", call, traceCount, size, number);
    else
        osTrace().recordf("%s %u -> #%u", call, size, number);
    return block;
}

// The thread-local-storage slots.
struct TlsTable {
    std::mutex mutex;
    std::atomic<bool> used[TLS_SLOT_COUNT] = {};  // written under the lock, read without it
    std::atomic<unsigned> generation[TLS_SLOT_COUNT] = {};
};

TlsTable& tlsTable() {
    static TlsTable* table = new TlsTable;
    return *table;
}

// Plain arrays: nothing runs at thread exit, so values stay readable while
// the loader reports the thread's end to modules.
thread_local void* tlsValues[TLS_SLOT_COUNT];
thread_local unsigned tlsGenerations[TLS_SLOT_COUNT];

// The index of an allocated slot, or -1.
int slotIndex(TlsTable& table, int slot) {
    if (slot < 1 || slot > TLS_SLOT_COUNT) return -1;
    return table.used[slot - 1].load(std::memory_order_acquire) ? slot - 1 : -1;
}

}  // namespace

void* os_malloc(DWORD size) { return allocate("os_malloc", size, false, 0); }

void* os_calloc(DWORD count, DWORD size) {
    std::uint64_t total = std::uint64_t(count) * size;
    if (total > 0xFFFFFFFFu) {
        Allocator& a = allocator();
        std::lock_guard lock(a.mutex);
        ++a.allocCalls;
        ++a.failedAllocs;
        osTrace().recordf("os_calloc %u %u -> 0 (overflow)", count, size);
        return nullptr;
    }
    return allocate("os_calloc", static_cast<DWORD>(total), true, count);
}

void* os_realloc(void* block, DWORD size) {
    if (!block) return allocate("os_realloc", size, false, 0);
    Allocator& a = allocator();
    if (size == 0) {
        os_free(block);
        return nullptr;
    }
    {
        std::lock_guard lock(a.mutex);
        if (a.blocks.find(block) == a.blocks.end()) {
            ++a.badFrees;
            osTrace().recordf("os_realloc ? %u -> 0 (not a block)", size);
            return nullptr;
        }
    }
    // The failure point is asked outside the lock, as for every allocation;
    // on failure the old block stays as it was.
    bool fail = allocationFails(size);
    std::lock_guard lock(a.mutex);
    auto it = a.blocks.find(block);
    if (it == a.blocks.end()) {  // freed by another thread meanwhile
        ++a.badFrees;
        return nullptr;
    }
    ++a.allocCalls;
    unsigned number = it->second.number;
    void* moved = fail ? nullptr : std::realloc(block, size);
    if (!moved) {
        ++a.failedAllocs;
        osTrace().recordf("os_realloc #%u %u -> 0", number, size);
        return nullptr;
    }
    a.liveBytes -= it->second.size;
    a.blocks.erase(it);
    a.blocks.emplace(moved, Block{size, number});
    a.liveBytes += size;
    osTrace().recordf("os_realloc #%u %u -> #%u", number, size, number);
    return moved;
}

void os_free(void* block) {
    if (!block) return;
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    auto it = a.blocks.find(block);
    if (it == a.blocks.end()) {
        ++a.badFrees;
        osTrace().record("os_free ? (not a block)");
        return;
    }
    ++a.freeCalls;
    osTrace().recordf("os_free #%u", it->second.number);
    a.liveBytes -= it->second.size;
    a.blocks.erase(it);
    std::free(block);
}

void* os_memset(void* dst, int value, DWORD size) {
    return size ? std::memset(dst, value, size) : dst;
}

void* os_memcpy(void* dst, const void* src, DWORD size) {
    return size ? std::memcpy(dst, src, size) : dst;
}

DWORD os_strlen(const char* text) { return static_cast<DWORD>(std::strlen(text)); }

int os_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }

int os_tls_alloc(void) {
    host::watchCurrentThread();
    TlsTable& table = tlsTable();
    std::lock_guard lock(table.mutex);
    for (int i = 0; i < TLS_SLOT_COUNT; ++i) {
        if (!table.used[i]) {
            // A new generation makes every thread's old value of the slot read as 0.
            table.generation[i].fetch_add(1, std::memory_order_release);
            table.used[i].store(true, std::memory_order_release);
            osTrace().recordf("os_tls_alloc -> %d", i + 1);
            return i + 1;
        }
    }
    osTrace().record("os_tls_alloc -> -1");
    return TLS_OUT_OF_SLOTS;
}

int os_tls_free(int slot) {
    host::watchCurrentThread();
    TlsTable& table = tlsTable();
    std::lock_guard lock(table.mutex);
    if (slot < 1 || slot > TLS_SLOT_COUNT || !table.used[slot - 1]) {
        osTrace().recordf("os_tls_free %d -> -1", slot);
        return -1;
    }
    table.used[slot - 1] = false;
    osTrace().recordf("os_tls_free %d", slot);
    return 0;
}

int os_tls_write(int slot, void* value) {
    host::watchCurrentThread();
    TlsTable& table = tlsTable();
    int index = slotIndex(table, slot);
    if (index < 0) {
        osTrace().recordf("os_tls_write %d -> -1", slot);
        return -1;
    }
    tlsValues[index] = value;
    tlsGenerations[index] = table.generation[index].load(std::memory_order_acquire);
    osTrace().recordf("os_tls_write %d %s", slot, value ? "value" : "0");
    return 0;
}

void* os_tls_read(int slot) {
    host::watchCurrentThread();
    TlsTable& table = tlsTable();
    int index = slotIndex(table, slot);
    if (index < 0) return nullptr;
    if (tlsGenerations[index] != table.generation[index].load(std::memory_order_acquire))
        return nullptr;
    return tlsValues[index];
}

namespace host {

OsAllocStats osAllocStats() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    return {static_cast<unsigned>(a.blocks.size()), a.liveBytes, a.allocCalls, a.freeCalls,
            a.failedAllocs};
}

unsigned osBadFrees() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    return a.badFrees;
}

void resetOsCounters() {
    Allocator& a = allocator();
    std::lock_guard lock(a.mutex);
    a.allocCalls = 0;
    a.freeCalls = 0;
    a.failedAllocs = 0;
    a.badFrees = 0;
}

int osLiveTlsSlots() {
    TlsTable& table = tlsTable();
    std::lock_guard lock(table.mutex);
    int live = 0;
    for (const std::atomic<bool>& used : table.used) live += used.load();
    return live;
}

}  // namespace host
