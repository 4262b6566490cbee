// The process-wide state and object records of the vendor EGL library.
//
// One EglGlobalState holds every EGL object of the process: the displays
// with their surfaces and contexts, the per-thread records, the client
// libraries' function tables, the GPU devices and the panel settings. It is
// built by the first EGL call (eglStateGet) and released when the thread-list
// lock has no users left (its users are the linked thread records and the
// initialised displays).
//
// Every list and every surface and context is guarded by an EglLock: a user
// count, a dead flag and a recursive critical section. A lookup takes the
// list lock, adds a user to the object's lock, leaves the list lock and only
// then enters the object's lock, so no thread waits for an object lock while
// it holds a list lock. An object destroyed while in use is marked dead and
// freed by its last user. Lock order: display-list lock, then a display's
// surface-list or context-list lock, then an object's lock; the thread-list
// lock is taken alone or inside the display-list lock.
//
// The user count and the dead flag of a lock or an object header are one
// atomic word (UseCount): users are added under a list lock and dropped
// under the object's own lock, and the last-user-of-a-dead-object decision
// must be taken by exactly one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "contracts/egl/ClientApi.h"
#include "contracts/egl/EglApi.h"
#include "contracts/platform/libvesk.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/sync.h"
#include "contracts/platform/types.h"
#include "common/Abi.h"

