// dodadozivod: the render backend stand-in.
//
// Every object the backend hands out is entered in one registry with its
// kind and trace number; every handle a caller passes is looked up there
// before use. Surfaces own real pixel memory and the pixel operations
// (clear, blit, resolve) work on it for real; state calls update a mirror
// of the context's state; draws run the bound programs and rasterise into
// the bound surfaces (Rasterizer.h); uploads are recorded for tests. One lock
// guards the backend (the driver is single-threaded, tests are not always).
#include "contracts/platform/dodadozivod.h"

#include "host/dodadozivod/Rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

// The buffer object behind a vertex or index handle. `size` and the length of `memory` are set
// together in dv_vbo_alloc and stay equal, so copies bounded by `size` stay inside the vector.
// `cacheValid` is reported to the caller but does not gate draws: the lookup in executeDraw hands
// over `memory` whatever the flag says.
struct DvBuffer {
    DWORD size = 0;
    std::vector<BYTE> memory;
    bool cacheValid = false;
    // Kept for dvBufferInfo. A draw receives just the buffer's bytes, not this value.
    DWORD stride = 0;
};

struct DvProgram {
    // The binaries of the latest dv_gpuprogram_setshaderbinary call alone. Draws read `bound`
    // instead, so a call that sets just the pixel binary leaves the vertex binary drawable even
    // though it vanishes from this list.
    std::vector<host::DvShaderBinary> binaries;
    // The binary of each type as last set: the vertex binaries and the pixel
    // binary come in separate calls, and each call keeps the other's.
    std::map<int, std::vector<BYTE>> bound;
    // Empty until dv_gpuprogram_setlinkerdata succeeds, then exactly DV_LINKER_DATA_BYTES long.
    // executeDraw uses that length to tell whether linker data was ever given.
    std::vector<BYTE> linkerData;
    int executableLoads = 0;
};

// One mip level, embedded in its texture. Its address is the image handle callers get from
// dv_texture_get2dimage; it has no registry entry of its own and lives exactly as long as the
// texture.
struct DvImage {
    DvTexture* texture = nullptr;
    int level = 0;
    host::DvTextureLevel data;
};

struct DvTexture {
    int type = 0;
    DvImage images[DV_MAX_TEXTURE_LEVELS];
    // Indexed directly by the state number of dv_texture_setstate, so accepted states are 0 to 15.
    // executeDraw passes a pointer to this array to the rasteriser rather than a copy.
    int states[16] = {};
};

// `info` is the state mirror that draws and tests read. `attachedBuffer` stays outside it and just
// names the vertex buffer in draw records; executeDraw does not use it.
struct DvContext {
    host::DvContextInfo info;
    const DvBuffer* attachedBuffer = nullptr;
};

