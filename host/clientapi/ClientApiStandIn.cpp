// Stand-in of a client API library (OpenGL ES 1.x, OpenGL ES 2.0, OpenVG or
// the compositor), built once per library.
//
// The table-filling entry writes one function per slot of the library's
// table. Every slot records its call in host::trace("clientapi") as
// "<library>.<slot> <arguments>" (contexts and surface objects numbered #1,
// #2, ... per library) and writes into the buffers it is given: a created
// context writes its flip handle, the make-current slots read the surface
// descriptors they receive, the surface-memory slots allocate GPU memory
// into the descriptor, the buffer-index slots write the index.
//
// Failure points, all per library ("<library>" is gles1, gles2, openvg or
// compositor): "clientapi:<library>:slot<N>" makes slot N answer failure;
// "clientapi:<library>:slot99" makes the buffer-index and swap slots report
// buffer index 5; "clientapi:<library>:fill-null<N>" leaves slot N null when the table is
// filled; "clientapi:<library>:object" (and the shared allocation point)
// makes the next context or surface object fail to be allocated. Test controls are exported by name: "clientTestLiveObjects"
// (contexts and surface objects alive), "clientTestSetVgDevice" (what
// OpenVG slot 22 answers), "clientTestCreateVgImage" and
// "clientTestDestroyVgImage" (OpenVG images with real GPU memory),
// "clientTestSetVgImageInUse" (OpenVG slot 12 then answers that the image is
// used elsewhere), "clientTestSetVgUnfinished" (OpenVG slot 3 then answers
// that the context has not finished its work),
// "clientTestImageLookup", "clientTestImageRelease" and
// "clientTestWindowSizeCheck" (the three callbacks EGL handed over, called
// as the library would call them).
//
// The OpenGL ES libraries also export a few drawing calls (glClearColor,
// glScissor, glEnable and glDisable of the scissor test, glClear) that fill
// the current context's draw buffer, packing each pixel by the surface
// descriptor EGL handed over; the current context is the one EGL published
// in the thread-local-storage slot. libGLESv2 exports glFlush and glFinish.
//
// The records EGL hands over (surface descriptors, the callbacks, the
// configuration record) are read through the library's own declarations,
// and every slot function has the type EGL calls it with.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "contracts/egl/ClientApi.h"
#include "contracts/egl/EglConfigRecord.h"
#include "contracts/egl/EglImageRecord.h"
#include "contracts/platform/libtorv.h"
#include "contracts/platform/module.h"
#include "contracts/platform/rerovavizi.h"
#include "contracts/platform/trace.h"

