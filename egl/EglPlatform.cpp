// Platform back end: memory, executable memory, client libraries, native
// objects, GPU buffers, flip chains and the display driver's entries.

#include "egl/EglPlatform.h"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "contracts/egl/DisplayDriver.h"
#include "egl/EglConfig.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/loader.h"
#include "contracts/platform/vmem.h"

namespace egl {

// --- Memory ---------------------------------------------------------------------------

void* eglAlloc(DWORD size) { return os_malloc(size); }
void eglFree(void* block) { os_free(block); }
void* eglRealloc(void* block, DWORD size) { return os_realloc(block, size); }

namespace {

// The executable-memory handle the client libraries hold.
struct ExecutableMemory {
    void* address;
    DWORD size;
};

constexpr DWORD ICACHE_FLUSH_FLAGS = CACHE_SYNC_INSTRUCTIONS | CACHE_SYNC_FLUSH_I_TLB;  // 0x42

}  // namespace

void* eglAllocExecutable(DWORD ignored, DWORD size) {
    auto* handle = static_cast<ExecutableMemory*>(os_malloc(sizeof(ExecutableMemory)));
    if (!handle) return nullptr;
    handle->size = size;
    void* reserved = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    void* committed =
        reserved ? VirtualAlloc(reserved, size, MEM_COMMIT, PAGE_EXECUTE_READWRITE) : nullptr;
    if (!committed) {
        // The reservation goes too, so a refused commit leaks nothing.
        if (reserved) VirtualFree(reserved, 0, MEM_RELEASE);
        os_free(handle);
        return nullptr;
    }
    handle->address = committed;
    return handle;
}

void eglFreeExecutable(DWORD ignored, void* handle) {
    if (!handle) return;
    auto* memory = static_cast<ExecutableMemory*>(handle);
    VirtualFree(memory->address, memory->size, MEM_DECOMMIT);
    VirtualFree(memory->address, 0, MEM_RELEASE);
    os_free(memory);
}

DWORD eglGetExecutableSize(void* handle) { return static_cast<ExecutableMemory*>(handle)->size; }
void* eglGetExecutableData(void* handle) { return static_cast<ExecutableMemory*>(handle)->address; }
void eglICacheFlush(void* start, DWORD length) {
    CacheRangeFlush(start, length, ICACHE_FLUSH_FLAGS);
}
EGLint eglLockSurface() { return 1; }
EGLint eglReleaseSurface(EGLint value) { return value; }

// --- Client libraries -----------------------------------------------------------------------------

namespace {

struct ClientLibraryRow {
    const char16_t* library;
    const char16_t* entry;
    int words;
    HMODULE EglGlobalState::*module;
    std::atomic<ClientSlot*> EglGlobalState::*table;
};

constexpr ClientLibraryRow CLIENT_LIBRARIES[CLIENT_LIBRARY_COUNT] = {
    {ES1_LIBRARY, ES1_TABLE_ENTRY, ES_TABLE_WORDS, &EglGlobalState::es1Module,
     &EglGlobalState::es1Table},
    {VG_LIBRARY, VG_TABLE_ENTRY, VG_TABLE_WORDS, &EglGlobalState::vgModule,
     &EglGlobalState::vgTable},
    {ES2_LIBRARY, ES2_TABLE_ENTRY, ES_TABLE_WORDS, &EglGlobalState::es2Module,
     &EglGlobalState::es2Table},
    {COMPOSITOR_LIBRARY, COMPOSITOR_TABLE_ENTRY, COMPOSITOR_TABLE_WORDS,
     &EglGlobalState::compositorModule, &EglGlobalState::compositorTable},
};

}  // namespace

ClientTableFill clientLibraryLoad(EglGlobalState* state, ClientLibrary index) {
    if (index < 0 || index >= CLIENT_LIBRARY_COUNT) return nullptr;
    const ClientLibraryRow& row = CLIENT_LIBRARIES[index];
    HMODULE& module = state->*row.module;
    // A library loaded before (its table rejected) is not loaded again, so
    // its load count does not grow with every attempt.
    if (!module) module = LoadLibraryW(row.library);
    if (!module) return nullptr;
    return reinterpret_cast<ClientTableFill>(GetProcAddressW(module, row.entry));
}

namespace {

// Serialises the loading of the client libraries and their tables. Not an
// EGL lock: LoadLibraryW takes the module loader's lock, and the loader
// holds that lock while it tells the library that a thread ends, which then
// takes the display-list lock (eglReleaseThread). Taken while no EGL lock
// is held, and never by the thread-end path.
constinit std::mutex clientLoadMutex;

}  // namespace

std::unique_lock<std::mutex> clientLoadLock() {
    return std::unique_lock<std::mutex>(clientLoadMutex);
}

ClientSlot* clientTableLoad(EglGlobalState* state, ClientLibrary index) {
    if (index < 0 || index >= CLIENT_LIBRARY_COUNT) return nullptr;
    const ClientLibraryRow& row = CLIENT_LIBRARIES[index];
    std::atomic<ClientSlot*>& field = state->*row.table;
    if (ClientSlot* table = field.load(std::memory_order_acquire)) return table;
    auto loading = clientLoadLock();
    ClientSlot* table = field.load(std::memory_order_acquire);
    if (!table) {
        if (ClientTableFill fill = clientLibraryLoad(state, index)) {
            table = static_cast<ClientSlot*>(os_calloc(row.words, sizeof(ClientSlot)));
            if (table) {
                fill(table);
                bool complete = true;
                if (index != CLIENT_OPENVG)
                    for (int i = 0; i < row.words; ++i) complete = complete && table[i] != nullptr;
                if (complete) {
                    field.store(table, std::memory_order_release);
                } else {
                    os_free(table);
                    table = nullptr;
                }
            }
        }
    }
    return table;
}

// --- Native objects ------------------------------------------------------------------------------

bool nativeWindowValid(HWND window) { return window && IsWindow(window); }

bool nativeWindowSize(HWND window, EGLint& width, EGLint& height) {
    // GetClientRect fails for a handle that names no window, so it is the
    // validity test as well.
    RECT rect{};
    if (!window || !GetClientRect(window, &rect)) return false;
    width = rect.right - rect.left;
    height = rect.bottom - rect.top;
    return true;
}

bool nativeBitmapDescribe(HBITMAP bitmap, DIBSECTION& description) {
    return bitmap && GetObjectW(reinterpret_cast<HGDIOBJ>(bitmap), sizeof(DIBSECTION),
                                &description) == static_cast<int>(sizeof(DIBSECTION));
}

// --- Flip chains ---------------------------------------------------------------------------------

FlipFormat flipFormatChoose(const EglConfigRecord& config) {
    EGLint r = config[CFG_EGL_RED_SIZE], g = config[CFG_EGL_GREEN_SIZE],
           b = config[CFG_EGL_BLUE_SIZE];
    EGLint a = config[CFG_EGL_ALPHA_SIZE];
    if (r == 4 && g == 4 && b == 4 && a == 4) return FLIP_FORMAT_4444;
    if (r == 4 && g == 4 && b == 4 && a == 0) return FLIP_FORMAT_4440;
    if (r == 5 && g == 5 && b == 5) return FLIP_FORMAT_5550;
    if (r == 5 && g == 6 && b == 5) return FLIP_FORMAT_565;
    if (config[CFG_EGL_LUMINANCE_SIZE] == 8 && r == 0 && g == 0 && b == 0) return FLIP_FORMAT_L8;
    return FLIP_FORMAT_8888;
}

int flipFormatBytesPerPixel(FlipFormat format) {
    switch (format) {
        case FLIP_FORMAT_4444:
        case FLIP_FORMAT_4440:
        case FLIP_FORMAT_5550:
        case FLIP_FORMAT_565: return 2;
        case FLIP_FORMAT_8888: return 4;
        case FLIP_FORMAT_L8: return 1;
    }
    return 4;
}

ChainMasks flipChainMasks(FlipFormat format, const EglSurfaceDesc& desc) {
    ChainMasks masks{};
    if (format == FLIP_FORMAT_L8) return masks;
    // Decision: the masks describe the pixel layout the client libraries
    // are told in the surface descriptor, component by component. A fixed
    // table per format (red in the low byte for 8888, red at the top for
    // 4444 and 5551) disagreed with the descriptor's alpha-high layouts and
    // put red and blue, or every component, in the wrong place on the
    // screen; only 565 agreed. 8888 gives 0xFF0000, 0xFF00, 0xFF and a
    // fourth word 0; 4444 0x0F00, 0x00F0, 0x000F; 5551 0x7C00, 0x03E0,
    // 0x001F; 565 0xF800, 0x07E0, 0x001F.
    auto mask = [](EGLint size, EGLint shift) -> DWORD {
        if (size <= 0 || size >= 32 || shift < 0 || shift + size > 32) return 0;
        return ((DWORD{1} << size) - 1) << shift;
    };
    masks.words[0] = mask(desc.redSize, desc.redShift);
    masks.words[1] = mask(desc.greenSize, desc.greenShift);
    masks.words[2] = mask(desc.blueSize, desc.blueShift);
    masks.count = format == FLIP_FORMAT_8888 ? 4 : 3;
    return masks;
}

void flipChainFill(EglFlipChain& chain, EGLint width, EGLint height, EGLint rowPitch,
                   FlipFormat format, GpuMemory* colour, const ChainMasks& masks) {
    int bytes = flipFormatBytesPerPixel(format);
    chain.width = width;
    chain.height = height;
    chain.rowPitch = rowPitch;
    chain.format = format;
    chain.header = {};
    chain.header.biSize = sizeof(BITMAPINFOHEADER);
    chain.header.biWidth = rowPitch / bytes;
    chain.header.biHeight = -height;
    chain.header.biPlanes = 1;
    chain.header.biBitCount = static_cast<WORD>(8 * bytes);
    chain.header.biCompression = BI_BITFIELDS;
    chain.header.biClrUsed = 3;
    for (DWORD& word : chain.colours) word = 0;
    for (int i = 0; i < masks.count; ++i) chain.colours[i] = masks.words[i];
    chain.reserved = 0;
    // The buffer index the client libraries report picks one of these: the
    // colour descriptor or the one that follows it in the surface.
    chain.buffers[0] = colour;
    chain.buffers[1] = colour + 1;
}

bool paddedSize(const EglConfigRecord& config, EGLint width, EGLint height, DWORD& paddedRow,
                DWORD& paddedHeight) {
    std::uint64_t bytes = static_cast<std::uint64_t>(config[CFG_EGL_BUFFER_SIZE] / 8);
    std::uint64_t align =
        static_cast<std::uint64_t>(config[CFG_EGL_RED_SIZE] + config[CFG_EGL_GREEN_SIZE] +
                                   config[CFG_EGL_BLUE_SIZE] + config[CFG_EGL_ALPHA_SIZE]) /
        8 * 32;
    if (bytes == 0 || align == 0 || width < 0 || height < 0) return false;
    auto pad = [&](EGLint pixels) {
        std::uint64_t rowBytes = static_cast<std::uint64_t>(pixels) * bytes;
        return (rowBytes + align - 1) / align * align / bytes;
    };
    std::uint64_t row = pad(width);
    std::uint64_t rows = pad(height);
    if (row > 0xFFFFFFFFu || rows > 0xFFFFFFFFu) return false;
    paddedRow = static_cast<DWORD>(row);
    paddedHeight = static_cast<DWORD>(rows);
    return true;
}

// --- Window surfaces ----------------------------------------------------------------------------------

bool windowPrepare(EglSurface* surface) {
    auto* holder = static_cast<EglFlipChain**>(os_calloc(1, sizeof(EglFlipChain*)));
    if (!holder) return false;
    surface->tail.window.flipChainHolder = holder;
    EGLint horizontal = 0, vertical = 0;
    if (HDC dc = GetDC(surface->tail.window.window)) {
        int widthMm = GetDeviceCaps(dc, HORZSIZE);
        int heightMm = GetDeviceCaps(dc, VERTSIZE);
        int widthPx = GetDeviceCaps(dc, HORZRES);
        int heightPx = GetDeviceCaps(dc, VERTRES);
        ReleaseDC(surface->tail.window.window, dc);
        if (widthPx > 0)
            horizontal = static_cast<EGLint>(static_cast<std::int64_t>(widthMm) * 10000 / widthPx);
        if (heightPx > 0)
            vertical = static_cast<EGLint>(static_cast<std::int64_t>(heightMm) * 10000 / heightPx);
    }
    surface->tail.window.horizontalResolution = horizontal;
    surface->tail.window.verticalResolution = vertical;
    return true;
}

void surfaceBuffersFree(EglSurface* surface) {
    for (GpuMemory* memory : {&surface->colour, &surface->depthStencil, &surface->multisample})
        if (gpuMemoryHeld(*memory)) {
            pxl_memory_free(memory);
            *memory = {};
        }
}

void windowSurfaceFree(EglSurface* surface) {
    if (EglFlipChain** holder = surface->tail.window.flipChainHolder) {
        if (*holder) os_free(*holder);
        os_free(holder);
        surface->tail.window.flipChainHolder = nullptr;
    }
    surfaceBuffersFree(surface);
}

namespace {

// One allocation through the client library; true on success.
bool clientAllocate(void* esContext, ClientSlot* esTable, void* vgContext, EglGlobalState* state,
                    DWORD size, GpuMemory* memory) {
    if (esContext) {
        if (!esTable || !esTable[ES_ALLOC_SURFACE_MEMORY]) return false;
        return clientSlot<AllocSurfaceMemoryFn>(esTable, ES_ALLOC_SURFACE_MEMORY)(esContext, size,
                                                                                  memory) == 0;
    }
    ClientSlot* vg = state->vgTable.load(std::memory_order_acquire);
    if (!vg || !vg[VG_ALLOC_SURFACE_MEMORY]) return false;
    return clientSlot<AllocSurfaceMemoryFn>(vg, VG_ALLOC_SURFACE_MEMORY)(vgContext, size, memory) ==
           0;
}

}  // namespace

EGLint windowBuffersRebuild(void* esContext, ClientSlot* esTable, void* vgContext,
                            EglGlobalState* state, EglSurface* surface) {
    if (!nativeWindowValid(surface->nativeWindow)) return EGL_BAD_NATIVE_WINDOW;
    surfaceBuffersFree(surface);

    EglConfigRecord config;
    configBuild(config, surface->config, state->panel);
    DWORD paddedRow = 0, paddedHeight = 0;
    if (!paddedSize(config, surface->width, surface->height, paddedRow, paddedHeight))
        return EGL_BAD_ALLOC;
    // Width x height x samples x bytes, checked: beyond 32 bits is an
    // allocation failure, never a wrapped size.
    std::uint64_t bytesPerPixel = static_cast<std::uint64_t>(config[CFG_EGL_BUFFER_SIZE] / 8);
    std::uint64_t size = bytesPerPixel * paddedRow * paddedHeight;
    EGLint samples = config[CFG_EGL_SAMPLES];
    if (samples > 1) size *= 2;
    std::uint64_t pitch = static_cast<std::uint64_t>(config[CFG_EGL_BUFFER_SIZE]) * paddedRow / 8;
    DWORD word0 = state->panel ? state->panel->words[0] : 0;
    bool multisample = config[CFG_EGL_SAMPLE_BUFFERS] &&
                       ((samples == 2 && (word0 & PANEL0_MULTISAMPLE_2_BUFFER)) ||
                        (samples == 4 && (word0 & PANEL0_MULTISAMPLE_4_BUFFER)));
    std::uint64_t multisampleSize = multisample ? size * static_cast<std::uint64_t>(samples) : 0;
    if (size > 0xFFFFFFFFu || multisampleSize > 0xFFFFFFFFu || pitch > 0x7FFFFFFF)
        return EGL_BAD_ALLOC;
    surface->rowPitch = static_cast<EGLint>(pitch);
    surface->bitsPerPixel = config[CFG_EGL_BUFFER_SIZE];

    bool ok = true;
    if (size != 0 && !gpuMemoryHeld(surface->colour))
        ok = clientAllocate(esContext, esTable, vgContext, state, static_cast<DWORD>(size),
                            &surface->colour);
    if (ok && size != 0 && !surface->noDepth && !gpuMemoryHeld(surface->depthStencil))
        ok = clientAllocate(esContext, esTable, vgContext, state, static_cast<DWORD>(size),
                            &surface->depthStencil);
    if (ok && multisample && !gpuMemoryHeld(surface->multisample))
        ok = clientAllocate(esContext, esTable, vgContext, state,
                            static_cast<DWORD>(multisampleSize), &surface->multisample);
    if (!ok) {
        surfaceBuffersFree(surface);
        return EGL_BAD_ALLOC;
    }

    EglFlipChain** holder = surface->tail.window.flipChainHolder;
    if (!holder) return EGL_BAD_ALLOC;
    if (EglFlipChain* chain = *holder) {
        if (chain->width != surface->width || chain->height != surface->height) {
            ChainMasks masks{
                {chain->colours[0], chain->colours[1], chain->colours[2], chain->colours[3]},
                chain->format == FLIP_FORMAT_L8     ? 0
                : chain->format == FLIP_FORMAT_8888 ? 4
                                                    : 3};
            flipChainFill(*chain, surface->width, surface->height, surface->rowPitch,
                          static_cast<FlipFormat>(chain->format), &surface->colour, masks);
        }
        return EGL_SUCCESS;
    }
    auto* chain = static_cast<EglFlipChain*>(os_calloc(1, sizeof(EglFlipChain)));
    if (!chain) {
        surfaceBuffersFree(surface);
        return EGL_BAD_ALLOC;
    }
    FlipFormat format = flipFormatChoose(config);
    EglSurfaceDesc desc;
    surfaceDescBuild(desc, surface, config);
    flipChainFill(*chain, surface->width, surface->height, surface->rowPitch, format,
                  &surface->colour, flipChainMasks(format, desc));
    *holder = chain;
    return EGL_SUCCESS;
}

// --- Display driver ------------------------------------------------------------------------------------

namespace {

// Resolved once and kept for the life of the process; two threads resolving
// at once store the same values.
struct DisplayDriver {
    std::atomic<HMODULE> module{nullptr};
    std::atomic<DdiInitializeFlippingFn> initializeFlipping{nullptr};
    std::atomic<DdiTerminateFlippingFn> terminateFlipping{nullptr};
    std::atomic<DdiScreenUpdateByFlipFn> screenUpdateByFlip{nullptr};
    std::atomic<DdiClaimFreeBufferFn> claimFreeBuffer{nullptr};
    std::atomic<DdiSetSwapIntervalFn> setSwapInterval{nullptr};
};
constinit DisplayDriver displayDriver;

// The display driver module, loaded at most once (the library is never
// unloaded, so repeated loads would only pile up references).
HMODULE displayDriverModule() {
    HMODULE module = displayDriver.module.load(std::memory_order_acquire);
    if (!module) {
        module = LoadLibraryW(DISPLAY_DRIVER_LIBRARY);
        if (module) {
            HMODULE expected = nullptr;
            if (!displayDriver.module.compare_exchange_strong(expected, module))
                FreeLibrary(module), module = expected;
        }
    }
    return module;
}

template <typename Fn>
Fn resolve(HMODULE module, const char16_t* name) {
    return reinterpret_cast<Fn>(GetProcAddressW(module, name));
}

}  // namespace

void flipInitialize(std::uintptr_t flipHandle) {
    if (!displayDriver.screenUpdateByFlip.load() || !displayDriver.initializeFlipping.load()) {
        if (HMODULE module = displayDriverModule()) {
            displayDriver.screenUpdateByFlip.store(
                resolve<DdiScreenUpdateByFlipFn>(module, u"ScreenUpdateByFlip"));
            displayDriver.initializeFlipping.store(
                resolve<DdiInitializeFlippingFn>(module, u"InitializeFlipping"));
            displayDriver.terminateFlipping.store(
                resolve<DdiTerminateFlippingFn>(module, u"TerminateFlipping"));
            displayDriver.claimFreeBuffer.store(
                resolve<DdiClaimFreeBufferFn>(module, u"ClaimFreeBuffer"));
        }
    }
    if (DdiInitializeFlippingFn fn = displayDriver.initializeFlipping.load()) fn(flipHandle);
}

void flipTerminate(std::uintptr_t flipHandle) {
    if (DdiTerminateFlippingFn fn = displayDriver.terminateFlipping.load()) fn(flipHandle);
}

std::uintptr_t claimFreeBufferCallback(std::uintptr_t a, std::uintptr_t b) {
    if (DdiClaimFreeBufferFn fn = displayDriver.claimFreeBuffer.load()) return fn(a, b);
    return a;
}

void swapIntervalSet(std::uintptr_t flipHandle, DWORD interval) {
    if (!displayDriver.setSwapInterval.load())
        if (HMODULE module = displayDriverModule())
            displayDriver.setSwapInterval.store(
                resolve<DdiSetSwapIntervalFn>(module, u"SetSwapInterval"));
    if (DdiSetSwapIntervalFn fn = displayDriver.setSwapInterval.load()) fn(flipHandle, interval);
}

}  // namespace egl