namespace egl {

struct EglDisplay;
struct EglSurface;
struct EglContext;
struct EglFlipChain;

// A user count (signed 16-bit) and a dead flag in one atomic word.
class UseCount {
public:
    void clear() { word_.store(0, std::memory_order_relaxed); }
    void addUser() { word_.fetch_add(1, std::memory_order_relaxed); }
    // Drops one user; true when that left a dead object without users (the
    // caller then frees it).
    bool dropUser() {
        std::uint32_t after = word_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        return after == DEAD;
    }
    // Marks dead; true when this call marked it and it has no users (the
    // caller then frees it). A second marking answers false.
    bool markDead() {
        std::uint32_t before = word_.fetch_or(DEAD, std::memory_order_acq_rel);
        return before == 0;
    }
    void clearDead() { word_.fetch_and(~DEAD, std::memory_order_relaxed); }
    std::int16_t users() const {
        return static_cast<std::int16_t>(word_.load(std::memory_order_acquire) & USERS);
    }
    bool dead() const { return (word_.load(std::memory_order_acquire) & DEAD) != 0; }

private:
    static constexpr std::uint32_t USERS = 0xFFFF;
    static constexpr std::uint32_t DEAD = 0x10000;
    std::atomic<std::uint32_t> word_{0};
};

// A lock record: users, dead flag and a critical section in a block of its own.
struct EglLock {
    UseCount count;
    CRITICAL_SECTION* section;
    // Contexts whose share group this lock guards (context locks only): the
    // lock goes with the last of them.
    std::atomic<int> members{0};
};

// Lock primitives (all on the caller's thread).
bool lockCreate(EglLock*& lock);  // false on allocation failure
void lockDestroy(EglLock* lock);
inline void lockEnter(EglLock* lock) { EnterCriticalSection(lock->section); }
inline void lockLeave(EglLock* lock) { LeaveCriticalSection(lock->section); }
// Drops the caller's user and leaves; frees a dead lock whose last user this
// was. Answers whether it was freed.
inline bool lockRelease(EglLock* lock) {
    bool last = lock->count.dropUser();
    lockLeave(lock);
    if (last) lockDestroy(lock);
    return last;
}
// The caller holds one user and has the lock entered: marks it dead, drops
// that user and leaves; the lock is freed now or by its last user.
bool lockKill(EglLock* lock);

// Per-thread record.
struct EglThreadState {
    DWORD threadId;  // 0 = unclaimed
    UseCount count;
    EglThreadState* prev;
    EglThreadState* next;
    EGLint lastError;
    EglContext* esContext;
    EglSurface* esRead;
    EglSurface* esDraw;
    EglContext* vgContext;
    EglSurface* vgSurface;
    EGLenum boundApi;
    // What this library last wrote into the thread's OpenGL ES
    // thread-local-storage slot (it is the slot's only writer).
    void* esTlsValue;
    bool esTlsWritten;
    // The display this thread named last. Written under the display-list
    // lock (by lookups, and cleared there when a display record is freed).
    std::atomic<EglDisplay*> currentDisplay;
    struct EglGlobalState* state;
};

// Client library indices (clientLibraryLoad).
enum ClientLibrary : int {
    CLIENT_GLES1 = 0,
    CLIENT_OPENVG = 1,
    CLIENT_GLES2 = 2,
    CLIENT_COMPOSITOR = 3,
    CLIENT_LIBRARY_COUNT = 4,
};

struct EglGlobalState {
    EglDisplay* displayList;
    std::atomic<EglLock*> displayListLock;
    EglThreadState* threadList;
    // Null: the state is not initialised.
    std::atomic<EglLock*> threadListLock;
    // Client function tables, null until loaded: OpenVG 25 words, OpenGL ES
    // 1.x 22, OpenGL ES 2.0 22, compositor 2.
    std::atomic<ClientSlot*> vgTable;
    std::atomic<ClientSlot*> es1Table;
    std::atomic<ClientSlot*> es2Table;
    std::atomic<ClientSlot*> compositorTable;
    std::atomic<DWORD> fallbackThread;
    std::atomic<EGLint> fallbackError;
    HMODULE vgModule;
    HMODULE es1Module;
    HMODULE es2Module;
    HMODULE compositorModule;
    PxlDevice* device1;
    PxlDevice* device2;
    bool libraryOpen;  // pxl_library_open succeeded and is not yet closed
    struct EglImage* imageList;
    EGLImageKHR imageCounter;
    PanelSettings* panel;
    // Thread-local-storage slots; -1 while not allocated. The platform never
    // answers 0 for a valid slot, so 0 also means "no slot" when writing.
    int esTlsSlot;
    int vgTlsSlot;
    EglClientCallbacks callbacks;
};

inline bool gpuMemoryHeld(const GpuMemory& memory) { return memory.physicalAddress != 0; }

struct EglDisplay {
    UseCount count;  // entry points working on the display
    EGLDisplay handle;
    EglDisplay* next;
    EGLNativeDisplayType nativeId;
    DWORD reserved;
    EglSurface* surfaceList;
    EglContext* contextList;
    EGLSurface surfaceCounter;
    EGLContext contextCounter;
    std::atomic<bool> initialised;
    // Created by the first eglInitialize; freed only by a termination that
    // finds no other user of the display, so a user keeps them.
    std::atomic<EglLock*> surfaceListLock;
    std::atomic<EglLock*> contextListLock;
    PxlDevice* device1;
    PxlDevice* device2;
};

enum SurfaceType : int {
    SURFACE_WINDOW = 0,
    SURFACE_PBUFFER = 1,
    SURFACE_CLIENT_PBUFFER = 2,
    SURFACE_PIXMAP = 3,
};

// Tail of a window surface.
struct WindowTail {
    HWND window;
    EglFlipChain** flipChainHolder;
    EGLint horizontalResolution;
    EGLint verticalResolution;
};

// Tail of a pbuffer (also of a pbuffer on a client buffer).
struct PbufferTail {
    EGLint largest;
    EGLint bindToTexture;
    EGLint mipmapTexture;
    EGLint textureFormat;
    EGLint textureTarget;
    EGLint mipmapLevel;
    EglContext* boundContext;
    EGLint boundBuffer;
    void* vgImageOwner;
    EGLClientBuffer vgImage;
    EGLint shifts[4];  // red, green, blue, alpha (pbuffers on a client buffer)
};

// Tail of a pixmap surface.
struct PixmapTail {
    HBITMAP bitmap;
    EGLint shifts[4];  // red, green, blue, alpha
};

struct EglSurface {
    UseCount count;  // threads to which it is current, plus lookups
    EglSurface* prev;
    EglSurface* next;
    EglDisplay* display;
    EGLConfig config;
    EGLint width;
    EGLint height;
    EGLint bitsPerPixel;
    EGLint rowPitch;
    DWORD reserved[2];
    EGLint noDepth;
    EGLSurface handle;
    SurfaceType type;
    // The thread it is current to, 0 for none. Set under the surface's lock
    // by a binding; cleared by the releasing thread without it, so atomic.
    std::atomic<DWORD> currentThread;
    EglLock* lock;
    EGLint vgColorspace;
    EGLint vgAlphaFormat;
    EGLint renderBuffer;
    GpuMemory colour;
    GpuMemory depthStencil;
    GpuMemory multisample;
    HWND nativeWindow;
    void* esSurfaceObject;
    void* vgSurfaceObject;
    EGLint locked;
    EGLint swapBehaviour;
    union {
        WindowTail window;
        PbufferTail pbuffer;
        PixmapTail pixmap;
    } tail;
};

struct EglContext {
    UseCount count;
    EglDisplay* display;
    EglContext* prev;
    EglContext* next;
    void* esClientContext;
    void* vgClientContext;
    EGLConfig config;
    EGLContext handle;
    EGLint firstUse;
    // The thread it is current to, 0 for none. Set under the context's lock
    // by a binding; cleared by the releasing thread without it, so atomic.
    std::atomic<DWORD> currentThread;
    EglLock* lock;  // one per share group
    EGLint clientVersion;
    EGLint newWindow;
    std::uintptr_t flipHandle;
    // References to the record: the context list's while it is linked, and
    // one per lookup between finding it and entering its lock. A lookup
    // that waited while the context was destroyed still reads `destroyed`
    // from a live record, and the last reference frees it.
    std::atomic<int> holds;
    // Set under the context's lock when its destruction begins.
    bool destroyed;
};

// --- State and threads -----------------------------------------------------

// Words read on every call, kept here so that the fast paths inline.
// Thread-local words are initial-exec: reading one is one instruction.
#define EGL_INITIAL_EXEC __attribute__((tls_model("initial-exec")))

// The calling thread's record, remembered so that the hot path neither asks
// the platform for the thread id nor walks the thread list. Valid while its
// generation is current: only the owning thread gives its record up (and
// forgets it then); process detach frees every record and starts a new
// generation.
struct ThreadRecordCache {
    EglThreadState* record;
    unsigned generation;
};
extern constinit thread_local ThreadRecordCache threadRecordCache EGL_INITIAL_EXEC;
extern constinit std::atomic<unsigned> recordGeneration;
// Entry points the calling thread is inside, and threads inside any.
extern constinit thread_local int entryDepth EGL_INITIAL_EXEC;
extern constinit std::atomic<int> threadsInside;
// A release that was due while other threads were inside an entry point.
extern constinit std::atomic<bool> releasePending;
extern EglGlobalState globalState;

EglGlobalState* eglStateGetSlow();
// The lazy initialisation: the global state, or null (EGL_BAD_ALLOC in the
// fallback). Exclusive with the release.
inline EglGlobalState* eglStateGet() {
    if (globalState.threadListLock.load(std::memory_order_seq_cst) &&
        globalState.displayListLock.load(std::memory_order_seq_cst))
        return &globalState;
    return eglStateGetSlow();
}
// The one state record (initialised or not).
EglGlobalState& eglStateRecord();
// Frees the client tables, unloads the client modules when asked, tears the
// state down. Exclusive with the initialisation.
void eglStateRelease(EglGlobalState* state, bool freeModules);
// Releases the state when the thread-list lock has no users left and no
// other thread is inside an entry point.
void eglStateReleaseIfUnused(EglGlobalState* state, bool freeModules);
// The lifetime lock: serialises the lazy initialisation, the release and the
// initialisation and termination of displays. Taken while no EGL lock is held.
std::unique_lock<std::mutex> lifetimeLock();
// eglStateReleaseIfUnused with the lifetime lock held. The client modules
// it releases are unloaded by unloadReleasedModules after the lock is left.
void eglStateReleaseIfUnusedLocked(EglGlobalState* state, bool freeModules);
// Unloads the client modules that releases took out of the state. Called
// without the lifetime lock: FreeLibrary takes the module loader's lock,
// which the loader holds around the thread-end notification that takes the
// lifetime lock.
void unloadReleasedModules();
// Process detach: every thread record but the preallocated one, and every
// display that nothing uses, are freed.
void freeLeftoverThreadRecords(EglGlobalState& state);
void freeLeftoverDisplays(EglGlobalState& state);

DWORD currentThreadId();
EglThreadState* threadStateFindSlow(EglGlobalState* state);
EglThreadState* threadStateGetSlow(EglGlobalState* state);

inline EglThreadState* rememberedThreadRecord() {
    // The thread-local record is named directly, not through a reference:
    // GCC 12 with -fsanitize=null tests the reference against null using
    // stale flags and reports a null thread-local object.
    return threadRecordCache.generation == recordGeneration.load(std::memory_order_relaxed)
               ? threadRecordCache.record
               : nullptr;
}
// The calling thread's record or null.
inline EglThreadState* threadStateFind(EglGlobalState* state) {
    EglThreadState* record = rememberedThreadRecord();
    return record ? record : threadStateFindSlow(state);
}
// The calling thread's record, made when missing; null (EGL_BAD_ALLOC in
// the fallback) when it cannot be made.
inline EglThreadState* threadStateGet(EglGlobalState* state) {
    EglThreadState* record = rememberedThreadRecord();
    return record ? record : threadStateGetSlow(state);
}

void setErrorWithoutRecord();
void clearFallback();
// Records an error (or EGL_SUCCESS) for the thread; without a record,
// EGL_BAD_ALLOC goes to the fallback. The fallback belongs to the thread it
// is tagged with: only that thread's own later record supersedes it.
inline void setError(EGLint code, EglThreadState* thread) {
    if (!thread) {
        setErrorWithoutRecord();
        return;
    }
    thread->lastError = code;
    if (globalState.fallbackThread.load(std::memory_order_relaxed) == thread->threadId)
        clearFallback();
}
// Unlinks the calling thread's record (eglReleaseThread).
void threadStateRelease(EglGlobalState* state, EglThreadState* thread);

// Every entry point holds one of these from its start to its end: the state
// is never released under a thread that is inside an entry point.
class EntryScope {
public:
    EntryScope() {
        if (entryDepth++ == 0) threadsInside.fetch_add(1, std::memory_order_seq_cst);
    }
    ~EntryScope() {
        if (--entryDepth == 0 && threadsInside.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            releasePending.load(std::memory_order_seq_cst))
            retryRelease();
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

private:
    // The last thread out retries a release that others were inside for.
    static void retryRelease();
};

// --- Displays, surfaces, contexts -------------------------------------------

EGLDisplay displayGetOrCreate(EglGlobalState* state, EGLNativeDisplayType nativeId);

// A display found by handle, holding one user on its header until the end of
// the scope: its record and its list locks stay allocated meanwhile.
class DisplayRef {
public:
    DisplayRef() = default;
    explicit DisplayRef(EglDisplay* display) : display_(display) {}
    DisplayRef(DisplayRef&& other) noexcept : display_(other.display_) { other.display_ = nullptr; }
    DisplayRef& operator=(DisplayRef&& other) noexcept {
        if (this != &other) {
            if (display_) display_->count.dropUser();
            display_ = other.display_;
            other.display_ = nullptr;
        }
        return *this;
    }
    ~DisplayRef() {
        if (display_) display_->count.dropUser();
    }
    EglDisplay* get() const { return display_; }
    EglDisplay* operator->() const { return display_; }
    // The record was freed together with this user (termination).
    void forget() { display_ = nullptr; }
    explicit operator bool() const { return display_ != nullptr; }

private:
    EglDisplay* display_ = nullptr;
};

// Handle 0 answers none without touching the thread record; otherwise the
// result (or null) becomes the thread's current display.
DisplayRef displayLookup(EglGlobalState* state, EglThreadState* thread, EGLDisplay handle);
bool displayInitialise(EglDisplay* display);
struct TerminationOutcome {
    bool listLocksFreed;  // both list locks were freed
    bool displayFreed;    // the record was unlinked and freed (with the caller's user)
};
// The termination steps for one display (eglTerminate, process detach),
// under the lifetime lock; the caller holds one user of the display. Every
// surface and context that no thread uses is destroyed, the others are
// marked dead; the list locks and the record are freed when nothing else
// uses the display. The display's user of the thread-list lock is dropped.
// False when the display was not initialised (nothing done).
bool displayTerminateLocked(EglGlobalState* state, EglDisplay* display,
                            TerminationOutcome& outcome);

// The lookup-lock protocol: the object with its lock entered and one user
// added to it, or null.
EglSurface* surfaceLookup(EglDisplay* display, EGLSurface handle);
EglContext* contextLookup(EglDisplay* display, EGLContext handle);

// A surface lookup ended at the end of the scope.
class SurfaceRef {
public:
    explicit SurfaceRef(EglSurface* surface)
        : surface_(surface), lock_(surface ? surface->lock : nullptr) {}
    SurfaceRef(const SurfaceRef&) = delete;
    SurfaceRef& operator=(const SurfaceRef&) = delete;
    ~SurfaceRef() { release(); }
    void release() {
        if (lock_) lockRelease(lock_);
        lock_ = nullptr;
        surface_ = nullptr;
    }
    // Hands the lookup over to the caller (who ends it).
    EglSurface* take() {
        EglSurface* s = surface_;
        surface_ = nullptr;
        lock_ = nullptr;
        return s;
    }
    EglSurface* get() const { return surface_; }
    EglSurface* operator->() const { return surface_; }
    explicit operator bool() const { return surface_ != nullptr; }

private:
    EglSurface* surface_;
    EglLock* lock_;
};

// A context lookup (or null) ended at the end of the scope.
class ContextLookup {
public:
    explicit ContextLookup(EglContext* context) : context_(context) {}
    ContextLookup(const ContextLookup&) = delete;
    ContextLookup& operator=(const ContextLookup&) = delete;
    ~ContextLookup() {
        if (context_) lockRelease(context_->lock);
    }
    EglContext* get() const { return context_; }
    EglContext* operator->() const { return context_; }
    explicit operator bool() const { return context_ != nullptr; }

private:
    EglContext* context_;
};

// Link under the display's list lock (entered by the caller); the handle is
// the next of the display's counter, and the list lock gets one user.
void surfaceLink(EglDisplay* display, EglSurface* surface);
void contextLink(EglDisplay* display, EglContext* context);
// Unlinks the context and destroys its client contexts; the record goes
// with its last reference (the caller holds the context-list lock and has
// set `destroyed` under the context's lock). The share group loses a member.
void contextDestroy(EglGlobalState* state, EglContext* context);
// A thread stops using the context; the last user of a dead context
// releases the texture bindings and images it holds and frees it. The
// caller holds no object lock.
void contextUnbind(EglGlobalState* state, EglContext* context);
void contextDestroyClients(EglGlobalState* state, EglContext* context);
// Drops one reference to a context record; the last frees it.
void contextRecordDrop(EglContext* context);
// Unlinks and frees (the caller holds the surface-list lock).
void surfaceDestroy(EglGlobalState* state, EglSurface* surface);
// eglDestroySurface's step: the caller holds one lookup of the surface.
void surfaceDestroyLookedUp(EglGlobalState* state, EglSurface* surface);
// eglDestroyContext's step: the caller holds one lookup of the context.
void contextDestroyLookedUp(EglGlobalState* state, EglContext* context);
// A thread stops using the surface; the last user of a dead surface frees it
// under the surface-list lock. The caller holds no object lock (a list lock
// is never waited for while an object lock is held).
void surfaceUnbind(EglGlobalState* state, EglSurface* surface, int users = 1);

void releaseLookups(EglContext* context, EglSurface* draw, EglSurface* read);

struct EglConfigRecord;
void surfaceDescBuild(EglSurfaceDesc& desc, const EglSurface* surface,
                      const EglConfigRecord& config);

// Process detach (module entry reason 0).
BOOL processDetach();

// The eglGet*s entries: writes the handles of a linked list into `out`, at
// most `size` of them (none when `out` is null or `size` is not positive),
// and answers how many there are. The caller holds the list's lock.
template <typename Node, typename Handle>
EGLint collectHandles(const Node* head, Handle* out, EGLint size) {
    EGLint total = 0;
    for (const Node* node = head; node; node = node->next) {
        if (out && total < size) out[total] = node->handle;
        ++total;
    }
    return total;
}

// The same over one of a display's lists, under its lock. A list whose lock
// was never made was never filled: it answers 0.
template <typename Node, typename Handle>
EGLint collectHandlesLocked(const std::atomic<EglLock*>& listLock, Node* const& head, Handle* out,
                            EGLint size) {
    EglLock* lock = listLock.load(std::memory_order_acquire);
    if (!lock) return 0;
    lockEnter(lock);
    EGLint total = collectHandles(head, out, size);
    lockLeave(lock);
    return total;
}

}  // namespace egl