namespace {

// With at most 4 bytes per pixel, this side limit keeps a surface within 4096 * 4096 * 4 bytes, 64
// MiB, so pitch and row sizes fit a DWORD.
constexpr int MAX_SURFACE_SIDE = 4096;
constexpr DWORD MAX_BUFFER_BYTES = 64u << 20;
constexpr DWORD MAX_MICROCODE_BYTES = 1u << 20;
constexpr int MAX_SAMPLERS = 16;
// The most vertices or indices one draw reads.
constexpr int MAX_DRAW_VERTICES = 1 << 22;

// Stored with each registry entry so that a live handle of the wrong kind is refused as well as a
// dead one. Without it, a buffer pointer passed as a texture would be found and then read with the
// wrong type.
enum class Kind { Context, Surface, Texture, Buffer, Program };

// A surface's record: the public part first, then what only the backend sees.
struct SurfaceObject {
    // The address of this member is the handle callers hold and the key in both registry maps, so
    // the object must not move while it is live. Holding it through a unique_ptr ensures that when
    // the map rehashes.
    DvSurface surface{};
    HWND nativeWindow = nullptr;
    DWORD nativePitch = 0;
    // Borrowed from the caller of dv_surface_setnativewindow and not freed here. It may equal
    // `surface.memory`, in which case dv_resolve has nothing to copy.
    void* nativeMemory = nullptr;
    int locks = 0;
    // Pixel memory comes from std::calloc in dv_surface_alloc, so it has to go back through
    // std::free. A null pointer, left when that allocation fails, is harmless to free.
    ~SurfaceObject() { std::free(surface.memory); }
};

struct Entry {
    Kind kind;
    unsigned number;
};

// Pixel layouts by format code: bytes per pixel and channel masks.
struct Layout {
    // 0 means the format is not supported as a surface, which is what dv_surface_alloc tests.
    int bytes = 0;
    DWORD red = 0, green = 0, blue = 0, alpha = 0;
    DWORD depth = 0, stencil = 0;
    // Red stands for the whole colour group: every colour layout in surfaceLayout has a red mask
    // and no depth layout does. A new colour format without red would be taken for depth by clears
    // and blits.
    bool color() const { return red != 0; }
};

// Masks apply to the pixel as loaded by loadPixel. In the 24-bit depth formats, depth fills the
// upper 24 bits; the low byte is stencil in D24S8, while D24X8 has a stencil mask of 0, so a
// stencil clear leaves that byte alone. An unknown format gives an all-zero layout.
Layout surfaceLayout(int format) {
    switch (format) {
        case DV_FORMAT_RGB565: return {2, 0xF800, 0x7E0, 0x1F, 0, 0, 0};
        case DV_FORMAT_RGBA4444: return {2, 0xF000, 0xF00, 0xF0, 0xF, 0, 0};
        case DV_FORMAT_RGBA5551: return {2, 0xF800, 0x7C0, 0x3E, 0x1, 0, 0};
        case DV_FORMAT_ARGB8888: return {4, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0, 0};
        case DV_FORMAT_D16: return {2, 0, 0, 0, 0, 0xFFFF, 0};
        case DV_FORMAT_D24X8: return {4, 0, 0, 0, 0, 0xFFFFFF00u, 0};
        case DV_FORMAT_D24S8: return {4, 0, 0, 0, 0, 0xFFFFFF00u, 0xFF};
        default: return {};
    }
}

// Texture formats have their own codes, separate from the surface codes of surfaceLayout. The
// result 0 makes dv_texture_loadimage refuse the upload.
int textureBytesPerPixel(int format) {
    switch (format) {
        case DV_TEXFORMAT_RGB565:
        case DV_TEXFORMAT_RGBA4444:
        case DV_TEXFORMAT_RGBA5551: return 2;
        case DV_TEXFORMAT_ARGB8888: return 4;
        default: return 0;
    }
}

// The shared state behind every entry point, guarded by `mutex`. `objects` answers whether a
// handle is live and of which kind; `surfaces` additionally owns the surface records. A surface
// must be in both maps or in neither, because surfaceObject follows the first into the second
// without checking.
struct Backend {
    std::mutex mutex;
    std::unordered_map<const void*, Entry> objects;
    std::unordered_map<const DvSurface*, std::unique_ptr<SurfaceObject>> surfaces;
    unsigned nextNumber = 1;
    // Row 0 answers kind 4 and row 1 kind 5 in dv_gpushader_supportedvalues. Tests replace the
    // rows through setDvSupportedValues, and the values then stay until set again.
    DWORD supported[2][3] = {{0, 256, 0}, {0, 256, 0}};
};

Backend& backend() {
    static Backend* instance = new Backend;  // never destroyed: used on exit paths
    return *instance;
}

host::CallTrace& dvTrace() {
    static host::CallTrace& trace = host::trace("dv");
    return trace;
}

// The arguments are evaluated only while tracing is enabled, so they must not have side effects
// the call relies on. The do/while wrapper makes the macro behave as one statement in an unbraced
// if.
#define DV_TRACE(...)                                            \
    do {                                                         \
        if (dvTrace().enabled()) dvTrace().recordf(__VA_ARGS__); \
    } while (0)

// Entry points ask their fail point after their own argument checks, joined by &&, so a call that
// is refused for its arguments does not ask it at all. Keep that order when adding a check, or
// injected failures would land on different calls.
bool failAt(host::FailPoint& point) { return point.shouldFail(); }
// The allocating calls also ask the shared allocation point.
bool allocationFailsAt(host::FailPoint& point) { return host::allocationShouldFail(point); }

// Caller holds the lock.
void add(Backend& b, const void* object, Kind kind) {
    // Numbering restarts once nothing is live, so a test that starts from an empty registry sees
    // #1 for its first object regardless of what ran before. While anything is live, numbers keep
    // rising and are not reused.
    if (b.objects.empty()) b.nextNumber = 1;
    b.objects.emplace(object, Entry{kind, b.nextNumber++});
}

// The check every handle passes before it is dereferenced. It compares the pointer's address
// alone, so it can be asked about freed or foreign pointers without touching their memory. Null is
// never live.
bool live(Backend& b, const void* object, Kind kind) {
    if (!object) return false;
    auto it = b.objects.find(object);
    return it != b.objects.end() && it->second.kind == kind;
}

// The trace name of a handle: "#n", "0" for null, "?" for anything else.
std::string name(Backend& b, const void* object) {
    if (!object) return "0";
    auto it = b.objects.find(object);
    return it == b.objects.end() ? "?" : "#" + std::to_string(it->second.number);
}

// The pointer comes from a temporary string that lasts until the end of the full expression, so
// use this directly as a call argument and do not store the result. It also expects a Backend
// named `b` in scope, with the lock held.
#define N(object) name(b, object).c_str()

DvContext* context(Backend& b, DvContext* ctx) {
    return live(b, ctx, Kind::Context) ? ctx : nullptr;
}

// Returns null for anything that is not a live surface, null included, so callers can test the
// target and fetch its record in one step. The unchecked find is valid because dv_surface_alloc
// and dv_surface_free change both maps under one lock.
SurfaceObject* surfaceObject(Backend& b, const DvSurface* surface) {
    if (!live(b, surface, Kind::Surface)) return nullptr;
    return b.surfaces.find(surface)->second.get();
}

// Float channel in [0, 1] to an integer of `max`; NaN gives 0.
DWORD toChannel(float value, DWORD max) {
    // Written as a negated comparison because every comparison with NaN is false: NaN, zero and
    // negatives all leave here before the conversion to an integer.
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return max;
    // The product is taken in double because a float cannot hold the rounding of 24-bit depth
    // exactly. For a 6-bit channel, 0.5 * 63 = 31.5 rounds to 32.
    return static_cast<DWORD>(std::lround(double(value) * max));
}

// The mask gives both position and range: for green in RGB565, 0x7E0 has shift 5 and maximum 63,
// so 0.5 becomes 32 << 5 = 0x400. The zero test comes first because __builtin_ctz is undefined for
// 0.
DWORD packFloat(float value, DWORD mask) {
    if (!mask) return 0;
    int shift = __builtin_ctz(mask);
    return toChannel(value, mask >> shift) << shift;
}

// Scales a channel to 0..255 with rounding. A 5-bit value of 16 gives (16 * 255 + 15) / 31 = 132.
// A format without the channel reads 0xFF, which makes pixels without alpha opaque when a blit
// converts them.
DWORD expand(DWORD pixel, DWORD mask) {
    if (!mask) return 0xFF;
    int shift = __builtin_ctz(mask);
    DWORD max = mask >> shift;
    return (((pixel & mask) >> shift) * 255 + max / 2) / max;
}

// The inverse of expand for channels of up to 8 bits: 132 into 5 bits gives (132 * 31 + 127) / 255
// = 16 again. An absent channel contributes no bits. The channel must already be within 0..255,
// otherwise it would spill into its neighbours.
DWORD pack(DWORD channel, DWORD mask) {
    if (!mask) return 0;
    int shift = __builtin_ctz(mask);
    DWORD max = mask >> shift;
    return ((channel * max + 127) / 255) << shift;
}

// Reads through memcpy so that the address needs no alignment. Any size other than 2 is read as 4
// bytes, so callers must pass the size of a supported layout.
DWORD loadPixel(const BYTE* p, int bytes) {
    if (bytes == 2) {
        WORD v;
        std::memcpy(&v, p, 2);
        return v;
    }
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

void storePixel(BYTE* p, int bytes, DWORD value) {
    if (bytes == 2) {
        WORD v = static_cast<WORD>(value);
        std::memcpy(p, &v, 2);
    } else {
        std::memcpy(p, &value, 4);
    }
}

// 0xAARRGGBB from a colour pixel, and back.
DWORD toArgb(const Layout& l, DWORD pixel) {
    return expand(pixel, l.alpha) << 24 | expand(pixel, l.red) << 16 | expand(pixel, l.green) << 8 |
           expand(pixel, l.blue);
}

DWORD fromArgb(const Layout& l, DWORD argb) {
    return pack(argb >> 24, l.alpha) | pack(argb >> 16 & 0xFF, l.red) |
           pack(argb >> 8 & 0xFF, l.green) | pack(argb & 0xFF, l.blue);
}

// Does no bounds check: the caller keeps x and y inside the surface, through rectInside for blits
// and clearArea for clears. The offset is computed in size_t to avoid overflow in int.
BYTE* pixelAt(const DvSurface& s, int x, int y) {
    return static_cast<BYTE*>(s.memory) + std::size_t(y) * s.pitch +
           std::size_t(x) * s.bytesPerPixel;
}

// Empty and negative rectangles count as outside, so dv_blt3d refuses them rather than treating
// them as a no-op. The sums are 64-bit so that a large x plus w cannot wrap to a value that looks
// inside.
bool rectInside(const DvSurface& s, int x, int y, int w, int h) {
    return w > 0 && h > 0 && x >= 0 && y >= 0 && std::int64_t(x) + w <= s.width &&
           std::int64_t(y) + h <= s.height;
}

struct Area {
    int left, top, right, bottom;
};

// The part of a surface a clear touches: all of it, or the scissor part.
Area clearArea(const host::DvContextInfo& info, const DvSurface& s) {
    Area a{0, 0, int(s.width), int(s.height)};
    if (info.scissorEnable) {
        // Right and bottom are exclusive edges built from position plus size, in 64 bits because
        // both come from the caller unchecked. A negative size counts as 0. With x = -10 and width
        // 30, the right edge is 20 and the left is raised to 0, so 20 columns are cleared.
        std::int64_t right = std::int64_t(info.scissor[0]) + std::max(info.scissor[2], 0);
        std::int64_t bottom = std::int64_t(info.scissor[1]) + std::max(info.scissor[3], 0);
        a.left = std::max(a.left, info.scissor[0]);
        a.top = std::max(a.top, info.scissor[1]);
        a.right = int(std::min<std::int64_t>(a.right, right));
        a.bottom = int(std::min<std::int64_t>(a.bottom, bottom));
    }
    // A scissor wholly off the surface can leave left beyond right or top beyond bottom. That is a
    // valid empty area, since the loops in fillArea then do not run.
    return a;
}

// Each pixel is read, merged and written back, so bits outside `writeMask` survive. This is how a
// masked colour channel, or the stencil half of a depth pixel, keeps its contents during a clear.
void fillArea(DvSurface& s, const Area& a, DWORD value, DWORD writeMask) {
    for (int y = a.top; y < a.bottom; ++y)
        for (int x = a.left; x < a.right; ++x) {
            BYTE* p = pixelAt(s, x, y);
            storePixel(p, int(s.bytesPerPixel),
                       (loadPixel(p, int(s.bytesPerPixel)) & ~writeMask) | (value & writeMask));
        }
}

// Source sample for destination index i of n over m source pixels, in
// 16.16 fixed point at pixel centres (clamped to the source).
int sourceFixed(int i, int n, int m) {
    // Maps the centre of destination pixel i to source coordinates and subtracts half a pixel, so
    // an integer result means a source pixel's centre. Halving 4 pixels to 2, i = 0 gives 1.0 -
    // 0.5 = 0.5, midway between source pixels 0 and 1. Doubling 2 to 4, i = 0 gives -0.25, which
    // the clamp turns into 0.
    std::int64_t u = ((std::int64_t(2 * i + 1) * m) << 16) / (std::int64_t(2) * n) - 0x8000;
    return int(std::clamp<std::int64_t>(u, 0, std::int64_t(m - 1) << 16));
}

DWORD lerpArgb(DWORD a, DWORD b, int f)  // f in 0..65536
{
    DWORD out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        int ca = int(a >> shift & 0xFF), cb = int(b >> shift & 0xFF);
        // 0x8000 is one half in 16.16 and rounds the step to the nearest integer. From 0 to 255 at
        // f = 32768 the step is 128. The difference may be negative, hence the signed 64-bit
        // product.
        int c = ca + int((std::int64_t(cb - ca) * f + 0x8000) >> 16);
        out |= DWORD(std::clamp(c, 0, 255)) << shift;
    }
    return out;
}

}  // namespace

// ---- Contexts ---------------------------------------------------------------