namespace clientapi {

#if defined(CLIENT_LIBRARY_libGLESv1_CM)
constexpr const char* LIBRARY = "gles1";
constexpr const char* DIRECTORY_NAME = "libGLESv1_CM.dll";
constexpr int TABLE_WORDS = 22;
enum Kind { ES, VG, COMPOSITOR };
constexpr Kind KIND = ES;
#elif defined(CLIENT_LIBRARY_libGLESv2)
constexpr const char* LIBRARY = "gles2";
constexpr const char* DIRECTORY_NAME = "libGLESv2.dll";
constexpr int TABLE_WORDS = 22;
enum Kind { ES, VG, COMPOSITOR };
constexpr Kind KIND = ES;
#elif defined(CLIENT_LIBRARY_libOpenVG)
constexpr const char* LIBRARY = "openvg";
constexpr const char* DIRECTORY_NAME = "libOpenVG.dll";
constexpr int TABLE_WORDS = 25;
enum Kind { ES, VG, COMPOSITOR };
constexpr Kind KIND = VG;
#elif defined(CLIENT_LIBRARY_compositor)
constexpr const char* LIBRARY = "compositor";
constexpr const char* DIRECTORY_NAME = "compositor.dll";
constexpr int TABLE_WORDS = 2;
enum Kind { ES, VG, COMPOSITOR };
constexpr Kind KIND = COMPOSITOR;
#else
#error "define the client library this stand-in is built as"
#endif

using Word = std::uintptr_t;
using Slot = egl::ClientSlot;
using egl::EglSurfaceDesc;

struct Object;
using ReleaseFn = bool (*)(Object* object);

struct Object {
    int number;
    bool alive;
    // Deletes the object in the library that made it (see esDestroySurface).
    ReleaseFn release;
    // The draw descriptor of the last make-current, for the drawing calls.
    EglSurfaceDesc drawDesc;
    bool hasDrawDesc;
    // An OpenVG context with work still pending (slot 3 answers 0).
    bool unfinished;
};

// The library's state: numbered objects, the VG images, the last index.
// EGL calls the slots from any thread: the objects and the drawing state are
// guarded by the mutex, the single words are atomic.
struct State {
    std::mutex mutex;
    std::vector<Object*> objects;  // contexts and surface objects, in creation order
    ~State() {
        for (Object* object : objects) delete object;
    }
    int nextNumber = 1;
    std::atomic<Word> vgDevice{1};
    std::atomic<int> bufferIndex{0};
    std::atomic<Word> textures{0};
    // The OpenGL ES thread-local-storage slot EGL publishes the current
    // client context in (given at context creation).
    std::atomic<int> tlsSlot{0};
    // The three callbacks EGL handed over with the last context.
    std::atomic<const egl::EglClientCallbacks*> callbacks{nullptr};
    // Drawing state of the GL calls (one set per library, as the stand-in
    // draws only for tests and demos).
    float clearColour[4] = {0, 0, 0, 1};
    bool scissorTest = false;
    std::int32_t scissor[4] = {0, 0, 0, 0};
};
// Destroyed when the module is unloaded, after its last caller.
State& state() {
    static State instance;
    return instance;
}

host::CallTrace& clientTrace() {
    static host::CallTrace& t = host::trace("clientapi");
    return t;
}

// Records a line in the library's own trace and in host::trace("frame"),
// which the client libraries and the display driver share so that a test
// can read the order of a frame's calls across them.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
    static host::CallTrace& frame = host::trace("frame");
    va_list args;
    va_start(args, format);
    host::recordInBothV(clientTrace(), frame, format, args);
    va_end(args);
}

// "clientapi:<library>:slot99" makes the buffer-index slots report index 5.
constexpr int BAD_INDEX_POINT = 99;

bool failing(int slot) {
    return host::shouldFail(std::string("clientapi:") + LIBRARY + ":slot" + std::to_string(slot));
}

bool deleteOwnObject(Object* pointer);

// A new context or surface object, or null when the allocation fails
// (host::ALLOCATION_POINT).
Object* newObject() {
    static host::FailPoint failPoint(std::string("clientapi:") + LIBRARY + ":object");
    if (host::allocationShouldFail(failPoint)) return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto* object = new Object{s.nextNumber++, true, &deleteOwnObject, {}, false, false};
    s.objects.push_back(object);
    return object;
}

// "#n" for an object of this library, "0" for null, "?" for a stranger.
std::string name(const void* pointer) {
    if (!pointer) return "0";
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (Object* object : s.objects)
        if (object == pointer)
            return "#" + std::to_string(object->number) + (object->alive ? "" : "(dead)");
    return "?";
}

// Deletes an object of this library; false when it is not one.
bool deleteOwnObject(Object* pointer) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (auto it = s.objects.begin(); it != s.objects.end(); ++it)
        if (*it == pointer) {
            delete *it;
            s.objects.erase(it);
            return true;
        }
    return false;
}

void deleteObject(void* pointer) { deleteOwnObject(static_cast<Object*>(pointer)); }

std::string descText(const EglSurfaceDesc* desc) {
    if (!desc) return "null";
    char text[96];
    std::snprintf(text, sizeof(text), "%ux%u pitch=%u bytes=%u colour=%s", unsigned(desc->width),
                  unsigned(desc->height), unsigned(desc->rowPitch), unsigned(desc->bytesPerPixel),
                  desc->colour ? "set" : "0");
    return text;
}

// --- Slots shared by both OpenGL ES libraries and OpenVG ---------------------------------

void flush() { record("%s.flush", LIBRARY); }
void finish() { record("%s.finish", LIBRARY); }

void getBufferIndex(void* context, std::int32_t* index) {
    int next = state().bufferIndex ^= 1;
    *index = failing(BAD_INDEX_POINT) ? 5 : next;
    record("%s.bufferIndex %s -> %d", LIBRARY, name(context).c_str(), *index);
}