namespace egl {

namespace {

const GpuMemory* chainBuffer(const EglFlipChain& chain, EGLint bufferIndex) {
    if (bufferIndex != 0 && bufferIndex != 1) return nullptr;
    const GpuMemory* memory = chain.buffers[bufferIndex];
    return memory && gpuMemoryHeld(*memory) ? memory : nullptr;
}

// The first two words of a GPU memory descriptor, as the display driver
// receives them around a blit.
DisplayBlitBuffer blitBuffer(const GpuMemory& memory) {
    return {memory.cpuAddress, memory.physicalAddress};
}

}  // namespace

void gdiBlit(const EglFlipChain& chain, HDC dc, EGLint bufferIndex) {
    const GpuMemory* memory = chainBuffer(chain, bufferIndex);
    if (!memory) return;
    DisplayBlitBuffer escape = blitBuffer(*memory);
    ExtEscape(dc, DISPLAY_ESCAPE_BLIT_BEGIN, sizeof(escape), reinterpret_cast<LPCSTR>(&escape), 0,
              nullptr);
    // The header and the colour table with the masks follow each other in
    // the chain, as a BITMAPINFO.
    StretchDIBits(dc, 0, 0, chain.width, chain.height, 0, 0, chain.width, chain.height,
                  memory->cpuAddress, reinterpret_cast<const BITMAPINFO*>(&chain.header),
                  DIB_RGB_COLORS, SRCCOPY);
    ExtEscape(dc, DISPLAY_ESCAPE_BLIT_END, sizeof(escape), reinterpret_cast<LPCSTR>(&escape), 0,
              nullptr);
}

void flipScreenUpdate(std::uintptr_t flipHandle, const EglFlipChain& chain, HWND window,
                      EGLint bufferIndex, DWORD newWindow) {
    const GpuMemory* memory = chainBuffer(chain, bufferIndex);
    DdiScreenUpdateByFlipFn update = displayDriver.screenUpdateByFlip.load();
    if (!memory || !update) return;
    FlipRecord record{};
    record.memory0 = memory->cpuAddress;
    record.memory1 = memory->physicalAddress;
    record.window = window;
    record.width = static_cast<DWORD>(chain.width);
    record.rowLength = static_cast<DWORD>(chain.header.biWidth);
    record.height = static_cast<DWORD>(chain.height);
    record.bitmapHeader = &chain.header;
    update(flipHandle, &record, newWindow);
}

void surfacePresent(EglGlobalState* state, EglThreadState* thread, EglSurface* surface) {
    const DWORD* panel = state->panel ? state->panel->words : nullptr;
    DWORD word0 = panel ? panel[0] : 0;
    EGLint mode = static_cast<EGLint>(panel ? panel[PANEL_PRESENT_MODE_WORD] : 0);
    if (surface->swapBehaviour == EGL_BUFFER_PRESERVED) mode |= 8;
    // Written by the client library through the pointer it is given.
    EGLint bufferIndex = -1;
    if (word0 & PANEL0_NO_PRESENT) return;
    EglFlipChain* chain =
        surface->tail.window.flipChainHolder ? *surface->tail.window.flipChainHolder : nullptr;
    bool flip = chain && (static_cast<DWORD>(mode) & PANEL_PRESENT_MODE_MASK) == PANEL_PRESENT_FLIP;
    EGLenum api = thread->boundApi;

    struct SwapSlots {
        ClientSlot* table;
        int index, wait, swap;
    };
    auto present = [&](void* client, std::uintptr_t flipHandle, EGLint& newWindow,
                       SwapSlots slots) {
        if (flip) {
            clientSlot<BufferIndexFn>(slots.table, slots.index)(client, &bufferIndex);
            clientSlot<WaitCallbackFn>(slots.table, slots.wait)(client, &claimFreeBufferCallback);
            flipScreenUpdate(flipHandle, *chain, surface->nativeWindow, bufferIndex,
                             static_cast<DWORD>(newWindow));
            newWindow = 0;
        }
        clientSlot<SwapFn>(slots.table, slots.swap)(client, mode, &bufferIndex);
    };
    if (api == static_cast<EGLenum>(EGL_OPENGL_ES_API) && thread->esContext) {
        EglContext* context = thread->esContext;
        ClientSlot* table =
            context->clientVersion == 2 ? state->es2Table.load() : state->es1Table.load();
        if (table)
            present(context->esClientContext, context->flipHandle, context->newWindow,
                    {table, ES_GET_BUFFER_INDEX, ES_SET_WAIT_CALLBACK, ES_SWAP});
    } else if (api == static_cast<EGLenum>(EGL_OPENVG_API) && thread->vgContext) {
        EglContext* context = thread->vgContext;
        ClientSlot* vg = state->vgTable.load();
        if (vg && vg[VG_GET_BUFFER_INDEX] && vg[VG_SET_WAIT_CALLBACK] && vg[VG_SWAP])
            present(context->vgClientContext, context->flipHandle, context->newWindow,
                    {vg, VG_GET_BUFFER_INDEX, VG_SET_WAIT_CALLBACK, VG_SWAP});
    }
    if (!chain || flip || (word0 & PANEL0_NO_BLIT)) return;
    HDC dc = GetDC(surface->nativeWindow);
    if (!dc) return;
    if (thread->esContext || thread->vgContext) gdiBlit(*chain, dc, bufferIndex);
    ReleaseDC(surface->nativeWindow, dc);
}

}  // namespace egl