DvContext* dv_context_create(PxlDevice* device, const PanelSettings* panel, DWORD* scratch) {
    static host::FailPoint failPoint("dv_context_create");
    // Asked before the lock is taken, so the backend lock is not held during the call to the
    // device code.
    bool deviceOpen = host::pxlDeviceIsOpen(device);
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DvContext* ctx = nullptr;
    // On failure the result is null and `*scratch` keeps its old value; it is zeroed on success,
    // and the pointer itself may be null.
    if (deviceOpen && !allocationFailsAt(failPoint)) {
        ctx = new DvContext;
        ctx->info.valid = true;
        add(b, ctx, Kind::Context);
        if (scratch) *scratch = 0;
    }
    DV_TRACE("dv_context_create %s -> %s", deviceOpen ? "device" : "?", N(ctx));
    return ctx;
}

void dv_context_destroy(DvContext* ctx) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // Traced before the registry entry goes, because N finds the object's number there and would
    // print "?" afterwards. The other destroy and free calls keep the same order.
    DV_TRACE("dv_context_destroy %s", N(ctx));
    if (!context(b, ctx)) return;
    // Destroying a context frees just the context. Surfaces, textures, buffers and programs belong
    // to the registry as a whole and have to be released by their own calls.
    b.objects.erase(ctx);
    delete ctx;
}

int dv_context_setrendertargets(DvContext* ctx, DvSurface* color, DvSurface* depth, DWORD flags) {
    static host::FailPoint failPoint("dv_context_setrendertargets");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    int result = -1;
    // A null target is accepted and unbinds that slot; a non-null one must be a live surface. Both
    // targets change together or not at all, so a bad depth handle leaves the old colour target
    // bound.
    if (context(b, ctx) && (!color || surfaceObject(b, color)) &&
        (!depth || surfaceObject(b, depth)) && !failAt(failPoint)) {
        ctx->info.colorTarget = color;
        ctx->info.depthTarget = depth;
        result = 0;
    }
    DV_TRACE("dv_context_setrendertargets %s %s %s %u -> %d", N(ctx), N(color), N(depth), flags,
             result);
    return result;
}

void dv_resolve(DvContext* ctx, DWORD flags) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_resolve %s %u", N(ctx), flags);
    if (!context(b, ctx)) return;
    // Counts calls on a live context, including those that have no pixels to copy.
    ++ctx->info.resolves;
    // A target given other native memory shows its pixels there.
    if (SurfaceObject* s = surfaceObject(b, ctx->info.colorTarget);
        s && s->nativeMemory && s->nativeMemory != s->surface.memory) {
        // Copies the visible bytes of each row, since the two memories may have different pitches.
        // dv_surface_setnativewindow has checked that the native pitch is at least this long; the
        // caller must supply memory that covers the surface's full height at that pitch.
        DWORD row = s->surface.width * s->surface.bytesPerPixel;
        for (DWORD y = 0; y < s->surface.height; ++y)
            std::memcpy(
                static_cast<BYTE*>(s->nativeMemory) + std::size_t(y) * s->nativePitch,
                static_cast<const BYTE*>(s->surface.memory) + std::size_t(y) * s->surface.pitch,
                row);
    }
}

// ---- Programs ---------------------------------------------------------------

DvProgram* dv_gpuprogram_alloc(DvContext* ctx) {
    static host::FailPoint failPoint("dv_gpuprogram_alloc");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DvProgram* program = nullptr;
    if (context(b, ctx) && !allocationFailsAt(failPoint)) {
        program = new DvProgram;
        add(b, program, Kind::Program);
    }
    DV_TRACE("dv_gpuprogram_alloc %s -> %s", N(ctx), N(program));
    return program;
}

void dv_gpuprogram_free(DvContext* ctx, DvProgram* program) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_gpuprogram_free %s %s", N(ctx), N(program));
    if (!live(b, program, Kind::Program)) return;
    b.objects.erase(program);
    delete program;
}

int dv_gpushader_supportedvalues(int kind, DWORD* out) {
    static host::FailPoint failPoint("dv_gpushader_supportedvalues");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    int result = -1;
    if ((kind == 4 || kind == 5) && out && !failAt(failPoint)) {
        // `out` must have room for the three values of one row. Kinds 4 and 5 select rows 0 and 1.
        std::memcpy(out, b.supported[kind - 4], sizeof b.supported[0]);
        result = 0;
    }
    DV_TRACE("dv_gpushader_supportedvalues %d -> %d", kind, result);
    return result;
}

int dv_gpuprogram_setshaderbinary(DvProgram* program, int count, const int* types,
                                  const void* const* microcode, const DWORD* sizes) {
    static host::FailPoint failPoint("dv_gpuprogram_setshaderbinary");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok = live(b, program, Kind::Program) && count >= 1 && count <= DV_MAX_SHADER_BINARIES &&
              types && microcode && sizes;
    // All binaries are checked before any is stored, so a refused call leaves the program as it
    // was. A null pointer is accepted just for a size of 0, which stores an empty binary.
    for (int i = 0; ok && i < count; ++i)
        ok = sizes[i] <= MAX_MICROCODE_BYTES && (microcode[i] || sizes[i] == 0);
    ok = ok && !allocationFailsAt(failPoint);
    std::string detail;
    if (ok) {
        program->binaries.clear();
        for (int i = 0; i < count; ++i) {
            const BYTE* bytes = static_cast<const BYTE*>(microcode[i]);
            program->binaries.push_back({types[i], std::vector<BYTE>(bytes, bytes + sizes[i])});
            // `binaries` was cleared above but this map is merged into. After one call with types
            // 1 and 0 and another with type 5, `binaries` holds type 5 alone while this map holds
            // all three. When one call repeats a type, the last occurrence wins here.
            program->bound[types[i]] = program->binaries.back().microcode;
            detail += " " + std::to_string(types[i]) + ":" + std::to_string(sizes[i]);
        }
    }
    DV_TRACE("dv_gpuprogram_setshaderbinary %s %d%s -> %d", N(program), count, detail.c_str(),
             ok ? 0 : -1);
    return ok ? 0 : -1;
}

int dv_gpuprogram_loadconstants(DvContext* ctx, int bank, int stage, int start, int components,
                                int registerCount, const float* data) {
    static host::FailPoint failPoint("dv_gpuprogram_loadconstants");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // `start` counts floats, not registers: loading two registers of four components at start 8
    // ends at 16 and fills floats 8 to 15, registers 2 and 3. The 64-bit arithmetic keeps large
    // counts from wrapping past the limit check.
    std::int64_t end = std::int64_t(start) + std::int64_t(registerCount) * components;
    bool ok = context(b, ctx) && (stage == 0 || stage == 1) && start >= 0 && components >= 1 &&
              components <= 4 && registerCount >= 0 &&
              end <= std::int64_t(DV_MAX_CONSTANT_REGISTERS) * 4 && (data || registerCount == 0) &&
              !failAt(failPoint);
    if (ok) {
        std::vector<float>& bankData = ctx->info.constants[stage];
        // The stage's array grows on demand and does not shrink, so constants from earlier calls
        // persist. Floats between the old end and `start` become 0.0.
        if (bankData.size() < std::size_t(end)) bankData.resize(std::size_t(end), 0.0f);
        std::copy(data, data + (end - start), bankData.begin() + start);
    }
    DV_TRACE("dv_gpuprogram_loadconstants %s %d %d %d %d %d -> %d", N(ctx), bank, stage, start,
             components, registerCount, ok ? 0 : -1);
    return ok ? 0 : -1;
}

int dv_gpuprogram_setlinkerdata(DvContext* ctx, DvProgram* program, const void* linkerData) {
    static host::FailPoint failPoint("dv_gpuprogram_setlinkerdata");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok =
        context(b, ctx) && live(b, program, Kind::Program) && linkerData && !failAt(failPoint);
    if (ok) {
        const BYTE* bytes = static_cast<const BYTE*>(linkerData);
        // Copies a fixed number of bytes, so the caller must pass a block of at least
        // DV_LINKER_DATA_BYTES. After the copy the caller's block may change without affecting
        // draws.
        program->linkerData.assign(bytes, bytes + DV_LINKER_DATA_BYTES);
    }
    DV_TRACE("dv_gpuprogram_setlinkerdata %s %s -> %d", N(ctx), N(program), ok ? 0 : -1);
    return ok ? 0 : -1;
}

