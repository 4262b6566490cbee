// The global state, lock records, thread records, displays and the object
// lifetime rules of the vendor EGL library.

#include "egl/EglState.h"

#include <mutex>

#include "egl/EglConfig.h"
#include "egl/EglEntries.h"
#include "egl/EglImage.h"
#include "egl/EglPlatform.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/loader.h"

namespace egl {

extern EglGlobalState globalState;

namespace {

// The preallocated first thread record: the only member of the thread list
// in a freshly loaded module. It is never returned to the heap; releasing it
// makes it unclaimed again. Decision: it holds no user of the thread-list
// lock (only heap records do), so a program whose single thread made every
// EGL call has released every user once it terminates its last display, and
// eglTerminate then unloads the client modules.
constinit EglThreadState firstThreadRecord{
    .threadId = 0,
    .count = {},
    .prev = nullptr,
    .next = nullptr,
    .lastError = EGL_SUCCESS,
    .esContext = nullptr,
    .esRead = nullptr,
    .esDraw = nullptr,
    .vgContext = nullptr,
    .vgSurface = nullptr,
    .boundApi = EGL_OPENGL_ES_API,
    .esTlsValue = nullptr,
    .esTlsWritten = false,
    .currentDisplay = nullptr,
    .state = &globalState,
};

// Serialises the lazy initialisation, the release of the global state, and
// the initialisation and termination of displays. Outermost lock of the
// library: taken while no EGL lock is held.
constinit std::mutex lifetimeMutex;

void rememberThreadRecord(EglThreadState* record) {
    threadRecordCache = {record, recordGeneration.load(std::memory_order_relaxed)};
}

// Whether a release that is pending (releasePending) unloads the client
// modules: it does when an eglTerminate asked for it.
constinit std::atomic<bool> releasePendingFreesModules{false};

void recordFallbackAlloc(EglGlobalState& state) {
    state.fallbackError.store(EGL_BAD_ALLOC, std::memory_order_relaxed);
    state.fallbackThread.store(currentThreadId(), std::memory_order_relaxed);
}

bool lockAllocate(EglLock*& lock) {
    lock = static_cast<EglLock*>(os_malloc(sizeof(EglLock)));
    if (!lock) return false;
    new (lock) EglLock{};
    lock->count.clear();
    lock->section = static_cast<CRITICAL_SECTION*>(os_malloc(sizeof(CRITICAL_SECTION)));
    if (!lock->section) {
        os_free(lock);
        lock = nullptr;
        return false;
    }
    InitializeCriticalSection(lock->section);
    return true;
}

// The teardown: both list locks freed, the head thread record reset, the
// devices and the library closed, the TLS slots freed. The display list
// itself remains. `threadLock` is the thread-list lock, already taken out of
// the state by the caller.
void stateTeardownLocked(EglGlobalState& state, EglLock* threadLock) {
    if (EglLock* displayLock = state.displayListLock.exchange(nullptr)) lockDestroy(displayLock);
    if (EglLock* other = state.threadListLock.exchange(nullptr)) lockDestroy(other);
    if (threadLock) lockDestroy(threadLock);
    if (EglThreadState* head = state.threadList) {
        head->boundApi = EGL_OPENGL_ES_API;
        head->esTlsWritten = false;
        head->currentDisplay.store(nullptr, std::memory_order_relaxed);
    }
    if (state.device1) pxl_device_close(state.device1);
    if (state.device2) pxl_device_close(state.device2);
    state.device1 = state.device2 = nullptr;
    if (state.libraryOpen) pxl_library_close();
    state.libraryOpen = false;
    if (state.esTlsSlot != -1) os_tls_free(state.esTlsSlot);
    if (state.vgTlsSlot != -1) os_tls_free(state.vgTlsSlot);
    state.esTlsSlot = state.vgTlsSlot = -1;
}

DWORD libraryOpenFlags(const PanelSettings& panel) {
    DWORD word0 = panel.words[0];
    DWORD flags = 0;
    if (word0 & PANEL0_OPEN_FLAG_80) flags = (word0 & PANEL0_OPEN_FLAG_100) ? 0x180 : 0x80;
    if (word0 & PANEL0_OPEN_FLAG_1000) flags += 0x1000;
    if (panel.words[1] & PANEL1_OPEN_FLAG_2000) flags += 0x2000;
    if (word0 & PANEL0_OPEN_FLAG_400) flags += 0x400;
    return flags;
}

// The full initialisation, under the lifetime mutex.
EglGlobalState* stateInitLocked() {
    EglGlobalState& state = globalState;
    if (!state.threadListLock.load(std::memory_order_acquire)) {
        EglLock* threadLock = nullptr;
        if (!lockAllocate(threadLock)) {
            recordFallbackAlloc(state);
            return nullptr;
        }
        state.threadListLock.store(threadLock, std::memory_order_release);
        state.panel = get_panel_settings();
        DWORD flags = libraryOpenFlags(*state.panel);
        state.callbacks = clientCallbacks();
        bool ok = true;
        state.esTlsSlot = os_tls_alloc();
        state.vgTlsSlot = os_tls_alloc();
        if (state.esTlsSlot == TLS_OUT_OF_SLOTS || state.vgTlsSlot == TLS_OUT_OF_SLOTS) ok = false;
        if (ok) {
            ok = pxl_library_open(flags) == PXL_OK;
            state.libraryOpen = ok;
        }
        if (ok) ok = pxl_device_getcount() != 0;
        if (ok) {
            int mode = (state.panel->words[0] & PANEL0_DEVICE_OPEN_MODE) ? 1 : 0;
            state.device1 = pxl_device_open(1, mode);
            state.device2 = pxl_device_open(2, 0);
            ok = state.device1 || state.device2;
        }
        if (!ok) {
            stateTeardownLocked(state, nullptr);
            return nullptr;
        }
    }
    if (!state.displayListLock.load(std::memory_order_acquire)) {
        EglLock* displayLock = nullptr;
        if (!lockAllocate(displayLock)) {
            recordFallbackAlloc(state);
            return nullptr;
        }
        state.displayListLock.store(displayLock, std::memory_order_seq_cst);
    }
    return &state;
}

// Client modules a release took out of the state, one reference per count:
// the releasing thread unloads them once it has left the lifetime mutex
// (unloadReleasedModules). FreeLibrary takes the module loader's lock, and
// the loader holds that lock while it tells the library that a thread ends,
// which then takes the lifetime mutex (eglReleaseThread): unloading under
// the lifetime mutex could deadlock with an ending thread. A module with a
// reference pending stays loaded, so a load meanwhile answers the same
// handle. Guarded by the lifetime mutex.
constinit HMODULE releasedModules[CLIENT_LIBRARY_COUNT] = {};
constinit int releasedModuleCounts[CLIENT_LIBRARY_COUNT] = {};

void stateReleaseLocked(EglGlobalState& state, EglLock* threadLock, bool freeModules) {
    struct TableField {
        std::atomic<ClientSlot*>* table;
        HMODULE* module;
    };
    TableField fields[] = {
        {&state.vgTable, &state.vgModule},
        {&state.es1Table, &state.es1Module},
        {&state.es2Table, &state.es2Module},
        {&state.compositorTable, &state.compositorModule},
    };
    for (int i = 0; i < CLIENT_LIBRARY_COUNT; ++i) {
        TableField& field = fields[i];
        if (ClientSlot* table = field.table->exchange(nullptr)) os_free(table);
        if (freeModules && *field.module) {
            releasedModules[i] = *field.module;
            ++releasedModuleCounts[i];
            *field.module = nullptr;
        }
    }
    stateTeardownLocked(state, threadLock);
}

// Releases the state when the thread-list lock has no users and no other
// thread is inside an entry point. The thread-list lock is withdrawn first,
// so a thread that enters meanwhile waits for the lifetime mutex instead of
// using it.
void releaseIfUnusedLocked(EglGlobalState& state, bool freeModules) {
    EglLock* threadLock = state.threadListLock.load(std::memory_order_seq_cst);
    if (!threadLock || threadLock->count.users() != 0) {
        releasePending.store(false, std::memory_order_relaxed);
        releasePendingFreesModules.store(false, std::memory_order_relaxed);
        return;
    }
    state.threadListLock.store(nullptr, std::memory_order_seq_cst);
    if (threadsInside.load(std::memory_order_seq_cst) > 1) {
        state.threadListLock.store(threadLock, std::memory_order_seq_cst);
        if (freeModules) releasePendingFreesModules.store(true, std::memory_order_relaxed);
        releasePending.store(true, std::memory_order_seq_cst);
        return;
    }
    bool unload =
        freeModules || releasePendingFreesModules.exchange(false, std::memory_order_relaxed);
    releasePending.store(false, std::memory_order_relaxed);
    stateReleaseLocked(state, threadLock, unload);
}

// The thread-list lock, waiting out a release that is deciding right now.
EglLock* threadListLockOf(EglGlobalState* state) {
    EglLock* lock = state->threadListLock.load(std::memory_order_seq_cst);
    if (!lock) {
        std::lock_guard<std::mutex> guard(lifetimeMutex);
        lock = state->threadListLock.load(std::memory_order_seq_cst);
    }
    return lock;
}

}  // namespace

constinit std::atomic<int> threadsInside{0};
constinit std::atomic<bool> releasePending{false};
constinit thread_local int entryDepth EGL_INITIAL_EXEC = 0;
constinit thread_local ThreadRecordCache threadRecordCache EGL_INITIAL_EXEC = {nullptr, 0};
constinit std::atomic<unsigned> recordGeneration{1};

constinit EglGlobalState globalState{
    .displayList = nullptr,
    .displayListLock = nullptr,
    .threadList = &firstThreadRecord,
    .threadListLock = nullptr,
    .vgTable = nullptr,
    .es1Table = nullptr,
    .es2Table = nullptr,
    .compositorTable = nullptr,
    .fallbackThread = 0,
    .fallbackError = EGL_SUCCESS,
    .vgModule = nullptr,
    .es1Module = nullptr,
    .es2Module = nullptr,
    .compositorModule = nullptr,
    .device1 = nullptr,
    .device2 = nullptr,
    .libraryOpen = false,
    .imageList = nullptr,
    .imageCounter = 0,
    .panel = nullptr,
    .esTlsSlot = -1,
    .vgTlsSlot = -1,
    .callbacks = {},
};

// --- Locks ---------------------------------------------------------------

bool lockCreate(EglLock*& lock) { return lockAllocate(lock); }

void lockDestroy(EglLock* lock) {
    DeleteCriticalSection(lock->section);
    os_free(lock->section);
    lock->~EglLock();
    os_free(lock);
}

bool lockKill(EglLock* lock) {
    lock->count.markDead();
    return lockRelease(lock);
}

// --- State and threads -------------------------------------------------------

EglGlobalState& eglStateRecord() { return globalState; }

EglGlobalState* eglStateGetSlow() {
    std::lock_guard<std::mutex> guard(lifetimeMutex);
    return stateInitLocked();
}

void eglStateRelease(EglGlobalState* state, bool freeModules) {
    {
        std::lock_guard<std::mutex> guard(lifetimeMutex);
        EglLock* threadLock = state->threadListLock.exchange(nullptr);
        stateReleaseLocked(*state, threadLock, freeModules);
    }
    unloadReleasedModules();
}

void eglStateReleaseIfUnused(EglGlobalState* state, bool freeModules) {
    {
        std::lock_guard<std::mutex> guard(lifetimeMutex);
        releaseIfUnusedLocked(*state, freeModules);
    }
    unloadReleasedModules();
}

void unloadReleasedModules() {
    HMODULE modules[CLIENT_LIBRARY_COUNT];
    int counts[CLIENT_LIBRARY_COUNT];
    {
        std::lock_guard<std::mutex> guard(lifetimeMutex);
        for (int i = 0; i < CLIENT_LIBRARY_COUNT; ++i) {
            modules[i] = releasedModules[i];
            counts[i] = releasedModuleCounts[i];
            releasedModules[i] = nullptr;
            releasedModuleCounts[i] = 0;
        }
    }
    for (int i = 0; i < CLIENT_LIBRARY_COUNT; ++i)
        for (int n = 0; n < counts[i]; ++n) FreeLibrary(modules[i]);
}

std::unique_lock<std::mutex> lifetimeLock() { return std::unique_lock<std::mutex>(lifetimeMutex); }

void eglStateReleaseIfUnusedLocked(EglGlobalState* state, bool freeModules) {
    releaseIfUnusedLocked(*state, freeModules);
}

void EntryScope::retryRelease() {
    entryDepth = 1;
    threadsInside.fetch_add(1, std::memory_order_seq_cst);
    {
        std::lock_guard<std::mutex> guard(lifetimeMutex);
        if (releasePending.load(std::memory_order_relaxed))
            releaseIfUnusedLocked(globalState, false);
    }
    unloadReleasedModules();
    entryDepth = 0;
    threadsInside.fetch_sub(1, std::memory_order_seq_cst);
}

DWORD currentThreadId() { return GetCurrentThreadId(); }

EglThreadState* threadStateFindSlow(EglGlobalState* state) {
    EglLock* lock = threadListLockOf(state);
    if (!lock) return nullptr;
    DWORD id = currentThreadId();
    lockEnter(lock);
    EglThreadState* found = nullptr;
    for (EglThreadState* record = state->threadList; record; record = record->next)
        if (record->threadId == id) {
            found = record;
            break;
        }
    lockLeave(lock);
    if (found) rememberThreadRecord(found);
    return found;
}

EglThreadState* threadStateGetSlow(EglGlobalState* state) {
    EglLock* lock = threadListLockOf(state);
    if (!lock) {
        recordFallbackAlloc(*state);
        return nullptr;
    }
    DWORD id = currentThreadId();
    lockEnter(lock);
    EglThreadState* unclaimed = nullptr;
    for (EglThreadState* record = state->threadList; record; record = record->next) {
        if (record->threadId == id) {
            lockLeave(lock);
            rememberThreadRecord(record);
            return record;
        }
        if (record->threadId == 0 && !unclaimed) unclaimed = record;
    }
    if (unclaimed) {
        unclaimed->threadId = id;
        unclaimed->esTlsWritten = false;  // another thread's slot
        lockLeave(lock);
        rememberThreadRecord(unclaimed);
        return unclaimed;
    }
    auto* record = static_cast<EglThreadState*>(os_calloc(1, sizeof(EglThreadState)));
    if (!record) {
        lockLeave(lock);
        recordFallbackAlloc(*state);
        return nullptr;
    }
    new (record) EglThreadState{};
    record->threadId = id;
    record->lastError = EGL_SUCCESS;
    record->boundApi = EGL_OPENGL_ES_API;
    record->state = state;
    record->next = state->threadList;
    if (record->next) record->next->prev = record;
    state->threadList = record;
    lock->count.addUser();
    lockLeave(lock);
    // The loader reports this thread's end to the module, which releases
    // the record then.
    host::watchCurrentThread();
    rememberThreadRecord(record);
    return record;
}

void setErrorWithoutRecord() { recordFallbackAlloc(globalState); }

void clearFallback() {
    globalState.fallbackError.store(EGL_SUCCESS, std::memory_order_relaxed);
    globalState.fallbackThread.store(0, std::memory_order_relaxed);
}

void threadStateRelease(EglGlobalState* state, EglThreadState* thread) {
    EglLock* lock = threadListLockOf(state);
    if (!lock) return;
    threadRecordCache = {nullptr, 0};
    lockEnter(lock);
    if (!thread->count.markDead()) {
        lockLeave(lock);
        return;
    }
    if (thread == &firstThreadRecord) {
        // Never freed: it becomes unclaimed and stays linked.
        thread->threadId = 0;
        thread->count.clear();
        thread->lastError = EGL_SUCCESS;
        thread->boundApi = EGL_OPENGL_ES_API;
        thread->esTlsWritten = false;
        thread->currentDisplay.store(nullptr, std::memory_order_relaxed);
        lockLeave(lock);
        return;
    }
    if (thread->prev)
        thread->prev->next = thread->next;
    else
        state->threadList = thread->next;
    if (thread->next) thread->next->prev = thread->prev;
    lock->count.dropUser();
    lockLeave(lock);
    thread->~EglThreadState();
    os_free(thread);
}

EGLint veglDrvAPI_eglGetError() {
    EntryScope scope;
    EglGlobalState* state = eglStateGet();
    if (!state) return EGL_BAD_ALLOC;
    if (EglThreadState* thread = threadStateFind(state)) {
        if (state->fallbackThread.load(std::memory_order_relaxed) == thread->threadId) {
            thread->lastError = state->fallbackError.load(std::memory_order_relaxed);
            state->fallbackError.store(EGL_SUCCESS, std::memory_order_relaxed);
            state->fallbackThread.store(0, std::memory_order_relaxed);
        }
        EGLint error = thread->lastError;
        thread->lastError = EGL_SUCCESS;
        return error;
    }
    if (state->fallbackThread.load(std::memory_order_relaxed) == currentThreadId())
        return state->fallbackError.load(std::memory_order_relaxed);
    return EGL_SUCCESS;
}

// --- Displays -------------------------------------------------------------------

EGLDisplay displayGetOrCreate(EglGlobalState* state, EGLNativeDisplayType nativeId) {
    EglLock* listLock = state->displayListLock.load(std::memory_order_acquire);
    lockEnter(listLock);
    for (EglDisplay* display = state->displayList; display; display = display->next)
        if (display->nativeId == nativeId) {
            EGLDisplay handle = display->handle;
            lockLeave(listLock);
            return handle;
        }
    // The largest native id would make handle 0, which names no display.
    if (nativeId + 1 == 0) {
        lockLeave(listLock);
        return 0;
    }
    auto* display = static_cast<EglDisplay*>(os_calloc(1, sizeof(EglDisplay)));
    if (!display) {
        lockLeave(listLock);
        return 0;
    }
    new (display) EglDisplay{};
    display->handle = nativeId + 1;
    display->nativeId = nativeId;
    display->device1 = state->device1;
    display->device2 = state->device2;
    display->next = state->displayList;
    state->displayList = display;
    lockLeave(listLock);
    return display->handle;
}

DisplayRef displayLookup(EglGlobalState* state, EglThreadState* thread, EGLDisplay handle) {
    if (handle == 0) return DisplayRef();
    EglLock* listLock = state->displayListLock.load(std::memory_order_acquire);
    lockEnter(listLock);
    EglDisplay* found = nullptr;
    for (EglDisplay* display = state->displayList; display; display = display->next)
        if (display->handle == handle) {
            display->count.addUser();
            found = display;
            break;
        }
    if (thread) thread->currentDisplay.store(found, std::memory_order_relaxed);
    lockLeave(listLock);
    return DisplayRef(found);
}

bool displayInitialise(EglDisplay* display) {
    EglLock* surfaceLock = display->surfaceListLock.load(std::memory_order_acquire);
    EglLock* contextLock = display->contextListLock.load(std::memory_order_acquire);
    bool madeSurfaceLock = false;
    if (surfaceLock) {
        surfaceLock->count.clearDead();
    } else {
        if (!lockCreate(surfaceLock)) return false;
        madeSurfaceLock = true;
    }
    if (contextLock) {
        contextLock->count.clearDead();
    } else if (!lockCreate(contextLock)) {
        if (madeSurfaceLock) lockDestroy(surfaceLock);
        return false;
    }
    display->surfaceListLock.store(surfaceLock, std::memory_order_release);
    display->contextListLock.store(contextLock, std::memory_order_release);
    display->initialised.store(true, std::memory_order_release);
    return true;
}

namespace {

// The teardown walk of one of a display's object lists: every object no
// thread uses is marked dead and handed to `destroy` (its lock entered and
// held by this walk), which unlinks it and answers whether its lock goes
// with it; an object current somewhere is only marked dead. The list lock
// is marked dead too. Answers whether the lock may go (nothing left linked).
template <class Object, class Destroy>
bool terminateList(EglLock* listLock, Object* const& list, Destroy&& destroy) {
    lockEnter(listLock);
    Object* object = list;
    while (object) {
        Object* next = object->next;
        EglLock* lock = object->lock;
        lock->count.addUser();
        lockEnter(lock);
        if (object->count.markDead() && destroy(object))
            lockKill(lock);
        else
            lockRelease(lock);
        object = next;
    }
    listLock->count.markDead();
    bool empty = list == nullptr;
    lockLeave(listLock);
    return empty;
}

// Destroys every surface of the display that no thread uses; a surface that
// is current somewhere is only marked dead.
bool terminateSurfaces(EglGlobalState* state, EglDisplay* display, EglLock* listLock) {
    return terminateList(listLock, display->surfaceList, [&](EglSurface* surface) {
        surfaceDestroy(state, surface);
        return true;
    });
}

// Releases the texture bindings of the surfaces that outlive a termination
// (they are current somewhere) to the contexts it is about to destroy (the
// contexts no thread uses), so no surface keeps a pointer to a freed
// context.
void forgetBindingsToUnusedContexts(EglGlobalState* state, EglDisplay* display) {
    EglLock* surfaceLock = display->surfaceListLock.load(std::memory_order_acquire);
    if (!surfaceLock) return;
    lockEnter(surfaceLock);
    for (EglSurface* surface = display->surfaceList; surface; surface = surface->next) {
        if (surface->type != SURFACE_PBUFFER && surface->type != SURFACE_CLIENT_PBUFFER) continue;
        PbufferTail& pbuffer = surface->tail.pbuffer;
        EglContext* bound = pbuffer.boundContext;
        if (!bound || bound->count.users() != 0) continue;
        ClientSlot* table = bound->clientVersion == 2
                                ? state->es2Table.load(std::memory_order_acquire)
                                : state->es1Table.load(std::memory_order_acquire);
        if (table && table[ES_RELEASE_TEXTURE] && bound->esClientContext)
            clientSlot<ReleaseTextureFn>(table, ES_RELEASE_TEXTURE)(
                bound->esClientContext, pbuffer.boundBuffer, pbuffer.mipmapLevel);
        pbuffer.boundContext = nullptr;
    }
    lockLeave(surfaceLock);
}

bool terminateContexts(EglGlobalState* state, EglDisplay* display, EglLock* listLock) {
    return terminateList(listLock, display->contextList, [&](EglContext* context) {
        EglLock* lock = context->lock;
        context->destroyed = true;
        contextDestroy(state, context);
        // A share-group lock goes with the group's last member.
        return lock->members.load(std::memory_order_acquire) == 0;
    });
}

// Clears every thread's current display that names the display (under the
// display-list lock, which every writer of that field holds).
void forgetCurrentDisplay(EglGlobalState* state, EglDisplay* display) {
    EglLock* threadLock = state->threadListLock.load(std::memory_order_acquire);
    if (threadLock) lockEnter(threadLock);
    for (EglThreadState* record = state->threadList; record; record = record->next)
        if (record->currentDisplay.load(std::memory_order_relaxed) == display)
            record->currentDisplay.store(nullptr, std::memory_order_relaxed);
    if (threadLock) lockLeave(threadLock);
}

}  // namespace

bool displayTerminateLocked(EglGlobalState* state, EglDisplay* display,
                            TerminationOutcome& outcome) {
    outcome = {};
    if (!display->initialised.exchange(false, std::memory_order_acq_rel)) return false;
    // Other entry points on this display keep its record and list locks.
    bool alone = display->count.users() == 1;

    bool surfacesGone = true;
    if (EglLock* listLock = display->surfaceListLock.load(std::memory_order_acquire)) {
        surfacesGone = terminateSurfaces(state, display, listLock);
        if (surfacesGone && alone) {
            display->surfaceListLock.store(nullptr, std::memory_order_release);
            lockDestroy(listLock);
        }
    }
    bool contextsGone = true;
    if (EglLock* listLock = display->contextListLock.load(std::memory_order_acquire)) {
        forgetBindingsToUnusedContexts(state, display);
        contextsGone = terminateContexts(state, display, listLock);
        if (contextsGone && alone) {
            display->contextListLock.store(nullptr, std::memory_order_release);
            lockDestroy(listLock);
        }
    }
    outcome.listLocksFreed = surfacesGone && contextsGone && alone;

    if (outcome.listLocksFreed) {
        EglLock* displayLock = state->displayListLock.load(std::memory_order_acquire);
        lockEnter(displayLock);
        // Users are added only under this lock: the count is final here.
        if (display->count.users() == 1) {
            EglDisplay** link = &state->displayList;
            while (*link && *link != display) link = &(*link)->next;
            if (*link) *link = display->next;
            forgetCurrentDisplay(state, display);
            outcome.displayFreed = true;
        }
        lockLeave(displayLock);
        if (outcome.displayFreed) {
            // The caller's user goes with the record.
            display->~EglDisplay();
            os_free(display);
            if (ClientSlot* table = state->compositorTable.load(std::memory_order_acquire))
                if (table[COMPOSITOR_DISPLAY_FREED])
                    clientSlot<NoArgFn>(table, COMPOSITOR_DISPLAY_FREED)();
        }
    }
    if (EglLock* threadLock = state->threadListLock.load(std::memory_order_acquire))
        threadLock->count.dropUser();
    return true;
}

// --- Surfaces ----------------------------------------------------------------

namespace {

template <typename Object, typename Handle>
Object* lookupInList(std::atomic<EglLock*>& listLockField, Object* EglDisplay::*head,
                     EglDisplay* display, Handle handle) {
    EglLock* listLock = listLockField.load(std::memory_order_acquire);
    if (!listLock) return nullptr;
    lockEnter(listLock);
    Object* found = nullptr;
    EglLock* lock = nullptr;
    for (Object* object = display->*head; object; object = object->next)
        if (object->handle == handle) {
            found = object;
            lock = object->lock;
            lock->count.addUser();
            break;
        }
    lockLeave(listLock);
    if (!found) return nullptr;
    lockEnter(lock);
    if (lock->count.dead()) {
        // Destroyed meanwhile: the record may be gone, only the lock is ours.
        lockRelease(lock);
        return nullptr;
    }
    return found;
}

}  // namespace

EglSurface* surfaceLookup(EglDisplay* display, EGLSurface handle) {
    if (!display || handle == 0) return nullptr;
    return lookupInList(display->surfaceListLock, &EglDisplay::surfaceList, display, handle);
}

EglContext* contextLookup(EglDisplay* display, EGLContext handle) {
    if (!display || handle == 0) return nullptr;
    // As lookupInList, with a reference on the record while the lock is
    // waited for: a share-group lock is not marked dead while other members
    // live, so the record itself must tell that it was destroyed meanwhile.
    EglLock* listLock = display->contextListLock.load(std::memory_order_acquire);
    if (!listLock) return nullptr;
    lockEnter(listLock);
    EglContext* found = nullptr;
    for (EglContext* context = display->contextList; context; context = context->next)
        if (context->handle == handle) {
            found = context;
            found->lock->count.addUser();
            found->holds.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    lockLeave(listLock);
    if (!found) return nullptr;
    EglLock* lock = found->lock;
    lockEnter(lock);
    bool gone = lock->count.dead() || found->destroyed;
    // Not destroyed: the list's reference keeps the record while the lock
    // is held. Destroyed: this may be the last reference.
    contextRecordDrop(found);
    if (gone) {
        lockRelease(lock);
        return nullptr;
    }
    return found;
}

void contextRecordDrop(EglContext* context) {
    if (context->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        context->~EglContext();
        os_free(context);
    }
}

void surfaceLink(EglDisplay* display, EglSurface* surface) {
    EglLock* listLock = display->surfaceListLock.load(std::memory_order_acquire);
    surface->handle = ++display->surfaceCounter;
    surface->display = display;
    surface->prev = nullptr;
    surface->next = display->surfaceList;
    if (surface->next) surface->next->prev = surface;
    display->surfaceList = surface;
    listLock->count.addUser();
}

void contextLink(EglDisplay* display, EglContext* context) {
    EglLock* listLock = display->contextListLock.load(std::memory_order_acquire);
    context->holds.store(1, std::memory_order_relaxed);
    context->handle = ++display->contextCounter;
    context->display = display;
    context->prev = nullptr;
    context->next = display->contextList;
    if (context->next) context->next->prev = context;
    display->contextList = context;
    listLock->count.addUser();
}

void surfaceDestroy(EglGlobalState* state, EglSurface* surface) {
    EglDisplay* display = surface->display;
    if (surface->prev)
        surface->prev->next = surface->next;
    else
        display->surfaceList = surface->next;
    if (surface->next) surface->next->prev = surface->prev;
    display->surfaceListLock.load(std::memory_order_acquire)->count.dropUser();

    ClientSlot* es1 = state->es1Table.load(std::memory_order_acquire);
    ClientSlot* es2 = state->es2Table.load(std::memory_order_acquire);
    ClientSlot* vg = state->vgTable.load(std::memory_order_acquire);
    switch (surface->type) {
        case SURFACE_WINDOW: windowSurfaceFree(surface); break;
        case SURFACE_PIXMAP: break;
        case SURFACE_PBUFFER:
        case SURFACE_CLIENT_PBUFFER: {
            PbufferTail& pbuffer = surface->tail.pbuffer;
            if (EglContext* bound = pbuffer.boundContext) {
                ClientSlot* table = bound->clientVersion == 2 ? es2 : es1;
                if (table && table[ES_RELEASE_TEXTURE])
                    clientSlot<ReleaseTextureFn>(table, ES_RELEASE_TEXTURE)(
                        bound->esClientContext, pbuffer.boundBuffer, pbuffer.mipmapLevel);
                pbuffer.boundContext = nullptr;
            }
            if (pbuffer.vgImage) {
                if (vg && vg[VG_IMAGE_RELEASE_ANY])
                    clientSlot<ImageFn>(vg, VG_IMAGE_RELEASE_ANY)(nullptr, pbuffer.vgImage);
                // That memory belongs to the image.
                surface->colour = {};
                surface->depthStencil = {};
            }
            break;
        }
    }
    surfaceBuffersFree(surface);
    if (surface->esSurfaceObject) {
        ClientSlot* table = es1 ? es1 : es2;
        if (table && table[ES_DESTROY_SURFACE])
            clientSlot<DestroySurfaceFn>(table, ES_DESTROY_SURFACE)(surface->esSurfaceObject);
    }
    if (surface->vgSurfaceObject && vg && vg[VG_DESTROY_SURFACE])
        clientSlot<DestroySurfaceFn>(vg, VG_DESTROY_SURFACE)(surface->vgSurfaceObject);
    surface->~EglSurface();
    os_free(surface);
}

namespace {

// The end of a surface no thread uses any more, whose lock (entered, with
// one user of the caller's) is marked dead first: waiting lookups see the
// dead lock and never touch the record. The object lock is left before the
// list lock is taken (lock order); the lock goes with its last user.
void destroyDeadSurface(EglGlobalState* state, EglSurface* surface, EglLock* lock) {
    lock->count.markDead();
    lockLeave(lock);
    EglLock* listLock = surface->display->surfaceListLock.load(std::memory_order_acquire);
    lockEnter(listLock);
    surfaceDestroy(state, surface);
    lockLeave(listLock);
    if (lock->count.dropUser()) lockDestroy(lock);
}

}  // namespace

void surfaceDestroyLookedUp(EglGlobalState* state, EglSurface* surface) {
    EglLock* lock = surface->lock;
    if (!surface->count.markDead()) {
        // Current to a thread (or already being destroyed): its last user
        // destroys it.
        lockRelease(lock);
        return;
    }
    destroyDeadSurface(state, surface, lock);
}

void contextDestroyLookedUp(EglGlobalState* state, EglContext* context) {
    EglLock* lock = context->lock;
    if (!context->count.markDead()) {
        // Current to a thread: its last user destroys it.
        lockRelease(lock);
        return;
    }
    // No thread uses it: it is destroyed as its own last user, the user
    // handed over under its lock; the share group loses a member with it.
    context->count.addUser();
    lockRelease(lock);
    contextUnbind(state, context);
}

void surfaceUnbind(EglGlobalState* state, EglSurface* surface, int users) {
    // The user is dropped under the surface's lock, where lookups and
    // make-current add theirs: a surface found by a lookup is never freed
    // under it, and the dead lock turns later lookups away.
    EglLock* lock = surface->lock;
    lock->count.addUser();
    lockEnter(lock);
    bool last = false;
    for (int i = 0; i < users; ++i) last = surface->count.dropUser();
    if (!last) {
        lockRelease(lock);
        return;
    }
    // This thread was the last user of a dead surface.
    destroyDeadSurface(state, surface, lock);
}

void contextUnbind(EglGlobalState* state, EglContext* context) {
    // The user is dropped under the context's lock, where lookups add theirs
    // and make-current adds its users: a context found by a lookup is never
    // destroyed under it, and lookups entering later see it destroyed.
    EglLock* lock = context->lock;
    lock->count.addUser();
    lockEnter(lock);
    if (!context->count.dropUser()) {
        lockRelease(lock);
        return;
    }
    context->destroyed = true;
    lockLeave(lock);
    // This thread was the last user of a dead context. Its own display is
    // used, never the thread's current display (which a lookup miss or a
    // terminated display may have cleared).
    EglDisplay* display = context->display;
    ClientSlot* vg = state->vgTable.load(std::memory_order_acquire);
    if (EglLock* surfaceLock = display->surfaceListLock.load(std::memory_order_acquire)) {
        lockEnter(surfaceLock);
        for (EglSurface* surface = display->surfaceList; surface; surface = surface->next) {
            if (surface->type != SURFACE_PBUFFER && surface->type != SURFACE_CLIENT_PBUFFER)
                continue;
            PbufferTail& pbuffer = surface->tail.pbuffer;
            // Decision: only bindings to the dying context are released and
            // forgotten; a pbuffer bound to another context keeps its binding.
            EglContext* bound = pbuffer.boundContext;
            if (bound && context->esClientContext &&
                bound->esClientContext == context->esClientContext) {
                ClientSlot* table = bound->clientVersion == 2
                                        ? state->es2Table.load(std::memory_order_acquire)
                                        : state->es1Table.load(std::memory_order_acquire);
                if (table && table[ES_TEXTURE_RELEASED] && table[ES_RELEASE_TEXTURE] &&
                    clientSlot<TextureReleasedFn>(table, ES_TEXTURE_RELEASED)(
                        bound->esClientContext, pbuffer.boundBuffer) == 0)
                    clientSlot<ReleaseTextureFn>(table, ES_RELEASE_TEXTURE)(
                        bound->esClientContext, pbuffer.boundBuffer, pbuffer.mipmapLevel);
                pbuffer.boundContext = nullptr;
            }
            if (surface->type == SURFACE_CLIENT_PBUFFER && context->vgClientContext &&
                pbuffer.vgImageOwner == context->vgClientContext) {
                if (vg && vg[VG_IMAGE_RELEASE])
                    clientSlot<ImageFn>(vg, VG_IMAGE_RELEASE)(pbuffer.vgImageOwner,
                                                              pbuffer.vgImage);
                // The client context dies with this context: the pbuffer must
                // not hand it to the library again (its address may even be
                // reused by a later context). The next OpenVG context made
                // current on the pbuffer becomes the owner.
                pbuffer.vgImageOwner = nullptr;
            }
        }
        lockLeave(surfaceLock);
    }
    EglLock* contextLock = display->contextListLock.load(std::memory_order_acquire);
    lockEnter(contextLock);
    contextDestroy(state, context);
    lockLeave(contextLock);
    // The share group's lock goes with its last member (waiting lookups see
    // it dead, and its last user frees it).
    lockEnter(lock);
    if (lock->members.load(std::memory_order_acquire) == 0)
        lockKill(lock);
    else
        lockRelease(lock);
}

void contextDestroy(EglGlobalState* state, EglContext* context) {
    EglDisplay* display = context->display;
    if (context->prev)
        context->prev->next = context->next;
    else
        display->contextList = context->next;
    if (context->next) context->next->prev = context->prev;
    display->contextListLock.load(std::memory_order_acquire)->count.dropUser();
    contextDestroyClients(state, context);
    // The group's first member holds no user of the lock, each further one
    // one: a member that leaves others behind takes one away.
    EglLock* lock = context->lock;
    if (lock->members.fetch_sub(1, std::memory_order_acq_rel) > 1) lock->count.dropUser();
    contextRecordDrop(context);
}

void contextDestroyClients(EglGlobalState* state, EglContext* context) {
    if (context->esClientContext) {
        ClientSlot* table = context->clientVersion == 1
                                ? state->es1Table.load(std::memory_order_acquire)
                                : state->es2Table.load(std::memory_order_acquire);
        if (table && table[ES_DESTROY_CONTEXT])
            clientSlot<ContextFn>(table, ES_DESTROY_CONTEXT)(context->esClientContext);
        context->esClientContext = nullptr;
        flipTerminate(context->flipHandle);
    }
    if (context->vgClientContext) {
        ClientSlot* vg = state->vgTable.load(std::memory_order_acquire);
        if (vg && vg[VG_DESTROY_CONTEXT])
            clientSlot<ContextFn>(vg, VG_DESTROY_CONTEXT)(context->vgClientContext);
        context->vgClientContext = nullptr;
        flipTerminate(context->flipHandle);
    }
}

void releaseLookups(EglContext* context, EglSurface* draw, EglSurface* read) {
    if (context) lockRelease(context->lock);
    if (draw) lockRelease(draw->lock);
    if (read && read != draw) lockRelease(read->lock);
}

// --- The surface descriptor -------------------------------------------------------

void surfaceDescBuild(EglSurfaceDesc& desc, const EglSurface* surface,
                      const EglConfigRecord& config) {
    desc = {};
    desc.width = surface->width;
    desc.height = surface->height;
    desc.redSize = config[CFG_EGL_RED_SIZE];
    desc.greenSize = config[CFG_EGL_GREEN_SIZE];
    desc.blueSize = config[CFG_EGL_BLUE_SIZE];
    desc.alphaSize = config[CFG_EGL_ALPHA_SIZE];
    desc.luminanceSize = config[CFG_EGL_LUMINANCE_SIZE];
    EGLint bufferSize = config[CFG_EGL_BUFFER_SIZE];
    bool clientBuffer = surface->type == SURFACE_CLIENT_PBUFFER;
    if (clientBuffer) {
        const EGLint* shifts = surface->tail.pbuffer.shifts;
        desc.redShift = shifts[0];
        desc.greenShift = shifts[1];
        desc.blueShift = shifts[2];
        desc.alphaShift = shifts[3];
    } else {
        // Packed from the top of the pixel; a component of size 0 gets 0.
        EGLint red = bufferSize - desc.redSize;
        EGLint green = red - desc.greenSize;
        EGLint blue = green - desc.blueSize;
        EGLint alpha = blue - desc.alphaSize;
        desc.redShift = desc.redSize ? red : 0;
        desc.greenShift = desc.greenSize ? green : 0;
        desc.blueShift = desc.blueSize ? blue : 0;
        desc.alphaShift = desc.alphaSize ? alpha : 0;
        // The alpha-high layouts.
        struct Layout {
            EGLint r, g, b, a;
            EGLint shifts[4];
        };
        static constexpr Layout ALPHA_HIGH[] = {
            {4, 4, 4, 4, {8, 4, 0, 12}},
            {5, 5, 5, 1, {10, 5, 0, 15}},
            {8, 8, 8, -1, {16, 8, 0, 24}},  // any alpha size
        };
        for (const Layout& layout : ALPHA_HIGH)
            if (desc.redSize == layout.r && desc.greenSize == layout.g &&
                desc.blueSize == layout.b && (layout.a < 0 || desc.alphaSize == layout.a)) {
                desc.redShift = layout.shifts[0];
                desc.greenShift = layout.shifts[1];
                desc.blueShift = layout.shifts[2];
                desc.alphaShift = layout.shifts[3];
                break;
            }
        if (surface->type == SURFACE_PIXMAP) {
            const EGLint* shifts = surface->tail.pixmap.shifts;
            desc.redShift = shifts[0];
            desc.greenShift = shifts[1];
            desc.blueShift = shifts[2];
            desc.alphaShift = shifts[3];
        }
    }
    desc.rowPitch = surface->rowPitch;
    desc.bytesPerPixel = bufferSize / 8;
    desc.sampleBuffers = config[CFG_EGL_SAMPLE_BUFFERS];
    desc.samples = config[CFG_EGL_SAMPLES];
    desc.noDepth = surface->noDepth;
    desc.alphaMaskSize = config[CFG_EGL_ALPHA_MASK_SIZE];
    desc.vgAlphaFormat = surface->vgAlphaFormat;
    desc.vgColorspace = surface->vgColorspace;
    desc.format = clientBuffer ? 12 : 0;
    desc.depthSize = config[CFG_EGL_DEPTH_SIZE];
    desc.stencilSize = config[CFG_EGL_STENCIL_SIZE];
    desc.nativeWindow = surface->type == SURFACE_WINDOW ? surface->nativeWindow : nullptr;
    desc.colour = const_cast<GpuMemory*>(&surface->colour);
    desc.depthStencil = const_cast<GpuMemory*>(&surface->depthStencil);
    desc.multisample = const_cast<GpuMemory*>(&surface->multisample);
    desc.esSurfaceObject = surface->esSurfaceObject;
    desc.vgSurfaceObject = surface->vgSurfaceObject;
}

// --- Process detach -------------------------------------------------------------------

BOOL processDetach() {
    EntryScope scope;
    EglGlobalState& record = globalState;
    if (!record.displayList) {
        std::lock_guard<std::mutex> guard(lifetimeMutex);
        freeLeftoverThreadRecords(record);
        imagesFreeAll();
        EglLock* threadLock = record.threadListLock.exchange(nullptr);
        stateReleaseLocked(record, threadLock, false);
        return TRUE;
    }
    EglGlobalState* state = eglStateGet();
    if (!state) return FALSE;
    setError(EGL_SUCCESS, threadStateGet(state));
    veglDrvAPI_eglReleaseThread();
    state = eglStateGet();
    if (!state) return FALSE;

    std::unique_lock<std::mutex> guard(lifetimeMutex);
    // Every initialised display is terminated, not only those before the
    // first uninitialised one.
    for (;;) {
        EglLock* displayLock = state->displayListLock.load(std::memory_order_acquire);
        if (!displayLock) break;
        lockEnter(displayLock);
        EglDisplay* next = nullptr;
        for (EglDisplay* display = state->displayList; display; display = display->next)
            if (display->initialised.load(std::memory_order_acquire)) {
                display->count.addUser();
                next = display;
                break;
            }
        lockLeave(displayLock);
        if (!next) break;
        TerminationOutcome outcome;
        displayTerminateLocked(state, next, outcome);
        if (!outcome.displayFreed) next->count.dropUser();
        if (outcome.listLocksFreed) releaseIfUnusedLocked(*state, false);
    }
    // Nothing runs after the module goes: records of threads that never
    // released and displays nobody uses are freed with it.
    freeLeftoverThreadRecords(record);
    freeLeftoverDisplays(record);
    imagesFreeAll();
    EglLock* threadLock = record.threadListLock.exchange(nullptr);
    if (threadLock || record.displayListLock.load()) stateReleaseLocked(record, threadLock, false);
    guard.unlock();
    unloadReleasedModules();
    return TRUE;
}

void freeLeftoverThreadRecords(EglGlobalState& state) {
    // Every thread's remembered record is stale from here on.
    recordGeneration.fetch_add(1, std::memory_order_relaxed);
    threadRecordCache = {nullptr, 0};
    EglThreadState* record = state.threadList;
    while (record) {
        EglThreadState* next = record->next;
        if (record != &firstThreadRecord) {
            record->~EglThreadState();
            os_free(record);
        }
        record = next;
    }
    firstThreadRecord.prev = firstThreadRecord.next = nullptr;
    firstThreadRecord.threadId = 0;
    firstThreadRecord.count.clear();
    firstThreadRecord.currentDisplay.store(nullptr, std::memory_order_relaxed);
    state.threadList = &firstThreadRecord;
}

void freeLeftoverDisplays(EglGlobalState& state) {
    EglDisplay** link = &state.displayList;
    while (EglDisplay* display = *link) {
        if (display->count.users() == 0 && !display->surfaceList && !display->contextList) {
            *link = display->next;
            if (EglLock* lock = display->surfaceListLock.exchange(nullptr)) lockDestroy(lock);
            if (EglLock* lock = display->contextListLock.exchange(nullptr)) lockDestroy(lock);
            display->~EglDisplay();
            os_free(display);
        } else {
            link = &display->next;
        }
    }
}

}  // namespace egl