void setWaitCallback(void* context, egl::ClientWaitCallback callback) {
    Word answer = callback ? callback(7, 9) : 0;
    record("%s.waitCallback %s -> %" PRIuPTR, LIBRARY, name(context).c_str(), answer);
}

void swap(void* context, std::int32_t mode, std::int32_t* index) {
    if (*index < 0) *index = failing(BAD_INDEX_POINT) ? 5 : 0;
    record("%s.swap %s mode=%d index=%d", LIBRARY, name(context).c_str(), mode, *index);
}

Word allocSurfaceMemory(void* context, std::uint32_t size, PxlMemoryDescriptor* descriptor,
                        int slot) {
    int result = failing(slot) ? PXL_OUT_OF_MEMORY
                               : pxl_memory_alloc(0, size, PXL_MEMORY_FLAGS_SURFACE, descriptor);
    record("%s.allocSurfaceMemory %s size=%u -> %d", LIBRARY, name(context).c_str(), size, result);
    return static_cast<Word>(result);
}

template <int N>
void unexpected() {
    record("%s.unexpected slot %d", LIBRARY, N);
}

// --- OpenGL ES ------------------------------------------------------------------------------------

void* esCreateContext(void* share, EGLDisplay display, PxlDevice* device, int tlsSlot,
                      const egl::EglClientCallbacks* callbacks, Word* flipHandle) {
    Object* context = failing(0) ? nullptr : newObject();
    if (!context) {
        record("%s.createContext failed", LIBRARY);
        return nullptr;
    }
    state().tlsSlot = tlsSlot;
    state().callbacks = callbacks;
    *flipHandle = 0x1000 + context->number;
    record("%s.createContext share=%s display=%" PRIuPTR " tls=%d -> #%d", LIBRARY,
           name(share).c_str(), display, tlsSlot, context->number);
    return context;
}

void esDestroyContext(void* context) {
    record("%s.destroyContext %s", LIBRARY, name(context).c_str());
    deleteObject(context);
}

Word esMakeCurrent(void* context, const EglSurfaceDesc* draw, const EglSurfaceDesc* read) {
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        for (Object* object : s.objects)
            if (object == context && draw) {
                object->drawDesc = *draw;
                object->hasDrawDesc = draw->colour != nullptr;
            }
    }
    record("%s.makeCurrent %s draw=%s read=%s", LIBRARY, name(context).c_str(),
           descText(draw).c_str(), descText(read).c_str());
    return failing(2) ? 1 : 0;
}

Word esGetState(std::int32_t what, std::int32_t* out) {
    // The texture the client has bound: a new name after every binding.
    Word bound = state().textures + 1;
    *out = static_cast<std::int32_t>(bound);
    record("%s.getState %d -> %" PRIuPTR, LIBRARY, what, bound);
    return bound;
}

void esScissor(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    record("%s.scissor %d %d %d %d", LIBRARY, x, y, w, h);
}

void esViewport(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    record("%s.viewport %d %d %d %d", LIBRARY, x, y, w, h);
}

Word esBindTexture(void* context, void* address, std::int32_t width, std::int32_t height,
                   std::int32_t format, std::int32_t level, std::int32_t mipmap) {
    Word texture = ++state().textures;
    record("%s.bindTexture %s %dx%d format=%d level=%d mipmap=%d -> %" PRIuPTR, LIBRARY,
           name(context).c_str(), width, height, format, level, mipmap, texture);
    return texture;
}

Word esReleaseTexture(void* context, std::int32_t texture, std::int32_t level) {
    record("%s.releaseTexture %s %d level=%d", LIBRARY, name(context).c_str(), texture, level);
    return 0;
}

Word esTextureReleased(void* context, std::int32_t texture) {
    record("%s.textureReleased %s %d", LIBRARY, name(context).c_str(), texture);
    return failing(12) ? 0 : 1;
}

void glFlushStandIn() { record("%s.glFlush", LIBRARY); }

// --- Drawing: clears of the current context's draw buffer ------------------------------------------

constexpr std::uint32_t GL_SCISSOR_TEST = 0x0C11;
constexpr std::uint32_t GL_COLOR_BUFFER_BIT = 0x4000;