int dv_gpuprogram_loadexecutable(DvContext* ctx, DvProgram* program, int flags) {
    static host::FailPoint failPoint("dv_gpuprogram_loadexecutable");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok = context(b, ctx) && live(b, program, Kind::Program) && !failAt(failPoint);
    if (ok) {
        ++program->executableLoads;
        // Stores the program pointer, not a snapshot. Binaries or linker data set on the program
        // after this call are therefore what the next draw uses.
        ctx->info.executable = program;
    }
    DV_TRACE("dv_gpuprogram_loadexecutable %s %s %d -> %d", N(ctx), N(program), flags, ok ? 0 : -1);
    return ok ? 0 : -1;
}

int dv_gpuprogram_loadsamplers(DvContext* ctx, int count, const int* stages,
                               DvTexture* const* textures) {
    static host::FailPoint failPoint("dv_gpuprogram_loadsamplers");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok = context(b, ctx) && count >= 0 && count <= MAX_SAMPLERS &&
              (count == 0 || (stages && textures));
    std::string detail;
    for (int i = 0; ok && i < count; ++i) {
        // Each handle must be a live texture, null included in the refusal, and the loop stops at
        // the first that is not. Stage numbers are not checked here; executeDraw passes over those
        // outside its range.
        ok = live(b, textures[i], Kind::Texture);
        detail += " " + std::to_string(stages[i]) + ":" + name(b, textures[i]);
    }
    ok = ok && !failAt(failPoint);
    if (ok) {
        // Replaces the whole binding list instead of adding to it, so a count of 0 unbinds all
        // samplers. The two lists are parallel: entry i of one belongs to entry i of the other.
        ctx->info.samplerStages.assign(stages, stages + count);
        ctx->info.samplerTextures.assign(textures, textures + count);
    }
    DV_TRACE("dv_gpuprogram_loadsamplers %s %d%s -> %d", N(ctx), count, detail.c_str(),
             ok ? 0 : -1);
    return ok ? 0 : -1;
}

// ---- Fixed-function state -----------------------------------------------------

#define DV_STATE_CALL(ctx, format, ...)    \
    Backend& b = backend();                \
    std::lock_guard lock(b.mutex);         \
    DV_TRACE(format, N(ctx), __VA_ARGS__); \
    if (!context(b, ctx)) return;          \
    host::DvContextInfo& info = ctx->info; \
    (void)info

// The macro declares the lock in the function's own scope, so the mirror update after it is still
// guarded until the function returns. It also traces before checking the context, so calls on a
// dead context appear in the trace but change nothing.
void dv_state_enables(DvContext* ctx, DWORD cap, int on) {
    DV_STATE_CALL(ctx, "dv_state_enables %s 0x%X %d", cap, on);
    info.enables = on ? info.enables | cap : info.enables & ~cap;
}

// Reaches the trace and nothing else: the mirror is not updated, so neither draws nor
// dvContextInfo reflect the value. dv_rop, dv_round_mode, dv_clip_mode, dv_fog_color and
// dv_polygon_mode work the same way.
void dv_sample_coverage(DvContext* ctx, float value, int invert) {
    DV_STATE_CALL(ctx, "dv_sample_coverage %s %g %d", double(value), invert);
}

void dv_line_width(DvContext* ctx, float width) {
    DV_STATE_CALL(ctx, "dv_line_width %s %g", double(width));
    info.lineWidth = width;
}

void dv_point_size(DvContext* ctx, float size) {
    DV_STATE_CALL(ctx, "dv_point_size %s %g", double(size));
    info.pointSize = size;
}

void dv_rop(DvContext* ctx, int rop) { DV_STATE_CALL(ctx, "dv_rop %s %d", rop); }

void dv_pixel_center(DvContext* ctx, int mode) {
    DV_STATE_CALL(ctx, "dv_pixel_center %s %d", mode);
    info.pixelCenter = mode;
}

void dv_round_mode(DvContext* ctx, int mode) { DV_STATE_CALL(ctx, "dv_round_mode %s %d", mode); }

void dv_clip_mode(DvContext* ctx, int mode) { DV_STATE_CALL(ctx, "dv_clip_mode %s %d", mode); }

void dv_provoking_mode(DvContext* ctx, int mode) {
    DV_STATE_CALL(ctx, "dv_provoking_mode %s %d", mode);
    info.provokingMode = mode;
}

void dv_alpha_ref(DvContext* ctx, DWORD value) {
    DV_STATE_CALL(ctx, "dv_alpha_ref %s %u", value);
    info.alphaRef = value;
}

void dv_alpha_func(DvContext* ctx, int func) {
    DV_STATE_CALL(ctx, "dv_alpha_func %s %d", func);
    info.alphaFunc = func;
}

void dv_fog_color(DvContext* ctx, int red, int green, int blue) {
    DV_STATE_CALL(ctx, "dv_fog_color %s %d %d %d", red, green, blue);
}

void dv_color_mask(DvContext* ctx, int red, int green, int blue, int alpha) {
    // The arguments are reduced to booleans below, so any nonzero value enables a channel.
    // dv_primitive_clear honours this mask; dv_blt3d does not consult it.
    DV_STATE_CALL(ctx, "dv_color_mask %s %d %d %d %d", red, green, blue, alpha);
    info.colorMask[0] = red != 0;
    info.colorMask[1] = green != 0;
    info.colorMask[2] = blue != 0;
    info.colorMask[3] = alpha != 0;
}

void dv_depth_func(DvContext* ctx, int func) {
    DV_STATE_CALL(ctx, "dv_depth_func %s %d", func);
    info.depthFunc = func;
}

void dv_depth_mask(DvContext* ctx, int on) {
    DV_STATE_CALL(ctx, "dv_depth_mask %s %d", on);
    info.depthMask = on != 0;
}

void dv_polygon_offset(DvContext* ctx, float slope, float bias) {
    DV_STATE_CALL(ctx, "dv_polygon_offset %s %g %g", double(slope), double(bias));
    info.polygonOffset[0] = slope;
    info.polygonOffset[1] = bias;
}

void dv_cull_face(DvContext* ctx, int face) {
    DV_STATE_CALL(ctx, "dv_cull_face %s %d", face);
    info.cullFace = face;
}

void dv_front_face(DvContext* ctx, int face) {
    DV_STATE_CALL(ctx, "dv_front_face %s %d", face);
    info.frontFace = face;
}

void dv_polygon_mode(DvContext* ctx, int face, int mode) {
    DV_STATE_CALL(ctx, "dv_polygon_mode %s %d %d", face, mode);
}

void dv_blend_func(DvContext* ctx, int src, int dst, int srcAlpha, int dstAlpha) {
    DV_STATE_CALL(ctx, "dv_blend_func %s %d %d %d %d", src, dst, srcAlpha, dstAlpha);
    info.blendFunc[0] = src;
    info.blendFunc[1] = dst;
    info.blendFunc[2] = srcAlpha;
    info.blendFunc[3] = dstAlpha;
}

void dv_blend_equation(DvContext* ctx, int color, int alpha) {
    DV_STATE_CALL(ctx, "dv_blend_equation %s %d %d", color, alpha);
    info.blendEquation[0] = color;
    info.blendEquation[1] = alpha;
}

// Faces 0 (front) and 1 (back); another face changes nothing.
void dv_stencil_mask(DvContext* ctx, int face, DWORD mask) {
    DV_STATE_CALL(ctx, "dv_stencil_mask %s %d 0x%X", face, mask);
    if (face == 0 || face == 1) info.stencilWriteMask[face] = mask;
}

void dv_stencil_func(DvContext* ctx, int face, int func, int ref, DWORD mask) {
    DV_STATE_CALL(ctx, "dv_stencil_func %s %d %d %d 0x%X", face, func, ref, mask);
    // The check comes before the writes because `face` indexes the two-entry arrays directly. The
    // call has been traced by then, so an ignored face still shows up in the trace.
    if (face != 0 && face != 1) return;
    info.stencilFunc[face] = func;
    info.stencilRef[face] = ref;
    info.stencilValueMask[face] = mask;
}

void dv_stencil_op(DvContext* ctx, int face, int fail, int zfail, int pass) {
    DV_STATE_CALL(ctx, "dv_stencil_op %s %d %d %d %d", face, fail, zfail, pass);
    if (face != 0 && face != 1) return;
    info.stencilOp[face][0] = fail;
    info.stencilOp[face][1] = zfail;
    info.stencilOp[face][2] = pass;
}

void dv_viewport(DvContext* ctx, int index, int x, int y, int width, int height) {
    // `index` is traced but not used to select anything: the mirror holds one viewport and the
    // latest call wins. The values are stored as given, without range checks.
    DV_STATE_CALL(ctx, "dv_viewport %s %d %d %d %d %d", index, x, y, width, height);
    info.viewport[0] = x;
    info.viewport[1] = y;
    info.viewport[2] = width;
    info.viewport[3] = height;
}

void dv_depth_range_normalized(DvContext* ctx, float minZ, float maxZ) {
    DV_STATE_CALL(ctx, "dv_depth_range_normalized %s %g %g", double(minZ), double(maxZ));
    info.depthRange[0] = minZ;
    info.depthRange[1] = maxZ;
}

void dv_scissor(DvContext* ctx, int enable, int x, int y, int width, int height) {
    DV_STATE_CALL(ctx, "dv_scissor %s %d %d %d %d %d", enable, x, y, width, height);
    // The rectangle is stored even when the scissor is disabled. clearArea tests the flag before
    // it looks at the rectangle.
    info.scissorEnable = enable != 0;
    info.scissor[0] = x;
    info.scissor[1] = y;
    info.scissor[2] = width;
    info.scissor[3] = height;
}

void dv_shade_mode_mask(DvContext* ctx, DWORD mask) {
    DV_STATE_CALL(ctx, "dv_shade_mode_mask %s 0x%X", mask);
    info.shadeModeMask = mask;
    // Lets a reader of the mirror tell a mask that was set to 0 from one that was never set.
    info.shadeModeMaskSet = true;
}

void dv_wrap_mode_mask(DvContext* ctx, int set, DWORD mask) {
    DV_STATE_CALL(ctx, "dv_wrap_mode_mask %s %d 0x%X", set, mask);
    if (set == 0 || set == 1) info.wrapModeMask[set] = mask;
}

// ---- Clears and blits ---------------------------------------------------------

void dv_clear_color(DvContext* ctx, float red, float green, float blue, float alpha) {
    DV_STATE_CALL(ctx, "dv_clear_color %s %g %g %g %g", double(red), double(green), double(blue),
                  double(alpha));
    info.clearColor[0] = red;
    info.clearColor[1] = green;
    info.clearColor[2] = blue;
    info.clearColor[3] = alpha;
}

void dv_clear_depth(DvContext* ctx, float z) {
    DV_STATE_CALL(ctx, "dv_clear_depth %s %g", double(z));
    info.clearDepth = z;
}

void dv_clear_stencil(DvContext* ctx, int value) {
    DV_STATE_CALL(ctx, "dv_clear_stencil %s %d", value);
    info.clearStencil = value;
}

// Clears the bound targets within the scissor area. Colour is handled apart from depth and
// stencil, which share one surface and are written in a single pass. A missing target, or one
// whose format lacks the requested part, is skipped without an error.
void dv_primitive_clear(DvContext* ctx, DWORD mask) {
    DV_STATE_CALL(ctx, "dv_primitive_clear %s %u", mask);
    ++info.clears;
    if (mask & DV_CLEAR_COLOR) {
        if (SurfaceObject* s = surfaceObject(b, info.colorTarget)) {
            Layout l = surfaceLayout(int(s->surface.format));
            if (l.color()) {
                DWORD value =
                    packFloat(info.clearColor[0], l.red) | packFloat(info.clearColor[1], l.green) |
                    packFloat(info.clearColor[2], l.blue) | packFloat(info.clearColor[3], l.alpha);
                // Disabled channels drop out of the write mask, so their old bits survive in
                // fillArea. On RGB565 with green disabled the mask is 0xF81F.
                DWORD write = (info.colorMask[0] ? l.red : 0) | (info.colorMask[1] ? l.green : 0) |
                              (info.colorMask[2] ? l.blue : 0) | (info.colorMask[3] ? l.alpha : 0);
                fillArea(s->surface, clearArea(info, s->surface), value, write);
            }
        }
    }
    if (mask & (DV_CLEAR_DEPTH | DV_CLEAR_STENCIL)) {
        if (SurfaceObject* s = surfaceObject(b, info.depthTarget)) {
            Layout l = surfaceLayout(int(s->surface.format));
            // Both parts gather into one value and mask. On D24S8, clearing depth to 1.0 and
            // stencil to 3 writes 0xFFFFFF03 under mask 0xFFFFFFFF; clearing depth alone uses mask
            // 0xFFFFFF00 and keeps the stencil byte.
            DWORD value = 0, write = 0;
            // A disabled depth mask blocks the depth part but not a stencil clear requested in the
            // same call.
            if ((mask & DV_CLEAR_DEPTH) && info.depthMask && l.depth) {
                value |= packFloat(info.clearDepth, l.depth);
                write |= l.depth;
            }
            if ((mask & DV_CLEAR_STENCIL) && l.stencil) {
                // Truncates the signed clear value to the stencil bits, so -1 becomes 0xFF and
                // cannot spill into depth.
                value |= DWORD(info.clearStencil) & l.stencil;
                write |= l.stencil;
            }
            // The mask is zero when nothing requested applies, such as a stencil clear on D16, and
            // the pass over the surface is then skipped.
            if (write) fillArea(s->surface, clearArea(info, s->surface), value, write);
        }
    }
}

// Copies a rectangle, scaling and converting formats as needed. Both rectangles must lie wholly
// inside their surfaces, because nothing is clipped, and the context's scissor and colour mask do
// not apply. A refused call writes no pixel.
int dv_blt3d(DvContext* ctx, DvSurface* dst, int dstX, int dstY, int dstWidth, int dstHeight,
             DvSurface* src, int srcX, int srcY, int srcWidth, int srcHeight, int linear) {
    static host::FailPoint failPoint("dv_blt3d");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    SurfaceObject* to = surfaceObject(b, dst);
    SurfaceObject* from = surfaceObject(b, src);
    bool ok = context(b, ctx) && to && from &&
              rectInside(to->surface, dstX, dstY, dstWidth, dstHeight) &&
              rectInside(from->surface, srcX, srcY, srcWidth, srcHeight);
    Layout lt, lf;
    if (ok) {
        // The layouts can be looked up just once both handles are known to be live, so they stay
        // all zero on refusal.
        lt = surfaceLayout(int(to->surface.format));
        lf = surfaceLayout(int(from->surface.format));
        // Colour converts between formats; depth only copies within one format.
        ok = (lt.color() && lf.color()) || to->surface.format == from->surface.format;
    }
    ok = ok && !failAt(failPoint);
    if (ok) {
        // Read the whole source rectangle first: source and destination may overlap.
        std::vector<DWORD> pixels(std::size_t(srcWidth) * srcHeight);
        bool raw = to->surface.format == from->surface.format;
        for (int y = 0; y < srcHeight; ++y)
            for (int x = 0; x < srcWidth; ++x) {
                DWORD p = loadPixel(pixelAt(from->surface, srcX + x, srcY + y), lf.bytes);
                // Colour is held as 0xAARRGGBB even when the formats match, giving the filter
                // below one layout to work on. Depth pixels are kept as their raw bits, stencil
                // included, since they have no ARGB form.
                pixels[std::size_t(y) * srcWidth + x] = raw && !lf.color() ? p : toArgb(lf, p);
            }
        bool depthCopy = raw && !lf.color();
        bool scaled = srcWidth != dstWidth || srcHeight != dstHeight;
        for (int y = 0; y < dstHeight; ++y) {
            int v = sourceFixed(y, dstHeight, srcHeight);
            for (int x = 0; x < dstWidth; ++x) {
                int u = sourceFixed(x, dstWidth, srcWidth);
                int x0 = u >> 16, y0 = v >> 16;
                DWORD value;
                // Depth is never filtered: a byte-wise blend of packed depth and stencil bits
                // would produce unrelated values. Unscaled copies also come here, where the
                // formula reduces to sx = x and sy = y. Shrinking 4 pixels to 2 picks source
                // pixels 1 and 3.
                if (!scaled || !linear || depthCopy) {
                    // Nearest: the source pixel holding the sample point.
                    int sx =
                        int((std::int64_t(2 * x + 1) * srcWidth) / (2 * std::int64_t(dstWidth)));
                    int sy =
                        int((std::int64_t(2 * y + 1) * srcHeight) / (2 * std::int64_t(dstHeight)));
                    value = pixels[std::size_t(sy) * srcWidth + sx];
                } else {
                    // sourceFixed can return the last source pixel itself, and the right or lower
                    // neighbour would then lie outside the copied rectangle. Clamping repeats the
                    // edge pixel instead.
                    int x1 = std::min(x0 + 1, srcWidth - 1), y1 = std::min(y0 + 1, srcHeight - 1);
                    int fx = u & 0xFFFF, fy = v & 0xFFFF;
                    // Bilinear filtering in two steps: blend horizontally along the upper and
                    // lower source rows by fx, then blend those two results vertically by fy.
                    DWORD top = lerpArgb(pixels[std::size_t(y0) * srcWidth + x0],
                                         pixels[std::size_t(y0) * srcWidth + x1], fx);
                    DWORD bottom = lerpArgb(pixels[std::size_t(y1) * srcWidth + x0],
                                            pixels[std::size_t(y1) * srcWidth + x1], fx);
                    value = lerpArgb(top, bottom, fy);
                }
                storePixel(pixelAt(to->surface, dstX + x, dstY + y), lt.bytes,
                           depthCopy ? value : fromArgb(lt, value));
            }
        }
    }
    DV_TRACE("dv_blt3d %s %s %d %d %d %d %s %d %d %d %d %d -> %d", N(ctx), N(dst), dstX, dstY,
             dstWidth, dstHeight, N(src), srcX, srcY, srcWidth, srcHeight, linear, ok ? 0 : -1);
    return ok ? 0 : -1;
}