// The thread's current client context as EGL published it, when it is one
// of this library's live contexts.
Object* currentContext() {
    State& s = state();
    if (s.tlsSlot <= 0) return nullptr;
    void* current = os_tls_read(s.tlsSlot);
    for (Object* object : s.objects)
        if (object == current) return object;
    return nullptr;
}

std::uint32_t component(float value, std::uint32_t bits) {
    if (bits == 0) return 0;
    float clamped = value < 0 ? 0 : value > 1 ? 1 : value;
    std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint32_t>(clamped * static_cast<float>(max) + 0.5f);
}

void glClearColorStandIn(float red, float green, float blue, float alpha) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.clearColour[0] = red, s.clearColour[1] = green, s.clearColour[2] = blue,
    s.clearColour[3] = alpha;
}

void glScissorStandIn(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.scissor[0] = x, s.scissor[1] = y, s.scissor[2] = width, s.scissor[3] = height;
}

void glEnableStandIn(std::uint32_t cap) {
    std::lock_guard<std::mutex> guard(state().mutex);
    if (cap == GL_SCISSOR_TEST) state().scissorTest = true;
}

void glDisableStandIn(std::uint32_t cap) {
    std::lock_guard<std::mutex> guard(state().mutex);
    if (cap == GL_SCISSOR_TEST) state().scissorTest = false;
}

// Fills the draw surface's colour buffer (inside the scissor box, whose y
// counts from the bottom row) with the clear colour, each pixel packed by
// the sizes and shifts of the surface descriptor EGL handed over.
void glClearStandIn(std::uint32_t mask) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    Object* context = currentContext();
    if (!context || !context->hasDrawDesc || !(mask & GL_COLOR_BUFFER_BIT)) {
        record("%s.clear nothing current", LIBRARY);
        return;
    }
    const EglSurfaceDesc& d = context->drawDesc;
    std::int32_t width = d.width;
    std::int32_t height = d.height;
    std::uint32_t pitch = static_cast<std::uint32_t>(d.rowPitch),
                  bytes = static_cast<std::uint32_t>(d.bytesPerPixel);
    // Red, green, blue and alpha, as the clear colour holds them.
    const std::int32_t sizes[4] = {d.redSize, d.greenSize, d.blueSize, d.alphaSize};
    const std::int32_t shifts[4] = {d.redShift, d.greenShift, d.blueShift, d.alphaShift};
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c) {
        auto size = static_cast<std::uint32_t>(sizes[c]),
             shift = static_cast<std::uint32_t>(shifts[c]);
        if (size != 0 && shift < 32) pixel |= component(s.clearColour[c], size) << shift;
    }
    std::int32_t x0 = 0, y0 = 0, x1 = width, y1 = height;
    if (s.scissorTest) {
        x0 = std::max(0, s.scissor[0]);
        y0 = std::max(0, s.scissor[1]);
        x1 = std::min(width, s.scissor[0] + s.scissor[2]);
        y1 = std::min(height, s.scissor[1] + s.scissor[3]);
    }
    auto* base = static_cast<unsigned char*>(d.colour->cpuAddress);
    if (base && (bytes == 2 || bytes == 4)) {
        for (std::int32_t y = y0; y < y1; ++y) {
            unsigned char* row = base + static_cast<std::uint32_t>(height - 1 - y) * pitch;
            for (std::int32_t x = x0; x < x1; ++x)
                std::memcpy(row + static_cast<std::uint32_t>(x) * bytes, &pixel, bytes);
        }
    }
    record("%s.clear #%d %d,%d-%d,%d pixel=0x%x", LIBRARY, context->number, x0, y0, x1, y1, pixel);
}
void glFinishStandIn() { record("%s.glFinish", LIBRARY); }

void (*esGetProcAddress(const char* procName))() {
    record("%s.getProcAddress %s", LIBRARY, procName ? procName : "(null)");
    if (procName && std::strcmp(procName, "glFlush") == 0) return &glFlushStandIn;
    if (procName && std::strcmp(procName, "glFinish") == 0) return &glFinishStandIn;
    return nullptr;
}

void* esCreateSurface(const void* configRecord) {
    std::int32_t configId = 0;
    if (configRecord)
        configId =
            (*static_cast<const egl::EglConfigRecord*>(configRecord))[egl::CFG_EGL_CONFIG_ID];
    Object* surface = newObject();
    record("%s.createSurface config=%d -> %s", LIBRARY, configId, name(surface).c_str());
    return surface;
}

// The two OpenGL ES libraries serve one kind of surface object, and EGL
// destroys a surface's object through the OpenGL ES 1.x library whenever
// that one is loaded, whichever library made it. Each stand-in keeps its own
// objects, so an object of the other library goes back to the library that
// made it (both stay loaded while EGL holds surfaces).
void esDestroySurface(void* surface) {
    record("%s.destroySurface %s", LIBRARY, name(surface).c_str());
    auto* object = static_cast<Object*>(surface);
    if (object && !deleteOwnObject(object)) object->release(object);
}

Word esAllocSurfaceMemory(void* context, std::uint32_t size, PxlMemoryDescriptor* descriptor) {
    return allocSurfaceMemory(context, size, descriptor, 21);
}

// --- OpenVG ---------------------------------------------------------------------------------------

// A VG image: GPU memory for colour and depth, owned by a client context.
struct VgImage {
    Word handle;
    void* owner;
    std::int32_t width, height;
    std::int32_t red, green, blue, alpha;
    PxlMemoryDescriptor colour;
    PxlMemoryDescriptor depth;
    bool usedByPbuffer;
    bool usedElsewhere;
};
std::vector<VgImage*>& vgImages() {
    static std::vector<VgImage*> images;
    return images;
}
VgImage* vgImage(Word handle) {
    for (VgImage* image : vgImages())
        if (image->handle == handle) return image;
    return nullptr;
}

void* vgCreateContext(void* share, PxlDevice* device, const egl::EglClientCallbacks* callbacks,
                      Word* flipHandle) {
    Object* context = failing(0) ? nullptr : newObject();
    if (!context) {
        record("%s.createContext failed", LIBRARY);
        return nullptr;
    }
    state().callbacks = callbacks;
    *flipHandle = 0x2000 + context->number;
    record("%s.createContext share=%s -> #%d", LIBRARY, name(share).c_str(), context->number);
    return context;
}

Word vgImageBelongs(void* context, Word image) {
    VgImage* found = vgImage(image);
    record("%s.imageBelongs %s %" PRIuPTR, LIBRARY, name(context).c_str(), image);
    return found && found->owner == context;
}

void vgDestroyContext(void* context) { esDestroyContext(context); }

Word vgFinished(void* context) {
    bool unfinished = false;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        for (Object* object : s.objects)
            if (object == context) unfinished = object->unfinished;
    }
    record("%s.finished %s -> %d", LIBRARY, name(context).c_str(), unfinished ? 0 : 1);
    return unfinished ? 0 : 1;
}

Word vgMakeCurrent(void* context, const EglSurfaceDesc* desc) {
    record("%s.makeCurrent %s desc=%s", LIBRARY, name(context).c_str(), descText(desc).c_str());
    return failing(5) ? 0 : 1;
}

Word vgBindImagePbuffer(void* context, Word image) {
    record("%s.bindImagePbuffer %s %" PRIuPTR, LIBRARY, name(context).c_str(), image);
    return failing(7) ? 0 : 1;
}

Word vgImageRelease(void* owner, Word image) {
    if (VgImage* found = vgImage(image)) found->usedByPbuffer = false;
    record("%s.imageRelease %s %" PRIuPTR, LIBRARY, name(owner).c_str(), image);
    return 0;
}

Word vgImageUsePbuffer(void* owner, Word image) {
    if (VgImage* found = vgImage(image)) found->usedByPbuffer = true;
    record("%s.imageUsePbuffer %s %" PRIuPTR, LIBRARY, name(owner).c_str(), image);
    return 0;
}

Word vgImageReleaseAny(void* zero, Word image) {
    if (VgImage* found = vgImage(image)) found->usedByPbuffer = false;
    record("%s.imageReleaseAny %s %" PRIuPTR, LIBRARY, name(zero).c_str(), image);
    return 0;
}