// ---- Surfaces -----------------------------------------------------------------

DvSurface* dv_surface_alloc(DvContext* ctx, int format, int width, int height, int samples) {
    static host::FailPoint failPoint("dv_surface_alloc");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    Layout l = surfaceLayout(format);
    DvSurface* result = nullptr;
    // Just single-sample surfaces of a known format and of sides 1 to MAX_SURFACE_SIDE are made.
    // The size limits are tested before the pitch is computed from them.
    if (context(b, ctx) && l.bytes && width > 0 && height > 0 && width <= MAX_SURFACE_SIDE &&
        height <= MAX_SURFACE_SIDE && samples == 1 && !allocationFailsAt(failPoint)) {
        auto object = std::make_unique<SurfaceObject>();
        DvSurface& s = object->surface;
        s.format = DWORD(format);
        s.width = DWORD(width);
        s.height = DWORD(height);
        s.bytesPerPixel = DWORD(l.bytes);
        s.pitch = s.width * s.bytesPerPixel;
        // Zero-filled, so a new surface has defined contents before its first clear. If this
        // fails, the unique_ptr discards the record and the call returns null with nothing
        // registered.
        s.memory = std::calloc(std::size_t(s.pitch) * s.height, 1);
        if (s.memory) {
            result = &s;
            add(b, result, Kind::Surface);
            // Moving the unique_ptr transfers ownership without moving the object, so `result`,
            // which points into it, stays a valid handle.
            b.surfaces.emplace(result, std::move(object));
        }
    }
    DV_TRACE("dv_surface_alloc %s %d %d %d %d -> %s", N(ctx), format, width, height, samples,
             N(result));
    return result;
}

void dv_surface_free(DvContext* ctx, DvSurface* surface) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_surface_free %s %s", N(ctx), N(surface));
    if (!surfaceObject(b, surface)) return;
    // No context keeps a freed surface bound.
    for (auto& [object, entry] : b.objects) {
        if (entry.kind != Kind::Context) continue;
        auto* c = static_cast<DvContext*>(const_cast<void*>(object));
        if (c->info.colorTarget == surface) c->info.colorTarget = nullptr;
        if (c->info.depthTarget == surface) c->info.depthTarget = nullptr;
    }
    b.objects.erase(surface);
    // Destroys the record and its pixels, whatever the lock count. A pointer obtained from
    // dv_surface_lock is valid only until here.
    b.surfaces.erase(surface);
}

void* dv_surface_lock(DvContext* ctx, DvSurface* surface, int mode) {
    static host::FailPoint failPoint("dv_surface_lock");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    SurfaceObject* s = surfaceObject(b, surface);
    if (s && failAt(failPoint)) s = nullptr;
    // A count, not exclusion: locks nest, and neither draws nor clears wait for them. The caller
    // gets the surface's own memory and must step rows by its pitch.
    if (s) ++s->locks;
    DV_TRACE("dv_surface_lock %s %s %d -> %s", N(ctx), N(surface), mode, s ? "memory" : "0");
    return s ? s->surface.memory : nullptr;
}

void dv_surface_unlock(DvContext* ctx, DvSurface* surface, DWORD flags) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    SurfaceObject* s = surfaceObject(b, surface);
    // An unlock without a matching lock is traced as such and ignored, which keeps the count from
    // going below zero.
    bool ok = s && s->locks > 0;
    if (ok) --s->locks;
    DV_TRACE("dv_surface_unlock %s %s %u%s", N(ctx), N(surface), flags, ok ? "" : " (not locked)");
}

int dv_surface_setnativewindow(DvSurface* surface, HWND window, DWORD pitch, void* memory) {
    static host::FailPoint failPoint("dv_surface_setnativewindow");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    SurfaceObject* s = surfaceObject(b, surface);
    bool ok =
        s && memory && pitch >= s->surface.width * s->surface.bytesPerPixel && !failAt(failPoint);
    if (ok) {
        s->nativeWindow = window;
        s->nativePitch = pitch;
        s->nativeMemory = memory;
    }
    DV_TRACE("dv_surface_setnativewindow %s %s %u %s -> %d", N(surface), window ? "window" : "0",
             pitch,
             s && memory == s->surface.memory ? "own"
             : memory                         ? "other"
                                              : "0",
             ok ? 0 : -1);
    return ok ? 0 : -1;
}

// ---- Textures -----------------------------------------------------------------

DvTexture* dv_texture_alloc(int type, int flags) {
    static host::FailPoint failPoint("dv_texture_alloc");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DvTexture* texture = nullptr;
    if (!allocationFailsAt(failPoint)) {
        texture = new DvTexture;
        texture->type = type;
        for (int i = 0; i < DV_MAX_TEXTURE_LEVELS; ++i) {
            // The images are embedded in the texture, so these back pointers and the handles given
            // out stay valid until dv_texture_free.
            texture->images[i].texture = texture;
            texture->images[i].level = i;
        }
        add(b, texture, Kind::Texture);
    }
    DV_TRACE("dv_texture_alloc %d %d -> %s", type, flags, N(texture));
    return texture;
}

void dv_texture_free(DvContext* ctx, DvTexture* texture) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_texture_free %s %s", N(ctx), N(texture));
    if (!live(b, texture, Kind::Texture)) return;
    // No context keeps a freed texture as a sampler.
    for (auto& [object, entry] : b.objects) {
        if (entry.kind != Kind::Context) continue;
        auto& info = static_cast<DvContext*>(const_cast<void*>(object))->info;
        // Replaced by null instead of removed, so the list keeps its length and stays in step with
        // `samplerStages`. executeDraw skips null entries, because null is not a live texture.
        std::replace(info.samplerTextures.begin(), info.samplerTextures.end(),
                     static_cast<const DvTexture*>(texture),
                     static_cast<const DvTexture*>(nullptr));
    }
    b.objects.erase(texture);
    delete texture;
}

DvImage* dv_texture_get2dimage(DvTexture* texture, int level) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DvImage* image = nullptr;
    // The result points into the texture. An image handle is therefore no longer valid once its
    // texture has been freed.
    if (live(b, texture, Kind::Texture) && level >= 0 && level < DV_MAX_TEXTURE_LEVELS)
        image = &texture->images[level];
    DV_TRACE("dv_texture_get2dimage %s %d -> %s", N(texture), level, image ? "image" : "0");
    return image;
}

int dv_texture_loadimage(DvContext* ctx, DvTexture* texture, DvImage* image, int level, int format,
                         int width, int height, int depth, DWORD pitch, const void* memory) {
    static host::FailPoint failPoint("dv_texture_loadimage");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    int bytes = textureBytesPerPixel(format);
    // The level range is tested before `image` is compared with the array element, which would
    // otherwise be out of bounds. That comparison also rejects an image of another texture or
    // level. Likewise, the width limit comes before the pitch test so that width * bytes stays
    // small.
    bool ok = context(b, ctx) && live(b, texture, Kind::Texture) && level >= 0 &&
              level < DV_MAX_TEXTURE_LEVELS && image == &texture->images[level] && bytes &&
              width > 0 && height > 0 && width <= MAX_SURFACE_SIDE && height <= MAX_SURFACE_SIDE &&
              depth == 1 && pitch >= DWORD(width * bytes) && memory &&
              !allocationFailsAt(failPoint);
    if (ok) {
        host::DvTextureLevel& data = image->data;
        data.loaded = true;
        data.format = format;
        data.width = width;
        data.height = height;
        // Rows are stored tightly packed and the caller's padding is dropped. For a 3 by 2 RGB565
        // image with pitch 8, each row takes 6 bytes: row 1 is read at offset 8 and stored at
        // offset 6. A repeated load replaces the level's size and format too.
        data.pixels.resize(std::size_t(width) * bytes * height);
        for (int y = 0; y < height; ++y)
            std::memcpy(data.pixels.data() + std::size_t(y) * width * bytes,
                        static_cast<const BYTE*>(memory) + std::size_t(y) * pitch,
                        std::size_t(width) * bytes);
    }
    DV_TRACE("dv_texture_loadimage %s %s %d %d %d %d %d %u -> %d", N(ctx), N(texture), level,
             format, width, height, depth, pitch, ok ? 0 : -1);
    return ok ? 0 : -1;
}