// Describes an image in a surface descriptor.
Word vgImageDescribe(void* context, Word image, EglSurfaceDesc* desc) {
    record("%s.imageDescribe %s %" PRIuPTR, LIBRARY, name(context).c_str(), image);
    VgImage* found = vgImage(image);
    if (!found || failing(11)) return 0;
    EglSurfaceDesc described{};
    int bytes = (found->red + found->green + found->blue + found->alpha + 7) / 8;
    described.width = found->width;
    described.height = found->height;
    described.redSize = found->red, described.greenSize = found->green;
    described.blueSize = found->blue, described.alphaSize = found->alpha;
    // Red at the top, alpha at the bottom.
    described.redShift = found->green + found->blue + found->alpha;
    described.greenShift = found->blue + found->alpha;
    described.blueShift = found->alpha;
    described.alphaShift = 0;
    described.rowPitch = found->width * bytes;
    described.bytesPerPixel = bytes;
    described.vgAlphaFormat = EGL_VG_ALPHA_FORMAT_NONPRE;
    described.vgColorspace = EGL_VG_COLORSPACE_sRGB;
    described.colour = &found->colour;
    described.depthStencil = &found->depth;
    *desc = described;
    return 1;
}

Word vgImageInUse(void* owner, Word image) {
    VgImage* found = vgImage(image);
    record("%s.imageInUse %s %" PRIuPTR, LIBRARY, name(owner).c_str(), image);
    return found && found->usedElsewhere;
}

void* vgCreateSurface() {
    Object* surface = newObject();
    record("%s.createSurface -> %s", LIBRARY, name(surface).c_str());
    return surface;
}

Word vgDevice() {
    Word device = state().vgDevice.load();
    record("%s.device -> %" PRIuPTR, LIBRARY, device);
    return device;
}

Word vgAllocSurfaceMemory(void* context, std::uint32_t size, PxlMemoryDescriptor* descriptor) {
    return allocSurfaceMemory(context, size, descriptor, 24);
}

// --- Compositor ----------------------------------------------------------------------------------

void compositorDisplayFreed() { record("%s.displayFreed", LIBRARY); }

// A table word of the function type EGL calls the slot with: a function
// of another type does not compile.
template <typename Fn>
Slot slot(std::type_identity_t<Fn> fn) {
    return reinterpret_cast<Slot>(fn);
}

void fillTable(Slot* table) {
    Slot slots[TABLE_WORDS] = {};
    if constexpr (KIND == ES) {
        using namespace egl;
        Slot es[22] = {slot<EsCreateContextFn>(&esCreateContext),
                       slot<ContextFn>(&esDestroyContext),
                       slot<EsMakeCurrentFn>(&esMakeCurrent),
                       slot<NoArgFn>(&unexpected<3>),
                       slot<NoArgFn>(&unexpected<4>),
                       slot<NoArgFn>(&flush),
                       slot<NoArgFn>(&finish),
                       slot<GetStateFn>(&esGetState),
                       slot<RectFn>(&esScissor),
                       slot<RectFn>(&esViewport),
                       slot<BindTextureFn>(&esBindTexture),
                       slot<ReleaseTextureFn>(&esReleaseTexture),
                       slot<TextureReleasedFn>(&esTextureReleased),
                       slot<NoArgFn>(&unexpected<13>),
                       slot<GetProcAddressFn>(&esGetProcAddress),
                       slot<BufferIndexFn>(&getBufferIndex),
                       slot<WaitCallbackFn>(&setWaitCallback),
                       slot<SwapFn>(&swap),
                       slot<EsCreateSurfaceFn>(&esCreateSurface),
                       slot<DestroySurfaceFn>(&esDestroySurface),
                       slot<NoArgFn>(&unexpected<20>),
                       slot<AllocSurfaceMemoryFn>(&esAllocSurfaceMemory)};
        std::memcpy(slots, es, sizeof(es));
    } else if constexpr (KIND == VG) {
        using namespace egl;
        Slot vg[25] = {slot<VgCreateContextFn>(&vgCreateContext),
                       slot<ImageFn>(&vgImageBelongs),
                       slot<ContextFn>(&vgDestroyContext),
                       slot<ContextAnswerFn>(&vgFinished),
                       slot<NoArgFn>(&unexpected<4>),
                       slot<VgMakeCurrentFn>(&vgMakeCurrent),
                       slot<NoArgFn>(&unexpected<6>),
                       slot<ImageFn>(&vgBindImagePbuffer),
                       slot<ImageFn>(&vgImageRelease),
                       slot<ImageFn>(&vgImageUsePbuffer),
                       slot<ImageFn>(&vgImageReleaseAny),
                       slot<ImageDescribeFn>(&vgImageDescribe),
                       slot<ImageFn>(&vgImageInUse),
                       slot<NoArgFn>(&unexpected<13>),
                       slot<NoArgFn>(&unexpected<14>),
                       slot<NoArgFn>(&finish),
                       slot<BufferIndexFn>(&getBufferIndex),
                       slot<WaitCallbackFn>(&setWaitCallback),
                       slot<SwapFn>(&swap),
                       slot<NoArgFn>(&unexpected<19>),
                       slot<VgCreateSurfaceFn>(&vgCreateSurface),
                       slot<DestroySurfaceFn>(&esDestroySurface),
                       slot<NoArgAnswerFn>(&vgDevice),
                       slot<NoArgFn>(&unexpected<23>),
                       slot<AllocSurfaceMemoryFn>(&vgAllocSurfaceMemory)};
        std::memcpy(slots, vg, sizeof(vg));
    } else {
        slots[0] = slot<egl::NoArgFn>(&unexpected<0>);
        slots[1] = slot<egl::NoArgFn>(&compositorDisplayFreed);
    }
    for (int i = 0; i < TABLE_WORDS; ++i) {
        bool leaveNull = host::shouldFail(std::string("clientapi:") + LIBRARY + ":fill-null" +
                                          std::to_string(i));
        table[i] = leaveNull ? nullptr : slots[i];
    }
    record("%s.fill words=%d", LIBRARY, TABLE_WORDS);
}

// --- Exports ------------------------------------------------------------------------------------

void oglGetClientAPIFunctions(Slot* table) { fillTable(table); }
void ogl2GetClientAPIFunctions(Slot* table) { fillTable(table); }
void ovgGetClientAPIFunctions(Slot* table) { fillTable(table); }
void compGetClientAPIFunctions(Slot* table) { fillTable(table); }

int clientTestLiveObjects() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return static_cast<int>(s.objects.size());
}

void clientTestSetVgDevice(Word device) { state().vgDevice = device; }

// Makes an image owned by `owner` (a client context of this library) with
// real GPU memory; answers its handle, 0 on failure.
Word clientTestCreateVgImage(void* owner, std::int32_t width, std::int32_t height, std::int32_t red,
                             std::int32_t green, std::int32_t blue, std::int32_t alpha) {
    static Word nextHandle = 0x500;
    auto* image = new VgImage{++nextHandle, owner, width, height, red,   green,
                              blue,         alpha, {},    {},     false, false};
    std::uint32_t size =
        static_cast<std::uint32_t>(width * height * ((red + green + blue + alpha + 7) / 8));
    if (pxl_memory_alloc(0, size, PXL_MEMORY_FLAGS_SURFACE, &image->colour) != 0 ||
        pxl_memory_alloc(0, size, PXL_MEMORY_FLAGS_SURFACE, &image->depth) != 0) {
        pxl_memory_free(&image->colour);
        delete image;
        return 0;
    }
    vgImages().push_back(image);
    return image->handle;
}

void clientTestDestroyVgImage(Word handle) {
    auto& images = vgImages();
    for (auto it = images.begin(); it != images.end(); ++it)
        if ((*it)->handle == handle) {
            pxl_memory_free(&(*it)->colour);
            pxl_memory_free(&(*it)->depth);
            delete *it;
            images.erase(it);
            return;
        }
}

// Marks an image as used elsewhere (or no longer), as another client API
// holding it would; answers 1, or 0 for an unknown image.
std::int32_t clientTestSetVgImageInUse(Word handle, std::int32_t inUse) {
    VgImage* image = vgImage(handle);
    if (!image) return 0;
    image->usedElsewhere = inUse != 0;
    return 1;
}

// Makes a client context report unfinished work (or finished again);
// answers 1, or 0 when `context` is no live context of this library.
std::int32_t clientTestSetVgUnfinished(void* context, std::int32_t unfinished) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    for (Object* object : s.objects)
        if (object == context) {
            object->unfinished = unfinished != 0;
            return 1;
        }
    return 0;
}