void dv_texture_setstate(DvTexture* texture, int state, int value) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_texture_setstate %s %d %d", N(texture), state, value);
    if (live(b, texture, Kind::Texture) && state >= 0 && state < 16) texture->states[state] = value;
}

// ---- Vertex and index buffers -------------------------------------------------

DvBuffer* dv_vbo_alloc(DvContext* ctx, int type, DWORD size) {
    static host::FailPoint failPoint("dv_vbo_alloc");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DvBuffer* buffer = nullptr;
    if (context(b, ctx) && size <= MAX_BUFFER_BYTES && !allocationFailsAt(failPoint)) {
        buffer = new DvBuffer;
        buffer->size = size;
        // New contents are zero bytes, and a size of 0 is accepted. `type` is just traced: vertex
        // and index buffers are the same kind of object here.
        buffer->memory.resize(size);
        add(b, buffer, Kind::Buffer);
    }
    DV_TRACE("dv_vbo_alloc %s %d %u -> %s", N(ctx), type, size, N(buffer));
    return buffer;
}

void dv_vbo_free(DvContext* ctx, DvBuffer* buffer) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_vbo_free %s %s", N(ctx), N(buffer));
    if (!live(b, buffer, Kind::Buffer)) return;
    // Clears the attachment in every live context before the buffer goes, so later draw records do
    // not name a freed buffer as the attached one.
    for (auto& [object, entry] : b.objects)
        if (entry.kind == Kind::Context) {
            auto* c = static_cast<DvContext*>(const_cast<void*>(object));
            if (c->attachedBuffer == buffer) c->attachedBuffer = nullptr;
        }
    b.objects.erase(buffer);
    delete buffer;
}

int dv_vbo_cache_buffer(DvContext* ctx, DvBuffer* buffer, const void* cpuCopy) {
    static host::FailPoint failPoint("dv_vbo_cache_buffer");
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok = context(b, ctx) && live(b, buffer, Kind::Buffer) && (cpuCopy || buffer->size == 0) &&
              !allocationFailsAt(failPoint);
    if (ok) {
        // Uploads the whole buffer, so `cpuCopy` must hold at least `size` bytes. It may be null
        // just for an empty buffer, where the copy is skipped.
        if (buffer->size) std::memcpy(buffer->memory.data(), cpuCopy, buffer->size);
        buffer->cacheValid = true;
    }
    DV_TRACE("dv_vbo_cache_buffer %s %s -> %d", N(ctx), N(buffer), ok ? 0 : -1);
    return ok ? 0 : -1;
}

int dv_vbo_cache_valid(DvBuffer* buffer) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    int valid = live(b, buffer, Kind::Buffer) && buffer->cacheValid;
    DV_TRACE("dv_vbo_cache_valid %s -> %d", N(buffer), valid);
    return valid;
}

void dv_vbo_cache_invalidate(DvBuffer* buffer, DWORD offset, DWORD size) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok =
        live(b, buffer, Kind::Buffer) && offset <= buffer->size && size <= buffer->size - offset;
    // Invalidating any part, even a range of zero bytes, marks the whole buffer as not valid. The
    // stored bytes stay as they are until the next dv_vbo_cache_buffer.
    if (ok) buffer->cacheValid = false;
    DV_TRACE("dv_vbo_cache_invalidate %s %u %u%s", N(buffer), offset, size, ok ? "" : " (refused)");
}

void dv_vbo_setelements_stride(DvBuffer* buffer, DWORD stride) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_vbo_setelements_stride %s %u", N(buffer), stride);
    if (live(b, buffer, Kind::Buffer)) buffer->stride = stride;
}

void dv_vbo_sync_client_buffer(DvBuffer* buffer, void* cpuCopy, DWORD size) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    bool ok = live(b, buffer, Kind::Buffer) && cpuCopy;
    // Copies from the backend's memory out to the caller, the reverse of dv_vbo_cache_buffer. A
    // request larger than the buffer is shortened, which leaves the rest of `cpuCopy` untouched.
    if (ok && size) std::memcpy(cpuCopy, buffer->memory.data(), std::min(size, buffer->size));
    DV_TRACE("dv_vbo_sync_client_buffer %s %u%s", N(buffer), size, ok ? "" : " (refused)");
}

// ---- Draws --------------------------------------------------------------------

void dv_primitive_attachvbos(DvContext* ctx, DvBuffer* buffer, DvVertexElement* const* elements,
                             const int* attributeMap) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // A refused call keeps the previous attachment, map and elements. `elements` may be null,
    // which attaches the buffer with an empty element list.
    bool ok = context(b, ctx) && live(b, buffer, Kind::Buffer) && attributeMap;
    std::string map;
    if (ok) {
        ctx->attachedBuffer = buffer;
        // The whole map is copied, including entries after the first -1, so the caller must pass
        // DV_ATTRIBUTE_MAP_ENTRIES values. Element i goes with map entry i.
        ctx->info.attributeMap.assign(attributeMap, attributeMap + DV_ATTRIBUTE_MAP_ENTRIES);
        ctx->info.elements.clear();
        // Entries name elements from 0 up to the first unused one.
        for (int i = 0;
             i < DV_ATTRIBUTE_MAP_ENTRIES && attributeMap[i] != -1 && elements && elements[i];
             ++i) {
            DvVertexElement element;
            // Elements are copied by value, so changes the caller makes to them afterwards take
            // effect at the next attach and not before.
            std::memcpy(&element, elements[i], sizeof element);
            ctx->info.elements.push_back(element);
            map += " " + std::to_string(attributeMap[i]);
        }
    }
    DV_TRACE("dv_primitive_attachvbos %s %s%s%s", N(ctx), N(buffer), map.c_str(),
             ok ? "" : " (refused)");
}

namespace {

// Runs a draw of the vertices `indices` names with the context's bound
// program, buffers, textures and targets. Caller holds the lock.
dv::DrawOutcome executeDraw(Backend& b, DvContext* ctx, int mode,
                            const std::vector<uint32_t>& indices) {
    const host::DvContextInfo& info = ctx->info;
    dv::DrawOutcome outcome;
    // Starts as failed so that the early returns below need to supply just the message.
    outcome.ok = false;
    // Freeing a program does not clear it from contexts, so the pointer is checked against the
    // registry before it is read.
    const DvProgram* program = live(b, info.executable, Kind::Program) ? info.executable : nullptr;
    if (!program) {
        outcome.error = "no executable loaded";
        return outcome;
    }
    if (program->linkerData.size() != std::size_t(DV_LINKER_DATA_BYTES)) {
        outcome.error = "no linker data";
        return outcome;
    }
    DvLinkerData linker;
    std::memcpy(&linker, program->linkerData.data(), sizeof linker);

    // The setup borrows instead of copying: it points at the context's state, the program's
    // binaries, the local linker copy and surface memory. That works because drawPrimitives is
    // called before this function returns and the caller holds the lock throughout.
    dv::DrawSetup setup;
    setup.info = &info;
    // A binary that was never set leaves its pointer as it was and is not an error at this point.
    // Type 1 is the vertex program and type 5 the pixel program.
    if (auto it = program->bound.find(1); it != program->bound.end())
        setup.vertexBinary = &it->second;
    if (auto it = program->bound.find(5); it != program->bound.end())
        setup.pixelBinary = &it->second;
    setup.linker = &linker;
    // Unbound or dead targets leave the corresponding setup field unset.
    if (SurfaceObject* s = surfaceObject(b, info.colorTarget)) setup.color = &s->surface;
    if (SurfaceObject* s = surfaceObject(b, info.depthTarget)) setup.depth = &s->surface;
    // Runs under the lock that the draw call already holds, so it must not take it again:
    // std::mutex is not recursive.
    setup.buffer = [&b](const DvBuffer* buffer) -> const std::vector<BYTE>* {
        return live(b, buffer, Kind::Buffer) ? &buffer->memory : nullptr;
    };
    for (std::size_t i = 0; i < info.samplerStages.size() && i < info.samplerTextures.size(); ++i) {
        const int stage = info.samplerStages[i];
        const DvTexture* texture = info.samplerTextures[i];
        // Unusable bindings are skipped without failing the draw here. The stage is range-checked
        // because it indexes `setup.samplers`.
        if (stage < 0 || stage >= dv::MAX_SAMPLER_STAGES || !live(b, texture, Kind::Texture))
            continue;
        dv::SamplerBinding& binding = setup.samplers[stage];
        binding.states = texture->states;
        // The mip chain: the loaded levels from level 0 on.
        while (binding.levelCount < dv::MAX_TEXTURE_LEVELS &&
               texture->images[binding.levelCount].data.loaded) {
            binding.levels[binding.levelCount] = &texture->images[binding.levelCount].data;
            ++binding.levelCount;
        }
    }
    return dv::drawPrimitives(setup, mode, indices);
}

void finishDraw(host::DvDrawRecord& draw, const dv::DrawOutcome& outcome) {
    draw.result = outcome.ok ? 0 : -1;
    draw.error = outcome.error;
    draw.trianglesDrawn = outcome.trianglesDrawn;
    // A failed draw reports no pixels written, whatever the outcome counted before it failed.
    draw.pixelsWritten = outcome.ok ? outcome.pixelsWritten : 0;
}

// Successful draws add nothing to their trace line; failed ones append the result and the message.
std::string drawSuffix(const host::DvDrawRecord& draw) {
    return draw.result == 0 ? "" : " -> -1 (" + draw.error + ")";
}

}  // namespace

void dv_primitive_drawarrays(DvContext* ctx, int mode, int start, int count) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // A call on a dead context is traced but not recorded, since the draw list belongs to the
    // context.
    if (!context(b, ctx)) {
        DV_TRACE("dv_primitive_drawarrays %s %d %d %d", N(ctx), mode, start, count);
        return;
    }
    host::DvDrawRecord draw;
    draw.call = "drawarrays";
    draw.mode = mode;
    draw.start = start;
    draw.count = count;
    draw.vertexBuffer = ctx->attachedBuffer;
    dv::DrawOutcome outcome;
    // Checked before the index list is allocated, so `count` cannot ask for more than
    // MAX_DRAW_VERTICES entries or turn negative as a size. A count of 0 passes and is handed on
    // as an empty list.
    if (start < 0 || count < 0 || count > MAX_DRAW_VERTICES ||
        std::int64_t(start) + count > std::int64_t(UINT32_MAX)) {
        outcome.ok = false;
        outcome.error = "vertex range " + std::to_string(start) + " + " + std::to_string(count);
    } else {
        std::vector<uint32_t> indices(static_cast<std::size_t>(count));
        // Turns the range into an explicit list so that both draw calls share executeDraw: start 3
        // and count 4 give 3, 4, 5, 6.
        for (int i = 0; i < count; ++i) indices[std::size_t(i)] = uint32_t(start) + uint32_t(i);
        outcome = executeDraw(b, ctx, mode, indices);
    }
    finishDraw(draw, outcome);
    DV_TRACE("dv_primitive_drawarrays %s %d %d %d%s", N(ctx), mode, start, count,
             drawSuffix(draw).c_str());
    // Failed draws are recorded too, with their result and message, because these calls return
    // nothing through which the caller could learn of the failure.
    ctx->info.draws.push_back(draw);
}

void dv_primitive_drawelements(DvContext* ctx, int mode, int indexSize,
                               const DvIndexSource* indices, int start, int count) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DvIndexSource source{};
    // A null `indices` leaves the source zeroed, so its buffer is null and the draw fails below
    // with the message for a missing index buffer.
    if (indices) std::memcpy(&source, indices, sizeof source);
    if (!context(b, ctx)) {
        DV_TRACE("dv_primitive_drawelements %s %d %d %s %d %d", N(ctx), mode, indexSize,
                 N(source.buffer), start, count);
        return;
    }
    host::DvDrawRecord draw;
    draw.call = "drawelements";
    draw.mode = mode;
    draw.indexSize = indexSize;
    draw.start = start;
    draw.count = count;
    draw.vertexBuffer = ctx->attachedBuffer;
    draw.indexBuffer = live(b, source.buffer, Kind::Buffer) ? source.buffer : nullptr;
    dv::DrawOutcome outcome;
    // Stays failed unless executeDraw replaces it. On the other paths just the message is filled
    // in, by the branches here or by readIndices.
    outcome.ok = false;
    std::vector<uint32_t> vertices;
    if (!draw.indexBuffer)
        outcome.error = "no live index buffer";
    else if (count > MAX_DRAW_VERTICES)
        outcome.error = "index count " + std::to_string(count);
    else if (dv::readIndices(draw.indexBuffer->memory, indexSize, start, count, vertices,
                             outcome.error))
        outcome = executeDraw(b, ctx, mode, vertices);
    finishDraw(draw, outcome);
    DV_TRACE("dv_primitive_drawelements %s %d %d %s %d %d%s", N(ctx), mode, indexSize,
             N(source.buffer), start, count, drawSuffix(draw).c_str());
    ctx->info.draws.push_back(draw);
}

// Records the request and processes no vertices: `dstElements` is not read and no buffer changes.
void dv_process_vertices(DvContext* ctx, int srcStart, int dstIndex, int count,
                         DvVertexElement* const* dstElements) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    DV_TRACE("dv_process_vertices %s %d %d %d", N(ctx), srcStart, dstIndex, count);
    if (!context(b, ctx)) return;
    host::DvDrawRecord draw;
    draw.call = "process_vertices";
    draw.start = srcStart;
    draw.dstIndex = dstIndex;
    draw.count = count;
    draw.vertexBuffer = ctx->attachedBuffer;
    ctx->info.draws.push_back(draw);
}

// ---- Test controls --------------------------------------------------------------

namespace host {

int dvLiveObjects() {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // Counts contexts, surfaces, textures, buffers and programs together. Images do not count, as
    // they are part of their texture.
    return static_cast<int>(b.objects.size());
}

std::string dvName(const void* object) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    return name(b, object);
}

void setDvSupportedValues(int kind, DWORD value0, DWORD value1, DWORD value2) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    if (kind == 4 || kind == 5) {
        b.supported[kind - 4][0] = value0;
        b.supported[kind - 4][1] = value1;
        b.supported[kind - 4][2] = value2;
    }
}

// Returns a copy made under the lock, so a test can inspect it while other threads go on using the
// context. Object pointers inside it are still plain handles and may be freed later. A handle that
// is not a live context gives a default-constructed record.
DvContextInfo dvContextInfo(const DvContext* ctx) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    return live(b, ctx, Kind::Context) ? ctx->info : DvContextInfo{};
}

DvProgramInfo dvProgramInfo(const DvProgram* program) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    if (!live(b, program, Kind::Program)) return {};
    DvProgramInfo info{true, program->binaries, {}, program->linkerData, program->executableLoads};
    // Walks a std::map, so the bound binaries come out in ascending order of type, not in the
    // order they were set.
    for (const auto& [type, microcode] : program->bound)
        info.boundBinaries.push_back({type, microcode});
    return info;
}

DvTextureLevel dvTextureLevel(const DvTexture* texture, int level) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // The handle is tested first, so the array is reached just for a live texture and a level
    // within range. A level that was never loaded returns its default data.
    if (!live(b, texture, Kind::Texture) || level < 0 || level >= DV_MAX_TEXTURE_LEVELS) return {};
    return texture->images[level].data;
}

int dvTextureState(const DvTexture* texture, int state) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    // The 0 for a dead texture or a bad state number looks the same as a state that was never set,
    // since states start at 0.
    if (!live(b, texture, Kind::Texture) || state < 0 || state >= 16) return 0;
    return texture->states[state];
}

DvBufferInfo dvBufferInfo(const DvBuffer* buffer) {
    Backend& b = backend();
    std::lock_guard lock(b.mutex);
    if (!live(b, buffer, Kind::Buffer)) return {};
    // Copies the full contents, which shows a test what a draw would read from this buffer,
    // independent of the cache flag.
    return DvBufferInfo{true, buffer->size, buffer->stride, buffer->cacheValid, buffer->memory};
}

}  // namespace host