// The image callbacks as a client library uses them: a lookup takes the
// image (recording what it sees of the record) and a release drops it.
// The lookup answers the image record's address.
Word clientTestImageLookup(EGLImageKHR handle) {
    const egl::EglClientCallbacks* callbacks = state().callbacks;
    if (!callbacks) return 0;
    auto* image = static_cast<egl::EglImage*>(callbacks->imageLookup(handle));
    if (image)
        record("%s.imageLookup %" PRIuPTR " -> %dx%d pitch=%d layout=%d sizes=%d,%d,%d,%d", LIBRARY,
               handle, image->width, image->height, image->rowPitch, image->planeLayout,
               image->redSize, image->greenSize, image->blueSize, image->alphaSize);
    else
        record("%s.imageLookup %" PRIuPTR " -> 0", LIBRARY, handle);
    return reinterpret_cast<Word>(image);
}

std::int32_t clientTestImageRelease(EGLImageKHR handle) {
    const egl::EglClientCallbacks* callbacks = state().callbacks;
    return callbacks ? callbacks->imageRelease(handle) : -1;
}

std::int32_t clientTestWindowSizeCheck() {
    const egl::EglClientCallbacks* callbacks = state().callbacks;
    return callbacks ? callbacks->windowSizeCheck() : -1;
}

template <typename Fn>
FARPROC exported(Fn fn) {
    return reinterpret_cast<FARPROC>(fn);
}

const ModuleExport moduleExports[] = {
#if defined(CLIENT_LIBRARY_libGLESv1_CM)
    {"glClear", exported(&glClearStandIn), nullptr},
    {"glClearColor", exported(&glClearColorStandIn), nullptr},
    {"glDisable", exported(&glDisableStandIn), nullptr},
    {"glEnable", exported(&glEnableStandIn), nullptr},
    {"glScissor", exported(&glScissorStandIn), nullptr},
    {"oglGetClientAPIFunctions", exported(&oglGetClientAPIFunctions), nullptr},
#elif defined(CLIENT_LIBRARY_libGLESv2)
    {"glClear", exported(&glClearStandIn), nullptr},
    {"glClearColor", exported(&glClearColorStandIn), nullptr},
    {"glDisable", exported(&glDisableStandIn), nullptr},
    {"glEnable", exported(&glEnableStandIn), nullptr},
    {"glFinish", exported(&glFinishStandIn), nullptr},
    {"glFlush", exported(&glFlushStandIn), nullptr},
    {"glScissor", exported(&glScissorStandIn), nullptr},
    {"ogl2GetClientAPIFunctions", exported(&ogl2GetClientAPIFunctions), nullptr},
#elif defined(CLIENT_LIBRARY_libOpenVG)
    {"ovgGetClientAPIFunctions", exported(&ovgGetClientAPIFunctions), nullptr},
    {"clientTestCreateVgImage", exported(&clientTestCreateVgImage), nullptr},
    {"clientTestDestroyVgImage", exported(&clientTestDestroyVgImage), nullptr},
    {"clientTestSetVgDevice", exported(&clientTestSetVgDevice), nullptr},
    {"clientTestSetVgImageInUse", exported(&clientTestSetVgImageInUse), nullptr},
    {"clientTestSetVgUnfinished", exported(&clientTestSetVgUnfinished), nullptr},
#else
    {"compGetClientAPIFunctions", exported(&compGetClientAPIFunctions), nullptr},
#endif
    {"clientTestImageLookup", exported(&clientTestImageLookup), nullptr},
    {"clientTestImageRelease", exported(&clientTestImageRelease), nullptr},
    {"clientTestLiveObjects", exported(&clientTestLiveObjects), nullptr},
    {"clientTestWindowSizeCheck", exported(&clientTestWindowSizeCheck), nullptr},
};

}  // namespace clientapi

ZEL_DEFINE_MODULE_IMAGE = {MODULE_IMAGE_VERSION,
                           clientapi::DIRECTORY_NAME,
                           nullptr,
                           clientapi::moduleExports,
                           sizeof(clientapi::moduleExports) / sizeof(clientapi::moduleExports[0]),
                           1};
